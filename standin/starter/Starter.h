// The starter stand-in: the process a start daemon execs for one step (or ahead of one, as a
// prestarter), which runs that step's job as its owner and reports the step's Status back.
//
// It listens on <comm>/.<pid>_startd_sun for the start daemon's orders (uid 0 only) and on
// <comm>/.<pid>_pos_sun for descriptor hand-overs, and sends its reports to <comm>/startd_stream,
// one exchange at a time. It never forks to send: the start daemon knows it by its pid.
//
// Threads: the origin thread walks the step's road; the library's signal thread and a thread of
// its own (SIGTSTP, SIGCONT) interpret signals; each order runs on its connection's thread. The
// state mutex guards the job, the Status and the job's process group; the send mutex makes the
// exchanges with the start daemon one at a time (taken without the control lock).
#ifndef QM_STANDIN_STARTER_H
#define QM_STANDIN_STARTER_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "JobLaunch.h"
#include "qm/StatusFile.h"
#include "qm/NetProcess.h"

class Job;
class QmLimit;
class Status;
class Step;

class Starter : public QmNetProcess {
 public:
  // Transaction codes of the starter's exchanges.
  enum {
    kGetJob = 88,
    kStatusReport = 63,
    kJobPid = 116,
    kJobEnded = 117,
    kPrestarterReady = 129,
    kStartJob = 128,
    kAlive = 75,
    kLimit = 78,
    kCheckpoint = 64,
    kRemove = 89,
    kSuspend = 95,
    kResume = 96,
    kCkptA = 93,
    kCkptB = 94,
  };

  Starter();
  ~Starter() override;

  static Starter* instance() { return instance_; }
  // The start daemon that started this process (its parent at the start): a prestarted starter
  // ends once it is gone.
  static void set_start_daemon(pid_t pid);
  // Nonzero once the job is being ended (its final code is set).
  int ending() const { return final_code_.load() != 0; }

  // The frame's operations.
  void initialize(int argc, char** argv) override;
  void usage() override;
  void config() override;
  void set_sigs() override;
  void startThreads() override;
  void listen() override;
  void do_sec_setup() override {}
  int transactionOrigin() override { return 5; }
  const char* myName() override { return "Qmill_starter"; }
  const char* myDCEName() override { return "Qmill_starter"; }
  const char* netprocessUnixPath() override { return own_path_.c_str(); }
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  long long get_max_log_size() override;
  int get_trunc_on_open() override;

  void handleSigint() override { end_job(13, "SIGINT"); }
  void handleSigquit() override { end_job(13, "SIGQUIT"); }
  void handleSigusr2() override { end_job(15, "SIGUSR2"); }
  void handleSigtstp() override { end_job(15, "SIGTSTP"); }
  void handleSigterm() override;
  void handleSighup() override;
  void handleSigusr1() override { stop_job(1, "SIGUSR1"); }
  void handleSigcont() override { stop_job(0, "SIGCONT"); }

  // --- What the orders do -------------------------------------------------------------------
  // 128: a prestarter's job; 1 taken, 0 refused (it already has one). With release 0 the job
  // waits for release_job(), so that the order's answer goes out before the job's first report.
  int take_job(Job* job, int release = 1);
  void release_job();
  Job* job() const { return job_; }
  // Sends SIGTERM to the job's group (SIGKILL 10 s later); the final code becomes code, and
  // message, when given, leads the final report's text. A job whose processes do not exist yet
  // gets the same once they do; one not yet started is not started.
  void end_job(int code, const char* why, const std::string& message = "");
  // 78: types 0 and 2 (hard CPU, hard wall clock) end the job with 13, 1 and 3 send its group
  // SIGXCPU, 4 and 5 (checkpoint time) are logged; any other type is logged and ignored.
  void limit_exceeded(int type, const QmLimit& limit);
  // Sends the start daemon a checkpoint report (93) of the kind with the message about the step.
  void report_checkpoint(int kind, const std::string& message);
  // stop nonzero: SIGSTOP to the group and a report of 18; else SIGCONT and a report of 4.
  void stop_job(int stop, const char* why);
  // Carries out a stop order that came before the job's group was known (after its first
  // RUNNING report).
  void apply_held_stop();
  // Signals the job's process group (nothing without one).
  void signal_job(int signo);

 private:
  int parse_options(int argc, char** argv);
  void register_orders();
  void remove_sockets();
  [[noreturn]] void end_process(int status);

  // One exchange with the start daemon; final retries it for 10 minutes. 1 when answered. A
  // notice whose body owns what it sends (cut_short) is waited for at most kEndingNoticeWaitMs
  // once the job is being ended: a start daemon that shuts down leaves most notices unanswered.
  int exchange(int code, std::function<int(QmStream&)> body, int final, int cut_short = 0);
  int get_job(const std::string& step_id);
  int report(int code, const std::string& message, int final = 0);
  int send_step_int(int code, int value, int with_value);

  int choose_step();
  int make_plan(std::string& error);
  int prepare_directory(std::string& error);
  int write_job_text(std::string& error);
  int check_privileges(std::string& error);
  void run_step();
  void recover();
  int wait_for_keeper(pid_t keeper);
  void wait_for_prestart_job();
  [[noreturn]] void finish(int code, const std::string& message, int wait_status, int have_wait);
  // A torus step's job in the control system (QM_OBSIM_STATE): started on the step's partition
  // for the job's owner before the job is forked (a refusal ends the step with the reason), ended
  // once the job's group has: terminated after exit 0, else error.
  void start_orbis_job();
  void end_orbis_job(int wait_status, int have_wait);

  static void pos_loop(void* self);
  static void signal_loop(void* self);
  // SIGTERM to the group that end_job asked to end, and the SIGKILL 10 s later (once).
  void end_group();
  static void kill_later(void* self);
  static Starter* instance_;

  std::string protocol_;
  std::string step_id_;
  int recovery_ = 0;
  std::string comm_;
  std::string startd_path_;
  std::string own_path_;
  std::string pos_path_;
  int pos_fd_ = -1;
  std::string execute_;
  std::string bin_;
  std::string step_dir_;

  std::mutex state_mutex_;  // guards what follows
  std::condition_variable job_arrived_;
  Job* job_ = nullptr;
  int job_released_ = 0;  // the prestarter may run job_
  Step* step_ = nullptr;
  Status* status_ = nullptr;
  std::atomic<int> pgid_{0};
  // A stop (1) or continue (0) order that came before the job's group was known; -1 none.
  std::atomic<int> held_stop_{-1};
  std::atomic<int> final_code_{0};
  std::atomic<long long> exit_deadline_{0};  // set by SIGTERM: the final report is given up then
  std::string end_message_;  // guarded by state_mutex_
  std::mutex end_mutex_;     // guards kill_scheduled_; taken without the state mutex
  int kill_scheduled_ = 0;

  std::mutex send_mutex_;
  StatusFile status_file_;
  LaunchPlan plan_;
  std::string home_;
  std::string login_shell_;
  std::string orbis_state_;
  long long orbis_job_ = -1;  // the control system's job number, -1 none
};

#endif
