// The daemon's drain, flush, suspend and resume on the starter table from each combination of
// flags (new flags, state text, prestarter post, orders to the steps, the evaluation after a
// suspend), the step lock that the table-wide orders wait for, the I/O error mail that a resume
// lets go out again, a limit passed by a step without a starter, the local-machine rule of the
// master's orders, and the stop and resume error mails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "DaemonControlCommands.h"
#include "LogCapture.h"
#include "MailSink.h"
#include "StartdStepWorld.h"
#include "StarterProcess.h"
#include "TestSockets.h"
#include "qm/Log.h"

namespace {

enum Operation { DRAIN, FLUSH, SUSPEND, RESUME };

struct StateCase {
  const char* name;
  Operation operation;
  unsigned int before;
  unsigned int after;
  const char* state;  // the state text, "Idle" when the flags leave it as it was
  int post;           // the code posted to the prestarters, -1 none
  int signo;          // the signal the running step's starter gets, 0 none
  int evaluates;      // the steps are evaluated at once
};

std::ostream& operator<<(std::ostream& out, const StateCase& given) { return out << given.name; }

class DaemonStates : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    keywords_["SUSPEND"] = "F";
    keywords_["CONTINUE"] = "T";
    keywords_["VACATE"] = "F";
    keywords_["KILL"] = "F";
    keywords_["QMILL_ADMIN"] = "root";
  }

  // A listed step in the state with a live recording starter.
  StartdStep* listed_step(ContextRef<Job>& job, int number, int state) {
    job = make_job(number);
    StartdStep* step = step_of(*job);
    EXPECT_GT(start_waiting_starter(step), 0);
    EXPECT_EQ(daemon_->starterTable.addEntry(step), 1);
    step->change_state(state);
    return step;
  }

  // The code posted to the prestarter thread since the last call, or -1; the mark is cleared.
  int take_post() {
    Event& event = daemon_->starterTable.prestarterEvent;
    if (!event.isPosted()) return -1;
    int code = event.wait();
    event.reset();
    return code;
  }

  void run(Operation operation) {
    StarterTable& table = daemon_->starterTable;
    switch (operation) {
      case DRAIN: table.drain(StarterTable::DRAIN_ORDINARY); break;
      case FLUSH: table.flush(); break;
      case SUSPEND: table.suspend(); break;
      case RESUME: table.resume(); break;
    }
  }

  static void end_starter(StartdStep* step) {
    int rc = 0;
    startd::StarterProcess::signalIfOwn(step->starterPid, SIGKILL, rc);
    unsetenv("QM_RECORDER_WAIT");
  }
};

class DaemonStateTable : public DaemonStates, public ::testing::WithParamInterface<StateCase> {};

TEST_P(DaemonStateTable, OperationFromFlags) {
  const StateCase& given = GetParam();
  start_daemon();
  ContextRef<Job> running_job, idle_job;
  int state = (given.before & StarterTable::SUSPEND) ? StartdStep::STEP_SUSPENDED : StartdStep::STEP_RUNNING;
  StartdStep* running = listed_step(running_job, 31, state);
  // A listed step whose starter has not started gets no order from suspend or resume.
  idle_job = make_job(32);
  StartdStep* idle = step_of(*idle_job);
  if (given.operation != FLUSH) {
    ASSERT_EQ(daemon_->starterTable.addEntry(idle), 1);
  }
  daemon_->starterTable.Global_Status.store(given.before);
  take_post();

  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  run(given.operation);

  EXPECT_EQ(daemon_->starterTable.globalStatus(), given.after);
  string text("Idle");
  daemon_->starterTable.getGlobalStateInfo(text);
  EXPECT_STREQ(text.chars(), given.state);
  EXPECT_EQ(take_post(), given.post);
  std::string sent = "kill_starter: Sending signal " + std::to_string(given.signo) + " to starter " +
                     std::to_string(running->starterPid) + ".";
  EXPECT_EQ(log.count_containing("kill_starter: Sending signal"), given.signo != 0 ? 1 : 0);
  if (given.signo != 0) {
    EXPECT_EQ(log.count_containing(sent), 1);
  }
  EXPECT_EQ(log.count_containing("no starter process active"), 0) << "the step without a starter gets no order";
  EXPECT_EQ(log.count_containing("Evaluate_situation: doing pid"), given.evaluates);
  int state_after = state;
  if (given.operation == FLUSH) state_after = StartdStep::STEP_VACATING;
  if (given.operation == SUSPEND) state_after = StartdStep::STEP_SUSPENDED;
  if (given.operation == RESUME) state_after = StartdStep::STEP_RUNNING;
  EXPECT_EQ(running->state, state_after);
  EXPECT_EQ(idle->state, StartdStep::STEP_NEW);
  end_starter(running);
}

constexpr unsigned int kDrain = StarterTable::DRAIN;
constexpr unsigned int kFlush = StarterTable::FLUSH;
constexpr unsigned int kSuspend = StarterTable::SUSPEND;
constexpr unsigned int kSwitchTable = StarterTable::STARTD_DRAINED_ON_SWITCH_TABLE_ERROR;

INSTANTIATE_TEST_SUITE_P(
    Flags, DaemonStateTable,
    ::testing::Values(
        StateCase{"DrainFrom0", DRAIN, 0, kDrain, "Drain", 3, 0, 0},
        StateCase{"DrainFromDrain", DRAIN, kDrain, kDrain, "Drain", -1, 0, 0},
        StateCase{"DrainFromSuspend", DRAIN, kSuspend, kSuspend | kDrain, "Suspend", 3, 0, 0},
        StateCase{"DrainFromSuspendDrain", DRAIN, kSuspend | kDrain, kSuspend | kDrain, "Suspend", -1, 0, 0},
        StateCase{"DrainFromSwitchTable", DRAIN, kSwitchTable | kDrain, kDrain, "Drain", -1, 0, 0},
        StateCase{"FlushFrom0", FLUSH, 0, kFlush, "Flush", 3, SIGUSR2, 0},
        StateCase{"FlushFromDrain", FLUSH, kDrain, kDrain | kFlush, "Flush", 3, SIGUSR2, 0},
        StateCase{"FlushFromSuspend", FLUSH, kSuspend, kSuspend | kFlush, "Suspend", 3, SIGUSR2, 0},
        StateCase{"FlushFromSuspendDrain", FLUSH, kSuspend | kDrain, kSuspend | kDrain | kFlush, "Suspend", 3, SIGUSR2,
                  0},
        StateCase{"FlushFromSwitchTable", FLUSH, kSwitchTable | kDrain, kSwitchTable | kDrain | kFlush, "Flush", 3,
                  SIGUSR2, 0},
        StateCase{"SuspendFrom0", SUSPEND, 0, kSuspend, "Suspend", -1, SIGUSR1, 0},
        StateCase{"SuspendFromDrain", SUSPEND, kDrain, kDrain | kSuspend, "Suspend", -1, SIGUSR1, 0},
        StateCase{"SuspendFromSuspend", SUSPEND, kSuspend, kSuspend, "Suspend", -1, SIGUSR1, 0},
        StateCase{"SuspendFromSuspendDrain", SUSPEND, kSuspend | kDrain, kSuspend | kDrain, "Suspend", -1, SIGUSR1, 0},
        StateCase{"SuspendFromSwitchTable", SUSPEND, kSwitchTable | kDrain, kSwitchTable | kDrain | kSuspend,
                  "Suspend", -1, SIGUSR1, 0},
        StateCase{"ResumeFrom0", RESUME, 0, 0, "Idle", -1, 0, 0},
        StateCase{"ResumeFromDrain", RESUME, kDrain, 0, "Idle", 2, 0, 0},
        StateCase{"ResumeFromSuspend", RESUME, kSuspend, 0, "Idle", -1, SIGCONT, 1},
        StateCase{"ResumeFromSuspendDrain", RESUME, kSuspend | kDrain, 0, "Idle", 2, SIGCONT, 1},
        StateCase{"ResumeFromSwitchTable", RESUME, kSwitchTable | kDrain, 0, "Idle", 2, 0, 0}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// The table-wide suspend gives its order under the step's write lock: while somebody else holds
// it, the step is not touched, and the order follows once the lock is free.
TEST_F(DaemonStates, SuspendWaitsForTheStepLock) {
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = listed_step(job, 33, StartdStep::STEP_RUNNING);
  LogCapture log(D_ALWAYS);
  const char* signature = "DaemonStates test";
  Step::writeLock(step, signature);
  std::thread suspender([&] { daemon_->starterTable.suspend(); });
  ASSERT_TRUE(eventually([&] { return log.count_containing("Got SUSPEND command.") == 1; }));
  ASSERT_TRUE(eventually([&] { return daemon_->starterTable.globalStatus() == StarterTable::SUSPEND; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(step->state, StartdStep::STEP_RUNNING);
  EXPECT_EQ(log.count_containing("Called suspend_order()"), 0);
  Step::unlock(step, signature);
  suspender.join();
  EXPECT_EQ(step->state, StartdStep::STEP_SUSPENDED);
  EXPECT_EQ(log.count_containing("kill_starter: Sending signal 10 to starter"), 1);
  end_starter(step);
}

// An I/O error mails once; a resume lets the next one mail again (and ends the drain it caused).
TEST_F(DaemonStates, ResumeLetsTheNextIoErrorMailAgain) {
  start_daemon();
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  daemon_->handleIOerror();
  ASSERT_TRUE(eventually([&] { return log.count_containing("Got DRAIN command.") == 1; }));
  daemon_->handleIOerror();
  ASSERT_TRUE(eventually([&] { return log.count_containing("Got DRAIN command.") == 2; }));
  EXPECT_EQ(mails_in(dir_.file("log")).size(), 1u);
  daemon_->switchTableErrorHandled = 1;
  daemon_->starterTable.resume();
  EXPECT_EQ(daemon_->ioErrorHandled.load(), 0);
  EXPECT_EQ(daemon_->switchTableErrorHandled.load(), 0);
  EXPECT_EQ(daemon_->starterTable.globalStatus(), 0u);
  daemon_->handleIOerror();
  ASSERT_TRUE(eventually([&] { return log.count_containing("Got DRAIN command.") == 3; }));
  EXPECT_EQ(mails_in(dir_.file("log")).size(), 2u);
}

// A limit passed by a step whose starter is gone: the step is removed and its status forwarded,
// the step lock given up for the forwarding and held again afterwards.
TEST_F(DaemonStates, LimitOfAStepWithoutStarterRemovesIt) {
  start_daemon();
  ContextRef<Job> job = make_job(35, -1, "small", 1, Status::RUNNING);
  StartdStep* step = step_of(*job);
  ASSERT_EQ(daemon_->starterTable.addEntry(step), 1);
  LogCapture log(D_ALWAYS | D_STARTD | D_FULLDEBUG);
  QmLimit limit(QmLimit::WALL_CLOCK, 5, 3);
  const char* signature = "DaemonStates test";
  Step::writeLock(step, signature);
  step->redline_cpu(2, "Hard Wall Clock", 5, limit);
  EXPECT_EQ(step->status->code, Status::REMOVED);
  // The lock is held again: another thread cannot take it until it is released here.
  std::atomic<int> taken{0};
  std::thread other([&] {
    Step::writeLock(step, "other thread");
    taken = 1;
    Step::unlock(step, "other thread");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(taken.load(), 0);
  Step::unlock(step, signature);
  other.join();
  EXPECT_EQ(log.count_containing("startd: Children of starter 0 exceeded the Hard Wall Clock limit of 5"), 1);
  EXPECT_EQ(log.count_containing("redline_cpu: no starter process active for step host.35.0."), 1);
  EXPECT_EQ(log.count_containing("JOB_STATUS: Job host.35.0 Status = "), 1) << "the status is forwarded";
}

// The master's daemon orders come from this machine only: the header must name it and the
// connection must come from one of its addresses.
TEST_F(DaemonStates, DaemonOrdersAreTakenFromTheLocalMachineOnly) {
  start_daemon();
  Machine* local = Machine::get_machine(daemon_->localHostName().chars());
  Machine* other = Machine::get_machine("otherhost.example");
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int client = test_sockets::connect_tcp(ntohs(address.sin_port));
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  LogCapture log(D_ALWAYS);
  EXPECT_EQ(LocalDaemonOrder::fromLocalMachine(45, local, pair[0]), 1);
  EXPECT_EQ(LocalDaemonOrder::fromLocalMachine(45, local, accepted), 1) << "a loopback connection";
  EXPECT_EQ(LocalDaemonOrder::fromLocalMachine(46, other, accepted), 0);
  EXPECT_EQ(log.count_containing("Refused transaction 46 from otherhost.example: not the local machine"), 1);
  EXPECT_EQ(LocalDaemonOrder::fromLocalMachine(47, local, -1), 0);
  EXPECT_EQ(log.count_containing("Refused transaction 47 from " + std::string(local->name().chars()) +
                                 ": the connection does not come from this machine."),
            1);
  for (int fd : {pair[0], pair[1], listener, client, accepted}) close(fd);
  local->rel_ref(nullptr);
  other->rel_ref(nullptr);
}

// --- Stop and resume error mails ------------------------------------------------------------------------

struct MailCase {
  const char* name;
  bool stop;
  int rc;
  const char* first;
  const char* second;  // empty: no second line
};

std::ostream& operator<<(std::ostream& out, const MailCase& given) { return out << given.name; }

class StopResumeMail : public DaemonStates, public ::testing::WithParamInterface<MailCase> {};

TEST_P(StopResumeMail, NamesTheStepTheMachineTheReasonAndTheLogTail) {
  const MailCase& given = GetParam();
  start_daemon();
  // The daemon's own log, whose last lines the mail quotes.
  ASSERT_EQ(daemon_->init_log(), 0);
  for (int i = 1; i <= 25; ++i) dprintfx(D_ALWAYS, 0, "daemon line %d\n", i);
  ContextRef<Job> job = make_job(34);
  StartdStep* step = step_of(*job);
  std::string logged;
  {
    LogCapture log(D_ALWAYS | D_STARTD);
    if (given.stop) {
      step->stopRC = static_cast<StartdStep::rc_stop_resume>(given.rc);
      step->stopErrorMail();
    } else {
      step->resumeRC = static_cast<StartdStep::rc_stop_resume>(given.rc);
      step->resumeErrorMail();
    }
    EXPECT_EQ(log.count_containing(given.stop ? "Reporting job suspension failure to administrators."
                                              : "Reporting job resumption failure to administrators."),
              1);
  }
  std::vector<std::string> sent = mails_in(dir_.file("log"));
  ASSERT_EQ(sent.size(), 1u);
  const std::string& mail = sent[0];
  EXPECT_NE(mail.find("To: root"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: Quarrymill Problem\n"), std::string::npos) << mail;
  std::string first = std::string("Step host.34.0 ") + given.first + "switch on machine " +
                      machine_->name().chars() + ".\n";
  size_t at = mail.find(first);
  ASSERT_NE(at, std::string::npos) << mail;
  std::string after = mail.substr(at + first.size());
  if (given.second[0] != '\0') {
    EXPECT_EQ(after.rfind(given.second, 0), 0u) << mail;
  } else {
    EXPECT_NE(after.rfind("The ", 0), 0u) << "no second line: " << mail;
  }
  EXPECT_NE(mail.find("daemon line 25\n"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("daemon line 5\n"), std::string::npos) << "only the log's tail: " << mail;
}

INSTANTIATE_TEST_SUITE_P(
    Results, StopResumeMail,
    ::testing::Values(
        MailCase{"StopProcesses", true, 2, "cannot be swapped out for a context\n",
                 "The process tracking kernel extension was unable to stop\nthe job step's processes.\n"},
        MailCase{"StopAdapters", true, 1, "cannot be swapped out for a context\n",
                 "The job step's adapter windows could not be disabled.\n"},
        MailCase{"StopOther", true, 0, "cannot be swapped out for a context\n", ""},
        MailCase{"ResumeProcesses", false, 2, "cannot be swapped in for a context\n",
                 "The process tracking kernel extension was unable to continue\nthe job step's processes.\n"},
        MailCase{"ResumeAdapters", false, 1, "cannot be swapped in for a context\n",
                 "The job step's adapter windows could not be enabled.\n"},
        MailCase{"ResumeOther", false, 3, "cannot be swapped in for a context\n", ""}),
    [](const ::testing::TestParamInfo<MailCase>& info) { return std::string(info.param.name); });

}  // namespace
