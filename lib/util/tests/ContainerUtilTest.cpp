#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <list>
#include <vector>

#include "util/ContainerUtil.h"

namespace {

// Stands in for a CPU usage: a text form and a member that takes one text.
struct TestUsage {
  int cpu;
  std::vector<string> notes;
  explicit TestUsage(int c) : cpu(c) {}
  operator string() const { return string("cpu") + string(cpu); }
  void note(string text) { notes.push_back(text); }
};

// Stands in for a machine allocation: counts the calls of its member function.
struct TestAllocation {
  int scrubbed = 0;
  void scrubUsages() { ++scrubbed; }
  int tasks() { return 3; }
};

// The sequence of combinations next_combination walks from a start, the last one answering 0.
std::vector<std::vector<int>> walk(const std::vector<int>& set, std::vector<int> combination) {
  std::vector<std::vector<int>> seen;
  int k = static_cast<int>(combination.size());
  while (next_combination(set.begin(), set.end(), combination.begin(), combination.end(), k) == 1) {
    seen.push_back(combination);
    if (seen.size() > 1000) break;
  }
  seen.push_back(combination);  // unchanged by the call that answered 0
  return seen;
}

}  // namespace

TEST(ContainerUtil, CntrString) {
  struct Case { std::vector<int> values; const char* text; };
  const Case cases[] = {
      {{3, -1}, "3 -1 "},
      {{}, ""},
      {{0}, "0 "},
      {{2147483647, -2147483647 - 1}, "2147483647 -2147483648 "},
  };
  for (const Case& c : cases) EXPECT_EQ(cntr_string(c.values), c.text);
}

TEST(ContainerUtil, CntrPtrString) {
  TestUsage a(0), b(12);
  struct Case { std::vector<TestUsage*> usages; const char* text; };
  const Case cases[] = {
      {{&a, &b}, "cpu0 cpu12 "},
      {{}, ""},
      {{&b, nullptr, &a}, "cpu12 NULL cpu0 "},
  };
  for (const Case& c : cases) EXPECT_EQ(cntr_ptr_string(c.usages), c.text);
}

TEST(ContainerUtil, ForEachIfSkipsTheExcludedElement) {
  using std::placeholders::_1;
  TestUsage a(0), b(1), c(2);
  struct Case { std::vector<TestUsage*> usages; TestUsage* excluded; std::vector<int> noted; };
  const Case cases[] = {
      {{&a, &b, &c}, &b, {0, 2}},
      {{&b}, &b, {}},
      {{}, &b, {}},
      {{&a, &c}, &b, {0, 2}},
  };
  for (const Case& test : cases) {
    for (TestUsage* usage : {&a, &b, &c}) usage->notes.clear();
    for_each_if(test.usages.begin(), test.usages.end(),
                std::bind(std::not_equal_to<TestUsage*>(), _1, test.excluded),
                std::bind(&TestUsage::note, _1, string("moved")));
    std::vector<int> noted;
    for (TestUsage* usage : {&a, &b, &c}) {
      if (usage->notes.empty()) continue;
      EXPECT_EQ(usage->notes, std::vector<string>{string("moved")});
      noted.push_back(usage->cpu);
    }
    EXPECT_EQ(noted, test.noted);
  }
}

TEST(ContainerUtil, ForEachIfReturnsTheFunction) {
  std::list<int> values = {1, 2, 3, 4, 5};
  struct Sum {
    int total = 0;
    void operator()(int v) { total += v; }
  };
  Sum sum = for_each_if(values.begin(), values.end(), [](int v) { return v % 2 == 1; }, Sum());
  EXPECT_EQ(sum.total, 9);
}

TEST(ContainerUtil, NextCombinationWalks) {
  using Combinations = std::vector<std::vector<int>>;
  struct Case { std::vector<int> set; std::vector<int> start; Combinations expected; };
  const Case cases[] = {
      {{1, 2, 3, 4}, {1, 2}, {{1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}, {3, 4}}},
      {{1, 2, 3, 4}, {3, 4}, {{3, 4}}},
      {{1, 2, 3}, {2}, {{3}, {3}}},
      {{1, 2, 3}, {3}, {{3}}},
      {{0, 1, 2, 3, 4}, {0, 1, 2},
       {{0, 1, 3}, {0, 1, 4}, {0, 2, 3}, {0, 2, 4}, {0, 3, 4}, {1, 2, 3}, {1, 2, 4}, {1, 3, 4}, {2, 3, 4}, {2, 3, 4}}},
      {{1, 2, 3}, {1, 2, 3}, {{1, 2, 3}}},  // the whole set is its only combination
      {{5, 7}, {5, 7}, {{5, 7}}},
      // The first value is not in the set: past every value, or between two of them.
      {{1, 2, 3, 4}, {9}, {{9}}},
      {{1, 2, 3, 4}, {9, 10}, {{9, 10}}},
      {{1, 3, 5}, {2, 5}, {{2, 5}}},
      {{1, 3, 5}, {0}, {{0}}},
      {{}, {1}, {{1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk(c.set, c.start), c.expected) << "from " << cntr_string(c.start).chars();
  }
}

TEST(ContainerUtil, NextCombinationOnArraysAndWithoutValues) {
  const int set[] = {1, 2, 3, 4};
  int combination[] = {2, 4};
  EXPECT_EQ(next_combination(set, set + 4, combination, combination + 2, 2), 1);
  EXPECT_EQ(combination[0], 3);
  EXPECT_EQ(combination[1], 4);
  EXPECT_EQ(next_combination(set, set + 4, combination, combination + 2, 0), 0);
  EXPECT_EQ(combination[0], 3);
}

TEST(ContainerUtil, GenericFunctorCallsTheMemberAndOwnsItsArrays) {
  using Scrub = GenericFunctor<TestAllocation, void, void (TestAllocation::*)(), int****, int*****>;
  TestAllocation first, second;
  {
    // The arrays are freed by the functor; LeakSanitizer reports them otherwise, ASan a double free.
    Scrub scrub(&TestAllocation::scrubUsages, new int***[2](), new int****[2](), 0, 0);
    scrub(&first);
    scrub(&first);
    scrub(second);
    scrub(static_cast<TestAllocation*>(nullptr));
  }
  EXPECT_EQ(first.scrubbed, 2);
  EXPECT_EQ(second.scrubbed, 1);
  {
    Scrub without_arrays(&TestAllocation::scrubUsages, nullptr, nullptr, 0, 0);
    without_arrays(&first);
  }
  EXPECT_EQ(first.scrubbed, 3);

  GenericFunctor<TestAllocation, int, int (TestAllocation::*)(), int*, int*> tasks(&TestAllocation::tasks, nullptr,
                                                                                  nullptr, 0, 0);
  EXPECT_EQ(tasks(&first), 3);
  EXPECT_EQ(tasks(static_cast<TestAllocation*>(nullptr)), 0);
}

namespace {
// A routable container that carries data: its own route replaces the base's.
struct CountingUsages : RoutableContainerBase<std::vector<TestUsage*>, TestUsage> {
  int routed = 0;
  int route(QmStream&) override { return ++routed; }
};
}  // namespace

TEST(ContainerUtil, RoutableContainerBase) {
  // The stream is only passed along, never used: storage of the right alignment stands in for it.
  alignas(std::max_align_t) unsigned char storage[64] = {};
  QmStream& stream = *reinterpret_cast<QmStream*>(storage);
  TestUsage a(1);

  RoutableContainerBase<std::vector<TestUsage*>, TestUsage> usages;
  usages.push_back(&a);
  EXPECT_EQ(usages.route(stream), 1);
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0], &a);

  CountingUsages counting;
  RoutableContainerBase<std::vector<TestUsage*>, TestUsage>& base = counting;
  EXPECT_EQ(base.route(stream), 1);
  EXPECT_EQ(base.route(stream), 2);

  RoutableContainerBase<std::list<TestUsage*>, TestUsage> listed;
  listed.push_back(&a);
  EXPECT_EQ(listed.route(stream), 1);
  EXPECT_EQ(listed.front(), &a);
}
