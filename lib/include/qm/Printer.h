// Printers: where log lines and user messages go.
//
// A Printer is an output channel with a word of debug flags (the categories it prints; D_ALWAYS
// lines it prints always) over a destination object, a PrinterObj, which it owns and deletes. A
// Printer without a destination prints nothing (the silent printer of the commands), except a
// QmPrinter made without one: it waits for its log file (initialize), and its lines wait in the
// early buffer meanwhile (qm/Log.h).
//
// Printers are reference counted under their own lock: a new printer has count 0, its creator
// takes one reference (get_ref) and gives it back at the end (rel_ref); the printer is deleted when
// the count reaches 0, and a release below 0 stops the process at once (abort) without deleting
// it. The process's default printer (setDefPrinter) receives every dprintfx line; setting it takes
// no reference, and a printer that goes away while it is the default stops being the default.
//
// Locks, in the order they may be taken: the default-printer lock (shared while a line is
// printed, exclusive to change the default), a printer's destination lock (shared while a line is
// written, exclusive to replace the destination), the destination's own write lock, the early
// buffer's lock. A printer's reference lock guards only its count. The flags of every printer that
// is not disabled are or-ed into qm_log_detail::enabled_mask, the mask dprintf_flag_is_set reads.
#ifndef QM_PRINTER_H
#define QM_PRINTER_H

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "qm/DebugFlags.h"
#include "qm/String.h"

class Catalog;

// A destination of printed text. The base writes nothing.
class PrinterObj {
 public:
  PrinterObj() = default;
  virtual ~PrinterObj();
  PrinterObj(const PrinterObj&) = delete;
  PrinterObj& operator=(const PrinterObj&) = delete;

  // Makes the destination ready to write; 0 on success, -1 with errno set on failure.
  virtual int open() { return 0; }
  virtual FILE* get_fp() { return nullptr; }
  virtual const char* getName() { return ""; }
  virtual void disablePrint() {}
  virtual void flushPrint() {}
  virtual void dequeueMsgList() {}
  // Appends the contents of another file; answers the bytes copied, -1 where not supported.
  virtual int dcopy(const char* file);
  // Writes one whole line, in one write where the destination allows it; answers the count
  // written, -1 on failure. Called by Printer for every line; safe from any thread.
  virtual int put(const char* text, size_t length);

  // Writes the text with put, deletes the string and answers the count written.
  int dprintfx(string* text);
};

// A destination on an open file. The write lock serialises writers; every line goes out in one
// write(2) of the file's descriptor (after the file's own buffer is flushed, so that text the
// program wrote to the same FILE keeps its order).
class PrinterToFile : public PrinterObj {
 public:
  // close_on_delete non-zero: the destructor closes the file.
  PrinterToFile(FILE* fp, const char* name, int close_on_delete);
  ~PrinterToFile() override;

  FILE* get_fp() override { return fp_; }
  const char* getName() override { return name_.chars(); }
  int put(const char* text, size_t length) override;

 private:
  std::mutex write_lock_;
  FILE* fp_;
  string name_;
  int close_on_delete_;
};

// The process's standard output, named "stdout".
class PrinterToStdout : public PrinterToFile {
 public:
  PrinterToStdout() : PrinterToFile(stdout, "stdout", 0) {}
};

// The process's standard error, named "stderr".
class PrinterToStderr : public PrinterToFile {
 public:
  PrinterToStderr() : PrinterToFile(stderr, "stderr", 0) {}
};

// A destination that hands every formatted line to a routine of the program (a window of a
// graphical interface, say) as a NUL-terminated text; the routine must not print through the
// library itself.
class ExternDprintfRoutine : public PrinterObj {
 public:
  using Routine = void (*)(const char* text);
  explicit ExternDprintfRoutine(Routine routine) : routine_(routine) {}
  int put(const char* text, size_t length) override;

 private:
  std::mutex write_lock_;
  Routine routine_;
};

// A daemon's log file with its settings: the debug flags as configured text, the maximum size in
// bytes (0 or less: no limit) and whether an old log is emptied when the file is first opened. A
// line that would take the file beyond the maximum size first renames it to <file>.old (replacing
// an older one) and starts a fresh file. The first DaemonLog that opens in the process receives
// the early buffer's lines at its start. Writes are serialised by the log's write lock.
class DaemonLog : public PrinterObj {
 public:
  DaemonLog(const char* file, const char* debug_flags, long long max_size, int truncate_on_open);
  ~DaemonLog() override;

  // Opens the file (once; later calls answer the first result). A line written to a log that was
  // never opened opens it first.
  int open() override;
  const char* getName() override { return file_.chars(); }
  int put(const char* text, size_t length) override;
  int dcopy(const char* file) override;

  const char* debug_flags() const { return debug_flags_.chars(); }
  long long max_size() const { return max_size_; }
  int truncate_on_open() const { return truncate_on_open_; }

 private:
  int open_locked();
  // Writes under the write lock, renaming the file first when the text would overfill it.
  int write_locked(const char* text, size_t length);
  void rotate_locked();

  std::mutex write_lock_;
  string file_;
  string debug_flags_;
  long long max_size_;
  int truncate_on_open_;
  int fd_ = -1;
  int open_result_ = 1;  // 1 until the first open; then its result
  long long size_ = 0;
};

class Printer {
 public:
  // Takes ownership of the destination (null: a printer that prints nothing).
  Printer(PrinterObj* destination, long long flags);
  virtual ~Printer();
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Answers the new count.
  int get_ref();
  // Answers the new count; at 0 the printer is deleted.
  int rel_ref();

  // Attaches the message catalogue file (e.g. "qmill.cat") for the program, which becomes the
  // name dprintf_command answers. flags is 0.
  void catalog(const char* file, const char* program, int flags);
  // The attached catalogue, or null.
  Catalog* catalogue() const { return catalogue_.load(std::memory_order_acquire); }

  static void setDefPrinter(Printer* printer);
  static Printer* defPrinter();

  // Stops all printing through this printer for good.
  void disablePrint();
  void flushPrint();

  int is_disabled() const { return disabled_.load(std::memory_order_relaxed); }
  DebugMask flags() const { return flags_.load(std::memory_order_relaxed); }
  void set_flags(DebugMask flags);
  // Whether a line of this mask is printed by this printer.
  int accepts(DebugMask mask) const;
  // Writes one formatted line to the destination (or the early buffer while the printer waits
  // for its log); answers the count written, -1 when nothing was written.
  int print(const char* text, size_t length);

 protected:
  // Puts a new destination in place, deleting the old one; answers the destination's open result
  // (on failure the new destination is deleted and the old one stays).
  int replace_destination(std::unique_ptr<PrinterObj> destination);
  // A printer made without a destination that waits for one (QmPrinter).
  void wait_for_destination() { waiting_ = destination_ == nullptr; }

 private:
  std::mutex ref_lock_;
  int ref_count_ = 0;
  std::atomic<DebugMask> flags_;
  std::atomic<bool> disabled_{false};
  std::atomic<Catalog*> catalogue_{nullptr};
  mutable std::shared_mutex destination_lock_;
  std::unique_ptr<PrinterObj> destination_;
  std::atomic<bool> has_destination_{false};
  std::atomic<bool> waiting_{false};
};

// The printer of the daemons and of the tools that log: its flags come from configured text, and
// initialize gives it its log file.
class QmPrinter : public Printer {
 public:
  // No destination: its lines wait in the early buffer until initialize opens its log.
  QmPrinter();
  QmPrinter(PrinterObj* destination, long long flags);

  // Sets the flags from names of DebugFlagNames, blank- or comma-separated; D_ALWAYS is always
  // among them. A name not in the table is reported in one D_ALWAYS line (once per name) and
  // ignored.
  void set_debug_flags(const char* text);

  // Makes the log (owned from here on) the printer's destination and opens it; apply_flags
  // non-zero also sets the printer's flags from the log's debug-flag text. Answers 0, or -1 when
  // the file cannot be opened: that is logged, the log deleted and the old destination kept.
  int initialize(int apply_flags, DaemonLog* log);
};

#endif
