// The schedd's step orders to the real Qmill_startd: job start (3) with its answers, the step's
// status file and the starter's command line; the refusals of the starter table; kill (53),
// verify (55), vacate (56) and purge (16); step ids that would make paths; senders that may not
// give these orders. The schedd's side is qm_schedd_side, the starter the recording starter,
// which records each signal it gets and goes on waiting.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ostream>

#include "StartdRunWorld.h"
#include "StartdStep.h"
#include "qm/Status.h"
#include "qm/StatusFile.h"

namespace {

// Starts the real daemon, sends it orders through the schedd's side and judges the outcome from
// four places: the answer text, the daemon's log, the step's status file and the files the
// recording starter writes. Configuration and environment have to be in place before
// start_daemon(); the helpers then poll, because files and signals can arrive after the answer.
// Orders made by start_order() carry this one dispatch time unless a test overrides it, since the
// daemon tells a repeated order from a conflicting one by that time.
constexpr int kDispatch = 1700000000;

// Tests name a step by its cluster number alone: the host is host_ and the step number 0, so
// cluster 1 is submit.example.1.0 in ids, paths and log texts. The process ids that starter_of()
// learns are kept in starters_ for TearDown.
class JobStartWorld : public StartdWorld {
 protected:
  // Prepares the configuration but does not start the daemon, so a test can still change keywords_
  // before it calls start_daemon(), as the refusal and purge tests do.
  void SetUp() override {
    StartdWorld::SetUp();
    ASSERT_EQ(mkdir(dir_.file("records").c_str(), 0755), 0);
    keywords_["STARTER"] = QM_STARTER_RECORDER;
    keywords_["STARTD_DEBUG"] = "D_STARTD D_FULLDEBUG";
    // No prestarted starters: a recording starter never reports idle, and one that waits for
    // signals would outlive the daemon.
    admin_ = "[machine default]\nmax_starters = 4\nprestarted_starters = 0\nclass = small small small small\n";
    // Set in the test's own process before the daemon is started, so that the daemon and the
    // starters below it can inherit them. The last argument, 1, replaces a value that is already
    // there.
    setenv("QM_RECORDER_DIR", dir_.file("records").c_str(), 1);
    setenv("QM_RECORDER_WAIT", "1", 1);
    StatusFile::install_status_hooks();
  }

  // The daemon goes first, so that it cannot react to the deaths of its starters; the base's
  // clean-up comes last.
  void TearDown() override {
    // The recording starters wait for a signal; the daemon's death does not end them.
    if (daemon_.running()) daemon_.stop(SIGKILL, 5000);
    // Reaches only the starters whose process id was fetched, so a test that gets a step started
    // has to call starter_of() for it.
    for (int pid : starters_) kill(pid, SIGKILL);
    unsetenv("QM_RECORDER_WAIT");
    StartdWorld::TearDown();
  }

  // A start order for step <host>.<cluster>.0 listing this machine, with the extra options.
  std::string start_order(int cluster, std::vector<std::string> extra = {}) {
    // The key is 100 plus the cluster, so cluster 1 is sent with key 101, which the first test
    // looks for in the status file.
    std::vector<std::string> arguments = {"--code", "3", "--host", host_, "--cluster", std::to_string(cluster),
                                          "--machine", startd_run::this_host(), "--dispatch",
                                          std::to_string(kDispatch), "--key", std::to_string(100 + cluster),
                                          "--class", "small"};
    // The extras go last because Order::take() overwrites a value each time its option appears: a
    // second --dispatch replaces the one above. --machine is different, as it adds to the list of
    // machines.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return schedd_order(arguments);
  }

  std::string id_of(int cluster) { return host_ + "." + std::to_string(cluster) + ".0"; }
  std::string status_path(int cluster) { return dir_.file("execute/job_status." + id_of(cluster)); }

  // The starter process id of the step, from its status file (0 while none).
  int starter_of(int cluster) {
    int pid = 0;
    // Each try opens the status file anew, so it sees a file that appeared since the last one. The
    // result of the wait is not passed on: after a timeout the callers notice by the process id,
    // which they require to be above 0.
    eventually([&] { return StatusFile(string(status_path(cluster).c_str())).restore(StatusFile::STARTER_PID, pid) == 0; });
    // The check matters for TearDown: kill() with process id 0 would send SIGKILL to the test's
    // own process group.
    if (pid > 0) starters_.push_back(pid);
    return pid;
  }

  // The step's Status as its status file holds it.
  bool status_of(int cluster, Status& status, const std::string& path = std::string()) {
    StatusFile file(string((path.empty() ? status_path(cluster) : path).c_str()));
    status.setStatusFile(&file);
    int rc = status.restoreStatus();
    // The file object is local, so it is detached before the return, after a failed restore too;
    // otherwise the caller's Status would keep a pointer to a destroyed object.
    status.setStatusFile(nullptr);
    return rc == 0;
  }

  std::string signals_of(int pid) { return ScratchDir::read(dir_.file("records/signals." + std::to_string(pid))); }
  bool got_signal(int pid, int signo) {
    // The newline in the pattern ends the number: without it a search for signal 2 (SIGINT) would
    // also match "signal:20", which is SIGTSTP on Linux.
    return eventually([&] { return signals_of(pid).find("signal:" + std::to_string(signo) + "\n") != std::string::npos; });
  }

  std::vector<std::string> record_of(int pid) {
    std::vector<std::string> lines;
    std::string path = dir_.file("records/record." + std::to_string(pid));
    // After a timeout the list is empty, so a test can use a non-empty result as proof that the
    // starter is up.
    if (!eventually([&] { return access(path.c_str(), F_OK) == 0; })) return lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      // Only lines that begin with "argv:" count, and the five characters are cut off: "argv:-p"
      // becomes "-p".
      if (line.compare(0, 5, "argv:") == 0) lines.push_back(line.substr(5));
    }
    return lines;
  }

  std::string host_ = "submit.example";
  std::vector<int> starters_;
};

// --- Job start ----------------------------------------------------------------------------------

TEST_F(JobStartWorld, AcceptedStepGetsItsStatusFileAndItsStarter) {
  ASSERT_TRUE(start_daemon());
  ASSERT_EQ(start_order(1), "answer 1") << everything();
  int pid = starter_of(1);
  ASSERT_GT(pid, 0) << everything();
  EXPECT_TRUE(log_holds("JOB_START: Received start order from ")) << log();
  EXPECT_TRUE(log_holds("JOB_START: Step " + id_of(1) + ": Starting. Starter process id = " + std::to_string(pid)));

  StatusFile file(string(status_path(1).c_str()));
  // Starts at -1 so that the owner check below, which expects 0, cannot pass on a value that was
  // never filled in.
  int number = -1;
  long long limit = 0;
  string text;
  EXPECT_EQ(file.restore(StatusFile::OWNER_UID, number), 0);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(file.restore(StatusFile::INITIATOR_COUNT, number), 0);
  EXPECT_EQ(number, 1);
  // Both limits only have to be present in the file; their values are not compared. The same holds
  // for PRIMARY_NODE.
  EXPECT_EQ(file.restore(StatusFile::CPU_HARD_LIMIT, limit), 0);
  EXPECT_EQ(file.restore(StatusFile::CPU_SOFT_LIMIT, limit), 0);
  EXPECT_EQ(file.restore(StatusFile::DISPATCH_TIME, number), 0);
  EXPECT_EQ(number, kDispatch);
  EXPECT_EQ(file.restore(StatusFile::PRIMARY_NODE, number), 0);
  EXPECT_EQ(file.restore(StatusFile::JOB_KEY, number), 0);
  EXPECT_EQ(number, 101);
  EXPECT_EQ(file.restore(StatusFile::CLASS_NAME, text), 0);
  EXPECT_STREQ(text.chars(), "small");
  EXPECT_EQ(file.restore(StatusFile::SCHEDD_HOST, text), 0);
  EXPECT_STREQ(text.chars(), host_.c_str());

  // Then "-C" and the starter's core directory.
  std::vector<std::string> expected = {"Qmill_starter", "-p", "132", "-s", id_of(1), "-c", dir_.file("comm")};
  std::vector<std::string> argv = record_of(pid);
  // The record is cut to the seven expected entries. The minimum keeps a shorter record short,
  // where resize() alone would pad it with empty strings.
  argv.resize(std::min(argv.size(), expected.size()));
  EXPECT_EQ(argv, expected);
}

// Covers four answers to a start order: 1 for an accepted step, 2 for the same dispatch time
// again, -1 for another time while the step is active, and 0 for a job that does not list this
// machine.
TEST_F(JobStartWorld, RepeatedOrOtherDispatchesAndForeignStepsAreAnswered) {
  ASSERT_TRUE(start_daemon());
  ASSERT_EQ(start_order(1), "answer 1") << everything();
  // Waits until the step has its starter, so the repeated orders below meet an active step.
  ASSERT_GT(starter_of(1), 0);
  EXPECT_EQ(start_order(1), "answer 2");
  EXPECT_TRUE(log_holds("Dispatch times for new request and already active step match, start order is ignored."));
  EXPECT_EQ(start_order(1, {"--dispatch", std::to_string(kDispatch + 60)}), "answer -1");
  EXPECT_TRUE(log_holds("DO NOT match, start order is rejected."));

  // Sent without start_order(), which would add this machine to the list; here the list is empty,
  // and in the order after it holds only a foreign name.
  EXPECT_EQ(schedd_order({"--code", "3", "--host", host_, "--cluster", "2", "--dispatch", "5"}), "answer 0");
  EXPECT_TRUE(log_holds("No machine found in the job.")) << log();
  EXPECT_EQ(schedd_order({"--code", "3", "--host", host_, "--cluster", "3", "--machine", "elsewhere.example"}), "answer 0");
  EXPECT_TRUE(log_holds("Wrong machine \"elsewhere.example\" was found in the job.")) << log();
  // One starter ran: for the step accepted first.
  EXPECT_EQ(count_of(log(), "Starter process id = "), 1);
}

// The starter table refuses the start after the answer 1: the step's status file then holds the
// rejected Status with the reason of the code.
struct RefusedStart {
  const char* name;
  std::vector<std::string> daemon_arguments;
  // Null leaves the START keyword as the fixture has it; "F" makes the expression refuse the job.
  const char* start_keyword;
  std::vector<std::string> order_options;
  int code;
  const char* logged;
};

// The case's name in test listings.
std::ostream& operator<<(std::ostream& out, const RefusedStart& given) { return out << given.name; }

// Joins the fixture to the parameter, so every row runs with a daemon and directories of its own.
class StartRefusal : public JobStartWorld, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(StartRefusal, StepIsRejectedWithTheReasonOfItsCode) {
  const RefusedStart& refused = GetParam();
  if (refused.start_keyword != nullptr) keywords_["START"] = refused.start_keyword;
  ASSERT_TRUE(start_daemon(refused.daemon_arguments));
  ASSERT_EQ(start_order(1, refused.order_options), "answer 1") << everything();
  EXPECT_TRUE(log_holds(refused.logged)) << log();
  // The expected text comes from the daemon's own function, so the test proves which code was
  // chosen, not how the reason is worded.
  string reason = StartdStep::rejectReason(refused.code);
  EXPECT_TRUE(log_holds("Job step " + id_of(1) + " is being rejected for the following reason:\n" + reason.chars()));
  // The rejected status went to the schedd and the step left the table: its files moved.
  Status status;
  // The wait is on the terminated directory, since the file leaves the execute directory when the
  // step ends.
  std::string ended = dir_.file("execute/terminated/job_status." + id_of(1));
  ASSERT_TRUE(eventually([&] { return status_of(1, status, ended); }));
  EXPECT_EQ(status.code, Status::REJECTED);
  // Has to stop the test when there are no messages, because the next line reads index size() - 1.
  // The reason must be the last message; others may stand before it.
  ASSERT_GT(status.messages.size(), 0);
  EXPECT_STREQ(status.messages[status.messages.size() - 1].chars(), reason.chars());
  EXPECT_EQ(count_of(log(), "Starter process id = "), 0);
}

// The order options pass through Order::take() as plain numbers: --mode 2 ends in step->mode,
// --checkpoint 5 in the step variables. The names become part of the test names, so they must be
// unique and may not contain spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Codes, StartRefusal,
    ::testing::Values(
        RefusedStart{"Drained", {"-d"}, nullptr, {}, 2, "JOB_START: Machine is Drained. Job refused."},
        RefusedStart{"Pvm", {}, nullptr, {"--mode", "2"}, 16, "is a PVM job."},
        RefusedStart{"Nqs", {}, nullptr, {"--mode", "3"}, 17, "is an NQS job."},
        RefusedStart{"Checkpointing", {}, nullptr, {"--checkpoint", "5"}, 20, "is a checkpointing job."},
        RefusedStart{"StartFalse", {}, "F", {}, 5, "\"START\" expression returns FALSE."}),
    [](const ::testing::TestParamInfo<RefusedStart>& info) { return std::string(info.param.name); });

// --- Orders on started steps ------------------------------------------------------------------------

TEST_F(JobStartWorld, KillAndVacateSignalTheStarter) {
  ASSERT_TRUE(start_daemon());
  ASSERT_EQ(start_order(1), "answer 1") << everything();
  ASSERT_EQ(start_order(2), "answer 1") << everything();
  int killed = starter_of(1);
  int vacated = starter_of(2);
  ASSERT_GT(killed, 0);
  ASSERT_GT(vacated, 0);
  // A record shows that the starter's own code is running; a signal sent before that might not be
  // recorded.
  ASSERT_FALSE(record_of(killed).empty());
  ASSERT_FALSE(record_of(vacated).empty());

  EXPECT_EQ(schedd_order({"--code", "53", "--id", id_of(1)}), "answer 1");
  EXPECT_TRUE(log_holds("kill_starter: Sending signal 2 to starter " + std::to_string(killed) + ".")) << log();
  EXPECT_TRUE(got_signal(killed, SIGINT));

  EXPECT_EQ(schedd_order({"--code", "53", "--id", id_of(9)}), "answer 0");
  EXPECT_TRUE(log_holds("TERMINATE_JOB: Job " + id_of(9) + " can not be found in the Starters table or startd step list."));

  EXPECT_EQ(schedd_order({"--code", "56", "--id", id_of(2)}), "answer 1");
  EXPECT_TRUE(log_holds("VACATE_JOB: Received vacate order for step " + id_of(2) + ".")) << log();
  EXPECT_TRUE(got_signal(vacated, SIGTSTP));
  // Checked once SIGTSTP has arrived: the kill order for step 1 must not have reached the starter
  // of step 2.
  EXPECT_EQ(signals_of(vacated).find("signal:2\n"), std::string::npos);
}

TEST_F(JobStartWorld, VerifyTellsActiveEndedAndUnknownDispatches) {
  ASSERT_TRUE(start_daemon());
  ASSERT_EQ(start_order(1), "answer 1") << everything();
  int pid = starter_of(1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(schedd_order({"--code", "55", "--id", id_of(1), "--dispatch", std::to_string(kDispatch)}), "answer 1");

  // A dispatch that ended here: its status file lies in the terminated directory.
  mkdir(dir_.file("execute/terminated").c_str(), 0755);
  // Written by the test itself instead of by a step that ended; only the dispatch time is saved,
  // so that field is enough for the answer 2.
  StatusFile ended(string(dir_.file("execute/terminated").c_str()), string(id_of(4).c_str()));
  ASSERT_EQ(ended.create(), StatusFile::CREATED);
  ASSERT_EQ(ended.save(StatusFile::DISPATCH_TIME, kDispatch), 0);
  EXPECT_EQ(schedd_order({"--code", "55", "--id", id_of(4), "--dispatch", std::to_string(kDispatch)}), "answer 2");
  EXPECT_EQ(schedd_order({"--code", "55", "--id", id_of(5), "--dispatch", std::to_string(kDispatch)}), "answer 0");
  EXPECT_TRUE(log_holds("VERIFY_JOB: Step " + id_of(5) + " (dispatched at ")) << log();

  // Another dispatch of an active step: not here, and the step is killed.
  EXPECT_EQ(schedd_order({"--code", "55", "--id", id_of(1), "--dispatch", "17"}), "answer 0");
  EXPECT_TRUE(log_holds("Called kill_job(NOT_OK)")) << log();
  // This verify has a side effect and therefore comes last: a dispatch time of 17 against the
  // active 1700000000 ends the step, with SIGQUIT where the kill order sends SIGINT.
  EXPECT_TRUE(got_signal(pid, SIGQUIT));
}

TEST_F(JobStartWorld, PurgeIsTakenFromDaemonsAndAdministratorsOnly) {
  // Makes the user daemon an administrator, so the two --as-user orders below differ only in
  // whether the sender may purge.
  keywords_["QMILL_ADMIN"] = "daemon";
  ASSERT_TRUE(start_daemon());
  ASSERT_EQ(start_order(1), "answer 1") << everything();
  int pid = starter_of(1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(schedd_order({"--as-user", "nobody", "--code", "16", "--id", id_of(1), "--port-of-purge", "4000"}), "no answer");
  EXPECT_TRUE(log_holds("PURGE_JOB: nobody is not a Quarrymill administrator")) << log();
  // An accepted sender gets an answer even for a step that was never started: 0, where the refused
  // sender above gets none.
  EXPECT_EQ(schedd_order({"--as-user", "daemon", "--code", "16", "--id", id_of(7), "--port-of-purge", "4000"}), "answer 0");
  EXPECT_EQ(schedd_order({"--code", "16", "--id", id_of(1), "--port-of-purge", "4000"}), "answer 1");
  EXPECT_TRUE(got_signal(pid, SIGINT));
}

// --- Refused senders and step ids -----------------------------------------------------------------------

TEST_F(JobStartWorld, OrdinaryUserCannotStartAStep) {
  ASSERT_TRUE(start_daemon());
  EXPECT_EQ(schedd_order({"--as-user", "nobody", "--code", "3", "--host", host_, "--cluster", "1", "--machine",
                   startd_run::this_host()}),
            "no answer");
  EXPECT_TRUE(log_holds("Refused transaction 3 claimed from")) << log();
  // The refusal comes before the order is handled: there is no status file and not a single
  // JOB_START line.
  EXPECT_NE(access(status_path(1).c_str(), F_OK), 0);
  EXPECT_EQ(count_of(log(), "JOB_START:"), 0);
}

TEST_F(JobStartWorld, StepIdsThatWouldMakePathsAreRefused) {
  ASSERT_TRUE(start_daemon());
  // Three ways to a bad id: parent directories, a single slash, and two dots in a row without any
  // slash.
  for (const char* bad : {"../../etc.1.0", "host/x.1.0", "a..b.1.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(schedd_order({"--code", "53", "--id", bad}), "no answer");
    EXPECT_EQ(schedd_order({"--code", "55", "--id", bad, "--dispatch", "1"}), "no answer");
    EXPECT_EQ(schedd_order({"--code", "56", "--id", bad}), "no answer");
    EXPECT_EQ(schedd_order({"--code", "16", "--id", bad, "--port-of-purge", "1"}), "no answer");
  }
  // A start order carries host, cluster and step apart, so here the id is put together from them:
  // "a..b" with cluster 1 and step 0 gives a..b.1.0.
  for (const char* host : {"sub/../..", "a..b"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(schedd_order({"--code", "3", "--host", host, "--cluster", "1", "--machine", startd_run::this_host()}),
              "no answer");
  }
  EXPECT_TRUE(log_holds("JOB_START: Step id \"a..b.1.0\" is refused")) << log();
  // Three ids times four orders make 12, and the two hosts add one start order each: 14. The wait
  // above is for the JOB_START line of the last order sent, so the earlier refusals are in the log
  // before the count.
  EXPECT_EQ(count_of(log(), "is refused: it is not of the form host.cluster.step."), 14);
  EXPECT_EQ(count_of(log(), "Starter process id = "), 0);
}

}  // namespace
