// QmSingleNetProcess: the frame of a helper program that serves exactly one peer, the process that
// started it, over inherited descriptors (the user proxy on its standard input and output).
//
// It has no listener and no network identity of its own: main runs the frame's start-up
// (initialize, config, the printer and log), set_sigs and startThreads, and returns 0 if
// startThreads ever returns (the program then ends). The munged check of the daemons is not made:
// the peer is the parent, which authenticated whoever it acts for.
//
// A program that made its own default printer in config() keeps it (logging goes to that
// printer; the frame opens no log file). Signals given to registerSignal are routed to the
// signal operations below (signal thread, control lock held); each does nothing unless the
// program supplies it.
#ifndef QM_SINGLENETPROCESS_H
#define QM_SINGLENETPROCESS_H

#include "qm/NetProcess.h"

class QmSingleNetProcess : public QmNetProcess {
 public:
  explicit QmSingleNetProcess(int daemon = 1);
  ~QmSingleNetProcess() override;

  int main(int argc, char** argv) override;
  void startThreads() override {}
  void init_printer(int kind) override;
  int init_log() override;
  void do_sec_setup() override {}
  const char* myDCEName() override { return myName(); }

  // init_params under the configuration's write hold, from config() (which the frame calls holding
  // it for reading): 0, or -1 as init_params.
  int readConfiguration();

  virtual void sigQuit() {}
  virtual void sigInt() {}
  virtual void sigTerm() {}
  virtual void sigHup() {}
  virtual void sigUsr1() {}
  virtual void sigUsr2() {}
  virtual void sigPipe() {}

  void handleSigquit() override { sigQuit(); }
  void handleSigint() override { sigInt(); }
  void handleSigterm() override { sigTerm(); }
  void handleSighup() override { sigHup(); }
  void handleSigusr1() override { sigUsr1(); }
  void handleSigusr2() override { sigUsr2(); }
  void handleSigpipe() override { sigPipe(); }
};

#endif
