// The query interface of the commands: QmQueryJobs (jobs with their steps, transaction 31, or 147),
// QmQueryMachines (machines, transaction 32) and QmQueryRqvStat (a step's workload statistics on
// one machine, transaction 97).
//
// A query is set up with setRequest (the request flags add up over several calls: 1 all, 2 job
// ids, 4 step ids, 8 users, 0x20 classes, 0x40 hosts, 0x800 reservations, 0x1000 analysis by the
// remote central manager), optionally a list of wanted specification codes and an option word,
// and then asked with getObjs(daemon, host, &count, &err):
//   daemon 2  the central manager: host, else the name in Qmill_CM of the LOG directory, else the
//             first of the configured central-manager list (NEGOTIATOR_STREAM_PORT);
//   daemon 1  the schedd at host (SCHEDD_STREAM_PORT), 0 the start daemon at host
//             (STARTD_STREAM_PORT); both need a host.
// QM_CLUSTER_LIST naming another cluster of the multicluster sends the job and machine queries of
// a central manager through this cluster's relay to that cluster's central manager (host is not
// used; qm/ClusterRelay.h); every other query, and a name the library cannot serve, is err -1
// with the library's line in its pending messages (qm_error prints them). The remote analysis
// flag 0x1000 asks the named cluster for qmq -s of the step ids, whose text comes back as the
// pending messages, with no object (err -6); for this cluster the library runs it itself.
// The request is one QueryParms element; the requester's user name in it is the process's real
// user (getuid), never a caller's text. The reply is object elements up to an integer element,
// whose value (1 administrator, 0 not, as the daemon decided from the authenticated identity) the
// query keeps. err: 0; -6 nothing matches; -1 bad request, -2 no configuration, -3 cannot
// connect, -4 send failed, -5 receive failed, -7 the daemon refused the request because it failed
// the daemon's validation check (kQueryRefusedAnswer where the reply's integer stands; an accepted
// request that selects nothing is -6, never -7).
//
// Ownership: the query holds one reference on each object it received until freeObjs (or its
// destructor); a caller that keeps an object past that takes its own reference. The objects of a
// job reply are Jobs (made through the library's allocation hooks), of a machine reply Machines.
// A query is used by one thread at a time; getObjs blocks (giving up the control lock) while it
// talks to the daemon.
#ifndef QM_QUERY_H
#define QM_QUERY_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "qm/Context.h"
#include "qm/RqvStat.h"
#include "qm/String.h"
#include "util/SimpleVector.h"
#include "util/VectorRoute.h"

class Element;
class Job;
class Machine;
class ObMachine;
class OutboundTransAction;
class QmCluster;
class QueryParms;
class QmStream;
class Reservation;

// Request flags of setRequest.
enum QmQueryRequest : int {
  QM_QUERY_ALL = 0x1,
  QM_QUERY_JOBID = 0x2,
  QM_QUERY_STEPID = 0x4,
  QM_QUERY_USER = 0x8,
  QM_QUERY_GROUP = 0x10,
  QM_QUERY_CLASS = 0x20,
  QM_QUERY_HOST = 0x40,
  QM_QUERY_RESERVATION = 0x800,
  QM_QUERY_REMOTE_ANALYSIS = 0x1000,
};

// Daemons of getObjs.
enum QmQueryDaemon : int { QM_QUERY_STARTD = 0, QM_QUERY_SCHEDD = 1, QM_QUERY_CM = 2 };

// Results of getObjs (err).
enum QmQueryError : int {
  QM_QUERY_OK = 0,
  QM_QUERY_BAD_REQUEST = -1,
  QM_QUERY_NO_CONFIG = -2,
  QM_QUERY_CANNOT_CONNECT = -3,
  QM_QUERY_SEND_FAILED = -4,
  QM_QUERY_RECEIVE_FAILED = -5,
  QM_QUERY_NO_OBJECTS = -6,
  QM_QUERY_REFUSED = -7,
};

// What a daemon answers, alone in its record, to a query whose requester failed its validation
// check: as the ending integer of the replies that end with one (31, 32, 18, 119), as the count
// of those that begin with one (127, 154). No accepted reply carries it there (an ending integer
// is 0 or 1, a count 0 or more, a fair-share refusal -6 or below).
constexpr int kQueryRefusedAnswer = -1;

// The one line a command prints for QM_QUERY_REFUSED: the program, the daemon's program name
// ("Qmill_negotiator") and the host asked, ended by a newline.
std::string query_refused_line(const char* program, const char* daemon, const char* host);

// The 29 wanted codes of the standard job listing: exactly the items the standard, extended and
// torus listings read (job number, schedd and submit host, queue date, name, owner; the step
// list; per step number, state, flags, priorities, class, q_sysprio, type with the torus fields,
// machines with their status and usage, preempting step).
extern const int kStandardListingCodes[29];

class QmQuery {
 public:
  // A reply reader's answer for the daemon's refusal (beside 1, the reply came whole, and 0).
  static constexpr int kReplyRefused = -1;

  virtual ~QmQuery();
  QmQuery(const QmQuery&) = delete;
  QmQuery& operator=(const QmQuery&) = delete;

  // Adds the flags and the list's texts (a null-terminated word list, may be null) to the
  // request: the list goes to the flag's list (job ids, step ids, users, classes, hosts,
  // reservations; 1 and 0x1000 take none). 0, or -1 for a flag the query does not know (nothing
  // changes). The last two arguments are kept for the interface's shape and must be 0.
  int setRequest(int flags, char** list, int data = 0, int reserved = 0);
  // Forgets every flag and list of the request (the wanted codes and the option word stay).
  void clearRequest();
  // The transaction code the request goes out with.
  void setTransactionCode(int code) { transaction_code_ = code; }
  int transactionCode() const { return transaction_code_; }
  // Appends a wanted specification code (an empty list means every item).
  void addWantedCode(int code) { wanted_.insert(code); }
  void setWantedCodes(const int* codes, int count);
  const Vector<int>& wantedCodes() const { return wanted_; }
  // Option word: bit 0x1 sets the analysis flag (the request's second flag word, 0x1).
  void setOptions(int options) { options_ = options; }
  int options() const { return options_; }

  // Asks the daemon (see above): the first object, or null with err set (count 0).
  Element* getObjsElement(int daemon, const char* host, int* count, int* err);
  // Reads a prepared reply (the elements and the ending integer, as written by
  // encode_query_reply) instead of asking a daemon; the result as getObjsElement's.
  Element* readReplyElement(const char* bytes, size_t size, int* count, int* err);
  Element* nextElement();
  // Releases every object received; the cursor goes back to the start.
  void freeObjs();

  // The host asked by the last getObjs (the central manager's name for daemon 2; empty before).
  const char* cmHost() const { return host_used_.chars(); }
  const char* hostUsed() const { return host_used_.chars(); }
  // The reply's ending integer: 1 when the daemon took the requester for an administrator.
  int isAdministrator() const { return administrator_; }
  int objectCount() const { return objects_.size(); }

  // The request as it would be sent (for tests): a new record the caller releases.
  QueryParms* makeParms() const;

 protected:
  explicit QmQuery(int transaction_code);
  // The element sub_type the reply carries (30 Job, 6 machine); others are refused.
  virtual int objectSubType() const = 0;
  // Reads the reply (after the daemon's first record mark) into objects, each with a reference:
  // 1 when it came whole, kReplyRefused when it is the daemon's refusal (kQueryRefusedAnswer),
  // else 0. The default reads objects up to the ending integer, whose value it stores into
  // administrator.
  using ReplyReader = int (*)(QmStream& stream, int sub_type, SimpleVector<Element*>& objects, int& administrator);
  virtual ReplyReader replyReader() const;
  // The start of an exchange: clears the results, checks the request and the daemon, and finds
  // the host to ask (hostUsed). 1, or 0 with err set (count is 0 either way).
  int prepareExchange(int daemon, const char* host, int* count, int* err);
  // Runs the transaction on a queue to the daemon's port on hostUsed(), waiting until the queue
  // is idle and done() holds: 1, or 0 when the exchange did not end in time.
  int runExchange(int daemon, OutboundTransAction* transaction, const std::function<int()>& done);
  // The request's flag word as a derived query's own request sets it.
  void setRequestFlags(int flags) { request_flags_ = flags; }
  // Whether the query may be asked of another cluster's central manager (QM_CLUSTER_LIST): the
  // job and machine queries; every other query serves this cluster alone.
  virtual int routesToOtherClusters() const { return 0; }
  // The cluster QM_CLUSTER_LIST sent the last exchange to (empty: this one).
  const string& remoteCluster() const { return remote_cluster_; }

 private:
  // The exchange on the queue to hostUsed() at the port.
  int run_exchange_on(int port, OutboundTransAction* transaction, const std::function<int()>& done);
  // The query through this cluster's relay to the central manager of remoteCluster().
  Element* getRelayedElement(int* count, int* err);
  // The remote analysis flag for this cluster: qmq -s of the steps, its text the pending messages.
  Element* analyseHere(int* count, int* err);
  // Puts the cursor at the start and answers the first object, with count and err set.
  Element* nextFrom(int* count, int* err);
  int request_flags_ = 0;
  int transaction_code_;
  int options_ = 0;
  int administrator_ = 0;
  Vector<int> wanted_;
  Vector<string> jobs_, steps_, users_, classes_, hosts_, reservations_, groups_;
  string host_used_;
  string remote_cluster_;
  SimpleVector<Element*> objects_;
  int cursor_ = 0;
};

class QmQueryJobs : public QmQuery {
 public:
  QmQueryJobs() : QmQuery(31) {}
  Job* getObjs(int daemon, const char* host, int* count, int* err);
  Job* readReply(const char* bytes, size_t size, int* count, int* err);
  Job* nextObj();

 protected:
  int objectSubType() const override { return 30; }
  int routesToOtherClusters() const override { return 1; }
};

class QmQueryMachines : public QmQuery {
 public:
  QmQueryMachines() : QmQuery(32) {}
  Machine* getObjs(int daemon, const char* host, int* count, int* err);
  Machine* readReply(const char* bytes, size_t size, int* count, int* err);
  Machine* nextObj();

 protected:
  int objectSubType() const override { return 6; }
  int routesToOtherClusters() const override { return 1; }
};

// The reservation query (transaction 127 to the central manager): setRequest with 1 all, 8 users,
// 0x10 groups, 0x40 hosts, 0x800 reservation ids, then getObjs(2, host, &count, &err). The reply
// is an integer count and the end of the record, then count Reservation elements and the end of
// the record (no ending integer). A count below 0 or above QM_MAX_WIRE_COUNT, or a second record
// that holds fewer or other elements, is err -5 with no object; a count of 0 is err -6.
class QmQueryReservations : public QmQuery {
 public:
  static constexpr int kTransactionCode = 127;
  QmQueryReservations() : QmQuery(kTransactionCode) {}
  Reservation* getObjs(int daemon, const char* host, int* count, int* err);
  // A prepared reply (as encode_reservation_reply writes it) in place of the daemon's.
  Reservation* readReply(const char* bytes, size_t size, int* count, int* err);
  Reservation* nextObj();

 protected:
  int objectSubType() const override { return 100; }
  ReplyReader replyReader() const override;
};

// The cluster query (transaction 18): setRequest(1), then getObjs(2, host, &count, &err) asks the
// central manager, which answers its configuration in force as one QmCluster (with its scheduling
// resource list, floating resources and SYSPRIO_THRESHOLD_TO_IGNORE_STEP).
class QmQueryClusters : public QmQuery {
 public:
  QmQueryClusters() : QmQuery(18) {}
  QmCluster* getObjs(int daemon, const char* host, int* count, int* err);
  QmCluster* readReply(const char* bytes, size_t size, int* count, int* err);
  QmCluster* nextObj();

 protected:
  int objectSubType() const override { return 65; }
};

// The workload-statistics query: setRequest(4, step ids), then getObjs(0, host, &count, &err)
// asks the start daemon of the host (STARTD_STREAM_PORT). The daemon answers an integer in its
// own record, then one more record: the statistics (RqvStat::route) after 0, else empty. err:
//   0  the statistics (count 1);  3  resources are not enforced on that machine;  2  the step is
//   not running there;  -1  any other answer, a daemon other than 0, a request without the step
//   list;  -2 .. -5  as the other queries.
// Without the statistics the result is null and count 0. The statistics belong to the query until
// freeObjs, the next getObjs or its destructor.
class QmQueryRqvStat : public QmQuery {
 public:
  static constexpr int kTransactionCode = 97;
  static constexpr int kNotEnforced = 3;
  static constexpr int kNotRunning = 2;

  QmQueryRqvStat() : QmQuery(kTransactionCode) {}
  RqvStat* getObjs(int daemon, const char* host, int* count, int* err);
  void freeObjs();

 protected:
  int objectSubType() const override { return 0; }

 private:
  std::unique_ptr<RqvStat> statistics_;
};

// The fair-share answer of the central manager: the time of the answer, the total of shares, the
// interval in hours and one entry per user or group (name, type 0 user or 1 group, allocated and
// used shares; the four vectors have the same length).
class QmFairShareInfo : public Context {
 public:
  int current_time = 0;
  int total_shares = 0;
  int interval = 0;
  Vector<string> names{0, 5};
  Vector<int> types{0, 5};
  Vector<int> allocated{0, 5};
  Vector<int> used{0, 5};
};

// The fair-share query (transaction 154): setRequest(1) for every entry, 8 with users, 16 with
// groups (adding up), then getObjs(2, host, &count, &err) asks the central manager. The answer
// begins with the number of entries: 0 or more gives one object (count 1), a negative number is
// the central manager's refusal, given as err with no object (-41 not an administrator, -40 fair
// share off, -39 not the backfill scheduler, -6 the request did not arrive whole); -1 .. -5 as
// the other queries. The object belongs to the query until freeObjs, the next getObjs or its
// destructor.
class QmQueryFairShare : public QmQuery {
 public:
  static constexpr int kTransactionCode = 154;
  QmQueryFairShare() : QmQuery(kTransactionCode) {}
  ~QmQueryFairShare() override;
  QmFairShareInfo* getObjs(int daemon, const char* host, int* count, int* err);
  QmFairShareInfo* nextObj();
  void freeObjs();

 protected:
  int objectSubType() const override { return 0; }

 private:
  QmFairShareInfo* info_ = nullptr;
  int handed_out_ = 0;
};

// The torus machine query (transaction 150 to the central manager): getMachine(flags, names, host,
// &answer, &err) sends a QueryParms record with the flag word (1 the whole machine, 0x4000 the
// base partitions named, a first name "all" naming all of them) and the names in its first name
// list (user_list). The central manager answers an int in its own record, 1 or 0, and a second
// record: the routed model after 1, empty after 0. err is 0 once both records arrived (answer
// then holds the int), else -2 .. -5 as the other queries, or -1 for flags 0; the model comes back
// only after answer 1 (a model that does not decode whole is err -5). The model belongs to the
// query until freeObjs, the next getMachine or its destructor.
class QmQueryOrbis : public QmQuery {
 public:
  static constexpr int kTransactionCode = 150;
  QmQueryOrbis() : QmQuery(kTransactionCode) {}
  ~QmQueryOrbis() override;
  ObMachine* getMachine(int flags, const Vector<string>& names, const char* host, int* answer, int* err);
  void freeObjs();

 protected:
  int objectSubType() const override { return 130; }

 private:
  ObMachine* model_ = nullptr;
};

// Writes a prepared reply as a daemon would send it: each job as an element (with the wanted
// codes only, when the list is given and not empty), then the ending integer. Appends to bytes;
// 1, or 0 when a job cannot be encoded. For tests and the listing benchmark.
int encode_query_reply(Job* const* jobs, int count, std::string& bytes, const Vector<int>* wanted = nullptr,
                       int administrator = 0);
// The same for a machine query's reply (every item of each machine) and a cluster query's.
int encode_machine_reply(Machine* const* machines, int count, std::string& bytes, int administrator = 0);
int encode_cluster_reply(QmCluster* const* clusters, int count, std::string& bytes);
// The reservation query's reply: the count, the end of the record, the reservations and the end
// of the record.
int encode_reservation_reply(Reservation* const* reservations, int count, std::string& bytes);

#endif
