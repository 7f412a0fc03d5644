// The job builder without windows: the setters' rules, messages and dialogues, and the job command
// file the writer makes from chains built through the setters, byte for byte, each file then read
// by the submit command's parser for the scheduler type it was written for.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// The library's headers before the X headers, whose macros would clash with them.
#include "ScratchDir.h"
#include "qm/ClientText.h"
#include "qm/Config.h"
#include "qm/Job.h"
#include "qm/JobCommandFile.h"
#include "qm/QmError.h"

#include "Bridge.h"
#include "Builder.h"
#include "GuiState.h"
#include "Messages.h"

namespace {

// A configuration with a class that gives a checkpoint directory; read once for the program. Its
// directory goes in TearDown, which only this process runs: a forked child that exits leaves it.
class BuilderConfig : public ::testing::Environment {
 public:
  // The admin file is written first because the keyword file has to name its path, and
  // QMILL_CONFIG has to be set before config() runs. The classes, group, features and default user
  // declared here are what the tests below rely on: class batch resolves relative checkpoint files
  // under /ck, while class default has no checkpoint directory at all.
  void SetUp() override {
    dir_ = new ScratchDir;
    std::string admin = dir_->write("Qmill_admin",
                                   "[class batch]\n"
                                   "ckpt_dir = /ck\n"
                                   "[class default]\n"
                                   "[group physics]\n"
                                   "[feature fast]\n"
                                   "[feature big]\n"
                                   "[user default]\n"
                                   "default_class = batch\n");
    std::string keywords = dir_->write("Qmill_config", "ADMIN_FILE = " + admin + "\n");
    setenv("QMILL_CONFIG", keywords.c_str(), 1);
    ASSERT_EQ(config("qm_gui_builder_tests", 0), 0);
  }
  void TearDown() override {
    delete dir_;
    dir_ = nullptr;
  }

 private:
  ScratchDir* dir_ = nullptr;
};
::testing::Environment* const kConfig = ::testing::AddGlobalTestEnvironment(new BuilderConfig);

// Both lists are filled by the hooks that Builder::SetUp installs and are emptied there before
// each test. They are globals, so the hooks need no captures and the table-driven fixtures share
// them.
std::vector<std::string> messages;
std::vector<BuilderDialogue> dialogues;

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// has to tell the two apart must check for existence separately.
std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Adds a step after the current one, as the step navigation does.
void add_step() {
  // The new step is made from the current one and takes over inherited values, as
  // SecondStepRepeatsInherited shows. The current step should be the last of the chain, since its
  // next pointer is overwritten. The step total and the step number move along with the chain.
  BuilderProc* next = create_next_proc(BuilderProcs);
  BuilderProcs->next = next;
  BuilderProcs = next;
  Total_Num_Steps++;
  Step_Num++;
}

// The builder keeps its state in globals: the chain of steps, the error count, the marks and the
// scheduler type. This fixture brings them back to a known start before each test, so the tests do
// not depend on their order.
class Builder : public ::testing::Test {
 protected:
  void SetUp() override {
    messages.clear();
    dialogues.clear();
    gui_message_routine = [](const char* text) { messages.emplace_back(text); };
    builder_dialogue_observer = [](const BuilderDialogue& dialogue) { dialogues.push_back(dialogue); };
    // The hooks are in place before the builder starts, so anything reported from here on is
    // captured. The error count is zeroed after the job type setter has run, so each test counts
    // from zero.
    builder_start();
    fresh_procs();
    cmdSetJobType(0);
    found_errors = 0;
    clear_saw_marks();
    set_scheduler("QM_DEFAULT");
  }
  void TearDown() override {
    gui_message_routine = nullptr;
    builder_dialogue_observer = nullptr;
    // The scheduler type is a malloc'd string owned by config_info. Setting it to null after the
    // free keeps the next set_scheduler from freeing the same block twice, and freeing null does
    // nothing.
    free(config_info.scheduler_type);
    config_info.scheduler_type = nullptr;
  }
  static void set_scheduler(const char* type) {
    free(config_info.scheduler_type);
    config_info.scheduler_type = strdup(type);
  }
  // Looks for the text anywhere inside a message, so callers may leave out the trailing newline or
  // check just the message number and its first words.
  bool logged(const std::string& text) const {
    for (const std::string& message : messages) {
      if (message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Writes the chain and parses the file for the scheduler type in force: the file's text.
  std::string written_and_parsed() {
    std::string path = dir_.file("job.cmd");
    // The 1 requests a save without a question: the restart test below ends with one error
    // counted, yet sees its warning as the sole dialogue. With 0 an earlier error leads to the
    // question in SaveWithErrorsAsksAndConfirmingWrites. EXPECT is used because gtest's ASSERT
    // macros work only in functions that return void.
    EXPECT_TRUE(cmdSaveJob(path.c_str(), 1));
    std::string text = read_file(path);
    Job* job = nullptr;
    QmError* error = nullptr;
    int rc = qmparseM(path.c_str(), &job, nullptr, nullptr, 210, nullptr, 0, nullptr, nullptr, &error, 0,
                      dir_.path().c_str(), nullptr, 0);
    // On failure the parser's first error text and the whole file are printed. The error object
    // may be absent or empty, hence both tests before its text is taken. The job is given up
    // through its reference count, while the error is deleted directly.
    EXPECT_EQ(rc, 0) << (error != nullptr && error->count() > 0 ? error->text(0).chars() : "") << "\n" << text;
    if (job != nullptr) job->rel_ref("test");
    delete error;
    return text;
  }
  ScratchDir dir_;
};

// --- The writer ------------------------------------------------------------------------------------
struct WriterCase {
  // Becomes the suffix of the gtest name, so it must be unique within the table and hold only
  // letters and digits.
  const char* name;
  const char* scheduler;
  // A plain function pointer, so the lambdas in the table cannot capture. They act on the global
  // chain that SetUp has just renewed.
  void (*build)();
  const char* expected;  // the step lines of the first block (after "#!/bin/ksh"), then the rest
};

const WriterCase kWriterCases[] = {
    {"OneSerialStep", "QM_DEFAULT", [] { cmdSetExecutable("/bin/true"); },
     "# @ job_type = serial\n# @ executable = /bin/true\n# @ notification = always\n# @ checkpoint = no\n"
     "# @ queue\n\n\n"},
    {"SecondStepRepeatsInherited", "QM_DEFAULT",
     [] {
       // Notification is set on the first step alone. The second step changes its executable and
       // still writes "complete", so an inherited value is written out again in each block and not
       // left for the reader to infer.
       cmdSetExecutable("/bin/true");
       cmdSetNotification(1);
       add_step();
       cmdSetExecutable("/bin/echo");
     },
     "# @ job_type = serial\n# @ executable = /bin/true\n# @ notification = complete\n# @ checkpoint = no\n"
     "# @ queue\n\n"
     "# @ job_type = serial\n# @ executable = /bin/echo\n# @ notification = complete\n# @ checkpoint = no\n"
     "# @ queue\n\n\n"},
    {"StartDateAloneAndPriorityZero", "QM_DEFAULT",
     [] {
       // A start date without a time is written by itself, with no trailing blank. Priority 0 is a
       // real value and gets its line, because unset is -1, while a number of 0 leaves no line.
       cmdSetExecutable("/bin/true");
       cmdSetStartDate("12/31/2030");
       cmdSetPriority("0");
       cmdSetNumber("0");
     },
     "# @ job_type = serial\n# @ executable = /bin/true\n# @ startdate = 12/31/2030\n# @ user_priority = 0\n"
     "# @ notification = always\n# @ checkpoint = no\n# @ queue\n\n\n"},
    {"ParallelUnderDefaultHasOnlyItsNodeLine", "QM_DEFAULT",
     [] {
       // Under QM_DEFAULT the node range survives as "2,3", but the tasks per node and the network
       // choice leave no trace in the file, although their setters were called.
       cmdSetJobType(1);
       cmdSetExecutable("/bin/true");
       cmdSetNodeModel(1);
       cmdSetMinNode("2");
       cmdSetMaxNode("3");
       cmdSetTasksPerNode("4");
       cmdSetNet("MPI");
       cmdSetMPINetType("ethernet");
     },
     "# @ job_type = parallel\n# @ executable = /bin/true\n# @ notification = always\n# @ checkpoint = no\n"
     "# @ node = 2,3\n# @ queue\n\n\n"},
    {"NodeModelTwoWritesTheMinimum", "BACKFILL",
     [] {
       // Node model 2 writes the minimum alone: 2 and 4 give "node = 2", where model 1 in the case
       // above gives both numbers.
       cmdSetJobType(1);
       cmdSetExecutable("/bin/true");
       cmdSetNodeModel(2);
       cmdSetMinNode("2");
       cmdSetMaxNode("4");
     },
     "# @ job_type = parallel\n# @ executable = /bin/true\n# @ notification = always\n# @ checkpoint = no\n"
     "# @ node = 2\n# @ queue\n\n\n"},
    {"MpiDexiIsOneLine", "BACKFILL",
     [] {
       // Both protocols are chosen with the same network type, and cmdSetNetMPI_DEXI(1) joins them
       // into one network.MPI_DEXI line. The indexes map to words: usage 0 is shared, mode 1 is US
       // and level 0 is low.
       cmdSetJobType(1);
       cmdSetExecutable("/bin/true");
       cmdSetNet("MPI");
       cmdSetNet("DEXI");
       cmdSetMPINetType("ethernet");
       cmdSetDEXINetType("ethernet");
       cmdSetNetMPI_DEXI(1);
       cmdSetNetUsage1(0);
       cmdSetNetMode1(1);
       cmdSetNetSClass1(0);
     },
     "# @ job_type = parallel\n# @ executable = /bin/true\n# @ notification = always\n# @ checkpoint = no\n"
     "# @ network.MPI_DEXI = ethernet,shared,US,low\n# @ queue\n\n\n"},
    {"IpModeLeavesTheLevelSlotEmpty", "BACKFILL",
     [] {
       // The value has fixed slots: type, usage, mode, level, then instances. In IP mode the level
       // chosen with index 2 is dropped, but its comma stays, so instances=2 keeps its position:
       // "ethernet,not_shared,IP,,instances=2".
       cmdSetJobType(1);
       cmdSetExecutable("/bin/true");
       cmdSetNet("MPI");
       cmdSetMPINetType("ethernet");
       cmdSetNetUsage1(1);
       cmdSetNetMode1(0);
       cmdSetNetSClass1(2);
       cmdSetMpiInstances("2");
     },
     "# @ job_type = parallel\n# @ executable = /bin/true\n# @ notification = always\n# @ checkpoint = no\n"
     "# @ network.MPI = ethernet,not_shared,IP,,instances=2\n# @ queue\n\n\n"},
    {"OnlyInstancesGivesThreeBareCommas", "BACKFILL",
     [] {
       // Usage, mode and level were never chosen, so their three slots stay empty between the type
       // and the instances. The commas must remain, or the last value would be read as a usage.
       cmdSetJobType(1);
       cmdSetExecutable("/bin/true");
       cmdSetNet("DEXI");
       cmdSetDEXINetType("ethernet");
       cmdSetDexiInstances("max");
     },
     "# @ job_type = parallel\n# @ executable = /bin/true\n# @ notification = always\n# @ checkpoint = no\n"
     "# @ network.DEXI = ethernet,,,,instances=max\n# @ queue\n\n\n"},
    {"OrbisStepHasNoCheckpointLines", "QM_DEFAULT",
     [] {
       // Job type 2 suppresses the checkpoint, restart and checkpoint file lines even though all
       // three were set; not even "checkpoint = no" is written. The size and connection lines
       // appear in their place, with connection 1 written as torus.
       cmdSetJobType(2);
       cmdSetExecutable("/bin/true");
       cmdSetCheckpoint(1);
       cmdSetRestartCkpt(1);
       cmdSetCkptFile("/tmp/ck");
       cmdSetOBRequest(1);
       cmdSetOBSize("32");
       cmdSetOBConnection(1);
     },
     "# @ job_type = Orbis\n# @ executable = /bin/true\n# @ notification = always\n# @ ob_size = 32\n"
     "# @ ob_connection = torus\n# @ queue\n\n\n"},
    {"McmOptionsLine", "QM_DEFAULT",
     [] {
       // The three calls add up: each contributes one word to a single options line, separated by
       // blanks, and no later call replaces an earlier one.
       cmdSetExecutable("/bin/true");
       cmdSetRset("RSET_MCM_AFFINITY");
       cmdSetMcm(1);
       cmdSetMcm(5);
       cmdSetMcm(6);
     },
     "# @ job_type = serial\n# @ executable = /bin/true\n# @ notification = always\n# @ checkpoint = no\n"
     "# @ rset = RSET_MCM_AFFINITY\n# @ mcm_affinity_options = mcm_mem_pref mcm_sni_none mcm_distribute\n"
     "# @ queue\n\n\n"},
};

class Writer : public Builder, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(Writer, WritesTheLinesAndTheParserAcceptsThem) {
  // The scheduler type is set before the steps are built, so the setters, the writer and the
  // parser all see the same one.
  set_scheduler(GetParam().scheduler);
  GetParam().build();
  EXPECT_EQ(written_and_parsed(), std::string("#!/bin/ksh\n") + GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Builder, Writer, ::testing::ValuesIn(kWriterCases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

TEST_F(Builder, ACheckpointedStepIsExecutableUnderTheMaskAndRestartWithoutFileWarns) {
  // The mask is fixed so that the expected mode does not depend on the caller's shell: 0777
  // without the bits of 022 is 0755. It belongs to the whole process, so the former mask is put
  // back at the end.
  mode_t previous = umask(022);
  cmdSetExecutable("/bin/true");
  cmdSetRestartCkpt(1);
  std::string text = written_and_parsed();
  EXPECT_NE(text.find("# @ restart_from_ckpt = yes\n"), std::string::npos);
  ASSERT_EQ(dialogues.size(), 1U);
  EXPECT_EQ(dialogues[0].message, "4076-182 When Restart From Ckpt is specified, Ckpt File must also be specified.");
  EXPECT_EQ(found_errors, 1);
  struct stat status {};
  ASSERT_EQ(stat(dir_.file("job.cmd").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755U);
  umask(previous);
}

TEST_F(Builder, AFailedWriteIsReportedAndNothingClaimsSuccess) {
  cmdSetExecutable("/bin/true");
  // /dev/full opens normally but refuses every write for lack of space, so this reaches the write
  // error. The path with missing directories further down fails already at the open and gives the
  // other message.
  EXPECT_FALSE(cmdSaveJob("/dev/full", 0));
  ASSERT_EQ(dialogues.size(), 1U);
  EXPECT_EQ(dialogues[0].message, "4076-102 Unable to write to file /dev/full.");
  EXPECT_FALSE(logged("was written"));
  EXPECT_FALSE(cmdSaveJob(dir_.file("no/such/dir/job.cmd").c_str(), 0));
  EXPECT_NE(dialogues.back().message.find("4076-101 Open failed for file"), std::string::npos);
}

TEST_F(Builder, SaveWithErrorsAsksAndConfirmingWrites) {
  cmdSetExecutable("/bin/true");
  cmdSetPriority("abc");
  EXPECT_TRUE(logged("4076-067 User priority, abc, is not valid.  It is ignored."));
  std::string path = dir_.file("asked.cmd");
  EXPECT_FALSE(cmdSaveJob(path.c_str(), 0));
  ASSERT_EQ(dialogues.size(), 1U);
  EXPECT_EQ(dialogues[0].message, "Errors occurred during creation of cmd file.  Do you really want to save it?");
  EXPECT_EQ(dialogues[0].confirm_label, "Continue Save");
  // Nothing may exist at the path while the question is open. Calling the captured confirm
  // function then plays the part of the user pressing the button, and that alone produces the
  // file.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  dialogues[0].confirm();
  EXPECT_TRUE(logged("File " + path + " was written."));
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test. The same idiom is used for the message checks below.
  EXPECT_EQ(read_file(path).rfind("#!/bin/ksh\n", 0), 0U);
}

TEST_F(Builder, LineEndsInValuesAddNoDirectives) {
  // Each value carries a line that the submit parser would obey if it began a line of its own. The
  // writer drops the line ends, so both parts run together as "/bin/true# @ class = batch" and
  // remain one executable value.
  cmdSetExecutable("/bin/true\n# @ class = batch");
  cmdSetReqOpSys("Linux\r\n# @ hold = user");
  std::string text = written_and_parsed();
  EXPECT_NE(text.find("# @ executable = /bin/true# @ class = batch\n"), std::string::npos);
  EXPECT_EQ(text.find("\n# @ class"), std::string::npos);
  EXPECT_EQ(text.find("\n# @ hold"), std::string::npos);
}

TEST_F(Builder, TheTemporaryFileNeverFollowsALinkNorReusesAFile) {
  std::string victim = dir_.write("victim", "keep me\n");
  std::string first = "/tmp/CON" + std::to_string(getpid()) + ".0.cmd";
  std::string second = "/tmp/CON" + std::to_string(getpid()) + ".1.cmd";
  std::string third = "/tmp/CON" + std::to_string(getpid()) + ".2.cmd";
  // Numbers 0 and 1 are taken, one by a symbolic link and one by an ordinary file, so the builder
  // has to move on to 2. Opening the first name without care would write through the link into the
  // victim file.
  ASSERT_EQ(symlink(victim.c_str(), first.c_str()), 0);
  { std::ofstream planted(second); planted << "planted\n"; }
  EXPECT_EQ(builder_temporary_path(), third);
  EXPECT_EQ(read_file(victim), "keep me\n");
  EXPECT_EQ(read_file(second), "planted\n");
  // The names contain the process id and are looked for again by other tests in this process, so
  // leftovers would shift the numbers those tests get.
  unlink(first.c_str());
  unlink(second.c_str());
  unlink(third.c_str());
}

// The files of /tmp whose names begin with the prefix, each with its contents.
std::map<std::string, std::string> files_of_tmp(const std::string& prefix) {
  // Keyed by full path with the contents as value, so comparing two of these maps reveals a file
  // that was added, removed or changed. The contents also let a caller find a file by what it
  // holds.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) files[entry.path().string()] = read_file(entry.path().string());
  }
  return files;
}

TEST_F(Builder, ASubmitFileThatCannotBeWrittenWholeIsRemoved) {
  cmdSetExecutable("/bin/true");
  // The dot closes the process id: with id 12, "CON12." does not match the file CON123.0.cmd of
  // another process.
  const std::string prefix = "CON" + std::to_string(getpid()) + ".";
  const std::map<std::string, std::string> before = files_of_tmp(prefix);
  // A file size limit below the job's text cuts the write short.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Eight bytes end inside the first line, since "#!/bin/ksh" alone has ten. Only the soft limit
  // is lowered; the hard one stays, so the process may raise it again without privileges.
  small.rlim_cur = 8;
  // Exceeding the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets the
  // write fail with an error the builder can report. It is ignored before the limit drops and
  // restored after the limit is back, so the default action never meets the small limit.
  sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  cmdBuildJob();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  // The limit is already restored here, so gtest's own output is not cut short if an expectation
  // fails.
  ASSERT_EQ(dialogues.size(), 1U);
  EXPECT_EQ(dialogues[0].message.rfind("4076-102 Unable to write to file /tmp/" + prefix, 0), 0U) << dialogues[0].message;
  EXPECT_EQ(files_of_tmp(prefix), before);
}

TEST_F(Builder, TheScriptFileGoesWhenTheProcessEnds) {
  // The child's gtest failures would not reach the parent, so it reports through this pipe. It
  // sends the path it found, or nothing, and an empty path then fails the parent's prefix check.
  int link[2];
  ASSERT_EQ(pipe(link), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child saves a script of its own, finds the file that holds it, names it and exits.
    close(link[0]);
    // The child's own process id makes the text unique, so its script can be told from xqmill_
    // files that belong to other processes.
    const std::string script = "echo the script of " + std::to_string(getpid()) + "\n";
    std::string found;
    if (cmdReadScriptFile(nullptr, script.c_str(), script.size())) {
      for (const auto& [path, text] : files_of_tmp("xqmill_")) {
        if (text == script) found = path;
      }
    }
    ssize_t ignored = write(link[1], found.data(), found.size());
    (void)ignored;
    close(link[1]);
    // exit() runs the handlers and static destructors registered in the process, which _exit()
    // would skip. It also keeps the child from returning into gtest and running the remaining
    // tests a second time.
    exit(0);
  }
  // The parent must close its copy of the write end, or the read loop below would wait forever for
  // an end of file.
  close(link[1]);
  std::string path;
  char buffer[256];
  for (ssize_t got; (got = read(link[0], buffer, sizeof buffer)) > 0;) path.append(buffer, static_cast<size_t>(got));
  close(link[0]);
  int status = 0;
  // The file is checked only after the child has been reaped; before that it might still be there
  // because the child had not finished exiting.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(path.rfind("/tmp/xqmill_", 0), 0U) << "the child found no script file: " << path;
  EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " outlived its process";
}

// --- The setters -----------------------------------------------------------------------------------
struct PriorityCase {
  const char* name;
  // The priority held before the call, with -1 for none. It decides how a bad text is treated:
  // with no earlier value it is an error, with one the old value is kept.
  int before;
  const char* text;
  int stored;
  const char* message;  // null: none
  int errors;
};

// The error count rises in just one row: "abc" with nothing to fall back on. With 40 stored, "abc"
// keeps 40 and counts nothing; 250 is lowered to 100 with a message; an empty text leaves 7 in
// place silently.
const PriorityCase kPriorityCases[] = {
    {"Zero", -1, "0", 0, nullptr, 0},
    {"PlusZero", -1, "+0", 0, nullptr, 0},
    {"BlankZero", -1, " 0", 0, nullptr, 0},
    {"LettersWithoutEarlier", -1, "abc", -1, "4076-067 User priority, abc, is not valid.  It is ignored.\n", 1},
    {"LettersWithEarlier", 40, "abc", 40, "4076-068 Previously set user priority value, 40, is used.\n", 0},
    {"AboveTheMaximum", -1, "250", 100, "4076-069 The maximum value for user priority, 100, is used instead of 250\n", 0},
    {"Empty", 7, "", 7, nullptr, 0},
};

class Priority : public Builder, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(Priority, StoresOrRefuses) {
  // Written straight into the step, not through the setter, so the earlier value adds no message
  // or error of its own.
  BuilderProcs->user_priority = GetParam().before;
  cmdSetPriority(GetParam().text);
  EXPECT_EQ(BuilderProcs->user_priority, GetParam().stored);
  if (GetParam().message != nullptr) {
    EXPECT_TRUE(logged(GetParam().message)) << (messages.empty() ? "" : messages.back());
  } else {
    EXPECT_TRUE(messages.empty());
  }
  EXPECT_EQ(found_errors, GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(Builder, Priority, ::testing::ValuesIn(kPriorityCases),
                         [](const ::testing::TestParamInfo<PriorityCase>& info) { return info.param.name; });

struct GeometryCase {
  const char* name;
  const char* text;
  const char* message;  // null: valid
};

// Ids must cover 0 up to the highest one, each once, in any order across groups: "{(0,5) (1)}"
// lacks 2 to 4, and "{(0,1) (1)}" repeats 1. An empty text is valid, but blanks alone are not.
// Stray text before a group gives 4076-173, while after the last group it gives 4076-178.
const GeometryCase kGeometryCases[] = {
    {"Empty", "", nullptr},
    {"OneGroup", "{(0)}", nullptr},
    {"GroupsInAnyOrderWithBlanks", " { (3, 0) ( 1,2 )\t} ", nullptr},
    {"TwoGroupsAdjacent", "{(0,1)(2)}", nullptr},
    {"AGapAtTheTop", "{(0)(2)}", "4076-176 For Task Geometry, the range of task IDs (0 - 2) is not complete."},
    {"TheSameIdTwice", "{(0)(0)}", "4076-177 For Task Geometry, duplicate task IDs are specified."},
    {"OnlyBlanks", "   ", "4076-166 For Task Geometry, task ID(s) have to be specified."},
    {"NoOpeningBrace", "(0,1)}", "4076-167 For Task Geometry, the expression must start with a \"{\"."},
    {"NoClosingBrace", "{(0,1)", "4076-168 For Task Geometry, the expression must end with a \"}\"."},
    {"TextAfterTheBrace", "{(0)} x", "4076-169 For Task Geometry, extra character(s) are found after \"}\"."},
    {"Nested", "{((0))}", "4076-170 For Task Geometry, left parenthesis cannot be nested."},
    {"CommaOutsideAGroup", "{(0),(1)}", "4076-171 For Task Geometry, expected \"(\", but another character is encountered."},
    {"GroupLeftOpen", "{(0,1}", "4076-172 For Task Geometry, \"(\" is encountered without a corresponding \")\"."},
    {"NoGroup", "{ }", "4076-173 For Task Geometry, task ID(s) have to be specified within parentheses."},
    {"TextBeforeAGroup", "{(0) x(1)}", "4076-173 For Task Geometry, task ID(s) have to be specified within parentheses."},
    {"EmptyId", "{(0,,1)}", "4076-174 For Task Geometry, the specification of task ID(s) within the parentheses is not valid."},
    {"NotAnInteger", "{(0,-1)}", "4076-175 For Task Geometry, a task ID has to be an unsigned integer."},
    {"IdsNotComplete", "{(0,5) (1)}", "4076-176 For Task Geometry, the range of task IDs (0 - 5) is not complete."},
    {"Duplicate", "{(0,1) (1)}", "4076-177 For Task Geometry, duplicate task IDs are specified."},
    {"TextAfterTheLastGroup", "{(0,1) x}", "4076-178 For Task Geometry, a non-blank character is found between \")\" and \"}\"."},
};

class Geometry : public Builder, public ::testing::WithParamInterface<GeometryCase> {};

// The setter stores a geometry only when the check passes; a fault is one dialogue over the Nodes
// window and counts as an error; the quiet check shows nothing.
TEST_P(Geometry, StoredOnlyWhenTheCheckPasses) {
  std::vector<std::string> raised;
  builder_raise_observer = [&](const char* window) { raised.emplace_back(window); };
  EXPECT_EQ(build_check_geometry(BuilderProcs, GetParam().text, 1), GetParam().message == nullptr ? 0 : -1);
  EXPECT_TRUE(dialogues.empty());
  EXPECT_EQ(found_errors, 0);
  // A known geometry is planted first, so that a refusal can be seen to leave it untouched and an
  // empty text can be seen to remove it.
  set_string(BuilderProcs->task_geometry, "{(0)}");
  cmdSetTaskGeometry(GetParam().text);
  // The observer refers to the local list raised, so it is removed before any return or failed
  // assertion can end the test.
  builder_raise_observer = nullptr;
  if (GetParam().message == nullptr) {
    EXPECT_TRUE(dialogues.empty());
    EXPECT_EQ(found_errors, 0);
    if (*GetParam().text == '\0') {
      EXPECT_FALSE(BuilderProcs->task_geometry);
    } else {
      EXPECT_EQ(BuilderProcs->task_geometry.value_or(""), GetParam().text);
    }
    return;
  }
  ASSERT_EQ(dialogues.size(), 1u);
  EXPECT_EQ(dialogues[0].kind, "error");
  EXPECT_EQ(dialogues[0].message, GetParam().message);
  EXPECT_EQ(raised, std::vector<std::string>{"nodes"});
  EXPECT_EQ(found_errors, 1);
  EXPECT_EQ(BuilderProcs->task_geometry.value_or(""), "{(0)}");
}

INSTANTIATE_TEST_SUITE_P(Builder, Geometry, ::testing::ValuesIn(kGeometryCases),
                         [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

TEST_F(Builder, SetsOfWordsKeepTheFormerValueOnAnUnknownWord) {
  // Words are compared without regard to case and stored in lower case. A refused word leaves the
  // stored one alone.
  cmdSetBulkXfer("YES");
  EXPECT_EQ(BuilderProcs->bulkxfer, BuilderText("yes"));
  cmdSetBulkXfer("maybe");
  EXPECT_EQ(BuilderProcs->bulkxfer, BuilderText("yes"));
  EXPECT_TRUE(logged("4076-125 maybe is not a valid Bulk Transfer option. It is ignored.\n"));
  // The refused bulk transfer word added no error, so the single one counted at the end comes from
  // the two refusals that follow.
  EXPECT_EQ(found_errors, 0);
  cmdSetCopyEnv("Master");
  cmdSetCopyEnv("none");
  EXPECT_EQ(BuilderProcs->env_copy, BuilderText("master"));
  EXPECT_TRUE(logged("4076-126 none is not a valid Copy Environment option. It is ignored.\n"));
  cmdSetNodeUsage("SLICE_NOT_SHARED");
  cmdSetNodeUsage("private");
  EXPECT_EQ(BuilderProcs->node_usage, BuilderText("slice_not_shared"));
  EXPECT_TRUE(logged("4076-097 Node Usage, private, is not valid.  It is ignored.\n"));
  EXPECT_EQ(found_errors, 1);
}

TEST_F(Builder, CheckpointAgainstRestartResetsRestartOncePerChange) {
  // Checkpointing needs restart: turning it on while restart is off switches restart to yes and
  // tells the user once.
  cmdSetRestart(0);
  cmdSetCheckpoint(1);
  EXPECT_EQ(BuilderProcs->restart, BuilderText("yes"));
  ASSERT_EQ(dialogues.size(), 1U);
  EXPECT_EQ(dialogues[0].name, "Reset_restart");
  cmdSetCheckpoint(2);  // restart is yes now: no second dialogue
  EXPECT_EQ(dialogues.size(), 1U);
}

TEST_F(Builder, TheCheckpointPathCheck) {
  cmdSetWorkdir(dir_.path().c_str());
  // 255 characters pass, 256 give the error, a long one with a macro the information.
  std::string dir = "/" + std::string(200, 'd') + "/";
  // The directory has 202 characters: two slashes and 200 letters. A file name of 53 makes exactly
  // 255 and passes, and 54 makes 256 and fails.
  cmdSetCkptDir(dir.c_str());
  cmdSetCkptFile(std::string(255 - dir.size(), 'f').c_str());
  EXPECT_TRUE(dialogues.empty());
  cmdSetCkptFile(std::string(256 - dir.size(), 'f').c_str());
  ASSERT_EQ(dialogues.size(), 1U);
  EXPECT_EQ(dialogues[0].message.rfind("4076-103 The length of the ckpt file full path name exceeds 255", 0), 0U);
  EXPECT_EQ(found_errors, 1);
  clear_saw_marks();
  // The macro's 8 characters and 36 letters after the 202 of the directory make 246, which is
  // below the limit as typed. The real length is not known until the macro is replaced, so the
  // user gets information and not an error.
  cmdSetCkptFile(("$(jobid)" + std::string(246 - dir.size() - 8, 'f')).c_str());
  ASSERT_EQ(dialogues.size(), 2U);
  EXPECT_EQ(dialogues[1].name, "info");
  // A relative file: the class's directory, else the initial directory.
  dialogues.clear();
  cmdSetCkptDir("");
  cmdSetClass("batch");
  cmdSetCkptFile(std::string(253, 'f').c_str());  // "/ck/" and 253 make 257
  ASSERT_EQ(dialogues.size(), 1U);
  EXPECT_NE(dialogues[0].message.find(": /ck/fff"), std::string::npos);
  dialogues.clear();
  clear_saw_marks();
  cmdSetClass("");
  // The name alone has 256 characters, so the limit is exceeded whatever the length of the scratch
  // directory in front of it.
  cmdSetCkptFile(std::string(256, 'f').c_str());
  ASSERT_EQ(dialogues.size(), 1U);
  EXPECT_NE(dialogues[0].message.find(": " + dir_.path() + "/fff"), std::string::npos);
}

TEST_F(Builder, ClusterOutputRemovalMovesTheNextUp) {
  cmdSetClusterOut("a");
  cmdSetClusterOut("");
  EXPECT_EQ(BuilderProcs->cluster_output_count, 0);
  // The array is filled directly to get three entries. A blank value then removes the first, so a,
  // b, c becomes b, c with a count of 2, and the slot that was vacated must be empty.
  BuilderProcs->cluster_output_files[0] = "a";
  BuilderProcs->cluster_output_files[1] = "b";
  BuilderProcs->cluster_output_files[2] = "c";
  BuilderProcs->cluster_output_count = 3;
  cmdSetClusterOut(" ");
  EXPECT_EQ(BuilderProcs->cluster_output_count, 2);
  EXPECT_EQ(BuilderProcs->cluster_output_files[0], BuilderText("b"));
  EXPECT_EQ(BuilderProcs->cluster_output_files[1], BuilderText("c"));
  EXPECT_FALSE(BuilderProcs->cluster_output_files[2]);
}

TEST_F(Builder, RequirementTermsAndTheirLimits) {
  cmdSetReqMachine("alpha beta");
  cmdSetReqFeature("fast big");
  // Emptying the architecture leaves just the machine and feature terms. set_proc then joins the
  // parts into one expression: several machines share one set, while each feature becomes a term
  // of its own, linked by &&.
  cmdSetReqArchitecture("");
  set_proc(0);
  EXPECT_EQ(BuilderProcs->requirements,
            BuilderText("(Machine == {\"alpha\" \"beta\"} ) && (Feature == \"fast\") && (Feature == \"big\")"));
  EXPECT_EQ(cmdStringToReqPref("1 2", "Pool"), "(Pool == 1) && (Pool == 2)");
  // Overlong text is cut, not refused: 30000 characters come down to 24959 for this part, and the
  // joined expression has its own upper bound.
  cmdSetRequirement(std::string(30000, 'x').c_str());
  set_proc(0);
  EXPECT_EQ(BuilderProcs->req[PART_OTHER]->size(), 24959U);
  EXPECT_LE(BuilderProcs->requirements->size(), 26879U);
  EXPECT_LE(cmdStringToSet(std::string(5000, 'y').c_str(), "Arch").size(), 1023U);
  // The second adapter differs in case and still counts as a repeat. The whole text is refused,
  // leaving an empty string and not the long value stored before.
  cmdSetRequirement("(Adapter == \"a\") || (adapter == \"b\")");
  EXPECT_EQ(BuilderProcs->req[PART_OTHER], BuilderText(""));
  EXPECT_TRUE(logged("4076-136  Adapter can only occur once"));
}

TEST_F(Builder, BridgeChoicesAndTheWorkingDirectory) {
  // This user has no entry in the admin file, so the default class comes from the [user default]
  // stanza.
  ASSERT_EQ(xq_get_builder_config("nobody_in_particular"), 0);
  struct utsname system {};
  uname(&system);
  EXPECT_EQ(builder_info.default_arch, system.machine);
  EXPECT_EQ(builder_info.default_opsys, system.sysname);
  EXPECT_EQ(builder_info.default_class, "batch");
  EXPECT_EQ(builder_info.features, (std::vector<std::string>{"big", "fast"}));  // the library's order
  EXPECT_EQ(builder_info.group_choices, (std::vector<std::string>{"physics", " "}));
  // The caller owns the returned string and frees it. A class without a checkpoint directory gives
  // null instead of an empty string.
  char* ckpt = xq_get_class_ckpt_dir("batch");
  ASSERT_NE(ckpt, nullptr);
  EXPECT_STREQ(ckpt, "/ck");
  free(ckpt);
  EXPECT_EQ(xq_get_class_ckpt_dir("default"), nullptr);
  // An empty directory resolves to the process's current one, returned as a string the caller
  // frees; a directory that does not exist gives null.
  char* here = get_real_cwd("", "nobody");
  char* cwd = getcwd(nullptr, 0);
  EXPECT_STREQ(here, cwd);
  free(here);
  free(cwd);
  EXPECT_EQ(get_real_cwd("/no/such/dir", "nobody"), nullptr);
}

}  // namespace
