// The fair-share figures, the merged table and the schedds' reports (153) over a socketpair.
#include <float.h>
#include <math.h>
#include <sys/socket.h>
#include <time.h>

#include <vector>

#include <gtest/gtest.h>

#include "CmFixture.h"
#include "LogCapture.h"
#include "MachineFixture.h"
#include "FairShareCmd.h"
#include "GroupRec.h"
#include "UserRec.h"
#include "cmFairShare.h"
#include "qm/FairShare.h"
#include "qm/FileDesc.h"
#include "qm/Stream.h"

namespace {

using FairShareTest = CmTest;

// Sets the static fair-share settings for one scope and puts them back to off at its end, even
// when an ASSERT leaves the test early. Without that, a later test in the same process would start
// with these values.
struct FairShareSettings {
  // Does not work out cpu_per_share. A test calls cmFairShare::addProcessors afterwards, which
  // needs the interval and the shares already set.
  FairShareSettings(int on, int interval, int shares) {
    FairShare::isOn = on;
    FairShare::fair_share_interval = interval;
    FairShare::fair_share_total_shares = shares;
  }
  ~FairShareSettings() {
    FairShare::isOn = 0;
    FairShare::fair_share_interval = 0;
    FairShare::fair_share_total_shares = 0;
    cmFairShare::number_of_processors = 0;
    // DBL_MAX is also what calculateCpuPerShare gives for zero total shares, so the value left
    // behind fits the settings left behind.
    cmFairShare::cpu_per_share = DBL_MAX;
  }
};

TEST_F(FairShareTest, TableIsMadeNamedAndAnswersZeroForAnAbsentKey) {
  ASSERT_NE(central->fair_share_table, nullptr);
  EXPECT_STREQ(central->fair_share_table->name().chars(), "globalCMFairShareHashtable");
  EXPECT_EQ(central->fair_share_table->get_used_shares(string("USER_nobody")), 0);
  EXPECT_EQ(cmFairShare::cpu_per_share, DBL_MAX);
}

TEST_F(FairShareTest, UsedSharesOfAnAbsentKeyAreTracedUnderTheWriteLock) {
  cmFairShareHashtable& table = *central->fair_share_table;
  // Fixes the shape of the empty schedd list: 19 buckets and a load factor of 0.75.
  EXPECT_EQ(table.contributing_schedds.bucket_count(), 19u);
  EXPECT_FLOAT_EQ(table.contributing_schedds.load_factor(), 0.75f);
  LogCapture log(D_LOCKING);
  EXPECT_EQ(table.get_used_shares(string("GROUP_none")), 0);
  // The logged value is the lock's count: 1 while it is open and 0 while the writer holds it, so
  // the release is traced with 0, before the lock opens again.
  const char* lines[] = {
      "FAIRSHARE: int cmFairShareHashtable::get_used_shares(const String&): Attempting to lock FairShareHashtable "
      "globalCMFairShareHashtable for write, value = 1",
      "FAIRSHARE: int cmFairShareHashtable::get_used_shares(const String&): Got FairShareHashtable write lock, value = "
      "0",
      "FAIRSHARE: int cmFairShareHashtable::get_used_shares(const String&): Releasing lock on FairShareHashtable "
      "globalCMFairShareHashtable , value = 0",
  };
  for (const char* line : lines) EXPECT_EQ(log.count_containing(line), 1) << line;
  // The lock is open again and nothing was filed.
  EXPECT_EQ(table.lock_value(), 1);
  // Asking for an unknown key must not insert it; otherwise queries alone would make the table
  // grow.
  EXPECT_EQ(table.recordCount(), 0u);
  EXPECT_EQ(table.contributing_schedds.count(), 0u);
}

TEST_F(FairShareTest, CpuPerShareFollowsProcessorsIntervalAndShares) {
  FairShareSettings settings(1, 2, 100);
  LogCapture log(D_FAIRSHARE);
  cmFairShare::addProcessors(4, string("node1"), nullptr);
  EXPECT_EQ(cmFairShare::number_of_processors, 4);
  // 1200 s x 2 intervals x 4 processors = 9600 s, shared by 100 shares: 96 s each.
  EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, 1200.0 * 2 * 4 / 100);
  EXPECT_EQ(log.count_containing("number_of_processors has been changed from 0 to 4; Machine node1 has 4 processors."), 1);
  EXPECT_EQ(log.count_containing("cpu_per_share has changed from"), 1);
  cmFairShare::calculateCpuPerShare(nullptr);  // unchanged: not logged again
  EXPECT_EQ(log.count_containing("cpu_per_share has changed from"), 1);
  // Without shares there is nothing to divide by. The result is DBL_MAX, a share so large that no
  // usage amounts to one.
  FairShare::fair_share_total_shares = 0;
  cmFairShare::calculateCpuPerShare("test");
  EXPECT_EQ(cmFairShare::cpu_per_share, DBL_MAX);
}

TEST_F(FairShareTest, ShareVariablesOfAStepWithFairShareOn) {
  // SYSPRIO consists of this one variable, so the priority calculated below is the stanza's share
  // count itself.
  ASSERT_TRUE(install("SYSPRIO = UserTotalShares\n", "[user ann]\nfair_shares = 6\n"));
  FairShareSettings settings(1, 1, 10);
  cmFairShare::addProcessors(1, string("node1"), nullptr);
  LogCapture log(D_FULLDEBUG | D_FAIRSHARE);
  cmStep* step = make_step(1);
  // Holds the step for the length of the test; the rel_ref at the end gives this reference back.
  step->get_ref(nullptr);
  step->user_rec = central->do_get_user(const_cast<char*>("ann"));
  EXPECT_EQ(step->calculate_sysprio(), 6);
  EXPECT_EQ(step->UserTotalShares, 6);
  // The merged table has no record of ann, so the lookup gives 0 used shares, while the total
  // still comes from the stanza.
  EXPECT_EQ(step->UserUsedShares, 0);
  EXPECT_EQ(log.count_containing("FAIRSHARE: SYSPRIO for step .1 is 6 "), 1);
  step->rel_ref(nullptr);
}

// --- The merge of the schedds' reports ------------------------------------------------------

// One record of a report: name, type, cpu and time stamp.
struct Sent {
  const char* name;
  int type;
  double cpu;
  int stamp;
};

// Sends schedds' reports through the real transaction and looks at the merged table afterwards.
// With the settings made in SetUp a share is worth 96 s of cpu, the divisor behind the used shares
// expected in these tests.
class FairShareMergeTest : public MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install("", "[user ann]\nfair_shares = 7\n[group staff]\nfair_shares = 3\n"));
    settings_ = std::make_unique<FairShareSettings>(1, 1, 100);
    cmFairShare::addProcessors(8, string("node1"), nullptr);  // 1200 x 1 x 8 / 100 = 96 s per share
    // One reading of the clock for the whole test, so the stamps of different reports differ only
    // by the offsets a test gives them.
    now_ = static_cast<int>(time(nullptr));
  }
  void TearDown() override {
    // Gives back the references of the machines that table_machine collected, before the base
    // class takes its own setup down.
    for (Machine* m : table_machines_) m->rel_ref(nullptr);
    settings_.reset();
    MachineTest::TearDown();
  }

  // A schedd's report from the machine over a socketpair, as the command table hands it to the
  // transaction; answers the acknowledgement the schedd reads (-2 when none arrived). With
  // bad_name the record carries a length no string may have in place of the name.
  int report(Machine* from, const char* table_name, const std::vector<Sent>& records, bool bad_name = false) {
    // Both ends run in this one thread: the request is written in full before the transaction
    // reads it, and the acknowledgement before the schedd's end reads it. This works as long as a
    // report fits in the socket's buffer.
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    QmStream schedd(new FileDesc(fds[0]));
    QmStream daemon(new FileDesc(fds[1]));
    FairShareHashtable table(table_name);
    for (const Sent& r : records) {
      auto* record = new FairShareData(string(r.name), r.cpu, r.stamp, r.type, 0);
      table.do_insert(record->record_key(), record, "test");
    }
    schedd.encode();
    string name = table_name;
    int too_long = 2000000;
    // The order on the wire is the table's name first, then its records. The bad form ends after
    // the integer, so the transaction fails on the name and never gets to a record.
    bool written = bad_name ? schedd.route(too_long) != 0
                            : schedd.route(name) != 0 && table.routeFastPath(schedd, "test") != 0;
    EXPECT_TRUE(written && schedd.endofrecord(1));
    daemon.decode();
    EXPECT_TRUE(daemon.skiprecord());
    {
      // The machine given here, not the name in the stream, says whose contribution the report is;
      // the case that sends the table name "x" from nodeb depends on that.
      SendFairShareDataInboundTransaction received(daemon, from);
      received.do_command();
    }
    // Kept apart from the answers the transaction can send in these tests: -1 for a refusal, 0
    // while fair share is off, otherwise the interval.
    int ack = -2;
    schedd.decode();
    if (!schedd.skiprecord() || !schedd.route(ack)) return -2;
    return ack;
  }

  // A machine of the machine table (found by name) with its schedd state.
  Machine* table_machine(const char* name, int schedd_state) {
    // The machine stays in table_machines_ until TearDown releases it, so a test must not release
    // it itself.
    Machine* m = Machine::get_machine(name);
    m->set_schedd_state(schedd_state);
    table_machines_.push_back(m);
    return m;
  }

  cmFairShareData* merged(const char* key) {
    // The central table holds cmFairShareData records, while do_find returns the base type. The
    // cast keeps a null for an absent key, which callers check.
    return static_cast<cmFairShareData*>(central->fair_share_table->do_find(string(key)));
  }

  std::unique_ptr<FairShareSettings> settings_;
  std::vector<Machine*> table_machines_;
  int now_ = 0;
};

TEST_F(FairShareMergeTest, ReportsMergeAsTheSumOfEachScheddsLatestContribution) {
  cmFairShareHashtable& table = *central->fair_share_table;
  Machine* a = table_machine("nodea", 0);
  // State 3 counts as down. It does not stop nodeb's reports from being merged and matters only to
  // checkSchedds at the end.
  Machine* b = table_machine("nodeb", 3);
  cmMachine* c = machine("nodec");  // outside the machine table
  struct Case {
    Machine* from;
    const char* table_name;
    std::vector<Sent> sent;
    bool bad_name;
    int ack;
    double ann_cpu;  // the merged USER_ann afterwards
    int schedds;
    const char* line;
  };
  const int now = now_;
  // The rows build on each other and cannot be reordered. ann goes 500, then 500 + 300 = 800 with
  // nodeb. nodea's 600 replaces its 500: 900. Its next ann is 100 s older than the one held and is
  // dropped, yet bob of the same report is taken. nodec adds no usage, only itself as third
  // schedd, once however often it reports. Last, nodeb's 400 replaces its 300: 1000.
  const Case cases[] = {
      {a, "nodea", {{"ann", 0, 500.0, now}}, false, 1, 500.0, 1,
       "Add record for USER_ann into globalCMFairShareHashtable for the first time"},
      {b, "nodeb", {{"ann", 0, 300.0, now}}, false, 1, 800.0, 2, "Update existing record USER_ann"},
      {a, "nodea", {{"ann", 0, 600.0, now}}, false, 1, 900.0, 2, "Remove Old Contribution From nodea"},
      {a, "nodea", {{"ann", 0, 50.0, now - 100}, {"bob", 0, 10.0, now}}, false, 1, 900.0, 2,
       "Newly Received Data is Outdated"},
      {c, "nodec", {}, false, 1, 900.0, 3, "Added nodec to contributing_schedds. Number of Schedds = 3"},
      {c, "nodec", {}, false, 1, 900.0, 3, "Added nodec to contributing_schedds. Number of Schedds = 3"},
      {c, "ignored", {}, true, -1, 900.0, 3, "Failed to receive data in  from nodec."},
      {b, "x", {{"ann", 0, 400.0, now}}, false, 1, 1000.0, 3, "Add New Contribution From nodeb"},
  };
  for (const Case& k : cases) {
    LogCapture log(D_ALWAYS | D_FAIRSHARE | D_LOCKING);
    EXPECT_EQ(k.ack, report(k.from, k.table_name, k.sent, k.bad_name)) << k.line;
    ASSERT_NE(nullptr, merged("USER_ann"));
    // Each merge after the first ages the record to now: a few seconds decay it by well under 1%.
    EXPECT_NEAR(k.ann_cpu, merged("USER_ann")->cpu(), k.ann_cpu * 0.01) << k.line;
    // A report counts its sender even when it carries no records, and a second report from the
    // same schedd does not count it twice.
    EXPECT_EQ(static_cast<unsigned int>(k.schedds), table.contributing_schedds.count()) << k.line;
    EXPECT_EQ(1, log.count_containing(k.line)) << k.line;
    EXPECT_EQ(1, log.count_containing("Got SendFairShareDataCmd from " + std::string(k.from->name().chars())));
    // The lock must be open again after each report, the undecodable one included; a lock left
    // held would block the next merge.
    EXPECT_EQ(1, table.lock_value());
  }
  // bob came in the report whose ann was outdated; the first ann had 500 / 96 = 5.2 used shares.
  ASSERT_NE(nullptr, merged("USER_bob"));
  // Compared exactly, since bob was merged once and a first record is taken over without aging.
  EXPECT_EQ(10.0, merged("USER_bob")->cpu());
  EXPECT_EQ(2u, table.recordCount());
  // 1000 / 96 = 10.4, cut to 10. Decay would need about 49 s to bring the cpu below 960 s, so a
  // slow run does not upset this.
  EXPECT_EQ(10, table.get_used_shares(string("USER_ann")));  // 1000 / 96
  // Each merged record keeps a table of its own with one entry per schedd. That is how a newer
  // report can replace just its sender's part of the sum.
  FairShareHashtable* contributions = merged("USER_ann")->scheddContributions;
  EXPECT_STREQ("CM::HashtableForUSER_ann", contributions->name().chars());
  // nodea and nodeb only: nodec is a known schedd but never reported any usage for ann.
  EXPECT_EQ(2u, contributions->recordCount());
  EXPECT_EQ(nullptr, contributions->do_find(string("x")));  // merged under the sender's name
  EXPECT_NE(nullptr, contributions->do_find(string("nodeb")));

  // An unknown key answers 0 and files nothing.
  EXPECT_EQ(0, table.get_used_shares(string("USER_nobody")));
  EXPECT_EQ(2u, table.recordCount());

  // After a clear every schedd that reported is still listed; the one outside the machine table
  // is in neither list, and a schedd state above 0 is down.
  table.clear("test");
  EXPECT_EQ(0u, table.recordCount());
  LogCapture log(D_ALWAYS | D_FAIRSHARE);
  Vector<cmMachine*> up(0, 5);
  Vector<string> down(0, 5);
  EXPECT_EQ(1, table.checkSchedds(up, down));
  ASSERT_EQ(1, up.size());
  EXPECT_EQ(a, up[0]);
  ASSERT_EQ(1, down.size());
  EXPECT_STREQ("nodeb", down[0].chars());
  EXPECT_EQ(1, log.count_containing("FAIRSHARE_WARNING: int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, "
                                    "Vector<String>&): Can't find cmMachine for nodec"));
  // One line for each of the three schedds, so nodec is traced too although no machine is found
  // for it.
  EXPECT_EQ(3, log.count_containing("last sent FairShareData at "));
}

TEST_F(FairShareMergeTest, TheFirstRecordTakesTheScheddsValuesWithoutAging) {
  Machine* a = table_machine("nodea", 0);
  // Ten minutes old, half of the 1200 s decay time, so aging at the merge would show clearly:
  // about 303 s in place of 500.
  int stamp = now_ - 600;
  EXPECT_EQ(1, report(a, "nodea", {{"ann", 0, 500.0, stamp}}));
  cmFairShareData* record = merged("USER_ann");
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(500.0, record->cpu());
  EXPECT_EQ(stamp, record->time_stamp());
  // 500 / 96 = 5.2, and the fraction is dropped.
  EXPECT_EQ(5, record->used_shares);
  EXPECT_EQ(1u, record->scheddContributions->recordCount());
  // Read later, the record is aged to now first: 500 x exp(-600 / 1200) = 303 s, 3 shares.
  EXPECT_EQ(3, central->fair_share_table->get_used_shares(string("USER_ann")));
}

TEST_F(FairShareMergeTest, TheAckIsTheIntervalWhileOnAndZeroWithNothingMergedWhileOff) {
  Machine* a = table_machine("nodea", 0);
  // The acknowledgement carries the interval, so the 1 expected in the other tests is their
  // interval of 1 and not a success flag. The larger value here tells the two apart.
  FairShare::fair_share_interval = 3600;
  EXPECT_EQ(3600, report(a, "nodea", {{"ann", 0, 5.0, now_}}));
  EXPECT_EQ(1u, central->fair_share_table->recordCount());
  // The report is still read and answered while fair share is off, but bob is not filed and the
  // count stays at 1.
  FairShare::isOn = 0;
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(0, report(a, "nodea", {{"bob", 0, 5.0, now_}}));
  EXPECT_EQ(1u, central->fair_share_table->recordCount());
  EXPECT_EQ(1, log.count_containing("FAIRSHARE_WARNING: virtual void SendFairShareDataInboundTransaction::do_command(): "
                                    "Data in nodea from nodea is rejected as Fair Share Scheduling is not on."));
}

TEST_F(FairShareMergeTest, RefusedRecordsAnswerMinusOneAndMergeNothing) {
  Machine* a = table_machine("nodea", 0);
  // A negative cpu, and a type that is neither user (0) nor group (1).
  const std::vector<Sent> refused[] = {{{"ann", 0, -1.0, now_}}, {{"ann", 2, 1.0, now_}}};
  for (const auto& sent : refused) {
    EXPECT_EQ(-1, report(a, "nodea", sent));
    EXPECT_EQ(0u, central->fair_share_table->recordCount());
    // The sender is listed as a contributing schedd although its records were refused, and still
    // only once after the second refusal.
    EXPECT_EQ(1u, central->fair_share_table->contributing_schedds.count());
  }
}

TEST_F(FairShareMergeTest, QueriesGiveTheStanzasSharesAndMakeTheRecordsReportsNamed) {
  Machine* a = table_machine("nodea", 0);
  // Stamped ten seconds back so that the whole numbers below are certain. 960 s decays to about
  // 952 s, 9.9 shares, read as 9; 192 s decays to about 190 s, 1.98 shares, read as 1. With a
  // stamp of now, ann would read 10 or 9 depending on whether a second had passed.
  EXPECT_EQ(1, report(a, "nodea", {{"ann", 0, 960.0, now_ - 10}, {"staff", 1, 192.0, now_ - 10}, {"newcomer", 1, 0.0, now_ - 10}}));
  char newcomer_name[] = "newcomer";
  ASSERT_EQ(nullptr, cm::GroupList.find(newcomer_name));  // known only from the report
  Vector<string> names(0, 5);
  Vector<int> types(0, 5);
  Vector<int> totals(0, 5);
  Vector<int> used(0, 5);
  ASSERT_EQ(3, central->fair_share_table->getQueryData(names, types, totals, used));
  // Entries are matched by name because the order of the table's records is not relied on. The
  // count makes sure that each of the three was met.
  int seen = 0;
  for (int i = 0; i < names.size(); ++i) {
    std::string name = names[i].chars();
    if (name == "ann") {
      EXPECT_EQ(0, types[i]);
      EXPECT_EQ(7, totals[i]);
      EXPECT_EQ(9, used[i]);  // 960 / 96 = 10 when sent, aged ten seconds below it
      ++seen;
    } else if (name == "staff") {
      EXPECT_EQ(1, types[i]);
      EXPECT_EQ(3, totals[i]);
      EXPECT_EQ(1, used[i]);
      ++seen;
    } else if (name == "newcomer") {
      // No stanza gives this group any shares, so its total is 0.
      EXPECT_EQ(0, totals[i]);
      ++seen;
    }
  }
  EXPECT_EQ(3, seen);
  // The group only the report named now has a record of the central manager's.
  EXPECT_NE(nullptr, cm::GroupList.find(newcomer_name));

  Vector<string> users(0, 5);
  Vector<string> groups(0, 5);
  users.insert("nobody");
  groups.insert("staff");
  // The same vectors take the second answer, so the first one's entries have to go before index 0
  // and 1 can mean the listed names.
  names.clear();
  types.clear();
  totals.clear();
  used.clear();
  ASSERT_EQ(2, central->fair_share_table->getQueryData(users, groups, names, types, totals, used));
  // The listed form answers for each name asked, users before groups. nobody has neither a record
  // nor a stanza and still gets an entry, with 0 used shares.
  EXPECT_STREQ("nobody", names[0].chars());
  EXPECT_EQ(0, types[0]);
  EXPECT_EQ(0, used[0]);
  EXPECT_STREQ("staff", names[1].chars());
  EXPECT_EQ(1, types[1]);
  EXPECT_EQ(3, totals[1]);
}

TEST_F(FairShareMergeTest, AgingEveryRecordKeepsTheSumOfTheContributions) {
  Machine* a = table_machine("nodea", 0);
  Machine* b = table_machine("nodeb", 0);
  // The stamp lies one full decay time of 1200 s back, so each 100 s falls to 100 x exp(-1) = 36.8
  // s.
  EXPECT_EQ(1, report(a, "nodea", {{"ann", 0, 100.0, now_ - 1200}}));
  EXPECT_EQ(1, report(b, "nodeb", {{"ann", 0, 100.0, now_ - 1200}}));
  LogCapture log(D_FAIRSHARE);
  central->fair_share_table->update_ALL("test");
  cmFairShareData* record = merged("USER_ann");
  // About 73.6 s. At this level the sum loses some 0.06 s of cpu per second, so the tolerance of
  // 0.5 allows for roughly eight seconds of running time.
  EXPECT_NEAR(200.0 * exp(-1.0), record->cpu(), 0.5);
  double sum = 0;
  for (auto& node : record->scheddContributions->records()) {
    // The contributions must be aged to the same moment as the record. If only the sum decayed,
    // taking a schedd's old contribution out later would subtract too much.
    EXPECT_EQ(record->time_stamp(), node.value->time_stamp());
    sum += node.value->cpu();
  }
  EXPECT_NEAR(record->cpu(), sum, 1e-6);
  EXPECT_EQ(1, log.count_containing("FAIRSHARE: test: Update all records in globalCMFairShareHashtable"));
}

TEST(FairShareShares, IntervalOneEightProcessorsAndAHundredShares) {
  // This test has no fixture, so the settings object alone restores the statics, including the
  // cpu_per_share that is overwritten by hand below.
  FairShareSettings settings(1, 1, 100);
  cmFairShare::addProcessors(8, string("node1"), nullptr);
  EXPECT_DOUBLE_EQ(96.0, cmFairShare::cpu_per_share);
  FairShareData sent(string("ann"), 500.0, 1, FairShareData::USER, 0);
  cmFairShareData record(sent);
  // 500 / 96 = 5.2, cut to 5. The result is also kept in the record, which the next call falls
  // back on.
  EXPECT_EQ(5, record.calculate_used_shares());
  cmFairShare::cpu_per_share = 0.0;  // no processors counted: the last value stays
  EXPECT_EQ(5, record.calculate_used_shares());
}

}  // namespace
