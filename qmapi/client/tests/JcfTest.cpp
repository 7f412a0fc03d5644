// The job command file parser: the directives a file gives, the Job built from good files, and the
// one message of each bad file (naming the file, the line and the keyword).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "LogCapture.h"
#include "RouteOverSocketpair.h"
#include "ScratchDir.h"
#include "qm/AdapterReq.h"
#include "qm/Config.h"
#include "qm/Job.h"
#include "qm/JobCommandFile.h"
#include "qm/MachineTable.h"
#include "qm/Node.h"
#include "qm/QmError.h"
#include "qm/ResourceReq.h"
#include "qm/Step.h"
#include "qm/Task.h"

namespace {

// A configuration with a few classes and groups, read once for the whole program.
class JcfWorld : public ::testing::Environment {
 public:
  // The order matters: the admin file comes first because the keyword file names its path, and
  // QMILL_CONFIG has to point at the keyword file before config() reads it. GoogleTest runs this
  // before the first test.
  void SetUp() override {
    admin_ = dir_.write("Qmill_admin",
                        "[class batch]\n"
                        "cpu_limit = 1:00:00\n"
                        "data_limit = 1gb\n"
                        "[class closed]\n"
                        "include_users = somebody_else\n"
                        "[class default]\n"
                        "[group physics]\n"
                        "[user default]\n");
    std::string keywords = dir_.write("Qmill_config", "ADMIN_FILE = " + admin_ + "\n");
    setenv("QMILL_CONFIG", keywords.c_str(), 1);
    setenv("QMILL_USER", "root", 1);
    // These three feed the EnvironmentForms case: KEPT is asked for by name with $, DROPPED is
    // excluded with !, and COPIED can only arrive through COPY_ALL.
    setenv("QM_JCF_KEPT", "kept value", 1);
    setenv("QM_JCF_DROPPED", "dropped", 1);
    setenv("QM_JCF_COPIED", "copied", 1);
    ASSERT_EQ(config("qm_jcf_tests", 0), 0);
  }

 private:
  // Held as a member of the environment object, so the directory lasts beyond SetUp and through
  // the tests that rely on this configuration.
  ScratchDir dir_;
  std::string admin_;
};

::testing::Environment* const kWorld = ::testing::AddGlobalTestEnvironment(new JcfWorld);

// Parses (and, when verify is set, verifies) a file written into a scratch directory.
struct Parsed {
  // Starts as a failure, so a result that was never filled in cannot pass for success.
  int rc = -1;
  Job* job = nullptr;
  QmError* error = nullptr;
  // Gives the first message only, and an empty string when there is no error object or it holds
  // nothing, so it can be streamed into a failed check at any time.
  std::string message() const { return error != nullptr && error->count() > 0 ? error->text(0).chars() : ""; }
  // Gives back the reference on the job and deletes the error. A copied Parsed would do both
  // twice, which is why the helpers take it by reference.
  ~Parsed() {
    if (job != nullptr) job->rel_ref("test");
    delete error;
  }
};

// Gives a test its own scratch directory with a runnable program and a subdirectory, writes
// command files there, and runs the parser over them as a local submission from that directory.
class JcfFiles {
 public:
  JcfFiles() {
    executable_ = dir_.write("prog", "#!/bin/sh\nexit 0\n");
    // Verification refuses an executable that the user may not run, so the program needs its
    // execute bits. Command files written later do not get them here, and the NotExecutable case
    // uses that by naming its own bad.cmd.
    chmod(executable_.c_str(), 0755);
    mkdir(dir_.file("sub").c_str(), 0755);
  }
  const ScratchDir& dir() const { return dir_; }
  const std::string& executable() const { return executable_; }

  // $DIR in the text stands for the scratch directory, $EXE for an executable file in it.
  std::string write(const std::string& name, std::string text) const {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"$DIR", dir_.path()}, {"$EXE", executable_}}) {
      // The search goes on behind the inserted value, so a path that happened to contain the mark
      // could not be replaced again without end.
      for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
      }
    }
    return dir_.write(name, text);
  }

  // Parses as a submitter would: job number 0, no schedd name, the scratch directory as the
  // starting directory, no separate file name and the remote flag 0. Verification runs only on a
  // parsed job, and its result then replaces the parser's, so rc is that of the last stage
  // reached.
  void parse(const std::string& path, Parsed& out, bool verify) const {
    out.rc = qmparseM(path.c_str(), &out.job, nullptr, nullptr, 210, nullptr, 0, nullptr, nullptr, &out.error, 0,
                      dir_.path().c_str(), nullptr, 0);
    if (out.rc == 0 && verify) out.rc = qmparseV(out.job, nullptr, &out.error, 0);
  }

 private:
  ScratchDir dir_;
  std::string executable_;
};

// Counts from 0 and gives null when the list is shorter than asked, because the walk stops at the
// first null step. For index 1 it takes the first step and moves on once.
Step* step_of(Job* job, int index) {
  UiListCursor cursor = nullptr;
  Step* step = job->steps()->first(cursor);
  while (step != nullptr && index-- > 0) step = job->steps()->next(cursor);
  return step;
}

// A null cursor makes next() begin at the head of the list, so this is the step's first node.
Node* node_of(Step* step) {
  UiListCursor cursor = nullptr;
  return step->nodes().next(cursor);
}

// In the first node of a parallel step, index 0 is the master task and index 1 the entry for the
// parallel tasks. A serial step has just index 0.
Task* task_of(Node* node, int index) {
  UiListCursor cursor = nullptr;
  Task* task = node->tasks().next(cursor);
  while (task != nullptr && index-- > 0) task = node->tasks().next(cursor);
  return task;
}

// Turns the library's own string class into std::string, so checks compare characters and print
// readable text on failure.
std::string text(const string& value) { return value.chars(); }

// --- The directives of a file ---------------------------------------------------------------------

TEST(MarbekFile, GivesTheDirectivesInFileOrder) {
  JcfFiles files;
  std::string path = files.write("pairs.cmd",
                                 "#!/bin/sh\n"
                                 "# @ Job_Name = first\n"
                                 "#@executable=/bin/echo   \n"
                                 "#  @   arguments = a \\\n"
                                 "# @   b \\\n"
                                 "# @ c\n"
                                 "echo script line = not a directive\n"
                                 "# @ QUEUE\n"
                                 "  # @ class = indented lines are script\n");
  // The form found by type_of_input_file is handed on to the reader, as the two calls are meant to
  // be chained. The caller owns the returned list and gives it back with free_marbek_list.
  MarbekEntry* list = read_marbek_file(path.c_str(), type_of_input_file(path.c_str()), 0);
  ASSERT_NE(list, nullptr);
  struct Want {
    const char* keyword;
    const char* value;
    int line;
  } want[] = {{"Job_Name", "first", 2}, {"executable", "/bin/echo", 3}, {"arguments", "a b c", 4}, {"QUEUE", nullptr, 8}};
  int i = 0;
  // The list has no count; an entry with a null keyword ends it.
  for (; list[i].keyword != nullptr; ++i) {
    // Stops before want is read past its four entries, should the reader give more.
    ASSERT_LT(i, 4);
    EXPECT_STREQ(list[i].keyword, want[i].keyword);
    EXPECT_STREQ(list[i].value, want[i].value);
    EXPECT_EQ(list[i].line, want[i].line);
  }
  // Catches a list that is too short, which the loop alone would accept.
  EXPECT_EQ(i, 4);
  free_marbek_list(list);
}

TEST(MarbekFile, FormsAndUnparsableFiles) {
  JcfFiles files;
  EXPECT_EQ(type_of_input_file(files.write("nqs.cmd", "#@$-q batch\necho\n").c_str()), JCF_FORM_NQS);
  EXPECT_EQ(type_of_input_file(files.write("native.cmd", "# @ queue\n").c_str()), JCF_FORM_NATIVE);
  EXPECT_EQ(type_of_input_file(files.dir().file("missing").c_str()), JCF_FORM_UNREADABLE);
  // Three ways to spoil a directive: a word and value without the equals sign, a continued line
  // followed by a line that is no directive, and an equals sign with no keyword before it. The
  // reader then gives no list at all, even though two of the files also hold a good queue line.
  for (const char* bad : {"# @ class batch\n# @ queue\n", "# @ arguments = a \\\necho\n# @ queue\n", "# @ = x\n"}) {
    std::string path = files.write("bad.cmd", bad);
    EXPECT_EQ(read_marbek_file(path.c_str(), JCF_FORM_NATIVE, 0), nullptr) << bad;
  }
  // The lookup ignores case, and the network keyword is found together with its protocol suffix.
  EXPECT_EQ(find_marbek_keyword("NETWORK.MPI")->code, JCF_NETWORK_MPI);
  EXPECT_EQ(find_marbek_keyword("no_such_keyword"), nullptr);
  EXPECT_EQ(keytab[MARBEK_KEYTAB_SIZE - 1].code, JCF_QUEUE);
  // The table knows this keyword although a command file may not use it: the
  // BuilderOnlyTaskPerNode case below expects the parser to refuse it. Being found here is
  // therefore not enough to be accepted in a file.
  EXPECT_EQ(find_marbek_keyword("Task_Per_Node")->code, JCF_TASK_PER_NODE);
  EXPECT_TRUE(ckcommentln("# a remark"));
  EXPECT_TRUE(ckcommentln("  #"));
  // An @ as the first character after the # and its blanks makes the line a directive rather than
  // a remark.
  EXPECT_FALSE(ckcommentln("#  @ class = x"));
  EXPECT_FALSE(ckcommentln("echo # not a comment"));
}

// --- Good files -------------------------------------------------------------------------------------

struct GoodCase {
  // The name becomes part of the test's name, so it must be unique in its table and made of
  // letters, digits and underscores.
  const char* name;
  const char* text;
  // Gets the JcfFiles as well, because expected paths lie in a scratch directory whose name is
  // known only at run time.
  std::function<void(Job*, const JcfFiles&)> check;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the raw bytes of the structure.
void PrintTo(const GoodCase& c, std::ostream* out) { *out << c.name; }

class GoodFile : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodFile, BuildsTheExpectedJob) {
  JcfFiles files;
  std::string path = files.write("job.cmd", GetParam().text);
  Parsed parsed;
  // Verified as well as parsed, so a good file must also pass the checks on classes, limits and
  // paths.
  files.parse(path, parsed, true);
  ASSERT_EQ(parsed.rc, 0) << parsed.message();
  ASSERT_NE(parsed.job, nullptr);
  GetParam().check(parsed.job, files);
}

// The lambdas return nothing, which the ASSERT macros need. A failed ASSERT leaves only the
// lambda, and GoodFile's test then ends normally with the failure recorded. A case states just
// what its directives should change; the defaults are covered by the first one.
const GoodCase kGoodFiles[] = {
    {"OneSerialStep", "#!/bin/sh\n# @ queue\necho hello\n",
     [](Job* job, const JcfFiles& files) {
       // The parser was given job number 0, so the job is still unnumbered.
       EXPECT_EQ(job->number(), 0);
       // Without a job_name directive the job takes the file's own name, without its directory.
       EXPECT_EQ(text(job->name()), "job.cmd");
       EXPECT_EQ(text(job->scheddHost()), "");
       EXPECT_EQ(text(job->submit_host), text(local_host_name()));
       EXPECT_EQ(job->steps()->ordering, StepList::INDEPENDENT);
       EXPECT_EQ(job->credential()->uid, static_cast<int>(getuid()));
       EXPECT_EQ(text(job->command_file), "#!/bin/sh\n# @ queue\necho hello\n");
       ASSERT_EQ(job->stepCount(), 1);
       Step* step = step_of(job, 0);
       // A step without a step_name is called by its index.
       EXPECT_EQ(text(step->name()), "0");
       EXPECT_EQ(step->mode, Step::SERIAL);
       EXPECT_EQ(step->state, Step::IDLE);
       EXPECT_EQ(step->user_priority, 50);
       StepVars* vars = step->stepVars();
       EXPECT_EQ(text(vars->job_class), "No_Class");
       EXPECT_EQ(text(vars->group), "No_Group");
       EXPECT_EQ(text(vars->input_file), "/dev/null");
       EXPECT_EQ(text(vars->initial_dir), files.dir().path());
       EXPECT_EQ(vars->notification, StepVars::NOTIFY_COMPLETE);
       EXPECT_EQ(text(vars->notify_user), job->credential()->user_name.chars() + std::string("@") + job->submit_host.chars());
       EXPECT_EQ(vars->image_size, 0);
       // A limit that was not given reads the same as one given as "unlimited": both are the pair
       // -1, -1.
       EXPECT_EQ(vars->cpu_limit, (LimitPair{-1, -1}));
       Node* node = node_of(step);
       ASSERT_NE(node, nullptr);
       EXPECT_EQ(node->min_instances, 1);
       EXPECT_EQ(node->max_instances, 1);
       // The default requirements tie the step to the kind of machine it is submitted from, so the
       // expected text is built from uname() and not written out.
       struct utsname names {};
       uname(&names);
       EXPECT_EQ(text(node->requirements),
                 std::string("(Arch == \"") + names.machine + "\") && (OpSys == \"" + names.sysname + "\")");
       ASSERT_EQ(node->taskCount(), 1);
       Task* task = task_of(node, 0);
       EXPECT_EQ(task->parallel_type, Task::UNSPECIFIED);
       EXPECT_EQ(task->num_tasks, 1);
       // With no executable directive the command file is itself the program. The flag
       // runs_job_text marks this, and the path and base name are the file's.
       EXPECT_EQ(text(task->taskVars()->executable), files.dir().file("job.cmd"));
       EXPECT_EQ(task->taskVars()->runs_job_text, 1);
       EXPECT_EQ(text(task->taskVars()->exec_base), "job.cmd");
       EXPECT_EQ(text(task->taskVars()->exec_path), files.dir().path());
     }},
    {"TwoStepsInheriting",
     "# @ job_name = pair\n# @ executable = $EXE\n# @ arguments = -x \"two words\"\n# @ class = batch\n"
     "# @ step_name = first\n# @ output = out.$(host).$(jobid)\n# @ user_priority = 70\n# @ queue\n"
     "# @ step_name = second\n# @ dependency = (first == 0) || (first == CC_NOTRUN)\n# @ initialdir = sub\n"
     "# @ queue\n",
     [](Job* job, const JcfFiles& files) {
       EXPECT_EQ(text(job->name()), "pair");
       ASSERT_EQ(job->stepCount(), 2);
       Step* first = step_of(job, 0);
       Step* second = step_of(job, 1);
       EXPECT_EQ(text(first->name()), "first");
       EXPECT_EQ(text(second->name()), "second");
       EXPECT_EQ(second->number(), 1);
       EXPECT_EQ(text(first->dependency), "");
       // The expression names the step "first" twice, yet the count below is 1: it counts the
       // steps waited for, not the times they are mentioned.
       EXPECT_EQ(text(second->dependency), "(first == 0) || (first == CC_NOTRUN)");
       EXPECT_EQ(first->dependency_count, 0);
       EXPECT_EQ(second->dependency_count, 1);  // the central manager waits only for a count above 0
       // Class, executable, arguments and priority are given before the first queue line and not
       // repeated after it, so finding them in both steps shows that the second inherits them.
       for (Step* step : {first, second}) {
         EXPECT_EQ(text(step->stepVars()->job_class), "batch");
         EXPECT_EQ(step->user_priority, 70);
         Task* task = task_of(node_of(step), 0);
         EXPECT_EQ(text(task->taskVars()->executable), files.executable());
         EXPECT_EQ(text(task->taskVars()->exec_args), "-x \"two words\"");
         EXPECT_EQ(task->taskVars()->runs_job_text, 0);
         // The program written by JcfFiles is 17 bytes long, so a size of 1 shows that exec_size
         // does not count bytes.
         EXPECT_EQ(task->taskVars()->exec_size, 1);
       }
       // $(host) stands for the host name up to its first dot. When there is no dot, find() gives
       // npos and substr() keeps the whole name.
       std::string host = text(job->submit_host).substr(0, text(job->submit_host).find('.'));
       // $(jobid) stays as written because the job has no number yet. The JcfNames test shows it
       // filled in once a number is passed.
       EXPECT_EQ(text(first->stepVars()->output_file), files.dir().file("out." + host + ".$(jobid)"));
       EXPECT_EQ(text(second->stepVars()->initial_dir), files.dir().file("sub"));
       // The inherited output name is resolved again for this step, against the step's own
       // initialdir. Had the finished path of the first step been inherited, "sub/" would be
       // missing.
       EXPECT_EQ(text(second->stepVars()->output_file), files.dir().file("sub/out." + host + ".$(jobid)"));
     }},
    {"ParallelNodeAndTasksPerNode",
     "# @ job_type = parallel\n# @ node = 2,4\n# @ tasks_per_node = 3\n# @ node_usage = not_shared\n"
     "# @ resources = ConsumableCpus(2) ConsumableMemory(1 gb)\n# @ queue\n",
     [](Job* job, const JcfFiles&) {
       Step* step = step_of(job, 0);
       EXPECT_EQ(step->mode, Step::PARALLEL);
       EXPECT_EQ(step->sharing, Step::NOT_SHARED);
       Node* node = node_of(step);
       // "node = 2,4" gives the minimum and then the maximum number of instances.
       EXPECT_EQ(node->min_instances, 2);
       EXPECT_EQ(node->max_instances, 4);
       ASSERT_EQ(node->taskCount(), 2);
       EXPECT_EQ(task_of(node, 0)->parallel_type, Task::MASTER);
       EXPECT_EQ(task_of(node, 0)->num_tasks, 1);
       Task* tasks = task_of(node, 1);
       EXPECT_EQ(tasks->parallel_type, Task::PARALLEL);
       EXPECT_EQ(tasks->num_tasks, 3);  // per node instance
       // Equal to tasks_per_node: the master task is a separate entry and adds nothing to the
       // count.
       EXPECT_EQ(node->initiatorCount(0), 3);
       ASSERT_NE(tasks->getResourceReq("ConsumableMemory"), nullptr);
       // Memory is kept in megabytes, so "1 gb" becomes 1024.
       EXPECT_EQ(tasks->getResourceReq("ConsumableMemory")->amount, 1024);
       EXPECT_EQ(tasks->getResourceReq("ConsumableCpus")->amount, 2);
     }},
    {"NodeWithoutMinimum", "# @ job_type = parallel\n# @ node = ,4\n# @ total_tasks = 5\n# @ blocking = unlimited\n# @ queue\n",
     [](Job* job, const JcfFiles&) {
       Node* node = node_of(step_of(job, 0));
       // Packing places single tasks: the total is the instance count, one task each.
       EXPECT_EQ(node->min_instances, 5);
       // The 4 written as the node maximum does not survive: with unlimited blocking, both ends of
       // the range become the 5 of total_tasks.
       EXPECT_EQ(node->max_instances, 5);
       EXPECT_EQ(task_of(node, 1)->num_tasks, 1);
       EXPECT_EQ(step_of(job, 0)->stepVars()->blocking_kind, StepVars::BLOCKING_UNLIMITED);
       EXPECT_EQ(step_of(job, 0)->stepVars()->max_req_tasks, 5);
     }},
    {"Geometry", "# @ job_type = parallel\n# @ task_geometry = {(0,3) (1) (2,4)}\n# @ queue\n",
     [](Job* job, const JcfFiles&) {
       Step* step = step_of(job, 0);
       EXPECT_EQ(text(step->task_geometry), "{(0,3) (1) (2,4)}");
       // One node per group, on one machine each, with the group's tasks; the master task in the first.
       const int group_sizes[] = {2, 1, 2};
       UiListCursor cursor = nullptr;
       int group = 0;
       for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor), ++group) {
         // Guards group_sizes against being read past its end if too many nodes were built.
         ASSERT_LT(group, 3);
         SCOPED_TRACE(group);
         EXPECT_EQ(node->min_instances, 1);
         EXPECT_EQ(node->max_instances, 1);
         // The group sizes are 2, 1 and 2, which makes the five tasks numbered 0 to 4. The numbers
         // in a group say which tasks run together, not how many there are.
         EXPECT_EQ(node->initiatorCount(0), group_sizes[group]);
         // The first node has two entries, the master and the one that stands for its group's
         // tasks. The other nodes have only the latter.
         EXPECT_EQ(node->taskCount(), group == 0 ? 2 : 1);
         EXPECT_EQ(task_of(node, 0)->isMaster(), group == 0);
       }
       // Fewer than three nodes would pass through the loop unnoticed without this.
       EXPECT_EQ(group, 3);
     }},
    {"EnvironmentForms",
     "# @ environment = COPY_ALL; !QM_JCF_DROPPED; ONE=1; $QM_JCF_KEPT; TWO = a b\n# @ queue\n",
     [](Job* job, const JcfFiles&) {
       ASSERT_EQ(job->environments.size(), 1);
       const Vector<string>& entries = job->environments[0];
       // Compares whole entries, so name, equals sign and value must all match. "TWO = a b" has to
       // arrive as "TWO=a b": the blanks around the sign go, the one inside the value stays.
       auto has = [&](const std::string& entry) {
         for (int i = 0; i < entries.size(); ++i) {
           if (entry == entries[i].chars()) return true;
         }
         return false;
       };
       EXPECT_TRUE(has("ONE=1"));
       EXPECT_TRUE(has("TWO=a b"));
       EXPECT_TRUE(has("QM_JCF_KEPT=kept value"));
       EXPECT_TRUE(has("QM_JCF_COPIED=copied"));
       // rfind() with position 0 can match only at the start of the entry, so 0 would mean that
       // the dropped variable is there under its own name. Finding it inside another entry's value
       // would not count.
       for (int i = 0; i < entries.size(); ++i) EXPECT_NE(std::string(entries[i].chars()).rfind("QM_JCF_DROPPED=", 0), 0u);
       // The step refers to its set of strings through env_ref, which must show as many entries as
       // the job's own list.
       ASSERT_NE(step_of(job, 0)->stepVars()->env_ref, nullptr);
       EXPECT_EQ(step_of(job, 0)->stepVars()->env_ref->strings->size(), entries.size());
     }},
    {"LimitsWithUnits",
     "# @ class = batch\n# @ cpu_limit = 30:00,10:00\n# @ data_limit = 512 mb, 256kb\n"
     "# @ wall_clock_limit = unlimited\n# @ file_limit = 2gb\n# @ stack_limit = 100\n# @ image_size = 2mb\n# @ queue\n",
     [](Job* job, const JcfFiles&) {
       StepVars* vars = step_of(job, 0)->stepVars();
       // The first value is the hard limit and the second the soft one, in seconds: 30:00 is 30 *
       // 60 = 1800 and 10:00 is 600. The hard value stays below the 3600 that class batch allows,
       // so verification accepts it.
       EXPECT_EQ(vars->cpu_limit, (LimitPair{1800, 600}));
       // Size limits are kept in bytes, and a blank before the unit is allowed: "512 mb" is 512 <<
       // 20 and "256kb" is 256 << 10.
       EXPECT_EQ(vars->data_limit, (LimitPair{512LL << 20, 256LL << 10}));
       EXPECT_EQ(vars->wall_clock_limit, (LimitPair{-1, -1}));
       // A single value sets both the hard and the soft limit.
       EXPECT_EQ(vars->file_limit, (LimitPair{2LL << 30, 2LL << 30}));
       // A number without a unit is taken as bytes.
       EXPECT_EQ(vars->stack_limit, (LimitPair{100, 100}));
       // Unlike the limits, image_size is counted in kilobytes, so 2mb gives 2048.
       EXPECT_EQ(vars->image_size, 2048);
     }},
    {"FiveSlotNetwork", "# @ job_type = parallel\n# @ network.MPI = sn_single,not_shared,US,high,instances=2\n# @ queue\n",
     [](Job* job, const JcfFiles&) {
       Step* step = step_of(job, 0);
       ASSERT_EQ(step->adapterReqCount(), 1);
       UiListCursor cursor = nullptr;
       AdapterReq* adapter = step->adapterReqs().next(cursor);
       EXPECT_EQ(text(adapter->name), "sn_single");
       // The protocol is taken from the keyword's suffix, not from the value. The five slots of
       // the value are adapter name, sharing, subsystem, communication level and instances.
       EXPECT_EQ(text(adapter->protocol), "MPI");
       EXPECT_EQ(adapter->sharing, AdapterReq::NOT_SHARED);
       EXPECT_EQ(adapter->subsystem, AdapterReq::US);
       EXPECT_EQ(adapter->comm_level, AdapterReq::HIGH);
       EXPECT_EQ(adapter->instances, 2);
     }},
    {"EmptyNetworkOptionsKeepTheirDefaults",
     "# @ job_type = parallel\n# @ network.DEXI = sn_single,,,,instances=max\n# @ queue\n",
     [](Job* job, const JcfFiles&) {
       UiListCursor cursor = nullptr;
       AdapterReq* adapter = step_of(job, 0)->adapterReqs().next(cursor);
       ASSERT_NE(adapter, nullptr);
       // An empty slot still holds its place. The commas keep "instances=max" in the fifth slot,
       // while the three empty ones leave shared, IP and average.
       EXPECT_EQ(adapter->sharing, AdapterReq::SHARED);
       EXPECT_EQ(adapter->subsystem, AdapterReq::IP);
       EXPECT_EQ(adapter->comm_level, AdapterReq::AVERAGE);
       // "max" is stored as -1, not as a count.
       EXPECT_EQ(adapter->instances, -1);
     }},
    {"ContinuationsAndWords",
     "# @ requirements = (Memory >= 16) && \\\n# @ (Disk > 0)\n# @ notification = never\n# @ hold = usersys\n"
     "# @ checkpoint = interval\n# @ restart_on_same_nodes = yes\n# @ bulkxfer = yes\n# @ large_page = M\n"
     "# @ startdate = 14:30 12/31/2030\n# @ mcm_affinity_options = mcm_mem_pref mcm_distribute\n# @ queue\n",
     [](Job* job, const JcfFiles&) {
       Step* step = step_of(job, 0);
       // The continuation's backslash and the next line's "# @" are gone, and the two parts are
       // joined by a single blank.
       EXPECT_EQ(text(node_of(step)->requirements), "(Memory >= 16) && (Disk > 0)");
       StepVars* vars = step->stepVars();
       EXPECT_EQ(vars->notification, StepVars::NOTIFY_NEVER);
       EXPECT_EQ(vars->hold, StepVars::USERSYS_HOLD);
       EXPECT_EQ(vars->checkpoint, StepVars::CHECKPOINT_INTERVAL);
       // An exact comparison, so no other flag may be set in the step's variables. Bulk transfer
       // is kept in the flags of the step itself, where only its own bit is tested.
       EXPECT_EQ(vars->flags, StepVars::RESTART_ON_SAME_NODES);
       EXPECT_EQ(step->flags & Step::BULKXFER, Step::BULKXFER);
       EXPECT_EQ(vars->large_page, StepVars::LARGE_PAGE_M);
       // The words of mcm_affinity_options each set a field of their own. No adapter word was
       // given, so that field must say so and not fall back on one of the choices.
       EXPECT_EQ(vars->mcm_memory_affinity, StepVars::MCM_MEM_PREF);
       EXPECT_EQ(vars->mcm_task_allocation, StepVars::MCM_DISTRIBUTE);
       EXPECT_EQ(vars->mcm_adapter_affinity, StepVars::MCM_NOT_GIVEN);
       struct tm want {};
       // struct tm counts years from 1900 and months from 0, so 130 is 2030 and 11 is December.
       want.tm_year = 130;
       want.tm_mon = 11;
       want.tm_mday = 31;
       want.tm_hour = 14;
       want.tm_min = 30;
       // Lets mktime() work out whether daylight saving time applies, as the date in the file is
       // local time without any such mark.
       want.tm_isdst = -1;
       EXPECT_EQ(vars->start_date, static_cast<int>(mktime(&want)));
     }},
    {"OrbisAndResourceSet",
     "# @ job_type = orbis\n# @ ob_size = 128\n# @ ob_shape = 4x4x8\n# @ ob_connection = prefer_torus\n"
     "# @ ob_rotate = false\n# @ rset = my_set\n# @ queue\n",
     [](Job* job, const JcfFiles&) {
       Step* step = step_of(job, 0);
       EXPECT_EQ(step->mode, Step::ORBIS);
       StepVars* vars = step->stepVars();
       EXPECT_EQ(vars->ob_size, 128);
       // The third figure of 4x4x8. The shape multiplies out to 128, which agrees with the ob_size
       // given.
       EXPECT_EQ(vars->ob_shape[2], 8);
       EXPECT_EQ(vars->ob_connection, StepVars::OB_PREFER_TORUS);
       // A set called by a name of the user's choosing is stored in two parts, the kind and the
       // name itself.
       EXPECT_EQ(vars->rset_kind, StepVars::RSET_USER_DEFINED);
       EXPECT_EQ(text(vars->rset_name), "my_set");
       // An orbis step gets one task entry, where a parallel step's first node has the master and
       // the parallel tasks.
       EXPECT_EQ(node_of(step)->taskCount(), 1);
     }},
};

INSTANTIATE_TEST_SUITE_P(Jcf, GoodFile, ::testing::ValuesIn(kGoodFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Bad files: one message naming the file, the line and the keyword -------------------------------

struct BadCase {
  const char* name;
  const char* text;
  int line;             // 0: no line to name
  const char* keyword;  // null: none to name
  const char* says;     // a part of what is wrong
};

void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class BadFile : public ::testing::TestWithParam<BadCase> {};

// Faults may come from either stage. The syntax is judged by qmparseM, while class rules and paths
// are judged by qmparseV, so verification is asked for and rc only has to be nonzero.
TEST_P(BadFile, GivesOneMessage) {
  JcfFiles files;
  std::string path = files.write("bad.cmd", GetParam().text);
  Parsed parsed;
  files.parse(path, parsed, true);
  EXPECT_NE(parsed.rc, 0);
  ASSERT_NE(parsed.error, nullptr);
  // Exactly one message: a fault must not draw further complaints after it, nor be reported by
  // both stages.
  ASSERT_EQ(parsed.error->count(), 1) << parsed.message();
  EXPECT_EQ(parsed.error->severity(), QmError::ERROR);
  std::string message = parsed.message();
  EXPECT_NE(message.find(path), std::string::npos) << message;
  if (GetParam().line > 0) {
    EXPECT_NE(message.find(", line " + std::to_string(GetParam().line) + ":"), std::string::npos) << message;
  }
  if (GetParam().keyword != nullptr) {
    EXPECT_NE(message.find(GetParam().keyword), std::string::npos) << message;
  }
  EXPECT_NE(message.find(GetParam().says), std::string::npos) << message;
}

const BadCase kBadFiles[] = {
    {"UnknownKeyword", "# @ class = batch\n# @ colour = blue\n# @ queue\n", 2, "\"colour\"", "not a job command file keyword"},
    // The keywords only the job builder reads are refused like any unknown keyword.
    {"BuilderOnlyMinProcessors", "# @ min_processors = 2\n# @ queue\n", 1, "\"min_processors\"", "not a job command file keyword"},
    {"BuilderOnlyMaxProcessors", "# @ max_processors = 2\n# @ queue\n", 1, "\"max_processors\"", "not a job command file keyword"},
    {"BuilderOnlyParallelPath", "# @ parallel_path = /bin\n# @ queue\n", 1, "\"parallel_path\"", "not a job command file keyword"},
    {"BuilderOnlyPvmPath", "# @ pvm_path = /bin\n# @ queue\n", 1, "\"pvm_path\"", "not a job command file keyword"},
    {"BuilderOnlyTaskPerNode", "# @ task_per_node = 2\n# @ queue\n", 1, "\"task_per_node\"", "not a job command file keyword"},
    {"BuilderOnlyQueuePriority", "# @ queue_priority = 2\n# @ queue\n", 1, "\"queue_priority\"", "not a job command file keyword"},
    {"BuilderOnlyPartition", "# @ partition = p\n# @ queue\n", 1, "\"partition\"", "not a job command file keyword"},
    {"MissingExecutable", "# @ executable = $DIR/no_such_program\n# @ queue\n", 1, "\"executable\"", "does not exist"},
    {"NotExecutable", "# @ executable = $DIR/bad.cmd\n# @ queue\n", 1, "\"executable\"", "may run"},
    {"NonNumericLimit", "# @ cpu_limit = ten\n# @ queue\n", 1, "\"cpu_limit\"", "is not a time"},
    {"BadUnit", "# @ data_limit = 5 tb\n# @ queue\n", 1, "\"data_limit\"", "is not a size"},
    {"SoftAboveHard", "# @ stack_limit = 1mb,2mb\n# @ queue\n", 1, "\"stack_limit\"", "soft limit"},
    {"DependencyOnLaterStep", "# @ step_name = a\n# @ dependency = b == 0\n# @ queue\n# @ step_name = b\n# @ queue\n", 2,
     "\"dependency\"", "\"b\", which is not the name of an earlier step"},
    {"DependencyNotParsing", "# @ step_name = a\n# @ queue\n# @ dependency = a ==\n# @ queue\n", 3, "\"dependency\"", "cannot be parsed"},
    {"UnknownClass", "# @ class = nosuch\n# @ queue\n", 1, "\"class\"", "class \"nosuch\""},
    {"UnknownGroup", "# @ group = nosuch\n# @ queue\n", 1, "\"group\"", "group \"nosuch\""},
    {"UserRefusedByClass", "\n# @ class = closed\n# @ queue\n", 2, "\"class\"", "may not use the class closed"},
    {"LimitAboveClass", "# @ class = batch\n# @ cpu_limit = 2:00:00\n# @ queue\n", 2, "\"cpu_limit\"", "above the hard limit 3600"},
    {"UnlimitedAboveClass", "# @ class = batch\n# @ data_limit = unlimited\n# @ queue\n", 2, "\"data_limit\"", "unlimited"},
    {"NoQueue", "# @ class = batch\necho\n", 0, nullptr, "has no \"queue\" line"},
    {"Nqs", "#!/bin/sh\n#@$-q batch\n", 2, nullptr, "NQS"},
    {"JobKeywordAfterQueue", "# @ queue\n# @ job_name = late\n# @ queue\n", 2, "\"job_name\"", "before the first"},
    {"DuplicateStepName", "# @ step_name = a\n# @ queue\n# @ step_name = a\n# @ queue\n", 3, "\"step_name\"", "used by an earlier step"},
    {"ParallelKeywordInSerialStep", "# @ node = 2\n# @ queue\n", 1, "\"node\"", "not valid for a serial job step"},
    {"RequirementsNotParsing", "# @ requirements = (Arch == \n# @ queue\n", 1, "\"requirements\"", "cannot be parsed"},
    {"UnknownWord", "# @ notification = sometimes\n# @ queue\n", 1, "\"notification\"", "always, error, start, never, complete"},
    {"PvmRefused", "# @ job_type = pvm3\n# @ queue\n", 1, "\"job_type\"", "serial, parallel, orbis"},
    {"BadGeometry", "# @ job_type = parallel\n# @ task_geometry = {(0,2)}\n# @ queue\n", 2, "\"task_geometry\"", "each once"},
    {"BadNetworkOption", "# @ job_type = parallel\n# @ network.MPI = sn,shared,XX\n# @ queue\n", 2, "\"network.MPI\"", "\"XX\""},
    {"TasksPerNodeWithTotalTasks", "# @ job_type = parallel\n# @ tasks_per_node = 2\n# @ total_tasks = 4\n# @ queue\n", 3,
     "\"total_tasks\"", "together with \"tasks_per_node\""},
    {"InitialdirNotDirectory", "# @ initialdir = $EXE\n# @ queue\n", 1, "\"initialdir\"", "not a directory"},
    {"MissingValue", "# @ comment =\n# @ queue\n", 1, "\"comment\"", "needs a value"},
    {"BadDirective", "# @ queue\n# @ class batch\n", 2, "class batch", "neither \"queue\" nor"},
};

INSTANTIATE_TEST_SUITE_P(Jcf, BadFile, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Bounds, the submitter's names, the user proxy's call -------------------------------------------

TEST(JcfBounds, RefusesAFileAboveTheLimitAndAcceptsTheMostSteps) {
  JcfFiles files;
  // One byte above the limit in newlines alone. The queue line put before them adds 10 bytes,
  // which is the 10 in the size expected in the message, and it leaves the size as the file's only
  // fault.
  std::string big(kJcfMaxFileBytes + 1, '\n');
  std::string path = files.write("big.cmd", "# @ queue\n" + big);
  Parsed parsed;
  files.parse(path, parsed, false);
  EXPECT_EQ(parsed.rc, -1);
  EXPECT_NE(parsed.message().find(path + ": the job command file is " + std::to_string(big.size() + 10) + " bytes"),
            std::string::npos)
      << parsed.message();

  std::string steps;
  // One line for each step, so the step number and the line number run together. The file with one
  // step too many must therefore be refused at line kJcfMaxSteps + 1.
  for (int i = 0; i < kJcfMaxSteps; ++i) steps += "#@queue\n";
  Parsed most;
  files.parse(files.write("most.cmd", steps), most, false);
  ASSERT_EQ(most.rc, 0) << most.message();
  EXPECT_EQ(most.job->stepCount(), kJcfMaxSteps);
  Parsed over;
  files.parse(files.write("over.cmd", steps + "#@queue\n"), over, false);
  EXPECT_EQ(over.rc, -1);
  EXPECT_NE(over.message().find(", line " + std::to_string(kJcfMaxSteps + 1) + ":"), std::string::npos) << over.message();

  // The value alone uses up the whole allowance for a directive, so together with its keyword it
  // is too long.
  std::string long_value = "# @ comment = " + std::string(kJcfMaxDirectiveBytes, 'x') + "\n# @ queue\n";
  Parsed too_long;
  files.parse(files.write("long.cmd", long_value), too_long, false);
  EXPECT_EQ(too_long.rc, -1);
  EXPECT_NE(too_long.message().find("longer than"), std::string::npos) << too_long.message();
}

TEST(JcfNames, StandardInputAndTheUserProxysCall) {
  JcfFiles files;
  std::string path = files.write("copy.cmd", "# @ error = e.$(jobid).$(stepid)\n# @ queue\n# @ queue\n");
  Job* job = nullptr;
  QmError* error = nullptr;
  // The name "-" stands for standard input: the text is still read from the path, but the job is
  // called "stdin".
  ASSERT_EQ(qmparseM(path.c_str(), &job, nullptr, nullptr, 210, nullptr, 0, nullptr, nullptr, &error, 0,
                     files.dir().path().c_str(), "-", 0),
            0);
  EXPECT_EQ(text(job->name()), "stdin");
  // Given back before the next call stores a new job in the same pointer.
  job->rel_ref("test");

  // The proxy's copy stands for the submitter's file, and the job number is known already.
  ASSERT_EQ(qmparseM(path.c_str(), &job, nullptr, nullptr, 210, nullptr, 17, "schedd.example", nullptr, &error, 0,
                     "/home/someone", "run.cmd", 1),
            0);
  EXPECT_EQ(error, nullptr);
  // The job's id is the schedd's name and the job number, joined by a dot.
  EXPECT_EQ(text(job->id()), "schedd.example.17");
  EXPECT_EQ(text(job->name()), "run.cmd");
  Step* second = step_of(job, 1);
  // The number 17 was passed in, so $(jobid) can be filled now, and $(stepid) is 1 for the second
  // step. The relative name is placed under the directory given in the call, not under the one
  // holding the copy.
  EXPECT_EQ(text(second->stepVars()->error_file), "/home/someone/e.17.1");
  // With no executable directive the job runs its own command file, and the path must be the
  // submitter's "run.cmd", not the scratch copy that was parsed.
  EXPECT_EQ(text(task_of(node_of(second), 0)->taskVars()->executable), "/home/someone/run.cmd");
  job->rel_ref("test");
}

// A copy brought from the submitting machine: its paths are that machine's and stay unchecked;
// the class rules still hold.
TEST(JcfVerify, ARemoteSubmissionKeepsItsPathsButNotItsClassRules) {
  JcfFiles files;
  struct Case {
    const char* text;
    int remote;
    int rc;
  };
  // The first two rows hold the same text and differ only in the remote flag, so the flag alone
  // turns the refusal of the missing paths into acceptance. The third is remote and still fails,
  // because of its class.
  const Case cases[] = {
      {"# @ initialdir = /no/such/dir\n# @ executable = /no/such/prog\n# @ queue\n", 1, 0},
      {"# @ initialdir = /no/such/dir\n# @ executable = /no/such/prog\n# @ queue\n", 0, -1},
      {"# @ initialdir = /no/such/dir\n# @ class = closed\n# @ queue\n", 1, -1},
  };
  for (const Case& c : cases) {
    std::string path = files.write("remote.cmd", c.text);
    Parsed parsed;
    parsed.rc = qmparseM(path.c_str(), &parsed.job, nullptr, nullptr, 210, nullptr, 3, "schedd.example", nullptr,
                         &parsed.error, 0, "/home/someone", "run.cmd", c.remote);
    // The parser accepts all three files, as missing paths and refused classes are left to
    // qmparseV.
    ASSERT_EQ(parsed.rc, 0) << parsed.message();
    // The flag has to be stored in the job, since qmparseV is called in the same way for all rows
    // and can learn it only from there.
    EXPECT_EQ(parsed.job->remote_submission, c.remote);
    EXPECT_EQ(qmparseV(parsed.job, nullptr, &parsed.error, 0), c.rc) << c.text << parsed.message();
  }
}

// What the schedd and the starter read of the job arrives as it was built.
TEST(JcfWire, TheBuiltJobTravelsWhole) {
  JcfFiles files;
  std::string path = files.write("wire.cmd",
                                 "# @ environment = A=1\n# @ error = e.$(jobid)\n# @ hold = user\n# @ queue\n"
                                 "# @ job_type = parallel\n# @ total_tasks = 3\n# @ executable = $EXE\n"
                                 "# @ network.DEXI = sn_all,shared,IP\n# @ resources = ConsumableCpus(1)\n# @ queue\n");
  Parsed parsed;
  files.parse(path, parsed, true);
  ASSERT_EQ(parsed.rc, 0) << parsed.message();
  ContextRef<Context> arrived = route_over_socketpair(parsed.job, nullptr, 0, 0x26000000);
  // Only a view of the object held by arrived, so it needs no release of its own but must not
  // outlive it. The cast gives null if something other than a Job came out.
  auto* job = dynamic_cast<Job*>(arrived.get());
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(text(job->command_file), text(parsed.job->command_file));
  ASSERT_EQ(job->stepCount(), 2);
  // One set of strings for each step. The second step has no environment directive of its own, so
  // A=1 in its set is inherited.
  ASSERT_EQ(job->environments.size(), 2);
  EXPECT_EQ(text(job->environments[1][0]), "A=1");
  Step* serial = step_of(job, 0);
  EXPECT_EQ(serial->stepVars()->hold, StepVars::USER_HOLD);
  // The job is unnumbered, so $(jobid) has to pass over the wire as it stands for the receiver to
  // fill in.
  EXPECT_EQ(text(serial->stepVars()->error_file), files.dir().file("e.$(jobid)"));
  EXPECT_EQ(task_of(node_of(serial), 0)->taskVars()->runs_job_text, 1);
  Step* parallel = step_of(job, 1);
  EXPECT_EQ(parallel->mode, Step::PARALLEL);
  EXPECT_EQ(parallel->adapterReqCount(), 1);
  // Index 1, because the master task comes first. The job type changes between the two queue
  // lines, so the serial step before it has no such entry.
  Task* tasks = task_of(node_of(parallel), 1);
  ASSERT_NE(tasks, nullptr);
  // total_tasks without a node directive puts all three tasks in the one node.
  EXPECT_EQ(tasks->num_tasks, 3);
  EXPECT_EQ(text(tasks->taskVars()->executable), files.executable());
  EXPECT_EQ(tasks->taskVars()->runs_job_text, 0);
  ASSERT_NE(tasks->getResourceReq("ConsumableCpus"), nullptr);
}

// The account numbers are checked by the schedd that receives the job, not by the submitter.
// The cluster file pairs and the cluster list travel with the job, and the long listing's cluster
// lines show the pairs; a pair without both names, or with a second comma, is refused.
TEST(JcfClusterData, PairsAndTheClusterListTravelWithTheJob) {
  JcfFiles files;
  Parsed parsed;
  files.parse(files.write("pairs.cmd", "# @ cluster_input_file = /in/a , /there/a\n"
                                       "# @ cluster_output_file=/out/b,/back/b\n"
                                       "# @ cluster_input_file = /in/c,/there/c\n"
                                       "# @ cluster_list = B C\n"
                                       "# @ queue\n"),
              parsed, false);
  ASSERT_EQ(parsed.rc, 0) << parsed.message();
  Job* job = parsed.job;
  ASSERT_EQ(job->cluster_input_files.size(), 2);
  // The blanks around the comma are removed, and a repeated keyword adds a pair instead of
  // replacing the earlier one, so both input pairs are kept in file order.
  EXPECT_STREQ(job->cluster_input_files[0].chars(), "/in/a,/there/a");
  EXPECT_STREQ(job->cluster_input_files[1].chars(), "/in/c,/there/c");
  ASSERT_EQ(job->cluster_output_files.size(), 1);
  EXPECT_STREQ(job->cluster_output_files[0].chars(), "/out/b,/back/b");
  // The list stays one text with its blank and is not split into names.
  EXPECT_STREQ(job->requested_cluster.text().chars(), "B C");
  {
    LogCapture capture(D_ALWAYS);
    DisplayClusterFiles(job);
    // Input pairs are listed before output pairs, although the file gives the output pair between
    // the two inputs.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{" Cluster Input File: /in/a, /there/a\n",
                                                         " Cluster Input File: /in/c, /there/c\n",
                                                         "Cluster Output File: /out/b, /back/b\n"}));
  }
  // In turn: no comma, nothing after the comma, only a blank before it, and a second comma.
  for (const char* bad : {"/only/one", "/a,", " , /b", "/a,/b,/c"}) {
    Parsed refused;
    files.parse(files.write("bad.cmd", std::string("# @ cluster_output_file = ") + bad + "\n# @ queue\n"), refused, false);
    EXPECT_NE(refused.rc, 0) << bad;
    EXPECT_NE(refused.message().find("local_file, remote_file"), std::string::npos) << bad << ": " << refused.message();
  }
}

TEST(JcfVerify, LeavesAccountValidationToTheSchedd) {
  JcfFiles files;
  std::string admin = files.dir().write("admin", "");
  std::string keywords = files.dir().write("config", "ADMIN_FILE = " + admin + "\nACCOUNT_VALIDATION = /usr/bin/true\n");
  // Copied into a string because the setenv() below may invalidate what getenv() returned. The
  // variable is certain to exist, as JcfWorld sets it before any test.
  std::string before = getenv("QMILL_CONFIG");
  setenv("QMILL_CONFIG", keywords.c_str(), 1);
  ASSERT_EQ(config("qm_jcf_tests", 0), 0);
  Parsed parsed;
  files.parse(files.write("job.cmd", "# @ account_no = 555\n# @ queue\n"), parsed, true);
  // A validation program is configured and the job names an account, yet verification has nothing
  // to say about it. The admin file used here is empty, so the command file avoids naming a class
  // or group.
  EXPECT_EQ(parsed.rc, 0) << parsed.message();
  // The configuration is shared by the whole program, so the old file is named again and read
  // again; otherwise tests that run later would miss the classes and groups they rely on.
  setenv("QMILL_CONFIG", before.c_str(), 1);
  ASSERT_EQ(config("qm_jcf_tests", 0), 0);
}

}  // namespace
