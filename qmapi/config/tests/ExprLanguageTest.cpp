// The expression language on its own: scan and the evaluator against a table of attributes, no
// context classes involved.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "expr/ExprInternal.h"
#include "qm/Expr.h"

using qm_expr::Value;

namespace {

// Attributes by upper-case name; lists keep their members here for the evaluation's length.
class TableResolver : public qm_expr::Resolver {
 public:
  // Keys are stored as given, and only the asked name is folded by resolve, so every setter must
  // be given its name in upper case. A key "LOADAVG" answers LoadAvg and loadavg; a key "LoadAvg"
  // would never be found.
  void set_int(const std::string& n, long long v) { values_[n] = Value::of_int(v); }
  void set_float(const std::string& n, double v) { values_[n] = Value::of_float(v); }
  void set_string(const std::string& n, const std::string& v) {
    // The value is made from the stored copy, not from the parameter, whose lifetime ends with the
    // caller's. A deque is used because push_back leaves references to its earlier elements valid,
    // where a growing vector would move the strings.
    texts_.push_back(v);
    values_[n] = Value::of_string(texts_.back());
  }
  void set_list(const std::string& n, const std::vector<std::string>& members) {
    std::vector<Value> items;
    for (const std::string& m : members) {
      texts_.push_back(m);
      items.push_back(Value::of_string(texts_.back()));
    }
    lists_.push_back(items);
    // The pointer must come from the vector inside lists_; items is destroyed on return. Later
    // lists do not disturb it, since the deque never relocates the vectors it already holds.
    values_[n] = Value::of_list(lists_.back().data(), lists_.back().size());
  }
  void set_int_list(const std::string& n, const std::vector<long long>& members) {
    std::vector<Value> items;
    for (long long m : members) items.push_back(Value::of_int(m));
    lists_.push_back(items);
    values_[n] = Value::of_list(lists_.back().data(), lists_.back().size());
  }
  // An unknown name returns false and leaves out untouched; that is how the failing cases get an
  // identifier that does not resolve.
  bool resolve(const char* name, Value& out) override {
    std::string key(name);
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    out = it->second;
    return true;
  }

 private:
  std::map<std::string, Value> values_;
  std::deque<std::string> texts_;
  std::deque<std::vector<Value>> lists_;
};

// Text and list values are built from storage in the table's own deques, so the table is returned
// by construction in place or by move; a member-wise copy would leave its values tied to the
// source's storage.
TableResolver machine() {
  TableResolver r;
  r.set_float("LOADAVG", 1.5);
  r.set_int("MEMORY", 4096);
  r.set_int("CPUS", 8);
  r.set_string("ARCH", "x86_64");
  r.set_string("MACHINE", "node1.example.com");
  r.set_list("FEATURE", {"gpu", "fast", "ssd"});
  r.set_int_list("POOL", {1, 3, 7});
  r.set_int("STEP1", 0);
  r.set_int("STEP2", 1);
  r.set_int("BIG", INT64_MAX);
  return r;
}

struct Outcome {
  // 0 when evaluated, negative when not; -2 is set by run itself when the text did not scan.
  int rc;
  Value value;
};

Outcome run(const char* text, TableResolver& r) {
  Expr* e = scan(text);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The failure
  // recorded here also matters to callers that expect a negative rc: a text that does not scan
  // cannot pass there as a failed evaluation.
  EXPECT_NE(e, nullptr) << text;
  if (e == nullptr) return {-2, Value()};
  Outcome o{0, Value()};
  o.rc = e->run(r, o.value);
  // The expression is gone when the outcome is returned, so callers look at the kind and the
  // numbers only.
  free_expr(e);
  return o;
}

struct IntCase {
  const char* text;
  long long expected;
};

// Truth values are integers 1 and 0. Subtraction groups from the left (10 - 4 - 3 is 3, not 9) and
// integer division drops the remainder (20 / 3 is 6). A list equals a single value when it
// contains it, and equals a set when it contains every member: { "gpu" "ssd" } holds for gpu,
// fast, ssd, while "tape" spoils the other. The empty set therefore always holds.
TEST(ExprLanguage, IntegerAndTruthResults) {
  const IntCase cases[] = {
      {"X = 1 + 2 * 3", 7},
      {"X = (1 + 2) * 3", 9},
      {"X = 10 - 4 - 3", 3},
      {"X = 20 / 3", 6},
      {"X = -5 + 2", -3},
      {"X = - - 4", 4},
      {"X = 2 < 3", 1},
      {"X = 3 <= 3", 1},
      {"X = 4 > 5", 0},
      {"X = 5 >= 6", 0},
      {"X = 1 == 1 && 2 != 3", 1},
      {"X = 0 || 0", 0},
      {"X = !0", 1},
      {"X = !(3 > 2)", 0},
      {"X = 1 || 0 && 0", 1},  // && binds tighter than ||
      {"X = T", 1},
      {"X = F", 0},
      {"X = CC_REMOVED", 1001},
      {"X = cc_notrun", 1002},
      {"X = (Memory >= 2048) && (Cpus > 4)", 1},
      {"X = memory / cpus", 512},
      {"X = Arch == \"x86_64\"", 1},
      {"X = Arch != \"ppc64\"", 1},
      {"X = \"abc\" < \"abd\"", 1},
      {"X = Feature == \"gpu\"", 1},
      {"X = Feature == \"slow\"", 0},
      {"X = Feature != \"slow\"", 1},
      {"X = Feature == { \"gpu\" \"ssd\" }", 1},
      {"X = Feature == { \"gpu\", \"tape\" }", 0},
      {"X = { \"fast\" } == Feature", 1},
      {"X = Feature == { }", 1},
      {"X = Pool == 3", 1},
      {"X = Pool == { 1 7 }", 1},
      {"X = Pool == 2", 0},
      {"X = LoadAvg < 2", 1},
      {"X = (step1 == 0) && (step2 == 1)", 1},
      {"X = 9223372036854775807", INT64_MAX},
  };
  for (const IntCase& c : cases) {
    TableResolver r = machine();
    Outcome o = run(c.text, r);
    ASSERT_EQ(o.rc, 0) << c.text;
    // The kind is checked before i is read, so a float result fails here instead of being compared
    // through the wrong member.
    ASSERT_EQ(o.value.kind, Value::Kind::Int) << c.text;
    EXPECT_EQ(o.value.i, c.expected) << c.text;
  }
}

// One float operand makes the result a float: 7 / 2.0 is 3.5, where two integers would give 3. The
// kind is asserted too, so 3.0 must not come back as an integer.
TEST(ExprLanguage, FloatArithmetic) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"MACHPRIO = 0 - (LoadAvg)", -1.5},
      {"X = LoadAvg * 2", 3.0},
      {"X = 1.5e1 / 2", 7.5},
      {"X = -LoadAvg", -1.5},
      {"X = 7 / 2.0", 3.5},
  };
  for (const Case& c : cases) {
    TableResolver r = machine();
    Outcome o = run(c.text, r);
    ASSERT_EQ(o.rc, 0) << c.text;
    ASSERT_EQ(o.value.kind, Value::Kind::Float) << c.text;
    EXPECT_DOUBLE_EQ(o.value.f, c.expected) << c.text;
  }
}

// These texts all scan; the failure must come from evaluation. In the quotient case 0 - Big - 1 is
// exactly INT64_MIN, and dividing it by -1 would give 2^63, one more than INT64_MAX. Subtracting 2
// instead already leaves the range.
TEST(ExprLanguage, WhatCannotBeEvaluatedFails) {
  const char* cases[] = {
      "X = Missing == 1",
      "X = (step1 == 0) && (step3 == 0)",  // every identifier must resolve
      "X = 1 / 0",
      "X = LoadAvg / 0",
      "X = Arch == 3",            // a text against a number
      "X = Arch + 1",
      "X = \"a\" && 1",
      "X = Feature + 1",
      "X = Feature < 3",
      "X = -Arch",
      "X = !Arch",
      "X = Big + 1",              // 64-bit overflow
      "X = Big * 2",
      "X = (0 - Big - 1) / -1",   // the one quotient that overflows
      "X = 0 - Big - 2",
  };
  for (const char* text : cases) {
    TableResolver r = machine();
    Outcome o = run(text, r);
    EXPECT_LT(o.rc, 0) << text;
  }
}

TEST(ExprLanguage, ScanRefusesMalformedText) {
  const char* cases[] = {
      "",
      "1 + 2",              // no NAME =
      "X == 1",
      "X =",
      "X = ",
      "X = 1 +",
      "X = + 1",
      "X = * 2",
      "X = 1 2",
      "X = (1",
      "X = 1)",
      "X = ()",
      "X = &&",
      "X = a && || b",
      "X = \"unterminated",
      "X = { \"a\" ",
      "X = { a }",          // set members are literals
      "X = 1 = 2",
      "X = 1 # 2",
      "X = 12abc",
      "X = 99999999999999999999",
      "X = a $ b",
      "X = { \"a\" } { \"b\" }",
  };
  for (const char* text : cases) {
    Expr* e = scan(text);
    EXPECT_EQ(e, nullptr) << "accepted: " << text;
    // Releases an expression that was wrongly accepted; in the expected case e is null, which
    // free_expr takes.
    free_expr(e);
  }
}

TEST(ExprLanguage, HostileTextsAreRefusedWithoutCrashing) {
  std::string deep = "X = " + std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_EQ(scan(deep.c_str()), nullptr);

  std::string huge = "X = " + std::string(1 << 20, '1');
  EXPECT_EQ(scan(huge.c_str()), nullptr);

  std::string long_sum = "X = 1";
  while (long_sum.size() < 70000) long_sum += " + 1";
  EXPECT_EQ(scan(long_sum.c_str()), nullptr);  // above 64 KiB

  // 60005 characters, below the 64 KiB bound that the 70001 of long_sum exceed. The count of
  // negations is even, so the 1 comes back as 1; an odd count would give 0.
  std::string nots = "X = " + std::string(60000, '!') + "1";
  Expr* e = scan(nots.c_str());  // within the bounds: unary chains need no recursion
  ASSERT_NE(e, nullptr);
  TableResolver r;
  Value v;
  EXPECT_EQ(e->run(r, v), 0);
  EXPECT_EQ(v.i, 1);
  free_expr(e);

  EXPECT_EQ(scan(nullptr), nullptr);
  free_expr(nullptr);
}

// Both sides of the limit are tried through the constant, so the test follows when kMaxNesting
// changes, as long as the text still fits the length bound.
TEST(ExprLanguage, NestingLimitIsExact) {
  auto nested = [](int n) { return "X = " + std::string(n, '(') + "1" + std::string(n, ')'); };
  Expr* at_limit = scan(nested(qm_expr::kMaxNesting).c_str());
  EXPECT_NE(at_limit, nullptr);
  free_expr(at_limit);
  EXPECT_EQ(scan(nested(qm_expr::kMaxNesting + 1).c_str()), nullptr);
}

TEST(ExprLanguage, LongExpressionsUseAHeapStack) {
  // 40 operands waiting for their operators: deeper than the inline stack.
  std::string text = "X = ";
  for (int k = 0; k < 40; ++k) text += "(1 + ";
  text += "1";
  for (int k = 0; k < 40; ++k) text += ")";
  Expr* e = scan(text.c_str());
  ASSERT_NE(e, nullptr);
  // Checks the premise: without this a shallower evaluation could also yield 41, and the heap path
  // would go untested. The sum is the 40 opening ones plus the innermost.
  EXPECT_GT(e->max_depth(), 32u);
  TableResolver r;
  Value v;
  ASSERT_EQ(e->run(r, v), 0);
  EXPECT_EQ(v.i, 41);
  free_expr(e);
}

// Blanks around the name and the expression are dropped, while the case of the name and the outer
// parentheses stay.
TEST(ExprLanguage, NameAndTextAreKept) {
  Expr* e = scan("  SYSPRIO =  (q_date - 10)  ");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(expr_name(e), "SYSPRIO");
  EXPECT_STREQ(expr_text(e), "(q_date - 10)");
  free_expr(e);
}

}  // namespace

TEST(ExprLanguage, ElementsViewThePostfixTokens) {
  // In postfix order operands precede their operator, and && comes out before || because it binds
  // tighter. The set is one element, and an end element with empty text closes the list, giving
  // twelve in all.
  Expr* e = scan("REQUIREMENTS = (Arch == \"x\") && (Memory >= 64.5) || (Feature == { \"a\" \"b\" })");
  ASSERT_NE(e, nullptr);
  std::vector<ExprElem> elements = expr_elements(e);
  std::vector<std::string> texts;
  for (const ExprElem& element : elements) texts.push_back(parse_display_elem(element));
  EXPECT_EQ(texts, (std::vector<std::string>{"Arch", "x", "==", "Memory", "64.5", ">=", "&&", "Feature", "{ a b }",
                                             "==", "||", ""}));
  EXPECT_EQ(elements[0].type, EXPR_ELEM_NAME);
  EXPECT_EQ(elements[1].type, EXPR_ELEM_STRING);
  EXPECT_EQ(elements[4].type, EXPR_ELEM_NUMBER);
  EXPECT_EQ(elements[5].op, EXPR_OP_GE);
  EXPECT_EQ(elements[8].type, EXPR_ELEM_SET);
  EXPECT_EQ(elements.back().type, EXPR_ELEM_END);
  ExprElemStack stack;
  parse_Push(&stack, elements[0]);
  parse_Push(&stack, elements[1]);
  ExprElem top;
  ASSERT_EQ(parse_Pop(&stack, &top), 0);
  // Last in, first out: "x" was pushed after Arch.
  EXPECT_EQ(top.text, "x");
  parse_FreeStack(&stack);
  // Freeing leaves the stack empty but usable; a pop then reports -1.
  EXPECT_EQ(parse_Pop(&stack, &top), -1);
  free_expr(e);
  // A null expression still yields one element, so back() is valid on the result.
  EXPECT_EQ(expr_elements(nullptr).size(), 1u);
}
