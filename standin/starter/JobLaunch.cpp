#include "JobLaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "qm/StatusFile.h"
#include "qm/Identity.h"
#include "qm/Process.h"

namespace {

int write_all(int fd, const void* data, size_t length) {
  const char* at = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int read_all(int fd, void* data, size_t length) {
  char* at = static_cast<char*>(data);
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::read(fd, at + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int>(got);
}

[[noreturn]] void fail_child(int fd, int stage) {
  int words[2] = {stage, errno};
  write_all(fd, words, sizeof words);
  _exit(127);
}

// Puts the file on the descriptor; 0, or -1 with errno set.
int open_onto(const std::string& path, int flags, int target) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = dup2(fd, target) < 0 ? -1 : 0;
  int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

void point_at(std::vector<std::string>& words, std::vector<char*>& result) {
  result.clear();
  for (std::string& w : words) result.push_back(w.data());
  result.push_back(nullptr);
}

void set_identity(const LaunchPlan& plan, int fd) {
  if (setsid() < 0) fail_child(fd, LAUNCH_SETSID);
  if (apply_process_identity(plan.identity) != IDENTITY_SWITCHED) {
    fail_child(fd, LAUNCH_IDENTITY);
  }
  if (plan.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    errno = EPERM;
    fail_child(fd, LAUNCH_ROOT_REGAINED);
  }
}

void set_limits(const LaunchPlan& plan, int fd) {
  for (const auto& [resource, pair] : plan.limits) {
    struct rlimit now;
    if (getrlimit(resource, &now) != 0) fail_child(fd, LAUNCH_LIMITS);
    if (pair.second >= 0) now.rlim_max = static_cast<rlim_t>(pair.second);
    if (pair.first >= 0) now.rlim_cur = static_cast<rlim_t>(pair.first);
    if (now.rlim_max != RLIM_INFINITY && (now.rlim_cur == RLIM_INFINITY || now.rlim_cur > now.rlim_max)) {
      now.rlim_cur = now.rlim_max;
    }
    if (setrlimit(resource, &now) != 0) fail_child(fd, LAUNCH_LIMITS);
  }
}

void set_files(const LaunchPlan& plan, int fd) {
  if (chdir(plan.initial_dir.c_str()) != 0) fail_child(fd, LAUNCH_CHDIR);
  if (open_onto(plan.input, O_RDONLY, 0) != 0) fail_child(fd, LAUNCH_INPUT);
  if (open_onto(plan.output, O_WRONLY | O_CREAT | O_TRUNC, 1) != 0) fail_child(fd, LAUNCH_OUTPUT);
  if (plan.error == plan.output) {
    if (dup2(1, 2) < 0) fail_child(fd, LAUNCH_ERROR);
  } else if (open_onto(plan.error, O_WRONLY | O_CREAT | O_TRUNC, 2) != 0) {
    fail_child(fd, LAUNCH_ERROR);
  }
}

// The job process: never returns.
[[noreturn]] void run_job(const LaunchPlan& plan, int fd) {
  ProcessManager::reset_child_signals();
  set_identity(plan, fd);
  set_limits(plan, fd);
  set_files(plan, fd);
  execve(plan.executable.c_str(), plan.argv.data(), plan.envp.data());
  if (errno == ENOEXEC) execve(plan.shell.c_str(), plan.shell_argv.data(), plan.envp.data());
  fail_child(fd, LAUNCH_EXEC);
}

}  // namespace

int prepare_launch(LaunchPlan& plan) {
  point_at(plan.args, plan.argv);
  point_at(plan.environment, plan.envp);
  plan.shell_args = {plan.shell};
  plan.shell_args.insert(plan.shell_args.end(), plan.args.begin(), plan.args.end());
  if (plan.shell_args.size() > 1) plan.shell_args[1] = plan.executable;
  else plan.shell_args.push_back(plan.executable);
  point_at(plan.shell_args, plan.shell_argv);
  return prepare_process_identity(plan.user.c_str(), plan.uid, plan.gid, plan.identity) == IDENTITY_SWITCHED ? 0
                                                                                                             : -1;
}

void rusage_block(const struct rusage& ru, RusageBlock& b) {
  b.utime_sec = static_cast<int>(ru.ru_utime.tv_sec);
  b.utime_usec = static_cast<int>(ru.ru_utime.tv_usec);
  b.stime_sec = static_cast<int>(ru.ru_stime.tv_sec);
  b.stime_usec = static_cast<int>(ru.ru_stime.tv_usec);
  long long* c = &b.maxrss;
  const long values[14] = {ru.ru_maxrss, ru.ru_ixrss,   ru.ru_idrss,  ru.ru_isrss,    ru.ru_minflt,
                           ru.ru_majflt, ru.ru_nswap,   ru.ru_inblock, ru.ru_oublock, ru.ru_msgsnd,
                           ru.ru_msgrcv, ru.ru_nsignals, ru.ru_nvcsw, ru.ru_nivcsw};
  for (int i = 0; i < 14; i++) c[i] = values[i];
}

int split_words(const std::string& text, std::vector<std::string>& words, std::string& error) {
  words.clear();
  std::string word;
  int in_word = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else word += c;
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = 0;
      else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) word += text[++i];
      else word += c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = 0;
      continue;
    }
    in_word = 1;
    if (c == '\'' || c == '"') quote = c;
    else if (c == '\\' && i + 1 < text.size()) word += text[++i];
    else word += c;
  }
  if (quote != 0) {
    error = std::string("unterminated ") + (quote == '"' ? "double" : "single") + " quote in \"" + text + "\"";
    words.clear();
    return -1;
  }
  if (in_word) words.push_back(word);
  return 0;
}

std::string expand_ids(const std::string& text, const std::string& job_id, const std::string& step_id) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (strncasecmp(text.c_str() + i, "$(jobid)", 8) == 0) {
      out += job_id;
      i += 8;
    } else if (strncasecmp(text.c_str() + i, "$(stepid)", 9) == 0) {
      out += step_id;
      i += 9;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::vector<std::string> job_environment(const std::vector<std::string>& own, const std::string& user,
                                         const std::string& home, const std::string& login_shell) {
  static const char* const kOwner[] = {"HOME=", "USER=", "LOGNAME=", "SHELL="};
  std::vector<std::string> env;
  int has_path = 0;
  for (const std::string& entry : own) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    int replaced = 0;
    for (const char* name : kOwner) replaced |= entry.compare(0, std::strlen(name), name) == 0;
    if (replaced) continue;
    has_path |= entry.compare(0, 5, "PATH=") == 0;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home);
  env.push_back("USER=" + user);
  env.push_back("LOGNAME=" + user);
  env.push_back("SHELL=" + login_shell);
  if (!has_path) env.push_back("PATH=/bin:/usr/bin");
  return env;
}

std::string launch_failure_text(const LaunchPlan& plan, int stage, int error) {
  std::string reason = std::strerror(error);
  switch (stage) {
    case LAUNCH_SETSID: return "cannot start a session for the job: " + reason;
    case LAUNCH_IDENTITY: return "cannot become user " + plan.user + ": " + reason;
    case LAUNCH_ROOT_REGAINED: return "user " + plan.user + " could regain root; the job was not run";
    case LAUNCH_LIMITS: return "cannot set the step's limits: " + reason;
    case LAUNCH_CHDIR: return "cannot change to the initial directory " + plan.initial_dir + ": " + reason;
    case LAUNCH_INPUT: return "cannot open the input file " + plan.input + ": " + reason;
    case LAUNCH_OUTPUT: return "cannot open the output file " + plan.output + ": " + reason;
    case LAUNCH_ERROR: return "cannot open the error file " + plan.error + ": " + reason;
    case LAUNCH_EXEC: return "cannot execute " + plan.executable + ": " + reason;
    default: return "cannot start the job process: " + reason;
  }
}

// Closes first..last. One close per descriptor costs the keeper a system call for every slot of
// the descriptor table (20,000 and more on a daemon's limits) on every job start; close_range
// takes the whole gap at once.
static void close_descriptor_range(unsigned int first, unsigned int last) {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  long most = sysconf(_SC_OPEN_MAX);
  if (most < 0 || most > 65536) most = 65536;
  for (long fd = first; fd < most && fd <= static_cast<long>(last); fd++) ::close(static_cast<int>(fd));
}

void close_descriptors_except(int keep_a, int keep_b) {
  int low = keep_a < keep_b ? keep_a : keep_b;
  int high = keep_a < keep_b ? keep_b : keep_a;
  unsigned int next = 3;
  for (int kept : {low, high}) {
    if (kept < static_cast<int>(next)) continue;
    close_descriptor_range(next, static_cast<unsigned int>(kept) - 1);
    next = static_cast<unsigned int>(kept) + 1;
  }
  close_descriptor_range(next, ~0U);
}

// The keeper and the job keep none of the starter's descriptors (its listening sockets above all)
// but the standard ones, the status file and the report pipe.
void run_keeper(const LaunchPlan& plan, StatusFile& status_file, int report_fd) {
  close_descriptors_except(status_file.fd(), report_fd);
  LaunchReport report;
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    report.error = errno;
    write_all(report_fd, &report, sizeof report);
    _exit(1);
  }
  pid_t job = fork();
  if (job == 0) {
    ::close(exec_pipe[0]);
    ::close(report_fd);
    status_file.close();
    run_job(plan, exec_pipe[1]);
  }
  ::close(exec_pipe[1]);
  if (job < 0) {
    report.error = errno;
    write_all(report_fd, &report, sizeof report);
    _exit(1);
  }
  int words[2] = {0, 0};
  int got = read_all(exec_pipe[0], words, sizeof words);
  ::close(exec_pipe[0]);
  report.job_pid = job;
  report.stage = got == static_cast<int>(sizeof words) ? words[0] : LAUNCH_OK;
  report.error = got == static_cast<int>(sizeof words) ? words[1] : 0;
  write_all(report_fd, &report, sizeof report);
  ::close(report_fd);
  int wait_status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  while (wait4(job, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (report.stage != LAUNCH_OK) _exit(0);
  RusageBlock block;
  rusage_block(usage, block);
  status_file.append_block(StatusFile::JOB_USAGE, block);
  status_file.append_int(StatusFile::WAIT_STATUS, wait_status);
  _exit(0);
}
