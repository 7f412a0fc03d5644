// The job query of the commands against the schedd stand-in (daemon 1): the real Qmill_schedd
// alone (standin/schedd/tests/ScheddRunWorld.h), jobs submitted with its test client, the query
// made by qm_query_client as the submitting user and as another one.
#include <string>
#include <vector>

#include "ScheddRunWorld.h"

namespace {

class ScheddQueryWorld : public ScheddRunWorld {
 protected:
  void SetUp() override {
    ScheddRunWorld::SetUp();
    if (HasFatalFailure()) return;
    keywords_["QMILL_ADMIN"] = "daemon";
    ASSERT_TRUE(start_schedd_alone());
  }

  std::string query(const std::vector<std::string>& arguments, const std::string& as_user) {
    std::vector<std::string> argv = {QM_QUERY_CLIENT, "--as-user", as_user, "--daemon", "1", "--host", "localhost"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_printed(argv, "query");
  }
};

TEST_F(ScheddQueryWorld, TheScheddAnswersTheJobQuery) {
  EXPECT_EQ(query({"--flags", "1"}, "nobody"), "err -6 count 0 admin 0 host localhost") << schedd_everything();
  std::string host = schedd_run::full_host();
  ASSERT_EQ(schedd_client({"--as-user", "nobody", "--submit", "--steps", "2"}), "submit rc 0 number 1 host " + host);
  std::string all = query({"--flags", "1"}, "nobody");
  EXPECT_EQ(all.substr(0, all.find('\n')), "err 0 count 1 admin 0 host localhost") << all << schedd_everything();
  EXPECT_NE(all.find("job " + host + ".1 owner=nobody"), std::string::npos) << all;
  EXPECT_NE(all.find("step " + host + ".1.1 "), std::string::npos) << all;
  // The administrator's word is the schedd's, from the caller's authenticated identity.
  std::string administrator = query({"--flags", "1"}, "daemon");
  EXPECT_EQ(administrator.substr(0, administrator.find('\n')), "err 0 count 1 admin 1 host localhost");
  EXPECT_EQ(query({"--flags", "8", "daemon"}, "nobody"), "err -6 count 0 admin 0 host localhost");
}

}  // namespace
