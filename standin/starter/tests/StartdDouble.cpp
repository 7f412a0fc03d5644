/*
 * Plays the start daemon's side of the starter's socket exchanges. The handlers registered in the
 * command table decode what a starter sends, store it as a StarterEvent and answer it, while an
 * Order carries an order the other way, through a queue made for that one exchange. Handlers are
 * built from a stream and a peer alone, so they reach the test's object through the_double; a
 * second live double would take over that pointer. The listener, the queue and the test share
 * events_ and holding_, which mutex_ guards, and changed_ wakes whoever waits for a change.
 */
#include "StartdDouble.h"

#include <rpc/xdr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Job.h"
#include "qm/Limit.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/NetSettings.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TransAction.h"

namespace {

StartdDouble* the_double = nullptr;

// Sends one int as a record of its own. The handlers have just been decoding on the same stream,
// so it must be turned to encoding first, and endofrecord(1) sends the record at once rather than
// leaving it in the buffer.
int answer(QmStream& stream, int value) {
  stream.encode();
  return stream.route(value) && stream.endofrecord(1);
}

class GetJob : public InboundTransAction {
 public:
  GetJob(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {
    StarterEvent event;
    event.code = 88;
    string id;
    if (!stream->route(id)) {
      status = 0;
      return;
    }
    event.step_id = id.chars();
    // Recorded before the answer, so a test sees the 88 even when there is no job or the exchange
    // breaks off later.
    the_double->record(event);
    Job* job = the_double->job();
    if (!answer(*stream, job != nullptr ? 1 : 0) || job == nullptr) {
      // Without a job the 0 is the whole exchange and counts as done; with a job, getting here
      // means that the answer could not be sent.
      status = job == nullptr;
      return;
    }
    stream->setRouteFlag(0x45000058);
    Element* element = job;
    int back = 0;
    status = stream->route(element) && stream->endofrecord(1);
    stream->decode();
    // The starter confirms the job with a 1 in a record of its own, so the stream has to move on
    // to the next record before reading it.
    status = status && stream->skiprecord() && stream->route(back) && back == 1;
  }
};

class StatusReport : public InboundTransAction {
 public:
  StatusReport(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {
    StarterEvent event;
    event.code = 63;
    string id;
    datum bytes{nullptr, 0};
    if (!stream->route(id) || !stream->route(&bytes)) {
      status = 0;
      std::free(bytes.dptr);
      return;
    }
    event.step_id = id.chars();
    // Waits before recording, not after: during a 128 this puts the starter's first 63 behind the
    // 1128 event in the list. The records are counted before the answer goes out, while the
    // starter's report is still unanswered.
    the_double->wait_reports_open();
    if (the_double->count_records) event.status_file_records = the_double->count_records(event.step_id);
    read_step(bytes, event);
    std::free(bytes.dptr);
    the_double->record(event);
    status = answer(*stream, 1);
  }

 private:
  // Decodes the reported step from memory and copies what the tests look at. The value stays 0
  // when the bytes hold no Step, and becomes -1 when the step has no Status for its first machine.
  // The report is recorded and answered with 1 in either case.
  static void read_step(datum& bytes, StarterEvent& event) {
    QmStream in(&bytes, XDR_DECODE);
    in.setRouteFlag(0x5400003F);
    Element* element = nullptr;
    if (!Element::route_decode(in, element) || element == nullptr) return;
    Step* step = dynamic_cast<Step*>(element);
    if (step == nullptr) return;
    // Holds the step while its Status is read; the fields and the message text are copied into the
    // event before the release.
    step->get_ref("StatusReport");
    UiListCursor cursor = nullptr;
    Machine* machine = step->getFirstMachine(cursor);
    Status* s = machine != nullptr ? step->machineStatus(machine) : nullptr;
    if (s != nullptr) {
      event.value = s->code;
      event.exit_status = s->exit_status;
      if (s->messages.size() > 0) event.message = s->messages[s->messages.size() - 1].chars();
    } else {
      event.value = -1;
    }
    step->rel_ref("StatusReport");
  }
};

// Serves three codes with different bodies: 116 carries a step id and an int, 117 only the id, 129
// only the int. 116 is answered with 0, 117 with 1, and 129 gets no answer.
class StepInt : public InboundTransAction {
 public:
  StepInt(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {
    StarterEvent event;
    event.code = getCode();
    string id;
    int ok = 1;
    if (event.code != 129) {
      ok = stream->route(id);
      event.step_id = id.chars();
    }
    if (ok && (event.code == 116 || event.code == 129)) ok = stream->route(event.value);
    if (!ok) {
      status = 0;
      return;
    }
    the_double->record(event);
    // The notice is already recorded here, so job_pid() and codes() in the tests see refused
    // notices too.
    if (event.code == 116 && the_double->refuse_job_pid.load()) {
      status = the_double->refuse_job_pid.load() == 2 ? 1 : 0;
      return;
    }
    if (event.code == 116) status = answer(*stream, 0);
    if (event.code == 117) status = answer(*stream, 1);
  }
};

// An order to the starter, with what the starter answers.
struct OrderResult {
  int value = -1;
  int pid = -1;
};

class Order : public OutboundTransAction {
 public:
  // The result is shared because run_order stops waiting after 20 s, and an order still in the
  // queue may write its result after that.
  Order(int code, int value, Job* job, QmLimit* limit, std::shared_ptr<OrderResult> result)
      : OutboundTransAction(code, SOCKET_STREAM), value_(value), job_(job), limit_(limit), result_(std::move(result)) {
    setRouteType(5);
  }
  void do_command() override {
    stream->encode();
    int ok = 1;
    if (code == 128) {
      // The hold begins before the job is sent, since the starter may report as soon as it has
      // answered. It is lifted at the end on failure too, or each report would sit out its full
      // wait.
      the_double->hold_reports(1);
      stream->setRouteFlag(0x45000080);
      Element* element = job_;
      ok = stream->route(element);
    } else if (code == 78) {
      Element* element = limit_;
      ok = stream->route(value_) && (limit_ == nullptr || stream->route(element));
    }
    ok = ok && stream->endofrecord(1);
    if (ok && (code == 128 || code == 75)) {
      stream->decode();
      ok = stream->skiprecord() && stream->route(result_->value);
      if (code == 128 && ok) {
        // 1128 is the double's own code for the answer to a 128, which puts that answer in order
        // among the starter's messages.
        StarterEvent answered;
        answered.code = 1128;
        answered.value = result_->value;
        the_double->record(answered);
      }
    } else if (ok && code == 88) {
      stream->decode();
      stream->setRouteFlag(0x54000058);
      Element* element = nullptr;
      ok = stream->skiprecord() && Element::route_decode(*stream, element) && element != nullptr &&
           stream->route(result_->pid);
      if (element != nullptr) release_decoded(element);
    } else if (ok) {
      // Other orders get no answer, so 0 means only that the order was sent, not that the starter
      // has acted on it.
      result_->value = 0;
    }
    if (code == 128) the_double->hold_reports(0);
    status = ok;
  }
  int reInit(int) override { return 0; }

 private:
  int value_;
  Job* job_;
  QmLimit* limit_;  // 78: the limit sent after the type (none when null)
  std::shared_ptr<OrderResult> result_;
};

}  // namespace

StartdDouble::StartdDouble(const std::string& comm) : comm_(comm) {
  the_double = this;
  NetSettings::set_process_kind(SENDER_STARTD);
  table_.register_command(88, "GetJob", CommandDriver<GetJob>::run);
  table_.register_command(63, "StatusReport", CommandDriver<StatusReport>::run);
  table_.register_command(116, "JobPid", CommandDriver<StepInt>::run);
  table_.register_command(117, "JobEnded", CommandDriver<StepInt>::run);
  table_.register_command(129, "PrestarterReady", CommandDriver<StepInt>::run);
}

// The listener is stopped first, because its handlers use both the job and the_double.
StartdDouble::~StartdDouble() {
  stop();
  if (job_ != nullptr) job_->rel_ref("StartdDouble");
  the_double = nullptr;
}

// Makes a new listener each time, so a test can stop the double and start it again; the job and
// the recorded events stay.
int StartdDouble::start() {
  listener_ = std::make_unique<UnixListenInfo>((comm_ + "/startd_stream").c_str(), SOCKET_STREAM);
  return listener_->start(&table_, nullptr);
}

void StartdDouble::stop() {
  if (listener_ != nullptr) listener_->stop();
  listener_.reset();
}

void StartdDouble::set_job(Job* job) {
  // Takes the new reference before giving up the old one, so setting the same job again cannot
  // free it in between.
  if (job != nullptr) job->get_ref("StartdDouble");
  if (job_ != nullptr) job_->rel_ref("StartdDouble");
  job_ = job;
}

void StartdDouble::record(const StarterEvent& event) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back(event);
  changed_.notify_all();
}

void StartdDouble::hold_reports(int on) {
  std::lock_guard<std::mutex> hold(mutex_);
  holding_ = on;
  changed_.notify_all();
}

void StartdDouble::wait_reports_open() {
  // The listener thread gives up the control lock, which the queue thread that reads the 128's
  // answer (and so ends the hold) needs.
  BlockingSection unlocked;
  // Declared after the BlockingSection and so released before the control lock is taken back. The
  // other way round, this thread could wait for the control lock while its holder waits for mutex_
  // in record().
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait_for(hold, std::chrono::seconds(10), [this] { return holding_ == 0; });
}

std::vector<StarterEvent> StartdDouble::events() {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

// pred is tried at once, so events already recorded count. It runs with mutex_ held and must look
// only at the vector it is given: a call to events() from inside it would deadlock.
int StartdDouble::wait_for(const std::function<bool(const std::vector<StarterEvent>&)>& pred, int ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return pred(events_); }) ? 1 : 0;
}

int StartdDouble::wait_for_report(int status_code, int ms) {
  return wait_for(
      [status_code](const std::vector<StarterEvent>& events) {
        for (const StarterEvent& e : events)
          if (e.code == 63 && e.value == status_code) return true;
        return false;
      },
      ms);
}

namespace {
// Runs one order through a queue of its own and waits up to 20 s for it; for starter 4711 the
// socket is <comm>/.4711_startd_sun. Answers 0 when the queue did not become idle. An exchange
// that failed in time instead leaves the -1 in the result, so callers see -1 either way.
int run_order(const std::string& comm, pid_t starter, int code, int value, Job* job, OrderResult& out,
              QmLimit* limit = nullptr) {
  auto result = std::make_shared<OrderResult>();
  std::string path = comm + "/." + std::to_string(starter) + "_startd_sun";
  MachineQueue* queue = new MachineStreamQueue(path.c_str());
  queue->enQueue(new Order(code, value, job, limit, result), nullptr);
  int idle = queue->wait_idle(20000);
  queue->rel_ref("StartdDouble");
  out = *result;
  return idle;
}
}  // namespace

int StartdDouble::send_order(pid_t starter, int code, int value) {
  OrderResult result;
  if (!run_order(comm_, starter, code, value, nullptr, result)) return -1;
  return result.value;
}

int StartdDouble::send_limit(pid_t starter, int type, QmLimit* limit) {
  OrderResult result;
  if (!run_order(comm_, starter, 78, type, nullptr, result, limit)) return -1;
  return result.value;
}

int StartdDouble::send_job(pid_t starter, Job* job) {
  OrderResult result;
  if (!run_order(comm_, starter, 128, 0, job, result)) return -1;
  return result.value;
}

int StartdDouble::ask_job(pid_t starter) {
  OrderResult result;
  if (!run_order(comm_, starter, 88, 0, nullptr, result)) return -1;
  return result.pid;
}
