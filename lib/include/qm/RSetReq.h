// RSetReq and McmReq: a step's resource-set request as the machines' resource-set tests read it.
//
// RSetReq is made from a step when a machine is tested for it and lives as long as that test: its
// type is the step's StepVars::rset_kind (0 multi-chip-module affinity, 1 consumable CPUs, 2 user
// defined, 3 none), its CPUs per task the "ConsumableCpus" amount per task of the step's first
// task that is not a master task (0 when that task asks none). McmReq carries the affinity options
// (memory 0 required, 1 preferred, 2 none; adapter 3 required, 4 preferred, 5 none; task
// allocation 6 accumulate, 7 distribute; 8 where the step gives none), the CPUs per task and the
// step's first adapter requirement. Neither owns anything: the adapter requirement is the step's,
// and the step outlives the test. Plain values, no lock; the step's lock guards what they read.
#ifndef QM_RSETREQ_H
#define QM_RSETREQ_H

class AdapterReq;
class Step;

class McmReq {
 public:
  enum { MEM_REQ = 0, MEM_PREF = 1, MEM_NONE = 2, SNI_REQ = 3, SNI_PREF = 4, SNI_NONE = 5 };
  enum { ACCUMULATE = 6, DISTRIBUTE = 7, NOT_GIVEN = 8 };

  McmReq() = default;
  McmReq(int memory, int adapter, int allocation, int cpus, const AdapterReq* adapter_req)
      : mcm_mem_affinity(memory), mcm_sni_affinity(adapter), mcm_task_allocation(allocation), cpu_req_(cpus),
        adp_req_(adapter_req) {}

  int cpuReq() const { return cpu_req_; }
  const AdapterReq* adpReq() const { return adp_req_; }

  int mcm_mem_affinity = NOT_GIVEN;
  int mcm_sni_affinity = NOT_GIVEN;
  int mcm_task_allocation = NOT_GIVEN;

 private:
  int cpu_req_ = 0;
  const AdapterReq* adp_req_ = nullptr;  // the step's
};

class RSetReq {
 public:
  enum { RSET_MCM_AFFINITY = 0, RSET_CONSUMABLE_CPUS = 1, RSET_USER_DEFINED = 2, RSET_NONE = 3 };

  // The request of a step (see above).
  explicit RSetReq(Step& step);
  // A request of those values (the tests of the machines' checks build them by hand).
  RSetReq(int type, const McmReq& mcm) : type_(type), mcm_(mcm) {}

  int rsetType() const { return type_; }
  // A multi-chip-module affinity request.
  bool needsAffinity() const { return type_ == RSET_MCM_AFFINITY; }
  int cpuReq() const { return mcm_.cpuReq(); }
  const McmReq& mcmReq() const { return mcm_; }

  // The "ConsumableCpus" amount per task of the step's first task that is not a master task; 0
  // when it asks none or the step has no such task.
  static int consumable_cpus_per_task(Step& step);

 private:
  int type_ = RSET_NONE;
  McmReq mcm_;
};

#endif
