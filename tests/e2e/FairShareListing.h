// What the fair-share road tests read of qmfs's display.
#ifndef QM_TESTS_E2E_FAIRSHARELISTING_H
#define QM_TESTS_E2E_FAIRSHARELISTING_H

#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// The entry lines of qmfs's display (those after the dash line).
inline std::vector<std::string> fair_share_entry_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  bool after_dashes = false;
  for (std::string line; std::getline(in, line);) {
    if (after_dashes) lines.push_back(line);
    if (line == "-------------------- ----- ---------------- -----------") after_dashes = true;
  }
  return lines;
}

}  // namespace e2e

#endif
