/*
 * Moves a transaction header over a stream and yields the bytes its credential signs. Both use the
 * same field routine, so the signed bytes keep the wire order, and the credential itself stays
 * outside them.
 */
#include "qm/TransActionHeader.h"

#include <cstdlib>

#include "qm/Stream.h"

namespace {

// The six signed fields, in wire order, in the stream's direction.
int route_signed_fields(NetStream& stream, TransActionHeader& header) {
  return stream.route(header.magic) && stream.route(header.version) && stream.route(header.route_flag) &&
         stream.route(header.sender) && stream.route(header.sender_kind) && stream.route(header.issue_time);
}

}  // namespace

int TransActionHeader::route(NetStream& stream) {
  return route_signed_fields(stream, *this) && stream.route(credential);
}

MungeCredential::Bytes TransActionHeader::signed_fields() const {
  datum buffer = {nullptr, 0};
  MungeCredential::Bytes bytes;
  {
    NetRecordStream memory(&buffer, NetStream::ENCODE);
    // Routing takes a header it may write to, hence the copy.
    TransActionHeader copy = *this;
    if (route_signed_fields(memory, copy)) {
      const unsigned char* start = reinterpret_cast<const unsigned char*>(buffer.dptr);
      bytes.assign(start, start + buffer.dsize);
    }
  }
  // Freed only after the stream that points to it is gone.
  std::free(buffer.dptr);
  return bytes;
}
