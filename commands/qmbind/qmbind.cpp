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
#include "ReservationTool.h"
#include "ToolFrame.h"
#include "qm/Log.h"
#include "qm/QmError.h"
#include "qm/Reservation.h"
#include "qm/ReservationApi.h"
#include "util/QmGetOpt.h"

using namespace jobtools;

namespace {

constexpr int kInterfaceVersion = 332;
const char kOptions[] = "?HvqrR:";

// The usage text in its catalogue pieces (set 1 and set 46).
const Message kUnbindPiece = {46, 10, " -r"};
const Message kReservationPiece = {46, 11, " -R reservation_id"};
const Message kStepsPiece = {46, 12, " jobsteplist"};

// The extended help (set 1 for the shared paragraphs, sets 46 and 42 for the tool's own).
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

// The usage line and the tool's paragraphs of the long help.
const Message* const kUsagePieces[] = {
    &kUsageOpening,  &kBraceOpen, &kQuestionOption,   &kBar,         &kHelpOption,   &kBar,
    &kVersionOption, &kBar,       &kBracketOpen,      &kQuietOption, &kBracketClose, &kBraceOpen,
    &kUnbindPiece,   &kBar,       &kReservationPiece, &kBraceClose,  &kStepsPiece,   &kBraceClose};
const Message* const kHelpParagraphs[] = {&kUnbindHelp, &kReservationHelp, &kStepsHelp};
const ReservationHelp kHelp = {kUsagePieces, kHelpParagraphs};

void usage(int status) { reservation_usage(kHelp, status); }
void extended_usage() { reservation_extended_usage(kHelp); }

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
  start_reservation_tool(tool);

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
        reservation_option(tool, letter, quiet);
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
  } else if (!report_unreached(result, error, "qm_bind()", "qmq")) {
    dprintfx(kMessage, 0, kNotCompleted.set, kNotCompleted.number, kNotCompleted.text, MyName, "qm_bind()",
             reservation_rc(result));
    if (unbind) {
      say(kUnbindFailed);
    } else {
      dprintfx(kMessage, 0, kBindFailed.set, kBindFailed.number, kBindFailed.text, MyName, reservation);
    }
  }
  delete error;
  free_strings(steps);
  tool.finish(result >= 0 ? 0 : 1);
}
