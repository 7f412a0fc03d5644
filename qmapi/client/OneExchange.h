// The commands' one-shot request: one element over one stream connection, then (when wanted) one
// int back, or one of the longer answers of the modify (35) and move (143) requests. Internal to
// qmapi/client; the job command objects, the control command and the procedural interface of the
// job tools use it.
//
// A request is never sent twice: the queue tries once (reInit answers 0), and the caller learns
// whether a connection was made, the element went out whole and an answer came.
#ifndef QMAPI_CLIENT_ONEEXCHANGE_H
#define QMAPI_CLIENT_ONEEXCHANGE_H

#include "qm/String.h"
#include "util/SimpleVector.h"

class Element;
class OutboundTransAction;

namespace one_exchange {

// What is read back after the request.
enum ReplyForm {
  NO_REPLY = 0,
  ONE_INT = 1,
  // The int; after -1 a second record with an int array (the codes) and a string array.
  INT_THEN_REFUSAL_LISTS = 2,
  // The int and a string in one record.
  INT_AND_STRING = 3,
  // A relayed move: INT_AND_STRING; after 0 the relay's record of the final word (int, string),
  // waited for up to relayed_move_wait_seconds() and IO_TIMEOUT (qm/ClusterRelay.h).
  INT_AND_STRING_THEN_FINAL_WORD = 4,
};

// How one exchange went.
struct Exchange {
  int connected = 1;  // 0 when no connection could be made
  int written = 0;    // the request went out whole
  int replied = 0;    // the whole answer of the form came back
  int reply = 0;
  Vector<int> codes;    // INT_THEN_REFUSAL_LISTS after -1
  Vector<string> texts; // INT_THEN_REFUSAL_LISTS after -1
  string text;          // INT_AND_STRING
  // INT_AND_STRING_THEN_FINAL_WORD: 1 when the final word came, with its result and text.
  int final_word = 0;
  int final_reply = 0;
  string final_text;
  string host;          // the machine the exchange was made with (or last tried)
  // Through the relay (to_relay): its answer (RELAY_DONE when the other cluster's answer came
  // back, qm/ClusterRelay.h) and its message.
  int relay_status = 0;
  string relay_message;
};

// One attempt towards host:port with the transaction code: the element (which stays the
// caller's) and the answer of the form (wants_reply 1 is ONE_INT). Waits until it is done.
Exchange run_once(int code, Element* body, int wants_reply, const string& host, int port);

// Runs the transaction (the queue takes it) once over a new stream connection to host:port, on
// the calling thread (MachineQueue::sendHere), and returns when the queue is done with it. The
// transaction itself says how it went. label names the caller in the destination machine's
// reference trace.
void run_on_stream_queue(OutboundTransAction* transaction, const string& host, int port,
                         const char* label = "OneExchange");

// The same over a connection to the Unix-domain stream socket at path, which must be a daemon's
// (root's or the product user's; MachineQueue::requireDaemonListener). host names the machine
// whose counts the exchange raises: the local one, whose daemon listens there.
void run_on_unix_stream_queue(OutboundTransAction* transaction, const string& path, const string& host,
                              const char* label = "OneExchange");

// The central managers to try, in order: the one named in the central-manager file of the local
// LOG directory, then the entries of CENTRAL_MANAGER_LIST (each once). Needs the configuration.
Vector<string> central_managers();

// The request to the first central manager that takes a connection (NEGOTIATOR_STREAM_PORT),
// moving to the next only when no connection could be made; never sent twice. Without a
// configuration or a central manager: connected 0 and no host.
Exchange to_central_manager(int code, Element* body, ReplyForm form);

// The request for the other cluster's central manager through this cluster's relay: to the first
// of the local outbound_schedds that takes a connection (SCHEDD_STREAM_PORT), never sent twice;
// the answer of the form is read after the relay's RELAY_DONE. Without a multicluster or an
// outbound schedd: connected 0 and no host.
Exchange to_relay(int code, const string& cluster, Element* body, ReplyForm form);

}  // namespace one_exchange

#endif
