// The default negotiation pass (the HoldandDefer scheduler): machines of the server path choose
// idle steps, one per machine and sub-pass, and the pass keeps the hold-and-defer stamps of the
// run classes.
//
// Time stamps: the run stamps of the run-class records and the steps' rescan stamps are
// microseconds since the daemon's start (cm::timeStamp); defer stamps are time() seconds.
// Locks, in the daemon's order: serverpath, queues_lock (both for the whole pass), one machine at
// a time, a step (inside its machine's lock).
#include <sys/time.h>
#include <time.h>

#include <climits>
#include <memory>

#include "HoldandDefer.h"
#include "MachineFit.h"
#include "RejectedStepMach.h"
#include "Scheduler.h"
#include "ServerPathWalk.h"
#include "StepStatements.h"
#include "UserRec.h"
#include "cm.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Expr.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/Runpolicy.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

void HoldandDefer::do_dispatching() {
  if (cm::thecm != nullptr) cm::thecm->do_negotiations();
}

namespace {

const char kDoNegotiations[] = "void cm::do_negotiations()";
const char kNegotiateMachs[] = "int cm::negotiate_machs(Vector<cmMachine*>*, int)";
const char kNegotiateSteps[] = "int cm::negotiate_steps(cmMachine*, RunClassRec*, BTreePath<cmStep, cmStep>*, cmStep*&, int)";


// What the tests of the steps read of one machine, gathered once per visit of the machine: the
// machine's lock is held throughout, so none of it changes meanwhile. The names its expressions
// read are fetched once and kept (ExprContextCache), and a statement that reads the machine's
// names alone is evaluated once per visit, whatever the number of steps that share it.
// START is evaluated with the step first: an evaluation that asked the step for no name (the
// default "T", or one that reads the machine alone) answers the same for every step of the visit,
// and that answer is kept; one that read the step is made again for each step. Likewise the last
// requirements statement whose evaluation read the machine alone is kept with its answer, for
// the next steps that share it. Failed evaluations are never kept: they are traced each time.
struct MachineVisit {
  explicit MachineVisit(cmMachine* m)
      : machine(m),
        names(m),
        name(m->name().chars()),
        start(machine_fit::start_expression(m)),
        master_only(m->has_flag(cmMachine::MASTER_NODE_EXCLUSIVE)),
        free_paging(machine_fit::free_paging_algorithm()) {}

  cmMachine* machine;
  ExprContextCache names;
  const char* name;
  const Expr* start;
  bool master_only;
  bool free_paging;
  bool start_known = false;  // start_allows holds START's answer for every step of the visit
  bool start_allows = false;
  // The statement that read the machine alone, with its answer; held, so that no statement
  // compiled during the visit can take its address.
  std::shared_ptr<const CompiledStatement> known_requirements;
  int known_fits = 0;
};

// The visit negotiate_machs makes of its current machine, for the negotiate_steps calls of that
// visit; a negotiate_steps called on its own makes a visit of its own.
thread_local MachineVisit* current_visit = nullptr;

// The number of the pass do_negotiations runs on this thread, 0 outside one; the passes are
// numbered from 1 under serverpath. A step's PassAnswers are read again only in the pass they
// were filled in: between passes the step may change (a modification, a new class), during a
// pass nothing but the pass changes the queues and their steps (it holds queues_lock), and the
// pass changes none of the answers.
unsigned long passes_begun = 0;
thread_local unsigned long running_pass = 0;

class RunningPass {
 public:
  RunningPass() { running_pass = ++passes_begun; }
  ~RunningPass() { running_pass = 0; }
  RunningPass(const RunningPass&) = delete;
  RunningPass& operator=(const RunningPass&) = delete;
};

constexpr unsigned int kLimitMarkers = Step::MAX_RUNNING_SCHEDD | Step::MAX_RUNNING_USER | Step::MAX_RUNNING_GROUP;

// The first node of the step, whose requirements, preferences and machine counts the pass uses.
Node* first_node(cmStep* step) {
  UiListCursor cursor = nullptr;
  return step->nodes().next(cursor);
}

bool answers_current(const cmStep* step) { return running_pass != 0 && step->pass_answers.pass == running_pass; }

// The step's answers for this pass, filled now at its first examination in the pass.
cmStep::PassAnswers& pass_answers(cmStep* step) {
  cmStep::PassAnswers& answers = step->pass_answers;
  if (answers_current(step)) return answers;
  Node* node = first_node(step);
  answers.job = step->job();
  answers.has_adapters = step->adapterReqCount() > 0;
  answers.mode = static_cast<signed char>(step->mode);
  answers.needs_master = step->class_rec != nullptr && (step->class_rec->flags & ClassRec::CLASS_STANZA_FLAG) != 0;
  answers.disk_needed = step->disk_needed;
  answers.schedd_down = (step->flags & Step::SCHEDD_DOWN) != 0;
  answers.limit_marked = (step->flags & kLimitMarkers) != 0;
  answers.asks_resources = QmCluster::asksForResources(node);
  const StepVars* vars = step->stepVars();
  answers.image_size = vars->image_size;
  answers.large_page = static_cast<signed char>(vars->large_page);
  answers.requirements = nullptr;
  answers.requirements_known = false;
  answers.pass = running_pass;
  return answers;
}

// The marker of the running limit that refused the step; the other two are cleared.
void mark_limit(cmStep* step, unsigned int marker) {
  step->flags = (step->flags & ~kLimitMarkers) | marker;
  step->pass_answers.limit_marked = true;
}
// No running limit refused the step: its markers are cleared, the flags written only when one
// was set (only the passes set them).
void clear_limit_marks(cmStep* step) {
  if (!step->pass_answers.limit_marked) return;
  step->flags &= ~kLimitMarkers;
  step->pass_answers.limit_marked = false;
}

// The compiled requirements of the step (null for an empty text, which asks nothing), compiled
// when the first examination in the pass reaches them.
const CompiledStatement* requirements_of(cmStep* step, cmStep::PassAnswers& answers) {
  if (!answers.requirements_known) {
    Node* node = first_node(step);
    const char* text = node != nullptr ? node->requirements.chars() : "";
    answers.requirements =
        text[0] != '\0' ? &current_statement(step->statements.requirements, "REQUIREMENTS", text) : nullptr;
    answers.requirements_known = true;
  }
  return answers.requirements;
}

// negotiate_machs's visit of one machine: made when the first class is scanned, published for
// the negotiate_steps calls, ended before the machine's lock is given up.
class PublishedVisit {
 public:
  explicit PublishedVisit(cmMachine* machine) : machine_(machine) {}
  ~PublishedVisit() { end(); }
  PublishedVisit(const PublishedVisit&) = delete;
  PublishedVisit& operator=(const PublishedVisit&) = delete;

  void begin() {
    if (visit_) return;
    visit_ = std::make_unique<MachineVisit>(machine_);
    current_visit = visit_.get();
  }
  void end() {
    if (!visit_) return;
    current_visit = nullptr;
    visit_.reset();
  }

 private:
  cmMachine* machine_;
  std::unique_ptr<MachineVisit> visit_;
};

// The categories of the lines that name the examined step. When none is on, the step's id is
// not looked up (it is built under the step's own mutex).
constexpr DebugMask kStepLineCategories = D_PROC | D_NEGOTIATE | D_FULLDEBUG | D_RESOURCE;

const char* logged_id(cmStep* step) {
  return dprintf_flag_is_set(kStepLineCategories, 0) ? step->id().chars() : "";
}

bool holds_machine(cmStep* step, cmMachine* machine) {
  if (step->run_mach == nullptr) return false;
  for (int i = 0; i < step->run_machine_count; ++i) {
    if (step->run_mach[i] == machine) return true;
  }
  return false;
}


// The consumable resources of the node (the step's first; null: read here when needed) against
// the cluster, then the machine: 1 when they are available now; else the resolution is undone
// and 0.
bool resources_available(cmStep* step, cmMachine* machine, Node* node, bool asks_resources) {
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return true;
  // The traces' figures are looked up only when the traces are written.
  const bool traced = dprintf_flag_is_set(D_FULLDEBUG | D_RESOURCE, 0);
  // Without a request there is nothing to reset or resolve, and the resolution answers that all
  // is available: only its traces would show that it ran.
  if (!traced && !asks_resources) return true;
  if (node == nullptr) node = first_node(step);
  const char* id = traced ? step->id().chars() : "";
  const char* state = traced ? step->stateName() : "";
  const int mpl = traced ? step->mplID() : 0;
  const char* name = machine->name().chars();
  cluster->initializeResourceReqState(node, 0);
  dprintfx(D_FULLDEBUG | D_RESOURCE, 0, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n",
           kNegotiateSteps, id, state, mpl);
  cluster->initResolveResources();
  dprintfx(D_FULLDEBUG | D_RESOURCE, 0,
           "CONS %s: called initResolveResources on the cluster for step %s (STATE: %s) mpl: %d.\n", kNegotiateSteps, id,
           state, mpl);
  machine->initResolveResources();
  dprintfx(D_FULLDEBUG | D_RESOURCE, 0,
           "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", kNegotiateSteps,
           name, id, state, mpl);
  int resolved = cluster->resolveResources(node, QmCluster::NOW, nullptr, 0, 0);
  dprintfx(D_FULLDEBUG | D_RESOURCE, 0,
           "CONS %s: called resolveResources NOW for step %s (STATE: %s) mpl: %d.  allResolved=%d.\n", kNegotiateSteps,
           id, state, mpl, resolved);
  if (resolved >= 0) return true;
  resolved = cluster->resolveResources(node, QmCluster::NOW, machine, 0, 0);
  dprintfx(D_FULLDEBUG | D_RESOURCE, 0,
           "CONS %s: called resolveResources NOW on machine %s for step %s (STATE: %s) mpl: %d.  allResolved=%d.\n",
           kNegotiateSteps, name, id, state, mpl, resolved);
  if (resolved >= 0) return true;
  cluster->undoResolveResources(node, machine, 0, 0);
  dprintfx(D_FULLDEBUG | D_RESOURCE, 0,
           "CONS %s: called undoResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", kNegotiateSteps,
           name, id, state, mpl);
  cluster->undoResolveResources(node, nullptr, 0, 0);
  dprintfx(D_FULLDEBUG | D_RESOURCE, 0, "CONS %s: called undoResolveResources for step %s (STATE: %s) mpl: %d.\n",
           kNegotiateSteps, id, state, mpl);
  return false;
}

// The walk over an idle queue waits for memory: each examination reads the step, its first
// node (through the node list's link) and that node's first task (through the task list's link),
// each a separate allocation. The scan therefore walks the queue kAhead steps ahead of the
// examinations, keeps those steps in a ring, asks for the step's lines when it enters the ring,
// and for the next object of the chain a few steps later, when the pointer to it should be
// cached; the examinations take their steps from the ring, so the queue is walked once. Only
// hints: the pointers are read without the steps' locks (relaxed loads) and are used as prefetch
// addresses, nothing else.
constexpr int kAhead = 8;

// From the base's lock to the head of rejected_machines (one block, see cmStep.h). The flags and
// mode are read at the step's first examination in a pass only (its PassAnswers).
void prefetch_examined(const cmStep* step) {
  const char* from = static_cast<const char*>(step->examined_fields());
  const char* to = reinterpret_cast<const char*>(&step->rejected_machines) + 2 * sizeof(void*);
  for (const char* line = from; line < to; line += 64) __builtin_prefetch(line, 1);
}

struct Upcoming {
  cmStep* step = nullptr;
  const void* node_link = nullptr;
  Node* node = nullptr;
};

class QueueLookahead {
 public:
  explicit QueueLookahead(StepQueue* queue) : queue_(queue) {
    void* member = queue_->path_object.locate_first(path_);
    for (Upcoming& upcoming : ring_) {
      upcoming = enter(member);
      if (member != nullptr) member = queue_->path_object.locate_next(path_);
    }
    next_ = member;
  }
  // The next step of the queue to examine (null at its end), taken out of the ring.
  cmStep* take() {
    cmStep* taken = ring_[at_].step;
    if (taken == nullptr) return nullptr;
    advance();
    return taken;
  }

 private:
  void advance() {
    ring_[at_] = enter(next_);
    if (next_ != nullptr) next_ = queue_->path_object.locate_next(path_);
    at_ = (at_ + 1) % kAhead;
    // Five steps ahead the step's lines are in: its node list's head link, unless the step's
    // answers of this pass spare its examination the node and tasks.
    Upcoming& five = ahead(5);
    if (five.step != nullptr && !answers_current(five.step)) {
      five.node_link = five.step->nodes().peek_head();
      if (five.node_link != nullptr) __builtin_prefetch(five.node_link);
    }
    // Three ahead: the node (its task and resource lists are its last fields).
    Upcoming& three = ahead(3);
    if (three.node_link != nullptr) {
      three.node = UiList<Node>::peek_element(three.node_link);
      if (three.node != nullptr) __builtin_prefetch(&three.node->resourceReqs());
    }
    // One ahead: the first task's link.
    Upcoming& one = ahead(1);
    if (one.node != nullptr) {
      const void* task_link = one.node->tasks().peek_head();
      if (task_link != nullptr) __builtin_prefetch(task_link);
    }
  }

  // The step k after the one examined now (1 to kAhead).
  Upcoming& ahead(int k) { return ring_[(at_ + k - 1) % kAhead]; }
  static Upcoming enter(void* member) {
    Upcoming entered{static_cast<cmStep*>(member)};
    if (entered.step != nullptr) prefetch_examined(entered.step);
    return entered;
  }

  StepQueue* queue_;
  BT_Path::Path path_{0, 5};
  void* next_ = nullptr;
  int at_ = 0;
  Upcoming ring_[kAhead];
};

// START of the visit's machine for the step: true when it evaluated to true. The answer of an
// evaluation that read nothing of the step (its first source) is kept for the rest of the visit.
bool start_allows(MachineVisit& visit, cmStep* step) {
  if (visit.start_known) return visit.start_allows;
  int start = 1;
  ExprReads reads;
  const bool evaluated = evaluate_bool(visit.start, &start, step, &visit.names, nullptr, &reads) == 0;
  const bool allows = evaluated && start != 0;
  if (evaluated && !reads.read(1)) {
    visit.start_known = true;
    visit.start_allows = allows;
  }
  return allows;
}

// The requirements evaluated for the step against the visit's machine: false when they cannot be
// evaluated, else true with *fits set. The statement is logged as every evaluation logs it; an
// answer that came from the machine alone is kept for the next step of the same statement.
bool requirements_answer(MachineVisit& visit, const CompiledStatement& requirements, cmStep* step, Job* job,
                         int* fits) {
  if (visit.known_requirements.get() == &requirements) {
    log_statement(requirements);
    *fits = visit.known_fits;
    return true;
  }
  ExprReads reads;
  if (evaluate_statement(requirements, fits, &visit.names, step, job, true, &reads) < 0) return false;
  if (!reads.read(2) && !reads.read(3) && step->statements.requirements.get() == &requirements) {
    visit.known_requirements = step->statements.requirements;
    visit.known_fits = *fits;
  }
  return true;
}

// What one step's examination ended with.
enum class Verdict { FITS, REFUSED, REFUSED_FOR_NOW, BYPASSED };

// The tests of one idle step against the machine, in their fixed order; the caller holds the
// step's write lock.
Verdict examine(MachineVisit& visit, RunClassRec* record, cmStep* step, int pass) {
  cmMachine* machine = visit.machine;
  const char* id = logged_id(step);
  const char* name = visit.name;
  if (record->run_stamp > step->rescan_stamp) {
    dprintfx(D_PROC, 0, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", id, name, record->run_stamp,
             step->rescan_stamp);
    return Verdict::BYPASSED;
  }
  dprintfx(D_PROC, 0, "Machine %s looking at step %s:\n", name, id);
  cmStep::PassAnswers& answers = pass_answers(step);

  if (machine_fit::recently_rejected(step, machine)) {
    dprintfx(D_PROC, 0, "\tStep %s was recently rejected by machine %s", id, name);
    dprintfx(D_PROC | D_NOHEADER, 0, " - step skipped\n");
    return Verdict::REFUSED;
  }
  // A step of a schedd that went down leaves the idle queues with it (cmMachine::schedd_down).
  if (answers.schedd_down) {
    _qmexcept_File = "cm/Scheduler";
    _qmexcept_Line = __LINE__;
    _qmexcept_Exit = 1;
    qmexcept("Schedd for step %s is not available.", step->id().chars());
  }

  cmMachine* schedd = step->schedd_machine;
  if (schedd != nullptr && schedd->scheduled_limit >= 0 && schedd->steps_scheduled.getVirtual() >= schedd->scheduled_limit) {
    dprintfx(D_PROC, 0, "\tSchedd on machine %s running %d steps with maximum", schedd->name().chars(),
             schedd->steps_scheduled.getVirtual());
    dprintfx(D_PROC | D_NOHEADER, 0, " of %d; step skipped\n", schedd->scheduled_limit);
    mark_limit(step, Step::MAX_RUNNING_SCHEDD);
    return Verdict::REFUSED;
  }
  UserRec* user = step->user_rec;
  if (user != nullptr && user->max_steps_running >= 0 && user->steps_running.getVirtual() >= user->max_steps_running) {
    dprintfx(D_PROC, 0, "\tUser %s running %d real steps, %d virtual steps with maximum of %d;", user->name.chars(),
             user->steps_running.amount, user->steps_running.getVirtual(), user->max_steps_running);
    dprintfx(D_PROC | D_NOHEADER, 0, " step skipped\n");
    mark_limit(step, Step::MAX_RUNNING_USER);
    return Verdict::REFUSED;
  }
  GroupRec* group = step->group_rec;
  if (group != nullptr && group->max_steps_running >= 0 &&
      group->steps_running.getVirtual() >= group->max_steps_running) {
    dprintfx(D_PROC, 0, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d;", group->name.chars(),
             group->steps_running.amount, group->steps_running.getVirtual(), group->max_steps_running);
    dprintfx(D_PROC | D_NOHEADER, 0, " step skipped\n");
    mark_limit(step, Step::MAX_RUNNING_GROUP);
    return Verdict::REFUSED;
  }
  clear_limit_marks(step);

  if (visit.start != nullptr && !start_allows(visit, step)) {
    dprintfx(D_PROC, 0, "%s", machine_fit::kStartRefused);
    return Verdict::REFUSED_FOR_NOW;
  }

  const bool master_only = visit.master_only;
  if (step->run_machine_count > 0) {
    if (master_only) {
      dprintfx(D_PROC, 0, "\tSkip master only machine for step with machines assigned\n");
      return Verdict::REFUSED;
    }
    if (holds_machine(step, machine)) {
      dprintfx(D_PROC, 0, "\tMachine %s already assigned to step %s;", name, id);
      dprintfx(D_PROC | D_NOHEADER, 0, " step skipped\n");
      return Verdict::REFUSED;
    }
  } else {
    if (answers.mode != Step::PARALLEL && answers.mode != Step::PVM && master_only) {
      dprintfx(D_PROC, 0, "\tThis machine can only be used as a parallel job master\n");
      return Verdict::REFUSED;
    }
    if (answers.needs_master && !master_only) {
      dprintfx(D_PROC, 0, "\tThis machine is not reserved for master use only, and job requires a master\n");
      return Verdict::REFUSED_FOR_NOW;
    }
  }

  // The node is read only by the tests that need it: the adapters here, the resources and the
  // preferences when they get that far.
  Node* node = answers.has_adapters ? first_node(step) : nullptr;
  if (answers.has_adapters && cm::check_adapter_usage(step, machine, node, QmAdapter::NOW, 0) == 0) {
    dprintfx(D_PROC, 0, "\tUser space step cannot be assigned, adapter not available.\n");
    return Verdict::REFUSED_FOR_NOW;
  }
  if (!resources_available(step, machine, node, answers.asks_resources)) return Verdict::REFUSED_FOR_NOW;

  if (!machine_fit::image_fits(answers.image_size, answers.large_page, machine, visit.free_paging, id)) {
    return Verdict::REFUSED;
  }
  if (!machine_fit::disk_fits(answers.disk_needed, machine)) return Verdict::REFUSED;

  // An empty requirements text asks nothing of the machine.
  const CompiledStatement* requirements = requirements_of(step, answers);
  int fits = 1;
  if (requirements != nullptr && !requirements_answer(visit, *requirements, step, answers.job, &fits)) {
    dprintfx(D_NEGOTIATE, 0, "\tRequirements cannot yet be determined for step %s\n", id);
    return Verdict::REFUSED_FOR_NOW;
  }
  // The preferences text is on the node: read only for a step whose requirements are met.
  if (fits && pass == 1 && node == nullptr) node = first_node(step);
  const char* preferences = fits && pass == 1 && node != nullptr ? node->preferences.chars() : "";
  if (preferences[0] != '\0') {
    if (evaluate_statement(current_statement(step->statements.preferences, "PREFERENCES", preferences), &fits, step,
                           &visit.names, nullptr, false) < 0) {
      dprintfx(D_NEGOTIATE, 0, "Step %s has preferences which cannot yet be determined \n", id);
      fits = 0;
    }
  }
  if (!fits) {
    dprintfx(D_PROC, 0, "\tRequirements FALSE; step skipped\n");
    return Verdict::REFUSED;
  }
  return Verdict::FITS;
}

// Visits the machine's run-class records in class-name order through a path of its own. The
// caller holds the machine's lock.
template <class F>
void for_each_runclass(cmMachine* machine, F visit) {
  RecordTree<RunClassRec>& records = machine->runclasspath;
  BT_Path::Path path(0, 5);
  for (void* member = records.path_object.locate_first(path); member != nullptr;
       member = records.path_object.locate_next(path)) {
    visit(static_cast<RunClassRec*>(member));
  }
}

}  // namespace

int cm::negotiate_steps(cmMachine* machine, RunClassRec* record, StepQueue* idle_steps, cmStep*& chosen, int pass) {
  std::unique_ptr<MachineVisit> own_visit;
  MachineVisit* visit = current_visit;
  if (visit == nullptr || visit->machine != machine) {
    own_visit = std::make_unique<MachineVisit>(machine);
    visit = own_visit.get();
  }
  int answer = 0;
  // The walk runs ahead of the examinations; the queue stays as it is during the scan (the caller
  // holds queues_lock).
  QueueLookahead lookahead(idle_steps);
  for (cmStep* step = lookahead.take(); step != nullptr; step = lookahead.take()) {
    StepLockGuard lock(step, StepLockGuard::WRITE, kNegotiateSteps);
    Verdict verdict = examine(*visit, record, step, pass);
    if (verdict == Verdict::REFUSED_FOR_NOW) answer = -1;
    if (verdict != Verdict::FITS) continue;
    if (chosen == nullptr || step_prio_compare(chosen, step) > 0) chosen = step;
    return 1;
  }
  return answer;
}

int cm::negotiate_machs(Vector<cmMachine*>* assigned, int pass) {
  int result = 0;
  const double sub_pass_start = timeStamp();
  for_each_server(serverpath, [&](cmMachine* machine) {
    const char* name = machine->name().chars();
    MachinePassLock hold(machine, "cm::negotiate_machs", MachinePassLock::EXCLUSIVE, "\n");
    if (machine->has_flag(cmMachine::NO_LONGER_AVAILABLE)) {
      dprintfx(D_NEGOTIATE, 0, "Machine %s is no longer available.\n", name);
      return;
    }
    if (pass == 1) {
      machine->clear_flag(cmMachine::STEP_ASSIGNED);
    } else if (machine->has_flag(cmMachine::STEP_ASSIGNED)) {
      return;
    }
    if (machine->steps_running.getVirtual() >= machine->starters_limit()) {
      dprintfx(D_NEGOTIATE, 0, "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d\n", name,
               machine->steps_running.amount, machine->steps_running.getVirtual(), machine->starters_limit());
      return;
    }
    dprintfx(D_NEGOTIATE, 0, "Looking for step to run on machine %s, pass=%d\n", name, pass);
    cmStep* chosen = nullptr;
    PublishedVisit visit(machine);
    for_each_runclass(machine, [&](RunClassRec* record) {
      ClassRec* cls = record->class_rec;
      const char* class_name = cls->name.chars();
      const int count = record->count.getVirtual();
      dprintfx(D_NEGOTIATE, 0, "\tChecking class %s max=%d count=%d steps=%d\n", class_name, record->max, count,
               cls->waiting_queue.count());
      if (count >= record->max) {
        dprintfx(D_NEGOTIATE, 0, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n", class_name, count, record->max);
        return;
      }
      if (cls->max_jobs >= 0 && cls->steps_running.getVirtual() >= cls->max_jobs) {
        dprintfx(D_NEGOTIATE, 0, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n", class_name,
                 cls->steps_running.amount, cls->steps_running.getVirtual(), cls->max_jobs);
        return;
      }
      if (record->run_stamp != 0.0 && !(record->rc_flags & RunClassRec::RESCAN)) return;
      visit.begin();
      int rc = negotiate_steps(machine, record, &cls->waiting_queue, chosen, pass);
      if (pass != 0 || rc == 1) return;
      if (record->run_stamp == 0.0) record->defer_stamp = 0;
      if (record->defer_stamp == 0 && rc == -1) record->defer_stamp = static_cast<int>(time(nullptr));
      record->rc_flags &= ~RunClassRec::RESCAN;
      record->run_stamp = sub_pass_start;
      dprintfx(D_NEGOTIATE, 0, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n", record->run_stamp,
               record->defer_stamp);
    });
    visit.end();
    if (chosen == nullptr) return;
    result = 1;
    StepLockGuard lock(chosen, StepLockGuard::WRITE, kNegotiateMachs);
    if (assign_step(machine, chosen, assigned) != 1) return;
    // The start files the step on its machines, which takes their locks: this one is given up
    // meanwhile and held for reading until the visit ends.
    machine->machine_lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
    start_step(chosen);
    dprintfx(D_LOCKING, 0, " LOCK: Requested shared lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
    machine->machine_lock.pr();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired shared lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
  });
  return result;
}

void cm::do_negotiations() {
  dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in cm::do_negotiations\n");
  serverpath.p();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in cm::do_negotiations\n");
  UpdateQueuesGuard queues("do_negotiations");

  const int now = static_cast<int>(time(nullptr));
  const double pass_start = timeStamp();
  RunningPass numbered;
  for_each_server(serverpath, [&](cmMachine* machine) {
    MachineLockGuard hold(machine, kDoNegotiations);
    for_each_runclass(machine, [&](RunClassRec* record) {
      if (record->run_stamp == 0.0) return;
      if (record->defer_stamp != 0 && now - record->defer_stamp > rescan_queue_interval) {
        dprintfx(D_NEGOTIATE, 0, "Machine %s class %s defer time passed, will rescan all steps\n",
                 machine->name().chars(), record->class_rec->name.chars());
        record->rc_flags &= ~RunClassRec::RESCAN;
        record->run_stamp = 0.0;
        record->defer_stamp = 0;
      } else if (record->class_rec->flags & ClassRec::RESCAN_ON) {
        record->rc_flags |= RunClassRec::RESCAN;
      }
    });
    Scheduler::consumableResourceInventoryForMachine(machine);
  });
  // A class changed after this point waits for the next pass.
  classpath.scan(ClassRec::set_scan_off, nullptr, nullptr);
  Scheduler::consumableResourceInventoryForCluster();
  dprintfx(D_NEGOTIATE, 0, "Count of available servers is %d\n", serverpath.count());

  Vector<cmMachine*> assigned(0, 5);
  int found = negotiate_machs(&assigned, 1);
  found += negotiate_machs(&assigned, 0);
  if (assigned.size() > 0) {
    adjust_loadavg_machs(&assigned, nullptr);
    assigned.clear();
  }

  if (found != 0) {
    dprintfx(D_NEGOTIATE, 0, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
    negotiate_event.lock();
    if (!negotiate_event.isPosted()) negotiate_event.do_post(1);
    negotiate_event.unlock();
  } else {
    // Nothing more can be placed: the steps that hold their minimum of machines start with them.
    for (cmStep* step = MinumumList.first(); step != nullptr; step = MinumumList.first()) {
      {
        StepLockGuard lock(step, StepLockGuard::WRITE, kDoNegotiations);
        start_step(step);
      }
      dequeue_minimum(step);
    }
  }

  serverpath.v();
  dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in cm::do_negotiations\n");
  negotiation_requested.store(0);
  queues.release();

  const double elapsed = (timeStamp() - pass_start) / 1000000.0;
  dispatch_time_total += elapsed;
  dprintfx(D_NEGOTIATE, 0, "Do_negotiations time = %f seconds, cumulative = %f\n", elapsed, dispatch_time_total);
}
