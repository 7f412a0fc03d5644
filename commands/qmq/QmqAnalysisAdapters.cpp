// The adapter requirement checks of qmq -s: whether every requested network name exists in the
// cluster, whether user-space requests name a switch network, and whether the switch fabrics
// offer the windows and the adapter memory (in rCxt blocks) the step's minimum tasks need; with
// the requirement summaries and the per-machine task counts the placement uses.
#include <climits>

#include "QmqAnalysis.h"
#include "QmqDriver.h"
#include "QmqListing.h"
#include "qm/Adapter.h"
#include "qm/Log.h"

namespace {

constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;
// This value has two roles. It is the answer of a task count that nothing limits, and it is the
// ceiling at which totals are held, so that a capped sum still fits an int.
constexpr int kNoLimit = INT_MAX;

// The machine's switch adapters on the fabric; null when it has none there or the fabric is not
// one of the cluster's.
const SwAdapterList* adapters_on(const QMQ_MACH_INFO* record, int fabric) {
  // The fabric number is checked against both the cluster's count and the record's own list,
  // because a machine's list may be shorter than the number of fabrics. An empty list is turned
  // into null below, which gives callers one case to test for "no adapters here".
  if (record == nullptr || fabric < 0 || fabric >= cluster_swf_count || record->switch_adapters == nullptr ||
      fabric >= static_cast<int>(record->switch_adapters->size())) {
    return nullptr;
  }
  const SwAdapterList* list = (*record->switch_adapters)[fabric];
  return list != nullptr && !list->empty() ? list : nullptr;
}

bool wants_not_shared_user_space(const REQ_SW_ADAPTER* adapter) {
  // Words 3 to 5 are the not-shared counters, one for each level. ComputeSwitchRequirements puts
  // not-shared requests three places after the shared ones, and both folding functions keep that
  // spacing.
  return adapter->word[3] + adapter->word[4] + adapter->word[5] > 0;
}

// What an adapter can give a step's user-space tasks: nothing when a step has it to itself, and
// nothing to a not-shared step while some of its windows are in use.
bool offers_user_space(const MACH_SW_ADAPTER* sw, const REQ_SW_ADAPTER* adapter) {
  // More total than free windows means somebody is using the adapter. With 16 windows and 15 free,
  // a step with a not-shared request is offered nothing, while a step that shares can still use
  // the 15.
  if (sw->exclusive != 0) return false;
  return !(sw->total_windows > sw->free_windows && wants_not_shared_user_space(adapter));
}

// The fabric list of the host list on fabric i; null when it has no machine.
const MachInfoList* fabric_machines(int i) {
  // The fabric number is tested against the list's real size before it is used as an index, since
  // the pass below runs to cluster_swf_count and the list may hold fewer entries.
  if (fabricn_hostlist_machines == nullptr || i < 0 || i >= static_cast<int>(fabricn_hostlist_machines->size())) {
    return nullptr;
  }
  const MachInfoList* list = (*fabricn_hostlist_machines)[i];
  return list != nullptr && !list->empty() ? list : nullptr;
}

// A capacity pass over the fabrics: per fabric the sum of the machines' counts (saturating).
// first_only: the first fabric that reaches need ends the pass (true, best = its total); else
// every fabric must reach it. best is the largest total seen.
template <class Count>
bool fabrics_reach(int need, bool first_only, int* best, Count&& count) {
  *best = 0;
  // Stays true until a fabric with machines falls short. A fabric without machines is passed over,
  // so it neither clears this flag nor raises best.
  bool all = true;
  for (int i = 0; i < cluster_swf_count; ++i) {
    const MachInfoList* machines = fabric_machines(i);
    if (machines == nullptr) continue;
    long long total = 0;
    for (const QMQ_MACH_INFO* record : *machines) {
      // The counts come from callbacks that may answer kNoLimit for a single machine. The sum is
      // therefore kept in a long long and the loop stops at the ceiling, which also makes the
      // narrowing cast to int below lossless.
      total += count(record, i);
      if (total >= kNoLimit) {
        total = kNoLimit;
        break;
      }
    }
    // best is updated before the comparison with need, so a failed pass leaves the figure that the
    // caller prints as the number of tasks supported.
    if (total > *best) *best = static_cast<int>(total);
    if (total >= need) {
      if (first_only) return true;
    } else {
      all = false;
    }
  }
  // Reaching this point in first_only mode means that no fabric was sufficient, because a
  // sufficient one would have returned inside the loop.
  return first_only ? false : all;
}

void windows_insufficient() {
  if (Host_List != nullptr) {
    dprintfx(kMessage, 0, 14, 611,
             "The available adapter windows of machines in the specified host list are insufficient to meet the "
             "requirement(s) of this job step.\n");
  } else {
    dprintfx(kMessage, 0, 14, 612,
             "The available adapter windows of machines in the cluster are insufficient to meet the requirement(s) "
             "of this job step.\n");
  }
}

void memory_insufficient() {
  if (Host_List != nullptr) {
    dprintfx(kMessage, 0, 14, 689,
             "The available adapter rCxt blocks of machines in the specified host list is insufficient to meet the "
             "requirement of this job step.\n");
  } else {
    dprintfx(kMessage, 0, 14, 690,
             "The available adapter rCxt blocks of machines in the cluster is insufficient to meet the requirement of "
             "this job step.\n");
  }
}

}  // namespace

// Folds the step's adapter requests into the counters and flags of info. It adds to what info
// already holds, so the caller must pass one whose words are zero.
// ComputeNonStripedAdapterRequirements and ComputeStripedAdapterRequirements then read the result.
int ComputeSwitchRequirements(const _qmq_step* step, REQ_SW_ADAPTER_INFO* info) {
  if (step == nullptr || info == nullptr) return -1;
  for (const _qmq_adapter_req* requirement : step->adapter_reqs) {
    if (requirement == nullptr) continue;
    const char* name = requirement->network.c_str();
    const bool not_shared = IsANotSharedAdapterRequirement(requirement) == 1;
    // The multilink flags are set before the switch test because a multilink name that is not a
    // switch name leaves the loop body at the next test and would otherwise leave no trace.
    if (IsAMultilinkRequirement(name)) {
      info->word[12] = 1;
      if (not_shared) info->word[13] = 1;
    }
    if (!IsASwitchRequirement(name)) continue;
    const bool striped = IsAStripedRequirement(name) == 1;
    // Mode 1 is the user-space mode, the one AdapterRequirementCheck2 reports as "US". Such
    // requests are counted in windows; the other modes only set flags.
    if (requirement->mode == 1) {
      const int level = requirement->req_value_1 == 1 ? 1 : requirement->req_value_1 == 2 ? 2 : 0;
      // Words 0 to 11 form a table of striped, then not-shared, then level. A striped, not-shared
      // request of level 2 lands in 6 + 3 + 2 = 11; a shared, non-striped one of level 0 lands in
      // word 0.
      const int counter = (striped ? 6 : 0) + (not_shared ? 3 : 0) + level;
      info->word[counter] += requirement->req_value_3;
      // Memory is the amount per window times the number of windows: 64 blocks with 2 windows adds
      // 128. Striped and non-striped requests share this one sum.
      info->word[16] += requirement->req_value_2 * requirement->req_value_3;
    } else if (!striped) {
      info->word[12] = 1;
      if (not_shared) info->word[13] = 1;
    } else {
      info->word[14] = 1;
      if (not_shared) info->word[15] = 1;
    }
  }
  return 0;
}

// A striped request shows up either as a user-space count in words 6 to 11 or as the flag in word
// 14, so both places are looked at.
int StepHasStripedAdapterReq(const REQ_SW_ADAPTER_INFO* info) {
  if (info == nullptr) return 0;
  int striped = 0;
  for (int k = 6; k < 12; ++k) striped += info->word[k];
  return striped > 0 || info->word[14] > 0 ? 1 : 0;
}

// Gives the load one fabric must carry. Despite the name, the striped counters are added to the
// non-striped ones, and word 6 becomes the number of windows for one task. Words 7 and 8 are set
// but not cleared here, so adapter has to start out zeroed.
int ComputeNonStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO* info, REQ_SW_ADAPTER* adapter) {
  if (info == nullptr || adapter == nullptr) return -1;
  adapter->word[6] = 0;
  for (int k = 0; k < 6; ++k) {
    adapter->word[k] = info->word[k] + info->word[k + 6];
    adapter->word[6] += adapter->word[k];
  }
  adapter->word[9] = info->word[16];
  if (info->word[12] != 0 || info->word[14] != 0) {
    adapter->word[7] = 1;
    if (info->word[13] != 0 || info->word[15] != 0) adapter->word[8] = 1;
  }
  return 0;
}

// Takes the striped half of the table alone, moving words 6 to 11 down to 0 to 5. As in the
// non-striped variant, words 7 and 8 are set but not cleared, and word 9 receives the whole memory
// sum.
int ComputeStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO* info, REQ_SW_ADAPTER* adapter) {
  if (info == nullptr || adapter == nullptr) return -1;
  adapter->word[6] = 0;
  for (int k = 0; k < 6; ++k) {
    adapter->word[k] = info->word[k + 6];
    adapter->word[6] += adapter->word[k];
  }
  adapter->word[9] = info->word[16];
  if (info->word[14] != 0) {
    adapter->word[7] = 1;
    if (info->word[15] != 0) adapter->word[8] = 1;
  }
  return 0;
}

// Answers 1, 0 or -1 for bad arguments. With no requirement given the answer is 1 before the
// machine's adapters are looked at.
int MachineCanMeetNonUserSpaceSwitchRequirement(const QMQ_MACH_INFO* record, const REQ_SW_ADAPTER* adapter, int fabric) {
  if (record == nullptr || fabric < 0 || fabric >= cluster_swf_count) return -1;
  if (adapter == nullptr) return 1;
  const SwAdapterList* adapters = adapters_on(record, fabric);
  if (adapters == nullptr) return 0;
  for (const MACH_SW_ADAPTER* sw : *adapters) {
    if (sw->exclusive != 0) continue;
    // Word 8 marks a not-shared request, which needs an adapter with no window in use. Without it,
    // one adapter that is not held exclusively is enough.
    if (adapter->word[8] == 0 || sw->free_windows == sw->total_windows) return 1;
  }
  return 0;
}

// A machine without adapters on the fabric counts 0 even when no windows are requested, because
// that test comes first. The unlimited answer is for machines that do have adapters there.
int TaskCountUserSpaceWindows(const QMQ_MACH_INFO* record, const REQ_SW_ADAPTER* adapter, int fabric) {
  const SwAdapterList* adapters = adapters_on(record, fabric);
  if (adapters == nullptr) return 0;
  if (adapter == nullptr || adapter->word[6] <= 0) return kNoLimit;
  const long long per_task = adapter->word[6];
  long long tasks = 0, offered = 0;
  for (const MACH_SW_ADAPTER* sw : *adapters) {
    const long long offer = offers_user_space(sw, adapter) ? sw->free_windows : 0;
    // Two totals are kept because the rounding differs. With 5 and 3 free windows and 4 per task,
    // separate adapters hold 1 + 0 = 1 task, while the pooled 8 windows hold 2.
    offered += offer;
    tasks += offer / per_task;
  }
  // Aggregate adapters pool their windows for a task; otherwise a task's windows are on one adapter.
  const long long count = has_aggregate_adapters ? offered / per_task : tasks;
  return static_cast<int>(count > kNoLimit ? kNoLimit : count);
}

int TaskCountUserSpaceMemory(const QMQ_MACH_INFO* record, const REQ_SW_ADAPTER* adapter, const _qmq_step* /*step*/,
                             int fabric) {
  // Memory restricts the count only where aggregate adapters exist. Without them the answer is
  // unlimited, whether or not the machine has adapters on the fabric.
  if (!has_aggregate_adapters) return kNoLimit;
  const SwAdapterList* adapters = adapters_on(record, fabric);
  if (adapters == nullptr) return 0;
  if (adapter == nullptr || adapter->word[9] <= 0) return kNoLimit;
  const unsigned long long per_task = static_cast<unsigned long long>(adapter->word[9]);
  unsigned long long tasks = 0;
  for (const MACH_SW_ADAPTER* sw : *adapters) {
    if (!offers_user_space(sw, adapter) || sw->adapter == nullptr) continue;
    // Each adapter's memory is divided on its own and remainders are not pooled, unlike the
    // windows above. With 1000 and 500 blocks and 400 per task, the result is 2 + 1 = 3.
    tasks += static_cast<unsigned long long>(sw->adapter->availableMemory()) / per_task;
    if (tasks >= static_cast<unsigned long long>(kNoLimit)) return kNoLimit;
  }
  return static_cast<int>(tasks);
}

// Answers whether this machine has an adapter for each non-switch network the step names. Switch
// names are skipped here. A request matches by adapter name or by network type, and the first one
// without a match ends the search with 0.
int NetworkTypeNamesOK(const QMQ_MACH_INFO* record, const _qmq_step* step) {
  if (record == nullptr || step == nullptr) return -1;
  for (const _qmq_adapter_req* requirement : step->adapter_reqs) {
    if (requirement == nullptr) continue;
    const std::string& name = requirement->network;
    if (IsASwitchRequirement(name.c_str())) continue;
    bool found = false;
    if (record->multilink_adapters != nullptr) {
      for (const MACH_MULTILINK_ADAPTER* ml : *record->multilink_adapters) {
        if (ml->name == name || ml->network_type == name) found = true;
      }
    }
    if (!found && record->non_switch_adapters != nullptr) {
      for (const MACH_NON_SW_ADAPTER* other : *record->non_switch_adapters) {
        if (other->name == name || other->network_type == name) found = true;
      }
    }
    if (!found) return 0;
  }
  return 1;
}

// Like the two checks after it, returns 0 when nothing stands in the way, 1 after printing a
// report, and -1 when the check cannot be made. Only the first unknown name is reported.
int AdapterRequirementCheck1(_qmq_step* step) {
  if (step == nullptr) return -1;
  for (const _qmq_adapter_req* requirement : step->adapter_reqs) {
    if (requirement == nullptr) continue;
    const char* name = requirement->network.c_str();
    if (IsASwitchRequirement(name) || IsAMultilinkRequirement(name) || IsANonSwitchRequirement(name)) continue;
    Print_QMQDS_SimpleBanner(step);
    dprintfx(kMessage, 0, 14, 603, "The network_type name \"%1$s\" is not configured for this Quarrymill cluster.\n", name);
    return 1;
  }
  return 0;
}

int AdapterRequirementCheck2(_qmq_step* step) {
  if (step == nullptr) return -1;
  for (const _qmq_adapter_req* requirement : step->adapter_reqs) {
    // A user-space request on a network that is not a switch is the one combination refused here.
    if (requirement == nullptr || requirement->mode != 1 || IsASwitchRequirement(requirement->network.c_str())) continue;
    Print_QMQDS_Banner(step, 0);
    NewLine();
    dprintfx(kMessage, 0, 14, 274, "This job step has requested a network type = %1$s and an adapter mode = %2$s.\n",
             requirement->network.c_str(), "US");
    dprintfx(kMessage, 0, 14, 275,
             "This combination of network type and adapter mode is not supported by any machine in the cluster.\n");
    return 1;
  }
  return 0;
}

// Runs up to four passes in order: windows and memory on a single fabric, then the same two across
// the fabrics for striped requests. The first pass that fails prints its report and ends the
// check.
int AdapterRequirementCheck3(_qmq_step* step) {
  if (step == nullptr || fabricn_hostlist_machines == nullptr) return -1;
  if (cluster_swf_count == 0 || !StepHasSwitchRequirement(step)) return 0;
  const int need = MinRequiredInitiators(step);
  REQ_SW_ADAPTER_INFO info;
  REQ_SW_ADAPTER adapter;
  if (ComputeSwitchRequirements(step, &info) < 0 || ComputeNonStripedAdapterRequirements(&info, &adapter) < 0) return -1;
  // Both lambdas hold adapter by reference. Once it is refilled with the striped requirements
  // further down, the same lambdas count against the new figures; capturing by value would repeat
  // the first test.
  auto windows = [&adapter](const QMQ_MACH_INFO* record, int i) { return TaskCountUserSpaceWindows(record, &adapter, i); };
  auto memory = [&adapter, step](const QMQ_MACH_INFO* record, int i) {
    return TaskCountUserSpaceMemory(record, &adapter, step, i);
  };
  int best = 0;
  if (!fabrics_reach(need, true, &best, windows)) {
    Print_QMQDS_Banner(step, 0);
    NewLine();
    dprintfx(kMessage, 0, 14, 609, "This job step has a minimum of %1$d tasks.\n", need);
    dprintfx(kMessage, 0, 14, 610, "The available adapter windows can support %1$d tasks of this job step.\n", best);
    windows_insufficient();
    return 1;
  }
  // Without aggregate adapters the memory count is unlimited, so there is nothing left to compare,
  // and the striped passes are not run either.
  if (!has_aggregate_adapters) return 0;
  // The memory is counted in rCxt blocks (use_rcxt_blocks_for_adapter_memory is always 1).
  if (!fabrics_reach(need, true, &best, memory)) {
    Print_QMQDS_Banner(step, 0);
    NewLine();
    dprintfx(kMessage, 0, 14, 609, "This job step has a minimum of %1$d tasks.\n", need);
    dprintfx(kMessage, 0, 14, 688, "The available adapter rCxt blocks can support %1$d tasks of this job step.\n", best);
    memory_insufficient();
    return 1;
  }
  if (!StepHasStripedAdapterReq(&info)) return 0;
  // A striped step needs its load on every fabric.
  adapter = REQ_SW_ADAPTER();
  // The fresh object assigned just above matters because this function leaves words 7 and 8 alone
  // when no flag calls for them, and values from the earlier fill would survive.
  if (ComputeStripedAdapterRequirements(&info, &adapter) < 0) return -1;
  // No task figure is printed on this path. best is the largest total, so with a need of 4 and
  // fabrics offering 6 and 2 it would be 6 although the pass failed.
  if (!fabrics_reach(need, false, &best, windows)) {
    Print_QMQDS_Banner(step, 0);
    NewLine();
    windows_insufficient();
    return 1;
  }
  if (!fabrics_reach(need, false, &best, memory)) {
    Print_QMQDS_Banner(step, 0);
    NewLine();
    memory_insufficient();
    return 1;
  }
  return 0;
}
