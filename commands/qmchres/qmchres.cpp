// qmchres: asks the central manager, through the library's reservation interface, to change one
// reservation: its start, duration, nodes, users, groups, modes, owner or owning group.
//
//   qmchres { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ]
//             [ -n [ + | - ] number_of_nodes | -h all | -h [ + | - ] hostlist | -j jobstep |
//             -f job_command_file ] [ -U [ + | - ] userlist ] [ -G [ + | - ] grouplist ]
//             [ -s { yes | no } ] [ -i { yes | no } ] [ -u user ] [ -g group ] -R reservation }
//
// Every option but -q and -R adds one change record, in option order; a leading sign on a number
// or list makes the change relative. Exit status: 0 after -?, -H, -v, -R without changes and a
// request the central manager accepted; 1 after an option error (nothing is sent then) and after
// a request that failed.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CmdUtil.h"
#include "ToolFrame.h"
#include "qm/ApiProcess.h"
#include "qm/CText.h"
#include "qm/Log.h"
#include "qm/QmError.h"
#include "qm/Reservation.h"
#include "qm/ReservationApi.h"
#include "qm/Version.h"
#include "util/QmGetOpt.h"

using jobtools::kBadGroupList;
using jobtools::kBadHostList;
using jobtools::kBadUserList;
using jobtools::kHelpHelp;
using jobtools::kMessage;
using jobtools::kNoHostList;
using jobtools::kNoNamedList;
using jobtools::kNotCompatibleWithAny;
using jobtools::kOptionsTitle;
using jobtools::kQuestionHelp;
using jobtools::kVersionHelp;
using jobtools::Message;
using jobtools::say;
using jobtools::ToolFrame;

namespace {

constexpr int kInterfaceVersion = 332;
// Letters marked # have their words read through parser.list() in main, those marked : through
// parser.value(), and the bare ones take no words. A letter's mark and its case in main have to
// agree; a letter without a case ends in the usage text with status 1.
const char kOptions[] = "?Hvqt#d#n#h#j:f:U#G#s:i:u:g:R:";

const Message kUsage = {
    50, 1,
    "Usage: qmchres { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ] [ -n [ + | - ] "
    "number_of_nodes | -h all | -h [ + | - ] hostlist | -j jobstep | -f job_command_file ] [ -U [ + | - ] userlist "
    "] [ -G [ + | - ] grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ -u user ] [ -g group ] -R reservation "
    "}\n"};

// The extended help (set 1 for the shared paragraphs, set 50 for the tool's own).
const Message kQuietHelp = {1, 109, " -q  Specifies quiet mode: print no messages other than error messages."};
// extended_usage() prints these in array order and adds the newlines that close them. Number 14 of
// set 50 belongs to kSent, so the paragraphs go from 13 to 15.
const Message kHelp[] = {
    {50, 2,
     " -t  Specifies the new start time of the reservation using the format\n"
     "     [mm/dd[/[cc]yy] ]HH:MM on a 24-hour clock. A \"+\" or \"-\" before a number of\n"
     "     minutes postpones or brings forward the current start time by that many minutes."},
    {50, 3,
     " -d  Specifies the new duration of the reservation in minutes. A \"+\" or \"-\" before\n"
     "     the number increases or decreases the current duration by that many minutes."},
    {50, 4,
     " -n  Specifies the new number of nodes to reserve. A \"+\" or \"-\" before the number\n"
     "     adds or removes that many nodes."},
    {50, 5,
     " -h  Specifies \"all\" or a new blank-delimited list of machines to reserve. A \"+\" or\n"
     "     \"-\" before the list adds the machines to or removes them from the reserved ones."},
    {50, 6,
     " -j  Specifies a job step whose requirements decide the nodes to reserve. The format\n"
     "     is [host.]jobid.stepid."},
    {50, 7,
     " -f  Specifies the full path of a job command file. The job is submitted, its first\n"
     "     step decides the nodes to reserve and the ID of the new job is shown. All its\n"
     "     steps are bound to the reservation or, when the change fails, placed in the\n"
     "     NotQueued state."},
    {50, 8,
     " -U  Specifies a new blank-delimited list of users who may use the reservation. A \"+\"\n"
     "     or \"-\" before the list adds the users to or removes them from the list."},
    {50, 9,
     " -G  Specifies a new blank-delimited list of groups whose users may use the\n"
     "     reservation. A \"+\" or \"-\" before the list adds or removes the groups."},
    {50, 10, " -s  Enables SHARED mode if yes, disables it if no."},
    {50, 11, " -i  Enables REMOVE_ON_IDLE mode if yes, disables it if no."},
    {50, 12, " -u  Specifies the user who will own the reservation."},
    {50, 13, " -g  Specifies the group that will own the reservation."},
    {50, 15, " -R  Specifies the reservation to change. The format is [host.]rid[.r]."},
};
const Message kTimeOutNote = {
    45, 30,
    "Note that it is possible for a time out to occur while this command is waiting for a response from the "
    "Quarrymill central manager. Even if a time out occurs or the command process is killed, the command may "
    "still succeed. To determine if the request has been granted, issue the qmqres command.\n"};

const Message kTimeMissing = {43, 1,
                              "%1$s: 4071-846 Time is not specified or the time format is not valid. The time should "
                              "be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM\n"};
const Message kValueMissing = {43, 27,
                               "%1$s: 4071-872 The argument for the %2$s option is missing or missing a blank.\n"};
const Message kIdRequired = {43, 24, "%1$s: 4071-869 4071-869 Reservation ID is required.\n"};
const Message kSent = {50, 14, "%1$s: The request to change reservation %2$s has been sent to Quarrymill.\n"};
const Message kNotCompleted = {43, 22, "%1$s: 4071-867 Unable to complete the request. %2$s returns %3$s.\n"};
// Takes the program's name, the call, the name of the result code and the command to check with;
// numbered places let a catalogue text put them in another order.
const Message kCheckWith = {45, 29,
                            "%1$s: 4071-874 %2$s returns %3$s. Please use %4$s to check whether the request has been "
                            "granted.\n"};

void plain(const char* text = "\n") { dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", text); }

void print_usage() { say(kUsage); }

// Status 2 returns to the caller; any other ends the tool with it.
void usage(int status) {
  print_usage();
  if (status != 2) ToolFrame::running().finish(status);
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
  for (const Message& paragraph : kHelp) {
    say(paragraph);
    // The first newline closes the paragraph's last line, the second leaves a blank one.
    plain("\n\n");
  }
  say(kTimeOutNote);
  ToolFrame::running().finish(0);
}

// Does not return, since usage(1) ends the tool. The callers count on that: right after it they
// use words[0] or parser.value(), which may be missing.
void value_missing(const char* option) {
  dprintfx(kMessage, 0, kValueMissing.set, kValueMissing.number, kValueMissing.text, MyName, option);
  usage(1);
}

void no_list(const char* value_name, const char* option) {
  dprintfx(kMessage, 0, kNoNamedList.set, kNoNamedList.number, kNoNamedList.text, MyName, value_name, value_name,
           option);
  usage(1);
}

// Keeps the four ways to choose nodes (-j, -n, -h, -f) exclusive. method is 0 until the first of
// them claims it; a later one ends the tool, even the same letter again: "-n 4 -n 5" finds 2 there
// and is refused.
void claim_method(int& method, int mine, const char* option, const char* others) {
  if (method != 0) {
    dprintfx(kMessage, 0, kNotCompatibleWithAny.set, kNotCompatibleWithAny.number, kNotCompatibleWithAny.text,
             MyName, option, others);
    usage(1);
  }
  method = mine;
}

// The change records, in option order; the data the tool allocated is freed with them.
struct Records {
  std::vector<ReservationChange*> list;
  std::vector<void*> owned;

  // own says whether the destructor frees data. It is false for the parser's text and for name
  // arrays, which main releases through lists; true there would free memory that has another
  // owner.
  void add(int type, void* data, bool own) {
    list.push_back(new ReservationChange{type, data});
    if (own) owned.push_back(data);
  }
  // Records come from new and their data from malloc or strdup, hence delete for one and free for
  // the other. A copy of this struct would release both again, so it is passed by reference.
  ~Records() {
    for (ReservationChange* record : list) delete record;
    for (void* data : owned) free(data);
  }
};

int* allocated_int(int value) {
  // malloc and not new, because ~Records() releases the number with free().
  int* number = static_cast<int*>(malloc(sizeof(int)));
  if (number != nullptr) *number = value;
  return number;
}

bool is_sign(char c) { return c == '+' || c == '-'; }

// The number rules: the type (relative or absolute) and the number of the option's words; a word
// that is no whole number or a word after the number word gives the usage text (exit 1).
void read_number(char** words, int count, int absolute, int relative, Records& records) {
  const char* first = words[0];
  int at = 0;
  int sign = 1;
  int type = absolute;
  const char* number_word = first;
  // "15" gives the absolute type and 15. "+15" and "+ 15" give the relative type and 15, "-15" and
  // "- 15" the relative type and -15.
  if (is_sign(first[0])) {
    type = relative;
    if (first[1] == '\0') {
      if (first[0] == '-') sign = -1;
      at = 1;
      if (count < 2) usage(1);
      number_word = words[1];
    } else if (first[0] == '+') {
      // A joined plus is stepped over. A joined minus stays in the word, where atoi() reads it, so
      // sign remains 1; only a minus standing alone sets sign to -1.
      number_word = first + 1;
    }
  }
  // at is 1 when the sign took a word of its own, so "+ 15" passes with count 2, while "15 20" has
  // 2 > 1 and ends with the usage text.
  if (count > at + 1 || !isint(number_word)) usage(1);
  records.add(type, allocated_int(sign * atoi(number_word)), true);
}

// The list rules: the type by the sign of the first word and the names after it.
char** read_names(char** words, int count, int replace, int& type, bool hosts, int& entries) {
  // Relies on the add type being one above the replace type and the remove type two above. With
  // replace 11, "u1" gives 11, "+ u1" 12 and "- u1" 13.
  type = replace;
  std::vector<char*> rest;
  // Copies pointers, not text: dropping or replacing the first entry leaves the parser's array as
  // it was for freelist().
  for (int i = 0; i < count; ++i) rest.push_back(words[i]);
  std::string trimmed;
  if (!rest.empty() && is_sign(rest[0][0])) {
    type = replace + (rest[0][0] == '+' ? 1 : 2);
    if (rest[0][1] == '\0') {
      rest.erase(rest.begin());
    } else {
      trimmed = rest[0] + 1;
      // Points into trimmed, which is declared outside this block so that it still exists when the
      // names are read below.
      rest[0] = trimmed.data();
    }
  }
  rest.push_back(nullptr);
  char** cursor = rest.data();
  entries = 0;
  return hosts ? GetHosts2(&cursor, &entries) : GetStrings2(&cursor, &entries);
}

// Case does not count, so "YES" gives 1. Any other word ends the tool in usage(1), and the return
// after it is not reached.
int yes_no(const char* value) {
  if (strcasecmp(value, "yes") == 0) return 1;
  if (strcasecmp(value, "no") == 0) return 0;
  usage(1);
  return 0;
}

int init_params() { return 0; }

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmchres";
  MyName = name;
  ToolFrame tool(argc, argv, {usage, extended_usage, init_params}, false);
  tool.silent_default();
  ApiProcess::create(1);
  tool.standard_default();
  if (!tool.configuration_test()) tool.finish(1);
  tool.readiness_test();

  QmGetOpt parser(argc, argv, kOptions, ' ', SimpleVector<string>(0, 5));
  parser.check_valid_optlist();
  int quiet = 0;
  int method = 0;  // 1 -j, 2 -n, 3 -h, 4 -f
  bool job_file = false;
  char* id = nullptr;
  Records records;
  std::vector<char**> lists;  // the name arrays, freed at the end
  char letter = 0;
  while (parser.next(&letter) != -1) {
    switch (letter) {
      case '?':
        tool.standard_default();
        usage(0);
        break;
      case 'H':
        tool.standard_default();
        extended_usage();
        break;
      case 'v':
        tool.standard_default();
        print_version_line(MyName);
        // No break is needed: finish() ends the tool, so control does not run on into -q.
        tool.finish(0);
      case 'q':
        quiet = 1;
        break;
      case 't':
      case 'd':
      case 'n': {
        // Claimed before the words are read, so a second node option is reported as a conflict
        // even when its number is missing too.
        if (letter == 'n') claim_method(method, 2, "-n", "-h, -j, -f");
        char** words = parser.list();
        const int count = words != nullptr ? parser.listsize() : 0;
        if (count == 0) {
          QmGetOpt::freelist(&words);
          if (letter == 't') {
            say(kTimeMissing);
            usage(1);
          }
          value_missing(letter == 'd' ? "-d" : "-n");
        }
        if (letter == 't' && !is_sign(words[0][0])) {
          // The start time string: the first word, a blank and the second word, if any.
          if (count > 2) usage(1);
          // "12/24" and "08:00" become "12/24 08:00"; "08:00" alone keeps the blank after it.
          std::string start = std::string(words[0]) + " ";
          if (count == 2 && words[1][0] != '-') start += words[1];
          records.add(RESERVATION_START_SET, strdup(start.c_str()), true);
        } else if (letter == 't') {
          read_number(words, count, RESERVATION_START_SET, RESERVATION_START_SHIFT, records);
        } else if (letter == 'd') {
          read_number(words, count, RESERVATION_DURATION_SET, RESERVATION_DURATION_SHIFT, records);
        } else {
          read_number(words, count, RESERVATION_BY_NODE, RESERVATION_ADD_NUM_NODE, records);
        }
        QmGetOpt::freelist(&words);
        break;
      }
      case 'h': {
        claim_method(method, 3, "-h", "-n, -j, -f");
        char** words = parser.list();
        const int count = words != nullptr ? parser.listsize() : 0;
        if (count == 0) {
          QmGetOpt::freelist(&words);
          say(kNoHostList);
          usage(1);
        }
        char** hosts = nullptr;
        int type = RESERVATION_BY_HOSTLIST;
        // "all" is matched whole and in lower case before signs are looked at, so "+all" goes to
        // read_names() as a name. It has to stand alone: a further word gives the usage text.
        if (std::strcmp(words[0], "all") == 0) {
          if (count > 1) usage(1);
          hosts = static_cast<char**>(calloc(2, sizeof(char*)));
          if (hosts != nullptr) hosts[0] = strdup("all");
        } else {
          int entries = 0;
          hosts = read_names(words, count, RESERVATION_BY_HOSTLIST, type, true, entries);
          if (hosts == nullptr || entries == 0) {
            say(kBadHostList);
            tool.finish(1);
          }
        }
        QmGetOpt::freelist(&words);
        lists.push_back(hosts);
        // Not owned by records: lists frees the array together with its strings.
        records.add(type, hosts, false);
        break;
      }
      case 'j':
      case 'f': {
        const bool step = letter == 'j';
        claim_method(method, step ? 1 : 4, step ? "-j" : "-f", step ? "-n, -h, -f" : "-n, -h, -j");
        if (parser.listsize() == 0 || parser.value() == nullptr) no_list(step ? "jobstep" : "job_command_file", step ? "-j" : "-f");
        // The record points at the parser's text, so it is not freed here, and parser has to
        // outlive the request.
        records.add(step ? RESERVATION_BY_JOBSTEP : RESERVATION_BY_JCF, const_cast<char*>(parser.value()), false);
        if (!step) job_file = true;
        break;
      }
      case 'U':
      case 'G': {
        const bool users = letter == 'U';
        char** words = parser.list();
        const int count = words != nullptr ? parser.listsize() : 0;
        if (count == 0) {
          QmGetOpt::freelist(&words);
          no_list(users ? "userlist" : "grouplist", users ? "-U" : "-G");
        }
        int type = 0;
        int entries = 0;
        // 11 to 13 are replace, add and remove for users, 14 to 16 the same for groups: "-G + g1"
        // gives 15.
        char** names = read_names(words, count, users ? 11 : 14, type, false, entries);
        QmGetOpt::freelist(&words);
        if (names == nullptr || entries == 0) {
          say(users ? kBadUserList : kBadGroupList);
          tool.finish(1);
        }
        lists.push_back(names);
        records.add(type, names, false);
        break;
      }
      case 's':
      case 'i': {
        const char* option = letter == 's' ? "-s" : "-i";
        if (parser.listsize() == 0 || parser.value() == nullptr) value_missing(option);
        records.add(letter == 's' ? 17 : 18, allocated_int(yes_no(parser.value())), true);
        break;
      }
      case 'u':
      case 'g': {
        const bool user = letter == 'u';
        if (parser.listsize() == 0 || parser.value() == nullptr) no_list(user ? "user" : "group", user ? "-u" : "-g");
        records.add(user ? 19 : 20, const_cast<char*>(parser.value()), false);
        break;
      }
      case 'R':
        if (parser.listsize() == 0 || parser.value() == nullptr) no_list("reservation", "-R");
        // The last -R wins. On the first one id is still null, which free() accepts.
        free(id);
        id = strdup(parser.value());
        break;
      default:
        tool.standard_default();
        usage(1);
    }
  }

  // Tested before the empty list: with neither -R nor a change, the missing id decides and the
  // status is 1, not 0.
  if (id == nullptr) {
    say(kIdRequired);
    usage(1);
  }
  if (records.list.empty()) {
    free(id);
    usage(0);
  }
  std::vector<ReservationChange*> array = records.list;
  // The call gets no count, so a null pointer ends the array. The change records still belong to
  // records.
  array.push_back(nullptr);
  QmError* error = nullptr;
  // id goes in by address, so the messages and free(id) below use whatever it holds after the
  // call.
  const int result = qm_change_reservation(kInterfaceVersion, &error, &id, array.data());
  if (result == RESERVATION_OK) {
    if (!quiet) {
      // With -f an accepted request can bring an error object too; it is reported before the sent
      // message, and -q holds back both.
      if (job_file && error != nullptr) qm_error(error, 1);
      dprintfx(kMessage, 0, kSent.set, kSent.number, kSent.text, MyName, id);
    }
  } else {
    if (error != nullptr) qm_error(error, 1);
    // Status 2 makes usage() come back, so the message with the result's name still follows and
    // the tool ends at the bottom.
    if (result == RESERVATION_REQUEST_DATA_NOT_VALID) usage(2);
    // Without an answer the outcome is unknown, so the user is sent to qmqres rather than told
    // that the request was not completed.
    if (result == RESERVATION_API_CANT_CONNECT) {
      dprintfx(kMessage, 0, kCheckWith.set, kCheckWith.number, kCheckWith.text, MyName, "qm_change_reservation()",
               reservation_rc(result), "qmqres");
    } else {
      dprintfx(kMessage, 0, kNotCompleted.set, kNotCompleted.number, kNotCompleted.text, MyName,
               "qm_change_reservation()", reservation_rc(result));
    }
  }
  delete error;
  free(id);
  // Done after the request, since the records handed to it point at these arrays. ~Records()
  // leaves them alone, as they were added with own false.
  for (char** list : lists) free_strings(list);
  tool.finish(result >= 0 ? 0 : 1);
}
