// The program entry of Qmill_schedd: the daemon object and the frame's main.
#include <memory>

#include "Schedd.h"

int main(int argc, char** argv) {
  std::unique_ptr<Schedd> schedd(new Schedd());
  schedd->main(argc, argv);
  return 0;
}
