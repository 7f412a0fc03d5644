// The master's rules without a running master: its timer intervals, its environment, the
// communication directory check (and its failure path, in a child), the start-up script's
// permission rule and the administrator mail.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Master.h"
#include "ScratchDir.h"
#include "qm/Config.h"
#include "qm/Mailer.h"

namespace {

// Checks rules that Master offers as static functions by calling them directly with tables of
// cases, and checks commDirectory(), which can end the process, in a forked child. For the latter,
// write_comm_config() lays out the directory, the mail folder and the configuration,
// in_master_child() loads it and runs a body on a new Master, and the parent judges the wait
// status and the mail files left behind. The mail text is composed into a LocalMailer and read
// back without being sent. Cases that must give files to another owner are skipped unless run as
// root.
struct RestartCase {
  int configured;
  int per_hour;
  int interval_ms;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.configured << " per hour"; }

class RestartInterval : public ::testing::TestWithParam<RestartCase> {};

// The cap is applied first and its result is what gets converted, so the interval never comes from
// the raw setting: 121 becomes 120, and 3600000 / 120 gives 30000 ms.
TEST_P(RestartInterval, IsAnHourDividedByTheCappedRestarts) {
  const RestartCase& c = GetParam();
  int per_hour = Master::capped_restarts_per_hour(c.configured);
  EXPECT_EQ(per_hour, c.per_hour);
  EXPECT_EQ(Master::restart_interval_ms(per_hour), c.interval_ms);
}

// Zero restarts cannot be divided by and yields the fixed 32767. Seven gives 3600000 / 7 =
// 514285.7, cut to 514285. The rows 121 and 120 lie on either side of the cap.
INSTANTIATE_TEST_SUITE_P(Rules, RestartInterval,
                         ::testing::Values(RestartCase{121, 120, 30000}, RestartCase{120, 120, 30000},
                                           RestartCase{0, 0, 32767}, RestartCase{7, 7, 514285},
                                           RestartCase{12, 12, 300000}));

// The first two fields are the configured values. The timeout is configured as a number of
// heartbeats but expected in seconds.
struct CentralManagerCase {
  int heartbeat;
  int timeout;
  int heartbeat_seconds;
  int timeout_seconds;
};

void PrintTo(const CentralManagerCase& c, std::ostream* os) {
  *os << "heartbeat " << c.heartbeat << ", timeout " << c.timeout;
}

class CentralManagerIntervals : public ::testing::TestWithParam<CentralManagerCase> {};

TEST_P(CentralManagerIntervals, ReplaceValuesBelowOne) {
  const CentralManagerCase& c = GetParam();
  int heartbeat = Master::heartbeat_interval(c.heartbeat);
  EXPECT_EQ(heartbeat, c.heartbeat_seconds);
  // The corrected heartbeat is passed on, not the configured one; with a heartbeat of 0 the
  // product would otherwise be 0.
  EXPECT_EQ(Master::central_manager_timeout(c.timeout, heartbeat), c.timeout_seconds);
}

// A timeout of 3 with a heartbeat of 60 gives 180 seconds. Values of 0 or below end up at 300 and
// 1800, the same as the valid pair 300 and 6. In the last row the product is 10000000000, beyond
// an int, and is held at 2147483647.
INSTANTIATE_TEST_SUITE_P(Rules, CentralManagerIntervals,
                         ::testing::Values(CentralManagerCase{0, 0, 300, 1800}, CentralManagerCase{60, 3, 60, 180},
                                           CentralManagerCase{-5, -1, 300, 1800},
                                           CentralManagerCase{300, 6, 300, 1800},
                                           // A product beyond the range stays the largest interval.
                                           CentralManagerCase{100000, 100000, 100000, 2147483647}));

// The previous interval matters only to a machine with neither role; the other rows leave it at 0.
struct FailoverCase {
  const char* name;
  int primary;
  int roles;
  int previous;
  int interval;
};

void PrintTo(const FailoverCase& c, std::ostream* os) { *os << c.name; }

class FailoverInterval : public ::testing::TestWithParam<FailoverCase> {};

TEST_P(FailoverInterval, FollowsTheRole) {
  const FailoverCase& c = GetParam();
  // The heartbeat is fixed at 60 and the timeout at 180, so the result tells which was chosen: the
  // primary gets 60, an alternate 180, and a machine with neither role keeps its previous value.
  EXPECT_EQ(Master::failover_interval(c.primary, c.roles, 60, 180, c.previous), c.interval);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FailoverInterval,
    ::testing::Values(FailoverCase{"Primary", 1, Master::kPrimaryRole, 0, 60},
                      FailoverCase{"Alternate", 0, Master::kAlternateRole, 0, 180},
                      FailoverCase{"NeitherAtStart", 0, 0, 0, 0},
                      FailoverCase{"NeitherKeepsItsInterval", 0, 0, 42, 42}),
    [](const ::testing::TestParamInfo<FailoverCase>& info) { return info.param.name; });

// Takes ownership of a null-terminated array made with malloc: each entry is copied before it is
// freed, and the array itself goes last. The tests pass in strings from the stack, so this also
// relies on the result holding copies rather than the caller's own pointers.
std::vector<std::string> take_environment(char** made) {
  std::vector<std::string> entries;
  for (char** entry = made; *entry != nullptr; ++entry) {
    entries.push_back(*entry);
    free(*entry);
  }
  free(made);
  return entries;
}

TEST(MasterEnvironment, WithoutPathGainsTheDefaultPath) {
  char a[] = "HOME=/root";
  // This starts with the letters PATH but is another variable; it must not be mistaken for a PATH
  // that is already set.
  char b[] = "PATHLIKE=x";
  char* env[] = {a, b, nullptr};
  std::vector<std::string> made = take_environment(Master::master_environment(env));
  EXPECT_EQ(made, (std::vector<std::string>{"HOME=/root", "PATHLIKE=x", "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}));
}

TEST(MasterEnvironment, WithPathKeepsItUnchanged) {
  char a[] = "PATH=/opt/bin";
  char b[] = "LANG=C";
  char* env[] = {a, b, nullptr};
  std::vector<std::string> made = take_environment(Master::master_environment(env));
  EXPECT_EQ(made, (std::vector<std::string>{"PATH=/opt/bin", "LANG=C"}));
  // An environment with no entries still has its terminating null, and the result holds just the
  // default path.
  char* empty[] = {nullptr};
  EXPECT_EQ(take_environment(Master::master_environment(empty)),
            (std::vector<std::string>{"PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}));
}

// One directory to be judged: its mode, whether it is given to nobody, and the complaint expected.
struct CommCase {
  const char* name;
  mode_t mode;
  int owner_is_nobody;
  const char* problem;  // a part of the first line; empty: usable
};

void PrintTo(const CommCase& c, std::ostream* os) { *os << c.name; }

class CommDirectoryCheck : public ::testing::TestWithParam<CommCase> {};

TEST_P(CommDirectoryCheck, OnlyAUsableDirectoryPasses) {
  const CommCase& c = GetParam();
  if (c.owner_is_nobody && geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ScratchDir dir;
  std::string path = dir.file("comm");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask, so chmod sets the exact bits, including the group and
  // other write bits under test.
  ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
  if (c.owner_is_nobody) {
    ASSERT_EQ(chown(path.c_str(), getpwnam("nobody")->pw_uid, 0), 0);
  }
  // Run by another user, the directory belongs to that user and cannot count as usable. The cases
  // that expect a problem still run.
  if (geteuid() != 0 && std::string(c.problem).empty()) GTEST_SKIP() << "only root may own a usable directory";
  std::string problem = Master::comm_directory_problem(path.c_str()).chars();
  if (std::string(c.problem).empty()) {
    EXPECT_EQ(problem, "");
  } else {
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    // The complaint must name the directory too, so that an administrator can tell which one is
    // meant.
    EXPECT_NE(problem.find(path), std::string::npos) << problem;
  }
}

// Mode 0711 lets others pass through but not read, hence errno 13, permission denied. 0775 and
// 0757 each set one of the two write bits that are refused, so neither bit can hide behind the
// other.
INSTANTIATE_TEST_SUITE_P(
    Directories, CommDirectoryCheck,
    ::testing::Values(CommCase{"Usable", 0755, 0, ""}, CommCase{"SearchOnlyIsNotEnough", 0711, 0, "errno=13"},
                      CommCase{"OwnerOnly", 0700, 0, "Access is not permitted for all users"},
                      CommCase{"GroupWritable", 0775, 0, "may be written by group or others"},
                      CommCase{"WorldWritable", 0757, 0, "may be written by group or others"},
                      CommCase{"NotRootsOwn", 0755, 1, "is not owned by root"}),
    [](const ::testing::TestParamInfo<CommCase>& info) { return info.param.name; });

TEST(CommDirectoryCheckPaths, MissingAndNotADirectory) {
  ScratchDir dir;
  std::string missing = Master::comm_directory_problem(dir.file("missing").c_str()).chars();
  EXPECT_NE(missing.find("errno=2 [No such file or directory]"), std::string::npos) << missing;
  std::string file = dir.write("plain", "");
  // With an ordinary mode, the only thing wrong with this path is that it is not a directory,
  // which is errno 20.
  chmod(file.c_str(), 0755);
  std::string plain = Master::comm_directory_problem(file.c_str()).chars();
  EXPECT_NE(plain.find("errno=20"), std::string::npos) << plain;
  // An empty path counts as missing. The space after the 2 keeps errno=20 from matching.
  EXPECT_NE(std::string(Master::comm_directory_problem("").chars()).find("errno=2 "), std::string::npos);
}

// Runs the body in a child with the configuration in force and a master object; the child's wait
// status. The child never returns to the test.
int in_master_child(const std::string& config, void (*body)(Master&)) {
  // Buffered output would otherwise be copied into the child and might be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QMILL_CONFIG", config.c_str(), 1);
    setenv("QMILL_USER", "nobody", 1);
    // 90 differs from the statuses the bodies end with, so a configuration that fails to load is
    // not taken for the result of a check.
    if (::config("qm_master_unit_tests", 0) != 0) _exit(90);
    Master* master = new Master;
    body(*master);
    // Reached only if the body returns. _exit() leaves without running the test program's exit
    // handlers or flushing its buffers in the child.
    _exit(0);
  }
  // Stays -1 if waitpid() fails, which does not read as a normal exit, so the callers' WIFEXITED
  // checks fail.
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

// Returns the path of the configuration file. Two administrators are named, so a problem produces
// two mails, and the mail directory is created beforehand because the mails are delivered as files
// into it.
std::string write_comm_config(const ScratchDir& dir, mode_t mode) {
  std::string comm = dir.file("comm");
  mkdir(comm.c_str(), 0700);
  chmod(comm.c_str(), mode);
  std::filesystem::create_directories(dir.file("mail"));
  std::string admin = dir.write("Qmill_admin", "");
  return dir.write("Qmill_config", "ADMIN_FILE = " + admin + "\nCOMM = " + comm + "\nQMILL_ADMIN = root ops\n" +
                                       "MAIL = file:" + dir.file("mail") + "\n");
}

std::vector<std::string> mails(const ScratchDir& dir) {
  std::vector<std::string> texts;
  // The iteration order is unspecified, so callers may rely on the number of mails but not on
  // which comes first.
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("mail"))) {
    texts.push_back(ScratchDir::read(entry.path().string()));
  }
  return texts;
}

TEST(MasterCommDirectory, AnUnusableDirectoryIsMailedAndEndsTheMaster) {
  ScratchDir dir;
  std::string config = write_comm_config(dir, 0777);
  int status = in_master_child(config, [](Master& master) { master.commDirectory(); });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // The body only calls commDirectory() and would end with 0 if that returned. Status 1 therefore
  // shows that the call itself ended the process.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::vector<std::string> sent = mails(dir);
  ASSERT_EQ(sent.size(), 2u);  // root and ops
  // This may be the copy for root or the one for ops, so the checks below use only text that does
  // not depend on the recipient.
  const std::string& mail = sent[0];
  EXPECT_NE(mail.find("Subject: Quarrymill Problem\n"), std::string::npos) << mail;
  std::string body = mail.substr(mail.find("\n\n") + 2);
  EXPECT_EQ(body.find("The communication directory " + dir.file("comm") +
                      " specified by the COMM configuration keyword may be written by group or others.\n"),
            0u)
      << body;
  EXPECT_NE(body.find("Quarrymill daemons cannot run on "), std::string::npos) << body;
  EXPECT_NE(body.find("with this communication directory access problem.\n"), std::string::npos) << body;
  EXPECT_NE(body.find("The \"COMM\" keyword in the configuration file must be changed on "), std::string::npos);
  // No log lines were asked for.
  EXPECT_EQ(body.find("*****"), std::string::npos) << body;
}

TEST(MasterCommDirectory, AUsableDirectoryIsStoredOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may own a usable directory";
  ScratchDir dir;
  std::string config = write_comm_config(dir, 0755);
  int status = in_master_child(config, [](Master& master) {
    string first = master.commDirectory();
    // Checked once in the life of the process: a later change is not seen.
    chmod(first.chars(), 0777);
    // At mode 0777 a second check would refuse the directory and end the child with 1. Coming back
    // with the same path shows that the stored result is used.
    string second = master.commDirectory();
    // Status 3 marks a wrong path. The length check keeps two empty strings from passing as equal.
    _exit(strcmp(first.chars(), second.chars()) == 0 && first.length() > 0 ? 0 : 3);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(mails(dir).empty());
}

// One script file, given by its owner and mode, with the refusal expected for it.
struct ScriptCase {
  const char* name;
  int owner;  // 0 root, 1 the product user, 2 another user
  mode_t mode;
  const char* why;  // empty: runs
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class StartupScriptRule : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(StartupScriptRule, RunsOnlyAFileOfRootOrTheProductUserThatOnlyItsOwnerWrites) {
  const ScriptCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  ScratchDir dir;
  std::string path = dir.write(".qmrc", "true\n");
  // chown works with plain numbers, so neither this uid nor 4343 needs an account. The name qmuser
  // is passed separately and appears in the refusal text.
  uid_t product = 4242;
  uid_t owners[] = {0, product, 4343};
  ASSERT_EQ(chown(path.c_str(), owners[c.owner], 0), 0);
  ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
  std::string why = Master::qmillrc_refusal(path.c_str(), product, "qmuser").chars();
  if (std::string(c.why).empty()) {
    EXPECT_EQ(why, "");
  } else {
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// 0664 has the group write bit and 0602 the one for others; each is refused although the owner is
// acceptable. In the last row the mode is fine, so only the owner can be the reason.
INSTANTIATE_TEST_SUITE_P(
    Files, StartupScriptRule,
    ::testing::Values(ScriptCase{"RootsOwn", 0, 0644, ""}, ScriptCase{"ProductUsersOwn", 1, 0600, ""},
                      ScriptCase{"RootsButGroupWritable", 0, 0664, "group or others may write it"},
                      ScriptCase{"ProductUsersButWorldWritable", 1, 0602, "group or others may write it"},
                      ScriptCase{"AnotherUsers", 2, 0644, "owned by uid 4343, neither root nor qmuser"}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

// The path exists but is refused for its type, with the complete text compared.
TEST(StartupScriptRuleFiles, ADirectoryIsNotRun) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.file(".qmrc"));
  EXPECT_EQ(std::string(Master::qmillrc_refusal(dir.file(".qmrc").c_str(), 0, "root").chars()),
            "it is not a regular file");
}

TEST(AdminMail, RecipientsAreTheAdministratorsUpToTheFirstEmptyOne) {
  Vector<string> admins(0, 5);
  EXPECT_EQ(std::string(Master::admin_recipients(admins).chars()), "");
  admins.insert(string("root"));
  admins.insert(string("ops"));
  // Each name is followed by a space, the last one included, which is why the mailer tests below
  // pass "root " as the recipient.
  EXPECT_EQ(std::string(Master::admin_recipients(admins).chars()), "root ops ");
  Vector<string> first_empty(0, 5);
  // The list stops at the empty entry: ops comes after it and is dropped, so the result is empty
  // rather than "ops ".
  first_empty.insert(string(""));
  first_empty.insert(string("ops"));
  EXPECT_EQ(std::string(Master::admin_recipients(first_empty).chars()), "");
}

TEST(AdminMail, TheLogsLastLinesAreReadInProcessBetweenTheTwoNotes) {
  ScratchDir dir;
  std::string log;
  // Thirty numbered lines, of which the last five are 26 to 30, so a tail that is off by one line
  // shows at once.
  for (int i = 1; i <= 30; ++i) log += "line " + std::to_string(i) + "\n";
  std::string path = dir.write("MasterLog", log);
  LocalMailer mailer;
  mailer.initialize("root ", "", "Quarrymill Problem\n");
  Master::compose_admin_mail(mailer, "Central manager recovery took place", 5, path.c_str());
  std::string expected = "Central manager recovery took place\n\n***** The last 5 lines of the \"" + path +
                         "\" logfile follow: *****\n\nline 26\nline 27\nline 28\nline 29\nline 30\n"
                         "\n ***** End of the last 5 lines of the \"" +
                         path + "\"  *****\n\n";
  EXPECT_EQ(mailer.body(), expected);
  // Nothing but the log lies in its directory: no temporary copy was made.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  // The log itself is the one entry; a copy left beside it would make two.
  EXPECT_EQ(entries, 1);
}

TEST(AdminMail, ALogThatCannotBeOpenedIsSaidInTheMail) {
  ScratchDir dir;
  LocalMailer mailer;
  mailer.initialize("root ", "", "Quarrymill Problem\n");
  std::string path = dir.file("MissingLog");
  Master::compose_admin_mail(mailer, "body", 3, path.c_str());
  EXPECT_NE(mailer.body().find("Can't open " + path + "\n"), std::string::npos) << mailer.body();
  LocalMailer plain;
  plain.initialize("root ", "", "s");
  // With 0 lines requested the log is not touched: the same missing path brings no complaint, and
  // the body is just the text and a blank line.
  Master::compose_admin_mail(plain, "body", 0, path.c_str());
  EXPECT_EQ(plain.body(), "body\n\n");
}

}  // namespace
