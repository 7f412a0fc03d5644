// Growable arrays: GenericVector, SimpleVector<T>, Vector<T> and VectorArray<T>.
//
// Writing through operator[] grows the array on demand: an index at or beyond the capacity
// reallocates it to that index plus the increment, so callers fill arrays by index without sizing
// them first. Growth is linear (never geometric). An increment below 1 forbids growth: resize
// answers -1 and operator[] hands out the last slot, whose element the caller then overwrites.
// Callers rely on that, so it stays.
//
// An array owns its slot array and, for class types, the element objects in it; it never deletes
// what a pointer element points to. Slots of scalar and pointer types are not initialised; slots
// of class types are default-constructed. Slots between the count and the capacity keep whatever
// they held last. On reallocation plain elements (numbers, pointers) move in one block (realloc);
// class elements are moved into default-constructed slots.
//
// Indexing an array that has no slot at all (capacity 0, growth impossible or failed) is an
// internal error: the process ends through the fatal-error routine with this file's position.
//
// The arrays carry no lock: each is guarded by the lock of the object that holds it.
#ifndef QM_UTIL_SIMPLEVECTOR_H
#define QM_UTIL_SIMPLEVECTOR_H

#include <climits>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "qm/CText.h"
#include "qm/Except.h"
#include "qm/String.h"

class QmStream;

// The small virtual interface of every array, so that streams and owners can treat arrays of any
// element type alike.
class GenericVector {
 public:
  virtual ~GenericVector() = default;
  virtual int size() const = 0;
  // The base sends and receives nothing.
  virtual int route(QmStream&) { return 1; }
  // Hands this array's storage over to target, which must be an array of the same element type.
  virtual void assign(GenericVector* target) = 0;
};

namespace vector_detail {

// The search operations' notion of "equal": texts by their characters, everything else by ==
// (pointers by address).
template <class T>
inline bool elements_equal(const T& left, const T& right) {
  return left == right;
}
inline bool elements_equal(const string& left, const string& right) {
  return strcmpx(left.chars(), right.chars()) == 0;
}

// A new slot array of n slots (n >= 1), class elements default-constructed; null when the memory
// is not there.
// Plain elements (numbers, pointers) live in malloc'd blocks, so that growth can hand the block
// to realloc, which extends it in place or moves its pages instead of copying element by element.
template <class T>
inline constexpr bool plain_slots =
    std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>;

// Class elements that hold no pointer into themselves may be moved as bytes; their arrays grow by
// realloc too. Such arrays keep their slot count in a header before the first slot, as new[] does.
template <class T>
inline constexpr bool relocatable_slots = std::is_same_v<T, string>;

struct alignas(std::max_align_t) SlotHeader {
  int slots;
};

template <class T>
T* slots_after(SlotHeader* header) {
  return reinterpret_cast<T*>(header + 1);
}
template <class T>
SlotHeader* header_before(T* array) {
  return reinterpret_cast<SlotHeader*>(array) - 1;
}

template <class T>
T* allocate_slots(int n) {
  if constexpr (plain_slots<T>) {
    return static_cast<T*>(std::malloc(sizeof(T) * static_cast<size_t>(n)));
  } else if constexpr (relocatable_slots<T>) {
    void* block = std::malloc(sizeof(SlotHeader) + sizeof(T) * static_cast<size_t>(n));
    if (block == nullptr) return nullptr;
    auto* header = new (block) SlotHeader{n};
    T* array = slots_after<T>(header);
    for (int i = 0; i < n; ++i) new (array + i) T();
    return array;
  } else {
    return new (std::nothrow) T[n];
  }
}

template <class T>
void free_slots(T* array) {
  if constexpr (plain_slots<T>) {
    std::free(array);
  } else if constexpr (relocatable_slots<T>) {
    if (array == nullptr) return;
    SlotHeader* header = header_before(array);
    for (int i = 0; i < header->slots; ++i) array[i].~T();
    std::free(header);
  } else {
    delete[] array;
  }
}

template <class T>
void copy_slots(T* to, const T* from, int n) {
  if (n <= 0) return;
  if constexpr (std::is_trivially_copyable_v<T>) {
    std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), sizeof(T) * n);
  } else {
    for (int i = 0; i < n; ++i) to[i] = from[i];
  }
}

// Grows array (count elements in use) to capacity slots; null, with array untouched, when the
// memory is not there. Class elements are moved, not copied.
template <class T>
T* grow_slots(T* array, int count, int capacity) {
  if constexpr (plain_slots<T>) {
    return static_cast<T*>(std::realloc(array, sizeof(T) * static_cast<size_t>(capacity)));
  } else if constexpr (relocatable_slots<T>) {
    if (array == nullptr) return allocate_slots<T>(capacity);
    SlotHeader* old_header = header_before(array);
    int old_slots = old_header->slots;
    void* block = std::realloc(static_cast<void*>(old_header),
                               sizeof(SlotHeader) + sizeof(T) * static_cast<size_t>(capacity));
    if (block == nullptr) return nullptr;
    auto* header = static_cast<SlotHeader*>(block);
    T* grown = slots_after<T>(header);
    for (int i = old_slots; i < capacity; ++i) new (grown + i) T();
    header->slots = capacity;
    return grown;
  } else {
    T* grown = allocate_slots<T>(capacity);
    if (grown == nullptr) return nullptr;
    for (int i = 0; i < count; ++i) grown[i] = static_cast<T&&>(array[i]);
    delete[] array;
    return grown;
  }
}

[[noreturn]] inline void no_slot(int index) {
  QM_EXCEPT("Index %d into an array that has no slot.", index);
}

// The growth rule shared by SimpleVector and VectorArray, on their fields.
template <class T>
int resize(T*& array, int& capacity, int& count, int increment, int n) {
  if (n < 0) return -1;
  if (n < capacity) {
    count = n;
    return n;
  }
  if (increment < 1) return -1;
  long long wanted = static_cast<long long>(n) + increment;
  if (wanted > INT_MAX) return -1;
  T* grown = grow_slots(array, count, static_cast<int>(wanted));
  if (grown == nullptr) return -1;
  array = grown;
  capacity = static_cast<int>(wanted);
  count = n;
  return n;
}

// operator[] that writes: grows to reach i, or falls back to the last slot when it may not.
template <class T>
T& writable_slot(T*& array, int& capacity, int& count, int increment, int i) {
  if (i < 0) {
    if (capacity < 1) no_slot(i);
    return array[0];
  }
  if (i >= capacity) {
    if (resize(array, capacity, count, increment, i) < 0) {
      if (capacity < 1) no_slot(i);
      return array[capacity - 1];
    }
  }
  if (i >= count) count = i + 1;
  return array[i];
}

}  // namespace vector_detail

template <class T>
class SimpleVector : public GenericVector {
 public:
  // capacity = size, count 0; the usual arguments are (0, 5).
  explicit SimpleVector(int size = 0, int increment = 5) : capacity_(0), count_(0), increment_(increment) {
    if (size <= 0) return;
    array_ = vector_detail::allocate_slots<T>(size);
    if (array_ == nullptr) QM_EXCEPT("No memory for an array of %d slots.", size);
    capacity_ = size;
  }
  SimpleVector(const SimpleVector& other) : GenericVector() { copy_from(other); }
  ~SimpleVector() override { clear(); }

  // Copies capacity, count and increment, and the first count elements; the own array goes.
  SimpleVector& operator=(const SimpleVector& other) {
    if (&other == this) return *this;
    T* old = array_;
    copy_from(other);
    vector_detail::free_slots(old);
    return *this;
  }

  // Slot i, growing the array (and the count) to reach it. i < 0 gives slot 0 and changes
  // nothing; when growth is not allowed or fails, the last slot, count unchanged.
  T& operator[](int i) { return vector_detail::writable_slot(array_, capacity_, count_, increment_, i); }
  // Never grows and never changes the count: i < 0 or i >= capacity gives slot 0, otherwise
  // slot i (also between count and capacity).
  const T& operator[](int i) const {
    if (capacity_ < 1) vector_detail::no_slot(i);
    if (i < 0 || i >= capacity_) return array_[0];
    return array_[i];
  }

  // n < capacity only moves the count; otherwise reallocates to n + increment slots. Answers n,
  // or -1 (nothing changed) for n < 0, forbidden growth, a size beyond the int range or no memory.
  int resize(int n) { return vector_detail::resize(array_, capacity_, count_, increment_, n); }

  // Stores the value at index count (with operator[]'s growth); answers that index.
  int insert(T value) {
    int index = count_;
    (*this)[index] = static_cast<T&&>(value);
    return index;
  }
  // Appends other's elements in order, growing once to the final size.
  SimpleVector& insert(const SimpleVector& other) {
    int base = size();
    int added = other.size();
    if (added <= 0) return *this;
    long long last = static_cast<long long>(base) + added - 1;
    if (last > INT_MAX) return *this;
    // Grow before reading other, which may be this very array.
    (*this)[static_cast<int>(last)];
    for (int k = added - 1; k >= 0; --k) (*this)[base + k] = other[k];
    return *this;
  }

  // Releases the slot array (class elements are destroyed, pointed-to objects are not).
  void clear() {
    vector_detail::free_slots(array_);
    array_ = nullptr;
    capacity_ = 0;
    count_ = 0;
  }

  int size() const override { return count_; }

  void assign(GenericVector* target) override {
    auto* to = dynamic_cast<SimpleVector*>(target);
    if (to == nullptr) QM_EXCEPT("An array's storage handed to an array of another type.");
    if (to == this) return;
    if (to->array_ != nullptr) to->clear();
    to->capacity_ = capacity_;
    to->count_ = count_;
    to->increment_ = increment_;
    to->array_ = array_;
    array_ = nullptr;
    capacity_ = 0;
    count_ = 0;
  }

  // The first index from start on whose element matches value: with cmp null when equal,
  // otherwise when cmp(value, element) is 0. -1 when none matches (also for a negative start).
  int locate(T value, int start = 0, int (*cmp)(const T&, const T&) = nullptr) const {
    if (start < 0) return -1;
    for (int i = start; i < count_; ++i) {
      if (matches(value, array_[i], cmp)) return i;
    }
    return -1;
  }
  // 1 when some element matches value by locate's rule.
  int find(T value, int (*cmp)(const T&, const T&) = nullptr) const {
    return locate(static_cast<T&&>(value), 0, cmp) >= 0 ? 1 : 0;
  }
  // 1 when some element of this array is found in other with the same compare function.
  int find(const SimpleVector& other, int (*cmp)(const T&, const T&) = nullptr) const {
    for (int i = 0; i < count_; ++i) {
      if (other.find(array_[i], cmp)) return 1;
    }
    return 0;
  }

  // 1 when both hold the same count of equal elements in the same order.
  int operator==(const SimpleVector& other) const {
    if (count_ != other.count_) return 0;
    for (int i = 0; i < count_; ++i) {
      if (!vector_detail::elements_equal(array_[i], other.array_[i])) return 0;
    }
    return 1;
  }

  // Removes element i keeping the order; the old last slot keeps a copy of the old last element.
  // -1 (nothing changed) when i is not an element's index.
  int remove(int i) {
    if (count_ < 1 || i < 0 || i >= count_) return -1;
    --count_;
    for (int k = i; k < count_; ++k) array_[k] = array_[k + 1];
    return 0;
  }
  // Removes element i by moving the last element into its place; the order is not kept.
  int fast_remove(int i) {
    if (count_ < 1 || i < 0 || i >= count_) return -1;
    --count_;
    if (i < count_) array_[i] = array_[count_];
    return 0;
  }

 protected:
  int capacity_;
  int count_;
  int increment_;
  T* array_ = nullptr;

 private:
  static bool matches(const T& value, const T& element, int (*cmp)(const T&, const T&)) {
    if (cmp == nullptr) return vector_detail::elements_equal(value, element);
    return cmp(value, element) == 0;
  }
  // Takes other's sizes and a copy of its elements; the caller disposes of the old array.
  void copy_from(const SimpleVector& other) {
    capacity_ = other.capacity_;
    count_ = other.count_;
    increment_ = other.increment_;
    array_ = nullptr;
    if (capacity_ < 1) return;
    array_ = vector_detail::allocate_slots<T>(capacity_);
    if (array_ == nullptr) QM_EXCEPT("No memory for an array of %d slots.", capacity_);
    vector_detail::copy_slots(array_, other.array_, count_);
  }
};

// A SimpleVector that sends and receives itself over a QmStream.
template <class T>
class Vector : public SimpleVector<T> {
 public:
  explicit Vector(int size = 0, int increment = 5) : SimpleVector<T>(size, increment) {}
  Vector(const Vector& other) = default;
  Vector& operator=(const Vector& other) = default;
  ~Vector() override = default;

  // --- Routing ---------------------------------------------------------------------------------
  // The wire form and its decoding limits are in util/VectorRoute.h (included at the end of this
  // header), which defines these two.
  // Routes the count and the increment (on decode: a fresh array of count slots).
  int route_size(QmStream& stream);
  // route_size, then the count elements in index order; 1 when all went, 0 at the first failure.
  int route(QmStream& stream) override;
};

// The same fields and growth rule as SimpleVector without a virtual table. It has no destructor
// that frees the slots and copies share them: its owner calls clear().
template <class T>
class VectorArray {
 public:
  VectorArray(int size, int increment) : capacity_(0), count_(0), increment_(increment) {
    if (size <= 0) return;
    array_ = vector_detail::allocate_slots<T>(size);
    if (array_ == nullptr) QM_EXCEPT("No memory for an array of %d slots.", size);
    capacity_ = size;
  }

  T& operator[](int i) { return vector_detail::writable_slot(array_, capacity_, count_, increment_, i); }
  int resize(int n) { return vector_detail::resize(array_, capacity_, count_, increment_, n); }
  int insert(T value) {
    int index = count_;
    (*this)[index] = static_cast<T&&>(value);
    return index;
  }
  int count() const { return count_; }
  void clear() {
    vector_detail::free_slots(array_);
    array_ = nullptr;
    capacity_ = 0;
    count_ = 0;
  }

 protected:
  int capacity_;
  int count_;
  int increment_;
  T* array_ = nullptr;
};

// The routing members of Vector<T>.
#include "util/VectorRoute.h"

#endif
