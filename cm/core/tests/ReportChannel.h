// A report as the machine's daemons send it: one record written on one end of a socketpair and
// read on the other, where the inbound transaction hands the stream to the machine; and the
// pieces such reports are made of.
#ifndef QM_CM_TESTS_REPORTCHANNEL_H
#define QM_CM_TESTS_REPORTCHANNEL_H

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <memory>

#include "qm/Adapter.h"
#include "qm/CommandTable.h"
#include "qm/Element.h"
#include "qm/FileDesc.h"
#include "qm/Machine.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"

// Writes one bare item as the start daemon's change-bit and adapter reports carry them: the code,
// then the element, which is deallocated (a shared one, such as a machine's adapter list, stays).
inline bool write_bare_item(QmStream& s, int code, Element* value) {
  int word = code;
  bool ok = s.route(word) && s.route(value);
  value->deallocate();
  return ok;
}

// A switch adapter with the window count.
inline QmAdapter* switch_adapter(const char* name, int windows) {
  auto* adapter = new QmAdapter(QM_TYPE_SWITCH_ADAPTER);
  adapter->set_adapterName(string(name));
  adapter->set_windowCount(windows);
  return adapter;
}

// One record from a writer to a reader over a socketpair: the reader stands where the inbound
// transaction hands the stream to the machine.
class ReportChannel {
 public:
  ReportChannel() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    writer_ = std::make_unique<QmStream>(new FileDesc(fds[0]));
    reader_ = std::make_unique<QmStream>(new FileDesc(fds[1]));
  }
  // Writes one record with fn and positions the reader at its start.
  QmStream& send(const std::function<bool(QmStream&)>& fn, unsigned int route_flag = 0) {
    writer_->setRouteFlag(route_flag);
    reader_->setRouteFlag(route_flag);
    writer_->encode();
    EXPECT_TRUE(fn(*writer_) && writer_->endofrecord(1));
    reader_->decode();
    EXPECT_TRUE(reader_->skiprecord());
    return *reader_;
  }
  // The whole machine in the item encoding.
  QmStream& send_machine(Machine* machine, unsigned int route_flag = 0) {
    return send([&](QmStream& s) {
      Element* const element = machine;
      return s.route(element) != 0;
    }, route_flag);
  }

 private:
  std::unique_ptr<QmStream> writer_;
  std::unique_ptr<QmStream> reader_;
};

// The answer an inbound transaction gave on its connection, if any.
struct InboundAnswer {
  bool answered = false;
  int value = -1;
};

// Runs the inbound transaction T in this thread on one record written by body, from the peer,
// as a peer of that protocol version authenticated as identity sends it (an administrator when
// said so): the integer it answered first.
template <class T>
InboundAnswer run_inbound(const std::function<void(QmStream&)>& body, Machine* peer, int version,
                          const PeerIdentity& identity, bool administrator = false) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  QmStream sender(new FileDesc(fds[0]));
  QmStream daemon(new FileDesc(fds[1]));
  sender.encode();
  body(sender);
  EXPECT_TRUE(sender.endofrecord(1));
  daemon.set_peer_version(version);
  daemon.setIdentity(identity);
  daemon.setQuarrymillAdministrator(administrator);
  daemon.decode();
  EXPECT_TRUE(daemon.skiprecord());
  CommandDriver<T>::run(daemon, peer, nullptr);
  InboundAnswer answer;
  struct pollfd ready = {fds[0], POLLIN, 0};
  if (poll(&ready, 1, 0) != 1) return answer;
  sender.decode();
  answer.answered = sender.skiprecord() && sender.route(answer.value);
  return answer;
}

// A daemon's identity (uid 0) for run_inbound.
inline PeerIdentity daemon_identity() {
  PeerIdentity identity;
  identity.known = 1;
  identity.uid = 0;
  identity.user = "root";
  return identity;
}

#endif
