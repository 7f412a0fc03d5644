// qmrmres: asks the central manager to cancel reservations, chosen by id (or "all") or by owning
// user, owning group and the machines they use, through the library's remove request.
//
//   qmrmres { -? | -H | -v | [ -q ] { [ -u userlist ] [ -g grouplist ] [ -h hostlist ] |
//             -R { all | reservationlist } } }
//
// The central manager answers before it looks at any reservation, so a success says that the
// request was sent; a reservation it leaves alone shows only in its log.
//
// Exit status: 0 after -?, -H, -v and an accepted request; 1 after any option error (nothing is
// sent then) and after a request that failed.
#include <cstdlib>
#include <cstring>

#include "CmdUtil.h"
#include "ToolFrame.h"
#include "qm/ApiProcess.h"
#include "qm/Log.h"
#include "qm/QmError.h"
#include "qm/Reservation.h"
#include "qm/ReservationApi.h"
#include "qm/Version.h"
#include "util/QmGetOpt.h"

using namespace jobtools;

namespace {

constexpr int kInterfaceVersion = 332;
const char kOptions[] = "?Hvqu^g^h^R^";

// The usage pieces (set 1; the reservation list's pieces are set 42 and 48).
const Message kQuietOption = {1, 48, " -q"};
const Message kHostOption = {1, 80, " -h"};
const Message kHostValue = {1, 95, " hostlist"};
const Message kIdOption = {1, 89, " -R"};
const Message kIdValue = {48, 10, " { all | reservationlist }"};

// The extended help (set 48).
const Message kQuietHelp = {1, 109, " -q  Specifies quiet mode: print no messages other than error messages."};
const Message kUserHelp = {48, 20,
                           "     Specifies a blank-delimited list of users.\n"
                           "     Reservations owned by each of these users will be canceled."};
const Message kGroupHelp = {48, 21,
                            "     Specifies a blank-delimited list of Quarrymill groups.\n"
                            "     Reservations owned by each of these groups will be canceled."};
const Message kHostHelp = {48, 22,
                           "     Specifies a blank-delimited list of machines. Reservations\n"
                           "     that use one or more of these machines will be canceled."};
const Message kIdHelp = {48, 23,
                         "     Specifies a blank-delimited list of reservation IDs to be canceled,\n"
                         "     in the form [host.]rid[.r]. An administrator may give \"all\" to cancel\n"
                         "     all reservations in the system; any other user may give \"all\" to\n"
                         "     cancel all of the reservations that the user owns."};

// The tool's messages.
const Message kSent = {48, 1, "%1$s: The request to remove reservations has been sent to the central manager.\n"};
const Message kNotCompleted = {45, 22, "%1$s: 4071-867 Unable to complete the request. %2$s returns %3$s.\n"};
const Message kCheckWith = {45, 29,
                            "%1$s: 4071-874 %2$s returns %3$s. Please use %4$s to check whether the request has been "
                            "granted.\n"};

void plain(const char* text = "\n") { dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", text); }

void print_usage() {
  const Message* pieces[] = {&kUsageOpening, &kBraceOpen,    &kQuestionOption, &kBar,          &kHelpOption,
                             &kBar,          &kVersionOption, &kBar,           &kBracketOpen,  &kQuietOption,
                             &kBracketClose, &kBraceOpen,     &kBracketOpen,   &kUserOption,   &kUserValue,
                             &kBracketClose, &kBracketOpen,   &kGroupOption,   &kGroupValue,   &kBracketClose,
                             &kBracketOpen,  &kHostOption,    &kHostValue,     &kBracketClose, &kBar,
                             &kIdOption,     &kIdValue,       &kBraceClose,    &kBraceClose};
  for (const Message* piece : pieces) say(*piece);
  plain();
}

// Status 2 returns to the caller; any other ends the tool with it.
void usage(int status) {
  print_usage();
  if (status != 2) ToolFrame::running().finish(status);
}

void help_item(std::initializer_list<const Message*> pieces, const Message& help) {
  for (const Message* piece : pieces) say(*piece);
  plain();
  say(help);
  plain("\n\n");
}

void extended_usage() {
  print_usage();
  plain();
  say(kOptionsTitle);
  plain();
  for (const Message* paragraph : {&kQuestionHelp, &kHelpHelp, &kVersionHelp, &kQuietHelp}) {
    say(*paragraph);
    plain("\n\n");
  }
  help_item({&kUserOption, &kUserValue}, kUserHelp);
  help_item({&kGroupOption, &kGroupValue}, kGroupHelp);
  help_item({&kHostOption, &kHostValue}, kHostHelp);
  help_item({&kIdOption, &kIdValue}, kIdHelp);
  ToolFrame::running().finish(0);
}

int init_params() { return 0; }

// 4071-848 for the option (the list's name twice), then the usage.
void no_list(const char* value_name, const char* option) {
  dprintfx(kMessage, 0, kNoNamedList.set, kNoNamedList.number, kNoNamedList.text, MyName, value_name, value_name,
           option);
  usage(1);
}

// A list option's words as names (GetStrings2) or full host names (GetHosts2), in place of an
// earlier list of the option: no word, the missing report; no name taken, the bad-list message
// and the usage.
void read_list(QmGetOpt& parser, bool hosts, char**& list, void (*missing)(), const Message& bad) {
  int count = 0;
  if (!ToolFrame::read_counted_list(parser, hosts, list, count)) missing();
  if (list == nullptr || count == 0) {
    say(bad);
    usage(1);
  }
}

// -R: "all" as the only word is the one-entry list "all"; "all" before other words, the usage.
void read_ids(QmGetOpt& parser, char**& ids) {
  char** words = parser.list();
  if (words == nullptr || words[0] == nullptr) {
    QmGetOpt::freelist(&words);
    no_list("reservationlist", "-R");
  }
  if (std::strcmp(words[0], "all") == 0) {
    const bool alone = words[1] == nullptr;
    QmGetOpt::freelist(&words);
    if (!alone) usage(1);
    ids = static_cast<char**>(std::calloc(2, sizeof(char*)));
    if (ids == nullptr || (ids[0] = strdup("all")) == nullptr) {
      dprintfx(kMessage, 0, 1, 9, "%1$s: 4071-010 Unable to allocate memory.\n", MyName);
      ToolFrame::running().finish(1);
    }
    return;
  }
  char** cursor = words;
  int count = 0;
  ids = GetStrings2(&cursor, &count);
  QmGetOpt::freelist(&words);
  if (ids == nullptr || count == 0) no_list("reservationlist", "-R");
}

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmrmres";
  MyName = name;
  ToolFrame tool(argc, argv, {usage, extended_usage, init_params}, true);
  tool.silent_default();
  ApiProcess::create(1);
  tool.standard_default();
  if (!tool.configuration_test()) tool.finish(1);
  tool.readiness_test();

  QmGetOpt parser(argc, argv, kOptions, ' ', SimpleVector<string>(0, 5));
  parser.check_valid_optlist();
  int quiet = 0;
  char** ids = nullptr;
  char** users = nullptr;
  char** hosts = nullptr;
  char** groups = nullptr;
  char letter = 0;
  while (parser.next(&letter) != -1) {
    switch (letter) {
      case '?':
        usage(0);
        break;
      case 'H':
        extended_usage();
        break;
      case 'v':
        print_version_line(MyName);
        tool.finish(0);
      case 'q':
        quiet = 1;
        break;
      case 'u':
        read_list(parser, false, users, [] { no_list("userlist", "-u"); }, kBadUserList);
        break;
      case 'g':
        read_list(parser, false, groups, [] { no_list("grouplist", "-g"); }, kBadGroupList);
        break;
      case 'h':
        read_list(parser, true, hosts, [] {
          say(kNoHostList);
          usage(1);
        }, kBadHostList);
        break;
      case 'R':
        if (ids != nullptr) usage(1);
        read_ids(parser, ids);
        break;
      default:  // a letter not in the string, and a word that follows no option
        usage(1);
    }
  }
  if (ids == nullptr && users == nullptr && hosts == nullptr && groups == nullptr) usage(1);

  QmError* error = nullptr;
  const int result = qm_remove_reservation(kInterfaceVersion, &error, ids, users, hosts, groups);
  if (result == RESERVATION_OK) {
    if (!quiet) say(kSent);
  } else {
    if (error != nullptr) qm_error(error, 1);
    if (result == RESERVATION_API_CANT_CONNECT) {
      dprintfx(kMessage, 0, kCheckWith.set, kCheckWith.number, kCheckWith.text, MyName, "qm_remove_reservation()",
               reservation_rc(result), "qmqres");
    } else {
      dprintfx(kMessage, 0, kNotCompleted.set, kNotCompleted.number, kNotCompleted.text, MyName,
               "qm_remove_reservation()", reservation_rc(result));
    }
  }
  delete error;
  for (char** list : {ids, users, hosts, groups}) free_strings(list);
  tool.finish(result >= 0 ? 0 : 1);
}
