// BitVector and BitArray: bit sets over small numbers (machine indexes, CPU numbers, job keys).
//
// A bit set has a length in bits; bit i lives in 32-bit word i / 32 under the mask 1 << (i % 32).
// Bits at and beyond the length are always clear. Setting or clearing a bit beyond the length
// first lengthens the set to that bit + 1 (the new bits clear), so callers never size a set
// before they use it. A set holds at most kMaxBits bits; negative bit numbers and numbers from
// kMaxBits on name no bit: setting or clearing one changes nothing and testing one answers 0.
//
// Sets of different lengths combine as if the shorter were padded with clear bits: equality
// compares the set bits only; the union takes the longer length; intersection and difference keep
// the left set's length.
//
// BitArray adds what the CPU and resource bookkeeping needs: set union, difference, intersection
// and complement, an explicit resize, ones(), the bit reference of operator[] and an ordering: a <
// b when a has fewer set bits, or as many and, comparing the words from the lowest as unsigned
// numbers, the first word that differs is smaller in a. It travels as its length (int) and its
// words (unsigned ints, lowest first).
//
// A bit set is a value: it owns its words and carries no lock; its holder guards it.
#ifndef QM_BITARRAY_H
#define QM_BITARRAY_H

#include <vector>

#include "qm/String.h"

class QmStream;

class BitVector {
 public:
  static constexpr int kMaxBits = 1 << 25;

  // bits bits, each set when value is nonzero; a length outside 1 to kMaxBits makes an empty set.
  explicit BitVector(int bits = 0, int value = 0);

  // The length in bits.
  int size() const { return bits_; }
  // Sets the length; new bits are clear, bits beyond a shorter length go. A length outside 0 to
  // kMaxBits changes nothing.
  void resize(int bits);

  // Set and clear one bit, lengthening the set when the bit lies beyond it.
  BitVector& operator+=(int bit);
  BitVector& operator-=(int bit);
  // Bit tests: == answers 1 when the bit is set, != when it is clear (also beyond the length).
  int operator==(int bit) const { return test(bit); }
  int operator!=(int bit) const { return !test(bit); }
  int test(int bit) const;

  // Whole sets: equal when the same bits are set, whatever the lengths.
  int operator==(const BitVector& other) const;
  int operator!=(const BitVector& other) const { return !(*this == other); }

  // Intersection; the length stays.
  BitVector& operator&=(const BitVector& other);
  // Union with another set (null: nothing); the length becomes the longer of the two.
  void bitORbit(const BitVector* other);
  // Every bit within the length set (value nonzero) or clear.
  void reset(int value);

  // The number of set bits.
  int ones() const;
  // The lowest set bit at or after from (from below 0 counts as 0), or -1 when there is none.
  int next_set(int from) const;

  // A new text of '0' and '1', one per bit from bit 0, zero-terminated; the caller frees it with
  // delete[].
  char* output_vector() const;
  // The numbers of the set bits in ascending order, each followed by one blank ("3 5 ").
  explicit operator string() const;

 protected:
  static constexpr int kWordBits = 32;
  static int words_for(int bits) { return (bits + kWordBits - 1) / kWordBits; }
  // Lengthens the set so that bit is inside it.
  void reach(int bit);
  // Clears the bits of the last word that lie beyond the length.
  void clear_tail();

  std::vector<unsigned int> words_;
  int bits_ = 0;
};

class BitArray : public BitVector {
 public:
  // One bit of an array: the mask of the bit, its complement, and the word that holds it.
  class BitReference {
   public:
    BitReference(unsigned int mask, unsigned int* word) : mask_(mask), inverse_(~mask), word_(word) {}
    operator int() const { return (*word_ & mask_) != 0; }  // NOLINT: reads as the bit
    BitReference& operator=(int value) {
      *word_ = value ? (*word_ | mask_) : (*word_ & inverse_);
      return *this;
    }
    BitReference& operator=(const BitReference& other) { return *this = static_cast<int>(other); }
    BitReference(const BitReference&) = default;

   private:
    unsigned int mask_;
    unsigned int inverse_;
    unsigned int* word_;
  };

  explicit BitArray(int bits = 0, int value = 0) : BitVector(bits, value) {}
  BitArray(const BitArray&) = default;
  BitArray& operator=(const BitArray&) = default;
  BitArray(BitArray&&) = default;
  BitArray& operator=(BitArray&&) = default;
  virtual ~BitArray() = default;

  // The reference of one bit; an index at or beyond the length first lengthens the array to
  // index + 1 bits. An index that names no bit refers to a scratch bit that belongs to no array (reads 0
  // until written, and writing it changes no array).
  BitReference operator[](int index);

  // One bit set or cleared (lengthening as BitVector's).
  BitArray& operator+=(int bit) {
    BitVector::operator+=(bit);
    return *this;
  }
  BitArray& operator-=(int bit) {
    BitVector::operator-=(bit);
    return *this;
  }
  using BitVector::operator==;
  using BitVector::operator!=;
  // Union: the length becomes the longer of the two.
  BitArray& operator+=(const BitArray& other);
  // Difference: the bits of other are cleared; the length stays.
  BitArray& operator-=(const BitArray& other);
  // Intersection; the length stays.
  BitArray& operator&=(const BitArray& other);
  // Complement within the length.
  BitArray operator~() const;

  int operator<(const BitArray& other) const;
  int operator>=(const BitArray& other) const { return !(*this < other); }

  // Sends or receives the array in the stream's direction; 1 on success. A decode that fails
  // (or announces more words than the record can hold) leaves the array as it was.
  virtual int route(QmStream& stream);
};

#endif
