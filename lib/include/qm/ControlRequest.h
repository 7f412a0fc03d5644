// The control tool's command object: one control request (71) to the master or the schedd of a
// machine, and the checks the tool makes before it sends: the caller, the class list of a class
// drain or resume, and the machines of the cluster.
//
// A ControlCommand is built with the program name; like the job command objects (qm/JobCommands.h)
// it makes the process object and reads the configuration (ApiProcess::create(1)) when that has
// not been done, and may throw a QmError. verifyConfig answers as theirs: 0 the caller may go on,
// -1 no configuration data, -2 no administrator list (QMILL_ADMIN), -3 the caller is not an
// administrator, -4 not in the DCE administrator group (never in this edition). The test runs on
// the caller's machine only as a courtesy: the receiver decides on the connection's authenticated
// identity.
//
// sendTransaction(parms, daemon, host) stamps the record with 71 and sends it over one stream
// connection to host: daemon 3 the master (MASTER_STREAM_PORT), daemon 1 the schedd
// (SCHEDD_STREAM_PORT); the connection carries the process's MUNGE identity. It answers non-zero
// when the request went out whole, and leaves the status word: 0 for the reply 0 (accepted), -3
// for the reply -1 (the caller is not an administrator), -1 when no reply came. Other daemons
// send nothing (0, status -1). Nothing is retried.
//
// One thread uses a command object at a time; it owns nothing of the caller's.
#ifndef QM_CONTROLREQUEST_H
#define QM_CONTROLREQUEST_H

#include "qm/CtlParms.h"
#include "qm/JobCommands.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class ControlCommand : public JobCommand {
 public:
  explicit ControlCommand(const string& program_name);

  // See the file comment. The parms stay the caller's.
  int sendTransaction(CtlParms* parms, int daemon, const string& host);
  // The status word of the last send (0 before the first).
  int status() const { return status_; }
  void resetStatus() { status_ = 0; }

  // The class check of a class drain (flag 0) or resume (flag 1): asks the central manager for
  // its machines and their run classes. The target machines are the hosts given (a
  // null-terminated list of full names; may be null), else every machine the central manager
  // knows. 1 when every class of parms->list is a run class of a target machine; -1 naming the
  // first that is not (one line through the default printer); -2 when the query fails; 0 when no
  // target machine is known.
  int verifyClasses(CtlParms* parms, int flag, char** hosts);

 private:
  int status_ = 0;
};

// The cluster's machine names into names (second and third are left as they are): flag 0 the
// machines of the administration file's machine stanzas, as full names, in file order; flag 1 the
// machines the central manager reports now (none when it cannot be asked). 0, or negative when
// neither source can be read.
int getClusterMachineNames(Vector<string>& names, Vector<string>& second, Vector<string>& third, int flag);

// A one-entry host list: *list becomes a new null-terminated array (malloc) holding a copy
// (strdup) of host, and *count 1. An earlier list in *list is not freed. The caller gives the
// list back with free_ptp_hostlist.
void set_ptp_hostlist(char*** list, const char* host, int* count);
// Frees each name and the array of such a list; *list becomes null (a null list is fine).
void free_ptp_hostlist(char*** list);

#endif
