// UserRec: the central manager's record of one user that owns steps it knows.
//
// The user's limits from its user section (else the default section; negative: no limit), the
// counters the queueing code keeps against them, the favoured and queue-limit marks, and one
// AuxClassRec per class in which the user has steps. Records are made once per name by
// cm::do_get_user and live as long as the daemon; guarded by the daemon's queues_lock.
#ifndef QM_CM_USERREC_H
#define QM_CM_USERREC_H

#include "ClassRec.h"
#include "qm/String.h"
#include "util/ResourceAmount.h"

class UserRec {
 public:
  // Bits of flags.
  enum : int { FAVORED_USER = 0x1, QUEUE_LIMIT = 0x2 };

  explicit UserRec(char* user_name);
  ~UserRec();
  UserRec(const UserRec&) = delete;
  UserRec& operator=(const UserRec&) = delete;

  // The user's record of the class, made (with the user's limits in the class) on first use.
  AuxClassRec* get_uclass(ClassRec* record);

  // Queued steps that are neither preempted nor running.
  int idle() const { return steps_queued - (sys_preempted_steps_queued + user_preempted_steps_queued) - running_steps; }
  // The user's queued test (logged); a failure sets QUEUE_LIMIT.
  int test_maxqueued();
  // While the user has room, admits the best step that a limit kept back in any of its classes
  // (cm::addmax_step), one at a time; clears QUEUE_LIMIT when none is left. The caller holds
  // queues_lock.
  void check_maxqueued_user();

  string name;
  ResourceAmount<int> steps_running{ResourceAmount<int>::AMOUNT_IN_USE};
  ResourceAmount<int> cur_total_tasks{ResourceAmount<int>::AMOUNT_IN_USE};
  int running_steps = 0;
  int max_steps_running = -1;
  int steps_queued = 0;
  int max_steps_queued = -1;
  int max_steps_idle = -1;
  int step_count = 0;
  int flags = 0;
  int max_total_tasks = -1;
  int max_reservations = -1;
  int max_reservation_duration = -1;
  int cur_total_reservations = 0;
  int fair_shares = 0;
  int sys_preempted_steps_queued = 0;
  int user_preempted_steps_queued = 0;
  RecordTree<AuxClassRec> user_classes{32, 16, 16, auxclass_name_compare};
};

// The order of cm::UserList: the record's name against a key text.
int user_name_compare(void* record, void* key);

#endif
