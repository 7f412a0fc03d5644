// What the logging, printer, catalogue and fatal-error code of qmapi_base share inside the library.
#ifndef QMAPI_BASE_LOGDETAIL_H
#define QMAPI_BASE_LOGDETAIL_H

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "qm/DebugFlags.h"

class Catalog;
class Printer;

namespace qm_log_detail {

// The bits of a mask that only shape a line and select no category.
constexpr DebugMask kModifierBits = D_NOHEADER | D_NLS;

// The length of the line header "MM/DD HH:MM:SS ".
constexpr size_t kHeaderLength = 15;

// One formatted line: the header (when asked) and the text. Short lines stay on the stack.
class LineText {
 public:
  LineText() = default;
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;

  void format(bool with_header, const char* format, va_list ap);
  const char* text() const { return text_; }
  size_t length() const { return length_; }

 private:
  char local_[1024];
  std::unique_ptr<char[]> heap_;
  char* text_ = local_;
  size_t length_ = 0;
};

// Writes the header for the current local time into out (at least kHeaderLength + 1 bytes).
void format_header(char* out);

// The format of a catalogue line: the text of the catalogue (catd when null) when usable, else the
// default.
const char* catalogue_format(Catalog* catalogue, int set, int number, const char* default_format);

// Holds the default printer for the time of one line: while the hold lives the default printer
// neither changes nor goes away. Without a default printer lines go to the early buffer.
class DefaultPrinterHold {
 public:
  DefaultPrinterHold();
  DefaultPrinterHold(const DefaultPrinterHold&) = delete;
  DefaultPrinterHold& operator=(const DefaultPrinterHold&) = delete;

  // Whether a line of this mask is printed (or kept in the early buffer).
  bool accepts(DebugMask mask) const;
  // The catalogue of the default printer; null when it has none.
  Catalog* catalogue() const;
  // A line kept beyond the early buffer's size is the one that explains a fatal end: it is never
  // the one dropped.
  void put(const char* text, size_t length, bool kept_beyond_size = false);

 private:
  std::shared_lock<std::shared_mutex> hold_;
  Printer* printer_;
};

// The early buffer.
bool early_buffer_open();
void early_buffer_append(const char* text, size_t length, bool kept_beyond_size = false);
// Writes the buffered lines to the descriptor and closes the buffer for good; the first caller
// wins. Called by the first log file that opens, under its write lock, and at the end of a process
// with standard error. Answers the bytes written.
size_t early_buffer_deliver(int fd);

// Writes all of the text, retrying after interruptions and partial writes; 0 or -1.
int write_all(int fd, const char* text, size_t length);

// The D_ALWAYS line of a fatal error: like any line, except that a full early buffer still keeps it.
void print_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Before a fatal end: the printers flushed, and the early buffer written to standard error when
// no log file received it.
void flush_for_exit();

}  // namespace qm_log_detail

#endif
