// The user command's identity rule and permissions (qm/QmUserCommand.h).
#include <gtest/gtest.h>

#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/NetSettings.h"
#include "qm/QmUserCommand.h"
#include "qm/Step.h"
#include "qm/Stream.h"

namespace {

class Command : public QmUserCommand {
 public:
  Command(QmStream& s, Machine* peer) : QmUserCommand(s, peer) {}
  void do_command() override {}
};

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
    PeerIdentity identity;
    identity.known = known;
    identity.user = user;
    stream.setIdentity(identity);
  }
};

TEST_F(QmUserCommandTest, ARequestIsAcceptedOnlyForTheAuthenticatedUser) {
  struct Case {
    const char* what;
    const char* authenticated;
    int known;
    const char* in_record;
    int accepted;
  };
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
    datum buffer = {nullptr, 0};
    QmStream stream(&buffer, NetStream::DECODE);
    authenticate(stream, c.authenticated, c.known);
    Command command(stream, nullptr);
    ContextRef<QueryParms> parms(new QueryParms(0), "test");
    parms->user_name = c.in_record;
    EXPECT_EQ(command.initialize_for_usercommand(parms.get()) != 0, c.accepted != 0);
    EXPECT_STREQ(command.user_name.chars(), c.accepted ? c.authenticated : "");
    EXPECT_EQ(command.user_is_administrator(), 0);
  }
  datum buffer = {nullptr, 0};
  QmStream stream(&buffer, NetStream::DECODE);
  authenticate(stream, "boss");
  Command command(stream, nullptr);
  EXPECT_EQ(command.initialize_for_usercommand(nullptr), 0);
  ContextRef<QueryParms> parms(new QueryParms(0), "test");
  parms->user_name = "boss";
  ASSERT_NE(command.initialize_for_usercommand(parms.get()), 0);
  EXPECT_EQ(command.user_is_administrator(), 1);
}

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
  const Case cases[] = {{"boss", owned.get(), 2}, {"boss", nullptr, 2}, {"ann", owned.get(), 1},
                        {"bob", owned.get(), 0},  {"", owned.get(), 0},   {"ann", orphan.get(), 0},
                        {"ann", nullptr, 0}};
  for (const Case& c : cases) {
    string user = c.user;
    EXPECT_EQ(command.check_permission(user, c.step), c.permission) << c.user;
  }
  job->steps()->removeStep(owned.get());
}

}  // namespace
