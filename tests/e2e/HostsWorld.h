// The multi-host tests' scratch cluster: test hosts on this one machine, made and removed by
// scripts/scratch-hosts (each host a network and a UTS namespace of its own, qmh01 ... qmh16,
// canonical names qmhNN.qmtest, addresses 198.18.0.11 upward, joined by a bridge; its own
// directories, munged and Qmill_master). SetUp returns once the cluster answers: the first central
// manager's machine query lists every host that runs a start daemon with that daemon's state, and
// every schedd answers a job query. TearDown stops every master with `qmctl stop` on its host and
// makes the clean-end checks of ClusterWorld on each host (log_end_faults: only the daemons that
// host runs), then removes the hosts (`scratch-hosts stop`) whatever happened before, and checks
// that no namespace or /etc/netns entry of the cluster is left and that this machine's own
// namespace has no route or address of 198.18.0.0/24.
//
// The cluster belongs to the test process (the script's --owner): a test process killed half-way
// leaves a stale cluster that the next start removes. The test process is the child subreaper, so
// every master becomes its child.
//
// A derived fixture sets hosts_ (what each host runs), extra_ (keywords added to the global
// configuration, each cluster's when the hosts name clusters of a multicluster), admin_text_ (lines
// added to the administration file) and masters_ (false: no master is started; the test starts
// each daemon with start_daemon as the master would) before calling HostsWorld::SetUp. Everything
// runs on the test's own thread.
#ifndef QM_TESTS_E2E_HOSTSWORLD_H
#define QM_TESTS_E2E_HOSTSWORLD_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClusterWorld.h"
#include "ScratchDir.h"

namespace e2e {

// scripts/scratch-hosts of the source tree, and the build tree the programs are taken from.
std::string scratch_hosts_script();
std::string build_tree();

// One test host and what it runs.
struct TestHost {
  std::string name;              // "qmh01" ... "qmh16"
  bool central_manager = false;  // on CENTRAL_MANAGER_LIST (in the order of the hosts; later ones alternates)
  bool schedd = false;           // runs a schedd
  bool public_schedd = true;     // ... that is public (schedd_host)
  int starters = 0;              // runs a start daemon with that many starters; 0: none
  std::map<std::string, std::string> environment;  // for the host's master and every command there
  bool own_key = false;          // its munged has a key of its own, not the cluster's
  std::vector<std::string> classes;  // its class list (one initiator each); empty: No_Class per starter
  // Its cluster within a multicluster of test hosts (scratch-hosts --qm-cluster): each cluster
  // has its own configuration, MUNGE key, central manager and relays; empty: the one cluster.
  std::string qm_cluster;
};

class HostsWorld : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // count hosts qmh01 ...: the first the central manager and a public schedd, every one a start
  // daemon with the starters.
  static std::vector<TestHost> hosts(int count, int starters = 1);
  static std::string canonical(const std::string& host) { return host + ".qmtest"; }

  // --- The cluster ---------------------------------------------------------------------------
  // A path below a host's directory ("log/StartLog", "execute", ...), or below the scratch
  // directory when host is empty.
  std::string path(const std::string& host, const std::string& relative) const;
  const std::string& scratch() const { return dir_.path(); }
  const std::string& cluster() const { return cluster_; }
  // Waits until the cluster answers as after SetUp.
  ::testing::AssertionResult wait_ready(std::chrono::seconds deadline = std::chrono::seconds(120));
  // The central manager's machine query on the first central manager: "machine <name> startd
  // <state> schedd <state>" lines.
  std::vector<std::string> machines() const;

  // --- Logs ----------------------------------------------------------------------------------
  std::string log(const std::string& host, const std::string& name) const;
  ::testing::AssertionResult wait_log(const std::string& host, const std::string& name, const std::string& text,
                                      int times = 1,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(120)) const;

  // --- Programs ------------------------------------------------------------------------------
  // Runs a program on the host (argv[0] a path, or a command of the build tree by name), as root
  // or as the user (runuser); at most timeout.
  Ran on(const std::string& host, std::vector<std::string> argv, const std::string& user = "",
         std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;
  // Runs scripts/scratch-hosts with the arguments, for this cluster.
  Ran hosts_command(const std::string& command, const std::vector<std::string>& arguments = {}) const;
  // Writes a job command file below the scratch directory (readable by every user): its path.
  std::string write_job(const std::string& name, const std::string& text) const;
  // A directory below the scratch directory owned by the user (mode 0755): its path, empty when
  // it could not be made.
  std::string users_directory(const std::string& name, const std::string& user) const;
  // qmsubmit of the file on the host: the job id from its line, empty when it printed none.
  std::string submit(const std::string& host, const std::string& job_file, Ran& ran,
                     const std::string& user = "") const;
  // The jobs the schedd of schedd_host holds, asked from the host; {"?"} when it did not answer.
  std::vector<std::string> schedd_jobs(const std::string& host, const std::string& schedd_host) const;
  // Waits until the schedd of the job ("<schedd host>.<n>") no longer holds it and qmq (on the
  // host) lists no step of it.
  ::testing::AssertionResult wait_job_gone(const std::string& host, const std::string& job_id,
                                           std::chrono::milliseconds deadline = std::chrono::seconds(180)) const;

  // --- Faults --------------------------------------------------------------------------------
  ::testing::AssertionResult link_down(const std::string& host) const;
  ::testing::AssertionResult link_up(const std::string& host) const;
  // kill -9 of every process of the host (its munged too).
  ::testing::AssertionResult kill_host(const std::string& host) const;
  ::testing::AssertionResult stop_master(const std::string& host);
  ::testing::AssertionResult start_master(const std::string& host);
  // Starts a daemon on the host as its master would: "negotiator", "schedd" or "startd".
  ::testing::AssertionResult start_daemon(const std::string& host, const std::string& daemon) const;
  // The processes of the host (its network namespace's), and its master among them (-1: none).
  std::vector<pid_t> host_processes(const std::string& host) const;
  pid_t master_of(const std::string& host) const;

  // --- The end -------------------------------------------------------------------------------
  // Stops every master and makes the clean-end checks (TearDown does it when the test did not).
  ::testing::AssertionResult stop_cluster();
  // A test that kills a daemon on purpose allows that many obituary lines in the host's master log.
  void allow_obituaries(const std::string& host, int count) { allowed_obituaries_[host] = count; }
  // What is left of the cluster on this machine: namespaces and /etc/netns entries of its prefix,
  // and any route or address of 198.18.0.0/24 in this machine's own namespace; empty when nothing.
  std::string leftovers() const;

  std::vector<TestHost> hosts_ = hosts(2);
  std::map<std::string, std::string> extra_;
  std::string admin_text_;
  bool masters_ = true;

  ScratchDir dir_;

 private:
  const TestHost* host_of(const std::string& name) const;
  std::string program_path(const std::string& program) const;
  static Ran run(const std::vector<std::string>& argv, const std::string& base, std::chrono::milliseconds timeout);

  std::string cluster_;
  bool started_ = false;
  bool stopped_ = false;
  std::map<std::string, int> allowed_obituaries_;
};

}  // namespace e2e

#endif
