// The end-to-end tests' scratch one-machine cluster: a private munged, the configuration written by
// scripts/scratch-cluster from tests/e2e/templates (free ports, every directory under the scratch
// directory, QMILL_ADMIN root, MAIL a file sink), QMILL_CONFIG naming it, and Qmill_master started
// as root the way an administrator starts it (it goes to the background). SetUp returns once the
// cluster answers: qmq lists the queue, the central manager's machine query shows this machine's
// start daemon and the schedd answers a job query. TearDown stops the cluster with `qmctl stop` and checks that it ended
// cleanly: qmctl's exit 0, the master's exit status 0, no obituary line in the master's log, each
// daemon's closing line in its log, no process left whose command line names the scratch COMM, and
// no sanitizer report (every process of the cluster writes its reports below <scratch>/san).
//
// The test process is the child subreaper, so the master (and whatever the cluster leaves behind)
// becomes its child. The master is followed by its stream port and its log, never by the pid it
// first had: a recycled or restarted master is found again.
//
// A derived fixture adds keywords in extra_ before calling ClusterWorld::SetUp, and may prepare
// the cluster's directories in before_master_starts (the configuration is written by then).
// Everything runs on the test's own thread.
//
// The test target defines QM_BUILD_DIR (the build tree the programs are taken from) and
// QM_SOURCE_DIR (for scripts/scratch-cluster), and builds every program of the cluster first.
#ifndef QM_TESTS_E2E_CLUSTERWORLD_H
#define QM_TESTS_E2E_CLUSTERWORLD_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MungeFixture.h"
#include "ScratchDir.h"

namespace e2e {

// What a program run by the test printed, and how it ended.
struct Ran {
  int status = -1;  // the wait status; -1 when it did not end in time (it was killed)
  std::string out;
  std::string err;
  int code() const;  // the exit code; 128 + the signal when it was killed by one; -1 not ended
  std::string all() const;  // exit code, stdout and stderr, for a failure message
};

// A step as qmq's standard listing shows it.
struct ListedStep {
  std::string id;     // "<host>.<job>.<step>"
  std::string owner;
  std::string state;  // the listing's state column (I, R, ST, C, NR, RM, H, ...)
  std::string line;   // the whole line
};

// Program name (comm), state and parent of a process; false when it is gone.
bool proc_stat(pid_t pid, std::string& comm, char& state, pid_t& parent);
// The blank-separated words of a line.
std::vector<std::string> words_of(const std::string& line);
// "<host>.<n>" → the prefix "<host up to its first dot>.<n>." of its steps' ids in qmq's listing.
std::string step_prefix(const std::string& job_id);

// Runs argv (argv[0] a path) for at most timeout (then it is killed), its output caught in the
// files base.out and base.err, which are removed afterwards.
Ran run_captured(const std::vector<std::string>& argv, const std::string& base, std::chrono::milliseconds timeout);

// The clean-end checks of one machine's logs (log: a log's text by its file name in LOG) after its
// master was stopped with `qmctl stop`: the master's closing line, no more obituary lines than
// allowed, and for each daemon (program name) the master ran, its closing line and its end with
// status 0 after the stop in the master's log. The faults, one line each; empty when none.
std::string log_end_faults(const std::function<std::string(const std::string&)>& log,
                           const std::vector<std::string>& daemons, int allowed_obituaries);

// The sanitizer reports written in the directory (file name and contents), empty when none.
std::string sanitizer_reports_in(const std::string& directory);

class ClusterWorld : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // --- The cluster ---------------------------------------------------------------------------
  // This machine's name as the configuration's $(host) gives it (up to the first dot).
  static std::string host();
  // A path below the scratch directory ("log/StartLog", "execute", ...).
  std::string path(const std::string& relative) const { return dir_.file(relative); }
  const std::string& scratch() const { return dir_.path(); }
  std::string comm() const { return dir_.file("comm"); }
  // A port keyword's value (MASTER_STREAM_PORT, NEGOTIATOR_STREAM_PORT, STARTD_STREAM_PORT, ...).
  int port(const std::string& keyword) const;
  // The pid of the process listening on the master's stream port (-1 when none).
  pid_t master_pid() const;
  // The pid of the master's running child whose program name is the given one ("Qmill_startd",
  // "Qmill_schedd", "Qmill_negotiator"); -1 when there is none.
  pid_t daemon_pid(const std::string& program) const;
  // Waits until the master runs a child of that name other than not_pid (a restart): its pid, or
  // -1 after the deadline.
  pid_t wait_daemon(const std::string& program, pid_t not_pid = -1,
                    std::chrono::milliseconds deadline = std::chrono::seconds(120)) const;
  // The query program of the fixture: "machines" lists the central manager's machines, "jobs
  // <host>" the schedd's jobs.
  static std::string query_program();
  // Waits until the cluster answers as after SetUp (qmq and the machine query).
  ::testing::AssertionResult wait_ready(std::chrono::milliseconds deadline = std::chrono::seconds(120));

  // --- Logs ----------------------------------------------------------------------------------
  // A daemon's log by its file name in LOG: "MasterLog", "NegotiatorLog", "SchedLog", "StartLog",
  // "StarterLog".
  std::string log(const std::string& name) const;
  // Waits until the log holds the text at least times times.
  ::testing::AssertionResult wait_log(const std::string& name, const std::string& text, int times = 1,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(120)) const;

  // --- Programs ------------------------------------------------------------------------------
  // Runs a command of the build tree by name ("qmsubmit", "qmq", "qmcancel", "qmctl", ...) with
  // the arguments, as root, or as the user when one is named (runuser); at most timeout.
  Ran tool(const std::string& program, const std::vector<std::string>& arguments, const std::string& user = "",
           std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;
  // Runs any program (argv[0] a path) the same way.
  Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;
  // Writes a job command file below the scratch directory (readable by every user): its path.
  std::string write_job(const std::string& name, const std::string& text) const;
  // Makes a directory below the scratch directory owned by the user (mode 0755), where that
  // user's jobs write: its path, empty when it could not be made.
  std::string users_directory(const std::string& name, const std::string& user) const;
  // qmsubmit of the file; the job id ("<host>.<n>") from qmsubmit's line, empty when it printed
  // none (ran holds what it printed).
  std::string submit(const std::string& job_file, Ran& ran, const std::string& user = "") const;
  // The steps qmq's standard listing shows now (every user's).
  std::vector<ListedStep> listed_steps() const;
  // The jobs ("<schedd host>.<n>") this machine's schedd holds now: a job is there from qmsubmit's
  // answer until every step is final and the central manager has taken the final reports.
  std::vector<std::string> schedd_jobs() const;
  // Waits until the schedd no longer holds the job ("<host>.<n>") and qmq lists no step of it.
  ::testing::AssertionResult wait_job_gone(const std::string& job_id,
                                           std::chrono::milliseconds deadline = std::chrono::seconds(180)) const;

  // Runs after the configuration is written and before the master starts; a failure ends SetUp.
  virtual ::testing::AssertionResult before_master_starts() { return ::testing::AssertionSuccess(); }
  // Runs once the master is up and before SetUp waits for the cluster to answer (a stand-in for a
  // daemon the master does not start here reports then); a failure ends SetUp.
  virtual ::testing::AssertionResult after_master_starts() { return ::testing::AssertionSuccess(); }

  // --- The end -------------------------------------------------------------------------------
  // Waits until the master ends by itself and reaps it: its exit code (128 + a signal), or -1 when
  // it did not end by the deadline. The cluster then counts as stopped (TearDown stops nothing).
  int wait_master_exit(std::chrono::milliseconds deadline = std::chrono::seconds(180));
  // Stops the cluster now with `qmctl stop` and makes the clean-end checks (TearDown does it when
  // the test did not). Once only.
  ::testing::AssertionResult stop_cluster();
  // The processes whose command line names the scratch COMM.
  std::vector<pid_t> cluster_processes() const;
  // The sanitizer reports written so far (file name and contents), empty when none.
  std::string sanitizer_reports() const;
  // A test that kills a daemon on purpose allows that many obituary lines ("died due to signal",
  // "exited with status") in the master's log.
  void allow_obituaries(int count) { allowed_obituaries_ = count; }

  // Keywords added to the configuration (after the template's, so they win) and the number of
  // starters of this machine (max_starters, one No_Class initiator each); set before SetUp.
  std::map<std::string, std::string> extra_;
  // Variables set in the test's environment before the master starts (the master passes its
  // environment on to its daemons), and unset again by TearDown; set before SetUp.
  std::map<std::string, std::string> environment_;
  int starters_ = 4;
  // This machine's class list (one initiator each) in place of No_Class once per starter, when
  // not empty; and lines appended to the administration file ("[user nobody]" stanzas, ...).
  std::vector<std::string> classes_;
  std::string admin_extra_;
  // Sets the scheduler type ("BACKFILL", "API", ...) in extra_; under BACKFILL the image size of
  // a step is measured against free paging space plus free real memory, so that a machine
  // without swap runs steps that have one.
  void use_scheduler(const std::string& type);
  // False: SetUp writes the configuration and starts no master (the cluster is never running).
  bool start_master_ = true;

  MungeFixture munge_{4};
  ScratchDir dir_;
  std::string config_;  // the configuration file QMILL_CONFIG names

 private:
  ::testing::AssertionResult write_configuration();
  ::testing::AssertionResult start_master();
  std::string program_path(const std::string& program) const;

  std::map<std::string, int> ports_;
  pid_t master_pid_ = -1;  // the master as last found by its port
  bool stopped_ = false;
  int allowed_obituaries_ = 0;
};

}  // namespace e2e

#endif
