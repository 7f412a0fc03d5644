// qm_e2e_submit: submits a job command file as qmsubmit does (the library's submission: parse,
// verify, transaction 200 to the schedd), with what no job command file keyword gives in this
// edition:
//
//   qm_e2e_submit [-i] [-h HOST[,HOST...]] CMDFILE
//
// -i makes the job interactive (the schedd makes the steps of an interactive job immediate);
// -h gives every step the host list, node requirement i naming entry i (a step with more node
// requirements than entries names the last entry for the rest). On success it prints
// "qm_e2e_submit: The job "<schedd host>.<number>" has been submitted." and exits 0; otherwise
// the submission's messages go to standard error and the exit status is 1.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/Printer.h"
#include "qm/QmError.h"
#include "qm/Step.h"
#include "qm/Submit.h"

namespace {

const char kProgram[] = "qm_e2e_submit";

std::vector<std::string> split_hosts(const char* text) {
  std::vector<std::string> hosts;
  std::string word;
  for (const char* c = text;; ++c) {
    if (*c == ',' || *c == '\0') {
      if (!word.empty()) hosts.push_back(word);
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  return hosts;
}

// What the job command file cannot say, written into the parsed job before it is sent.
void prepare(Job* job, bool interactive, const std::vector<std::string>& hosts) {
  if (interactive) job->job_type = Job::INTERACTIVE;
  if (hosts.empty()) return;
  UiListCursor steps = nullptr;
  for (Step* step = job->steps()->first(steps); step != nullptr; step = job->steps()->next(steps)) {
    step->host_list.clear();
    for (const std::string& host : hosts) step->host_list.insert(string(host.c_str()));
    int index = 0;
    UiListCursor nodes = nullptr;
    for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) {
      node->hostlist_index = index;
      if (index + 1 < static_cast<int>(hosts.size())) ++index;
    }
  }
}

int usage() {
  std::fprintf(stderr, "Usage: %s [-i] [-h HOST[,HOST...]] CMDFILE\n", kProgram);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool interactive = false;
  std::vector<std::string> hosts;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-i") == 0) {
      interactive = true;
    } else if (std::strcmp(argv[i], "-h") == 0 && i + 1 < argc) {
      hosts = split_hosts(argv[++i]);
      if (hosts.empty()) return usage();
    } else if (argv[i][0] != '-' && file == nullptr) {
      file = argv[i];
    } else {
      return usage();
    }
  }
  if (file == nullptr) return usage();

  Printer* printer = new Printer(new PrinterToStderr, D_ALWAYS);
  printer->get_ref();
  Printer::setDefPrinter(printer);
  JobManagement* submitted = nullptr;
  QmError* error = nullptr;
  const int rc =
      qm_submit_prepared(file, &submitted, &error, [&](Job* job) { prepare(job, interactive, hosts); });
  if (error != nullptr) {
    error->explain(D_ALWAYS | D_NOHEADER);
    delete error;
  }
  int status = 1;
  if (rc == QM_SUBMIT_OK && submitted != nullptr && submitted->job() != nullptr) {
    std::printf("%s: The job \"%s.%d\" has been submitted.\n", kProgram, submitted->job()->scheddHost().chars(),
                submitted->job()->number());
    status = 0;
  } else {
    std::fprintf(stderr, "%s: the job was not submitted (%d).\n", kProgram, rc);
  }
  delete submitted;
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  return status;
}
