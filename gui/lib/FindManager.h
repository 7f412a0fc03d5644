// The three informative actions of the machines window: which of the configured central managers
// accepts a connection, which machines are the cluster's schedd hosts, and which scheduler is in
// use. Each reports in the message area and changes nothing.
#ifndef QM_GUI_FINDMANAGER_H
#define QM_GUI_FINDMANAGER_H

// How long do_connect waits for a connection before it counts as failed.
constexpr int kConnectTimeoutMs = 5000;

// A connected TCP socket to the host (its first IPv4 address) at the port, with keep-alive on,
// or -1 when the name does not resolve, the connection is refused or it is not made within
// kConnectTimeoutMs. The caller closes the socket.
int do_connect(const char* host, int port);

// The connection test over CM_connected and the configured list of central managers.
void cmdFindCM();
// The configured schedd hosts, one a line.
void cmdFindSchedd();
// The configured scheduler type.
void cmdFindScheduler();

#endif
