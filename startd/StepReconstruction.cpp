// The rebuild of the steps that ran here when the daemon stopped: each status file that the
// start-up scan of the execute directory found is rebuilt into a step before the listeners and
// the prestarter thread start. A rebuilt step is admitted and its starter asked for its state
// (the ping, 75); a step whose records cannot be read gets its job back from its starter (88); a
// gang step whose starter never started gets its job from its schedd (115). A fetched job's step
// takes the rebuilt one's place (insertStep); a fetch that fails ends the step (insertReconStep).
#include <cstring>

#include "ScheddReports.h"
#include "Startd.h"
#include "StartdLocks.h"
#include "StartdMachine.h"
#include "StarterOrders.h"
#include "StarterTable.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Status.h"
#include "qm/StatusFile.h"

namespace {

int gang_scheduling() {
  QmCluster* cluster = QmConfig::this_cluster;
  return cluster != nullptr && cluster->scheduler_type() == GANG;
}

}  // namespace

// --- The rebuild at start-up ------------------------------------------------------------------------

void StarterTable::reconstruct_steps() {
  std::vector<std::string> names;
  names.swap(stepsToReconstruct);
  for (const std::string& name : names) reconstruct_step(name.c_str());
}

void StarterTable::reconstruct_step(const char* file) {
  const char* signature = "void StarterTable::reconstruct_step(char*)";
  Startd* daemon = Startd::theStartd;
  string execute = daemon->executeDir();
  string path = execute + "/" + file;
  auto* step = new StartdStep(0);
  step->get_ref(nullptr);
  int rebuilt = step->reconstruct(path.chars(), execute.chars());
  if (step->job() == nullptr) {
    // The name is no step's status file: there is neither a step to enter nor a starter to ask.
    dprintfx(D_ALWAYS, 0, "%s: %s names no step; it is not rebuilt.\n", signature, path.chars());
    step->rel_ref(nullptr);
    return;
  }
  {
    StepJobRef held(step, StepJobRef::TAKE, signature);
    if (!rebuilt) {
      step->fetchJob();
    } else if (step->starterPid != 0 || !gang_scheduling()) {
      addEntry(step);
      step->adoptStarter();
      step->queueDeferredStatus();
    } else {
      dprintfx(D_ALWAYS, 0, "starter not started yet, no need to check if it's alive\n");
      step->fetchJobSchedd();
    }
  }
  step->rel_ref(nullptr);
}

// --- Entry of a fetched or failed step ----------------------------------------------------------------

void StarterTable::insertStep(StartdStep* step) {
  const char* signature = "void StarterTable::insertStep(StartdStep*)";
  Startd* daemon = Startd::theStartd;
  StepJobRef held(step, StepJobRef::TAKE, signature);
  step->initialize();
  addEntry(step);
  step->adoptStarter();
  {
    ValueTracedLock shutdown(daemon->shutdown_lock, kShutdownLockTexts, signature, ValueTracedLock::WRITE);
    incrShutdownActiveCount();
  }
  // A job without this machine's status (initialize logged it) has no status to forward.
  if (step->status == nullptr) return;
  step->statusLockWrite(signature);
  step->processStatus();
  step->statusUnlock(signature);
}

void StarterTable::insertReconStep(StartdStep* step) {
  addEntry(step);
  step->failedRecovery();
}

// --- Fetching a rebuilt step's job ----------------------------------------------------------------------

void StartdStep::fetchJob() {
  Semaphore wait(0, 0);
  queueToStarter(new SendJobOutboundTransaction(this, &wait));
  // The transaction releases the lock when it goes; the step is in the table by then.
  wait.p();
  wait.v();
}

void StartdStep::fetchJobSchedd() {
  Job* owner = job();
  Machine* schedd = owner != nullptr ? Machine::get_machine(owner->scheddHost().chars()) : nullptr;
  if (schedd == nullptr) {
    dprintfx(D_ALWAYS, 0, "Could not fetch Job %s from schedd at %s. Changing status to REJECTED \n", id().chars(),
             owner != nullptr ? owner->scheddHost().chars() : "");
    if (status != nullptr) status->state(Status::REJECTED);
    move_files();
    return;
  }
  schedd->rel_ref("void StartdStep::fetchJobSchedd()");
  Semaphore wait(0, 0);
  queueToSchedd(new SendJobObjectOutboundTransaction(this, id(), &wait));
  wait.p();
  wait.v();
}
