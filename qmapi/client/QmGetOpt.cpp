// QmGetOpt: the option string's letters and their kinds, then one pass over the words.
#include "util/QmGetOpt.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "qm/Log.h"

namespace {

// True for a lone "-" too, so next() also checks the second character before it treats a word as
// an option.
bool begins_option(const char* word) { return word != nullptr && word[0] == '-'; }

// A lone sign, or a sign followed by a digit: a signed value rather than an option.
bool is_signed_value(const char* word) {
  if (word == nullptr || (word[0] != '-' && word[0] != '+')) return false;
  return word[1] == '\0' || std::isdigit(static_cast<unsigned char>(word[1]));
}

// Characters that are suffixes, or that next() uses itself, and so cannot be option letters.
bool reserved_character(char c) { return c == ':' || c == '^' || c == '#' || c == '!' || c == '%' || c == '@' || c == '-'; }

}  // namespace

// Keeps pointers into argv, not copies, so those strings must outlive the object. A fault in the
// option string is only recorded here; check_valid_optlist() reports it.
QmGetOpt::QmGetOpt(int argc, char** argv, const char* options, char separator, const SimpleVector<string>&, int,
                   int first_word, int report_operands)
    : options_(options != nullptr ? options : ""), separator_(separator), report_operands_(report_operands) {
  if (first_word < 0) first_word = 0;
  for (int i = first_word; argv != nullptr && i < argc && argv[i] != nullptr; ++i) words_.push_back(argv[i]);
  parse_options();
}

// With "a:b!%", a becomes a VALUE and the index skips its colon, then b becomes a PERCENT_LIST and
// the index skips both suffix characters. A "!" without "%" is no suffix: it is examined as a
// letter and refused.
void QmGetOpt::parse_options() {
  for (Kind& kind : kinds_) kind = UNDECLARED;
  const std::string& s = options_;
  for (size_t i = 0; i < s.size(); ++i) {
    char letter = s[i];
    Kind kind = FLAG;
    size_t suffix = i + 1;
    if (suffix < s.size()) {
      if (s[suffix] == ':') {
        kind = VALUE;
      } else if (s[suffix] == '^') {
        kind = LIST;
      } else if (s[suffix] == '#') {
        kind = SIGNED_LIST;
      } else if (s[suffix] == '!' && suffix + 1 < s.size() && s[suffix + 1] == '%') {
        kind = PERCENT_LIST;
        ++i;
      }
      if (kind != FLAG) ++i;
    }
    unsigned char slot = static_cast<unsigned char>(letter);
    if (reserved_character(letter) || !std::isprint(slot) || std::isspace(slot) || kinds_[slot] != UNDECLARED) {
      // Only the first fault is kept. A repeated letter is a fault, and its first declaration
      // stands.
      if (fault_position_ < 0) fault_position_ = static_cast<int>(i);
      continue;
    }
    kinds_[slot] = kind;
  }
}

int QmGetOpt::check_valid_optlist() {
  if (fault_position_ < 0) return 0;
  dprintfx(D_ALWAYS, 0, "%s: the option string \"%s\" is not valid at position %d.\n", dprintf_command(),
           options_.c_str(), fault_position_ + 1);
  return -1;
}

QmGetOpt::Kind QmGetOpt::kind_of(char letter) const { return kinds_[static_cast<unsigned char>(letter)]; }

void QmGetOpt::add_words(const char* word) {
  // Searching for '\0' would find the word's terminator, and the loop below would then step past
  // the end of the word.
  if (separator_ == '\0') {
    list_.emplace_back(word);
    return;
  }
  const char* piece = word;
  while (true) {
    const char* end = std::strchr(piece, separator_);
    size_t length = end != nullptr ? static_cast<size_t>(end - piece) : std::strlen(piece);
    // With ',' as the separator, "a,,b" adds a and b: empty pieces are dropped.
    if (length > 0) list_.emplace_back(piece, length);
    if (end == nullptr) break;
    piece = end + 1;
  }
}

void QmGetOpt::take_list(Kind kind) {
  list_.clear();
  // Set when a word remains, even if none is then taken: list() then gives an array with only its
  // ending null.
  has_list_ = position_ < words_.size();
  if (!has_list_) return;
  if (kind == PERCENT_LIST) {
    while (position_ < words_.size() && words_[position_][0] == '%') add_words(words_[position_++]);
    return;
  }
  // Only the first word may carry a minus sign: "-5 3 -2" yields -5 and 3, and -2 is left for
  // next() to read as an option.
  if (kind == SIGNED_LIST && is_signed_value(words_[position_])) add_words(words_[position_++]);
  while (position_ < words_.size() && !begins_option(words_[position_])) add_words(words_[position_++]);
}

// An undeclared letter is returned just as a flag is, so telling them apart is left to the caller;
// "--" comes back as the letter '-'.
int QmGetOpt::next(char* c) {
  value_ = nullptr;
  has_list_ = false;
  list_.clear();
  while (cluster_ == nullptr) {
    if (position_ >= words_.size()) return -1;
    const char* word = words_[position_];
    if (begins_option(word) && word[1] != '\0') {
      cluster_ = word + 1;
      ++position_;
      break;
    }
    // A run of operand words (a lone "-" among them).
    if (!report_operands_) {
      ++position_;
      continue;
    }
    has_list_ = true;
    while (position_ < words_.size() && (!begins_option(words_[position_]) || words_[position_][1] == '\0')) {
      add_words(words_[position_++]);
    }
    if (c != nullptr) *c = '@';
    return '@';
  }
  char letter = *cluster_++;
  // "-ab" gives a on one call and b on the next; null here sends the following call to a new word.
  if (*cluster_ == '\0') cluster_ = nullptr;
  if (c != nullptr) *c = letter;
  Kind kind = kind_of(letter);
  // Words after the option word belong to its last letter only.
  if (cluster_ != nullptr) return static_cast<unsigned char>(letter);
  if (kind == VALUE) {
    // A word that begins with '-', even "-5", is not taken: value_ stays null.
    if (position_ < words_.size() && !begins_option(words_[position_])) value_ = const_cast<char*>(words_[position_++]);
  } else if (kind == LIST || kind == SIGNED_LIST || kind == PERCENT_LIST) {
    take_list(kind);
  }
  // The cast keeps a letter with its high bit set from being negative and mistaken for the -1 that
  // ends the words.
  return static_cast<unsigned char>(letter);
}

char** QmGetOpt::list() const {
  if (!has_list_) return nullptr;
  // The extra zeroed slot ends the array, and after a failed strdup the zeroes stop freelist() at
  // the first missing copy. The caller owns the result.
  char** copy = static_cast<char**>(std::calloc(list_.size() + 1, sizeof(char*)));
  if (copy == nullptr) return nullptr;
  for (size_t i = 0; i < list_.size(); ++i) {
    copy[i] = strdup(list_[i].c_str());
    if (copy[i] == nullptr) {
      char** partial = copy;
      freelist(&partial);
      return nullptr;
    }
  }
  return copy;
}

int QmGetOpt::listsize() const {
  if (value_ != nullptr) return 1;
  return static_cast<int>(list_.size());
}

void QmGetOpt::freelist(char*** list) {
  if (list == nullptr || *list == nullptr) return;
  for (char** word = *list; *word != nullptr; ++word) std::free(*word);
  std::free(*list);
  *list = nullptr;
}
