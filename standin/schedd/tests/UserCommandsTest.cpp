// The submission's rules on a received job and the query's selection, without a daemon.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include <string>
#include <vector>

#include "ScheddUserCommands.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/Task.h"

namespace {

// Builds jobs in memory, passes them straight to prepare_submitted_job, expand_job_variables and
// JobSelection, and checks what comes back. received_job fills a job with claims that differ from
// what preparation leaves, so a claim that survives fails a comparison, and identity_of supplies
// the requester who becomes the owner. The selection test prepares its jobs first and only then
// sets numbers, owners, classes and machines, because preparation replaces the owner and clears
// the machines. The fixed time here is passed in as the current time, so the queue date can be
// compared exactly.
constexpr int kNow = 1760000000;

// A job as a submitter sends it: steps numbered as given, each claiming a state, flags, a
// dispatch, a key and a machine (on the step and on its node), and a root credential.
ContextRef<Job> received_job(const std::vector<int>& numbers, int hold = StepVars::NO_HOLD) {
  ContextRef<Job> job(new Job, "test");
  job->setNumber(99);
  // The host claimed here differs from the schedd.example the tests pass in. A refused job must
  // still show it and an accepted one must not.
  job->setScheddHost("claimed.example");
  job->submit_host = "claimed.example";
  job->credential()->user_name = "root";
  job->credential()->uid = 0;
  job->credential()->gid = 0;
  for (int number : numbers) {
    Step* step = new Step;
    step->setNumber(number);
    step->state = Step::RUNNING;
    // Neither flag comes from a hold, so a later flag word of 0 proves that the submitted word was
    // dropped rather than merged.
    step->flags = Step::FAVORED | Step::IMMEDIATE;
    step->dispatch_time = 12345;
    step->job_key = 9;
    // The hold travels in the step variables, apart from the flag word. Preparation reads it from
    // here to build the new flags.
    step->stepVars()->hold = static_cast<StepVars::hold_type>(hold);
    Node* node = new Node;
    node->addTask(new Task);
    step->addNode(node);
    Machine* machine = Machine::get_machine("node7.example");
    step->addMachine(machine);
    node->addMachine(machine);
    // Gives back the reference that came with get_machine, after the step and the node have both
    // been given the machine.
    machine->rel_ref("test");
    job->steps()->addStep(step);
  }
  return job;
}

// Looks the user up in the password database, so uid and gid are whatever this host assigns. Tests
// compare against the returned identity instead of fixed numbers. The user must exist on the host
// that runs the tests.
PeerIdentity identity_of(const char* user_name) {
  PeerIdentity identity;
  struct passwd* user = getpwnam(user_name);
  EXPECT_NE(user, nullptr) << user_name;
  identity.known = 1;
  identity.uid = user->pw_uid;
  identity.gid = user->pw_gid;
  identity.user = user_name;
  identity.machine = "submitter.example";
  return identity;
}

// Each claim is set to a value preparation must replace: the credential says root while the
// requester is nobody, and the submit host must become the requester's machine.
TEST(SubmittedJob, TakesOwnerHostsAndDateFromTheSchedd) {
  ContextRef<Job> job = received_job({0, 1});
  // What the submitter says of the job's identity and of where it came from counts for nothing.
  job->identity = 5;
  job->remote = 1;
  job->moved_from = "elsewhere.example.3";
  PeerIdentity nobody = identity_of("nobody");
  ASSERT_EQ(prepare_submitted_job(job.get(), nobody, "schedd.example", kNow), SUBMIT_OK);
  EXPECT_NE(job->identity, 0);
  EXPECT_NE(job->identity, 5);
  EXPECT_EQ(job->remote, 0);
  EXPECT_STREQ(job->moved_from.text().chars(), "");
  // The second job gets the same requester, host and time as the first, so differing identities
  // show that the value is made per job and not derived from those arguments.
  ContextRef<Job> other = received_job({0});
  ASSERT_EQ(prepare_submitted_job(other.get(), nobody, "schedd.example", kNow), SUBMIT_OK);
  EXPECT_NE(other->identity, job->identity);

  Credential* owner = job->credential();
  EXPECT_STREQ(owner->user_name.chars(), "nobody");
  EXPECT_EQ(owner->uid, static_cast<int>(nobody.uid));
  EXPECT_EQ(owner->gid, static_cast<int>(nobody.gid));
  struct group* group = getgrgid(nobody.gid);
  // A gid without an entry in the group database is accepted, and the group name is then expected
  // to be empty.
  EXPECT_STREQ(owner->group_name.chars(), group != nullptr ? group->gr_name : "");
  EXPECT_STREQ(job->scheddHost().chars(), "schedd.example");
  EXPECT_STREQ(job->submit_host.chars(), "submitter.example");
  EXPECT_EQ(job->queue_date, kNow);

  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    EXPECT_EQ(step->state, Step::IDLE) << step->id().chars();
    EXPECT_EQ(step->flags, 0u);
    EXPECT_EQ(step->dispatch_time, 0);
    EXPECT_EQ(step->job_key, -1);
    EXPECT_EQ(step->machineCount(), 0);
    UiListCursor nodes = nullptr;
    // A null cursor makes next return the first node, which is the only one received_job adds. The
    // machine was put on the step and on the node separately, so both counts have to drop to 0.
    Node* node = step->nodes().next(nodes);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->machineCount(), 0);
  }
}

// Every row starts from the submitted FAVORED and IMMEDIATE bits, and none may remain.
// USERSYS_HOLD is one hold value but becomes two flag bits, while REF_HOLD sets none.
TEST(SubmittedJob, FlagWordHoldsOnlyTheHolds) {
  struct Case {
    int hold;
    unsigned int flags;
  } cases[] = {
      {StepVars::NO_HOLD, 0},
      {StepVars::USER_HOLD, Step::USER_HOLD},
      {StepVars::SYSTEM_HOLD, Step::SYSTEM_HOLD},
      {StepVars::USERSYS_HOLD, Step::USER_HOLD | Step::SYSTEM_HOLD},
      {StepVars::REF_HOLD, 0},
  };
  for (const Case& c : cases) {
    ContextRef<Job> job = received_job({0}, c.hold);
    ASSERT_EQ(prepare_submitted_job(job.get(), identity_of("nobody"), "schedd.example", kNow), SUBMIT_OK);
    UiListCursor cursor = nullptr;
    EXPECT_EQ(job->steps()->first(cursor)->flags, c.flags) << "hold " << c.hold;
  }
}

// The steps of an interactive job are immediate, whatever flags the submitter sent.
TEST(SubmittedJob, TheStepsOfAnInteractiveJobAreImmediate) {
  ContextRef<Job> job = received_job({0, 1}, StepVars::USER_HOLD);
  // Must be set before preparation, which derives IMMEDIATE from the job type. The submitted word
  // also carried IMMEDIATE, but the flag test above shows that bit being dropped for a job not
  // marked interactive, and here FAVORED still goes.
  job->job_type = Job::INTERACTIVE;
  ASSERT_EQ(prepare_submitted_job(job.get(), identity_of("nobody"), "schedd.example", kNow), SUBMIT_OK);
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    EXPECT_EQ(step->flags, Step::IMMEDIATE | Step::USER_HOLD) << step->id().chars();
  }
}

// Only the central manager binds: a submitted reservation id never survives, a requested id only
// when it asks for the reservation the submitter's make request is making.
TEST(SubmittedJob, KeepsOnlyTheMakeRequestsAskForAReservation) {
  // The requested id is kept on an exact, case-sensitive match, so "makeres" is cleared like a
  // real reservation id. Whether a bound id was sent as well makes no difference to that.
  struct Case {
    const char* reservation_id;
    const char* requested_id;
    const char* requested_kept;
  } cases[] = {
      {"", "MAKERES", "MAKERES"},
      {"schedd.example.3.r", "MAKERES", "MAKERES"},
      {"schedd.example.3.r", "", ""},
      {"", "schedd.example.3.r", ""},
      {"schedd.example.3.r", "schedd.example.3.r", ""},
      {"", "makeres", ""},
  };
  for (const Case& c : cases) {
    ContextRef<Job> job = received_job({0, 1});
    UiListCursor cursor = nullptr;
    // Both steps get the ids, so a cleanup that stopped after the first step would fail.
    for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
      step->reservation_id = c.reservation_id;
      step->requested_reservation_id = c.requested_id;
    }
    ASSERT_EQ(prepare_submitted_job(job.get(), identity_of("nobody"), "schedd.example", kNow), SUBMIT_OK);
    for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
      EXPECT_STREQ(step->reservation_id.chars(), "") << c.reservation_id << " / " << c.requested_id;
      EXPECT_STREQ(step->requested_reservation_id.chars(), c.requested_kept) << c.reservation_id << " / "
                                                                             << c.requested_id;
    }
  }
}

// Step numbers must run 0, 1, 2 and so on in list order, with at least one step. {0, 0} fails at
// its second entry and {1, 0} at its first.
TEST(SubmittedJob, MalformedJobsAreRefusedUnchanged) {
  struct Case {
    const char* what;
    std::vector<int> numbers;
    bool identity_known;
  } cases[] = {
      {"no step", {}, true},
      {"numbering starts at 1", {1, 2}, true},
      {"a number twice", {0, 0}, true},
      {"out of order", {1, 0}, true},
      {"no identity", {0}, false},
  };
  for (const Case& c : cases) {
    ContextRef<Job> job = received_job(c.numbers);
    PeerIdentity requester = identity_of("nobody");
    // Only the known mark changes. The uid and name stay filled in, so the last row shows that the
    // mark alone decides.
    requester.known = c.identity_known ? 1 : 0;
    EXPECT_EQ(prepare_submitted_job(job.get(), requester, "schedd.example", kNow), SUBMIT_MALFORMED) << c.what;
    // Uid 0 and the claimed host are what received_job wrote. Finding them here shows that the
    // checks come before the owner and host are overwritten.
    EXPECT_EQ(job->credential()->uid, 0) << c.what;
    EXPECT_STREQ(job->scheddHost().chars(), "claimed.example") << c.what;
  }
}

TEST(SubmittedJob, JobAndStepNumbersGoIntoTheFileNames) {
  ContextRef<Job> job = received_job({0, 1});
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    StepVars* vars = step->stepVars();
    vars->input_file = "in.$(jobid)";
    vars->output_file = "out.$(jobid).$(stepid).$(jobid)";
    vars->error_file = "err.$(stepid)";
    vars->initial_dir = "/tmp/$(jobid)/$(other)";
  }
  // The number comes from the argument: the job itself still says 99, yet 7 must appear in the
  // names. For step 1, out.$(jobid).$(stepid).$(jobid) becomes out.7.1.7, so repeated variables
  // are replaced too, and the unknown $(other) stays as written.
  expand_job_variables(job.get(), 7);
  std::vector<std::string> seen;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    StepVars* vars = step->stepVars();
    seen.push_back(std::string(vars->input_file.chars()) + " " + vars->output_file.chars() + " " +
                   vars->error_file.chars() + " " + vars->initial_dir.chars());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"in.7 out.7.0.7 err.0 /tmp/7/$(other)",
                                            "in.7 out.7.1.7 err.1 /tmp/7/$(other)"}));
}

// --- JobSelection -------------------------------------------------------------------------------

struct QueryCase {
  const char* what;
  int flags;
  std::vector<const char*> jobs, steps, users, classes, hosts;
  std::vector<std::string> selected;  // step ids
  // Comes last and has a default, so rows that don't filter by reservation can leave it out.
  std::vector<const char*> reservations = {};
};

TEST(JobSelection, SelectsByNamesOrFilters) {
  // Job 1 of alice: steps 0 (class small, on node1) and 1 (class big); job 2 of bob: step 0
  // (class small).
  ContextRef<Job> first = received_job({0, 1});
  ASSERT_EQ(prepare_submitted_job(first.get(), identity_of("root"), "schedd.example", kNow), SUBMIT_OK);
  // Numbers are set after preparation and show up in the step ids, so this job's steps become
  // schedd.example.1.0 and schedd.example.1.1.
  first->setNumber(1);
  first->credential()->user_name = "alice";
  ContextRef<Job> second = received_job({0});
  ASSERT_EQ(prepare_submitted_job(second.get(), identity_of("root"), "schedd.example", kNow), SUBMIT_OK);
  second->setNumber(2);
  second->credential()->user_name = "bob";
  UiListCursor cursor = nullptr;
  // Despite the variable's name, the step is IDLE after preparation. The host filter finds it by
  // the machine added below.
  Step* running = first->steps()->first(cursor);
  running->stepVars()->job_class = "small";
  Machine* node1 = Machine::get_machine("node1.example");
  running->addMachine(node1);
  node1->rel_ref("test");
  // Relies on the cursor still standing on step 0 of this job, so next yields step 1.
  first->steps()->next(cursor)->stepVars()->job_class = "big";
  second->steps()->first(cursor)->stepVars()->job_class = "small";
  // Step 1.1 is bound to r1; step 2.0 only asks for r2 (the central manager has not bound it).
  first->steps()->first(cursor);
  // The cursor was last used on the second job's list, so the call above first puts it back on
  // step 1.0, and next then gives 1.1.
  first->steps()->next(cursor)->reservation_id = "schedd.example.1.r";
  second->steps()->first(cursor)->requested_reservation_id = "schedd.example.2.r";

  // Entries within one list are alternatives, while different filters must all match: alice and
  // small leave only 1.0, and bob with job 1's reservation leaves nothing. Once ids are named,
  // filters are ignored, so 1.1 is found although bob doesn't own it. Malformed ids match nothing
  // and raise no error, and a reservation filter with an empty list selects nothing. The host
  // filter accepts a step's machine or the job's schedd host.
  const QueryCase cases[] = {
      {"all", QUERY_ALL, {}, {}, {}, {}, {}, {"schedd.example.1.0", "schedd.example.1.1", "schedd.example.2.0"}},
      {"job id", 0x2, {"schedd.example.2"}, {}, {}, {}, {}, {"schedd.example.2.0"}},
      {"step id", QUERY_STEPID, {}, {"schedd.example.1.1"}, {}, {}, {}, {"schedd.example.1.1"}},
      {"names ignore filters", QUERY_STEPID | QUERY_USER, {}, {"schedd.example.1.1"}, {"bob"}, {}, {}, {"schedd.example.1.1"}},
      {"malformed ids", 0x6, {"schedd.example", "x.y"}, {"schedd.example.1", ".1.0"}, {}, {}, {}, {}},
      {"user", QUERY_USER, {}, {}, {"bob"}, {}, {}, {"schedd.example.2.0"}},
      {"class", 0x20, {}, {}, {}, {"small"}, {}, {"schedd.example.1.0", "schedd.example.2.0"}},
      {"user and class", QUERY_USER | 0x20, {}, {}, {"alice"}, {"small"}, {}, {"schedd.example.1.0"}},
      {"machine of a step", QUERY_HOST, {}, {}, {}, {}, {"node1.example"}, {"schedd.example.1.0"}},
      {"schedd host", QUERY_HOST, {}, {}, {}, {}, {"schedd.example"},
       {"schedd.example.1.0", "schedd.example.1.1", "schedd.example.2.0"}},
      {"unknown user", QUERY_USER, {}, {}, {"carol"}, {}, {}, {}},
      // The reservation filter finds the bound steps only (a requested id is no binding).
      {"reservation", 0x800, {}, {}, {}, {}, {}, {"schedd.example.1.1"}, {"schedd.example.1.r"}},
      {"two reservations", 0x800, {}, {}, {}, {}, {}, {"schedd.example.1.1"},
       {"schedd.example.2.r", "schedd.example.1.r"}},
      {"user and reservation", QUERY_USER | 0x800, {}, {}, {"bob"}, {}, {}, {}, {"schedd.example.1.r"}},
      {"no reservation listed", 0x800, {}, {}, {}, {}, {}, {}},
  };
  for (const QueryCase& c : cases) {
    QueryParms parms(0);
    parms.query_flags = c.flags;
    for (const char* id : c.jobs) parms.job_list.insert(id);
    for (const char* id : c.steps) parms.step_list.insert(id);
    for (const char* name : c.users) parms.user_list.insert(name);
    for (const char* name : c.classes) parms.class_list.insert(name);
    for (const char* name : c.hosts) parms.host_list.insert(name);
    for (const char* id : c.reservations) parms.reservation_list.insert(id);
    // Built after the lists are filled, from parms declared earlier in the same scope, which
    // therefore outlives it.
    JobSelection selection(parms);
    std::vector<std::string> selected;
    // The expected lists are compared in order, so they must name job 1's steps before job 2's.
    for (Job* job : {first.get(), second.get()}) {
      for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
        if (selection.selects(job, step)) selected.push_back(step->id().chars());
      }
      bool any = false;
      // The list already holds the first job's ids when the second is checked, so ids are matched
      // by job prefix. The added dot keeps schedd.example.1 from matching a step of
      // schedd.example.10.
      for (const std::string& id : selected) any = any || id.rfind(std::string(job->id().chars()) + ".", 0) == 0;
      // The answer for the whole job must agree with the step-by-step one. For user bob it is
      // false for job 1 and true for job 2.
      EXPECT_EQ(selection.selectsAny(job) != 0, any) << c.what << " " << job->id().chars();
    }
    EXPECT_EQ(selected, c.selected) << c.what;
  }
}

}  // namespace
