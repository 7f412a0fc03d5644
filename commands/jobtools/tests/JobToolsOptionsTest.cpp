// The option cases of each job tool, run as programs against a scratch configuration whose central
// manager does not listen: what reaches the central manager is never sent, so every case ends
// before or at the sending with a fixed text and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JobToolsWorld.h"

namespace {

using jobtools_test::Ran;

// Each usage constant is the full output of a usage exit, final newline included, so a change of
// spacing or option order in a tool has to be repeated here. The tables put it after a diagnostic
// with + where a tool prints both. The same text is expected with status 0 for -? and with 1 for a
// mistake, so the status column is what tells the two apart.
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

// A not-sent line marks how far a run got. With no central manager listening, it is the ending
// expected for arguments that pass the tool's own checks, and -q removes it while the status stays
// 1. For qmcancel it also follows a multicluster or configuration failure, so there the text
// before it matters too.
const std::string kCancelNotSent = "qmcancel: 4071-283 Cancel command has not been sent to the central manager.\n";
const std::string kHoldNotSent = "qmhold: 4071-231 Hold command has not been sent to the central manager.\n";
const std::string kPrioNotSent = "qmprio: 4071-243 Priority command has not been sent to the central manager.\n";

// The id is quoted exactly as typed, whatever it looks like: malformed("qmprio", "-q") ends in
// "-q" is not valid for a Quarrymill job or job step. The rows that use this expect no usage text
// after it.
std::string malformed(const std::string& tool, const std::string& id) {
  return tool + ": 4071-232 The format of character string specified \"" + id +
         "\" is not valid for a Quarrymill job or job step.\n";
}
// This is the bare message. Both tables append the usage text themselves, and the qmcancel row
// also puts "<time> " in front, which the qmhold row does not.
std::string no_list(const std::string& tool) {
  return tool + ": 4071-282 A userlist, hostlist or joblist must be specified.\n";
}
// Unlike the missing-list message, this one is the whole expected output: the rows add neither
// usage text nor a not-sent line.
std::string ids_with_names(const std::string& tool) {
  return tool + ": 4071-019 Job ids must not be specified when host or user names are also specified.\n";
}
// The argument is the prefix of the message and need not be a bare program name. The forced cancel
// passes "qmcancel -f", which gives "qmcancel -f: 4071-025 Only the ...".
std::string not_administrator(const std::string& tool) {
  return tool + ": 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n";
}

// The fixture adds nothing to ToolsWorld and, unlike JobToolsCentralManager, never calls start().
// The unreachable and not-sent expectations below depend on that; a running central manager would
// turn them into successful sends.
class JobToolOptions : public jobtools_test::ToolsWorld<CmRunWorld> {};

// Word order decides what a bare number means. After -u or -h the following words belong to that
// list until the next option, so in "-u nobody 5" the 5 is a user name and the request goes on to
// sending. In "-h localhost -q 5" the -q closes the host list, 5 is read as a job id, and the mix
// is refused. An id placed before -u is accepted.
TEST_F(JobToolOptions, Qmcancel) {
  // A row holds the case name, the program, its arguments, the account to run under, the expected
  // output and the exit status. An empty account is the default one, which passes the
  // administrator checks, while "nobody" does not. "<time>" stands in the expected text where the
  // tool prints a log header.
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
      {"-X to another cluster is not sent, the library says why", QM_QMCANCEL, {"-X", "far", "5"}, "",
       std::string("qmcancel: No multicluster environment found.\n") + kCancelNotSent, 1},
      {"the central manager does not listen", QM_QMCANCEL, {"5"}, "", kCancelNotSent, 1},
      {"-q hides the not-sent line", QM_QMCANCEL, {"-q", "5"}, "", "", 1},
      {"-f by a non-administrator", QM_QMCANCEL, {"-f", "localhost"}, "nobody",
       not_administrator("qmcancel -f"), 1},
      {"-f with -q still refuses", QM_QMCANCEL, {"-q", "-f", "localhost"}, "nobody",
       not_administrator("qmcancel -f"), 1},
  });
}

// The administrator check for -s happens as the option is met, not after the whole line is parsed:
// "nobody" with "-s -Z" gets the 4071-229 refusal, although -Z alone gives the usage text. Moving
// the check behind the option loop would break that row.
TEST_F(JobToolOptions, Qmhold) {
  // The log header is expected in other places than for qmcancel: the missing-list message comes
  // without "<time>", while the missing hostlist with -X carries it and is worded differently.
  // Expectations cannot be copied from one tool's table to the other's.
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

// A leading + or - introduces an adjustment, so "-5" is a valid change, "-Z" is a bad one, and a
// sign alone gets its own message. Exactly one change is accepted: "-p 150 +5" and "+5 -5" both
// end in usage. Options stop at the first id, which is why the -q in "+5 5 -q" is reported as a
// malformed id. The value 150 for -p gets as far as sending, so the tool itself does not refuse
// it.
TEST_F(JobToolOptions, Qmprio) {
  // Shared by the lone minus and lone plus rows, since the message does not say which sign was
  // typed. The usage text follows it in both.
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

// Both tools check for the administrator before they judge the options. With "-Z" the default
// account gets the usage text, but "nobody" gets 4071-025. The -q option hides the not-sent line
// and leaves this refusal visible.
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
  // This test calls tool() directly instead of going through run_table, so it writes the
  // configuration itself.
  write_config();
  // The path lies in the scratch directory under a name this test does not create. The final 1
  // makes setenv replace a value that is already set; with 0 an earlier value would survive and
  // the tools could still find a configuration.
  setenv("QMILL_CONFIG", dir_.file("missing").c_str(), 1);
  const std::string none = ": 4071-023 Could not obtain configuration data.\n";
  // The id is well formed, so the missing configuration is the one thing that can stop this run
  // early. The same holds for the qmprio call below.
  Ran cancel = tool(QM_QMCANCEL, {"5"});
  EXPECT_EQ(cancel.out, "qmcancel" + none + kCancelNotSent) << cancel.all();
  EXPECT_EQ(cancel.code, 1);
  Ran prio = tool(QM_QMPRIO, {"+5", "5"});
  EXPECT_EQ(prio.out, "qmprio" + none) << prio.all();
  EXPECT_EQ(prio.code, 1);
  // QMILL_CONFIG still names the missing file here, so this also shows that -v answers and exits 0
  // without a configuration.
  Ran version = tool(QM_QMPRIO, {"-v"});
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // version line is left open.
  EXPECT_EQ(version.out.rfind("qmprio ", 0), 0u) << version.all();
  EXPECT_EQ(version.code, 0);
}

// The security checks of the configuration: DCE (no DCE identity can be had here) and HCSEC without
// its administrator group.
TEST_F(JobToolOptions, SecurityMechanismsThatTheConfigurationTurnsOn) {
  // Keywords have to be in keywords_ before run_table runs the tools. The id "5" is acceptable on
  // its own, so the failure comes from the DCE identity and not from the arguments.
  keywords_["DCE_ENABLEMENT"] = "true";
  keywords_["DCE_ADMIN_GROUP"] = "qmadmins";
  run_table({
      {"DCE on: no DCE identity", QM_QMFAVORJOB, {"5"}, "",
       "qmfavorjob: 4071-190 DCE is enabled for this Quarrymill cluster. However, qmfavorjob is unable to determine "
       "your DCE identity. Your DCE credentials may have expired.\n",
       1},
  });
  // Both DCE keywords are taken out again so that the HCSEC rows do not stop at the DCE identity
  // check.
  keywords_.erase("DCE_ENABLEMENT");
  keywords_.erase("DCE_ADMIN_GROUP");
  keywords_["SECURITY_MECHANISM"] = "HCSEC";
  // The text starts at the colon so that each row can put its own tool name in front. The rows
  // rely on SEC_ADMIN_GROUP not being set yet, so the assignment further down must stay after
  // them.
  const std::string missing =
      ": 4071-191 HCSEC is enabled for this Quarrymill cluster. The SEC_ADMIN_GROUP keyword of the configuration "
      "file must be assigned a value.\n";
  // One tool open to ordinary users and one for administrators are run, because both have to
  // refuse with the same text when the group is missing.
  run_table({
      {"HCSEC without SEC_ADMIN_GROUP (user variant)", QM_QMHOLD, {"5"}, "", "qmhold" + missing, 1},
      {"HCSEC without SEC_ADMIN_GROUP (administrator variant)", QM_QMFAVORUSER, {"alice"}, "", "qmfavoruser" + missing, 1},
  });
  // With the group, an HCSEC non-administrator is left to the central manager.
  keywords_["SEC_ADMIN_GROUP"] = "qmadmins";
  // The same account and arguments give 4071-025 in QmfavorjobAndQmfavoruser, where HCSEC is off.
  // Here they give 4071-225, which shows that the local check was passed and sending was tried.
  run_table({
      {"HCSEC with the group: the request goes out", QM_QMFAVORUSER, {"alice"}, "nobody",
       "qmfavoruser: 4071-225 Favoruser command has not been sent to the central manager.\n", 1},
  });
}

// The tools on the procedural interface. The central manager does not listen: a request that
// passes the tool's checks ends with the library's 4071-301 and the not-sent line.
const std::string kModifyUsage =
    "Usage: qmmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -x execution_factor | -c consumable_cpus | -m "
    "consumable_real_memory | -W wclimit_add_min | -C job_class | -a account_no | -s q_sysprio | -p "
    "{preempt|nopreempt} | -k keyword=value ... } jobstep }\n";
// The usage texts of these tools begin with "Usage:" and have no "tool: " prefix, unlike those at
// the top. This one spans two lines, and the newline with its eight spaces is part of the
// comparison.
const std::string kPreemptUsage =
    "Usage: qmpreempt -? | -H | -v | [-q] [-r | -m method]\n        { [-u userlist] [-h hostlist] | [joblist] }\n";
const std::string kMoveUsage = "Usage: qmmovejob { -? | -H | -v | -C cluster_name -j job_id }\n";
// The uneven spacing in "[-q ]" belongs to the expected text: print_usage of the tool joins
// separate message pieces, brackets included.
const std::string kRunSchedulerUsage = "Usage: qmrunscheduler { -? | -H | -v | [-q ] }\n";

// The host is looked up at run time, because the scratch cluster names the test's own machine as
// central manager. The line comes from the library, so a tool's -q does not remove it.
std::string unreachable(const std::string& tool) {
  return tool + ": 4071-301 An error occurred while receiving data from the Qmill_negotiator daemon on host " +
         schedd_run::this_host() + ".\n";
}
// The tools treat this line differently under -q: qmmodify and qmrunscheduler still print it,
// qmpreempt drops it.
std::string not_sent(const std::string& tool) { return tool + ": request has not been sent to Quarrymill.\n"; }
// The value is quoted as typed. The name depends on how the change was given: -m 1g is reported
// against "ConsumableMemory", while a -k assignment is reported under the keyword in the user's
// own case, as in "Ob_Connection".
std::string invalid(const std::string& value, const std::string& name) {
  return "qmmodify: 4071-040 Invalid input specified: \"" + value + "\" is not valid for \"" + name + "\".\n";
}

// The short option and the keyword for one attribute do not check alike, and the rows fix both
// behaviours. "-s +5" is refused but "-k sysprio=+5" passes; "-W abc" passes but "-k
// wclimit_add=abc" is refused. The listener test shows what becomes of the unchecked word: "-W
// abc" is sent as value 0.
TEST_F(JobToolOptions, Qmmodify) {
  // Output of a request that cleared the tool's checks and failed at the connection. Passed and
  // refused rows both exit with 1, so the 4071-301 line is what proves that a value was accepted.
  const std::string passed = unreachable("qmmodify") + not_sent("qmmodify");
  // Follows the specific message when a value, keyword, step or cluster is turned down. Mistakes
  // in the shape of the command line end in the usage text instead.
  const std::string refused = not_sent("qmmodify");
  // "5.0" is accepted as a step without a host, whereas "somehost.5" has a host but no step number
  // and is refused. The value 99999999999 consists of digits only, yet exceeds 2147483647, the
  // largest 32-bit int, so a digit check alone would let it through.
  run_table({
      {"no arguments", QM_QMMODIFY, {}, "", kModifyUsage, 1},
      {"a word beginning -? anywhere", QM_QMMODIFY, {"-a", "x", "5.0", "-?x"}, "", kModifyUsage, 0},
      {"a second change", QM_QMMODIFY, {"-c", "2", "-m", "3", "5.0"}, "",
       "qmmodify: 4071-039 The -m option is not compatible with any of the following options: -x, -c, -m, -W, -C, "
       "-a, -s, -p.\n" + kModifyUsage, 1},
      {"the help's keyword spelling", QM_QMMODIFY, {"-k", "consumable_cpus=2", "5.0"}, "",
       "qmmodify: consumable_cpus=2 is not a valid keyword assignment.\n" + refused, 1},
      {"no assignment", QM_QMMODIFY, {"-k", "class", "5.0"}, "",
       "qmmodify: class is not a valid keyword assignment.\n" + kModifyUsage, 1},
      {"keywords in any case", QM_QMMODIFY, {"-k", "CONSUMABLECPUS=2", "5.0"}, "", passed, 1},
      {"-x not digits", QM_QMMODIFY, {"-x", "abc", "5.0"}, "", invalid("abc", "execution_factor") + refused, 1},
      {"-c not digits", QM_QMMODIFY, {"-c", "-1", "5.0"}, "", invalid("-1", "ConsumableCpus") + refused, 1},
      {"-m not digits", QM_QMMODIFY, {"-m", "1g", "5.0"}, "", invalid("1g", "ConsumableMemory") + refused, 1},
      {"-s with a minus", QM_QMMODIFY, {"-s", "-5", "5.0"}, "", passed, 1},
      {"-s with a plus", QM_QMMODIFY, {"-s", "+5", "5.0"}, "", invalid("+5", "q_sysprio") + refused, 1},
      {"-s beyond the int range", QM_QMMODIFY, {"-s", "99999999999", "5.0"}, "",
       invalid("99999999999", "q_sysprio") + refused, 1},
      {"sysprio with a plus", QM_QMMODIFY, {"-k", "sysprio=+5", "5.0"}, "", passed, 1},
      {"-W is not checked", QM_QMMODIFY, {"-W", "abc", "5.0"}, "", passed, 1},
      {"wclimit_add is", QM_QMMODIFY, {"-k", "wclimit_add=abc", "5.0"}, "", invalid("abc", "wclimit_add") + refused, 1},
      {"-p word", QM_QMMODIFY, {"-p", "maybe", "5.0"}, "", invalid("maybe", "Preemptable") + refused, 1},
      {"-p nopreempt", QM_QMMODIFY, {"-p", "NoPreempt", "5.0"}, "", passed, 1},
      {"ob_connection in any case", QM_QMMODIFY, {"-k", "ob_connection=Torus", "5.0"}, "", passed, 1},
      {"ob_connection word", QM_QMMODIFY, {"-k", "Ob_Connection=ring", "5.0"}, "",
       invalid("ring", "Ob_Connection") + refused, 1},
      {"ob_shape of two", QM_QMMODIFY, {"-k", "ob_shape=2x2", "5.0"}, "", invalid("2x2", "ob_shape") + refused, 1},
      {"ob_shape of three", QM_QMMODIFY, {"-k", "ob_shape=2x2x1", "5.0"}, "", passed, 1},
      {"no job step", QM_QMMODIFY, {"-a", "x"}, "", kModifyUsage, 1},
      {"two job steps", QM_QMMODIFY, {"-a", "x", "5.0", "6.0"}, "", kModifyUsage, 1},
      {"a job step without a change", QM_QMMODIFY, {"5.0"}, "", kModifyUsage, 1},
      {"a job, not a step", QM_QMMODIFY, {"-a", "x", "somehost.5"}, "",
       "qmmodify: \"somehost.5\" is not a valid job step; a job step is named host.jobid.stepid.\n" + refused, 1},
      {"-X all", QM_QMMODIFY, {"-X", "all", "-a", "x", "5.0"}, "",
       "qmmodify: The reserved word \"all\" is not a valid value for -X for this command.\n" + kModifyUsage, 1},
      {"-X another cluster", QM_QMMODIFY, {"-X", "c2", "-a", "x", "5.0"}, "",
       "qmmodify: No multicluster environment found.\n" + refused, 1},
      {"-q keeps the not-sent line", QM_QMMODIFY, {"-q", "-a", "x", "5.0"}, "", passed, 1},
      {"unknown letter", QM_QMMODIFY, {"-Z", "5.0"}, "", kModifyUsage, 1},
      {"a missing value", QM_QMMODIFY, {"-a"}, "", kModifyUsage, 1},
  });
}

// Exit statuses here differ from the other tools: a usage mistake gives 255 and -? gives 1 instead
// of 0. The parent sees a status modulo 256, so -1 appears as 255 and -3 as 253. The last row gets
// 253 because the library's result is handed on as the status.
TEST_F(JobToolOptions, Qmpreempt) {
  // "-r" alone is valid to the option parser and is turned down by the library, hence a message
  // and no usage text. "-h -q" fails earlier, because an option directly after -h leaves the host
  // list empty.
  run_table({
      {"no arguments", QM_QMPREEMPT, {}, "", kPreemptUsage, 255},
      {"an unknown method", QM_QMPREEMPT, {"-m", "xx", "5.0"}, "", kPreemptUsage, 255},
      {"-h before another option", QM_QMPREEMPT, {"-h", "-q", "5.0"}, "", kPreemptUsage, 255},
      {"-u without names", QM_QMPREEMPT, {"-u"}, "", kPreemptUsage, 255},
      {"unknown letter", QM_QMPREEMPT, {"-Z"}, "", kPreemptUsage, 255},
      {"-?", QM_QMPREEMPT, {"-?"}, "", kPreemptUsage, 1},
      {"-r alone selects nothing", QM_QMPREEMPT, {"-r"}, "",
       "qmpreempt: The request selects no job steps: name job steps, users or hosts.\n" + not_sent("qmpreempt"), 255},
      {"-q keeps only the library's message", QM_QMPREEMPT, {"-q", "-r"}, "",
       "qmpreempt: The request selects no job steps: name job steps, users or hosts.\n", 255},
      {"a malformed job word", QM_QMPREEMPT, {"1.x"}, "",
       "qmpreempt: \"1.x\" is not a valid job or job step.\n" + not_sent("qmpreempt"), 255},
      {"the library's result is the status", QM_QMPREEMPT, {"-m", "vc", "5.0"}, "",
       unreachable("qmpreempt") + not_sent("qmpreempt"), 253},
  });
}

// For qmrunscheduler, x and c are in the getopt string with a value, so "-x 5" is parsed without
// error and then falls into the default branch, which prints the usage text. "-c" without its
// value makes getopt return '?', which ends in the same branch; opterr = 0 keeps getopt from
// adding a line of its own to the output.
TEST_F(JobToolOptions, QmmovejobAndQmrunscheduler) {
  // qmmovejob needs both -C and -j, and -? wins even after a -C. Its multicluster failure is the
  // library's line alone, with no not-sent line after it. The stray "word" given to qmrunscheduler
  // is ignored, so that run still tries to send.
  run_table({
      {"-C alone", QM_QMMOVEJOB, {"-C", "c2"}, "", kMoveUsage, 1},
      {"-j alone", QM_QMMOVEJOB, {"-j", "5"}, "", kMoveUsage, 1},
      {"-q is not taken", QM_QMMOVEJOB, {"-q"}, "", kMoveUsage, 1},
      {"no arguments", QM_QMMOVEJOB, {}, "", kMoveUsage, 1},
      {"-?", QM_QMMOVEJOB, {"-C", "c2", "-?"}, "", kMoveUsage, 0},
      {"no multicluster", QM_QMMOVEJOB, {"-C", "c2", "-j", "5"}, "", "qmmovejob: No multicluster environment found.\n",
       1},
      {"-x is in the string but not served", QM_QMRUNSCHEDULER, {"-x", "5"}, "", kRunSchedulerUsage, 1},
      {"a missing value", QM_QMRUNSCHEDULER, {"-c"}, "", kRunSchedulerUsage, 1},
      {"-?", QM_QMRUNSCHEDULER, {"-?"}, "", kRunSchedulerUsage, 0},
      {"no arguments sends", QM_QMRUNSCHEDULER, {}, "", unreachable("qmrunscheduler") + not_sent("qmrunscheduler"), 1},
      {"-q keeps the not-sent line", QM_QMRUNSCHEDULER, {"-q", "word"}, "",
       unreachable("qmrunscheduler") + not_sent("qmrunscheduler"), 1},
  });
}

// The long help of the tools that share the frame's lines: after the usage text, "Options:" and
// the standard options' lines.
TEST_F(JobToolOptions, TheLongHelpListsTheStandardOptionsFirst) {
  write_config();
  // The leading and trailing newlines are part of what is checked: a blank line before "Options:",
  // and -? listed ahead of -H with a blank line after each.
  const std::string lines =
      "\n\n        Options:\n\n        -?  Provides a short usage message.\n\n"
      "        -H  Provides extended help information.\n\n";
  // Of the four interface tools only qmpreempt is in this list; the next test checks the help of
  // all four more loosely.
  for (const char* program : {QM_QMCANCEL, QM_QMHOLD, QM_QMPRIO, QM_QMFAVORJOB, QM_QMFAVORUSER, QM_QMPREEMPT}) {
    Ran help = tool(program, {"-H"});
    // A substring search is used because each tool prints its own usage text before these lines.
    EXPECT_NE(help.out.find(lines), std::string::npos) << help.all();
    // -H exits with 0 for qmpreempt as well, although its -? exits with 1.
    EXPECT_EQ(help.code, 0);
  }
}

// -v and -H of the four tools; without a configuration the library says so inside the call.
TEST_F(JobToolOptions, VersionHelpAndNoConfigurationOfTheInterfaceTools) {
  write_config();
  for (const char* program : {QM_QMMODIFY, QM_QMPREEMPT, QM_QMMOVEJOB, QM_QMRUNSCHEDULER}) {
    // Cuts the directories off the program path, so "/some/dir/qmmodify" becomes "qmmodify".
    // Without a slash rfind gives npos, and adding 1 wraps it to 0, which keeps the whole string.
    std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
    Ran version = tool(program, {"-v"});
    // The space after the name is part of the prefix, so a longer word that merely begins with the
    // tool's name does not match.
    EXPECT_EQ(version.out.rfind(name + " ", 0), 0u) << version.all();
    // The five characters compared are the space, the three digits and the newline, so the version
    // line has to be the last thing printed.
    EXPECT_EQ(version.out.substr(version.out.size() - 5), " 131\n") << version.all();
    EXPECT_EQ(version.code, 0);
    Ran help = tool(program, {"-H"});
    EXPECT_EQ(help.out.rfind("Usage: " + name, 0), 0u) << help.all();
    EXPECT_NE(help.out.find("-v"), std::string::npos) << help.all();
    EXPECT_EQ(help.code, 0);
  }
  // Set after the loop so that the -v and -H runs above still have a configuration to read.
  setenv("QMILL_CONFIG", dir_.file("missing").c_str(), 1);
  // A complete, valid change and step, so the tool's own checks pass and the failure arises inside
  // the library call.
  Ran modify = tool(QM_QMMODIFY, {"-a", "x", "5.0"});
  // The configuration reader's own line comes first: the library reads inside the call.
  EXPECT_EQ(modify.out, "<time> qmmodify: cannot open " + dir_.file("missing") +
                            "\nqmmodify: 4071-023 Could not obtain configuration data.\n" + not_sent("qmmodify"))
      << modify.all();
  EXPECT_EQ(modify.code, 1);
}

}  // namespace
