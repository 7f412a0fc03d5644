// qmbind: binds job steps to a reservation, or with -r unbinds them from whatever reservation
// they are bound to or ask for, through the library's bind request.
//
//   qmbind { -? | -H | -v | [ -q ] { -r | -R reservation_id } jobsteplist }
//
// Every word that follows no option is a job step ("[host.]jobid[.stepid]"; without the step id
// every step of the job). The central manager answers before it changes any step, so a success
// says the request was sent; a step it leaves as it is shows only in its log.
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

using jobtools::kBar;
using jobtools::kBraceClose;
using jobtools::kBraceOpen;
using jobtools::kBracketClose;
using jobtools::kBracketOpen;
using jobtools::kHelpHelp;
using jobtools::kHelpOption;
using jobtools::kMessage;
using jobtools::kOptionsTitle;
using jobtools::kQuestionHelp;
using jobtools::kQuestionOption;
using jobtools::kUsageOpening;
using jobtools::kVersionHelp;
using jobtools::kVersionOption;
using jobtools::Message;
using jobtools::say;
using jobtools::ToolFrame;

namespace {

constexpr int kInterfaceVersion = 332;
const char kOptions[] = "?HvqrR:";

// The usage text in its catalogue pieces (set 1 and set 46).
const Message kQuietOption = {1, 48, " -q"};
const Message kUnbindPiece = {46, 10, " -r"};
const Message kReservationPiece = {46, 11, " -R reservation_id"};
const Message kStepsPiece = {46, 12, " jobsteplist"};

// The extended help (set 1 for the shared paragraphs, sets 46 and 42 for the tool's own).
const Message kQuietHelp = {1, 109, " -q  Specifies quiet mode: print no messages other than error messages."};
const Message kUnbindHelp = {46, 20,
                             " -r  Specifies unbind operation. The job steps are unbound from whichever\n"
                             "     reservation they are bound to or request to bind to."};
const Message kReservationHelp = {46, 21,
                                  " -R  Specifies the ID of the reservation to bind the job steps to.\n"
                                  "     The format is [host.]rid[.r]."};
const Message kStepsHelp = {42, 30,
                            " jobsteplist\n"
                            "     Specifies a blank-delimited list of job steps. The format of a job step\n"
                            "     is [host.]jobid[.stepid]; without a stepid all steps of the job are meant."};

// The tool's messages.
const Message kNoReservation = {47, 2,
                                "%1$s: 4071-881 The ID of an existing reservation must be provided when binding job "
                                "steps to a reservation.\n"};
const Message kNoSteps = {47, 1,
                          "%1$s: 4071-880 A list of job steps must be specified when binding to or unbinding from a "
                          "reservation.\n"};
const Message kBindSent = {46, 1, "%1$s: Request to bind job steps to reservation %2$s has been sent to Quarrymill.\n"};
const Message kUnbindSent = {46, 2,
                             "%1$s: Request to unbind job steps from their respective reservations has been sent to "
                             "Quarrymill.\n"};
const Message kNotCompleted = {45, 22, "%1$s: 4071-867 Unable to complete the request. %2$s returns %3$s.\n"};
const Message kBindFailed = {47, 3, "%1$s: 4071-882 Bind request failed. The job steps are not bound to reservation %2$s.\n"};
const Message kUnbindFailed = {47, 4,
                               "%1$s: 4071-883 Unbind request failed. The job steps have not been unbound from their "
                               "respective reservations.\n"};
const Message kCheckWith = {45, 29,
                            "%1$s: 4071-874 %2$s returns %3$s. Please use %4$s to check whether the request has been "
                            "granted.\n"};

void plain(const char* text = "\n") { dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", text); }

void print_usage() {
  const Message* pieces[] = {&kUsageOpening, &kBraceOpen,    &kQuestionOption, &kBar,        &kHelpOption,
                             &kBar,          &kVersionOption, &kBar,           &kBracketOpen, &kQuietOption,
                             &kBracketClose, &kBraceOpen,     &kUnbindPiece,   &kBar,        &kReservationPiece,
                             &kBraceClose,   &kStepsPiece,    &kBraceClose};
  for (const Message* piece : pieces) say(*piece);
  plain();
}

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
  for (const Message* paragraph :
       {&kQuestionHelp, &kHelpHelp, &kVersionHelp, &kQuietHelp, &kUnbindHelp, &kReservationHelp, &kStepsHelp}) {
    say(*paragraph);
    plain("\n\n");
  }
  ToolFrame::running().finish(0);
}

int init_params() { return 0; }

// The words of an operand run appended to the step list.
void add_steps(char**& steps, int& count, char** words) {
  char** cursor = words;
  int taken = 0;
  char** more = GetStrings2(&cursor, &taken);
  if (more == nullptr) return;
  char** joined = static_cast<char**>(std::realloc(steps, (count + taken + 1) * sizeof(char*)));
  if (joined == nullptr) {
    free_strings(more);
    dprintfx(kMessage, 0, 1, 9, "%1$s: 4071-010 Unable to allocate memory.\n", MyName);
    ToolFrame::running().finish(1);
  }
  steps = joined;
  for (int i = 0; i < taken; ++i) steps[count++] = more[i];
  steps[count] = nullptr;
  std::free(more);
}

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmbind";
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
  int unbind = 0;
  const char* reservation = nullptr;
  char** steps = nullptr;
  int step_count = 0;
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
        tool.finish(0);
      case 'q':
        quiet = 1;
        break;
      case 'r':
        unbind = 1;
        break;
      case 'R':
        if (parser.listsize() == 0 || parser.value() == nullptr) {
          say(kNoReservation);
          usage(1);
        }
        reservation = parser.value();
        break;
      case '@': {
        char** words = parser.list();
        add_steps(steps, step_count, words);
        QmGetOpt::freelist(&words);
        break;
      }
      default:
        tool.standard_default();
        usage(1);
    }
  }

  if (unbind == (reservation != nullptr ? 1 : 0)) usage(1);
  if (step_count == 0) {
    say(kNoSteps);
    usage(1);
  }
  BindParms record = {steps, unbind ? nullptr : const_cast<char*>(reservation), unbind};
  BindParms* address = &record;
  QmError* error = nullptr;
  const int result = qm_bind(kInterfaceVersion, &error, &address);
  if (result == RESERVATION_OK) {
    if (!quiet) {
      if (unbind) {
        say(kUnbindSent);
      } else {
        dprintfx(kMessage, 0, kBindSent.set, kBindSent.number, kBindSent.text, MyName, reservation);
      }
    }
  } else {
    if (error != nullptr) qm_error(error, 1);
    if (result == RESERVATION_API_CANT_CONNECT) {
      dprintfx(kMessage, 0, kCheckWith.set, kCheckWith.number, kCheckWith.text, MyName, "qm_bind()",
               reservation_rc(result), "qmq");
    } else {
      dprintfx(kMessage, 0, kNotCompleted.set, kNotCompleted.number, kNotCompleted.text, MyName, "qm_bind()",
               reservation_rc(result));
      if (unbind) {
        say(kUnbindFailed);
      } else {
        dprintfx(kMessage, 0, kBindFailed.set, kBindFailed.number, kBindFailed.text, MyName, reservation);
      }
    }
  }
  delete error;
  free_strings(steps);
  tool.finish(result >= 0 ? 0 : 1);
}
