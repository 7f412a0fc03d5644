// UserCommand: the base of the central manager's inbound commands from users, administrators,
// their tools, the master and the schedds (queries, priority, hold, remove, start, modify ...).
//
// A command decodes its request record, has the library accept it
// (QmUserCommand::initialize_for_usercommand: the record's user name must be the connection's
// authenticated user), copies the record's lists and flag word into the members below, selects
// steps with the scans here and either changes them (process_step_list under queues_lock) or
// routes a reply (route_joblist, send_ending_integer, release_refs). Every reply of the query
// family ends with the ending integer and an end of record; a peer that failed validation gets
// the refusal (send_refused_ending, send_refused_count) from the query's validateFailure.
//
// A selection is a Vector<cmStep*> whose every step carries one reference taken for it; whoever
// ends the selection releases it (release_refs, or process_step_list).
//
// Locks: the scans take only short ones (global_steppath's read lock for a lookup or a snapshot,
// the machine table's inside Machine::find_machine); the job routing holds each step's read lock
// while the step's element is written (the step list's encoder takes it). The members belong to
// the one thread that runs the command.
#ifndef QM_CM_USERCOMMAND_H
#define QM_CM_USERCOMMAND_H

#include "ScanSteps.h"
#include "qm/Machine.h"
#include "qm/QmUserCommand.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class Element;
class Job;
class cmStep;

class UserCommand : public QmUserCommand, public ScanSteps {
 public:
  // The route flag word of a job reply.
  static constexpr unsigned int kJobRouteFlag = 0x3100001F;

  UserCommand(QmStream& stream, QmMachine* peer);
  ~UserCommand() override;

  // --- Step selection: each appends the accepted steps, referenced, to the selection ------------
  // The steps of every job of job_list ("No jobs in the joblist", "Job %s does not exist").
  void scan_cmdjoblist(Vector<cmStep*>* selection);
  // The steps of step_list ("No steps in the steplist", "Step %s does not exist").
  void scan_cmdsteplist(Vector<cmStep*>* selection);
  // Every step whose job's owner is on user_list ("No users in the userlist").
  void scan_userlist(Vector<cmStep*>* selection);
  // Every step submitted through the schedd of a host of host_list, up to its first empty entry
  // ("No hosts in the hostlist").
  void scan_hostlist(Vector<cmStep*>* selection);

  // Routes the jobs of the selection, each once in the order of its first selected step, with
  // routed_step_ids holding the selected steps' ids; the command's enableRoute(Element*) decides
  // for each step element whether it goes out. 1 when every job went out, 0 at the first failure
  // ("Cannot send job %s"). The stream's route flag word is kJobRouteFlag while a job is written
  // and 0 after.
  int route_joblist(Vector<cmStep*>* selection);
  // Releases the selection's reference of every step and empties it.
  void release_refs(Vector<cmStep*>* selection);
  // Routes the ending integer (1 when the requester is an administrator, else 0), then ends and
  // flushes the record; failures are logged, the command goes on.
  void send_ending_integer();

  // The answer of a query to a peer that failed validation: kQueryRefusedAnswer (qm/Query.h)
  // alone in its record, a value no accepted reply carries where the requester reads it, so that
  // a refusal never reads as an answer that selects nothing. The replies that end with the ending
  // integer get it as that integer's element (send_refused_ending); those that begin with a count
  // (127, 154) get it as the count (send_refused_count). Both switch the stream to encoding and
  // log failures.
  void send_refused_ending();
  void send_refused_count();

  // Every step of global_steppath in key order, each with a reference for the caller, taken
  // under the path's read lock (traced with caller).
  static void snapshot_steps(Vector<cmStep*>* snapshot, const char* caller);

  // --- Members, in the order of the request's lists (all start empty and grow by 5) -----------
  Vector<string> user_list{0, 5};
  Vector<string> host_list{0, 5};
  Vector<string> step_list{0, 5};
  Vector<string> job_list{0, 5};
  Vector<string> group_list{0, 5};
  Vector<string> class_list{0, 5};
  Vector<string> reservation_list{0, 5};
  Vector<string> bp_list{0, 5};
  // The ids of the steps the job being routed may carry; filled and emptied by route_joblist.
  Vector<string> routed_step_ids{0, 5};
  // Parameters of the commands that need more (the reservation commands); the element list
  // holds no reference and deletes nothing.
  Vector<int> int_list{0, 5};
  Vector<Element*> element_list{0, 5};
  int request_flags = 0;  // the request's flag or type word
  int request_value = 0;  // the request's value (the priority command's priority or delta)
  int step_found = 0;     // set by check_step; cleared before each job of scan_cmdjoblist
  int match_hosts = 0;    // nonzero: check_step accepts only steps from a schedd of host_list

 protected:
  // Routes one job under the stream's route flag word as the caller set it, with the command's
  // enableRoute(Element*) as the stream's element filter meanwhile: the route's result.
  int route_job(Job* job);

 private:
  // The stream's element filter while route_joblist writes a job: forwards to enableRoute.
  static int route_filter(void* command, Element* element);
  // Routes the value as the ending integer element, then ends and flushes the record.
  void send_ending(int value);
};

#endif
