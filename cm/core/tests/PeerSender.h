// The schedd stand-in's sending side: one transaction from "the schedd" to the central manager
// over one TCP connection, with a header the caller may shape (sender machine, protocol version)
// and a MUNGE credential of this process; then the end of the connection's transactions, after
// which the sender waits until the central manager closed the connection, so that a transaction
// without an answer has run when send() returns.
//
// As a program (qm_order_peer --send ...):
//   qm_order_peer --send --port N [--host NAME] [--munge-socket PATH] [--as-user NAME]
//                 [--sender NAME] [--version V] --code C [--jobs TEXT] [--no-end] [--string S]...
//                 [--int N]... [--hex BYTES] [--no-reply] [--as-startd] [--machine ATTRS]
//                 [--partial ATTRS] [--adapters LIST] [--status CODE] [--exit N] [--usage SECONDS]
//                 [--empty-record] [--reply int|list|none|job]
// connects to the port on the host (--host: the first IPv4 address of NAME; else the loopback
// address) and writes the body in this order: the job list of TEXT (cm/tests/PeerJobs.h; with
// --no-end without its end element), the machine report, the strings and integers in the order
// given, the Status element of --status, the raw bytes. It prints "answer <n>" when the
// one-integer answer came, "no answer" when none did. Codes 22, 24 and 27 are not answered (as
// --no-reply). Exit status 0 when the exchange went as expected, 1 when an expected answer did
// not come, 2 for bad options, 3 when nothing could be sent.
//
// The machine reports (the start daemon's and the schedd's, to the collector port):
//   --as-startd        the header's sender kind is the start daemon's and its route flag names
//                      the central manager as reader (20 goes as 0x43000014, 120 as 0x43000078),
//                      or the schedd for the step reports 63, 60 and 115 (0x4200003F ...)
//   --machine ATTRS    the whole machine element (19, 20, 23; under --as-startd 120: the name
//                      and the adapters)
//   --partial ATTRS    the start daemon's change-bit form: the named attributes as bare items in
//                      ascending code, no name unless ATTRS names one, no end code
//   --adapters LIST    the adapter report's form: the adapter list item alone (no name)
// ATTRS is "key=value,..." with the keys name (else the sender), cpus, arch, opsys, state (start
// daemon state), configtime, microsec, load, swap, disk, running, schedd_state, adapters and
// classes ("<class>:<initiators>+...": the run policy, as many starters as initiators), and
// for the whole element rset (the resource-set support type), rsetcpus (CPUs 0 … n − 1 available) and
// mcms ("<count>x<cpus>", modules of that many CPUs each, in CPU order); LIST and
// the adapters value are "<name>:<windows>+..." (switch adapters). The answer is read as
//   --reply int        one integer, "answer <n>" (the default but for 20, 22, 24 and 27)
//   --reply list       attribute codes with integer elements up to 4001: "reply <code>
//                      <value> ... 4001"
//   --reply none       nothing; after the end of the transactions "no answer" when no record
//                      came before the close, else "unexpected answer"
//   --reply job        the schedd's answer to a job request (115): one integer, and after a 1
//                      the job in the next record, acknowledged with the integer 1; printed as
//                      "answer <n>" and, with a job, " step "<id>" dispatch <t>"
//
// The start daemon's step reports (to the schedd's port, with --as-startd):
//   --status CODE      a Status element of that code after the fields (63 and 60)
//   --exit N           the status's exit status word
//   --usage SECONDS    a dispatch usage on the status whose step user time is SECONDS
//   --empty-record     an empty record after the body's record (63 ends with one)
//
// The listening side (qm_order_peer as the schedd) answers a request for all jobs (25) with the
// job list of the file QM_ORDER_PEER_JOBS_FILE (read at each request; a missing or empty file
// gives the end element alone; the jobs' host is QM_ORDER_PEER_SENDER, else this host's name).
// When the file QM_ORDER_PEER_BEFORE_JOBS_FILE holds a code, it first sends that code, empty,
// to the central manager on QM_ORDER_PEER_CM_PORT as QM_ORDER_PEER_SENDER and removes the file
// (a shutdown or a reset during the exchange, once).
#ifndef QM_CM_TESTS_PEERSENDER_H
#define QM_CM_TESTS_PEERSENDER_H

#include <string>
#include <vector>

#include "qm/Version.h"

class QmStream;

namespace peer_sender {

constexpr int kSendAllJobsCode = 25;

// One body word: a string or an integer.
struct Field {
  bool is_string = false;
  std::string text;
  int value = 0;
};

struct Request {
  int port = 0;
  std::string host;  // --host: the central manager's host; empty: the loopback address
  int code = -1;
  int version = QM_PROTOCOL_VERSION;
  std::string sender;  // empty: this host's canonical name
  bool has_jobs = false;
  std::string jobs;
  bool end_element = true;
  std::vector<Field> fields;
  std::string hex;
  bool reply = true;
  // The machine reports (above).
  bool as_startd = false;
  bool has_machine = false;
  std::string machine;
  bool has_partial = false;
  std::string partial;
  bool has_adapters = false;
  std::string adapters;
  bool reply_list = false;    // --reply list
  bool check_silence = false;  // --reply none
  bool reply_job = false;      // --reply job
  // The step reports (above).
  bool has_status = false;
  int status_code = 0;
  int exit_status = 0;
  int usage_seconds = -1;
  bool empty_record = false;
};

// Sends the request: 1 when it went as expected (answer set when one was read), 0 when an
// expected answer did not come, -1 when nothing could be sent.
int send(const Request& request, int& answer);

// The same exchange with the answer as the program prints it ("answer <n>", "reply ...", "no
// answer", "unexpected answer"; empty for a transaction without an answer that went as expected).
int send(const Request& request, std::string& printed);

// Whether the command line asks for the sending side.
bool wanted(int argc, char** argv);
// The program's sending side: the exit status.
int run(int argc, char** argv);

// The schedd's answer to a request for all jobs, on the request's stream: 1 when it was sent.
int answer_send_all_jobs(QmStream& stream);

}  // namespace peer_sender

#endif
