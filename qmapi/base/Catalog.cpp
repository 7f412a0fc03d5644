// The message catalogue: finding the files, looking texts up, and refusing texts whose printf
// conversions differ from the default's.
#include "qm/Catalog.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "LogDetail.h"
#include "qm/Log.h"

// Used by catalogue_format for lines whose printer has no catalogue of its own; while this is null
// too, the default texts are printed.
Catalog* catd = nullptr;

namespace {

// The locale's own directory comes first and the C texts second, so a locale without a catalogue
// still finds a file. The constructor then sees the same path twice and drops one handle.
constexpr const char* kDefaultNlsPath = "/usr/share/qmill/%L/%N:/usr/share/qmill/C/%N";
// The value catopen returns on failure; null is not the mark of an unopened handle here.
const nl_catd kNoCatalogue = reinterpret_cast<nl_catd>(-1);

// ---- conversion signatures

// What one argument of a printf call is read as.
enum class ArgumentType : unsigned char {
  // kNone has to stay first: its value 0 is what a fresh Signature is filled with, and it marks a
  // position no conversion has claimed.
  kNone, kInt, kLong, kLongLong, kIntMax, kSize, kPtrDiff, kDouble, kLongDouble, kText,
  kWideText, kWideChar, kPointer,
};

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kLongDouble, kIntMax, kSize, kPtrDiff };

constexpr int kMaxArguments = 64;

// Types are indexed by printf's argument number, which starts at 1, so slot 0 stays unused and the
// array has one extra place. count is the highest position used.
struct Signature {
  ArgumentType types[kMaxArguments + 1] = {};
  int count = 0;
};

// Walks a format once and records the type each argument is read as. style_ and next_ carry over
// from one conversion to the next and read does not reset them, so each format needs a new reader
// and an empty Signature.
class SignatureReader {
 public:
  // False when the format is malformed, mixes numbered and unnumbered arguments, leaves a
  // numbered position unused, reads one position as two types, or holds %n.
  bool read(const char* format, Signature& signature);

 private:
  bool conversion(const char*& p);
  // An argument number "n$" at p (advancing past it): n, 0 when there is none, -1 when invalid.
  static int position(const char*& p);
  static Length length(const char*& p);
  static bool type_of(char conversion, Length length, ArgumentType& type);
  bool add(int position, ArgumentType type);

  Signature* signature_ = nullptr;
  int style_ = 0;  // 0 not yet known, 1 numbered, 2 in order
  int next_ = 1;
};

bool SignatureReader::read(const char* format, Signature& signature) {
  signature_ = &signature;
  if (format == nullptr) return false;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    // A '%' at the very end leaves p on the terminator. conversion then returns false, which keeps
    // the loop's ++p from stepping beyond the string.
    if (!conversion(p)) return false;
  }
  // "%2$d" alone sets count to 2 but leaves slot 1 empty. printf could not know how wide argument
  // 1 is, and so could not step over it to reach argument 2.
  for (int i = 1; i <= signature.count; ++i) {
    if (signature.types[i] == ArgumentType::kNone) return false;
  }
  return true;
}

// p is just behind the '%'; on success it is left on the conversion character.
bool SignatureReader::conversion(const char*& p) {
  if (*p == '%') return true;
  int argument = position(p);
  if (argument < 0) return false;
  while (*p != '\0' && strchr("-+ #0'I", *p) != nullptr) ++p;
  // A '*' takes its int before the value does, and the order of the add calls mirrors that:
  // "%*.*f" gives int, int, double for arguments 1, 2 and 3.
  if (*p == '*') {
    ++p;
    int width = position(p);
    if (width < 0 || !add(width, ArgumentType::kInt)) return false;
  }
  while (isdigit(static_cast<unsigned char>(*p))) ++p;
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      ++p;
      int precision = position(p);
      if (precision < 0 || !add(precision, ArgumentType::kInt)) return false;
    }
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
  }
  Length size = length(p);
  if (*p == 'm') return argument == 0;  // the errno text: no argument
  ArgumentType type;
  if (!type_of(*p, size, type)) return false;
  return add(argument, type);
}

// Looks ahead with q and moves p only when a '$' follows. For "%5d" it returns 0 with p still on
// the 5, which is then read as the width; for "%2$s" it returns 2 with p on the 's'. The limit
// test inside the loop also keeps n from overflowing.
int SignatureReader::position(const char*& p) {
  const char* q = p;
  int n = 0;
  while (isdigit(static_cast<unsigned char>(*q))) {
    n = n * 10 + (*q - '0');
    if (n > kMaxArguments) return -1;
    ++q;
  }
  if (q == p || *q != '$') return 0;
  if (n == 0) return -1;
  p = q + 1;
  return n;
}

// Two-letter modifiers are tested before their one-letter forms, so "lld" is not taken for 'l'
// followed by a conversion 'l'. Without a modifier p stays where it is.
Length SignatureReader::length(const char*& p) {
  switch (*p) {
    case 'h':
      if (p[1] == 'h') {
        p += 2;
        return Length::kChar;
      }
      ++p;
      return Length::kShort;
    case 'l':
      if (p[1] == 'l') {
        p += 2;
        return Length::kLongLong;
      }
      ++p;
      return Length::kLong;
    case 'q':
      ++p;
      return Length::kLongLong;
    case 'L':
      ++p;
      return Length::kLongDouble;
    case 'j':
      ++p;
      return Length::kIntMax;
    case 'z':
    case 'Z':
      ++p;
      return Length::kSize;
    case 't':
      ++p;
      return Length::kPtrDiff;
    default:
      return Length::kNone;
  }
}

// Groups conversions by what printf fetches, not by how it prints. "%d" and "%x" are both kInt and
// may replace each other in a translation; "%d" and "%ld" may not.
bool SignatureReader::type_of(char conversion, Length size, ArgumentType& type) {
  switch (conversion) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      switch (size) {
        case Length::kLong: type = ArgumentType::kLong; return true;
        case Length::kLongLong: case Length::kLongDouble: type = ArgumentType::kLongLong; return true;
        case Length::kIntMax: type = ArgumentType::kIntMax; return true;
        case Length::kSize: type = ArgumentType::kSize; return true;
        case Length::kPtrDiff: type = ArgumentType::kPtrDiff; return true;
        default: type = ArgumentType::kInt; return true;  // char and short arrive as int
      }
    case 'c':
      type = size == Length::kLong ? ArgumentType::kWideChar : ArgumentType::kInt;
      return true;
    case 'C':
      type = ArgumentType::kWideChar;
      return true;
    case 's':
      type = size == Length::kLong ? ArgumentType::kWideText : ArgumentType::kText;
      return true;
    case 'S':
      type = ArgumentType::kWideText;
      return true;
    case 'p':
      type = ArgumentType::kPointer;
      return true;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      type = size == Length::kLongDouble ? ArgumentType::kLongDouble : ArgumentType::kDouble;
      return true;
    default:
      return false;  // %n, unknown conversions and a format that ends inside a conversion
  }
}

// Position 0 stands for an unnumbered argument and takes the next number in order. The first
// argument fixes the style, so "%1$s %d" is refused. "%1$s %1$s" passes because both uses agree on
// the type, while "%1$s %1$d" fails.
bool SignatureReader::add(int position, ArgumentType type) {
  int style = position > 0 ? 1 : 2;
  if (style_ != 0 && style_ != style) return false;
  style_ = style;
  int index = position > 0 ? position : next_++;
  if (index > kMaxArguments) return false;
  ArgumentType& slot = signature_->types[index];
  if (slot != ArgumentType::kNone && slot != type) return false;
  slot = type;
  if (index > signature_->count) signature_->count = index;
  return true;
}

// ---- finding catalogue files

const char* environment(const char* name) {
  // secure_getenv returns null in a program that runs with raised privileges, such as a
  // set-user-ID one, so the built-in path and the C locale apply there. An empty variable counts
  // as unset.
  const char* value = secure_getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The first variable that is set and not empty decides, in the order setlocale uses for messages.
// A value with a slash ends the search with "C"; the later variables are not tried.
std::string user_locale() {
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* name : names) {
    const char* value = environment(name);
    if (value == nullptr) continue;
    // A locale never names a directory; such a value is not one.
    if (strchr(value, '/') != nullptr) return "C";
    return value;
  }
  return "C";
}

// The part of a locale "language_territory.codeset@modifier" that starts behind the given
// character (the start for '\0') and ends before any of the stops.
std::string locale_part(const std::string& locale, char after, const char* stops) {
  // For "de_DE.UTF-8@euro" the calls in expand get "de" for %l, "DE" for %t and "UTF-8" for %c. If
  // the leading character is absent, the part is empty.
  size_t start = 0;
  if (after != '\0') {
    start = locale.find(after);
    if (start == std::string::npos) return "";
    ++start;
  }
  size_t end = locale.find_first_of(stops, start);
  return locale.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Fills in one NLSPATH element: "/usr/share/qmill/%L/%N" with name "qmill.cat" and locale "de_DE"
// gives "/usr/share/qmill/de_DE/qmill.cat". A '%' at the end or before an unknown letter is copied
// as it stands.
std::string expand(const std::string& pattern, const char* name, const std::string& locale) {
  std::string path;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%' || i + 1 == pattern.size()) {
      path += c;
      continue;
    }
    switch (pattern[++i]) {
      case 'N': path += name; break;
      case 'L': path += locale; break;
      case 'l': path += locale_part(locale, '\0', "_.@"); break;
      case 't': path += locale_part(locale, '_', ".@"); break;
      case 'c': path += locale_part(locale, '.', "@"); break;
      case '%': path += '%'; break;
      default: path += '%'; path += pattern[i]; break;
    }
  }
  return path;
}

// The first catalogue along the path list for the locale; sets path to its file.
nl_catd open_along(const char* path_list, const char* name, const std::string& locale,
                   std::string& path) {
  const char* element = path_list;
  while (*element != '\0') {
    const char* end = strchrnul(element, ':');
    std::string pattern(element, static_cast<size_t>(end - element));
    // Steps over the colon but stops on the terminator, which ends the loop. Empty elements, as in
    // "a::b", are skipped.
    element = *end == ':' ? end + 1 : end;
    if (pattern.empty()) continue;
    path = expand(pattern, name, locale);
    if (access(path.c_str(), R_OK) != 0) continue;
    nl_catd handle = catopen(path.c_str(), 0);
    if (handle != kNoCatalogue) return handle;
  }
  path.clear();
  return kNoCatalogue;
}

// The entries are held by pointer, so a Catalog keeps its address when the vector grows. The lock
// guards the vector.
struct CatalogueCache {
  std::mutex lock;
  std::vector<std::unique_ptr<Catalog>> open;
};

// Never destroyed: printers and threads keep catalogue pointers until the process ends.
CatalogueCache& catalogue_cache() {
  static CatalogueCache* cache = new CatalogueCache;
  return *cache;
}

}  // namespace

// A format that read refuses matches nothing, not even an identical copy of itself; the result is
// then 0, as it is for null.
int nls_same_conversions(const char* format, const char* other) {
  Signature first;
  Signature second;
  if (!SignatureReader().read(format, first) || !SignatureReader().read(other, second)) return 0;
  if (first.count != second.count) return 0;
  for (int i = 1; i <= first.count; ++i) {
    if (first.types[i] != second.types[i]) return 0;
  }
  return 1;
}

Catalog::Catalog(const char* file) : name_(strdup(file != nullptr ? file : "")),
                                     user_(kNoCatalogue), c_(kNoCatalogue) {
  if (*name_ == '\0') return;
  // A name with a slash is a file path: it is opened directly, without NLSPATH or locale, and
  // takes the c_ place.
  if (strchr(name_, '/') != nullptr) {
    c_ = catopen(name_, 0);
    return;
  }
  const char* path_list = environment("NLSPATH");
  if (path_list == nullptr) path_list = kDefaultNlsPath;
  std::string c_path;
  c_ = open_along(path_list, name_, "C", c_path);
  std::string locale = user_locale();
  if (locale == "C" || locale == "POSIX") return;
  std::string user_path;
  user_ = open_along(path_list, name_, locale, user_path);
  // With no catalogue for the locale, the path list can lead to the C file again. One handle is
  // enough, since find would otherwise search the same file twice.
  if (user_ != kNoCatalogue && user_path == c_path) {
    catclose(user_);
    user_ = kNoCatalogue;
  }
}

Catalog::~Catalog() {
  if (user_ != kNoCatalogue) catclose(user_);
  if (c_ != kNoCatalogue) catclose(c_);
  free(name_);
}

int Catalog::is_open() const { return user_ != kNoCatalogue || c_ != kNoCatalogue; }

const char* Catalog::find(int set, int number) const {
  // catgets returns this very pointer when the message does not exist. Comparing addresses and not
  // contents lets a message with an empty text count as found.
  static char missing[] = "";
  for (nl_catd handle : {user_, c_}) {
    if (handle == kNoCatalogue) continue;
    const char* text = catgets(handle, set, number, missing);
    if (text != missing) return text;
  }
  return nullptr;
}

// The caller's arguments fit default_format, so a catalogue text is used only when it reads the
// same types in the same positions. Otherwise printf would fetch wrong arguments. A missing
// message ends in the default as well.
const char* Catalog::text(int set, int number, const char* default_format) const {
  const char* found = find(set, number);
  if (found != nullptr && nls_same_conversions(found, default_format)) return found;
  return default_format;
}

// Returns one shared Catalog per name, which callers must not delete. The lock is held while the
// files are opened, so two threads asking for the same name get the same object. A catalogue that
// found no file is cached too and is not searched for again.
Catalog* nls_init(const char* file, const char* program, int) {
  set_dprintf_command(program);
  CatalogueCache& cache = catalogue_cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  const char* name = file != nullptr ? file : "";
  for (const std::unique_ptr<Catalog>& open : cache.open) {
    if (strcmp(open->name(), name) == 0) return open.get();
  }
  cache.open.push_back(std::make_unique<Catalog>(name));
  return cache.open.back().get();
}

// Returns the finished text, not the format: the arguments are already filled in and no time
// header is added. A null catalogue means the default format; catd is not consulted.
string qmcatgets(Catalog* catalogue, int set, int number, const char* default_format, ...) {
  if (default_format == nullptr) default_format = "";
  const char* format = catalogue != nullptr ? catalogue->text(set, number, default_format)
                                            : default_format;
  va_list ap;
  va_start(ap, default_format);
  qm_log_detail::LineText line;
  line.format(false, format, ap);
  va_end(ap);
  return string(line.text());
}
