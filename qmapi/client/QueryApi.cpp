// The plain-function query interface over the query classes.
#include "qm/QueryApi.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "qm/Cluster.h"
#include "qm/Machine.h"
#include "qm/Query.h"
#include "qm/QueryHandle.h"
#include "qm/Resource.h"

namespace {

// The floating-resource walk of each cluster object handed out (2800 starts it, 2801 goes on).
std::mutex walk_mutex;
std::map<const QmCluster*, UiListCursor> resource_walks;

void forget_walks() {
  std::lock_guard<std::mutex> hold(walk_mutex);
  resource_walks.clear();
}

int cluster_data(QmCluster* cluster, int code, void* out) {
  switch (code) {
    case QM_DATA_CLUSTER_FIRST_FLOATING_RESOURCE:
    case QM_DATA_CLUSTER_NEXT_FLOATING_RESOURCE: {
      std::lock_guard<std::mutex> hold(walk_mutex);
      UiListCursor& cursor = resource_walks[cluster];
      QmResource* resource = code == QM_DATA_CLUSTER_FIRST_FLOATING_RESOURCE
                                 ? cluster->getFirstResource(cursor)
                                 : (cursor != nullptr ? cluster->getNextResource(cursor) : nullptr);
      // Handed out as the element it is, as every object of this interface.
      *static_cast<void**>(out) = resource != nullptr ? static_cast<Element*>(resource) : nullptr;
      return 0;
    }
    case QM_DATA_CLUSTER_SYSPRIO_THRESHOLD:
      *static_cast<int*>(out) = cluster->sysprio_threshold_to_ignore_step();
      return 0;
    default: return -1;
  }
}

int resource_data(QmResource* resource, int code, void* out) {
  switch (code) {
    case QM_DATA_RESOURCE_NAME:
      *static_cast<char**>(out) = strdup(resource->name().chars());
      return 0;
    case QM_DATA_RESOURCE_TOTAL:
      *static_cast<long long*>(out) = static_cast<long long>(resource->initial());
      return 0;
    case QM_DATA_RESOURCE_AVAILABLE: {
      const unsigned long long used = resource->used(resource->mpl_id());
      const unsigned long long total = resource->initial();
      *static_cast<long long*>(out) = static_cast<long long>(used > total ? 0 : total - used);
      return 0;
    }
    default: return -1;
  }
}

char* copy_of(const string& text) { return strdup(text.chars()); }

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

}  // namespace

QmQueryHandle* qm_query(int kind) {
  auto handle = std::make_unique<QmQueryHandle>();
  handle->kind = kind;
  switch (kind) {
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
    default: return nullptr;
  }
  return handle.release();
}

int qm_set_request(QmQueryHandle* query, int flags, char** list, int data) {
  if (query == nullptr) return -1;
  // The cluster is asked for as a whole.
  if (query->kind == QM_KIND_OF_CLUSTER && (flags != 1 || list != nullptr || data != 0)) return -1;
  // Every machine; the data word names the items read, and the reply carries them all.
  if (query->kind == QM_KIND_OF_MACHINES && (flags != 1 || list != nullptr || (data != 0 && data != 1))) return -1;
  query->data = data;
  return query->query->setRequest(flags, list, 0, 0) < 0 ? -1 : 0;
}

void* qm_get_objs(QmQueryHandle* query, int daemon, const char* host, int* count, int* err) {
  int ignored_count = 0, ignored_err = 0;
  if (count == nullptr) count = &ignored_count;
  if (err == nullptr) err = &ignored_err;
  if (query == nullptr) {
    *count = 0;
    *err = QM_QUERY_BAD_REQUEST;
    return nullptr;
  }
  forget_walks();
  return query->query->getObjsElement(daemon, host, count, err);
}

void* qm_next_obj(QmQueryHandle* query) { return query != nullptr ? query->next(*query->query) : nullptr; }

int qm_free_objs(QmQueryHandle* query) {
  if (query == nullptr) return -1;
  forget_walks();
  query->query->freeObjs();
  return 0;
}

int qm_deallocate(QmQueryHandle* query) {
  if (query == nullptr) return -1;
  qm_free_objs(query);
  delete query;
  return 0;
}

int qm_get_data(void* object, int code, void* out) {
  if (object == nullptr || out == nullptr) return -1;
  auto* element = static_cast<Element*>(object);
  if (auto* cluster = dynamic_cast<QmCluster*>(element)) return cluster_data(cluster, code, out);
  if (auto* resource = dynamic_cast<QmResource*>(element)) return resource_data(resource, code, out);
  if (auto* machine = dynamic_cast<Machine*>(element)) return machine_data(machine, code, out);
  return -1;
}
