// The commands' side of the multicluster: which cluster QM_CLUSTER_LIST asks for, the request
// through this cluster's relay, and the library's own messages about it (bodies in
// qmapi/client/ClusterRelay.cpp).
//
// A request for another cluster goes, as any local request, over one stream connection with the
// process's MUNGE credential: to the schedd of the first of this cluster's outbound_schedds that
// takes a connection (SCHEDD_STREAM_PORT), as transaction kClusterRequestCode. Its record holds
// the code the request has in the other cluster (31, 32, 35, 38, 39, 40 or 200), the cluster's
// name and the request's element. The relay answers a record of its own (int status, string
// message); after status 0 the records of the other cluster's answer follow as that cluster's
// daemon wrote them, so the caller reads them as it reads a local answer.
//
// The library's messages of a request (the line that names a cluster it refused, the other
// cluster's refusal, the text of a remote step analysis) are kept as the pending messages of
// the process until qm_error prints them: qm_error with an error object that holds no message
// prints and forgets the pending ones.
#ifndef QM_CLUSTERRELAY_H
#define QM_CLUSTERRELAY_H

#include <string>
#include <vector>

#include "qm/String.h"

class QmError;
class QmStream;

// The relay's transaction in the schedd's table.
constexpr int kClusterRequestCode = 203;
// What a daemon sends to the return address of a relayed request (QmReturnCmdParms), daemon to
// schedd within a cluster and relay to relay between clusters (QmNetProcess::sendCmdReturnData).
constexpr int kCmdReturnDataCode = 204;
// How long a relayed move's requester and its relay wait, after the central manager accepted the
// move, for its final word: the central manager's order to the job's schedd (4 attempts, each
// bounded by CONNECT_TIMEOUT and IO_TIMEOUT, 7 s between them) and the way back, with a minute's
// margin. The requester waits IO_TIMEOUT longer than its relay.
int relayed_move_wait_seconds();
// The catalogue set of the library's multicluster messages.
constexpr int kClusterMessageSet = 56;

// The relay's answer.
enum RelayStatus : int {
  RELAY_DONE = 0,             // the other cluster's answer follows
  RELAY_UNKNOWN_CLUSTER = -1, // the relay's configuration names no such cluster
  RELAY_NOT_REACHED = -2,     // no inbound schedd of the cluster took a connection: nothing was sent
  RELAY_REFUSED = -3,         // a relay refused the request (the message says why)
  RELAY_FAILED = -4,          // the request went out, its answer did not come back whole
};

// What QM_CLUSTER_LIST asks of a call that serves one cluster.
struct ClusterChoice {
  enum Kind { LOCAL, REMOTE, REFUSED };
  Kind kind = LOCAL;
  string cluster;  // REMOTE: the cluster; LOCAL: the local cluster's name when one is named
  std::string why;  // REFUSED: the library's line naming the cluster (program name first)
  int set = 0, number = 0;  // REFUSED: its catalogue set and number
};
// From the words (blank-separated cluster names): none is LOCAL; one word naming the local
// cluster is LOCAL; one naming another cluster of the multicluster is REMOTE; anything else (no
// multicluster, an unknown name, "all" or "any", several names) is REFUSED.
ClusterChoice choose_cluster(const std::string& words);
// The same from QM_CLUSTER_LIST.
ClusterChoice chosen_cluster();

// The words of QM_CLUSTER_LIST (or of a job's cluster_list), split at blanks.
std::vector<std::string> cluster_words(const std::string& text);

// The process's pending messages (see above).
QmError& pending_cluster_messages();
// Adds one message to them.
void add_pending_message(int set, int number, const std::string& text);
// Prints the pending messages through the default printer under the flags (without the log's
// header) and forgets them; qm_error calls it for an error object without messages.
void print_pending_cluster_messages(int flags);

// The relay's record of a request for cluster with the code in that cluster; the element follows
// on the caller's part. 1, or 0 when the stream failed.
int write_relay_prefix(QmStream& stream, int code, const string& cluster);
// Reads the relay's answer record (the stream decoding, at the record's start); 1 with status and
// message, 0 when it did not arrive.
int read_relay_status(QmStream& stream, int& status, string& message);
// The relay's answer as the caller's message: the relay's text as it stands, with the program
// name before it.
std::string relay_message(int status, const string& message, const string& cluster);

// The schedds to send a request for another cluster to: this cluster's outbound_schedds, in
// order (none without a multicluster).
std::vector<std::string> local_outbound_schedds();
// What the library says when none of them took a connection (a relay's message: relay_message
// makes it the caller's line).
string unreachable_relays_text(const string& cluster);

// The step analysis of qmq -s for the step ids: qmq of BIN run with "-s" and the ids (no shell;
// every id must be of the form host.job.step), as the user when user_name is not empty (the
// caller must be root then), its standard output and standard error the text. 1 with the text, 0
// with why it could not be run.
int run_step_analysis(const std::vector<std::string>& step_ids, const std::string& user_name, std::string& text,
                      std::string& why);

// The cluster the installation exit CLUSTER_METRIC chooses among the candidates: the program (an
// absolute path and its fixed words, run without a shell) gets the candidates as its last words
// and answers one of them on its first line of standard output, within 30 seconds, with exit 0.
// 1 with the chosen name; 0 with why not.
int run_cluster_metric(const std::string& exit_program, const std::vector<std::string>& candidates, std::string& chosen,
                       std::string& why);

#endif
