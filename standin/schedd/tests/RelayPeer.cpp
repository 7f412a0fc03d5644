// qm_relay_peer: a peer of the schedds' relay for the tests, speaking its TLS protocol with the key
// material of a directory as a cluster of its choice would:
//
//   qm_relay_peer --key-dir DIR --host HOST --port PORT --to CLUSTER --claim NAME [--user USER]
//                 [--garbage]
//
// It connects, takes the server only when its certificate is the one DIR files for CLUSTER, and
// sends a machine query (32, every machine) for USER (default nobody) claiming to be cluster NAME,
// or with --garbage a frame that is no request. It prints "status <n> <message>" for the answer
// (and "records <n>"), exit 0; "not taken: <why>" exit 2 when the server is not the one filed; 1
// for any other failure.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ClusterTls.h"
#include "ScheddRelay.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/Query.h"

int main(int argc, char** argv) {
  std::string key_dir, host, to, claim, user = "nobody";
  int port = 0;
  bool garbage = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (word == "--key-dir") key_dir = value();
    else if (word == "--host") host = value();
    else if (word == "--port") port = std::atoi(value().c_str());
    else if (word == "--to") to = value();
    else if (word == "--claim") claim = value();
    else if (word == "--user") user = value();
    else if (word == "--garbage") garbage = true;
    else {
      std::fprintf(stderr, "qm_relay_peer: unknown word %s\n", word.c_str());
      return 1;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::string why;
  int fd = cluster_tls::connect_to(host, port, 10, why);
  if (fd < 0) {
    std::printf("no connection: %s\n", why.c_str());
    return 1;
  }
  std::unique_ptr<cluster_tls::Channel> channel = cluster_tls::open_client(fd, key_dir, to, 30, why);
  if (!channel) {
    std::printf("not taken: %s\n", why.c_str());
    return 2;
  }
  std::string frame = "this is no request of a relay";
  if (!garbage) {
    ContextRef<QueryParms> parms(new QueryParms(0), "qm_relay_peer");
    parms->query_flags = QM_QUERY_ALL;
    frame = schedd_relay::request_frame(string(claim.c_str()), string(to.c_str()), 32, string(user.c_str()), parms.get());
  }
  std::string reply;
  schedd_relay::Answer answer;
  int records = 0;
  if (!channel->send(frame) || !channel->receive(reply, 1 << 24, why) ||
      !schedd_relay::read_answer_frame(reply, answer, records)) {
    std::printf("no answer: %s\n", why.c_str());
    return 1;
  }
  std::printf("status %d %s\nrecords %d\n", answer.status, answer.message.c_str(), records);
  return 0;
}
