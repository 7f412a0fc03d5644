// BitVector and BitArray: growth, set algebra, text forms, ordering and the wire form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qm/BitArray.h"
#include "qm/Stream.h"
#include "util/SimpleVector.h"

namespace {

// Starts with all bits clear and sets the listed ones. A listed bit at or past the length would
// lengthen the array, so the cases keep their bits below it.
BitArray bits_of(int length, std::initializer_list<int> set) {
  BitArray array(length, 0);
  for (int bit : set) array += bit;
  return array;
}

std::string text_of(const BitVector& bits) { return std::string(string(bits).chars()); }

// output_vector returns an array the caller has to free, hence the array form of unique_ptr.
std::string zeros_ones(const BitVector& bits) {
  std::unique_ptr<char[]> text(bits.output_vector());
  return text.get();
}

// Owns the bytes a writing stream leaves in the datum and frees them at the end of the test. Each
// test declares it before its streams, so it outlives them.
struct Buffer {
  datum bytes{nullptr, 0};
  ~Buffer() { std::free(bytes.dptr); }
};

TEST(BitVector, NextSetFindsTheLowestSetBitFromAPlace) {
  const BitArray bits = bits_of(100, {0, 31, 32, 63, 99});
  std::vector<int> found;
  // Restarting at i + 1 steps past the bit just found, and -1 ends the loop. Bits 31, 32 and 63
  // sit at the edges of 32-bit words, where a search is most likely to skip or repeat one.
  for (int i = bits.next_set(0); i >= 0; i = bits.next_set(i + 1)) found.push_back(i);
  EXPECT_EQ(found, (std::vector<int>{0, 31, 32, 63, 99}));
  // A negative start counts as bit 0, and a start equal to the length finds nothing.
  EXPECT_EQ(bits.next_set(-5), 0);
  EXPECT_EQ(bits.next_set(33), 63);
  EXPECT_EQ(bits.next_set(64), 99);
  EXPECT_EQ(bits.next_set(100), -1);
  EXPECT_EQ(bits_of(70, {}).next_set(0), -1);
  EXPECT_EQ(BitVector().next_set(0), -1);
}

// In the number form each bit is followed by a space, the last one included. The last case puts
// its only bit in the second word.
TEST(BitVector, TextFormsListTheBitsFromBitZero) {
  struct Case {
    int length;
    int value;
    std::initializer_list<int> set;
    std::initializer_list<int> cleared;
    const char* output;
    const char* numbers;
  } cases[] = {
      {0, 0, {}, {}, "", ""},
      {4, 0, {}, {}, "0000", ""},
      {4, 1, {}, {}, "1111", "0 1 2 3 "},
      {6, 0, {3, 5}, {}, "000101", "3 5 "},
      {5, 1, {}, {0, 4}, "01110", "1 2 3 "},
      {33, 0, {32}, {}, "000000000000000000000000000000001", "32 "},
  };
  for (const Case& c : cases) {
    BitVector bits(c.length, c.value);
    for (int bit : c.set) bits += bit;
    for (int bit : c.cleared) bits -= bit;
    EXPECT_EQ(zeros_ones(bits), c.output) << c.output;
    EXPECT_EQ(text_of(bits), c.numbers) << c.output;
  }
}

TEST(BitVector, SettingOrClearingBeyondTheLengthLengthensIt) {
  BitVector bits(32, 0);
  bits += 70;
  // The new length is the bit number plus one, so bit 70 gives 71. Clearing bit 100 also lengthens
  // the vector, to 101, although no bit gets set.
  EXPECT_EQ(bits.size(), 71);
  EXPECT_TRUE(bits == 70);
  EXPECT_TRUE(bits != 69);
  bits -= 100;
  EXPECT_EQ(bits.size(), 101);
  EXPECT_EQ(bits.ones(), 1);
  // A value made with all bits set keeps the new bits clear.
  BitVector full(3, 1);
  full += 40;
  EXPECT_EQ(full.ones(), 4);
  EXPECT_EQ(text_of(full), "0 1 2 40 ");
}

TEST(BitVector, BitNumbersThatNameNoBitChangeNothing) {
  BitVector bits(8, 1);
  bits += -1;
  bits -= -5;
  // kMaxBits is itself out of range, so the highest bit number allowed is one below it.
  bits += BitVector::kMaxBits;
  EXPECT_EQ(bits.size(), 8);
  EXPECT_EQ(bits.ones(), 8);
  // Compared with a number, == asks whether that bit is set. A number that names no bit counts as
  // not set, so == is false and != is true.
  EXPECT_FALSE(bits == -1);
  EXPECT_FALSE(bits == 8);
  EXPECT_TRUE(bits != 1000);
  bits.resize(-3);
  EXPECT_EQ(bits.size(), 8);
}

// Compared with another vector, == looks at the set bits alone. Bit 150 lies past the ten bits of
// a, so the comparison has to read the rest of the longer side as well.
TEST(BitVector, WholeSetsCompareTheirSetBitsWhateverTheLength) {
  BitVector a(10, 0), b(200, 0);
  a += 3;
  b += 3;
  EXPECT_TRUE(a == b);
  b += 150;
  EXPECT_TRUE(a != b);
  b -= 150;
  EXPECT_TRUE(a == b);
}

TEST(BitVector, IntersectionUnionAndReset) {
  BitVector a(8, 0), b(40, 0);
  for (int bit : {1, 2, 5}) a += bit;
  for (int bit : {2, 5, 39}) b += bit;

  BitVector both = a;
  both &= b;
  EXPECT_EQ(text_of(both), "2 5 ");
  // Intersection keeps the length of the left side, while union below takes the longer length,
  // here 40.
  EXPECT_EQ(both.size(), 8);

  BitVector either = a;
  either.bitORbit(&b);
  EXPECT_EQ(text_of(either), "1 2 5 39 ");
  EXPECT_EQ(either.size(), 40);
  either.bitORbit(nullptr);
  EXPECT_EQ(either.ones(), 4);

  // reset fills or clears the bits within the present length and does not change that length.
  either.reset(1);
  EXPECT_EQ(either.ones(), 40);
  either.reset(0);
  EXPECT_EQ(either.ones(), 0);
  EXPECT_EQ(either.size(), 40);
}

TEST(BitArray, IndexingBeyondTheSizeGrowsTheArrayFirst) {
  BitArray array(32, 0);
  // Taking the reference is enough to lengthen the array to 41, before any value is written. The
  // new bit reads as 0, and the later assignment goes through the reference into the array.
  BitArray::BitReference bit = array[40];
  EXPECT_EQ(array.size(), 41);
  EXPECT_EQ(static_cast<int>(bit), 0);
  bit = 1;
  EXPECT_TRUE(array == 40);
  EXPECT_EQ(array.ones(), 1);
  array[40] = 0;
  EXPECT_EQ(array.ones(), 0);
  // An index inside the array reaches the right word and bit.
  array[33] = 1;
  // Both sides are bit references, so the assignment has to copy the bit's value and not the
  // reference. Bits 1 and 33 have the same place in different words, so mixing up the words would
  // show.
  array[1] = array[33];
  EXPECT_EQ(text_of(array), "1 33 ");
  EXPECT_EQ(array.size(), 41);
}

// A negative index still yields a reference, but one that reads as 0 and swallows writes.
TEST(BitArray, AnIndexThatNamesNoBitLeavesTheArrayAlone) {
  BitArray array(4, 1);
  array[-1] = 1;
  EXPECT_EQ(static_cast<int>(array[-7]), 0);
  EXPECT_EQ(array.size(), 4);
  EXPECT_EQ(array.ones(), 4);
}

// Each row works on a copy, because the operators change their left side. Union grows to the
// longer length, difference and intersection keep the left one, and adding bit 9 to eight bits
// gives length 10. The complement flips only bits inside the length: three clear bits become 0, 1
// and 2, with nothing from the rest of the word.
TEST(BitArray, SetAlgebra) {
  BitArray a = bits_of(8, {0, 3, 7});
  BitArray b = bits_of(64, {3, 4, 63});
  struct Case {
    const char* name;
    BitArray result;
    const char* numbers;
    int length;
  } cases[] = {
      {"union", BitArray(a) += b, "0 3 4 7 63 ", 64},
      {"difference", BitArray(a) -= b, "0 7 ", 8},
      {"difference, longer left", BitArray(b) -= a, "4 63 ", 64},
      {"intersection", BitArray(a) &= b, "3 ", 8},
      {"complement", ~a, "1 2 4 5 6 ", 8},
      {"complement of empty", ~BitArray(3, 0), "0 1 2 ", 3},
      {"number added", BitArray(a) += 9, "0 3 7 9 ", 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(c.result), c.numbers) << c.name;
    EXPECT_EQ(c.result.size(), c.length) << c.name;
  }
}

TEST(BitArray, ResizeKeepsOrDropsBitsAndOnesCountsThem) {
  BitArray array = bits_of(70, {1, 33, 69});
  EXPECT_EQ(array.ones(), 3);
  // Bit 33 is the last one that fits in 34 bits, and bit 69 is dropped. Growing to 100 afterwards
  // must bring in clear bits and not the old 69.
  array.resize(34);
  EXPECT_EQ(array.ones(), 2);
  array.resize(100);
  EXPECT_EQ(array.ones(), 2);
  EXPECT_FALSE(array == 69);
  EXPECT_EQ(array.size(), 100);
}

// The count of set bits decides first, and only equal counts go on to the words. Bit 31 alone
// makes the largest single-bit word, which would count as negative if words were compared as
// signed numbers. The test also holds >= to the exact opposite of <, so equal sets give 0 and 1.
TEST(BitArray, OrderByCountThenByWordsFromTheLowest) {
  struct Case {
    BitArray a;
    BitArray b;
    bool less;
  } cases[] = {
      {bits_of(8, {0}), bits_of(8, {0, 1}), true},            // fewer set bits
      {bits_of(8, {5, 6}), bits_of(64, {0}), false},          // more set bits
      {bits_of(8, {0}), bits_of(8, {1}), true},               // same count, lower word smaller
      {bits_of(32, {31}), bits_of(32, {0}), false},           // words compare as unsigned numbers
      {bits_of(64, {40}), bits_of(64, {0}), true},            // the lowest word decides first
      {bits_of(64, {0, 40}), bits_of(64, {0, 41}), true},     // then the next word
      {bits_of(8, {2}), bits_of(300, {2}), false},            // equal sets: neither is less
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.a < c.b, c.less ? 1 : 0) << "case " << i;
    EXPECT_EQ(c.a >= c.b, c.less ? 0 : 1) << "case " << i;
  }
}

TEST(BitArray, RoutesItselfAndVectorsOfItself) {
  Buffer buffer;
  Vector<BitArray> sent(0, 5);
  sent.insert(bits_of(3, {1}));
  sent.insert(BitArray());
  sent.insert(bits_of(100, {0, 64, 99}));
  {
    // The second argument sets the direction, 0 to write and 1 to read, and route follows it. The
    // block ends the writing stream before the bytes are read.
    QmStream out(&buffer.bytes, 0);
    ASSERT_TRUE(sent.route(out));
  }
  QmStream in(&buffer.bytes, 1);
  Vector<BitArray> got(0, 5);
  ASSERT_TRUE(got.route(in));
  ASSERT_EQ(got.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(got[i] == sent[i]) << i;
    // Equality ignores the length, so the size needs a check of its own.
    EXPECT_EQ(got[i].size(), sent[i].size()) << i;
  }
}

TEST(BitArray, AFailedDecodeLeavesTheArrayAsItWas) {
  Buffer buffer;
  BitArray sent = bits_of(100, {7, 70});
  {
    QmStream out(&buffer.bytes, 0);
    ASSERT_TRUE(sent.route(out));
  }
  // Tries every shorter prefix of the record, from no bytes to all but the last. Each has to fail
  // and leave both the bits and the length of live alone, so a decode may change the array only
  // after the whole record has been read.
  for (int cut = 0; cut < buffer.bytes.dsize; ++cut) {
    datum part{buffer.bytes.dptr, cut};
    QmStream in(&part, 1);
    BitArray live = bits_of(5, {2});
    EXPECT_FALSE(live.route(in)) << cut;
    EXPECT_EQ(text_of(live), "2 ") << cut;
    EXPECT_EQ(live.size(), 5) << cut;
  }
}

TEST(BitArray, ALengthTheRecordCannotHoldIsRefused) {
  Buffer buffer;
  {
    QmStream out(&buffer.bytes, 0);
    int bits = 1 << 24;  // 524288 words announced, none sent
    ASSERT_TRUE(out.route(bits));
    int negative = -1;
    ASSERT_TRUE(out.route(negative));
  }
  QmStream in(&buffer.bytes, 1);
  BitArray live = bits_of(4, {0});
  EXPECT_FALSE(live.route(in));
  // The bit set before the decode is still there, so the refused length has not cleared or
  // replaced the array.
  EXPECT_EQ(live.ones(), 1);
}

}  // namespace
