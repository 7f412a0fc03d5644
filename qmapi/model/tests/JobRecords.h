// Jobs for the model tests: a two-step job with a value in every field the submitted-job dump
// prints (and the fields the query listings read), and the dump's values as text, so that two jobs
// compare by everything the dump shows.
#ifndef QMAPI_MODEL_TESTS_JOBRECORDS_H
#define QMAPI_MODEL_TESTS_JOBRECORDS_H

#include <string>

#include "qm/AdapterReq.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Node.h"
#include "qm/ResourceReq.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace job_test {

// Words go in one by one in the order of the braces, so a word's index in the result is its place
// in the call.
inline Vector<string> words(std::initializer_list<const char*> items) {
  Vector<string> out(0, 5);
  for (const char* item : items) out.insert(item);
  return out;
}

// Fields that mix in the seed differ from step to step, and the rest are the same in both. Seed 1
// gives image_size 4000000001, job_class "class1" and user_priority 61, so values that landed in
// the wrong step show up in these fields.
inline void fill_stepvars(StepVars& v, int seed) {
  // Both sizes are too big for a signed 32-bit integer, and disk is too big for an unsigned one as
  // well, so a value cut to 32 bits on its way would no longer compare equal.
  v.image_size = 4000000000LL + seed;
  v.disk = 5000000000LL + seed;
  v.job_class = string("class") + string(seed);
  v.user_priority = 60 + seed;
  v.account = string("acct") + string(seed);
  v.comment = "a comment";
  v.group = "grpA";
  v.shell = "/bin/sh";
  v.initial_dir = "/home/alice";
  v.input_file = "/dev/null";
  v.output_file = "out.txt";
  v.error_file = "err.txt";
  v.start_date = 1700000000 + seed;
  v.checkpoint = StepVars::CHECKPOINT_INTERVAL;
  v.ckpt_dir = "/ckpt";
  v.ckpt_execute_dir = "/ckpt/exec";
  v.ckpt_exec_dir_source = StepVars::CKPT_DIR_FROM_JOB;
  v.ckpt_file = "ckpt.file";
  // RESTART_FROM_CKPT stays clear while the other two are set, so the dump's restart lines show
  // both answers.
  v.flags = StepVars::RESTART | StepVars::RESTART_ON_SAME_NODES;
  v.hold = StepVars::USERSYS_HOLD;
  v.notification = StepVars::NOTIFY_ERROR;
  v.notify_user = "bob";
  // The limits stand in the same order as in dump_stepvars, which makes a dump easy to check
  // against these formulas.
  LimitPair* limits[] = {&v.ckpt_time_limit, &v.core_limit,  &v.cpu_limit,      &v.data_limit,      &v.file_limit,
                         &v.rss_limit,       &v.stack_limit, &v.step_cpu_limit, &v.wall_clock_limit};
  // The bound must equal the number of pointers above; a limit added to the table needs the bound
  // raised too.
  for (int i = 0; i < 9; ++i) {
    // Each limit gets its own pair. With seed 1 the first has hard 10000000001 and soft 1001, the
    // last hard 90000000001 and soft 9001, so two exchanged limits, or hard and soft exchanged,
    // change the dump.
    limits[i]->hard = 10000000000LL * (i + 1) + seed;
    limits[i]->soft = 1000 * (i + 1) + seed;
  }
  // The variables own this block through a unique_ptr, and dump_stepvars prints its strings in
  // this order.
  v.env_ref = std::make_unique<EnvRef>(words({"HOME=/home/alice", "PATH=/bin"}));
  v.ob_size = 32;
  // Three different extents, so a shape whose sides changed places would not pass for this one.
  v.ob_shape[0] = 1;
  v.ob_shape[1] = 2;
  v.ob_shape[2] = 3;
  v.ob_connection = StepVars::OB_PREFER_TORUS;
  v.ob_node_mode = 2;
  v.ob_partition = "part1";
  v.ob_rotate = 1;
  v.rset_kind = StepVars::RSET_USER_DEFINED;
  v.rset_name = "rset1";
  v.mcm_memory_affinity = StepVars::MCM_MEM_PREF;
  v.mcm_adapter_affinity = StepVars::MCM_SNI_REQ;
  v.mcm_task_allocation = StepVars::MCM_DISTRIBUTE;
  v.blocking_kind = StepVars::BLOCKING_FACTOR;
  v.blocking_factor = 4;
  v.max_req_tasks = 16;
  v.machine_order = 1;
  v.large_page = StepVars::LARGE_PAGE_M;
}

// The node comes back as a bare pointer; make_step hands it straight to addNode. Its resource
// requirements, and those of its tasks, are not in the dump, so only a comparison of the routed
// bytes can cover them.
inline Node* make_node(int seed) {
  auto* node = new Node;
  node->name = string("node") + string(seed);
  node->min_instances = 2;
  node->max_instances = 5;
  node->requirements = "(Arch == \"x86_64\")";
  node->preferences = "(Memory > 1024)";
  node->addResourceReq(new QmResourceReq("ConsumableMemory", 2048));
  for (int t = 0; t < 2; ++t) {
    auto* task = new Task;
    task->name = string("task") + string(t);
    // One master and one parallel task, with 3 and 4 as their num_tasks, so the order of the tasks
    // shows in the dump.
    task->parallel_type = t == 0 ? Task::MASTER : Task::PARALLEL;
    task->num_tasks = 3 + t;
    TaskVars* vars = task->taskVars();
    vars->executable = "/bin/prog";
    vars->exec_args = "-x 1";
    vars->exec_base = "prog";
    vars->exec_path = "/bin";
    vars->task_executable = "/bin/task";
    vars->task_exec_args = "-y";
    vars->task_exec_base = "task";
    vars->task_exec_path = "/bin";
    // The factor of ten keeps task and seed apart: the tasks of step 0 get 100 and 110, those of
    // step 1 get 101 and 111.
    vars->exec_size = 100 + 10 * t + seed;
    task->addResourceReq(new QmResourceReq("ConsumableCpus", 1 + t));
    node->addTask(task);
  }
  return node;
}

// Seed 1 gives the name "sn1" and 3 instances. The dump prints all that is set here except
// rcxt_blocks.
inline AdapterReq* make_adapter_req(int seed) {
  auto* req = new AdapterReq;
  req->name = string("sn") + string(seed);
  req->protocol = "MPI";
  req->sharing = AdapterReq::NOT_SHARED;
  req->subsystem = AdapterReq::US;
  req->comm_level = AdapterReq::HIGH;
  req->instances = 2 + seed;
  req->rcxt_blocks = 7;
  return req;
}

// A step with a value in every field; the machines are given by name (the table makes them).
inline Step* make_step(int number, std::initializer_list<const char*> machines = {}) {
  // The caller gets a bare pointer and has to hold it; make_job and the tests wrap it in a
  // ContextRef at once.
  auto* step = new Step;
  step->setNumber(number);
  step->setName(string("step") + string(number));
  step->state = Step::RUNNING;
  step->previous_state = Step::STARTING;
  // These are the five flags that dump_step looks up by name; a flag added here needs a line in
  // its table to be seen in the dump.
  step->flags = Step::SYSTEM_HOLD | Step::USER_HOLD | Step::BULKXFER | Step::IMMEDIATE | Step::NO_ALLOCATE;
  step->mode = Step::PARALLEL;
  step->sharing = Step::NOT_SHARED_STEP;
  step->dependency = "step0 == 0";
  step->dependency_count = 1;
  step->user_priority = 70 + number;
  step->sysprio = 1000 + number;
  step->class_sysprio = 11;
  step->group_sysprio = 12;
  step->user_sysprio = 13;
  // Kept apart from sysprio by its base: step 1 has sysprio 1001 and q_sysprio 901. The
  // wanted-codes test counts on 900 for step 0.
  step->q_sysprio = 900 + number;
  step->previous_q_sysprio = 800;
  step->job_key = 42 + number;
  // The top and the bottom bit are both set, so neither half of the 64-bit value can be dropped
  // without a test noticing.
  step->accounting_key = 0x8000000000000001ULL;
  step->dispatch_time = 1700000100;
  step->start_time = 1700000110;
  step->completion_time = 1700000200;
  step->preemption_time = 1700000150;
  step->completion_code = 3;
  step->dispatch_count = 2;
  step->reservation_id = "hostA.3.r";
  step->requested_reservation_id = "hostA.4.r";
  step->preempting_step_id = "hostB.9.0";
  step->message = "waiting";
  step->task_geometry = "{(0,1)(2)}";
  step->tracker = "/bin/tracker";
  step->tracker_args = "-t";
  step->umask = "022";
  step->execution_factor = 2;
  step->preemptable = 0;
  // With an argument mplID sets the value; the tests read it back by calling it without one.
  step->mplID(3);
  step->ckpt_in_progress = 1;
  step->ckpt_start_time = 1700000160;
  step->good_ckpt_time = 1700000170;
  step->ckpt_elapse_time = 5;
  step->fail_ckpt_time = 1700000180;
  step->ckpt_accum_time = 9;
  // The step number serves as the seed for the variables, the node and the adapter request, so
  // step 0 has "class0", "node0" and "sn0" and step 1 has "class1", "node1" and "sn1".
  fill_stepvars(*step->stepVars(), number);
  step->addNode(make_node(number));
  step->addAdapterReq(make_adapter_req(number));
  // With the default empty list the step gets no machines and so no statuses, and first_status
  // returns null for it.
  for (const char* name : machines) {
    ContextRef<Machine> machine("job_test");
    // The machine is found by name, so steps built with the same name refer to the same machine.
    // The test that follows a changed machine list relies on this when it looks up a status
    // through its own get_machine call.
    machine.adopt(Machine::get_machine(name));
    // addMachine returns the status that belongs to this step and this machine, so it can be
    // filled only after the machine is added.
    Status* status = step->addMachine(machine.get());
    status->code = Status::RUNNING;
    status->old_state = Status::READY;
    // The job's usage gets user time and the starter's gets system time, with different numbers,
    // so a mix-up of the two usages would be seen.
    status->job_usage.usage.utime_sec = 11;
    status->starter_usage.usage.stime_sec = 22;
    status->setMessage("started", 2);
  }
  return step;
}

// The job "hostA.7" with two steps.
inline Job* make_job(std::initializer_list<const char*> machines = {}) {
  // As with make_step, the caller must hold the returned pointer.
  auto* job = new Job;
  job->setNumber(7);
  job->setScheddHost("hostA");
  // The name agrees with the schedd host and the number set above; the tests expect the step ids
  // "hostA.7.0" and "hostA.7.1".
  job->setName("hostA.7");
  job->submit_host = "hostS";
  job->queue_date = 1699999000;
  job->completion_date = 1700001000;
  job->job_type = Job::INTERACTIVE;
  job->command_file = "# @ queue\n";
  job->queue_key = 123;
  job->identity = 77;
  job->submitting_user = "alice";
  job->schedd_history = job_test::words({"hostA", "hostB"});
  Credential* owner = job->credential();
  owner->user_name = "alice";
  owner->uid = 1001;
  owner->group_name = "staff";
  owner->gid = 50;
  // The environments travel as one array of sizes and one flat array of entries. Sets of unequal
  // length, here sizes 2 and 1 for the entries A=1, B=2 and C=3, keep the two arrays from looking
  // alike.
  job->environments.insert(words({"A=1", "B=2"}));
  job->environments.insert(words({"C=3"}));
  job->steps()->ordering = StepList::INDEPENDENT;
  for (int number = 0; number < 2; ++number) {
    // This reference lasts for one turn of the loop; afterwards the step lives on through the
    // job's list.
    ContextRef<Step> step(make_step(number, machines), "job_test");
    job->steps()->addStep(step.get());
  }
  return job;
}

// --- The dump's values --------------------------------------------------------------------------

inline std::string line(const char* label, const std::string& value) { return std::string(label) + value + "\n"; }
// Integer and plain enum values of different widths all take this overload and are widened, so
// they print in one form.
inline std::string line(const char* label, long long value) { return line(label, std::to_string(value)); }
// The characters are copied, so a dump taken before a change can still be compared after the job
// has changed.
inline std::string text(const string& value) { return value.chars(); }
// The blank after TRUE pads it to the length of FALSE.
inline std::string truth(bool value) { return value ? "TRUE " : "FALSE"; }

// Each value takes a line in a fixed order, so two dumps are equal only when all printed values
// agree. The torus, rset, affinity, max_req_tasks and large_page values are not printed; they are
// left to the byte comparison of whole steps.
inline std::string dump_stepvars(StepVars& v) {
  std::string out;
  out += line("disk:", v.disk) + line("imageSize:", v.image_size) + line("userPriority:", v.user_priority);
  // These nine texts share a label, and their position tells them apart. The list's type is
  // spelled out because group and job_class give pointers to non-const strings and text() gives
  // pointers to const ones, from which no common type would be deduced.
  for (const string* s : std::initializer_list<const string*>{&v.account.text(), &v.comment.text(), &v.group,
                                                              &v.job_class, &v.shell.text(), &v.initial_dir.text(),
                                                              &v.input_file.text(), &v.output_file.text(),
                                                              &v.error_file.text()}) {
    out += line("text:", text(*s));
  }
  out += line("startdate:", v.start_date) + line("checkpoint:", StepVars::checkpointName(v.checkpoint));
  out += line("ckptDir:", text(v.ckpt_dir)) + line("ckptExecuteDir:", text(v.ckpt_execute_dir));
  out += line("ckptExecDirSrc:", v.ckpt_exec_dir_source) + line("ckptFile:", text(v.ckpt_file));
  out += line("restart_from_ckpt:", truth(v.flags & StepVars::RESTART_FROM_CKPT));
  out += line("restart_on_same_nodes:", truth(v.flags & StepVars::RESTART_ON_SAME_NODES));
  out += line("hold:", StepVars::holdName(v.hold)) + line("notification:", StepVars::notificationName(v.notification));
  out += line("notifyUser:", text(v.notify_user)) + line("restart:", truth(v.flags & StepVars::RESTART));
  // The soft limit comes first. For step 0 the first pair reads 1000 and 10000000000.
  for (LimitPair* l : {&v.ckpt_time_limit, &v.core_limit, &v.cpu_limit, &v.data_limit, &v.file_limit, &v.rss_limit,
                       &v.stack_limit, &v.step_cpu_limit, &v.wall_clock_limit}) {
    out += line("limit S = ", l->soft) + line("limit H = ", l->hard);
  }
  out += line("machine_order:", v.machine_order != 0 ? "CPUS " : "MACHPRIO");
  out += line("blocking kind:", v.blocking_kind) + line("blocking factor:", v.blocking_factor);
  out += line("EnvRef:", truth(v.env_ref != nullptr));
  // The block or its strings may be absent; then nothing is printed for them and only the truth
  // line above tells whether a block exists.
  if (v.env_ref != nullptr && v.env_ref->strings != nullptr) {
    for (int i = 0; i < v.env_ref->strings->size(); ++i) out += line("EnvRef::", text((*v.env_ref->strings)[i]));
  }
  return out;
}

inline std::string dump_node(Node& node) {
  std::string out = line("Node::name:", text(node.name)) + line("minInstances:", node.min_instances) +
                    line("maxInstances:", node.max_instances) + line("preferences:", text(node.preferences)) +
                    line("requirements:", text(node.requirements)) + line("taskCount:", node.taskCount());
  // A null cursor starts a walk, each call to next moves it on, and a null element ends the walk.
  // The other list walks work the same way.
  UiListCursor cursor = nullptr;
  for (Task* task = node.tasks().next(cursor); task != nullptr; task = node.tasks().next(cursor)) {
    out +=
        line("isMaster:", truth(task->isMaster())) + line("parallelType:", Task::parallelTypeName(task->parallel_type));
    out += line("numTasks:", task->num_tasks);
    TaskVars& t = *task->taskVars();
    // The const view makes the first four pointers the same type as those from text(), which the
    // braced list below needs to deduce its element type.
    const TaskVars& c = t;
    for (const string* s : {&c.executable, &c.exec_args, &c.exec_base, &c.exec_path, &c.task_executable.text(),
                            &c.task_exec_args.text(), &c.task_exec_base.text(), &c.task_exec_path.text()}) {
      out += line("taskvars:", text(*s));
    }
    out += line("execSize:", t.exec_size);
  }
  return out;
}

// State, times, message and machine statuses are not part of this dump, so a test that depends on
// them must check them itself.
inline std::string dump_step(Step& step) {
  std::string out = line("Step::name:", text(step.name())) + line("number:", step.number()) +
                    line("mode:", Step::modeName(step.mode)) + line("dependency:", text(step.dependency)) +
                    line("prio:", step.user_priority) + line("userSysprio:", step.user_sysprio) +
                    line("groupSysprio:", step.group_sysprio) + line("classSysprio:", step.class_sysprio) +
                    line("sysprio:", step.sysprio) + line("tracker:", text(step.tracker)) +
                    line("trackerArgs:", text(step.tracker_args)) + line("umask:", text(step.umask)) +
                    line("sharing:", Step::sharingName(step.sharing));
  const std::pair<unsigned, const char*> flags[] = {{Step::SYSTEM_HOLD, "SYSTEM_HOLD"},
                                                    {Step::USER_HOLD, "USER_HOLD"},
                                                    {Step::BULKXFER, "BULKXFER"},
                                                    {Step::IMMEDIATE, "IMMEDIATE"},
                                                    {Step::NO_ALLOCATE, "NO_ALLOCATE"}};
  for (const auto& flag : flags) {
    // A clear flag prints nothing, so a lost flag makes the dump one line shorter.
    if (step.flags & flag.first) out += line("flags():", flag.second);
  }
  UiListCursor cursor = nullptr;
  for (AdapterReq* a = step.adapterReqs().next(cursor); a != nullptr; a = step.adapterReqs().next(cursor)) {
    out += line("AdapterReq::name:", text(a->name)) + line("comm:", text(a->protocol)) +
           line("sharing:", AdapterReq::sharingName(a->sharing)) +
           line("subsystem:", AdapterReq::subsystemName(a->subsystem)) +
           line("comm_level:", AdapterReq::commLevelName(a->comm_level)) + line("instances:", a->instances);
  }
  out += dump_stepvars(*step.stepVars());
  out += line("nodeCount:", step.nodeCount());
  // The adapter walk left the cursor at its end; the node walk must start from null again.
  cursor = nullptr;
  for (Node* node = step.nodes().next(cursor); node != nullptr; node = step.nodes().next(cursor))
    out += dump_node(*node);
  return out;
}

// The command file, identity and queue key are not printed; the wire test for values outside the
// dump checks them one by one.
inline std::string dump_job(Job& job) {
  std::string out = line("Job::number:", job.number()) + line("name:", text(job.name())) +
                    line("scheddHost:", text(job.scheddHost())) + line("submitHost:", text(job.submit_host)) +
                    line("queued:", job.queue_date) + line("completed:", job.completion_date) +
                    line("isBatch:", truth(job.isBatch())) + line("isInteractive:", truth(job.isInteractive()));
  Credential& c = *job.credential();
  // For the token and the DCE environment only their presence is printed, not their content.
  // make_job sets neither.
  out += line("uname:", text(c.user_name)) + line("uid:", c.uid) + line("gname:", text(c.group_name)) +
         line("gid:", c.gid) + line("afsToken:", truth(c.afs_token != nullptr)) +
         line("dce_env:", truth(c.dce_env != nullptr));
  // The sets print one after another under one label, so what compares here is the entries and
  // their order.
  for (int i = 0; i < job.environments.size(); ++i) {
    for (int k = 0; k < job.environments[i].size(); ++k) out += line("Environment:", text(job.environments[i][k]));
  }
  StepList& steps = *job.steps();
  out += line("stepCount:", steps.count()) + line("isIndependent:", truth(steps.isIndependent())) +
         line("isSequential:", truth(steps.isSequential()));
  UiListCursor cursor = nullptr;
  for (Step* step = steps.first(cursor); step != nullptr; step = steps.next(cursor)) out += dump_step(*step);
  return out;
}

}  // namespace job_test

#endif
