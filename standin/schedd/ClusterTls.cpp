// The relays' TLS channel (ClusterTls.h).
#include "ClusterTls.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <vector>

#include "qm/ClusterAuth.h"
#include "qm/MCluster.h"

namespace cluster_tls {

namespace {

// OpenSSL's reasons for the last failure (its queue emptied), or the fallback.
std::string openssl_reason(const char* fallback) {
  std::string reason;
  // ERR_get_error takes the oldest entry first, so the reasons read in the order they arose.
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!reason.empty()) reason += "; ";
    reason += text;
  }
  return reason.empty() ? fallback : reason;
}

// The certificate is pinned by the application after the handshake (peer_claim_refusal), so the
// chain's own verdict on a self-signed certificate does not count here; a peer must present one.
int accept_presented(int, X509_STORE_CTX*) { return 1; }

// Works in two passes: i2d_X509 without a buffer gives the length, the second call fills the
// bytes. A null certificate or a failed encoding gives an empty vector.
std::vector<unsigned char> der_of(X509* certificate) {
  std::vector<unsigned char> bytes;
  int length = certificate != nullptr ? i2d_X509(certificate, nullptr) : -1;
  if (length <= 0) return bytes;
  bytes.resize(static_cast<size_t>(length));
  // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a variable of its
  // own.
  unsigned char* out = bytes.data();
  if (i2d_X509(certificate, &out) != length) bytes.clear();
  return bytes;
}

// The certificate of the file, null when it cannot be read as one.
X509* read_certificate(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  // A failed read leaves its reasons in OpenSSL's queue; left there, they would turn up in the
  // text of a later, unrelated failure.
  ERR_clear_error();
  return certificate;
}

std::string authorized(const std::string& key_directory) {
  return key_directory + "/" + kClusterAuthAuthorizedKeysName;
}

// The name under which the certificate is filed, empty when it is filed under none.
std::string filed_as(const std::string& key_directory, const std::vector<unsigned char>& presented) {
  std::string found;
  DIR* entries = opendir(authorized(key_directory).c_str());
  if (entries == nullptr) return found;
  while (dirent* entry = readdir(entries)) {
    if (!is_cluster_name(entry->d_name)) continue;
    X509* filed = read_certificate(authorized(key_directory) + "/" + entry->d_name);
    bool same = filed != nullptr && der_of(filed) == presented;
    X509_free(filed);
    if (same) {
      // The name is copied before closedir, which invalidates the entry that readdir returned.
      found = entry->d_name;
      break;
    }
  }
  closedir(entries);
  return found;
}

void set_timeouts(int fd, int seconds) {
  // A zero timeval would switch the socket's time-out off, so zero or a negative number of seconds
  // becomes 300. The limit holds for each single wait on the socket, not for a whole frame.
  struct timeval limit = {seconds > 0 ? seconds : 300, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

// The order of release matters: SSL_shutdown sends its closing notice over the socket, so fd must
// still be open then. SSL_set_fd does not make OpenSSL close the descriptor, so it is closed here.
// Each member may be unset, as open_channel can give up halfway.
struct Channel::State {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  ~State() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (context != nullptr) SSL_CTX_free(context);
    if (fd >= 0) close(fd);
    ERR_clear_error();
  }
};

Channel::~Channel() = default;

int Channel::send(const std::string& frame) {
  // The length goes out big-endian: a frame of 300 bytes gets 0, 0, 1, 44, since 300 = 1 * 256 +
  // 44.
  unsigned char length[4] = {static_cast<unsigned char>(frame.size() >> 24), static_cast<unsigned char>(frame.size() >> 16),
                             static_cast<unsigned char>(frame.size() >> 8), static_cast<unsigned char>(frame.size())};
  std::string bytes(reinterpret_cast<const char*>(length), 4);
  bytes += frame;
  size_t written = 0;
  while (written < bytes.size()) {
    int put = SSL_write(state_->ssl, bytes.data() + written, static_cast<int>(bytes.size() - written));
    // A write that outlasts the socket's time-out ends here too. Part of the frame may have gone
    // out by then, so the channel cannot carry another frame.
    if (put <= 0) {
      ERR_clear_error();
      return 0;
    }
    written += static_cast<size_t>(put);
  }
  return 1;
}

int Channel::receive(std::string& frame, size_t most, std::string& why) {
  auto read_exactly = [this](unsigned char* into, size_t count) {
    size_t got = 0;
    while (got < count) {
      int read = SSL_read(state_->ssl, into + got, static_cast<int>(count - got));
      if (read <= 0) {
        ERR_clear_error();
        return false;
      }
      got += static_cast<size_t>(read);
    }
    return true;
  };
  unsigned char length[4];
  if (!read_exactly(length, 4)) {
    why = "the connection ended";
    return 0;
  }
  // Each of the upper bytes is widened before its shift: left as an int, a first byte of 128 or
  // more would overflow it. The bytes 0, 0, 1, 44 give 300 again.
  size_t size = (static_cast<size_t>(length[0]) << 24) | (static_cast<size_t>(length[1]) << 16) |
                (static_cast<size_t>(length[2]) << 8) | length[3];
  // Checked before the buffer is allocated, as four bytes can announce almost 4 GiB. The refused
  // frame's bytes stay unread, so a further receive would take them for a length.
  if (size > most) {
    why = "a frame of " + std::to_string(size) + " bytes is above the bound of " + std::to_string(most);
    return 0;
  }
  frame.assign(size, '\0');
  if (size > 0 && !read_exactly(reinterpret_cast<unsigned char*>(frame.data()), size)) {
    why = "the connection ended within a frame";
    return 0;
  }
  return 1;
}

std::string Channel::peer_claim_refusal(const std::string& key_directory, const std::string& cluster) const {
  // The name becomes a file name under the directory of filed certificates, so it is checked
  // before a path is built from it.
  if (!is_cluster_name(cluster.c_str())) return "\"" + cluster + "\" is not a cluster name";
  // The get0 call lends the certificate, which stays the connection's and is not freed here; filed
  // is this method's own and is freed below.
  X509* peer = SSL_get0_peer_certificate(state_->ssl);
  if (peer == nullptr) return "it presented no certificate";
  std::vector<unsigned char> presented = der_of(peer);
  X509* filed = read_certificate(authorized(key_directory) + "/" + cluster);
  std::string why;
  if (filed == nullptr) {
    why = "no certificate is filed for cluster " + cluster + " in " + authorized(key_directory);
  } else if (der_of(filed) != presented) {
    // The directory is searched just to word the refusal; a match under another name still
    // refuses.
    std::string other = filed_as(key_directory, presented);
    why = "it claims to be cluster " + cluster + ", but its certificate is not the one filed for " + cluster +
          (other.empty() ? std::string(" (nor any filed one)") : " (it is the one filed for " + other + ")");
  } else if (X509_cmp_current_time(X509_get0_notAfter(filed)) <= 0 ||
             X509_cmp_current_time(X509_get0_notBefore(filed)) >= 0) {
    // X509_cmp_current_time gives 0 for a time it cannot read, and both tests count 0 as a
    // refusal. The filed certificate's dates stand for the peer's, as their bytes were found
    // equal.
    why = "the certificate filed for cluster " + cluster + " is not valid now";
  }
  X509_free(filed);
  ERR_clear_error();
  return why;
}

std::unique_ptr<Channel> open_channel(int fd, const std::string& key_directory, bool server,
                                      const std::string& server_cluster, int io_timeout, std::string& why) {
  std::unique_ptr<Channel> channel(new Channel());
  channel->state_ = std::make_unique<Channel::State>();
  Channel::State& state = *channel->state_;
  // From here the State owns the socket: each early return destroys the channel and closes fd with
  // it, so the caller must not close it again.
  state.fd = fd;
  set_timeouts(fd, io_timeout);
  state.context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (state.context == nullptr) {
    why = openssl_reason("no TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(state.context, TLS1_2_VERSION);
  const std::string certificate = key_directory + "/" + kClusterAuthCertificateName;
  const std::string key = key_directory + "/" + kClusterAuthKeyName;
  if (SSL_CTX_use_certificate_file(state.context, certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(state.context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(state.context) != 1) {
    why = "this cluster's key material in " + key_directory + " cannot be used: " +
          openssl_reason("the key and the certificate do not belong together");
    return nullptr;
  }
  // Without the second flag a server would let a client finish the handshake with no certificate;
  // on a client that flag has no effect.
  SSL_CTX_set_verify(state.context, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), accept_presented);
  state.ssl = SSL_new(state.context);
  if (state.ssl == nullptr || SSL_set_fd(state.ssl, fd) != 1) {
    why = openssl_reason("no TLS connection");
    return nullptr;
  }
  if ((server ? SSL_accept(state.ssl) : SSL_connect(state.ssl)) != 1) {
    why = "the TLS handshake failed: " + openssl_reason(errno != 0 ? std::strerror(errno) : "the peer ended it");
    // SSL_shutdown must not be called after a failed handshake; freeing ssl and setting it to null
    // makes ~State skip that call.
    SSL_free(state.ssl);
    state.ssl = nullptr;
    return nullptr;
  }
  // The client knows beforehand whom it called, so it checks at once. A server learns the name
  // later, and its caller must then call peer_claim_refusal itself.
  if (!server) {
    std::string refusal = channel->peer_claim_refusal(key_directory, server_cluster);
    if (!refusal.empty()) {
      why = "the peer is not taken for cluster " + server_cluster + ": " + refusal;
      return nullptr;
    }
  }
  return channel;
}

std::unique_ptr<Channel> open_client(int fd, const std::string& key_directory, const std::string& server_cluster,
                                     int io_timeout, std::string& why) {
  return open_channel(fd, key_directory, false, server_cluster, io_timeout, why);
}

std::unique_ptr<Channel> open_server(int fd, const std::string& key_directory, int io_timeout, std::string& why) {
  return open_channel(fd, key_directory, true, std::string(), io_timeout, why);
}

// The wait counts per address, and the name lookup is not part of it: with seconds at 5 and three
// silent addresses the call can take 15 seconds.
int connect_to(const std::string& host, int port, int seconds, std::string& why) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    why = host + " does not resolve: " + gai_strerror(rc);
    return -1;
  }
  int connected = -1;
  // Stands when no address yields a socket. A success does not clear why, so the return value
  // decides.
  why = host + ": no address";
  for (struct addrinfo* address = found; address != nullptr && connected < 0; address = address->ai_next) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) continue;
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        struct pollfd ready = {fd, POLLOUT, 0};
        int polled = poll(&ready, 1, (seconds > 0 ? seconds : 10) * 1000);
        socklen_t length = sizeof error;
        // A failed connection makes the socket ready as well, so the outcome is read from
        // SO_ERROR.
        if (polled <= 0) {
          error = polled == 0 ? ETIMEDOUT : errno;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
          error = errno;
        }
      }
    }
    if (error == 0) {
      // The channel's reads and writes count on a blocking socket, so the old flags come back
      // before it is handed out.
      fcntl(fd, F_SETFL, flags);
      connected = fd;
    } else {
      why = host + ":" + std::to_string(port) + ": " + std::strerror(error);
      close(fd);
    }
  }
  freeaddrinfo(found);
  return connected;
}

}  // namespace cluster_tls
