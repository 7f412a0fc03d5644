// JobSortHeuristic: the order of the preemption candidates of one waiting step (the preemptor).
//
// The backfill scheduler preempts the shortest prefix of the candidate sequence that lets the
// preemptor start (Hard::schedule_step_using_preemption), so the order decides which steps go.
// The constructor measures which cluster-wide limits stop the preemptor (its user's and group's
// running steps and total tasks, its schedd machine's scheduled steps, used-up floating
// resources) and makes one sorter per limit that falls short, plus the two that always stand: the
// candidates under an ALL rule first, and a best fit to the preemptor's node count. sort() lets
// each sorter rank every candidate, interleaves the rankings at random (each pick equally likely
// from every sorter that still has candidates) and writes the result back into the caller's
// sequence.
//
// Every sorter breaks ties alike (greater_than_heuristic_2): fewer preemptions first, then the
// older preemption, then the smaller step id. A sorter's comparison need not be a strict weak
// ordering (the tasks sorters answer false for any candidate of another user or group), so the
// sorters sort by a merge sort of their own that stays within the array and ends whatever the
// comparison answers.
//
// Ownership: the heuristic owns its positions and its sorters; a sorter owns its copy of the
// position sequence and its weight tables, never the positions nor the steps. The caller keeps
// the candidate sequence and its entries alive while the heuristic lives. One object per
// preemption decision, on the negotiation thread under the pass's locks; it takes none itself.
// The interleave draws from the object's own generator, seeded from the clock at each sort unless
// a test fixed the seed.
#ifndef QM_CM_JOBSORTHEURISTIC_H
#define QM_CM_JOBSORTHEURISTIC_H

#include <optional>
#include <random>
#include <string>
#include <vector>

class ResourceUpdatingContainer;
class StepPosition;
class cmStep;

// Whether weight a goes before weight b for a need: those that meet the need first, the smallest
// of them first; then the others, the largest first.
template <class T>
bool greater_than_heuristic(T need, T a, T b) {
  if (a < need) return a > b;
  if (b < need) return true;
  return a < b;
}

// The tie order: fewer preemptions first, then the earlier preemption start, then the step id
// that compares lower (equal ids: false).
bool greater_than_heuristic_2(cmStep* a, cmStep* b);

// The initiators of the step: over its nodes, the maximum machine count times the tasks per
// instance (master tasks aside).
int step_initiators(cmStep* step);

// need × amount per unit, at most 2^64 - 1 (a negative count counts 0).
unsigned long long saturated_product(long long count, unsigned long long per_unit);

class StepSorter {
 public:
  using iterator = std::vector<StepPosition*>::iterator;

  StepSorter(cmStep* preemptor, const std::vector<StepPosition*>& positions)
      : preemptor(preemptor), positions(positions) {}
  virtual ~StepSorter() = default;
  StepSorter(const StepSorter&) = delete;
  StepSorter& operator=(const StepSorter&) = delete;

  virtual void sort() = 0;
  virtual int size() { return static_cast<int>(positions.size()); }
  virtual iterator begin() { return positions.begin(); }
  virtual iterator end() { return positions.end(); }
  virtual void analyze() {}
  virtual std::string sorterName() { return "StepSorter"; }

  cmStep* preemptor;                    // not owned
  std::vector<StepPosition*> positions;  // the positions are the heuristic's
};

class StepSorterImpl : public StepSorter {
 public:
  StepSorterImpl(cmStep* preemptor, const std::vector<StepPosition*>& positions, int req_inits)
      : StepSorter(preemptor, positions), req_inits(req_inits) {}

  // Orders the positions by operator() as goes-before (a merge sort; nothing for none).
  void sort() override;
  // Each position's weight line, then a line for every triple the comparison orders a before b
  // before c but not a before c (D_ALWAYS). Cubic: diagnostics only.
  void analyze() override;
  std::string sorterName() override { return "StepSorterImpl req_inits=" + std::to_string(req_inits); }
  virtual bool operator()(StepPosition* a, StepPosition* b) = 0;
  virtual std::string getWeightString(StepPosition* p);

  // One weight per candidate (0); with true each is its step's initiators.
  void compute_step_inits(bool compute);

  int req_inits;
  std::vector<int> weights;  // by position index
};

class Global_initiators_Sorter : public StepSorterImpl {
 public:
  using StepSorterImpl::StepSorterImpl;
  std::string sorterName() override { return "Global_initiators_Sorter req_inits=" + std::to_string(req_inits); }
  // Unequal weights: best fit to req_inits; equal ones: the tie order.
  bool operator()(StepPosition* a, StepPosition* b) override;
};

// Weight 1 where the predicate holds, 0 elsewhere, set afresh at each sort; need 1.
class Global_partition_Sorter : public Global_initiators_Sorter {
 public:
  Global_partition_Sorter(cmStep* preemptor, const std::vector<StepPosition*>& positions)
      : Global_initiators_Sorter(preemptor, positions, 1) {
    compute_step_inits(false);
  }
  void sort() override;
  std::string getWeightString(StepPosition* p) override { return (*this)(p) ? "1" : "0"; }
  using Global_initiators_Sorter::operator();
  virtual bool operator()(StepPosition* p) = 0;
};

// The candidate belongs to the preemptor's user.
class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  std::string sorterName() override { return "UserRec_stepsRunning_Sorter req=" + std::to_string(req_inits); }
  bool operator()(StepPosition* p) override;
};

// The candidate belongs to the preemptor's group.
class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  std::string sorterName() override { return "GroupRec_stepsRunning_Sorter req=" + std::to_string(req_inits); }
  bool operator()(StepPosition* p) override;
};

// The candidate comes from the preemptor's schedd machine.
class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  std::string sorterName() override { return "Machine_stepsScheduled_Sorter req=" + std::to_string(req_inits); }
  bool operator()(StepPosition* p) override;
};

// The preemptor's rule for the candidate is ALL (no rule counts as ENOUGH).
class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
 public:
  using Global_partition_Sorter::Global_partition_Sorter;
  using Global_partition_Sorter::operator();
  std::string sorterName() override { return "ALL_ENOUGH_Sorter req=" + std::to_string(req_inits); }
  bool operator()(StepPosition* p) override;
};

// Best fit of the initiators to the user's missing tasks; a first candidate of another user
// never goes before anything.
class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
 public:
  UserRec_tasksRunning_Sorter(cmStep* preemptor, const std::vector<StepPosition*>& positions, int need)
      : Global_initiators_Sorter(preemptor, positions, need) {
    compute_step_inits(true);
  }
  std::string sorterName() override { return "UserRec_tasksRunning_Sorter req_inits=" + std::to_string(req_inits); }
  bool operator()(StepPosition* a, StepPosition* b) override;
};

// The same for the group.
class GroupRec_tasksRunning_Sorter : public Global_initiators_Sorter {
 public:
  GroupRec_tasksRunning_Sorter(cmStep* preemptor, const std::vector<StepPosition*>& positions, int need)
      : Global_initiators_Sorter(preemptor, positions, need) {
    compute_step_inits(true);
  }
  std::string sorterName() override { return "GroupRec_tasksRunning_Sorter req_inits=" + std::to_string(req_inits); }
  bool operator()(StepPosition* a, StepPosition* b) override;
};

// Best fit of the candidates' machine counts to the preemptor's maximum node count.
class NumberNodes_Sorter : public Global_initiators_Sorter {
 public:
  NumberNodes_Sorter(cmStep* preemptor, const std::vector<StepPosition*>& positions);
  std::string sorterName() override { return "NumberNodes_Sorter req_nodes=" + std::to_string(req_inits); }
};

// Best fit of the candidates' amounts of one floating resource to the cluster's shortfall.
class QmResource_floating_Sorter : public StepSorterImpl {
 public:
  QmResource_floating_Sorter(cmStep* preemptor, const std::vector<StepPosition*>& positions, int req_inits,
                             const std::string& name, unsigned long long need);
  std::string sorterName() override {
    return "QmResource_floating_Sorter name=" + name + " req=" + std::to_string(need);
  }
  bool operator()(StepPosition* a, StepPosition* b) override;
  std::string getWeightString(StepPosition* p) override;
  // Per candidate: its amount per task of the resource (0 without a requirement) times its
  // initiators (the int weights), at most 2^64 - 1.
  void compute_step_res();

  std::string name;
  unsigned long long need;
  std::vector<unsigned long long> amounts;  // by position index
};

class JobSortHeuristic {
 public:
  // Measures the shortages and builds the positions and sorters; fewer than 2 candidates (or
  // none): an empty object that writes nothing.
  JobSortHeuristic(cmStep* preemptor, std::vector<ResourceUpdatingContainer*>* candidates);
  ~JobSortHeuristic();
  JobSortHeuristic(const JobSortHeuristic&) = delete;
  JobSortHeuristic& operator=(const JobSortHeuristic&) = delete;

  // Rewrites the candidate sequence in the interleaved order; changes no counter.
  void sort();

  cmStep* preemptor;
  std::vector<StepPosition*> positions;  // owned
  std::vector<StepSorter*> sorters;      // owned
  std::vector<ResourceUpdatingContainer*>* candidates;
  // Set by tests: the seed of every sort instead of the clock.
  std::optional<unsigned> seed;
  // Set by tests that drive a whole plan, whose heuristic they cannot reach: the seed of every
  // heuristic's sort while it is set (an object's own seed comes first).
  static std::optional<unsigned> fixed_seed;

 private:
  std::mt19937 generator_;
};

#endif
