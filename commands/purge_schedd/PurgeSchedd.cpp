// PurgeSchedd: start-up, options, administrator checks, the indexes and shutdown of the purge
// tool. The purge road is PurgeRoad.cpp, the mail PurgeMail.cpp.
#include "PurgeSchedd.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "PurgeCommands.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/CommandTable.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/ProcId.h"
#include "qm/Thread.h"
#include "qm/Timer.h"
#include "qm/Version.h"

// Gives the static thread bodies, which receive no object, a way to the one tool.
PurgeSchedd* PurgeSchedd::thePurgeSchedd = nullptr;

namespace {

constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;
// The text uses a positional argument, as the other catalog messages do, so a translation may move
// the program name.
constexpr const char* kUsageText =
    "%1$s: Usage: [-?] [-H] [-v] [-h <hostname>]\n\t        \n\t-H means \"display usage\"\n\t        \t-v means "
    "\"display command version\"\n\t        \t-h means \"purge jobs scheduled by <hostname>\"\n";

// The text that a step (job) is indexed by.
const string& step_key(void* element) { return static_cast<PurgeStep*>(element)->purgeId(); }
// The key is read from the job inside the PurgeJob, so that job must stay held as long as the
// entry is indexed.
const string& job_key(void* element) { return static_cast<PurgeJob*>(element)->job->id(); }

// Compares whole names and is case-sensitive; an empty list matches nobody.
bool on_list(const Vector<string>& names, const string& name) {
  for (int i = 0; i < names.size(); ++i) {
    if (strcmp(names[i].chars(), name.chars()) == 0) return true;
  }
  return false;
}

// Waits for the milliseconds on a timer of its own.
void delay(int milliseconds) {
  // Starts at zero, so p() blocks until the timer posts it. Both objects are local, and the timer
  // is cancelled before they go.
  Semaphore wake(0, 0);
  Timer timer;
  timer.enable(milliseconds, wake);
  wake.p();
  timer.cancel();
}

}  // namespace

// --- Construction --------------------------------------------------------------------------------

PurgeSchedd::PurgeSchedd()
    : QmNetProcess(kCommandOnFrame),
      step_tree_(64, -1, 0, 32, 32, &PurgeSchedd::ss_compare),
      step_path_(&step_tree_),
      job_tree_(64, -1, 0, 32, 32, &PurgeSchedd::sj_compare),
      job_path_(&job_tree_),
      listen_(-1, "qmpurgeschedd", SOCKET_STREAM) {
  thePurgeSchedd = this;
  // Installed at construction, ahead of any machine the queries bring in; reconstructJobs skips
  // machines that are not a PurgeMachine.
  Machine::_allocFcn = &PurgeSchedd::allocateMachine;
}

// The indexes are emptied first, while the tool is still whole. The allocation hooks and the
// global pointer are cleared only if they still point here, so a later owner's setting is kept.
PurgeSchedd::~PurgeSchedd() {
  clearIndexes();
  if (Step::_allocFcn == &PurgeStep::createPurgeStep) Step::_allocFcn = nullptr;
  if (Machine::_allocFcn == &PurgeSchedd::allocateMachine) Machine::_allocFcn = nullptr;
  if (thePurgeSchedd == this) thePurgeSchedd = nullptr;
}

Machine* PurgeSchedd::allocateMachine() { return new PurgeMachine; }

// element is an indexed step but key is a string, so the two arguments cannot be swapped. The
// order is that of the text: "10" comes before "9". An id must not change while its step is
// indexed.
int PurgeSchedd::ss_compare(void* element, void* key) {
  return strcmp(step_key(element).chars(), static_cast<const string*>(key)->chars());
}

int PurgeSchedd::sj_compare(void* element, void* key) {
  return strcmp(job_key(element).chars(), static_cast<const string*>(key)->chars());
}

// Both printers are held by a reference of the tool's own, since the default printer is switched
// between them. Errors are the default; usage, version and the final report switch to standard
// output.
void PurgeSchedd::makePrinters() {
  error_printer_ = new QmPrinter(new PrinterToStderr, D_ALWAYS);
  error_printer_->catalog("qmill.cat", "qmpurgeschedd", 0);
  error_printer_->get_ref();
  output_printer_ = new QmPrinter(new PrinterToStdout, D_ALWAYS);
  output_printer_->catalog("qmill.cat", "qmpurgeschedd", 0);
  output_printer_->get_ref();
  Printer::setDefPrinter(error_printer_);
}

const char* PurgeSchedd::netprocessService() { return "Qmill_schedd"; }
const char* PurgeSchedd::myDCEName() { return "Qmill_schedd"; }

// The port that each purge request carries, and at which start daemons report back.
int PurgeSchedd::listenPort() const { return listen_.port(); }

void PurgeSchedd::noteThreadCount(int running) {
  int peak = peak_threads_.load();
  // A failed exchange reloads peak, so the loop ends as soon as another thread has stored a higher
  // value: with running 6 and peak 4, a concurrent 7 makes the exchange fail and the test then
  // stops.
  while (running > peak && !peak_threads_.compare_exchange_weak(peak, running)) {
  }
}

// --- Options and configuration --------------------------------------------------------------------

void PurgeSchedd::usage() { dprintfx(kMessage, 0, 8, 17, kUsageText, myName()); }

void PurgeSchedd::initialize(int argc, char** argv) {
  setProgramPath(argc > 0 && argv[0] != nullptr ? argv[0] : "qmpurgeschedd");
  setFrameMode(1);
  // Silences getopt's own messages, because the usage text is printed here.
  opterr = 0;
  optind = 1;
  string host;
  int option;
  while ((option = getopt(argc, argv, "h:v?H")) != -1) {
    switch (option) {
      case 'h':
        // A repeated -h replaces the earlier host.
        host = optarg;
        break;
      case 'v':
        // Output that was asked for goes to standard output; usage after an error stays on
        // standard error.
        Printer::setDefPrinter(output_printer_);
        print_version_line(programName().chars());
        exit(kExitDone);
        break;
      case 'H':
        Printer::setDefPrinter(output_printer_);
        usage();
        exit(kExitDone);
        break;
      default:
        // -?: the usage was asked for; an unknown option or -h without a value is a usage error.
        if (optopt == '?' || (option == '?' && optopt == 0)) {
          Printer::setDefPrinter(output_printer_);
          usage();
          exit(kExitDone);
        }
        usage();
        exit(kExitUsage);
    }
  }
  // Also catches -h with an empty value.
  if (host.length() == 0) {
    dprintfx(kMessage, 0, 8, 15, "%1$s: 4071-189 No schedd host was specified.\n", programName().chars());
    usage();
    exit(kExitUsage);
  }
  target_host_ = host;
  initCommandTable();
  // Registered before the listener starts, so the first status report already finds its handler.
  // The table must exist by then, hence initCommandTable first.
  commandTable().register_command(63, string("JobStatus"), CommandDriver<StatusUpdateInboundTransaction>::run);
  // Only a start daemon reports a step's status: uid 0 or the product user.
  const int daemon_only[] = {63};
  DaemonOnlyCodes::process().add(daemon_only, 1);
}

void PurgeSchedd::config() {
  // Set before any job is decoded: insertJob and reconstructJobs pass over steps that are not a
  // PurgeStep.
  Step::_allocFcn = &PurgeStep::createPurgeStep;
  // The configuration is read under the write hold, as the daemons read it.
  SemaphoreConfig::v();
  SemaphoreConfig::p();
  // Sits between giving up the shared hold for the exclusive one and taking the shared one again,
  // so callers enter and leave config with a shared hold.
  init_params();
  SemaphoreConfig::v();
  SemaphoreConfig::pr();
  QmCluster* cluster = QmConfig::this_cluster;
  // An empty administrator list means that nobody may run the command, not that everybody may.
  if (cluster == nullptr || cluster->admin_list().size() == 0) {
    dprintfx(kMessage, 0, 1, 8,
             "%1$s: 4071-007 QMILL_ADMIN not specified in configuration file!\nNo administrator commands are "
             "permitted.\n",
             programName().chars());
    exit(kExitNotAdministrator);
  }
  if (!on_list(cluster->admin_list(), get_userid())) {
    dprintfx(kMessage, 0, 1, 18,
             "%1$s: 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n",
             programName().chars());
    exit(kExitNotAdministrator);
  }
  if (char* text = param("PURGE_SCHEDD_TIMEOUT")) {
    int seconds = atoi(text);
    // atoi gives 0 for text that is not a number, so "abc", "0" and "-5" all leave the default in
    // place, while "90" sets 90 seconds.
    if (seconds > 0) timeout_seconds_ = seconds;
    // param hands over a copy that the caller frees.
    free(text);
  }
  // Done before the purge thread starts, because the queries, the fencing test and the machine
  // comparisons all use this name.
  formFullHostname(target_host_);
}

void PurgeSchedd::do_sec_setup() {
  // This edition has no DCE: the administrator test is the configuration's list, then the frame's
  // identity check (munged must answer).
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr || !on_list(cluster->admin_list(), get_userid())) {
    dprintfx(kMessage, 0, 1, 18,
             "%1$s: 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n",
             programName().chars());
    exit(kExitUsage);
  }
  QmNetProcess::do_sec_setup();
}

// --- Threads --------------------------------------------------------------------------------------

int PurgeSchedd::startThread(const char* name, void (*body)(void*, void*), void* first, void* second) {
  int rc = Thread::start(Thread::default_attrs, body, first, second, 0, name);
  if (rc > 0) noteThreadCount(rc);
  return rc;
}

void PurgeSchedd::purgeJobsThread(void* self, void*) { static_cast<PurgeSchedd*>(self)->purgeJobs(); }

// The command's clock, in two stages: after the time-out each unfinished step is forced, and after
// the grace period the tool ends if some step is still unreported. If the purge finishes earlier,
// shutdown ends the process and this thread with it.
void PurgeSchedd::purgeJobsTimeoutThread(void* self, void*) {
  auto* tool = static_cast<PurgeSchedd*>(self);
  delay(tool->timeoutSeconds() * 1000);
  tool->forceAllSteps();
  delay(kReportGraceSeconds * 1000);
  tool->reportGraceEnded();
}

void PurgeSchedd::startThreads() {
  // The listener comes first, as purge requests carry its port and replies may come at once.
  startStreamConnectionThread(&listen_);
  Thread::synchronize();
  int rc = startThread("purgeJobsThread", &PurgeSchedd::purgeJobsThread, this, nullptr);
  if (rc < 0) {
    dprintfx(D_ALWAYS, 0, "purgeJobs: Cannot start thread to purge jobs from schedd(%s), rc = %d\n",
             target_host_.chars(), rc);
    // shutdown does not return, so the time-out thread is not started after this.
    shutdown(kExitInternal);
  }
  dprintfx(D_ALWAYS, 0, "purgeJobs: Thread TI-%d successfully started to purge jobs from schedd(%s).\n", rc,
           target_host_.chars());
  // Without this thread a machine that does not answer would keep purgeJobs waiting without end,
  // so a failure to start it ends the tool.
  rc = startThread("purgeJobsTimeoutThread", &PurgeSchedd::purgeJobsTimeoutThread, this, nullptr);
  if (rc < 0) {
    dprintfx(D_ALWAYS, 0, "purgeJobs: Cannot start timeout thread, rc = %d\n", rc);
    shutdown(kExitInternal);
  }
  dprintfx(D_ALWAYS, 0, "purgeJobs: Thread TI-%d successfully started to time command.\n", rc);
}

void PurgeSchedd::queryUnanswered(const char* what) {
  // shutdown reads this count and uses it to turn a success into kExitNoAnswer.
  unanswered_queries_.fetch_add(1);
  dprintfx(D_ALWAYS, 0, "%s: the central manager %s did not answer the %s query.\n", myName(),
           currentCentralManager().chars(), what);
}

// Releases the step countdown at most once per step: erase returns 0 for an unknown id and for one
// already reported, and the method then leaves.
void PurgeSchedd::stepReported(const string& step_id) {
  {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    if (pending_reports_.erase(step_id.chars()) == 0) return;
  }
  // Released after the mutex is given up, so the woken thread does not meet it still locked. The
  // pointer is null until purgeJobs has set it.
  if (PurgeCountdown* countdown = stepCountdown()) countdown->release();
}

void PurgeSchedd::reportGraceEnded() {
  // The normal road has finished and is printing or shutting down; it ends the process itself.
  if (purge_done_.load()) return;
  std::vector<std::string> missing;
  {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    // Copied under the mutex, so that logging does not hold up threads that are reporting steps.
    missing.assign(pending_reports_.begin(), pending_reports_.end());
  }
  for (const std::string& id : missing) {
    dprintfx(D_ALWAYS, 0, "%s: step %s was not reported to the central manager as removed.\n", myName(), id.c_str());
  }
  dprintfx(D_ALWAYS, 0, "%s: %d steps were not reported %d seconds after the time-out; giving up.\n", myName(),
           static_cast<int>(missing.size()), kReportGraceSeconds);
  shutdown(kExitInternal);
}

// --- Shutdown -------------------------------------------------------------------------------------

void PurgeSchedd::shutdown(int status) {
  dprintfx(D_ALWAYS, 0, "%s shutting down now.\n", myName());
  // The frame stops the listener it was given, then its socket is closed.
  QmNetProcess::shutdown();
  listen_.close();
  // Counted before the indexes are cleared. A job leaves the index when its last step is removed,
  // so what remains here was not fully purged.
  int jobs = indexedJobCount();
  if (jobs > 0) dprintfx(D_ALWAYS, 0, "%s: exiting down with %d jobs still on the queue.\n", myName(), jobs);
  clearIndexes();
  dprintfx(D_ALWAYS, 0, "Shutdown completed. Exiting now.\n");
  // Only a success is changed; an error status says more and is kept.
  if (status == kExitDone && unanswered_queries_.load() > 0) status = kExitNoAnswer;
  exit_status_ = status;
  exit(exit_status_);
  for (;;) pause();
}

// --- Indexes --------------------------------------------------------------------------------------

void PurgeSchedd::treeLock(const char* caller) {
  dprintfx(D_LOCKING, 0, "%s: Attempting to get globalScheddTreeLock, value = %d\n", caller,
           globalScheddTreeLock.internal()->value());
  // The exclusive hold, for changes to either tree. The lock is not to be taken again by the same
  // thread, which is why the do... methods expect it to be held already.
  globalScheddTreeLock.p();
  dprintfx(D_LOCKING, 0, "%s: Got globalScheddTreeLock lock, value = %d\n", caller,
           globalScheddTreeLock.internal()->value());
}

void PurgeSchedd::treeShare(const char* caller) {
  dprintfx(D_LOCKING, 0, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", caller,
           globalScheddTreeLock.internal()->value());
  // The shared hold, for reading; treeRelease gives up either kind.
  globalScheddTreeLock.pr();
  dprintfx(D_LOCKING, 0, "%s: Got share of globalScheddTreeLock lock, value = %d\n", caller,
           globalScheddTreeLock.internal()->value());
}

void PurgeSchedd::treeRelease(const char* caller) {
  dprintfx(D_LOCKING, 0, "%s: Releasing globalScheddTreeLock, value = %d\n", caller,
           globalScheddTreeLock.internal()->value());
  globalScheddTreeLock.v();
}

namespace {

// Runs while the tree lock is held, so the step cannot leave the index and be destroyed between
// being found and being held. Null passes through, so a failed lookup needs no test before this
// call.
PurgeStep* step_with_ref(PurgeStep* step, const char* label) {
  if (step == nullptr) return nullptr;
  int count = step->get_ref(label);
  dprintfx(D_REFCOUNT, 0, "%s: Step %s reference count incremented to %d\n", label, step->purgeId().chars(), count);
  return step;
}

PurgeJob* job_with_ref(PurgeJob* job, const char* label) {
  if (job == nullptr) return nullptr;
  int count = job->get_ref(label);
  dprintfx(D_REFCOUNT, 0, "%s: Job %s, jobRef count incremented to %d.\n", label, job->job->id().chars(), count);
  return job;
}

void release_job(PurgeJob* job, const char* label) {
  // Copied first, because the release may delete the PurgeJob and the job with it, and the log
  // lines still need the id.
  string id = job->job != nullptr ? job->job->id() : string();
  int count = job->rel_ref(label);
  if (count == 0) {
    dprintfx(D_REFCOUNT, 0, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", label, id.chars(), count);
  } else {
    dprintfx(D_REFCOUNT, 0, "%s: Job %s, jobRef count decremented to %d.\n", label, id.chars(), count);
  }
}

void release_step(PurgeStep* step, const char* label) {
  // As with jobs, the id is copied because the step may be gone after the release.
  string id = step->purgeId();
  int count = step->rel_ref(label);
  dprintfx(D_REFCOUNT, 0, "%s: Step %s reference count decremented to %d\n", label, id.chars(), count);
}

}  // namespace

// Needs the tree lock. The path is local, so lookups do not disturb each other or a walk; the
// const_cast is there because the key parameter is not const. The caller owes a release of the
// step.
PurgeStep* PurgeSchedd::doFindStep(const string& id) {
  BT_Path::Path path(0, 5);
  auto* step = static_cast<PurgeStep*>(step_path_.locate_value(path, const_cast<string*>(&id), nullptr));
  return step_with_ref(step, "findStep");
}

PurgeStep* PurgeSchedd::doFindFirstStep(const char* label) {
  // The cursor is a member shared by all walks, so a walk is reliable only if the tree lock is
  // held from the first step to the last, as indexedSteps does.
  return step_with_ref(static_cast<PurgeStep*>(step_path_.locate_first(step_cursor_)), label);
}

PurgeStep* PurgeSchedd::doFindNextStep(const char* label) {
  return step_with_ref(static_cast<PurgeStep*>(step_path_.locate_next(step_cursor_)), label);
}

PurgeJob* PurgeSchedd::doFindFirstJob(const char* label) {
  return job_with_ref(static_cast<PurgeJob*>(job_path_.locate_first(job_cursor_)), label);
}

PurgeJob* PurgeSchedd::doFindNextJob(const char* label) {
  return job_with_ref(static_cast<PurgeJob*>(job_path_.locate_next(job_cursor_)), label);
}

PurgeJob* PurgeSchedd::doFindJob(const string& id) {
  BT_Path::Path path(0, 5);
  return job_with_ref(static_cast<PurgeJob*>(job_path_.locate_value(path, const_cast<string*>(&id), nullptr)),
                      "findJob");
}

void PurgeSchedd::doInsertStep(PurgeStep* step) {
  BT_Path::Path path(0, 5);
  string id = step->purgeId();
  // Asked again although insertStep has looked: the tree lock was free in between, and another
  // thread may have indexed the same id. The lookup also sets path to the place where
  // insert_element puts the step.
  if (step_path_.locate_value(path, &id, nullptr) != nullptr) return;
  if (!step_path_.insert_element(path, step)) QM_EXCEPT("insertStep: no memory to index step %s", id.chars());
  Job* job = step->job();
  // The job has to be indexed before its steps; otherwise the link stays null and enqueueStep
  // cannot count the step toward its job. The reference taken by doFindJob stays with the link
  // until dropLink.
  if (job != nullptr && step->jobLink() == nullptr) step->setJobLink(doFindJob(job->id()));
  // The index's own reference, released by doDeleteJob or clearIndexes.
  int count = step->get_ref("insertStep");
  dprintfx(D_REFCOUNT, 0, "insertStep: Step %s reference count incremented to %d.\n", id.chars(), count);
}

void PurgeSchedd::doInsertJob(Job* job) {
  auto* purge_job = new PurgeJob(job);
  BT_Path::Path path(0, 5);
  string id = job->id();
  // The result is not needed, since insertJob has excluded duplicates under the same lock; the
  // call positions path for the insertion.
  job_path_.locate_value(path, &id, nullptr);
  if (!job_path_.insert_element(path, purge_job)) QM_EXCEPT("insertJob: no memory to index job %s", id.chars());
  job_with_ref(purge_job, "insertJob");
}

void PurgeSchedd::doDeleteJob(Job* job) {
  // This lookup adds a reference to the one the index holds, which is why found is released twice
  // below.
  PurgeJob* found = doFindJob(job->id());
  if (found == nullptr) {
    job->rel_ref("deleteJob");
    return;
  }
  UiListCursor cursor = nullptr;
  StepList* steps = job->steps();
  for (Step* member = steps != nullptr ? steps->first(cursor) : nullptr; member != nullptr;
       member = steps->next(cursor)) {
    auto* step = dynamic_cast<PurgeStep*>(member);
    if (step == nullptr) continue;
    BT_Path::Path path(0, 5);
    string id = step->purgeId();
    // Compares the step itself and not just its id: a duplicate that was refused must not take the
    // indexed step of the same id out of the tree.
    if (step_path_.locate_value(path, &id, nullptr) == step) {
      step_path_.delete_element(path);
      // The job is leaving: the step's link goes with its place in the index.
      step->dropLink();
      release_step(step, "deleteJob");
    }
  }
  string id = job->id();
  // Gives back the lookup's reference. The index still holds one, so found remains valid for the
  // comparison below.
  release_job(found, "deleteJob");
  BT_Path::Path path(0, 5);
  if (job_path_.locate_value(path, &id, nullptr) == found) {
    job_path_.delete_element(path);
    // The index's reference. It may be the last, and the job may go with it, so neither is used
    // after this.
    release_job(found, "deleteJob");
  }
}

PurgeStep* PurgeSchedd::findStep(const string& id) {
  return underTreeLock("findStep", 0, [&] { return doFindStep(id); });
}

// The lock is free again on return while the cursor stays where it is, so another walk started in
// between would move it. Use indexedSteps to get all steps.
PurgeStep* PurgeSchedd::findFirstStep(const char* label) {
  return underTreeLock(label, 0, [&] { return doFindFirstStep(label); });
}

PurgeStep* PurgeSchedd::findNextStep(const char* label) {
  return underTreeLock(label, 0, [&] { return doFindNextStep(label); });
}

PurgeJob* PurgeSchedd::findFirstJob(const char* label) {
  return underTreeLock(label, 0, [&] { return doFindFirstJob(label); });
}

PurgeJob* PurgeSchedd::findNextJob(const char* label) {
  return underTreeLock(label, 0, [&] { return doFindNextJob(label); });
}

PurgeJob* PurgeSchedd::findJob(const string& id) {
  return underTreeLock("findJob", 1, [&] { return doFindJob(id); });
}

// Takes over the caller's reference whether the job is indexed or refused, so the caller must not
// use the job afterwards without a hold of its own.
void PurgeSchedd::insertJob(Job* job) {
  if (job == nullptr) return;
  treeLock("insertJob");
  PurgeJob* found = doFindJob(job->id());
  if (found != nullptr) {
    dprintfx(D_ALWAYS, 0, "insertJob: ATTENTION Job %s is a duplicate.\n", job->id().chars());
    // Only the lookup's reference goes; the job that was indexed first stays.
    release_job(found, "insertJob");
    treeRelease("insertJob");
    // Not indexed, nor are its steps: it goes (its steps with it, unless someone holds them).
    job->rel_ref("insertJob");
    return;
  }
  doInsertJob(job);
  // Given up before the steps are inserted, because insertStep takes the tree lock itself.
  treeRelease("insertJob");
  UiListCursor cursor = nullptr;
  StepList* steps = job->steps();
  // The steps are collected before any is inserted. A step that arrives Removed may complete its
  // job's count, and deleteJob then runs in the middle of the insertion; the step list is not
  // being walked at that point.
  std::vector<PurgeStep*> members;
  for (Step* member = steps != nullptr ? steps->first(cursor) : nullptr; member != nullptr;
       member = steps->next(cursor)) {
    if (auto* step = dynamic_cast<PurgeStep*>(member)) members.push_back(step);
  }
  for (PurgeStep* step : members) insertStep(step);
  // The PurgeJob holds the job now.
  job->rel_ref("insertJob");
}

void PurgeSchedd::insertStep(PurgeStep* step) {
  // Fixes the id before it becomes the key, since the tree finds a step by comparing this text.
  step->keepId();
  PurgeStep* found = findStep(step->purgeId());
  if (found != nullptr) {
    dprintfx(D_ALWAYS, 0, "insertStep: ATTENTION Step %s is a duplicate.\n", step->purgeId().chars());
    release_step(found, "insertStep");
    return;
  }
  treeLock("insertStep");
  doInsertStep(step);
  treeRelease("insertStep");
  // A step that arrives Removed counts toward its job's removal at once.
  Step::writeLock(step, "void PurgeSchedd::insertStep(PurgeStep*)");
  // Runs after the tree lock is released, because it may call deleteJob, which takes that lock.
  enqueueStep(step);
  Step::unlock(step, "void PurgeSchedd::insertStep(PurgeStep*)");
}

// The caller must not hold the tree lock. Steps that others still hold outlive the job's place in
// the index.
void PurgeSchedd::deleteJob(Job* job) {
  treeLock("deleteJob");
  doDeleteJob(job);
  treeRelease("deleteJob");
}

void PurgeSchedd::indexedSteps(UiList<PurgeStep>& steps, const char* label) {
  // One walk at a time over the shared cursor: the tree lock is held for the whole walk.
  treeShare(label);
  // The steps come in key order, each with a reference under label that the caller must release.
  for (PurgeStep* step = doFindFirstStep(label); step != nullptr; step = doFindNextStep(label)) steps.insert_last(step);
  treeRelease(label);
}

int PurgeSchedd::indexedJobCount() {
  treeShare("indexedJobCount");
  int count = job_tree_.count();
  treeRelease("indexedJobCount");
  return count;
}

int PurgeSchedd::indexedStepCount() {
  treeShare("indexedStepCount");
  int count = step_tree_.count();
  treeRelease("indexedStepCount");
  return count;
}

void PurgeSchedd::clearIndexes() {
  std::vector<PurgeJob*> jobs;
  BT_Path::Path cursor(0, 5);
  // The jobs are gathered before any is deleted, because deleting changes the tree that the cursor
  // walks.
  for (void* job = job_path_.locate_first(cursor); job != nullptr; job = job_path_.locate_next(cursor)) {
    jobs.push_back(static_cast<PurgeJob*>(job));
  }
  // From the last key backwards, as the jobs leave.
  for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) {
    PurgeJob* purge_job = *job;
    // Keeps the PurgeJob, and through it the job passed to doDeleteJob, alive while the index
    // gives up its own reference.
    purge_job->get_ref("shutdown");
    doDeleteJob(purge_job->job);
    purge_job->rel_ref("shutdown");
  }
  // Steps whose job was never indexed (none, unless a job left before its steps).
  std::vector<PurgeStep*> steps;
  for (void* step = step_path_.locate_first(cursor); step != nullptr; step = step_path_.locate_next(cursor)) {
    steps.push_back(static_cast<PurgeStep*>(step));
  }
  for (PurgeStep* step : steps) {
    BT_Path::Path path(0, 5);
    string id = step->purgeId();
    // Checked by identity, so that an entry is deleted only if it is this very step.
    if (step_path_.locate_value(path, &id, nullptr) == step) step_path_.delete_element(path);
    step->dropLink();
    release_step(step, "shutdown");
  }
}

// --- Step state changes ---------------------------------------------------------------------------

void PurgeSchedd::requeueStep(PurgeStep* step, int state) {
  dprintfx(D_ALWAYS, 0, "%s state change %s(old)->%s(cur)->%s(new)\n", step->purgeId().chars(),
           Step::stateName(step->previous_state), Step::stateName(step->state), Step::stateName(state));
  // Saved before the state is overwritten; the log line above shows old, current and new in that
  // order for the same reason.
  step->previous_state = step->state;
  step->state = static_cast<Step::state_code>(state);
  enqueueStep(step);
}

// Counts a removed step toward its job, and must run under the step's write lock. The tree lock
// must be free, since the last step of a job leads to deleteJob.
void PurgeSchedd::enqueueStep(PurgeStep* step) {
  // The flag makes a second call for the same step harmless to the count. For a job of three steps
  // the count goes 1, 2, 3, and the third step deletes the job.
  if (step->state != Step::REMOVED || step->counted_removed) return;
  step->counted_removed = 1;
  PurgeJob* link = step->jobLink();
  // The step was indexed without its job or has already been unlinked, so there is no count to
  // raise.
  if (link == nullptr) return;
  // Two steps of one job may be requeued at once, each under its own lock: the count is atomic,
  // and only the step that completes it deletes the job.
  if (link->removed_count.fetch_add(1) + 1 == link->step_count) deleteJob(link->job);
}
