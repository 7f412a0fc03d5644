// qm_e2e_record: writes on standard output the bytes of one transaction record as a peer would
// send it over a stream connection (the record mark, a MUNGE-signed header of the code from this
// machine as root, the body), for the end-to-end tests that feed daemons bad records. The body is
// chosen by --body:
//   huge  a context of the sub_type whose one item is a string array claiming 0x7FFFFFFF values
//   cut   a context of the sub_type with one item and no end: the record ends inside the element
//   empty no body at all
// --sender names another sender machine in the header; --as-user signs the header as that user
// (the program becomes the user first); --unix sends the record itself over a connection to that
// Unix-domain stream socket, as that user, and waits until the daemon closes it.
//
//   qm_e2e_record --munge-socket PATH --code N --sub-type S --body huge|cut|empty
//                 [--sender NAME] [--as-user USER] [--unix PATH]
//
// Exit 0 with the bytes written (sent), 2 on a usage error, 1 when the record could not be made
// (or sent).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestProgram.h"

namespace {

constexpr int kContext = 17;
constexpr int kArray = 13;
constexpr int kString = 55;
constexpr int kItemCode = 22001;  // any specification code: the decoder reads the element first

int usage() {
  std::fprintf(stderr,
               "usage: qm_e2e_record --munge-socket PATH --code N --sub-type S --body huge|cut|empty"
               " [--sender NAME] [--as-user USER] [--unix PATH]\n");
  return 2;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Sends the bytes over a new connection to the Unix-domain stream socket and waits (a minute at
// most) until the daemon closes it.
bool send_over_unix(const std::string& path, const std::string& bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(address.sun_path)) return false;
  path.copy(address.sun_path, path.size());
  bool sent = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 && write_all(fd, bytes);
  if (sent) shutdown(fd, SHUT_WR);
  bool closed = false;
  char buffer[512];
  for (int waited = 0; sent && !closed && waited < 300; ++waited) {
    struct pollfd waiting = {fd, POLLIN, 0};
    if (poll(&waiting, 1, 200) > 0) closed = read(fd, buffer, sizeof buffer) <= 0;
  }
  close(fd);
  return sent && closed;
}

}  // namespace

int main(int argc, char** argv) {
  TestClientOptions options;
  int code = -1, sub_type = -1;
  std::string body;
  std::string sender;
  if (argc % 2 == 0) return usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (options.take(option, argv[i + 1])) continue;
    if (option == "--code") {
      code = std::atoi(argv[i + 1]);
    } else if (option == "--sub-type") {
      sub_type = std::atoi(argv[i + 1]);
    } else if (option == "--body") {
      body = argv[i + 1];
    } else if (option == "--sender") {
      sender = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (code < 0 || sub_type < 0 || (body != "huge" && body != "cut" && body != "empty")) return usage();
  if (options.port > 0) return usage();
  StderrLog stderr_log("qm_e2e_record");
  if (sender.empty()) sender = local_host_name().chars();
  if (options.become_user("qm_e2e_record") != 0) return 1;

  datum buffer{nullptr, 0};
  bool made = false;
  {
    QmStream memory(&buffer, NetStream::ENCODE);
    made = write_signed_header(memory, code, string(sender.c_str())) != 0;
    std::vector<int> words;
    if (body == "huge") words = {kContext, sub_type, kItemCode, kArray, kString, 0x7FFFFFFF};
    if (body == "cut") words = {kContext, sub_type, kItemCode, kString, 64};
    for (int word : words) made = made && memory.route(word) != 0;
    made = made && memory.endofrecord(1) != 0 && buffer.dptr != nullptr;
  }
  std::string record;
  if (made) {
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(buffer.dsize);
    for (int shift = 24; shift >= 0; shift -= 8) record += static_cast<char>((mark >> shift) & 0xFF);
    record.append(buffer.dptr, static_cast<size_t>(buffer.dsize));
  }
  std::free(buffer.dptr);
  if (!made) {
    std::fprintf(stderr, "qm_e2e_record: the record could not be made\n");
    return 1;
  }
  if (!options.unix_path.empty()) return send_over_unix(options.unix_path, record) ? 0 : 1;
  return write_all(1, record) ? 0 : 1;
}
