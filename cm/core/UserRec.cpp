// User records: limits from the user sections and the per-class records.
#include "UserRec.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "cm.h"
#include "cmStep.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/FairShare.h"
#include "qm/Log.h"
#include "qm/Stanzas.h"

namespace {

// Copies one user's limits from the configuration, then uses them to decide how many steps may be
// queued. Per-class records are made on demand and kept in a tree that the user record owns. The
// queued test compares the counters with the limits and marks the user when one is reached; the
// admission loop repeats that test while it lets kept-back steps in.
const int kUserStanza = 9;

}  // namespace

UserRec::UserRec(char* user_name) : name(user_name != nullptr ? user_name : "") {
  QmConfig* stanza = QmConfig::get_stanza(name.chars(), kUserStanza);
  // The cast yields null both for a null stanza and for one of another type, so the single test
  // below covers both.
  QmPrincipalStanza* section = dynamic_cast<QmPrincipalStanza*>(stanza);
  if (section == nullptr) {
    // The library always provides a default section; only a daemon without any configuration
    // read gets here.
    dprintfx(D_ALWAYS, 0, "UserRec: User stanza is NULL.\n");
    abort();
  }
  max_steps_running = section->max_steps_running();
  max_steps_queued = section->max_steps_queued();
  max_steps_idle = section->max_steps_idle();
  max_total_tasks = section->max_total_tasks();
  dprintfx(D_FULLDEBUG, 0, "UserRec::UserRec for user %s, max_total_tasks = %d\n", name.chars(), max_total_tasks);
  max_reservations = section->max_reservations();
  max_reservation_duration = section->max_reservation_duration();
  dprintfx(D_RESERVATION, 0, "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d\n", name.chars(),
           max_reservations, max_reservation_duration);
  fair_shares = section->fair_shares();
  if (FairShare::isOn) dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: UserRec %s: fair_shares = %d\n", name.chars(), fair_shares);
  // The limits were copied by value, so nothing here uses the stanza after this release.
  stanza->rel_ref("UserRec::UserRec(char*)");
}

UserRec::~UserRec() {
  // Restarts from first() each time because the removal changes the tree. The key is the class
  // record's name, so class records must outlive the user record.
  for (AuxClassRec* record = user_classes.first(); record != nullptr; record = user_classes.first()) {
    user_classes.remove(const_cast<char*>(record->class_rec->name.chars()));
    delete record;
  }
}

AuxClassRec* UserRec::get_uclass(ClassRec* record) {
  if (record == nullptr) return nullptr;
  char* key = const_cast<char*>(record->name.chars());
  if (AuxClassRec* found = user_classes.find(key)) return found;
  AuxClassRec* created = new (std::nothrow) AuxClassRec(record, step_uprio_compare);
  if (created == nullptr) QM_EXCEPT("No storage for a uclass.");
  // Initialized before insertion, so a lookup never finds a record without the user's limits.
  created->initialize(this);
  user_classes.insert(created, key);
  return created;
}

int user_name_compare(void* record, void* key) {
  int result = strcmp(static_cast<UserRec*>(record)->name.chars(), static_cast<const char*>(key));
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

int UserRec::test_maxqueued() {
  int idle_steps = idle();
  dprintfx(D_QUEUE, 0, "test_maxqueued: user %s (%d): %d queued (%d max), %d idle, (%d max).\n", name.chars(),
           (flags & QUEUE_LIMIT) ? 1 : 0, steps_queued, max_steps_queued, idle_steps, max_steps_idle);
  // Reaching a limit already fails, so a limit of 0 admits nothing. With 7 queued, 2 preempted and
  // 2 running, idle is 3 and max_steps_idle 3 fails. A pass leaves an earlier QUEUE_LIMIT set.
  if ((max_steps_queued >= 0 && steps_queued >= max_steps_queued) || (max_steps_idle >= 0 && idle_steps >= max_steps_idle)) {
    flags |= QUEUE_LIMIT;
    return 0;
  }
  return 1;
}

void UserRec::check_maxqueued_user() {
  if (!test_maxqueued()) return;
  dprintfx(D_FULLDEBUG, 0, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n", name.chars(),
           steps_queued, running_steps, max_steps_queued, max_steps_idle);
  dprintfx(D_FULLDEBUG, 0, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
           sys_preempted_steps_queued, user_preempted_steps_queued);
  cm* central = cm::thecm;
  while (test_maxqueued()) {
    cmStep* best = best_kept_back(user_classes, [](cmStep* step) {
      // Room for the user is not enough: the step's group and user-class records must pass their
      // own tests too.
      return step->group_rec->test_maxqueued() && step->user_class_rec->test_maxqueued();
    });
    if (best == nullptr) {
      // The user still has room but no candidate qualified, so the mark goes; when the loop ends
      // on a failed test, it stays.
      flags &= ~QUEUE_LIMIT;
      return;
    }
    central->addmax_step(best);
  }
}
