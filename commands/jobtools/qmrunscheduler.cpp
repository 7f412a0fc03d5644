// qmrunscheduler: asks the central manager to run a scheduling pass now (qm_run_scheduler), for a
// central manager whose NEGOTIATOR_INTERVAL is 0.
//
//   qmrunscheduler { -? | -H | -v | [-q ] }
//
// Exit status: 0 after -v, -H, a word beginning "-?" and a request that was sent; 1 otherwise.
// Words that are not options are ignored.
#include <unistd.h>

#include <cstdlib>

#include "ToolFrame.h"
#include "qm/JobToolApi.h"

using namespace jobtools;

namespace {

// The letters of the option string that the tool does not serve fall into the usage branch.
const char kOptions[] = "qv?Hx:c:m:W:C:a:p:";
const Message kQuietPiece = {1, 62, "-q"};

void print_usage() {
  for (const Message* piece : {&kUsageOpening, &kBraceOpen, &kQuestionOption, &kBar, &kHelpOption, &kBar,
                               &kVersionOption, &kBar, &kBracketOpen, &kQuietPiece, &kBracketClose, &kBraceClose}) {
    say(*piece);
  }
  say_line_end();
}

[[noreturn]] void usage(int status) {
  print_usage();
  exit(status);
}

[[noreturn]] void extended_usage() {
  print_usage();
  say_standard_options();
  exit(0);
}

int init_params() { return 0; }

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmrunscheduler";
  MyName = name;
  ToolFrame frame(argc, argv, {usage, extended_usage, init_params}, false);
  if (asks_for_usage(argc, argv)) usage(0);

  int quiet = 0;
  opterr = 0;
  int letter = 0;
  while ((letter = getopt(argc, argv, kOptions)) != -1) {
    if (frame.getopt_standard_option(letter, quiet)) continue;
    switch (letter) {
      default:
        frame.standard_default();
        usage(1);
    }
  }

  QmError* error = nullptr;
  int result = qm_run_scheduler(QM_API_VERSION, &error);
  if (result == QM_API_OK) {
    if (!quiet) say(kRequestSent);
    frame.finish(0);
  }
  qm_error(error, 1);
  delete error;
  say(kRequestNotSent);
  exit(1);
}
