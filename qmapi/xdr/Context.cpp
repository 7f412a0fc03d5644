// Context's item encoding and the allocation hooks.
//
// A context on the wire: 17, its sub_type, its items, the end code 0 (a credential: 18, items,
// 0). An item is a specification code (an XDR int) and the value as an element. route() writes
// the whole form; on a decoding stream it reads the items that follow the header, which
// Element::route_decode has read.
#include <atomic>

#include "qm/Context.h"
#include "qm/ContextAlloc.h"
#include "qm/ElementKinds.h"
#include "qm/Log.h"
#include "qm/Stream.h"

namespace {

// Constant-initialised, so that registrations made during static initialisation find it ready.
std::atomic<ContextAllocFcn> context_makers[QM_MAX_SUB_TYPE + 1];

const char* const kDecodeLabel = "virtual int Context::decode(QM_Specification, QmStream&)";

}  // namespace

ContextAllocFcn register_context_alloc(int sub_type, ContextAllocFcn maker) {
  if (sub_type < 0 || sub_type > QM_MAX_SUB_TYPE) return nullptr;
  return context_makers[sub_type].exchange(maker);
}

ContextAllocFcn context_alloc_for(int sub_type) {
  if (sub_type < 0 || sub_type > QM_MAX_SUB_TYPE) return nullptr;
  return context_makers[sub_type].load();
}

Context* Context::allocate_context(int sub_type) {
  ContextAllocFcn maker = context_alloc_for(sub_type);
  if (maker != nullptr) return maker();
  if (sub_type == 17) return new Context;
  return nullptr;
}

int Context::route(QmStream& stream) {
  if (stream.isEncoding()) {
    int code = type();
    if (!stream.route(code)) return 0;
    if (code == 17) {
      int sub = sub_type();
      if (!stream.route(sub)) return 0;
    }
    if (!encode(stream)) return 0;
    int end = 0;
    return stream.route(end);
  }
  if (!stream.isDecoding()) return 1;
  for (;;) {
    if (stream.items_end_here(this)) return 1;
    int code = 0;
    if (!stream.route(code)) return stream.items_ended_with_record(this);
    if (code == 0) return 1;
    if (!decode(code, stream)) return 0;
  }
}

int Context::encode(QmStream&) { return 1; }

int Context::decode(QM_Specification code, QmStream& stream) {
  Element* value = nullptr;
  if (!Element::route_decode(stream, value)) return 0;
  if (stream.held_items_target() == this) {
    stream.hold_item(code, value);
    return 1;
  }
  // A shared value lives through insert (which frees values, and never a shared object) and
  // goes away afterwards unless the object took a reference on it.
  auto* shared = value != nullptr ? value->as_context() : nullptr;
  if (shared != nullptr) shared->get_ref(kDecodeLabel);
  insert(code, value);
  if (shared != nullptr) shared->rel_ref(kDecodeLabel);
  return 1;
}

Element* Context::fetch(QM_Specification) { return nullptr; }

int Context::route_variable(QmStream& stream, QM_Specification code) {
  if (stream.isDecoding()) return decode(code, stream);
  if (!stream.isEncoding()) return 1;
  int item = code;
  if (!stream.route(item)) return 0;
  Element* value = fetch(code);
  int ok = stream.route(value);
  if (value != nullptr) value->deallocate();
  return ok;
}
