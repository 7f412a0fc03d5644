// Central-manager failover in-process: a master whose clock the test sets and whose transactions
// to other masters and negotiator starts and stops are recorded. The stand-by checks up to the
// takeover, the retirement notice within and after a heartbeat interval, an announcement that
// makes an active alternate step back, the heartbeat that replaces a failed datagram, the
// announcement's single retry, a one-machine list, a reconfiguration of an active alternate and
// the failover timer after stopTimers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CMNotify.h"
#include "FailoverCommands.h"
#include "LogCapture.h"
#include "Master.h"
#include "Waiting.h"
#include "qm/DebugFlags.h"
#include "qm/Semaphore.h"

namespace {

struct Sent {
  std::string machine;
  int code;
  int datagram;
  bool operator==(const Sent& other) const {
    return machine == other.machine && code == other.code && datagram == other.datagram;
  }
};

void PrintTo(const Sent& s, std::ostream* os) { *os << s.machine << ":" << s.code << (s.datagram ? "/dgram" : ""); }

class FailoverMaster : public Master {
 public:
  // The list's machines; this machine is entry mine (0: the primary, active; else an alternate
  // standing by). Intervals in seconds, long enough that the real timer never ticks in a test.
  void set_list(const std::vector<std::string>& names, int mine, int heartbeat = 60, int timeout = 120) {
    free_cmr_list();
    cmr_list_ = static_cast<CMRentry*>(calloc(names.size(), sizeof(CMRentry)));
    cmr_count_ = static_cast<int>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      cmr_list_[i].name = strdup(names[i].c_str());
      cmr_list_[i].last_heartbeat = clock;
      cmr_list_[i].alive = 1;
    }
    my_index_ = mine;
    watched_index_ = 0;
    role_flags_ = mine == 0 ? kPrimaryRole : kAlternateRole;
    primary_ = mine == 0;
    cm_state_ = mine == 0 ? CM_ACTIVE : CM_STANDBY;
    state_change_time_ = clock;
    cm_heartbeat_interval_ = heartbeat;
    cm_timeout_ = timeout;
    last_known_cm_ = names[0].c_str();
  }
  void set_state(int state) { cm_state_ = state; }
  void shutting_down() { shutting_down_ = 1; }
  void set_heartbeat(int seconds) { cm_heartbeat_interval_ = seconds; }

  time_t currentTime() override { return clock; }
  int queue_to_master(const char* machine, OutboundTransAction* transaction, int datagram) override {
    {
      std::lock_guard<std::mutex> guard(sent_mutex);
      sent.push_back(Sent{machine, transaction->getCode(), datagram});
    }
    transaction->get_ref(nullptr);
    transaction->rel_ref(nullptr);
    return 1;
  }
  void startCentralManager() override { ++starts; }
  void stopCentralManager() override { ++stops; }
  // The configuration is not read again here; a test may look at the master at that point.
  int init_params() override {
    if (on_reread) on_reread(*this);
    return 0;
  }
  std::function<void(FailoverMaster&)> on_reread;
  // Checked already (the daemon policy asks for it).
  string commDirectory() override { return string("/tmp"); }

  std::vector<Sent> sent_copy() {
    std::lock_guard<std::mutex> guard(sent_mutex);
    return sent;
  }

  std::atomic<time_t> clock{100000};
  std::mutex sent_mutex;
  std::vector<Sent> sent;
  int starts = 0;
  int stops = 0;
};

// The failover code runs with a configuration read hold, which it trades for the write hold.
class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    SemaphoreConfig::pr();
    master_ = new FailoverMaster;
  }
  void TearDown() override {
    delete master_;
    SemaphoreConfig::v();
  }
  // One stand-by tick of the failover timer a timeout later.
  void tick_after(int seconds) {
    master_->clock += seconds;
    master_->cmrTimer().IntervalAction();
  }

  FailoverMaster* master_ = nullptr;
};

// k silent machines between the watched one and this one: the takeover comes with check k + 1,
// and its heartbeats go to the machine after this one at once.
TEST_F(Failover, AlternateTakesOverAfterOneCheckPerSilentMachineBeforeIt) {
  for (int k = 0; k <= 2; ++k) {
    LogCapture log(D_ALWAYS);
    std::vector<std::string> names;
    for (int i = 0; i <= k + 2; ++i) names.push_back("cm" + std::to_string(i) + ".invalid");
    master_->set_list(names, k + 1);
    master_->starts = 0;
    master_->sent.clear();
    int checks = 0;
    while (master_->centralManagerState() != Master::CM_ACTIVE && checks < 10) {
      EXPECT_EQ(master_->starts, 0);
      tick_after(master_->centralManagerTimeout());
      ++checks;
    }
    EXPECT_EQ(checks, k + 1) << "k = " << k;
    EXPECT_EQ(master_->starts, 1);
    EXPECT_EQ(master_->watchedIndex(), k + 1);
    EXPECT_EQ(master_->failoverInterval(), master_->heartbeatInterval());
    EXPECT_EQ(log.count_containing("NOT receiving heartbeat from central manager cm"), k + 1);
    EXPECT_EQ(log.count_containing("will become an active central manager"), 1);
    // At the takeover and again in the same tick, as the timer finds itself active.
    const Sent heartbeat{names.back(), CMheartbeatCommandOut::kCode, 1};
    EXPECT_EQ(master_->sent_copy(), (std::vector<Sent>{heartbeat, heartbeat}));
  }
}

// A heartbeat keeps the watched machine alive; a heartbeat from a machine counted as down is
// taken as its announcement, and an active alternate then steps back to it.
TEST_F(Failover, HeartbeatsKeepTheWatchAndARevivedMachineMakesTheActiveAlternateStepBack) {
  master_->set_list({"cm0.invalid", "cm1.invalid", "cm2.invalid"}, 1);
  master_->clock += 100;
  string primary("cm0.invalid");
  master_->with_configuration_written("test", [](Master* m, void* name) { m->cm_heartbeat(*static_cast<string*>(name)); },
                                      &primary);
  tick_after(master_->centralManagerTimeout() - 100);
  EXPECT_EQ(master_->centralManagerState(), Master::CM_STANDBY);
  tick_after(master_->centralManagerTimeout());
  ASSERT_EQ(master_->centralManagerState(), Master::CM_ACTIVE);
  master_->sent.clear();

  LogCapture log(D_ALWAYS);
  master_->clock += 10;
  master_->with_configuration_written("test", [](Master* m, void* name) { m->cm_heartbeat(*static_cast<string*>(name)); },
                                      &primary);
  EXPECT_EQ(master_->centralManagerState(), Master::CM_STANDBY);
  EXPECT_EQ(master_->stops, 1);
  EXPECT_EQ(master_->watchedIndex(), 0);
  EXPECT_EQ(master_->stateChangeTime(), master_->clock);
  EXPECT_EQ(master_->failoverInterval(), master_->centralManagerTimeout());
  EXPECT_EQ(master_->sent_copy(), (std::vector<Sent>{{"cm0.invalid", CMretiringCommandOut::kCode, 0}}));
  EXPECT_EQ(log.count_containing("will return to stand-by state"), 1);
  EXPECT_EQ(master_->lastKnownCM(), string("cm0.invalid"));
}

TEST_F(Failover, AnnouncementOfAnEarlierMachineMakesTheActiveAlternateStepBackAndALaterOneNot) {
  master_->set_list({"cm0.invalid", "cm1.invalid", "cm2.invalid", "cm3.invalid"}, 2);
  master_->set_state(Master::CM_ACTIVE);
  string later("cm3.invalid");
  master_->cm_notify(later);
  EXPECT_EQ(master_->centralManagerState(), Master::CM_ACTIVE);
  EXPECT_TRUE(master_->sent_copy().empty());
  string earlier("cm1.invalid");
  master_->cm_notify(earlier);
  EXPECT_EQ(master_->centralManagerState(), Master::CM_STANDBY);
  EXPECT_EQ(master_->stops, 1);
  EXPECT_EQ(master_->watchedIndex(), 1);
  EXPECT_EQ(master_->sent_copy(), (std::vector<Sent>{{"cm1.invalid", CMretiringCommandOut::kCode, 0}}));
  EXPECT_EQ(master_->lastKnownCM(), string("cm1.invalid"));
}

struct RetiringCase {
  const char* name;
  int state;
  int since;  // seconds since the state change, in heartbeat intervals of 10 s plus this
  int recycles;
};

void PrintTo(const RetiringCase& c, std::ostream* os) { *os << c.name; }

class Retiring : public Failover, public ::testing::WithParamInterface<RetiringCase> {};

TEST_P(Retiring, RecyclesTheNegotiatorOnlyWhenActiveForLongerThanAHeartbeatInterval) {
  const RetiringCase& c = GetParam();
  LogCapture log(D_ALWAYS);
  master_->set_list({"cm0.invalid", "cm1.invalid"}, 0, 10, 20);
  master_->set_state(c.state);
  master_->clock += 10 + c.since;
  master_->cm_retiring("cm1.invalid");
  EXPECT_EQ(master_->stops, c.recycles);
  EXPECT_EQ(master_->starts, c.recycles);
  EXPECT_EQ(log.count_containing("due to retiring alternate central manager cm1.invalid"), c.recycles);
}

INSTANTIATE_TEST_SUITE_P(Cases, Retiring,
                         ::testing::Values(RetiringCase{"ActiveForOneInterval", Master::CM_ACTIVE, 0, 0},
                                           RetiringCase{"ActiveForLonger", Master::CM_ACTIVE, 1, 1},
                                           RetiringCase{"StandingBy", Master::CM_STANDBY, 100, 0}),
                         [](const ::testing::TestParamInfo<RetiringCase>& info) { return info.param.name; });

TEST_F(Failover, FailedHeartbeatDatagramGoesOnceByStreamAndAFailedStreamOneIsDropped) {
  FailoverMaster& master = *master_;
  CMheartbeatCommandOut datagram(string("cm1.invalid"), SOCKET_DGRAM);
  EXPECT_EQ(datagram.reInit(0), 0);
  EXPECT_EQ(master.sent_copy(), (std::vector<Sent>{{"cm1.invalid", CMheartbeatCommandOut::kCode, 0}}));
  CMheartbeatCommandOut stream(string("cm1.invalid"), SOCKET_STREAM);
  EXPECT_EQ(stream.reInit(-1), 0);
  EXPECT_EQ(master.sent_copy().size(), 1u);
  CMrequestCommandOut request;
  EXPECT_EQ(request.reInit(-1), 0);
}

TEST_F(Failover, AnnouncementIsSentOnceMoreButNeverDuringShutdown) {
  CMnotifyStreamCommandOut once(string("cm0.invalid"));
  EXPECT_EQ(once.reInit(0), 1);
  EXPECT_EQ(once.reInit(0), 0);
  LogCapture log(D_ALWAYS);
  master_->shutting_down();
  CMnotifyStreamCommandOut during(string("cm0.invalid"));
  EXPECT_EQ(during.reInit(0), 0);
  EXPECT_EQ(log.count_containing("Shutdown in progress, transaction will not be retried."), 1);
}

TEST_F(Failover, OneMachineListSendsNoHeartbeats) {
  master_->set_list({"cm0.invalid"}, 0);
  tick_after(master_->heartbeatInterval());
  master_->send_heartbeats();
  EXPECT_TRUE(master_->sent_copy().empty());
}

// When the configuration is read again the alternate has stepped back to the primary already. (The
// master then counts as shutting down, so that the daemon policy starts nothing here.)
TEST_F(Failover, ReconfigurationOfAnActiveAlternateStepsBackFirst) {
  master_->set_list({"cm0.invalid", "cm1.invalid"}, 1);
  master_->set_state(Master::CM_ACTIVE);
  bool stepped_back = false;
  master_->on_reread = [&](FailoverMaster& m) {
    stepped_back = m.centralManagerState() == Master::CM_STANDBY && m.stops == 1 &&
                   m.sent_copy() == std::vector<Sent>{{"cm0.invalid", CMretiringCommandOut::kCode, 0}};
    m.shutting_down();
  };
  master_->reconfigCmd();
  EXPECT_TRUE(stepped_back);
}

// The primary's real timer sends heartbeats every second until stopTimers.
TEST_F(Failover, NoHeartbeatAfterStopTimers) {
  master_->set_list({"cm0.invalid", "cm1.invalid"}, 0, 1, 2);
  master_->cmrTimer().update_interval(1000);
  SemaphoreConfig::v();
  EXPECT_TRUE(eventually([&] { return !master_->sent_copy().empty(); }, std::chrono::seconds(20)));
  master_->stopTimers();
  master_->cmrTimer().wait_till_inactive();
  size_t sent = master_->sent_copy().size();
  EXPECT_EQ(master_->cmrTimer().interval(), 0);
  master_->clock += 10;
  EXPECT_EQ(master_->sent_copy().size(), sent);
  SemaphoreConfig::pr();
}

}  // namespace
