// GroupRec: the central manager's record of one group of users.
//
// The group's limits from its group section (else the default section; negative: no limit), the
// counters the queueing code keeps against them, and one AuxClassRec per class in which the group
// has steps (never initialised: only the group's own limits apply). Records are made once per
// name by cm::do_get_group and live as long as the daemon; guarded by the daemon's queues_lock.
#ifndef QM_CM_GROUPREC_H
#define QM_CM_GROUPREC_H

#include "ClassRec.h"
#include "qm/String.h"
#include "util/ResourceAmount.h"

class GroupRec {
 public:
  // Bits of flags.
  enum : int { AT_MAX_QUEUED = 0x1 };

  explicit GroupRec(char* group_name);
  ~GroupRec();
  GroupRec(const GroupRec&) = delete;
  GroupRec& operator=(const GroupRec&) = delete;

  // The group's record of the class, made on first use.
  AuxClassRec* get_gclass(ClassRec* record);

  // Queued steps that are neither preempted nor running.
  int idle() const { return queued_count - (sys_preempted_steps_queued + user_preempted_steps_queued) - running_count; }
  // The group's queued test (logged); a failure sets AT_MAX_QUEUED.
  int test_maxqueued();
  // While the group has room, admits the best step that a limit kept back in any of its classes
  // (cm::addmax_step), one at a time; clears AT_MAX_QUEUED when none is left. The caller holds
  // queues_lock.
  void check_maxqueued_group();

  string name;
  ResourceAmount<int> steps_running{ResourceAmount<int>::AMOUNT_IN_USE};
  ResourceAmount<int> cur_total_tasks{ResourceAmount<int>::AMOUNT_IN_USE};
  int running_count = 0;
  int max_steps_running = -1;
  int queued_count = 0;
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
  RecordTree<AuxClassRec> group_classes{32, 16, 16, auxclass_name_compare};
};

// The order of cm::GroupList: the record's name against a key text.
int group_name_compare(void* record, void* key);

#endif
