// The command objects of the job tools (cancel, hold, priority, favour job, favour user): each
// carries one request record to the active central manager and reports how it went.
//
// A command object is built with the program name; it makes the process object and reads the
// configuration (ApiProcess::create(1)) when that has not been done. A configuration that cannot
// be read is no error here: verifyConfig tells, and sendTransaction then answers 0.
//
// sendTransaction(parms, 2, 0) stamps the record with the command's transaction code (38 priority,
// 39 remove, 40 hold, 41 favour user, 42 favour job) and sends it over one stream connection to
// the active central manager: the machine of the central-manager file in the local LOG directory,
// else the first of CENTRAL_MANAGER_LIST, then the next entries of the list while a connection
// cannot be made. The connection carries the process's MUNGE identity; the central manager takes
// the requester from it. One int comes back: 0 gives 1 (sent), -1 gives -1 (the central manager
// refused the caller), any other value or no reply 0 (not sent). Other daemons than 2 give 0.
//
// One thread uses a command object at a time; the objects own nothing of the caller's.
#ifndef QM_JOBCOMMANDS_H
#define QM_JOBCOMMANDS_H

#include "qm/CmdParms.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class ApiProcess;

// What the job command objects share.
class JobCommand {
 public:
  virtual ~JobCommand() = default;

  // 0 when the caller may go on, -1 no configuration data, -2 no administrator list
  // (QMILL_ADMIN), -3 the caller is not an administrator, -4 not in the DCE administrator group
  // (never in this edition: it has no DCE).
  int verifyConfig();
  // See the file comment. The parms stay the caller's; host is not used for daemon 2.
  int sendTransaction(CmdParms* parms, int daemon, char* host);
  // The same towards the central manager of the named cluster of the multicluster, through this
  // cluster's relay (qm/ClusterRelay.h); the local cluster's name is sendTransaction. A name the
  // configuration does not know, a relay that cannot be reached or the relays' refusal print the
  // library's line naming the cluster and answer 0 (nothing was done).
  int sendRemoteCommand(CmdParms* parms, const string& cluster);

  const string& programName() const { return program_name_; }
  int transactionCode() const { return transaction_code_; }
  ApiProcess* process() const { return process_; }

 protected:
  JobCommand(const string& program_name, int transaction_code);

 private:
  string program_name_;
  int transaction_code_;
  ApiProcess* process_;
};

class QmCancelCommand : public JobCommand {
 public:
  explicit QmCancelCommand(const string& program_name);
  using JobCommand::sendTransaction;
  // The clean-machines request (21) naming the machines, as one string-array element, to the
  // active central manager: 1 once it is written (21 has no reply), 0 when it could not be.
  int sendTransaction(Vector<string>& hosts);
};

class QmHoldCommand : public JobCommand {
 public:
  explicit QmHoldCommand(const string& program_name);
};

class QmPrioCommand : public JobCommand {
 public:
  explicit QmPrioCommand(const string& program_name);
};

class QmFavorjobCommand : public JobCommand {
 public:
  explicit QmFavorjobCommand(const string& program_name);
};

class QmFavoruserCommand : public JobCommand {
 public:
  explicit QmFavoruserCommand(const string& program_name);
};

// Non-zero when the name is this cluster's within a multicluster (the [cluster] section marked
// local); without a multicluster configuration 0 for every name.
int isThisMyLocalCluster(const string& cluster);

// Non-zero when the caller's login name (getpwuid(getuid())) is in QMILL_ADMIN of the
// configuration in force; 0 without a configuration. The process may be null.
int user_is_qm_administrator(ApiProcess* process);
// The caller's DCE identity into name and uuid (heap copies the caller frees): 0 when known.
// This edition has no DCE: non-zero, and both left null.
int get_my_dce_identity(ApiProcess* process, char** name, char** uuid);
// Seconds left on the caller's DCE credentials: 0 (no DCE in this edition).
int remaining_dce_cred_life(ApiProcess* process);

#endif
