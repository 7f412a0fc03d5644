// Texts of records and logs in tests: how often a part occurs (overlapping occurrences count), and
// whether parts occur in a given order.
#ifndef QM_TESTS_TEXTCOUNT_H
#define QM_TESTS_TEXTCOUNT_H

#include <string>
#include <vector>

inline int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The index of the first part that does not follow the parts before it in the text (each is
// searched from the end of the one before), or -1 when all of them do.
inline int first_out_of_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t found = text.find(parts[i], at);
    if (found == std::string::npos) return static_cast<int>(i);
    at = found + parts[i].size();
  }
  return -1;
}

#endif
