// The value forms of the job command file's keywords.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "ConfigText.h"
#include "JcfInternal.h"
#include "qm/JobCommandFile.h"

namespace jcf {
namespace {

// Turns the written values of keywords into numbers, times and lists, one function for each form.
// Each takes a view of the text and answers false when the form does not fit, several with a
// detail that says why. Plain number, size and word parsing is left to qm_config; the code here
// adds signs, units, ranges, duplicates and defaults. Outputs may be partly filled when the answer
// is false, so callers should use them only after true.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "instances=4": the number after the '=' of a "name=" option.
bool option_value(std::string_view word, std::string_view name, std::string_view& value) {
  // Blanks around the '=' are allowed and the name is compared without case, so "Instances = 4"
  // gives "4". The value is a view into word and may be empty; checking it is left to the caller.
  std::size_t equal = word.find('=');
  if (equal == std::string_view::npos || !equal_no_case(trim(word.substr(0, equal)), name)) return false;
  value = trim(word.substr(equal + 1));
  return true;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equal_no_case(std::string_view a, std::string_view b) { return qm_config::equal_no_case(a, b); }

std::vector<std::string> split_words(std::string_view text) { return qm_config::split_list(text); }

bool parse_int(std::string_view text, int& value) { return qm_config::parse_int32(trim(text), value); }

bool is_name(std::string_view text) {
  // The empty text is refused first, which also makes reading text[0] valid.
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

bool parse_limit(std::string_view text, bool time, std::int64_t& hard, std::int64_t& soft, Message& fault) {
  text = trim(text);
  // Set before anything is parsed, so it has a value even when the limit is good; it means
  // something only when the answer is false.
  fault = time ? NOT_A_TIME : NOT_A_SIZE;
  std::size_t comma = text.find(',');
  std::string_view hard_text = trim(text.substr(0, comma));
  // Without a comma the soft limit repeats the hard text. With a comma but nothing after it, as in
  // "100,", the soft part is empty and refused.
  std::string_view soft_text = comma == std::string_view::npos ? hard_text : trim(text.substr(comma + 1));
  auto one = [time](std::string_view part, std::int64_t& value) {
    if (equal_no_case(part, "unlimited")) {
      value = -1;
      return true;
    }
    // Signs are refused here, so a written "-1" cannot pass for the -1 that stands for unlimited.
    if (part.empty() || part[0] == '-' || part[0] == '+') return false;
    return time ? qm_config::parse_seconds(part, value) : qm_config::parse_size(part, value);
  };
  if (!one(hard_text, hard) || !one(soft_text, soft)) return false;
  // -1 means no limit, so plain comparison is not enough. "100,200" fails because 200 is above
  // 100, and "100,unlimited" fails because soft is -1 under a finite hard limit. "unlimited,100"
  // passes, since a hard limit of -1 skips the test.
  if (hard >= 0 && (soft < 0 || soft > hard)) {
    fault = SOFT_ABOVE_HARD;
    return false;
  }
  return true;
}

bool parse_kilobytes(std::string_view text, std::int64_t& kilobytes) {
  text = trim(text);
  // Digits alone are already kilobytes and must not reach parse_size, where a plain number counts
  // as bytes.
  if (is_digits(text)) {
    return qm_config::parse_int64(text, kilobytes);
  }
  std::int64_t bytes = 0;
  if (text.empty() || text[0] == '-' || text[0] == '+' || !qm_config::parse_size(text, bytes)) return false;
  // Rounds up without adding to bytes first, so it cannot overflow: 2049 bytes give 2 with a
  // remainder of 1, hence 3 kilobytes.
  kilobytes = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  return true;
}

// Starts from the local day of now at midnight and overwrites what the text names. "14:30" alone
// is therefore today at 14:30, even if that has passed, and a date alone means its midnight.
bool parse_startdate(std::string_view text, long long now, long long& when) {
  std::vector<std::string> words;
  std::string_view rest = trim(text);
  while (!rest.empty()) {
    std::size_t blank = rest.find_first_of(" \t");
    words.emplace_back(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view() : trim(rest.substr(blank));
  }
  if (words.empty() || words.size() > 2) return false;
  time_t base = static_cast<time_t>(now);
  struct tm parts {};
  localtime_r(&base, &parts);
  parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
  bool have_date = false;
  bool have_time = false;
  // The words are told apart by '/' or ':', which is why either order works; a second date or a
  // second time is refused.
  for (const std::string& word : words) {
    int a = 0, b = 0, c = 0;
    char tail = 0;
    if (word.find('/') != std::string::npos) {
      // The extra %c catches text after the year: "01/02/2025x" fills four fields instead of three
      // and is refused.
      if (have_date || std::sscanf(word.c_str(), "%2d/%2d/%4d%c", &a, &b, &c, &tail) != 3) return false;
      if (a < 1 || a > 12 || b < 1 || b > 31 || c < 1970 || c > 9999) return false;
      parts.tm_mon = a - 1;
      parts.tm_mday = b;
      parts.tm_year = c - 1900;
      have_date = true;
    } else if (word.find(':') != std::string::npos) {
      int fields = std::sscanf(word.c_str(), "%2d:%2d:%2d%c", &a, &b, &c, &tail);
      if (have_time || (fields != 2 && fields != 3)) return false;
      if (fields == 2) c = 0;
      // "10:30:" also fills just two fields, since the seconds are missing; the second colon shows
      // that they were begun, and the text is refused.
      if (fields == 2 && word.find(':', word.find(':') + 1) != std::string::npos) return false;
      if (a < 0 || a > 23 || b < 0 || b > 59 || c < 0 || c > 59) return false;
      parts.tm_hour = a;
      parts.tm_min = b;
      parts.tm_sec = c;
      have_time = true;
    } else {
      return false;
    }
  }
  // mktime turns an impossible date into a real one, 02/30 into a day in March, so month and day
  // are kept and compared afterwards to refuse it.
  int month = parts.tm_mon;
  int day = parts.tm_mday;
  // -1 lets mktime work out whether daylight saving time applies on the named day; the flag taken
  // from now could be wrong for another season.
  parts.tm_isdst = -1;
  time_t result = mktime(&parts);
  if (result == static_cast<time_t>(-1) || parts.tm_mon != month || parts.tm_mday != day) return false;
  when = static_cast<long long>(result);
  return true;
}

// Each pair of parentheses becomes one group, in written order, with the ids in their written
// order. "{(0,2) (1)}" gives the groups 0,2 and 1.
bool parse_geometry(std::string_view text, std::vector<std::vector<int>>& groups, std::string& detail) {
  groups.clear();
  text = trim(text);
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    detail = "a task geometry is written {(0,1) (2,3)}";
    return false;
  }
  std::string_view inner = trim(text.substr(1, text.size() - 2));
  std::set<int> seen;
  std::size_t k = 0;
  while (true) {
    while (k < inner.size() && (inner[k] == ' ' || inner[k] == '\t')) ++k;
    if (k == inner.size()) break;
    std::size_t close = inner.find(')', k);
    if (inner[k] != '(' || close == std::string_view::npos) {
      detail = "every node's task ids stand in parentheses";
      return false;
    }
    std::vector<int> group;
    std::string_view ids = inner.substr(k + 1, close - k - 1);
    std::size_t start = 0;
    // The bound is inclusive so that an empty last piece is still looked at: "(0,1,)" and "()"
    // both yield an empty id, which is refused, instead of being passed over.
    while (start <= ids.size()) {
      std::size_t comma = ids.find(',', start);
      std::string_view id = trim(ids.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      int number = 0;
      if (!is_digits(id) || !qm_config::parse_int32(id, number)) {
        detail = "\"" + std::string(id) + "\" is not a task id";
        return false;
      }
      // One set serves all groups, so an id repeated in another group is refused just like one
      // repeated within its own.
      if (!seen.insert(number).second) {
        detail = "the task id " + std::to_string(number) + " appears twice";
        return false;
      }
      group.push_back(number);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    groups.push_back(std::move(group));
    k = close + 1;
  }
  if (groups.empty()) {
    detail = "it names no task";
    return false;
  }
  int expected = 0;
  // The set runs in ascending order, so comparing with a counter finds any gap: for 0 and 2 the
  // second step expects 1, meets 2 and fails.
  for (int id : seen) {
    if (id != expected++) {
      detail = "the task ids must be 0 to " + std::to_string(seen.size() - 1) + ", each once";
      return false;
    }
  }
  return true;
}

// Fields are known by position alone, and empty ones are kept as parts so that the positions hold.
// "x,,US" sets the subsystem to 1 and leaves sharing at 0 and comm_level at 1.
bool parse_network(std::string_view text, Network& network, std::string& detail) {
  network = Network();
  std::vector<std::string_view> parts;
  std::string_view rest = trim(text);
  while (true) {
    std::size_t comma = rest.find(',');
    parts.push_back(trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (parts.size() > 6 || parts[0].empty()) {
    detail = "the form is type[,shared|not_shared[,IP|US[,low|average|high[,instances=n|max[,rcxtblocks=n]]]]]";
    return false;
  }
  network.type = std::string(parts[0]);
  // An empty option keeps its default, so a later option may be given without the ones before.
  auto word = [&](std::size_t index, std::initializer_list<std::pair<const char*, int>> words, int& into) {
    // A field that is absent or empty leaves the default set by Network() at the start.
    if (index >= parts.size() || parts[index].empty()) return true;
    for (const auto& [name, value] : words) {
      if (equal_no_case(parts[index], name)) {
        into = value;
        return true;
      }
    }
    detail = "\"" + std::string(parts[index]) + "\" is not a valid option here";
    return false;
  };
  if (!word(1, {{"shared", 0}, {"not_shared", 2}}, network.sharing)) return false;
  if (!word(2, {{"IP", 0}, {"US", 1}}, network.subsystem)) return false;
  if (!word(3, {{"low", 0}, {"average", 1}, {"high", 2}}, network.comm_level)) return false;
  std::string_view value;
  if (parts.size() > 4 && !parts[4].empty()) {
    if (!option_value(parts[4], "instances", value) ||
        !(equal_no_case(value, "max") || (is_digits(value) && qm_config::parse_int32(value, network.instances) &&
                                          network.instances >= 1))) {
      detail = "\"" + std::string(parts[4]) + "\" is not instances=n or instances=max";
      return false;
    }
    // "max" is stored as -1, which cannot clash with a written number, because those must be
    // digits and at least 1.
    if (equal_no_case(value, "max")) network.instances = -1;
  }
  if (parts.size() > 5 && !parts[5].empty()) {
    if (!option_value(parts[5], "rcxtblocks", value) || !is_digits(value) ||
        !qm_config::parse_int32(value, network.rcxt_blocks)) {
      detail = "\"" + std::string(parts[5]) + "\" is not rcxtblocks=n";
      return false;
    }
  }
  return true;
}

bool parse_resources(std::string_view text, std::vector<ResourceAmount>& resources, std::string& detail) {
  resources.clear();
  std::string_view rest = trim(text);
  std::set<std::string> names;
  while (!rest.empty()) {
    // When there is no '(' the search for ')' is skipped and close becomes npos too, so one test
    // covers both missing parentheses.
    std::size_t open = rest.find('(');
    std::size_t close = open == std::string_view::npos ? open : rest.find(')', open);
    if (close == std::string_view::npos) {
      detail = "the form is Name(amount) ...";
      return false;
    }
    ResourceAmount resource;
    resource.name = std::string(trim(rest.substr(0, open)));
    std::string_view amount = trim(rest.substr(open + 1, close - open - 1));
    rest = trim(rest.substr(close + 1));
    // A single comma between two resources is optional: "A(1),B(2)" and "A(1) B(2)" read the same.
    if (!rest.empty() && rest[0] == ',') rest = trim(rest.substr(1));
    if (IsAValidConsumableResourceName(resource.name.c_str()) == 0) {
      detail = "\"" + resource.name + "\" is not a resource name";
      return false;
    }
    // Names are compared by exact spelling, so "A(1) A(2)" is refused while "A(1) a(2)" counts as
    // two resources.
    if (!names.insert(resource.name).second) {
      detail = "\"" + resource.name + "\" is named twice";
      return false;
    }
    const bool memory = resource.name == "ConsumableMemory" || resource.name == "ConsumableVirtualMemory";
    std::int64_t value = 0;
    if (memory) {
      // Megabytes unless a unit says otherwise; amounts below a megabyte round up.
      std::int64_t bytes = 0;
      std::string with_unit(amount);
      // A plain number gets the unit added, because parse_size would otherwise take it as bytes.
      if (is_digits(amount)) with_unit += " mb";
      if (amount.empty() || amount[0] == '-' || !qm_config::parse_size(with_unit, bytes)) {
        detail = "\"" + std::string(amount) + "\" is not an amount of memory";
        return false;
      }
      const std::int64_t megabyte = 1024 * 1024;
      // Rounds up to whole megabytes: 1536000 bytes are 1 megabyte and a remainder, hence 2. Only
      // an amount of zero can therefore fail the test for at least 1.
      value = bytes / megabyte + (bytes % megabyte != 0 ? 1 : 0);
      if (value < 1) {
        detail = resource.name + " must be at least 1 megabyte";
        return false;
      }
    } else if (!is_digits(amount) || !qm_config::parse_int64(amount, value)) {
      detail = "\"" + std::string(amount) + "\" is not a whole amount of " + resource.name;
      return false;
    }
    resource.amount = value;
    resources.push_back(std::move(resource));
  }
  if (resources.empty()) {
    detail = "it names no resource";
    return false;
  }
  return true;
}

bool parse_environment(std::string_view text, char** submitter, std::vector<std::string>& entries,
                       std::string& detail) {
  // The entries by name, in the order they were first set.
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  // A later setting replaces the value but keeps the place of the first, so "A=1; B=2; A=3" gives
  // A=3 and then B=2.
  auto set = [&](const std::string& name, const std::string& value) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    values[name] = value;
  };
  auto from_submitter = [&](const std::string& name, std::string& value) {
    for (char** entry = submitter; entry != nullptr && *entry != nullptr; ++entry) {
      const char* equal = std::strchr(*entry, '=');
      // The whole name must equal the part before the first '=', so asking for "PATH" does not
      // match "PATHS=x".
      if (equal != nullptr && name.compare(0, std::string::npos, *entry, equal - *entry) == 0) {
        value = equal + 1;
        return true;
      }
    }
    return false;
  };
  std::string_view rest = text;
  while (true) {
    std::size_t semicolon = rest.find(';');
    std::string_view item = trim(rest.substr(0, semicolon));
    if (!item.empty()) {
      std::string value;
      // Items work in written order. COPY_ALL overwrites what came before it, so "A=1; COPY_ALL"
      // ends with the submitter's A if there is one, while "COPY_ALL; A=1" ends with 1.
      if (equal_no_case(item, "COPY_ALL")) {
        for (char** entry = submitter; entry != nullptr && *entry != nullptr; ++entry) {
          const char* equal = std::strchr(*entry, '=');
          // Entries without '=' or with nothing before it have no name to store and are passed
          // over.
          if (equal == nullptr || equal == *entry) continue;
          set(std::string(*entry, equal - *entry), equal + 1);
        }
      } else if (item[0] == '$' || item[0] == '!') {
        std::string name(trim(item.substr(1)));
        if (!is_name(name)) {
          detail = "\"" + std::string(item) + "\" does not name a variable";
          return false;
        }
        if (item[0] == '!') {
          // Only the value goes; the name stays in the order list, so a variable set again later
          // returns to its old place and is not listed twice. Removing a name that was never set
          // does nothing.
          values.erase(name);
        } else if (from_submitter(name, value)) {
          set(name, value);
        }
      } else {
        // The first '=' ends the name, so the value may hold others. It may also be empty: "A="
        // sets A to an empty string.
        std::size_t equal = item.find('=');
        std::string name(trim(item.substr(0, equal)));
        if (equal == std::string_view::npos || !is_name(name)) {
          detail = "\"" + std::string(item) + "\" is not COPY_ALL, NAME=value, $NAME or !NAME";
          return false;
        }
        set(name, std::string(trim(item.substr(equal + 1))));
      }
    }
    if (semicolon == std::string_view::npos) break;
    rest = rest.substr(semicolon + 1);
  }
  // Cleared only now, so a faulty statement leaves the caller's entries as they were.
  entries.clear();
  for (const std::string& name : names) {
    auto found = values.find(name);
    // A name without a value was removed by '!' and not set again, so it gets no entry.
    if (found != values.end()) entries.push_back(name + "=" + found->second);
  }
  return true;
}

}  // namespace jcf
