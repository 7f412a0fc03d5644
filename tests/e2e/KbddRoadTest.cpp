// The keyboard daemon on a scratch cluster of its own machine's display: the master starts
// Qmill_kbdd, the kbdd watches a private X server on ":0" (PrivateDisplay; the test program runs in
// mount and network namespaces of its own, so ":0" is the test's alone) and tells the real start
// daemon of console input, which the central manager's machine query then shows as a low keyboard
// idle time. Input comes from xdotool; every wait asks the logs or the query.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClusterWorld.h"
#include "MungeFixture.h"
#include "PrivateDisplay.h"
#include "TextCount.h"
#include "Waiting.h"

namespace e2e {
namespace {

const char kIdleLine[] = "screen saver idle time = ";
const char kStarting[] = "X_EVENT_NOTIFICATION: Starting.";
const char kCompleted[] = "X_EVENT_NOTIFICATION: Completed.";
const char kAttempt[] = "Attempting to connect to X server on ':0'";
const char kConnected[] = "Connection completed on ':0'";

class KbddRoad : public ClusterWorld {
 protected:
  // The display's ground comes first: the cluster's names resolve through its hosts file.
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << display_.error();
    if (display_at_start_) {
      ASSERT_TRUE(display_.start(server_arguments_)) << display_.error();
    }
    extra_["KBDD"] = QM_KBDD_PROGRAM;
    extra_["KBDD_RUNS_HERE"] = kbdd_runs_here_ ? "true" : "false";
    extra_["KBDD_DEBUG"] = kbdd_debug_;
    extra_["KBDD_COREDIR"] = path("core");
    extra_["STARTD_DEBUG"] = "D_FULLDEBUG D_STARTD";
    extra_["POLLING_FREQUENCY"] = "2";
    extra_["POLLS_PER_UPDATE"] = "3";
    // Above twice POLLING_FREQUENCY x POLLS_PER_UPDATE, so the machine is never taken for down.
    extra_["MACHINE_UPDATE_INTERVAL"] = "30";
    ClusterWorld::SetUp();
  }

  std::string kbdd_log() const { return log("KbdLog"); }

  // The idle times (seconds) of the polls logged so far.
  std::vector<int> polled_idle_times() const {
    std::vector<int> times;
    std::istringstream lines(kbdd_log());
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find(kIdleLine);
      if (at != std::string::npos) times.push_back(std::atoi(line.c_str() + at + sizeof kIdleLine - 1));
    }
    return times;
  }

  // Waits for polls to come: n more than now.
  ::testing::AssertionResult wait_polls(int n) const {
    size_t wanted = polled_idle_times().size() + static_cast<size_t>(n);
    if (eventually([&] { return polled_idle_times().size() >= wanted; }, std::chrono::seconds(60))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no " << n << " more polls in KbdLog:\n" << kbdd_log();
  }

  // Waits until a poll finds the console idle for a whole interval, so that what follows is the
  // test's own input.
  ::testing::AssertionResult wait_console_idle() const {
    if (eventually(
            [&] {
              std::vector<int> times = polled_idle_times();
              return !times.empty() && times.back() >= 2;
            },
            std::chrono::seconds(60))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no idle poll in KbdLog:\n" << kbdd_log();
  }

  // This machine's keyboard idle time in the central manager's machine query; -1 when not listed.
  int machine_idle() const {
    Ran asked = run({std::string(QM_BUILD_DIR) + "/tests/e2e/qm_e2e_query", "machines"});
    std::istringstream lines(asked.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string kind, name, startd, state, schedd, schedd_state, idle;
      int seconds = -1;
      words >> kind >> name >> startd >> state >> schedd >> schedd_state >> idle >> seconds;
      if (kind == "machine" && name.substr(0, name.find('.')) == host() && idle == "idle") return seconds;
    }
    return -1;
  }

  // The kbdd's command line as the master gave it.
  std::vector<std::string> command_line(pid_t pid) const {
    std::string raw = ScratchDir::read("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    std::string word;
    for (char c : raw) {
      if (c == '\0') {
        words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    return words;
  }

  // Adds a keyword line to the configuration (a later definition wins).
  void reconfigure(const std::string& line) const {
    std::ofstream(config_, std::ios::app) << line << "\n";
  }

  PrivateDisplay display_;
  bool display_at_start_ = true;
  bool kbdd_runs_here_ = true;
  std::vector<std::string> server_arguments_;
  std::string kbdd_debug_ = "D_FULLDEBUG";
};

// The master starts the kbdd; one mouse movement reaches the start daemon once and shows in the
// machine query as a low idle time, which then grows while nobody touches the console.
TEST_F(KbddRoad, InputOnTheConsoleLowersTheMachinesKeyboardIdleTime) {
  pid_t kbdd = wait_daemon("Qmill_kbdd");
  ASSERT_GT(kbdd, 0) << log("MasterLog");
  // The master names the daemon by its program name and adds its core directory.
  EXPECT_EQ(command_line(kbdd), (std::vector<std::string>{"Qmill_kbdd", "-f", "-c", comm(), "-C", path("core")}));
  ASSERT_TRUE(wait_log("KbdLog", "Display supports ScreenSaverExtension"));
  const std::string text = kbdd_log();
  const std::string stars(50, '*');
  EXPECT_EQ(first_out_of_order(text, {stars, "***          QMILL_KBDD STARTING UP          ***", stars}), -1) << text;
  EXPECT_EQ(count_of(text, "Set POLLS_PER_UPDATE to 3"), 1) << text;
  EXPECT_EQ(count_of(text, "Set POLLING_FREQENCY to 2"), 1) << text;
  EXPECT_EQ(count_of(text, kAttempt), 1);
  EXPECT_EQ(count_of(text, kConnected), 1);

  ASSERT_TRUE(wait_console_idle());
  int not_idle = count_of(kbdd_log(), "Not idle");
  int starting = count_of(log("StartLog"), kStarting);
  size_t polls = polled_idle_times().size();
  ASSERT_EQ(display_.input(5, 5), 0);
  ASSERT_TRUE(wait_log("KbdLog", "Not idle", not_idle + 1));
  EXPECT_LE(polled_idle_times().size() - polls, 2u) << "the input was reported after more than two polls";
  ASSERT_TRUE(wait_log("StartLog", kCompleted, starting + 1));
  // One report of the input, then none while the console stays idle.
  ASSERT_TRUE(wait_polls(3));
  EXPECT_EQ(count_of(kbdd_log(), "Not idle"), not_idle + 1);
  EXPECT_EQ(count_of(log("StartLog"), kStarting), starting + 1);
  EXPECT_EQ(count_of(log("StartLog"), kCompleted), starting + 1);

  int first = -1;
  EXPECT_TRUE(eventually(
      [&] {
        first = machine_idle();
        return first >= 0 && first < 10;
      },
      std::chrono::seconds(60)))
      << first;
  int later = first;
  EXPECT_TRUE(eventually([&] { return (later = machine_idle()) > first; }, std::chrono::seconds(60)))
      << first << " " << later;
}

class KbddRoadWithoutServer : public KbddRoad {
 protected:
  void SetUp() override {
    display_at_start_ = false;
    KbddRoad::SetUp();
  }
};

// No X server when the kbdd starts: it says so and runs on; the server started later is found at the
// next attempt, and its input is reported.
TEST_F(KbddRoadWithoutServer, FindsTheServerThatComesUpLater) {
  ASSERT_TRUE(wait_log("KbdLog", "Connection failed on ':0'"));
  ASSERT_TRUE(wait_log("KbdLog", "Could not open display"));
  pid_t kbdd = daemon_pid("Qmill_kbdd");
  ASSERT_GT(kbdd, 0);
  ASSERT_TRUE(display_.start()) << display_.error();
  ASSERT_TRUE(wait_log("KbdLog", kConnected));
  EXPECT_EQ(daemon_pid("Qmill_kbdd"), kbdd);
  ASSERT_TRUE(wait_console_idle());
  int starting = count_of(log("StartLog"), kStarting);
  ASSERT_EQ(display_.input(5, 5), 0);
  EXPECT_TRUE(wait_log("StartLog", kCompleted, starting + 1));
}

class KbddRoadWithoutExtension : public KbddRoad {
 protected:
  void SetUp() override {
    server_arguments_ = {"-extension", "MIT-SCREEN-SAVER"};
    KbddRoad::SetUp();
  }
};

// A server without the screen saver extension: the kbdd says so, sends nothing, tries again and runs
// on.
TEST_F(KbddRoadWithoutExtension, SendsNothingAndTriesAgain) {
  ASSERT_TRUE(wait_log("KbdLog", "Display DOES NOT supports ScreenSaverExtension"));
  pid_t kbdd = daemon_pid("Qmill_kbdd");
  ASSERT_GT(kbdd, 0);
  ASSERT_EQ(display_.input(5, 5), 0);
  ASSERT_TRUE(wait_log("KbdLog", kAttempt, 2));
  EXPECT_TRUE(wait_log("KbdLog", "Display DOES NOT supports ScreenSaverExtension", 2));
  EXPECT_EQ(daemon_pid("Qmill_kbdd"), kbdd);
  EXPECT_EQ(count_of(kbdd_log(), "Not idle"), 0);
  EXPECT_EQ(count_of(log("StartLog"), kStarting), 0);
}

class KbddRoadTraced : public KbddRoad {
 protected:
  void SetUp() override {
    kbdd_debug_ = "D_FULLDEBUG D_LOCKING";
    KbddRoad::SetUp();
  }
  // The polls waiting in the screen saver query: given up the configuration and not got it back.
  int polls_in_query() const {
    std::string text = kbdd_log();
    return count_of(text, "LOCK: (bool KbddLinux::active()) Releasing lock on Configuration") -
           count_of(text, "bool KbddLinux::active() : Got Configuration read lock");
  }
};

// SIGHUP rereads the settings without a new connection, also while a poll waits for a stopped X
// server.
TEST_F(KbddRoadTraced, SighupRereadsTheSettingsWithoutWaitingForAPoll) {
  pid_t kbdd = wait_daemon("Qmill_kbdd");
  ASSERT_GT(kbdd, 0);
  ASSERT_TRUE(wait_log("KbdLog", kConnected));
  reconfigure("POLLING_FREQUENCY = 3");
  ASSERT_EQ(kill(kbdd, SIGHUP), 0);
  ASSERT_TRUE(wait_log("KbdLog", "SIGHUP received: rereading config files."));
  ASSERT_TRUE(wait_log("KbdLog", "Set POLLING_FREQENCY to 3"));
  ASSERT_TRUE(wait_polls(1));
  EXPECT_EQ(count_of(kbdd_log(), kAttempt), 1);

  display_.pause();
  ASSERT_TRUE(eventually([&] { return polls_in_query() == 1; }, std::chrono::seconds(60))) << kbdd_log();
  reconfigure("POLLING_FREQUENCY = 4");
  ASSERT_EQ(kill(kbdd, SIGHUP), 0);
  EXPECT_TRUE(wait_log("KbdLog", "SIGHUP received: rereading config files.", 2));
  EXPECT_TRUE(wait_log("KbdLog", "Set POLLING_FREQENCY to 4"));
  // The poll still waits for the server.
  EXPECT_EQ(polls_in_query(), 1);
  display_.resume();
  EXPECT_TRUE(eventually([&] { return polls_in_query() == 0; }, std::chrono::seconds(60)));
  EXPECT_TRUE(wait_polls(1));
  EXPECT_EQ(count_of(kbdd_log(), kAttempt), 1);
  EXPECT_EQ(daemon_pid("Qmill_kbdd"), kbdd);
}

// The X server gone under a connected kbdd: the X I/O error ends it with status 1, the master starts
// it again, and the new one connects once a server is back.
TEST_F(KbddRoad, AnXIoErrorEndsTheKbddAndTheMasterRestartsIt) {
  allow_obituaries(1);
  pid_t kbdd = wait_daemon("Qmill_kbdd");
  ASSERT_GT(kbdd, 0);
  ASSERT_TRUE(wait_log("KbdLog", kConnected));
  display_.kill_server();
  ASSERT_TRUE(wait_log("KbdLog", "Got X I/O Error, errno = "));
  EXPECT_TRUE(wait_log("KbdLog", "XScreenSaverInfo will exit this process."));
  EXPECT_TRUE(wait_log("MasterLog", "exited with status 1, attempting to restart"));
  EXPECT_EQ(count_of(log("MasterLog"), "\"Qmill_kbdd\" on \""), 1);
  pid_t again = wait_daemon("Qmill_kbdd", kbdd);
  ASSERT_GT(again, 0);
  ASSERT_TRUE(wait_log("KbdLog", "QMILL_KBDD STARTING UP", 2));
  ASSERT_TRUE(display_.start()) << display_.error();
  EXPECT_TRUE(wait_log("KbdLog", kConnected, 2));
}

class KbddRoadByHand : public KbddRoad {
 protected:
  void SetUp() override {
    kbdd_runs_here_ = false;
    KbddRoad::SetUp();
    // A communication directory where no start daemon listens: what the kbdd sends is dropped.
    mkdir(path("comm-nostartd").c_str(), 0755);
  }

  int start_kbdd(TestProcess& kbdd) const {
    std::string why;
    return kbdd.start({QM_KBDD_PROGRAM, "-f", "-c", path("comm-nostartd")}, path("kbdd.out"), path("kbdd.err"), why);
  }
};

// The kbdd run without a start daemon: its datagrams are dropped and it runs on; SIGTERM, SIGINT
// and SIGQUIT end it with status 0, and so does the loss of its parent.
TEST_F(KbddRoadByHand, RunsWithoutAStartDaemonAndEndsOnSignalsAndOrphaned) {
  struct Ending {
    int signal_number;
    const char* line;
  };
  const Ending endings[] = {{SIGTERM, "Received SIGTERM. Exiting Keybdd."},
                            {SIGINT, "Received SIGINT. Exiting Keybdd."},
                            {SIGQUIT, "Received SIGQUIT. Exiting Keybdd."}};
  int runs = 0;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.line);
    TestProcess kbdd;
    ASSERT_EQ(start_kbdd(kbdd), 0);
    ++runs;
    ASSERT_TRUE(wait_log("KbdLog", kConnected, runs));
    if (runs == 1) {
      ASSERT_TRUE(wait_console_idle());
      ASSERT_EQ(display_.input(5, 5), 0);
      ASSERT_TRUE(wait_log("KbdLog", "Not idle"));
      ASSERT_TRUE(wait_polls(2));
      EXPECT_EQ(kbdd.wait(0), -1) << "the kbdd ended";
    }
    int status = kbdd.stop(ending.signal_number, 60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(wait_log("KbdLog", ending.line));
  }
  EXPECT_EQ(count_of(log("StartLog"), kStarting), 0);

  // Started by a shell that ends once the kbdd is up: the kbdd's next poll finds its parent gone.
  const std::string script =
      "\"$0\" -f -c \"$1\" & pid=$!; while [ $(grep -c 'QMILL_KBDD STARTING UP' \"$2\") -lt 4 ]; do sleep 0.05; done;"
      " echo $pid";
  Ran shell = run({"/bin/sh", "-c", script, QM_KBDD_PROGRAM, path("comm-nostartd"), path("log/KbdLog")});
  ASSERT_EQ(shell.code(), 0) << shell.all();
  pid_t orphan = std::atoi(shell.out.c_str());
  ASSERT_GT(orphan, 0);
  ASSERT_TRUE(wait_log("KbdLog", "Qmill_kbdd: the parent process "));
  EXPECT_TRUE(wait_log("KbdLog", "is gone; the daemon ends."));
  int status = -1;
  EXPECT_TRUE(eventually([&] { return waitpid(orphan, &status, WNOHANG) == orphan; }, std::chrono::seconds(60)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace e2e
