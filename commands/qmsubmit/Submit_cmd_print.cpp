// The labelled dump of a submitted job (qmsubmit -P). Written on standard output directly, one
// value per line: the label, then the value.
#include <cstdio>
#include <ctime>
#include <ostream>
#include <streambuf>

#include "SubmitPrint.h"
#include "qm/AdapterReq.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Node.h"
#include "qm/Printer.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

// Standard output as a stream, written through the C library's stdout as a synchronised
// std::cout is. Made by the first dump: the standard streams of <iostream> would be made at every
// start of the command, and most starts print no dump.
class StandardOutput : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(traits_type::to_char_type(c), stdout) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    return static_cast<std::streamsize>(std::fwrite(bytes, 1, static_cast<size_t>(count), stdout));
  }
  int sync() override { return std::fflush(stdout) == 0 ? 0 : -1; }
};

std::ostream& standard_output() {
  static StandardOutput buffer;
  static std::ostream stream(&buffer);
  return stream;
}

// Where the dump in progress writes; standard output outside print_job(job, stream).
std::ostream* dump_stream = nullptr;

std::ostream& out() { return dump_stream != nullptr ? *dump_stream : standard_output(); }

void banner(const char* text) { out() << text << "\n"; }

void address(const char* label, const void* value) { out() << label << value << "\n"; }

void number(const char* label, long long value) { out() << label << value << "\n"; }

void text(const char* label, const string& value) { out() << label << value.chars() << "\n"; }

// "TRUE " (with its blank) or "FALSE".
void boolean(const char* label, bool value) { out() << label << (value ? "TRUE " : "FALSE") << "\n"; }

// ctime's text carries its own line end.
void time_line(const char* label, int value) {
  time_t when = value;
  char buffer[64];
  const char* shown = ctime_r(&when, buffer);
  out() << label << (shown != nullptr ? shown : "\n");
}

// The low 32 bits of a 64-bit amount, as an int.
int low_bits(long long value) { return static_cast<int>(static_cast<unsigned long long>(value) & 0xffffffffULL); }

void limit(const char* label, const LimitPair& value) {
  out() << label << low_bits(value.soft) << "  H = " << low_bits(value.hard) << "\n";
}

}  // namespace

int print_job(Job* job) { return print_job(job, standard_output()); }

int print_job(Job* job, std::ostream& stream) {
  std::ostream* const before = dump_stream;
  dump_stream = &stream;
  if (Printer* printer = Printer::defPrinter()) printer->catalog("qmill.cat", "qmparse", 0);
  const char* kBanner = "---------- print_job        ----------";
  banner(kBanner);
  address("Job::                     :", job);
  number("Job::number               :", job->number());
  text("Job::name()               :", job->name());
  text("Job::scheddHost           :", job->scheddHost());
  text("Job::submitHost           :", job->submit_host);
  time_line("Job::queued               :", job->queue_date);
  time_line("Job::completed            :", job->completion_date);
  boolean("Job::isBatch              :", job->isBatch());
  boolean("Job::isInteractive        :", job->isInteractive());
  print_credential(job->credential());
  print_environment(job);
  print_steplist(job->steps());
  number("Job::stepCount            :", job->stepCount());
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    print_step(step);
  }
  banner(kBanner);
  out().flush();
  dump_stream = before;
  return 0;
}

int print_credential(Credential* credential) {
  const char* kBanner = "---------- print_credential ----------";
  banner(kBanner);
  address("Credential::              :", credential);
  text("Credential::uname         :", credential->user_name);
  number("Credential::uid           :", credential->uid);
  text("Credential::gname         :", credential->group_name);
  number("Credential::gid           :", credential->gid);
  address("Credential::afsToken      :", credential->afs_token);
  address("Credential::dce_env       :", credential->dce_env);
  banner(kBanner);
  return 0;
}

int print_environment(Job* job) {
  const char* kBanner = "---------- print_environment ---------";
  banner(kBanner);
  int position = 0;
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor), ++position) {
    const void* environment = position < job->environments.size() ? &job->environments[position] : nullptr;
    address("Job::Environment          :", environment);
  }
  banner(kBanner);
  return 0;
}

int print_steplist(StepList* steps) {
  const char* kBanner = "---------- print_steplist   ----------";
  banner(kBanner);
  address("StepList::                :", steps);
  number("StepList::stepCount       :", steps->count());
  boolean("StepList::isIndependent(T):", steps->isIndependent());
  boolean("StepList::isSequential(F) :", steps->isSequential());
  UiListCursor cursor = nullptr;
  for (Step* step = steps->first(cursor); step != nullptr; step = steps->next(cursor)) {
    address("StepList::jobstep         :", step);
  }
  banner(kBanner);
  return 0;
}

int print_step(Step* step) {
  const char* kBanner = "---------- print_step       ----------";
  banner(kBanner);
  address("Step::                    :", step);
  text("Step::name                :", step->name());
  number("Step::number              :", step->number());
  out() << "Step::mode                :" << Step::modeName(step->mode) << "\n";
  boolean("Step::isSerial            :", step->mode == Step::SERIAL);
  boolean("Step::isParallel          :", step->mode == Step::PARALLEL);
  boolean("Step::isOrbis          :", step->mode == Step::ORBIS);
  boolean("Step::isPVM               :", step->mode == Step::PVM);
  boolean("Step::isNQS               :", step->mode == Step::NQS);
  text("Step::dependency          :", step->dependency);
  number("Step::prio - JCL          :", step->user_priority);
  number("Step::userSysprio         :", step->user_sysprio);
  number("Step::groupSysprio        :", step->group_sysprio);
  number("Step::classSysprio        :", step->class_sysprio);
  number("Step::sysprio             :", step->sysprio);
  text("Step::tracker             :", step->tracker);
  text("Step::trackerArgs         :", step->tracker_args);
  text("Step::umask               :", step->umask);
  out() << "Step::sharing             :" << Step::sharingName(step->sharing) << "\n";
  boolean("Step::isShared            :", step->sharing == Step::SHARED);
  boolean("Step::isSharedStep        :", step->sharing == Step::SHARED_STEP);
  boolean("Step::isNotSharedStep     :", step->sharing == Step::NOT_SHARED_STEP);
  boolean("Step::isNotShared         :", step->sharing == Step::NOT_SHARED);
  boolean("Step::isSliceNotShared    :", step->sharing == Step::SLICE_NOT_SHARED);
  out() << "\n";
  static const struct {
    unsigned int bit;
    const char* line;
  } kFlagLines[] = {
      {Step::SYSTEM_HOLD, "Step::flags()             :SYSTEM_HOLD"},
      {Step::USER_HOLD, "Step::flags()             :USER_HOLD"},
      {Step::BULKXFER, "Step::flags()             :BULKXFER"},
      {Step::IMMEDIATE, "Step::flags()             :IMMEDIATE"},
      {Step::NO_ALLOCATE, "Step::flags()             :NO_ALLOCATE"},
  };
  for (const auto& flag : kFlagLines) {
    if (step->flags & flag.bit) out() << flag.line << "\n";
  }
  out() << "\n";
  UiListCursor adapters = nullptr;
  for (AdapterReq* requirement = step->adapterReqs().next(adapters); requirement != nullptr;
       requirement = step->adapterReqs().next(adapters)) {
    print_adapter_requirements(requirement);
  }
  print_stepvars(step->stepVars());
  number("Step::nodeCount           :", step->nodeCount());
  UiListCursor nodes = nullptr;
  for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) print_node(node);
  banner(kBanner);
  return 0;
}

int print_stepvars(StepVars* vars) {
  const char* kBanner = "---------- print_stepvars   ----------";
  banner(kBanner);
  address("StepVars::                :", vars);
  number("StepVars::disk            :", low_bits(vars->disk));
  number("StepVars::imageSize       :", low_bits(vars->image_size));
  number("StepVars::userPriority    :", vars->user_priority);
  text("StepVars::account         :", vars->account);
  text("StepVars::comment         :", vars->comment);
  text("StepVars::group           :", vars->group);
  text("StepVars::jobClass        :", vars->job_class);
  text("StepVars::shell           :", vars->shell);
  text("StepVars::initialDir      :", vars->initial_dir);
  text("StepVars::inputFile       :", vars->input_file);
  text("StepVars::outputFile      :", vars->output_file);
  text("StepVars::errorFile       :", vars->error_file);
  time_line("Stepvars::startdate       :", vars->start_date);
  out() << "StepVars::checkpoint      :" << StepVars::checkpointName(vars->checkpoint) << "\n";
  text("StepVars::ckptDir         :", vars->ckpt_dir);
  text("StepVars::ckptExecuteDir  :", vars->ckpt_execute_dir);
  const char* source = vars->ckpt_exec_dir_source == StepVars::CKPT_DIR_FROM_CONFIG ? "FROM_CONFIG"
                       : vars->ckpt_exec_dir_source == StepVars::CKPT_DIR_FROM_JOB  ? "FROM_JOB"
                                                                                    : "NOT_SET";
  out() << "StepVars::ckptExecDirSrc  :" << source << "\n";
  text("StepVars::ckptFile        :", vars->ckpt_file);
  boolean("StepVars::restart_from_ckpt:", vars->flags & StepVars::RESTART_FROM_CKPT);
  boolean("StepVars::restart_on_same_nodes:", vars->flags & StepVars::RESTART_ON_SAME_NODES);
  out() << "StepVars::hold            :" << StepVars::holdName(vars->hold) << "\n";
  out() << "StepVars::notification    :" << StepVars::notificationName(vars->notification) << "\n";
  text("StepVars::notifyUser      :", vars->notify_user);
  boolean("StepVars::restart         :", vars->flags & StepVars::RESTART);
  limit("StepVars::ckptTimeLimit   : S = ", vars->ckpt_time_limit);
  limit("StepVars::coreLimit       : S = ", vars->core_limit);
  limit("StepVars::cpuLimit        : S = ", vars->cpu_limit);
  limit("StepVars::dataLimit       : S = ", vars->data_limit);
  limit("StepVars::fileLimit       : S = ", vars->file_limit);
  limit("StepVars::rssLimit        : S = ", vars->rss_limit);
  limit("StepVars::stackLimit      : S = ", vars->stack_limit);
  limit("StepVars::stepCpuLimit    : S = ", vars->step_cpu_limit);
  limit("StepVars::wallClockLimit  : S = ", vars->wall_clock_limit);
  out() << "StepVars::machine_order   :" << (vars->machine_order != 0 ? "CPUS " : "MACHPRIO") << "\n";
  out() << "StepVars::blocking        :";
  if (vars->blocking_kind == StepVars::BLOCKING_UNSPECIFIED) {
    out() << "UNSPECIFIED";
  } else if (vars->blocking_kind == StepVars::BLOCKING_UNLIMITED) {
    out() << "UNLIMITED";
  } else {
    out() << vars->blocking_factor;
  }
  out() << "\n";
  const char* kEnvBanner = "---------- print_envref     ----------";
  banner(kEnvBanner);
  const EnvRef* environment = vars->env_ref.get();
  const Vector<string>* strings = environment != nullptr ? environment->strings.get() : nullptr;
  address("StepVars::EnvRef          :", environment);
  address("EnvRef::Vector<string>    :", strings);
  if (strings != nullptr) {
    for (int i = 0; i < strings->size(); ++i) text("EnvRef::", (*const_cast<Vector<string>*>(strings))[i]);
  }
  banner(kEnvBanner);
  banner(kBanner);
  return 0;
}

int print_node(Node* node) {
  const char* kBanner = "---------- print_node       ----------";
  banner(kBanner);
  address("Node::                    :", node);
  text("Node::name                :", node->name);
  number("Node::minInstances        :", node->min_instances);
  number("Node::maxInstances        :", node->max_instances);
  text("Node::preferences         :", node->preferences);
  text("Node::requirements        :", node->requirements);
  number("Node::taskCount           :", node->taskCount());
  UiListCursor cursor = nullptr;
  for (Task* task = node->tasks().next(cursor); task != nullptr; task = node->tasks().next(cursor)) print_task(task);
  banner(kBanner);
  return 0;
}

int print_task(Task* task) {
  const char* kBanner = "---------- print_task       ----------";
  banner(kBanner);
  address("Task::                    :", task);
  boolean("Task::isMaster            :", task->isMaster());
  out() << "Task::parallelType        :" << Task::parallelTypeName(task->parallel_type) << "\n";
  number("Task::numTasks            :", task->num_tasks);
  print_taskvars(task->taskVars());
  banner(kBanner);
  return 0;
}

int print_taskvars(TaskVars* vars) {
  const char* kBanner = "---------- print_taskvars   ----------";
  banner(kBanner);
  address("TaskVars::                :", vars);
  text("TaskVars::executable      :", vars->executable);
  text("TaskVars::execArgs        :", vars->exec_args);
  text("TaskVars::execBase        :", vars->exec_base);
  text("TaskVars::execPath        :", vars->exec_path);
  text("TaskVars::taskExec..      :", vars->task_executable);
  text("TaskVars::taskExecArgs    :", vars->task_exec_args);
  text("TaskVars::taskExecBase    :", vars->task_exec_base);
  text("TaskVars::taskExecPath    :", vars->task_exec_path);
  number("TaskVars::execSize        :", low_bits(vars->exec_size));
  banner(kBanner);
  return 0;
}

int print_adapter_requirements(const AdapterReq* requirement) {
  const char* kBanner = "---------- print_adapter    ----------";
  banner(kBanner);
  address("AdapterReq::              :", requirement);
  text("AdapterReq::name          :", requirement->name);
  text("AdapterReq::comm          :", requirement->protocol);
  out() << "AdapterReq::sharing       :" << AdapterReq::sharingName(requirement->sharing) << "\n";
  boolean("AdapterReq::isSHARED      :", requirement->sharing == AdapterReq::SHARED);
  boolean("AdapterReq::isSTEP_SHARED :", requirement->sharing == AdapterReq::STEP_SHARED);
  boolean("AdapterReq::isNOT_SHARED  :", requirement->sharing == AdapterReq::NOT_SHARED);
  out() << "AdapterReq::subsystem     :" << AdapterReq::subsystemName(requirement->subsystem) << "\n";
  boolean("AdapterReq::isIP          :", requirement->subsystem == AdapterReq::IP);
  // "TRUE" here has no trailing blank.
  out() << "AdapterReq::isUS          :" << (requirement->subsystem == AdapterReq::US ? "TRUE" : "FALSE") << "\n";
  out() << "AdapterReq::comm_level    :" << AdapterReq::commLevelName(requirement->comm_level) << "\n";
  number("AdapterReq::instances     :", requirement->instances);
  banner(kBanner);
  return 0;
}
