// The Linux forms of the CPU manager, the multi-chip-module manager and the CPU-affinity object:
// fixed answers, each affinity operation logged with its full name.
#include <sched.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "StartdCpuManagers.h"
#include "qm/Log.h"

namespace {

// Runs a table of calls against the CPU-affinity object and checks that each gives its fixed
// answer and logs one line, made of the operation's full signature followed by this text. A second
// test gets the CPU and multi-chip-module managers from their allocation functions, casts them to
// the daemon's own classes and checks the 0, empty or -1 answers. Both tests create a LogCapture
// before the calls whose lines they count.
const char* const kAffinityText = ": Linux CPU Affinity functions are not available on this platform.";

// One row holds the signature exactly as it is logged and a call that turns whatever the operation
// returns into an int, so that operations of different return types fit one table.
struct AffinityCase {
  const char* name;
  std::function<int(StartdLinuxCpuAffinity&)> call;  // the answer, or 0 for the operations without one
};

TEST(StartdLinuxCpuAffinity, EveryOperationAnswersNotAvailableAndLogsItsName) {
  char step[] = "host.1.0";
  cpu_set_t mask;
  CPU_ZERO(&mask);
  int32_t apic = 0;
  // Gives 0 for a set with no CPU in it and 1 for any other, so the operations that return a set
  // are held to the same expected 0 as the void ones.
  auto empty_set = [](const cpu_set_t& set) { return CPU_COUNT(&set) == 0 ? 0 : 1; };
  const AffinityCase cases[] = {
      {"int StartdLinuxCpuAffinity::setAffinity(char*, int)", [&](auto& a) { return a.setAffinity(step, 42); }},
      {"int StartdLinuxCpuAffinity::reserveCpu(char*)", [&](auto& a) { return a.reserveCpu(step); }},
      {"int StartdLinuxCpuAffinity::releaseCpu(char*)", [&](auto& a) { return a.releaseCpu(step); }},
      {"int StartdLinuxCpuAffinity::recoverCpu(char*, int)", [&](auto& a) { return a.recoverCpu(step, 42); }},
      {"int StartdLinuxCpuAffinity::clearAffinity(char*, int)", [&](auto& a) { return a.clearAffinity(step, 42); }},
      {"int StartdLinuxCpuAffinity::getAPIC(int32_t*)", [&](auto& a) { return a.getAPIC(&apic); }},
      {"int StartdLinuxCpuAffinity::discoverPhysicalCpu()", [](auto& a) { return a.discoverPhysicalCpu(); }},
      {"int StartdLinuxCpuAffinity::initAffinityTable()", [](auto& a) { return a.initAffinityTable(); }},
      {"void StartdLinuxCpuAffinity::initialize()", [](auto& a) { a.initialize(); return 0; }},
      {"void StartdLinuxCpuAffinity::showAffinityTable(char*)", [&](auto& a) { a.showAffinityTable(step); return 0; }},
      {"cpu_set_t StartdLinuxCpuAffinity::findNextAvailableCpu(int)",
       [&](auto& a) { return empty_set(a.findNextAvailableCpu(0)); }},
      {"cpu_set_t StartdLinuxCpuAffinity::getAffinity(char*, int)",
       [&](auto& a) { return empty_set(a.getAffinity(step, 42)); }},
      {"String StartdLinuxCpuAffinity::printCpuMask(cpu_set_t)",
       [&](auto& a) { return a.printCpuMask(mask).length(); }},
  };
  // One object serves every row, so no answer may depend on the calls made before it, initialize()
  // included.
  StartdLinuxCpuAffinity affinity;
  for (const AffinityCase& c : cases) {
    // A new capture for each row keeps the expected count of 1 to this row's own call.
    LogCapture log(D_ALWAYS);
    int answer = c.call(affinity);
    // rfind() with position 0 is a prefix test: "int StartdLinuxCpuAffinity::reserveCpu(char*)"
    // expects kNotAvailable, while names that begin with void, cpu_set_t or String expect 0.
    bool numeric = std::string(c.name).rfind("int ", 0) == 0;
    EXPECT_EQ(answer, numeric ? StartdLinuxCpuAffinity::kNotAvailable : 0) << c.name;
    EXPECT_EQ(log.count_containing(std::string(c.name) + kAffinityText), 1) << c.name;
  }
  // -99 is neither "no CPU free" (-1) nor a CPU count.
  EXPECT_NE(StartdLinuxCpuAffinity::kNotAvailable, -1);
  LogCapture quiet(D_ALWAYS);
  GETCPUID();
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(StartdCpuManagers, ManagersChangeNothingOnLinux) {
  // One capture spans both managers; the counts stay at 1 because each searched text contains the
  // signature of a single operation.
  LogCapture log(D_STARTD);
  CpuManager* made = StartdCpuManager::allocCpuMgr();
  auto* cpus = dynamic_cast<StartdCpuManager*>(made);
  ASSERT_NE(cpus, nullptr);
  EXPECT_EQ(cpus->evaluate(), 0);
  EXPECT_EQ(cpus->getCpuDeviceName(3).length(), 0);
  EXPECT_EQ(log.count_containing("Boolean StartdCpuManager::evaluate() : CPU management is not supported on Linux"), 1);
  EXPECT_EQ(log.count_containing(
                "String StartdCpuManager::getCpuDeviceName(const int&) const : CPU management is not supported on Linux"),
            1);
  // cpus points to the same object as made, so this one delete ends both.
  delete made;

  McmManager* made_mcm = StartdMcmManager::allocMcmMgr();
  auto* mcms = dynamic_cast<StartdMcmManager*>(made_mcm);
  ASSERT_NE(mcms, nullptr);
  EXPECT_EQ(mcms->evaluate(), 0);
  EXPECT_EQ(log.count_containing("Boolean StartdMcmManager::evaluate() : MCM evaluation is not available on Linux"), 1);
  // Asked through the base pointer, the next call through the derived one; both answer -1 for the
  // device, where evaluate() answers 0.
  EXPECT_EQ(made_mcm->getDeviceMcmId(string("ib0")), -1);
  EXPECT_EQ(mcms->getDevicePhysicalMcmId("ib0"), -1);
  delete made_mcm;
}

}  // namespace
