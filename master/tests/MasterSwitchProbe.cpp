// The master with one test hook, run as a program of its own by the tests (never installed): on
// SIGUSR1 it carries out the switches that the file QM_PROBE_SWITCHES names, one a line, as the
// file-system monitor will call them:
//   logs 0|1    enableLogs           savelogs 0|1     enableSavelogs
//   accounting 0|1  enableAccounting reservation 0|1  enableReservationAccounting
// and logs "probe: <switch> <value> done" after each.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Master.h"
#include "qm/Log.h"

namespace {

class SwitchProbeMaster : public Master {
 public:
  void set_sigs() override {
    Master::set_sigs();
    registerSignal(SIGUSR1);
  }

  void handleSigusr1() override {
    const char* path = getenv("QM_PROBE_SWITCHES");
    if (path == nullptr) return;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      std::istringstream words(line);
      std::string which;
      int on = 0;
      if (!(words >> which >> on)) continue;
      if (which == "logs") {
        enableLogs(on);
      } else if (which == "savelogs") {
        enableSavelogs(on);
      } else if (which == "accounting") {
        enableAccounting(on);
      } else if (which == "reservation") {
        enableReservationAccounting(on);
      } else {
        continue;
      }
      dprintfx(D_ALWAYS, 0, "probe: %s %d done\n", which.c_str(), on);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Always in the foreground: the tests start it with -f.
  Master::background = 0;
  SwitchProbeMaster* master = new SwitchProbeMaster;
  return master->main(argc, argv);
}
