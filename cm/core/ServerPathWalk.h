// The walk over the machines of a machine tree (the daemon's server path, or its reservation
// order) that a pass or a placement makes.
#ifndef QM_CM_SERVERPATHWALK_H
#define QM_CM_SERVERPATHWALK_H

#include "cmMachine.h"
#include "util/BTreeManager.h"

// Visits the machines of the tree in tree order through a path of its own (a callee's walk of the
// tree's shared path cannot disturb it) while visit answers true; false when a visit ended the
// walk. The caller holds the tree (serverpath for the server path).
template <class F>
bool for_each_server_while(BTreeManager<cmMachine, cmMachine>& servers, F visit) {
  BTreeManager<cmMachine, cmMachine>::Path path(0, 5);
  for (void* member = servers.tree_path.locate_first(path); member != nullptr;
       member = servers.tree_path.locate_next(path)) {
    if (!visit(static_cast<cmMachine*>(member))) return false;
  }
  return true;
}

// Visits every machine of the tree in tree order (as above).
template <class F>
void for_each_server(BTreeManager<cmMachine, cmMachine>& servers, F visit) {
  for_each_server_while(servers, [&](cmMachine* machine) {
    visit(machine);
    return true;
  });
}

#endif
