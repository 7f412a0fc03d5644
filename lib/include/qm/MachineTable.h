// The machine table: every Machine of the process by its canonical name.
//
// A machine is known under one canonical name: the resolver's canonical name of the name given
// (getaddrinfo with AI_CANONNAME), lower-cased, or the given name lower-cased when it does not
// resolve. Machine::get_machine and Machine::find_machine canonicalise first, so the short and the
// full name of a host find one object; the local host name and every header's sender machine are
// canonical already.
//
// MachineNamePath is the table's storage (Machine::machineNamePath): machines in name order, one
// reference held on each. It is guarded by the static lock Machine::MachineSync ("MachineSync"):
// readers that walk it take the read side, get_machine and find_machine the write side. Machines
// stay in the table until the process ends: the table is never torn down, so no machine (nor a
// queue thread working for one) goes away while the process exits. Only a process that makes its
// daemon object again and again (a test program, one object per case) empties it between the
// objects, with forget_all_machines.
#ifndef QM_MACHINETABLE_H
#define QM_MACHINETABLE_H

#include <map>
#include <string>
#include <vector>

#include "qm/String.h"

class Machine;

class MachineNamePath {
 public:
  MachineNamePath() : machines_(*new std::map<std::string, Machine*>) {}
  MachineNamePath(const MachineNamePath&) = delete;
  MachineNamePath& operator=(const MachineNamePath&) = delete;

  // The caller holds Machine::MachineSync for everything below.
  Machine* find(const string& canonical_name) const;
  // Adds a machine under its name; the table keeps the caller's reference. 0 when a machine of
  // that name is there already (nothing changes).
  int insert(Machine* machine);
  int count() const { return static_cast<int>(machines_.size()); }
  // Takes every machine out of the table; the caller gets the table's references.
  std::vector<Machine*> take_all();
  // Calls fn(machine) for every machine in name order.
  template <class Fn>
  void scan(Fn fn) const {
    for (const auto& entry : machines_) fn(entry.second);
  }

 private:
  std::map<std::string, Machine*>& machines_;
};

// Empties the machine table: a name finds no machine until get_machine makes a new one. The
// machines taken out are kept alive until the process exits (their table reference is never given
// back), so nothing that still points at one is left dangling. Takes MachineSync itself. Never
// called by a daemon.
void forget_all_machines();

// The canonical form of a host name (see above); empty for a null or empty name. This machine's
// own name, given or canonical, is answered from memory once local_host_name has resolved it.
string canonical_host_name(const char* name);
// The resolver's canonical name, lower-cased, into canonical: 0; -1 when the name does not
// resolve (canonical unchanged).
int resolve_host_name(const char* name, string& canonical);
// The canonical name of this host, from gethostname once; set_local_host_name replaces it (the
// frame's local host, a test program's option).
string local_host_name();
void set_local_host_name(const string& name);

#endif
