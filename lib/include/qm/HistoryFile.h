// HistoryFile: an accounting history file, the schedd's job history (HISTORY), its reservation
// history (RESERVATION_HISTORY) and a global history file made of theirs by the merge command.
//
// Record: one XDR record of a single fragment (the 4-byte mark 0x80000000 | length, then the
// bytes), holding one element routed under the spool's route flag (qm/JobQueue.h): a Job in the
// job history, a Reservation in the reservation history. A record is appended with one write(2)
// on an O_APPEND descriptor, so records of concurrent writers never interleave and a crash leaves
// at most a torn last record. A global file is the concatenation of such records and is read the
// same way.
//
// Reading: records are handed out in file order, one at a time (memory does not grow with the
// file). A torn last record ends the reading quietly; a complete record that does not decode
// into one element is skipped with one D_ALWAYS line; a mark that is no record's ends the
// reading with one line. A file that does not exist holds no records.
//
// No state and no lock of its own: a writer that appends and a transfer that removes a prefix
// agree on a lock of their own (the schedd's job table lock).
#ifndef QM_HISTORYFILE_H
#define QM_HISTORYFILE_H

#include <functional>

#include "qm/String.h"

class Element;

class HistoryFile {
 public:
  static constexpr unsigned int kLastFragment = 0x80000000u;
  static constexpr int kFileMode = 0644;
  // FLUSHED: append fsyncs before it returns. DEFERRED: the record is in the file (it survives
  // the writer's death, not yet the machine's) and sync() flushes it later, so appends that come
  // together share one flush.
  enum Durability { FLUSHED, DEFERRED };

  // Appends the element as one record (the file is created with kFileMode), flushed as the
  // durability says: 0, or -1 (logged).
  static int append(const string& path, Element* element, Durability durability = FLUSHED);
  // Flushes the file's records to the disk: 0, or -1 (logged; a missing file is an error too).
  static int sync(const string& path);
  // Hands every readable record's element to the function (for the duration of the call; it
  // takes a reference to keep one): the number handed, or -1 when the file exists but cannot be
  // read (logged).
  static int read(const string& path, const std::function<void(Element*)>& function);
  // The byte length of the complete records at the file's start (a torn last record and
  // anything after a mark that is no record's are left out): 0 for a missing or empty file, -1
  // when it cannot be read.
  static long long completeLength(const string& path);
  // Removes the first length bytes: the rest is copied to a new file beside it, fsync'ed and
  // renamed over it (same mode 0644). 0, or -1 (logged; the file stays as it was).
  static int removePrefix(const string& path, long long length);
};

#endif
