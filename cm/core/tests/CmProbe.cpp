// The central manager with test hooks, for the tests that need what the real program cannot be
// told to do:
//   QM_CM_PROBE_ROWS=1      the echo row (an int v, answered with v + 1, the connection's user and
//                           its administrator flag) at code 7 and at the free code 200;
//   QM_CM_PROBE_PASS_MS=n   every negotiation pass takes n milliseconds (logged "probe pass
//                           begins" and "probe pass ends").
#include <stdlib.h>
#include <time.h>

#include <memory>

#include "Scheduler.h"
#include "cm.h"
#include "qm/CommandTable.h"
#include "qm/Log.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace {

class ProbeEcho : public InboundTransAction {
 public:
  ProbeEcho(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}

  void do_command() override {
    NetRecordStream* connection = dynamic_cast<NetRecordStream*>(stream);
    string user = connection != nullptr ? connection->userName() : string("");
    int admin = connection != nullptr ? connection->isQuarrymillAdministrator() : 0;
    dprintfx(D_ALWAYS, 0, "probe row ran at code %d for user %s\n", getCode(), user.chars());
    int value = 0;
    stream->decode();
    if (!stream->route(value)) {
      status = 0;
      return;
    }
    stream->encode();
    value += 1;
    status = stream->route(value) && stream->route(user) && stream->route(admin) && stream->endofrecord(1);
  }
};

class SlowScheduler : public Scheduler {
 public:
  explicit SlowScheduler(int ms) : Scheduler(Scheduler::API), ms_(ms) {}
  void scheduler_init() override {}
  void inform_changes(cmMachine*) override {}
  void do_dispatching() override {
    dprintfx(D_ALWAYS, 0, "probe pass begins\n");
    struct timespec pause = {ms_ / 1000, (ms_ % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
    dprintfx(D_ALWAYS, 0, "probe pass ends\n");
  }

 private:
  int ms_;
};

int setting(const char* name) {
  const char* text = getenv(name);
  return text != nullptr ? atoi(text) : 0;
}

class ProbeCm : public cm {
 public:
  void initialize(int argc, char** argv) override {
    cm::initialize(argc, argv);
    if (setting("QM_CM_PROBE_ROWS") == 0) return;
    commandTable().register_command(7, string("JobNew"), CommandDriver<ProbeEcho>::run);
    commandTable().register_command(200, string("ProbeEcho"), CommandDriver<ProbeEcho>::run);
  }
  int init_params() override {
    int rc = cm::init_params();
    int ms = setting("QM_CM_PROBE_PASS_MS");
    if (ms > 0 && dynamic_cast<SlowScheduler*>(scheduler) == nullptr) {
      delete scheduler;
      scheduler = new SlowScheduler(ms);
    }
    return rc;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<cm> central(new ProbeCm());
  central->main(argc, argv);
  return 0;
}
