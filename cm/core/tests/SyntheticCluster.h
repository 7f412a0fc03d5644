// A synthetic cluster for the in-process benchmarks and tests of a scheduling pass: one cm object
// over real configuration files (the caller's machines and classes, munged), the schedd
// "localhost" brought up by the real reset exchange against a sink on SCHEDD_STREAM_PORT, machines
// reported by their start daemons through cmMachine::startdInfo on in-memory records, and idle
// steps entered through cm::receive_steps and cm::process_received_steps from an in-memory job
// list (the text form of PeerJobs.h).
//
// The daemon's threads and queues are not taken down one by one: a program that made a cluster
// ends with _exit once it is done with it.
#ifndef QM_CM_TESTS_SYNTHETICCLUSTER_H
#define QM_CM_TESTS_SYNTHETICCLUSTER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfigTestSupport.h"
#include "MungeFixture.h"
#include "PeerJobs.h"
#include "TestSockets.h"
#include "HoldandDefer.h"
#include "cm.h"
#include "qm/Cluster.h"
#include "qm/Element.h"
#include "qm/FileDesc.h"
#include "qm/MachineQueue.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"
#include "qm/Stream.h"
#include "qm/TransActionHeader.h"

namespace synthetic_cluster {

constexpr int kSendAllJobs = 25;

// The schedd's side of every order on a loopback port: each record's header is read, the rest of
// it skipped; 25 is answered with an empty job list (the end element), every other code with 1.
class ScheddSink {
 public:
  explicit ScheddSink(int port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { accept_loop(); });
  }
  ~ScheddSink() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  // How many orders of the code (below 256) were answered.
  int answered(int code) const { return code >= 0 && code < 256 ? answered_[code].load() : 0; }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      serve(fd);
    }
  }
  void serve(int fd) {
    QmStream stream(new FileDesc(fd));
    for (;;) {
      stream.decode();
      if (!stream.skiprecord()) return;
      TransActionHeader header;
      if (!header.route(stream)) return;
      if (header.code() == 0) continue;  // the end of a run of orders
      stream.encode();
      int ok;
      if (header.code() == kSendAllJobs) {
        Element* end = Element::allocate_int(1);
        ok = stream.route(end);
        end->deallocate();
      } else {
        int one = 1;
        ok = stream.route(one);
      }
      if (!ok || !stream.endofrecord(1)) return;
      if (header.code() >= 0 && header.code() < 256) answered_[header.code()] += 1;
    }
  }

  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_[256] = {};
  std::thread thread_;
};

// The machines (the configuration names them), each reported by its start daemon once (Idle, cpus
// processors, the load average of its position, none by default); answers when all are on the
// server path.
inline std::vector<cmMachine*> report_machines(const std::vector<std::string>& names, int cpus,
                                               const std::function<double(int)>& load = nullptr) {
  std::vector<cmMachine*> machines;
  for (const std::string& name : names) {
    auto* machine = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    {
      // As the daemon's configuration pass sets up every machine its configuration names.
      MachineLockGuard lock(machine, "bench");
      machine->init(string(name.c_str()));
    }
    ContextRef<Machine> report(new Machine(string(name.c_str())), "bench");
    report->set_startd_state(string("Idle"));
    report->set_startd_configtime(100);
    report->set_cpus(cpus);
    report->set_load_average(load ? load(static_cast<int>(machines.size())) : 0.0);
    datum bytes{nullptr, 0};
    {
      QmStream out(&bytes, NetStream::ENCODE);
      Element* const element = report.get();
      out.route(element);
    }
    {
      QmStream in(&bytes, NetStream::DECODE);
      machine->startdInfo(in);
    }
    free(bytes.dptr);
    machines.push_back(machine);
  }
  for (int i = 0; i < 60000 && cmMachine::serverpath_updates_outstanding() != 0; ++i) usleep(1000);
  return machines;
}

// The jobs of the job list (PeerJobs.h's text; the schedd's name stands for a job without a host)
// entered as the schedd's job list is; answers how many were received (0: the list was refused).
inline int load_steps(cm& central, cmMachine* schedd, const std::string& job_list) {
  datum bytes{nullptr, 0};
  {
    QmStream out(&bytes, NetStream::ENCODE);
    peer_jobs::route_job_list(out, job_list, schedd->name().chars());
  }
  Vector<cmJob*> list(0, 5);
  int received;
  {
    QmStream in(&bytes, NetStream::DECODE);
    received = central.receive_steps(in, &list, schedd);
  }
  free(bytes.dptr);
  if (!received) return 0;
  const int jobs = list.size();
  UpdateQueuesGuard queues("bench");
  central.process_received_steps(&list);
  list.clear();
  return jobs;
}

// Every step of the daemon leaves it as a terminated step does (the immediate list's references go
// too), and the jobs with them, so that nothing entered outlives the daemon object. Answers how
// many of those jobs still held steps (0: the last termination let every job's steps go).
inline int terminate_all_steps(cm& central) {
  SimpleVector<Context*> steps(0, 5);
  central.global_steppath.scan(reinterpret_cast<BTreeManager<cmStep, string>::ScanFunction>(insert_context), &steps,
                               nullptr);
  std::vector<cmJob*> jobs;
  {
    UpdateQueuesGuard queues("terminate_all_steps");
    for (int i = 0; i < steps.size(); ++i) {
      cmStep* step = static_cast<cmStep*>(steps[i]);
      if (step->cm_job != nullptr) {
        step->cm_job->get_ref("terminate_all_steps");
        jobs.push_back(step->cm_job);
      }
      {
        StepLockGuard hold(step, StepLockGuard::WRITE, "terminate_all_steps");
        central.dequeue_step(step);
        step->change_state(Step::TERMINATED);
        central.enqueue_step(step);
      }
      // A step running under a wall-clock limit is on the limit queues, which hold no reference.
      central.wallclockhardqueue.dequeue(step);
      central.wallclocksoftqueue.dequeue(step);
      step->rel_ref(nullptr);
    }
    Vector<cmStep*>& immediate = central.immediate_steps_list;
    for (int i = 0; i < immediate.size(); ++i) immediate[i]->rel_ref("immediate_steps_list");
    immediate.clear();
  }
  {
    UpdateQueuesGuard queues("terminate_all_steps");
    central.jobpath.p();
    central.jobpath.do_clear();
    central.jobpath.v();
  }
  int holding = 0;
  for (cmJob* job : jobs) {
    if (job->steps()->count() != 0) ++holding;
    job->rel_ref("terminate_all_steps");
  }
  return holding;
}

// The steps of the global wait queue, first to last (no references).
inline std::vector<cmStep*> global_wait_order(cm& central) {
  UpdateQueuesGuard queues("global_wait_order");
  std::vector<cmStep*> order;
  BT_Path::Path walk(0, 5);
  for (void* at = central.globalwaitpath.tree_path.locate_first(walk); at != nullptr;
       at = central.globalwaitpath.tree_path.locate_next(walk)) {
    order.push_back(static_cast<cmStep*>(at));
  }
  return order;
}

// Takes the machines off the server path.
inline void leave_server_path(cm& central, const std::vector<cmMachine*>& machines) {
  central.serverpath.p();
  for (cmMachine* machine : machines) {
    if (central.serverpath.do_dequeue(machine)) machine->clear_flag(cmMachine::ON_SERVERPATH);
  }
  central.serverpath.v();
}

// The configuration (the caller's administration file with the schedd "localhost" in front, and
// the caller's keywords behind the port, munge and log lines), the sink and one daemon whose
// scheduler make_scheduler gives (the default negotiation's by default). error is empty when the
// schedd came up.
struct SyntheticCluster {
  MungeFixture munge{4};
  ScratchDir dir;
  std::unique_ptr<qm_config_test::ConfigFiles> files;
  std::unique_ptr<ScheddSink> sink;
  std::unique_ptr<cm> central;
  cmMachine* schedd = nullptr;
  std::string error;

  SyntheticCluster(const std::string& keywords, const std::string& machines_and_classes,
                   const std::function<void(cm&)>& make_scheduler = [](cm& central) {
                     central.scheduler = new HoldandDefer;
                   }) {
    if (!munge.ok()) {
      error = munge.error();
      return;
    }
    const int port = test_sockets::free_ports(1)[0];
    const std::string admin = "[machine localhost]\nschedd_host = true\n" + machines_and_classes;
    files = std::make_unique<qm_config_test::ConfigFiles>("SCHEDD_STREAM_PORT = " + std::to_string(port) +
                                                              "\nMUNGE_SOCKET = " + munge.socket() + "\nLOG = " +
                                                              dir.path() + "\n" + keywords,
                                                          admin);
    std::string why;
    if (!files->install(&why)) {
      error = why;
      return;
    }
    MungeCredential::set_socket(munge.socket().c_str());
    NetSettings::set_port(NetSettings::SCHEDD_STREAM_PORT, port);
    sink = std::make_unique<ScheddSink>(port);
    if (!sink->ok()) {
      error = "the schedd sink cannot listen";
      return;
    }
    central = std::make_unique<cm>();
    make_scheduler(*central);
    central->loadavg_increment = QmConfig::this_cluster->negotiator_loadavg_increment();
    central->rescan_queue_interval = QmConfig::this_cluster->negotiator_rescan_queue();
    central->set_queue_delays(3600, 3600, 3600);
    schedd = static_cast<cmMachine*>(Machine::get_machine("localhost"));
    {
      UpdateQueuesGuard queues("bench");
      MachineLockGuard lock(schedd, "bench");
      schedd->schedd_reset();
    }
    schedd->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(60000);
    if (!schedd->has_flag(cmMachine::SCHEDD_UP)) error = "the schedd did not come up";
  }

  std::vector<cmMachine*> report_machines(const std::vector<std::string>& names, int cpus,
                                          const std::function<double(int)>& load = nullptr) {
    return synthetic_cluster::report_machines(names, cpus, load);
  }
  int load_steps(const std::string& job_list) { return synthetic_cluster::load_steps(*central, schedd, job_list); }
  void leave_server_path(const std::vector<cmMachine*>& machines) {
    synthetic_cluster::leave_server_path(*central, machines);
  }
};

}  // namespace synthetic_cluster

#endif
