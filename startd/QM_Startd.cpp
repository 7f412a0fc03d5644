// The program entry of Qmill_startd: the daemon object and the frame's main.
#include <unistd.h>

#include "ProcessTable.h"
#include "Startd.h"

int main(int argc, char** argv) {
  QM_CLK_TCK = sysconf(_SC_CLK_TCK);
  Startd* daemon = new Startd(1);
  daemon->main(argc, argv);
  delete daemon;
  return 0;
}
