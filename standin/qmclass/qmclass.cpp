// qmclass: the classes of the administration file (the configuration of QMILL_CONFIG), in the
// forms the graphical interface's builder reads (docs/design.md, "Class query command").
//
//   qmclass                 a heading line, then one line per class
//   qmclass -l [CLASS...]   per class (every class without names): a line of "=", the line
//                           "                Name: CLASS", then one line per key of its section
//
// The classes are the [class NAME] sections but "default", in file order; a key line is shown as
// the section has it ("key = value" becomes "key: value", right-aligned like the name). A class
// that is not configured is named on standard error and the exit code is 1; a bad command line
// prints the usage on standard error and exits 1; an unreadable configuration exits 1.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "qm/Cluster.h"
#include "qm/Config.h"

namespace {

struct ClassSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;
};

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The [class ...] sections of the file, in order; false when the file cannot be read.
bool read_classes(const std::string& path, std::vector<ClassSection>& classes) {
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  ClassSection* current = nullptr;
  while (std::getline(file, line)) {
    std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[') {
      current = nullptr;
      size_t close = text.find(']');
      if (close == std::string::npos) continue;
      std::string inside = trim(text.substr(1, close - 1));
      size_t blank = inside.find_first_of(" \t");
      if (blank == std::string::npos || inside.substr(0, blank) != "class") continue;
      std::string name = trim(inside.substr(blank + 1));
      if (name.empty() || name == "default") continue;
      classes.push_back({name, {}});
      current = &classes.back();
      continue;
    }
    if (current == nullptr) continue;
    size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    current->keys.emplace_back(trim(text.substr(0, equals)), trim(text.substr(equals + 1)));
  }
  return true;
}

void print_long(const ClassSection& section) {
  std::printf("==================== Class %s ====================\n", section.name.c_str());
  std::printf("%20s: %s\n", "Name", section.name.c_str());
  for (const auto& [key, value] : section.keys) std::printf("%20s: %s\n", key.c_str(), value.c_str());
  std::printf("\n");
}

int usage() {
  std::fputs("Usage: qmclass [-l [class ...]]\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool long_form = argc > 1 && std::strcmp(argv[1], "-l") == 0;
  if (argc > 1 && !long_form) return usage();
  if (config("qmclass", 0) != 0 || QmConfig::this_cluster == nullptr) {
    std::fputs("qmclass: the configuration cannot be read.\n", stderr);
    return 1;
  }
  std::string path = QmConfig::this_cluster->admin_file().chars();
  std::vector<ClassSection> classes;
  if (!read_classes(path, classes)) {
    std::fprintf(stderr, "qmclass: cannot read the administration file %s.\n", path.c_str());
    return 1;
  }
  if (!long_form) {
    std::printf("Name\n");
    for (const ClassSection& section : classes) std::printf("%s\n", section.name.c_str());
    return 0;
  }
  if (argc == 2) {
    for (const ClassSection& section : classes) print_long(section);
    return 0;
  }
  int code = 0;
  for (int i = 2; i < argc; i++) {
    bool found = false;
    for (const ClassSection& section : classes) {
      if (section.name == argv[i]) {
        print_long(section);
        found = true;
      }
    }
    if (!found) {
      std::fprintf(stderr, "qmclass: the class %s is not configured.\n", argv[i]);
      code = 1;
    }
  }
  return code;
}
