// The central manager's steps as `qm_e2e_query steps` lists them: per step a line "step <id> state
// <state> dispatch <time> machines <name>,... wait <id>,...", then "message <text>" (line breaks
// as "\n"). Header-only; shared by the road tests that follow steps through the scheduler.
#ifndef QM_TESTS_E2E_STEPQUERY_H
#define QM_TESTS_E2E_STEPQUERY_H

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace e2e {

struct QueriedStep {
  std::string state;
  long dispatch = 0;
  std::string machines;
  std::string wait;  // the preempt wait list
  std::string message;
};

// The steps of the query's output by id; malformed lines are passed over.
inline std::map<std::string, QueriedStep> parse_queried_steps(const std::string& out) {
  std::map<std::string, QueriedStep> steps;
  std::istringstream lines(out);
  std::string current;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("step ", 0) == 0) {
      const size_t state_at = line.find(" state ");
      const size_t dispatch_at = line.find(" dispatch ");
      const size_t machines_at = line.find(" machines ");
      const size_t wait_at = line.find(" wait ");
      if (state_at == std::string::npos || dispatch_at == std::string::npos || machines_at == std::string::npos ||
          wait_at == std::string::npos) {
        continue;
      }
      current = line.substr(5, state_at - 5);
      QueriedStep& step = steps[current];
      step.state = line.substr(state_at + 7, dispatch_at - state_at - 7);
      step.dispatch = std::atol(line.c_str() + dispatch_at + 10);
      step.machines = line.substr(machines_at + 10, wait_at - machines_at - 10);
      step.wait = line.substr(wait_at + 6);
    } else if (line.rfind("message ", 0) == 0 && !current.empty()) {
      steps[current].message = line.substr(8);
    }
  }
  return steps;
}

}  // namespace e2e

#endif
