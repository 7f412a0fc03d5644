// One run of a program by a test: what it printed on standard output and error, and its exit
// code. The output goes through files of the test's scratch directory. Header-only.
#ifndef QM_TESTS_PROGRAMRUN_H
#define QM_TESTS_PROGRAMRUN_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MungeFixture.h"
#include "ScratchDir.h"

struct ProgramRun {
  int code = -1;  // the exit code; -1 when it did not end in time (it was killed) or by a signal
  std::string out;
  std::string err;
  std::string all() const { return "exit " + std::to_string(code) + "\nstdout:\n" + out + "stderr:\n" + err; }
};

// Runs argv (argv[0] a path), as the user when one is named (through runuser), for at most
// timeout_ms.
inline ProgramRun run_program(const ScratchDir& dir, std::vector<std::string> argv, const std::string& user = "",
                              int timeout_ms = 60000) {
  if (!user.empty()) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", user, "--"});
  ProgramRun ran;
  TestProcess process;
  std::string out = dir.file("run.out"), err = dir.file("run.err");
  unlink(out.c_str());
  unlink(err.c_str());
  if (process.start(argv, out, err, ran.err) != 0) return ran;
  int status = process.wait(timeout_ms);
  if (status == -1) process.stop(SIGKILL, 5000);
  if (status != -1 && WIFEXITED(status)) ran.code = WEXITSTATUS(status);
  ran.out = ScratchDir::read(out);
  ran.err = ScratchDir::read(err);
  return ran;
}

#endif
