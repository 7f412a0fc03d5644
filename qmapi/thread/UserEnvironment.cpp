/*
 * Replaces the calling process with a program whose environment is built afresh from the user's
 * password entry, the caller's marked entries and QMILL_CONFIG. It returns only on failure, with
 * -1 and errno set.
 */
#include "qm/UserEnvironment.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int qmsetpenv(const char* user, int option, const char* const* environment, char* const* arguments) {
  (void)option;
  if (arguments == nullptr || arguments[0] == nullptr || user == nullptr || *user == '\0') {
    errno = EINVAL;
    return -1;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    errno = ENOENT;
    return -1;
  }
  // No identity is switched here: real and effective uid must already be the user's, so root
  // naming another user gets EPERM.
  if (getuid() != found->pw_uid || geteuid() != found->pw_uid) {
    errno = EPERM;
    return -1;
  }
  std::vector<std::string> values = {
      std::string("HOME=") + found->pw_dir,   std::string("USER=") + found->pw_name,
      std::string("LOGNAME=") + found->pw_name, std::string("SHELL=") + found->pw_shell,
      "PATH=/bin:/usr/bin",
  };
  int after_marker = 0;
  // Entries count only after the marker: "A=1", "USRENVIRON:", "B=2" adds just B=2.
  for (const char* const* item = environment; item != nullptr && *item != nullptr; ++item) {
    if (after_marker) {
      values.emplace_back(*item);
    } else if (std::strcmp(*item, "USRENVIRON:") == 0) {
      after_marker = 1;
    }
  }
  const char* config = std::getenv("QMILL_CONFIG");
  if (config != nullptr) values.push_back(std::string("QMILL_CONFIG=") + config);
  std::vector<char*> pointers;
  // Collected once values is complete, because a later push_back could move the strings and leave
  // these pointers dangling.
  for (std::string& value : values) pointers.push_back(value.data());
  pointers.push_back(nullptr);
  execve(arguments[0], arguments, pointers.data());
  return -1;
}
