// The user command frame: step selection, job replies and the ending integer.
#include "UserCommand.h"

#include "cm.h"
#include "cmJob.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Query.h"
#include "qm/Stream.h"
#include "qm/TracedLock.h"

namespace {

const char kLookupSignature[] = "UserCommand: global_steppath lookup";

// The step of an id from global_steppath, with a reference for the caller, or null; traced as
// every read-locked lookup of the path is.
cmStep* find_step(const string& id, const char* caller) {
  // The key is a local copy because id is const here and the lookup takes the key's address.
  string key = id;
  BTreeManager<cmStep, string>::Path cursor(0, 5);
  // No lock is taken in this function itself. The two traces bracket the find, and by the second
  // one the lock is already released, so the reference on the step is what the caller relies on.
  dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", caller);
  cmStep* step = cm::thecm->global_steppath.find(cursor, &key);
  dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", caller);
  return step;
}

}  // namespace

UserCommand::UserCommand(QmStream& stream, QmMachine* peer) : QmUserCommand(stream, peer) {}

UserCommand::~UserCommand() {}

void UserCommand::snapshot_steps(Vector<cmStep*>* snapshot, const char* caller) {
  // The lock is held until the function returns, so the scan sees one state of the path and the
  // references are taken before a step can leave it.
  TracedLock hold(cm::thecm->global_steppath, "global_steppath", caller, TracedLock::READ);
  BTreeManager<cmStep, string>::Path cursor(0, 5);
  cm::thecm->global_steppath.do_scan(
      cursor,
      [](cmStep* step, void* list, void*) {
        step->get_ref(nullptr);
        static_cast<Vector<cmStep*>*>(list)->insert(step);
      },
      snapshot, nullptr);
}

void UserCommand::scan_cmdjoblist(Vector<cmStep*>* selection) {
  if (job_list.size() == 0) {
    dprintfx(D_ALWAYS, 0, "No jobs in the joblist\n");
    return;
  }
  for (int i = 0; i < job_list.size(); ++i) {
    // check_step sets this as a side effect of scan_steps, and it is the sign that the job exists.
    // Without the reset, a job found first would hide the message for a missing second one.
    step_found = 0;
    cm::thecm->scan_steps(selection, &job_list[i], this);
    if (step_found == 0) dprintfx(D_ALWAYS, 0, "Job %s does not exist\n", job_list[i].chars());
  }
}

void UserCommand::scan_cmdsteplist(Vector<cmStep*>* selection) {
  static const char kFn[] = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
  if (step_list.size() == 0) {
    dprintfx(D_ALWAYS, 0, "No steps in the steplist\n");
    return;
  }
  for (int i = 0; i < step_list.size(); ++i) {
    cmStep* step = find_step(step_list[i], kFn);
    if (step == nullptr) {
      dprintfx(D_ALWAYS, 0, "Step %s does not exist\n", step_list[i].chars());
      continue;
    }
    // The reference from find_step passes to the selection on acceptance and is released
    // otherwise. An id listed twice is selected twice, with two references.
    if (check_step(step) != 0) {
      selection->insert(step);
    } else {
      step->rel_ref(kFn);
    }
  }
}

void UserCommand::scan_userlist(Vector<cmStep*>* selection) {
  static const char kFn[] = "void UserCommand::scan_userlist(Vector<cmStep*>*)";
  if (user_list.size() == 0) {
    dprintfx(D_ALWAYS, 0, "No users in the userlist\n");
    return;
  }
  // Working on a snapshot lets check_step run after the path's lock has been released.
  Vector<cmStep*> snapshot(0, 5);
  snapshot_steps(&snapshot, kFn);
  for (int i = 0; i < snapshot.size(); ++i) {
    cmStep* step = snapshot[i];
    if (step->job() != nullptr && user_list.find(string(step->ownerName())) && check_step(step) != 0) {
      // The snapshot's own reference is released below for accepted and refused steps alike, so an
      // accepted step first gets a second one for the selection.
      step->get_ref(kFn);
      selection->insert(step);
    }
    step->rel_ref(kFn);
  }
}

void UserCommand::scan_hostlist(Vector<cmStep*>* selection) {
  static const char kFn[] = "void UserCommand::scan_hostlist(Vector<cmStep*>*)";
  if (host_list.size() == 0 || host_list[0].length() == 0) {
    dprintfx(D_ALWAYS, 0, "No hosts in the hostlist\n");
    return;
  }
  // The first empty entry ends the list: of "n1", "", "n2" just n1 is scanned. A host without a
  // machine record is passed over without a message.
  for (int i = 0; i < host_list.size() && host_list[i].length() != 0; ++i) {
    string name = host_list[i];
    Machine* machine = Machine::find_machine(const_cast<char*>(name.chars()));
    if (machine == nullptr) continue;
    cmMachine* schedd = dynamic_cast<cmMachine*>(machine);
    if (schedd != nullptr) cm::thecm->scan_steps(selection, schedd, this);
    // The release stands outside the cast's test, because the reference from find_machine must go
    // back even when the machine is no cmMachine.
    machine->rel_ref(kFn);
  }
}

int UserCommand::route_joblist(Vector<cmStep*>* selection) {
  Vector<Job*> jobs(0, 5);
  for (int i = 0; i < selection->size(); ++i) {
    cmStep* step = (*selection)[i];
    // The ids are gathered before the first job is written. Selecting j1.0, j2.0 and j1.1 gives
    // three ids but two jobs, j1 and then j2.
    routed_step_ids.insert(step->id());
    Job* job = step->job();
    if (job != nullptr && !jobs.find(job)) jobs.insert(job);
  }
  int result = 1;
  for (int i = 0; i < jobs.size(); ++i) {
    stream->setRouteFlag(kJobRouteFlag);
    int routed = route_job(jobs[i]);
    // The flag word is reset before the result is tested, so a failed job leaves it at 0 too.
    stream->setRouteFlag(0);
    if (!routed) {
      dprintfx(D_ALWAYS, 0, "Cannot send job %s\n", jobs[i]->id().chars());
      result = 0;
      // Leaving the loop rather than the function lets the ids be cleared after a failure as well.
      break;
    }
  }
  routed_step_ids.clear();
  return result;
}

int UserCommand::route_job(Job* job) {
  // The job's step list is written without queues_lock: the walk keeps it whole meanwhile.
  cmJob::StepsWalk walk(job);
  Element* element = job;
  stream->setElementFilter(&UserCommand::route_filter, this);
  int routed = stream->route(element);
  // The filter is taken off at once, so that the ending integer routed later does not pass through
  // enableRoute.
  stream->setElementFilter(nullptr, nullptr);
  return routed;
}

void UserCommand::release_refs(Vector<cmStep*>* selection) {
  static const char kFn[] = "void UserCommand::release_refs(Vector<cmStep*>*)";
  for (int i = 0; i < selection->size(); ++i) (*selection)[i]->rel_ref(kFn);
  selection->clear();
}

void UserCommand::send_ending(int value) {
  Element* ending = Element::allocate_int(value);
  if (!stream->route(ending)) dprintfx(D_ALWAYS, 0, "Cannot send ending integer indicator\n");
  // The record is ended even if the value could not be routed.
  if (!stream->endofrecord(1)) dprintfx(D_ALWAYS, 0, "Cannot send end of record\n");
  ending->deallocate();
}

void UserCommand::send_ending_integer() { send_ending(user_is_administrator()); }

void UserCommand::send_refused_ending() {
  stream->encode();
  send_ending(kQueryRefusedAnswer);
}

void UserCommand::send_refused_count() {
  stream->encode();
  // A bare int goes out here, not an element as in send_refused_ending, because the requester
  // reads a count at this place.
  int refused = kQueryRefusedAnswer;
  if (!stream->route(refused)) dprintfx(D_ALWAYS, 0, "Cannot send the refusal\n");
  if (!stream->endofrecord(1)) dprintfx(D_ALWAYS, 0, "Cannot send end of record\n");
}

int UserCommand::route_filter(void* command, Element* element) {
  // The cast is right because route_job registers this as a UserCommand pointer; with two base
  // classes, a pointer to a base could hold another address.
  return static_cast<UserCommand*>(command)->enableRoute(element);
}
