// The gang hosts tests' originator of matrices: an in-process central manager of the host it runs
// on (the configuration of QMILL_CONFIG, its own machine the local one) with the real gang
// scheduler, which sends one matrix and, asked to, reports its delivery as failed the way the
// undelivered-matrix transaction does. Its log goes to standard output.
//
//   qm_gang_matrix_origin send ID SECONDS HOST...      one matrix over the hosts, then SECONDS for
//                                                      its transactions
//   qm_gang_matrix_origin fail ID SECONDS HOST...      the same, then three failure reports, each
//                                                      followed by SECONDS
// Exit status 0 after the last wait, 2 for bad arguments or no configuration.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "Gang.h"
#include "cm.h"
#include "qm/DebugFlags.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/NetSettings.h"
#include "qm/Printer.h"
#include "qm/TransActionHeader.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s send|fail ID SECONDS HOST...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const long id = std::strtol(argv[2], nullptr, 10);
  const int seconds = std::atoi(argv[3]);
  if ((mode != "send" && mode != "fail") || id <= 0 || seconds < 0) return 2;

  auto* printer = new Printer(new PrinterToStdout, static_cast<long long>(D_ALWAYS | D_FULLDEBUG | D_HIERARCHICAL));
  printer->get_ref();
  Printer::setDefPrinter(printer);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  NetSettings::set_process_kind(SENDER_CENTRAL_MANAGER);

  auto* daemon = new cm();
  if (daemon->NetProcess::init_params() != 0 || daemon->localMachine() == nullptr) return 2;
  auto* gang = new Gang;
  daemon->scheduler = gang;

  auto* matrix = new GangSchedulingMatrix(30, static_cast<long>(time(nullptr)));
  matrix->get_ref("origin");
  matrix->set_id(id);
  for (int i = 4; i < argc; ++i) matrix->setTimeSlice(string(argv[i]), string(""), -1, 0, 0);
  matrix->set_attemptCount(1);
  gang->do_matrix_send(matrix);
  matrix->rel_ref("origin");
  std::printf("origin: matrix %ld sent\n", id);
  sleep(static_cast<unsigned>(seconds));
  if (mode == "fail") {
    for (int report = 0; report < 3; ++report) {
      daemon->failedToSendGangSchedulingMatrix(id);
      std::printf("origin: report %d handled\n", report + 1);
      sleep(static_cast<unsigned>(seconds));
    }
  }
  std::printf("origin: done\n");
  std::fflush(stdout);
  // The queues' threads may still hold transactions: no teardown.
  _exit(0);
}
