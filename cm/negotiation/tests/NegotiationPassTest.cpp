// The default negotiation in-process: the HoldandDefer scheduler made for the default scheduler
// type, the tests of one idle step against a machine (negotiate_steps: stamps, limits, START,
// master machines, image size and disk under both VM_IMAGE_ALGORITHM values, requirements and
// preferences, hostile requirement texts) and the hold-and-defer stamps of a whole pass
// (do_negotiations). No test here places a step: the placement and its start order are covered
// against the real program (NegotiationRunTest.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <climits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "ScratchDir.h"
#include "StepIntake.h"
#include "HoldandDefer.h"
#include "MachineFit.h"
#include "RejectedStepMach.h"
#include "UserRec.h"
#include "qm/DebugFlags.h"
#include "qm/Semaphore.h"
#include "qm/StepVars.h"

namespace {

constexpr DebugMask kLogged = D_ALWAYS | D_NEGOTIATE | D_PROC;

// The captured lines as one text, for failure messages.
std::string text_of(const LogCapture& log) {
  std::string text;
  for (const std::string& line : log.lines()) text += line;
  return text;
}
const char kAdmin[] = "[machine m1]\nclass = small\nmax_starters = 1\n";

// One machine "m1" serving class small once, on the server path, and idle steps of ann in small
// entered as the intake enters them.
class NegotiationPassTest : public MachineTest {
 protected:
  void SetUp() override { MachineTest::SetUp(); }
  void TearDown() override {
    intake_.reset();
    if (on_path_ != nullptr) central->serverpath.dequeue(on_path_);
    MachineTest::TearDown();
  }

  void start(const std::string& keywords = "", const std::string& admin = kAdmin) {
    ASSERT_TRUE(install("SYSPRIO = 0\n" + keywords, admin));
    central->scheduler = new HoldandDefer;
    central->set_queue_delays(3600, 3600, 3600);
    central->rescan_queue_interval = 100;
    intake_ = std::make_unique<StepIntake>(*central);
    m1_ = machine("m1");
    m1_->set_initiators();
    ASSERT_EQ(m1_->max_starters, 1);
    small_ = central->classpath.do_get(const_cast<char*>("small"));
    record_ = m1_->get_runclass(small_);
    record_->max = 1;
  }
  void put_on_serverpath() {
    ASSERT_EQ(central->serverpath.enqueue(m1_, nullptr), 1);
    m1_->set_flag(cmMachine::ON_SERVERPATH);
    on_path_ = m1_;
  }

  // An idle step of a new job, in the class's waiting queue.
  cmStep* idle_step(const char* requirements = "", const char* preferences = "") {
    cmJob* job = intake_->new_job(++job_number_);
    cmStep* step = intake_->new_step(job, "s");
    UiListCursor cursor = nullptr;
    Node* node = step->nodes().next(cursor);
    node->requirements = requirements;
    node->preferences = preferences;
    intake_->enter(step);
    EXPECT_NE(small_->waiting_queue.find(step), nullptr) << "the step waits in its class";
    return step;
  }

  // negotiate_steps over the class's waiting queue as the pass calls it.
  int negotiate(int pass, cmStep** chosen_out = nullptr) {
    UpdateQueuesGuard queues("test");
    MachineLockGuard hold(m1_, "test");
    cmStep* chosen = nullptr;
    int rc = central->negotiate_steps(m1_, record_, &small_->waiting_queue, chosen, pass);
    if (chosen_out != nullptr) *chosen_out = chosen;
    return rc;
  }

  std::unique_ptr<StepIntake> intake_;
  cmMachine* m1_ = nullptr;
  cmMachine* on_path_ = nullptr;
  ClassRec* small_ = nullptr;
  RunClassRec* record_ = nullptr;
  // Job numbers of one width, so that the users' own order (by step id text) agrees with the
  // order of arrival.
  int job_number_ = 100;
};

// --- The scheduler ---------------------------------------------------------------------------------

class SchedulerChoice : public CmTest {
 protected:
  ScratchDir dir_;
};

TEST_F(SchedulerChoice, TheDefaultTypeMakesHoldandDefer) {
  for (const char* type : {"", "SCHEDULER_TYPE = QM_DEFAULT\n", "SCHEDULER_TYPE = 7\n", "SCHEDULER_TYPE = -1\n"}) {
    ASSERT_TRUE(install(std::string(type) + "LOG = " + dir_.path() + "\n", "")) << type;
    setenv("QMILL_CONFIG", files->config_file().c_str(), 1);
    LogCapture log(D_ALWAYS);
    SemaphoreConfig::pr();
    central->config();
    SemaphoreConfig::v();
    ASSERT_NE(central->scheduler, nullptr) << type;
    EXPECT_EQ(central->scheduler->kind, Scheduler::HOLD_AND_DEFER) << type;
    EXPECT_NE(dynamic_cast<HoldandDefer*>(central->scheduler), nullptr) << type;
    EXPECT_EQ(central->external_scheduler, 0);
    EXPECT_EQ(log.count_containing("The Hold_and_Defer scheduler will be used."), 1) << type;
    EXPECT_EQ(log.count_containing("is not supported"), 0) << type;
  }
}

// --- One step against the machine ------------------------------------------------------------------

TEST_F(NegotiationPassTest, StampsDecideWhichStepsAreExamined) {
  start();
  cmStep* step = idle_step();
  struct Case {
    double run_stamp, step_stamp;
    int rc;
    bool bypassed;
  };
  const Case cases[] = {
      {0.0, 0.0, 1, false},       // never scanned
      {500.0, 500.0, 1, false},   // equal stamps are examined
      {500.0, 700.0, 1, false},   // changed since the scan
      {500.0, 499.0, 0, true},    // not changed since: passed over, not counted as examined
  };
  for (const Case& c : cases) {
    record_->run_stamp = c.run_stamp;
    step->rescan_stamp = c.step_stamp;
    LogCapture log(kLogged);
    cmStep* chosen = nullptr;
    EXPECT_EQ(negotiate(0, &chosen), c.rc) << c.run_stamp << " " << c.step_stamp << "\n" << text_of(log);
    EXPECT_EQ(chosen, c.bypassed ? nullptr : step);
    EXPECT_EQ(log.count_containing("Step " + std::string(step->id().chars()) + " bypassed by machine m1"),
              c.bypassed ? 1 : 0);
    EXPECT_EQ(log.count_containing("Machine m1 looking at step"), c.bypassed ? 0 : 1);
  }
}

TEST_F(NegotiationPassTest, TheFirstFittingStepInPriorityOrderIsTaken) {
  start();
  cmStep* first = idle_step();
  idle_step();
  LogCapture log(kLogged);
  cmStep* chosen = nullptr;
  EXPECT_EQ(negotiate(0, &chosen), 1);
  EXPECT_EQ(chosen, first);
  EXPECT_EQ(log.count_containing("Machine m1 looking at step"), 1) << "the walk ends at the first fit";
}

TEST_F(NegotiationPassTest, RunningLimitsRefuseWithTheirMarker) {
  start();
  cmStep* step = idle_step();
  const std::string id = step->id().chars();
  struct Case {
    const char* what;
    int schedd_max, user_max, group_max;
    unsigned int marker;
    const char* line;
  };
  const Case cases[] = {
      {"schedd at 0", 0, -1, -1, Step::MAX_RUNNING_SCHEDD, "\tSchedd on machine schedd1 running 0 steps with maximum"},
      {"user at 0", -1, 0, -1, Step::MAX_RUNNING_USER,
       "\tUser ann running 0 real steps, 0 virtual steps with maximum of 0;"},
      {"group at 0", -1, -1, 0, Step::MAX_RUNNING_GROUP,
       "\tGroup staff running 0 real steps, 0 virtual steps with maximum of 0;"},
      {"no limits", -1, -1, -1, 0, nullptr},
      {"room below the limits", 1, 1, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    step->schedd_machine->scheduled_limit = c.schedd_max;
    step->user_rec->max_steps_running = c.user_max;
    step->group_rec->max_steps_running = c.group_max;
    // A marker left by an earlier refusal goes: only the last limit that refused stays marked.
    step->flags |= Step::MAX_RUNNING_SCHEDD | Step::MAX_RUNNING_USER | Step::MAX_RUNNING_GROUP;
    LogCapture log(kLogged);
    EXPECT_EQ(negotiate(0), c.line == nullptr ? 1 : 0) << c.what;
    const unsigned int markers = Step::MAX_RUNNING_SCHEDD | Step::MAX_RUNNING_USER | Step::MAX_RUNNING_GROUP;
    EXPECT_EQ(step->flags & markers, c.marker) << c.what;
    if (c.line != nullptr) {
      EXPECT_EQ(log.count_containing(c.line), 1) << c.what;
      EXPECT_EQ(log.count_containing("step skipped"), 1) << c.what;
    }
  }
  step->schedd_machine->scheduled_limit = -1;
}

TEST_F(NegotiationPassTest, RecentlyRejectedStepsAreSkippedOnThatMachineOnly) {
  start();
  cmStep* step = idle_step();
  RejectedStepMach* rejection = new RejectedStepMach(step, m1_);
  rejection->get_ref(nullptr);
  step->rejected_machines.insert_last(rejection);
  {
    LogCapture log(kLogged);
    EXPECT_EQ(negotiate(0), 0);
    EXPECT_EQ(log.count_containing("\tStep " + std::string(step->id().chars()) + " was recently rejected by machine m1"),
              1);
    EXPECT_EQ(log.count_containing(" - step skipped"), 1);
  }
  step->rejected_machines.delete_elem(rejection);
  rejection->rel_ref(nullptr);
  EXPECT_EQ(negotiate(0), 1) << "once the rejection expired";
}

TEST_F(NegotiationPassTest, StartFalseIsAPassingRefusal) {
  start("START = F\n");
  idle_step();
  LogCapture log(kLogged);
  EXPECT_EQ(negotiate(0), -1);
  EXPECT_EQ(log.count_containing("\tStart expression could not be evaluated or evaluated to FALSE"), 1);
}

// START is evaluated with the step first. One that reads a name of the step answers for that
// step alone: each step is evaluated with its own value, in every visit; one that reads nothing
// answers alike for every step of a visit, and each step it refuses still has its line.
TEST_F(NegotiationPassTest, StartIsEvaluatedForEachStepWhenItReadsTheStep) {
  start("START = (QDate < 500)\n");
  cmStep* first = idle_step();
  cmStep* second = idle_step();
  struct Case {
    const char* what;
    int first_date, second_date;
    cmStep* chosen;
    int refused;  // START refusal lines
  };
  const Case cases[] = {
      {"the first refused, the second taken", 900, 100, second, 1},
      {"changed between visits: the first taken", 100, 900, first, 0},
      {"both refused", 900, 700, nullptr, 2},
      {"refused, then taken again", 600, 499, second, 1},
  };
  for (const Case& c : cases) {
    first->QDate = c.first_date;
    second->QDate = c.second_date;
    LogCapture log(kLogged);
    cmStep* chosen = nullptr;
    EXPECT_EQ(negotiate(0, &chosen), c.chosen != nullptr ? 1 : -1) << c.what;
    EXPECT_EQ(chosen, c.chosen) << c.what;
    EXPECT_EQ(log.count_containing(machine_fit::kStartRefused), c.refused) << c.what << "\n" << text_of(log);
  }
}

TEST_F(NegotiationPassTest, AStartThatReadsNothingRefusesEveryStepWithItsLine) {
  start("START = (1 > 2) || F\n");
  for (int i = 0; i < 3; ++i) idle_step();
  for (int visit = 0; visit < 2; ++visit) {
    LogCapture log(kLogged);
    EXPECT_EQ(negotiate(visit), -1);
    EXPECT_EQ(log.count_containing(machine_fit::kStartRefused), 3) << text_of(log);
    EXPECT_EQ(log.count_containing("Machine m1 looking at step"), 3);
  }
}

// Requirements shared by several steps: one that reads the machine alone answers alike for every
// step and is logged for each; one that reads the step answers for each step with its value.
TEST_F(NegotiationPassTest, SharedRequirementsAnswerForEachStep) {
  start();
  m1_->set_architecture(string("x86_64"));
  struct Case {
    const char* what;
    const char* requirements;
    int dates[3];
    int chosen;   // index of the step taken, -1 none
    int refused;  // "Requirements FALSE" lines
  };
  const Case cases[] = {
      {"machine only, false", "(Arch == \"ppc\")", {0, 0, 0}, -1, 3},
      {"machine only, true", "(Arch == \"x86_64\")", {0, 0, 0}, 0, 0},
      {"the step's name", "(QDate > 500)", {100, 200, 900}, 2, 2},
      {"the machine's and the step's", "(Arch == \"x86_64\") && (QDate > 500)", {100, 900, 900}, 1, 1},
  };
  for (const Case& c : cases) {
    std::vector<cmStep*> steps;
    for (int date : c.dates) {
      steps.push_back(idle_step(c.requirements));
      steps.back()->QDate = date;
    }
    LogCapture log(kLogged);
    cmStep* chosen = nullptr;
    EXPECT_EQ(negotiate(0, &chosen), c.chosen >= 0 ? 1 : 0) << c.what;
    EXPECT_EQ(chosen, c.chosen >= 0 ? steps[c.chosen] : nullptr) << c.what;
    const int examined = c.chosen >= 0 ? c.chosen + 1 : 3;
    EXPECT_EQ(log.count_containing("requirement str REQUIREMENTS = ("), examined) << c.what << "\n" << text_of(log);
    EXPECT_EQ(log.count_containing("\tRequirements FALSE; step skipped"), c.refused) << c.what;
    for (cmStep* step : steps) intake_->move(step, Step::REMOVED);
  }
}

TEST_F(NegotiationPassTest, MasterMachines) {
  start("", std::string(kAdmin) + "[class needs_master]\nmaster_node_requirement = true\n");
  cmStep* step = idle_step();
  struct Case {
    const char* what;
    bool master_only;
    int mode;
    bool class_needs_master;
    int rc;
    const char* line;
  };
  const Case cases[] = {
      {"serial step on a master-only machine", true, Step::SERIAL, false, 0,
       "\tThis machine can only be used as a parallel job master"},
      {"parallel step on a master-only machine", true, Step::PARALLEL, false, 1, nullptr},
      {"PVM step on a master-only machine", true, Step::PVM, false, 1, nullptr},
      {"class wants a master, machine is not one", false, Step::SERIAL, true, -1,
       "\tThis machine is not reserved for master use only, and job requires a master"},
  };
  for (const Case& c : cases) {
    if (c.master_only) {
      m1_->set_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
    } else {
      m1_->clear_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
    }
    step->mode = c.mode;
    if (c.class_needs_master) {
      small_->flags |= ClassRec::CLASS_STANZA_FLAG;
    } else {
      small_->flags &= ~ClassRec::CLASS_STANZA_FLAG;
    }
    LogCapture log(kLogged);
    EXPECT_EQ(negotiate(0), c.rc) << c.what;
    if (c.line != nullptr) {
      EXPECT_EQ(log.count_containing(c.line), 1) << c.what;
    }
  }
  small_->flags &= ~ClassRec::CLASS_STANZA_FLAG;
}

// Image size and disk against the machine's figures, under both memory rules.
struct MemoryCase {
  const char* what;
  int large_page;
  long long swap, free_mb, free_pages, page_bytes, image;
  long long disk, disk_needed;
  const char* line;  // null: the step fits
};

struct AlgorithmCase {
  const char* algorithm;
  std::vector<MemoryCase> cases;
};

class ImageSizeRules : public NegotiationPassTest, public ::testing::WithParamInterface<AlgorithmCase> {};

TEST_P(ImageSizeRules, MachineMemoryAndDiskAgainstTheStep) {
  start(std::string("VM_IMAGE_ALGORITHM = ") + GetParam().algorithm + "\n");
  cmStep* step = idle_step();
  for (const MemoryCase& c : GetParam().cases) {
    step->stepVars()->large_page = c.large_page;
    step->stepVars()->image_size = c.image;
    step->disk_needed = c.disk_needed;
    m1_->set_swap_space(c.swap);
    m1_->set_free_real_memory(c.free_mb);
    m1_->set_large_page_free(c.free_pages);
    m1_->set_large_page_size(c.page_bytes);
    m1_->set_disk(c.disk);
    LogCapture log(kLogged);
    EXPECT_EQ(negotiate(0), c.line == nullptr ? 1 : 0) << c.what;
    if (c.line != nullptr) {
      std::string line = c.line;
      size_t at = line.find("<id>");
      if (at != std::string::npos) line.replace(at, 4, step->id().chars());
      EXPECT_EQ(log.count_containing(line), 1) << c.what << "\n" << line;
    }
  }
}

constexpr long long kMax = LLONG_MAX;
const int N = StepVars::LARGE_PAGE_N, Y = StepVars::LARGE_PAGE_Y, M = StepVars::LARGE_PAGE_M;

INSTANTIATE_TEST_SUITE_P(
    Algorithms, ImageSizeRules,
    ::testing::Values(
        AlgorithmCase{"free_paging_space_plus_free_real_memory",
                      {
                          {"swap and memory hold the image", N, 50, 1, 0, 0, 1074, 0, 0, nullptr},
                          {"one KB short", N, 50, 1, 0, 0, 1075, 0, 0,
                           "Sum of swap space (50 KB), and free real memory (1024 KB) of machine m1 is less than "
                           "image_size requirement (1075 KB) of Step <id>."},
                          {"negative swap counts as 0", N, -100, 1, 0, 0, 1024, 0, 0, nullptr},
                          {"large pages count with large_page = Y", Y, 0, 0, 2, 1048576, 2048, 0, 0, nullptr},
                          {"large pages short with Y", Y, 1, 0, 2, 1048576, 2050, 0, 0,
                           "Sum of swap space (1 KB), free real memory (0 KB), and free Large Page memory (2048 KB) "
                           "of machine m1 is less than  image_size requirement (2050 KB) of Step <id>."},
                          {"large_page = M counts the large pages alone", M, kMax, 0, 2, 1048576, 2049, 0, 0,
                           "Step <id> has specified large_page = M. The free Large Page memory (2048 KB) of machine "
                           "m1 is less than the image_size requirement (2049 KB) of step."},
                          {"large_page = M within the large pages", M, 0, 0, 2, 1048576, 2048, 0, 0, nullptr},
                          // Sums that would wrap are clamped: huge figures still hold a huge image.
                          {"saturating swap and memory", N, kMax, kMax / 1024 + 1, 0, 0, kMax, 0, 0, nullptr},
                          {"saturating large pages", Y, kMax, kMax, kMax, kMax, kMax, 0, 0, nullptr},
                          {"disk short", N, 10, 0, 0, 0, 0, 10, 11, "\tdisk space 10 does not meet required value 11"},
                          {"disk equal", N, 10, 0, 0, 0, 0, 11, 11, nullptr},
                      }},
        AlgorithmCase{"other",
                      {
                          {"swap holds the image", N, 100, 0, 0, 0, 100, 0, 0, nullptr},
                          {"memory does not count", N, 99, 1000, 0, 0, 100, 0, 0,
                           "Swap space (99 KB) of m1 does not meet image_size requirement (100 KB) of Step <id>."},
                          {"negative swap compared as stored", N, -5, 0, 0, 0, 0, 0, 0,
                           "Swap space (-5 KB) of m1 does not meet image_size requirement (0 KB) of Step <id>."},
                          {"large_page = M needs the other rule", M, kMax, 0, 0, 0, 0, 0, 0,
                           "Step <id> has specified large_page = M. Machine m1 can not be used for this step unless "
                           "vm_image_algorithm = free_paging_space_plus_free_real_memory."},
                          {"disk short", N, 10, 0, 0, 0, 0, 10, 11, "\tdisk space 10 does not meet required value 11"},
                      }}),
    [](const ::testing::TestParamInfo<AlgorithmCase>& info) {
      return std::string(info.param.algorithm[0] == 'f' ? "FreePagingPlusRealMemory" : "SwapOnly");
    });

TEST_F(NegotiationPassTest, RequirementsAndPreferences) {
  start();
  m1_->set_architecture(string("x86_64"));
  m1_->set_opsys(string("Linux"));
  struct Case {
    const char* what;
    const char* requirements;
    const char* preferences;
    int pass;
    int rc;
    const char* line;
  };
  const Case cases[] = {
      {"default requirements met", "(Arch == \"x86_64\") && (OpSys == \"Linux\")", "", 1, 1, nullptr},
      {"another architecture", "(Arch == \"ppc\") && (OpSys == \"Linux\")", "", 1, 0, "\tRequirements FALSE; step skipped"},
      {"unknown attribute", "(Nonexistent == 1)", "", 1, -1, "\tRequirements cannot yet be determined for step"},
      {"preferences false in sub-pass 1", "", "(Memory > 100000000)", 1, 0, "\tRequirements FALSE; step skipped"},
      {"preferences ignored in sub-pass 0", "", "(Memory > 100000000)", 0, 1, nullptr},
      {"preferences undetermined count as false", "", "(Nonexistent == 1)", 1, 0,
       "has preferences which cannot yet be determined"},
  };
  for (const Case& c : cases) {
    cmStep* step = idle_step(c.requirements, c.preferences);
    LogCapture log(kLogged);
    EXPECT_EQ(negotiate(c.pass), c.rc) << c.what;
    if (c.line != nullptr) {
      EXPECT_EQ(log.count_containing(c.line), 1) << c.what;
    }
    // Each case's step leaves the class so that the next case's step is the only one.
    intake_->move(step, Step::REMOVED);
  }
}

TEST_F(NegotiationPassTest, AnEmptyRequirementsTextIsTrueWithoutAStatement) {
  start();
  idle_step("");
  LogCapture log(kLogged);
  EXPECT_EQ(negotiate(1), 1);
  EXPECT_EQ(log.count_containing("REQUIREMENTS"), 0);
}

// Requirement texts come from the user's job command file: none of these overflows or crashes
// anything, each step is refused as undetermined, and the walk goes on to the next step.
TEST_F(NegotiationPassTest, HostileRequirementTextsAreRefusedAndTheWalkGoesOn) {
  start();
  std::mt19937 random(17);
  std::string bytes;
  for (int i = 0; i < 65536; ++i) bytes += static_cast<char>(1 + random() % 255);
  const std::vector<std::string> texts = {
      std::string(1 << 20, 'A'),                                          // 1 MB
      "Memory > " + std::string(1 << 20, '9'),                            // a 1 MB number
      bytes,                                                              // arbitrary bytes
      std::string(100000, '(') + "1" + std::string(100000, ')'),          // nested too deeply
      "(Arch == \"x86_64\"",                                              // unbalanced
      "Arch == \"unterminated",                                           // unterminated text
  };
  for (const std::string& text : texts) {
    cmStep* hostile = idle_step(text.c_str());
    cmStep* plain = idle_step();
    LogCapture log(kLogged);
    cmStep* chosen = nullptr;
    EXPECT_EQ(negotiate(0, &chosen), 1) << text.substr(0, 40);
    EXPECT_EQ(chosen, plain);
    EXPECT_EQ(log.count_containing("\tRequirements cannot yet be determined for step " + std::string(hostile->id().chars())),
              1)
        << text.substr(0, 40);
    intake_->move(hostile, Step::REMOVED);
    intake_->move(plain, Step::REMOVED);
  }
}

// --- The stamps of a pass --------------------------------------------------------------------------

// The machine is busy, so the pass scans nothing and only the stamp rules of its first loop act.
TEST_F(NegotiationPassTest, TheDeferResetComesAfterTheRescanIntervalNotAtIt) {
  start();
  put_on_serverpath();
  m1_->steps_running.amount = 1;
  struct Case {
    int defer_age;
    bool reset;
  };
  for (const Case& c : {Case{100, false}, Case{101, true}, Case{0, false}}) {
    // A second that passes during the pass makes the age one more: such a try is made again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      record_->run_stamp = 1000.0;
      record_->rc_flags = 0;
      const int before = static_cast<int>(time(nullptr));
      record_->defer_stamp = c.defer_age == 0 ? 0 : before - c.defer_age;
      LogCapture log(kLogged);
      central->do_negotiations();
      if (static_cast<int>(time(nullptr)) != before) continue;
      EXPECT_EQ(log.count_containing("Machine m1 class small defer time passed, will rescan all steps"), c.reset ? 1 : 0)
          << c.defer_age;
      EXPECT_EQ(record_->run_stamp, c.reset ? 0.0 : 1000.0) << c.defer_age;
      EXPECT_EQ(log.count_containing("Machine m1 is busy: steps_running(real, virt)=(1, 1), max_starters=1"), 2);
      EXPECT_EQ(log.count_containing("Count of available servers is 1"), 1);
      EXPECT_EQ(log.count_containing("Do_negotiations time = "), 1);
      EXPECT_EQ(log.count_containing("requests NEGOTIATOR CYCLE"), 0) << "nothing placed, nothing posted";
      break;
    }
  }
  m1_->steps_running.amount = 0;
}

TEST_F(NegotiationPassTest, HoldSkipsAScannedClassUntilItsClassChanges) {
  start("START = F\n");
  put_on_serverpath();
  cmStep* step = idle_step();
  small_->flags &= ~ClassRec::RESCAN_ON;
  {
    LogCapture log(kLogged);
    central->do_negotiations();
    // Unscanned: looked at in both sub-passes; the stamps are written in sub-pass 0 only.
    EXPECT_EQ(log.count_containing("\tStart expression could not be evaluated or evaluated to FALSE"), 2);
    EXPECT_EQ(log.count_containing("\t\tRunClass done scanning"), 1);
  }
  EXPECT_NE(record_->run_stamp, 0.0);
  EXPECT_NE(record_->defer_stamp, 0);

  // Scanned and no change: skipped without a word.
  {
    LogCapture log(kLogged);
    central->do_negotiations();
    EXPECT_EQ(log.count_containing("Machine m1 looking at step"), 0);
    EXPECT_EQ(log.count_containing("\t\tRunClass done scanning"), 0);
  }

  // The class changes: the record is scanned again, the step with it; a later passing failure
  // keeps the time of the first one.
  const int first_failure = static_cast<int>(time(nullptr)) - 50;
  record_->defer_stamp = first_failure;
  small_->flags |= ClassRec::RESCAN_ON;
  step->rescan_stamp = central->timeStamp();
  {
    LogCapture log(kLogged);
    central->do_negotiations();
    EXPECT_EQ(log.count_containing("Machine m1 looking at step"), 2);
    EXPECT_EQ(log.count_containing("\t\tRunClass done scanning"), 1);
  }
  EXPECT_EQ(record_->defer_stamp, first_failure);
  EXPECT_EQ(record_->rc_flags & RunClassRec::RESCAN, 0u);
  EXPECT_EQ(small_->flags & ClassRec::RESCAN_ON, 0u) << "the pass hands the class's mark on and clears it";
}

}  // namespace

// --- What a pass keeps of a step -------------------------------------------------------------------

// The pass keeps each step's machine-independent answers (node, requirements, image size) from
// its first examination for the rest of the pass: both sub-passes refuse each step for its own
// reason, and a step changed between two passes is examined with its new values.
TEST_F(NegotiationPassTest, EachPassExaminesEveryStepWithItsOwnCurrentValues) {
  start();
  put_on_serverpath();
  m1_->set_architecture(string("x86_64"));
  m1_->set_swap_space(1000);
  m1_->set_disk(1000000);
  struct Values {
    const char* requirements;
    long long image;
  };
  struct Case {
    const char* what;
    Values first, second;
    const char* first_line;
    const char* second_line;
  };
  const Case cases[] = {
      {"requirements false, then undetermined", {"(Arch == \"ppc\")", 0}, {"(Nonexistent == 1)", 0},
       "\tRequirements FALSE; step skipped", "\tRequirements cannot yet be determined for step <id>"},
      {"undetermined, then false", {"(Nonexistent == 1)", 0}, {"(Arch == \"ppc\")", 0},
       "\tRequirements cannot yet be determined for step <id>", "\tRequirements FALSE; step skipped"},
      {"image too large, then requirements false", {"", 1001}, {"(Arch == \"ppc\")", 10},
       "does not meet image_size requirement (1001 KB) of Step <id>", "\tRequirements FALSE; step skipped"},
      {"requirements false, then image too large", {"(Arch == \"ppc\")", 10}, {"", 1500},
       "\tRequirements FALSE; step skipped", "does not meet image_size requirement (1500 KB) of Step <id>"},
  };
  std::vector<cmStep*> steps;
  for (const Case& c : cases) {
    cmStep* step = idle_step(c.first.requirements);
    step->stepVars()->image_size = c.first.image;
    steps.push_back(step);
  }
  auto line_of = [](const char* line, cmStep* step) {
    std::string text = line;
    const size_t at = text.find("<id>");
    if (at != std::string::npos) text.replace(at, 4, step->id().chars());
    return text;
  };
  // Nothing fits, so both sub-passes examine every step of the unscanned class.
  auto pass = [&](bool second) {
    record_->run_stamp = 0.0;
    record_->defer_stamp = 0;
    LogCapture log(kLogged);
    central->do_negotiations();
    for (size_t i = 0; i < steps.size(); ++i) {
      const Case& c = cases[i];
      const std::string own = line_of(second ? c.second_line : c.first_line, steps[i]);
      const std::string other = line_of(second ? c.first_line : c.second_line, steps[i]);
      // The requirement lines name no step: counted over all steps, each step's own reason adds 2.
      EXPECT_GE(log.count_containing(own), 2) << c.what << (second ? " (second pass)" : " (first pass)") << "\n"
                                             << text_of(log);
      if (other.find(steps[i]->id().chars()) != std::string::npos) {
        EXPECT_EQ(log.count_containing(other), 0) << c.what << (second ? " (second pass)" : " (first pass)");
      }
    }
    EXPECT_EQ(log.count_containing("Machine m1 looking at step"), 2 * static_cast<int>(steps.size()));
    EXPECT_EQ(log.count_containing("requests NEGOTIATOR CYCLE"), 0) << "nothing placed";
  };
  pass(false);
  // Changed between the passes, as a modification does under queues_lock.
  for (size_t i = 0; i < steps.size(); ++i) {
    UiListCursor cursor = nullptr;
    steps[i]->nodes().next(cursor)->requirements = cases[i].second.requirements;
    steps[i]->stepVars()->image_size = cases[i].second.image;
  }
  pass(true);
  // The requirement lines in exact numbers: per pass, two steps false and one undetermined ...
  record_->run_stamp = 0.0;
  {
    LogCapture log(kLogged);
    central->do_negotiations();
    EXPECT_EQ(log.count_containing("\tRequirements FALSE; step skipped"), 2 * 2);
    EXPECT_EQ(log.count_containing("\tRequirements cannot yet be determined for step"), 2 * 1);
    EXPECT_EQ(log.count_containing("does not meet image_size requirement"), 2 * 1);
  }
  for (cmStep* step : steps) intake_->move(step, Step::REMOVED);
}
