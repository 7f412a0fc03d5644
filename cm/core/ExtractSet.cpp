// ExtractSet: a list-valued attribute walked member by member as text.
#include "ExtractSet.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qm/Context.h"
#include "qm/ElementKinds.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

// Resolves a trimmed attribute name to a list and converts its members to text on demand. The kept
// list and a position are the state shared by the calls: find_set replaces both, find_next
// advances the position, and release resets them. Without a successful find_set, find_next returns
// null.
ExtractSet::~ExtractSet() { release(); }

void ExtractSet::release() {
  if (list_ != nullptr) list_->deallocate();
  list_ = nullptr;
  next_ = 0;
}

int ExtractSet::find_set(char* expr, Context* context) {
  // Runs before the checks, so a failed call does not leave the previous list in place.
  release();
  if (expr == nullptr || context == nullptr) return -1;
  // The attribute name, without the blanks around it.
  const char* begin = expr;
  while (*begin != '\0' && isspace(static_cast<unsigned char>(*begin))) ++begin;
  const char* end = begin + strlen(begin);
  while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) --end;
  // A name of blanks alone ends here; "  Pool " goes on as "Pool".
  if (end == begin) return -1;
  std::string name(begin, end);
  Element* value = context->fetch(name.c_str());
  if (value == nullptr) return -1;
  if (value->type() != 13) {
    // The fetched value is given back here because the set keeps lists only.
    value->deallocate();
    return -1;
  }
  list_ = static_cast<ElementArray*>(value);
  return 0;
}

char* ExtractSet::find_next() {
  if (list_ == nullptr || next_ >= list_->count()) return nullptr;
  int i = next_++;
  char number[64];
  switch (list_->element_type()) {
    case 26:
      snprintf(number, sizeof number, "%f", static_cast<SimpleVector<double>&>(list_->values())[i]);
      return strdup(number);
    case 25:
      snprintf(number, sizeof number, "%lld", static_cast<SimpleVector<long long>&>(list_->values())[i]);
      return strdup(number);
    case 55:
      return strdup(static_cast<SimpleVector<string>&>(list_->values())[i].chars());
    // Any other element type is read as a list of int.
    default:
      snprintf(number, sizeof number, "%d", static_cast<SimpleVector<int>&>(list_->values())[i]);
      return strdup(number);
  }
}
