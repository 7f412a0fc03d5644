/*
 * Takes a snapshot of the machine's processes from their stat files and adds up the processor time
 * and fault counts of a starter and of the processes below it. walk_tree comes first: GetProcInfo
 * fills the procs array, then one entry per record is set up between start and cursor.
 * collect_job_usage works on that snapshot, keeps the starter's own usage apart from the job's,
 * and has scan_tree add the descendants. Entries point into procs instead of copying it, so usage
 * must be collected before the next walk refills the array. freeNodes releases the usage blocks
 * but leaves the entries in place.
 */
#include "ProcessTable.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Startd.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Status.h"
#include "qm/Thread.h"

// Clock ticks per second, the unit of the processor times in a stat file. ticks_to_time falls back
// to 100 if this is zero or negative.
long QM_CLK_TCK = 100;

// --- ProcessTableEntry ------------------------------------------------------------------------------

void ProcessTableEntry::clear() {
  pid = 0;
  ppid = 0;
  uid = 0;
  procName[0] = '\0';
  userName[0] = '\0';
  // The record belongs to the table's procs array, so the pointer is dropped here, not freed.
  raw = nullptr;
  free_node();
}

// Nulling both pointers lets this run repeatedly on one entry: get_usage calls it before each
// allocation, and clear and freeNodes call it again later.
void ProcessTableEntry::free_node() {
  free(usage);
  free(childUsage);
  usage = nullptr;
  childUsage = nullptr;
}

// Must run before GetProcName, which tests the pid set here.
int ProcessTableEntry::GetStatus(ProcInfo* record) {
  pid = record->pid;
  ppid = static_cast<unsigned int>(record->ppid);
  return 1;
}

void ProcessTableEntry::GetProcName(ProcInfo* record) {
  uid = static_cast<unsigned int>(record->uid);
  // Kept for SetProcName just below and for get_usage later; it stays valid until GetProcInfo
  // refills or moves the array.
  raw = record;
  snprintf(userName, sizeof userName, "%s", idtouser(uid));
  if (record->state == 'Z') {
    snprintf(procName, sizeof procName, "%s", "*zombie*");
  } else if (pid != 0) {
    SetProcName();
  } else {
    snprintf(procName, sizeof procName, "%s", "*kernel*");
  }
}

void ProcessTableEntry::SetProcName() {
  // setFieldsFromStat cuts the command to one byte less than comm and terminates it, so length
  // stays below sizeof comm and the terminator written below needs no extra byte.
  size_t length = strnlen(raw->comm, sizeof raw->comm);
  memcpy(procName, raw->comm, length);
  procName[length] = '\0';
}

namespace {

constexpr int kUserCacheSize = 10;

// Names already looked up, newest first; only the first count slots are in use. A hit does not
// move its slot, so names leave in the order they came in, however often they are used.
struct UserCache {
  bool started = false;
  unsigned int ownUid = 0;
  std::string ownName;
  int count = 0;
  unsigned int uids[kUserCacheSize] = {};
  std::string names[kUserCacheSize];
};

// One cache serves the whole process, whichever table asks.
UserCache& user_cache() {
  static UserCache cache;
  return cache;
}

// The password database's name of the uid (a 128-byte buffer, as the cache's names are short).
bool password_name(unsigned int uid, std::string& name) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[128];
  // A uid without an entry gives a zero return with found null, so both have to be tested.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  // The found strings lie in the local buffer, so the name is copied before it goes out of scope.
  name = found->pw_name;
  return true;
}

}  // namespace

// The returned pointer may lead into the cache, where a later insertion shifts the names;
// GetProcName therefore copies the text at once.
const char* ProcessTableEntry::idtouser(unsigned int id) {
  UserCache& cache = user_cache();
  if (!cache.started) {
    cache.started = true;
    cache.count = 0;
    cache.ownUid = static_cast<unsigned int>(getuid());
    if (!password_name(cache.ownUid, cache.ownName)) {
      cache.ownName.clear();
      return "";
    }
  }
  if (id == 0) return "root";
  if (id == 1) return "init";
  if (id == 2) return "swapper";
  if (id == cache.ownUid && !cache.ownName.empty()) return cache.ownName.c_str();
  if (MarbekUid >= 0 && id == static_cast<unsigned int>(MarbekUid)) return MarbekUidName.chars();
  for (int i = 0; i < cache.count; ++i) {
    if (cache.uids[i] == id) return cache.names[i].c_str();
  }
  std::string name;
  // A failed lookup is not remembered, so the next process with that uid asks the password
  // database again.
  if (!password_name(id, name)) return "";
  // The newest name goes to the front; the oldest drops out of a full cache.
  int last = cache.count < kUserCacheSize ? cache.count++ : kUserCacheSize - 1;
  // With 3 names cached, last is 3 and slots 2, 1, 0 move to 3, 2, 1. With 10 cached, last is 9
  // and the swaps carry the old slot 9 down to slot 0, where it is overwritten below.
  for (int i = last; i > 0; --i) {
    cache.uids[i] = cache.uids[i - 1];
    cache.names[i].swap(cache.names[i - 1]);
  }
  cache.uids[0] = id;
  cache.names[0] = name;
  return cache.names[0].c_str();
}

namespace {

void ticks_to_time(int ticks, int& seconds, int& micro) {
  // At 100 ticks a second, 250 ticks give 2 seconds and 50 * 10000 = 500000 microseconds. The
  // remainder is less than tick, so the microseconds stay below one million.
  long tick = QM_CLK_TCK > 0 ? QM_CLK_TCK : 100;
  seconds = static_cast<int>(ticks / tick);
  micro = static_cast<int>((ticks % tick) * (1000000 / tick));
}

}  // namespace

// Needs raw, hence a finished GetProcName. On 0 both blocks exist; on -1 both are null, so callers
// must not read them.
int ProcessTableEntry::get_usage() {
  free_node();
  usage = static_cast<RusageBlock*>(calloc(1, sizeof(RusageBlock)));
  childUsage = static_cast<RusageBlock*>(calloc(1, sizeof(RusageBlock)));
  if (usage == nullptr || childUsage == nullptr) {
    dprintfx(D_ALWAYS, 0, "WALK_TREE: Unable to malloc %d bytes for rusage64 structure\n",
             static_cast<int>(sizeof(RusageBlock)));
    free_node();
    return -1;
  }
  // The entry's own time goes to usage; the c-prefixed counters, which cover children that ended
  // and were waited for, go to childUsage.
  ticks_to_time(raw->utime, usage->utime_sec, usage->utime_usec);
  ticks_to_time(raw->stime, usage->stime_sec, usage->stime_usec);
  usage->minflt = static_cast<long long>(raw->minflt);
  usage->majflt = static_cast<long long>(raw->majflt);
  usage->nswap = static_cast<long long>(raw->nswap);
  ticks_to_time(raw->cutime, childUsage->utime_sec, childUsage->utime_usec);
  ticks_to_time(raw->cstime, childUsage->stime_sec, childUsage->stime_usec);
  childUsage->minflt = static_cast<long long>(raw->cminflt);
  childUsage->majflt = static_cast<long long>(raw->cmajflt);
  childUsage->nswap = static_cast<long long>(raw->cnswap);
  return 0;
}

// --- ProcessTable ------------------------------------------------------------------------------------

ProcessTable::ProcessTable(const std::string& root) : Semaphore(1, 0), root_(root) {
  entries = new ProcessTableEntry[numEntries];
  start = entries;
  endEntry = entries + numEntries;
  // cursor equal to start means an empty table, so scan_tree and freeNodes have nothing to visit
  // before the first walk.
  cursor = entries;
  // A failed allocation is only recorded here; walk_tree then returns 0 without reading.
  initialized = Initialize();
}

ProcessTable::~ProcessTable() {
  // procs comes from calloc and realloc, entries from new[], so each needs its own kind of
  // release.
  free(procs);
  delete[] entries;
}

int ProcessTable::Initialize() {
  size_t bytes = sizeof(ProcInfo) * static_cast<size_t>(procCapacity);
  procs = static_cast<ProcInfo*>(calloc(static_cast<size_t>(procCapacity), sizeof(ProcInfo)));
  if (procs == nullptr) {
    dprintfx(D_ALWAYS, 0, "WALK_TREE: Unable to malloc %d bytes for ProcInfo array\n", static_cast<int>(bytes));
    return 0;
  }
  return 1;
}

namespace {

// The text after the command of a stat line (after its last ")"), or null.
const char* after_command(const char* text) {
  // The command may itself hold blanks and brackets: in "12 (a) b) S 1" the first ")" would cut
  // the name short, while the last one really ends it.
  const char* close = strrchr(text, ')');
  return close != nullptr ? close + 1 : nullptr;
}

// The blank-separated words of text up to its newline.
int count_words(const char* text) {
  int words = 0;
  bool in_word = false;
  for (const char* c = text; *c != '\0' && *c != '\n'; ++c) {
    if (*c == ' ') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

}  // namespace

// "7 (my prog) S 1" counts as 2 + 2 = 4 fields, although it has five blank-separated words. Text
// without a bracketed command is counted word by word.
int ProcessTable::countStatFields(const char* text) {
  const char* rest = after_command(text);
  if (rest == nullptr || strchr(text, '(') == nullptr) return count_words(text);
  // The pid and the command, then the fields after the command.
  return 2 + count_words(rest);
}

// Fields that the text lacks are left untouched, so the caller passes a zeroed record.
void ProcessTable::setFieldsFromStat(ProcInfo* record, const char* text) {
  sscanf(text, "%d", &record->pid);
  const char* open = strchr(text, '(');
  const char* close = after_command(text);
  // The last test turns away text whose last ")" stands before its first "(", which would make the
  // length below negative.
  if (open == nullptr || close == nullptr || close - 1 < open) return;
  // In "42 (bash) S" the brackets are at 3 and 8 and close is at 9, so the length is 8 - 4 = 4.
  size_t length = static_cast<size_t>(close - 1 - (open + 1));
  if (length > sizeof record->comm - 1) length = sizeof record->comm - 1;
  memcpy(record->comm, open + 1, length);
  record->comm[length] = '\0';
  // The fields after the command, numbered on from 2.
  int field = 2;
  const char* c = close;
  while (*c != '\0' && *c != '\n') {
    if (*c == ' ') {
      ++c;
      continue;
    }
    // Counting starts at 0 with the pid and 1 with the command, so each case is one less than the
    // field's number in the proc manual page: the parent pid, field 4 there, is case 3.
    switch (field) {
      case 2:
        sscanf(c, "%c", &record->state);
        break;
      case 3:
        sscanf(c, "%d", &record->ppid);
        break;
      case 8:
        sscanf(c, "%u", &record->flags);
        break;
      case 9:
        sscanf(c, "%lu", &record->minflt);
        break;
      case 11:
        sscanf(c, "%lu", &record->majflt);
        break;
      case 13:
        sscanf(c, "%d", &record->utime);
        break;
      case 14:
        sscanf(c, "%d", &record->stime);
        break;
      case 15:
        sscanf(c, "%d", &record->cutime);
        break;
      case 16:
        sscanf(c, "%d", &record->cstime);
        break;
      case 35:
        sscanf(c, "%lu", &record->nswap);
        // No later field is wanted, so the rest of the line is not scanned.
        return;
      default:
        break;
    }
    while (*c != '\0' && *c != '\n' && *c != ' ') ++c;
    ++field;
  }
}

namespace {

// A process that ended while the directory was read.
bool vanished(int error) { return error == ENOENT || error == ESRCH; }

}  // namespace

// The reading touches only the table's own records (the caller holds the table's lock), and it
// reads a file per process of the machine: it runs without the control lock, so the daemon's
// transactions (the starters' reports among them) go on meanwhile.
int ProcessTable::GetProcInfo() {
  BlockingSection reading;
  numProcs = 0;
  DIR* directory = opendir(root_.c_str());
  if (directory == nullptr) {
    dprintfx(D_ALWAYS, 0, "Cannot open %s directory.\n", root_.c_str());
    return 0;
  }
  int ok = 1;
  while (struct dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    // Accepts names such as "17" and ".17"; "self", "." and ".." are passed over.
    if (!isdigit(static_cast<unsigned char>(name[0])) &&
        !(name[0] == '.' && isdigit(static_cast<unsigned char>(name[1])))) {
      continue;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/%s/stat", root_.c_str(), name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (vanished(errno)) continue;
      dprintfx(D_ALWAYS, 0, "Cannot open %s file.\n", path);
      // Apart from a process that has ended, one unreadable file fails the whole snapshot, since a
      // gap could cut descendants off from their starter.
      ok = 0;
      break;
    }
    char text[1024];
    ssize_t got = read(fd, text, sizeof text - 1);
    // Saved before close, which may change errno.
    int read_error = errno;
    close(fd);
    // A process can also end between the open and the read.
    if (got < 0 && vanished(read_error)) continue;
    if (got <= 0) {
      dprintfx(D_ALWAYS, 0, "Unable to read the %s file.\n", path);
      ok = 0;
      break;
    }
    text[got] = '\0';
    int fields = countStatFields(text);
    if (fields < kStatFields) {
      dprintfx(D_ALWAYS, 0, "Error: file %s has only %d item(s) instead of %d.\n", path, fields, kStatFields);
      ok = 0;
      break;
    }
    if (numProcs >= procCapacity) {
      int capacity = numProcs + kRecordGrowth;
      size_t bytes = sizeof(ProcInfo) * static_cast<size_t>(capacity);
      // Held in a separate pointer because a failed realloc leaves the old array allocated, and
      // procs must still lead to it.
      auto* grown = static_cast<ProcInfo*>(realloc(procs, bytes));
      if (grown == nullptr) {
        dprintfx(D_ALWAYS, 0, "GetProcInfo: Unable to malloc %d bytes for ProcInfo array\n", static_cast<int>(bytes));
        ok = 0;
        break;
      }
      memset(grown + procCapacity, 0, sizeof(ProcInfo) * static_cast<size_t>(capacity - procCapacity));
      procs = grown;
      procCapacity = capacity;
    }
    ProcInfo* record = procs + numProcs;
    // The slot may still hold a process from an earlier walk, and setFieldsFromStat does not write
    // every member.
    memset(record, 0, sizeof *record);
    setFieldsFromStat(record, text);
    ++numProcs;
  }
  closedir(directory);
  return ok;
}

int ProcessTable::walk_tree() {
  dprintfx(D_FULLDEBUG, 0, "WALK_TREE: (uid, euid) before open kernel files: (%d, %d)\n", static_cast<int>(getuid()),
           static_cast<int>(geteuid()));
  if (!initialized || !GetProcInfo()) return 0;
  // Also frees the usage blocks of the last collection, before the array that holds their pointers
  // may be deleted.
  for (int i = 0; i < numEntries; ++i) entries[i].clear();
  // For 100 processes an array of 101 to 200 entries is kept; a smaller or larger one is replaced
  // by one of 101. This spares an allocation on most small changes and still gives memory back
  // after a peak.
  if (numEntries < numProcs + 1 || numEntries > 2 * numProcs) {
    delete[] entries;
    numEntries = numProcs + 1;
    entries = new ProcessTableEntry[numEntries];
    endEntry = entries + numEntries;
  }
  dprintfx(D_FULLDEBUG, 0, "NumProcs = %d,  MAX_PROCS = %d, size = %d\n", numProcs, kInitialRecords, numEntries);
  start = entries;
  cursor = entries;
  // The entries take their record pointers only now, when procs has stopped growing and can no
  // longer move in this walk. cursor ends just past the last filled entry.
  for (int i = 0; i < numProcs; ++i) {
    cursor->GetStatus(procs + i);
    cursor->GetProcName(procs + i);
    ++cursor;
  }
  dprintfx(D_FULLDEBUG, 0, "WALK_TREE: (uid, euid) after open kernel files: (%d, %d)\n", static_cast<int>(getuid()),
           static_cast<int>(geteuid()));
  return 1;
}

namespace {

void scale(RusageBlock* block) {
  if (Startd* daemon = Startd::theStartd) daemon->cpuscaleRusage(block);
}

// Both usage blocks must exist, so it is called only after get_usage returned 0. The heading's
// text is not printed; null merely selects the starter's wording.
void log_usage(const char* heading, const ProcessTableEntry& entry) {
  if (!dprintf_flag_is_set(D_FULLDEBUG, 0)) return;
  const RusageBlock& own = *entry.usage;
  const RusageBlock& children = *entry.childUsage;
  if (heading == nullptr) {
    dprintfx(D_FULLDEBUG, 0,
             "STARTD: starter usage before scaling: PID %d, NAME %s\n proc stime = %d.%06d, utime = %d.%06d\n term "
             "chldrn stime = %d.%06d, utime = %d.%06d\n",
             entry.pid, entry.procName, own.stime_sec, own.stime_usec, own.utime_sec, own.utime_usec,
             children.stime_sec, children.stime_usec, children.utime_sec, children.utime_usec);
    return;
  }
  dprintfx(D_FULLDEBUG, 0,
           "STARTD: active starter child usage before scaling for PID %d, PPID %d, NAME %s\n proc stime = %d.%06d, "
           "utime = %d.%06d\n term chldrn stime = %d.%06d, utime = %d.%06d\n",
           entry.pid, static_cast<int>(entry.ppid), entry.procName, own.stime_sec, own.stime_usec, own.utime_sec,
           own.utime_usec, children.stime_sec, children.stime_usec, children.utime_sec, children.utime_usec);
}

// The detail line of a block that update_rusage refused.
void log_invalid(const char* prefix, const char* pointer_label, const char* utime_label, const char* stime_label,
                 int pid, const RusageBlock* block) {
  // Cut to 32 bits to match the %x in the format, so a 64-bit address is logged only in its low
  // half.
  unsigned int address = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(block));
  int utime_sec = block != nullptr ? block->utime_sec : 0, utime_usec = block != nullptr ? block->utime_usec : 0;
  int stime_sec = block != nullptr ? block->stime_sec : 0, stime_usec = block != nullptr ? block->stime_usec : 0;
  // The prefix becomes part of the format string, so it must not contain a percent sign.
  std::string format = std::string(prefix) + "%s%d %s%x\n  %s%d.%06d\n  %s%d.%06d\n";
  dprintfx(D_ALWAYS, 0, format.c_str(), " pid - ", pid, pointer_label, address, utime_label, utime_sec, utime_usec,
           stime_label, stime_sec, stime_usec);
}

// The checkpointed user time of the entry, scaled; 0 when there is none (always on this system).
int checkpointed_seconds(const ProcessTableEntry& entry) {
  if (entry.ckptUserTime() <= 0) return 0;
  struct timeval checkpointed = {entry.ckptUserTime(), 0};
  if (Startd* daemon = Startd::theStartd) daemon->cpuscaleTimeval(&checkpointed);
  return static_cast<int>(checkpointed.tv_sec);
}

}  // namespace

void ProcessTable::collect_job_usage(ProcessTableEntry* starter, Rusage& starterUsage, Rusage& jobUsage) {
  // Without the starter's blocks nothing is added to either total and the descendants are not
  // scanned.
  if (starter->get_usage() != 0) return;
  // Logged first, as the message promises values from before scaling, and scale changes the blocks
  // in place.
  log_usage(nullptr, *starter);
  scale(starter->usage);
  scale(starter->childUsage);
  if (update_rusage(starterUsage, starter->usage) == -4) {
    dprintfx(D_ALWAYS, 0, "STARTD: Invalid starter rusage data found in process tree\n");
    log_invalid("STARTD: ", " ru ptr -  ", " ru_utime = ", " ru_stime = ", starter->pid, starter->usage);
  }
  // The starter's ended children were part of the job, so their time counts for the job and not
  // for the starter.
  if (update_rusage(jobUsage, starter->childUsage) == -4) {
    dprintfx(D_ALWAYS, 0, "ALWAYS: Invalid starter child rusage data found in process tree\n");
    log_invalid("ALWAYS: ", " cru ptr -  ", " cru_utime = ", " cru_stime = ", starter->pid, starter->childUsage);
  }
  // Assigned, not added, so it has to precede scan_tree, which adds the descendants' seconds to
  // it.
  if (int checkpointed = checkpointed_seconds(*starter)) jobUsage.extra = checkpointed;
  scan_tree(starter->pid, jobUsage);
}

void ProcessTable::scan_tree(int starterPid, Rusage& jobUsage) {
  // Room for the starter and for each process once.
  int slots = numProcs + 1;
  int* queue = static_cast<int*>(calloc(static_cast<size_t>(slots), sizeof(int)));
  if (queue == nullptr) return;
  dprintfx(D_FULLDEBUG, 0, "scan_tree() : starter_pid = %d\n", starterPid);
  dprintfx(D_FULLDEBUG, 0, "scan_tree() : sizeof(pid_table) = %d\n", static_cast<int>(sizeof(int)) * slots);
  dprintfx(D_FULLDEBUG, 0, "scan_tree() : Node    = %u\n", static_cast<unsigned int>(start - entries));
  dprintfx(D_FULLDEBUG, 0, "scan_tree() : EndNode = %u\n", static_cast<unsigned int>(cursor - entries));
  queue[0] = starterPid;
  int tail = 1;
  if (starterPid != 0) {
    bool fatal = false;
    // Goes through the tree level by level: with 101 a child of 100 and 102 a child of 101, the
    // queue grows from 100 to 100, 101, 102. The zeros from calloc mark the unused slots, so the
    // first one ends the walk.
    for (int position = 0; !fatal && position < slots && queue[position] != 0; ++position) {
      int parent = queue[position];
      for (ProcessTableEntry* entry = start; entry != cursor; ++entry) {
        // Pid 0 is never queued, because a zero in the queue would be taken for its end.
        if (entry->ppid != static_cast<unsigned int>(parent) || entry->pid == 0) continue;
        // Parent links that lead back to the starter would queue the same pids again and again;
        // the bound stops that. What was added up to then stays in jobUsage.
        if (tail >= slots) {
          fatal = true;
          break;
        }
        queue[tail++] = entry->pid;
        // The pid is already queued, so the descendants are still counted when this process's own
        // usage cannot be.
        if (entry->get_usage() != 0) continue;
        log_usage("child", *entry);
        scale(entry->usage);
        scale(entry->childUsage);
        if (update_rusage(jobUsage, entry->usage) == -4) {
          dprintfx(D_ALWAYS, 0, "STARTD: Invalid rusage data found in process tree\n");
        }
        // These are the times of children already ended and waited for, which have no entry of
        // their own, so they are not counted twice.
        if (update_rusage(jobUsage, entry->childUsage) == -4) {
          dprintfx(D_ALWAYS, 0, "STARTD: Invalid child rusage data found in process tree\n");
        }
        jobUsage.extra += checkpointed_seconds(*entry);
      }
    }
    if (fatal) {
      dprintfx(D_ALWAYS, 0, "scan_tree() : Fatal error ... number of processes greater than %d ...\n", numProcs);
    }
  }
  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
    dprintfx(D_FULLDEBUG, 0, "scan_tree() : Content of pid_table[] :\n");
    for (int i = 0; i < tail; ++i) dprintfx(D_FULLDEBUG, 0, "  %d\n", queue[i]);
  }
  free(queue);
}

void ProcessTable::freeNodes() {
  // Pids, names and record pointers stay, so get_usage can build the blocks again from the same
  // snapshot.
  for (ProcessTableEntry* entry = start; entry != cursor; ++entry) entry->free_node();
}
