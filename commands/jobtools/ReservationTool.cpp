/*
 * Prints a reservation tool's usage text and long help from the message tables the tool supplies,
 * and handles its start-up, its shared option letters and the opening of its failure report.
 * Start-up comes first, then the option letters, which reach the help texts through the frame's
 * hooks. The hooks get no frame argument, so the help functions find it with ToolFrame::running()
 * and end the tool through its finish().
 */
#include "ReservationTool.h"

#include "qm/ApiProcess.h"
#include "qm/Log.h"
#include "qm/QmError.h"
#include "qm/Reservation.h"
#include "qm/ReservationApi.h"
#include "qm/Version.h"

namespace jobtools {

const Message kQuietOption = {1, 48, " -q"};
// Same wording as the frame's kQuietHelp, but under catalogue number 109 instead of 63.
const Message kReservationQuietHelp = {1, 109,
                                       " -q  Specifies quiet mode: print no messages other than error messages."};

namespace {

const Message kCheckWith = {45, 29,
                            "%1$s: 4071-874 %2$s returns %3$s. Please use %4$s to check whether the request has been "
                            "granted.\n"};

void plain(const char* text = "\n") { dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", text); }

void say_paragraph(const Message& paragraph) {
  say(paragraph);
  plain("\n\n");
}

}  // namespace

void print_reservation_usage(const ReservationHelp& help) {
  for (const Message* piece : help.usage) say(*piece);
  plain();
}

void reservation_usage(const ReservationHelp& help, int status) {
  print_reservation_usage(help);
  if (status != 2) ToolFrame::running().finish(status);
}

void reservation_extended_usage(const ReservationHelp& help) {
  print_reservation_usage(help);
  plain();
  say(kOptionsTitle);
  plain();
  for (const Message* paragraph : {&kQuestionHelp, &kHelpHelp, &kVersionHelp, &kReservationQuietHelp}) {
    say_paragraph(*paragraph);
  }
  for (const Message* paragraph : help.paragraphs) say_paragraph(*paragraph);
  if (help.closing != nullptr) say(*help.closing);
  ToolFrame::running().finish(0);
}

// The silent printer is the default only while the process object is made. The standard one must
// be back before the configuration test, or its message would go to /dev/null.
void start_reservation_tool(ToolFrame& tool) {
  tool.silent_default();
  ApiProcess::create(1);
  tool.standard_default();
  if (!tool.configuration_test()) tool.finish(1);
  tool.readiness_test();
}

void reservation_option(ToolFrame& tool, char letter, int& quiet) {
  if (letter == 'q') {
    quiet = 1;
    return;
  }
  tool.standard_default();
  switch (letter) {
    case '?':
      tool.hooks().usage(0);
      return;
    case 'H':
      tool.hooks().extended_usage();
      return;
    case 'v':
      print_version_line(MyName);
      tool.finish(0);
    default:
      tool.hooks().usage(1);
  }
}

bool report_unreached(int result, QmError* error, const char* call, const char* checker) {
  if (error != nullptr) qm_error(error, 1);
  // The error object is printed for any result, but the advice to check applies only to a failed
  // connection.
  if (result != RESERVATION_API_CANT_CONNECT) return false;
  dprintfx(kMessage, 0, kCheckWith.set, kCheckWith.number, kCheckWith.text, MyName, call, reservation_rc(result),
           checker);
  return true;
}

}  // namespace jobtools
