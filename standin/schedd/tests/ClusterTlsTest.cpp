// The relays' TLS channel and frames in-process, over socket pairs: a peer is taken only under the
// name its certificate is filed as, both ways; one that is not filed, that claims another name,
// that presents no certificate, or whose request does not decode gets nothing.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ClusterTls.h"
#include "ScheddRelay.h"
#include "ScratchDir.h"
#include "qm/ClusterAuth.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/ElementKinds.h"
#include "qm/QmError.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The key material of three clusters, made once for the suite (each key takes a while).
ScratchDir* keys = nullptr;

std::string key_dir(const std::string& cluster) { return keys->file(cluster + "/ssl"); }

class ClusterTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    keys = new ScratchDir();
    for (const char* cluster : {"A", "B", "C"}) {
      ASSERT_EQ(mkdir(keys->file(cluster).c_str(), 0755), 0);
      QmError* error = nullptr;
      ASSERT_EQ(create_cluster_key_material(key_dir(cluster), &error), 0) << cluster;
      delete error;
    }
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }

  // A key directory of the cluster's own key material that files the named clusters' certificates.
  std::string filing(const std::string& own, const std::map<std::string, std::string>& filed) {
    std::string dir = scratch_.file(own + std::to_string(++made_));
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/authorized_keys").c_str(), 0700);
    for (const char* name : {kClusterAuthKeyName, kClusterAuthCertificateName}) {
      write_file(dir + "/" + name, read_file(key_dir(own) + "/" + name));
    }
    for (const auto& entry : filed) {
      write_file(dir + "/authorized_keys/" + entry.first, read_file(key_dir(entry.second) + "/id_rsa.cert"));
    }
    return dir;
  }

  ScratchDir scratch_;
  int made_ = 0;
};

// One connection: the client (with its key directory, expecting the server to be `expected`)
// sends the name it claims as its frame; the server checks the claim against its filing.
struct Outcome {
  bool client_opened = false;
  std::string client_why;
  bool server_opened = false;
  std::string server_why;
  std::string claim_refusal = "not checked";
};

Outcome talk(const std::string& client_dir, const std::string& expected, const std::string& claimed,
             const std::string& server_dir) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Outcome outcome;
  std::thread server([&] {
    std::unique_ptr<cluster_tls::Channel> channel = cluster_tls::open_server(pair[0], server_dir, 30, outcome.server_why);
    outcome.server_opened = channel != nullptr;
    std::string frame, why;
    if (channel && channel->receive(frame, 1024, why)) outcome.claim_refusal = channel->peer_claim_refusal(server_dir, frame);
  });
  std::unique_ptr<cluster_tls::Channel> channel = cluster_tls::open_client(pair[1], client_dir, expected, 30, outcome.client_why);
  outcome.client_opened = channel != nullptr;
  if (channel) channel->send(claimed);
  channel.reset();
  server.join();
  return outcome;
}

TEST_F(ClusterTls, APeerIsTakenOnlyUnderTheNameItsCertificateIsFiledAs) {
  struct Case {
    const char* what;
    const char* client;
    const char* claims;
    std::map<std::string, std::string> server_files;
    const char* refusal;  // empty: taken
  };
  const Case cases[] = {
      {"a filed peer", "A", "A", {{"A", "A"}}, ""},
      {"a peer whose certificate is not filed", "C", "C", {{"A", "A"}}, "no certificate is filed for cluster C"},
      {"a filed peer that claims another name", "C", "A", {{"A", "A"}, {"C", "C"}},
       "it claims to be cluster A, but its certificate is not the one filed for A (it is the one filed for C)"},
      {"a peer filed under no name claiming one", "C", "A", {{"A", "A"}}, "(nor any filed one)"},
      {"a name that is no cluster's", "A", "../A", {{"A", "A"}}, "\"../A\" is not a cluster name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string server = filing("B", c.server_files);
    Outcome outcome = talk(filing(c.client, {{"B", "B"}}), "B", c.claims, server);
    ASSERT_TRUE(outcome.client_opened) << outcome.client_why;
    ASSERT_TRUE(outcome.server_opened) << outcome.server_why;
    if (*c.refusal == '\0') {
      EXPECT_EQ(outcome.claim_refusal, "");
    } else {
      EXPECT_NE(outcome.claim_refusal.find(c.refusal), std::string::npos) << outcome.claim_refusal;
    }
  }
}

// The client sends nothing to a server whose certificate is not the one filed for the cluster it
// wants, and a server takes no client that presents no certificate.
TEST_F(ClusterTls, BothSidesMustPresentTheFiledCertificate) {
  Outcome impostor = talk(filing("A", {{"B", "B"}}), "B", "A", filing("C", {{"A", "A"}}));
  EXPECT_FALSE(impostor.client_opened);
  EXPECT_NE(impostor.client_why.find("is not the one filed for B (nor any filed one)"), std::string::npos)
      << impostor.client_why;
  EXPECT_EQ(impostor.claim_refusal, "not checked");

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string server_dir = filing("B", {{"A", "A"}}), why;
  std::thread client([fd = pair[1]] {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      char byte;
      SSL_read(ssl, &byte, 1);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
  });
  std::unique_ptr<cluster_tls::Channel> channel = cluster_tls::open_server(pair[0], server_dir, 30, why);
  client.join();
  EXPECT_EQ(channel, nullptr);
  EXPECT_NE(why.find("the TLS handshake failed"), std::string::npos) << why;
}

// A request frame reads back whole; a frame that does not decode, or is cut, gives nothing.
TEST_F(ClusterTls, RequestFramesDecodeWholeOrNotAtAll) {
  ContextRef<QmCancelParms> parms(new QmCancelParms(0), "test");
  parms->step_list.insert(string("h.qmtest.4.0"));
  std::string frame = schedd_relay::request_frame(string("A"), string("B"), 39, string("nobody"), parms.get());
  string from, to, user;
  int code = 0;
  Element* element = nullptr;
  ASSERT_EQ(schedd_relay::read_request_frame(frame, from, to, code, user, element), 1);
  EXPECT_STREQ(from.chars(), "A");
  EXPECT_STREQ(to.chars(), "B");
  EXPECT_EQ(code, 39);
  EXPECT_STREQ(user.chars(), "nobody");
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->sub_type(), schedd_relay::request_sub_type(39));
  release_decoded(element);
  for (const std::string& bad : {std::string("not a request at all"), frame.substr(0, frame.size() / 2),
                                 std::string(frame.size(), '\xff')}) {
    element = nullptr;
    EXPECT_EQ(schedd_relay::read_request_frame(bad, from, to, code, user, element), 0);
    EXPECT_EQ(element, nullptr);
  }
}

}  // namespace
