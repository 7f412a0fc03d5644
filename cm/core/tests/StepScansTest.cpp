// The step scans (all steps, a job, a user, a schedd), the status sends over the machines and the
// queue dumps.
#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "ScanSteps.h"
#include "cmMachine.h"
#include "qm/DebugFlags.h"
#include "qm/Machine.h"

namespace {

// Accepts every step but the refused ones and counts the questions.
class Picker final : public ScanSteps {
 public:
  // Counted before the answer is worked out, so refused steps are included. A result of 1 lets the
  // scan take the step and 0 makes it pass over it.
  int check_step(cmStep* step) override {
    ++asked;
    return refused.count(step) == 0 ? 1 : 0;
  }
  std::set<cmStep*> refused;
  int asked = 0;
};

// Steps are put straight into the queues here, without an intake, so that each queue holds exactly
// what a test names. The price is that each filing needs its own undo, which the fixture collects.
class StepScansTest : public CmTest {
 protected:
  void SetUp() override {
    // The machines scan-stale and status-d are left out on purpose: without a stanza they do not
    // become current, and the tests need such machines.
    ASSERT_TRUE(install("", "[machine scan-current]\n[machine status-a]\n[machine status-b]\n[machine status-c]\n"));
    // Held until SetUp returns, so it covers the class lookups as well as those of the user and
    // the group.
    classpath_hold hold(central->classpath);
    small_ = central->classpath.do_get(const_cast<char*>("small"));
    large_ = central->classpath.do_get(const_cast<char*>("large"));
    ann_ = central->do_get_user(const_cast<char*>("ann"));
    staff_ = central->do_get_group(const_cast<char*>("staff"));
  }
  void TearDown() override {
    // Undone in reverse order of filing and before any reference is dropped, because the undo
    // steps still use the pointers to the steps, the machines and their queues.
    for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) (*undo)();
    undo_.clear();
    for (cmStep* s : steps_) s->rel_ref("test");
    steps_.clear();
    for (Machine* m : machines_) m->rel_ref("test");
    machines_.clear();
    CmTest::TearDown();
  }

  // The class tree's lock for a scope.
  class classpath_hold {
   public:
    // Waits for the semaphore on construction and gives it back on destruction, so an early return
    // out of the scope releases the lock as well.
    explicit classpath_hold(Semaphore& lock) : lock_(lock) { lock_.p(); }
    ~classpath_hold() { lock_.v(); }

   private:
    Semaphore& lock_;
  };

  // A step of ann and staff in class small (or the class given), held by the test.
  cmStep* step(int number, Step::state_code state = Step::IDLE, ClassRec* record = nullptr) {
    cmStep* s = make_step(number);
    // This reference keeps the step alive for the whole test. It is the 1 in the expected counts
    // below and is given back in TearDown.
    s->get_ref("test");
    s->state = state;
    s->sequence = static_cast<unsigned>(number);
    s->class_rec = record != nullptr ? record : small_;
    s->user_rec = ann_;
    s->group_rec = staff_;
    // Both records are looked up by the step's class, so class_rec has to be set first. The lookup
    // also makes the class records that the scans and dumps walk later.
    s->user_class_rec = ann_->get_uclass(s->class_rec);
    s->group_class_rec = staff_->get_gclass(s->class_rec);
    steps_.push_back(s);
    return s;
  }
  // Files the step in a plain queue until the test ends.
  void file(RecordTree<cmStep>& queue, cmStep* s) {
    // A failed insert returns here, before an undo is noted, so TearDown does not remove a step
    // that was not filed.
    ASSERT_EQ(queue.insert(s, s), 1);
    // The queue is captured by reference and has to live until TearDown. The queues passed in
    // belong to machines, class records or static lists and do.
    undo_.push_back([&queue, s] { queue.remove(s); });
  }
  // A machine of the table, made current by its stanza (when the configuration names it).
  cmMachine* machine(const char* name) {
    Machine* m = Machine::get_machine(name);
    // Noted at once, so that the reference from get_machine() is given back in TearDown even if a
    // later check fails.
    machines_.push_back(m);
    cmMachine* own = dynamic_cast<cmMachine*>(m);
    EXPECT_NE(own, nullptr);
    own->init(own->name());
    return own;
  }
  // The ids of the collected steps in order; their references are checked and given back.
  std::vector<std::string> collected(Vector<cmStep*>& list) {
    std::vector<std::string> ids;
    for (int i = 0; i < list.size(); ++i) {
      ids.push_back(list[i]->id().chars());
      // Two references are expected, the test's and the one the scan took for the list, plus
      // whatever the trees of the test keep. In the job scan that makes 2 + 2 = 4.
      EXPECT_EQ(list[i]->display_ref(), 2 + extra_references(list[i])) << ids.back();
      // Gives back the scan's reference, so a filled list may be passed to this function only
      // once.
      list[i]->rel_ref(nullptr);
    }
    return ids;
  }
  // References that trees holding references keep on a step besides the test's and the scan's.
  std::function<int(cmStep*)> extra_references = [](cmStep*) { return 0; };

  // These four records are looked up in SetUp and not given back in TearDown; the fixture only
  // borrows them.
  ClassRec* small_ = nullptr;
  ClassRec* large_ = nullptr;
  UserRec* ann_ = nullptr;
  GroupRec* staff_ = nullptr;
  std::vector<cmStep*> steps_;
  std::vector<Machine*> machines_;
  std::vector<std::function<void()>> undo_;
};

// One step is put in each place, numbered so that the result shows the order of the walk: machines
// first (1, 2), then the class queues (5, 4), deferred (6), hold (7) and completed (8). Steps 3, 9
// and 10 have to be missing: stale machine, preempted, refused.
TEST_F(StepScansTest, AllStepsScanTakesCurrentMachinesClassesDeferredHoldAndCompletedButNoPreempted) {
  cmMachine* current = machine("scan-current");
  cmMachine* stale = machine("scan-stale");  // no stanza: not current
  ASSERT_TRUE(current->isCurrent());
  ASSERT_FALSE(stale->isCurrent());
  file(current->running_steppath, step(1, Step::RUNNING));
  file(current->pending_steppath, step(2, Step::PENDING));
  file(stale->running_steppath, step(3, Step::RUNNING));
  file(small_->waiting_queue, step(4));
  file(large_->not_queued_queue, step(5, Step::IDLE, large_));
  cmStep* deferred = step(6, Step::DEFERRED);
  // More than a day ahead, so the queue does not release the step while the test runs.
  deferred->start_time = static_cast<int>(time(nullptr)) + 100000;
  ASSERT_EQ(central->deferredqueue.enqueue(deferred), 1);
  undo_.push_back([this, deferred] { central->deferredqueue.dequeue(deferred); });
  file(cm::HoldList, step(7, Step::HOLD));
  file(cm::CompletedList, step(8, Step::COMPLETED));
  cmStep* preempted = step(9, Step::PREEMPTED);
  ASSERT_EQ(central->systempreemptedpath.enqueue(preempted, nullptr), 1);
  undo_.push_back([this, preempted] { central->systempreemptedpath.dequeue(preempted); });
  cmStep* refused = step(10);
  // In the same queue as step 4, which shows that a refusal skips one step and does not end the
  // walk of the queue.
  file(small_->waiting_queue, refused);

  Picker picker;
  picker.refused.insert(refused);
  Vector<cmStep*> list(0, 5);
  LogCapture log(D_LOCKING);
  central->scan_steps(&list, &picker);
  // The class tree in name order: large before small.
  EXPECT_EQ(collected(list), (std::vector<std::string>{".1", ".2", ".5", ".4", ".6", ".7", ".8"}));
  // Only the test's own reference is left: the scan keeps none on a step that was refused.
  EXPECT_EQ(refused->display_ref(), 1);
  EXPECT_EQ(log.count_containing(" LOCK: Update Queues lock requested for scan_steps - all"), 1);
  EXPECT_EQ(log.count_containing(" LOCK: Queues lock was released for scan_steps - all"), 1);
  EXPECT_EQ(log.count_containing("Acquired lock for machine scan-current."), 1);
  // The machine that is not current is passed over without even a line about its lock.
  EXPECT_EQ(log.count_containing("machine scan-stale"), 0);
  // Every lock was given back: a second scan does not wait.
  Vector<cmStep*> again(0, 5);
  central->scan_steps(&again, &picker);
  EXPECT_EQ(collected(again).size(), 7u);
}

TEST_F(StepScansTest, JobScanTakesTheJobsStepsStillKnownAndKeepsNoReferenceOnARefusedOne) {
  cmJob* job = new cmJob();
  job->get_ref("test");
  // Host and number together make the job's id, schedd-a.4, and its steps then carry ids such as
  // schedd-a.4.0. They have to be set before the id is used as a key.
  job->setScheddHost("schedd-a");
  job->setNumber(4);
  string job_id = job->id();
  ASSERT_EQ(central->jobpath.enqueue(job, &job_id), 1);
  std::vector<cmStep*> members;
  for (int number = 0; number < 3; ++number) {
    members.push_back(step(number));
    job->steps()->addStep(members.back());
  }
  // Step 1 left the daemon already; steps 0 and 2 are known.
  for (cmStep* known : {members[0], members[2]}) {
    string id = known->id();
    ASSERT_EQ(central->global_steppath.enqueue(known, &id), 1);
  }
  // The steps leave global_steppath first, while they still belong to the job and id() gives the
  // key they were filed under. Then they leave the job, the job leaves jobpath, and the test's
  // reference goes last. The lambda is mutable because the dequeue needs a non-const pointer to
  // its copy of the key.
  undo_.push_back([this, job, members, job_id]() mutable {
    for (cmStep* known : {members[0], members[2]}) {
      string id = known->id();
      central->global_steppath.dequeue(&id);
    }
    for (cmStep* member : members) job->steps()->removeStep(member);
    central->jobpath.dequeue(&job_id);
    job->rel_ref("test");
  });
  extra_references = [](cmStep*) { return 2; };  // the job's step list's and global_steppath's

  Picker picker;
  picker.refused.insert(members[2]);
  Vector<cmStep*> list(0, 5);
  LogCapture log(D_LOCKING);
  central->scan_steps(&list, &job_id, &picker);
  EXPECT_EQ(collected(list), (std::vector<std::string>{"schedd-a.4.0"}));
  EXPECT_EQ(members[2]->display_ref(), 3);  // the test's, the step list's and the tree's
  // The test's reference and the one of jobpath; the scan has given back the one it took to walk
  // the job.
  EXPECT_EQ(job->display_ref(), 2);
  EXPECT_EQ(log.count_containing("void cm::scan_steps(Vector<cmStep*>*, String*, UserCommand*): Attempting to acquire "
                                 "read lock for global_steppath"),
            3);

  string unknown("schedd-a.5");
  // Set back to 0, so that the check below speaks for the unknown job alone.
  picker.asked = 0;
  Vector<cmStep*> none(0, 5);
  central->scan_steps(&none, &unknown, &picker);
  EXPECT_EQ(none.size(), 0);
  EXPECT_EQ(picker.asked, 0);
}

TEST_F(StepScansTest, UserScanWalksEachClassRecordQueuedThenNotQueued) {
  Picker picker;
  Vector<cmStep*> list(0, 5);
  // A user without any class record, so the scan has nothing to walk and the picker is not asked.
  // The list stays empty and can be used again below.
  UserRec* bob = central->do_get_user(const_cast<char*>("bob"));
  central->scan_steps(&list, bob, &picker);
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(picker.asked, 0);

  cmStep* small_queued = step(1);
  cmStep* small_waiting = step(2);
  cmStep* large_queued = step(3, Step::IDLE, large_);
  file(small_queued->user_class_rec->queued_queue, small_queued);
  file(small_waiting->user_class_rec->not_queued_queue, small_waiting);
  file(large_queued->user_class_rec->queued_queue, large_queued);
  central->scan_steps(&list, ann_, &picker);
  // The user's class records in class-name order.
  EXPECT_EQ(collected(list), (std::vector<std::string>{".3", ".1", ".2"}));
}

TEST_F(StepScansTest, MachineScanTakesTheScheddsSteps) {
  cmMachine* schedd = machine("scan-current");
  for (int number : {1, 2}) {
    cmStep* s = step(number);
    // Unlike the plain queues, this path keeps a reference of its own on the step, and the dequeue
    // noted below gives it back.
    ASSERT_EQ(schedd->schedd_steppath.enqueue(s, nullptr), 1);
    undo_.push_back([schedd, s] { schedd->schedd_steppath.dequeue(s); });
  }
  extra_references = [](cmStep*) { return 1; };  // schedd_steppath's
  Picker picker;
  picker.refused.insert(steps_[0]);
  Vector<cmStep*> list(0, 5);
  central->scan_steps(&list, schedd, &picker);
  EXPECT_EQ(collected(list), (std::vector<std::string>{".2"}));
  // The refused step is back to the test's reference and the path's.
  EXPECT_EQ(steps_[0]->display_ref(), 2);
}

// The machines the status functions were called for, and the answers they give in turn.
struct StatusCalls {
  std::vector<int> answers;
  std::vector<std::string> machines;
  // A static function with an untyped argument, as the status sends take a plain function pointer
  // and hand the argument through. The object behind it has to outlive the send.
  static int record(cmMachine* machine, void* argument) {
    StatusCalls* calls = static_cast<StatusCalls*>(argument);
    calls->machines.push_back(machine != nullptr ? machine->name().chars() : "(none)");
    // The position of the current call, taken after its name was added. Calls beyond the prepared
    // answers get 1, which lets the sending go on, so a row lists only the answers that matter to
    // it.
    size_t at = calls->machines.size() - 1;
    return at < calls->answers.size() ? calls->answers[at] : 1;
  }
};

// A machine is called only if it was contacted and is current: in the first row status-b fails the
// one and status-d the other. The result is the last answer and not a sum, so {1, 2} gives 2, and
// with no call at all it is 1.
TEST_F(StepScansTest, SendStatusCallsContactedCurrentMachinesUntilTheFirstZero) {
  struct Case {
    const char* name;
    std::vector<const char*> contacted;
    std::vector<int> answers;
    int result;
    std::vector<std::string> called;
  } cases[] = {
      {"all answer 1", {"status-a", "status-c", "status-d"}, {1, 1}, 1, {"status-a", "status-c"}},
      {"the first answers 0", {"status-a", "status-b", "status-c"}, {0}, 0, {"status-a"}},
      {"the second answers 0", {"status-a", "status-b", "status-c"}, {1, 0}, 0, {"status-a", "status-b"}},
      {"the last answers 2", {"status-b", "status-c"}, {1, 2}, 2, {"status-b", "status-c"}},
      {"none contacted", {"status-d"}, {0}, 1, {}},
  };
  // status-d has no stanza: not current, never called.
  std::vector<cmMachine*> all = {machine("status-a"), machine("status-b"), machine("status-c"), machine("status-d")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share the machines, so the flags of the row before are cleared first.
    for (cmMachine* m : all) m->clear_flag(cmMachine::SCHEDD_CONTACTED);
    for (const char* name : c.contacted) {
      for (cmMachine* m : all) {
        if (m->name() == name) m->set_flag(cmMachine::SCHEDD_CONTACTED);
      }
    }
    StatusCalls calls;
    calls.answers = c.answers;
    EXPECT_EQ(central->send_status(StatusCalls::record, &calls), c.result);
    EXPECT_EQ(calls.machines, c.called);
  }

  // The cluster's status is sent with one call that names no machine, and its answer, 7 here, is
  // passed on unchanged.
  StatusCalls cluster;
  cluster.answers = {7};
  EXPECT_EQ(central->send_cluster_status(StatusCalls::record, &cluster), 7);
  EXPECT_EQ(cluster.machines, (std::vector<std::string>{"(none)"}));
}

// The lines of a capture from the first one holding the part on, newlines taken off.
std::vector<std::string> lines_from(const LogCapture& log, const std::string& part) {
  std::vector<std::string> kept;
  // Copied line by line, since the newlines are cut from the copy and the capture stays as it was.
  for (std::string line : log.lines()) {
    // The part is searched for only until the first hit. From then on each line is kept, so an
    // unexpected extra line at the end also fails the comparison.
    if (kept.empty() && line.find(part) == std::string::npos) continue;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    kept.push_back(line);
  }
  return kept;
}

TEST_F(StepScansTest, QueueDumpsListEachQueueWithItsSteps) {
  cmStep* user_queued = step(1);
  file(user_queued->user_class_rec->queued_queue, user_queued);
  cmStep* user_waiting = step(2);
  file(user_waiting->user_class_rec->not_queued_queue, user_waiting);
  // Step 3 has the same group and class as step 1, so the record reached through step 1 is its own
  // as well.
  file(user_queued->group_class_rec->queued_queue, step(3));
  file(small_->waiting_queue, step(4));
  file(small_->not_queued_queue, step(5));
  {
    // The dumps belong to D_QUEUE; with only D_ALWAYS on, neither may write a line about a queue.
    LogCapture quiet(D_ALWAYS);
    central->show_queues(user_queued);
    central->show_queues_usergroup();
    EXPECT_EQ(quiet.count_containing("queue"), 0);
  }

  LogCapture log(D_QUEUE);
  // The step only names the user, the group and the class whose queues are listed, which is why
  // steps 2 to 5 show up too. An empty queue keeps its heading, as the group's not queued queue
  // does.
  central->show_queues(user_queued);
  EXPECT_EQ(lines_from(log, "User ann"), (std::vector<std::string>{
                                             "\t\tUser ann class small queued queue",
                                             "\t\t\tFound step .1",
                                             "\t\tUser ann class small not queued queue",
                                             "\t\t\tFound step .2",
                                             "\t\tGroup staff class small queued queue",
                                             "\t\t\tFound step .3",
                                             "\t\tGroup staff class small not queued queue",
                                             "\t\tClass small waiting queue",
                                             "\t\t\tFound step .4",
                                             "\t\tClass small not queued queue",
                                             "\t\t\tFound step .5",
                                         }));

  // Every user, then every group, in name order with their class records.
  cmStep* large_queued = step(6, Step::IDLE, large_);
  file(large_queued->user_class_rec->queued_queue, large_queued);
  // Gives abe a class record but no step: the user appears with two empty queues, and ahead of
  // ann, which shows the order by name.
  central->do_get_user(const_cast<char*>("abe"))->get_uclass(small_);
  LogCapture all(D_QUEUE);
  central->show_queues_usergroup();
  // Steps 4 and 5 are missing here because they are filed only in the queues of the class, which
  // this dump does not list.
  EXPECT_EQ(lines_from(all, "User abe"), (std::vector<std::string>{
                                             "\t\tUser abe class small queued queue",
                                             "\t\tUser abe class small not queued queue",
                                             "\t\tUser ann class large queued queue",
                                             "\t\t\tFound step .6",
                                             "\t\tUser ann class large not queued queue",
                                             "\t\tUser ann class small queued queue",
                                             "\t\t\tFound step .1",
                                             "\t\tUser ann class small not queued queue",
                                             "\t\t\tFound step .2",
                                             "\t\tGroup staff class large queued queue",
                                             "\t\tGroup staff class large not queued queue",
                                             "\t\tGroup staff class small queued queue",
                                             "\t\t\tFound step .3",
                                             "\t\tGroup staff class small not queued queue",
                                         }));
}

}  // namespace
