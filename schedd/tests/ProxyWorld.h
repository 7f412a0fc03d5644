// A scratch installation of qmuserproxy for the tests and the benchmark that drive it as root for
// the user nobody: bin/ with a copy of the program (every parent searchable by nobody), the
// configuration naming it (QMILL_CONFIG is set to it), an administration file with nobody's
// default class "small", and work/, a directory of nobody's (mode 0700). Header-only.
#ifndef QM_SCHEDD_TESTS_PROXYWORLD_H
#define QM_SCHEDD_TESTS_PROXYWORLD_H

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "UserProxyClient.h"

class ProxyWorld {
 public:
  explicit ProxyWorld(const std::string& program = QM_USERPROXY) {
    chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(dir_.file("bin"));
    chmod(dir_.file("bin").c_str(), 0755);
    std::filesystem::copy_file(program, bin_program());
    chmod(bin_program().c_str(), 0755);
    std::string admin = dir_.write("Qmill_admin", "[class small]\n[class default]\n[user nobody]\ndefault_class = small\n[user default]\n");
    config_ = dir_.write("Qmill_config", "BIN = " + dir_.file("bin") + "\nADMIN_FILE = " + admin + "\nIO_TIMEOUT = 20\n");
    chmod(admin.c_str(), 0644);
    chmod(config_.c_str(), 0644);
    setenv("QMILL_CONFIG", config_.c_str(), 1);
    struct passwd* nobody = getpwnam("nobody");
    owner_.uid = nobody->pw_uid;
    owner_.gid = nobody->pw_gid;
    std::filesystem::create_directories(work());
    chown(work().c_str(), owner_.uid, owner_.gid);
    chmod(work().c_str(), 0700);
  }
  std::string bin_program() const { return dir_.file("bin/qmuserproxy"); }
  std::string work() const { return dir_.file("work"); }
  std::string work(const std::string& name) const { return work() + "/" + name; }
  const UserProxyClient::Owner& owner() const { return owner_; }
  UserProxyClient client() const { return UserProxyClient(dir_.file("bin"), 20); }
  // A file of nobody's in work/.
  std::string owned(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    std::string path = dir_.write("work/" + name, text);
    chown(path.c_str(), owner_.uid, owner_.gid);
    chmod(path.c_str(), mode);
    return path;
  }
  // The names in work/ (temporary files left behind show here).
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(work())) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  ScratchDir dir_;
  std::string config_;
  UserProxyClient::Owner owner_;
};

#endif
