// The operating-system rewrite and the renaming of the spool conversion (see SpoolConversion.h).
#include "SpoolConversion.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/Step.h"

namespace {

constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;  // 0x83
constexpr const char kName[] = "OpSys";
constexpr size_t kNameLength = sizeof kName - 1;

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The length of the comparison operator at position, 0 when there is none.
size_t operator_length(const std::string& text, size_t position) {
  static const char* const kTwo[] = {"==", "!=", "<=", ">=", "=<", "=>"};
  for (const char* op : kTwo) {
    if (text.compare(position, 2, op) == 0) return 2;
  }
  if (position < text.size() && (text[position] == '<' || text[position] == '>')) return 1;
  return 0;
}

// The position of the opening double quote of a comparison of the name at position, or npos.
size_t comparison_quote(const std::string& text, size_t position) {
  if (position > 0 && std::isalnum(static_cast<unsigned char>(text[position - 1]))) return std::string::npos;
  size_t at = position + kNameLength;
  while (at < text.size() && is_blank(text[at])) ++at;
  size_t length = operator_length(text, at);
  if (length == 0) return std::string::npos;
  at += length;
  while (at < text.size() && is_blank(text[at])) ++at;
  return at < text.size() && text[at] == '"' ? at : std::string::npos;
}

}  // namespace

int renameFailed(const std::string& from, const std::string& to) {
  const int why = errno;
  dprintfx(kMessage, 0, 9, 15, "%1$s: Cannot rename file name %2$s to file name %3$s.  Error (%4$ld) was: %5$s\n",
           dprintf_command(), from.c_str(), to.c_str(), static_cast<long>(why), std::strerror(why));
  return -1;
}

int convertOpSys(std::string& text, const std::string& value) {
  std::string result;
  int replaced = 0;
  size_t copied = 0;  // text before this position is in the result
  for (size_t found = text.find(kName); found != std::string::npos; found = text.find(kName, found + 1)) {
    if (found < copied) continue;
    size_t quote = comparison_quote(text, found);
    if (quote == std::string::npos) continue;
    result.append(text, copied, quote - copied);
    result += value;
    size_t closing = text.find('"', quote + 1);
    copied = closing == std::string::npos ? text.size() : closing + 1;
    ++replaced;
  }
  if (replaced == 0) return 0;
  result.append(text, copied, std::string::npos);
  text = result;
  return replaced;
}

int convertOpSys(string& text, const string& value) {
  std::string converted = text.chars();
  int replaced = convertOpSys(converted, std::string(value.chars()));
  if (replaced > 0) text = converted.c_str();
  return replaced;
}

int makeCompatible(Job* job, const string& value) {
  int replaced = 0;
  UiListCursor steps = nullptr;
  for (Step* step = job->steps()->first(steps); step != nullptr; step = job->steps()->next(steps)) {
    UiListCursor nodes = nullptr;
    for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) {
      replaced += convertOpSys(node->requirements, value);
      replaced += convertOpSys(node->preferences, value);
    }
  }
  return replaced;
}

int renameFiles(const char* from, const char* to) {
  const std::string from_dir = std::string(from) + ".dir", to_dir = std::string(to) + ".dir";
  const std::string from_pag = std::string(from) + ".pag", to_pag = std::string(to) + ".pag";
  if (std::rename(from_dir.c_str(), to_dir.c_str()) != 0) return renameFailed(from, to);
  if (std::rename(from_pag.c_str(), to_pag.c_str()) != 0) {
    const int why = errno;
    renameFailed(from, to);
    std::rename(to_dir.c_str(), from_dir.c_str());
    errno = why;
    return -1;
  }
  // The queue's journal goes with its files. One left behind is not harmful: it names the data
  // file it belongs to, and a queue does not apply a journal of other files.
  const std::string from_journal = std::string(from) + ".journal", to_journal = std::string(to) + ".journal";
  (void)std::rename(from_journal.c_str(), to_journal.c_str());
  return 0;
}

bool unquotable(const char* value) {
  return value == nullptr || std::strpbrk(value, "\"\\") != nullptr;
}
