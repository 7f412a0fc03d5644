// The torus machine query (150) served in-process by the central manager's command against the
// simulated control system: the request decoded, the query model refreshed from the control
// system (mode 2: every base partition, node card, switch and wire read again) and routed back
// over a socketpair, whose other end a reader drains. For an 8x8x8 and a 16x16x16 machine; the
// model is filled once before the timing, so each query is the refresh of a model in place. The
// counter "bytes" is what one reply puts on the wire.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "ConfigTestSupport.h"
#include "ScratchDir.h"
#include "QueryOrbis.h"
#include "cm.h"
#include "cmObMachine.h"
#include "cmObManager.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/CommandTable.h"
#include "qm/FileDesc.h"
#include "qm/Machine.h"
#include "qm/TransActionHeader.h"

namespace {

struct World {
  World()
      : files("ORBIS_ENABLED = true\nSCHEDULER_TYPE = BACKFILL\nORBIS_BRIDGE_LIBRARY = " QM_OBSIM_LIBRARY "\n", "") {
    std::string problem;
    if (!files.install(&problem)) {
      fprintf(stderr, "bench_torus_query: %s\n", problem.c_str());
      exit(1);
    }
    central = std::make_unique<cm>();
    central->ob_manager = new cmObManager();
    central->ob_query_machine = new cmObMachine("ob_query_machine.lock");
    central->ob_manager->initializeOb(central->ob_query_machine);
    peer = Machine::get_machine("torus-bench-client");
  }

  // A state directory of the simulator holding a machine of that side.
  std::string machine(int side) {
    std::string name = "torus-" + std::to_string(side);
    std::string description =
        scratch.write(name + ".obsim", "machine " + std::to_string(side) + " " + std::to_string(side) + " " +
                                           std::to_string(side) + "\n");
    std::string state = scratch.file(name);
    std::string command = std::string(QM_OBSIM_PROGRAM) + " --state " + state + " init " + description;
    if (system(command.c_str()) != 0) {
      fprintf(stderr, "bench_torus_query: %s failed\n", command.c_str());
      exit(1);
    }
    return state;
  }

  // One query of the whole machine: the bytes of the reply, 0 when it did not answer 1.
  long long query() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    long long received = 0;
    char first = 0;
    std::thread reader([&] {
      char buffer[1 << 16];
      for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        if (received == 0) first = buffer[7];  // after the record mark, the answer's last byte
        received += n;
      }
    });
    {
      QmStream client(new FileDesc(dup(fds[0])));
      QueryParms* parms = new QueryParms(0);
      parms->get_ref("bench");
      parms->query_flags = QueryOrbis::kWholeMachine;
      client.encode();
      Element* const record = parms;
      client.route(record);
      client.endofrecord(1);
      parms->rel_ref("bench");
      auto* daemon = new QmStream(new FileDesc(fds[1]));
      daemon->setRouteFlag(compose_route_flag(1, 3, 150));
      daemon->decode();
      daemon->skiprecord();
      CommandDriver<QueryOrbis>::run(*daemon, peer, nullptr);
      delete daemon;  // the listener's close ends the reader
    }
    reader.join();
    close(fds[0]);
    return first == 1 ? received : 0;
  }

  qm_config_test::ConfigFiles files;
  ScratchDir scratch;
  std::unique_ptr<cm> central;
  Machine* peer = nullptr;
};

World& world() {
  static World* instance = new World();
  return *instance;
}

void BM_torus_query(benchmark::State& state) {
  World& w = world();
  setenv("QM_OBSIM_STATE", w.machine(static_cast<int>(state.range(0))).c_str(), 1);
  long long bytes = w.query();  // the first fill of the model for this machine
  if (bytes == 0) {
    state.SkipWithError("the query did not answer 1");
    return;
  }
  for (auto _ : state) bytes = w.query();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_torus_query)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
