// The machine record: setters, name comparison, reference traces, the table under many threads,
// the item coding with its all-or-nothing decode, adapters and lookups by name.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MachineRecords.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/ContextRef.h"
#include "qm/Expr.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/Node.h"
#include "qm/QmError.h"
#include "qm/Specifications.h"
#include "qm/SubTypes.h"
#include "util/ContextList.h"

using machine_test::Record;

namespace {

// A machine held for one test.
struct HeldMachine : ContextRef<Machine> {
  // A new Machine starts with a reference count of zero, so the reference labelled "test" that
  // this base takes is the first one. The machine has to come from new, because giving up its last
  // reference deletes it; a machine on the stack must not be held this way.
  explicit HeldMachine(const char* name) : ContextRef<Machine>(new Machine(name), "test") {}
};

// Hands back a bare heap pointer with no reference on it yet. The callers pass it on to
// append_adapter or addManagedAdapter, and may go on using the pointer to set further values.
QmAdapter* adapter(const char* name, int kind, const char* network) {
  auto* a = new QmAdapter(kind);
  a->set_adapterName(name);
  a->set_networkType(network);
  return a;
}

// A machine with a value in every kind of item.
void fill(Machine& m, int seed) {
  // The values marked by the seed let two machines be told apart: seed 1 gives "arch1" and 4 CPUs,
  // seed 2 gives "arch2" and 5. The state, level, swap space, speed and level delay are the same
  // for every seed, so a test that needs a difference must not rely on them.
  m.set_architecture("arch" + string(seed));
  m.set_opsys("os" + string(seed));
  m.set_subnet("10.0." + string(seed));
  m.set_startd_state("Running");
  m.set_startd_qmversion("5.1.0." + string(seed));
  m.level("5.1.0.0");
  m.set_cpus(seed + 3);
  m.set_custom_metric(seed * 2);
  m.set_startd_running(seed);
  m.set_startd_enteredstate(1000 + seed);
  // The LL suffix makes this a 64-bit product whatever the seed.
  m.set_disk(1000000LL * seed);
  m.set_real_memory(4096 + seed);
  // 1LL << 33 is 8589934592, which does not fit in 32 bits, so a coding that narrowed the value on
  // its way would be noticed.
  m.set_swap_space(1LL << 33);
  // Multiples of 0.25 are exact in binary: seed 5 gives exactly 1.25, with no rounding to blur a
  // comparison after the round trip.
  m.set_load_average(0.25 * seed);
  m.set_machine_speed(1.5);
  m.set_hierarchical_level_delay(2.5);
  m.set_schedd_state(seed % 2);
  m.get_reservation_list().insert("r" + string(seed));
  m.append_step("hostA.7." + string(seed));
  // The temporary string built for the network type lives until the end of this statement, so the
  // pointer from chars() stays valid for the whole call of adapter().
  m.append_adapter(adapter("en0", QM_TYPE_ADAPTER, ("ethernet" + string(seed)).chars()));
  // Finds the adapter by the name given one line earlier, so it has to follow the append. The
  // added one keeps the state away from zero for seeds from 0 up: seed 1 gives 2, seed 2 gives 3
  // and seed 5 gives 6, the figures the tests below expect.
  m.get_adapter("en0")->setOpState(static_cast<unsigned>(seed + 1));
}

TEST(Machine, IsOneClassOfSubTypeSix) {
  HeldMachine m("node1");
  EXPECT_EQ(m->type(), 17);
  EXPECT_EQ(m->sub_type(), 6);
  EXPECT_STREQ(static_cast<const Machine*>(m.get())->type_name(), "QmMachine");
  // This assignment has no cast, so it compiles only while a Machine pointer converts to a
  // QmMachine pointer by itself.
  QmMachine* as_record = m.get();
  EXPECT_STREQ(as_record->name().chars(), "node1");
}

// NaN is the delicate row: it compares false with every number, so a check written as "refuse when
// value <= 0" would let it through, while "keep when value > 0" turns it away together with zero,
// the negative numbers and minus infinity.
TEST(Machine, HierarchicalLevelDelayKeepsOnlyPositiveValues) {
  struct Case {
    double given;
    double stored;
  } cases[] = {{-1.5, 0}, {0, 0}, {2.5, 2.5}, {1e-9, 1e-9}, {NAN, 0}, {-INFINITY, 0}};
  for (const Case& c : cases) {
    HeldMachine m("node1");
    // Storing 7 first tells a reset from a refusal that leaves the field alone: after -1.5 the
    // delay has to read 0, not 7.
    m->set_hierarchical_level_delay(7);
    m->set_hierarchical_level_delay(c.given);
    EXPECT_EQ(m->hierarchical_level_delay(), c.stored) << c.given;
  }
}

// When at least one name has no domain, only the first labels count, and they must match whole:
// node1 equals node1.example.org but not node10. When both have a domain the full text decides, so
// node1.example differs from node1.example.org. A null name behaves as an empty one.
TEST(Machine, NameCompareMatchesShortAndFullNamesWithoutRegardToCase) {
  struct Case {
    const char* machine;
    const char* name;
    int equal;
  } cases[] = {
      {"node1.example.org", "NODE1.Example.ORG", 1},
      {"node1", "node1.example.org", 1},
      {"node1.example.org", "Node1", 1},
      {"node1", "NODE1", 1},
      {"node1.a.org", "node1.b.org", 0},          // two full names compare in full
      {"node1.example", "node1.example.org", 0},
      {"node1", "node2.example.org", 0},
      {"node10", "node1.example.org", 0},
      {"node1", "node10", 0},
      {"node1.", "node1", 1},                      // the first label of "node1." is node1
      {"", "", 1},
      {nullptr, "", 1},
      {nullptr, "node1", 0},
  };
  // Each pair is compared in both directions, since a comparison that depended on which side
  // carries the domain could pass one way and fail the other.
  for (const Case& c : cases) {
    int result = Machine::nameCompare(c.machine, c.name);
    // Streaming a null char pointer is undefined, so a null machine name is replaced by a word.
    // The name column has no null row and is streamed as it is.
    EXPECT_EQ(result == 0, c.equal == 1) << (c.machine ? c.machine : "null") << " vs " << c.name;
    EXPECT_EQ(Machine::nameCompare(c.name, c.machine) == 0, c.equal == 1) << "reversed " << c.name;
  }
  // Unequal names order like a case-insensitive comparison, so that the result sorts.
  EXPECT_LT(Machine::nameCompare("alpha", "Beta.example.org"), 0);
  // Case has to be folded for the order too, not just for equality. By bytes, 'B' (66) comes
  // before 'a' (97), which would turn the sign of the alpha and Beta pair above.
  EXPECT_GT(Machine::nameCompare("gamma.example.org", "BETA"), 0);
  // node1 is a proper prefix of node10, and the shorter name sorts first.
  EXPECT_LT(Machine::nameCompare("node1", "node10"), 0);
}

TEST(Machine, ReferenceTracesNeedBothRefcountAndMachineFlags) {
  struct Case {
    DebugMask flags;
    int traced;
  } cases[] = {{D_REFCOUNT, 0}, {D_MACHINE, 0}, {D_REFCOUNT | D_MACHINE, 1}};
  // The capture is built anew for each set of flags and before the machine, so the counts below
  // cover exactly one get_ref and one rel_ref.
  for (const Case& c : cases) {
    LogCapture log(c.flags);
    auto* m = new Machine("m-trace");
    // The first reference takes the count from 0 to 1, which is the figure the +REF line must
    // show.
    m->get_ref("the test");
    m->rel_ref(nullptr);  // deletes the machine; the name was copied before
    EXPECT_EQ(log.count_containing("+REF(MACHINE): m-trace: count incremented to 1, label the test.\n"), c.traced)
        << c.flags;
    EXPECT_EQ(log.count_containing("-REF(MACHINE): m-trace: count decremented to 0, label NULL.\n"), c.traced)
        << c.flags;
    // Counts the lines by their common part: two with both flags, none with a single one. This
    // catches a trace line of some other wording that the two exact texts above would miss.
    EXPECT_EQ(log.count_containing("REF(MACHINE)"), 2 * c.traced) << c.flags;
  }
}

// The threads are held at a gate so that their first lookups overlap as closely as possible.
// Started one by one without it, an early thread could finish creating the machine before the next
// one had begun, and a race in the creation would rarely show.
TEST(Machine, GetMachineFromSixteenThreadsMakesOneObject) {
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Sized before the threads start: each thread writes its own element and the vector never grows,
  // so the writes need no lock. The joins below make them visible to this thread.
  std::vector<Machine*> found(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs;
    // the other variables outlive the threads and are captured by reference.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      found[i] = Machine::get_machine("x");
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  // Opened only once all sixteen threads have reported in, so none of them is still starting up.
  go.store(true);
  for (std::thread& t : threads) t.join();
  ASSERT_NE(found[0], nullptr);
  for (Machine* m : found) EXPECT_EQ(m, found[0]);
  // The table's reference and one for each caller.
  EXPECT_EQ(found[0]->display_ref(), kThreads + 1);
  // Gives back one reference for each call of get_machine, since every caller got its own. The
  // table's reference remains and keeps the machine alive for the lookup that follows.
  for (Machine* m : found) m->rel_ref("test");
  // The lookup ignores case, so "X" finds the machine made as "x". The cast is there because the
  // parameter is a pointer to non-const char.
  Machine* again = Machine::find_machine(const_cast<char*>("X"));
  EXPECT_EQ(again, found[0]);
  // find_machine also gives its caller a reference, which has to be returned.
  if (again != nullptr) again->rel_ref("test");
}

// Decoding with a null element pointer makes a new machine, which takes its name from the record.
// The snapshots compare sender and receiver, and the single checks then pin known values for seed
// 5, for instance 5 + 3 = 8 CPUs and 1000000 * 5 = 5000000 of disk, so that the comparison cannot
// pass on two equally empty records.
TEST(Machine, AFullRecordCarriesEveryValue) {
  HeldMachine sender("nodeb");
  fill(*sender, 5);
  Record record;
  ASSERT_TRUE(machine_test::encode(sender.get(), record));
  // decode takes the pointer by reference: null asks for a new object and receives its address,
  // while a pointer to a live machine makes decode work on that machine.
  Element* made = nullptr;
  ASSERT_TRUE(machine_test::decode(record.bytes, made));
  ContextRef<Machine> got("test");
  got.reset(dynamic_cast<Machine*>(made));
  ASSERT_NE(got.get(), nullptr);
  EXPECT_EQ(machine_test::snapshot(got.get()), machine_test::snapshot(sender.get()));
  EXPECT_STREQ(got->name().chars(), "nodeb");
  EXPECT_EQ(got->cpus(), 8);
  EXPECT_EQ(got->disk(), 5000000);
  EXPECT_EQ(got->swap_space(), 1LL << 33);
  EXPECT_DOUBLE_EQ(got->load_average(), 1.25);
  EXPECT_DOUBLE_EQ(got->hierarchical_level_delay(), 2.5);
  EXPECT_STREQ(got->startd_qmversion().chars(), "5.1.0.5");
  EXPECT_EQ(machine_test::joined(got->get_reservation_list()), "r5");
  EXPECT_EQ(machine_test::joined(got->step_list()), "hostA.7.5");
  ASSERT_EQ(got->adapterCount(), 1);
  EXPECT_STREQ(got->get_adapter("en0")->networkType().chars(), "ethernet5");
  EXPECT_EQ(got->get_adapter("en0")->opState(), 6u);
}

// Decoding into a live machine is all or nothing. Every proper prefix of the record, from 0 bytes
// to one byte short, must be refused without a trace, even when the cut falls after many complete
// items. So no item may be applied before the whole record has been read.
TEST(Machine, ATruncatedRecordLeavesALiveMachineAsItWas) {
  HeldMachine sender("nodeb");
  fill(*sender, 2);
  sender->append_adapter(adapter("en1", QM_TYPE_SWITCH_ADAPTER, "ib"));
  Record record;
  ASSERT_TRUE(machine_test::encode(sender.get(), record));

  HeldMachine live("nodeb");
  fill(*live, 1);
  // The pointer is kept to show later that the adapter object itself stays, not just one of the
  // same name. Others may hold such a pointer while a report arrives.
  QmAdapter* en0 = live->get_adapter("en0");
  const std::string before = machine_test::snapshot(live.get());
  for (int cut = 0; cut < record.bytes.dsize; ++cut) {
    // Set again in each round because decode can write to the pointer it is given.
    Element* target = live.get();
    ASSERT_FALSE(machine_test::decode(record.prefix(cut), target)) << cut;
    ASSERT_EQ(machine_test::snapshot(live.get()), before) << "after a record cut at " << cut;
    // 2 is the state from seed 1. It is checked apart from the snapshot and through the old
    // pointer, so it also covers an adapter changed in place before the record was refused.
    ASSERT_EQ(en0->opState(), 2u) << "after a record cut at " << cut;
  }
  // The whole record arrives: the values change, the adapter of the same name in place.
  Element* target = live.get();
  ASSERT_TRUE(machine_test::decode(record.bytes, target));
  EXPECT_EQ(machine_test::snapshot(live.get()), machine_test::snapshot(sender.get()));
  EXPECT_EQ(live->get_adapter("en0"), en0);
  EXPECT_STREQ(en0->networkType().chars(), "ethernet2");
  EXPECT_EQ(en0->opState(), 3u);
  // Only the sender had en1, so the receiver has to make it, and with the kind it was sent with
  // rather than as a plain adapter.
  ASSERT_NE(live->get_adapter("en1"), nullptr);
  EXPECT_TRUE(live->get_adapter("en1")->isType(QM_TYPE_SWITCH_ADAPTER));
}

// A live machine keeps its own name while the other items of the record are still applied: the 12
// CPUs arrive, the name "other" does not. The name in a record counts only when the decode makes a
// new machine.
TEST(Machine, ADecodedNameNeverRenamesAMachine) {
  HeldMachine sender("other");
  sender->set_cpus(12);
  Record record;
  ASSERT_TRUE(machine_test::encode(sender.get(), record));
  HeldMachine live("nodeb");
  Element* target = live.get();
  ASSERT_TRUE(machine_test::decode(record.bytes, target));
  EXPECT_STREQ(live->name().chars(), "nodeb");
  EXPECT_EQ(live->cpus(), 12);
}

TEST(Machine, TheAdapterReportFlagSendsTheNameAndAdaptersOnly) {
  HeldMachine sender("nodeb");
  fill(*sender, 3);
  Record record;
  // The flag narrows what the sender encodes. The filled machine has 6 CPUs, an architecture and a
  // reservation, yet the receiver sees none of them and keeps the values of a new machine.
  ASSERT_TRUE(machine_test::encode(sender.get(), record, Machine::kAdapterReportFlag));
  Element* made = nullptr;
  ASSERT_TRUE(machine_test::decode(record.bytes, made));
  ContextRef<Machine> got("test");
  got.reset(dynamic_cast<Machine*>(made));
  ASSERT_NE(got.get(), nullptr);
  EXPECT_STREQ(got->name().chars(), "nodeb");
  ASSERT_EQ(got->adapterCount(), 1);
  // Seed 3 gives state 4: the adapter comes with its values, not just its name.
  EXPECT_EQ(got->get_adapter("en0")->opState(), 4u);
  EXPECT_EQ(got->cpus(), 0);
  EXPECT_EQ(got->architecture().length(), 0);
  EXPECT_EQ(got->get_reservation_list().size(), 0);
}

// The list picks items by their code. The name travels although its code is not in the list,
// because a receiver needs it to make the machine.
TEST(Machine, AWantedCodesListSendsThoseItemsAndTheName) {
  HeldMachine sender("nodeb");
  fill(*sender, 4);
  Vector<int> wanted(0, 5);
  wanted.insert(SpecMachineCpus);
  // fill sets no features, so this asks for an item that is empty at the sender. The record must
  // still decode, and the CPU count sent with it must still arrive as 4 + 3 = 7.
  wanted.insert(SpecMachineFeatureList);
  Record record;
  ASSERT_TRUE(machine_test::encode(sender.get(), record, 0, &wanted));
  Element* made = nullptr;
  ASSERT_TRUE(machine_test::decode(record.bytes, made));
  ContextRef<Machine> got("test");
  got.reset(dynamic_cast<Machine*>(made));
  ASSERT_NE(got.get(), nullptr);
  EXPECT_STREQ(got->name().chars(), "nodeb");
  EXPECT_EQ(got->cpus(), 7);
  EXPECT_EQ(got->disk(), 0);
  EXPECT_EQ(got->adapterCount(), 0);
  EXPECT_EQ(got->get_reservation_list().size(), 0);
}

TEST(Machine, DecodedMachinesAreTheDaemonsSubclass) {
  struct DaemonMachine : Machine {};
  HeldMachine sender("nodec");
  Record record;
  ASSERT_TRUE(machine_test::encode(sender.get(), record));
  // While this static hook is set, decoding builds its new machines through it, which lets a
  // program receive objects of its own subclass.
  Machine::_allocFcn = []() -> Machine* { return new DaemonMachine; };
  Element* made = nullptr;
  int ok = machine_test::decode(record.bytes, made);
  // The hook is shared by the whole process, so it is cleared before anything is asserted.
  // ASSERT_TRUE returns from the test when it fails, and with the decode inside it a failure would
  // leave the hook set for the tests that follow.
  Machine::_allocFcn = nullptr;
  ASSERT_TRUE(ok);
  ContextRef<Machine> got("test");
  got.reset(dynamic_cast<Machine*>(made));
  EXPECT_NE(dynamic_cast<DaemonMachine*>(got.get()), nullptr);
  EXPECT_STREQ(got->name().chars(), "nodec");
}

// The counters and the class list come from the sender, the expressions stay with the receiver.
// The class "gone" checks that the list is replaced and not merged, and the step ids check that
// each class brings its own, in order.
TEST(Machine, TheRunPolicyTravelsWithItsClassesAndTheReceiverKeepsItsExpressions) {
  HeldMachine sender("nodeb");
  auto* reported = new QmRunpolicy;
  reported->set_max_starters(4);
  reported->set_starters_in_use(2);
  auto* small = new QmRunclass("small", 2);
  small->set_flags(QmRunclass::DRAINED);
  small->set_starters_in_use(2);
  small->step_ids().insert("hosta.example.7.0");
  small->step_ids().insert("hosta.example.8.1");
  reported->append_runclass_list(small);
  reported->append_runclass_list(new QmRunclass("big", 1));
  sender->setCurrentRunpolicy(reported);
  Record record;
  ASSERT_TRUE(machine_test::encode(sender.get(), record));

  // A live machine with a policy of its own: counters and classes are replaced as a whole, the
  // expressions stay.
  HeldMachine live("nodeb");
  auto* own = new QmRunpolicy;
  // The expression must be released with free_expr and not with delete, hence the deleter. The
  // cast takes off the const that the shared pointer adds.
  std::shared_ptr<const Expr> start(scan("START = (LoadAvg < 3)"), [](const Expr* x) { free_expr(const_cast<Expr*>(x)); });
  // Only the start expression is set and the other four stay null. The policy shares ownership, so
  // the local pointer can still be compared after the decode.
  own->set_expressions(start, nullptr, nullptr, nullptr, nullptr);
  own->append_runclass_list(new QmRunclass("gone", 1));
  live->setCurrentRunpolicy(own);
  Element* target = live.get();
  ASSERT_TRUE(machine_test::decode(record.bytes, target));
  QmRunpolicy* got = live->currentRunpolicy();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->max_starters(), 4);
  EXPECT_EQ(got->starters_in_use(), 2);
  // Compares addresses: the receiver keeps the very same expression object, not a copy scanned
  // again.
  EXPECT_EQ(got->start_expr(), start.get());
  ASSERT_EQ(got->runclass_count(), 2);
  EXPECT_EQ(got->get_runclass("gone"), nullptr);
  QmRunclass* arrived = got->get_runclass("small");
  ASSERT_NE(arrived, nullptr);
  EXPECT_EQ(arrived->initiators(), 2);
  EXPECT_EQ(arrived->flags(), QmRunclass::DRAINED);
  EXPECT_EQ(arrived->starters_in_use(), 2);
  // The class points back at the policy that now holds it in the receiver. A pointer left at the
  // sender's policy, or at a temporary one used while decoding, would dangle once that is gone.
  EXPECT_EQ(arrived->policy(), got);
  EXPECT_EQ(machine_test::joined(arrived->step_ids()), "hosta.example.7.0 hosta.example.8.1");
  EXPECT_TRUE(got->get_runclass("big")->step_ids().size() == 0);

  // A machine without a policy sends the null element, which leaves the receiver's alone.
  HeldMachine bare("nodeb");
  Record empty;
  ASSERT_TRUE(machine_test::encode(bare.get(), empty));
  ASSERT_TRUE(machine_test::decode(empty.bytes, target));
  EXPECT_EQ(live->currentRunpolicy(), got);
}

// Attribute names match in any case, as in "DiSk". A fetched value may be a single value or an
// array, and the loop turns both into text so that one table covers them. For "Class" the repeated
// "small" of the policy appears once, at its first place, which gives "small big".
TEST(Machine, FetchByNameAnswersTheExpressionAttributes) {
  HeldMachine m("node9");
  m->set_architecture("x86_64");
  m->set_opsys("Linux");
  m->set_real_memory(4096);
  m->set_disk(123456);
  m->set_load_average(1.5);
  m->set_machine_speed(2.0);
  Element* features = machine_test::string_array({"gpu", "ssd"});
  m->insert(SpecMachineFeatureList, features);
  Element* pools = machine_test::int_array({3, 5});
  m->insert(SpecMachinePoolList, pools);
  auto* policy = new QmRunpolicy;
  policy->append_runclass_list(new QmRunclass("small", 2));
  policy->append_runclass_list(new QmRunclass("big", 1));
  policy->append_runclass_list(new QmRunclass("small", 1));
  m->setCurrentRunpolicy(policy);

  struct Case {
    const char* name;
    const char* text;  // a text, a number's decimal text, or an array's values joined
  } cases[] = {
      {"ARCH", "x86_64"}, {"opsys", "Linux"}, {"MACHINE", "node9"}, {"memory", "4096"},
      {"DiSk", "123456"}, {"LoadAvg", "1.5"}, {"speed", "2"},       {"FEATURE", "gpu ssd"},
      {"pool", "3 5"},    {"Class", "small big"},
  };
  for (const Case& c : cases) {
    Element* value = m->fetch(c.name);
    ASSERT_NE(value, nullptr) << c.name;
    std::string text;
    // Type 13 is an array and element type 55 a string, so only those two go through the joined
    // text; any other array here is read as integers.
    if (value->type() == 13) {
      auto* array = static_cast<ElementArray*>(value);
      text = array->element_type() == 55 ? machine_test::joined(machine_test::values_of<string>(value))
                                         : machine_test::joined(machine_test::values_of<int>(value));
    } else {
      string s;
      value->to_string(s);
      text = s.chars();
    }
    EXPECT_EQ(text, c.text) << c.name;
    // The caller owns what fetch returns and must deallocate it. An unknown name gives null, and
    // then there is nothing to release.
    value->deallocate();
  }
  EXPECT_EQ(m->fetch("NoSuchAttribute"), nullptr);
}

TEST(Machine, TheLocalMachineGetsItsArchitectureAndSystemFromUname) {
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  HeldMachine local("");
  // init fills in the architecture and system only for the host this process runs on, which is why
  // the local host name is passed and the results can be compared with uname.
  local->init(local_host_name());
  EXPECT_STREQ(local->architecture().chars(), names.machine);
  EXPECT_STREQ(local->opsys().chars(), names.sysname);
  // The table builds the local machine the same way.
  Machine* built = Machine::get_machine(names.nodename);
  ASSERT_NE(built, nullptr);
  EXPECT_STREQ(built->architecture().chars(), names.machine);
  EXPECT_STREQ(built->opsys().chars(), names.sysname);
  // get_machine gave this test a reference; the table keeps its own.
  built->rel_ref("test");
  HeldMachine other("");
  // The .invalid domain is reserved and never names a real host, so this cannot be the local
  // machine and both texts must stay empty.
  other->init("elsewhere.invalid");
  EXPECT_EQ(other->architecture().length(), 0);
  EXPECT_EQ(other->opsys().length(), 0);
}

TEST(Machine, TheReservationListTravelsAsAnArrayOfStrings) {
  HeldMachine m("noder");
  m->get_reservation_list().insert("hostA.1.r");
  m->get_reservation_list().insert("hostA.2.r");
  Element* value = m->fetch(SpecMachineReservationList);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->type(), 13);
  EXPECT_EQ(static_cast<ElementArray*>(value)->element_type(), 55);
  EXPECT_EQ(machine_test::joined(machine_test::values_of<string>(value)), "hostA.1.r hostA.2.r");
  value->deallocate();
  // The vector is built for the caller, who owns it; the unique_ptr deletes it even when the check
  // fails.
  std::unique_ptr<Vector<string>> built(m->build_reservation_list());
  EXPECT_EQ(machine_test::joined(*built), "hostA.1.r hostA.2.r");
}

// The resource-set items: support type and CPU set, and the modules with their CPU sets.
void give_resource_sets(Machine& m, int support, int cpus, std::vector<std::pair<int, std::vector<int>>> modules) {
  // Has to come first: the CPU and module managers used below belong to these members, and a
  // machine without them can answer null for its module manager.
  m.initDynamicMembers();
  m.setRSetSupportType(support);
  // The second argument sets every bit, so 8 CPUs give the full set 0 to 7. The set of each module
  // below starts empty and gets its numbers one by one.
  m.cpuManager()->set_availCpus(BitArray(cpus, 1));
  for (const auto& [id, numbers] : modules) {
    QmMcm* mcm = QmMcm::allocate();
    mcm->set_mcmId(id);
    BitArray set(cpus);
    for (int n : numbers) set += n;
    mcm->set_cpus(set);
    m.mcmManager()->append_mcm(mcm);
  }
}

// Each module becomes its id, a colon, its CPU numbers each followed by a space, and a slash, so
// module 1 with CPUs 4 to 7 reads "1:4 5 6 7 /". A machine with no module manager and one with an
// empty list both give the empty text.
std::string module_text(Machine& m) {
  std::string text;
  if (m.mcmManager() == nullptr) return text;
  for (QmMcm* mcm : m.mcmManager()->mcmList()) text += std::to_string(mcm->mcmId()) + ":" + string(mcm->cpus()).chars() + "/";
  return text;
}

TEST(Machine, TheCpuAndModuleSetsTravelWholeOrNotAtAll) {
  HeldMachine sender("noder");
  fill(*sender, 2);
  give_resource_sets(*sender, Machine::RSET_MCM_AFFINITY, 8, {{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}});
  Record record;
  ASSERT_TRUE(machine_test::encode(sender.get(), record));
  HeldMachine live("noder");
  // The receiver starts without resource sets, so a support type or a module that shows up after a
  // cut record can only have come from a decode that applied its items too early.
  for (int cut = 0; cut < record.bytes.dsize; ++cut) {
    Element* target = live.get();
    ASSERT_FALSE(machine_test::decode(record.prefix(cut), target)) << cut;
    ASSERT_EQ(live->rsetSupportType(), Machine::RSET_NONE) << cut;
    ASSERT_EQ(module_text(*live), "") << cut;
  }
  Element* target = live.get();
  ASSERT_TRUE(machine_test::decode(record.bytes, target));
  EXPECT_EQ(live->rsetSupportType(), Machine::RSET_MCM_AFFINITY);
  EXPECT_STREQ(string(live->cpuManager()->availCpusBArray()).chars(), "0 1 2 3 4 5 6 7 ");
  EXPECT_EQ(module_text(*live), "0:0 1 2 3 /1:4 5 6 7 /");
  // A machine of support none (every start daemon of this edition) sends neither.
  HeldMachine plain("nodep");
  // The sender does hold a module here, and the empty text at the receiver shows that the support
  // type alone decides whether it is sent.
  give_resource_sets(*plain, Machine::RSET_NONE, 4, {{0, {0, 1}}});
  Record none;
  ASSERT_TRUE(machine_test::encode(plain.get(), none));
  HeldMachine receiver("nodep");
  target = receiver.get();
  ASSERT_TRUE(machine_test::decode(none.bytes, target));
  EXPECT_EQ(module_text(*receiver), "");
}

// Each row breaks one limit, the first two by exactly one: 1025 modules and 65537 CPUs. The limits
// belong to the receiver. The sender encodes such sets without complaint, so decode has to refuse
// them.
TEST(Machine, AnOversizedOrDisorderedResourceSetRefusesTheReport) {
  struct Case {
    const char* story;
    int support, cpus, modules;
    bool reversed;
  };
  const Case cases[] = {
      {"more than 1,024 modules", Machine::RSET_MCM_AFFINITY, 2048, 1025, false},
      {"a set above 65,536 CPUs", Machine::RSET_CONSUMABLE_CPUS, 65537, 0, false},
      {"ids out of list order", Machine::RSET_MCM_AFFINITY, 8, 2, true},
      {"a support type outside the enumeration", 7, 8, 0, false},
  };
  for (const Case& c : cases) {
    HeldMachine sender("nodex");
    sender->set_cpus(9);
    std::vector<std::pair<int, std::vector<int>>> modules;
    // With two modules and reversed set, the ids come out as 1, 0; otherwise they rise from 0.
    // Each module holds the one CPU numbered like its position, which stays below the CPU count of
    // the row.
    for (int i = 0; i < c.modules; ++i) modules.push_back({c.reversed ? c.modules - 1 - i : i, {i}});
    give_resource_sets(*sender, c.support, c.cpus, modules);
    Record record;
    ASSERT_TRUE(machine_test::encode(sender.get(), record)) << c.story;
    HeldMachine live("nodex");
    live->set_cpus(4);
    Element* target = live.get();
    EXPECT_FALSE(machine_test::decode(record.bytes, target)) << c.story;
    // The record carries 9 CPUs, a good value. It must not be applied either, because one bad item
    // refuses the report as a whole.
    EXPECT_EQ(live->cpus(), 4) << c.story;
    EXPECT_EQ(live->rsetSupportType(), Machine::RSET_NONE) << c.story;
  }
}

// An item whose element has the wrong type is ignored and the old value stays. The delay differs:
// a float is the right type, and it is the value -3 that falls to the rule that only positive
// delays are kept.
TEST(Machine, AMalformedItemChangesNothing) {
  HeldMachine m("nodem");
  m->set_cpus(4);
  m->insert(SpecMachineCpus, Element::allocate_string("many"));
  EXPECT_EQ(m->cpus(), 4);
  m->insert(SpecMachineFeatureList, Element::allocate_int(3));
  EXPECT_EQ(m->feature_list().size(), 0);
  m->insert(SpecMachineAdapters, Element::allocate_int(1));
  EXPECT_EQ(m->adapterCount(), 0);
  m->insert(SpecMachineHierarchicalLevelDelay, Element::allocate_float(-3));
  EXPECT_EQ(m->hierarchical_level_delay(), 0);
}

// Each kind also answers to the more general ones it builds on: a windowed member adapter is a
// member, a switch and a plain adapter, but not a local switch adapter. The table is not
// symmetric, so a plain adapter is none of the special kinds.
TEST(Adapter, TypeTestsFollowTheKinds) {
  const int kinds[] = {QM_TYPE_ADAPTER, QM_TYPE_SWITCH_ADAPTER, QM_TYPE_LOCAL_SWITCH_ADAPTER,
                       QM_TYPE_MEMBER_SWITCH_ADAPTER, QM_TYPE_MEMBER_SWITCH_ADAPTER_WINDOWS};
  // Row: the adapter's kind; columns: isType of each kind above.
  const int expected[5][5] = {
      {1, 0, 0, 0, 0},
      {1, 1, 0, 0, 0},
      {1, 1, 1, 0, 0},
      {1, 1, 0, 1, 0},
      {1, 1, 0, 1, 1},
  };
  for (int row = 0; row < 5; ++row) {
    QmAdapter a(kinds[row]);
    EXPECT_EQ(a.sub_type(), kinds[row]);
    for (int column = 0; column < 5; ++column) {
      EXPECT_EQ(a.isType(kinds[column]), expected[row][column]) << kinds[row] << " as " << kinds[column];
    }
    EXPECT_EQ(a.isType(QM_TYPE_AGGREGATE_ADAPTER), 0);
  }
  // A number that is no known kind makes a plain adapter.
  EXPECT_EQ(QmAdapter(12345).sub_type(), QM_TYPE_ADAPTER);
}

// An aggregate adapter is an adapter manager, which no physical adapter is.
TEST(Adapter, TheAggregateAdapterIsAnAdapterManager) {
  EXPECT_EQ(QmAdapter(QM_TYPE_AGGREGATE_ADAPTER).isType(QM_TYPE_ADAPTER_MANAGER), 1);
  EXPECT_EQ(QmAdapter(QM_TYPE_AGGREGATE_ADAPTER).isType(QM_TYPE_ADAPTER), 0);
  for (int kind : {QM_TYPE_ADAPTER, QM_TYPE_SWITCH_ADAPTER, QM_TYPE_MEMBER_SWITCH_ADAPTER}) {
    EXPECT_EQ(QmAdapter(kind).isType(QM_TYPE_ADAPTER_MANAGER), 0) << kind;
  }
}

// Serving one requirement into a machine usage, and taking a preempted usage back.
TEST(Adapter, ServesARequirementAndTakesItsUsageBack) {
  // The usages hold references on their adapter: it lives on the heap.
  ContextRef<QmAdapter> held(new QmAdapter(QM_TYPE_SWITCH_ADAPTER), "test");
  QmAdapter& adapter = *held.get();
  adapter.set_adapterName(string("sw0"));
  // This requirement decides the usage checked below: US gives user_space 1 and ip 0, and
  // NOT_SHARED gives exclusive 1.
  AdapterReq served(string("sw0"), string("MPI"), AdapterReq::US, AdapterReq::NOT_SHARED, 1, 0);
  AdapterReq other(string("sw7"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 0);
  ContextRef<NodeMachineUsage> usage_held(new NodeMachineUsage, "test");
  NodeMachineUsage& usage = *usage_held.get();
  // A requirement the adapter does not serve, or no machine usage: an error and nothing made.
  for (QmError* refused : {adapter.serviceRequirement(&usage, other, 2, 0), adapter.serviceRequirement(nullptr, served, 2, 0)}) {
    EXPECT_NE(refused, nullptr);
    // A refusal is a heap object that belongs to the caller. A null return means success, so there
    // is nothing to delete in that case.
    delete refused;
  }
  EXPECT_EQ(usage.adapterCount(), 0);
  QmError* none = adapter.serviceRequirement(&usage, served, 2, 0);
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(usage.adapterCount(), 1);
  UiListCursor cursor = nullptr;
  QmAdapterUsage* made = usage.adapters().next(cursor)->attribute;
  EXPECT_EQ(made->user_space, 1);
  EXPECT_EQ(made->ip, 0);
  EXPECT_EQ(made->exclusive, 1);
  EXPECT_EQ(made->instances, 2);
  // The adapter counts usages, not instances: one usage with 2 instances raises the count by 1.
  EXPECT_EQ(adapter.use_count.amount, 1);
  EXPECT_EQ(adapter.exclusive_count.amount, 1);

  // Preempted, the usage's resources went back; the adapter takes it back into use.
  adapter.increaseRealResources(made, 0);
  // The order matters: the resources are given back, the usage is marked as preempted, canTakeBack
  // is asked, and only then does takeBack book it again and clear the mark. The use count has to
  // end at 1; a booking without the earlier return would make it 2.
  adapter.setUsagePreempted(made, 1);
  EXPECT_EQ(adapter.canTakeBack(made), nullptr);
  adapter.takeBack(made, 0, 1);
  EXPECT_EQ(made->preempted, 0);
  EXPECT_EQ(adapter.use_count.amount, 1);
  // A usage of another adapter, or none, is refused with an error.
  ContextRef<QmAdapterUsage> foreign(new QmAdapterUsage, "test");
  foreign->adapter_name = "sw1";
  // The null needs its cast so that both entries of the braced list have the same pointer type.
  for (QmAdapterUsage* u : {foreign.get(), static_cast<QmAdapterUsage*>(nullptr)}) {
    QmError* error = adapter.canTakeBack(u);
    EXPECT_NE(error, nullptr);
    delete error;
  }

  // A placed step holding the usage again: the plain adapter accepts the take, which books it,
  // and the commit changes nothing.
  adapter.increaseRealResources(made, 0);
  EXPECT_EQ(adapter.takeUsage(made, 0), nullptr);
  EXPECT_EQ(adapter.use_count.amount, 1);
  EXPECT_EQ(adapter.exclusive_count.amount, 1);
  adapter.commitUsage(made, 0);
  EXPECT_EQ(adapter.use_count.amount, 1);
  EXPECT_EQ(made->instances, 2);
}

}  // namespace

// The machine as a receiver decodes its full record (null when it does not arrive).
ContextRef<Machine> decoded_copy(Machine* sender) {
  ContextRef<Machine> got("test");
  Record record;
  Element* made = nullptr;
  // The decode runs only after a successful encode, so a failure of either leaves the reference
  // empty, and callers must check it before use.
  if (machine_test::encode(sender, record) && machine_test::decode(record.bytes, made)) {
    got.reset(dynamic_cast<Machine*>(made));
  }
  return got;
}

// What the query command reads of an adapter travels with the machine: the fabric figures of a
// switch adapter and an aggregate adapter with its managed adapters in order.
TEST(Machine, AdapterFabricFiguresAndManagedAdaptersTravel) {
  HeldMachine sender("nodeb");
  QmAdapter* sw = adapter("sn0", QM_TYPE_SWITCH_ADAPTER, "sn_single");
  // The top bit is set, so a coding through a signed or a 32-bit number would change the value.
  sw->set_networkId(0xfedcba9876543210ULL);
  sw->set_windowCount(16);
  sw->set_freeWindows(9);
  sw->set_exclusiveUse(1);
  sw->set_ready(0);
  sw->linkStates().insert(1);
  sw->linkStates().insert(0);
  sw->set_multilinkList("ml0,ml1");
  sw->set_availableMemory(1LL << 40);
  sender->append_adapter(sw);
  QmAdapter* aggregate = adapter("agg0", QM_TYPE_AGGREGATE_ADAPTER, "aggregate");
  EXPECT_EQ(sw->addManagedAdapter(aggregate), 0);  // only an aggregate manages adapters
  // m1 goes in before m0 on purpose: an order by name would swap them, and the last check wants
  // the order of insertion.
  QmAdapter* first = adapter("m1", QM_TYPE_SWITCH_ADAPTER, "sn_all");
  QmAdapter* second = adapter("m0", QM_TYPE_SWITCH_ADAPTER, "sn_all");
  EXPECT_EQ(aggregate->addManagedAdapter(first), 1);
  EXPECT_EQ(aggregate->addManagedAdapter(second), 1);
  sender->append_adapter(aggregate);
  ContextRef<Machine> got = decoded_copy(sender.get());
  ASSERT_NE(got.get(), nullptr);
  QmAdapter* s = got->get_adapter("sn0");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->networkId(), 0xfedcba9876543210ULL);
  EXPECT_EQ(s->windowCount(), 16);
  EXPECT_EQ(s->freeWindows(), 9);
  EXPECT_EQ(s->exclusiveUse(), 1);
  EXPECT_EQ(s->isReady(), 0);
  EXPECT_EQ(s->linkCount(), 2);
  EXPECT_EQ(s->linkConnected(0), 1);
  EXPECT_EQ(s->linkConnected(1), 0);
  // Only links 0 and 1 exist. An index past the end answers "not connected" instead of reading
  // beyond the list.
  EXPECT_EQ(s->linkConnected(2), 0);
  EXPECT_STREQ(s->multilinkList().chars(), "ml0,ml1");
  EXPECT_EQ(s->availableMemory(), 1LL << 40);
  EXPECT_EQ(s->managedAdapters(), nullptr);
  QmAdapter* a = got->get_adapter("agg0");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->isType(QM_TYPE_AGGREGATE_ADAPTER));
  EXPECT_FALSE(a->isType(QM_TYPE_SWITCH_ADAPTER));
  ASSERT_NE(a->managedAdapters(), nullptr);
  std::vector<std::string> names;
  ContextList<QmAdapter>::cursor_t cursor = nullptr;
  // The cursor starts as null, each call of next moves it on, and a null result ends the list.
  for (QmAdapter* m = a->managedAdapters()->next(cursor); m != nullptr; m = a->managedAdapters()->next(cursor)) {
    names.push_back(m->adapterName().chars());
    EXPECT_TRUE(m->isType(QM_TYPE_SWITCH_ADAPTER));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"m1", "m0"}));
}

// The run policy a machine works with travels: max_starters and each class with its configured
// initiators and flags; the receiving machine works with a copy.
TEST(Machine, TheRunPolicyTravelsWithItsClasses) {
  HeldMachine sender("nodeb");
  auto* policy = new QmRunpolicy;
  policy->set_max_starters(3);
  policy->append_runclass_list(new QmRunclass(string("small"), 4));
  auto* drained = new QmRunclass(string("large"), 1);
  drained->set_flags(QmRunclass::DRAINED);
  policy->append_runclass_list(drained);
  sender->setCurrentRunpolicy(policy);
  ContextRef<Machine> got = decoded_copy(sender.get());
  ASSERT_NE(got.get(), nullptr);
  QmRunpolicy* arrived = got->currentRunpolicy();
  ASSERT_NE(arrived, nullptr);
  // The arrived policy must be an object of its own, since sender and receiver release theirs
  // independently.
  EXPECT_NE(arrived, policy);
  EXPECT_EQ(arrived->max_starters(), 3);
  ASSERT_EQ(arrived->runclass_count(), 2);
  QmRunclass* small = arrived->get_runclass(string("small"));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->initiators(), 4);
  EXPECT_EQ(small->flags(), 0);
  EXPECT_EQ(arrived->get_runclass(string("large"))->flags(), QmRunclass::DRAINED);
  EXPECT_EQ(arrived->get_runclass(string("large"))->policy(), arrived);
}
