// What the starter runs for a step and how: the plan, made from the job before any fork, and the
// set-up of the keeper and the job processes.
//
// The keeper is a child of the starter that stays root and sends nothing: it forks the job, tells
// the starter (through a pipe) whether the job's exec happened, waits for the job and appends the
// wait status (record 201) and the job's usage (record 2) to the status file. The job process
// makes a session of its own, becomes the owner (every identity call checked; root cannot be
// regained), takes the step's limits, directory, files and environment, and execs. A set-up step
// that fails ends the job process at once, before anything of the job runs.
//
// The starter has threads, so neither child may allocate: prepare_launch makes everything they
// use (the owner's groups, the argument and environment vectors) before the starter forks.
#ifndef QM_STANDIN_JOBLAUNCH_H
#define QM_STANDIN_JOBLAUNCH_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "qm/Identity.h"

class StatusFile;
struct RusageBlock;
struct rusage;

struct LaunchPlan {
  std::string user;  // the owner's name, from the password database by uid
  uid_t uid = 0;
  gid_t gid = 0;
  std::string executable;
  std::vector<std::string> args;  // args[0] is the executable
  std::string shell;              // for a file the kernel does not execute itself
  std::string initial_dir;
  std::string input;
  std::string output;
  std::string error;
  std::vector<std::string> environment;
  // {resource, {soft, hard}}; negative values mean no limit.
  std::vector<std::pair<int, std::pair<long long, long long>>> limits;

  // Made by prepare_launch from the fields above, which may not change after it.
  IdentityPlan identity;
  std::vector<char*> argv;        // args, then a null pointer
  std::vector<char*> shell_argv;  // the shell, the executable, args[1..], then a null pointer
  std::vector<char*> envp;        // environment, then a null pointer
  std::vector<std::string> shell_args;
};

// Where the set-up of the job process stopped (0: the exec happened).
enum LaunchStage {
  LAUNCH_OK = 0,
  LAUNCH_SETSID = 1,
  LAUNCH_IDENTITY = 2,
  LAUNCH_ROOT_REGAINED = 3,
  LAUNCH_LIMITS = 4,
  LAUNCH_CHDIR = 5,
  LAUNCH_INPUT = 6,
  LAUNCH_OUTPUT = 7,
  LAUNCH_ERROR = 8,
  LAUNCH_EXEC = 9,
  LAUNCH_FORK = 10,
};

// The keeper's report to the starter.
struct LaunchReport {
  int job_pid = -1;
  int stage = LAUNCH_FORK;
  int error = 0;  // errno of the failed step
};

// Splits a command line into words as a shell would without expanding anything: blanks separate
// words, single quotes keep everything, double quotes keep everything but \" and \\, a backslash
// outside quotes keeps the next character. 0, or -1 with the reason for an unterminated quote.
int split_words(const std::string& text, std::vector<std::string>& words, std::string& error);

// Replaces every "$(jobid)" and "$(stepid)" (any case) by the values.
std::string expand_ids(const std::string& text, const std::string& job_id, const std::string& step_id);

// The job's environment: its own entries ("NAME=value"; others dropped), the owner's HOME, USER,
// LOGNAME and SHELL in place of any the job carries, and PATH "/bin:/usr/bin" when it has none.
std::vector<std::string> job_environment(const std::vector<std::string>& own, const std::string& user,
                                         const std::string& home, const std::string& login_shell);

// The text of a failed set-up step, naming the file or program concerned.
std::string launch_failure_text(const LaunchPlan& plan, int stage, int error);

// The usage block of a struct rusage.
void rusage_block(const struct rusage& usage, RusageBlock& block);

// Makes what the keeper and the job use after the fork. 0, or -1 with errno set when the owner's
// groups cannot be found (a launch failure at LAUNCH_IDENTITY).
int prepare_launch(LaunchPlan& plan);

// Closes every descriptor from 3 up except keep_a and keep_b (-1: none), allocating nothing, so
// a forked child of the starter may call it: close_range(2) over the gaps between the kept ones,
// or one close per descriptor below the descriptor limit where the kernel has no close_range.
void close_descriptors_except(int keep_a, int keep_b);

// The keeper's body, in the child the starter forked: never returns. report_fd receives one
// LaunchReport.
[[noreturn]] void run_keeper(const LaunchPlan& plan, StatusFile& status_file, int report_fd);

#endif
