// The record-marking stream over a descriptor: fragment headers, their lengths and the
// last-fragment bit, records cut short by the end of the input. The input is the byte stream a
// peer sent, read back from a file; each record is read a different way in turn (words until the
// record ends, a bounded datum, the whole record as a datum, a string and an element), as the
// listeners and transactions read them.
#include <fcntl.h>

#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/FileDesc.h"
#include "qm/Stream.h"

namespace {

void read_record(QmStream& stream, int way) {
  switch (way % 4) {
    case 0: {
      int word = 0;
      for (int i = 0; i < 4096 && stream.route(word); ++i) {
      }
      break;
    }
    case 1: {
      datum bytes = {nullptr, 0};
      if (stream.read_datum(&bytes, 4096) == 1) free(bytes.dptr);
      break;
    }
    case 2: {
      datum bytes = {nullptr, 0};
      if (stream.route(&bytes)) free(bytes.dptr);
      break;
    }
    default: {
      string text;
      long long number = 0;
      if (!stream.route(text) || !stream.route(number)) break;
      Element* element = nullptr;
      if (Element::route_decode(stream, element)) release_decoded(element);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::scratch() + "/records";
  if (!fuzz_support::write_file(path, data, size)) abort();
  FileDesc* file = FileDesc::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file == nullptr) abort();
  QmStream stream(file);
  stream.decode();
  stream.set_peer_version(QM_PROTOCOL_VERSION);
  for (int record = 0; record < 64 && !stream.failed(); ++record) {
    if (!stream.skiprecord()) break;
    read_record(stream, record);
  }
  return 0;
}
