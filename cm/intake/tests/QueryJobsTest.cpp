// The job query served in-process by the real class over a socketpair: the route flag word while
// the reply is written, the refreshed step data (wait list, class-limit mark) and the step lock
// held while each step goes out. The steps enter as the intake enters them (StepIntake).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "StepIntake.h"
#include "ClassRec.h"
#include "QueryJobs.h"
#include "cmStep.h"
#include "qm/CmdParms.h"
#include "qm/CommandTable.h"
#include "qm/DebugFlags.h"
#include "qm/FileDesc.h"
#include "qm/Job.h"
#include "qm/NetSettings.h"

namespace {

// The route flag words the stream carried as step elements were about to go out.
std::vector<unsigned int> flags_seen;
// Offered each step element as it is about to go out (the writer stands on it in its job's step
// list) until it answers true.
std::function<bool(Step*)> while_writing;

class ProbedQueryJobs : public QueryJobs {
 public:
  ProbedQueryJobs(QmStream& stream, QmMachine* peer) : QueryJobs(stream, peer) {}
  int enableRoute(Element* element) override {
    if (element->sub_type() == 50) {
      flags_seen.push_back(stream->routeFlag());
      if (while_writing && while_writing(static_cast<Step*>(element))) while_writing = nullptr;
    }
    return QueryJobs::enableRoute(element);
  }
};

struct Reply {
  std::vector<std::string> jobs;  // "<job id> <step id>,..."
  int ending = -1;
  unsigned int flag_after = 1;
};

class QueryJobsTest : public CmTest {
 protected:
  void SetUp() override {
    CmTest::SetUp();
    intake = std::make_unique<StepIntake>(*central);
    cmJob* job = intake->new_job(1);
    first = intake->new_step(job, "first");
    second = intake->new_step(job, "second");
    intake->enter(first);
    intake->enter(second);
    flags_seen.clear();
  }
  void TearDown() override {
    intake.reset();
    CmTest::TearDown();
  }

  // Runs one query from ann with the flag words, as code 31 or 147.
  Reply ask(int code, int flags, int flags2 = 0) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    QmStream client(new FileDesc(fds[0]));
    QmStream daemon(new FileDesc(fds[1]));
    QueryParms* parms = new QueryParms(0);
    parms->get_ref("test");
    parms->user_name = "ann";
    parms->query_flags = flags;
    parms->query_flags2 = flags2;
    client.encode();
    Element* const record = parms;
    EXPECT_TRUE(client.route(record) && client.endofrecord(1));
    parms->rel_ref("test");

    PeerIdentity ann;
    ann.known = 1;
    ann.user = "ann";
    daemon.setIdentity(ann);
    daemon.setRouteFlag(compose_route_flag(1, 3, code));
    daemon.decode();
    EXPECT_TRUE(daemon.skiprecord());
    Machine* peer = Machine::get_machine("schedd1");
    CommandDriver<ProbedQueryJobs>::run(daemon, peer, nullptr);
    peer->rel_ref(nullptr);

    Reply reply;
    reply.flag_after = daemon.routeFlag();
    // The reply is read as the client's library reads it, into plain jobs and steps.
    auto* job_hook = Job::_allocFcn;
    auto* step_hook = Step::_allocFcn;
    Job::_allocFcn = nullptr;
    Step::_allocFcn = nullptr;
    client.decode();
    EXPECT_TRUE(client.skiprecord());
    for (;;) {
      Element* element = nullptr;
      if (!Element::route_decode(client, element) || element == nullptr) break;
      if (element->type() == 29) {
        element->to_int(reply.ending);
        element->deallocate();
        break;
      }
      Job* job = dynamic_cast<Job*>(element);
      if (job != nullptr) {
        std::string line = job->id().chars();
        UiListCursor cursor = nullptr;
        const char* separator = " ";
        for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
          line += separator + std::string(step->id().chars());
          separator = ",";
        }
        reply.jobs.push_back(line);
        // A decoded job starts without references: one taken and given back deletes it.
        job->get_ref("test");
        job->rel_ref("test");
      } else {
        element->deallocate();
      }
    }
    Job::_allocFcn = job_hook;
    Step::_allocFcn = step_hook;
    return reply;
  }

  std::unique_ptr<StepIntake> intake;
  cmStep* first = nullptr;
  cmStep* second = nullptr;
};

TEST_F(QueryJobsTest, TheRouteFlagWordNamesTheReplyWhileItIsWrittenAndIsZeroAfter) {
  struct Case {
    int code;
    int flags;
    unsigned int word;
  };
  const Case cases[] = {{147, 0x1, 0x31000093}, {147, 0x0, 0x3100001F}, {31, 0x1, 0x3100001F}, {31, 0x0, 0x3100001F}};
  for (const Case& c : cases) {
    flags_seen.clear();
    Reply reply = ask(c.code, c.flags);
    ASSERT_EQ(reply.jobs, std::vector<std::string>{"schedd1.1 schedd1.1.0,schedd1.1.1"}) << c.code;
    EXPECT_EQ(reply.ending, 0);
    ASSERT_EQ(flags_seen.size(), 2u) << c.code << " " << c.flags;
    for (unsigned int word : flags_seen) EXPECT_EQ(word, c.word) << c.code << " " << c.flags;
    EXPECT_EQ(reply.flag_after, 0u) << c.code << " " << c.flags;
  }
}

// A query writes a job without queues_lock while the job's last steps may leave the daemon (as the
// inactive queue terminates a removed job's steps): the reply is written from the whole list, and
// the list lets its steps go once the writer is done with it.
TEST_F(QueryJobsTest, AJobWhoseStepsLeaveWhileItIsWrittenGoesOutWhole) {
  for (int flags : {0x1, 0x0}) {
    SCOPED_TRACE(flags);
    StepIntake leaving(*central);
    cmJob* job = leaving.new_job(2);
    cmStep* steps[] = {leaving.new_step(job, "first"), leaving.new_step(job, "second")};
    for (cmStep* step : steps) leaving.enter(step);
    bool left = false;
    while_writing = [&](Step* written) {
      if (written != steps[0]) return false;
      for (cmStep* step : steps) leaving.move(step, Step::TERMINATED);
      left = true;
      return true;
    };
    Reply reply = ask(31, flags);
    while_writing = nullptr;
    ASSERT_TRUE(left) << "the job was not written";
    EXPECT_EQ(reply.jobs, (std::vector<std::string>{"schedd1.1 schedd1.1.0,schedd1.1.1",
                                                    "schedd1.2 schedd1.2.0,schedd1.2.1"}));
    EXPECT_EQ(job->stepCount(), 0) << "the list lets its steps go once the writer is done";
    for (cmStep* step : steps) EXPECT_EQ(step->display_ref(), 1) << "only the test holds the step";
  }
}

TEST_F(QueryJobsTest, TheEndingIntegerIsOneForAnAdministrator) {
  Vector<string> administrators(0, 5);
  administrators.insert(string("ann"));
  NetSettings::set_administrators(administrators);
  EXPECT_EQ(ask(31, 0x1).ending, 1);
  NetSettings::set_administrators(Vector<string>(0, 5));
  EXPECT_EQ(ask(31, 0x1).ending, 0);
}

TEST_F(QueryJobsTest, TheAnalysisBitMarksStepsWhoseClassIsAtItsRunningLimit) {
  ClassRec* small = first->class_rec;
  ASSERT_NE(small, nullptr);
  ASSERT_EQ(small, second->class_rec);
  struct Case {
    int limit;
    int analysis;
    bool marked_before;
    bool marked_after;
  };
  const Case cases[] = {
      {0, 1, false, true},   // a limit of 0 is reached at once
      {5, 1, true, false},   // under the limit: the mark goes
      {-1, 1, true, false},  // no limit
      {0, 0, false, false},  // without the analysis bit nothing is touched
      {0, 0, true, true},
  };
  for (const Case& c : cases) {
    small->max_jobs = c.limit;
    for (cmStep* step : {first, second}) {
      if (c.marked_before) {
        step->flags |= QueryJobs::kClassLimitMark;
      } else {
        step->flags &= ~QueryJobs::kClassLimitMark;
      }
    }
    ask(31, 0x1, c.analysis);
    for (cmStep* step : {first, second}) {
      EXPECT_EQ((step->flags & QueryJobs::kClassLimitMark) != 0, c.marked_after)
          << "limit " << c.limit << " analysis " << c.analysis;
    }
  }
  small->max_jobs = -1;
}

TEST_F(QueryJobsTest, AWaitListThatIsNotCurrentIsRebuiltAndEachStepGoesOutUnderItsReadLock) {
  first->wait_list_clear = 0;
  first->preempt_wait_list.insert(string("gone.1.0"));
  LogCapture locks(D_LOCKING);
  Reply reply = ask(31, 0x1);
  EXPECT_EQ(reply.jobs.size(), 1u);
  EXPECT_EQ(first->wait_list_clear, 1);
  EXPECT_EQ(first->preempt_wait_list.size(), 0);
  EXPECT_EQ(locks.count_containing("Attempting to lock JobStartPreemptCollection for read"), 1);
  for (cmStep* step : {first, second}) {
    std::string id = step->id().chars();
    EXPECT_EQ(locks.count_containing("virtual void Step::contextReadLock(): Attempting to lock Step " + id + " for read"),
              1)
        << id;
  }
}

// The frame's scans as a command without a reply uses them.
class Scanner : public UserCommand {
 public:
  Scanner(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  void do_command() override {}
  int check_step(cmStep*) override {
    step_found = 1;
    return 1;
  }
};

TEST_F(QueryJobsTest, TheScansSelectByUserHostStepAndJobAndLogWhatIsMissing) {
  datum buffer = {nullptr, 0};
  QmStream stream(&buffer, NetStream::DECODE);
  Scanner scanner(stream, nullptr);
  const std::string id0 = first->id().chars(), id1 = second->id().chars();
  const int references = first->display_ref();
  struct Case {
    const char* what;
    std::function<void(Scanner&, Vector<cmStep*>*)> scan;
    std::vector<std::string> selected;
    const char* logged;  // null: nothing logged
  };
  auto lists = [](std::initializer_list<const char*> names) {
    Vector<string> list(0, 5);
    for (const char* name : names) list.insert(string(name));
    return list;
  };
  const std::vector<Case> cases = {
      {"the owner", [&](Scanner& c, Vector<cmStep*>* s) { c.user_list = lists({"bob", "ann"}); c.scan_userlist(s); },
       {id0, id1}, nullptr},
      {"unknown users", [&](Scanner& c, Vector<cmStep*>* s) { c.user_list = lists({"zed"}); c.scan_userlist(s); },
       {}, nullptr},
      {"no users", [&](Scanner& c, Vector<cmStep*>* s) { c.user_list = lists({}); c.scan_userlist(s); }, {},
       "No users in the userlist"},
      {"the schedd's host", [&](Scanner& c, Vector<cmStep*>* s) { c.host_list = lists({"schedd1"}); c.scan_hostlist(s); },
       {id0, id1}, nullptr},
      {"a first host that is empty",
       [&](Scanner& c, Vector<cmStep*>* s) { c.host_list = lists({"", "schedd1"}); c.scan_hostlist(s); }, {},
       "No hosts in the hostlist"},
      {"steps, one unknown",
       [&](Scanner& c, Vector<cmStep*>* s) { c.step_list = lists({id1.c_str(), "schedd1.9.9"}); c.scan_cmdsteplist(s); },
       {id1}, "Step schedd1.9.9 does not exist"},
      {"no steps", [&](Scanner& c, Vector<cmStep*>* s) { c.step_list = lists({}); c.scan_cmdsteplist(s); }, {},
       "No steps in the steplist"},
      {"a job and an unknown one",
       [&](Scanner& c, Vector<cmStep*>* s) { c.job_list = lists({"schedd1.7", "schedd1.1"}); c.scan_cmdjoblist(s); },
       {id0, id1}, "Job schedd1.7 does not exist"},
      {"no jobs", [&](Scanner& c, Vector<cmStep*>* s) { c.job_list = lists({}); c.scan_cmdjoblist(s); }, {},
       "No jobs in the joblist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(D_ALWAYS);
    Vector<cmStep*> selection(0, 5);
    c.scan(scanner, &selection);
    std::vector<std::string> ids;
    for (int i = 0; i < selection.size(); ++i) ids.push_back(selection[i]->id().chars());
    EXPECT_EQ(ids, c.selected);
    if (c.logged != nullptr) {
      EXPECT_EQ(log.count_containing(c.logged), 1);
    } else {
      EXPECT_EQ(log.lines().size(), 0u);
    }
    scanner.release_refs(&selection);
    EXPECT_EQ(selection.size(), 0);
    EXPECT_EQ(first->display_ref(), references) << "every selected step was released once";
  }
}

}  // namespace
