// The XDR streams every transaction record travels on: NetStream, NetRecordStream and QmStream.
//
// NetStream holds one XDR handle and routes the scalar types, strings and opaque buffers through
// the C library's XDR routines in the stream's direction (encode, decode or free). Routing answers
// 1 on success and 0 on failure; a failure says nothing more than that.
//
// NetRecordStream is one of three kinds, fixed at construction:
//  - a record stream over a descriptor (socket, pipe): record-marked XDR with 4096-byte buffers.
//    endofrecord() ends the record being written; a reader calls skiprecord() before each record
//    it reads (it moves to the start of the next one, past what is left of the current one).
//    Waiting for the peer is bounded by the I/O time-out (FileDesc); a time-out, an I/O error or
//    the peer's close fails the stream for good (failed()).
//  - a datagram stream over a datagram socket: one datagram is one record of at most 64 KiB.
//    endofrecord() sends the record to the peer address (or on the connected socket);
//    skiprecord() receives the next datagram and records its sender as the peer address.
//  - a memory stream over a datum: encoding appends to the datum's bytes (which grow with
//    realloc; the caller frees them with free()), decoding reads the datum's bytes. It holds one
//    record; endofrecord() and skiprecord() only answer 1. It has no socket.
// Memory and datagram streams know how many bytes of the current record are left (remaining());
// decoders use it to refuse counts that the record cannot hold before they allocate anything.
//
// QmStream adds what the element encoders need: routing of elements and vectors, the route-flag
// word, the wanted-codes list, the three words that context lists keep on the stream, and the
// bookkeeping of one element decode (nesting depth, items held back for a live object).
//
// The routing operations that templates call (the scalar routes, direction, remaining) are
// virtual or inline, so code that instantiates them links nothing of this library until it
// makes a stream.
//
// Ownership: a descriptor stream owns its FileDesc and deletes it (closing the descriptor) unless
// detachFileDesc() handed it back. A memory stream never owns its datum. A stream is used by one
// thread at a time.
#ifndef QM_STREAM_H
#define QM_STREAM_H

#include <gdbm.h>  // datum {dptr, dsize}: the dbm library's buffer, shared with the spool
#include <sys/socket.h>
#include <sys/types.h>

#include "qm/String.h"
#include "qm/Version.h"  // QM_PROTOCOL_VERSION, the version every program speaks

struct __rpc_xdr;
typedef struct __rpc_xdr XDR;

class Element;
class FileDesc;
class GenericVector;
template <class T>
class Vector;

// The library's 64-bit routine: a signed 64-bit integer as 8 bytes, big-endian.
int qm_linux_xdr_int64_t(XDR* xdrs, long long* value);

// Decoding limits on what a peer may ask the receiver to allocate.
constexpr int QM_MAX_WIRE_COUNT = 1000000;         // elements of one vector, array or list
constexpr int QM_MAX_WIRE_STRING = 1000000;        // bytes of one string
constexpr long long QM_MAX_WIRE_DATUM = 1LL << 30;  // bytes of one opaque buffer
constexpr int QM_MAX_ELEMENT_DEPTH = 64;           // elements nested inside one another

class NetStream {
 public:
  // The directions, with the values of the C library's xdr_op.
  enum { ENCODE = 0, DECODE = 1, FREE = 2 };

  virtual ~NetStream();
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;

  XDR* xdrs() const { return xdrs_; }

  void encode() { set_direction(ENCODE); }
  void decode() { set_direction(DECODE); }
  void free_direction() { set_direction(FREE); }
  int direction() const { return direction_; }
  int isEncoding() const { return direction() == ENCODE; }
  int isDecoding() const { return direction() == DECODE; }

  // 1 on success, 0 on failure, in the stream's direction. The 64-bit forms travel as 8 bytes
  // big-endian. A string is its length and bytes (at most QM_MAX_WIRE_STRING on decode); on
  // decode a failure leaves the string as it was.
  virtual int route(int& value);
  virtual int route(unsigned int& value);
  virtual int route(long long& value);
  virtual int route(unsigned long long& value);
  virtual int route(double& value);
  virtual int route(string& value);
  // Encoding writes the bytes as they are (no length, no padding). Decoding reads the rest of the
  // current record into new bytes (malloc; the caller frees them with free()) as they arrive, at
  // most QM_MAX_WIRE_DATUM; the datum's old bytes are not freed. A failure (also a record that the
  // connection's end cuts short) leaves the datum empty.
  virtual int route(datum* value);
  // The decoding of route(datum*) with a bound of the caller's (at most QM_MAX_WIRE_DATUM): 1
  // read, 0 failed, -1 the record holds more than most bytes (nothing is kept; the rest of the
  // record is left for the next skiprecord). The datum stays empty unless 1.
  int read_datum(datum* value, long long most);

  // Ends the record being written; flush nonzero sends it at once. Traced under D_STREAM.
  virtual int endofrecord(int flush);
  // Moves to the start of the next record.
  virtual int skiprecord();
  virtual void post_ready() {}
  // The stream's descriptor, -1 without one.
  virtual int get_fd() const { return -1; }
  // Nonzero once the stream cannot go on (a record stream's I/O error, time-out or peer's close);
  // a read that ran into it is a failure, not the end of a record.
  virtual int failed() const { return 0; }

  // Bytes left in the current record when the stream knows them, else -1.
  virtual long long remaining() const { return -1; }
  // Whether the remaining record can hold count items of at least min_bytes each on the wire;
  // always true when the stream does not know what remains.
  int can_hold(long long count, long long min_bytes) const {
    long long left = remaining();
    if (left < 0) return 1;
    if (count < 0) return 0;
    return count * min_bytes <= left ? 1 : 0;
  }

 protected:
  NetStream();
  // Sets the handle's direction; every change of direction goes through here.
  virtual void set_direction(int direction);

  XDR* xdrs_;
  // The handle's direction, kept beside it so that the inline tests need nothing of the C
  // library (the vector templates use them).
  int direction_ = ENCODE;
};

// The identity of the peer of a connection, filled by the transaction layer from the peer's
// credential; known is 0 until then.
struct PeerIdentity {
  int known = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // The kernel's process id of a Unix-domain sender (SO_PEERCRED: the process that connected);
  // 0 over TCP and UDP, where no process is known.
  pid_t pid = 0;
  string user;
  string machine;
};

class NetRecordStream : public NetStream {
 public:
  enum Kind { RECORD = 0, DATAGRAM = 1, MEMORY = 2 };
  static constexpr unsigned kRecordBufferSize = 4096;
  static constexpr unsigned kDatagramSize = 64 * 1024;

  // A record stream (RECORD) or a datagram stream (DATAGRAM) over a descriptor, which the stream
  // owns from now on; it starts encoding.
  explicit NetRecordStream(FileDesc* fd, Kind kind = RECORD);
  // A memory stream over the datum in the given direction (XDR_ENCODE or XDR_DECODE).
  NetRecordStream(datum* buffer, int direction);
  ~NetRecordStream() override;

  Kind kind() const { return kind_; }

  int get_fd() const override;
  // The socket operations on the stream's descriptor: the call's result, or -1 when the
  // stream has no descriptor. recvfrom fills the peer address; sendto sends to it.
  int read(void* buffer, unsigned length);
  int write(void* buffer, unsigned length);
  int send(void* buffer, unsigned length);
  int recvfrom(void* buffer, unsigned length);
  int sendto(void* buffer, unsigned length);

  FileDesc* fileDesc() const { return fd_; }
  // Hands the FileDesc to the caller; the stream then has no descriptor.
  FileDesc* detachFileDesc();

  void set_peer_address(const struct sockaddr* address, socklen_t length);
  const struct sockaddr* peer_address() const { return reinterpret_cast<const struct sockaddr*>(&peer_); }
  socklen_t peer_address_length() const { return peer_length_; }

  int endofrecord(int flush) override;
  int skiprecord() override;
  long long remaining() const override;
  // Nonzero once an I/O error, a time-out or the peer's close ended the stream.
  int failed() const override { return failed_; }

  // The protocol version of the peer, from the header of the record that opened the
  // transaction; 0 until the transaction layer sets it.
  int get_peer_version() const { return peer_version_; }
  void set_peer_version(int version) { peer_version_ = version; }

  // The authenticated peer, filled by the transaction layer; nothing here takes it from a record.
  const string& userName() const { return identity_.user; }
  int isQuarrymillAdministrator() const { return administrator_; }
  void setQuarrymillAdministrator(int administrator) { administrator_ = administrator; }
  const PeerIdentity& getIdentity() const { return identity_; }
  void setIdentity(const PeerIdentity& identity) { identity_ = identity; }

 protected:
  void set_direction(int direction) override;

 private:
  static int read_callback(void* handle, void* buffer, int length);
  static int write_callback(void* handle, void* buffer, int length);
  void reset_datagram(int direction, unsigned size);

  Kind kind_;
  FileDesc* fd_ = nullptr;
  datum* memory_ = nullptr;
  char* datagram_ = nullptr;
  unsigned datagram_size_ = 0;  // bytes of the datagram being read
  int failed_ = 0;
  int peer_version_ = 0;
  int administrator_ = 0;
  PeerIdentity identity_;
  struct sockaddr_storage peer_;
  socklen_t peer_length_ = 0;
};

class QmStream : public NetRecordStream {
 public:
  // The context-list words' value for "no override".
  static constexpr int kNoOverride = 2;

  explicit QmStream(FileDesc* fd, Kind kind = RECORD);
  QmStream(datum* buffer, int direction);
  ~QmStream() override;

  using NetRecordStream::route;
  // An element with its type code (a null element as the code -1). On a decoding stream this
  // cannot store into the pointer: use Element::route_decode.
  virtual int route(Element* const& element);
  virtual int route(GenericVector& vector);

  // The route-flag word: set before an object is routed, it tells encoders and decoders which
  // kinds of daemon write and read the object (bits 28-31 writer, 24-27 reader, 0-23 code).
  unsigned int routeFlag() const { return route_flag_; }
  void setRouteFlag(unsigned int flag) { route_flag_ = flag; }

  // The wanted-codes list: when set, objects write only the items it names and their identifying
  // items. Not owned; null means every item.
  Vector<int>* specificationVector() const { return wanted_; }
  void setSpecificationVector(Vector<int>* wanted) { wanted_ = wanted; }
  // 1 when there is no list or the list names the code.
  int wants(int code) const;

  // The element filter: when set, context lists write only the elements it passes (a command that
  // routes part of an object, such as some steps of a job, sets it for the object's write). Not
  // owned; null passes every element.
  typedef int (*ElementFilter)(void* data, Element* element);
  void setElementFilter(ElementFilter filter, void* data) {
    filter_ = filter;
    filter_data_ = data;
  }
  int passes(Element* element) const { return filter_ == nullptr || filter_(filter_data_, element); }

  // Context lists: the update mode (0 replace, 1 update), and the list-option and delete-on-clear
  // overrides (kNoOverride, or the value 0 or 1 sent in place of the list's own flag).
  int update_mode() const { return update_mode_; }
  void set_update_mode(int mode) { update_mode_ = mode; }
  int list_option_override() const { return list_option_override_; }
  void set_list_option_override(int value) { list_option_override_ = value; }
  int delete_on_clear_override() const { return delete_on_clear_override_; }
  void set_delete_on_clear_override(int value) { delete_on_clear_override_ = value; }

  // Nesting of element decodes: enter answers 0 (and changes nothing) beyond
  // QM_MAX_ELEMENT_DEPTH.
  int enter_element();
  void leave_element() { --depth_; }
  int element_depth() const { return depth_; }

  // Items decoded for a live object are held back until its whole element has arrived. A frame
  // names the object being decoded into; Context::decode holds an item back when the innermost
  // frame is its own object.
  struct HeldItem {
    int code;
    Element* value;
  };
  // bare: the items came without the type, sub_type and end code, so they may end with a memory
  // buffer (a partial encode writes its items bare into a buffer).
  int begin_held_items(Element* target, int bare);
  Element* held_items_target() const;
  void hold_item(int code, Element* value);
  // Ends the innermost frame and hands its items to the caller in arrival order; count is set to
  // their number. The caller owns the returned array (delete[]).
  HeldItem* end_held_items(int& count);
  // 1 when the items of object may end here without an end code: object is being decoded into
  // from bare items (the innermost frame) and a memory stream has no bytes left.
  int items_end_here(const Element* object) const;
  // 1 when an item code of such bare items could not be read because the record ended (a record
  // stream that has not failed): the start daemon's change report ends with its record.
  int items_ended_with_record(const Element* object) const;

 private:
  struct HeldFrame;
  unsigned int route_flag_ = 0;
  Vector<int>* wanted_ = nullptr;
  ElementFilter filter_ = nullptr;
  void* filter_data_ = nullptr;
  int update_mode_ = 0;
  int list_option_override_ = kNoOverride;
  int delete_on_clear_override_ = kNoOverride;
  int depth_ = 0;
  HeldFrame* frames_ = nullptr;
};

#endif
