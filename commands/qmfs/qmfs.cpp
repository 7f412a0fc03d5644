// qmfs: shows the fair share of the cluster (the total of shares, the interval and the allocated
// and used shares of each user and group), or has the central manager save it to a file,
// restore it from such a file or clear it, through the library's qm_fair_share and fair-share
// query.
//
//   qmfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]
//
// Exit status: 0 after -?, -H, -v, a save or reset the central manager took, and a display (also
// an empty one); 1 after every refusal (a display the central manager refused for a failed
// validation names it in one line), library error and usage error.
#include <time.h>

#include <cstdlib>
#include <string>

#include "CmdUtil.h"
#include "ToolFrame.h"
#include "qm/ApiProcess.h"
#include "qm/ClientText.h"
#include "qm/FairShareApi.h"
#include "qm/QmError.h"
#include "qm/QueryApi.h"
#include "qm/QueryHandle.h"
#include "qm/Version.h"

using namespace jobtools;

namespace {

// Goes as the first argument of qm_fair_share in order(); the query in display() is made without
// it.
constexpr int kInterfaceVersion = 332;
constexpr int kCentralManager = 2;
// Calls with this mask give a plain format right after the 0, whereas calls with kMessage put a
// set and a number before the text.
constexpr DebugMask kUserMessage = D_ALWAYS | D_NOHEADER;  // 3: no catalogue
// A letter followed by a colon gets its word from parser.value(), which can be null: -s refuses
// that, -r accepts it. The letters with a caret have their names collected by read_names().
const char kOptions[] = "?Hvs:r:u^g^";

// The pieces of the usage line (set 1) beyond the shared ones.
const Message kSaveOption = {1, 49, " -s"};
const Message kSaveValue = {1, 65, " savedir"};
const Message kResetOption = {1, 85, " -r"};
const Message kResetValue = {1, 66, " [savedfile]"};
const Message kVersionParagraph = {1, 108,
                                   " -v  Displays the name of the command, release number, service level,\n"
                                   "     service level date, and lowest level of the operating system to\n"
                                   "     run this release."};
// The explanations of the extended help (set 57).
const Message kSaveHelp = {57, 1,
                           "  Saves a snapshot of the historic CPU data of fair share scheduling\n"
                           "     in a file in the directory savedir, which the central manager must be\n"
                           "     able to write."};
const Message kResetHelp = {57, 2,
                            "  Without savedfile, clears all historic CPU data of fair share\n"
                            "     scheduling. With savedfile, restores the state saved in that file by\n"
                            "     \"qmfs -s\"; give the file with its full path. The central manager must\n"
                            "     be able to read it."};
const Message kUserHelp = {57, 3, "  Displays the fair share data of the users of userlist."};
const Message kGroupHelp = {57, 4, "  Displays the fair share data of the groups of grouplist."};

const Message kSent = {1, 67, "%1$s: request has been sent to Quarrymill.\n"};
const Message kNotEnabled = {1, 137, "%1$s: 4071-710 Support for fair share scheduling is not enabled.\n"};
const Message kNotAdministrator = {1, 18,
                                   "%1$s: 4071-025 Only the Quarrymill administrator is permitted to issue this "
                                   "command.\n"};
const Message kCannotConnect = {1, 33, "%1$s: 4071-041 Failed to connect to Quarrymill.\n"};

// The text goes through "%s", so a percent sign in it is printed and not taken as a conversion.
// Without an argument it just ends the line.
void plain(const char* text = "\n") { dprintfx(kUserMessage, 0, "%s", text); }

[[noreturn]] void usage(int status) {
  // The pieces carry their own leading blanks and no newline, so their order here is the line's
  // layout. Bars part the choices that exclude each other; -u and -g have separate inner brackets
  // because they may be given together, which read_options() enforces in the same way.
  for (const Message* piece :
       {&kUsageOpening, &kBracketOpen, &kQuestionOption, &kBar, &kHelpOption, &kBar, &kVersionOption, &kBar,
        &kSaveOption, &kSaveValue, &kBar, &kResetOption, &kResetValue, &kBar, &kBracketOpen, &kUserOption,
        &kUserValue, &kBracketClose, &kBracketOpen, &kGroupOption, &kGroupValue, &kBracketClose, &kBracketClose}) {
    say(*piece);
  }
  plain();
  exit(status);
}

// One option of the extended help: its fragments of the usage line, then its explanation.
void option_help(std::initializer_list<const Message*> pieces, const Message& help) {
  for (const Message* piece : pieces) say(*piece);
  say(help);
  plain("\n\n");
}

// Repeats the usage line with the same pieces as usage(), so an option added to one list must be
// added to the other. It can't call usage(), which exits.
[[noreturn]] void extended_usage() {
  for (const Message* piece :
       {&kUsageOpening, &kBracketOpen, &kQuestionOption, &kBar, &kHelpOption, &kBar, &kVersionOption, &kBar,
        &kSaveOption, &kSaveValue, &kBar, &kResetOption, &kResetValue, &kBar, &kBracketOpen, &kUserOption,
        &kUserValue, &kBracketClose, &kBracketOpen, &kGroupOption, &kGroupValue, &kBracketClose, &kBracketClose}) {
    say(*piece);
  }
  plain("\n\n");
  say(kOptionsTitle);
  plain("\n\n");
  for (const Message* paragraph : {&kQuestionHelp, &kHelpHelp, &kVersionParagraph}) {
    say(*paragraph);
    plain("\n\n");
  }
  // These four explanations hold no option letters, so option_help() puts the usage pieces in
  // front; for -s this gives " -s savedir" and then the text.
  option_help({&kSaveOption, &kSaveValue}, kSaveHelp);
  option_help({&kResetOption, &kResetValue}, kResetHelp);
  option_help({&kUserOption, &kUserValue}, kUserHelp);
  option_help({&kGroupOption, &kGroupValue}, kGroupHelp);
  exit(0);
}

int init_params() { return 0; }

// What the command line asks.
struct FairShareRequest {
  // DISPLAY is the default, so a command line without options shows the fair share of everybody.
  enum Kind { DISPLAY, SAVE, RESET } kind = DISPLAY;
  // Both paths are the parser's words and are not freed here. With RESET, a null savedfile asks
  // for clearing and a set one for restoring.
  const char* savedir = nullptr;
  const char* savedfile = nullptr;
  // Lists owned by the request: read_options() frees one when it replaces it, and display() frees
  // what is left. Null means that the option was not given.
  char** users = nullptr;
  char** groups = nullptr;
};

// The names of a -u or -g list: 4071-251 or 4071-848 and usage(1) without names; 4071-263 or
// 4071-849 (exit 1) when none of them could be taken.
char** read_names(QmGetOpt& parser, bool users) {
  // The list returned is never null or empty and belongs to the caller, as both failures below end
  // the program.
  char** names = nullptr;
  int count = 0;
  if (!ToolFrame::read_counted_list(parser, false, names, count)) {
    if (users) {
      say(kNoUserList);
    } else {
      dprintfx(kMessage, 0, kNoNamedList.set, kNoNamedList.number, kNoNamedList.text, MyName, "grouplist", "grouplist",
               "-g");
    }
    usage(1);
  }
  if (names == nullptr || count == 0) {
    say(users ? kBadUserList : kBadGroupList);
    exit(1);
  }
  return names;
}

FairShareRequest read_options(int argc, char** argv, ToolFrame& frame) {
  FairShareRequest request;
  QmGetOpt parser(argc, argv, kOptions, ' ', SimpleVector<string>(0, 5));
  char letter = 0;
  // Options act in the order given, so the first one that ends the program decides: "-s dir -r -?"
  // exits 1 at -r and never reaches -?.
  while (parser.next(&letter) != -1) {
    switch (letter) {
      case '?':
        frame.standard_default();
        usage(0);
      case 'H':
        frame.standard_default();
        extended_usage();
      case 'v':
        frame.standard_default();
        print_version_line(MyName);
        frame.finish(0);
      case 's':
        // Looks only at what came before, so the opposite order is caught in the other cases: "-u
        // ann -s dir" fails here, "-s dir -u ann" at the test under -g. A second -s is accepted
        // and its directory replaces the first.
        if (request.kind == FairShareRequest::RESET || request.users != nullptr || request.groups != nullptr ||
            parser.value() == nullptr) {
          usage(1);
        }
        request.kind = FairShareRequest::SAVE;
        request.savedir = parser.value();
        break;
      case 'r':
        if (request.kind == FairShareRequest::SAVE || request.users != nullptr || request.groups != nullptr) usage(1);
        request.kind = FairShareRequest::RESET;
        request.savedfile = parser.value();
        break;
      case 'u':
      case 'g': {
        if (request.kind != FairShareRequest::DISPLAY) usage(1);
        char**& list = letter == 'u' ? request.users : request.groups;
        char** names = read_names(parser, letter == 'u');
        // A repeated option replaces its list and doesn't add to it: after "-u ann -u bob" only
        // bob is asked for. The old list is freed only once the new one has been read.
        free_strings(list);
        list = names;
        break;
      }
      default: usage(1);  // a letter not in the string, and operands
    }
  }
  return request;
}

// Carries out SAVE and RESET only; main() sends DISPLAY elsewhere. It ends through frame.finish()
// on both paths.
[[noreturn]] void order(ToolFrame& frame, const FairShareRequest& request) {
  QmError* error = nullptr;
  QM_fair_share_param parameters = {};
  parameters.operation = request.kind == FairShareRequest::SAVE ? QM_FAIR_SHARE_SAVE : QM_FAIR_SHARE_RESET;
  // The casts only fit the structure's non-const fields. The path that doesn't belong to the
  // operation stays null.
  parameters.savedir = const_cast<char*>(request.savedir);
  parameters.savedfile = const_cast<char*>(request.savedfile);
  int result = qm_fair_share(kInterfaceVersion, &error, &parameters, 1);
  if (result == 0) {
    // After success a save hands the library's error object to qm_error(), while a reset prints
    // the fixed line kSent. The object is deleted only after that use; deleting null would do
    // nothing.
    if (request.kind == FairShareRequest::SAVE) {
      qm_error(error, 1);
    } else {
      say(kSent);
    }
    delete error;
    frame.finish(0);
  }
  qm_error(error, 1);
  delete error;
  // Only these three results add the pointer to the central manager's log; any other failure ends
  // with the library's own message.
  if (result == QM_FAIR_SHARE_CANT_WRITE_FILE || result == QM_FAIR_SHARE_CANT_READ_FILE || result == QM_FAIR_SHARE_SCHEDD_DOWN) {
    dprintfx(kMessage, 0, 1, 139, "%1$s: Check the %2$s log for more information.\n", MyName, "central manager");
  }
  frame.finish(1);
}

// The table of entries as the central manager answered it.
void print_fair_share(void* info) {
  // Everything starts at zero or null, so a field that isn't filled in prints as 0 and a missing
  // array is caught by the tests in the loop.
  time_t now = 0;
  int total = 0, interval = 0, count = 0;
  char** names = nullptr;
  int *types = nullptr, *allocated = nullptr, *used = nullptr;
  qm_get_data(info, QM_DATA_FAIR_SHARE_CURRENT_TIME, &now);
  qm_get_data(info, QM_DATA_FAIR_SHARE_TOTAL_SHARES, &total);
  qm_get_data(info, QM_DATA_FAIR_SHARE_INTERVAL, &interval);
  qm_get_data(info, QM_DATA_FAIR_SHARE_ENTRY_COUNT, &count);
  qm_get_data(info, QM_DATA_FAIR_SHARE_NAMES, &names);
  qm_get_data(info, QM_DATA_FAIR_SHARE_TYPES, &types);
  qm_get_data(info, QM_DATA_FAIR_SHARE_ALLOCATED, &allocated);
  qm_get_data(info, QM_DATA_FAIR_SHARE_USED, &used);
  dprintfx(kUserMessage, 0, "Current Time: %s\n", NLS_Time_r(static_cast<long long>(now)).c_str());
  dprintfx(kUserMessage, 0, "FAIR_SHARE_TOTAL_SHARES = %d\n", total);
  dprintfx(kUserMessage, 0, "FAIR_SHARE_INTERVAL = %d hours\n", interval);
  dprintfx(kUserMessage, 0, "\nName                 Type  Allocated Shares Used Shares\n");
  dprintfx(kUserMessage, 0, "-------------------- ----- ---------------- -----------\n");
  // Stops at the count or at the first null name, whichever comes first; without names only the
  // headings appear. Type 0 prints as "user", anything else as "group". Names over 20 characters
  // are not cut and push their row to the right.
  for (int i = 0; i < count && names != nullptr && names[i] != nullptr; ++i) {
    dprintfx(kUserMessage, 0, "%-20s %-5s %16d %11d\n", names[i], types != nullptr && types[i] == 0 ? "user" : "group",
             allocated != nullptr ? allocated[i] : 0, used != nullptr ? used[i] : 0);
  }
  // The four arrays are released here, the names through free_strings() and the numbers with
  // free(); info itself is left to display(), which calls qm_free_objs().
  free_strings(names);
  free(types);
  free(allocated);
  free(used);
}

[[noreturn]] void display(ToolFrame& frame, FairShareRequest& request) {
  QmQueryHandle* query = qm_query(QM_KIND_OF_FAIR_SHARE);
  if (query == nullptr) InternalErrors();
  int set = 0;
  // With both -u and -g, two requests go to the same query, one for each list. The request without
  // a list is made only when neither was given.
  if (request.users != nullptr) set = qm_set_request(query, 8, request.users, 0);
  if (request.groups != nullptr) set = qm_set_request(query, 16, request.groups, 0);
  if (request.users == nullptr && request.groups == nullptr) set = qm_set_request(query, 1, nullptr, 0);
  if (set != 0) {
    QmError failed(0, QmError::ERROR, 0, 0, "%s: the fair share query cannot be set up.\n", MyName);
    qm_error(&failed, 1);
    InternalErrors();
  }
  int count = 0, code = 0;
  void* info = qm_get_objs(query, kCentralManager, nullptr, &count, &code);
  // The lists are kept until the objects have been fetched, then released before the paths part,
  // so success and failure both free them. The pointers are cleared so that the request keeps none
  // to freed memory.
  free_strings(request.users);
  free_strings(request.groups);
  request.users = request.groups = nullptr;
  if (code == 0) {
    // An answer without exactly one object prints nothing and still exits 0.
    if (count == 1 && info != nullptr) print_fair_share(info);
    qm_free_objs(query);
    qm_deallocate(query);
    frame.finish(0);
  }
  // Each known code has its own line; any code not listed is reported as a failed connection.
  switch (code) {
    case -40: say(kNotEnabled); break;
    case -39:
      dprintfx(kMessage, 0, 1, 69,
               "%1$s: The scheduler in use does not support this function. This function is only available under the "
               "\"%2$s\" scheduler.\n",
               MyName, "BACKFILL");
      break;
    case -41: say(kNotAdministrator); break;
    case QM_QUERY_REFUSED:
      dprintfx(kUserMessage, 0, "%s", query_refused_line(MyName, "Qmill_negotiator", query->query->cmHost()).c_str());
      break;
    default: say(kCannotConnect); break;
  }
  // Comes after the switch because the refusal line still reads the host name out of the query.
  qm_deallocate(query);
  frame.finish(1);
}

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmfs";
  // Set before the frame is built and the options are read, because the messages print MyName as
  // the command's name.
  MyName = name;
  ToolFrame frame(argc, argv, {usage, extended_usage, init_params}, false);
  FairShareRequest request = read_options(argc, argv, frame);
  // display() doesn't return, so order() is reached only for a save or a reset, and main() needs
  // no return of its own.
  if (request.kind == FairShareRequest::DISPLAY) display(frame, request);
  order(frame, request);
}
