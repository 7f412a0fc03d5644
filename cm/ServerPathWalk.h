// The walk over the machines of the daemon's server path that a pass makes.
#ifndef QM_CM_SERVERPATHWALK_H
#define QM_CM_SERVERPATHWALK_H

#include "cm/cmMachine.h"
#include "util/BTreeManager.h"

// Visits every machine of serverpath in path order through a path of its own (a callee's walk of
// the tree's shared path cannot disturb it). The caller holds serverpath.
template <class F>
void for_each_server(BTreeManager<cmMachine, cmMachine>& servers, F visit) {
  BTreeManager<cmMachine, cmMachine>::Path path(0, 5);
  for (void* member = servers.tree_path.locate_first(path); member != nullptr;
       member = servers.tree_path.locate_next(path)) {
    visit(static_cast<cmMachine*>(member));
  }
}

#endif
