// A report as the machine's daemons send it: one record written on one end of a socketpair and
// read on the other, where the inbound transaction hands the stream to the machine; and the
// pieces such reports are made of.
#ifndef QM_CM_TESTS_REPORTCHANNEL_H
#define QM_CM_TESTS_REPORTCHANNEL_H

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>

#include "qm/Adapter.h"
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

#endif
