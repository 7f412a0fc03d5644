// The names under which the start daemon presents itself and the file names of its Unix sockets
// in the communication directory. The keyboard daemon and the starter stand-in name the same
// sockets, so these are the only copies of the texts.
#ifndef QM_STARTD_STARTDNAMES_H
#define QM_STARTD_STARTDNAMES_H

constexpr const char* startdName = "Qmill_startd";
constexpr const char* startdName_DCE = "Qmill_startd";
constexpr const char* StartdService = "qmill_startd";
constexpr const char* StartdUnixStreamFileName = "startd_stream";
constexpr const char* StartdUnixDgramFileName = "startd_dgram";
// The sender kind of the start daemon's transactions (the route-flag word's writer field).
constexpr int kStartdTransactionOrigin = 4;

#endif
