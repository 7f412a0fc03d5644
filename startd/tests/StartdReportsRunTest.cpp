// The real Qmill_startd reporting to this machine's collector: the collector peer records what
// arrives and answers 120 as each test tells it. Start-up (120, then the first 20), the periodic
// reports, the scheduler-type check, reconfiguration on SIGHUP, shutdown on SIGTERM and the end on
// SIGINT, SIGQUIT and when the daemon is orphaned; and the central manager's time-out notice to
// the master from a daemon object in this process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "CentralManagerRun.h"
#include "LogCapture.h"
#include "Startd.h"
#include "StartdMachine.h"
#include "StartdRunWorld.h"
#include "qm/Element.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/Semaphore.h"
#include "qm/Stream.h"
#include "qm/Thread.h"

namespace {

using startd_run::exit_code;

class StartdReports : public StartdWorld {
 protected:
  void SetUp() override {
    StartdWorld::SetUp();
    use_local_central_manager();
    keywords_["STARTD_DEBUG"] = "D_STARTD D_FULLDEBUG";
  }

  // The collector peer with its answer to 120, then the daemon, serving.
  void start_reporting(const std::string& reply) {
    write_config();
    ASSERT_TRUE(start_collector_peer(reply));
    ASSERT_TRUE(start({"-f", "-c", dir_.file("comm")}));
    ASSERT_TRUE(wait_serving());
  }

  bool peer_gets(int code, int count = 1) {
    return eventually([&] { return peer_count(code) >= count; }, std::chrono::seconds(30));
  }

  // The mail files of the file sink.
  std::vector<std::string> mails() {
    std::vector<std::string> found;
    DIR* dir = opendir(dir_.file("log").c_str());
    if (dir == nullptr) return found;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind("mail.", 0) == 0) found.push_back(ScratchDir::read(dir_.file("log/" + name)));
    }
    closedir(dir);
    return found;
  }

  // The log's last line, without its time header.
  std::string last_line() {
    std::string text = log();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
  }
};

TEST_F(StartdReports, StartUpSends120ThenTheFirstReport) {
  start_reporting("17038:3 17080:0");
  ASSERT_TRUE(peer_gets(20)) << everything();
  std::vector<int> codes = peer_codes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[0], 120) << everything();
  EXPECT_EQ(codes[1], 20) << everything();
  EXPECT_TRUE(log_holds("Central Manager scheduler type, QM_DEFAULT, matches local scheduler type, QM_DEFAULT."))
      << everything();
  EXPECT_EQ(log().find("Initiating shutdown."), std::string::npos) << everything();
}

// The machine in the body of the last report of the code the collector peer recorded, decoded as
// the central manager decodes it (under the report's route flag); null when there is none.
Machine* last_reported_machine(const std::string& record, int code, unsigned int route_flag) {
  std::string marker = "code " + std::to_string(code) + " body ";
  size_t at = record.rfind(marker);
  if (at == std::string::npos) return nullptr;
  std::istringstream fields(record.substr(at + marker.size()));
  int size = 0;
  std::string hex;
  fields >> size >> hex;
  if (static_cast<int>(hex.size()) != 2 * size) return nullptr;
  std::string bytes;
  for (int i = 0; i < size; ++i) bytes += static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  datum buffer{bytes.data(), size};
  QmStream stream(&buffer, NetStream::DECODE);
  stream.setRouteFlag(route_flag);
  Element* element = nullptr;
  if (!Element::route_decode(stream, element)) return nullptr;
  Machine* machine = dynamic_cast<Machine*>(element);
  if (machine == nullptr) {
    if (element != nullptr) element->deallocate();
    return nullptr;
  }
  machine->get_ref(nullptr);
  return machine;
}

// With POLLING_FREQUENCY 2 and POLLS_PER_UPDATE 3 a report goes out every third poll, about every
// 6 s: three reports take at least two periods, and the polls in between report nothing. The
// report names the machine idle and carries its architecture and system, free memory in MB, the
// load average and the free disk of the execute directory and /tmp.
TEST_F(StartdReports, ReportsEveryPollsPerUpdatePolls) {
  keywords_["POLLING_FREQUENCY"] = "2";
  keywords_["POLLS_PER_UPDATE"] = "3";
  start_reporting("17038:3 17080:0");
  ASSERT_TRUE(peer_gets(20)) << everything();
  auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer_gets(20, 3)) << everything();
  EXPECT_GE(elapsed_ms(first), 10000) << everything();
  EXPECT_TRUE(log_holds("Set POLLING_FREQENCY to 2")) << everything();
  EXPECT_TRUE(log_holds("Set POLLS_PER_UPDATE to 3")) << everything();

  Machine* reported = last_reported_machine(ScratchDir::read(dir_.file("collector.record")), 20, 0x43000014u);
  ASSERT_NE(reported, nullptr) << ScratchDir::read(dir_.file("collector.record"));
  struct utsname system;
  ASSERT_EQ(uname(&system), 0);
  EXPECT_EQ(std::string(reported->architecture().chars()), system.machine);
  EXPECT_EQ(std::string(reported->opsys().chars()), system.sysname);
  EXPECT_EQ(std::string(reported->startd_state().chars()), "Idle");
  long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  long long total_mb = static_cast<long long>(pages) * page_size / (1024 * 1024);
  EXPECT_GT(reported->free_real_memory(), 0);
  EXPECT_LE(reported->free_real_memory(), total_mb + 1);
  EXPECT_GE(reported->load_average(), 0.0);
  EXPECT_GT(reported->disk(), 0);
  EXPECT_GT(reported->tmp(), 0);
  reported->rel_ref(nullptr);
}

TEST_F(StartdReports, SchedulerTypeMismatchShutsDown) {
  start_reporting("17038:2 17080:0");
  int status = daemon_.wait(60000);
  EXPECT_EQ(exit_code(status), 0) << everything();
  std::string text = log();
  EXPECT_NE(text.find("Central Manager scheduler type, API, does not match local scheduler type, QM_DEFAULT."),
            std::string::npos)
      << everything();
  EXPECT_NE(text.find("Initiating shutdown."), std::string::npos) << everything();
  EXPECT_TRUE(peer_gets(27)) << everything();
  EXPECT_NE(last_line().find("Shutdown completed. Exiting now."), std::string::npos) << everything();
}

// A reply that carries only the scheduler type is checked for that alone: the absent preemption
// type is no mismatch.
TEST_F(StartdReports, ReplyWithoutPreemptTypeKeepsRunning) {
  keywords_["SCHEDULER_TYPE"] = "BACKFILL";
  start_reporting("17038:1");
  EXPECT_TRUE(log_holds("Central Manager scheduler type, BACKFILL, matches local scheduler type, BACKFILL."))
      << everything();
  ASSERT_TRUE(peer_gets(20)) << everything();
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
  EXPECT_EQ(log().find("Initiating shutdown."), std::string::npos) << everything();
  EXPECT_EQ(log().find("preempt support type"), std::string::npos) << everything();
}

TEST_F(StartdReports, SigtermReportsAndEndsWithZero) {
  start_reporting("17038:3 17080:0");
  ASSERT_TRUE(peer_gets(20)) << everything();
  ASSERT_EQ(daemon_.signal(SIGTERM), 0);
  // A second SIGTERM during the shutdown changes nothing.
  ASSERT_TRUE(log_holds("Qmill_startd shutting down now.")) << everything();
  daemon_.signal(SIGTERM);
  int status = daemon_.wait(60000);
  EXPECT_EQ(exit_code(status), 0) << everything();
  std::string text = log();
  EXPECT_GE(count_of(text, "Received SIGTERM, killing child processes."), 1) << everything();
  EXPECT_EQ(count_of(text, "Qmill_startd shutting down now."), 1) << everything();
  EXPECT_NE(text.find("Queued work completed. Exiting now."), std::string::npos) << everything();
  // The peer records after the daemon let go of the connection.
  EXPECT_TRUE(peer_gets(27)) << everything();
  EXPECT_EQ(peer_count(27), 1) << everything();
  EXPECT_NE(last_line().find("Shutdown completed. Exiting now."), std::string::npos) << everything();
}

// Without an answering central manager the report of the shutdown waits behind the resent 120;
// the shutdown does not wait for it for ever.
TEST_F(StartdReports, SigtermWithoutCentralManagerStillEnds) {
  write_config();
  ASSERT_TRUE(start({"-f", "-c", dir_.file("comm")}));
  ASSERT_TRUE(wait_serving());
  ASSERT_EQ(daemon_.signal(SIGTERM), 0);
  int status = daemon_.wait(90000);
  EXPECT_EQ(exit_code(status), 0) << everything();
  EXPECT_NE(last_line().find("Shutdown completed. Exiting now."), std::string::npos) << everything();
}

class StartdImmediateEnd : public StartdReports, public ::testing::WithParamInterface<int> {};

TEST_P(StartdImmediateEnd, EndsWithOneWithoutShutdown) {
  start_reporting("17038:3 17080:0");
  ASSERT_TRUE(peer_gets(20)) << everything();
  ASSERT_EQ(daemon_.signal(GetParam()), 0);
  int status = daemon_.wait(30000);
  EXPECT_EQ(exit_code(status), 1) << everything();
  EXPECT_EQ(log().find("shutting down now."), std::string::npos) << everything();
  EXPECT_EQ(peer_count(27), 0) << everything();
  EXPECT_TRUE(log().find(GetParam() == SIGINT ? "Received SIGINT." : "SIGQUIT occurred, shutting down startd.") !=
              std::string::npos)
      << everything();
}

INSTANTIATE_TEST_SUITE_P(Signals, StartdImmediateEnd, ::testing::Values(SIGINT, SIGQUIT));

// SIGHUP rereads the configuration, sends a new 120 and reports at once. POLLS_PER_UPDATE 0 at
// that reading keeps the value in force; START turned false is noticed by the next poll.
TEST_F(StartdReports, SighupRereadsAndReports) {
  keywords_["POLLS_PER_UPDATE"] = "1000";
  start_reporting("17038:3 17080:0");
  ASSERT_TRUE(peer_gets(20)) << everything();
  int reports = peer_count(20);
  keywords_["POLLS_PER_UPDATE"] = "0";
  keywords_["START"] = "F";
  write_config();
  ASSERT_EQ(daemon_.signal(SIGHUP), 0);
  EXPECT_TRUE(log_holds("SIGHUP occurred.")) << everything();
  EXPECT_TRUE(log_holds("Rereading configuration files.")) << everything();
  EXPECT_TRUE(peer_gets(120, 2)) << everything();
  EXPECT_TRUE(peer_gets(20, reports + 1)) << everything();
  EXPECT_TRUE(log_holds("Invalid \"POLLS_PER_UPDATE\". Using default.")) << everything();
  EXPECT_EQ(count_of(log(), "Set POLLS_PER_UPDATE to 1000"), 2) << everything();
  EXPECT_TRUE(log_holds("START expression evaluation changes from TRUE to FALSE")) << everything();
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

// A prolog that a later reading finds not executable drains the daemon and mails the
// administrators once per reading; the daemon keeps running.
TEST_F(StartdReports, SighupWithBrokenPrologDrainsAndMails) {
  std::string prolog = dir_.write("prolog", "#!/bin/sh\n");
  chmod(prolog.c_str(), 0755);
  keywords_["JOB_PROLOG"] = prolog;
  keywords_["QMILL_ADMIN"] = "root";
  start_reporting("17038:3 17080:0");
  ASSERT_TRUE(peer_gets(20)) << everything();
  chmod(prolog.c_str(), 0644);
  ASSERT_EQ(daemon_.signal(SIGHUP), 0);
  EXPECT_TRUE(log_holds("Access error for prolog program, " + prolog + ". errno = 13: ")) << everything();
  EXPECT_TRUE(log_holds(", draining node.")) << everything();
  EXPECT_TRUE(log_holds("Got DRAIN command.")) << everything();
  ASSERT_TRUE(eventually([&] { return mails().size() == 1; })) << everything();
  std::string mail = mails()[0];
  EXPECT_NE(mail.find("Subject: Quarrymill Reconfig Problem"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Error accessing job_prolog file: \"" + prolog + "\""), std::string::npos) << mail;
  ASSERT_EQ(daemon_.signal(SIGHUP), 0);
  EXPECT_TRUE(peer_gets(120, 3)) << everything();
  EXPECT_TRUE(eventually([&] { return mails().size() == 2; })) << everything();
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

// Started from a shell that ends at once, the daemon's parent becomes process 1 (when no child
// subreaper takes it): it reports its shutdown and ends.
TEST_F(StartdReports, OrphanedDaemonShutsDown) {
  write_config();
  ASSERT_TRUE(start_collector_peer("17038:3 17080:0"));
  std::string pid_file = dir_.file("orphan.pid");
  std::string command = std::string(startd_run::kStartd) + " -f -c " + dir_.file("comm") + " >/dev/null 2>" +
                        dir_.file("startd.err") + " & echo $! > " + pid_file;
  TestProcess shell;
  std::string why;
  ASSERT_EQ(shell.start({"/bin/sh", "-c", command}, "", "", why), 0) << why;
  ASSERT_EQ(exit_code(shell.wait(30000)), 0);
  pid_t pid = std::stoi(ScratchDir::read(pid_file));
  // The state and the parent of a process ("" and -1 once it is gone).
  auto state_of = [](pid_t child, int& ppid) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    std::string state;
    ppid = -1;
    if (close == std::string::npos) return state;
    std::istringstream rest(text.substr(close + 2));
    rest >> state >> ppid;
    return state;
  };
  int parent = -1;
  state_of(pid, parent);
  if (parent != 1) {
    kill(pid, SIGKILL);
    GTEST_SKIP() << "the orphan's parent is " << parent << ", not process 1 (a child subreaper is set)";
  }
  bool ended = eventually([&] {
    std::string state = state_of(pid, parent);
    return state.empty() || state == "Z";
  }, std::chrono::seconds(60));
  if (!ended) kill(pid, SIGKILL);
  EXPECT_TRUE(ended) << everything();
  EXPECT_NE(log().find("Qmill_startd has been orphaned! startd will shutdown."), std::string::npos) << everything();
  // The peer records after the daemon let go of the connection.
  EXPECT_TRUE(peer_gets(27)) << everything();
  EXPECT_EQ(peer_count(27), 1) << everything();
  EXPECT_NE(last_line().find("Shutdown completed. Exiting now."), std::string::npos) << everything();
}

}  // namespace

namespace {

// The daemon object in this process tells the master's stand-in (qm_master_peer, on
// MASTER_STREAM_PORT) that the central manager timed out, once the time is above the threshold:
// CENTRAL_MANAGER_HEARTBEAT_INTERVAL times CENTRAL_MANAGER_TIMEOUT seconds.
TEST_F(StartdWorld, CentralManagerTimeoutReachesTheMaster) {
  keywords_["CENTRAL_MANAGER_HEARTBEAT_INTERVAL"] = "10";
  keywords_["CENTRAL_MANAGER_TIMEOUT"] = "2";
  write_config();
  setenv("QM_MASTER_PEER_RECORD", dir_.file("master.record").c_str(), 1);
  TestProcess master;
  std::string why;
  ASSERT_EQ(master.start({QM_MASTER_PEER, "-f"}, dir_.file("master.out"), dir_.file("master.err"), why), 0) << why;
  int port = std::stoi(keywords_["MASTER_STREAM_PORT"]);
  ASSERT_TRUE(eventually([&] { return test_sockets::connects_tcp(port); }));

  Machine::_allocFcn = StartdMachine::createStartdMachine;
  {
    LogCapture log(D_ALWAYS);
    Startd daemon(1);
    SemaphoreConfig::p();
    daemon.init_params();
    SemaphoreConfig::v();
    ASSERT_EQ(daemon.cmRecoveryThreshold(), 20);
    daemon.cmRecovery("cmhost", 20);
    EXPECT_EQ(log.count_containing("cmRecovery:"), 0);
    daemon.cmRecovery("cmhost", 25);
    EXPECT_EQ(log.count_containing("cmRecovery: CM \"cmhost\" timed out after 25 seconds."), 1);
    // The name as an XDR string: its length, then the bytes padded to four.
    EXPECT_TRUE(eventually([&] {
      return ScratchDir::read(dir_.file("master.record")).find("code 66 body 12 00000006636d686f73740000") !=
             std::string::npos;
    })) << ScratchDir::read(dir_.file("master.record")) << ScratchDir::read(dir_.file("master.err"));
    EXPECT_TRUE(eventually([] { return Thread::running_thread_count() == 0; }));
  }
  Machine::_allocFcn = nullptr;
  master.stop(SIGTERM, 10000);
}

}  // namespace

namespace {

// The real central manager (Qmill_negotiator) on this machine, reading a keyword file of its own
// (the same one unless a test changes it before the start).
class StartdWithCentralManager : public StartdReports {
 protected:
  void TearDown() override {
    StartdReports::TearDown();
    if (central_manager_.process().running()) central_manager_.process().stop(SIGKILL, 5000);
  }

  // The central manager with these keywords over the daemon's, serving; then the daemon.
  void start_both(const std::map<std::string, std::string>& central_manager_keywords = {}) {
    keywords_["NEGOTIATOR_LOG"] = dir_.file("log/NegotiatorLog");
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG";
    std::map<std::string, std::string> daemon_keywords = keywords_;
    for (const auto& entry : central_manager_keywords) keywords_[entry.first] = entry.second;
    write_config();
    keywords_ = daemon_keywords;
    ASSERT_TRUE(central_manager_.start(std::stoi(keywords_["COLLECTOR_STREAM_PORT"])));
    write_config();
    ASSERT_TRUE(start({"-f", "-c", dir_.file("comm")}));
    ASSERT_TRUE(wait_serving());
  }

  std::string cm_log() { return central_manager_.log(); }
  // What the test client prints for the central manager's machine query (32, every machine).
  std::string machine_query() {
    return central_manager_.machine_query(munge_, std::stoi(keywords_["NEGOTIATOR_STREAM_PORT"]));
  }
  bool cm_log_holds(const std::string& text, int count = 1) { return central_manager_.log_holds(text, count); }
  std::string both() { return everything() + "\ncentral manager log:\n" + cm_log(); }

  RunningCentralManager central_manager_{dir_, dir_.file("comm")};
  TestProcess& negotiator_ = central_manager_.process();
};

TEST_F(StartdWithCentralManager, StartsReportsAndShutsDown) {
  // The machine query shows only machines the configuration names.
  admin_ += std::string("[machine ") + local_host_name().chars() + "]\n";
  start_both();
  ASSERT_TRUE(cm_log_holds("Marking startd available in machine object for ")) << both();
  std::string text = cm_log();
  size_t adapters = text.find("Got SendAllAdapters command from ");
  ASSERT_NE(adapters, std::string::npos) << both();
  EXPECT_LT(adapters, text.find("Marking startd available in machine object for ")) << both();
  EXPECT_EQ(text.find("Cannot receive update info from startd at"), std::string::npos) << both();
  EXPECT_TRUE(log_holds("matches local scheduler type, QM_DEFAULT.")) << both();

  // The central manager's machine query shows what the report carried: this host's architecture
  // and system.
  struct utsname system;
  ASSERT_EQ(uname(&system), 0);
  const std::string attributes = std::string(" arch=") + system.machine + " opsys=" + system.sysname + " state=Idle";
  std::string shown;
  EXPECT_TRUE(eventually([&] {
    shown = machine_query();
    return shown.find(attributes) != std::string::npos;
  })) << shown << both();

  ASSERT_EQ(daemon_.signal(SIGTERM), 0);
  EXPECT_EQ(exit_code(daemon_.wait(60000)), 0) << both();
  EXPECT_TRUE(cm_log_holds("STARTD shutdown for \"")) << both();
  EXPECT_EQ(negotiator_.wait(0), -1) << both();
}

// With POLLING_FREQUENCY 2 and POLLS_PER_UPDATE 3 and no steps the central manager hears from
// the daemon about every 6 s.
TEST_F(StartdWithCentralManager, PeriodicReportsReachTheCentralManager) {
  keywords_["POLLING_FREQUENCY"] = "2";
  keywords_["POLLS_PER_UPDATE"] = "3";
  start_both();
  ASSERT_TRUE(cm_log_holds("STARTD update for \"")) << both();
  auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(cm_log_holds("STARTD update for \"", 3)) << both();
  EXPECT_GE(elapsed_ms(first), 10000) << both();
  EXPECT_EQ(cm_log().find("Cannot receive update info from startd at"), std::string::npos) << both();
}

TEST_F(StartdWithCentralManager, SchedulerTypeMismatchShutsDown) {
  start_both({{"SCHEDULER_TYPE", "API"}});
  EXPECT_EQ(exit_code(daemon_.wait(60000)), 0) << both();
  EXPECT_NE(log().find("Central Manager scheduler type, API, does not match local scheduler type, QM_DEFAULT."),
            std::string::npos)
      << both();
  EXPECT_NE(log().find("Initiating shutdown."), std::string::npos) << both();
  EXPECT_TRUE(cm_log_holds("STARTD shutdown for \"")) << both();
  EXPECT_NE(last_line().find("Shutdown completed. Exiting now."), std::string::npos) << both();
}

}  // namespace
