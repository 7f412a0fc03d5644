// Class records: ClassRec (one per job class the daemon met), RunClassRec (a class on one
// machine), AuxClassRec (a user or a group within one class), and a class's preemption and start
// rules (PreemptClassRec, StartClassRec, copied from the cluster's PREEMPT_CLASS and START_CLASS).
//
// Ownership: class records are made once per name by classpath's do_get and live as long as the
// daemon; classpath holds them without references. A ClassRec owns its rule records and its two
// step queues (not the steps in them); the rules' class pointers are not owned.
//
// Locks: classpath's lock is held by its scan for the whole walk and by the callers of do_get;
// the rule readers and ClassRec::reconfig run inside one of them and use the tree's shared path.
// The queues and counters change under the daemon's queues_lock.
#ifndef QM_CM_CLASSREC_H
#define QM_CM_CLASSREC_H

#include <functional>

#include "qm/BTree.h"
#include "qm/String.h"
#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class Backfill;
class ClassRec;
class cmStep;
class UserRec;

// A plain ordered tree of records (no lock, no references) with its own search path.
template <class T>
class RecordTree {
 public:
  RecordTree(int fanout, int leaf_minimum, int inner_minimum, BTree::Compare compare)
      : tree(fanout, -1, 0, 0, 0, 0, leaf_minimum, inner_minimum, compare), path_object(&tree), path(0, 5) {}
  RecordTree(const RecordTree&) = delete;
  RecordTree& operator=(const RecordTree&) = delete;

  int count() const { return tree.count(); }
  T* find(void* key) { return static_cast<T*>(path_object.locate_value(path, key, nullptr)); }
  // 1 inserted; 0 when an element of that key is present.
  int insert(T* element, void* key) {
    if (path_object.locate_value(path, key, nullptr) != nullptr) return 0;
    return path_object.insert_element(path, element);
  }
  // 1 removed; 0 when absent.
  int remove(void* key) {
    if (path_object.locate_value(path, key, nullptr) == nullptr) return 0;
    return path_object.delete_element(path);
  }
  T* first() { return static_cast<T*>(path_object.locate_first(path)); }
  T* next() { return static_cast<T*>(path_object.locate_next(path)); }
  // Calls fn(member) for every member in order through a cursor of its own, so the walk leaves
  // the shared path alone (a dump may run inside a caller's walk of the same tree).
  template <class Fn>
  void for_each(Fn fn) {
    BT_Path::Path cursor(0, 5);
    for (void* member = path_object.locate_first(cursor); member != nullptr; member = path_object.locate_next(cursor)) {
      fn(static_cast<T*>(member));
    }
  }

  BTree tree;
  BT_Path path_object;
  BT_Path::Path path;
};

// A step queue of a class record: a plain tree ordered by a step ordering.
class StepQueue : public RecordTree<cmStep> {
 public:
  explicit StepQueue(BTree::Compare compare) : RecordTree<cmStep>(32, 16, 16, compare) {}

  // The first step in queue order that a queued limit kept back (any of the step marks 0x20,
  // 0x40, 0x80) and that admissible accepts, or null. Walks with a path of its own; admissible
  // must not change the queue.
  cmStep* first_kept_back(const std::function<bool(cmStep*)>& admissible);
};

class PreemptClassRec {
 public:
  PreemptClassRec() = default;
  ~PreemptClassRec();
  PreemptClassRec(const PreemptClassRec&) = delete;
  PreemptClassRec& operator=(const PreemptClassRec&) = delete;

  UiList<string> class_names;
  UiList<ClassRec> class_recs;
  Vector<int> preemption_type;
  Vector<int> preemption_value;
  Vector<int> preemption_priority;
};

class StartClassRec {
 public:
  StartClassRec() = default;
  ~StartClassRec();
  StartClassRec(const StartClassRec&) = delete;
  StartClassRec& operator=(const StartClassRec&) = delete;

  UiList<string> startclass_constraint_name;
  UiList<ClassRec> startclass_constraint_class;
  Vector<int> startclass_constraint_value;
};

class ClassRec {
 public:
  // Bits of flags.
  enum : unsigned int { CLASS_STANZA_FLAG = 0x1, RESCAN_ON = 0x2 };

  // The record of a class, its limits from the class's section (else the default section).
  explicit ClassRec(char* class_name);
  ~ClassRec();
  ClassRec(const ClassRec&) = delete;
  ClassRec& operator=(const ClassRec&) = delete;

  void readPreemptClass();
  void readStartClass();
  // Marks every waiting step of the class for rescanning.
  void rescan_class();

  // Scan callbacks of classpath.
  static void reconfig(ClassRec* record, void* a, void* b);
  static void scan(ClassRec* record, void* list, void* scanner);
  static void set_scan_off(ClassRec* record, void* a, void* b);

  const char* className() const { return name.chars(); }

  string name;
  unsigned int flags = 0;
  ResourceAmount<int> steps_running{ResourceAmount<int>::AMOUNT_IN_USE};
  ResourceAmount<int> nodes{ResourceAmount<int>::AMOUNT_AVAILABLE};
  ResourceAmount<int> initiators{ResourceAmount<int>::AMOUNT_AVAILABLE};
  ResourceAmount<int> cur_total_tasks{ResourceAmount<int>::AMOUNT_IN_USE};
  int preempt_scratch = 0;
  int max_jobs = -1;
  // The gang pass's top-dog record of the class (null: none yet in this pass; the pass's list
  // owns it) and the domain-open flag (1 while the class's domain may still get a top dog).
  Backfill* gang_scratch_a = nullptr;
  int gang_scratch_b = 0;
  int domain_num = 0;
  int max_total_tasks = -1;
  int preempt_unresolved = 0;
  PreemptClassRec* preempt_rules = nullptr;
  int start_unresolved = 0;
  StartClassRec* start_rules = nullptr;
  StepQueue waiting_queue;
  StepQueue not_queued_queue;

 private:
  // Copies the limits of the class's section; 1 when its master-node setting is on.
  int read_limits(const char* caller, bool reconfiguring);
};

class RunClassRec {
 public:
  // Bit of rc_flags: the class must be scanned on this machine although it has a run stamp (the
  // default negotiation hands the class's rescan mark on to it).
  enum : unsigned int { RESCAN = 0x2 };

  explicit RunClassRec(ClassRec* record) : class_rec(record) {}

  // The record's part of the machine's operations of the same names (cmMachine.h): the count
  // changes by its requirement and the class's counters of machines with free initiators (nodes)
  // and of free initiators (initiators) follow. The arguments are the machine's free initiators
  // before and after the change in the two spaces looked at (current and last interfering space;
  // for the real take: real and space 0).
  void increaseVirtualResourcesByRequirements(int before, int after, int before_last, int after_last);
  void decreaseVirtualResourcesByRequirements(int before, int after, int before_last, int after_last);
  void decreaseRealResourcesByRequirements(int real_before, int real_after, int space0_before, int space0_after);

  ClassRec* class_rec;
  int max = 0;
  int avail = 0;
  int starters = 0;
  int topdog_limit = 2147483647;
  ResourceAmount<int> count{ResourceAmount<int>::AMOUNT_IN_USE};
  unsigned int rc_flags = 0;
  double run_stamp = 0.0;
  int defer_stamp = 0;
};

class AuxClassRec {
 public:
  AuxClassRec(ClassRec* record, BTree::Compare compare)
      : class_rec(record), queued_queue(compare), not_queued_queue(compare) {}
  AuxClassRec(const AuxClassRec&) = delete;
  AuxClassRec& operator=(const AuxClassRec&) = delete;

  // Reads the user's limits in the class: the class section's substanza of the user, else its
  // default substanza.
  void initialize(UserRec* user);
  // 1 while the record is under both queued limits; else sets at_max and answers 0.
  int test_maxqueued();
  // While the record has room, admits its first kept-back step whose user and group have room
  // (cm::addmax_step), one at a time; clears at_max when none is left. User-class records only;
  // the caller holds queues_lock.
  void check_maxqueued();

  bool at_max = false;
  int max_steps_queued = -1;
  int max_steps_idle = -1;
  int max_steps_running = -1;
  int max_total_tasks = -1;
  ResourceAmount<int> steps_running{ResourceAmount<int>::AMOUNT_IN_USE};
  ResourceAmount<int> cur_total_tasks{ResourceAmount<int>::AMOUNT_IN_USE};
  int steps_idle = 0;
  ClassRec* class_rec;
  UserRec* owner = nullptr;
  StepQueue queued_queue;
  StepQueue not_queued_queue;
};

// Of the records' not-queued queues (records in class-name order), the first admissible kept-back
// step of each ("\tFound max queued step %s" under D_FULLDEBUG), the best of them by
// step_prio_compare (on equal priority the earlier class's); null when there is none.
cmStep* best_kept_back(RecordTree<AuxClassRec>& records, const std::function<bool(cmStep*)>& admissible);

// Byte comparisons of a record's class name with a key text.
int class_name_compare(void* record, void* key);
int auxclass_name_compare(void* record, void* key);
int runclass_name_compare(void* record, void* key);
// Two strings ignoring case.
int CmpNoCase(const string& a, const string& b);

template <>
struct BTreeManagerPolicy<ClassRec, char> : CreateOnMissGet<ClassRec, char>,
                                           ClassScanLog<ClassRec, &ClassRec::className> {};

#endif
