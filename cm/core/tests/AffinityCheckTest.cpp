// The resource-set checks of a machine: the CPU check and the module affinity check, on machines
// built by hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "SpacesGuard.h"
#include "cmMcmManager.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/RSetReq.h"
#include "qm/RSetUsage.h"
#include "qm/Resource.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepScheduleResult.h"
#include "qm/ZephanAdapter.h"

namespace {

// The default width of 0 leaves the sizing to += alone, which is enough for a usage that stands by
// itself. A test that puts the set against a machine's books passes the machine's CPU count as the
// width, such as 8 for host(8).
BitArray cpu_set(std::initializer_list<int> numbers, int width = 0) {
  BitArray set(width);
  for (int n : numbers) set += n;
  return set;
}

// Both ends are included, so the width is last + 1: cpu_range(4, 7) gives a set 8 wide with CPUs 4
// to 7 in it.
BitArray cpu_range(int first, int last) {
  BitArray set(last + 1);
  for (int n = first; n <= last; ++n) set += n;
  return set;
}

// The text is copied into a std::string before the temporary string it comes from is destroyed.
// Each CPU number is followed by a space, the last one too, so expected values read "0 1 2 3 ".
std::string text_of(const BitArray& set) { return string(set).chars(); }

// A cluster scheduling by ConsumableCpus (unless a test installs another) with two scheduling
// spaces; node1 is built by hand with its CPU and module books.
class AffinityCheckTest : public MachineTest {
 protected:
  // A fatal failure here makes gtest skip the test body, so no check runs on a cluster whose
  // configuration was not installed.
  void SetUp() override { ASSERT_TRUE(install("SCHEDULE_BY_RESOURCES = ConsumableCpus\n", "")); }

  // node1 with cpus CPUs, a ConsumableCpus resource when consumable is set.
  cmMachine* host(int cpus, bool consumable = true) {
    // The name is fixed, so a test that loops over cases has to let go of the previous node1
    // before it calls host again. The expected log lines name node1 as well.
    cmMachine* m = machine("node1");
    m->initDynamicMembers();
    // A set of cpus bits that all start as 1: host(10) offers CPUs 0 to 9.
    books(m)->set_availCpus(BitArray(cpus, 1));
    if (consumable) m->resource_list().append(new QmResource(string("ConsumableCpus"), cpus, 0));
    // Reasons are kept per announced machine, so the machine is announced here, before a check can
    // file one. A caller that resets the result must therefore do so before host, or use
    // fresh_result afterwards.
    result_.setupMachineScheduleResult(m->name());
    return m;
  }
  static cmCpuManager* books(cmMachine* m) { return dynamic_cast<cmCpuManager*>(m->cpuManager()); }
  static cmMcmManager* modules(cmMachine* m) { return dynamic_cast<cmMcmManager*>(m->mcmManager()); }

  // Appends modules of per_module CPUs each (ids 0 … count − 1 in order), each with adapters of
  // the given window counts.
  static void add_modules(cmMachine* m, int count, int per_module, std::vector<int> windows = {}) {
    // CPUs are dealt out in blocks without gaps: with per_module 4, module 0 gets 0 to 3 and
    // module 1 gets 4 to 7. The machine needs at least count * per_module CPUs for the blocks to
    // lie within its books.
    for (int id = 0; id < count; ++id) {
      auto* mcm = dynamic_cast<cmMcm*>(QmMcm::allocate());
      // ASSERT_NE leaves the function with a plain return, which is why this helper returns void.
      // Callers go on after such a failure.
      ASSERT_NE(mcm, nullptr);
      mcm->set_mcmId(id);
      mcm->set_cpus(cpu_range(id * per_module, id * per_module + per_module - 1));
      mcm->set_machine(m);
      // One adapter is made per entry, so {8} gives each module a single adapter of 8 windows and
      // an empty list gives modules without adapters. Adapters of the same module share one name,
      // taken from the module id.
      for (int count_of_windows : windows) {
        auto* adapter = new QmZephanAdapter;
        adapter->set_adapterName(string(("sn" + std::to_string(id)).c_str()));
        adapter->set_windowCount(count_of_windows);
        adapter->set_mcmId(id);
        mcm->append_adapter(adapter);
      }
      modules(m)->append_mcm(mcm);
    }
  }

  // A new result with the machine announced.
  void fresh_result(cmMachine* m) {
    // The reset comes first because it drops the reasons filed so far; the machine must then be
    // announced again for new reasons to have a place.
    result_.setupScheduleResult();
    result_.setupMachineScheduleResult(m->name());
  }
  // Whether a reason of that number was filed for the machine.
  bool filed_code(int code) const {
    // Looks through the reasons of each announced machine. The tests announce one machine at a
    // time, so a hit belongs to node1.
    for (int i = 0; i < result_.machineCount(); ++i) {
      const auto& reasons = result_.machineResult(i).reasons;
      for (int j = 0; j < reasons.size(); ++j) {
        if (reasons[j].code == code) return true;
      }
    }
    return false;
  }
  std::string report() const { return result_.getReport().chars(); }
  bool filed(const std::string& text) const { return report().find(text) != std::string::npos; }

  // Lasts for the whole test, not for one case. A loop that moves to another space therefore has
  // to set the spaces back by itself.
  SpacesGuard spaces_{2, 0, 0};
  StepScheduleResult result_;
};

// The check hands its usages over as raw pointers that the caller owns. Clearing the vector after
// the deletes keeps a later use from meeting dead pointers.
void release(std::vector<CpuUsage*>& usages) {
  for (CpuUsage* usage : usages) delete usage;
  usages.clear();
}

void release(std::vector<RSetUsage*>& usages) {
  for (RSetUsage* usage : usages) delete usage;
  usages.clear();
}

// --- The CPU check ----------------------------------------------------------------------------------

TEST_F(AffinityCheckTest, CpuCheckCountsAndHandsOutCpusByFrameSpaceAndMask) {
  struct Case {
    const char* story;
    // when is the time frame, NOW, IDEAL or some other number such as 2; space is the scheduling
    // space the check runs in.
    int when, space;
    bool consumable;
    std::vector<int> used;
    std::vector<int> mask;  // empty: no mask
    // The stories call these P (CPUs per task), N (tasks needed) and W (tasks wanted). The count
    // met is capped at W, and a count below N is a shortfall.
    int per_task, needed, wanted;
    // The tasks met, which can be above zero although no usage is handed out: IDEAL, a later space
    // and a masked shortfall all do this.
    int answer;
    std::vector<std::string> handed;  // the usages' CPU sets
    bool failure_filed;
  };
  const std::string all = "0 1 2 3 4 5 6 7 8 9 ";
  // In the third case CPUs 1, 2 and 5 are in use, leaving 0 3 4 6 7 8 9. Pairs are cut in rising
  // order, giving 0 3, 4 6 and 7 8, with 9 left over. In the masked shortfall CPUs 6 to 9 are
  // free, which makes one group of 4 against 3 needed, so the answer is 1 and nothing is filed.
  // With P 0 the usages hold the whole set, CPU 0 included although it is in use.
  const Case cases[] = {
      {"ten candidates, P 4: two tasks, leftovers unused", QmAdapter::NOW, 0, true, {}, {}, 4, 1, 5, 2,
       {"0 1 2 3 ", "4 5 6 7 "}, false},
      {"W below the groups: W usages from the lowest CPUs", QmAdapter::NOW, 0, true, {}, {}, 2, 1, 1, 1, {"0 1 "}, false},
      {"the free candidates form groups whatever their numbers", QmAdapter::NOW, 0, true, {1, 2, 5}, {}, 2, 1, 3, 3,
       {"0 3 ", "4 6 ", "7 8 "}, false},
      {"P 0: W usages of the whole candidate set", QmAdapter::NOW, 0, true, {0}, {}, 0, 1, 2, 2, {all, all}, false},
      {"consumable CPUs off: W whatever is used", QmAdapter::NOW, 0, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 4, 1, 3,
       3, {all, all, all}, false},
      {"IDEAL ignores the CPUs in use", QmAdapter::IDEAL, 0, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 4, 1, 5, 2, {},
       false},
      {"IDEAL with a mask counts the masked CPUs", QmAdapter::IDEAL, 0, true, {}, {0, 1, 2, 3, 4, 5}, 4, 1, 5, 1, {},
       false},
      {"another time frame, no mask: 714", 2, 0, true, {}, {}, 4, 1, 5, 0, {}, true},
      {"another time frame with a mask: nothing filed", 2, 0, true, {}, {0, 1}, 4, 1, 5, 0, {}, false},
      {"a later space counts but hands out nothing", QmAdapter::NOW, 1, true, {}, {}, 4, 1, 5, 2, {}, false},
      {"N 0 and W 0: success, no usage", QmAdapter::NOW, 0, true, {}, {}, 4, 0, 0, 0, {}, false},
      {"a shortfall with a mask comes back partial", QmAdapter::NOW, 0, true, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, 3, 3, 1,
       {}, false},
      {"a shortfall without a mask: 0 and 714", QmAdapter::NOW, 0, true, {}, {}, 4, 3, 3, 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.story);
    // Each case needs empty books, so the last case's machine is given back and forgotten before
    // host builds node1 again. Without the clear, the list would keep pointers whose reference is
    // already gone.
    for (cmMachine* m : machines_) m->rel_ref(nullptr);
    machines_.clear();
    result_.setupScheduleResult();
    cmMachine* m = host(10, c.consumable);
    cmCpuManager* cpus = books(m);
    // The CPUs are marked in the total and in both spaces, because the cases run in space 0 or in
    // space 1.
    for (int cpu : c.used) {
      cpus->_used_cpus_ba.amount += cpu;
      cpus->_used_cpus_ba.values[0] += cpu;
      cpus->_used_cpus_ba.values[1] += cpu;
    }
    // Current and last interfering space are set alike, so the check has a single space to look
    // at. In space 1 the tasks are still counted, but no usage is made.
    ResourceAmountTime::currentVirtualSpace = c.space;
    ResourceAmountTime::lastInterferingVirtualSpace = c.space;
    BitArray mask(10);
    for (int cpu : c.mask) mask += cpu;
    std::vector<CpuUsage*> usages;
    // Created inside the loop, so the line counts below cover this case alone.
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    // An empty mask column becomes a null pointer, not an empty set: a set without bits would be a
    // mask that allows no CPU. The difference decides whether a shortfall files 714.
    EXPECT_EQ(cpus->check_usage(c.per_task, c.needed, c.wanted, usages, c.mask.empty() ? nullptr : &mask, c.when,
                                &result_),
              c.answer);
    ResourceAmountTime::currentVirtualSpace = 0;
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
    std::vector<std::string> handed;
    for (CpuUsage* usage : usages) handed.push_back(text_of(usage->cpuBArray()));
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(filed_code(714), c.failure_filed) << report();
    EXPECT_EQ(log.count_containing("AFNT::#CpuManager# finished checking CPU resources on node1, RC=" +
                                   std::to_string(c.answer)),
              1);
    // This line is logged for each group cut from the free CPUs. Usages that carry the whole set,
    // from P 0 or with consumable CPUs off, come without it, hence the zero for them.
    EXPECT_EQ(log.count_containing("AFNT::#CpuManager# created CPU usage"),
              c.per_task > 0 && c.consumable && c.when == QmAdapter::NOW ? static_cast<int>(c.handed.size()) : 0);
    release(usages);
  }
}

// Ten CPUs at 4 per task make 2 groups, one short of the 3 needed. Without a mask the answer drops
// to 0, yet the text still reports the 2 tasks that would have fitted.
TEST_F(AffinityCheckTest, CpuShortfallTextNamesTheTasksMetAndNeeded) {
  cmMachine* m = host(10);
  std::vector<CpuUsage*> usages;
  EXPECT_EQ(books(m)->check_usage(4, 3, 3, usages, nullptr, QmAdapter::NOW, &result_), 0);
  EXPECT_TRUE(usages.empty());
  EXPECT_TRUE(filed("This machine cannot not meet the RSet/CPU request of this step. The number of tasks meeting the "
                    "requirement = 2, needed = 3."))
      << report();
}

TEST_F(AffinityCheckTest, AUsageClashingWithAUsedRequirementCpuDoesNotFit) {
  cmMachine* m = host(8);
  cmCpuManager* cpus = books(m);
  CpuUsage held(cpu_set({2, 3}, 8));
  // CPUs 2 and 3 become really in use. The held usage is also entered as a requirement below, so
  // the test covers CPUs that are both used and required.
  cpus->decreaseRealResources(&held);
  CpuUsage mine(cpu_set({3, 4}, 8));
  CpuUsage apart(cpu_set({5, 6}, 8));
  cpus->increaseRequirementsOnResources(&mine);
  cpus->increaseRequirementsOnResources(&held);
  LogCapture log(D_FULLDEBUG);
  EXPECT_FALSE(cpus->test_schedule_with_requirements(&mine));
  // The 3 in this line is the number of the shared CPU, not a count: {3, 4} and the held {2, 3}
  // meet in CPU 3. {5, 6} meets neither and fits.
  EXPECT_EQ(log.count_containing("AFNT #cmCpuManager# Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*):  "
                                 "used_common_cpus = 3 "),
            1);
  EXPECT_TRUE(cpus->test_schedule_with_requirements(&apart));
}

// --- The module affinity check ------------------------------------------------------------------------

struct McmRow {
  const char* story;
  // Values of McmReq constants. The stories give memory and adapter as a number pair, so (2, 5) is
  // MEM_NONE with SNI_NONE and (0, 4) is MEM_REQ with SNI_PREF.
  int memory, adapter, allocation;
  int modules, per_module;
  std::vector<int> windows;  // per adapter of each module
  std::vector<int> used;     // CPUs in use
  int per_task, needed, wanted;
  int answer;
  std::vector<std::string> usage_modules;  // the module ids of each RSET usage's CPU part
  // Null also asserts that no shortfall text was filed and that pref_level was left alone.
  const char* filed;                        // a text the result must hold, or null for none
  std::vector<std::string> rounds;          // the combinations selected, in order (empty: not checked)
};

// Accumulate fills one module before it turns to the next. Distribute gives each module wanted /
// modules instances a pass: 5 wanted on 2 modules is 2 each, and the fifth goes to module 0 in a
// second pass. When wanted is below the module count the share is one, so 2 wanted on 4 modules
// use modules 0 and 1.
TEST_F(AffinityCheckTest, ModuleCheckPlacesInstancesAsTheRequestAllows) {
  using R = McmReq;
  // In the (1, 5) row CPUs 0 and 4 are in use, so each module has 3 free and holds one task of 2,
  // with one CPU to spare. Relaxing the preference finds no more in single modules; only the
  // combination 0 1 joins the two spare CPUs into the third task. In the (2, 4) row that step is
  // not taken, and the answer stays at 2.
  const McmRow rows[] = {
      {"(2, 5): single modules only", R::MEM_NONE, R::SNI_NONE, R::ACCUMULATE, 2, 4, {}, {}, 2, 4, 4, 4,
       {"0 ", "0 ", "1 ", "1 "}, nullptr, {"0 ", "1 "}},
      {"(8, 8): single modules only", R::NOT_GIVEN, R::NOT_GIVEN, R::ACCUMULATE, 2, 4, {}, {}, 2, 4, 4, 4,
       {"0 ", "0 ", "1 ", "1 "}, nullptr, {"0 ", "1 "}},
      {"(2, 5) short: 714 with 0", R::MEM_NONE, R::SNI_NONE, R::ACCUMULATE, 2, 4, {}, {}, 2, 5, 5, 0, {},
       "This machine cannot not meet the memory/adapter affinity request of this step. The number of tasks meeting "
       "the requirement = 4, needed = 5 .",
       {"0 ", "1 "}},
      {"(2, 4): memory stays required, no task spans two modules", R::MEM_NONE, R::SNI_PREF, R::ACCUMULATE, 2, 4, {8},
       {0, 4}, 2, 3, 3, 2, {"0 ", "1 "},
       "as a requirement. The number of tasks meeting the requirement = 2, needed = 3. This step still can run",
       {}},
      {"(1, 5): single pass, relax, single pass, then combinations", R::MEM_PREF, R::SNI_NONE, R::ACCUMULATE, 2, 4, {},
       {0, 4}, 2, 3, 3, 3, {"0 ", "1 ", "0 1 "}, nullptr, {"0 ", "1 ", "0 ", "1 ", "0 1 "}},
      {"(0, 4): combinations add nothing new", R::MEM_REQ, R::SNI_PREF, R::ACCUMULATE, 2, 4, {8}, {0, 4}, 2, 2, 3, 2,
       {"0 ", "1 "}, nullptr, {}},
      {"(0, 4) short: a requirement and a preference fail as a requirement", R::MEM_REQ, R::SNI_PREF, R::ACCUMULATE, 2,
       4, {8}, {0, 4}, 2, 3, 3, 0, {}, "The number of tasks meeting the requirement = 2, needed = 3 .", {}},
      {"distribute, wanted below the module count: one instance a module", R::MEM_NONE, R::SNI_NONE, R::DISTRIBUTE, 4,
       4, {}, {}, 1, 2, 2, 2, {"0 ", "1 "}, nullptr, {"0 ", "1 "}},
      {"distribute gives each module its share a pass, then starts a new pass", R::MEM_NONE, R::SNI_NONE,
       R::DISTRIBUTE, 2, 4, {}, {}, 1, 5, 5, 5, {"0 ", "0 ", "1 ", "1 ", "0 "}, nullptr, {"0 ", "1 ", "0 "}},
      {"one module under distribute is retried until a round places nothing", R::MEM_NONE, R::SNI_NONE,
       R::DISTRIBUTE, 1, 8, {}, {}, 2, 4, 6, 4, {"0 ", "0 ", "0 ", "0 "}, nullptr, {"0 ", "0 "}},
      {"adapters required: the smaller of CPUs and windows", R::MEM_REQ, R::SNI_REQ, R::ACCUMULATE, 2, 4, {1}, {}, 2,
       2, 4, 2, {"0 ", "1 "}, nullptr, {"0 ", "1 "}},
  };
  for (const McmRow& row : rows) {
    SCOPED_TRACE(row.story);
    for (cmMachine* m : machines_) m->rel_ref(nullptr);
    machines_.clear();
    result_.setupScheduleResult();
    // The machine gets exactly as many CPUs as its modules cover, so no CPU lies outside a module.
    cmMachine* m = host(row.modules * row.per_module);
    add_modules(m, row.modules, row.per_module, row.windows);
    for (int cpu : row.used) {
      books(m)->_used_cpus_ba.amount += cpu;
      books(m)->_used_cpus_ba.values[0] += cpu;
    }
    // Passed in every row, also where no adapter is asked for: the adapter constant decides
    // whether the usages get an adapter part. It is declared before the request that is given its
    // address.
    AdapterReq adapter_req;
    const McmReq request(row.memory, row.adapter, row.allocation, row.per_task, &adapter_req);
    std::vector<RSetUsage*> usages;
    // A marker no check result uses here. If it is still -7 afterwards, the check did not write
    // the level, which it does only on a shortfall.
    int pref_level = -7;
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    EXPECT_EQ(modules(m)->check_usage(request, row.needed, row.wanted, usages, QmAdapter::NOW, pref_level, &result_),
              row.answer);
    std::vector<std::string> usage_modules;
    for (RSetUsage* usage : usages) {
      // Fatal, because the next lines read through the pointer.
      ASSERT_NE(usage->cpuUsage(), nullptr);
      std::string ids;
      for (int id : usage->cpuUsage()->mcmIds()) ids += std::to_string(id) + " ";
      usage_modules.push_back(ids);
      // An adapter part is expected when adapters are required or preferred and the modules have
      // some; a request without adapters gets none even if windows are there.
      const bool adapters = row.adapter == R::SNI_REQ || row.adapter == R::SNI_PREF;
      EXPECT_EQ(usage->adapterUsage() != nullptr, adapters && !row.windows.empty());
    }
    EXPECT_EQ(usage_modules, row.usage_modules);
    if (row.filed != nullptr) {
      EXPECT_TRUE(filed(row.filed)) << report();
    } else {
      EXPECT_FALSE(filed("cannot not meet")) << report();
      EXPECT_EQ(pref_level, -7);
    }
    // An empty list means the row does not check its rounds, not that no round took place.
    if (!row.rounds.empty()) {
      std::vector<std::string> rounds;
      const std::string marker = "AFNT:#cmMcmManager#  selected mcms ";
      for (const std::string& line : log.lines()) {
        const size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        const size_t from = at + marker.size();
        // Cuts the ids out between the marker and " in this round". The space after the last id
        // stays in, so a round reads "0 1 ", as in the table.
        rounds.push_back(line.substr(from, line.find(" in this round") - from));
      }
      EXPECT_EQ(rounds, row.rounds);
    }
    EXPECT_EQ(log.count_containing("AFNT:#McmManager# finished checking mcm resources on node1, total_insts_met " +
                                   std::to_string(row.answer)),
              1);
    release(usages);
  }
}

// Wanted is 9 on a machine of 8 CPUs, so the answer shows whether capacity was looked at: 9 means
// it was not, while 4 comes from two tasks of 2 CPUs in each of the two modules.
TEST_F(AffinityCheckTest, IdealAnswersWantedUnlessARequirementMeetsConsumableCpus) {
  cmMachine* m = host(8);
  add_modules(m, 2, 4);
  std::vector<RSetUsage*> usages;
  int pref_level = -7;
  LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
  // No requirement: wanted at once, with nothing made and nothing logged.
  EXPECT_EQ(modules(m)->check_usage(McmReq(McmReq::MEM_PREF, McmReq::SNI_NONE, McmReq::ACCUMULATE, 2, nullptr), 1, 9,
                                    usages, QmAdapter::IDEAL, pref_level, &result_),
            9);
  // A requirement without consumable CPUs asked: the same.
  EXPECT_EQ(modules(m)->check_usage(McmReq(McmReq::MEM_REQ, McmReq::SNI_NONE, McmReq::ACCUMULATE, 0, nullptr), 1, 9,
                                    usages, QmAdapter::IDEAL, pref_level, &result_),
            9);
  // Has to stand before the third call, which does go through the modules.
  EXPECT_TRUE(log.lines().empty());
  // A requirement with consumable CPUs: the modules' whole capacity counts (2 + 2); each instance
  // has its RSET usage, with no part outside the real space.
  EXPECT_EQ(modules(m)->check_usage(McmReq(McmReq::MEM_REQ, McmReq::SNI_NONE, McmReq::ACCUMULATE, 2, nullptr), 1, 9,
                                    usages, QmAdapter::IDEAL, pref_level, &result_),
            4);
  // Fatal, so the loop below runs on the expected number of usages. They are real objects even
  // without a CPU part and must be released.
  ASSERT_EQ(usages.size(), 4u);
  for (RSetUsage* usage : usages) EXPECT_EQ(usage->cpuUsage(), nullptr);
  // 4 tasks met is below the 9 wanted but above the 1 needed, so this is no shortfall and the
  // level stays unwritten.
  EXPECT_EQ(pref_level, -7);
  release(usages);
}

TEST_F(AffinityCheckTest, AFailedRequirementEmptiesTheCallersVectorAndAMissedPreferenceKeepsIt) {
  cmMachine* m = host(8);
  add_modules(m, 2, 4);
  std::vector<RSetUsage*> usages;
  // Shows what happens to entries the check did not add itself: a missed preference leaves them in
  // place, a failed requirement removes them too.
  usages.push_back(new RSetUsage(nullptr, nullptr));  // from an earlier node
  int pref_level = -7;
  // Memory preferred, adapter none: 4 of the 5 wanted, only a preference missed: 713, kept.
  EXPECT_EQ(modules(m)->check_usage(McmReq(McmReq::MEM_PREF, McmReq::SNI_NONE, McmReq::ACCUMULATE, 2, nullptr), 5, 5,
                                    usages, QmAdapter::NOW, pref_level, &result_),
            4);
  // The earlier entry plus 4 new ones: 8 CPUs at 2 per task hold 4 tasks, and the fifth finds no
  // CPU even across both modules.
  EXPECT_EQ(usages.size(), 5u);
  EXPECT_TRUE(filed("This machine cannot not meet the memory/adapter affinity request of this step as a "
                    "requirement. The number of tasks meeting the requirement = 4, needed = 5."))
      << report();
  EXPECT_EQ(pref_level, 2);  // the whole set of modules was the last combination tried
  EXPECT_TRUE(filed_code(713));
  // Memory required: 714 and the whole vector goes.
  fresh_result(m);
  // The vector still holds the 5 usages of the first call, and they go as well. The caller has
  // nothing left to release after a failed requirement.
  EXPECT_EQ(modules(m)->check_usage(McmReq(McmReq::MEM_REQ, McmReq::SNI_NONE, McmReq::ACCUMULATE, 2, nullptr), 5, 5,
                                    usages, QmAdapter::NOW, pref_level, &result_),
            0);
  EXPECT_TRUE(usages.empty());
  EXPECT_TRUE(filed("cannot not meet the memory/adapter affinity(cpu) request of this step. The number of tasks "
                    "meeting the requirement = 4, needed = 5 ."))
      << report();
  // The failed requirement writes 0 over the 2 left by the call before.
  EXPECT_EQ(pref_level, 0);
}

TEST_F(AffinityCheckTest, AMachineWithoutModulesHoldsNoInstance) {
  // No add_modules call follows, so the CPUs are free but belong to no module, and the count met
  // is 0 for either kind of request.
  cmMachine* m = host(8);
  std::vector<RSetUsage*> usages;
  usages.push_back(new RSetUsage(nullptr, nullptr));
  int pref_level = -7;
  EXPECT_EQ(modules(m)->check_usage(McmReq(McmReq::MEM_REQ, McmReq::SNI_NONE, McmReq::ACCUMULATE, 2, nullptr), 1, 3,
                                    usages, QmAdapter::NOW, pref_level, &result_),
            0);
  EXPECT_TRUE(usages.empty());
  EXPECT_TRUE(filed("cannot not meet the memory/adapter affinity request of this step. The number of tasks meeting "
                    "the requirement = 0, needed = 1 ."))
      << report();
  EXPECT_EQ(pref_level, 0);
  EXPECT_TRUE(filed_code(714));
  // Drops the 714 text of the first call, so that the text checked below comes from the second
  // one.
  fresh_result(m);
  usages.push_back(new RSetUsage(nullptr, nullptr));
  EXPECT_EQ(modules(m)->check_usage(McmReq(McmReq::MEM_PREF, McmReq::SNI_NONE, McmReq::ACCUMULATE, 2, nullptr), 1, 3,
                                    usages, QmAdapter::NOW, pref_level, &result_),
            0);
  // Zero tasks met is still just a missed preference, so the earlier entry survives and the test
  // has to release it.
  EXPECT_EQ(usages.size(), 1u);
  EXPECT_TRUE(filed("as a requirement. The number of tasks meeting the requirement = 0, needed = 1.")) << report();
  release(usages);
}

TEST_F(AffinityCheckTest, CombinationsWalkEverySubsetBySize) {
  cmMachine* m = host(16);
  add_modules(m, 4, 4);
  // Given out of order on purpose: the walk sorts the candidates in place, as checked below, and
  // its order rests on that.
  std::vector<int> candidates = {2, 0, 3, 1};
  // Starts from the last single module, so the first step goes to the pairs. Four modules then
  // give 6 pairs, 4 triples and the full set, 11 steps in all, after which the call stops
  // returning 1.
  std::vector<int> combination = {3};
  std::vector<std::string> walk;
  while (modules(m)->getNextMultiMcmCombination(candidates, combination) == 1) walk.push_back(cntr_string(combination).chars());
  const std::vector<std::string> expected = {"0 1 ",   "0 2 ",   "0 3 ",   "1 2 ",   "1 3 ",   "2 3 ",
                                             "0 1 2 ", "0 1 3 ", "0 2 3 ", "1 2 3 ", "0 1 2 3 "};
  EXPECT_EQ(walk, expected);
  EXPECT_EQ(candidates, (std::vector<int>{0, 1, 2, 3}));
  // The single walk moves from 2 to 3 and returns 0 once no candidate follows. It uses the
  // candidates already sorted by the walk above.
  std::vector<int> single = {2};
  EXPECT_EQ(modules(m)->getNextSingleMcmCombination(candidates, single), 1);
  EXPECT_EQ(single, std::vector<int>{3});
  EXPECT_EQ(modules(m)->getNextSingleMcmCombination(candidates, single), 0);
}

TEST_F(AffinityCheckTest, TheLackingResourceFollowsTheCounts) {
  cmMachine* m = host(8);
  struct Case {
    int memory, adapter;
    std::vector<int> cpus, adapters;
    const char* text;
  };
  // The two lists count the instances each module can hold by CPUs and by adapters. One module
  // with a count above zero clears that resource: {1, 0} for adapters leaves only the CPUs
  // lacking. Preferences name no resource, even when both lists are zero.
  const Case cases[] = {
      {McmReq::MEM_REQ, McmReq::SNI_REQ, {0, 0}, {0, 0}, "memory/adapter affinity(cpu & adapter)"},
      {McmReq::MEM_REQ, McmReq::SNI_REQ, {0, 0}, {1, 0}, "memory/adapter affinity(cpu)"},
      {McmReq::MEM_REQ, McmReq::SNI_REQ, {0, 1}, {0, 0}, "memory/adapter affinity(adp)"},
      {McmReq::MEM_PREF, McmReq::SNI_PREF, {0, 0}, {0, 0}, "memory/adapter affinity"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(modules(m)->determineLackingResource(McmReq(c.memory, c.adapter, 6, 1, nullptr), c.cpus, c.adapters),
                 c.text);
  }
}

// --- Text form, RSET usages and adapters -------------------------------------------------------------

TEST_F(AffinityCheckTest, AModulesTextIsItsTaskCountWhenTheClusterSchedulesByConsumableCpus) {
  cmMachine* m = host(8);
  add_modules(m, 2, 4);
  // The cast fits because add_modules appends cmMcm objects and checks that type as it makes them.
  auto* first = static_cast<cmMcm*>(modules(m)->getMCM(0));
  first->_tasks_running.amount = 2;
  EXPECT_EQ(std::string(string(*first).chars()), "Tasks Running = 2");
}

TEST_F(AffinityCheckTest, AModulesTextIsItsCpusInUseOtherwise) {
  // Installs a cluster without the ConsumableCpus setting in place of the one from SetUp. It comes
  // before host, so the machine is built under the new configuration.
  ASSERT_TRUE(install("", ""));
  cmMachine* m = host(8);
  add_modules(m, 2, 4);
  auto* first = static_cast<cmMcm*>(modules(m)->getMCM(0));
  EXPECT_EQ(std::string(string(*first).chars()), "");
  // Module 0 covers CPUs 0 to 3, so of the used CPUs 1 and 5 its text shows only 1. Only the total
  // is written, which is what the text is taken from.
  books(m)->_used_cpus_ba.amount += 1;
  books(m)->_used_cpus_ba.amount += 5;
  EXPECT_EQ(std::string(string(*first).chars()), "1 ");
}

TEST_F(AffinityCheckTest, AnRSetUsageReleasesBothParts) {
  auto* cpu = new CpuUsage(cpu_set({1}));
  auto* adapter = new QmAdapterUsage;
  // The test's own references keep both parts alive past the delete, so their counts can still be
  // read. A count of 2 is the test plus the usage; 1 afterwards shows that the usage gave its own
  // back.
  cpu->get_ref("test");
  adapter->get_ref("test");
  auto* usage = new RSetUsage(cpu, adapter);
  EXPECT_EQ(cpu->display_ref(), 2);
  EXPECT_EQ(adapter->display_ref(), 2);
  delete usage;
  EXPECT_EQ(cpu->display_ref(), 1);
  EXPECT_EQ(adapter->display_ref(), 1);
  // These are the last references, so neither part may be touched after this.
  cpu->rel_ref("test");
  adapter->rel_ref("test");
}

TEST_F(AffinityCheckTest, AdaptersAreAskedUntilTheInstancesAreServed) {
  cmMachine* m = host(8);
  std::list<QmZephanAdapter*> adapters;
  // Three adapters of one window each for two instances: the first two serve them and the third is
  // not needed, which gives 2 usages and not 3.
  for (int i = 0; i < 3; ++i) {
    auto* adapter = new QmZephanAdapter;
    adapter->set_windowCount(1);
    // These adapters belong to no module, so the test holds them by its own reference and gives it
    // back at the end.
    adapter->get_ref("test");
    adapters.push_back(adapter);
  }
  std::vector<QmAdapterUsage*> usages;
  EXPECT_EQ(m->checkAffinityAdapterUsage(nullptr, 2, usages, adapters, QmAdapter::NOW), 2);
  EXPECT_EQ(usages.size(), 2u);
  for (QmAdapterUsage* usage : usages) delete usage;
  for (QmZephanAdapter* adapter : adapters) adapter->rel_ref("test");
}

}  // namespace
