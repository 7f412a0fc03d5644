// qmhcctl: sends one event to the cluster-technology stand-in (libhc_mc.so) of a scenario file,
// as a datagram on "<scenario file>.events". The stand-in takes it only from root (the kernel's
// credentials of the sender).
//
//   qmhcctl SCENARIO config-changed
//   qmhcctl SCENARIO opstate NAME STATE
//   qmhcctl SCENARIO error CODE [TEXT...]
//   qmhcctl SCENARIO dispatch-fail N
//
// Exit status 0 when the datagram was sent, 1 when it could not be, 2 for bad arguments.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: qmhcctl SCENARIO (config-changed | opstate NAME STATE | error CODE [TEXT...] | "
               "dispatch-fail N)\n");
  return 2;
}

bool is_number(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string what = argv[2];
  std::string message;
  if (what == "config-changed" && argc == 3) {
    message = "ConfigChanged";
  } else if (what == "opstate" && argc == 5 && is_number(argv[4])) {
    message = std::string("OpState ") + argv[3] + " " + argv[4];
  } else if (what == "error" && argc >= 4 && is_number(argv[3])) {
    message = std::string("Error ") + argv[3];
    for (int i = 4; i < argc; ++i) message += std::string(" ") + argv[i];
  } else if (what == "dispatch-fail" && argc == 4 && is_number(argv[3])) {
    message = std::string("Fail ") + argv[3];
  } else {
    return usage();
  }
  std::string path = std::string(argv[1]) + ".events";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "qmhcctl: %s: the path is too long\n", path.c_str());
    return 1;
  }
  std::strcpy(address.sun_path, path.c_str());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    std::fprintf(stderr, "qmhcctl: cannot send to %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return 1;
  }
  close(fd);
  return 0;
}
