/*
 * Turns codes arriving on the starter's order connections into calls on the one Starter instance.
 * An order is a transaction object whose do_command decodes any arguments from the stream, calls
 * the Starter or just logs, and may leave its outcome in status; the uid check sits in a shared
 * base class. Only the start-job, get-job and alive orders write an answer on the connection.
 * Registration binds the codes to these classes, and one class may serve two codes, telling them
 * apart by getCode().
 */
#include "StarterOrders.h"

#include <pwd.h>
#include <unistd.h>

#include "Starter.h"
#include "qm/CkptUpdateData.h"
#include "qm/CmdParms.h"
#include "qm/CommandTable.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Job.h"
#include "qm/Limit.h"
#include "qm/Log.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace {

constexpr unsigned int kJobFlag128 = 0x45000080;
constexpr unsigned int kJobFlag88Out = 0x54000058;

// Turns the stream to sending first, since an order's arguments are read from the same stream. The
// result is nonzero only when both the value and the end of the record went out.
int answer_int(QmStream& stream, int value) {
  stream.encode();
  return stream.route(value) && stream.endofrecord(1);
}

// Every order: refused unless the connection's user is uid 0.
class StarterOrder : public InboundTransAction {
 public:
  StarterOrder(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  // Returns 0 to let the order through and 1 to refuse it. The uid decides, not the name, so
  // another account name with uid 0 passes, while an empty name or one the user database does not
  // know is refused.
  int commandFilter() override {
    string user = stream->userName();
    struct passwd* pw = user.length() > 0 ? getpwnam(user.chars()) : nullptr;
    if (pw != nullptr && pw->pw_uid == 0) return 0;
    dprintfx(D_ALWAYS, 0, "Qmill_starter: order %d from user %s refused: only root may send it\n", getCode(),
             user.length() > 0 ? user.chars() : "(unknown)");
    status = 0;
    return 1;
  }
};

class StartJobOrder : public StarterOrder {
 public:
  using StarterOrder::StarterOrder;
  void do_command() override {
    stream->setRouteFlag(kJobFlag128);
    Element* element = nullptr;
    if (!Element::route_decode(*stream, element) || element == nullptr) {
      status = 0;
      return;
    }
    Job* job = dynamic_cast<Job*>(element);
    // Decoding can yield an element of another class; it is released here because take_job never
    // sees it.
    if (job == nullptr) {
      release_decoded(element);
      status = 0;
      return;
    }
    // The order's own reference keeps the job alive through take_job, whether it is taken or
    // refused. After rel_ref only the int is used, so the job is not touched again here.
    job->get_ref("StartJobOrder");
    // The answer goes out before the job may start, so that it precedes the job's first report.
    int taken = Starter::instance()->take_job(job, 0);
    job->rel_ref("StartJobOrder");
    status = answer_int(*stream, taken);
    // Depends on taken alone, not on status: a job taken with release 0 would otherwise go on
    // waiting when its answer failed to go out.
    if (taken) Starter::instance()->release_job();
  }
};

class GetJobOrder : public StarterOrder {
 public:
  using StarterOrder::StarterOrder;
  // Takes no arguments. The job goes out before the pid in one record, so the receiver has to read
  // them in that order.
  void do_command() override {
    Job* job = Starter::instance()->job();
    int pid = getpid();
    stream->encode();
    stream->setRouteFlag(kJobFlag88Out);
    Element* element = job;
    status = stream->route(element) && stream->route(pid) && stream->endofrecord(1);
  }
};

class AliveOrder : public StarterOrder {
 public:
  using StarterOrder::StarterOrder;
  void do_command() override { status = answer_int(*stream, 1); }
};

// 78: the limit type, then the limit itself as a context. Nothing is done unless both arrived.
class LimitOrder : public StarterOrder {
 public:
  using StarterOrder::StarterOrder;
  void do_command() override {
    int type = -1;
    Element* element = nullptr;
    int read = stream->route(type) && Element::route_decode(*stream, element);
    // A cast of null gives null, so an order cut short and an element of the wrong class end in
    // the same branch.
    QmLimit* limit = dynamic_cast<QmLimit*>(element);
    if (!read || limit == nullptr) {
      dprintfx(D_ALWAYS, 0, "Qmill_starter: limit order of type %d without a readable limit; ignored\n", type);
      release_decoded(element);
      status = 0;
      return;
    }
    limit->get_ref("LimitOrder");
    Starter::instance()->limit_exceeded(type, *limit);
    limit->rel_ref("LimitOrder");
  }
};

class SuspendOrder : public StarterOrder {
 public:
  using StarterOrder::StarterOrder;
  // Code 95 passes 1, which stops the job's group; 96 passes 0, which continues it.
  void do_command() override { Starter::instance()->stop_job(getCode() == Starter::kSuspend, "order"); }
};

class RemoveOrder : public StarterOrder {
 public:
  using StarterOrder::StarterOrder;
  // No check for a running job is needed: end_job also deals with one that is not started or has
  // no processes yet. 11 becomes the final code.
  void do_command() override { Starter::instance()->end_job(11, "remove order"); }
};

// 94: the order's parameters. A checkpoint (kind 1) is answered with a report that its start
// failed, since there is no checkpointing here; any other kind (6, an abort) is logged.
class CheckpointOrder : public StarterOrder {
 public:
  using StarterOrder::StarterOrder;
  void do_command() override {
    ContextRef<CkptParms> parms(new CkptParms(0), "CheckpointOrder");
    Element* target = parms.get();
    // Decoding is given an existing object to fill. If target points elsewhere afterwards, another
    // object was decoded and parms cannot be relied on.
    if (!Element::route_decode(*stream, target) || target != parms.get()) {
      dprintfx(D_ALWAYS, 0, "Qmill_starter: checkpoint order without readable parameters; ignored\n");
      status = 0;
      return;
    }
    dprintfx(D_ALWAYS, 0, "Qmill_starter: checkpoint order of kind %d for step %s\n", parms->order_kind,
             parms->step_id.chars());
    if (parms->order_kind != CkptParms::CHECKPOINT) return;
    Starter::instance()->report_checkpoint(CkptUpdateData::CKPT_START_FAILED,
                                           "Qmill_starter: checkpointing is not available on this machine.");
  }
};

// Reads no arguments and sends no reply. Codes 64 and 93 both end here, and the logged code tells
// them apart.
class LoggedOrder : public StarterOrder {
 public:
  using StarterOrder::StarterOrder;
  void do_command() override {
    dprintfx(D_ALWAYS, 0, "Qmill_starter: order %d: no checkpointing here\n", getCode());
  }
};

}  // namespace

void register_starter_orders(CommandTable& table) {
  table.register_command(Starter::kStartJob, "StartJob", CommandDriver<StartJobOrder>::run);
  table.register_command(Starter::kGetJob, "GetJob", CommandDriver<GetJobOrder>::run);
  table.register_command(Starter::kAlive, "Alive", CommandDriver<AliveOrder>::run);
  table.register_command(Starter::kLimit, "Limit", CommandDriver<LimitOrder>::run);
  table.register_command(Starter::kSuspend, "Suspend", CommandDriver<SuspendOrder>::run);
  table.register_command(Starter::kResume, "Resume", CommandDriver<SuspendOrder>::run);
  table.register_command(Starter::kRemove, "Remove", CommandDriver<RemoveOrder>::run);
  table.register_command(Starter::kCheckpoint, "Checkpoint", CommandDriver<LoggedOrder>::run);
  table.register_command(Starter::kCkptA, "CheckpointA", CommandDriver<LoggedOrder>::run);
  table.register_command(Starter::kCkptB, "CkptOrder", CommandDriver<CheckpointOrder>::run);
  // Repeats the ten codes registered above. A new order has to be added in both places, or its
  // code is served without being marked daemon-only here.
  const int codes[] = {Starter::kStartJob, Starter::kGetJob, Starter::kAlive,      Starter::kLimit, Starter::kSuspend,
                       Starter::kResume,   Starter::kRemove, Starter::kCheckpoint, Starter::kCkptA, Starter::kCkptB};
  DaemonOnlyCodes::process().add(codes, static_cast<int>(sizeof codes / sizeof codes[0]));
}
