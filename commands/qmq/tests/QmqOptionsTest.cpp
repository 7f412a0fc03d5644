// qmq's command line as a program: each refused combination of options prints its message (and
// the usage line where the rules want it) on standard output and ends with 1; -?, -H and -v end
// with 0. No daemon is asked but by -s, whose central manager cannot be reached.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "MungeFixture.h"
#include "ScratchDir.h"

namespace {

// The usage text with its final newline, compared character by character with what the program
// prints. The tables below append it to the message of each refusal that ends in the usage line,
// and the help text has to begin with it.
const std::string kUsage =
    "Usage: qmq [ -? ] [ -H ] [ -v ] [ -x [ -d ] ] [ -s ] [ -l ] [ -w ] [ -X {cluster_list | all} ] "
    "[ -j joblist | joblist ] [ -u userlist ] [ -h hostlist ] [ -c classlist ] [ -R reservationlist ] "
    "[ -f category_list ] [ -r category_list ] [ -b ]\n";

// What one run left behind. The code stays -1 unless the program ended by itself; the tables
// expect 0 or 1, so a program that did not start or died by a signal cannot pass for a refusal.
struct Printed {
  int code = -1;
  std::string out;
  std::string err;
};

class QmqCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration that reads cleanly; its central manager is never asked.
    std::string admin = dir_.write("Qmill_admin", "");
    std::string config = dir_.write("Qmill_config", "ADMIN_FILE = " + admin + "\nLOG = " + dir_.path() +
                                                        "\nCENTRAL_MANAGER_LIST = otherhost.invalid\n");
    // The third argument replaces a value that is already set, so a configuration named in the
    // developer's own environment does not decide these tests. It has to be set before the program
    // is started.
    setenv("QMILL_CONFIG", config.c_str(), 1);
  }

  // Runs the program once and collects its exit code and both streams through files in the scratch
  // directory. The program's path is put first as argv[0], so callers give only the options.
  Printed qmq(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {QM_QMQ_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    TestProcess process;
    std::string why;
    Printed printed;
    if (process.start(argv, dir_.file("qmq.out"), dir_.file("qmq.err"), why) != 0) {
      // A failed start leaves out empty and the code at -1; the reason travels in err, which the
      // table tests print when the output differs.
      printed.err = why;
      return printed;
    }
    int status = process.wait(60000);
    // The status holds an exit code only after a normal end; a signal gives -1 here.
    printed.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    printed.out = ScratchDir::read(dir_.file("qmq.out"));
    printed.err = ScratchDir::read(dir_.file("qmq.err"));
    // Each run uses the same two names, so the files go once they are read and the next run cannot
    // be judged by the output of the one before.
    unlink(dir_.file("qmq.out").c_str());
    unlink(dir_.file("qmq.err").c_str());
    return printed;
  }

  ScratchDir dir_;
};

struct OptionCase {
  std::vector<std::string> arguments;
  std::string out;
  int code;
};

// For most conflicting pairs the option read second is named first: -l -r gives "The -r option and
// the -l option", -r -l the reverse. The -X message instead names both -x and -w, whichever was
// given, and has no usage line.
TEST_F(QmqCommandLine, RefusedCombinationsPrintTheirMessageAndEndWithOne) {
  const std::string not_compatible = "qmq: 4071-038 The ";
  const std::string kFormatError =
      "qmq: 4071-271 An error was detected while processing the parameters of the -r or -f option.\n";
  // An invalid category does not end the check of the list: for -r %o %zz %o the program reports
  // %zz, then the second %o as a duplicate, and closes once with the common format error.
  const std::vector<OptionCase> cases = {
      {{"-l", "-r", "%o"}, not_compatible + "-r option and the -l option are not compatible.\n" + kUsage, 1},
      {{"-r", "%o", "-l"}, not_compatible + "-l option and the -r option are not compatible.\n" + kUsage, 1},
      {{"-b", "-l"}, not_compatible + "-l option and the -b option are not compatible.\n" + kUsage, 1},
      {{"-u", "alice", "-s"}, not_compatible + "-s option and the -u option are not compatible.\n" + kUsage, 1},
      {{"-X", "all", "-x"}, not_compatible + "-X option and the -x or -w option are not compatible.\n", 1},
      {{"-l", "-d"},
       "qmq: 4071-039 The -d option is not compatible with any of the following options: -l, -s, -f, -c, -u, -w, "
       "-r, -R or -b.\n" + kUsage,
       1},
      {{"-s"}, "qmq: 4071-255 A job list must be specified if the -s option is used.\n" + kUsage, 1},
      {{"-d"}, "qmq: 4071-416 The -d option must be specified with the -x option.\n", 1},
      {{"-x", "-b"}, "qmq: 4071-176 Internal errors detected. Exiting.\n", 1},
      {{"a.1.0", "-w", "-h", "a", "b"}, "qmq: 4071-279 The -w option only supports a single hostname.\n" + kUsage, 1},
      {{"-w", "-h", "a"}, "qmq: 4071-278 A step id must be specified when the -w and -h options are specified.\n" + kUsage,
       1},
      {{"1.2", "-h", "a"},
       "qmq: 4071-277 The -h option is compatible with a job list only when the -s option is also specified.\n" + kUsage,
       1},
      {{"-u"}, "qmq: 4071-251 No userlist was specified. A userlist is required with the -u option.\n" + kUsage, 1},
      {{"-c", "-u", "alice"}, "qmq: 4071-266 Encountered one or more errors while processing the list of class names.\n",
       1},
      {{"-j", "a.1", "b.2", "-j", "c.3"}, "qmq: 4071-273 A job list can be specified only once.\n" + kUsage, 1},
      {{"-u", "alice", "-j", "a.1"},
       "qmq: 4071-274 A job list can not be specified when a user list has also been specified.\n", 1},
      {{"-j"}, "qmq: 4071-275 An error was detected while processing the list of job names.\n", 1},
      {{"-R", "no-number"},
       "qmq: 4071-252 Encountered one or more errors while processing the list of reservation IDs.\n", 1},
      {{"-u", "m\xc3\xbcller"},
       "qmq: 4071-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n", 1},
      {{"-Q"}, kUsage, 1},
      {{"-f", "%jn", "%jn"},
       "qmq: 4071-293 A duplicate category associated with -f or -r option has been specified.\n" + kFormatError, 1},
      {{"-f", "%zz"}, "qmq: 4071-296 An invalid category associated with -f or -r option has been specified.\n" + kFormatError,
       1},
      {{"-r", "%o", "%zz", "%o"},
       "qmq: 4071-296 An invalid category associated with -f or -r option has been specified.\n"
       "qmq: 4071-293 A duplicate category associated with -f or -r option has been specified.\n" + kFormatError,
       1},
  };
  for (const OptionCase& c : cases) {
    Printed printed = qmq(c.arguments);
    std::string words;
    for (const std::string& word : c.arguments) words += " " + word;
    EXPECT_EQ(printed.out, c.out) << "qmq" << words << "\nstderr: " << printed.err;
    EXPECT_EQ(printed.code, c.code) << "qmq" << words;
  }
}

// -s passes every check and asks the central manager, which cannot be reached. -w asks nothing
// when the cluster does not enforce consumable resources.
TEST_F(QmqCommandLine, OptionsWithoutTheirListingAreRefusedAfterTheChecks) {
  // A message alone does not mean failure: -w and -X print one and end with 0, while -s ends with
  // 1. The host in the -s message is the CENTRAL_MANAGER_LIST value that SetUp wrote.
  const std::vector<OptionCase> cases = {
      {{"-w"}, "qmq: Consumable resources are not being enforced for this cluster.\n", 0},
      {{"-s", "a.1"},
       "qmq: 4071-301 An error occurred while receiving data from the Qmill_negotiator daemon on host "
       "otherhost.invalid.\n",
       1},
      {{"-X", "c1", "c2"}, "qmq: No multicluster environment found.\n", 0},
  };
  for (const OptionCase& c : cases) {
    Printed printed = qmq(c.arguments);
    EXPECT_EQ(printed.out, c.out) << c.arguments[0] << "\nstderr: " << printed.err;
    EXPECT_EQ(printed.code, c.code) << c.arguments[0];
  }
}

TEST_F(QmqCommandLine, UsageHelpAndVersionEndWithZero) {
  Printed usage = qmq({"-?"});
  EXPECT_EQ(usage.out, kUsage);
  EXPECT_EQ(usage.code, 0);

  Printed help = qmq({"-H"});
  EXPECT_EQ(help.code, 0);
  // With position 0, rfind can match only at the very start, so this tests a prefix; the searches
  // with find below accept their text anywhere.
  EXPECT_EQ(help.out.rfind(kUsage + "\nOptions:\n -?  Provides a short usage message.\n\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("     %R     Reservation ID\n     %X     Scheduling Cluster\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find(" -b\n\n     Displays a summary listing of jobs with jobtype=orbis"), std::string::npos);

  Printed version = qmq({"-v"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("qmq              ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("  131\n"), std::string::npos) << version.out;
}

}  // namespace
