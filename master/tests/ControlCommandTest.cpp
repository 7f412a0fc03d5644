// The control command in-process: which orders each sub-code forwards to which daemon (with -n,
// with daemons missing from the table, with empty class lists), the bodies of the orders, and
// the command itself on a connected pair: the administrator check by the connection's user, the
// answer, the "Got" line and undecodable parameters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ControlCommands.h"
#include "DaemonProcess.h"
#include "LogCapture.h"
#include "Master.h"
#include "ScratchDir.h"
#include "TestProgram.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/FileDesc.h"
#include "qm/Machine.h"
#include "qm/Stream.h"

namespace {

using Order = std::pair<int, int>;  // daemon index, transaction code
using Orders = std::vector<Order>;

constexpr int kSchedd = Master::SCHEDD_DAEMON;
constexpr int kStartd = Master::STARTD_DAEMON;

// A master whose orders are recorded instead of queued; the table holds the daemons a test puts.
class RecordingMaster : public Master {
 public:
  void hold(std::vector<int> indexes) {
    for (int index : indexes) {
      DaemonProcess* daemon = DaemonProcess::allocateDaemonProcess(static_cast<daemon_index>(index));
      daemon->get_ref("RecordingMaster");
      daemon_table_[index] = daemon;
    }
  }
  void no_start() { no_start_ = 1; }
  // The daemon enters the table as the supervision code puts it there.
  void start(int index) {
    DaemonProcess* daemon = DaemonProcess::allocateDaemonProcess(static_cast<daemon_index>(index));
    daemon->get_ref("RecordingMaster");
    place_daemon(index, daemon);
  }
  Orders orders;

 protected:
  int hand_to_daemon_queue(int index, OutboundTransAction* transaction) override {
    orders.emplace_back(index, transaction->getCode());
    transaction->get_ref(nullptr);
    transaction->rel_ref(nullptr);
    return 1;
  }
};

CtlParms* control_parms(int code, std::vector<std::string> classes = {}) {
  auto* parms = new CtlParms(0);
  parms->control_code = code;
  for (const std::string& word : classes) parms->list.insert(string(word.c_str()));
  return parms;
}

struct ForwardCase {
  const char* name;
  int code;
  std::vector<std::string> classes;
  Orders orders;             // with the start daemon and the schedd in the table
  Orders orders_with_n;      // the same with -n
  const char* logged;        // a line the master logs, or null
};

void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class ControlForwarding : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(ControlForwarding, SendsTheOrdersOfTheSubCode) {
  const ForwardCase& c = GetParam();
  for (int with_n = 0; with_n <= 1; ++with_n) {
    LogCapture log(D_ALWAYS);
    RecordingMaster* master = new RecordingMaster;
    master->hold({kSchedd, kStartd});
    if (with_n) master->no_start();
    ContextRef<CtlParms> parms(control_parms(c.code, c.classes), "ControlForwarding");
    master_control::carry_out(*master, parms.get());
    EXPECT_EQ(master->orders, with_n ? c.orders_with_n : c.orders) << (with_n ? "with -n" : "without -n");
    if (c.logged != nullptr) {
      EXPECT_EQ(log.count_containing(c.logged), 1);
    }
    delete master;
  }
}

const char kNoDrainClass[] = "Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD";
const char kNoResumeClass[] = "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD";

INSTANTIATE_TEST_SUITE_P(
    SubCodes, ControlForwarding,
    ::testing::Values(
        ForwardCase{"Drain", 4, {}, {{kStartd, 45}, {kSchedd, 45}}, {}, nullptr},
        ForwardCase{"DrainStartd", 5, {}, {{kStartd, 45}}, {}, nullptr},
        ForwardCase{"DrainSchedd", 6, {}, {{kSchedd, 45}}, {}, nullptr},
        ForwardCase{"DrainClass", 7, {"small", "large"}, {{kStartd, 85}}, {{kStartd, 85}}, nullptr},
        ForwardCase{"DrainClassNoList", 7, {}, {}, {}, kNoDrainClass},
        ForwardCase{"DrainClassEmptyFirst", 7, {"", "large"}, {}, {}, kNoDrainClass},
        ForwardCase{"Flush", 8, {}, {{kStartd, 47}}, {{kStartd, 47}}, nullptr},
        ForwardCase{"Suspend", 10, {}, {{kStartd, 48}}, {{kStartd, 48}}, nullptr},
        ForwardCase{"Resume", 11, {}, {{kStartd, 46}, {kSchedd, 46}}, {}, nullptr},
        ForwardCase{"ResumeStartd", 12, {}, {{kStartd, 46}}, {}, nullptr},
        ForwardCase{"ResumeSchedd", 13, {}, {{kSchedd, 46}}, {}, nullptr},
        ForwardCase{"ResumeClass", 14, {"small"}, {{kStartd, 86}}, {{kStartd, 86}}, nullptr},
        ForwardCase{"ResumeClassNoList", 14, {}, {}, {}, kNoResumeClass},
        ForwardCase{"Capture", 15, {"event"}, {{kStartd, 61}}, {{kStartd, 61}}, nullptr},
        ForwardCase{"Unknown0", 0, {}, {}, {}, nullptr}, ForwardCase{"Unknown9", 9, {}, {}, {}, nullptr},
        ForwardCase{"Unknown16", 16, {}, {}, {}, nullptr}),
    [](const ::testing::TestParamInfo<ForwardCase>& info) { return info.param.name; });

// Only daemons the table holds get orders; the others' orders are dropped (the sanitizer sees a
// leak or a double release).
TEST(ControlForwardingTable, OrdersGoOnlyToDaemonsTheTableHolds) {
  RecordingMaster* master = new RecordingMaster;
  master->hold({kStartd});
  master->sendDrainCommand(3);
  master->sendResumeCommand(1);
  EXPECT_EQ(master->orders, (Orders{{kStartd, 45}}));
  EXPECT_EQ(master->queueToLocalDaemon(kSchedd, new DrainCommand), 0);
  EXPECT_EQ(master->queueToLocalDaemon(Master::CM_DAEMON, new DrainCommand), 0);
  EXPECT_EQ(master->queueToLocalDaemon(kStartd, new FlushCommand), 1);
  EXPECT_EQ(master->orders, (Orders{{kStartd, 45}, {kStartd, 47}}));
  delete master;
}

// A drain or a switch turned off that finds no daemon is kept and goes when the daemon enters the
// table (the file-system monitor's first pass runs before the daemons start); the resume or the
// switch turned on cancels it.
TEST(ControlForwardingTable, OrdersForADaemonNotYetStartedAreKeptUntilItStarts) {
  RecordingMaster* master = new RecordingMaster;
  master->sendDrainCommand(3);
  master->enableLogs(0);
  master->enableAccounting(0);
  EXPECT_TRUE(master->orders.empty());
  EXPECT_EQ(master->keptOrders(kSchedd), Master::KEPT_DRAIN | Master::KEPT_LOGS_OFF | Master::KEPT_ACCOUNTING_OFF);
  EXPECT_EQ(master->keptOrders(kStartd), Master::KEPT_DRAIN | Master::KEPT_LOGS_OFF);
  master->start(kSchedd);
  EXPECT_EQ(master->orders, (Orders{{kSchedd, 45}, {kSchedd, 111}, {kSchedd, 113}}));
  EXPECT_EQ(master->keptOrders(kSchedd), 0);
  // Resumed before it started: the start daemon gets nothing of what was kept.
  master->sendResumeCommand(2);
  master->enableLogs(1);
  EXPECT_EQ(master->keptOrders(kStartd), 0);
  master->orders.clear();
  master->start(kStartd);
  EXPECT_TRUE(master->orders.empty());
  // With the daemon running the order goes at once and nothing is kept.
  master->sendDrainCommand(2);
  EXPECT_EQ(master->orders, (Orders{{kStartd, 45}}));
  EXPECT_EQ(master->keptOrders(kStartd), 0);
  delete master;
}

// The bodies as the receivers read them: nothing for 45-48; the control record for 85, 86, 61.
TEST(ControlOrders, BodiesAreEmptyOrTheControlRecord) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  QmStream writer(new FileDesc(fds[0]));
  QmStream reader(new FileDesc(fds[1]));
  ContextRef<CtlParms> parms(control_parms(7, {"small", "large"}), "ControlOrders");
  auto* drain = new DrainCommand;
  auto* drain_class = new DrainClassCommand(parms.get());
  drain->get_ref(nullptr);
  drain_class->get_ref(nullptr);
  std::thread sender([&] {
    drain->executeCommand(&writer);
    drain_class->executeCommand(&writer);
  });
  reader.decode();
  ASSERT_TRUE(reader.skiprecord());
  int nothing = 0;
  EXPECT_FALSE(reader.route(nothing));  // the drain's record holds nothing
  ASSERT_TRUE(reader.skiprecord());
  Element* received = nullptr;
  ASSERT_TRUE(Element::route_decode(reader, received));
  sender.join();
  EXPECT_EQ(drain->getStatus(), 1);
  EXPECT_EQ(drain_class->getStatus(), 1);
  ContextRef<CtlParms> decoded(dynamic_cast<CtlParms*>(received), "ControlOrders");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->control_code, 7);
  ASSERT_EQ(decoded->list.size(), 2);
  EXPECT_STREQ(decoded->list[1].chars(), "large");
  drain->rel_ref(nullptr);
  drain_class->rel_ref(nullptr);
}

// The command on a connected pair: the test's end plays the tool, the other end the master's
// connection with the identity the transaction layer gave it.
class ControlCommandExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    read_configuration("");
    if (HasFatalFailure()) return;
    master_ = new RecordingMaster;
    master_->hold({kSchedd, kStartd});
    peer_machine_ = Machine::get_machine("ctl-peer.invalid");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    tool_ = new QmStream(new FileDesc(fds[0]));
    connection_ = new QmStream(new FileDesc(fds[1]));
  }
  void TearDown() override {
    delete tool_;
    delete connection_;
    delete master_;
    if (peer_machine_ != nullptr) peer_machine_->rel_ref("ControlCommandExchange");
  }

  void read_configuration(const std::string& extra) {
    std::string admin = dir_.write("Qmill_admin", "");
    std::string config = dir_.write("Qmill_config", "ADMIN_FILE = " + admin +
                                                        "\nQMILL_ADMIN = root admin2\nCENTRAL_MANAGER_LIST = cm.invalid\n" +
                                                        extra);
    setenv("QMILL_CONFIG", config.c_str(), 1);
    setenv("QMILL_USER", "nobody", 1);
    ASSERT_EQ(::config("qm_master_unit_tests", 0), 0);
  }

  void as_user(const char* user, int uid) {
    PeerIdentity identity;
    identity.known = 1;
    identity.uid = static_cast<uid_t>(uid);
    identity.user = user;
    connection_->setIdentity(identity);
  }

  // Sends the record (or its first half), runs the command; the answer, or "none".
  std::string exchange(CtlParms* parms, bool truncated = false) {
    ContextRef<CtlParms> held(parms, "ControlCommandExchange");
    tool_->encode();
    Element* const element = held.get();
    if (!truncated) {
      EXPECT_TRUE(tool_->route(element));
    } else {
      std::string bytes = element_record_bytes(element);
      EXPECT_FALSE(bytes.empty());
      datum half{bytes.data(), static_cast<int>(bytes.size() / 2)};
      EXPECT_TRUE(tool_->route(&half));
    }
    EXPECT_TRUE(tool_->endofrecord(1));
    master_control::ControlCommand command(*connection_, peer_machine_);
    connection_->decode();
    EXPECT_TRUE(connection_->skiprecord());
    command.do_command();
    // The answer, when there is one, is in the socket by now.
    char byte;
    if (recv(tool_->get_fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) != 1) return "none";
    tool_->decode();
    int answer = 99;
    if (!tool_->skiprecord() || !tool_->route(answer)) return "unreadable";
    return std::to_string(answer);
  }

  ScratchDir dir_;
  RecordingMaster* master_ = nullptr;
  Machine* peer_machine_ = nullptr;
  QmStream* tool_ = nullptr;
  QmStream* connection_ = nullptr;
};

TEST_F(ControlCommandExchange, AdministratorGetsZeroAndTheOrderGoes) {
  LogCapture log(D_ALWAYS);
  as_user("root", 0);
  EXPECT_EQ(exchange(control_parms(5)), "0");
  EXPECT_EQ(log.count_containing("Got DRAINSTARTD command from \"root\" with uid = 0 on machine \"ctl-peer.invalid\""), 1);
  EXPECT_EQ(master_->orders, (Orders{{kStartd, 45}}));
}

// The record's user name claims an administrator; the connection's user decides.
TEST_F(ControlCommandExchange, RecordThatNamesAnAdministratorDoesNotMakeOne) {
  LogCapture log(D_ALWAYS);
  as_user("nobody", 65534);
  CtlParms* parms = control_parms(5);
  parms->user_name = "root";
  parms->uid = 0;
  EXPECT_EQ(exchange(parms), "-1");
  EXPECT_EQ(log.count_containing("Only the Quarrymill administrator is permitted to issue control commands."), 1);
  EXPECT_EQ(log.count_containing("Got "), 0);
  EXPECT_TRUE(master_->orders.empty());
}

// The "Got" line names the authenticated user and uid, not the record's claim.
TEST_F(ControlCommandExchange, GotLineNamesTheConnectionsUser) {
  LogCapture log(D_ALWAYS);
  as_user("admin2", 4242);
  CtlParms* parms = control_parms(16);
  parms->user_name = "someone";
  parms->uid = 7;
  EXPECT_EQ(exchange(parms), "0");
  EXPECT_EQ(log.count_containing("Got unknown command from \"admin2\" with uid = 4242 on machine \"ctl-peer.invalid\""), 1);
  EXPECT_EQ(log.count_containing("someone"), 0);
  EXPECT_TRUE(master_->orders.empty());
}

TEST_F(ControlCommandExchange, UnknownIdentityIsRefused) {
  EXPECT_EQ(exchange(control_parms(5)), "-1");
  EXPECT_TRUE(master_->orders.empty());
}

TEST_F(ControlCommandExchange, UndecodableParametersGetNoAnswer) {
  LogCapture log(D_ALWAYS);
  as_user("root", 0);
  EXPECT_EQ(exchange(control_parms(5), true), "none");
  EXPECT_EQ(log.count_containing("Master: Cannot receive command parameters, command not executed."), 1);
  EXPECT_EQ(log.count_containing("Got "), 0);
  EXPECT_TRUE(master_->orders.empty());
}

// With the cluster-technology security configured its administrators' group decides, and this
// edition has nobody in it: not even a QMILL_ADMIN user is obeyed.
TEST_F(ControlCommandExchange, SecurityMechanismHcsecTakesItsGroupTest) {
  read_configuration("SECURITY_MECHANISM = HCSEC\n");
  as_user("root", 0);
  EXPECT_EQ(exchange(control_parms(5)), "-1");
  EXPECT_TRUE(master_->orders.empty());
}

// The sub-command runs even when the answer cannot reach the tool any more.
TEST_F(ControlCommandExchange, AcceptedCommandRunsWhenTheAnswerIsLost) {
  signal(SIGPIPE, SIG_IGN);
  as_user("root", 0);
  ContextRef<CtlParms> parms(control_parms(6), "ControlCommandExchange");
  tool_->encode();
  Element* const element = parms.get();
  ASSERT_TRUE(tool_->route(element) && tool_->endofrecord(1));
  master_control::ControlCommand command(*connection_, peer_machine_);
  connection_->decode();
  ASSERT_TRUE(connection_->skiprecord());
  shutdown(tool_->get_fd(), SHUT_RDWR);
  command.do_command();
  EXPECT_EQ(master_->orders, (Orders{{kSchedd, 45}}));
}

TEST(ControlNames, TableOfTheSubCodes) {
  const std::vector<std::pair<int, const char*>> names = {
      {1, "SHUTDOWN"},      {2, "RECYCLE"},      {3, "RECONFIG"}, {4, "DRAIN"},         {5, "DRAINSTARTD"},
      {6, "DRAINSCHEDD"},   {7, "DRAINCLASS"},   {8, "FLUSH"},    {10, "SUSPEND"},      {11, "RESUME"},
      {12, "RESUMESTARTD"}, {13, "RESUMESCHEDD"}, {14, "RESUMECLASS"}, {15, "CAPTURE"}};
  for (const auto& entry : names) EXPECT_STREQ(master_control::control_name(entry.first), entry.second);
  for (int unknown : {-1, 0, 9, 16, 17}) EXPECT_EQ(master_control::control_name(unknown), nullptr) << unknown;
}

}  // namespace
