// qmq -w.
#include "QmqWorkload.h"

#include <cstdlib>
#include <cstring>

#include "CmdUtil.h"

#include "QmqDriver.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Step.h"

namespace {

// Prints the CPU and real-memory figures of running steps as the start daemons report them.
// ProcessRqvStat asks one host about a given step, while ProcessJobsForRqvStat gets jobs from the
// central manager and lets DisplayRunningStepsRqvStat ask the machines of their running steps.
// Both paths end in DisplayRqvStatInfo or in a line that says why there are no figures. A start
// daemon that cannot be asked sets the exit code to 1, but the walk over the steps goes on to the
// next machine.
constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;
constexpr DebugMask kPlain = D_ALWAYS | D_NOHEADER;
constexpr const char* kStartdName = "Qmill_startd";

// The name goes through the catalogue and the colon is printed plainly after it, so both calls are
// needed for one heading line.
void host_heading(const char* host) {
  dprintfx(kMessage, 0, 14, 403, "%1$s", host);
  dprintfx(kPlain, 0, ":\n");
}

void not_enforced(const char* host) {
  host_heading(host);
  dprintfx(kMessage, 0, 14, 437, "\tConsumable Resources are not being enforced.\n");
}

void step_banner(const char* step_id) {
  dprintfx(kMessage, 0, 14, 439, "=============== Job Step %1$s ===============\n", step_id);
}

void no_job_status() { dprintfx(kMessage, 0, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

void receive_failed(const char* daemon, const char* host) {
  dprintfx(kMessage, 0, 15, 112, "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, daemon, host);
  set_rc(1);
}

// One machine of a running step.
void ask_machine(QmQueryRqvStat& statistics, const char* machine, const QmqRqvAsk& ask) {
  // Sorts the outcome by answer and error together. An answer counts only with QM_QUERY_OK; a
  // combination that matches none of the first three branches is reported as a failed receive.
  int count = 0;
  int err = 0;
  RqvStat* answer = ask(statistics, machine, &count, &err);
  if (answer != nullptr && err == QM_QUERY_OK) {
    DisplayRqvStatInfo(machine, answer);
  } else if (err == QmQueryRqvStat::kNotEnforced) {
    not_enforced(machine);
  } else if (answer == nullptr && count == 0 && err == QM_QUERY_NO_OBJECTS) {
    no_job_status();
  } else {
    receive_failed(kStartdName, machine);
  }
  // The same query object serves the next machine, so its answer is released in every branch,
  // after the figures have been printed.
  statistics.freeObjs();
}

}  // namespace

// The null test comes before the heading, so a call without statistics prints nothing.
int DisplayRqvStatInfo(const char* host, RqvStat* statistics) {
  if (statistics == nullptr) return -1;
  host_heading(host);
  dprintfx(kMessage, 0, 14, 440, "\tResource: CPU\n");
  dprintfx(kMessage, 0, 14, 441, "\t\tsnapshot: %1$d\n", statistics->cpu_snapshot);
  dprintfx(kMessage, 0, 14, 442, "\t\ttotal: %1$lld\n", statistics->cpu_total);
  dprintfx(kMessage, 0, 14, 443, "\tResource: Real Memory\n");
  dprintfx(kMessage, 0, 14, 441, "\t\tsnapshot: %1$d\n", statistics->memory_snapshot);
  dprintfx(kMessage, 0, 14, 444, "\t\thigh water: %1$lld\n", statistics->memory_high_water);
  return 0;
}

// The whole step list goes into the request, but only its first entry appears in the messages; the
// command line checks let a single step through with -w and -h.
int ProcessRqvStat(char** hosts, char** step_ids) {
  const char* host = hosts != nullptr ? hosts[0] : nullptr;
  const char* step_id = step_ids != nullptr && step_ids[0] != nullptr ? step_ids[0] : "";
  QmQueryRqvStat statistics;
  statistics.setRequest(QM_QUERY_STEPID, step_ids, 0, 0);
  int count = 0;
  int err = 0;
  RqvStat* answer = statistics.getObjs(QM_QUERY_STARTD, host, &count, &err);
  // A failed exchange is sorted out first, so that it is not reported as missing job status
  // further down.
  if (answer == nullptr && err < 0 && err != QM_QUERY_NO_OBJECTS) {
    receive_failed(kStartdName, host != nullptr ? host : "");
    return -1;
  }
  if (err == QmQueryRqvStat::kNotEnforced) {
    not_enforced(host);
    return 0;
  }
  if (err == QmQueryRqvStat::kNotRunning) {
    host_heading(host);
    dprintfx(kMessage, 0, 14, 438, "\tStep %1$s is not currently running.\n", step_id);
    return 0;
  }
  if (answer == nullptr || count == 0) {
    no_job_status();
    return 0;
  }
  step_banner(step_id);
  return DisplayRqvStatInfo(host, answer);
}

int ProcessJobsForRqvStat(QmQueryJobs* query) {
  if (query == nullptr) {
    set_rc(1);
    return -1;
  }
  int count = 0;
  int err = 0;
  Job* job = query->getObjs(QM_QUERY_CM, nullptr, &count, &err);
  if (job == nullptr && err < 0 && err != QM_QUERY_NO_OBJECTS) {
    // Not "no job status": that would pass a failure off as an empty queue.
    dprintfx(kMessage, 0, 15, 112, "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, kNegotiatorName, query->cmHost());
    set_rc(1);
    return -1;
  }
  // The count is passed as 0 when there is no first job, so the walk ends at once and prints the
  // "no job status" line.
  return DisplayRunningStepsRqvStat(*query, job, job != nullptr ? count : 0,
                                    [](QmQueryRqvStat& statistics, const char* machine, int* found, int* error) {
                                      return statistics.getObjs(QM_QUERY_STARTD, machine, found, error);
                                    });
}

// A step with state RUNNING that runs on two machines gives one banner and two calls of ask; steps
// in other states are passed over without a line.
int DisplayRunningStepsRqvStat(QmQueryJobs& answer, Job* first, int count, const QmqRqvAsk& ask) {
  QmQueryRqvStat statistics;
  Job* job = first;
  int running = 0;
  for (int index = 0; job != nullptr && index < count; ++index, job = answer.nextObj()) {
    UiListCursor steps = nullptr;
    for (Step* step = job->steps()->first(steps); step != nullptr; step = job->steps()->next(steps)) {
      if (step->state != Step::RUNNING) continue;
      ++running;
      // The request needs a writable text, so the identifier is copied; the copy is kept until the
      // step's last machine has been asked.
      char* step_id = strdup(step->id().chars());
      if (step_id == nullptr) OutOfMemory();
      step_banner(step_id);
      char* request[] = {step_id, nullptr};
      statistics.setRequest(QM_QUERY_STEPID, request, 0, 0);
      UiListCursor machines = nullptr;
      for (QmMachine* machine = step->getFirstMachine(machines); machine != nullptr;
           machine = step->getNextMachine(machines)) {
        ask_machine(statistics, machine->name().chars(), ask);
      }
      free(step_id);
      // One statistics object is used for all running steps, so this step's request is cleared
      // before the next one is set.
      statistics.clearRequest();
    }
  }
  // Steps are counted when met, not when answered, so a running step whose machines all failed
  // does not bring up this line as well.
  if (running == 0) no_job_status();
  return 0;
}
