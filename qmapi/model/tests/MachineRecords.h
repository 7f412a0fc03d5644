// Records in memory for the model tests: encode an element into bytes, decode bytes into a new or
// a live element, and compare objects by the bytes they encode to.
#ifndef QMAPI_MODEL_TESTS_MACHINERECORDS_H
#define QMAPI_MODEL_TESTS_MACHINERECORDS_H

#include <cstdlib>
#include <string>

#include "qm/ElementKinds.h"
#include "qm/Stream.h"
#include "util/SimpleVector.h"

namespace machine_test {

// The bytes of one memory record; freed with the object.
struct Record {
  datum bytes{nullptr, 0};
  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() { std::free(bytes.dptr); }
  std::string text() const { return std::string(bytes.dptr != nullptr ? bytes.dptr : "", bytes.dsize); }
  // The first n bytes, as a record of its own for a decoding stream.
  datum prefix(int n) const { return datum{bytes.dptr, n}; }
};

// Encodes the element (with a route flag and a wanted-codes list when given); 1 on success.
inline int encode(Element* element, Record& record, unsigned int flag = 0, Vector<int>* wanted = nullptr) {
  QmStream out(&record.bytes, 0);
  out.setRouteFlag(flag);
  out.setSpecificationVector(wanted);
  Element* const sent = element;
  return out.route(sent);
}

// The bytes an element encodes to, for comparisons.
inline std::string snapshot(Element* element) {
  Record record;
  if (!encode(element, record)) return "<encode failed>";
  return record.text();
}

// Decodes into a live element (or, with target null, into a new one stored there).
inline int decode(datum bytes, Element*& target) {
  QmStream in(&bytes, 1);
  return Element::route_decode(in, target);
}

// The values of an array element.
template <class T>
SimpleVector<T> values_of(Element* element) {
  SimpleVector<T> values(0, 5);
  if (element != nullptr) element->to_vector(values);
  return values;
}

inline std::string joined(const SimpleVector<string>& words) {
  std::string out;
  for (int i = 0; i < words.size(); ++i) out += (i > 0 ? " " : "") + std::string(words[i].chars());
  return out;
}

inline std::string joined(const SimpleVector<int>& numbers) {
  std::string out;
  for (int i = 0; i < numbers.size(); ++i) out += (i > 0 ? " " : "") + std::to_string(numbers[i]);
  return out;
}

inline Element* string_array(std::initializer_list<const char*> words) {
  SimpleVector<string> values(0, 5);
  for (const char* word : words) values.insert(word);
  return Element::allocate_array(55, values);
}

inline Element* int_array(std::initializer_list<int> numbers) {
  SimpleVector<int> values(0, 5);
  for (int number : numbers) values.insert(number);
  return Element::allocate_array(29, values);
}

}  // namespace machine_test

#endif
