// qmmovejob: moves an idle job to another cluster of a multicluster set-up (qm_move_job). The
// tool prints nothing of its own about the outcome: the library's messages, then the exit status.
//
//   qmmovejob { -? | -H | -v | -C cluster_name -j job_id }
//
// Exit status: 0 after -v, -H, a word beginning "-?" and a move that was made; 1 otherwise (also
// for -q, which the long help lists but the tool does not take).
#include <unistd.h>

#include <cstdlib>

#include "ToolFrame.h"
#include "qm/Printer.h"
#include "qm/JobToolApi.h"
#include "qm/Version.h"

using namespace jobtools;

namespace {

constexpr DebugMask kStandardErrorFlags = 0x80000000;
const char kOptions[] = "v?HC:j:";

const Message kClusterPiece = {1, 115, " -C"};
const Message kClusterName = {1, 117, " cluster_name"};
const Message kJobPiece = {1, 82, " -j"};
const Message kJobId = {1, 116, " job_id"};

Printer* standard_output = nullptr;
Printer* standard_error = nullptr;

void print_usage() {
  for (const Message* piece : {&kUsageOpening, &kBraceOpen, &kQuestionOption, &kBar, &kHelpOption, &kBar,
                               &kVersionOption, &kBar, &kClusterPiece, &kClusterName, &kJobPiece, &kJobId,
                               &kBraceClose}) {
    say(*piece);
  }
  say_line_end();
}

[[noreturn]] void usage(int status) {
  Printer::setDefPrinter(standard_output);
  print_usage();
  exit(status);
}

[[noreturn]] void extended_usage() {
  print_usage();
  say_standard_options();
  say(kClusterPiece);
  say(kClusterName);
  say({54, 1, "\n\n     Specifies a single cluster name that the job will be moved to."});
  say_line_end();
  say_line_end();
  say(kJobPiece);
  say(kJobId);
  say({54, 2, "\n\n     Specifies a job id to be moved.\n."});
  say_line_end();
  exit(0);
}

// The tear-down: no default printer, both printers given back, then exit.
[[noreturn]] void finish(int status) {
  fflush(stdout);
  Printer::setDefPrinter(nullptr);
  standard_output->rel_ref();
  standard_error->rel_ref();
  exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmmovejob";
  MyName = name;
  // No silent printer: the standard-output printer is the default, the standard-error printer
  // takes what the library prints during the call.
  standard_output = new QmPrinter(new PrinterToStdout(), 1);
  standard_error = new QmPrinter(new PrinterToStderr(), kStandardErrorFlags);
  for (Printer* printer : {standard_output, standard_error}) {
    printer->get_ref();
    printer->catalog("qmill.cat", MyName, 0);
  }
  Printer::setDefPrinter(standard_output);
  if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
    say(kNotAscii);
    exit(1);
  }
  if (asks_for_usage(argc, argv)) usage(0);

  static QmMoveJobRecord record = {nullptr, nullptr};
  opterr = 0;
  int letter = 0;
  while ((letter = getopt(argc, argv, kOptions)) != -1) {
    switch (letter) {
      case 'v':
        Printer::setDefPrinter(standard_output);
        print_version_line(MyName);
        finish(0);
      case 'H':
        Printer::setDefPrinter(standard_output);
        extended_usage();
      case 'C':
        record.cluster_name = optarg;
        break;
      case 'j':
        record.job_id = optarg;
        break;
      default:
        usage(1);
    }
  }
  if (record.cluster_name == nullptr || record.job_id == nullptr) usage(1);

  static QmMoveJobRecord* records[2] = {&record, nullptr};
  QmError* error = nullptr;
  Printer::setDefPrinter(standard_error);
  int result = qm_move_job(QM_API_VERSION, &error, records);
  Printer::setDefPrinter(standard_output);
  qm_error(error, 1);
  delete error;
  finish(result == QM_API_OK ? 0 : 1);
}
