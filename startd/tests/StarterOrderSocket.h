// A stand-in for a starter's order endpoint in the test process (whose process id is then the
// step's starter pid): a Unix listener that reads each transaction's header and keeps the codes.
#ifndef QM_STARTD_TESTS_STARTERORDERSOCKET_H
#define QM_STARTD_TESTS_STARTERORDERSOCKET_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qm/FileDesc.h"
#include "qm/Stream.h"
#include "qm/TransActionHeader.h"

inline int listen_at(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A stand-in for the starter's order socket: it reads each transaction's header and keeps the
// codes until the queue's end of transmission (code 0).
class OrderSocket {
 public:
  explicit OrderSocket(const std::string& path) : listener_(listen_at(path)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~OrderSocket() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::vector<int> codes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return codes_;
  }

 private:
  void serve() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      QmStream stream(new FileDesc(fd));
      stream.decode();
      for (;;) {
        TransActionHeader header;
        if (!stream.skiprecord() || !header.route(stream)) break;
        std::lock_guard<std::mutex> hold(mutex_);
        codes_.push_back(header.code());
        if (header.code() == 0) break;
      }
    }
  }
  int listener_;
  std::mutex mutex_;
  std::vector<int> codes_;
  std::thread thread_;
};

#endif
