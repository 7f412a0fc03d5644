// The scratch world of the whole chain on this machine: the schedd's world (ScheddRunWorld: a
// private munged, one keyword and administration file for every daemon, free ports, the real
// Qmill_negotiator and the real Qmill_schedd, this machine as the central manager) with the real
// Qmill_startd on STARTD_STREAM_PORT, whose STARTER is the real Qmill_starter. No order peer
// listens: every port is served by a real daemon.
//
// What the three daemons read in common: CENTRAL_MANAGER_LIST (this host), the ports, COMM and
// LOG, and the administration file's machine stanza of this host (its class and max_starters,
// read by the central manager for placing and by the start daemon for admitting). The start
// daemon adds EXECUTE, RELEASEDIR, STARTER, STARTD_LOG and STARTER_LOG; the schedd SPOOL and
// SCHEDD_LOG. The negotiator runs a pass every NEGOTIATOR_INTERVAL (5) seconds.
//
// start() brings the central manager and the schedd up, then the start daemon, and returns once
// the central manager has taken the start daemon's machine report; a job's owner is a real user
// (`nobody`) whose files go to job_dir(), a directory of the scratch tree that user may write.
//
// The starters and jobs outlive a start daemon that was killed; TearDown finds and kills them as
// the starter road's world does.
//
// The test target defines QM_SCHEDD_PROGRAM, QM_NEGOTIATOR_PROGRAM, QM_ORDER_PEER,
// QM_SCHEDD_TEST_CLIENT, QM_STARTD_PROGRAM, QM_STARTER_PROGRAM, QM_SCHEDD_SIDE and
// QM_COLLECTOR_PEER (the last two for the start daemon's worlds, whose headers this one uses).
#ifndef QM_STARTD_TESTS_CHAINRUNWORLD_H
#define QM_STARTD_TESTS_CHAINRUNWORLD_H

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ScheddRunWorld.h"
#include "StarterRunWorld.h"

class ChainRunWorld : public ScheddRunWorld {
 protected:
  void SetUp() override {
    ScheddRunWorld::SetUp();
    if (HasFatalFailure()) return;
    host_ = schedd_run::full_host();
    peers_ = {};
    ASSERT_TRUE(startd_run::add_daemon_files(dir_, keywords_));
    keywords_["STARTER"] = starter_run::kStarter;
    keywords_["STARTD_DEBUG"] = "D_STARTD D_FULLDEBUG";
    keywords_["STARTER_DEBUG"] = "D_FULLDEBUG";
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
    keywords_["NEGOTIATOR_INTERVAL"] = "5";
    keywords_["NEGOTIATOR_CYCLE_DELAY"] = "1";
    admin_ = "[machine " + host_ + "]\nclass = small\nmax_starters = 1\n";
    ASSERT_TRUE(make_job_dir()) << "cannot make a directory for the jobs of nobody";
  }

  void TearDown() override {
    if (startd_daemon_.running()) startd_daemon_.stop(SIGKILL, 5000);
    starter_run::kill_leftovers(dir_.file("comm"), job_dir());
    ScheddRunWorld::TearDown();
  }

  // The central manager, the schedd and the start daemon, in that order; on return the central
  // manager holds the start daemon's machine.
  ::testing::AssertionResult start() {
    ::testing::AssertionResult up = ScheddRunWorld::start();
    if (!up) return up;
    std::string why;
    if (startd_daemon_.start({QM_STARTD_PROGRAM, "-f", "-c", dir_.file("comm")}, dir_.file("startd.out"),
                             dir_.file("startd.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    int wanted = port("STARTD_STREAM_PORT");
    bool serving = eventually([&] {
      if (startd_daemon_.wait(0) != -1) return true;
      struct stat status;
      return stat(dir_.file("comm/startd_stream").c_str(), &status) == 0 && test_sockets::connects_tcp(wanted);
    });
    if (!serving || !startd_daemon_.running()) {
      return ::testing::AssertionFailure() << "the start daemon does not serve; " << chain_everything();
    }
    return logged("Marking startd available in machine object for " + host_);
  }

  // Submits one job of class small as the user with the library's exchange (200), its script
  // the text: what the client printed.
  std::string submit_as(const std::string& user, const std::string& script, std::vector<std::string> more = {}) {
    std::vector<std::string> words = {"--as-user", user, "--submit", "--class", "small", "--command-file", script,
                                      "--output", job_dir() + "/job.out", "--error", job_dir() + "/job.err", "--iwd",
                                      job_dir()};
    words.insert(words.end(), more.begin(), more.end());
    return schedd_client(words, "submit");
  }

  // A directory below the scratch tree that belongs to nobody (the tree above it may be passed).
  std::string job_dir() const { return dir_.file("jobs"); }
  std::string startd_log() const { return ScratchDir::read(dir_.file("log/StartLog")); }
  std::string chain_everything() const {
    return "start daemon log:\n" + startd_log() + "\nstart daemon stderr:\n" +
           ScratchDir::read(dir_.file("startd.err")) + "\n" + schedd_everything();
  }

  std::string host_;
  TestProcess startd_daemon_;  // the real start daemon

 private:
  bool make_job_dir() {
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || chmod(dir_.path().c_str(), 0711) != 0) return false;
    return mkdir(job_dir().c_str(), 0755) == 0 && chown(job_dir().c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
  }
};

#endif
