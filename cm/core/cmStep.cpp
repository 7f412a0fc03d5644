// The central manager's step: fields, SYSPRIO variables, orderings, transactions and keys.
#include "cmStep.h"

#include <string.h>
#include <strings.h>

#include "GroupRec.h"
#include "UserRec.h"
#include "cm.h"
#include "cmFairShare.h"
#include "cmJob.h"
#include "cmMachine.h"
#include "cmObPartition.h"
#include "cmObPartitionManager.h"
#include "qm/AdapterReq.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Expr.h"
#include "qm/FairShare.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/MadeOnFirstUse.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Specifications.h"
#include "qm/TracedLock.h"
#include "qm/TransAction.h"

// Keeps a step's scheduling state: the keys drawn at dispatch, the outbound transactions under
// way, the system priority and the comparisons that order lists of steps. dispatched() settles a
// job key still held, then draws a new one when given a non-zero time; the destructor calls it
// with 0. Transactions lie in a record made on first use, whose own lock guards the list, and each
// listed entry carries a reference. calculate_sysprio() first fills the SYSPRIO variables from the
// user and group records and the fair share table, then evaluates the cluster's expression, for
// which fetch(name) supplies them.
int cmStep::GlobalStepCnt = 0;

namespace {

// strcmp promises only the sign of its result, not its size; this brings it to -1, 0 or 1 like the
// other comparisons here.
int sign_of(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

int lock_value(CompactSemaphore& lock) { return lock.value(); }

// The activeTransactions lock for one change of the list, with its traces.
class TransactionsHold {
 public:
  // Takes the lock for the life of the object, so each return from the enclosing block releases
  // it.
  TransactionsHold(CompactSemaphore& lock, const char* fn) : lock_(lock), fn_(fn) {
    dprintfx(D_LOCKING, 0, "%s: Attempting to get activeTransactions lock, value = %d\n", fn_, lock_value(lock_));
    lock_.p();
    dprintfx(D_LOCKING, 0, "%s: Got activeTransactions lock, value = %d\n", fn_, lock_value(lock_));
  }
  ~TransactionsHold() {
    dprintfx(D_LOCKING, 0, "%s: Releasing activeTransactions lock, value = %d\n", fn_, lock_value(lock_));
    lock_.v();
  }
  TransactionsHold(const TransactionsHold&) = delete;
  TransactionsHold& operator=(const TransactionsHold&) = delete;

 private:
  CompactSemaphore& lock_;
  // Kept as a pointer, not copied: the text must outlive the hold, as the callers' static arrays
  // and literals do.
  const char* fn_;
};

// The step's field of a SYSPRIO variable name (ignoring case), or null.
int* sysprio_variable(cmStep& step, const char* name) {
  struct Entry {
    const char* name;
    int cmStep::*field;
  };
  // Member pointers let one static table serve whichever step is passed. The address returned lies
  // inside that step, so fetch reads the value as it stands at that moment.
  static const Entry kVariables[] = {
      {"GroupQueuedJobs", &cmStep::GroupQueuedJobs}, {"GroupRunningJobs", &cmStep::GroupRunningJobs},
      {"GroupTotalJobs", &cmStep::GroupTotalJobs},   {"GroupTotalShares", &cmStep::GroupTotalShares},
      {"GroupUsedShares", &cmStep::GroupUsedShares}, {"UserQueuedJobs", &cmStep::UserQueuedJobs},
      {"UserRunningJobs", &cmStep::UserRunningJobs}, {"UserTotalJobs", &cmStep::UserTotalJobs},
      {"UserTotalShares", &cmStep::UserTotalShares}, {"UserUsedShares", &cmStep::UserUsedShares},
      {"QDate", &cmStep::QDate},
  };
  if (name == nullptr) return nullptr;
  for (const Entry& entry : kVariables) {
    if (strcasecmp(entry.name, name) == 0) return &(step.*entry.field);
  }
  return nullptr;
}

// -1 when only a has the mark, 1 when only b has it, 0 when both or neither.
int mark_first(bool a, bool b) {
  if (a == b) return 0;
  return a ? -1 : 1;
}

// Compared rather than subtracted, since a difference such as 2000000000 - (-2000000000) does not
// fit an int.
int higher_first(int a, int b) { return a > b ? -1 : (a < b ? 1 : 0); }
int lower_first(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }
// The unsigned form keeps values above 2147483647 in order; converted to int they would turn
// negative and sort first.
int lower_first(unsigned a, unsigned b) { return a < b ? -1 : (a > b ? 1 : 0); }

bool favored_user(const cmStep* step) {
  // A step without a user record counts as not favored.
  return step->user_rec != nullptr && (step->user_rec->flags & UserRec::FAVORED_USER) != 0;
}

// A step without a job gets 0, which sorts before later dates and leaves the upper half of an
// accounting key empty.
int job_queue_date(const cmStep* step) {
  const Job* job = step->job();
  return job != nullptr ? job->queue_date : 0;
}

}  // namespace

int add_clamped(int value, int n) {
  // Added in 64 bits, where two ints cannot overflow, then limited to the int range: 2147483600 +
  // 100 gives 2147483647 instead of a negative number.
  long long sum = static_cast<long long>(value) + n;
  if (sum > 2147483647LL) return 2147483647;
  if (sum < -2147483647LL - 1) return -2147483647 - 1;
  return static_cast<int>(sum);
}

cmStep::cmStep() {}

const cmStepExtras& cmStep::empty_extras() {
  // Made on the first call and shared by all later ones; the const reference keeps a caller from
  // filling it for the others.
  static const cmStepExtras empty;
  return empty;
}

cmStep::~cmStep() {
  dprintfx(D_JOB | D_FULLDEBUG, 0, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this),
           id().chars());
  // Comes first, while the step is still whole, because it may hand this step to the central
  // manager to settle its job key.
  dispatched(0);
  free_run_state();
  if (cm_job != nullptr) {
    cm_job->rel_ref("virtual cmStep::~cmStep()");
    cm_job = nullptr;
  }
  if (schedd_machine != nullptr) {
    schedd_machine->rel_ref("virtual cmStep::~cmStep()");
    schedd_machine = nullptr;
  }
  // Reads the pointer directly, so that a step without a transaction record does not make one just
  // to delete it. Entries still listed give up the reference taken in enqueued.
  if (Transactions* record = transactions_.load(std::memory_order_acquire)) {
    while (OutboundTransAction* t = record->active_transactions.delete_first()) t->rel_ref("virtual cmStep::~cmStep()");
    delete record;
  }
  if (partition != nullptr) {
    // The partition may by now belong to another step, so its back pointer is cleared only if it
    // names this one. This precedes obPartition(nullptr), which may drop the last reference.
    if (partition->step == this) partition->step = nullptr;
    obPartition(nullptr);
  }
}

// The step holds one reference on its partition for as long as the pointer is set; null detaches
// it.
void cmStep::obPartition(cmObPartition* next) {
  if (partition != nullptr) partition->rel_ref(nullptr);
  partition = next;
  if (partition != nullptr) partition->get_ref(nullptr);
}

// True when no listed partition is found in a state other than free. An id the manager does not
// know does not block the step, nor does a missing manager or an empty list.
bool cmStep::interferingPartitionsAreFree() {
  static const char kFn[] = "bool cmStep::interferingPartitionsAreFree()";
  cmObPartitionManager* partitions = cm::thecm != nullptr ? cm::thecm->ob_part_manager : nullptr;
  if (partitions == nullptr || interfering_partitions().size() == 0) return true;
  bool free_of_use = true;
  TracedLock::lock_read(partitions->table_lock, "ob_part_manager.lock", kFn);
  // The result is part of the loop condition, so the first partition in use ends the search and
  // the unlock below is still reached. The state is read under the lock, as the pointer found has
  // no reference taken here.
  for (int i = 0; i < interfering_partitions().size() && free_of_use; ++i) {
    cmObPartition* found = partitions->findPartition(interfering_partitions()[i]);
    if (found != nullptr && found->state != OB_PARTITION_FREE) free_of_use = false;
  }
  TracedLock::unlock(partitions->table_lock, "ob_part_manager.lock", kFn);
  return free_of_use;
}

int cmStep::nodeTaskTotal() {
  // Zero means not yet counted. Once a total is found it is kept, and nodes added afterwards do
  // not change it here; a step whose nodes hold no tasks is counted again on each call.
  if (node_task_total == 0) {
    int total = 0;
    UiListCursor cursor = nullptr;
    for (Node* node = nodes().next(cursor); node != nullptr; node = nodes().next(cursor)) total += node->taskCount();
    node_task_total = total;
  }
  return node_task_total;
}

// The step owns both the machine array and the objects in vector_map. Pointer, count and list are
// reset as they are freed, so a second call finds nothing to free.
void cmStep::free_run_state() {
  delete[] run_mach;
  run_mach = nullptr;
  run_machine_count = 0;
  for (int i = 0; i < vector_map.size(); ++i) delete vector_map[i];
  vector_map.clear();
}

Element* cmStep::fetch(const char* name) {
  // The SYSPRIO variables are looked up first and so take precedence over a JobStep name that is
  // spelled alike.
  if (int* field = sysprio_variable(*this, name)) return Element::allocate_int(*field);
  return JobStep::fetch(name);
}

Element* cmStep::fetch(QM_Specification code) {
  static const char kFn[] = "virtual Element* cmStep::fetch(QM_Specification)";
  if (code == SpecStepLastDispatchTime) return Element::allocate_int(last_dispatch_time);
  if (code == SpecStepPreemptWaitList) return Element::allocate_array(55, preempt_wait_list);
  // Codes not answered above go to the base class. Its null is traced and passed on, so a caller
  // has to expect null for an unknown code.
  Element* value = Step::fetch(code);
  if (value != nullptr) return value;
  dprintfx(D_FULLDEBUG | D_NOHEADER | D_NLS, 0, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
           dprintf_command(), kFn, specification_name(code), static_cast<long>(code));
  dprintfx(D_FULLDEBUG | D_NOHEADER | D_NLS, 0, 31, 4,
           "%1$s: 4076-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n", dprintf_command(), kFn,
           specification_name(code), static_cast<long>(code));
  return nullptr;
}

int cmStep::do_insert(QM_Specification code, Element* value) {
  if (code != SpecStepLastDispatchTime) return Step::do_insert(code, value);
  int t = 0;
  // A missing or non-integer value is refused with 0 and changes nothing.
  if (value == nullptr || !value->to_int(t)) return 0;
  // A zero is accepted but does not overwrite the stored time, so the last known dispatch is kept.
  if (t != 0) last_dispatch_time = t;
  return 1;
}

cmStep::Transactions& cmStep::transactions() {
  // Steps that never have a transaction carry neither list nor lock. Functions that only clean up
  // read transactions_ themselves, to avoid making the record.
  return *made_on_first_use(transactions_, [] { return new Transactions; });
}

void cmStep::enqueued(OutboundTransAction* t) {
  static const char kFn[] = "void cmStep::enqueued(OutboundTransAction*)";
  if (t == nullptr) return;
  Transactions& record = transactions();
  TransactionsHold hold(record.activeTransactions, kFn);
  // The list's own reference is taken before the entry becomes visible, and under the lock, so a
  // dequeued on another thread cannot release it too early.
  int count = t->get_ref(kFn);
  dprintfx(D_LOCKING, 0, "%s: Transaction reference count incremented to %d\n", kFn, count);
  record.active_transactions.insert_last(t);
}

void cmStep::dequeued(OutboundTransAction* t) {
  static const char kFn[] = "void cmStep::dequeued(OutboundTransAction*)";
  if (t == nullptr) return;
  OutboundTransAction* found = nullptr;
  {
    Transactions& record = transactions();
    TransactionsHold hold(record.activeTransactions, kFn);
    UiListCursor cursor = nullptr;
    found = record.active_transactions.delete_elem(t, cursor);
  }
  // Not found means that purgeTransActions or an earlier call already took the entry out and
  // answers for its reference; releasing here as well would drop it twice.
  if (found == nullptr) return;
  dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", kFn, t->display_ref() - 1);
  // Released after the lock is given up, as this may be the last reference. The count is traced
  // beforehand because the object may be gone afterwards.
  t->rel_ref(kFn);
}

void cmStep::purgeTransActions() {
  static const char kFn[] = "void cmStep::purgeTransActions()";
  Transactions* record = transactions_.load(std::memory_order_acquire);
  if (record == nullptr || record->active_transactions.count() == 0) return;
  dprintfx(D_FULLDEBUG, 0, "Step %s purging %d transactions before terminating.\n", id().chars(),
           record->active_transactions.count());
  UiList<OutboundTransAction> purging;
  {
    // The entries move to a private list under the lock and are purged after it is released. A
    // purge that led back to dequeued would otherwise wait for the lock its own thread holds; this
    // way it finds nothing and the reference is dropped once, below.
    TransactionsHold hold(record->activeTransactions, kFn);
    while (OutboundTransAction* t = record->active_transactions.delete_first()) purging.insert_last(t);
  }
  while (OutboundTransAction* t = purging.delete_first()) {
    t->purge();
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", kFn, t->display_ref() - 1);
    t->rel_ref(kFn);
  }
}

int cmStep::transactionCount() {
  Transactions& record = transactions();
  TransactionsHold hold(record.activeTransactions, "int cmStep::transactionCount()");
  return record.active_transactions.count();
}

void cmStep::createJobKey() {
  // A job key is drawn for a step without an accounting key, or for one with an adapter request of
  // the US subsystem. Any other step dispatched again goes without, and job_key stays -1.
  bool needs_key = accounting_key == 0;
  UiListCursor cursor = nullptr;
  for (AdapterReq* req = adapterReqs().next(cursor); req != nullptr && !needs_key; req = adapterReqs().next(cursor)) {
    if (req->subsystem == AdapterReq::US) needs_key = true;
  }
  if (!needs_key || cm::thecm == nullptr) return;
  job_key = cm::thecm->createJobKey();
  // With -1 no key was given: job_key_held stays false, so dispatched() will not try to settle it,
  // and no accounting key is built from it.
  if (job_key == -1) return;
  job_key_held = true;
  dprintfx(D_FULLDEBUG, 0, "Job Key %d assigned to step %s.\n", job_key, id().chars());
  // The accounting key is made once and survives later dispatches, while the job key changes with
  // each.
  if (accounting_key != 0) return;
  createAcctKey();
  dprintfx(D_FULLDEBUG, 0, "Accounting Key %llu assigned to step %s.\n", accounting_key, id().chars());
}

void cmStep::createAcctKey() {
  // The queue date fills the upper 32 bits and the job key the lower: date 1 and key 5 give
  // 4294967296 + 5 = 4294967301.
  unsigned long long high = static_cast<unsigned long long>(static_cast<unsigned int>(job_queue_date(this))) << 32;
  // A negative key would be sign-extended and overwrite the date half with ones; createJobKey
  // returns on -1 before it gets here.
  unsigned long long low = static_cast<unsigned long long>(static_cast<long long>(job_key));
  accounting_key = high | low;
}

void cmStep::dispatched(int t) {
  // Must come before the reset to -1, while the step still carries the key that is to be settled.
  if (job_key != -1 && job_key_held && cm::thecm != nullptr) cm::thecm->getJobKey(this);
  job_key_held = false;
  job_key = -1;
  dispatch_time = t;
  // Zero marks the step as not dispatched: no new key is drawn, and last_dispatch_time keeps the
  // previous dispatch.
  if (t == 0) return;
  last_dispatch_time = t;
  createJobKey();
}

void cmStep::updateOldestQMVersion() {
  UiListCursor cursor = nullptr;
  for (QmMachine* machine = getFirstMachine(cursor); machine != nullptr; machine = getNextMachine(cursor)) {
    int version = machine->getLastKnownVersion();
    // Keeps a running minimum that never rises here: starting from 350, machines at 340 and 345
    // leave 340.
    if (version >= oldest_qm_version) continue;
    dprintfx(D_NEGOTIATE, 0,
             "The Oldest QM version of Step is %d  and the QM verison  on the machine (%s) assigned to Step is %d.\n",
             oldest_qm_version, machine->name().chars(), version);
    oldest_qm_version = version;
  }
}

// The change may be negative. Clamping keeps an end time near the top of the int range from
// wrapping to a date in the past.
void cmStep::adj_expected_end_time(int n) { expected_end_time = add_clamped(expected_end_time, n); }

void cmStep::adj_soft_limit_end_time(int n) { soft_limit_end_time = add_clamped(soft_limit_end_time, n); }

void cmStep::get_fair_share_values() {
  static const char kFn[] = "void cmStep::get_fair_share_values()";
  // The prefixes keep a user and a group of the same name apart in the one table.
  string user_key = string("USER_") + ownerName();
  string group_key = string("GROUP_") + stepVars()->group;
  // Cleared before the checks, so that with fair share off the expression sees zeros rather than
  // values of an earlier pass.
  UserTotalShares = 0;
  UserUsedShares = 0;
  GroupTotalShares = 0;
  GroupUsedShares = 0;
  // Written as a negated comparison so that a cpu_per_share that is not a number is turned away
  // together with zero and negative ones.
  if (!FairShare::isOn || !(cmFairShare::cpu_per_share > 0.0) || cm::thecm == nullptr) return;
  cmFairShareHashtable* table = cm::thecm->fair_share_table;
  if (table != nullptr) {
    UserUsedShares = table->get_used_shares(user_key);
    GroupUsedShares = table->get_used_shares(group_key);
  }
  // Totals come from the user and group records, used shares from the table; whichever source is
  // missing leaves its value at 0.
  if (user_rec != nullptr) UserTotalShares = user_rec->fair_shares;
  if (group_rec != nullptr) GroupTotalShares = group_rec->fair_shares;
  dprintfx(D_FAIRSHARE, 0,
           "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d; %s: total_shares = %d, used_shares = %d\n",
           kFn, id().chars(), user_key.chars(), UserTotalShares, UserUsedShares, group_key.chars(), GroupTotalShares,
           GroupUsedShares);
}

int cmStep::calculate_sysprio() {
  // A fixed priority is returned as stored, without evaluating the expression or refreshing its
  // variables.
  if (flags & FIXED_SYSPRIO) return q_sysprio;
  return evaluate_sysprio();
}

int cmStep::evaluate_sysprio() {
  if (user_rec != nullptr) {
    UserRunningJobs = user_rec->steps_running.amount;
    UserQueuedJobs = user_rec->steps_queued;
    UserTotalJobs = user_rec->step_count;
  }
  if (group_rec != nullptr) {
    GroupRunningJobs = group_rec->steps_running.amount;
    GroupQueuedJobs = group_rec->queued_count;
    GroupTotalJobs = group_rec->step_count;
  }
  // The counts above and these shares must be in place before the evaluation, which is given this
  // step to read them from.
  get_fair_share_values();
  int result = 0;
  const Expr* expression = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->sysprio() : nullptr;
  // A failed evaluation is logged and counts as priority 0, so the step stays in the ordering.
  if (evaluate_int(expression, &result, this, nullptr, nullptr) < 0) {
    dprintfx(D_ALWAYS, 0, "Cannot evaluate \"SYSPRIO\" for step %s\n", id().chars());
    return 0;
  }
  if (FairShare::isOn) {
    dprintfx(D_FULLDEBUG | D_FAIRSHARE, 0, "FAIRSHARE: SYSPRIO for step %s is %d \n", id().chars(), result);
  } else {
    dprintfx(D_FULLDEBUG, 0, "SYSPRIO for step %s is %d \n", id().chars(), result);
  }
  return result;
}

// --- Orderings ---------------------------------------------------------------------------------

int step_prio_compare(void* a, void* b) {
  cmStep* x = static_cast<cmStep*>(a);
  cmStep* y = static_cast<cmStep*>(b);
  // Each test decides only when the ones before it tie: favored step, favored user, higher
  // q_sysprio, earlier date, lower sequence. A favored step with q_sysprio 10 thus goes before an
  // unfavored one with 100.
  if (int r = mark_first(x->flags & Step::FAVORED, y->flags & Step::FAVORED)) return r;
  if (int r = mark_first(favored_user(x), favored_user(y))) return r;
  if (int r = higher_first(x->q_sysprio, y->q_sysprio)) return r;
  if (int r = lower_first(x->prio_date, y->prio_date)) return r;
  return lower_first(x->sequence, y->sequence);
}

int step_uprio_compare(void* a, void* b) {
  cmStep* x = static_cast<cmStep*>(a);
  cmStep* y = static_cast<cmStep*>(b);
  if (int r = mark_first(x->flags & Step::FAVORED, y->flags & Step::FAVORED)) return r;
  // Here the user's own priority outranks the system priority, and a favored user gives no
  // advantage.
  if (int r = higher_first(x->user_priority, y->user_priority)) return r;
  if (int r = higher_first(x->sysprio, y->sysprio)) return r;
  if (int r = lower_first(job_queue_date(x), job_queue_date(y))) return r;
  // The id settles what is left, so two steps compare equal only when their ids are the same text.
  return step_compare(a, b);
}

int step_preempted_prio_compare(void* a, void* b) {
  cmStep* x = static_cast<cmStep*>(a);
  cmStep* y = static_cast<cmStep*>(b);
  dprintfx(D_FULLDEBUG, 0, "%s preemptingStepId is %s\n", x->id().chars(), x->preempting_step_id.chars());
  dprintfx(D_FULLDEBUG, 0, "%s preemptingStepId is %s\n", y->id().chars(), y->preempting_step_id.chars());
  // An empty preempting step id means that no other step displaced this one, which is treated as
  // preempted by a user. Such steps go ahead of system preempted ones whatever their priorities.
  bool x_user = x->preempting_step_id.length() == 0;
  bool y_user = y->preempting_step_id.length() == 0;
  if (x_user == y_user) {
    dprintfx(D_FULLDEBUG, 0,
             x_user ? "Both steps are user preempted, so use step_prio_compare.\n"
                    : "Both steps are system preempted, so use step_prio_compare.\n");
    return step_prio_compare(a, b);
  }
  if (x_user) {
    dprintfx(D_FULLDEBUG, 0,
             "Step 1 is user preempted and step 2 is system preempted, so put step 1 first, return -1 from "
             "step_preempted_prio_compare.\n");
    return -1;
  }
  dprintfx(D_FULLDEBUG, 0,
           "Step 1 is system preempted and step 2 is user preempted, so put step 2 first, return 1 from "
           "step_preempted_prio_compare.\n");
  return 1;
}

int step_preempt_prio_compare(void* a, void* b) {
  cmStep* x = static_cast<cmStep*>(a);
  cmStep* y = static_cast<cmStep*>(b);
  if (x->preempt_type != y->preempt_type) return x->preempt_type == 0 ? -1 : 1;
  if (x->use_pre != y->use_pre) return x->use_pre == 0 ? -1 : 1;
  // Lower values go first from here on, and a later field counts only on a tie: bias 2 with 5
  // preempts precedes bias 3 with none.
  if (int r = lower_first(x->bias, y->bias)) return r;
  if (int r = lower_first(x->preempts, y->preempts)) return r;
  if (int r = lower_first(x->preemption_time, y->preemption_time)) return r;
  return lower_first(x->sequence, y->sequence);
}

int step_compare(void* a, void* b) {
  // The ids are compared as text, not by number, so an id ending in 10 sorts before one that ends
  // in 9 after the same beginning.
  return sign_of(strcmp(static_cast<cmStep*>(a)->id().chars(), static_cast<cmStep*>(b)->id().chars()));
}

int step_id_compare(void* a, void* key) {
  // The second argument is a string, not a step. The order matches step_compare, so a list sorted
  // by that can be searched by id with this.
  return sign_of(strcmp(static_cast<cmStep*>(a)->id().chars(), static_cast<const string*>(key)->chars()));
}
