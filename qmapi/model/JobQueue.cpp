// The spool job queue over ndbm (see qm/JobQueue.h), and a step's way into it.
#include "qm/JobQueue.h"

#include <fcntl.h>
extern "C" {  // the header declares the C functions without a linkage of its own
#include <ndbm.h>
}
#include <pthread.h>
#include <rpc/xdr.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "JobQueueJournal.h"
#include "ModelItems.h"
#include "qm/ElementKinds.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/QmError.h"
#include "qm/Step.h"
#include "qm/Stream.h"

namespace {

constexpr const char* kClusterKey = "CLUSTER";
constexpr const char* kVersionKey = "VERSION";
// A scan fetches this many records, then decodes them on up to kScanThreads threads.
constexpr size_t kScanBatch = 2048;
constexpr unsigned kScanThreads = 8;

DBM* handle(void* db) { return static_cast<DBM*>(db); }

datum key_of(const char* key) {
  datum d;
  d.dptr = const_cast<char*>(key);
  d.dsize = static_cast<int>(std::strlen(key));
  return d;
}

// The reason of the last failure: errno's text, else the database's own.
string system_reason() {
  if (errno != 0) return string(std::strerror(errno));
  if (gdbm_errno != GDBM_NO_ERROR) return string(gdbm_strerror(gdbm_errno));
  return string("unknown reason");
}

string job_key(int number) { return string("J") + string(number); }

// The job number of a "J<number>" key, or -1 for any other key. The key's bytes are not
// terminated, and only a plain decimal without leading zeros names a job.
int job_number_of(const datum& key) {
  if (key.dptr == nullptr || key.dsize < 2 || key.dsize > 11 || key.dptr[0] != 'J') return -1;
  if (key.dptr[1] == '0' && key.dsize > 2) return -1;
  long long number = 0;
  for (int i = 1; i < key.dsize; ++i) {
    char c = key.dptr[i];
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number > 0x7fffffff ? -1 : static_cast<int>(number);
}

// The XDR bytes of one int.
struct IntBytes {
  explicit IntBytes(int value) {
    XDR xdrs;
    xdrmem_create(&xdrs, bytes, sizeof bytes, XDR_ENCODE);
    xdr_int(&xdrs, &value);
    xdr_destroy(&xdrs);
  }
  char bytes[4];
};

// A lock held by another process is asked for again kLockTries times, kLockPauseNs apart (2 s).
constexpr int kLockTries = 100;
constexpr long kLockPauseNs = 20 * 1000 * 1000;

// The journal is rewritten from the database once it is this large and four times what its last
// rewrite left: each stored byte is then written about a third of a time more.
constexpr off_t kCompactAtLeast = 64 * 1024 * 1024;

std::string bytes_of(const datum& d) {
  return d.dptr == nullptr ? std::string() : std::string(d.dptr, static_cast<size_t>(d.dsize));
}

// The descriptors of a database handle are not handed to the programs a daemon starts.
void close_on_exec(DBM* db) {
  fcntl(dbm_pagfno(db), F_SETFD, FD_CLOEXEC);
  fcntl(dbm_dirfno(db), F_SETFD, FD_CLOEXEC);
}

// The database reads and writes its file through its own bucket cache, not a mapping: a mapped
// file is mapped again whenever it grows, and a store of a new job grows it, so every submission
// would take the whole mapping down and fault its pages in again (the cost grows with the queue).
// A store still writes its pages to the file before it returns, so a flush of the descriptor
// finds them. Should the option be refused, the mapping stays: slower, not different.
void unmapped(DBM* db) {
  int off = 0;
  (void)gdbm_setopt(handle(db)->file, GDBM_SETMMAP, &off, sizeof off);
}

// The job of a record, with a reference for the caller; null with the reason otherwise. It
// touches nothing of the queue, so records decode on several threads at once.
Job* decode_record(int number, const void* bytes, int length, const char** why) {
  datum record;
  record.dptr = static_cast<char*>(const_cast<void*>(bytes));
  record.dsize = length;
  QmStream stream(&record, XDR_DECODE);
  stream.setRouteFlag(JobQueue::kRouteFlag);
  Element* element = nullptr;
  int ok = Element::route_decode(stream, element);
  auto* job = dynamic_cast<Job*>(element);
  *why = nullptr;
  if (!ok || element == nullptr) {
    *why = "it is truncated or malformed";
  } else if (job == nullptr) {
    *why = "it holds no job";
  } else if (stream.remaining() != 0) {
    *why = "bytes follow the job";
  } else if (job->number() != number) {
    *why = "it holds another job number";
  }
  if (*why == nullptr) {
    job->get_ref("JobQueue::fetch");
    return job;
  }
  if (element != nullptr) release_decoded(element);
  return nullptr;
}

// Runs work(i) for every i below count: on up to `helpers` threads started at once, and on the
// caller's thread from finish() (or the destructor) on, which returns once every i is done, so the
// caller may do other work first. A helper that cannot be started leaves its share to the others.
// The helpers take no signal: they block every one before they start.
class WorkOnThreads {
 public:
  WorkOnThreads(size_t count, unsigned helpers, std::function<void(size_t)> work)
      : count_(count), work_(std::move(work)) {
    sigset_t all, kept;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &kept);
    try {
      for (unsigned t = 0; t < helpers && t < count; ++t) helpers_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  }
  ~WorkOnThreads() { finish(); }
  WorkOnThreads(const WorkOnThreads&) = delete;
  WorkOnThreads& operator=(const WorkOnThreads&) = delete;

  void finish() {
    run();
    for (std::thread& helper : helpers_) helper.join();
    helpers_.clear();
  }

 private:
  void run() {
    for (size_t i = next_++; i < count_; i = next_++) work_(i);
  }

  const size_t count_;
  const std::function<void(size_t)> work_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> helpers_;
};

// The threads a scan decodes on: the cores, at most kScanThreads.
unsigned scan_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, kScanThreads); }

}  // namespace

JobQueue::JobQueue(const char* name, int flags, int mode) : name_(name == nullptr ? "" : name) {
  (void)model_items::makers_registered();
  errno = 0;
  gdbm_errno = GDBM_NO_ERROR;
  DBM* db = name_.length() == 0 ? nullptr : dbm_open(const_cast<char*>(name_.chars()), flags, mode);
  if (db == nullptr) {
    string reason = name_.length() == 0 ? string("no queue name given") : system_reason();
    throw QmError(1, QmError::ERROR, 22, 1, "Unable to open the job queue files %s.dir and %s.pag: %s\n",
                  name_.chars(), name_.chars(), reason.chars());
  }
  // The database takes no lock of its own: one on the data file keeps a second process (and a
  // second queue object) out, readers beside readers, a writer alone. It is never waited for. It
  // is taken on a descriptor of its own, which a rebuild of the database leaves open. The
  // descriptors are closed across exec, so the lock ends with the process that holds the queue.
  close_on_exec(db);
  unmapped(db);
  const bool reading = (flags & O_ACCMODE) == O_RDONLY;
  const string data_path = name_ + ".pag";
  const int lock_fd = ::open(data_path.chars(), O_RDONLY | O_CLOEXEC);
  if (lock_fd < 0) {
    const int why = errno;
    dbm_close(db);
    throw QmError(1, QmError::ERROR, 22, 3, "Unable to open the job queue files %s.dir and %s.pag: %s\n",
                  name_.chars(), name_.chars(), std::strerror(why));
  }
  // A holder that has just ended can keep the lock for a moment while the kernel takes its
  // process apart: a conflict is tried again for a short while before it is taken as a holder
  // that is still there.
  int locked = flock(lock_fd, (reading ? LOCK_SH : LOCK_EX) | LOCK_NB);
  for (int tries = 0; locked != 0 && errno == EWOULDBLOCK && tries < kLockTries; ++tries) {
    struct timespec pause = {0, kLockPauseNs};
    nanosleep(&pause, nullptr);
    locked = flock(lock_fd, (reading ? LOCK_SH : LOCK_EX) | LOCK_NB);
  }
  if (locked != 0) {
    const int why = errno;
    ::close(lock_fd);
    dbm_close(db);
    throw QmError(1, QmError::ERROR, 22, 3, "Unable to open the job queue files %s.dir and %s.pag: %s\n",
                  name_.chars(), name_.chars(),
                  why == EWOULDBLOCK ? "another process is using them" : std::strerror(why));
  }
  db_ = db;
  file_descriptor_ = dbm_pagfno(db);
  lock_fd_ = lock_fd;
  if (reading) return;
  if (open_journal(mode) != 0) {
    string why = error_;
    close();
    throw QmError(1, QmError::ERROR, 22, 4, "Unable to open the journal of the job queue %s: %s\n", name_.chars(),
                  why.chars());
  }
  if (version() != 0) return;
  if (store_int(kVersionKey, kLayoutVersion, FLUSHED) != 0) {
    string why = error_;
    close();
    throw QmError(1, QmError::ERROR, 22, 2, "Unable to write the layout version to the job queue %s: %s\n",
                  name_.chars(), why.chars());
  }
}

int JobQueue::open_journal(int mode) {
  struct stat data = {};
  if (fstat(lock_fd_, &data) != 0) {
    error_ = string("cannot read the state of ") + name_ + ".pag: " + std::strerror(errno);
    return -1;
  }
  journal_ = std::make_unique<JobQueueJournal>();
  JobQueueJournal::Contents contents;
  const std::string path = std::string(name_.chars()) + ".journal";
  if (journal_->open(path, mode, data.st_ino, contents) != 0) {
    error_ = string(path.c_str()) + ": " + std::strerror(errno);
    journal_.reset();
    return -1;
  }
  // No journal of these files yet (a new queue, one of an older edition, files put in place by
  // hand): the database is taken as it stands.
  if (!contents.usable) return compact_journal();
  const std::vector<JobQueueJournal::Record> live = JobQueueJournal::live(contents);
  if (!contents.closed) {
    dprintfx(D_ALWAYS, 0,
             "The job queue %s was not closed by its last holder: the database is rebuilt from its journal "
             "(%zu changes).\n",
             name_.chars(), contents.records.size());
    if (rebuild_reading_ahead(&contents, &live, mode) != 0) return -1;
  }
  // The journal describes the database either way (the rebuilt one too, to the record); it is
  // rewritten only when more than half of it is changes overwritten since: a large queue's restart
  // would otherwise read and write the whole queue once more for nothing.
  const off_t live_size = JobQueueJournal::size_of(live);
  if (journal_->size() >= kCompactAtLeast && journal_->size() / 2 >= live_size) return compact_journal();
  journal_->keep_as_read(live_size);
  return 0;
}

// The rebuild, while other threads decode the jobs the rebuilt database will hold from the
// journal's records: a large queue's restart is its rebuild and then its decoding, and the two
// need not wait for each other.
int JobQueue::rebuild_reading_ahead(const void* contents, const void* live, int mode) {
  std::vector<std::pair<int, std::string_view>> records;
  for (const JobQueueJournal::Record& record : *static_cast<const std::vector<JobQueueJournal::Record>*>(live)) {
    const datum key = {const_cast<char*>(record.key.data()), static_cast<int>(record.key.size())};
    const int number = job_number_of(key);
    if (number >= 0) records.emplace_back(number, record.value);
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  forget_read_ahead();
  read_ahead_.assign(records.size(), ReadAhead{});
  int rc = 0;
  {
    WorkOnThreads decoding(records.size(), scan_threads(), [&](size_t i) {
      ReadAhead& read = read_ahead_[i];
      read.number = records[i].first;
      read.job = decode_record(read.number, records[i].second.data(), static_cast<int>(records[i].second.size()),
                               &read.why);
    });
    rc = rebuild(contents, mode);
    decoding.finish();
  }
  if (rc != 0) forget_read_ahead();
  return rc;
}

void JobQueue::forget_read_ahead() {
  for (ReadAhead& read : read_ahead_) {
    if (read.job != nullptr) read.job->rel_ref("JobQueue::fetch");
  }
  read_ahead_.clear();
  read_ahead_.shrink_to_fit();
}

// The database files emptied and filled again from the journal's changes in their order. The
// lock stays on its own descriptor meanwhile.
int JobQueue::rebuild(const void* contents, int mode) {
  const auto& changes = static_cast<const JobQueueJournal::Contents*>(contents)->records;
  if (db_ != nullptr) dbm_close(handle(db_));
  db_ = nullptr;
  file_descriptor_ = -1;
  errno = 0;
  gdbm_errno = GDBM_NO_ERROR;
  DBM* db = dbm_open(const_cast<char*>(name_.chars()), O_RDWR | O_CREAT | O_TRUNC, mode);
  if (db == nullptr) {
    error_ = string("cannot empty the database to rebuild it: ") + system_reason();
    return -1;
  }
  close_on_exec(db);
  unmapped(db);
  for (const JobQueueJournal::Record& change : changes) {
    datum key = {const_cast<char*>(change.key.data()), static_cast<int>(change.key.size())};
    int rc = 0;
    if (change.kind == JobQueueJournal::STORE) {
      datum value = {const_cast<char*>(change.value.data()), static_cast<int>(change.value.size())};
      rc = dbm_store(db, key, value, DBM_REPLACE);
    } else if (dbm_delete(db, key) != 0 && gdbm_errno != GDBM_ITEM_NOT_FOUND) {
      rc = -1;
    }
    if (rc != 0) {
      error_ = string("cannot rebuild the database: ") + system_reason();
      dbm_close(db);
      return -1;
    }
  }
  // Not flushed: the journal, which holds every change and is not marked closed, stays what a
  // later open goes by until close() has flushed the database and marked it.
  db_ = db;
  file_descriptor_ = dbm_pagfno(db);
  return 0;
}

int JobQueue::compact_journal() {
  if (journal_ == nullptr || db_ == nullptr) return -1;
  DBM* db = handle(db_);
  // The keys first: a fetch in the middle of the walk would disturb it.
  std::vector<std::string> keys;
  for (datum key = dbm_firstkey(db); key.dptr != nullptr; key = dbm_nextkey(db)) keys.push_back(bytes_of(key));
  errno = 0;
  gdbm_errno = GDBM_NO_ERROR;
  int rc = journal_->rewrite([&](const JobQueueJournal::Writer& put) {
    for (const std::string& key : keys) {
      datum value = dbm_fetch(db, datum{const_cast<char*>(key.data()), static_cast<int>(key.size())});
      if (value.dptr == nullptr) {
        if (errno == 0) errno = EIO;
        return -1;
      }
      if (put(key, bytes_of(value)) != 0) return -1;
    }
    return 0;
  });
  if (rc != 0) {
    error_ = string("cannot rewrite the journal ") + journal_->path().c_str() + ": " + system_reason();
    return -1;
  }
  return 0;
}

int JobQueue::journal_change(char kind, const char* key, const void* bytes, int length) {
  if (journal_ == nullptr) return 0;
  // A journal that a failed write left damaged is rewritten first: the database holds every
  // change, this one included.
  if (journal_->broken()) return compact_journal() == 0 ? 0 : -1;
  errno = 0;
  gdbm_errno = GDBM_NO_ERROR;
  const std::string value = bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), length);
  if (journal_->append(static_cast<JobQueueJournal::Kind>(kind), key, value) != 0) {
    fail("Unable to journal", key);
    return -1;
  }
  const off_t size = journal_->size();
  if (size >= kCompactAtLeast && size / 4 >= journal_->rewritten_size() && compact_journal() != 0) {
    // The journal as it is still holds every change; it is tried again after the next one.
    dprintfx(D_ALWAYS, 0, "%s\n", error_.chars());
    error_ = "";
  }
  return 0;
}

JobQueue::~JobQueue() { close(); }

// A writable queue flushes the database and then marks its journal closed: the next holder takes
// the database as it stands.
void JobQueue::close() {
  forget_read_ahead();
  if (db_ != nullptr) {
    if (journal_ != nullptr && !journal_->broken() && gdbm_sync(handle(db_)->file) == 0 &&
        journal_->append(JobQueueJournal::CLOSED, std::string()) == 0) {
      journal_->sync();
    }
    dbm_close(handle(db_));
  }
  db_ = nullptr;
  file_descriptor_ = -1;
  journal_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

void JobQueue::fail(const char* what, const char* key) {
  error_ = string(what) + " " + key + " in the job queue " + name_;
  error_ += string(": ") + (db_ == nullptr ? string("the queue is closed") : system_reason());
}

// The database may keep pages in its own buffers; gdbm_sync writes them out and waits for the
// disk, so what a store returned for is on the disk, not only in this process.
int JobQueue::flush() {
  if (journal_ != nullptr) {
    if (journal_->sync() != 0) {
      fail("Unable to flush", "the journal");
      return -1;
    }
    return 0;
  }
  if (gdbm_sync(handle(db_)->file) != 0) {
    fail("Unable to flush", "the files");
    return -1;
  }
  return 0;
}

// The database has written its pages to the file by the time a store returns (unmapped), so a
// flush of the file's descriptor puts them on the disk.
int JobQueue::sync() {
  if (journal_ != nullptr) return journal_->sync();
  if (file_descriptor_ < 0) return -1;
  int rc;
  do {
    rc = fdatasync(file_descriptor_);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int JobQueue::store_value(const char* key, const void* bytes, int length, int replace, Durability durability) {
  error_ = "";
  forget_read_ahead();
  errno = 0;
  gdbm_errno = GDBM_NO_ERROR;
  if (db_ == nullptr) {
    fail("Unable to store", key);
    return -1;
  }
  datum value;
  value.dptr = static_cast<char*>(const_cast<void*>(bytes));
  value.dsize = length;
  int rc = dbm_store(handle(db_), key_of(key), value, replace ? DBM_REPLACE : DBM_INSERT);
  if (rc == 1) return 1;  // insert only, and the key is there already
  if (rc != 0) {
    fail("Unable to store", key);
    dbm_clearerr(handle(db_));
    return -1;
  }
  if (journal_change(JobQueueJournal::STORE, key, bytes, length) != 0) return -1;
  return durability == DEFERRED ? 0 : flush();
}

int JobQueue::store_int(const char* key, int value, Durability durability) {
  IntBytes bytes(value);
  return store_value(key, bytes.bytes, sizeof bytes.bytes, 1, durability);
}

int JobQueue::fetch_int(const char* key, int& value) {
  value = 0;
  if (db_ == nullptr) return -1;
  datum d = dbm_fetch(handle(db_), key_of(key));
  if (d.dptr == nullptr) return -1;
  if (d.dsize != 4) return -1;
  XDR xdrs;
  xdrmem_create(&xdrs, d.dptr, 4, XDR_DECODE);
  int ok = xdr_int(&xdrs, &value);
  xdr_destroy(&xdrs);
  return ok ? 0 : -1;
}

int JobQueue::store(Job* job, int replace, Durability durability) {
  error_ = "";
  if (job == nullptr) {
    error_ = string("No job to store in the job queue ") + name_;
    return -1;
  }
  if (job->number() < 0) {
    // Its key would name no job, so no scan would ever find it again.
    error_ = string("Job ") + job->id() + " has no job number to store in the job queue " + name_;
    dprintfx(D_ALWAYS, 0, "%s\n", error_.chars());
    return -1;
  }
  string key = job_key(job->number());
  datum bytes = {nullptr, 0};
  int ok = 0;
  {
    QmStream stream(&bytes, XDR_ENCODE);
    stream.setRouteFlag(kRouteFlag);
    Element* const element = job;
    ok = stream.route(element);
  }
  int rc = -1;
  if (!ok) {
    error_ = string("Unable to encode job ") + job->id() + " for the job queue " + name_;
  } else {
    rc = store_value(key.chars(), bytes.dptr, bytes.dsize, replace, durability);
  }
  std::free(bytes.dptr);
  if (rc < 0) dprintfx(D_ALWAYS, 0, "%s\n", error_.chars());
  return rc;
}

Job* JobQueue::decode_job(int number, const void* bytes, int length) {
  const char* why = nullptr;
  Job* job = decode_record(number, bytes, length, &why);
  if (job == nullptr) record_unreadable(number, why);
  return job;
}

void JobQueue::record_unreadable(int number, const char* why) {
  error_ = string("The record ") + job_key(number) + " of the job queue " + name_ + " cannot be read: " + why;
  dprintfx(D_ALWAYS, 0, "%s\n", error_.chars());
}

Job* JobQueue::fetch(int number) {
  error_ = "";
  if (db_ == nullptr) {
    errno = 0;
    fail("Unable to fetch", job_key(number).chars());
    return nullptr;
  }
  datum d = dbm_fetch(handle(db_), key_of(job_key(number).chars()));
  if (d.dptr == nullptr) return nullptr;
  // The database's buffer lasts only until its next call; decoding makes no call on it.
  return decode_job(number, d.dptr, d.dsize);
}

int JobQueue::remove(int number, Durability durability) {
  error_ = "";
  forget_read_ahead();
  errno = 0;
  gdbm_errno = GDBM_NO_ERROR;
  string key = job_key(number);
  if (db_ == nullptr || dbm_delete(handle(db_), key_of(key.chars())) != 0) {
    if (db_ != nullptr && (gdbm_errno == GDBM_ITEM_NOT_FOUND || (errno == 0 && gdbm_errno == GDBM_NO_ERROR))) {
      return -1;  // no such job
    }
    fail("Unable to remove", key.chars());
    if (db_ != nullptr) dbm_clearerr(handle(db_));
    return -1;
  }
  if (journal_change(JobQueueJournal::REMOVE, key.chars(), nullptr, 0) != 0) return -1;
  return durability == DEFERRED ? 0 : flush();
}

int JobQueue::scan(const std::function<void(Job*)>& function) {
  error_ = "";
  if (db_ == nullptr) return 0;
  if (!read_ahead_.empty()) {
    // Taken out first: the function may store, which drops what is read ahead.
    std::vector<ReadAhead> read = std::move(read_ahead_);
    read_ahead_.clear();
    int handed = 0;
    for (ReadAhead& one : read) {
      if (one.job == nullptr) {
        record_unreadable(one.number, one.why);
        continue;
      }
      function(one.job);
      one.job->rel_ref("JobQueue::fetch");
      one.job = nullptr;
      ++handed;
    }
    return handed;
  }
  // The keys first: the walk's order is the database's, and the function may store.
  std::vector<int> numbers;
  for (datum key = dbm_firstkey(handle(db_)); key.dptr != nullptr; key = dbm_nextkey(handle(db_))) {
    int number = job_number_of(key);
    if (number >= 0) numbers.push_back(number);
  }
  std::sort(numbers.begin(), numbers.end());
  // Then a batch at a time: the records fetched (the database serves one caller), decoded on
  // several threads (a large queue's decoding is most of a restart), handed in order.
  const unsigned threads = scan_threads();
  int handed = 0;
  std::vector<std::string> bytes;
  std::vector<char> found;
  std::vector<Job*> jobs;
  std::vector<const char*> why;
  for (size_t begin = 0; begin < numbers.size(); begin += kScanBatch) {
    const size_t count = std::min(kScanBatch, numbers.size() - begin);
    bytes.assign(count, std::string());
    found.assign(count, 0);
    jobs.assign(count, nullptr);
    why.assign(count, nullptr);
    for (size_t i = 0; i < count; ++i) {
      datum d = dbm_fetch(handle(db_), key_of(job_key(numbers[begin + i]).chars()));
      if (d.dptr == nullptr) continue;
      bytes[i].assign(d.dptr, static_cast<size_t>(d.dsize));
      found[i] = 1;
    }
    WorkOnThreads(count, count >= kScanBatch ? threads - 1 : 0, [&](size_t i) {
      if (!found[i]) return;
      jobs[i] = decode_record(numbers[begin + i], bytes[i].data(), static_cast<int>(bytes[i].size()), &why[i]);
    }).finish();
    for (size_t i = 0; i < count; ++i) {
      if (!found[i]) continue;
      if (jobs[i] == nullptr) {
        record_unreadable(numbers[begin + i], why[i]);
        continue;
      }
      function(jobs[i]);
      jobs[i]->rel_ref("JobQueue::fetch");
      ++handed;
    }
  }
  return handed;
}

int JobQueue::setCluster(int number, Durability durability) { return store_int(kClusterKey, number, durability); }

int JobQueue::getCluster() {
  int number = 0;
  return fetch_int(kClusterKey, number) == 0 ? number : 0;
}

int JobQueue::version() {
  int stored = 0;
  return fetch_int(kVersionKey, stored) == 0 ? stored : 0;
}

// A step travels in its job's record: storing a step stores its whole job, and fetching it takes
// the stored values of the step of the same number.
int Step::addToQueue(JobQueue& queue) {
  if (job() == nullptr) return -1;
  return queue.store(job(), 1);
}

int Step::getFromQueue(JobQueue& queue) {
  if (job() == nullptr) return -1;
  ContextRef<Job> stored("Step::getFromQueue");
  stored.adopt(queue.fetch(job()->number()));
  if (!stored) return -1;
  UiListCursor cursor = nullptr;
  Step* found = stored->steps()->first(cursor);
  while (found != nullptr && found->number() != number()) found = stored->steps()->next(cursor);
  if (found == nullptr) return -1;
  // The stored step's bytes decoded into this one: all or nothing, so a failure leaves it as is.
  datum bytes = {nullptr, 0};
  int ok = 0;
  {
    QmStream writer(&bytes, XDR_ENCODE);
    writer.setRouteFlag(JobQueue::kRouteFlag);
    Element* const element = found;
    ok = writer.route(element);
  }
  if (ok) {
    QmStream reader(&bytes, XDR_DECODE);
    reader.setRouteFlag(JobQueue::kRouteFlag);
    Element* self = this;
    ok = Element::route_decode(reader, self);
  }
  std::free(bytes.dptr);
  return ok ? 0 : -1;
}
