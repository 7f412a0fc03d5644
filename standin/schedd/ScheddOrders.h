// The schedd's link to the start daemons: the orders it sends to the start daemon of each of a
// step's machines, and the rules by which the machines' reports move the step.
//
// Orders go on the start daemon queue of the machine (STARTD_STREAM_PORT), one record each:
//  3  job start: a copy of the job holding only this step, every assigned machine with a Status
//     of code 1, under route flag 0x24000003; answer 1 accepted, 2 ignored, 0 or -1 refused
//  53 kill (id; answer), 55 verify (id, dispatch time; answer 1 active, 2 finished, 0 not there),
//  56 vacate (id; answer), 95 preempt and 96 resume (id; no answer), 35 ExtendWallClockLimits
//  (id, seconds as a 64-bit integer, hard flag, soft flag; no answer).
// A failed attempt is made again with the queue's back-off, at most kOrderAttempts attempts in
// all; then the order counts as refused by that machine (the library's default would resend it
// for ever and hold back every later order to that machine). A refusal is taken as the machine's
// word about the step, but only while the step still has that dispatch on that machine:
//  3 refused            the machine rejected the step (11 naming it; the step is Idle again)
//  55 answered 0, or    the machine vacated the step (12; the step is Idle again)
//  undelivered 55/56
//  53 answered 0, or    the machine no longer runs the step: it has ended there as removed
//  undelivered 53
// 95, 96 and 35 that cannot be delivered are logged and dropped.
//
// Machine reports (63 JobStatus, 60 AcctUpdate, 115 SendJobObject) come only from a machine of
// the step; each is stored in the spool before it is answered.
//
// Locks: every function here but recover_steps is called holding the job table's lock and
// queues what it sends (nothing waits for a start daemon under the lock). The orders take the
// lock themselves when their answer moves the step.
#ifndef QM_STANDIN_SCHEDD_SCHEDDORDERS_H
#define QM_STANDIN_SCHEDD_SCHEDDORDERS_H

#include "qm/String.h"

class Job;
class Machine;
class Step;

// Attempts of one order to a start daemon before it counts as refused.
constexpr int kOrderAttempts = 5;

// 3 to the start daemon of every machine of the step: the number of orders queued.
int order_start(Step* step);
// 53, 55 and 56 to the start daemon of the machine.
void order_kill(Step* step, Machine* machine);
void order_verify(Step* step, Machine* machine);
void order_vacate(Step* step, Machine* machine);
// 95 (with the preempting step's id, which the start daemon does not read) and 96 to every
// machine of the step.
void forward_preempt(Step* step, const string& preempting_id);
void forward_resume(Step* step);
// 35 to every machine of the step: its wall-clock limits grew by the seconds (hard and soft: 1
// for each kind of limit that grew).
void forward_wall_clock_extension(Step* step, long long seconds, int hard, int soft);

// At start: a 55 to every machine of every step that holds machines (Starting, Running,
// Preempted). Takes the table lock itself.
void recover_steps();

// The step has ended on the machine with the status code (11 COMPLETED, 13 REMOVED, or what
// the caller stands for). When every machine of the step has ended, the step becomes Removed
// (8 follows) if one machine ended it removed or a removal was asked, else Completed (10 with the
// exit status word of the step's first machine). 1 when the step became final now, else 0. The
// caller saves the job before it answers anyone.
int machine_ended(Step* step, Machine* machine, int status_code);

// The copy of the step's job that a start daemon gets for the step (3, 115): the job with only
// this step, whose machines all have a Status of code 1. One reference for the caller; null
// (logged) when the job cannot be copied.
Job* job_for_start_daemon(Step* step);

// --- The rules of a machine's word (the table lock held; the caller saves the job) -------------
// The status code a machine of the step reports (the 63 record, or what an order's answer stands
// for), previous_code being the machine's status before it:
//  3 or 4   the step is Running; 9 once per dispatch; 4 after 18 (PREEMPTED) is 99 instead
//  18       the step is Preempted; 98
//  12 / 15  11 naming the machine / 12; the step is Idle again without machines and its other
//           machines get 53; while a removal is under way the step ends on the machine instead
//  11, 13   machine_ended
//  others   nothing beyond the stored status
void apply_machine_status(Step* step, Machine* machine, int code, int previous_code);
// The step's machine of the name (Machine::nameCompare), or null.
Machine* step_machine_named(Step* step, const string& name);
// 1 when the step has ended on the machine (noted, or its stored status is 11 or 13).
int has_ended_on(Step* step, Machine* machine);

#endif
