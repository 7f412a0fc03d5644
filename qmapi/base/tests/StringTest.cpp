/*
 * Tests two text types: ::string, which holds up to 23 characters inside the object and longer
 * texts on the heap, and SparseString, which keeps one shared block for equal non-empty texts and
 * none for an empty one. The string tests run each operation on both sides of the 23/24 boundary
 * and with sources that overlap their target. The sparse tests build on them, comparing contents,
 * block addresses and the process-wide count of live blocks.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qm/SparseString.h"
#include "qm/String.h"

namespace {

// A text of n characters: a, b, c, ... repeating, so that misplaced copies show.
::string text_of(int n) {
  // The buffer starts zeroed, which supplies the terminator. n has to stay below 128 for that; the
  // largest length used here is 60.
  char buffer[128] = {};
  for (int i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + i % 26);
  return ::string(buffer);
}

}  // namespace

TEST(String, ConstructionFromTextsKeepsLengthAndText) {
  const char* cases[] = {"", "a", "abcdefghijklmnopqrstuvw" /* 23 */, "abcdefghijklmnopqrstuvwx" /* 24 */,
                         "a text well beyond the inline buffer of the object"};
  for (const char* text : cases) {
    ::string s(text);
    EXPECT_EQ(s.length(), static_cast<int>(strlen(text))) << text;
    EXPECT_STREQ(s.chars(), text);
  }
  EXPECT_STREQ(::string().chars(), "");
  EXPECT_STREQ(::string(static_cast<const char*>(nullptr)).chars(), "");
}

// Copies, moves, assignments and appends across the 23/24 boundary in both directions: every
// result must be the right text, and ASan checks that each heap text is freed exactly once.
TEST(String, InlineAndHeapTransitions) {
  // Each of the 49 pairs starts from fresh strings, so that a replacement goes inline to inline,
  // inline to heap, heap to inline and heap to heap.
  const int lengths[] = {0, 1, 22, 23, 24, 25, 60};
  for (int from : lengths) {
    for (int to : lengths) {
      ::string target = text_of(from);
      ::string source = text_of(to);
      target = source;
      EXPECT_EQ(target, source) << from << "->" << to;
      EXPECT_EQ(target.length(), to);

      ::string moved = text_of(from);
      ::string moved_source = text_of(to);
      moved = std::move(moved_source);
      EXPECT_EQ(moved, text_of(to)) << from << "->" << to;

      ::string appended = text_of(from);
      appended += text_of(to);
      EXPECT_EQ(appended.length(), from + to);
      // Compares the two halves separately: the old text must survive the growth, and the addition
      // must start exactly at offset from.
      EXPECT_EQ(strncmp(appended.chars(), text_of(from).chars(), static_cast<size_t>(from)), 0);
      EXPECT_STREQ(appended.chars() + from, text_of(to).chars());
    }
  }
}

TEST(String, CopyAndMoveConstruction) {
  for (int n : {5, 23, 24, 40}) {
    ::string original = text_of(n);
    ::string copy(original);
    EXPECT_EQ(copy, original);
    EXPECT_NE(copy.chars(), original.chars()) << "a copy must own its text";
    ::string moved(std::move(copy));
    EXPECT_EQ(moved, original);
    EXPECT_EQ(copy.length(), 0);  // NOLINT: the moved-from state is defined as empty
    // A string that was moved from is not only empty but must also accept a new text.
    copy = "reused";
    EXPECT_EQ(copy, "reused");
  }
}

TEST(String, SelfAssignmentAndSelfAppend) {
  for (int n : {0, 3, 12, 23, 24, 30}) {
    ::string s = text_of(n);
    ::string& alias = s;
    s = alias;
    EXPECT_EQ(s, text_of(n));
    // A move normally empties its source. When source and target are the same object, the text
    // must stay.
    s = std::move(alias);
    EXPECT_EQ(s, text_of(n));
    s += alias;
    EXPECT_EQ(s, text_of(n) + text_of(n)) << n;
    // Lengths for n = 12: 24 after the first append, which moves the text to the heap, 48 after
    // doubling it, and 36 once the first 12 characters are cut away.
    s += s;
    EXPECT_EQ(s.length(), 4 * n);
    // Assigning a part of its own text: the source lies inside the text being replaced.
    s = s.chars() + n;
    EXPECT_EQ(s.length(), 3 * n);
  }
}

TEST(String, ManyAppendsGrowTheText) {
  ::string s;
  // Appending one character at a time crosses the inline limit and then forces repeated growth;
  // the check of index 1000 makes sure that the terminator moved along.
  for (int i = 0; i < 1000; ++i) s += "x";
  EXPECT_EQ(s.length(), 1000);
  EXPECT_EQ(s.chars()[999], 'x');
  EXPECT_EQ(s.chars()[1000], '\0');
}

TEST(String, Concatenation) {
  ::string host("node17");
  EXPECT_EQ(host + "." + ::string(42), "node17.42");
  EXPECT_EQ("job " + host, "job node17");
  EXPECT_EQ(host + ::string(), host);
  // A null text counts as empty in concatenation, append and assignment alike.
  EXPECT_EQ(host + static_cast<const char*>(nullptr), host);
  ::string s("x");
  s += static_cast<const char*>(nullptr);
  EXPECT_EQ(s, "x");
  s = static_cast<const char*>(nullptr);
  EXPECT_EQ(s.length(), 0);
}

TEST(String, Numbers) {
  struct Case { ::string value; const char* text; };
  // A double prints in its shortest general form: -2.0 loses its point, and 1e20 turns to exponent
  // form. The two minimum values are there because negating them would overflow.
  const Case cases[] = {
      {::string(0), "0"},
      {::string(-17), "-17"},
      {::string(INT_MAX), "2147483647"},
      {::string(INT_MIN), "-2147483648"},
      {::string(LLONG_MIN), "-9223372036854775808"},
      {::string(1234567890123LL), "1234567890123"},
      {::string(0.5), "0.5"},
      {::string(-2.0), "-2"},
      {::string(1e20), "1e+20"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.value.chars(), c.text);
}

TEST(String, IsintAndToint) {
  struct Case { const char* text; int isint; int toint; };
  // isint() wants an optional sign and digits from end to end, whereas toint() skips leading
  // blanks and takes the number at the front, so "12ab" gives 0 and 12. A number beyond the int
  // range still counts as an integer, and its value is clamped to INT_MAX or INT_MIN.
  const Case cases[] = {
      {"42", 1, 42},          {"-42", 1, -42},     {"+7", 1, 7},         {"0", 1, 0},
      {"", 0, 0},             {"-", 0, 0},         {"12ab", 0, 12},      {"ab", 0, 0},
      {" 5", 0, 5},           {"5 ", 0, 5},        {"1.5", 0, 1},
      {"99999999999", 1, INT_MAX},                 {"-99999999999", 1, INT_MIN},
  };
  for (const Case& c : cases) {
    ::string s(c.text);
    EXPECT_EQ(s.isint(), c.isint) << '"' << c.text << '"';
    EXPECT_EQ(s.toint(), c.toint) << '"' << c.text << '"';
  }
}

TEST(String, Strtrunc) {
  struct Case { const char* text; char ch; const char* result; };
  // The text is cut at the last occurrence of the character, which goes too; without one it stays
  // whole. '\0' never matches, although it also ends the text.
  const Case cases[] = {
      {"192.168.1.5", '.', "192.168.1"},
      {"node.example.com.12.3", '.', "node.example.com.12"},
      {"nodot", '.', "nodot"},
      {"", '.', ""},
      {".", '.', ""},
      {"trailing.", '.', "trailing"},
      {"a.b", '\0', "a.b"},
      // From the heap back into the object, and staying on the heap.
      {"abcdefghijklmnopqrstuvwxyz.tail", '.', "abcdefghijklmnopqrstuvwxyz"},
      {"abcdefghij.klmnopqrstuvwxyz", '.', "abcdefghij"},
  };
  for (const Case& c : cases) {
    ::string s(c.text);
    ::string& result = s.strtrunc(c.ch);
    // The result is the string itself, not a copy, so calls can be chained.
    EXPECT_EQ(&result, &s);
    EXPECT_EQ(s, c.result) << c.text;
    EXPECT_EQ(s.length(), static_cast<int>(strlen(c.result)));
  }
}

TEST(String, Strcut) {
  struct Case { const char* text; const char* separator; int n; const char* field; };
  // Fields count from 1, and adjacent separators enclose an empty field: "a..b" has "a", "" and
  // "b". A number outside the range gives an empty text, and a null or empty separator makes the
  // whole text field 1.
  const Case cases[] = {
      {"12.3.node", ".", 1, "12"},
      {"12.3.node", ".", 2, "3"},
      {"12.3.node", ".", 3, "node"},
      {"12.3.node", ".", 4, ""},
      {"12.3.node", ".", 0, ""},
      {"12.3.node", ".", -1, ""},
      {"a..b", ".", 2, ""},
      {"a..b", ".", 3, "b"},
      {".a", ".", 1, ""},
      {"a.", ".", 2, ""},
      {"", ".", 1, ""},
      {"plain", ".", 1, "plain"},
      {"plain", ".", 2, ""},
      {"k::v::w", "::", 2, "v"},
      {"k::v::w", "::", 3, "w"},
      {"whole", "", 1, "whole"},
      {"whole", "", 2, ""},
      {"whole", nullptr, 1, "whole"},
  };
  for (const Case& c : cases) {
    ::string s(c.text);
    EXPECT_EQ(s.strcut(c.separator, c.n), c.field)
        << '"' << c.text << "\" sep \"" << (c.separator ? c.separator : "(null)") << "\" n " << c.n;
    EXPECT_EQ(s, c.text) << "strcut must not change its string";
  }
  EXPECT_EQ(::string("12.3").strcut(".", 1).toint(), 12);
}

TEST(String, Comparisons) {
  struct Case { const char* left; const char* right; int order; };
  const Case cases[] = {
      {"a", "a", 0},  {"a", "b", -1}, {"b", "a", 1}, {"", "a", -1},
      {"ab", "a", 1}, {"A", "a", -1}, {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz", 0},
      {"\xe9", "z", 1},  // bytes compare unsigned
  };
  // All six operators are derived from the one expected order, so they cannot contradict each
  // other. The byte 0xe9 is 233 and sorts after 'z' at 122; as a signed char it would be -23 and
  // sort before it.
  for (const Case& c : cases) {
    ::string l(c.left), r(c.right);
    EXPECT_EQ(l == r, c.order == 0) << c.left << " " << c.right;
    EXPECT_EQ(l != r, c.order != 0);
    EXPECT_EQ(l < r, c.order < 0);
    EXPECT_EQ(l <= r, c.order <= 0);
    EXPECT_EQ(l > r, c.order > 0);
    EXPECT_EQ(l >= r, c.order >= 0);
    EXPECT_EQ(l == c.right, c.order == 0);
    EXPECT_EQ(c.left == r, c.order == 0);
    EXPECT_EQ(l != c.right, c.order != 0);
  }
  EXPECT_TRUE(::string() == static_cast<const char*>(nullptr));
}

// The save file's scramble: every printable byte maps to a printable byte and back; other bytes
// (the newline, NUL, bytes above 0x7e) stay as they are.
TEST(String, PlusScrambleIsReversibleAndStaysPrintable) {
  // The range 0x20 to 0x7e has 95 characters and the shift wraps around in it. Hence 95 changes
  // nothing, 142 acts like 47, and with 1 the last character becomes the blank.
  for (int shift : {47, 1, 94, 95, 142}) {
    std::string all;
    for (int c = 0x20; c <= 0x7e; ++c) all.push_back(static_cast<char>(c));
    ::string text(all.c_str());
    text.plus(shift);
    std::string scrambled(text.chars());
    ASSERT_EQ(scrambled.size(), all.size());
    for (char c : scrambled) {
      EXPECT_GE(static_cast<unsigned char>(c), 0x20);
      EXPECT_LE(static_cast<unsigned char>(c), 0x7e);
    }
    // A shift that is a multiple of 95 maps each character to itself, so only the others must
    // change the text.
    if (shift % 95 != 0) {
      EXPECT_NE(scrambled, all);
    }
    ::string::minus(scrambled.data(), static_cast<int>(scrambled.size()), shift);
    EXPECT_EQ(scrambled, all) << shift;
  }
  ::string odd("a\tb\x7f\xe9");
  // 'a' is 65 places above the blank; 65 + 47 = 112, less 95 leaves 17, which is '1'. The tab,
  // 0x7f and 0xe9 lie outside the range and pass through.
  odd.plus(47);
  EXPECT_EQ(std::string(odd.chars()), std::string("1\t2\x7f\xe9"));
}

// A sparse text reads as the string it holds; the empty text (never written, written empty, or
// emptied) is "" with no block behind it, and every copy is a text of its own.
TEST(SparseString, EveryWriteGivesTheTextAndOnlyANonEmptyOneHoldsABlock) {
  struct Case {
    const char* name;
    void (*write)(SparseString&);
    const char* expected;
  };
  // The rows that assign or append a sparse text's own characters are the delicate ones: the
  // source lies in the block that the write may release, so it must be used before the block goes.
  // "abcdef" read from offset 4 has to give "ef".
  const Case cases[] = {
      {"never written", [](SparseString&) {}, ""},
      {"null text", [](SparseString& s) { s = static_cast<const char*>(nullptr); }, ""},
      {"empty literal", [](SparseString& s) { s = ""; }, ""},
      {"empty string", [](SparseString& s) { s = ::string(); }, ""},
      {"short literal", [](SparseString& s) { s = "abc"; }, "abc"},
      {"long string", [](SparseString& s) { s = text_of(30); }, "abcdefghijklmnopqrstuvwxyzabcd"},
      {"moved string", [](SparseString& s) { s = ::string("moved"); }, "moved"},
      {"set then emptied", [](SparseString& s) { s = "abc"; s = ""; }, ""},
      {"set then emptied by a string", [](SparseString& s) { s = text_of(30); s = ::string(); }, ""},
      {"appended to empty", [](SparseString& s) { s += "xy"; }, "xy"},
      {"empty appended to empty", [](SparseString& s) { s += ""; s += ::string(); }, ""},
      {"appended to set", [](SparseString& s) { s = "ab"; s += ::string("cd"); s += "e"; }, "abcde"},
      {"its own text appended", [](SparseString& s) { s = "ab"; s += s.text(); }, "abab"},
      {"its own text assigned", [](SparseString& s) { s = text_of(26); s = s.text(); }, "abcdefghijklmnopqrstuvwxyz"},
      {"a part of its own text", [](SparseString& s) { s = "abcdef"; s = s.chars() + 4; }, "ef"},
      {"its own end", [](SparseString& s) { s = "abc"; s = s.chars() + 3; }, ""},
      {"copy of itself", [](SparseString& s) { s = "abc"; SparseString& alias = s; s = alias; }, "abc"},
  };
  for (const Case& c : cases) {
    SparseString s;
    c.write(s);
    EXPECT_STREQ(c.expected, s.chars()) << c.name;
    EXPECT_EQ(static_cast<int>(strlen(c.expected)), s.length()) << c.name;
    // Holding a block and having a length must go together, so emptying a set text has to give its
    // block back as well.
    EXPECT_EQ(s.length() > 0, s.holds_block()) << c.name;
    // A SparseString must be usable wherever a const ::string& is expected.
    const ::string& read = s;
    EXPECT_EQ(read, ::string(c.expected)) << c.name;
  }
}

TEST(SparseString, CopiesAndMovesAreTextsOfTheirOwn) {
  SparseString first("shared?");
  SparseString copy(first);
  SparseString assigned;
  assigned = first;
  // Both copies start with the text of first; writing to one may alter neither first nor the
  // other.
  copy = "changed";
  assigned += " no";
  EXPECT_STREQ("shared?", first.chars());
  EXPECT_STREQ("changed", copy.chars());
  EXPECT_STREQ("shared? no", assigned.chars());
  first = "";
  EXPECT_STREQ("changed", copy.chars());
  EXPECT_FALSE(first.holds_block());

  SparseString moved(std::move(copy));
  EXPECT_STREQ("changed", moved.chars());
  EXPECT_FALSE(copy.holds_block());  // NOLINT: a moved-from sparse text is empty
  EXPECT_STREQ("", copy.chars());
  assigned = std::move(moved);
  EXPECT_STREQ("changed", assigned.chars());
  EXPECT_STREQ("", moved.chars());  // NOLINT: a moved-from sparse text is empty

  // Two empty texts read the same empty string, which no write to either changes.
  SparseString a, b;
  // The empty text is common to all empty holders, so this write has to give a a block of its own
  // instead of changing that text in place; b would otherwise read "x".
  a = "x";
  EXPECT_STREQ("", b.chars());
  EXPECT_TRUE(b == ::string());
  EXPECT_TRUE(a == "x");
  EXPECT_TRUE(a != b);
  EXPECT_EQ(::string("x") + a, ::string("xx"));
}

TEST(SparseString, EqualTextsShareOneBlockUntilTheirLastHolderGoes) {
  // The count covers the whole process, so the test compares against this starting value and not
  // against zero.
  const int before = SparseString::shared_blocks();
  {
    // Written apart, from each kind of text, and copied: one block for the one text.
    SparseString literal("/the/initial/directory/of/many/steps");
    SparseString from_string(text_of(40));
    SparseString same_string;
    same_string = text_of(40);
    ::string moved = text_of(40);
    SparseString from_moved;
    from_moved = std::move(moved);
    EXPECT_STREQ("", moved.chars());  // NOLINT: a string moved into a sparse text is left empty
    SparseString copy(from_string);
    // Five holders but two blocks: the directory text has one holder, and the 40-character text is
    // shared by four, whichever way it was written.
    EXPECT_EQ(before + 2, SparseString::shared_blocks());
    // chars() returns a pointer, so this compares addresses: the holders must share the block, not
    // merely hold equal characters.
    EXPECT_EQ(from_string.chars(), same_string.chars());
    EXPECT_EQ(from_string.chars(), from_moved.chars());
    EXPECT_EQ(from_string.chars(), copy.chars());

    // A write to one holder gives it another block; the others keep the text they read.
    copy += "!";
    // Takes up the block that literal already holds, although the text was written separately.
    same_string = "/the/initial/directory/of/many/steps";
    EXPECT_EQ(literal.chars(), same_string.chars());
    EXPECT_STREQ(text_of(40).chars(), from_string.chars());
    EXPECT_STREQ((text_of(40) + "!").chars(), copy.chars());
    // Three texts are alive now: the directory shared by two holders, the 40 characters shared by
    // two, and the version with the exclamation mark in copy.
    EXPECT_EQ(before + 3, SparseString::shared_blocks());
    from_string = "";
    from_moved = SparseString();
    // from_string and from_moved were the last two holders of the 40 characters, so emptying both
    // must free that block.
    EXPECT_EQ(before + 2, SparseString::shared_blocks());
  }
  EXPECT_EQ(before, SparseString::shared_blocks());
}

// Holders in several threads write, copy and drop alike texts at once: each reads its own last
// write, and when all are gone no block is left.
TEST(SparseString, HoldersInManyThreadsShareAndReleaseSafely) {
  const int before = SparseString::shared_blocks();
  const char* texts[] = {"/bin/sh", "/dev/null", "a directory name longer than the inline buffer", "x"};
  std::vector<std::thread> threads;
  // One counter per thread, so the threads need no lock for them; the main thread reads them only
  // after all joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &texts, &wrong] {
      // These 16 holders belong to one thread; only the blocks behind them are shared with the
      // others.
      std::vector<SparseString> held(16);
      for (int round = 0; round < 2000; ++round) {
        SparseString& member = held[(round + t) % held.size()];
        // The threads meet on the same texts: in round 0 threads 0 and 4 both pick index 0, so one
        // may look up a block while the other releases it.
        const char* text = texts[(round * 7 + t) % 4];
        member = text;
        SparseString copy(member);
        held[(round * 3) % held.size()] = copy;
        // The copy may have landed in the very slot that member refers to, as in round 0 of thread
        // 0, but it carries the same text, so the check still holds.
        if (strcmp(copy.chars(), text) != 0 || strcmp(member.chars(), text) != 0) ++wrong[t];
        // Emptying a slot now and then lets blocks lose holders throughout the run, not only when
        // the vectors are destroyed.
        if (round % 5 == 0) held[(round + 1) % held.size()] = "";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(0, wrong[t]) << t;
  // Each vector dies with its thread function, so once all threads are joined the count must be
  // back at its start.
  EXPECT_EQ(before, SparseString::shared_blocks());
}
