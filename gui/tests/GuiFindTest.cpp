// The machines window's finders in the test process: the connection test over the configured
// central managers (the test's own listeners on loopback addresses at the central-manager port,
// the central-manager file written by the test), the schedd hosts and the scheduler type, each
// reached through its menu entry.
#include <gtest/gtest.h>

#include <Xm/Xm.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "FindManager.h"
#include "InProcess.h"
#include "qm/CmFile.h"

namespace gui_test {
namespace {

// A TCP socket bound to address:port; listening with the backlog, or -1 on failure.
int bound_socket(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in where = {};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &where.sin_addr);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&where), sizeof where) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int listener(const char* address, int port, int backlog = 16) {
  int fd = bound_socket(address, port);
  if (fd >= 0 && listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A port free on 127.0.0.1 (the kernel's pick).
int free_port() {
  int fd = listener("127.0.0.1", 0);
  struct sockaddr_in where = {};
  socklen_t length = sizeof where;
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&where), &length);
  close(fd);
  return ntohs(where.sin_port);
}

class FindTest : public InProcess {
 protected:
  void SetUp() override {
    InProcess::SetUp();
    port_ = free_port();
    keywords_["CENTRAL_MANAGER_LIST"] = "127.0.0.2 127.0.0.3";
    keywords_["NEGOTIATOR_STREAM_PORT"] = std::to_string(port_);
  }
  void TearDown() override {
    for (int fd : sockets_) close(fd);
    InProcess::TearDown();
  }
  // The central-manager file names the machine (none: no file), then the configuration is read
  // again, as the interface does after a failed listing.
  void central_manager_file(const char* name) {
    std::string log = dir_.file("log");
    if (name != nullptr) {
      ASSERT_EQ(write_cm_rec(log.c_str(), name), 0);
    } else {
      ASSERT_EQ(remove_cm_rec(log.c_str()), 0);
    }
    init_params();
  }
  // Runs the menu entry and gives what it added to the message window.
  static std::string choose(const char* entry) {
    size_t before = window_text().size();
    Widget item = widget(entry);
    EXPECT_NE(item, nullptr) << entry;
    if (item == nullptr) return "";
    EXPECT_TRUE(XtIsSensitive(item)) << entry;
    XtCallCallbacks(item, XmNactivateCallback, nullptr);
    pump();
    return window_text().substr(before);
  }
  int port_ = 0;
  std::vector<int> sockets_;
};

constexpr const char* kFindCM = "*machine_status*Actions_Find_Central_Manager";

// The report lines of the connection test, without their time stamps.
std::vector<std::string> report_lines(const std::string& added) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < added.size()) {
    size_t end = added.find('\n', start);
    if (end == std::string::npos) end = added.size();
    std::string line = added.substr(start, end - start);
    lines.push_back(line.size() > 15 ? line.substr(15) : line);
    start = end + 1;
  }
  return lines;
}

TEST_F(FindTest, CentralManagerReportFollowsWhichManagerAnswers) {
  start({});
  const std::string running = "Central manager is running on 127.0.0.2.";
  const std::string unusable = "The Central Manager is defined on 127.0.0.2, but is unusable";
  const std::string alternate = "Alternate Central Manager is serving from 127.0.0.3";
  const std::string none =
      "XEMSG076 Central manager is defined on 127.0.0.2. Cannot connect to Quarrymill Central Manager.";
  struct Case {
    const char* name;
    std::vector<const char*> listening;
    const char* file;  // the central-manager file's name; null: no file
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"primary listening", {"127.0.0.2"}, nullptr, {running}},
      {"primary refusing, file names the alternate", {"127.0.0.3"}, "127.0.0.3", {unusable, alternate}},
      {"primary refusing, file names the primary", {"127.0.0.3"}, "127.0.0.2", {unusable, alternate}},
      {"nothing listening", {}, nullptr, {none}},
      {"file names an unlisted machine that answers", {"127.0.0.4"}, "127.0.0.4", {}},
      {"file names a machine that does not resolve", {"127.0.0.2"}, "no-such-host.invalid", {running}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> open;
    for (const char* address : c.listening) {
      int fd = listener(address, port_);
      ASSERT_GE(fd, 0) << address;
      open.push_back(fd);
    }
    central_manager_file(c.file);
    EXPECT_EQ(report_lines(choose(kFindCM)), c.expected);
    for (int fd : open) close(fd);
  }
}

// A primary whose backlog is full takes no connection and refuses none: the test gives up on it
// after its own time-out, and the report comes within 12 seconds (two tries of the primary).
TEST_F(FindTest, SilentPrimaryIsGivenUpInTime) {
  start({});
  int full = listener("127.0.0.2", port_, 0);
  ASSERT_GE(full, 0);
  sockets_.push_back(full);
  // Fill the accept queue: the first client waits in it, the next ones are left unanswered.
  for (int i = 0; i < 3; i++) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.2", &where.sin_addr);
    connect(client, reinterpret_cast<struct sockaddr*>(&where), sizeof where);
    sockets_.push_back(client);
  }
  central_manager_file(nullptr);
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> lines = report_lines(choose(kFindCM));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(lines, (std::vector<std::string>{"XEMSG076 Central manager is defined on 127.0.0.2. Cannot connect to "
                                             "Quarrymill Central Manager."}));
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_GE(took, std::chrono::milliseconds(kConnectTimeoutMs));
}

TEST_F(FindTest, ScheddHostsAndSchedulerType) {
  keywords_["SCHEDULER_TYPE"] = "QM_DEFAULT";
  start({});
  EXPECT_EQ(report_lines(choose("*machine_status*Actions_Find_Qmill_Clients")),
            (std::vector<std::string>{"Quarrymill Schedd hosts are defined on", "\t" + this_host()}));
  EXPECT_EQ(report_lines(choose("*machine_status*Actions_Find_Scheduler")),
            (std::vector<std::string>{"The QM_DEFAULT scheduler is in use."}));
}

TEST_F(FindTest, NoScheddHost) {
  admin_ = "[machine " + this_host() + "]\ncentral_manager = true\n";
  start({});
  EXPECT_EQ(report_lines(choose("*machine_status*Actions_Find_Qmill_Clients")),
            (std::vector<std::string>{"Cannot find any machines running a Schedd host."}));
}

}  // namespace
}  // namespace gui_test
