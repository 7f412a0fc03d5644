// The file-system monitors, their thresholds and the timer (FileSystemMonitor.h).
#include "FileSystemMonitor.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "Master.h"
#include "qm/Log.h"
#include "qm/ScaledNumber.h"
#include "qm/Thread.h"

namespace {

// Turns statfs readings of free space and free inodes into actions: mail, the stopping and
// resuming of logs, daemons and accounting, or a shutdown. The create functions find or make a
// monitor through find_or_make; the timer's work() then has each monitor refresh its statistics,
// reduce them to one signed number and hand that to its thresholds. A threshold weighs the number
// against its state and the previous reading, so it acts on a crossing and not on every pass. The
// timer's constructor empties the list it is given and runs the first pass, so monitors need their
// thresholds before that.
int system_statfs(const char* path, struct statfs64* into) { return statfs64(path, into); }

// The thresholds compare signed numbers, and a plain cast of a value above LLONG_MAX would come
// out negative and look like a full file system. So 2^63 becomes LLONG_MAX, while 4096 passes
// unchanged.
long long clamp_to_signed(unsigned long long value) {
  return value > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(value);
}

// What create() says and makes for each kind.
struct CreateTexts {
  const char* signature;
  const char* locate_failed;
  const char* id_line;
  const char* creating;
  // Besides refusing ReiserFS, this flag selects the argument list of id_line: when it is set, the
  // file-system type is passed as a fifth argument, so the format must have a place for it.
  int refuse_reiser;
};

const CreateTexts kSizeCreate = {
    "static FileSystemMonitor* FileSystemSizeMonitor::create(String&, UiList<FileSystemMonitor>&)",
    "%s: statfs failed trying to locate a FileSystemSizeMonitor for %s.\nError was %s\n",
    "%s: FileSystem id for %s is %x-%x\n", "%s: creating new FileSystemSizeMonitor\n", 0};
const CreateTexts kInodeCreate = {
    "static FileSystemMonitor* FileSystemInodeMonitor::create(String&, UiList<FileSystemMonitor>&)",
    "%s: statfs failed trying to locate a FileSystemInodeMonitor for %s.\nError was %s\n",
    "%s: FileSystem id for %s is %x-%x.  Type is %x\n", "%s: creating new FileSystemInodeMonitor\n", 1};

// Finds the monitor of list (when given) on dir's file system, or makes one of class Monitor.
template <class Monitor>
FileSystemMonitor* find_or_make(const CreateTexts& texts, string& dir, UiList<FileSystemMonitor>* list) {
  struct statfs64 stats;
  if (FileSystemMonitor::statfs_function(dir.chars(), &stats) != 0) {
    // Copied first, because the calls that build and write the log line may change errno.
    int error = errno;
    dprintfx(D_ALWAYS, 0, texts.locate_failed, texts.signature, dir.chars(), strerror(error));
    return nullptr;
  }
  // The caller gets null here just as after a failed statfs; only the log tells the two apart.
  if (texts.refuse_reiser && stats.f_type == FileSystemInodeMonitor::kReiserMagic) {
    dprintfx(D_ALWAYS, 0,
             "Inode monitoring will not be performed on %1$s because it is a Reiser Filesystem which does not limit "
             "the number of inodes.\n",
             dir.chars());
    return nullptr;
  }
  unsigned int first = static_cast<unsigned int>(stats.f_fsid.__val[0]);
  unsigned int second = static_cast<unsigned int>(stats.f_fsid.__val[1]);
  if (texts.refuse_reiser) {
    dprintfx(D_FULLDEBUG, 0, texts.id_line, texts.signature, dir.chars(), first, second,
             static_cast<unsigned int>(stats.f_type));
  } else {
    dprintfx(D_FULLDEBUG, 0, texts.id_line, texts.signature, dir.chars(), first, second);
  }
  if (list != nullptr) {
    UiList<FileSystemMonitor>::cursor_t cursor = nullptr;
    while (FileSystemMonitor* monitor = list->next(cursor)) {
      // Two directories on one file system have equal ids, so they end up in one monitor and the
      // statistics are read once for both.
      if (monitor->fsStat.f_fsid == stats.f_fsid) {
        monitor->addDir(dir);
        return monitor;
      }
    }
  }
  dprintfx(D_FULLDEBUG, 0, texts.creating, texts.signature);
  // The constructor reads the statistics again into the monitor's own fsStat, which is what later
  // searches of the list compare ids with.
  Monitor* made = new Monitor(dir);
  // Without a list the returned pointer is the only one to the new monitor.
  if (list != nullptr) list->insert_last(made);
  return made;
}

}  // namespace

bool operator==(__fsid_t& left, __fsid_t& right) {
  return left.__val[0] == right.__val[0] && left.__val[1] == right.__val[1];
}

// --- Thresholds -----------------------------------------------------------------------------------

Threshhold::Threshhold(const char* name, const char* units, long long low, long long high, Master* master)
    : name(name), units(units), low(low), high(high), master(master), lastValue(low + (low < LLONG_MAX ? 1 : 0)) {}

// An action needs both the right state and a crossing. With low 100 and high 200 the start is
// state 1 and lastValue 101: a first reading of 50 runs lowAction, 150 then changes nothing, and
// 250 runs highAction and restores state 1.
void Threshhold::check(long long reading, string& description) {
  // Stored before any action runs, because report() prints this field as the current reading.
  value = reading;
  if (state == 1) {
    if (lastValue >= low && reading < low) {
      lowAction(description);
      state = 0;
    }
  } else if (state == 0) {
    if (lastValue <= high && reading > high) {
      highAction(description);
      state = 1;
    }
  }
  // Kept for every reading, with or without an action, as the next call's starting point for a
  // crossing.
  lastValue = reading;
}

void Threshhold::tellAdministrator(string& subject, string& body) {
  if (master != nullptr) master->mail_to_admin(subject.chars(), body.chars(), 0);
}

// The current number comes from the value field and not from an argument, so the text is right
// only when called from an action that check() started.
string Threshhold::report(const char* opening, string& description, const char* middle, long long mark) {
  ScaledNumber scaled_mark(mark, units.chars());
  ScaledNumber scaled_value(value, units.chars());
  string body = opening;
  body += description;
  body += "\n";
  body += name;
  body += middle;
  body += scaled_mark.chars();
  body += "\nit is currently at ";
  body += scaled_value.chars();
  return body;
}

// Logs the body (D_ALWAYS) and mails it.
static void log_and_mail(Threshhold& threshhold, const char* subject, string& body) {
  // The body is an argument and not the format, since directory names in it may contain a percent
  // sign.
  dprintfx(D_ALWAYS, 0, "%s\n", body.chars());
  string title = subject;
  threshhold.tellAdministrator(title, body);
}

void NotifyThreshhold::lowAction(string& description) {
  string body = report("", description, " has fallen below the specified lower Notify threshhold of ", low);
  // The subject carries the threshold's own name, for example "File System Size Low"; the recovery
  // mail has a fixed subject instead.
  string subject = name + " Low";
  log_and_mail(*this, subject.chars(), body);
}

void NotifyThreshhold::highAction(string& description) {
  string body =
      report("", description, " has recovered and is now above specified upper Notify threshhold of ", high);
  log_and_mail(*this, "Filesystem Space recovered", body);
}

void SuspendThreshhold::lowAction(string& description) { act(description, 0); }

void SuspendThreshhold::highAction(string& description) { act(description, 1); }

// The daemon commands are sent while the body is being put together, so the mail goes out after
// the drains or resumes were requested. Without a master the text is still built and logged, but
// nothing is switched.
void SuspendThreshhold::act(string& description, int resume) {
  string body = resume ? report("", description, " has risen above the upper Suspend threshhold of ", high)
                       : report("", description, " has fallen below the specified lower Suspend threshhold of ", low);
  const int on = resume ? 1 : 0;
  if (logs) body += resume ? "\nQuarrymill logs are being resumed" : "\nQuarrymill logs are being stopped";
  if (savelogs) body += resume ? "\nQuarrymill savelogs are being resumed" : "\nQuarrymill savelogs are being stopped";
  // Schedd target 1, start daemon 2.
  for (int target : {1, 2}) {
    if (!(target == 1 ? schedd : startd)) continue;
    body += target == 1 ? "\nSchedd is being " : "\nStartd is being ";
    body += resume ? "resumed" : "drained";
    if (master == nullptr) continue;
    if (resume) master->sendResumeCommand(target);
    else master->sendDrainCommand(target);
  }
  if (history) body += resume ? "\nAccounting is being turned on" : "\nAccounting is being turned off";
  if (reservationHistory) {
    body += resume ? "\nReservation accounting is being turned on" : "\nReservation accounting is being turned off";
  }
  // Must stay ahead of the switches below: on a suspend, enableLogs(0) would otherwise stop the
  // log before the reason was written to it.
  log_and_mail(*this, resume ? "Quarrymill resumed" : "Quarrymill suspended", body);
  if (master == nullptr) return;
  if (logs) master->enableLogs(on);
  if (savelogs) master->enableSavelogs(on);
  if (history) master->enableAccounting(on);
  if (reservationHistory) master->enableReservationAccounting(on);
}

// There is no highAction override, so a later recovery only puts the state back to 1.
void TerminateThreshhold::lowAction(string& description) {
  string body = report("Quarrymill is being terminated because ", description,
                       " has fallen below the specified lower Terminate threshhold of ", low);
  // The reason reaches the log even while the logs are stopped.
  int previous = master != nullptr ? master->enableLogs(1) : 1;
  dprintfx(D_ALWAYS, 0, "%s\n", body.chars());
  // Puts back the setting that was found, so logs that a suspend had stopped do not stay on
  // because of this one line.
  if (master != nullptr) master->enableLogs(previous);
  string subject = "Quarrymill terminated";
  tellAdministrator(subject, body);
  // A shutdown that a failure asks for ends with status 1.
  if (master != nullptr) master->sigShutdown(1);
}

// --- Monitors ------------------------------------------------------------------------------------

FileSystemMonitor::StatfsFunction FileSystemMonitor::statfs_function = system_statfs;

FileSystemMonitor::FileSystemMonitor(string& dir) {
  dirs.insert(dir);
  // Cleared first so that no field is indeterminate if the read below fails; its result is not
  // looked at here.
  memset(&fsStat, 0, sizeof fsStat);
  statfs_function(dir.chars(), &fsStat);
}

FileSystemMonitor::~FileSystemMonitor() {
  while (Threshhold* threshhold = threshholds.delete_first()) delete threshhold;
}

// The comparison is on the text alone, so "/var/q" and "/var/q/" count as two directories.
void FileSystemMonitor::addDir(string& dir) {
  for (int i = 0; i < dirs.size(); ++i) {
    if (strcmp(dirs[i].chars(), dir.chars()) == 0) return;
  }
  dirs.insert(dir);
}

// The monitor's destructor deletes the threshold, so it must come from new and be added to one
// monitor only.
void FileSystemMonitor::addThreshhold(Threshhold* threshhold) { threshholds.insert_last(threshhold); }

// One directory is enough, since the others were added for having the same file-system id. With
// none, the statistics stay as they were and the call still reports success.
int FileSystemMonitor::refresh() {
  if (dirs.size() == 0) return 1;
  return statfs_function(dirs[0].chars(), &fsStat) == 0 ? 1 : 0;
}

// A call through a pointer to member is still virtual: &Threshhold::setLogs reaches
// SuspendThreshhold's override and does nothing on the other kinds. The overrides keep only the
// lowest bit, so pass 0 or 1.
void FileSystemMonitor::for_each_threshhold(void (Threshhold::*setter)(int), int on) {
  UiList<Threshhold>::cursor_t cursor = nullptr;
  while (Threshhold* threshhold = threshholds.next(cursor)) (threshhold->*setter)(on);
}

void FileSystemMonitor::setLogs(int on) { for_each_threshhold(&Threshhold::setLogs, on); }
void FileSystemMonitor::setSavelogs(int on) { for_each_threshhold(&Threshhold::setSavelogs, on); }
void FileSystemMonitor::setSchedd(int on) { for_each_threshhold(&Threshhold::setSchedd, on); }
void FileSystemMonitor::setStartd(int on) { for_each_threshhold(&Threshhold::setStartd, on); }
void FileSystemMonitor::setHistory(int on) { for_each_threshhold(&Threshhold::setHistory, on); }
void FileSystemMonitor::setReservationHistory(int on) { for_each_threshhold(&Threshhold::setReservationHistory, on); }

void FileSystemMonitor::check_with(const Kind& kind, long long (*reading_of)(const struct statfs64&)) {
  // A failed read leaves the thresholds untouched, so a passing statfs error is not taken for a
  // drop to zero.
  if (refresh() != 1) {
    int error = errno;
    dprintfx(D_ALWAYS, 0, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
             kind.check_signature, dirs.size() > 0 ? dirs[0].chars() : "", strerror(error));
    return;
  }
  // Built once, so a directory added after the first successful check does not show in later
  // reports. Two directories give a second line such as "Directory(ies) =/var/a, /var/b".
  if (description.length() == 0) {
    string text;
    dprintfToBuf(text, D_NOHEADER, "Filesystem ID = %x %x\nDirectory(ies) =",
                 static_cast<unsigned int>(fsStat.f_fsid.__val[0]), static_cast<unsigned int>(fsStat.f_fsid.__val[1]));
    for (int i = 0; i < dirs.size(); ++i) {
      if (i > 0) text += ", ";
      text += dirs[i];
    }
    description = text;
  }
  long long reading = reading_of(fsStat);
  ScaledNumber scaled(reading, kind.units);
  dprintfx(D_FULLDEBUG, 0, kind.reading_format, kind.check_signature, description.chars(), scaled.chars());
  // The thresholds all get the same reading, so a steep drop can set off several of them in one
  // pass.
  UiList<Threshhold>::cursor_t cursor = nullptr;
  while (Threshhold* threshhold = threshholds.next(cursor)) threshhold->check(reading, description);
}

long long FileSystemSizeMonitor::reading(const struct statfs64& stats) {
  unsigned long long blocks = stats.f_bfree;
  // f_bsize is signed; a negative size cast straight to unsigned would become huge, so anything
  // not above 0 counts as 0. With 1000 free blocks of 4096 the result is 4096000.
  unsigned long long block_size = stats.f_bsize > 0 ? static_cast<unsigned long long>(stats.f_bsize) : 0;
  unsigned long long bytes = 0;
  // A product that does not fit unsigned 64 bits is also above the signed limit, so the clamped
  // value is the right answer here too.
  if (__builtin_mul_overflow(blocks, block_size, &bytes)) return LLONG_MAX;
  return clamp_to_signed(bytes);
}

long long FileSystemInodeMonitor::reading(const struct statfs64& stats) { return clamp_to_signed(stats.f_ffree); }

void FileSystemSizeMonitor::check() {
  static const Kind kind = {"virtual void FileSystemSizeMonitor::check()", "%s: FileSystemMonitor for %s is %s bytes\n",
                            "B"};
  check_with(kind, reading);
}

void FileSystemInodeMonitor::check() {
  static const Kind kind = {"virtual void FileSystemInodeMonitor::check()", "%s: FileSystemMonitor for %s is %s\n", ""};
  check_with(kind, reading);
}

FileSystemMonitor* FileSystemSizeMonitor::create(string& dir, UiList<FileSystemMonitor>& list) {
  return find_or_make<FileSystemSizeMonitor>(kSizeCreate, dir, &list);
}

FileSystemMonitor* FileSystemSizeMonitor::create(string& dir) {
  return find_or_make<FileSystemSizeMonitor>(kSizeCreate, dir, nullptr);
}

FileSystemMonitor* FileSystemInodeMonitor::create(string& dir, UiList<FileSystemMonitor>& list) {
  return find_or_make<FileSystemInodeMonitor>(kInodeCreate, dir, &list);
}

FileSystemMonitor* FileSystemInodeMonitor::create(string& dir) {
  return find_or_make<FileSystemInodeMonitor>(kInodeCreate, dir, nullptr);
}

// --- The timer -----------------------------------------------------------------------------------

FileSystemIntervalTimer::FileSystemIntervalTimer(UiList<FileSystemMonitor>& list, int minutes)
    : interval(minutes > INT_MAX / 60000 ? INT_MAX : minutes * 60000), monitors(nullptr), count(list.count()) {
  // count was taken in the initializer, before the loop empties the list. An empty list leaves the
  // array null, which the loops and delete[] accept.
  if (count > 0) monitors = new FileSystemMonitor*[count];
  for (int i = 0; i < count; ++i) monitors[i] = list.delete_first();
  // Runs before the timer is armed, so this first pass cannot overlap one on the timer's thread.
  work();
  // The initializer caps the product: INT_MAX / 60000 is 35791, so 35792 minutes or more become
  // INT_MAX milliseconds instead of overflowing.
  update_interval(interval);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() {
  // Interval 0 stops new passes and the wait lets a running one end; only then may the monitors
  // go, since work() uses them without a lock.
  update_interval(0);
  wait_till_inactive();
  for (int i = 0; i < count; ++i) delete monitors[i];
  delete[] monitors;
}

void FileSystemIntervalTimer::work() {
  // Given up for the pass and taken back only by a caller that held it (the timer's own thread
  // runs its actions without it).
  int held = Thread::holdsControl();
  Thread::loseControl();
  // A statfs call can block for long, for example on a network file system, and must not hold up
  // the threads that need the control lock.
  for (int i = 0; i < count; ++i) monitors[i]->check();
  if (held) Thread::gainControl();
}

// The timer must come from new, and the caller must not touch it afterwards. The destructor stops
// and waits once more, by then on an idle timer.
void FileSystemIntervalTimer::destroy() {
  update_interval(0);
  wait_till_inactive();
  delete this;
}

// The pointer must have been made from a FileSystemIntervalTimer*, because the cast back from
// void* adjusts nothing.
void FileSystemIntervalTimer::destroy(void* timer) {
  // The disposal holds nothing while it waits: neither the control lock nor the configuration,
  // which the next reconfiguration may be waiting to write.
  BlockingSection holding_nothing;
  static_cast<FileSystemIntervalTimer*>(timer)->destroy();
}
