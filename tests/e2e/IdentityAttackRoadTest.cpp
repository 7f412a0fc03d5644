// The standing attack table on the identity check of a running cluster's daemons (one scratch
// cluster with its private munged): for each daemon's stream port, a header signed with another
// munged's key and a record replayed byte for byte from an earlier transaction; a user's credential
// on each daemon-only code the daemon serves; a user's header that claims another sender machine;
// and a user on the start daemon's Unix-domain stream socket sending its root-only codes (the user
// is bin). Each is
// refused with the one line "Refused transaction <code> claimed from <sender> (<address>):
// <reason>", runs nothing and changes no job (a held job stays held, listed as before), and the
// daemon goes on serving (the same process answers afterwards). The commands' queries signed with
// the other key are refused too, and each command reports the refusal rather than an empty answer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "TestSockets.h"
#include "TextCount.h"
#include "Waiting.h"
#include "qm/MachineTable.h"

namespace {

using e2e::Ran;

// A daemon's stream port, its log and its program (empty: the master), the code a user may send
// (or, on a port that serves only daemons, a daemon-only code sent as root) with the decoding
// failure the daemon logs for that code with an empty body (the replayed record's first run), and
// the daemon-only codes it serves.
struct DaemonPort {
  const char* name;
  const char* port_keyword;
  const char* log;
  const char* program;
  int code;
  const char* empty_body_failure;
  std::vector<int> daemon_only;
};

// The frame's codes every daemon serves as daemon-only: protocol reset, log control, save logs.
const std::vector<int> kFrameCodes = {36, 111, 112};

std::vector<int> with_frame_codes(std::vector<int> codes) {
  codes.insert(codes.end(), kFrameCodes.begin(), kFrameCodes.end());
  return codes;
}

const std::vector<DaemonPort> kPorts = {
    {"CentralManager", "NEGOTIATOR_STREAM_PORT", "NegotiatorLog", "Qmill_negotiator", 31,
     "Error found processing Query command",
     with_frame_codes({7, 9, 10, 11, 12, 13, 19, 20, 22, 23, 24, 27, 90, 93, 98, 99, 114, 120})},
    {"Collector", "COLLECTOR_STREAM_PORT", "NegotiatorLog", "Qmill_negotiator", 20,
     "Cannot receive update info from startd at", {20}},
    {"StartDaemon", "STARTD_STREAM_PORT", "StartLog", "Qmill_startd", 3, "JOB_START: Cannot receive the start order from",
     with_frame_codes({3, 28, 45, 46, 47, 48, 53, 55, 56, 64, 67, 85, 86, 90, 95, 96})},
    {"Master", "MASTER_STREAM_PORT", "MasterLog", "", 71, "Master: Cannot receive command parameters, command not executed.",
     with_frame_codes({67, 121})},
    {"Schedd", "SCHEDD_STREAM_PORT", "SchedLog", "Qmill_schedd", 31, "",
     with_frame_codes({2, 3, 4, 5, 6, 25, 35, 45, 46, 60, 63, 65, 67, 95, 96, 113, 115, 118, 131, 133, 145, 148})},
};

// The start daemon's codes that its Unix-domain stream socket takes from root alone.
const std::vector<int> kStartdUnixRootCodes = {63, 88, 92, 116, 117, 129};

constexpr auto kLong = std::chrono::seconds(120);
// A refusal is logged as the connection is read.
constexpr auto kRefusal = std::chrono::seconds(30);

// The user of the attacks that need one: any user but root and the product user (nobody, the
// scratch cluster's QMILL_USER), whom the daemons count as one of theirs.
const std::string kUser = "bin";

class IdentityAttack : public e2e::ClusterWorld {
 protected:
  void SetUp() override {
    e2e::ClusterWorld::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(other_key_.ok()) << other_key_.error();
    // A held job of nobody's: nothing refused may release, run or remove it; released at the end,
    // it runs once.
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
    Ran submitted;
    job_ = submit(write_job("held.cmd", "#!/bin/sh\n# @ initialdir = " + work_ +
                                            "\n# @ output = held.out\n# @ hold = user\n# @ queue\necho held ran\n"),
                  submitted, "nobody");
    ASSERT_FALSE(job_.empty()) << submitted.all();
    step_ = host() + job_.substr(job_.rfind('.')) + ".0";
    ASSERT_TRUE(eventually([&] { return state_of_step() == "H"; }, kLong)) << tool("qmq", {}).all();
  }

  // The state qmq lists for the held job's step (empty when it lists none).
  std::string state_of_step() const {
    for (const e2e::ListedStep& listed : listed_steps()) {
      if (listed.id == step_) return listed.state;
    }
    return "";
  }

  // One transaction record: the code, an empty body, signed by the munged of that socket as the
  // user (empty: root) for the sender machine (empty: this machine); sent over the Unix-domain
  // socket when one is named (then the answer is empty).
  std::string record(int code, const std::string& munge_socket, const std::string& user = "",
                     const std::string& sender = "", const std::string& unix_path = "") const {
    std::vector<std::string> argv = {QM_E2E_RECORD, "--munge-socket", munge_socket, "--code", std::to_string(code),
                                     "--sub-type", "0", "--body", "empty"};
    if (!user.empty()) argv.insert(argv.end(), {"--as-user", user});
    if (!sender.empty()) argv.insert(argv.end(), {"--sender", sender});
    if (!unix_path.empty()) argv.insert(argv.end(), {"--unix", unix_path});
    Ran made = run(argv);
    EXPECT_EQ(made.code(), 0) << made.all();
    return made.code() == 0 ? made.out : std::string();
  }

  // The bytes go to the daemon's port over a connection of their own, which the daemon must close.
  void send(const DaemonPort& daemon, const std::string& bytes) const {
    int fd = test_sockets::connect_tcp(port(daemon.port_keyword));
    ASSERT_GE(fd, 0);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    bool closed = false;
    char buffer[512];
    auto until = std::chrono::steady_clock::now() + kLong;
    while (!closed && std::chrono::steady_clock::now() < until) {
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, 200) > 0) closed = recv(fd, buffer, sizeof buffer, 0) <= 0;
    }
    close(fd);
    EXPECT_TRUE(closed) << daemon.name << " kept the connection open";
  }

  // The refusal line of the code and sender with the reason, once more than before.
  static std::string refusal(int code, const std::string& sender) {
    return "Refused transaction " + std::to_string(code) + " claimed from " + sender + " (";
  }
  void expect_refused(const DaemonPort& daemon, int code, const std::string& sender, const std::string& reason,
                      int before) const {
    const std::string line = refusal(code, sender);
    EXPECT_TRUE(wait_log(daemon.log, line, before + 1, kRefusal)) << daemon.name << " code " << code;
    const std::string text = log(daemon.log);
    bool with_reason = false;
    for (size_t at = text.find(line); at != std::string::npos && !with_reason; at = text.find(line, at + 1)) {
      with_reason = text.substr(at, text.find('\n', at) - at).find(reason) != std::string::npos;
    }
    EXPECT_TRUE(with_reason) << daemon.name << " code " << code << ": no refusal naming \"" << reason << "\"";
  }

  pid_t pid_of(const DaemonPort& daemon) const {
    return *daemon.program == '\0' ? master_pid() : daemon_pid(daemon.program);
  }

  MungeFixture other_key_{1};
  std::string work_;
  std::string job_;
  std::string step_;
};

TEST_F(IdentityAttack, DaemonsRefuseForgedReplayedAndUnentitledHeadersAndKeepServing) {
  const std::string here = local_host_name().chars();
  std::vector<pid_t> pids;
  for (const DaemonPort& daemon : kPorts) pids.push_back(pid_of(daemon));

  for (const DaemonPort& daemon : kPorts) {
    SCOPED_TRACE(daemon.name);
    // A credential of another munged's key.
    int before = count_of(log(daemon.log), refusal(daemon.code, here));
    send(daemon, record(daemon.code, other_key_.socket()));
    expect_refused(daemon, daemon.code, here, "MUNGE: ", before);

    // The same record twice: it runs the first time (and fails on its empty body), and the
    // second time munged names it a replay.
    std::string once = record(daemon.code, munge_.socket());
    send(daemon, once);
    if (*daemon.empty_body_failure != '\0') {
      EXPECT_TRUE(wait_log(daemon.log, daemon.empty_body_failure, 1, kLong));
    }
    before = count_of(log(daemon.log), refusal(daemon.code, here));
    send(daemon, once);
    expect_refused(daemon, daemon.code, here, "MUNGE: Replayed credential", before);

    // A user on each daemon-only code.
    for (int code : daemon.daemon_only) {
      before = count_of(log(daemon.log), refusal(code, here));
      send(daemon, record(code, munge_.socket(), kUser));
      expect_refused(daemon, code, here,
                     "transaction " + std::to_string(code) + " is for daemons only and user " + kUser + " may not send it",
                     before);
    }
  }

  // A user's header that names a machine that is neither configured nor the credential's origin.
  const DaemonPort& central = kPorts[0];
  const std::string elsewhere = "elsewhere.invalid";
  int before = count_of(log(central.log), refusal(central.code, elsewhere));
  send(central, record(central.code, munge_.socket(), kUser, elsewhere));
  expect_refused(central, central.code, elsewhere, "sender machine elsewhere.invalid is not a configured machine",
                 before);

  // A user on the start daemon's Unix-domain stream socket, with each code it takes from root only.
  const DaemonPort& startd = kPorts[2];
  for (int code : kStartdUnixRootCodes) {
    before = count_of(log(startd.log), "Refused transaction " + std::to_string(code) + " claimed from ");
    record(code, munge_.socket(), kUser, "", comm() + "/startd_stream");
    EXPECT_TRUE(wait_log(startd.log, "Refused transaction " + std::to_string(code) + " claimed from ", before + 1, kRefusal))
        << "Unix code " << code;
    EXPECT_GT(count_of(log(startd.log), "transaction " + std::to_string(code) + " is for daemons only and user " + kUser),
              0);
  }

  // Nothing ran: the job is held as before, the same daemons serve, and the job runs once released.
  EXPECT_EQ(state_of_step(), "H");
  EXPECT_TRUE(wait_ready());
  for (size_t i = 0; i < kPorts.size(); ++i) EXPECT_EQ(pid_of(kPorts[i]), pids[i]) << kPorts[i].name;
  Ran release = tool("qmhold", {"-r", job_}, "nobody");
  EXPECT_EQ(release.code(), 0) << release.all();
  EXPECT_TRUE(wait_job_gone(job_));
  EXPECT_TRUE(eventually([&] { return ScratchDir::read(work_ + "/held.out") == "held ran\n"; }, kLong))
      << log("StartLog");
}

// A machine whose MUNGE key the central manager does not share (here the commands' credentials
// come from the other munged): each query is refused, and each command says so in one line and
// ends with 1, never with the empty answer of an accepted query. With the cluster's key the same
// central manager answers, and an accepted query that selects nothing still says so.
TEST_F(IdentityAttack, AQueryOfAnotherKeyIsReportedAsRefusedNeverAsAnEmptyAnswer) {
  const std::string stranger = path("stranger_config");
  {
    std::ofstream config(stranger);
    config << ScratchDir::read(config_) << "\nMUNGE_SOCKET = " << other_key_.socket() << "\n";
  }
  const std::string tail = " refused the query: the request failed its validation check.\n";
  struct Case {
    const char* program;
    std::vector<std::string> arguments;
    int code;        // the refused transaction
    bool on_stderr;  // the stand-in writes its errors there
  };
  const Case cases[] = {
      {"qmq", {}, 31, false},
      {"qmq", {"-l", "-u", "nobody"}, 31, false},
      {"qmqres", {}, 127, false},
      {"qmfs", {}, 154, false},
      {"qmstatus", {"-R"}, 32, true},
      {"qmstatus", {"-F"}, 18, true},
  };
  const DaemonPort& central = kPorts[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + std::to_string(c.code));
    const std::string refused = "Refused transaction " + std::to_string(c.code) + " claimed from ";
    int before = count_of(log(central.log), refused);
    std::vector<std::string> argv = {"/usr/bin/env", "QMILL_CONFIG=" + stranger, path("bin/" + std::string(c.program))};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    Ran ran = run(argv);
    EXPECT_EQ(ran.code(), 1) << ran.all();
    const std::string& line = c.on_stderr ? ran.err : ran.out;
    EXPECT_EQ(line.rfind(std::string(c.program) + ": The Qmill_negotiator daemon on host ", 0), 0U) << ran.all();
    EXPECT_TRUE(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        << ran.all();
    EXPECT_EQ(count_of(line, "\n"), 1) << ran.all();
    EXPECT_EQ(c.on_stderr ? ran.out : ran.err, "") << ran.all();
    EXPECT_TRUE(wait_log(central.log, refused, before + 1, kRefusal));
  }

  // The cluster's key: the held job is listed, and a selection of no job is no job status.
  EXPECT_EQ(state_of_step(), "H");
  Ran none = tool("qmq", {"-u", "root"});
  EXPECT_EQ(none.out, "qmq: There is currently no job status to report.\n") << none.all();
  EXPECT_EQ(none.code(), 0) << none.all();
}

}  // namespace
