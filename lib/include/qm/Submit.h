// Job submission: a job command file parsed, verified and sent to a schedd (transaction 200).
//
// qm_submit_xtnd reads the configuration in force (the command's ApiProcess), parses and
// verifies the file (qm/JobCommandFile.h), picks the schedds and sends the Job to the first one
// that takes it. QM_CLUSTER_LIST (else the file's cluster_list) names the clusters of the
// multicluster the job may go to ("any": every cluster that can be asked); with several the
// installation exit CLUSTER_METRIC chooses one, and without it they are tried in their order,
// the next only when the last one surely kept nothing. A job for another cluster goes through
// this cluster's relay and is verified there by that cluster's rules, not here. The schedds: this machine when its SCHEDD_RUNS_HERE is true, else the names the
// master of the active central manager hands out (transaction 15; the active central manager is
// the name in Qmill_CM of the local machine's LOG directory, else the first of
// CENTRAL_MANAGER_LIST). The job goes under the process's own MUNGE identity; the schedd makes the
// authenticated user the job's owner, whatever the body's credential says.
//
// Ownership: the JobManagement the call makes belongs to the caller, who deletes it; it holds the
// one reference on the Job, so the Job handed out through `job` lives as long as it does. An error
// object handed out through `error` belongs to the caller too.
//
// write_stdin copies standard input into a file made by mkstemp in a private mkdtemp directory
// (both only the caller's); rm_temp_file removes that file and its directory. Both keep no state
// and may be called from any thread.
#ifndef QM_SUBMIT_H
#define QM_SUBMIT_H

#include <functional>
#include <string>

#include "qm/ContextRef.h"
#include "qm/Job.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class QmError;

// Results of qm_submit_xtnd.
enum {
  QM_SUBMIT_OK = 0,
  QM_SUBMIT_INVALID = -1,     // the file does not parse or verify (or asks for another cluster)
  QM_SUBMIT_NO_CONFIG = -2,   // no configuration could be read
  QM_SUBMIT_NO_CONNECT = -3,  // no schedd could be reached
  QM_SUBMIT_SEND_FAILED = -4,
  QM_SUBMIT_RECEIVE_FAILED = -5,
  QM_SUBMIT_REFUSED = -6,  // the schedd answered with a refusal
};

// The schedd's refusal codes in its answer to 200.
enum {
  SCHEDD_SUBMIT_MALFORMED = -10,
  SCHEDD_SUBMIT_DRAINED = -11,
  SCHEDD_SUBMIT_SPOOL_FAILED = -12,
  // A job from another machine that the user proxy could not parse again as its owner (or whose
  // directory or file name it cannot be given).
  SCHEDD_SUBMIT_PROXY_REFUSED = -13,
  SCHEDD_SUBMIT_ACCOUNT_REFUSED = -14,  // the account validation refused an account number of the job
};

// The submission context: the job built and, once a schedd took it, the schedd's host.
class JobManagement {
 public:
  JobManagement() = default;
  ~JobManagement() = default;
  JobManagement(const JobManagement&) = delete;
  JobManagement& operator=(const JobManagement&) = delete;

  Job* job() const { return job_.get(); }
  // Holds the reference the caller took on the job (drops the one held before).
  void adoptJob(Job* job) { job_.adopt(job); }
  const string& scheddHost() const { return schedd_host_; }
  void setScheddHost(const string& host) { schedd_host_ = host; }

 private:
  ContextRef<Job> job_{"JobManagement"};
  string schedd_host_;
};

// The answer of one 200 exchange.
struct SubmitAnswer {
  int result = QM_SUBMIT_NO_CONNECT;  // QM_SUBMIT_OK or one of the negative results
  int schedd_rc = 0;                  // the schedd's code when it refused
  int job_number = 0;
  string schedd_host;
  // Through the relay: its answer other than RELAY_DONE (qm/ClusterRelay.h) and its message.
  int relay_status = 0;
  string relay_message;
};

// Submits the file. job_management and job receive the context and its job (both may be null
// when the caller wants neither); monitor_program, monitor_argument and reserved must be null;
// attempts is the most schedds tried; fill_job nonzero sets the job's number and schedd host from
// the schedd's answer. Answers QM_SUBMIT_OK or a negative result; every failure leaves at least
// one severity-1 message, naming the host where one is involved, in *error (made when null).
int qm_submit_xtnd(const char* file, JobManagement** job_management, Job** job, const char* monitor_program,
                   const char* monitor_argument, int attempts, void* reserved, QmError** error, int fill_job);

// As qm_submit_xtnd with ten attempts and fill_job 1, for a library call that submits on its
// caller's behalf: prepare changes the parsed and verified job just before it is sent.
int qm_submit_prepared(const char* file, JobManagement** job_management, QmError** error,
                       const std::function<void(Job*)>& prepare);

// One 200 of the job to the schedd on host:port (the job is not changed).
SubmitAnswer send_job_to_schedd(Job* job, const char* host, int port);
// The job to a schedd of the other cluster of the multicluster through this cluster's relay: to
// the first of the local outbound_schedds that takes a connection. A relay that reached no
// inbound schedd of that cluster answers QM_SUBMIT_NO_CONNECT with its message (nothing was
// kept); its other refusals QM_SUBMIT_REFUSED with its message.
SubmitAnswer send_job_to_cluster(Job* job, const string& cluster);
// The same to the schedd of this machine through its Unix stream socket at path, which must be
// a daemon's (root's or the product user's); host is this machine's name. QM_SUBMIT_NO_CONNECT
// when no such listener took the connection.
SubmitAnswer send_job_to_local_schedd(Job* job, const char* path, const char* host);

// Transaction 15 to the master on host:port: the schedd names of its answer into names (emptied
// first). 1 when the answer came, else 0.
int request_schedd_list(const char* host, int port, Vector<string>& names);

// The schedds a request of this machine goes to, in order, into hosts (as the submission chooses
// them); 0 with a message in error when there are none.
int choose_request_schedds(Vector<string>& hosts, QmError& error);

// The value of QM_CLUSTER_LIST as it was set; empty when it holds nothing but blanks.
std::string requested_clusters();

// Standard input copied into a private temporary file: its path (heap, the caller frees it after
// rm_temp_file), or null when it cannot be made or written.
char* write_stdin();
// Removes a file write_stdin made and its directory: 0, or -1 when either could not be removed.
int rm_temp_file(const char* path);

#endif
