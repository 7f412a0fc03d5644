// The option cases of each job tool, run as programs against a scratch configuration whose central
// manager does not listen: what reaches the central manager is never sent, so every case ends
// before or at the sending with a fixed text and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JobToolsWorld.h"

namespace {

using jobtools_test::Ran;

const std::string kCancelUsage =
    "qmcancel: Usage: qmcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
    "<hostlist>] [<joblist>] }\n";
const std::string kHoldUsage =
    "qmhold: Usage: qmhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n";
const std::string kPrioUsage =
    "qmprio: Usage: qmprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n";
const std::string kFavorjobUsage = "qmfavorjob: Usage: qmfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n";
const std::string kFavoruserUsage = "qmfavoruser: Usage: qmfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n";

const std::string kCancelNotSent = "qmcancel: 4071-283 Cancel command has not been sent to the central manager.\n";
const std::string kHoldNotSent = "qmhold: 4071-231 Hold command has not been sent to the central manager.\n";
const std::string kPrioNotSent = "qmprio: 4071-243 Priority command has not been sent to the central manager.\n";

std::string malformed(const std::string& tool, const std::string& id) {
  return tool + ": 4071-232 The format of character string specified \"" + id +
         "\" is not valid for a Quarrymill job or job step.\n";
}
std::string no_list(const std::string& tool) {
  return tool + ": 4071-282 A userlist, hostlist or joblist must be specified.\n";
}
std::string ids_with_names(const std::string& tool) {
  return tool + ": 4071-019 Job ids must not be specified when host or user names are also specified.\n";
}
std::string not_administrator(const std::string& tool) {
  return tool + ": 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n";
}

struct ToolCase {
  const char* what;
  const char* program;
  std::vector<std::string> arguments;
  std::string user;  // "" runs as root, the administrator
  std::string out;
  int code;
};

class JobToolOptions : public jobtools_test::ToolsWorld<CmRunWorld> {
 protected:
  void run_table(const std::vector<ToolCase>& cases) {
    write_config();
    for (const ToolCase& c : cases) {
      Ran ran = tool(c.program, c.arguments, c.user);
      EXPECT_EQ(ran.out, c.out) << c.what << "\n" << ran.all();
      EXPECT_EQ(ran.code, c.code) << c.what << "\n" << ran.all();
    }
  }
};

TEST_F(JobToolOptions, Qmcancel) {
  run_table({
      {"no arguments", QM_QMCANCEL, {}, "", kCancelUsage, 1},
      {"-? before the configuration", QM_QMCANCEL, {"-?"}, "", kCancelUsage, 0},
      {"unknown letter", QM_QMCANCEL, {"-Z"}, "", kCancelUsage, 1},
      {"-o with a value", QM_QMCANCEL, {"-o", "x"}, "", kCancelUsage, 1},
      {"no list, the message with the log header", QM_QMCANCEL, {"-q"}, "", "<time> " + no_list("qmcancel") + kCancelUsage, 1},
      {"-u without names and no other list", QM_QMCANCEL, {"-u", "-q"}, "", kCancelUsage, 1},
      {"a job id after -u names is one more user name", QM_QMCANCEL, {"-u", "nobody", "5"}, "", kCancelNotSent, 1},
      {"a job id after -h and another option", QM_QMCANCEL, {"-h", "localhost", "-q", "5"}, "", ids_with_names("qmcancel"), 1},
      {"a job id before -u passes", QM_QMCANCEL, {"5", "-u", "nobody"}, "", kCancelNotSent, 1},
      {"malformed id", QM_QMCANCEL, {"1.x"}, "", malformed("qmcancel", "1.x"), 1},
      {"-X any", QM_QMCANCEL, {"-X", "any", "5"}, "",
       "qmcancel: The reserved word \"any\" is not a valid value for -X for this command.\n" + kCancelUsage, 1},
      {"-X all", QM_QMCANCEL, {"-X", "all", "5"}, "",
       "qmcancel: The reserved word \"all\" is not a valid value for -X for this command.\n" + kCancelUsage, 1},
      {"-X without a value", QM_QMCANCEL, {"5", "-X"}, "",
       "qmcancel: 4071-284 The cluster must be provided for -X for this command.\n" + kCancelUsage, 1},
      {"-X, users and no hosts in a cluster that is not this one", QM_QMCANCEL, {"-X", "far", "-u", "nobody"}, "",
       "<time> qmcancel: The hostlist must be specified when the cluster name and the userlist are specified.\n" +
           kCancelUsage,
       1},
      {"-X to another cluster is not sent", QM_QMCANCEL, {"-X", "far", "5"}, "", kCancelNotSent, 1},
      {"the central manager does not listen", QM_QMCANCEL, {"5"}, "", kCancelNotSent, 1},
      {"-q hides the not-sent line", QM_QMCANCEL, {"-q", "5"}, "", "", 1},
      {"-f by a non-administrator", QM_QMCANCEL, {"-f", "localhost"}, "nobody",
       not_administrator("qmcancel -f"), 1},
      {"-f with -q still refuses", QM_QMCANCEL, {"-q", "-f", "localhost"}, "nobody",
       not_administrator("qmcancel -f"), 1},
  });
}

TEST_F(JobToolOptions, Qmhold) {
  run_table({
      {"no arguments", QM_QMHOLD, {}, "", kHoldUsage, 1},
      {"a byte above 127", QM_QMHOLD, {"\xe9"}, "",
       "qmhold: 4071-297 The arguments of this command contain characters not in the ASCII character set. "
       "Exiting.\n",
       1},
      {"unknown letter", QM_QMHOLD, {"-Z"}, "", kHoldUsage, 1},
      {"-o with a value", QM_QMHOLD, {"-o", "x"}, "", kHoldUsage, 1},
      {"no list", QM_QMHOLD, {"-q"}, "", no_list("qmhold") + kHoldUsage, 1},
      {"a job id after -h and another option", QM_QMHOLD, {"-h", "localhost", "-r", "5"}, "", ids_with_names("qmhold"), 1},
      {"a job id after -u names is one more user name", QM_QMHOLD, {"-u", "nobody", "5"}, "", kHoldNotSent, 1},
      {"malformed id", QM_QMHOLD, {"x.y"}, "", malformed("qmhold", "x.y"), 1},
      {"-X any", QM_QMHOLD, {"-X", "any", "5"}, "",
       "qmhold: The reserved word \"any\" is not a valid value for -X for this command.\n" + kHoldUsage, 1},
      {"-X, users and no hosts", QM_QMHOLD, {"-X", "far", "-u", "nobody"}, "",
       "<time> qmhold: The hostlist is not specified when the cluster name and the userlist are specified.\n" + kHoldUsage,
       1},
      {"-s by a non-administrator", QM_QMHOLD, {"-s", "5"}, "nobody",
       "qmhold: 4071-229 Only a Quarrymill administrator is permitted to use the -s option of this command.\n", 1},
      {"-s by a non-administrator fails before a later bad option", QM_QMHOLD, {"-s", "-Z"}, "nobody",
       "qmhold: 4071-229 Only a Quarrymill administrator is permitted to use the -s option of this command.\n", 1},
      {"the central manager does not listen", QM_QMHOLD, {"-s", "5"}, "", kHoldNotSent, 1},
      {"-q hides the not-sent line", QM_QMHOLD, {"-q", "5"}, "", "", 1},
  });
}

TEST_F(JobToolOptions, Qmprio) {
  const std::string blank =
      "qmprio: 4071-244 Blank space is not allowed between + or - sign and priority adjustment specification.\n";
  run_table({
      {"no arguments", QM_QMPRIO, {}, "", kPrioUsage, 1},
      {"-? first", QM_QMPRIO, {"-?"}, "", kPrioUsage, 0},
      {"unknown letter is a bad adjustment", QM_QMPRIO, {"-Z", "5"}, "", kPrioUsage, 1},
      {"-o with a value", QM_QMPRIO, {"-o", "x", "5"}, "", kPrioUsage, 1},
      {"a lone minus", QM_QMPRIO, {"-", "5"}, "", blank + kPrioUsage, 1},
      {"a lone plus", QM_QMPRIO, {"+", "5"}, "", blank + kPrioUsage, 1},
      {"a letter after the digits", QM_QMPRIO, {"+5x", "5"}, "", kPrioUsage, 1},
      {"two changes", QM_QMPRIO, {"-p", "150", "+5", "5"}, "", kPrioUsage, 1},
      {"two adjustments", QM_QMPRIO, {"+5", "-5", "5"}, "", kPrioUsage, 1},
      {"a negative absolute value", QM_QMPRIO, {"-p", "-5", "5"}, "", kPrioUsage, 1},
      {"-p without a value", QM_QMPRIO, {"-p"}, "", kPrioUsage, 1},
      {"no change", QM_QMPRIO, {"5"}, "", kPrioUsage, 1},
      {"no job id", QM_QMPRIO, {"+5"}, "", kPrioUsage, 1},
      {"an option after the first id", QM_QMPRIO, {"+5", "5", "-q"}, "", malformed("qmprio", "-q"), 1},
      {"malformed id", QM_QMPRIO, {"-p", "5", "1.x"}, "", malformed("qmprio", "1.x"), 1},
      {"-X any", QM_QMPRIO, {"-X", "any", "+5", "5"}, "",
       "qmprio: The reserved word \"any\" is not a valid value for -X for this command.\n" + kPrioUsage, 1},
      {"-X followed by an option", QM_QMPRIO, {"-X", "-q", "5"}, "",
       "qmprio: 4071-284 The cluster must be provided for -X for this command.\n" + kPrioUsage, 1},
      {"the central manager does not listen", QM_QMPRIO, {"-p", "150", "5"}, "", kPrioNotSent, 1},
      {"-q hides the not-sent line", QM_QMPRIO, {"-q", "-5", "5"}, "", "", 1},
  });
}

TEST_F(JobToolOptions, QmfavorjobAndQmfavoruser) {
  run_table({
      {"no arguments", QM_QMFAVORJOB, {}, "", kFavorjobUsage, 1},
      {"unknown letter", QM_QMFAVORJOB, {"-Z"}, "", kFavorjobUsage, 1},
      {"-o is no option of it", QM_QMFAVORJOB, {"-o", "x"}, "", kFavorjobUsage, 1},
      {"malformed id", QM_QMFAVORJOB, {"1.x"}, "", malformed("qmfavorjob", "1.x"), 1},
      {"a non-administrator before the options", QM_QMFAVORJOB, {"-Z"}, "nobody", not_administrator("qmfavorjob"), 1},
      {"the central manager does not listen", QM_QMFAVORJOB, {"-u", "5"}, "",
       "qmfavorjob: 4071-220 Favorjob command has not been sent to the central manager.\n", 1},
      {"-q hides the not-sent line", QM_QMFAVORJOB, {"-q", "5"}, "", "", 1},
      {"no arguments", QM_QMFAVORUSER, {}, "", kFavoruserUsage, 1},
      {"unknown letter", QM_QMFAVORUSER, {"-Z"}, "", kFavoruserUsage, 1},
      {"a non-administrator", QM_QMFAVORUSER, {"alice"}, "nobody", not_administrator("qmfavoruser"), 1},
      {"a non-administrator with -q", QM_QMFAVORUSER, {"-q", "alice"}, "nobody", not_administrator("qmfavoruser"), 1},
      {"the central manager does not listen", QM_QMFAVORUSER, {"alice"}, "",
       "qmfavoruser: 4071-225 Favoruser command has not been sent to the central manager.\n", 1},
  });
}

// Without a configuration: 4071-023, then qmcancel goes on to its not-sent line and qmprio stops.
TEST_F(JobToolOptions, WithoutConfigurationTheToolsSayItAndStop) {
  write_config();
  setenv("QMILL_CONFIG", dir_.file("missing").c_str(), 1);
  const std::string none = ": 4071-023 Could not obtain configuration data.\n";
  Ran cancel = tool(QM_QMCANCEL, {"5"});
  EXPECT_EQ(cancel.out, "qmcancel" + none + kCancelNotSent) << cancel.all();
  EXPECT_EQ(cancel.code, 1);
  Ran prio = tool(QM_QMPRIO, {"+5", "5"});
  EXPECT_EQ(prio.out, "qmprio" + none) << prio.all();
  EXPECT_EQ(prio.code, 1);
  Ran version = tool(QM_QMPRIO, {"-v"});
  EXPECT_EQ(version.out.rfind("qmprio ", 0), 0u) << version.all();
  EXPECT_EQ(version.code, 0);
}

// The security checks of the configuration: DCE (no DCE identity can be had here) and HCSEC without
// its administrator group.
TEST_F(JobToolOptions, SecurityMechanismsThatTheConfigurationTurnsOn) {
  keywords_["DCE_ENABLEMENT"] = "true";
  keywords_["DCE_ADMIN_GROUP"] = "qmadmins";
  run_table({
      {"DCE on: no DCE identity", QM_QMFAVORJOB, {"5"}, "",
       "qmfavorjob: 4071-190 DCE is enabled for this Quarrymill cluster. However, qmfavorjob is unable to determine "
       "your DCE identity. Your DCE credentials may have expired.\n",
       1},
  });
  keywords_.erase("DCE_ENABLEMENT");
  keywords_.erase("DCE_ADMIN_GROUP");
  keywords_["SECURITY_MECHANISM"] = "HCSEC";
  const std::string missing =
      ": 4071-191 HCSEC is enabled for this Quarrymill cluster. The SEC_ADMIN_GROUP keyword of the configuration "
      "file must be assigned a value.\n";
  run_table({
      {"HCSEC without SEC_ADMIN_GROUP (user variant)", QM_QMHOLD, {"5"}, "", "qmhold" + missing, 1},
      {"HCSEC without SEC_ADMIN_GROUP (administrator variant)", QM_QMFAVORUSER, {"alice"}, "", "qmfavoruser" + missing, 1},
  });
  // With the group, an HCSEC non-administrator is left to the central manager.
  keywords_["SEC_ADMIN_GROUP"] = "qmadmins";
  run_table({
      {"HCSEC with the group: the request goes out", QM_QMFAVORUSER, {"alice"}, "nobody",
       "qmfavoruser: 4071-225 Favoruser command has not been sent to the central manager.\n", 1},
  });
}

}  // namespace
