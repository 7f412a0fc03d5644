// The schedd's and the start daemon's reports about single steps, served in-process by the real
// transaction classes over a socketpair: the steps enter the daemon as a schedd's job list does
// (cm::receive_steps, cm::process_received_steps) and are moved between states by the queue
// operations.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "ReportChannel.h"
#include "RejectedStepMach.h"
#include "StepReports.h"
#include "cmMachine.h"
#include "qm/CommandTable.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/FileDesc.h"
#include "qm/Job.h"
#include "qm/Node.h"
#include "qm/Task.h"

namespace {

// Holds the stanza of the class "batch", which sent_job() names as the job class of the steps it
// builds; the two names have to agree for the steps to belong to a class the daemon knows.
const char kAdmin[] = "[class batch]\npriority = 30\n";
// Both the steps' default dispatch time and the value a matching report carries. A test that wants
// a mismatch shifts one side, such as kDispatch + 1 in the JobStarted test.
const int kDispatch = 1700000100;

// One step as the schedd reports it.
struct Shape {
  Step::state_code state = Step::RUNNING;
  // Compared with the time in a report, so a test that changes it here makes an ordinary kDispatch
  // report no longer match.
  int dispatch_time = kDispatch;
  bool on_exec = true;  // runs on the test's execute machine (one node, one machine)
};

typedef InboundAnswer Answer;

// Plays both ends of a report. receive() brings steps into the daemon, report() runs one
// transaction class on a hand-written record, and the test then reads the step, the queues of
// `central` and the captured log. The log matters because many refused reports get the same
// answer, 1, as accepted ones.
class StepReportsTest : public CmTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install("", kAdmin));
    // Machines outlive a test (the machine table is the process's) and keep records of the classes
    // of their steps: each test has machines of its own.
    static int tests = 0;
    // The counter is static and grows before use, so the first test in the process gets "-1" and
    // works with reports-schedd-1, reports-exec-1 and reports-other-1. Step ids begin with the
    // schedd's name and therefore differ between tests too.
    std::string suffix = "-" + std::to_string(++tests);
    schedd_name_ = "reports-schedd" + suffix;
    exec_name_ = "reports-exec" + suffix;
    other_name_ = "reports-other" + suffix;
    schedd_ = machine(schedd_name_.c_str());
    exec_ = machine(exec_name_.c_str());
    other_ = machine(other_name_.c_str());
    // Connected already: a report only notes the schedd heard from and orders nothing.
    for (cmMachine* m : {schedd_, exec_, other_}) m->set_connected(1);
    // A job whose steps all ended waits in the inactive queue, and a rejection in the reject
    // queue, longer than a test runs.
    central->set_queue_delays(0, 3600, 3600);
  }
  void TearDown() override {
    // These references were taken by receive() under the label "test" and are given back under the
    // same label, before the base class tears its own part down.
    for (cmStep* step : held_) step->rel_ref("test");
    held_.clear();
    CmTest::TearDown();
  }

  // The pointer returned is borrowed from the machine table and must not be released by the
  // caller. The cast is unchecked, so it relies on the table holding cmMachine objects in this
  // process.
  cmMachine* machine(const char* name) {
    Machine* found = Machine::get_machine(name);
    found->rel_ref(nullptr);  // the machine table keeps its own reference
    return static_cast<cmMachine*>(found);
  }

  // Sends a job of the shapes as the schedd's JobNew does and takes it in; the steps, each with a
  // reference the fixture gives back.
  std::vector<cmStep*> receive(int job_number, const std::vector<Shape>& shapes) {
    int fds[2];
    // EXPECT is used throughout this function because gtest's ASSERT macros need a function
    // returning void. A failure is recorded and the code goes on.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    QmStream writer(new FileDesc(fds[0]));
    QmStream reader(new FileDesc(fds[1]));
    {
      // The whole job is written here before the reading side starts, in the same thread, so it
      // has to fit into the socket's buffer.
      ContextRef<Job> job = sent_job(job_number, shapes);
      writer.encode();
      Element* const element = job.get();
      EXPECT_TRUE(writer.route(element));
      // An integer element 0 in place of a further job ends the list for receive_steps().
      Element* const end = Element::allocate_int(0);
      EXPECT_TRUE(writer.route(end));
      end->deallocate();
      EXPECT_TRUE(writer.endofrecord(1));
    }
    reader.decode();
    EXPECT_TRUE(reader.skiprecord());
    Vector<cmJob*> list(0, 5);
    // This call only decodes the jobs into `list`; the steps are entered by
    // process_received_steps() below.
    EXPECT_EQ(central->receive_steps(reader, &list, schedd_), 1);
    {
      // The guard has to be held while the received steps are put into the queues. Its block ends
      // before the lookups that follow.
      UpdateQueuesGuard queues("test");
      central->process_received_steps(&list);
    }
    list.clear();
    std::vector<cmStep*> steps;
    for (size_t i = 0; i < shapes.size(); ++i) {
      // The id is schedd name, job number and step number, for example "reports-schedd-3.5.0". The
      // loop index serves as the step number because sent_job() numbers the shapes from 0 in the
      // same order.
      std::string id = schedd_name_ + "." + std::to_string(job_number) + "." + std::to_string(i);
      cmStep* step = find_step_for(string(id.c_str()), "test");
      // A step that was not found fails the test and is left out of the result, so results and
      // shapes match by index only if all of them arrived.
      EXPECT_NE(step, nullptr) << id;
      if (step == nullptr) continue;
      held_.push_back(step);
      steps.push_back(step);
    }
    return steps;
  }

  // Runs report T on a record written by `body`, from the peer, as a peer of that protocol
  // version would send it.
  // Who a report's connection authenticated: a daemon (uid 0), an administrator or a user.
  enum Sender { DAEMON, ADMINISTRATOR, USER };

  // T picks the transaction class. Without further arguments the report comes from the step's own
  // schedd, at version 131, with a daemon's credential, which is the case in which a report is
  // accepted. Each further argument takes away one of these conditions.
  template <class T>
  Answer report(const std::function<void(QmStream&)>& body, Machine* peer = nullptr, int version = 131,
                Sender sender = DAEMON) {
    PeerIdentity identity = daemon_identity();
    // Administrator and user share the uid 65533, so the uid tells only a daemon from the rest.
    // What sets the administrator apart is the last argument of run_inbound(); the user names are
    // there to be found in the log messages.
    identity.uid = sender == DAEMON ? 0 : 65533;
    identity.user = sender == DAEMON ? "root" : sender == ADMINISTRATOR ? "purger" : "someone";
    return run_inbound<T>(body, peer != nullptr ? peer : schedd_, version, identity, sender == ADMINISTRATOR);
  }

  // A body of a step id and the ints that follow it.
  static std::function<void(QmStream&)> fields(const cmStep* step, std::vector<int> ints, const char* text = nullptr) {
    // A null step stands for one the daemon does not know: the schedd name lacks the per-test
    // suffix and no test sends a job 99.
    std::string id = step != nullptr ? const_cast<cmStep*>(step)->id().chars() : "reports-schedd.99.0";
    // The id and the ints are copied into the body, but `text` is kept as a pointer. Its
    // characters are read when the report runs and must live until then.
    return [id, ints, text](QmStream& s) {
      string sid(id.c_str());
      s.route(sid);
      for (int value : ints) {
        int v = value;
        s.route(v);
      }
      // Null leaves the field out of the record, while "" sends an empty string. The tests for
      // unreadable records depend on this difference.
      if (text != nullptr) {
        string t(text);
        s.route(t);
      }
    };
  }

  std::string schedd_name_, exec_name_, other_name_;
  cmMachine* schedd_ = nullptr;
  cmMachine* exec_ = nullptr;
  cmMachine* other_ = nullptr;

 private:
  // The schedd's copy is made of the library's own objects, without this process's hooks.
  ContextRef<Job> sent_job(int number, const std::vector<Shape>& shapes) {
    // With the hooks null, allocate() makes plain library objects, as the sending schedd would
    // have. They are put back before returning because receive() next lets the daemon decode the
    // job, and that has to produce cmJob and cmStep objects.
    auto* job_hook = Job::_allocFcn;
    auto* step_hook = Step::_allocFcn;
    Job::_allocFcn = nullptr;
    Step::_allocFcn = nullptr;
    ContextRef<Job> job(Job::allocate(), "test");
    job->setScheddHost(schedd_name_.c_str());
    job->setNumber(number);
    job->queue_date = 1700000000;
    job->credential()->user_name = "ann";
    int step_number = 0;
    for (const Shape& shape : shapes) {
      ContextRef<Step> step(Step::allocate(), "test");
      step->setNumber(step_number++);
      step->state = shape.state;
      step->dispatch_time = shape.dispatch_time;
      step->stepVars()->group = "staff";
      step->stepVars()->job_class = "batch";
      Node* node = new Node;
      // One node with one instance and one task is the smallest step that can occupy a machine.
      node->max_instances = 1;
      Task* task = new Task;
      task->num_tasks = 1;
      node->addTask(task);
      if (shape.on_exec) {
        // The machine is entered in both the node and the step. After the transfer it shows up as
        // the step's first_machine, which the rejection and limit tests build on.
        node->addMachine(exec_);
        step->addMachine(exec_);
      }
      step->addNode(node);
      job->steps()->addStep(step.get());
    }
    Job::_allocFcn = job_hook;
    Step::_allocFcn = step_hook;
    return job;
  }

  // Steps handed out by receive(), each still carrying the reference that TearDown() gives back.
  std::vector<cmStep*> held_;
};

// --- The five status reports ------------------------------------------------------------------

TEST_F(StepReportsTest, JobStartedWithTheDispatchTimeMakesTheStepRunning) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  cmStep* step = receive(1, {Shape{.state = Step::STARTING}})[0];
  ASSERT_EQ(step->state, Step::STARTING);

  // One second off is enough for the report to count as being about another dispatch. It is still
  // answered with 1, so the sender does not learn from the answer that nothing changed.
  Answer off = report<JobStartedCommand>(fields(step, {kDispatch + 1}));
  EXPECT_TRUE(off.answered);
  EXPECT_EQ(off.value, 1);
  EXPECT_EQ(step->state, Step::STARTING);
  EXPECT_EQ(log.count_containing(std::string("Step ") + step->id().chars() + " dispatch time, "), 1);
  EXPECT_EQ(log.count_containing(", differs from dispatch time in command, "), 1);

  Answer fits = report<JobStartedCommand>(fields(step, {kDispatch}));
  EXPECT_EQ(fits.value, 1);
  EXPECT_EQ(step->state, Step::RUNNING);
  EXPECT_EQ(step->previous_state, Step::STARTING);
  EXPECT_EQ(central->negotiation_requested.load(), 0) << "the transaction's end taps the negotiator";

  // Running already: the table's message, nothing changes.
  EXPECT_EQ(report<JobStartedCommand>(fields(step, {kDispatch})).value, 1);
  // Counts run over the whole capture, so 1 here also shows that the two earlier reports did not
  // log this message.
  EXPECT_EQ(log.count_containing("not found in pending queue by JobStarted command."), 1);
  EXPECT_EQ(step->state, Step::RUNNING);
}

TEST_F(StepReportsTest, AnUnknownStepIsAnsweredWithOneAllTheSame) {
  LogCapture log(D_ALWAYS);
  // Each case is wrapped in a function because the transaction class is a template argument and
  // cannot be stored as data. The name is the one the class puts into its log message.
  struct Case {
    std::function<Answer()> send;
    const char* name;
  } cases[] = {
      {[&] { return report<JobStartedCommand>(fields(nullptr, {kDispatch})); }, "JobStarted"},
      {[&] { return report<JobCompletedCommand>(fields(nullptr, {kDispatch, 0})); }, "JobCompleted"},
      {[&] { return report<JobRejectedCommand>(fields(nullptr, {kDispatch}, "")); }, "JobRejected"},
      {[&] { return report<JobVacatedCommand>(fields(nullptr, {kDispatch})); }, "JobVacated"},
      {[&] { return report<JobRemovedCommand>(fields(nullptr, {kDispatch})); }, "JobRemoved"},
      {[&] { return report<JobPreemptedInboundTransaction>(fields(nullptr, {})); }, "JobPreempted"},
      {[&] { return report<JobResumedInboundTransaction>(fields(nullptr, {})); }, "JobResumed"},
      {[&] { return report<JobStartingInboundTransaction>(fields(nullptr, {})); }, "JobStarting"},
  };
  for (const Case& c : cases) {
    // The loop expects, for the first case, "Step reports-schedd.99.0 not found by JobStarted
    // command." exactly once. The bodies are complete records, JobRejected's with an empty machine
    // name, so it is the lookup that fails and not the reading.
    Answer answer = c.send();
    EXPECT_TRUE(answer.answered) << c.name;
    EXPECT_EQ(answer.value, 1) << c.name;
    EXPECT_EQ(log.count_containing(std::string("Step reports-schedd.99.0 not found by ") + c.name + " command."), 1)
        << c.name;
  }
}

TEST_F(StepReportsTest, AnUnreadableRecordIsNotAnswered) {
  LogCapture log(D_ALWAYS);
  cmStep* step = receive(2, {Shape{}})[0];
  // Each report below stops one field earlier than its class needs: no id at all, an id without
  // dispatch time, then an id and time without the machine name. All of them end without an
  // answer, unlike an unknown step, which gets 1.
  EXPECT_FALSE(report<JobStartedCommand>([](QmStream&) {}).answered);
  EXPECT_EQ(log.count_containing("Cannot receive stepid for JobStarted command"), 1);
  EXPECT_FALSE(report<JobVacatedCommand>(fields(step, {})).answered);
  EXPECT_EQ(log.count_containing("Cannot receive dispatch_time for step"), 1);
  EXPECT_FALSE(report<JobRejectedCommand>(fields(step, {kDispatch})).answered);
  EXPECT_EQ(log.count_containing("Cannot receive rejecting machine name for JobRejected command for step"), 1);
  EXPECT_FALSE(report<JobPreemptedInboundTransaction>([](QmStream&) {}).answered);
  EXPECT_EQ(log.count_containing("Cannot receive stepid for JobPreempted command"), 1);
  EXPECT_EQ(step->state, Step::RUNNING);
}

TEST_F(StepReportsTest, JobCompletedCompletesTheStepAndAnUnreadableCodeCountsAs1000) {
  LogCapture log(D_ALWAYS);
  std::vector<cmStep*> steps = receive(3, {Shape{}, Shape{}});
  EXPECT_EQ(report<JobCompletedCommand>(fields(steps[0], {kDispatch, 7})).value, 1);
  EXPECT_EQ(steps[0]->state, Step::COMPLETED);
  EXPECT_EQ(steps[0]->completion_code, 7);
  // Completion clears the dispatch time, so a later report carrying kDispatch would no longer
  // match this step.
  EXPECT_EQ(steps[0]->dispatch_time, 0);

  // Here the only int is the dispatch time and the completion code is missing. In contrast to a
  // missing dispatch time this does not stop the report: the step completes with 1000 in place of
  // the code.
  Answer answer = report<JobCompletedCommand>(fields(steps[1], {kDispatch}));
  EXPECT_TRUE(answer.answered);
  EXPECT_EQ(answer.value, 1);
  EXPECT_EQ(log.count_containing("Cannot receive JobCompleted completion code for step"), 1);
  EXPECT_EQ(steps[1]->state, Step::COMPLETED);
  EXPECT_EQ(steps[1]->completion_code, 1000);
}

TEST_F(StepReportsTest, AnOlderPeerSendsNoDispatchTimeAndIsNotTestedForIt) {
  cmStep* step = receive(4, {Shape{.dispatch_time = kDispatch + 50}})[0];
  // At version 5 the 3 is read as the completion code. Read the way version 131 is, it would be a
  // dispatch time that differs from kDispatch + 50, and the step would stay Running.
  EXPECT_EQ(report<JobCompletedCommand>(fields(step, {3}), nullptr, 5).value, 1);
  EXPECT_EQ(step->state, Step::COMPLETED);
  EXPECT_EQ(step->completion_code, 3);
}

TEST_F(StepReportsTest, JobRejectedEntersTheMachineInTheRejectQueueOnce) {
  LogCapture log(D_ALWAYS | D_PROC);
  cmStep* step = receive(5, {Shape{}})[0];
  // The rejection below names this machine, so the test needs the step to have really been placed
  // on it.
  ASSERT_EQ(step->first_machine, exec_);
  EXPECT_EQ(report<JobRejectedCommand>(fields(step, {kDispatch}, exec_name_.c_str())).value, 1);
  EXPECT_EQ(step->state, Step::IDLE);
  EXPECT_EQ(log.count_containing(std::string("Adding rejected_step_mach to rejectqueue for step ") +
                                 step->id().chars() + " on machine " + exec_name_),
            1);
  EXPECT_EQ(central->rejectqueue.count(), 1);
  ASSERT_EQ(step->rejected_machines.count(), 1);

  // The same machine again while its rejection is queued: logged and dropped, the daemon goes on.
  // Dispatched there again (as a schedd's report after a restart would say).
  step->dispatch_time = kDispatch;
  UiListCursor cursor = nullptr;
  // A null cursor starts at the first node, and the steps built here have exactly one. The
  // machine, the dispatch time and the Running state are all restored so that the second rejection
  // gets as far as the reject queue's duplicate check.
  step->nodes().next(cursor)->addMachine(exec_);
  move_step(step, Step::RUNNING);
  ASSERT_EQ(step->state, Step::RUNNING);
  EXPECT_EQ(report<JobRejectedCommand>(fields(step, {kDispatch}, exec_name_.c_str())).value, 1);
  EXPECT_EQ(log.count_containing(std::string("Job ") + step->id().chars() + " for machine " + exec_name_ +
                                 " already in reject queue."),
            1);
  // Both counts stay at 1: the duplicate is added neither to the queue nor to the step's own list.
  EXPECT_EQ(central->rejectqueue.count(), 1);
  EXPECT_EQ(step->rejected_machines.count(), 1);

  // Leave no record behind: the queue would give its reference back only when it expires.
  RejectedStepMach* entry = step->rejected_machines.delete_first();
  central->rejectqueue.dequeue(entry);
  entry->get_ref("test");
  entry->rel_ref("test");
}

TEST_F(StepReportsTest, JobVacatedMakesTheStepIdleAndTakesItOffTheImmediateList) {
  cmStep* step = receive(6, {Shape{}})[0];
  step->flags |= Step::IMMEDIATE;
  // The list's reference is taken under the list's own label before the insert, and the flag is
  // set as well, so that the step looks like a regular member when the vacate takes it off.
  step->get_ref("immediate_steps_list");
  central->immediate_steps_list.insert(step);
  EXPECT_EQ(report<JobVacatedCommand>(fields(step, {kDispatch})).value, 1);
  EXPECT_EQ(step->state, Step::IDLE);
  // The vacate marks the step; its requeue as Idle, giving back its machine, reshapes it and
  // clears the mark.
  EXPECT_EQ(step->torus_transformed, 0);
  EXPECT_EQ(central->immediate_steps_list.size(), 0);
}

// How far one JobRemoved goes depends on the state it finds. Remove Pending passes through Removed
// to Canceled in a single report, which previous_state shows; Removed goes to Canceled; a step
// already Canceled is only logged. A Running step stops at Removed, as the fenced-schedd tests
// show.
TEST_F(StepReportsTest, JobRemovedEndsInCanceled) {
  LogCapture log(D_ALWAYS);
  std::vector<cmStep*> steps = receive(7, {Shape{}, Shape{}});
  move_step(steps[0], Step::REMOVE_PENDING);
  ASSERT_EQ(steps[0]->state, Step::REMOVE_PENDING);
  // A JobRemoved with an old dispatch time still applies.
  EXPECT_EQ(report<JobRemovedCommand>(fields(steps[0], {1})).value, 1);
  EXPECT_EQ(steps[0]->state, Step::CANCELED);
  EXPECT_EQ(steps[0]->previous_state, Step::REMOVED);
  EXPECT_NE(steps[0]->completion_time, 0);

  move_step(steps[1], Step::REMOVED);
  EXPECT_EQ(report<JobRemovedCommand>(fields(steps[1], {kDispatch})).value, 1);
  EXPECT_EQ(steps[1]->state, Step::CANCELED);
  EXPECT_EQ(report<JobRemovedCommand>(fields(steps[1], {kDispatch})).value, 1);
  EXPECT_EQ(log.count_containing(std::string("Step ") + steps[1]->id().chars() +
                                 " found already completed by JobRemoved command."),
            1);
}

TEST_F(StepReportsTest, OnlyTheStepsScheddReportsAboutIt) {
  LogCapture log(D_ALWAYS);
  std::vector<cmStep*> steps = receive(8, {Shape{}, Shape{}});
  // The dispatch time is right and the sender is a daemon, so the peer machine is the sole reason
  // for the refusal. The answer is 1 all the same, and only the state and the log show it.
  Answer answer = report<JobCompletedCommand>(fields(steps[0], {kDispatch, 0}), other_);
  EXPECT_EQ(answer.value, 1);
  EXPECT_EQ(steps[0]->state, Step::RUNNING);
  EXPECT_EQ(log.count_containing(std::string("JobCompleted command for step ") + steps[0]->id().chars() +
                                 " from " + other_name_ + " refused"),
            1);
  EXPECT_EQ(report<JobRemovedCommand>(fields(steps[0], {kDispatch}), other_).value, 1);
  EXPECT_EQ(steps[0]->state, Step::RUNNING);

  // The purge tool removes the steps of a fenced schedd from wherever it runs.
  schedd_->set_schedd_fenced(1);
  // The same command from the same machine was refused just above; the fence on the step's schedd
  // is what lets it through now.
  EXPECT_EQ(report<JobRemovedCommand>(fields(steps[1], {kDispatch}), other_).value, 1);
  EXPECT_EQ(steps[1]->state, Step::REMOVED);
  // The fence opens JobRemoved to other machines but not this report, which is still refused.
  EXPECT_EQ(report<JobPreemptedInboundTransaction>(fields(steps[0], {}), other_).value, 1);
  EXPECT_EQ(log.count_containing(std::string("JobPreempted command for step ") + steps[0]->id().chars() +
                                 " from " + other_name_ + " refused"),
            1);
  // The machine stays in the process-wide table after the test, so the mark is taken off again.
  schedd_->set_schedd_fenced(0);
}

// 8 is no daemon-only code: an administrator may report a step of a fenced schedd as removed (the
// purge command), nothing else; anyone else is refused.
TEST_F(StepReportsTest, AnAdministratorRemovesOnlyStepsOfAFencedScheddAndAUserNothing) {
  LogCapture log(D_ALWAYS);
  std::vector<cmStep*> steps = receive(31, {Shape{}, Shape{}});
  const std::string first = steps[0]->id().chars();
  EXPECT_EQ(report<JobRemovedCommand>(fields(steps[0], {kDispatch}), other_, 131, USER).value, 1);
  EXPECT_EQ(log.count_containing("JobRemoved command for step " + first +
                                 " from someone refused: not a daemon's or an administrator's credential."),
            1);
  // Coming from the step's own schedd does not help an administrator: without the fence the
  // credential is refused even there.
  EXPECT_EQ(report<JobRemovedCommand>(fields(steps[0], {kDispatch}), schedd_, 131, ADMINISTRATOR).value, 1);
  EXPECT_EQ(log.count_containing("JobRemoved command for step " + first + " from the administrator purger refused"), 1);
  EXPECT_EQ(steps[0]->state, Step::RUNNING);

  schedd_->set_schedd_fenced(1);
  // The fence widens what an administrator may do and changes nothing for an ordinary user.
  EXPECT_EQ(report<JobRemovedCommand>(fields(steps[1], {kDispatch}), other_, 131, USER).value, 1);
  EXPECT_EQ(steps[1]->state, Step::RUNNING);
  EXPECT_EQ(report<JobRemovedCommand>(fields(steps[1], {kDispatch}), other_, 131, ADMINISTRATOR).value, 1);
  EXPECT_EQ(steps[1]->state, Step::REMOVED);
  schedd_->set_schedd_fenced(0);
}

// --- Preemption and restart -------------------------------------------------------------------

TEST_F(StepReportsTest, PreemptionReportsFollowTheirStateTable) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  // One step for each accepted transition, since a step that has moved on no longer fits the next
  // case.
  std::vector<cmStep*> steps = receive(9, {Shape{}, Shape{}, Shape{}});
  // Running: refused by all three.
  EXPECT_EQ(report<JobPreemptedInboundTransaction>(fields(steps[0], {})).value, 1);
  EXPECT_EQ(log.count_containing("not found in preempt pending state by JobPreempted command."), 1);
  // This message and the next differ only in the command name at their end, which keeps the two
  // counts apart.
  EXPECT_EQ(report<JobResumedInboundTransaction>(fields(steps[0], {})).value, 1);
  EXPECT_EQ(log.count_containing("not found in resume pending state by JobResumed command."), 1);
  EXPECT_EQ(report<JobStartingInboundTransaction>(fields(steps[0], {})).value, 1);
  EXPECT_EQ(log.count_containing("not found in resume pending state by JobStarting command."), 1);
  EXPECT_EQ(steps[0]->state, Step::RUNNING);

  move_step(steps[0], Step::PREEMPT_PENDING);
  EXPECT_EQ(report<JobPreemptedInboundTransaction>(fields(steps[0], {})).value, 1);
  EXPECT_EQ(steps[0]->state, Step::PREEMPTED);
  EXPECT_EQ(log.count_containing(std::string("Step ") + steps[0]->id().chars() + " state changed to preempted"), 1);

  // Resume Pending is accepted by both JobResumed and JobStarting, and the command decides the
  // outcome: Running here, Starting for the step after it.
  move_step(steps[1], Step::RESUME_PENDING);
  EXPECT_EQ(report<JobResumedInboundTransaction>(fields(steps[1], {})).value, 1);
  EXPECT_EQ(steps[1]->state, Step::RUNNING);

  move_step(steps[2], Step::RESUME_PENDING);
  EXPECT_EQ(report<JobStartingInboundTransaction>(fields(steps[2], {})).value, 1);
  EXPECT_EQ(steps[2]->state, Step::STARTING);
}

// --- Checkpoints ---------------------------------------------------------------------------------

TEST_F(StepReportsTest, ACheckpointHoldsTheWallClockLimitsForItsDuration) {
  std::vector<cmStep*> steps = receive(10, {Shape{}, Shape{}});
  cmStep* step = steps[0];
  step->expected_end_time = 1700003600;
  step->soft_limit_end_time = 1700001800;
  central->wallclockhardqueue.set_delay(0);
  {
    // The step is put on both limit queues by hand under the guard, so that the start report has
    // something to take off.
    UpdateQueuesGuard queues("test");
    central->wallclockhardqueue.enqueue(step);
    central->wallclocksoftqueue.enqueue(step);
  }
  // Builds a body that sends one checkpoint record. The record is made when the body runs and
  // takes its id from the step then, so the step must still be alive at that point.
  auto checkpoint = [&](cmStep* s, int kind, int start, int end) {
    return [s, kind, start, end](QmStream& stream) {
      ContextRef<CkptUpdateData> record(new CkptUpdateData, "test");
      record->set_step_id(s->id());
      record->set_kind(kind);
      record->set_start_time(start);
      record->set_end_time(end);
      Element* const element = record.get();
      stream.route(element);
    };
  };
  // A start report gets no answer. It takes the step off both limit queues, so that neither limit
  // can run out while the checkpoint is being written.
  Answer start = report<CmCkptUpdateInboundTransaction>(checkpoint(step, CkptUpdateData::CKPT_START, 1700000500, 0));
  EXPECT_FALSE(start.answered);
  EXPECT_EQ(central->wallclockhardqueue.count(), 0);
  EXPECT_EQ(central->wallclocksoftqueue.count(), 0);

  // The checkpoint lasted 1700001100 - 1700000500 = 600 seconds, and both limits move back by that
  // much.
  report<CmCkptUpdateInboundTransaction>(checkpoint(step, CkptUpdateData::CKPT_END, 1700000500, 1700001100));
  EXPECT_EQ(step->expected_end_time, 1700003600 + 600);
  EXPECT_EQ(step->soft_limit_end_time, 1700001800 + 600);

  // An end time near the largest one saturates; an end before the start moves nothing.
  cmStep* late = steps[1];
  // Adding 600 to 2147483300 gives 2147483900, which is 253 more than an int can hold, so both
  // limits stop at 2147483647.
  late->expected_end_time = 2147483300;
  late->soft_limit_end_time = 2147483300;
  report<CmCkptUpdateInboundTransaction>(checkpoint(late, CkptUpdateData::CKPT_END, 1700000500, 1700001100));
  EXPECT_EQ(late->expected_end_time, 2147483647);
  EXPECT_EQ(late->soft_limit_end_time, 2147483647);
  // Start and end are swapped, a duration of -600 seconds. Applied as it stands it would pull the
  // limit forward to 2147483047; the unchanged value shows that it is ignored.
  report<CmCkptUpdateInboundTransaction>(checkpoint(late, CkptUpdateData::CKPT_END, 1700001100, 1700000500));
  EXPECT_EQ(late->expected_end_time, 2147483647);

  // A record that is no report is read as nothing and changes nothing.
  LogCapture log(D_ALWAYS);
  // The body writes a bare string and two ints where the transaction expects an encoded record.
  report<CmCkptUpdateInboundTransaction>(fields(step, {1, 2}));
  EXPECT_EQ(log.count_containing("CkptUpdate: cannot receive the checkpoint report."), 1);
  EXPECT_EQ(step->expected_end_time, 1700003600 + 600);
}

// --- Wall-clock limits ---------------------------------------------------------------------------

TEST_F(StepReportsTest, StepLimitAnswersZeroForAnUnknownStepAndRefusesAStranger) {
  LogCapture log(D_ALWAYS);
  // The peer is the execute machine, since limits are reported from where the step runs and not by
  // its schedd. The answer 0 for an unknown step also differs from the status reports, which give
  // 1.
  Answer unknown = report<StepLimitInboundTransaction>(fields(nullptr, {7}), exec_);
  EXPECT_TRUE(unknown.answered);
  EXPECT_EQ(unknown.value, 0);
  EXPECT_EQ(log.count_containing("Step reports-schedd.99.0 not found by StepLimit command."), 1);

  cmStep* step = receive(11, {Shape{}})[0];
  Answer stranger = report<StepLimitInboundTransaction>(fields(step, {7}), other_);
  EXPECT_EQ(stranger.value, 1);
  // The stranger's answer is 1, as for an accepted report, so this field is what proves that the
  // limit was not taken over.
  EXPECT_EQ(step->soft_limit_passed, 0);
  EXPECT_EQ(log.count_containing(std::string("StepLimit command for step ") + step->id().chars() +
                                 " from " + other_name_ + " refused"),
            1);

  EXPECT_FALSE(report<StepLimitInboundTransaction>(fields(step, {}), exec_).answered);
  EXPECT_EQ(log.count_containing("StepLimit: Cannot read limit_type. errno = "), 1);
}

TEST_F(StepReportsTest, StepLimitWithoutAFirstMachineIsLoggedAndNotRelayed) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  cmStep* step = receive(12, {Shape{}})[0];
  // Only first_machine is cleared. The step still lists exec_ among its machines, so the report
  // from there is accepted and reaches the relay with nobody to send to.
  step->first_machine = nullptr;
  EXPECT_EQ(report<StepLimitInboundTransaction>(fields(step, {7}), exec_).value, 1);
  // The passed limit is recorded on the step even though it cannot be relayed.
  EXPECT_EQ(step->soft_limit_passed, 1);
  EXPECT_EQ(log.count_containing(std::string("Step ") + step->id().chars() + " exceeded the Soft Wall Clock limit"), 1);
  EXPECT_EQ(log.count_containing("has no assigned machine; the Soft Wall Clock limit is not relayed."), 1);
  EXPECT_EQ(log.count_containing("Sent StepLimitOutboundTransaction"), 0);
}

}  // namespace
