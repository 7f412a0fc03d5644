// The item coding of QmRunpolicy and QmRunclass (a machine's item 25034).
#include "qm/ContextAlloc.h"
#include "qm/ElementKinds.h"
#include "qm/Runpolicy.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"

namespace {

// Kinds 29 and 25 are the integer ones. For any other element, out is not touched, so the
// do_insert callers, which ignore the result, keep the value they had.
int int_of(Element* value, int& out) {
  if (value == nullptr || (value->type() != 29 && value->type() != 25)) return 0;
  return value->to_int(out);
}

// A decoded policy or class is made empty; the items fill it.
bool register_makers() {
  register_context_alloc(QM_TYPE_RUNPOLICY, []() -> Context* { return new QmRunpolicy; });
  register_context_alloc(QM_TYPE_RUNCLASS, []() -> Context* { return new QmRunclass("", 0); });
  return true;
}

// The initialiser runs for its side effect: it registers both makers during static initialisation,
// so no explicit set-up call is needed.
const bool makers = register_makers();

}  // namespace

// --- QmRunclass ---------------------------------------------------------------------------------

int QmRunclass::encode(QmStream& stream) {
  // Each code listed here has a case in fetch and one in do_insert; a new item needs all three.
  // The first item that cannot be routed ends the encoding with 0.
  for (int code : {SpecRunclassName, SpecRunclassInitiators, SpecRunclassFlags, SpecRunclassStartersInUse,
                   SpecRunclassStepIds}) {
    if (!route_variable(stream, code)) return 0;
  }
  return makers ? 1 : 0;
}

Element* QmRunclass::fetch(QM_Specification code) {
  switch (code) {
    case SpecRunclassName: return Element::allocate_string(name_);
    case SpecRunclassInitiators: return Element::allocate_int(initiators_);
    case SpecRunclassFlags: return Element::allocate_int(flags_);
    case SpecRunclassStartersInUse: return Element::allocate_int(starters_in_use_);
    // 55 is the string kind, the same one do_insert checks before it accepts the array.
    case SpecRunclassStepIds: return Element::allocate_array(55, step_ids_);
    default: return nullptr;
  }
}

// An element of the wrong kind is passed over with 1 and leaves the field unchanged, so one odd
// item does not fail the decoding of the class.
int QmRunclass::do_insert(QM_Specification code, Element* value) {
  switch (code) {
    case SpecRunclassName:
      if (value != nullptr && value->type() == 55) value->to_string(name_);
      return 1;
    case SpecRunclassInitiators: int_of(value, initiators_); return 1;
    case SpecRunclassFlags: int_of(value, flags_); return 1;
    case SpecRunclassStartersInUse: int_of(value, starters_in_use_); return 1;
    case SpecRunclassStepIds: {
      auto* array = dynamic_cast<ElementArray*>(value);
      if (array == nullptr || array->element_type() != 55) return 1;
      // The ids are converted into a temporary vector, so that a failed conversion keeps the ids
      // already held.
      Vector<string> ids(0, 5);
      if (array->to_vector(ids)) step_ids_ = ids;
      return 1;
    }
    default: return 1;  // an item of a later edition is skipped
  }
}

// --- QmRunpolicy --------------------------------------------------------------------------------

int QmRunpolicy::encode(QmStream& stream) {
  // The class count has to go last of these and before the classes: the receiver empties its list
  // when the count arrives, and would otherwise drop classes it had just taken in.
  for (int code : {SpecRunpolicyMaxStarters, SpecRunpolicyPrestartedStarters, SpecRunpolicyStartersInUse,
                   SpecRunpolicyClassCount}) {
    if (!route_variable(stream, code)) return 0;
  }
  UiList<QmRunclass>::cursor_t cursor = nullptr;
  while (QmRunclass* runclass = runclasses_.next(cursor)) {
    // Each class travels as this code followed by the object itself, not through fetch, which
    // therefore has no case for it.
    int code = SpecRunpolicyClass;
    Element* element = runclass;
    if (!stream.route(code) || !stream.route(element)) return 0;
  }
  return 1;
}

Element* QmRunpolicy::fetch(QM_Specification code) {
  switch (code) {
    case SpecRunpolicyMaxStarters: return Element::allocate_int(max_starters_);
    case SpecRunpolicyPrestartedStarters: return Element::allocate_int(prestarted_starters_);
    case SpecRunpolicyStartersInUse: return Element::allocate_int(starters_in_use_);
    case SpecRunpolicyClassCount: return Element::allocate_int(runclasses_.count());
    default: return nullptr;
  }
}

int QmRunpolicy::do_insert(QM_Specification code, Element* value) {
  switch (code) {
    case SpecRunpolicyMaxStarters: int_of(value, max_starters_); return 1;
    case SpecRunpolicyPrestartedStarters: int_of(value, prestarted_starters_); return 1;
    case SpecRunpolicyStartersInUse: int_of(value, starters_in_use_); return 1;
    // The count starts the list: the classes that follow replace the ones held.
    case SpecRunpolicyClassCount:
      while (QmRunclass* held = runclasses_.delete_first()) delete held;
      return 1;
    case SpecRunpolicyClass: {
      // The decoded class is shared and goes with its decoding; the policy keeps a copy.
      auto* arrived = dynamic_cast<QmRunclass*>(value);
      // Unlike the plain items, a class that did not decode is an error.
      if (arrived == nullptr) return 0;
      // replica() carries the flags, starters in use and step ids along; appending sets the copy's
      // link to this policy.
      append_runclass_list(arrived->replica());
      return 1;
    }
    default: return 1;
  }
}

// The expressions are not among the encoded items. Here both policies come to point at the same
// constant Expr objects, which live until the last holder lets go.
void QmRunpolicy::share_expressions(const QmRunpolicy& other) {
  set_expressions(other.start_, other.suspend_, other.continue_, other.vacate_, other.kill_);
}
