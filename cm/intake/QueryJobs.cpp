// The job and step query (31, 147).
#include "QueryJobs.h"

#include "ClassRec.h"
#include "JobStartPreemptCollection.h"
#include "cm.h"
#include "cmObManager.h"
#include "cmStep.h"
#include "qm/CmdParms.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"

namespace {

const char kDoCommand[] = "virtual void QueryJobs::do_command()";
const char kCheckStep[] = "virtual int QueryJobs::check_step(cmStep*)";

constexpr int kScheddQueryCode = 147;

// Query flag bits that select steps in a selective reply.
constexpr int kByUser = 0x8;
constexpr int kByClass = 0x20;
constexpr int kByHost = 0x40;
constexpr int kByReservation = 0x800;
constexpr int kTorusSteps = 0x2000;

// Gives back one reference for each entry, so the vector must hold a counted reference per step.
void release_all(Vector<cmStep*>& steps, const char* caller) {
  for (int i = 0; i < steps.size(); ++i) steps[i]->rel_ref(caller);
  steps.clear();
}

}  // namespace

// do_command sets parms to null on both of its ways out, so this releases the record only when
// do_command was left before its end.
QueryJobs::~QueryJobs() {
  if (parms != nullptr) parms->rel_ref(kDoCommand);
}

void QueryJobs::do_command() {
  // The low 24 bits carry the code: 0x31000093 gives 0x93, which is 147, and 0x3100001F gives 31.
  int from_schedd = static_cast<int>(stream->routeFlag() & 0x00FFFFFFu) == kScheddQueryCode;
  dprintfx(D_FULLDEBUG, 0, from_schedd ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");

  parms = new QueryParms(0);
  parms->get_ref(kDoCommand);
  stream->decode();
  // route_decode takes its element pointer by reference, so it needs a variable of type Element*
  // and cannot be given parms itself.
  Element* record = parms;
  int decoded = Element::route_decode(*stream, record);
  // The user check runs only on a record that was decoded. Both failures get the ending integer,
  // but only a failed decode sets the status to 0.
  if (!decoded || !initialize_for_usercommand(parms)) {
    dprintfx(D_ALWAYS, 0, "Error found processing Query command\n");
    if (!decoded) status = 0;
    stream->encode();
    send_ending_integer();
    parms->rel_ref(kDoCommand);
    parms = nullptr;
    return;
  }

  Machine* from = peer();
  dprintfx(D_FULLDEBUG, 0, "Query requested by %s from %s\n", user_name.chars(),
           from != nullptr ? from->name().chars() : "");
  user_list = parms->user_list;
  host_list = parms->host_list;
  step_list = parms->step_list;
  job_list = parms->job_list;
  class_list = parms->class_list;
  reservation_list = parms->reservation_list;
  request_flags = parms->query_flags;
  match_hosts = 0;

  if (request_flags & QUERY_ALL) {
    // Must be set before the first job is routed, since enableRoute would otherwise hold back
    // steps missing from routed_step_ids.
    full_reply = 1;
    Vector<cmStep*> snapshot(0, 5);
    snapshot_steps(&snapshot, kDoCommand);
    stream->encode();
    stream->setSpecificationVector(specificationVector());
    stream->setRouteFlag(from_schedd ? kScheddFullRouteFlag : kJobRouteFlag);
    status = route_all_jobs(snapshot);
    // The vector lies inside parms, so the stream must let go of it before parms is released
    // below.
    stream->setSpecificationVector(nullptr);
    send_ending_integer();
    // The references are kept until the reply is written, because global_steppath is not locked
    // while the jobs go out.
    release_all(snapshot, kDoCommand);
    stream->setRouteFlag(0);
  } else {
    Vector<cmStep*> selection(0, 5);
    select_steps(&selection);
    stream->encode();
    stream->setSpecificationVector(specificationVector());
    route_joblist(&selection);
    stream->setSpecificationVector(nullptr);
    send_ending_integer();
    release_refs(&selection);
  }
  parms->rel_ref(kDoCommand);
  parms = nullptr;
}

// Only the last job is remembered, so a job goes out once as long as its steps are adjacent in the
// snapshot: with two steps of job A followed by one of job B, route_job runs twice. An empty
// snapshot gives 1.
int QueryJobs::route_all_jobs(Vector<cmStep*>& snapshot) {
  Job* examined = nullptr;
  int result = 1;
  for (int i = 0; i < snapshot.size(); ++i) {
    Job* job = snapshot[i]->job();
    if (job == nullptr || job == examined) continue;
    // Noted before the check, so a job that check_job refuses is not examined again for its next
    // step.
    examined = job;
    if (!check_job(job)) continue;
    result = route_job(job);
    if (!result) {
      dprintfx(D_ALWAYS, 0, "Cannot send job %s\n", job->id().chars());
      stream->setRouteFlag(0);
      break;
    }
  }
  return result;
}

void QueryJobs::select_steps(Vector<cmStep*>* selection) {
  if (job_list.size() > 0 || step_list.size() > 0) {
    // Named jobs and steps are given whatever the filters say.
    if (job_list.size() > 0) scan_cmdjoblist(selection);
    // A request that names both jobs and steps gets both scans into the same selection.
    if (step_list.size() > 0) scan_cmdsteplist(selection);
    return;
  }
  Vector<cmStep*> snapshot(0, 5);
  snapshot_steps(&snapshot, kDoCommand);
  for (int i = 0; i < snapshot.size(); ++i) {
    cmStep* step = snapshot[i];
    // The job test comes first because passes_filters uses the job unchecked, and check_step last
    // because it takes locks and changes the step.
    if (step->job() != nullptr && passes_filters(step) && check_step(step) != 0) {
      // The selection needs a reference of its own, as the snapshot's is given back at the end of
      // this method.
      step->get_ref(kDoCommand);
      selection->insert(step);
    }
  }
  release_all(snapshot, kDoCommand);
}

// Filters whose bit is clear are ignored, and those that are set must all hold: flags 0x28 (0x20
// and 0x8) ask for a listed class and a listed owner. With no filter bit set, every step passes.
int QueryJobs::passes_filters(cmStep* step) {
  Job* job = step->job();
  if ((request_flags & kByHost) && !host_list.find(job->scheddHost())) return 0;
  if ((request_flags & kByUser) && !user_list.find(string(step->ownerName()))) return 0;
  if ((request_flags & kByClass) && (step->stepVars() == nullptr || !class_list.find(step->stepVars()->job_class))) {
    return 0;
  }
  if ((request_flags & kByReservation) && !reservation_list.find(step->reservation_id)) return 0;
  if ((request_flags & kTorusSteps) && step->mode != Step::ORBIS) return 0;
  return 1;
}

int QueryJobs::check_step(cmStep* step) {
  step_found = 1;
  if (!step->wait_list_clear) {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
    // The collection's lock is taken before the step's context lock, and both are free again when
    // this block ends.
    TracedLock hold(*collection, JobStartPreemptCollection::kLockName, kCheckStep, TracedLock::READ);
    step->contextLock();
    collection->buildPreemptWaitList(step);
    step->contextUnLock();
  }
  // Stands between the two locked sections because setOrbisStatus takes the step's lock itself.
  if (step->mode == Step::ORBIS) setOrbisStatus(step);
  // The class record keeps its running limit as max_jobs (negative: none).
  if (parms != nullptr && (parms->query_flags2 & kAnalysisFlag)) {
    step->contextLock();
    ClassRec* job_class = step->class_rec;
    // With max_jobs 4, the mark is set at 4 running steps and cleared at 3; a limit of 0 marks the
    // step even when none run.
    if (job_class != nullptr && job_class->max_jobs >= 0 &&
        job_class->steps_running.amount >= job_class->max_jobs) {
      step->flags |= kClassLimitMark;
    } else {
      // The flag stays on the shared step after the query, so a mark left by an earlier one has to
      // be taken off.
      step->flags &= ~kClassLimitMark;
    }
    step->contextUnLock();
  }
  return 1;
}

// Stops at the first member that is not a cmStep, with the steps before it already refreshed. A
// job without steps is accepted.
int QueryJobs::check_job(Job* job) {
  if (job == nullptr) return 0;
  cmJob::StepsWalk walk(job);
  UiListCursor cursor = nullptr;
  for (Step* member = job->steps()->first(cursor); member != nullptr; member = job->steps()->next(cursor)) {
    cmStep* step = dynamic_cast<cmStep*>(member);
    if (step == nullptr || check_step(step) == 0) return 0;
  }
  return 1;
}

// Elements of another sub type than 50 pass, so a selective reply keeps the rest of the job; one
// of sub type 50 that is not a Step is held back.
int QueryJobs::enableRoute(Element* element) {
  if (full_reply || element == nullptr || element->sub_type() != 50) return 1;
  Step* step = dynamic_cast<Step*>(element);
  return step != nullptr && routed_step_ids.find(step->id()) ? 1 : 0;
}

Vector<int>* QueryJobs::specificationVector() {
  if (parms == nullptr || parms->specifications.size() == 0) return nullptr;
  // Points into the decoded record, so it is good only until do_command releases parms.
  return &parms->specifications;
}

void QueryJobs::set_thread_control() { Thread::loseControl(); }

int QueryJobs::validateFailure() {
  dprintfx(D_ALWAYS, 0, "Validation check failed for Query, returning null step\n");
  send_refused_ending();
  return status;
}

void QueryJobs::setOrbisStatus(cmStep* step) {
  static const char kFn[] = "void QueryJobs::setOrbisStatus(cmStep*)";
  cmObManager* manager = cm::thecm != nullptr ? cm::thecm->ob_manager : nullptr;
  if (manager == nullptr) return;
  // The step's lock comes before the manager's and outlasts it, as the guard releases it on
  // return; code that needs both must keep this order to avoid a deadlock.
  StepLockGuard hold(step, StepLockGuard::WRITE, kFn);
  TracedLock::lock_write(manager->managerLock(), "ob_manager.lock", kFn);
  manager->getObJobStatus(step);
  TracedLock::unlock(manager->managerLock(), "ob_manager.lock", kFn);
}
