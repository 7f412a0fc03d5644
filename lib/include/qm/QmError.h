// QmError: the library's error object, a code and a list of messages.
//
// Each message has a severity (0 informational, 1 error), a catalogue set and number and its text,
// formatted when the message is added: the catalogue's text of the set and number when the
// process's catalogue (catd) has one with the default's conversions, else the default format,
// filled with the arguments. The error object is thrown by configuration and file operations and
// returned by adapter operations; whoever catches or receives it owns it.
//
// explain(flags) prints every message through the default printer under the given debug flags
// (1 prints through every printer); explain(severity, flags) prints only the messages of that
// severity; explain(string&) puts the text of every message into the string. The texts are
// printed as they are, so a message carries its own line end.
//
// An error object is used by one thread at a time.
#ifndef QM_QMERROR_H
#define QM_QMERROR_H

#include <cstdarg>

#include "qm/DebugFlags.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class QmError {
 public:
  enum { INFORMATIONAL = 0, ERROR = 1 };

  QmError() : messages_(0, 5) {}
  // An error of the code with one message.
  QmError(int code, int severity, int set, int number, const char* format, ...) __attribute__((format(printf, 6, 7)));
  virtual ~QmError() = default;

  // Adds a message; the error's severity becomes the highest of its messages'.
  void add(int severity, int set, int number, const char* format, ...) __attribute__((format(printf, 5, 6)));

  int code() const { return code_; }
  void setCode(int code) { code_ = code; }
  // The highest severity of the messages; 0 without any.
  int severity() const { return severity_; }
  int count() const { return messages_.size(); }
  const string& text(int index) const { return messages_[index].text; }

  void explain(DebugMask flags) const;
  void explain(int severity, DebugMask flags) const;
  void explain(string& text) const;

 private:
  struct Message {
    int severity = 0;
    int set = 0;
    int number = 0;
    string text;
  };
  void add_formatted(int severity, int set, int number, const char* format, va_list ap);

  int code_ = 0;
  int severity_ = 0;
  SimpleVector<Message> messages_;
};

#endif
