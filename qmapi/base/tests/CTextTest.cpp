/*
 * Runs the C text helpers over null, empty, ordinary and boundary input and compares results with
 * fixed expectations. The tests share no state and can run in any order. Larger input sets sit in
 * local Case tables, where one row can feed several related functions, so their differences on the
 * same text show side by side. The rule tested throughout is that a null text is an accepted
 * input, usually with the same result as the empty text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "qm/CText.h"
#include "util/SimpleVector.h"

namespace {
// Reduces a comparison result to -1, 0 or 1, since comparison functions promise only a sign: -32
// gives 0 - 1 = -1.
int sign(int value) { return (value > 0) - (value < 0); }
}  // namespace

TEST(CText, ComparisonsTreatNullAsTheEmptyText) {
  struct Case { const char* left; const char* right; int cmp; int icmp; };
  // The last rows separate the two functions: "ABC" sorts before "abc" by byte value but equals it
  // without case, while "Node1" and "nODE2" differ at N/n for strcmpx and only at 1/2 for stricmp.
  const Case cases[] = {
      {nullptr, nullptr, 0, 0}, {nullptr, "", 0, 0},   {"", nullptr, 0, 0},
      {nullptr, "a", -1, -1},   {"a", nullptr, 1, 1},  {"abc", "abc", 0, 0},
      {"abc", "abd", -1, -1},   {"ABC", "abc", -1, 0}, {"Node1", "nODE2", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.left ? c.left : "(null)") << " / " << (c.right ? c.right : "(null)"));
    EXPECT_EQ(sign(strcmpx(c.left, c.right)), c.cmp);
    EXPECT_EQ(sign(stricmp(c.left, c.right)), c.icmp);
  }
  // The texts differ at index 3, so a limit of 3 stops just before the difference and a limit of 4
  // reaches it.
  EXPECT_EQ(strncmpx("abcx", "abcy", 3), 0);
  EXPECT_NE(strncmpx("abcx", "abcy", 4), 0);
  // With a limit of 0 nothing is compared, so even null equals "abc"; with 2, null counts as empty
  // and sorts first.
  EXPECT_EQ(strncmpx(nullptr, "abc", 0), 0);
  EXPECT_LT(strncmpx(nullptr, "abc", 2), 0);
  EXPECT_EQ(strincmp("HOSTa", "hostb", 4), 0);
  EXPECT_NE(strincmp("HOSTa", "hostb", 5), 0);
}

TEST(CText, StrdupxCopies) {
  EXPECT_EQ(strdupx(nullptr), nullptr);
  const char* texts[] = {"", "x", "a longer text to copy"};
  for (const char* text : texts) {
    char* copy = strdupx(text);
    ASSERT_NE(copy, nullptr);
    // A new pointer is required even for the empty text, because the caller passes each copy to
    // free.
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    free(copy);
  }
}

TEST(CText, CopyAndCatenate) {
  char buffer[32] = "start";
  EXPECT_EQ(strcatx(buffer, "-end"), buffer);
  EXPECT_STREQ(buffer, "start-end");
  // Appending null leaves the text alone, whereas copying null below empties it.
  strcatx(buffer, nullptr);
  EXPECT_STREQ(buffer, "start-end");
  EXPECT_EQ(strcpyx(buffer, "new"), buffer);
  EXPECT_STREQ(buffer, "new");
  strcpyx(buffer, nullptr);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(strcpyx(nullptr, "x"), nullptr);
  EXPECT_EQ(strcatx(nullptr, "x"), nullptr);
}

TEST(CText, SearchesAndLengths) {
  const char* text = "a.b.c";
  EXPECT_EQ(strlenx(nullptr), 0u);
  EXPECT_EQ(strlenx(text), 5u);
  EXPECT_EQ(strchrx(text, '.'), text + 1);
  EXPECT_EQ(strrchrx(text, '.'), text + 3);
  EXPECT_EQ(strchrx(text, 'z'), nullptr);
  EXPECT_EQ(strchrx(static_cast<const char*>(nullptr), '.'), nullptr);
  EXPECT_EQ(strrchrx(static_cast<const char*>(nullptr), '.'), nullptr);
  EXPECT_EQ(strstrx(text, "b.c"), text + 2);
  EXPECT_EQ(strstrx(text, "x"), nullptr);
  EXPECT_EQ(strstrx(static_cast<const char*>(nullptr), "x"), nullptr);
  // A null search text is found at the start, as the empty text would be.
  EXPECT_EQ(strstrx(text, nullptr), text);
  EXPECT_EQ(strspnx("123abc", "0123456789"), 3u);
  EXPECT_EQ(strspnx(nullptr, "0123456789"), 0u);
  EXPECT_EQ(strcspnx("abc,def", ","), 3u);
  // With no stop characters the span runs to the end, hence 3.
  EXPECT_EQ(strcspnx("abc", nullptr), 3u);
  char writable[] = "x.y";
  char* dot = strchrx(writable, '.');
  ASSERT_NE(dot, nullptr);
  *dot = '\0';
  EXPECT_STREQ(writable, "x");
}

TEST(CText, StrtokxWalksEachThreadSeparately) {
  char first[] = "a b  c";
  char second[] = "1,2";
  EXPECT_STREQ(strtokx(first, " "), "a");
  std::thread other([&] {
    EXPECT_STREQ(strtokx(second, ","), "1");
    EXPECT_STREQ(strtokx(nullptr, ","), "2");
    EXPECT_EQ(strtokx(nullptr, ","), nullptr);
  });
  // The other walk begins and ends between two steps of this one. If the position were shared
  // between threads, the next call would find no "b".
  other.join();
  EXPECT_STREQ(strtokx(nullptr, " "), "b");
  EXPECT_STREQ(strtokx(nullptr, " "), "c");
  EXPECT_EQ(strtokx(nullptr, " "), nullptr);
  EXPECT_EQ(strtokx(nullptr, " "), nullptr) << "a finished walk stays finished";
}

TEST(CText, Strlower) {
  char text[] = "Node-01.EXAMPLE.com";
  EXPECT_EQ(strlower(text), text);
  EXPECT_STREQ(text, "node-01.example.com");
  EXPECT_EQ(strlower(nullptr), nullptr);
}

TEST(CText, WholeNumberTests) {
  // isint accepts one leading sign and IsStringOfDigits accepts none, so "-5" passes only the
  // first; a sign without digits fails both.
  struct Case { const char* text; int isint; int digits; };
  const Case cases[] = {
      {"0", 1, 1},    {"123", 1, 1},   {"-5", 1, 0},   {"+5", 1, 0},  {"", 0, 0},
      {nullptr, 0, 0}, {"-", 0, 0},    {"1a", 0, 0},   {" 1", 0, 0},  {"1 ", 0, 0},
      {"1.0", 0, 0},
  };
  for (const Case& c : cases) {
    const char* shown = c.text ? c.text : "(null)";
    EXPECT_EQ(isint(c.text) != 0, c.isint != 0) << shown;
    EXPECT_EQ(IsStringOfDigits(c.text) != 0, c.digits != 0) << shown;
  }
}

TEST(CText, NumberReaders) {
  // atoix and atoi64 read a leading number and clamp to their own range. atoi32x wants the whole
  // text to be a number that fits, otherwise it answers 0 and sets err to 1. So "2147483648" gives
  // INT_MAX, 2147483648 and an error, and "12abc" gives 12, 12 and an error.
  struct Case { const char* text; int atoix; long long atoi64; int atoi32x; int err; };
  const Case cases[] = {
      {"42", 42, 42, 42, 0},
      {"-42", -42, -42, -42, 0},
      {"+8", 8, 8, 8, 0},
      {"2147483647", INT_MAX, 2147483647LL, INT_MAX, 0},
      {"-2147483648", INT_MIN, -2147483648LL, INT_MIN, 0},
      {"2147483648", INT_MAX, 2147483648LL, 0, 1},
      {"-2147483649", INT_MIN, -2147483649LL, 0, 1},
      {"12abc", 12, 12, 0, 1},
      {"  7", 7, 7, 0, 1},
      {"abc", 0, 0, 0, 1},
      {"", 0, 0, 0, 1},
      {nullptr, 0, 0, 0, 1},
      {"9223372036854775807", INT_MAX, LLONG_MAX, 0, 1},
      {"99999999999999999999", INT_MAX, LLONG_MAX, 0, 1},
      {"-99999999999999999999", INT_MIN, LLONG_MIN, 0, 1},
  };
  for (const Case& c : cases) {
    const char* shown = c.text ? c.text : "(null)";
    EXPECT_EQ(atoix(c.text), c.atoix) << shown;
    EXPECT_EQ(atoi64(c.text), c.atoi64) << shown;
    // Starts at a value no row expects, so a call that leaves err unwritten fails the check.
    int err = -1;
    EXPECT_EQ(atoi32x(c.text, &err), c.atoi32x) << shown;
    EXPECT_EQ(err, c.err) << shown;
  }
  EXPECT_EQ(atoi32x("5", nullptr), 5);
}

TEST(CText, NlsVerifyStringFindsNonAsciiBytes) {
  struct Case { const char* text; int outside; };
  // The border lies between 0x7f, the last ASCII byte, and 0x80.
  const Case cases[] = {
      {"", 0}, {nullptr, 0}, {"plain words 123 ~!", 0}, {"\x7f", 0},
      {"caf\xc3\xa9", 1}, {"\x80", 1}, {"ok\xff", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nls_verify_string("qmtest", c.text) != 0, c.outside != 0) << (c.text ? c.text : "(null)");
  }
}

TEST(CText, ParseDimensionCountsTheFieldsOfADimensionText) {
  struct Case {
    const char* text;
    int count;
    std::vector<int> dims;
  };
  // A zero field is valid, but an empty field, a sign, a blank or a capital X makes the whole text
  // invalid: the count is 0 and no partial list remains.
  const Case cases[] = {
      {"2x3x4", 3, {2, 3, 4}}, {"2x2", 2, {2, 2}}, {"2x0x1", 3, {2, 0, 1}}, {"7", 1, {7}},
      {"", 0, {}},             {nullptr, 0, {}},   {"2x", 0, {}},           {"x2", 0, {}},
      {"2xax4", 0, {}},        {"-2x3x4", 0, {}},  {"2 x3x4", 0, {}},       {"2X3X4", 0, {}},
  };
  for (const Case& c : cases) {
    const char* shown = c.text ? c.text : "(null)";
    SimpleVector<int> dims(0, 5);
    dims.insert(99);  // what was there before goes
    EXPECT_EQ(parseDimension(c.text, dims), c.count) << shown;
    // Must stop the test on a mismatch, because the loop below indexes the expected list by the
    // size of the actual one.
    ASSERT_EQ(dims.size(), static_cast<int>(c.dims.size())) << shown;
    for (int i = 0; i < dims.size(); ++i) EXPECT_EQ(dims[i], c.dims[i]) << shown;
  }
}
