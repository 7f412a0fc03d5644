// The purge of a failed schedd across test hosts (HostsWorld.h): qmh01 runs only the schedd, qmh02
// the central manager and a start daemon with the real starter; jobs submitted on qmh01 run on
// qmh02, qmh01 is killed, and qmpurgeschedd on qmh02 clears its steps once the central manager has
// fenced it off: the options and administrator checks first, then the refusal while the schedd is
// not fenced, then the purge through `qmctl -h <host> purgeschedd`; the purge after the central
// manager was restarted, from the jobs rebuilt out of the start daemon's run classes; and steps on
// a third host whose start daemon cannot be reached, declared removed there without confirmation.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostsWorld.h"
#include "MailSink.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;
using e2e::TestHost;

constexpr auto kLong = std::chrono::seconds(150);

// The entries of the directory whose names hold the text.
int entries_naming(const std::string& directory, const std::string& text) {
  std::error_code error;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    count += entry.path().filename().string().find(text) != std::string::npos;
  }
  return count;
}

TestHost host(const char* name, bool central_manager, bool schedd, int starters) {
  TestHost made;
  made.name = name;
  made.central_manager = central_manager;
  made.schedd = schedd;
  made.starters = starters;
  return made;
}

// qmh01 (A) runs only the schedd, qmh02 (B) the central manager and a start daemon.
class PurgeHosts : public e2e::HostsWorld {
 protected:
  PurgeHosts() { hosts_ = {host("qmh01", false, true, 0), host("qmh02", true, false, 2)}; }
  void SetUp() override {
    e2e::HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  // A job of nobody's that prints its host into <name>.out and waits for a file that never comes.
  std::string waiting_job(const std::string& name, const std::string& settings = "") {
    std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + work_ + "\n# @ output = " +
                       name + ".out\n# @ error = " + name + ".err\n" + settings + "# @ queue\nhostname\nwhile [ ! -e " +
                       name + ".never ]; do sleep 0.2; done\n";
    Ran ran;
    std::string id = submit("qmh01", write_job(name + ".cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  }
  bool running_on(const std::string& name, const std::string& host) const {
    return ScratchDir::read(work_ + "/" + name + ".out").rfind(host, 0) == 0;
  }
  Ran purge(const std::string& user = "") const {
    return on("qmh02", {"qmpurgeschedd", "-h", canonical("qmh01")}, user, std::chrono::seconds(300));
  }
  // qmh01 fenced in the administration file, and the central manager reconfigured.
  void fence_a_in_admin_file() const {
    std::ofstream admin(path("", "Qmill_admin"), std::ios::app);
    admin << "\n[machine qmh01]\nschedd_fenced = true\n";
  }
  ::testing::AssertionResult fence_a() {
    fence_a_in_admin_file();
    const int readings = count_of(log("qmh02", "NegotiatorLog"), "in force.");
    Ran reconfig = on("qmh02", {"qmctl", "reconfig"});
    if (reconfig.code() != 0) return ::testing::AssertionFailure() << reconfig.all();
    if (!eventually([&] { return count_of(log("qmh02", "NegotiatorLog"), "in force.") > readings; }, kLong)) {
      return ::testing::AssertionFailure() << "the central manager read no new configuration";
    }
    return ::testing::AssertionSuccess();
  }

  std::string work_;
};

TEST_F(PurgeHosts, OptionsAndAdministratorChecksComeFirst) {
  Ran alone = on("qmh02", {"qmpurgeschedd"});
  EXPECT_EQ(alone.code(), 1) << alone.all();
  EXPECT_EQ(alone.err.rfind("qmpurgeschedd: 4071-189 No schedd host was specified.\nqmpurgeschedd: Usage: ", 0), 0u)
      << alone.all();
  Ran version = on("qmh02", {"qmpurgeschedd", "-v"});
  EXPECT_EQ(version.code(), 0) << version.all();
  EXPECT_EQ(version.out.rfind("qmpurgeschedd    ", 0), 0u) << version.all();
  EXPECT_NE(version.out.find("  131\n"), std::string::npos) << version.all();
  Ran help = on("qmh02", {"qmpurgeschedd", "-H"}, "bin");  // before any administrator check
  EXPECT_EQ(help.code(), 0) << help.all();
  EXPECT_EQ(help.out.rfind("qmpurgeschedd: Usage: [-?] [-H] [-v] [-h <hostname>]\n", 0), 0u) << help.all();
  for (const std::vector<std::string>& wrong :
       std::vector<std::vector<std::string>>{{"qmpurgeschedd", "-x"}, {"qmpurgeschedd", "-h"}}) {
    Ran refused = on("qmh02", wrong);
    EXPECT_EQ(refused.code(), 1) << refused.all();
    EXPECT_NE(refused.err.find("Usage: "), std::string::npos) << refused.all();
  }
  // An empty QMILL_ADMIN (a later definition wins) permits no administrator command.
  const std::string config = path("", "Qmill_config");
  const std::string unadministered = dir_.write("Qmill_config.noadmin", ScratchDir::read(config) + "\nQMILL_ADMIN =\n");
  Ran none = on("qmh02", {"/usr/bin/env", "QMILL_CONFIG=" + unadministered, path("", "bin/qmpurgeschedd"), "-h",
                          canonical("qmh01")});
  EXPECT_EQ(none.code(), 16) << none.all();
  EXPECT_NE(none.err.find("qmpurgeschedd: 4071-007 QMILL_ADMIN not specified in configuration file!\nNo administrator "
                          "commands are permitted.\n"),
            std::string::npos)
      << none.all();
  Ran user = purge("bin");
  EXPECT_EQ(user.code(), 16) << user.all();
  EXPECT_NE(user.err.find("qmpurgeschedd: 4071-025 Only the Quarrymill administrator is permitted to issue this "
                          "command.\n"),
            std::string::npos)
      << user.all();
}

TEST_F(PurgeHosts, TheStepsOfAKilledScheddArePurgedOnceItIsFenced) {
  const std::string always = waiting_job("always", "# @ notification = always\n");
  const std::string never = waiting_job("never", "# @ notification = never\n");
  ASSERT_FALSE(always.empty());
  ASSERT_FALSE(never.empty());
  ASSERT_TRUE(eventually([&] { return running_on("always", "qmh02") && running_on("never", "qmh02"); }, kLong));
  ASSERT_TRUE(kill_host("qmh01"));

  // Not fenced: nothing is purged.
  const std::string a = canonical("qmh01");
  Ran refused = purge();
  EXPECT_EQ(refused.code(), 2) << refused.all();
  EXPECT_NE(refused.err.find("Central Manager has not fenced off the target schedd (" + a + ").\n"
                             "Specify schedd_fenced = true in the admin file for the target schedd (" + a + ").\n"
                             "Reconfig the central manager and then retry this command.\n"),
            std::string::npos)
      << refused.all();
  EXPECT_EQ(count_of(log("qmh02", "StartLog"), "PURGE_JOB"), 0);

  ASSERT_TRUE(fence_a());
  const std::string mails = path("qmh02", "mail");
  const size_t mails_before = mails_in(mails).size();
  Ran purged = on("qmh02", {"qmctl", "-h", a, "purgeschedd"}, "", std::chrono::seconds(300));
  ASSERT_EQ(purged.code(), 0) << purged.all();
  const std::string b = canonical("qmh02");
  EXPECT_NE(purged.out.find("\nThe following 2 job steps, which were scheduled from " + a + ", were purged:\n"),
            std::string::npos)
      << purged.all();
  for (const std::string& job : {always, never}) {
    EXPECT_NE(purged.out.find("\t" + job + ".0 was running on the following nodes:\n\t\t" + b + "\n"),
              std::string::npos)
        << purged.all();
    EXPECT_EQ(count_of(log("qmh02", "NegotiatorLog"), "Got JobRemoved command for " + job + ".0\n"), 1)
        << log("qmh02", "NegotiatorLog");
  }
  // The start daemon got 16 with the tool's port, ended each step and sent 63 there, then 17: the
  // steps' files have left terminated/.
  const std::string terminated = path("qmh02", "execute/terminated");
  EXPECT_TRUE(eventually([&] {
    return entries_naming(terminated, always + ".0") == 0 && entries_naming(terminated, never + ".0") == 0;
  }, kLong));
  for (const std::string& job : {always, never}) {
    EXPECT_NE(purged.err.find("Found corresponding Step for " + job + ".0.\n"), std::string::npos) << purged.all();
    EXPECT_NE(purged.err.find("REMOVE_STARTD_FILES: Step " + job + ".0 successfully sent transaction to Startd on " + b),
              std::string::npos)
        << purged.all();
  }
  EXPECT_TRUE(eventually([&] {
    std::string listing = on("qmh02", {"qmq"}).out;
    return listing.find(always) == std::string::npos && listing.find(never) == std::string::npos;
  }, kLong)) << on("qmh02", {"qmq"}).out;
  std::vector<std::string> sent = mails_in(mails);
  ASSERT_EQ(sent.size(), mails_before + 1);
  const std::string& mail = sent.back();
  EXPECT_NE(mail.find("The job step was canceled by the Quarrymill administrator at: "), std::string::npos) << mail;
  EXPECT_NE(mail.find("               Real Time: "), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: always"), std::string::npos) << mail;

  // qmh01 back for the clean end.
  ASSERT_TRUE(start_master("qmh01"));
  EXPECT_TRUE(wait_ready());
}

// The central manager restarted after qmh01 died knows no job of qmh01's; qmh02's start daemon
// reports the steps in its run classes, from which the tool rebuilds the jobs. The start daemon
// reports every two seconds, so the new central manager hears of them soon.
class RestartedCentralManager : public PurgeHosts {
 protected:
  RestartedCentralManager() {
    extra_["MACHINE_UPDATE_INTERVAL"] = "2";
    extra_["POLLS_PER_UPDATE"] = "1";
  }
  pid_t negotiator() const {
    for (pid_t pid : host_processes("qmh02")) {
      std::string comm;
      char state = 0;
      pid_t parent = 0;
      if (e2e::proc_stat(pid, comm, state, parent) && comm.rfind("Qmill_negotiat", 0) == 0) return pid;
    }
    return -1;
  }
};

TEST_F(RestartedCentralManager, TheJobsAreRebuiltFromTheStartDaemonsRunClasses) {
  const std::string first = waiting_job("first", "# @ notification = always\n");
  const std::string second = waiting_job("second", "# @ notification = always\n");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(eventually([&] { return running_on("first", "qmh02") && running_on("second", "qmh02"); }, kLong));
  ASSERT_TRUE(kill_host("qmh01"));
  fence_a_in_admin_file();

  const std::string b = canonical("qmh02");
  const std::string up = "Marking startd available in machine object for " + b;
  const int reports = count_of(log("qmh02", "NegotiatorLog"), up);
  const pid_t old = negotiator();
  ASSERT_GT(old, 0);
  allow_obituaries("qmh02", 1);
  ASSERT_EQ(kill(old, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    pid_t now = negotiator();
    return now > 0 && now != old && count_of(log("qmh02", "NegotiatorLog"), up) > reports;
  }, kLong)) << log("qmh02", "NegotiatorLog");

  const std::string mails = path("qmh02", "mail");
  const size_t mails_before = mails_in(mails).size();
  Ran purged = purge();
  ASSERT_EQ(purged.code(), 0) << purged.all();
  const std::string a = canonical("qmh01");
  EXPECT_NE(purged.out.find("\nThe following 2 job steps, which were scheduled from " + a + ", were purged:\n"),
            std::string::npos)
      << purged.all();
  const std::string terminated = path("qmh02", "execute/terminated");
  for (const std::string& job : {first, second}) {
    EXPECT_NE(purged.out.find("\t" + job + ".0 was running on the following nodes:\n\t\t" + b + "\n"),
              std::string::npos)
        << purged.all();
  }
  EXPECT_TRUE(eventually([&] {
    return entries_naming(terminated, first + ".0") == 0 && entries_naming(terminated, second + ".0") == 0;
  }, kLong));
  // The rebuilt steps name no owner and no notification: nobody is mailed.
  EXPECT_EQ(mails_in(mails).size(), mails_before);

  ASSERT_TRUE(start_master("qmh01"));
  EXPECT_TRUE(wait_ready());
}

// qmh03 (C) runs the only start daemon; its master is stopped before the purge, so no purge
// request reaches it: each step is given up on there after four tries and declared removed.
class UnreachableStartd : public PurgeHosts {
 protected:
  UnreachableStartd() {
    hosts_ = {host("qmh01", false, true, 0), host("qmh02", true, false, 0), host("qmh03", false, false, 2)};
    extra_["PURGE_SCHEDD_TIMEOUT"] = "20";
  }
};

TEST_F(UnreachableStartd, StepsOnAStartDaemonThatCannotBeReachedAreDeclaredRemovedUnconfirmed) {
  const std::string first = waiting_job("first");
  const std::string second = waiting_job("second");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(eventually([&] { return running_on("first", "qmh03") && running_on("second", "qmh03"); }, kLong));
  ASSERT_TRUE(kill_host("qmh01"));
  ASSERT_TRUE(stop_master("qmh03"));
  ASSERT_TRUE(fence_a());

  Ran purged = purge();
  EXPECT_EQ(purged.code(), 0) << purged.all();
  const std::string c = canonical("qmh03");
  for (const std::string& job : {first, second}) {
    const std::string step = job + ".0";
    EXPECT_NE(purged.err.find("Tried to send purge job transaction for step " + step + " to Startd on " + c +
                              " 4 times. Giving up.\n"),
              std::string::npos)
        << purged.all();
    EXPECT_NE(purged.err.find("Job step " + step + " is declared to be removed from " + c + ".\n"),
              std::string::npos)
        << purged.all();
    EXPECT_NE(purged.out.find("\t" + step + " was running on the following nodes:\n\t\t" + c +
                              " - PURGE NOT CONFIRMED\n"),
              std::string::npos)
        << purged.all();
    EXPECT_EQ(count_of(log("qmh02", "NegotiatorLog"), "Got JobRemoved command for " + step + "\n"), 1);
  }

  ASSERT_TRUE(start_master("qmh01"));
  ASSERT_TRUE(start_master("qmh03"));
  EXPECT_TRUE(wait_ready());
}

}  // namespace
