// TCP_NODELAY on the transaction layer's stream connections: set on both ends of a TCP
// connection, left alone on Unix-domain and datagram sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qm/TcpNoDelay.h"

namespace {

// Gives 1 or 0 for the option, or -1 when it cannot be read. Any nonzero value is turned into 1,
// because the system need not report exactly 1.
int no_delay_of(int fd) {
  int on = -1;
  socklen_t length = sizeof on;
  if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0) return -1;
  return on != 0;
}

TEST(TcpNoDelay, BothEndsOfATcpConnectionGetIt) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one; getsockname then reads it back
  // for the client.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // The listen backlog completes the handshake, so connect returns before accept is called and one
  // thread is enough.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  // Shows the option is off at first, so the later 1 comes from the call.
  EXPECT_EQ(no_delay_of(client), 0);
  EXPECT_EQ(set_tcp_no_delay(client), 0);
  EXPECT_EQ(set_tcp_no_delay(served), 0);
  EXPECT_EQ(no_delay_of(client), 1);
  EXPECT_EQ(no_delay_of(served), 1);
  for (int fd : {client, served, listener}) close(fd);
}

// A socket without the option counts as success, 0; an invalid descriptor gives -1.
TEST(TcpNoDelay, OtherSocketsAreLeftAlone) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(set_tcp_no_delay(pair[0]), 0);
  int datagram = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(datagram, 0);
  EXPECT_EQ(set_tcp_no_delay(datagram), 0);
  EXPECT_EQ(no_delay_of(datagram), -1);
  EXPECT_EQ(set_tcp_no_delay(-1), -1);
  for (int fd : {pair[0], pair[1], datagram}) close(fd);
}

}  // namespace
