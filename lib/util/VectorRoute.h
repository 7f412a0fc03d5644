// The wire form of Vector<T>: Vector<T>::route_size and Vector<T>::route.
//
// A vector travels as its count (XDR int), its increment (XDR int), then its count elements in
// index order: int with xdr_int, unsigned int with xdr_u_int, unsigned long long (and long long)
// as 8 bytes big-endian, double as an XDR double, string as its length and bytes, an enumeration
// as an int, an object pointer as an element (QmStream::route(Element* const&)), any other class
// through its own route(QmStream&).
//
// Decoding is bounded: a count below 0 or above QM_MAX_WIRE_COUNT, or above what a memory or
// datagram record still holds, is refused before anything is allocated; an increment below 1
// becomes 5 and one above QM_MAX_WIRE_COUNT becomes QM_MAX_WIRE_COUNT, so that a peer cannot
// make the vector unable to grow or make its next growth huge. A failed decode leaves the vector
// empty (count and capacity 0) with what it had read freed. A vector of object pointers is routed
// for sending only: on a decoding stream route answers 0 at once and allocates nothing.
//
// Every stream operation used here is virtual, so a program that never routes a vector needs
// nothing of the stream library. Included at the end of util/SimpleVector.h.
#ifndef QM_UTIL_VECTORROUTE_H
#define QM_UTIL_VECTORROUTE_H

#include <type_traits>

#include "qm/Stream.h"
#include "util/SimpleVector.h"

namespace vector_route {

inline int item(QmStream& stream, int& value) { return stream.route(value); }
inline int item(QmStream& stream, unsigned int& value) { return stream.route(value); }
inline int item(QmStream& stream, long long& value) { return stream.route(value); }
inline int item(QmStream& stream, unsigned long long& value) { return stream.route(value); }
inline int item(QmStream& stream, double& value) { return stream.route(value); }
inline int item(QmStream& stream, string& value) { return stream.route(value); }

template <class P>
int item(QmStream& stream, P*& pointer) {
  Element* const element = pointer;
  return stream.route(element);
}

template <class T>
int item(QmStream& stream, T& value) {
  if constexpr (std::is_enum_v<T>) {
    int word = static_cast<int>(value);
    if (!stream.route(word)) return 0;
    value = static_cast<T>(word);
    return 1;
  } else {
    static_assert(std::is_class_v<T>, "Vector<T> has no wire form for this element type");
    return value.route(stream);
  }
}

// The fewest bytes one element takes on the wire.
template <class T>
constexpr int min_wire_bytes() {
  if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, unsigned long long> || std::is_same_v<T, double>) {
    return 8;
  } else {
    return 4;
  }
}

}  // namespace vector_route

template <class T>
int Vector<T>::route_size(QmStream& stream) {
  int count = this->count_;
  if (!stream.route(count)) return 0;
  if (count < 0) return 0;
  if (stream.isDecoding()) {
    if (count > QM_MAX_WIRE_COUNT || !stream.can_hold(count, vector_route::min_wire_bytes<T>())) return 0;
    T* slots = nullptr;
    if (count > 0) {
      slots = vector_detail::allocate_slots<T>(count);
      if (slots == nullptr) return 0;
    }
    this->clear();
    this->array_ = slots;
    this->capacity_ = count;
    this->count_ = count;
  }
  int increment = this->increment_;
  if (!stream.route(increment)) return 0;
  if (stream.isDecoding()) {
    if (increment < 1) increment = 5;
    if (increment > QM_MAX_WIRE_COUNT) increment = QM_MAX_WIRE_COUNT;
    this->increment_ = increment;
  }
  return 1;
}

template <class T>
int Vector<T>::route(QmStream& stream) {
  if constexpr (std::is_pointer_v<T>) {
    if (stream.isDecoding()) return 0;
  }
  int ok = route_size(stream);
  for (int i = 0; ok && i < this->count_; ++i) ok = vector_route::item(stream, this->array_[i]);
  if (!ok && stream.isDecoding()) this->clear();
  return ok;
}

#endif
