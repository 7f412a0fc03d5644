// The sub_types that make an object through a registered maker (Context::allocate_context), in
// code order: the element target's second way in and its seeds use the same list.
#ifndef QM_FUZZ_TARGETS_OBJECTKINDS_H
#define QM_FUZZ_TARGETS_OBJECTKINDS_H

#include <vector>

#include "qm/Context.h"
#include "qm/SubTypes.h"

namespace fuzz_kinds {

inline const std::vector<int>& object_kinds() {
  static const std::vector<int> kinds = [] {
    std::vector<int> found;
    for (int sub_type = 0; sub_type < 256; ++sub_type) {
      if (sub_type == QM_TYPE_CONTEXT) continue;  // a plain Context: the first way in makes those
      Context* object = Context::allocate_context(sub_type);
      if (object == nullptr) continue;
      found.push_back(sub_type);
      object->get_ref("fuzz");
      object->rel_ref("fuzz");
    }
    return found;
  }();
  return kinds;
}

// The byte that picks the kind in the element target's input.
inline int kind_byte(int index) { return index + 1; }

}  // namespace fuzz_kinds

#endif
