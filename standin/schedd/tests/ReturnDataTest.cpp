// The routing of a relayed request's return data (204) and the table of requests that wait for
// their final word.
#include <gtest/gtest.h>

#include <thread>

#include "ScheddRelay.h"
#include "qm/CmdParms.h"

namespace {

using schedd_relay::ReturnRoute;

TEST(ReturnData, TheAddressAloneSaysWhereTheWordGoes) {
  Vector<string> outbound(0, 5);
  outbound.insert(string("relay1"));
  outbound.insert(string("relay2"));
  struct Case {
    const char* cluster;
    const char* host;
    bool known_remote;
    ReturnRoute route;
  };
  const Case cases[] = {
      {"B", "relay1", false, ReturnRoute::WAITING_HERE},
      {"B", "relay2", false, ReturnRoute::OTHER_HOST},
      // No request of this cluster waits on a host that is not one of its outbound schedds.
      {"B", "worker7", false, ReturnRoute::NOWHERE},
      {"B", "", false, ReturnRoute::NOWHERE},
      {"A", "relayA", true, ReturnRoute::OTHER_CLUSTER},
      {"C", "relayC", false, ReturnRoute::NOWHERE},
      {"", "relay1", false, ReturnRoute::NOWHERE},
  };
  for (const Case& c : cases) {
    RemoteCmdParms address;
    address.cluster = c.cluster;
    address.host = c.host;
    address.key = 7;
    EXPECT_EQ(schedd_relay::return_route(address, string("B"), string("relay1"), outbound, c.known_remote), c.route)
        << c.cluster << " " << c.host;
  }
}

TEST(ReturnData, AWordReachesOnlyTheRequestWaitingUnderItsKeyFromItsCluster) {
  const int key = schedd_relay::open_waiting("A");
  const int other = schedd_relay::open_waiting("A");
  EXPECT_NE(key, other);
  // A key nobody opened is not taken, nor a word from another cluster than the request's.
  EXPECT_EQ(schedd_relay::hand_word(key + other + 1000, "A", {-2, "lost"}), 0);
  EXPECT_EQ(schedd_relay::hand_word(key, "C", {0, "guessed"}), 0);
  std::thread sender([key] { EXPECT_EQ(schedd_relay::hand_word(key, "A", {-2, "4071-021 given up"}), 1); });
  schedd_relay::FinalWord word;
  EXPECT_EQ(schedd_relay::await_word(key, 600, word), 1);
  sender.join();
  EXPECT_EQ(word.result, -2);
  EXPECT_EQ(word.text, "4071-021 given up");
  // The key is closed once its request took the word; the other key got nothing.
  EXPECT_EQ(schedd_relay::hand_word(key, "A", {0, ""}), 0);
  schedd_relay::FinalWord none;
  EXPECT_EQ(schedd_relay::await_word(other, 0, none), 0);
  EXPECT_EQ(schedd_relay::hand_word(other, "A", {0, ""}), 0);
  // A word that came before its request waits is kept for it; a second word is not taken.
  const int early = schedd_relay::open_waiting("A");
  EXPECT_EQ(schedd_relay::hand_word(early, "A", {0, ""}), 1);
  EXPECT_EQ(schedd_relay::hand_word(early, "A", {-2, "late"}), 0);
  schedd_relay::FinalWord kept;
  EXPECT_EQ(schedd_relay::await_word(early, 0, kept), 1);
  EXPECT_EQ(kept.result, 0);
  // A request that waits no more closes its key.
  const int closed = schedd_relay::open_waiting("A");
  schedd_relay::close_waiting(closed);
  EXPECT_EQ(schedd_relay::hand_word(closed, "A", {-2, "late"}), 0);
}

}  // namespace
