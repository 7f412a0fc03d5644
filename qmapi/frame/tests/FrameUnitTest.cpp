// The frame inside one process: options, defaults, the configuration's values, the queues to the
// central manager, the effective user, mail and the error log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FrameTestSupport.h"
#include "LogCapture.h"
#include "ScratchDir.h"
#include "qm/CommandTable.h"
#include "qm/Config.h"
#include "qm/ErrorLog.h"
#include "qm/ListenInfo.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Mailer.h"
#include "qm/NetProcess.h"
#include "qm/NetSettings.h"
#include "qm/Printer.h"
#include "qm/TransAction.h"

namespace {

// The daemon that the in-process tests build on. Its config and set_sigs do nothing, so a test
// decides itself when the configuration is read and which signals are registered, by calling
// initialize, do_init_params or init_params one at a time.
class UnitDaemon : public QmNetProcess {
 public:
  void config() override {}
  void set_sigs() override {}
  const char* myName() override { return "unit_daemon"; }
  const char* myDCEName() override { return "unit_daemon"; }
  void form_logfilename(string& name) override { name = log_file.c_str(); }
  // Handed out by form_logfilename at the time of the call, so a test sets it before init_log.
  // Left empty, it gives an empty log name.
  std::string log_file;
};

// Runs initialize on a copy of the words (argv[0] first).
void initialize_with(NetProcess& daemon, std::vector<std::string> words) {
  // The pointers lead into this function's own copy of the words, so they are writable, as argv
  // must be, but end with the call.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // argv ends with a null pointer as in a real main, and the count passed on leaves it out.
  argv.push_back(nullptr);
  daemon.initialize(static_cast<int>(words.size()), argv.data());
}

// Reads the configuration files in the directory into this process.
void read_configuration(const ScratchDir& dir, const std::string& keywords) {
  write_configuration(dir, keywords);
  // This is the library's free function, not the daemon's config(). A failed ASSERT here leaves
  // only this helper: the test is marked as failed but runs on.
  ASSERT_EQ(config("frame_unit_test", 0), 0);
}

// Gives full paths, without names that begin with a dot, in whatever order readdir has them. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> files_in(const std::string& directory) {
  std::vector<std::string> names;
  DIR* d = opendir(directory.c_str());
  if (d == nullptr) return names;
  while (struct dirent* entry = readdir(d)) {
    if (entry->d_name[0] != '.') names.push_back(directory + "/" + entry->d_name);
  }
  closedir(d);
  return names;
}

// A final newline adds no empty line, but an empty line in the middle is kept: "a\n\nb\n" gives
// three lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// --- Options ------------------------------------------------------------------------------------

struct OptionCase {
  const char* name;
  std::vector<std::string> words;
  // A count rather than a flag: -f given twice is expected as 2. The drain field counts -d in the
  // same way.
  int foreground;
  int drain;
  // The value of the last -c, or an empty string without one; directory is the same for -C.
  const char* comm;
  const char* directory;
};

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

// Only initialize runs, so what is checked comes from the words alone and no configuration has a
// part in it. The program name is what follows the last slash of argv[0], which is the same in
// every case.
TEST_P(OptionTest, TheFrameKeepsWhatTheOptionsSay) {
  const OptionCase& c = GetParam();
  UnitDaemon daemon;
  initialize_with(daemon, c.words);
  EXPECT_EQ(std::string(daemon.programPath().chars()), "/opt/qmill/bin/unit_prog");
  EXPECT_EQ(std::string(daemon.programName().chars()), "unit_prog");
  EXPECT_EQ(daemon.foregroundCount(), c.foreground);
  EXPECT_EQ(daemon.drainCount(), c.drain);
  EXPECT_EQ(std::string(daemon.commDirectory().chars()), c.comm);
  EXPECT_EQ(std::string(daemon.directorySetting().chars()), c.directory);
  // The base rows are in the table, daemon-only.
  CommandTableEntry entry;
  for (int code : {NetProcess::kLogControlCode, NetProcess::kSaveLogsCode, NetProcess::kInProtocolResetCode}) {
    EXPECT_EQ(daemon.commandTable().lookup(code, entry), 1) << code;
    EXPECT_EQ(DaemonOnlyCodes::process().contains(code), 1) << code;
  }
}

// "Repeated" shows the two rules for repeated options: the two -f add up to 2, while the second -c
// replaces /a with /b. In "ValueLikeAnOption" -C consumes the -f, so the foreground count stays 0.
INSTANTIATE_TEST_SUITE_P(
    Lines, OptionTest,
    ::testing::Values(OptionCase{"None", {"/opt/qmill/bin/unit_prog"}, 0, 0, "", ""},
                      OptionCase{"All", {"/opt/qmill/bin/unit_prog", "-f", "-c", "/comm", "-C", "/core", "-d"}, 1, 1,
                                 "/comm", "/core"},
                      OptionCase{"Repeated", {"/opt/qmill/bin/unit_prog", "-f", "-f", "-c", "/a", "-c", "/b"}, 2, 0,
                                 "/b", ""},
                      // A value that looks like an option is a value.
                      OptionCase{"ValueLikeAnOption", {"/opt/qmill/bin/unit_prog", "-C", "-f"}, 0, 0, "", "-f"}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

struct UsageCase {
  const char* name;
  std::vector<std::string> words;
};

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

// The refusal ends the process inside initialize, so the line runs in a child process. If
// initialize accepts the line, the child goes on to _Exit(0), and status 0 fails the expected 1.
TEST_P(UsageTest, ABadCommandLineEndsWithTheUsageAndStatusOne) {
  // With this style the child starts the test program afresh instead of going on from a fork,
  // which matters in a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const UsageCase& c = GetParam();
  EXPECT_EXIT(
      {
        UnitDaemon daemon;
        initialize_with(daemon, c.words);
        // Only a refused line gets here.
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "Usage: unit_prog \\[-f\\] \\[-v\\] \\[-c directory\\] \\[-C directory\\] \\[-d\\]");
}

// A value must be a word of its own, so -c or -C at the end is refused. Letters are not split
// either: "-fd" is one unknown option, not -f and -d.
INSTANTIATE_TEST_SUITE_P(Lines, UsageTest,
                         ::testing::Values(UsageCase{"BigCWithoutValue", {"/bin/unit_prog", "-f", "-C"}},
                                           UsageCase{"SmallCWithoutValue", {"/bin/unit_prog", "-c"}},
                                           UsageCase{"UnknownOption", {"/bin/unit_prog", "-q"}},
                                           UsageCase{"JoinedOptions", {"/bin/unit_prog", "-fd"}},
                                           UsageCase{"LoneDash", {"/bin/unit_prog", "-"}},
                                           UsageCase{"NotAnOption", {"/bin/unit_prog", "word"}}),
                         [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// --- Defaults others rely on ----------------------------------------------------------------------

TEST(FrameDefaults, TheLibraryAnswersTheMasterAndThePurgeToolRelyOn) {
  // UnitDaemon overrides none of the methods asked here except form_logfilename, so the answers
  // are the library's own.
  UnitDaemon daemon;
  EXPECT_EQ(daemon.netprocessStreamPort(), 0);
  EXPECT_EQ(daemon.netprocessDgramPort(), 0);
  EXPECT_EQ(daemon.netprocessUnixPath(), nullptr);
  EXPECT_EQ(daemon.netprocessUnixDgramPath(), nullptr);
  // Starts with text, so that the length 0 below proves the call emptied it.
  string log("not empty");
  // The qualified name reaches the library's version past the override in UnitDaemon.
  daemon.NetProcess::form_logfilename(log);
  EXPECT_EQ(log.length(), 0);
  EXPECT_EQ(std::string(daemon.get_debugflags().chars()), "D_ALWAYS");
  EXPECT_EQ(daemon.get_max_log_size(), 65536);
  EXPECT_EQ(daemon.get_trunc_on_open(), 0);
  EXPECT_EQ(std::string(daemon.myDebugName()), "qmnetprocess_debug");
  EXPECT_EQ(daemon.transactionOrigin(), 10);
  // The first argument comes back unchanged, here 7.
  EXPECT_EQ(daemon.statusUpdateAck(7, nullptr), 7);
  EXPECT_EQ(daemon.switchTableIndex(), 0);
  EXPECT_EQ(daemon.get_reconfig_adapters(), 0);
  EXPECT_EQ(daemon.get_dynamic_adapters(), 0);
  // The caller owns the new object, hence the delete below.
  QmConfig* made = daemon.allocateConfig();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(std::string(made->type_name()), "QmConfig");
  delete made;
  // No initialize has run in this test, so the process-wide pointer is set without it.
  EXPECT_EQ(QmNetProcess::theQmNetProcess, &daemon);
}

// --- Ending -----------------------------------------------------------------------------------------

TEST(FrameExit, ExitKeepsTheStatusAndFlushesLinesThatWaitedForTheLog) {
  // The daemon's own exit is called, not the C function. It has to pass the 3 through and still
  // bring out the line logged before it; the pattern is searched in the child's standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No log opened in the child: its waiting lines go to standard error as it ends.
  EXPECT_EXIT(
      {
        UnitDaemon daemon;
        dprintfx(D_ALWAYS, 0, "Cannot start new negotiation thread. rc = %d.\n", -11);
        daemon.exit(3);
      },
      ::testing::ExitedWithCode(3), "Cannot start new negotiation thread. rc = -11.");
}

// --- Listeners ----------------------------------------------------------------------------------

// A daemon with every kind of listener in a scratch directory; it counts handleOpenReturn.
class ListeningDaemon : public UnitDaemon {
 public:
  explicit ListeningDaemon(const ScratchDir& dir)
      : unix_path_(dir.file("stream")), dgram_path_(dir.file("dgram")) {}
  // Hands out the member's own characters, so the path has to stay a member and must not change
  // while a listener uses the pointer.
  const char* netprocessUnixPath() override { return unix_path_.c_str(); }
  const char* netprocessUnixDgramPath() override { return dgram_path_.c_str(); }
  void handleOpenReturn(int rc) override { results.push_back(rc); }
  // One entry for each reported open, in the order of the reports.
  std::vector<int> results;
  std::string unix_path_;
  std::string dgram_path_;
};

// Four listeners of the daemon's own and one supplied by the test are opened. Comparing the whole
// vector shows that each open was reported exactly once, with 0, by the time its start call
// returned.
TEST(FrameListeners, EachListenerReportsItsOpenAndShutdownStopsThemAll) {
  ScratchDir dir;
  ListeningDaemon daemon(dir);
  EXPECT_EQ(daemon.startStreamConnectionThread(), 0);
  EXPECT_EQ(daemon.startUnixConnectionThread(), 0);
  EXPECT_EQ(daemon.startUnixDgramConnectThread(), 0);
  EXPECT_EQ(daemon.startDgramConnectionThread(), 0);
  // Belongs to the test, not the daemon. Declared after the daemon, it is destroyed first, so
  // shutdown has to stop its listener before the test ends.
  InetListenInfo own(-1, "own", SOCKET_STREAM);
  EXPECT_EQ(daemon.startStreamConnectionThread(&own), 0);
  EXPECT_EQ(daemon.results, (std::vector<int>{0, 0, 0, 0, 0}));
  int port = daemon.streamListenerPort();
  EXPECT_GT(port, 0);
  EXPECT_EQ(access(daemon.unix_path_.c_str(), F_OK), 0);
  EXPECT_EQ(access(daemon.dgram_path_.c_str(), F_OK), 0);
  EXPECT_EQ(own.state(), ListenInfo::LISTENING);
  // Must take both socket files out of the directory and bring the supplied listener back to IDLE,
  // not only the daemon's own ones.
  daemon.shutdown();
  EXPECT_EQ(own.state(), ListenInfo::IDLE);
  EXPECT_EQ(access(daemon.unix_path_.c_str(), F_OK), -1);
  EXPECT_EQ(access(daemon.dgram_path_.c_str(), F_OK), -1);
}

TEST(FrameListeners, AListenerThatCannotOpenReportsIt) {
  ScratchDir dir;
  ListeningDaemon daemon(dir);
  // Others may write the directory: no Unix socket is bound in it.
  std::string open_dir = dir.file("shared");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  // mkdir subtracts the process's umask: with 022 the directory would end up as 0755, closed to
  // others. chmod sets the full mode.
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  // The path is asked for when the listener starts, so changing the member here is enough.
  daemon.unix_path_ = open_dir + "/stream";
  EXPECT_EQ(daemon.startUnixConnectionThread(), -1);
  // The failure shows in both places: the return value and a single handleOpenReturn with -1.
  EXPECT_EQ(daemon.results, (std::vector<int>{-1}));
}

// --- What the configuration gives ---------------------------------------------------------------

TEST(FrameConfiguration, TheCommunicationDirectoryIsTheConfiguredOneWhenNoneWasStored) {
  ScratchDir dir;
  read_configuration(dir, "COMM = " + dir.file("configured") + "\n");
  UnitDaemon configured;
  // Without -c nothing is stored from the options, so do_init_params takes COMM.
  initialize_with(configured, {"/bin/unit_prog"});
  configured.do_init_params();
  EXPECT_EQ(std::string(configured.commDirectory().chars()), dir.file("configured"));

  // A second daemon on the same reading: the configuration still names a directory, but the one
  // given with -c comes first.
  UnitDaemon stored;
  initialize_with(stored, {"/bin/unit_prog", "-c", "/stored"});
  stored.do_init_params();
  EXPECT_EQ(std::string(stored.commDirectory().chars()), "/stored");
}

TEST(FrameConfiguration, TheCentralManagerIsTheFirstOfTheListUntilChanged) {
  ScratchDir dir;
  // Names under .invalid are reserved and never resolve, so no real host can be reached by
  // accident.
  read_configuration(dir, "CENTRAL_MANAGER_LIST = cma.invalid cmb.invalid\n");
  UnitDaemon daemon;
  daemon.do_init_params();
  EXPECT_EQ(std::string(daemon.currentCentralManager().chars()), "cma.invalid");
  // The new manager is the second on the list; if the next reading went back to the list's first,
  // cma.invalid would show up again.
  daemon.cmChange("cmb.invalid");
  EXPECT_EQ(std::string(daemon.currentCentralManager().chars()), "cmb.invalid");
  // A later reading keeps the change.
  ASSERT_EQ(daemon.init_params(), 0);
  EXPECT_EQ(std::string(daemon.currentCentralManager().chars()), "cmb.invalid");
}

TEST(FrameConfiguration, ReadingsCountUpAndSetTheTransactionLayer) {
  ScratchDir dir;
  // Only writes the files. init_params below does the reading itself, so that exactly one reading
  // is counted.
  write_configuration(dir, "QMILL_ADMIN = alice\nSTARTD_STREAM_PORT = 19611\nACCT = A_ON A_DETAIL\n");
  UnitDaemon daemon;
  // The count belongs to the process and other tests raise it as well, so only the difference
  // means something.
  int before = QmConfig::global_config_count;
  ASSERT_EQ(daemon.init_params(), 0);
  EXPECT_EQ(QmConfig::global_config_count, before + 1);
  EXPECT_EQ(NetSettings::port(NetSettings::STARTD_STREAM_PORT), 19611);
  EXPECT_EQ(NetSettings::is_administrator("alice"), 1);
  // Two words in ACCT set two bits: A_ON and A_DETAIL together make 0x3.
  EXPECT_EQ(daemon.accountingFlags(), 0x3);
  ASSERT_NE(daemon.localMachine(), nullptr);
  EXPECT_EQ(std::string(daemon.localMachine()->name().chars()), std::string(daemon.localHostName().chars()));
  // A file that no longer reads keeps the reading in force.
  dir.write("Qmill_config", "this is not a keyword line\n");
  // The broken file gives -1 and leaves the count at one above the start, so a failed reading is
  // not counted.
  EXPECT_EQ(daemon.init_params(), -1);
  EXPECT_EQ(QmConfig::global_config_count, before + 1);
}

// A transaction the queues may drop; it tells when it is freed.
class CountedTransaction : public OutboundTransAction {
 public:
  explicit CountedTransaction(std::atomic<int>& freed) : OutboundTransAction(99, SOCKET_STREAM), freed_(freed) {}
  ~CountedTransaction() override { freed_++; }
  // Sends nothing: the tests look only at whether a connection arrives and when the transaction is
  // freed.
  void do_command() override { status = 0; }
  int reInit(int) override { return 0; }

 private:
  // Refers to a counter on the test's stack, so a test has to wait until its transactions are
  // freed before it returns.
  std::atomic<int>& freed_;
};

// A TCP socket listening on an ephemeral port of every address.
struct RawListener {
  // The port stays 0 when bind, listen or getsockname fails, which the tests check before they use
  // it. Binding with port 0 lets the system choose one, and getsockname reads it back.
  RawListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  // A test that closed the descriptor itself sets it to -1, and closing -1 has no effect.
  ~RawListener() { close(fd); }
  // Whether a connection arrives within the deadline.
  bool connected() {
    // Waits at most 20 seconds, because accept alone would block for good if no connection came.
    // The backlog lets a client connect before the test gets here.
    struct pollfd wanted = {fd, POLLIN, 0};
    if (poll(&wanted, 1, 20000) != 1) return false;
    int connection = accept(fd, nullptr, nullptr);
    if (connection >= 0) close(connection);
    return connection >= 0;
  }
  int fd = -1;
  int port = 0;
};

// The two roles get different ports, so the listener that sees the connection tells which port the
// daemon used. Each wait accepts one connection, so a later one has to come from a new
// transaction.
TEST(FrameQueues, TransactionsGoToTheCentralManagersStreamAndCollectorPorts) {
  RawListener negotiator, collector;
  ASSERT_GT(negotiator.port, 0);
  ASSERT_GT(collector.port, 0);
  ScratchDir dir;
  read_configuration(dir, "CENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " +
                              std::to_string(negotiator.port) + "\nCOLLECTOR_STREAM_PORT = " +
                              std::to_string(collector.port) + "\n");
  UnitDaemon daemon;
  daemon.do_init_params();
  std::atomic<int> freed{0};
  EXPECT_EQ(daemon.queueNegotiator(new CountedTransaction(freed)), 1);
  EXPECT_TRUE(negotiator.connected());
  EXPECT_EQ(daemon.queueCollector(new CountedTransaction(freed)), 1);
  EXPECT_TRUE(collector.connected());
  // The queue owns each transaction and lets it go once it is done with it.
  EXPECT_TRUE(eventually([&] { return freed.load() == 2; }));
  // After a change, later transactions go to the new central manager (its connection count).
  daemon.cmChange("127.0.0.1");
  // Comes with a reference that the test gives back with rel_ref at the end.
  Machine* changed = Machine::get_machine("127.0.0.1");
  ASSERT_NE(changed, nullptr);
  int attempts = changed->getTransActionCounter()->getData(0);
  EXPECT_EQ(daemon.queueNegotiator(new CountedTransaction(freed)), 1);
  EXPECT_TRUE(negotiator.connected());
  // Waiting for the third release first lets the transaction finish before the counter is
  // compared.
  EXPECT_TRUE(eventually([&] { return freed.load() == 3; }));
  EXPECT_EQ(changed->getTransActionCounter()->getData(0), attempts + 1);
  changed->rel_ref("test");
}

TEST(FrameQueues, WithoutACentralManagerTheTransactionIsReleased) {
  ScratchDir dir;
  // No keywords at all, so there is no CENTRAL_MANAGER_LIST to take a name from.
  read_configuration(dir, "");
  UnitDaemon daemon;
  daemon.do_init_params();
  ASSERT_EQ(daemon.currentCentralManager().length(), 0);
  std::atomic<int> freed{0};
  EXPECT_EQ(daemon.queueNegotiator(new CountedTransaction(freed)), 0);
  // Checked without waiting: the refused transaction has to be freed before queueNegotiator
  // returns 0.
  EXPECT_EQ(freed.load(), 1);
}

// --- Central-manager recovery ----------------------------------------------------------------------

// A daemon that records the frame's recovery calls and answers them as the start daemon does.
class RecoveringDaemon : public UnitDaemon {
 public:
  // Calls can arrive from a queue while the test reads the list, hence the lock. It covers only
  // the recording and is let go before report_cm_timeout. The call is recorded first, so when
  // reports changes, the call that caused it is already in the list.
  void cmRecovery(string name, int seconds) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      calls.emplace_back(name.chars(), seconds);
    }
    // Adds up the return values, so the test sees how many calls led to a report.
    reports += report_cm_timeout(name, seconds);
  }
  // Answers a copy, which the caller can index without the lock while more calls come in.
  std::vector<std::pair<std::string, int>> recorded() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> calls;
  std::atomic<int> reports{0};
};

// Every failed attempt on a queue to the central manager reaches cmRecovery with the seconds of the
// run; a delivered one ends the run, and so does the 66 once the threshold (here 1 s) is passed.
TEST(FrameRecovery, FailuresOfTheCentralManagersQueuesRunUntilDeliveredOrReported) {
  // Binds a port only to learn its number. Once the descriptor is closed nothing listens there,
  // and a connection to it is refused.
  RawListener closed;
  int port = closed.port;
  close(closed.fd);
  // Keeps the destructor from closing this descriptor number a second time, when something else
  // may already use it.
  closed.fd = -1;
  ScratchDir dir;
  read_configuration(dir, "CENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " + std::to_string(port) +
                              "\nMASTER_STREAM_PORT = " + std::to_string(port) +
                              "\nCENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\nCENTRAL_MANAGER_TIMEOUT = 1\n");
  LogCapture log(D_ALWAYS);
  RecoveringDaemon daemon;
  daemon.do_init_params();
  EXPECT_EQ(daemon.cmRecoveryThreshold(), 1);
  std::atomic<int> freed{0};
  // One real failed attempt, made by the queue itself. It starts the first run, so its call
  // carries 0 seconds.
  EXPECT_EQ(daemon.queueNegotiator(new CountedTransaction(freed)), 1);
  ASSERT_TRUE(eventually([&] { return daemon.recorded().size() == 1; }));
  EXPECT_EQ(daemon.recorded()[0], (std::pair<std::string, int>{"localhost", 0}));

  // An outcome of 1 stands for a delivered exchange and ends the run that the queue's failure
  // began.
  NetProcess::cm_exchange_outcome(&daemon, 1);
  // Failures until one is more than a second after the run's first, which sends the 66.
  ASSERT_TRUE(eventually(
      [&] {
        // Each round of the wait reports one more failure, so the run's age grows with the
        // polling. Ages are whole seconds and must exceed the threshold of 1, so the report comes
        // at 2 or more.
        NetProcess::cm_exchange_outcome(&daemon, 0);
        return daemon.reports.load() == 1;
      },
      std::chrono::seconds(10)));
  // Entry 0 is the queue's own failure; entry 1 is the first failure after the delivered exchange
  // and must start again at 0. The last entry is the one that was reported.
  std::vector<std::pair<std::string, int>> calls = daemon.recorded();
  EXPECT_EQ(calls[1].second, 0) << "the delivered exchange ended the first run";
  EXPECT_GT(calls.back().second, 1);
  // Many failures went by, but only the one past the threshold may log the timeout.
  EXPECT_EQ(log.count_containing("cmRecovery: CM \"localhost\" timed out after "), 1);
  NetProcess::cm_exchange_outcome(&daemon, 0);
  EXPECT_EQ(daemon.recorded().back().second, 0) << "the 66 began a new run";
  // The new run has just begun, so this further failure must not send a second report.
  EXPECT_EQ(daemon.reports.load(), 1);
  // The counter is on this stack, so the queue has to be done with the transaction before the test
  // returns.
  EXPECT_TRUE(eventually([&] { return freed.load() == 1; }));
}

// --- The effective user ---------------------------------------------------------------------------

char task_state(pid_t tid) {
  std::string stat = ScratchDir::read("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces or ')'. Searching from the end finds the right one: in "12 (a) b) S 1" the last ')'
  // plus 2 is the S. A missing or short file gives '?'.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

TEST(FrameEffectiveUser, ChangesAreSerialisedFromSetToUnset) {
  // Only root may take on another user's id and come back from it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(NetProcess::setEuid(65534), 0);
  EXPECT_EQ(geteuid(), 65534u);
  std::atomic<pid_t> second_tid{0};
  std::atomic<int> second_done{0};
  std::atomic<int> released{0};
  // Starts at -1, which neither outcome gives. The second thread stores here what released held
  // when its setEuid returned: 1 means it waited for the first holder, 0 that it got in too early.
  std::atomic<int> released_when_second_got_it{-1};
  std::thread second([&] {
    // Published before setEuid, so that the main thread knows whose state to look at.
    second_tid = gettid();
    NetProcess::setEuid(0);
    released_when_second_got_it = released.load();
    second_done = 1;
    NetProcess::unsetEuid();
  });
  // The second thread waits in its setEuid: asleep, not done.
  EXPECT_TRUE(eventually([&] { return second_tid.load() != 0 && task_state(second_tid) == 'S'; }));
  EXPECT_EQ(second_done.load(), 0);
  // Set before unsetEuid. The other way round, the second thread could get in at once and still
  // read 0.
  released = 1;
  EXPECT_EQ(NetProcess::unsetEuid(), 0);
  second.join();
  EXPECT_EQ(released_when_second_got_it.load(), 1);
  EXPECT_EQ(geteuid(), 0u);
  // A release without a hold changes nothing.
  EXPECT_EQ(NetProcess::unsetEuid(), -1);
  // Taking and releasing the user once more shows that the refused release did not upset the
  // serialisation.
  ASSERT_EQ(NetProcess::setEuid(65534), 0);
  EXPECT_EQ(NetProcess::unsetEuid(), 0);
  EXPECT_EQ(geteuid(), 0u);
}

// --- Signals --------------------------------------------------------------------------------------

TEST(FrameSignals, OnlyTheSignalsOfTheSignalThreadCanBeRouted) {
  UnitDaemon daemon;
  EXPECT_EQ(daemon.registerSignal(SIGUSR1), 0);
  EXPECT_EQ(daemon.registerSignal(SIGPIPE), 0);
  struct sigaction now;
  // With a null new action sigaction only reports the current one. SIGPIPE is accepted like
  // SIGUSR1 but ends up ignored, while SIGTSTP is refused with -1.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_EQ(daemon.registerSignal(SIGTSTP), -1);
}

// --- Mail -----------------------------------------------------------------------------------------

TEST(FrameMail, TheAdministratorsGetOneFileEach) {
  // A MAIL value beginning with "file:" names a directory that gets one file per recipient, so no
  // mail program is needed.
  ScratchDir dir;
  std::string box = dir.file("mailbox");
  ASSERT_EQ(mkdir(box.c_str(), 0700), 0);
  read_configuration(dir, "MAIL = file:" + box + "\nQMILL_ADMIN = alice bob\n");
  UnitDaemon daemon;
  daemon.sendMailToAdmin("x");
  std::vector<std::string> files = files_in(box);
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> to;
  for (const std::string& file : files) {
    std::vector<std::string> lines = lines_of(ScratchDir::read(file));
    // The five lines are three headers, the blank line that ends them and the one-line body. The
    // From line is there although its value is empty.
    ASSERT_EQ(lines.size(), 5u) << file;
    to.push_back(lines[0]);
    EXPECT_EQ(lines[1], "From: ");
    EXPECT_EQ(lines[2], "Subject: Quarrymill Problem");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "x");
  }
  // The files come in directory order, which is not fixed, so the recipients are sorted before the
  // comparison.
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"To: alice", "To: bob"}));
}

// The recording mail program: its argument words one per line, its standard input whole.
std::string recorder(const ScratchDir& dir) {
  // The quoted "$@" keeps each argument whole even if it holds blanks, so the file shows exactly
  // how the words were divided. printf is used because echo could take a word such as -n as its
  // own option.
  return write_script(dir, "record-mail",
                      "for word in \"$@\"; do printf '%s\\n' \"$word\"; done > " + dir.file("words") + "\ncat > " +
                          dir.file("message") + "\n");
}

struct RecipientCase {
  const char* name;
  const char* to;
  std::vector<std::string> words;  // what the program gets after its own fixed words
  // The number of recipients expected to be turned down, each with one line in the log.
  int refused;
};

class MailRecipientTest : public ::testing::TestWithParam<RecipientCase> {};

TEST_P(MailRecipientTest, RecipientsArriveAsSeparateWordsWithoutAShell) {
  // The MAIL value carries a fixed word, -oi, after the program; the recipients must follow it,
  // each as one argument. The recorder's two files are then compared with the case.
  const RecipientCase& c = GetParam();
  ScratchDir dir;
  read_configuration(dir, "MAIL = " + recorder(dir) + " -oi\n");
  std::string to = c.to;
  // The directory's own name stands in for DIR, so a shell would have made DIR/made.
  size_t at = to.find("DIR");
  if (at != std::string::npos) to.replace(at, 3, dir.path());
  LogCapture log(D_ALWAYS);
  LocalMailer mailer;
  // Answers the number of recipients accepted; refused ones are left out of it. For "-oQ/tmp
  // carol" that is 1.
  EXPECT_EQ(mailer.initialize(to.c_str(), "", "Subject line\n"), static_cast<int>(c.words.size()));
  EXPECT_EQ(log.count_containing("LocalMailer: the recipient"), c.refused);
  mailer.append_line("body %d\n", 1);
  ASSERT_EQ(mailer.send(), 0);
  std::vector<std::string> words = lines_of(ScratchDir::read(dir.file("words")));
  std::vector<std::string> want = {"-oi"};
  // Copied, because the case's own words are const and DIR has to be replaced here as well.
  for (std::string word : c.words) {
    size_t d = word.find("DIR");
    if (d != std::string::npos) word.replace(d, 3, dir.path());
    want.push_back(word);
  }
  EXPECT_EQ(words, want);
  // The file exists only if something ran the touch written into the recipients.
  EXPECT_EQ(access(dir.file("made").c_str(), F_OK), -1);
  std::string message = ScratchDir::read(dir.file("message"));
  // The newline at the end of the given subject is gone: one blank line separates the header from
  // the body.
  EXPECT_NE(message.find("Subject: Subject line\n\nbody 1\n"), std::string::npos) << message;
  // An empty sender leaves the From line out altogether when a program gets the mail.
  EXPECT_EQ(message.find("From:"), std::string::npos);
}

// Recipients are divided at blanks and nothing else, so "a;touch" stays one word. In "ShellText"
// ${IFS} avoids a blank, which keeps the whole $(...) together. "OptionRefused" begins with a
// dash, which a mail program would read as an option. The tab in "ControlRefused" does not divide:
// "dave\tx" is refused as one word and erin remains.
INSTANTIATE_TEST_SUITE_P(
    Recipients, MailRecipientTest,
    ::testing::Values(RecipientCase{"Two", "alice bob ", {"alice", "bob"}, 0},
                      RecipientCase{"Semicolon", "a;touch DIR/made", {"a;touch", "DIR/made"}, 0},
                      RecipientCase{"ShellText", "$(touch${IFS}DIR/made) `x`|y",
                                    {"$(touch${IFS}DIR/made)", "`x`|y"}, 0},
                      RecipientCase{"OptionRefused", "-oQ/tmp carol", {"carol"}, 1},
                      RecipientCase{"ControlRefused", "dave\tx erin", {"erin"}, 1}),
    [](const ::testing::TestParamInfo<RecipientCase>& info) { return std::string(info.param.name); });

TEST(FrameMail, NoCallerTextAddsAHeaderLine) {
  ScratchDir dir;
  read_configuration(dir, "MAIL = " + recorder(dir) + "\n");
  LocalMailer mailer;
  // Sender and subject both carry a newline followed by a header of their own.
  mailer.initialize("alice", "daemon\nBcc: mallory", "report\nBcc: mallory\n");
  ASSERT_EQ(mailer.send(), 0);
  std::string message = ScratchDir::read(dir.file("message"));
  // Compared whole: inner newlines have become spaces, the subject's last one is dropped, and the
  // blank line follows directly, so Bcc never begins a line.
  EXPECT_EQ(message, "To: alice\nFrom: daemon Bcc: mallory\nSubject: report Bcc: mallory\n\n");
}

TEST(FrameMail, AMailWithoutRecipientsIsNotSent) {
  ScratchDir dir;
  read_configuration(dir, "MAIL = " + recorder(dir) + "\n");
  LocalMailer mailer;
  // The only word begins with a dash and is refused, which leaves no recipients.
  EXPECT_EQ(mailer.initialize("-x", "", "s"), 0);
  EXPECT_EQ(mailer.send(), -1);
  // The recorder writes this file first thing, so its absence shows that the program was never
  // started.
  EXPECT_EQ(access(dir.file("words").c_str(), F_OK), -1);
}

TEST(FrameMail, AHangingMailProgramIsKilledAtTheLimit) {
  ScratchDir dir;
  std::string pid_file = dir.file("pid");
  // exec puts sleep in the shell's place under the same process id, so the id written to the file
  // is that of the process that has to be killed.
  read_configuration(dir, "MAIL = " + write_script(dir, "hang", "echo $$ > " + pid_file + "\nexec sleep 600\n") + "\n");
  LocalMailer::set_time_limit_for_tests(300);
  LocalMailer mailer;
  mailer.initialize("alice", "", "s");
  EXPECT_EQ(mailer.send(), -1);
  // The limit is shared by the whole process, so it is put back before the checks below can end
  // the test early.
  LocalMailer::set_time_limit_for_tests(0);
  std::string pid = ScratchDir::read(pid_file);
  ASSERT_FALSE(pid.empty());
  // Cuts the newline that echo wrote: in "123\n" the last other character is at 2, so everything
  // from 3 on goes.
  pid.erase(pid.find_last_not_of("\n") + 1);
  // A killed process that nobody has waited for still has a stat file, so an empty read shows that
  // it was also reaped.
  EXPECT_TRUE(ScratchDir::read("/proc/" + pid + "/stat").empty()) << "the mail program " << pid << " still runs";
}

TEST(FrameMail, AFailingMailProgramIsReported) {
  ScratchDir dir;
  // The script reads its whole input first, so what fails is the exit status 75 and not the
  // writing of the message.
  read_configuration(dir, "MAIL = " + write_script(dir, "fail", "cat > /dev/null\nexit 75\n") + "\n");
  LocalMailer mailer;
  mailer.initialize("alice", "", "s");
  EXPECT_EQ(mailer.send(), -1);
}

struct TailCase {
  const char* name;
  std::string content;
  int lines;
  // The number of lines appended, which is less than lines when the file is shorter.
  int result;
  std::string appended;
};

class MailTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(MailTailTest, TheLastLinesAreAppended) {
  const TailCase& c = GetParam();
  ScratchDir dir;
  std::string file = dir.write("log", c.content);
  LocalMailer mailer;
  mailer.initialize("alice", "", "s");
  // The count and the text are checked apart, because a wrong cut could still give the right
  // number of lines.
  EXPECT_EQ(mailer.append_file_tail(file.c_str(), c.lines), c.result);
  EXPECT_EQ(mailer.body(), c.appended);
}

// Both ends are included. Each line has 11 characters with its newline, so 20000 lines make 220000
// bytes.
std::string numbered_lines(int first, int last) {
  std::string text;
  char line[32];
  for (int i = first; i <= last; ++i) {
    snprintf(line, sizeof line, "line %05d\n", i);
    text += line;
  }
  return text;
}

// In "NoFinalNewline" the last line counts although it is unfinished, and gets its newline on the
// way into the mail. "ManyLinesAcrossReads" wants 2000 lines, 22000 bytes from 18001 to 20000, so
// a line cut between two reads would show up in the comparison.
INSTANTIATE_TEST_SUITE_P(
    Files, MailTailTest,
    ::testing::Values(TailCase{"LastTwo", "a\nb\nc\n", 2, 2, "b\nc\n"},
                      TailCase{"NoFinalNewline", "a\nb\nc", 2, 2, "b\nc\n"},
                      TailCase{"FewerThanAsked", "a\nb\n", 5, 2, "a\nb\n"},
                      TailCase{"Empty", "", 3, 0, ""},
                      TailCase{"NoneAsked", "a\nb\n", 0, 0, ""},
                      // Far more than one read of the file's end.
                      TailCase{"LongFile", numbered_lines(1, 20000), 3, 3, numbered_lines(19998, 20000)},
                      TailCase{"ManyLinesAcrossReads", numbered_lines(1, 20000), 2000, 2000,
                               numbered_lines(18001, 20000)}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

TEST(FrameMail, AMissingFileAppendsNothing) {
  LocalMailer mailer;
  mailer.initialize("alice", "", "s");
  // A missing file gives -1, unlike an empty one, which gives 0.
  EXPECT_EQ(mailer.append_file_tail("/nonexistent/qmill.log", 5), -1);
  EXPECT_EQ(mailer.body(), "");
}

TEST(FrameMail, TheDaemonsLogTailIsReadInProcessWhateverItsName) {
  ScratchDir dir;
  UnitDaemon daemon;
  // A shell given this name (run from the directory) would make the files "made" and "made2".
  daemon.log_file = dir.file("log;touch made $(touch made2)`id`|x&y");
  // The working directory is changed so that a relative "made" would land in the scratch
  // directory, where the checks at the end look for it. The old one is kept to be restored.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  daemon.init_printer(4);
  ASSERT_EQ(daemon.init_log(), 0);
  for (int i = 1; i <= 12; ++i) dprintfx(D_ALWAYS, 0, "tail test line %d\n", i);
  LocalMailer mailer;
  mailer.initialize("alice", "", "s");
  EXPECT_EQ(daemon.tailLogIntoMail(mailer, 5), 5);
  std::vector<std::string> lines = lines_of(mailer.body());
  ASSERT_EQ(lines.size(), 5u) << mailer.body();
  for (int i = 0; i < 5; ++i) {
    std::string want = "tail test line " + std::to_string(8 + i);
    // Only the end of each line is compared, because the log may put its own prefix before the
    // text.
    EXPECT_EQ(lines[i].substr(lines[i].size() - want.size()), want);
  }
  EXPECT_EQ(access(dir.file("made").c_str(), F_OK), -1);
  EXPECT_EQ(access(dir.file("made2").c_str(), F_OK), -1);
  EXPECT_EQ(chdir(previous), 0);
}

TEST(FrameMail, WithoutALogFileThereIsNoTail) {
  UnitDaemon daemon;
  LocalMailer mailer;
  mailer.initialize("alice", "", "s");
  // No log was opened and log_file is empty, so there is nothing to read from.
  EXPECT_EQ(daemon.tailLogIntoMail(mailer, 5), -1);
}

// --- The system error log -------------------------------------------------------------------------

std::vector<std::pair<int, std::string>> error_records;
// Stands in for the system log's writer and copies the text, so the record need not outlive the
// call.
void keep_record(int priority, const char* record) { error_records.emplace_back(priority, record); }

TEST(FrameErrorLog, RecordsCarryTheIdentifierTheSourceAndTheTextAsData) {
  // The list is global, so records kept earlier are dropped first.
  error_records.clear();
  set_error_log_writer_for_tests(keep_record);
  // The %s belongs to the text and has no argument. It must arrive unchanged, which shows that the
  // text is not used as a format.
  TarnixErrorLog(0x7E329831, "src/qm/master/Master", "MASTER=%s: cannot execute. Exiting");
  TarnixErrorLog(0xAF2764D6, "src/qm/master/DaemonProcess", "Started Qmill_startd, pid and pgroup = 42");
  // Takes the test's writer out before the first ASSERT can leave the test.
  set_error_log_writer_for_tests(nullptr);
  ASSERT_EQ(error_records.size(), 2u);
  EXPECT_EQ(error_records[0].first, LOG_DAEMON | LOG_ERR);
  // The identifier is written as upper-case hexadecimal digits, then a space, the source, a colon
  // and the text.
  EXPECT_EQ(error_records[0].second, "7E329831 src/qm/master/Master: MASTER=%s: cannot execute. Exiting");
  EXPECT_EQ(error_records[1].second, "AF2764D6 src/qm/master/DaemonProcess: Started Qmill_startd, pid and pgroup = 42");
}

}  // namespace
