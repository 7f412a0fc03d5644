// Printers, their destinations, the default printer, the enabled mask and the early buffer.
#include "qm/Printer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LogDetail.h"
#include "qm/Catalog.h"
#include "qm/Log.h"

namespace {

// The printers that exist, whose flags make up the enabled mask.
struct PrinterRegistry {
  std::mutex lock;
  std::vector<Printer*> printers;
};

// Held on the heap and never destroyed: threads may still log while static objects go away.
PrinterRegistry& registry() {
  static PrinterRegistry* printers = new PrinterRegistry;
  return *printers;
}

// The caller holds printers.lock. A disabled printer adds nothing, the modifier bits are taken out
// because they select no category, and D_ALWAYS is set even when no printer exists, so such lines
// can still reach the early buffer.
void update_enabled_mask_locked(const PrinterRegistry& printers) {
  DebugMask mask = 0;
  for (const Printer* printer : printers.printers) {
    if (!printer->is_disabled()) mask |= printer->flags();
  }
  mask = (mask & ~qm_log_detail::kModifierBits) | D_ALWAYS;
  qm_log_detail::enabled_mask.store(mask, std::memory_order_relaxed);
}

// Call this after flags or the disabled state have changed, not before. The lock puts
// recomputations in order, so the last one sees every change stored earlier and an older mask
// cannot overwrite a newer one.
void update_enabled_mask() {
  PrinterRegistry& printers = registry();
  std::lock_guard<std::mutex> guard(printers.lock);
  update_enabled_mask_locked(printers);
}

// Each DefaultPrinterHold has this lock shared for the time of one line. Replacing or clearing the
// pointer takes it exclusively and so waits for the lines in progress.
struct DefaultPrinter {
  std::shared_mutex lock;
  Printer* printer = nullptr;
};

DefaultPrinter& default_printer() {
  static DefaultPrinter* current = new DefaultPrinter;
  return *current;
}

constexpr size_t kEarlyBufferSize = 64 * 1024;

// Lines logged before there is a log file to take them. The lock also covers the change of
// early_open to false, which is never undone.
struct EarlyBuffer {
  std::mutex lock;
  std::string lines;
  bool exit_hook_registered = false;
};

EarlyBuffer& early_buffer() {
  static EarlyBuffer* buffer = new EarlyBuffer;
  return *buffer;
}

// Read without the buffer's lock as a quick test, and read again under that lock before a line is
// added.
std::atomic<bool> early_open{true};

void write_early_lines_at_exit() { qm_log_detail::early_buffer_deliver(STDERR_FILENO); }

// O_APPEND puts each write at the current end of the file, even when another process writes to it
// too. O_CLOEXEC keeps the descriptor out of programs started by exec.
int open_log_file(const char* file, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  return ::open(file, flags, 0644);
}

long long file_size(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 ? static_cast<long long>(status.st_size) : 0;
}

}  // namespace

namespace qm_log_detail {

bool early_buffer_open() { return early_open.load(std::memory_order_acquire); }

void early_buffer_append(const char* text, size_t length, bool kept_beyond_size) {
  EarlyBuffer& buffer = early_buffer();
  std::lock_guard<std::mutex> guard(buffer.lock);
  // The buffer may have been delivered since the caller asked early_buffer_open(); a line added
  // now would never be written.
  if (!early_open.load(std::memory_order_relaxed)) return;
  // With 65,500 bytes held, a line of 36 still fits exactly and one of 40 is dropped. A later,
  // shorter line can still get in.
  if (!kept_beyond_size && buffer.lines.size() + length > kEarlyBufferSize) return;
  buffer.lines.append(text, length);
  if (buffer.exit_hook_registered) return;
  // The hook is registered once, with the first line kept. If a log file takes the lines before
  // the exit, the hook finds the buffer closed and writes nothing.
  buffer.exit_hook_registered = true;
  atexit(write_early_lines_at_exit);
}

size_t early_buffer_deliver(int fd) {
  EarlyBuffer& buffer = early_buffer();
  std::lock_guard<std::mutex> guard(buffer.lock);
  if (!early_open.load(std::memory_order_relaxed)) return 0;
  // Closing comes before writing and both happen under the lock, so a second caller gets 0 and no
  // line is written twice. An empty buffer and a failed write also answer 0.
  early_open.store(false, std::memory_order_release);
  std::string lines;
  lines.swap(buffer.lines);
  if (lines.empty() || write_all(fd, lines.data(), lines.size()) != 0) return 0;
  return lines.size();
}

void flush_for_exit() {
  {
    PrinterRegistry& printers = registry();
    std::lock_guard<std::mutex> guard(printers.lock);
    // The registry lock is kept during the flushes, so a printer being destroyed on another thread
    // waits in its destructor and its destination is still there.
    for (Printer* printer : printers.printers) printer->flushPrint();
  }
  early_buffer_deliver(STDERR_FILENO);
}

// The lock is taken before the pointer is read, which relies on hold_ being declared before
// printer_. A thread that has a hold must not call setDefPrinter or delete a printer: both want
// the same lock exclusively and would wait for it.
DefaultPrinterHold::DefaultPrinterHold()
    : hold_(default_printer().lock), printer_(default_printer().printer) {}

bool DefaultPrinterHold::accepts(DebugMask mask) const {
  if (printer_ != nullptr) return printer_->accepts(mask) != 0;
  // Without a default printer there are no flags to consult, so only D_ALWAYS lines are kept, and
  // only until the buffer is closed.
  return (mask & D_ALWAYS) != 0 && early_buffer_open();
}

Catalog* DefaultPrinterHold::catalogue() const {
  return printer_ != nullptr ? printer_->catalogue() : nullptr;
}

void DefaultPrinterHold::put(const char* text, size_t length, bool kept_beyond_size) {
  if (printer_ != nullptr) {
    printer_->print(text, length);
    return;
  }
  early_buffer_append(text, length, kept_beyond_size);
}

}  // namespace qm_log_detail

// ---- destinations

PrinterObj::~PrinterObj() = default;

int PrinterObj::dcopy(const char*) { return -1; }

int PrinterObj::put(const char*, size_t) { return 0; }

// Takes ownership of text and deletes it whether or not put succeeds, so the caller must not use
// it afterwards.
int PrinterObj::dprintfx(string* text) {
  if (text == nullptr) return -1;
  int written = put(text->chars(), static_cast<size_t>(text->length()));
  delete text;
  return written;
}

PrinterToFile::PrinterToFile(FILE* fp, const char* name, int close_on_delete)
    : fp_(fp), name_(name), close_on_delete_(close_on_delete) {}

PrinterToFile::~PrinterToFile() {
  if (close_on_delete_ && fp_ != nullptr) fclose(fp_);
}

int ExternDprintfRoutine::put(const char* text, size_t length) {
  if (routine_ == nullptr) return -1;
  // The routine takes a C string, while text comes with a length; the copy supplies the
  // terminator.
  std::string line(text, length);
  // Calls of the routine run one at a time. The lock is not recursive, so the routine must not log
  // back into this same destination.
  std::lock_guard<std::mutex> hold(write_lock_);
  routine_(line.c_str());
  return static_cast<int>(length);
}

int PrinterToFile::put(const char* text, size_t length) {
  std::lock_guard<std::mutex> guard(write_lock_);
  if (fp_ == nullptr) return -1;
  // What the program wrote to the FILE itself goes out first, so the order holds.
  fflush(fp_);
  int fd = fileno(fp_);
  // A stream without a descriptor, such as a memory stream, can only be written through stdio.
  if (fd < 0) {
    size_t written = fwrite(text, 1, length, fp_);
    fflush(fp_);
    return written == length ? static_cast<int>(length) : -1;
  }
  return qm_log_detail::write_all(fd, text, length) == 0 ? static_cast<int>(length) : -1;
}

DaemonLog::DaemonLog(const char* file, const char* debug_flags, long long max_size,
                     int truncate_on_open)
    : file_(file), debug_flags_(debug_flags), max_size_(max_size),
      truncate_on_open_(truncate_on_open) {}

DaemonLog::~DaemonLog() {
  if (fd_ >= 0) close(fd_);
}

int DaemonLog::open() {
  std::lock_guard<std::mutex> guard(write_lock_);
  return open_locked();
}

int DaemonLog::open_locked() {
  // The value 1 stands for "not tried yet". Both outcomes are remembered, so write_locked can call
  // this for each line, and a failed open is not tried again.
  if (open_result_ != 1) return open_result_;
  if (file_.length() == 0) {
    errno = ENOENT;
    open_result_ = -1;
    return -1;
  }
  fd_ = open_log_file(file_.chars(), truncate_on_open_ != 0);
  if (fd_ < 0) {
    open_result_ = -1;
    return -1;
  }
  open_result_ = 0;
  // The size on disk is read before the early lines are added: a file of 500 bytes that receives
  // 120 early bytes counts as 620.
  size_ = file_size(fd_);
  size_ += static_cast<long long>(qm_log_detail::early_buffer_deliver(fd_));
  return 0;
}

int DaemonLog::put(const char* text, size_t length) {
  std::lock_guard<std::mutex> guard(write_lock_);
  return write_locked(text, length);
}

int DaemonLog::write_locked(const char* text, size_t length) {
  if (open_locked() != 0 || fd_ < 0) return -1;
  long long added = static_cast<long long>(length);
  // With a limit of 1000 and 990 bytes in the file, a line of 20 rotates first. An empty file is
  // never rotated, so a line longer than the limit is written whole. A limit of 0 or less turns
  // rotation off.
  if (max_size_ > 0 && size_ > 0 && size_ + added > max_size_) rotate_locked();
  if (qm_log_detail::write_all(fd_, text, length) != 0) return -1;
  size_ += added;
  return static_cast<int>(length);
}

// Keeps one older file: the rename replaces an earlier ".old". The caller holds write_lock_.
void DaemonLog::rotate_locked() {
  string old_file = file_ + ".old";
  if (rename(file_.chars(), old_file.chars()) != 0) {
    // The file stays; counting from zero again keeps every line from retrying the rename.
    size_ = 0;
    return;
  }
  // Opened without truncation, so that text another process has already put into the new file
  // stays; file_size then counts it.
  int fresh = open_log_file(file_.chars(), false);
  if (fresh < 0) return;  // the lines go on into the renamed file rather than nowhere
  close(fd_);
  fd_ = fresh;
  size_ = file_size(fd_);
}

// The lock is held for the whole copy, so no other line lands between two chunks, though a
// rotation may. Chunks go through write_locked because put would take the lock again. On a read or
// write error the answer is -1 and the chunks already written remain.
int DaemonLog::dcopy(const char* file) {
  int from = ::open(file, O_RDONLY | O_CLOEXEC);
  if (from < 0) return -1;
  std::lock_guard<std::mutex> guard(write_lock_);
  char chunk[64 * 1024];
  long long copied = 0;
  for (;;) {
    ssize_t n = read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || write_locked(chunk, static_cast<size_t>(n)) < 0) {
      copied = -1;
      break;
    }
    copied += n;
  }
  close(from);
  // The count is capped to fit an int: a copy of 3 GiB answers 2147483647.
  return static_cast<int>(std::min<long long>(copied, INT32_MAX));
}

// ---- printers

Printer::Printer(PrinterObj* destination, long long flags)
    : flags_(static_cast<DebugMask>(flags)), destination_(destination),
      has_destination_(destination != nullptr) {
  PrinterRegistry& printers = registry();
  std::lock_guard<std::mutex> guard(printers.lock);
  printers.printers.push_back(this);
  update_enabled_mask_locked(printers);
}

// The printer first stops being the default, which waits for lines that hold it, and then leaves
// the registry, which waits for a running flush_for_exit. Only after that do its members go.
Printer::~Printer() {
  {
    DefaultPrinter& current = default_printer();
    std::unique_lock<std::shared_mutex> guard(current.lock);
    if (current.printer == this) current.printer = nullptr;
  }
  PrinterRegistry& printers = registry();
  std::lock_guard<std::mutex> guard(printers.lock);
  printers.printers.erase(std::remove(printers.printers.begin(), printers.printers.end(), this),
                          printers.printers.end());
  update_enabled_mask_locked(printers);
}

int Printer::get_ref() {
  std::lock_guard<std::mutex> guard(ref_lock_);
  return ++ref_count_;
}

int Printer::rel_ref() {
  int count;
  {
    std::unique_lock<std::mutex> guard(ref_lock_);
    if (ref_count_ <= 0) {
      // Released before logging, so that the message and the flush run without this printer's
      // reference lock.
      guard.unlock();
      dprintfx(D_ALWAYS, 0, "Printer reference count would drop below zero; stopping.\n");
      qm_log_detail::flush_for_exit();
      abort();
    }
    count = --ref_count_;
  }
  // The lock is a member, so its guard must have ended before the delete. The answer comes from
  // the local count because the object may be gone.
  if (count == 0) delete this;
  return count;
}

void Printer::catalog(const char* file, const char* program, int flags) {
  catalogue_.store(nls_init(file, program, flags), std::memory_order_release);
}

// Stores the bare pointer: no reference is taken on the new printer and none is given back for the
// old one. Null sends later lines to the early buffer.
void Printer::setDefPrinter(Printer* printer) {
  DefaultPrinter& current = default_printer();
  std::unique_lock<std::shared_mutex> guard(current.lock);
  current.printer = printer;
}

Printer* Printer::defPrinter() {
  DefaultPrinter& current = default_printer();
  std::shared_lock<std::shared_mutex> guard(current.lock);
  return current.printer;
}

void Printer::disablePrint() {
  // Set first, so that accepts refuses new lines before the destination is flushed.
  disabled_.store(true, std::memory_order_relaxed);
  {
    std::shared_lock<std::shared_mutex> guard(destination_lock_);
    if (destination_ != nullptr) {
      destination_->disablePrint();
      destination_->flushPrint();
    }
  }
  update_enabled_mask();
}

void Printer::flushPrint() {
  std::shared_lock<std::shared_mutex> guard(destination_lock_);
  if (destination_ != nullptr) destination_->flushPrint();
}

void Printer::set_flags(DebugMask flags) {
  flags_.store(flags, std::memory_order_relaxed);
  update_enabled_mask();
}

int Printer::accepts(DebugMask mask) const {
  if (disabled_.load(std::memory_order_relaxed)) return 0;
  DebugMask categories = mask & ~qm_log_detail::kModifierBits;
  // A mask made only of modifier bits matches nothing. D_ALWAYS passes whatever the flags are, but
  // not on a disabled printer.
  if ((categories & (flags() | D_ALWAYS)) == 0) return 0;
  // An atomic copy of "destination_ is not null", so that this test needs no destination lock.
  if (has_destination_.load(std::memory_order_acquire)) return 1;
  return waiting_.load(std::memory_order_relaxed) && qm_log_detail::early_buffer_open();
}

int Printer::print(const char* text, size_t length) {
  std::shared_lock<std::shared_mutex> guard(destination_lock_);
  if (destination_ != nullptr) return destination_->put(text, length);
  if (!waiting_.load(std::memory_order_relaxed)) return -1;
  qm_log_detail::early_buffer_append(text, length);
  return static_cast<int>(length);
}

int Printer::replace_destination(std::unique_ptr<PrinterObj> destination) {
  int result;
  int saved_errno;
  {
    // Opening a log file closes the early buffer. With the lock held exclusively, a print() that
    // arrives meanwhile waits and then finds the new destination instead of the closed buffer.
    std::unique_lock<std::shared_mutex> guard(destination_lock_);
    result = destination->open();
    saved_errno = errno;
    if (result == 0) {
      destination_.swap(destination);
      has_destination_.store(true, std::memory_order_release);
      waiting_.store(false, std::memory_order_relaxed);
    }
  }
  destination.reset();  // the old destination, or the one that failed to open
  // Destroying the destination may change errno, which initialize reads to explain a failed open.
  errno = saved_errno;
  return result;
}

QmPrinter::QmPrinter() : Printer(nullptr, static_cast<long long>(D_ALWAYS)) {
  wait_for_destination();
}

QmPrinter::QmPrinter(PrinterObj* destination, long long flags) : Printer(destination, flags) {
  wait_for_destination();
}

// Replaces the flags rather than adding to them; D_ALWAYS is always among them, and a null text
// counts as empty. Names must match exactly, case included.
void QmPrinter::set_debug_flags(const char* text) {
  DebugMask flags = D_ALWAYS;
  std::vector<std::string> unknown;
  const char* separators = " \t\r\n,";
  const char* word = text != nullptr ? text : "";
  while (*(word += strspn(word, separators)) != '\0') {
    size_t length = strcspn(word, separators);
    std::string name(word, length);
    word += length;
    const char* const* end = DebugFlagNames + DebugFlagCount;
    const char* const* found = std::find_if(DebugFlagNames, end, [&name](const char* known) {
      return name == known;
    });
    if (found != end) {
      // The two tables run in parallel, so the place of the name is the place of its value.
      flags |= DebugFlagValues[found - DebugFlagNames];
    } else if (std::find(unknown.begin(), unknown.end(), name) == unknown.end()) {
      unknown.push_back(name);
    }
  }
  set_flags(flags);
  // Reported only once the new flags are in force, and each unknown name once: "FOO,FOO" gives one
  // line.
  for (const std::string& name : unknown) {
    dprintfx(D_ALWAYS, 0, "Debug flag %s is unknown and ignored.\n", name.c_str());
  }
}

// Takes ownership of log, also on failure. Flags are applied only after the file has opened; a
// failed open leaves the earlier destination and flags in place.
int QmPrinter::initialize(int apply_flags, DaemonLog* log) {
  if (log == nullptr) return -1;
  // Both texts are copied now because a failed replace_destination deletes the log, and the
  // message below still needs the name.
  string file = log->getName();
  string flags = log->debug_flags();
  if (replace_destination(std::unique_ptr<PrinterObj>(log)) != 0) {
    char reason[128];
    const char* text = strerror_r(errno, reason, sizeof reason);
    dprintfx(D_ALWAYS, 0, "Cannot open the log file %s: %s\n", file.chars(), text);
    return -1;
  }
  if (apply_flags) set_debug_flags(flags.chars());
  return 0;
}
