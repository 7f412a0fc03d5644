// TCP_NODELAY for the transaction layer's stream connections. A transaction often writes two
// records before it reads its answer (the step status: the status, then an empty record), and
// with Nagle's algorithm the second small write waits for the peer's delayed acknowledgement, some
// tens of milliseconds per exchange. Both ends of every TCP stream connection set it: the queues
// after connecting, the listeners after accepting.
#ifndef QM_TCPNODELAY_H
#define QM_TCPNODELAY_H

// Sets TCP_NODELAY when the descriptor is a TCP stream socket; other sockets are left alone.
// 0, or -1 when the option could not be set (the connection works on, only slower).
int set_tcp_no_delay(int fd);

#endif
