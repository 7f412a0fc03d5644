// What the job listings read of a received job, as text: two replies compare equal here exactly
// when the listings would show the same. Used by the query tests and their client program.
#ifndef QMAPI_CLIENT_TESTS_QUERYVIEW_H
#define QMAPI_CLIENT_TESTS_QUERYVIEW_H

#include <string>

#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/StepVars.h"

namespace query_view {

// Renders one step as a single line ending in a newline, which job_view appends below its job
// header. A step without step variables gets an empty class, so it reads the same as one whose
// class is an empty string.
inline std::string step_view(Step* step) {
  std::string line = std::string("step ") + step->id().chars() + " state=" + std::to_string(step->state) +
                     " flags=" + std::to_string(step->flags) + " prio=" + std::to_string(step->user_priority) +
                     " class=" + (step->stepVars() != nullptr ? step->stepVars()->job_class.chars() : "") +
                     " qsysprio=" + std::to_string(step->q_sysprio) + " mode=" + std::to_string(step->mode) +
                     " ckpt=" + std::to_string(step->ckpt_in_progress) +
                     " preempting=" + step->preempting_step_id.chars() + " machines=";
  UiListCursor cursor = nullptr;
  for (QmMachine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    line += std::string(machine->name().chars());
    Status* status = step->machineStatus(machine);
    // A machine without a status shows its bare name, and one without dispatch usage shows only
    // the code. With code 3, 12 user seconds and 4 system seconds, machine m1 reads "m1(3
    // cpu=12.4),": the dot separates two integers and is not a decimal point.
    if (status != nullptr) {
      line += "(" + std::to_string(status->code);
      if (status->dispatchUsage() != nullptr) {
        line += " cpu=" + std::to_string(status->dispatchUsage()->step_usage.usage.utime_sec) + "." +
                std::to_string(status->dispatchUsage()->step_usage.usage.stime_sec);
      }
      line += ")";
    }
    line += ",";
  }
  // Partition fields enter the text only in this mode, so differences in them go unnoticed for
  // other steps.
  if (step->mode == Step::ORBIS) {
    line += std::string(" partition=") + step->ob_partition_id.chars() + "/" + std::to_string(step->ob_partition_size) +
            "/" + std::to_string(step->ob_partition_state) + "/" + std::to_string(step->ob_job_state);
  }
  return line + "\n";
}

// Steps follow in list order, so the same steps in another order give a different text. The job
// must have a credential and a step list, as both are dereferenced unchecked.
inline std::string job_view(Job* job) {
  std::string text = std::string("job ") + job->id().chars() + " owner=" + job->credential()->user_name.chars() +
                     " queued=" + std::to_string(job->queue_date) + " submit=" + job->submit_host.chars() +
                     " name=" + job->name().chars() + "\n";
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    text += step_view(step);
  }
  return text;
}

}  // namespace query_view

#endif
