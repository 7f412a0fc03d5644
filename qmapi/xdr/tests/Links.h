// Stream pairs over real transports for the stream tests: a writer and a reader joined by a
// socketpair, TCP on loopback, a memory buffer, a UDP datagram or a Unix datagram socket.
//
// The writer encodes one record, send() ends it; receive() makes the reader ready to decode that
// record. Ports are ephemeral and socket paths lie in a scratch directory.
#ifndef QM_QMAPI_XDR_TESTS_LINKS_H
#define QM_QMAPI_XDR_TESTS_LINKS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ScratchDir.h"
#include "qm/FileDesc.h"
#include "qm/Stream.h"

// A Link builds a writer and a reader QmStream over the chosen transport and hides how each is set
// up. A test checks ok(), encodes through writer(), ends the record with send(), calls receive()
// and then decodes through reader(). A setup that fails early leaves both streams null, which ok()
// reports. A memory link differs: its reader does not exist until receive() makes one over the
// buffer that the writer filled.
enum class Transport { SocketPair, Tcp, Memory, Udp, UnixDatagram };

inline const char* transport_name(Transport t) {
  switch (t) {
    case Transport::SocketPair:
      return "SocketPair";
    case Transport::Tcp:
      return "Tcp";
    case Transport::Memory:
      return "Memory";
    case Transport::Udp:
      return "Udp";
    case Transport::UnixDatagram:
      return "UnixDatagram";
  }
  return "?";
}

class Link {
 public:
  explicit Link(Transport transport) : transport_(transport) {
    switch (transport) {
      case Transport::SocketPair:
        make_socketpair();
        break;
      case Transport::Tcp:
        make_tcp();
        break;
      case Transport::Memory:
        writer_ = std::make_unique<QmStream>(&buffer_, XDR_ENCODE);
        break;
      case Transport::Udp:
        make_udp();
        break;
      case Transport::UnixDatagram:
        make_unix_datagram();
        break;
    }
  }
  // Both streams of a memory link work on buffer_, so they go before its bytes are freed.
  ~Link() {
    reader_.reset();
    writer_.reset();
    std::free(buffer_.dptr);
  }
  // A copy would free the same buffer a second time.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Transport transport() const { return transport_; }
  // A memory link has no reader before receive(), so the writer alone has to be enough there.
  bool ok() const { return writer_ != nullptr && (reader_ != nullptr || transport_ == Transport::Memory); }
  QmStream& writer() { return *writer_; }
  QmStream& reader() { return *reader_; }

  int send() { return writer_->endofrecord(1); }
  // For memory each call opens a new reader at the first byte, so a second call reads the same
  // data again. On the other transports skiprecord() moves to the next record and drops what is
  // unread of the current one.
  int receive() {
    if (transport_ == Transport::Memory) {
      reader_ = std::make_unique<QmStream>(&buffer_, XDR_DECODE);
      return 1;
    }
    reader_->decode();
    return reader_->skiprecord();
  }
  // The bytes a memory link holds.
  const datum& buffer() const { return buffer_; }

 private:
  void make_socketpair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    writer_ = std::make_unique<QmStream>(new FileDesc(fds[0]));
    reader_ = std::make_unique<QmStream>(new FileDesc(fds[1]));
  }

  void make_tcp() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the initialiser, so bind() picks a free one and getsockname() brings
    // it back for connect().
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(listener);
      return;
    }
    auto* client = new FileDesc(socket(AF_INET, SOCK_STREAM, 0));
    // The connect completes against the listen backlog, so one thread can connect first and accept
    // afterwards.
    if (client->connect(reinterpret_cast<sockaddr*>(&address), length) != 0) {
      delete client;
      close(listener);
      return;
    }
    int accepted = accept(listener, nullptr, nullptr);
    close(listener);
    writer_ = std::make_unique<QmStream>(client);
    reader_ = std::make_unique<QmStream>(new FileDesc(accepted));
  }

  void make_udp() {
    int receiving = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(receiving, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(receiving, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(receiving);
      return;
    }
    // Only the receiving socket is bound; the writer learns its address and sends each record
    // there as a datagram.
    writer_ = std::make_unique<QmStream>(new FileDesc(socket(AF_INET, SOCK_DGRAM, 0)), NetRecordStream::DATAGRAM);
    writer_->set_peer_address(reinterpret_cast<sockaddr*>(&address), length);
    reader_ = std::make_unique<QmStream>(new FileDesc(receiving), NetRecordStream::DATAGRAM);
  }

  void make_unix_datagram() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = scratch_.file("reader.sock");
    // A path as long as sun_path would leave no room for the terminating null: with 108 bytes, 107
    // characters are the most.
    if (path.size() >= sizeof(address.sun_path)) return;
    std::strcpy(address.sun_path, path.c_str());
    int receiving = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (bind(receiving, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(receiving);
      return;
    }
    writer_ = std::make_unique<QmStream>(new FileDesc(socket(AF_UNIX, SOCK_DGRAM, 0)), NetRecordStream::DATAGRAM);
    writer_->set_peer_address(reinterpret_cast<sockaddr*>(&address), sizeof(address));
    reader_ = std::make_unique<QmStream>(new FileDesc(receiving), NetRecordStream::DATAGRAM);
  }

  Transport transport_;
  // Declared before the streams, so it is destroyed after them and the socket file's directory
  // outlives the sockets.
  ScratchDir scratch_;
  datum buffer_{nullptr, 0};
  std::unique_ptr<QmStream> writer_;
  std::unique_ptr<QmStream> reader_;
};

#endif
