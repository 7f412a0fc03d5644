// QmGetOpt: the commands' option parser.
//
// Built over a command's words and an option string, it hands out one option at a time. The
// option string declares each option letter with a suffix:
//   (none)  a flag;
//   ':'     one value, the next word; missing (the end, or a word that begins with '-'): value()
//           is null and listsize() 0, and the next word is read as what it is;
//   '^'     a list: the words up to the next word that begins with '-'; an option followed
//           directly by another option gives an empty list (not null), an option at the end of the
//           words a null list;
//   '#'     as '^', but the first word may also be a lone sign ("+", "-") or a sign followed by a
//           digit ("-30"), for values that carry a sign;
//   "!%"    a list of %-keywords: the following words that begin with '%' (null at the end).
// next(&c) gives -1 at the end; else the letter in c (also as its answer): a declared letter, a
// letter the string does not declare (the caller's default branch refuses it), or '@' for a run
// of words that follow no option (operands), whose words list() gives. A word of '-' and several
// letters is read as those letters one after the other; only the last of them takes the words
// that follow (one before it has no value and no list). A lone "-" is an operand word.
//
// Words of a list are split at the separator (a blank for the tools), so that a list handed over
// as one word ("a b c", as the graphical interface passes it) reads as its words; empty pieces
// are dropped.
//
// Ownership: value() points into the command's words (they live for the process). list() hands
// out a fresh heap copy, a null-terminated array of heap strings, which the caller owns and gives
// back with freelist(&list) (free() of each string and of the array also works). One parser is
// used by one thread.
#ifndef QM_UTIL_QMGETOPT_H
#define QM_UTIL_QMGETOPT_H

#include <string>
#include <vector>

#include "qm/String.h"
#include "util/SimpleVector.h"

class QmGetOpt {
 public:
  // argc and argv as main has them. long_options: this edition has no long options, the tools
  // pass an empty vector. The numbers are the tools' fixed 0, 1, 1: reserved (0); first_word, the
  // index of the first word read (1 passes over the program's name); report_operands, non-zero to
  // hand out operand words as '@' (0 passes over them).
  QmGetOpt(int argc, char** argv, const char* options, char separator, const SimpleVector<string>& long_options,
           int reserved = 0, int first_word = 1, int report_operands = 1);
  ~QmGetOpt() = default;
  QmGetOpt(const QmGetOpt&) = delete;
  QmGetOpt& operator=(const QmGetOpt&) = delete;

  // 0 when the option string is well formed: each letter once, each suffix after a letter, '!'
  // only as "!%"; else -1, with one D_ALWAYS line naming the string and the position. Letters
  // read before the fault stay declared; a faulty option string is a fault of the program.
  int check_valid_optlist();

  // The next option (see above): -1 at the end, else the letter, also stored in *c (c may be
  // null).
  int next(char* c);

  // The value of the ':' option just read; null when it had none or the option was no ':' one.
  char* value() const { return value_; }
  // The words of the '^', '#' or "!%" option or of the operand run just read, as a new heap
  // copy; null when there is no list.
  char** list() const;
  // The number of those words (1 for a ':' option with a value, 0 without).
  int listsize() const;
  // Frees a list handed out by list() and sets it to null; a null list is fine.
  static void freelist(char*** list);

 private:
  enum Kind { UNDECLARED, FLAG, VALUE, LIST, SIGNED_LIST, PERCENT_LIST };
  Kind kind_of(char letter) const;
  void parse_options();
  // Fills list_ from the words after position_ by the rule of the kind; moves position_ on.
  void take_list(Kind kind);
  void add_words(const char* word);

  std::vector<const char*> words_;
  std::string options_;
  char separator_;
  int report_operands_;
  int fault_position_ = -1;  // the first fault in the option string, -1 when none
  Kind kinds_[256];
  size_t position_ = 0;  // the next word to read
  const char* cluster_ = nullptr;  // the rest of an option word of several letters
  char* value_ = nullptr;
  bool has_list_ = false;
  std::vector<std::string> list_;
};

#endif
