// The preemption candidates' order (JobSortHeuristic.h): the sorters and the interleave.
#include "JobSortHeuristic.h"

#include <climits>
#include <ctime>

#include "GroupRec.h"
#include "ResourceUpdatingContainer.h"
#include "UserRec.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/CText.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/Task.h"

// --- Shared measures ------------------------------------------------------------------------------

bool greater_than_heuristic_2(cmStep* a, cmStep* b) {
  // An exact tie needs equal counts, equal times and equal ids, so steps with distinct ids get one
  // order whatever sequence they arrive in.
  if (a->preempts != b->preempts) return a->preempts < b->preempts;
  if (a->preemption_time != b->preemption_time) return a->preemption_time < b->preemption_time;
  return strcmpx(a->id().chars(), b->id().chars()) < 0;
}

// For example, a node with max_instances 4 and 2 initiators plus a node with 1 and 3 give 4 * 2 +
// 1 * 3 = 11. A step without nodes gives 0.
int step_initiators(cmStep* step) {
  int total = 0;
  UiListCursor cursor = nullptr;
  for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
    total += node->max_instances * node->initiatorCount(0);
  }
  return total;
}

unsigned long long saturated_product(long long count, unsigned long long per_unit) {
  // Returning here also keeps a zero factor out of the division below.
  if (count <= 0 || per_unit == 0) return 0;
  const auto factor = static_cast<unsigned long long>(count);
  // The test divides because the product itself would wrap around unnoticed. With count 4 and
  // per_unit 2^62, ULLONG_MAX / 4 is 2^62 - 1, which is smaller than per_unit, so the result is
  // capped.
  if (per_unit > ULLONG_MAX / factor) return ULLONG_MAX;
  return per_unit * factor;
}

// --- The sorters ----------------------------------------------------------------------------------

void StepSorterImpl::sort() {
  // Bottom-up merge sort: every read and write stays inside the two arrays and each pass ends
  // after a fixed number of steps, whatever the comparison answers.
  const size_t n = positions.size();
  if (n < 2) return;
  // Each pass merges runs from one array into the other, so the buffer must be as long as
  // positions.
  std::vector<StepPosition*> buffer(n);
  std::vector<StepPosition*>* from = &positions;
  std::vector<StepPosition*>* to = &buffer;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t low = 0; low < n; low += 2 * width) {
      // Both bounds are clipped to n for an incomplete last run. With n = 5 and width 2, the block
      // at low = 4 gets middle = high = 5, so its single element is just copied across.
      const size_t middle = low + width < n ? low + width : n;
      const size_t high = low + 2 * width < n ? low + 2 * width : n;
      size_t left = low;
      size_t right = middle;
      size_t out = low;
      // The right element goes first only when the comparison says it goes before the left one.
      // Otherwise the left one is taken, which keeps candidates that the comparison does not
      // separate in their previous order.
      while (left < middle && right < high) {
        (*to)[out++] = (*this)((*from)[right], (*from)[left]) ? (*from)[right++] : (*from)[left++];
      }
      while (left < middle) (*to)[out++] = (*from)[left++];
      while (right < high) (*to)[out++] = (*from)[right++];
    }
    // The array just written becomes the source of the next, wider pass.
    std::swap(from, to);
  }
  // After an odd number of passes the result lies in the buffer: 5 elements take widths 1, 2 and
  // 4, while 4 elements take two passes and end in positions. The swap exchanges the vectors'
  // storage, so iterators taken from begin() before a sort must not be used after it.
  if (from != &positions) positions.swap(buffer);
}

void StepSorterImpl::analyze() {
  for (StepPosition* p : positions) {
    dprintfx(D_ALWAYS, 0, "BF PR: analyze; %s step_weight[%d] = %s preempts = %d preemptStart = %d\n",
             p->step->id().chars(), p->index, getWeightString(p).c_str(), p->step->preempts, p->step->preemption_time);
  }
  // Looks for failures of transitivity by calling the comparison on the positions in every
  // combination. It only reads, so the ranking stays as it was.
  for (StepPosition* a : positions) {
    for (StepPosition* b : positions) {
      if (!(*this)(a, b)) continue;
      for (StepPosition* c : positions) {
        if ((*this)(b, c) && !(*this)(a, c)) {
          dprintfx(D_ALWAYS, 0, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n", a->index, b->index, c->index,
                   a->index, c->index);
        }
      }
    }
  }
}

// The index is the candidate's place in the original sequence, not its rank, so sorting positions
// leaves the weight tables valid.
std::string StepSorterImpl::getWeightString(StepPosition* p) { return std::to_string(weights[p->index]); }

// Must run before anything reads or writes weights by index, since it gives the table its size.
void StepSorterImpl::compute_step_inits(bool compute) {
  weights.assign(positions.size(), 0);
  if (!compute) return;
  for (StepPosition* p : positions) weights[p->index] = step_initiators(p->step);
}

bool Global_initiators_Sorter::operator()(StepPosition* a, StepPosition* b) {
  const int wa = weights[a->index];
  const int wb = weights[b->index];
  if (wa == wb) return greater_than_heuristic_2(a->step, b->step);
  // With a need of 4, the weights 1, 9, 3, 6, 4 rank as 4, 6, 9, 3, 1: the tightest sufficient one
  // first, then the insufficient ones from the largest down.
  return greater_than_heuristic<int>(req_inits, wa, wb);
}

void Global_partition_Sorter::sort() {
  // The weights must be set before the base sort, whose two-argument comparison reads them.
  // Against the need of 1, a weight of 1 meets it and a weight of 0 does not, so matching
  // candidates lead and the tie order ranks each group.
  for (StepPosition* p : positions) weights[p->index] = (*this)(p) ? 1 : 0;
  StepSorterImpl::sort();
}

bool UserRec_stepsRunning_Sorter::operator()(StepPosition* p) { return p->step->user_rec == preemptor->user_rec; }

// Records are compared by address. Two null groups would match, but the heuristic builds this
// sorter only for a preemptor that has a group.
bool GroupRec_stepsRunning_Sorter::operator()(StepPosition* p) { return p->step->group_rec == preemptor->group_rec; }

bool Machine_stepsScheduled_Sorter::operator()(StepPosition* p) {
  return p->step->schedd_machine == preemptor->schedd_machine;
}

bool ALL_ENOUGH_Sorter::operator()(StepPosition* p) {
  // The rule starts at 1, so a candidate counts as a match only if the call sets it to 0.
  int rule = 1;
  preemptor->getPreemptRuleForStep(p->step, rule);
  return rule == 0;
}

bool UserRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
  // Only a's user is tested. With a need of 4, an own candidate of weight 1 does not go before a
  // foreign one of weight 5, nor the foreign one before it, so the merge leaves that pair in its
  // previous order.
  return a->step->user_rec == preemptor->user_rec && Global_initiators_Sorter::operator()(a, b);
}

bool GroupRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
  return a->step->group_rec == preemptor->group_rec && Global_initiators_Sorter::operator()(a, b);
}

NumberNodes_Sorter::NumberNodes_Sorter(cmStep* preemptor, const std::vector<StepPosition*>& positions)
    : Global_initiators_Sorter(preemptor, positions, preemptor->get_maximum_nodes()) {
  // Sizes the table only; the machine counts then replace the zeros, so req_inits and the weights
  // are both in machines here.
  compute_step_inits(false);
  for (StepPosition* p : this->positions) weights[p->index] = p->step->totalMachines();
}

QmResource_floating_Sorter::QmResource_floating_Sorter(cmStep* preemptor, const std::vector<StepPosition*>& positions,
                                                       int req_inits, const std::string& name, unsigned long long need)
    : StepSorterImpl(preemptor, positions, req_inits), name(name), need(need) {
  // The order matters: compute_step_res multiplies the initiators that this call puts into
  // weights.
  compute_step_inits(true);
  compute_step_res();
}

bool QmResource_floating_Sorter::operator()(StepPosition* a, StepPosition* b) {
  // The comparison uses the 64-bit amounts and need; the int weights only serve to compute the
  // amounts.
  const unsigned long long wa = amounts[a->index];
  const unsigned long long wb = amounts[b->index];
  if (wa == wb) return greater_than_heuristic_2(a->step, b->step);
  return greater_than_heuristic<unsigned long long>(need, wa, wb);
}

std::string QmResource_floating_Sorter::getWeightString(StepPosition* p) { return std::to_string(amounts[p->index]); }

void QmResource_floating_Sorter::compute_step_res() {
  amounts.assign(positions.size(), 0);
  for (StepPosition* p : positions) {
    QmResourceReq* requirement = p->step->getQmResourceReq(name.c_str());
    // The amount stays 0, which ranks the candidate behind those that would give back some of the
    // resource.
    if (requirement == nullptr) continue;
    amounts[p->index] = saturated_product(weights[p->index], static_cast<unsigned long long>(requirement->amount));
  }
}

// --- The heuristic --------------------------------------------------------------------------------

namespace {

// The task whose floating-resource requirements stand for the preemptor's: the first task that is
// not a master task, else the first task of the first node.
Task* reference_task(cmStep* step) {
  Task* first = nullptr;
  bool first_node = true;
  UiListCursor nodes = nullptr;
  for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) {
    UiListCursor tasks = nullptr;
    for (Task* task = node->tasks().next(tasks); task != nullptr; task = node->tasks().next(tasks)) {
      // The fallback comes from the first node only. If that node has no tasks and the later ones
      // hold just master tasks, the result is null and the constructor skips the floating
      // resources.
      if (first_node && first == nullptr) first = task;
      if (task->parallel_type != Task::MASTER) return task;
    }
    first_node = false;
  }
  return first;
}

// A running-steps limit that is reached: a limit of 0 or more not above the count.
bool at_running_limit(int limit, int count) { return limit >= 0 && limit <= count; }

}  // namespace

JobSortHeuristic::JobSortHeuristic(cmStep* preemptor, std::vector<ResourceUpdatingContainer*>* candidates)
    : preemptor(preemptor), candidates(candidates) {
  // Positions and sorters stay empty in this case, and sort() makes the same test before it
  // touches them.
  if (candidates == nullptr || candidates->size() < 2) return;
  // The index stored here is the key into every sorter's weight table, so it must run from 0
  // without gaps.
  for (size_t i = 0; i < candidates->size(); ++i) positions.push_back(new StepPosition((*candidates)[i], static_cast<int>(i)));
  dprintfx(D_FULLDEBUG, 0, "BF PR: JSH for %s:\n", preemptor->id().chars());
  const int need = step_initiators(preemptor);
  dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - Need in total %d initiators\n", need);

  UserRec* user = preemptor->user_rec;
  GroupRec* group = preemptor->group_rec;
  cmMachine* schedd = preemptor->schedd_machine;
  if (user != nullptr && at_running_limit(user->max_steps_running, user->steps_running.getVirtual())) {
    dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - too many user_rec->steps_running\n");
    sorters.push_back(new UserRec_stepsRunning_Sorter(preemptor, positions));
  }
  if (group != nullptr && at_running_limit(group->max_steps_running, group->steps_running.getVirtual())) {
    dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - too many group_rec->steps_running\n");
    sorters.push_back(new GroupRec_stepsRunning_Sorter(preemptor, positions));
  }
  if (schedd != nullptr && at_running_limit(schedd->scheduled_limit, schedd->steps_scheduled.getVirtual())) {
    dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
    sorters.push_back(new Machine_stepsScheduled_Sorter(preemptor, positions));
  }
  if (user != nullptr && user->max_total_tasks >= 0) {
    // A maximum of 10 with 7 in use and a need of 5 gives 5 - (10 - 7) = 2. The sorter is fitted
    // to those 2 missing tasks, not to the whole need. Usage already above the maximum raises the
    // shortfall.
    const int shortfall = need - (user->max_total_tasks - user->cur_total_tasks.getVirtual());
    if (shortfall > 0) {
      dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - too many user_rec->cur_total_tasks (need %d more)\n", shortfall);
      sorters.push_back(new UserRec_tasksRunning_Sorter(preemptor, positions, shortfall));
    }
  }
  if (group != nullptr && group->max_total_tasks >= 0) {
    const int shortfall = need - (group->max_total_tasks - group->cur_total_tasks.getVirtual());
    if (shortfall > 0) {
      dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - too many group_rec->cur_total_tasks (need %d more)\n", shortfall);
      sorters.push_back(new GroupRec_tasksRunning_Sorter(preemptor, positions, shortfall));
    }
  }

  // A floating resource is one the cluster's resource list holds by the requirement's name; only
  // those the cluster schedules by constrain the plan.
  QmCluster* cluster = QmConfig::this_cluster;
  Task* task = reference_task(preemptor);
  if (cluster != nullptr && task != nullptr) {
    UiListCursor cursor = nullptr;
    for (QmResourceReq* requirement = task->resourceReqs().next(cursor); requirement != nullptr;
         requirement = task->resourceReqs().next(cursor)) {
      QmResource* resource = cluster->resource_list().find(requirement->name);
      if (resource == nullptr || !cluster->schedules_by(requirement->name.chars())) continue;
      const unsigned long long needed = saturated_product(need, static_cast<unsigned long long>(requirement->amount));
      const unsigned long long used = resource->usage().getVirtual();
      const unsigned long long total = resource->initial();
      // The values are unsigned, so usage above the total has to be caught before subtracting or
      // the difference would wrap to a huge amount.
      const unsigned long long available = used > total ? 0 : total - used;
      if (available >= needed) continue;
      dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - too many QmResource(%s) used (need %llu, but %llu is available)\n",
               requirement->name.chars(), needed, available);
      // With a total of 10, 8 used, and 3 initiators at 2 each, 6 are needed and 2 available, so
      // the sorter aims at 4. The test above keeps this difference greater than 0.
      sorters.push_back(
          new QmResource_floating_Sorter(preemptor, positions, need, requirement->name.chars(), needed - available));
    }
  }

  if (sorters.empty()) dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - no global constraints found\n");
  // These two are added after the empty test, which would otherwise never report that no global
  // constraint was found.
  sorters.push_back(new ALL_ENOUGH_Sorter(preemptor, positions));
  sorters.push_back(new NumberNodes_Sorter(preemptor, positions));
}

std::optional<unsigned> JobSortHeuristic::fixed_seed;

JobSortHeuristic::~JobSortHeuristic() {
  for (StepPosition* p : positions) delete p;
  for (StepSorter* sorter : sorters) delete sorter;
}

void JobSortHeuristic::sort() {
  if (candidates == nullptr || candidates->size() < 2) return;
  // The write-back at the end relies on the candidate sequence still having the length it had at
  // construction.
  const int n = static_cast<int>(positions.size());
  dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n", n,
           static_cast<int>(sorters.size()));
  std::vector<StepSorter::iterator> cursors;
  for (StepSorter* sorter : sorters) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: JSH - StepSorter = %s\n", sorter->sorterName().c_str());
    sorter->sort();
    // The cursor is taken after the sorter has sorted, because sorting may exchange the vector's
    // storage. cursors[k] belongs to sorters[k] throughout.
    cursors.push_back(sorter->begin());
  }
  generator_.seed(seed.has_value()         ? *seed
                  : fixed_seed.has_value() ? *fixed_seed
                                           : static_cast<unsigned>(time(nullptr)));

  std::vector<StepPosition*> result;
  result.reserve(positions.size());
  // The first active entries of sorters and cursors are the ones still drawn from.
  int active = static_cast<int>(sorters.size());
  while (active > 0 && static_cast<int>(result.size()) < n) {
    int k = 0;
    if (active > 1) k = std::uniform_int_distribution<int>(0, active - 1)(generator_);
    // A reference, so that the advance is kept for the next draw. With rankings A B C and C A B,
    // drawing the first sorter and then the second twice gives A, C, B: on its second turn the
    // second sorter skips A, already taken.
    StepSorter::iterator& cursor = cursors[k];
    while (cursor != sorters[k]->end() && (*cursor)->taken) ++cursor;
    if (cursor == sorters[k]->end()) {
      --active;
      if (active == 0) break;
      if (k != active) {
        // The exhausted sorter moves behind the active range, and its cursor must move with it to
        // keep the pairs matched.
        std::swap(sorters[k], sorters[active]);
        std::swap(cursors[k], cursors[active]);
      }
      continue;
    }
    (*cursor)->taken = true;
    result.push_back(*cursor);
    ++cursor;
  }
  // Any candidate not yet placed follows in its original order, so that no candidate is dropped
  // from the sequence.
  for (StepPosition* p : positions) {
    if (p->taken) continue;
    p->taken = true;
    result.push_back(p);
  }
  // The containers are read from the positions, not from the sequence being overwritten, so no
  // entry is lost on the way.
  for (int u = 0; u < n; ++u) {
    (*candidates)[u] = result[u]->container;
    dprintfx(D_FULLDEBUG, 0, "BF PR: JSH [%d] = %s\n", u, (*candidates)[u]->name());
  }
}
