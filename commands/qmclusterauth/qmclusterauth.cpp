// qmclusterauth: makes the key material with which clusters authenticate each other (a private
// and public key, its certificate and the directory of authorized keys), through the library's
// qm_cluster_auth.
//
//   qmclusterauth { -? | -H | -v | -k }
//
// Exit status: 0 after -?, -H, -v and a -k that made the keys; 1 after a bad option, a count of
// -k other than one, or a failed call. What the library reports while it makes the keys goes to
// standard error; its error object is printed on standard output afterwards. The command prints
// nothing of its own for a failed call.
#include <getopt.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "CmdUtil.h"
#include "ToolFrame.h"
#include "qm/ApiProcess.h"
#include "qm/ClusterAuth.h"
#include "qm/Printer.h"
#include "qm/QmError.h"
#include "qm/Version.h"

using jobtools::kBar;
using jobtools::kBraceClose;
using jobtools::kBraceOpen;
using jobtools::kHelpHelp;
using jobtools::kHelpOption;
using jobtools::kOptionsTitle;
using jobtools::kQuestionHelp;
using jobtools::kQuestionOption;
using jobtools::kUsageOpening;
using jobtools::kVersionHelp;
using jobtools::kVersionOption;
using jobtools::kMessage;
using jobtools::Message;
using jobtools::say;

namespace {

constexpr int kInterfaceVersion = 332;
const char kOptions[] = "v?Hk";

// The command's own pieces of the usage text (set 1) and of the extended help (set 54).
const Message kKeyOption = {1, 118, "-k"};
const Message kKeyHelp = {54, 5,
                          "  Creates a public and private key, a security certificate,\n"
                          "     and a directory for authorized keys."};

Printer* standard_printer = nullptr;
Printer* error_printer = nullptr;

void standard_default() { Printer::setDefPrinter(standard_printer); }

// Text of no catalogue entry: line ends and the blank before "-k" in the help.
void plain(const char* text = "\n") { dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", text); }

// The ordinary end: no default printer, both printers given back, then exit.
[[noreturn]] void finish(int status) {
  fflush(stdout);
  Printer::setDefPrinter(nullptr);
  standard_printer->rel_ref();
  error_printer->rel_ref();
  exit(status);
}

void usage() {
  for (const Message* piece : {&kUsageOpening, &kBraceOpen, &kQuestionOption, &kBar, &kHelpOption, &kBar,
                               &kVersionOption, &kBar, &kKeyOption, &kBraceClose}) {
    say(*piece);
  }
  plain();
}

void extended_usage() {
  usage();
  plain();
  say(kOptionsTitle);
  plain();
  for (const Message* paragraph : {&kQuestionHelp, &kHelpHelp, &kVersionHelp}) {
    say(*paragraph);
    plain("\n\n");
  }
  plain(" ");
  say(kKeyOption);
  say(kKeyHelp);
  plain("\n\n");
}

void make_printers() {
  standard_printer = new Printer(new PrinterToStdout(), 1);
  error_printer = new Printer(new PrinterToStderr(), 0x80000000LL);
  for (Printer* printer : {standard_printer, error_printer}) {
    printer->get_ref();
    printer->catalog("qmill.cat", MyName, 0);
  }
  standard_default();
}

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmclusterauth";
  MyName = name;
  make_printers();
  if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
    say(jobtools::kNotAscii);
    finish(1);
  }
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "-?", 2) == 0) {
      standard_default();
      usage();
      finish(0);
    }
  }

  int operation = -1;
  int key_count = 0;
  opterr = 0;
  for (int letter; (letter = getopt(argc, argv, kOptions)) != -1;) {
    switch (letter) {
      case 'k':
        ++key_count;
        operation = QM_CLUSTER_AUTH_CREATE;
        break;
      case 'H':
        standard_default();
        extended_usage();
        finish(0);
      case 'v':
        standard_default();
        print_version_line(MyName);
        finish(0);
      default:  // '?' here is a letter not in the string: "-?" itself was taken above
        standard_default();
        usage();
        finish(1);
    }
  }
  if (key_count != 1) {
    usage();
    finish(1);
  }

  QM_cluster_auth_param record;
  record.operation = &operation;
  record.reserved = 0;
  QmError* error = nullptr;
  Printer::setDefPrinter(error_printer);
  int result = qm_cluster_auth(kInterfaceVersion, &error, &record);
  standard_default();
  qm_error(error, 1);
  delete error;
  finish(result == 0 ? 0 : 1);
}
