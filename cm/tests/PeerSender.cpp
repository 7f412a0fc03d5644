// The schedd stand-in's sending side (PeerSender.h).
#include "PeerSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "PeerJobs.h"
#include "TestUser.h"
#include "qm/FileDesc.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/Stream.h"
#include "qm/TransActionHeader.h"

namespace peer_sender {
namespace {

// A TCP connection to the port on the loopback address, or -1.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool route_hex(QmStream& stream, const std::string& hex) {
  if (hex.empty()) return true;
  if (hex.size() % 2 != 0) return false;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  datum raw{const_cast<char*>(bytes.data()), static_cast<int>(bytes.size())};
  return stream.route(&raw) != 0;
}

// The header of a record, with a credential when credential is true.
bool route_header(QmStream& stream, const Request& request, int code, bool credential) {
  TransActionHeader header;
  header.version = request.version;
  header.route_flag = compose_route_flag(SENDER_SCHEDD, 0, code);
  header.sender = request.sender.empty() ? local_host_name() : string(request.sender.c_str());
  header.sender_kind = SENDER_SCHEDD;
  header.issue_time = static_cast<long long>(time(nullptr));
  if (credential) {
    string error;
    if (MungeCredential::encode(header.signed_fields(), 0, header.credential, error) != 0) {
      fprintf(stderr, "qm_order_peer: no credential: %s\n", error.chars());
      return false;
    }
  }
  stream.encode();
  return header.route(stream) != 0;
}

bool route_body(QmStream& stream, const Request& request) {
  if (request.has_jobs) {
    std::string host = request.sender.empty() ? std::string(local_host_name().chars()) : request.sender;
    if (request.end_element) {
      if (!peer_jobs::route_job_list(stream, request.jobs, host)) return false;
    } else {
      std::vector<Job*> jobs;
      bool ok = peer_jobs::make_jobs(request.jobs, host, jobs);
      for (size_t i = 0; ok && i < jobs.size(); ++i) {
        Element* element = jobs[i];
        ok = stream.route(element) != 0;
      }
      peer_jobs::release_jobs(jobs);
      if (!ok) return false;
    }
  }
  for (const Field& field : request.fields) {
    if (field.is_string) {
      string text(field.text.c_str());
      if (!stream.route(text)) return false;
    } else {
      int value = field.value;
      if (!stream.route(value)) return false;
    }
  }
  return route_hex(stream, request.hex);
}

int usage() {
  fprintf(stderr,
          "usage: qm_order_peer --send --port N [--munge-socket PATH] [--as-user NAME] [--sender NAME] "
          "[--version V] --code C [--jobs TEXT] [--no-end] [--string S]... [--int N]... [--hex BYTES] "
          "[--no-reply]\n");
  return 2;
}

}  // namespace

int send(const Request& request, int& answer) {
  int fd = connect_loopback(request.port);
  if (fd < 0) return -1;
  QmStream stream(new FileDesc(fd));
  if (!route_header(stream, request, request.code, true) || !route_body(stream, request) || !stream.endofrecord(1)) {
    return -1;
  }
  int result = 1;
  if (request.reply) {
    stream.decode();
    result = stream.skiprecord() && stream.route(answer) ? 1 : 0;
  }
  // The end of the connection's transactions; the central manager closes once it has run them.
  if (result == 1 && route_header(stream, request, 0, false) && stream.endofrecord(1)) {
    stream.decode();
    while (stream.skiprecord()) {
    }
  }
  return result;
}

bool wanted(int argc, char** argv) { return argc > 1 && strcmp(argv[1], "--send") == 0; }

int run(int argc, char** argv) {
  Request request;
  std::string as_user;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--no-end") {
      request.end_element = false;
      continue;
    }
    if (option == "--no-reply") {
      request.reply = false;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (option == "--port") {
      request.port = atoi(value);
    } else if (option == "--munge-socket") {
      MungeCredential::set_socket(value);
    } else if (option == "--as-user") {
      as_user = value;
    } else if (option == "--sender") {
      request.sender = value;
    } else if (option == "--version") {
      request.version = atoi(value);
    } else if (option == "--code") {
      request.code = atoi(value);
    } else if (option == "--jobs") {
      request.has_jobs = true;
      request.jobs = value;
    } else if (option == "--string") {
      request.fields.push_back(Field{true, value, 0});
    } else if (option == "--int") {
      request.fields.push_back(Field{false, "", atoi(value)});
    } else if (option == "--hex") {
      request.hex = value;
    } else {
      return usage();
    }
  }
  if (request.port <= 0 || request.code < 0) return usage();
  if (request.code == 22 || request.code == 24 || request.code == 27) request.reply = false;
  if (!as_user.empty() && become_test_user(as_user) != 0) {
    fprintf(stderr, "qm_order_peer: cannot become user %s\n", as_user.c_str());
    return 2;
  }
  int answer = 0;
  int result = send(request, answer);
  if (result < 0) return 3;
  if (request.reply) printf(result == 1 ? "answer %d\n" : "no answer\n", answer);
  fflush(stdout);
  return result == 1 ? 0 : 1;
}

int answer_send_all_jobs(QmStream& stream) {
  const char* sender = getenv("QM_ORDER_PEER_SENDER");
  std::string host = sender != nullptr ? std::string(sender) : std::string(local_host_name().chars());
  // A transaction to send first, once: the file holds its code and goes when it was read.
  const char* before = getenv("QM_ORDER_PEER_BEFORE_JOBS_FILE");
  const char* cm_port = getenv("QM_ORDER_PEER_CM_PORT");
  if (before != nullptr && cm_port != nullptr) {
    std::ifstream in(before);
    int code = 0;
    if (in >> code) {
      unlink(before);
      Request request;
      request.port = atoi(cm_port);
      request.code = code;
      request.sender = host;
      request.reply = false;
      int ignored = 0;
      send(request, ignored);
    }
  }
  std::string jobs;
  if (const char* file = getenv("QM_ORDER_PEER_JOBS_FILE")) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    jobs = text.str();
    while (!jobs.empty() && (jobs.back() == '\n' || jobs.back() == ' ')) jobs.pop_back();
  }
  stream.encode();
  return peer_jobs::route_job_list(stream, jobs, host) && stream.endofrecord(1) ? 1 : 0;
}

}  // namespace peer_sender
