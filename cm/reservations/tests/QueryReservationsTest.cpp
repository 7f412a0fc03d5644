// The reservation query served in-process by the real class over a socketpair: the selection by
// the query flags and lists with its log lines, the reply's two records, the route flag word
// while the reservations go out, and a reservation that cannot be routed ending the reply.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "UserCmd.h"
#include "cmReservation.h"
#include "qm/CmdParms.h"
#include "qm/CommandTable.h"
#include "qm/DebugFlags.h"
#include "qm/FileDesc.h"
#include "qm/TransActionHeader.h"

namespace {

// A reservation of the central manager that notes the route flag word when it is encoded, and
// can refuse to be encoded.
class ProbedReservation : public cmReservation {
 public:
  // The word is noted before the refusal is checked, so a refused encode still leaves an entry; an
  // empty `words` therefore means the reservation was never reached.
  int encode(QmStream& stream) override {
    words.push_back(stream.routeFlag());
    if (refuse) return 0;
    return cmReservation::encode(stream);
  }
  // One entry per encode call, in call order, so the size also tells how often the reservation
  // went out.
  std::vector<unsigned int> words;
  bool refuse = false;
};

struct Request {
  int flags = 0;
  std::vector<const char*> users, groups, hosts, ids;
};

// The defaults are values a complete exchange does not leave behind: a count of 0 can be told from
// a count that never arrived (-1), and a cleared flag word from one never read (1).
struct Reply {
  int count = -1;
  std::vector<std::string> ids;  // the reservations decoded from the second record
  bool second_record_whole = false;
  int driver_result = -1;
  unsigned int flag_after = 1;
};

class QueryReservationsTest : public CmTest {
 protected:
  void SetUp() override {
    CmTest::SetUp();
    // The two reservations differ in owner, group and host, so a list of any of these kinds can
    // pick one without the other.
    first = add("qr.1.r", "nobody", "staff", "qr-host1.example.net");
    second = add("qr.2.r", "daemon", "other", "qr-host2.example.net");
  }

  ProbedReservation* add(const char* id, const char* owner, const char* group, const char* node) {
    ProbedReservation* r = new ProbedReservation();
    r->set_reservation_id(id);
    r->set_owner(owner);
    r->set_group(group);
    r->reserved_nodes().insert(node);
    string key = id;
    EXPECT_TRUE(cm::thecm->global_reservation_path.enqueue(r, &key));
    return r;
  }

  static void fill(Vector<string>& list, const std::vector<const char*>& names) {
    for (const char* name : names) list.insert(string(name));
  }

  // Runs one whole exchange on a single thread: the request is written before the daemon end reads
  // it, and the reply before the client reads it. Both must therefore fit into the socket buffers,
  // or a write would block with nobody left to read. When the reply breaks off, the fields filled
  // so far are returned and the rest keep their defaults.
  Reply ask(const Request& request) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    QmStream client(new FileDesc(fds[0]));
    auto* daemon = new QmStream(new FileDesc(fds[1]));
    QueryParms* parms = new QueryParms(0);
    // Holds the parameters while they are filled and routed; the matching release comes only after
    // the record has been sent.
    parms->get_ref("test");
    parms->query_flags = request.flags;
    fill(parms->user_list, request.users);
    fill(parms->group_list, request.groups);
    fill(parms->host_list, request.hosts);
    fill(parms->reservation_list, request.ids);
    client.encode();
    Element* const record = parms;
    EXPECT_TRUE(client.route(record) && client.endofrecord(1));
    parms->rel_ref("test");

    daemon->setRouteFlag(compose_route_flag(1, 3, 127));
    daemon->decode();
    EXPECT_TRUE(daemon->skiprecord());
    Machine* peer = Machine::get_machine("qr-client");
    Reply reply;
    reply.driver_result = CommandDriver<QueryReservationsInboundTransaction>::run(*daemon, peer, nullptr);
    peer->rel_ref(nullptr);
    // Has to be read after the driver has finished and before the stream is deleted.
    reply.flag_after = daemon->routeFlag();
    // With this end closed, a client reading a reply that was cut short gets an end of file;
    // otherwise it would wait forever for the missing bytes.
    delete daemon;  // the listener's close

    client.decode();
    EXPECT_TRUE(client.skiprecord());
    if (!client.route(reply.count) || !client.skiprecord()) return reply;
    for (int i = 0; i < reply.count; ++i) {
      Element* element = nullptr;
      if (!Element::route_decode(client, element) || element == nullptr) return reply;
      Reservation* reservation = dynamic_cast<Reservation*>(element);
      // An element of another type is given up here, and the missing id then shows up in the
      // caller's comparison.
      if (reservation == nullptr) {
        element->deallocate();
        return reply;
      }
      reply.ids.push_back(reservation->reservation_id().chars());
      // A decoded reservation starts without references: one taken and given back deletes it.
      reservation->get_ref("test");
      reservation->rel_ref("test");
    }
    // Reached only when all `count` reservations were decoded. With a count of 0 the loop is
    // skipped and this checks the empty second record.
    reply.second_record_whole = client.skiprecord() != 0;
    return reply;
  }

  ProbedReservation* first = nullptr;
  ProbedReservation* second = nullptr;
};

TEST_F(QueryReservationsTest, TheFlagsAndListsSelectAndTheModeIsLogged) {
  struct Case {
    const char* what;
    Request request;
    std::vector<std::string> selected;
    const char* mode_line;  // null: no mode line
  };
  // The request's braces hold flags, users, groups, hosts and ids, in that order. Flags combine as
  // bits: 0x18 is 0x8 (users) with 0x10 (groups), and both must match. With user nobody and group
  // other, qr.1.r fails on the group and qr.2.r on the user, so none is selected. The last row
  // shows that a filled list selects even when its flag is not set.
  const Case cases[] = {
      {"all", {0x1, {}, {}, {}, {}}, {"qr.1.r", "qr.2.r"}, "RES: QueryReservationsCmd: QUERY_ALL\n"},
      {"all with ids selects by the ids", {0x801, {}, {}, {}, {"qr.2.r"}}, {"qr.2.r"},
       "RES: QueryReservationsCmd: QUERY_ALL\n"},
      {"ids compared exactly", {0x800, {}, {}, {}, {"QR.1.R", "qr.2.r", "qr.9.r"}}, {"qr.2.r"},
       "RES: QueryReservationsCmd: 3 reservations are on the list\n"},
      {"an empty id list", {0x800, {}, {}, {}, {}}, {}, "RES: QueryReservationsCmd: 0 reservations are on the list\n"},
      {"users", {0x8, {"nobody"}, {}, {}, {}}, {"qr.1.r"},
       "RES: QueryReservationsCmd: QUERY_USER: 1 users are on the list\n"},
      {"groups", {0x10, {}, {"other", "ops"}, {}, {}}, {"qr.2.r"},
       "RES: QueryReservationsCmd: QUERY_GROUP: 2 groups are on the list\n"},
      {"a short host name", {0x40, {}, {}, {"qr-host2"}, {}}, {"qr.2.r"},
       "RES: QueryReservationsCmd: QUERY_HOST: 1 hosts are on the list\n"},
      {"a host of no reservation", {0x40, {}, {}, {"qr-host3"}, {}}, {}, nullptr},
      {"user and group that do not meet", {0x18, {"nobody"}, {"other"}, {}, {}}, {}, nullptr},
      {"flags 0 and no lists", {0x0, {}, {}, {}, {}}, {}, nullptr},
      {"flags 0 with a user list", {0x0, {"daemon"}, {}, {}, {}}, {"qr.2.r"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case keeps the line counts below from adding up across requests.
    LogCapture log(D_RESERVATION);
    Reply reply = ask(c.request);
    EXPECT_EQ(reply.count, static_cast<int>(c.selected.size()));
    EXPECT_EQ(reply.ids, c.selected);
    EXPECT_TRUE(reply.second_record_whole);
    EXPECT_EQ(reply.driver_result, 1);
    EXPECT_EQ(log.count_containing("RES: Got QueryReservationsCmd\n"), 1);
    if (c.mode_line != nullptr) {
      EXPECT_EQ(log.count_containing(c.mode_line), 1);
    }
    // Each of the two reservations is either sent or logged as not listed: with one selected, one
    // such line is expected, and with none selected, two.
    EXPECT_EQ(log.count_containing("is not on the specified list.\n"), 2 - static_cast<int>(c.selected.size()));
    for (const std::string& id : c.selected) {
      EXPECT_EQ(log.count_containing("RES: QueryReservationsCmd: send reservation " + id + " to API.\n"), 1);
    }
  }
}

TEST_F(QueryReservationsTest, TheReservationsGoOutUnderTheirRouteFlagWordWhichIsZeroAfter) {
  Reply reply = ask({0x1, {}, {}, {}, {}});
  ASSERT_EQ(reply.ids.size(), 2u);
  // A single entry also shows that the reservation was encoded exactly once for the query.
  EXPECT_EQ(first->words, std::vector<unsigned int>({0x3800007f}));
  EXPECT_EQ(second->words, std::vector<unsigned int>({0x3800007f}));
  EXPECT_EQ(reply.flag_after, 0u);
}

TEST_F(QueryReservationsTest, AnEmptyClusterSendsZeroAndAnEmptySecondRecord) {
  // Takes out the two reservations filed by SetUp; `first` and `second` are not used after this.
  cm::thecm->global_reservation_path.do_clear();
  Reply reply = ask({0x1, {}, {}, {}, {}});
  EXPECT_EQ(reply.count, 0);
  EXPECT_TRUE(reply.ids.empty());
  EXPECT_TRUE(reply.second_record_whole);
}

TEST_F(QueryReservationsTest, AReservationThatCannotBeRoutedEndsTheReplyAndTheConnection) {
  first->refuse = true;
  LogCapture log(D_RESERVATION);
  Reply reply = ask({0x1, {}, {}, {}, {}});
  EXPECT_EQ(reply.count, 2);  // already out when the routing failed
  EXPECT_TRUE(reply.ids.empty());
  EXPECT_FALSE(reply.second_record_whole);
  EXPECT_EQ(reply.driver_result, 0);
  EXPECT_EQ(log.count_containing("RES: QueryReservationsCmd: Failed to send reservation qr.1.r to API.\n"), 1);
  // The text is part of both the success line and the failure line, so a count of 0 rules out any
  // attempt to send the second reservation.
  EXPECT_EQ(log.count_containing("send reservation qr.2.r"), 0);
  EXPECT_TRUE(second->words.empty());
  // The flag word is back to zero on the failure path too, not just after a complete reply.
  EXPECT_EQ(reply.flag_after, 0u);
}

}  // namespace
