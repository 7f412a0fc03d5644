// The start daemon's rules that need no process of their own: the starters' environment, the
// bounds of the prestarted starters, the communication directory check, the shutting-down filter
// and the daemon-only codes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScratchDir.h"
#include "Startd.h"
#include "StartdChecks.h"
#include "StartdCommands.h"
#include "StartdEnviron.h"
#include "StartdNames.h"
#include "qm/Stream.h"

namespace {

// Checks daemon rules by direct calls, using tables of inputs and expected results where a rule is
// a plain function. Tests that need a daemon build a local Startd(1), which also becomes
// Startd::theStartd, and set only the fields they look at. Code that takes an environment or
// argument list gets an array of char pointers into a vector of strings, closed by a null pointer,
// so the strings must stay alive and unmoved until the call returns.
std::vector<std::string> environment_of(std::vector<std::string> entries) {
  std::vector<char*> env;
  for (std::string& entry : entries) env.push_back(entry.data());
  env.push_back(nullptr);
  return starter_environment(env.data());
}

struct EnvironCase {
  std::vector<std::string> in;
  std::vector<std::string> out;
};

class StarterEnvironment : public ::testing::TestWithParam<EnvironCase> {};

TEST_P(StarterEnvironment, ExtendsOnlyThePathVariable) {
  EXPECT_EQ(environment_of(GetParam().in), GetParam().out);
}

// An existing PATH is extended in place, and a missing one is appended after the other entries.
// "PATH=" counts as present, so the result is "PATH=:/etc:/usr/etc" with a leading colon and no
// default. Names are case-sensitive: "path=/x" is kept and a PATH is still added.
INSTANTIATE_TEST_SUITE_P(
    Cases, StarterEnvironment,
    ::testing::Values(
        EnvironCase{{"HOME=/root", "PATH=/usr/local/bin", "PATHX=/opt"},
                    {"HOME=/root", "PATH=/usr/local/bin:/etc:/usr/etc", "PATHX=/opt"}},
        // PATHX is another variable: it neither counts as PATH nor keeps DefaultPath out.
        EnvironCase{{"PATHX=/opt", "LANG=C"}, {"PATHX=/opt", "LANG=C", "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}},
        EnvironCase{{}, {"PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}},
        EnvironCase{{"PATH="}, {"PATH=:/etc:/usr/etc"}},
        EnvironCase{{"path=/x"}, {"path=/x", "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}}));

TEST(StarterEnvironmentLog, NamesAreTheTextBeforeTheEqualsSign) {
  EXPECT_EQ(environment_entry_name("SECRET=hunter2"), "SECRET");
  // The name ends at the first equals sign, so further ones belong to the value; an entry without
  // any is returned whole.
  EXPECT_EQ(environment_entry_name("A=b=c"), "A");
  EXPECT_EQ(environment_entry_name("NOVALUE"), "NOVALUE");
}

struct BoundCase {
  int count;
  int maximum;
  int expected;
  std::vector<std::string> lines;
};

class PrestartedBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(PrestartedBounds, CorrectsAndLogs) {
  std::vector<string> lines;
  EXPECT_EQ(bound_prestarted_starters(GetParam().count, GetParam().maximum, lines), GetParam().expected);
  // Checked before the loop, which indexes both vectors by the same position.
  ASSERT_EQ(lines.size(), GetParam().lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(std::string(lines[i].chars()), GetParam().lines[i]);
}

// The negative check comes before the upper bound, and both can apply: count -1 with maximum 0
// first becomes the default 1, then is cut to 0, giving two lines in that order. A count equal to
// the maximum, and a count of 0, pass unchanged and log nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrestartedBounds,
    ::testing::Values(
        BoundCase{-3, 2, 1, {"Prestarted_starters value can't be negative( -3). The default(1) is used.\n"}},
        BoundCase{5,
                  2,
                  2,
                  {"Prestarted_starters value( 5) can't be more the Max_starters( 2). Prestarted_starters are set to "
                   "Max_starters( 2).\n"}},
        BoundCase{-1,
                  0,
                  0,
                  {"Prestarted_starters value can't be negative( -1). The default(1) is used.\n",
                   "Prestarted_starters value( 1) can't be more the Max_starters( 0). Prestarted_starters are set to "
                   "Max_starters( 0).\n"}},
        BoundCase{2, 2, 2, {}}, BoundCase{0, 4, 0, {}}));

TEST(CommDirectory, AcceptsOnlyAnOwnDirectoryNobodyElseWrites) {
  ScratchDir dir;
  std::string good = dir.file("good");
  std::string group = dir.file("group");
  std::string others = dir.file("others");
  std::string file = dir.write("plain", "x");
  ASSERT_EQ(mkdir(good.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(group.c_str(), 0775), 0);
  ASSERT_EQ(mkdir(others.c_str(), 0757), 0);
  // mkdir applies the process umask: with 022, mode 0775 would end up as 0755 and the directory
  // would wrongly look acceptable. chmod sets the write bits regardless.
  chmod(group.c_str(), 0775);
  chmod(others.c_str(), 0757);
  // An empty text means no problem was found.
  EXPECT_EQ(comm_directory_problem(good.c_str(), geteuid()).length(), 0);
  // In turn: writable by the group, writable by others, a regular file, a path that does not
  // exist, and an empty path.
  for (const std::string& bad : {group, others, file, dir.file("missing"), std::string()}) {
    EXPECT_GT(comm_directory_problem(bad.c_str(), geteuid()).length(), 0) << bad;
  }
  // A directory of another user is refused, however its mode.
  EXPECT_GT(comm_directory_problem(good.c_str(), geteuid() + 1).length(), 0);
}

// A stand-in class of the daemon's table that counts its runs.
class CountingCommand : public InboundStartd {
 public:
  CountingCommand(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  void do_command() override { ++runs; }
  static int runs;
};
int CountingCommand::runs = 0;

// A command from the user command base class, so the filter is checked on both bases.
class UserCommand : public InboundUserCmd {
 public:
  UserCommand(QmStream& connection, Machine* peer) : InboundUserCmd(connection, peer) {}
  void do_command() override {}
};

TEST(InboundFilter, RefusesOnceTheDaemonShutsDown) {
  Startd daemon(1);
  ASSERT_EQ(Startd::theStartd, &daemon);
  // The stream encodes into memory and leaves its buffer in this datum, which the test frees at
  // the end; if nothing was allocated, free gets a null pointer, which is allowed.
  datum bytes{nullptr, 0};
  QmStream stream(&bytes, NetStream::ENCODE);
  CountingCommand command(stream, nullptr);
  // Zero lets the command run; any other value refuses it. The same command object is asked again
  // below, so only shuttingDown has changed.
  EXPECT_EQ(command.commandFilter(), 0);
  daemon.shuttingDown = 1;
  EXPECT_NE(command.commandFilter(), 0);
  UserCommand user(stream, nullptr);
  EXPECT_NE(user.commandFilter(), 0);
  free(bytes.dptr);
}

TEST(StartdNamesAndPorts, FixedTexts) {
  Startd daemon(1);
  EXPECT_STREQ(daemon.myName(), "Qmill_startd");
  EXPECT_STREQ(daemon.myDebugName(), "startd_debug");
  EXPECT_EQ(daemon.transactionOrigin(), 4);
  EXPECT_EQ(Startd::IsAnActiveProcess(7), 1);
  EXPECT_EQ(Startd::check_for_multiple_startd(), 0);
  // Without a configuration the library's port table holds the defaults.
  EXPECT_EQ(daemon.netprocessStreamPort(), 9611);
  EXPECT_EQ(daemon.netprocessDgramPort(), 9615);
}

TEST(StartdNamesAndPorts, SocketPathsAreMadeOnce) {
  Startd daemon(1);
  daemon.setCommDirectory("/first");
  // Both paths are asked for before the directory changes, because the first request is what fixes
  // each one. A later setCommDirectory no longer moves them, as the last two checks show.
  EXPECT_STREQ(daemon.netprocessUnixPath(), "/first/startd_stream");
  EXPECT_STREQ(daemon.netprocessUnixDgramPath(), "/first/startd_dgram");
  daemon.setCommDirectory("/second");
  EXPECT_STREQ(daemon.netprocessUnixPath(), "/first/startd_stream");
  EXPECT_STREQ(daemon.netprocessUnixDgramPath(), "/first/startd_dgram");
}

TEST(DaemonOnlyCodes, TheDaemonsCodesAreDaemonOnly) {
  // Has to run before the loop, which looks each code of the table up in the set it fills.
  register_startd_daemon_only_codes();
  for (int i = 0; i < kStartdDaemonOnlyCodeCount; ++i) {
    EXPECT_TRUE(DaemonOnlyCodes::process().contains(kStartdDaemonOnlyCodes[i])) << kStartdDaemonOnlyCodes[i];
  }
  // The steps' own processes and the administrators' commands are not refused by this set.
  for (int code : {63, 31, 16, 17, 88}) EXPECT_FALSE(DaemonOnlyCodes::process().contains(code)) << code;
}

TEST(DaemonOnlyCodes, TheUnixStreamRootCodesAreForRootAlone) {
  const DaemonOnlyCodes& codes = startd_unix_stream_root_codes();
  EXPECT_EQ(codes.rootOnly(), 1);
  // 63 and 88 belong to this set although the test above finds them outside process(), so the two
  // sets must stay separate.
  for (int code : {63, 88, 92, 116, 117, 129}) EXPECT_TRUE(codes.contains(code)) << code;
  for (int code : {3, 16, 20, 64}) EXPECT_FALSE(codes.contains(code)) << code;
}

TEST(StartdCommandLine, TheOptionsReachTheFrame) {
  Startd daemon(1);
  // "word" belongs to no option and must not stop the options after it from being read. -C and -c
  // differ only in case and set different directories.
  std::vector<std::string> words = {"/opt/qmill/bin/Qmill_startd", "-f", "word", "-C", "/cores", "-c", "/comm", "-d"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  daemon.initialize(static_cast<int>(words.size()), argv.data());
  EXPECT_STREQ(daemon.programPath().chars(), "/opt/qmill/bin/Qmill_startd");
  // The program name is the last component of the path given as the first word.
  EXPECT_STREQ(daemon.programName().chars(), "Qmill_startd");
  EXPECT_EQ(daemon.foregroundCount(), 1);
  EXPECT_EQ(daemon.drainCount(), 1);
  EXPECT_STREQ(daemon.directorySetting().chars(), "/cores");
  EXPECT_STREQ(daemon.commDirectory().chars(), "/comm");
}

TEST(CfgErrno, StartsUnsetAndKeepsTheValuePerThread) {
  // Relies on no earlier code in this thread having set a value. The tests share one thread, so a
  // test that runs before this one and calls the setter would break this check.
  EXPECT_EQ(Startd::cfgErrno(), -1);
  Startd::cfgErrno(12);
  EXPECT_EQ(Startd::cfgErrno(), 12);
}

}  // namespace
