// Library jobs and steps for the qmq display tests: a job of a schedd host with an owner and a
// queue date, and steps of a state, mode and class with machines that carry a Status.
#ifndef QMQ_TESTS_QMQTESTJOBS_H
#define QMQ_TESTS_QMQTESTJOBS_H

#include <ctime>
#include <string>
#include <vector>

#include "LogCapture.h"

#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/StepVars.h"

namespace qmq_test {

// A local time as seconds since the epoch.
inline int local_time(int year, int month, int day, int hour, int minute) {
  struct tm when = {};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_isdst = -1;
  return static_cast<int>(mktime(&when));
}

// A job "<host>.<number>" owned by owner (group "staff"), queued at queue_date.
inline Job* make_job(const char* host, int number, const char* owner = "alice", int queue_date = 0) {
  Job* job = new Job();
  job->setNumber(number);
  job->setScheddHost(host);
  job->submit_host = host;
  job->setName("job");
  job->queue_date = queue_date;
  Credential* credential = new Credential();
  credential->user_name = owner;
  credential->uid = 1234;
  credential->group_name = "staff";
  credential->gid = 50;
  job->setCredential(credential);
  return job;
}

// Appends a step of that number, state and mode in class job_class; the job holds it.
inline Step* add_step(Job* job, int number, int state, int mode = Step::SERIAL, const char* job_class = "small") {
  Step* step = new Step();
  step->setNumber(number);
  step->state = static_cast<Step::state_code>(state);
  step->mode = mode;
  StepVars* vars = new StepVars();
  vars->job_class = job_class;
  step->stepVars(vars);
  job->steps()->addStep(step);
  return step;
}

// The lines a listing printed, each without its line end.
inline std::vector<std::string> printed(const LogCapture& log) {
  std::vector<std::string> lines;
  for (std::string line : log.lines()) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Puts the step on a new machine of that name; answers the step's Status there.
inline Status* add_machine(Step* step, const char* name) { return step->addMachine(new Machine(name)); }

}  // namespace qmq_test

#endif
