// Resource amounts: the quantity of one schedulable resource now and at each virtual space.
//
// An amount stores its real value (now) once and the future only as changes: delta i takes effect
// from space i on, so the value at space s >= 0 is amount + delta 0 + ... + delta s, and at s < 0
// the amount itself. Reserving over a span of spaces costs two delta writes; reading a value is a
// sum from space 0. The spaces come from ResourceAmountTime (N = numberVirtualSpaces): a change
// that ends after space s is undone at s + 1 only when that space is below N, so at the last space
// a change stays in force to the end.
//
// The connotation says what the amount counts: AMOUNT_AVAILABLE (0) what is free (taking a step's
// requirement lowers it; a span is judged by its minimum), AMOUNT_IN_USE (1) what is used (taking
// raises it; a span is judged by its maximum). Any other value counts as in use.
//
// Deltas are written through the growing index operator and read through the constant one. A
// space whose delta was never written reads 0: the slots that growth adds are zeroed before they
// count. Sums of int amounts are formed in 64 bits and clamped to the int range, so they cannot
// overflow; unsigned amounts sum modulo 2^64, a lowering delta being held as its two's complement.
//
// ResourceAmountEnh<B> is an amount that is a set of items (B: a bit set with +=, -=, <, a default
// empty set, operator string and its own route), held whole at each space instead of as changes.
//
// The fields are public: the schedulers read and set them directly. Amounts carry no lock; one
// scheduling pass at a time works with them. An amount is copied field by field.
#ifndef QM_UTIL_RESOURCEAMOUNT_H
#define QM_UTIL_RESOURCEAMOUNT_H

#include <climits>
#include <cstdio>
#include <type_traits>

#include "qm/ResourceAmountTime.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

// The connotation shared by every kind of amount.
struct AmountConnotation {
  enum _amount_connotation : int { AMOUNT_AVAILABLE = 0, AMOUNT_IN_USE = 1 };
};

namespace resource_amount_detail {

// The type in which sums of amounts of T are formed, and the way back to T.
template <class T>
struct Sum {
  typedef T type;
  static T narrow(T value) { return value; }
};
template <>
struct Sum<int> {
  typedef long long type;
  static int narrow(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
  }
};

template <class V>
V bound(int connotation, const V& x, const V& y) {
  if (connotation == AmountConnotation::AMOUNT_AVAILABLE) return x < y ? x : y;
  return x < y ? y : x;
}

inline void append(string& text, int value) {
  char digits[16];
  snprintf(digits, sizeof digits, "%d", value);
  text += digits;
}
inline void append(string& text, unsigned long long value) {
  char digits[24];
  snprintf(digits, sizeof digits, "%llu", value);
  text += digits;
}
template <class B>
void append(string& text, const B& set) {
  text += static_cast<string>(set);
}

// The text form of every amount: the current space, the real value, each entry of the per-space
// vector followed by a blank, and the requirement.
template <class V>
string text(const V& amount, const Vector<V>& entries, const V& requirement) {
  string out("Current virtualSpace : ");
  out += string(ResourceAmountTime::currentVirtualSpace);
  out += "\nAmount Real : ";
  append(out, amount);
  out += "\nVirtual Space : ";
  for (int i = 0; i < entries.size(); ++i) {
    append(out, entries[i]);
    out += " ";
  }
  out += "\namountRequirement";
  append(out, requirement);
  out += "\n";
  return out;
}

// The slot of index i (i < 0: slot 0, as the growing operator gives it), grown to when needed; the
// slots that growth adds up to i are set to empty first. When the slot cannot be made, a slot
// outside the vector takes the write, so that no other space changes.
template <class V>
V& grown_slot(Vector<V>& entries, int i) {
  if (i < 0) i = 0;
  int old_count = entries.size();
  V& slot = entries[i];
  if (entries.size() <= i) {
    static thread_local V nowhere;
    nowhere = V();
    return nowhere;
  }
  for (int k = old_count; k <= i; ++k) entries[k] = V();
  return slot;
}

}  // namespace resource_amount_detail

template <class T>
class ResourceAmount : public AmountConnotation {
 public:
  typedef typename resource_amount_detail::Sum<T>::type Sum;

  // Amount 0, two zero deltas, requirement 0, not marked.
  explicit ResourceAmount(_amount_connotation c)
      : amount(0), deltas(2, 3), requirement(0), marked_flag(0), connotation(c) {
    deltas[0] = 0;
    deltas[1] = 0;
  }
  // An element of an array of amounts counts what is in use.
  ResourceAmount() : ResourceAmount(AMOUNT_IN_USE) {}
  ResourceAmount(const ResourceAmount&) = default;
  ResourceAmount& operator=(const ResourceAmount&) = default;

  // Taken now until space s; it comes back from space s + 1 on.
  virtual void decreaseReal(const T& a, const int& s) {
    amount -= a;
    if (s < ResourceAmountTime::numberVirtualSpaces - 1) delta(s + 1) += a;
  }
  virtual int marked() const { return marked_flag; }

  // The amount rises now; the spaces after s stay as they were.
  void increaseReal(const T& a, const int& s) {
    amount += a;
    if (s < ResourceAmountTime::numberVirtualSpaces - 1) delta(s + 1) -= a;
  }
  // The value rises by a in the spaces from to to.
  void increaseVirtual(const T& a, const int& from, const int& to) {
    delta(from) += a;
    if (to < ResourceAmountTime::numberVirtualSpaces - 1) delta(to + 1) -= a;
  }
  // The value falls by a in the spaces from to to.
  void decreaseVirtual(const T& a, const int& from, const int& to) {
    delta(from) -= a;
    if (to < ResourceAmountTime::numberVirtualSpaces - 1) delta(to + 1) += a;
  }
  // Deltas s to N - 1 become 0, which gives every one of those spaces its slot.
  void resetVirtual(const int& s) {
    int last = ResourceAmountTime::numberVirtualSpaces - 1;
    if (last < 0) return;
    delta(last) = 0;
    for (int i = s < 0 ? 0 : s; i < last; ++i) deltas[i] = 0;
  }

  // The value at space s.
  T getVirtual(const int& s) const { return resource_amount_detail::Sum<T>::narrow(value_at(s)); }
  // What is available throughout the spans from to to (connotation 0: the smallest value), or the
  // most in use at any of them (otherwise: the largest). to <= from gives the value at from.
  T getVirtual(const int& from, const int& to) const {
    Sum running = value_at(from);
    Sum result = running;
    // Beyond the last slot nothing changes any more; below space 0 nothing changes yet.
    int last = to < deltas.size() - 1 ? to : deltas.size() - 1;
    for (int i = from < -1 ? -1 : from; i < last;) {
      running += deltas[++i];
      result = resource_amount_detail::bound<Sum>(connotation, result, running);
    }
    return resource_amount_detail::Sum<T>::narrow(result);
  }
  // Over the current step's spaces (currentVirtualSpace to lastInterferingVirtualSpace).
  T getVirtual() const {
    int from = ResourceAmountTime::currentVirtualSpace;
    int to = ResourceAmountTime::lastInterferingVirtualSpace;
    if (from == to) return getVirtual(from);
    return getVirtual(from, to);
  }
  // The smaller of x and y (connotation 0) or the larger (otherwise).
  T boundByAmountConnotation(const T& x, const T& y) const {
    return resource_amount_detail::bound<T>(connotation, x, y);
  }

  // The current step's requirement (a negative one counts 0) given back over its spaces.
  void increaseVirtualResourcesByRequirements() {
    if (connotation == AMOUNT_AVAILABLE) {
      increaseVirtual(taken_requirement(), ResourceAmountTime::currentVirtualSpace,
                      ResourceAmountTime::lastInterferingVirtualSpace);
    } else {
      decreaseVirtual(taken_requirement(), ResourceAmountTime::currentVirtualSpace,
                      ResourceAmountTime::lastInterferingVirtualSpace);
    }
  }
  // The current step's requirement taken over its spaces.
  void decreaseVirtualResourcesByRequirements() {
    if (connotation == AMOUNT_AVAILABLE) {
      decreaseVirtual(taken_requirement(), ResourceAmountTime::currentVirtualSpace,
                      ResourceAmountTime::lastInterferingVirtualSpace);
    } else {
      increaseVirtual(taken_requirement(), ResourceAmountTime::currentVirtualSpace,
                      ResourceAmountTime::lastInterferingVirtualSpace);
    }
  }
  // The step starts now and holds its requirement to the end of its span.
  void decreaseRealResourcesByRequirements() {
    if (connotation == AMOUNT_AVAILABLE) {
      decreaseReal(taken_requirement(), ResourceAmountTime::lastInterferingVirtualSpace);
    } else {
      increaseReal(taken_requirement(), ResourceAmountTime::lastInterferingVirtualSpace);
    }
  }

  explicit operator string() const { return resource_amount_detail::text(amount, deltas, requirement); }

  T amount;
  Vector<T> deltas;
  T requirement;
  int marked_flag;
  _amount_connotation connotation;

 private:
  T& delta(int i) { return resource_amount_detail::grown_slot(deltas, i); }
  // Spaces without a slot change nothing.
  Sum value_at(int s) const {
    Sum value = amount;
    int last = s < deltas.size() - 1 ? s : deltas.size() - 1;
    for (int i = 0; i <= last; ++i) value += deltas[i];
    return value;
  }
  T taken_requirement() const {
    if constexpr (std::is_signed_v<T>) {
      if (requirement < 0) return 0;
    }
    return requirement;
  }
};

// An unsigned amount that never falls below 0 when taken now. Signed is the signed type of the
// same width, the schedulers' view of a change.
template <class T, class Signed>
class ResourceAmountUnsigned : public ResourceAmount<T> {
  static_assert(std::is_unsigned_v<T> && std::is_signed_v<Signed> && sizeof(T) == sizeof(Signed));

 public:
  typedef typename ResourceAmount<T>::_amount_connotation _amount_connotation;

  explicit ResourceAmountUnsigned(_amount_connotation c) : ResourceAmount<T>(c) {}
  ResourceAmountUnsigned() = default;

  // At most the amount is taken, and only what was taken comes back at s + 1.
  void decreaseReal(const T& a, const int& s) override {
    T taken = a > this->amount ? this->amount : a;
    ResourceAmount<T>::decreaseReal(taken, s);
  }
};

// An amount that is a set of items: the real set, the whole set at each space, the requirement.
template <class B>
class ResourceAmountEnh : public AmountConnotation {
 public:
  // Empty sets: the real one, two spaces and the requirement; not marked.
  explicit ResourceAmountEnh(_amount_connotation c)
      : amount(), values(2, 3), requirement(), marked_flag(0), connotation(c) {
    values[0] = B();
    values[1] = B();
  }
  ResourceAmountEnh() : ResourceAmountEnh(AMOUNT_IN_USE) {}
  ResourceAmountEnh(const ResourceAmountEnh&) = default;
  ResourceAmountEnh& operator=(const ResourceAmountEnh&) = default;

  virtual int marked() const { return marked_flag; }

  // a joins the set of every space from to to.
  void increaseVirtual(const B& a, const int& from, const int& to) {
    for (long long i = from < 0 ? 0 : from; i <= to; ++i) {
      resource_amount_detail::grown_slot(values, static_cast<int>(i)) += a;
    }
  }
  // a leaves the set of every space from to to.
  void decreaseVirtual(const B& a, const int& from, const int& to) {
    for (long long i = from < 0 ? 0 : from; i <= to; ++i) {
      resource_amount_detail::grown_slot(values, static_cast<int>(i)) -= a;
    }
  }
  // The set of space from; then for each later space up to to, the smaller of the two under B's
  // ordering (connotation 0) or the larger (otherwise).
  B getVirtual(const int& from, const int& to) const {
    B result = value_at(from);
    // Every space beyond the last slot has the same (empty) set: one of them stands for all.
    long long last = to < values.size() ? to : values.size();
    for (long long i = static_cast<long long>(from) + 1; i <= last; ++i) {
      const B& value = value_at(static_cast<int>(i));
      bool less = result < value;
      if (connotation == AMOUNT_AVAILABLE ? !less : less) result = value;
    }
    return result;
  }

  explicit operator string() const { return resource_amount_detail::text(amount, values, requirement); }

  B amount;
  Vector<B> values;
  B requirement;
  int marked_flag;
  _amount_connotation connotation;

 private:
  // Before space 0 the real set holds; a space without a set has the empty one.
  const B& value_at(int i) const {
    static const B empty;
    if (i < 0) return amount;
    return i >= values.size() ? empty : values[i];
  }
};

#endif
