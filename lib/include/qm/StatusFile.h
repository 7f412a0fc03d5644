// StatusFile: a step's status file, "job_status.<step id>" in the execute directory (later in the
// terminated directory). The start daemon and the step's starter both write it; it is what lets
// a restarted daemon rebuild its steps and what tells whether a dispatch already ran here.
//
// The file is an append-only list of records, each written with one write(2) on a descriptor
// opened O_APPEND, so records of the daemon, the starter and the starter's keeper never
// interleave. A record is XDR: int code, int kind (1 int, 2 64-bit, 3 string, 4 the 128-byte
// usage block), then the value. A reader takes the last record of a code and ignores a torn tail.
// The Status of the step keeps its own record, code 1 (state, previous state, exit status,
// messages with their levels), written by Status::state once the status has its file
// (install_status_hooks).
//
// Ownership: the object owns its descriptor only; the Status it is attached to points at it
// without owning it. Locks: none; an object is used by one thread at a time (the step's lock in
// the daemon). The append functions allocate nothing and take no lock, so a child may call them
// after fork.
#ifndef QM_STATUSFILE_H
#define QM_STATUSFILE_H

#include <string>
#include <vector>

#include "qm/Status.h"
#include "qm/String.h"

class StatusFile {
 public:
  enum Kind { KIND_INT = 1, KIND_INT64 = 2, KIND_STRING = 3, KIND_BLOCK = 4 };
  // The record codes.
  enum status_data : int {
    OWNER_UID = 0,
    STATUS_RECORD = 1,
    JOB_USAGE = 2,
    STARTER_USAGE = 3,
    STARTER_PID = 6,
    INITIATOR_COUNT = 13,
    CPU_HARD_LIMIT = 14,
    CPU_SOFT_LIMIT = 15,
    DISPATCH_TIME = 18,
    CKPT_IN_PROGRESS = 19,
    CKPT_START_TIME = 20,
    CKPT_END_VALUE = 21,
    CKPT_RETURN_CODE = 22,
    PRIMARY_NODE = 23,
    JOB_KEY = 24,
    RECOVERY_FAILURE_TEXT = 101,
    CLASS_NAME = 105,
    SCHEDD_HOST = 107,
    HARD_WALL_CLOCK_LIMIT = 108,
    SOFT_WALL_CLOCK_LIMIT = 109,
    START_TIME = 110,
    KEEPER_RECORD = 200,
    WAIT_STATUS = 201,
  };
  // The answers of create.
  enum create_result { CREATED = 0, ALREADY_EXISTS = 1, CREATE_FAILED = 2 };
  // save answers 0 or SAVE_FAILED; restore 0, RECORD_MISSING (no record of the code and kind) or
  // FILE_UNREADABLE.
  static constexpr int SAVE_FAILED = 2;
  static constexpr int RECORD_MISSING = 1;
  static constexpr int FILE_UNREADABLE = 2;

  static constexpr const char* kNamePrefix = "job_status";

  struct Record {
    int code = 0;
    int kind = 0;
    long long number = 0;  // kinds 1 and 2
    std::string text;      // kind 3
    RusageBlock block;     // kind 4
  };

  // 1 when the text is a step id that may become part of a path: host.cluster.step (a host of
  // one or more dot-separated words, two decimal numbers), no "/", no "..", at most 255 bytes.
  static int isSafeStepId(const char* id);
  // "<directory>/job_status.<step id>", or empty when the id is not safe.
  static string pathFor(const string& directory, const string& step_id);

  // An object without a file; open() names one.
  StatusFile() = default;
  // The status file of the step in the directory; an unsafe step id names no file (every
  // operation then fails).
  StatusFile(const string& directory, const string& step_id);
  // The status file of that path (a rebuild from a file found in a directory).
  explicit StatusFile(const string& path);
  ~StatusFile();
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  const string& fileName() const { return name_; }
  // The host, cluster number and step number of the file's step id: 0, or -1 when its name does
  // not end in "job_status." and a step id.
  int stepIdParts(string& host, int& cluster, int& step) const;
  // The step id of the file's name ("" when it holds none).
  string stepId() const;

  // Makes the file (O_CREAT|O_EXCL, mode 0644, owner root when the process runs as root) and
  // keeps it open for appending: CREATED, ALREADY_EXISTS or CREATE_FAILED (errno set).
  int create();
  // 1 when the file is there (lstat; a symbolic link does not count), else 0.
  int fileExists() const;
  // Closes and unlinks the file: 0, or -1 with errno (ENOENT when it was not there).
  int remove();

  // One record each: 0, or SAVE_FAILED (errno set). The file must exist: saving never makes it.
  int save(int code, int value);
  int save(int code, long long value);
  int save(int code, const string& value);
  int save(int code, const RusageBlock& value);
  // The last record of the code: 0, RECORD_MISSING or FILE_UNREADABLE; the value is changed only
  // on 0.
  int restore(int code, int& value) const;
  int restore(int code, long long& value) const;
  int restore(int code, string& value) const;
  int restore(int code, RusageBlock& value) const;

  // --- The starter's side ------------------------------------------------------------------------
  // Opens the file (creating it with mode 0644 when missing, never through a symbolic link) for
  // appending: 0, or -1 with errno set.
  int open(const std::string& path);
  void close();
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Each answers 0, or -1 when the one write did not take the whole record.
  int append_int(int code, int value);
  int append_int64(int code, long long value);
  int append_string(int code, const std::string& value);
  int append_block(int code, const RusageBlock& block);
  // Reads every well-formed record of the file (a torn last record is ignored): 0, or -1 when
  // the file cannot be read.
  static int read_all(const std::string& path, std::vector<Record>& records);
  // The last record of the code: 1 found, else 0.
  static int last(const std::vector<Record>& records, int code, Record& record);

  // Installs Status::save_to_status_file and restore_from_status_file (record 1).
  static void install_status_hooks();

 private:
  int write_record(const unsigned char* bytes, size_t length);
  // Opens the existing file for appending when it is not open yet: 0, or -1.
  int open_existing();
  int restore_record(int code, int kind, Record& record) const;

  string name_;
  std::string path_;
  int fd_ = -1;
};

#endif
