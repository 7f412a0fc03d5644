// The schedd's side of the start daemon's step orders, for the tests: one order over one
// connection, written as a schedd writes it, and the one-integer answer ("answer <n>" on standard
// output, "no answer" when none came).
//
//   qm_schedd_side [--munge-socket PATH] --port N [--as-user NAME] --code C [order options]
//
// 3 (job start) sends a job built from the options: --host H (the schedd host, default this
// host), --cluster N, --step N, --machine NAME (repeatable; each with a Status of code 1; none
// gives a step without machines), --dispatch T, --key K, --class NAME, --owner NAME, --uid N,
// --mode M (0 serial, 2 PVM, 3 NQS), --checkpoint K (2 none), --master 1 (one node with a master
// task). 53 and 56 send --id ID; 55 --id ID and --dispatch T; 16 --id ID and --port-of-purge N.
// Exit status 0 when the answer came, 1 when none did, 2 for bad options.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestProgram.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/NetSettings.h"
#include "qm/Node.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/Task.h"

namespace {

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
    else return false;
    return true;
  }
};

// The job of a start order: one step for the machines named.
Job* make_job(const Order& order) {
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
  for (const std::string& name : order.machines) {
    Machine* machine = Machine::get_machine(name.c_str());
    Status* status = step->addMachine(machine);
    status->code = Status::PENDING;
    machine->rel_ref("qm_schedd_side");
  }
  if (order.master) {
    Node* node = new Node;
    Task* task = new Task;
    task->parallel_type = Task::MASTER;
    node->addTask(task);
    step->addNode(node);
  }
  job->steps()->addStep(step);
  return job;
}

class ScheddOrder : public OutboundTransAction {
 public:
  explicit ScheddOrder(const Order& order) : OutboundTransAction(order.code, SOCKET_STREAM), order_(order) {
    setRouteVersion(SENDER_SCHEDD);
    setRouteType(SENDER_STARTD);
  }

  void do_command() override {
    stream->encode();
    status = write_body();
    if (status) status = stream->endofrecord(1);
    if (!status) return;
    stream->decode();
    int answer = 0;
    status = stream->skiprecord() && stream->route(answer);
    if (!status) return;
    std::printf("answer %d\n", answer);
    std::fflush(stdout);
    answered_ = 1;
  }

  int reInit(int) override { return 0; }
  static int answered() { return answered_; }

 private:
  int write_body() {
    string id(order_.id.c_str());
    if (order_.code == 3) {
      ContextRef<Job> job(make_job(order_), "qm_schedd_side");
      stream->setRouteFlag(0x24000003);
      Element* const element = job.get();
      return stream->route(element);
    }
    if (!stream->route(id)) return 0;
    if (order_.code == 55) {
      int dispatch = order_.dispatch;
      return stream->route(dispatch);
    }
    if (order_.code == 16) {
      int port = order_.purge_port;
      return stream->route(port);
    }
    return 1;
  }

  Order order_;
  static int answered_;
};

int ScheddOrder::answered_ = 0;

int usage() {
  std::fprintf(stderr, "usage: qm_schedd_side [--munge-socket PATH] --port N [--as-user NAME] --code C ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  StderrLog stderr_log("qm_schedd_side");
  TestClientOptions options;
  Order order;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (!options.take(option, argv[i + 1]) && !order.take(option, argv[i + 1])) return usage();
  }
  if (argc % 2 == 0 || options.port <= 0 || order.code < 0) return usage();
  NetSettings::set_process_kind(SENDER_SCHEDD);
  if (options.become_user("qm_schedd_side") != 0) return 2;
  send_over_one_stream(options.port, std::string(), {new ScheddOrder(order)});
  if (ScheddOrder::answered()) return 0;
  std::printf("no answer\n");
  return 1;
}
