// Constant tables keyed by upper-case names (the keyword and key tables, the builder's setters),
// with a hash index computed at compile time, so that a process looks a name up without
// building anything. The tables are constant (static storage, no lock): any thread may look names
// up. Internal to qmapi_config.
//
// An entry is any literal type with a std::string_view member `name`. The names are upper case
// (letters, digits, '_' and '.'); a table with a name in lower case or a name written twice does
// not compile.
#ifndef QMAPI_CONFIG_NAMETABLE_H
#define QMAPI_CONFIG_NAMETABLE_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ConfigText.h"

namespace qm_config {

// Longer than any name of a table.
constexpr std::size_t kLongestTableName = 64;

constexpr bool is_upper_case_name(std::string_view name) {
  if (name.empty() || name.size() > kLongestTableName) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  }
  return true;
}

constexpr std::uint32_t name_hash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

template <class Entry, std::size_t N>
class NameTable {
 public:
  // At least twice as many slots as entries: a probe ends after a slot or two.
  static constexpr std::size_t kSlots = std::bit_ceil(2 * N);

  consteval explicit NameTable(const Entry (&entries)[N]) : entries_(), slots_() {
    for (std::size_t k = 0; k < N; ++k) {
      entries_[k] = entries[k];
      if (!is_upper_case_name(entries[k].name)) throw "a table name is not an upper-case name";
      std::size_t slot = name_hash(entries[k].name) & (kSlots - 1);
      while (slots_[slot] != 0) {
        if (entries_[slots_[slot] - 1].name == entries[k].name) throw "a table name is written twice";
        slot = (slot + 1) & (kSlots - 1);
      }
      slots_[slot] = static_cast<std::uint16_t>(k + 1);
    }
  }

  // The entries in the order the table writes them.
  std::span<const Entry> entries() const { return entries_; }

  // The entry of that exact (upper-case) name, or null.
  const Entry* find(std::string_view name) const {
    for (std::size_t slot = name_hash(name) & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
      const std::uint16_t position = slots_[slot];
      if (position == 0) return nullptr;
      const Entry& entry = entries_[position - 1];
      if (entry.name == name) return &entry;
    }
  }

  // The entry whose name equals name in any case (upper-cased as upper() does), or null.
  const Entry* find_no_case(std::string_view name) const {
    if (name.size() > kLongestTableName) return nullptr;
    char folded[kLongestTableName];
    for (std::size_t k = 0; k < name.size(); ++k) folded[k] = upper_char(name[k]);
    return find(std::string_view(folded, name.size()));
  }

 private:
  std::array<Entry, N> entries_;
  std::array<std::uint16_t, kSlots> slots_;  // an entry's position + 1; 0: empty
};

}  // namespace qm_config

#endif
