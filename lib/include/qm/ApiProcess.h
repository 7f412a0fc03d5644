// ApiProcess: the process object of a command (the counterpart of a daemon's QmNetProcess).
//
// create(1) makes the one object (ApiProcess::theApiProcess) and reads the configuration once
// through the library's reader (config), then applies the transaction layer's settings from it
// (the daemon ports, MUNGE_SOCKET, time-outs, administrators, product user). config() is the
// configuration in force - QmConfig::this_cluster - or null when none could be read, as
// QmNetProcess::theConfig is for a daemon. reconfig reads it again. A command has one thread: the
// reader takes the configuration lock itself, and nothing here locks anything else.
//
// The object lives until the process ends; callers never delete it.
#ifndef QM_APIPROCESS_H
#define QM_APIPROCESS_H

#include "qm/String.h"

class QmConfig;
class QmError;

class ApiProcess {
 public:
  // The process object, made on the first call; with read_config non-zero the first call also
  // reads the configuration. Never null.
  static ApiProcess* create(int read_config);
  static ApiProcess* theApiProcess;

  // The configuration read by create or reconfig; null when none could be read.
  static QmConfig* config();
  // Reads the configuration again: 0, or -1 when it cannot be read (the last reading, if any,
  // stays in force).
  static int reconfig(ApiProcess* process, int flags);

  // This machine's official (canonical, full) host name.
  const string& officialHostName() const { return official_host_name_; }
  // The readiness of the process for the command: negative when the command cannot go on. This
  // edition has no service that could fail: 0.
  int statusCheck() const { return 0; }

 private:
  ApiProcess();
  int read_configuration();

  string official_host_name_;
  int configured_ = 0;
};

// Prints the error object's messages through the default printer under the flags (1: every
// printer), without the log's time header (they are user messages); a null object prints
// nothing, an object without messages the library's pending messages of its last request for
// another cluster (qm/ClusterRelay.h). The object stays the caller's.
void qm_error(QmError* error, int flags);

#endif
