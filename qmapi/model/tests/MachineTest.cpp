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
#include "qm/ContextRef.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/Specifications.h"
#include "qm/SubTypes.h"
#include "util/ContextList.h"

using machine_test::Record;

namespace {

// A machine held for one test.
struct HeldMachine : ContextRef<Machine> {
  explicit HeldMachine(const char* name) : ContextRef<Machine>(new Machine(name), "test") {}
};

QmAdapter* adapter(const char* name, int kind, const char* network) {
  auto* a = new QmAdapter(kind);
  a->set_adapterName(name);
  a->set_networkType(network);
  return a;
}

// A machine with a value in every kind of item.
void fill(Machine& m, int seed) {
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
  m.set_disk(1000000LL * seed);
  m.set_real_memory(4096 + seed);
  m.set_swap_space(1LL << 33);
  m.set_load_average(0.25 * seed);
  m.set_machine_speed(1.5);
  m.set_hierarchical_level_delay(2.5);
  m.set_schedd_state(seed % 2);
  m.get_reservation_list().insert("r" + string(seed));
  m.append_step("hostA.7." + string(seed));
  m.append_adapter(adapter("en0", QM_TYPE_ADAPTER, ("ethernet" + string(seed)).chars()));
  m.get_adapter("en0")->setOpState(static_cast<unsigned>(seed + 1));
}

TEST(Machine, IsOneClassOfSubTypeSix) {
  HeldMachine m("node1");
  EXPECT_EQ(m->type(), 17);
  EXPECT_EQ(m->sub_type(), 6);
  EXPECT_STREQ(static_cast<const Machine*>(m.get())->type_name(), "QmMachine");
  QmMachine* as_record = m.get();
  EXPECT_STREQ(as_record->name().chars(), "node1");
}

TEST(Machine, HierarchicalLevelDelayKeepsOnlyPositiveValues) {
  struct Case {
    double given;
    double stored;
  } cases[] = {{-1.5, 0}, {0, 0}, {2.5, 2.5}, {1e-9, 1e-9}, {NAN, 0}, {-INFINITY, 0}};
  for (const Case& c : cases) {
    HeldMachine m("node1");
    m->set_hierarchical_level_delay(7);
    m->set_hierarchical_level_delay(c.given);
    EXPECT_EQ(m->hierarchical_level_delay(), c.stored) << c.given;
  }
}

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
  for (const Case& c : cases) {
    int result = Machine::nameCompare(c.machine, c.name);
    EXPECT_EQ(result == 0, c.equal == 1) << (c.machine ? c.machine : "null") << " vs " << c.name;
    EXPECT_EQ(Machine::nameCompare(c.name, c.machine) == 0, c.equal == 1) << "reversed " << c.name;
  }
  // Unequal names order like a case-insensitive comparison, so that the result sorts.
  EXPECT_LT(Machine::nameCompare("alpha", "Beta.example.org"), 0);
  EXPECT_GT(Machine::nameCompare("gamma.example.org", "BETA"), 0);
  EXPECT_LT(Machine::nameCompare("node1", "node10"), 0);
}

TEST(Machine, ReferenceTracesNeedBothRefcountAndMachineFlags) {
  struct Case {
    DebugMask flags;
    int traced;
  } cases[] = {{D_REFCOUNT, 0}, {D_MACHINE, 0}, {D_REFCOUNT | D_MACHINE, 1}};
  for (const Case& c : cases) {
    LogCapture log(c.flags);
    auto* m = new Machine("m-trace");
    m->get_ref("the test");
    m->rel_ref(nullptr);  // deletes the machine; the name was copied before
    EXPECT_EQ(log.count_containing("+REF(MACHINE): m-trace: count incremented to 1, label the test.\n"), c.traced)
        << c.flags;
    EXPECT_EQ(log.count_containing("-REF(MACHINE): m-trace: count decremented to 0, label NULL.\n"), c.traced)
        << c.flags;
    EXPECT_EQ(log.count_containing("REF(MACHINE)"), 2 * c.traced) << c.flags;
  }
}

TEST(Machine, GetMachineFromSixteenThreadsMakesOneObject) {
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<Machine*> found(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      found[i] = Machine::get_machine("x");
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (std::thread& t : threads) t.join();
  ASSERT_NE(found[0], nullptr);
  for (Machine* m : found) EXPECT_EQ(m, found[0]);
  // The table's reference and one for each caller.
  EXPECT_EQ(found[0]->display_ref(), kThreads + 1);
  for (Machine* m : found) m->rel_ref("test");
  Machine* again = Machine::find_machine(const_cast<char*>("X"));
  EXPECT_EQ(again, found[0]);
  if (again != nullptr) again->rel_ref("test");
}

TEST(Machine, AFullRecordCarriesEveryValue) {
  HeldMachine sender("nodeb");
  fill(*sender, 5);
  Record record;
  ASSERT_TRUE(machine_test::encode(sender.get(), record));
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

TEST(Machine, ATruncatedRecordLeavesALiveMachineAsItWas) {
  HeldMachine sender("nodeb");
  fill(*sender, 2);
  sender->append_adapter(adapter("en1", QM_TYPE_SWITCH_ADAPTER, "ib"));
  Record record;
  ASSERT_TRUE(machine_test::encode(sender.get(), record));

  HeldMachine live("nodeb");
  fill(*live, 1);
  QmAdapter* en0 = live->get_adapter("en0");
  const std::string before = machine_test::snapshot(live.get());
  for (int cut = 0; cut < record.bytes.dsize; ++cut) {
    Element* target = live.get();
    ASSERT_FALSE(machine_test::decode(record.prefix(cut), target)) << cut;
    ASSERT_EQ(machine_test::snapshot(live.get()), before) << "after a record cut at " << cut;
    ASSERT_EQ(en0->opState(), 2u) << "after a record cut at " << cut;
  }
  // The whole record arrives: the values change, the adapter of the same name in place.
  Element* target = live.get();
  ASSERT_TRUE(machine_test::decode(record.bytes, target));
  EXPECT_EQ(machine_test::snapshot(live.get()), machine_test::snapshot(sender.get()));
  EXPECT_EQ(live->get_adapter("en0"), en0);
  EXPECT_STREQ(en0->networkType().chars(), "ethernet2");
  EXPECT_EQ(en0->opState(), 3u);
  ASSERT_NE(live->get_adapter("en1"), nullptr);
  EXPECT_TRUE(live->get_adapter("en1")->isType(QM_TYPE_SWITCH_ADAPTER));
}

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
  ASSERT_TRUE(machine_test::encode(sender.get(), record, Machine::kAdapterReportFlag));
  Element* made = nullptr;
  ASSERT_TRUE(machine_test::decode(record.bytes, made));
  ContextRef<Machine> got("test");
  got.reset(dynamic_cast<Machine*>(made));
  ASSERT_NE(got.get(), nullptr);
  EXPECT_STREQ(got->name().chars(), "nodeb");
  ASSERT_EQ(got->adapterCount(), 1);
  EXPECT_EQ(got->get_adapter("en0")->opState(), 4u);
  EXPECT_EQ(got->cpus(), 0);
  EXPECT_EQ(got->architecture().length(), 0);
  EXPECT_EQ(got->get_reservation_list().size(), 0);
}

TEST(Machine, AWantedCodesListSendsThoseItemsAndTheName) {
  HeldMachine sender("nodeb");
  fill(*sender, 4);
  Vector<int> wanted(0, 5);
  wanted.insert(SpecMachineCpus);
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
  Machine::_allocFcn = []() -> Machine* { return new DaemonMachine; };
  Element* made = nullptr;
  int ok = machine_test::decode(record.bytes, made);
  Machine::_allocFcn = nullptr;
  ASSERT_TRUE(ok);
  ContextRef<Machine> got("test");
  got.reset(dynamic_cast<Machine*>(made));
  EXPECT_NE(dynamic_cast<DaemonMachine*>(got.get()), nullptr);
  EXPECT_STREQ(got->name().chars(), "nodec");
}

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
    value->deallocate();
  }
  EXPECT_EQ(m->fetch("NoSuchAttribute"), nullptr);
}

TEST(Machine, TheLocalMachineGetsItsArchitectureAndSystemFromUname) {
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  HeldMachine local("");
  local->init(local_host_name());
  EXPECT_STREQ(local->architecture().chars(), names.machine);
  EXPECT_STREQ(local->opsys().chars(), names.sysname);
  // The table builds the local machine the same way.
  Machine* built = Machine::get_machine(names.nodename);
  ASSERT_NE(built, nullptr);
  EXPECT_STREQ(built->architecture().chars(), names.machine);
  EXPECT_STREQ(built->opsys().chars(), names.sysname);
  built->rel_ref("test");
  HeldMachine other("");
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
  std::unique_ptr<Vector<string>> built(m->build_reservation_list());
  EXPECT_EQ(machine_test::joined(*built), "hostA.1.r hostA.2.r");
}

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
  EXPECT_EQ(QmAdapter(12345).sub_type(), QM_TYPE_ADAPTER);
}

}  // namespace
