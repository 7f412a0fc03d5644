// The poll, the immediate report, the keyboard notice, the CPU-time scaling and the performance
// data.
#include <sys/time.h>
#include <time.h>

#include <climits>

#include "CentralManagerReports.h"
#include "Startd.h"
#include "StartdLocks.h"
#include "StartdMachine.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/StartdPerfData.h"
#include "qm/Status.h"
#include "qm/TracedLock.h"
#include "qm/TransActionCounter.h"

void Startd::requestImmediateReport() {
  pollCounter = 0;
  // Before startThreads has set the timers there is no poll to wake; the first one reports.
  if (!shuttingDown && contextTimer.interval() > 0) contextTimer.wakeup();
}

int Startd::evaluate_situation() {
  setup_qrt_subscription();
  checkReconfigAdapters();
  if (StartdMachine* machine = startdMachine()) machine->evaluateLoad();
  starterTable.evaluate_situation();
  restoreWindows();
  dprintfx(D_FULLDEBUG, 0, "Exiting evaluate_situation\n");
  return 0;
}

void Startd::update_central_manager() {
  StartdMachine* machine = startdMachine();
  if (machine == nullptr) return;
  machine->memoryRealVirtual();
  machine->evaluateConfig();
  queueCollector(new SendContextOutboundTransaction);
}

void Startd::updateContext() {
  if (shuttingDown) return;
  evaluate_situation();
  if (pollCounter == 0) update_central_manager();
  int next = pollCounter + 1;
  pollCounter = next >= pollsPerUpdate ? 0 : next;
}

void Startd::xEvent() {
  StartdMachine* machine = startdMachine();
  if (machine == nullptr) return;
  const char* signature = "void Startd::xEvent()";
  machine->write_lock(signature);
  machine->last_keyboard_event = static_cast<int>(time(nullptr));
  int hold = machine->hold_early_polls;
  machine->release(signature);
  if (!hold && !shuttingDown) contextTimer.wakeup();
}

// --- CPU-time scaling -------------------------------------------------------------------------------

int Startd::limitsUnFactor(int value) {
  if (value < 0 || value == INT_MAX) return value;
  long double product = static_cast<long double>(machineFactor) * value;
  if (product > static_cast<long double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(product);
}

namespace {

// Scales a time of seconds and microseconds and carries every whole second of the microseconds
// into the seconds, so the microseconds end below 1000000.
template <class Seconds, class Micro>
void scale_time(Startd& daemon, Seconds& seconds, Micro& micro) {
  long long scaled_seconds = daemon.limitsUnFactor(static_cast<int>(seconds));
  long long scaled_micro = daemon.limitsUnFactor(static_cast<int>(micro));
  if (scaled_micro >= 0) {
    scaled_seconds += scaled_micro / 1000000;
    scaled_micro %= 1000000;
  }
  if (scaled_seconds > INT_MAX) scaled_seconds = INT_MAX;
  seconds = static_cast<Seconds>(scaled_seconds);
  micro = static_cast<Micro>(scaled_micro);
}

}  // namespace

void Startd::cpuscaleTimeval(struct timeval* time) {
  if (time == nullptr) return;
  scale_time(*this, time->tv_sec, time->tv_usec);
}

void Startd::cpuscaleRusage(RusageBlock* usage) {
  if (usage == nullptr) return;
  scale_time(*this, usage->utime_sec, usage->utime_usec);
  scale_time(*this, usage->stime_sec, usage->stime_usec);
}

// --- Performance data -----------------------------------------------------------------------------

void Startd::performanceDataRequest(QmStream& stream) {
  const char* signature = "void Startd::performanceDataRequest(QmStream&)";
  TransActionCounter transactions;
  StartdPerfData data;
  TracedLock::lock_write(Machine::MachineSync, "MachineSync", signature);
  Machine::machineNamePath.scan([&](Machine* machine) { transactions.accumData(*machine->getTransActionCounter()); });
  TracedLock::unlock(Machine::MachineSync, "MachineSync", signature);
  static const int kCountTypes[6] = {0, 1, 4, 5, 2, 3};
  for (int i = 0; i < 6; ++i) data.counters[10 + i] = transactions.getData(kCountTypes[i]);

  ValueTracedLock::lock_read(count_lock, kCountLockTexts, "Startd::performanceDataRequest");
  for (int i = 0; i < 6; ++i) data.counters[4 + i] = jobStateCounts[i];
  ValueTracedLock::unlock(count_lock, kCountLockTexts, "Startd::performanceDataRequest");

  StarterTable::JobCounts counts;
  starterTable.setCurrentJobCounts(counts);
  data.counters[0] = counts.running;
  data.counters[1] = counts.pending;
  data.counters[2] = counts.suspended;
  data.counters[3] = counts.with_starter;

  stream.encode();
  Element* const element = &data;
  if (stream.route(element)) stream.endofrecord(1);
}
