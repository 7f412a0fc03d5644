// The schedd's user side across processes: submissions (200), the job query (31), the history
// query (201) and the purge (71) from the library-side client, against the real Qmill_schedd and
// the real central manager.
#include <pwd.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "ScheddHistory.h"
#include "ScheddRunWorld.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/JobQueue.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/Task.h"

namespace {

int uid_of(const char* name) {
  struct passwd* user = getpwnam(name);
  return user != nullptr ? static_cast<int>(user->pw_uid) : -1;
}

// The lines of the text that begin with the prefix.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// A job of the schedd as the spool or the history holds it: owner, steps in the state given, each
// step on the machines named.
ContextRef<Job> stored_job(int number, const std::string& owner, Step::state_code state,
                           const std::vector<std::string>& machines) {
  ContextRef<Job> job(new Job, "UserSideRunTest");
  job->setNumber(number);
  job->setScheddHost(schedd_run::full_host().c_str());
  job->submit_host = schedd_run::full_host().c_str();
  job->queue_date = 1760000000;
  job->credential()->user_name = owner.c_str();
  job->credential()->uid = uid_of(owner.c_str());
  job->credential()->gid = 0;
  Step* step = new Step;
  step->setNumber(0);
  step->state = state;
  step->dispatch_time = machines.empty() ? 0 : 1760000100;
  step->stepVars()->job_class = "batch";
  Node* node = new Node;
  node->addTask(new Task);
  step->addNode(node);
  for (const std::string& name : machines) {
    Machine* machine = Machine::get_machine(name.c_str());
    Status* status = step->addMachine(machine);
    status->code = Status::RUNNING;
    node->addMachine(machine);
    machine->rel_ref("UserSideRunTest");
  }
  job->steps()->addStep(step);
  return job;
}

class UserSideRunTest : public ScheddRunWorld {
 protected:
  void SetUp() override {
    ScheddRunWorld::SetUp();
    if (HasFatalFailure()) return;
    keywords_["QMILL_ADMIN"] = "root";
  }

  std::string client(const std::vector<std::string>& arguments) { return schedd_client(arguments); }

  std::string submitted(int number) {
    return "submit rc 0 number " + std::to_string(number) + " host " + schedd_run::full_host();
  }
  std::string job_id(int number) const { return schedd_run::full_host() + "." + std::to_string(number); }

  // A spool directory as the schedd makes it, for a test that fills the spool or the history first.
  void make_spool() { ASSERT_EQ(mkdir(dir_.file("spool").c_str(), 0700), 0); }
};

TEST_F(UserSideRunTest, SubmissionsGetNumbersInTurnAndReachTheCentralManager) {
  ASSERT_TRUE(start());
  EXPECT_EQ(client({"--submit", "--steps", "2", "--output", "out.$(jobid).$(stepid)", "--iwd", "/tmp/$(jobid)"}),
            submitted(1));
  EXPECT_TRUE(logged("Job " + job_id(1) + " is to be put in jobpath Btree"));
  EXPECT_EQ(client({"--submit"}), submitted(2));
  EXPECT_TRUE(logged("Job " + job_id(2) + " is to be put in jobpath Btree"));

  std::string listing = client({"--query", "--flags", "1"});
  std::vector<std::string> steps = lines_with(listing, "step " + job_id(1) + ".");
  ASSERT_EQ(steps.size(), 2u) << listing;
  for (int i = 0; i < 2; ++i) {
    const std::string& step = steps[static_cast<size_t>(i)];
    // What the submitter claimed for the step (Running, flags, a key) counts for nothing.
    EXPECT_NE(step.find(" state=0 flags=0x0 dispatch=0 key=-1 machines=0 "), std::string::npos) << step;
    EXPECT_NE(step.find(" output=out.1." + std::to_string(i) + " "), std::string::npos) << step;
    EXPECT_NE(step.find(" iwd=/tmp/1"), std::string::npos) << step;
  }
}

TEST_F(UserSideRunTest, TheOwnerIsTheAuthenticatedUserWhateverTheCredentialSays) {
  ASSERT_TRUE(start());
  EXPECT_EQ(client({"--as-user", "nobody", "--submit", "--credential-user", "root", "--credential-uid", "0"}),
            submitted(1));
  std::string listing = client({"--query", "--flags", "1"});
  std::vector<std::string> jobs = lines_with(listing, "job " + job_id(1) + " ");
  ASSERT_EQ(jobs.size(), 1u) << listing;
  EXPECT_NE(jobs[0].find(" user=nobody uid=" + std::to_string(uid_of("nobody")) + " "), std::string::npos) << jobs[0];
  // The submit host is the authenticated peer, not the record's claim.
  EXPECT_EQ(jobs[0].find("claimed.example"), std::string::npos) << jobs[0];
  EXPECT_NE(jobs[0].find(" queued=1"), std::string::npos) << jobs[0];
}

TEST_F(UserSideRunTest, AUserHoldReachesTheCentralManagerAsTheHoldFlag) {
  ASSERT_TRUE(start());
  ASSERT_EQ(client({"--submit"}), submitted(1));
  ASSERT_EQ(client({"--submit"}), submitted(2));
  ASSERT_EQ(client({"--submit", "--hold", "1", "--flags", "4"}), submitted(3));
  EXPECT_TRUE(logged("Step " + job_id(3) + ".0 enqueued HOLD"));
  std::string listing = client({"--query", "--flags", "4", "--step", job_id(3) + ".0"});
  EXPECT_NE(listing.find("step " + job_id(3) + ".0 state=0 flags=0x10 "), std::string::npos) << listing;
}

TEST_F(UserSideRunTest, BadInputIsRefusedAndTheSchedKeepsServing) {
  ASSERT_TRUE(start());
  EXPECT_EQ(client({"--submit", "--truncated"}), "submit rc -10");
  EXPECT_EQ(client({"--submit", "--zero-steps"}), "submit rc -10");
  EXPECT_EQ(client({"--submit", "--misnumbered", "--steps", "2"}), "submit rc -10");
  EXPECT_EQ(client({"--garbage", "4096"}), "garbage 4096");
  EXPECT_EQ(client({"--garbage", "3"}), "garbage 3");
  // Nothing was stored and no number was used up.
  EXPECT_EQ(client({"--query", "--flags", "1"}), "end 1");
  EXPECT_EQ(client({"--submit"}), submitted(1));
  EXPECT_TRUE(schedd_logged("Refused transaction 200"));
}

TEST_F(UserSideRunTest, ADrainedScheddRefusesNewJobsUntilResumed) {
  ASSERT_TRUE(start());
  EXPECT_EQ(send_to_schedd("", {"--code", "45", "--no-reply"}), "exit 0 ");
  EXPECT_EQ(client({"--submit"}), "submit rc -11");
  EXPECT_EQ(send_to_schedd("", {"--code", "46", "--no-reply"}), "exit 0 ");
  EXPECT_EQ(client({"--submit"}), submitted(1));
}

TEST_F(UserSideRunTest, QueriesSelectJobsAndTellAnAdministrator) {
  ASSERT_TRUE(start());
  ASSERT_EQ(client({"--submit", "--class", "small"}), submitted(1));
  ASSERT_EQ(client({"--as-user", "nobody", "--submit", "--class", "big", "--steps", "2"}), submitted(2));

  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> jobs;  // job ids in the reply
    int steps;                      // step lines in the reply
    std::string end;
  } cases[] = {
      {{"--as-user", "nobody", "--query", "--flags", "1"}, {job_id(1), job_id(2)}, 3, "end 0"},
      {{"--query", "--flags", "1"}, {job_id(1), job_id(2)}, 3, "end 1"},
      {{"--query", "--flags", "8", "--user", "nobody"}, {job_id(2)}, 2, "end 1"},
      {{"--query", "--flags", "0x20", "--class", "small"}, {job_id(1)}, 1, "end 1"},
      {{"--query", "--flags", "4", "--step", job_id(2) + ".1"}, {job_id(2)}, 1, "end 1"},
      {{"--query", "--flags", "2", "--job", job_id(1)}, {job_id(1)}, 1, "end 1"},
      {{"--query", "--flags", "0x40", "--host", "elsewhere.invalid"}, {}, 0, "end 1"},
      // A record that names another user than the sender gets the end alone.
      {{"--as-user", "nobody", "--query", "--flags", "1", "--record-user", "root"}, {}, 0, "end 0"},
  };
  for (const Case& c : cases) {
    std::string listing = client(c.arguments);
    std::string what = c.arguments[c.arguments.size() - 1];
    std::vector<std::string> jobs;
    for (const std::string& line : lines_with(listing, "job ")) jobs.push_back(line.substr(4, line.find(' ', 4) - 4));
    EXPECT_EQ(jobs, c.jobs) << what << "\n" << listing;
    EXPECT_EQ(lines_with(listing, "step ").size(), static_cast<size_t>(c.steps)) << what << "\n" << listing;
    EXPECT_EQ(lines_with(listing, "end ").size(), 1u) << listing;
    EXPECT_NE(listing.find(c.end), std::string::npos) << what << "\n" << listing;
  }
}

TEST_F(UserSideRunTest, HistoryShowsTheRequestersJobsAndAllToAnAdministrator) {
  make_spool();
  const std::string history = dir_.file("spool/history");
  for (auto [number, owner] : {std::pair<int, const char*>{1, "root"}, {2, "nobody"}, {3, "root"}}) {
    ContextRef<Job> job = stored_job(number, owner, Step::COMPLETED, {});
    ASSERT_EQ(ScheddHistory::append(history.c_str(), job.get()), 0);
  }
  ASSERT_TRUE(start());
  std::string mine = client({"--as-user", "nobody", "--query", "--code", "201"});
  std::vector<std::string> jobs = lines_with(mine, "job ");
  ASSERT_EQ(jobs.size(), 1u) << mine;
  EXPECT_EQ(jobs[0].rfind("job " + job_id(2) + " user=nobody", 0), 0u) << mine;
  EXPECT_NE(mine.find("step " + job_id(2) + ".0 state=8 "), std::string::npos) << mine;
  EXPECT_NE(mine.find("end 0"), std::string::npos) << mine;

  std::string every = client({"--query", "--code", "201"});
  EXPECT_EQ(lines_with(every, "job ").size(), 3u) << every;
  EXPECT_NE(every.find("end 1"), std::string::npos) << every;
}

TEST_F(UserSideRunTest, PurgeByAnAdministratorEndsTheStepsOfTheListedMachines) {
  // Job 1 runs on this machine (the start daemon peer answers for it), job 2 waits.
  make_spool();
  {
    JobQueue spool(dir_.file("spool/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
    ContextRef<Job> running = stored_job(1, "root", Step::RUNNING, {schedd_run::full_host()});
    ContextRef<Job> idle = stored_job(2, "root", Step::IDLE, {});
    ASSERT_EQ(spool.store(running.get(), 1), 0);
    ASSERT_EQ(spool.store(idle.get(), 1), 0);
    ASSERT_EQ(spool.setCluster(2), 0);
  }
  keywords_["ACCT"] = "A_ON";
  ASSERT_TRUE(start());

  EXPECT_EQ(client({"--as-user", "nobody", "--purge", schedd_run::full_host()}), "control rc -1");
  EXPECT_EQ(client({"--control-code", "4", "--purge", schedd_run::full_host()}), "control rc -1");
  EXPECT_EQ(lines_with(client({"--query", "--flags", "1"}), "job ").size(), 2u);

  EXPECT_EQ(client({"--purge", "elsewhere.invalid", "--purge", schedd_run::full_host()}), "control rc 0");
  // The step is Removed, the central manager acknowledges the 8 and the job retires into the
  // history; the waiting job stays.
  EXPECT_TRUE(eventually([&] { return client({"--query", "--code", "201"}).find("job " + job_id(1)) != std::string::npos; }))
      << schedd_everything();
  std::string history = client({"--query", "--code", "201"});
  EXPECT_NE(history.find("step " + job_id(1) + ".0 state=10 "), std::string::npos) << history;
  std::string listing = client({"--query", "--flags", "1"});
  std::vector<std::string> jobs = lines_with(listing, "job ");
  ASSERT_EQ(jobs.size(), 1u) << listing;
  EXPECT_EQ(jobs[0].rfind("job " + job_id(2) + " ", 0), 0u) << listing;
  // The machine was not asked to end the step.
  EXPECT_EQ(count_of(ScratchDir::read(record("startd")), "code 53 "), 0) << ScratchDir::read(record("startd"));
}

}  // namespace
