// The job start preemption collection (JobStartPreemptCollection.h).
#include "JobStartPreemptCollection.h"

#include <assert.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>

#include "Hard.h"
#include "NegotiatorCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmObMachine.h"
#include "cmObPartition.h"
#include "cmObPartitionManager.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Credential.h"
#include "qm/DebugFlags.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/Node.h"
#include "qm/TracedLock.h"

// Holds back the start or resume of a step until the steps it preempts have given way and, on the
// torus machine, the partitions in its way are free. A step with nothing to wait for is dispatched
// at once; another gets a starting record, linked both ways with the records of its victims, whose
// preemption is ordered. Later reports mark victims as gone, and a record with no open dependency
// is dispatched and deleted. Meanwhile its extra needs stay booked in the virtual resources and
// come off before its victim list changes. Locks are taken in the order direct victims, machines,
// torus model.
JobStartPreemptCollection* JobStartPreemptCollection::me = nullptr;

namespace {
// Guards the creation of the single collection, so that two threads calling instance() at the same
// time cannot each build one.
std::mutex collection_made;
}  // namespace

JobStartPreemptCollection* JobStartPreemptCollection::instance() {
  std::lock_guard<std::mutex> hold(collection_made);
  if (me == nullptr) me = new JobStartPreemptCollection();
  return me;
}

// The collection owns the records in both sets but not the steps they point to. toBePreempted
// needs no loop of its own, because its entries are records that belong to PreemptPendingSet.
JobStartPreemptCollection::~JobStartPreemptCollection() {
  for (StartingCMStepContainer* record : StartingSet) delete record;
  for (PreemptPendingCMStepContainer* record : PreemptPendingSet) delete record;
}

// Orders victim records by the address of their step and not by their own address. A temporary
// record made for the same step therefore finds the stored one, and the set holds at most one
// record per step. The comparison reads through both pointers, so a record must leave the set
// before it is deleted.
bool lt_pp_container_p::operator()(const PreemptPendingCMStepContainer* a,
                                   const PreemptPendingCMStepContainer* b) const {
  // std::less gives a total order even for pointers to unrelated objects, which the built-in <
  // does not promise.
  return std::less<const cmStep*>()(a->step, b->step);
}

namespace {

typedef PreemptResourcesTracker Tracker;

constexpr const char kLockStepFn[] = "void StartingCMStepContainer::lock_step(cmStep*)";
constexpr const char kUnlockStepFn[] = "void StartingCMStepContainer::unlock_step(cmStep*)";
constexpr const char kLockVictimsFn[] = "void StartingCMStepContainer::lock_p_steps(cmStep*)";
constexpr const char kUnlockVictimsFn[] = "void StartingCMStepContainer::unlock_p_steps(cmStep*)";
constexpr const char kLockVictimFn[] = "void PreemptPendingCMStepContainer::lock_step()";
constexpr const char kUnlockVictimFn[] = "void PreemptPendingCMStepContainer::unlock_step()";
constexpr const char kAddStartingFn[] =
    "void JobStartPreemptCollection::addStartingCMStep(cmStep*, std::vector<cmStep*>&, std::vector<cmStep*>&)";
constexpr const char kDispatchFn[] = "void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep*)";
constexpr const char kDispatchLockingFn[] =
    "void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep*)";
constexpr const char kStuckFn[] = "void JobStartPreemptCollection::removeStuckStartingCMStep(StartingPosition)";

// The text the terminate orders of a preemption carry as their sender.
constexpr const char kPreemptingDaemon[] = "Quarrymill";

// The step behind a victim position.
cmStep* victim_of(const PreemptPendingPosition& position) { return (*position)->step; }
const char* id_of(const cmStep* step) { return const_cast<cmStep*>(step)->id().chars(); }

bool is_end_state(int state) {
  return state == Step::COMPLETED || state == Step::REMOVED || state == Step::VACATED || state == Step::CANCELED ||
         state == Step::TERMINATED;
}

// The terminate kind (cmStep::terminate's how) of the methods 1 to 4.
int terminate_kind(int method) {
  static const int kKinds[] = {-1, 1, 0, 3, 2};
  return kKinds[method];
}

// Clears the step's wait list and marks it current.
// The torus machine's scheduling model when the cluster has the torus machine configured, else
// null: its "ob_machine.lock" is taken after the step's machines.
cmObMachine* torus_model() {
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr || cluster->obSupported() == 0 || cm::thecm == nullptr) return nullptr;
  return cm::thecm->ob_machine;
}

cmObPartitionManager* torus_partitions() {
  return torus_model() != nullptr ? cm::thecm->ob_part_manager : nullptr;
}

// "ob_machine.lock" for writing over a scope when the model is there.
class ModelLock {
 public:
  explicit ModelLock(cmObMachine* model) : model_(model) {
    if (model_ != nullptr) model_->contextLock();
  }
  ~ModelLock() {
    if (model_ != nullptr) model_->contextUnLock();
  }
  ModelLock(const ModelLock&) = delete;
  ModelLock& operator=(const ModelLock&) = delete;

 private:
  cmObMachine* model_;
};

void clear_wait_list(cmStep* step) {
  step->preempt_wait_list.clear();
  // 1 says that preempt_wait_list matches the present dependencies. Code that changes the victims
  // of a waiting step sets it back to 0, and buildPreemptWaitList fills the list again and
  // restores the 1.
  step->wait_list_clear = 1;
}

// A step on a machine of another operating system than Tarnix (1) cannot be suspended: clears the
// step's suspendable flag and logs each such machine usage. visit sees every machine usage.
template <class F>
void mark_suspendability(cmStep* step, F visit) {
  // The flag starts at 1 and a single unsuitable machine is enough to clear it. For machines with
  // operating systems 1, 1 and 2 it ends at 0, with one log line, and visit has still run three
  // times because it is called before the test.
  step->suspendable = 1;
  Tracker::forEachMachineUsage(step, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage) {
    visit(node, machine, usage);
    if (machine->mach_operating_system() == 1) return;
    step->suspendable = 0;
    dprintfx(D_FULLDEBUG, 0, "BF PR: %s marked non-suspendable; mach %s not Tarnix\n", id_of(step),
             machine->name().chars());
  });
}

}  // namespace

// --- Starting records ----------------------------------------------------------------------------

void StartingCMStepContainer::print() const {
  if (!dprintf_flag_is_set(D_FULLDEBUG, 0) && !dprintf_flag_is_set(D_NEGOTIATE, 0)) return;
  dprintfx(D_NEGOTIATE, 0, "BF PR: starting step %s in %s\n", id_of(step), step->stateName());
  dprintfx(D_NEGOTIATE, 0, "BF PR:   direct dep list:\n");
  for (const PreemptPendingPosition& victim : directDependencies) (*victim)->print();
  dprintfx(D_NEGOTIATE, 0, "BF PR:   indirect dep list:\n");
  for (const PreemptPendingPosition& victim : indirectDependencies) (*victim)->print();
}

// held is a step whose lock the caller already has, or null. The lock methods leave that step out,
// and the matching unlock must get the same value so that the caller's lock stays in place.
void StartingCMStepContainer::lock_step(cmStep* held) {
  if (step != held) Step::writeLock(step, kLockStepFn);
}

void StartingCMStepContainer::unlock_step(cmStep* held) {
  if (step != held) Step::unlock(step, kUnlockStepFn);
}

// Locks the direct victims in list order; the indirect ones are not locked. The list must not
// change before unlock_p_steps has run, since that method walks it again to find what to release.
void StartingCMStepContainer::lock_p_steps(cmStep* held) {
  for (const PreemptPendingPosition& victim : directDependencies) {
    if (victim_of(victim) != held) Step::writeLock(victim_of(victim), kLockVictimsFn);
  }
}

void StartingCMStepContainer::unlock_p_steps(cmStep* held) {
  for (const PreemptPendingPosition& victim : directDependencies) {
    if (victim_of(victim) != held) Step::unlock(victim_of(victim), kUnlockVictimsFn);
  }
}

// Drops the direct victims that are gone and deletes their records. Victims still on their way out
// stay in the list. It also changes other starting records, because those that waited indirectly
// for the same victim lose that dependency too.
void StartingCMStepContainer::removePreemptSuccessDirectDependencies() {
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  for (auto entry = directDependencies.begin(); entry != directDependencies.end();) {
    // The position is copied because the list entry that holds it is erased at the end of the
    // round, while the set is still addressed through it.
    PreemptPendingPosition victim = *entry;
    PreemptPendingCMStepContainer* record = *victim;
    if (!record->isPreempted()) {
      ++entry;
      continue;
    }
    dprintfx(D_NEGOTIATE, 0, "BF PR:   removing direct preempt dependency %s\n", id_of(record->step));
    // This comes before the erase and the delete: the indirect preemptors store this very
    // position, and their removal logs the id of the victim through it.
    record->removeIndirectPreemptorDependencies(victim);
    // A victim that ended before its deferred order went out leaves the to-be-preempted list too,
    // so that no entry outlives its record.
    auto queued = std::find(collection->toBePreempted.begin(), collection->toBePreempted.end(), record);
    if (queued != collection->toBePreempted.end()) collection->toBePreempted.erase(queued);
    collection->PreemptPendingSet.erase(victim);
    delete record;
    entry = directDependencies.erase(entry);
  }
}

// own is the position of this record in StartingSet, which the victims hold as their link back.
// Victims that are gone are deleted first; the others stay in the pending set and merely forget
// this preemptor, so their preemption goes on. The caller erases and deletes the record itself
// afterwards.
void StartingCMStepContainer::removeAllDependencies(StartingPosition own) {
  removePreemptSuccessDirectDependencies();
  for (const PreemptPendingPosition& victim : directDependencies) (*victim)->removeDirectDependency();
  for (const PreemptPendingPosition& victim : indirectDependencies) (*victim)->removeIndirectDependency(own);
  directDependencies.clear();
  indirectDependencies.clear();
}

// Unlinks one side only. The victim's own list of preemptors still names this record until the
// caller removes that entry as well. A victim that is not in the list is logged and otherwise
// ignored.
void StartingCMStepContainer::removeIndirectDependency(PreemptPendingPosition victim) {
  auto entry = std::find(indirectDependencies.begin(), indirectDependencies.end(), victim);
  if (entry == indirectDependencies.end()) {
    dprintfx(D_ALWAYS, 0, "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n", id_of(step),
             id_of(victim_of(victim)));
    return;
  }
  indirectDependencies.erase(entry);
  dprintfx(D_ALWAYS, 0, "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n", id_of(step),
           id_of(victim_of(victim)));
}

bool StartingCMStepContainer::isIndependentDirectly() const {
  // An ORBIS step waits for partitions as well as for victims, so it can be held back here even
  // when its direct list is empty. For an empty list all_of yields true.
  if (step->mode == Step::ORBIS && step->interfering_partitions().size() > 0 && !step->interferingPartitionsAreFree()) {
    return false;
  }
  return std::all_of(directDependencies.begin(), directDependencies.end(),
                     [](const PreemptPendingPosition& victim) { return (*victim)->isPreempted(); });
}

bool StartingCMStepContainer::isIndependentIndirectly() const {
  return std::all_of(indirectDependencies.begin(), indirectDependencies.end(),
                     [](const PreemptPendingPosition& victim) { return (*victim)->isPreempted(); });
}

bool StartingCMStepContainer::isIndependent() const {
  // IDLE leads to a start and PREEMPTED to a resume, the two cases the dispatch tells apart. In
  // another state the record is not ready, even if all its victims are gone.
  if (step->state != Step::IDLE && step->state != Step::PREEMPTED) return false;
  return isIndependentDirectly() && isIndependentIndirectly();
}

void StartingCMStepContainer::buildPreemptWaitList(Vector<string>* list) const {
  list->clear();
  // Lists the direct victims alone, including those already preempted whose records have not been
  // removed yet. Indirect victims hold the step back too but do not appear here.
  for (const PreemptPendingPosition& victim : directDependencies) list->insert(victim_of(victim)->id());
}

// --- Victim records ------------------------------------------------------------------------------

PreemptResourcesTracker::_backfill_preempt_method PreemptPendingCMStepContainer::getPreemptMethod() const {
  return method == 0 ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
}

bool PreemptPendingCMStepContainer::isPreempted() const {
  // The flag is set when a preemption or end report arrives, so the victim counts as gone whatever
  // state the step shows afterwards. The state tests also catch a victim that reached such a state
  // without its record being marked.
  return preempted || step->state == Step::PREEMPTED || is_end_state(step->state);
}

bool PreemptPendingCMStepContainer::isPreemptable() const {
  // STARTING and RESUME_PENDING are missing here because preempt() treats them first, by deferring
  // the order instead of refusing it.
  return step->state == Step::PENDING || step->state == Step::RUNNING;
}

void PreemptPendingCMStepContainer::print() const {
  dprintfx(D_NEGOTIATE, 0, "BF PR:     %s in state %s\n", id_of(step), step->stateName());
  dprintfx(D_NEGOTIATE, 0, "BF PR:        Direct preemptor step:   %s\n",
           directPreemptor ? id_of((**directPreemptor)->step) : "(none)");
  dprintfx(D_NEGOTIATE, 0, "BF PR:        Indirect preemptor list:\n");
  for (const StartingPosition& preemptor : indirectPreemptors) {
    dprintfx(D_NEGOTIATE, 0, "BF PR:         - indirect preemptor step = %s\n", id_of((*preemptor)->step));
  }
}

void PreemptPendingCMStepContainer::lock_step() { Step::writeLock(step, kLockVictimFn); }
void PreemptPendingCMStepContainer::unlock_step() { Step::unlock(step, kUnlockVictimFn); }

// Sends the preemption order, defers it, or logs why none goes out, depending on the state read
// under the step's write lock. The method takes that lock itself and no branch returns early, so
// the unlock at the end is reached each time. It returns nothing; the outcome arrives later
// through the event handlers.
void PreemptPendingCMStepContainer::preempt(const char* reason) {
  lock_step();
  if (step->state == Step::STARTING || step->state == Step::RESUME_PENDING) {
    // Its order follows its start or resume report (startSuccessEventHandler).
    if (!onToBePreempted) JobStartPreemptCollection::instance()->addToBePreemptedStep(this);
  } else if (!isPreemptable()) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n", id_of(step),
             step->stateName());
  } else if (method < 0 || method > kLastMethod) {
    // Such a method is refused where methods are set; a record that carries one anyway sends
    // nothing and says so, and its preemptor waits.
    dprintfx(D_ALWAYS, 0, "BF PR: WARNING step %s has preempt method %d, which sends no order; it is not preempted.\n",
             id_of(step), method);
  } else {
    // The step records who pushed it out: the given reason if there is one, else the id of the
    // direct preemptor, else an empty id. It is set before the order is given.
    if (reason != nullptr) {
      step->preempting_step_id = string(reason);
    } else {
      step->preempting_step_id = directPreemptor ? (**directPreemptor)->step->id() : string("");
    }
    // Method 0 suspends the step; methods 1 to kLastMethod end it through terminate(). The range
    // check above keeps other values away from the table in terminate_kind.
    if (method == 0) {
      step->preempt_nohold();
    } else {
      string by(kPreemptingDaemon);
      step->terminate(by, terminate_kind(method));
    }
    dprintfx(D_NEGOTIATE, 0, "BF PR: step preempted %s with state = %s\n", id_of(step), step->stateName());
  }
  unlock_step();
}

void PreemptPendingCMStepContainer::removeDirectDependency() { directPreemptor.reset(); }

// Looks up the preemptor by its position in StartingSet and hands the list entry to the overload
// that erases it. Only the victim's side is changed.
void PreemptPendingCMStepContainer::removeIndirectDependency(StartingPosition preemptor) {
  auto entry = std::find(indirectPreemptors.begin(), indirectPreemptors.end(), preemptor);
  if (entry == indirectPreemptors.end()) {
    dprintfx(D_ALWAYS, 0, "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n", id_of(step),
             id_of((*preemptor)->step));
    return;
  }
  removeIndirectDependency(entry);
}

void PreemptPendingCMStepContainer::removeIndirectDependency(std::list<StartingPosition>::iterator entry) {
  // The log line goes first because it reads the step through the entry, which is invalid after
  // the erase. The starting record must therefore still exist at this point.
  dprintfx(D_ALWAYS, 0, "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n", id_of(step),
           id_of((**entry)->step));
  indirectPreemptors.erase(entry);
}

// own is the position of this victim in PreemptPendingSet, the value the starting records keep in
// their indirect lists. Clearing the list afterwards in one go avoids erasing entries while the
// loop walks them.
void PreemptPendingCMStepContainer::removeIndirectPreemptorDependencies(PreemptPendingPosition own) {
  for (const StartingPosition& preemptor : indirectPreemptors) (*preemptor)->removeIndirectDependency(own);
  indirectPreemptors.clear();
}

// --- The collection ------------------------------------------------------------------------------

void JobStartPreemptCollection::print() {
  dprintfx(D_NEGOTIATE, 0, "BF PR: StartingSet: \n");
  for (StartingCMStepContainer* record : StartingSet) record->print();
  dprintfx(D_NEGOTIATE, 0, "BF PR: PreemptPendingSet: \n");
  for (PreemptPendingCMStepContainer* record : PreemptPendingSet) record->print();
}

bool JobStartPreemptCollection::isStarting(const cmStep* step) const {
  for (const StartingCMStepContainer* record : StartingSet) {
    if (record->step == step) return true;
  }
  return false;
}

bool JobStartPreemptCollection::isPreemptPending(const cmStep* step) const {
  // A temporary record serves as the search key, since the set compares steps. The const_cast is
  // there for the constructor, which takes a non-const step.
  PreemptPendingCMStepContainer probe(const_cast<cmStep*>(step));
  return PreemptPendingSet.find(&probe) != PreemptPendingSet.end();
}

// A step without a starting record waits for nobody, so it gets an empty list and the result 0.
// Otherwise the result is the number of direct victims written to the list.
int JobStartPreemptCollection::buildPreemptWaitList(cmStep* step) {
  StartingPosition position = findStartingStep(step);
  if (position == StartingSet.end()) {
    clear_wait_list(step);
    return 0;
  }
  return buildPreemptWaitList(*position);
}

int JobStartPreemptCollection::buildPreemptWaitList(StartingCMStepContainer* record) {
  record->buildPreemptWaitList(&record->step->preempt_wait_list);
  record->step->wait_list_clear = 1;
  return record->step->preempt_wait_list.size();
}

// Finds the record of a victim or makes one, so that several preemptors of one step share the same
// record. The position returned is what starting records store, and it must stay valid until the
// victim leaves the set.
PreemptPendingPosition JobStartPreemptCollection::getPreemptPendingCMStepContainer(cmStep* victim) {
  PreemptPendingPosition found = findPreemptPendingStep(victim);
  if (found != PreemptPendingSet.end()) return found;
  return PreemptPendingSet.insert(new PreemptPendingCMStepContainer(victim)).first;
}

PreemptPendingPosition JobStartPreemptCollection::findPreemptPendingStep(cmStep* victim) {
  PreemptPendingCMStepContainer probe(victim);
  return PreemptPendingSet.find(&probe);
}

PreemptPendingPosition JobStartPreemptCollection::findPreemptPendingStep(PreemptPendingCMStepContainer* record) {
  return PreemptPendingSet.find(record);
}

std::vector<PreemptPendingCMStepContainer*>::iterator JobStartPreemptCollection::findToBePreemptedStep(cmStep* victim) {
  return std::find_if(toBePreempted.begin(), toBePreempted.end(),
                      [victim](const PreemptPendingCMStepContainer* record) { return record->step == victim; });
}

std::vector<PreemptPendingCMStepContainer*>::iterator JobStartPreemptCollection::findToBePreemptedStep(
    PreemptPendingCMStepContainer* record) {
  return findToBePreemptedStep(record->step);
}

// Queues a victim that is still starting or resuming, for startSuccessEventHandler to pick up. A
// second entry for the same step is refused, because that handler erases just one.
void JobStartPreemptCollection::addToBePreemptedStep(PreemptPendingCMStepContainer* record) {
  if (findToBePreemptedStep(record) != toBePreempted.end()) {
    dprintfx(D_ALWAYS, 0, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n", id_of(record->step));
    return;
  }
  toBePreempted.push_back(record);
  record->onToBePreempted = true;
  dprintfx(D_FULLDEBUG, 0, "BF PR: add step %s to the to-be-preempted list\n", id_of(record->step));
}

// A victim that was never queued is a normal case and is merely logged. With three entries and a
// match, the line shows old=3, new=2; without a match both numbers are 3.
void JobStartPreemptCollection::removeToBePreemptedStep(PreemptPendingCMStepContainer* record) {
  const int before = static_cast<int>(toBePreempted.size());
  auto entry = findToBePreemptedStep(record);
  const bool found = entry != toBePreempted.end();
  if (found) toBePreempted.erase(entry);
  dprintfx(D_FULLDEBUG, 0, "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - old=%d, new=%d\n",
           id_of(record->step), found ? "" : "not ", before, static_cast<int>(toBePreempted.size()));
}

// Appends at the end, so the passes over StartingSet meet the records in the order in which they
// were added. The position returned is stored in victim records, so it has to survive the removal
// of other records.
StartingPosition JobStartPreemptCollection::insertStartingCMStepContainer(StartingCMStepContainer* record) {
  return StartingSet.insert(StartingSet.end(), record);
}

StartingPosition JobStartPreemptCollection::findStartingStep(cmStep* step) {
  return std::find_if(StartingSet.begin(), StartingSet.end(),
                      [step](const StartingCMStepContainer* record) { return record->step == step; });
}

StartingPosition JobStartPreemptCollection::findStartingStep(StartingCMStepContainer* record) {
  return findStartingStep(record->step);
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* record) {
  removeStartingCMStep(record, findStartingStep(record));
}

// Takes a starting record out without dispatching its step, and deletes it; neither record nor
// position may be used afterwards. The virtual resources are not touched here, which is why
// callers that give the extra back do so before this call, while the record still has its victims.
void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* record, StartingPosition position) {
  record->step->start_waiting = 0;
  clear_wait_list(record->step);
  // A record that is not in the set has no position by which victims could be unlinked, so its
  // lists are just emptied below before it is deleted.
  if (position != StartingSet.end()) {
    record->removeAllDependencies(position);
    StartingSet.erase(position);
  }
  record->directDependencies.clear();
  record->indirectDependencies.clear();
  delete record;
}

// --- What the backfill pass asks of the collection -------------------------------------------------

void JobStartPreemptCollection::addStartingCMStep(cmStep* step) {
  std::vector<cmStep*> none;
  addStartingCMStep(step, none, none);
}

// Dispatches the step at once or sets up its wait. For a wait the order matters: the record is
// linked to its victims, their preemption is ordered, partitions in the way are shut down, and
// last the extra needs are booked, when both dependency lists are complete.
void JobStartPreemptCollection::addStartingCMStep(cmStep* step, std::vector<cmStep*>& direct,
                                                  std::vector<cmStep*>& indirect) {
  dprintfx(D_NEGOTIATE, 0, "BF PR: addStartingCMStep(%s)\n", id_of(step));
  // All four conditions must hold for the direct way. A step with no victims but one interfering
  // partition, for example, still gets a record and waits.
  if (step->preempt_dependency == 0 && direct.empty() && indirect.empty() && step->interfering_partitions().size() == 0) {
    dispatchStartCMStepTransaction(step);
    return;
  }
  step->start_waiting = 1;
  // A step that is itself preempted comes back by a resume, which the record notes as SUSPEND; a
  // step that has yet to start gets TERMINATE.
  const Tracker::_backfill_preempt_method how = step->state == Step::PREEMPTED ? Tracker::SUSPEND : Tracker::TERMINATE;
  StartingCMStepContainer* record = new StartingCMStepContainer(step, how, static_cast<int>(Hard::now()));
  StartingPosition position = insertStartingCMStepContainer(record);

  for (cmStep* victim : direct) {
    PreemptPendingPosition entry = getPreemptPendingCMStepContainer(victim);
    PreemptPendingCMStepContainer* pending = *entry;
    record->directDependencies.push_back(entry);
    // Both sides are linked before preempt() runs, since it takes the id of the preempting step
    // from directPreemptor. A victim has one direct preemptor but may have many indirect ones.
    pending->directPreemptor = position;
    int kind = 0, method = 0;
    // The rule's method is taken over only within 0 to kLastMethod. A value outside that range
    // leaves the record with the method it already had, so that preempt() still has one it can
    // carry out.
    if (step->getPreemptRuleForStep(victim, kind, method)) {
      if (method >= 0 && method <= PreemptPendingCMStepContainer::kLastMethod) {
        pending->method = method;
      } else {
        dprintfx(D_ALWAYS, 0, "BF PR: preempt method %d of the rule of step %s for step %s is refused; it keeps method %d.\n",
                 method, id_of(step), id_of(victim), pending->method);
      }
    }
    pending->preempt(nullptr);
  }
  // Indirect victims are linked but no order is sent to them from here. The step waits until they
  // are gone as well.
  for (cmStep* victim : indirect) {
    PreemptPendingPosition entry = getPreemptPendingCMStepContainer(victim);
    record->indirectDependencies.push_back(entry);
    (*entry)->indirectPreemptors.push_back(position);
  }

  // Follows the loop because preempt() locks and unlocks each victim by itself. From here the
  // direct victims stay locked together until the extra needs are booked.
  record->lock_p_steps(nullptr);

  // The booted partitions that share components with the step's partition are shut down; the
  // step waits until they are free. The table is read under its lock, which is released before
  // the model's is taken (the refresh takes the two in the other order).
  cmObMachine* model = nullptr;
  if (step->mode == Step::ORBIS && step->partition != nullptr && step->interfering_partitions().size() > 0) {
    model = torus_model();
    cmObPartitionManager* partitions = torus_partitions();
    if (partitions != nullptr) {
      string text("Step waiting on following partitions to become FREE:\n");
      TracedLock::lock_read(partitions->table_lock, "ob_part_manager.lock", kAddStartingFn);
      for (int i = 0; i < step->interfering_partitions().size(); ++i) {
        cmObPartition* partition = partitions->findPartition(step->interfering_partitions()[i]);
        if (partition == nullptr) continue;
        // A partition already being shut down gets no second order, but it is still named in the
        // message because the step waits for it too. Ids that the table does not know are skipped
        // and not named.
        if (partition->state == OB_PARTITION_READY && !partition->destroyed) {
          partition->reuse_weight = 1;
          partition->update_reuse_weights();
          partition->destroyPartition();
        }
        text += partition->partition_id;
        text += "\n";
      }
      TracedLock::unlock(partitions->table_lock, "ob_part_manager.lock", kAddStartingFn);
      step->message += text;
    }
  }

  Tracker::lockMachinesOf(step);
  {
    ModelLock hold(model);
    Tracker::decreaseVirtualResourcesByExtra(record);
  }
  Tracker::unlockMachinesOf(step);
  record->unlock_p_steps(nullptr);
  // The step has new dependencies, so its wait list counts as outdated until buildPreemptWaitList
  // has run.
  step->wait_list_clear = 0;
}

// Withdraws a step that has a starting record and preempts the step itself if it already occupies
// machines. An IDLE or PREEMPTED step has nothing to stop, so it merely loses its record. The
// record is deleted in every case and must not be used by the caller afterwards.
void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer* record) {
  cmStep* step = record->step;
  dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", id_of(step));
  switch (step->state) {
    case Step::RUNNING:
    case Step::PENDING:
    case Step::STARTING:
    case Step::RESUME_PENDING:
      (*getPreemptPendingCMStepContainer(step))->preempt(nullptr);
      break;
    case Step::IDLE:
    case Step::PREEMPTED:
      break;
    default:
      dprintfx(D_NEGOTIATE, 0, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n", id_of(step),
               step->stateName());
      break;
  }
  removeStartingCMStep(record);
}

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
  dprintfx(D_NEGOTIATE, 0, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
  // Runs before the lock below, because it takes the same collection lock itself. Records that are
  // ready leave the set here, so the loop deals with those that still wait for something.
  startStartableCMSteps();
  TracedLock hold(*this, kLockName, "void JobStartPreemptCollection::removePreemptSuccessCMSteps()", TracedLock::WRITE);
  for (StartingCMStepContainer* record : StartingSet) {
    const bool some_preempted =
        std::any_of(record->directDependencies.begin(), record->directDependencies.end(),
                    [](const PreemptPendingPosition& victim) { return (*victim)->isPreempted(); });
    if (!some_preempted) continue;
    // The booking depends on the record, so it is taken off while the old victim list stands and
    // put back for the shortened one. A record with three direct victims of which one is gone is
    // unbooked with three and booked again with two.
    Tracker::increaseVirtualResourcesWithLockingByExtra(record, nullptr);
    record->removePreemptSuccessDirectDependencies();
    record->step->wait_list_clear = 0;
    Tracker::decreaseVirtualResourcesWithLockingByExtra(record, nullptr);
  }
  // Without waiting records nothing is booked beyond the real amounts.
  assert(!StartingSet.empty() || Tracker::virtualSpaceZeroIsReal());
}

void JobStartPreemptCollection::startStartableCMSteps() {
  dprintfx(D_NEGOTIATE, 0, "BF PR: startStartableCMSteps()\n");
  TracedLock hold(*this, kLockName, "void JobStartPreemptCollection::startStartableCMSteps()", TracedLock::WRITE);
  for (StartingPosition position = StartingSet.begin(); position != StartingSet.end();) {
    // The next position is fetched first, since starting a step erases and deletes the record at
    // the present one.
    StartingPosition next = std::next(position);
    if ((*position)->isIndependent()) {
      dprintfx(D_NEGOTIATE, 0, "BF PR:   starting startable step %s\n", id_of((*position)->step));
      startStartableCMStep(position, nullptr);
    }
    position = next;
  }
}

// Frees the extra booking and then sends the order. The end reports use the two halves separately,
// because the resources of the ended step are released between them.
void JobStartPreemptCollection::startStartableCMStep(StartingPosition position, cmStep* held) {
  pullOutStartableCMStep(*position, held);
  dispatchStartableCMStep(position);
}

// The extra comes off before the victims are removed, while the record still matches what was
// booked. The record itself stays in StartingSet, so its position can still be given to
// dispatchStartableCMStep.
void JobStartPreemptCollection::pullOutStartableCMStep(StartingCMStepContainer* record, cmStep* held) {
  Tracker::increaseVirtualResourcesWithLockingByExtra(record, held);
  record->removePreemptSuccessDirectDependencies();
  clear_wait_list(record->step);
}

// The record is deleted whether or not the order went out, as the dispatch reports no result. The
// caller must have taken the extra needs off before, since nothing is given back here.
void JobStartPreemptCollection::dispatchStartableCMStep(StartingPosition position) {
  StartingCMStepContainer* record = *position;
  dispatchStartCMStepTransactionWithLocking(record->step);
  // Independent: every direct victim is gone already; the indirect ones drop the record.
  record->removeAllDependencies(position);
  StartingSet.erase(position);
  delete record;
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
  const long now = Hard::now();
  dprintfx(D_NEGOTIATE, 0, "BF PR: removeStuckStartingCMSteps()\n");
  TracedLock hold(*this, kLockName, "void JobStartPreemptCollection::removeStuckStartingCMSteps()", TracedLock::WRITE);
  for (StartingPosition position = StartingSet.begin(); position != StartingSet.end();) {
    StartingPosition next = std::next(position);
    StartingCMStepContainer* record = *position;
    // The comparison is strict: a record exactly kStuckSeconds old stays, and one a second older
    // goes.
    if (record->created + kStuckSeconds < now) {
      dprintfx(D_NEGOTIATE, 0, "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, max=%d)\n",
               id_of(record->step), record->created, static_cast<int>(now), static_cast<int>(now - record->created),
               kStuckSeconds);
      removeStuckStartingCMStep(position);
    }
    position = next;
  }
}

// Gives up waiting for a step. The extra needs are returned and the finished victims dropped while
// the record is intact, then the placement is undone, and the record goes last. Remaining victims
// keep their records without a direct preemptor, and their later reports take the branch for such
// victims.
void JobStartPreemptCollection::removeStuckStartingCMStep(StartingPosition position) {
  StartingCMStepContainer* record = *position;
  cmStep* step = record->step;
  Tracker::increaseVirtualResourcesWithLockingByExtra(record, nullptr);
  record->removePreemptSuccessDirectDependencies();
  // The victims still pending keep their preemption; the step goes back to the pass without the
  // machines it was placed on, so that its next placement starts afresh.
  for (const PreemptPendingPosition& victim : record->directDependencies) {
    dprintfx(D_ALWAYS, 0, "BF PR: stuck starting step %s leaves step %s in %s with its preemption ordered\n",
             id_of(step), id_of(victim_of(victim)), victim_of(victim)->stateName());
  }
  // A step with released_by_preempt set skips the unassignment, here as in the reports. The step's
  // lock is taken for this call alone.
  if (step->released_by_preempt == 0 && scheduler != nullptr) {
    Step::writeLock(step, kStuckFn);
    scheduler->virtual_unassign_step(step);
    Step::unlock(step, kStuckFn);
  }
  removeStartingCMStep(record, position);
}

// --- The schedd's reports --------------------------------------------------------------------------

namespace {
enum ReportedEnd { PREEMPTED_REPORT, TERMINATED_REPORT };
}  // namespace

// The part the preemption and the end reports share: the victim record's dependants move on, or
// the reported step's own starting record goes. The position of the starting record that still
// waits for the reported victim directly, when one does (an end report finishes it later).
static StartingPosition reported_gone(JobStartPreemptCollection& collection, cmStep* step, ReportedEnd report) {
  PreemptPendingPosition found = collection.findPreemptPendingStep(step);
  // The reported step is no victim. If it was waiting to start itself, its record is removed:
  // first the extra needs are returned, then the links are cut, and then its placement is undone.
  if (found == collection.PreemptPendingSet.end()) {
    StartingPosition starting = collection.findStartingStep(step);
    if (starting == collection.StartingSet.end()) {
      dprintfx(D_NEGOTIATE, 0, "BF PR:   step %s state %s not found in preempt pending or starting lists\n", id_of(step),
               step->stateName());
      return collection.StartingSet.end();
    }
    dprintfx(D_NEGOTIATE, 0, "BF PR:   located step %s state %s in starting list\n", id_of(step), step->stateName());
    StartingCMStepContainer* record = *starting;
    Tracker::increaseVirtualResourcesWithLockingByExtra(record, step);
    collection.removeStartingCMStep(record, starting);
    if (step->released_by_preempt == 0 && collection.scheduler != nullptr) collection.scheduler->virtual_unassign_step(step);
    return collection.StartingSet.end();
  }

  PreemptPendingCMStepContainer* victim = *found;
  dprintfx(D_NEGOTIATE, 0, "BF PR:   located step %s state %s in preempt pending list\n", id_of(step), step->stateName());
  victim->preempted = true;
  // A victim may be gone before its deferred order was sent. Taking it off the list keeps
  // startSuccessEventHandler from finding a record that is deleted below.
  collection.removeToBePreemptedStep(victim);
  // Without a direct preemptor no starting record will remove this victim, so the record is taken
  // apart and deleted here, after each indirect preemptor has been released.
  if (!victim->directPreemptor) {
    for (auto entry = victim->indirectPreemptors.begin(); entry != victim->indirectPreemptors.end();) {
      auto next = std::next(entry);
      StartingPosition preemptor = *entry;
      StartingCMStepContainer* record = *preemptor;
      // Both sides are unlinked before the preemptor is tested. Otherwise starting it would reach
      // back through its remaining indirect link into the list this loop is walking.
      record->removeIndirectDependency(found);
      victim->removeIndirectDependency(entry);
      if (record->isIndependent()) {
        collection.startStartableCMStep(preemptor, step);
      } else {
        record->step->wait_list_clear = 0;
      }
      entry = next;
    }
    collection.PreemptPendingSet.erase(found);
    delete victim;
    return collection.StartingSet.end();
  }

  StartingPosition preemptor = *victim->directPreemptor;
  StartingCMStepContainer* record = *preemptor;
  // After a preemption report the waiting step can start at once. The victim must not be used
  // after that call, because its record is deleted on the way. If other dependencies remain, it
  // stays in the list until removePreemptSuccessCMSteps drops it.
  if (report == PREEMPTED_REPORT) {
    if (record->isIndependent()) {
      collection.startStartableCMStep(preemptor, step);
    } else {
      record->step->wait_list_clear = 0;
    }
    return collection.StartingSet.end();
  }
  if (record->isIndependent()) {
    // Only the first half of the start is done here. The position is returned, and the order goes
    // out once the resources of the ended step have been released.
    collection.pullOutStartableCMStep(record, step);
  } else {
    // The extra needs leave the virtual spaces while the ended step's resources are released
    // (postTerminateSuccessEventHandler books them again).
    record->lock_p_steps(step);
    Tracker::lockMachinesOf(record->step);
    {
      ModelLock hold(torus_model());
      Tracker::increaseVirtualResourcesByExtra(record);
    }
    // The victims are unlocked before the next line removes some of them. unlock_p_steps walks the
    // same list, so a victim dropped earlier would never be unlocked.
    record->unlock_p_steps(step);
    record->removePreemptSuccessDirectDependencies();
    Tracker::unlockMachinesOf(record->step);
    record->step->wait_list_clear = 0;
  }
  return preemptor;
}

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep* step) {
  dprintfx(D_NEGOTIATE, 0, "BF PR: preemptSuccessEventHandler(%s)\n", id_of(step));
  reported_gone(*this, step, PREEMPTED_REPORT);
}

// Carries out a preemption that was deferred because its victim was still starting or resuming.
// Reports of steps that are not queued change nothing.
void JobStartPreemptCollection::startSuccessEventHandler(cmStep* step) {
  TracedLock hold(*this, kLockName, "void JobStartPreemptCollection::startSuccessEventHandler(cmStep*)",
                  TracedLock::WRITE);
  if (toBePreempted.empty()) return;
  dprintfx(D_NEGOTIATE, 0, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n", id_of(step),
           static_cast<int>(toBePreempted.size()));
  auto entry = findToBePreemptedStep(step);
  if (entry == toBePreempted.end()) return;
  PreemptPendingCMStepContainer* victim = *entry;
  // The entry goes first, so the victim is no longer queued while its order is sent. preempt()
  // then looks at the state afresh, and a step that has meanwhile ended gets no order.
  toBePreempted.erase(entry);
  dprintfx(D_NEGOTIATE, 0, "BF PR: startSuccessEventHandler() will preempt %s\n", id_of(step));
  victim->preempt(nullptr);
}

// First half of handling an ended step. The caller keeps the position returned, releases the
// step's resources and then calls postTerminateSuccessEventHandler with it; the record must stay
// in StartingSet in between.
StartingPosition JobStartPreemptCollection::terminateSuccessEventHandler(cmStep* step) {
  dprintfx(D_NEGOTIATE, 0, "BF PR: terminateSuccessEventHandler(%s)\n", id_of(step));
  // Without partition reuse the partition of an ended torus step is shut down at once; one the
  // site defined (a step may name it) stays as the site left it.
  QmCluster* cluster = QmConfig::this_cluster;
  if (torus_model() != nullptr && cluster->orbis_reuse_partitions() == 0 && step->mode == Step::ORBIS &&
      step->partition != nullptr && step->partition->qm_owned) {
    step->partition->destroyPartition();
  }
  return reported_gone(*this, step, TERMINATED_REPORT);
}

// Second half, after the resources of the ended step are released. The first half took the extra
// needs off whether or not the record was ready, so a ready record just needs its order, and one
// that still waits is booked again for its remaining victims.
void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep* step, StartingPosition position) {
  if (position == StartingSet.end()) return;
  StartingCMStepContainer* record = *position;
  if (record->isIndependent()) {
    dispatchStartableCMStep(position);
    return;
  }
  record->lock_p_steps(step);
  Tracker::lockMachinesOf(record->step);
  {
    ModelLock hold(torus_model());
    Tracker::decreaseVirtualResourcesByExtra(record);
  }
  Tracker::unlockMachinesOf(record->step);
  record->unlock_p_steps(step);
}

// --- Dispatch --------------------------------------------------------------------------------------

void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep* step) {
  Step::writeLock(step, kDispatchLockingFn);
  dispatchStartCMStepTransaction(step);
  Step::unlock(step, kDispatchLockingFn);
}

// Sends the start order, or the resume order for a PREEMPTED step. The step stops waiting first,
// then its resources are verified, a torus partition is prepared, the real amounts are charged,
// and the order follows. A failure before the charge ends the method without an order and without
// a result to the caller.
void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep* step) {
  cm* central = cm::thecm;
  step->start_waiting = 0;
  clear_wait_list(step);
  // Read once at the top, because the state changes to RESUME_PENDING further down while the
  // choice must hold throughout.
  const bool resume = step->state == Step::PREEMPTED;
  dprintfx(D_FULLDEBUG, 0, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start", id_of(step));
  if (scheduler == nullptr || scheduler->verify_assigned_resources(step) == 0) {
    dprintfx(D_ALWAYS, 0, "BF PR: WARNING in %s - some resources of step %s are not available\n", kDispatchFn,
             id_of(step));
    // A step that was to start loses its placement, so that it can be placed anew. A preempted
    // step keeps its machines, as its resume is tied to them.
    if (!resume && scheduler != nullptr) scheduler->virtual_unassign_step(step);
    return;
  }

  cmObMachine* model = nullptr;
  if (step->mode == Step::ORBIS && torus_model() != nullptr) {
    // A failed preparation has already undone the placement and written its message to the step,
    // so nothing is left to do here. It comes before the charge, and no real amounts have to be
    // returned.
    if (!prepareTorusPartition(step)) return;
    model = torus_model();
  }

  // The step's machine list follows its nodes' machines, so that the charge fills run_mach from
  // the placement.
  if (!resume) step->refreshMachineList();
  Tracker::lockMachinesOf(step);
  {
    ModelLock hold(model);
    // A resumed step is charged as ASSIGN_SUSPENDED_STEP and a new one as ASSIGN_STEP, so the
    // tracker can tell the two apart.
    Tracker::decreaseRealResourcesBy(step, resume ? Tracker::ASSIGN_SUSPENDED_STEP : Tracker::ASSIGN_STEP);
  }
  Tracker::unlockMachinesOf(step);
  step->mplID(0);

  if (!resume) {
    central->start_step(step);
    Vector<cmMachine*> machines;
    Vector<int> loads;
    mark_suspendability(step, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage) {
      machines.insert(machine);
      // The two vectors run in parallel: the load at an index belongs to the machine at the same
      // index. If initiatorCount(0) is 4 and the usage count is 2, the machine is adjusted by a
      // load of 8.
      loads.insert(node->initiatorCount(0) * usage->count);
    });
    central->adjust_loadavg_machs(&machines, &loads);
    return;
  }

  // The visitor is empty because a resume adjusts no load averages; the call is made for the
  // suspendable flag.
  mark_suspendability(step, [](Node*, cmMachine*, NodeMachineUsage*) {});
  // The step leaves the queue under its old state and enters again under the new one, so its state
  // does not change while it is queued.
  central->dequeue_step(step);
  step->preempting_step_id = string("");
  step->change_state(Step::RESUME_PENDING);
  central->enqueue_step(step);
  queue_resume_order(step, kDispatchFn);
}

// Makes the step's partition usable for it and returns false when that fails, with the placement
// undone. Changes to partitions happen under the table lock, while failures are merely noted there
// and handled after it is released. The model's lock is taken later still, so the two are not held
// together.
bool JobStartPreemptCollection::prepareTorusPartition(cmStep* step) {
  cmObPartition* partition = step->partition;
  if (partition == nullptr) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: orbis step's partition is NULL!\n", kDispatchFn);
    if (scheduler != nullptr) scheduler->virtual_unassign_step(step);
    return false;
  }
  cmObPartitionManager* partitions = torus_partitions();
  cmObMachine* model = torus_model();
  enum Failure { NONE, ADD_USER, DEFINE, BOOT } failure = NONE;
  TracedLock::lock_write(partitions->table_lock, "ob_part_manager.lock", kDispatchFn);
  for (int i = 0; i < step->interfering_partitions().size(); ++i) {
    partitions->getPartition(step->interfering_partitions()[i])->removePartition();
  }
  step->extras().interfering_partitions.clear();
  Job* job = step->job();
  const string user = job != nullptr && job->credential() != nullptr ? job->credential()->user_name : string("");
  // There are three cases. A defined partition that is qm_owned is booted if FREE, or else gets
  // the user added. An undefined one is defined and then booted. One that is defined but not
  // qm_owned matches neither branch and is used as it stands.
  if (partition->defined && partition->qm_owned) {
    // A partition of ours that is free again is booted for the step, which gives it the user.
    if (partition->state == OB_PARTITION_FREE) {
      if (partition->createPartition(step) != 0) {
        // A partition that could not be booted is removed, so the failed attempt leaves no
        // definition behind for the step.
        partition->removePartition();
        failure = BOOT;
      }
    } else if (partition->addUser(user) != 0) {
      failure = ADD_USER;
    }
  } else if (!partition->defined) {
    if (partition->addPartition(step) != 0) {
      failure = DEFINE;
    } else {
      // In the table at once: the collector must not take the new definition for a stale one.
      partitions->enterPartition(partition);
      if (partition->createPartition(step) != 0) {
        partition->removePartition();
        failure = BOOT;
      }
    }
  }
  TracedLock::unlock(partitions->table_lock, "ob_part_manager.lock", kDispatchFn);

  if (failure != NONE) {
    // The id is copied before the unassignment, so the message below does not depend on the
    // partition afterwards.
    const string id = partition->partition_id;
    if (scheduler != nullptr) scheduler->virtual_unassign_step(step);
    switch (failure) {
      case ADD_USER:
        dprintfx(D_ALWAYS, 0, "OB: ERROR adding user to partition. Step returned back to idle queue\n");
        step->message += "Error adding user to partition. Step returned to idle.\n";
        break;
      case DEFINE:
        dprintfx(D_ALWAYS, 0, "OB: ERROR adding partition to DB. Step returned back to idle queue\n");
        step->message += "Error adding partition to DB. Step returned to idle.\n";
        break;
      default:
        dprintfx(D_ALWAYS, 0, "OB: ERROR booting partition. Step returned back to idle queue\n");
        step->message += "Error booting partition ";
        step->message += id;
        step->message += ". Step returned to idle.\n";
        break;
    }
    return false;
  }

  partition->step = step;
  step->ob_partition_id = partition->partition_id;
  step->ob_partition_size = partition->size;
  // Cleared first because insert appends. A step that is dispatched again would otherwise carry
  // six numbers instead of the three for x, y and z.
  step->ob_partition_shape.clear();
  step->ob_partition_shape.insert(partition->shape.x);
  step->ob_partition_shape.insert(partition->shape.y);
  step->ob_partition_shape.insert(partition->shape.z);
  step->ob_partition_connection = partition->connection;
  // A partition that is READY already occupies its components, so its needs are entered in the
  // model now; one that is still booting is left out here. The requirements must be computed
  // first, as the calls after them work from these. With a reuse_weight of 0 the virtual amounts
  // stay as they are.
  if (partition->state == OB_PARTITION_READY) {
    ModelLock hold(model);
    model->initializeRequirementsOnResources(partition);
    model->increaseRequirementsOnResourcesBy(partition);
    if (partition->reuse_weight > 0) model->decreaseVirtualResourcesByRequirements(partition);
    model->increaseRealResourcesByRequirements(partition);
  }
  return true;
}
