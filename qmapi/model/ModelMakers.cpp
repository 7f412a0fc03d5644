// The allocation makers of the job and step classes: decoding makes each sub_type through them,
// the job and the step through the daemon's hooks when it set them.
#include "ModelItems.h"
#include "qm/AdapterReq.h"
#include "qm/CkptUpdateData.h"
#include "qm/ContextAlloc.h"
#include "qm/Credential.h"
#include "qm/FairShareHashtable.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Job.h"
#include "qm/Limit.h"
#include "qm/Node.h"
#include "qm/ResourceReq.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/SubTypes.h"
#include "qm/Task.h"

namespace {

// Each instantiation is a plain function that default-constructs a T and hands it out as a
// Context*, so T has to derive from Context and be constructible without arguments.
template <class T>
Context* make() {
  return new T;
}

// Returns a constant true so that the call can serve as the initializer of a namespace-scope
// variable; the registrations are its real effect.
bool register_makers() {
  register_context_alloc(QM_TYPE_CREDENTIAL, make<Credential>);
  register_context_alloc(QM_TYPE_JOB, []() -> Context* { return Job::allocate(); });
  register_context_alloc(QM_TYPE_STEPLIST, make<StepList>);
  register_context_alloc(QM_TYPE_STEP, []() -> Context* { return Step::allocate(); });
  register_context_alloc(QM_TYPE_NODE, make<Node>);
  register_context_alloc(QM_TYPE_TASK, make<Task>);
  register_context_alloc(QM_TYPE_TASKVARS, make<TaskVars>);
  register_context_alloc(QM_TYPE_TASKINSTANCE, make<TaskInstance>);
  register_context_alloc(QM_TYPE_STEPVARS, make<StepVars>);
  register_context_alloc(QM_TYPE_STATUS, make<Status>);
  register_context_alloc(QM_TYPE_NODEMACHINEUSAGE, make<NodeMachineUsage>);
  register_context_alloc(QM_TYPE_ADAPTERREQ, make<AdapterReq>);
  register_context_alloc(QM_TYPE_RESOURCEREQ, make<QmResourceReq>);
  register_context_alloc(QM_TYPE_DISPATCHUSAGE, make<DispatchUsage>);
  // QmLimit is built with the argument -1, which the argument-free template cannot pass, hence a
  // lambda of its own.
  register_context_alloc(QM_TYPE_LIMIT, []() -> Context* { return new QmLimit(-1); });
  register_context_alloc(QM_TYPE_CKPTUPDATEDATA, make<CkptUpdateData>);
  register_context_alloc(QM_TYPE_GANGSCHEDULINGMATRIX, make<GangSchedulingMatrix>);
  register_context_alloc(QM_TYPE_GANGSCHEDULINGMATRIXCANCELLATION, make<GangSchedulingMatrixCancellation>);
  register_context_alloc(QM_TYPE_FAIRSHAREDATA, make<FairShareData>);
  return true;
}

// Dynamic initialization of this constant runs the registrations once, when the program or library
// holding this file is loaded.
const bool makers = register_makers();

}  // namespace

namespace model_items {

// The constructors of Node and NodeMachineUsage call this and drop the result. The call matters
// for linking: it refers to this object file, so a linker picking members out of a static library
// takes it in, and the registrations with it.
int makers_registered() { return makers ? 1 : 0; }

}  // namespace model_items
