// The default printer of a benchmark that prints: every line of the given categories (D_ALWAYS
// unless said) goes to /dev/null while the object lives.
#ifndef QM_BENCH_BENCHNULLOUTPUT_H
#define QM_BENCH_BENCHNULLOUTPUT_H

#include <cstdio>

#include "qm/DebugFlags.h"
#include "qm/Printer.h"

namespace bench_output {

struct NullOutput {
  explicit NullOutput(DebugMask flags = D_ALWAYS) {
    FILE* sink = fopen("/dev/null", "a");
    printer = new Printer(new PrinterToFile(sink, "/dev/null", 1), static_cast<long long>(flags));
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
