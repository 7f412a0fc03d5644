// Class records: limits from the class sections, the PREEMPT_CLASS and START_CLASS rules, the
// scans over classpath and the per-user class limits.
#include "ClassRec.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>

#include "ScanSteps.h"
#include "UserRec.h"
#include "cm.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Stanzas.h"

namespace {

const int kClassStanza = 2;
const int kClassUserStanza = 143;

// strcmp and strcasecmp promise the sign of their result but not its size, so the comparisons
// below reduce it: -7 becomes -1 and 32 becomes 1.
int sign_of(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Releases a stanza reference at the end of a scope.
class StanzaRef {
 public:
  // Takes over a reference the caller already obtained and adds none. The label is kept as a bare
  // pointer, so it has to outlive the object; the users here pass literals or static arrays.
  StanzaRef(QmConfig* stanza, const char* label) : stanza_(stanza), label_(label) {}
  ~StanzaRef() {
    if (stanza_ != nullptr) stanza_->rel_ref(label_);
  }
  // A copy would release the same reference a second time.
  StanzaRef(const StanzaRef&) = delete;
  StanzaRef& operator=(const StanzaRef&) = delete;
  QmConfig* get() const { return stanza_; }

 private:
  QmConfig* stanza_;
  const char* label_;
};

// The record of name in classpath, through the tree's own path (the caller holds its lock).
ClassRec* lookup_class(const char* name, bool create) {
  // Without a daemon object the answer is null, which readStartClass treats like an unknown class.
  // Either kind of lookup moves the tree's shared path, so a rule reader that calls this has to
  // finish with reposition.
  if (cm::thecm == nullptr) return nullptr;
  BTreeManager<ClassRec, char>& tree = cm::thecm->classpath;
  tree.tree_path.locate_first(tree.member_path);
  char* key = const_cast<char*>(name);
  return create ? tree.do_get(key) : tree.do_find(key);
}

// Puts classpath's shared path back on this class, for a caller walking the tree with it.
void reposition(const string& name) {
  if (cm::thecm == nullptr) return;
  BTreeManager<ClassRec, char>& tree = cm::thecm->classpath;
  tree.tree_path.locate_first(tree.member_path);
  // The record found is ignored; the lookup is made for the position it leaves in member_path.
  tree.do_find(const_cast<char*>(name.chars()));
}

template <class T>
void delete_names(UiList<T>& names) {
  while (T* name = names.delete_first()) delete name;
}

}  // namespace

PreemptClassRec::~PreemptClassRec() {
  delete_names(class_names);
  while (class_recs.delete_first() != nullptr) {
  }
}

StartClassRec::~StartClassRec() {
  delete_names(startclass_constraint_name);
  while (startclass_constraint_class.delete_first() != nullptr) {
  }
}

// A null name becomes the empty string. The name is set before the body runs because read_limits
// and both rule readers look up the configuration by it.
ClassRec::ClassRec(char* class_name)
    : name(class_name != nullptr ? class_name : ""),
      waiting_queue(step_prio_compare),
      not_queued_queue(step_prio_compare) {
  // Keeps the master-node setting as the baseline that reconfig compares with later. No rescan is
  // needed here, since the queues of a new record are empty.
  if (read_limits("ClassRec::ClassRec(char*)", false)) flags |= CLASS_STANZA_FLAG;
  readPreemptClass();
  readStartClass();
}

ClassRec::~ClassRec() {
  delete preempt_rules;
  delete start_rules;
}

int ClassRec::read_limits(const char* caller, bool reconfiguring) {
  StanzaRef stanza(QmConfig::get_stanza(name.chars(), kClassStanza), caller);
  // The cast gives null for a missing section and for a section of another type alike, so both end
  // in the abort below.
  QmClassStanza* section = dynamic_cast<QmClassStanza*>(stanza.get());
  if (section == nullptr) {
    // The library always provides a default section, so this is only reached without any
    // configuration read.
    dprintfx(D_ALWAYS, 0, reconfiguring ? "ClassRec::reconfig: Class stanza is NULL.\n" : "ClassRec: Class stanza is NULL.\n");
    abort();
  }
  max_jobs = section->max_jobs();
  if (reconfiguring) dprintfx(D_FULLDEBUG, 0, "ClassRec::reconfig:: class name = %s\n", name.chars());
  max_total_tasks = section->max_total_tasks();
  dprintfx(D_FULLDEBUG, 0,
           reconfiguring ? "Classrec::reconfig %s, max_total_tasks = %d\n" : "Classrec %s, max_total_tasks = %d\n",
           name.chars(), max_total_tasks);
  return section->master_node_requirement() != 0;
}

// Rebuilds the rule record from scratch. The old one is deleted before the early return, so a
// class whose rule has left the configuration ends with preempt_rules null. The lists and vectors
// run in parallel: entry i of each describes the same named class.
void ClassRec::readPreemptClass() {
  const QmPreemptclass* rule =
      QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->getPreemptclass(name) : nullptr;
  preempt_unresolved = 0;
  delete preempt_rules;
  preempt_rules = nullptr;
  if (rule == nullptr) return;
  PreemptClassRec* rules = new PreemptClassRec();
  for (int i = 0; i < rule->class_names.size(); ++i) {
    const string& named = rule->class_names[i];
    rules->class_names.insert_last(new string(named));
    rules->preemption_type.insert(rule->types[i]);
    rules->preemption_value.insert(rule->values[i]);
    // The position in the rule serves as the priority: the names A, B, C get 0, 1, 2.
    rules->preemption_priority.insert(i);
    // A null record stands for allclasses. Other classes are created on demand, which can run the
    // constructor of another record and with it that record's own rule readers.
    ClassRec* record = strcmp(named.chars(), "allclasses") == 0 ? nullptr : lookup_class(named.chars(), true);
    rules->class_recs.insert_last(record);
  }
  // The lookups above left the shared path on some other class; a scan calling reconfig would go
  // on from there and could skip or repeat classes.
  reposition(name);
  if (rules->class_names.count() > 0) {
    preempt_rules = rules;
  } else {
    delete rules;
  }
}

// Works like readPreemptClass but looks classes up without creating them. A null entry can
// therefore mean two things, told apart by the name at the same position: with the names
// allclasses and X, where X has no record, both entries are null and X alone sets
// start_unresolved.
void ClassRec::readStartClass() {
  const QmStartclass* rule =
      QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->getCMStartclass(name) : nullptr;
  start_unresolved = 0;
  delete start_rules;
  start_rules = nullptr;
  if (rule == nullptr) return;
  StartClassRec* rules = new StartClassRec();
  for (int i = 0; i < rule->class_names.size(); ++i) {
    const string& named = rule->class_names[i];
    rules->startclass_constraint_name.insert_last(new string(named));
    rules->startclass_constraint_value.insert(rule->limits[i]);
    ClassRec* record = nullptr;
    if (strcasecmp(named.chars(), "allclasses") != 0) {
      record = lookup_class(named.chars(), false);
      if (record == nullptr) start_unresolved = 1;
    }
    rules->startclass_constraint_class.insert_last(record);
  }
  reposition(name);
  // A rule that names no class counts as no rule, so a non-null start_rules has at least one
  // entry.
  if (rules->startclass_constraint_name.count() > 0) {
    start_rules = rules;
  } else {
    delete rules;
  }
}

// Limits and rules are refreshed on each call, but the waiting steps are marked for rescanning
// just when the master-node setting flips. CLASS_STANZA_FLAG holds the setting last seen: flag set
// and setting still on means neither branch runs.
void ClassRec::reconfig(ClassRec* record, void* a, void* b) {
  if (record == nullptr || a != nullptr || b != nullptr) {
    QM_EXCEPT("Invalid entry to ClassRec::reconfig (%p %p %p).", static_cast<void*>(record), a, b);
  }
  int master_node = record->read_limits("static void ClassRec::reconfig(ClassRec*, void*, void*)", true);
  record->readPreemptClass();
  record->readStartClass();
  bool flagged = (record->flags & CLASS_STANZA_FLAG) != 0;
  if (master_node && !flagged) {
    record->rescan_class();
    record->flags |= CLASS_STANZA_FLAG;
  } else if (!master_node && flagged) {
    record->rescan_class();
    record->flags &= ~CLASS_STANZA_FLAG;
  }
}

void ClassRec::scan(ClassRec* record, void* list, void* scanner) {
  if (record == nullptr || list == nullptr || scanner == nullptr) {
    QM_EXCEPT("Invalid entry to ClassRec::scan (%p %p %p).", static_cast<void*>(record), list, scanner);
  }
  Vector<cmStep*>* steps = static_cast<Vector<cmStep*>*>(list);
  ScanSteps* scanning = static_cast<ScanSteps*>(scanner);
  // first and next move the queue's own shared path, so nothing called for a step may walk this
  // queue with them or change it.
  for (StepQueue* queue : {&record->waiting_queue, &record->not_queued_queue}) {
    for (cmStep* step = queue->first(); step != nullptr; step = queue->next()) {
      ScanSteps::update_step_list(step, steps, scanning);
    }
  }
}

void ClassRec::set_scan_off(ClassRec* record, void* a, void* b) {
  if (record == nullptr || a != nullptr || b != nullptr) {
    QM_EXCEPT("Invalid entry to ClassRec::set_scan_off (%p %p %p).", static_cast<void*>(record), a, b);
  }
  // Clears the class's mark alone; the stamps that rescan_class put on the steps stay.
  record->flags &= ~RESCAN_ON;
}

void ClassRec::rescan_class() {
  static const char kFn[] = "void ClassRec::rescan_class()";
  flags |= RESCAN_ON;
  int start = cm::thecm != nullptr ? cm::thecm->start_time : 0;
  // Steps in not_queued_queue get no stamp.
  for (cmStep* step = waiting_queue.first(); step != nullptr; step = waiting_queue.next()) {
    StepLockGuard hold(step, StepLockGuard::WRITE, kFn);
    // The clock is read once the write lock is held, so time spent waiting for the lock does not
    // make the stamp older.
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Microseconds since the daemon's start: with start 1000, a time of 1002 s and 500000 us gives
    // 2500000.
    step->rescan_stamp = static_cast<double>(now.tv_sec - start) * 1000000.0 + static_cast<double>(now.tv_usec);
  }
}

void AuxClassRec::initialize(UserRec* user) {
  static const char kLabel[] = "void AuxClassRec::initialize(UserRec*)";
  owner = user;
  StanzaRef stanza(QmConfig::get_stanza(class_rec != nullptr ? class_rec->name.chars() : "default", kClassStanza),
                   kLabel);
  if (stanza.get() == nullptr) {
    dprintfx(D_ALWAYS, 0, "Cannot find the class stanza in AuxClassRec::initialize.\n");
    abort();
  }
  const char* user_name = user != nullptr ? user->name.chars() : "default";
  // Declared after stanza, so it is released first, while the section it belongs to is still held.
  StanzaRef sub(QmConfig::get_substanza(stanza.get(), user_name, kClassUserStanza), kLabel);
  QmClassUserStanza* limits = dynamic_cast<QmClassUserStanza*>(sub.get());
  if (limits == nullptr) {
    dprintfx(D_ALWAYS, 0, "Cannot find the user substanza in AuxClassRec::initialize.\n");
    abort();
  }
  max_steps_queued = limits->max_steps_queued();
  max_steps_idle = limits->max_steps_idle();
  max_steps_running = limits->max_steps_running();
  max_total_tasks = limits->max_total_tasks();
}

// A negative limit means no limit, and reaching a limit already fails: with a maximum of 3, 2
// queued steps pass and 3 do not. Success leaves at_max as it was; clearing it is left to
// check_maxqueued.
int AuxClassRec::test_maxqueued() {
  int queued = queued_queue.count();
  dprintfx(D_QUEUE, 0, "test_maxqueued: class %s user %s (%d): %d queued (%d max) %d idle (%d max).\n",
           class_rec != nullptr ? class_rec->name.chars() : "", owner != nullptr ? owner->name.chars() : "",
           at_max ? 1 : 0, queued, max_steps_queued, steps_idle, max_steps_idle);
  if (max_steps_queued >= 0 && queued >= max_steps_queued) {
    at_max = true;
    return 0;
  }
  // Reached with room under the queued limit. With 4 of 5 queued but 2 of 2 idle, the idle limit
  // still refuses.
  if (max_steps_idle < 0 || steps_idle < max_steps_idle) return 1;
  at_max = true;
  return 0;
}

int class_name_compare(void* record, void* key) {
  return sign_of(strcmp(static_cast<ClassRec*>(record)->name.chars(), static_cast<const char*>(key)));
}

int auxclass_name_compare(void* record, void* key) {
  // A record without a class compares as the empty text, ahead of any non-empty name.
  ClassRec* owner = static_cast<AuxClassRec*>(record)->class_rec;
  return sign_of(strcmp(owner != nullptr ? owner->name.chars() : "", static_cast<const char*>(key)));
}

int runclass_name_compare(void* record, void* key) {
  ClassRec* owner = static_cast<RunClassRec*>(record)->class_rec;
  return sign_of(strcmp(owner != nullptr ? owner->name.chars() : "", static_cast<const char*>(key)));
}

int CmpNoCase(const string& a, const string& b) { return sign_of(strcasecmp(a.chars(), b.chars())); }

namespace {

const unsigned int kKeptBackMarks = Step::MAX_QUEUED_USER | Step::MAX_QUEUED_GROUP | Step::MAX_QUEUED_CLASS;

}  // namespace

cmStep* StepQueue::first_kept_back(const std::function<bool(cmStep*)>& admissible) {
  BT_Path::Path walk(0, 5);
  for (void* element = path_object.locate_first(walk); element != nullptr; element = path_object.locate_next(walk)) {
    cmStep* step = static_cast<cmStep*>(element);
    // The marks are tested first because admissible can have side effects: test_maxqueued logs and
    // may set at_max, which should not happen for an unmarked step.
    if ((step->flags & kKeptBackMarks) != 0 && admissible(step)) return step;
  }
  return nullptr;
}

cmStep* best_kept_back(RecordTree<AuxClassRec>& records, const std::function<bool(cmStep*)>& admissible) {
  cmStep* best = nullptr;
  BT_Path::Path walk(0, 5);
  for (void* element = records.path_object.locate_first(walk); element != nullptr;
       element = records.path_object.locate_next(walk)) {
    cmStep* found = static_cast<AuxClassRec*>(element)->not_queued_queue.first_kept_back(admissible);
    if (found == nullptr) continue;
    dprintfx(D_FULLDEBUG, 0, "\tFound max queued step %s\n", found->id().chars());
    // A positive result puts found ahead of best. On 0 the earlier record's step stays, which
    // gives the class-name order on ties.
    if (best == nullptr || step_prio_compare(best, found) > 0) best = found;
  }
  return best;
}

// The two exits differ: when the test fails it has just set at_max, which stays set, while running
// out of admissible steps clears it. The search starts again from the front each round, so no tree
// path is carried across an admission.
void AuxClassRec::check_maxqueued() {
  cm* central = cm::thecm;
  while (test_maxqueued()) {
    // The user's test first; the group's only for a user with room.
    cmStep* step = not_queued_queue.first_kept_back(
        [](cmStep* s) { return s->user_rec->test_maxqueued() && s->group_rec->test_maxqueued(); });
    if (step == nullptr) {
      at_max = false;
      return;
    }
    // Called after the walk has ended, since the queue must not change while first_kept_back goes
    // through it.
    central->addmax_step(step);
  }
}
