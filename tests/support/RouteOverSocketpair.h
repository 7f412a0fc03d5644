// Sends a shared object through a connected pair of Unix stream sockets, as one record of the
// record stream, and decodes what arrives into a new object through this process's allocation
// hooks, both ends under the route flag given. The caller gets the decoded object with a
// reference (null when the round trip failed).
#ifndef QM_TESTS_ROUTEOVERSOCKETPAIR_H
#define QM_TESTS_ROUTEOVERSOCKETPAIR_H

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "qm/Context.h"
#include "qm/ContextRef.h"
#include "qm/FileDesc.h"
#include "qm/Stream.h"

inline ContextRef<Context> route_over_socketpair(Context* sent, Vector<int>* wanted = nullptr,
                                                 int update_mode = 0, unsigned int route_flag = 0) {
  int fds[2];
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  QmStream writer(new FileDesc(fds[0]));
  QmStream reader(new FileDesc(fds[1]));
  writer.setRouteFlag(route_flag);
  reader.setRouteFlag(route_flag);
  int sent_ok = 0;
  std::thread sender([&] {
    writer.encode();
    writer.setSpecificationVector(wanted);
    writer.set_update_mode(update_mode);
    Element* const element = sent;
    sent_ok = writer.route(element) && writer.endofrecord(1);
  });
  reader.decode();
  Element* received = nullptr;
  int ok = reader.skiprecord() && Element::route_decode(reader, received);
  sender.join();
  EXPECT_TRUE(sent_ok);
  EXPECT_TRUE(ok);
  ContextRef<Context> held("route_over_socketpair");
  held.reset(dynamic_cast<Context*>(received));
  return held;
}

#endif
