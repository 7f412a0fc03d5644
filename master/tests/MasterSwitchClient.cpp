// A sender of the master's small transactions for the tests: one record of the code over one TCP
// connection with a MUNGE credential of this process (or of the --as-user user), the header's
// sender machine and protocol version as given, to this machine or to the --host machine.
//
//   qm_master_switch_client --port N [--host MACHINE] [--munge-socket PATH] [--as-user NAME] --code C
//                           [--sender MACHINE] [--version V] [--name TEXT] [--value N]
// The body is --name as a string, then --value as an int, each only when given (36: both; 67: the
// name or nothing; 121: nothing). For 51 the answer is read and printed as "<code> <value>" lines
// for 17038 and 17080 and "4001" at its end. Exit status 0 when the record went out (and for 51
// the answer came), 1 when not, 2 for bad options.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "TestProgram.h"
#include "TestSockets.h"
#include "qm/Element.h"
#include "qm/FileDesc.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/Stream.h"
#include "qm/TransActionHeader.h"
#include "qm/Version.h"

namespace {

const int kSchedTypeCode = 51;

// Reads the answer to 51 and prints it: 1, or 0 when it did not come whole.
int print_sched_type_answer(QmStream& stream) {
  stream.decode();
  if (!stream.skiprecord()) return 0;
  for (;;) {
    int code = 0;
    if (!stream.route(code)) return 0;
    if (code == 4001) {
      printf("4001\n");
      return 1;
    }
    Element* value = nullptr;
    if (!Element::route_decode(stream, value) || value == nullptr) return 0;
    int number = 0;
    int ok = value->to_int(number);
    value->deallocate();
    if (!ok) return 0;
    printf("%d %d\n", code, number);
  }
}

// A TCP connection to the port of the machine (its first address that takes it), or -1.
int connect_to_host(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd >= 0 && connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  TestClientOptions options;
  int code = -1;
  int version = QM_PROTOCOL_VERSION;
  std::string sender;
  std::string host;
  const char* name = nullptr;
  const char* value = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (options.take(option, argv[i + 1])) continue;
    if (option == "--code") {
      code = atoi(argv[i + 1]);
    } else if (option == "--version") {
      version = atoi(argv[i + 1]);
    } else if (option == "--host") {
      host = argv[i + 1];
    } else if (option == "--sender") {
      sender = argv[i + 1];
    } else if (option == "--name") {
      name = argv[i + 1];
    } else if (option == "--value") {
      value = argv[i + 1];
    } else {
      return 2;
    }
  }
  if (code < 0 || options.port <= 0 || (argc - 1) % 2 != 0) return 2;
  if (options.become_user("qm_master_switch_client") != 0) return 1;
  int fd = host.empty() ? test_sockets::connect_tcp(options.port) : connect_to_host(host, options.port);
  if (fd < 0) return 1;
  QmStream stream(new FileDesc(fd));
  if (!write_signed_header(stream, code, sender.empty() ? local_host_name() : string(sender.c_str()), version)) return 1;
  if (name != nullptr) {
    string text = name;
    if (!stream.route(text)) return 1;
  }
  if (value != nullptr) {
    int number = atoi(value);
    if (!stream.route(number)) return 1;
  }
  if (!stream.endofrecord(1)) return 1;
  if (code == kSchedTypeCode) return print_sched_type_answer(stream) ? 0 : 1;
  return 0;
}
