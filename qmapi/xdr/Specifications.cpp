/*
 * Answers lookups by numeric code in two constant tables, one of specifications and one of types.
 * Both are expanded from macro lists at compile time, and static assertions reject a list that is
 * out of order or repeats a code. The searches rely on that order, and the public functions turn a
 * missing row into a fixed fallback.
 */
#include "qm/Specifications.h"

#include "qm/SubTypes.h"

namespace {

struct SpecificationRow {
  int code;
  const char* name;
  const char* owner;
  QM_ElementKind kind;
};

// Each list entry becomes one row, with its name turned into text by the # operator.
constexpr SpecificationRow kSpecifications[] = {
#define QM_SPECIFICATION(code, name, owner, kind) {code, #name, owner, kind},
#include "qm/Specifications.def"
#undef QM_SPECIFICATION
};
constexpr int kSpecificationCount = sizeof(kSpecifications) / sizeof(kSpecifications[0]);

constexpr bool ascending_codes() {
  for (int i = 1; i < kSpecificationCount; ++i) {
    if (kSpecifications[i - 1].code >= kSpecifications[i].code) return false;
  }
  return true;
}
static_assert(ascending_codes(), "rows of Specifications.def must be in ascending, distinct code order");

// Binary search over the inclusive range low to high; the range is empty, and the code unknown,
// once low passes high.
const SpecificationRow* find_specification(int code) {
  int low = 0;
  int high = kSpecificationCount - 1;
  while (low <= high) {
    int middle = low + (high - low) / 2;
    int found = kSpecifications[middle].code;
    if (found == code) return &kSpecifications[middle];
    if (found < code) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return nullptr;
}

struct TypeRow {
  int code;
  const char* class_name;
  const char* keyword;
};

constexpr TypeRow kTypes[] = {
#define QM_TYPE_ROW(code, name, class_name, keyword) {code, class_name, keyword},
    QM_TYPE_TABLE(QM_TYPE_ROW)
#undef QM_TYPE_ROW
};
constexpr int kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);

constexpr bool ascending_types() {
  for (int i = 1; i < kTypeCount; ++i) {
    if (kTypes[i - 1].code >= kTypes[i].code) return false;
  }
  return true;
}
static_assert(ascending_types(), "rows of QM_TYPE_TABLE must be in ascending, distinct code order");

const TypeRow* find_type(int code) {
  for (const TypeRow& row : kTypes) {
    if (row.code == code) return &row;
    // Rows ascend, so a larger code means the wanted one is absent.
    if (row.code > code) break;
  }
  return nullptr;
}

}  // namespace

const char* specification_name(int code) {
  const SpecificationRow* row = find_specification(code);
  return row == nullptr ? "UnknownSpecification" : row->name;
}

// The fallback here is null and not a text, so callers must test it before printing.
const char* specification_owner(int code) {
  const SpecificationRow* row = find_specification(code);
  return row == nullptr ? nullptr : row->owner;
}

QM_ElementKind specification_kind(int code) {
  const SpecificationRow* row = find_specification(code);
  return row == nullptr ? QM_KIND_NONE : row->kind;
}

int specification_is_known(int code) { return find_specification(code) != nullptr ? 1 : 0; }

const char* type_to_string(int type) {
  const TypeRow* row = find_type(type);
  return row == nullptr ? "UnknownType" : row->class_name;
}

// Gives the row's keyword, where type_to_string gives its class name.
const char* enum_to_string(QM_Type type) {
  const TypeRow* row = find_type(type);
  return row == nullptr ? "unknown" : row->keyword;
}

int type_is_known(int type) { return find_type(type) != nullptr ? 1 : 0; }
