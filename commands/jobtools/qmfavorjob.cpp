// qmfavorjob: favours the job steps of a job list (the highest priority in the queue) or, with -u,
// takes the favour back. For administrators only.
//
//   qmfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>
//
// Exit status: 0 after -?, -H, -v or a request that was sent; 1 otherwise (also for a malformed
// job id, so that a script never takes a refused command for a sent one).
#include <cstdlib>

#include "FavorTool.h"

using namespace jobtools;

namespace {

constexpr int kSet = 10;

const Message kUsage = {kSet, 1, "%1$s: Usage: qmfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n"};
const Message kHelp = {kSet, 2,
                       "%1$s: Usage: qmfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n\n"
                       QM_TOOL_STANDARD_HELP
                       "        -u  Unfavors previously favored jobs, requeuing them by the priority\n"
                       "            they had before.\n\n"
                       "        joblist\n"
                       "            Blank-delimited job steps of the form host.jobid.stepid. The host\n"
                       "            defaults to the local machine; a missing stepid means all steps\n"
                       "            of the job.\n\n"};
const FavorTexts kTexts = {
    {kSet, 3, "%1$s: Favorjob command has been sent to the central manager.\n"},
    {kSet, 4, "%1$s: 4071-220 Favorjob command has not been sent to the central manager.\n"},
    kAdminGroupRefusal,
};

[[noreturn]] void usage(int status) {
  say(kUsage);
  exit(status);
}

[[noreturn]] void extended_usage() {
  say(kHelp);
  exit(0);
}

int init_params() { return 0; }

// The job list; a later operand run replaces an earlier one.
struct JobOperands {
  ToolRequest jobs;
  void read(ToolFrame& frame, QmGetOpt& parser) { frame.read_jobs(parser, jobs); }
};

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmfavorjob";
  MyName = name;
  static JobOperands operands;
  favor_main<QmFavorjobCommand>(argc, argv, {usage, extended_usage, init_params}, kTexts, operands,
                                [](int type) -> QmFavorjobParms* {
                                  static char** steps = nullptr;
                                  static char** jobs = nullptr;
                                  CreateSteplistJoblist(&steps, &jobs, operands.jobs.procs);
                                  static QmFavorjobParms* parms = new QmFavorjobParms(0);
                                  if (parms->setQmFavorjobParms(type, steps, jobs) != 0) return nullptr;
                                  return parms;
                                });
}
