// The user command's identity rule and permissions (qm/QmUserCommand.h).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Credential.h"
#include "qm/MachineTable.h"
#include "ScratchDir.h"
#include "qm/Job.h"
#include "qm/NetSettings.h"
#include "qm/QmUserCommand.h"
#include "qm/Step.h"
#include "qm/Stream.h"

namespace {

// The empty do_command lets a test build a command and call its checks directly, without any work
// being done for the request.
class Command : public QmUserCommand {
 public:
  Command(QmStream& s, Machine* peer) : QmUserCommand(s, peer) {}
  void do_command() override {}
};

// The administrator list is set through a static function and so outlives a test. It is filled
// before each test and emptied after it, so that "boss" has no special rights in tests outside
// this fixture.
class QmUserCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Vector<string> administrators(0, 5);
    administrators.insert(string("boss"));
    NetSettings::set_administrators(administrators);
  }
  void TearDown() override { NetSettings::set_administrators(Vector<string>(0, 5)); }

  // A stream whose connection authenticated the user (known 0: nobody authenticated).
  static void authenticate(QmStream& stream, const char* user, int known = 1) {
    // Just the two fields the identity rule needs are set; the rest keep the defaults of
    // PeerIdentity.
    PeerIdentity identity;
    identity.known = known;
    identity.user = user;
    stream.setIdentity(identity);
  }
};

// Each row gets its own stream and command, so no name accepted in one row can carry over to the
// next. A refusal must also leave user_name empty: with "ann" authenticated and "boss" in the
// record, the command ends up with neither name.
TEST_F(QmUserCommandTest, ARequestIsAcceptedOnlyForTheAuthenticatedUser) {
  struct Case {
    const char* what;
    const char* authenticated;
    int known;
    const char* in_record;
    int accepted;
  };
  // In the last two rows the record's name equals the authenticated one, both being empty.
  // Comparing the names alone would accept them, so these rows pin down that a known identity with
  // a non-empty name is required as well.
  const Case cases[] = {
      {"the caller's own name", "ann", 1, "ann", 1},
      {"another user's name", "ann", 1, "boss", 0},
      {"an empty name", "ann", 1, "", 0},
      {"a name that differs in case", "ann", 1, "Ann", 0},
      {"no authenticated identity", "", 0, "", 0},
      {"an identity without a name", "", 1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // There is nothing to decode: the check gets its input from the stream's identity and from the
    // parameters object.
    datum buffer = {nullptr, 0};
    QmStream stream(&buffer, NetStream::DECODE);
    authenticate(stream, c.authenticated, c.known);
    Command command(stream, nullptr);
    ContextRef<QueryParms> parms(new QueryParms(0), "test");
    parms->user_name = c.in_record;
    EXPECT_EQ(command.initialize_for_usercommand(parms.get()) != 0, c.accepted != 0);
    EXPECT_STREQ(command.user_name.chars(), c.accepted ? c.authenticated : "");
    // This holds for the refused "boss" row too, since merely naming an administrator in the
    // record must not grant the right.
    EXPECT_EQ(command.user_is_administrator(), 0);
  }
  datum buffer = {nullptr, 0};
  QmStream stream(&buffer, NetStream::DECODE);
  authenticate(stream, "boss");
  Command command(stream, nullptr);
  // Missing parameters are refused even for an authenticated administrator. The same command
  // object then accepts a proper request, so an earlier refusal does not block a later one.
  EXPECT_EQ(command.initialize_for_usercommand(nullptr), 0);
  ContextRef<QueryParms> parms(new QueryParms(0), "test");
  parms->user_name = "boss";
  ASSERT_NE(command.initialize_for_usercommand(parms.get()), 0);
  EXPECT_EQ(command.user_is_administrator(), 1);
}

// A request relayed from another cluster may name its user only when this cluster's relay hands
// it in: a daemon's credential of an inbound schedd, from that host's address, for a cluster of
// the multicluster, and a user who may act here. Everything else is refused, and the accepted
// request can claim no system origin.
TEST_F(QmUserCommandTest, ARelayedRequestActsForItsUserOnlyThroughTheRelay) {
  ScratchDir dir;
  const std::string here = local_host_name().chars();
  // This host is the inbound schedd of the local cluster east, while w1 belongs to west. A sender
  // named w1 is therefore known to the multicluster and still not a relay of this cluster.
  std::string admin = dir.write("Qmill_admin", "[cluster east]\nlocal = true\ninbound_schedds = " + here +
                                                   "\n[cluster west]\noutbound_schedds = w1\ninbound_schedds = w1\n");
  // The variable has to be set before config() runs, and it is removed afterwards so that later
  // loads in this process do not pick up the scratch file.
  setenv("QMILL_CONFIG", dir.write("Qmill_config", "ADMIN_FILE = " + admin + "\n").c_str(), 1);
  ASSERT_EQ(config("test", 0), 0);
  unsetenv("QMILL_CONFIG");
  struct Case {
    const char* what;
    uid_t uid;             // the connection's credential
    std::string machine;   // the sender it names
    const char* address;   // where the connection comes from
    const char* cluster;   // the request's mark
    const char* user;      // the user it acts for
    int accepted;
  };
  const Case cases[] = {
      {"the relay for a known user", 0, here, "127.0.0.1", "west", "nobody", 1},
      {"the relay for root", 0, here, "127.0.0.1", "west", "root", 0},
      {"the relay for a user unknown here", 0, here, "127.0.0.1", "west", "no-such-user-qm", 0},
      {"a user's credential", 65534, here, "127.0.0.1", "west", "nobody", 0},
      {"a daemon of a host that is no inbound schedd", 0, "w1", "127.0.0.1", "west", "nobody", 0},
      {"the relay's name from another address", 0, here, "198.51.100.7", "west", "nobody", 0},
      {"a cluster the multicluster does not name", 0, here, "127.0.0.1", "north", "nobody", 0},
      {"this cluster itself", 0, here, "127.0.0.1", "east", "nobody", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    datum buffer = {nullptr, 0};
    QmStream stream(&buffer, NetStream::DECODE);
    PeerIdentity identity;
    identity.known = 1;
    identity.uid = c.uid;
    // The name follows the uid, which separates this rule from the plain one. The accepted row has
    // "root" authenticated and "nobody" in the record, whereas the row with uid 65534 has "nobody"
    // in both and is refused: once a request bears a cluster mark, matching names are not enough.
    identity.user = c.uid == 0 ? "root" : "nobody";
    identity.machine = c.machine.c_str();
    stream.setIdentity(identity);
    // The stream has no real connection behind it, so the sender's address is supplied by hand.
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, c.address, &from.sin_addr);
    stream.set_peer_address(reinterpret_cast<sockaddr*>(&from), sizeof from);
    Command command(stream, nullptr);
    ContextRef<QmHoldParms> parms(new QmHoldParms(0), "test");
    parms->user_name = c.user;
    parms->remote_cluster = c.cluster;
    // A nonzero origin is planted so that its reset to 0 on acceptance can be seen.
    parms->origin = 2;
    EXPECT_EQ(command.initialize_for_usercommand(parms.get()) != 0, c.accepted != 0);
    EXPECT_STREQ(command.user_name.chars(), c.accepted ? c.user : "");
    if (c.accepted) {
      EXPECT_EQ(parms->origin, 0);
    }
  }
}

// The user is passed to check_permission directly, so no request has to be accepted first. The
// owner is the name in the credential of the step's job, which is why the step must be added to
// the job before the checks.
TEST_F(QmUserCommandTest, PermissionIsTwoForAnAdministratorOneForTheOwnerElseZero) {
  datum buffer = {nullptr, 0};
  QmStream stream(&buffer, NetStream::DECODE);
  Command command(stream, nullptr);
  ContextRef<Job> job(new Job, "test");
  job->credential()->user_name = "ann";
  ContextRef<Step> owned(new Step, "test");
  job->steps()->addStep(owned.get());
  ContextRef<Step> orphan(new Step, "test");
  struct Case {
    const char* user;
    Step* step;
    int permission;
  };
  // An administrator gets 2 even without a step, but an owner's right depends on one: "ann" gets 1
  // for the step in her job and 0 for the orphan, which has no job, or for null.
  const Case cases[] = {{"boss", owned.get(), 2}, {"boss", nullptr, 2}, {"ann", owned.get(), 1},
                        {"bob", owned.get(), 0},  {"", owned.get(), 0},   {"ann", orphan.get(), 0},
                        {"ann", nullptr, 0}};
  for (const Case& c : cases) {
    string user = c.user;
    EXPECT_EQ(command.check_permission(user, c.step), c.permission) << c.user;
  }
  // The step is unlinked while the local references still hold both objects.
  job->steps()->removeStep(owned.get());
}

}  // namespace
