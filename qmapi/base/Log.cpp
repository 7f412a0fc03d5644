// dprintfx and its kin: the mask test, the line format and the hand-over to the default printer.
#define QM_LOG_OUT_OF_LINE  // the out-of-line dprintfx below; other files test the mask inline
#include "qm/Log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "LogDetail.h"
#include "qm/Catalog.h"
#include "qm/Printer.h"
#include "qm/String.h"
#include "qm/Version.h"

namespace qm_log_detail {

std::atomic<DebugMask> enabled_mask{D_ALWAYS};

// The fields have fixed widths, so the header is 15 characters: 5 for the day, a space, 8 for the
// time and a space. kHeaderLength has to agree with the strftime pattern, and out needs one more
// byte for the terminator.
void format_header(char* out) {
  // localtime_r costs far more than a line; a thread formats the header once per second.
  thread_local time_t cached_second = -1;
  thread_local char cached[kHeaderLength + 1];
  time_t now = time(nullptr);
  if (now != cached_second) {
    struct tm local;
    localtime_r(&now, &local);
    strftime(cached, sizeof cached, "%m/%d %H:%M:%S ", &local);
    cached_second = now;
  }
  memcpy(out, cached, kHeaderLength + 1);
}

// Formats into the object's own buffer first and goes to the heap only for a line that does not
// fit. text_ points into one of the two, so the text lives only as long as the LineText.
void LineText::format(bool with_header, const char* format, va_list ap) {
  size_t start = with_header ? kHeaderLength : 0;
  if (with_header) format_header(local_);
  va_list copy;
  // vsnprintf uses up the argument list it is given. The first pass works on a copy so that ap is
  // still unread for the second.
  va_copy(copy, ap);
  int n = vsnprintf(local_ + start, sizeof local_ - start, format, copy);
  va_end(copy);
  if (n < 0) n = 0;  // a format the C library refuses prints as nothing
  text_ = local_;
  length_ = start + static_cast<size_t>(n);
  // vsnprintf returns the length the whole text needs. At length_ equal to the buffer size the
  // terminator had no room and the last character was cut, hence < and not <=.
  if (length_ < sizeof local_) return;
  heap_ = std::make_unique<char[]>(length_ + 1);
  memcpy(heap_.get(), local_, start);
  vsnprintf(heap_.get() + start, static_cast<size_t>(n) + 1, format, ap);
  text_ = heap_.get();
}

// Looks for a catalogue in the argument first and in catd second. With neither, or with a text
// whose conversions differ, the default format is used.
const char* catalogue_format(Catalog* catalogue, int set, int number, const char* default_format) {
  if (catalogue == nullptr) catalogue = catd;
  if (catalogue == nullptr) return default_format;
  return catalogue->text(set, number, default_format);
}

int write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    text += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace qm_log_detail

namespace {

// Names given for dprintf_command stay valid for the life of the process: callers keep the
// pointer without a lock.
struct CommandNames {
  std::mutex lock;
  std::vector<std::unique_ptr<char[]>> names;
};

CommandNames& command_names() {
  static CommandNames* names = new CommandNames;
  return *names;
}

// Null until a name is set. The release store pairs with the acquire load in dprintf_command, so a
// reader that sees the pointer also sees the copied characters.
std::atomic<const char*> command_name{nullptr};

// Formats the line (with the catalogue text when D_NLS asks for it) and hands it to the default
// printer.
void print_line(DebugMask mask, bool catalogue_line, int set, int number, const char* format,
                va_list ap, bool kept_beyond_size = false) {
  qm_log_detail::DefaultPrinterHold printer;
  // Asked before any formatting, so a line the printer does not take costs no lookup and no
  // vsnprintf.
  if (!printer.accepts(mask)) return;
  if (catalogue_line && (mask & D_NLS) != 0) {
    format = qm_log_detail::catalogue_format(printer.catalogue(), set, number, format);
  }
  qm_log_detail::LineText line;
  line.format((mask & D_NOHEADER) == 0, format, ap);
  printer.put(line.text(), line.length(), kept_beyond_size);
}

// Replaces the buffer's content with the line. No mask decides whether it is written; the flags
// only choose the header and the catalogue text.
void format_to_buffer(string& buffer, DebugMask flags, bool catalogue_line, int set, int number,
                      const char* format, va_list ap) {
  if (catalogue_line && (flags & D_NLS) != 0) {
    Catalog* catalogue;
    {
      // The printer is held just long enough to read its catalogue pointer. Catalogues from
      // nls_init are never destroyed, so such a pointer can be used after the hold ends.
      qm_log_detail::DefaultPrinterHold printer;
      catalogue = printer.catalogue();
    }
    format = qm_log_detail::catalogue_format(catalogue, set, number, format);
  }
  qm_log_detail::LineText line;
  line.format((flags & D_NOHEADER) == 0, format, ap);
  buffer = line.text();
}

}  // namespace

const char* dprintf_command() {
  const char* name = command_name.load(std::memory_order_acquire);
  return name != nullptr ? name : program_invocation_short_name;
}

void set_dprintf_command(const char* name) {
  if (name == nullptr) return;
  CommandNames& names = command_names();
  std::lock_guard<std::mutex> guard(names.lock);
  // A relaxed load is enough here, because the name is changed only under this lock.
  const char* current = command_name.load(std::memory_order_relaxed);
  // Setting the same name again, as repeated nls_init calls may do, adds no further copy to the
  // list that is never freed.
  if (current != nullptr && strcmp(current, name) == 0) return;
  size_t length = strlen(name);
  auto copy = std::make_unique<char[]>(length + 1);
  memcpy(copy.get(), name, length + 1);
  command_name.store(copy.get(), std::memory_order_release);
  // Moving the unique_ptr does not move the characters, so the pointer just published stays valid.
  // Earlier names remain in the list for callers that still hold them.
  names.names.push_back(std::move(copy));
}

// Uses up ap, so the caller must not read from it afterwards and still has to call va_end. set and
// number matter only when the mask holds D_NLS.
void vdprintfx(DebugMask low, DebugMask high, int set, int number, const char* format, va_list ap) {
  if (!dprintf_flag_is_set(low, high) || format == nullptr) return;
  print_line(dprintf_mask(low, high), true, set, number, format, ap);
}

void dprintfx(DebugMask low, DebugMask high, const char* format, ...) {
  if (!dprintf_flag_is_set(low, high) || format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  print_line(dprintf_mask(low, high), false, 0, 0, format, ap);
  va_end(ap);
}

void dprintfx(DebugMask low, DebugMask high, int set, int number, const char* format, ...) {
  if (!dprintf_flag_is_set(low, high) || format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  print_line(dprintf_mask(low, high), true, set, number, format, ap);
  va_end(ap);
}

namespace qm_log_detail {

// Leaves out the flag test that dprintfx makes first; the printer's accepts in print_line alone
// decides.
void print(DebugMask mask, const char* format, ...) {
  if (format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  print_line(mask, false, 0, 0, format, ap);
  va_end(ap);
}

void print_catalogue(DebugMask mask, int set, int number, const char* format, ...) {
  if (format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  print_line(mask, true, set, number, format, ap);
  va_end(ap);
}

// Passes true for kept_beyond_size, unlike the other callers of print_line. qmexcept and
// _EXCEPT_Fatal print their last line through here before the process ends.
void print_fatal(const char* format, ...) {
  if (format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  print_line(D_ALWAYS, false, 0, 0, format, ap, true);
  va_end(ap);
}

}  // namespace qm_log_detail

// A null format is taken as "", so the buffer still gets the header, or becomes empty with
// D_NOHEADER.
void dprintfToBuf(string& buffer, DebugMask flags, const char* format, ...) {
  if (format == nullptr) format = "";
  va_list ap;
  va_start(ap, format);
  format_to_buffer(buffer, flags, false, 0, 0, format, ap);
  va_end(ap);
}

void dprintfToBuf(string& buffer, DebugMask flags, int set, int number, const char* format, ...) {
  if (format == nullptr) format = "";
  va_list ap;
  va_start(ap, format);
  format_to_buffer(buffer, flags, true, set, number, format, ap);
  va_end(ap);
}

// The arguments have to follow the order and types of the conversions in QM_VERSION_FORMAT. A
// translation is used only if it reads the same ones.
void print_version_line(const char* program) {
  dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 0, QM_VERSION_SET, QM_VERSION_NUMBER, QM_VERSION_FORMAT,
           program, QM_RELEASE, QM_SERVICE_LEVEL, QM_RELEASE_DATE, QM_BUILD_PLATFORM,
           QM_PROTOCOL_VERSION);
}

int print_version_if_asked(int argc, char** argv, const char* program) {
  for (int i = 1; i < argc; ++i) {
    // Compares just the first two characters, so "-version" matches as well as "-v". A lone "-"
    // has the terminator in second place and does not match.
    if (argv[i][0] != '-' || argv[i][1] != 'v') continue;
    Printer* standard = new Printer(new PrinterToStdout(), D_ALWAYS);
    // The function's own reference keeps the printer in existence until rel_ref, after it has been
    // taken out as the default.
    standard->get_ref();
    standard->catalog("qmill.cat", program, 0);
    Printer::setDefPrinter(standard);
    print_version_line(program);
    fflush(stdout);
    Printer::setDefPrinter(nullptr);
    standard->rel_ref();
    return 1;
  }
  return 0;
}

void print_version_and_exit(const char* program) {
  Printer* printer = new Printer(new PrinterToStdout, D_ALWAYS);
  printer->get_ref();
  Printer::setDefPrinter(printer);
  print_version_line(program);
  // _exit does not flush stdio buffers, so version text still waiting in stdout would be lost
  // without this call.
  fflush(stdout);
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  _exit(0);
}
