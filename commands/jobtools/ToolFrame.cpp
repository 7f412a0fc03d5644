/*
 * Takes a job tool from start-up to exit: it sets up the printers, checks the arguments and the
 * caller's rights, reads options and lists into a ToolRequest, fills in defaults and turns the
 * result of the request into messages and an exit status. The constructor makes the two printers,
 * and the one chosen as default decides whether messages are seen. A security check must run
 * before mechanism_refusal, which prints the admin_group_ it stored, and adopt_host_name before
 * list_defaults, which uses official_host_. Many failures end the process inside the method that
 * finds them, so callers often have no error result to test.
 */
#include "ToolFrame.h"

#include "FavorTool.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qm/Catalog.h"
#include "qm/Cluster.h"
#include "qm/Printer.h"
#include "qm/Version.h"

namespace jobtools {

// Each entry holds a catalogue set, a message number and the built-in text. say() supplies only
// the program name, for %1$s, so a text that also has %2$s or more must go through dprintfx with
// its further arguments.
const Message kNoConfiguration = {1, 16, "%1$s: 4071-023 Could not obtain configuration data.\n"};
const Message kUsageOpening = {1, 39, "Usage: %1$s"};
const Message kBraceOpen = {1, 42, " {"};
const Message kBraceClose = {1, 43, " }"};
const Message kBar = {1, 45, " |"};
const Message kQuestionOption = {1, 46, " -?"};
const Message kHelpOption = {1, 44, " -H"};
const Message kVersionOption = {1, 47, " -v"};
const Message kOptionsTitle = {1, 58, "Options:"};
const Message kQuestionHelp = {1, 60, " -?  Provides a short usage message."};
const Message kHelpHelp = {1, 59, " -H  Provides extended help information."};
const Message kVersionHelp = {1, 108,
                              " -v  Outputs the name of the command, release number, service level,\n"
                              "     service level date, and operating system used to build the command."};
const Message kQuietHelp = {1, 63, " -q  Specifies quiet mode: print no messages other than error messages."};
const Message kBracketOpen = {1, 40, " ["};
const Message kBracketClose = {1, 41, " ]"};
const Message kRequestSent = {1, 67, "%1$s: request has been sent to Quarrymill.\n"};
const Message kRequestNotSent = {1, 68, "%1$s: request has not been sent to Quarrymill.\n"};
const Message kNoMulticluster = {15, 137, "%1$s: No multicluster environment found.\n"};
const Message kUserOption = {1, 87, " -u"};
const Message kUserValue = {1, 96, " userlist"};
const Message kGroupOption = {1, 79, " -g"};
const Message kGroupValue = {1, 97, " grouplist"};
const Message kNoHostList = {14, 316,
                             "%1$s: 4071-250 No hostlist was specified. A hostlist is required with the -h option.\n"};
const Message kBadHostList = {14, 321,
                              "%1$s: 4071-262 Encountered one or more errors while processing the list of host "
                              "names.\n"};
const Message kNoUserList = {14, 317,
                             "%1$s: 4071-251 No userlist was specified. A userlist is required with the -u option.\n"};
const Message kBadUserList = {14, 322,
                              "%1$s: 4071-263 Encountered one or more errors while processing the list of user "
                              "names.\n"};
const Message kBadGroupList = {43, 4,
                               "%1$s: 4071-849 Encountered one or more errors while processing the list of group "
                               "names.\n"};
// Shares set 43, number 3 with kNoNamedList; the built-in texts differ only in the article before
// %3$s.
const Message kNoNamedListA = {43, 3,
                               "%1$s: 4071-848 No %2$s was specified. A %3$s is required with the %4$s option.\n"};
const Message kNoNamedList = {43, 3, "%1$s: 4071-848 No %2$s was specified. %3$s is required with the %4$s option.\n"};
const Message kNotCompatibleWithAny = {1, 31,
                                       "%1$s: 4071-039 The %2$s option is not compatible with any of the following "
                                       "options: %3$s.\n"};
const Message kNotAdministrator = {1, 18,
                                   "%1$s: 4071-025 Only the Quarrymill administrator is permitted to issue this "
                                   "command.\n"};
const Message kNotAuthorized = {1, 38,
                                "%1$s: You are not authorized to issue this command. Only the owner of the job or the "
                                "Quarrymill administrator may issue the %2$s command.\n"};
const Message kAdminGroupRefusal = {8, 36,
                                    "%1$s: 4071-193 %2$s is enabled for this Quarrymill cluster. Only members of the "
                                    "%3$s group %4$s are permitted to issue this command.\n"};
const Message kKeywordMissing = {8, 35,
                                 "%1$s: 4071-191 %2$s is enabled for this Quarrymill cluster. The %3$s keyword of the "
                                 "configuration file must be assigned a value.\n"};
const Message kNotAscii = {15, 89,
                           "%1$s: 4071-297 The arguments of this command contain characters not in the ASCII "
                           "character set. Exiting.\n"};
const Message kNoDceIdentity = {8, 28,
                                "%1$s: 4071-190 DCE is enabled for this Quarrymill cluster. However, %2$s is unable to "
                                "determine your DCE identity. Your DCE credentials may have expired.\n"};
const Message kShortCredentials = {8, 32,
                                   "%1$s: 4071-194 The requested operation did not complete since the remaining "
                                   "lifetimes of your DCE credentials are less than 5 minutes.\n"};

namespace {

const Message kNoCluster = {5, 6, "%1$s: 4071-284 The cluster must be provided for -X for this command.\n"};
const Message kReservedWord = {1, 125, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n"};
const Message kIdsWithSelection = {1, 13,
                                   "%1$s: 4071-019 Job ids must not be specified when host or user names are also "
                                   "specified.\n"};
const Message kNoSelection = {5, 4, "%1$s: 4071-282 A userlist, hostlist or joblist must be specified.\n"};
const Message kNoPasswordEntry = {12, 5, "%1$s: 4071-230 Can not find password entry for user %2$d\n"};

// A DCE credential life of this many seconds or less refuses an administrator command.
constexpr int kShortestCredentialLife = 299;

bool same_name(const string& a, const char* b) { return strcasecmp(a.chars(), b) == 0; }

// The keyword that names the DCE administrator group for the mechanism.
const char* dce_group_keyword(const QmCluster& cluster) {
  // DCE enablement and the mechanism's name are separate settings. With DCE enabled, a mechanism
  // named "DCE" in any letter case gives SEC_ADMIN_GROUP, and any other name gives
  // DCE_ADMIN_GROUP.
  return same_name(cluster.security_mechanism(), "DCE") ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP";
}

// Never returns null, because running out of memory ends the process. The caller owns the list and
// releases it with free_strings.
char** single_word(const char* word) {
  char** list = new_word_list();
  if (list == nullptr) OutOfMemory();
  // Must match the room new_word_list gives, since append_word relies on this figure to know when
  // to grow the array.
  int capacity = 128, count = 0;
  if (append_word(&list, &capacity, &count, word) != 0) OutOfMemory();
  return list;
}

// The list readers give null when there were no words and a bare terminator when the first word is
// an option; both count as no names.
bool empty_list(char** list) { return list == nullptr || list[0] == nullptr; }

}  // namespace

void say(const Message& message, DebugMask flags) {
  dprintfx(flags, 0, message.set, message.number, message.text, MyName);
}

void print_favor_refusal(ToolFrame& frame) {
  if (!frame.mechanism_refusal()) say(kNotAdministrator);
}

// The frame is unused, but the parameter is needed to fit the refusal callback of report(). MyName
// is passed twice because the text names the program at its start and again as the command.
void print_not_authorized(ToolFrame&) {
  dprintfx(kMessage, 0, kNotAuthorized.set, kNotAuthorized.number, kNotAuthorized.text, MyName, MyName);
}

// The usage, long-help and init_params hooks are called without a frame, so this pointer is how
// they can reach the current one.
ToolFrame* ToolFrame::running_ = nullptr;

ToolFrame::ToolFrame(int argc, char** argv, const ToolHooks& hooks, bool needs_arguments, int not_ascii_status)
    : hooks_(hooks) {
  // Set before anything else, because the usage hook may be called from this constructor, before
  // the tool has its finished frame in hand.
  running_ = this;
  FILE* null_file = fopen("/dev/null", "a");
  silent_ = new Printer(null_file != nullptr ? new PrinterToFile(null_file, "/dev/null", 1) : nullptr, 1);
  standard_ = new Printer(new PrinterToStdout(), 1);
  for (Printer* printer : {silent_, standard_}) {
    // The frame keeps its own reference to each printer until finish() gives it back.
    printer->get_ref();
    printer->catalog("qmill.cat", MyName, 0);
  }
  // Needed before the ASCII check, whose refusal is printed through the default printer.
  standard_default();
  if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
    say(kNotAscii);
    exit(not_ascii_status);
  }
  // argc counts the program name, so a value below 2 means that no argument was given.
  if (needs_arguments && argc < 2) hooks_.usage(1);
}

ToolFrame::~ToolFrame() {
  // A frame made later has already taken over running_, and destroying the older one must not
  // clear it.
  if (running_ == this) running_ = nullptr;
}

void ToolFrame::adopt_catalogue() { catd = standard_->catalogue(); }

void say_line_end() { dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n"); }

void say_standard_options() {
  say_line_end();
  say(kOptionsTitle);
  say_line_end();
  for (const Message* line : {&kQuestionHelp, &kHelpHelp, &kVersionHelp, &kQuietHelp}) {
    say(*line);
    // The first line end closes the paragraph and the second leaves a blank line after it.
    say_line_end();
    say_line_end();
  }
}

bool asks_for_usage(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Only the first two characters are compared, so "-?" and "-?x" both count, at any position
    // after the program name.
    if (std::strncmp(argv[i], "-?", 2) == 0) return true;
  }
  return false;
}

void ToolFrame::silent_default() { Printer::setDefPrinter(silent_); }

void ToolFrame::standard_default() { Printer::setDefPrinter(standard_); }

// Gives null both when there is no configuration and when the object is not a QmCluster. The
// callers in this class test for null before they use the result.
QmCluster* ToolFrame::cluster() const { return dynamic_cast<QmCluster*>(ApiProcess::config()); }

// Only reports the failure; the caller decides whether to stop, as start_reservation_tool does
// with status 1.
bool ToolFrame::configuration_test() {
  if (ApiProcess::config() != nullptr) return true;
  say(kNoConfiguration);
  return false;
}

void ToolFrame::readiness_test() {
  ApiProcess* current = process();
  // A negative status ends the tool with 1 and without a message from here; having no process
  // object passes the test.
  if (current != nullptr && current->statusCheck() < 0) exit(1);
}

// Makes no membership test. It only requires that the administrator group's keyword has a value
// when DCE or HCSEC is in force, and keeps the group's name for a later mechanism_refusal. DCE
// enablement is looked at first and wins over the mechanism's name.
void ToolFrame::user_security_check() {
  QmCluster* config = cluster();
  if (config == nullptr) return;
  if (config->dce_enablement() == 1) {
    admin_group_ = config->dce_admin_group().chars();
    if (admin_group_.empty()) {
      dprintfx(kMessage, 0, kKeywordMissing.set, kKeywordMissing.number, kKeywordMissing.text, MyName, "DCE",
               dce_group_keyword(*config));
      exit(1);
    }
  } else if (same_name(config->security_mechanism(), "HCSEC")) {
    admin_group_ = config->sec_admin_group().chars();
    if (admin_group_.empty()) {
      dprintfx(kMessage, 0, kKeywordMissing.set, kKeywordMissing.number, kKeywordMissing.text, MyName, "HCSEC",
               "SEC_ADMIN_GROUP");
      exit(1);
    }
  }
}

// Under DCE the order is identity, group keyword, administrator test, credential life, and the
// first one that fails ends the tool with 1. Under HCSEC only the keyword is tested here. In all
// other cases, including when there is no cluster configuration, the caller must be a Quarrymill
// administrator.
void ToolFrame::administrator_security_check(const Message& dce_not_administrator) {
  QmCluster* config = cluster();
  if (config != nullptr && config->dce_enablement() == 1) {
    const char* keyword = dce_group_keyword(*config);
    char* name = nullptr;
    char* uuid = nullptr;
    // Only the return value matters: it shows whether an identity can be determined. The name and
    // uuid start as null, so freeing them is valid even if the call sets neither.
    int unknown = get_my_dce_identity(process(), &name, &uuid);
    free(name);
    free(uuid);
    if (unknown != 0) {
      dprintfx(kMessage, 0, kNoDceIdentity.set, kNoDceIdentity.number, kNoDceIdentity.text, MyName, MyName);
      exit(1);
    }
    admin_group_ = config->dce_admin_group().chars();
    if (admin_group_.empty()) {
      dprintfx(kMessage, 0, kKeywordMissing.set, kKeywordMissing.number, kKeywordMissing.text, MyName, "DCE", keyword);
      exit(1);
    }
    if (!user_is_qm_administrator(process())) {
      dprintfx(kMessage, 0, dce_not_administrator.set, dce_not_administrator.number, dce_not_administrator.text,
               MyName, "DCE", "DCE", admin_group_.c_str());
      exit(1);
    }
    // With the limit at 299, a remaining life of 299 seconds is refused and 300 passes, which
    // agrees with the "less than 5 minutes" of the message.
    if (remaining_dce_cred_life(process()) <= kShortestCredentialLife) {
      say(kShortCredentials);
      exit(1);
    }
    return;
  }
  if (config != nullptr && same_name(config->security_mechanism(), "HCSEC")) {
    admin_group_ = config->sec_admin_group().chars();
    if (admin_group_.empty()) {
      dprintfx(kMessage, 0, kKeywordMissing.set, kKeywordMissing.number, kKeywordMissing.text, MyName, "HCSEC",
               "SEC_ADMIN_GROUP");
      exit(1);
    }
    // The central manager refuses a caller outside the group.
    return;
  }
  if (!user_is_qm_administrator(process())) {
    say(kNotAdministrator);
    exit(1);
  }
}

// True means that a refusal naming the mechanism was printed; false leaves the caller to print its
// general one, as print_favor_refusal does. With HCSEC and a group called qmadm, the text says
// that HCSEC is enabled and that only members of the UNIX group qmadm are permitted.
bool ToolFrame::mechanism_refusal() {
  QmCluster* config = cluster();
  if (config == nullptr) return false;
  if (config->dce_enablement() == 1) {
    dprintfx(kMessage, 0, kAdminGroupRefusal.set, kAdminGroupRefusal.number, kAdminGroupRefusal.text, MyName, "DCE",
             "DCE", admin_group_.c_str());
    return true;
  }
  if (same_name(config->security_mechanism(), "HCSEC")) {
    dprintfx(kMessage, 0, kAdminGroupRefusal.set, kAdminGroupRefusal.number, kAdminGroupRefusal.text, MyName, "HCSEC",
             "UNIX", admin_group_.c_str());
    return true;
  }
  return false;
}

void ToolFrame::adopt_host_name() {
  ApiProcess* current = process();
  if (current != nullptr) official_host_ = current->officialHostName().chars();
  // Called last, so that a hook which needs the official host name finds it already stored.
  hooks_.init_params();
}

bool ToolFrame::common_option(char letter, QmGetOpt& parser, ToolRequest& request) {
  switch (letter) {
    case '?':
      // A tool may be running with the silent printer as default; without this switch the text the
      // user asked for would not appear.
      standard_default();
      hooks_.usage(0);
      return true;
    case 'H':
      standard_default();
      hooks_.extended_usage();
      return true;
    case 'v':
      standard_default();
      print_version_line(MyName);
      // finish() ends in exit(), so control does not run on into the 'q' case.
      finish(0);
    case 'q':
      request.quiet = 1;
      return true;
    case 'X':
      // An -X without a value is passed on as null, which take_cluster answers with its own
      // message and the usage.
      take_cluster(parser.listsize() == 0 ? nullptr : parser.value(), request);
      return true;
    default:
      // -o and every letter the tool does not declare.
      hooks_.usage(1);
      return true;
  }
}

// Returns false for a letter it does not handle, including '?', so the tool's own switch can take
// it. Unlike common_option, it ends the tool after the long help even if the hook returns.
bool ToolFrame::getopt_standard_option(int letter, int& quiet) {
  switch (letter) {
    case 'q':
      quiet = 1;
      return true;
    case 'v':
      standard_default();
      print_version_line(MyName);
      finish(0);
    case 'H':
      standard_default();
      hooks_.extended_usage();
      finish(0);
    default:
      return false;
  }
}

void ToolFrame::take_cluster(const char* value, ToolRequest& request) {
  if (value == nullptr) {
    say(kNoCluster);
    // The usage hook must end the tool for status 1, because the code below uses the value without
    // another test for null.
    hooks_.usage(1);
  }
  request.cluster = value;
  if (request.cluster == "all" || request.cluster == "any") {
    dprintfx(kMessage, 0, kReservedWord.set, kReservedWord.number, kReservedWord.text, MyName, value);
    hooks_.usage(1);
  }
  // Set only once the name has been accepted; remote_user_check does nothing without it.
  request.remote = 1;
}

char** ToolFrame::read_hosts(QmGetOpt& parser) {
  char** list = parser.list();
  if (list == nullptr) return nullptr;
  // GetHosts moves its cursor forward, so the start of the list is kept separately for freelist.
  // The returned names are heap strings of their own and outlive the parser's list.
  char** cursor = list;
  char** hosts = GetHosts(&cursor);
  QmGetOpt::freelist(&list);
  return hosts;
}

char** ToolFrame::read_users(QmGetOpt& parser) {
  char** list = parser.list();
  if (list == nullptr) return nullptr;
  char** cursor = list;
  char** users = GetStrings(&cursor);
  QmGetOpt::freelist(&list);
  return users;
}

// False means that the option had no words, and then the earlier list and count stay as they were.
// True means that words were present, not that names were stored: the list can still be empty if
// the first word begins with '-', or null after an allocation failure.
bool ToolFrame::read_counted_list(QmGetOpt& parser, bool hosts, char**& list, int& count) {
  char** words = parser.list();
  if (words == nullptr || words[0] == nullptr) {
    QmGetOpt::freelist(&words);
    return false;
  }
  char** cursor = words;
  // A repeated option replaces the earlier names instead of adding to them: after "a b" and then
  // "c", the list holds only c and the count is 1.
  free_strings(list);
  count = 0;
  list = hosts ? GetHosts2(&cursor, &count) : GetStrings2(&cursor, &count);
  QmGetOpt::freelist(&words);
  return true;
}

void ToolFrame::read_jobs(QmGetOpt& parser, ToolRequest& request) {
  char** list = parser.list();
  if (list == nullptr) return;
  char** cursor = list;
  PROC_ID* procs = nullptr;
  int read = GetProcs(&cursor, &procs);
  QmGetOpt::freelist(&list);
  // A malformed id (4071-232, printed by GetProcs) is an error in every tool.
  if (read == 0) exit(1);
  // The earlier array is released only after the new one was read in full, so a repeated operand
  // run replaces the previous identifiers.
  free(request.procs);
  request.procs = procs;
}

void ToolFrame::read_operands(QmGetOpt& parser, ToolRequest& request) {
  // Job identifiers and a host or user selection exclude each other, so request.selection must
  // already be set when the operands are read.
  if (request.selection) {
    say(kIdsWithSelection);
    exit(1);
  }
  read_jobs(parser, request);
}

void ToolFrame::remote_user_check(const ToolRequest& request, const char* text) {
  // Only a request with -X, users and no hosts goes on to the cluster test. For example, -X west
  // -u alice is refused unless west is the local cluster, while adding a host list lets it
  // through.
  if (!request.remote || empty_list(request.users) || !empty_list(request.hosts)) return;
  if (!isThisMyLocalCluster(string(request.cluster.c_str()))) {
    dprintfx(kPlainMessage, 0, text, MyName);
    hooks_.usage(1);
  }
}

// Fills whichever list is missing. With fill_user set, hosts without users get the caller's login
// name, and users without hosts get this machine's official name. With fill_user clear, only the
// host list is ever filled.
void ToolFrame::list_defaults(ToolRequest& request, DebugMask no_selection_flags, bool fill_user) {
  if (!request.selection) {
    say(kNoSelection, no_selection_flags);
    hooks_.usage(1);
  }
  bool no_users = empty_list(request.users), no_hosts = empty_list(request.hosts);
  // qmcancel's options without names make no request; qmhold's go out with the local host and no
  // user, which selects the steps of this machine that the caller may change.
  if (fill_user && no_users && no_hosts) return;
  if (no_users) {
    // The lookup runs even when fill_user is false, so a caller without a password entry ends here
    // with status 1 in both cases.
    struct passwd* self = getpwuid(getuid());
    if (self == nullptr) {
      dprintfx(kMessage, 0, kNoPasswordEntry.set, kNoPasswordEntry.number, kNoPasswordEntry.text, MyName,
               static_cast<int>(getuid()));
      exit(1);
    }
    if (fill_user) {
      // The list may be allocated yet hold no names, so it is released before it is replaced;
      // free_strings also accepts null.
      free_strings(request.users);
      request.users = single_word(self->pw_name);
    }
  }
  if (no_hosts) {
    free_strings(request.hosts);
    request.hosts = single_word(official_host_.c_str());
  }
}

// A result of 1 is success. For -1 the refusal callback prints the reason, followed by the "not
// sent" text; any other result prints that text alone. Quiet mode drops the sent and not-sent
// texts but never the refusal.
void ToolFrame::report(int result, const ToolRequest& request, const Message& sent, void (*refusal)(ToolFrame&),
                       const Message& not_sent) {
  if (result == 1) {
    if (!request.quiet) say(sent);
    finish(0);
  }
  if (result == -1) refusal(*this);
  if (!request.quiet) say(not_sent);
  exit(1);
}

void ToolFrame::finish(int status) {
  fflush(stdout);
  // The default printer is cleared before the references are given back, so that it does not go on
  // naming a printer that may be gone. Nothing should be printed through it after this point.
  Printer::setDefPrinter(nullptr);
  standard_->rel_ref();
  silent_->rel_ref();
  exit(status);
}

}  // namespace jobtools
