// A switch table that cannot be unloaded, against a daemon object configured in the test process
// with a switch adapter named by an [adapter] stanza: the one mail, the administrator's command
// and the drain until a resume; the drain of that kind from each combination of bad adapters,
// the recovery setting and an earlier drain; the command held to its time limit; the kernel
// extension's mail; the bad adapters: the library's switch adapter of the stanza failing to unload
// a step's table, restored at a poll, reviewed at a reconfiguration.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "MailSink.h"
#include "StartdStepWorld.h"
#include "TextCount.h"
#include "qm/DebugFlags.h"
#include "qm/Stanzas.h"
#include "qm/SwitchTable.h"

namespace {

constexpr unsigned int kDrain = StarterTable::DRAIN;
constexpr unsigned int kSwitchTable = StarterTable::STARTD_DRAINED_ON_SWITCH_TABLE_ERROR;

class SwitchTableErrors : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    keywords_["QMILL_ADMIN"] = "root";
    keywords_["ACTION_ON_SWITCH_TABLE_ERROR"] = action_command();
    admin_ += "[adapter sw0]\nadapter_name = sw0\nnetwork_type = switch\n";
  }

  void TearDown() override {
    if (adapter_ != nullptr) adapter_->rel_ref(nullptr);
    StartdStepWorld::TearDown();
  }

  // The administrator's command appends one line to a file per run.
  std::string action_file() { return dir_.file("action.runs"); }
  std::string action_command() { return "echo ran >> " + action_file(); }
  int action_runs() { return count_of(ScratchDir::read(action_file()), "ran\n"); }

  // The switch adapter of the [adapter] stanza, of the kind given (one reference, the test's).
  QmSwitchAdapter* stanza_adapter(int kind = QM_TYPE_SWITCH_ADAPTER) {
    QmConfig* found = QmConfig::get_stanza("sw0", 0);
    auto* stanza = dynamic_cast<QmAdapterStanza*>(found);
    EXPECT_NE(stanza, nullptr);
    adapter_ = new QmSwitchAdapter(kind);
    adapter_->get_ref(nullptr);
    if (stanza != nullptr) adapter_->set_adapterName(stanza->adapter_name());
    if (found != nullptr) found->rel_ref("SwitchTableErrors");
    return adapter_;
  }

  std::vector<std::string> mails() { return mails_in(dir_.file("log")); }
  std::string host() { return machine_->name().chars(); }

  QmSwitchAdapter* adapter_ = nullptr;
};

// Without the drain setting: mail and command, no drain; a second error before a resume does
// nothing at all.
TEST_F(SwitchTableErrors, AnErrorMailsAndRunsTheCommandOnceUntilAResume) {
  start_daemon();
  ASSERT_EQ(stanza_adapter()->adapterName(), string("sw0"));
  LogCapture log(D_ALWAYS | D_STARTD | D_FULLDEBUG);
  EXPECT_EQ(daemon_->handleSWTBLerror(adapter_), 0);
  std::vector<std::string> sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("Subject: Quarrymill Problem\n"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("Error unloading the switch table on \"" + host() + "\"\n\n"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("for information on debugging the switch table problem.\n"), std::string::npos) << sent[0];
  EXPECT_EQ(sent[0].find("is being drained"), std::string::npos) << sent[0];
  EXPECT_EQ(sent[0].find("resume startd"), std::string::npos) << sent[0];
  EXPECT_EQ(log.count_containing("Reporting Switch Table failure to administrators."), 1);
  EXPECT_EQ(log.count_containing("Executing action_on_switch_table_error: \"" + action_command() + "\""), 1);
  EXPECT_EQ(action_runs(), 1);
  EXPECT_EQ(log.count_containing("Got DRAIN command"), 0);

  EXPECT_EQ(daemon_->handleSWTBLerror(adapter_), 1);
  EXPECT_EQ(mails().size(), 1u);
  EXPECT_EQ(action_runs(), 1);
  EXPECT_EQ(log.count_containing("Executing action_on_switch_table_error"), 1);
}

// Errors met on several threads at once are handled by one of them.
TEST_F(SwitchTableErrors, ErrorsOnSeveralThreadsAtOnceAreHandledOnce) {
  start_daemon();
  stanza_adapter();
  std::atomic<int> handled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { handled += daemon_->handleSWTBLerror(adapter_) == 0; });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(mails().size(), 1u);
  EXPECT_EQ(action_runs(), 1);
}

// With SWITCH_TABLE_ERROR_DRAIN the mail says so and the daemon drains on a thread of its own;
// after a resume a review's call without an adapter mails nothing but runs the command and drains.
TEST_F(SwitchTableErrors, WithTheDrainSettingTheDaemonDrainsAndTellsHowToResume) {
  keywords_["SWITCH_TABLE_ERROR_DRAIN"] = "true";
  start_daemon();
  stanza_adapter();
  LogCapture log(D_ALWAYS | D_STARTD | D_FULLDEBUG);
  daemon_->pollCounter = 7;
  EXPECT_EQ(daemon_->handleSWTBLerror(adapter_), 0);
  ASSERT_TRUE(eventually([&] { return log.count_containing("Got DRAIN command due to switch table unload error.") == 1; }));
  ASSERT_TRUE(eventually([&] { return daemon_->starterTable.globalStatus() == (kDrain | kSwitchTable); }));
  EXPECT_EQ(log.count_containing("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR."), 1);
  string state("Idle");
  daemon_->starterTable.getGlobalStateInfo(state);
  EXPECT_EQ(state, string("Drain"));
  EXPECT_EQ(daemon_->pollCounter, 0) << "the drained machine is reported at the next poll";
  std::vector<std::string> sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& mail = sent[0];
  EXPECT_NE(mail.find("daemon on \"" + host() + "\" is being drained.\n\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Once the switch table problem has been corrected the startd \ncan be resumed using the command "
                      "\"qmctl -h <host> resume startd\".\n"),
            std::string::npos)
      << mail;
  EXPECT_EQ(action_runs(), 1);

  daemon_->handleSWTBLerror(adapter_);
  EXPECT_EQ(action_runs(), 1) << "a second error before a resume does nothing";

  daemon_->starterTable.resume();
  EXPECT_EQ(daemon_->starterTable.globalStatus(), 0u);
  EXPECT_EQ(daemon_->handleSWTBLerror(nullptr), 0);
  ASSERT_TRUE(eventually([&] { return log.count_containing("Got DRAIN command due to switch table unload error.") == 2; }));
  EXPECT_TRUE(eventually([&] { return daemon_->starterTable.globalStatus() == (kDrain | kSwitchTable); }));
  EXPECT_EQ(mails().size(), 1u) << "no adapter, no mail";
  EXPECT_EQ(action_runs(), 2);
}

// The documentation line names the adapter's kind: the member switch adapters (and their kind
// with windows) get the network table services line.
TEST_F(SwitchTableErrors, TheMailNamesTheProblemOfTheAdaptersKind) {
  start_daemon();
  const struct {
    int kind;
    const char* ending;
  } cases[] = {
      {QM_TYPE_SWITCH_ADAPTER, "for information on debugging the switch table problem.\n\n"},
      {QM_TYPE_LOCAL_SWITCH_ADAPTER, "for information on debugging the switch table problem.\n\n"},
      {QM_TYPE_MEMBER_SWITCH_ADAPTER, "for information on debugging the network table services problem.\n\n"},
      {QM_TYPE_MEMBER_SWITCH_ADAPTER_WINDOWS, "for information on debugging the network table services problem.\n\n"},
  };
  size_t sent_before = 0;
  for (const auto& c : cases) {
    QmSwitchAdapter adapter(c.kind);
    daemon_->swtblErrorMail(&adapter);
    std::vector<std::string> sent = mails();
    ASSERT_EQ(sent.size(), sent_before + 1);
    sent_before = sent.size();
    int with_ending = 0;
    for (const std::string& mail : sent) with_ending += mail.find(c.ending) != std::string::npos;
    // Each case's ending is counted over the mails so far: the first two cases share theirs.
    int expected = 0;
    for (const auto& earlier : cases) {
      if (&earlier > &c) break;
      expected += std::string(earlier.ending) == c.ending;
    }
    EXPECT_EQ(with_ending, expected) << "kind " << c.kind;
  }
}

struct DrainCase {
  const char* name;
  int bad_adapters;
  const char* recovery;
  unsigned int before;
  unsigned int after;
  int post;  // the code posted to the prestarters, -1 none
};

std::ostream& operator<<(std::ostream& out, const DrainCase& given) { return out << given.name; }

class SwitchTableDrain : public SwitchTableErrors, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(SwitchTableDrain, FromTheBadAdaptersAndTheRecoverySetting) {
  const DrainCase& given = GetParam();
  keywords_["SWITCH_TABLE_ERROR_RECOVERY"] = given.recovery;
  start_daemon();
  if (given.bad_adapters > 0) {
    QmSwitchAdapter* bad = stanza_adapter();
    bad->get_ref(nullptr);  // the list's own reference, given back by the daemon
    daemon_->badAdapters.insert_last(bad);
  }
  EXPECT_EQ(Startd::get_bad_adapters_size(), given.bad_adapters);
  daemon_->starterTable.Global_Status = given.before;
  Event& posted = daemon_->starterTable.prestarterEvent;
  posted.reset();
  daemon_->pollCounter = 7;
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  daemon_->starterTable.drain(StarterTable::DRAIN_SWITCH_TABLE_ERROR);
  EXPECT_EQ(daemon_->starterTable.globalStatus(), given.after);
  EXPECT_EQ(log.count_containing("Got DRAIN command due to switch table unload error."), 1);
  EXPECT_EQ(log.count_containing("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR."), given.after != given.before ? 1 : 0);
  EXPECT_EQ(log.count_containing("Already drained. DRAIN command ignored."), (given.before & kDrain) ? 1 : 0);
  int code = posted.isPosted() ? posted.wait() : -1;
  EXPECT_EQ(code, given.post);
  EXPECT_EQ(daemon_->pollCounter, given.post == -1 ? 7 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchTableDrain,
    ::testing::Values(DrainCase{"RecoveryOffMarks", 0, "false", 0, kDrain | kSwitchTable, 3},
                      DrainCase{"BadAdapterMarks", 1, "true", 0, kDrain | kSwitchTable, 3},
                      DrainCase{"RecoveryOnNoBadAdapterOnlyReports", 0, "true", 0, 0, 3},
                      DrainCase{"AlreadyDrainedChangesNothing", 1, "false", kDrain, kDrain, -1}),
    [](const ::testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.name); });

// The administrator's command runs through the shell and never holds the handler past its limit.
TEST_F(SwitchTableErrors, ACommandThatRunsTooLongIsKilled) {
  start_daemon();
  LogCapture log(D_ALWAYS);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Startd::runSwitchTableErrorAction(string(("sleep 30; echo late >> " + action_file()).c_str()), 1), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(log.count_containing("still ran after 1 seconds and was killed."), 1);
  EXPECT_EQ(action_runs(), 0);
  EXPECT_EQ(Startd::runSwitchTableErrorAction(string(("test -t 0 || echo ran >> " + action_file()).c_str()), 5), 0);
  EXPECT_EQ(action_runs(), 1) << "the shell's standard input is not the daemon's";
}

TEST_F(SwitchTableErrors, TheKernelExtensionMailAsksForAReboot) {
  start_daemon();
  LogCapture log(D_STARTD);
  daemon_->KE_ErrorMail();
  std::vector<std::string> sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("Subject: Quarrymill KE Problem\n"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("You will need to reboot the node,\"" + host() + "\", to get the correct Kernel Extension"),
            std::string::npos)
      << sent[0];
  EXPECT_EQ(log.count_containing("Reporting Kernel Extension failure to administrators."), 1);
}

// --- Bad adapters -----------------------------------------------------------------------------------

// The library's switch adapter of the [adapter sw0] stanza (one object per name for the process),
// set back to a good state with no windows bad, and a step of this machine whose switch table uses
// windows 3 and 5 on it, loaded.
class BadAdapters : public SwitchTableErrors {
 protected:
  void TearDown() override {
    if (library_adapter_ != nullptr) {
      library_adapter_->setOpState(QmSwitchAdapter::kOpStateUp);
      library_adapter_->resetBadWindows();
      library_adapter_->rel_ref(nullptr);
    }
    SwitchTableErrors::TearDown();
  }

  void start_with_loaded_table() {
    start_daemon();
    QmConfig* stanza = QmConfig::find_stanza("sw0", 0);
    ASSERT_NE(stanza, nullptr);
    library_adapter_ = QmSwitchAdapter::of_stanza(stanza);
    stanza->rel_ref(nullptr);
    ASSERT_NE(library_adapter_, nullptr);
    library_adapter_->setOpState(QmSwitchAdapter::kOpStateUp);
    library_adapter_->resetBadWindows();
    job_ = make_job(1);
    table_.windows = {3, 5};
    string error;
    ASSERT_EQ(library_adapter_->loadSwitchTable(*step_of(*job_), table_, error), 0) << error.chars();
  }

  int unload() {
    string error;
    return library_adapter_->unloadSwitchTable(*step_of(*job_), table_, error);
  }
  int listed() {
    int count = 0;
    UiList<QmSwitchAdapter>::cursor_t cursor = nullptr;
    while (QmSwitchAdapter* adapter = daemon_->badAdapters.next(cursor)) count += adapter == library_adapter_;
    return count;
  }
  // The references besides the library's table, the test's and the bad list's.
  int references() { return library_adapter_->display_ref(); }

  QmSwitchAdapter* library_adapter_ = nullptr;
  ContextRef<Job> job_;
  QmSwitchTable table_;
};

TEST_F(BadAdapters, AnUnloadOnABadAdapterListsItOnceAndHandlesTheErrorOnce) {
  start_with_loaded_table();
  const int before = references();
  EXPECT_EQ(unload(), 0) << "a good adapter unloads";
  EXPECT_EQ(listed(), 0);
  string error;
  ASSERT_EQ(library_adapter_->loadSwitchTable(*step_of(*job_), table_, error), 0);
  library_adapter_->setOpState(2);
  EXPECT_NE(library_adapter_->loadSwitchTable(*step_of(*job_), table_, error), 0) << "a bad adapter loads nothing";
  EXPECT_EQ(library_adapter_->checkAdapterState(), 1);

  LogCapture log(D_ALWAYS | D_STARTD);
  EXPECT_EQ(unload(), 1);
  EXPECT_EQ(listed(), 1);
  EXPECT_EQ(references(), before + 1);
  EXPECT_EQ(Startd::get_bad_adapters_size(), 1);
  EXPECT_EQ(mails().size(), 1u);
  EXPECT_EQ(action_runs(), 1);

  EXPECT_EQ(unload(), 1);
  EXPECT_EQ(listed(), 1) << "listed once";
  EXPECT_EQ(references(), before + 1) << "one reference";
  EXPECT_EQ(mails().size(), 1u) << "no second mail";
  EXPECT_EQ(action_runs(), 1) << "no second command";
}

// Resumes after recovery need SWITCH_TABLE_ERROR_RECOVERY and exactly the flags of the drain after
// a switch-table error; the poll's restore brings a recovered adapter off the list.
TEST_F(BadAdapters, ARecoveredAdapterResumesTheDrainedDaemon) {
  keywords_["SWITCH_TABLE_ERROR_DRAIN"] = "true";
  keywords_["SWITCH_TABLE_ERROR_RECOVERY"] = "true";
  start_with_loaded_table();
  const int before = references();
  library_adapter_->setOpState(2);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  EXPECT_EQ(unload(), 1);
  ASSERT_TRUE(eventually([&] { return daemon_->starterTable.globalStatus() == (kDrain | kSwitchTable); }));

  daemon_->restoreWindows();
  EXPECT_EQ(listed(), 1) << "still bad: the restore changes nothing";
  EXPECT_EQ(log.count_containing("Resume Startd on Adapter Recovery."), 0);

  library_adapter_->setOpState(QmSwitchAdapter::kOpStateUp);
  daemon_->evaluate_situation();
  EXPECT_EQ(listed(), 0);
  EXPECT_EQ(references(), before);
  EXPECT_EQ(log.count_containing("Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=8704"), 1);
  EXPECT_EQ(log.count_containing("Resume Startd on Adapter Recovery."), 1);
  EXPECT_EQ(daemon_->starterTable.globalStatus(), 0u);
  EXPECT_EQ(daemon_->switchTableErrorHandled.load(), 0) << "the resume lets the next error be handled";
}

struct RecoveryCase {
  const char* name;
  const char* recovery;
  unsigned int flags;
  int resumed;
};

std::ostream& operator<<(std::ostream& out, const RecoveryCase& given) { return out << given.name; }

class AdapterRecoveryResume : public BadAdapters, public ::testing::WithParamInterface<RecoveryCase> {};

// Recovery of an adapter that is not listed, with the list empty, asks for the resume; whether the
// daemon resumes is the starter table's decision.
TEST_P(AdapterRecoveryResume, OfAnAdapterNotListed) {
  const RecoveryCase& given = GetParam();
  keywords_["SWITCH_TABLE_ERROR_RECOVERY"] = given.recovery;
  start_with_loaded_table();
  daemon_->starterTable.Global_Status = given.flags;
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  daemon_->adapterRecovery(library_adapter_);
  EXPECT_EQ(log.count_containing("Called StarterTable::resumeStartdOnAdapterRecovery."), 1);
  EXPECT_EQ(log.count_containing("Resume Startd on Adapter Recovery."), given.resumed);
  EXPECT_EQ(daemon_->starterTable.globalStatus(), given.resumed ? 0u : given.flags);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterRecoveryResume,
    ::testing::Values(RecoveryCase{"DrainedOnTheErrorResumes", "true", kDrain | kSwitchTable, 1},
                      RecoveryCase{"RecoveryOffStays", "false", kDrain | kSwitchTable, 0},
                      RecoveryCase{"AlsoSuspendedStays", "true", kDrain | kSwitchTable | StarterTable::SUSPEND, 0},
                      RecoveryCase{"PlainDrainStays", "true", kDrain, 0}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

TEST_F(BadAdapters, ARecoveryWithAdaptersStillBadAsksForNoResume) {
  keywords_["SWITCH_TABLE_ERROR_RECOVERY"] = "true";
  start_with_loaded_table();
  library_adapter_->setOpState(2);
  unload();
  daemon_->starterTable.Global_Status = kDrain | kSwitchTable;
  QmSwitchAdapter other;
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  daemon_->adapterRecovery(&other);
  daemon_->adapterRecovery(nullptr);
  EXPECT_EQ(log.count_containing("Called StarterTable::resumeStartdOnAdapterRecovery."), 1) << "only the null one";
  EXPECT_EQ(listed(), 1);
}

// The review at a reconfiguration: an adapter still bad handles the error without an adapter (no
// mail; the command only once until a resume); one back in order leaves with its windows reset.
TEST_F(BadAdapters, TheReviewKeepsBadAdaptersAndReleasesRecoveredOnes) {
  keywords_["SWITCH_TABLE_ERROR_RECOVERY"] = "true";
  start_with_loaded_table();
  const int before = references();
  library_adapter_->setOpState(2);
  unload();
  string message;
  library_adapter_->windowFailure({3}, message);
  ASSERT_EQ(mails().size(), 1u);
  ASSERT_EQ(action_runs(), 1);

  EXPECT_EQ(daemon_->reviewWindows(), 1);
  EXPECT_EQ(listed(), 1);
  EXPECT_EQ(mails().size(), 1u) << "no mail";
  EXPECT_EQ(action_runs(), 1) << "no second command until a resume";
  daemon_->starterTable.resume();
  EXPECT_EQ(daemon_->reviewWindows(), 1);
  EXPECT_EQ(mails().size(), 1u);
  EXPECT_EQ(action_runs(), 2) << "after the resume the command runs again";

  library_adapter_->setOpState(QmSwitchAdapter::kOpStateUp);
  daemon_->starterTable.Global_Status = kDrain | kSwitchTable;
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(daemon_->reviewWindows(), 0);
  EXPECT_EQ(listed(), 0);
  EXPECT_EQ(references(), before);
  EXPECT_EQ(library_adapter_->withWindowIds([](QmWindowIds& ids) { return ids.badCount(); }), 0);
  EXPECT_EQ(log.count_containing("Resume Startd on Adapter Recovery."), 1);
  EXPECT_EQ(daemon_->starterTable.globalStatus(), 0u);
}

}  // namespace
