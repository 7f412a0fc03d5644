// The submission exchange (200) as a user's library makes it: a Job built from a few options,
// routed as one record, and the schedd's answer (rc; on 0 the job number and the schedd host).
// Shared by the tests' client and the submission benchmark. Header-only; the program links the
// transaction layer and the model.
#ifndef QM_STANDIN_SCHEDD_TESTS_SUBMITEXCHANGE_H
#define QM_STANDIN_SCHEDD_TESTS_SUBMITEXCHANGE_H

#include <rpc/xdr.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Node.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/Task.h"
#include "qm/TransAction.h"

namespace submit_exchange {

// What the submitted job holds and which fault it carries.
struct SubmitOptions {
  int steps = 1;
  int hold = 0;
  std::string job_class;
  std::string input, output, error, iwd;
  unsigned int flags = 0;
  int dispatch = 0;
  std::string credential_user;
  int credential_uid = -1;
  bool zero_steps = false;
  bool misnumbered = false;
  bool truncated = false;
  // The job's command file: the script a step without an executable runs.
  std::string command_file = "#!/bin/sh\n# @ queue\n/bin/true\n";
  // Where it was submitted from and its name: what a schedd on another machine parses it again
  // with (as its owner, through the user proxy).
  std::string submit_directory = "/tmp";
  std::string command_file_name = "client_job.cmd";
  // The steps' hard and soft wall-clock limits in seconds (-1 none).
  long long wall_clock_hard = -1;
  long long wall_clock_soft = -1;
  // What every step claims of reservations (a schedd keeps neither, but for "MAKERES" asked).
  std::string reservation_id;
  std::string requested_reservation_id;
};

// A job as a user's library builds it: one node of one task per step (one reference for the
// caller).
inline Job* make_job(const SubmitOptions& options) {
  Job* job = Job::allocate();
  job->get_ref("submit_exchange");
  job->setName("client_job");
  job->credential()->user_name = options.credential_user.c_str();
  job->credential()->uid = options.credential_uid;
  job->credential()->gid = options.credential_uid;
  job->credential()->group_name = options.credential_user.c_str();
  job->command_file = options.command_file.c_str();
  job->submit_directory = options.submit_directory.c_str();
  job->command_file_name = options.command_file_name.c_str();
  job->submit_host = "claimed.example";
  int count = options.zero_steps ? 0 : options.steps;
  for (int i = 0; i < count; ++i) {
    Step* step = Step::allocate();
    step->get_ref("submit_exchange");
    step->setNumber(options.misnumbered ? i + 1 : i);
    step->state = Step::RUNNING;  // what the submitter says counts for nothing
    step->flags = options.flags;
    step->dispatch_time = options.dispatch;
    step->job_key = 77;
    step->reservation_id = options.reservation_id.c_str();
    step->requested_reservation_id = options.requested_reservation_id.c_str();
    StepVars* vars = step->stepVars();
    vars->hold = static_cast<StepVars::hold_type>(options.hold);
    vars->job_class = options.job_class.empty() ? "batch" : options.job_class.c_str();
    vars->input_file = options.input.c_str();
    vars->output_file = options.output.c_str();
    vars->error_file = options.error.c_str();
    vars->initial_dir = options.iwd.c_str();
    vars->wall_clock_limit = LimitPair{options.wall_clock_hard, options.wall_clock_soft};
    vars->original_wall_clock_limit = vars->wall_clock_limit;
    Node* node = new Node;
    node->addTask(new Task);
    step->addNode(node);
    job->steps()->addStep(step);
    step->rel_ref("submit_exchange");
  }
  return job;
}

// The schedd's answer: answered only when the whole answer came.
struct SubmitOutcome {
  bool answered = false;
  int rc = 0;
  int number = 0;
  std::string host;
};

// One 200; the outcome goes to the function (on the queue's thread) once the answer came. Sent
// once: a failed attempt is not made again.
class SubmitRequest : public OutboundTransAction {
 public:
  SubmitRequest(const SubmitOptions& options, std::function<void(const SubmitOutcome&)> done)
      : OutboundTransAction(200, SOCKET_STREAM), options_(options), done_(std::move(done)) {}

  void do_command() override {
    ContextRef<Job> job("submit_exchange");
    job.adopt(make_job(options_));
    stream->encode();
    status = options_.truncated ? route_truncated(job.get()) : route_whole(job.get());
    status = status && stream->endofrecord(1);
    if (!status) return;
    stream->decode();
    int rc = 0;
    status = stream->skiprecord() && stream->route(rc);
    if (!status) return;
    SubmitOutcome outcome;
    outcome.rc = rc;
    if (rc == 0) {
      string host;
      status = stream->route(outcome.number) && stream->route(host);
      if (!status) return;
      outcome.host = host.chars();
    }
    outcome.answered = true;
    done_(outcome);
  }

  int reInit(int) override { return 0; }

 private:
  int route_whole(Job* job) {
    Element* const element = job;
    return stream->route(element);
  }

  // The job's bytes cut in half: the record ends inside the element.
  int route_truncated(Job* job) {
    datum bytes = {nullptr, 0};
    int ok = 0;
    {
      QmStream memory(&bytes, XDR_ENCODE);
      Element* const element = job;
      ok = memory.route(element);
    }
    datum half = {bytes.dptr, bytes.dsize / 2};
    ok = ok && stream->route(&half);
    std::free(bytes.dptr);
    return ok;
  }

  SubmitOptions options_;
  std::function<void(const SubmitOutcome&)> done_;
};

}  // namespace submit_exchange

#endif
