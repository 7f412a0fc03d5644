// The gang scheduler's distribution of matrices to the start daemons (cm/Gang.h): the sending of
// one matrix through a hierarchical communique, the delivery delay, the distribution pass over the
// disjoint sets and the moving of steps' resources after a compression; and the daemon's handling
// of a matrix that could not be delivered.
#include <cmath>
#include <ctime>
#include <new>
#include <vector>

#include "Gang.h"
#include "StepReports.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/AdapterUsage.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/HierarchicalCommunique.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/QmError.h"
#include "qm/Resource.h"
#include "qm/Thread.h"

namespace {

// Each scheduling pass empties the daemon's tree of disjoint sets, decides for a set whether the
// entire matrix, only its changed nodes or nothing goes out, and hands a trimmed private copy to a
// sending thread. When compression shifts steps to other MPLs, their resources are first given
// back at the old level and then taken at the new one. A matrix being sent is listed with the
// matrix manager under its id, and a failure reported for that id takes it off the list, cancels
// it on its nodes and resends it a limited number of times. Once a matrix is given up,
// broadcast_request makes a later pass send in full.
const char kSendFn[] = "void Gang::do_matrix_send(GangSchedulingMatrix*)";
const char kDelayFn[] = "double Gang::transmissionDelay(Vector<String>&)";
const char kPassFn[] = "void Gang::matrix_send()";
const char kMoveFn[] = "void Gang::move_mpl(GangSchedulingMatrix*)";
const char kFailedFn[] = "virtual void cm::failedToSendGangSchedulingMatrix(long int)";

// A machine returned here carries the reference from find_machine, so the caller must call rel_ref
// on it. An object that is not a cmMachine has that reference dropped here, and the caller sees
// null just as for an unknown name.
cmMachine* find_cm_machine(const string& name) {
  Machine* found = Machine::find_machine(const_cast<char*>(name.chars()));
  if (found == nullptr) return nullptr;
  auto* machine = dynamic_cast<cmMachine*>(found);
  if (machine == nullptr) found->rel_ref(kPassFn);
  return machine;
}

// Callers use the pointer they tested straight after this call, so they count on qmexcept not
// returning.
void no_storage(const char* text) {
  _qmexcept_File = "cm/GangMatrixSend";
  _qmexcept_Line = __LINE__;
  _qmexcept_Exit = 1;
  qmexcept("%s", text);
}

// Calls visit(node, machine, usage) for every machine association of every node of the step.
template <class Visit>
void for_each_machine_use(cmStep* step, Visit visit) {
  UiListCursor node_cursor = nullptr;
  for (Node* node = step->nodes().next(node_cursor); node != nullptr; node = step->nodes().next(node_cursor)) {
    UiListCursor cursor = nullptr;
    for (auto* assoc = node->machines().next(cursor); assoc != nullptr; assoc = node->machines().next(cursor)) {
      auto* machine = dynamic_cast<cmMachine*>(assoc->object);
      // An association without a usage, or whose object is not a cmMachine, is skipped, so
      // visitors may use both pointers unchecked.
      if (machine == nullptr || assoc->attribute == nullptr) continue;
      visit(node, machine, assoc->attribute);
    }
  }
}

// The step's consumable resources on its machines and the cluster, and its adapter usages at its
// MPL, given back. One machine lock at a time.
void release_step_resources(cmStep* step) {
  const string id = step->id();
  // A negative MPL counts as level 0. This reads the step's current MPL, so the release must run
  // before the step is given its new one.
  const int mpl = step->mplID() < 0 ? 0 : step->mplID();
  for_each_machine_use(step, [&](Node*, cmMachine* machine, NodeMachineUsage* usage) {
    MachineLockGuard lock(machine, kMoveFn);
    UiListCursor cursor = nullptr;
    for (QmResource* r = machine->getFirstResource(cursor); r != nullptr; r = machine->getNextResource(cursor)) {
      r->release(id);
    }
    UiListCursor adapters = nullptr;
    for (auto* a = usage->adapters().next(adapters); a != nullptr; a = usage->adapters().next(adapters)) {
      if (a->object == nullptr) continue;
      // A failed release only has its error object freed; the remaining adapters are still
      // processed.
      if (QmError* error = a->object->increaseRealResources(a->attribute, mpl)) delete error;
    }
  });
  if (QmCluster* cluster = QmConfig::this_cluster) {
    UiListCursor cursor = nullptr;
    for (QmResource* r = cluster->getFirstResource(cursor); r != nullptr; r = cluster->getNextResource(cursor)) {
      r->release(id);
    }
  }
}

// The step's adapter usages taken again at its (new) MPL and its consumable resources recorded.
void acquire_step_resources(cmStep* step) {
  // Here mplID() must already hold the new level, which is why move_mpl sets it just before
  // calling.
  const int mpl = step->mplID() < 0 ? 0 : step->mplID();
  for_each_machine_use(step, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage) {
    MachineLockGuard lock(machine, kMoveFn);
    UiListCursor adapters = nullptr;
    for (auto* a = usage->adapters().next(adapters); a != nullptr; a = usage->adapters().next(adapters)) {
      if (a->object == nullptr) continue;
      // Usage is committed only after takeUsage accepts it. On an error the adapter is logged and
      // skipped, and the step keeps its new MPL all the same.
      if (QmError* error = a->object->takeUsage(a->attribute, mpl)) {
        error->explain(D_ALWAYS);
        delete error;
        continue;
      }
      a->object->commitUsage(a->attribute, mpl);
    }
    if (QmConfig::this_cluster != nullptr) QmConfig::this_cluster->mustUseResources(node, machine, 0);
  });
}

}  // namespace

Gang::RootSender Gang::root_sender = HierarchicalCommunique::rootSend;
Gang::CommuniqueSender Gang::cancel_sender = HierarchicalCommunique::sendToFirst;

// A null argument restores the default HierarchicalCommunique sender, so neither pointer is ever
// null when it is called.
void Gang::set_communique_senders(RootSender root, CommuniqueSender cancel) {
  root_sender = root != nullptr ? root : HierarchicalCommunique::rootSend;
  cancel_sender = cancel != nullptr ? cancel : HierarchicalCommunique::sendToFirst;
}

// Gives twice the mean of the positive level delays, or -1 when no more than half of the nodes
// have one. With five nodes at least three must count: delays 1, 2 and 3 give 2 * 6 / 3 = 4.
// Unknown machines still count in the total, and an empty list gives -1.
double Gang::transmissionDelay(Vector<string>& nodes) {
  double sum = 0.0;
  int counted = 0;
  for (int i = 0; i < nodes.size(); ++i) {
    cmMachine* machine = find_cm_machine(nodes[i]);
    if (machine == nullptr) continue;
    const double delay = machine->hierarchical_level_delay();
    dprintfx(D_MACHINE, 0, "%s: Level delay for machine %s is %g.\n", kDelayFn, machine->name().chars(), delay);
    if (delay > 0.0) {
      sum += delay;
      ++counted;
    }
    machine->rel_ref(kDelayFn);
  }
  if (counted <= nodes.size() / 2 || !(sum > 0.0)) return -1.0;
  return 2.0 * sum / counted;
}

// The caller keeps its own reference on the matrix and drops it afterwards. With no destination
// nodes the method returns before the matrix is listed, so nothing is left to withdraw.
void Gang::do_matrix_send(GangSchedulingMatrix* matrix) {
  if (matrix == nullptr) return;
  Vector<string> nodes(0, 5);
  nodes = matrix->getNodeList();
  if (nodes.size() == 0) {
    dprintfx(D_FULLDEBUG, 0, "%s: No destination nodes in matrix %s\n", kSendFn,
             GangSchedulingMatrix::idText(matrix->id()).chars());
    return;
  }
  auto* communique = new (std::nothrow) HierarchicalCommunique(1);
  if (communique == nullptr) no_storage("No storage for a HierarchicalCommunique.");
  communique->get_ref(kSendFn);
  communique->destination(nodes);
  double delay = transmissionDelay(nodes);
  // Resends back off exponentially from a base of at least 1. On attempt 2 an unknown delay of -1
  // becomes 1 * 2^2 = 4, and the next line passes 4 and 12; on attempt 3 the factor is 8. A first
  // attempt passes the delay on unchanged, even when it is -1.
  if (matrix->attemptCount() > 1) delay = (delay < 1.0 ? 1.0 : delay) * std::pow(2.0, matrix->attemptCount());
  communique->setDeliveryTime(delay, 3 * delay);
  // The commit time comes from the communique's delivery stamp, so it is read after
  // setDeliveryTime.
  matrix->set_commitTime(communique->deliveryStamp());
  // The matrix is listed before the thread starts, because a failure report looks it up by id and
  // would otherwise find nothing to cancel or resend.
  if (matrix_manager != nullptr) matrix_manager->addMatrix(matrix);
  communique->data(matrix);
  Machine* local = cm::thecm != nullptr ? cm::thecm->localMachine() : nullptr;
  if (local != nullptr) communique->originator(local->name());
  // The thread owns the communique's reference from here on.
  const int rc = Thread::start(Thread::default_attrs, root_sender, communique, 0,
                               "HierarchicalCommunique::rootSend");
  if (rc >= 0) return;
  // No thread: the matrix would stay listed without ever being delivered or reported.
  dprintfx(D_ALWAYS, 0, "%s: Matrix %s could not be handed to its sending thread; it is withdrawn\n", kSendFn,
           GangSchedulingMatrix::idText(matrix->id()).chars());
  // remove() hands back the manager's reference, which is dropped here; the caller's own reference
  // keeps the matrix valid until it returns.
  if (matrix_manager != nullptr) {
    if (GangSchedulingMatrix* listed = matrix_manager->remove(matrix->id())) listed->rel_ref(kSendFn);
  }
  // Since this matrix never left, the flag makes a later matrix_send pass treat a broadcast as
  // due.
  broadcast_request = 1;
  communique->rel_ref(kSendFn);
}

void Gang::move_mpl(GangSchedulingMatrix* matrix) {
  if (matrix == nullptr) return;
  const Vector<string>& names = matrix->getNodeList();
  std::vector<cmStep*> met;
  // Two passes are needed because steps can trade levels. If A goes from 0 to 1 and B from 1 to 0,
  // taking A's adapter usage at 1 before B has released it would count both there. Pass 0 releases
  // everything at the old levels and leaves mplID alone, so pass 1 finds the same steps still to
  // move.
  for (int pass = 0; pass < 2; ++pass) {
    met.clear();
    for (int node = 0; node < names.size(); ++node) {
      for (int cpu = 0; cpu < matrix->cpuCount(node); ++cpu) {
        for (int slice = 0; slice < matrix->getTimeSliceCount(node, cpu); ++slice) {
          int mpl = slice;
          GangSchedulingMatrix::TimeSlice* copy = nullptr;
          if (pass == 0) {
            dprintfx(D_FULLDEBUG, 0, "%s: Getting timeslice for node %d, %s, on cpu %d at mpl %d\n", kMoveFn, node,
                     names[node].chars(), cpu, slice);
          }
          // getTimeSlice fills in the slice's MPL and a copy that this loop must delete, so the
          // type and step name are read out before the delete.
          if (matrix->getTimeSlice(node, cpu, slice, mpl, copy) != 0 || copy == nullptr) continue;
          if (pass == 0) dprintfx(D_FULLDEBUG, 0, " Got %s timeslice\n", copy->type_name());
          const bool held = copy->sub_type() == GangSchedulingMatrix::TimeSlice::kStepSlice;
          const string step_id = copy->stepName();
          delete copy;
          if (!held) continue;
          // find_step_for returns a referenced step. The reference is dropped at once for a step
          // already met; otherwise it stays with the list until the end of the pass, which keeps
          // the compared pointers valid.
          cmStep* step = find_step_for(step_id, kMoveFn);
          if (step == nullptr) continue;
          // A step counts only at the first slice where it is met, whether or not it moves there.
          bool seen = false;
          for (cmStep* s : met) seen = seen || s == step;
          if (seen) {
            step->rel_ref(kMoveFn);
            continue;
          }
          met.push_back(step);
          // A step already at the right level stays in the met list, so its later slices cannot
          // move it.
          if (step->mplID() == mpl) continue;
          StepLockGuard lock(step, StepLockGuard::WRITE, kMoveFn);
          if (pass == 0) {
            dprintfx(D_RESOURCE | D_FULLDEBUG, 0, "CONS %s: step %s on machine %s is being moved from mpl %d to mpl %d\n",
                     kMoveFn, step->id().chars(), names[node].chars(), step->mplID(), mpl);
            release_step_resources(step);
            dprintfx(D_RESOURCE | D_FULLDEBUG, 0, "CONS %s: called releaseResources PREEMPTABLE on step %s\n", kMoveFn,
                     step->id().chars());
          } else {
            // The new MPL is set under the step's write lock and before acquiring, since
            // acquire_step_resources takes the level from the step.
            step->mplID(mpl);
            acquire_step_resources(step);
            dprintfx(D_RESOURCE | D_FULLDEBUG, 0,
                     "CONS %s: called mustUseResources PREEMPTABLE for cluster  on step %s\n", kMoveFn,
                     step->id().chars());
          }
        }
      }
    }
    for (cmStep* step : met) step->rel_ref(kMoveFn);
  }
}

void Gang::matrix_send() {
  cm* daemon = cm::thecm;
  if (daemon == nullptr) return;
  BTreeManager<Gdisjset, Gdisjset>& tree = daemon->Gdisjsetpath;
  std::vector<Gdisjset*> taken;
  // The set goes back into the tree before it is unlocked, so whoever gets the lock next finds it
  // in place.
  auto put_back = [&](Gdisjset* set) {
    tree.do_enqueue(set, nullptr);
    set->unlock(kPassFn);
  };
  // All sets are taken out before any is handled. Putting one back inside this loop would let
  // locate_first find it again and the loop might not end. Each set stays locked from here until
  // its own put_back.
  while (tree.count() > 0) {
    BT_Path::Path path(0, 5);
    auto* set = static_cast<Gdisjset*>(tree.tree_path.locate_first(path));
    if (set == nullptr) break;
    set->lock(kPassFn);
    if (!tree.do_dequeue(set)) {
      // The tree will not give up the set it named first: taking on would find it again.
      dprintfx(D_FULLDEBUG, 0, "%s: can't dequeue disjoint set %d.\n", kPassFn, set->set_id);
      set->unlock(kPassFn);
      for (Gdisjset* held : taken) put_back(held);
      return;
    }
    taken.push_back(set);
  }

  const time_t now = time(nullptr);
  for (Gdisjset* set : taken) {
    GangSchedulingMatrix* matrix = set->matrix;
    bool full = false;
    bool changed = false;
    dprintfx(D_FULLDEBUG, 0, "%s: looking at disjoint set %d.\n", kPassFn, set->set_id);
    if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
      string text;
      matrix->to_string(text);
      dprintfx(D_FULLDEBUG, 0, "%s: Matrix contents before compress:%s\n", kPassFn, text.chars());
    }
    // A nonzero result means that slices have shifted, so trimming to changed nodes would leave
    // the others with an outdated layout. The steps' MPLs are brought into line while the set is
    // still locked.
    if (matrix->compress() != 0) {
      dprintfx(D_FULLDEBUG, 0, "%s: Matrix was compressed -- entire matrix will be sent\n", kPassFn);
      full = true;
      move_mpl(matrix);
    } else {
      dprintfx(D_FULLDEBUG, 0, "Matrix was not compressed -- checking update flags and broadcast times\n");
      const Vector<string>& names = matrix->getNodeList();
      // The scan stops once a full send is decided; changed may then be incomplete, but it no
      // longer matters because full overrides it.
      for (int n = 0; n < names.size() && !full; ++n) {
        cmMachine* machine = find_cm_machine(names[n]);
        if (machine == nullptr) continue;
        if (machine->has_flag(cmMachine::MATRIX_CHANGED)) changed = true;
        time_t last;
        {
          MachineLockGuard lock(machine, kPassFn);
          last = machine->last_matrix_time;
        }
        // A machine that has never been sent a matrix has last at 0, so its age is the whole time
        // since the epoch and normally exceeds the broadcast cycle.
        const int since = static_cast<int>(now - last);
        dprintfx(D_FULLDEBUG, 0, "%s: broadcast delay for %s is %d\n", kPassFn, names[n].chars(), since);
        if (since >= broadcast_cycle || broadcast_request.load() != 0) {
          dprintfx(D_FULLDEBUG, 0, "%s: Matrix must be broadcast -- entire matrix will be sent\n", kPassFn);
          full = true;
          broadcast_request = 0;
        }
        machine->rel_ref(kPassFn);
      }
      if (!changed && !full) {
        dprintfx(D_FULLDEBUG, 0,
                 "%s: No machine with update bit set was found and no machine needs a matrix broadcast -- done with "
                 "this disjoint set\n",
                 kPassFn);
        put_back(set);
        continue;
      }
      if (!full) {
        dprintfx(D_FULLDEBUG, 0,
                 "%s: Matrix was not changed by compression and no machine is due for a broadcast\n\tbut one or more "
                 "machines has changed so some nodes of the matrix will be sent\n",
                 kPassFn);
      }
    }
    // The factor is read while the set is still locked; after put_back the shared matrix must not
    // be touched.
    const int factor = matrix->maxExpansionFactor();
    // Trimming works on a private copy, so removing nodes leaves the scheduler's matrix whole and
    // the set can be released before the slower sending work.
    auto* copy = new GangSchedulingMatrix(*matrix, 1);
    copy->get_ref(kPassFn);
    put_back(set);
    // compress() stands first so that it runs on the copy whatever the factor is. Either condition
    // keeps unchanged nodes in the send.
    if (copy->compress() == 1 || factor > 1) {
      full = true;
      dprintfx(D_FULLDEBUG, 0, "%s: Expansion has changed the matrix structure so the entire matrix will be sent\n",
               kPassFn);
    }
    // The names are copied because removeNode alters the matrix's own node list while this loop
    // walks it.
    Vector<string> names(0, 5);
    names = copy->getNodeList();
    for (int n = 0; n < names.size(); ++n) {
      string name = names[n];
      cmMachine* machine = find_cm_machine(name);
      if (machine == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: Unable to find machine for destination node %s\n", kPassFn, name.chars());
        copy->removeNode(name);
        continue;
      }
      // A down node keeps its MATRIX_CHANGED flag and its old send time, so a later pass still
      // sees it as needing a matrix.
      if (strcmpx(machine->startd_state().chars(), "Down") == 0) {
        dprintfx(D_ALWAYS, 0, "%s: %s  is down so it will not be included in the matrix\n", kPassFn, name.chars());
        copy->removeNode(name);
      } else if (!full && !machine->has_flag(cmMachine::MATRIX_CHANGED)) {
        dprintfx(D_FULLDEBUG, 0, "%s: Node %s has not changed so it soes not need the matrix\n", kPassFn,
                 name.chars());
        copy->removeNode(name);
      } else {
        MachineLockGuard lock(machine, kPassFn);
        // Zero marks a node that was never sent a matrix, so this test must come before the time
        // is overwritten below.
        if (machine->last_matrix_time == 0) {
          dprintfx(D_FULLDEBUG, 0, "%s: This is the first matrix to be sent to node %s.\n", kPassFn, name.chars());
          copy->markFirstSent(name);
        }
        machine->last_matrix_time = now;
        machine->clear_flag(cmMachine::MATRIX_CHANGED);
      }
      machine->rel_ref(kPassFn);
    }
    if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
      string text;
      copy->to_string(text);
      dprintfx(D_FULLDEBUG, 0, "Matrix contents after expansion and trimming:\n%s\n", text.chars());
    }
    // A count of 1 marks a first transmission, so do_matrix_send applies no backoff. If trimming
    // removed every node, that call returns without sending and the release below drops this
    // method's reference.
    copy->set_attemptCount(1);
    do_matrix_send(copy);
    copy->rel_ref(kPassFn);
  }
}

void cm::failedToSendGangSchedulingMatrix(long id) {
  const string when = GangSchedulingMatrix::idText(id);
  if (scheduler_kind() != Scheduler::GANG) {
    dprintfx(D_FULLDEBUG, 0,
             "cm::failedToSendGangSchedulingMatrix - gang matrix with id = %s could not be sent, but CM is not running "
             "the Gang Scheduler.  Notification ignored.\n",
             when.chars());
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "cm::failedToSendGangSchedulingMatrix - gang matrix with id = %s could not be sent\n",
           when.chars());
  Gang* gang = Gang::current();
  // Removal passes the manager's reference to this method, which drops it at the end. A second
  // report for the same id finds nothing and stops below. A null gang also yields a null matrix,
  // so gang is valid past that check.
  GangSchedulingMatrix* matrix =
      gang != nullptr && gang->matrix_manager != nullptr ? gang->matrix_manager->remove(id) : nullptr;
  if (matrix == nullptr) {
    dprintfx(D_FULLDEBUG, 0, "%s: Could not find gang matrix with id = %s, no cancellation will be done \n", kFailedFn,
             when.chars());
    return;
  }
  const Vector<string>& nodes = matrix->getNodeList();
  if (nodes.size() > 0) {
    auto* communique = new (std::nothrow) HierarchicalCommunique(1);
    if (communique == nullptr) no_storage("No storage for a HierarchicalCommunique.");
    communique->get_ref(kFailedFn);
    communique->destination(nodes);
    auto* cancellation = new GangSchedulingMatrixCancellation(id);
    cancellation->get_ref(kFailedFn);
    communique->data(cancellation);
    // The local reference only covers the hand-over; from here the communique is relied on to keep
    // the cancellation alive.
    cancellation->rel_ref(kFailedFn);
    if (Machine* local = localMachine()) communique->originator(local->name());
    Gang::cancel_sender(communique);
    communique->rel_ref(kFailedFn);
  }
  // A matrix never marked as sent counts as its first transmission.
  if (matrix->attemptCount() < 1) matrix->set_attemptCount(1);
  // The count is raised before deciding, so failures is the number of sends that have failed. From
  // a count of 1, the first failure gives count 2 and failures 1, the second gives 3 and 2, and
  // both resend; the third gives 4 and 3 and the matrix is discarded, after three sends in all.
  matrix->set_attemptCount(matrix->attemptCount() + 1);
  const int failures = matrix->attemptCount() - 1;
  if (failures <= 2) {
    auto* copy = new GangSchedulingMatrix(*matrix, 0);
    copy->get_ref(kFailedFn);
    dprintfx(D_FULLDEBUG, 0, "%s: %d retries left to send matrix %s\n", kFailedFn, 3 - failures, when.chars());
    gang->do_matrix_send(copy);
    copy->rel_ref(kFailedFn);
  } else {
    dprintfx(D_ALWAYS, 0, "%s: Matrix %s could not be delivered after repeated attempts.  It is being discarded\n",
             kFailedFn, when.chars());
    // With the matrix gone from the list nothing will resend it, so a later pass is asked for a
    // full broadcast instead.
    gang->broadcast_request = 1;
  }
  matrix->rel_ref(kFailedFn);
}
