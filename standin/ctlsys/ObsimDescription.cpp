/*
 * Reads a text description of a machine, its partitions, jobs and faults into a State, and writes
 * a State back in the same notation. On reading, split_words cuts each line into words, Parser
 * looks the first word up in a table of directives, Options collects the key and value words, and
 * a handler changes the State. Header directives come first; the first other directive, or the end
 * of the text, makes generate_machine build the components, which later lines then override. On
 * writing, Writer generates a baseline from the header alone and prints components only where they
 * differ from it. Readers report failure by returning false with a reason, to which Parser adds
 * the file name and line number.
 */
#include "ObsimDescription.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

namespace obsim {

namespace {

// Indexed by dimension number, so the order must match dimension_named, which maps X to 0, Y to 1
// and Z to 2.
const char kDimensionLetters[] = "XYZ";

// Takes an optional minus sign and decimal digits only: +5 and 0x10 are refused, and 007 reads as
// 7. Both bounds are inclusive, and *value is left alone on failure.
bool parse_integer(const std::string& word, int64_t low, int64_t high, int64_t* value) {
  // The longest int64_t value, -9223372036854775808, has exactly 20 characters. A word made longer
  // by leading zeros is refused too.
  if (word.empty() || word.size() > 20) return false;
  size_t i = word[0] == '-' ? 1 : 0;
  if (i == word.size()) return false;
  for (size_t j = i; j < word.size(); j++)
    if (word[j] < '0' || word[j] > '9') return false;
  // strtoll does not clear errno on success, so an old ERANGE would reject a good number. The
  // ERANGE test matters for a word such as 99999999999999999999: it has 20 digits, is clamped to
  // INT64_MAX, and would otherwise pass when high is INT64_MAX.
  errno = 0;
  long long parsed = strtoll(word.c_str(), nullptr, 10);
  if (errno == ERANGE || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// An empty word gives an empty list, but empty items between commas are kept: "a,,b" gives a, an
// empty item and b, and "a," gives a and an empty item. read_list relies on this to refuse stray
// commas.
std::vector<std::string> split_list(const std::string& word) {
  std::vector<std::string> items;
  if (word.empty()) return items;
  size_t start = 0;
  while (true) {
    size_t comma = word.find(',', start);
    items.push_back(word.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// Produces the form split_list takes apart. Items must not contain commas, which writable_id
// ensures for lists filled through read_list.
std::string join_list(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

int dimension_named(const std::string& word) {
  if (word == "X") return 0;
  if (word == "Y") return 1;
  if (word == "Z") return 2;
  return -1;
}

// The option words of a directive after its fixed words: each key once, each with one value
// (`location` takes three).
class Options {
 public:
  // Walks the words from index first, expecting a key followed by its values each time. Value
  // words are taken as they stand, so in "desc owner" the word owner is the description and not a
  // key.
  bool read(const std::vector<std::string>& words, size_t first, const std::set<std::string>& keys,
            std::string* reason) {
    for (size_t i = first; i < words.size(); i++) {
      const std::string& key = words[i];
      if (!keys.count(key)) return fail(reason, "unknown word '" + key + "'");
      if (values_.count(key)) return fail(reason, "'" + key + "' given twice");
      size_t count = key == "location" ? 3 : 1;
      // The last value sits at i + count, so that index must exist. With "state" as the last of 5
      // words, i is 4, 4 + 1 >= 5 holds and the line is refused.
      if (i + count >= words.size()) return fail(reason, "'" + key + "' needs a value");
      std::vector<std::string> value(words.begin() + i + 1, words.begin() + i + 1 + count);
      values_[key] = value;
      // Skips the values just stored; the loop's own increment then steps over the key.
      i += count;
    }
    return true;
  }
  bool has(const std::string& key) const { return values_.count(key) != 0; }
  // The map's at() throws for a key that was not given, so callers test has() first. The reference
  // stays valid as long as the Options object does.
  const std::string& value(const std::string& key) const { return values_.at(key)[0]; }
  const std::vector<std::string>& values(const std::string& key) const { return values_.at(key); }

 private:
  static bool fail(std::string* reason, const std::string& text) {
    *reason = text;
    return false;
  }
  std::map<std::string, std::vector<std::string>> values_;
};

// Returning false lets a caller record the reason and leave in a single return statement.
bool fail(std::string* reason, const std::string& text) {
  *reason = text;
  return false;
}

// The message repeats the offending word and the inclusive range, for example "nodecards 20 is not
// 1 to 16".
bool read_number(const std::string& what, const std::string& word, int64_t low, int64_t high, int64_t* value,
                 std::string* reason) {
  if (parse_integer(word, low, high, value)) return true;
  return fail(reason, what + " " + word + " is not " + std::to_string(low) + " to " + std::to_string(high));
}

// Reads into 64 bits first. Since low and high are ints, a number that passed the range check fits
// and the cast loses nothing.
bool read_int(const std::string& what, const std::string& word, int low, int high, int* value, std::string* reason) {
  int64_t wide = 0;
  if (!read_number(what, word, low, high, &wide, reason)) return false;
  *value = static_cast<int>(wide);
  return true;
}

bool read_flag(const std::string& what, const std::string& word, bool* value, std::string* reason) {
  if (word != "0" && word != "1") return fail(reason, what + " " + word + " is not 0 or 1");
  *value = word == "1";
  return true;
}

// The named argument is the lookup from a state's name to its number, so component, partition and
// job states share this check and its message. An unknown name leaves *value as it was.
bool read_state(std::optional<int> (*named)(const std::string&), const std::string& what, const std::string& word,
                int* value, std::string* reason) {
  std::optional<int> state = named(word);
  if (!state) return fail(reason, "unknown " + what + " state '" + word + "'");
  *value = *state;
  return true;
}

bool read_component_state(const std::string& word, int* value, std::string* reason) {
  return read_state(component_state_named, "component", word, value, reason);
}

// Every item must be a writable id, so "a,,b" fails on its empty item while an empty word passes
// as an empty list. On failure *items already holds the split words.
bool read_list(const std::string& what, const std::string& word, std::vector<std::string>* items,
               std::string* reason) {
  *items = split_list(word);
  for (const auto& item : *items)
    if (!writable_id(item)) return fail(reason, "'" + item + "' in the " + what + " list is not an id");
  return true;
}

// Splits at the last colon, so the id may itself contain colons: "A:B:3" gives the id A:B and the
// port word 3. A missing port, as in "A:", fails in read_int because an empty word is not a
// number.
bool read_end(const std::string& word, std::string* id, int* port, std::string* reason) {
  size_t colon = word.rfind(':');
  if (colon == std::string::npos || colon == 0) return fail(reason, "'" + word + "' is not COMPONENT:PORT");
  *id = word.substr(0, colon);
  return read_int("port", word.substr(colon + 1), 0, kPortCount - 1, port, reason);
}

// Holds the progress of one parse and writes straight into the caller's State, so a failure leaves
// there whatever was applied before it. The flags and the line counter are never reset, which
// makes an object good for one text only.
class Parser {
 public:
  Parser(const std::string& file, State* state) : file_(file), state_(*state) {}

  // Stops at the first bad line. Checks that need the whole text, namely that a machine was given
  // and that base partition ids are unique, run after the loop.
  bool parse(const std::string& text, std::string* error) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // The last line may lack a newline. A newline at the very end starts no further line,
      // because start then equals the text size.
      if (end == std::string::npos) end = text.size();
      current_line_++;
      std::string reason;
      if (!line(text.substr(start, end - start), &reason)) return at(current_line_, reason, error);
      start = end + 1;
    }
    if (!have_machine_) return at(std::max(current_line_, 1), "no machine directive", error);
    // A description made of header directives alone has not triggered generation yet.
    generated();
    // Uniqueness is checked only now so that ids can be exchanged: after "bp 0 0 0 id B" two base
    // partitions may share the id B until a later line renames the other one. The line reported is
    // the last bp line that left a base partition with that id.
    std::set<std::string> ids;
    for (const auto& bp : state_.bps)
      if (!ids.insert(bp.id).second) return at(bp_id_lines_[bp.id], "base partition id '" + bp.id + "' used twice", error);
    return true;
  }

 private:
  bool at(int line_number, const std::string& reason, std::string* error) const {
    *error = file_ + ":" + std::to_string(line_number) + ": " + reason;
    return false;
  }

  // Handles one line: blank and comment-only lines succeed without effect, and other lines go
  // through the order checks here before their handler runs.
  bool line(const std::string& text, std::string* reason) {
    std::vector<std::string> words;
    if (!split_words(text, &words, reason)) return false;
    if (words.empty()) return true;
    const std::string& directive = words[0];
    // Sides must be known before anything else is read, since cable_order and the coordinate
    // checks take their ranges from them.
    if (!have_machine_ && directive != "machine") return fail(reason, "the first directive must be machine");
    auto handler = handlers().find(directive);
    if (handler == handlers().end()) return fail(reason, "unknown directive '" + directive + "'");
    const Directive& entry = handler->second;
    // words[0] is the directive itself, hence the minus one. Past this check handlers may index
    // words up to entry.fixed without testing the size.
    if (words.size() - 1 < entry.fixed) return fail(reason, directive + " needs " + entry.usage);
    // The components have been built from the header by now, so a header change would no longer
    // agree with them. A second machine line that comes this late gets this message and not
    // "machine given twice".
    if (entry.header && machine_generated_)
      return fail(reason, directive + " must come before the components, partitions and jobs");
    // Must run before the handler, which looks up generated components in state_. It runs even if
    // the line is refused afterwards.
    if (!entry.header) generated();
    Options options;
    // Options start right after the fixed words. Directives with no keys refuse any further word
    // here; those marked own_words get an empty Options and parse the rest in their handler.
    if (!entry.own_words && !options.read(words, entry.fixed + 1, entry.keys, reason)) return false;
    return (this->*entry.handle)(words, options, reason);
  }

  using Handle = bool (Parser::*)(const std::vector<std::string>&, const Options&, std::string*);
  // One row of the directive table. The rows fill these fields by position, so a new field belongs
  // at the end with a default, as own_words has.
  struct Directive {
    size_t fixed;  // words after the directive before its options
    std::set<std::string> keys;
    Handle handle;
    bool header;  // part of the machine's header: before every override
    std::string usage;
    bool own_words = false;  // the handler reads the words after the fixed ones itself
  };

  // Built on first use and shared by all parsers. To add a directive, add a row and a handler;
  // fixed must cover each word the handler indexes without checking.
  static const std::map<std::string, Directive>& handlers() {
    static const std::map<std::string, Directive> table = {
        {"machine", {3, {}, &Parser::machine, true, "X Y Z"}},
        {"machine_id", {1, {}, &Parser::machine_id, true, "ID"}},
        {"bp_size", {3, {}, &Parser::bp_size, true, "X Y Z"}},
        {"nodecards", {1, {}, &Parser::nodecards, true, "N"}},
        {"io_nodes", {1, {}, &Parser::io_nodes, true, "K"}},
        {"boot_images", {4, {}, &Parser::boot_images, true, "A B C D"}},
        {"cabling", {2, {}, &Parser::cabling, true, "X|Y|Z ring|none|split"}},
        {"cable_order", {1, {}, &Parser::cable_order, true, "D p0 ... pn-1", true}},
        {"bp", {3, {"id", "location", "state", "sdb", "sdf"}, &Parser::bp, false, "X Y Z"}},
        {"nodecard", {2, {"id", "state", "io", "quarter"}, &Parser::nodecard, false, "BP INDEX"}},
        {"nodecard_add", {1, {"bp", "quarter", "io"}, &Parser::nodecard_add, false, "ID bp BP"}},
        {"switch", {1, {"state"}, &Parser::switch_line, false, "ID"}},
        {"wire", {1, {"state"}, &Parser::wire, false, "ID"}},
        {"nowire", {1, {}, &Parser::nowire, false, "ID"}},
        {"wire_add", {1, {"from", "to", "state"}, &Parser::wire_add, false, "ID from C:P to C:P"}},
        {"nobp", {3, {}, &Parser::nobp, false, "X Y Z"}},
        {"noswitch", {1, {}, &Parser::noswitch, false, "ID"}},
        {"partition", {1, {}, &Parser::partition, false, "ID", true}},
        {"setting", {4, {}, &Parser::setting, false, "ID SWITCH TOPORT FROMPORT"}},
        {"job", {1, {"name", "partition", "state", "user"}, &Parser::job, false, "NUMBER"}},
        {"boot_delay", {1, {}, &Parser::delay, false, "S"}},
        {"free_delay", {1, {}, &Parser::delay, false, "S"}},
        {"fail", {1, {}, &Parser::fail_line, false, "OPERATION", true}},
        {"next_partition", {1, {}, &Parser::next_number, false, "N"}},
        {"next_job", {1, {}, &Parser::next_number, false, "N"}},
    };
    return table;
  }

  // Builds the components from the header at most once per parse. Header directives are refused
  // from then on, because line() tests the flag set here.
  void generated() {
    if (machine_generated_) return;
    generate_machine(state_);
    machine_generated_ = true;
  }

  static bool no_extra(const std::vector<std::string>& words, size_t count, std::string* reason) {
    if (words.size() > count) return fail(reason, "unexpected word '" + words[count] + "'");
    return true;
  }

  // The sides are limited to 1 to 16 each, so a machine has at most 16 * 16 * 16 = 4096 positions.
  bool machine(const std::vector<std::string>& words, const Options&, std::string* reason) {
    if (have_machine_) return fail(reason, "machine given twice");
    if (!no_extra(words, 4, reason)) return false;
    for (int d = 0; d < 3; d++)
      if (!read_int("side", words[1 + d], 1, 16, &state_.header.sides[d], reason)) return false;
    have_machine_ = true;
    return true;
  }
  bool machine_id(const std::vector<std::string>& words, const Options&, std::string* reason) {
    if (!no_extra(words, 2, reason)) return false;
    state_.header.machine_id = words[1];
    return true;
  }
  bool bp_size(const std::vector<std::string>& words, const Options&, std::string* reason) {
    if (!no_extra(words, 4, reason)) return false;
    for (int d = 0; d < 3; d++)
      if (!read_int("bp_size", words[1 + d], 1, 8, &state_.header.bp_size[d], reason)) return false;
    return true;
  }
  bool nodecards(const std::vector<std::string>& words, const Options&, std::string* reason) {
    return no_extra(words, 2, reason) && read_int("nodecards", words[1], 1, 16, &state_.header.nodecards, reason);
  }
  bool io_nodes(const std::vector<std::string>& words, const Options&, std::string* reason) {
    return no_extra(words, 2, reason) && read_int("io_nodes", words[1], 0, 1024, &state_.header.io_nodes, reason);
  }
  bool boot_images(const std::vector<std::string>& words, const Options&, std::string* reason) {
    // words[0] is the directive, so the four names are words 1 to 4.
    if (!no_extra(words, 5, reason)) return false;
    for (int i = 0; i < 4; i++) {
      if (!writable_id(words[1 + i])) return fail(reason, "boot image '" + words[1 + i] + "' is not a name");
      state_.header.boot_images[i] = words[1 + i];
    }
    return true;
  }
  bool cabling(const std::vector<std::string>& words, const Options&, std::string* reason) {
    if (!no_extra(words, 3, reason)) return false;
    int d = dimension_named(words[1]);
    if (d < 0) return fail(reason, "unknown dimension '" + words[1] + "'");
    const std::string& kind = words[2];
    if (kind == "ring") state_.header.cabling[d] = kRing;
    else if (kind == "none") state_.header.cabling[d] = kNone;
    else if (kind == "split" && d == 0) state_.header.cabling[d] = kSplit;
    else if (kind == "split") return fail(reason, "only X cabling can be split");
    else return fail(reason, "unknown cabling '" + kind + "'");
    return true;
  }
  // Takes as many numbers as the dimension's side, each from 0 to side - 1 and each once. With a
  // side of 4, "0 2 3 1" is accepted, while "0 2 2 1" and "0 1 2" are not.
  bool cable_order(const std::vector<std::string>& words, const Options&, std::string* reason) {
    int d = dimension_named(words[1]);
    if (d < 0) return fail(reason, "unknown dimension '" + words[1] + "'");
    int n = state_.header.sides[d];
    std::vector<int> order;
    std::vector<bool> seen(n, false);
    for (size_t i = 2; i < words.size(); i++) {
      int64_t p = -1;
      // The range check comes first, so p is a valid index when seen is read. A bad or repeated
      // number just ends the loop and the size test below reports it.
      if (!parse_integer(words[i], 0, n - 1, &p) || seen[p]) break;
      seen[p] = true;
      order.push_back(static_cast<int>(p));
    }
    // The first test catches a list that is short or was cut off by a bad number. The second
    // catches extra words: with a side of 2, "0 1 0" stops with two entries but has three words.
    if (static_cast<int>(order.size()) != n || words.size() - 2 != order.size())
      return fail(reason, "cable_order " + words[1] + " is not a permutation of 0 to " + std::to_string(n - 1));
    state_.header.cable_order[d] = order;
    return true;
  }

  // Checks the three coordinates against the sides from the header. A position in range may still
  // be empty after nobp, so callers also test the result of bp_at.
  bool position(const std::vector<std::string>& words, std::array<int, 3>* at, std::string* reason) {
    for (int d = 0; d < 3; d++)
      if (!read_int("coordinate", words[1 + d], 0, state_.header.sides[d] - 1, &(*at)[d], reason)) return false;
    return true;
  }

  // Overrides a generated base partition found by its position, not by its id, so it can be
  // renamed. Options that are not given keep their present values.
  bool bp(const std::vector<std::string>& words, const Options& options, std::string* reason) {
    std::array<int, 3> at{};
    if (!position(words, &at, reason)) return false;
    BasePartition* bp = state_.bp_at(at);
    if (!bp) return fail(reason, "no base partition at " + words[1] + " " + words[2] + " " + words[3]);
    // The options are applied to a copy that is stored only when all of them are valid, so a
    // refused line leaves the base partition unchanged.
    BasePartition changed = *bp;
    if (options.has("id")) {
      if (!writable_id(options.value("id"))) return fail(reason, "'" + options.value("id") + "' is not an id");
      changed.id = options.value("id");
    }
    if (options.has("location"))
      for (int d = 0; d < 3; d++)
        if (!read_int("location", options.values("location")[d], INT_MIN, INT_MAX, &changed.location[d], reason))
          return false;
    if (options.has("state") && !read_component_state(options.value("state"), &changed.state, reason)) return false;
    if (options.has("sdb") && !read_flag("sdb", options.value("sdb"), &changed.sdb, reason)) return false;
    if (options.has("sdf") && !read_flag("sdf", options.value("sdf"), &changed.sdf, reason)) return false;
    *bp = changed;
    // Remembers the line for the duplicate id message at the end of parse().
    bp_id_lines_[bp->id] = current_line_;
    return true;
  }

  // Shared by nodecard and nodecard_add. It may have changed some fields before it fails, so both
  // callers pass a local card and store it only on success.
  bool card_fields(const Options& options, NodeCard* card, std::string* reason) {
    if (options.has("id")) {
      if (!writable_id(options.value("id"))) return fail(reason, "'" + options.value("id") + "' is not an id");
      card->id = options.value("id");
    }
    if (options.has("state") && !read_component_state(options.value("state"), &card->state, reason)) return false;
    if (options.has("io") && !read_int("io", options.value("io"), 0, 1024, &card->io_nodes, reason)) return false;
    if (options.has("quarter")) {
      if (options.value("quarter") == "none") card->quarter = kQuarterNone;
      else if (!read_int("quarter", options.value("quarter"), 0, 3, &card->quarter, reason)) return false;
    }
    return true;
  }

  // The base partition is looked up by its current id, so after "bp 0 0 0 id B" its cards are
  // addressed through B. The index counts added cards as well, which follow the generated ones.
  bool nodecard(const std::vector<std::string>& words, const Options& options, std::string* reason) {
    BasePartition* bp = state_.bp_with_id(words[1]);
    if (!bp) return fail(reason, "no base partition '" + words[1] + "'");
    int index = 0;
    // With an empty card list the upper bound is -1, so every index is refused.
    if (!read_int("node card index", words[2], 0, static_cast<int>(bp->nodecards.size()) - 1, &index, reason))
      return false;
    NodeCard changed = bp->nodecards[index];
    if (!card_fields(options, &changed, reason)) return false;
    bp->nodecards[index] = changed;
    return true;
  }

  // Appends a card, which gets the next free index of its base partition. The I/O node count
  // defaults to the header's value, and the added mark tells Writer to print the card as
  // nodecard_add.
  bool nodecard_add(const std::vector<std::string>& words, const Options& options, std::string* reason) {
    if (!options.has("bp")) return fail(reason, "nodecard_add needs bp BP");
    if (!writable_id(words[1])) return fail(reason, "'" + words[1] + "' is not an id");
    BasePartition* bp = state_.bp_with_id(options.value("bp"));
    if (!bp) return fail(reason, "no base partition '" + options.value("bp") + "'");
    NodeCard card;
    card.id = words[1];
    card.io_nodes = state_.header.io_nodes;
    card.added = true;
    if (!card_fields(options, &card, reason)) return false;
    bp->nodecards.push_back(card);
    return true;
  }

  bool switch_line(const std::vector<std::string>& words, const Options& options, std::string* reason) {
    Switch* sw = state_.switch_with_id(words[1]);
    if (!sw) return fail(reason, "no switch '" + words[1] + "'");
    // Without a state option the line only checks that the switch exists.
    return !options.has("state") || read_component_state(options.value("state"), &sw->state, reason);
  }

  bool wire(const std::vector<std::string>& words, const Options& options, std::string* reason) {
    Wire* wire = state_.wire_with_id(words[1]);
    if (!wire) return fail(reason, "no wire '" + words[1] + "'");
    return !options.has("state") || read_component_state(options.value("state"), &wire->state, reason);
  }

  // Removes a wire from the list. A later wire_add may then use its id again, which it refuses
  // while the wire exists.
  bool nowire(const std::vector<std::string>& words, const Options&, std::string* reason) {
    if (!no_extra(words, 2, reason)) return false;
    Wire* wire = state_.wire_with_id(words[1]);
    if (!wire) return fail(reason, "no wire '" + words[1] + "'");
    // wire_with_id returns a pointer into the vector, so its distance from data() is the index to
    // erase. The pointer must not be used afterwards, as the erase moves the later wires down.
    state_.wires.erase(state_.wires.begin() + (wire - state_.wires.data()));
    return true;
  }

  // The wire is assembled locally and appended only once both ends and the state are valid. The
  // added mark separates it from generated wires when the description is written.
  bool wire_add(const std::vector<std::string>& words, const Options& options, std::string* reason) {
    if (!options.has("from") || !options.has("to")) return fail(reason, "wire_add needs from C:P and to C:P");
    if (!writable_id(words[1])) return fail(reason, "'" + words[1] + "' is not an id");
    if (state_.wire_with_id(words[1])) return fail(reason, "wire '" + words[1] + "' exists");
    Wire wire;
    wire.id = words[1];
    wire.added = true;
    if (!parse_wire_end(options.value("from"), &wire.from_id, &wire.from_port, reason)) return false;
    if (!parse_wire_end(options.value("to"), &wire.to_id, &wire.to_port, reason)) return false;
    if (options.has("state") && !read_component_state(options.value("state"), &wire.state, reason)) return false;
    state_.wires.push_back(wire);
    return true;
  }

  // Drops the base partition at a position. The erase keeps the order of the others, on which
  // Writer::base_partitions depends.
  bool nobp(const std::vector<std::string>& words, const Options&, std::string* reason) {
    if (!no_extra(words, 4, reason)) return false;
    std::array<int, 3> at{};
    if (!position(words, &at, reason)) return false;
    BasePartition* bp = state_.bp_at(at);
    if (!bp) return fail(reason, "no base partition at " + words[1] + " " + words[2] + " " + words[3]);
    state_.bps.erase(state_.bps.begin() + (bp - state_.bps.data()));
    return true;
  }

  bool noswitch(const std::vector<std::string>& words, const Options&, std::string* reason) {
    if (!no_extra(words, 2, reason)) return false;
    Switch* sw = state_.switch_with_id(words[1]);
    if (!sw) return fail(reason, "no switch '" + words[1] + "'");
    state_.switches.erase(state_.switches.begin() + (sw - state_.switches.data()));
    return true;
  }

  // Reads the options from word 2 on with for_command false, which makes the state mandatory and
  // refuses a settings key. Settings of a described partition come from separate setting lines.
  bool partition(const std::vector<std::string>& words, const Options&, std::string* reason) {
    Partition partition;
    if (!writable_id(words[1])) return fail(reason, "'" + words[1] + "' is not an id");
    partition.id = words[1];
    if (!parse_partition_words(words, 2, state_.header, false, &partition, reason)) return false;
    if (state_.partitions.count(partition.id)) return fail(reason, "partition '" + partition.id + "' given twice");
    state_.partitions.emplace(partition.id, std::move(partition));
    return true;
  }

  // Appends one switch setting to a partition that an earlier line defined. The order of the lines
  // becomes the order of the partition's settings.
  bool setting(const std::vector<std::string>& words, const Options&, std::string* reason) {
    if (!no_extra(words, 5, reason)) return false;
    auto partition = state_.partitions.find(words[1]);
    if (partition == state_.partitions.end())
      return fail(reason, "setting of partition '" + words[1] + "' not defined above");
    Setting setting;
    if (!writable_id(words[2])) return fail(reason, "'" + words[2] + "' is not a switch id");
    setting.switch_id = words[2];
    if (!read_int("port", words[3], 0, kPortCount - 1, &setting.to_port, reason)) return false;
    if (!read_int("port", words[4], 0, kPortCount - 1, &setting.from_port, reason)) return false;
    partition->second.settings.push_back(setting);
    return true;
  }

  // Name, partition and state are required, the user is optional. The number starts at 1, and a
  // repeated number is refused.
  bool job(const std::vector<std::string>& words, const Options& options, std::string* reason) {
    Job job;
    if (!read_number("job number", words[1], 1, INT64_MAX, &job.number, reason)) return false;
    if (!options.has("name") || !options.has("partition") || !options.has("state"))
      return fail(reason, "job needs name, partition and state");
    job.name = options.value("name");
    job.partition = options.value("partition");
    if (options.has("user")) job.user = options.value("user");
    if (!read_state(job_state_named, "job", options.value("state"), &job.state, reason)) return false;
    if (state_.jobs.count(job.number)) return fail(reason, "job " + words[1] + " given twice");
    state_.jobs.emplace(job.number, job);
    return true;
  }

  // Serves both delay directives and picks the field by the directive word. The largest value,
  // 86400 * 365 = 31536000, fits an int.
  bool delay(const std::vector<std::string>& words, const Options&, std::string* reason) {
    if (!no_extra(words, 2, reason)) return false;
    int* delay = words[0] == "boot_delay" ? &state_.boot_delay : &state_.free_delay;
    return read_int(words[0], words[1], 0, 86400 * 365, delay, reason);
  }

  // Each line appends a fault, so several may name the same operation and they keep their order.
  bool fail_line(const std::vector<std::string>& words, const Options&, std::string* reason) {
    Fault fault;
    if (!parse_fault_words(words, 1, &fault, reason)) return false;
    state_.faults.push_back(fault);
    return true;
  }

  // Serves next_partition and next_job. The limit of INT64_MAX / 2 leaves room for counting
  // upwards from the given number without overflow.
  bool next_number(const std::vector<std::string>& words, const Options&, std::string* reason) {
    if (!no_extra(words, 2, reason)) return false;
    int64_t* next = words[0] == "next_partition" ? &state_.next_partition : &state_.next_job;
    return read_number(words[0], words[1], 1, INT64_MAX / 2, next, reason);
  }

  std::string file_;
  State& state_;
  bool have_machine_ = false;
  bool machine_generated_ = false;
  // Counts from 1; parse() raises it before it handles a line, so handlers see the number of their
  // own line.
  int current_line_ = 0;
  std::map<std::string, int> bp_id_lines_;
};

}  // namespace

// Tells whether a word can be expressed at all. The notation has no escape for a double quote, and
// control characters other than tab are refused, as is 0x7f.
bool writable_word(const std::string& word) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up, as in UTF-8 text, would
  // compare below 0x20 and be refused.
  for (unsigned char c : word)
    if (c == '"' || (c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Stricter than writable_word: an id can stand unquoted on a line and inside a comma-separated
// list, so it has no blank, comma, hash sign or double quote and is not empty.
bool writable_id(const std::string& word) {
  return !word.empty() && word.find_first_of(", \t#") == std::string::npos && writable_word(word);
}

// Cuts a line into words at spaces and tabs. A quoted word may be empty or contain blanks and hash
// signs; its quotes are removed. On failure *words may hold part of the line.
bool split_words(const std::string& line, std::vector<std::string>* words, std::string* reason) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      i++;
      continue;
    }
    // Starts a comment wherever a word could begin. The word loop below stops at it as well, so
    // "ab#c" gives the word ab.
    if (c == '#') break;
    if (c == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string::npos) return fail(reason, "no closing double quote");
      // Only a blank or the end of the line may follow the closing quote. Even a comment needs a
      // space before it here.
      if (close + 1 < line.size() && line[close + 1] != ' ' && line[close + 1] != '\t')
        return fail(reason, "text after a closing double quote");
      words->push_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '#') {
      if (line[end] == '"') return fail(reason, "a double quote inside a word");
      end++;
    }
    words->push_back(line.substr(i, end - i));
    i = end;
  }
  // Checked after splitting, so characters in a comment do not matter. A carriage return before
  // the newline ends up in a word and is refused, unless a comment or a quoted word's blank
  // handling has already ended the line.
  for (const auto& word : *words)
    if (!writable_word(word)) return fail(reason, "a control character in a word");
  return true;
}

// Adds quotes only where split_words would lose or cut the word: when it is empty or has a blank
// or a hash sign. Nothing is escaped, so the word must satisfy writable_word.
std::string quoted_word(const std::string& word) {
  if (word.empty() || word.find_first_of(" \t#") != std::string::npos) return "\"" + word + "\"";
  return word;
}

// Fills a partition from option words, for description lines and for commands alike. Fields are
// stored as they are checked, so after a failure the partition is partly filled and should be
// dropped.
bool parse_partition_words(const std::vector<std::string>& words, size_t first, const MachineHeader& header,
                           bool for_command, Partition* partition, std::string* reason) {
  std::set<std::string> keys = {"owner", "desc",  "connection", "state", "mode",  "small",
                                "users", "images", "bps",       "nodecards", "since"};
  // A command has no setting lines to follow it, so it gives its settings in one list.
  if (for_command) keys.insert("settings");
  Options options;
  if (!options.read(words, first, keys, reason)) return false;
  for (const char* key : {"owner", "desc", "connection", "bps"})
    if (!options.has(key)) return fail(reason, std::string("partition needs ") + key);
  if (!for_command && !options.has("state")) return fail(reason, "partition needs state");
  partition->owner = options.value("owner");
  partition->description = options.value("desc");
  const std::string& connection = options.value("connection");
  if (connection == "mesh") partition->connection = kConnectionMesh;
  else if (connection == "torus") partition->connection = kConnectionTorus;
  else return fail(reason, "unknown connection '" + connection + "'");
  // Stands when a command gives no state; a description line without one was refused above.
  partition->state = kPartitionFree;
  if (options.has("state") &&
      !read_state(partition_state_named, "partition", options.value("state"), &partition->state, reason))
    return false;
  if (options.has("mode") && !read_int("mode", options.value("mode"), 0, INT_MAX, &partition->mode, reason))
    return false;
  if (options.has("small") && !read_flag("small", options.value("small"), &partition->small, reason)) return false;
  if (options.has("users") && !read_list("user", options.value("users"), &partition->users, reason)) return false;
  // The header's boot images are the default, so the header must be final by now. An images option
  // replaces all four names together.
  partition->images = header.boot_images;
  if (options.has("images")) {
    std::vector<std::string> images;
    if (!read_list("image", options.value("images"), &images, reason)) return false;
    if (images.size() != 4) return fail(reason, "images needs four names");
    std::copy(images.begin(), images.end(), partition->images.begin());
  }
  // The key is required but its list may be empty, written as a pair of double quotes.
  if (!read_list("base partition", options.value("bps"), &partition->bps, reason)) return false;
  if (options.has("nodecards") && !read_list("node card", options.value("nodecards"), &partition->nodecards, reason))
    return false;
  if (options.has("since") && !read_number("since", options.value("since"), 0, INT64_MAX / 2, &partition->since, reason))
    return false;
  if (options.has("settings")) {
    std::vector<std::string> items;
    if (!read_list("setting", options.value("settings"), &items, reason)) return false;
    // Each item is split at its last two slashes, so a switch id may contain slashes: "S/1/4/5"
    // gives the switch S/1, the to port word 4 and the from port word 5.
    for (const auto& item : items) {
      size_t second = item.rfind('/');
      // The test for 0 keeps second - 1 from wrapping around to the largest size_t, which would
      // make rfind search the whole item again.
      size_t first_slash = second == std::string::npos || second == 0 ? std::string::npos : item.rfind('/', second - 1);
      if (first_slash == std::string::npos || first_slash == 0)
        return fail(reason, "setting '" + item + "' is not SWITCH/TO/FROM");
      Setting setting;
      setting.switch_id = item.substr(0, first_slash);
      if (!read_int("port", item.substr(first_slash + 1, second - first_slash - 1), 0, kPortCount - 1,
                    &setting.to_port, reason) ||
          !read_int("port", item.substr(second + 1), 0, kPortCount - 1, &setting.from_port, reason))
        return false;
      partition->settings.push_back(setting);
    }
  }
  return true;
}

// The word at first names the operation and options follow it. Options that are not given leave
// the defaults of the Fault untouched.
bool parse_fault_words(const std::vector<std::string>& words, size_t first, Fault* fault, std::string* reason) {
  if (first >= words.size()) return fail(reason, "fail needs OPERATION");
  if (!writable_id(words[first])) return fail(reason, "'" + words[first] + "' is not an operation");
  Options options;
  if (!options.read(words, first + 1, {"count", "rc", "field", "match"}, reason)) return false;
  fault->operation = words[first];
  if (options.has("count") && !read_int("count", options.value("count"), 0, INT_MAX, &fault->count, reason))
    return false;
  if (options.has("rc") && !read_int("rc", options.value("rc"), INT_MIN, INT_MAX, &fault->rc, reason)) return false;
  // The field is optional in the Fault, so it is read into a plain int first and set only when
  // given. This keeps a field of 0 apart from no field.
  if (options.has("field")) {
    int field = 0;
    if (!read_int("field", options.value("field"), 0, INT_MAX, &field, reason)) return false;
    fault->field = field;
  }
  if (options.has("match")) {
    if (!writable_id(options.value("match"))) return fail(reason, "'" + options.value("match") + "' is not an id");
    fault->match = options.value("match");
  }
  return true;
}

// Adds the id check to read_end, which by itself only demands that something precedes the colon.
// *id and *port may have been written even when this returns false.
bool parse_wire_end(const std::string& word, std::string* id, int* port, std::string* reason) {
  return read_end(word, id, port, reason) && (writable_id(*id) || fail(reason, "'" + *id + "' is not an id"));
}

// Clears the state first, so nothing of its former content survives. On failure it holds what was
// read up to the error and should not be used as a complete machine.
bool parse_description(const std::string& text, const std::string& file, State* state, std::string* error) {
  *state = State();
  return Parser(file, state).parse(text, error);
}

namespace {

// Collects the output as text while reading a State that it only refers to, so the State must
// outlive it. What it prints must be accepted by Parser, so a change of notation has to be made on
// both sides.
class Writer {
 public:
  explicit Writer(const State& state) : state_(state) {}

  // Joins the items with single spaces. Quoting is up to the caller, who passes free text through
  // quoted_word first.
  void words(std::initializer_list<std::string> items) {
    std::string line;
    for (const auto& item : items) line += (line.empty() ? "" : " ") + item;
    text_ += line + "\n";
  }
  void raw(const std::string& line) { text_ += line + "\n"; }
  std::string text() const { return text_; }

  // Prints the header, the delays and then the component overrides. With derived set, comment
  // lines about the current use of components follow.
  void machine(bool derived) {
    const MachineHeader& header = state_.header;
    auto triple = [](const std::array<int, 3>& v) {
      return std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]);
    };
    raw("machine " + triple(header.sides));
    words({"machine_id", quoted_word(header.machine_id)});
    raw("bp_size " + triple(header.bp_size));
    words({"nodecards", std::to_string(header.nodecards)});
    words({"io_nodes", std::to_string(header.io_nodes)});
    words({"boot_images", header.boot_images[0], header.boot_images[1], header.boot_images[2], header.boot_images[3]});
    // Indexed by the cabling value, so the names must stand in the numeric order of kRing, kNone
    // and kSplit.
    const char* const kCablings[] = {"ring", "none", "split"};
    for (int d = 0; d < 3; d++) words({"cabling", std::string(1, kDimensionLetters[d]), kCablings[header.cabling[d]]});
    for (int d = 0; d < 3; d++) {
      const auto& order = header.cable_order[d];
      // An order of 0, 1, 2 and so on is left out, and so is an empty one, for which the loop does
      // not run.
      bool identity = true;
      for (size_t k = 0; k < order.size(); k++) identity = identity && order[k] == static_cast<int>(k);
      if (identity) continue;
      std::string line = std::string("cable_order ") + kDimensionLetters[d];
      for (int p : order) line += " " + std::to_string(p);
      raw(line);
    }
    // The delays are not header directives: reading one makes Parser generate the components. They
    // must therefore stay below the last header line.
    words({"boot_delay", std::to_string(state_.boot_delay)});
    words({"free_delay", std::to_string(state_.free_delay)});
    // A machine generated from the same header shows what Parser will have before any override, so
    // the three calls below print only what differs from it.
    State baseline;
    baseline.header = header;
    generate_machine(baseline, false);
    base_partitions(baseline);
    switches(baseline);
    wires(baseline);
    if (derived) current_facts();
  }

  // Partitions are printed in full, as there is no baseline for them. Each one is followed by its
  // setting lines, since Parser accepts a setting only after its partition.
  void partitions() {
    for (const auto& [id, partition] : state_.partitions) {
      std::string line = "partition " + quoted_word(id) + " owner " + quoted_word(partition.owner) + " desc \"" +
                         partition.description + "\" connection " +
                         (partition.connection == kConnectionTorus ? "torus" : "mesh") + " state " +
                         partition_state_name(partition.state) + " mode " + std::to_string(partition.mode) +
                         " small " + (partition.small ? "1" : "0");
      // Left out when empty, because an unquoted empty list would leave the key without a value.
      // The bps key is required, so an empty list there is written as an empty quoted word.
      if (!partition.users.empty()) line += " users " + join_list(partition.users);
      line += " images " + join_list({partition.images.begin(), partition.images.end()});
      line += " bps " + quoted_word(join_list(partition.bps));
      if (!partition.nodecards.empty()) line += " nodecards " + join_list(partition.nodecards);
      line += " since " + std::to_string(partition.since);
      raw(line);
      for (const auto& setting : partition.settings)
        words({"setting", quoted_word(id), setting.switch_id, std::to_string(setting.to_port),
               std::to_string(setting.from_port)});
    }
    words({"next_partition", std::to_string(state_.next_partition)});
  }

  void jobs() {
    for (const auto& [number, job] : state_.jobs) {
      std::string line = "job " + std::to_string(number) + " name " + quoted_word(job.name) + " partition " +
                         quoted_word(job.partition) + " state " + job_state_name(job.state);
      if (!job.user.empty()) line += " user " + quoted_word(job.user);
      raw(line);
    }
    words({"next_job", std::to_string(state_.next_job)});
  }

  // The count and rc are written even at their defaults; field and match appear only when set.
  void faults() {
    for (const auto& fault : state_.faults) {
      std::string line = "fail " + fault.operation + " count " + std::to_string(fault.count) + " rc " +
                         std::to_string(fault.rc);
      if (fault.field) line += " field " + std::to_string(*fault.field);
      if (!fault.match.empty()) line += " match " + fault.match;
      raw(line);
    }
  }

 private:
  void base_partitions(const State& baseline) {
    // Both lists are in control-system order; the state's lacks the dropped base partitions.
    auto next = state_.bps.begin();
    // Walks both lists together. If the baseline has positions 0 0 0, 0 0 1 and 0 0 2 and the
    // state lacks the middle one, next still points at 0 0 2 when 0 0 1 comes up, so nobp is
    // printed and next stays.
    for (const auto& generated : baseline.bps) {
      std::string at = std::to_string(generated.position[0]) + " " + std::to_string(generated.position[1]) + " " +
                       std::to_string(generated.position[2]);
      if (next == state_.bps.end() || next->position != generated.position) {
        raw("nobp " + at);
        continue;
      }
      const BasePartition& bp = *next++;
      std::string line;
      // The new id comes out on the bp line before any card line, because the card lines below
      // address the base partition by that id.
      if (bp.id != generated.id) line += " id " + bp.id;
      if (bp.location != generated.location)
        line += " location " + std::to_string(bp.location[0]) + " " + std::to_string(bp.location[1]) + " " +
                std::to_string(bp.location[2]);
      if (bp.state != kUp) line += std::string(" state ") + component_state_name(bp.state);
      if (bp.sdb) line += " sdb 1";
      if (bp.sdf) line += " sdf 1";
      if (!line.empty()) raw("bp " + at + line);
      for (size_t i = 0; i < bp.nodecards.size(); i++) {
        const NodeCard& card = bp.nodecards[i];
        // What Parser will hold for this card before a nodecard line; the fields that differ from
        // it are printed below.
        NodeCard base;
        if (card.added) {
          raw("nodecard_add " + card.id + " bp " + bp.id + " quarter " +
              (card.quarter == kQuarterNone ? std::string("none") : std::to_string(card.quarter)) + " io " +
              std::to_string(card.io_nodes));
          // nodecard_add has no state option, so the base is the card itself in the up state. A
          // state other than up then yields a nodecard line right after, with the index the added
          // card has just received.
          base = card;
          base.state = kUp;
        } else {
          // Takes the generated id, not bp.id: renaming a base partition does not rename its
          // cards, so the comparison must use the names they were generated with.
          base = generated_nodecard(state_.header, generated.id, static_cast<int>(i));
        }
        std::string fields;
        if (card.id != base.id) fields += " id " + card.id;
        if (card.state != base.state) fields += std::string(" state ") + component_state_name(card.state);
        if (card.io_nodes != base.io_nodes) fields += " io " + std::to_string(card.io_nodes);
        if (card.quarter != base.quarter)
          fields += " quarter " + (card.quarter == kQuarterNone ? std::string("none") : std::to_string(card.quarter));
        if (!fields.empty()) raw("nodecard " + bp.id + " " + std::to_string(i) + fields);
      }
    }
  }

  // Ids to objects, built once: a machine of 16 x 16 x 16 has tens of thousands of wires.
  template <class Item>
  static std::unordered_map<std::string, const Item*> by_id(const std::vector<Item>& items) {
    std::unordered_map<std::string, const Item*> index;
    index.reserve(items.size());
    // The pointers lead into the given vector, which must not change while the index is in use. If
    // an id occurs twice, emplace keeps the first item.
    for (const auto& item : items) index.emplace(item.id, &item);
    return index;
  }

  template <class Item>
  static const Item* find(const std::unordered_map<std::string, const Item*>& index, const std::string& id) {
    auto found = index.find(id);
    return found == index.end() ? nullptr : found->second;
  }

  // Compares by id, so the order of the state's switches does not matter here. A missing switch is
  // printed as noswitch, and a present one only if it is not up.
  void switches(const State& baseline) {
    auto index = by_id(state_.switches);
    for (const auto& generated : baseline.switches) {
      const Switch* sw = find(index, generated.id);
      if (!sw) raw("noswitch " + generated.id);
      else if (sw->state != kUp) words({"switch", sw->id, "state", component_state_name(sw->state)});
    }
  }

  void wires(const State& baseline) {
    auto index = by_id(state_.wires);
    for (const auto& generated : baseline.wires) {
      const Wire* wire = find(index, generated.id);
      // An added wire under a generated id means that the generated one was removed and its id
      // used again. The nowire line is needed then as well, or Parser would refuse the wire_add
      // below because the wire exists.
      if (!wire || wire->added) raw("nowire " + generated.id);
      else if (wire->state != kUp) words({"wire", wire->id, "state", component_state_name(wire->state)});
    }
    // Added wires follow all nowire lines, so every id they reuse is free by then.
    for (const auto& wire : state_.wires) {
      if (!wire.added) continue;
      std::string line = "wire_add " + wire.id + " from " + wire.from_id + ":" + std::to_string(wire.from_port) +
                         " to " + wire.to_id + ":" + std::to_string(wire.to_port);
      if (wire.state != kUp) line += std::string(" state ") + component_state_name(wire.state);
      raw(line);
    }
  }

  void current_facts() {
    // Switches by id to the partitions with settings through them, in partition id order.
    std::unordered_map<std::string, std::vector<const Partition*>> through;
    for (const auto& [id, partition] : state_.partitions) {
      if (!holds_components(partition.state)) continue;
      for (const auto& setting : partition.settings) {
        auto& listed = through[setting.switch_id];
        // All settings of a partition are visited in a row, so comparing with the last entry is
        // enough to list a partition once per switch. The pointers lead into the state's map and
        // stay valid while it is unchanged.
        if (listed.empty() || listed.back() != &partition) listed.push_back(&partition);
      }
    }
    auto current = current_partitions(state_);
    if (current.empty() && through.empty()) return;
    auto fact = [&](const std::string& component, const Partition& partition) {
      // The hash sign makes this a comment to split_words, so reading the text back ignores these
      // derived facts.
      raw("# current " + component + " " + quoted_word(partition.id) + " " + partition_state_name(partition.state));
    };
    for (const auto& bp : state_.bps) {
      // The prefixes bp, nc and wire keep ids of different kinds apart in one map. A card's key
      // also includes its base partition's id, so cards of the same name in two base partitions
      // stay distinct.
      auto found = current.find("bp:" + bp.id);
      if (found != current.end()) fact(bp.id, *found->second);
      for (const auto& card : bp.nodecards) {
        auto on_card = current.find("nc:" + bp.id + "/" + card.id);
        if (on_card != current.end()) fact(card.id, *on_card->second);
      }
    }
    for (const auto& sw : state_.switches) {
      auto found = through.find(sw.id);
      if (found == through.end()) continue;
      // A switch can serve several partitions, so it gets a line for each, unlike the other
      // components, which have one entry in current.
      for (const Partition* partition : found->second) fact(sw.id, *partition);
    }
    for (const auto& wire : state_.wires) {
      auto found = current.find("wire:" + wire.id);
      if (found != current.end()) fact(wire.id, *found->second);
    }
  }

  const State& state_;
  std::string text_;
};

}  // namespace

// Writes one section or all of them. The machine comes first because Parser demands it. The other
// sections on their own have no machine line, so they do not form a complete description. The
// derived flag affects the machine section only.
std::string write_description(const State& state, Section section, bool derived) {
  Writer writer(state);
  if (section == Section::kMachine || section == Section::kAll) writer.machine(derived);
  if (section == Section::kPartitions || section == Section::kAll) writer.partitions();
  if (section == Section::kJobs || section == Section::kAll) writer.jobs();
  if (section == Section::kFaults || section == Section::kAll) writer.faults();
  return writer.text();
}

}  // namespace obsim
