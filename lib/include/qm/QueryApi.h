// The plain-function query interface of the commands: a query handle made for one kind of
// object, its request, the objects the daemon answered and their data by code.
//
//   qm_query(kind)                          a new handle, or null for a kind not known here;
//   qm_set_request(q, flags, list, data)    0, or -1 (the handle's query refused the request);
//   qm_get_objs(q, daemon, host, &n, &err)  the first object (null with err set, n 0);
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
// no configuration is in force): qm_set_request(q, 1, null, data) asks for every machine, the
// data word 0 or 1 (the machine list's items: the reply carries every item of a machine either
// way). Its data codes: 801 architecture, 811 name, 812 operating system (char*, heap copies the
// caller frees), 803 CPUs, 807 keyboard idle seconds, 815 running jobs of the schedd, 816 the
// schedd state (0 Avail, 1 Drained, 2 Draining, 3 Flushed, 4 Flushing, 7 Down), 817 jobs in the
// schedd's queue, 820 running jobs of the start daemon (int), 808 load average (double), 819 the
// start daemon's state (char*).
//
// A handle and its objects belong to the thread that made it; qm_get_objs blocks while it talks
// to the daemon.
#ifndef QM_QUERYAPI_H
#define QM_QUERYAPI_H

enum QmQueryKind : int { QM_KIND_OF_MACHINES = 1, QM_KIND_OF_CLUSTER = 3 };

enum QmQueryDataCode : int {
  QM_DATA_CLUSTER_FIRST_FLOATING_RESOURCE = 2800,
  QM_DATA_CLUSTER_NEXT_FLOATING_RESOURCE = 2801,
  QM_DATA_CLUSTER_SYSPRIO_THRESHOLD = 2811,
  QM_DATA_RESOURCE_NAME = 2900,
  QM_DATA_RESOURCE_TOTAL = 2903,
  QM_DATA_RESOURCE_AVAILABLE = 2904,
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
