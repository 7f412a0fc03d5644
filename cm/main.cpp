// The program entry of Qmill_negotiator: the daemon object and the frame's main.
#include <memory>

#include "cm.h"

int main(int argc, char** argv) {
  std::unique_ptr<cm> central(new cm());
  central->main(argc, argv);
  return 0;
}
