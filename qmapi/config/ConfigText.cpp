/*
 * Turns configuration text into logical lines and then into typed values. read_lines loads a file,
 * drops blank and comment lines, joins continued ones and keeps the number at which each began,
 * which is the kind of position that at() puts in front of a problem. expand replaces $(name)
 * references through a lookup the caller supplies, and the parse functions convert the resulting
 * text to booleans, numbers, sizes and durations. Failure is reported by a false return, with a
 * message only from read_lines and expand. Names are compared without regard to case, and
 * NoCaseHash has to agree with equal_no_case for hashed containers to work.
 */
#include "ConfigText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm_config {

namespace {

// Newline is left out on purpose; trim and split_list test for it separately.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
// The cast matters because std::isdigit is undefined for negative values, which a plain char above
// 0x7F may have.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool all_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::string at(const Origin& where, const std::string& problem) {
  return (where.file != nullptr ? *where.file : std::string()) + ", line " + std::to_string(where.line) + ": " +
         problem;
}

// Returns a view into the caller's characters, not a copy, so the result is valid only as long as
// that buffer is.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (is_blank(text.front()) || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

char upper_byte(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper_char(c);
  return out;
}

bool equal_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (upper_char(a[k]) != upper_char(b[k])) return false;
  }
  return true;
}

namespace {

// A byte as NoCaseHash sees it: upper-cased as upper() does, then the bit that tells an ASCII
// lower-case letter from its capital cleared (which folds a few other ASCII pairs too: only more
// collisions).
unsigned char hash_fold(char c) {
  const unsigned char u = static_cast<unsigned char>(upper_char(c));
  return u < 0x80 ? static_cast<unsigned char>(u & 0xDF) : u;
}

}  // namespace

std::size_t NoCaseHash::operator()(std::string_view text) const {
  // Names that equal_no_case finds equal have the same folded bytes, hashed eight at a time; a
  // piece of ASCII alone (every keyword name) is folded as a whole word.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Clearing bit 0x20 in all eight bytes at once takes 'a' (0x61) to 'A' (0x41).
  constexpr std::uint64_t kFold = ~0x2020202020202020ull;
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  // The length goes into the seed because a space folds to zero, just like the padding of a short
  // piece: without it "a" and "a " would hash alike.
  std::uint64_t hash = 14695981039346656037ull ^ text.size();
  for (std::size_t k = 0; k < text.size(); k += 8) {
    const std::size_t length = std::min<std::size_t>(8, text.size() - k);
    // Reset for each piece, so that a last piece shorter than eight bytes is padded with zeros and
    // not with leftovers of the previous one.
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + k, length);
    if ((word & kHigh) == 0) {
      word &= kFold;
    } else {
      unsigned char folded[8] = {};
      for (std::size_t i = 0; i < length; ++i) folded[i] = hash_fold(text[k + i]);
      std::memcpy(&word, folded, sizeof word);
    }
    hash = (hash ^ word) * kMultiplier;
    // Multiplication carries differences only towards the high bits; the shift brings them back
    // down for tables that pick a bucket from the low ones.
    hash ^= hash >> 29;
  }
  return static_cast<std::size_t>(hash);
}

namespace {

// The classification of the current locale, asked only outside ASCII: every name of every line
// passes here.
bool is_letter(unsigned char c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return std::isalpha(c) != 0;
}
bool is_letter_or_digit(unsigned char c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return std::isalnum(c) != 0;
}

}  // namespace

// Accepts names such as "_x1" and "a.b"; "1a" and ".a" fail because a digit or a dot may not come
// first.
bool is_keyword_name(std::string_view text) {
  if (text.empty()) return false;
  unsigned char first = static_cast<unsigned char>(text.front());
  if (!is_letter(first) && first != '_') return false;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!is_letter_or_digit(u) && c != '_' && c != '.') return false;
  }
  return true;
}

// On failure error is set and lines keeps its old content, since it is cleared only after the file
// has been read.
bool read_lines(const std::string& path, std::vector<ConfigLine>& lines, std::string& error) {
  struct stat st;
  // Directories, pipes and devices are refused before the open, which could block on a pipe.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "cannot open " + path;
    return false;
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
    error = path + " is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return false;
  }
  // The whole file at once (every command reads two at its start): a stream's buffer and locale
  // set-up cost more than the reading itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path;
    return false;
  }
  // Room for the size stat gave and a byte more: one read normally takes the file and the next
  // sees its end; a file that grew meanwhile is still read to its end.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    // The buffer must have room before each read: a read of zero bytes returns 0 and would be
    // taken for the end of the file.
    if (filled == text.size()) text.resize(text.size() * 2);
    ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the end, or a failed read: what was read so far is the file
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text.resize(filled);
  lines.clear();
  std::size_t physical_lines = 1;
  // One more than the newline count is an upper bound on the logical lines, so the vector does not
  // reallocate while being filled.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ++physical_lines;
  lines.reserve(physical_lines);
  std::string pending;
  int number = 0;
  int first = 0;
  bool joining = false;
  // Physical lines end at '\n'; a last line without one still counts, an empty remainder does not.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view physical(text.data() + start, end - start);
    start = end + 1;
    ++number;
    // Trimming first also removes the '\r' of CRLF files and lets a continuation backslash be
    // followed by blanks.
    std::string_view t = trim(physical);
    // Comments and blank lines are skipped only at the start of a logical line. Within a
    // continuation, '#' is ordinary text and a blank line ends the joining.
    if (!joining) {
      first = number;
      pending.clear();
      if (t.empty() || t.front() == '#') continue;
    }
    bool more = !t.empty() && t.back() == '\\';
    if (more) t = trim(t.substr(0, t.size() - 1));
    if (joining) pending += ' ';
    pending += t;
    joining = more;
    if (!joining) {
      std::string_view whole = trim(pending);
      lines.push_back(ConfigLine{first, std::string(whole)});
    }
  }
  // The file ended right after a continuation backslash; what was gathered still counts as a line
  // unless it is empty.
  if (joining) {
    std::string_view whole = trim(pending);
    if (!whole.empty()) lines.push_back(ConfigLine{first, std::string(whole)});
  }
  return true;
}

// Copies text up to each "$(", then the looked-up value, and resumes after the ")". With X as 12,
// "a$(X)b" becomes "a12b". Inserted values are not scanned again, so a "$(" inside one stays as it
// is, as does a '$' without a parenthesis. After a failure out may hold a partial result.
bool expand(std::string_view text, const NameLookup& lookup, std::string& out, std::string& error) {
  out.clear();
  out.reserve(std::min(text.size(), kMaxValueBytes));
  std::size_t k = 0;
  while (k < text.size()) {
    std::size_t dollar = text.find("$(", k);
    if (dollar == std::string_view::npos) {
      out.append(text.substr(k));
      break;
    }
    out.append(text.substr(k, dollar - k));
    std::size_t close = text.find(')', dollar + 2);
    if (close == std::string_view::npos) {
      error = "unterminated \"$(\"";
      return false;
    }
    std::string name(trim(text.substr(dollar + 2, close - dollar - 2)));
    if (!is_keyword_name(name)) {
      error = "bad name in \"$(" + name + ")\"";
      return false;
    }
    std::string value;
    if (!lookup(name, value)) {
      error = "unknown name \"$(" + name + ")\"";
      return false;
    }
    out += value;
    // Checked after each insertion, so that repeated references to a long value stop early and do
    // not build the whole string first.
    if (out.size() > kMaxValueBytes) {
      error = "value longer than " + std::to_string(kMaxValueBytes) + " bytes after expansion";
      return false;
    }
    k = close + 1;
  }
  if (out.size() > kMaxValueBytes) {
    error = "value longer than " + std::to_string(kMaxValueBytes) + " bytes";
    return false;
  }
  return true;
}

// Runs of blanks, commas and newlines count as one separator, so "a, b,,c" gives three words and
// an empty item cannot be expressed.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> words;
  std::size_t k = 0;
  while (k < text.size()) {
    while (k < text.size() && (is_blank(text[k]) || text[k] == ',' || text[k] == '\n')) ++k;
    std::size_t start = k;
    while (k < text.size() && !is_blank(text[k]) && text[k] != ',' && text[k] != '\n') ++k;
    if (k > start) words.emplace_back(text.substr(start, k - start));
  }
  return words;
}

// Leaves value untouched when the word is not recognised, so a default set by the caller survives.
bool parse_bool(std::string_view text, bool& value) {
  text = trim(text);
  if (equal_no_case(text, "true") || equal_no_case(text, "yes") || text == "1") {
    value = true;
    return true;
  }
  if (equal_no_case(text, "false") || equal_no_case(text, "no") || text == "0") {
    value = false;
    return true;
  }
  return false;
}

bool parse_int64(std::string_view text, std::int64_t& value) {
  text = trim(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // Also rejects empty text, which makes the text.front() below valid.
  if (!all_digits(digits)) return false;
  // A sign and digits alone: from_chars reads them as strtoll would, out of range included.
  std::int64_t v = 0;
  // from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over.
  const char* first = text.front() == '+' ? digits.data() : text.data();
  const std::from_chars_result r = std::from_chars(first, text.data() + text.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  value = v;
  return true;
}

bool parse_int32(std::string_view text, int& value) {
  std::int64_t v;
  if (!parse_int64(text, v)) return false;
  // The range is tested in 64 bits before the cast, which would otherwise silently change the
  // number.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  value = static_cast<int>(v);
  return true;
}

bool parse_float(std::string_view text, double& value) {
  text = trim(text);
  if (text.empty()) return false;
  // strtod needs a terminating null, which a string_view does not promise.
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // Refuses overflow, trailing characters, and the "inf" and "nan" spellings that strtod itself
  // accepts.
  if (errno == ERANGE || *end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// Splits the text after its sign and digits: "10 kb" gives 10 and "kb", hence 10240. Fractions
// fail, as "1.5mb" leaves the unknown unit ".5mb". The value is meaningful only when the result is
// true.
bool parse_size(std::string_view text, std::int64_t& value) {
  text = trim(text);
  std::size_t k = 0;
  if (k < text.size() && (text[k] == '-' || text[k] == '+')) ++k;
  while (k < text.size() && is_digit(text[k])) ++k;
  std::int64_t number;
  if (!parse_int64(text.substr(0, k), number)) return false;
  std::string_view unit = trim(text.substr(k));
  std::int64_t factor = 1;
  if (unit.empty() || equal_no_case(unit, "b")) factor = 1;
  else if (equal_no_case(unit, "kb")) factor = 1024;
  else if (equal_no_case(unit, "mb")) factor = 1024LL * 1024;
  else if (equal_no_case(unit, "gb")) factor = 1024LL * 1024 * 1024;
  else return false;
  if (__builtin_mul_overflow(number, factor, &value)) return false;
  return true;
}

// Without a colon this is a plain integer, sign allowed. With colons, two or three unsigned fields
// are read, each shifting the total by a factor of 60: "1:02:03" goes 1, 62, 3723. Fields are not
// limited to 59, so "0:90" is 90.
bool parse_seconds(std::string_view text, std::int64_t& value) {
  text = trim(text);
  if (text.find(':') == std::string_view::npos) return parse_int64(text, value);
  std::int64_t total = 0;
  int fields = 0;
  std::size_t k = 0;
  while (true) {
    std::size_t colon = text.find(':', k);
    std::string_view part = text.substr(k, colon == std::string_view::npos ? std::string_view::npos : colon - k);
    // Empty fields, signs and inner blanks fail here; at most nine digits keeps strtoll well
    // within range.
    if (!all_digits(part) || part.size() > 9) return false;
    std::int64_t v = std::strtoll(std::string(part).c_str(), nullptr, 10);
    if (++fields > 3) return false;
    if (__builtin_mul_overflow(total, 60, &total) || __builtin_add_overflow(total, v, &total)) return false;
    if (colon == std::string_view::npos) break;
    k = colon + 1;
  }
  value = total;
  return true;
}

}  // namespace qm_config
