// The schedd's reports to the central manager.
//
// Job and step reports go on the frame's negotiator queue (the central manager's stream port):
// JobNew 7 (the job element, then the integer end element), JobRemoved 8 (id, dispatch time),
// JobStarted 9 (id, dispatch), JobCompleted 10 (id, dispatch, completion code), JobRejected 11
// (id, dispatch, machine name), JobVacated 12 (id, dispatch), PreemptedJob 98 and ResumedJob 99
// (id). The release of a job's move mark goes the same way as a Hold request (40). The central
// manager answers each with the integer 1; a 1 to an 8 or a 10 marks the step's
// final report acknowledged, and a job whose steps are all final and acknowledged is retired
// (ScheddJobTable::retire). Each report copies what it sends when it is made (the caller holds
// the job table's lock), so a resend sends the same record.
//
// The schedd's own record goes on the collector queue: ScheddInfo 19 (the schedd's QmMachine
// written with a wanted-codes list naming only the schedd's items: its name, its state and its
// step counts; never an attribute the start daemon reports), answered with the fair-share
// interval; ScheddReset 22 at start-up and ScheddShutdown 24 at exit, neither answered. 19 is
// sent at once and every MACHINE_UPDATE_INTERVAL/2 seconds; it reads the schedd's state when it
// goes, so at most one waits in the queue at a time.
//
// Lanes: the negotiator queue has up to eight reports under way at once; the step reports of one
// job keep their order, and every other report (7 included) keeps its place among all
// (MachineQueue::setLanes).
//
// Resending: every report is sent again with the queue's back-off until it is delivered; after a
// failed exchange the next one that goes through is followed by a 22, so a central manager that
// restarted meanwhile asks for every job at once (25) and gets back what it missed.
//
// The central manager is the name in Qmill_CM of the log directory (LOG) when there is one, else
// the first of CENTRAL_MANAGER_LIST (the frame's choice); 67 from the master moves it.
//
// Locks: the report functions are called holding the job table's lock (ScheddJobs.h); the
// acknowledgements take it on the queue's thread. The link's own state is guarded by a mutex of
// its own, taken after the table's lock and never while anything else is called.
#ifndef QM_STANDIN_SCHEDD_SCHEDDREPORTS_H
#define QM_STANDIN_SCHEDD_SCHEDDREPORTS_H

#include "qm/String.h"

class Job;
class Step;

// --- Job and step reports (negotiator queue); the caller holds the job table's lock -----------
int report_new_job(Job* job);                                   // 7
// Waits until no 7 of the job ("host.number") is left unanswered, at most the milliseconds: 1
// when none is (at once for a job that was never reported), 0 when the time ran out. Takes no
// lock of the job table; call it without holding one.
int await_new_job_answer(const string& job_id, int timeout_ms);
// A submission holds the job's place among the unanswered from before it answers its submitter
// until its 7 is made (or not made), so a request that follows that answer at once still waits.
void hold_new_job_answer(const string& job_id);
void release_new_job_hold(const string& job_id);
int report_removed(Step* step);                                 // 8
// 8 for a step the schedd does not hold (a start order for an unknown step).
int report_removed(const string& step_id, int dispatch_time);
int report_started(Step* step);                                 // 9
int report_completed(Step* step, int completion_code);          // 10
int report_rejected(Step* step, const string& machine);         // 11
int report_vacated(Step* step);                                 // 12
int report_preempted(Step* step);                               // 98
int report_resumed(Step* step);                                 // 99
// 40, hold type 3 with origin 2 under the schedd's credential: the central manager clears the
// move mark of the job's steps (this schedd moves no job to another cluster, so it gives the job
// back at once).
int request_move_release(const string& job_id);

// --- The schedd's record (collector queue) ------------------------------------------------------
// 19 now (unless one is waiting in the queue, which then carries the newest state).
int report_schedd_state();
// 22.
int report_reset();
// Stops the periodic 19, queues 24 and waits until it left (sent or given up), at most the
// seconds: 1 when it left in time, else 0.
int report_shutdown_and_wait(int seconds);

// The link's start, called once the listeners serve: the central manager named in Qmill_CM (when
// there is one) becomes the current one, then 22 and 19 are sent and the periodic 19 starts.
void start_central_manager_link();
// A new MACHINE_UPDATE_INTERVAL (after a reconfiguration) takes effect.
void update_schedd_state_interval();

// What the 19 carries, from the job table (the caller holds its lock): the schedd state (0, or
// 1 drained with no step active, 2 drained with steps active) and the step counts.
struct ScheddStateCounts {
  int state = 0;
  int total = 0;
  int idle = 0;
  int running = 0;
};
ScheddStateCounts schedd_state_counts(int drained);

// Marks the step's final report acknowledged and retires its job when every step is final and
// acknowledged; the caller holds the job table's lock. 1 when the job was retired.
int acknowledge_final(Step* step);

#endif
