// The names under which the daemons present themselves: program names (myName), DCE principal
// names (myDCEName) and service names (netprocessService). Constants of the library, the same in
// every program.
#ifndef QM_DAEMONNAMES_H
#define QM_DAEMONNAMES_H

constexpr const char* masterName = "Qmill_master";
constexpr const char* masterName_DCE = "Qmill_master";
constexpr const char* MasterService = "qmill_master";

#endif
