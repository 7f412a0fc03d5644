// QmError: messages formatted when they are added, printed or collected on request.
#include "qm/QmError.h"

#include <cstdio>
#include <vector>

#include "qm/Catalog.h"
#include "qm/Log.h"

namespace {

// Tries a stack buffer first and formats again on the heap if the text does not fit. The first
// pass uses up ap, so the second needs the copy made beforehand. A text of 255 characters still
// fits the small buffer with its terminator; one of 256 gets a vector of 257.
string format_text(const char* format, va_list ap) {
  va_list again;
  va_copy(again, ap);
  char small[256];
  int length = std::vsnprintf(small, sizeof small, format, ap);
  // A negative length is a formatting error and gives an empty text; the copied list has to be
  // ended on this path too.
  if (length < 0) {
    va_end(again);
    return string();
  }
  if (static_cast<size_t>(length) < sizeof small) {
    va_end(again);
    return string(small);
  }
  std::vector<char> large(static_cast<size_t>(length) + 1);
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  return string(large.data());
}

}  // namespace

QmError::QmError(int code, int severity, int set, int number, const char* format, ...) : code_(code), messages_(0, 5) {
  va_list ap;
  va_start(ap, format);
  add_formatted(severity, set, number, format, ap);
  va_end(ap);
}

void QmError::add(int severity, int set, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  add_formatted(severity, set, number, format, ap);
  va_end(ap);
}

// The text is built at once, so the arguments need not outlive the call. A catalog text replaces
// the given format when a catalog is open, and has to take the same arguments in the same types.
void QmError::add_formatted(int severity, int set, int number, const char* format, va_list ap) {
  if (format == nullptr) format = "";
  const char* chosen = catd != nullptr ? catd->text(set, number, format) : format;
  Message message;
  message.severity = severity;
  message.set = set;
  message.number = number;
  message.text = format_text(chosen, ap);
  messages_.insert(message);
  // The overall severity only rises: adding 1 after 3 leaves it at 3.
  if (severity > severity_) severity_ = severity;
}

// Each text goes through "%s", because a percent sign inside a finished message must not be read
// as a conversion.
void QmError::explain(DebugMask flags) const {
  for (int i = 0; i < messages_.size(); ++i) dprintfx(flags, 0, "%s", messages_[i].text.chars());
}

// Prints the messages of exactly this severity, not those above it.
void QmError::explain(int severity, DebugMask flags) const {
  for (int i = 0; i < messages_.size(); ++i) {
    if (messages_[i].severity == severity) dprintfx(flags, 0, "%s", messages_[i].text.chars());
  }
}

// Replaces what text held, then joins the messages in the order they were added, with no
// separator.
void QmError::explain(string& text) const {
  text = "";
  for (int i = 0; i < messages_.size(); ++i) text += messages_[i].text;
}
