/*
 * Keeps a counted, terminated text either inside the object, up to kInlineLength characters, or in
 * a heap block that the object owns. The two forms share storage, so the constructors, assignments
 * and edits here go through assign, append or take, which keep form, length and terminator in
 * step. Both assign and append accept a source inside the string's own text. Lengths are ints of
 * at most INT_MAX - 1, which leaves room for the terminator, and a longer text raises QM_EXCEPT.
 */
#include "qm/String.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "qm/CText.h"
#include "qm/Except.h"

namespace {

// The length of a C text as the int the class counts in. A text too long for it cannot be held.
int text_length(const char* text) {
  if (text == nullptr) return 0;
  size_t n = strlen(text);
  if (n >= static_cast<size_t>(INT_MAX)) QM_EXCEPT("string: text of %zu characters is too long.", n);
  return static_cast<int>(n);
}

// Room for a heap text that must hold at least n characters and will likely grow further.
int grown_capacity(int n) {
  // Up to this bound the sum below cannot overflow: 1431655764 gives exactly 2147483646, or
  // INT_MAX - 1. A small case: 100 gives 150.
  if (n > INT_MAX / 3 * 2) return INT_MAX - 1;
  return n + n / 2;
}

}  // namespace

string::string() { inline_[0] = '\0'; }

string::string(const char* text) {
  inline_[0] = '\0';
  assign(text == nullptr ? "" : text, text_length(text));
}

string::string(const string& other) {
  inline_[0] = '\0';
  assign(other.chars(), other.length_);
}

string::string(string&& other) noexcept { take(other); }

string::string(int value) : string(static_cast<long long>(value)) {}

string::string(long long value) {
  char buffer[32];
  int n = snprintf(buffer, sizeof buffer, "%lld", value);
  assign(buffer, n);
}

string::string(double value) {
  char buffer[64];
  // %g keeps six significant digits, so 1234567.0 becomes "1.23457e+06".
  int n = snprintf(buffer, sizeof buffer, "%g", value);
  assign(buffer, n);
}

string::~string() { release_heap(); }

// Frees the heap text; the caller sets the text and length that follow.
void string::release_heap() {
  if (on_heap()) delete[] heap_.text;
}

string& string::operator=(const string& other) {
  if (this != &other) assign(other.chars(), other.length_);
  return *this;
}

string& string::operator=(string&& other) noexcept {
  // Without this test a self-move would free the heap text that take is about to adopt.
  if (this == &other) return *this;
  release_heap();
  take(other);
  return *this;
}

// Takes other's text (its heap text without copying) and leaves other empty. This string holds no
// heap text when called.
void string::take(string& other) noexcept {
  length_ = other.length_;
  if (other.on_heap()) {
    heap_ = other.heap_;
  } else {
    memcpy(inline_, other.inline_, static_cast<size_t>(length_) + 1);
  }
  other.length_ = 0;
  other.inline_[0] = '\0';
}

string& string::operator=(const char* text) {
  assign(text == nullptr ? "" : text, text_length(text));
  return *this;
}

string& string::operator+=(const string& other) {
  append(other.chars(), other.length_);
  return *this;
}

string& string::operator+=(const char* text) {
  if (text != nullptr) append(text, text_length(text));
  return *this;
}

// The source may lie inside this string's own text, so it is read before the old heap text goes.
void string::assign(const char* text, int n) {
  if (n <= kInlineLength) {
    if (on_heap()) {
      // The text may lie in the heap text, which the inline text overlays.
      char* old = heap_.text;
      memmove(inline_, text, static_cast<size_t>(n));
      delete[] old;
    } else {
      memmove(inline_, text, static_cast<size_t>(n));
    }
    inline_[n] = '\0';
    length_ = n;
    return;
  }
  // The block is reused when the text fits. The source may overlap it, hence memmove.
  if (on_heap() && n <= heap_.capacity) {
    memmove(heap_.text, text, static_cast<size_t>(n));
    heap_.text[n] = '\0';
    length_ = n;
    return;
  }
  // Allocated and filled before the old block is freed: the source may lie in that block, and if
  // new throws the string is unchanged.
  char* heap = new char[static_cast<size_t>(n) + 1];
  memcpy(heap, text, static_cast<size_t>(n));
  heap[n] = '\0';
  release_heap();
  heap_ = HeapText{heap, n};
  length_ = n;
}

void string::append(const char* text, int n) {
  if (n == 0) return;
  // Written as a subtraction because the sum itself could overflow. It also keeps total at INT_MAX
  // - 1 or below.
  if (n >= INT_MAX - length_) QM_EXCEPT("string: appending %d characters to %d is too long.", n, length_);
  int total = length_ + n;
  bool fits = total <= kInlineLength || (on_heap() && total <= heap_.capacity);
  if (fits) {
    memmove(buffer() + length_, text, static_cast<size_t>(n));
    buffer()[total] = '\0';
    length_ = total;
    return;
  }
  // Spare room makes repeated appends cheap: a total of 100 gets a capacity of 150, and the next
  // 50 characters need no new block.
  int capacity = grown_capacity(total);
  char* heap = new char[static_cast<size_t>(capacity) + 1];
  memcpy(heap, chars(), static_cast<size_t>(length_));
  memcpy(heap + length_, text, static_cast<size_t>(n));
  heap[total] = '\0';
  // Only now may the old block go, since text can point into it, as in s += s.
  release_heap();
  heap_ = HeapText{heap, capacity};
  length_ = total;
}

// The leading :: is needed; a plain isint would find this member instead of the C function.
int string::isint() const { return ::isint(chars()); }

int string::toint() const { return atoix(chars()); }

// Cuts at the last ch and drops it as well: "/a/b" with '/' becomes "/a". If ch does not occur, or
// is the null character, the text stays as it is.
string& string::strtrunc(char ch) {
  const char* last = ch == '\0' ? nullptr : strrchr(chars(), ch);
  if (last != nullptr) assign(chars(), static_cast<int>(last - chars()));
  return *this;
}

namespace {

constexpr int kFirstPrintable = 0x20;
constexpr int kPrintableCount = 95;

// Rotates within the 95 codes from 0x20 to 0x7E and returns other characters unchanged. Shifting
// '~' by 1 gives (94 + 1) % 95 = 0, a space. Shifting a space by -1 gives -1, which the added 95
// turns into 94, '~' again.
char shifted(char ch, int shift) {
  int code = static_cast<unsigned char>(ch);
  if (code < kFirstPrintable || code >= kFirstPrintable + kPrintableCount) return ch;
  int place = ((code - kFirstPrintable + shift) % kPrintableCount + kPrintableCount) % kPrintableCount;
  return static_cast<char>(kFirstPrintable + place);
}

}  // namespace

string& string::plus(int shift) {
  char* text = buffer();
  // Reducing the shift first keeps the sum in shifted from overflowing.
  for (int i = 0; i < length_; ++i) text[i] = shifted(text[i], shift % kPrintableCount);
  return *this;
}

// Undoes plus for the same shift, in place on the caller's buffer. The remainder is taken before
// the sign is turned, so even the smallest int can be negated.
void string::minus(char* text, int length, int shift) {
  for (int i = 0; text != nullptr && i < length; ++i) text[i] = shifted(text[i], -(shift % kPrintableCount));
}

// Fields count from 1: field 2 of "a:b:c" is "b". A field that does not exist and one between two
// adjacent separators both come back empty. Without a separator the whole text is field 1.
string string::strcut(const char* separator, int n) const {
  string field;
  if (n < 1) return field;
  if (separator == nullptr || *separator == '\0') {
    if (n == 1) field = *this;
    return field;
  }
  size_t separator_length = strlen(separator);
  const char* start = chars();
  for (int i = 1; i < n; ++i) {
    const char* next = strstr(start, separator);
    if (next == nullptr) return field;
    start = next + separator_length;
  }
  const char* end = strstr(start, separator);
  field.assign(start, end == nullptr ? static_cast<int>(chars() + length_ - start)
                                     : static_cast<int>(end - start));
  return field;
}

string operator+(const string& left, const string& right) {
  string result(left);
  result += right;
  return result;
}

string operator+(const string& left, const char* right) {
  string result(left);
  result += right;
  return result;
}

// A null C text counts as empty on either side of the +.
string operator+(const char* left, const string& right) {
  string result(left);
  result += right;
  return result;
}

namespace {
int compare(const char* left, const char* right) { return strcmpx(left, right); }
}  // namespace

bool operator==(const string& left, const string& right) {
  // Different lengths settle the answer without comparing characters.
  return left.length() == right.length() && compare(left.chars(), right.chars()) == 0;
}
bool operator==(const string& left, const char* right) { return compare(left.chars(), right) == 0; }
bool operator<(const string& left, const string& right) { return compare(left.chars(), right.chars()) < 0; }
bool operator<=(const string& left, const string& right) { return compare(left.chars(), right.chars()) <= 0; }
bool operator>(const string& left, const string& right) { return compare(left.chars(), right.chars()) > 0; }
bool operator>=(const string& left, const string& right) { return compare(left.chars(), right.chars()) >= 0; }
