// JobQueueJournal: the redo journal beside a writable job queue, "<queue>.journal".
//
// The database updates its pages in place, so a process killed in the middle of a store can leave
// the files in a state the database cannot read any more, or with other records lost. The queue
// therefore appends every change it makes (the whole value stored, or the key removed) to this
// journal, and makes changes durable by flushing the journal; the database files are flushed only
// when the queue closes. A queue that closed cleanly ends its journal with a close mark. At the
// next writable open a journal without that mark means the process ended in the middle: the
// database is rebuilt from the journal alone.
//
// Layout: a header of 16 bytes ("QMJQJRN1", then the inode number of the database file the
// journal belongs to, 8 bytes, most significant first), then records: the kind ('S' store, 'R'
// remove, 'C' close mark), the key's length and the value's length (4 bytes each, most significant
// first), the key, the value, and an FNV-1a checksum of all that (8 bytes). Reading stops at the
// first record that is incomplete or fails its checksum: only a write cut short by the end of the
// process leaves one, and nothing after it was ever answered for.
//
// Space ahead: the file holds zeros (written, not merely allocated) past its last record, a
// reserve of about 1 MiB that a rewrite writes and an append that reaches its end extends. A record
// then lands in blocks the file already has, within its size, so the flush that makes it durable
// writes only data and need not commit a new file size or new blocks through the file system's
// own journal. A kind byte is never 0, so reading stops at the zeros; zeros alone after the last
// good record are that reserve, anything else there is a torn tail (cut off, and the reserve
// written again by the next append). Nothing is ever written over a record, so no old record can
// show behind the zeros.
//
// Since the journal holds every change since it was last rewritten, it holds the whole content of
// the queue; it is rewritten from the database (compacted) when it has grown well past that.
//
// Threads: sync() may run on another thread beside the other calls (the queue's group commit);
// everything else is called by the queue's one user at a time.
#ifndef QM_QMAPI_MODEL_JOBQUEUEJOURNAL_H
#define QM_QMAPI_MODEL_JOBQUEUEJOURNAL_H

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class JobQueueJournal {
 public:
  enum Kind : char { STORE = 'S', REMOVE = 'R', CLOSED = 'C' };
  // A record as read: its key and value point into the journal's mapping, which lasts until the
  // next open, rewrite or close.
  struct Record {
    Kind kind;
    std::string_view key;
    std::string_view value;
  };
  // What open found in an existing journal.
  struct Contents {
    bool usable = false;      // a journal of this database file (header and inode match)
    bool closed = false;      // its last complete record is the close mark
    bool torn = false;        // bytes of an incomplete or damaged record follow the last good one
    std::vector<Record> records;  // the changes in order (close marks left out)
  };

  JobQueueJournal() = default;
  ~JobQueueJournal();
  JobQueueJournal(const JobQueueJournal&) = delete;
  JobQueueJournal& operator=(const JobQueueJournal&) = delete;

  // Opens (creating it with the mode) the journal at the path and reads it. 0, or -1 with errno.
  int open(const std::string& path, int mode, ino_t data_inode, Contents& contents);
  // Appends one record. On a failed write the journal is cut back to where it was, so that later
  // records are not hidden behind a damaged one; when even that fails, broken() is set. 0 or -1.
  int append(Kind kind, const std::string& key, const std::string& value = std::string());
  // Flushes what was appended so far to the disk: 0 or -1 (errno). Safe beside the other calls.
  int sync();
  // Writes a new journal holding the records the function hands (through the writer it is given)
  // and puts it in place of this one, on the disk before it answers: 0, or -1 with the old
  // journal unchanged. It clears broken().
  using Writer = std::function<int(const std::string& key, const std::string& value)>;
  int rewrite(const std::function<int(const Writer&)>& records);
  void close();
  // The last store of each key still stored, in no particular order: what the database holds
  // after the changes read.
  static std::vector<Record> live(const Contents& contents);
  // The bytes a rewrite of these records would write (the header and each record).
  static off_t size_of(const std::vector<Record>& records);
  // The journal is kept as open read it, not rewritten: the records read are let go (the
  // Contents' views end with them), and the journal counts as rewritten at the live size, so that
  // it is compacted once it has grown as far past that as past a rewrite.
  void keep_as_read(off_t live);

  bool broken() const { return broken_; }
  // The records' bytes (the header's too), without the zeros written ahead.
  off_t size() const { return end_; }
  // The size after the last rewrite: the journal is compacted when it grows well past it.
  off_t rewritten_size() const { return rewritten_size_; }
  const std::string& path() const { return path_; }

  static std::string encode(Kind kind, const std::string& key, const std::string& value);
  static std::string header(ino_t data_inode);

 private:
  void unmap();

  std::string path_;
  int mode_ = 0600;
  const char* map_ = nullptr;  // the journal as open read it
  size_t map_size_ = 0;
  ino_t data_inode_ = 0;
  int fd_ = -1;
  std::mutex fd_mutex_;  // guards fd_ against the swap of a rewrite while sync() uses it
  off_t end_ = 0;        // where the next record goes
  off_t allocated_ = 0;  // the file's size: the records, then the zeros written ahead
  off_t rewritten_size_ = 0;
  bool broken_ = false;
};

#endif
