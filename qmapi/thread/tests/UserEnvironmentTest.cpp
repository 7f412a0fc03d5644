// qmsetpenv: the program runs in the user's own environment, and only as that user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "qm/Identity.h"
#include "qm/UserEnvironment.h"

namespace {

// Runs fn in a child whose standard output is captured; the child's exit code (-1 when it did
// not exit) and what it printed.
template <class Fn>
int in_child(Fn fn, std::string& output) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptor 1 becomes the pipe, and stays so for a program that fn executes in place of the
    // child.
    dup2(pipe_ends[1], 1);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(fn());
  }
  // While the parent holds a write end, read() never reports the end of the output and the loop
  // below would hang. The pipe is drained before waitpid, since a child facing a full pipe could
  // not exit.
  close(pipe_ends[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

TEST(Qmsetpenv, RunsTheProgramWithTheUsersEnvironmentOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  // Copied because a later getpwnam call may overwrite the record.
  std::string home = nobody->pw_dir, shell = nobody->pw_shell;
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  std::string output;
  int rc = in_child(
      [&] {
        // Set in the child, so the test process keeps its own environment. QMILL_CONFIG must reach
        // the program; LEAKED must not.
        setenv("QMILL_CONFIG", "/some/config", 1);
        setenv("LEAKED", "yes", 1);
        if (switch_process_identity("nobody", uid, gid) != 0) return 90;
        // Only the entry after USRENVIRON: is expected in the output; BEFORE is not.
        const char* environment[] = {"BEFORE=marker", "USRENVIRON:", "QM_COMMAND_DEBUG=D_ALWAYS", nullptr};
        char program[] = "/usr/bin/env";
        char* arguments[] = {program, nullptr};
        qmsetpenv("nobody", 9, environment, arguments);
        // Reached only if qmsetpenv returns; 90 means the identity switch failed, and 0 comes from
        // env itself.
        return 91;
      },
      output);
  ASSERT_EQ(0, rc) << output;
  std::set<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  // Sets ignore the order in which env prints, yet equality still rejects any extra variable.
  std::set<std::string> expected = {"HOME=" + home,       "USER=nobody", "LOGNAME=nobody",
                                    "SHELL=" + shell,     "PATH=/bin:/usr/bin",
                                    "QM_COMMAND_DEBUG=D_ALWAYS", "QMILL_CONFIG=/some/config"};
  EXPECT_EQ(expected, lines);
}

TEST(Qmsetpenv, RefusesUnlessTheProcessAlreadyRunsAsTheUser) {
  struct Case {
    const char* user;
    int expected_errno;
  };
  const Case cases[] = {{"nobody", EPERM}, {"no-such-user-here", ENOENT}, {"", EINVAL}};
  // As nobody, the first case would not be refused, and the program could replace the test
  // process.
  if (geteuid() == getpwnam("nobody")->pw_uid) GTEST_SKIP() << "runs as nobody";
  for (const Case& c : cases) {
    char program[] = "/usr/bin/true";
    char* arguments[] = {program, nullptr};
    // Cleared so that a value left by the previous case cannot pass for this one.
    errno = 0;
    EXPECT_EQ(-1, qmsetpenv(c.user, 9, nullptr, arguments)) << c.user;
    EXPECT_EQ(c.expected_errno, errno) << c.user;
  }
}
