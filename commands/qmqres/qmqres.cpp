// qmqres: lists the advance reservations the central manager holds, chosen by owner, group,
// machine or id and kept within a time window, through the library's reservation query.
//
//   qmqres { -? | -H | -v | [ -l | -r ] [ -s ] { [ -u userlist ] [ -g grouplist ] [ -h hostlist ]
//            [ -b begin_time ] [ -e end_time ] | -R reservationlist } }
//
// Exit status: 0 after -?, -H, -v, a listing and "no reservation status"; 1 after every option
// error and when the central manager could not be asked or refused the query (one line naming
// the refusal, never "no reservation status").
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CmdUtil.h"
#include "QmqresListing.h"
#include "ToolFrame.h"
#include "qm/ApiProcess.h"
#include "qm/ClientText.h"
#include "qm/Log.h"
#include "qm/QueryApi.h"
#include "qm/QueryHandle.h"
#include "qm/Version.h"
#include "util/QmGetOpt.h"

using namespace jobtools;
using namespace qmqres;

namespace {

// A letter followed by "^" is one whose case in read_options reads words after it (u, g, h, b, e,
// R); the others are plain switches. A new option needs its letter here, a case in that switch and
// a piece in print_usage, or the default case answers it with the usage.
const char kOptions[] = "?Hvlrsu^g^h^b^e^R^";
constexpr int kCentralManager = 2;

char cmdName[] = "qmqres";

// The usage pieces (set 1; the reservation list's name is set 42).
const Message kLongOption = {1, 51, " -l"};
// Each piece is a catalogue set, a message number and a text. The text carries its own leading
// blank because print_usage prints the pieces end to end with nothing between them. The same
// pieces head the entries of the extended help, so a change shows in both places.
const Message kRawOption = {1, 85, " -r"};
const Message kShortOption = {1, 49, " -s"};
const Message kHostOption = {1, 80, " -h"};
const Message kHostValue = {1, 95, " hostlist"};
const Message kBeginOption = {1, 75, " -b"};
const Message kBeginValue = {1, 91, " begin_time"};
const Message kEndOption = {1, 77, " -e"};
const Message kEndValue = {1, 92, " end_time"};
const Message kIdOption = {1, 89, " -R"};
const Message kIdValue = {42, 5, " reservationlist"};

// The extended help.
const Message kVersionParagraph = {1, 108,
                              " -v  Produces the name of the command, release number, service level,\n"
                              "     service level date, and lowest level of the operating system to\n"
                              "     run this release."};
// A text that follows its option on the same line starts with two blanks, so " -l" and this one
// give " -l  Specifies that ...".
const Message kLongHelp = {52, 1,
                           "  Specifies that a long listing be generated for each\n"
                           "     reservation to be queried."};
const Message kRawHelp = {52, 2,
                          "  Specifies raw mode for output. Each reservation will occupy\n"
                          "     one line with the output fields separated by an exclamation point(!)."};
const Message kShortHelp = {52, 3,
                            "  Specifies that short hostnames will be used in the output\n"
                            "     of machine names."};
// From here the texts start on a line of their own and so begin with five blanks; extended_usage
// passes own_lines as true for them.
const Message kUserHelp = {52, 4,
                           "     Specifies a blank-delimited list of users. Reservations\n"
                           "     to be queried are owned by one of these users."};
const Message kGroupHelp = {52, 5,
                            "     Specifies a blank-delimited list of Quarrymill groups.\n"
                            "     Reservations to be queried are owned by one of these groups."};
const Message kHostHelp = {52, 6,
                           "     Specifies a blank-delimited list of machines. Reservations\n"
                           "     to be queried use one or more of these machines."};
const Message kBeginHelp = {52, 7,
                            "     Reservations to be queried are active at or after the\n"
                            "     specified begin time.\n"
                            "     The -b flag can be used in conjunction with the -e flag to query\n"
                            "     reservations expected to be active between the begin and end\n"
                            "     times. The begin_time should be specified using the format\n"
                            "     [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n"
                            "     clock. If begin_time is not specified, reservations which begin\n"
                            "     at any time are considered."};
const Message kEndHelp = {52, 8,
                          "     Reservations to be queried are active at or before the\n"
                          "     specified end time.\n"
                          "     The -e flag can be used in conjunction with the -b flag to query\n"
                          "     reservations expected to be active between the begin and end\n"
                          "     times. The end_time should be specified using the format\n"
                          "     [mm/dd[/[cc]yy] ]HH:MM. Hours must be specified using a 24-hour\n"
                          "     clock. If end_time is not specified, reservations which end\n"
                          "     at any time are considered."};
// Ends in "where:" because kIdFormHelp is printed right after it to explain the three parts of an
// id. The two must stay together in that order.
const Message kIdHelp = {52, 9,
                         "     Specifies a blank-delimited list of reservation IDs to be\n"
                         "     queried. Input for reservation IDs takes the form [host.]rid[.r]\n"
                         "     where:"};
const Message kIdFormHelp = {42, 6,
                             "     host - Is the name of the schedd machine to which the reservation\n"
                             "            was submitted. The default is the local machine.\n"
                             "     rid  - Is the ID assigned to the reservation when it was created.\n"
                             "            A reservation ID is required.\n"
                             "     r    - Indicates that this is a reservation ID. Optional."};

// The messages.
const Message kNotCompatible = {1, 30, "%1$s: 4071-038 The %2$s option and the %3$s option are not compatible.\n"};
const Message kBadTime = {43, 1,
                          "%1$s: 4071-846 Time is not specified or the time format is not valid. The time should be "
                          "specified using the format:  [mm/dd[/[cc]yy] ]HH:MM\n"};
const Message kBadIdList = {14, 626,
                            "%1$s: 4071-252 Encountered one or more errors while processing the list of reservation "
                            "IDs.\n"};
// The wording matches kBadIdList but the number differs: 4071-252 means that the words of -R gave
// no list, 4071-870 that formFullRid refused one of the ids.
const Message kBadFullId = {43, 25,
                            "%1$s: 4071-870 Encountered one or more errors while processing the list of reservation "
                            "IDs.\n"};
// Takes the command, the daemon and the host in that order. The numbered conversions let a
// translated text place them differently, but the call in main must keep passing them this way
// round.
const Message kReceiveFailed = {15, 112,
                                "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host "
                                "%3$s.\n"};
const Message kNoStatus = {52, 29, "%1$s: There is currently no reservation status to report.\n"};

// The command's lists (null-terminated heap arrays) and what the options asked.
std::string begin_time_str, end_time_str;
// A null list means that its option was not given. The check of -R against the other options and
// the choice of filters in make_request both rest on that, so a list must not be set to an empty
// array as a default.
char** userlist = nullptr;
char** grouplist = nullptr;
char** hostlist = nullptr;
char** reservationlist = nullptr;
// The lengths serve the check in read_list; later code walks a list to its null end or hands the
// list on without a length.
int userlist_len = 0, grouplist_len = 0, hostlist_len = 0, reservationlist_len = 0;
// Set by main after the options are read and before make_request, whose set_request calls work on
// it.
QmQueryHandle* queryObj = nullptr;

// The text goes through "%s" so that a percent sign in it is printed as it stands and not taken as
// a conversion.
void plain(const char* text) { dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", text); }

// The order of the pieces is the syntax itself: the outer brace opens first, the inner one after
// -s, and both close at the end, with the bar before -R setting it against the whole group of
// filters. The pieces hold no line end, so one is added last.
void print_usage() {
  for (const Message* piece :
       {&kUsageOpening, &kBraceOpen,    &kQuestionOption, &kBar,         &kHelpOption,   &kBar,         &kVersionOption,
        &kBar,          &kBracketOpen,  &kLongOption,     &kBar,         &kRawOption,    &kBracketClose, &kBracketOpen,
        &kShortOption,  &kBracketClose, &kBraceOpen,      &kBracketOpen, &kUserOption,   &kUserValue,   &kBracketClose,
        &kBracketOpen,  &kGroupOption,  &kGroupValue,     &kBracketClose, &kBracketOpen, &kHostOption,   &kHostValue,
        &kBracketClose, &kBracketOpen,  &kBeginOption,    &kBeginValue,  &kBracketClose, &kBracketOpen, &kEndOption,
        &kEndValue,     &kBracketClose, &kBar,            &kIdOption,    &kIdValue,      &kBraceClose,  &kBraceClose}) {
    say(*piece);
  }
  plain("\n");
}

// The short usage, then the end of the command with the status.
[[noreturn]] void usage(int status) {
  // The noreturn promise rests on finish ending the process. Cases in read_options have no break
  // after calling this function and would run into the next case if it came back.
  print_usage();
  ToolFrame::running().finish(status);
}

// One item of the extended help: its pieces of the usage line, the line end when the explanation
// stands on lines of its own, and the explanation.
void help_item(std::initializer_list<const Message*> pieces, bool own_lines, const Message& help) {
  for (const Message* piece : pieces) say(*piece);
  // With own_lines the heading, for example " -u userlist", is closed here and the text starts
  // below it; without it the text continues the heading's line.
  if (own_lines) plain("\n");
  say(help);
  plain("\n\n");
}

// Ends with status 0, since help that was asked for is not an error. An entry with no pieces, such
// as -v, has the option's name inside its text.
[[noreturn]] void extended_usage() {
  print_usage();
  plain("\n");
  say(kOptionsTitle);
  plain("\n\n");
  help_item({}, false, kQuestionHelp);
  help_item({}, false, kHelpHelp);
  help_item({}, false, kVersionParagraph);
  help_item({&kLongOption}, false, kLongHelp);
  help_item({&kRawOption}, false, kRawHelp);
  help_item({&kShortOption}, false, kShortHelp);
  help_item({&kUserOption, &kUserValue}, true, kUserHelp);
  help_item({&kGroupOption, &kGroupValue}, true, kGroupHelp);
  help_item({&kHostOption, &kHostValue}, true, kHostHelp);
  help_item({&kBeginOption, &kBeginValue}, true, kBeginHelp);
  help_item({&kEndOption, &kEndValue}, true, kEndHelp);
  // Printed by hand because -R has two explanation texts, and help_item takes one and closes it
  // with a blank line.
  for (const Message* piece : {&kIdOption, &kIdValue}) say(*piece);
  plain("\n");
  say(kIdHelp);
  plain("\n");
  say(kIdFormHelp);
  plain("\n\n");
  ToolFrame::running().finish(0);
}

// Both ways out end with status 1; with_usage only decides whether the usage line follows the
// message.
[[noreturn]] void fail(const Message& message, bool with_usage) {
  say(message);
  if (with_usage) usage(1);
  ToolFrame::running().finish(1);
}

// A message of the 4071-848 form for the option, then the usage.
[[noreturn]] void no_list(const Message& message, const char* value_name, const char* option) {
  // The name of the value goes in twice because the message form takes it in two places, before
  // the option letter.
  dprintfx(kMessage, 0, message.set, message.number, message.text, MyName, value_name, value_name, option);
  usage(1);
}

// Handed to ToolFrame in main beside the two usage functions; this command has nothing to set up
// there, so it just answers 0.
int init_params() { return 0; }

// A list option's words as names (GetStrings2) or full host names (GetHosts2), in place of an
// earlier list of the option. The words missing: the missing-list report; no name taken: the
// bad-list message, exit 1.
void read_list(QmGetOpt& parser, bool hosts, char**& list, int& length, void (*missing)(), const Message& bad) {
  // Each missing callback passed in ends the command, so the next test is reached only when words
  // were given. The callbacks are lambdas that capture nothing, as a plain function pointer
  // requires.
  if (!ToolFrame::read_counted_list(parser, hosts, list, length)) missing();
  if (list == nullptr || length == 0) fail(bad, false);
}

// A time of -b or -e: one or two words joined with one blank, stripped and converted. More than
// two words: the usage; none, or a time the conversion refuses: 4071-846 and the usage.
int read_time(QmGetOpt& parser, std::string& text) {
  // The word array belongs to this function, so each path frees it before it goes on or ends the
  // command.
  char** words = parser.list();
  int count = parser.listsize();
  if (words == nullptr || words[0] == nullptr) {
    QmGetOpt::freelist(&words);
    fail(kBadTime, true);
  }
  if (count > 2) {
    QmGetOpt::freelist(&words);
    usage(1);
  }
  text = words[0];
  // The date and the time arrive as two words: "06/14/2030" and "10:30" become "06/14/2030 10:30".
  // A time alone, or both quoted as one word, skips this step.
  if (count == 2) text += std::string(" ") + words[1];
  QmGetOpt::freelist(&words);
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t");
  // A text of blanks alone has no first character to keep, and substr from npos would throw, so it
  // becomes an empty string and goes on to the conversion.
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  long long when = cvt_dateTime_to_utc(text.c_str(), cmdName);
  // A negative result is the conversion's refusal. Because fail does not return, a caller that
  // gets a value back can set its option flag without a further test.
  if (when < 0) fail(kBadTime, true);
  return static_cast<int>(when);
}

// -l or -r: 4071-038 (the option read, then the other) and the usage when the other form was asked.
void take_form(int form, const char* option, int other, const char* other_option) {
  // Only the other form's bit is tested, so "-l -l" is accepted. With "-l -r" query_mode is
  // already 2 when -r arrives, 2 & 2 is not 0, and the message names -r first and -l second.
  if (query_mode & other) {
    dprintfx(kMessage, 0, kNotCompatible.set, kNotCompatible.number, kNotCompatible.text, MyName, option,
             other_option);
    usage(1);
  }
  query_mode |= form;
}

void read_options(int argc, char** argv) {
  QmGetOpt parser(argc, argv, kOptions, ' ', SimpleVector<string>(0, 5));
  if (parser.check_valid_optlist() != 0) InternalErrors();
  char letter = 0;
  // Options take effect as they are read, so the first one that ends the command decides the
  // outcome: "-H" before a bad -b prints the help and ends with 0, after it the bad time ends with
  // 1.
  while (parser.next(&letter) != -1) {
    switch (letter) {
      case '?': usage(0);
      case 'H': extended_usage();
      case 'v':
        print_version_line(MyName);
        ToolFrame::running().finish(0);
      // The two forms go through take_form because they exclude each other; -s combines with
      // either and is simply set.
      case 'l': take_form(kLongQuery, "-l", kRawQuery, "-r"); break;
      case 'r': take_form(kRawQuery, "-r", kLongQuery, "-l"); break;
      case 's': s_option = 1; break;
      case 'u':
        read_list(parser, false, userlist, userlist_len, [] { fail(kNoUserList, true); }, kBadUserList);
        break;
      case 'g':
        read_list(parser, false, grouplist, grouplist_len, [] { no_list(kNoNamedList, "grouplist", "-g"); },
                  kBadGroupList);
        break;
      case 'h':
        // The true asks for full host names, the one list where the words are not taken as plain
        // names.
        read_list(parser, true, hostlist, hostlist_len, [] { fail(kNoHostList, true); }, kBadHostList);
        break;
      case 'b':
        // The flag is set after the time has been read, so b_option at 1 means that begin_time_int
        // holds a converted time. The same holds for -e.
        begin_time_int = read_time(parser, begin_time_str);
        b_option = 1;
        break;
      case 'e':
        end_time_int = read_time(parser, end_time_str);
        e_option = 1;
        break;
      case 'R':
        read_list(parser, false, reservationlist, reservationlist_len,
                  [] { no_list(kNoNamedListA, "reservationlist", "-R"); }, kBadIdList);
        break;
      default: usage(1);  // a letter not in the string, and words of no option
    }
  }
  // Tested after the loop so that the order on the command line does not matter. The switches -l,
  // -r and -s only shape the output and stay allowed with -R.
  if (reservationlist != nullptr && (userlist != nullptr || grouplist != nullptr || hostlist != nullptr ||
                                     b_option || e_option)) {
    dprintfx(kMessage, 0, kNotCompatibleWithAny.set, kNotCompatibleWithAny.number, kNotCompatibleWithAny.text, MyName,
             "-R", "-u, -g, -h, -b, -e");
    usage(1);
  }
}

void set_request(int flags, char** list) {
  // Any answer but 0 counts as an internal error, since the words the user gave were checked
  // before this point.
  if (qm_set_request(queryObj, flags, list, 0) != 0) InternalErrors();
}

// The request: the ids made full with -R; else the users, groups and hosts, or every reservation.
void make_request() {
  if (reservationlist != nullptr) {
    // Each id is replaced in place, which keeps the array's length and its null end. The old
    // string is released only once formFullRid has accepted the copy.
    for (char** id = reservationlist; *id != nullptr; ++id) {
      string full(*id);
      if (formFullRid(full) < 0) fail(kBadFullId, false);
      free(*id);
      *id = strdup(full.chars());
      if (*id == nullptr) OutOfMemory();
    }
    // The other filters can be skipped here because read_options has already refused them together
    // with -R.
    set_request(QM_QUERY_RESERVATION, reservationlist);
    return;
  }
  if (userlist != nullptr) set_request(QM_QUERY_USER, userlist);
  if (grouplist != nullptr) set_request(QM_QUERY_GROUP, grouplist);
  if (hostlist != nullptr) set_request(QM_QUERY_HOST, hostlist);
  // The time window is not part of the request: the listing applies -b and -e afterwards. With -b
  // alone the query therefore asks for every reservation.
  if (userlist == nullptr && grouplist == nullptr && hostlist == nullptr) set_request(QM_QUERY_ALL, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Set before anything can print, since the messages carry this name.
  MyName = cmdName;
  // Must exist before the options are read, because usage, extended_usage and fail end the command
  // through ToolFrame::running().
  ToolFrame tool(argc, argv, {usage, extended_usage, init_params}, false);
  tool.adopt_catalogue();
  ApiProcess::create(1);
  if (!tool.configuration_test()) tool.finish(1);
  tool.readiness_test();
  read_options(argc, argv);

  queryObj = qm_query(QM_KIND_OF_RESERVATIONS);
  if (queryObj == nullptr) InternalErrors();
  make_request();
  int count = 0, err = 0;
  void* first = qm_get_objs(queryObj, kCentralManager, nullptr, &count, &err);
  // Tested ahead of the general failure so that a refusal gets its own line and not the message
  // about receiving data.
  if (err == QM_QUERY_REFUSED) {
    plain(query_refused_line(MyName, "Qmill_negotiator", queryObj->query->cmHost()).c_str());
    qm_deallocate(queryObj);
    tool.finish(1);
  }
  // QM_QUERY_NO_OBJECTS is let through: finding nothing is no failure, and the next test reports
  // it with status 0.
  if (err < 0 && err != QM_QUERY_NO_OBJECTS) {
    dprintfx(kMessage, 0, kReceiveFailed.set, kReceiveFailed.number, kReceiveFailed.text, MyName, "Qmill_negotiator",
             queryObj->query->cmHost());
    // The handle goes only after the message, which takes the host name from it.
    qm_deallocate(queryObj);
    tool.finish(1);
  }
  // This looks at what the query answered, before the time window. If reservations came back but
  // -b or -e leaves them all out, the standard form prints its two header lines and no message.
  if (first == nullptr || count < 1) {
    say(kNoStatus);
    qm_deallocate(queryObj);
    tool.finish(0);
  }
  std::vector<void*> reservations;
  // The vector holds bare pointers to objects that stay with the query, so the listings must
  // finish before qm_free_objs runs below.
  for (void* object = first; object != nullptr; object = qm_next_obj(queryObj)) reservations.push_back(object);
  if (query_mode & (kLongQuery | kRawQuery)) {
    // Serves both forms; DisplayLongList looks at query_mode itself to choose between blocks and
    // raw lines.
    DisplayLongList(reservations);
  } else {
    print_standard_header();
    DisplayStandardList(reservations);
  }
  qm_free_objs(queryObj);
  qm_deallocate(queryObj);
  // The lists are released after the handle they were given to, so they last as long as the query
  // may need them.
  for (char** list : {userlist, grouplist, hostlist, reservationlist}) free_strings(list);
  tool.finish(0);
}
