// The starter against a start-daemon double: the step's road, set-up failures, signals and
// orders, the prestarter, the descriptor hand-over, a start daemon that goes away, recovery.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JobLaunch.h"
#include "ScratchDir.h"
#include "StartdDouble.h"
#include "qm/StatusFile.h"
#include "TestSockets.h"
#include "Waiting.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Limit.h"
#include "qm/Node.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

extern char** environ;

namespace {

// The host and job number are those make_job sets, with step 0. The status file and the step's
// directory are named after it. The double answers an 88 with its one job whatever id is asked
// for.
constexpr const char* kStepId = "testhost.7.0";

struct Owner {
  uid_t uid;
  gid_t gid;
  std::string home;
};

// Falls back to 65534 and a home that need not exist when the system has no such user.
Owner nobody() {
  struct passwd* pw = getpwnam("nobody");
  return pw != nullptr ? Owner{pw->pw_uid, pw->pw_gid, pw->pw_dir} : Owner{65534, 65534, "/nonexistent"};
}

struct JobSpec {
  std::string executable;
  std::string args;
  std::string initial_dir;
  std::string input;
  std::string output;
  std::string error;
  uid_t uid = 0;
  int step_number = 0;  // the job's earlier steps have environments of their own
};

// Builds the smallest job a starter can run: one step with one node and one task. No reference is
// taken here, so the caller passes the job to set_job, which takes one, or takes one itself.
Job* make_job(const JobSpec& spec) {
  Job* job = new Job;
  job->setNumber(7);
  job->setScheddHost("testhost");
  Credential* credential = new Credential;
  credential->uid = static_cast<int>(spec.uid);
  credential->user_name = "root";  // never used: the owner comes from the uid
  job->setCredential(credential);
  Step* step = new Step;
  step->setNumber(spec.step_number);
  StepVars* vars = new StepVars;
  vars->initial_dir = spec.initial_dir.c_str();
  vars->input_file = spec.input.c_str();
  vars->output_file = spec.output.c_str();
  vars->error_file = spec.error.c_str();
  step->stepVars(vars);
  Node* node = new Node;
  Task* task = new Task;
  TaskVars* task_vars = new TaskVars;
  task_vars->executable = spec.executable.c_str();
  task_vars->exec_args = spec.args.c_str();
  task->setTaskVars(task_vars);
  node->addTask(task);
  step->addNode(node);
  job->steps()->addStep(step);
  // Fills an environment for each step up to the job's own. With step_number 1, environments[0]
  // says from_step_0 and environments[1] says from_the_job, so a starter that picks the wrong one
  // shows it in the job's output.
  for (int number = 0; number <= spec.step_number; ++number) {
    Vector<string> env;
    std::string entry = number == spec.step_number ? "JOBVAR=from_the_job" : "JOBVAR=from_step_" + std::to_string(number);
    env[0] = entry.c_str();
    job->environments[number] = env;
  }
  return job;
}

std::string read_file(const std::string& path) { return ScratchDir::read(path); }

// The result of read_all is not checked: a file that cannot be read counts as one without such
// records.
int count_records(const std::string& path, int code) {
  std::vector<StatusFile::Record> records;
  StatusFile::read_all(path, records);
  int n = 0;
  for (const auto& r : records) n += r.code == code;
  return n;
}

// Gives the state letter from /proc, such as 'T' for stopped, or '?' when the process is gone. The
// command name stands in parentheses and may itself hold spaces or a ')', so the search is for the
// last one; the letter is two characters after it.
char proc_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

struct ProcessEntry {
  pid_t pid;
  pid_t parent;
  pid_t group;
  std::string command;
};

// Takes a snapshot of /proc. From "42 (sleep) S 7 40 ..." it makes pid 42, command sleep, parent 7
// and group 40. A process that ends between the directory read and the read of its stat file
// leaves an empty text and is skipped.
std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  for (struct dirent* entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    ProcessEntry process{std::atoi(entry->d_name), 0, 0, stat.substr(open + 1, close - open - 1)};
    rest >> state >> process.parent >> process.group;
    found.push_back(process);
  }
  closedir(proc);
  return found;
}

// Gives the first child found, in the order of /proc, or -1; it is a clear answer only for a
// parent with one child.
pid_t child_of(pid_t parent) {
  for (const ProcessEntry& p : processes())
    if (p.parent == parent) return p.pid;
  return -1;
}

// The kernel cuts the command name to 15 characters, so a longer command would never match.
int group_runs(pid_t group, const std::string& command) {
  for (const ProcessEntry& p : processes())
    if (p.group == group && p.command == command) return 1;
  return 0;
}

// Runs the real starter program as a child process in a scratch directory, with its own
// configuration and a double listening in its comm directory. A test gives the double a job,
// starts a starter, and then judges it by the recorded events, its log, the status file and the
// job's output.
class StarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before double_ exists, which is why TearDown checks it for null.
    if (geteuid() != 0) GTEST_SKIP() << "the starter runs jobs as their owners only as root";
    // The job runs as another user, who must be able to pass through this directory to reach
    // work_; work_ is given to that user below so the job can create its output there.
    chmod(dir_.path().c_str(), 0755);
    comm_ = dir_.file("comm");
    execute_ = dir_.file("execute");
    work_ = dir_.file("work");
    mkdir(comm_.c_str(), 0700);
    mkdir(execute_.c_str(), 0755);
    mkdir(work_.c_str(), 0755);
    owner_ = nobody();
    chown(work_.c_str(), owner_.uid, owner_.gid);
    std::string admin = dir_.write("Qmill_admin", "");
    // All paths point into the scratch directory. The BIN directory is not created here; only the
    // privilege check cases make it and put a program in it.
    config_ = dir_.write("Qmill_config", "EXECUTE = " + execute_ + "\nCOMM = " + comm_ + "\nBIN = " +
                                             dir_.file("bin") + "\nSTARTER_LOG = " + dir_.file("StarterLog") +
                                             "\nADMIN_FILE = " + admin + "\n");
    double_ = std::make_unique<StartdDouble>(comm_);
    ASSERT_EQ(double_->start(), 0);
  }

  // Kills and reaps whatever a failed or cut short test left behind. wait_exit takes a pid off the
  // list once it is reaped, so a number the system has since given to another process is not
  // signalled here.
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (double_ != nullptr) double_->stop();
  }

  // Takes any command, not just sleep: it runs as the unprivileged owner in work_, with its output
  // in out and its errors in err there.
  JobSpec sleeper(const std::string& executable, const std::string& args) {
    JobSpec spec;
    spec.executable = executable;
    spec.args = args;
    spec.initial_dir = work_;
    spec.output = work_ + "/out";
    spec.error = work_ + "/err";
    spec.uid = owner_.uid;
    return spec;
  }

  void give_job(const JobSpec& spec) {
    Job* job = make_job(spec);
    double_->set_job(job);
  }

  // The starter's argument and environment words, made before any fork.
  struct StarterCommand {
    // argv and envp point into the strings of words and env, so those two must not change once the
    // pointers are taken.
    std::vector<std::string> words, env;
    std::vector<char*> argv, envp;
  };
  void starter_command(const std::vector<std::string>& args, StarterCommand& command,
                       const std::vector<std::string>& extra_env = {}) {
    // The secret is planted so that a test can check that the starter's own environment does not
    // reach the job.
    command.env = {"QMILL_CONFIG=" + config_, "QM_STARTER_SECRET=leaked"};
    command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
    // The starter does not inherit the test's environment. Only PATH and the sanitizers' options
    // are passed on.
    for (char** e = environ; *e != nullptr; e++) {
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || std::strncmp(*e, "UBSAN_OPTIONS=", 14) == 0 ||
          std::strncmp(*e, "LSAN_OPTIONS=", 13) == 0 || std::strncmp(*e, "PATH=", 5) == 0) {
        command.env.push_back(*e);
      }
    }
    command.words = {QM_STARTER_PROGRAM};
    command.words.insert(command.words.end(), args.begin(), args.end());
    // The pointers are taken after the last word is in: a later insertion could move the strings
    // and leave argv dangling.
    for (auto& w : command.words) command.argv.push_back(w.data());
    command.argv.push_back(nullptr);
    for (auto& e : command.env) command.envp.push_back(e.data());
    command.envp.push_back(nullptr);
  }
  // Runs in a forked child while the double's threads exist in the parent, so everything that
  // allocates is done beforehand. The signal mask survives execve: without the reset, a signal
  // blocked in the test would stay blocked in the starter. Exit code 127 means the program could
  // not be executed.
  [[noreturn]] static void exec_starter(StarterCommand& command) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(QM_STARTER_PROGRAM, command.argv.data(), command.envp.data());
    _exit(127);
  }

  pid_t start_starter(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    StarterCommand command;
    starter_command(args, command, extra_env);
    pid_t pid = fork();
    if (pid == 0) exec_starter(command);
    started_.push_back(pid);
    return pid;
  }

  // A starter whose parent is a process of its own (parent), which the test may kill; the test
  // process, as subreaper, adopts the starter then.
  pid_t start_starter_under(pid_t& parent, const std::vector<std::string>& args) {
    StarterCommand command;
    starter_command(args, command);
    // Set before the forks, so that the starter goes to the test process as soon as its parent
    // dies and waitpid works on it.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return -1;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    parent = fork();
    if (parent == 0) {
      close(pipe_fds[0]);
      pid_t pid = fork();
      if (pid == 0) exec_starter(command);
      // Only the process in the middle learns the starter's pid from its fork, so it sends it back
      // through the pipe and then does nothing until it is killed.
      if (write(pipe_fds[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) _exit(1);
      for (;;) pause();
    }
    close(pipe_fds[1]);
    pid_t starter = -1;
    if (read(pipe_fds[0], &starter, sizeof starter) != static_cast<ssize_t>(sizeof starter)) starter = -1;
    close(pipe_fds[0]);
    // The order matters in TearDown: once the parent is killed and reaped, the starter becomes the
    // test's own child and can be reaped in its turn.
    started_.push_back(parent);
    if (starter > 0) started_.push_back(starter);
    return starter;
  }

  pid_t start_step() { return start_starter({"-p", "132", "-s", kStepId, "-c", comm_}); }

  // The wait status of the starter, or -1 when it has not ended within ms.
  int wait_exit(pid_t pid, int ms) {
    // Polls every 20 ms and counts only the sleeps, so the real wait is a little longer than ms. A
    // pid that is not in started_ may be passed as well.
    for (int waited = 0; waited < ms; waited += 20) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Waits up to 20 s for the job's pid notice and gives the pid of the first one, or -1. The tests
  // use that pid as the number of the job's process group too, as in kill(-job, 0).
  int job_pid() {
    double_->wait_for(
        [](const std::vector<StarterEvent>& events) {
          for (const auto& e : events)
            if (e.code == 116) return true;
          return false;
        },
        20000);
    for (const auto& e : double_->events())
      if (e.code == 116) return e.value;
    return -1;
  }

  // Folds the Status code of a report into one number so that a whole run compares as a list: a 63
  // with value 4 becomes 6304, while a 116 stays 116.
  std::vector<int> codes() {
    std::vector<int> out;
    for (const auto& e : double_->events()) out.push_back(e.code == 63 ? 6300 + e.value : e.code);
    return out;
  }

  // Without any report this is an empty event with value 0.
  StarterEvent last_report() {
    StarterEvent last;
    for (const auto& e : double_->events())
      if (e.code == 63) last = e;
    return last;
  }

  std::string status_path() { return execute_ + "/job_status." + kStepId; }
  std::string log_of(pid_t pid) { return read_file(dir_.file("StarterLog") + "." + std::to_string(pid)); }
  int log_has(pid_t pid, const std::string& text) { return log_of(pid).find(text) != std::string::npos; }
  std::string own_socket(pid_t pid) { return comm_ + "/." + std::to_string(pid) + "_startd_sun"; }
  std::string pos_socket(pid_t pid) { return comm_ + "/." + std::to_string(pid) + "_pos_sun"; }

  ScratchDir dir_;
  std::string comm_, execute_, work_, config_;
  Owner owner_;
  std::unique_ptr<StartdDouble> double_;
  std::vector<pid_t> started_;
};

TEST_F(StarterTest, RunsTheJobAsItsOwnerAndReportsItsExit) {
  JobSpec spec = sleeper("/bin/sh", "-c 'id -u; id -G; pwd; env; exit 3'");
  spec.input = dir_.write("in", "input\n");
  give_job(spec);
  std::string path = status_path();
  // Packs three counts into one number: 111 is one job usage record, one starter usage record and
  // at least one Status. If the starter's usage were missing when the report came, it would be
  // 101.
  double_->count_records = [&](const std::string&) {
    return count_records(path, StatusFile::JOB_USAGE) * 100 + count_records(path, StatusFile::STARTER_USAGE) * 10 +
           (count_records(path, StatusFile::STATUS_RECORD) > 0);
  };
  pid_t starter = start_step();
  int status = wait_exit(starter, 30000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The whole course of a normal step: the job is fetched (88), reports 2 and 4 follow, then the
  // job's pid (116), its end (117) and the final report 11.
  std::vector<int> expected = {88, 6302, 6304, 116, 117, 6311};
  EXPECT_EQ(codes(), expected);
  StarterEvent final_report = last_report();
  EXPECT_TRUE(WIFEXITED(final_report.exit_status) && WEXITSTATUS(final_report.exit_status) == 3);
  EXPECT_NE(final_report.message.find("3"), std::string::npos) << final_report.message;
  EXPECT_EQ(final_report.status_file_records, 111) << "records 2, 3 and the Status come before the final report";
  std::vector<StatusFile::Record> records;
  StatusFile::read_all(path, records);
  StatusFile::Record wait_record;
  ASSERT_TRUE(StatusFile::last(records, StatusFile::WAIT_STATUS, wait_record));
  // Both are the raw wait status, not the exit code: for exit 3 that is 3 << 8, or 768.
  EXPECT_EQ(wait_record.number, final_report.exit_status);

  // The first three lines come from id -u, id -G and pwd in that order; the rest is the output of
  // env, whose order is not fixed and which is therefore searched.
  std::string out = read_file(work_ + "/out");
  std::istringstream lines(out);
  std::string uid_line, groups_line, pwd_line;
  std::getline(lines, uid_line);
  std::getline(lines, groups_line);
  std::getline(lines, pwd_line);
  EXPECT_EQ(uid_line, std::to_string(owner_.uid));
  // The owner's primary group alone: a supplementary group kept from root would show up as a
  // further number on this line.
  EXPECT_EQ(groups_line, std::to_string(owner_.gid));
  EXPECT_EQ(pwd_line, work_);
  EXPECT_NE(out.find("HOME=" + owner_.home + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("USER=nobody\n"), std::string::npos) << out;
  EXPECT_NE(out.find("JOBVAR=from_the_job\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("QM_STARTER_SECRET"), std::string::npos) << out;
  EXPECT_EQ(out.find("QMILL_CONFIG"), std::string::npos) << out;
  struct stat st;
  // The starter removes both of its sockets when it ends, while the step's directory, checked
  // next, stays and belongs to the job's owner alone.
  EXPECT_NE(lstat(own_socket(starter).c_str(), &st), 0);
  EXPECT_NE(lstat(pos_socket(starter).c_str(), &st), 0);
  ASSERT_EQ(lstat((execute_ + "/" + kStepId).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner_.uid);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  struct stat log;
  ASSERT_EQ(lstat((dir_.file("StarterLog") + "." + std::to_string(starter)).c_str(), &log), 0);
  EXPECT_TRUE(S_ISREG(log.st_mode));
  EXPECT_EQ(log.st_uid, 0u);
}

struct SetupCase {
  const char* name;
  // 0 output in a closed directory, 1 missing executable, 2 not executable, 3 owner unknown,
  // 4 (5) the privilege check refuses the input (error) file
  int kind;
  const char* cause;
};

class StarterSetupTest : public StarterTest, public ::testing::WithParamInterface<SetupCase> {};

// Each case spoils one part of an otherwise good job whose command would leave a marker file. The
// starter itself still exits with 0; the failure shows only in the final REJECTED report, which
// must name the cause.
TEST_P(StarterSetupTest, EndsRejectedNamingTheCauseWithoutRunningTheJob) {
  const SetupCase& c = GetParam();
  std::string marker = work_ + "/ran";
  JobSpec spec = sleeper("/bin/sh", "-c 'touch " + marker + "'");
  if (c.kind == 0) {
    // The directory belongs to root with mode 0755, so the job's owner can enter it but cannot
    // create the output file.
    std::string closed = dir_.file("closed");
    mkdir(closed.c_str(), 0755);
    spec.output = closed + "/out";
  } else if (c.kind == 1) {
    spec.executable = work_ + "/no_such_program";
  } else if (c.kind == 2) {
    // The file is a working script that lacks only the execute permission, so running it in spite
    // of that would leave the marker.
    spec.executable = dir_.write("plain", "#!/bin/sh\ntouch " + marker + "\n");
    chmod(spec.executable.c_str(), 0644);
  } else if (c.kind == 3) {
    spec.uid = 4123457;  // no such user
  } else {
    mkdir(dir_.file("bin").c_str(), 0755);
    // A stand-alone script plays the privilege check: exit code 255 must be reported as the input
    // file and 253 as the error file. Both names are set in both cases, so mixing up the codes
    // would name the wrong file.
    std::string check = dir_.write("bin/qmcheckpriv", c.kind == 4 ? "#!/bin/sh\nexit 255\n" : "#!/bin/sh\nexit 253\n");
    chmod(check.c_str(), 0755);
    spec.input = work_ + "/unreadable_input";
    spec.error = work_ + "/unwritable_error";
  }
  give_job(spec);
  pid_t starter = start_step();
  int status = wait_exit(starter, 30000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  StarterEvent final_report = last_report();
  EXPECT_EQ(final_report.value, Status::REJECTED);
  EXPECT_NE(final_report.message.find(c.cause), std::string::npos) << final_report.message;
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "no job process ran";
  for (int code : codes()) EXPECT_NE(code, 116);
}

INSTANTIATE_TEST_SUITE_P(Causes, StarterSetupTest,
                         ::testing::Values(SetupCase{"ClosedOutputDirectory", 0, "closed/out"},
                                           SetupCase{"MissingExecutable", 1, "no_such_program"},
                                           SetupCase{"NotExecutable", 2, "plain"},
                                           SetupCase{"UnknownOwner", 3, "4123457"},
                                           SetupCase{"PrivilegeCheckInput", 4, "unreadable_input"},
                                           SetupCase{"PrivilegeCheckError", 5, "unwritable_error"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  int signo;      // a signal to the starter, or 0 for the order
  int order;      // 78 with the limit type in value
  int value;
  int final_code;
  int job_signal;  // what ended the job
  const char* message;  // in the final report's text
};

// The limit a start daemon sends with a 78 of the type: the step's CPU limit for 0 and 1, its
// wall-clock limit for 2 and 3, its checkpoint time limit otherwise.
QmLimit limit_of_type(int type) {
  // Types 0 and 1 give the CPU limit, 2 and 3 the wall-clock limit, and 4 or 9 the checkpoint
  // limit. The hard 5 and soft 3 have to turn up again in the messages that name the limit; the
  // sleeping job never reaches either by itself.
  int resource = type < 2 ? QmLimit::STEP_CPU : type < 4 ? QmLimit::WALL_CLOCK : QmLimit::CKPT_TIME;
  return QmLimit(resource, 5, 3);
}

class StarterEndTest : public StarterTest, public ::testing::WithParamInterface<EndCase> {};

// Waits for the job's pid first, so the signal or order meets a running job. A case with a signo
// sends that signal to the starter, the others send a 78 with the limit type in value.
TEST_P(StarterEndTest, EndsTheJobWithTheCodeOfTheSignalOrOrder) {
  const EndCase& c = GetParam();
  give_job(sleeper("/bin/sleep", "60"));
  pid_t starter = start_step();
  int job = job_pid();
  ASSERT_GT(job, 0);
  if (c.signo != 0) {
    ::kill(starter, c.signo);
  } else {
    QmLimit limit = limit_of_type(c.value);
    // 0 says only that the order was sent. The limit is a local object, and run_order waits for
    // the queue before it returns.
    EXPECT_EQ(double_->send_limit(starter, c.value, &limit), 0);
  }
  int status = wait_exit(starter, 60000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  StarterEvent final_report = last_report();
  EXPECT_EQ(final_report.value, c.final_code);
  EXPECT_TRUE(WIFSIGNALED(final_report.exit_status) && WTERMSIG(final_report.exit_status) == c.job_signal)
      << "a kill ends the job on the group's SIGTERM, before the SIGKILL: " << final_report.exit_status;
  EXPECT_NE(final_report.message.find(c.message), std::string::npos) << final_report.message;
  // Signal 0 to the negative pid probes the whole process group and fails once none of its
  // processes is left.
  EXPECT_NE(::kill(-job, 0), 0) << "no job process is left";
}

// A start daemon in its shutdown refuses the job's pid notice (116). Once the job is being ended
// the notice is not sent again, so the final status queued behind it goes at once rather than
// after the notice's back-off, by which time the start daemon has stopped waiting for it.
TEST_F(StarterTest, ARefusedNoticeIsNotSentAgainOnceTheJobIsBeingEnded) {
  double_->refuse_job_pid = 1;
  give_job(sleeper("/bin/sleep", "60"));
  pid_t starter = start_step();
  // The refused notice is recorded as well, so the SIGTERM follows at least one refusal.
  ASSERT_GT(job_pid(), 0);
  ::kill(starter, SIGTERM);
  ASSERT_NE(wait_exit(starter, 60000), -1);
  EXPECT_EQ(last_report().value, Status::VACATED) << log_of(starter);
  std::vector<int> sent = codes();
  // The first refusal may come before the SIGTERM; the one after it is the last.
  EXPECT_LE(std::count(sent.begin(), sent.end(), 116), 2) << log_of(starter);
}

// A start daemon in its shutdown leaves the job's pid notice unanswered on an open connection
// while it waits for its starters to end (and its master waits 30 s for it). The SIGTERM that
// follows ends the job, and the starter ends with the final status within seconds, not after the
// notice's own wait of many minutes.
TEST_F(StarterTest, AnUnansweredNoticeDoesNotHoldUpTheEndOfTheJob) {
  double_->refuse_job_pid = 2;
  give_job(sleeper("/bin/sleep", "60"));
  pid_t starter = start_step();
  ASSERT_GT(job_pid(), 0);  // the notice arrived and is left unanswered
  ::kill(starter, SIGTERM);
  // The bound is what is tested here: 30 s is as long as the master waits for the start daemon.
  ASSERT_NE(wait_exit(starter, 30000), -1) << log_of(starter);
  EXPECT_EQ(last_report().value, Status::VACATED) << log_of(starter);
  EXPECT_TRUE(log_has(starter, "notice 116 not answered while the job is being ended")) << log_of(starter);
}

// SIGINT, SIGQUIT and the hard limits end in 13, and SIGTSTP, SIGUSR2 and SIGTERM in 15, each with
// the job ended by SIGTERM. The soft limits send the job SIGXCPU instead; sleep does not catch it
// and dies of signal 24, and the final code is 11.
INSTANTIATE_TEST_SUITE_P(Ends, StarterEndTest,
                         ::testing::Values(
                             EndCase{"Sigint", SIGINT, 0, 0, 13, SIGTERM, "signal 15"},
                             EndCase{"Sigquit", SIGQUIT, 0, 0, 13, SIGTERM, "signal 15"},
                             EndCase{"Sigtstp", SIGTSTP, 0, 0, 15, SIGTERM, "signal 15"},
                             EndCase{"Sigusr2", SIGUSR2, 0, 0, 15, SIGTERM, "signal 15"},
                             EndCase{"Sigterm", SIGTERM, 0, 0, 15, SIGTERM, "signal 15"},
                             EndCase{"HardCpuLimitOrder", 0, 78, 0, 13, SIGTERM,
                                     "task cpu hard limit (job_cpu_limit: hard 5, soft 3 seconds)"},
                             EndCase{"HardWallClockLimitOrder", 0, 78, 2, 13, SIGTERM,
                                     "Hard Wall Clock limit (wall_clock_limit: hard 5, soft 3 seconds)"},
                             EndCase{"SoftCpuLimitOrder", 0, 78, 1, 11, SIGXCPU, "signal 24"},
                             EndCase{"SoftWallClockLimitOrder", 0, 78, 3, 11, SIGXCPU, "signal 24"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The job a starter is given holds only its own step; a later step of the job still runs with its
// own environment, not with the first step's.
TEST_F(StarterTest, ALaterStepRunsWithItsOwnEnvironment) {
  JobSpec spec = sleeper("/bin/sh", "-c 'echo JOBVAR=$JOBVAR'");
  // Step 1 must print from_the_job; taking the first environment of the job would print
  // from_step_0.
  spec.step_number = 1;
  give_job(spec);
  pid_t starter = start_step();
  int status = wait_exit(starter, 30000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(work_ + "/out"), "JOBVAR=from_the_job\n");
}

TEST_F(StarterTest, LimitOrdersThatEndNothingLeaveTheJobRunning) {
  give_job(sleeper("/bin/sleep", "60"));
  pid_t starter = start_step();
  int job = job_pid();
  ASSERT_GT(job, 0);
  // Sends the type with no limit behind it. The 0 that comes back is the double's own and says
  // nothing about what the starter made of the order.
  EXPECT_EQ(double_->send_limit(starter, 0, nullptr), 0) << "a hard limit's type without its limit";
  QmLimit checkpoint = limit_of_type(4);
  EXPECT_EQ(double_->send_limit(starter, 4, &checkpoint), 0);
  QmLimit unknown = limit_of_type(9);
  EXPECT_EQ(double_->send_limit(starter, 9, &unknown), 0);
  // These orders get no answer, so only the log shows that the starter has dealt with them.
  // Without this wait, the check that the job runs on could pass before the orders took effect.
  EXPECT_TRUE(eventually([&] {
    return log_has(starter, "type 0 without a readable limit") &&
           log_has(starter, "CHECKPOINT TIME limit (ckpt_time_limit: hard 5, soft 3 seconds)") &&
           log_has(starter, "unknown type 9");
  })) << log_of(starter);
  EXPECT_EQ(::kill(-job, 0), 0) << "the job runs on";
  // No 117 and no further 63: the three orders changed nothing that the start daemon is told.
  EXPECT_EQ(codes(), (std::vector<int>{88, 6302, 6304, 116}));
  ::kill(starter, SIGINT);
  ASSERT_NE(wait_exit(starter, 30000), -1);
  EXPECT_EQ(last_report().value, Status::REMOVED);
  // The limits received earlier must not colour the text of a later, unrelated end.
  EXPECT_EQ(last_report().message.find("exceeded"), std::string::npos) << last_report().message;
}

// A kill while the starter does not know the job's processes yet: here its keeper is held
// stopped while the job starts (it waits for a reader of its output) and for longer than the
// kill delay. The job ignores SIGTERM, so only the SIGKILL that follows the group's SIGTERM ends
// it.
TEST_F(StarterTest, AKillBeforeTheJobsProcessesAreKnownEndsThemOnceTheyAre) {
  // Opening a FIFO for writing blocks until someone opens it for reading, which holds the job's
  // process in its set-up for as long as the test wants.
  std::string fifo = work_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  chown(fifo.c_str(), owner_.uid, owner_.gid);
  // The shell ignores SIGTERM, and the sleep it starts inherits that.
  JobSpec spec = sleeper("/bin/sh", "-c 'trap \"\" TERM; sleep 60'");
  spec.output = fifo;
  give_job(spec);
  pid_t starter = start_step();
  pid_t keeper = -1;
  pid_t job = -1;
  // The keeper is the starter's child and the job the keeper's. The keeper is stopped only once
  // the job's process exists, and its state is then checked, since SIGSTOP may take effect after
  // kill returns.
  ASSERT_TRUE(eventually([&] {
    keeper = child_of(starter);
    job = keeper > 0 ? child_of(keeper) : -1;
    return job > 0;
  }));
  ::kill(keeper, SIGSTOP);
  ASSERT_TRUE(eventually([&] { return proc_state(keeper) == 'T'; }));
  ::kill(starter, SIGINT);
  // Shows that the starter has handled the SIGINT and found nothing to signal, before the job is
  // let go on.
  ASSERT_TRUE(eventually([&] { return log_has(starter, "do not exist yet"); })) << log_of(starter);
  // A nonblocking open for reading succeeds at once, without a writer, and releases the job's own
  // blocked open. The descriptor stays open until the starter has ended.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The shell runs the trap before it starts sleep, so a sleep in the group proves that SIGTERM is
  // already ignored.
  ASSERT_TRUE(eventually([&] { return group_runs(job, "sleep") == 1; })) << "the job ignores SIGTERM now";
  std::this_thread::sleep_for(std::chrono::seconds(11));  // longer than the kill delay
  ::kill(keeper, SIGCONT);
  // The time is taken from the keeper's resumption. Were the kill delay counted from the SIGINT,
  // it would have run out during the 11 s sleep and the SIGKILL would come at once; the 9000 ms
  // bound leaves some room below the full delay.
  auto resumed = std::chrono::steady_clock::now();
  int status = wait_exit(starter, 50000);
  close(reader);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GE(elapsed_ms(resumed), 9000) << "the SIGKILL follows the group's SIGTERM by the kill delay\n"
                                       << log_of(starter);
  StarterEvent final_report = last_report();
  EXPECT_EQ(final_report.value, Status::REMOVED);
  EXPECT_TRUE(WIFSIGNALED(final_report.exit_status) && WTERMSIG(final_report.exit_status) == SIGKILL)
      << final_report.exit_status;
  // The shell's child was reparented when the group died; its new parent reaps it.
  EXPECT_TRUE(eventually([&] { return ::kill(-job, 0) != 0; })) << "no job process is left";
}

struct EarlyEndCase {
  const char* name;
  int signo;
  int final_code;
};

class StarterEarlyEndTest : public StarterTest, public ::testing::WithParamInterface<EarlyEndCase> {};

// The signal arrives while the start daemon has not yet answered the 63 with 2.
TEST_P(StarterEarlyEndTest, AJobEndedBeforeItStartsIsNotStartedAndIsReported) {
  std::string marker = work_ + "/ran";
  give_job(sleeper("/bin/sh", "-c 'touch " + marker + "'"));
  // Set before the starter is launched, so its very first report already hangs. The hold lapses by
  // itself after 10 s, so the two log waits below must be through by then for the signal to come
  // first.
  double_->hold_reports(1);
  pid_t starter = start_step();
  ASSERT_TRUE(eventually([&] { return log_has(starter, "(2) for"); })) << log_of(starter);
  ::kill(starter, GetParam().signo);
  ASSERT_TRUE(eventually([&] { return log_has(starter, "do not exist yet"); })) << log_of(starter);
  double_->hold_reports(0);
  int status = wait_exit(starter, 30000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // There is no 6304 and no 116, as no job process came into being, but the end is still announced
  // with a 117 before the final report.
  EXPECT_EQ(codes(), (std::vector<int>{88, 6302, 117, 6300 + GetParam().final_code}));
  EXPECT_NE(last_report().message.find("before it started"), std::string::npos) << last_report().message;
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "no job process ran";
}

INSTANTIATE_TEST_SUITE_P(Signals, StarterEarlyEndTest,
                         ::testing::Values(EarlyEndCase{"Sigterm", SIGTERM, 15}, EarlyEndCase{"Sigint", SIGINT, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PauseCase {
  const char* name;
  int by_order;
};

class StarterPauseTest : public StarterTest, public ::testing::WithParamInterface<PauseCase> {};

// Runs the same course by two routes: orders 95 and 96, or SIGUSR1 and SIGCONT sent to the
// starter.
TEST_P(StarterPauseTest, StopsAndContinuesTheJobsProcesses) {
  give_job(sleeper("/bin/sleep", "60"));
  pid_t starter = start_step();
  int job = job_pid();
  ASSERT_GT(job, 0);
  // The pause must not start before RUNNING has been reported, or the reports would not come in
  // the order the later wait relies on.
  ASSERT_TRUE(double_->wait_for_report(Status::RUNNING, 10000));
  if (GetParam().by_order) {
    EXPECT_EQ(double_->send_order(starter, 95), 0);
  } else {
    ::kill(starter, SIGUSR1);
  }
  ASSERT_TRUE(double_->wait_for_report(Status::PREEMPTED, 10000));
  // Checked straight after the report, so PREEMPTED may be reported only once the job's process
  // has really stopped.
  EXPECT_EQ(proc_state(job), 'T');
  if (GetParam().by_order) {
    EXPECT_EQ(double_->send_order(starter, 96), 0);
  } else {
    ::kill(starter, SIGCONT);
  }
  // wait_for_report would be satisfied by the RUNNING from before the pause; this looks for one
  // that comes after PREEMPTED.
  ASSERT_TRUE(double_->wait_for([](const std::vector<StarterEvent>& events) {
    int seen_stop = 0;
    for (const auto& e : events) {
      if (e.code == 63 && e.value == Status::PREEMPTED) seen_stop = 1;
      if (seen_stop && e.code == 63 && e.value == Status::RUNNING) return true;
    }
    return false;
  }, 10000));
  EXPECT_NE(proc_state(job), 'T');
  ::kill(starter, SIGINT);
  ASSERT_NE(wait_exit(starter, 30000), -1);
  EXPECT_EQ(last_report().value, Status::REMOVED);
}

INSTANTIATE_TEST_SUITE_P(Ways, StarterPauseTest,
                         ::testing::Values(PauseCase{"Signals", 0}, PauseCase{"Orders", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without -s the starter has no step yet: it announces its pid with a 129 and waits for a 128 that
// brings the job.
TEST_F(StarterTest, APrestarterAnswers128BeforeAnyReportAndRunsTheJob) {
  pid_t starter = start_starter({"-p", "132", "-c", comm_});
  ASSERT_TRUE(double_->wait_for([](const std::vector<StarterEvent>& events) {
    return !events.empty() && events[0].code == 129;
  }, 20000));
  EXPECT_EQ(double_->events()[0].value, starter);
  EXPECT_EQ(double_->send_order(starter, 75), 1);
  Job* job = make_job(sleeper("/bin/sh", "-c 'exit 0'"));
  // The job is not handed to set_job here, so the test holds the reference while the order, which
  // has only a plain pointer, sends it.
  job->get_ref(nullptr);
  EXPECT_EQ(double_->send_job(starter, job), 1);
  int status = wait_exit(starter, 30000);
  job->rel_ref(nullptr);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // There is no 88, because the job came with the 128, and the 1128 must stand before the first
  // report.
  std::vector<int> expected = {129, 1128, 6302, 6304, 116, 117, 6311};
  EXPECT_EQ(codes(), expected);
}

TEST_F(StarterTest, AnIdlePrestarterEndsOnSigtermWithoutAReport) {
  pid_t starter = start_starter({"-p", "132", "-c", comm_});
  ASSERT_TRUE(double_->wait_for([](const std::vector<StarterEvent>& events) { return !events.empty(); }, 20000));
  ::kill(starter, SIGTERM);
  int status = wait_exit(starter, 20000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(codes(), std::vector<int>{129});
  struct stat st;
  EXPECT_NE(lstat(own_socket(starter).c_str(), &st), 0);
}

// A start daemon killed with SIGKILL hands its idle prestarters nothing more, and the daemon
// started after it does not know them: each ends by itself, without a report.
TEST_F(StarterTest, AnIdlePrestarterEndsWhenItsStartDaemonDies) {
  pid_t parent = -1;
  pid_t starter = start_starter_under(parent, {"-p", "132", "-c", comm_});
  ASSERT_GT(starter, 0);
  // The 129 shows that the starter is up and idle before its parent is killed.
  ASSERT_TRUE(double_->wait_for([](const std::vector<StarterEvent>& events) { return !events.empty(); }, 20000));
  ::kill(parent, SIGKILL);
  // The starter can be waited for below only because the test process, as subreaper, adopts it
  // once the parent has died.
  ASSERT_NE(wait_exit(parent, 20000), -1);
  int status = wait_exit(starter, 30000);
  ASSERT_NE(status, -1) << "the orphaned prestarter still runs";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(codes(), std::vector<int>{129});
  struct stat st;
  EXPECT_NE(lstat(own_socket(starter).c_str(), &st), 0);
}

// A start daemon killed between its fork and the starter's start: the starter, the master's child
// by then, learns from the environment which daemon started it, finds it gone and ends.
TEST_F(StarterTest, AnIdlePrestarterWhoseStartDaemonDiedBeforeItBeganEnds) {
  // Makes the pid of a process that is certainly dead: wait_exit also reaps it, so not even a
  // zombie is left under that number.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_NE(wait_exit(gone, 20000), -1);
  // The starter's real parent is the test, which stays alive, so only the pid in the environment
  // can tell it that its daemon is gone.
  pid_t starter = start_starter({"-p", "132", "-c", comm_}, {"QM_START_DAEMON_PID=" + std::to_string(gone)});
  ASSERT_TRUE(double_->wait_for([](const std::vector<StarterEvent>& events) { return !events.empty(); }, 20000));
  int status = wait_exit(starter, 30000);
  ASSERT_NE(status, -1) << "the orphaned prestarter still runs";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(codes(), std::vector<int>{129});
}

TEST_F(StarterTest, TheHandOverSocketTakesADescriptorAndClosesIt) {
  give_job(sleeper("/bin/sleep", "60"));
  pid_t starter = start_step();
  ASSERT_GT(job_pid(), 0);
  // One end goes to the starter; the test keeps the other to see when the last copy of the first
  // is closed.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int fd = test_sockets::connect_unix(pos_socket(starter));
  ASSERT_GE(fd, 0);
  // The command goes over as a plain int in the machine's own byte order, not as an XDR record.
  int command = 76;
  ASSERT_EQ(write(fd, &command, sizeof command), static_cast<ssize_t>(sizeof command));
  // On a stream socket a descriptor has to travel with at least one byte of data; two are sent
  // here, which is why sendmsg must answer 2.
  char bytes[2] = {0, 0};
  struct iovec io = {bytes, sizeof bytes};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr message;
  std::memset(&message, 0, sizeof message);
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &pair[1], sizeof(int));
  ASSERT_EQ(sendmsg(fd, &message, 0), 2);
  // With the test's own copy gone, the starter's is the last one, and the read below gives end of
  // file only when the starter closes it. As long as the starter kept it open, the read would
  // block.
  close(pair[1]);
  char byte;
  EXPECT_EQ(read(pair[0], &byte, 1), 0) << "the starter closed the descriptor it was given";
  close(pair[0]);
  close(fd);
  ::kill(starter, SIGINT);
  ASSERT_NE(wait_exit(starter, 30000), -1);
  std::string log = read_file(dir_.file("StarterLog") + "." + std::to_string(starter));
  EXPECT_NE(log.find("command 76"), std::string::npos) << log;
}

TEST_F(StarterTest, TheFinalReportWaitsForARestartedStartDaemonAndArrivesOnce) {
  std::string ran = work_ + "/ran";
  // Appends to the file instead of creating it, so a second run of the job would leave two lines.
  give_job(sleeper("/bin/sh", "-c 'echo x >> " + ran + "; sleep 1; exit 0'"));
  pid_t starter = start_step();
  ASSERT_GT(job_pid(), 0);
  double_->stop();
  // The job ends about a second after its start, so its end falls while nobody listens, and the
  // starter has to keep the report and try again.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ASSERT_EQ(double_->start(), 0);
  int status = wait_exit(starter, 120000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int finals = 0;
  // The events from before the stop are still in the list, so this counts the final reports of the
  // whole run.
  for (const auto& e : double_->events()) finals += e.code == 63 && e.value == Status::COMPLETED;
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(read_file(ran), "x\n");
}

// The start daemon waits a minute for its starters after their SIGTERM; the status file keeps
// the final state for the next one.
TEST_F(StarterTest, SigtermEndsTheStarterWithinAMinuteWhenTheStartDaemonIsAway) {
  give_job(sleeper("/bin/sleep", "60"));
  pid_t starter = start_step();
  ASSERT_GT(job_pid(), 0);
  // Waits until the start-up messages are through, so that just the end of the step has to be
  // dealt with while the daemon is away.
  ASSERT_TRUE(double_->wait_for_report(Status::RUNNING, 20000));
  double_->stop();
  auto signalled = std::chrono::steady_clock::now();
  ::kill(starter, SIGTERM);
  // Waits longer than the minute allowed, so that a starter that is somewhat late fails on the
  // measured time below.
  int status = wait_exit(starter, 90000);
  ASSERT_NE(status, -1);
  EXPECT_LT(elapsed_ms(signalled), 60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(count_records(status_path(), StatusFile::WAIT_STATUS), 1);
  EXPECT_EQ(count_records(status_path(), StatusFile::STARTER_USAGE), 1);
  StatusFile file;
  ASSERT_EQ(file.open(status_path()), 0);
  // Status reads and writes the file through these hooks, so they have to be installed before the
  // restore.
  StatusFile::install_status_hooks();
  Status saved;
  ASSERT_EQ(Status::restore_from_status_file(&file, saved), 0);
  EXPECT_EQ(saved.code, Status::VACATED) << "the file keeps the final state";
}

TEST_F(StarterTest, ARecoveryStarterReportsTheJobOfItsDeadPredecessor) {
  // The job outlives its first starter: that one is killed during the sleep, and the keeper goes
  // on to wait for the job.
  give_job(sleeper("/bin/sh", "-c 'sleep 3; exit 4'"));
  pid_t first = start_step();
  ASSERT_GT(job_pid(), 0);
  ::kill(first, SIGKILL);
  ASSERT_NE(wait_exit(first, 10000), -1);
  pid_t second = start_starter({"-r", "-p", "132", "-s", kStepId, "-c", comm_});
  int status = wait_exit(second, 30000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<int> codes_seen = codes();
  // The first starter's messages come before these. The second one fetches the job again and
  // reports 4, but sends neither the 2 nor another pid notice, as it starts no job.
  std::vector<int> tail(codes_seen.end() - 4, codes_seen.end());
  EXPECT_EQ(tail, (std::vector<int>{88, 6304, 117, 6311}));
  StarterEvent final_report = last_report();
  // The second starter is not the job's parent and cannot wait for it; the exit code 4 reaches it
  // by way of the keeper's record in the status file.
  EXPECT_TRUE(WIFEXITED(final_report.exit_status) && WEXITSTATUS(final_report.exit_status) == 4);
}

TEST_F(StarterTest, ARecoveryStarterReportsLostProcessesAsVacated) {
  give_job(sleeper("/bin/sleep", "60"));
  pid_t first = start_step();
  int job = job_pid();
  ASSERT_GT(job, 0);
  std::vector<StatusFile::Record> records;
  StatusFile::read_all(status_path(), records);
  StatusFile::Record keeper;
  // The number holds two pids, the keeper's in the upper 32 bits and the job's process group in
  // the lower: for keeper 4711 and group 4712 it is (4711 << 32) + 4712. The keeper is killed
  // before the job, so that it cannot record how the job ended.
  ASSERT_TRUE(StatusFile::last(records, StatusFile::KEEPER_RECORD, keeper));
  ::kill(first, SIGKILL);
  ::kill(static_cast<pid_t>(keeper.number >> 32), SIGKILL);
  ::kill(-job, SIGKILL);
  ASSERT_NE(wait_exit(first, 10000), -1);
  // Allows up to 5 s (100 times 50 ms) for the killed group to vanish, since the recovery starter
  // is meant to find no process of it.
  for (int i = 0; i < 100 && ::kill(-job, 0) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pid_t second = start_starter({"-r", "-p", "132", "-s", kStepId, "-c", comm_});
  int status = wait_exit(second, 30000);
  ASSERT_NE(status, -1);
  StarterEvent final_report = last_report();
  EXPECT_EQ(final_report.value, Status::VACATED);
  EXPECT_NE(final_report.message.find("lost"), std::string::npos) << final_report.message;
}

// There are two ways to make a starter run the job's own text: a task that names no executable, or
// one marked as running the text, whose named path then need not exist on this machine.
struct JobTextCase {
  const char* name;
  const char* executable;  // what the task names
  int runs_job_text;       // the task's mark
};

class StarterJobTextTest : public StarterTest, public ::testing::WithParamInterface<JobTextCase> {};

TEST_P(StarterJobTextTest, RunsTheJobsTextAndRootsJobsRunAsRoot) {
  JobSpec spec = sleeper(GetParam().executable, "");
  spec.uid = 0;
  spec.output = dir_.file("root_out");
  Job* job = make_job(spec);
  job->command_file = "#!/bin/sh\nid -u\necho the text ran\n";
  UiListCursor cursor = nullptr;
  UiListCursor nodes = nullptr;
  UiListCursor tasks = nullptr;
  // Walks to the one task that make_job built and marks it before the double gets the job.
  job->steps()->first(cursor)->nodes().next(nodes)->tasks().next(tasks)->taskVars()->runs_job_text =
      GetParam().runs_job_text;
  double_->set_job(job);
  pid_t starter = start_step();
  ASSERT_NE(wait_exit(starter, 30000), -1);
  EXPECT_EQ(last_report().value, Status::COMPLETED);
  // The 0 is the output of id -u: a job that belongs to root runs as root.
  EXPECT_EQ(read_file(spec.output), "0\nthe text ran\n");
  struct stat st;
  // The starter puts the text into the step's directory and runs it from there, so the file must
  // be executable by its owner.
  ASSERT_EQ(lstat((execute_ + "/" + kStepId + "/job_command_file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(Tasks, StarterJobTextTest,
                         ::testing::Values(JobTextCase{"WithoutAnExecutable", "", 0},
                                           JobTextCase{"MarkedAsRunningTheText", "/submit/host/dir/job.cmd", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StarterTest, TheJobHoldsNoneOfTheStartersDescriptors) {
  // The shell itself does the cd and expands the *, so the list is of its own descriptors; one
  // inherited from the starter would appear as a further number.
  give_job(sleeper("/bin/sh", "-c 'cd /proc/self/fd && echo *'"));
  pid_t starter = start_step();
  ASSERT_NE(wait_exit(starter, 30000), -1);
  EXPECT_EQ(last_report().value, Status::COMPLETED);
  EXPECT_EQ(read_file(work_ + "/out"), "0 1 2 3\n") << "3 is the directory the shell reads";
}

TEST_F(StarterTest, SighupReadsTheConfigurationAgainAndTheJobRunsOn) {
  give_job(sleeper("/bin/sleep", "60"));
  pid_t starter = start_step();
  int job = job_pid();
  ASSERT_GT(job, 0);
  std::string log_path = dir_.file("StarterLog") + "." + std::to_string(starter);
  ::kill(starter, SIGHUP);
  // Polls the log for up to 5 s (200 times 25 ms). The loop itself does not fail; the check after
  // it does, and prints the log.
  for (int i = 0; i < 200 && read_file(log_path).find("reading 2 in force") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_NE(read_file(log_path).find("reading 2 in force"), std::string::npos) << read_file(log_path);
  EXPECT_EQ(::kill(-job, 0), 0);
  ::kill(starter, SIGINT);
  ASSERT_NE(wait_exit(starter, 30000), -1);
  EXPECT_EQ(last_report().value, Status::REMOVED);
}

// A transaction header as the frame writes it (empty credential: a Unix-domain peer), with no
// body, in one XDR record.
std::string order_record(int code) {
  std::string body;
  // XDR integers are four bytes with the highest first: 131 becomes 00 00 00 83.
  auto put32 = [&](unsigned int v) {
    for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((v >> shift) & 0xFF);
  };
  // An XDR string is its length, its bytes and zeros up to a multiple of four, so "localhost"
  // takes 4 + 9 + 3 = 16 bytes and the empty string just the 4 of its length.
  auto put_string = [&](const std::string& text) {
    put32(static_cast<unsigned int>(text.size()));
    body += text;
    while (body.size() % 4 != 0) body += '\0';
  };
  put32(0x514D4C31);
  put32(131);
  // Three values share this word; with code 75 it is 0x4500004B.
  put32((4u << 28) | (5u << 24) | static_cast<unsigned int>(code));
  put_string("localhost");
  put32(4);
  put32(0);
  put32(static_cast<unsigned int>(time(nullptr)));
  put_string("");
  std::string record;
  // The record mark holds the length in its lower 31 bits, and its top bit says that this is the
  // last fragment. The body here is 44 bytes long, which gives 0x8000002C.
  unsigned int mark = 0x80000000u | static_cast<unsigned int>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) record += static_cast<char>((mark >> shift) & 0xFF);
  return record + body;
}

// In a child of the given uid: sends the order and answers 0 when the starter answered with
// bytes, 1 when it closed the connection without an answer, 2 on any other outcome.
int send_raw_order(const std::string& path, uid_t uid, gid_t gid, int code) {
  pid_t child = fork();
  if (child == 0) {
    // Done in a child because a process that has given up root cannot get it back. The uid goes
    // last: without root, the calls that change the groups would fail. The connection is made
    // after that, so the starter sees the new user as its peer.
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(2);
    int fd = test_sockets::connect_unix(path);
    if (fd < 0) _exit(2);
    // Without the limit, a starter that neither answers nor closes would block the child, and with
    // it the test's waitpid; now the read fails after 10 s and the outcome is 2.
    struct timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string record = order_record(code);
    if (write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) _exit(2);
    char byte;
    ssize_t got = read(fd, &byte, 1);
    _exit(got > 0 ? 0 : got == 0 ? 1 : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST_F(StarterTest, OnlyRootMaySendOrders) {
  chmod(comm_.c_str(), 0711);  // so that the socket itself, not the directory, turns the user away
  give_job(sleeper("/bin/sleep", "60"));
  pid_t starter = start_step();
  int job = job_pid();
  ASSERT_GT(job, 0);
  std::string path = own_socket(starter);
  EXPECT_EQ(send_raw_order(path, 0, 0, 75), 0) << "root's order is answered";
  // 89 is chosen because from root it ends the job, so an order obeyed by mistake would show. The
  // expected 1 also means that the connection was made and then closed, as a failed connect gives
  // 2.
  EXPECT_EQ(send_raw_order(path, owner_.uid, owner_.gid, 89), 1) << "another user's order is refused";
  // Gives a wrongly accepted order time to act before the job is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(::kill(-job, 0), 0) << "the refused order ended nothing";
  for (const auto& e : double_->events()) EXPECT_FALSE(e.code == 63 && e.value == Status::COMPLETED);
  ::kill(starter, SIGINT);
  ASSERT_NE(wait_exit(starter, 30000), -1);
  EXPECT_EQ(last_report().value, Status::REMOVED);
}

TEST_F(StarterTest, AnsweredOrdersHandBackTheJobAndEndIt) {
  give_job(sleeper("/bin/sleep", "60"));
  pid_t starter = start_step();
  int job = job_pid();
  ASSERT_GT(job, 0);
  EXPECT_EQ(double_->ask_job(starter), starter) << "88 answers the job with the starter's pid";
  EXPECT_EQ(double_->send_order(starter, 75), 1);
  EXPECT_EQ(double_->send_order(starter, 64), 0);
  // Unlike the SIGINT in other tests, this order ends the job with COMPLETED as its final Status.
  EXPECT_EQ(double_->send_order(starter, 89), 0);
  ASSERT_NE(wait_exit(starter, 30000), -1);
  EXPECT_EQ(last_report().value, Status::COMPLETED);
  EXPECT_NE(::kill(-job, 0), 0);
}

}  // namespace
