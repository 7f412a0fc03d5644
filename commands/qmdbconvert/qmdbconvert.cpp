// qmdbconvert: converts the job queue of a schedd's spool (the current directory) from the
// previous release's layout to the current one, optionally forcing every OpSys comparison of the
// requirements and preferences to one value; or only shows the jobs.
//
//   qmdbconvert [-o <OpSys>] [-d] [-D] [-H] [-?] [-v]
//
// It reads job_queue, writes job_queue_out, then renames job_queue to job_queue_in,
// job_queue_out to job_queue and history to history_in. A queue that another process (a running
// schedd) holds cannot be opened: nothing is converted or renamed. The converted queue's last
// number given out is the larger of the input's and the highest converted job's, so no number is
// given out twice.
//
// Exit status: 0 after a conversion, -d, -?, -H and -v; -1 (255) after an operand, an unknown
// option, -o without a value or with a value holding a double quote or a backslash, and a queue
// that cannot be opened.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "CmdUtil.h"
#include "LmJob.h"
#include "SpoolConversion.h"
#include "SubmitPrint.h"
#include "qm/ApiProcess.h"
#include "qm/Job.h"
#include "qm/JobQueue.h"
#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/QmError.h"
#include "qm/Version.h"

namespace {

char cmdName[] = "qmdbconvert";

constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;  // 0x83
constexpr int kFailed = -1;
const char kOptions[] = "o:dDvH?";
const char kPreviousRelease[] = "1.0.0.0";
const char kInputQueue[] = "job_queue";
const char kOutputQueue[] = "job_queue_out";
const char kOldQueue[] = "job_queue_in";
const char kHistory[] = "history";
const char kOldHistory[] = "history_in";

struct Options {
  int display_only = 0;   // -d
  int display_flag = 0;   // -D
  string tarnix_level;    // the -o value between double quotes, or empty
};

Printer* standard_printer = nullptr;
unsigned int numJobs = 0;
unsigned int numSteps = 0;

[[noreturn]] void finish(int status) {
  std::cerr.flush();
  fflush(stdout);
  Printer::setDefPrinter(nullptr);
  standard_printer->rel_ref();
  exit(status);
}

void usage() {
  dprintfx(kMessage, 0, 9, 1,
           "Usage: %1$s [-o <OpSys>] [-d] [-D] [-H] [-?] [-v]\n"
           "  -o <OpSys>  converts the job queue of release %2$s to release %3$s and sets every\n"
           "              OpSys comparison of the requirements and preferences to <OpSys>\n"
           "  -d          displays the jobs of the release %4$s job queue; converts nothing\n"
           "  -D          converts, then displays the jobs of the release %5$s job queue\n"
           "  -H          displays this help and what the command does\n"
           "  -?          displays this usage\n"
           "  -v          displays the version of the command\n",
           cmdName, kPreviousRelease, QM_RELEASE, kPreviousRelease, QM_RELEASE);
}

void extended_usage() {
  usage();
  dprintfx(kMessage, 0, 9, 2,
           "\n"
           "%1$s converts the job queue of a schedd's spool directory from the format of the\n"
           "previous release to that of the current release, so that jobs that were not finished\n"
           "before an upgrade survive it.\n"
           "\n"
           "Drain the schedd and stop it, change to the local spool directory, and run %1$s\n"
           "there as the primary administrative user. The files job_queue.dir and job_queue.pag\n"
           "are converted; the old queue is kept under the name job_queue_in and the old history\n"
           "file as history_in.\n",
           cmdName);
}

void version_line() {
  dprintfx(kMessage, 0, QM_VERSION_SET, QM_VERSION_NUMBER, "%1$s: \t\t %2$s  %3$s  %4$s  %5$s  %6$d\n", cmdName,
           QM_RELEASE, QM_SERVICE_LEVEL, QM_RELEASE_DATE, QM_BUILD_PLATFORM, QM_PROTOCOL_VERSION);
}

// Opens a queue; the library's reason is printed and the tool ends with -1 when it cannot.
std::unique_ptr<JobQueue> open_queue(const char* name, int flags) {
  try {
    return std::make_unique<JobQueue>(name, flags, 0600);
  } catch (QmError& error) {
    string text;
    error.explain(text);
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", text.chars());
    finish(kFailed);
  }
}

void printJob(Job* job) { print_job(job, std::cerr); }

// One job of the input into the output queue; *cluster is the output's last number given out.
void convert(Job* job, JobQueue& output, const Options& options, int* cluster) {
  if (options.tarnix_level.length() > 0) makeCompatible(job, options.tarnix_level);
  if (job->identity < 0) job->identity = job->number();
  job->queue_key = 0;
  if (output.store(job, 1) != 0) {
    dprintfx(kMessage, 0, 9, 14, "%1$s: Unable to store job %2$u, %3$s in %4$s files.\n", cmdName,
             static_cast<unsigned>(job->number()), job->name().chars(), kOutputQueue);
    return;
  }
  const unsigned steps = static_cast<unsigned>(job->stepCount());
  dprintfx(kMessage, 0, 9, 5, "%1$s: Job %2$u, %3$s with %4$u job steps converted to the format of release %5$s.\n",
           cmdName, static_cast<unsigned>(job->number()), job->name().chars(), steps, QM_RELEASE);
  *cluster = std::max(*cluster, job->number());
  output.setCluster(*cluster);
  ++numJobs;
  numSteps += steps;
}

Options read_options(int argc, char** argv) {
  Options options;
  opterr = 0;
  // getopt names the letter of a refused option in optopt and leaves it alone for "-?" itself.
  for (int letter; optopt = 0, (letter = getopt(argc, argv, kOptions)) != -1;) {
    switch (letter) {
      case 'o':
        // The value goes between double quotes into every requirement: a quote or a backslash
        // of its own would change the expression.
        if (unquotable(optarg)) {
          usage();
          finish(kFailed);
        }
        options.tarnix_level = string("\"") + optarg + "\"";
        break;
      case 'd':
        options.display_only = 1;
        break;
      case 'D':
        options.display_flag = 1;
        break;
      case 'v':
        version_line();
        finish(0);
      case 'H':
        extended_usage();
        finish(0);
      default:
        // "-?" itself; a letter not in the string or -o without its value also come as '?'.
        usage();
        finish(letter == '?' && optopt == 0 ? 0 : kFailed);
    }
  }
  if (optind < argc) {
    usage();
    finish(kFailed);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  MyName = cmdName;
  ApiProcess::create(1);
  standard_printer = new Printer(new PrinterToStdout(), 1);
  standard_printer->get_ref();
  standard_printer->catalog("qmill.cat", cmdName, 0);
  Printer::setDefPrinter(standard_printer);
  Options options = read_options(argc, argv);

  std::unique_ptr<JobQueue> queue_in = open_queue(kInputQueue, O_RDONLY);
  if (options.display_only) {
    queue_in->scan(printJob);
    queue_in.reset();
    finish(0);
  }
  std::unique_ptr<JobQueue> queue_out = open_queue(kOutputQueue, O_RDWR | O_CREAT);

  numJobs = 0;
  numSteps = 0;
  Job::_allocFcn = allocateLmJob;
  // Numbers the schedd gave out stay given out, whether their jobs are still queued or not.
  int cluster = queue_in->getCluster();
  if (cluster > 0) queue_out->setCluster(cluster);
  queue_in->scan([&](Job* job) { convert(job, *queue_out, options, &cluster); });
  queue_in.reset();
  queue_out.reset();

  // The converted queue takes the old one's name only once the old one is set aside, so that a
  // failed rename never puts it over the old queue.
  if (renameFiles(kInputQueue, kOldQueue) != 0) {
    options.display_flag = 0;
  } else if (renameFiles(kOutputQueue, kInputQueue) != 0) {
    options.display_flag = 0;
  }
  if (options.display_flag) {
    std::unique_ptr<JobQueue> converted = open_queue(kInputQueue, O_RDWR | O_CREAT);
    converted->scan(printJob);
  }

  if (std::rename(kHistory, kOldHistory) == 0) {
    dprintfx(kMessage, 0, 9, 6, "%1$s: %2$s has been renamed to %3$s\n", cmdName, kHistory, kOldHistory);
  } else {
    renameFailed(kHistory, kOldHistory);
  }

  dprintfx(kMessage, 0, 9, 7,
           "%1$s: SUMMARY:\nNumber of jobs in converted job_queue     : %2$u\nNumber of job steps in converted "
           "job_queue: %3$u\n\nThe files:\n%4$s.dir and %5$s.pag\nhave been renamed to\n%6$s.dir and "
           "%7$s.pag\n\nYou may now bring up Quarrymill %8$s\n",
           cmdName, numJobs, numSteps, kInputQueue, kInputQueue, kOldQueue, kOldQueue, QM_RELEASE);
  finish(0);
}
