// The gang matrix manager and the matrix query on 5,000 machines of 8 CPUs with 4 time slices each,
// in 4 disjoint sets.
//
// Query: one matrix query (100) for every machine (unexpanded, no host filter) served by the
// command driver on one end of a socket pair while a thread reads the reply off the other end.
// The disjoint-set path lock is held for the whole gathering of the schedules, that is for all of
// the query's time but the encoding and writing of the reply (the reply's write comes after the
// path's release); the counter build_ms is the gathering alone (the same walk, no socket).
// addMatrix: one matrix over 50 machines added to a manager that lists 100 uncommitted matrices
// (the pruning walk looks at all of them), the newest taken off again between iterations.
//
// Counters: reply_kib (the reply's size), build_ms; ns per add.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchNullOutput.h"
#include "ConfigTestSupport.h"
#include "Gang.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "qm/CmdParms.h"
#include "qm/CommandTable.h"
#include "qm/FileDesc.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Machine.h"
#include "qm/Stream.h"

namespace {

constexpr int kMachines = 5000;
constexpr int kCpus = 8;
constexpr int kSlices = 4;
constexpr int kSets = 4;

struct World {
  World() : files("", "") {
    std::string problem;
    if (!files.install(&problem)) {
      fprintf(stderr, "configuration: %s\n", problem.c_str());
      return;
    }
    central = std::make_unique<cm>();
    gang = new Gang;
    central->scheduler = gang;
    std::vector<Gdisjset*> sets;
    for (int s = 0; s < kSets; ++s) {
      sets.push_back(new Gdisjset(32));
      sets.back()->set_domain = s;
    }
    for (int i = 0; i < kMachines; ++i) {
      // Loopback numerals: the machine table resolves names, and these need no name service.
      char name[32];
      snprintf(name, sizeof name, "127.0.%d.%d", 1 + i / 250, 1 + i % 250);
      auto* m = static_cast<cmMachine*>(Machine::get_machine(name));
      m->set_cpus(kCpus);
      m->max_starters = kCpus;
      for (int cpu = 0; cpu < kCpus; ++cpu) {
        for (int slice = 0; slice < kSlices; ++slice) {
          m->node_schedule->setCell(cpu, slice, string("gm.") + string(i) + "." + string(slice), 1);
        }
      }
      sets[static_cast<size_t>(i % kSets)]->matrix->setTimeSlice(string(name), string(""), -1, 0, 0);
      machines.push_back(m);
    }
    for (Gdisjset* set : sets) central->Gdisjsetpath.do_enqueue(set, nullptr);
  }

  qm_config_test::ConfigFiles files;
  std::unique_ptr<cm> central;
  Gang* gang = nullptr;
  std::vector<cmMachine*> machines;
};

World* world = nullptr;

// The request: expanded flag 0 and a QueryParms without a host filter.
void write_request(QmStream& s) {
  int expanded = 0;
  s.route(expanded);
  auto* parms = new QueryParms(0);
  parms->get_ref(nullptr);
  parms->query_flags = QUERY_ALL;
  parms->user_name = "root";
  Element* element = parms;
  s.route(element);
  parms->rel_ref(nullptr);
}

void BM_QueryEveryMachine(benchmark::State& state) {
  bench_output::NullOutput output;
  long long reply_bytes = 0;
  for (auto _ : state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    QmStream sender(new FileDesc(fds[0]));
    QmStream daemon(new FileDesc(fds[1]));
    sender.encode();
    write_request(sender);
    sender.endofrecord(1);
    PeerIdentity identity;
    identity.known = 1;
    identity.user = "root";
    daemon.setIdentity(identity);
    daemon.decode();
    daemon.skiprecord();
    // The reader drains the reply as the daemon writes it.
    long long read_bytes = 0;
    const int reader_fd = dup(fds[0]);
    std::thread reader([&] {
      char buffer[65536];
      for (;;) {
        ssize_t n = read(reader_fd, buffer, sizeof buffer);
        if (n <= 0) break;
        read_bytes += n;
      }
    });
    CommandDriver<QueryMatrixInboundTransaction>::run(daemon, world->machines[0], nullptr);
    shutdown(fds[1], SHUT_WR);
    reader.join();
    close(reader_fd);
    reply_bytes = read_bytes;
  }
  // The gathering alone, as the query walks under the path lock.
  auto start = std::chrono::steady_clock::now();
  auto* reply = new GangSchedulingMatrix(30, 0);
  reply->get_ref(nullptr);
  for (cmMachine* m : world->machines) {
    NodeSchedule* schedule = m->node_schedule;
    reply->addNode(m, schedule);
  }
  const double build_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  reply->rel_ref(nullptr);
  state.counters["reply_kib"] = static_cast<double>(reply_bytes) / 1024.0;
  state.counters["build_ms"] = build_ms;
}
BENCHMARK(BM_QueryEveryMachine)->Unit(benchmark::kMillisecond);

void BM_AddMatrix(benchmark::State& state) {
  bench_output::NullOutput output;
  MatrixManager manager;
  for (int i = 0; i < kMachines; ++i) manager.registerMachine(i, *world->machines[static_cast<size_t>(i)]);
  auto make = [](long id) {
    auto* m = new GangSchedulingMatrix(30, 0);
    m->set_id(id);
    m->set_commitTime(time(nullptr) + 3600);
    for (int n = 0; n < 50; ++n) {
      GangSchedulingMatrix::NodeSchedule* none = nullptr;
      m->addNode(world->machines[static_cast<size_t>((id * 50 + n) % kMachines)], none);
    }
    return m;
  };
  for (long id = 1; id <= 100; ++id) manager.addMatrix(make(id));
  long next = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    GangSchedulingMatrix* m = make(next);
    state.ResumeTiming();
    manager.addMatrix(m);
    state.PauseTiming();
    GangSchedulingMatrix* taken = manager.remove(next);
    if (taken != nullptr) taken->rel_ref(nullptr);
    ++next;
    state.ResumeTiming();
  }
  state.counters["listed"] = manager.matrices.count();
}
BENCHMARK(BM_AddMatrix)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World made;
  world = &made;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
