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
#include "cm/HoldandDefer.h"
#include "cm/cm.h"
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
  static void serve(int fd) {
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
    }
  }

  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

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

  // The machines, each reported by its start daemon once (Idle, cpus processors, no load);
  // answers when all are on the server path.
  std::vector<cmMachine*> report_machines(const std::vector<std::string>& names, int cpus) {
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
      report->set_load_average(0.0);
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

  // The jobs of the job list (PeerJobs.h's text, the schedd "localhost" by default) entered as
  // the schedd's job list is; answers how many were received (0 when the list was refused).
  int load_steps(const std::string& job_list) {
    datum bytes{nullptr, 0};
    {
      QmStream out(&bytes, NetStream::ENCODE);
      peer_jobs::route_job_list(out, job_list, "localhost");
    }
    Vector<cmJob*> list(0, 5);
    int received;
    {
      QmStream in(&bytes, NetStream::DECODE);
      received = central->receive_steps(in, &list, schedd);
    }
    free(bytes.dptr);
    if (!received) return 0;
    const int jobs = list.size();
    UpdateQueuesGuard queues("bench");
    central->process_received_steps(&list);
    list.clear();
    return jobs;
  }

  // Takes the machines off the server path.
  void leave_server_path(const std::vector<cmMachine*>& machines) {
    central->serverpath.p();
    for (cmMachine* machine : machines) {
      if (central->serverpath.do_dequeue(machine)) machine->clear_flag(cmMachine::ON_SERVERPATH);
    }
    central->serverpath.v();
  }
};

}  // namespace synthetic_cluster

#endif
