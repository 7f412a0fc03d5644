// The master's switches and announcements without a running master: parse_range, the switch
// transaction on the wire, enableLogs on the master's own log, the scheduler type answer (51), the
// once-only save-logs notice (121), the protocol reset record (36), cm_notify by role, and the
// identity rules of the announcement's remote form (67).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CMNotify.h"
#include "LogCapture.h"
#include "Master.h"
#include "MasterSwitches.h"
#include "ScratchDir.h"
#include "TextCount.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/FileDesc.h"
#include "qm/Machine.h"
#include "qm/Printer.h"
#include "qm/Semaphore.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"

namespace {

// --- parse_range ----------------------------------------------------------------------------------

TEST(ParseRange, LowIsTheFirstNumberHighTheOneAfterTheLastComma) {
  struct Case {
    const char* text;
    int low, high, comma;
  } cases[] = {
      {"10,20", 10, 20, 1},
      {"7", 7, 7, 0},
      {"1,2,3", 1, 3, 1},
      {"5,", 5, 0, 1},
      {"-4,9", -4, 9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    int low = -99, high = -99;
    EXPECT_EQ(parse_range(text.data(), low, high), c.comma);
    EXPECT_EQ(low, c.low);
    EXPECT_EQ(high, c.high);
  }
}

// --- A master and a connected pair of streams -------------------------------------------------------

// The master with its protected state reachable for the cases.
class TestMaster : public Master {
 public:
  // The central-manager list, the role and the state as cmr_init would have left them.
  void place(int roles, int state, const std::vector<std::string>& list, int mine, int watched, const std::string& log) {
    free_cmr_list();
    role_flags_ = roles;
    cm_state_ = state;
    my_index_ = mine;
    watched_index_ = watched;
    log_directory_ = log.c_str();
    last_known_cm_ = list.empty() ? string() : string(list[0].c_str());
    cmr_count_ = static_cast<int>(list.size());
    cmr_list_ = static_cast<CMRentry*>(calloc(list.size() + 1, sizeof(CMRentry)));
    for (size_t i = 0; i < list.size(); ++i) {
      cmr_list_[i].name = strdup(list[i].c_str());
      cmr_list_[i].alive = i == 0 ? 0 : 1;
    }
  }
  int watched() const { return watched_index_; }
  const CMRentry& entry(int i) const { return cmr_list_[i]; }

  // The frame's log printer on the file, as the frame's start opens it.
  void open_log(const std::string& path) {
    log_path_ = path;
    NetProcess::init_printer(4);
    init_log();
  }
  void form_logfilename(string& name) override { name = log_path_.c_str(); }
  string get_debugflags() override { return "D_ALWAYS"; }
  long long get_max_log_size() override { return 0; }
  int get_trunc_on_open() override { return 0; }

 private:
  std::string log_path_;
};

// The cluster settings the cases read, in force while the object lives.
class ClusterInForce {
 public:
  ClusterInForce(const std::vector<std::string>& central_managers, int scheduler_type = QM_DEFAULT,
                 int preemption = QmCluster::PREEMPT_NONE)
      : previous_(QmConfig::this_cluster), cluster_(new QmCluster) {
    Vector<string> names(0, 5);
    for (const std::string& name : central_managers) names.insert(string(name.c_str()));
    insert(SpecClusterCentralManagerList, Element::allocate_array(55, names));
    insert(SpecClusterSchedulerType, Element::allocate_int(scheduler_type));
    insert(SpecClusterPreemptionSupport, Element::allocate_int(preemption));
    QmConfig::this_cluster = cluster_;
  }
  ~ClusterInForce() {
    QmConfig::this_cluster = previous_;
    delete cluster_;
  }
  ClusterInForce(const ClusterInForce&) = delete;
  ClusterInForce& operator=(const ClusterInForce&) = delete;

 private:
  void insert(int code, Element* value) {
    cluster_->do_insert(static_cast<QM_Specification>(code), value);
    value->deallocate();
  }
  QmCluster* previous_;
  QmCluster* cluster_;
};

class MasterSwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = new TestMaster;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = new QmStream(new FileDesc(fds[0]));
    daemon_ = new QmStream(new FileDesc(fds[1]));
  }
  void TearDown() override {
    delete peer_;
    delete daemon_;
    delete master_;
  }

  // The peer's record: each int, or the string, then the end of record.
  void peer_sends_int(int value) {
    peer_->encode();
    ASSERT_TRUE(peer_->route(value));
    ASSERT_TRUE(peer_->endofrecord(1));
  }
  void peer_sends_string(const std::string& text) {
    peer_->encode();
    string value = text.c_str();
    ASSERT_TRUE(peer_->route(value));
    ASSERT_TRUE(peer_->endofrecord(1));
  }
  void peer_sends_empty_record() {
    peer_->encode();
    ASSERT_TRUE(peer_->endofrecord(1));
  }
  // The integer element the peer reads next (-99 when there is none).
  int peer_reads_integer_element() {
    Element* element = nullptr;
    if (!Element::route_decode(*peer_, element) || element == nullptr) return -99;
    int value = -99;
    element->to_int(value);
    element->deallocate();
    return value;
  }

  TestMaster* master_ = nullptr;
  QmStream* peer_ = nullptr;
  QmStream* daemon_ = nullptr;
  ScratchDir dir_;
};

// --- BinaryControlCommand ----------------------------------------------------------------------------

class SwitchOnPair : public BinaryControlCommand {
 public:
  using BinaryControlCommand::BinaryControlCommand;
  void run_on(QmStream& connection) {
    stream = &connection;
    do_command();
  }
};

TEST_F(MasterSwitchesTest, SwitchSendsOneIntegerElementAndReadsTheAnswer) {
  struct Case {
    int code, value, on_wire;
    const char* line;
  } cases[] = {
      {113, 0, 0, "Turning JobAccounting off."},
      {145, 1, 1, "Turning ReservationAccounting on."},
      {111, 7, 0, "Turning LogControl off."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    peer_sends_int(1);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    SwitchOnPair command(c.code, c.value);
    command.run_on(*daemon_);
    EXPECT_EQ(command.getStatus(), 1);
    EXPECT_EQ(log.count_containing(c.line), 1);
    peer_->decode();
    ASSERT_TRUE(peer_->skiprecord());
    EXPECT_EQ(peer_reads_integer_element(), c.on_wire);
  }
}

TEST_F(MasterSwitchesTest, SwitchWithoutAnAnswerFailsAndIsSentAtMostThreeTimesMore) {
  shutdown(peer_->get_fd(), SHUT_WR);
  SwitchOnPair command(BinaryControlCommand::kAccountingCode, 1);
  command.run_on(*daemon_);
  EXPECT_EQ(command.getStatus(), 0);
  EXPECT_EQ(command.reInit(0), 1);
  EXPECT_EQ(command.reInit(0), 1);
  EXPECT_EQ(command.reInit(-1), 1);
  EXPECT_EQ(command.reInit(0), 0);
}

// --- enableLogs ------------------------------------------------------------------------------------

TEST_F(MasterSwitchesTest, EnableLogsTurnsTheMastersOwnLogOffAndOnAndAnswersWhetherItPrinted) {
  Printer* before = Printer::defPrinter();
  // Without a log printer there is nothing to turn: 1.
  EXPECT_EQ(master_->enableLogs(0), 1);
  std::string path = dir_.file("MasterLog");
  master_->open_log(path);
  dprintfx(D_ALWAYS, 0, "line before\n");
  EXPECT_EQ(master_->enableLogs(1), 1);  // on already: nothing logged
  EXPECT_EQ(master_->enableLogs(0), 1);
  dprintfx(D_ALWAYS, 0, "line while off\n");
  EXPECT_EQ(master_->enableLogs(0), 0);  // off already
  EXPECT_EQ(master_->enableLogs(1), 0);
  dprintfx(D_ALWAYS, 0, "line after\n");
  std::string text = ScratchDir::read(path);
  EXPECT_EQ(count_of(text, "Logs being turned off"), 1) << text;
  EXPECT_EQ(count_of(text, "Resuming logs"), 1) << text;
  EXPECT_EQ(count_of(text, "line while off"), 0) << text;
  size_t before_at = text.find("line before");
  size_t off_at = text.find("Logs being turned off");
  size_t resume_at = text.find("Resuming logs");
  size_t after_at = text.find("line after");
  ASSERT_NE(after_at, std::string::npos) << text;
  EXPECT_LT(before_at, off_at);
  EXPECT_LT(off_at, resume_at);
  EXPECT_LT(resume_at, after_at);
  delete master_;
  master_ = nullptr;
  Printer::setDefPrinter(before);
}

// --- 51 ----------------------------------------------------------------------------------------------

TEST_F(MasterSwitchesTest, SchedulerTypeAnswerListsBothTypesAndOldPeersReadBackfillWithoutPreemptionAs101) {
  struct Case {
    int peer_version, scheduler_type, preemption, sent_type;
  } cases[] = {
      {131, BACKFILL, 2, BACKFILL},
      {90, BACKFILL, 2, BACKFILL},
      {89, BACKFILL, 2, 101},
      {89, BACKFILL, QmCluster::PREEMPT_NONE, 101},
      {89, BACKFILL, QmCluster::PREEMPT_FULL, BACKFILL},
      {89, QM_DEFAULT, 2, QM_DEFAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.peer_version << " type " << c.scheduler_type
                                      << " preemption " << c.preemption);
    ClusterInForce cluster({"st-cm.invalid"}, c.scheduler_type, c.preemption);
    daemon_->set_peer_version(c.peer_version);
    RequestSchedTypeInboundTransaction answer(*daemon_, nullptr);
    answer.do_command();
    EXPECT_EQ(answer.getStatus(), 1);
    peer_->decode();
    ASSERT_TRUE(peer_->skiprecord());
    int code = 0;
    ASSERT_TRUE(peer_->route(code));
    EXPECT_EQ(code, 17038);
    EXPECT_EQ(peer_reads_integer_element(), c.sent_type);
    ASSERT_TRUE(peer_->route(code));
    EXPECT_EQ(code, 17080);
    EXPECT_EQ(peer_reads_integer_element(), c.preemption);
    ASSERT_TRUE(peer_->route(code));
    EXPECT_EQ(code, 4001);
  }
}

// --- 121 ---------------------------------------------------------------------------------------------

TEST_F(MasterSwitchesTest, SavelogNoticeIsTakenOnceUntilTheFlagIsSetAgain) {
  const char kDisabled[] = "DisableSavelogCommandIn::do_command(): Saving log files is disabled";
  const char kError[] = "There is an error attempting to write to the SAVELOG directory";
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(master_->savelogEnabled(), 1);
  DisableSavelogCommandIn first(*daemon_, nullptr);
  first.do_command();
  EXPECT_EQ(log.count_containing(kDisabled), 1);
  EXPECT_EQ(log.count_containing(kError), 1);
  EXPECT_EQ(master_->savelogEnabled(), 0);
  size_t lines = log.lines().size();
  DisableSavelogCommandIn second(*daemon_, nullptr);
  second.do_command();
  EXPECT_EQ(log.lines().size(), lines);
  // A reconfiguration sets the flag again.
  master_->setSavelogEnabled(1);
  DisableSavelogCommandIn third(*daemon_, nullptr);
  third.do_command();
  EXPECT_EQ(log.count_containing(kDisabled), 2);
}

// --- 36 ----------------------------------------------------------------------------------------------

class ResetOnPair : public OutProtocolResetCommand {
 public:
  using OutProtocolResetCommand::OutProtocolResetCommand;
  void run_on(QmStream& connection) {
    stream = &connection;
    do_command();
  }
};

TEST_F(MasterSwitchesTest, ProtocolResetRecordSetsTheNamedMachinesVersion) {
  const char kName[] = "pr-machine.invalid";
  ResetOnPair out(string(kName), 77);
  out.run_on(*peer_);
  EXPECT_EQ(out.getStatus(), 1);
  daemon_->decode();
  ASSERT_TRUE(daemon_->skiprecord());
  MasterProtocolResetCommand in(*daemon_, nullptr);
  in.do_command();
  EXPECT_EQ(in.getStatus(), 1);
  EXPECT_STREQ(in.machineName().chars(), kName);
  EXPECT_EQ(in.version(), 77);
  Machine* machine = Machine::get_machine(kName);
  ASSERT_NE(machine, nullptr);
  EXPECT_EQ(machine->getLastKnownVersion(), 77);
  machine->rel_ref("MasterSwitchesTest");

  // A record without the version changes nothing.
  peer_sends_string("pr-other.invalid");
  daemon_->decode();
  ASSERT_TRUE(daemon_->skiprecord());
  MasterProtocolResetCommand cut(*daemon_, nullptr);
  cut.do_command();
  EXPECT_EQ(cut.getStatus(), 0);
}

// --- cm_notify --------------------------------------------------------------------------------------

TEST_F(MasterSwitchesTest, AnnouncementMovesAnAlternateOrAMachineOffTheListButNeverThePrimary) {
  const std::vector<std::string> list = {"cn-a.invalid", "cn-b.invalid", "cn-c.invalid"};
  struct Case {
    const char* what;
    int roles, state, mine, watched;
    const char* announced;
    int switches;
    int watched_after;
  } cases[] = {
      {"primary", Master::kPrimaryRole, Master::CM_ACTIVE, 0, 0, "cn-b.invalid", 0, 0},
      {"machine off the list", 0, Master::CM_NONE, 0, 0, "cn-b.invalid", 1, 0},
      {"stand-by alternate, name before its entry", Master::kAlternateRole, Master::CM_STANDBY, 2, 1, "cn-a.invalid",
       1, 0},
      {"stand-by alternate, name of its watched entry", Master::kAlternateRole, Master::CM_STANDBY, 2, 1,
       "cn-b.invalid", 1, 1},
      {"alternate, name after its entry", Master::kAlternateRole, Master::CM_STANDBY, 1, 0, "cn-c.invalid", 0, 0},
      {"alternate, its own name", Master::kAlternateRole, Master::CM_STANDBY, 1, 0, "cn-b.invalid", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir log_dir;
    master_->place(c.roles, c.state, list, c.mine, c.watched, log_dir.path());
    string name = c.announced;
    master_->cm_notify(name);
    std::string cm_file = ScratchDir::read(log_dir.file("Qmill_CM"));
    if (c.switches) {
      EXPECT_STREQ(master_->lastKnownCM().chars(), c.announced);
      EXPECT_EQ(cm_file, c.announced);
      EXPECT_STREQ(master_->currentCentralManager().chars(), c.announced);
    } else {
      EXPECT_STREQ(master_->lastKnownCM().chars(), list[0].c_str());
      EXPECT_EQ(cm_file, "");
    }
    EXPECT_EQ(master_->watched(), c.watched_after);
    if (c.watched_after != c.watched) {
      EXPECT_EQ(master_->entry(c.watched_after).alive, 1);
    }
  }
}

// --- 67's remote form -----------------------------------------------------------------------------------

TEST_F(MasterSwitchesTest, RemoteAnnouncementIsTakenOnlyFromAndAboutMachinesOfTheList) {
  const std::vector<std::string> list = {"rn-cm1.invalid", "rn-cm2.invalid"};
  ClusterInForce cluster(list);
  ScratchDir log_dir;
  master_->place(0, Master::CM_NONE, list, 0, 0, log_dir.path());
  struct Case {
    const char* what;
    const char* peer;
    const char* body;  // null: an empty record
    const char* line;
    int status;
    const char* central_manager_after;
  } cases[] = {
      {"peer off the list", "rn-rogue.invalid", "rn-cm2.invalid",
       "CM_NOTIFY: rn-rogue.invalid is not on CENTRAL_MANAGER_LIST; its notification is ignored.", 0, "rn-cm1.invalid"},
      {"name off the list", "rn-cm2.invalid", "rn-rogue.invalid",
       "CM_NOTIFY: rn-rogue.invalid is not on CENTRAL_MANAGER_LIST; the central manager stays rn-cm1.invalid.", 1,
       "rn-cm1.invalid"},
      {"no name", "rn-cm2.invalid", nullptr, "CM_NOTIFY: Cannot receive central manager name.", 0, "rn-cm1.invalid"},
      {"name of the list from a machine of the list", "rn-cm2.invalid", "rn-cm2.invalid",
       "CM_NOTIFY: Received new central manager: rn-cm2.invalid", 1, "rn-cm2.invalid"},
  };
  // The listener's threads hold the configuration for reading; the announcement writes it.
  SemaphoreConfig::pr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.body != nullptr) {
      peer_sends_string(c.body);
    } else {
      peer_sends_empty_record();
    }
    daemon_->decode();
    ASSERT_TRUE(daemon_->skiprecord());
    Machine* peer = Machine::get_machine(c.peer);
    LogCapture log(D_ALWAYS);
    CMnotifyCommandIn in(*daemon_, peer);
    in.do_command();
    EXPECT_EQ(in.getStatus(), c.status);
    EXPECT_EQ(log.count_containing(c.line), 1);
    EXPECT_STREQ(master_->lastKnownCM().chars(), c.central_manager_after);
    peer->rel_ref("MasterSwitchesTest");
  }
  SemaphoreConfig::v();
  EXPECT_EQ(ScratchDir::read(log_dir.file("Qmill_CM")), "rn-cm2.invalid");
}

TEST_F(MasterSwitchesTest, LocalAnnouncementIsForwardedWithoutReadingAName) {
  ClusterInForce cluster({"ln-cm1.invalid"});
  master_->place(0, Master::CM_NONE, {}, 0, 0, dir_.path());
  peer_sends_empty_record();
  daemon_->decode();
  ASSERT_TRUE(daemon_->skiprecord());
  Machine* local = Machine::get_machine(master_->localHostName().chars());
  ASSERT_NE(local, nullptr);
  LogCapture log(D_ALWAYS);
  CMnotifyCommandIn in(*daemon_, local);
  in.do_command();
  EXPECT_EQ(in.getStatus(), 1);
  EXPECT_EQ(log.count_containing("Notification received from local CM. Forwarding notifications to the cluster."), 1);
  EXPECT_EQ(log.count_containing("CM_NOTIFY"), 0);
  local->rel_ref("MasterSwitchesTest");
}

}  // namespace
