/*
 * Checks the string hash, the list of prime bucket counts, and how Hashtable grows, finds,
 * iterates, clears and destroys its values. After the construction test the tables start with 19
 * buckets and a load of 0.75, which gives a threshold of 14, so bucket positions and growth points
 * can be worked out by hand. Bulk keys come from key_of, and walk turns an iteration into a list
 * of keys whose number and order can be compared. The tallies of Counted are static, so the
 * lifetime test resets them before it builds its table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "util/Hashtable.h"

namespace {

using IntTable = Hashtable<string, int, hashfunction<string>, std::equal_to<string>>;

// A value that counts its lives: every object constructed must be destroyed exactly once.
struct Counted {
  static int constructed;
  static int destroyed;
  int value = 0;
  Counted() { ++constructed; }
  explicit Counted(int v) : value(v) { ++constructed; }
  Counted(const Counted& other) : value(other.value) { ++constructed; }
  // Not counted: assignment gives an existing object a new value and starts no new life.
  Counted& operator=(const Counted& other) = default;
  ~Counted() { ++destroyed; }
};
int Counted::constructed = 0;
int Counted::destroyed = 0;

string key_of(int i) { return string("key") + string(i); }

// The keys a walk from begin() to the end visits, in order.
std::vector<string> walk(IntTable& table) {
  std::vector<string> keys;
  for (IntTable::iterator it = table.begin(); !(it == table.end()); ++it) keys.push_back(it->key);
  return keys;
}

}  // namespace

TEST(Hashtable, HashCharP) {
  // Recomputes the hash in 64 bits and reduces it modulo 2^32 at each step, which must equal the
  // wrap of 32-bit arithmetic. For "ab" the rule gives 5 * 97 + 98 = 583. Bytes count as unsigned,
  // so "\xff" is 255 and not -1.
  std::uint64_t expected_long = 0;
  const char* long_text = "a rather long key that wraps the 32-bit hash several times over";
  for (const char* p = long_text; *p != '\0'; ++p) expected_long = (5 * expected_long + static_cast<unsigned char>(*p)) % (1ULL << 32);

  struct Case { const char* text; unsigned int hash; };
  const Case cases[] = {
      {"", 0u}, {"a", 97u}, {"ab", 583u}, {"\xff", 255u},
      {long_text, static_cast<unsigned int>(expected_long)},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_char_p(c.text), c.hash) << c.text;
  EXPECT_EQ(hashfunction<string>()(string("ab")), 583u);
}

// The order matters because a table takes the first prime that is not below the requested size, as
// 20 leading to 53 shows in the next test.
TEST(Hashtable, PrimeListAscends) {
  EXPECT_EQ(prime_list[0], 19u);
  EXPECT_EQ(prime_list[27], 4294967291u);
  for (int i = 1; i < 28; ++i) EXPECT_LT(prime_list[i - 1], prime_list[i]);
}

TEST(Hashtable, ConstructionPicksThePrimeAndThreshold) {
  // The threshold is buckets times load with the fraction dropped: 19 * 0.75 = 14.25 gives 14, and
  // 53 * 0.75 = 39.75 gives 39. Zero and negative sizes fall back to the smallest prime.
  struct Case { int n; float load; unsigned int buckets; unsigned int threshold; };
  const Case cases[] = {
      {19, 0.75f, 19, 14}, {20, 0.75f, 53, 39}, {0, 0.75f, 19, 14}, {-4, 0.75f, 19, 14},
      {53, 0.75f, 53, 39}, {54, 0.75f, 151, 113}, {19, 1.0f, 19, 19}, {19, 0.5f, 19, 9},
  };
  for (const Case& c : cases) {
    IntTable table(c.n, c.load);
    EXPECT_EQ(table.bucket_count(), c.buckets) << c.n;
    EXPECT_EQ(table.threshold(), c.threshold) << c.n;
    EXPECT_EQ(table.count(), 0u);
    EXPECT_TRUE(table.begin() == table.end());
  }
}

TEST(Hashtable, GrowsOnTheInsertionThatReachesTheThreshold) {
  IntTable table(19, 0.75f);
  struct Step { int inserted; unsigned int buckets; unsigned int threshold; };
  // After this many distinct insertions the table has these buckets.
  const Step steps[] = {{13, 19, 14}, {14, 53, 39}, {38, 53, 39}, {39, 151, 113}, {112, 151, 113}, {113, 383, 287}};
  int inserted = 0;
  for (const Step& s : steps) {
    // Continues from the previous step, so one table goes through all the growths; the 14th
    // insertion, for example, moves it from 19 to 53 buckets.
    for (; inserted < s.inserted; ++inserted) table.insert(key_of(inserted), inserted);
    EXPECT_EQ(table.bucket_count(), s.buckets) << s.inserted;
    EXPECT_EQ(table.threshold(), s.threshold) << s.inserted;
    EXPECT_EQ(table.count(), static_cast<unsigned int>(s.inserted));
  }
  for (int i = 0; i < inserted; ++i) {
    int* value = table.find(key_of(i));
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, i);
  }
  // Counts visits per key, so an entry lost or doubled while growing would show.
  std::map<std::string, int> seen;
  for (const string& key : walk(table)) ++seen[key.chars()];
  EXPECT_EQ(seen.size(), static_cast<size_t>(inserted));
  for (const auto& entry : seen) EXPECT_EQ(entry.second, 1) << entry.first;
}

TEST(Hashtable, InsertingAnExistingKeyReplacesItsValueYetStillGrows) {
  IntTable table(19, 0.75f);
  for (int i = 0; i < 13; ++i) table.insert(key_of(i), i);
  ASSERT_EQ(table.bucket_count(), 19u);
  // The growth test looks at count + 1, here 14, whether or not the key is new, so the table grows
  // although the count stays at 13.
  table.insert(key_of(4), 400);
  EXPECT_EQ(table.count(), 13u);
  EXPECT_EQ(table.bucket_count(), 53u) << "count + 1 reached the threshold";
  EXPECT_EQ(*table.find(key_of(4)), 400);
  EXPECT_EQ(walk(table).size(), 13u);
}

TEST(Hashtable, FindGivesTheValueToUpdateInPlace) {
  IntTable table(19, 0.75f);
  EXPECT_EQ(table.find("absent"), nullptr);
  table.insert("schedd1", 10);
  EXPECT_EQ(table.find("schedd2"), nullptr);
  *table.find("schedd1") = 11;
  EXPECT_EQ(*table.find("schedd1"), 11);
  // A bucket of the test's own with nothing in it: the search in it ends at that bucket's end.
  IntTable::Bucket bucket;
  EXPECT_TRUE(table.find_bucket_iterator("schedd1", &bucket) == bucket.end());
}

// "a" and "t" hash to bucket 2 of 19 (97 and 116), "b" to 3, "q" (113) to the last bucket, 18.
TEST(Hashtable, IterationRunsByBucketThenInsertionOrder) {
  struct Case { std::vector<const char*> inserted; std::vector<const char*> visited; };
  const Case cases[] = {
      {{"t", "b", "a"}, {"t", "a", "b"}},
      {{"a", "t", "b"}, {"a", "t", "b"}},
      {{"q", "b"}, {"b", "q"}},
      {{"q"}, {"q"}},
      {{"b", "b", "b"}, {"b"}},
  };
  for (const Case& c : cases) {
    IntTable table(19, 0.75f);
    // At most three insertions, far below the threshold of 14, so the table keeps the 19 buckets
    // that the expected order rests on.
    for (const char* key : c.inserted) table.insert(key, 1);
    std::vector<string> expected(c.visited.begin(), c.visited.end());
    EXPECT_EQ(walk(table), expected);
  }
}

TEST(Hashtable, IncrementingTheEndStaysAtTheEnd) {
  IntTable table(19, 0.75f);
  // The key lies in the last bucket, so no later one could be reached by stepping on from the end.
  table.insert("q", 1);
  IntTable::iterator it = table.end();
  ++it;
  EXPECT_TRUE(it == table.end());
}

TEST(Hashtable, ClearKeepsPointedObjectsAndTheBuckets) {
  // Elements of a local array, so the table must not delete what its values point to.
  int objects[20] = {};
  Hashtable<string, int*, hashfunction<string>, std::equal_to<string>> table(19, 0.75f);
  for (int i = 0; i < 20; ++i) table.insert(key_of(i), &objects[i]);
  ASSERT_EQ(table.bucket_count(), 53u);
  table.clear();
  EXPECT_EQ(table.count(), 0u);
  EXPECT_EQ(table.bucket_count(), 53u);
  EXPECT_EQ(table.threshold(), 39u);
  EXPECT_TRUE(table.begin() == table.end());
  EXPECT_EQ(table.find(key_of(3)), nullptr);
  objects[3] = 7;  // still alive and ours
  table.insert(key_of(3), &objects[3]);
  EXPECT_EQ(**table.find(key_of(3)), 7);
  EXPECT_EQ(table.count(), 1u);
}

TEST(Hashtable, EveryConstructedValueIsDestroyedOnce) {
  Counted::constructed = 0;
  Counted::destroyed = 0;
  {
    Hashtable<string, Counted, hashfunction<string>, std::equal_to<string>> table(19, 0.75f);
    for (int i = 0; i < 60; ++i) table.insert(key_of(i), Counted(i));  // grows twice
    table.insert(key_of(5), Counted(500));                                // replaces
    EXPECT_EQ(table.find(key_of(5))->value, 500);
    table.clear();
    // Copies and temporaries are counted too, but the temporaries are gone by now and the cleared
    // table holds no values, so the tallies must meet.
    EXPECT_EQ(Counted::constructed, Counted::destroyed);
    // Left in the table on purpose, so that its destructor has values to destroy.
    for (int i = 0; i < 10; ++i) table.insert(key_of(i), Counted(i));
  }
  // Without this, equal tallies of zero would pass as well.
  EXPECT_GT(Counted::constructed, 0);
  EXPECT_EQ(Counted::constructed, Counted::destroyed);
}
