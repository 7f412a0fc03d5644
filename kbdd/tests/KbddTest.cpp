// The keyboard daemon in-process: its settings, its connection attempts and its polls, driven by
// direct calls against a private X server on ":0" (PrivateDisplay), with the start daemon's datagram
// socket played by a socket the test binds in the communication directory.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kbdd.h"
#include "KbddLinux.h"
#include "LogCapture.h"
#include "PrivateDisplay.h"
#include "ScratchDir.h"
#include "StartdNames.h"
#include "Waiting.h"
#include "qm/MachineQueue.h"
#include "qm/Semaphore.h"

namespace {

const char kAttempt[] = "Attempting to connect to X server on ':0'";

// The start daemon's datagram socket: counts the datagrams that reach it.
class DatagramSink {
 public:
  explicit DatagramSink(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~DatagramSink() { close(fd_); }
  bool bound() const { return bound_; }
  // The datagrams received since the last call.
  int received() {
    int count = 0;
    char buffer[4096];
    while (recv(fd_, buffer, sizeof buffer, 0) >= 0) ++count;
    return count;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class KbddWorld : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ok()) << display_.error(); }

  void TearDown() override {
    if (daemon_ && daemon_->dgramQueue() != nullptr) {
      EXPECT_TRUE(daemon_->dgramQueue()->wait_idle(30000));
    }
    daemon_.reset();
  }

  // The daemon object with the configuration read as its config reads it; the timer stays stopped
  // (POLLING_FREQUENCY 0) unless a test sets a frequency, and the test drives the polls.
  void start_daemon(const std::string& polls_per_update) {
    std::string admin = dir_.write("Qmill_admin", "");
    std::string text = "ADMIN_FILE = " + admin + "\nCENTRAL_MANAGER_LIST = " + host() + "\nLOG = " +
                       dir_.path() + "\nCOMM = " + dir_.path() + "\nPOLLING_FREQUENCY = 0\n";
    if (!polls_per_update.empty()) text += "POLLS_PER_UPDATE = " + polls_per_update + "\n";
    text += extra_keywords_;
    setenv("QMILL_CONFIG", dir_.write("Qmill_config", text).c_str(), 1);
    daemon_ = std::make_unique<Kbdd>(1);
    SemaphoreConfig::pr();
    daemon_->config();
    SemaphoreConfig::v();
  }

  KbddLinux& probe() { return *dynamic_cast<KbddLinux*>(daemon_->platform()); }

  // One poll as the timer makes it, without the orphan check: the probe entered with a read hold.
  void poll() {
    SemaphoreConfig::pr();
    daemon_->platform()->checkKeyboard();
    SemaphoreConfig::v();
  }

  // active() as a poll calls it, with a read hold of the configuration.
  bool active() {
    SemaphoreConfig::pr();
    bool seen = probe().active();
    SemaphoreConfig::v();
    return seen;
  }

  // The polling frequency as SIGHUP's reading makes it, with the timer stopped right after, so that
  // only the test's polls run.
  void set_frequency(const char* text) {
    daemon_->set_polling_frequency(text);
    daemon_->keyboardTimer().update_interval(0);
  }

  // A server with those arguments, the start daemon's socket, the daemon polling every 2 s with a
  // connection attempt at every poll, and a first poll right after input.
  void start_polling(const std::vector<std::string>& server_arguments) {
    ASSERT_TRUE(display_.start(server_arguments)) << display_.error();
    startd_ = std::make_unique<DatagramSink>(dir_.file(StartdUnixDgramFileName));
    ASSERT_TRUE(startd_->bound());
    start_daemon("1");
    set_frequency("2");
    ASSERT_EQ(display_.input(5, 5), 0);
    poll();
  }

  static std::string host() {
    char name[256] = {0};
    gethostname(name, sizeof name - 1);
    return name;
  }

  PrivateDisplay display_;
  ScratchDir dir_;
  LogCapture log_{D_ALWAYS | D_FULLDEBUG};
  // Keyword lines the next start_daemon adds to the configuration.
  std::string extra_keywords_;
  std::unique_ptr<DatagramSink> startd_;
  std::unique_ptr<Kbdd> daemon_;
};

// --- Connection attempts while no display answers -------------------------------------------------

struct AttemptCase {
  const char* name;
  const char* polls_per_update;
  std::vector<int> attempts;  // the polls (from 1) that try to connect, of 49
};

class ConnectionAttempts : public KbddWorld, public ::testing::WithParamInterface<AttemptCase> {};

std::vector<int> every_poll() {
  std::vector<int> polls;
  for (int i = 1; i <= 49; ++i) polls.push_back(i);
  return polls;
}

TEST_P(ConnectionAttempts, FirstPollThenEveryPollsPerUpdateTh) {
  start_daemon(GetParam().polls_per_update);
  std::vector<int> attempts;
  for (int i = 1; i <= 49; ++i) {
    int before = log_.count_containing(kAttempt);
    poll();
    if (log_.count_containing(kAttempt) > before) attempts.push_back(i);
  }
  EXPECT_EQ(attempts, GetParam().attempts);
  EXPECT_EQ(log_.count_containing("Connection failed on ':0'"), static_cast<int>(attempts.size()));
  EXPECT_EQ(log_.count_containing("Could not open display"), static_cast<int>(attempts.size()));
  EXPECT_FALSE(probe().isConnected());
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionAttempts,
                         ::testing::Values(AttemptCase{"Default24", "24", {1, 25, 49}},
                                           AttemptCase{"One", "1", every_poll()},
                                           AttemptCase{"Zero", "0", every_poll()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KbddWorld, ADisplayThatComesUpIsFoundAtTheNextAttempt) {
  start_daemon("3");
  poll();
  ASSERT_EQ(log_.count_containing(kAttempt), 1);
  ASSERT_TRUE(display_.start()) << display_.error();
  poll();
  poll();
  EXPECT_EQ(log_.count_containing(kAttempt), 1);
  EXPECT_FALSE(probe().isConnected());
  poll();
  EXPECT_EQ(log_.count_containing(kAttempt), 2);
  EXPECT_EQ(log_.count_containing("Connection completed on ':0'"), 1);
  EXPECT_EQ(log_.count_containing("Display supports ScreenSaverExtension"), 1);
  EXPECT_TRUE(probe().isConnected());
}

// --- Settings -------------------------------------------------------------------------------------

struct SettingCase {
  const char* name;
  const char* polling_frequency;  // null: POLLS_PER_UPDATE is the one set
  const char* polls_per_update;
  std::vector<std::string> lines;
  int interval_ms;      // the polling interval and the timer's period afterwards
  int polls_per_update_after;
};

class Settings : public KbddWorld, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(Settings, WholeNumbersOrTheDefaultWithTheInvalidLine) {
  start_daemon("");
  const SettingCase& c = GetParam();
  size_t before = log_.lines().size();
  if (c.polling_frequency != nullptr) {
    daemon_->set_polling_frequency(c.polling_frequency);
    // The period the reading gave, before the test stops the timer again.
    EXPECT_EQ(daemon_->keyboardTimer().interval(), c.interval_ms);
    daemon_->keyboardTimer().update_interval(0);
  } else {
    probe().set_polls_per_update(c.polls_per_update);
  }
  std::vector<std::string> lines = log_.lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(daemon_->pollingInterval(), c.interval_ms);
  EXPECT_EQ(probe().pollsPerUpdate(), c.polls_per_update_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Settings,
    ::testing::Values(
        SettingCase{"FrequencyNotANumber", "fast", nullptr,
                    {"Invalid \"POLLING_FEQUENCY\": fast. Using default.\n", "Set POLLING_FREQENCY to 5\n"}, 5000, 24},
        SettingCase{"Frequency3", "3", nullptr, {"Set POLLING_FREQENCY to 3\n"}, 3000, 24},
        // Not bounded: 0 stops the timer.
        SettingCase{"Frequency0StopsTheTimer", "0", nullptr, {"Set POLLING_FREQENCY to 0\n"}, 0, 24},
        SettingCase{"PollsPerUpdateNotANumber", nullptr, "x", {"Invalid \"POLLS_PER_UPDATE\": x. Using default.\n", "Set POLLS_PER_UPDATE to 24\n"},
                    0, 24},
        SettingCase{"PollsPerUpdate7", nullptr, "7", {"Set POLLS_PER_UPDATE to 7\n"}, 0, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KbddWorld, TheReadingAtStartLogsBothSettingsAndTheBanner) {
  start_daemon("3");
  std::vector<std::string> lines = log_.lines();
  const std::vector<std::string> banner = {"**************************************************\n",
                                           "***          QMILL_KBDD STARTING UP          ***\n",
                                           "**************************************************\n", "\n"};
  ASSERT_GE(lines.size(), banner.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), banner);
  EXPECT_EQ(log_.count_containing("Set POLLS_PER_UPDATE to 3"), 1);
  EXPECT_EQ(log_.count_containing("Set POLLING_FREQENCY to 0"), 1);
  EXPECT_EQ(daemon_->keyboardTimer().interval(), 0);
}

// XAUTHORITY names the configured X authority file after every reading (empty without one).
TEST_F(KbddWorld, XauthorityFollowsTheConfigurationAtEveryReading) {
  extra_keywords_ = "X_AUTHORITY = /var/qmill/first.xauth\n";
  start_daemon("");
  ASSERT_NE(getenv("XAUTHORITY"), nullptr);
  EXPECT_STREQ(getenv("XAUTHORITY"), "/var/qmill/first.xauth");
  for (const char* line : {"X_AUTHORITY = /var/qmill/second.xauth\n", ""}) {
    std::string text = ScratchDir::read(getenv("QMILL_CONFIG"));
    text = text.substr(0, text.find("X_AUTHORITY")) + line;
    dir_.write("Qmill_config", text);
    SemaphoreConfig::p();
    EXPECT_EQ(daemon_->init_params(), 0);
    SemaphoreConfig::v();
    ASSERT_NE(getenv("XAUTHORITY"), nullptr);
    EXPECT_STREQ(getenv("XAUTHORITY"), *line != '\0' ? "/var/qmill/second.xauth" : "");
  }
}

// --- Polls on a display ---------------------------------------------------------------------------

// A line that is the name and eight lower-case hexadecimal digits.
bool pointer_line(const std::string& line, const std::string& name) {
  if (line.size() != name.size() + 9 || line.compare(0, name.size(), name) != 0 || line.back() != '\n') return false;
  return line.find_first_not_of("0123456789abcdef", name.size()) == name.size() + 8;
}

TEST_F(KbddWorld, InputWithinTheIntervalSendsOneDatagramAPoll) {
  start_polling({});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(probe().isConnected());
  // The pointers as eight hexadecimal digits: their low 32 bits.
  for (const char* name : {"Display = ", "saver_info = "}) {
    int matched = 0;
    for (const std::string& line : log_.lines()) {
      matched += pointer_line(line, name);
    }
    EXPECT_EQ(matched, 1) << name;
  }
  EXPECT_EQ(log_.count_containing("Not idle"), 1);
  int received = 0;
  EXPECT_TRUE(eventually([&] { return (received += startd_->received()) == 1; })) << received;
  // Once the idle time has passed the interval the console counts as idle and nothing is sent.
  EXPECT_TRUE(eventually([&] { return !active(); }));
  EXPECT_GE(probe().idleTime(), 2000);
  int not_idle = log_.count_containing("Not idle");
  poll();
  EXPECT_EQ(log_.count_containing("Not idle"), not_idle);
  ASSERT_TRUE(daemon_->dgramQueue()->wait_idle(30000));
  EXPECT_EQ(startd_->received(), 0);
  // New input is active at once.
  ASSERT_EQ(display_.input(6, 6), 0);
  EXPECT_TRUE(active());
  EXPECT_LT(probe().idleTime(), 2000);
}

TEST_F(KbddWorld, AServerWithoutTheScreenSaverExtensionIsTriedAgain) {
  start_polling({"-extension", "MIT-SCREEN-SAVER"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(log_.count_containing("Connection completed on ':0'"), 1);
  EXPECT_EQ(log_.count_containing("Display DOES NOT supports ScreenSaverExtension"), 1);
  EXPECT_FALSE(probe().isConnected());
  EXPECT_EQ(probe().idleTime(), INT_MAX);
  poll();
  EXPECT_EQ(log_.count_containing(kAttempt), 2);
  EXPECT_EQ(log_.count_containing("Not idle"), 0);
  ASSERT_TRUE(daemon_->dgramQueue()->wait_idle(30000));
  EXPECT_EQ(startd_->received(), 0);
}

}  // namespace
