// ScheddHistory: the schedd's history file, the finished jobs it retired while job accounting
// was on, one record per job.
//
// Record: one XDR record of a single fragment (the 4-byte mark 0x80000000 | length, then the
// bytes), holding the whole Job element routed under the spool's route flag (qm/JobQueue.h). A
// record is appended with one write(2) on an O_APPEND descriptor, so records of concurrent
// writers never interleave and a crash leaves at most a torn last record.
//
// Reading: records are handed out in file order. A torn last record (a crash during its write)
// ends the reading quietly; a complete record that does not decode into one Job is skipped with
// one D_ALWAYS line. A file that does not exist holds no records.
//
// No state and no lock of its own: the schedd appends under its job table's lock.
#ifndef QM_STANDIN_SCHEDD_SCHEDDHISTORY_H
#define QM_STANDIN_SCHEDD_SCHEDDHISTORY_H

#include <functional>

#include "qm/String.h"

class Job;

class ScheddHistory {
 public:
  static constexpr unsigned int kLastFragment = 0x80000000u;
  static constexpr int kFileMode = 0644;

  // Appends the job (the file is created with kFileMode): 0, or -1 (logged).
  static int append(const string& path, Job* job);
  // Hands every readable record's job to the function (for the duration of the call; it takes
  // a reference to keep one): the number handed, or -1 when the file exists but cannot be read
  // (logged).
  static int read(const string& path, const std::function<void(Job*)>& function);
};

#endif
