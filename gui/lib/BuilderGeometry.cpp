// The task geometry check of the builder, shared by the Nodes window's setter and the reader of
// job command files: "{(0,3) (1,2)}" lists every task id from 0 to the number of tasks less one
// exactly once, in parenthesised groups.
#include <cstring>
#include <set>
#include <string>

#include "Builder.h"

namespace {

// Checks a geometry string in two passes and stores it in the current step if it holds. The first
// pass checks the parentheses and counts the ids, and the second uses that count as the limit for
// each id. The setter runs the check with messages on, while a caller passing quiet gets just the
// result.
constexpr int kSet = 33;

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Returns 0 for a valid or empty text and -1 at the first fault found.
int build_check_geometry(BuilderProc* /*step*/, const char* text, int quiet) {
  if (text == nullptr || *text == '\0') return 0;
  // In quiet mode neither the dialog nor found_errors is touched, so the return value is the sole
  // sign of a fault.
  auto fault = [quiet](int number, const char* fallback, int largest = 0) {
    if (!quiet) {
      builder_raise("nodes");
      builder_dialogue("error", "error", builder_format(kSet, number, fallback, largest));
      found_errors = 1;
    }
    return -1;
  };
  const std::string whole(text);
  const size_t open = whole.find_first_not_of(" \t");
  if (open == std::string::npos) return fault(246, "4076-166 For Task Geometry, task ID(s) have to be specified.");
  if (whole[open] != '{') return fault(247, "4076-167 For Task Geometry, the expression must start with a \"{\".");
  // Takes the first closing brace, so a second one counts as extra text and is refused below.
  const size_t close = whole.find('}', open + 1);
  if (close == std::string::npos) return fault(248, "4076-168 For Task Geometry, the expression must end with a \"}\".");
  if (whole.find_first_not_of(" \t", close + 1) != std::string::npos) {
    return fault(249, "4076-169 For Task Geometry, extra character(s) are found after \"}\".");
  }
  const std::string inside = whole.substr(open + 1, close - open - 1);

  // The groups' shape first: parentheses that pair and do not nest, commas only inside a group.
  bool in_group = false;
  int groups = 0, tasks = 0;
  // Each comma or closing parenthesis ends one id, so "(0,3) (1,2)" counts 4 tasks in 2 groups.
  // Blank ids are counted as well and rejected in the second pass.
  for (char c : inside) {
    if (c == '(') {
      if (in_group) return fault(250, "4076-170 For Task Geometry, left parenthesis cannot be nested.");
      in_group = true;
    } else if (c == ')' || c == ',') {
      if (!in_group) return fault(251, "4076-171 For Task Geometry, expected \"(\", but another character is encountered.");
      if (c == ')') {
        in_group = false;
        ++groups;
      }
      ++tasks;
    }
  }
  if (in_group) {
    return fault(252, "4076-172 For Task Geometry, \"(\" is encountered without a corresponding \")\".");
  }
  if (groups == 0 || tasks == 0) {
    return fault(253, "4076-173 For Task Geometry, task ID(s) have to be specified within parentheses.");
  }

  // Then the ids of each group: unsigned integers below the number of tasks, none twice.
  const size_t last_close = inside.rfind(')');
  std::set<long long> seen;
  long long largest = -1;
  size_t at = 0;
  while (at <= last_close) {
    while (at < inside.size() && blank(inside[at])) ++at;
    if (at >= inside.size() || inside[at] != '(') {
      return fault(253, "4076-173 For Task Geometry, task ID(s) have to be specified within parentheses.");
    }
    ++at;
    for (;;) {
      // The first pass proved that each group is closed, so a separator is found here.
      const size_t end = inside.find_first_of(",)", at);
      std::string id = inside.substr(at, end - at);
      const size_t first = id.find_first_not_of(" \t");
      id = first == std::string::npos ? std::string() : id.substr(first, id.find_last_not_of(" \t") - first + 1);
      if (id.empty()) {
        return fault(254, "4076-174 For Task Geometry, the specification of task ID(s) within the parentheses is not valid.");
      }
      // Nine digits at most keep the number within an int, which the message's cast below needs.
      if (id.find_first_not_of("0123456789") != std::string::npos || id.size() > 9) {
        return fault(255, "4076-175 For Task Geometry, a task ID has to be an unsigned integer.");
      }
      const long long value = std::stoll(id);
      if (value > largest) largest = value;
      // As many distinct ids as tasks, all below that number, must cover 0 to tasks - 1, so no
      // search for gaps is needed. "(0,3)" has 2 tasks, and 3 is reported as an incomplete range 0
      // - 3.
      if (value >= tasks) {
        return fault(256, "4076-176 For Task Geometry, the range of task IDs (0 - %1$d) is not complete.",
                     static_cast<int>(largest));
      }
      if (!seen.insert(value).second) return fault(257, "4076-177 For Task Geometry, duplicate task IDs are specified.");
      at = end + 1;
      if (inside[end] == ')') break;
    }
  }
  if (inside.find_first_not_of(" \t", last_close + 1) != std::string::npos) {
    return fault(258, "4076-178 For Task Geometry, a non-blank character is found between \")\" and \"}\".");
  }
  return 0;
}

void cmdSetTaskGeometry(const char* text) {
  // A faulty text leaves the earlier geometry in place.
  if (build_check_geometry(BuilderProcs, text, 0) != 0) return;
  if (text == nullptr || *text == '\0') {
    BuilderProcs->task_geometry.reset();
    return;
  }
  set_string(BuilderProcs->task_geometry, text);
}
