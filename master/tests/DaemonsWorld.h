// The master's world with its real daemons: the MasterWorld (MasterTestSupport.h) with the
// negotiator, schedd, start daemon and starter programs configured (the real ones by default, the
// recording stand-in daemon_stand_in.cpp where a case asks for it), the master's children as the
// test sees them in /proc, and the waits for them.
//
// The test target defines QM_STARTER_PROGRAM, QM_NEGOTIATOR_PROGRAM, QM_SCHEDD_PROGRAM,
// QM_STARTD_PROGRAM and QM_DAEMON_STAND_IN.
#ifndef QM_MASTER_TESTS_DAEMONSWORLD_H
#define QM_MASTER_TESTS_DAEMONSWORLD_H

#include <dirent.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "MailSink.h"
#include "MasterTestSupport.h"

namespace master_test {

inline std::string this_host() {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  return host;
}

// A child of the master: its pid and its argument vector.
struct Child {
  pid_t pid = -1;
  std::vector<std::string> argv;
  std::string command() const {
    std::string text;
    for (const std::string& word : argv) text += (text.empty() ? "" : " ") + word;
    return text;
  }
};

// The running children of the process, by argument 0.
inline std::map<std::string, Child> children_of(pid_t parent) {
  std::map<std::string, Child> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    std::string base = "/proc/" + std::string(entry->d_name);
    std::string stat = ScratchDir::read(base + "/stat");
    size_t close_at = stat.rfind(')');
    if (close_at == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_at + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    std::string raw = ScratchDir::read(base + "/cmdline");
    Child child;
    child.pid = pid;
    size_t at = 0;
    while (at < raw.size()) {
      size_t end = raw.find('\0', at);
      if (end == std::string::npos) end = raw.size();
      child.argv.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    if (!child.argv.empty()) found[child.argv[0]] = child;
  }
  closedir(proc);
  return found;
}

class DaemonsWorld : public MasterWorld {
 protected:
  void SetUp() override {
    MasterWorld::SetUp();
    for (const char* sub : {"spool", "execute", "record", "core"}) mkdir(dir_.file(sub).c_str(), 0755);
    keywords_["SPOOL"] = dir_.file("spool");
    keywords_["EXECUTE"] = dir_.file("execute");
    keywords_["STARTER"] = QM_STARTER_PROGRAM;
    keywords_["NEGOTIATOR"] = QM_NEGOTIATOR_PROGRAM;
    keywords_["SCHEDD"] = QM_SCHEDD_PROGRAM;
    keywords_["STARTD"] = QM_STARTD_PROGRAM;
    keywords_["MASTER_DEBUG"] = "D_FULLDEBUG";
    keywords_["IO_TIMEOUT"] = "10";
    keywords_["DAEMON_STOP_TIMEOUT"] = "20";
    for (const char* family : {"NEGOTIATOR", "SCHEDD", "STARTD", "STARTER", "KBDD"}) {
      keywords_[std::string(family) + "_COREDIR"] = "";
    }
    setenv("QM_STAND_IN_RECORD", dir_.file("record").c_str(), 1);
    // A daemon killed with SIGSEGV dies of it, also when built with the address sanitizer.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":handle_segv=0" : "handle_segv=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    for (const char* name : {"Qmill_schedd", "Qmill_startd", "Qmill_negotiator"}) {
      unsetenv(("QM_STAND_IN_" + std::string(name)).c_str());
    }
  }

  void TearDown() override {
    // The master's daemons, when a case left the master killed.
    for (pid_t pid : children_named("Qmill_master")) {
      for (const auto& entry : children_of(pid)) kill(entry.second.pid, SIGKILL);
    }
    MasterWorld::TearDown();
  }

  // The daemon of that name runs the stand-in.
  void stand_in(const char* keyword) { keywords_[keyword] = QM_DAEMON_STAND_IN; }
  // The schedd and the start daemon wanted, both as stand-ins.
  void both_stand_ins() {
    keywords_["SCHEDD_RUNS_HERE"] = "true";
    keywords_["STARTD_RUNS_HERE"] = "true";
    stand_in("SCHEDD");
    stand_in("STARTD");
  }
  bool runs_stand_in(const std::string& name) {
    static const std::map<std::string, std::string> keyword = {
        {"Qmill_negotiator", "NEGOTIATOR"}, {"Qmill_schedd", "SCHEDD"}, {"Qmill_startd", "STARTD"}};
    auto it = keyword.find(name);
    return it != keyword.end() && keywords_[it->second] == QM_DAEMON_STAND_IN;
  }

  // Waits until the master's children hold exactly these names, each logged as started; their pids.
  ::testing::AssertionResult wait_children(const std::vector<std::string>& names, std::map<std::string, Child>& seen) {
    bool ok = eventually([&] {
      seen = children_of(master_.pid());
      if (seen.size() != names.size()) return false;
      for (const std::string& name : names) {
        auto it = seen.find(name);
        if (it == seen.end()) return false;
        std::string pid = std::to_string(it->second.pid);
        if (log().find(name + " started, pid = " + pid + "\n") == std::string::npos) return false;
        // A stand-in is ready for signals once it has recorded its start.
        if (runs_stand_in(name) && record(name).find("start " + pid) == std::string::npos) return false;
      }
      return true;
    });
    if (ok) return ::testing::AssertionSuccess();
    std::string listed;
    for (const auto& entry : seen) listed += entry.second.command() + "\n";
    return ::testing::AssertionFailure() << "children:\n" << listed << "log:\n" << log() << "\nstderr:\n" << err();
  }

  std::string record(const std::string& name) { return ScratchDir::read(dir_.file("record/" + name)); }
  std::vector<std::string> mails() { return mails_in(dir_.file("mail")); }

  // Files in LOG whose name ends in ".temp".
  int temp_files() {
    int count = 0;
    DIR* dir = opendir(dir_.file("log").c_str());
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".temp") == 0) ++count;
    }
    closedir(dir);
    return count;
  }

  std::string comm() { return dir_.file("comm"); }
};

}  // namespace master_test

#endif
