// The central manager's start-up pieces in one process: the frame answers, the scan callbacks,
// the configuration pass and its messages, the dumps, the shutdown steps and the row list.
#include <fcntl.h>
#include <float.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <thread>

#include "CmFixture.h"
#include "LogCapture.h"
#include "API_scheduler.h"
#include "ClassRec.h"
#include "cmCommands.h"
#include "cmDumps.h"
#include "cmFairShare.h"
#include "qm/Cluster.h"
#include "qm/Expr.h"
#include "qm/Machine.h"
#include "qm/Semaphore.h"
#include "Waiting.h"

namespace {

// Fair-share and full-debug lines are in the mask because several cases expect a count of zero; a
// message left out of the capture would make such a count prove nothing.
constexpr DebugMask kStartLines = D_ALWAYS | D_FULLDEBUG | D_FAIRSHARE;

// Whether fn ends within a few seconds (it may wait for a lock the test holds).
template <class Fn>
bool completes(Fn fn) {
  // launch::async forces a second thread. Locks held by the test belong to its own thread, so a
  // call that needs one really waits, and a deferred task would report deferred from wait_for, not
  // ready.
  auto done = std::async(std::launch::async, fn);
  return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// The indexes of the lines (in order) that hold each part; -1 when one is missing.
std::vector<int> line_positions(const LogCapture& log, const std::vector<std::string>& parts) {
  std::vector<std::string> lines = log.lines();
  std::vector<int> found;
  for (const std::string& part : parts) {
    // Each part is searched from the first line again, so the positions don't prove an order by
    // themselves; the caller compares them. A part that occurs in several lines gives the
    // earliest.
    int at = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i].find(part) != std::string::npos) {
        at = i;
        break;
      }
    }
    found.push_back(at);
  }
  return found;
}

// SetUp of the base has already installed an empty configuration when a test body starts. A test
// then calls install for new files and a new cm object, or configure to run the configuration pass
// on top of that.
class CmStartup : public CmTest {
 protected:
  // A configuration with the API scheduler, then the central manager's configuration pass as the
  // frame runs it (entered and left holding the configuration for reading).
  void configure(const std::string& keywords, const std::string& admin = "") {
    // ASSERT_TRUE in a helper returns from the helper alone: after a failed install the pass is
    // skipped, but the test body goes on.
    ASSERT_TRUE(install("SCHEDULER_TYPE = API\nLOG = " + log_dir() + "\n" + keywords, admin));
    setenv("QMILL_CONFIG", files->config_file().c_str(), 1);
    SemaphoreConfig::pr();
    central->config();
    SemaphoreConfig::v();
  }
  std::string log_dir() { return dir_.path(); }

  // Receives the log and the dump files, apart from the configuration files that install makes. It
  // outlives the cm object, which TearDown destroys before the fixture's members go.
  ScratchDir dir_;
};

// A plain TEST, since the CmTest fixture would install a configuration and these answers are the
// ones given without any.
TEST(CmFrameAnswers, StreamPortWithoutConfigurationIs9614) {
  // Another case run earlier in the same process may have left its configuration in force, and the
  // ports would then come from there.
  if (QmConfig::this_cluster != nullptr) GTEST_SKIP() << "a configuration is in force in this process";
  cm central;
  EXPECT_EQ(central.netprocessStreamPort(), 9614);
  EXPECT_EQ(central.collectorStreamPort(), 9612);
  EXPECT_STREQ(central.myName(), "Qmill_negotiator");
  EXPECT_STREQ(central.myDebugName(), "cm_debug");
  EXPECT_EQ(central.transactionOrigin(), 3);
  EXPECT_EQ(central.default_timer_interval(), 60);
}

TEST_F(CmStartup, StreamPortAndLogSettingsComeFromTheConfiguration) {
  // The configuration pass isn't run here: the frame's questions are answered from the installed
  // configuration directly.
  ASSERT_TRUE(install("NEGOTIATOR_STREAM_PORT = 4711\nNEGOTIATOR_LOG = /x/NegLog\nNEGOTIATOR_DEBUG = D_LOCKING\n"
                      "MAX_NEGOTIATOR_LOG = 2kb\nTRUNC_NEGOTIATOR_LOG_ON_OPEN = true\n",
                      ""));
  EXPECT_EQ(central->netprocessStreamPort(), 4711);
  string name;
  central->form_logfilename(name);
  EXPECT_STREQ(name.chars(), "/x/NegLog");
  EXPECT_STREQ(central->get_debugflags().chars(), "D_LOCKING");
  // The suffix counts in 1024s: 2kb is 2 * 1024 = 2048 bytes.
  EXPECT_EQ(central->get_max_log_size(), 2048);
  EXPECT_EQ(central->get_trunc_on_open(), 1);
}

TEST_F(CmStartup, UnixPathJoinsWithOneSlashAndKeepsItsFirstAnswer) {
  // The directory is taken as given and a slash is added without a look at its end, so
  // "/var/comm/" + "/" + "negotiator_stream" holds two slashes.
  central->setCommDirectory("/var/comm/");
  EXPECT_STREQ(central->netprocessUnixPath(), "/var/comm//negotiator_stream");
  // The path is formed at the first call and kept, so the comm directory has to be set before
  // anything asks for the path.
  central->setCommDirectory("/elsewhere");
  EXPECT_STREQ(central->netprocessUnixPath(), "/var/comm//negotiator_stream");
}

TEST_F(CmStartup, SetRescanOnByStepState) {
  char class_name[] = "small";
  // Both steps share this record, which lives on the stack; a flag set through either step shows
  // here, and the steps must let go of it before the test ends.
  ClassRec record(class_name);
  cmStep* idle = make_step(1);
  cmStep* running = make_step(2);
  idle->get_ref(nullptr);
  running->get_ref(nullptr);
  idle->class_rec = &record;
  running->class_rec = &record;
  // Set directly, not by move_step, because neither step is in a queue. The other step keeps the
  // state of a new step, Idle.
  running->state = Step::RUNNING;
  LogCapture log(D_ALWAYS | D_NEGOTIATE | D_LOCKING);

  // The skip step is not even locked: the call ends while the test holds its lock.
  {
    // The same step is passed as the step and as the one to skip. If the call tried to lock it,
    // its thread would wait for this guard.
    StepLockGuard held(idle, StepLockGuard::WRITE, "test");
    EXPECT_TRUE(completes([&] { cm::set_rescan_on(idle, idle, nullptr); }));
  }
  // Lock messages are captured and name the calling function, so zero lines means that no lock was
  // even asked for.
  EXPECT_EQ(log.count_containing("set_rescan_on"), 0);

  // A step that is not Idle is only locked and released.
  EXPECT_TRUE(completes([&] { cm::set_rescan_on(running, idle, nullptr); }));
  EXPECT_GT(log.count_containing("static void cm::set_rescan_on(cmStep*, void*, void*)"), 0);
  EXPECT_EQ(log.count_containing("Rescan needed"), 0);
  EXPECT_EQ(record.flags & ClassRec::RESCAN_ON, 0u);
  // A write lock taken from another thread succeeds only if the call has released its own.
  EXPECT_TRUE(completes([&] { StepLockGuard again(running, StepLockGuard::WRITE, "test"); }));

  EXPECT_TRUE(completes([&] { cm::set_rescan_on(idle, running, nullptr); }));
  EXPECT_EQ(log.count_containing("Rescan needed for step " + std::string(idle->id().chars())), 1);
  EXPECT_NE(record.flags & ClassRec::RESCAN_ON, 0u);
  EXPECT_GT(idle->rescan_stamp, 0.0);
  EXPECT_TRUE(completes([&] { StepLockGuard again(idle, StepLockGuard::WRITE, "test"); }));
  // The record is about to go out of scope, so the pointers are cleared before the references are
  // given back.
  idle->class_rec = running->class_rec = nullptr;
  idle->rel_ref(nullptr);
  running->rel_ref(nullptr);
}

TEST_F(CmStartup, InsertContextAppendsWithAReference) {
  SimpleVector<Context*> contexts(0, 5);
  cmContext* first = new cmContext;
  cmContext* added = new cmContext;
  // The loop at the end releases every entry once. This one is put into the vector by hand and
  // needs its reference here; the other gets its own from insert_context, hence the count of 1.
  first->get_ref(nullptr);
  contexts.insert(first);
  insert_context(added, &contexts, nullptr);
  ASSERT_EQ(contexts.size(), 2);
  EXPECT_EQ(contexts[1], added);
  EXPECT_EQ(added->display_ref(), 1);
  // cmContext has nothing of its own to give or take.
  EXPECT_EQ(added->fetch("anything"), nullptr);
  EXPECT_EQ(added->insert(static_cast<QM_Specification>(1), nullptr), 0);
  for (int i = 0; i < contexts.size(); ++i) contexts[i]->rel_ref(nullptr);
}

TEST_F(CmStartup, InvalidScanEntriesEndTheProcess) {
  cmStep* step = make_step(3);
  int datum = 0;
  // The accepted calls in the cases above pass a step or context first and null last. Here each
  // function gets a null first argument once, and once a last argument that isn't null.
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[] { cm::set_rescan_on(nullptr, nullptr, nullptr); }, "Invalid entry to set_rescan_on ("},
      {[&] { cm::set_rescan_on(step, nullptr, &datum); }, "Invalid entry to set_rescan_on ("},
      {[] { insert_context(nullptr, nullptr, nullptr); }, "Invalid entry to insert_context ("},
      {[&] { insert_context(step, &datum, &datum); }, "Invalid entry to insert_context ("},
  };
  for (const Case& c : cases) {
    // The call is expected to end its process, so it runs in a forked child. Status 1 is the
    // refusal; a call that came back would give 0, and a child killed by a signal -1.
    ChildResult result = run_in_child(c.call);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
  }
  // No reference was taken in this process, and the children worked on their own copies of the
  // memory, so the step is deleted directly.
  delete step;
}

TEST_F(CmStartup, ApiSchedulerStartLinesInOrder) {
  // The capture has to exist before configure, which logs the lines checked below.
  LogCapture log(kStartLines);
  configure("");
  ASSERT_NE(central->scheduler, nullptr);
  EXPECT_EQ(central->scheduler->kind, Scheduler::API);
  EXPECT_NE(dynamic_cast<API_scheduler*>(central->scheduler), nullptr);
  EXPECT_EQ(central->external_scheduler, 1);
  std::vector<int> at = line_positions(log, {"The API scheduler will be used, the bitmap is currently 32 bit long .n",
                                             "*****", "***       QMILL_NEGOTIATOR STARTING UP        ***"});
  ASSERT_GE(at[0], 0);
  EXPECT_LT(at[0], at[1]);
  EXPECT_EQ(at[2], at[1] + 1);
  EXPECT_EQ(log.lines()[at[1] + 2], "*************************************************\n");
  EXPECT_EQ(log.count_containing("The API scheduler will be used"), 1);
  // No interval keyword is given, so these are the defaults: 1 and 30.
  EXPECT_EQ(log.count_containing("Min_CM_cycle_delay = 1"), 1);
  EXPECT_EQ(log.count_containing("Max_CM_cycle_delay = 30"), 1);
  EXPECT_EQ(QmConfig::categories, 2);
}

// Lines in present must be logged exactly once and those in absent not at all. Matching is by
// substring, so the newline at the end of a line pins its value: "= 8\n" doesn't match "= 80\n".
struct IntervalCase {
  const char* keywords;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

class CmIntervals : public CmStartup, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(CmIntervals, RulesAndMessages) {
  LogCapture log(kStartLines);
  configure(GetParam().keywords);
  for (const std::string& line : GetParam().present) EXPECT_EQ(log.count_containing(line), 1) << line;
  for (const std::string& line : GetParam().absent) EXPECT_EQ(log.count_containing(line), 0) << line;
}

// With a cycle delay of 10, a rescan interval of 5 is refused and 30 used, while 10 is accepted. A
// parallel hold of 0 counts as not specified and becomes 50, but a NEGOTIATOR_INTERVAL of 0 is
// kept and shows as Max_CM_cycle_delay = 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmIntervals,
    ::testing::Values(
        IntervalCase{"NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 5\nNEGOTIATOR_PARALLEL_HOLD = 0\n",
                     {"Invalid Negotiator Rescan Queue Interval = 5 specified, default will be used.\n",
                      "CM Rescan Queue Interval = 30\n",
                      "Negotiator Parallel Hold Interval not specified, default of 50 will be used.\n",
                      "Negotiator Parallel Hold Interval = 50\n", "Min_CM_cycle_delay = 10\n"},
                     {}},
        IntervalCase{"NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 10\nNEGOTIATOR_PARALLEL_HOLD = 60\n"
                     "NEGOTIATOR_REMOVE_COMPLETED = 7\nNEGOTIATOR_REJECT_DEFER = 8\nNEGOTIATOR_LOADAVG_INCREMENT = 0.25\n"
                     "MACHINE_UPDATE_INTERVAL = 9\nNEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 11\nNEGOTIATOR_INTERVAL = 0\n",
                     {"CM Rescan Queue Interval = 10\n", "Negotiator Parallel Hold Interval = 60\n",
                      "CM Remove Completed Interval = 7\n", "CM Reject Defer Interval = 8\n",
                      "CM Loadavg Increment = 0.250000\n", "Machine Update Interval = 9\n",
                      "CM Recalculate sysprio Interval = 11\n", "Max_CM_cycle_delay = 0\n"},
                     {"Invalid Negotiator Rescan Queue Interval", "default of"}}));

TEST_F(CmStartup, MissingPriorityExpressionsGetTheDefaults) {
  LogCapture log(kStartLines);
  configure("");
  EXPECT_EQ(log.count_containing("\"MACHPRIO\" expression not specified in config file\n"), 1);
  EXPECT_EQ(log.count_containing("\"SYSPRIO\" expression not specified in config file\n"), 1);
  const Expr* machprio = QmConfig::this_cluster->machprio();
  ASSERT_NE(machprio, nullptr);
  Machine* machine = new Machine(string("ranked"));
  machine->get_ref("test");
  machine->set_load_average(2.5);
  double rank = 0;
  // The default MACHPRIO is the negated load average, so a load of 2.5 ranks as -2.5 and a busier
  // machine ranks lower. The evaluation itself returns 0 for success.
  EXPECT_EQ(evaluate_float(machprio, &rank, machine, nullptr, nullptr), 0);
  EXPECT_DOUBLE_EQ(rank, -2.5);
  machine->rel_ref("test");
  // Starts at -1 so that the expected 0 must have been written by the evaluation. No machine or
  // step is passed, so the default expression has to do without them.
  int sysprio = -1;
  EXPECT_EQ(evaluate_int(QmConfig::this_cluster->sysprio(), &sysprio, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(sysprio, 0);
}

TEST_F(CmStartup, ConfiguredPriorityExpressionsStay) {
  LogCapture log(kStartLines);
  configure("MACHPRIO = 0 - (Speed)\nSYSPRIO = 7\n");
  // Both messages end in these words, so one count covers MACHPRIO and SYSPRIO.
  EXPECT_EQ(log.count_containing("expression not specified"), 0);
  EXPECT_STREQ(expr_text(QmConfig::this_cluster->machprio()), "0 - (Speed)");
}

TEST_F(CmStartup, FairShareOnComputesCpuPerShare) {
  LogCapture log(kStartLines);
  // The figure is static and outlives the cm object; TearDown puts DBL_MAX back, and the "changed
  // from" value in the log line below depends on that.
  EXPECT_EQ(cmFairShare::cpu_per_share, DBL_MAX);
  configure("FAIR_SHARE_TOTAL_SHARES = 100\n");
  // No cpu use has been recorded: 0 seconds of effective cpu over 100 shares comes to 0 per share.
  EXPECT_EQ(cmFairShare::cpu_per_share, 0.0);
  EXPECT_EQ(log.count_containing("FAIRSHARE: cm::config: cpu_per_share has changed from 1.79769313e+308 seconds to 0 "
                                 "seconds; total_effective_cpu = 0 seconds.\n"),
            1);
}

TEST_F(CmStartup, FairShareOffLogsNothing) {
  LogCapture log(kStartLines);
  configure("");
  EXPECT_EQ(log.count_containing("FAIRSHARE: cm::config"), 0);
  EXPECT_EQ(cmFairShare::cpu_per_share, DBL_MAX);
}

TEST_F(CmStartup, MachineSettingsAreCopiedPerMachine) {
  LogCapture log(kStartLines);
  configure("", "[machine nodeq]\nmax_jobs_scheduled = 4\nmaster_node_exclusive = true\n[machine noder]\n");
  // The lookup comes with a reference, given back by rel_ref at the end. The casts below check
  // that the administration file's machines were made as the central manager's own type.
  Machine* q = Machine::get_machine("nodeq");
  Machine* r = Machine::get_machine("noder");
  cmMachine* own_q = dynamic_cast<cmMachine*>(q);
  cmMachine* own_r = dynamic_cast<cmMachine*>(r);
  ASSERT_NE(own_q, nullptr);
  ASSERT_NE(own_r, nullptr);
  EXPECT_TRUE(own_q->isCurrent());
  EXPECT_EQ(own_q->scheduled_limit, 4);
  EXPECT_TRUE(own_q->has_flag(cmMachine::MASTER_NODE_EXCLUSIVE));
  // A stanza without max_jobs_scheduled gives -1, so "not set" stays distinct from a limit of 0.
  EXPECT_EQ(own_r->scheduled_limit, -1);
  EXPECT_FALSE(own_r->has_flag(cmMachine::MASTER_NODE_EXCLUSIVE));
  // cmInit ran once for each (its index line).
  EXPECT_EQ(log.count_containing("Machine Number index is "), 2);
  q->rel_ref("test");
  r->rel_ref("test");
}

// --- Dumps ------------------------------------------------------------------------------------------

struct DumpCase {
  const char* keywords;
  bool written;
};

class CmDumps : public CmStartup, public ::testing::WithParamInterface<DumpCase> {};

// Nothing is called between configure and the checks, so the configuration pass itself must write
// the dumps.
TEST_P(CmDumps, WrittenIntoTheLogDirectoryOnlyWhenAsked) {
  configure(GetParam().keywords);
  for (const char* name : {"CM.QmStep", "CM.QmReservation"}) {
    struct stat status;
    int present = stat(dir_.file(name).c_str(), &status) == 0;
    EXPECT_EQ(present, GetParam().written) << name;
    if (present) {
      EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
    }
  }
  if (GetParam().written) {
    // The two newlines are the gap between the orphan list and the step list, written even when
    // both are empty.
    EXPECT_EQ(ScratchDir::read(dir_.file("CM.QmStep")), "\n\n");
    EXPECT_EQ(ScratchDir::read(dir_.file("CM.QmReservation")), "");
  }
}

// The value is compared without regard to case, but "yes" doesn't count as true.
// PRINT_BTREE_INFO_CM turns the dumps on without PRINT_BTREE_INFO.
INSTANTIATE_TEST_SUITE_P(Cases, CmDumps,
                         ::testing::Values(DumpCase{"", false}, DumpCase{"PRINT_BTREE_INFO = false\n", false},
                                           DumpCase{"PRINT_BTREE_INFO = TRUE\n", true},
                                           DumpCase{"PRINT_BTREE_INFO_CM = True\n", true},
                                           DumpCase{"PRINT_BTREE_INFO_CM = yes\n", false}));

TEST_F(CmStartup, StepDumpListsOrphansThenEverySteps) {
  configure("PRINT_BTREE_INFO = true\n");
  cmStep* orphan = make_step(4);
  cmStep* other = make_step(5);
  string orphan_id = orphan->id();
  string other_id = other->id();
  // The first step goes into both paths and so must appear in both parts of the dump; the second
  // is in the global path alone.
  ASSERT_EQ(central->orphanpath.enqueue(orphan, nullptr), 1);
  ASSERT_EQ(central->global_steppath.enqueue(orphan, &orphan_id), 1);
  ASSERT_EQ(central->global_steppath.enqueue(other, &other_id), 1);
  std::string path = dir_.file("steps");
  // Rewritten from the start, and with mode 0600 even when the file was there before.
  dir_.write("steps", "old text that must go away\n");
  chmod(path.c_str(), 0644);
  print_cmStep(const_cast<char*>(path.c_str()));
  std::string text = ScratchDir::read(path);
  // One newline ends the orphan's line and two more make the gap, which gives three before the
  // first step.
  EXPECT_EQ(text.find("orphanpath: " + std::string(orphan_id.chars()) + "\n\n\n"), 0u) << text;
  EXPECT_EQ(text.find("old text"), std::string::npos);
  EXPECT_NE(text.find("\n\n\nStep " + std::string(orphan_id.chars()) + "\n\tstate = Idle"), std::string::npos) << text;
  EXPECT_NE(text.find("Step " + std::string(other_id.chars()) + "\n"), std::string::npos) << text;
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Takes the steps out again before TearDown destroys the cm object that holds the paths.
  central->orphanpath.dequeue(orphan);
  central->global_steppath.dequeue(&orphan_id);
  central->global_steppath.dequeue(&other_id);
}

TEST_F(CmStartup, DumpsDoNotFollowAPlantedLink) {
  configure("PRINT_BTREE_INFO = true\n");
  std::string target = dir_.write("target", "precious\n");
  for (const char* name : {"link-step", "link-reservation"}) {
    std::string link_path = dir_.file(name);
    ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0);
  }
  // The string made by file() lives until the end of the full expression, so the pointer stays
  // valid during the call.
  print_cmStep(const_cast<char*>(dir_.file("link-step").c_str()));
  print_cmReservation(const_cast<char*>(dir_.file("link-reservation").c_str()));
  EXPECT_EQ(ScratchDir::read(target), "precious\n");
  struct stat status;
  // lstat looks at the link itself, where stat would follow it: the dump must neither write
  // through the link nor put a file in its place.
  ASSERT_EQ(lstat(dir_.file("link-step").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
}

// --- Shutdown and the thread start ----------------------------------------------------------------

TEST_F(CmStartup, OverlappingShutdownsStopTheCollectorOnce) {
  // Port 0 lets the system choose a free port, so the case can't collide with a running daemon.
  configure("COLLECTOR_STREAM_PORT = 0\n");
  ASSERT_EQ(central->startCollectorConnectionThread(), 0);
  EXPECT_EQ(central->collector_state.load(), 0);
  EXPECT_EQ(central->collector_listener.state(), ListenInfo::LISTENING);
  LogCapture log(D_ALWAYS);
  std::thread first([&] { central->stopCollectorAndPrinting(); });
  std::thread second([&] { central->stopCollectorAndPrinting(); });
  first.join();
  second.join();
  // Both threads have returned by now, so the counters are final. One cancel for two calls shows
  // that the second caller found the stop already taken.
  EXPECT_EQ(central->collector_cancels.load(), 1);
  EXPECT_EQ(central->collector_state.load(), 2);
  EXPECT_EQ(central->collector_listener.state(), ListenInfo::IDLE);
  EXPECT_LT(central->collector_listener.fd(), 0);
}

// Zero and positive results of the thread start become exit status 0, negative ones 1.
TEST(CmThreadStart, FailedNegotiationThreadIsAFailure) {
  EXPECT_EQ(cm::negotiationStartExitStatus(0), 0);
  EXPECT_EQ(cm::negotiationStartExitStatus(4), 0);
  EXPECT_EQ(cm::negotiationStartExitStatus(-11), 1);
  EXPECT_EQ(cm::negotiationStartExitStatus(-99), 1);
}

// --- The row list ---------------------------------------------------------------------------------

TEST(CmCommandRows, RegistrationOrderAndDaemonOnlyCodes) {
  // Fatal on a mismatch, because the loop below uses this count to index the 51 entries of order.
  ASSERT_EQ(kCentralManagerRowCount, 51);
  const int order[] = {38, 18, 31, 147, 32, 150, 84, 39, 40, 41, 42, 14, 100, 35, 134, 95, 82,
                       143, 7, 13, 9, 11, 12, 8, 10, 22, 21, 23, 24, 27, 21, 20, 19, 93, 120, 107,
                       98, 99, 108, 114, 90, 119, 123, 124, 125, 126, 127, 132, 153, 154, 155};
  for (int i = 0; i < kCentralManagerRowCount; ++i) EXPECT_EQ(kCentralManagerRows[i].code, order[i]) << i;
  // Compared as a set: the order of the daemon-only codes and a repeated code make no difference.
  std::set<int> daemon_only(kCentralManagerDaemonOnlyCodes,
                            kCentralManagerDaemonOnlyCodes + kCentralManagerDaemonOnlyCodeCount);
  EXPECT_EQ(daemon_only, (std::set<int>{7, 9, 10, 11, 12, 13, 19, 20, 22, 23, 24, 27, 90, 93, 98, 99, 107, 108, 114,
                                        120, 123, 132, 153}));
  // Exactly the rows whose inbound class is part of the daemon are registered, under their names.
  int with_class = 0;
  for (int i = 0; i < kCentralManagerRowCount; ++i) with_class += kCentralManagerRows[i].run != nullptr;
  CommandTable table;
  EXPECT_EQ(register_central_manager_commands(table), with_class);
  for (int i = 0; i < kCentralManagerRowCount; ++i) {
    CommandTableEntry entry;
    if (kCentralManagerRows[i].run == nullptr) continue;
    // Code 21 has two rows, yet a lookup by code gives one entry, so those of them that have a
    // class must carry the same name.
    ASSERT_EQ(table.lookup(kCentralManagerRows[i].code, entry), 1) << kCentralManagerRows[i].code;
    EXPECT_STREQ(entry.name.chars(), kCentralManagerRows[i].name);
  }
  CommandTableEntry entry;
  // The loop skips rows without a class and would pass with none registered; this row has to be
  // there.
  EXPECT_EQ(table.lookup(9, entry), 1);
  EXPECT_STREQ(entry.name.chars(), "JobStarted");
}

}  // namespace
