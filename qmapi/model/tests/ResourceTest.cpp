// Consumable resources: consuming and releasing for steps, the amounts in use per index, the wire
// form (over a socket and into a live resource), and the lists a machine takes from its stanza,
// the "ALL" mark included.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "RouteOverSocketpair.h"
#include "MachineRecords.h"
#include "ScratchDir.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Machine.h"
#include "qm/Resource.h"
#include "qm/ResourceAmountTime.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"

using machine_test::Record;

namespace {

// Holds a new resource through a counted reference labelled "test". all is the ALL mark and is off
// unless given.
struct HeldResource : ContextRef<QmResource> {
  HeldResource(const char* name, unsigned long long initial, int all = 0)
      : ContextRef<QmResource>(new QmResource(name, initial, all), "test") {}
};

// Sets the shared virtual spaces for one test and puts them back afterwards.
class Spaces {
 public:
  // The old number is saved in the initializer list, which runs before the body overwrites the
  // shared one.
  explicit Spaces(int number) : number_(ResourceAmountTime::numberVirtualSpaces) {
    ResourceAmountTime::numberVirtualSpaces = number;
  }
  ~Spaces() { ResourceAmountTime::numberVirtualSpaces = number_; }

 private:
  int number_;
};

// One entry for each index the resource has an amount for. A resource that was never used gives an
// empty vector, not {0}.
std::vector<unsigned long long> UsedPerIndex(const QmResource& resource) {
  std::vector<unsigned long long> used;
  for (int i = 0; i < resource.usageCount(); ++i) used.push_back(resource.used(i));
  return used;
}

// The amounts planned or in use at index mpl, one for each space from 0 up. The callers ask for 5
// spaces after setting that number with Spaces.
std::vector<long long> VirtualValues(QmResource& resource, int mpl, int spaces) {
  std::vector<long long> values;
  for (int s = 0; s < spaces; ++s) values.push_back(static_cast<long long>(resource.usage(mpl).getVirtual(s)));
  return values;
}

// Writes the list in its own order as "name=initial", with "(ALL)" after a marked resource, for
// example "Licenses=6 Tapes=0(ALL)". One comparison thus checks order, amounts and marks together.
std::string ResourceNames(QmResourceList& list) {
  std::string names;
  UiListCursor cursor = nullptr;
  for (QmResource* r = list.first(cursor); r != nullptr; r = list.next(cursor)) {
    names += std::string(names.empty() ? "" : " ") + r->name().chars() + "=" + std::to_string(r->initial()) +
             (r->all() ? "(ALL)" : "");
  }
  return names;
}

// --- Consuming and releasing -------------------------------------------------------------------------

TEST(QmResource, ReleaseGivesBackWhatEachStepConsumedAtItsIndex) {
  Spaces spaces(5);
  HeldResource licences("Licenses", 10);
  licences->consume(3, "hostA.1.0");
  licences->consume(5, "hostA.2.0");
  licences->consume(2, "hostA.1.0");  // the same step again: one booking of 5
  // This changes the index that later calls of consume book on. What was consumed before stays at
  // index 0.
  ASSERT_EQ(licences->set_mpl_id(1), 1);
  licences->consume(4, "hostA.1.0");
  licences->consume(0, "hostA.3.0");  // nothing to book
  // Index 0 holds 3 + 5 + 2 = 10 and index 1 holds 4. The consume of 0 adds nothing.
  EXPECT_EQ(UsedPerIndex(*licences.get()), (std::vector<unsigned long long>{10, 4}));
  // A running step holds what it consumed in every space.
  EXPECT_EQ(VirtualValues(*licences.get(), 0, 5), (std::vector<long long>{10, 10, 10, 10, 10}));

  // A release covers all indexes at once, not just the current one: hostA.1.0 gives back 5 from
  // index 0 and 4 from index 1, 9 in all, leaving {5, 0}. A second release of the same step gives
  // 0, so nothing is returned twice.
  struct Release {
    const char* step;
    unsigned long long given_back;
    std::vector<unsigned long long> used_after;
  } releases[] = {
      {"hostA.1.0", 9, {5, 0}},
      {"hostA.1.0", 0, {5, 0}},  // released already
      {"hostA.3.0", 0, {5, 0}},  // consumed nothing
      {"hostA.2.0", 5, {0, 0}},
  };
  for (const Release& r : releases) {
    SCOPED_TRACE(r.step);
    EXPECT_EQ(licences->release(r.step), r.given_back);
    EXPECT_EQ(UsedPerIndex(*licences.get()), r.used_after);
  }
  EXPECT_EQ(VirtualValues(*licences.get(), 0, 5), (std::vector<long long>{0, 0, 0, 0, 0}));
  EXPECT_EQ(VirtualValues(*licences.get(), 1, 5), (std::vector<long long>{0, 0, 0, 0, 0}));
  // Consuming and releasing move only the amounts in use; the total stays as it was made.
  EXPECT_EQ(licences->initial(), 10u);
}

TEST(QmResource, PlannedChangesStayWhenAStepIsConsumedAndReleased) {
  Spaces spaces(5);
  HeldResource memory("ConsumableMemory", 4096);
  // The scheduler's plan: 100 more in use in spaces 2 and 3.
  memory->usage().increaseVirtual(100, 2, 3);
  // Consuming adds 1000 to every space on top of the plan, so spaces 2 and 3 reach 1100. The
  // release takes off the same 1000 and must leave the planned 100 rather than reset the spaces.
  memory->consume(1000, "hostA.1.0");
  EXPECT_EQ(VirtualValues(*memory.get(), 0, 5), (std::vector<long long>{1000, 1000, 1100, 1100, 1000}));
  EXPECT_EQ(memory->release("hostA.1.0"), 1000u);
  EXPECT_EQ(VirtualValues(*memory.get(), 0, 5), (std::vector<long long>{0, 0, 100, 100, 0}));
}

TEST(QmResource, AReleaseNeverTakesTheAmountInUseBelowZero) {
  HeldResource licences("Licenses", 10);
  licences->consume(6, "hostA.1.0");
  // Somebody (a decoded update) lowered the amount in use meanwhile.
  licences->usage().amount = 2;
  // The step booked 6 but only 2 are in use, so 2 are given back. The amounts are unsigned, and 2
  // - 6 would wrap round to a huge number.
  EXPECT_EQ(licences->release("hostA.1.0"), 2u);
  EXPECT_EQ(licences->used(0), 0u);
}

TEST(QmResource, TheIndexSelectsTheAmountAndRefusesNegatives) {
  HeldResource licences("Licenses", 10);
  EXPECT_EQ(licences->usageCount(), 0);
  // Asking for an index without an amount reads as 0 and doesn't create one.
  EXPECT_EQ(licences->used(3), 0u);
  EXPECT_EQ(licences->set_mpl_id(2), 1);
  // Selecting index 2 makes places for 0, 1 and 2, hence three.
  EXPECT_EQ(licences->usageCount(), 3);
  EXPECT_EQ(licences->usage().connotation, QmResource::Amount::AMOUNT_IN_USE);
  // A refused index returns 0 and leaves the current one at 2.
  EXPECT_EQ(licences->set_mpl_id(-1), 0);
  EXPECT_EQ(licences->mpl_id(), 2);
  EXPECT_EQ(licences->used(-1), 0u);
}

// --- The wire form -------------------------------------------------------------------------------------

TEST(QmResourceWire, AResourceRoutedOverASocketArrivesEqual) {
  HeldResource sent("ConsumableCpus", 16, 1);
  sent->consume(3, "hostA.1.0");
  // Index 1 is skipped on purpose and has to arrive as a 0 between the two amounts.
  sent->set_mpl_id(2);
  // Read as a signed 64-bit number this would be -4294967295, so a path that loses the upper half
  // or treats the sign wrongly fails here.
  sent->consume(0xffffffff00000001ULL, "hostA.2.0");  // the full unsigned range travels

  ContextRef<Context> received = route_over_socketpair(sent.get());
  auto* resource = dynamic_cast<QmResource*>(received.get());
  ASSERT_NE(resource, nullptr);
  EXPECT_STREQ(resource->name().chars(), "ConsumableCpus");
  EXPECT_EQ(resource->initial(), 16u);
  EXPECT_EQ(resource->all(), 1);
  EXPECT_EQ(resource->mpl_id(), 2);
  EXPECT_EQ(UsedPerIndex(*resource), (std::vector<unsigned long long>{3, 0, 0xffffffff00000001ULL}));
  EXPECT_EQ(machine_test::snapshot(resource), machine_test::snapshot(sent.get()));
  // The step bookings stay with the sender.
  EXPECT_EQ(resource->release("hostA.1.0"), 0u);
}

TEST(QmResourceWire, FetchAnswersEveryItem) {
  HeldResource r("Licenses", 7, 0);
  r->consume(2, "hostA.1.0");
  struct Item {
    QM_Specification code;
    long long value;
  } items[] = {{SpecResourceInitial, 7}, {SpecResourceAll, 0}, {SpecResourceMplId, 0}};
  for (const Item& item : items) {
    SCOPED_TRACE(item.code);
    Element* value = r->fetch(item.code);
    ASSERT_NE(value, nullptr);
    // Starts at a value no row expects, so a conversion that writes nothing can't pass for the
    // expected 0.
    long long number = -1;
    EXPECT_TRUE(value->to_int64(number));
    EXPECT_EQ(number, item.value);
    // The caller has to give back each element that fetch returns.
    value->deallocate();
  }
  Element* used = r->fetch(SpecResourceUsed);
  EXPECT_EQ(machine_test::values_of<long long>(used).size(), 1);
  used->deallocate();
  Element* name = r->fetch(SpecResourceName);
  string text;
  name->to_string(text);
  EXPECT_STREQ(text.chars(), "Licenses");
  name->deallocate();
}

TEST(QmResourceWire, ADecodedIndexMustNameAnAmountTheResourceHolds) {
  struct Case {
    // The amounts in the record are 1, 2, 3 and so on, so the number sent also sets the highest
    // index allowed, one less.
    int amounts_sent;  // -1: the record carries no amounts
    int index;
    int index_after;
  } cases[] = {
      {3, 2, 2},
      {3, 3, 0},    // beyond the amounts: dropped
      {3, -1, 0},   // negative: dropped
      {0, 0, 0},    // index 0 always has its place
      {0, 1, 0},
      {-1, 1, 1},   // the live resource holds two amounts
      {-1, 1000000000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.amounts_sent) + "/" + std::to_string(c.index));
    HeldResource live("Licenses", 4);
    // Going to 1 and back to 0 leaves two amounts with index 0 selected. An index of 1 after
    // decoding can then come only from the record.
    live->set_mpl_id(1);
    live->set_mpl_id(0);
    Record record;
    {
      // The record is put together by hand, since a real resource wouldn't send an index beyond
      // its amounts. The context and sub type go first, then each value after its code, and a 0
      // closes it.
      QmStream out(&record.bytes, 0);
      int context = 17, sub_type = 64, end = 0;
      ASSERT_TRUE(out.route(context) && out.route(sub_type));
      if (c.amounts_sent >= 0) {
        Vector<long long> amounts(0, 5);
        for (int i = 0; i < c.amounts_sent; ++i) amounts.insert(i + 1);
        // The amounts go ahead of the index, so the index is measured against the new ones: with 3
        // sent, 2 is taken and 3 is dropped.
        Element* array = Element::allocate_array(25, amounts);
        int code = SpecResourceUsed;
        ASSERT_TRUE(out.route(code) && out.route(array));
        array->deallocate();
      }
      int code = SpecResourceMplId, type = 29, index = c.index;
      ASSERT_TRUE(out.route(code) && out.route(type) && out.route(index) && out.route(end));
    }
    Element* target = live.get();
    // A bad index doesn't fail the record; it is left out and the index becomes 0.
    EXPECT_TRUE(machine_test::decode(record.bytes, target));
    EXPECT_EQ(live->mpl_id(), c.index_after);
    // An index of 1000000000 must not make the resource create that many amounts.
    EXPECT_LE(live->usageCount(), 3);
  }
}

TEST(QmResourceWire, ARecordDecodedIntoALiveResourceReplacesItsAmounts) {
  HeldResource sent("Licenses", 12, 0);
  sent->consume(5, "hostA.1.0");
  Record record;
  ASSERT_TRUE(machine_test::encode(sent.get(), record));

  HeldResource live("Licenses", 3, 1);
  // The live resource gets five amounts, index 4 and the ALL mark, all unlike the sender. Decoding
  // must shrink the amounts to the single 5 that was sent, not merge the two sets.
  live->set_mpl_id(4);
  live->consume(1, "hostB.1.0");
  Element* target = live.get();
  ASSERT_TRUE(machine_test::decode(record.bytes, target));
  EXPECT_EQ(live->initial(), 12u);
  EXPECT_EQ(live->all(), 0);
  EXPECT_EQ(live->mpl_id(), 0);
  EXPECT_EQ(UsedPerIndex(*live.get()), (std::vector<unsigned long long>{5}));
  EXPECT_EQ(machine_test::snapshot(live.get()), machine_test::snapshot(sent.get()));
}

// --- Lists of resources ---------------------------------------------------------------------------------

TEST(QmResourceList, TheClusterAndAMachineWalkTheirResourcesInOrder) {
  ContextRef<QmCluster> cluster(new QmCluster, "test");
  ContextRef<Machine> machine(new Machine("nodeq"), "test");
  // A cursor with a leftover value: getFirstResource must begin afresh and return null on an empty
  // list without following it.
  UiListCursor cursor = reinterpret_cast<UiListCursor>(1);
  EXPECT_EQ(cluster->getFirstResource(cursor), nullptr);
  EXPECT_EQ(machine->getFirstResource(cursor), nullptr);

  HeldResource first("FloatingLicenses", 20);
  HeldResource second("Tapes", 2);
  cluster->resource_list().append(first.get());
  cluster->resource_list().append(second.get());
  // A null resource is ignored; the walk below finds two entries.
  cluster->resource_list().append(nullptr);
  // One reference belongs to the holder and one to the list.
  EXPECT_EQ(first->display_ref(), 2);
  std::vector<std::string> walked;
  for (QmResource* r = cluster->getFirstResource(cursor); r != nullptr; r = cluster->getNextResource(cursor)) {
    walked.push_back(r->name().chars());
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"FloatingLicenses", "Tapes"}));
  EXPECT_EQ(cluster->resource_list().find("Tapes"), second.get());
  // Names are compared with regard to case.
  EXPECT_EQ(cluster->resource_list().find("tapes"), nullptr);
  // The list's references go with the cluster.
  cluster.reset(nullptr);
  EXPECT_EQ(first->display_ref(), 1);
}

// nodea mixes the ALL mark with numbers, and nodeb names Licenses twice. The numbers are totals; a
// resource marked ALL starts at 0 until its total is reported.
const char* const kAdmin =
    "[machine nodea]\n"
    "resources = ConsumableCpus(ALL) Licenses(4) ConsumableMemory(2048)\n"
    "[machine nodeb]\n"
    "resources = Licenses(1) Licenses(6) Tapes(ALL)\n";

// Reads a configuration from scratch files and puts it in force for the rest of the process.
class ConfiguredResources : public testing::Test {
 protected:
  void SetUp() override {
    // getpwuid returns null for a user id without an account entry, and a fixed name is used then.
    struct passwd* me = getpwuid(getuid());
    setenv("QMILL_USER", me != nullptr ? me->pw_name : "qmilltest", 1);
    Read(kAdmin);
  }
  void TearDown() override {
    unsetenv("QMILL_CONFIG");
    unsetenv("QMILL_USER");
  }
  void Read(const std::string& admin_text) {
    // The admin file is written first because the keyword file has to contain its path.
    std::string admin = dir_.write("Qmill_admin", admin_text);
    std::string keywords = dir_.write("Qmill_config", "ADMIN_FILE = " + admin + "\n");
    setenv("QMILL_CONFIG", keywords.c_str(), 1);
    ASSERT_EQ(config("resource_test", 0), 0);
  }

  ScratchDir dir_;
};

TEST_F(ConfiguredResources, AMachineTakesItsResourcesFromItsStanza) {
  struct Case {
    const char* machine;
    const char* resources;
  } cases[] = {
      {"nodea", "ConsumableCpus=0(ALL) Licenses=4 ConsumableMemory=2048"},
      // A name given twice counts once, with its last amount.
      {"nodeb", "Licenses=6 Tapes=0(ALL)"},
      // The default stanza names none.
      {"nodez.example.org", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    ContextRef<Machine> m(new Machine, "test");
    // init looks up the stanza by this name, so the configuration must have been read before.
    m->init(c.machine);
    EXPECT_EQ(ResourceNames(m->resource_list()), c.resources);
  }
}

TEST_F(ConfiguredResources, ANewSetUpKeepsWhatIsInUseAndTheTotalOfAnAllResource) {
  ContextRef<Machine> m(new Machine, "test");
  m->init("nodea");
  // These pointers are kept across reInit to check below that the same objects stay in the list.
  // New objects would lose the amounts in use and the step bookings.
  QmResource* cpus = m->resource_list().find("ConsumableCpus");
  QmResource* licences = m->resource_list().find("Licenses");
  ASSERT_NE(cpus, nullptr);
  ASSERT_NE(licences, nullptr);
  // What the central manager does once the start daemon reported 8 CPUs.
  cpus->initial(8);
  cpus->consume(2, "hostA.1.0");
  licences->consume(3, "hostA.1.0");

  Read("[machine nodea]\n"
       "resources = Licenses(5) ConsumableCpus(ALL) Scratch(ALL)\n");
  ASSERT_EQ(m->reInit(), 1);
  // The list follows the order of the new stanza. Licenses goes from 4 to 5, ConsumableCpus keeps
  // its reported 8 because it is still ALL, Scratch is new at 0, and ConsumableMemory is gone.
  EXPECT_EQ(ResourceNames(m->resource_list()), "Licenses=5 ConsumableCpus=8(ALL) Scratch=0(ALL)");
  EXPECT_EQ(m->resource_list().find("ConsumableCpus"), cpus);
  EXPECT_EQ(m->resource_list().find("Licenses"), licences);
  EXPECT_EQ(cpus->used(0), 2u);
  EXPECT_EQ(licences->used(0), 3u);
  // The booking of the step survived as well, not just the sum.
  EXPECT_EQ(licences->release("hostA.1.0"), 3u);

  // ConsumableCpus given a number gives up the mark and takes the number.
  Read("[machine nodea]\n"
       "resources = ConsumableCpus(3)\n");
  ASSERT_EQ(m->reInit(), 1);
  EXPECT_EQ(ResourceNames(m->resource_list()), "ConsumableCpus=3");
  // Still the same object, now without the mark. licences isn't used after this reInit, as the new
  // stanza no longer names it.
  EXPECT_EQ(m->resource_list().find("ConsumableCpus"), cpus);
}

}  // namespace
