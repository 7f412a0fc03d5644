// qmmkres: asks the central manager, through the library's reservation interface, to reserve
// machines for a time window.
//
//   qmmkres { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes | -h hostlist |
//             -h all | -j jobstep | -f job_command_file } [ -U userlist ] [ -G grouplist ]
//             [ -s { yes | no } ] [ -i { yes | no } ] [ -g group } }
//
// Exit status: 0 after -?, -H, -v and a reservation made; 1 after any option or consistency error
// (nothing is sent then) and after a request that failed.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "CmdUtil.h"
#include "ReservationTool.h"
#include "ToolFrame.h"
#include "qm/CText.h"
#include "qm/Log.h"
#include "qm/QmError.h"
#include "qm/Reservation.h"
#include "qm/ReservationApi.h"
#include "util/QmGetOpt.h"

using namespace jobtools;

namespace {

constexpr int kInterfaceVersion = 332;
// A ':' letter takes one value, read with parser.value(); a '^' letter takes a run of words, read
// with parser.list() or read_counted_list(). A letter moved from one kind to the other needs its
// case in main changed too.
const char kOptions[] = "?Hvqt^d:n:h^j:f:U^G^s:i:g:";

// The usage text in its catalogue pieces (set 1 and set 43).
const Message kStartPiece = {43, 40, " -t start_time"};
const Message kDurationPiece = {43, 41, " -d duration"};
const Message kNodesPiece = {43, 42, " -n number_of_nodes"};
const Message kHostsPiece = {43, 43, " -h hostlist"};
const Message kAllPiece = {43, 44, " -h all"};
const Message kStepPiece = {43, 45, " -j jobstep"};
const Message kFilePiece = {43, 46, " -f job_command_file"};
const Message kUsersPiece = {43, 47, " -U userlist"};
const Message kGroupsPiece = {43, 48, " -G grouplist"};
const Message kSharedPiece = {43, 49, " -s"};
const Message kIdlePiece = {43, 50, " -i"};
const Message kYesNoPiece = {43, 51, " yes | no"};
const Message kGroupPiece = {43, 52, " -g group"};

// The extended help (set 1 for the shared paragraphs, set 44 for the tool's own).
const Message kStartHelp = {44, 10,
                            " -t  Specifies the start time of the reservation using the format\n"
                            "     [mm/dd[/[cc]yy] ]HH:MM.\n"
                            "     Hours must be specified using a 24-hour clock."};
const Message kDurationHelp = {44, 11, " -d  Specifies the duration of the reservation in minutes."};
const Message kNodesHelp = {44, 12, " -n  Specifies the number of nodes to reserve."};
const Message kHostsHelp = {44, 13,
                            " -h  Specifies a blank-delimited list of machines to reserve.\n"
                            "     The reserved word \"all\" reserves every machine of the cluster\n"
                            "     that can be used for a reservation."};
const Message kStepHelp = {44, 14,
                           " -j  Specifies a job step whose requirements decide the nodes to reserve.\n"
                           "     The job step must be in an idle-like state. The format is\n"
                           "     [host.]jobid.stepid; host defaults to the local machine,\n"
                           "     jobid and stepid are required."};
const Message kFileHelp = {44, 15,
                           " -f  Specifies the full path of a job command file. The job is submitted,\n"
                           "     its first step decides the nodes to reserve and all its steps are\n"
                           "     bound to the reservation or, when the request fails, placed in the\n"
                           "     NotQueued state. The ID of the new job is shown."};
const Message kUsersHelp = {44, 16, " -U  Specifies a blank-delimited list of users who may use the reservation."};
const Message kGroupsHelp = {44, 17,
                             " -G  Specifies a blank-delimited list of groups whose users may use the reservation."};
const Message kSharedHelp = {44, 18, " -s  Specifies SHARED mode if yes. The reservation is not shared by default."};
const Message kIdleHelp = {44, 19,
                           " -i  Specifies REMOVE_ON_IDLE mode if yes. The reservation is not removed\n"
                           "     on idle by default."};
const Message kGroupHelp = {44, 20, " -g  Specifies the group that owns the reservation."};
const Message kTimeOutNote = {
    45, 30,
    "Note that it is possible for a time out to occur while this command is waiting for a response from the "
    "Quarrymill central manager. Even if a time out occurs or the command process is killed, the command may "
    "still succeed. To determine if the request has been granted, issue the qmqres command.\n"};

// The tool's messages.
const Message kTimeMissing = {43, 1,
                              "%1$s: 4071-846 Time is not specified or the time format is not valid. The time should "
                              "be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n"};
// Used when no -t was seen at all, while kTimeMissing answers a -t without words. The tests
// compare both texts character by character, so the two cannot be folded into one.
const Message kTimeNotGiven = {43, 1,
                               "%1$s: 4071-846 Time is not specified or the time format is not valid. The time "
                               "should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM\n."};
// The minimum is printed with %2$ld, so the callers pass 1L; a plain 1 would not match the format
// in a variadic call. The same holds for kTooFewNodes.
const Message kDurationTooShort = {43, 2, "%1$s: 4071-847 Duration of at least %2$ld minute(s) must be specified.\n"};
const Message kTooFewNodes = {43, 7, "%1$s: 4071-852 The minimum number of nodes that may be reserved is %2$ld.\n"};
const Message kValueMissing = {43, 27,
                               "%1$s: 4071-872 The argument for the %2$s option is missing or missing a blank.\n"};
const Message kNoMethod = {45, 1,
                           "%1$s: 4071-875 The method for reserving nodes and the associated data must be specified "
                           "using one of the following options: %2$s.\n"};
const Message kMade = {44, 1, "%1$s: The reservation %2$s has been successfully made.\n"};
const Message kNotMade = {45, 2,
                          "%1$s: 4071-876 The reservation has not been created. qm_make_reservation() returns %2$s.\n"};

// The usage line, the tool's paragraphs of the long help and its closing note.
const Message* const kUsagePieces[] = {
    &kUsageOpening, &kBraceOpen,    &kQuestionOption, &kBar,          &kHelpOption, &kBar,           &kVersionOption,
    &kBar,          &kBracketOpen,  &kQuietOption,    &kBracketClose, &kStartPiece, &kDurationPiece, &kBraceOpen,
    &kNodesPiece,   &kBar,          &kHostsPiece,     &kBar,          &kAllPiece,   &kBar,           &kStepPiece,
    &kBar,          &kFilePiece,    &kBraceClose,     &kBracketOpen,  &kUsersPiece, &kBracketClose,  &kBracketOpen,
    &kGroupsPiece,  &kBracketClose, &kBracketOpen,    &kSharedPiece,  &kBraceOpen,  &kYesNoPiece,    &kBraceClose,
    &kBracketClose, &kBracketOpen,  &kIdlePiece,      &kBraceOpen,    &kYesNoPiece, &kBraceClose,    &kBracketClose,
    &kBracketOpen,  &kGroupPiece,   &kBracketClose,   &kBraceClose};
const Message* const kHelpParagraphs[] = {&kStartHelp,  &kDurationHelp, &kNodesHelp, &kHostsHelp,
                                          &kStepHelp,   &kFileHelp,     &kUsersHelp, &kGroupsHelp,
                                          &kSharedHelp, &kIdleHelp,     &kGroupHelp};
const ReservationHelp kHelp = {kUsagePieces, kHelpParagraphs, &kTimeOutNote};

// The callers count on this ending the program. If it came back, value_of would hand a null value
// to isint, and claim_method would let a second method replace the first.
void usage(int status) { reservation_usage(kHelp, status); }
void extended_usage() { reservation_extended_usage(kHelp); }

// For messages that need nothing beyond the program name. Texts with further values, such as a
// minimum or an option letter, go through dprintfx where the values are known.
[[noreturn]] void fail(const Message& message, bool with_usage) {
  say(message);
  if (with_usage) print_reservation_usage(kHelp);
  // The helpers have no ToolFrame variable in reach, so the exit goes through the running frame;
  // main calls finish on its own tool object.
  ToolFrame::running().finish(1);
}

// A yes/no value: 1 yes, 0 no; anything else gives the usage text (exit 1).
int yes_no(const char* value) {
  // Case does not matter, but the whole word does: "YES" gives 1, while "y" falls through to the
  // usage text.
  if (strcasecmp(value, "yes") == 0) return 1;
  if (strcasecmp(value, "no") == 0) return 0;
  usage(1);
  // usage is not declared [[noreturn]], so a value is returned here although the program has ended
  // above.
  return 0;
}

// The value of a ':' option; 4071-872 with the usage when missing.
const char* value_of(QmGetOpt& parser, const char* option) {
  // In "-d -n 1" the word after -d is itself an option, so the list of -d is empty and this
  // reports the missing argument instead of taking "-n" as the duration.
  if (parser.listsize() == 0 || parser.value() == nullptr) {
    dprintfx(kMessage, 0, kValueMissing.set, kValueMissing.number, kValueMissing.text, MyName, option);
    usage(1);
  }
  return parser.value();
}

// A method option given after another one: 4071-039 naming the others, usage, exit 1.
void claim_method(int& method, int mine, const char* option, const char* others) {
  // Zero means that no method has been chosen yet. The same option given twice is refused as well:
  // in "-n 2 -n 3" the second -n finds method 2 and is told it conflicts with -h, -j and -f.
  if (method != 0) {
    dprintfx(kMessage, 0, kNotCompatibleWithAny.set, kNotCompatibleWithAny.number, kNotCompatibleWithAny.text, MyName, option, others);
    usage(1);
  }
  method = mine;
}

// The sentence names the value twice, as in "No jobstep was specified. A jobstep is required with
// the -j option.", so value_name is passed twice ahead of the option.
void no_list(const Message& message, const char* value_name, const char* option) {
  dprintfx(kMessage, 0, message.set, message.number, message.text, MyName, value_name, value_name, option);
  usage(1);
}

// The words of a -U or -G list into names (replacing an earlier list): no word is the 4071-848
// text with the usage, a list that yields no entry the tool's 4071-263 or 4071-849; both exit 1.
void read_names(QmGetOpt& parser, char**& names, const Message& no_words, const char* value_name, const char* option,
                const Message& no_entries) {
  int count = 0;
  // The two refusals are kept apart: a missing list is the user's omission and gets the usage
  // text, while words that yield no entry get the message alone.
  if (!ToolFrame::read_counted_list(parser, false, names, count)) no_list(no_words, value_name, option);
  if (names == nullptr || count == 0) fail(no_entries, false);
}

// ToolFrame is given three callbacks and this tool has nothing to prepare, so the third one does
// no work and reports 0.
int init_params() { return 0; }

}  // namespace

int main(int argc, char** argv) {
  // Static storage, because MyName keeps pointing at the array for as long as messages are
  // printed.
  static char name[] = "qmmkres";
  MyName = name;
  // No argument at all is reported as the missing start time after the start-up.
  ToolFrame tool(argc, argv, {usage, extended_usage, init_params}, false);
  start_reservation_tool(tool);

  QmGetOpt parser(argc, argv, kOptions, ' ', SimpleVector<string>(0, 5));
  parser.check_valid_optlist();
  int quiet = 0;
  char** start_words = nullptr;
  int start_count = 0;
  const char* duration_text = nullptr;
  int method = 0;  // 1 -j, 2 -n, 3 -h, 4 -f
  // The address of this variable becomes record->data for -n, so it has to stay in scope until
  // qm_make_reservation has returned.
  int nodes = 0;
  char** hosts = nullptr;
  const char* job_step = nullptr;
  const char* job_file = nullptr;
  char** users = nullptr;
  char** groups = nullptr;
  int shared = 0, remove_on_idle = 0;
  const char* group = nullptr;
  char letter = 0;
  // Options are checked in command-line order and the first bad one ends the run. What is missing
  // altogether shows only after the loop, so "-n 0" without -t reports the node minimum and not
  // the missing time.
  while (parser.next(&letter) != -1) {
    switch (letter) {
      case 't': {
        char** words = parser.list();
        int count = parser.listsize();
        if (words == nullptr || count == 0) {
          QmGetOpt::freelist(&words);
          fail(kTimeMissing, true);
        }
        // At most a date and a time are accepted, as in "12/24 14:30". The words themselves are
        // not examined here; the format is left to the library.
        if (count > 2) usage(1);
        // A repeated -t replaces the earlier one, so the earlier word list is released before its
        // pointer is overwritten.
        QmGetOpt::freelist(&start_words);
        start_words = words;
        start_count = count;
        break;
      }
      case 'd':
        duration_text = value_of(parser, "-d");
        if (!isint(duration_text)) usage(1);
        // "-d ten" has already ended above with the usage text; "-d 0" is a number, so it gets
        // this far and ends with the 4071-847 text alone.
        if (atoi(duration_text) <= 0) {
          dprintfx(kMessage, 0, kDurationTooShort.set, kDurationTooShort.number, kDurationTooShort.text, MyName, 1L);
          tool.finish(1);
        }
        break;
      case 'n': {
        // The method is claimed before the value is read, so in "-h all -n" the conflict is
        // reported and not the missing value of -n.
        claim_method(method, 2, "-n", "-h, -j, -f");
        const char* value = value_of(parser, "-n");
        if (!isint(value)) usage(1);
        nodes = atoi(value);
        if (nodes <= 0) {
          dprintfx(kMessage, 0, kTooFewNodes.set, kTooFewNodes.number, kTooFewNodes.text, MyName, 1L);
          tool.finish(1);
        }
        break;
      }
      case 'h': {
        claim_method(method, 3, "-h", "-n, -j, -f");
        char** words = parser.list();
        if (words == nullptr || words[0] == nullptr) {
          QmGetOpt::freelist(&words);
          fail(kNoHostList, true);
        }
        // Just the first word is compared, and exactly: "ALL", or "all" after a host name, goes to
        // GetHosts2 like any machine name.
        if (std::strcmp(words[0], "all") == 0) {
          // Words after "all" are not looked at.
          hosts = static_cast<char**>(calloc(2, sizeof(char*)));
          // Two zeroed slots give the word and the null that ends the list. The word is duplicated
          // so that free_strings can release hosts in the same way whichever branch filled it.
          if (hosts != nullptr) hosts[0] = strdup("all");
        } else {
          // GetHosts2 receives the address of a pointer, so it is given a copy; words still holds
          // the head of the list for freelist below.
          char** cursor = words;
          int count = 0;
          hosts = GetHosts2(&cursor, &count);
          if (hosts == nullptr || count == 0) fail(kBadHostList, false);
        }
        QmGetOpt::freelist(&words);
        break;
      }
      case 'j':
        claim_method(method, 1, "-j", "-n, -h, -f");
        // A missing step gets the 4071-848 text that names the value, not the 4071-872 text of
        // value_of; -f and -g do the same.
        if (parser.listsize() == 0 || parser.value() == nullptr) no_list(kNoNamedListA, "jobstep", "-j");
        job_step = parser.value();
        break;
      case 'f':
        claim_method(method, 4, "-f", "-n, -h, -j");
        if (parser.listsize() == 0 || parser.value() == nullptr) no_list(kNoNamedListA, "job_command_file", "-f");
        job_file = parser.value();
        break;
      case 'U':
        read_names(parser, users, kNoNamedListA, "userlist", "-U", kBadUserList);
        break;
      case 'G':
        // kNoNamedList is the wording without an article, "grouplist is required with the -G
        // option", where kNoNamedListA says "A jobstep is required".
        read_names(parser, groups, kNoNamedList, "grouplist", "-G", kBadGroupList);
        break;
      case 's':
        shared = yes_no(value_of(parser, "-s"));
        break;
      case 'i':
        remove_on_idle = yes_no(value_of(parser, "-i"));
        break;
      case 'g':
        if (parser.listsize() == 0 || parser.value() == nullptr) no_list(kNoNamedList, "group", "-g");
        group = parser.value();
        break;
      default:
        // Handles the letters with no case of their own: -?, -H, -v, -q and unknown ones. quiet is
        // passed along so that -q can set it.
        reservation_option(tool, letter, quiet);
    }
  }

  // The missing parts are looked for in a fixed order: start time, duration, then the method in
  // the switch below. A command line without arguments therefore ends here.
  if (start_words == nullptr) fail(kTimeNotGiven, true);
  if (duration_text == nullptr) {
    // A missing -d shares its text with a duration below 1, but adds the usage text, which the
    // check inside the loop does not.
    dprintfx(kMessage, 0, kDurationTooShort.set, kDurationTooShort.number, kDurationTooShort.text, MyName, 1L);
    usage(1);
  }
  QmError* error = nullptr;
  ReservationParms* record = nullptr;
  qm_init_reservation_param(kInterfaceVersion, &error, &record);
  if (record == nullptr) tool.finish(1);
  std::string start = start_words[0];
  // The record has one string for the start time, so the two words are joined with a blank:
  // "12/24" and "14:30" become "12/24 14:30".
  if (start_count == 2) start += std::string(" ") + start_words[1];
  record->start_time = strdup(start.c_str());
  record->duration = atoi(duration_text);
  // record->data is untyped and its meaning hangs on record->method: a string for -j and -f, the
  // address of an int for -n, a null-ended list of names for -h. The two fields must be set as a
  // pair.
  switch (method) {
    case 1:
      record->method = RESERVATION_BY_JOBSTEP;
      record->data = const_cast<char*>(job_step);
      break;
    case 2:
      record->method = RESERVATION_BY_NODE;
      record->data = &nodes;
      break;
    case 3:
      record->method = RESERVATION_BY_HOSTLIST;
      record->data = hosts;
      break;
    case 4:
      record->method = RESERVATION_BY_JCF;
      record->data = const_cast<char*>(job_file);
      break;
    default:
      dprintfx(kMessage, 0, kNoMethod.set, kNoMethod.number, kNoMethod.text, MyName, "-j, -n, -h, -f");
      usage(1);
  }
  // The two modes are separate bits, so -s yes and -i yes can be combined; with neither, the mode
  // is 0.
  record->mode = (shared ? Reservation::MODE_SHARED : 0) | (remove_on_idle ? Reservation::MODE_REMOVE_ON_IDLE : 0);
  // Optional fields are assigned only when their option was given, so otherwise the values from
  // qm_init_reservation_param stay in force.
  if (users != nullptr) record->users = users;
  if (groups != nullptr) record->groups = groups;
  if (group != nullptr) record->group = const_cast<char*>(group);

  int result = qm_make_reservation(kInterfaceVersion, &error, &record);
  if (result == RESERVATION_OK) {
    if (!quiet) {
      // The id list may be absent or empty even though the request succeeded; the message then
      // shows an empty name.
      const char* id = record->ids != nullptr && record->ids[0] != nullptr ? record->ids[0] : "";
      dprintfx(kMessage, 0, kMade.set, kMade.number, kMade.text, MyName, id);
      // An error object can accompany a successful result. It is shown after the message, and -q
      // silences both.
      if (error != nullptr) qm_error(error, 1);
    }
  } else if (!report_unreached(result, error, "qm_make_reservation()", "qmqres")) {
    // Reached when report_unreached has not dealt with the result itself. -q has no influence on
    // this branch, so a failure is still told.
    dprintfx(kMessage, 0, kNotMade.set, kNotMade.number, kNotMade.text, MyName, reservation_rc(result));
  }
  // The record is taken apart by hand. Its users and groups, and data for -h, point at lists that
  // belong to main and are freed below, so they must not be freed through the record too.
  free(record->start_time);
  if (record->ids != nullptr) {
    for (char** id = record->ids; *id != nullptr; ++id) free(*id);
    free(record->ids);
  }
  free(record);
  free_strings(hosts);
  free_strings(users);
  free_strings(groups);
  QmGetOpt::freelist(&start_words);
  tool.finish(result >= 0 ? 0 : 1);
}
