// The gang matrix query (100) through the command driver over a socket pair: which machines of the
// disjoint sets the reply names and with which schedule (their own, or the matrix manager's), the
// empty slices of a machine without one, the ending integer, and the records it cannot serve.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"
#include "ReportChannel.h"
#include "Gang.h"
#include "UserCmd.h"
#include "cm.h"
#include "qm/CmdParms.h"
#include "qm/CommandTable.h"
#include "qm/ElementKinds.h"
#include "qm/FileDesc.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/NetSettings.h"

namespace {

// Writes a gang matrix query into one end of a socket pair, has the command driver serve it from
// the other end, and decodes the answer into a MatrixReply of plain strings that the tests can
// compare. All of this happens in turn within query(), so each step must have put its data on the
// socket before the next one reads. The fixture enters two disjoint sets for the query to search,
// and takes them out again before it gives back its machines.
struct MatrixReply {
  bool matrix = false;  // a matrix arrived
  std::vector<std::string> nodes;
  std::map<std::string, std::string> cells;  // per node: "[step ...]" per CPU
  bool ended = false;
  int ending = -1;
};

// Draws one bracket group per CPU with its slices in order and "-" for a cell without a step. A
// step x in slice 1 on both of two CPUs gives "[- x][- x]".
std::string cells_of(const NodeSchedule* schedule) {
  std::string out;
  for (int cpu = 0; cpu < schedule->getStarterSlotCount(); ++cpu) {
    out += "[";
    for (int slice = 0; slice < schedule->getTimeSliceCount(cpu); ++slice) {
      const string& step = schedule->cellAt(cpu, slice)->step_id;
      out += std::string(slice > 0 ? " " : "") + (step.length() > 0 ? step.chars() : "-");
    }
    out += "]";
  }
  return out;
}

class GangMatrixQueryTest : public GangTest {
 protected:
  void SetUp() override {
    GangTest::SetUp();
    m1_ = table_machine("127.0.0.11", 2);
    m2_ = table_machine("127.0.0.12", 2);
    m3_ = table_machine("127.0.0.13", 1);
    // Two sets: m1 and m2 with a machine the daemon no longer knows, and m3. Loopback numerals
    // as names: the machine table resolves names, and these need no name service.
    set_over({"127.0.0.11", "127.0.0.19", "127.0.0.12"});
    set_over({"127.0.0.13"});
  }
  void TearDown() override {
    BTreeManager<Gdisjset, Gdisjset>& sets = central->Gdisjsetpath;
    while (sets.count() > 0) {
      // The path is made anew in each round, because the dequeue changes the tree that it points
      // into.
      BT_Path::Path path(0, 5);
      auto* set = static_cast<Gdisjset*>(sets.tree_path.locate_first(path));
      // A failed dequeue would leave count() as it was, so the assertion also keeps the loop from
      // running forever.
      ASSERT_TRUE(sets.do_dequeue(set));
      delete set;
    }
    for (cmMachine* m : table_) m->rel_ref(nullptr);
    GangTest::TearDown();
  }
  // The reference from get_machine is kept in table_ until TearDown, so the tests can use the
  // pointer without holding one of their own.
  cmMachine* table_machine(const char* name, int cpus) {
    auto* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->set_cpus(cpus);
    m->max_starters = cpus;
    table_.push_back(m);
    return m;
  }
  void set_over(std::initializer_list<const char*> names) {
    auto* set = new Gdisjset(32);
    for (const char* name : names) set->matrix->setTimeSlice(string(name), string(""), -1, 0, 0);
    ASSERT_EQ(central->Gdisjsetpath.do_enqueue(set, nullptr), 1);
  }

  // One request written by body, served by the driver; the reply read back.
  MatrixReply query(const std::function<void(QmStream&)>& body) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    QmStream sender(new FileDesc(fds[0]));
    QmStream daemon(new FileDesc(fds[1]));
    sender.encode();
    body(sender);
    // Ends the record and sends it at once. Left in the buffer, it would never reach the daemon
    // end, whose skiprecord() below would wait for it.
    EXPECT_TRUE(sender.endofrecord(1));
    daemon.set_peer_version(QM_PROTOCOL_VERSION);
    // No connection is set up here, so version and identity are given by hand. The user in this
    // identity decides the ending integer.
    daemon.setIdentity(daemon_identity());
    daemon.decode();
    EXPECT_TRUE(daemon.skiprecord());
    CommandDriver<QueryMatrixInboundTransaction>::run(daemon, m1_, nullptr);
    MatrixReply reply;
    struct pollfd ready = {fds[0], POLLIN, 0};
    // The driver has already returned, so a reply is either waiting or will not come. The zero
    // timeout tells which, where a plain read would block while the daemon end is still open.
    if (poll(&ready, 1, 0) != 1) return reply;
    sender.decode();
    Element* element = nullptr;
    if (!sender.skiprecord() || !Element::route_decode(sender, element) || element == nullptr) return reply;
    auto* matrix = dynamic_cast<GangSchedulingMatrix*>(element);
    if (matrix == nullptr) {
      release_decoded(element);
      return reply;
    }
    // Holds the decoded matrix while its names and cells are copied into strings; the rel_ref
    // after the loop lets go of it, and the reply keeps no pointer into it.
    matrix->get_ref("test");
    reply.matrix = true;
    for (int i = 0; i < matrix->getNodeList().size(); ++i) {
      const string& name = matrix->getNodeList()[i];
      reply.nodes.push_back(name.chars());
      reply.cells[name.chars()] = cells_of(matrix->getNodeSchedule(name));
    }
    matrix->rel_ref("test");
    // The ending integer travels as an element.
    Element* ending = nullptr;
    if (Element::route_decode(sender, ending) && ending != nullptr) {
      // to_int stores the value and reports success separately, so ending stays -1 when no integer
      // came and can't be mistaken for the answers 0 or 1.
      reply.ended = ending->to_int(reply.ending) != 0;
      ending->deallocate();
    }
    return reply;
  }
  // Writes the flag first and the parameters second, the order in which the transaction reads
  // them. The lambda holds copies of its arguments, because it runs inside query() after this
  // function has returned.
  static std::function<void(QmStream&)> request(int expanded, int flags, std::vector<const char*> hosts) {
    return [=](QmStream& s) {
      // Captured values are const inside the lambda, and route() needs a variable it may change.
      int flag = expanded;
      s.route(flag);
      auto* parms = new QueryParms(0);
      parms->get_ref(nullptr);
      parms->query_flags = flags;
      parms->user_name = "root";  // the connection's user (daemon_identity)
      for (const char* host : hosts) parms->host_list.insert(string(host));
      Element* element = parms;
      s.route(element);
      parms->rel_ref(nullptr);
    };
  }

  cmMachine* m1_ = nullptr;
  cmMachine* m2_ = nullptr;
  cmMachine* m3_ = nullptr;
  std::vector<cmMachine*> table_;
};

TEST_F(GangMatrixQueryTest, TheReplyNamesTheRequestedMachinesOfTheSetsWithTheirSchedules) {
  cmStep* own = running_step(1, {m1_}, 1, 2);  // both CPUs of m1's slice 1
  // The manager's newest matrix naming m1 holds another schedule for it.
  auto* sent = new GangSchedulingMatrix(30, 1000);
  sent->get_ref("test");
  sent->set_id(2208988800L);
  sent->set_commitTime(time(nullptr) + 3600);
  // Gives m1 a schedule of one CPU and one slice, unlike its own two by two, so the reply shows
  // which of the two was used.
  sent->setTimeSlice(string("127.0.0.11"), string("managed.7.0"), 0, 1, 0);
  gang_->matrix_manager->addMatrix(sent);
  sent->rel_ref("test");
  const std::string own_cells = "[- " + std::string(own->id().chars()) + "][- " + own->id().chars() + "]";

  struct Case {
    const char* what;
    int expanded, flags;
    std::vector<const char*> hosts;
    std::vector<std::string> nodes;
    std::map<std::string, std::string> cells;
  };
  // With 0x40 the host list chooses the machines and ends at the first empty name, so the second
  // row gets only 127.0.0.12. With 0x1 the list is ignored: the fourth row names one host and gets
  // all three known machines, from both sets.
  const Case cases[] = {
      {"m1's own schedule", 0, 0x40, {"127.0.0.11"}, {"127.0.0.11"}, {{"127.0.0.11", own_cells}}},
      {"up to the first empty host name", 0, 0x40, {"127.0.0.12", "", "127.0.0.11"}, {"127.0.0.12"}, {{"127.0.0.12", "[-][-]"}}},
      {"no hosts: no nodes", 0, 0x40, {}, {}, {}},
      {"every machine of every set, the unknown one left out", 0, 0x1, {"127.0.0.11"}, {"127.0.0.11", "127.0.0.12", "127.0.0.13"},
       {{"127.0.0.11", own_cells}, {"127.0.0.12", "[-][-]"}, {"127.0.0.13", "[-]"}}},
      {"expanded: the manager's schedule", 1, 0x40, {"127.0.0.11"}, {"127.0.0.11"}, {{"127.0.0.11", "[managed.7.0]"}}},
      {"expanded without a listed schedule: empty slices", 5, 0x40, {"127.0.0.12"}, {"127.0.0.12"}, {{"127.0.0.12", "[-][-]"}}},
  };
  for (const Case& c : cases) {
    LogCapture log(D_ALWAYS);
    MatrixReply reply = query(request(c.expanded, c.flags, c.hosts));
    ASSERT_TRUE(reply.matrix) << c.what;
    EXPECT_EQ(reply.nodes, c.nodes) << c.what;
    EXPECT_EQ(reply.cells, c.cells) << c.what;
    EXPECT_TRUE(reply.ended) << c.what;
    EXPECT_EQ(reply.ending, 0) << c.what << ": not an administrator";
    EXPECT_EQ(log.count_containing("Got QueryMatrix command."), 1) << c.what;
    // Just the value 1 gives the expanded message; the row with 5 expects the other text.
    EXPECT_EQ(log.count_containing(c.expanded == 1 ? "Requesting expanded GANG matrix."
                                                   : "Requesting UNexpanded GANG matrix."),
              1)
        << c.what;
    EXPECT_EQ(log.count_containing("QueryMatrix: requesting partial matrix on nodes:"), (c.flags & 0x40) ? 1 : 0);
  }
  // The same query now ends with 1 and not 0, because the connection's user is root.
  Vector<string> administrators(0, 5);
  administrators.insert(string("root"));
  NetSettings::set_administrators(administrators);
  EXPECT_EQ(query(request(0, 0x40, {"127.0.0.11"})).ending, 1) << "an administrator";
  // The settings are shared by the whole process, so the list is emptied again for later tests.
  // The check above is an EXPECT, so a failure there still reaches this line.
  NetSettings::set_administrators(Vector<string>(0, 5));
}

TEST_F(GangMatrixQueryTest, ARecordItCannotReadGetsNoReplyAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(QmStream&)> body;
    const char* logged;
  };
  // The two bodies stop the reading at different points: the first has no flag at all, the second
  // has a good flag but no readable parameters.
  const Case cases[] = {
      {"empty record", [](QmStream&) {}, "QueryMatrix: error receiving expanded flag"},
      {"the flag, then garbage", [](QmStream& s) {
         int flag = 0, junk = 0x7fff1234;
         s.route(flag);
         s.route(junk);
         s.route(junk);
       },
       "QueryMatrix: Cannot receive query parameters."},
  };
  for (const Case& c : cases) {
    LogCapture log(D_ALWAYS);
    MatrixReply reply = query(c.body);
    EXPECT_FALSE(reply.matrix) << c.what;
    EXPECT_EQ(log.count_containing(c.logged), 1) << c.what;
    // This line is expected for both rows, so a record without a flag logs its own error and this
    // one too.
    EXPECT_EQ(log.count_containing("Cannot receive query parameters."), 1) << c.what;
  }
  // The daemon goes on serving.
  EXPECT_EQ(query(request(0, 0x40, {"127.0.0.13"})).nodes, std::vector<std::string>{"127.0.0.13"});
}

}  // namespace
