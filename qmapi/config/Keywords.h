// The keyword table: every keyword and administration-file key the library knows, with its value
// form, its scope and its default; the typed value a text parses into; and the table of the
// keyword file's definitions. Internal to qmapi_config.
//
// Scope: a cluster keyword is read from the keyword file alone; a machine keyword may also be set
// in a [machine] section of the administration file, which then wins for that machine (a section
// over the [machine default] section over the keyword file over the built-in default).
#ifndef QMAPI_CONFIG_KEYWORDS_H
#define QMAPI_CONFIG_KEYWORDS_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ConfigText.h"

class Expr;

namespace qm_config {

enum class Kind : std::uint8_t {
  Text,
  Int,           // 32-bit signed
  Count,         // 32-bit, 0 or more
  Bool,
  Size,          // bytes, with kb/mb/gb
  Float,
  List,          // words
  FourWords,     // exactly four words
  IntList,       // whole numbers (pool lists)
  Expression,    // compiled with scan("NAME = text")
  SchedulerType, // GANG, BACKFILL, API, QM_DEFAULT or a number
  Preemption,    // NONE, FULL, NO_ADAPTER or a number
  PreemptMethod, // su, vc, rm, sh, uh or 0-4
  Acct,          // A_ON, A_DETAIL, A_RES, A_OFF
  DebugFlags,    // D_ flag names
  StartClass,    // name<limit …
  PreemptClass,  // all:name enough:name …
  TimeLimit,     // hard[,soft] in seconds or [[hh:]mm:]ss
  SizeLimit,     // hard[,soft] in bytes with kb/mb/gb
  SizeRange,     // low,high in bytes with kb/mb/gb; low not above high
  CountRange,    // low,high whole numbers; low not above high
  Resources,     // Name(amount|ALL) …
  CentralManager // true, false or alternate
};

enum class Scope : std::uint8_t { Cluster, Machine };

// One entry of the constant tables: the name in upper case (lookups ignore case), the value form,
// the scope and the default.
struct Spec {
  std::string_view name;
  Kind kind;
  Scope scope;
  bool has_default;
  std::string_view default_text;  // may hold $(NAME); an unset name expands to nothing
};

struct StartClassEntry {
  std::string name;
  int limit;
};
struct PreemptClassEntry {
  std::string name;
  int type;   // 0 all, 1 enough
  int value;  // second code: the victims' method, 0 suspend (default), 1 vacate, 2 remove,
              // 3 system_hold, 4 user_hold
};
struct ResourceEntry {
  std::string name;
  std::int64_t amount;  // -1 with all set
  bool all;
};

// Central-manager roles of a machine section.
constexpr int kNotCentralManager = 0;
constexpr int kPrimaryCentralManager = 1;
constexpr int kAlternateCentralManager = 2;

// Accounting flag bits of ACCT.
constexpr int kAcctJob = 0x1;
constexpr int kAcctDetail = 0x2;
constexpr int kAcctReservation = 0x8;

// A parsed value. Which members hold it depends on the kind; text always holds the expanded text.
struct Typed {
  Kind kind = Kind::Text;
  std::string text;
  std::int64_t number = 0;   // Int, Bool (0/1), Size, SchedulerType, Preemption, Acct, CentralManager, limits (hard)
  std::int64_t soft = -1;    // limits; the high end of a range (number holds the low end)
  double real = 0.0;         // Float
  std::vector<std::string> words;      // List, DebugFlags
  std::vector<std::int64_t> numbers;   // IntList
  std::shared_ptr<const Expr> expr;    // Expression
  std::vector<StartClassEntry> start_class;
  std::vector<PreemptClassEntry> preempt_class;
  std::vector<ResourceEntry> resources;
};

// Parses text of the given kind (name is the keyword, for expressions and messages). false with
// the problem in error.
bool parse_typed(Kind kind, std::string_view name, std::string_view text, Typed& out, std::string& error);

// The keyword file's keywords. find also answers START_CLASS.<class> and PREEMPT_CLASS.<class>.
std::span<const Spec> keyword_specs();
const Spec* find_keyword(std::string_view name);

// The keys of each administration-file section type (QM_Type code). Machine sections also take
// every machine-scope keyword.
std::span<const Spec> stanza_keys(int type);
const Spec* find_stanza_key(int type, std::string_view key);

// One definition of the keyword file.
struct Definition {
  std::string name;   // as written
  std::string value;  // expanded
  Origin origin;
  int sequence = 0;   // order of definition across all files read
};

// The keyword file's definitions, the later one of a name winning; names ignore case.
class KeywordTable {
 public:
  const Definition* find(std::string_view name) const;
  void define(std::string_view name, std::string value, const Origin& origin);
  using Definitions = std::unordered_map<std::string, Definition, NoCaseHash, NoCaseEqual>;
  const Definitions& all() const { return definitions_; }

 private:
  Definitions definitions_;  // key: the name as its first definition wrote it
  int next_sequence_ = 0;
};

// The values $(host), $(hostname), $(domain), $(home) and $(user) expand to.
struct BuiltIns {
  std::string host;      // the host name up to its first '.'
  std::string hostname;  // the host name as the system gives it
  std::string domain;    // what follows the first '.', or empty
  std::string home;      // the product user's home directory
  std::string user;      // the product user's name
  bool find(const std::string& name, std::string& value) const;
};

// The text a keyword has: its definition, else its default (expanded, unset names empty), else
// empty. false when the keyword is neither defined nor known with a default.
bool effective_text(const KeywordTable& table, const BuiltIns& builtins, const std::string& name,
                    std::string& value);

// How $(NAME) resolves on a line of a file: a keyword defined so far, a built-in, else the
// keyword's default. The lookup refers to table and builtins, which must outlive it.
NameLookup file_lookup(const KeywordTable& table, const BuiltIns& builtins);

// Reads one keyword file into table. Every line is "KEYWORD = value"; $(NAME) expands an earlier
// keyword, a built-in or a known keyword's default. false with the file-and-line message.
bool read_keyword_file(const std::string& path, const BuiltIns& builtins, KeywordTable& table,
                       std::string& error);

// Every known keyword (and every defined START_CLASS.x / PREEMPT_CLASS.x) parsed: the definition
// or the default. Keywords without either are absent. false with the file-and-line message of
// the first definition whose value is not of its keyword's form.
struct ResolvedKeyword {
  const Spec* spec = nullptr;  // null: absent
  Typed value;
  bool defined = false;  // set in a file, as opposed to a default
};

// The resolved keywords, stored by their specs: a slot per known keyword at its position in
// keyword_specs(), and the START_CLASS.x and PREEMPT_CLASS.x rules under their upper-case names.
class ResolvedKeywords {
 public:
  // The keyword of that name in any case, or null when it is absent.
  const ResolvedKeyword* find(std::string_view name) const;
  // Calls visit(name, keyword) for every keyword present, with its upper-case name: the known
  // keywords in table order, then the rules in the order of their definitions.
  template <class Visit>
  void for_each(Visit visit) const {
    for (const ResolvedKeyword& k : known_) {
      if (k.spec != nullptr) visit(k.spec->name, k);
    }
    for (const auto& rule : rules_) visit(std::string_view(rule.first), rule.second);
  }

 private:
  friend bool resolve_keywords(const KeywordTable& table, const BuiltIns& builtins, ResolvedKeywords& out,
                               std::string& error);
  std::vector<ResolvedKeyword> known_;
  std::vector<std::pair<std::string, ResolvedKeyword>> rules_;
};

bool resolve_keywords(const KeywordTable& table, const BuiltIns& builtins, ResolvedKeywords& out,
                      std::string& error);

}  // namespace qm_config

#endif
