// The schedd's reports to the central manager (ScheddReports.h).
#include "ScheddReports.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Schedd.h"
#include "ScheddJobs.h"
#include "qm/CmFile.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/Config.h"
#include "qm/Element.h"
#include "qm/IntervalTimer.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Specifications.h"
#include "qm/Step.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TransAction.h"

namespace {

enum ReportCode {
  kJobNew = 7,
  kJobRemoved = 8,
  kJobStarted = 9,
  kJobCompleted = 10,
  kJobRejected = 11,
  kJobVacated = 12,
  kScheddInfo = 19,
  kScheddReset = 22,
  kHold = 40,
  kScheddShutdown = 24,
  kPreemptedJob = 98,
  kResumedJob = 99,
};

// 1 once an exchange with the central manager failed, until the next one went through (which
// then queues a 22).
std::atomic<int> link_failed{0};

// The periodic 19 and the one-in-the-queue rule of 19, guarded by the mutex.
class StateReportTimer : public IntervalTimer {
 public:
  int lock_needed() override { return 1; }
  void IntervalAction() override { report_schedd_state(); }
};

struct LinkState {
  std::mutex mutex;
  int state_report_waiting = 0;  // a 19 is in the queue
  int state_report_again = 0;    // the state changed after the waiting 19 read it
  StateReportTimer* timer = nullptr;  // made at the link's start, lives with the process
};

LinkState& link_state() {
  static LinkState* state = new LinkState;
  return *state;
}

ScheddJobTable* job_table() {
  Schedd* daemon = Schedd::theSchedd();
  return daemon != nullptr ? &daemon->jobs() : nullptr;
}

// Reads the one-integer answer of a report: 1 when it came.
int read_answer(QmStream& stream, int& answer) {
  answer = -1;
  stream.decode();
  return stream.skiprecord() && stream.route(answer);
}

int state_report_interval_ms() {
  Schedd* daemon = Schedd::theSchedd();
  int seconds = daemon != nullptr ? daemon->machineUpdateInterval() : 300;
  int milliseconds = seconds * 500;
  return milliseconds >= 1000 ? milliseconds : 1000;
}

// The jobs whose 7 has not been answered yet (a count per job id: a job may be reported again).
struct UnansweredNewJobs {
  std::mutex mutex;
  std::condition_variable answered;
  std::map<std::string, int> jobs;
};

UnansweredNewJobs& unanswered_new_jobs() {
  static UnansweredNewJobs* jobs = new UnansweredNewJobs;
  return *jobs;
}

void count_unanswered(const string& job_id) {
  UnansweredNewJobs& unanswered = unanswered_new_jobs();
  std::lock_guard<std::mutex> guard(unanswered.mutex);
  ++unanswered.jobs[job_id.chars()];
}

void count_answered(const string& job_id) {
  UnansweredNewJobs& unanswered = unanswered_new_jobs();
  {
    std::lock_guard<std::mutex> guard(unanswered.mutex);
    auto found = unanswered.jobs.find(job_id.chars());
    if (found != unanswered.jobs.end() && --found->second <= 0) unanswered.jobs.erase(found);
  }
  unanswered.answered.notify_all();
}

// The reports the queue to the central manager's stream port has under way at once.
constexpr int kReportLanes = 8;

// The lane key of the step reports about a job, from a step id ("host.number.step"): they reach
// the central manager in the order they were made, while other jobs' may pass them. A 7 has key 0:
// it comes after every report made before it and before every one made after it, its steps' as
// well.
unsigned long step_lane_key(const string& step_id) {
  const char* text = step_id.chars();
  const char* last_dot = strrchr(text, '.');
  const int job_length = last_dot != nullptr ? static_cast<int>(last_dot - text) : step_id.length();
  return OutboundTransAction::laneKeyOf(text, job_length);
}

// --- The reports --------------------------------------------------------------------------------

// A report to the central manager: resent with the queue's back-off until delivered; the first
// delivery after a failed exchange is followed by a 22.
class CentralManagerReport : public OutboundTransAction {
 public:
  CentralManagerReport(int code, const char* name) : OutboundTransAction(code, SOCKET_STREAM), name_(name) {}

  int reInit(int rc) override {
    link_failed.store(1);
    dprintfx(D_ALWAYS, 0, "%s (%d) did not reach the central manager (%s); it is sent again.\n", name_, code,
             rc < 0 ? "no connection" : "the exchange failed");
    return 1;
  }

 protected:
  // The exchange went through.
  void delivered() {
    status = 1;
    if (code == kScheddReset) {
      link_failed.store(0);
      return;
    }
    if (link_failed.exchange(0) == 1) {
      dprintfx(D_ALWAYS, 0, "The central manager answers again; the schedd resets its link.\n");
      report_reset();
    }
  }

  // Ends the record; 0 (logged) when it could not be written.
  int end_record(int written) {
    if (written && stream->endofrecord(1)) return 1;
    dprintfx(D_ALWAYS, 0, "Cannot send %s (%d) to the central manager.\n", name_, code);
    status = 0;
    return 0;
  }

  const char* name_;
};

// 7: the job as it was when it was accepted, then the integer end element.
class JobNewReport : public CentralManagerReport {
 public:
  explicit JobNewReport(Job* job) : CentralManagerReport(kJobNew, "JobNew"), job_id_(job->id()) {
    QmStream encoder(&buffer_, NetStream::ENCODE);
    encoder.setRouteFlag(routeFlag());
    encoder.encode();
    Element* const element = job;
    Element* end = Element::allocate_int(1);
    Element* const end_element = end;
    encoded_ = encoder.route(element) && encoder.route(end_element);
    end->deallocate();
    encoder.setRouteFlag(0);
    if (!encoded_) {
      dprintfx(D_ALWAYS, 0, "JobNew: job %s could not be encoded; it is not reported.\n", job_id_.chars());
      return;
    }
    count_unanswered(job_id_);
    unanswered_ = 1;
  }
  ~JobNewReport() override {
    settle();
    free(buffer_.dptr);
  }
  int encoded() const { return encoded_; }

  void do_command() override {
    dprintfx(D_FULLDEBUG, 0, "Sending JobNew (%d) for %s to the central manager.\n", code, job_id_.chars());
    stream->encode();
    if (!end_record(stream->route(&buffer_))) return;
    int answer = -1;
    if (!read_answer(*stream, answer)) {
      dprintfx(D_ALWAYS, 0, "Error receiving JobNew ack for %s from the central manager.\n", job_id_.chars());
      status = 0;
      return;
    }
    dprintfx(D_FULLDEBUG, 0, "Received ack=%d from JobNew for %s\n", answer, job_id_.chars());
    settle();
    delivered();
  }

 private:
  // The central manager answered (or the report is given up): nobody waits for it any longer.
  void settle() {
    if (!unanswered_) return;
    unanswered_ = 0;
    count_answered(job_id_);
  }

  string job_id_;
  datum buffer_{nullptr, 0};
  int encoded_ = 0;
  int unanswered_ = 0;
};

// 8-12, 98, 99: the step's id, for 8-12 its dispatch time, then what the report adds.
class StepReport : public CentralManagerReport {
 public:
  StepReport(int code, const char* name, const string& step_id, int dispatch_time)
      : CentralManagerReport(code, name), step_id_(step_id), dispatch_time_(dispatch_time) {
    setLaneKey(step_lane_key(step_id_));
  }

  void setCompletionCode(int value) { completion_code_ = value; }
  void setMachine(const string& name) { machine_ = name; }

  void do_command() override {
    dprintfx(D_FULLDEBUG, 0, "Sending %s (%d) for %s to the central manager.\n", name_, code, step_id_.chars());
    stream->encode();
    int written = stream->route(step_id_);
    if (written && has_dispatch_time()) written = stream->route(dispatch_time_);
    if (written && code == kJobCompleted) written = stream->route(completion_code_);
    if (written && code == kJobRejected) written = stream->route(machine_);
    if (!end_record(written)) return;
    int answer = -1;
    if (!read_answer(*stream, answer)) {
      dprintfx(D_ALWAYS, 0, "Error receiving %s ack for %s from the central manager.\n", name_, step_id_.chars());
      status = 0;
      return;
    }
    dprintfx(D_FULLDEBUG, 0, "Received ack=%d from %s for %s\n", answer, name_, step_id_.chars());
    if (answer == 1 && (code == kJobRemoved || code == kJobCompleted)) acknowledged();
    delivered();
  }

 private:
  int has_dispatch_time() const { return code != kPreemptedJob && code != kResumedJob; }

  void acknowledged() {
    ScheddJobTable* table = job_table();
    if (table == nullptr) return;
    {
      ScheddJobTable::Guard hold(*table, "StepReport::acknowledged");
      Step* step = table->find_step(step_id_);
      if (step == nullptr || !ScheddJobTable::isFinalState(step->state)) return;
      if (acknowledge_final(step) == 0) return;
    }
    // The retired job leaves the spool once its history record is flushed. The table's settling
    // thread waits for that flush, so this queue sends its next report (a new job's 7, another
    // step's 10) at once instead of after a flush per completed job.
    table->settle_retired_later();
  }

  string step_id_;
  int dispatch_time_;
  int completion_code_ = 0;
  string machine_;
};

// 40: the release of a job's move mark (hold type 3) on the system's behalf (origin 2), under the
// schedd's own credential; the central manager answers one integer.
class MoveReleaseRequest : public CentralManagerReport {
 public:
  explicit MoveReleaseRequest(const string& job_id)
      : CentralManagerReport(kHold, "Hold"), job_id_(job_id), record_(new QmHoldParms(0), "MoveReleaseRequest") {
    char* jobs[] = {const_cast<char*>(job_id_.chars()), nullptr};
    record_->setQmHoldParms(3, nullptr, nullptr, nullptr, jobs);
    record_->origin = 2;
  }

  void do_command() override {
    dprintfx(D_FULLDEBUG, 0, "Sending Hold (%d) to release the move mark of job %s.\n", code, job_id_.chars());
    stream->encode();
    Element* const element = record_.get();
    if (!end_record(stream->route(element))) return;
    int answer = -1;
    if (!read_answer(*stream, answer)) {
      dprintfx(D_ALWAYS, 0, "Error receiving the Hold answer for job %s from the central manager.\n", job_id_.chars());
      status = 0;
      return;
    }
    dprintfx(D_FULLDEBUG, 0, "Received answer %d from Hold for job %s\n", answer, job_id_.chars());
    delivered();
  }

 private:
  string job_id_;
  ContextRef<QmHoldParms> record_;
};

// 19: the schedd's own record as it is when the report goes.
class ScheddInfoReport : public CentralManagerReport {
 public:
  ScheddInfoReport() : CentralManagerReport(kScheddInfo, "ScheddInfo") {}

  void do_command() override {
    Schedd* daemon = Schedd::theSchedd();
    if (daemon == nullptr) return;
    {
      std::lock_guard<std::mutex> guard(link_state().mutex);
      link_state().state_report_again = 0;
    }
    int drained = daemon->drained();
    ScheddStateCounts counts;
    {
      ScheddJobTable::Guard hold(daemon->jobs(), "ScheddInfoReport::do_command");
      counts = schedd_state_counts(drained);
    }
    Machine* local = daemon->localMachine();
    Machine* record = new Machine(local != nullptr ? local->name() : daemon->localHostName());
    record->get_ref("ScheddInfoReport");
    record->set_schedd_state(counts.state);
    record->set_schedd_job_counts(counts.total, counts.idle, counts.running);
    // Only the schedd's items: the start daemon's attributes of the machine stay as it reported.
    Vector<int> wanted(0, 5);
    for (int item : {static_cast<int>(SpecMachineName), static_cast<int>(SpecMachineScheddState),
                     static_cast<int>(SpecMachineScheddTotalJobs), static_cast<int>(SpecMachineScheddIdleJobs),
                     static_cast<int>(SpecMachineScheddRunningJobs)}) {
      wanted.insert(item);
    }
    stream->encode();
    stream->setSpecificationVector(&wanted);
    Element* const element = record;
    int written = stream->route(element);
    stream->setSpecificationVector(nullptr);
    record->rel_ref("ScheddInfoReport");
    dprintfx(D_FULLDEBUG, 0, "Sending ScheddInfo (%d): state %d, %d steps, %d idle, %d running.\n", code,
             counts.state, counts.total, counts.idle, counts.running);
    if (!end_record(written)) return;
    int interval = 0;
    if (!read_answer(*stream, interval)) {
      dprintfx(D_ALWAYS, 0, "Error receiving the ScheddInfo answer from the central manager.\n");
      status = 0;
      return;
    }
    dprintfx(D_FULLDEBUG, 0, "The central manager's fair-share interval is %d.\n", interval);
    delivered();
  }

  // Out of the queue: a state change that came after this one read the state gets a 19 of its own.
  void dequeued() override {
    CentralManagerReport::dequeued();
    int again;
    {
      std::lock_guard<std::mutex> guard(link_state().mutex);
      link_state().state_report_waiting = 0;
      again = link_state().state_report_again;
      link_state().state_report_again = 0;
    }
    if (again) report_schedd_state();
  }
};

// 22 and 24: the code alone; no answer.
class EmptyReport : public CentralManagerReport {
 public:
  EmptyReport(int code, const char* name) : CentralManagerReport(code, name) {}

  void do_command() override {
    dprintfx(D_FULLDEBUG, 0, "Sending %s (%d) to the central manager.\n", name_, code);
    stream->encode();
    if (!end_record(1)) return;
    delivered();
  }
};

// The shutdown's wait for its 24.
struct ShutdownWait {
  std::mutex mutex;
  std::condition_variable left;
  int gone = 0;
};

class ScheddShutdownReport : public EmptyReport {
 public:
  explicit ScheddShutdownReport(std::shared_ptr<ShutdownWait> wait)
      : EmptyReport(kScheddShutdown, "ScheddShutdown"), wait_(std::move(wait)) {}

  void dequeued() override {
    EmptyReport::dequeued();
    std::lock_guard<std::mutex> guard(wait_->mutex);
    wait_->gone = 1;
    wait_->left.notify_all();
  }

 private:
  std::shared_ptr<ShutdownWait> wait_;
};

// Queues the report on the central manager's negotiator (collector) queue.
int to_central_manager(OutboundTransAction* report, int collector) {
  Schedd* daemon = Schedd::theSchedd();
  if (daemon == nullptr) {
    delete report;
    return 0;
  }
  return collector ? daemon->queueCollector(report) : daemon->queueNegotiator(report);
}
int to_negotiator(OutboundTransAction* report) { return to_central_manager(report, 0); }
int to_collector(OutboundTransAction* report) { return to_central_manager(report, 1); }

// The step report of the step with its id and dispatch time.
StepReport* step_report(int code, const char* name, Step* step) {
  return new StepReport(code, name, step->id(), step->dispatch_time);
}

// A final report (8, 10) is on its way.
void note_final_reported(Step* step) {
  ScheddJobTable* table = job_table();
  if (table == nullptr) return;
  StepNotes& notes = table->step_notes(step);
  notes.final_reported = 1;
  notes.final_acknowledged = 0;
}

}  // namespace

// --- Job and step reports -------------------------------------------------------------------------

int report_new_job(Job* job) {
  if (job == nullptr) return 0;
  auto* report = new JobNewReport(job);
  if (!report->encoded()) {
    delete report;
    return 0;
  }
  return to_negotiator(report);
}

void hold_new_job_answer(const string& job_id) { count_unanswered(job_id); }

void release_new_job_hold(const string& job_id) { count_answered(job_id); }

int await_new_job_answer(const string& job_id, int timeout_ms) {
  UnansweredNewJobs& unanswered = unanswered_new_jobs();
  std::unique_lock<std::mutex> guard(unanswered.mutex);
  return unanswered.answered.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
    return unanswered.jobs.count(job_id.chars()) == 0;
  }) ? 1 : 0;
}

int report_removed(Step* step) {
  if (step == nullptr) return 0;
  note_final_reported(step);
  return to_negotiator(step_report(kJobRemoved, "JobRemoved", step));
}

int report_removed(const string& step_id, int dispatch_time) {
  return to_negotiator(new StepReport(kJobRemoved, "JobRemoved", step_id, dispatch_time));
}

int report_started(Step* step) {
  if (step == nullptr) return 0;
  return to_negotiator(step_report(kJobStarted, "JobStarted", step));
}

int report_completed(Step* step, int completion_code) {
  if (step == nullptr) return 0;
  note_final_reported(step);
  StepReport* report = step_report(kJobCompleted, "JobCompleted", step);
  report->setCompletionCode(completion_code);
  return to_negotiator(report);
}

int report_rejected(Step* step, const string& machine) {
  if (step == nullptr) return 0;
  StepReport* report = step_report(kJobRejected, "JobRejected", step);
  report->setMachine(machine);
  return to_negotiator(report);
}

int report_vacated(Step* step) {
  if (step == nullptr) return 0;
  return to_negotiator(step_report(kJobVacated, "JobVacated", step));
}

int report_preempted(Step* step) {
  if (step == nullptr) return 0;
  return to_negotiator(step_report(kPreemptedJob, "PreemptedJob", step));
}

int report_resumed(Step* step) {
  if (step == nullptr) return 0;
  return to_negotiator(step_report(kResumedJob, "ResumedJob", step));
}

int request_move_release(const string& job_id) { return to_negotiator(new MoveReleaseRequest(job_id)); }

int acknowledge_final(Step* step) {
  ScheddJobTable* table = job_table();
  if (table == nullptr || step == nullptr) return 0;
  table->step_notes(step).final_acknowledged = 1;
  Job* job = step->job();
  if (job == nullptr || !table->all_final(job)) return 0;
  dprintfx(D_FULLDEBUG, 0, "Every step of job %s has ended and been acknowledged; the job is retired.\n",
           job->id().chars());
  return table->retire(job) == 0 ? 1 : 0;
}

// --- The schedd's record ----------------------------------------------------------------------------

ScheddStateCounts schedd_state_counts(int drained) {
  ScheddStateCounts counts;
  ScheddJobTable* table = job_table();
  if (table == nullptr) return counts;
  int active = 0;
  table->for_each([&](Job* job) {
    UiListCursor cursor = nullptr;
    StepList* steps = job->steps();
    if (steps == nullptr) return;
    for (Step* step = steps->first(cursor); step != nullptr; step = steps->next(cursor)) {
      ++counts.total;
      if (step->isIdleLike()) ++counts.idle;
      if (step->isRunningLike()) ++counts.running;
      if (!ScheddJobTable::isFinalState(step->state) && (step->isRunningLike() || step->machineCount() > 0)) ++active;
    }
  });
  if (drained) counts.state = active > 0 ? 2 : 1;
  return counts;
}

int report_schedd_state() {
  {
    std::lock_guard<std::mutex> guard(link_state().mutex);
    if (link_state().state_report_waiting) {
      link_state().state_report_again = 1;
      return 1;
    }
    link_state().state_report_waiting = 1;
  }
  if (to_collector(new ScheddInfoReport)) return 1;
  std::lock_guard<std::mutex> guard(link_state().mutex);
  link_state().state_report_waiting = 0;
  return 0;
}

int report_reset() { return to_collector(new EmptyReport(kScheddReset, "ScheddReset")); }

int report_shutdown_and_wait(int seconds) {
  StateReportTimer* timer;
  {
    std::lock_guard<std::mutex> guard(link_state().mutex);
    timer = link_state().timer;
  }
  if (timer != nullptr) timer->update_interval(0);
  auto wait = std::make_shared<ShutdownWait>();
  if (!to_collector(new ScheddShutdownReport(wait))) return 0;
  int gone;
  {
    BlockingSection waiting;
    std::unique_lock<std::mutex> lock(wait->mutex);
    gone = wait->left.wait_for(lock, std::chrono::seconds(seconds), [&] { return wait->gone != 0; }) ? 1 : 0;
  }
  if (!gone) dprintfx(D_ALWAYS, 0, "ScheddShutdown (24) did not reach the central manager within %d s.\n", seconds);
  return gone;
}

void start_central_manager_link() {
  Schedd* daemon = Schedd::theSchedd();
  if (daemon == nullptr) return;
  // Each report waits for the central manager's answer: reports about different jobs go several at
  // once.
  daemon->setNegotiatorLanes(kReportLanes);
  char* directory = param("LOG");
  char* named = read_cm_rec(directory);
  free(directory);
  if (named != nullptr) {
    // The file holds the name alone; a line end or blanks around it are not part of it.
    size_t begin = strspn(named, " \t\r\n");
    size_t end = strlen(named);
    while (end > begin && strchr(" \t\r\n", named[end - 1]) != nullptr) --end;
    named[end] = '\0';
    string name(named + begin);
    free(named);
    if (name.length() > 0 && Machine::nameCompare(name.chars(), daemon->currentCentralManager().chars()) != 0) {
      dprintfx(D_ALWAYS, 0, "The central manager is %s (%s).\n", name.chars(), QM_CM_FILE_NAME);
      daemon->cmChange(name);
    }
  }
  report_reset();
  StateReportTimer* timer = new StateReportTimer;
  {
    std::lock_guard<std::mutex> guard(link_state().mutex);
    if (link_state().timer != nullptr) {
      delete timer;
      return;
    }
    link_state().timer = timer;
  }
  report_schedd_state();
  timer->update_interval(state_report_interval_ms());
}

void update_schedd_state_interval() {
  StateReportTimer* timer;
  {
    std::lock_guard<std::mutex> guard(link_state().mutex);
    timer = link_state().timer;
  }
  int wanted = state_report_interval_ms();
  if (timer != nullptr && timer->interval() != 0 && timer->interval() != wanted) timer->update_interval(wanted);
}
