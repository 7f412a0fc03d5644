// The module affinity check of a machine's MCM manager (cmMcmManager.h): single modules first, in
// the modules' own order, then combinations of modules where a preference allows a task to span
// them, relaxing the preferences one step at a time when the modules run out.
//
// Working state lives in the call. Tables are per module and indexed by module id, which is the
// module's position in the machine's list (ids 0 … n − 1). Every CPU or adapter usage a table or
// the multi-module list holds carries one reference of that holder; an RSET usage takes its own
// and the holder's goes, so that when the call ends only the RSET usages handed out hold any.
#include <algorithm>
#include <climits>
#include <cstring>

#include "cmMachine.h"
#include "cmMcmManager.h"
#include "qm/AdapterUsage.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/RSetReq.h"
#include "qm/RSetUsage.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepScheduleResult.h"
#include "qm/ZephanAdapter.h"
#include "util/ContainerUtil.h"

namespace {

// Label given with each reference the tables and the multi-module list take or release; both sides
// use the same one so that the pairs match.
const char* const kTableLabel = "cmMcmManager::check_usage";
// Doubles as a marker: check_usage compares determineLackingResource's answer with this text to
// choose pref_level.
const char* const kPlainLacking = "memory/adapter affinity";

// The texts of usages for the D_FULLDEBUG lines, made only when those lines are written (the
// search may run a CPU check per module combination).
bool tracing() { return dprintf_flag_is_set(D_FULLDEBUG, 0) != 0; }
string traced(const CpuUsage& usage) { return tracing() ? string(usage) : string(); }
string traced(const QmAdapterUsage& usage) { return tracing() ? usage.text() : string(); }

// Both "none" and "not given" switch the adapter side off; the adapter tables then stay empty.
bool adapter_in_force(const McmReq& request) {
  return request.mcm_sni_affinity != McmReq::SNI_NONE && request.mcm_sni_affinity != McmReq::NOT_GIVEN;
}
// This and has_preference can both hold, as with required memory and preferred adapter affinity.
// Code that wants a pure preference therefore has to test both.
bool has_requirement(const McmReq& request) {
  return request.mcm_mem_affinity == McmReq::MEM_REQ || request.mcm_sni_affinity == McmReq::SNI_REQ;
}
bool has_preference(const McmReq& request) {
  return request.mcm_mem_affinity == McmReq::MEM_PREF || request.mcm_sni_affinity == McmReq::SNI_PREF;
}
// Only a check for NOW in virtual space 0 takes usages out of the single-module lists; other
// checks work on the counts there.
bool in_real_space(int when) { return when == QmAdapter::NOW && ResourceAmountTime::currentVirtualSpace == 0; }

// The table entry of a module id; ids outside the table name nothing.
template <class Table>
auto* entry(Table& table, int id) {
  return id >= 0 && static_cast<size_t>(id) < table.size() ? &table[static_cast<size_t>(id)] : nullptr;
}

// Ids without a table entry add nothing. The sum is built in a wider type and clamped, and
// negative counts, which collectMcmUsages can leave behind, lower it.
template <class Counts>
int sum_of(const Counts& counts, const cmMcmManager::McmIds& ids) {
  long long sum = 0;
  for (int id : ids) {
    if (const int* count = entry(counts, id)) sum += *count;
  }
  return static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
}

// Clearing the list along with the references makes a second call harmless, which check_usage
// relies on when it releases the multi-module list at its end.
template <class Usage>
void release_all(std::vector<Usage*>& usages) {
  for (Usage* usage : usages) usage->rel_ref(kTableLabel);
  usages.clear();
}

// Takes the holder's reference on each usage; release_all or the hand-over in collectMcmUsages
// gives it back.
template <class Usage>
void take_all(const std::vector<Usage*>& usages) {
  for (Usage* usage : usages) usage->get_ref(kTableLabel);
}

// Moves the first usage of a list to the collected ones; false when the list is empty.
template <class Usage>
bool move_first(std::vector<Usage*>* list, std::vector<Usage*>& collected) {
  if (list == nullptr || list->empty()) return false;
  collected.push_back(list->front());
  list->erase(list->begin());
  return true;
}

// Relaxes the working request one step (the first rule that applies); false when none applies.
bool relax(const McmReq& given, McmReq& working) {
  // The order of the tests is the order of relaxation. With both affinities preferred, the working
  // pair memory/adapter goes from REQ/REQ to REQ/PREF, then PREF/PREF, then PREF/NONE, and the
  // fourth call answers false. Each call loosens one step, so check_usage's loop ends.
  if (given.mcm_sni_affinity == McmReq::SNI_PREF && working.mcm_sni_affinity == McmReq::SNI_REQ) {
    working.mcm_sni_affinity = McmReq::SNI_PREF;
    return true;
  }
  if (given.mcm_mem_affinity == McmReq::MEM_PREF && working.mcm_mem_affinity == McmReq::MEM_REQ) {
    working.mcm_mem_affinity = McmReq::MEM_PREF;
    return true;
  }
  // Dropping the adapters altogether comes last, after a memory preference, if there is one, has
  // been relaxed.
  if (given.mcm_sni_affinity == McmReq::SNI_PREF && working.mcm_sni_affinity == McmReq::SNI_PREF) {
    working.mcm_sni_affinity = McmReq::SNI_NONE;
    return true;
  }
  return false;
}

// A preference starts out as a requirement; memory affinity counts as required unless memory and
// adapter affinity are both none or both unset.
McmReq tightened(const McmReq& request) {
  McmReq working = request;
  // An adapter affinity that is none or unset stays as given, so no adapter is demanded that the
  // step did not ask for.
  if (adapter_in_force(request)) working.mcm_sni_affinity = McmReq::SNI_REQ;
  const bool both_none =
      request.mcm_mem_affinity == McmReq::MEM_NONE && request.mcm_sni_affinity == McmReq::SNI_NONE;
  const bool both_unset =
      request.mcm_mem_affinity == McmReq::NOT_GIVEN && request.mcm_sni_affinity == McmReq::NOT_GIVEN;
  // Memory becomes required even when only adapter affinity was given; relax() lowers it again
  // only if the step's own memory choice was a preference.
  if (!both_none && !both_unset) working.mcm_mem_affinity = McmReq::MEM_REQ;
  return working;
}

}  // namespace

cmMcmManager::McmIds cmMcmManager::candidate_ids() const {
  std::vector<QmMcm*> sorted(mcmList().begin(), mcmList().end());
  // The modules' own ordering decides which is tried first; the stable sort keeps list order among
  // equals.
  std::stable_sort(sorted.begin(), sorted.end(), BinPtrPred<QmMcm>());
  McmIds ids;
  for (const QmMcm* mcm : sorted) ids.push_back(mcm->mcmId());
  return ids;
}

void cmMcmManager::mcmsCpuArray(McmIds::const_iterator begin, McmIds::const_iterator end, BitArray& cpus) const {
  const CpuManager* cpu_books = machine() != nullptr ? machine()->cpuManager() : nullptr;
  // The mask is as wide as the machine's array of available CPUs, or empty without CPU books, and
  // then collects the CPUs of each module found.
  cpus = BitArray(cpu_books != nullptr ? cpu_books->availCpusBArray().size() : 0);
  for (auto id = begin; id != end; ++id) {
    if (const QmMcm* mcm = getMCM(*id)) cpus += mcm->cpus();
  }
}

void cmMcmManager::mcmsAdpList(McmIds::const_iterator begin, McmIds::const_iterator end,
                               std::list<QmZephanAdapter*>& adapters) const {
  // Earlier contents are dropped, so the list holds the adapters of the given modules only, in the
  // order of the ids.
  adapters.clear();
  for (auto id = begin; id != end; ++id) {
    if (const QmMcm* mcm = getMCM(*id)) adapters.insert(adapters.end(), mcm->adapters().begin(), mcm->adapters().end());
  }
}

void cmMcmManager::createSingleMcmUsages(CpuCounts& cpu_counts, CpuUsageLists& cpu_lists,
                                         AdapterCounts& adapter_counts, AdapterUsageLists& adapter_lists,
                                         const McmReq& request, int wanted, int when) const {
  // What the tables held before is released first; clearing them alone would lose the references.
  deleteSingleMcmUsages(cpu_lists, adapter_lists);
  cpu_counts.clear();
  adapter_counts.clear();
  // Without central manager CPU books every module gets a count of 0 and an empty list; the tables
  // still get their entries.
  const auto* cpu_books = machine() != nullptr ? dynamic_cast<const cmCpuManager*>(machine()->cpuManager()) : nullptr;
  const auto* host = dynamic_cast<const cmMachine*>(machine());
  // One entry is pushed per module in list order, also when nothing fits, because the tables are
  // indexed by module id. Skipping a module would shift all later ones.
  for (const QmMcm* mcm : mcmList()) {
    const McmIds one{mcm->mcmId()};
    BitArray mask;
    mcmsCpuArray(one.begin(), one.end(), mask);
    std::vector<CpuUsage*> list;
    // The mask confines the check to this module's CPUs, so the resulting usages do not span
    // modules.
    const int count = cpu_books != nullptr ? cpu_books->check_usage(request.cpuReq(), 1, wanted, list, &mask, when) : 0;
    cpu_counts.push_back(count);
    if (tracing()) {
      dprintfx(D_FULLDEBUG, 0, "AFNT :#McmManager# created single MCM CU %s \n", cntr_ptr_string(list).chars());
    }
    // Each usage remembers its module, which is how a later holder knows where the CPUs lie.
    for (CpuUsage* usage : list) usage->addMcmIds(mcm->mcmId());
    take_all(list);
    cpu_lists.push_back(std::move(list));
    // With no adapter affinity in force the adapter tables stay empty; entry() then finds nothing
    // and sum_of gives 0.
    if (!adapter_in_force(request)) continue;
    const std::list<QmZephanAdapter*> adapters = mcm->adapters();
    std::vector<QmAdapterUsage*> adapter_list;
    const int served =
        host != nullptr ? host->checkAffinityAdapterUsage(request.adpReq(), wanted, adapter_list, adapters, when) : 0;
    adapter_counts.push_back(served);
    take_all(adapter_list);
    adapter_lists.push_back(std::move(adapter_list));
  }
}

int cmMcmManager::checkSingleMcmUsages(const CpuCounts& cpu_counts, const AdapterCounts& adapter_counts,
                                       const McmIds& combination, const McmReq& working) const {
  const int cpus = sum_of(cpu_counts, combination);
  if (!adapter_in_force(working)) return cpus;
  // An instance needs both a CPU and an adapter usage, so the scarcer sum decides. CPU counts 3
  // and 2 with adapter counts 1 and 3 give min(5, 4) = 4.
  return std::min(cpus, sum_of(adapter_counts, combination));
}

int cmMcmManager::check_createMultiMcmsUsages(std::vector<CpuUsage*>& multi, const BitArray& used,
                                              const McmIds& combination, const McmReq& working, int wanted,
                                              int when) const {
  // Tasks may span modules only once no requirement is left in the working request, that is, after
  // relax() has turned the tightened request back into preferences.
  if (has_requirement(working) || !has_preference(working)) return 0;
  BitArray mask;
  mcmsCpuArray(combination.begin(), combination.end(), mask);
  // CPUs already handed out in earlier rounds come off the mask, otherwise a spanning task could
  // be given them again.
  mask -= used;
  // The list may still hold usages of an earlier combination; their references go before the check
  // fills it anew.
  release_all(multi);
  const auto* cpu_books = machine() != nullptr ? dynamic_cast<const cmCpuManager*>(machine()->cpuManager()) : nullptr;
  if (cpu_books == nullptr) return 0;
  const int count = cpu_books->check_usage(working.cpuReq(), 1, wanted, multi, &mask, when);
  // A spanning usage carries the ids of the whole combination, not only of the modules its CPUs
  // happen to lie in.
  for (CpuUsage* usage : multi) usage->addMcmIds(combination);
  take_all(multi);
  return count;
}

void cmMcmManager::collectMcmUsages(std::vector<RSetUsage*>& usages, CpuCounts& cpu_counts, CpuUsageLists& cpu_lists,
                                    std::vector<CpuUsage*>& multi, BitArray& used, AdapterCounts& adapter_counts,
                                    AdapterUsageLists& adapter_lists, const McmIds& combination,
                                    const McmReq& working, int take, int when) const {
  const bool with_adapters = adapter_in_force(working);
  const int cpus = sum_of(cpu_counts, combination);
  // net is how many instances the single-module tables serve in this round. With 5 CPUs, 3
  // adapters and take 4 it is 3 when adapters are required, but 4 when they are merely preferred,
  // since a task may then go without one.
  int net = std::min(cpus, take);
  if (working.mcm_sni_affinity == McmReq::SNI_REQ) net = std::min(net, sum_of(adapter_counts, combination));
  dprintfx(D_FULLDEBUG, 0, "AFNT :#McmManager# net_mcm_ins %d \n", net);
  const bool real = in_real_space(when);
  std::vector<CpuUsage*> collected_cpus;
  std::vector<QmAdapterUsage*> collected_adapters;
  int taken_cpus = 0;
  int taken_adapters = 0;
  // Outside the real space the lists are not looked at: the whole round is charged to the first
  // module of the combination (its counts are this call's working values and may go below 0).
  for (int id : combination) {
    // The tally runs on across the modules: when one module's list is empty, the next continues
    // from the number reached so far.
    while (taken_cpus < net) {
      if (real) {
        // In real space an empty list ends this module's part, so the count is lowered only for
        // usages that were actually moved.
        if (!move_first(entry(cpu_lists, id), collected_cpus)) break;
        dprintfx(D_FULLDEBUG, 0, "AFNT :#McmManager# collected single MCM CU %s \n",
                 traced(*collected_cpus.back()).chars());
      }
      // Lowering the count makes the next round's checkSingleMcmUsages see only what is left.
      if (int* count = entry(cpu_counts, id)) --*count;
      ++taken_cpus;
    }
    if (!with_adapters) continue;
    while (taken_adapters < net) {
      if (real) {
        if (!move_first(entry(adapter_lists, id), collected_adapters)) break;
        dprintfx(D_FULLDEBUG, 0, "AFNT :#McmManager# collected single MCM AU %s \n",
                 traced(*collected_adapters.back()).chars());
      }
      if (int* count = entry(adapter_counts, id)) --*count;
      ++taken_adapters;
    }
  }
  for (CpuUsage* usage : multi) {
    // Spanning usages fill the gap between what single modules gave and take; with take 4 and 3
    // taken, one is used and the others lose their reference.
    if (taken_cpus < take) {
      collected_cpus.push_back(usage);
      ++taken_cpus;
      dprintfx(D_FULLDEBUG, 0, "AFNT :#McmManager# collected multi MCM CU %s \n", traced(*usage).chars());
    } else {
      usage->rel_ref(kTableLabel);
    }
  }
  // Every reference has been moved to the collected list or released by now, so the list is
  // emptied without releasing again.
  multi.clear();
  if (with_adapters) {
    for (int id : combination) {
      std::vector<QmAdapterUsage*>* list = entry(adapter_lists, id);
      // Adapters are filled up to take, beyond net, from whatever the combination still has. The
      // limit is tested before move_first, which removes an entry from the list as it answers.
      while (taken_adapters < take && move_first(list, collected_adapters)) {
        if (int* count = entry(adapter_counts, id)) --*count;
        ++taken_adapters;
        dprintfx(D_FULLDEBUG, 0, "AFNT :#McmManager# collected multi MCM AU %s \n",
                 traced(*collected_adapters.back()).chars());
      }
    }
  }
  // CPUs are marked as used only if the step asks for CPUs and the machine counts them as
  // consumable; otherwise tasks may share them.
  const bool consumable = working.cpuReq() != 0 && machine() != nullptr && machine()->isConsumableCpusEnabled();
  for (int k = 0; k < take; ++k) {
    const size_t index = static_cast<size_t>(k);
    // Fewer usages than take may have been collected, as happens outside real space, and the
    // missing side is then null in the RSET usage.
    CpuUsage* cpu = index < collected_cpus.size() ? collected_cpus[index] : nullptr;
    QmAdapterUsage* adapter = with_adapters && index < collected_adapters.size() ? collected_adapters[index] : nullptr;
    // The RSET usage is made before the table's references are released below. In the other order
    // the last reference could go while the usage is still needed.
    usages.push_back(new RSetUsage(cpu, adapter));
    if (cpu != nullptr) {
      if (consumable) used += cpu->cpuBArray();
      dprintfx(D_FULLDEBUG, 0, "AFNT :#McmManager# CU %s \n", traced(*cpu).chars());
      cpu->rel_ref(kTableLabel);
    }
    if (adapter != nullptr) {
      dprintfx(D_FULLDEBUG, 0, "AFNT :#McmManager# AU %s \n", traced(*adapter).chars());
      adapter->rel_ref(kTableLabel);
    }
  }
  // Never more collected than take; anything beyond it goes back to nobody.
  for (size_t k = static_cast<size_t>(std::max(take, 0)); k < collected_cpus.size(); ++k) {
    collected_cpus[k]->rel_ref(kTableLabel);
  }
  for (size_t k = static_cast<size_t>(std::max(take, 0)); k < collected_adapters.size(); ++k) {
    collected_adapters[k]->rel_ref(kTableLabel);
  }
}

void cmMcmManager::deleteSingleMcmUsages(CpuUsageLists& cpu_lists, AdapterUsageLists& adapter_lists) const {
  // References are released list by list before the tables themselves are cleared.
  for (auto& list : cpu_lists) release_all(list);
  for (auto& list : adapter_lists) release_all(list);
  cpu_lists.clear();
  adapter_lists.clear();
}

const char* cmMcmManager::determineLackingResource(const McmReq& request, const CpuCounts& cpu_counts,
                                                   const AdapterCounts& adapter_counts) const {
  // The counts are those left after the search, so a module whose instances were all taken reads
  // as 0 too.
  const auto all_zero = [](const std::vector<int>& counts) {
    return std::all_of(counts.begin(), counts.end(), [](int count) { return count == 0; });
  };
  // The request passed in is the step's own, not the working copy, so a preference does not name a
  // particular resource as lacking.
  const bool cpu_lacks = request.mcm_mem_affinity == McmReq::MEM_REQ && all_zero(cpu_counts);
  const bool adapter_lacks = request.mcm_sni_affinity == McmReq::SNI_REQ && all_zero(adapter_counts);
  if (cpu_lacks && adapter_lacks) return "memory/adapter affinity(cpu & adapter)";
  if (cpu_lacks) return "memory/adapter affinity(cpu)";
  if (adapter_lacks) return "memory/adapter affinity(adp)";
  return kPlainLacking;
}

int cmMcmManager::getNextSingleMcmCombination(McmIds& candidates, McmIds& combination) const {
  // Only a one-module combination can advance here; at the last candidate the answer is 0 and the
  // combination stays as it was.
  if (combination.size() != 1) return 0;
  auto found = std::find(candidates.begin(), candidates.end(), combination.front());
  if (found == candidates.end() || std::next(found) == candidates.end()) return 0;
  combination.front() = *std::next(found);
  return 1;
}

int cmMcmManager::getNextMultiMcmCombination(McmIds& candidates, McmIds& combination) const {
  // The combination search needs both lists in ascending order. The candidates stay sorted by id
  // afterwards, so their front is then the lowest id.
  std::sort(candidates.begin(), candidates.end());
  std::sort(combination.begin(), combination.end());
  const size_t size = combination.size();
  if (size == 0) return 0;
  // Combinations of the current size are used up before the size grows: with candidates 0, 1 and
  // 2, the pairs come first and then 0, 1, 2 together.
  if (next_combination(candidates.begin(), candidates.end(), combination.begin(), combination.end(),
                       static_cast<int>(size)) != 0) {
    return 1;
  }
  // The combination of all modules has no successor, which ends the multi-module search.
  if (size >= candidates.size()) return 0;
  // The next size starts with the lowest ids, for example 0 and 1 after the single modules.
  combination.assign(candidates.begin(), candidates.begin() + static_cast<long>(size + 1));
  return 1;
}

int cmMcmManager::record_shortfall(const McmReq& request, const char* lacking, int met, int needed,
                                   std::vector<RSetUsage*>& usages, int when, StepScheduleResult* result) const {
  // A pure preference does not rule the machine out: the usages collected so far stay and the
  // number met is returned, with message 713 as information.
  if (has_preference(request) && !has_requirement(request)) {
    if (result != nullptr) {
      result->storeMachineResult(713,
                                 "This machine cannot not meet the %s request of this step as a requirement. The "
                                 "number of tasks meeting the requirement = %d, needed = %d. This step still can run "
                                 "on this machine since the affinity request was only a preference.\n",
                                 lacking, met, needed);
    }
    return met;
  }
  // A requirement is met in full or not at all, so the partial RSET usages of a check for NOW are
  // deleted and the list is emptied.
  if (when == QmAdapter::NOW) {
    for (RSetUsage* usage : usages) delete usage;
    usages.clear();
  }
  if (result != nullptr) {
    result->storeMachineResult(714,
                               "This machine cannot not meet the %s request of this step. The number of tasks "
                               "meeting the requirement = %d, needed = %d .\n",
                               lacking, met, needed);
  }
  // Returning 0 instead of the number met tells the caller that the machine does not qualify;
  // message 714 still reports the true number.
  return 0;
}

int cmMcmManager::check_usage(const McmReq& request, const int& needed, const int& wanted,
                              std::vector<RSetUsage*>& usages, const int& when, int& pref_level,
                              StepScheduleResult* result) const {
  Machine* owner = machine();
  const char* name = owner != nullptr ? owner->name().chars() : "";
  const int modules = static_cast<int>(mcmList().size());
  // Under DISTRIBUTE this is the most one module gives in a round: 8 wanted on 3 modules makes 2,
  // and 2 wanted on 4 modules makes 1 instead of 0.
  const int share = modules > 0 ? std::max(1, wanted / modules) : 1;
  const bool consumable = request.cpuReq() != 0 && owner != nullptr && owner->isConsumableCpusEnabled();
  // The ideal case is answered without a search, and without usages, unless a required affinity
  // meets consumable CPUs.
  if (when == QmAdapter::IDEAL && !(has_requirement(request) && consumable)) return wanted;
  // A machine without modules holds no instance (there is no module to divide by or to start at).
  if (modules == 0) {
    int met = 0;
    // With nothing needed, a machine without modules passes and pref_level is left alone.
    if (met < needed) {
      pref_level = 0;
      met = record_shortfall(request, kPlainLacking, met, needed, usages, when, result);
    }
    dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n", name,
             met);
    return met;
  }

  const CpuManager* cpu_books = owner != nullptr ? owner->cpuManager() : nullptr;
  BitArray used(cpu_books != nullptr ? cpu_books->availCpusBArray().size() : 0);
  CpuCounts cpu_counts;
  CpuUsageLists cpu_lists;
  AdapterCounts adapter_counts;
  AdapterUsageLists adapter_lists;
  createSingleMcmUsages(cpu_counts, cpu_lists, adapter_counts, adapter_lists, request, wanted, when);
  McmIds candidates = candidate_ids();
  // The candidate list cannot be empty here, since a machine without modules has already returned.
  McmIds combination{candidates.front()};
  // The search starts from the strictest form of the request and loosens it through relax(); the
  // original stays untouched because it sets how far that may go.
  McmReq working = tightened(request);
  std::vector<CpuUsage*> multi;
  int total_insts_met = 0;
  int mcms_reqs_met = 0;
  int more_mcms = 1;
  int idle_rounds = 0;
  const bool distribute = request.mcm_task_allocation == McmReq::DISTRIBUTE;

  while (more_mcms == 1 && mcms_reqs_met == 0) {
    if (tracing()) {
      dprintfx(D_FULLDEBUG, 0, "AFNT:#cmMcmManager#  selected mcms %s in this round\n",
               cntr_string(combination).chars());
    }
    int net_ins = checkSingleMcmUsages(cpu_counts, adapter_counts, combination, working);
    dprintfx(D_FULLDEBUG, 0, "checkSingleMcmUsages net_ins=%d \n", net_ins);
    // Spanning tasks are tried only when the single modules of a larger combination leave a gap; 6
    // met plus 1 found against 8 wanted is such a case.
    if (has_preference(working) && total_insts_met + net_ins < wanted && combination.size() > 1) {
      net_ins += check_createMultiMcmsUsages(multi, used, combination, working, wanted, when);
      dprintfx(D_FULLDEBUG, 0, "checkMultiMcmUsages net_ins=%d \n", net_ins);
    }
    if (net_ins < 1) {
      // Idle rounds count up and productive ones count down, so the total tells whether a whole
      // sweep over the modules brought nothing.
      ++idle_rounds;
    } else {
      if (distribute && combination.size() == 1) {
        // The cap spreads the tasks: with 8 wanted on 4 modules a module that could hold 5 gives
        // 2, and the rest waits for the other modules or a further sweep.
        net_ins = std::min(net_ins, share);
        dprintfx(D_FULLDEBUG, 0, "AFNT:#cmMcmManager# net_ins %d due to DISTRIBUTE \n", net_ins);
      }
      // The round is cut to what is still missing: 6 met of 8 wanted and 5 possible means 2 are
      // taken.
      const int take = std::max(0, std::min(net_ins, wanted - total_insts_met));
      collectMcmUsages(usages, cpu_counts, cpu_lists, multi, used, adapter_counts, adapter_lists, combination,
                       working, take, when);
      // What was taken, not the round's count: the instances met never pass wanted.
      total_insts_met += take;
      --idle_rounds;
    }
    // The ways to go on are tried in a fixed order: the next single module, another DISTRIBUTE
    // sweep, a larger combination, and last a relaxed request. The strictest placement is thus
    // exhausted before a weaker one is considered.
    if (total_insts_met < wanted) {
      more_mcms = 0;
      if (combination.size() == 1) more_mcms = getNextSingleMcmCombination(candidates, combination);
      // Another sweep starts only if the last one gave something. With 4 modules, one productive
      // and three idle rounds leave 2, which is below 4; four idle rounds leave 4 and end the
      // sweeps.
      if (more_mcms == 0 && distribute && idle_rounds < modules && combination.size() == 1) {
        combination.front() = candidates.front();
        idle_rounds = 0;
        more_mcms = 1;
      }
      if (more_mcms == 0 && has_preference(working) && candidates.size() > 1) {
        more_mcms = getNextMultiMcmCombination(candidates, combination);
      }
      if (more_mcms == 0 && relax(request, working)) {
        // The loop goes on with the looser request: the first id returns to the first candidate,
        // the combination keeps its size, and the idle count starts afresh.
        more_mcms = 1;
        combination.front() = candidates.front();
        idle_rounds = 0;
      }
    } else {
      mcms_reqs_met = 1;
    }
    dprintfx(D_FULLDEBUG, 0, "AFNT:#cmMcmManager# mcms_reqs_met %d more_mcms %d total_insts_met %d \n", mcms_reqs_met,
             more_mcms, total_insts_met);
  }

  // The RSET usages hold references of their own, so releasing the tables does not affect them.
  // The counts are kept, since the shortfall text below reads them.
  deleteSingleMcmUsages(cpu_lists, adapter_lists);
  release_all(multi);
  // Falling short of wanted is not yet a failure: with 8 wanted, 4 needed and 5 met, 5 is returned
  // and nothing is recorded.
  if (mcms_reqs_met == 0 && total_insts_met < needed) {
    const char* lacking = determineLackingResource(request, cpu_counts, adapter_counts);
    // pref_level is the size of the last combination tried, or 0 when a particular required
    // resource ran out. It is not written when enough instances were met.
    pref_level = std::strcmp(lacking, kPlainLacking) == 0 ? static_cast<int>(combination.size()) : 0;
    total_insts_met = record_shortfall(request, lacking, total_insts_met, needed, usages, when, result);
  }
  dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n", name,
           total_insts_met);
  return total_insts_met;
}
