// The specification codes that name the routed attributes of shared objects.
//
// In the item encoding every attribute travels as its code (an XDR int) followed by its value as
// an element; a context's items end with the code 0. The codes, their names, owners and element
// kinds are rows of qm/Specifications.def, the one table of them; its header lists the ranges
// kept for each owner.
#ifndef QM_SPECIFICATIONS_H
#define QM_SPECIFICATIONS_H

#include "qm/Element.h"  // QM_Specification

// What follows a code on the wire.
enum QM_ElementKind : int {
  QM_KIND_NONE = 0,
  QM_KIND_INT32,
  QM_KIND_INT64,
  QM_KIND_DOUBLE,
  QM_KIND_STRING,
  QM_KIND_ARRAY,
  QM_KIND_CONTEXT,
  QM_KIND_SEQUENCE,
};

// The named codes. A code is passed around as a QM_Specification (an int, qm/Element.h), so any
// code read from a peer is a valid value; these enumerators convert to it.
enum QM_SpecificationCode : int {
  // Ends the items of a context; not a row of the table.
  SpecEndOfItems = 0,
#define QM_SPECIFICATION(code, name, owner, kind) Spec##name = code,
#include "qm/Specifications.def"
#undef QM_SPECIFICATION
};

// The name of a code ("ContextListOption" for 5004); "UnknownSpecification" for a code without
// a row.
const char* specification_name(int code);
// The owning class of a code, or null without a row.
const char* specification_owner(int code);
// The element kind of a code; QM_KIND_NONE without a row.
QM_ElementKind specification_kind(int code);
// 1 when the code has a row.
int specification_is_known(int code);

#endif
