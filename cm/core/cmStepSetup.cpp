// The central manager's step: its set-up when it enters the daemon, its stanza context and the
// machine-use predicates.
#include <stdlib.h>
#include <sys/time.h>

#include <algorithm>
#include <new>

#include "ClassRec.h"
#include "GroupRec.h"
#include "UserRec.h"
#include "cm.h"
#include "cmJob.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Printer.h"
#include "qm/Stanzas.h"
#include "qm/TracedLock.h"

namespace {

const int kClassStanza = 2;
const int kGroupStanza = 5;
const int kUserStanza = 9;

const char kInitialize[] = "void cmStep::initialize()";
const char kContextLabel[] = "void build_step_context(cmStep*)";
const char kUsesNames[] = "bool cmStep::usesMachine(Vector<String>&)";

// The job tree's lock around the job lookup of the set-up, with its traces.
class JobpathHold {
 public:
  explicit JobpathHold(BTreeManager<cmJob, string>& jobpath) : jobpath_(jobpath) {
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for jobpath in cmStep::cmStep\n");
    jobpath_.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for jobpath in cmStep::cmStep\n");
  }
  ~JobpathHold() {
    jobpath_.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for jobpath in cmStep::cmStep\n");
  }
  JobpathHold(const JobpathHold&) = delete;
  JobpathHold& operator=(const JobpathHold&) = delete;

 private:
  BTreeManager<cmJob, string>& jobpath_;
};

// The priority of the named stanza of a type, else of the type's "default" stanza. Without
// either the daemon has no configuration at all and cannot order steps: the process ends.
template <class Stanza>
bool find_stanza_priority(const char* name, int type, int& priority) {
  ContextRef<QmConfig> found(kContextLabel);
  found.adopt(QmConfig::find_stanza(name, type));
  if (!found) found.adopt(QmConfig::get_stanza("default", type));
  if (!found) return false;
  const Stanza* stanza = dynamic_cast<const Stanza*>(found.get());
  priority = stanza != nullptr ? stanza->priority() : 0;
  return true;
}

template <class Stanza>
int stanza_priority(const char* name, int type, const char* missing) {
  int priority = 0;
  if (!find_stanza_priority<Stanza>(name, type, priority)) {
    dprintfx(D_ALWAYS, 0, "%s", missing);
    if (Printer* printer = Printer::defPrinter()) printer->flushPrint();
    abort();
  }
  return priority;
}

// Microseconds from the daemon's start to now.
double microseconds_since_start() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  long long start = cm::thecm != nullptr ? cm::thecm->start_time : 0;
  return static_cast<double>(now.tv_sec - start) * 1000000.0 + static_cast<double>(now.tv_usec);
}

}  // namespace

// A new step arrives with whatever state its schedd last gave it. HOLD and DEFERRED are set only
// by the queues themselves, and REJECTED, VACATED and SUBMISSION_ERR are held by no queue: a step
// arriving so is taken as IDLE, from which the queues derive a hold or a deferral again from its
// flags and start date; a failed submission, or a code no state has, is taken as not run.
Step::state_code queueable_state(const string& step_id, Step::state_code state) {
  switch (state) {
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::REJECTED:
    case Step::VACATED:
      return Step::IDLE;
    case Step::SUBMISSION_ERR:
      return Step::NOTRUN;
    default:
      if (state < Step::IDLE || state > Step::RESUME_PENDING) {
        dprintfx(D_ALWAYS, 0, "Step %s arrived in unknown state %d; taken as Not Run.\n", step_id.chars(),
                 static_cast<int>(state));
        return Step::NOTRUN;
      }
      return state;
  }
}

Step::state_code entry_state(Step::state_code state) {
  switch (state) {
    case Step::UNKNOWN:
      return Step::IDLE;
    case Step::PENDING:
      return Step::STARTING;
    case Step::REMOVE_PENDING:
      return Step::REMOVED;
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING:
      return Step::RUNNING;
    default:
      return state;
  }
}

const char* cmStep::ownerName() const {
  const Job* owner_job = job();
  return owner_job != nullptr ? owner_job->credential()->user_name.chars() : "";
}

long long calc_disk_needed(cmStep* step) { return step->execSize(); }

bool class_stanza_priority(const char* class_name, int& priority) {
  return find_stanza_priority<QmClassStanza>(class_name, kClassStanza, priority);
}

void build_step_context(cmStep* step) {
  step->disk_needed = calc_disk_needed(step);
  step->user_sysprio = stanza_priority<QmPrincipalStanza>(step->ownerName(), kUserStanza,
                                                          "cmStep::build_step_context: User stanza is NULL.\n");
  step->group_sysprio = stanza_priority<QmPrincipalStanza>(step->stepVars()->group.chars(), kGroupStanza,
                                                           "cmStep::build_step_context: Group stanza is NULL.\n");
  dprintfx(D_FULLDEBUG, 0, "Step %s group prio is %d\n", step->id().chars(), step->group_sysprio);
  step->class_sysprio = stanza_priority<QmClassStanza>(step->stepVars()->job_class.chars(), kClassStanza,
                                                       "cmStep::build_step_context: Class stanza is NULL.\n");
  int start = cm::thecm != nullptr ? cm::thecm->start_time : 0;
  step->QDate = step->queue_date - start;
}

void cmStep::change_state(state_code next) {
  dprintfx(D_FULLDEBUG, 0, "%s state change %s(old)->%s(cur)->%s(new)\n", id().chars(), stateName(previous_state),
           stateName(state), stateName(next));
  previous_state = state;
  state = next;
}

void cmStep::initialize() {
  cm* central = cm::thecm;
  if (central == nullptr) QM_EXCEPT("Step %s is set up without a central manager.", id().chars());
  Job* owner_job = job();

  // The library finds or makes the schedd's machine; every machine made here is a cmMachine.
  Machine* schedd = Machine::get_machine(owner_job != nullptr ? owner_job->scheddHost().chars() : nullptr);
  schedd_machine = dynamic_cast<cmMachine*>(schedd);
  if (schedd != nullptr && schedd_machine == nullptr) schedd->rel_ref(kInitialize);

  user_rec = central->do_get_user(const_cast<char*>(ownerName()));
  group_rec = central->do_get_group(const_cast<char*>(stepVars()->group.chars()));
  {
    TracedLock hold(central->classpath, "classpath", kInitialize, TracedLock::WRITE);
    class_rec = central->classpath.do_get(const_cast<char*>(stepVars()->job_class.chars()));
  }
  user_class_rec = user_rec != nullptr ? user_rec->get_uclass(class_rec) : nullptr;
  group_class_rec = group_rec != nullptr ? group_rec->get_gclass(class_rec) : nullptr;

  free_run_state();
  int machines = get_maximum_nodes();
  // At least one slot: the booking stores its first machine without growing the array.
  run_mach = machines >= 0 ? new (std::nothrow) cmMachine*[std::max(machines, 1)]() : nullptr;
  if (run_mach == nullptr) dprintfx(D_ALWAYS, 0, "Insufficient storage for run_mach array of %d nodes.\n", machines);
  int node_total = nodeCount();
  // Exactly one slot per node (a resize would add the growth increment to every queued step).
  if (node_total > 0) {
    vector_map = SimpleVector<BitVector*>(node_total, 5);
    for (int i = 0; i < node_total; ++i) vector_map[i] = nullptr;
  } else {
    vector_map.resize(0);
  }

  queue_date = owner_job != nullptr ? owner_job->queue_date : 0;
  prio_date = queue_date;
  last_queued_state = -1;
  build_step_context(this);
  if (schedd_machine == nullptr) QM_EXCEPT("get_machine returned NULL for step %s", id().chars());

  cm_flags |= CM_ACTIVE_IN_JOB;
  state_change_time = {0, 0};
  assigned_time = 0;
  rescan_stamp = microseconds_since_start();

  {
    // The intake entered the job before its steps; a job missing from jobpath is fatal there.
    string job_id = owner_job != nullptr ? owner_job->id() : string("");
    JobpathHold hold(central->jobpath);
    cm_job = central->jobpath.do_get(&job_id);
    cm_job->job_new();
  }

  if (user_rec != nullptr) user_rec->step_count += 1;
  if (group_rec != nullptr) group_rec->step_count += 1;
  GlobalStepCnt += 1;
  sequence = static_cast<unsigned int>(GlobalStepCnt);

  state_code entered = queueable_state(id(), entry_state(state));
  if (entered != state) change_state(entered);

  if (dependency_count > 0) {
    dprintfx(D_NEGOTIATE, 0, "Step %s has dependency\n", id().chars());
    flags |= UNRESOLVED_DEPENDENCY;
  }
  if (task_geometry.length() > 0) order_geometry_nodes();

  store_sysprio(calculate_sysprio());
}

void cmStep::store_sysprio(int value) {
  sysprio = value;
  if (q_sysprio != value) {
    previous_q_sysprio = q_sysprio;
    q_sysprio = value;
  }
}

// Nodes of a task geometry are placed largest first: node_order lists the node indexes by
// falling initiator count, equal counts in node order.
void cmStep::order_geometry_nodes() {
  dprintfx(D_NEGOTIATE, 0, "Step %s has task geometry %s\n", id().chars(), task_geometry.chars());
  SimpleVector<int> counts(0, 5);
  UiListCursor cursor = nullptr;
  for (Node* node = nodes().next(cursor); node != nullptr; node = nodes().next(cursor)) {
    counts.insert(node->initiatorCount(0));
  }
  extras().node_order.clear();
  for (int placed = 0; placed < counts.size(); ++placed) {
    int largest = 0;
    for (int i = 1; i < counts.size(); ++i) {
      if (counts[i] > counts[largest]) largest = i;
    }
    extras().node_order.insert(largest);
    counts[largest] = -1;
  }
  dprintfx(D_NEGOTIATE, 0, "Ordering:\n");
  for (int i = 0; i < node_order().size(); ++i) dprintfx(D_NEGOTIATE | D_NOHEADER, 0, "%d ", node_order()[i]);
  dprintfx(D_NEGOTIATE | D_NOHEADER, 0, "\n End ordering.\n");
}

bool cmStep::uses(const QmMachine* machine) {
  if (machine == nullptr) return false;
  UiListCursor cursor = nullptr;
  for (Node* node = nodes().next(cursor); node != nullptr; node = nodes().next(cursor)) {
    if (node->machineUsage(machine) != nullptr) return true;
  }
  return false;
}

bool cmStep::usesMachine(cmMachine* machine) { return uses(machine); }

bool cmStep::usesMachine(BTreeManager<cmMachine, cmMachine>& machines) {
  for (void* member = machines.tree_path.locate_first(machines.member_path); member != nullptr;
       member = machines.tree_path.locate_next(machines.member_path)) {
    if (uses(static_cast<cmMachine*>(member))) return true;
  }
  return false;
}

bool cmStep::usesMachine(Vector<string>& names) {
  for (int i = 0; i < names.size(); ++i) {
    ContextRef<Machine> machine(kUsesNames);
    machine.adopt(Machine::find_machine(const_cast<char*>(names[i].chars())));
    if (!machine) {
      dprintfx(D_ALWAYS, 0, "%s: Machine %s was not found.\n", kUsesNames, names[i].chars());
      continue;
    }
    if (uses(machine.get())) return true;
  }
  return false;
}
