// The default printer of a benchmark that prints: every line goes to /dev/null while the object
// lives.
#ifndef QM_BENCH_BENCHNULLOUTPUT_H
#define QM_BENCH_BENCHNULLOUTPUT_H

#include <cstdio>

#include "qm/Printer.h"

namespace bench_output {

struct NullOutput {
  NullOutput() {
    FILE* sink = fopen("/dev/null", "a");
    printer = new Printer(new PrinterToFile(sink, "/dev/null", 1), 1);
    printer->get_ref();
    Printer::setDefPrinter(printer);
  }
  ~NullOutput() {
    Printer::setDefPrinter(nullptr);
    printer->rel_ref();
  }
  NullOutput(const NullOutput&) = delete;
  NullOutput& operator=(const NullOutput&) = delete;
  Printer* printer;
};

}  // namespace bench_output

#endif
