// Resource amounts: values per virtual space from the real amount and the deltas, spans judged by
// the connotation, the requirement operations, the unsigned floor, the set-valued amount (over a
// test set and over the model's BitArray), the text form and copies.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "qm/BitArray.h"
#include "qm/ResourceAmountTime.h"
#include "qm/String.h"
#include "util/ResourceAmount.h"

namespace {

typedef ResourceAmount<int> IntAmount;
typedef ResourceAmountUnsigned<unsigned long long, long long> UnsignedAmount;

// A small set of up to 64 items, ordered by how many it holds.
class TestBits {
 public:
  TestBits() = default;
  explicit TestBits(unsigned long long bits) : word(bits) {}
  // Adding is set union and subtracting is set difference, so repeating either changes nothing,
  // unlike with numbers.
  TestBits& operator+=(const TestBits& other) {
    word |= other.word;
    return *this;
  }
  TestBits& operator-=(const TestBits& other) {
    word &= ~other.word;
    return *this;
  }
  // Compares sizes, not bits: 0x3 and 0x6 both hold two items, so neither is less than the other.
  bool operator<(const TestBits& other) const { return std::popcount(word) < std::popcount(other.word); }
  explicit operator string() const {
    // The longest text is 16 hex digits, two brackets and the terminator, 19 characters.
    char text[24];
    snprintf(text, sizeof text, "<%llx>", word);
    return string(text);
  }
  int route(QmStream& stream) { return stream.route(word); }
  unsigned long long word = 0;
};

// Sets the shared spaces for one test and puts them back afterwards.
class Spaces {
 public:
  // The initialisers read the old values before the body overwrites them. The statics are shared
  // by all amounts, so a test that left them changed would alter the results of the tests after
  // it.
  Spaces(int number, int current = 0, int last = 0)
      : number_(ResourceAmountTime::numberVirtualSpaces),
        current_(ResourceAmountTime::currentVirtualSpace),
        last_(ResourceAmountTime::lastInterferingVirtualSpace) {
    ResourceAmountTime::numberVirtualSpaces = number;
    ResourceAmountTime::currentVirtualSpace = current;
    ResourceAmountTime::lastInterferingVirtualSpace = last;
  }
  // Restoring in the destructor also covers a test that returns early. Two objects in one scope
  // nest properly, since the later one is destroyed first and puts back the values of the earlier.
  ~Spaces() {
    ResourceAmountTime::numberVirtualSpaces = number_;
    ResourceAmountTime::currentVirtualSpace = current_;
    ResourceAmountTime::lastInterferingVirtualSpace = last_;
  }

 private:
  int number_, current_, last_;
};

// Widening to long long lets one form of expected vector serve the int and the unsigned amounts.
template <class A>
std::vector<long long> ValuesAt(const A& amount, int spaces) {
  std::vector<long long> values;
  for (int s = 0; s < spaces; ++s) values.push_back(amount.getVirtual(s));
  return values;
}

// Lists the entries that exist, so an expected vector also fixes their number: {-4, 0} means two
// entries, whatever the count of spaces.
std::vector<int> Deltas(const IntAmount& amount) {
  std::vector<int> deltas;
  for (int i = 0; i < amount.deltas.size(); ++i) deltas.push_back(amount.deltas[i]);
  return deltas;
}

enum Op { INCREASE_REAL, DECREASE_REAL, INCREASE_VIRTUAL, DECREASE_VIRTUAL, RESET_VIRTUAL };
struct Change {
  Op op;
  // So {DECREASE_REAL, 3, 1, 0} calls decreaseReal(3, 1): take 3 from the real amount, felt up to
  // and including space 1.
  int a, from, to;  // RESET_VIRTUAL and the real changes use from as their space
};
struct Span {
  int from, to;
  long long value;
};

void Apply(IntAmount& amount, const Change& c) {
  switch (c.op) {
    case INCREASE_REAL: amount.increaseReal(c.a, c.from); break;
    case DECREASE_REAL: amount.decreaseReal(c.a, c.from); break;
    case INCREASE_VIRTUAL: amount.increaseVirtual(c.a, c.from, c.to); break;
    case DECREASE_VIRTUAL: amount.decreaseVirtual(c.a, c.from, c.to); break;
    case RESET_VIRTUAL: amount.resetVirtual(c.from); break;
  }
}

}  // namespace

// The value at a space is the real amount plus all deltas up to that space. A virtual change adds
// at its first space and takes the same back one past its last, unless that lies beyond the
// spaces. A real change alters the amount at once and puts the opposite delta after its last
// space: 10 less 3 until space 1 leaves 7 with deltas {0, 0, 3}, so spaces 0 and 1 read 7 and the
// rest read 10.
TEST(ResourceAmount, ValuesAndSpansFollowTheDeltas) {
  struct Case {
    const char* name;
    int spaces;
    // Decides how a span is reduced to one value: the smallest for an available amount, the
    // largest for one in use. Over values {10, 6, 6, 10, 10} the available amount answers 6.
    IntAmount::_amount_connotation connotation;
    std::vector<Change> changes;
    std::vector<long long> values;  // spaces 0 to spaces - 1
    // A span that starts at -1 takes in the real amount as well, and one whose end lies before its
    // start, such as 2 to 1, answers for its start alone.
    std::vector<Span> spans;
    std::vector<int> deltas;  // empty: not checked
  };
  // Five below the limit, so adding 10 overflows an int. Clamping applies to the value handed out
  // and not to the running sum: after the closing -10 the value is big again, where a clamped sum
  // would have dropped to INT_MAX - 10.
  const int big = INT_MAX - 5;
  const Case cases[] = {
      {"available, taken over spaces 1 and 2", 5, IntAmount::AMOUNT_AVAILABLE,
       {{INCREASE_REAL, 10, 4, 0}, {RESET_VIRTUAL, 0, 0, 0}, {DECREASE_VIRTUAL, 4, 1, 2}},
       {10, 6, 6, 10, 10}, {{0, 4, 6}, {3, 4, 10}, {2, 1, 6}, {-1, -1, 10}}, {0, -4, 0, 4, 0}},
      {"in use, taken over spaces 1 and 2", 5, IntAmount::AMOUNT_IN_USE,
       {{INCREASE_REAL, 10, 4, 0}, {RESET_VIRTUAL, 0, 0, 0}, {INCREASE_VIRTUAL, 4, 1, 2}},
       {10, 14, 14, 10, 10}, {{0, 4, 14}, {3, 4, 10}}, {}},
      {"a change to the last space stays", 5, IntAmount::AMOUNT_AVAILABLE,
       {{INCREASE_VIRTUAL, 3, 2, 4}}, {0, 0, 3, 3, 3}, {{0, 4, 0}, {2, 4, 3}}, {0, 0, 3}},
      {"taken now until space 1", 5, IntAmount::AMOUNT_AVAILABLE,
       {{INCREASE_REAL, 10, 4, 0}, {DECREASE_REAL, 3, 1, 0}},
       {7, 7, 10, 10, 10}, {{-1, 0, 7}, {0, 4, 7}}, {0, 0, 3}},
      {"raised now from before the spaces", 5, IntAmount::AMOUNT_IN_USE,
       {{INCREASE_REAL, 4, -1, 0}}, {0, 0, 0, 0, 0}, {{-1, -1, 4}, {-1, 4, 4}}, {-4, 0}},
      {"spaces that growth skips read 0", 10, IntAmount::AMOUNT_IN_USE,
       {{INCREASE_VIRTUAL, 5, 7, 7}}, {0, 0, 0, 0, 0, 0, 0, 5, 0, 0}, {{0, 9, 5}}, {0, 0, 0, 0, 0, 0, 0, 5, -5}},
      {"reset gives every space a zero delta", 6, IntAmount::AMOUNT_AVAILABLE,
       {{INCREASE_VIRTUAL, 2, 0, 0}, {INCREASE_VIRTUAL, 3, 4, 4}, {RESET_VIRTUAL, 0, 1, 0}},
       {2, 2, 2, 2, 2, 2}, {}, {2, 0, 0, 0, 0, 0}},
      {"sums above the int range are clamped", 5, IntAmount::AMOUNT_IN_USE,
       {{INCREASE_REAL, big, 4, 0}, {INCREASE_VIRTUAL, 10, 1, 2}},
       {big, INT_MAX, INT_MAX, big, big}, {{0, 4, INT_MAX}, {3, 4, big}}, {}},
      {"sums below the int range are clamped", 5, IntAmount::AMOUNT_AVAILABLE,
       {{INCREASE_REAL, -big, 4, 0}, {DECREASE_VIRTUAL, 10, 0, 0}, {DECREASE_VIRTUAL, 1, 3, 3}},
       {INT_MIN, -big, -big, -big - 1, -big}, {{0, 4, INT_MIN}, {1, 4, -big - 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before the changes run: whether a change gets a closing delta depends on the number
    // of spaces.
    Spaces spaces(c.spaces);
    IntAmount amount(c.connotation);
    for (const Change& change : c.changes) Apply(amount, change);
    EXPECT_EQ(ValuesAt(amount, c.spaces), c.values);
    for (const Span& span : c.spans) {
      EXPECT_EQ(amount.getVirtual(span.from, span.to), span.value) << span.from << ".." << span.to;
    }
    // Space -1 stands for now, ahead of all deltas, so it reads the plain real amount.
    EXPECT_EQ(amount.getVirtual(-1), amount.amount);
    if (!c.deltas.empty()) {
      EXPECT_EQ(Deltas(amount), c.deltas);
    }
  }
}

// The requirement operations take their spaces from the shared state; a negative requirement
// counts 0.
TEST(ResourceAmount, RequirementsMoveOverTheCurrentSpaces) {
  // Giving back and taking change only the spaces from the current one to the last interfering
  // one; taking now also changes the real amount. The direction follows the connotation: taking 3
  // lowers an available 10 to 7 and raises a used 10 to 13.
  enum RequirementOp { GIVE_BACK, TAKE, TAKE_NOW };
  struct Case {
    const char* name;
    IntAmount::_amount_connotation connotation;
    int requirement;
    RequirementOp op;
    int amount;
    std::vector<long long> values;
  };
  const Case cases[] = {
      {"available, taken", IntAmount::AMOUNT_AVAILABLE, 3, TAKE, 10, {10, 7, 7, 10, 10}},
      {"available, given back", IntAmount::AMOUNT_AVAILABLE, 3, GIVE_BACK, 10, {10, 13, 13, 10, 10}},
      {"available, taken now", IntAmount::AMOUNT_AVAILABLE, 3, TAKE_NOW, 7, {7, 7, 7, 10, 10}},
      {"in use, taken", IntAmount::AMOUNT_IN_USE, 3, TAKE, 10, {10, 13, 13, 10, 10}},
      {"in use, given back", IntAmount::AMOUNT_IN_USE, 3, GIVE_BACK, 10, {10, 7, 7, 10, 10}},
      {"in use, taken now", IntAmount::AMOUNT_IN_USE, 3, TAKE_NOW, 13, {13, 13, 13, 10, 10}},
      {"negative, taken", IntAmount::AMOUNT_AVAILABLE, -4, TAKE, 10, {10, 10, 10, 10, 10}},
      {"negative, given back", IntAmount::AMOUNT_IN_USE, -4, GIVE_BACK, 10, {10, 10, 10, 10, 10}},
      {"negative, taken now", IntAmount::AMOUNT_AVAILABLE, -4, TAKE_NOW, 10, {10, 10, 10, 10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Current space 1 and last interfering space 2, so the virtual operations change spaces 1 and
    // 2. The real change also covers space 0, because it starts now and runs through space 2: {7,
    // 7, 7, 10, 10}.
    Spaces spaces(5, 1, 2);
    IntAmount amount(c.connotation);
    // Space 4 is the last of the five, so no delta takes the 10 back and all spaces start at 10.
    amount.increaseReal(10, 4);
    amount.requirement = c.requirement;
    switch (c.op) {
      case GIVE_BACK: amount.increaseVirtualResourcesByRequirements(); break;
      case TAKE: amount.decreaseVirtualResourcesByRequirements(); break;
      case TAKE_NOW: amount.decreaseRealResourcesByRequirements(); break;
    }
    EXPECT_EQ(amount.amount, c.amount);
    EXPECT_EQ(ValuesAt(amount, 5), c.values);
  }
}

TEST(ResourceAmountUnsigned, NeverTakesMoreThanThereIs) {
  Spaces spaces(5, 0, 1);
  UnsignedAmount amount(UnsignedAmount::AMOUNT_AVAILABLE);
  amount.increaseReal(5, 4);
  // Only 5 can be taken, and the delta that ends the change must shrink along with it. Giving back
  // the full 8 after space 1 would make spaces 2 to 4 read 8 instead of 5.
  amount.decreaseReal(8, 1);
  EXPECT_EQ(amount.amount, 0u);
  EXPECT_EQ(ValuesAt(amount, 5), (std::vector<long long>{0, 0, 5, 5, 5}));

  // The requirement operation reaches the floor through the virtual decreaseReal.
  UnsignedAmount other(UnsignedAmount::AMOUNT_AVAILABLE);
  other.increaseReal(5, 4);
  other.requirement = 8;
  // Called through the base class on purpose: the floor holds here only as long as decreaseReal
  // stays virtual.
  ResourceAmount<unsigned long long>& base = other;
  base.decreaseRealResourcesByRequirements();
  EXPECT_EQ(other.amount, 0u);
  EXPECT_EQ(ValuesAt(other, 5), (std::vector<long long>{0, 0, 5, 5, 5}));
}

// Unsigned amounts hold a lowering as its two's complement; the sums come out right.
TEST(ResourceAmountUnsigned, SpansOverTheCurrentSpacesAndBoundByTheConnotation) {
  // The values are {100, 60, 60, 100, 100} in each case. Spaces 0 to 3 therefore give 60 when
  // available and 100 when in use.
  struct Case {
    int current, last;
    UnsignedAmount::_amount_connotation connotation;
    unsigned long long value;
  } cases[] = {
      {1, 1, UnsignedAmount::AMOUNT_AVAILABLE, 60},
      {0, 3, UnsignedAmount::AMOUNT_AVAILABLE, 60},
      {0, 3, UnsignedAmount::AMOUNT_IN_USE, 100},
      {3, 4, UnsignedAmount::AMOUNT_IN_USE, 100},
  };
  for (const auto& c : cases) {
    // The trace number is made of the two space numbers: 11 for space 1 alone, 34 for 3 to 4, and
    // 3 for 0 to 3.
    SCOPED_TRACE(c.current * 10 + c.last);
    Spaces spaces(5, c.current, c.last);
    UnsignedAmount amount(c.connotation);
    amount.increaseReal(100, 4);
    amount.decreaseVirtual(40, 1, 2);
    // Without arguments the span runs from the current space to the last interfering one, both
    // taken from the shared state.
    EXPECT_EQ(amount.getVirtual(), c.value);
  }
  UnsignedAmount available(UnsignedAmount::AMOUNT_AVAILABLE);
  UnsignedAmount used(UnsignedAmount::AMOUNT_IN_USE);
  // The same rule on two plain values: available keeps the smaller, in use the larger.
  EXPECT_EQ(available.boundByAmountConnotation(3, 9), 3u);
  EXPECT_EQ(used.boundByAmountConnotation(3, 9), 9u);
}

// The line for the virtual spaces prints the raw deltas, not the values per space, so an amount of
// 7 is followed by two zeros. The missing blank before the requirement is part of the expected
// text.
TEST(ResourceAmount, TextFormListsTheSpaceTheAmountTheDeltasAndTheRequirement) {
  Spaces spaces(5);
  IntAmount amount(IntAmount::AMOUNT_AVAILABLE);
  amount.increaseReal(7, 4);
  EXPECT_STREQ(static_cast<string>(amount).chars(),
               "Current virtualSpace : 0\nAmount Real : 7\nVirtual Space : 0 0 \namountRequirement0\n");

  // Replaces the shared spaces while the first object is still alive; the text starts with the
  // current space, now 2.
  Spaces later(5, 2, 3);
  UnsignedAmount big(UnsignedAmount::AMOUNT_IN_USE);
  // The largest 64-bit value, raised until space 1, needs its negative as the delta at space 2.
  // Modulo 2 to the power of 64 that is 1, which is the last delta in the text.
  big.increaseReal(18446744073709551615ull, 1);
  big.requirement = 12;
  EXPECT_STREQ(static_cast<string>(big).chars(),
               "Current virtualSpace : 2\nAmount Real : 18446744073709551615\nVirtual Space : 0 0 1 "
               "\namountRequirement12\n");
}

// Arrays of amounts build their elements as amounts in use and carry every field when they grow.
TEST(ResourceAmount, ArrayElementsCountUseAndSurviveGrowth) {
  Spaces spaces(5);
  SimpleVector<IntAmount> amounts(0, 5);
  // This reference is good only until the array grows, so the checks after the growth index the
  // array again.
  IntAmount& first = amounts[0];
  EXPECT_EQ(first.connotation, IntAmount::AMOUNT_IN_USE);
  EXPECT_EQ(first.amount, 0);
  EXPECT_EQ(Deltas(first), (std::vector<int>{0, 0}));
  EXPECT_EQ(first.requirement, 0);
  EXPECT_EQ(first.marked(), 0);
  first.increaseReal(9, 4);
  // Leaves 2 at entry 3 and -2 at entry 4. The real increase before it wrote no delta, because it
  // runs to the last space.
  first.increaseVirtual(2, 3, 3);
  first.requirement = 4;
  first.marked_flag = 1;
  // By now each field differs from its initial value, so one that is dropped when the array grows
  // shows up in the checks.
  first.connotation = IntAmount::AMOUNT_AVAILABLE;

  amounts[40].increaseReal(1, 4);  // reallocates the array
  const IntAmount& moved = amounts[0];
  EXPECT_EQ(moved.amount, 9);
  EXPECT_EQ(Deltas(moved), (std::vector<int>{0, 0, 0, 2, -2}));
  EXPECT_EQ(moved.requirement, 4);
  EXPECT_EQ(moved.marked(), 1);
  EXPECT_EQ(moved.connotation, IntAmount::AMOUNT_AVAILABLE);

  // Built with the opposite connotation, so the later check proves that the assignment carries
  // that field too.
  IntAmount copy(IntAmount::AMOUNT_IN_USE);
  copy = moved;
  EXPECT_EQ(ValuesAt(copy, 5), ValuesAt(moved, 5));
  EXPECT_EQ(copy.connotation, IntAmount::AMOUNT_AVAILABLE);
  EXPECT_STREQ(static_cast<string>(copy).chars(), static_cast<string>(moved).chars());

  // The derived unsigned amount needs the same default, since the array builds its elements
  // without arguments.
  SimpleVector<UnsignedAmount> unsigned_amounts(0, 5);
  EXPECT_EQ(unsigned_amounts[3].connotation, UnsignedAmount::AMOUNT_IN_USE);
}

// --- The set-valued amount -----------------------------------------------------------------------

TEST(ResourceAmountEnh, ChangesTheWholeSetOfEverySpaceOfTheSpan) {
  Spaces spaces(5);
  ResourceAmountEnh<TestBits> cpus(ResourceAmountEnh<TestBits>::AMOUNT_IN_USE);
  cpus.increaseVirtual(TestBits(0xff), 0, 4);
  cpus.decreaseVirtual(TestBits(0x0c), 1, 3);
  std::vector<unsigned long long> sets;
  for (int i = 0; i < cpus.values.size(); ++i) sets.push_back(cpus.values[i].word);
  EXPECT_EQ(sets, (std::vector<unsigned long long>{0xff, 0xf3, 0xf3, 0xf3, 0xff}));
  // Nothing before space 0 is touched.
  cpus.decreaseVirtual(TestBits(0x01), -3, -1);
  EXPECT_EQ(cpus.values[0].word, 0xffu);
}

// Smaller and larger mean fewer and more items here. The five spaces hold 2, 2, 4, 1 and 2 items,
// so an available amount picks 0x1 and one in use 0xf0. The span from 2 to 1 answers for space 2
// alone; otherwise space 1 with its two items would win.
TEST(ResourceAmountEnh, SpansKeepTheSmallerOrTheLargerSet) {
  struct Case {
    ResourceAmountEnh<TestBits>::_amount_connotation connotation;
    int from, to;
    unsigned long long set;
  } cases[] = {
      {ResourceAmountEnh<TestBits>::AMOUNT_AVAILABLE, 0, 4, 0x1},
      {ResourceAmountEnh<TestBits>::AMOUNT_IN_USE, 0, 4, 0xf0},
      {ResourceAmountEnh<TestBits>::AMOUNT_IN_USE, 3, 3, 0x1},
      {ResourceAmountEnh<TestBits>::AMOUNT_AVAILABLE, 2, 1, 0xf0},
      // Spaces without a set have the empty one.
      {ResourceAmountEnh<TestBits>::AMOUNT_AVAILABLE, 0, 9, 0x0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from * 10 + c.to);
    Spaces spaces(5);
    ResourceAmountEnh<TestBits> cpus(c.connotation);
    cpus.increaseVirtual(TestBits(0x3), 0, 0);
    cpus.increaseVirtual(TestBits(0x6), 1, 1);
    cpus.increaseVirtual(TestBits(0xf0), 2, 2);
    cpus.increaseVirtual(TestBits(0x1), 3, 3);
    cpus.increaseVirtual(TestBits(0x30), 4, 4);
    EXPECT_EQ(cpus.getVirtual(c.from, c.to).word, c.set);
  }
}

TEST(ResourceAmountEnh, TextFormWritesEachSetInItsOwnForm) {
  Spaces spaces(5, 1, 1);
  ResourceAmountEnh<TestBits> cpus(ResourceAmountEnh<TestBits>::AMOUNT_AVAILABLE);
  // The real amount is separate from the stored sets and is not merged into them: space 0, skipped
  // by the change below, still prints as the empty <0>.
  cpus.amount = TestBits(0xf);
  cpus.increaseVirtual(TestBits(0x5), 1, 2);
  cpus.requirement = TestBits(0x2);
  EXPECT_EQ(cpus.marked(), 0);
  EXPECT_STREQ(static_cast<string>(cpus).chars(),
               "Current virtualSpace : 1\nAmount Real : <f>\nVirtual Space : <0> <5> <5> \namountRequirement<2>\n");
}

// --- The set-valued amount over the model's bit array ---------------------------------------------

namespace {

typedef ResourceAmountEnh<BitArray> CpuSetAmount;

// Adds one number at a time through the += for a single int, while the amounts combine whole sets
// with the += and -= for another BitArray.
BitArray Cpus(std::initializer_list<int> numbers) {
  BitArray set;
  for (int cpu : numbers) set += cpu;
  return set;
}

// The sets are compared as text, in which each number is followed by a blank: {0, 2, 3} reads "0 2
// 3 ".
std::vector<std::string> SetsOf(const CpuSetAmount& amount) {
  std::vector<std::string> sets;
  for (int i = 0; i < amount.values.size(); ++i) sets.push_back(static_cast<string>(amount.values[i]).chars());
  return sets;
}

}  // namespace

TEST(ResourceAmountEnhBitArray, DecreaseVirtualRemovesTheSetFromEachSpaceOfTheSpanOnly) {
  Spaces spaces(5);
  CpuSetAmount cpus(CpuSetAmount::AMOUNT_AVAILABLE);
  cpus.increaseVirtual(Cpus({0, 1, 2, 3, 40}), 0, 4);
  cpus.decreaseVirtual(Cpus({1, 40}), 1, 3);
  EXPECT_EQ(SetsOf(cpus), (std::vector<std::string>{"0 1 2 3 40 ", "0 2 3 ", "0 2 3 ", "0 2 3 ", "0 1 2 3 40 "}));
  // Giving the set back restores every space of the span.
  cpus.increaseVirtual(Cpus({1, 40}), 1, 3);
  // This works because 1 and 40 were members of these spaces before they were removed. Adding is a
  // union, so giving back a number that a space did not hold before would leave it there as a new
  // member.
  EXPECT_EQ(SetsOf(cpus), std::vector<std::string>(5, "0 1 2 3 40 "));
  // Removing what a space does not hold changes nothing there.
  cpus.decreaseVirtual(Cpus({7}), 0, 4);
  // No debt is kept for the absent 7, unlike with the deltas of a numeric amount, so adding 7
  // afterwards would make it a member.
  EXPECT_EQ(SetsOf(cpus), std::vector<std::string>(5, "0 1 2 3 40 "));
}

// Ties are where this order differs from the one in TestBits. Spaces 1 and 2 hold two CPUs each;
// as bits {0, 1} is 3 and {0, 2} is 5, so an amount in use answers {0, 2}. The single CPU 4 is the
// least of all, although its word is larger than 3.
TEST(ResourceAmountEnhBitArray, SpansFollowTheBitArrayOrder) {
  struct Case {
    CpuSetAmount::_amount_connotation connotation;
    int from, to;
    const char* set;
  } cases[] = {
      // Fewer CPUs is less; with as many, the lower first word is less.
      {CpuSetAmount::AMOUNT_AVAILABLE, 0, 3, "4 "},
      {CpuSetAmount::AMOUNT_IN_USE, 0, 3, "0 1 2 "},
      {CpuSetAmount::AMOUNT_AVAILABLE, 0, 1, "0 1 "},
      {CpuSetAmount::AMOUNT_IN_USE, 1, 2, "0 2 "},
      {CpuSetAmount::AMOUNT_IN_USE, 2, 1, "0 2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from * 10 + c.to);
    Spaces spaces(4);
    CpuSetAmount cpus(c.connotation);
    cpus.increaseVirtual(Cpus({0, 1, 2}), 0, 0);
    cpus.increaseVirtual(Cpus({0, 1}), 1, 1);
    cpus.increaseVirtual(Cpus({0, 2}), 2, 2);
    cpus.increaseVirtual(Cpus({4}), 3, 3);
    EXPECT_STREQ(static_cast<string>(cpus.getVirtual(c.from, c.to)).chars(), c.set);
  }
}

TEST(ResourceAmountEnhBitArray, TextFormAndCopiesCarryTheSets) {
  Spaces spaces(3, 2, 2);
  CpuSetAmount cpus(CpuSetAmount::AMOUNT_IN_USE);
  cpus.amount = Cpus({0, 1, 2, 3});
  cpus.increaseVirtual(Cpus({5}), 1, 2);
  cpus.requirement = Cpus({3});
  // Each number brings its own blank and each set is followed by another. The empty set of space 0
  // therefore adds one blank before the first 5, and two blanks follow each 5.
  const char* text = "Current virtualSpace : 2\nAmount Real : 0 1 2 3 \nVirtual Space :  5  5  \namountRequirement3 \n";
  EXPECT_STREQ(static_cast<string>(cpus).chars(), text);
  // Copies and growth of an array of set amounts carry every field.
  SimpleVector<CpuSetAmount> amounts(0, 1);
  amounts[0] = cpus;
  // Indexing past the end makes the array grow after element 0 was assigned, so the text compared
  // next comes from the element that was carried over.
  amounts[9].increaseVirtual(Cpus({1}), 0, 0);
  EXPECT_STREQ(static_cast<string>(amounts[0]).chars(), text);
  EXPECT_EQ(amounts[0].connotation, CpuSetAmount::AMOUNT_IN_USE);
  // Nothing was assigned to this element, so it shows the connotation that the growing array gives
  // to new ones.
  EXPECT_EQ(amounts[3].connotation, CpuSetAmount::AMOUNT_IN_USE);
}
