// The library B-tree: order, lookups, insertion and removal at located places, in-order walks,
// the element count, and the shapes of its construction values.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include "qm/BTree.h"

namespace {

typedef SimpleVector<BT_Path::PList> Path;

int CompareInts(void* element, void* key) {
  int a = *static_cast<int*>(element);
  int b = *static_cast<int*>(key);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// A key of another type than the elements, for lookups with a compare function of their own.
struct Bound {
  int value;
};
int CompareIntWithBound(void* element, void* key) {
  return *static_cast<int*>(element) - static_cast<Bound*>(key)->value;
}

// The construction value lists the system uses, and small fanouts that make every insertion split
// and every removal merge.
struct Shape {
  const char* name;
  bool long_form;
  int fanout, leaf_minimum, inner_minimum;
};
const Shape kShapes[] = {
    {"manager 64/32/32", true, 64, 32, 32},
    {"step queue 32/16/16", true, 32, 16, 16},
    {"class-wide 64/32/32", false, 64, 32, 32},
    {"machine 32/16/16", false, 32, 16, 16},
    {"fanout 4", false, 4, 2, 2},
    {"fanout 5", false, 5, 2, 3},
    {"fanout 3 (raised to 4)", false, 3, 2, 2},
    {"minimums out of range", true, 6, 40, 0},
};

std::unique_ptr<BTree> MakeTree(const Shape& shape) {
  if (shape.long_form) {
    return std::make_unique<BTree>(shape.fanout, -1, 0, 0, 0, 0, shape.leaf_minimum, shape.inner_minimum,
                                   CompareInts);
  }
  return std::make_unique<BTree>(shape.fanout, -1, 0, shape.leaf_minimum, shape.inner_minimum, CompareInts);
}

// The whole tree in walk order.
std::vector<int> Walk(BT_Path& walker) {
  Path path(0, 5);
  std::vector<int> seen;
  for (void* e = walker.locate_first(path); e != nullptr; e = walker.locate_next(path)) {
    seen.push_back(*static_cast<int*>(e));
  }
  return seen;
}

int Insert(BT_Path& walker, Path& path, int* element) {
  if (walker.locate_value(path, element, nullptr) != nullptr) return 0;
  return walker.insert_element(path, element);
}

int Remove(BT_Path& walker, Path& path, int key) {
  if (walker.locate_value(path, &key, nullptr) == nullptr) return 0;
  return walker.delete_element(path);
}

}  // namespace

// Random insertions and removals against an ordered set as the model; after each round the walk,
// the count, every lookup and the depth agree with it.
TEST(BTree, FollowsAnOrderedSetThroughRandomChangesInEveryShape) {
  constexpr int kValues = 3000;
  std::vector<int> values(kValues);
  for (int i = 0; i < kValues; ++i) values[i] = i * 3;
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    std::unique_ptr<BTree> tree = MakeTree(shape);
    BT_Path walker(tree.get());
    Path path(0, 5);
    std::set<int> model;
    std::mt19937 random(7);
    for (int round = 0; round < 6; ++round) {
      // Grow in the even rounds, shrink in the odd ones, so that the tree passes through many
      // depths; the last round removes everything.
      int inserts = round % 2 == 0 ? 2000 : 300;
      int removals = round == 5 ? kValues : (round % 2 == 0 ? 300 : 1500);
      for (int i = 0; i < inserts; ++i) {
        int k = static_cast<int>(random() % kValues);
        int inserted = Insert(walker, path, &values[k]);
        ASSERT_EQ(inserted, model.insert(values[k]).second ? 1 : 0) << values[k];
      }
      for (int i = 0; i < removals; ++i) {
        int k = round == 5 ? i : static_cast<int>(random() % kValues);
        ASSERT_EQ(Remove(walker, path, values[k]), static_cast<int>(model.erase(values[k]))) << values[k];
      }
      ASSERT_EQ(tree->count(), static_cast<int>(model.size()));
      ASSERT_EQ(Walk(walker), std::vector<int>(model.begin(), model.end()));
      for (int k = 0; k < kValues; k += 7) {
        void* found = walker.locate_value(path, &values[k], nullptr);
        ASSERT_EQ(found != nullptr, model.count(values[k]) == 1) << values[k];
        if (found != nullptr) {
          EXPECT_EQ(found, &values[k]);
        }
      }
      // Every node but the root keeps at least two children, so depth <= log2(count).
      int bound = 0;
      for (size_t n = model.size(); n > 1; n /= 2) ++bound;
      EXPECT_LE(tree->depth(), model.empty() ? -1 : bound);
    }
    EXPECT_EQ(tree->count(), 0);
    EXPECT_EQ(tree->depth(), -1);
    EXPECT_EQ(walker.locate_first(path), nullptr);
  }
}

TEST(BTree, StaysShallowWithTheManagersValues) {
  std::vector<int> values(100000);
  BTree tree(64, -1, 0, 0, 0, 0, 32, 32, CompareInts);
  BT_Path walker(&tree);
  Path path(0, 5);
  for (int i = 0; i < static_cast<int>(values.size()); ++i) {
    values[i] = i;
    ASSERT_EQ(Insert(walker, path, &values[i]), 1);
  }
  EXPECT_EQ(tree.count(), 100000);
  // Ascending insertion leaves half-full nodes: at least 32 children per inner node and 31
  // elements per leaf bound the depth to 3.
  EXPECT_LE(tree.depth(), 3);
  for (int i = 0; i < static_cast<int>(values.size()); ++i) ASSERT_EQ(Remove(walker, path, i), 1);
  EXPECT_EQ(tree.count(), 0);
}

TEST(BTree, AnEmptyTreeHasNoElementsToWalkFindOrRemove) {
  BTree tree(64, -1, 0, 32, 32, CompareInts);
  BT_Path walker(&tree);
  Path path(0, 5);
  int key = 5;
  EXPECT_EQ(tree.count(), 0);
  EXPECT_EQ(tree.depth(), -1);
  EXPECT_EQ(walker.locate_first(path), nullptr);
  EXPECT_EQ(walker.locate_next(path), nullptr);
  EXPECT_EQ(walker.locate_value(path, &key, nullptr), nullptr);
  EXPECT_EQ(path.size(), 0);
  EXPECT_EQ(walker.delete_element(path), 0);
  // The empty path of an empty tree is the place of the first element.
  EXPECT_EQ(walker.insert_element(path, &key), 1);
  EXPECT_EQ(tree.count(), 1);
  EXPECT_EQ(walker.locate_first(path), &key);
  EXPECT_EQ(walker.locate_next(path), nullptr);
}

// insert_element needs the place of a failed lookup and delete_element a found element; any other
// path is refused and changes nothing.
TEST(BTree, RefusesChangesAtPathsThatDoNotStandWhereTheyMust) {
  std::vector<int> values = {10, 20, 30, 40, 50, 60, 70, 80};
  BTree tree(4, -1, 0, 2, 2, CompareInts);
  BT_Path walker(&tree);
  Path path(0, 5);
  for (int& v : values) ASSERT_EQ(Insert(walker, path, &v), 1);
  ASSERT_GT(tree.depth(), 0);
  int extra = 20;

  ASSERT_NE(walker.locate_value(path, &values[1], nullptr), nullptr);
  EXPECT_EQ(walker.insert_element(path, &extra), 0);
  Path empty(0, 5);
  EXPECT_EQ(walker.insert_element(empty, &extra), 0);
  int absent = 35;
  ASSERT_EQ(walker.locate_value(path, &absent, nullptr), nullptr);
  EXPECT_EQ(walker.delete_element(path), 0);
  EXPECT_EQ(walker.delete_element(empty), 0);

  EXPECT_EQ(tree.count(), 8);
  EXPECT_EQ(Walk(walker), (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80}));
  // A change consumes the path: a second change through it is refused.
  ASSERT_NE(walker.locate_value(path, &values[3], nullptr), nullptr);
  EXPECT_EQ(walker.delete_element(path), 1);
  EXPECT_EQ(walker.delete_element(path), 0);
  EXPECT_EQ(Walk(walker), (std::vector<int>{10, 20, 30, 50, 60, 70, 80}));
}

TEST(BTree, WalksOnFromWhereALookupLeftThePath) {
  std::vector<int> values(40);
  BTree tree(4, -1, 0, 2, 2, CompareInts);
  BT_Path walker(&tree);
  Path path(0, 5);
  for (int i = 0; i < 40; ++i) {
    values[i] = i * 10;
    ASSERT_EQ(Insert(walker, path, &values[i]), 1);
  }
  struct Case {
    int key;
    bool found;
    int next;  // -1: the walk ends
  } cases[] = {
      {120, true, 130}, {125, false, 130}, {-5, false, 0}, {390, true, -1}, {395, false, -1}, {0, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    int key = c.key;
    EXPECT_EQ(walker.locate_value(path, &key, nullptr) != nullptr, c.found);
    void* next = walker.locate_next(path);
    if (c.next < 0) {
      EXPECT_EQ(next, nullptr);
    } else {
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(*static_cast<int*>(next), c.next);
    }
  }
}

TEST(BTree, LooksUpWithTheCallersCompareFunctionWhenGivenOne) {
  std::vector<int> values = {5, 15, 25, 35};
  BTree tree(64, -1, 0, 32, 32, CompareInts);
  BT_Path walker(&tree);
  Path path(0, 5);
  for (int& v : values) ASSERT_EQ(Insert(walker, path, &v), 1);
  Bound present{25};
  Bound absent{26};
  EXPECT_EQ(walker.locate_value(path, &present, CompareIntWithBound), &values[2]);
  EXPECT_EQ(walker.locate_value(path, &absent, CompareIntWithBound), nullptr);
  void* next = walker.locate_next(path);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*static_cast<int*>(next), 35);
}

// Several walks share one path object, each with its own path vector.
TEST(BTree, InterleavedWalksWithTheirOwnPathsDoNotDisturbEachOther) {
  std::vector<int> values(200);
  BTree tree(5, -1, 0, 2, 3, CompareInts);
  BT_Path walker(&tree);
  Path path(0, 5);
  for (int i = 0; i < 200; ++i) {
    values[i] = i;
    ASSERT_EQ(Insert(walker, path, &values[i]), 1);
  }
  Path first(0, 5);
  Path second(0, 5);
  void* a = walker.locate_first(first);
  int start = 100;
  void* b = walker.locate_value(second, &start, nullptr);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(*static_cast<int*>(a), i);
    ASSERT_EQ(*static_cast<int*>(b), 100 + i);
    a = walker.locate_next(first);
    b = walker.locate_next(second);
  }
  EXPECT_EQ(*static_cast<int*>(a), 100);
  EXPECT_EQ(b, nullptr);
}

TEST(BTreeDeathTest, IsAlwaysBuiltEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(BTree(64, -1, 0, 1, 0, 0, 32, 32, CompareInts), testing::ExitedWithCode(1), "built empty");
  EXPECT_EXIT(BTree(64, 2, 0, 32, 32, CompareInts), testing::ExitedWithCode(1), "built empty");
  EXPECT_EXIT(BTree(64, -1, 3, 32, 32, CompareInts), testing::ExitedWithCode(1), "built empty");
}
