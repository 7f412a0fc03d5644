// qmq's long listing: the block of serial, parallel, PVM and torus steps in table order, the lines
// that depend on the state, the listing mode and the step's settings, the texts of task instances,
// adapters and adapter requirements, the negotiator message and the job command file display.
#include "QmqLong.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CmdUtil.h"
#include "LogCapture.h"
#include "QmqListing.h"
#include "QmqTestJobs.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/Element.h"
#include "qm/Node.h"
#include "qm/ObStates.h"
#include "qm/Query.h"
#include "qm/Specifications.h"
#include "qm/Task.h"

namespace {

using qmq_test::add_machine;
using qmq_test::add_step;
using qmq_test::local_time;
using qmq_test::make_job;
using qmq_test::printed;

// The label given with each get_ref and its matching rel_ref, and to the ContextRef objects.
const char kLabel[] = "QmqLongTest";
// The rule that opens the node block. Tests also look for it to show that a step type has no such
// block.
const std::string kEightyDashes(80, '-');


// The first expected line not found after the ones before it (the lines in order among others);
// empty when all are there.
std::string missing_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // The position is never set back, so the expected lines must appear in this order, with any
  // others between them. For lines a, b, c the expectation {a, c} passes and {c, a} answers "a".
  size_t at = 0;
  for (const std::string& line : expected) {
    while (at < lines.size() && lines[at] != line) ++at;
    if (at == lines.size()) return line;
    // Stepping past the match means that a line expected twice must also be printed twice.
    ++at;
  }
  return std::string();
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& line : lines) {
    // rfind limited to position 0 tests the prefix only and does not search the rest of the line.
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A node with one task (the executable and its arguments) and the requirement texts.
Node* add_node(Step* step, const char* name, int minimum, int maximum) {
  // The requirement texts are the same for every node, so tests can expect them literally. The
  // returned node is meant for add_task and addMachine; the step already has it.
  Node* node = new Node();
  node->name = name;
  node->min_instances = minimum;
  node->max_instances = maximum;
  node->requirements = "(Arch == \"x86_64\")";
  node->preferences = "(Memory > 1024)";
  step->addNode(node);
  return node;
}

Task* add_task(Node* node, int kind, const char* executable, const char* arguments) {
  Task* task = new Task();
  // The kind decides how the long listing treats the task: a MASTER gets the "Master Task"
  // heading, a PARALLEL one the "Task" heading.
  task->parallel_type = kind;
  task->taskVars()->executable = executable;
  task->taskVars()->exec_args = arguments;
  node->addTask(task);
  return task;
}

// Holds one job and every record made from it. A test adds its steps to job_, calls listing() and
// may then look at or change records_.back(), since the records live until TearDown.
class QmqLong : public ::testing::Test {
 protected:
  void SetUp() override {
    // The array is static because MyName keeps the pointer after SetUp returns.
    static char name[] = "qmq";
    MyName = name;
    // A global that the parallel test sets to 1. Resetting it here keeps that setting from
    // reaching the tests that run later.
    schedd_query = 0;
    job_ = make_job("hosta.example.org", 7, "alice", local_time(2006, 3, 14, 9, 5));
    // The fixture keeps its own reference to the job until TearDown.
    job_->get_ref(kLabel);
  }
  void TearDown() override {
    // The records are built from the jobs, so they go first: job_ is released after them, and
    // query_ with its decoded jobs is destroyed only after TearDown.
    for (_qmq_job* record : records_) {
      Free_QMQ_JOB(record);
      delete record;
    }
    job_->rel_ref(kLabel);
  }

  // The long listing of the job's step of that index, in the mode; through a prepared reply
  // (the central manager's wire) when asked.
  std::vector<std::string> listing(int index, int mode, bool through_reply = false) {
    // Without the reply the listing sees the job exactly as the test built it. With it the job is
    // encoded and read back, so only what travels on the wire can be shown.
    Job* job = job_;
    if (through_reply) {
      std::string bytes;
      EXPECT_EQ(encode_query_reply(&job_, 1, bytes), 1);
      int count = 0, err = 0;
      // The decoded job belongs to query_, a member, because the record and the test still use it
      // after this method returns.
      job = query_.readReply(bytes.data(), bytes.size(), &count, &err);
      EXPECT_NE(job, nullptr) << "err " << err;
      // EXPECT_NE does not stop the method, and the ASSERT forms cannot be used in a function that
      // returns a value, so the null job is caught here.
      if (job == nullptr) return {};
    }
    records_.push_back(Create_QMQ_JOB(job));
    // The capture starts after the record is made, so it holds just the output of the display
    // call.
    LogCapture capture(D_ALWAYS);
    // The index is the position of the step in the job, so a test must have added at least index +
    // 1 steps.
    DisplayStepLong(4, records_.back()->steps[index], mode, job);
    return printed(capture);
  }

  Job* job_ = nullptr;
  QmQueryJobs query_;
  std::vector<_qmq_job*> records_;
};

TEST_F(QmqLong, AnIdleSerialStepShowsItsBlockInTableOrderAfterTheWire) {
  Step* step = add_step(job_, 0, Step::IDLE);
  StepVars* vars = step->stepVars();
  // 3661 seconds are one hour, one minute and one second, shown as "1:01:01 (3661 seconds)". The
  // soft limit is not set here and shows the hard one.
  vars->cpu_limit.hard = 3661;
  vars->data_limit.hard = 1536;
  // A soft limit of -1 takes over the hard limit, so both data lines read 1.5 kb (1536 / 1024). A
  // hard limit of -1, as for the checkpoint time below, reads "unlimited".
  vars->data_limit.soft = -1;
  vars->ckpt_time_limit.hard = -1;
  add_task(add_node(step, "", 1, 1), Task::UNSPECIFIED, "/bin/prog", "-x 1");
  std::vector<std::string> lines = listing(0, QMQ_LONG_LISTING, true);
  // The labels are right-aligned, so the leading blanks are part of what is checked. Min and Max
  // Processors stay blank for a serial step even though its node asks for 1 and 1.
  std::vector<std::string> expected = {
      "=============== Job Step hosta.example.org.7.0 ===============",
      "        Job Step Id: hosta.example.org.7.0",
      "           Job Name: job",
      "  Structure Version: 10",
      "              Owner: alice",
      "         Queue Date: Tue Mar 14 09:05:00 2006",
      "             Status: Idle",
      "      Dispatch Time: ",
      "    Completion Date: ",
      "    Completion Code: ",
      "        Favored Job: No",
      "    System Priority: 0",
      "          q_sysprio: 0",
      " Preempt Wait Count: 0",
      "                Cmd: /bin/prog",
      "               Args: -x 1",
      "                Env: ",
      "       Requirements: (Arch == \"x86_64\")",
      "        Preferences: (Memory > 1024)",
      "          Step Type: Serial",
      "     Min Processors: ",
      "     Max Processors: ",
      "     Allocated Host: ",
      "         Node Usage: shared",
      "    Submitting Host: hosta.example.org",
      "      Job Queue Key: ",
      "              Class: small",
      "    Ckpt Hard Limit: unlimited",
      "     Cpu Hard Limit: 1:01:01 (3661 seconds)",
      "     Cpu Soft Limit: 1:01:01 (3661 seconds)",
      "    Data Hard Limit: 1.5 kb (1536 bytes)",
      "    Data Soft Limit: 1.5 kb (1536 bytes)",
      "Negotiator Messages: ",
      "      Bulk Transfer: No",
      "Step Adapter Memory: 0 b (0 bytes)",
      "Adapter Requirement: ",
      "          Step Cpus: 0",
      "   Step Real Memory: 0 b",
  };
  EXPECT_EQ(missing_in_order(lines, expected), "") << joined(lines);
  // Of the 117 lines: no task geometry, torus (12), DCE, windows or rCxt blocks line.
  EXPECT_EQ(lines.size(), 101u) << joined(lines);
  // The node block, the usage detail, the DCE lines and the torus lines each have a first label to
  // look for. The line count alone would miss one block replaced by another of the same length.
  for (const char* absent : {"Node", "--------------- Detail", "      DCE Principal:", "     Size Requested:"}) {
    EXPECT_FALSE(has_line_starting(lines, absent)) << absent << "\n" << joined(lines);
  }
  EXPECT_FALSE(has_line_starting(lines, kEightyDashes));
}

TEST_F(QmqLong, APreemptWaitListOfTwoIsCountedAfterTheWire) {
  // The central manager's step sends its list; the library's step keeps what it receives.
  class WaitedForStep : public Step {
   public:
    // Only the one code gets a different answer; the rest go to Step::fetch, so the step encodes
    // like an ordinary one.
    Element* fetch(QM_Specification code) override {
      if (code != SpecStepPreemptWaitList) return Step::fetch(code);
      Vector<string> waiting(0, 5);
      waiting.insert(string("hostb.1.0"));
      waiting.insert(string("hostb.2.0"));
      return Element::allocate_array(55, waiting);
    }
  };
  // Built by hand because add_step makes its own step object. The StepVars must be set explicitly
  // here.
  Step* step = new WaitedForStep();
  step->stepVars(new StepVars());
  job_->steps()->addStep(step);
  // The listing has to go through the reply: the list exists only as the answer of fetch during
  // encoding and is not stored in the step.
  std::vector<std::string> lines = listing(0, QMQ_LONG_LISTING, true);
  EXPECT_EQ(missing_in_order(lines, {" Preempt Wait Count: 2"}), "") << joined(lines);
  // ASSERT rather than EXPECT, because the next line reads element 1 and must not run on a shorter
  // list.
  ASSERT_EQ(records_.back()->steps[0]->preempt_wait_count, 2);
  EXPECT_STREQ((*records_.back()->steps[0]->preempt_wait_list)[1].chars(), "hostb.2.0");
}

TEST_F(QmqLong, WithTheSchedds_PrioritiesHaveNoNumbersAndTheEnvironmentKeyAndDetailAreShown) {
  Step* step = add_step(job_, 0, Step::RUNNING);
  // The key is printed with leading zeros to six digits, 000042.
  job_->queue_key = 42;
  step->stepVars()->env_ref = std::make_unique<EnvRef>(Vector<string>());
  // The environment strings are joined with one blank, in the order they were added.
  step->stepVars()->env_ref->strings->insert(string("HOME=/home/alice"));
  step->stepVars()->env_ref->strings->insert(string("PATH=/bin"));
  Status* status = add_machine(step, "m1.example.org");
  RusageBlock& used = status->job_usage.usage;
  used.utime_sec = 1;
  // User and system microseconds add up to 1100000, more than a second. The total must therefore
  // be 1 + 2 + 1 seconds and 100000 microseconds, 4.100000, while the two single lines keep their
  // own values.
  used.utime_usec = 600000;
  used.stime_sec = 2;
  used.stime_usec = 500000;
  used.maxrss = 77;
  used.nivcsw = 9;
  // A small value in the starter's usage shows that the fraction is padded to six digits (.000250)
  // and that the starter's and the step's numbers are not mixed up.
  status->starter_usage.usage.utime_usec = 250;
  std::vector<std::string> lines = listing(0, QMQ_LONG_EXTENDED);
  std::vector<std::string> expected = {
      "    System Priority:",
      "          q_sysprio: ",
      " Previous q_sysprio: ",
      "                Env: HOME=/home/alice PATH=/bin",
      "     Allocated Host: m1.example.org",
      "      Job Queue Key: 000042",
      "   Step Real Memory: 0 b",
      "--------------- Detail for hosta.example.org.7.0 ---------------",
      "       Running Host: m1.example.org",
      "  Starter User Time: 00:00:00.000250",
      "Starter System Time: 00:00:00.000000",
      " Starter Total Time: 00:00:00.000250",
      "     Starter maxrss: 0",
      "     Starter nivcsw: 0",
      "     Step User Time: 00:00:01.600000",
      "   Step System Time: 00:00:02.500000",
      // The microseconds pass a second: it is carried.
      "    Step Total Time: 00:00:04.100000",
      "        Step maxrss: 77",
      "         Step ixrss: 0",
      "      Step nsignals: 0",
      "        Step nivcsw: 9",
  };
  EXPECT_EQ(missing_in_order(lines, expected), "") << joined(lines);
  // Only the label is checked; the value is left open.
  EXPECT_TRUE(has_line_starting(lines, "      Machine Speed: ")) << joined(lines);
  // The detail block ends the listing, with nothing printed after it.
  EXPECT_EQ(lines.back(), "        Step nivcsw: 9");
}

TEST_F(QmqLong, AParallelStepShowsItsNodeMachinesAndTasksInsteadOfTheSerialLines) {
  Step* step = add_step(job_, 0, Step::RUNNING, Step::PARALLEL);
  Node* node = add_node(step, "n0", 1, 2);
  Machine* machine = new Machine("m1.example.org");
  NodeMachineUsage* usage = node->addMachine(machine);
  QmAdapter* adapter = new QmAdapter(QM_TYPE_ADAPTER);
  adapter->set_adapterName("en0");
  QmAdapterUsage* used = new QmAdapterUsage();
  used->adapter_name = "en0";
  used->interface_address = "10.0.0.1";
  // The same adapter and usage are given to the machine and, below, to the task instance, so one
  // text is expected in both places.
  usage->addAdapter(adapter, used);
  add_task(node, Task::MASTER, "/bin/master", "-m");
  Task* task = add_task(node, Task::PARALLEL, "/bin/worker", "-w");
  TaskInstance* instance = new TaskInstance();
  instance->setMachine(machine);
  instance->addAdapter(adapter, used);
  task->addInstance(instance);
  step->refreshMachineList();

  std::vector<std::string> lines = listing(0, QMQ_LONG_LISTING);
  // Name, address, mode, window, sharing and memory. Only the name and the address were set; IP,
  // -1, Shared and 0M come from an untouched usage.
  const std::string adapter_text = "en0(10.0.0.1,IP,-1,Shared,0M)";
  // Allocated Hosts shows the full machine name, Task Instance only the part before the first dot,
  // followed by the task id 0. The master task has no instance, so its count is 0 and its list is
  // blank.
  std::vector<std::string> expected = {
      "          Step Type: General Parallel",
      "Step Adapter Memory: 0 b (0 bytes)",
      kEightyDashes,
      "Node",
      "----",
      "",
      "   Name            : n0",
      "   Requirements    : (Arch == \"x86_64\")",
      "   Preferences     : (Memory > 1024)",
      "   Node minimum    : 1",
      "   Node maximum    : 2",
      "   Node actual     : 1",
      // Without -x the machine's status is left out.
      "   Allocated Hosts : m1.example.org::" + adapter_text,
      "",
      "   Master Task",
      "   -----------",
      "",
      "      Executable   : /bin/master",
      "      Exec Args    : -m",
      "      Num Task Inst: 0",
      "      Task Instance: ",
      "",
      "   Task",
      "   ----",
      "",
      "      Num Task Inst: 1",
      "      Task Instance: m1:0:" + adapter_text,
  };
  EXPECT_EQ(missing_in_order(lines, expected), "") << joined(lines);
  for (const char* absent : {"                Cmd:", "               Args:", "       Requirements:", "     Allocated Host:",
                             "     Min Processors:"}) {
    EXPECT_FALSE(has_line_starting(lines, absent)) << absent << "\n" << joined(lines);
  }

  // With -x the status is shown, SOME_RUNNING as RUNNING; a blocked step gives its blocking.
  schedd_query = 1;
  // The record is changed, not the job, so the display below must use this same record. Calling
  // listing() again would build a new one and lose both changes.
  records_.back()->steps[0]->nodes[0]->machines[0]->state = "SOME_RUNNING";
  records_.back()->steps[0]->blocking = "4";
  LogCapture capture(D_ALWAYS);
  DisplayStepLong(4, records_.back()->steps[0], QMQ_LONG_EXTENDED, job_);
  std::vector<std::string> extended = printed(capture);
  EXPECT_EQ(missing_in_order(extended, {" User Space Windows: 0", "   Blocking        : 4", "   Total Tasks     : 2",
                                        "   Allocated Hosts : m1.example.org:RUNNING:" + adapter_text}),
            "")
      << joined(extended);
}

TEST_F(QmqLong, APvmStepListsItsNodeWithoutAdaptersOrTasks) {
  Step* step = add_step(job_, 0, Step::RUNNING, Step::PVM);
  Node* node = add_node(step, "p0", 1, 1);
  // The machine gets no adapters, so the expected text ends in -1 where the adapters would stand.
  node->addMachine(new Machine("m2.example.org"));
  add_task(node, Task::PARALLEL, "/bin/pvm", "");
  std::vector<std::string> lines = listing(0, QMQ_LONG_LISTING);
  EXPECT_EQ(missing_in_order(lines, {"          Step Type: PVM3", kEightyDashes, "   Name            : p0",
                                     "   Allocated Hosts : m2.example.org::-1"}),
            "")
      << joined(lines);
  // The node does have a task, so its absence from the output is decided by the step type.
  EXPECT_FALSE(has_line_starting(lines, "   Task")) << joined(lines);
  EXPECT_FALSE(has_line_starting(lines, "                Cmd:")) << joined(lines);
}

TEST_F(QmqLong, ATorusStepShowsTheTwelveTorusLinesAndNoHostOrNodes) {
  Step* step = add_step(job_, 0, Step::RUNNING, Step::ORBIS);
  StepVars* vars = step->stepVars();
  // What was requested is kept in the StepVars, what was allocated in the step itself. Giving them
  // different values, 32 and 64 or part1 and R00, shows that each line reads the right one.
  vars->ob_size = 32;
  vars->ob_shape[0] = 1;
  vars->ob_shape[1] = 2;
  vars->ob_shape[2] = 3;
  vars->ob_connection = StepVars::OB_PREFER_TORUS;
  vars->ob_partition = "part1";
  vars->ob_rotate = 1;
  step->ob_partition_size = 64;
  step->ob_partition_id = "R00";
  step->ob_job_state = OB_JOB_RUNNING;
  add_task(add_node(step, "", 1, 1), Task::UNSPECIFIED, "/bin/torus", "-t");
  // The machine is there to prove that a torus step leaves out Allocated Host even when it has
  // one.
  add_machine(step, "m3.example.org");
  std::vector<std::string> lines = listing(0, QMQ_LONG_LISTING);
  // The command and requirements of the node's task still appear in the top block, although no
  // node block follows. Allocated values that were never set, such as the shape, give a label with
  // nothing after it.
  std::vector<std::string> expected = {
      "                Cmd: /bin/torus",
      "               Args: -t",
      "       Requirements: (Arch == \"x86_64\")",
      "        Preferences: (Memory > 1024)",
      "          Step Type: Orbis",
      "     Size Requested: 32",
      "     Size Allocated: 64",
      "    Shape Requested: 1x2x3",
      "    Shape Allocated: ",
      "   Wiring Requested: PREFER TORUS",
      "   Wiring Allocated: ",
      "             Rotate: True",
      "   Orbis Status: RUNNING",
      "   Orbis Job Id: ",
      "Partition Requested: part1",
      "Partition Allocated: R00",
      "         Error Text: ",
      "         Node Usage: shared",
  };
  EXPECT_EQ(missing_in_order(lines, expected), "") << joined(lines);
  for (const char* absent : {"     Allocated Host:", "     Min Processors:", "Node"}) {
    EXPECT_FALSE(has_line_starting(lines, absent)) << absent << "\n" << joined(lines);
  }
  EXPECT_FALSE(has_line_starting(lines, kEightyDashes));
}

// Every step gets the same date and code, so the state alone decides what is printed. Rejected and
// not-run steps show the date without the code, and a running step shows neither.
TEST_F(QmqLong, TheCompletionDateAndCodeFollowTheState) {
  struct Case {
    int state;
    bool date;
    bool code;
  } cases[] = {{Step::COMPLETED, true, true}, {Step::REJECTED, true, false}, {Step::NOTRUN, true, false},
               {Step::REMOVED, true, true},   {Step::RUNNING, false, false}};
  const int ended = local_time(2006, 3, 15, 10, 30);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    // The loop index serves as step number and as position in the job, so listing(i) below shows
    // the step of case i.
    Step* step = add_step(job_, static_cast<int>(i), cases[i].state);
    step->completion_time = ended;
    step->completion_code = 5;
  }
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    std::vector<std::string> lines = listing(static_cast<int>(i), QMQ_LONG_LISTING);
    std::string date = cases[i].date ? "Wed Mar 15 10:30:00 2006" : "";
    std::string code = cases[i].code ? "5" : "";
    EXPECT_EQ(missing_in_order(lines, {"    Completion Date: " + date, "    Completion Code: " + code}), "")
        << "state " << cases[i].state << "\n" << joined(lines);
  }
}

// The directory and file are joined with exactly one slash, whether or not the directory ends in
// one. An absolute file ignores the directory, and an empty directory leaves the file name as it
// is.
TEST_F(QmqLong, TheCheckpointFileJoinsARelativeFileToItsDirectory) {
  struct Case {
    const char* directory;
    const char* file;
    const char* shown;
  } cases[] = {{"/ck", "f", "/ck/f"}, {"/ck/", "f", "/ck/f"}, {"/ck", "/abs/f", "/abs/f"}, {"", "f", "f"}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    Step* step = add_step(job_, static_cast<int>(i), Step::IDLE);
    step->stepVars()->ckpt_dir = cases[i].directory;
    step->stepVars()->ckpt_file = cases[i].file;
  }
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    std::vector<std::string> lines = listing(static_cast<int>(i), QMQ_LONG_LISTING);
    EXPECT_EQ(missing_in_order(lines, {std::string("    Checkpoint File: ") + cases[i].shown}), "") << joined(lines);
  }
}

TEST(QmqNegotiatorMessage, TheFirstMatchingFlagOfTheStatesTableGivesTheMessage) {
  ContextRef<Job> job(make_job("hosta", 1, "alice"), kLabel);
  Step* step = add_step(job.get(), 0, Step::IDLE, Step::SERIAL, "small");
  // The group appears in two of the NOTQUEUED messages, the class and the owner in others, so all
  // three must be set for the texts to be complete.
  step->stepVars()->group = "grpA";
  // The order of the flags in each state's table matters when several are set: IDLE with 0x4000000
  // and 0x8000000 reports the class limit, although 0x8000000 alone would report the user limit.
  struct Case {
    int state;
    unsigned int flags;
    const char* message;
  } cases[] = {
      {Step::IDLE, 0x4000000 | 0x8000000, "Class = small has reached the maximum number jobs allowed running.\n"},
      {Step::IDLE, 0x8000000, "User = alice has reached the maximum number jobs allowed running.\n"},
      {Step::IDLE, 0x800, "User = alice has reached the maximum number of total tasks allowed running in class small.\n"},
      {Step::NOTQUEUED, 0x2000000 | 0x20,
       "The Qmill_schedd daemon of the machine that schedules this job step is down.\n"},
      {Step::NOTQUEUED, 0x20000000,
       "User = alice or Group = grpA has reached the maximum number jobs allowed in the queue.\n"},
      {Step::NOTQUEUED, 0x40, "Group = grpA has reached the maximum number of job steps allowed in the queue.\n"},
      // A flag of the other table, another state, or no flag: an empty message.
      {Step::NOTQUEUED, 0x8000000, "\n"},
      {Step::RUNNING, 0x8000000, "\n"},
      {Step::IDLE, 0, "\n"},
  };
  for (const Case& c : cases) {
    // The same step is reused, so both the state and the flags must be set anew for each row.
    step->state = static_cast<Step::state_code>(c.state);
    step->flags = c.flags;
    char* message = GetNegotiatorMessage(step);
    EXPECT_STREQ(message, c.message) << c.state << " " << c.flags;
    // The message is allocated for the caller, who releases it with free, not delete.
    free(message);
  }
  // A null step also gets an allocated "\n", so it needs the same free.
  char* none = GetNegotiatorMessage(nullptr);
  EXPECT_STREQ(none, "\n");
  free(none);
}

// Adapter records over usages made here (usages do not travel on the wire).
struct AdapterFixture {
  ~AdapterFixture() {
    for (QmAdapter* adapter : adapters) adapter->rel_ref(kLabel);
  }
  _qmq_adapter record(int kind, QmAdapterUsage* usage) {
    adapters.push_back(new QmAdapter(kind));
    // The fixture's reference keeps the adapter alive until the destructor, because the record
    // holds only a plain pointer to it.
    adapters.back()->get_ref(kLabel);
    _qmq_adapter made;
    made.adapter = adapters.back();
    // The usage is borrowed: the test owns it and must keep it alive while the record is in use.
    made.usage = usage;
    return made;
  }
  std::vector<QmAdapter*> adapters;
};

TEST(QmqLongTexts, AdapterTextsShowModeWindowSharingAndTheirResourceAndALongOneIsCut) {
  AdapterFixture made;
  QmAdapterUsage user_space;
  user_space.adapter_name = "sn0";
  user_space.interface_address = "10.1.0.1";
  user_space.user_space = 1;
  user_space.window = 3;
  user_space.exclusive = 1;
  user_space.rcxt_blocks = 5;
  user_space.instances = 2;
  // 64 shifted left by 20 is 67108864 bytes, printed as 64M.
  user_space.memory = 64LL << 20;
  // One usage is shown through three kinds of adapter, so only the kind changes the ending: rCxt
  // blocks for the member switch, blocks and the instance count (2) for the windows kind, and
  // memory for the plain switch.
  _qmq_adapter member = made.record(QM_TYPE_MEMBER_SWITCH_ADAPTER, &user_space);
  _qmq_adapter windows = made.record(QM_TYPE_MEMBER_SWITCH_ADAPTER_WINDOWS, &user_space);
  _qmq_adapter plain = made.record(QM_TYPE_SWITCH_ADAPTER, &user_space);
  EXPECT_EQ(FormatAdapterRecord(&member), "sn0(10.1.0.1,US,3,Not Shared,5 rCxt Blks)");
  EXPECT_EQ(FormatAdapterRecord(&windows), "sn0(10.1.0.1,US,3,Not Shared,5 rCxt Blks,2)");
  EXPECT_EQ(FormatAdapterRecord(&plain), "sn0(10.1.0.1,US,3,Not Shared,64M)");
  EXPECT_EQ(FormatAdapterRecord(nullptr), "");

  QmAdapterUsage long_named;
  long_named.adapter_name = std::string(140, 'a').c_str();
  _qmq_adapter cut = made.record(QM_TYPE_ADAPTER, &long_named);
  std::string text = FormatAdapterRecord(&cut);
  // A text that is too long keeps its first 123 characters and ends in "...)", 127 in all. Here
  // the cut falls inside the 140-character name, so nothing of the address is left.
  EXPECT_EQ(text, std::string(123, 'a') + "...)");

  std::string list;
  _qmq_adapter* both[] = {&member, &plain};
  // The list is written into the caller's string, its texts joined with commas.
  FormatAdapterList(both, 2, list);
  EXPECT_EQ(list, "sn0(10.1.0.1,US,3,Not Shared,5 rCxt Blks),sn0(10.1.0.1,US,3,Not Shared,64M)");
}

TEST(QmqLongTexts, ATaskInstanceStopsItsAdaptersBefore512AndKeepsItsWholeCpuList) {
  AdapterFixture made;
  QmAdapterUsage ip;
  ip.adapter_name = "en0";
  ip.interface_address = "10.0.0.1";
  std::vector<_qmq_adapter> adapters;
  for (int i = 0; i < 40; ++i) adapters.push_back(made.record(QM_TYPE_ADAPTER, &ip));
  _qmq_mach machine;
  machine.name = "node1.example.org";
  _qmq_task_cpu cpus;
  // 600 characters are more than the 512 that limit the adapters, so a limit on the whole text
  // would cut this list.
  cpus.text = std::string(600, '7');
  _qmq_task_inst instance;
  instance.task_id = 12;
  instance.machine = &machine;
  // The pointers are taken only now that the vector is full; growing it earlier could have moved
  // the records and left them dangling.
  for (_qmq_adapter& adapter : adapters) instance.adapters.push_back(&adapter);
  instance.adapter_count = 40;
  instance.cpus.push_back(&cpus);
  instance.cpu_count = 1;

  std::string text = FormatTaskInstance(&instance);
  const std::string one = "en0(10.0.0.1,IP,-1,Shared,0M)";
  const std::string cpu_part = "," + cpus.text;
  ASSERT_GT(text.size(), cpu_part.size());
  EXPECT_EQ(text.substr(text.size() - cpu_part.size()), cpu_part);
  std::string adapters_part = text.substr(0, text.size() - cpu_part.size());
  // "node1:12:" has 9 characters and each adapter with its comma 30, so 16 adapters reach 489. The
  // seventeenth would bring it to 518 and is dropped, as are the ones after it.
  EXPECT_LT(adapters_part.size(), 512u);
  EXPECT_EQ(adapters_part.rfind("node1:12:" + one + "," + one, 0), 0u) << adapters_part;
  // The adapter that did not fit leaves its separator.
  EXPECT_EQ(adapters_part.back(), ',');
  EXPECT_GT(adapters_part.size() + one.size(), 511u);

  // A long host name is cut to 47 characters plus "-", so 60 times h becomes 47 and the dash
  // before ":12".
  machine.name = std::string(60, 'h') + ".example.org";
  // Only the lists are emptied while the counts keep their values, so the expected text relies on
  // the formatter going by the lists.
  instance.adapters.clear();
  instance.cpus.clear();
  EXPECT_EQ(FormatTaskInstance(&instance), std::string(47, 'h') + "-:12");
  // Without a machine the text says "null" where the host name would be; a null instance gives an
  // empty text.
  instance.machine = nullptr;
  EXPECT_EQ(FormatTaskInstance(&instance), "null:12");
  EXPECT_EQ(FormatTaskInstance(nullptr), "");
}

TEST(QmqLongTexts, ALongAdapterRequirementListIsCutAfter1019Characters) {
  constexpr int kCount = 60;
  std::vector<AdapterReq*> owned;
  // The records are created at full size, so the addresses put into the list stay valid while the
  // loop fills it.
  std::vector<_qmq_adapter_req> records(kCount);
  std::vector<_qmq_adapter_req*> list;
  std::string full;
  for (int i = 0; i < kCount; ++i) {
    owned.push_back(new AdapterReq());
    owned.back()->get_ref(kLabel);
    owned.back()->name = ("sn" + std::to_string(i)).c_str();
    owned.back()->protocol = "MPI";
    records[i].requirement = owned.back();
    list.push_back(&records[i]);
    if (i > 0) full += ",";
    // The uncut text is built from the same format() the list uses, so the test depends on where
    // the cut falls and not on the wording of a requirement.
    full += owned.back()->format().chars();
  }
  EXPECT_EQ(FormatAdapterReqList(list.data(), 1), owned[0]->format().chars());
  // The full text must reach the 1019 characters that are kept, or the comparison below would not
  // test the cut. With "...)" added, the result has 1023 characters.
  ASSERT_GT(full.size(), 1018u);
  EXPECT_EQ(FormatAdapterReqList(list.data(), kCount), full.substr(0, 1019) + "...)");
  EXPECT_EQ(FormatAdapterReqList(nullptr, 0), "");
  for (AdapterReq* requirement : owned) requirement->rel_ref(kLabel);
}

TEST(QmqLongTexts, TheConsumableTextJoinsTheNodesAndTheWorkerTasksResources) {
  _qmq_task master, worker;
  master.task_kind = 1;
  master.resources = "ConsumableCpus(9)";
  worker.task_kind = 2;
  worker.resources = "ConsumableMemory(512 mb)";
  _qmq_node node;
  node.resources = "Licence(1)";
  // The records point to objects on the stack here; nothing in this test frees them.
  node.tasks = {&master, &worker};
  _qmq_step step;
  step.nodes = {&node};
  step.step_type = Step::PARALLEL;
  char* text = step_consumable_resource_requirements(&step);
  // For a parallel step the text of the kind 2 task follows the node's own, and the master's is
  // left out. The serial step below takes the ConsumableCpus of the first task instead.
  EXPECT_STREQ(text, "Licence(1) ConsumableMemory(512 mb)");
  free(text);
  step.step_type = Step::SERIAL;
  text = step_consumable_resource_requirements(&step);
  EXPECT_STREQ(text, "Licence(1) ConsumableCpus(9)");
  free(text);
  node.tasks.clear();
  text = step_consumable_resource_requirements(&step);
  // The blank after the node's text stays even when no task follows it.
  EXPECT_STREQ(text, "Licence(1) ");
  free(text);
  step.nodes.clear();
  // A step without nodes gives a null pointer instead of an empty text, so callers must check
  // before using it.
  EXPECT_EQ(step_consumable_resource_requirements(&step), nullptr);
}

TEST(QmqUsersJcf, TheJobsCommandFileIsShownUnderItsIdOrTheNoStatusLine) {
  static char name[] = "qmq";
  MyName = name;
  ContextRef<Job> job(make_job("hosta.example.org", 3), kLabel);
  {
    // The inner block ends this capture before the second one starts, so each sees the output of
    // its own call.
    LogCapture capture(D_ALWAYS);
    DisplayUsersJCF(job.get());
    // The job has no command file yet, and that alone leads to the notice, which starts with
    // MyName.
    EXPECT_EQ(printed(capture), (std::vector<std::string>{"qmq: There is currently no job status to report."}));
  }
  job->command_file = "# @ class = small\n# @ queue\n/bin/true\n";
  LogCapture capture(D_ALWAYS);
  DisplayUsersJCF(job.get());
  // The title carries the job id without a step number. The command file is one entry with its
  // inner line ends, and the final one is not part of the expected text.
  EXPECT_EQ(printed(capture), (std::vector<std::string>{"================== Job hosta.example.org.3 ==================",
                                                        "# @ class = small\n# @ queue\n/bin/true"}));
}

}  // namespace
