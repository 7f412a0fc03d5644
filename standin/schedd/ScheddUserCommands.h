// The schedd's user-side transactions: job submission (200), the job query (31), the history
// query (201) and the control tool's purge (71). All four are open to any user; each checks the
// requester itself, always by the connection's authenticated identity (never by what a record
// says of its sender).
//
//  - 200 SubmitJob: one Job element; reply int rc, and on 0 also int job number and string schedd
//    host. The schedd makes the job its own before anything keeps it (prepare_submitted_job):
//    schedd host, submit host, queue date and credential come from the schedd's own name and the
//    authenticated peer, so nothing of the submitter's credential survives. Refusals: -10 a
//    malformed job (not a Job, no step, steps not numbered 0..n-1), -11 the schedd is drained,
//    -12 the spool write failed; nothing is stored then. Order: store, reply, then the new job
//    goes to the central manager (7).
//  - 31 query: one QueryParms element; reply the selected jobs as Job elements (each with only its
//    selected steps), then an integer element, 1 when the requester is on QMILL_ADMIN, else 0, and
//    the end of record. A record whose user name is not the authenticated user gets the integer
//    alone. The jobs are encoded into memory under the table lock and written to the requester
//    after it is released, so a requester that does not read holds up nobody.
//  - 201 GetHistory: one QueryParms element; reply the history records of the requester's jobs
//    (every record for a QMILL_ADMIN user) as Job elements, the integer element, end of record.
//  - 202 TransferHistory: int kind (0 HISTORY, 1 RESERVATION_HISTORY); the history transfer of
//    the accounting merge (qm/AcctMrgCommand.h holds the wire). Only a requester on QMILL_ADMIN
//    gets bytes (-6 else); one transfer per file at a time (-1 for a second). The length of the
//    complete records is taken and the sent prefix removed under the job table lock, which every
//    append to either history holds, so records appended during a transfer stay.
//  - 71 purge: one CtlParms element; reply int 0 when the requester is on QMILL_ADMIN and the
//    control code is 9 (purge), else -1. Every step that runs on a machine of the list is ended
//    there without contacting it; the step becomes Removed and 8 follows.
//
// Locks: each transaction takes the job table lock for its reads and changes; the history file is
// read without it (appends are single writes, a torn last record ends the reading).
#ifndef QM_STANDIN_SCHEDD_SCHEDDUSERCOMMANDS_H
#define QM_STANDIN_SCHEDD_SCHEDDUSERCOMMANDS_H

#include <functional>

#include "ScheddCommands.h"
#include "qm/ContextRef.h"
#include "qm/Job.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class Job;
class QueryParms;
class Step;
class Task;
struct PeerIdentity;

// --- Submission ---------------------------------------------------------------------------------
// The submission's answers beside 0.
enum SubmitResult : int {
  SUBMIT_OK = 0,
  SUBMIT_MALFORMED = -10,
  SUBMIT_DRAINED = -11,
  SUBMIT_SPOOL_FAILED = -12,
  SUBMIT_PROXY_REFUSED = -13,
  SUBMIT_ACCOUNT_REFUSED = -14,
};

// Makes the received job the schedd's: schedd host, submit host (the peer's machine), queue date
// and a new credential of the authenticated uid and gid (names from the password and group
// databases); every step Idle, dispatch 0, job key -1, no machines (its own and its nodes'), its
// flag word only the holds of its step variables (user 0x10, system 0x8), no reservation_id (only
// the central manager binds a step, through 126) and a requested_reservation_id only when it is
// kMakeReservationRequest (qm/StepBinding.h). SUBMIT_OK, or
// SUBMIT_MALFORMED (logged with why, the job unchanged) for a job without steps, with steps not
// numbered 0..n-1 in order, or an identity that is not known.
int prepare_submitted_job(Job* job, const PeerIdentity& requester, const string& schedd_host, int now);
// The account validation of a submission. With ACCOUNT_VALIDATION set (an absolute path), the
// program runs once per distinct account number of the job's steps (empty when a step names
// none), as the job's owner, without a shell, with the words: program, owner's name, the step's
// group, the account number, then the account numbers of the owner's user stanza (the default
// stanza's when the owner has none). Exit 0 accepts; any other end, a failed start or no end
// within the time (then the program is killed) refuses. SUBMIT_OK, or SUBMIT_ACCOUNT_REFUSED
// (logged with the account and why). Without the keyword, SUBMIT_OK.
int validate_job_accounts(Job* job, int timeout_ms = 30000);
// A job submitted on another machine than the schedd's own: its job command file (the job's
// text) is parsed again as its owner by the user proxy, with the job's submit directory and file
// name, the number the job is to get, this schedd's host and the job's step count. The proxy's
// job replaces the submitted one (job holds it then). SUBMIT_OK, or SUBMIT_PROXY_REFUSED (logged
// with why; nothing changed) for values the proxy cannot be given, a job flag other than 1 or an
// exit other than 0.
int reparse_as_owner(ContextRef<Job>& job, const PeerIdentity& requester, const string& schedd_host, int number);
// 1 when the authenticated submit machine is this schedd's own machine.
int submitted_here(const PeerIdentity& requester, const string& schedd_host);
// Drops every machine of the step (with its Status) and every machine usage of its nodes.
void drop_machines(Step* step);
// Drops the task's instances (the places a start order gave it).
void drop_task_instances(Task* task);
// Puts the job number for "$(jobid)" and each step's number for "$(stepid)" into its steps'
// input, output, error and initial directory.
void expand_job_variables(Job* job, int number);

// The whole of a submission once its job is decoded: not while drained; a job from another
// machine (or, parse_again, from another cluster) parsed again as its owner by this cluster's
// rules (its multicluster data kept); prepare_submitted_job; stamp
// (the job's multicluster data, with this schedd's host); the account validation; stored and
// committed; reply(rc, number, host), where number and host mean something for SUBMIT_OK only;
// then the new job's 7 to the central manager. Every refusal is logged with the peer (may be
// null) and answered through reply; nothing is kept then.
void submit_received_job(ContextRef<Job>& job, const PeerIdentity& requester, Machine* peer,
                         const std::function<void(Job*, const string&)>& stamp,
                         const std::function<void(int, int, const string&)>& reply, int parse_again = 0);
// A job submitted in this cluster, when it belongs to a multicluster: this cluster schedules it
// and is where it was submitted, by the authenticated requester; its schedd history is this
// schedd. Nothing without a multicluster.
void stamp_local_cluster_data(Job* job, const PeerIdentity& requester, const string& schedd_host);

class SubmitJobCommand : public InboundSchedd {
 public:
  SubmitJobCommand(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  void do_command() override;

 private:
  // The reply: rc, then the number and the host on success.
  void reply(int rc, int number, const string& host);
};

// --- Queries ------------------------------------------------------------------------------------
// Which jobs and steps a QueryParms selects: every step with QUERY_ALL (1); otherwise the named
// jobs (2, "<host>.<job>") and steps (4, "<host>.<job>.<step>") whatever the filters say, or,
// without names, the steps that pass every filter given: users 8 (the owner), classes 0x20 (the
// step's class), hosts 0x40 (the job's schedd host or a machine the step runs on), reservations
// 0x800 (steps whose reservation_id, the central manager's binding, is a listed id).
class JobSelection {
 public:
  static constexpr int kByJob = 0x2;
  static constexpr int kByStep = 0x4;
  static constexpr int kByClass = 0x20;
  static constexpr int kByReservation = 0x800;

  explicit JobSelection(const QueryParms& parms);
  // Whether the step (of its job) is selected.
  int selects(Job* job, Step* step) const;
  // Whether any step of the job is selected.
  int selectsAny(Job* job) const;
  int wholeJobs() const { return all_; }

 private:
  int named(Job* job, Step* step) const;
  int passes_filters(Job* job, Step* step) const;

  int all_ = 0;
  int flags_ = 0;
  Vector<string> jobs_{0, 5};
  Vector<string> steps_{0, 5};
  Vector<string> users_{0, 5};
  Vector<string> classes_{0, 5};
  Vector<string> hosts_{0, 5};
  Vector<string> reservations_{0, 5};
};

// The common part of 31 and 201: the record's decode, the requester check and the reply's end.
class ScheddQueryCommand : public InboundSchedd {
 public:
  ScheddQueryCommand(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  ~ScheddQueryCommand() override;
  void do_command() override;

 protected:
  // Routes the reply's Job elements onto the encoding stream: 1, or 0 when the stream failed.
  virtual int route_jobs(QmStream& out) = 0;
  virtual const char* name() const = 0;
  // Routes one job; with a selection only its selected steps go out.
  int route_job(QmStream& out, Job* job, const JobSelection* selection);
  // 1 when the requester is on QMILL_ADMIN.
  int requester_is_administrator() const;

  QueryParms* parms_ = nullptr;

 private:
  static int step_filter(void* data, Element* element);
  void send_ending_integer();

  const JobSelection* routing_selection_ = nullptr;
  Job* routing_job_ = nullptr;
};

class ScheddQueryJobs : public ScheddQueryCommand {
 public:
  using ScheddQueryCommand::ScheddQueryCommand;

 protected:
  int route_jobs(QmStream& out) override;
  const char* name() const override { return "QueryJobs"; }
};

class GetHistoryCommand : public ScheddQueryCommand {
 public:
  using ScheddQueryCommand::ScheddQueryCommand;

 protected:
  int route_jobs(QmStream& out) override;
  const char* name() const override { return "GetHistory"; }
};

// --- History transfer -----------------------------------------------------------------------------
class TransferHistoryCommand : public InboundSchedd {
 public:
  TransferHistoryCommand(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  void do_command() override;

 private:
  // The answer to the request: 1 once the bytes went out, else the refusal's code (sent).
  int offer(const string& path);
  // The file's first length bytes as opaques, then the end of record: 1, or 0.
  int send_bytes(const string& path, long long length);
  int answer(int code);
};

// --- Purge --------------------------------------------------------------------------------------
class PurgeMachinesCommand : public InboundSchedd {
 public:
  PurgeMachinesCommand(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  void do_command() override;

 private:
  // Ends the job's steps on the listed machines: how many steps were touched.
  int purge_job(Job* job, const Vector<string>& machines);

  int save_failed_ = 0;  // a changed job could not be stored: the answer is -1
};

#endif
