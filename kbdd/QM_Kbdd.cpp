// The program entry of Qmill_kbdd: the daemon object and the frame's main.
#include "Kbdd.h"

int main(int argc, char** argv) {
  Kbdd* daemon = new Kbdd(1);
  daemon->main(argc, argv);
  delete daemon;
  return 0;
}
