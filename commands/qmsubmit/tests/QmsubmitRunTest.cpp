// qmsubmit as a program: its command line and messages, and its jobs reaching the real schedd
// stand-in (with the real central manager, ScheddRunWorld.h), submitted by root and by a second
// user; with SCHEDD_RUNS_HERE false, the schedd the real master of the active central manager
// names (15).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "DaemonsWorld.h"
#include "ScheddRunWorld.h"

namespace {

// A single queue statement, hence a single step: the tests expect the message without a step
// count, and "stored with 1 steps" in the schedd's log.
const char kOne[] =
    "#!/bin/sh\n"
    "# @ job_name = one\n"
    "# @ initialdir = /tmp\n"
    "# @ queue\n"
    "/bin/true\n";
// Two queue statements make two steps of one job, so one submission takes one job number but
// reports "with 2 job steps".
const char kTwo[] =
    "#!/bin/sh\n"
    "# @ initialdir = /tmp\n"
    "# @ step_name = first\n"
    "# @ queue\n"
    "# @ step_name = second\n"
    "# @ queue\n"
    "/bin/true\n";
// The parser has to refuse this text; the keyword's spelling matters because the test looks for it
// in the error message.
const char kBad[] =
    "#!/bin/sh\n"
    "# @ no_such_keyword = 1\n"
    "# @ queue\n";

// Ends the error output of a failed submission. The refused-file test wants it as the very last
// text, the others only somewhere in the output.
const char kNotSubmitted[] = "qmsubmit: 4071-051 This job has not been submitted to Quarrymill.\n";
// Compared whole and expected on standard error, both when asked for (exit code 0) and after a
// wrong command line (exit code 1).
const char kUsage[] = "qmsubmit: Usage: qmsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n";
// The long help, word for word.
const char kHelp[] =
    "qmsubmit: Usage: qmsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n\n"
    "        Options:\n\n"
    "        -H  Provides extended help information.\n\n"
    "        -?  Provides a short usage message.\n\n"
    "        -v  Outputs the name of the command, release number, service level,\n"
    "        service level date, and operating system used to build the command.\n\n"
    "        -q  Specifies quiet mode: print no messages other than error messages.\n\n"
    "        -X  Specifies a blank-delimited list of cluster names or \n"
    "            the reserved word, any.\n"
    "            where:\n"
    "                - a single cluster name indicates that the job is \n"
    "                  to be submitted to that cluster.\n"
    "                - a list of multiple cluster names indicates that the\n"
    "                  job is be submitted to one of the clusters specified\n"
    "                  with the installation exit CLUSTER_METRIC\n"
    "                  choosing from the list.\n"
    "                - the reserved word, any, indicates that the job\n"
    "                  is to be submitted to any cluster defined by the\n"
    "                  installation exit CLUSTER_METRIC.\n\n"
    "        cmdfile\n\n"
    "        Is the name of the job command file containing Quarrymill commands.\n\n"
    "        -   Specifies that Quarrymill commands that would normally be in the\n"
    "\t    job command file are read from stdin. When entry is complete, press\n"
    "\t    Ctrl-D to end the input.\n\n"
    "        qmsubmit submits a job to Quarrymill to be dispatched based upon job\n"
    "        requirements in the job command file.\n\n"
    "        You can submit both Quarrymill jobs and NQS jobs. To submit NQS jobs,\n"
    "        the job command file must contain the shell script to be submitted to\n"
    "        the NQS node.\n\n";

// What one run left behind. The status is the value handed back by run_tool or TestProcess::wait,
// not the exit code, so tests compare code(), which decodes it. It stays -1 until a run has filled
// it in.
struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
  int code() const { return schedd_run::exit_code(status); }
};

// Streamed into the expectations so that a failure shows the exit code and both outputs together,
// whichever of them was wrong.
std::string all_of(const CommandRun& run) {
  return "exit " + std::to_string(run.code()) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

// Gives each test the three job command files and a way to run the command. Tests call start()
// themselves, because one of them needs a configuration with no daemon running. Job numbers begin
// at 1 in each test and go up with each job stored, so the expected number tells how many
// submissions came before.
class QmsubmitRun : public ScheddRunWorld {
 protected:
  void SetUp() override {
    ScheddRunWorld::SetUp();
    // A fatal assertion in the base SetUp only leaves that function; without this check the set-up
    // would go on in a half-built world.
    if (HasFatalFailure()) return;
    // The second user reads the configuration and the job command files.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // The case of a schedd on the command's own machine; QmsubmitThroughMaster below covers the
    // value false. It has to be set before a test calls start() or write_config().
    keywords_["SCHEDD_RUNS_HERE"] = "true";
    one_ = dir_.write("one.cmd", kOne);
    two_ = dir_.write("two.cmd", kTwo);
    bad_ = dir_.write("bad.cmd", kBad);
    for (const std::string& file : {one_, two_, bad_}) chmod(file.c_str(), 0644);
  }

  // Runs qmsubmit (through the shell when a pipe is wanted) to its end.
  CommandRun qmsubmit(const std::vector<std::string>& arguments, const std::string& name = "qmsubmit") {
    // The words go to the program without a shell, so nothing in them is expanded or split. The
    // name picks the output files, and runs that share a name reuse them.
    std::vector<std::string> argv = {QM_QMSUBMIT_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_argv(argv, name);
  }
  // Runs the words to their end and only then reads the two files, so the strings in the result
  // outlive a later run under the same name. Text that run_tool leaves in why is added to err,
  // where a test that expects empty or exact error output will trip over it.
  CommandRun run_argv(const std::vector<std::string>& argv, const std::string& name) {
    CommandRun run;
    std::string why;
    run.status = run_tool(argv, name, why);
    run.out = ScratchDir::read(dir_.file(name + ".out"));
    run.err = ScratchDir::read(dir_.file(name + ".err")) + why;
    return run;
  }

  std::string host() const { return schedd_run::full_host(); }
  // The whole expected message, line end included. For example, submitted(2, 2) gives the job
  // "<host>.2" "with 2 job steps", while one step leaves the count out.
  std::string submitted(int number, int steps = 1) const {
    std::string id = "\"" + host() + "." + std::to_string(number) + "\"";
    if (steps < 2) return "qmsubmit: The job " + id + " has been submitted.\n";
    return "qmsubmit: The job " + id + " with " + std::to_string(steps) + " job steps has been submitted.\n";
  }

  std::string one_, two_, bad_;
};

// Three submissions to one schedd, so the numbers 1, 2 and 3 depend on the order of the runs.
TEST_F(QmsubmitRun, JobsAreSubmittedAndReported) {
  ASSERT_TRUE(start());
  CommandRun one = qmsubmit({one_});
  EXPECT_EQ(one.code(), 0) << all_of(one);
  EXPECT_EQ(one.out, submitted(1)) << all_of(one);
  EXPECT_EQ(one.err, "") << all_of(one);

  CommandRun two = qmsubmit({two_});
  EXPECT_EQ(two.code(), 0) << all_of(two);
  EXPECT_EQ(two.out, submitted(2, 2)) << all_of(two);

  CommandRun quiet = qmsubmit({"-q", one_});
  EXPECT_EQ(quiet.code(), 0) << all_of(quiet);
  EXPECT_EQ(quiet.out + quiet.err, "") << all_of(quiet);
  // The quiet run prints nothing, so the schedd's log is the only evidence here that job 3
  // arrived.
  EXPECT_TRUE(schedd_logged("SubmitJob: job " + host() + ".3 of root stored with 1 steps."));
}

// Standard output carries the usual message and standard error the name of the temporary file,
// which is how the test learns what to look for afterwards.
TEST_F(QmsubmitRun, StandardInputGoesThroughAPrivateFileThatIsGoneAfterwards) {
  ASSERT_TRUE(start());
  // The shell is needed for the pipe, and a pipeline's exit status is that of its last command,
  // here qmsubmit. No file ignored.cmd is created, so the success also shows that the word after
  // "-" is not opened.
  CommandRun run = run_argv({"/bin/sh", "-c", std::string("cat ") + one_ + " | " + QM_QMSUBMIT_PROGRAM + " - ignored.cmd"},
                     "piped");
  EXPECT_EQ(run.code(), 0) << all_of(run);
  EXPECT_EQ(run.out, submitted(1)) << all_of(run);
  const std::string prefix = "qmsubmit: Stdin job command file written to \"";
  ASSERT_EQ(run.err.rfind(prefix, 0), 0u) << all_of(run);
  // The prefix ends with a quote itself, so the search for the closing quote starts behind it; the
  // length is the closing position less the prefix. The assertion above guarantees that the prefix
  // is there.
  std::string path = run.err.substr(prefix.size(), run.err.find('"', prefix.size()) - prefix.size());
  EXPECT_EQ(run.err, prefix + path + "\".\n");
  // A result other than 0 means the path can't be reached any more. The next line asks the same of
  // the directory, found by cutting the path at its last slash.
  EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
  EXPECT_NE(access(path.substr(0, path.rfind('/')).c_str(), F_OK), 0) << path;
  // The job read from standard input is named as such.
  EXPECT_TRUE(schedd_logged("SubmitJob: job " + host() + ".1 of root stored"));
}

// A good, a bad and a good file in turn: the last one gets number 2, so the refused file used up
// no number.
TEST_F(QmsubmitRun, ARefusedFileSendsNothingAndTheNextJobTakesTheNextNumber) {
  ASSERT_TRUE(start());
  ASSERT_EQ(qmsubmit({one_}).out, submitted(1));
  CommandRun bad = qmsubmit({bad_});
  EXPECT_NE(bad.code(), 0) << all_of(bad);
  EXPECT_EQ(bad.out, "") << all_of(bad);
  // The parser's one message, as a user message (no log header), names the file and the keyword.
  EXPECT_EQ(bad.err.rfind("qmsubmit: 4071-", 0), 0u) << all_of(bad);
  EXPECT_NE(bad.err.find("bad.cmd"), std::string::npos) << all_of(bad);
  EXPECT_NE(bad.err.find("no_such_keyword"), std::string::npos) << all_of(bad);
  // Guards the subtraction below: with a shorter text the unsigned difference would wrap to a huge
  // position and substr would throw instead of failing the test.
  ASSERT_GE(bad.err.size(), std::string(kNotSubmitted).size());
  EXPECT_EQ(bad.err.substr(bad.err.size() - std::string(kNotSubmitted).size()), kNotSubmitted) << all_of(bad);
  EXPECT_EQ(qmsubmit({one_}).out, submitted(2));
}

// The dump and the message share standard output, so the test first cuts the job section out and
// then checks what follows it.
TEST_F(QmsubmitRun, PrintDumpsTheSubmittedJobWithItsNumberAndScheddHost) {
  ASSERT_TRUE(start());
  CommandRun run = qmsubmit({"-P", two_});
  EXPECT_EQ(run.code(), 0) << all_of(run);
  // The same line opens and closes the job section. Different first and last positions therefore
  // prove that both are there, and the cut runs from the start of the first to the end of the
  // last.
  const std::string banner = "---------- print_job        ----------\n";
  size_t first = run.out.find(banner);
  size_t last = run.out.rfind(banner);
  ASSERT_NE(first, std::string::npos) << all_of(run);
  ASSERT_NE(first, last) << all_of(run);
  std::string dump = run.out.substr(first, last + banner.size() - first);
  EXPECT_NE(dump.find("Job::number               :1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Job::scheddHost           :" + host() + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Job::stepCount            :2\n"), std::string::npos) << dump;
  // Two steps with an opening and a closing line each make 4.
  EXPECT_EQ(count_of(dump, "---------- print_step       ----------\n"), 4) << dump;
  EXPECT_NE(dump.find("Step::name                :second\n"), std::string::npos) << dump;
  // The dump comes before the message.
  EXPECT_EQ(run.out.substr(last + banner.size()), submitted(1, 2)) << all_of(run);
}

TEST_F(QmsubmitRun, ASecondUsersJobBelongsToThatUser) {
  ASSERT_TRUE(start());
  // The "--" ends runuser's own options, so the program and its file are passed on untouched.
  // Switching the user this way needs root.
  CommandRun run = run_argv({"/usr/sbin/runuser", "-u", "nobody", "--", QM_QMSUBMIT_PROGRAM, one_}, "nobody");
  EXPECT_EQ(run.code(), 0) << all_of(run);
  EXPECT_EQ(run.out, submitted(1)) << all_of(run);
  // The command's message doesn't name the user, so ownership is read from the schedd's own
  // listing.
  std::string listing = schedd_client({"--query", "--flags", "1"});
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The user id comes from the password database because it differs between systems. The blanks at
  // both ends keep a number such as 99 from matching inside 999.
  std::string owner = " user=nobody uid=" + std::to_string(nobody->pw_uid) + " ";
  EXPECT_NE(listing.find("job " + host() + ".1 "), std::string::npos) << listing;
  EXPECT_NE(listing.find(owner), std::string::npos) << listing;
}

// The words after -X up to the command file are the clusters; the last word is still taken as the
// file.
TEST_F(QmsubmitRun, AClusterListIsRefusedNamingTheClusters) {
  ASSERT_TRUE(start());
  CommandRun run = qmsubmit({"-X", "c1", "c2", one_});
  EXPECT_NE(run.code(), 0) << all_of(run);
  EXPECT_EQ(run.err.rfind("qmsubmit: 4071-390", 0), 0u) << all_of(run);
  // Each cluster name is followed by a blank in the message, the last one too, hence the blank
  // before the closing quote.
  EXPECT_NE(run.err.find("\"c1 c2 \""), std::string::npos) << all_of(run);
  EXPECT_NE(run.err.find(kNotSubmitted), std::string::npos) << all_of(run);
  // An inherited selection never applies.
  setenv("QM_CLUSTER_LIST", "elsewhere", 1);
  // The child inherits the variable set above, which is removed right after the run so that later
  // tests don't see it. Number 1 for this job shows that the refused one took none.
  CommandRun plain = qmsubmit({one_}, "plain");
  unsetenv("QM_CLUSTER_LIST");
  EXPECT_EQ(plain.out, submitted(1)) << all_of(plain);
}

TEST_F(QmsubmitRun, NoScheddMeansNoConnectionAndAnExitCodeThatIsNotZero) {
  write_config();  // nothing runs
  CommandRun run = qmsubmit({one_});
  EXPECT_NE(run.code(), 0) << all_of(run);
  EXPECT_NE(run.err.find("4071-392"), std::string::npos) << all_of(run);
  // The message has to name the host on which the schedd was expected, here this machine.
  EXPECT_NE(run.err.find("\"" + host() + "\""), std::string::npos) << all_of(run);
  EXPECT_NE(run.err.find(kNotSubmitted), std::string::npos) << all_of(run);
}

// The command line alone: no daemon is asked.
struct LineCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::vector<std::string> arguments;
  int exit_code;
  const char* out;  // exactly, or null for the version line
  // The word "help" stands for the long help in the same way; other text is compared as it is.
  const char* err;  // exactly; "usage" for the short usage
};

// Needs none of the worlds above: each case makes its own scratch directory and process.
class QmsubmitLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(QmsubmitLine, PrintsAndExits) {
  const LineCase& c = GetParam();
  ScratchDir dir;
  TestProcess process;
  std::vector<std::string> argv = {QM_QMSUBMIT_PROGRAM};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  std::string why;
  ASSERT_EQ(process.start(argv, dir.file("out"), dir.file("err"), why), 0) << why;
  CommandRun run;
  // Waits for the end before the files are read, as their contents are complete only then.
  run.status = process.wait(60000);
  run.out = ScratchDir::read(dir.file("out"));
  run.err = ScratchDir::read(dir.file("err"));
  EXPECT_EQ(run.code(), c.exit_code) << all_of(run);
  // The version line is checked only at its start and its end; what lies between is left open.
  if (c.out == nullptr) {
    EXPECT_EQ(run.out.rfind("qmsubmit ", 0), 0u) << all_of(run);
    EXPECT_NE(run.out.find("  131\n"), std::string::npos) << all_of(run);
  } else {
    EXPECT_EQ(run.out, c.out) << all_of(run);
  }
  // Copied into a string so that the comparisons below compare text and not addresses.
  std::string err = c.err;
  if (err == "usage") err = kUsage;
  if (err == "help") err = kHelp;
  EXPECT_EQ(run.err, err) << all_of(run);
}

// A new case needs only a line here. In the NotAscii case the full stop ends the escape \xa9; a
// hexadecimal digit right after it would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, QmsubmitLine,
    ::testing::Values(LineCase{"NoArgument", {}, 1, "", "usage"}, LineCase{"Version", {"-v"}, 0, nullptr, ""},
                      // Any word beginning with -v, looked for before everything else.
                      LineCase{"LongVersionWordAfterAnOption", {"-q", "-version"}, 0, nullptr, ""},
                      // The word after -p is not examined; -p itself is a usage error.
                      LineCase{"VersionAfterP", {"-p", "-v"}, 1, "", "usage"},
                      LineCase{"QuestionMark", {"-?"}, 0, "", "usage"}, LineCase{"Help", {"-H"}, 0, "", "help"},
                      LineCase{"UnknownOption", {"-k", "one.cmd"}, 1, "", "usage"},
                      LineCase{"TenArguments", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, 1, "", "usage"},
                      // -X as the last word names no job command file: a usage error.
                      LineCase{"XLast", {"-X"}, 1, "", "usage"},
                      // -X and a single word: no job command file either.
                      LineCase{"XWithOneWord", {"-X", "c1"}, 1, "", "usage"},
                      LineCase{"QuietAlone", {"-q"}, 1, "", "usage"},
                      LineCase{"NotAscii", {"caf\xc3\xa9.cmd"}, 1, "",
                               "qmsubmit: 4071-297 The arguments of this command contain characters not in the ASCII "
                               "character set. Exiting.\n"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// With SCHEDD_RUNS_HERE false the job goes to the schedd the master of the active central manager
// names: the master here runs the negotiator and the schedd; the command's own configuration
// (the same ports) says that no schedd runs on its machine.
class QmsubmitThroughMaster : public master_test::DaemonsWorld {};

// Works with two configurations: the daemons run with SCHEDD_RUNS_HERE true, the command with a
// copy that says false. The daemons must be up before the command runs, and the changed copy is a
// separate file so that the master's own stays as it was.
TEST_F(QmsubmitThroughMaster, TheJobGoesToTheScheddThatFifteenNames) {
  keywords_["CENTRAL_MANAGER_LIST"] = master_test::this_host();
  keywords_["SCHEDD_RUNS_HERE"] = "true";
  keywords_["SCHEDD_LOG"] = dir_.file("log/SchedLog");
  keywords_["SCHEDD_DEBUG"] = "D_FULLDEBUG";
  keywords_["NEGOTIATOR_LOG"] = dir_.file("log/NegotiatorLog");
  admin_text_ = "[machine " + master_test::this_host() + "]\nschedd_host = true\n";
  write_config();
  std::string master_config = write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  std::map<std::string, master_test::Child> seen;
  ASSERT_TRUE(wait_children({"Qmill_negotiator", "Qmill_schedd"}, seen));
  std::string job = dir_.write("one.cmd", kOne);

  // The command's configuration: the same cluster, no schedd on this machine.
  std::string text = ScratchDir::read(master_config);
  // Relies on the exact spelling that write_config produces; the assertion stops the test if the
  // line looks different, since the command would then take the local way unnoticed.
  size_t at = text.find("SCHEDD_RUNS_HERE = true");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, std::string("SCHEDD_RUNS_HERE = true").size(), "SCHEDD_RUNS_HERE = false");
  std::string command_config = dir_.write("command_config", text);
  std::string full = schedd_run::full_host();
  std::string printed;
  // Each attempt starts the command afresh, and printed keeps the output of the latest one for the
  // checks and the failure message.
  EXPECT_TRUE(eventually(
      [&] {
        TestProcess command;
        std::string why;
        setenv("QMILL_CONFIG", command_config.c_str(), 1);
        if (command.start({QM_QMSUBMIT_PROGRAM, job}, dir_.file("qmsubmit.out"), dir_.file("qmsubmit.err"), why) != 0) {
          return false;
        }
        command.wait(60000);
        printed = ScratchDir::read(dir_.file("qmsubmit.out")) + ScratchDir::read(dir_.file("qmsubmit.err"));
        // Until the negotiator counts the schedd as up the master names none.
        return printed.find("has been submitted") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << printed << log();
  // The text stops after the dot because the job number isn't what is tested here.
  EXPECT_NE(printed.find("qmsubmit: The job \"" + full + "."), std::string::npos) << printed;
  EXPECT_NE(ScratchDir::read(dir_.file("log/SchedLog")).find("SubmitJob: job " + full + "."), std::string::npos);
  // Shows that the master was really asked, which a job stored by the schedd alone wouldn't prove.
  EXPECT_NE(log().find("Transaction 15 starting."), std::string::npos) << log();
  EXPECT_EQ(master_test::exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

}  // namespace
