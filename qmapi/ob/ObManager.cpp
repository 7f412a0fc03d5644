/*
 * Loads the Orbis bridge library at run time and publishes its operations through a table of
 * atomic function pointers. Both entry points take the same mutex and share one loader, which
 * replaces the pointers only after every lookup has succeeded. Initialization goes on to compare
 * the machine the control system reports with the configured one, fills in the caller's machine
 * object and marks the cluster active as its last step.
 */
#include "qm/ObManager.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/ObModel.h"

// One definition per operation in the list; each pointer is null until a load succeeds.
#define QM_OB_DEFINE_POINTER(name) std::atomic<name##_fn> ObManager::name##_p{nullptr};
RM_BRIDGE_OPERATIONS(QM_OB_DEFINE_POINTER)
#undef QM_OB_DEFINE_POINTER

namespace {

// Guards the path and handle below. It is not recursive, so the helpers rely on the caller's lock
// and must not take it themselves.
std::mutex load_mutex;
// The library loaded, by path; it is never closed.
std::string loaded_path;
void* loaded_library = nullptr;

int cannot_load(const char* path, const char* why) {
  dprintfx(D_ALWAYS, 0, "OB: ERROR - cannot load the Orbis bridge library %s: %s\n", path, why);
  return ObManager::LOAD_FAILED;
}

// Loads the library at `path` (once per path) and fills the table from it; every operation must
// be there before any pointer changes. The caller holds load_mutex.
int load_library(const string& path) {
  if (path.length() == 0) return cannot_load("<unset>", "ORBIS_BRIDGE_LIBRARY is not set");
  // dlopen would look up a name without a slash in its search path, so the file chosen could vary
  // with the environment.
  if (path.chars()[0] != '/') return cannot_load(path.chars(), "not an absolute path");
  void* library = loaded_library;
  if (library == nullptr || loaded_path != path.chars()) {
    // RTLD_NOW makes unresolved functions fail here instead of at a first call later.
    library = dlopen(path.chars(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return cannot_load(path.chars(), dlerror());
  }
  // Lookups are collected here first, so a missing operation leaves the published table as it was.
  struct Found {
#define QM_OB_FOUND(name) name##_fn name = nullptr;
    RM_BRIDGE_OPERATIONS(QM_OB_FOUND)
#undef QM_OB_FOUND
  } found;
  // Clears any older error, so that the text read after a failed lookup belongs to that lookup.
  dlerror();
#define QM_OB_LOOK_UP(name)                                                  \
  found.name = reinterpret_cast<name##_fn>(dlsym(library, #name));          \
  if (found.name == nullptr) {                                               \
    const char* why = dlerror();                                             \
    int rc = cannot_load(path.chars(), why != nullptr ? why : "no " #name); \
    if (library != loaded_library) dlclose(library);                         \
    return rc;                                                               \
  }
  RM_BRIDGE_OPERATIONS(QM_OB_LOOK_UP)
#undef QM_OB_LOOK_UP
#define QM_OB_STORE(name) ObManager::name##_p.store(found.name, std::memory_order_release);
  RM_BRIDGE_OPERATIONS(QM_OB_STORE)
#undef QM_OB_STORE
  loaded_library = library;
  loaded_path = path.chars();
  return ObManager::OK;
}

// What the control system says of its machine (qmobsim_machine_info), when the library answers
// it: true with the id and the four images.
bool control_system_machine(string& id, string (&images)[4]) {
  // This symbol is optional: without it the configuration alone describes the machine.
  auto info = reinterpret_cast<qmobsim_machine_info_fn>(dlsym(loaded_library, "qmobsim_machine_info"));
  if (info == nullptr) return false;
  char* id_text = nullptr;
  char* image_texts[4] = {nullptr, nullptr, nullptr, nullptr};
  bool answered = info(&id_text, image_texts) == 0;
  if (answered) {
    id = id_text != nullptr ? id_text : "";
    for (int i = 0; i < 4; ++i) images[i] = image_texts[i] != nullptr ? image_texts[i] : "";
  }
  // The caller owns the returned strings and frees them even when the call failed; free accepts
  // null.
  free(id_text);
  for (char* text : image_texts) free(text);
  return answered;
}

}  // namespace

int ObManager::loadLibrary(const string& path) {
  std::lock_guard<std::mutex> hold(load_mutex);
  return load_library(path);
}

int ObManager::initializeOb(ObMachine* machine) {
  std::lock_guard<std::mutex> hold(load_mutex);
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr || !cluster->obSupported()) return NOT_SUPPORTED;
  int rc = load_library(cluster->orbis_bridge_library());
  if (rc != OK) return rc;

  string reported_id, reported_images[4];
  bool reported = control_system_machine(reported_id, reported_images);
  // A configured id wins, and the reported one fills in when none is set. They are compared only
  // if both exist.
  string machine_id = cluster->orbis_machine_id().length() > 0 ? cluster->orbis_machine_id() : reported_id;
  if (reported && cluster->orbis_machine_id().length() > 0 && reported_id != cluster->orbis_machine_id()) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - the control system reports machine %s, the configuration names %s\n",
             reported_id.chars(), cluster->orbis_machine_id().chars());
    return OTHER_MACHINE;
  }
  // Images are taken as a set: with three configured, all four come from the report, or stay empty
  // without one.
  const Vector<string>& configured = cluster->orbis_boot_images();
  if (machine != nullptr) {
    machine->machineId = machine_id;
    for (int i = 0; i < 4; ++i)
      machine->defaultBootImages[i] = configured.size() == 4 ? configured[i] : reported_images[i];
  }
  cluster->setObActive(true);
  return OK;
}
