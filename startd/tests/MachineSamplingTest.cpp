// The execute machine's sampling over fixture files: login records and device times for the idle
// time, the load file, free disk with its failure, the custom-metric command, the per-poll
// sample with the START expression, and the switch-adapter comparison.
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "MachineSampling.h"
#include "ScratchDir.h"
#include "Startd.h"
#include "StartdMachine.h"
#include "Waiting.h"
#include "qm/Adapter.h"
#include "qm/Expr.h"
#include "qm/Runpolicy.h"
#include "qm/SubTypes.h"
#include "virt_mem.h"

namespace {

struct timeval fixture_now = {5000, 0};
void fixture_clock(struct timeval* now) { *now = fixture_now; }

// A login record as the system writes it: 384 bytes, the type first, the terminal at byte 8.
std::string login_record(short type, const char* line) {
  std::string record(384, '\0');
  memcpy(&record[0], &type, sizeof type);
  memcpy(&record[8], line, strlen(line));
  return record;
}

// Points the sampling at fixture files for one test and puts the system's back after.
class MachineSampling : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sampling_sources();
    ASSERT_EQ(mkdir(dir_.file("dev").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("proc").c_str(), 0755), 0);
    dir_.write("proc/meminfo", "MemTotal: 8192 kB\nMemFree: 2048 kB\nSwapTotal: 100 kB\nSwapFree: 60 kB\n");
    dir_.write("proc/stat", "cpu 1 2 3\nswap 1 1\n");
    fixture_now = {5000, 0};
    memory_ = std::make_unique<MemorySnapshots>(dir_.file("proc"), fixture_clock);
    SamplingSources& sources = sampling_sources();
    sources.utmp = dir_.write("utmp", "");
    sources.devices = dir_.file("dev") + "/";
    sources.loadavg = dir_.write("loadavg", "0.75 0.50 0.25 1/99 123\n");
    sources.memory = memory_.get();
    machine_.idle_time = 86400;
    machine_.idle_sample_time = static_cast<int>(time(nullptr));
  }
  void TearDown() override { sampling_sources() = saved_; }

  // A device under the fixture /dev last accessed the given seconds ago.
  void device(const std::string& name, long seconds_ago) {
    std::string path = dir_.write("dev/" + name, "");
    struct timeval times[2];
    times[0].tv_sec = time(nullptr) - seconds_ago;
    times[0].tv_usec = 0;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  }

  // A run policy whose START is the expression.
  void use_start(const char* expression) {
    auto* policy = new QmRunpolicy;
    std::string text = std::string("START = ") + expression;
    std::shared_ptr<const Expr> start(scan(text.c_str()), free_expr);
    ASSERT_NE(start, nullptr);
    policy->set_expressions(start, nullptr, nullptr, nullptr, nullptr);
    machine_.setCurrentRunpolicy(policy);
  }

  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }

  ScratchDir dir_;
  SamplingSources saved_;
  std::unique_ptr<MemorySnapshots> memory_;
  StartdMachine machine_;
};

TEST_F(MachineSampling, IdleTimeIsTheLeastOfTerminalsDevicesAndKeyboard) {
  device("tty_a", 100);
  device("tty_b", 50);
  device("tty_dead", 5);
  device("tty_cut", 1);
  std::string records = login_record(7, "tty_a") + login_record(7, "tty_b") + login_record(8, "tty_dead");
  records += login_record(7, "tty_cut").substr(0, 200);  // a truncated record is no record
  dir_.write("utmp", records);
  int idle = machine_.userIdleTime();
  EXPECT_GE(idle, 50);
  EXPECT_LE(idle, 60);
  EXPECT_EQ(machine_.idle_time, idle);

  // A configured device and a keyboard notice lower it; the device is logged.
  device("console", 20);
  machine_.activity_device_1 = "console";
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  EXPECT_LE(machine_.userIdleTime(), 30);
  EXPECT_EQ(log.count_containing("/dev/console idle "), 1);
  // A notice 10 s ago: at most 10, plus any second that passes during the test.
  time_t noticed = time(nullptr);
  machine_.last_keyboard_event = static_cast<int>(noticed) - 10;
  int idle_after_notice = machine_.userIdleTime();
  EXPECT_LE(idle_after_notice, 10 + (time(nullptr) - noticed));
  EXPECT_GE(idle_after_notice, 10);
}

TEST_F(MachineSampling, IdleTimeGrowsAtMostByTheTimeSinceTheLastSample) {
  machine_.idle_time = 5;
  machine_.idle_sample_time = static_cast<int>(time(nullptr)) - 3;
  machine_.last_keyboard_event = static_cast<int>(time(nullptr)) - 1000;
  int idle = machine_.userIdleTime();
  EXPECT_GE(idle, 8);
  EXPECT_LE(idle, 15);
}

TEST_F(MachineSampling, DevicesThatCannotBeExaminedOrLieInTheFuture) {
  EXPECT_GT(machine_.ttyIdleTime("missing"), 1000000000);  // accessed at time 0
  device("skewed", -3600);
  EXPECT_EQ(machine_.ttyIdleTime("skewed"), 0);
}

// A machine without login records still sees its user through the keyboard notices; the missing
// file is logged once until it can be read again.
TEST_F(MachineSampling, WithoutLoginRecordsTheKeyboardNoticesStillCount) {
  sampling_sources().utmp = dir_.file("no-utmp");
  machine_.last_keyboard_event = static_cast<int>(time(nullptr)) - 5;
  LogCapture log(D_ALWAYS);
  int idle = machine_.userIdleTime();
  EXPECT_GE(idle, 5);
  EXPECT_LE(idle, 8);
  EXPECT_EQ(machine_.idle_time, idle);
  machine_.userIdleTime();
  EXPECT_EQ(log.count_containing("fopen failure of"), 1);
  dir_.write("no-utmp", "");
  machine_.userIdleTime();
  sampling_sources().utmp = dir_.file("gone-again");
  machine_.userIdleTime();
  EXPECT_EQ(log.count_containing("fopen failure of"), 2);
}

TEST_F(MachineSampling, LoadAverageIsTheFirstOfThreeNumbers) {
  struct Case {
    const char* text;
    double load;
  };
  for (Case c : {Case{"0.75 0.50 0.25 1/99 123\n", 0.75}, Case{"1.5 0.2\n", -1}, Case{"", -1}}) {
    dir_.write("loadavg", c.text);
    EXPECT_DOUBLE_EQ(get_linux_load_avg(), c.load) << c.text;
  }
  sampling_sources().loadavg = dir_.file("no-loadavg");
  EXPECT_DOUBLE_EQ(calc_load_avg(), -1);
}

TEST_F(MachineSampling, UnreadableDiskIsReportedFullAndLoggedOnceUntilItRecovers) {
  std::string path = dir_.file("disk");
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(machine_.calcDisk(path.data()), 0);
  EXPECT_EQ(machine_.calcDisk(path.data()), 0);
  EXPECT_EQ(log.count_containing("Cannot get the free space of \"" + path + "\""), 1);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  long long disk = machine_.calcDisk(path.data());
  long long free = free_fs_blocks(path.c_str());
  EXPECT_GT(free, 0);
  EXPECT_NEAR(static_cast<double>(disk), static_cast<double>(free - 512), 100000.0);
  EXPECT_EQ(log.count_containing("can be read again"), 1);
  ASSERT_EQ(rmdir(path.c_str()), 0);
  EXPECT_EQ(machine_.calcDisk(path.data()), 0);
  EXPECT_EQ(log.count_containing("Cannot get the free space of \"" + path + "\""), 2);
}

TEST_F(MachineSampling, CustomMetricIsTheExitCodeOrOne) {
  struct Case {
    std::string command;
    int metric;
  };
  const Case cases[] = {
      {script("seven.sh", "exit 7"), 7},
      {script("args.sh", "exit $1") + " 42", 42},
      {script("signalled.sh", "kill -9 $$"), 1},
      {dir_.file("no-such-program"), 1},
      {dir_.file("dev"), 1},  // a directory is no program
      {"   ", 1},             // no word to run
  };
  for (const Case& c : cases) {
    std::string command = c.command;
    EXPECT_EQ(machine_.forkCustomMetric(command.data()), c.metric) << c.command;
  }
}

TEST_F(MachineSampling, CustomMetricThatRunsTooLongIsKilled) {
  std::string command = script("sleeps.sh", "exec sleep 300");
  machine_.polling_frequency = 1;
  LogCapture log(D_ALWAYS);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(machine_.forkCustomMetric(command.data()), 1);
  EXPECT_LT(elapsed_ms(started), 60000);
  EXPECT_EQ(log.count_containing("still ran after 1 seconds and was killed"), 1);
}

TEST_F(MachineSampling, PollSamplesAndFollowsTheStartExpression) {
  Startd daemon(1);
  use_start("LoadAvg < 0.5");
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  daemon.pollCounter = 4;
  machine_.evaluateLoad();  // the first poll: memory, but no START evaluation
  EXPECT_DOUBLE_EQ(machine_.load_average(), 0.75);
  EXPECT_EQ(machine_.free_real_memory(), 2);
  EXPECT_EQ(machine_.swap_space(), 60);
  EXPECT_EQ(machine_.first_evaluation, 0);
  EXPECT_EQ(machine_.mach_operating_system(), 2);
  EXPECT_EQ(daemon.pollCounter, 4);

  machine_.evaluateLoad();
  EXPECT_EQ(log.count_containing("START expression evaluation changes from TRUE to FALSE"), 1);
  EXPECT_EQ(machine_.start_result, 0);
  EXPECT_EQ(daemon.pollCounter, 0);
  daemon.pollCounter = 4;
  machine_.evaluateLoad();
  EXPECT_EQ(log.count_containing("START expression evaluation changes"), 1);
  EXPECT_EQ(daemon.pollCounter, 4);

  // Held polls evaluate nothing; while steps run memory waits for the report's refresh.
  machine_.hold_early_polls = 1;
  dir_.write("loadavg", "0.1 0.1 0.1\n");
  machine_.set_startd_state("Running");
  dir_.write("proc/meminfo", "MemTotal: 8192 kB\nMemFree: 4096 kB\n");
  fixture_now.tv_sec += 10;
  machine_.evaluateLoad();
  EXPECT_EQ(log.count_containing("START expression evaluation changes"), 1);
  EXPECT_EQ(machine_.free_real_memory(), 2);
  machine_.memoryRealVirtual();
  EXPECT_EQ(machine_.free_real_memory(), 4);
}

TEST_F(MachineSampling, UnevaluableStartForcesAReport) {
  Startd daemon(1);
  use_start("NoSuchAttribute > 1");
  machine_.evaluateLoad();
  daemon.pollCounter = 4;
  LogCapture log(D_FULLDEBUG);
  machine_.evaluateLoad();
  EXPECT_EQ(log.count_containing("Can't evaluate START expression, forcing an update"), 1);
  EXPECT_EQ(machine_.start_result, 1);
  EXPECT_EQ(daemon.pollCounter, 0);
}

TEST_F(MachineSampling, SwitchAdapterChangeMarksTheAdapters) {
  auto* adapter = new QmAdapter(QM_TYPE_SWITCH_ADAPTER);
  adapter->set_adapterName("sn0");
  adapter->set_windowCount(4);
  machine_.append_adapter(adapter);
  auto* plain = new QmAdapter(QM_TYPE_ADAPTER);
  plain->set_adapterName("en0");
  machine_.append_adapter(plain);
  machine_.evaluateSwitch();
  machine_.resetChangebits();
  machine_.evaluateSwitch();
  EXPECT_FALSE(machine_.isChanged(25003));
  plain->set_windowCount(9);  // not a switch adapter: not compared
  machine_.evaluateSwitch();
  EXPECT_FALSE(machine_.isChanged(25003));
  adapter->set_windowCount(3);
  machine_.evaluateSwitch();
  EXPECT_TRUE(machine_.isChanged(25003));
}

}  // namespace
