// The job of a start order (3) as the tests' schedd side builds it from its options, shared by
// qm_schedd_side (which sends it, and answers it to a 115 when it listens) and the benchmarks that
// send start orders themselves. Header-only; the program links the model library.
#ifndef QM_STARTD_TESTS_SCHEDDSIDEJOB_H
#define QM_STARTD_TESTS_SCHEDDSIDEJOB_H

#include <cstdlib>
#include <string>
#include <vector>

#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/Node.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace schedd_side {

struct Order {
  int code = -1;
  std::string host;
  int cluster = 1;
  int step = 0;
  std::vector<std::string> machines;
  int dispatch = 0;
  int key = -1;
  std::string job_class = "small";
  std::string owner = "root";
  int uid = 0;
  int mode = Step::SERIAL;
  int checkpoint = StepVars::CHECKPOINT_NO;
  int master = 0;
  std::string id;
  int purge_port = 0;
  int buffer_bytes = 0;
  int answers = 1;
  std::string executable;
  std::string args;
  std::string iwd;
  std::string output;
  std::string error;
  // The step's wall-clock limit in seconds (--wall-clock-hard, --wall-clock-soft; -1 none).
  long long wall_clock_hard = -1;
  long long wall_clock_soft = -1;
  // The step's CPU limit in seconds (--job-cpu-hard, --job-cpu-soft; -1 none).
  long long job_cpu_hard = -1;
  long long job_cpu_soft = -1;
  // 35: the seconds and the two flags; --inc-fields N sends only the first N of the three.
  long long inc_sec = 0;
  int inc_hard = 0;
  int inc_soft = 0;
  int inc_fields = 3;
  // 94: the order's kind (--order-kind, 1 checkpoint, 6 abort), its error-report host
  // (--error-host), the unchecked flag (--unchecked) and the requested limits (--ckpt-hard,
  // --ckpt-soft).
  int order_kind = 1;
  std::string error_host;
  int unchecked = 0;
  long long ckpt_hard = 0;
  long long ckpt_soft = 0;

  bool take(const std::string& option, const char* value) {
    int number = std::atoi(value);
    if (option == "--code") code = number;
    else if (option == "--host") host = value;
    else if (option == "--cluster") cluster = number;
    else if (option == "--step") step = number;
    else if (option == "--machine") machines.push_back(value);
    else if (option == "--dispatch") dispatch = number;
    else if (option == "--key") key = number;
    else if (option == "--class") job_class = value;
    else if (option == "--owner") owner = value;
    else if (option == "--uid") uid = number;
    else if (option == "--mode") mode = number;
    else if (option == "--checkpoint") checkpoint = number;
    else if (option == "--master") master = number;
    else if (option == "--id") id = value;
    else if (option == "--port-of-purge") purge_port = number;
    else if (option == "--buffer-bytes") buffer_bytes = number;
    else if (option == "--answers") answers = number;
    else if (option == "--executable") executable = value;
    else if (option == "--args") args = value;
    else if (option == "--iwd") iwd = value;
    else if (option == "--output") output = value;
    else if (option == "--error") error = value;
    else if (option == "--wall-clock-hard") wall_clock_hard = std::atoll(value);
    else if (option == "--wall-clock-soft") wall_clock_soft = std::atoll(value);
    else if (option == "--job-cpu-hard") job_cpu_hard = std::atoll(value);
    else if (option == "--job-cpu-soft") job_cpu_soft = std::atoll(value);
    else if (option == "--inc-sec") inc_sec = std::atoll(value);
    else if (option == "--inc-hard") inc_hard = number;
    else if (option == "--inc-soft") inc_soft = number;
    else if (option == "--inc-fields") inc_fields = number;
    else if (option == "--order-kind") order_kind = number;
    else if (option == "--error-host") error_host = value;
    else if (option == "--unchecked") unchecked = number;
    else if (option == "--ckpt-hard") ckpt_hard = std::atoll(value);
    else if (option == "--ckpt-soft") ckpt_soft = std::atoll(value);
    else return false;
    return true;
  }
};

// The job of a start order: one step for the machines named.
inline Job* make_job(const Order& order) {
  Job* job = new Job;
  job->setNumber(order.cluster);
  job->setScheddHost(string(order.host.empty() ? local_host_name().chars() : order.host.c_str()));
  job->submit_host = job->scheddHost();
  job->credential()->user_name = order.owner.c_str();
  job->credential()->uid = order.uid;
  Step* step = new Step;
  step->setNumber(order.step);
  step->dispatch_time = order.dispatch;
  step->job_key = order.key;
  step->mode = order.mode;
  step->stepVars()->job_class = order.job_class.c_str();
  step->stepVars()->checkpoint = static_cast<StepVars::checkpoint_type>(order.checkpoint);
  step->stepVars()->initial_dir = order.iwd.c_str();
  step->stepVars()->output_file = order.output.c_str();
  step->stepVars()->error_file = order.error.c_str();
  step->stepVars()->wall_clock_limit.hard = order.wall_clock_hard;
  step->stepVars()->wall_clock_limit.soft = order.wall_clock_soft;
  step->stepVars()->step_cpu_limit.hard = order.job_cpu_hard;
  step->stepVars()->step_cpu_limit.soft = order.job_cpu_soft;
  for (const std::string& name : order.machines) {
    Machine* machine = Machine::get_machine(name.c_str());
    Status* status = step->addMachine(machine);
    status->code = Status::PENDING;
    machine->rel_ref("qm_schedd_side");
  }
  // With an executable the master task is the one that runs it; without, a node of its own.
  if (order.master && order.executable.empty()) {
    Node* node = new Node;
    Task* task = new Task;
    task->parallel_type = Task::MASTER;
    node->addTask(task);
    step->addNode(node);
  }
  if (!order.executable.empty()) {
    Node* node = new Node;
    Task* task = new Task;
    TaskVars* vars = new TaskVars;
    vars->executable = order.executable.c_str();
    vars->exec_args = order.args.c_str();
    task->setTaskVars(vars);
    if (order.master) task->parallel_type = Task::MASTER;
    node->addTask(task);
    step->addNode(node);
  }
  job->steps()->addStep(step);
  return job;
}

}  // namespace schedd_side

#endif
