// Small templates over standard containers and the system's lists: the text form of a container
// for debug logs, stepping through combinations, a conditional for-each, a member-function functor
// for list traversals, and the routable base of standard containers.
//
// None of them locks anything; the holder of the container guards it.
#ifndef QM_UTIL_CONTAINERUTIL_H
#define QM_UTIL_CONTAINERUTIL_H

#include <iterator>

#include "qm/String.h"

class QmStream;

// A standard container C of T* that can be routed. Routing in this base sends and receives
// nothing and succeeds (1); a derived container that carries data replaces it. The container
// holds the pointers only: it never deletes the objects.
template <class C, class T>
class RoutableContainerBase : public C {
 public:
  virtual ~RoutableContainerBase() = default;
  virtual int route(QmStream&) { return 1; }
};

// Each element in order, in decimal, each followed by one blank; empty for an empty container.
template <class C>
string cntr_string(const C& container) {
  string text;
  for (const auto& element : container) {
    text += string(element);
    text += " ";
  }
  return text;
}

// Each element's text (its operator string()) in order, each followed by one blank. A null
// element is written "NULL", so that a log line never dereferences a missing element.
template <class C>
string cntr_ptr_string(const C& container) {
  string text;
  for (const auto& element : container) {
    if (element == nullptr)
      text += "NULL";
    else
      text += element->operator string();
    text += " ";
  }
  return text;
}

// Orders pointers by the objects they point to (the objects' own less-than), for sorting a
// container of pointers.
template <class T>
struct BinPtrPred {
  bool operator()(const T* a, const T* b) const { return *a < *b; }
};

// Calls fn on every element from first up to last, in order, for which pred holds; returns fn.
template <class Iterator, class Predicate, class Function>
Function for_each_if(Iterator first, Iterator last, Predicate pred, Function fn) {
  for (; first != last; ++first) {
    if (pred(*first)) fn(*first);
  }
  return fn;
}

// Steps the combination of k values held from cfirst on to the next one in lexicographic order,
// the values being drawn from the ascending values from first to last. 1 when a next combination
// was made; 0 when it was the last one, and then the combination is unchanged. The combination's
// values must be values of the set, in ascending order: when its first value is not in the set
// the answer is 0 and nothing changes. clast is not used.
template <class SetIterator, class CombinationIterator>
int next_combination(SetIterator first, SetIterator last, CombinationIterator cfirst, CombinationIterator clast,
                     int k) {
  if (k < 1) return 0;
  SetIterator p = first;
  while (p != last && *p < *cfirst) ++p;
  if (p == last || *cfirst < *p) return 0;
  // Fewer than k + 1 values from p on: the combination is made of the last k values.
  if (std::distance(p, last) <= k) return 0;
  SetIterator after = std::next(p);
  if (k == 1) {
    *cfirst = *after;
    return 1;
  }
  CombinationIterator rest = std::next(cfirst);
  if (next_combination(p, last, rest, clast, k - 1) != 0) return 1;
  CombinationIterator position = cfirst;
  for (int i = 0; i < k; ++i, ++position, ++after) *position = *after;
  return 1;
}

// Calls a member function M (returning R, without arguments) of class C on the objects it is
// applied to, as the list traversals need. It owns its two argument arrays (made with new[]) and
// frees with delete[] each one that is not null; the two further words are the caller's.
template <class C, class R, class M, class A1, class A2>
class GenericFunctor {
 public:
  GenericFunctor(M member, A1 first, A2 second, long word1, long word2)
      : member_(member), first_(first), second_(second), word1_(word1), word2_(word2) {}
  ~GenericFunctor() {
    if (first_ != nullptr) delete[] first_;
    if (second_ != nullptr) delete[] second_;
  }
  GenericFunctor(const GenericFunctor&) = delete;
  GenericFunctor& operator=(const GenericFunctor&) = delete;

  // A null object is left alone.
  R operator()(C* object) const {
    if (object == nullptr) return R();
    return (object->*member_)();
  }
  R operator()(C& object) const { return (object.*member_)(); }

 private:
  M member_;
  A1 first_;
  A2 second_;
  long word1_;
  long word2_;
};

#endif
