// The gang scheduler's start and resume orders of steps placed over running steps (their
// victims): a thread per order waits until the victims have left their time slices, cancels
// those that take too long, and then queues the order to the step's schedd.
//
// Times are whole seconds from one start time t0 of the waiter: a victim still Preempt Pending at
// t0 + kVictimCancelSeconds or later is cancelled; at t0 + kVictimDeadlineSeconds the wait ends
// and every victim left that is still Preempt Pending is cancelled without a wait, so that the
// order never goes while a victim may still hold the processors.
//
// Locks, in the daemon's order: "Update Queues" (only to cancel a victim), then one step's lock.
// The waiter holds no lock while it sleeps. Each thread owns one reference on its step, taken
// before the thread is started.
#include <errno.h>
#include <time.h>

#include <atomic>

#include "Gang.h"
#include "NegotiatorCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/Thread.h"

namespace {

const char kOrderFn[] = "static void Gang::sendJobOrder(cmStep*, OutboundTransAction*)";
const char kStartFn[] = "static void Gang::sendJobStart(void*)";
const char kResumeFn[] = "static void Gang::sendJobResume(void*)";
const char kThreadFn[] = "int Gang::start_order_thread(cmStep*, int)";
const char kDispatchLabel[] = "Gang::do_dispatching";

time_t real_clock() { return time(nullptr); }

void blocking_sleep(int seconds) {
  BlockingSection waiting;
  struct timespec ts = {seconds, 0};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::atomic<Gang::OrderClock> order_clock{real_clock};
std::atomic<Gang::OrderSleep> order_sleep{blocking_sleep};

time_t clock_now() { return order_clock.load()(); }

// The first entry of the cluster's administrator list, empty when there is none.
string first_administrator() {
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr || cluster->admin_list().size() == 0) return string("");
  return cluster->admin_list()[0];
}

void queue_to_schedd(cmMachine* schedd, OutboundTransAction* order) {
  schedd->machineQueue(Machine::SCHEDD_QUEUE)->enQueue(order, schedd);
}

// A victim that stayed Preempt Pending: Remove Pending in the queues, its pending orders dropped
// and a remove order to its schedd. The caller holds no lock.
void cancel_victim(cmStep* victim, const string& id) {
  dprintfx(D_ALWAYS, 0,
           " step %s did not change state from preempt pending to preempted within %d seconds. Cancelling... \n",
           id.chars(), Gang::kVictimCancelSeconds);
  cm* central = cm::thecm;
  {
    UpdateQueuesGuard queues(kDispatchLabel);
    StepLockGuard hold(victim, StepLockGuard::WRITE, kOrderFn);
    central->dequeue_step(victim);
    victim->change_state(Step::REMOVE_PENDING);
    central->enqueue_step(victim);
  }
  victim->purgeTransActions();
  cmMachine* schedd = victim->schedd_machine;
  if (schedd == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: step %s has no schedd machine; no remove order is sent\n", kOrderFn, id.chars());
    return;
  }
  queue_to_schedd(schedd, new JobRemoveCommand(victim, first_administrator()));
}

}  // namespace

void Gang::set_order_clock(OrderClock clock, OrderSleep sleep) {
  order_clock.store(clock != nullptr ? clock : real_clock);
  order_sleep.store(sleep != nullptr ? sleep : blocking_sleep);
}

void Gang::sendJobOrder(cmStep* step, OutboundTransAction* order) {
  const time_t t0 = clock_now();
  time_t now = t0;
  const time_t cancel_time = t0 + kVictimCancelSeconds;
  const time_t deadline = t0 + kVictimDeadlineSeconds;
  UiList<cmStep>& victims = step->extras().gang_victims;

  while (now < deadline) {
    cmStep* victim = victims.delete_first();
    if (victim == nullptr) break;
    Step::readLock(victim, kOrderFn);
    const string id = victim->id();
    bool cancelled = false;
    while (victim->state == Step::PREEMPT_PENDING) {
      Step::unlock(victim, kOrderFn);
      order_sleep.load()(kVictimPollSeconds);
      now = clock_now();
      if (now >= cancel_time && !cancelled) {
        cancel_victim(victim, id);
        cancelled = true;
      }
      Step::readLock(victim, kOrderFn);
      if (now >= deadline) break;
    }
    if (!cancelled && now < deadline) dprintfx(D_ALWAYS, 0, " step %s changed state to preempted\n", id.chars());
    Step::unlock(victim, kOrderFn);
    victim->rel_ref(nullptr);
  }

  // Past the deadline: a victim not examined that still holds its slice is cancelled at once.
  while (cmStep* victim = victims.delete_first()) {
    Step::readLock(victim, kOrderFn);
    const string id = victim->id();
    const bool pending = victim->state == Step::PREEMPT_PENDING;
    Step::unlock(victim, kOrderFn);
    if (pending) cancel_victim(victim, id);
    victim->rel_ref(nullptr);
  }
  dprintfx(D_FULLDEBUG, 0, " all steps changed state to preempted in %d seconds\n",
           static_cast<int>(clock_now() - t0));

  StepLockGuard hold(step, StepLockGuard::READ, kOrderFn);
  cmMachine* schedd = step->schedd_machine;
  if (schedd == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: step %s has no schedd machine; its order is dropped\n", kOrderFn, step->id().chars());
    delete order;
    return;
  }
  queue_to_schedd(schedd, order);
}

void Gang::sendJobStart(void* argument) {
  cmStep* step = static_cast<cmStep*>(argument);
  OutboundTransAction* order = nullptr;
  {
    StepLockGuard hold(step, StepLockGuard::READ, kStartFn);
    order = new JobStartCommand(step);
  }
  sendJobOrder(step, order);
  step->rel_ref(kStartFn);
}

void Gang::sendJobResume(void* argument) {
  cmStep* step = static_cast<cmStep*>(argument);
  const string id = step->id();
  ResumeJobOutboundTransaction* order = nullptr;
  {
    StepLockGuard hold(step, StepLockGuard::READ, kResumeFn);
    order = new ResumeJobOutboundTransaction(id);
    order->setRouteVersion(3);
    order->setRouteType(2);
  }
  sendJobOrder(step, order);
  step->rel_ref(kResumeFn);
}

namespace {

int start_thread_of(cmStep* step, int resume) {
  return Thread::start(Thread::default_attrs, resume ? Gang::sendJobResume : Gang::sendJobStart, step, 0,
                       resume ? "Gang::sendJobResume" : "Gang::sendJobStart");
}

void request_negotiation() {
  if (cm::thecm != nullptr) cm::thecm->negotiation_requested = 1;
}

}  // namespace

int Gang::start_order_thread(cmStep* step, int resume) {
  step->get_ref(kThreadFn);
  const int rc = start_thread_of(step, resume);
  if (rc >= 0) return rc;
  dprintfx(D_ALWAYS, 0, "%s: step %s waits for its %s thread\n", kThreadFn, step->id().chars(),
           resume ? "resume" : "start");
  waiting_threads_lock.p();
  (resume ? waiting_resume_threads : waiting_start_threads).insert_last(step);
  waiting_threads_lock.v();
  request_negotiation();
  return rc;
}

int Gang::retry_order_threads() {
  waiting_threads_lock.p();
  for (int resume : {0, 1}) {
    UiList<cmStep>& waiting = resume ? waiting_resume_threads : waiting_start_threads;
    UiList<cmStep> failed;
    while (cmStep* step = waiting.delete_first()) {
      if (start_thread_of(step, resume) < 0) failed.insert_last(step);
    }
    while (cmStep* step = failed.delete_first()) waiting.insert_last(step);
  }
  const int left = orders_waiting_thread();
  waiting_threads_lock.v();
  if (left > 0) request_negotiation();
  return left;
}
