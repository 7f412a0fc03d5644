// The option parser over the tools' option strings: what each suffix takes, and where it stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "util/QmGetOpt.h"

namespace {

// What next() handed out for one command line, one entry per option: the letter, then "=value"
// for a ':' option with a value, then "[w1|w2]" for a list ("[]" empty), nothing for a null list.
std::vector<std::string> parse(const char* options, std::vector<const char*> words) {
  // Builds a main-style argv with a program name in front and a null at the end. The count passed
  // on leaves the null out: for the single word "-l" the vector holds 3 pointers and the parser is
  // told 2.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("tool"));
  for (const char* word : words) argv.push_back(const_cast<char*>(word));
  argv.push_back(nullptr);
  QmGetOpt parser(static_cast<int>(argv.size()) - 1, argv.data(), options, ' ', SimpleVector<string>(), 0, 1, 1);
  EXPECT_EQ(parser.check_valid_optlist(), 0);
  std::vector<std::string> seen;
  char letter = 0;
  // An int, so that the end mark -1 stays apart from every letter. The comparison below casts
  // through unsigned char because a plain char may be signed and would then turn a high letter
  // negative.
  int rc;
  while ((rc = parser.next(&letter)) != -1) {
    EXPECT_EQ(rc, static_cast<unsigned char>(letter));
    std::string entry(1, letter);
    if (parser.value() != nullptr) entry += std::string("=") + parser.value();
    // Fetched once per option and released below, because each call to list() hands out a separate
    // allocation.
    char** list = parser.list();
    if (list != nullptr) {
      int count = 0;
      entry += "[";
      for (char** word = list; *word != nullptr; ++word, ++count) entry += (count > 0 ? "|" : "") + std::string(*word);
      entry += "]";
      // The size counts the words without the closing null. With no list, a ':' value counts as 1
      // and an option that took nothing as 0, which the two branches below check.
      EXPECT_EQ(parser.listsize(), count) << entry;
      // Takes the address of the pointer, so it can free the list and also set the caller's
      // pointer to null.
      QmGetOpt::freelist(&list);
      EXPECT_EQ(list, nullptr);
    } else if (parser.value() == nullptr) {
      EXPECT_EQ(parser.listsize(), 0) << entry;
    } else {
      EXPECT_EQ(parser.listsize(), 1) << entry;
    }
    seen.push_back(entry);
  }
  return seen;
}

// One row of the table. The name becomes part of the test's name, so it must be unique and use
// only letters, digits and underscores, as GoogleTest requires.
struct OptCase {
  const char* name;
  const char* options;
  std::vector<const char*> words;
  std::vector<std::string> expected;
};

// GoogleTest finds this by overload and prints the case's name in messages, in place of a dump of
// the struct's bytes.
void PrintTo(const OptCase& c, std::ostream* out) { *out << c.name; }

// A bare letter is a flag, '^' takes a list up to the next option, and "!%" takes only words that
// begin with '%'. In the string below, '#' is a list whose first word may be signed.
constexpr const char* kQmq = "?HvDX^j^h^u^c^xdsblr!%f!%wR^";
constexpr const char* kReservation = "?Hvd#t#n^";

class QmGetOptCases : public ::testing::TestWithParam<OptCase> {};

TEST_P(QmGetOptCases, HandsOutWhatEachSuffixTakes) {
  const OptCase& c = GetParam();
  EXPECT_EQ(parse(c.options, c.words), c.expected);
}

// In SignOnlyFirstWord, "-d 10 -30" gives d the word 10. The "-30" is no longer the first word, so
// it is read as a cluster of options, and the undeclared letters 3 and 0 come back as themselves.
// Operands are handed out under '@', one entry per unbroken run, so "a.1 b.2 -l c.3" gives two '@'
// entries around l.
INSTANTIATE_TEST_SUITE_P(
    Table, QmGetOptCases,
    ::testing::Values(
        OptCase{"NoWords", kQmq, {}, {}},
        OptCase{"Flags", kQmq, {"-l", "-x", "-?"}, {"l", "x", "?"}},
        OptCase{"FlagCluster", kQmq, {"-xd"}, {"x", "d"}},
        OptCase{"ListToNextOption", kQmq, {"-h", "a", "b", "-u", "c"}, {"h[a|b]", "u[c]"}},
        // "-h" right before "-u": an empty list, not null; "-h" at the end: null.
        OptCase{"EmptyListBeforeOption", kQmq, {"-h", "-u", "x"}, {"h[]", "u[x]"}},
        OptCase{"NullListAtEnd", kQmq, {"-u", "x", "-h"}, {"u[x]", "h"}},
        OptCase{"OperandsAsAt", kQmq, {"a.1", "b.2", "-l", "c.3"}, {"@[a.1|b.2]", "l", "@[c.3]"}},
        OptCase{"LoneDashIsOperand", kQmq, {"-", "x"}, {"@[-|x]"}},
        OptCase{"UndeclaredLetterAsItself", kQmq, {"-z", "-l"}, {"z", "l"}},
        OptCase{"UndeclaredLetterTakesNothing", kQmq, {"-z", "w"}, {"z", "@[w]"}},
        OptCase{"PercentList", kQmq, {"-r", "%o", "%st", "-l"}, {"r[%o|%st]", "l"}},
        OptCase{"PercentListStopsAtOtherWord", kQmq, {"-f", "%o", "a.1"}, {"f[%o]", "@[a.1]"}},
        OptCase{"PercentListAtEnd", kQmq, {"-f"}, {"f"}},
        OptCase{"SeparatorSplitsListWord", kQmq, {"-h", "a b  c"}, {"h[a|b|c]"}},
        OptCase{"ValueIsNextWord", "?o:X:q", {"-o", "file", "-q"}, {"o=file", "q"}},
        OptCase{"ValueMissingBeforeOption", "?o:X:q", {"-X", "-q"}, {"X", "q"}},
        OptCase{"ValueMissingAtEnd", "?o:X:q", {"-X"}, {"X"}},
        OptCase{"ValueTakesOneWordOnly", "?o:X:q", {"-o", "a", "b"}, {"o=a", "@[b]"}},
        // '#': the first word may carry a sign; later ones may not.
        OptCase{"SignedNumber", kReservation, {"-d", "-30"}, {"d[-30]"}},
        OptCase{"LoneSignThenNumber", kReservation, {"-d", "-", "30"}, {"d[-|30]"}},
        OptCase{"PlusSign", kReservation, {"-d", "+15", "-n", "r1"}, {"d[+15]", "n[r1]"}},
        OptCase{"SignOnlyFirstWord", kReservation, {"-d", "10", "-30"}, {"d[10]", "3", "0"}},
        OptCase{"SignedListStopsAtOption", kReservation, {"-t", "-n", "r1"}, {"t[]", "n[r1]"}},
        OptCase{"CaretDoesNotTakeSign", kReservation, {"-n", "-30"}, {"n[]", "3", "0"}}),
    [](const ::testing::TestParamInfo<OptCase>& info) { return std::string(info.param.name); });

// Two calls for the same option must return different arrays with the same words, and each has to
// be freed on its own. The end is also stable: calling next() again after -1 gives -1 again.
TEST(QmGetOpt, ListIsACopyTheCallerOwns) {
  char* argv[] = {const_cast<char*>("tool"), const_cast<char*>("-h"), const_cast<char*>("a"), nullptr};
  QmGetOpt parser(3, argv, "h^", ' ', SimpleVector<string>());
  char letter;
  ASSERT_EQ(parser.next(&letter), 'h');
  char** first = parser.list();
  char** second = parser.list();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_STREQ(first[0], "a");
  EXPECT_EQ(first[1], nullptr);
  QmGetOpt::freelist(&first);
  QmGetOpt::freelist(&second);
  QmGetOpt::freelist(&first);  // a null list is fine
  EXPECT_EQ(parser.next(&letter), -1);
  EXPECT_EQ(parser.next(&letter), -1);
}

TEST(QmGetOpt, MalformedOptionStringsAreReported) {
  struct Bad {
    const char* options;
  };
  // In order: a letter declared twice, a suffix with no letter before it, a '!' without the '%'
  // that follows it in kQmq, a doubled suffix, and '@', which is taken by the operands.
  for (const Bad& bad : {Bad{"hh"}, Bad{":h"}, Bad{"h!x"}, Bad{"h^^"}, Bad{"@"}}) {
    // Created anew for each string and before the parser, so it covers both the constructor and
    // the check. The count of 1 then means exactly one report for this string.
    LogCapture log(D_ALWAYS);
    char* argv[] = {const_cast<char*>("tool"), nullptr};
    QmGetOpt parser(1, argv, bad.options, ' ', SimpleVector<string>());
    EXPECT_EQ(parser.check_valid_optlist(), -1) << bad.options;
    EXPECT_EQ(log.count_containing("is not valid at position"), 1) << bad.options;
  }
  // The counterpart to the bad strings: a full option string from the table passes, so the check
  // does not simply refuse everything.
  char* argv[] = {const_cast<char*>("tool"), nullptr};
  QmGetOpt good(1, argv, kQmq, ' ', SimpleVector<string>());
  EXPECT_EQ(good.check_valid_optlist(), 0);
}

}  // namespace
