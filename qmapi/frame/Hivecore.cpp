#include "qm/Hivecore.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>

#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"

namespace {

// The scope of a session: this node.
constexpr int kLocalScope = 1;

template <class Function>
int look_up(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

}  // namespace

Hivecore* Hivecore::get() {
  static std::mutex load_mutex;
  static Hivecore* loaded = nullptr;
  std::lock_guard<std::mutex> guard(load_mutex);
  if (loaded != nullptr) return loaded;
  std::string directory = "/usr/sbin/hivecore/lib";
  if (QmCluster* cluster = QmConfig::this_cluster) directory = cluster->hivecore_lib_dir().chars();
  std::string path = directory + "/libhc_mc.so";
  auto* layer = new Hivecore;
  if (!layer->load(path.c_str())) {
    delete layer;
    return nullptr;
  }
  loaded = layer;
  return loaded;
}

int Hivecore::load(const char* path) {
  library_ = dlopen(path, RTLD_LAZY);
  if (library_ == nullptr) {
    dprintfx(D_ADAPTER, 0, "Hivecore: %s cannot be loaded: %s\n", path, dlerror());
    return 0;
  }
  int found = look_up(library_, "mc_start_session_2", start_session_) &&
              look_up(library_, "mc_query_p_select_bp_1", query_) &&
              look_up(library_, "mc_free_response_1", free_response_) &&
              look_up(library_, "mc_end_session_1", end_session_) &&
              look_up(library_, "mc_reg_event_select_bp_1", register_event_) &&
              look_up(library_, "mc_dispatch_1", dispatch_) &&
              look_up(library_, "mc_unreg_event_bp_1", unregister_event_) &&
              look_up(library_, "mc_free_event_1", free_event_);
  if (!found) {
    dprintfx(D_ADAPTER, 0, "Hivecore: %s lacks a symbol of the layer's interface.\n", path);
    dlclose(library_);
    library_ = nullptr;
  }
  return found;
}

int Hivecore::startSession(mc_sess_hndl_t& session) { return start_session_(nullptr, nullptr, kLocalScope, &session); }

int Hivecore::registerForEvent(const char* resource_class, const char* expression, mc_event_cb_t callback,
                               mc_sess_hndl_t session, int& handle) {
  return register_event_(session, resource_class, expression, callback, nullptr, &handle) == 0 ? 1 : 0;
}

int Hivecore::dispatchEvent(mc_sess_hndl_t session) {
  int rc = dispatch_(session);
  if (rc == 0) return 1;
  return rc == 1 ? -1 : rc;
}

void Hivecore::unregisterForEvent(int handle, mc_sess_hndl_t session) { unregister_event_(session, handle); }

void Hivecore::endSession(mc_sess_hndl_t session) { end_session_(session); }

void Hivecore::freeEvent(mc_event_2_t* event) {
  if (event != nullptr) free_event_(event);
}

int Hivecore::queryInterfaces(std::vector<QmDynamicInterface>& interfaces) {
  mc_sess_hndl_t session = nullptr;
  if (startSession(session) != 0) return 1;
  static const char* names[] = {"Name", "IPAddress", "NetworkType", "OpState", "ResourceHandle"};
  mc_query_rsp_t* responses = nullptr;
  unsigned count = 0;
  int rc = query_(session, &responses, &count, kNetworkInterfaceClass, "", names, 5);
  if (rc == 0) {
    interfaces.clear();
    for (unsigned i = 0; i < count; ++i) {
      const mc_query_rsp_t& response = responses[i];
      if (response.mc_error != 0) continue;
      QmDynamicInterface interface;
      for (uintptr_t a = 0; a < response.mc_attr_count; ++a) {
        const mc_attribute_t& attribute = response.mc_attrs[a];
        const char* text = reinterpret_cast<const char*>(attribute.mc_at_value);
        if (attribute.mc_at_name == nullptr) continue;
        if (std::strcmp(attribute.mc_at_name, "Name") == 0 && text != nullptr) interface.name = text;
        if (std::strcmp(attribute.mc_at_name, "IPAddress") == 0 && text != nullptr) interface.address = text;
        if (std::strcmp(attribute.mc_at_name, "NetworkType") == 0 && text != nullptr) interface.network_type = text;
        if (std::strcmp(attribute.mc_at_name, "OpState") == 0) interface.op_state = static_cast<unsigned>(attribute.mc_at_value);
        if (std::strcmp(attribute.mc_at_name, "ResourceHandle") == 0 && text != nullptr) {
          std::memcpy(interface.handle, text, QmDynamicInterface::kHandleBytes);
        }
      }
      interfaces.push_back(interface);
    }
    free_response_(responses);
  }
  endSession(session);
  return rc;
}
