// The program entry of Qmill_startd: the daemon object and the frame's main.
#include "Startd.h"

int main(int argc, char** argv) {
  Startd* daemon = new Startd(1);
  daemon->main(argc, argv);
  delete daemon;
  return 0;
}
