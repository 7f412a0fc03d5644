// The schedd's fair-share usage and its reports (ScheddFairShare.h).
#include "ScheddFairShare.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "CentralManagerOrders.h"
#include "Schedd.h"
#include "qm/DebugFlags.h"
#include "qm/FairShare.h"
#include "qm/FairShareHashtable.h"
#include "qm/IntervalTimer.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace {

constexpr int kSendFairShareData = 153;
const char kFileName[] = "fair_share";
const char kLabel[] = "ScheddFairShare";

class FairShareReportTimer : public IntervalTimer {
 public:
  int lock_needed() override { return 1; }
  void IntervalAction() override;
};

// What the reports know, guarded by the mutex: changes counts every change of the table,
// acknowledged the changes the last acknowledged report carried.
struct UsageState {
  std::mutex mutex;
  FairShareHashtable* table = nullptr;  // made once, lives with the process
  string file;
  long long changes = 0;
  long long acknowledged = 0;
  int report_waiting = 0;
  FairShareReportTimer* timer = nullptr;
};

UsageState& usage_state() {
  static UsageState* state = new UsageState;
  return *state;
}

FairShareHashtable* usage_table() {
  std::lock_guard<std::mutex> guard(usage_state().mutex);
  return usage_state().table;
}

}  // namespace

int save_fair_share_usage(FairShareHashtable& table, const string& file) {
  std::string fresh = std::string(file.chars()) + ".new";
  FILE* out = fopen(fresh.c_str(), "w");
  if (out == nullptr) {
    dprintfx(D_ALWAYS, 0, "FairShare: cannot write %s: %s.\n", fresh.c_str(), strerror(errno));
    return 0;
  }
  int ok = 1;
  for (auto& node : table.records()) {
    FairShareData* record = node.value;
    if (fprintf(out, "%s %d %.17g %d\n", record->name().chars(), record->record_type(), record->cpu(),
                record->time_stamp()) < 0) {
      ok = 0;
    }
  }
  if (fflush(out) != 0 || fsync(fileno(out)) != 0) ok = 0;
  if (fclose(out) != 0) ok = 0;
  if (ok && rename(fresh.c_str(), file.chars()) != 0) ok = 0;
  if (!ok) {
    dprintfx(D_ALWAYS, 0, "FairShare: cannot write %s: %s.\n", file.chars(), strerror(errno));
    unlink(fresh.c_str());
  }
  return ok;
}

namespace {

// One line "name type cpu timestamp": 1 with the record's values, 0 for anything else.
int parse_usage_line(const char* line, std::string& name, int& type, double& cpu, int& stamp) {
  char word[256];
  char rest = 0;
  if (sscanf(line, "%255s %d %lf %d %c", word, &type, &cpu, &stamp, &rest) != 4) return 0;
  if (type != FairShareData::USER && type != FairShareData::GROUP) return 0;
  if (!isfinite(cpu) || cpu < 0.0) return 0;
  name = word;
  return 1;
}

}  // namespace

void read_fair_share_usage(FairShareHashtable& table, const string& file) {
  FILE* in = fopen(file.chars(), "r");
  if (in == nullptr) return;  // no usage recorded yet
  char line[512];
  int number = 0;
  while (fgets(line, sizeof line, in) != nullptr) {
    ++number;
    std::string name;
    int type = 0;
    double cpu = 0;
    int stamp = 0;
    if (!parse_usage_line(line, name, type, cpu, stamp)) {
      line[strcspn(line, "\n")] = '\0';
      dprintfx(D_ALWAYS, 0, "FairShare: line %d of %s is skipped: \"%s\" is not \"name type cpu timestamp\".\n",
               number, file.chars(), line);
      continue;
    }
    auto* record = new FairShareData(string(name.c_str()), cpu, stamp, type, 0);
    table.do_insert(record->record_key(), record, kLabel);
  }
  fclose(in);
}

void add_fair_share_usage(FairShareHashtable& table, const string& name, int type, double cpu, long now) {
  string key = FairShare::formKey(name, type);
  FairShareData* record = table.do_find(key);
  if (record == nullptr) {
    record = new FairShareData(name, 0.0, now, type, 0);
    table.do_insert(key, record, kLabel);
  }
  record->update(now);
  FairShareData used(name, cpu, now, type, 0);
  record->plus(&used);
}

namespace {

// The CPU seconds of a final step: user and system time of every machine's final job usage.
double step_cpu(Step* step) {
  double seconds = 0.0;
  UiListCursor cursor = nullptr;
  for (QmMachine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    Status* status = step->machineStatus(machine);
    if (status == nullptr) continue;
    const RusageBlock& usage = status->job_usage.usage;
    seconds += usage.utime_sec + usage.utime_usec / 1e6 + usage.stime_sec + usage.stime_usec / 1e6;
  }
  return seconds;
}

int report_interval_ms() {
  Schedd* daemon = Schedd::theSchedd();
  int seconds = daemon != nullptr ? daemon->machineUpdateInterval() : 300;
  return (seconds > 0 ? seconds : 1) * 1000;
}

// 153: the table's name and its records, aged to now; the answer is one int.
class FairShareReport : public OutboundTransAction {
 public:
  FairShareReport() : OutboundTransAction(kSendFairShareData, SOCKET_STREAM) {}

  void do_command() override {
    FairShareHashtable* table = usage_table();
    if (table == nullptr) return;
    long long carried = 0;
    string name = table->name();
    int records = 0;
    int written;
    {
      FairShareLock hold(table->lock(), "FairShareHashtable", table->name(), "FairShareReport::do_command",
                         FairShareLock::WRITE);
      // Aged to the moment it goes: the central manager ages what it holds too, and a report
      // stamped earlier than its last contribution would be taken as outdated.
      table->update_all(kLabel, 0);
      records = static_cast<int>(table->recordCount());
      {
        // Under the table's lock: the changes counted are exactly those this report carries.
        std::lock_guard<std::mutex> guard(usage_state().mutex);
        carried = usage_state().changes;
      }
      stream->encode();
      written = stream->route(name) && table->routeFastPath(*stream, kLabel);
    }
    string cm = Schedd::theSchedd() != nullptr ? Schedd::theSchedd()->centralManagerName() : string("");
    int ack = -1;
    if (!written || !stream->endofrecord(1)) {
      dprintfx(D_ALWAYS, 0, "FairShare (153) to %s: the report could not be sent.\n", cm.chars());
      status = 0;
      return;
    }
    stream->decode();
    if (!stream->skiprecord() || !stream->route(ack)) {
      dprintfx(D_ALWAYS, 0, "FairShare (153) to %s: no answer.\n", cm.chars());
      status = 0;
      return;
    }
    dprintfx(D_ALWAYS, 0, "FairShare (153) to %s: ack=%d, %d records\n", cm.chars(), ack, records);
    status = 1;
    if (ack < 0) return;
    std::lock_guard<std::mutex> guard(usage_state().mutex);
    if (carried > usage_state().acknowledged) usage_state().acknowledged = carried;
  }

  // The next interval sends the table as it is then.
  int reInit(int) override { return 0; }

  void dequeued() override {
    OutboundTransAction::dequeued();
    std::lock_guard<std::mutex> guard(usage_state().mutex);
    usage_state().report_waiting = 0;
  }
};

// Queues a report when the table changed since the last acknowledged one and none is waiting.
void report_when_changed() {
  Schedd* daemon = Schedd::theSchedd();
  if (daemon == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(usage_state().mutex);
    UsageState& state = usage_state();
    if (state.table == nullptr || state.report_waiting || state.changes == state.acknowledged) return;
    state.report_waiting = 1;
  }
  if (daemon->queueNegotiator(new FairShareReport)) return;
  std::lock_guard<std::mutex> guard(usage_state().mutex);
  usage_state().report_waiting = 0;
}

void FairShareReportTimer::IntervalAction() { report_when_changed(); }

}  // namespace

void open_fair_share_usage(const string& spool, const string& machine) {
  if (usage_table() != nullptr) return;
  auto* table = new FairShareHashtable(machine.chars());
  string file = spool + "/" + kFileName;
  read_fair_share_usage(*table, file);
  std::lock_guard<std::mutex> guard(usage_state().mutex);
  UsageState& state = usage_state();
  state.table = table;
  state.file = file;
  // What the file held goes to the central manager once after the start.
  state.changes = table->recordCount() > 0 ? 1 : 0;
  state.acknowledged = 0;
}

void charge_fair_share(Step* step) {
  if (!FairShare::isOn || step == nullptr) return;
  FairShareHashtable* table = usage_table();
  if (table == nullptr) return;
  double cpu = step_cpu(step);
  Job* job = step->job();
  string owner = job != nullptr && job->credential() != nullptr ? job->credential()->user_name : string("");
  string group = step->stepVars() != nullptr ? step->stepVars()->group : string("");
  long now = static_cast<long>(time(nullptr));
  string file;
  {
    std::lock_guard<std::mutex> guard(usage_state().mutex);
    file = usage_state().file;
  }
  {
    FairShareLock hold(table->lock(), "FairShareHashtable", table->name(), "charge_fair_share", FairShareLock::WRITE);
    if (owner.length() > 0) add_fair_share_usage(*table, owner, FairShareData::USER, cpu, now);
    if (group.length() > 0) add_fair_share_usage(*table, group, FairShareData::GROUP, cpu, now);
    save_fair_share_usage(*table, file);
    std::lock_guard<std::mutex> guard(usage_state().mutex);
    ++usage_state().changes;
  }
  dprintfx(D_FULLDEBUG, 0, "FairShare: step %s used %.3f CPU seconds (user %s, group %s).\n", step->id().chars(), cpu,
           owner.chars(), group.chars());
}

void start_fair_share_reports() {
  auto* timer = new FairShareReportTimer;
  {
    std::lock_guard<std::mutex> guard(usage_state().mutex);
    if (usage_state().timer != nullptr) {
      delete timer;
      return;
    }
    usage_state().timer = timer;
  }
  report_when_changed();
  timer->update_interval(report_interval_ms());
}

void update_fair_share_report_interval() {
  FairShareReportTimer* timer;
  {
    std::lock_guard<std::mutex> guard(usage_state().mutex);
    timer = usage_state().timer;
  }
  int wanted = report_interval_ms();
  if (timer != nullptr && timer->interval() != wanted) timer->update_interval(wanted);
}

int apply_fair_share_order(int order, FairShareHashtable* restored) {
  if (order != FairShare::RESET && !(order == FairShare::RESTORE && restored != nullptr)) return -1;
  FairShareHashtable* table = usage_table();
  if (table == nullptr) return -1;
  string file;
  {
    std::lock_guard<std::mutex> guard(usage_state().mutex);
    file = usage_state().file;
  }
  FairShareLock hold(table->lock(), "FairShareHashtable", table->name(), "apply_fair_share_order", FairShareLock::WRITE);
  table->do_clear(kLabel);
  if (order == FairShare::RESTORE) {
    for (auto& node : restored->records()) {
      auto* record = new FairShareData(*node.value);
      table->do_insert(record->record_key(), record, kLabel);
    }
  }
  save_fair_share_usage(*table, file);
  std::lock_guard<std::mutex> guard(usage_state().mutex);
  ++usage_state().changes;
  return 0;
}

// 155 from the central manager: the order, for RESTORE the table's name and its records.
void FairShareOrder::run() {
  Schedd* daemon = Schedd::theSchedd();
  string cm = daemon != nullptr ? daemon->centralManagerName() : string("");
  int order = -1;
  if (!stream->route(order)) {
    dprintfx(D_ALWAYS, 0, "FairShareOrder (155) from %s: the order cannot be received.\n", cm.chars());
    status = 0;
    return;
  }
  FairShareHashtable restored("FairShareOrder");
  int received = 1;
  if (order == FairShare::RESTORE) {
    string name;
    received = stream->route(name) && restored.routeFastPath(*stream, kLabel);
  }
  int result = received ? apply_fair_share_order(order, &restored) : -1;
  const char* order_name = order == FairShare::RESET || order == FairShare::RESTORE
                               ? FairShare::fair_share_orders[order]
                               : "unknown";
  dprintfx(D_ALWAYS, 0, "FairShareOrder (155) from %s: %s %d records%s\n", cm.chars(), order_name,
           static_cast<int>(restored.recordCount()), result == 0 ? "" : ", refused");
  answer(result);
}
