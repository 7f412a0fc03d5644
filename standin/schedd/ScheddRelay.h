// The schedd's relay between the clusters of a multicluster (docs/design.md, "Multicluster
// layer").
//
// Outbound (a schedd on one of the local cluster's outbound_schedds): 203 ClusterRequest, open to
// every user of the cluster (MUNGE or the kernel, as any local request): the code the request has
// in the other cluster (31 job query, 32 machine query, 35 modify, 38 priority, 39 remove, 40
// hold, 143 move request, 200 submission), the cluster's name, the request's element. The relay makes the request
// the authenticated user's (nothing taken from the body: a record's user name, a job's submitting
// user), marks a job with this cluster's data, and sends it over TLS to the first of the other
// cluster's inbound_schedds that takes a connection (its relay_port), whose certificate must be
// the one filed for that cluster. It answers its requester a record (int status, string message;
// qm/ClusterRelay.h), then after RELAY_DONE the records of the other cluster's answer as they came.
//
// Inbound (a schedd on one of the local cluster's inbound_schedds): the TLS listener on the local
// cluster's relay_port. A request is acted on only when the peer's certificate is the one filed
// under the cluster it claims, its address is one of that cluster's outbound_schedds, the frame
// decodes whole, it is for this cluster, its code and element are of the list above, and the user
// may act here (not root, known to this machine's password database). It is then handed into
// this cluster as a local request: a submission taken by this schedd for that user (the user
// proxy parses it again as the owner, by this cluster's rules), a job the sending cluster's
// schedd hands over (143 with a Job element, move_job below; taken the same way, keeping its
// identity word and its id there, and a repeat of a hand-over answered with the job it made),
// the remote step analysis (31 with
// 0x1000) run as the user, any other request sent to this cluster's central manager with this
// daemon's credential, marked with the sending cluster (the central manager's rights and the
// identity rule of qm/QmUserCommand.h decide). A refusal is logged (why, the peer's address and
// the cluster it claimed) and answered with RELAY_REFUSED; nothing is acted on.
//
// A user's move (143) relayed out waits, after the central manager's answer of an accepted
// move, for the word that central manager sends when its order reaches the job's schedd or is
// given up: the relay gives the forwarded request a return address (this cluster, this host, a
// key of the waiting request), the other cluster's inbound relay keeps it on the record only
// when it names the sending cluster and one of its outbound_schedds, and that cluster's schedd
// relays the central manager's 204 back (code 204 with the QmReturnCmdParms on the TLS channel);
// the waiting request then sends the requester one more record (int result, string text; 0 and
// an empty text when no word came within relayed_move_wait_seconds).
//
// Frames on the TLS channel (ClusterTls.h), each an XDR record of its own: the request (int
// version 1, string sending cluster, string receiving cluster, int code, string user, the
// element); the answer (int status, string message, int n), then n frames, each the bytes of one
// record of the answer.
#ifndef QM_STANDIN_SCHEDD_SCHEDDRELAY_H
#define QM_STANDIN_SCHEDD_SCHEDDRELAY_H

#include <functional>
#include <string>
#include <vector>

#include "ScheddCommands.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class Element;
class Job;
class QmReturnCmdParms;
struct RemoteCmdParms;

// 203 from a user of this cluster.
class ClusterRequestCommand : public InboundSchedd {
 public:
  ClusterRequestCommand(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  void do_command() override;
};

// 204 from a daemon of this cluster (the central manager's return data, or another schedd of
// this cluster passing it on): the word a relayed request gets after its answer, routed by its
// return address (route_return_data).
class CmdReturnDataCommand : public InboundSchedd {
 public:
  CmdReturnDataCommand(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  void do_command() override;
};

namespace schedd_relay {

// The relay's answer to a request: status, message and the records of the other cluster.
struct Answer {
  int status = 0;
  std::string message;
  std::vector<std::string> records;
};

// The codes a request may have in the other cluster, with the element sub_type each carries.
int request_sub_type(int code);

// The request frame, and its reading: 1 with the fields and the element (the caller's), or 0.
std::string request_frame(const string& from, const string& to, int code, const string& user, Element* element);
int read_request_frame(const std::string& frame, string& from, string& to, int& code, string& user,
                       Element*& element);
// The answer's first frame, and its reading.
std::string answer_frame(const Answer& answer);
int read_answer_frame(const std::string& frame, Answer& answer, int& records);

// One inbound connection (the socket, taken over), served on the calling thread; the address is
// the peer's, for the log and the outbound_schedds test.
void serve_peer(int fd, const struct sockaddr* address, socklen_t length);

// The hand-over of a job to the cluster (the caller holds the table lock while the job is
// encoded): the request frame of code 143 with the job, its owner the request's user; empty
// without a multicluster.
std::string move_frame(const string& cluster, Job* job);
// Sends the frame (no lock held) to the first inbound schedd of the cluster that connects; its
// relay has the user proxy parse the job again as its owner and stores it, keeping its identity
// word and this id as where it came from. An answer lost on the way is asked for again (the
// other schedd answers a repeat with the job it made). 1 with the id it got there once that
// schedd has stored it; 0 with why otherwise (nothing stored there, as far as is known). Only a
// schedd on one of the local outbound_schedds hands jobs over.
int move_job(const string& cluster, const std::string& frame, const string& job_id, string& new_id, std::string& why);

// Runs the work (a job's hand-over, MoveJobOrder) on a thread of its own, so that the central
// manager's order connection is free at once; on the caller's thread when no thread can be had
// or wait_for_moves has begun. wait_for_moves (at shutdown, before the spool closes) waits until
// every such thread has ended.
void run_move(std::function<void()> work);
void wait_for_moves();

// The requests of this relay that wait for their final word after the answer (a user's move
// relayed to another cluster, whose central manager may give up its order to the job's schedd
// later). open_waiting gives a new key for a request sent to the cluster; hand_word gives the
// word to the request waiting under the key (1), or answers 0 when none waits there (an unknown
// key, one closed already, or one whose request went to another cluster than the word's: a
// cluster of the multicluster that guesses a key cannot answer for another);
// await_word waits up to the seconds for the key's word (1 with it, 0 none came) and closes the
// key either way; close_waiting closes a key whose request waits no more; end_waiting (at
// shutdown, before the listeners stop) ends every wait at once and the waits to come.
struct FinalWord {
  int result = 0;
  std::string text;
};
int open_waiting(const std::string& cluster);
int hand_word(int key, const std::string& cluster, const FinalWord& word);
int await_word(int key, int seconds, FinalWord& word);
void close_waiting(int key);
void end_waiting();

// Where return data goes, by its address: the request waiting on this host, a schedd of another
// host of this cluster that holds its request (one of the outbound_schedds), another cluster of
// the multicluster (through the relays), or nowhere (an address that names none of these).
enum class ReturnRoute { WAITING_HERE, OTHER_HOST, OTHER_CLUSTER, NOWHERE };
ReturnRoute return_route(const RemoteCmdParms& address, const string& local_cluster, const string& local_host,
                         const Vector<string>& local_outbound_schedds, bool known_remote_cluster);
// Routes the record (the caller's) by its address; every record not delivered is logged.
// from names the sender for the log. Only a record the relay took from another cluster
// (from_other_cluster) is passed on to another host of this cluster: a daemon of this cluster
// sends only return data of requests of other clusters, so a 204 naming this cluster has been
// passed on once already.
void route_return_data(QmReturnCmdParms* parms, const std::string& from, bool from_other_cluster);

// The TLS listener: started when this machine is one of the local cluster's inbound_schedds
// (after the schedd's own listeners), stopped before the spool closes (every connection ended).
void start_listener();
void stop_listener();

}  // namespace schedd_relay

#endif
