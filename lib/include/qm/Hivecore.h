// The cluster-technology layer: the object through which the daemons reach the machine's cluster
// services (its network interfaces and their events), through the layer's client library
// "libhc_mc.so" in the directory HIVECORE_LIB_DIR ("/usr/sbin/hivecore/lib" unless set).
//
// get() loads that library with dlopen and looks up its symbols; it answers null, and every
// caller goes on without the layer (static adapters keep working, nothing subscribes to adapter
// events), when the library cannot be loaded or lacks a symbol. A layer once loaded stays for the
// life of the process. NetProcess::minHivecoreinstalled() answers whether it loads.
//
// The layer's interface as this system uses it (C linkage; every symbol names its interface
// version): "mc_start_session_2", "mc_query_p_select_bp_1", "mc_free_response_1",
// "mc_end_session_1", and for events "mc_reg_event_select_bp_1", "mc_dispatch_1",
// "mc_unreg_event_bp_1" and "mc_free_event_1". Each answers 0 on success. A dispatch waits for
// the next event and runs the callbacks registered for it; any other answer than 0 is the
// layer's error number. The event callbacks run on the dispatching thread.
//
// The network interfaces are the resource class "Korv.NetworkInterface"; a query answers one
// response element per interface with the attributes "Name", "IPAddress", "NetworkType",
// "OpState" (a number) and "ResourceHandle" (20 bytes).
#ifndef QM_HIVECORE_H
#define QM_HIVECORE_H

#include <cstdint>
#include <vector>

#include "qm/DynamicMachine.h"

extern "C" {
typedef void* mc_sess_hndl_t;

// One attribute of a response element: the name; the value (a string pointer or an unsigned
// number) in the fourth word, the high half of a 64-bit number in the fifth.
typedef struct mc_attribute {
  const char* mc_at_name;
  uintptr_t mc_at_dtype;
  uintptr_t mc_at_reserved;
  uintptr_t mc_at_value;
  uintptr_t mc_at_value_high;
} mc_attribute_t;

// One response element of a query: its error code (first word) and message (third word), its
// attributes (eleventh and twelfth words).
typedef struct mc_query_rsp {
  intptr_t mc_error;
  uintptr_t mc_reserved1;
  const char* mc_error_message;
  uintptr_t mc_reserved[7];
  mc_attribute_t* mc_attrs;
  uintptr_t mc_attr_count;
} mc_query_rsp_t;

// An event: its error code (0 none) and message (may be null), the interface's new operational
// state and its resource handle (for a state change), and what happened ("ConfigChanged",
// "OpState").
typedef struct mc_event_2 {
  unsigned mc_error;
  const char* mc_error_message;
  unsigned mc_op_state;
  unsigned char mc_rsrc_hndl[QmDynamicInterface::kHandleBytes];
  const char* mc_event_name;
} mc_event_2_t;

typedef void (*mc_event_cb_t)(mc_sess_hndl_t session, mc_event_2_t* event, void* argument);
}

class Hivecore {
 public:
  // The resource class of the network interfaces.
  static constexpr const char* kNetworkInterfaceClass = "Korv.NetworkInterface";

  // The layer's object, or null when the layer cannot be loaded.
  static Hivecore* get();
  // The layer has no readiness call: 1.
  int ready() { return 1; }

  // 0 on success.
  int startSession(mc_sess_hndl_t& session);
  // 1 on success (the handle set), else 0.
  int registerForEvent(const char* resource_class, const char* expression, mc_event_cb_t callback,
                       mc_sess_hndl_t session, int& handle);
  // 1 while events are dispatched normally (the callbacks ran), else the layer's error number (an
  // error number 1 answers -1, so that it is not taken for a normal dispatch).
  int dispatchEvent(mc_sess_hndl_t session);
  void unregisterForEvent(int handle, mc_sess_hndl_t session);
  void endSession(mc_sess_hndl_t session);
  void freeEvent(mc_event_2_t* event);
  // This node's network interfaces, in their own session: 0 with the list filled, else nonzero.
  int queryInterfaces(std::vector<QmDynamicInterface>& interfaces);

 private:
  Hivecore() = default;
  int load(const char* path);

  void* library_ = nullptr;
  int (*start_session_)(void*, void*, int, mc_sess_hndl_t*) = nullptr;
  int (*query_)(mc_sess_hndl_t, mc_query_rsp_t**, unsigned*, const char*, const char*, const char**, unsigned) = nullptr;
  void (*free_response_)(mc_query_rsp_t*) = nullptr;
  int (*end_session_)(mc_sess_hndl_t) = nullptr;
  int (*register_event_)(mc_sess_hndl_t, const char*, const char*, mc_event_cb_t, void*, int*) = nullptr;
  int (*dispatch_)(mc_sess_hndl_t) = nullptr;
  int (*unregister_event_)(mc_sess_hndl_t, int) = nullptr;
  void (*free_event_)(mc_event_2_t*) = nullptr;
};

#endif
