// The transaction codes of the transaction layer's test daemon and client.
#ifndef QM_NET_TESTS_NETTESTCODES_H
#define QM_NET_TESTS_NETTESTCODES_H

constexpr int kEchoCode = 200;          // int v -> int v + 1, string user, int administrator
constexpr int kAdminCheckCode = 201;    // -> int admin_match(the daemon's --admin list)
constexpr int kDaemonOnlyCode = 202;    // -> int 1; daemon-only
constexpr int kMachineKnownCode = 203;  // string name -> int 1 when the daemon knows the machine
constexpr int kRootOnlyCode = 204;      // -> int 1; only uid 0 on the Unix stream socket
constexpr int kUnregisteredCode = 99;   // no entry in the daemon's table

#endif
