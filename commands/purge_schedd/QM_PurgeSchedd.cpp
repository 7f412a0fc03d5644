// qmpurgeschedd: purges the job steps of a failed schedd (see PurgeSchedd.h).
#include "PurgeSchedd.h"
#include "qm/Printer.h"

int main(int argc, char** argv) {
  auto* tool = new PurgeSchedd();
  tool->makePrinters();
  tool->main(argc, argv);
  QmPrinter* output = tool->outputPrinter();
  if (output != nullptr) output->rel_ref();
  return 0;
}
