// The master's file-system monitor: the monitors of the file systems that hold the system's
// working directories, their thresholds, and the periodic timer that checks them.
//
// A FileSystemMonitor watches one file system (its first directory is the path statistics are
// read from): FileSystemSizeMonitor reads the free bytes, FileSystemInodeMonitor the free inodes.
// Each monitor hands every reading to its thresholds in the order they were added. A Threshhold
// is a two-state hysteresis: from state 1 a reading that falls from at or above the low mark to
// below it runs lowAction and enters state 0; from state 0 a reading that rises from at or below
// the high mark to above it runs highAction and returns to state 1. NotifyThreshhold mails,
// SuspendThreshhold stops and resumes what uses the file system, TerminateThreshhold shuts the
// master down.
//
// Ownership: Master::start_fs_monitor makes the monitors and their thresholds and hands the
// monitors to one FileSystemIntervalTimer, which owns them from then on; a monitor owns its
// thresholds. The timer's destroy() stops it, waits for a pass in progress and frees it with
// its monitors and their thresholds.
//
// Threads and locks: a monitor and its thresholds are touched only by the passes of the one
// timer that holds them (the first pass on the constructing thread, the later ones on the
// timer's thread), so they need no lock. A pass runs without the process's control lock; the
// master operations the actions call take the master's own locks.
//
// Readings: statfs with Linux's 64-bit fields, through statfs_function, which tests replace to
// present file systems this machine cannot make.
#ifndef QM_MASTER_FILESYSTEMMONITOR_H
#define QM_MASTER_FILESYSTEMMONITOR_H

#include <sys/statfs.h>

#include <cstdint>

#include "qm/IntervalTimer.h"
#include "qm/String.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class Master;

// Two file-system ids are equal when both words are.
bool operator==(__fsid_t& left, __fsid_t& right);

class Threshhold {
 public:
  Threshhold(const char* name, const char* units, long long low, long long high, Master* master);
  virtual ~Threshhold() {}

  // Only the suspend threshold records where its file system's directories belong.
  virtual void setLogs(int) {}
  virtual void setSavelogs(int) {}
  virtual void setSchedd(int) {}
  virtual void setStartd(int) {}
  virtual void setHistory(int) {}
  virtual void setReservationHistory(int) {}
  virtual void lowAction(string& description) { (void)description; }
  virtual void highAction(string& description) { (void)description; }

  // The hysteresis step for one reading.
  void check(long long value, string& description);
  // Mails the administrators through the master (no log lines appended); nothing without one.
  void tellAdministrator(string& subject, string& body);

  string name;   // "File System Size" or "Available Inodes"
  string units;  // "B" for sizes, empty for inodes
  long long value = 0;
  long long low;
  long long high;
  Master* master;
  long long lastValue;  // low + 1 until the first reading
  int state = 1;        // 1 above the low mark, 0 after the low action until the high action

 protected:
  // "<opening><description>\n<name><middle><mark>\nit is currently at <value>", the numbers
  // scaled with the units.
  string report(const char* opening, string& description, const char* middle, long long mark);
};

class NotifyThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void lowAction(string& description) override;
  void highAction(string& description) override;
};

class SuspendThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void setLogs(int on) override { logs = on & 1; }
  void setSavelogs(int on) override { savelogs = on & 1; }
  void setSchedd(int on) override { schedd = on & 1; }
  void setStartd(int on) override { startd = on & 1; }
  void setHistory(int on) override { history = on & 1; }
  void setReservationHistory(int on) override { reservationHistory = on & 1; }
  void lowAction(string& description) override;
  void highAction(string& description) override;

  // Which directories lie on the watched file system.
  unsigned char logs : 1 = 0;
  unsigned char savelogs : 1 = 0;
  unsigned char schedd : 1 = 0;
  unsigned char startd : 1 = 0;
  unsigned char history : 1 = 0;
  unsigned char reservationHistory : 1 = 0;

 private:
  // Both actions: the body lines of the set flags, the drains or resumes at once, then the
  // report logged and mailed, then the switches.
  void act(string& description, int resume);
};

class TerminateThreshhold : public Threshhold {
 public:
  using Threshhold::Threshhold;
  void lowAction(string& description) override;
};

class FileSystemMonitor {
 public:
  // Reads a file system's statistics: 0, or -1 with errno set. statfs64 unless a test replaced it.
  using StatfsFunction = int (*)(const char* path, struct statfs64* into);
  static StatfsFunction statfs_function;

  explicit FileSystemMonitor(string& dir);
  virtual ~FileSystemMonitor();

  // Appends the directory unless an equal text is there already.
  void addDir(string& dir);
  void addThreshhold(Threshhold* threshhold);
  // 1 when there is no directory or the statistics of the first were read, else 0 (errno kept).
  int refresh();
  virtual void check() = 0;

  // The same call on every threshold, in list order.
  void setLogs(int on);
  void setSavelogs(int on);
  void setSchedd(int on);
  void setStartd(int on);
  void setHistory(int on);
  void setReservationHistory(int on);

  Vector<string> dirs{0, 5};
  UiList<Threshhold> threshholds;
  string description;  // built at the first successful check
  struct statfs64 fsStat;

 protected:
  // Texts that differ between the two kinds.
  struct Kind {
    const char* check_signature;
    const char* reading_format;
    const char* units;
  };
  // The check of either kind: refresh, the description once, the reading logged and handed to
  // every threshold.
  void check_with(const Kind& kind, long long (*reading)(const struct statfs64&));
  // The setter with the value on every threshold, in list order.
  void for_each_threshhold(void (Threshhold::*setter)(int), int on);
};

class FileSystemSizeMonitor : public FileSystemMonitor {
 public:
  explicit FileSystemSizeMonitor(string& dir) : FileSystemMonitor(dir) {}
  void check() override;

  // The monitor of the list whose file system holds dir (dir added to it), else a new monitor
  // appended to the list; null when statfs fails.
  static FileSystemMonitor* create(string& dir, UiList<FileSystemMonitor>& list);
  // A new monitor for dir without looking for a shared one; null when statfs fails.
  static FileSystemMonitor* create(string& dir);
  // Free bytes: the free blocks (those kept for root included) times the block size in unsigned
  // 64 bits, clamped to the largest signed value.
  static long long reading(const struct statfs64& stats);
};

class FileSystemInodeMonitor : public FileSystemMonitor {
 public:
  static constexpr long kReiserMagic = 0x52654973;

  explicit FileSystemInodeMonitor(string& dir) : FileSystemMonitor(dir) {}
  void check() override;

  // As the size monitor's; also null for ReiserFS, which does not limit inodes.
  static FileSystemMonitor* create(string& dir, UiList<FileSystemMonitor>& list);
  static FileSystemMonitor* create(string& dir);
  // Free inodes, clamped to the largest signed value.
  static long long reading(const struct statfs64& stats);
};

class FileSystemIntervalTimer : public IntervalTimer {
 public:
  // Takes the list's monitors over (the list is emptied), runs one pass at once on this thread,
  // then every minutes.
  FileSystemIntervalTimer(UiList<FileSystemMonitor>& list, int minutes);
  // Stops the timer, waits for a pass in progress, frees the monitors.
  ~FileSystemIntervalTimer() override;

  void IntervalAction() override { work(); }
  // One pass: every monitor's check, first to last, without the control lock.
  void work();
  // Stops the timer, waits for a pass in progress and deletes the timer.
  void destroy();
  // The entry of the thread that disposes of a replaced timer.
  static void destroy(void* timer);

  int interval;                   // milliseconds
  FileSystemMonitor** monitors;  // owned, with the monitors
  int count;
};

#endif
