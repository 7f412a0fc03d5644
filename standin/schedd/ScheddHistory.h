// ScheddHistory: the schedd's history file, the finished jobs it retired while job accounting
// was on, one record per job.
//
// The records and their reading are the library's (qm/HistoryFile.h); each record here holds one
// Job element. A complete record that is no Job is skipped with one D_ALWAYS line.
//
// No state and no lock of its own: the schedd appends under its job table's lock and flushes in
// its group commit (ScheddJobs.h).
#ifndef QM_STANDIN_SCHEDD_SCHEDDHISTORY_H
#define QM_STANDIN_SCHEDD_SCHEDDHISTORY_H

#include <functional>

#include "qm/HistoryFile.h"
#include "qm/String.h"

class Job;

class ScheddHistory {
 public:
  // Appends the job (the file is created with kFileMode), flushed as the durability says: 0, or
  // -1 (logged).
  static int append(const string& path, Job* job, HistoryFile::Durability durability = HistoryFile::FLUSHED);
  // Hands every readable record's job to the function (for the duration of the call; it takes
  // a reference to keep one): the number handed, or -1 when the file exists but cannot be read
  // (logged).
  static int read(const string& path, const std::function<void(Job*)>& function);
};

#endif
