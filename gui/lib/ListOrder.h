// The three-way orders the job and machine lists sort by (-1, 0 or 1), and the comparator type of
// their sort tables.
#ifndef QM_GUI_LISTORDER_H
#define QM_GUI_LISTORDER_H

#include <strings.h>

#include <cstring>
#include <string>

namespace list_order {

using Comparator = int (*)(const void*, const void*);

template <class T>
int ascending(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

inline int bytewise(const std::string& a, const std::string& b) {
  int order = std::strcmp(a.c_str(), b.c_str());
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

inline int caseless(const std::string& a, const std::string& b) {
  int order = strcasecmp(a.c_str(), b.c_str());
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace list_order

#endif
