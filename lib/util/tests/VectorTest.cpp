#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "qm/String.h"
#include "util/SimpleVector.h"

namespace {

// Exposes the fields, so that tests see capacity and slots as well as the count.
template <class T>
class Probe : public SimpleVector<T> {
 public:
  using SimpleVector<T>::SimpleVector;
  int capacity() const { return this->capacity_; }
  int increment() const { return this->increment_; }
  T* slots() const { return this->array_; }
};

template <class T>
class ArrayProbe : public VectorArray<T> {
 public:
  using VectorArray<T>::VectorArray;
  int capacity() const { return this->capacity_; }
  int count() const { return this->count_; }
  T* slots() const { return this->array_; }
};

// Counts every construction and destruction, so that each slot is seen to be built and released
// exactly once.
struct Counted {
  static int constructed;
  static int destroyed;
  static void reset() { constructed = destroyed = 0; }

  Counted() { ++constructed; }
  Counted(int v) : value(v) { ++constructed; }  // NOLINT
  Counted(const Counted& other) : value(other.value) { ++constructed; }
  Counted& operator=(const Counted& other) = default;
  ~Counted() { ++destroyed; }
  bool operator==(const Counted& other) const { return value == other.value; }

  int value = -1;
};
int Counted::constructed = 0;
int Counted::destroyed = 0;

// A vector of (capacity, increment) holding 100, 101, ... in its first count slots.
Probe<int> filled(int capacity, int increment, int count) {
  Probe<int> v(capacity, increment);
  for (int i = 0; i < count; ++i) v[i] = 100 + i;
  return v;
}

std::vector<::string> texts(const SimpleVector<::string>& v) {
  std::vector<::string> out;
  for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
  return out;
}

Probe<::string> text_vector(const std::vector<const char*>& items) {
  Probe<::string> v(0, 5);
  for (const char* item : items) v.insert(::string(item));
  return v;
}

void expect_texts(const SimpleVector<::string>& v, const std::vector<const char*>& want) {
  ASSERT_EQ(v.size(), static_cast<int>(want.size()));
  int i = 0;
  for (const char* w : want) EXPECT_STREQ(v[i++].chars(), w) << "index " << i - 1;
}

}  // namespace

TEST(SimpleVector, WritingIndexGrowsLinearlyOrFallsBackToLastSlot) {
  struct Case {
    const char* name;
    int capacity, increment, count;  // the vector before
    int index;
    int want_capacity, want_count, want_slot;
  };
  const Case cases[] = {
      {"first write allocates increment slots", 0, 5, 0, 0, 5, 1, 0},
      {"far write on empty vector", 0, 5, 0, 7, 12, 8, 7},
      {"write at capacity grows to index plus increment", 10, 5, 10, 10, 15, 11, 10},
      {"write inside capacity raises count", 10, 5, 2, 4, 10, 5, 4},
      {"write below count changes nothing", 10, 5, 6, 3, 10, 6, 3},
      {"negative index is slot 0, count unchanged", 3, 5, 0, -1, 3, 0, 0},
      {"no growth allowed gives last slot", 3, 0, 0, 5, 3, 0, 2},
      {"negative increment gives last slot", 3, -2, 3, 3, 3, 3, 2},
      {"size beyond int range gives last slot", 5, 5, 5, INT_MAX - 2, 5, 5, 4},
  };
  for (const Case& c : cases) {
    Probe<int> v = filled(c.capacity, c.increment, c.count);
    int& slot = v[c.index];
    EXPECT_EQ(v.capacity(), c.want_capacity) << c.name;
    EXPECT_EQ(v.size(), c.want_count) << c.name;
    EXPECT_EQ(&slot, v.slots() + c.want_slot) << c.name;
  }
}

TEST(SimpleVector, GrowthKeepsElementsOfEveryKind) {
  Probe<long long> wide(0, 5);
  Probe<::string> words(0, 5);
  int marker[12];
  Probe<int*> pointers(0, 5);
  for (int i = 0; i < 12; ++i) {
    wide.insert((1LL << 40) + i);
    // Short texts live inside the string, long ones on the heap; both survive being moved.
    words.insert(i % 2 ? ::string(i) : ::string("a text long enough to live on the heap #") + ::string(i));
    pointers.insert(&marker[i]);
  }
  ASSERT_EQ(wide.capacity(), 15);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(wide[i], (1LL << 40) + i);
    EXPECT_EQ(words[i], i % 2 ? ::string(i) : ::string("a text long enough to live on the heap #") + ::string(i));
    EXPECT_EQ(pointers[i], &marker[i]);
  }
}

TEST(SimpleVector, ConstIndexNeverGrows) {
  struct Case { int index; int want_slot; };
  const Case cases[] = {{1, 1}, {5, 5}, {9, 9}, {10, 0}, {1000, 0}, {-1, 0}};
  Probe<int> v = filled(10, 5, 2);
  const SimpleVector<int>& view = v;
  for (const Case& c : cases) {
    EXPECT_EQ(&view[c.index], v.slots() + c.want_slot) << c.index;
    EXPECT_EQ(v.size(), 2) << c.index;
    EXPECT_EQ(v.capacity(), 10) << c.index;
  }
}

TEST(SimpleVector, Resize) {
  struct Case {
    const char* name;
    int capacity, increment, count;
    int n;
    int want_result, want_capacity, want_count;
  };
  const Case cases[] = {
      {"shrink only lowers count", 10, 5, 5, 2, 2, 10, 2},
      {"inside capacity may raise count", 10, 5, 5, 8, 8, 10, 8},
      {"negative size fails", 10, 5, 5, -1, -1, 10, 5},
      {"at capacity grows by increment", 10, 5, 10, 10, 10, 15, 10},
      {"empty vector", 0, 5, 0, 0, 0, 5, 0},
      {"growth forbidden", 3, 0, 3, 3, -1, 3, 3},
      {"size plus increment beyond int range", 0, 5, 0, INT_MAX - 4, -1, 0, 0},
      {"size at int maximum", 4, 5, 2, INT_MAX, -1, 4, 2},
  };
  for (const Case& c : cases) {
    Probe<int> v = filled(c.capacity, c.increment, c.count);
    int* before = v.slots();
    EXPECT_EQ(v.resize(c.n), c.want_result) << c.name;
    EXPECT_EQ(v.capacity(), c.want_capacity) << c.name;
    EXPECT_EQ(v.size(), c.want_count) << c.name;
    if (c.want_result < 0) {
      EXPECT_EQ(v.slots(), before) << c.name;
    }
  }
}

TEST(SimpleVector, ShrunkSlotsShowTheirOldElementsAgain) {
  Probe<int> v = filled(10, 5, 5);
  ASSERT_EQ(v.resize(2), 2);
  v[3];
  EXPECT_EQ(v.size(), 4);
  EXPECT_EQ(v[3], 103);
}

TEST(SimpleVector, InsertAnswersSuccessiveIndices) {
  Probe<int> v(0, 5);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(v.insert(i * 10), i);
  EXPECT_EQ(v.size(), 12);
  EXPECT_EQ(v.capacity(), 15);
  EXPECT_EQ(v[11], 110);
}

// Growth that is not allowed overwrites the last element; callers rely on it.
TEST(SimpleVector, InsertWithoutGrowthOverwritesLastElement) {
  Probe<int> v = filled(3, 0, 3);
  EXPECT_EQ(v.insert(7), 3);
  EXPECT_EQ(v.size(), 3);
  EXPECT_EQ(v.capacity(), 3);
  EXPECT_EQ(v[0], 100);
  EXPECT_EQ(v[1], 101);
  EXPECT_EQ(v[2], 7);
}

TEST(SimpleVector, InsertVectorAppendsInOrderGrowingOnce) {
  Probe<::string> to = text_vector({"a", "b"});
  Probe<::string> from = text_vector({"c", "d", "e", "f"});
  to.insert(from);
  expect_texts(to, {"a", "b", "c", "d", "e", "f"});
  EXPECT_EQ(to.capacity(), 5 + 5);  // the last index written first, plus the increment
  expect_texts(from, {"c", "d", "e", "f"});

  Probe<::string> empty(0, 5);
  to.insert(empty);
  EXPECT_EQ(to.size(), 6);
  empty.insert(to);
  EXPECT_EQ(texts(empty), texts(to));
}

TEST(SimpleVector, InsertVectorIntoItself) {
  Probe<::string> v = text_vector({"a", "b", "c", "d", "e"});  // full: the append reallocates
  ASSERT_EQ(v.capacity(), 5);
  v.insert(v);
  expect_texts(v, {"a", "b", "c", "d", "e", "a", "b", "c", "d", "e"});
}

TEST(SimpleVector, ClearKeepsIncrement) {
  Probe<int> v = filled(0, 3, 7);
  v.clear();
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(v.capacity(), 0);
  EXPECT_EQ(v.slots(), nullptr);
  v[0] = 1;
  EXPECT_EQ(v.capacity(), 3);
  EXPECT_EQ(v.size(), 1);
}

TEST(SimpleVector, AssignHandsStorageOver) {
  Probe<::string> a = text_vector({"a", "b", "c"});
  ::string* storage = a.slots();
  Probe<::string> target(2, 9);
  target.insert(::string("old"));

  a.assign(&target);
  EXPECT_EQ(target.slots(), storage);
  EXPECT_EQ(target.capacity(), 5);
  EXPECT_EQ(target.increment(), 5);
  expect_texts(target, {"a", "b", "c"});
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.capacity(), 0);
  EXPECT_EQ(a.slots(), nullptr);
  EXPECT_EQ(a.increment(), 5);

  target.assign(&target);  // handing storage to itself changes nothing
  expect_texts(target, {"a", "b", "c"});
}

TEST(SimpleVector, CopiesAreIndependent) {
  Probe<::string> a = text_vector({"one", "two", "three"});
  Probe<::string> b(0, 1);
  b = a;
  EXPECT_EQ(b.capacity(), a.capacity());
  EXPECT_EQ(b.increment(), 5);
  EXPECT_NE(b.slots(), a.slots());
  b[0] = ::string("changed");
  EXPECT_STREQ(a[0].chars(), "one");
  expect_texts(b, {"changed", "two", "three"});

  const Probe<::string>& same = b;
  b = same;  // self-assignment keeps everything
  expect_texts(b, {"changed", "two", "three"});

  Probe<int> empty(0, 7);
  Probe<int> c = filled(4, 5, 4);
  c = empty;
  EXPECT_EQ(c.capacity(), 0);
  EXPECT_EQ(c.slots(), nullptr);
  EXPECT_EQ(c.increment(), 7);

  Probe<::string> d(a);
  expect_texts(d, {"one", "two", "three"});
  EXPECT_NE(d.slots(), a.slots());
}

namespace {
int compare_first_letter(const ::string& a, const ::string& b) { return a.chars()[0] - b.chars()[0]; }
}  // namespace

TEST(SimpleVector, LocateAndFind) {
  struct Case {
    const char* value;
    int start;
    bool by_first_letter;
    int want;
  };
  const Case cases[] = {
      {"bee", 0, false, 1}, {"bee", 2, false, 3}, {"ant", 1, false, -1}, {"ant", 0, false, 0},
      {"bat", 0, false, -1}, {"bat", 0, true, 1}, {"bee", 4, false, -1}, {"bee", 99, false, -1},
      {"bee", -1, false, -1}, {"", 0, false, -1},
  };
  Probe<::string> v = text_vector({"ant", "bee", "cat", "bee"});
  for (const Case& c : cases) {
    auto cmp = c.by_first_letter ? compare_first_letter : nullptr;
    EXPECT_EQ(v.locate(::string(c.value), c.start, cmp), c.want) << c.value << " from " << c.start;
    if (c.start == 0) {
      EXPECT_EQ(v.find(::string(c.value), cmp), c.want >= 0 ? 1 : 0) << c.value;
    }
  }
}

TEST(SimpleVector, FindAnyOfAnotherVector) {
  struct Case {
    std::vector<const char*> mine, other;
    int want;
  };
  const Case cases[] = {
      {{"a", "b"}, {"c", "b"}, 1},
      {{"a", "b"}, {"c", "d"}, 0},
      {{}, {"a"}, 0},
      {{"a"}, {}, 0},
  };
  for (const Case& c : cases) {
    Probe<::string> mine = text_vector(c.mine);
    Probe<::string> other = text_vector(c.other);
    EXPECT_EQ(mine.find(other), c.want);
  }
}

TEST(SimpleVector, PointersAndNumbersCompareByValue) {
  int x = 0, y = 0;
  Probe<int*> pointers(0, 5);
  pointers.insert(&x);
  EXPECT_EQ(pointers.locate(&x), 0);
  EXPECT_EQ(pointers.locate(&y), -1);
  Probe<unsigned long long> big(0, 5);
  big.insert(1ULL << 63);
  EXPECT_EQ(big.find(1ULL << 63), 1);
  EXPECT_EQ(big.find(1ULL), 0);
}

TEST(SimpleVector, Remove) {
  struct Case {
    const char* name;
    bool fast;
    int index;
    int want_result;
    std::vector<const char*> want;
  };
  const Case cases[] = {
      {"first keeps order", false, 0, 0, {"b", "c"}},
      {"middle keeps order", false, 1, 0, {"a", "c"}},
      {"last only lowers count", false, 2, 0, {"a", "b"}},
      {"index equal to count", false, 3, -1, {"a", "b", "c"}},
      {"negative index", false, -1, -1, {"a", "b", "c"}},
      {"fast first moves last into place", true, 0, 0, {"c", "b"}},
      {"fast last only lowers count", true, 2, 0, {"a", "b"}},
      {"fast index equal to count", true, 3, -1, {"a", "b", "c"}},
      {"fast negative index", true, -1, -1, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe<::string> v = text_vector({"a", "b", "c"});
    EXPECT_EQ(c.fast ? v.fast_remove(c.index) : v.remove(c.index), c.want_result);
    expect_texts(v, c.want);
    EXPECT_STREQ(v.slots()[2].chars(), "c");  // the old last slot keeps the old last element
  }
  Probe<int> empty(4, 5);
  EXPECT_EQ(empty.remove(0), -1);
  EXPECT_EQ(empty.fast_remove(0), -1);
}

TEST(SimpleVector, Equality) {
  struct Case {
    std::vector<int> a, b;
    int want;
  };
  const Case cases[] = {
      {{}, {}, 1}, {{1, 2}, {1, 2}, 1}, {{1, 2}, {1, 3}, 0}, {{1}, {1, 2}, 0}, {{}, {0}, 0},
  };
  for (const Case& c : cases) {
    Probe<int> a(0, 5), b(8, 1);
    for (int x : c.a) a.insert(x);
    for (int x : c.b) b.insert(x);
    EXPECT_EQ(a == b, c.want);
    EXPECT_EQ(b == a, c.want);
  }
}

TEST(SimpleVector, ClassSlotsAreBuiltAndReleasedOnce) {
  Counted::reset();
  {
    Probe<Counted> v(0, 5);
    v[7] = Counted(7);  // one temporary besides the 12 slots
    EXPECT_EQ(Counted::constructed, 13);
    EXPECT_EQ(Counted::destroyed, 1);
    v[12] = Counted(12);  // regrow to 17 slots; the old 12 are released
    EXPECT_EQ(Counted::constructed, 13 + 1 + 17);
    EXPECT_EQ(Counted::destroyed, 1 + 1 + 12);
    EXPECT_EQ(v[7].value, 7);
    EXPECT_EQ(v[12].value, 12);

    Probe<Counted> copy(v);
    copy = v;
    Probe<Counted> target(3, 5);
    copy.assign(&target);
    v.insert(copy);
    v.resize(2);
    v.remove(0);
    v.fast_remove(0);
    v.insert(target);
    Probe<Counted> spare(6, 5);
    spare.clear();
  }
  EXPECT_GT(Counted::constructed, 0);
  EXPECT_EQ(Counted::constructed, Counted::destroyed);
}

TEST(SimpleVector, PointerElementsAreNotDeleted) {
  int on_stack[3] = {1, 2, 3};
  {
    Probe<int*> v(0, 5);
    for (int& x : on_stack) v.insert(&x);
    v.clear();
    v.insert(&on_stack[0]);
  }  // deleting a pointed-to object would be an invalid free under the sanitizer
  EXPECT_EQ(on_stack[0], 1);
}

TEST(SimpleVector, DefaultSlotsOfNestedVectorsAreEmptyWithIncrementFive) {
  Probe<SimpleVector<int*>> nested(2, 5);
  EXPECT_EQ(nested[1].size(), 0);
  nested[1].insert(nullptr);
  nested[6].insert(nullptr);
  EXPECT_EQ(nested[6].size(), 1);
  EXPECT_EQ(nested.size(), 7);
}

TEST(Vector, BehavesAsSimpleVector) {
  Vector<::string> names(0, 5);
  EXPECT_EQ(names.insert(::string("x")), 0);
  Vector<::string> copy = names;
  copy[3] = ::string("y");
  EXPECT_EQ(names.size(), 1);
  EXPECT_EQ(copy.size(), 4);
  GenericVector& generic = copy;
  EXPECT_EQ(generic.size(), 4);
  Vector<::string> target(0, 5);
  generic.assign(&target);
  EXPECT_EQ(target.size(), 4);
  EXPECT_EQ(copy.size(), 0);
}

TEST(VectorArray, SameGrowthRuleWithoutOwnership) {
  ArrayProbe<int> a(0, 5);
  a[7] = 1;
  EXPECT_EQ(a.capacity(), 12);
  EXPECT_EQ(a.count(), 8);
  EXPECT_EQ(a.insert(2), 8);
  EXPECT_EQ(a.resize(3), 3);
  EXPECT_EQ(a.resize(-1), -1);
  a.clear();  // the owner releases the slots
  EXPECT_EQ(a.capacity(), 0);
  EXPECT_EQ(a.slots(), nullptr);

  ArrayProbe<int> fixed(3, 0);
  EXPECT_EQ(&fixed[5], fixed.slots() + 2);
  EXPECT_EQ(fixed.count(), 0);
  fixed.clear();
}

// Indexing an array with no slot at all is an internal error, reported with this source's
// position, never a null-pointer access.
TEST(SimpleVectorDeathTest, IndexWithoutSlotIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* message = "Index -?[0-9]+ into an array that has no slot\\. at line [0-9]+ in file .*SimpleVector\\.h";
  EXPECT_EXIT({ Probe<int> v(0, 0); v[0] = 1; }, testing::ExitedWithCode(1), message);
  EXPECT_EXIT({ Probe<int> v(0, 0); v.insert(1); }, testing::ExitedWithCode(1), message);
  EXPECT_EXIT({ Probe<int> v(0, 5); v[-1] = 1; }, testing::ExitedWithCode(1), message);
  EXPECT_EXIT({ const Probe<int> v(0, 5); (void)v[0]; }, testing::ExitedWithCode(1), message);
  EXPECT_EXIT({ Probe<int> v(3, 5); v.clear(); const SimpleVector<int>& c = v; (void)c[-1]; },
              testing::ExitedWithCode(1), message);
  EXPECT_EXIT({ ArrayProbe<int> a(0, 0); a[2] = 1; }, testing::ExitedWithCode(1), message);
}
