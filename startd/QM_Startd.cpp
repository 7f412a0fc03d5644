// The program entry of Qmill_startd: the daemon object and the frame's main.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "ProcessTable.h"
#include "Startd.h"

int main(int argc, char** argv) {
  // The starters learn their start daemon from this, not from their parent when they begin: a
  // daemon killed between the fork and the starter's first step leaves it the master's child.
  setenv("QM_START_DAEMON_PID", std::to_string(getpid()).c_str(), 1);
  QM_CLK_TCK = sysconf(_SC_CLK_TCK);
  Startd* daemon = new Startd(1);
  daemon->main(argc, argv);
  delete daemon;
  return 0;
}
