// Text helpers of the configuration readers: the line reader shared by the keyword file and the
// administration file, $(NAME) expansion, and the parsers of the value forms (numbers, booleans,
// sizes, lists). Internal to qmapi_config; std types throughout.
#ifndef QMAPI_CONFIG_CONFIGTEXT_H
#define QMAPI_CONFIG_CONFIGTEXT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm_config {

// std::toupper of a byte outside ASCII (the current locale's rule).
char upper_byte(char c);

// Longest value after expansion, and largest file, that the readers accept.
constexpr std::size_t kMaxValueBytes = 64 * 1024;
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

// One logical line: blanks trimmed, a final '\' joined with the next physical line, numbered by
// its first physical line. Blank lines and '#' comment lines are dropped.
struct ConfigLine {
  int number = 0;
  std::string text;
};

// Where a value came from, for the file-and-line messages. Every line of a file shares the one
// copy of its name.
struct Origin {
  Origin() = default;
  Origin(std::string file_name, int line_number)
      : file(std::make_shared<const std::string>(std::move(file_name))), line(line_number) {}
  std::shared_ptr<const std::string> file;  // null: none
  int line = 0;
};

// Formats the one message of a malformed file: "<file>, line <n>: <problem>".
std::string at(const Origin& where, const std::string& problem);

// Reads the logical lines of a file. false with error set when it cannot be read.
bool read_lines(const std::string& path, std::vector<ConfigLine>& lines, std::string& error);

std::string_view trim(std::string_view text);
// One byte upper-cased as std::toupper does; the letters a-z without the call, since the readers
// upper-case every name of every line and a command reads the whole table at each start.
inline char upper_char(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (static_cast<unsigned char>(c) < 0x80) return c;
  return upper_byte(c);
}
std::string upper(std::string_view text);
bool equal_no_case(std::string_view a, std::string_view b);
// Hash and equality of names that ignore case as upper() does, for the tables keyed by upper-case
// names: a lookup by any spelling hashes and compares in place, without an upper-case copy.
struct NoCaseHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const;
};
struct NoCaseEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return equal_no_case(a, b); }
};
// A keyword or key: letters, digits, '_' and '.', not starting with a digit or '.'.
bool is_keyword_name(std::string_view text);

// Expands every $(NAME) of text. lookup answers a name's text or false for an unknown name.
// Nothing else is special: no shell, no command substitution; a '$' not followed by '(' stays.
// false with error set for an unknown name, an unterminated "$(" or a result above the limit.
using NameLookup = std::function<bool(const std::string& name, std::string& value)>;
bool expand(std::string_view text, const NameLookup& lookup, std::string& out, std::string& error);

// Words separated by blanks or commas.
std::vector<std::string> split_list(std::string_view text);

// Value forms. Each answers false when the text is not of that form.
bool parse_bool(std::string_view text, bool& value);          // true/false/yes/no/1/0, any case
bool parse_int64(std::string_view text, std::int64_t& value);   // optional sign, digits
bool parse_int32(std::string_view text, int& value);
bool parse_float(std::string_view text, double& value);
// A byte count: digits, then optionally b, kb, mb or gb (any case, blanks allowed between).
bool parse_size(std::string_view text, std::int64_t& value);
// A time in seconds: digits, or [[hh:]mm:]ss.
bool parse_seconds(std::string_view text, std::int64_t& value);

}  // namespace qm_config

#endif
