// The execute machine's change bits, its partial encoder, its setters and its state.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ScratchDir.h"
#include "StartdCpuManagers.h"
#include "StartdMachine.h"
#include "qm/Adapter.h"
#include "qm/Context.h"
#include "qm/ContextRef.h"
#include "qm/DynamicMachine.h"
#include "qm/Element.h"
#include "qm/Runpolicy.h"
#include "qm/Stream.h"
#include "util/ContextList.h"
#include "virt_mem.h"

namespace {

// The specification codes of a memory record written by the encoder, in order.
std::vector<int> routed_codes(datum& bytes) {
  // Reads the buffer as pairs of a code and its value until no further code can be read.
  std::vector<int> codes;
  QmStream reader(&bytes, NetStream::DECODE);
  int code = 0;
  while (reader.route(code)) {
    codes.push_back(code);
    Element* value = nullptr;
    // The value has to be decoded even though only the code is wanted, because that moves the
    // reader on to the next code. If it fails the walk ends, with the code already in the list.
    if (!Element::route_decode(reader, value)) break;
    if (Context* shared = dynamic_cast<Context*>(value)) {
      // A Context is reference-counted: taking one reference and giving it up lets the object go,
      // while other elements are ended by deallocate().
      shared->get_ref(nullptr);
      shared->rel_ref(nullptr);
    } else if (value != nullptr) {
      value->deallocate();
    }
  }
  return codes;
}

TEST(StartdMachineReport, FreshMachineSendsTheBaseSetInOrder) {
  StartdMachine machine;
  datum bytes{nullptr, 0};
  {
    // The inner block ends the writer before the buffer is read. The buffer outlives it and
    // belongs to the test, which releases it with free().
    QmStream writer(&bytes, NetStream::ENCODE);
    writer.setRouteFlag(StartdMachine::kReportRouteFlag);
    ASSERT_EQ(machine.encode(writer), 1);
  }
  std::vector<int> expected(StartdMachine::kBaseSet, StartdMachine::kBaseSet + 39);
  EXPECT_EQ(routed_codes(bytes), expected);
  free(bytes.dptr);
}

TEST(StartdMachineReport, MarkedCpuSetTravelsToo) {
  StartdMachine machine;
  // One marked specification on top of the 39 of the base set makes the 40 codes expected below.
  machine.setChangebit(25155);
  datum bytes{nullptr, 0};
  {
    QmStream writer(&bytes, NetStream::ENCODE);
    writer.setRouteFlag(StartdMachine::kReportRouteFlag);
    machine.encode(writer);
  }
  std::vector<int> codes = routed_codes(bytes);
  EXPECT_EQ(codes.size(), 40u);
  free(bytes.dptr);
}

TEST(StartdMachineReport, OtherWordsUseTheLibraryEncoder) {
  StartdMachine machine;
  datum partial{nullptr, 0};
  datum full{nullptr, 0};
  {
    QmStream writer(&partial, NetStream::ENCODE);
    // Any word other than kReportRouteFlag will do here; both writers must use the same one for
    // the bytes to be comparable.
    writer.setRouteFlag(0x43000015u);
    ASSERT_EQ(machine.encode(writer), 1);
  }
  {
    QmStream writer(&full, NetStream::ENCODE);
    writer.setRouteFlag(0x43000015u);
    // The qualified name bypasses StartdMachine::encode(), so this buffer holds what the library
    // alone writes for the same machine.
    ASSERT_EQ(machine.QmMachine::encode(writer), 1);
  }
  // Has to hold before the memcmp(), which would otherwise read past the end of the shorter
  // buffer.
  ASSERT_EQ(partial.dsize, full.dsize);
  EXPECT_EQ(memcmp(partial.dptr, full.dptr, partial.dsize), 0);
  free(partial.dptr);
  free(full.dptr);
}

// --- Dynamic adapters ----------------------------------------------------------------------------

QmDynamicInterface interface(const char* name, unsigned state, const char* address = "10.0.0.1") {
  QmDynamicInterface made;
  made.name = name;
  made.address = address;
  made.network_type = "ethernet";
  made.op_state = state;
  return made;
}

// The machine as its adapter report (120) carries it, decoded as the central manager reads it;
// each adapter as "<name>:<state>" in list order.
std::string adapter_report(StartdMachine& machine) {
  datum bytes{nullptr, 0};
  {
    QmStream writer(&bytes, NetStream::ENCODE);
    writer.setRouteFlag(Machine::kAdapterReportFlag);
    // Routed as an Element, the counterpart of Element::route_decode() below, which makes a new
    // object from the bytes alone.
    Element* const element = &machine;
    EXPECT_TRUE(writer.route(element));
  }
  QmStream reader(&bytes, NetStream::DECODE);
  Element* made = nullptr;
  EXPECT_TRUE(Element::route_decode(reader, made));
  free(bytes.dptr);
  ContextRef<Machine> decoded("adapter_report");
  // The cast gives null when nothing was decoded or the object is no Machine; the function then
  // returns "no machine", which matches none of the expected lists.
  decoded.reset(dynamic_cast<Machine*>(made));
  if (decoded.get() == nullptr) return "no machine";
  std::string shown;
  ContextList<QmAdapter>::cursor_t cursor = nullptr;
  for (QmAdapter* a = decoded->adapter_list().next(cursor); a != nullptr; a = decoded->adapter_list().next(cursor)) {
    shown += std::string(shown.empty() ? "" : " ") + a->adapterName().chars() + ":" + std::to_string(a->opState());
  }
  return shown;
}

// The layer's interfaces join the list, take their states and leave it when the layer no longer
// reports them; an adapter the layer did not make stays; only a change marks the adapters.
TEST(StartdMachineAdapters, TheLayersInterfacesAreTheDynamicAdapters) {
  StartdMachine machine;
  auto* configured = new QmAdapter(QM_TYPE_ADAPTER);
  configured->set_adapterName("sw0");
  configured->set_interfaceName("sw0");
  configured->get_ref("test");
  machine.append_adapter(configured);
  // With a list that counts references the adapter is now held by the list, and the test gives up
  // its own. With one that does not, the test's reference is what keeps the adapter alive, so it
  // stays.
  if (machine.adapter_list().referenceCounting()) configured->rel_ref("test");
  EXPECT_EQ(adapter_report(machine), "sw0:1");

  machine.resetChangebits();
  machine.takeDynamicInterfaces({interface("en0", 1), interface("en1", 2)});
  EXPECT_TRUE(machine.isChanged(25003));
  EXPECT_EQ(adapter_report(machine), "sw0:1 en0:1 en1:2");
  EXPECT_STREQ(machine.get_adapter("en0")->interfaceAddress().chars(), "10.0.0.1");

  // Clears the mark of the first report; without this the check below could not tell whether the
  // identical second report set it again.
  machine.resetChangebits();
  machine.takeDynamicInterfaces({interface("en0", 1), interface("en1", 2)});
  EXPECT_FALSE(machine.isChanged(25003)) << "nothing changed";

  // One report covers two changes: en0 takes a new state and address, and en1, no longer listed,
  // leaves the machine.
  machine.takeDynamicInterfaces({interface("en0", 3, "10.0.0.9")});
  EXPECT_TRUE(machine.isChanged(25003));
  EXPECT_EQ(adapter_report(machine), "sw0:1 en0:3");
  EXPECT_STREQ(machine.get_adapter("en0")->interfaceAddress().chars(), "10.0.0.9");

  machine.takeDynamicInterfaces({});
  EXPECT_EQ(adapter_report(machine), "sw0:1") << "the configured adapter stays";
}

TEST(StartdMachineSetters, MarkOnlyAChange) {
  StartdMachine machine;
  machine.resetChangebits();
  machine.set_cpus(4);
  EXPECT_TRUE(machine.isChanged(25010));
  // The same value is set again on a clean slate, so a set bit could only come from the second
  // call.
  machine.resetChangebits();
  machine.set_cpus(4);
  EXPECT_FALSE(machine.isChanged(25010));
  machine.set_startd_state(string("Idle"));
  EXPECT_TRUE(machine.isChanged(25091));
}

TEST(StartdMachineSetters, FreeRealMemoryIsStoredInMegabytes) {
  struct Case {
    long long before_kb;
    long long argument;
    long long stored;
    bool marks;
  };
  // Kilobytes are rounded to the nearest megabyte: 1536 / 1024 is 1.5 and gives 2, while 1535
  // falls just short and gives 1. In the third row 2 drops to 0 and marks; in the last 0 stays 0
  // and does not.
  for (Case c : {Case{-1, 1536, 2, true}, Case{-1, 1535, 1, true}, Case{1536, 0, 0, true}, Case{-1, 0, 0, false}}) {
    StartdMachine machine;
    // A before_kb of -1 leaves the machine fresh. The earlier value is set ahead of the reset so
    // that its own mark does not count.
    if (c.before_kb >= 0) machine.set_free_real_memory(c.before_kb);
    machine.resetChangebits();
    machine.set_free_real_memory(c.argument);
    EXPECT_EQ(machine.free_real_memory(), c.stored) << c.argument;
    EXPECT_EQ(machine.isChanged(25120) != 0, c.marks) << c.argument;
  }
}

TEST(StartdMachineSetters, HierarchicalDelayIsARunningAverage) {
  StartdMachine machine;
  machine.resetChangebits();
  machine.set_hierarchical_level_delay(-5);
  EXPECT_EQ(machine.hierarchical_level_delay(), 0);
  EXPECT_TRUE(machine.isChanged(25132));
  machine.set_hierarchical_level_delay(4);
  machine.set_hierarchical_level_delay(2);
  // The 3 is (4 + 2) / 2: the -5 is stored as 0 but is not a sample, or the average would be 6 / 3
  // = 2.
  EXPECT_DOUBLE_EQ(machine.hierarchical_level_delay(), 3);
}

struct StateCase {
  int max_starters;
  int in_use;
  const char* state;
};

class StartdMachineState : public ::testing::TestWithParam<StateCase> {};

TEST_P(StartdMachineState, FromTheRunPolicy) {
  StartdMachine machine;
  QmRunpolicy* policy = new QmRunpolicy;
  policy->set_max_starters(GetParam().max_starters);
  policy->set_starters_in_use(GetParam().in_use);
  machine.setCurrentRunpolicy(policy);
  // Has to follow setCurrentRunpolicy(), since the state is worked out from the policy's two
  // numbers.
  machine.initState();
  EXPECT_STREQ(machine.startd_state().chars(), GetParam().state);
  EXPECT_GT(machine.startd_enteredstate(), 0);
}

// With a maximum of 0 the state is None even with 3 starters in use. Otherwise 0 in use is Idle,
// fewer than the maximum Running, and the maximum or more Busy, as 5 of 4 shows.
INSTANTIATE_TEST_SUITE_P(Cases, StartdMachineState,
                         ::testing::Values(StateCase{0, 0, "None"}, StateCase{0, 3, "None"}, StateCase{4, 0, "Idle"},
                                           StateCase{4, 3, "Running"}, StateCase{4, 4, "Busy"},
                                           StateCase{4, 5, "Busy"}));

TEST(StartdMachineReset, UnreadableMeminfoGivesSixteenMegabytes) {
  ScratchDir dir;
  // Only stat is written, so the sampler finds no meminfo and the machine falls back to 16 for
  // both totals and 0 for free memory.
  dir.write("stat", "swap 1 1\n");
  MemorySnapshots sampler(dir.path());
  StartdMachine machine;
  machine.reset(sampler);
  EXPECT_EQ(machine.real_memory(), 16);
  EXPECT_EQ(machine.total_real_memory(), 16);
  EXPECT_EQ(machine.free_real_memory(), 0);
  EXPECT_EQ(machine.custom_metric(), 1);
  EXPECT_EQ(machine.idle_time, 86400);
}

TEST(StartdMachineReset, ReadsTheMemoryFigures) {
  ScratchDir dir;
  dir.write("stat", "swap 1 1\n");
  // Memory is turned into megabytes, 4096 kB into 4 and 2048 kB into 2, while swap space stays in
  // kilobytes and takes the free 90, not the total of 100.
  dir.write("meminfo", "MemTotal: 4096 kB\nMemFree: 2048 kB\nSwapTotal: 100 kB\nSwapFree: 90 kB\n");
  MemorySnapshots sampler(dir.path());
  StartdMachine machine;
  machine.reset(sampler);
  EXPECT_EQ(machine.real_memory(), 4);
  EXPECT_EQ(machine.total_real_memory(), 4);
  EXPECT_EQ(machine.free_real_memory(), 2);
  EXPECT_EQ(machine.swap_space(), 90);
}

TEST(StartdMachineReset, SubnetIsTheAddressUpToItsLastDot) {
  ScratchDir dir;
  MemorySnapshots sampler(dir.path());
  StartdMachine machine;
  machine.set_name("localhost");
  machine.reset(sampler);
  EXPECT_STREQ(machine.subnet().chars(), "127.0.0");

  LogCapture log(D_ALWAYS);
  StartdMachine unknown;
  unknown.set_name("no-such-host.invalid");
  // Gives the machine a subnet beforehand, to show that a failed lookup keeps the old value and
  // logs one line. Names under .invalid are reserved and do not resolve.
  unknown.QmMachine::set_subnet(string("10.1.2"));
  unknown.reset(sampler);
  EXPECT_STREQ(unknown.subnet().chars(), "10.1.2");
  EXPECT_EQ(log.count_containing("StartdMachine: Couldn't resolve hostname no-such-host.invalid."), 1);
}

TEST(StartdMachineManagers, InitMakesTheDaemonsManagersOnce) {
  // The allocation functions have to be registered before init(), which makes the managers through
  // them.
  CpuManager::registerAlloc(StartdCpuManager::allocCpuMgr);
  McmManager::registerAlloc(StartdMcmManager::allocMcmMgr);
  StartdMachine machine;
  EXPECT_EQ(machine.cpuManager(), nullptr);
  machine.init(string("nodea"));
  CpuManager* cpus = machine.cpuManager();
  EXPECT_NE(dynamic_cast<StartdCpuManager*>(cpus), nullptr);
  EXPECT_NE(dynamic_cast<StartdMcmManager*>(machine.mcmManager()), nullptr);
  EXPECT_STREQ(machine.name().chars(), "nodea");
  machine.init(string("nodea"));
  EXPECT_EQ(machine.cpuManager(), cpus);  // a second set-up keeps them
  // The registration is shared by the whole process, so it is taken back; otherwise machines in
  // later tests would get the daemon's managers too.
  CpuManager::registerAlloc(nullptr);
  McmManager::registerAlloc(nullptr);
}

}  // namespace
