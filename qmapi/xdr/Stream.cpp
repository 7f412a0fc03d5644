/*
 * Moves values in XDR form over a record-marked connection, over datagrams or through a datum in
 * memory. NetStream makes the XDR calls on one handle, whose direction decides whether a route()
 * call writes or reads. NetRecordStream sets that handle up for its kind and moves the bytes
 * through its FileDesc; a sender closes a message with endofrecord(), and a receiver calls
 * skiprecord() to get to the next one. QmStream adds elements, a nesting limit and a stack of
 * frames that hold decoded items until a live object can take them all.
 */
#include "qm/Stream.h"

#include <rpc/xdr.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "qm/ElementKinds.h"
#include "qm/FileDesc.h"
#include "qm/Log.h"
#include "util/SimpleVector.h"

// ---- The 64-bit routine and the memory encoder ------------------------------------------------

int qm_linux_xdr_int64_t(XDR* xdrs, long long* value) {
  // The high word travels first: 4294967298, which is 2^32 + 2, goes out as 1 and then 2. The
  // unsigned type keeps the shift of a negative value well defined.
  unsigned long long bits = static_cast<unsigned long long>(*value);
  u_int high = static_cast<u_int>(bits >> 32);
  u_int low = static_cast<u_int>(bits & 0xffffffffULL);
  if (!xdr_u_int(xdrs, &high) || !xdr_u_int(xdrs, &low)) return 0;
  if (xdrs->x_op == XDR_DECODE) {
    *value = static_cast<long long>((static_cast<unsigned long long>(high) << 32) | low);
  }
  return 1;
}

namespace {

// Encoding into a datum whose bytes grow with realloc. x_private is the datum; x_handy the bytes
// allocated.
bool_t grow_to(XDR* xdrs, u_int more) {
  // The sum is formed in 64 bits so that it cannot wrap before the limit is tested. Capacity
  // doubles from at least 256: with 200 bytes used of 256, 100 more need 300 and the block grows
  // to 512.
  datum* d = static_cast<datum*>(xdrs->x_private);
  unsigned long long wanted = static_cast<unsigned long long>(d->dsize) + more;
  if (wanted > static_cast<unsigned long long>(QM_MAX_WIRE_DATUM)) return FALSE;
  if (wanted <= xdrs->x_handy) return TRUE;
  unsigned long long size = xdrs->x_handy < 256 ? 256 : xdrs->x_handy;
  while (size < wanted) size *= 2;
  if (size > static_cast<unsigned long long>(QM_MAX_WIRE_DATUM)) size = QM_MAX_WIRE_DATUM;
  // realloc leaves the old block alone when it fails, so dptr is replaced only after success and
  // the datum stays usable.
  void* bytes = std::realloc(d->dptr, size);
  if (bytes == nullptr) return FALSE;
  d->dptr = static_cast<char*>(bytes);
  xdrs->x_handy = static_cast<u_int>(size);
  return TRUE;
}

bool_t memory_putbytes(XDR* xdrs, const char* bytes, u_int length) {
  // An empty write allocates nothing, so a datum that was null stays null.
  if (length == 0) return TRUE;
  if (!grow_to(xdrs, length)) return FALSE;
  datum* d = static_cast<datum*>(xdrs->x_private);
  std::memcpy(d->dptr + d->dsize, bytes, length);
  d->dsize += static_cast<int>(length);
  return TRUE;
}

// XDR hands over a long, but one XDR unit is 4 bytes: the low 32 bits go out in network byte
// order.
bool_t memory_putlong(XDR* xdrs, const long* value) {
  uint32_t word = htonl(static_cast<uint32_t>(*value));
  return memory_putbytes(xdrs, reinterpret_cast<const char*>(&word), 4);
}

bool_t memory_getlong(XDR*, long*) { return FALSE; }
bool_t memory_getbytes(XDR*, char*, u_int) { return FALSE; }
u_int memory_getpos(XDR* xdrs) { return static_cast<u_int>(static_cast<datum*>(xdrs->x_private)->dsize); }
bool_t memory_setpos(XDR*, u_int) { return FALSE; }
// A null result makes XDR routines fall back to putlong and putbytes, which can grow the datum. An
// inline pointer would go stale when realloc moves the block.
int32_t* memory_inline(XDR*, u_int) { return nullptr; }
void memory_destroy(XDR*) {}
bool_t memory_control(XDR*, int, void*) { return FALSE; }

const struct __rpc_xdr::xdr_ops memory_encode_ops = {
    memory_getlong, memory_putlong, memory_getbytes, memory_putbytes, memory_getpos,
    memory_setpos,  memory_inline,  memory_destroy,  memory_control,
};

// Clearing x_ops marks the handle as destroyed, so a second call does nothing and a new create
// call can reuse the XDR.
void destroy_handle(XDR* xdrs) {
  if (xdrs->x_ops != nullptr && xdrs->x_ops->x_destroy != nullptr) xdrs->x_ops->x_destroy(xdrs);
  xdrs->x_ops = nullptr;
}

}  // namespace

// ---- NetStream --------------------------------------------------------------------------------

NetStream::NetStream() : xdrs_(new XDR) { std::memset(xdrs_, 0, sizeof(XDR)); }

NetStream::~NetStream() { delete xdrs_; }

void NetStream::set_direction(int direction) {
  direction_ = direction;
  xdrs_->x_op = static_cast<xdr_op>(direction);
}

int NetStream::route(int& value) { return xdr_int(xdrs_, &value) ? 1 : 0; }

int NetStream::route(unsigned int& value) { return xdr_u_int(xdrs_, &value) ? 1 : 0; }

int NetStream::route(long long& value) { return qm_linux_xdr_int64_t(xdrs_, &value); }

int NetStream::route(unsigned long long& value) {
  long long bits = static_cast<long long>(value);
  if (!qm_linux_xdr_int64_t(xdrs_, &bits)) return 0;
  value = static_cast<unsigned long long>(bits);
  return 1;
}

int NetStream::route(double& value) { return xdr_double(xdrs_, &value) ? 1 : 0; }

// A string is a length word, the bytes and zero padding up to a multiple of 4: "abc" takes 4 + 3 +
// 1 = 8 bytes.
int NetStream::route(string& value) {
  if (isEncoding()) {
    u_int length = static_cast<u_int>(value.length());
    if (!xdr_u_int(xdrs_, &length)) return 0;
    return xdr_opaque(xdrs_, const_cast<char*>(value.chars()), length) ? 1 : 0;
  }
  if (!isDecoding()) return 1;
  u_int length = 0;
  if (!xdr_u_int(xdrs_, &length)) return 0;
  // The length is checked before it sizes an allocation, and value keeps its old text on failure.
  if (length > static_cast<u_int>(QM_MAX_WIRE_STRING) || !can_hold(length, 1)) return 0;
  char* text = new (std::nothrow) char[length + 1];
  if (text == nullptr) return 0;
  int ok = xdr_opaque(xdrs_, text, length) ? 1 : 0;
  if (ok) {
    text[length] = '\0';
    value = text;
  }
  delete[] text;
  return ok;
}

// The bytes travel without a length or padding, and decoding takes whatever is left of the record.
// A datum must therefore be the last thing in its message.
int NetStream::route(datum* value) {
  if (value == nullptr) return 0;
  if (isEncoding()) {
    if (value->dsize < 0) return 0;
    if (value->dsize == 0) return 1;
    return XDR_PUTBYTES(xdrs_, value->dptr, static_cast<u_int>(value->dsize)) ? 1 : 0;
  }
  if (!isDecoding()) return 1;
  return read_datum(value, QM_MAX_WIRE_DATUM) == 1 ? 1 : 0;
}

// Returns 1 when the rest of the record was read, -1 when it is longer than most, and 0 on other
// failures. value stays null and empty unless bytes arrived, and the caller then owns the
// malloc'ed block. An empty rest is a success.
int NetStream::read_datum(datum* value, long long most) {
  if (value == nullptr || !isDecoding()) return 0;
  value->dptr = nullptr;
  value->dsize = 0;
  if (most < 0 || most > QM_MAX_WIRE_DATUM) most = QM_MAX_WIRE_DATUM;
  long long size = 0;
  long long capacity = 0;
  char* bytes = nullptr;
  // Take whatever the buffer holds in large pieces; when it is empty, one byte through the
  // ordinary read refills it, or fails at the end of the record. The bytes grow only with what
  // has arrived: no length a peer claims (a record fragment's header) is allocated ahead.
  u_int piece = 4096;
  for (;;) {
    // At the limit one more byte is tried to tell an exact fit from an overrun: with most at 10, a
    // record of 10 bytes passes and one of 11 gives -1.
    if (size == most) {
      char probe;
      if (XDR_GETBYTES(xdrs_, &probe, 1)) {
        std::free(bytes);  // longer than the limit: refused
        return -1;
      }
      break;
    }
    long long left_to_limit = most - size;
    if (piece > left_to_limit) piece = static_cast<u_int>(left_to_limit);
    if (capacity - size < piece) {
      long long grown = capacity < 4096 ? 4096 : capacity * 2;
      while (grown - size < piece) grown *= 2;
      // Capping at most still leaves room, because piece has been cut to what remains below the
      // limit.
      if (grown > most) grown = most;
      char* more = static_cast<char*>(std::realloc(bytes, static_cast<size_t>(grown)));
      if (more == nullptr) {
        std::free(bytes);
        return 0;
      }
      bytes = more;
      capacity = grown;
    }
    // An inline read succeeds only if the whole piece is already buffered, so the size is halved
    // until it fits. With 100 bytes buffered, pieces of 64, 32 and 4 are taken before the
    // single-byte read.
    int32_t* inline_bytes = XDR_INLINE(xdrs_, piece);
    if (inline_bytes != nullptr) {
      std::memcpy(bytes + size, inline_bytes, piece);
      size += piece;
      continue;
    }
    if (piece > 1) {
      piece /= 2;
      continue;
    }
    if (!XDR_GETBYTES(xdrs_, bytes + size, 1)) break;
    size += 1;
    // The single byte may have refilled the buffer, so large pieces are worth trying again.
    piece = 4096;
  }
  // The bytes stopped because the connection ended, not the record: what came is not the datum.
  if (failed()) {
    std::free(bytes);
    return 0;
  }
  if (size == 0) {
    std::free(bytes);
    return 1;
  }
  value->dptr = bytes;
  value->dsize = static_cast<int>(size);
  return 1;
}

int NetStream::endofrecord(int) { return 1; }

int NetStream::skiprecord() { return 1; }

// ---- NetRecordStream --------------------------------------------------------------------------

NetRecordStream::NetRecordStream(FileDesc* fd, Kind kind) : kind_(kind == DATAGRAM ? DATAGRAM : RECORD), fd_(fd) {
  std::memset(&peer_, 0, sizeof(peer_));
  if (kind_ == DATAGRAM) {
    datagram_ = static_cast<char*>(std::malloc(kDatagramSize));
    // Without a buffer the stream is marked failed, and reset_datagram sets up an empty handle so
    // that later routes fail instead of touching null memory.
    if (datagram_ == nullptr) failed_ = 1;
    reset_datagram(ENCODE, kDatagramSize);
    return;
  }
  // The record handle serves both directions and gets this object as its callback argument, so the
  // stream must stay at the same address while the handle lives.
  xdrrec_create(xdrs_, kRecordBufferSize, kRecordBufferSize, this, read_callback, write_callback);
  NetStream::set_direction(ENCODE);
}

NetRecordStream::NetRecordStream(datum* buffer, int direction) : kind_(MEMORY), memory_(buffer) {
  std::memset(&peer_, 0, sizeof(peer_));
  set_direction(direction);
}

NetRecordStream::~NetRecordStream() {
  // The handle goes first, while the datagram buffer and FileDesc it may refer to still exist. The
  // XDR memory itself is freed afterwards by the base class.
  destroy_handle(xdrs_);
  std::free(datagram_);
  delete fd_;
}

void NetRecordStream::reset_datagram(int direction, unsigned size) {
  destroy_handle(xdrs_);
  if (datagram_ == nullptr) {
    xdrmem_create(xdrs_, nullptr, 0, static_cast<xdr_op>(direction));
    return;
  }
  // Remembers how many bytes were received, which remaining() needs; the handle alone gives only
  // the position. Encoding has nothing to read, so it stores 0.
  datagram_size_ = direction == DECODE ? size : 0;
  xdrmem_create(xdrs_, datagram_, size, static_cast<xdr_op>(direction));
}

void NetRecordStream::set_direction(int direction) {
  // Repeating the current direction must not rebuild the handle; that would rewind a memory decode
  // to its start or discard a half-written datagram. A record handle only has its x_op changed, so
  // it needs no such test.
  if (kind_ != RECORD && direction == direction_ && xdrs_->x_ops != nullptr) return;
  direction_ = direction;
  if (kind_ == RECORD) {
    NetStream::set_direction(direction);
    return;
  }
  if (kind_ == DATAGRAM) {
    // A datagram being read stays readable; a new encode starts an empty datagram.
    if (direction == ENCODE) {
      reset_datagram(ENCODE, kDatagramSize);
    } else {
      reset_datagram(direction, 0);
    }
    return;
  }
  // Memory: encoding appends to the datum, decoding reads it from the start.
  destroy_handle(xdrs_);
  if (memory_ == nullptr) {
    xdrmem_create(xdrs_, nullptr, 0, static_cast<xdr_op>(direction));
    return;
  }
  if (direction == ENCODE) {
    xdrs_->x_op = XDR_ENCODE;
    xdrs_->x_ops = &memory_encode_ops;
    xdrs_->x_private = memory_;
    // The existing bytes count as the whole capacity, so the first append goes through realloc.
    // The datum's block must therefore come from malloc.
    xdrs_->x_handy = static_cast<u_int>(memory_->dsize > 0 ? memory_->dsize : 0);
    if (memory_->dsize < 0 || memory_->dptr == nullptr) memory_->dsize = 0;
    return;
  }
  u_int size = memory_->dptr != nullptr && memory_->dsize > 0 ? static_cast<u_int>(memory_->dsize) : 0;
  xdrmem_create(xdrs_, memory_->dptr, size, static_cast<xdr_op>(direction));
}

// xdrrec calls this to refill its buffer. End of input is reported as -1 like an error, and
// failed_ stays set, so later reads fail at once and failed() can tell a lost connection from the
// end of a record.
int NetRecordStream::read_callback(void* handle, void* buffer, int length) {
  auto* self = static_cast<NetRecordStream*>(handle);
  if (self->failed_ || self->fd_ == nullptr || length <= 0) return -1;
  int n = self->fd_->read(buffer, static_cast<unsigned>(length));
  if (n > 0) return n;
  // errno is saved before logging, which could change it.
  int err = n == 0 ? 0 : errno;
  self->failed_ = 1;
  dprintfx(D_STREAM, 0, "%s: reading fd %d failed: %s.\n", "int NetRecordStream::read_callback(void*, void*, int)",
           self->fd_->fd(), n == 0 ? "end of input" : std::strerror(err));
  return -1;
}

int NetRecordStream::write_callback(void* handle, void* buffer, int length) {
  auto* self = static_cast<NetRecordStream*>(handle);
  if (self->failed_ || self->fd_ == nullptr || length < 0) return -1;
  int n = self->fd_->write(buffer, static_cast<unsigned>(length));
  // FileDesc::write returns the full length or -1, so any other result means the record on the
  // wire is incomplete and the stream must not be used further.
  if (n == length) return n;
  int err = errno;
  self->failed_ = 1;
  dprintfx(D_STREAM, 0, "%s: writing fd %d failed: %s.\n", "int NetRecordStream::write_callback(void*, void*, int)",
           self->fd_->fd(), std::strerror(err));
  return -1;
}

int NetRecordStream::get_fd() const { return fd_ == nullptr ? -1 : fd_->fd(); }

int NetRecordStream::read(void* buffer, unsigned length) { return fd_ == nullptr ? -1 : fd_->read(buffer, length); }

int NetRecordStream::write(void* buffer, unsigned length) { return fd_ == nullptr ? -1 : fd_->write(buffer, length); }

int NetRecordStream::send(void* buffer, unsigned length) { return fd_ == nullptr ? -1 : fd_->send(buffer, length, 0); }

int NetRecordStream::recvfrom(void* buffer, unsigned length) {
  if (fd_ == nullptr) return -1;
  socklen_t size = sizeof(peer_);
  int n = fd_->recvfrom(buffer, length, 0, reinterpret_cast<struct sockaddr*>(&peer_), &size);
  // The sender's address is kept only after a successful receive, and a following sendto() answers
  // that sender.
  if (n >= 0) peer_length_ = size;
  return n;
}

int NetRecordStream::sendto(void* buffer, unsigned length) {
  if (fd_ == nullptr) return -1;
  return fd_->sendto(buffer, length, 0, reinterpret_cast<const struct sockaddr*>(&peer_), peer_length_);
}

// The caller takes over the FileDesc. The stream then has no descriptor, so its reads and writes
// return -1 and get_fd() gives -1.
FileDesc* NetRecordStream::detachFileDesc() {
  FileDesc* fd = fd_;
  fd_ = nullptr;
  return fd;
}

void NetRecordStream::set_peer_address(const struct sockaddr* address, socklen_t length) {
  // A null or oversized address clears the peer, after which endofrecord() uses send() on a
  // connected socket instead of sendto().
  if (address == nullptr || length > sizeof(peer_)) {
    peer_length_ = 0;
    return;
  }
  std::memcpy(&peer_, address, length);
  peer_length_ = length;
}

int NetRecordStream::endofrecord(int flush) {
  dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "int NetStream::endofrecord(int)", get_fd());
  if (kind_ == MEMORY) return 1;
  if (kind_ == RECORD) {
    if (failed_) return 0;
    // Without flush the finished record may stay in the buffer and go out together with later
    // ones; a sender that waits for a reply has to flush.
    return xdrrec_endofrecord(xdrs_, flush ? TRUE : FALSE) ? 1 : 0;
  }
  if (!isEncoding() || fd_ == nullptr || datagram_ == nullptr) return 0;
  // The position in the handle is the number of bytes encoded, and they go out as one datagram.
  // The buffer is reset even when sending fails, so the next message starts empty.
  unsigned size = XDR_GETPOS(xdrs_);
  int n = peer_length_ > 0 ? sendto(datagram_, size) : send(datagram_, size);
  reset_datagram(ENCODE, kDatagramSize);
  return n == static_cast<int>(size) ? 1 : 0;
}

int NetRecordStream::skiprecord() {
  if (kind_ == MEMORY) return 1;
  if (kind_ == RECORD) {
    if (failed_) return 0;
    return xdrrec_skiprecord(xdrs_) ? 1 : 0;
  }
  // For datagrams, skipping means receiving the next one over the old contents. After a failure
  // the handle is left empty, so stale bytes cannot be decoded.
  if (fd_ == nullptr || datagram_ == nullptr) return 0;
  int n = recvfrom(datagram_, kDatagramSize);
  if (n < 0) {
    reset_datagram(DECODE, 0);
    return 0;
  }
  reset_datagram(DECODE, static_cast<unsigned>(n));
  return 1;
}

// Gives the unread bytes when decoding a datagram or memory. -1 means unknown: a record stream
// cannot tell how much is still to come.
long long NetRecordStream::remaining() const {
  if (kind_ == RECORD || xdrs_->x_ops == nullptr) return -1;
  if (!isDecoding()) return -1;
  unsigned size = kind_ == DATAGRAM ? datagram_size_
                                    : (memory_ != nullptr && memory_->dsize > 0 ? static_cast<unsigned>(memory_->dsize) : 0);
  unsigned position = XDR_GETPOS(xdrs_);
  return position >= size ? 0 : static_cast<long long>(size - position);
}

// ---- QmStream ---------------------------------------------------------------------------------

struct QmStream::HeldFrame {
  Element* target;
  int bare;
  std::vector<HeldItem> items;
  HeldFrame* outer;
};

QmStream::QmStream(FileDesc* fd, Kind kind) : NetRecordStream(fd, kind) {}

QmStream::QmStream(datum* buffer, int direction) : NetRecordStream(buffer, direction) {}

QmStream::~QmStream() {
  // Frames are ended by the decodes that began them; none should remain.
  while (frames_ != nullptr) {
    int count = 0;
    HeldItem* items = end_held_items(count);
    // Held values belong to the frame until they are handed over, so leftovers are released with
    // it.
    for (int i = 0; i < count; ++i) release_decoded(items[i].value);
    delete[] items;
  }
}

// A const pointer cannot receive a new element, so this overload refuses to decode. Null is
// written as the code -1, which decode_new turns back into a null element.
int QmStream::route(Element* const& element) {
  if (!isEncoding()) return isDecoding() ? 0 : 1;
  if (element == nullptr) {
    int null_code = -1;
    return NetStream::route(null_code);
  }
  return element->route(*this);
}

int QmStream::route(GenericVector& vector) { return vector.route(*this); }

int QmStream::wants(int code) const {
  // With no list set, each code is wanted.
  if (wanted_ == nullptr) return 1;
  return wanted_->find(code) ? 1 : 0;
}

// A refused level is not counted, so leave_element() must be called only after a result of 1.
int QmStream::enter_element() {
  if (depth_ >= QM_MAX_ELEMENT_DEPTH) return 0;
  ++depth_;
  return 1;
}

int QmStream::begin_held_items(Element* target, int bare) {
  frames_ = new HeldFrame{target, bare, {}, frames_};
  return 1;
}

Element* QmStream::held_items_target() const { return frames_ == nullptr ? nullptr : frames_->target; }

void QmStream::hold_item(int code, Element* value) {
  // With no frame open there is nobody to take the value later, so it is released here and does
  // not leak.
  if (frames_ == nullptr) {
    release_decoded(value);
    return;
  }
  frames_->items.push_back(HeldItem{code, value});
}

// Pops the innermost frame. The caller receives the array, to be freed with delete[], and the
// values in it; with no items the result is null and count is 0.
QmStream::HeldItem* QmStream::end_held_items(int& count) {
  count = 0;
  if (frames_ == nullptr) return nullptr;
  HeldFrame* frame = frames_;
  frames_ = frame->outer;
  count = static_cast<int>(frame->items.size());
  HeldItem* items = count > 0 ? new HeldItem[count] : nullptr;
  for (int i = 0; i < count; ++i) items[i] = frame->items[i];
  delete frame;
  return items;
}

// Bare items have no end code, so in memory they end where the bytes do. The target test keeps
// this from applying to a nested context, whose items still end with 0.
int QmStream::items_end_here(const Element* object) const {
  if (frames_ == nullptr || frames_->target != object || !frames_->bare) return 0;
  return kind() == MEMORY && remaining() == 0 ? 1 : 0;
}

// Context::route asks this after a code could not be read. For bare items on a record stream that
// is the normal end, provided the connection has not failed; otherwise the 0 makes the decode
// fail.
int QmStream::items_ended_with_record(const Element* object) const {
  if (frames_ == nullptr || frames_->target != object || !frames_->bare) return 0;
  return kind() == RECORD && isDecoding() && !failed() ? 1 : 0;
}
