/*
 * Wraps the C string functions so that a null pointer is an ordinary argument: comparisons and
 * scans read it as "" through text_or_empty, searches in a null text return null, and the copying
 * calls leave a null destination alone. The number parsers share one digit test, IsStringOfDigits,
 * which atoi32x reaches through isint. Results of strdupx and get_keyword_value_pair are malloc'd
 * and belong to the caller.
 */
#include "qm/CText.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <string>

#include "util/SimpleVector.h"

namespace {
const char* text_or_empty(const char* text) { return text == nullptr ? "" : text; }
}  // namespace

char* strdupx(const char* text) {
  if (text == nullptr) return nullptr;
  return strdup(text);
}

int strcmpx(const char* left, const char* right) { return strcmp(text_or_empty(left), text_or_empty(right)); }

int strncmpx(const char* left, const char* right, size_t n) {
  return strncmp(text_or_empty(left), text_or_empty(right), n);
}

int stricmp(const char* left, const char* right) {
  return strcasecmp(text_or_empty(left), text_or_empty(right));
}

int strincmp(const char* left, const char* right, size_t n) {
  return strncasecmp(text_or_empty(left), text_or_empty(right), n);
}

char* strcatx(char* destination, const char* source) {
  if (destination == nullptr || source == nullptr) return destination;
  return strcat(destination, source);
}

// A null source empties the destination, whereas strcatx then leaves it as it is. The caller
// provides the room for the text and its terminator.
char* strcpyx(char* destination, const char* source) {
  if (destination == nullptr) return destination;
  return strcpy(destination, text_or_empty(source));
}

size_t strlenx(const char* text) { return text == nullptr ? 0 : strlen(text); }

const char* strchrx(const char* text, int ch) { return text == nullptr ? nullptr : strchr(text, ch); }
char* strchrx(char* text, int ch) { return text == nullptr ? nullptr : strchr(text, ch); }
const char* strrchrx(const char* text, int ch) { return text == nullptr ? nullptr : strrchr(text, ch); }
char* strrchrx(char* text, int ch) { return text == nullptr ? nullptr : strrchr(text, ch); }

const char* strstrx(const char* text, const char* part) {
  return text == nullptr ? nullptr : strstr(text, text_or_empty(part));
}
char* strstrx(char* text, const char* part) { return text == nullptr ? nullptr : strstr(text, text_or_empty(part)); }

size_t strspnx(const char* text, const char* accept) { return strspn(text_or_empty(text), text_or_empty(accept)); }
size_t strcspnx(const char* text, const char* reject) {
  return strcspn(text_or_empty(text), text_or_empty(reject));
}

char* strtokx(char* text, const char* separators) {
  // The place strtok_r has reached, kept per thread between calls. It goes back to null after the
  // last token, so a further call with a null text returns null instead of resuming in a text that
  // may be gone.
  thread_local char* position = nullptr;
  if (text == nullptr && position == nullptr) return nullptr;
  char* token = strtok_r(text, text_or_empty(separators), &position);
  if (token == nullptr) position = nullptr;
  return token;
}

char* strlower(char* text) {
  if (text == nullptr) return text;
  // tolower is undefined for negative values other than EOF, so a char with its high bit set has
  // to pass through unsigned char first.
  for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}

// Clamps to the range of int: "3000000000" gives INT_MAX. Text behind the digits is ignored, so
// "12ab" gives 12.
int atoix(const char* text) {
  long value = strtol(text_or_empty(text), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int IsStringOfDigits(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  return 1;
}

int isint(const char* text) {
  if (text == nullptr) return 0;
  if (*text == '-' || *text == '+') ++text;
  return IsStringOfDigits(text);
}

// "4x2x3" yields 4, 2 and 3. An empty or non-digit field, as in "4x" or "4x-2", clears dims and
// returns 0, so no partial result is left behind.
int parseDimension(const char* text, SimpleVector<int>& dims) {
  dims.clear();
  std::string rest = text_or_empty(text);
  for (;;) {
    const size_t cut = rest.find('x');
    const std::string field = rest.substr(0, cut);
    if (!IsStringOfDigits(field.c_str())) {
      dims.clear();
      return 0;
    }
    dims.insert(atoix(field.c_str()));
    if (cut == std::string::npos) return dims.size();
    rest.erase(0, cut + 1);
  }
}

long long atoi64(const char* text) { return strtoll(text_or_empty(text), nullptr, 10); }

// Refuses what atoix would cut or clamp: "12ab", "3000000000" and null give 0 with *err set to 1.
// Because 0 is also a valid result, only err tells the two apart.
int atoi32x(const char* text, int* err) {
  int failed = 1;
  int result = 0;
  if (isint(text)) {
    errno = 0;
    long long value = strtoll(text, nullptr, 10);
    if (errno == 0 && value >= INT_MIN && value <= INT_MAX) {
      failed = 0;
      result = static_cast<int>(value);
    }
  }
  if (err != nullptr) *err = failed;
  return result;
}

// Returns 1 at the first byte above 0x7f, and 0 for plain ASCII, empty or null text.
int nls_verify_string(const char*, const char* text) {
  if (text == nullptr) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p > 0x7f) return 1;
  }
  return 0;
}

// Splits at the first '=': "a=b=c" gives "a" and "b=c". Without '=', or with an empty keyword or
// value, both outputs stay null and the result is 0.
int get_keyword_value_pair(const char* text, char** keyword, char** value) {
  *keyword = nullptr;
  *value = nullptr;
  const char* equals = text != nullptr ? std::strchr(text, '=') : nullptr;
  if (equals == nullptr || equals == text || equals[1] == '\0') return 0;
  *keyword = strndup(text, static_cast<size_t>(equals - text));
  *value = strdup(equals + 1);
  return 1;
}
