// The master's start across processes: the version line, the options, the root check, a master
// run set-user-id by another user, daemons already running, the background start and -V.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "MasterTestSupport.h"
#include "VersionLine.h"

namespace master_test {
namespace {

// Launches the master with different options and under different users, then checks its exit
// status, its messages and whether its ports were left alone. Most tests use run from the shared
// fixture; where the caller's identity matters, run_as changes the user in a forked child, and
// SetUidMaster builds on it with a root-owned set-user-id copy. Tests that must change users are
// skipped without root. The background tests rely on run returning when the invoking process ends,
// which is not the end of the master itself.
constexpr const char* kUsage = "Usage: Qmill_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n";

bool is_root() { return geteuid() == 0; }

// Runs the program as the user (uid and gid) with its output in files: its wait status.
int run_as(uid_t uid, gid_t gid, const std::vector<std::string>& argv, const std::string& out_path,
           const std::string& err_path) {
  // Pointers into the strings of argv, which outlive the execv call. The list must start with the
  // program's path, and execv needs the null at the end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Opened before the fork, under the test's own identity, because the other user may have no
  // right to create files there. The close-on-exec flag is not passed on by dup2, so the program
  // gets only descriptors 1 and 2.
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    // The user id must change last: once it is given up, the process may no longer change its
    // groups. The codes 125 and 127 keep a failed preparation or exec apart from the master's own
    // status of 1.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out);
  close(err);
  // Stays -1 if waitpid fails, so that a lost child is not taken for a successful one.
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(MasterWorld, VersionIsOneLineWithoutReadingTheConfiguration) {
  // Points at a file that does not exist, so a master that tried to read its configuration would
  // not get to status 0.
  setenv("QMILL_CONFIG", dir_.file("missing").c_str(), 1);
  RunResult r = run({"-v"});
  EXPECT_EQ(r.code(), 0) << r.err;
  ASSERT_EQ(count_of(r.out, "\n"), 1) << r.out;
  EXPECT_EQ(r.out, expected_version_line("Qmill_master"));
  EXPECT_EQ(QM_BUILD_PLATFORM, this_machine_platform());
}

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class MasterUsage : public MasterWorld, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(MasterUsage, WritesTheUsageAndExitsOne) {
  write_config();
  RunResult r = run(GetParam().arguments);
  EXPECT_EQ(r.code(), 1) << r.err;
  EXPECT_NE(r.err.find(kUsage), std::string::npos) << r.err;
  EXPECT_FALSE(tcp_port_taken(port("MASTER_STREAM_PORT")));
}

// The options in SixOptions are each valid alone, so only their number can cause the refusal.
// NotAnOption lacks the dash, and DirectoryWithoutValue ends where the value of -C should follow.
INSTANTIATE_TEST_SUITE_P(
    Options, MasterUsage,
    ::testing::Values(UsageCase{"UnknownOption", {"-f", "-x"}}, UsageCase{"NotAnOption", {"-f", "n"}},
                      UsageCase{"SixOptions", {"-f", "-n", "-q", "-n", "-q", "-n"}},
                      UsageCase{"DirectoryWithoutValue", {"-f", "-C"}},
                      UsageCase{"DashAlone", {"-f", "-"}},
                      // In the background too: the invoking process reports the failed start.
                      UsageCase{"BackgroundUnknownOption", {"-x"}}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

TEST_F(MasterWorld, AnOrdinaryUserIsRefusedAndNothingIsBound) {
  // Only root can take on another user's ids, so run_as would end with 125 for anyone else.
  if (!is_root()) GTEST_SKIP() << "needs root to run the master as another user";
  write_config();
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  int status = run_as(nobody->pw_uid, nobody->pw_gid, {kMaster, "-f"}, dir_.file("user.out"), dir_.file("user.err"));
  EXPECT_EQ(exit_code(status), 1);
  EXPECT_NE(ScratchDir::read(dir_.file("user.err"))
                .find("The Qmill_master binary must be owned by root and have its set-user-id bit set.\n"),
            std::string::npos)
      << ScratchDir::read(dir_.file("user.err"));
  // Both ports are probed, since the refusal must come before either listener is opened.
  EXPECT_FALSE(tcp_port_taken(port("MASTER_STREAM_PORT")));
  EXPECT_FALSE(udp_port_taken(port("MASTER_DGRAM_PORT")));
}

// A set-user-id copy started by nobody: the caller's environment (QMILL_CONFIG among it) is not
// used, and -C and -t, which would choose what root reads and where it writes, are refused.
class SetUidMaster : public MasterWorld {
 protected:
  void SetUp() override {
    MasterWorld::SetUp();
    if (!is_root()) GTEST_SKIP() << "needs root to make a set-user-id program";
    std::string copy = dir_.file("bin/Qmill_master");
    std::filesystem::create_directories(dir_.file("bin"));
    // Sets the mode explicitly, as a strict umask could keep nobody from entering the directory
    // and reaching the copy.
    chmod(dir_.file("bin").c_str(), 0755);
    std::filesystem::copy_file(kMaster, copy);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    // Must follow the chown, because changing the owner of an executable clears its set-user-id
    // bit.
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    copy_ = copy;
    nobody_ = getpwnam("nobody");
    ASSERT_NE(nobody_, nullptr);
    write_config();
  }

  // Puts the path of the copy in front of the arguments and packs the outcome like run does. The
  // output files are truncated on each call, so a result never holds text from an earlier one.
  RunResult run_by_nobody(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {copy_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunResult r;
    r.status = run_as(nobody_->pw_uid, nobody_->pw_gid, argv, dir_.file("suid.out"), dir_.file("suid.err"));
    r.out = ScratchDir::read(dir_.file("suid.out"));
    r.err = ScratchDir::read(dir_.file("suid.err"));
    return r;
  }

  std::string copy_;
  // Points to storage owned by the C library; another password lookup in this process may
  // overwrite it.
  struct passwd* nobody_ = nullptr;
};

TEST_F(SetUidMaster, ReadsTheDefaultConfigurationNotTheCallersOne) {
  // With a default configuration present the start might not fail, and the failure is what names
  // the path that was read.
  if (access("/etc/qmill/Qmill_config", F_OK) == 0) GTEST_SKIP() << "this machine has a configuration of its own";
  RunResult r = run_by_nobody({"-f"});
  EXPECT_EQ(r.code(), 1) << r.err;
  EXPECT_NE(r.err.find("/etc/qmill/Qmill_config"), std::string::npos) << r.err;
  // The caller's own path must not appear at all, which shows that QMILL_CONFIG was ignored and
  // not just tried first.
  EXPECT_EQ(r.err.find(dir_.file("Qmill_config")), std::string::npos) << r.err;
  EXPECT_FALSE(tcp_port_taken(port("MASTER_STREAM_PORT")));
}

TEST_F(SetUidMaster, RefusesTheDirectoryAndTerminalOptions) {
  // -C comes with a value here, so the usage text is an answer to the option itself and not to a
  // missing value. The option under test is at index 1, after -f.
  for (std::vector<std::string> arguments : {std::vector<std::string>{"-f", "-C", dir_.path()},
                                             std::vector<std::string>{"-f", "-t"}}) {
    RunResult r = run_by_nobody(arguments);
    EXPECT_EQ(r.code(), 1) << arguments[1] << ": " << r.err;
    EXPECT_NE(r.err.find(kUsage), std::string::npos) << arguments[1] << ": " << r.err;
  }
}

TEST_F(MasterWorld, DaemonsAlreadyRunningAreListedAndNothingStarts) {
  write_config();
  // Plain sockets held by the test stand in for two running daemons, so the master must go by the
  // ports. The schedd port is left free, which is why that daemon must not be listed.
  HeldPort startd(port("STARTD_STREAM_PORT"), SOCK_STREAM);
  HeldPort master(port("MASTER_STREAM_PORT"), SOCK_STREAM);
  ASSERT_TRUE(startd.ok() && master.ok());
  RunResult r = run({"-f"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_TRUE(holds_in_order(r.err, {"Quarrymill is already running on this machine.\n",
                                     "The following daemons must be killed before startup can continue:\n",
                                     "\tQmill_startd\n", "\tQmill_master\n", "Quarrymill not started.\n"}));
  EXPECT_EQ(count_of(r.err, "Quarrymill is already running"), 1);
  EXPECT_EQ(r.err.find("\tQmill_schedd"), std::string::npos);
  EXPECT_FALSE(udp_port_taken(port("MASTER_DGRAM_PORT")));
}

TEST_F(MasterWorld, BackgroundStartReleasesTheInvokerOnceTheMasterServes) {
  write_config();
  RunResult r = run({});
  ASSERT_EQ(r.code(), 0) << r.err;
  // Released only once the listeners are open: the ports are held at this point already.
  EXPECT_TRUE(tcp_port_taken(port("MASTER_STREAM_PORT")));
  EXPECT_TRUE(udp_port_taken(port("MASTER_DGRAM_PORT")));
  EXPECT_NE(r.out.find("CentralManager = otherhost.invalid\n"), std::string::npos) << r.out;
  // The process that run waited for has ended, so the serving master has to be found separately
  // and stopped by its process id.
  pid_t master = background_master();
  ASSERT_GT(master, 0);
  EXPECT_EQ(exit_code(stop_adopted(master, SIGTERM)), 0);
  EXPECT_TRUE(wait_log("Received SIGTERM, shutting down master...\n"));
}

TEST_F(MasterWorld, BackgroundStartThatFailsIsSeenToFail) {
  keywords_["QMILL_ADMIN"] = "";
  write_config();
  RunResult r = run({});
  // The error arises in the background start, yet the invoking process must pass it on through its
  // own status and error output.
  EXPECT_EQ(r.code(), 1) << r.err;
  EXPECT_NE(r.err.find("QMILL_ADMIN not specified in config file\n"), std::string::npos) << r.err;
  EXPECT_TRUE(children_named("Qmill_master").empty());
}

TEST_F(MasterWorld, VersionReportRunsEachProgramWithoutAShellAndStartsNothing) {
  std::filesystem::create_directories(dir_.file("bin"));
  // Writes an executable script into bin and returns its path for use as a keyword value. The
  // scripts echo their first argument, which shows that each program was called with -v.
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = dir_.write("bin/" + name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  };
  keywords_["KBDD"] = script("Qmill_kbdd", "echo \"kbdd says $1\"\n");
  // The space tests that a path stays one word: the report must name the whole path, not its first
  // half.
  keywords_["NEGOTIATOR"] = dir_.file("bin/missing negotiator");
  keywords_["BIN"] = dir_.file("bin");
  // No keyword names qmq; it is expected to be found through the BIN directory.
  script("qmq", "echo \"qmq says $1\"\n");
  // A name with shell syntax is one argument word, never a command line.
  keywords_["SCHEDD"] = script("Qmill_schedd;touch", "echo \"schedd says $1\"\n");
  write_config();
  RunResult r = run({"-f", "-V"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_TRUE(holds_in_order(r.out, {"***********************************************\n", "Qmill_master     ",
                                     "kbdd says -v\n", "schedd says -v\n", "qmq says -v\n"}));
  // The report's lines, these among them, go to standard output.
  EXPECT_NE(r.out.find(dir_.file("bin/missing negotiator") + " -v cannot be run"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(dir_.file("bin/qmcancel") + " -v cannot be run: No such file or directory\n"),
            std::string::npos)
      << r.out;
  // An exact total, with qmcancel above among them. It changes when the set of reported programs
  // changes or when another of them is given a script in bin.
  EXPECT_EQ(count_of(r.out, " -v cannot be run: No such file or directory\n"), 17) << r.out;
  // A daemon without a configured program gets a line of its own, different from one whose program
  // is missing.
  EXPECT_TRUE(holds_in_order(r.out, {"STARTD names no program; its version cannot be shown.\n",
                                     "STARTER names no program; its version cannot be shown.\n"}));
  EXPECT_FALSE(tcp_port_taken(port("MASTER_STREAM_PORT")));
}

}  // namespace
}  // namespace master_test
