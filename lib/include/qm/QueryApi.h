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
// A handle and its objects belong to the thread that made it; qm_get_objs blocks while it talks
// to the daemon.
#ifndef QM_QUERYAPI_H
#define QM_QUERYAPI_H

enum QmQueryKind : int { QM_KIND_OF_CLUSTER = 3 };

enum QmQueryDataCode : int {
  QM_DATA_CLUSTER_FIRST_FLOATING_RESOURCE = 2800,
  QM_DATA_CLUSTER_NEXT_FLOATING_RESOURCE = 2801,
  QM_DATA_CLUSTER_SYSPRIO_THRESHOLD = 2811,
  QM_DATA_RESOURCE_NAME = 2900,
  QM_DATA_RESOURCE_TOTAL = 2903,
  QM_DATA_RESOURCE_AVAILABLE = 2904,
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
