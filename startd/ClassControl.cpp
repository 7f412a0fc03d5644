// The execute machine's configuration evaluation before each report, the class drain and resume
// orders, the START test of a step, and the carry-over of the run policy across readings of the
// configuration.
#include <sys/time.h>
#include <unistd.h>

#include "Startd.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "StarterTable.h"
#include "StartdLocks.h"
#include "qm/Expr.h"
#include "qm/Log.h"
#include "qm/Runpolicy.h"
#include "qm/Stanzas.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "util/SimpleVector.h"

int Startd::ConfigTimeStamp = 0;
int Startd::StartdMicroSecTime = 0;

void Startd::CalculateTime(int* seconds, int* microseconds) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  if (seconds != nullptr) *seconds = static_cast<int>(now.tv_sec);
  if (microseconds != nullptr) *microseconds = static_cast<int>(now.tv_usec);
}

namespace {

// The job keys of the listed steps that are not preempted.
class CollectJobkeys : public StarterTable::StepFunctor {
 public:
  int operator()(StartdStep* step) override {
    if (step->status == nullptr || step->status->code != Status::PREEMPTED) keys.insert(step->job_key);
    return 1;
  }
  SimpleVector<int> keys{0, 5};
};

// This edition models no RDMA adapters: no job key holds one.
int rdma_count(const SimpleVector<int>& keys) {
  (void)keys;
  return 0;
}

}  // namespace

// --- Before each report ----------------------------------------------------------------------------

void StartdMachine::evaluateConfig() {
  const char* signature = "void StartdMachine::evaluateConfig()";
  Startd* daemon = Startd::theStartd;
  CollectJobkeys collect;
  if (daemon != nullptr) {
    daemon->starterTable.display_table();
    daemon->starterTable.traverse(collect);
  }
  // The command runs before the write lock is taken, so a slow one holds only the polling
  // thread; a reconfiguration may replace the setting meanwhile, so it is copied under a read hold.
  machine_lock.pr();
  std::string command = custom_metric_command.chars();
  machine_lock.v();
  int metric = command.empty() ? 1 : forkCustomMetric(command.data());

  write_lock(signature);
  set_startd_qmversion(kReleaseLevel);
  set_startd_ckptversion(2);
  set_startd_configtime(Startd::ConfigTimeStamp);
  set_startd_microsec_time(Startd::StartdMicroSecTime);
  set_cpus(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  if (daemon != nullptr) {
    set_machine_speed(daemon->machineFactor);
  } else if (QmMachineStanza* stanza = machine_config()) {
    set_machine_speed(stanza->speed());
  }
  string state;
  computeState(state);
  set_startd_state(state);
  dprintfx(D_FULLDEBUG, 0, "%s: set state to %s\n", signature, state.chars());
  QmRunpolicy* policy = currentRunpolicy();
  set_startd_running(policy != nullptr ? policy->starters_in_use() : 0);
  if (!command.empty()) set_custom_metric(metric);
  evaluateSwitch();
  dprintfx(D_FULLDEBUG, 0, "%s: Checking for RDMA resource. %d known jobs\n", signature, collect.keys.size());
  int rdma = rdma_count(collect.keys);
  if (rdma != rdma_count_) {
    rdma_count_ = rdma;
    setChangebit(25150);
  }
  release(signature);
}

// --- Class drain and resume ------------------------------------------------------------------------

void StartdMachine::drain_class(Vector<string> classes) {
  mark_classes(classes, 1);
}

void StartdMachine::resume_class(Vector<string> classes) {
  mark_classes(classes, 0);
}

void StartdMachine::mark_classes(Vector<string>& classes, int drained) {
  const char* signature =
      drained ? "void StartdMachine::drain_class(Vector<String>)" : "void StartdMachine::resume_class(Vector<String>)";
  dprintfx(D_ALWAYS, 0, drained ? "Got DRAIN_CLASS command.\n" : "Got RESUMECLASS command.\n");
  if (classes.size() == 0) return;
  write_lock(signature);
  QmRunpolicy* policy = currentRunpolicy();
  if (policy != nullptr) {
    auto mark = [drained](QmRunclass* runclass) {
      int flags = runclass->flags();
      runclass->set_flags(drained ? flags | QmRunclass::DRAINED : flags & ~QmRunclass::DRAINED);
    };
    if (classes[0] == "allclasses") {
      UiList<QmRunclass>::cursor_t cursor = nullptr;
      UiList<QmRunclass>& list = policy->runclass_list();
      for (QmRunclass* runclass = list.next(cursor); runclass != nullptr; runclass = list.next(cursor)) mark(runclass);
    } else {
      // Names the run policy does not hold are skipped.
      for (int i = 0; i < classes.size(); ++i) {
        if (QmRunclass* runclass = policy->get_runclass(classes[i])) mark(runclass);
      }
    }
  }
  dprintfx(D_STARTD, 0, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", signature,
           policy != nullptr ? policy->max_starters() : 0, policy != nullptr ? policy->starters_in_use() : 0);
  setChangebit(25034);
  release(signature);
  Startd::CalculateTime(&Startd::ConfigTimeStamp, &Startd::StartdMicroSecTime);
  // Not held back by hold_early_polls, unlike the step changes.
  ask_for_report();
}

// --- START test of a step --------------------------------------------------------------------------

int StartdMachine::jobMatch(Step* step) {
  QmRunpolicy* policy = currentRunpolicy();
  int result = 1;
  int answer = evaluate_bool(policy != nullptr ? policy->start_expr() : nullptr, &result, step, this, nullptr);
  if (answer < 0) {
    dprintfx(D_ALWAYS, 0, "JOB_START: Step %s Can't evaluate \"START\" expression.\n", step->id().chars());
    return 0;
  }
  if (!result) {
    dprintfx(D_ALWAYS, 0, "JOB_START: Step %s \"START\" expression returns FALSE.\n", step->id().chars());
    return 0;
  }
  return 1;
}

// --- Run policy across readings of the configuration ---------------------------------------------

void StartdMachine::installRunpolicy(const QmRunpolicy& configured) {
  const char* signature = "void StartdMachine::installRunpolicy(const QmRunpolicy&)";
  write_lock(signature);
  QmRunpolicy* fresh = configured.clone();
  // The policy in force goes with setCurrentRunpolicy; a copy of it waits for the merge.
  if (QmRunpolicy* current = currentRunpolicy()) fresh->set_previous(current->clone());
  setCurrentRunpolicy(fresh);
  release(signature);
}

void Startd::merge_runpolicy() {
  const char* signature = "void Startd::merge_runpolicy()";
  StartdMachine* machine = startdMachine();
  if (machine == nullptr) return;
  QmRunpolicy* current = machine->currentRunpolicy();
  if (current == nullptr || current->previous() == nullptr) return;
  machine->write_lock(signature);
  QmRunpolicy* previous = current->previous();
  current->set_starters_in_use(previous->starters_in_use());
  UiList<QmRunclass>::cursor_t cursor = nullptr;
  UiList<QmRunclass>& classes = current->runclass_list();
  for (QmRunclass* fresh = classes.next(cursor); fresh != nullptr; fresh = classes.next(cursor)) {
    QmRunclass* old = previous->get_runclass(fresh->name());
    if (old == nullptr) continue;
    if (old->flags() & QmRunclass::DRAINED) fresh->set_flags(fresh->flags() | QmRunclass::DRAINED);
    fresh->set_starters_in_use(old->starters_in_use());
    Vector<string>& ids = old->step_ids();
    for (int i = 0; i < ids.size(); ++i) fresh->step_ids().insert(ids[i]);
    previous->remove_runclass(old);
  }
  // Classes no longer configured stay only while steps of theirs run; the starter table drops a
  // created class when its last step leaves.
  while (QmRunclass* left = previous->runclass_list().delete_first()) {
    if (left->starters_in_use() == 0) {
      delete left;
      continue;
    }
    left->set_flags(left->flags() | QmRunclass::CREATED);
    left->set_initiators(0);
    current->append_runclass_list(left);
  }
  current->set_previous(nullptr);
  machine->release(signature);
}
