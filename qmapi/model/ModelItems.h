// The item coding the model classes share: plain fields as items, wanted-codes filtering, and the
// lists of sub-objects.
//
// A model class describes its plain fields once, in a table of rows (code, member), built with
// QM_MODEL_FIELD. The table serves all three directions: fetch(code) answers a new element with
// the field's value, do_insert(code, value) stores an element of the field's kind into it (an
// element of another kind changes nothing), and encode writes the field as its item straight onto
// the stream, in the form fetch's element would take, without making the element. A table is
// kept in ascending code order so that lookups are a binary search; an unordered table is an
// internal error found the first time the table is used.
//
// Wanted codes. With a wanted-codes list on the stream (QmStream::wants) an object writes only the
// items the list names and its identifying items (the rows marked identifying, and every
// sub-object that leads to a wanted item: one whose own codes, or its sub-objects' codes, lie in
// ranges the list touches). Without a list it writes everything.
//
// Lists of sub-objects (a step's nodes, a node's tasks ...) travel as a count item followed by one
// item per element, each holding the element as a context. A receiver clears its list when the
// count arrives and appends each element that follows, so a record decoded into a live object
// replaces the list as a whole.
#ifndef QM_QMAPI_MODEL_MODELITEMS_H
#define QM_QMAPI_MODEL_MODELITEMS_H

#include <type_traits>

#include "qm/Context.h"
#include "qm/ElementKinds.h"
#include "qm/Except.h"
#include "qm/SparseString.h"
#include "qm/Stream.h"
#include "qm/String.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

namespace model_items {

// Registers the allocation makers of every model class (once, at static initialisation) and
// answers 1. Each model class's constructor calls it, so that a program that uses any of them
// links the makers.
int makers_registered();

// --- Values and elements --------------------------------------------------------------------
Element* element_of(int value);
Element* element_of(long long value);
Element* element_of(unsigned long long value);  // travels as a signed 64-bit integer
Element* element_of(double value);
Element* element_of(const string& value);
Element* element_of(const Vector<string>& values);
Element* element_of(const Vector<int>& values);
Element* element_of(const Vector<long long>& values);
template <class E>
  requires std::is_enum_v<E>
Element* element_of(E value) {
  return element_of(static_cast<int>(value));
}

// Store the element's value into out: 1 when stored, 0 (out unchanged) when the element is null
// or of another kind.
int value_of(Element* value, int& out);
int value_of(Element* value, long long& out);
int value_of(Element* value, unsigned long long& out);
int value_of(Element* value, double& out);
int value_of(Element* value, string& out);
int value_of(Element* value, SparseString& out);  // an empty text holds no block
int value_of(Element* value, Vector<string>& out);
int value_of(Element* value, Vector<int>& out);
int value_of(Element* value, Vector<long long>& out);
template <class E>
  requires std::is_enum_v<E>
int value_of(Element* value, E& out) {
  int word = 0;
  if (!value_of(value, word)) return 0;
  out = static_cast<E>(word);
  return 1;
}

// Write the item (code, then the element in its wire form) for a value; 1 on success.
int put(QmStream& stream, int code, int value);
int put(QmStream& stream, int code, long long value);
int put(QmStream& stream, int code, unsigned long long value);
int put(QmStream& stream, int code, double value);
int put(QmStream& stream, int code, const string& value);
int put(QmStream& stream, int code, const Vector<string>& values);
int put(QmStream& stream, int code, const Vector<int>& values);
int put(QmStream& stream, int code, const Vector<long long>& values);
template <class E>
  requires std::is_enum_v<E>
int put(QmStream& stream, int code, E value) {
  return put(stream, code, static_cast<int>(value));
}
// Writes the item of a shared object (null: the null element).
int put_context(QmStream& stream, int code, Context* object);

// The entry of a name table for a value, "?" outside the table (the names are literals).
inline const char* name_of(std::initializer_list<const char*> names, int value) {
  if (value < 0 || value >= static_cast<int>(names.size())) return "?";
  return names.begin()[value];
}

// --- Field tables -----------------------------------------------------------------------------
template <class C>
struct Field {
  int code;
  bool identifying;
  Element* (*get)(C&);
  int (*set)(C&, Element*);
  int (*write)(C&, QmStream&);
};

// Aborts with the class named when the rows are not in ascending code order.
void check_ascending(const int* codes, int count, const char* owner);

template <class C>
class FieldTable {
 public:
  template <int N>
  FieldTable(const Field<C> (&rows)[N], const char* owner) : rows_(rows), count_(N) {
    int codes[N];
    for (int i = 0; i < N; ++i) codes[i] = rows[i].code;
    check_ascending(codes, N, owner);
  }

  const Field<C>* find(int code) const {
    int low = 0;
    int high = count_ - 1;
    while (low <= high) {
      int middle = low + (high - low) / 2;
      int found = rows_[middle].code;
      if (found == code) return &rows_[middle];
      if (found < code) {
        low = middle + 1;
      } else {
        high = middle - 1;
      }
    }
    return nullptr;
  }

  Element* fetch(C& object, int code) const {
    const Field<C>* row = find(code);
    return row == nullptr ? nullptr : row->get(object);
  }
  // 1 when the code is a row of the table (stored or not); 0 when it is not.
  int insert(C& object, int code, Element* value) const {
    const Field<C>* row = find(code);
    if (row == nullptr) return 0;
    row->set(object, value);
    return 1;
  }
  // Writes every row the stream wants (or that identifies the object), in code order.
  int encode(C& object, QmStream& stream) const {
    for (int i = 0; i < count_; ++i) {
      const Field<C>& row = rows_[i];
      if (!row.identifying && !stream.wants(row.code)) continue;
      if (!row.write(object, stream)) return 0;
    }
    return 1;
  }

 private:
  const Field<C>* rows_;
  int count_;
};

#define QM_MODEL_ROW(C, code, member, identifying)                                       \
  model_items::Field<C> {                                                                \
    code, identifying, [](C& object) -> Element* { return model_items::element_of(object.member); }, \
        [](C& object, Element* value) { return model_items::value_of(value, object.member); },       \
        [](C& object, QmStream& stream) { return model_items::put(stream, code, object.member); }    \
  }
#define QM_MODEL_FIELD(C, code, member) QM_MODEL_ROW(C, code, member, false)
#define QM_MODEL_ID_FIELD(C, code, member) QM_MODEL_ROW(C, code, member, true)

// --- Wanted codes -----------------------------------------------------------------------------
// A closed range of specification codes.
struct CodeRange {
  int first;
  int last;
};

// Whether the stream wants code itself or any code within the ranges (always, without a list).
int wants_any(QmStream& stream, int code, std::initializer_list<CodeRange> ranges);

// The ranges of each family of objects, for the "leads to" test of their holders.
inline constexpr CodeRange kCredentialCodes{6001, 6099};
inline constexpr CodeRange kStepListCodes{23001, 23099};
inline constexpr CodeRange kStepCodes{40001, 40999};
inline constexpr CodeRange kStatusCodes{41001, 41099};
inline constexpr CodeRange kDispatchUsageCodes{41101, 41299};
inline constexpr CodeRange kStepVarsCodes{42001, 42199};
inline constexpr CodeRange kNodeCodes{43001, 43049};
inline constexpr CodeRange kTaskCodes{43051, 43099};
inline constexpr CodeRange kTaskVarsCodes{43101, 43149};
inline constexpr CodeRange kTaskInstanceCodes{43151, 43199};
inline constexpr CodeRange kNodeMachineUsageCodes{43201, 43299};
inline constexpr CodeRange kAdapterReqCodes{44001, 44049};
inline constexpr CodeRange kResourceReqCodes{44101, 44199};
// Families with everything they hold: a status with its dispatch usage, a node with its tasks,
// machines and their usages, a step with everything it holds (the adapter codes between lie in no
// step's record and so never decide anything).
inline constexpr CodeRange kStatusTree{41001, 41299};
inline constexpr CodeRange kNodeTree{43001, 43299};
inline constexpr CodeRange kStepTree{40001, 44199};

// --- Lists of sub-objects ---------------------------------------------------------------------
// Writes the count item and one item per element (each element as a context).
template <class T>
int put_list(QmStream& stream, int count_code, int element_code, UiList<T>& list) {
  if (!put(stream, count_code, list.count())) return 0;
  UiListCursor cursor = nullptr;
  for (T* element = list.next(cursor); element != nullptr; element = list.next(cursor)) {
    if (!put_context(stream, element_code, element)) return 0;
  }
  return 1;
}

// Takes every element off the list and drops the reference the list held on it.
template <class T>
void release_list(UiList<T>& list, const char* label) {
  while (list.count() > 0) {
    T* element = list.delete_first();
    if (element != nullptr) element->rel_ref(label);
  }
}

// Appends a decoded element to the list with a reference of the list's; a value of another class
// is refused (0) and left to the caller, which frees it.
template <class T>
int append_decoded(UiList<T>& list, Element* value, const char* label) {
  auto* element = dynamic_cast<T*>(value);
  if (element == nullptr) return 0;
  element->get_ref(label);
  list.insert_last(element);
  return 1;
}

// --- Attributed lists of shared objects -----------------------------------------------------
// The model's attributed lists (a step's machines with their statuses, a node's machines with
// their usages, an instance's adapters with their usages) hold a reference on both members of
// every pair; the association records belong to the list's holder, which makes and frees them
// here.
template <class A, class B>
typename AttributedList<A, B>::AttributedAssociation* association_of(AttributedList<A, B>& list, const A* object) {
  UiListCursor cursor = nullptr;
  for (auto* association = list.next(cursor); association != nullptr; association = list.next(cursor)) {
    if (association->object == object) return association;
  }
  return nullptr;
}

template <class A, class B>
void attach(AttributedList<A, B>& list, A* object, B* attribute, const char* label) {
  auto* association = new typename AttributedList<A, B>::AttributedAssociation;
  if (object != nullptr) object->get_ref(label);
  if (attribute != nullptr) attribute->get_ref(label);
  association->object = object;
  association->attribute = attribute;
  list.insert_last(association);
}

template <class A, class B>
void release_association(typename AttributedList<A, B>::AttributedAssociation* association, const char* label) {
  if (association == nullptr) return;
  if (association->attribute != nullptr) association->attribute->rel_ref(label);
  if (association->object != nullptr) association->object->rel_ref(label);
  delete association;
}

// 1 when the object's pair was there and is gone, else 0.
template <class A, class B>
int detach(AttributedList<A, B>& list, const A* object, const char* label) {
  auto* association = association_of(list, object);
  if (association == nullptr) return 0;
  UiListCursor cursor = nullptr;
  list.delete_elem(association, cursor);
  release_association<A, B>(association, label);
  return 1;
}

template <class A, class B>
void detach_all(AttributedList<A, B>& list, const char* label) {
  while (list.count() > 0) release_association<A, B>(list.delete_first(), label);
}

}  // namespace model_items

#endif
