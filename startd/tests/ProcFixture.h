// Fixture /proc trees for the process table: one "<root>/<pid>/stat" per process, in the kernel's
// layout (52 fields: pid, "(command)", state, parent, ... times in clock ticks at fields 13 to 16,
// swaps at 35). Shared by the process table's tests and the usage benchmark.
#ifndef QM_STARTD_TESTS_PROCFIXTURE_H
#define QM_STARTD_TESTS_PROCFIXTURE_H

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

struct FixtureProcess {
  int pid = 0;
  int ppid = 0;
  std::string command = "sleep";
  char state = 'S';
  int utime = 0;
  int stime = 0;
  int cutime = 0;
  int cstime = 0;
  unsigned long minflt = 0;
  unsigned long majflt = 0;
  // Fewer fields make a stat line the walk refuses.
  int fields = 52;
};

inline std::string fixture_stat_line(const FixtureProcess& p) {
  std::vector<std::string> fields(static_cast<size_t>(p.fields < 2 ? 2 : p.fields), "0");
  fields[0] = std::to_string(p.pid);
  fields[1] = "(" + p.command + ")";
  auto put = [&fields](size_t index, const std::string& value) {
    if (index < fields.size()) fields[index] = value;
  };
  put(2, std::string(1, p.state));
  put(3, std::to_string(p.ppid));
  put(9, std::to_string(p.minflt));
  put(11, std::to_string(p.majflt));
  put(13, std::to_string(p.utime));
  put(14, std::to_string(p.stime));
  put(15, std::to_string(p.cutime));
  put(16, std::to_string(p.cstime));
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i == 0 ? "" : " ") + fields[i];
  return line + "\n";
}

// Writes the process's directory and stat file below root (which must exist).
inline void write_fixture_process(const std::string& root, const FixtureProcess& p) {
  std::string directory = root + "/" + std::to_string(p.pid);
  mkdir(directory.c_str(), 0755);
  std::ofstream(directory + "/stat") << fixture_stat_line(p);
}

#endif
