// Bad input to the stream ports of a running cluster's daemons (the central manager's two ports,
// the start daemon's and the master's), each daemon on its own scratch cluster: random bytes, a
// record of random words, a record whose element claims a huge count, a record whose element is
// cut short, a record cut short by the peer's close, and one whose peer stays silent in the middle
// of it. Each daemon logs the failure, closes that connection, serves the others meanwhile and
// afterwards (the same process: nothing was restarted), and loses nothing: a held job stays
// listed and runs once released.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "TestSockets.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

constexpr auto kLong = std::chrono::seconds(150);

// A daemon's stream port, the log it writes, its program name (empty: the master), the
// transaction whose body the bad records carry (its code and the sub_type of its element), and
// what the daemon logs when that body cannot be read: one whose element the decoder refuses (a
// huge count, an element the record's end cuts short), and one that the connection's end cuts.
struct Target {
  const char* name;
  const char* port_keyword;
  const char* log;
  const char* program;
  int code;
  int sub_type;
  const char* refused_body;
  const char* cut_body;
};

const Target kTargets[] = {
    {"CentralManager", "NEGOTIATOR_STREAM_PORT", "NegotiatorLog", "Qmill_negotiator", 31, 71,
     "Error found processing Query command", "Error found processing Query command"},
    {"Collector", "COLLECTOR_STREAM_PORT", "NegotiatorLog", "Qmill_negotiator", 20, 6,
     "Cannot receive update info from startd at", "Cannot receive context buffer from startd at"},
    {"StartDaemon", "STARTD_STREAM_PORT", "StartLog", "Qmill_startd", 3, 30,
     "JOB_START: Cannot receive the start order from", "JOB_START: Cannot receive the start order from"},
    {"Master", "MASTER_STREAM_PORT", "MasterLog", "", 71, 74,
     "Master: Cannot receive command parameters, command not executed.",
     "Master: Cannot receive command parameters, command not executed."},
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

std::string random_bytes(unsigned seed, size_t size) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// One record of the given payload as a stream carries it (the record mark, then the bytes).
std::string framed(const std::string& payload) {
  uint32_t mark = 0x80000000u | static_cast<uint32_t>(payload.size());
  std::string record;
  for (int shift = 24; shift >= 0; shift -= 8) record += static_cast<char>((mark >> shift) & 0xFF);
  return record + payload;
}

// A connection of the test's own to a daemon's port.
class Peer {
 public:
  explicit Peer(int port) : fd_(test_sockets::connect_tcp(port)) {}
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void end_writing() { shutdown(fd_, SHUT_WR); }
  // True once the daemon closed its end (whatever it answered before).
  bool closed_by_daemon(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    char buffer[512];
    while (std::chrono::steady_clock::now() < until) {
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, 200) <= 0) continue;
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
};

class HostileInput : public e2e::ClusterWorld, public ::testing::WithParamInterface<Target> {
 protected:
  void SetUp() override {
    // The silent peer is given up after this long.
    extra_["IO_TIMEOUT"] = "15";
    e2e::ClusterWorld::SetUp();
    if (HasFatalFailure()) return;
    // The jobs run as nobody in a directory of nobody's.
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  // A record of the target's transaction from this machine as root, with the body
  // ("huge", "cut" or "empty").
  std::string record(const std::string& body) const {
    Ran made = run({QM_E2E_RECORD, "--munge-socket", munge_.socket(),
                    "--code", std::to_string(GetParam().code), "--sub-type", std::to_string(GetParam().sub_type),
                    "--body", body});
    EXPECT_EQ(made.code(), 0) << made.all();
    return made.code() == 0 ? made.out : std::string();
  }

  // The bytes go to the target's port, the connection's writing end is closed, and the daemon must
  // close its end; its log must then hold the text once more than before.
  void feed(const std::string& bytes, const std::string& logged) {
    const int before = count_of(log(GetParam().log), logged);
    Peer peer(port(GetParam().port_keyword));
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(bytes));
    peer.end_writing();
    EXPECT_TRUE(peer.closed_by_daemon(kLong));
    EXPECT_TRUE(wait_log(GetParam().log, logged, before + 1, std::chrono::seconds(60)));
  }

  pid_t target_pid() const {
    return *GetParam().program == '\0' ? master_pid() : daemon_pid(GetParam().program);
  }

  std::string work_;
};

TEST_P(HostileInput, DaemonLogsBadRecordsAndKeepsServing) {
  const Target& target = GetParam();
  const std::string from = " from 127.0.0.1:";
  // A held job: it must still be there afterwards, and run.
  std::string job = write_job("held.cmd", "#!/bin/sh\n# @ job_name = held\n# @ initialdir = " + work_ +
                                              "\n# @ output = held.out\n# @ hold = user\n# @ queue\necho held ran\n");
  Ran submitted;
  std::string id = submit(job, submitted, "nobody");
  ASSERT_FALSE(id.empty()) << submitted.all();
  const std::string listed = host() + id.substr(id.rfind('.')) + ".0";
  auto held_listed = [&] {
    for (const e2e::ListedStep& step : listed_steps()) {
      if (step.id == listed) return step.state == "H";
    }
    return false;
  };
  ASSERT_TRUE(eventually(held_listed, kLong)) << tool("qmq", {}).all();
  const pid_t daemon = target_pid();
  const pid_t master = master_pid();
  ASSERT_GT(daemon, 0);

  {
    SCOPED_TRACE("random bytes");
    // Whatever the first word claims, the bytes are no transaction header.
    feed(random_bytes(7, 4096), from);
  }
  {
    SCOPED_TRACE("a record of random words");
    feed(framed(random_bytes(11, 4092)), from);
  }
  {
    SCOPED_TRACE("a whole header of another magic");
    std::string whole = record("empty");
    ASSERT_GT(whole.size(), 8u);
    whole.replace(4, 4, "\x51\x4D\x4C\x30", 4);
    feed(whole, "is not a transaction (magic 0x514D4C30)");
  }
  {
    SCOPED_TRACE("a record whose element claims a huge count");
    feed(record("huge"), target.refused_body);
  }
  {
    SCOPED_TRACE("a record whose element its end cuts short");
    feed(record("cut"), target.refused_body);
  }
  {
    SCOPED_TRACE("a record the peer's close cuts short");
    std::string whole = record("cut");
    ASSERT_GT(whole.size(), 12u);
    feed(whole.substr(0, whole.size() - 12), target.cut_body);
  }
  {
    SCOPED_TRACE("a peer silent in the middle of a record");
    std::string whole = record("cut");
    const int before = count_of(log(target.log), target.cut_body);
    Peer silent(port(target.port_keyword));
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(silent.send(whole.substr(0, whole.size() - 12)));
    // Meanwhile other connections are served: a bad one is refused at once, and the cluster answers.
    feed(framed(random_bytes(13, 64)), from);
    EXPECT_TRUE(eventually(held_listed, kLong)) << tool("qmq", {}).all();
    // The daemon gives up on the silent peer after IO_TIMEOUT.
    EXPECT_TRUE(silent.closed_by_daemon(kLong));
    EXPECT_TRUE(wait_log(target.log, target.cut_body, before + 1));
  }

  // The same processes serve on; nothing was lost.
  EXPECT_EQ(target_pid(), daemon);
  EXPECT_EQ(master_pid(), master);
  EXPECT_TRUE(wait_ready());
  EXPECT_TRUE(eventually(held_listed, kLong)) << tool("qmq", {}).all();
  Ran release = tool("qmhold", {"-r", id}, "nobody");
  EXPECT_EQ(release.code(), 0) << release.all();
  EXPECT_TRUE(wait_job_gone(id));
  EXPECT_TRUE(eventually([&] { return ScratchDir::read(work_ + "/held.out") == "held ran\n"; }, kLong))
      << log("StartLog");
}

INSTANTIATE_TEST_SUITE_P(Daemons, HostileInput, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
