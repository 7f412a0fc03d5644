// JobQueue: the schedd's durable spool of jobs, a dbm database of two files, <name>.dir and
// <name>.pag, read and written through the system's ndbm interface.
//
// Keys and values (every value is XDR bytes):
//  - "J<number>" (decimal, no padding): the whole Job element (steps, credential, environments and
//    the job command file text) routed under the route flag 0x26000000;
//  - "CLUSTER": an int, the last job number the schedd gave out (setCluster, getCluster);
//  - "VERSION": an int, the layout version (1), written when a writable queue is opened without
//    one.
//
// Durability: store, remove and setCluster hand the change to the database, write it to the
// queue's journal ("<name>.journal", see qmapi/model/JobQueueJournal.h) and flush the journal to
// the disk before they return, so a schedd that answers after they return loses nothing when it
// is killed afterwards, whenever that is, even in the middle of a later store. With DEFERRED the
// journal is not flushed (the change then survives the death of the process, not yet that of the
// machine) and sync() flushes it later: changes that arrive together share one flush. A writable
// open after a process that did not close the queue rebuilds the database from the journal; it
// decodes the jobs of the journal's records on other threads meanwhile, and the first scan hands
// those unless a change came first.
//
// Bad records: a "J<n>" value that does not decode into exactly one complete Job of that number
// (truncated, trailing bytes, another element, another number) is refused: fetch answers null,
// error() names the key and the file, and no part of the record is handed out. scan skips such a
// record with one D_ALWAYS line.
//
// Sharing: an open queue holds a lock on its files, shared when opened for reading, exclusive
// when writable; an open that the lock of another holder (another process, or another queue
// object on the same files) would conflict with fails at once and throws, nothing waits.
//
// Ownership: fetch hands the caller a job with one reference (rel_ref when done). scan hands each
// job to the function for the duration of the call; the function takes a reference to keep it.
// The queue copies nothing of a stored job. A queue is used by one thread at a time.
#ifndef QM_JOBQUEUE_H
#define QM_JOBQUEUE_H

#include <functional>
#include <memory>
#include <vector>

#include "qm/String.h"

class Job;
class JobQueueJournal;

class JobQueue {
 public:
  static constexpr unsigned int kRouteFlag = 0x26000000;
  static constexpr int kLayoutVersion = 1;
  enum Durability { FLUSHED, DEFERRED };

  // Opens the queue with the open(2) flags (with O_CREAT: creates it, files of the mode); throws a
  // QmError naming the files and the system's reason when it cannot, or "another process is
  // using them" when another holder's lock stands in the way (see Sharing).
  JobQueue(const char* name, int flags, int mode);
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Writes the job under "J<number>". replace 1 overwrites a stored job of the same number; with
  // 0 a stored job stays and the answer is 1. 0 on success, -1 on failure (error() says why).
  int store(Job* job, int replace, Durability durability = FLUSHED);
  // The stored job of the number with one reference, or null when there is none or its record
  // is unreadable (then error() is not empty).
  Job* fetch(int number);
  // Removes the job of the number: 0, or -1 when there is none or the removal failed.
  int remove(int number, Durability durability = FLUSHED);
  // Hands every readable stored job to the function in ascending job-number order; answers how
  // many it handed.
  int scan(const std::function<void(Job*)>& function);

  // The last job number given out ("CLUSTER"): 0 ok, -1 on failure.
  int setCluster(int number, Durability durability = FLUSHED);
  // 0 when none was stored.
  int getCluster();
  // The stored layout version, 0 when none is stored.
  int version();

  // Flushes every change handed to the database so far to the disk: 0, or -1 (error() is not
  // set: the caller may be another thread). It touches only the journal's descriptor (a queue
  // opened for reading: the database file's), so it is the one call that may run on another
  // thread beside this queue's other calls; the changes complete when it began are on the disk
  // when it answers 0. The queue must not be closed meanwhile.
  int sync();

  // Closes the database; every later operation fails. The destructor closes too.
  void close();

  const string& name() const { return name_; }
  // Why the last failed operation failed; empty after a success or a plain miss.
  const string& error() const { return error_; }

 private:
  int store_value(const char* key, const void* bytes, int length, int replace, Durability durability);
  int fetch_int(const char* key, int& value);
  int store_int(const char* key, int value, Durability durability);
  int flush();
  Job* decode_job(int number, const void* bytes, int length);
  // Logs that the job's record cannot be read, and why; error() tells it.
  void record_unreadable(int number, const char* why);
  void fail(const char* what, const char* key);
  // The journal of a writable queue, after the lock is taken: read, and the database rebuilt
  // from it when the last holder did not close the queue. 0, or -1 with error_ set.
  int open_journal(int mode);
  int rebuild(const void* contents, int mode);
  // rebuild, with the jobs of the journal's live records (a vector of its Records) decoded into
  // read_ahead_ meanwhile.
  int rebuild_reading_ahead(const void* contents, const void* live, int mode);
  // Drops the jobs read ahead (every change does: the database then differs from them).
  void forget_read_ahead();
  // The journal rewritten from the database: 0 or -1.
  int compact_journal();
  // The change made to the database, written to the journal (and compacted when it has grown).
  int journal_change(char kind, const char* key, const void* bytes, int length);

  string name_;
  void* db_ = nullptr;  // the DBM handle (ndbm.h stays out of this header)
  int file_descriptor_ = -1;  // the database file's, for sync() of a queue without a journal
  int lock_fd_ = -1;          // holds the lock on the database file (see Sharing)
  std::unique_ptr<JobQueueJournal> journal_;  // a writable queue's
  string error_;
  // After a rebuild, the jobs it stored, in number order, each decoded with a reference (or null,
  // with the reason its record is unreadable): until the first change the database holds exactly
  // these, so the first scan hands them without reading it.
  struct ReadAhead {
    int number = 0;
    Job* job = nullptr;
    const char* why = nullptr;
  };
  std::vector<ReadAhead> read_ahead_;
};

#endif
