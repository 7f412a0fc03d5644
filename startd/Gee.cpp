/*
 * Two threads, each asleep on its own event, turn a ranked list of matrices into stopped and
 * resumed steps. Arriving steps and changes at the head of the matrix list post the switch event,
 * and so does the slice timer; the switch thread then reads the first matrix, stops what its slice
 * leaves out and resumes what it names. The commit event wakes the other thread, which trims the
 * tail of the same list. An object taken from a list is used after the list lock is released only
 * under a reference taken while the lock was held. Shutdown clears the alive mark first and posts
 * both events afterwards, so that sleeping threads notice it.
 */
#include "Gee.h"

#include <cstdlib>
#include <cstring>

#include "Startd.h"
#include "StartdStep.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Log.h"
#include "qm/Step.h"
#include "qm/String.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"

Gee* Gee::_theGee = nullptr;
// Guards _theGee both where get() creates the engine and where the destructor clears the pointer.
std::mutex Gee::creation_mutex_;

namespace {

constexpr const char* kStepListLock = "Gee Step List";
constexpr const char* kMatrixListLock = "Gee Matrix List";
constexpr const char* kTimeSliceTimerLock = "Time Slice Timer";
constexpr int kNoMatrixSeconds = 10;

// Posts the event unless it is posted already.
void post_once(Event& event) {
  // The test and the post happen under the event's lock, so two callers cannot both find it
  // unposted. Requests that arrive before the waiting thread resets the event merge into one pass.
  event.lock();
  if (!event.isPosted()) event.do_post(0);
  event.unlock();
}

string id_text(GangSchedulingMatrix* matrix) { return GangSchedulingMatrix::idText(matrix != nullptr ? matrix->id() : 0); }

}  // namespace

Gee* Gee::get() {
  std::lock_guard<std::mutex> guard(creation_mutex_);
  if (_theGee == nullptr) _theGee = new Gee;
  _theGee->get_ref("Gee::get");
  return _theGee;
}

Gee::Gee() {
  // The members are all initialised before this body runs, so a thread may use them as soon as it
  // starts. When a start fails, its ended event is posted here, because the destructor waits for
  // both events and would otherwise wait for a thread that never ran.
  if (Thread::start(Thread::default_attrs, contextSwitchThread, this, 0, "Gee::contextSwitchThread") < 0) {
    context_switch_ended_.do_post(0);
  }
  if (Thread::start(Thread::default_attrs, commitMatrixThread, this, 0, "Gee::commitMatrixThread") < 0) {
    commit_ended_.do_post(0);
  }
}

int Gee::get_ref(const char*) {
  reference_lock_.p();
  int count = ++reference_count_;
  reference_lock_.v();
  return count;
}

int Gee::rel_ref(const char*) {
  reference_lock_.p();
  // The new count is kept in a local variable, since the member no longer exists once the object
  // has deleted itself. The release that reaches 0 must not run on either engine thread: the
  // destructor waits for both, and a thread cannot wait for its own end.
  int count = --reference_count_;
  reference_lock_.v();
  if (count < 0) abort();
  if (count == 0) delete this;
  return count;
}

int Gee::display_ref() { return reference_count_; }

// Both threads leave their loops and end before the lists, locks and events go; the references
// the lists hold are given back.
Gee::~Gee() {
  const char* signature = "virtual Gee::~Gee()";
  dprintfx(D_FULLDEBUG, 0, "%s: deleting Gee\n", signature);
  {
    std::lock_guard<std::mutex> guard(creation_mutex_);
    if (_theGee == this) _theGee = nullptr;
  }
  // Cleared before the events are posted. A thread woken while this was still 1 would carry on and
  // go back to waiting, and the waits below would not return.
  alive_ = 0;
  post_context_switch();
  post_once(commit_event_);
  context_switch_ended_.wait();
  commit_ended_.wait();
  // The timers are cancelled only after both threads have ended, because a pass still in progress
  // can arm either of them again.
  context_switch_timer_.cancel();
  commit_timer_.cancel();
  while (GangSchedulingMatrix* matrix = matrices_.delete_first()) matrix->rel_ref(signature);
  // The running list holds no job references, so it is emptied without releasing any; the started
  // list gives its references back next.
  running_.destroy();
  while (StartdStep* step = started_.delete_first()) step->releaseJobRef(signature, __LINE__);
}

void Gee::post_context_switch() { post_once(context_switch_event_); }

// --- Steps ----------------------------------------------------------------------------------------------

void Gee::newStep(StartdStep* step) {
  const char* signature = "void Gee::newStep(StartdStep*)";
  if (step == nullptr) return;
  dprintfx(D_FULLDEBUG, 0, "%s: Step %s (%p) received by Gee\n", signature, step->id().chars(), static_cast<void*>(step));
  {
    // The list lock comes before the step's own lock, the same order the switch thread uses when
    // it stops or resumes a step. Reversing it in one place could leave two threads waiting for
    // each other.
    TracedLock list_lock(step_list_lock_, kStepListLock, signature, TracedLock::WRITE);
    StepLockGuard step_lock(step, StepLockGuard::WRITE, signature);
    const char* message;
    if (step->gangRegistered) {
      message = "%s: Step %s is already recorded by Gee.\n";
    } else {
      // The reference belongs to the started list and is taken together with the gang mark, so
      // handing in the same step again adds no second one.
      step->getJobRef(signature, __LINE__);
      step->gangRegistered = 1;
      Set<StartdStep>::cursor_t cursor = nullptr;
      // A find that fails leaves the cursor at the place where the step belongs, and insert_before
      // uses it.
      if (started_.find(step, cursor) == nullptr) started_.insert_before(step, cursor);
      message = "%s: Step %s recorded by Gee, added to started list.\n";
    }
    dprintfx(D_FULLDEBUG, 0, message, signature, step->id().chars());
  }
  // Posted after both locks are gone, as the switch thread needs the step list lock for its pass.
  // A repeated step posts too, which gives its matrix another chance to be applied.
  post_context_switch();
}

void Gee::newStepThread(void* argument) {
  auto* step = static_cast<StartdStep*>(argument);
  Gee* engine = get();
  // The starter's job reference keeps the step alive until newStep has taken the list's own, so it
  // may be released only afterwards.
  engine->newStep(step);
  step->releaseJobRef("static void Gee::newStepThread(void*)", __LINE__);
}

void Gee::activeStep(StartdStep* step) {
  const char* signature = "void Gee::activeStep(StartdStep*)";
  if (step == nullptr) return;
  // Taken before waiting for the lock, so the step is held for the whole call. Unlike newStep,
  // this method sets no gang mark and requests no switch; the step is considered at the next pass.
  step->getJobRef(signature, __LINE__);
  TracedLock list_lock(step_list_lock_, kStepListLock, signature, TracedLock::WRITE);
  Set<StartdStep>::cursor_t cursor = nullptr;
  if (started_.find(step, cursor) == nullptr) {
    started_.insert_before(step, cursor);
  } else {
    // Listed already: the list holds its reference, so this one goes back.
    step->releaseJobRef(signature, __LINE__);
  }
}

// --- Matrices -------------------------------------------------------------------------------------------

void Gee::newGangSchedulingMatrix(GangSchedulingMatrix* matrix) {
  const char* signature = "void Gee::newGangSchedulingMatrix(GangSchedulingMatrix*)";
  if (matrix == nullptr) return;
  string text;
  matrix->to_string(text);
  dprintfx(D_FULLDEBUG, 0, "\n\n  %s:\n%s\n\n", signature, text.chars());
  GangSchedulingMatrix* former = nullptr;
  int now_first = 0;
  {
    TracedLock lock(matrix_list_lock_, kMatrixListLock, signature, TracedLock::WRITE);
    dprintfx(D_FULLDEBUG, 0, "%s: Matrix list size = %d\n", signature, matrices_.count());
    UiList<GangSchedulingMatrix>::cursor_t cursor = nullptr;
    // Remembers the head before the insertion, to tell afterwards whether the new matrix displaced
    // it.
    former = matrices_.next(cursor);
    cursor = nullptr;
    GangSchedulingMatrix* before = nullptr;
    while ((before = matrices_.next(cursor)) != nullptr) {
      // The list runs from the highest ordering to the lowest, and within one ordering from the
      // highest id to the lowest. With (5, id 3) and (5, id 1) listed, a new (5, id 2) passes the
      // first, stops at the second and goes between them. A matrix equal in both goes ahead of the
      // one already there.
      int ranks_above = before->ordering() > matrix->ordering() ||
                        (before->ordering() == matrix->ordering() && before->id() > matrix->id());
      if (!ranks_above) break;
    }
    if (before != nullptr) {
      dprintfx(D_HIERARCHICAL, 0, "%s: inserting new matrix before matrix at %s\n", signature, id_text(before).chars());
      matrices_.insert_before(matrix, cursor);
    } else {
      dprintfx(D_HIERARCHICAL, 0, "%s: inserting new matrix at end of list\n", signature);
      matrices_.insert_last(matrix);
    }
    // In an empty list both pointers are null, so this is true. At the end of a filled list before
    // is null but former is not, so it is false.
    now_first = before == former;  // before the former first matrix, or into an empty list
    // Once the lock is released, the commit thread or a cancel may drop either matrix from the
    // list. These temporary references keep both valid for changeCurrentMatrix, which reads their
    // ids.
    if (former != nullptr) former->get_ref(signature);
    matrix->get_ref(signature);
    if (!commit_armed_) arm_commit_timer(matrix->timeUntilCommit());
  }
  if (now_first) changeCurrentMatrix(former, matrix);
  if (former != nullptr) former->rel_ref(signature);
  matrix->rel_ref(signature);
}

void Gee::cancelGangSchedulingMatrix(long id) {
  const char* signature = "void Gee::cancelGangSchedulingMatrix(long int)";
  TracedLock lock(matrix_list_lock_, kMatrixListLock, signature, TracedLock::WRITE);
  UiList<GangSchedulingMatrix>::cursor_t cursor = nullptr;
  GangSchedulingMatrix* found = nullptr;
  // Stays 1 only when the very first matrix matches, which means that the current matrix is the
  // one being cancelled.
  int first = 1;
  while ((found = matrices_.next(cursor)) != nullptr && found->id() != id) first = 0;
  if (found == nullptr) {
    dprintfx(D_FULLDEBUG, 0, "%s: Couldn't find matrix\n", signature);
    return;
  }
  int until_commit = found->timeUntilCommit();
  dprintfx(D_FULLDEBUG, 0, "%s: Found matrix, time until commit is %d\n", signature, until_commit);
  // A matrix whose commit time has come stays in the list; only commitMatrix or the destructor
  // removes it then.
  if (until_commit <= 0) return;
  matrices_.delete_next(cursor);
  // Removing a later matrix changes nothing for the current slice. Removing the first makes its
  // successor current, or stops the slice timer when none is left. The removed matrix is released
  // last because its id is still logged here.
  if (first) {
    UiList<GangSchedulingMatrix>::cursor_t head = nullptr;
    if (GangSchedulingMatrix* next_first = matrices_.next(head)) {
      changeCurrentMatrix(found, next_first);
    } else {
      suspendContextSwitch();
    }
  }
  found->rel_ref(signature);
}

void Gee::arm_commit_timer(int seconds) {
  // Set also when the event is posted at once: the mark means that a commit pass is due, and the
  // pass clears it when it begins. A timer that cannot be enabled falls through to the immediate
  // post, so the pass is not lost.
  commit_armed_ = 1;
  if (seconds > 0 && commit_timer_.enable(seconds * 1000, commit_event_) == 1) return;
  post_once(commit_event_);
}

void Gee::commitMatrixThread(void* engine) {
  auto* gee = static_cast<Gee*>(engine);
  gee->commitMatrix();
  gee->commit_ended_.do_post(0);
}

void Gee::commitMatrix() {
  const char* signature = "void Gee::commitMatrix()";
  while (alive_ == 1) {
    commit_event_.wait();
    // Reset before the list is examined, so that a post arriving during the pass starts another
    // one.
    commit_event_.reset();
    if (alive_ != 1) break;
    TracedLock lock(matrix_list_lock_, kMatrixListLock, signature, TracedLock::WRITE);
    commit_armed_ = 0;
    // The last matrix is obsolete once the one before it has committed. Take A, B, C with C last:
    // if B has committed, C is dropped; if A still has 30 seconds to go, the timer is armed for 30
    // and B stays. The sole remaining matrix is kept whatever its age, and the timer then stays
    // unarmed until a new matrix arrives.
    while (matrices_.count() > 1) {
      UiList<GangSchedulingMatrix>::cursor_t cursor = nullptr;
      matrices_.prev(cursor);  // the last
      GangSchedulingMatrix* before_last = matrices_.prev(cursor);
      int until_commit = before_last->timeUntilCommit();
      if (until_commit > 0) {
        arm_commit_timer(until_commit);
        break;
      }
      matrices_.delete_last()->rel_ref(signature);
    }
  }
}

void Gee::changeCurrentMatrix(GangSchedulingMatrix* from, GangSchedulingMatrix* to) {
  const char* signature = "void Gee::changeCurrentMatrix(GangSchedulingMatrix*, GangSchedulingMatrix*)";
  dprintfx(D_FULLDEBUG, 0, "%s: Current matrix changing from %s to %s\n", signature, id_text(from).chars(),
           id_text(to).chars());
  // Being first in the list is what makes a matrix current, so nothing is stored here; the switch
  // thread reads the head for itself. No engine lock is taken, which lets
  // cancelGangSchedulingMatrix call this while holding the matrix list lock.
  post_context_switch();
  dprintfx(D_FULLDEBUG, 0, "%s: Matrix changed\n", signature);
}

// --- Context switches -----------------------------------------------------------------------------------

void Gee::scheduleContextSwitch() {
  const char* signature = "void Gee::scheduleContextSwitch()";
  dprintfx(D_FULLDEBUG, 0, "%s: scheduling next context switch\n", signature);
  int delay;
  TracedLock::lock_read(matrix_list_lock_, kMatrixListLock, signature);
  UiList<GangSchedulingMatrix>::cursor_t cursor = nullptr;
  if (GangSchedulingMatrix* current = matrices_.next(cursor)) {
    // The reference lets the remaining time be asked for without holding up the matrix list.
    current->get_ref(signature);
    TracedLock::unlock(matrix_list_lock_, kMatrixListLock, signature);
    delay = current->tsTimeLeft();
    current->rel_ref(signature);
  } else {
    TracedLock::unlock(matrix_list_lock_, kMatrixListLock, signature);
    dprintfx(D_FULLDEBUG, 0, "%s: ATTENTION :Got a NULL matrix, setting time_to_next_switch to %d Sec \n", signature,
             kNoMatrixSeconds);
    // With no matrix the timer still runs, so the thread looks at the list again after 10 seconds
    // (10000 ms).
    delay = kNoMatrixSeconds;
  }
  TracedLock lock(time_slice_timer_lock_, kTimeSliceTimerLock, signature, TracedLock::WRITE);
  dprintfx(D_FULLDEBUG, 0, "%s: schedule next context switch for %d seconds in the future\n", signature, delay);
  context_switch_timer_.enable(delay * 1000, context_switch_event_);
}

void Gee::suspendContextSwitch() {
  const char* signature = "void Gee::suspendContextSwitch()";
  // May be entered with the matrix list lock held, as a cancel does, so nothing under this lock
  // may ask for that one.
  TracedLock lock(time_slice_timer_lock_, kTimeSliceTimerLock, signature, TracedLock::WRITE);
  dprintfx(D_FULLDEBUG, 0, "%s: suspending context switching\n", signature);
  context_switch_timer_.cancel();
}

void Gee::contextSwitchThread(void* engine) {
  auto* gee = static_cast<Gee*>(engine);
  gee->switchContext();
  gee->context_switch_ended_.do_post(0);
}

// One pass makes the running list match the current slice. With A and B running and a slice naming
// B and C, A is stopped and removed, B is kept, and C is resumed and added, which leaves B and C.
// All stops come before the first resume.
void Gee::switchContext() {
  const char* signature = "void Gee::switchContext()";
  dprintfx(D_FULLDEBUG, 0, "%s: context switching manager\n", signature);
  Set<string> names;
  // The set owns strings made with new, so emptying it has to delete each one.
  auto empty_names = [&names] {
    while (string* name = names.delete_first()) delete name;
  };
  while (alive_ == 1) {
    dprintfx(D_FULLDEBUG, 0, "%s: waiting for context switch request\n", signature);
    context_switch_event_.wait();
    context_switch_event_.reset();
    if (alive_ != 1) break;
    dprintfx(D_FULLDEBUG, 0, "%s: got context switch request\n", signature);
    // The next switch is timed before this one is carried out, so the time spent stopping and
    // resuming steps does not delay it. It also means that each early continue below still has a
    // later pass to rely on.
    scheduleContextSwitch();

    TracedLock::lock_read(matrix_list_lock_, kMatrixListLock, signature);
    UiList<GangSchedulingMatrix>::cursor_t head = nullptr;
    GangSchedulingMatrix* current = matrices_.next(head);
    if (current == nullptr) {
      TracedLock::unlock(matrix_list_lock_, kMatrixListLock, signature);
      continue;
    }
    current->get_ref(signature);
    TracedLock::unlock(matrix_list_lock_, kMatrixListLock, signature);

    empty_names();
    // A matrix without time slices leaves the set of names empty, so the pass tries to stop every
    // running step.
    if (current->getTimeSliceCount() > 0) {
      for (int cpu = 0; cpu < current->cpuCount(); ++cpu) {
        GangSchedulingMatrix::TimeSlice* slice = nullptr;
        current->getTimeSlice(slice, cpu);
        if (slice != nullptr && slice->stepName().length() > 0) {
          dprintfx(D_FULLDEBUG, 0, "%s: Step %s running on cpu %d\n", signature, slice->stepName().chars(), cpu);
          Set<string>::cursor_t cursor = nullptr;
          // A step that occupies several CPUs is named once for each of them but entered once: a
          // step on CPUs 0 to 3 gives one name and one resume.
          if (names.find(slice->stepName(), cursor) == nullptr) names.insert_before(new string(slice->stepName()), cursor);
        }
        // getTimeSlice hands over an object that the caller has to delete; where it gave none,
        // deleting null does nothing.
        delete slice;
      }
    }
    current->rel_ref(signature);

    // Held to the end of the pass, so newStep, activeStep and the counting methods wait until it
    // is finished.
    TracedLock list_lock(step_list_lock_, kStepListLock, signature, TracedLock::WRITE);
    int failures = 0;
    Set<StartdStep>::cursor_t cursor = nullptr;
    while (StartdStep* step = running_.next(cursor)) {
      // Holds the job while the step is stopped, taken off the list and possibly ordered to
      // vacate.
      step->getJobRef(signature, __LINE__);
      Set<string>::cursor_t at = nullptr;
      if (names.find(step->id(), at) != nullptr) {
        dprintfx(D_FULLDEBUG, 0, "Step %s will continue running\n", step->id().chars());
      } else {
        StartdStep::rc_stop_resume rc;
        {
          StepLockGuard step_lock(step, StepLockGuard::WRITE, signature);
          rc = step->stop(0);
        }
        step->explainStopResumeRC(rc);
        // Only a confirmed stop takes the step off the running list. An adapter or process failure
        // orders it vacated and counts against the pass; with any other result the step stays
        // listed and the pass goes on.
        if (rc == StartdStep::STOP_RESUME_OK) {
          running_.delete_next(cursor);
        } else if (rc == StartdStep::STOP_RESUME_ADAPTER_FAILED || rc == StartdStep::STOP_RESUME_PROCESS_FAILED) {
          if (Startd::theStartd != nullptr) Startd::theStartd->starterTable.vacate_order(step);
          ++failures;
        }
      }
      step->releaseJobRef(signature, __LINE__);
    }
    if (failures > 0) {
      dprintfx(D_FULLDEBUG | D_NOHEADER, 0, "The following %d step(s) could not be suspended\n", running_.count());
      Set<StartdStep>::cursor_t walk = nullptr;
      while (StartdStep* step = running_.next(walk)) {
        dprintfx(D_FULLDEBUG | D_NOHEADER, 0, "\t%s\n", step->id().chars());
      }
      // Nothing is resumed after a failed stop, so no step of the new slice starts beside one that
      // may still be running. The next pass tries again.
      continue;
    }
    Set<string>::cursor_t name_cursor = nullptr;
    while (string* name = names.next(name_cursor)) {
      Set<StartdStep>::cursor_t found_at = nullptr;
      StartdStep* step = locate<StartdStep, string>(started_, *name, found_at);
      if (step == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "Step %s has not arrived\n", name->chars());
        // The matrix may name a step before the step itself is handed over. newStep posts a switch
        // on arrival, and that pass finds it.
        continue;
      }
      step->getJobRef(signature, __LINE__);
      StartdStep::rc_stop_resume rc;
      {
        StepLockGuard step_lock(step, StepLockGuard::WRITE, signature);
        rc = step->resume();
      }
      step->explainStopResumeRC(rc);
      if (rc == StartdStep::STOP_RESUME_OK) {
        Set<StartdStep>::cursor_t place = nullptr;
        // Steps that simply kept running are resumed here as well, so the find keeps them from
        // being listed twice.
        if (running_.find(step, place) == nullptr) running_.insert_before(step, place);
      } else if (rc == StartdStep::STOP_RESUME_ADAPTER_FAILED || rc == StartdStep::STOP_RESUME_PROCESS_FAILED) {
        if (Startd::theStartd != nullptr) Startd::theStartd->starterTable.vacate_order(step);
      }
      step->releaseJobRef(signature, __LINE__);
    }
  }
  empty_names();
  dprintfx(D_FULLDEBUG, 0, "%s: context switching no longer alive\n", signature);
}

// --- For the tests --------------------------------------------------------------------------------------

int Gee::startedCount() {
  // Because a switch pass holds this lock throughout its stops and resumes, the counts never show
  // a half-applied slice.
  TracedLock lock(step_list_lock_, kStepListLock, "int Gee::startedCount()", TracedLock::READ);
  return started_.count();
}

int Gee::runningCount() {
  TracedLock lock(step_list_lock_, kStepListLock, "int Gee::runningCount()", TracedLock::READ);
  return running_.count();
}

int Gee::isRunning(StartdStep* step) {
  TracedLock lock(step_list_lock_, kStepListLock, "int Gee::isRunning(StartdStep*)", TracedLock::READ);
  Set<StartdStep>::cursor_t cursor = nullptr;
  return running_.find(step, cursor) != nullptr;
}

int Gee::matrixCount() {
  TracedLock lock(matrix_list_lock_, kMatrixListLock, "int Gee::matrixCount()", TracedLock::READ);
  return matrices_.count();
}

std::vector<long> Gee::matrixIds() {
  TracedLock lock(matrix_list_lock_, kMatrixListLock, "std::vector<long int> Gee::matrixIds()", TracedLock::READ);
  std::vector<long> ids;
  // The first id returned is that of the current matrix.
  UiList<GangSchedulingMatrix>::cursor_t cursor = nullptr;
  while (GangSchedulingMatrix* matrix = matrices_.next(cursor)) ids.push_back(matrix->id());
  return ids;
}

int Gee::commitTimerArmed() {
  TracedLock lock(matrix_list_lock_, kMatrixListLock, "int Gee::commitTimerArmed()", TracedLock::READ);
  return commit_armed_;
}
