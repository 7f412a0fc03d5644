// The relays' channel between clusters: TLS (OpenSSL) over one TCP connection, both sides
// presenting their cluster's certificate, and frames on it.
//
// Key material (qm/ClusterAuth.h): a cluster's key directory holds its key (id_rsa), its
// certificate (id_rsa.cert) and authorized_keys, one file per peer cluster named after it that
// holds that cluster's certificate. A peer is taken only under the name its certificate is filed
// as: the certificate it presents must be, byte for byte, the one filed under the name it claims
// (and still be valid). The files are read at each connection, so a certificate filed or taken
// away counts from the next one on.
//
// Frames: a 4-byte big-endian length, then that many bytes (at most the receiver's bound).
//
// A Channel is used by one thread at a time; the calls block (bounded by the socket's time-outs)
// and take no lock of the daemon's: the caller runs them in a BlockingSection.
#ifndef QM_STANDIN_SCHEDD_CLUSTERTLS_H
#define QM_STANDIN_SCHEDD_CLUSTERTLS_H

#include <memory>
#include <string>

namespace cluster_tls {

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // One frame out: 1, or 0 when the connection failed.
  int send(const std::string& frame);
  // One frame in: 1 with its bytes; 0 at the peer's end, on a failure or for a frame above most
  // bytes (why says which).
  int receive(std::string& frame, size_t most, std::string& why);
  // Why the peer's certificate is not the one filed for the cluster in the key directory (names
  // the cluster it is filed for instead, when it is); empty when it is.
  std::string peer_claim_refusal(const std::string& key_directory, const std::string& cluster) const;

 private:
  friend std::unique_ptr<Channel> open_channel(int fd, const std::string& key_directory, bool server,
                                               const std::string& server_cluster, int io_timeout, std::string& why);
  Channel() = default;
  struct State;
  std::unique_ptr<State> state_;
};

// The client's side over a connected socket (taken over: closed with the channel or on failure):
// the handshake with this cluster's key material, then the server's certificate must be the one
// filed for server_cluster. Null with why.
std::unique_ptr<Channel> open_client(int fd, const std::string& key_directory, const std::string& server_cluster,
                                     int io_timeout, std::string& why);
// The server's side over an accepted socket (taken over): the handshake, in which the client
// must present a certificate; whose it is, peer_claim_refusal tells once the client said its name.
std::unique_ptr<Channel> open_server(int fd, const std::string& key_directory, int io_timeout, std::string& why);

// A TCP connection to host:port within seconds: the socket, or -1 with why.
int connect_to(const std::string& host, int port, int seconds, std::string& why);

}  // namespace cluster_tls

#endif
