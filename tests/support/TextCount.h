// How often a part occurs in a text (a record file, a log): overlapping occurrences count.
#ifndef QM_TESTS_TEXTCOUNT_H
#define QM_TESTS_TEXTCOUNT_H

#include <string>

inline int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

#endif
