// ProcessTable: the start daemon's snapshot of the machine's processes, read from Linux /proc, and
// the usage of a starter and of every process below it taken from that snapshot.
//
// A walk (walk_tree) reads every "<root>/<pid>/stat" into the raw records (ProcInfo; 2048 at
// first, grown by 101 at a time, never shrunk) and fills one ProcessTableEntry per record. The
// entry array is replaced by one of records + 1 entries when it has fewer than that or more than
// twice the records. collect_job_usage gives a starter's own usage and the usage of its process
// tree (its finished children's, then breadth first every live descendant's own and finished
// children's); the usage blocks it allocates live until freeNodes or the next walk.
//
// The root is "/proc" for the daemon; tests give fixture trees. QM_CLK_TCK is the daemon's clock
// tick rate, set from sysconf at start-up.
//
// Locks: the table is itself the "process table" lock (value 1), held for write by the sweep for
// the whole walk and usage collection; nothing else touches the table. The reading of /proc gives
// up the control lock (it holds no other lock of the daemon's). idtouser keeps its cache
// in process-wide storage and is called only under that lock.
#ifndef QM_STARTD_PROCESSTABLE_H
#define QM_STARTD_PROCESSTABLE_H

#include <string>

#include "qm/Semaphore.h"

class Rusage;
struct RusageBlock;

// The clock ticks per second of the stat files' times.
extern long QM_CLK_TCK;

// One stat file, in the order of its fields; the children's fault and swap counts are not read.
struct ProcInfo {
  int pid;
  int ppid;
  int uid;  // the stat file carries none: 0
  char state;
  unsigned int flags;
  int utime;
  int stime;
  int cutime;
  int cstime;
  unsigned long minflt;
  unsigned long cminflt;
  unsigned long majflt;
  unsigned long cmajflt;
  unsigned long nswap;
  unsigned long cnswap;
  char comm[16];
};

class ProcessTableEntry {
 public:
  ProcessTableEntry() = default;
  ~ProcessTableEntry() { free_node(); }
  ProcessTableEntry(const ProcessTableEntry&) = delete;
  ProcessTableEntry& operator=(const ProcessTableEntry&) = delete;

  // Zeroes pid, parent, uid, both names and the raw record pointer, then free_node.
  void clear();
  // Frees the two usage blocks.
  void free_node();
  // Copies pid and parent pid; 1.
  int GetStatus(ProcInfo* raw);
  // Uid, raw record, user name and process name ("*zombie*", the command, or "*kernel*" for 0).
  void GetProcName(ProcInfo* raw);
  // The command name, at most 16 characters.
  void SetProcName();
  // The user name of a uid (root, init and swapper for 0 to 2; a ten-name cache otherwise).
  static const char* idtouser(unsigned int uid);
  // Allocates the own and the children's usage blocks from the raw record; 0, -1 without memory.
  int get_usage();
  // The checkpointed user time: none on this system.
  int ckptUserTime() const { return 0; }

  int pid = 0;
  unsigned int ppid = 0;
  char procName[64] = {};
  char userName[64] = {};
  unsigned int uid = 0;
  ProcInfo* raw = nullptr;
  RusageBlock* usage = nullptr;
  RusageBlock* childUsage = nullptr;
};

class ProcessTable : public Semaphore {
 public:
  static constexpr int kInitialRecords = 2048;
  static constexpr int kRecordGrowth = 101;
  // Fewer fields than this in a stat line fail the walk.
  static constexpr int kStatFields = 45;

  explicit ProcessTable(const std::string& root = "/proc");
  ~ProcessTable();
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  // Allocates the zeroed raw records; 1, or 0 (logged) without memory.
  int Initialize();
  // Reads every process's stat file into the raw records; 1, or 0 on a failure (logged). A
  // process that went away while the directory was read is skipped.
  int GetProcInfo();
  // Parses one stat line into the record: the command is the text between the first "(" and the
  // last ")", the numbered fields count on after it.
  static void setFieldsFromStat(ProcInfo* raw, const char* text);
  // The number of fields of a stat line, counted as setFieldsFromStat numbers them.
  static int countStatFields(const char* text);
  // A new snapshot: 1, or 0 when the table is not initialised or /proc could not be read.
  int walk_tree();
  // The starter's own usage into starterUsage and its tree's into jobUsage.
  void collect_job_usage(ProcessTableEntry* starter, Rusage& starterUsage, Rusage& jobUsage);
  // Adds the usage of every live descendant of the starter, breadth first.
  void scan_tree(int starterPid, Rusage& jobUsage);
  // Frees the usage blocks of the filled entries.
  void freeNodes();

  // The filled entries of the last walk.
  ProcessTableEntry* begin() const { return start; }
  ProcessTableEntry* end() const { return cursor; }
  const std::string& root() const { return root_; }
  // Tests point a daemon's table at a fixture tree.
  void set_root(const std::string& root) { root_ = root; }

  // --- Members, in order ---------------------------------------------------------------------------
  int numEntries = kInitialRecords;
  ProcessTableEntry* entries = nullptr;
  ProcessTableEntry* start = nullptr;
  ProcessTableEntry* endEntry = nullptr;
  ProcessTableEntry* cursor = nullptr;
  int numProcs = 0;
  int procCapacity = kInitialRecords;
  ProcInfo* procs = nullptr;
  int initialized = 0;

 private:
  std::string root_;
};

#endif
