/*
 * Reads the administration file in one pass and files what it finds in the maps of AdminFile.
 * read_admin_file expands each header, lets parse_header take it apart, and keeps a pointer to the
 * section or substanza it opened together with its type; the body lines that follow are checked
 * against that type and stored there until the next header moves the pointer. Sections are created
 * on first sight and reused afterwards. The first bad line ends the reading, with out holding
 * whatever was stored before it.
 */
#include "AdminFile.h"

#include "qm/MCluster.h"

namespace qm_config {

namespace {

struct TypeWord {
  const char* word;
  int type;
};
constexpr TypeWord kTypeWords[] = {
    {"adapter", kAdapterType}, {"class", kClassType}, {"cluster", kClusterType}, {"feature", kFeatureType},
    {"group", kGroupType},     {"machine", kMachineType}, {"pool", kPoolType},
    {"user", kUserType},
};

struct Header {
  int type = -1;
  std::string name;
  std::string sub_name;  // non-empty for "[class C : user U]"
};

bool is_section_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '[' || c == ']' || c == ':' || c == '=') return false;
  }
  return true;
}

bool parse_header(const std::string& line, Header& h, std::string& problem) {
  // A lone "[" fails here too, so the substr below has two brackets to drop.
  if (line.back() != ']') {
    problem = "section header \"" + line + "\" is not closed by \"]\"";
    return false;
  }
  std::string_view inside = trim(std::string_view(line).substr(1, line.size() - 2));
  std::string_view main_part = inside;
  std::string_view sub_part;
  std::size_t colon = inside.find(':');
  // Only the first colon splits: "[class C : user U]" gives "class C" and "user U".
  if (colon != std::string_view::npos) {
    main_part = trim(inside.substr(0, colon));
    sub_part = trim(inside.substr(colon + 1));
  }
  std::vector<std::string> words = split_list(main_part);
  // The type is assigned inside the condition, after the word count is known to be two, so
  // words[0] exists; an unknown word yields -1 and fails.
  if (words.size() != 2 || (h.type = stanza_type_code(words[0])) < 0 || !is_section_name(words[1])) {
    problem = "\"" + line + "\" is not a section header [TYPE NAME]";
    return false;
  }
  h.name = words[1];
  if (h.type == kClusterType && !is_cluster_name(h.name.c_str())) {
    problem = "\"" + h.name + "\" is not a cluster name (letters, digits, '_', '-' and '.', not first; not all, any or default)";
    return false;
  }
  // The number is only checked. The section stays filed under the name as written.
  if (h.type == kPoolType) {
    std::int64_t pool;
    if (!parse_int64(h.name, pool)) {
      problem = "pool name \"" + h.name + "\" is not a number";
      return false;
    }
  }
  // Tests for the colon and not for an empty sub_part: "[class C :]" goes on and fails below,
  // having no words after the colon.
  if (colon == std::string_view::npos) return true;
  std::vector<std::string> sub = split_list(sub_part);
  if (h.type != kClassType || sub.size() != 2 || !equal_no_case(sub[0], "user") ||
      !is_section_name(sub[1])) {
    problem = "\"" + line + "\": only [class NAME : user NAME] has a substanza";
    return false;
  }
  h.sub_name = sub[1];
  return true;
}

}  // namespace

int stanza_type_code(const std::string& word) {
  for (const TypeWord& t : kTypeWords) {
    if (equal_no_case(word, t.word)) return t.type;
  }
  return -1;
}

const char* stanza_type_word(int type) {
  // This type has no word in the table because it is reached only through a class header.
  if (type == kClassUserType) return "class user";
  for (const TypeWord& t : kTypeWords) {
    if (t.type == type) return t.word;
  }
  return "unknown";
}

bool read_admin_file(const std::string& path, const KeywordTable& table, const BuiltIns& builtins,
                     AdminFile& out, std::string& error) {
  std::vector<ConfigLine> lines;
  if (!read_lines(path, lines, error)) return false;
  NameLookup lookup = file_lookup(table, builtins);
  RawSection* current = nullptr;
  int current_type = -1;
  Origin where{path, 0};
  for (const ConfigLine& line : lines) {
    where.line = line.number;
    std::string problem;
    if (line.text.front() == '[') {
      // A header expands like a body line, so one file serves every machine ("[machine $(host)]").
      std::string header;
      if (!expand(line.text, lookup, header, problem)) {
        error = at(where, problem);
        return false;
      }
      Header h;
      if (!parse_header(header, h, problem)) {
        error = at(where, problem);
        return false;
      }
      auto& of_type = out.sections[h.type];
      auto found = of_type.find(h.name);
      if (found == of_type.end()) {
        found = of_type.emplace(h.name, RawSection{h.name, where, {}, {}}).first;
        if (h.type == kMachineType) out.machine_order.push_back(h.name);
        if (h.type == kClusterType) out.cluster_order.push_back(h.name);
      }
      // Map nodes do not move when others are inserted, so this pointer stays valid while later
      // headers add sections.
      current = &found->second;
      current_type = h.type;
      // The owning class was found or created above, so "[class C : user U]" alone also brings
      // class C into being.
      if (!h.sub_name.empty()) {
        auto sub = current->substanzas.find(h.sub_name);
        if (sub == current->substanzas.end())
          sub = current->substanzas.emplace(h.sub_name, RawSection{h.sub_name, where, {}, {}}).first;
        current = &sub->second;
        current_type = kClassUserType;
      }
      continue;
    }
    // The first "=" ends the key; later ones, as in an expression with "==", belong to the value.
    std::size_t eq = line.text.find('=');
    if (eq == std::string::npos) {
      error = at(where, "no \"=\" in \"" + line.text + "\"");
      return false;
    }
    // Null only until the first header has been accepted.
    if (current == nullptr) {
      error = at(where, "\"" + line.text + "\" is outside any section");
      return false;
    }
    std::string_view key = trim(std::string_view(line.text).substr(0, eq));
    // Under a substanza header current_type is kClassUserType, so class keys are looked up in the
    // user table there.
    const Spec* spec = find_stanza_key(current_type, key);
    if (spec == nullptr) {
      error = at(where, "\"" + std::string(key) + "\" is not a key of a " + stanza_type_word(current_type) +
                            " stanza");
      return false;
    }
    std::string text;
    if (!expand(trim(std::string_view(line.text).substr(eq + 1)), lookup, text, problem)) {
      error = at(where, problem);
      return false;
    }
    // A key given again is parsed over its earlier value: the later line wins, and a bad value
    // fails the whole reading.
    RawValue& v = current->keys[spec->name];
    v.origin = where;
    if (!parse_typed(spec->kind, spec->name, text, v.value, problem)) {
      error = at(where, std::string(key) + ": " + problem);
      return false;
    }
  }
  return true;
}

}  // namespace qm_config
