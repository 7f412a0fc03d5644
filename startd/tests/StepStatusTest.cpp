// A step's status and end, and its reports to the schedd (63, 60, 115): the daemon object in this
// process, with a private munged, sends to qm_schedd_side in its listening mode, which answers
// and records every report it receives.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MungeFixture.h"
#include "ScheddReports.h"
#include "StartdStepWorld.h"
#include "StarterTable.h"
#include "TestSockets.h"
#include "qm/StatusFile.h"

namespace {

std::string this_host() {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  return host;
}

// The schedd's port for the whole test program: a machine's schedd queue keeps the port it was
// made with, and the machines live as long as the process.
int schedd_port() {
  static const int port = test_sockets::free_ports(1)[0];
  return port;
}

// One line of a listener's record.
struct Report {
  int code = 0;
  std::string step;
  int status = 0;
  int exit = 0;
  int dispatch = 0;
  int answer = 0;
};

// The captured lines, for failure messages.
std::string joined(const LogCapture& log) {
  std::string text;
  for (const std::string& line : log.lines()) text += line;
  return text;
}

}  // namespace

class StepStatus : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    keywords_["MUNGE_SOCKET"] = munge_.socket();
    keywords_["SCHEDD_STREAM_PORT"] = std::to_string(schedd_port());
    keywords_["IO_TIMEOUT"] = "10";
    StatusFile::install_status_hooks();
  }

  // The daemon object with its execute and terminated directories.
  void start() {
    start_daemon();
    daemon_->cleanup_execute_dir();
  }

  void TearDown() override {
    for (auto& listener : listeners_) listener->stop(SIGTERM, 5000);
    StartdStepWorld::TearDown();
  }

  // A listening schedd at the port (the configuration's SCHEDD_STREAM_PORT), recording into
  // record_path(port); it listens on return.
  void start_listener(int port, std::vector<std::string> options = {}) {
    std::string text = ScratchDir::read(getenv("QMILL_CONFIG"));
    text += "SCHEDD_STREAM_PORT = " + std::to_string(port) + "\n";
    std::string config = dir_.write("listener_config." + std::to_string(port), text);
    std::vector<std::string> argv = {QM_SCHEDD_SIDE, "--listen", record_path(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string saved = getenv("QMILL_CONFIG");
    setenv("QMILL_CONFIG", config.c_str(), 1);
    listeners_.push_back(std::make_unique<TestProcess>());
    std::string why;
    int started = listeners_.back()->start(argv, dir_.file("listener.out"), dir_.file("listener.err"), why);
    setenv("QMILL_CONFIG", saved.c_str(), 1);
    ASSERT_EQ(started, 0) << why;
    ASSERT_TRUE(eventually([&] { return test_sockets::connects_tcp(port); }))
        << ScratchDir::read(dir_.file("listener.err"));
  }

  std::string record_path(int port) { return dir_.file("schedd.record." + std::to_string(port)); }

  std::vector<Report> reports(int port = schedd_port()) {
    std::vector<Report> found;
    std::ifstream in(record_path(port));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string word;
      Report report;
      // The Status's last message, when there is one, ends the line.
      while (words >> word && word != "message") {
        if (word == "code") words >> report.code;
        if (word == "step") words >> report.step;
        if (word == "status") words >> report.status;
        if (word == "exit") words >> report.exit;
        if (word == "dispatch") words >> report.dispatch;
        if (word == "answer") words >> report.answer;
      }
      found.push_back(report);
    }
    return found;
  }
  std::vector<Report> reports_of(int code, const std::string& step, int port = schedd_port()) {
    std::vector<Report> found;
    for (const Report& report : reports(port)) {
      if (report.code == code && report.step == step) found.push_back(report);
    }
    return found;
  }
  bool received(int code, const std::string& step, int status, int port = schedd_port()) {
    return eventually([&] {
      for (const Report& report : reports_of(code, step, port)) {
        if (report.status == status) return true;
      }
      return false;
    });
  }

  // A job of this host's schedd whose step is admitted: status file written, listed.
  StartdStep* listed_step(ContextRef<Job>& job, int number, Status::state_code code) {
    job = make_job(number);
    job->setScheddHost(this_host().c_str());
    StartdStep* step = step_of(*job);
    step->dispatch_time = 1700000000 + number;
    EXPECT_EQ(step->initialize(), 0);
    EXPECT_EQ(step->accept_start_job_request(), 1);
    EXPECT_EQ(daemon_->starterTable.addEntry(step), 1);
    step->status->state(code);
    return step;
  }

  static void forward(StartdStep* step, bool always = false) {
    step->statusLockWrite("test");
    if (always) {
      step->processStatusAlways();
    } else {
      step->processStatus();
    }
    step->statusUnlock("test");
  }

  bool listed(const std::string& id) {
    StepJobRef held(daemon_->starterTable.getEntry(string(id.c_str())), StepJobRef::ADOPT, "test");
    return held.get() != nullptr;
  }
  bool file_exists(const std::string& path) { return access(dir_.file(path).c_str(), F_OK) == 0; }

  MungeFixture munge_;
  std::vector<std::unique_ptr<TestProcess>> listeners_;
};

TEST_F(StepStatus, FinalReportSendsTotalsThenStatusAndTheStepLeavesWithItsFiles) {
  start();
  start_listener(schedd_port());
  ContextRef<Job> job;
  StartdStep* step = listed_step(job, 1, Status::COMPLETED);
  std::string id = step->id().chars();
  step->status->exit_status = 3 << 8;
  step->status->job_usage.usage.utime_sec = 7;
  step->statusLockWrite("test");
  daemon_->starterTable.receive_status(step);
  step->statusUnlock("test");
  ASSERT_TRUE(received(63, id, Status::COMPLETED));
  std::vector<Report> all = reports();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].code, 60);
  EXPECT_EQ(all[1].exit, 3 << 8);
  EXPECT_EQ(all[1].dispatch, 1700000001);
  EXPECT_FALSE(listed(id));
  EXPECT_TRUE(file_exists("execute/terminated/job_status." + id));
  EXPECT_TRUE(file_exists("execute/terminated/job_usage." + id));
  EXPECT_FALSE(file_exists("execute/job_status." + id));
  EXPECT_FALSE(file_exists("execute/job_usage." + id));
  // The starter's report became the step's best usage, with the last event.
  EXPECT_EQ(step->dispatchUsage->step_usage.usage.utime_sec, 7);
  ASSERT_GE(step->dispatchUsage->events.size(), 1);
  EXPECT_EQ(std::string(step->dispatchUsage->events[step->dispatchUsage->events.size() - 1].text.chars()),
            "completed");
}

TEST_F(StepStatus, ReadyAfterRunningStaysHereAndAReadyOfARunningStepTravelsAsRunning) {
  start();
  start_listener(schedd_port());
  ContextRef<Job> job;
  StartdStep* step = listed_step(job, 2, Status::RUNNING);
  std::string id = step->id().chars();
  step->dispatch_time = 0;
  LogCapture log(D_ALWAYS | D_STARTD);
  step->status->state(Status::READY);
  forward(step);
  EXPECT_EQ(log.count_containing("had status->old_state = RUNNING so not sending to schedd"), 1);
  EXPECT_EQ(step->state, StartdStep::STEP_NEW);
  // Sent regardless: the step's state word says it runs, so the READY goes as RUNNING.
  step->change_state(StartdStep::STEP_RUNNING);
  forward(step, true);
  ASSERT_TRUE(received(63, id, Status::RUNNING));
  std::vector<Report> sent = reports_of(63, id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dispatch, 0);
  EXPECT_EQ(log.count_containing("for job step " + id + ", dispatched at (UNKNOWN)."), 1);
  EXPECT_TRUE(listed(id));
  EXPECT_EQ(step->status->code, Status::READY);
}

TEST_F(StepStatus, PurgeRequesterGetsTheFinalStatusAndTheScheddNoTotals) {
  start();
  start_listener(schedd_port());
  int purge_port = 0;
  for (int free : test_sockets::free_ports(2)) {
    if (free != schedd_port()) purge_port = free;
  }
  start_listener(purge_port);
  ContextRef<Job> job, other;
  StartdStep* step = listed_step(job, 3, Status::REMOVED);
  std::string id = step->id().chars();
  step->purgePort = purge_port;
  step->purgeHost = this_host().c_str();
  forward(step);
  ASSERT_TRUE(received(63, id, Status::REMOVED, purge_port));
  // A later report on the schedd's queue arrives after anything queued there before it.
  StartdStep* marker = listed_step(other, 4, Status::RUNNING);
  forward(marker);
  ASSERT_TRUE(received(63, marker->id().chars(), Status::RUNNING));
  EXPECT_TRUE(reports_of(60, id).empty());
  EXPECT_TRUE(reports_of(63, id).empty());
  EXPECT_TRUE(reports_of(60, id, purge_port).empty());
  EXPECT_FALSE(listed(id));
  // The step goes with its job, and the queue to the purge requester with the step.
  job.reset(nullptr);
  Machine* requester = Machine::find_machine(const_cast<char*>(this_host().c_str()));
  ASSERT_NE(requester, nullptr);
  EXPECT_EQ(requester->deleteQueue("PurgeSchedd", purge_port, SOCKET_STREAM), 0);
  requester->rel_ref(nullptr);
}

TEST_F(StepStatus, RebuiltTerminatedStepSendsItsStatusButNoTotalsAndStaysListed) {
  start();
  start_listener(schedd_port());
  ContextRef<Job> job;
  StartdStep* step = listed_step(job, 5, Status::VACATED);
  std::string id = step->id().chars();
  step->flags |= StartdStep::SF_TERMINATED_RECORD;
  forward(step);
  ASSERT_TRUE(received(63, id, Status::VACATED));
  // 60 would have gone first on the same queue.
  EXPECT_TRUE(reports_of(60, id).empty());
  EXPECT_TRUE(listed(id));
  EXPECT_TRUE(file_exists("execute/job_status." + id));
  daemon_->starterTable.removeEntry(step);
}

TEST_F(StepStatus, ScheddThatDoesNotKnowTheStepEndsItHere) {
  start();
  // The first final 63 and the first running 63 are not known; the second running one is taken
  // with 0.
  start_listener(schedd_port(), {"--answer-63", "11=-1;4=-1,0"});
  ContextRef<Job> ended_job, running_job, taken_job;
  StartdStep* ended = listed_step(ended_job, 6, Status::COMPLETED);
  StartdStep* running = listed_step(running_job, 7, Status::RUNNING);
  StartdStep* taken = listed_step(taken_job, 8, Status::RUNNING);
  std::string ended_id = ended->id().chars(), running_id = running->id().chars(), taken_id = taken->id().chars();
  LogCapture log(D_ALWAYS);
  forward(ended);
  forward(running);
  ASSERT_TRUE(log.wait_for("does not recognize terminated job step " + ended_id));
  EXPECT_TRUE(eventually([&] { return !file_exists("execute/terminated/job_status." + ended_id); }));
  // The running step is terminated on a thread of its own: without a starter it is rejected,
  // and that status goes to the schedd.
  ASSERT_TRUE(log.wait_for("does not recognize job step " + running_id + ". The job step will be removed"));
  // Every step reports on a queue of its own, so the third goes only now to get the second
  // answer to a running status.
  forward(taken);
  ASSERT_TRUE(received(63, running_id, Status::REJECTED)) << joined(log);
  EXPECT_TRUE(eventually([&] { return !listed(running_id); }));
  ASSERT_TRUE(received(63, taken_id, Status::RUNNING));
  EXPECT_EQ(reports_of(63, taken_id)[0].answer, 0);
  EXPECT_TRUE(listed(taken_id));
  EXPECT_EQ(log.count_containing(taken_id + "."), 0);
  daemon_->starterTable.removeEntry(taken);
}

TEST_F(StepStatus, PurgeCommandThatDoesNotAnswerIsTriedFourTimes) {
  start();
  int silent = test_sockets::free_ports(1)[0];
  ContextRef<Job> job;
  StartdStep* step = listed_step(job, 9, Status::RUNNING);
  step->purgePort = silent;
  step->purgeHost = this_host().c_str();
  LogCapture log(D_ALWAYS);
  forward(step);
  // The back-off between the attempts: 1, 2 and 4 seconds.
  ASSERT_TRUE(eventually([&] { return log.count_containing("to purge command on") == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(log.count_containing("JOB_STATUS: SendStatusOutboundTransaction failed."), 4);
  EXPECT_EQ(log.count_containing("tried to send to purge command on " + this_host() + " 3 times. Giving up."), 1);
  daemon_->starterTable.removeEntry(step);
}

TEST_F(StepStatus, UnknownScheddStillEndsTheStepAndKeepsItsFilesForTheHourlyScan) {
  start();
  ContextRef<Job> job;
  StartdStep* step = listed_step(job, 10, Status::COMPLETED);
  std::string file_id = step->id().chars();
  // The step id names the schedd host: the step of a job without one.
  job->setScheddHost("");
  std::string id = step->id().chars();
  LogCapture log(D_ALWAYS);
  forward(step);
  EXPECT_EQ(log.count_containing("QUEUED_STATUS: Job " + id + " unable locate schedd on ."), 1);
  EXPECT_FALSE(listed(id));
  EXPECT_EQ(daemon_->starterTable.count(), 0);
  EXPECT_TRUE(file_exists("execute/terminated/job_status." + file_id));
}

TEST_F(StepStatus, JobFetchAnsweredZeroEndsWithoutARebuild) {
  start();
  start_listener(schedd_port());
  ContextRef<Job> job = make_job(11);
  job->setScheddHost(this_host().c_str());
  StartdStep* step = step_of(*job);
  LogCapture log(D_ALWAYS);
  Semaphore wait(0, 0);
  EXPECT_EQ(step->queueToSchedd(new SendJobObjectOutboundTransaction(step, step->id(), &wait)), 1);
  wait.p();
  wait.v();
  EXPECT_TRUE(received(115, step->id().chars(), 0));
  EXPECT_EQ(log.count_containing("Request for job step from Schedd failed."), 1);
  EXPECT_EQ(daemon_->starterTable.count(), 0);
}

TEST_F(StepStatus, AccountingTotalsAreResentOnlyForAnEndedStepBeforeShutdown) {
  start();
  ContextRef<Job> job = make_job(12);
  StartdStep* step = step_of(*job);
  ASSERT_EQ(step->initialize(), 0);
  step->status->code = Status::RUNNING;
  auto* running = new AcctUpdateCommand(step);
  running->get_ref(nullptr);
  EXPECT_EQ(running->reInit(0), 0);
  step->status->code = Status::COMPLETED;
  auto* ended = new AcctUpdateCommand(step);
  ended->get_ref(nullptr);
  EXPECT_EQ(ended->statusCopy()->code, Status::COMPLETED);
  EXPECT_NE(ended->statusCopy()->dispatchUsage(), step->dispatchUsage);
  EXPECT_EQ(ended->reInit(-1), 1);
  daemon_->shuttingDown = 1;
  EXPECT_EQ(ended->reInit(-1), 0);
  daemon_->shuttingDown = 0;
  running->rel_ref(nullptr);
  ended->rel_ref(nullptr);
}

TEST_F(StepStatus, ValidateStatusFixesAStatusLeftByADeadStarter) {
  start();
  struct Case {
    Status::state_code before;
    Status::state_code after;
    bool message;
  };
  const Case cases[] = {
      {Status::PENDING, Status::REJECTED, true},  {Status::READY, Status::REJECTED, true},
      {Status::STARTED, Status::VACATED, true},   {Status::RUNNING, Status::VACATED, true},
      {Status::PREEMPTED, Status::VACATED, true}, {Status::SUSPENDED, Status::SUSPENDED, false},
      {Status::RESUME_PENDING, Status::RESUME_PENDING, false}, {Status::COMPLETED, Status::COMPLETED, false},
  };
  for (const Case& c : cases) {
    ContextRef<Job> job = make_job(13, -1, "small", 1, c.before);
    StartdStep* step = step_of(*job);
    step->validateStatus();
    EXPECT_EQ(step->status->code, c.after) << c.before;
    ASSERT_EQ(step->status->messages.size(), c.message ? 1 : 0) << c.before;
    if (c.message) {
      EXPECT_EQ(std::string(step->status->messages[0].chars()), "Starter terminated abnormally without reporting status.");
    }
  }
}

TEST_F(StepStatus, ReaperLogsHowTheStarterEnded) {
  start();
  ContextRef<Job> job = make_job(14, -1, "small", 1, Status::COMPLETED);
  StartdStep* step = step_of(*job);
  step->starterPid = 4242;
  LogCapture log(D_ALWAYS);
  step->reaper(SIGKILL);
  EXPECT_EQ(log.count_containing("Starter 4242 died on signal 9"), 1);
  EXPECT_EQ(log.count_containing("Starter 4242 core file generated, coredump status = 0"), 1);
  step->reaper(SIGSEGV | 0x80);
  EXPECT_EQ(log.count_containing("Starter 4242 core file generated, coredump status = 128"), 1);
  step->reaper(3 << 8);
  EXPECT_EQ(log.count_containing("Starter 4242 exited with status 3"), 1);
  // An ended step is left as it is.
  EXPECT_EQ(step->status->code, Status::COMPLETED);
  EXPECT_EQ(step->flags & StartdStep::SF_RECOVERY_STARTED, 0);
}

TEST_F(StepStatus, BestUsageIsTheOneWithTheLargestStepUserTime) {
  start();
  struct Case {
    int dispatch_sec, dispatch_usec;
    int saved_sec, saved_usec;  // -1: no saved usage
    int job_sec, job_usec;
    int expected_sec, expected_usec, expected_starter;
  };
  // The starter usage tells which candidate won: 1 dispatch, 2 saved, 3 the starter's report.
  const Case cases[] = {
      {5, 0, 3, 0, 4, 0, 5, 0, 1},       // both smaller: nothing changes
      {5, 0, 6, 0, 4, 0, 6, 0, 2},       // the saved usage is larger
      {5, 0, 6, 0, 6, 1, 6, 1, 3},       // the report beats the saved one by microseconds
      {5, 10, -1, 0, 5, 10, 5, 10, 1},   // equal times copy nothing
      {5, 10, 5, 11, 5, 11, 5, 11, 2},   // equal to the saved one: the saved one stays
  };
  for (const Case& c : cases) {
    ContextRef<Job> job = make_job(15);
    StartdStep* step = step_of(*job);
    step->dispatchUsage = new DispatchUsage;
    step->dispatchUsage->get_ref(nullptr);
    step->dispatchUsage->step_usage.usage.utime_sec = c.dispatch_sec;
    step->dispatchUsage->step_usage.usage.utime_usec = c.dispatch_usec;
    step->dispatchUsage->starter_usage.usage.stime_sec = 1;
    if (c.saved_sec >= 0) {
      step->savedUsage = new DispatchUsage;  // owned by the step
      step->savedUsage->step_usage.usage.utime_sec = c.saved_sec;
      step->savedUsage->step_usage.usage.utime_usec = c.saved_usec;
      step->savedUsage->starter_usage.usage.stime_sec = 2;
    }
    step->jobUsage.usage.utime_sec = c.job_sec;
    step->jobUsage.usage.utime_usec = c.job_usec;
    step->starterUsage.usage.stime_sec = 3;
    step->set_best_usage();
    EXPECT_EQ(step->dispatchUsage->step_usage.usage.utime_sec, c.expected_sec);
    EXPECT_EQ(step->dispatchUsage->step_usage.usage.utime_usec, c.expected_usec);
    EXPECT_EQ(step->dispatchUsage->starter_usage.usage.stime_sec, c.expected_starter);
  }
}

TEST_F(StepStatus, RecoveryStarterThatDiesEndsAnActiveStepOrReportsAnUnchangedOne) {
  start();
  start_listener(schedd_port());
  ContextRef<Job> running_job, suspended_job;
  StartdStep* running = listed_step(running_job, 16, Status::RUNNING);
  StartdStep* suspended = listed_step(suspended_job, 17, Status::SUSPENDED);
  std::string running_id = running->id().chars(), suspended_id = suspended->id().chars();
  for (StartdStep* step : {running, suspended}) {
    step->flags |= StartdStep::SF_RECOVERY_STARTED;
    step->starterPid = 4343;
    daemon_->starterTable.reaper(4343, SIGKILL);
  }
  ASSERT_TRUE(received(63, running_id, Status::VACATED));
  EXPECT_EQ(std::string(running->status->messages[0].chars()), "Starter terminated abnormally without reporting status.");
  EXPECT_FALSE(listed(running_id));
  // 5 is left as it is: still active, the step stays listed.
  ASSERT_TRUE(received(63, suspended_id, Status::SUSPENDED));
  EXPECT_TRUE(listed(suspended_id));
  EXPECT_TRUE(reports_of(60, suspended_id).empty());
  daemon_->starterTable.removeEntry(suspended);
}
