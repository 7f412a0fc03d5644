// The step-wide checks of qmq -s over machine records the tests build: sizes, the class's
// initiators, START and START_CLASS, max_total_tasks, the requirements expression, the machines'
// states, the running-step ceiling, the consumable resources and the adapter requirements; then the
// placement on the machines with and without a blocking factor.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ConfigTestSupport.h"
#include "LogCapture.h"
#include "QmqAnalysis.h"
#include "QmqAnalysisFixture.h"
#include "QmqTestJobs.h"
#include "qm/Adapter.h"
#include "qm/Expr.h"
#include "qm/Job.h"
#include "qm/Node.h"
#include "qm/Step.h"
#include "qm/StepScheduleResult.h"
#include "qm/StepVars.h"
#include "qm/SubTypes.h"
#include "qm/Task.h"

namespace {

using qmq_test::printed;
using qmq_test::QmqAnalysis;
using qmq_test::TestMachine;
using qmq_test::TestStep;

// The step name here has to match the id that the fixture gives its steps. The banner ends with
// its own newline and is compared as one entry with that newline, while most of the expected lines
// below it have none.
const std::string kBanner = "==================== EVALUATIONS FOR JOB STEP hosta.example.org.4.0 ====================\n";

// The simple banner and the lines after it.
std::vector<std::string> reported(std::vector<std::string> lines) {
  // The list is taken by value, so putting the blank entry and the banner in front leaves the
  // caller's vector unchanged; a test can build its expected lines once and pass them on.
  lines.insert(lines.begin(), {"", kBanner});
  return lines;
}

// Machine lines of a report as printed: three blanks, then the line.
std::vector<std::string> machine_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> printed_lines;
  // A report prints the indent and the text as two separate entries, so one machine gives two
  // elements here: "nodea : x" becomes "   " followed by "nodea : x". Joining them into one string
  // would make the comparisons with printed() fail.
  for (const std::string& line : lines) printed_lines.insert(printed_lines.end(), {"   ", line});
  return printed_lines;
}

// Base fixture of the checks. It makes the host list the same as the cluster, so a check that
// walks the host list sees each machine a test adds, and it owns the objects that step records
// merely point at: the job record, the library nodes and the installed configuration files.
class QmqChecks : public QmqAnalysis {
 protected:
  void SetUp() override {
    QmqAnalysis::SetUp();
    // The global is an alias of the cluster's list, not a copy. Machines added after SetUp are
    // therefore in the host list too, and a test that clears the model sets this pointer again
    // before it adds machines.
    hostlist_machines = &cluster_all_machines;
    // The owner is the name under which user limits are looked up; the max_total_tasks test for
    // the user "alice" relies on it.
    job_record_.owner = "alice";
  }
  void TearDown() override {
    // The alias is dropped first, so it no longer points at the cluster's list while the base
    // class tears down.
    hostlist_machines = nullptr;
    QmqAnalysis::TearDown();
  }
  // A waiting step of the class; with tasks > 0 a parallel step of one node of that many tasks
  // (its library node and step the test's).
  std::unique_ptr<TestStep> waiting(const char* class_name, int tasks = 0) {
    auto step = std::make_unique<TestStep>(class_name, tasks > 0 ? 1 : 0, 0);
    // The record points at a member of the fixture, so a step must not outlive the test body. The
    // unique_ptr that is returned lives in that body and is destroyed before the fixture is.
    step->record.job = &job_record_;
    // A serial step gets a node record as well, with a minimum of one machine and no library node.
    // Tests write their requirements expression into nodes[0] without checking that it exists.
    step->record.nodes.push_back(new _qmq_node);
    step->record.nodes[0]->min_nodes = 1;
    if (tasks > 0) {
      // The library node is kept in nodes_ because the record takes only the raw pointer. One
      // machine times the node's tasks gives the minimum number of initiators: waiting("small", 4)
      // needs 1*4 = 4 of them.
      nodes_.push_back(std::make_unique<Node>());
      auto* task = new Task;
      task->num_tasks = tasks;
      nodes_.back()->addTask(task);
      step->record.nodes[0]->node = nodes_.back().get();
    }
    return step;
  }
  void configure(const std::string& keywords, const std::string& admin) {
    // A second call in the same test replaces the previous set of files. Machines that are already
    // set up do not follow by themselves; the START test calls init() on them again after it
    // reconfigures.
    files_ = std::make_unique<qm_config_test::ConfigFiles>(keywords, admin);
    std::string problem;
    // A fatal assertion in a helper returns from the helper only. When the installation fails the
    // test is marked as failed, but its body runs on with whatever configuration is in force.
    ASSERT_TRUE(files_->install(&problem)) << problem;
  }
  _qmq_job job_record_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::unique_ptr<qm_config_test::ConfigFiles> files_;
};

// --- Sizes ------------------------------------------------------------------------------------------

TEST_F(QmqChecks, AnExecutableLargerThanEveryExecuteDirectoryIsReportedWithItsSize) {
  // The largest disk decides. 500 is above both 100 and 300, so the check answers 1 and prints;
  // 300 equals the disk of nodeb, so it answers 0 and prints nothing. The limit is inclusive.
  TestMachine a("nodea"), b("nodeb");
  a.machine->set_disk(100);
  b.machine->set_disk(300);
  add(a);
  add(b);
  auto step = waiting("small");
  ContextRef<Step> library(new Step, qmq_test::kLabel);
  auto* node = new Node;
  auto* task = new Task;
  task->taskVars()->exec_size = 500;
  node->addTask(task);
  library->addNode(node);
  step->record.step = library.get();
  {
    // Each capture lives in its own block, so the lines of the first call are gone before the
    // second capture expects silence.
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(ExecDirectoryCheck(&step->record), 1);
    EXPECT_EQ(printed(capture),
              reported({"The size of the executable of this job step: 500 KB.",
                        "No machine in the Quarrymill cluster has enough disk space in the \"execute\" directory to "
                        "support this job step."}));
  }
  // The task is still the one inside the library step, so changing it through the raw pointer
  // changes what the next call reads.
  task->taskVars()->exec_size = 300;
  LogCapture capture(D_ALWAYS);
  EXPECT_EQ(ExecDirectoryCheck(&step->record), 0);
  EXPECT_TRUE(capture.lines().empty());
  // The reference to the library step belongs to the ContextRef, which is destroyed before the
  // step declared above it. The record gives back a reference for a step it holds, so it has to
  // let go of this borrowed one first.
  step->record.step = nullptr;
}

// The capacity is worked out in the unit of the swap figure. Free memory of 1 adds 1024, and two
// free large pages of 4096 bytes add 4096*2/1024 = 8. Mode 0 ignores large pages, mode 1 adds them
// (1000 + 1024 + 8 = 2032) and mode 2 counts them alone. Without the paging-plus-memory algorithm
// mode 2 has a capacity of 0, which only an image of 0 fits.
TEST_F(QmqChecks, TheImageSizeCapacityFollowsTheAlgorithmAndTheLargePageMode) {
  struct Case {
    const char* what;
    bool paging_plus_memory;
    int mode;
    long long image;
    int met;
  } cases[] = {
      {"swap alone", false, 0, 1000, 1},
      {"one above the swap", false, 0, 1001, 0},
      {"large pages only, other algorithm", false, 2, 1, 0},
      {"large pages only, other algorithm, no image", false, 2, 0, 1},
      {"swap and memory", true, 0, 1000 + 1024, 1},
      {"one above swap and memory", true, 0, 1000 + 1024 + 1, 0},
      {"swap, memory and large pages", true, 1, 1000 + 1024 + 8, 1},
      {"large pages alone", true, 2, 8, 1},
      {"one above the large pages", true, 2, 9, 0},
  };
  for (const Case& c : cases) {
    // Each case installs its own configuration, since the algorithm comes from a keyword. The
    // empty text leaves the keyword out, and then free memory and large pages add nothing to the
    // capacity.
    configure(c.paging_plus_memory ? "VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n" : "", "");
    TestMachine m("nodea");
    m.machine->set_swap_space(1000);
    m.machine->set_free_real_memory(1);
    m.machine->set_large_page_size(4096);
    m.machine->set_large_page_free(2);
    auto step = waiting("small");
    step->record.large_page = c.mode;
    step->record.image_size = c.image;
    EXPECT_EQ(ImageSizeRequirementIsOK(m.machine.get(), &step->record), c.met) << c.what;
  }
  // Null arguments give -1, which callers can tell from 0, the answer for a machine whose capacity
  // is too small.
  EXPECT_EQ(ImageSizeRequirementIsOK(nullptr, nullptr), -1);
}

// The largest reported figures: their product and sums stay within the 64-bit range.
TEST_F(QmqChecks, TheLargestReportedFiguresAreClampedNotOverflowed) {
  configure("VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n", "");
  TestMachine m("nodea");
  m.machine->set_swap_space(LLONG_MAX);
  m.machine->set_free_real_memory(LLONG_MAX);
  m.machine->set_large_page_size(LLONG_MAX);
  m.machine->set_large_page_free(LLONG_MAX);
  auto step = waiting("small");
  step->record.image_size = LLONG_MAX;
  // The image is LLONG_MAX, so each mode passes only if its final capacity is LLONG_MAX too. In
  // mode 2 that capacity comes from the large pages alone: clamping the product of size and count
  // first and then dividing it by 1024 would leave it below the image and give 0.
  for (int mode : {0, 1, 2}) {
    step->record.large_page = mode;
    EXPECT_EQ(ImageSizeRequirementIsOK(m.machine.get(), &step->record), 1) << mode;
  }
  m.machine->set_swap_space(-5);  // a negative figure counts as 0
  m.machine->set_free_real_memory(0);
  step->record.large_page = 0;
  step->record.image_size = 1;
  EXPECT_EQ(ImageSizeRequirementIsOK(m.machine.get(), &step->record), 0);
}

// --- The class ----------------------------------------------------------------------------------------

TEST_F(QmqChecks, TooFewConfiguredOrAvailableInitiatorsAreReportedInTheHostListForm) {
  // Three initiators of "small" are configured (1 + 2) and one is in use, which leaves 2
  // available. A step of 4 fails on the configured count, a step of 3 passes that and fails on the
  // available count, and a step of 2 passes both. The five initiators of "other" are not counted.
  TestMachine a("nodea"), b("nodeb");
  a.with_class("small", 1);
  b.with_class("small", 2).with_class("other", 5);
  add(a);
  QMQ_MACH_INFO* rb = add(b);
  // One entry in the active record stands for one initiator in use. It has to be there before
  // ComputeConfigAvailableInitiators(), which derives the available count from it.
  UpdateActiveRecordVector(rb->class_counts, "small");
  ComputeConfigAvailableInitiators();
  static char host[] = "nodea";
  static char* hosts[] = {host, nullptr};
  // A host list that is set changes the wording to "machines in specified host list". The counts
  // still come from hostlist_machines, so nodeb is included in the 3 although only nodea is named.
  // The arrays are static because the global pointer can outlive the test body.
  Host_List = hosts;
  Host_List_len = 1;
  auto four = waiting("small", 4);
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(ClassGroupUserCheck(&four->record), 1);
    EXPECT_EQ(printed(capture),
              reported({"The class of this job step is \"small\".",
                        "Total number of configured initiators of this class on machines in specified host list: 3",
                        "Minimum number of initiators of this class required by job step: 4",
                        "The number of configured initiators of this class is not sufficient for this job step."}));
  }
  auto three = waiting("small", 3);
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(ClassGroupUserCheck(&three->record), 1);
    EXPECT_EQ(printed(capture),
              reported({"The class of this job step is \"small\".",
                        "Total number of available initiators of this class on machines in specified host list: 2",
                        "Minimum number of initiators of this class required by job step: 3",
                        "The number of available initiators of this class is not sufficient for this job step."}));
  }
  auto two = waiting("small", 2);
  EXPECT_EQ(ClassGroupUserCheck(&two->record), 0);
}

// --- START and START_CLASS ------------------------------------------------------------------------------

TEST_F(QmqChecks, StartExpressionsReportOnlyWhenEveryMachineSaysFalse) {
  // START is F for all three machines, yet the first call answers 0: a machine whose daemon is
  // down does not count as one that says FALSE. Once it is Idle, all three say FALSE and the step
  // is reported.
  configure("", "[machine down]\nSTART = F\n[machine f1]\nSTART = F\n[machine f2]\nSTART = F\n");
  TestMachine down("down", "Down"), f1("f1"), f2("f2");
  for (TestMachine* m : {&down, &f1, &f2}) {
    // init() reads the machine's section from the installed configuration, so configure() has to
    // come first; otherwise the START lines above would not reach the machines.
    m->machine->init(string(m->machine->name()));
    add(*m);
  }
  auto step = waiting("small");
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(StartExprCheck(&step->record), 0);
    EXPECT_TRUE(capture.lines().empty());
  }
  down.machine->set_startd_state("Idle");
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(StartExprCheck(&step->record), 1);
    std::vector<std::string> lines = printed(capture);
    // The size is asserted before the two entries at the end are indexed, since size() - 2 on a
    // shorter list would wrap around. Only the closing blank and the summary are compared; what
    // comes before them is left open.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(),
              "This job step can not be started since the START expressions of all the machines in the cluster "
              "evaluate to FALSE.");
    EXPECT_EQ(lines[lines.size() - 2], "");
  }
  // A START that cannot be evaluated may let the step run.
  configure("", "[machine f2]\nSTART = (NoSuchName == 1)\n[machine default]\nSTART = F\n");
  // After the new init() the machines "down" and "f1" take F from the default section, while f2
  // has an expression with an unknown name. That one undecided machine is enough for the answer 0.
  for (TestMachine* m : {&down, &f1, &f2}) m->machine->init(string(m->machine->name()));
  EXPECT_EQ(StartExprCheck(&step->record), 0);
}

// The term counts the tasks of all classes, not those of the class that is asked about. One task
// of "other" gives 1 < 2, which is true; a second one, of "large", gives 2 < 2, which is false,
// although no task of "small" runs at all.
TEST_F(QmqChecks, TheAllclassesTermCountsEveryTaskInstanceOnTheMachine) {
  configure("START_CLASS.small = allclasses<2\n", "");
  TestMachine m("nodea");
  QMQ_MACH_INFO* record = add(m);
  // START_CLASS is judged only while a scheduler that uses it is set; with the flag at 0 the same
  // expression gives -1.
  scheduler_is_backfill = 1;
  UpdateActiveRecordVector(record->class_counts, "other");
  EXPECT_EQ(EvalStartClassExpr("small", record), 1);
  // A class without a START_CLASS rule may start, so the answer is 1 and not an error.
  EXPECT_EQ(EvalStartClassExpr("norule", record), 1);
  UpdateActiveRecordVector(record->class_counts, "large");
  EXPECT_EQ(EvalStartClassExpr("small", record), 0);
  auto step = waiting("small");
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(StartClassCheck(&step->record), 1);
    EXPECT_EQ(printed(capture), reported({"This job step can not be started since the START_CLASS expression for class "
                                          "\"small\" evaluates to FALSE for all machines in the cluster."}));
  }
  scheduler_is_backfill = 0;  // another scheduler: no START_CLASS
  EXPECT_EQ(EvalStartClassExpr("small", record), -1);
  // The step-wide check treats -1 as no obstacle. It reports only when the expression is FALSE on
  // the machines, not when it was not evaluated.
  EXPECT_EQ(StartClassCheck(&step->record), 0);
}

// --- max_total_tasks ---------------------------------------------------------------------------------------

TEST_F(QmqChecks, AClassLimitBelowTheTasksInUseAndTheStepsMinimumIsReported) {
  // The tasks in use are summed over both machines: 5 + 3 = 8. A step of 3 would make 11, above
  // the limit of 10, and is reported; a step of 2 makes exactly 10 and passes.
  configure("", "[class small]\nmax_total_tasks = 10\n");
  scheduler_is_backfill = 1;
  TestMachine a("nodea"), b("nodeb");
  QMQ_MACH_INFO* ra = add(a);
  QMQ_MACH_INFO* rb = add(b);
  for (int i = 0; i < 5; ++i) UpdateActiveRecordVector(ra->class_counts, "small");
  for (int i = 0; i < 3; ++i) UpdateActiveRecordVector(rb->class_counts, "small");
  auto three = waiting("small", 3);
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(MaxTotalTasksChecks(&three->record), 1);
    EXPECT_EQ(printed(capture),
              reported({"This job step can not be started since the max_total_tasks limit of class \"small\" will be "
                        "exceeded.",
                        "max_total_tasks of \"small\": 10; Minimum initiator(s) required: 3; Initiator(s) of this class "
                        "in use: 8."}));
  }
  auto two = waiting("small", 2);
  EXPECT_EQ(MaxTotalTasksChecks(&two->record), 0);
  scheduler_is_backfill = 0;
  EXPECT_EQ(MaxTotalTasksChecks(&three->record), 0);
  // The scheduler flag is still 0 here, and with a group name the call above gave 0. The answer -1
  // shows that an incomplete step record is rejected before the scheduler is looked at.
  three->record.group_name.clear();
  EXPECT_EQ(MaxTotalTasksChecks(&three->record), -1);
}

// The class has no limit: the group's and then the user's limit are judged the same way.
TEST_F(QmqChecks, TheGroupAndUserLimitsFollowTheClasssInTheirOrder) {
  // The group is judged before the user. At first the group has 1 + 2 = 3, which its limit of 3
  // allows, and the user has 1 + 2 = 3 against a limit of 2, so the user is reported.
  configure("", "[group staff]\nmax_total_tasks = 3\n[user alice]\nmax_total_tasks = 2\n");
  // The gang scheduler flag turns these limits on just as the backfill flag does in the test
  // above.
  scheduler_is_gang = 1;
  TestMachine a("nodea");
  QMQ_MACH_INFO* record = add(a);
  UpdateActiveRecordVector(record->user_counts, "alice");
  UpdateActiveRecordVector(record->group_counts, "staff");
  auto step = waiting("small", 2);
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(MaxTotalTasksChecks(&step->record), 1);
    EXPECT_EQ(printed(capture),
              reported({"This job step can not be started since the max_total_tasks limit of user \"alice\" will be "
                        "exceeded.",
                        "max_total_tasks of \"alice\": 2; Minimum initiator(s) required: 2; Initiator(s) of this user "
                        "in use: 1."}));
  }
  // The group now has 2 + 2 = 4 against 3. The user's limit is exceeded as well, but the check
  // ends at the first limit that fails, so the report names the group alone.
  UpdateActiveRecordVector(record->group_counts, "staff");
  LogCapture capture(D_ALWAYS);
  EXPECT_EQ(MaxTotalTasksChecks(&step->record), 1);
  EXPECT_EQ(printed(capture),
            reported({"This job step can not be started since the max_total_tasks limit of group \"staff\" will be "
                      "exceeded.",
                      "max_total_tasks of \"staff\": 3; Minimum initiator(s) required: 2; Initiator(s) of this group in "
                      "use: 2."}));
}

// --- The requirements expression -------------------------------------------------------------------------

TEST_F(QmqChecks, AMachineComparisonBecomesTrueAndKeepsTheClosingParenthesis) {
  // The rewritten text is as long as the original. "Machine == machine.x" has 20 characters and
  // becomes "(T)" with 17 blanks, a tab inside the term stays where it was, and the parenthesis
  // behind the term survives. An empty result means that nothing was rewritten: a quoted value of
  // another variable, a single "=" or an empty text.
  struct Case {
    const char* text;
    const char* rewritten;  // "" for none
  } cases[] = {
      {"(Machine == machine.x)", "((T)                 )"},
      {"Machine == machine.nodea && (Arch == \"a\")", "(T)                      && (Arch == \"a\")"},
      {"Machine ==\tmachine.x", "(T)       \t         "},
      {"(Arch == \"a\")", ""},
      {"Machine = machine.x == 1", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ModifyMachineRequirement(c.text), c.rewritten) << c.text;

  TestMachine m("nodea");
  add(m);
  auto step = waiting("small");
  step->record.nodes[0]->requirements = "(Machine == machine.x)";
  // The caller owns the expression and gives it back with free_expr(). The assertion after it ends
  // the test on a null result, before the evaluation could use it.
  Expr* expression = CreateStepRequirementExpr(&step->record);
  ASSERT_NE(expression, nullptr);
  int value = 0;
  // The return value 0 says that the evaluation worked; the truth value comes back through the
  // pointer. It is 1 on nodea although the text names machine.x, because the comparison was
  // replaced by (T).
  EXPECT_EQ(evaluate_bool(expression, &value, m.machine.get(), nullptr, nullptr), 0);
  EXPECT_EQ(value, 1);
  free_expr(expression);
  EXPECT_EQ(SerialStepRequirementCheck(&step->record), 0);
}

TEST_F(QmqChecks, RequirementsNoMachineMeetsAreReportedAndDownMachinesAreSkipped) {
  // The requirement names the machine that is down. It would be met there, but that machine is
  // skipped, and "up" does not match, so no host is left and the check answers 1.
  TestMachine down("down", "Down"), up("up");
  add(down);
  add(up);
  auto step = waiting("small");
  step->record.nodes[0]->requirements = "(Machine == \"down\")";
  LogCapture capture(D_ALWAYS);
  EXPECT_EQ(SerialStepRequirementCheck(&step->record), 1);
  EXPECT_EQ(printed(capture), reported({"The requirements specified in the job command file can not be met by any host "
                                        "in the specified (or defaulted to) list of Quarrymill hosts."}));
  step->record.nodes[0]->requirements = "(Machine == \"up\")";
  EXPECT_EQ(SerialStepRequirementCheck(&step->record), 0);
  // Text that does not scan gives -1 and not 1: the check could not decide, which differs from a
  // requirement that no machine meets.
  step->record.nodes[0]->requirements = "(Machine ==";  // does not scan
  EXPECT_EQ(SerialStepRequirementCheck(&step->record), -1);
}

// --- The machines' states ------------------------------------------------------------------------------------

TEST_F(QmqChecks, EveryMachineUnableGivesTheSummaryWithEachMachinesLineWhole) {
  // The machine name alone has 300 characters, so the expected line proves that a report line is
  // not cut at a fixed length.
  const std::string long_name(300, 'n');
  TestMachine draining("draining", "Drain"), drained("drained", "Drain"), noclass("noclass"), busy("busy"),
      down(long_name.c_str(), "Down");
  // Both machines have the state "Drain". With a step still running it is reported as Draining,
  // with none as Drained. The draining machine also has two initiators of the class, which shows
  // that the state is judged before the class.
  draining.machine->set_startd_running(1);
  draining.with_class("small", 2);
  noclass.with_class("other", 2);
  busy.with_class("small", 1);
  for (TestMachine* m : {&draining, &drained, &noclass, &busy, &down}) add(*m);
  // Index 3 is "busy", by the order in which the loop above added the machines. Its only initiator
  // is in use, so the class is configured there but nothing is available. Changing the order of
  // the list would put the task on another machine.
  UpdateActiveRecordVector(cluster_all_machines[3]->class_counts, "small");
  ComputeConfigAvailableInitiators();
  auto step = waiting("small");
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(MachineAvailabilityCheck(&step->record), 1);
    std::vector<std::string> expected =
        reported({"SUMMARY", "", "The class of this job step is \"small\".",
                  "No machine in the Quarrymill cluster can start a job step of this class at the present time.", "",
                  "ANALYSIS", ""});
    for (const std::string& line : machine_lines(
             {"draining : The state of the startd daemon on this machine is Draining.",
              "drained : The state of the startd daemon on this machine is Drained.",
              "noclass : This machine does not support job class = small.",
              "busy : No initiator of job class = small is available on this machine at the present time.",
              long_name + " : The state of the startd daemon on this machine is Down."})) {
      expected.push_back(line);
    }
    EXPECT_EQ(printed(capture), expected);
  }
  TestMachine able("able");
  able.with_class("small", 1);
  add(able);
  // The available initiators have to be computed again after a machine is added. With them, one
  // able machine is enough for the answer 0, and the lines about the other five are not printed.
  ComputeConfigAvailableInitiators();
  LogCapture capture(D_ALWAYS);
  EXPECT_EQ(MachineAvailabilityCheck(&step->record), 0);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(QmqChecks, TheRunningStepCeilingIsReportedOnlyWhenEveryMachineHasReachedIt) {
  // The ceiling is 64 running steps and counts as reached at exactly 64. With 64 and 63 one
  // machine still has room, so nothing is reported; with 64 on both the step is.
  configure("RQV_ENABLED = true\n", "");
  TestMachine a("nodea"), b("nodeb");
  a.machine->set_startd_running(64);
  b.machine->set_startd_running(63);
  add(a);
  add(b);
  auto step = waiting("small");
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(CheckMachineForRQVLimit(&step->record), 0);
    EXPECT_TRUE(capture.lines().empty());
  }
  b.machine->set_startd_running(64);
  const std::string exceeded =
      " : The maximum number of steps (64) that can be running when consumable resources are enforced has been "
      "exceeded.";
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(CheckMachineForRQVLimit(&step->record), 1);
    std::vector<std::string> expected = reported({"SUMMARY", "",
                                                  "All machines in the Quarrymill cluster have exceeded the maximum "
                                                  "number of steps running when consumable resources are enforced.",
                                                  "", "ANALYSIS", ""});
    for (const std::string& line : machine_lines({"nodea" + exceeded, "nodeb" + exceeded})) expected.push_back(line);
    // This report starts with one more blank entry than the others: reported() supplies one in
    // front of the banner, and a second is needed here.
    expected.insert(expected.begin(), "");
    EXPECT_EQ(printed(capture), expected);
  }
  // Both machines still run 64 steps. Without the keyword the ceiling does not apply, and the
  // check answers 0.
  configure("", "");  // not enforced
  EXPECT_EQ(CheckMachineForRQVLimit(&step->record), 0);
}

// --- Consumable resources ---------------------------------------------------------------------------------------

TEST_F(QmqChecks, ANodeRequirementNoSingleMachineMeetsIsReported) {
  // A node's requirement has to fit on one machine. The amount 6 equals the sum 4 + 2, yet it
  // fails because the larger machine has only 4. The amount 4 fits nodea exactly, and an amount of
  // 0 is met by definition.
  configure("SCHEDULE_BY_RESOURCES = ConsumableCpus\n",
            "[machine nodea]\nresources = ConsumableCpus(4)\n[machine nodeb]\nresources = ConsumableCpus(2)\n");
  TestMachine a("nodea"), b("nodeb");
  for (TestMachine* m : {&a, &b}) {
    m->machine->init(string(m->machine->name()));
    add(*m);
  }
  auto step = waiting("small");
  struct Case {
    long double amount;
    int answer;
  } cases[] = {{6, 1}, {4, 0}, {0, 0}};
  for (const Case& c : cases) {
    // The test owns the entries of the list: the check only reads them, and they are deleted at
    // the end of each pass.
    RequiredResList nodes{new REQUIRED_RES{"ConsumableCpus", c.amount}};
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(GlobalNodeResRequirementCheck(&step->record, &nodes), c.answer) << static_cast<double>(c.amount);
    if (c.answer == 1) {
      EXPECT_EQ(printed(capture), reported({"This job step has the consumable resource requirement: ConsumableCpus(6)",
                                            "No machine in the Quarrymill cluster can meet this requirement."}));
    } else {
      EXPECT_TRUE(capture.lines().empty());
    }
    delete nodes[0];
  }
  // A step without node requirements passes with 0, whereas a missing step record gives -1.
  EXPECT_EQ(GlobalNodeResRequirementCheck(&step->record, nullptr), 0);
  EXPECT_EQ(GlobalNodeResRequirementCheck(nullptr, nullptr), -1);
}

// Memory is compared per task with the largest machine: 150 is above 100 and fails even for one
// task, while 90 passes for ten tasks because it is never multiplied. "Lic" is judged by the sum 3
// + 2 = 5: 2*3 = 6 fails and 1*5 = 5 passes. A resource that no machine has gets a message of its
// own.
TEST_F(QmqChecks, MachineResourcesAreJudgedByTheLargestMachineAndOthersByTheSum) {
  TestMachine a("nodea"), b("nodeb");
  add(a)->consumables = new ConsumResList{new CONSUM_RES{"ConsumableMemory", 100, 100}, new CONSUM_RES{"Lic", 3, 3}};
  add(b)->consumables = new ConsumResList{new CONSUM_RES{"ConsumableMemory", 80, 60}, new CONSUM_RES{"Lic", 2, 2}};
  // The totals are derived from the machines' lists, so this call has to come after the lists are
  // set and before the checks that compare with them.
  TotalHostListConsumableResources();
  auto step = waiting("small");
  const std::string inadequate = "The amount of available resource is not adequate to satisfy the requirement of this job step.";
  struct Case {
    const char* name;
    long double amount;
    int m;
    std::vector<std::string> after;  // empty: passes
  } cases[] = {
      {"ConsumableMemory", 150, 1,
       {"The maximum values of consumable resource \"ConsumableMemory\" on all machines: Total = 100; Available = 100",
        inadequate}},
      {"ConsumableMemory", 90, 10, {}},  // fits the largest machine, never summed
      {"Lic", 2, 3,
       {"Current status of consumable resource \"Lic\" on all machines: Total = 5; Available = 5", inadequate}},
      {"Lic", 1, 5, {}},
      {"Other", 1, 1, {"No machine in this Quarrymill cluster is configured to support this consumable resource."}},
  };
  for (const Case& c : cases) {
    RequiredResList tasks{new REQUIRED_RES{c.name, c.amount}};
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(BasicMachineResRequirementCheck(&step->record, &tasks, c.m), c.after.empty() ? 0 : 1) << c.name;
    if (c.after.empty()) {
      EXPECT_TRUE(capture.lines().empty()) << c.name;
    } else {
      std::vector<std::string> expected = {"This job step has the following machine consumable resource requirement:",
                                           "Resource name = " + std::string(c.name) + "; Resource requirement per task = " +
                                               std::to_string(static_cast<long long>(c.amount)) +
                                               "; Minimum number of tasks = " + std::to_string(c.m)};
      expected.insert(expected.end(), c.after.begin(), c.after.end());
      EXPECT_EQ(printed(capture), reported(expected)) << c.name;
    }
    delete tasks[0];
  }
}

TEST_F(QmqChecks, AFloatingRequirementTimesTheMinimumAboveWhatIsAvailableIsReported) {
  // The requirement is multiplied by the minimum number of tasks and compared with what is
  // available: 2*5 = 10 is above 9 and is reported, 2*4 = 8 passes.
  cluster_floating_resources = new ConsumResList{new CONSUM_RES{"Licenses", 9, 9}};
  auto step = waiting("small");
  RequiredResList floating{new REQUIRED_RES{"Licenses", 2}};
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(FloatingResRequirementCheck(&step->record, &floating, 5), 1);
    EXPECT_EQ(printed(capture),
              reported({"This job step has the following floating consumable resource requirement:",
                        "Resource name = Licenses; Resource requirement per task = 2; Minimum number of tasks = 5",
                        "Current status of floating consumable resource \"Licenses\": Total = 9; Available = 9",
                        "The amount of available resource is not adequate to satisfy the requirement of this job step."}));
  }
  EXPECT_EQ(FloatingResRequirementCheck(&step->record, &floating, 4), 0);
  // A name that is not among the cluster's floating resources gives -1 even for a single task, so
  // an unknown resource is kept apart from one that has run short.
  floating[0]->name = "Unknown";
  EXPECT_EQ(FloatingResRequirementCheck(&step->record, &floating, 1), -1);
  delete floating[0];
}

// --- Adapters ------------------------------------------------------------------------------------------------------

_qmq_adapter_req* requirement(const char* network, int mode, int sharing, int level, int instances, int rcxt) {
  auto* made = new _qmq_adapter_req;
  made->network = network;
  made->mode = mode;
  made->sharing = sharing;
  made->req_value_1 = level;
  // The last two parameters do not go into the numbered fields in order: the instances are stored
  // in req_value_3 and the rCxt blocks in req_value_2. Swapping them would still compile and give
  // wrong counts.
  made->req_value_3 = instances;
  made->req_value_2 = rcxt;
  return made;
}

TEST_F(QmqChecks, AStripedNotSharedUserSpaceRequirementFillsItsCounterAndBothSummaries) {
  // The names of the switch requirements have to be known before the requirements are computed,
  // since "csss" is looked up among them.
  cluster_switch_req_names = GetClusterSwitchReqNames();
  auto step = waiting("small");
  step->record.adapter_reqs.push_back(requirement("csss", 1, 2, 1, 2, 8));
  REQ_SW_ADAPTER_INFO info;
  ASSERT_EQ(ComputeSwitchRequirements(&step->record, &info), 0);
  // Two instances go into the counter for this combination of mode, sharing and network, word 10.
  // Word 16 holds the rCxt blocks per task, 2 instances * 8 blocks = 16. The other words stay 0.
  for (int k = 0; k < 17; ++k) EXPECT_EQ(info.word[k], k == 10 ? 2 : k == 16 ? 16 : 0) << k;
  EXPECT_EQ(StepHasStripedAdapterReq(&info), 1);
  REQ_SW_ADAPTER plain, striped;
  ASSERT_EQ(ComputeNonStripedAdapterRequirements(&info, &plain), 0);
  ASSERT_EQ(ComputeStripedAdapterRequirements(&info, &striped), 0);
  // Both summaries hold the same figures here. The window count 2 appears in its own word, 4, and
  // again in word 6, the number of windows a task needs altogether; word 9 carries the 16 blocks.
  for (const REQ_SW_ADAPTER* summary : {&plain, &striped}) {
    for (int k = 0; k < 10; ++k) EXPECT_EQ(summary->word[k], k == 4 || k == 6 ? 2 : k == 9 ? 16 : 0) << k;
  }
  EXPECT_EQ(ComputeSwitchRequirements(nullptr, &info), -1);
}

// Fixture for machines on switch fabrics. Call machine_on() once for each machine, then build()
// once, then reach the adapters with sw(); before build() there are no adapter records to reach.
// Adapters with the same network id share a fabric.
class QmqAdapterChecks : public QmqChecks {
 protected:
  // A machine with one switch adapter per network id given; build() makes none exclusive.
  void machine_on(std::vector<unsigned long long> networks) {
    machines_.push_back(std::make_unique<TestMachine>(("m" + std::to_string(machines_.size())).c_str()));
    int n = 0;
    for (unsigned long long id : networks) {
      machines_.back()->adapter(("sn" + std::to_string(n++)).c_str(), QM_TYPE_SWITCH_ADAPTER, id);
    }
  }
  void build() {
    std::vector<TestMachine*> all;
    for (auto& m : machines_) all.push_back(m.get());
    model(all);
    for (QMQ_MACH_INFO* record : cluster_all_machines) {
      for (SwAdapterList* fabric : *record->switch_adapters) {
        // The outer list is indexed by the cluster's fabrics, so an entry can be null for a fabric
        // on which the machine has no adapter.
        if (fabric == nullptr) continue;
        for (MACH_SW_ADAPTER* sw : *fabric) sw->exclusive = 0;
      }
    }
    cluster_switch_req_names = GetClusterSwitchReqNames();
    // The connectivity is worked out last, when the machines' adapter lists and the requirement
    // names are in place.
    GetHostListConnectivityInfo();
  }
  MACH_SW_ADAPTER* sw(int machine, int fabric, int index = 0) {
    // The machine index follows the order of the machine_on() calls and the fabric index is the
    // cluster's, not the network id. Nothing is checked here, so ask only for a fabric that the
    // machine is on.
    return (*(*cluster_all_machines[machine]->switch_adapters)[fabric])[index];
  }
  std::vector<std::unique_ptr<TestMachine>> machines_;
};

// A task needs 2 windows and the adapters have 5 and 3 free. Pooled, that is 8/2 = 4 tasks.
// Counted for each adapter it is 5/2 + 3/2 = 2 + 1 = 3, because the odd window of each cannot be
// combined.
TEST_F(QmqAdapterChecks, FreeWindowsArePooledOnlyWithAggregateAdapters) {
  machine_on({0x1, 0x1});
  build();
  sw(0, 0, 0)->free_windows = 5;
  sw(0, 0, 1)->free_windows = 3;
  // Total equal to free means that no window is in use, which is the state a not-shared step
  // needs.
  for (MACH_SW_ADAPTER* each : {sw(0, 0, 0), sw(0, 0, 1)}) each->total_windows = each->free_windows;
  REQ_SW_ADAPTER load;
  load.word[0] = 2;
  load.word[6] = 2;
  has_aggregate_adapters = 1;
  EXPECT_EQ(TaskCountUserSpaceWindows(cluster_all_machines[0], &load, 0), 4);
  has_aggregate_adapters = 0;
  EXPECT_EQ(TaskCountUserSpaceWindows(cluster_all_machines[0], &load, 0), 3);
  // Windows in use offer nothing to a not-shared step.
  sw(0, 0, 0)->total_windows = 8;
  REQ_SW_ADAPTER alone;
  alone.word[3] = 2;
  alone.word[6] = 2;
  // The first adapter now has 5 of 8 windows free, so three are in use and it gives nothing to a
  // not-shared step. The second alone gives 3/2 = 1 task.
  EXPECT_EQ(TaskCountUserSpaceWindows(cluster_all_machines[0], &alone, 0), 1);
  // No requirement means no limit, hence INT_MAX. A fabric that the machine is not on gives 0 in
  // the line below.
  EXPECT_EQ(TaskCountUserSpaceWindows(cluster_all_machines[0], nullptr, 0), INT_MAX);
  EXPECT_EQ(TaskCountUserSpaceWindows(cluster_all_machines[0], &load, 1), 0);
  // IP: a not-shared use needs an adapter with no window in use.
  REQ_SW_ADAPTER ip;
  // Word 7 asks for IP use and word 8 makes it not shared. With word 8 set back to 0 further down,
  // the same partly used adapters are good enough.
  ip.word[7] = ip.word[8] = 1;
  EXPECT_EQ(MachineCanMeetNonUserSpaceSwitchRequirement(cluster_all_machines[0], &ip, 0), 1);  // sn1: 3 of 3
  sw(0, 0, 1)->total_windows = 4;
  EXPECT_EQ(MachineCanMeetNonUserSpaceSwitchRequirement(cluster_all_machines[0], &ip, 0), 0);
  ip.word[8] = 0;
  EXPECT_EQ(MachineCanMeetNonUserSpaceSwitchRequirement(cluster_all_machines[0], &ip, 0), 1);
  // A fabric index outside the machine's list is answered with -1, not with 0 for a requirement
  // that is not met.
  EXPECT_EQ(MachineCanMeetNonUserSpaceSwitchRequirement(cluster_all_machines[0], &ip, 3), -1);
}

TEST_F(QmqAdapterChecks, AnIpRequirementOnAnUnknownNameFailsTheFirstCheckNotTheSecond) {
  machine_on({0x1});
  build();
  auto step = waiting("small");
  // The requirement is for IP, mode 0, on a name the cluster does not know. The second check has
  // no objection to it, so the first check is the one that catches a wrong network name.
  step->record.adapter_reqs.push_back(requirement("en7", 0, 1, 0, 1, 0));
  EXPECT_EQ(AdapterRequirementCheck2(&step->record), 0);
  LogCapture capture(D_ALWAYS);
  EXPECT_EQ(AdapterRequirementCheck1(&step->record), 1);
  EXPECT_EQ(printed(capture), reported({"The network_type name \"en7\" is not configured for this Quarrymill cluster."}));
  EXPECT_EQ(NetworkTypeNamesOK(cluster_all_machines[0], &step->record), 0);
  step->record.adapter_reqs[0]->network = "sn_single";
  EXPECT_EQ(NetworkTypeNamesOK(cluster_all_machines[0], &step->record), 1);
}

// The last n lines printed.
std::vector<std::string> last_lines(const LogCapture& capture, size_t n) {
  std::vector<std::string> lines = printed(capture);
  // The smaller of the two counts is used, so a capture with fewer than n lines gives all of them.
  // Stepping back by n regardless would move the iterator in front of the beginning.
  return std::vector<std::string>(lines.end() - static_cast<long>(std::min(n, lines.size())), lines.end());
}

// Three fabrics, one machine on each: the windows pass stops at the second, which holds the two
// tasks; the memory pass starts again at the first.
TEST_F(QmqAdapterChecks, TheMemoryPassStartsAgainAtTheFirstFabric) {
  machine_on({0x1});
  machine_on({0x2});
  machine_on({0x3});
  build();
  // The loop below uses i for both the machine and the fabric. That holds only if the three ids
  // made three fabrics in the order of the machines, so the test stops here otherwise.
  ASSERT_EQ(cluster_swf_count, 3);
  has_aggregate_adapters = 1;
  const int windows[] = {1, 2, 0};
  const long long blocks[] = {40, 0, 0};
  for (int i = 0; i < 3; ++i) {
    sw(i, i)->free_windows = windows[i];
    sw(i, i)->adapter->set_availableMemory(blocks[i]);
  }
  auto step = waiting("small", 2);
  step->record.adapter_reqs.push_back(requirement("sn_single", 1, 1, 0, 1, 4));
  // The second fabric has windows for two tasks, and the first has 40/4 = 10 tasks' worth of rCxt
  // blocks. If the memory pass went on from the second fabric it would find no blocks and the
  // answer would be 1.
  EXPECT_EQ(AdapterRequirementCheck3(&step->record), 0);
  sw(0, 0)->adapter->set_availableMemory(4);  // one task on the first fabric, none elsewhere
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(AdapterRequirementCheck3(&step->record), 1);
    EXPECT_EQ(last_lines(capture, 3),
              (std::vector<std::string>{"This job step has a minimum of 2 tasks.",
                                        "The available adapter rCxt blocks can support 1 tasks of this job step.",
                                        "The available adapter rCxt blocks of machines in the cluster is insufficient "
                                        "to meet the requirement of this job step."}));
  }
  // Now the best fabric has one window. The fabrics are not added up, since 1 + 1 would be enough
  // for two tasks. The blocks are still short as well, but the windows are judged first and are
  // what the report names.
  sw(1, 1)->free_windows = 1;
  LogCapture capture(D_ALWAYS);
  EXPECT_EQ(AdapterRequirementCheck3(&step->record), 1);
  EXPECT_EQ(last_lines(capture, 3),
            (std::vector<std::string>{"This job step has a minimum of 2 tasks.",
                                      "The available adapter windows can support 1 tasks of this job step.",
                                      "The available adapter windows of machines in the cluster are insufficient to "
                                      "meet the requirement(s) of this job step."}));
}

// --- The placement -------------------------------------------------------------------------------

class QmqPlacement : public QmqChecks {
 protected:
  // Machines m0, m1, ... with the class "small" of the initiators given, set up from the
  // configuration of the keywords and administration lines (so that they have their section).
  void machines_with(std::vector<int> initiators, const std::string& keywords = "", const std::string& admin = "") {
    // The configuration is installed before init() reads each machine's section. The number of
    // machines_ gives the names, so sections for m0, m1 and so on match only when machines_ was
    // empty at the start.
    configure(keywords, admin);
    for (int count : initiators) {
      machines_.push_back(std::make_unique<TestMachine>(("m" + std::to_string(machines_.size())).c_str()));
      machines_.back()->with_class("small", count);
      machines_.back()->machine->init(string(machines_.back()->machine->name()));
      add(*machines_.back());
    }
    // The available initiators are derived from the classes of the machines added above; without
    // this call the placement would have no counts to work with.
    ComputeConfigAvailableInitiators();
  }
  // A node of the step: its minimum machines and its tasks per machine.
  void node(TestStep& step, int min, int tasks) {
    nodes_.push_back(std::make_unique<Node>());
    auto* task = new Task;
    task->num_tasks = tasks;
    nodes_.back()->addTask(task);
    auto* record = new _qmq_node;
    // The minimum is a number of machines and the tasks are counted for each of them: node(step,
    // 2, 2) needs two machines with two initiators each, not two initiators in all.
    record->min_nodes = min;
    record->node = nodes_.back().get();
    step.record.nodes.push_back(record);
  }
  std::unique_ptr<TestStep> non_blocking() {
    auto step = std::make_unique<TestStep>("small", 1, 0);
    step->record.job = &job_record_;
    step->record.blocking = "UNSPECIFIED";
    return step;
  }
  // A step of total tasks with the blocking kind and factor, on machines whose blocking records
  // the test sets: usable with the capacity, or the reason code for a capacity below 1.
  std::unique_ptr<TestStep> blocking(int total, int kind, int factor, std::vector<int> capacities) {
    for (int capacity : capacities) {
      machines_.push_back(std::make_unique<TestMachine>(("b" + std::to_string(machines_.size())).c_str()));
      QMQ_MACH_INFO* record = add(*machines_.back());
      // A capacity above 0 makes the record usable with reason 0. Otherwise it is unusable with
      // reason 6, which the reports print as no available initiator of the class.
      record->blocking = new QMQ_BLOCKING_RECORD{"small", capacity, capacity > 0 ? 1 : 0, capacity > 0 ? 0 : 6};
    }
    auto step = std::make_unique<TestStep>("small", 1, 0);
    step->record.blocking = factor > 0 ? std::to_string(factor) : "UNLIMITED";
    step->record.nodes.push_back(new _qmq_node);
    // For a blocking step this field carries the total number of tasks, not a number of machines;
    // the fail report prints it as "Total Tasks".
    step->record.nodes[0]->max_nodes = total;
    auto* library = new Step;  // the record's reference, given back with the record
    library->get_ref(qmq_test::kLabel);
    library->stepVars()->blocking_kind = kind;
    library->stepVars()->blocking_factor = factor;
    step->record.step = library;
    // The buffers include one set for each node of the step, so this call comes after the node is
    // in place. A test that adds a node later has to call it again before the next placement.
    Set_QMQDS_MessageBuffers(&step->record);
    return step;
  }
  // The first index of a buffer is the fabric. The placement tests work with index 0, the one that
  // is passed to the placement calls.
  static const std::vector<std::string>& lines(QmqMessageVectors* buffer) { return (*buffer)[0]; }
  std::vector<std::unique_ptr<TestMachine>> machines_;
};

// The size is (n/32 + 1)*32 bits: 31 machines give one word of 32, and 32 machines give two words,
// 64 bits, with the second unused. An empty machine list makes the placement answer 0, and the
// bits are not looked at.
TEST_F(QmqPlacement, TheNodeBitSetsHoldAWordMoreThanTheWholeWordsOfMachines) {
  for (const auto& [machines, bits] : std::vector<std::pair<int, int>>{{31, 32}, {32, 64}, {0, 0}}) {
    ClearAnalysisModel();
    hostlist_machines = &cluster_all_machines;
    // The machines go after the model that refers to them has been cleared. Emptying the list also
    // makes the names start at m0 again.
    machines_.clear();
    machines_with(std::vector<int>(machines, 1));
    auto step = non_blocking();
    node(*step, 1, 1);
    Set_QMQDS_MessageBuffers(&step->record);
    // The second argument is the fabric, and the third and fourth are the consumables needed for
    // each node and for each task. Null for those two means that there is nothing to check.
    EXPECT_EQ(PseudoAssignNonBlockingStep(&step->record, 0, nullptr, nullptr, &cluster_all_machines, nullptr),
              machines > 0 ? 1 : 0);
    if (machines > 0) {
      EXPECT_EQ(step->record.nodes[0]->machine_bits.size(), bits) << machines;
    }
  }
}

TEST_F(QmqPlacement, ANodeTakesItsMinimumInListOrderAndLeavesTheRestToLaterNodes) {
  // The first node needs two machines with two initiators and takes m0 and m1, leaving m2 for the
  // second. A machine serves a single node: m2 still has a free initiator after the second node,
  // but the third node cannot use it.
  machines_with({2, 2, 2});
  auto step = non_blocking();
  node(*step, 2, 2);
  node(*step, 1, 1);
  Set_QMQDS_MessageBuffers(&step->record);
  EXPECT_EQ(PseudoAssignNonBlockingStep(&step->record, 0, nullptr, nullptr, &cluster_all_machines, nullptr), 1);
  EXPECT_EQ(lines(step->record.nodes[0]->node_assigned_msgs), (std::vector<std::string>{"m0\n", "m1\n"}));
  EXPECT_EQ(lines(step->record.nodes[1]->node_assigned_msgs), (std::vector<std::string>{"m2\n"}));
  EXPECT_EQ(count_available_machine(step->record.nodes[1]), 1);
  // A third node finds no machine left: the unassigned ones cannot serve it.
  node(*step, 1, 1);
  Set_QMQDS_MessageBuffers(&step->record);
  EXPECT_EQ(PseudoAssignNonBlockingStep(&step->record, 0, nullptr, nullptr, &cluster_all_machines, nullptr), 0);
  EXPECT_EQ(lines(step->record.summary_msgs),
            (std::vector<std::string>{
                "The unassigned machine(s) can not meet the requirements of Node Type 2.\n",
                "Minimum machine instance(s) required: 1; Number of machine(s) meeting requirements: 0.\n"}));
}

TEST_F(QmqPlacement, MachinesFailingABasicOrANodeTestAreListedAndTheNodeSummaryCounts) {
  machines_with({1, 2});
  // A draining machine fails the basic tests and is not tried against the nodes, so its lack of
  // initiators is not mentioned. Back in the state Idle it passes them and is then listed under
  // the node, because it has 1 initiator where 2 are needed.
  machines_[0]->machine->set_startd_state("Drain");
  auto step = non_blocking();
  node(*step, 2, 2);
  Set_QMQDS_MessageBuffers(&step->record);
  EXPECT_EQ(PseudoAssignNonBlockingStep(&step->record, 0, nullptr, nullptr, &cluster_all_machines, nullptr), 0);
  EXPECT_EQ(lines(step->record.basic_fail_msgs),
            (std::vector<std::string>{"m0 : The state of the Qmill_startd daemon on this machine is \"Drain\".\n"}));
  EXPECT_TRUE(lines(step->record.nodes[0]->node_fail_msgs).empty());
  EXPECT_EQ(lines(step->record.summary_msgs),
            (std::vector<std::string>{
                "The machine(s) available for assignment can not meet the requirements of Node Type 0.\n",
                "Minimum machine instance(s) required: 2; Number of machine(s) meeting requirements: 1.\n"}));
  machines_[0]->machine->set_startd_state("Idle");
  Set_QMQDS_MessageBuffers(&step->record);
  EXPECT_EQ(PseudoAssignNonBlockingStep(&step->record, 0, nullptr, nullptr, &cluster_all_machines, nullptr), 0);
  EXPECT_EQ(lines(step->record.nodes[0]->node_fail_msgs),
            (std::vector<std::string>{"m0 : Machine has 1 configured initiator(s) of class \"small\". Node Type 0 "
                                      "needs 2 initiator(s) of this class.\n"}));
}

TEST_F(QmqPlacement, AMachineShortOfTheNodesConsumablesFailsTheBasicTestsWithTheRequirement) {
  // Machine m2 has no section and so has none of the resource. With 3 CPUs required only m0 (4)
  // qualifies, and the node needs two machines. With the requirement lowered to 2, m1 qualifies
  // exactly and the placement succeeds.
  machines_with({2, 2, 2}, "SCHEDULE_BY_RESOURCES = ConsumableCpus\n",
                "[machine m0]\nresources = ConsumableCpus(4)\n[machine m1]\nresources = ConsumableCpus(2)\n");
  auto step = non_blocking();
  node(*step, 2, 1);
  RequiredResList nodes{new REQUIRED_RES{"ConsumableCpus", 3}};
  Set_QMQDS_MessageBuffers(&step->record);
  EXPECT_EQ(PseudoAssignNonBlockingStep(&step->record, 0, &nodes, nullptr, &cluster_all_machines, nullptr), 0);
  // m1 has too little of it, m2 none at all; m0 alone is left for the node of two.
  EXPECT_EQ(lines(step->record.basic_fail_msgs),
            (std::vector<std::string>{"m1 : Machine does not meet the consumable resource requirement: ConsumableCpus(3)\n",
                                      "m2 : Machine does not meet the consumable resource requirement: ConsumableCpus(3)\n"}));
  EXPECT_EQ(lines(step->record.summary_msgs),
            (std::vector<std::string>{
                "The machine(s) available for assignment can not meet the requirements of Node Type 0.\n",
                "Minimum machine instance(s) required: 2; Number of machine(s) meeting requirements: 1.\n"}));
  *nodes[0] = REQUIRED_RES{"ConsumableCpus", 2};
  Set_QMQDS_MessageBuffers(&step->record);
  EXPECT_EQ(PseudoAssignNonBlockingStep(&step->record, 0, &nodes, nullptr, &cluster_all_machines, nullptr), 1);
  delete nodes[0];
}

TEST_F(QmqPlacement, ABusyStartDaemonFailsOnlyUnderTheBusyPolicy) {
  machines_with({1});
  machines_[0]->machine->set_startd_state("Busy");
  struct Case {
    int gang, busy_setting;
    bool fails;
  };
  // The state Busy counts against a machine only when the setting is on and the gang scheduler is
  // not in use; changing either of them lets the same machine through.
  for (const Case& c : {Case{0, 1, true}, Case{1, 1, false}, Case{0, 0, false}}) {
    scheduler_is_gang = c.gang;
    cluster_busy_setting = c.busy_setting;
    auto step = non_blocking();
    node(*step, 1, 1);
    Set_QMQDS_MessageBuffers(&step->record);
    EXPECT_EQ(PseudoAssignNonBlockingStep(&step->record, 0, nullptr, nullptr, &cluster_all_machines, nullptr),
              c.fails ? 0 : 1);
    EXPECT_EQ(lines(step->record.basic_fail_msgs).size(), c.fails ? 1u : 0u) << c.gang << c.busy_setting;
  }
  // Both settings are globals that the loop changed, so they are put back for whatever runs
  // afterwards.
  scheduler_is_gang = 0;
  cluster_busy_setting = 1;
}

TEST_F(QmqPlacement, BlocksAreDealtInPassesAndTheRemainderNeedsOneMachine) {
  {
    // Ten tasks in blocks of 4 make two blocks and a remainder of 2. b0 and b1 take one block
    // each, and b2 has room for only 1 task, so the remainder finds no place. It is not split over
    // machines. With a capacity of 2 in the next case the step fits.
    auto step = blocking(10, StepVars::BLOCKING_FACTOR, 4, {4, 4, 1});
    EXPECT_EQ(PseudoAssignBlockingStep(&step->record, 0, nullptr, nullptr, &cluster_all_machines, nullptr), 0);
    EXPECT_EQ(lines(step->record.summary_msgs),
              (std::vector<std::string>{"This job step has (10 = 4*2 + 2) task(s).\n",
                                        "The 2 \"remainder\" task(s) can not be assigned to the machines in the "
                                        "Quarrymill cluster.\n"}));
    EXPECT_EQ(lines(step->record.block_msgs),
              (std::vector<std::string>{"b0 : Number of tasks = 4*1 + 0\n", "b1 : Number of tasks = 4*1 + 0\n"}));
    EXPECT_EQ(lines(step->record.some_tasks_msgs), (std::vector<std::string>{"b2 : Number of tasks = 4*0 + 1\n"}));
  }
  ClearAnalysisModel();
  hostlist_machines = &cluster_all_machines;
  // The list machines_ is not emptied between the cases, so the machines here are called b3 to b5.
  // Only the answers are compared from here on, so the names do not matter.
  auto fits = blocking(10, StepVars::BLOCKING_FACTOR, 4, {4, 4, 2});
  EXPECT_EQ(PseudoAssignBlockingStep(&fits->record, 0, nullptr, nullptr, &cluster_all_machines, nullptr), 1);
  ClearAnalysisModel();
  hostlist_machines = &cluster_all_machines;
  // More block than tasks: undecidable.
  auto short_step = blocking(6, StepVars::BLOCKING_FACTOR, 8, {8});
  EXPECT_EQ(PseudoAssignBlockingStep(&short_step->record, 0, nullptr, nullptr, &cluster_all_machines, nullptr), -1);
}

TEST_F(QmqPlacement, AnUnlimitedStepRunsWhenTheCapacitiesHoldItsTasks) {
  // Without a block size only the sum counts: 3 + 0 + 5 = 8 tasks, exactly what the step needs.
  // The machine without capacity is listed with the text for its reason code.
  auto step = blocking(8, StepVars::BLOCKING_UNLIMITED, 0, {3, 0, 5});
  EXPECT_EQ(PseudoAssignBlockingStep(&step->record, 0, nullptr, nullptr, &cluster_all_machines, nullptr), 1);
  EXPECT_EQ(lines(step->record.some_tasks_msgs),
            (std::vector<std::string>{"b0 : Number of task(s) = 3\n", "b2 : Number of task(s) = 5\n"}));
  EXPECT_EQ(lines(step->record.no_task_msgs),
            (std::vector<std::string>{"b1 : No initiator of job class \"small\" is available.\n"}));
  // The task consumables narrow the capacity; an unlimited one is clamped to the int range.
  RequiredResList tasks{new REQUIRED_RES{"ConsumableMemory", 100}};
  cluster_all_machines[0]->consumables = new ConsumResList{new CONSUM_RES{"ConsumableMemory", 200, 200}};
  // The buffers are set up afresh, so the lines of the first placement do not mix with those of
  // the second.
  Set_QMQDS_MessageBuffers(&step->record);
  // Each machine is made usable with a capacity of 3, which leaves the consumables as the only
  // difference. The first has 200/100 = 2 tasks' worth, which lowers 3 to 2; the others have no
  // such resource and drop to 0. Two tasks are fewer than 8, so the answer is 0.
  for (QMQ_MACH_INFO* record : cluster_all_machines) *record->blocking = QMQ_BLOCKING_RECORD{"small", 3, 1, 0};
  EXPECT_EQ(PseudoAssignBlockingStep(&step->record, 0, nullptr, &tasks, &cluster_all_machines, nullptr), 0);
  EXPECT_EQ(lines(step->record.some_tasks_msgs), (std::vector<std::string>{"b0 : Number of task(s) = 2\n"}));
  EXPECT_EQ(lines(step->record.no_task_msgs),
            (std::vector<std::string>{"b1 : The amount of available consumable resources is insufficient.\n",
                                      "b2 : The amount of available consumable resources is insufficient.\n"}));
  delete tasks[0];
}

TEST_F(QmqPlacement, TheBlockingRecordsTakeTheFirstReasonOrTheAvailableInitiators) {
  machines_with({3, 0, 2});
  // The third machine keeps its two available initiators, but the state of the daemon is tested
  // first, so its record holds reason 1 and not a capacity. The second machine is up with no
  // initiators and gets reason 6.
  machines_[2]->machine->set_startd_state("Down");
  auto step = non_blocking();
  node(*step, 1, 1);
  EXPECT_EQ(CreateBlockingRecords(&step->record), 0);
  const QMQ_BLOCKING_RECORD* first = cluster_all_machines[0]->blocking;
  EXPECT_EQ((std::vector<int>{first->usable, first->task_capacity, first->reason}), (std::vector<int>{1, 3, 0}));
  EXPECT_EQ(cluster_all_machines[1]->blocking->reason, 6);
  EXPECT_EQ(cluster_all_machines[2]->blocking->reason, 1);
  EXPECT_EQ(BlockingReasonLine(cluster_all_machines[2], &step->record, 0),
            "m2 : The state of Qmill_startd daemon is \"Down\".\n");
  EXPECT_EQ(CreateBlockingRecords(nullptr), -1);
}

TEST_F(QmqPlacement, TheTaskResourcesOfAMachineGiveAWholeLineAndACapacity) {
  // With names of 300 and 200 characters, a message that was cut at a fixed length would not
  // match.
  const std::string machine_name(300, 'm'), resource(200, 'r');
  TestMachine m(machine_name.c_str());
  auto step = non_blocking();
  node(*step, 1, 4);
  ConsumResList consumables{new CONSUM_RES{resource, 40, 30}, new CONSUM_RES{"Lic", 20, 20}};
  RequiredResList tasks{new REQUIRED_RES{resource, 10}};
  std::vector<std::string> messages;
  // Four tasks of 10 need 40. That equals the total, but only 30 are available, and the available
  // amount is the one that decides.
  EXPECT_EQ(MachineResRequirementCheck(&step->record, step->record.nodes[0], m.machine.get(), &tasks, &consumables, 0,
                                       &messages),
            0);
  EXPECT_EQ(messages, (std::vector<std::string>{machine_name + " : Consumable resource limits of \"" + resource +
                                                "\" exceeded. Total = 40; Available = 30; Required = (4)*(10).\n"}));
  RequiredResList two{new REQUIRED_RES{resource, 3}, new REQUIRED_RES{"Lic", 5}};
  consumables[0]->available = 10;
  // The scarcest resource sets the capacity: 10/3 gives 3 tasks and 20/5 gives 4, so the answer is
  // 3. With no requirements there is no limit, and the answer is LLONG_MAX.
  EXPECT_EQ(TaskCountMachineConsumRes(&two, &consumables), 3);
  EXPECT_EQ(TaskCountMachineConsumRes(nullptr, &consumables), LLONG_MAX);
  for (RequiredResList* list : {&tasks, &two}) {
    for (REQUIRED_RES* r : *list) delete r;
  }
  for (CONSUM_RES* c : consumables) delete c;
}

// --- The reports of the placement -------------------------------------------------------------------

// The lines printed from the first that equals from on; empty when none does.
std::vector<std::string> printed_from(const LogCapture& capture, const std::string& from) {
  std::vector<std::string> lines = printed(capture);
  auto at = std::find(lines.begin(), lines.end(), from);
  // When the text is not found the iterator is the end of the list, and an empty vector comes
  // back. The comparison then fails without anything being read out of range.
  return std::vector<std::string>(at, lines.end());
}

size_t count_of_line(const LogCapture& capture, const std::string& line) {
  std::vector<std::string> lines = printed(capture);
  // Whole entries are compared, so a line that was printed with a newline at its end is not
  // counted when the text asked for has none.
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(QmqPlacement, TheNonBlockingFailReportListsTheNodeAndTheSummary) {
  machines_with({1});
  auto step = non_blocking();
  node(*step, 2, 1);
  Set_QMQDS_MessageBuffers(&step->record);
  // The report prints what the placement left in the step's buffers, so the placement has to run
  // first and has to fail. One machine is there for a node of two.
  ASSERT_EQ(PseudoAssignNonBlockingStep(&step->record, 0, nullptr, nullptr, &cluster_all_machines, nullptr), 0);
  LogCapture capture(D_ALWAYS);
  Print_QMQDS_NonBlockingFailReport(&step->record);
  EXPECT_EQ(count_of_line(capture, "This Quarrymill cluster does not have sufficient resources at the present time to "
                                   "run this job step."),
            1u);
  // The two summary lines keep the newline they were stored with, whereas the headings around them
  // have none.
  EXPECT_EQ(printed_from(capture, "Requirements of Node Type 0 :"),
            (std::vector<std::string>{
                "Requirements of Node Type 0 :", "", "   Minimum Instance(s) : 2",
                "   Number of Initiator(s)/Task(s) : 1", "", "Status of machines in the Quarrymill cluster:", "",
                "The machine(s) available for assignment can not meet the requirements of Node Type 0.\n",
                "Minimum machine instance(s) required: 2; Number of machine(s) meeting requirements: 1.\n"}));
}

TEST_F(QmqPlacement, ABlockingFailReportWithoutAnyBlockSaysSoWithTheBlockSize) {
  // Capacities of 1 and 0 cannot hold a block of 4. The list of blocks stays empty, and the report
  // prints a sentence in its place. The machines are then split into the one that can run some
  // tasks (4*0 + 1) and the one that can run none.
  auto step = blocking(10, StepVars::BLOCKING_FACTOR, 4, {1, 0});
  ASSERT_EQ(PseudoAssignBlockingStep(&step->record, 0, nullptr, nullptr, &cluster_all_machines, nullptr), 0);
  LogCapture capture(D_ALWAYS);
  Print_QMQDS_BlockingFailReport(&step->record);
  EXPECT_EQ(printed_from(capture, "   Blocking : 4"),
            (std::vector<std::string>{"   Blocking : 4", "   Total Tasks : 10", "",
                                      "Status of machines in the Quarrymill cluster:", "",
                                      "No machine in the Quarrymill cluster can run a block of 4 task(s) of this job step.",
                                      "", "The following machine(s) can run some tasks of this job step:", "", "   ",
                                      "b0 : Number of tasks = 4*0 + 1", "",
                                      "The following machine(s) can not run any task of this job step:", "", "   ",
                                      "b1 : No initiator of job class \"small\" is available."}));
}

TEST_F(QmqPlacement, TheSuccessReportNamesTheClusterOrTheHostList) {
  auto step = non_blocking();
  char one[] = "m0", two[] = "m1";
  char* hosts[] = {one, two};
  struct Case {
    int hosts;
    std::string line;
  };
  for (const Case& c : {Case{0, "This Quarrymill cluster has sufficient resources to run this job step."},
                        Case{1, "The machine in the specified host list has sufficient resources to run this job step."},
                        Case{2, "The machines in the specified host list have sufficient resources to run this job "
                                "step."}}) {
    // The length of the host list chooses the wording: 0 speaks of the cluster, 1 of one machine
    // and 2 of several. The names themselves are not printed.
    Host_List = c.hosts > 0 ? hosts : nullptr;
    Host_List_len = c.hosts;
    LogCapture capture(D_ALWAYS);
    Print_QMQDS_NonBlockingSuccessReport(&step->record);
    EXPECT_EQ(printed_from(capture, "SUMMARY"),
              (std::vector<std::string>{"SUMMARY", "", c.line,
                                        "Dynamic constraints and other scheduling requirements may prevent the job "
                                        "step from running at the present time."}));
  }
  // The global pointed at arrays on this function's stack, so it is reset before they go out of
  // scope.
  Host_List = nullptr;
  Host_List_len = 0;
  // The central manager's report replaces the sufficiency lines.
  StepScheduleResult result;
  result.setReceivedReport("m0: busy");
  step->record.schedule_result = &result;
  LogCapture capture(D_ALWAYS);
  Print_QMQDS_BlockingSuccessReport(&step->record);
  EXPECT_EQ(printed_from(capture, "SUMMARY"), (std::vector<std::string>{"SUMMARY", "", "m0: busy"}));
  // The result is declared after the step and is destroyed before it, so the record must not keep
  // a pointer to it.
  step->record.schedule_result = nullptr;
}

// Fixture for reports with one section for each fabric. build() has to run before
// step_on_fabrics(), which sizes its marker lines by the number of fabrics.
class QmqFabricReports : public QmqAdapterChecks {
 protected:
  // A waiting step on the machines built, with its buffers, a line of each fabric in its basic
  // fail buffer and, when asked, a user-space sn_single requirement.
  std::unique_ptr<TestStep> step_on_fabrics(bool switch_requirement) {
    auto step = waiting("small", 1);
    step->record.blocking = "UNSPECIFIED";
    if (switch_requirement) step->record.adapter_reqs.push_back(requirement("sn_single", 1, 1, 0, 1, 0));
    Set_QMQDS_MessageBuffers(&step->record);
    // Each fabric gets a line with its own index, so a test can tell from the output which entries
    // of the buffer were printed.
    for (int i = 0; i < cluster_swf_count; ++i) (*step->record.basic_fail_msgs)[i].push_back("line " + std::to_string(i) + "\n");
    return step;
  }
  void empty_fabric(int fabric) {
    MachInfoList* list = (*fabricn_hostlist_machines)[fabric];
    // The list of a fabric owns copies of the machine records, apart from those in
    // cluster_all_machines. They are deleted and the list is emptied, but the list itself stays,
    // so the fabric still exists with no machine in it.
    for (QMQ_MACH_INFO* copy : *list) delete copy;
    list->clear();
  }
};

TEST_F(QmqFabricReports, AStepWithoutAdaptersGetsOneSectionWhateverTheFabrics) {
  for (unsigned long long id : {3ULL, 5ULL, 9ULL}) machine_on({id});
  build();
  ASSERT_EQ(cluster_swf_count, 3);
  // With no switch requirement the fabrics do not matter to the step. Only the entry at index 0 is
  // printed, under the general heading, although the buffer holds a line for each of the three
  // fabrics.
  auto step = step_on_fabrics(false);
  LogCapture capture(D_ALWAYS);
  Print_QMQDS_NonBlockingFailReport(&step->record);
  EXPECT_EQ(printed_from(capture, "Status of machines in the Quarrymill cluster:"),
            (std::vector<std::string>{"Status of machines in the Quarrymill cluster:", "",
                                      "The following machine is unable to meet the Basic Requirements.", "", "   ",
                                      "line 0"}));
}

TEST_F(QmqFabricReports, ASwitchStepSkipsAFabricWithoutHostListMachinesAndNamesTheRealId) {
  machine_on({5});
  machine_on({7});
  build();
  // The second fabric, index 1 with the id 7, loses its machines. Its heading and its buffered
  // line must both be missing, while the first is headed by its network id 5 and not by its index
  // 0.
  empty_fabric(1);
  auto step = step_on_fabrics(true);
  ASSERT_EQ(StepHasSwitchRequirement(&step->record), 1);
  LogCapture capture(D_ALWAYS);
  Print_QMQDS_NonBlockingFailReport(&step->record);
  EXPECT_EQ(count_of_line(capture, "Status of machines connected to switch fabric number 5:"), 1u);
  EXPECT_EQ(count_of_line(capture, "Status of machines connected to switch fabric number 7:"), 0u);
  EXPECT_EQ(count_of_line(capture, "line 1"), 0u);
}

TEST_F(QmqFabricReports, AStripedBlockingStepWithoutABlockNamesTheFabricOnlyWithTwoFabrics) {
  for (int fabrics : {2, 1}) {
    ClearAnalysisModel();
    hostlist_machines = &cluster_all_machines;
    machines_.clear();
    machine_on({5});
    if (fabrics == 2) machine_on({7});
    build();
    auto step = step_on_fabrics(true);
    auto* library = new Step;
    // The record gives this reference back when it is destroyed, so one is taken for it here.
    library->get_ref(qmq_test::kLabel);
    library->stepVars()->blocking_kind = StepVars::BLOCKING_FACTOR;
    library->stepVars()->blocking_factor = 4;
    step->record.step = library;
    step->record.blocking = "4";
    step->record.nodes[0]->max_nodes = 8;
    // Setting the buffers again discards the marker lines. No placement runs before the report, so
    // the list of blocks is empty and the sentence about no block is printed.
    Set_QMQDS_MessageBuffers(&step->record);
    LogCapture capture(D_ALWAYS);
    // The index of the last fabric is passed: 1 with two fabrics, which is the network 7, and 0
    // with one. With a single fabric there is nothing to tell apart, and the text speaks of the
    // cluster.
    Print_QMQDS_StripedBlockingFailReport(&step->record, fabrics - 1);
    if (fabrics == 2) {
      EXPECT_EQ(count_of_line(capture, "No machine connected to switch fabric 7 can run a block of 4 task(s) of this "
                                       "job step."),
                1u);
      EXPECT_EQ(count_of_line(capture, "Job step has \"striped\" switch adapter requirements. However, machines "
                                       "connected to switch fabric number 7 can not meet these requirements."),
                1u);
      EXPECT_EQ(count_of_line(capture, "Status of machines connected to switch fabric number 7:"), 1u);
    } else {
      EXPECT_EQ(count_of_line(capture, "Status of machines in the Quarrymill cluster:"), 1u);
      EXPECT_EQ(count_of_line(capture, "No machine in the Quarrymill cluster can run a block of 4 task(s) of this job "
                                       "step."),
                1u);
    }
  }
}

}  // namespace
