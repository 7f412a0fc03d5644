// A running master across processes: the start-up report, its ports, SIGHUP, SIGTERM and SIGQUIT,
// the refused configurations, a listener that cannot open, and the administrator's start-up
// script.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "MasterTestSupport.h"

namespace master_test {
namespace {

// Runs the master as a separate process and judges it from outside, by its output, log, exit
// status and ports. A test first sets keywords_, admin_text_ or the environment, then calls
// write_config, and only then launches the program. A master meant to stay up goes through start,
// wait_serving and stop; one meant to refuse goes through run, which hands back its status and
// output. The parameterised suites feed one test body from a table of cases, and StartupScript
// adds a temporary product user whose home holds the script.
TEST_F(MasterWorld, ForegroundReportsAndServesBothPorts) {
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  std::string text = out();
  // The 12 characters of the name and 5 spaces of padding make the 17 compared. If the output is
  // shorter or empty, substr returns what there is and the comparison fails without throwing.
  EXPECT_EQ(text.substr(0, 17), "Qmill_master     ") << text;
  EXPECT_TRUE(holds_in_order(text, {"131\n", "CentralManager = otherhost.invalid\n"}));
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 30000)), 0);
  EXPECT_NE(log().find("Received SIGTERM, shutting down master...\n"), std::string::npos) << log();
}

TEST_F(MasterWorld, HangupRereadsTheConfiguration) {
  keywords_["MASTER_DEBUG"] = "D_FULLDEBUG";
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  // One more than the ceiling of 120, so a single reread has to show both steps: 121 as read, then
  // the reduction to 120.
  keywords_["RESTARTS_PER_HOUR"] = "121";
  write_config();
  ASSERT_EQ(master_.signal(SIGHUP), 0);
  ASSERT_TRUE(wait_log("Leaving Master::init_params\n"));
  EXPECT_TRUE(holds_in_order(log(), {"Received SIGHUP. Rereading configuration files...\n",
                                     "CONFIG - Master::init_params - RestartsPerHour = 121\n",
                                     "Reduced RESTARTS_PER_HOUR to 120\n"}));
  // The start-up report is not repeated.
  EXPECT_EQ(count_of(out(), "CentralManager = "), 1);
  // The reread must not cost the master its listeners, so they are probed again after it.
  EXPECT_TRUE(wait_serving());
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 30000)), 0);
}

// A keyword the configuration does not set takes its default silently; a value given that is
// out of range is warned about, with the default named.
struct PolicyCase {
  const char* name;
  const char* limit_policy;  // null: not set
  // Must be false when limit_policy is null, because the warned branch appends limit_policy to a
  // std::string.
  bool warned;
};

// GoogleTest finds this overload through the namespace of the type and prints the case name on a
// failure; without it the message would show the raw bytes of the struct.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class MasterLimitPolicy : public MasterWorld, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(MasterLimitPolicy, WarnsOnlyAboutAValueGiven) {
  if (GetParam().limit_policy != nullptr) keywords_["JOB_LIMIT_POLICY"] = GetParam().limit_policy;
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  // The first reading comes before the log opens: its lines are on the standard error and in the log.
  std::string text = err() + log();
  const char* warning = "WARNING: Value specified for JOB_LIMIT_POLICY (";
  if (GetParam().warned) {
    // For the Zero case the first line becomes "WARNING: Value specified for JOB_LIMIT_POLICY (0)
    // is invalid". The prefix is made a std::string because two plain C strings cannot be joined
    // with +.
    EXPECT_TRUE(holds_in_order(text, {std::string(warning) + GetParam().limit_policy + ") is invalid\n",
                                      "         Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n",
                                      "         will be used\n\n"}))
        << text;
  } else {
    // Counts any warning, not just the one for this keyword, so the rest of the written
    // configuration has to be free of warnings too.
    EXPECT_EQ(count_of(text, "WARNING"), 0) << text;
  }
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 30000)), 0);
}

// Zero and -4 are given but out of range, 60 is in range, and Absent leaves the keyword out. The
// lambda turns the case name into the test's suffix, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, MasterLimitPolicy,
                         ::testing::Values(PolicyCase{"Absent", nullptr, false}, PolicyCase{"Zero", "0", true},
                                           PolicyCase{"Negative", "-4", true}, PolicyCase{"Valid", "60", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StopCase {
  const char* name;
  std::vector<int> signals;
  // Text the log must contain. The two-signal cases use only the start of the line, so they do not
  // depend on how the second signal is reported.
  const char* line;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class MasterStops : public MasterWorld, public ::testing::WithParamInterface<StopCase> {};

TEST_P(MasterStops, EndsWithStatusZero) {
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  // The signals follow each other without a wait. A second one may arrive during the shutdown,
  // merge with an equal signal still pending, or find the master already ending, so the result of
  // signal is not checked and the exit status must be 0 in each case.
  for (int signal_number : GetParam().signals) master_.signal(signal_number);
  int status = master_.wait(30000);
  EXPECT_EQ(exit_code(status), 0) << status << "\n" << log();
  EXPECT_NE(log().find(GetParam().line), std::string::npos) << log();
  // Checked after wait has returned, when the port must have been given up with the process.
  EXPECT_FALSE(tcp_port_taken(port("MASTER_STREAM_PORT")));
}

// The default action of SIGTERM and SIGQUIT is to kill the process, which would give no exit
// status of 0; passing therefore needs the master to catch them and end by itself.
INSTANTIATE_TEST_SUITE_P(Signals, MasterStops,
                         ::testing::Values(StopCase{"Term", {SIGTERM}, "Received SIGTERM, shutting down master...\n"},
                                           StopCase{"Quit", {SIGQUIT}, "Received SIGQUIT, shutting down master...\n"},
                                           StopCase{"TermTwice", {SIGTERM, SIGTERM}, "Received SIGTERM"},
                                           StopCase{"TermThenQuit", {SIGTERM, SIGQUIT}, "Received SIGTERM"}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// SIGINT restarts the daemons; the master and its listeners stay.
TEST_F(MasterWorld, InterruptKeepsTheMasterServing) {
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  ASSERT_EQ(master_.signal(SIGINT), 0);
  // Waiting for this line comes before the port check. Without it, wait_serving could succeed on a
  // master that had not yet taken the signal.
  ASSERT_TRUE(wait_log("Received SIGINT. Killing and restarting all daemons...\n"));
  EXPECT_TRUE(wait_serving());
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 30000)), 0);
}

struct QuietCase {
  const char* name;
  const char* option;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class MasterQuiet : public MasterWorld, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(MasterQuiet, PrintsNoReportAndServes) {
  write_config();
  ASSERT_TRUE(start({"-f", GetParam().option}));
  // The output is read only once the master serves. Right after start it could still be empty
  // whatever the option, and the check would prove nothing.
  ASSERT_TRUE(wait_serving());
  EXPECT_EQ(out(), "");
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 30000)), 0);
}

INSTANTIATE_TEST_SUITE_P(Options, MasterQuiet,
                         ::testing::Values(QuietCase{"Quiet", "-q"}, QuietCase{"NoStart", "-n"},
                                           QuietCase{"NoStartQuiet", "-nq"}),
                         [](const ::testing::TestParamInfo<QuietCase>& info) { return info.param.name; });

// -nq is -n: the report, and with it the START_DAEMONS check, is skipped.
TEST_F(MasterWorld, CharactersAfterTheOptionLetterAreIgnored) {
  // A master that makes the START_DAEMONS check refuses to start with this value, so serving under
  // -nq shows that the check was skipped.
  keywords_["START_DAEMONS"] = "false";
  write_config();
  ASSERT_TRUE(start({"-f", "-nq"}));
  ASSERT_TRUE(wait_serving());
  // The first master has to be gone before the second run, which uses the same configuration and
  // ports and would otherwise be refused because daemons are already running.
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 30000)), 0);
  // The counterpart: with the same configuration, -q silences the report but keeps the check. If
  // -nq were read as -q, the first start would have failed like this one.
  RunResult quiet = run({"-f", "-q"});
  EXPECT_EQ(quiet.code(), 1);
  EXPECT_NE(quiet.err.find("START_DAEMONS flag was set to False.  Exiting.\n"), std::string::npos) << quiet.err;
}

// One configuration or environment the master must refuse. An empty keyword value is written as
// empty, which is not the same as leaving the keyword out. The list of lines must not be empty,
// since the test uses its first element, and the text <MASTER> in a line stands for a path known
// only at run time.
struct RefusedCase {
  const char* name;
  std::map<std::string, std::string> keywords;
  std::map<std::string, std::string> environment;
  std::vector<std::string> lines;  // the message group, in order
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class MasterRefuses : public MasterWorld, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(MasterRefuses, WritesTheGroupAndExitsOne) {
  const RefusedCase& c = GetParam();
  for (const auto& entry : c.keywords) keywords_[entry.first] = entry.second;
  // Changes the test's own environment, which the master inherits, so it has to happen before run.
  for (const auto& entry : c.environment) setenv(entry.first.c_str(), entry.second.c_str(), 1);
  // The value not-executable is a marker, replaced here by the path of a real file. The count test
  // must come first: operator[] alone would insert an empty MASTER into the map and turn every
  // other case into the MasterEmpty one.
  if (keywords_.count("MASTER") && keywords_["MASTER"] == "not-executable") {
    keywords_["MASTER"] = dir_.write("Qmill_master_copy", "#!/bin/sh\n");
    // Mode 0644 has no execute bit for anyone. On Linux even root is then denied execution, so
    // access fails with errno 13 (EACCES) whoever runs the test.
    chmod(keywords_["MASTER"].c_str(), 0644);
  }
  write_config();
  RunResult r = run({"-f"});
  EXPECT_EQ(r.code(), 1) << r.status;
  std::vector<std::string> lines;
  // Taken by value because the line may be edited below, while the test parameter is const.
  for (std::string line : c.lines) {
    size_t at = line.find("<MASTER>");
    // Replaces the 8 characters of the marker with the path: "MASTER=<MASTER>: cannot execute" has
    // it at index 7 and keeps the text on both sides. Only the first marker in a line is replaced.
    if (at != std::string::npos) line.replace(at, 8, keywords_["MASTER"]);
    lines.push_back(line);
  }
  EXPECT_TRUE(holds_in_order(r.err, lines));
  // The order check alone would not notice a refusal written twice, so the first line of the group
  // is also counted.
  EXPECT_EQ(count_of(r.err, lines.front()), 1) << r.err;
}

// Ends with a full stop. The groups about MASTER, MASTER_LOG and QMILL_ADMIN end with the same
// words without one, so this constant cannot stand in for their last line.
const char* const kTerminated = "Quarrymill will be terminated.\n";

// MallocType is refused because the two variables differ, buckets against bucket; MasterAccepts
// holds the equal pair. TwoRefusalsInStepOrder shows that checking goes on after a first refusal
// and that the master's own steps set the order: the GANG message comes first although QMILL_ADMIN
// sorts before SCHEDULER_TYPE in the map.
INSTANTIATE_TEST_SUITE_P(
    Configurations, MasterRefuses,
    ::testing::Values(
        RefusedCase{"MallocType",
                    {},
                    {{"MALLOCTYPE", "buckets"}, {"QM_MALLOCTYPE", "bucket"}},
                    {"MALLOCTYPE = buckets\n",
                     "Quarrymill daemons cannot be run with environment variable MALLOCTYPE set. Quarrymill has NOT "
                     "been started.\n"}},
        RefusedCase{"LargePages",
                    {},
                    {{"LDR_CNTRL", "LARGE_PAGE_DATA=Y"}},
                    {"LDR_CNTRL = LARGE_PAGE_DATA=Y\n",
                     "Quarrymill daemons cannot be run with large pages enabled.\n"}},
        RefusedCase{"DceMechanism",
                    {{"SECURITY_MECHANISM", "dce"}},
                    {},
                    {"Qmill_master: 4071-047 Version 1.1.0.0 of Quarrymill for Linux does not support DCE security.\n",
                     kTerminated}},
        RefusedCase{"DceEnablement",
                    {{"DCE_ENABLEMENT", "true"}},
                    {},
                    {"4071-047 Version 1.1.0.0 of Quarrymill for Linux does not support DCE security.\n", kTerminated}},
        RefusedCase{"DcePair",
                    {{"DCE_AUTHENTICATION_PAIR",
                      "linux_dce_authentication_pair_used, linux_dce_authentication_pair_used"}},
                    {},
                    {"4071-047 Version 1.1.0.0 of Quarrymill for Linux does not support DCE security.\n", kTerminated}},
        RefusedCase{"Hcsec",
                    {{"SECURITY_MECHANISM", "HCSEC"}},
                    {},
                    {"4071-047 Version 1.1.0.0 of Quarrymill for Linux does not support HCSEC security.\n",
                     kTerminated}},
        RefusedCase{"Gang",
                    {{"SCHEDULER_TYPE", "GANG"}},
                    {},
                    {"Qmill_master: 4071-048 Version 1.1.0.0 of Quarrymill for Linux does not support the GANG "
                     "scheduler.\n",
                     kTerminated}},
        RefusedCase{"NqsDir",
                    {{"NQS_DIR", "/var/nqs"}},
                    {},
                    {"Qmill_master: 4071-049 Version 1.1.0.0 of Quarrymill for Linux does not support NQS.\n",
                     "The nqs_dir keyword can not be used in this version of Quarrymill.\n", kTerminated}},
        RefusedCase{"ProductUserUnknown",
                    {},
                    {{"QMILL_USER", "qm-no-such-user"}},
                    {"Qmill_master: 4071-712 Quarrymill daemons cannot be run while QmillUserid \"qm-no-such-user\" is "
                     "not in /etc/passwd file.\n",
                     kTerminated}},
        RefusedCase{"Wendmoor",
                    {{"WENDMOOR_ENABLEMENT", "true"}},
                    {},
                    {"Qmill_master: 4071-621 The value of the WENDMOOR_ENABLEMENT configuration keyword is TRUE. "
                     "However, Wendmoor software is not installed on this system.\n",
                     kTerminated}},
        RefusedCase{"PvmRoot",
                    {{"PVM_ROOT", "/opt/pvm"}},
                    {},
                    {"Qmill_master: 4071-049 Version 1.1.0.0 of Quarrymill for Linux does not support PVM.\n",
                     "The pvm_root keyword can not be used in this version of Quarrymill.\n", kTerminated}},
        RefusedCase{"MasterEmpty",
                    {{"MASTER", ""}},
                    {},
                    {"MASTER not specified in config file.\n", "Quarrymill will be terminated\n"}},
        RefusedCase{"MasterNotExecutable",
                    {{"MASTER", "not-executable"}},
                    {},
                    {"MASTER=<MASTER>: cannot execute, access rc = -1, errno = 13\n",
                     "Quarrymill will be terminated\n"}},
        RefusedCase{"MasterLogEmpty",
                    {{"MASTER_LOG", ""}},
                    {},
                    {"MASTER_LOG not specified in config file.\n", "Quarrymill will be terminated\n"}},
        RefusedCase{"AdministratorsEmpty",
                    {{"QMILL_ADMIN", ""}},
                    {},
                    {"QMILL_ADMIN not specified in config file\n", "Quarrymill will be terminated\n"}},
        RefusedCase{"NotOnTheMachineList",
                    {{"MACHINE_AUTHENTICATE", "true"}},
                    {},
                    {"Quarrymill cannot continue; this host not in machine list\n"}},
        RefusedCase{"StartDaemonsFalse",
                    {{"START_DAEMONS", "false"}},
                    {},
                    {"START_DAEMONS flag was set to False.  Exiting.\n"}},
        RefusedCase{"NoCentralManager",
                    {{"CENTRAL_MANAGER_LIST", ""}},
                    {},
                    {"Cannot get name of Primary Central Manager. Cannot continue.\n"}},
        RefusedCase{"TwoRefusalsInStepOrder",
                    {{"QMILL_ADMIN", ""}, {"SCHEDULER_TYPE", "GANG"}},
                    {},
                    {"4071-048 Version 1.1.0.0 of Quarrymill for Linux does not support the GANG scheduler.\n",
                     kTerminated, "QMILL_ADMIN not specified in config file\n", "Quarrymill will be terminated\n"}}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The machine's own section of the administration file sets the machine keywords too.
TEST_F(MasterWorld, RefusesNqsDirOfTheMachinesOwnSection) {
  // Zero filling together with the length of one less than the buffer keeps the name terminated
  // even if gethostname cuts it short.
  char host[256] = {0};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // strcspn gives the index of the first dot, or the whole length when there is none: both
  // "node7.mill" and "node7" give 5 and so "node7".
  std::string short_name(host, strcspn(host, "."));
  // Here the keyword stands in lower case in the administration file, yet it must be refused just
  // as NQS_DIR is in the main configuration.
  admin_text_ = "[machine " + short_name + "]\nnqs_dir = /var/nqs\n";
  write_config();
  RunResult r = run({"-f"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_TRUE(holds_in_order(r.err, {"4071-049 Version 1.1.0.0 of Quarrymill for Linux does not support NQS.\n",
                                     "The nqs_dir keyword can not be used in this version of Quarrymill.\n"}));
}

// The counterpart of RefusedCase: the same environment variables with values that must not stop
// the start.
struct AcceptedCase {
  const char* name;
  std::map<std::string, std::string> environment;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class MasterAccepts : public MasterWorld, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(MasterAccepts, StartsAndServes) {
  for (const auto& entry : GetParam().environment) setenv(entry.first.c_str(), entry.second.c_str(), 1);
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 30000)), 0);
}

// MALLOCTYPE is allowed when QM_MALLOCTYPE has the same value, and LDR_CNTRL when it turns large
// pages off instead of on.
INSTANTIATE_TEST_SUITE_P(Environments, MasterAccepts,
                         ::testing::Values(AcceptedCase{"SameMallocType",
                                                        {{"MALLOCTYPE", "buckets"}, {"QM_MALLOCTYPE", "buckets"}}},
                                           AcceptedCase{"SmallPages", {{"LDR_CNTRL", "large_page_data=n"}}}),
                         [](const ::testing::TestParamInfo<AcceptedCase>& info) { return info.param.name; });

TEST_F(MasterWorld, AListenerThatCannotOpenEndsTheMasterWithOne) {
  write_config();
  // Takes the datagram port before the master starts, so its own attempt to open it must fail. The
  // object lives to the end of the test and so holds the port through the whole run.
  HeldPort datagram(port("MASTER_DGRAM_PORT"), SOCK_DGRAM);
  ASSERT_TRUE(datagram.ok());
  RunResult r = run({"-f"});
  EXPECT_EQ(r.code(), 1) << r.err << log();
  // One failed listener must end the whole master, not leave it serving on the other port. TCP and
  // UDP port numbers are separate, so the held datagram port does not disturb this check.
  EXPECT_FALSE(tcp_port_taken(port("MASTER_STREAM_PORT")));
}

// The administrator's start-up script: the product user's .qmrc, run at start and at every
// SIGHUP when root or the product user owns it and group and others cannot write it.
class StartupScript : public MasterWorld {
 protected:
  // The base class goes first because dir_ is used below. A skip or failed assertion here leaves
  // out the test body, but TearDown still runs.
  void SetUp() override {
    MasterWorld::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make the product user";
    // The process id keeps test programs running at the same time from asking for the same user
    // name.
    user_ = "qmt" + std::to_string(getpid());
    home_ = dir_.file("home");
    mkdir(home_.c_str(), 0755);
    // -M leaves the home directory to the mkdir above and -N makes no group named after the user.
    // The error output goes to a file so that the skip message can quote it.
    std::string command = "/usr/sbin/useradd -M -N -s /usr/sbin/nologin -d " + home_ + " " + user_ + " 2>" +
                          dir_.file("useradd.err");
    // useradd waits for nobody else's change of the password file; retry a few times.
    bool made = false;
    // At most 20 tries with 200 ms after each failure, so about 4 seconds of pauses before the
    // test is skipped.
    for (int attempt = 0; attempt < 20 && !made; ++attempt) {
      made = system(command.c_str()) == 0;
      if (!made) usleep(200 * 1000);
    }
    if (!made) GTEST_SKIP() << "cannot make the test user: " << ScratchDir::read(dir_.file("useradd.err"));
    // Set before the lookup below, so that TearDown removes the user even if that lookup fails.
    made_user_ = true;
    // getpwnam returns a record that later calls may overwrite, so the uid is copied out at once.
    struct passwd* entry = getpwnam(user_.c_str());
    ASSERT_NE(entry, nullptr);
    uid_ = entry->pw_uid;
    setenv("QMILL_USER", user_.c_str(), 1);
    write_config();
  }

  // Also runs after a skipped SetUp, when there may be no user to delete; made_user_ tells the two
  // cases apart.
  void TearDown() override {
    MasterWorld::TearDown();
    if (made_user_) {
      std::string command = "/usr/sbin/userdel " + user_ + " 2>/dev/null";
      for (int attempt = 0; attempt < 20 && system(command.c_str()) != 0; ++attempt) usleep(200 * 1000);
    }
  }

  // A .qmrc that appends one line to runs.txt, with the owner and mode given.
  void write_script(uid_t owner, mode_t mode) {
    std::string path = home_ + "/.qmrc";
    // home_ is the home directory inside dir_, so this relative name and path mean the same file.
    // The script has no #! line and, with mode 0644, no execute bit, yet it is expected to run, so
    // it must be handed to a shell.
    dir_.write("home/.qmrc", "echo run >> " + dir_.file("runs.txt") + "\n");
    // A failed assertion leaves only this helper, not the test that called it, though the test is
    // still marked as failed.
    ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
    // Sets the exact mode, because a umask could strip the write bits for group and others that
    // the refused cases depend on.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  int runs() { return count_of(ScratchDir::read(dir_.file("runs.txt")), "run\n"); }

  std::string user_;
  std::string home_;
  uid_t uid_ = 0;
  // True once useradd has succeeded; from then on TearDown has a user to delete.
  bool made_user_ = false;
};

TEST_F(StartupScript, RunsAtStartAndAtEveryHangup) {
  // Both accepted owners get a full start and stop. The cast is needed because the elements of the
  // braced list must share one type, and a bare 0 is an int.
  for (uid_t owner : {static_cast<uid_t>(0), uid_}) {
    write_script(owner, 0644);
    // The first round leaves two lines in the file, so without this the second would start
    // counting at 2. In the first round there is nothing to remove and the failure is ignored.
    std::remove(dir_.file("runs.txt").c_str());
    ASSERT_TRUE(start({"-f"}));
    ASSERT_TRUE(wait_serving());
    // The script must have finished by the time the ports are served, so no polling is needed
    // here.
    EXPECT_EQ(runs(), 1) << "owner " << owner;
    master_.signal(SIGHUP);
    // The signal is handled at some later moment, so the count is polled until it goes from 1 to
    // 2.
    EXPECT_TRUE(eventually([&] { return runs() == 2; })) << "owner " << owner << "\n" << log();
    EXPECT_EQ(exit_code(master_.stop(SIGTERM, 30000)), 0);
  }
}

struct RefusedScript {
  const char* name;
  int owner_is_nobody;
  mode_t mode;
  // The start of the reason, as it follows "is not run: ". For a foreign owner it stops before the
  // uid, which differs between machines.
  const char* why;
};

void PrintTo(const RefusedScript& c, std::ostream* os) { *os << c.name; }

class StartupScriptRefused : public StartupScript, public ::testing::WithParamInterface<RefusedScript> {};

TEST_P(StartupScriptRefused, IsNotRunAndALineSaysWhy) {
  const RefusedScript& c = GetParam();
  // Each case breaks one rule only: the writable files belong to root, whose ownership is
  // accepted, and the file of nobody has the accepted mode 0644.
  write_script(c.owner_is_nobody ? getpwnam("nobody")->pw_uid : 0, c.mode);
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  std::string line = home_ + "/.qmrc is not run: " + c.why;
  // The refusal at start is looked for on the standard error, the one after the hangup in the log.
  EXPECT_NE(err().find(line), std::string::npos) << err();
  master_.signal(SIGHUP);
  EXPECT_TRUE(wait_log(line));
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 30000)), 0);
}

// Against the accepted 0644, mode 0664 adds write permission for the group alone and 0646 for
// others alone, so each bit is shown to be enough for a refusal.
INSTANTIATE_TEST_SUITE_P(Scripts, StartupScriptRefused,
                         ::testing::Values(RefusedScript{"GroupWritable", 0, 0664, "group or others may write it"},
                                           RefusedScript{"WorldWritable", 0, 0646, "group or others may write it"},
                                           RefusedScript{"OwnedByAnotherUser", 1, 0644, "it is owned by uid"}),
                         [](const ::testing::TestParamInfo<RefusedScript>& info) { return info.param.name; });

}  // namespace
}  // namespace master_test
