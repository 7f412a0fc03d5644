// The plain-function query interface over the query classes.
#include "qm/QueryApi.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "qm/ApiProcess.h"
#include "qm/Cluster.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/Query.h"
#include "qm/QueryHandle.h"
#include "qm/Reservation.h"
#include "qm/Resource.h"
#include "qm/Step.h"
#include "qm/StepVars.h"

namespace {

// The floating-resource walk of each cluster object handed out (2800 starts it, 2801 goes on).
std::mutex walk_mutex;
// Keyed by object address, which the map doesn't own. Entries must go before the objects do, or a
// later object at the same address would inherit an old cursor. The same mutex guards this map and
// the step one.
std::map<const QmCluster*, UiListCursor> resource_walks;
// The step walk of each job object handed out (200 starts it, 201 goes on).
std::map<const Job*, UiListCursor> step_walks;

// Drops the walks of both maps, whichever query handle their objects came from. A walk under way
// elsewhere therefore ends too: its next "next" code finds a fresh null cursor and yields null
// until a "first" code starts it again. It takes the mutex itself, so it must not be called with
// walk_mutex held.
void forget_walks() {
  std::lock_guard<std::mutex> hold(walk_mutex);
  resource_walks.clear();
  step_walks.clear();
}

// Like the other *_data helpers, writes one value through out and returns 0, or returns -1 for an
// unknown code and leaves out untouched. The code alone decides the type written, so the caller's
// variable must match it: here an object pointer or an int.
int cluster_data(QmCluster* cluster, int code, void* out) {
  switch (code) {
    case QM_DATA_CLUSTER_FIRST_FLOATING_RESOURCE:
    case QM_DATA_CLUSTER_NEXT_FLOATING_RESOURCE: {
      // Held for the whole step of the walk, because cursor below refers to an entry inside the
      // map and a concurrent forget_walks would destroy that entry in mid-use.
      std::lock_guard<std::mutex> hold(walk_mutex);
      // The lookup creates a null cursor the first time a cluster is seen. Binding by reference
      // keeps the advanced position in the map for the next call.
      UiListCursor& cursor = resource_walks[cluster];
      // "First" restarts the walk whatever the cursor held. "Next" without a started walk has a
      // null cursor and gives null instead of passing that cursor to the list.
      QmResource* resource = code == QM_DATA_CLUSTER_FIRST_FLOATING_RESOURCE
                                 ? cluster->getFirstResource(cursor)
                                 : (cursor != nullptr ? cluster->getNextResource(cursor) : nullptr);
      // Handed out as the element it is, as every object of this interface.
      *static_cast<void**>(out) = resource != nullptr ? static_cast<Element*>(resource) : nullptr;
      // The end of the walk is still a success: the caller recognises it by the null object, not
      // by the return value.
      return 0;
    }
    case QM_DATA_CLUSTER_SYSPRIO_THRESHOLD:
      *static_cast<int*>(out) = cluster->sysprio_threshold_to_ignore_step();
      return 0;
    default: return -1;
  }
}

// The name goes out as a heap copy that the caller frees; the two amounts go out as long long.
int resource_data(QmResource* resource, int code, void* out) {
  switch (code) {
    case QM_DATA_RESOURCE_NAME:
      *static_cast<char**>(out) = strdup(resource->name().chars());
      return 0;
    case QM_DATA_RESOURCE_TOTAL:
      *static_cast<long long*>(out) = static_cast<long long>(resource->initial());
      return 0;
    // Both amounts are unsigned, so a plain subtraction would wrap to a huge number if more is
    // used than exists. With total 10 and used 3 the answer is 7; with total 4 and used 6 it is 0.
    case QM_DATA_RESOURCE_AVAILABLE: {
      const unsigned long long used = resource->used(resource->mpl_id());
      const unsigned long long total = resource->initial();
      *static_cast<long long*>(out) = static_cast<long long>(used > total ? 0 : total - used);
      return 0;
    }
    default: return -1;
  }
}

// Allocated by strdup, so the caller releases it with free(). The copy outlives the object it was
// read from; it is null if memory runs out, and the helpers still return 0 then.
char* copy_of(const string& text) { return strdup(text.chars()); }

// The out type varies from code to code: text, int, or double for the load average. Note that the
// startd state is a text while the schedd state is a number.
int machine_data(Machine* machine, int code, void* out) {
  switch (code) {
    case QM_DATA_MACHINE_ARCH: *static_cast<char**>(out) = copy_of(machine->architecture()); return 0;
    case QM_DATA_MACHINE_CPUS: *static_cast<int*>(out) = machine->cpus(); return 0;
    case QM_DATA_MACHINE_KBD_IDLE: *static_cast<int*>(out) = machine->keyboard_idle(); return 0;
    case QM_DATA_MACHINE_LOAD_AVG: *static_cast<double*>(out) = machine->load_average(); return 0;
    case QM_DATA_MACHINE_NAME: *static_cast<char**>(out) = copy_of(machine->name()); return 0;
    case QM_DATA_MACHINE_OPSYS: *static_cast<char**>(out) = copy_of(machine->opsys()); return 0;
    case QM_DATA_MACHINE_SCHEDD_RUNNING: *static_cast<int*>(out) = machine->schedd_running_jobs(); return 0;
    case QM_DATA_MACHINE_SCHEDD_STATE: *static_cast<int*>(out) = machine->schedd_state(); return 0;
    case QM_DATA_MACHINE_SCHEDD_QUEUE: *static_cast<int*>(out) = machine->schedd_total_jobs(); return 0;
    case QM_DATA_MACHINE_STARTD_STATE: *static_cast<char**>(out) = copy_of(machine->startd_state()); return 0;
    case QM_DATA_MACHINE_STARTD_RUNNING: *static_cast<int*>(out) = machine->startd_running(); return 0;
    default: return -1;
  }
}

// Mixes three kinds of result: objects of the query (steps, credential), which the caller must not
// free, heap texts, which it must, and plain numbers.
int job_data(Job* job, int code, void* out) {
  switch (code) {
    case QM_DATA_JOB_FIRST_STEP:
    case QM_DATA_JOB_NEXT_STEP: {
      std::lock_guard<std::mutex> hold(walk_mutex);
      // Same scheme as the floating-resource walk, with one cursor for each job, so walks over
      // several jobs can be interleaved. Two loops over the same job share a cursor and disturb
      // each other.
      UiListCursor& cursor = step_walks[job];
      Step* step = code == QM_DATA_JOB_FIRST_STEP ? job->steps()->first(cursor)
                                                  : (cursor != nullptr ? job->steps()->next(cursor) : nullptr);
      *static_cast<void**>(out) = step != nullptr ? static_cast<Element*>(step) : nullptr;
      return 0;
    }
    // The credential itself, not a copy. It can be passed back to qm_get_data, which refuses a
    // null object with -1.
    case QM_DATA_JOB_CREDENTIAL: *static_cast<void**>(out) = static_cast<Element*>(job->credential()); return 0;
    case QM_DATA_JOB_NAME: *static_cast<char**>(out) = copy_of(job->name()); return 0;
    // Written as a full time_t; a caller offering only an int would have the memory beside it
    // overwritten where time_t is wider.
    case QM_DATA_JOB_QUEUE_DATE: *static_cast<time_t*>(out) = job->queue_date; return 0;
    // No job of this edition comes from another cluster.
    case QM_DATA_JOB_IS_REMOTE: *static_cast<int*>(out) = 0; return 0;
    case QM_DATA_JOB_SCHEDULING_CLUSTER: *static_cast<char**>(out) = copy_of(job->scheduling_cluster); return 0;
    case QM_DATA_JOB_SUBMITTING_CLUSTER: *static_cast<char**>(out) = copy_of(job->submitting_cluster); return 0;
    case QM_DATA_JOB_SUBMITTING_USER: *static_cast<char**>(out) = copy_of(job->submitting_user); return 0;
    case QM_DATA_JOB_SENDING_CLUSTER: *static_cast<char**>(out) = copy_of(job->sending_cluster); return 0;
    case QM_DATA_JOB_REQUESTED_CLUSTER: *static_cast<char**>(out) = copy_of(job->requested_cluster); return 0;
    default: return -1;
  }
}

int credential_data(Credential* credential, int code, void* out) {
  switch (code) {
    case QM_DATA_CREDENTIAL_GROUP_NAME: *static_cast<char**>(out) = copy_of(credential->group_name); return 0;
    case QM_DATA_CREDENTIAL_USER_NAME: *static_cast<char**>(out) = copy_of(credential->user_name); return 0;
    default: return -1;
  }
}

int step_data(Step* step, int code, void* out) {
  StepVars* vars = step->stepVars();
  switch (code) {
    // The cursor is local and dropped on return, so this code gives the first machine each time
    // and leaves no walk to continue. Null means the step has no machine to give.
    case QM_DATA_STEP_FIRST_MACHINE: {
      UiListCursor cursor = nullptr;
      QmMachine* machine = step->getFirstMachine(cursor);
      *static_cast<void**>(out) = machine != nullptr ? static_cast<Element*>(machine) : nullptr;
      return 0;
    }
    case QM_DATA_STEP_ID: *static_cast<char**>(out) = copy_of(step->id()); return 0;
    case QM_DATA_STEP_CLASS: *static_cast<char**>(out) = copy_of(vars->job_class); return 0;
    case QM_DATA_STEP_NAME: *static_cast<char**>(out) = copy_of(step->name()); return 0;
    case QM_DATA_STEP_PRIORITY: *static_cast<int*>(out) = step->user_priority; return 0;
    case QM_DATA_STEP_STATE: *static_cast<int*>(out) = step->state; return 0;
    // Every checkpoint setting other than CHECKPOINT_NO is reported as 1, so the caller can't tell
    // the settings apart.
    case QM_DATA_STEP_CHECKPOINTABLE: *static_cast<int*>(out) = vars->checkpoint != StepVars::CHECKPOINT_NO ? 1 : 0; return 0;
    case QM_DATA_STEP_CHECKPOINTING: *static_cast<int*>(out) = step->ckpt_in_progress != 0 ? 1 : 0; return 0;
    case QM_DATA_STEP_CKPT_FILE: *static_cast<char**>(out) = copy_of(vars->ckpt_file); return 0;
    // Both limits are narrowed to int, the type the caller's variable must have.
    case QM_DATA_STEP_CKPT_TIME_HARD_LIMIT: *static_cast<int*>(out) = static_cast<int>(vars->ckpt_time_limit.hard); return 0;
    case QM_DATA_STEP_CKPT_TIME_SOFT_LIMIT: *static_cast<int*>(out) = static_cast<int>(vars->ckpt_time_limit.soft); return 0;
    case QM_DATA_STEP_RESERVATION_ID: *static_cast<char**>(out) = copy_of(step->reservation_id); return 0;
    default: return -1;
  }
}

// A heap copy of the vector's values (null when it is empty); the caller frees it.
int* heap_ints(const Vector<int>& values) {
  // Unlike heap_texts, an empty vector gives null and the array has no end mark, so the reader
  // needs the length from elsewhere; for fair share that is the entry count.
  if (values.size() == 0) return nullptr;
  auto* copy = static_cast<int*>(std::calloc(static_cast<size_t>(values.size()), sizeof(int)));
  for (int i = 0; copy != nullptr && i < values.size(); ++i) copy[i] = values[i];
  return copy;
}

// A null-terminated heap array of heap copies of the texts; the caller frees them all.
char** heap_texts(const Vector<string>& texts) {
  // One slot more than there are texts, zeroed by calloc, serves as the end mark: two texts take
  // three slots. An empty vector still gives an array, holding just the null, so a null result
  // means the allocation failed.
  auto* copies = static_cast<char**>(std::calloc(static_cast<size_t>(texts.size()) + 1, sizeof(char*)));
  for (int i = 0; copies != nullptr && i < texts.size(); ++i) copies[i] = copy_of(texts[i]);
  return copies;
}

// The list codes hand out arrays from heap_texts, where the caller frees each text and then the
// array; the single texts are freed directly.
int reservation_data(Reservation* r, int code, void* out) {
  switch (code) {
    case QM_DATA_RESERVATION_ID: *static_cast<char**>(out) = copy_of(r->reservation_id()); return 0;
    case QM_DATA_RESERVATION_START_TIME: *static_cast<time_t*>(out) = static_cast<time_t>(r->start_time()); return 0;
    // Integer division drops the remainder: 3600 becomes 60, and 90 becomes 1.
    case QM_DATA_RESERVATION_DURATION: *static_cast<int*>(out) = r->duration() / 60; return 0;
    case QM_DATA_RESERVATION_MACHINES: *static_cast<char***>(out) = heap_texts(r->reserved_nodes()); return 0;
    case QM_DATA_RESERVATION_JOBS: *static_cast<char***>(out) = heap_texts(r->bound_steps()); return 0;
    // The mode is a set of bits, so shared and remove-on-idle are tested separately and may both
    // be 1.
    case QM_DATA_RESERVATION_SHARED:
      *static_cast<int*>(out) = (r->mode() & Reservation::MODE_SHARED) != 0 ? 1 : 0;
      return 0;
    case QM_DATA_RESERVATION_REMOVE_ON_IDLE:
      *static_cast<int*>(out) = (r->mode() & Reservation::MODE_REMOVE_ON_IDLE) != 0 ? 1 : 0;
      return 0;
    case QM_DATA_RESERVATION_STATUS: *static_cast<int*>(out) = r->state(); return 0;
    case QM_DATA_RESERVATION_OWNER: *static_cast<char**>(out) = copy_of(r->owner()); return 0;
    case QM_DATA_RESERVATION_GROUP: *static_cast<char**>(out) = copy_of(r->group()); return 0;
    case QM_DATA_RESERVATION_CREATION_TIME:
      *static_cast<time_t*>(out) = static_cast<time_t>(r->creation_time());
      return 0;
    case QM_DATA_RESERVATION_MODIFIED_BY: *static_cast<char**>(out) = copy_of(r->last_modified_by()); return 0;
    case QM_DATA_RESERVATION_MODIFICATION_TIME:
      *static_cast<time_t*>(out) = static_cast<time_t>(r->modification_time());
      return 0;
    case QM_DATA_RESERVATION_USERS: *static_cast<char***>(out) = heap_texts(r->users()); return 0;
    case QM_DATA_RESERVATION_GROUPS: *static_cast<char***>(out) = heap_texts(r->groups()); return 0;
    default: return -1;
  }
}

int fair_share_data(QmFairShareInfo* info, int code, void* out) {
  switch (code) {
    case QM_DATA_FAIR_SHARE_CURRENT_TIME: *static_cast<time_t*>(out) = static_cast<time_t>(info->current_time); return 0;
    case QM_DATA_FAIR_SHARE_TOTAL_SHARES: *static_cast<int*>(out) = info->total_shares; return 0;
    case QM_DATA_FAIR_SHARE_INTERVAL: *static_cast<int*>(out) = info->interval; return 0;
    // Taken from the names; callers use it as the length when reading the int arrays below, which
    // carry no end mark.
    case QM_DATA_FAIR_SHARE_ENTRY_COUNT: *static_cast<int*>(out) = info->names.size(); return 0;
    case QM_DATA_FAIR_SHARE_NAMES: *static_cast<char***>(out) = heap_texts(info->names); return 0;
    case QM_DATA_FAIR_SHARE_TYPES: *static_cast<int**>(out) = heap_ints(info->types); return 0;
    case QM_DATA_FAIR_SHARE_ALLOCATED: *static_cast<int**>(out) = heap_ints(info->allocated); return 0;
    case QM_DATA_FAIR_SHARE_USED: *static_cast<int**>(out) = heap_ints(info->used); return 0;
    default: return -1;
  }
}

}  // namespace

// Pairs a query object with a function that steps through its results. Returns null for an unknown
// kind; otherwise the caller owns the handle and gives it back through qm_deallocate.
QmQueryHandle* qm_query(int kind) {
  auto handle = std::make_unique<QmQueryHandle>();
  handle->kind = kind;
  switch (kind) {
    case QM_KIND_OF_JOBS:
      // Jobs, machines and reservations need the cluster configuration to be loaded already. The
      // early return also frees the handle, which is still held by the unique_ptr.
      if (QmConfig::this_cluster == nullptr) return nullptr;
      handle->query = std::make_unique<QmQueryJobs>();
      // The unchecked downcast is right only because the query was created as this same class one
      // line above; change the two together. Converting to Element* matters because qm_get_data
      // reads the pointer back as exactly that type.
      handle->next = [](QmQuery& query) { return static_cast<Element*>(static_cast<QmQueryJobs&>(query).nextObj()); };
      break;
    case QM_KIND_OF_MACHINES:
      if (QmConfig::this_cluster == nullptr) return nullptr;
      handle->query = std::make_unique<QmQueryMachines>();
      handle->next = [](QmQuery& query) {
        return static_cast<Element*>(static_cast<QmQueryMachines&>(query).nextObj());
      };
      break;
    case QM_KIND_OF_CLUSTER:
      handle->query = std::make_unique<QmQueryClusters>();
      handle->next = [](QmQuery& query) {
        return static_cast<Element*>(static_cast<QmQueryClusters&>(query).nextObj());
      };
      break;
    case QM_KIND_OF_RESERVATIONS:
      if (QmConfig::this_cluster == nullptr) return nullptr;
      handle->query = std::make_unique<QmQueryReservations>();
      handle->next = [](QmQuery& query) {
        return static_cast<Element*>(static_cast<QmQueryReservations&>(query).nextObj());
      };
      break;
    case QM_KIND_OF_FAIR_SHARE:
      handle->query = std::make_unique<QmQueryFairShare>();
      handle->next = [](QmQuery& query) {
        return static_cast<Element*>(static_cast<QmQueryFairShare&>(query).nextObj());
      };
      break;
    default: return nullptr;
  }
  return handle.release();
}

// Checks the request against the rules of the handle's kind before the query class sees it. A
// refused request returns -1 and leaves the handle as it was.
int qm_set_request(QmQueryHandle* query, int flags, char** list, int data) {
  if (query == nullptr) return -1;
  // The cluster is asked for as a whole.
  if (query->kind == QM_KIND_OF_CLUSTER && (flags != 1 || list != nullptr || data != 0)) return -1;
  // Every machine, or the machines of a host list; the data word names the items read, and the
  // reply carries them all.
  if (query->kind == QM_KIND_OF_MACHINES) {
    // Flags are compared for equality, so combinations are refused here. All machines must come
    // without a list, and hosts must come with one.
    bool every = flags == QM_QUERY_ALL && list == nullptr;
    bool listed = flags == QM_QUERY_HOST && list != nullptr;
    if ((!every && !listed) || (data != 0 && data != 1)) return -1;
  }
  // Jobs: all, job ids, step ids, users, groups or hosts; the data word picks the items read
  // (0 every item, 2 the job list's), and the reply carries them all.
  constexpr int kJobFlags = QM_QUERY_ALL | QM_QUERY_JOBID | QM_QUERY_STEPID | QM_QUERY_USER | QM_QUERY_GROUP | QM_QUERY_HOST;
  // Flags may be combined here. Any bit outside the allowed set is refused, and so is a request
  // with no bit at all.
  if (query->kind == QM_KIND_OF_JOBS && ((flags & ~kJobFlags) != 0 || flags == 0 || (data != 0 && data != 2))) return -1;
  constexpr int kFairShareFlags = QM_QUERY_ALL | QM_QUERY_USER | QM_QUERY_GROUP;
  if (query->kind == QM_KIND_OF_FAIR_SHARE && ((flags & ~kFairShareFlags) != 0 || flags == 0 || data != 0)) return -1;
  constexpr int kReservationFlags = QM_QUERY_ALL | QM_QUERY_USER | QM_QUERY_GROUP | QM_QUERY_HOST | QM_QUERY_RESERVATION;
  if (query->kind == QM_KIND_OF_RESERVATIONS && ((flags & ~kReservationFlags) != 0 || flags == 0 || data != 0))
    return -1;
  // The data word stays on the handle; the query class is passed zeros in the call below.
  query->data = data;
  return query->query->setRequest(flags, list, 0, 0) < 0 ? -1 : 0;
}

// Runs the request and passes the query's result back, filling count and err. Pointers obtained
// earlier from this handle should not be relied on after it.
void* qm_get_objs(QmQueryHandle* query, int daemon, const char* host, int* count, int* err) {
  int ignored_count = 0, ignored_err = 0;
  if (count == nullptr) count = &ignored_count;
  if (err == nullptr) err = &ignored_err;
  if (query == nullptr) {
    *count = 0;
    *err = QM_QUERY_BAD_REQUEST;
    return nullptr;
  }
  // Must come before the fetch, which may replace the objects whose addresses key the walks.
  forget_walks();
  if (query->kind == QM_KIND_OF_FAIR_SHARE) {
    // The fair-share command reads no configuration itself: the library does, once.
    if (ApiProcess::theApiProcess == nullptr) ApiProcess::create(1);
    return static_cast<QmQueryFairShare&>(*query->query).getObjs(daemon, host, count, err);
  }
  return query->query->getObjsElement(daemon, host, count, err);
}

// Goes through the function chosen in qm_query, so no switch on the kind is needed here. A null
// handle gives null, the same as no object.
void* qm_next_obj(QmQueryHandle* query) { return query != nullptr ? query->next(*query->query) : nullptr; }

// Ends the walks first, then lets the query free its objects. The handle itself survives; texts
// and arrays already copied out remain the caller's to free.
int qm_free_objs(QmQueryHandle* query) {
  if (query == nullptr) return -1;
  forget_walks();
  if (query->kind == QM_KIND_OF_FAIR_SHARE) static_cast<QmQueryFairShare&>(*query->query).freeObjs();
  query->query->freeObjs();
  return 0;
}

// Releases the objects and then the handle, so neither may be used afterwards. A null handle is
// refused with -1.
int qm_deallocate(QmQueryHandle* query) {
  if (query == nullptr) return -1;
  qm_free_objs(query);
  delete query;
  return 0;
}

int qm_get_data(void* object, int code, void* out) {
  if (object == nullptr || out == nullptr) return -1;
  // A void pointer carries no type, so this cast is valid only for pointers that were converted to
  // Element* before being handed out. That is why the code here makes that conversion explicitly
  // when it gives out an object.
  auto* element = static_cast<Element*>(object);
  // The object's run-time type picks the helper and the first match wins, so a class that fits two
  // of these tests is handled by the earlier one. A code belonging to another type ends as -1 in
  // the helper's default case.
  if (auto* cluster = dynamic_cast<QmCluster*>(element)) return cluster_data(cluster, code, out);
  if (auto* resource = dynamic_cast<QmResource*>(element)) return resource_data(resource, code, out);
  if (auto* machine = dynamic_cast<Machine*>(element)) return machine_data(machine, code, out);
  if (auto* job = dynamic_cast<Job*>(element)) return job_data(job, code, out);
  if (auto* step = dynamic_cast<Step*>(element)) return step_data(step, code, out);
  if (auto* credential = dynamic_cast<Credential*>(element)) return credential_data(credential, code, out);
  if (auto* info = dynamic_cast<QmFairShareInfo*>(element)) return fair_share_data(info, code, out);
  if (auto* reservation = dynamic_cast<Reservation*>(element)) return reservation_data(reservation, code, out);
  // An element of none of these types gets the same -1 as an unknown code or a null argument.
  return -1;
}
