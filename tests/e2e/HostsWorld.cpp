// The multi-host tests' cluster of test hosts (HostsWorld.h).
#include "HostsWorld.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "TextCount.h"
#include "Waiting.h"

namespace e2e {

// Starts a cluster of test hosts through the scratch-hosts script, lets a test drive it, and
// checks at the end that it stopped cleanly. SetUp turns hosts_ and the other settings into one
// start command and keeps the cluster name the script prints; hosts_command and on pass that name
// back, so both need SetUp first. Queries go through on, while logs are read straight from below
// dir_. The test process adopts the masters, so stop_cluster must collect their exit statuses
// before reap_children discards them. TearDown removes the hosts even when stop_cluster found
// faults, then looks for leftovers.
std::string scratch_hosts_script() { return std::string(QM_SOURCE_DIR) + "/scripts/scratch-hosts"; }

std::string build_tree() { return QM_BUILD_DIR; }

namespace {

std::string script() { return scratch_hosts_script(); }

std::string query_program() { return build_tree() + "/tests/e2e/qm_e2e_query"; }

// Splits at newlines. A final newline adds no empty entry, but empty lines inside the text are
// kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes every child that has already ended, without blocking: the loop stops at 0 (children still
// running) or -1 (no children). The statuses are thrown away, so a caller that needs one must have
// waited for that pid beforehand.
void reap_children() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

// Host numbers start at 1 and are padded to two digits, so 9 gives qmh09 and 10 gives qmh10. Only
// the first is central manager and schedd; with count 0 or less the list is empty, which SetUp
// refuses.
std::vector<TestHost> HostsWorld::hosts(int count, int starters) {
  std::vector<TestHost> made;
  for (int i = 1; i <= count; ++i) {
    TestHost host;
    host.name = std::string("qmh") + (i < 10 ? "0" : "") + std::to_string(i);
    host.central_manager = host.schedd = i == 1;
    host.starters = starters;
    made.push_back(host);
  }
  return made;
}

// A failed ASSERT returns from here at once. What TearDown then does depends on started_, which is
// set only after the start command has succeeded.
void HostsWorld::SetUp() {
  // Each master goes to the background; as the subreaper the test process adopts it, so it can
  // be reaped and its status read.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_TRUE(hosts_.size() >= 1 && hosts_.size() <= 16) << hosts_.size() << " hosts";
  // These go into the test process's own environment, so they must be set before the script runs
  // for the programs it starts to inherit them. Options already present are kept, and log_path
  // comes last because the sanitizers let a later value replace an earlier one; that also holds
  // when a second test in the same process appends its own directory.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = getenv(name);
    std::string options = value != nullptr && *value != '\0' ? std::string(value) + ":" : "";
    setenv(name, (options + "log_path=" + path("", "san/report")).c_str(), 1);
  }

  std::vector<std::string> argv = {script(),  "start",   "--dir", dir_.path(), "--build", QM_BUILD_DIR,
                                   "--owner", std::to_string(getpid())};
  for (const TestHost& host : hosts_) {
    // Builds the host's description for the script. The default hosts(2) gives
    // "qmh01,cm,schedd,starters=1" and "qmh02,starters=1"; classes a and b would add
    // ",classes=a:b", the first joined with the keyword and the later ones with a colon.
    std::string spec = host.name;
    if (host.central_manager) spec += ",cm";
    if (host.schedd) spec += host.public_schedd ? ",schedd" : ",private-schedd";
    if (host.starters > 0) spec += ",starters=" + std::to_string(host.starters);
    for (size_t i = 0; i < host.classes.size(); ++i) spec += (i == 0 ? ",classes=" : ":") + host.classes[i];
    argv.insert(argv.end(), {"--host", spec});
    // Each variable is prefixed with its host, as in "qmh02:NAME=value", since all the hosts share
    // one command line.
    for (const auto& variable : host.environment) {
      argv.insert(argv.end(), {"--env", host.name + ":" + variable.first + "=" + variable.second});
    }
    if (host.own_key) argv.insert(argv.end(), {"--own-key", host.name});
    if (!host.qm_cluster.empty()) argv.insert(argv.end(), {"--qm-cluster", host.name + ":" + host.qm_cluster});
  }
  for (const auto& entry : extra_) argv.insert(argv.end(), {"--set", entry.first + "=" + entry.second});
  if (!admin_text_.empty()) argv.insert(argv.end(), {"--admin-text", dir_.write("admin-text", admin_text_)});
  if (!masters_) argv.push_back("--no-masters");

  // The script owns its scratch directory's layout; its runs' output goes next to it.
  Ran started = run(argv, dir_.path() + ".start", std::chrono::seconds(240));
  ASSERT_EQ(started.code(), 0) << started.all();
  // The cluster's name is the first line of the script's output; without a newline the whole
  // output is taken. Every later script call and the prefix in leftovers depend on it.
  cluster_ = started.out.substr(0, started.out.find('\n'));
  // Set before the wait, so that a cluster that started but never answers is still stopped and
  // removed by TearDown.
  started_ = true;
  // With masters_ false no daemon is running yet, so there is nothing that could answer; the test
  // has to start the daemons itself.
  if (masters_) {
    ASSERT_TRUE(wait_ready());
  }
}

void HostsWorld::TearDown() {
  // Without a successful start there is no cluster name to stop or to search leftovers for.
  if (!started_) return;
  if (masters_ && !stopped_) {
    // EXPECT and not ASSERT: a failure here must not return before the hosts are removed below.
    EXPECT_TRUE(stop_cluster());
  }
  // Whatever happened: every process of every host ended, the namespaces removed.
  Ran removed = run({script(), "stop", "--cluster", cluster_}, dir_.path() + ".stop", std::chrono::seconds(120));
  EXPECT_EQ(removed.code(), 0) << removed.all();
  // The removal ends processes that this process has adopted; they would stay zombies until
  // reaped. No status is needed any more at this point.
  reap_children();
  std::string left = leftovers();
  EXPECT_TRUE(left.empty()) << left;
  // Without masters stop_cluster made no checks; the daemons' sanitizer reports still count.
  if (!masters_) {
    std::string reports = sanitizer_reports_in(path("", "san"));
    EXPECT_TRUE(reports.empty()) << reports;
  }
}

Ran HostsWorld::run(const std::vector<std::string>& argv, const std::string& base,
                    std::chrono::milliseconds timeout) {
  // The counter is shared by all fixtures in the process and gives each run its own output name:
  // base "x/run" becomes "x/run.1", then "x/run.2". Earlier output is therefore not overwritten
  // within a test.
  static int runs = 0;
  return run_captured(argv, base + "." + std::to_string(++runs), timeout);
}

const TestHost* HostsWorld::host_of(const std::string& name) const {
  for (const TestHost& host : hosts_) {
    if (host.name == name) return &host;
  }
  return nullptr;
}

std::string HostsWorld::path(const std::string& host, const std::string& relative) const {
  return host.empty() ? dir_.file(relative) : dir_.file(host + "/" + relative);
}

// A name with a slash is used as it stands, as for query_program; a bare one such as "qmq" is
// looked up in the scratch directory's bin.
std::string HostsWorld::program_path(const std::string& program) const {
  return program.find('/') != std::string::npos ? program : path("", "bin/" + program);
}

// The time limit is fixed at 180 seconds for every script command, so a command that waits by
// itself needs a shorter limit of its own.
Ran HostsWorld::hosts_command(const std::string& command, const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {script(), command, "--cluster", cluster_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, path("", "run"), std::chrono::seconds(180));
}

Ran HostsWorld::on(const std::string& host, std::vector<std::string> argv, const std::string& user,
                   std::chrono::milliseconds timeout) const {
  // For host qmh02, user u and {"qmq"} the command becomes: script exec --cluster <name> qmh02
  // /usr/sbin/runuser -u u -- <scratch>/bin/qmq. The "--" keeps runuser from taking the program's
  // options as its own.
  std::vector<std::string> full = {script(), "exec", "--cluster", cluster_, host};
  if (!user.empty()) full.insert(full.end(), {"/usr/sbin/runuser", "-u", user, "--"});
  if (!argv.empty()) argv[0] = program_path(argv[0]);
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, path("", "run"), timeout);
}

::testing::AssertionResult HostsWorld::wait_ready(std::chrono::seconds deadline) {
  Ran ready = hosts_command("wait", {"--seconds", std::to_string(deadline.count())});
  // The script does the waiting. On failure the master logs and the machine list are gathered into
  // the message, because the scratch cluster is removed afterwards.
  if (ready.code() == 0) return ::testing::AssertionSuccess();
  std::string logs;
  for (const TestHost& host : hosts_) logs += "\n== " + host.name + " MasterLog:\n" + log(host.name, "MasterLog");
  std::string machine_lines;
  for (const std::string& line : machines()) machine_lines += line + "\n";
  return ::testing::AssertionFailure() << "the cluster does not answer: " << ready.all() << "\nmachines:\n"
                                       << machine_lines << logs;
}

// Asks only the first central manager in hosts_ and keeps only the lines that begin with "machine
// ". The exit code is not looked at, so an empty list can mean no central manager, a failed query
// or no machines.
std::vector<std::string> HostsWorld::machines() const {
  for (const TestHost& host : hosts_) {
    if (!host.central_manager) continue;
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(on(host.name, {query_program(), "machines"}).out)) {
      if (line.rfind("machine ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  return {};
}

std::string HostsWorld::log(const std::string& host, const std::string& name) const {
  return ScratchDir::read(path(host, "log/" + name));
}

::testing::AssertionResult HostsWorld::wait_log(const std::string& host, const std::string& name,
                                                const std::string& text, int times,
                                                std::chrono::milliseconds deadline) const {
  // Counts over the whole log on each poll, including text written before the call. To wait for a
  // new occurrence, pass the present count plus one: with 2 already there, times must be 3.
  if (eventually([&] { return count_of(log(host, name), text) >= times; }, deadline)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << text << "\" not " << times << " time(s) in " << host << "'s "
                                       << name << ":\n"
                                       << log(host, name);
}

std::string HostsWorld::write_job(const std::string& name, const std::string& text) const {
  std::string file = dir_.write(name, text);
  // The job may be submitted as another user through runuser, who must be able to read the file.
  chmod(file.c_str(), 0644);
  return file;
}

std::string HostsWorld::users_directory(const std::string& name, const std::string& user) const {
  passwd* owner = getpwnam(user.c_str());
  std::string directory = path("", name);
  // An unknown user or an existing directory gives an empty path, so a name can be used once per
  // test. The test needs the right to change ownership for the chown that follows.
  if (owner == nullptr || mkdir(directory.c_str(), 0755) != 0) return "";
  return chown(directory.c_str(), owner->pw_uid, owner->pw_gid) == 0 ? directory : "";
}

std::string HostsWorld::submit(const std::string& host, const std::string& job_file, Ran& ran,
                               const std::string& user) const {
  // The full result goes to ran, so that a caller given an empty id can still show what qmsubmit
  // printed.
  ran = on(host, {"qmsubmit", job_file}, user);
  const std::string opening = "qmsubmit: The job \"";
  size_t at = ran.out.find(opening);
  if (ran.code() != 0 || at == std::string::npos) return "";
  // The id is the text between the quotes: from The job "qmh01.5" it returns qmh01.5. The search
  // for the closing quote starts after the opening text, which itself ends in a quote.
  at += opening.size();
  size_t end = ran.out.find('"', at);
  return end == std::string::npos ? "" : ran.out.substr(at, end - at);
}

std::vector<std::string> HostsWorld::schedd_jobs(const std::string& host, const std::string& schedd_host) const {
  Ran asked = on(host, {query_program(), "jobs", canonical(schedd_host)});
  // The "?" keeps a schedd that did not answer apart from one that holds no jobs; wait_job_gone
  // would otherwise take silence for a finished job.
  if (asked.code() != 0) return {"?"};
  std::vector<std::string> jobs;
  for (const std::string& line : lines_of(asked.out)) {
    std::vector<std::string> words = words_of(line);
    if (words.size() == 2 && words[0] == "job") jobs.push_back(words[1]);
  }
  return jobs;
}

::testing::AssertionResult HostsWorld::wait_job_gone(const std::string& host, const std::string& job_id,
                                                     std::chrono::milliseconds deadline) const {
  // For job qmh01.5 the schedd host is qmh01, the part before the first dot; schedd_jobs turns it
  // into qmh01.qmtest.
  const std::string prefix = step_prefix(job_id);
  const std::string schedd_host = job_id.substr(0, job_id.find('.'));
  // Declared outside the lambda so that the failure message can show what the last polls saw.
  std::vector<std::string> held, listed;
  bool gone = eventually(
      [&] {
        // The schedd first: the central manager may not have the job yet when qmsubmit returns.
        held = schedd_jobs(host, schedd_host);
        if (!held.empty() && held[0] == "?") return false;
        for (const std::string& job : held) {
          if (job == job_id) return false;
        }
        Ran queue = on(host, {"qmq"});
        // An unanswered qmq proves nothing about the job, so polling goes on, as with an
        // unanswered schedd.
        if (queue.code() != 0) return false;
        listed.clear();
        for (const std::string& line : lines_of(queue.out)) {
          if (line.rfind(prefix, 0) == 0) listed.push_back(line);
        }
        return listed.empty();
      },
      deadline);
  if (gone) return ::testing::AssertionSuccess();
  std::string listing;
  for (const std::string& job : held) listing += "schedd: " + job + "\n";
  for (const std::string& line : listed) listing += "qmq: " + line + "\n";
  return ::testing::AssertionFailure() << job_id << " is still in the queue:\n" << listing;
}

namespace {

::testing::AssertionResult answered(const Ran& ran, const std::string& what) {
  if (ran.code() == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << ": " << ran.all();
}

}  // namespace

::testing::AssertionResult HostsWorld::link_down(const std::string& host) const {
  return answered(hosts_command("link-down", {host}), "link-down " + host);
}

::testing::AssertionResult HostsWorld::link_up(const std::string& host) const {
  return answered(hosts_command("link-up", {host}), "link-up " + host);
}

::testing::AssertionResult HostsWorld::kill_host(const std::string& host) const {
  ::testing::AssertionResult killed = answered(hosts_command("kill", {host}), "kill " + host);
  // Success of the kill command is not enough: the host counts as dead only once host_processes
  // finds nothing. Reaping here also consumes the master's status, and stop_cluster reports a host
  // that has no master as a fault.
  if (!killed) return killed;
  if (!eventually([&] {
        reap_children();
        return host_processes(host).empty();
      })) {
    return ::testing::AssertionFailure() << "processes of " << host << " are left after kill -9";
  }
  return killed;
}

::testing::AssertionResult HostsWorld::stop_master(const std::string& host) {
  // The pid is looked up before the stop, since an ended master can no longer be found by name.
  pid_t master = master_of(host);
  ::testing::AssertionResult stopped = answered(hosts_command("stop-master", {host}), "stop-master " + host);
  // With no master found beforehand there is nothing to wait for, and the script's answer alone
  // decides.
  if (!stopped || master <= 0) return stopped;
  // waitpid returns the pid once, when this call reaps the master; kill with signal 0 covers a
  // master that is already gone from the process table. The exit status is not judged here, unlike
  // in stop_cluster.
  if (!eventually([&] { return waitpid(master, nullptr, WNOHANG) == master || kill(master, 0) != 0; },
                  std::chrono::seconds(180))) {
    return ::testing::AssertionFailure() << "the master of " << host << " does not end";
  }
  return stopped;
}

::testing::AssertionResult HostsWorld::start_master(const std::string& host) {
  return answered(hosts_command("start-master", {host}), "start-master " + host);
}

::testing::AssertionResult HostsWorld::start_daemon(const std::string& host, const std::string& daemon) const {
  return answered(hosts_command("daemon", {host, daemon}), "daemon " + host + " " + daemon);
}

std::vector<pid_t> HostsWorld::host_processes(const std::string& host) const {
  std::vector<pid_t> pids;
  // The list may be out of date when it is read: a process that has ended since makes proc_stat
  // fail and is dropped, and zombies are left out because they no longer run. A word that is not a
  // number becomes 0 and is dropped too.
  for (const std::string& word : words_of(hosts_command("pids", {host}).out)) {
    pid_t pid = static_cast<pid_t>(atoi(word.c_str()));
    std::string comm;
    char state = 0;
    pid_t parent = 0;
    if (pid > 0 && proc_stat(pid, comm, state, parent) && state != 'Z') pids.push_back(pid);
  }
  return pids;
}

pid_t HostsWorld::master_of(const std::string& host) const {
  for (pid_t pid : host_processes(host)) {
    std::string comm, parent_comm;
    char state = 0, parent_state = 0;
    pid_t parent = 0, grandparent = 0;
    // Between fork and exec a child still carries the name Qmill_master, so the name alone is not
    // enough; the parent's name tells the two apart.
    if (!proc_stat(pid, comm, state, parent) || comm != "Qmill_master") continue;
    // A child of the master that has not yet run its program is not the master.
    if (proc_stat(parent, parent_comm, parent_state, grandparent) && parent_comm == "Qmill_master") continue;
    return pid;
  }
  return -1;
}

::testing::AssertionResult HostsWorld::stop_cluster() {
  // Set first, so that TearDown does not stop the cluster a second time, even if this call reports
  // faults.
  stopped_ = true;
  std::string faults;
  // All pids are recorded before any master is asked to stop, because afterwards they could not be
  // found. A host without a master is a fault and is skipped in the later steps.
  std::map<std::string, pid_t> masters;
  for (const TestHost& host : hosts_) {
    masters[host.name] = master_of(host.name);
    if (masters[host.name] <= 0) faults += host.name + ": no master to stop\n";
  }
  // All masters are asked first and waited for afterwards, so the hosts shut down side by side.
  for (const TestHost& host : hosts_) {
    if (masters[host.name] <= 0) continue;
    Ran stopped = on(host.name, {"qmctl", "stop"});
    if (stopped.code() != 0) faults += host.name + ": qmctl stop: " + stopped.all() + "\n";
  }
  // Every master's status before anything else is reaped.
  for (const TestHost& host : hosts_) {
    pid_t master = masters[host.name];
    if (master <= 0) continue;
    int status = -1;
    bool ended = eventually(
        [&] {
          pid_t reaped = waitpid(master, &status, WNOHANG);
          if (reaped == master) return true;
          // ECHILD means the master is not, or no longer, a child of this process. If it is also
          // gone, its status cannot be learned; -1 does not count as a normal exit, so the check
          // below reports it. If it still exists, polling goes on.
          if (reaped == -1 && errno == ECHILD && kill(master, 0) != 0) {
            status = -1;
            return true;
          }
          return false;
        },
        std::chrono::seconds(180));
    if (!ended) {
      faults += host.name + ": the master (pid " + std::to_string(master) + ") did not end\n";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      faults += host.name + ": the master ended with wait status " + std::to_string(status) + "\n";
    }
  }
  // The first central manager of each cluster runs the negotiator.
  std::map<std::string, bool> cluster_has_cm;
  for (const TestHost& host : hosts_) {
    if (masters[host.name] <= 0) continue;
    std::vector<std::string> daemons;
    // Two central managers with the same qm_cluster: only the first is expected to have run a
    // negotiator. Hosts with an empty qm_cluster share one entry in the map, and a name not seen
    // before starts as false.
    if (host.central_manager && !cluster_has_cm[host.qm_cluster]) daemons.push_back("Qmill_negotiator");
    if (host.schedd) daemons.push_back("Qmill_schedd");
    if (host.starters > 0) daemons.push_back("Qmill_startd");
    if (host.central_manager) cluster_has_cm[host.qm_cluster] = true;
    auto allowed = allowed_obituaries_.find(host.name);
    std::string host_faults = log_end_faults([&](const std::string& name) { return log(host.name, name); },
                                             daemons, allowed == allowed_obituaries_.end() ? 0 : allowed->second);
    for (const std::string& line : lines_of(host_faults)) faults += host.name + ": " + line + "\n";
    // Only its munged is left on the host.
    std::string munged = ScratchDir::read(path(host.name, "munge/munged.pid"));
    std::vector<pid_t> left;
    // The result is not needed: left holds what the last poll found, and whatever remains after 60
    // seconds is reported below.
    eventually(
        [&] {
          reap_children();
          left.clear();
          for (pid_t pid : host_processes(host.name)) {
            // The pid file is compared as text, newline included: pid 812 matches "812\n".
            if (std::to_string(pid) + "\n" != munged) left.push_back(pid);
          }
          return left.empty();
        },
        std::chrono::seconds(60));
    for (pid_t pid : left) faults += host.name + ": left running: " + std::to_string(pid) + "\n";
  }
  reap_children();
  // Read only after the daemons have had time to end, since a sanitizer may write its report as
  // late as process exit.
  std::string reports = sanitizer_reports_in(path("", "san"));
  if (!reports.empty()) faults += "sanitizer reports:\n" + reports;
  if (faults.empty()) return ::testing::AssertionSuccess();
  std::string logs;
  for (const TestHost& host : hosts_) logs += "\n== " + host.name + " MasterLog:\n" + log(host.name, "MasterLog");
  return ::testing::AssertionFailure() << faults << logs;
}

std::string HostsWorld::leftovers() const {
  std::string left;
  // The closing dash keeps cluster names apart: "qm-7-" does not match an entry of cluster 71.
  const std::string prefix = "qm-" + cluster_ + "-";
  for (const std::string& line : lines_of(run({"/bin/ip", "netns", "list"}, path("", "ip"), std::chrono::seconds(30)).out)) {
    if (line.rfind(prefix, 0) == 0) left += "namespace " + line + "\n";
  }
  if (DIR* entries = opendir("/etc/netns")) {
    while (dirent* entry = readdir(entries)) {
      if (std::string(entry->d_name).rfind(prefix, 0) == 0) left += "/etc/netns/" + std::string(entry->d_name) + "\n";
    }
    closedir(entries);
  }
  // These run outside the hosts' namespaces, so they show this machine's own routes and addresses.
  // All routing tables are listed, not just the main one.
  for (const auto& listing : std::vector<std::vector<std::string>>{{"/bin/ip", "route", "show", "table", "all"},
                                                                   {"/bin/ip", "-o", "addr", "show"}}) {
    for (const std::string& line : lines_of(run(listing, path("", "ip"), std::chrono::seconds(30)).out)) {
      // The match is on text and takes in every 198.18.x.x address, so anything else on the
      // machine that uses that range is reported as well.
      if (line.find("198.18.") != std::string::npos) left += "this machine's namespace: " + line + "\n";
    }
  }
  return left;
}

}  // namespace e2e
