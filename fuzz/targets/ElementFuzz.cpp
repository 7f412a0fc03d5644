// The element and context decoding of every shared object kind, through route_decode on a
// memory stream. The first byte picks the way in: 0 lets the decoder make whatever the record
// holds; any other value picks one of the kinds a maker is registered for, made first and
// decoded into (a live object, which a failed decode must leave as it was). The second byte is
// the route flag's writer and reader, which choose what the encoders and decoders carry; the rest
// is the record.
#include <vector>

#include "FuzzSupport.h"
#include "ObjectKinds.h"
#include "qm/Context.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  fuzz_kinds::object_kinds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t way = fuzz_support::take_byte(data, size);
  uint8_t sides = fuzz_support::take_byte(data, size);
  datum bytes = {reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<int>(size)};
  QmStream stream(&bytes, NetStream::DECODE);
  stream.setRouteFlag(static_cast<unsigned>(sides) << 24);
  stream.set_peer_version(QM_PROTOCOL_VERSION);
  Element* element = nullptr;
  if (way != 0) {
    const std::vector<int>& made = fuzz_kinds::object_kinds();
    element = Context::allocate_context(made[(way - 1) % made.size()]);
    if (auto* object = dynamic_cast<Context*>(element)) object->get_ref("fuzz");
  }
  Element::route_decode(stream, element);
  if (auto* object = dynamic_cast<Context*>(element); object != nullptr && way != 0) {
    object->rel_ref("fuzz");
  } else {
    release_decoded(element);
  }
  return 0;
}
