// The frame that the job tools (qmcancel, qmhold, qmprio, qmfavorjob, qmfavoruser, and for their
// printers, argument check and messages qmmodify, qmpreempt, qmrunscheduler) share: their two
// printers, the argument check, the start-up around the command object, the security checks of
// the configuration, the option branches every tool has, the job, user and host lists, the -X
// rule, the sending of the request with its three outcomes, and the tear-down.
//
// Every user message goes to the default printer with kMessage (0x83: always, no header, from the
// catalogue "qmill.cat" under MyName). Error exits after a message call exit(1) directly; the
// ordinary ways out go through ToolFrame::finish, which gives the printers back.
//
// A tool has one thread; one ToolFrame lives for the whole run. Its hooks reach it through
// ToolFrame::running(), which holds from the start of the constructor on: the constructor may
// already end the tool through the usage hook (no arguments), before the tool's main has the
// frame in hand.
#ifndef QM_JOBTOOLS_TOOLFRAME_H
#define QM_JOBTOOLS_TOOLFRAME_H

#include <cstdlib>
#include <string>

#include "CmdUtil.h"
#include "qm/ApiProcess.h"
#include "qm/DebugFlags.h"
#include "qm/JobCommands.h"
#include "qm/Log.h"
#include "qm/ProcId.h"
#include "qm/QmError.h"
#include "util/QmGetOpt.h"

class Printer;
class QmCluster;

namespace jobtools {

constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;  // 0x83
constexpr DebugMask kMessageWithHeader = D_ALWAYS | D_NLS;     // 0x81
constexpr DebugMask kPlainMessage = D_ALWAYS;                  // 1: no catalogue

// The lines of the long help that every job tool has, after its usage line.
#define QM_TOOL_STANDARD_HELP                                                           \
  "        Options:\n\n"                                                               \
  "        -?  Provides a short usage message.\n\n"                                    \
  "        -H  Provides extended help information.\n\n"                                \
  "        -v  Outputs the name of the command, release number, service level,\n"      \
  "            service level date, and operating system used to build the command.\n\n" \
  "        -q  Specifies quiet mode: print no messages other than error messages.\n\n"

// One catalogue message of a tool: set, number and the default text ("%1$s" is MyName).
struct Message {
  int set;
  int number;
  const char* text;
};

// Prints the message with MyName as its first argument.
void say(const Message& message, DebugMask flags = kMessage);

// The texts and hooks a tool hands to the frame.
struct ToolHooks {
  void (*usage)(int status);   // prints the usage text, then exits with the status
  void (*extended_usage)();    // prints the long help, then exits 0
  int (*init_params)();        // the tool's hook once the configuration is read
};

// What the options gathered: the quiet and remote flags, the cluster, the job list and the user
// and host lists (null-terminated heap arrays; null when no such option gave words).
struct ToolRequest {
  int quiet = 0;
  int remote = 0;
  std::string cluster;
  PROC_ID* procs = nullptr;  // null until a job id was read
  char** users = nullptr;
  char** hosts = nullptr;
  bool selection = false;  // -h, -u (or -f) seen, with or without words

  bool has_jobs() const { return procs != nullptr && procs[0].job_number != 0; }
};

class ToolFrame {
 public:
  // Start-up steps 1 to 3: the silent and the standard-output printers (the latter the default),
  // the ASCII check of the arguments (4071-297, exit not_ascii_status), and usage(1) without
  // arguments unless the tool needs none.
  ToolFrame(int argc, char** argv, const ToolHooks& hooks, bool needs_arguments = true, int not_ascii_status = 1);
  ~ToolFrame();
  ToolFrame(const ToolFrame&) = delete;
  ToolFrame& operator=(const ToolFrame&) = delete;

  void silent_default();
  void standard_default();
  // The procedural interface's catalogue (catd) becomes the standard-output printer's.
  void adopt_catalogue();

  // Step 4: the command object, made while the silent printer is the default; its error object
  // is printed and the tool ends with exit 1. Further arguments go to the constructor after the
  // program name.
  template <class Command, class... Arguments>
  Command* make_command(Arguments... arguments) {
    silent_default();
    try {
      Command* command = new Command(string(MyName), arguments...);
      standard_default();
      return command;
    } catch (QmError& error) {
      standard_default();
      qm_error(&error, 1);
      exit(1);
    }
  }

  // Step 5: 4071-023 when no configuration could be read; true when one was.
  bool configuration_test();
  // Step 6: a negative readiness answer of the process object ends the tool (exit 1).
  void readiness_test();
  // Step 7, user variant (qmhold) and administrator variant (qmfavorjob, qmfavoruser; the DCE
  // non-administrator text is the tool's own). Each ends the tool on a refusal.
  void user_security_check();
  void administrator_security_check(const Message& dce_not_administrator);
  // Step 9: the process object's official host name becomes the local host of the list defaults;
  // then the tool's init_params.
  void adopt_host_name();

  // The common option branches: '?', 'H', 'v', 'q', 'X' and 'o' (usage after its value); any
  // other letter gives usage(1). Answers true when the letter was one of these.
  bool common_option(char letter, QmGetOpt& parser, ToolRequest& request);
  // The letters -q, -v and -H of the tools that read their options with getopt: true when the
  // letter was -q (quiet set); -v and -H end the tool; false for any other letter.
  bool getopt_standard_option(int letter, int& quiet);
  // The -X rule on a value (null when none was given).
  void take_cluster(const char* value, ToolRequest& request);

  // The lists of a '^' option or an operand run. A malformed job id ends the tool with exit 1.
  char** read_hosts(QmGetOpt& parser);
  char** read_users(QmGetOpt& parser);
  // The counted form of a '^' option's list (GetHosts2 with hosts, else GetStrings2): false when
  // the option gave no word (list untouched); else true, list replaced by the names taken (null
  // after a failure) and count their number (0 when none could be taken).
  static bool read_counted_list(QmGetOpt& parser, bool hosts, char**& list, int& count);
  void read_jobs(QmGetOpt& parser, ToolRequest& request);
  // Operands: 4071-019 (exit 1) after a host or user option, else the job list.
  void read_operands(QmGetOpt& parser, ToolRequest& request);

  // With -X, a user list and no host list: the tool's text (flag word 1) and usage(1) unless the
  // cluster is the local one.
  void remote_user_check(const ToolRequest& request, const char* text);
  // The defaults of the user and host lists when no job id was given (qmcancel, qmhold): 4071-282
  // (with the flag word) and usage(1) without a selection; the local host for a missing host list;
  // for a missing user list the caller's password entry is checked (4071-230) and, with
  // fill_user, the caller becomes the user list.
  void list_defaults(ToolRequest& request, DebugMask no_selection_flags, bool fill_user);

  // The three outcomes of a request: 1 sent (the sent text unless quiet, exit 0 after the
  // tear-down), -1 refused (the refusal, then the not-sent text unless quiet, exit 1), anything
  // else not sent (the not-sent text unless quiet, exit 1).
  [[noreturn]] void report(int result, const ToolRequest& request, const Message& sent, void (*refusal)(ToolFrame&),
                           const Message& not_sent);
  // The tear-down: no default printer, both printers given back, then exit.
  [[noreturn]] void finish(int status);

  // The refusal of the central manager under the security mechanism in force: 4071-193 naming it
  // with DCE or HCSEC configured; false when neither is (the tool prints its own text then).
  bool mechanism_refusal();

  // The frame of this run, for the tool's hooks (see above).
  static ToolFrame& running() { return *running_; }

  ApiProcess* process() const { return ApiProcess::theApiProcess; }
  QmCluster* cluster() const;
  const ToolHooks& hooks() const { return hooks_; }
  // The administrator group the security check read (empty when none).
  const std::string& admin_group() const { return admin_group_; }

 private:
  static ToolFrame* running_;
  ToolHooks hooks_;
  Printer* silent_ = nullptr;
  Printer* standard_ = nullptr;
  std::string admin_group_;
  std::string official_host_;
};

// The messages of set 1 that several tools print.
extern const Message kNoConfiguration;     // 4071-023
extern const Message kNotAdministrator;    // 4071-025
extern const Message kNotAuthorized;       // set 1 number 38, "%2$s" is MyName too
extern const Message kAdminGroupRefusal;   // 4071-193, set 8 number 36
extern const Message kNotAscii;            // 4071-297, set 15 number 89
extern const Message kNoDceIdentity;       // 4071-190, set 8 number 28, "%2$s" is MyName too
extern const Message kShortCredentials;    // 4071-194, set 8 number 32
extern const Message kKeywordMissing;      // 4071-191, set 8 number 35
void print_not_authorized(ToolFrame& frame);

// The pieces of the catalogue usage texts and of the extended help that several commands share
// (set 1).
extern const Message kUsageOpening;   // "Usage: %1$s", number 39
extern const Message kBraceOpen;      // " {", 42
extern const Message kBraceClose;     // " }", 43
extern const Message kBar;            // " |", 45
extern const Message kQuestionOption; // " -?", 46
extern const Message kHelpOption;     // " -H", 44
extern const Message kVersionOption;  // " -v", 47
extern const Message kOptionsTitle;   // "Options:", 58
extern const Message kQuestionHelp;   // 60
extern const Message kHelpHelp;       // 59
extern const Message kVersionHelp;    // 108
extern const Message kQuietHelp;      // 63
extern const Message kBracketOpen;    // " [", 40
extern const Message kBracketClose;   // " ]", 41
extern const Message kRequestSent;    // "%1$s: request has been sent to Quarrymill.", 67
extern const Message kRequestNotSent; // "%1$s: request has not been sent to Quarrymill.", 68
extern const Message kNoMulticluster; // set 15, 137
extern const Message kUserOption;     // " -u", 87
extern const Message kUserValue;      // " userlist", 96
extern const Message kGroupOption;    // " -g", 79
extern const Message kGroupValue;     // " grouplist", 97
// The list messages several commands print: 4071-250 and 4071-262 (hosts), 4071-251 and 4071-263
// (users), 4071-849 (groups), the two forms of 4071-848 ("%2$s" the list's name, "%3$s" again,
// "%4$s" the option; with and without the article) and 4071-039 ("%2$s" the option, "%3$s" the
// others).
extern const Message kNoHostList;            // set 14, 316
extern const Message kBadHostList;           // set 14, 321
extern const Message kNoUserList;            // set 14, 317
extern const Message kBadUserList;           // set 14, 322
extern const Message kBadGroupList;          // set 43, 4
extern const Message kNoNamedListA;          // set 43, 3 "... A %3$s is required ..."
extern const Message kNoNamedList;           // set 43, 3 "... %3$s is required ..."
extern const Message kNotCompatibleWithAny;  // set 1, 31
// Any argument word that begins with "-?": true (the tools that look before parsing).
bool asks_for_usage(int argc, char** argv);
// The line end after a usage text printed in pieces.
void say_line_end();
// What the long help of the procedural-interface tools has after its usage text: "Options:" and
// the -?, -H, -v and -q lines.
void say_standard_options();

// A word list takes the place of another (a later -h, -u or -f replaces the earlier one's list).
inline void replace_list(char**& list, char** words) {
  free_strings(list);
  list = words;
}

// The sending of a filled record: sendRemoteCommand with -X, else sendTransaction(parms, 2, 0).
template <class Command, class Parms>
int send_request(Command* command, Parms* parms, const ToolRequest& request) {
  if (request.remote) return command->sendRemoteCommand(parms, string(request.cluster.c_str()));
  return command->sendTransaction(parms, 2, nullptr);
}

}  // namespace jobtools

#endif
