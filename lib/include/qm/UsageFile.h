// UsageFile: a step's usage file, "job_usage.<step id>" beside its status file. It holds the
// step's DispatchUsage (the usage of the starter and of the step, and the usage events) as one
// XDR record (the DispatchUsage routed as an element). fileWrite rewrites it through a temporary
// file in the same directory and rename(2), so a reader sees the old usage or the new one, never
// a part.
//
// Ownership: the DispatchUsage points at its usage file without owning it (the step owns both).
// Locks: none; a usage file is used under the lock of its step.
#ifndef QM_USAGEFILE_H
#define QM_USAGEFILE_H

#include "qm/String.h"

class DispatchUsage;

class UsageFile {
 public:
  static constexpr const char* kNamePrefix = "job_usage";

  // "<directory>/job_usage.<step id>", or empty when the id is not safe
  // (StatusFile::isSafeStepId).
  static string pathFor(const string& directory, const string& step_id);

  // The usage file of the step in the directory; an unsafe id names no file.
  UsageFile(const string& directory, const string& step_id);
  ~UsageFile() = default;
  UsageFile(const UsageFile&) = delete;
  UsageFile& operator=(const UsageFile&) = delete;

  const string& fileName() const { return name_; }
  // 1 when the file is there (a symbolic link does not count), else 0.
  int fileExists() const;
  // Unlinks the file: 0, or -1 with errno (ENOENT when it was not there).
  int remove();
  // Writes the usage (mode 0644): 0, or -1 (logged; the old file stays).
  int fileWrite(DispatchUsage& usage);
  // Reads the usage into the object (its usages and events are replaced; its file link stays):
  // 0, or -1 when the file is missing or cannot be decoded (nothing changes).
  int fileRead(DispatchUsage& usage);

 private:
  string name_;
};

#endif
