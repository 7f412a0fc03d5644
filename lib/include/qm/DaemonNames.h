// The names under which the daemons present themselves: program names (myName), DCE principal
// names (myDCEName) and service names (netprocessService). Constants of the library, the same in
// every program.
#ifndef QM_DAEMONNAMES_H
#define QM_DAEMONNAMES_H

constexpr const char* masterName = "Qmill_master";
constexpr const char* masterName_DCE = "Qmill_master";
constexpr const char* MasterService = "qmill_master";

constexpr const char* cmName = "Qmill_negotiator";
constexpr const char* cmName_DCE = "Qmill_negotiator";
constexpr const char* NegotiatorService = "qmill_negotiator";
constexpr const char* NegotiatorCollectorService = "qmill_collector";
// The central manager's Unix-domain stream socket, in the communication directory.
constexpr const char* NegotiatorUnixStreamFileName = "negotiator_stream";

constexpr const char* scheddName = "Qmill_schedd";
constexpr const char* scheddName_DCE = "Qmill_schedd";
constexpr const char* ScheddService = "qmill_schedd";
// The schedd's Unix-domain stream socket, in the communication directory: the commands of its
// own machine submit there, their identity given by the kernel.
constexpr const char* ScheddUnixStreamFileName = "schedd_stream";

// The other daemons the master supervises (the start daemon's names are in its own header).
constexpr const char* kbddName = "Qmill_kbdd";
constexpr const char* kbddName_DCE = "Qmill_kbdd";
constexpr const char* gsmonitorName = "Qmill_gsmonitor";
constexpr const char* starterName = "Qmill_starter";

#endif
