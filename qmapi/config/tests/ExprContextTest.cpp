// The evaluators against contexts: identifiers answered by Context::fetch of the first, second
// and third context, the preset result kept when an expression cannot be evaluated.
#include <gtest/gtest.h>

#include <climits>

#include "qm/Context.h"
#include "qm/Expr.h"
#include "util/SimpleVector.h"

namespace {

// A context owned by the test (no references taken).
struct TestContext : Context {
  void set(const char* name, Element* value) { add_attribute(name, value); }
};

Element* string_list(std::initializer_list<const char*> words) {
  Vector<string> v(0, 5);
  for (const char* w : words) v.insert(w);
  return Element::allocate_array(55, v);
}

TEST(ExprContext, MachprioOfAMachine) {
  TestContext machine;
  machine.set("LoadAvg", Element::allocate_float(1.5));
  Expr* machprio = scan("MACHPRIO = 0 - (LoadAvg)");
  ASSERT_NE(machprio, nullptr);
  double value = 0;
  ASSERT_EQ(evaluate_float(machprio, &value, &machine, nullptr, nullptr), 0);
  EXPECT_DOUBLE_EQ(value, -1.5);
  int truncated = 0;
  ASSERT_EQ(evaluate_int(machprio, &truncated, &machine, nullptr, nullptr), 0);
  EXPECT_EQ(truncated, -1);
  free_expr(machprio);
}

TEST(ExprContext, DependencyOfAStep) {
  struct Case {
    const char* what;
    Element* step1;  // null: the job has no such attribute
    int rc_sign;     // 0: evaluated, -1: cannot be evaluated
    int result;
  } cases[] = {
      {"step1 ended with 0", Element::allocate_int(0), 0, 1},
      {"step1 ended with 1", Element::allocate_int(1), 0, 0},
      {"step1 not yet known", nullptr, -1, 1},  // the preset true is kept
  };
  Expr* dependency = scan("DEPENDENCY = (step1 == 0)");
  ASSERT_NE(dependency, nullptr);
  for (const Case& c : cases) {
    TestContext job, step;
    if (c.step1 != nullptr) job.set("step1", c.step1);
    int result = 1;
    int rc = evaluate_bool(dependency, &result, &job, &step, nullptr);
    if (c.rc_sign < 0) EXPECT_LT(rc, 0) << c.what;
    else EXPECT_GE(rc, 0) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
  }
  free_expr(dependency);
}

TEST(ExprContext, ContextsAreAskedInOrderAndNamesIgnoreCase) {
  TestContext step, machine, job;
  step.set("Priority", Element::allocate_int(10));
  machine.set("PRIORITY", Element::allocate_int(99));
  machine.set("Memory", Element::allocate_int64(8LL << 30));
  job.set("owner", Element::allocate_string("alice"));
  machine.set("Feature", string_list({"gpu", "fast"}));
  Vector<int> pools(0, 5);
  pools.insert(2);
  pools.insert(5);
  machine.set("Pool", Element::allocate_array(29, pools));

  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"X = priority", 10},  // the first context wins
      {"X = (Memory > 4096) && (Owner == \"alice\")", 1},
      {"X = Feature == \"gpu\"", 1},
      {"X = Feature == { \"gpu\" \"fast\" }", 1},
      {"X = Feature == { \"gpu\" \"tape\" }", 0},
      {"X = Pool == 5", 1},
      {"X = Pool == { 2 3 }", 0},
  };
  for (const auto& c : cases) {
    Expr* e = scan(c.text);
    ASSERT_NE(e, nullptr) << c.text;
    int value = -7;
    ASSERT_EQ(evaluate_int(e, &value, &step, &machine, &job), 0) << c.text;
    EXPECT_EQ(value, c.expected) << c.text;
    free_expr(e);
  }
}

TEST(ExprContext, IntegerResultsAreClampedAndFailuresKeepThePreset) {
  TestContext c;
  c.set("Big", Element::allocate_int64(1LL << 40));
  c.set("Name", Element::allocate_string("n"));
  struct Case {
    const char* text;
    int rc;
    int expected;
  } cases[] = {
      {"X = Big", 0, INT_MAX},
      {"X = 0 - Big", 0, INT_MIN},
      {"X = 3.9", 0, 3},
      {"X = -2.5", 0, -2},
      {"X = Big * 1.0e300 * 1.0e300", -1, 42},  // not finite
      {"X = Name", -1, 42},                     // a text is not a number
      {"X = Missing + 1", -1, 42},
  };
  for (const auto& k : cases) {
    Expr* e = scan(k.text);
    ASSERT_NE(e, nullptr) << k.text;
    int value = 42;
    EXPECT_EQ(evaluate_int(e, &value, &c, nullptr, nullptr) < 0 ? -1 : 0, k.rc) << k.text;
    EXPECT_EQ(value, k.expected) << k.text;
    free_expr(e);
  }
  int r = 5;
  EXPECT_LT(evaluate_bool(nullptr, &r, &c, nullptr, nullptr), 0);
  EXPECT_EQ(r, 5);
  double d = 2.0;
  Expr* text = scan("X = Name");
  EXPECT_LT(evaluate_float(text, &d, &c, nullptr, nullptr), 0);
  EXPECT_EQ(d, 2.0);
  free_expr(text);
}


// A context that counts the names it is asked for.
struct CountingContext : TestContext {
  Element* fetch(const char* name) override {
    ++fetches;
    return TestContext::fetch(name);
  }
  int fetches = 0;
};

TEST(ExprContextCache, AsksEachNameOnceAndAnswersAsTheContextDoes) {
  CountingContext machine;
  machine.set("OpSys", Element::allocate_string("Linux"));
  machine.set("Feature", string_list({"gpu", "fast"}));
  ExprContextCache cache(&machine);
  TestContext step;
  step.set("ImageSize", Element::allocate_int(10));
  struct Case {
    const char* text;
    int rc_sign;
    int result;
  } cases[] = {
      {"REQUIREMENTS = (OpSys == \"Linux\")", 0, 1},
      {"REQUIREMENTS = (OpSys == \"Tarnix\")", 0, 0},
      {"REQUIREMENTS = (Feature == \"gpu\") && (ImageSize < 20)", 0, 1},
      {"REQUIREMENTS = (Feature == { \"gpu\" \"slow\" })", 0, 0},
      {"REQUIREMENTS = (Memory > 5)", -1, 7},  // no context knows Memory: the preset stays
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Expr* e = scan(c.text);
      ASSERT_NE(e, nullptr) << c.text;
      int direct = 7, cached = 7;
      int rc_direct = evaluate_bool(e, &direct, &machine, &step, nullptr);
      const int before = machine.fetches;
      int rc_cached = evaluate_bool(e, &cached, &cache, &step, nullptr);
      EXPECT_EQ(rc_cached < 0, rc_direct < 0) << c.text;
      EXPECT_EQ(rc_cached < 0, c.rc_sign < 0) << c.text;
      EXPECT_EQ(cached, c.result) << c.text;
      EXPECT_EQ(direct, cached) << c.text;
      // The cache asked the context only for names it had not asked before.
      if (round == 1) {
        EXPECT_EQ(machine.fetches, before) << c.text;
      }
      free_expr(e);
    }
  }
}

TEST(ExprContextCache, RemembersOnlyWhatItsContextAnsweredAlone) {
  TestContext machine, step;
  machine.set("Memory", Element::allocate_int(64));
  step.set("Wanted", Element::allocate_int(32));
  Expr* machine_only = scan("REQUIREMENTS = (Memory >= 64)");
  Expr* with_step = scan("REQUIREMENTS = (Memory >= Wanted)");
  ASSERT_NE(machine_only, nullptr);
  ASSERT_NE(with_step, nullptr);
  {
    ExprContextCache cache(&machine);
    int value = 0;
    ASSERT_EQ(evaluate_bool(with_step, &value, &cache, &step, nullptr), 0);
    EXPECT_EQ(value, 1);
    // The step's answer changes: an expression that read it is evaluated again.
    step.set("Wanted", Element::allocate_int(128));
    ASSERT_EQ(evaluate_bool(with_step, &value, &cache, &step, nullptr), 0);
    EXPECT_EQ(value, 0);
    // A value of the machine's names alone is remembered for the cache's life, whatever the
    // machine says meanwhile; a new cache reads the machine again.
    ASSERT_EQ(evaluate_bool(machine_only, &value, &cache, &step, nullptr), 0);
    EXPECT_EQ(value, 1);
    machine.set("Memory", Element::allocate_int(1));
    ASSERT_EQ(evaluate_bool(machine_only, &value, &cache, &step, nullptr), 0);
    EXPECT_EQ(value, 1);
  }
  ExprContextCache fresh(&machine);
  int value = 1;
  ASSERT_EQ(evaluate_bool(machine_only, &value, &fresh, &step, nullptr), 0);
  EXPECT_EQ(value, 0);
  // Given second, the cache answers after the first source and remembers nothing.
  TestContext shadow;
  shadow.set("Memory", Element::allocate_int(100));
  ASSERT_EQ(evaluate_bool(machine_only, &value, &shadow, &fresh, nullptr), 0);
  EXPECT_EQ(value, 1);
  free_expr(machine_only);
  free_expr(with_step);
}

// What an evaluation read, for callers that reuse an answer while it reads the same: an answer
// that read a source must not be taken as the source's alone, and one that read nothing is the
// expression's.
TEST(ExprReads, ReportTheSourcesAskedAndTheNamesLookedUp) {
  TestContext step, machine;
  step.set("Owner", Element::allocate_string("ann"));
  machine.set("Memory", Element::allocate_int(64));
  struct Case {
    const char* text;
    bool step_first;     // the step as s1 and the machine as s2, else s1 null and the machine s2
    int rc_sign;         // 0: evaluated, -1: cannot be evaluated
    unsigned sources;    // bit k: source k + 1 was asked
    int names;
  } cases[] = {
      {"START = T", true, 0, 0u, 0},
      {"START = (1 + 2 == 3) && !F", true, 0, 0u, 0},
      {"START = 1 / 0", true, -1, 0u, 0},
      {"START = (Owner == \"ann\")", true, 0, 1u, 1},
      // The step is asked first, before the machine answers.
      {"START = (Memory > 1)", true, 0, 3u, 1},
      {"START = (Memory > 1)", false, 0, 2u, 1},
      {"START = (Memory > 1) && (Owner != \"bob\")", true, 0, 3u, 2},
      // Asked for a name nobody knows, every source is read, and the evaluation fails.
      {"START = (Unknown == 1)", true, -1, 3u, 1},
      {"START = (Unknown == 1)", false, -1, 2u, 1},
  };
  for (const Case& c : cases) {
    Expr* e = scan(c.text);
    ASSERT_NE(e, nullptr) << c.text;
    int plain = 7, reported = 7;
    ExprReads reads;
    reads.sources = 0xffu;  // overwritten by the call
    reads.names = 99;
    const int rc_plain = c.step_first ? evaluate_bool(e, &plain, ExprSource(&step), ExprSource(&machine), nullptr)
                                      : evaluate_bool(e, &plain, nullptr, ExprSource(&machine), nullptr);
    const int rc = c.step_first ? evaluate_bool(e, &reported, &step, &machine, nullptr, &reads)
                                : evaluate_bool(e, &reported, nullptr, &machine, nullptr, &reads);
    EXPECT_EQ(rc < 0, c.rc_sign < 0) << c.text;
    EXPECT_EQ(rc_plain < 0, rc < 0) << c.text;
    EXPECT_EQ(reported, plain) << c.text;
    EXPECT_EQ(reads.sources, c.sources) << c.text;
    EXPECT_EQ(reads.names, c.names) << c.text;
    EXPECT_EQ(reads.read(1), (c.sources & 1u) != 0) << c.text;
    EXPECT_EQ(reads.read(2), (c.sources & 2u) != 0) << c.text;
    EXPECT_EQ(reads.read(3), false) << c.text;
    free_expr(e);
  }
}

// A cache given first that answers from a value it remembers has read its names: the report
// says so though no name is looked up.
TEST(ExprReads, ARememberedValueCountsAsReadFromItsCache) {
  TestContext machine, step;
  machine.set("Memory", Element::allocate_int(64));
  Expr* e = scan("REQUIREMENTS = (Memory >= 64)");
  ASSERT_NE(e, nullptr);
  ExprContextCache cache(&machine);
  for (int round = 0; round < 2; ++round) {
    int value = 0;
    ExprReads reads;
    ASSERT_EQ(evaluate_bool(e, &value, &cache, &step, nullptr, &reads), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(reads.sources, 1u) << "round " << round;
    EXPECT_EQ(reads.names, round == 0 ? 1 : 0) << "round " << round;
  }
  free_expr(e);
}

}  // namespace
