// The commands' one-shot request: one element over one stream connection, then (when wanted) one
// int back. Internal to qmapi/client; the job command objects and the control command use it.
//
// A request is never sent twice: the queue tries once (reInit answers 0), and the caller learns
// whether a connection was made, the element went out whole and an answer came.
#ifndef QMAPI_CLIENT_ONEEXCHANGE_H
#define QMAPI_CLIENT_ONEEXCHANGE_H

#include "qm/String.h"
#include "util/SimpleVector.h"

class Element;

namespace one_exchange {

// How one exchange went.
struct Exchange {
  int connected = 1;  // 0 when no connection could be made
  int written = 0;    // the request went out whole
  int replied = 0;    // an int came back
  int reply = 0;
};

// One attempt towards host:port with the transaction code: the element (which stays the
// caller's) and, with wants_reply, one int read back. Waits until it is done.
Exchange run_once(int code, Element* body, int wants_reply, const string& host, int port);

// The central managers to try, in order: the one named in the central-manager file of the local
// LOG directory, then the entries of CENTRAL_MANAGER_LIST (each once).
Vector<string> central_managers();

// Sends the element to the first central manager that takes a connection; the exchange with it
// (connected 0 when none did, also without a configuration).
Exchange send_to_central_manager(int code, Element* body, int wants_reply);

}  // namespace one_exchange

#endif
