// The central manager's status queries and its daemon information request: user commands that
// report the cluster as the central manager sees it.
//
//   QueryMachines (32)                        the machine records, all or the listed hosts
//   QueryClusters (18)                        the local cluster's configuration object
//   QueryClassesInboundTransaction (119)      per class, slots summed over the machines
//   GetActiveScheddsInboundTransaction (14)   the names of the machines whose schedd is up
//   DaemonInfoInboundTransaction (82)         the scheduling framework's tables, to the log
//
// The four queries answer on the connection and end with the ending integer; the three that the
// commands send (32, 18, 119) answer a peer that failed validation with the refusal's ending value
// alone (UserCommand::send_refused_ending), so that the command reports a refusal rather than an
// empty answer. None of them takes
// a user name from its record, so their ending integer is that of an empty name. Only machines
// that reported since the last reconfiguration are reported (cm::send_status). The daemon
// information dumps only for an administrator of the cluster (the connection's authenticated
// user on QMILL_ADMIN); anyone else gets one log line and nothing else.
//
// Locks: the machine walks read each machine under its shared lock; the class query holds the
// machine table's lock (read) for its whole walk, each machine's shared lock inside it and the
// class tree's lock inside that. QueryMachines runs without the control lock.
#ifndef QM_CM_STATUSQUERIES_H
#define QM_CM_STATUSQUERIES_H

#include "UserCommand.h"

class cmMachine;

class QueryMachines : public UserCommand {
 public:
  static constexpr unsigned int kRouteFlag = 0x38000020;
  QueryMachines(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  void do_command() override;
  void set_thread_control() override;
  int validateFailure() override;
  // Walk callback (this as data): routes the machine unless the request lists hosts without it;
  // 0 ends the walk.
  static int send_status_all(cmMachine* machine, void* command);
};

class QueryClusters : public UserCommand {
 public:
  static constexpr unsigned int kRouteFlag = 0x38000012;
  QueryClusters(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  void do_command() override;
  int validateFailure() override;
  // Routes the local cluster's configuration object (the machine is null); 0 when that failed.
  static int send_status_all(cmMachine* machine, void* command);
};

class QueryClassesInboundTransaction : public UserCommand {
 public:
  static constexpr unsigned int kRouteFlag = 0x38000077;
  // Bits of constraints.
  enum : int {
    LIMITED_BY_MACHINE = 0x1,   // the machine's starters limit the class's free slots
    MORE_SLOTS_THAN_STARTERS = 0x2,  // the class offers more slots than the machine's starters
    CLASS_AT_RUNNING_LIMIT = 0x4,
  };

  QueryClassesInboundTransaction(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  void do_command() override;
  int validateFailure() override;
  // Adds the machine's slots per class to the tables. The caller holds the machine's lock.
  void AddMachineClasses(QmMachine* machine);

  // Indexed alike: index i belongs to class_names[i].
  Vector<string> class_names{0, 5};
  Vector<int> free_slots{0, 5};
  Vector<int> maximum_slots{0, 5};
  Vector<int> constraints{0, 5};

 private:
  // The index of the class in the tables, appended (with zeros) when it is new.
  int class_index(const string& name);
};

class GetActiveScheddsInboundTransaction : public UserCommand {
 public:
  GetActiveScheddsInboundTransaction(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  void do_command() override;
  // Routes the machine's name when its schedd is available; 0 ends the walk.
  static int send_schedd_list(cmMachine* machine, void* command);
};

class DaemonInfoInboundTransaction : public UserCommand {
 public:
  // The request's flag bit that asks for the scheduler dumps.
  static constexpr int kSchedulerDumps = 0x80;
  DaemonInfoInboundTransaction(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  void do_command() override;
};

#endif
