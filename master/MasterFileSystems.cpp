// The master's file-system monitor set-up: which working directories are watched, the size and
// inode monitor of each directory's file system with their thresholds, and the timer that
// replaces the previous one (FileSystemMonitor.h).
#include <cstring>
#include <string>

#include "FileSystemMonitor.h"
#include "Master.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/ScaledNumber.h"
#include "qm/Stanzas.h"
#include "qm/Thread.h"

namespace {

constexpr const char* kSignature = "void Master::start_fs_monitor()";

// One watched directory: its texts and the monitor setter that records it.
struct WatchedDirectory {
  const char* not_watched;  // null for the log directory, which is always taken
  // Used directly as a format with the directory as its one argument, so it must hold exactly one
  // %s.
  const char* first;
  const char* what;  // the object messages' ending
  // A pointer to member lets watch() flag the monitor for a directory without a branch for each
  // kind of directory.
  void (FileSystemMonitor::*setter)(int);
};

// The row order is shared with start_fs_monitor, which fills directories[] by the same index: log,
// savelogs, spool, execute, history, reservation history. Moving a row here alone would watch one
// directory under another's messages and setter.
const WatchedDirectory kDirectories[] = {
    {nullptr, "Initializing file system monitor for log directory: %s\n", "log files", &FileSystemMonitor::setLogs},
    {"savelogs is empty -- will not monitor\n", "Initializing file system monitor for savelogs directory: %s\n",
     "savelog files", &FileSystemMonitor::setSavelogs},
    {"Schedd not running here -- will not monitor spool\n", "Initializing file system monitor for spool directory: %s\n",
     "spool", &FileSystemMonitor::setSchedd},
    {"Startd not running here -- will not monitor execute directory\n",
     "Initializing file system monitor for execute directory: %s\n", "executable files", &FileSystemMonitor::setStartd},
    {"Accounting not enabled here -- will not monitor history file\n",
     "Initializing file system monitor for history directory: %s\n", "history directory",
     &FileSystemMonitor::setHistory},
    {"Reservation accounting not enabled here -- will not monitor reservation history file\n",
     "Initializing file system monitor for reservation history directory: %s\n", "reservation history directory",
     &FileSystemMonitor::setReservationHistory},
};
// Sizes both the array and the loop in start_fs_monitor. A new row with a not_watched text is
// skipped until code there fills its directory.
constexpr int kDirectoryCount = static_cast<int>(sizeof kDirectories / sizeof kDirectories[0]);

// The thresholds of one kind of monitor: name, units and the cluster's marks, terminate first.
struct MonitorKind {
  const char* name;
  const char* units;
  // Indexes into the cluster's marks, not the thresholds themselves; watch() reads fs_low and
  // fs_high with them.
  int terminate, suspend, notify;  // QmCluster::FsMark
  const char* object;              // "filesystem" or "inode"
  // Either appends a new monitor to the list or returns one already there; watch() tells the two
  // apart by the list's count.
  FileSystemMonitor* (*create)(string&, UiList<FileSystemMonitor>&);
};

const MonitorKind kSize = {"File System Size", "B", QmCluster::FS_SIZE_TERMINATE, QmCluster::FS_SIZE_SUSPEND,
                           QmCluster::FS_SIZE_NOTIFY, "filesystem", &FileSystemSizeMonitor::create};
const MonitorKind kInode = {"Available Inodes", "", QmCluster::FS_INODE_TERMINATE, QmCluster::FS_INODE_SUSPEND,
                            QmCluster::FS_INODE_NOTIFY, "inode", &FileSystemInodeMonitor::create};

// Finds or makes the monitor of one kind for dir; a new one gets its three thresholds.
void watch(Master* master, QmCluster& cluster, const MonitorKind& kind, const WatchedDirectory& watched, string& dir,
           UiList<FileSystemMonitor>& list) {
  int before = list.count();
  FileSystemMonitor* monitor = kind.create(dir, list);
  // Without a monitor this directory is passed over for this kind alone; the other kind and the
  // remaining directories are still tried.
  if (monitor == nullptr) return;
  if (list.count() == before) {
    (monitor->*watched.setter)(1);
    dprintfx(D_FULLDEBUG, 0, "Found existing %s object for %s\n", kind.object, watched.what);
    return;
  }
  // The marks pass through their scaled numbers, which give the configured values back exactly.
  auto mark = [&](int which, int high) {
    return static_cast<long long>(ScaledNumber(high ? cluster.fs_high(which) : cluster.fs_low(which), kind.units));
  };
  monitor->addThreshhold(new TerminateThreshhold(kind.name, kind.units, mark(kind.terminate, 0),
                                                 mark(kind.terminate, 1), master));
  monitor->addThreshhold(
      new SuspendThreshhold(kind.name, kind.units, mark(kind.suspend, 0), mark(kind.suspend, 1), master));
  monitor->addThreshhold(
      new NotifyThreshhold(kind.name, kind.units, mark(kind.notify, 0), mark(kind.notify, 1), master));
  (monitor->*watched.setter)(1);
  dprintfx(D_FULLDEBUG, 0, "Create %s object for %s\n", kind.object, watched.what);
}

}  // namespace

// Cuts a history file's path down to its directory: "/var/qm/history" gives "/var/qm/", and a bare
// "history" gives ".". An empty path stays empty, which start_fs_monitor takes as not watched.
string Master::history_directory(const string& path) {
  if (path.length() == 0) return string();
  const char* slash = strrchr(path.chars(), '/');
  if (slash == nullptr) return string(".");
  // The added 1 keeps the slash, so "/history" gives "/" and not an empty string.
  std::string directory(path.chars(), static_cast<size_t>(slash - path.chars()) + 1);
  return string(directory.c_str());
}

// May be called again after a configuration change. The previous timer is given up before the
// interval is tested, so an interval below 1 ends monitoring instead of leaving the former
// settings in force.
void Master::start_fs_monitor() {
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: Filesystem monitor cannot be started because cluster does not exist\n", kSignature);
    return;
  }
  if (fs_timer_ != nullptr) {
    // The thread start reports its own failure; the old timer then runs on.
    start_master_thread(&FileSystemIntervalTimer::destroy, fs_timer_, "FileSystemIntervalTimer::destroy");
    // Cleared before the early return below, so the member does not go on pointing at a timer
    // handed to the destroy thread.
    fs_timer_ = nullptr;
  }
  int minutes = cluster->fs_monitor_interval();
  if (minutes < 1) {
    dprintfx(D_FULLDEBUG, 0, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n",
             kSignature, minutes);
    return;
  }

  // These start out empty, and for rows 1 to 5 empty means not watched. A directory that is unset
  // and a daemon that does not run here therefore end in the same skip.
  string directories[kDirectoryCount];
  if (QmMachineStanza* stanza = local_stanza()) {
    int schedd_here = stanza->schedd_runs_here();
    int accounting = accountingFlags();
    directories[0] = stanza->log();
    // Only the value 1 turns this on; another nonzero value does not.
    if (cluster->savelogs() == 1) directories[1] = cluster->savelog_dir();
    if (schedd_here) directories[2] = stanza->spool();
    if (stanza->startd_runs_here()) directories[3] = stanza->execute();
    // Both history rows need the schedd here and their own accounting bit. Flags of 0x9 watch both
    // directories, 0x8 only the reservation one.
    if (schedd_here && (accounting & 0x1)) directories[4] = history_directory(stanza->history());
    if (schedd_here && (accounting & 0x8)) directories[5] = history_directory(stanza->reservation_history());
    stanza->rel_ref("Master::start_fs_monitor");
  }

  // Mark m keeps its low value at 2m and its high value at 2m + 1, so mark 2 is at 4 and 5. The
  // message below reads entries 0 to 11 by position and relies on the marks being numbered notify,
  // suspend, terminate, sizes before inodes. The array must outlive that call, which uses pointers
  // from chars().
  ScaledNumber marks[2 * QmCluster::FS_MARK_COUNT];
  for (int mark = 0; mark < QmCluster::FS_MARK_COUNT; ++mark) {
    // Marks numbered below FS_INODE_NOTIFY are sizes in bytes; the rest are plain counts without a
    // unit.
    const char* units = mark < QmCluster::FS_INODE_NOTIFY ? "B" : "";
    marks[2 * mark] = ScaledNumber(cluster->fs_low(mark), units);
    marks[2 * mark + 1] = ScaledNumber(cluster->fs_high(mark), units);
  }
  dprintfx(D_FULLDEBUG, 0,
           "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s bytes\n\tFilesystem "
           "Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = %s bytes to %s bytes "
           "\n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range = %s bytes to %s bytes "
           "\n\tInode Size Terminate range = %s bytes to %s bytes \n",
           kSignature, minutes, minutes == 1 ? "" : "s", marks[0].chars(), marks[1].chars(), marks[2].chars(),
           marks[3].chars(), marks[4].chars(), marks[5].chars(), marks[6].chars(), marks[7].chars(), marks[8].chars(),
           marks[9].chars(), marks[10].chars(), marks[11].chars());

  // The kinds stay in separate lists while monitors are made, so create is only given monitors of
  // its own kind and the count test in watch() stays exact. They are joined once the loop is done.
  UiList<FileSystemMonitor> size_monitors;
  UiList<FileSystemMonitor> inode_monitors;
  for (int i = 0; i < kDirectoryCount; ++i) {
    const WatchedDirectory& watched = kDirectories[i];
    if (watched.not_watched != nullptr && directories[i].length() == 0) {
      dprintfx(D_FULLDEBUG, 0, "%s", watched.not_watched);
      continue;
    }
    dprintfx(D_FULLDEBUG, 0, watched.first, directories[i].chars());
    watch(this, *cluster, kSize, watched, directories[i], size_monitors);
    watch(this, *cluster, kInode, watched, directories[i], inode_monitors);
  }
  size_monitors.insert_last(inode_monitors);
  fs_timer_ = new FileSystemIntervalTimer(size_monitors, minutes);
}
