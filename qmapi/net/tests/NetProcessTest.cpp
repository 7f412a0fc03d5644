// The transaction layer across processes: the test daemon and the test client run as programs of
// their own on loopback, with a private munged, in scratch directories, on ephemeral ports.
// Readiness is always asked for (the daemon's ready file, a log line, a client's output), never
// waited for by a fixed sleep.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MungeFixture.h"
#include "NetTestCodes.h"
#include "TestSockets.h"
#include "TextCount.h"
#include "qm/FileDesc.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"
#include "qm/TransActionHeader.h"

namespace {

// Reads the monotonic clock, so that a change of the system's time cannot stretch or cut a
// deadline. The result only makes sense as a difference: 5 s and 250000000 ns give 5250.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Splits the time for nanosleep, so 2100 becomes 2 s and 100000000 ns. When a signal interrupts
// the sleep, nanosleep writes the remainder back into ts and the loop sleeps only that.
void nap_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool is_root() { return geteuid() == 0; }

struct ClientResult {
  int status = -1;  // the wait status
  std::string out;
  std::string err;
  // A client that never started or was ended by a signal gives -1, so it cannot pass for one that
  // exited with 0.
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// One test daemon and the scratch directory it works in.
class Daemon {
 public:
  // The directory is kept by reference and has to outlive the daemon. The tests meet this by
  // making daemons local to the test body, while the directory belongs to the fixture.
  Daemon(ScratchDir& dir, const std::string& munge_socket, const std::string& name)
      : dir_(dir), munge_socket_(munge_socket), name_(name) {}
  // Ends the process even when a failed ASSERT leaves the test early; after an explicit stop there
  // is nothing left to do.
  ~Daemon() { stop(); }

  // Starts the daemon with its sockets in the directory and waits for its ready file.
  ::testing::AssertionResult start(std::vector<std::string> extra = {}, int port = -1) {
    std::string ready = dir_.file(name_ + ".ready");
    // A ready file left by an earlier start under the same name would otherwise be taken for this
    // one's, and its ports would be wrong.
    unlink(ready.c_str());
    std::vector<std::string> argv = {
        QM_NET_TEST_DAEMON, "--munge-socket", munge_socket_,  "--ready",        ready, "--port", std::to_string(port),
        "--unix",           unix_path(),      "--unix-dgram", unix_dgram_path()};
    // Extra options go last, after the fixed ones.
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string why;
    if (process_.start(argv, dir_.file(name_ + ".out"), log_path(), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    long long deadline = now_ms() + 20000;
    while (now_ms() < deadline) {
      std::string text = ScratchDir::read(ready);
      if (!text.empty()) return parse_ready(text);
      // A wait of 0 ms only looks whether the process has ended. A daemon that dies at start is
      // thus reported at once with its log, not after the full 20 s.
      int status = process_.wait(0);
      if (status >= 0)
        return ::testing::AssertionFailure() << "daemon ended at start, status " << status << ": " << log();
      nap_ms(10);
    }
    return ::testing::AssertionFailure() << "daemon not ready in 20 s: " << log();
  }

  // SIGTERM: the daemon prints its counts and ends; the wait status.
  int stop() {
    // The wait status is kept, so a second call returns the same value instead of signalling
    // again.
    if (!process_.running()) return status_;
    status_ = process_.stop(SIGTERM, 20000);
    return status_;
  }
  // SIGKILL cannot be caught, so the daemon neither prints its counts nor shuts its connections
  // down itself; the kernel closes them.
  void kill_hard() { process_.stop(SIGKILL, 10000); }

  // Reads the whole file anew on each call. Tests take its size as a mark and later search only
  // what was written after it.
  std::string log() const { return ScratchDir::read(log_path()); }
  std::string output() const { return ScratchDir::read(dir_.file(name_ + ".out")); }
  std::string log_path() const { return dir_.file(name_ + ".log"); }
  std::string unix_path() const { return dir_.file(name_ + ".sock"); }
  std::string unix_dgram_path() const { return dir_.file(name_ + ".dgram"); }
  int tcp_port() const { return tcp_port_; }
  int udp_port() const { return udp_port_; }
  pid_t pid() const { return process_.pid(); }

  // Waits until the log holds the text after the first `from` bytes.
  bool wait_for_log(const std::string& text, size_t from = 0, int timeout_ms = 10000) const {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
      // The log is read before the deadline is tested, so even a timeout of 0 gets one look. With
      // a mark of 500, a match has to begin at byte 500 or later, which keeps older lines of the
      // same text out.
      std::string now = log();
      if (now.size() > from && now.find(text, from) != std::string::npos) return true;
      if (now_ms() >= deadline) return false;
      nap_ms(10);
    }
  }

 private:
  ::testing::AssertionResult parse_ready(const std::string& text) {
    std::istringstream lines(text);
    std::string key, value;
    // The file holds pairs of a key and a value, such as "tcp 40001"; unknown keys are skipped.
    // Both ports have to be above 0, since the tests need them to reach the daemon.
    while (lines >> key >> value) {
      if (key == "tcp") tcp_port_ = std::stoi(value);
      if (key == "udp") udp_port_ = std::stoi(value);
    }
    if (tcp_port_ > 0 && udp_port_ > 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "bad ready file: " << text;
  }

  ScratchDir& dir_;
  std::string munge_socket_;
  std::string name_;
  TestProcess process_;
  int tcp_port_ = 0;
  int udp_port_ = 0;
  // Stays -1 until stop has ended a running process.
  int status_ = -1;
};

// Gives each test a munged and a scratch directory of its own, so neither keys nor files carry
// over from one test to the next. Daemons are separate processes, and what a test learns of them
// comes from their files and their sockets.
class NetProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    // The sockets in it are reached by the client after it became nobody.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // The test process signs headers too, so it needs the private munged as much as the client
    // does.
    MungeCredential::set_socket(munge_.socket().c_str());
    FileDesc::set_io_timeout(10);
  }

  // Runs one client to its end and collects what it printed. Failures are added with ADD_FAILURE
  // because the ASSERT macros need a function that returns void; the caller still gets a result to
  // examine.
  ClientResult client(std::vector<std::string> args, int timeout_ms = 30000) {
    static int serial = 0;
    // The serial number keeps the output files of several clients in one test apart.
    std::string base = dir_.file("client" + std::to_string(++serial));
    std::vector<std::string> argv = {QM_NET_TEST_CLIENT, "--munge-socket", munge_.socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    ClientResult result;
    TestProcess process;
    std::string why;
    if (process.start(argv, base + ".out", base + ".err", why) != 0) {
      ADD_FAILURE() << why;
      return result;
    }
    result.status = process.wait(timeout_ms);
    if (result.status < 0) {
      ADD_FAILURE() << "client still running after " << timeout_ms << " ms";
      // A client that hangs is killed before its files are read, so its partial output still
      // reaches the failure message.
      result.status = process.stop(SIGKILL, 5000);
    }
    result.out = ScratchDir::read(base + ".out");
    result.err = ScratchDir::read(base + ".err");
    return result;
  }

  // The echo answer is the value plus one, which shows that the command ran and did not merely
  // return its input. Further options, such as the user to become, follow the value.
  ClientResult echo_tcp(Daemon& daemon, int value, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--port", std::to_string(daemon.tcp_port()), "--value", std::to_string(value)};
    args.insert(args.end(), more.begin(), more.end());
    return client(args);
  }

  // The line "counts <name> ..." the daemon printed for this host when it stopped.
  static std::string daemon_counts(const Daemon& daemon) {
    std::string out = daemon.output();
    std::string key = std::string("counts ") + local_host_name().chars() + " ";
    size_t at = out.find(key);
    if (at == std::string::npos) return "";
    // The length runs from behind the key to the line's end. For "counts h 0 0 2 0 0 0" the key
    // has 9 characters and the newline is at 20, so 20 - 0 - 9 = 11 characters remain: "0 0 2 0 0
    // 0".
    return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  }

  MungeFixture munge_;
  ScratchDir dir_;
};

// The same echo goes over both stream transports. The number after the user tells whether that
// user is on the daemon's administrator list, which is empty of root here, hence "root 0".
TEST_F(NetProcessTest, EchoOverTcpAndUnixNamesRootAndCounts) {
  Daemon daemon(dir_, munge_.socket(), "d");
  ASSERT_TRUE(daemon.start());
  ClientResult tcp = echo_tcp(daemon, 41);
  EXPECT_EQ(tcp.exit_code(), 0) << tcp.out << tcp.err;
  EXPECT_NE(tcp.out.find("answer 42 root 0\n"), std::string::npos) << tcp.out;
  EXPECT_NE(tcp.out.find("counts 1 0 0 0 1 0\n"), std::string::npos) << tcp.out;  // one connection, one out
  EXPECT_NE(tcp.out.find("dequeued 1 freed 1\n"), std::string::npos) << tcp.out;
  ClientResult unix_socket = client({"--unix", daemon.unix_path(), "--value", "7"});
  EXPECT_EQ(unix_socket.exit_code(), 0) << unix_socket.out << unix_socket.err;
  EXPECT_NE(unix_socket.out.find("answer 8 root 0\n"), std::string::npos) << unix_socket.out;
  EXPECT_NE(unix_socket.out.find("counts 1 0 0 0 1 0\n"), std::string::npos) << unix_socket.out;
  // The counts are printed only at the end, so the daemon has to stop before daemon_counts can
  // find them.
  int status = daemon.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.log();
  // Both came from this host: two in, none failed.
  EXPECT_EQ(daemon_counts(daemon), "0 0 2 0 0 0") << daemon.output();
  // The queues' end-of-transmission records closed the connections quietly.
  EXPECT_EQ(daemon.log().find("transaction 0 "), std::string::npos) << daemon.log();
  EXPECT_EQ(daemon.log().find("cannot read"), std::string::npos) << daemon.log();
  // The connection's thread had the peer machine as its current peer.
  EXPECT_NE(daemon.log().find(std::string("Echo ran: value 41 user root machine ") + local_host_name().chars() + "\n"),
            std::string::npos)
      << daemon.log();
}

// The client switches to nobody, and the daemon has to see that user on both transports. The
// administrator check and the daemon-only code are then tried as nobody and as root, so that each
// refusal has a matching success.
TEST_F(NetProcessTest, NobodyIsNamedByTheCredentialAndKeptFromDaemonCodes) {
  if (!is_root()) GTEST_SKIP() << "switching the client to uid nobody needs root";
  Daemon daemon(dir_, munge_.socket(), "d");
  ASSERT_TRUE(daemon.start({"--admin", "root"}));
  ClientResult tcp = echo_tcp(daemon, 1, {"--as-user", "nobody"});
  EXPECT_EQ(tcp.exit_code(), 0) << tcp.out << tcp.err;
  EXPECT_NE(tcp.out.find("answer 2 nobody 0\n"), std::string::npos) << tcp.out;
  ClientResult unix_socket = client({"--unix", daemon.unix_path(), "--value", "3", "--as-user", "nobody"});
  EXPECT_EQ(unix_socket.exit_code(), 0) << unix_socket.out << unix_socket.err;
  EXPECT_NE(unix_socket.out.find("answer 4 nobody 0\n"), std::string::npos) << unix_socket.out;
  ClientResult admin = client(
      {"--port", std::to_string(daemon.tcp_port()), "--code", std::to_string(kAdminCheckCode), "--as-user", "nobody"});
  EXPECT_NE(admin.out.find("answer 0\n"), std::string::npos) << admin.out << admin.err;
  ClientResult admin_root =
      client({"--port", std::to_string(daemon.tcp_port()), "--code", std::to_string(kAdminCheckCode)});
  EXPECT_NE(admin_root.out.find("answer 1\n"), std::string::npos) << admin_root.out << admin_root.err;
  EXPECT_NE(echo_tcp(daemon, 10).out.find("answer 11 root 1\n"), std::string::npos);  // root is on QMILL_ADMIN

  // Marks the log's end, so that the count of refusals below covers just the two attempts of the
  // loop.
  size_t mark = daemon.log().size();
  for (const std::vector<std::string>& target : {std::vector<std::string>{"--port", std::to_string(daemon.tcp_port())},
                                                 std::vector<std::string>{"--unix", daemon.unix_path()}}) {
    std::vector<std::string> args = target;
    args.insert(args.end(), {"--code", std::to_string(kDaemonOnlyCode), "--as-user", "nobody"});
    ClientResult refused = client(args);
    EXPECT_NE(refused.exit_code(), 0) << refused.out;
    // The exit code alone could hide an answer that came before a failure, so the output is
    // searched as well.
    EXPECT_EQ(refused.out.find("answer"), std::string::npos) << refused.out;
  }
  EXPECT_TRUE(daemon.wait_for_log("is for daemons only and user nobody may not send it", mark));
  EXPECT_EQ(count_of(daemon.log().substr(mark), "is for daemons only"), 2) << daemon.log();
  EXPECT_EQ(daemon.log().find("DaemonOnly ran"), std::string::npos) << daemon.log();
  // Root may; and the daemon goes on serving.
  ClientResult root = client({"--port", std::to_string(daemon.tcp_port()), "--code", std::to_string(kDaemonOnlyCode)});
  EXPECT_NE(root.out.find("answer 1\n"), std::string::npos) << root.out << root.err;
  EXPECT_NE(daemon.log().find("DaemonOnly ran for user root"), std::string::npos);
  EXPECT_EQ(echo_tcp(daemon, 20).exit_code(), 0);
}

// A listener's root-only set: on the Unix stream socket only uid 0 may send its codes, even the
// product user (who may send every daemon-only code) is refused; the other listeners take them.
TEST_F(NetProcessTest, RootOnlyCodesOfTheUnixStreamListenerComeFromRootAlone) {
  if (!is_root()) GTEST_SKIP() << "switching the client to uid nobody needs root";
  Daemon daemon(dir_, munge_.socket(), "d");
  // Making nobody the product user lets it send daemon-only codes. The refusal below can therefore
  // come only from the listener's root-only set.
  ASSERT_TRUE(daemon.start({"--product-user", "nobody"}));
  std::string root_only = std::to_string(kRootOnlyCode);
  size_t mark = daemon.log().size();
  ClientResult refused = client({"--unix", daemon.unix_path(), "--code", root_only, "--as-user", "nobody"});
  EXPECT_NE(refused.exit_code(), 0) << refused.out;
  EXPECT_EQ(refused.out.find("answer"), std::string::npos) << refused.out;
  EXPECT_TRUE(daemon.wait_for_log("is for root only here and user nobody may not send it", mark)) << daemon.log();
  EXPECT_EQ(daemon.log().find("RootOnly ran"), std::string::npos) << daemon.log();
  // The product user passes the daemon-only check on the same socket.
  ClientResult daemon_code =
      client({"--unix", daemon.unix_path(), "--code", std::to_string(kDaemonOnlyCode), "--as-user", "nobody"});
  EXPECT_NE(daemon_code.out.find("answer 1\n"), std::string::npos) << daemon_code.out << daemon_code.err;
  // Over TCP the code is not restricted; on the Unix socket root is served.
  ClientResult tcp = client({"--port", std::to_string(daemon.tcp_port()), "--code", root_only, "--as-user", "nobody"});
  EXPECT_NE(tcp.out.find("answer 1\n"), std::string::npos) << tcp.out << tcp.err;
  EXPECT_TRUE(daemon.wait_for_log("RootOnly ran for user nobody", mark)) << daemon.log();
  ClientResult root = client({"--unix", daemon.unix_path(), "--code", root_only});
  EXPECT_NE(root.out.find("answer 1\n"), std::string::npos) << root.out << root.err;
  EXPECT_TRUE(daemon.wait_for_log("RootOnly ran for user root", mark)) << daemon.log();
  // Exactly one refusal since the mark shows that neither the TCP request nor root's request on
  // the Unix socket was turned away by this rule.
  EXPECT_EQ(count_of(daemon.log().substr(mark), "is for root only"), 1) << daemon.log();
}

// A connection of the test process itself, for records no client would send.
class RawConnection {
 public:
  static std::unique_ptr<RawConnection> tcp(int port) { return over(test_sockets::connect_tcp(port)); }
  static std::unique_ptr<RawConnection> unix_stream(const std::string& path) {
    return over(test_sockets::connect_unix(path));
  }

  // "127.0.0.1:<port>" as the daemon logs this connection; for a Unix socket, this process.
  std::string peer_text() const {
    struct sockaddr_storage own = {};
    socklen_t length = sizeof(own);
    // The local address of this end is the peer address on the daemon's side. The port is stored
    // in network order, so ntohs is needed to print the number the daemon logs.
    getsockname(stream_.get_fd(), reinterpret_cast<struct sockaddr*>(&own), &length);
    if (own.ss_family != AF_INET) return "local process " + std::to_string(getpid());
    return "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<struct sockaddr_in*>(&own)->sin_port));
  }

  // A header and an echo body in one record.
  bool send(TransActionHeader& header, int value) {
    stream_.encode();
    return header.route(stream_) && stream_.route(value) && stream_.endofrecord(1);
  }
  // Writes past the stream, without a record mark or encoding, so malformed input reaches the
  // daemon byte for byte. A short write counts as a failure.
  bool send_bytes(const std::string& bytes) {
    return write(stream_.get_fd(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Closes only the sending half. The daemon then meets the end of the input instead of waiting
  // for more bytes, while this side can still read until the daemon closes.
  void end_writing() { shutdown(stream_.get_fd(), SHUT_WR); }
  // The echo answer, or -1 when the daemon closed the connection instead.
  int answer() {
    stream_.decode();
    int value = -1;
    // The tests send echo values of 0 or more, so a real answer is at least 1 and cannot be
    // confused with -1.
    if (!stream_.skiprecord() || !stream_.route(value)) return -1;
    return value;
  }
  // Whether the daemon closes the connection within the time (reads until the end).
  bool closed_within(int timeout_ms) {
    // The deadline is fixed once and each poll gets only the time left, so neither arriving data
    // nor an interrupted poll extends the wait. Bytes that arrive are thrown away; an answer of
    // interest has to be read with answer() first.
    long long deadline = now_ms() + timeout_ms;
    char buffer[256];
    for (;;) {
      int left = static_cast<int>(deadline - now_ms());
      if (left <= 0) return false;
      struct pollfd p = {stream_.get_fd(), POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      ssize_t n = read(stream_.get_fd(), buffer, sizeof(buffer));
      // Both an orderly end (0) and a reset (-1) mean that the connection is gone. A reset is
      // possible when the daemon closes with unread input.
      if (n <= 0) return true;
    }
  }

 private:
  // Private, so that connections are made through over(), which turns a failed connect into a null
  // pointer for the test to assert on.
  explicit RawConnection(int fd) : stream_(new FileDesc(fd)) {}
  static std::unique_ptr<RawConnection> over(int fd) {
    // make_unique could not call the private constructor, hence the plain new.
    return fd < 0 ? nullptr : std::unique_ptr<RawConnection>(new RawConnection(fd));
  }
  QmStream stream_;
};

// A header for the echo code from this host, signed by the given munged (ttl 0: its default).
TransActionHeader signed_header(const std::string& socket, int code = kEchoCode, int ttl = 0) {
  TransActionHeader header;
  header.route_flag = compose_route_flag(SENDER_COMMAND, 0, code);
  header.sender = local_host_name();
  header.sender_kind = SENDER_COMMAND;
  header.issue_time = static_cast<long long>(time(nullptr));
  // The munged socket is a setting of the whole process, so it is set on each call. A header
  // signed with another key thus does not change which munged signs the next one.
  MungeCredential::set_socket(socket.c_str());
  string error;
  // Signing comes last because it covers the fields set above. A test that changes one of them
  // afterwards gets a header that no longer agrees with its credential.
  EXPECT_EQ(MungeCredential::encode(header.signed_fields(), ttl, header.credential, error), 0) << error.chars();
  return header;
}

std::string random_bytes(unsigned seed, int n) {
  // The fixed seed makes this generator give the same bytes in each run, so a failing case can be
  // repeated.
  std::mt19937 generator(seed);
  std::string bytes;
  for (int i = 0; i < n; ++i) bytes += static_cast<char>(generator() & 0xFF);
  return bytes;
}

// A record mark promising 64 bytes, then only the magic, the version and the route flag.
std::string truncated_record() {
  const unsigned char bytes[] = {0x80, 0, 0, 64, 0x51, 0x4D, 0x4C, 0x31, 0, 0, 0, 131, 0x10, 0, 0, 200};
  // The length is passed explicitly because the array contains zero bytes, at the first of which a
  // plain C string would end.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

// Each case sends one bad record on a fresh connection and expects three things: no answer, a
// closed connection and the right reason in the log. A normal echo after each case shows that the
// daemon still serves.
TEST_F(NetProcessTest, RefusedRecordsRunNothingAndTheDaemonServesOn) {
  // A second munged with a key of its own makes credentials that the daemon's munged cannot
  // accept.
  MungeFixture other_key;
  ASSERT_TRUE(other_key.ok()) << other_key.error();
  Daemon daemon(dir_, munge_.socket(), "d");
  ASSERT_TRUE(daemon.start());
  enum Transport { TCP, UNIX };
  // The send member is a plain function pointer, so the lambdas cannot capture anything; the
  // sockets of both munged and the value are handed in instead.
  struct Case {
    const char* name;
    Transport transport;
    int value;  // the echo value that must not run
    // Sends on the connection; answers the expected log text.
    std::string (*send)(RawConnection&, const std::string& munge, const std::string& other, int value);
  } cases[] = {
      {"route flag differs from the signed one", TCP, 1001,
       [](RawConnection& c, const std::string& munge, const std::string&, int value) {
         TransActionHeader h = signed_header(munge);
         // Changed after signing: the credential is genuine, but the header now claims another
         // kind of sender than the one that was signed.
         h.route_flag = compose_route_flag(SENDER_CENTRAL_MANAGER, 0, kEchoCode);
         c.send(h, value);
         return std::string("the header differs from the fields its credential signs");
       }},
      {"sender differs from the signed one", TCP, 1002,
       [](RawConnection& c, const std::string& munge, const std::string&, int value) {
         TransActionHeader h = signed_header(munge);
         // The signed sender was this host's own name, so the header and the credential disagree
         // although both name a machine.
         h.sender = "localhost";
         c.send(h, value);
         return std::string("the header differs from the fields its credential signs");
       }},
      {"credential of another key", TCP, 1003,
       [](RawConnection& c, const std::string&, const std::string& other, int value) {
         TransActionHeader h = signed_header(other);
         c.send(h, value);
         return std::string("MUNGE: ");
       }},
      {"credential of 1 s sent 2 s later", TCP, 1004,
       [](RawConnection& c, const std::string& munge, const std::string&, int value) {
         // MUNGE keeps time in whole seconds, so the sleep has to exceed 2 s: a credential made at
         // 10.0 s and sent at 12.1 s counts as 2 s old, past its life of 1 s.
         TransActionHeader h = signed_header(munge, kEchoCode, 1);
         nap_ms(2100);  // what the case is about, not a wait for readiness
         c.send(h, value);
         return std::string("MUNGE: Expired credential");
       }},
      {"no credential over TCP", TCP, 1005,
       [](RawConnection& c, const std::string&, const std::string&, int value) {
         TransActionHeader h;
         h.route_flag = compose_route_flag(SENDER_COMMAND, 0, kEchoCode);
         h.sender = local_host_name();
         c.send(h, value);
         return std::string("the header carries no credential");
       }},
      {"code without an entry over TCP", TCP, 1006,
       [](RawConnection& c, const std::string& munge, const std::string&, int value) {
         // Everything but the code is in order, so the record gets past the credential and fails
         // only when the command is looked up.
         TransActionHeader h = signed_header(munge, kUnregisteredCode);
         c.send(h, value);
         return "transaction " + std::to_string(kUnregisteredCode) + " claimed from " + local_host_name().chars() +
                " (" + c.peer_text() + ") has no command";
       }},
      {"code without an entry over Unix", UNIX, 1007,
       [](RawConnection& c, const std::string&, const std::string&, int value) {
         // Carries no credential, yet the expected text is that of the lookup: over the Unix
         // socket such a header gets further than in the TCP case above.
         TransActionHeader h;
         h.route_flag = compose_route_flag(SENDER_COMMAND, 0, kUnregisteredCode);
         h.sender = local_host_name();
         c.send(h, value);
         return "transaction " + std::to_string(kUnregisteredCode) + " claimed from " + local_host_name().chars() +
                " (" + c.peer_text() + ") has no command";
       }},
      {"random bytes over TCP", TCP, 0,
       [](RawConnection& c, const std::string&, const std::string&, int) {
         // Only the peer is expected in the log text, because the reason given depends on how the
         // daemon reads these bytes.
         c.send_bytes(random_bytes(7, 256));
         // Without this the daemon could go on waiting for the rest of a record whose length the
         // random bytes happen to announce.
         c.end_writing();
         return "from " + c.peer_text();
       }},
      {"random bytes over Unix", UNIX, 0,
       [](RawConnection& c, const std::string&, const std::string&, int) {
         c.send_bytes(random_bytes(11, 256));
         c.end_writing();
         return "from " + c.peer_text();
       }},
      {"truncated record over TCP", TCP, 0,
       [](RawConnection& c, const std::string&, const std::string&, int) {
         // The mark announces more than is sent, so the header read meets the end of the input in
         // the middle of a record.
         c.send_bytes(truncated_record());
         c.end_writing();
         return "cannot read a transaction header from " + c.peer_text();
       }},
      {"truncated record over Unix", UNIX, 0,
       [](RawConnection& c, const std::string&, const std::string&, int) {
         c.send_bytes(truncated_record());
         c.end_writing();
         return "cannot read a transaction header from " + c.peer_text();
       }},
  };
  int follow_up = 5000;
  for (const Case& c : cases) {
    // Adds the case's name to each failure message from the loop.
    SCOPED_TRACE(c.name);
    // Taken before connecting, so an earlier case's line with the same reason cannot satisfy this
    // one.
    size_t mark = daemon.log().size();
    std::unique_ptr<RawConnection> connection =
        c.transport == TCP ? RawConnection::tcp(daemon.tcp_port()) : RawConnection::unix_stream(daemon.unix_path());
    ASSERT_NE(connection, nullptr);
    // The case returns the expected text itself, since some texts contain the local port, which is
    // known only once the connection exists.
    std::string expected = c.send(*connection, munge_.socket(), other_key.socket(), c.value);
    EXPECT_EQ(connection->answer(), -1);
    EXPECT_TRUE(connection->closed_within(10000));
    EXPECT_TRUE(daemon.wait_for_log(expected, mark)) << expected << "\n" << daemon.log().substr(mark);
    // Cases without an echo body use 0. The other values are unique in the test, so the whole log
    // can be searched, and the space behind the number keeps 1001 from matching a longer number.
    if (c.value != 0) {
      EXPECT_EQ(daemon.log().find("value " + std::to_string(c.value) + " "), std::string::npos);
    }
    // The follow-up values run from 5001 to 5011 for the eleven cases, well away from those that
    // must not run.
    ClientResult next = echo_tcp(daemon, ++follow_up);
    EXPECT_EQ(next.exit_code(), 0) << next.out << next.err;
  }
}

// The second connection sends the very same header, credential included. Its signature is still
// valid, so the refusal has to come from munged remembering that it was decoded before.
TEST_F(NetProcessTest, ARecordSentTwiceRunsOnce) {
  Daemon daemon(dir_, munge_.socket(), "d");
  ASSERT_TRUE(daemon.start());
  TransActionHeader header = signed_header(munge_.socket());
  std::unique_ptr<RawConnection> first = RawConnection::tcp(daemon.tcp_port());
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->send(header, 77));
  EXPECT_EQ(first->answer(), 78);
  size_t mark = daemon.log().size();
  std::unique_ptr<RawConnection> again = RawConnection::tcp(daemon.tcp_port());
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->send(header, 77));
  EXPECT_EQ(again->answer(), -1);
  EXPECT_TRUE(daemon.wait_for_log("(" + again->peer_text() + "): MUNGE: Replayed credential", mark)) << daemon.log();
  // Counts over the whole log, since the one permitted run came before the mark.
  EXPECT_EQ(count_of(daemon.log(), "Echo ran: value 77 "), 1);
  EXPECT_EQ(echo_tcp(daemon, 80).exit_code(), 0);
}

// The steps build on each other: the refused sender is looked up before root uses the same name,
// because root's request is what creates the machine. Names under .invalid are reserved and do not
// resolve, so no name server can change the outcome.
TEST_F(NetProcessTest, AUsersSenderMustResolveToItsOriginAndMakesNoMachine) {
  if (!is_root()) GTEST_SKIP() << "switching the client to uid nobody needs root";
  Daemon daemon(dir_, munge_.socket(), "d");
  ASSERT_TRUE(daemon.start({"--machine", "configured.invalid"}));
  // Asks the daemon whether it has a machine of that name: 0 means no, and a known machine answers
  // with its protocol version.
  auto known = [&](const char* name) {
    return client({"--port", std::to_string(daemon.tcp_port()), "--code", std::to_string(kMachineKnownCode), "--text",
                   name})
        .out;
  };
  ClientResult refused = echo_tcp(daemon, 301, {"--as-user", "nobody", "--sender", "x.invalid"});
  EXPECT_NE(refused.exit_code(), 0) << refused.out;
  EXPECT_TRUE(daemon.wait_for_log("Refused transaction 200 claimed from x.invalid"));
  EXPECT_NE(daemon.log().find("sender machine x.invalid is not a configured machine and does not resolve"),
            std::string::npos)
      << daemon.log();
  EXPECT_EQ(daemon.log().find("value 301 "), std::string::npos);
  EXPECT_NE(known("x.invalid").find("answer 0\n"), std::string::npos);
  // A machine the configuration names passes without resolving.
  ClientResult configured = echo_tcp(daemon, 303, {"--as-user", "nobody", "--sender", "configured.invalid"});
  EXPECT_EQ(configured.exit_code(), 0) << configured.out << configured.err;
  EXPECT_NE(configured.out.find("answer 304 nobody 0\n"), std::string::npos) << configured.out;
  // Root may name any machine (daemons trust each other's names); the machine then exists and
  // carries the version its header gave.
  ClientResult root = echo_tcp(daemon, 302, {"--sender", "x.invalid"});
  EXPECT_EQ(root.exit_code(), 0) << root.out << root.err;
  EXPECT_NE(known("x.invalid").find("answer 131\n"), std::string::npos);
}

// An echo sent from the test process through one of a machine's own queues.
class QueuedEcho : public OutboundTransAction {
 public:
  // The answer is written through a reference, so the caller's variable has to live until the
  // queue is done with the transaction.
  QueuedEcho(int value, int& answer) : OutboundTransAction(kEchoCode, SOCKET_STREAM), value_(value), answer_(answer) {}
  void do_command() override {
    int value = value_;
    stream->encode();
    status = stream->route(value) && stream->endofrecord(1);
    stream->decode();
    // The chain stops at the first failure, so after a failed send nothing waits for a reply. The
    // status is 1 only when the answer was read as well.
    status = status && stream->skiprecord() && stream->route(answer_);
  }
  int reInit(int) override { return 0; }

 private:
  int value_;
  int& answer_;
};

// Here the test process is the client. The transaction travels through a machine's own queue,
// which takes its port from the settings and not from an argument.
TEST_F(NetProcessTest, AMachinesOwnQueueReachesThePortOfTheTable) {
  Daemon daemon(dir_, munge_.socket(), "d");
  ASSERT_TRUE(daemon.start());
  // The daemon listens on a port picked at start, so the table has to be told before anything is
  // queued.
  NetSettings::set_port(NetSettings::MASTER_STREAM_PORT, daemon.tcp_port());
  Machine* machine = Machine::get_machine("localhost");
  int answer = 0;
  ASSERT_EQ(machine->queueStreamMaster(new QueuedEcho(60, answer)), 1);
  // The queue has to be idle before answer and the counters are read; until then the transaction
  // may still be writing to them.
  ASSERT_EQ(machine->machineQueue(Machine::MASTER_STREAM_QUEUE)->wait_idle(20000), 1);
  EXPECT_EQ(answer, 61);
  EXPECT_EQ(machine->getTransActionCounter()->getData(TransActionCounter::OUT_TRANSACTIONS), 1);
  EXPECT_EQ(machine->getTransActionCounter()->getData(TransActionCounter::FAILED_OUT_TRANSACTIONS), 0);
  machine->rel_ref("test");
  // The port table belongs to the whole process, so it is reset for the tests that run after this
  // one.
  NetSettings::reset_to_defaults();
}

// Signing fails before any daemon matters, so none is started. One newline on the error output
// means one line, and that line has to name the socket that did not answer.
TEST_F(NetProcessTest, WithoutMungedTheClientSaysSoInOneLine) {
  munge_.stop();
  ClientResult result = client({"--port", "9", "--value", "1"});
  EXPECT_NE(result.exit_code(), 0);
  EXPECT_EQ(count_of(result.err, "\n"), 1) << result.err;
  EXPECT_NE(result.err.find(munge_.socket()), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

TEST_F(NetProcessTest, TransactionsQueuedWhileTheDaemonIsDownArriveInOrder) {
  Daemon daemon(dir_, munge_.socket(), "d");
  ASSERT_TRUE(daemon.start());
  // Remembered because the second daemon has to come up on the port the client is already trying.
  int port = daemon.tcp_port();
  daemon.kill_hard();
  std::string base = dir_.file("queued");
  TestProcess queued;
  std::string why;
  // Started directly, as client() would wait for the end, while this client has to keep retrying
  // until the test has brought a daemon up again.
  ASSERT_EQ(queued.start({QM_NET_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port", std::to_string(port),
                          "--count", "3", "--value", "1", "--reinit", "1,1,1,1,1,1"},
                         base + ".out", base + ".err", why),
            0)
      << why;
  // Up again once the client has seen its first attempt fail.
  long long deadline = now_ms() + 10000;
  while (ScratchDir::read(base + ".out").find("attempt failed") == std::string::npos && now_ms() < deadline) nap_ms(10);
  // The loop above also ends at its deadline, so this makes certain that an attempt really failed
  // before the new daemon starts.
  ASSERT_NE(ScratchDir::read(base + ".out").find("attempt failed value 1 rc -1"), std::string::npos);
  Daemon again(dir_, munge_.socket(), "again");
  ASSERT_TRUE(again.start({}, port));
  int status = queued.wait(30000);
  std::string out = ScratchDir::read(base + ".out");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out;
  size_t a = out.find("answer 2 "), b = out.find("answer 3 "), c = out.find("answer 4 ");
  // Checking the last position is enough: npos is the largest size_t, so a missing earlier answer
  // makes one of the two comparisons fail.
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // Only the second daemon's log is read. The order there shows that the requests ran in the order
  // they were queued, not just that the answers were printed so.
  std::string log = again.log();
  size_t one = log.find("value 1 "), two = log.find("value 2 "), three = log.find("value 3 ");
  ASSERT_NE(three, std::string::npos) << log;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_NE(out.find("dequeued 3 freed 3"), std::string::npos) << out;
}

TEST_F(NetProcessTest, RetriedWithBackOffThenDropped) {
  // A port that is bound but never listens: every connection is refused at once.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one, which getsockname then reads back
  // for the client.
  ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  getsockname(holder, reinterpret_cast<struct sockaddr*>(&address), &length);
  // Three attempts follow from the list: a 1 after a failure allows another attempt, and the 0
  // after the third gives up.
  ClientResult result = client({"--port", std::to_string(ntohs(address.sin_port)), "--reinit", "1,1,0"});
  // Held until the client has ended, so no other process could take the port and accept one of the
  // attempts.
  close(holder);
  EXPECT_EQ(result.exit_code(), 1) << result.out << result.err;
  std::vector<long long> at;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t pos = line.find(" at ");
    // rfind with position 0 matches only at the start of the line. The time begins 4 characters
    // after the start of " at ".
    if (line.rfind("attempt failed value 1 rc -1", 0) == 0 && pos != std::string::npos)
      at.push_back(std::stoll(line.substr(pos + 4)));
  }
  ASSERT_EQ(at.size(), 3u) << result.out;
  // About 1 s, then about 2 s apart.
  EXPECT_GE(at[1] - at[0], 950);
  EXPECT_LT(at[1] - at[0], 1900);
  EXPECT_GE(at[2] - at[1], 1950);
  EXPECT_LT(at[2] - at[1], 3900);
  EXPECT_NE(result.out.find("counts 3 3 0 0 3 3\n"), std::string::npos) << result.out;
  // Three attempts were made, but it was one transaction, taken off the queue and freed once.
  EXPECT_NE(result.out.find("dequeued 1 freed 1\n"), std::string::npos) << result.out;
}

// Datagrams get no answer, so what the daemon logs is the only evidence that one arrived and whom
// it named.
TEST_F(NetProcessTest, DatagramsCarryTheSendersIdentity) {
  Daemon daemon(dir_, munge_.socket(), "d");
  ASSERT_TRUE(daemon.start());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"UDP as root",
       {"--udp-port", std::to_string(daemon.udp_port()), "--value", "501"},
       "Echo datagram: value 501 user root uid 0"},
      {"Unix datagram as root",
       {"--unix-dgram", daemon.unix_dgram_path(), "--value", "502"},
       "Echo datagram: value 502 user root uid 0"},
      {"UDP as nobody",
       {"--udp-port", std::to_string(daemon.udp_port()), "--value", "503", "--as-user", "nobody"},
       "Echo datagram: value 503 user nobody"},
      {"Unix datagram as nobody",
       {"--unix-dgram", daemon.unix_dgram_path(), "--value", "504", "--as-user", "nobody"},
       "Echo datagram: value 504 user nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Becoming nobody needs root, so only those two cases are left out for other users.
    if (!is_root() && c.expected.find("nobody") != std::string::npos) continue;
    ClientResult sent = client(c.args);
    EXPECT_EQ(sent.exit_code(), 0) << sent.out << sent.err;
    EXPECT_TRUE(daemon.wait_for_log(c.expected)) << daemon.log();
  }
  // A datagram whose credential another munged made is dropped.
  MungeFixture other_key;
  ASSERT_TRUE(other_key.ok()) << other_key.error();
  TransActionHeader header = signed_header(other_key.socket());
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(daemon.udp_port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a datagram socket sends nothing; it fixes the destination, so the stream can write
  // without an address.
  ASSERT_EQ(connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)), 0);
  size_t mark = daemon.log().size();
  {
    QmStream datagram(new FileDesc(s), NetRecordStream::DATAGRAM);
    int value = 505;
    datagram.encode();
    // The header and value have to be in one datagram, and endofrecord closes that record.
    ASSERT_TRUE(header.route(datagram) && datagram.route(value) && datagram.endofrecord(1));
  }
  EXPECT_TRUE(daemon.wait_for_log("): MUNGE: ", mark)) << daemon.log();
  ClientResult after = client({"--udp-port", std::to_string(daemon.udp_port()), "--value", "506"});
  EXPECT_TRUE(daemon.wait_for_log("Echo datagram: value 506 ")) << daemon.log();
  // Checked only after 506 was waited for, which gives the dropped datagram time to show up if it
  // had been run after all.
  EXPECT_EQ(daemon.log().find("value 505 "), std::string::npos) << daemon.log();
}

TEST_F(NetProcessTest, AConnectionThatSendsNothingIsClosedAfterTheTimeOut) {
  Daemon daemon(dir_, munge_.socket(), "d");
  // The short time-out applies to this daemon alone and keeps the test to about a second.
  ASSERT_TRUE(daemon.start({"--io-timeout", "1"}));
  std::unique_ptr<RawConnection> idle = RawConnection::tcp(daemon.tcp_port());
  ASSERT_NE(idle, nullptr);
  long long start = now_ms();
  EXPECT_TRUE(idle->closed_within(10000));
  // A lower bound as well, since a daemon that closed idle connections at once would pass the
  // check above. The 100 ms of tolerance cover the daemon's clock starting before this one.
  EXPECT_GE(now_ms() - start, 900);
  EXPECT_EQ(echo_tcp(daemon, 1).exit_code(), 0);
}

TEST_F(NetProcessTest, RestartedOnTheSamePortAfterKillListensAtOnce) {
  Daemon daemon(dir_, munge_.socket(), "d");
  ASSERT_TRUE(daemon.start());
  int port = daemon.tcp_port();
  // Ten served connections still open when the daemon dies: its ends of them linger in the
  // kernel (TIME_WAIT) on the port.
  std::vector<std::unique_ptr<RawConnection>> served;
  for (int i = 0; i < 10; ++i) {
    served.push_back(RawConnection::tcp(port));
    ASSERT_NE(served.back(), nullptr);
    TransActionHeader header = signed_header(munge_.socket());
    ASSERT_TRUE(served.back()->send(header, i));
    EXPECT_EQ(served.back()->answer(), i + 1);
  }
  daemon.kill_hard();
  // Waits for the daemon's end of each connection to close first. TIME_WAIT falls to the side that
  // closes first, which is the state the restart has to cope with.
  for (std::unique_ptr<RawConnection>& c : served) EXPECT_TRUE(c->closed_within(5000));
  served.clear();
  Daemon again(dir_, munge_.socket(), "again");
  long long start = now_ms();
  ASSERT_TRUE(again.start({}, port));
  // TIME_WAIT lasts far longer than 1 s, so a daemon that waited for it to pass would miss this
  // limit.
  EXPECT_LT(now_ms() - start, 1000);
  EXPECT_EQ(again.tcp_port(), port);
  EXPECT_EQ(echo_tcp(again, 1).exit_code(), 0);
}

TEST_F(NetProcessTest, OutOfDescriptorsClosesThatConnectionAndServesOn) {
  Daemon daemon(dir_, munge_.socket(), "d");
  // Few descriptors make the limit easy to reach. The loop can take 24 times 300 ms, about 7 s, so
  // the time-out of 30 s keeps idle connections from being closed for that reason.
  ASSERT_TRUE(daemon.start({"--max-files", "24", "--io-timeout", "30"}));
  std::vector<std::unique_ptr<RawConnection>> held;
  int closed = 0;
  for (int i = 0; i < 24 && closed == 0; ++i) {
    held.push_back(RawConnection::tcp(daemon.tcp_port()));
    ASSERT_NE(held.back(), nullptr);
    // A connection the daemon could not take is closed at once; one it took stays open.
    if (held.back()->closed_within(300)) ++closed;
  }
  // The loop ends at the first closed connection; a 0 here means that all 24 were taken and the
  // limit was never met.
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(daemon.wait_for_log("cannot accept a connection: Too many open files; that connection is closed"));
  // Tried while the others are still held, so the daemon is still short of descriptors and has to
  // turn this one away too.
  std::unique_ptr<RawConnection> more = RawConnection::tcp(daemon.tcp_port());
  ASSERT_NE(more, nullptr);
  EXPECT_TRUE(more->closed_within(5000));
  held.clear();
  more.reset();
  // Once the held connections are gone, the daemon has descriptors again.
  long long deadline = now_ms() + 20000;
  int served = 0;
  while (!served && now_ms() < deadline) served = echo_tcp(daemon, 9).exit_code() == 0;
  EXPECT_TRUE(served);
  // At least two connections were turned away, yet the log has one line: a run of failures is
  // reported at its start and again when service resumes.
  EXPECT_EQ(count_of(daemon.log(), "cannot accept a connection"), 1) << daemon.log();
  EXPECT_TRUE(daemon.wait_for_log("serving connections again after")) << daemon.log();
}

TEST_F(NetProcessTest, AFailedThreadStartClosesThatConnectionAndServesOn) {
  Daemon daemon(dir_, munge_.socket(), "d");
  // Makes the daemon's first two thread starts fail, so the two connections below are lost and the
  // echo after them is the first to be served.
  ASSERT_TRUE(daemon.start({"--fail-thread-starts", "2"}));
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<RawConnection> c = RawConnection::tcp(daemon.tcp_port());
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->closed_within(5000));
  }
  EXPECT_EQ(echo_tcp(daemon, 3).exit_code(), 0);
  EXPECT_EQ(count_of(daemon.log(), "cannot start a thread for a connection"), 1) << daemon.log();
  // The second failure has no line of its own; it appears in the total of 2 that is logged once a
  // connection is served again.
  EXPECT_NE(daemon.log().find("serving connections again after 2 that failed"), std::string::npos) << daemon.log();
}

}  // namespace
