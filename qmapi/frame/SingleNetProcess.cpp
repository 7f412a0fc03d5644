#include "qm/SingleNetProcess.h"

#include "qm/Printer.h"
#include "qm/Semaphore.h"

QmSingleNetProcess::QmSingleNetProcess(int daemon) : QmNetProcess(daemon) {}

QmSingleNetProcess::~QmSingleNetProcess() = default;

int QmSingleNetProcess::main(int argc, char** argv) {
  start_up(argc, argv);
  do_sec_setup();
  set_sigs();
  startThreads();
  return 0;
}

void QmSingleNetProcess::init_printer(int kind) {
  if (Printer::defPrinter() != nullptr) return;
  NetProcess::init_printer(kind);
}

int QmSingleNetProcess::init_log() {
  if (!hasLogPrinter()) return 0;
  return NetProcess::init_log();
}

int QmSingleNetProcess::readConfiguration() {
  SemaphoreConfig::v();
  SemaphoreConfig::p();
  int rc = init_params();
  SemaphoreConfig::v();
  SemaphoreConfig::pr();
  return rc;
}
