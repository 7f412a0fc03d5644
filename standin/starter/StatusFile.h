// The step's status file: an append-only list of records, so that a restarted starter or start
// daemon can learn what happened to a step whose starter died.
//
// Each record is written with one write(2) on a descriptor opened O_APPEND, so records of the
// starter and of its keeper process never interleave. A record is XDR: int code, int kind (1 int,
// 2 64-bit, 3 string, 4 the 128-byte usage block), then the value. A reader takes the last record
// of a code. Codes: 1 the Status itself, 2 the job's usage, 3 the starter's own usage, 200 the
// keeper pid and job process group, 201 the job's wait status.
//
// The append functions allocate nothing and take no lock: the keeper calls them after fork.
#ifndef QM_STANDIN_STATUSFILE_H
#define QM_STANDIN_STATUSFILE_H

#include <string>
#include <vector>

#include "qm/Status.h"

class StatusFile {
 public:
  enum Kind { KIND_INT = 1, KIND_INT64 = 2, KIND_STRING = 3, KIND_BLOCK = 4 };
  enum Code {
    STATUS_RECORD = 1,
    JOB_USAGE = 2,
    STARTER_USAGE = 3,
    KEEPER_RECORD = 200,
    WAIT_STATUS = 201,
  };

  struct Record {
    int code = 0;
    int kind = 0;
    long long number = 0;  // kinds 1 and 2
    std::string text;      // kind 3
    RusageBlock block;     // kind 4
  };

  StatusFile() = default;
  ~StatusFile();
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Opens (creating with mode 0600) the file for appending: 0, or -1 with errno set.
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

  // Installs Status::save_to_status_file and restore_from_status_file (the Status travels in
  // record 1 as the bytes of its element).
  static void install_status_hooks();

 private:
  int write_record(const unsigned char* bytes, size_t length);

  std::string path_;
  int fd_ = -1;
};

#endif
