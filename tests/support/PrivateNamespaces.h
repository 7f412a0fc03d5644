// Whether the test process runs in namespaces of its own (`unshare --mount --net`, qm_test's
// NAMESPACE), before it mounts over a path of the machine (/etc/hosts, /var/opt, the X server's
// directories) or changes its network. Process 1 alone is not enough to compare with: in a
// container or a sandbox the shell that started the test may have namespaces other than process
// 1's, and a mount made there would change that shell's every process. unshare executes the test
// in its own place, so under CTest the parent is the runner, outside the test's namespaces; run
// straight from a shell, the parent shares them and the test refuses.
#ifndef QM_TESTS_SUPPORT_PRIVATENAMESPACES_H
#define QM_TESTS_SUPPORT_PRIVATENAMESPACES_H

#include <unistd.h>

#include <initializer_list>
#include <string>

namespace test_namespaces {

// The namespace of a kind ("mnt", "net") of a process ("self", a pid), as /proc shows it; empty
// when it cannot be read.
inline std::string of(const std::string& process, const char* kind) {
  char target[128] = {0};
  const std::string link = "/proc/" + process + "/ns/" + kind;
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

// Empty when every kind is the test's own; else why not.
inline std::string not_private(std::initializer_list<const char*> kinds) {
  const std::string parent = std::to_string(getppid());
  for (const char* kind : kinds) {
    const std::string own = of("self", kind);
    if (own.empty() || own == of("1", kind) || own == of(parent, kind)) {
      return std::string("not in a private ") + kind + " namespace (run under unshare --mount --net)";
    }
  }
  return "";
}

}  // namespace test_namespaces

#endif  // QM_TESTS_SUPPORT_PRIVATENAMESPACES_H
