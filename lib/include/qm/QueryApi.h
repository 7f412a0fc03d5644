// The plain-function query interface of the commands: a query handle made for one kind of
// object, its request, the objects the daemon answered and their data by code.
//
//   qm_query(kind)                          a new handle, or null for a kind not known here;
//   qm_set_request(q, flags, list, data)    0, or -1 (the handle's query refused the request);
//   qm_get_objs(q, daemon, host, &n, &err)  the first object (null with err set, n 0; err as
//                                           QmQuery's, qm/Query.h: -6 nothing matched, -7 the
//                                           daemon refused the request);
//   qm_next_obj(q)                          the next object, null at the end;
//   qm_free_objs(q)                         releases the objects (0);
//   qm_deallocate(q)                        deletes the handle with its objects (0);
//   qm_get_data(object, code, out)          stores the datum of the code into *out: 0, or -1 for
//                                           a code not of the object's kind (or a null argument).
//
// Kinds: 3 the cluster (transaction 18 to the central manager; qm_set_request(q, 1, null, 0)
// only). Its data codes: 2800 the first floating resource (an object, void*; null without one), 2801
// the next one (null at the end; the walk belongs to the cluster object), 2811 the
// SYSPRIO_THRESHOLD_TO_IGNORE_STEP value (int). A floating resource answers 2900 its name (char*,
// a heap copy the caller frees), 2903 its total and 2904 its available amount (long long: the
// total less what is in use at its current index, 0 when more is in use than there is).
//
// Kind 1 the machines (transaction 32 to the central manager, or to the host named; null while
// no configuration is in force): qm_set_request(q, 1, null, data) asks for every machine and
// qm_set_request(q, 64, names, data) for the machines of the null-terminated host list, the
// data word 0 or 1 (the machine list's items: the reply carries every item of a machine either
// way). Its data codes: 801 architecture, 811 name, 812 operating system (char*, heap copies the
// caller frees), 803 CPUs, 807 keyboard idle seconds, 815 running jobs of the schedd, 816 the
// schedd state (0 Avail, 1 Drained, 2 Draining, 3 Flushed, 4 Flushing, 7 Down), 817 jobs in the
// schedd's queue, 820 running jobs of the start daemon (int), 808 load average (double), 819 the
// start daemon's state (char*).
//
// Kind 0 the jobs (transaction 31 to the central manager, or to the schedd at the host named;
// null while no configuration is in force): qm_set_request(q, flags, list, data) with the flags
// 1 all, 2 job ids, 4 step ids, 8 users, 16 groups, 64 hosts (several calls add up), the data word
// 0 or 2 (the job list's items: the reply carries every item either way). A job answers 200 its
// first step and 201 the next one (objects, void*; null at the end; the walk belongs to the job
// object), 202 its credential (an object), 203 its name, 212, 213, 215 and 216 the scheduling,
// submitting, sending and requested cluster (empty: no job of this edition crosses clusters) and
// 214 the submitting user (char*), 207 its queue date (time_t) and 211 whether it came from another cluster
// (int, 0). A credential answers 2001 the Unix group and 2003 the user name (char*). A step
// answers 404 its first allocated machine (an object, null without one), 419 its id
// ("host.job.step"), 424 its class, 426 its name, 525 its checkpoint file, 542 its reservation id
// (char*), 430 its user priority, 434 its state code, 521 whether it may be checkpointed, 522
// whether a checkpoint is in progress, 528 and 530 the hard and soft checkpoint time limits (int).
//
// Kind 10 the fair share of the cluster (transaction 154 to the central manager; qm_get_objs reads
// the configuration first when the process has not):
// qm_set_request(q, flags, list, 0) with 1 every entry, 8 the users and 16 the groups of the list
// (adding up over calls); qm_get_objs(q, 2, null, &n, &err) gives one object (n 1), or null with
// err the central manager's refusal (-41 not an administrator, -40 fair share off, -39 not the
// backfill scheduler, -6 the request did not arrive whole) or -1 .. -5 and -7 (refused for a
// failed validation) as the other queries (qm/Query.h). Its data codes:
// 4900 the time of the answer (time_t), 4901 the total of shares, 4902 the interval in hours, 4903
// the number of entries (int), 4904 the names (char**, a null-terminated array of heap strings,
// all the caller's), 4905 the types (0 user, 1 group), 4906 the allocated and 4907 the used shares
// (int*, heap arrays of the entry count, the caller's; null without entries).
//
// Kind 7 the reservations (transaction 127 to the central manager; null while no configuration
// is in force): qm_set_request(q, flags, list, 0) with 1 all, 8 users, 0x10 groups, 0x40 hosts,
// 0x800 reservation ids (adding up over calls; -1 for another flag or a data word other than 0);
// qm_get_objs(q, 2, null, &n, &err), err -6 when nothing matched. Its data codes: 3800 the id,
// 3808 the owner, 3809 the group, 3811 who modified it last (char*, heap copies the caller
// frees), 3801 the start, 3810 the creation and 3812 the modification time (time_t), 3802 the
// duration in whole minutes, 3805 shared and 3806 remove on idle (0 or 1), 3807 the state code
// (int), 3803 the machines, 3804 the bound steps, 3813 the users and 3814 the groups (char**, a
// null-terminated array of heap strings, all the caller's).
//
// A handle and its objects belong to the thread that made it; qm_get_objs blocks while it talks
// to the daemon.
#ifndef QM_QUERYAPI_H
#define QM_QUERYAPI_H

enum QmQueryKind : int {
  QM_KIND_OF_JOBS = 0,
  QM_KIND_OF_MACHINES = 1,
  QM_KIND_OF_CLUSTER = 3,
  QM_KIND_OF_RESERVATIONS = 7,
  QM_KIND_OF_FAIR_SHARE = 10,
};

enum QmQueryDataCode : int {
  QM_DATA_CLUSTER_FIRST_FLOATING_RESOURCE = 2800,
  QM_DATA_CLUSTER_NEXT_FLOATING_RESOURCE = 2801,
  QM_DATA_CLUSTER_SYSPRIO_THRESHOLD = 2811,
  QM_DATA_RESOURCE_NAME = 2900,
  QM_DATA_RESOURCE_TOTAL = 2903,
  QM_DATA_RESOURCE_AVAILABLE = 2904,
  QM_DATA_JOB_FIRST_STEP = 200,
  QM_DATA_JOB_NEXT_STEP = 201,
  QM_DATA_JOB_CREDENTIAL = 202,
  QM_DATA_JOB_NAME = 203,
  QM_DATA_JOB_QUEUE_DATE = 207,
  QM_DATA_JOB_IS_REMOTE = 211,
  QM_DATA_JOB_SCHEDULING_CLUSTER = 212,
  QM_DATA_JOB_SUBMITTING_CLUSTER = 213,
  QM_DATA_JOB_SUBMITTING_USER = 214,
  QM_DATA_JOB_SENDING_CLUSTER = 215,
  QM_DATA_JOB_REQUESTED_CLUSTER = 216,
  QM_DATA_CREDENTIAL_GROUP_NAME = 2001,
  QM_DATA_CREDENTIAL_USER_NAME = 2003,
  QM_DATA_STEP_FIRST_MACHINE = 404,
  QM_DATA_STEP_ID = 419,
  QM_DATA_STEP_CLASS = 424,
  QM_DATA_STEP_NAME = 426,
  QM_DATA_STEP_PRIORITY = 430,
  QM_DATA_STEP_STATE = 434,
  QM_DATA_STEP_CHECKPOINTABLE = 521,
  QM_DATA_STEP_CHECKPOINTING = 522,
  QM_DATA_STEP_CKPT_FILE = 525,
  QM_DATA_STEP_CKPT_TIME_HARD_LIMIT = 528,
  QM_DATA_STEP_CKPT_TIME_SOFT_LIMIT = 530,
  QM_DATA_STEP_RESERVATION_ID = 542,
  QM_DATA_MACHINE_ARCH = 801,
  QM_DATA_MACHINE_CPUS = 803,
  QM_DATA_MACHINE_KBD_IDLE = 807,
  QM_DATA_MACHINE_LOAD_AVG = 808,
  QM_DATA_MACHINE_NAME = 811,
  QM_DATA_MACHINE_OPSYS = 812,
  QM_DATA_MACHINE_SCHEDD_RUNNING = 815,
  QM_DATA_MACHINE_SCHEDD_STATE = 816,
  QM_DATA_MACHINE_SCHEDD_QUEUE = 817,
  QM_DATA_MACHINE_STARTD_STATE = 819,
  QM_DATA_MACHINE_STARTD_RUNNING = 820,
  QM_DATA_RESERVATION_ID = 3800,
  QM_DATA_RESERVATION_START_TIME = 3801,
  QM_DATA_RESERVATION_DURATION = 3802,
  QM_DATA_RESERVATION_MACHINES = 3803,
  QM_DATA_RESERVATION_JOBS = 3804,
  QM_DATA_RESERVATION_SHARED = 3805,
  QM_DATA_RESERVATION_REMOVE_ON_IDLE = 3806,
  QM_DATA_RESERVATION_STATUS = 3807,
  QM_DATA_RESERVATION_OWNER = 3808,
  QM_DATA_RESERVATION_GROUP = 3809,
  QM_DATA_RESERVATION_CREATION_TIME = 3810,
  QM_DATA_RESERVATION_MODIFIED_BY = 3811,
  QM_DATA_RESERVATION_MODIFICATION_TIME = 3812,
  QM_DATA_RESERVATION_USERS = 3813,
  QM_DATA_RESERVATION_GROUPS = 3814,
  QM_DATA_FAIR_SHARE_CURRENT_TIME = 4900,
  QM_DATA_FAIR_SHARE_TOTAL_SHARES = 4901,
  QM_DATA_FAIR_SHARE_INTERVAL = 4902,
  QM_DATA_FAIR_SHARE_ENTRY_COUNT = 4903,
  QM_DATA_FAIR_SHARE_NAMES = 4904,
  QM_DATA_FAIR_SHARE_TYPES = 4905,
  QM_DATA_FAIR_SHARE_ALLOCATED = 4906,
  QM_DATA_FAIR_SHARE_USED = 4907,
};

struct QmQueryHandle;

QmQueryHandle* qm_query(int kind);
int qm_set_request(QmQueryHandle* query, int flags, char** list, int data);
void* qm_get_objs(QmQueryHandle* query, int daemon, const char* host, int* count, int* err);
void* qm_next_obj(QmQueryHandle* query);
int qm_free_objs(QmQueryHandle* query);
int qm_deallocate(QmQueryHandle* query);
int qm_get_data(void* object, int code, void* out);

#endif
