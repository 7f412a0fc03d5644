// Reservations (references, lock, setters, orders, wire form), checkpoint reports, and the CPU
// and multi-chip-module bookkeeping bases.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "ConfigTestSupport.h"
#include "LogCapture.h"
#include "MachineRecords.h"
#include "qm/CkptUpdateData.h"
#include "qm/ContextRef.h"
#include "qm/CpuManager.h"
#include "qm/CpuUsage.h"
#include "qm/Machine.h"
#include "qm/Reservation.h"
#include "qm/Specifications.h"

using machine_test::Record;

namespace {

// Holds a new reservation through a counted reference labelled "test" and names it, since the lock
// traces and the tie-breaking orders both use the id. Tests that need exact reference counts can't
// use it, because the holder has a reference of its own.
struct HeldReservation : ContextRef<Reservation> {
  explicit HeldReservation(const char* id) : ContextRef<Reservation>(new Reservation, "test") {
    get()->set_reservation_id(id);
  }
};

// Gives a reservation values that differ from a new one's, so that a copy or a decoded record that
// loses one shows up. The start time is a parameter so that two reservations filled here can be
// told apart.
void fill(Reservation& r, int start) {
  r.set_owner("alice");
  r.set_group("staff");
  r.set_schedd_host("hostA");
  r.set_submit_host("hostB");
  r.set_reservation_number(7);
  r.setReservationStartTime(start);
  r.setReservationDuration(3600);
  // This must follow setReservationStartTime, which works out the setup time again from the new
  // start. With start 1000 the value kept is 700; in the other order the setter would overwrite
  // it.
  r.set_setup_time(start - 300);
  r.setReservationStatus(Reservation::SETUP);
  r.setModeShared(1);
  r.reserved_nodes().insert("node1");
  r.reserved_nodes().insert("node2");
  r.bound_steps().insert("hostA.3.0");
  r.users().insert("bob");
  r.groups().insert("ops");
  r.reservationLastModifiedBy("root");
}

TEST(Reservation, ReferenceTracesNameTheId) {
  LogCapture log(D_REFCOUNT);
  // A bare pointer instead of HeldReservation: the holder's own reference would shift the counts,
  // and the traces here must show exactly 0 to 1 and back to 0.
  auto* r = new Reservation;
  r->set_reservation_id("hostA.1.r");
  r->get_ref("path");
  // A null label is allowed and is traced as the word NULL.
  r->rel_ref(nullptr);
  EXPECT_EQ(log.count_containing("+REF(RES): hostA.1.r: count incremented to 1, label path.\n"), 1);
  EXPECT_EQ(log.count_containing("-REF(RES): hostA.1.r: count decremented to 0, label NULL.\n"), 1);
}

TEST(Reservation, SettersTakeTheReservationLockWithItsTraces) {
  HeldReservation r("hostA.2.r");
  LogCapture log(D_LOCKING);
  r->setReservationDuration(60);
  EXPECT_EQ(r->duration(), 60);
  // The traces carry the setter's full signature, so a changed parameter or return type changes
  // the expected text as well.
  const char* signature = "void Reservation::setReservationDuration(int)";
  std::string s = signature;
  // The value traced is 1 while the lock is free and 0 while a writer holds it. The release line
  // still says 0 because it is written before the lock is given up.
  EXPECT_EQ(log.count_containing("RES: " + s + ": Attempting to lock Reservation hostA.2.r for write, value = 1\n"), 1);
  EXPECT_EQ(log.count_containing("RES: " + s + ": Got Reservation write lock, value = 0\n"), 1);
  EXPECT_EQ(log.count_containing("RES: " + s + ": Releasing lock on Reservation hostA.2.r , value = 0\n"), 1);
  // A reader leaves the value at 1, unlike a writer. The attempt also starts from 1, which shows
  // that the setter above gave its write lock back.
  r->contextReadLock();
  r->contextUnLock();
  EXPECT_EQ(log.count_containing("Attempting to lock Reservation hostA.2.r for read, value = 1\n"), 1);
  EXPECT_EQ(log.count_containing("Got Reservation read lock, value = 1\n"), 1);
}

TEST(Reservation, SettersChangeTheirFieldOnly) {
  HeldReservation r("hostA.3.r");
  r->setModeShared(1);
  r->setModeRemoveOnIdle(1);
  // The modes are separate bits: 1 for shared and 2 for remove on idle give 3, and clearing shared
  // leaves 2. A setter that assigned the whole mode would lose the other bit.
  EXPECT_EQ(r->mode(), Reservation::MODE_SHARED | Reservation::MODE_REMOVE_ON_IDLE);
  r->setModeShared(0);
  EXPECT_EQ(r->mode(), Reservation::MODE_REMOVE_ON_IDLE);
  r->incrementReservationUpdateCount();
  r->setReservationModificationTime(500);
  // The count is 2 after a single call of the increment, so it can't be read as the number of
  // those calls. After setReservationAttributes it is 0, as a later test checks.
  EXPECT_EQ(r->update_count(), 2);
  EXPECT_EQ(r->modification_time(), 500);
  r->setActualReservationStartTime(10);
  r->setActualReservationEndTime(20);
  EXPECT_EQ(r->actual_start_time(), 10);
  EXPECT_EQ(r->actual_end_time(), 20);
  // -1 and 6 lie just outside the states 0 to 5, and 99 is far outside. The setter returns 0 for
  // them and leaves the state as it was; a state it accepts returns 1.
  for (int state : {-1, 6, 99}) {
    EXPECT_EQ(r->setReservationStatus(state), 0) << state;
    EXPECT_EQ(r->state(), Reservation::WAITING) << state;
  }
  EXPECT_EQ(r->setReservationStatus(Reservation::COMPLETE), 1);
  EXPECT_EQ(r->state(), Reservation::COMPLETE);
}

// A copy carries every value, is read under the source's read lock and owns lists of its own.
TEST(Reservation, ACopyCarriesEveryValueReadUnderTheSourcesLock) {
  HeldReservation source("hostA.5.r");
  fill(*source, 1000);
  // On a bit array += switches on the bit of that number, so this sets bit 3, which the copy is
  // asked for below.
  source->machine_bits() += 3;
  // Capturing starts after fill, whose setters write lock traces of their own, so that the log
  // holds just what the copy does.
  LogCapture log(D_LOCKING);
  Reservation copy(*source);
  // Exactly one read lock is expected around the whole copy. Locking for each field would let a
  // writer in between and leave the copy with a mix of old and new values.
  EXPECT_EQ(log.count_containing("Attempting to lock Reservation hostA.5.r for read, value = 1\n"), 1);
  EXPECT_EQ(log.count_containing("Releasing lock on Reservation hostA.5.r , value = 1\n"), 1);
  string a, b;
  // Equal text covers what to_string prints. The checks after it ask for single values and list
  // sizes, so a field that the text leaves out is still compared.
  source->to_string(a);
  copy.to_string(b);
  EXPECT_EQ(std::string(a.chars()), std::string(b.chars()));
  EXPECT_EQ(copy.setup_time(), 700);
  EXPECT_EQ(copy.reservation_number(), 7);
  EXPECT_EQ(std::string(copy.submit_host().chars()), "hostB");
  EXPECT_EQ(std::string(copy.last_modified_by().chars()), "root");
  EXPECT_EQ(copy.users().size(), 1);
  EXPECT_EQ(copy.groups().size(), 1);
  EXPECT_TRUE(copy.machine_bits().test(3));
  EXPECT_EQ(copy.canUse("bob"), source->canUse("bob"));
  // The source grows to three nodes after the copy was made; the copy must stay at two, which it
  // can't do if both share one list.
  source->reserved_nodes().insert("node3");
  EXPECT_EQ(copy.reserved_nodes().size(), 2);
  copy.setReservationDuration(60);  // the copy's own lock
  EXPECT_EQ(source->duration(), 3600);
}

TEST(Reservation, OrdersBreakTiesByIdAndPutNullFirst) {
  // The ids run against the times: early has the highest id and late the lowest. A comparison that
  // looked at the id first would therefore get the start time cases wrong.
  HeldReservation early("hostA.9.r"), late("hostA.1.r"), same_start("hostA.5.r");
  early->setReservationStartTime(100);
  early->setReservationDuration(1000);  // ends at 1100
  late->setReservationStartTime(200);
  late->setReservationDuration(100);  // ends at 300
  same_start->setReservationStartTime(100);
  same_start->setReservationDuration(200);  // ends at 300
  // Each row gives a comparison function, its two arguments and the sign expected. The arguments
  // go through void pointers, so the compiler can't catch an object of the wrong type.
  struct Case {
    int (*compare)(void*, void*);
    Reservation* a;
    Reservation* b;
    int sign;
  } cases[] = {
      {reservation_start_time_compare, early.get(), late.get(), -1},
      {reservation_start_time_compare, late.get(), early.get(), 1},
      {reservation_start_time_compare, same_start.get(), early.get(), -1},  // equal start: "5" < "9"
      {reservation_start_time_compare, early.get(), early.get(), 0},
      {reservation_end_time_compare, late.get(), early.get(), -1},
      {reservation_end_time_compare, late.get(), same_start.get(), -1},  // equal end: "1" < "5"
      {reservation_end_time_compare, nullptr, late.get(), -1},
      {reservation_end_time_compare, late.get(), nullptr, 1},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    int result = c.compare(c.a, c.b);
    // Only the sign counts, as a comparison may return any size of number. A result of 7 becomes 1
    // - 0 = 1, and -4 becomes 0 - 1 = -1.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << "case " << i;
  }
  string key("hostA.5.r");
  // This comparison takes a reservation first and a pointer to an id string second, not two
  // reservations. Swapping the arguments would compile all the same, because both are void
  // pointers.
  EXPECT_EQ(reservation_id_compare(same_start.get(), &key), 0);
  EXPECT_LT(reservation_id_compare(late.get(), &key), 0);
  EXPECT_GT(reservation_id_compare(early.get(), &key), 0);
}

TEST(Reservation, TravelsWholeAndATruncatedRecordChangesNothing) {
  HeldReservation sender("hostA.7.r");
  fill(*sender, 10000);
  Record record;
  ASSERT_TRUE(machine_test::encode(sender.get(), record));

  // With a null target decode makes the object itself and hands it back through the reference.
  // With an object given, as in the loop below, it fills that one.
  Element* made = nullptr;
  ASSERT_TRUE(machine_test::decode(record.bytes, made));
  ContextRef<Reservation> got("test");
  // The cast yields null if the record produced another kind of object, so the pointer is checked
  // before anything is read through it.
  got.reset(dynamic_cast<Reservation*>(made));
  ASSERT_NE(got.get(), nullptr);
  EXPECT_EQ(got->sub_type(), 100);
  // The snapshots compare the two as a whole; the single values after them guard against both
  // sides being wrong in the same way.
  EXPECT_EQ(machine_test::snapshot(got.get()), machine_test::snapshot(sender.get()));
  EXPECT_STREQ(got->owner().chars(), "alice");
  EXPECT_EQ(got->state(), Reservation::SETUP);
  EXPECT_EQ(got->start_time(), 10000);
  // 9700 is 10000 - 300, the setup time fill set. Had the receiver worked it out again from the
  // start time, it would differ.
  EXPECT_EQ(got->setup_time(), 9700);
  EXPECT_EQ(machine_test::joined(got->reserved_nodes()), "node1 node2");
  EXPECT_EQ(machine_test::joined(got->bound_steps()), "hostA.3.0");

  HeldReservation live("hostA.7.r");
  // The live object starts at 50 while the record says 10000, so a value taken from a cut record
  // changes the snapshot.
  fill(*live, 50);
  const std::string before = machine_test::snapshot(live.get());
  // Each length from 0 to one byte short of the whole is tried. Decoding must fail and leave the
  // object as it was, so values may not be applied for good before the record has been read to its
  // end.
  for (int cut = 0; cut < record.bytes.dsize; ++cut) {
    // decode takes the pointer by reference and may change it, so each pass starts with a fresh
    // one.
    Element* target = live.get();
    ASSERT_FALSE(machine_test::decode(record.prefix(cut), target)) << cut;
    ASSERT_EQ(machine_test::snapshot(live.get()), before) << cut;
  }
}

TEST(Reservation, AStateOutsideTheStatesIsNotTaken) {
  HeldReservation r("hostA.8.r");
  r->setReservationStatus(Reservation::ACTIVE);
  // insert sets a value by its specification code, a different way in than setReservationStatus,
  // so the range has to be kept here too. 9 lies beyond the last state, 5, and ACTIVE stays.
  r->insert(SpecReservationState, Element::allocate_int(9));
  EXPECT_EQ(r->state(), Reservation::ACTIVE);
  r->insert(SpecReservationState, Element::allocate_int(Reservation::CANCEL));
  EXPECT_EQ(r->state(), Reservation::CANCEL);
}

TEST(Reservation, SelectionMatchesEveryListGivenAndNothingWithoutLists) {
  HeldReservation held("hostA.7.r");
  Reservation& r = *held.get();
  r.set_owner("alice");
  r.set_group("staff");
  r.reserved_nodes().insert("node1.example.net");
  r.reserved_nodes().insert("node2.example.net");
  // An empty vector means that the caller gave no list of that kind, which differs from a list
  // that doesn't match.
  struct Case {
    const char* name;
    std::vector<const char*> users, groups, hosts;
    int selected;
  };
  // One match is enough within a list, but every list that is given must match: users {bob, alice}
  // select alice's reservation, while alice together with group ops does not. Host names match in
  // short form and in either case, whereas user names are compared exactly. With no list at all
  // nothing is selected, so an empty request can't pick every reservation.
  const Case cases[] = {
      {"owner alone", {"bob", "alice"}, {}, {}, 1},
      {"another user", {"bob"}, {}, {}, 0},
      {"user names compared exactly", {"Alice"}, {}, {}, 0},
      {"group alone", {}, {"staff"}, {}, 1},
      {"another group", {}, {"ops"}, {}, 0},
      {"a short host name against a full reserved name", {}, {}, {"node2"}, 1},
      {"the full host name", {}, {}, {"NODE1.example.net"}, 1},
      {"a host not reserved", {}, {}, {"node3"}, 0},
      {"owner and group", {"alice"}, {"staff"}, {}, 1},
      {"owner but another group", {"alice"}, {"ops"}, {}, 0},
      {"group and a host not reserved", {}, {"staff"}, {"node3"}, 0},
      {"all empty", {}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vector<string> users(0, 5), groups(0, 5), hosts(0, 5);
    for (const char* u : c.users) users.insert(u);
    for (const char* g : c.groups) groups.insert(g);
    for (const char* h : c.hosts) hosts.insert(h);
    EXPECT_EQ(r.selectReservation(users, groups, hosts), c.selected);
  }
}

// Who may use a reservation: its owner, its users, and the members of its groups by the
// administration file (a user's default group, or a group's include_users).
TEST(Reservation, CanUseTheOwnerItsUsersAndTheMembersOfItsGroups) {
  // carol belongs to ops only through her default group and erin to lab only through
  // include_users, so each way of membership is tried by itself. dave has both: his default group
  // is lab, and night includes him.
  qm_config_test::ConfigFiles files("",
                                    "[user carol]\ndefault_group = ops\n"
                                    "[user dave]\ndefault_group = lab\n"
                                    "[group ops]\n"
                                    "[group lab]\ninclude_users = erin frank\n"
                                    "[group night]\ninclude_users = dave\n");
  std::string error;
  // The configuration has to be in force before canUse is called, because the membership of groups
  // is looked up there and not in the reservation.
  ASSERT_TRUE(files.install(&error)) << error;
  struct Case {
    const char* name;
    std::vector<const char*> users, groups;
    const char* who;
    int allowed;
  };
  // A user without a stanza counts as a member of No_Group, so zoe is let in where that name is
  // listed. An empty user name is refused even then.
  const Case cases[] = {
      {"the owner with empty lists", {}, {}, "alice", 1},
      {"another user with empty lists", {}, {}, "bob", 0},
      {"a user on users", {"bob"}, {}, "bob", 1},
      {"user names compared exactly", {"bob"}, {}, "Bob", 0},
      {"a user whose default group is listed", {}, {"ops"}, "carol", 1},
      {"a user named by a listed group's include_users", {}, {"lab"}, "erin", 1},
      {"a user of an unlisted group", {}, {"ops"}, "erin", 0},
      {"a group that includes the user though his default group is another", {}, {"night"}, "dave", 1},
      {"a user without a stanza in the default group's list", {}, {"No_Group"}, "zoe", 1},
      {"a listed group without a stanza", {}, {"ghosts"}, "bob", 0},
      {"no user at all", {}, {"No_Group"}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reservation for each case, since users and groups are inserted and would otherwise
    // pile up from one row to the next.
    HeldReservation held("hostA.8.r");
    Reservation& r = *held.get();
    r.set_owner("alice");
    // The owning group is kept apart from the groups list that is filled below; the first two
    // cases run with that list empty.
    r.set_group("staff");
    for (const char* u : c.users) r.users().insert(u);
    for (const char* g : c.groups) r.groups().insert(g);
    EXPECT_EQ(r.canUse(string(c.who)), c.allowed);
  }
}

TEST(CkptUpdateData, ProcessDataHandsTheReportToTheHandlerOfItsKind) {
  // Notes which handler ran and returns a number of its own from each, so that the test sees both
  // the choice and that processData passes the handler's result on. The step isn't used, which is
  // why null will do.
  struct Recording : CkptUpdateData {
    std::string called;
    int processCkptStart(Step*) override {
      called = "start";
      return 11;
    }
    int processCkptEnd(Step*) override {
      called = "end";
      return 12;
    }
    int processCkptStartFail(Step*) override {
      called = "fail";
      return 13;
    }
  };
  // ORDER_ERROR and the unknown kind 77 must reach no handler and give 0.
  struct Case {
    int kind;
    const char* handler;
    int result;
  } cases[] = {
      {CkptUpdateData::CKPT_START, "start", 11},
      {CkptUpdateData::CKPT_END, "end", 12},
      {CkptUpdateData::CKPT_START_FAILED, "fail", 13},
      {CkptUpdateData::ORDER_ERROR, "", 0},
      {77, "", 0},
  };
  for (const Case& c : cases) {
    // A new report for each row keeps called empty until a handler runs; otherwise the rows that
    // expect none would see the name from the row before.
    Recording report;
    report.set_kind(c.kind);
    EXPECT_EQ(report.processData(nullptr), c.result) << c.kind;
    EXPECT_EQ(report.called, c.handler) << c.kind;
  }
  CkptUpdateData request;
  EXPECT_EQ(request.sub_type(), 84);
  EXPECT_EQ(request.kind(), CkptUpdateData::CKPT_START);
  request.set_kind(CkptUpdateData::REQUEST);
  // A REQUEST is answered by the base class itself: it returns 1 and sets the response to 1.
  EXPECT_EQ(request.processData(nullptr), 1);
  EXPECT_EQ(request.response(), 1);
  // The base class's own handler gives 0, so a class that doesn't override it reports nothing
  // done.
  EXPECT_EQ(request.processCkptStartFail(nullptr), 0);
}

TEST(CkptUpdateData, TravelsWithEveryValueAndDecodesIntoADaemonsOwnReport) {
  ContextRef<CkptUpdateData> sent(new CkptUpdateData, "test");
  sent->set_step_id("hostA.3.1");
  sent->set_kind(CkptUpdateData::CKPT_END);
  sent->set_start_time(1700000500);
  sent->set_end_time(1700001100);
  sent->set_end_value(4);
  // A negative code checks that the sign survives the journey.
  sent->set_return_code(-2);
  sent->set_wall_clock_used(77);
  sent->set_message("no room");
  sent->set_response(1);
  Record record;
  ASSERT_TRUE(machine_test::encode(sent.get(), record));

  Element* made = nullptr;
  ASSERT_TRUE(machine_test::decode(record.bytes, made));
  // The holder takes the decoded object before the checks, so that it is let go however the test
  // ends.
  ContextRef<CkptUpdateData> plain(dynamic_cast<CkptUpdateData*>(made), "test");
  ASSERT_TRUE(plain);
  EXPECT_EQ(machine_test::snapshot(plain.get()), machine_test::snapshot(sent.get()));

  // A subclass that adds nothing stands in for a daemon's own report class. The record doesn't
  // know this type, so decoding must fill the object given and keep its address instead of making
  // a plain CkptUpdateData.
  struct Own : CkptUpdateData {};
  ContextRef<Own> own(new Own, "test");
  Element* target = own.get();
  ASSERT_TRUE(machine_test::decode(record.bytes, target));
  EXPECT_EQ(target, own.get());
  EXPECT_STREQ(own->step_id().chars(), "hostA.3.1");
  EXPECT_EQ(own->kind(), CkptUpdateData::CKPT_END);
  EXPECT_EQ(own->start_time(), 1700000500);
  EXPECT_EQ(own->end_time(), 1700001100);
  EXPECT_EQ(own->end_value(), 4);
  EXPECT_EQ(own->return_code(), -2);
  EXPECT_EQ(own->wall_clock_used(), 77);
  EXPECT_STREQ(own->message().chars(), "no room");
  EXPECT_EQ(own->response(), 1);
}

// These three add nothing to their bases. Only their type matters: dynamic_cast finds it when the
// object came from a registered allocator and fails when the library made its default.
struct DaemonCpuManager : CpuManager {};
struct DaemonMcmManager : McmManager {};
struct DaemonMcm : QmMcm {};

TEST(CpuManagers, TheLibraryMakesTheRegisteredKinds) {
  // This machine is set up before anything is registered and so shows the default: a manager
  // exists, but not the daemon's kind.
  Machine plain("nodep");
  plain.initDynamicMembers();
  ASSERT_NE(plain.cpuManager(), nullptr);
  EXPECT_EQ(dynamic_cast<DaemonCpuManager*>(plain.cpuManager()), nullptr);

  // The allocators are shared by the whole process and must be registered before
  // initDynamicMembers, which is where a machine gets its managers.
  CpuManager::registerAlloc([]() -> CpuManager* { return new DaemonCpuManager; });
  McmManager::registerAlloc([]() -> McmManager* { return new DaemonMcmManager; });
  QmMcm::registerAlloc([]() -> QmMcm* { return new DaemonMcm; });
  Machine m("nodep");
  m.initDynamicMembers();
  QmMcm* mcm = QmMcm::allocate();
  // The allocators are taken back before the first ASSERT that follows. A failing ASSERT leaves
  // the test at once, and later tests would then still get the daemon kinds.
  CpuManager::registerAlloc(nullptr);
  McmManager::registerAlloc(nullptr);
  QmMcm::registerAlloc(nullptr);

  ASSERT_NE(dynamic_cast<DaemonCpuManager*>(m.cpuManager()), nullptr);
  ASSERT_NE(dynamic_cast<DaemonMcmManager*>(m.mcmManager()), nullptr);
  EXPECT_NE(dynamic_cast<DaemonMcm*>(mcm), nullptr);
  // The manager made by the allocator is tied to its machine; the lambda takes no argument and
  // can't do that itself.
  EXPECT_EQ(m.cpuManager()->machine(), &m);
  EXPECT_EQ(m.cpuManager()->sub_type(), 123);
  EXPECT_EQ(m.mcmManager()->sub_type(), 123);
  EXPECT_EQ(mcm->sub_type(), 125);

  mcm->set_mcmId(2);
  m.mcmManager()->append_mcm(mcm);
  // The lookup goes by the module's id, not its place in the list: the only module is found under
  // 2, and 3 gives null.
  EXPECT_EQ(m.mcmManager()->getMCM(2), mcm);
  EXPECT_EQ(m.mcmManager()->getMCM(3), nullptr);
  // No device of this name was added, and -1 says so, as 0 could be taken for a module id.
  EXPECT_EQ(m.mcmManager()->getDeviceMcmId("mlx0"), -1);
  m.deleteCpuManager();
  // Deleting must also clear the machine's pointer, or callers would go on using a freed manager.
  EXPECT_EQ(m.cpuManager(), nullptr);
}

TEST(CpuUsage, TextListsCpusThenModules) {
  BitArray cpus(8, 0);
  cpus += 0;
  cpus += 5;
  ContextRef<CpuUsage> usage(new CpuUsage(cpus), "test");
  // Each number is followed by a space, the last one included. The word MCM is left out while
  // there are no module ids.
  EXPECT_STREQ(string(*usage.get()).chars(), "0 5 ");
  usage->addMcmIds(3);
  // The vector form appends to the ids already there, so 3 stays in front of 4 and 6.
  usage->addMcmIds(std::vector<int>{4, 6});
  EXPECT_STREQ(string(*usage.get()).chars(), "0 5 MCM 3 4 6 ");
  EXPECT_EQ(usage->mcmIds(), (std::vector<int>{3, 4, 6}));
  EXPECT_TRUE(usage->cpuBArray() == cpus);
}

TEST(Reservation, AttributesOfANewReservationAndItsText) {
  Reservation r;
  Vector<string> users(0, 5);
  users.insert(string("nobody"));
  Vector<string> groups(0, 5);
  // Taken before the call, so the creation time can't be earlier. Comparing with >= lets the clock
  // tick over in between.
  const int before = static_cast<int>(time(nullptr));
  // The first host and the number make up the id, "hostA" and 12 giving "hostA.12.r". The 2 is the
  // mode, which the text below prints as REMOVE_ON_IDLE.
  r.setReservationAttributes(string("hostA"), 12, string("hostB"), string("alice"), string("staff"), 2000000000, 3600,
                             2, users, groups, Reservation::WAITING);
  EXPECT_STREQ(r.reservation_id().chars(), "hostA.12.r");
  EXPECT_EQ(r.setup_time(), 2000000000 - 60);  // no configuration: 60 seconds of setup
  EXPECT_EQ(r.update_count(), 0);
  EXPECT_GE(r.creation_time(), before);
  EXPECT_EQ(r.users().size(), 1);
  r.setReservationStartTime(2000001000);
  // Moving the start takes the setup time along: 2000001000 - 60 = 2000000940.
  EXPECT_EQ(r.setup_time(), 2000001000 - 60);
  r.reserved_nodes().insert(string("n1"));
  r.reserved_nodes().insert(string("n2"));
  string text;
  r.to_string(text);
  const std::string shown = text.chars();
  // Searching backwards from position 0 can match only at the very start, so this checks a prefix.
  // It stops at "start_time = " and leaves the printed form of the time unchecked.
  EXPECT_EQ(shown.rfind("Reservation hostA.12.r\n\t state = WAITING\n\t owner = alice\n\t group = staff\n"
                        "\t schedd_host = hostA\n\t start_time = ",
                        0),
            0u)
      << shown;
  // The line for an empty list keeps the space after its equals sign. Nodes are joined by a comma
  // without a space.
  EXPECT_NE(shown.find("\n\t duration = 3600\n\t mode = REMOVE_ON_IDLE\n\t update_count = 0\n"
                       "\t reserved_nodes = n1,n2\n\t bound_steps = \n"),
            std::string::npos)
      << shown;
}

TEST(Reservation, PrintableNames) {
  // -1 and 6 are the first numbers outside the states at either end; they must give a name too and
  // not read past a table.
  const std::pair<int, const char*> states[] = {{0, "WAITING"}, {3, "ACTIVE_SHARED"}, {5, "COMPLETE"},
                                                {6, "UNDEFINED"}, {-1, "UNDEFINED"}};
  for (const auto& [code, name] : states) EXPECT_STREQ(reservation_state(code), name) << code;
  // Mode 3 is 1 + 2 and prints both names joined by a bar. 4 is a bit without a name and makes the
  // whole mode UNDEFINED.
  const std::pair<int, const char*> modes[] = {
      {0, "DEFAULT"}, {1, "SHARED"}, {2, "REMOVE_ON_IDLE"}, {3, "SHARED|REMOVE_ON_IDLE"}, {4, "UNDEFINED"}};
  for (const auto& [code, name] : modes) EXPECT_STREQ(reservation_mode(code), name) << code;
  // The return codes run downwards from 0. -4, -22 and the positive 1 share the name for an
  // unknown code.
  const std::pair<int, const char*> codes[] = {{0, "RESERVATION_OK"},
                                               {-1, "RESERVATION_LIMIT_EXCEEDED"},
                                               {-3, "RESERVATION_NO_STORAGE"},
                                               {-4, "RESERVATION_UNKNOWN_RC"},
                                               {-13, "RESERVATION_HOST_UNAVAILABLE"},
                                               {-18, "RESERVATION_REQUEST_DATA_NOT_VALID"},
                                               {-21, "RESERVATION_WRONG_STATE"},
                                               {-22, "RESERVATION_UNKNOWN_RC"},
                                               {1, "RESERVATION_UNKNOWN_RC"}};
  for (const auto& [code, name] : codes) EXPECT_STREQ(reservation_rc(code), name) << code;
}

}  // namespace

// The list kinds as one table: replace, add the names not there, remove the names there; a kind
// of the other list changes nothing.
TEST(Reservation, UserAndGroupListChanges) {
  // The last two fields are the lists expected after the change, joined by commas. Each row starts
  // from users alice and bob and group staff.
  struct Case {
    int op;
    std::vector<const char*> names;
    const char* users;
    const char* groups;
  };
  // Kinds 11, 12 and 13 replace, add to and remove from the users; 14, 15 and 16 do the same for
  // the groups. Adding {bob, carol, carol} gives alice,bob,carol, so a name repeated within the
  // request is also added once. Removing the unknown nobody is no error. 10 and 17 lie just
  // outside both ranges and change neither list.
  const Case cases[] = {
      {11, {"carol"}, "carol", "staff"},
      {12, {"bob", "carol", "carol"}, "alice,bob,carol", "staff"},
      {13, {"alice", "nobody"}, "bob", "staff"},
      {14, {"guests", "ops"}, "alice,bob", "guests,ops"},
      {15, {"staff", "ops"}, "alice,bob", "staff,ops"},
      {16, {"staff"}, "alice,bob", ""},
      {10, {"carol"}, "alice,bob", "staff"},
      {17, {"carol"}, "alice,bob", "staff"},
  };
  for (const Case& c : cases) {
    HeldReservation r("hostA.9.r");
    r->users().insert(string("alice"));
    r->users().insert(string("bob"));
    r->groups().insert(string("staff"));
    Vector<string> names(0, 5);
    for (const char* name : c.names) names.insert(string(name));
    LogCapture log(D_LOCKING);
    // Both methods get every kind, so each has to ignore the kinds that belong to the other.
    r->changeUsers(c.op, names);
    r->changeGroups(c.op, names);
    auto joined = [](Vector<string>& list) {
      std::string text;
      for (int i = 0; i < list.size(); ++i) text += (i > 0 ? "," : "") + std::string(list[i].chars());
      return text;
    };
    EXPECT_EQ(joined(r->users()), c.users) << c.op;
    EXPECT_EQ(joined(r->groups()), c.groups) << c.op;
    // The write lock is taken exactly once whatever the kind, even when changeUsers has nothing to
    // change.
    EXPECT_EQ(log.count_containing("RES: void Reservation::changeUsers(int, Vector<string>&): Got Reservation write lock"), 1);
  }
}

TEST(Reservation, RemovedReservedNodesLeaveTheOthersInOrder) {
  HeldReservation r("hostA.10.r");
  for (const char* name : {"a.x", "b.x", "c.x"}) r->reserved_nodes().insert(string(name));
  SimpleVector<string> names(0, 5);
  names.insert(string("b.x"));
  // This name isn't reserved and must be passed over without disturbing the rest.
  names.insert(string("z.x"));
  r->removeReservedNodes(names);
  // An ASSERT, because the lines below index the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(r->reserved_nodes().size(), 2);
  EXPECT_STREQ(r->reserved_nodes()[0].chars(), "a.x");
  EXPECT_STREQ(r->reserved_nodes()[1].chars(), "c.x");
}
