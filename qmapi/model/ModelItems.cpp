/*
 * Converts plain values to typed elements and back, and writes the same values straight onto a
 * stream as coded items. Each value type has one kind number (29 int, 25 64-bit integer, 26
 * double, 55 string), and the element and stream paths have to agree on it. The last functions
 * check the order of field tables and decide whether a wanted-codes list touches an object.
 */
#include "ModelItems.h"

namespace model_items {

namespace {

template <class T>
Element* array_of(int element_type, const Vector<T>& values) {
  return Element::allocate_array(element_type, const_cast<Vector<T>&>(values));
}

template <class T>
int vector_of(Element* value, int element_type, Vector<T>& out) {
  // The cast also gives null for a null value, so that case needs no test of its own.
  auto* array = dynamic_cast<ElementArray*>(value);
  if (array == nullptr || array->element_type() != element_type) return 0;
  // Filled separately so that a failed conversion leaves out unchanged.
  Vector<T> read(0, 5);
  if (!array->to_vector(read)) return 0;
  out = read;
  return 1;
}

int put_code(QmStream& stream, int code, int type) { return stream.route(code) && stream.route(type); }

// Order on the stream: code, 13 in the place where a scalar has its kind, element kind, count,
// values. The ints 4 and 9 under code 100 go out as 100, 13, 29, 2, 4, 9. An empty vector ends
// after the count 0.
template <class T>
int put_values(QmStream& stream, int code, int element_type, const Vector<T>& values) {
  int count = values.size();
  if (!put_code(stream, code, 13) || !stream.route(element_type) || !stream.route(count)) return 0;
  for (int i = 0; i < count; ++i) {
    T value = values[i];
    if (!stream.route(value)) return 0;
  }
  return 1;
}

}  // namespace

Element* element_of(int value) { return Element::allocate_int(value); }
Element* element_of(long long value) { return Element::allocate_int64(value); }
// Values above the signed maximum turn negative and value_of turns them back: 18446744073709551615
// is held as -1.
Element* element_of(unsigned long long value) { return Element::allocate_int64(static_cast<long long>(value)); }
Element* element_of(double value) { return Element::allocate_float(value); }
Element* element_of(const string& value) { return Element::allocate_string(value); }
Element* element_of(const Vector<string>& values) { return array_of(55, values); }
Element* element_of(const Vector<int>& values) { return array_of(29, values); }
Element* element_of(const Vector<long long>& values) { return array_of(25, values); }

// Both integer kinds are accepted, while a floating element is refused rather than cut to a whole
// number.
int value_of(Element* value, int& out) {
  if (value == nullptr || (value->type() != 29 && value->type() != 25)) return 0;
  return value->to_int(out);
}

int value_of(Element* value, long long& out) {
  if (value == nullptr || (value->type() != 29 && value->type() != 25)) return 0;
  return value->to_int64(out);
}

int value_of(Element* value, unsigned long long& out) {
  long long word = 0;
  if (!value_of(value, word)) return 0;
  out = static_cast<unsigned long long>(word);
  return 1;
}

// Integer elements are accepted here as well, so a double field can be set from a whole number.
int value_of(Element* value, double& out) {
  if (value == nullptr || (value->type() != 26 && value->type() != 29 && value->type() != 25)) return 0;
  return value->to_float(out);
}

int value_of(Element* value, string& out) {
  if (value == nullptr || value->type() != 55) return 0;
  value->to_string(out);
  return 1;
}

int value_of(Element* value, SparseString& out) {
  string text;
  if (!value_of(value, text)) return 0;
  out = static_cast<string&&>(text);
  return 1;
}

int value_of(Element* value, Vector<string>& out) { return vector_of(value, 55, out); }
int value_of(Element* value, Vector<int>& out) { return vector_of(value, 29, out); }
int value_of(Element* value, Vector<long long>& out) { return vector_of(value, 25, out); }

int put(QmStream& stream, int code, int value) { return put_code(stream, code, 29) && stream.route(value); }

int put(QmStream& stream, int code, long long value) { return put_code(stream, code, 25) && stream.route(value); }

int put(QmStream& stream, int code, unsigned long long value) {
  // Goes through the signed overload so that the item carries kind 25, as the element form does.
  return put(stream, code, static_cast<long long>(value));
}

int put(QmStream& stream, int code, double value) { return put_code(stream, code, 26) && stream.route(value); }

int put(QmStream& stream, int code, const string& value) {
  if (!put_code(stream, code, 55)) return 0;
  string text = value;
  return stream.route(text);
}

int put(QmStream& stream, int code, const Vector<string>& values) { return put_values(stream, code, 55, values); }
int put(QmStream& stream, int code, const Vector<int>& values) { return put_values(stream, code, 29, values); }
int put(QmStream& stream, int code, const Vector<long long>& values) { return put_values(stream, code, 25, values); }

// Unlike the scalar items, no kind number is written here; after the code, route gets the object
// as an Element pointer, which may be null.
int put_context(QmStream& stream, int code, Context* object) {
  if (!stream.route(code)) return 0;
  Element* element = object;
  return stream.route(element);
}

void check_ascending(const int* codes, int count, const char* owner) {
  for (int i = 1; i < count; ++i) {
    // Equal neighbours are refused too, since a binary search could reach only one of them: codes
    // 10, 20, 20 raise the error at 20. Tables of one row pass.
    if (codes[i - 1] >= codes[i]) {
      QM_EXCEPT("The item table of %s is not in ascending code order at %d.", owner, codes[i]);
    }
  }
}

// No list means everything is wanted, but an empty list wants nothing. If the list holds just
// 43060, an object with code 40010 and the range 43001 to 43299 answers 1, because something below
// it is wanted. Both range ends count as inside.
int wants_any(QmStream& stream, int code, std::initializer_list<CodeRange> ranges) {
  Vector<int>* wanted = stream.specificationVector();
  if (wanted == nullptr) return 1;
  for (int i = 0; i < wanted->size(); ++i) {
    int item = (*wanted)[i];
    if (item == code) return 1;
    for (const CodeRange& range : ranges) {
      if (item >= range.first && item <= range.last) return 1;
    }
  }
  return 0;
}

}  // namespace model_items
