// Fair-share records and tables: keys, aging, the sum of records stamped apart, references and the
// table's fast path with its refusals.
#include <math.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "MachineRecords.h"
#include "qm/ContextRef.h"
#include "qm/FairShare.h"
#include "qm/FairShareHashtable.h"
#include "qm/SubTypes.h"

using machine_test::Record;

namespace {

// Fair share with an interval of one hour: the records decay with a time constant of 1200 s.
struct OneHourInterval {
  // The interval is a static shared by all records in the process. The former value is put back by
  // the destructor, so a test that leaves early through a failed assertion doesn't change the
  // decay for later ones.
  OneHourInterval() : saved(FairShare::fair_share_interval) { FairShare::fair_share_interval = 1; }
  ~OneHourInterval() { FairShare::fair_share_interval = saved; }
  int saved;
};

TEST(FairShareHashtable, NamesAndCreationLine) {
  struct Case {
    const char* given;
    const char* name;
  };
  // A null name is accepted and replaced by "NewTable", which is then also the name in the
  // creation line.
  const Case cases[] = {{"globalCMFairShareHashtable", "globalCMFairShareHashtable"}, {nullptr, "NewTable"}};
  for (const Case& c : cases) {
    LogCapture log(D_FAIRSHARE);
    FairShareHashtable table(c.given);
    EXPECT_STREQ(c.name, table.name().chars());
    const std::string created = std::string("FAIRSHARE: FairShareHashtable ") + c.name + " has been created.";
    EXPECT_EQ(1, log.count_containing(created));
    EXPECT_EQ(0u, table.recordCount());
  }
}

TEST(FairShareData, KeysLogNamesAndHeaderOperations) {
  // The arguments are the name, the cpu, its time stamp, the record type and the further value.
  // The type picks the key's prefix, so a user and a group of the same name don't collide in one
  // table.
  ContextRef<FairShareData> user(new FairShareData(string("ann"), 5.0, 100, FairShareData::USER, 0), "test");
  ContextRef<FairShareData> group(new FairShareData(string("staff"), 5.0, 100, FairShareData::GROUP, 0), "test");
  EXPECT_STREQ("USER_ann", user->record_key().chars());
  EXPECT_STREQ("USER_ann", user->log_name().chars());
  EXPECT_STREQ("GROUP_staff", group->record_key().chars());
  EXPECT_STREQ("GROUP_ann", FairShare::formKey(string("ann"), 1).chars());
  EXPECT_EQ(QM_TYPE_FAIRSHAREDATA, user->sub_type());
  EXPECT_EQ(0, user->matches(nullptr));
  EXPECT_EQ(1, user->enableRoute());
  // The key element holds the bare name without the prefix, unlike record_key. The caller has to
  // deallocate it.
  Element* key = user->key();
  string text;
  key->to_string(text);
  EXPECT_STREQ("ann", text.chars());
  key->deallocate();
  // The copy holds no references and keeps every value.
  FairShareData copy(*group);
  EXPECT_EQ(0, copy.display_ref());
  EXPECT_STREQ("GROUP_staff", copy.record_key().chars());
  EXPECT_EQ(100, copy.time_stamp());
}

TEST(FairShareData, AgingAndSumsOfRecordsStampedApart) {
  OneHourInterval interval;
  FairShareData record(string("ann"), 1000.0, 1000, FairShareData::USER, 0);
  // 1200 s is exactly one time constant, so 1000 falls to 1000 / e, about 367.88.
  record.update(1000 + 1200);
  EXPECT_NEAR(1000.0 * exp(-1.0), record.cpu(), 1e-9);
  EXPECT_EQ(2200, record.time_stamp());
  record.update(2000);  // never back in time
  EXPECT_EQ(2200, record.time_stamp());
  EXPECT_NEAR(1000.0 * exp(-1.0), record.cpu(), 1e-9);

  // plus and minus bring both to the later stamp first, whichever of the two is older.
  FairShareData older(string("ann"), 100.0, 1000, FairShareData::USER, 0);
  FairShareData newer(string("ann"), 50.0, 2200, FairShareData::USER, 0);
  // The older record is the receiver: its 100 ages over 1200 s to about 36.79, and adding 50 gives
  // about 86.79 at stamp 2200.
  older.plus(&newer);
  EXPECT_EQ(2200, older.time_stamp());
  EXPECT_NEAR(100.0 * exp(-1.0) + 50.0, older.cpu(), 1e-9);
  FairShareData late(string("ann"), 10.0, 3400, FairShareData::USER, 0);
  // The receiver is again the older one: 86.79 ages to about 31.93 at stamp 3400, and taking off
  // 10 leaves about 21.93.
  older.minus(&late);
  EXPECT_EQ(3400, older.time_stamp());
  EXPECT_NEAR((100.0 * exp(-1.0) + 50.0) * exp(-1.0) - 10.0, older.cpu(), 1e-9);
  FairShareData big(string("ann"), 1e6, 3400, FairShareData::USER, 0);
  // The stamps are equal, so nothing ages. 21.93 less a million would be negative, and the result
  // stops at 0.
  older.minus(&big);
  EXPECT_EQ(0.0, older.cpu());
}

TEST(FairShareData, ReferencesAreTracedAndTheEqualKeyIsReleased) {
  LogCapture log(D_REFCOUNT);
  auto* first = new FairShareData(string("ann"), 1.0, 1, FairShareData::USER, 0);
  auto* second = new FairShareData(string("ann"), 2.0, 2, FairShareData::USER, 0);
  // The test holds a reference of its own to each record, so both outlive the table and their
  // counts can still be read afterwards.
  first->get_ref("test");
  second->get_ref("test");
  {
    // The inner scope destroys the table before the counts below are checked.
    FairShareHashtable table("t");
    table.do_insert(first->record_key(), first, "fill");
    EXPECT_EQ(2, first->display_ref());
    // The key is equal, so the second record takes the first one's place: the first drops from 2
    // references to 1, and the table still counts one record.
    table.do_insert(second->record_key(), second, "replace");
    EXPECT_EQ(1, first->display_ref());
    EXPECT_EQ(2, second->display_ref());
    EXPECT_EQ(1u, table.recordCount());
    EXPECT_EQ(second, table.do_find(string("USER_ann")));
  }
  EXPECT_EQ(1, first->display_ref());
  EXPECT_EQ(1, second->display_ref());
  EXPECT_EQ(1, log.count_containing("+REF(FAIRSHARE): USER_ann: count incremented to 2, label fill."));
  // Only the second record is released under this label, since the first had already left the
  // table when it was replaced.
  EXPECT_EQ(1, log.count_containing("-REF(FAIRSHARE): USER_ann: count decremented to 1, label t Destructor."));
  first->rel_ref("test");
  second->rel_ref("test");
}

TEST(FairShareHashtable, ClearTracesItsWriteLockAndReleasesEveryRecord) {
  LogCapture log(D_LOCKING | D_FAIRSHARE);
  FairShareHashtable table("t");
  // Nobody else refers to these records, so the table's reference is the last one and clear
  // destroys them, as the destructor line checked below shows.
  table.do_insert(string("USER_a"), new FairShareData(string("a"), 1.0, 1, 0, 0), "fill");
  table.do_insert(string("GROUP_b"), new FairShareData(string("b"), 1.0, 1, 1, 0), "fill");
  table.clear(nullptr);
  EXPECT_EQ(0u, table.recordCount());
  // The lock value is 1 while the lock is free and 0 while the writer holds it, so the final check
  // for 1 shows that it was given back.
  EXPECT_EQ(1, log.count_containing("FAIRSHARE: void FairShareHashtable::clear(const char*): Attempting to lock "
                                    "FairShareHashtable t for write, value = 1"));
  EXPECT_EQ(1, log.count_containing("FAIRSHARE: void FairShareHashtable::clear(const char*): Releasing lock on "
                                    "FairShareHashtable t , value = 0"));
  EXPECT_EQ(1, log.count_containing("FAIRSHARE: GROUP_b: Destructor called."));
  EXPECT_EQ(1, table.lock_value());
}

// Fills a table with n records, half users and half groups.
void fill(FairShareHashtable& table, int n) {
  // For i = 3 the record is GROUP_name3 with a cpu of 1.5, stamp 1003 and further value 3. Every
  // field depends on i, so values mixed up between records would be noticed. With n = 0 the table
  // stays as it is.
  for (int i = 0; i < n; ++i) {
    string name = string("name") + string(static_cast<long long>(i));
    auto* record = new FairShareData(name, 0.5 * i, 1000 + i, i % 2, i);
    table.do_insert(record->record_key(), record, "fill");
  }
}

TEST(FairShareHashtable, FastPathRoundTrips) {
  for (int n : {0, 1, 1000}) {
    FairShareHashtable sent("sent");
    fill(sent, n);
    Record record;
    {
      // A stream made with 0 writes and one made with 1 reads; routeFastPath serves both
      // directions. The writing stream goes out of scope before its bytes are read.
      QmStream out(&record.bytes, 0);
      ASSERT_TRUE(sent.routeFastPath(out, "test"));
    }
    FairShareHashtable received("received");
    // With n = 0 this matters most: the three old records must be gone, not merely overwritten.
    fill(received, 3);  // what a table held before is replaced
    QmStream in(&record.bytes, 1);
    ASSERT_TRUE(received.routeFastPath(in, "test")) << n;
    ASSERT_EQ(static_cast<unsigned int>(n), received.recordCount());
    // With the counts already equal, finding each sent key in the received table leaves no room
    // for an additional record.
    for (auto& node : sent.records()) {
      FairShareData* copy = received.do_find(node.key);
      ASSERT_NE(nullptr, copy) << node.key.chars();
      EXPECT_STREQ(node.value->name().chars(), copy->name().chars());
      EXPECT_EQ(node.value->record_type(), copy->record_type());
      // An exact comparison is right here, because the cpu is carried over without aging or
      // rounding.
      EXPECT_EQ(node.value->cpu(), copy->cpu());
      EXPECT_EQ(node.value->time_stamp(), copy->time_stamp());
      EXPECT_EQ(node.value->further(), copy->further());
    }
  }
}

// A fast-path table written by hand: the count, then each record's words.
struct HandWritten {
  // The number of records the data claims to hold; the test writes one record whatever this says.
  int count;
  const char* name;
  int type;
  double cpu;
  const char* why;
};

TEST(FairShareHashtable, FastPathRefusalsLeaveTheTableEmpty) {
  // Each row spoils a single value and keeps the others valid, so a refusal can only come from
  // that value. In the last row the count says 2 but one record follows, so reading fails after a
  // good record has been taken in.
  const HandWritten cases[] = {
      {1000001, "ann", 0, 1.0, "a count above the cap"},
      {-1, "ann", 0, 1.0, "a negative count"},
      {1, "ann", 2, 1.0, "a type 2"},
      {1, "ann", 0, -1.0, "a cpu of -1"},
      {1, "ann", 0, NAN, "a cpu that is not a number"},
      {1, "ann", 0, INFINITY, "an infinite cpu"},
      {2, "ann", 0, 1.0, "a record cut short"},
  };
  for (const HandWritten& c : cases) {
    Record record;
    {
      QmStream out(&record.bytes, 0);
      // route is also used for reading and may store into its argument, so it gets local copies
      // and not the members of the constant case.
      int count = c.count;
      string name = c.name;
      int type = c.type;
      double cpu = c.cpu;
      int stamp = 5;
      int further = 0;
      ASSERT_TRUE(out.route(count) && out.route(name) && out.route(type) && out.route(cpu) && out.route(stamp) &&
                  out.route(further));
    }
    LogCapture log(D_ALWAYS);
    FairShareHashtable table("t");
    // Two records are present beforehand, so a count of 0 after the refusal shows that the old
    // contents are dropped along with any that were just read.
    fill(table, 2);
    QmStream in(&record.bytes, 1);
    EXPECT_FALSE(table.routeFastPath(in, "test")) << c.why;
    EXPECT_EQ(0u, table.recordCount()) << c.why;
    // Each refusal logs one warning, which carries the label passed to routeFastPath and not the
    // table's name.
    EXPECT_EQ(1, log.count_containing("FAIRSHARE_WARNING: test: ")) << c.why;
  }
}

}  // namespace
