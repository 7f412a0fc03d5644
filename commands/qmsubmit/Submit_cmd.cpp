// qmsubmit: submits one job command file (or the same text typed on standard input) and reports
// the job's identifier or why it was not submitted.
//
//   qmsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]
//
// Exit status: 0 submitted (or -?, -H, -v); 1 for a usage error; 255 when standard input cannot
// be saved or -X cannot be passed on; otherwise the low 8 bits of the submission's result, or 1
// when those bits are 0.
#include <cstdlib>
#include <cstring>
#include <string>

#include "CmdUtil.h"
#include "SubmitExit.h"
#include "SubmitPrint.h"
#include "qm/Catalog.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/QmError.h"
#include "qm/Submit.h"
#include "qm/Version.h"

namespace {

constexpr int kSet = 2;
constexpr int kMaxArguments = 9;
const char kProgram[] = "qmsubmit";

const char kUsage[] = "%1$s: Usage: qmsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n";
const char kHelp[] =
    "%1$s: Usage: qmsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n\n"
    "        Options:\n\n"
    "        -H  Provides extended help information.\n\n"
    "        -?  Provides a short usage message.\n\n"
    "        -v  Outputs the name of the command, release number, service level,\n"
    "        service level date, and operating system used to build the command.\n\n"
    "        -q  Specifies quiet mode: print no messages other than error messages.\n\n"
    "        -X  Specifies a blank-delimited list of cluster names or \n"
    "            the reserved word, any.\n"
    "            where:\n"
    "                - a single cluster name indicates that the job is \n"
    "                  to be submitted to that cluster.\n"
    "                - a list of multiple cluster names indicates that the\n"
    "                  job is be submitted to one of the clusters specified\n"
    "                  with the installation exit CLUSTER_METRIC\n"
    "                  choosing from the list.\n"
    "                - the reserved word, any, indicates that the job\n"
    "                  is to be submitted to any cluster defined by the\n"
    "                  installation exit CLUSTER_METRIC.\n\n"
    "        cmdfile\n\n"
    "        Is the name of the job command file containing Quarrymill commands.\n\n"
    "        -   Specifies that Quarrymill commands that would normally be in the\n"
    "\t    job command file are read from stdin. When entry is complete, press\n"
    "\t    Ctrl-D to end the input.\n\n"
    "        qmsubmit submits a job to Quarrymill to be dispatched based upon job\n"
    "        requirements in the job command file.\n\n"
    "        You can submit both Quarrymill jobs and NQS jobs. To submit NQS jobs,\n"
    "        the job command file must contain the shell script to be submitted to\n"
    "        the NQS node.\n\n";

constexpr DebugMask kUserMessage = D_ALWAYS | D_NOHEADER | D_NLS;

// The command's two printers; the standard-error one is the default while the command runs.
class CommandPrinters {
 public:
  CommandPrinters()
      : stdout_(new Printer(new PrinterToStdout, D_ALWAYS)), stderr_(new Printer(new PrinterToStderr, D_ALWAYS)) {
    stdout_->catalog("qmill.cat", kProgram, 0);
    stderr_->catalog("qmill.cat", kProgram, 0);
    stdout_->get_ref();
    stderr_->get_ref();
    Printer::setDefPrinter(stderr_);
  }
  ~CommandPrinters() {
    Printer::setDefPrinter(nullptr);
    stdout_->rel_ref();
    stderr_->rel_ref();
  }
  CommandPrinters(const CommandPrinters&) = delete;
  CommandPrinters& operator=(const CommandPrinters&) = delete;

  void to_stdout() { Printer::setDefPrinter(stdout_); }
  void to_stderr() { Printer::setDefPrinter(stderr_); }

 private:
  Printer* stdout_;
  Printer* stderr_;
};

// What the command line asked for.
struct SubmitRequest {
  bool quiet = false;
  bool print = false;
  bool standard_input = false;
  bool cluster_option = false;
  std::string cluster_text;
  const char* file = nullptr;
};

// How parsing ended: go on, or leave with the exit status after the usage (1), the extended help
// (2) or nothing more (0).
enum class Parsed { SUBMIT, USAGE, HELP };

struct ParseResult {
  Parsed what = Parsed::SUBMIT;
  int exit_status = 0;
};

ParseResult stop_with(Parsed what, int status) { return ParseResult{what, status}; }

bool means_standard_input(const char* word) {
  return word[0] == '-' && (word[1] == '\0' || word[1] == ' ' || word[1] == '\n');
}

// One option word (a word beginning with '-'): true when it was taken, else the stop.
bool take_option(const char* word, SubmitRequest& request, ParseResult& stop) {
  if (means_standard_input(word)) {
    request.standard_input = true;
  } else if (std::strcmp(word, "-P") == 0) {
    request.print = true;
  } else if (std::strcmp(word, "-q") == 0) {
    request.quiet = true;
  } else if (std::strcmp(word, "-?") == 0) {
    stop = stop_with(Parsed::USAGE, 0);
    return false;
  } else if (std::strcmp(word, "-H") == 0) {
    stop = stop_with(Parsed::HELP, 0);
    return false;
  } else {
    stop = stop_with(Parsed::USAGE, 1);
    return false;
  }
  return true;
}

// -X at argv[at]: the cluster words up to the last word, which is the job command file.
ParseResult take_clusters(int argc, char** argv, int at, SubmitRequest& request) {
  request.cluster_option = true;
  request.cluster_text = "QM_CLUSTER_LIST=";
  int i = at + 1;
  // Nothing after -X names no job command file: a usage error.
  if (i >= argc) return stop_with(Parsed::USAGE, 1);
  if (argv[i][0] == '-') {
    request.file = argv[i];
    return ParseResult{};
  }
  while (i + 1 < argc) {
    request.cluster_text += argv[i];
    request.cluster_text += ' ';
    ++i;
    request.file = argv[i];
    ParseResult stop;
    if (argv[i][0] == '-' && !take_option(argv[i], request, stop)) return stop;
  }
  return ParseResult{};
}

ParseResult parse_words(int argc, char** argv, SubmitRequest& request) {
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] != '-') {
      request.file = word;
      continue;
    }
    if (std::strcmp(word, "-X") == 0) return take_clusters(argc, argv, i, request);
    ParseResult stop;
    if (!take_option(word, request, stop)) return stop;
  }
  return ParseResult{};
}

// The version is looked for before anything else; the word after "-p" is not examined.
bool asks_for_version(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-p") == 0) {
      ++i;
      continue;
    }
    if (std::strncmp(argv[i], "-v", 2) == 0) return true;
  }
  return false;
}

// The error object's messages: the informational ones on standard output (unless quiet), then
// the errors on standard error; then it goes.
void explain_errors(QmError* error, bool quiet, CommandPrinters& printers) {
  if (error == nullptr) return;
  if (!quiet) {
    printers.to_stdout();
    error->explain(QmError::INFORMATIONAL, D_ALWAYS | D_NOHEADER);
  }
  printers.to_stderr();
  error->explain(QmError::ERROR, D_ALWAYS | D_NOHEADER);
  delete error;
}

void report_submitted(Job* job, CommandPrinters& printers) {
  printers.to_stdout();
  if (job->stepCount() < 2) {
    dprintfx(kUserMessage, 0, kSet, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", MyName,
             job->scheddHost().chars(), job->number());
  } else {
    dprintfx(kUserMessage, 0, kSet, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n",
             MyName, job->scheddHost().chars(), job->number(), job->stepCount());
  }
  printers.to_stderr();
}

int run(int argc, char** argv, CommandPrinters& printers) {
  if (asks_for_version(argc, argv)) {
    printers.to_stdout();
    print_version_line(MyName);
    printers.to_stderr();
    return 0;
  }
  if (argc - 1 > kMaxArguments) {
    dprintfx(kUserMessage, 0, kSet, 1, kUsage, MyName);
    return 1;
  }
  putenv(const_cast<char*>("QM_CLUSTER_LIST="));

  SubmitRequest request;
  ParseResult parsed = parse_words(argc, argv, request);
  if (parsed.what == Parsed::USAGE) {
    dprintfx(kUserMessage, 0, kSet, 1, kUsage, MyName);
    return parsed.exit_status;
  }
  if (parsed.what == Parsed::HELP) {
    dprintfx(kUserMessage, 0, kSet, 138, kHelp, MyName);
    return 0;
  }
  if (request.file == nullptr && !request.standard_input) {
    dprintfx(kUserMessage, 0, kSet, 1, kUsage, MyName);
    return 1;
  }

  char* stdin_file = nullptr;
  if (request.standard_input) {
    stdin_file = write_stdin();
    if (stdin_file == nullptr) return -1;
    request.file = stdin_file;
    if (!request.quiet) {
      dprintfx(kUserMessage, 0, kSet, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", MyName, stdin_file);
    }
  }

  int result = 0;
  JobManagement* job_management = nullptr;
  Job* job = nullptr;
  QmError* error = nullptr;
  // putenv keeps the text itself: it lives as long as the process.
  static std::string cluster_environment;
  cluster_environment = request.cluster_text;
  if (request.cluster_option && putenv(cluster_environment.data()) != 0) {
    dprintfx(kUserMessage, 0, kSet, 181, "%1$s: 4071-372 Error processing the -X flag.\n", MyName);
    result = -1;
  } else {
    result = qm_submit_xtnd(request.file, &job_management, &job, nullptr, nullptr, 10, nullptr, &error, 1);
  }

  printers.to_stderr();
  explain_errors(error, request.quiet, printers);
  if (result != 0) {
    dprintfx(kUserMessage, 0, kSet, 19, "%1$s: 4071-051 This job has not been submitted to Quarrymill.\n", MyName);
  } else if (job != nullptr) {
    if (request.print) print_job(job);
    if (!request.quiet) report_submitted(job, printers);
  }

  delete job_management;
  if (stdin_file != nullptr) {
    rm_temp_file(stdin_file);
    std::free(stdin_file);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  MyName = const_cast<char*>(kProgram);
  if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
    CommandPrinters printers;
    dprintfx(kUserMessage, 0, 15, 89,
             "%1$s: 4071-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             MyName);
    return 1;
  }
  int result = 0;
  {
    CommandPrinters printers;
    result = run(argc, argv, printers);
  }
  // The printers are gone and every line is out; the rest the system takes back.
  exit_command(qmsubmit_exit_status(result));
}
