// qmq's job records: what they copy of the library's jobs and steps, the references they hold,
// the step id of the columns and the column helpers.
#include "QmqRecords.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "QmqTestJobs.h"
#include "qm/Adapter.h"
#include "qm/AdapterUsage.h"
#include "qm/Node.h"
#include "qm/ResourceReq.h"
#include "qm/Task.h"

namespace {

using qmq_test::add_machine;
using qmq_test::add_step;
using qmq_test::make_job;

// A job record that frees itself.
struct JobRecord {
  // The record takes its values from the job at this moment, so a test has to finish setting up
  // the job and its steps before it builds one.
  explicit JobRecord(Job* job) : record(Create_QMQ_JOB(job)) {}
  // Freeing takes two steps: Free_QMQ_JOB gives up what the record holds, among it the references
  // to the job and its steps, and delete then removes the record itself. Keep a JobRecord as a
  // local that is not copied, since two copies would free one record.
  ~JobRecord() {
    Free_QMQ_JOB(record);
    delete record;
  }
  _qmq_job* operator->() const { return record; }
  _qmq_job* record;
};

// The three integer helpers share the upper bound and differ below zero: x_imax stops at minus a
// tenth of the maximum in the example (-50 with 100 gives -10, while -5 stays), z_imax turns -3
// into -1, and p_imax turns -7 into 0. p_dmax does for doubles what p_imax does for integers.
TEST(QmqColumnHelpers, BoundValuesAsTheColumnsNeed) {
  struct Case {
    const char* name;
    int result;
    int expected;
  } cases[] = {
      {"x_imax(-50, 100)", x_imax(-50, 100), -10}, {"x_imax(-5, 100)", x_imax(-5, 100), -5},
      {"x_imax(150, 100)", x_imax(150, 100), 100},
      {"z_imax(-3, 5)", z_imax(-3, 5), -1},        {"z_imax(3, 5)", z_imax(3, 5), 3},
      {"p_imax(7, 5)", p_imax(7, 5), 5},           {"p_imax(-7, 5)", p_imax(-7, 5), 0},
      {"p_imax(2, 5)", p_imax(2, 5), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.result) << c.name;
  EXPECT_DOUBLE_EQ(0.0, p_dmax(-0.5, 3.0));
  EXPECT_DOUBLE_EQ(3.0, p_dmax(7.5, 3.0));
  EXPECT_DOUBLE_EQ(1.5, p_dmax(1.5, 3.0));
}

TEST(QmqColumnHelpers, TruncStringCutsAtTheLength) {
  EXPECT_EQ("abcdefghij", trunc_string("abcdefghij", 10));
  EXPECT_EQ("abcdefghij", trunc_string("abcdefghij", 11));
  EXPECT_EQ("abcd", trunc_string("abcdefghij", 4));
  // A second limit applies besides the requested length: 4500 characters are asked of a text of
  // 5000, and 4095 come back.
  EXPECT_EQ(4095u, trunc_string(std::string(5000, 'x'), 4500).size());
}

// A missing vector and an empty one both give the empty text, so a caller need not tell them
// apart. The blank stands only between words, with none at the end.
TEST(QmqColumnHelpers, VectorStringToChar3JoinsByOneBlank) {
  Vector<string> words;
  EXPECT_EQ("", VectorStringToChar3(nullptr));
  EXPECT_EQ("", VectorStringToChar3(&words));
  words.insert("A=1");
  words.insert("B=2");
  EXPECT_EQ("A=1 B=2", VectorStringToChar3(&words));
}

// Memory resource amounts are kept in megabytes; their texts are bytes in short form.
TEST(QmqColumnHelpers, MemoryAmountsAreMegabytes) {
  // 1536 megabytes are 1536 / 1024 = 1.5 gigabytes, and 1024 * 1024 megabytes make one terabyte.
  // The largest long long cannot be multiplied up to bytes without overflow, and its text is the
  // plain number of megabytes.
  const struct {
    long long megabytes;
    const char* text;
  } cases[] = {
      {0, "0 b"},
      {100, "100 mb"},
      {1536, "1.5 gb"},
      {1024LL * 1024, "1 tb"},
      {std::numeric_limits<long long>::max(), "9223372036854775807 mb"},
  };
  for (const auto& c : cases) EXPECT_EQ(MegabyteAmountText(c.megabytes), c.text) << c.megabytes;
}

// The width is made up of the two shares and the dot between them: 18 + 1 + 5 = 24, or 12 + 1 + 4
// = 17 for the -x column. A part that is cut spends its last character on the '-'. The short name
// hostA in the second case shows that a domain is dropped when the full name does not fit.
TEST(QmqStepId, CreateIdStringFitsTheColumn) {
  struct Case {
    const char* host;
    int job;
    int step;
    // When one part is short the other may exceed its share. The id 1.0 needs 3 characters, which
    // leaves the host 24 - 1 - 3 = 20, that is 19 letters and '-'. The host hostA needs 5, which
    // leaves the id 24 - 1 - 5 = 18.
    int width, host_share, id_share;
    const char* expected;
  } cases[] = {
      // Both parts too long: the host keeps 17 characters and '-', the id 4 and '-'.
      {"abcdefghijklmnopqrstuvwxy", 12345, 0, 24, 18, 5, "abcdefghijklmnopq-.1234-"},
      {"hostA.dept.example", 12, 0, 24, 18, 5, "hostA.12.0"},
      // Only the host is too long: it gives up what the id needs.
      {"abcdefghijklmnopqrstuvwxy", 1, 0, 24, 18, 5, "abcdefghijklmnopqrs-.1.0"},
      // Only the id is too long: it gives up what the host leaves.
      {"hostA", 1234567890, 123456789, 24, 18, 5, "hostA.1234567890.123456-"},
      // The -x column.
      {"abcdefghijklmnop", 123456, 0, 17, 12, 4, "abcdefghijk-.123-"},
  };
  for (const Case& c : cases) {
    _qmq_step step;
    step.schedd_host = c.host;
    step.job_number = c.job;
    step.step_number = c.step;
    std::string id = CreateIdString(&step, c.width, c.host_share, c.id_share);
    EXPECT_EQ(c.expected, id) << c.host << " " << c.job << "." << c.step;
    EXPECT_LE(static_cast<int>(id.size()), c.width) << c.host;
  }
  // A null step reads as an empty host with job 0 and step 0, so the caller still gets a text to
  // print.
  EXPECT_EQ(".0.0", CreateIdString(nullptr, 24, 18, 5));
}

TEST(QmqJobRecord, CopiesTheJobAndHoldsItsReferences) {
  ContextRef<Job> job(make_job("hostA.dept", 42, "bob", 1000), "test");
  Step* step = add_step(job.get(), 0, Step::IDLE);
  step->setName("first");
  step->user_priority = 70;
  step->q_sysprio = -5;
  // The counts are taken before the record exists, so the test measures only the record's own
  // references: one more on the job and on the step while it lives, and the old counts once the
  // block has ended.
  int job_refs = job->display_ref();
  int step_refs = step->display_ref();
  {
    JobRecord record(job.get());
    EXPECT_EQ(10, record->version);
    EXPECT_EQ(42, record->job_number);
    EXPECT_EQ("hostA.dept", record->schedd_host);
    EXPECT_EQ("bob", record->owner);
    // The group, the uid and the class are not set in this test; they rest on what make_job and
    // add_step fill in, so a change in those helpers shows up here.
    EXPECT_EQ("staff", record->unix_group);
    EXPECT_EQ(1234, record->owner_uid);
    EXPECT_EQ(1000, record->queue_date);
    ASSERT_EQ(1, record->step_count);
    const _qmq_step* s = record->steps[0];
    ASSERT_NE(nullptr, s);
    // The job id hostA.dept.42 cut at its last dot.
    EXPECT_EQ("hostA.dept", s->schedd_host);
    EXPECT_EQ(42, s->job_number);
    EXPECT_EQ("first", s->step_name);
    EXPECT_EQ("small", s->class_name);
    EXPECT_EQ(70, s->user_priority);
    EXPECT_EQ(-5, s->q_sysprio);
    // Each step record points back to the job record that holds it, so it must not be used after
    // that record is freed.
    EXPECT_EQ(record.record, s->job);
    EXPECT_EQ(job_refs + 1, job->display_ref());
    EXPECT_EQ(step_refs + 1, step->display_ref());
  }
  EXPECT_EQ(job_refs, job->display_ref());
  EXPECT_EQ(step_refs, step->display_ref());
}

// Steps are looked at in order and the first that is not serial decides: SERIAL, PVM, PARALLEL
// gives 4 for PVM, and the later PARALLEL, which alone would give 2, changes nothing. Without such
// a step the type is 1, which is also the answer for a single ORBIS step.
TEST(QmqJobRecord, JobTypeIsDecidedByTheFirstNonSerialStep) {
  struct Case {
    std::vector<int> modes;
    int job_type;
  } cases[] = {
      {{Step::SERIAL, Step::SERIAL}, 1},
      {{Step::SERIAL, Step::PARALLEL}, 2},
      {{Step::NQS, Step::PARALLEL}, 8},
      {{Step::SERIAL, Step::PVM, Step::PARALLEL}, 4},
      {{Step::ORBIS}, 1},
  };
  for (const Case& c : cases) {
    ContextRef<Job> job(make_job("hostA", 1), "test");
    for (size_t i = 0; i < c.modes.size(); ++i) add_step(job.get(), static_cast<int>(i), Step::IDLE, c.modes[i]);
    JobRecord record(job.get());
    EXPECT_EQ(c.job_type, record->job_type) << "first mode " << c.modes[0];
  }
}

TEST(QmqJobRecord, StepFlagsTellHoldsTypeAndSharing) {
  ContextRef<Job> job(make_job("hostA", 1), "test");
  Step* both = add_step(job.get(), 0, Step::IDLE, Step::PARALLEL);
  // Only a user hold and a move-job hold are set here, yet the record must show a system hold as
  // well: a move-job hold counts as one. The second step shows that a plain system hold does not
  // bring the other two.
  both->flags = Step::USER_HOLD | Step::MOVE_JOB_HOLD;
  both->sharing = Step::NOT_SHARED;
  Step* system = add_step(job.get(), 1, Step::IDLE);
  system->flags = Step::SYSTEM_HOLD | Step::FAVORED;
  system->ckpt_in_progress = 1;
  JobRecord record(job.get());
  int first = record->steps[0]->flags;
  // The mask leaves only the three hold bits, so equality also proves that no other hold is set;
  // the single flags below are tested bit by bit because others may stand beside them.
  EXPECT_EQ(QMQ_USER_HOLD | QMQ_SYSTEM_HOLD | QMQ_MOVE_JOB_HOLD,
            first & (QMQ_USER_HOLD | QMQ_SYSTEM_HOLD | QMQ_MOVE_JOB_HOLD));
  EXPECT_TRUE(first & QMQ_TYPE_PARALLEL);
  EXPECT_TRUE(first & QMQ_NODE_NOT_SHARED);
  EXPECT_TRUE(first & QMQ_BATCH);
  EXPECT_TRUE(first & QMQ_CKPT_NO);
  EXPECT_TRUE(first & QMQ_NO_RESTART);
  int second = record->steps[1]->flags;
  EXPECT_EQ(QMQ_SYSTEM_HOLD, second & (QMQ_USER_HOLD | QMQ_SYSTEM_HOLD | QMQ_MOVE_JOB_HOLD));
  EXPECT_TRUE(second & QMQ_FAVORED);
  EXPECT_TRUE(second & QMQ_CKPT_IN_PROGRESS);
  EXPECT_TRUE(second & QMQ_TYPE_SERIAL);
}

// Several values change on their way into the record: the directory loses its trailing slash, a
// negative image size becomes 0, the blocking factor becomes text, and a user-defined rset is
// shown by its name.
TEST(QmqJobRecord, StepVariablesAreCopiedByTheirRules) {
  ContextRef<Job> job(make_job("hostA", 1), "test");
  Step* step = add_step(job.get(), 0, Step::IDLE);
  StepVars* vars = step->stepVars();
  vars->ckpt_dir = "/ckpt/";
  vars->image_size = -4;
  vars->blocking_kind = StepVars::BLOCKING_FACTOR;
  vars->blocking_factor = 16;
  // The hard limit comes first in the pair, the soft one second; -1 as the hard limit stands for
  // none.
  vars->cpu_limit = {100, 500};
  vars->wall_clock_limit = {-1, 60};
  vars->rset_kind = StepVars::RSET_USER_DEFINED;
  vars->rset_name = "myset";
  vars->env_ref = std::make_unique<EnvRef>();
  vars->env_ref->strings = std::make_unique<Vector<string>>();
  vars->env_ref->strings->insert("HOME=/home/a");
  vars->env_ref->strings->insert("TERM=vt100");
  step->reservation_id = "";
  step->requested_reservation_id = "hostA.3.r";
  JobRecord record(job.get());
  const _qmq_step* s = record->steps[0];
  EXPECT_EQ("/ckpt", s->ckpt_dir);
  EXPECT_EQ(0, s->image_size);
  EXPECT_EQ("16", s->blocking);
  EXPECT_EQ("myset", s->rset);
  EXPECT_EQ("HOME=/home/a TERM=vt100", s->environment);
  // The bound and the requested reservation are kept apart: an empty bound one is not filled from
  // the request.
  EXPECT_EQ("", s->reservation_id);
  EXPECT_EQ("hostA.3.r", s->requested_res_id);
  ASSERT_NE(nullptr, s->limits);
  // A soft limit above its hard limit is brought down to it; no hard limit keeps the soft one.
  EXPECT_EQ(100, s->limits->cpu_hard);
  EXPECT_EQ(100, s->limits->cpu_soft);
  EXPECT_EQ(-1, s->limits->wall_clock_hard);
  EXPECT_EQ(60, s->limits->wall_clock_soft);
  EXPECT_EQ("MCM_NOT_GIVEN MCM_NOT_GIVEN MCM_NOT_GIVEN", s->mcm_affinity);
}

TEST(QmqJobRecord, MachinesCarryTheStepsStatusAndTheFirstOneTheUsage) {
  ContextRef<Job> job(make_job("hostA", 1), "test");
  Step* step = add_step(job.get(), 0, Step::RUNNING);
  Status* status = add_machine(step, "node1.example.com");
  // The status belongs to one machine of the step, so what is set here shows up in that machine's
  // state text and, because it is the first machine, in the usage of the step.
  status->code = Status::RUNNING;
  status->job_usage.usage.utime_sec = 3;
  status->job_usage.usage.stime_sec = 2;
  add_machine(step, "node2.example.com");
  Step* idle = add_step(job.get(), 1, Step::IDLE);
  JobRecord record(job.get());
  const _qmq_step* s = record->steps[0];
  ASSERT_EQ(2, s->machine_count);
  EXPECT_EQ("node1.example.com", s->machines[0]->name);
  EXPECT_EQ(Status::stateName(Status::RUNNING), s->machines[0]->state);
  EXPECT_EQ("node2.example.com", s->machines[1]->name);
  EXPECT_EQ(0, s->machines[0]->adapter_count);
  ASSERT_NE(nullptr, s->usage);
  EXPECT_EQ("node1.example.com", s->usage->running_host);
  EXPECT_EQ(3, s->usage->step_rusage.utime_sec);
  EXPECT_EQ(2, s->usage->step_rusage.stime_sec);
  // A step without machines has no usage record at all, so readers have to test the pointer before
  // they follow it.
  EXPECT_EQ(nullptr, record->steps[1]->usage);
  EXPECT_EQ(0, record->steps[1]->machine_count);
  (void)idle;
}

// Builds the whole chain by hand, from step to node, task, instance and adapter usage, and reads
// it back at the same depth. The record is made last because it copies what the chain holds at
// that time.
TEST(QmqJobRecord, NodesTasksAndWindowsAreCopied) {
  ContextRef<Job> job(make_job("hostA", 1), "test");
  Step* step = add_step(job.get(), 0, Step::RUNNING, Step::PARALLEL);
  Node* node = new Node();
  node->name = "n0";
  node->min_instances = 2;
  node->max_instances = 4;
  // Two requirements of the same text give it once.
  node->addResourceReq(new QmResourceReq("ConsumableCpus", 1));
  node->addResourceReq(new QmResourceReq("ConsumableCpus", 1));
  node->addResourceReq(new QmResourceReq("Cpus", 1));
  Task* task = new Task();
  task->name = "t0";
  task->addResourceReq(new QmResourceReq("ConsumableMemory", 512));
  // Requirements keep the order in which they were added, and the memory amount gets its unit
  // while the count of cpus stays a bare number.
  task->addResourceReq(new QmResourceReq("ConsumableCpus", 2));
  TaskInstance* with_window = new TaskInstance();
  with_window->number = 0;
  QmAdapter* adapter = new QmAdapter(QM_TYPE_SWITCH_ADAPTER);
  adapter->set_adapterName("sn0");
  QmAdapterUsage* usage = new QmAdapterUsage();
  usage->window = 3;
  usage->user_space = 1;
  with_window->addAdapter(adapter, usage);
  QmAdapterUsage* ip_usage = new QmAdapterUsage();
  // The same adapter is added twice with different usages, one with a window in user space and one
  // left at its defaults, so that the count of windows can be told from the count of usages.
  with_window->addAdapter(adapter, ip_usage);
  task->addInstance(with_window);
  task->addInstance(new TaskInstance());
  node->addTask(task);
  step->addNode(node);
  JobRecord record(job.get());
  const _qmq_step* s = record->steps[0];
  ASSERT_EQ(1, s->node_count);
  const _qmq_node* n = s->nodes[0];
  EXPECT_EQ("n0", n->name);
  EXPECT_EQ(2, n->min_nodes);
  EXPECT_EQ(4, n->max_nodes);
  EXPECT_EQ("ConsumableCpus(1) Cpus(1)", n->resources);
  ASSERT_EQ(1, n->task_count);
  const _qmq_task* t = n->tasks[0];
  EXPECT_EQ("ConsumableMemory(512 mb) ConsumableCpus(2)", t->resources);
  ASSERT_EQ(2, t->instance_count);
  // Only a lower bound is checked, since the test needs the first adapter record and leaves open
  // how many the two usages give.
  ASSERT_GE(t->instances[0]->adapter_count, 1);
  EXPECT_EQ("US", t->instances[0]->adapters[0]->mode);
  EXPECT_EQ(3, t->instances[0]->adapters[0]->window_id);
  // Only the usage with a window counts as a user-space window.
  EXPECT_EQ(1, s->user_space_windows);
  EXPECT_EQ(0, Update_QMQ_STEP(nullptr));
}

TEST(QmqJobRecord, NullSourcesGiveNullRecords) {
  EXPECT_EQ(nullptr, Create_QMQ_STEP(nullptr, nullptr));
  EXPECT_EQ(nullptr, Create_QMQ_NODE(nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, Create_QMQ_TASK(nullptr, nullptr));
  EXPECT_EQ(nullptr, Create_QMQ_TASK_INST(nullptr, nullptr));
  EXPECT_EQ(nullptr, Create_QMQ_MACH(nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, Create_QMQ_ADAPTER(nullptr, nullptr));
  EXPECT_EQ(nullptr, Create_QMQ_ADAPTER_REQ(nullptr));
  EXPECT_EQ(nullptr, Create_QMQ_TASK_CPU(nullptr));
  EXPECT_EQ(nullptr, Create_QMQ_LIMITS(nullptr));
  EXPECT_EQ(nullptr, Create_QMQ_USAGE(nullptr));
  EXPECT_EQ(nullptr, Create_QMQ_SWITCH(nullptr));
  // Unlike the other creators, Create_QMQ_JOB gives a record even for a null job, with no steps
  // and the type 1 of a serial job, so the destructor of JobRecord has something to free.
  JobRecord empty(nullptr);
  EXPECT_EQ(0, empty->step_count);
  EXPECT_EQ(1, empty->job_type);
}

}  // namespace
