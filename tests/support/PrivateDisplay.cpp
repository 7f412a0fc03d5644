// The private X display of a test (PrivateDisplay.h).
#include "PrivateDisplay.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "PrivateNamespaces.h"
#include "Waiting.h"

namespace {

const char kSocketDirectory[] = "/tmp/.X11-unix";
const char kKeymapDirectory[] = "/var/lib/xkb";

std::string host_name() {
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

PrivateDisplay::PrivateDisplay() {
  if (geteuid() != 0) {
    error_ = "the private display needs root";
    return;
  }
  // Never the machine's own mounts or network: only inside the namespaces unshare made.
  error_ = test_namespaces::not_private({"mnt", "net"});
  if (!error_.empty()) return;
  if (run({"/usr/sbin/ip", "link", "set", "lo", "up"}) != 0) {
    error_ = "ip link set lo up failed";
    return;
  }
  // The mount point lies in the machine's own /tmp: when the test makes it, it makes it as an X
  // server would (writable by all, sticky), whatever the umask.
  if (mkdir(kSocketDirectory, 01777) == 0) chmod(kSocketDirectory, 01777);
  if (mount("tmpfs", kSocketDirectory, "tmpfs", 0, "mode=1777") != 0) {
    error_ = std::string("tmpfs on ") + kSocketDirectory + ": " + strerror(errno);
    return;
  }
  // The server compiles its keymap into a file named by its display: every private ":0" would
  // write the same file of the machine's directory, and parallel servers would break each other's.
  if (access(kKeymapDirectory, F_OK) == 0 && mount("tmpfs", kKeymapDirectory, "tmpfs", 0, "mode=0755") != 0) {
    error_ = std::string("tmpfs on ") + kKeymapDirectory + ": " + strerror(errno);
    return;
  }
  std::string name = host_name();
  std::string short_name = name.substr(0, name.find('.'));
  std::string hosts = dir_.write("hosts", "127.0.0.1 " + name + (short_name != name ? " " + short_name : "") +
                                              " localhost\n::1 localhost\n");
  chmod(hosts.c_str(), 0644);
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::string("hosts file over /etc/hosts: ") + strerror(errno);
    return;
  }
  setenv("DISPLAY", ":0", 1);
}

PrivateDisplay::~PrivateDisplay() {
  if (server_.running()) {
    resume();
    stop();
  }
}

int PrivateDisplay::run(const std::vector<std::string>& argv) const {
  TestProcess process;
  std::string why;
  if (process.start(argv, dir_.file("tool.out"), dir_.file("tool.err"), why) != 0) return -1;
  int status = process.wait(30000);
  if (status == -1) {
    process.stop(SIGKILL, 5000);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PrivateDisplay::answers() const { return run({"/usr/bin/xdpyinfo", "-display", ":0"}) == 0; }

int PrivateDisplay::input(int x, int y) const {
  return run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y)});
}

bool PrivateDisplay::start(const std::vector<std::string>& extra_arguments) {
  if (!ok()) return false;
  std::vector<std::string> argv = {"/usr/bin/Xvfb", ":0", "-nolock", "-nolisten", "tcp", "-noreset"};
  argv.insert(argv.end(), extra_arguments.begin(), extra_arguments.end());
  std::string why;
  if (server_.start(argv, "", dir_.file("Xvfb.err"), why) != 0) {
    error_ = "Xvfb: " + why;
    return false;
  }
  bool ended = false;
  bool up = eventually(
      [&] {
        if (server_.wait(0) != -1) {
          ended = true;
          return true;
        }
        return answers();
      },
      std::chrono::seconds(60));
  if (up && !ended) return true;
  error_ = "Xvfb did not answer: " + ScratchDir::read(dir_.file("Xvfb.err"));
  return false;
}

void PrivateDisplay::stop() {
  if (server_.running()) server_.stop(SIGTERM, 30000);
}

void PrivateDisplay::kill_server() {
  if (server_.running()) server_.stop(SIGKILL, 30000);
}

void PrivateDisplay::pause() { server_.signal(SIGSTOP); }
void PrivateDisplay::resume() { server_.signal(SIGCONT); }
