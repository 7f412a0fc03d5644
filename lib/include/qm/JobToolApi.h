// The procedural interface of the job tools that carry one request each: modify a step (35),
// preempt or resume steps (95), move a job to another cluster (143) and run the scheduler now
// (134).
//
// Every call takes the interface version (332; any other is refused with a message and nothing
// sent) and the error object by address: when the call has something to say it makes *error
// (when null) and adds its messages; the object then belongs to the caller (qm_error prints it,
// delete frees it). Each call reads the configuration itself (ApiProcess::create(1)), refuses a
// non-empty QM_CLUSTER_LIST ("No multicluster environment found.") except qm_modify, which goes
// to the one cluster it names (another cluster's through this cluster's relay, qm/ClusterRelay.h;
// a name the library cannot serve refused with its line), and sends the request once to the
// active central manager, as the job command objects do (qm/JobCommands.h), under the process's
// MUNGE identity; the requester is getuid()'s, whatever the caller's records hold.
//
// Results: QM_API_OK, or one of the negative codes below, with the messages in the error object.
//
// The records and lists stay the caller's. One thread of a command calls these.
#ifndef QM_JOBTOOLAPI_H
#define QM_JOBTOOLAPI_H

class QmError;

constexpr int QM_API_VERSION = 332;

enum QmApiResult {
  QM_API_OK = 0,
  QM_API_BAD_ARGUMENTS = -1,   // bad version, record or word; another cluster asked for
  QM_API_NO_CONFIG = -2,       // 4071-023
  QM_API_CANT_CONNECT = -3,    // no central manager took a connection (4071-301)
  QM_API_SEND_FAILED = -4,     // the request did not go out whole (4071-301)
  QM_API_NO_ANSWER = -5,       // no answer, or one that could not be read (4071-301)
  QM_API_REFUSED = -6,         // the central manager refused; the message says why
};

// The modification types of qm_modify and the kind of value each points at.
enum QmModifyType {
  EXECUTION_FACTOR = 0,   // int
  CONSUMABLE_CPUS = 1,    // int
  CONSUMABLE_MEMORY = 2,  // long long, megabytes
  WCLIMIT_ADD_MIN = 3,    // int, minutes
  JOB_CLASS = 4,          // char*
  ACCOUNT_NO = 5,         // char*
  PREEMPTABLE = 6,        // int
  SYSPRIO = 7,            // int
  OB_SIZE = 8,            // int
  OB_SHAPE = 9,           // char*
  OB_CONNECTION = 10,     // int
  OB_PARTITION = 11,      // char*
  OB_ROTATE = 12,         // int
};

// One change: the type and the address of its value.
struct QmModifyChange {
  int type;
  void* value;
};

// qm_modify(332, &error, {&change, null}, {step, null}): the first change for the first step, a
// step word "[host.]jobid.stepid" (host defaults to this machine, made full). One QmModifyParms
// goes out; the central manager answers 0, or -1 with a code and a string, which becomes
// QM_API_REFUSED and the code's message.
int qm_modify(int version, QmError** error, QmModifyChange** changes, char** steps);

// The preempt record of qmpreempt.
struct QmPreemptRecord {
  int resume;         // 1: resume the steps (request kind 1), else preempt them (kind 0)
  int method;         // preemptMethodEnum's number; -1 suspend
  char** user_list;   // null-terminated, or null
  char** host_list;
  char** job_list;    // "[host.]jobid[.stepid]" words
};

// qm_preempt_jobs(332, &error, {&record, null}): the job words split into job and step ids, the
// host names made full; users without hosts get this machine, hosts without users the caller; a
// record that selects nothing is refused before anything is sent. The central manager answers
// one int (-1: the caller is not an administrator).
int qm_preempt_jobs(int version, QmError** error, QmPreemptRecord** records);

// "su" 0 suspend, "vc" 1 vacate, "rm" 2 remove, "sh" 3 system hold, "uh" 4 user hold; -1 for any
// other word (also null).
int preemptMethodEnum(const char* word);

// The move record of qmmovejob, both required.
struct QmMoveJobRecord {
  char* cluster_name;
  char* job_id;   // "[host.]jobid"
};

// qm_move_job(332, &error, {&record, null}): the target must be another cluster of the local
// cluster's multicluster; otherwise the library's line ("No multicluster environment found.", an
// unknown cluster named, or the local cluster itself) and QM_API_BAD_ARGUMENTS, nothing sent.
// Then qm_send_move_job.
int qm_move_job(int version, QmError** error, QmMoveJobRecord** records);
// The request below that check: one QmMoveJobParms (143) to the central manager of this cluster,
// or through the relay to that of the cluster QM_CLUSTER_LIST names, which answers an int and a
// string (its message when it refuses). QM_API_OK once the central manager took the request: the
// job's schedd then hands the job over (the outcome is in the logs and the queues).
int qm_send_move_job(QmError** error, const QmMoveJobRecord& record);

// qm_run_scheduler(332, &error): one CmdParms (134); the central manager answers 0, -4 (its
// NEGOTIATOR_INTERVAL is not 0) or -7 (the caller is not an administrator).
int qm_run_scheduler(int version, QmError** error);

#endif
