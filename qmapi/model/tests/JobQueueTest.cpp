// The spool job queue: whole jobs survive a store and a reopen (and the death of the storing
// process right after store returned), numbers scan in numeric order, the CLUSTER and VERSION
// words are kept, and a damaged record fetches as an error, never as part of a job.
#include <fcntl.h>
#include <gtest/gtest.h>
extern "C" {  // the header declares the C functions without a linkage of its own
#include <ndbm.h>
}
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "JobQueueJournal.h"
#include "JobRecords.h"
#include "MachineRecords.h"
#include "ScratchDir.h"
#include "TestUser.h"
#include "qm/JobQueue.h"
#include "qm/QmError.h"

using job_test::dump_job;
using job_test::make_job;

namespace {

struct QueueDir {
  ScratchDir dir;
  std::string name = dir.file("job_queue");
  std::unique_ptr<JobQueue> open(int flags = O_RDWR | O_CREAT) {
    return std::make_unique<JobQueue>(name.c_str(), flags, 0600);
  }
};

ContextRef<Job> job_numbered(int number) {
  ContextRef<Job> job(make_job(), "test");
  job->setNumber(number);
  return job;
}

ContextRef<Job> fetched(JobQueue& queue, int number) {
  ContextRef<Job> job("test");
  job.adopt(queue.fetch(number));
  return job;
}

Step* step_at(Job& job, int index) {
  UiListCursor cursor = nullptr;
  Step* step = job.steps()->first(cursor);
  for (int i = 0; step != nullptr && i < index; ++i) step = job.steps()->next(cursor);
  return step;
}

// Writes raw bytes under a key, past the queue's own checks.
void put_raw(const std::string& name, const std::string& key, const std::string& bytes) {
  DBM* db = dbm_open(const_cast<char*>(name.c_str()), O_RDWR, 0600);
  ASSERT_NE(db, nullptr);
  datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
  datum v{const_cast<char*>(bytes.data()), static_cast<int>(bytes.size())};
  EXPECT_EQ(0, dbm_store(db, k, v, DBM_REPLACE));
  dbm_close(db);
}

std::string job_bytes(Job* job) {
  machine_test::Record record;
  EXPECT_TRUE(machine_test::encode(job, record, JobQueue::kRouteFlag));
  return record.text();
}

}  // namespace

TEST(JobQueue, TwoStepJobWithItsCommandFileComesBackWhole) {
  QueueDir q;
  ContextRef<Job> sent(make_job({"queue-m1.example.org"}), "test");
  sent->command_file = "#!/bin/sh\n# @ step_name = step0\n# @ queue\n# @ step_name = step1\n# @ queue\necho $HOME\n";
  {
    auto queue = q.open();
    ASSERT_EQ(0, queue->store(sent.get(), 1));
  }
  auto queue = q.open(O_RDONLY);
  ContextRef<Job> got = fetched(*queue, 7);
  ASSERT_TRUE(got);
  EXPECT_EQ(dump_job(*sent), dump_job(*got));
  EXPECT_EQ(machine_test::snapshot(sent.get()), machine_test::snapshot(got.get()));
  EXPECT_STREQ(sent->command_file.chars(), got->command_file.chars());
  EXPECT_STREQ("alice", got->credential()->user_name.chars());
  ASSERT_EQ(2, got->stepCount());
  EXPECT_EQ(got.get(), step_at(*got, 1)->job());
  EXPECT_STREQ("hostA.7.1", step_at(*got, 1)->id().chars());
  EXPECT_EQ(1, step_at(*got, 1)->machineCount());
  EXPECT_TRUE(queue->error().length() == 0);
  EXPECT_EQ(nullptr, queue->fetch(8));
  EXPECT_TRUE(queue->error().length() == 0) << "a plain miss is no error";
}

TEST(JobQueue, StoreReplacesOnlyWhenAskedAndRemoveDeletes) {
  QueueDir q;
  auto queue = q.open();
  ContextRef<Job> job = job_numbered(3);
  ASSERT_EQ(0, queue->store(job.get(), 1));
  job->setName("renamed");
  EXPECT_EQ(1, queue->store(job.get(), 0)) << "insert-only store of a stored number";
  EXPECT_STREQ("hostA.7", fetched(*queue, 3)->name().chars());
  ASSERT_EQ(0, queue->store(job.get(), 1));
  EXPECT_STREQ("renamed", fetched(*queue, 3)->name().chars());

  EXPECT_EQ(0, queue->remove(3));
  EXPECT_FALSE(fetched(*queue, 3));
  EXPECT_EQ(-1, queue->remove(3));
  EXPECT_TRUE(queue->error().length() == 0) << "a plain miss is no error: " << queue->error().chars();
  int seen = 0;
  EXPECT_EQ(0, queue->scan([&](Job*) { ++seen; }));
  EXPECT_EQ(0, seen);

  // A number no key can name is refused, so no job is stored where a scan cannot find it.
  job->setNumber(-1);
  EXPECT_EQ(-1, queue->store(job.get(), 1));
  EXPECT_NE(nullptr, std::strstr(queue->error().chars(), "has no job number")) << queue->error().chars();
  EXPECT_EQ(-1, queue->store(nullptr, 1));
}

TEST(JobQueue, ScanRunsInNumericOrder) {
  QueueDir q;
  auto queue = q.open();
  for (int number : {10, 2, 1}) ASSERT_EQ(0, queue->store(job_numbered(number).get(), 1));
  std::vector<int> order;
  EXPECT_EQ(3, queue->scan([&](Job* job) { order.push_back(job->number()); }));
  EXPECT_EQ((std::vector<int>{1, 2, 10}), order);
}

TEST(JobQueue, ClusterAndVersionAreKeptAcrossReopen) {
  QueueDir q;
  {
    auto queue = q.open();
    EXPECT_EQ(0, queue->getCluster());
    EXPECT_EQ(JobQueue::kLayoutVersion, queue->version());
    ASSERT_EQ(0, queue->setCluster(41));
    ASSERT_EQ(0, queue->setCluster(42));
  }
  auto queue = q.open(O_RDONLY);
  EXPECT_EQ(42, queue->getCluster());
  EXPECT_EQ(1, queue->version());
  // Neither word is a job.
  int seen = 0;
  queue->scan([&](Job*) { ++seen; });
  EXPECT_EQ(0, seen);
  // A read-only queue refuses changes.
  EXPECT_EQ(-1, queue->setCluster(43));
  EXPECT_EQ(-1, queue->store(job_numbered(1).get(), 1));
  EXPECT_NE(nullptr, std::strstr(queue->error().chars(), "Unable to store J1 in the job queue")) << queue->error().chars();
}

TEST(JobQueue, FilesHaveTheGivenMode) {
  QueueDir q;
  mode_t old = umask(022);
  q.open();
  umask(old);
  for (const char* suffix : {".dir", ".pag"}) {
    struct stat st {};
    ASSERT_EQ(0, stat((q.name + suffix).c_str(), &st)) << suffix;
    EXPECT_EQ(0600u, st.st_mode & 0777) << suffix;
  }
}

TEST(JobQueue, OpenFailuresThrowWithTheReason) {
  QueueDir q;
  std::string file = q.dir.write("plain", "x");
  const struct {
    std::string name;
    int flags;
  } cases[] = {
      {file + "/job_queue", O_RDWR | O_CREAT},  // a path through a plain file
      {q.dir.file("missing/job_queue"), O_RDWR | O_CREAT},
      {q.name, O_RDONLY},  // reading a queue that is not there
      {"", O_RDWR | O_CREAT},
  };
  for (const auto& c : cases) {
    try {
      JobQueue queue(c.name.c_str(), c.flags, 0600);
      ADD_FAILURE() << "opened " << c.name;
    } catch (const QmError& error) {
      string text;
      error.explain(text);
      EXPECT_NE(nullptr, std::strstr(text.chars(), "Unable to open the job queue files")) << text.chars();
      EXPECT_NE(nullptr, std::strstr(text.chars(), c.name.c_str())) << text.chars();
    }
  }
}

// A queue another process holds: readers share it, a writer has it alone, and a refused open
// answers at once with the reason; once the holder is gone the queue opens again.
TEST(JobQueue, AQueueHeldByAnotherProcessIsRefusedAtOnce) {
  const struct {
    int held, asked;
    bool opens;
  } cases[] = {
      {O_RDWR | O_CREAT, O_RDONLY, false},
      {O_RDWR | O_CREAT, O_RDWR | O_CREAT, false},
      {O_RDONLY, O_RDWR | O_CREAT, false},
      {O_RDONLY, O_RDONLY, true},
  };
  for (const auto& c : cases) {
    QueueDir q;
    q.open();  // the files exist before anyone holds them
    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      char byte = 0;
      try {
        JobQueue queue(q.name.c_str(), c.held, 0600);
        if (write(ready[1], "x", 1) != 1) _exit(2);
        if (read(done[0], &byte, 1) < 0) _exit(2);
      } catch (const QmError&) {
        _exit(1);
      }
      _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    bool opened = true;
    std::string text;
    try {
      JobQueue queue(q.name.c_str(), c.asked, 0600);
    } catch (const QmError& error) {
      opened = false;
      string explained;
      error.explain(explained);
      text = explained.chars();
    }
    EXPECT_EQ(c.opens, opened) << c.held << " " << c.asked << " " << text;
    if (!c.opens) {
      EXPECT_NE(std::string::npos, text.find("another process is using them")) << text;
    }
    ASSERT_EQ(1, write(done[1], "x", 1));
    int status = 0;
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    EXPECT_NO_THROW(q.open());
  }
}

TEST(JobQueue, OpenInAnUnwritableDirectoryThrows) {
  ScratchDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0555));
  std::string name = dir.file("job_queue");
  // Root writes anywhere, so the open runs in a child as an ordinary user.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && become_test_user("nobody") != 0) _exit(3);
    try {
      JobQueue queue(name.c_str(), O_RDWR | O_CREAT, 0600);
    } catch (const QmError& error) {
      string text;
      error.explain(text);
      _exit(std::strstr(text.chars(), "Permission denied") != nullptr ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: opened, 2: another reason, 3: no user nobody";
  struct stat st {};
  EXPECT_NE(0, stat((name + ".pag").c_str(), &st));
}

TEST(JobQueue, DamagedRecordsFetchAsErrorsAndScanSkipsThem) {
  QueueDir q;
  ContextRef<Job> five = job_numbered(5);
  const std::string good = job_bytes(five.get());
  machine_test::Record an_int;
  Element* number = Element::allocate_int(5);
  ASSERT_TRUE(machine_test::encode(number, an_int));
  number->deallocate();
  const std::string cases[] = {
      good.substr(0, good.size() / 2),       // truncated
      good.substr(0, 8),                     // only the element's head
      "",                                    // empty
      good + std::string("\0\0\0\x1d", 4),   // bytes after the job
      std::string("\xff\xff\xff\x7f junk", 9),  // no element at all
      an_int.text(),                         // an element, not a job
      job_bytes(job_numbered(6).get()),      // another job's number
  };
  {
    auto queue = q.open();
    ASSERT_EQ(0, queue->store(job_numbered(4).get(), 1));
  }
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    put_raw(q.name, "J5", cases[i]);
    auto queue = q.open();
    EXPECT_EQ(nullptr, queue->fetch(5)) << i;
    EXPECT_NE(nullptr, std::strstr(queue->error().chars(), "J5")) << i << ": " << queue->error().chars();
    std::vector<int> seen;
    EXPECT_EQ(1, queue->scan([&](Job* job) { seen.push_back(job->number()); })) << i;
    EXPECT_EQ(std::vector<int>{4}, seen) << i;
  }
  // A good record under the key reads again.
  put_raw(q.name, "J5", good);
  auto queue = q.open();
  EXPECT_TRUE(fetched(*queue, 5));
}

// A scan of a queue large enough to be decoded on several threads at once hands every readable
// job once, in number order, and skips a damaged record among them.
TEST(JobQueue, ALargeScanHandsEveryReadableJobInOrder) {
  constexpr int kJobs = 5000;
  QueueDir q;
  {
    auto queue = q.open();
    for (int i = 1; i <= kJobs; ++i) ASSERT_EQ(0, queue->store(job_numbered(i).get(), 1, JobQueue::DEFERRED));
  }
  const std::string good = job_bytes(job_numbered(2500).get());
  put_raw(q.name, "J2500", good.substr(0, good.size() / 2));
  const int steps = job_numbered(1)->stepCount();
  auto queue = q.open();
  std::vector<int> seen;
  EXPECT_EQ(kJobs - 1, queue->scan([&](Job* job) {
    seen.push_back(job->number());
    EXPECT_EQ(steps, job->stepCount()) << job->number();
  }));
  std::vector<int> wanted;
  for (int i = 1; i <= kJobs; ++i) {
    if (i != 2500) wanted.push_back(i);
  }
  EXPECT_EQ(wanted, seen);
  EXPECT_NE(nullptr, std::strstr(queue->error().chars(), "J2500")) << queue->error().chars();
}

// Flushed or not yet: a change the database took is in the files once the call returned, so the
// death of the process loses none of it (the flush only guards against the machine's).
TEST(JobQueue, StoreIsCompleteWhenTheStorerIsKilledRightAfter) {
  for (JobQueue::Durability durability : {JobQueue::FLUSHED, JobQueue::DEFERRED}) {
    SCOPED_TRACE(durability == JobQueue::FLUSHED ? "flushed" : "deferred");
    QueueDir q;
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      auto queue = q.open();
      ContextRef<Job> job = job_numbered(1);
      int ok = queue->store(job.get(), 1, durability) == 0 && queue->setCluster(1, durability) == 0;
      ContextRef<Job> second = job_numbered(2);
      ok = ok && queue->store(second.get(), 1, durability) == 0 && queue->setCluster(2, durability) == 0 &&
           queue->remove(1, durability) == 0;
      char answer = ok ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      for (;;) pause();  // killed here, the queue still open
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(1, read(ready[0], &answer, 1));
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_EQ('y', answer);
    auto queue = q.open();
    EXPECT_EQ(2, queue->getCluster());
    EXPECT_FALSE(fetched(*queue, 1));
    ContextRef<Job> got = fetched(*queue, 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(dump_job(*job_numbered(2)), dump_job(*got));
  }
}

namespace {

// A job whose record size varies with its number, so that a run of stores splits the database's
// buckets and grows its directory now and then.
ContextRef<Job> sized_job(int number) {
  ContextRef<Job> job = job_numbered(number);
  job->command_file = string(std::string(200 + (number * 733) % 6000, 'x').c_str());
  return job;
}

// A child that opens the queue and stores jobs 1, 2, ... (each job a third time over an earlier
// one, every fifth a job stored three before it removed), writing each number to the pipe once its call returned; the
// parent kills it after the pause. The numbers it heard of come back; removed ones as negatives,
// a removal begun as kRemoving plus the number.
constexpr int kRemoving = 1 << 24;

std::vector<int> stores_until_killed(const std::string& name, int pause_us) {
  int acks[2];
  EXPECT_EQ(0, pipe(acks));
  pid_t child = fork();
  if (child == 0) {
    close(acks[0]);
    JobQueue queue(name.c_str(), O_RDWR | O_CREAT, 0600);
    for (int i = 1;; ++i) {
      // The death of the process, not of the machine: a change counts once its call returned,
      // flushed or not.
      const JobQueue::Durability durability = i % 8 == 0 ? JobQueue::FLUSHED : JobQueue::DEFERRED;
      if (queue.store(sized_job(i).get(), 1, durability) != 0) _exit(3);
      if (i % 16 == 4 && queue.sync() != 0) _exit(3);
      if (write(acks[1], &i, sizeof i) != sizeof i) _exit(1);
      if (i % 3 == 0) {
        if (queue.store(sized_job(i - 2).get(), 1) != 0) _exit(3);
      }
      if (i % 5 == 0) {
        // Announced first: a removal the kill cuts short may have happened or not.
        const int removing = kRemoving + (i - 3), removed = -(i - 3);
        if (write(acks[1], &removing, sizeof removing) != sizeof removing) _exit(1);
        if (queue.remove(i - 3) != 0) _exit(3);
        if (write(acks[1], &removed, sizeof removed) != sizeof removed) _exit(1);
      }
    }
  }
  close(acks[1]);
  // The pause counts from the first change heard of (the open flushes the disk, which can take
  // long on a busy machine).
  std::vector<int> heard;
  int number = 0;
  if (read(acks[0], &number, sizeof number) == sizeof number) heard.push_back(number);
  usleep(pause_us);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  while (read(acks[0], &number, sizeof number) == sizeof number) heard.push_back(number);
  close(acks[0]);
  return heard;
}

std::string journal_of(const QueueDir& q) { return q.name + ".journal"; }

}  // namespace

// The database changes its pages in place, so a store cut short by the death of its process can
// leave the files unreadable or short of records. Every change whose call returned is still
// there at the next open, whenever the process dies, and the queue takes stores again.
TEST(JobQueue, EveryReturnedChangeSurvivesAKillInTheMiddleOfALaterOne) {
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    QueueDir q;
    std::vector<int> heard = stores_until_killed(q.name, 3000 + round * 2500);
    ASSERT_FALSE(heard.empty());
    std::set<int> present, removed;
    for (int number : heard) {
      if (number >= kRemoving) {
        present.erase(number - kRemoving);
      } else if (number > 0) {
        present.insert(number);
      } else {
        removed.insert(-number);
      }
    }
    std::unique_ptr<JobQueue> queue;
    ASSERT_NO_THROW(queue = q.open());
    for (int number : present) {
      ContextRef<Job> got = fetched(*queue, number);
      ASSERT_TRUE(got) << "job " << number << " of " << heard.size() << " changes: " << queue->error().chars();
      EXPECT_EQ(got->command_file.length(), sized_job(number)->command_file.length());
    }
    for (int number : removed) EXPECT_FALSE(fetched(*queue, number)) << number;
    EXPECT_EQ(1, queue->version());
    EXPECT_EQ(0, queue->store(sized_job(100000).get(), 1));
  }
}

// The journal after an unclean end: a damaged tail is cut off and the changes before it kept; a
// journal written for other files (the database was replaced meanwhile) is not applied to these.
TEST(JobQueue, TheJournalIsReadOnlyUpToItsLastGoodRecordAndOnlyForItsOwnFiles) {
  {
    QueueDir q;
    std::vector<int> heard = stores_until_killed(q.name, 20000);
    ASSERT_FALSE(heard.empty());
    int fd = ::open(journal_of(q).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const char tail[] = "S\0\0\0\x02\0\0\0\x09J9cut off";
    ASSERT_EQ(static_cast<ssize_t>(sizeof tail - 1), write(fd, tail, sizeof tail - 1));
    close(fd);
    {
      auto queue = q.open();
      EXPECT_TRUE(fetched(*queue, heard.front()));
      EXPECT_EQ(0, queue->store(sized_job(77777).get(), 1));
    }
    // Closed cleanly this time: the database as it stands, with the store made after the cut.
    auto queue = q.open();
    EXPECT_TRUE(fetched(*queue, 77777));
    EXPECT_TRUE(fetched(*queue, heard.front()));
  }
  {
    QueueDir q;
    std::vector<int> heard = stores_until_killed(q.name, 20000);
    ASSERT_FALSE(heard.empty());
    // Another queue's files are put in place of these; the unclean journal stays beside them.
    QueueDir other;
    {
      auto queue = other.open();
      ASSERT_EQ(0, queue->store(job_numbered(424242).get(), 1));
    }
    for (const char* suffix : {".dir", ".pag"}) {
      ASSERT_EQ(0, std::rename((other.name + suffix).c_str(), (q.name + suffix).c_str())) << suffix;
    }
    auto queue = q.open();
    EXPECT_TRUE(fetched(*queue, 424242));
    EXPECT_FALSE(fetched(*queue, heard.front()));
  }
}

namespace {

// A child that opens the queue, stores the jobs numbered first..last and ends without closing it.
void stores_then_dies(const std::string& name, int first, int last) {
  pid_t child = fork();
  if (child == 0) {
    JobQueue queue(name.c_str(), O_RDWR | O_CREAT, 0600);
    for (int i = first; i <= last; ++i) {
      if (queue.store(sized_job(i).get(), 1) != 0) _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::string file_bytes(const std::string& path) {
  std::string bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  std::fclose(file);
  return bytes;
}

void write_at(const std::string& path, off_t at, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), at));
  close(fd);
}

}  // namespace

// The journal keeps zeros written ahead of its records (so that a flush need not commit a new
// file size). A holder that dies leaves them behind its last record; the next open rebuilds the
// queue from exactly the records written, never from the zeros, and cuts off bytes a torn write
// left among them, and what is stored after that is read at the open after the next death.
TEST(JobQueue, AnUncleanEndFindsExactlyTheRecordsWrittenAndNoneInTheZerosAhead) {
  struct Damage {
    const char* what;
    bool from_records_end;  // at the end of the records, else near the end of the file
    std::string bytes;
  };
  const std::string torn("S\0\0\0\x03\0\0\x01\0J99cut", 15);
  const std::vector<Damage> damages = {
      {"none", true, ""},
      {"a record torn at the end of the records", true, torn},
      {"a stray block deep in the zeros", false, std::string(512, '\x5a')},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    QueueDir q;
    {
      auto queue = q.open();
      for (int i = 1; i <= 20; ++i) ASSERT_EQ(0, queue->store(sized_job(i).get(), 1));
    }  // closed cleanly: the close mark goes into the zeros too
    stores_then_dies(q.name, 21, 40);
    const std::string journal = file_bytes(journal_of(q));
    const size_t records_end = journal.find_last_not_of('\0') + 1;
    ASSERT_GT(journal.size(), records_end) << "no zeros ahead of the records";
    if (!damage.bytes.empty()) {
      const off_t at = damage.from_records_end ? static_cast<off_t>(records_end)
                                               : static_cast<off_t>(journal.size() - 1024);
      ASSERT_LT(static_cast<size_t>(at) + damage.bytes.size(), journal.size());
      write_at(journal_of(q), at, damage.bytes);
    }
    stores_then_dies(q.name, 41, 45);
    auto queue = q.open();
    std::vector<int> seen;
    queue->scan([&](Job* job) {
      seen.push_back(job->number());
      EXPECT_EQ(sized_job(job->number())->command_file.length(), job->command_file.length()) << job->number();
    });
    std::vector<int> wanted;
    for (int i = 1; i <= 45; ++i) wanted.push_back(i);
    EXPECT_EQ(wanted, seen);
    EXPECT_FALSE(fetched(*queue, 99));
  }
}

// After an unclean end the open decodes the jobs of the journal while it rebuilds the database,
// and the first scan hands those: what is handed must be what the database holds at the scan,
// whatever changed since the open (a store or removal first, a store made by the scan's own
// function) and with a record that cannot be read among them.
TEST(JobQueue, TheFirstScanAfterARebuildHandsWhatTheQueueHoldsThen) {
  struct Case {
    const char* what;
    std::function<void(JobQueue&)> before;  // between the open and the scan
    bool store_while_scanning;              // the function stores job 30 when it is handed job 3
    std::vector<int> wanted;
  };
  auto numbers = [](std::initializer_list<int> extra, int left_out) {
    std::vector<int> wanted;
    for (int i = 1; i <= 20; ++i) {
      if (i != 5 && i != left_out) wanted.push_back(i);
    }
    wanted.insert(wanted.end(), extra);
    return wanted;
  };
  const std::vector<Case> cases = {
      {"nothing changed", nullptr, false, numbers({}, 0)},
      {"a store first", [](JobQueue& queue) { EXPECT_EQ(0, queue.store(sized_job(21).get(), 1)); }, false,
       numbers({21}, 0)},
      {"a removal first", [](JobQueue& queue) { EXPECT_EQ(0, queue.remove(7)); }, false, numbers({}, 7)},
      {"a store while scanning", nullptr, true, numbers({}, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueueDir q;
    stores_then_dies(q.name, 1, 20);
    // The last store of job 5 is a whole record whose value is no job.
    const std::string journal = file_bytes(journal_of(q));
    write_at(journal_of(q), static_cast<off_t>(journal.find_last_not_of('\0') + 1),
             JobQueueJournal::encode(JobQueueJournal::STORE, "J5", "no job here"));
    auto queue = q.open();
    if (c.before) c.before(*queue);
    std::vector<int> seen;
    queue->scan([&](Job* job) {
      seen.push_back(job->number());
      EXPECT_EQ(sized_job(job->number())->command_file.length(), job->command_file.length()) << job->number();
      if (c.store_while_scanning && job->number() == 3) {
        EXPECT_EQ(0, queue->store(sized_job(30).get(), 1));
      }
    });
    EXPECT_EQ(c.wanted, seen);
    EXPECT_NE(nullptr, std::strstr(queue->error().chars(), "J5")) << queue->error().chars();
    // A second scan reads the database, which holds the same.
    std::vector<int> again;
    queue->scan([&](Job* job) { again.push_back(job->number()); });
    std::vector<int> held = c.wanted;
    if (c.store_while_scanning) held.push_back(30);
    EXPECT_EQ(held, again);
  }
}

namespace {

// A job with a command file of 256 KiB: a few hundred make a journal past the 64 MiB below which
// an open never rewrites it.
ContextRef<Job> large_job(int number) {
  ContextRef<Job> job = job_numbered(number);
  job->command_file = string(std::string(256 * 1024, static_cast<char>('a' + number % 26)).c_str());
  return job;
}

ino_t inode_of(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_ino;
}

off_t size_of(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_size;
}

}  // namespace

// A large journal that holds little beyond the queue's content is kept as it is at an open, after
// a clean close and after a death (the rebuild reads it, and it goes on describing the rebuilt
// database); one whose content was mostly overwritten since is rewritten at the open. A rewrite
// puts a new file in place, so the journal's inode tells which happened.
TEST(JobQueue, ALargeJournalIsRewrittenAtOpenOnlyWhenMostOfItIsOverwritten) {
  constexpr int kJobs = 280;
  QueueDir q;
  {
    auto queue = q.open();
    for (int i = 1; i <= kJobs; ++i) ASSERT_EQ(0, queue->store(large_job(i).get(), 1));
  }
  const std::string journal = journal_of(q);
  const ino_t first = inode_of(journal);
  ASSERT_GT(size_of(journal), 64 * 1024 * 1024);
  { auto queue = q.open(); }
  EXPECT_EQ(first, inode_of(journal)) << "a journal of live records only is not rewritten";

  pid_t child = fork();
  if (child == 0) {
    JobQueue queue(q.name.c_str(), O_RDWR, 0600);
    _exit(queue.store(large_job(kJobs + 1).get(), 1) == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  {
    auto queue = q.open();  // rebuilt from the journal
    EXPECT_EQ(first, inode_of(journal));
    for (int i : {1, kJobs, kJobs + 1}) {
      ContextRef<Job> job = fetched(*queue, i);
      ASSERT_TRUE(job) << i;
      EXPECT_EQ(large_job(i)->command_file.length(), job->command_file.length()) << i;
    }
    // Every job stored again and half of them removed: most of the journal is overwritten.
    for (int i = 1; i <= kJobs; ++i) ASSERT_EQ(0, queue->store(large_job(i).get(), 1));
    for (int i = 2; i <= kJobs; i += 2) ASSERT_EQ(0, queue->remove(i));
  }
  const off_t before = size_of(journal);
  auto queue = q.open();
  EXPECT_NE(first, inode_of(journal)) << "a mostly overwritten journal is rewritten";
  EXPECT_LT(size_of(journal), before / 2);
  std::vector<int> seen;
  queue->scan([&](Job* job) { seen.push_back(job->number()); });
  std::vector<int> wanted;
  for (int i = 1; i <= kJobs; i += 2) wanted.push_back(i);
  wanted.push_back(kJobs + 1);
  EXPECT_EQ(wanted, seen);
}

TEST(JobQueue, SyncFlushesAnOpenQueueAndFailsOnAClosedOne) {
  QueueDir q;
  auto queue = q.open();
  ASSERT_EQ(0, queue->store(job_numbered(3).get(), 1, JobQueue::DEFERRED));
  EXPECT_EQ(0, queue->sync());
  queue->close();
  EXPECT_EQ(-1, queue->sync());
}

TEST(JobQueue, StepIsStoredAndFetchedThroughItsJob) {
  QueueDir q;
  auto queue = q.open();
  ContextRef<Job> job = job_numbered(9);
  Step* step = step_at(*job, 1);
  step->state = Step::IDLE;
  step->user_priority = 5;
  ASSERT_EQ(0, step->addToQueue(*queue));
  EXPECT_EQ(Step::IDLE, step_at(*fetched(*queue, 9), 1)->state);

  // A live copy of the job whose step has moved on takes the stored values back.
  ContextRef<Job> live = fetched(*queue, 9);
  Step* moved = step_at(*live, 1);
  moved->state = Step::RUNNING;
  moved->user_priority = 77;
  ASSERT_EQ(0, moved->getFromQueue(*queue));
  EXPECT_EQ(Step::IDLE, moved->state);
  EXPECT_EQ(5, moved->user_priority);
  EXPECT_EQ(machine_test::snapshot(step), machine_test::snapshot(moved));

  // No job, a job not in the queue, or a step number the stored job lacks: -1, step unchanged.
  ContextRef<Step> lone(new Step, "test");
  EXPECT_EQ(-1, lone->addToQueue(*queue));
  EXPECT_EQ(-1, lone->getFromQueue(*queue));
  moved->user_priority = 78;
  moved->setNumber(5);
  EXPECT_EQ(-1, moved->getFromQueue(*queue));
  EXPECT_EQ(78, moved->user_priority);
  live->setNumber(10);
  moved->setNumber(1);
  EXPECT_EQ(-1, moved->getFromQueue(*queue));
  EXPECT_EQ(78, moved->user_priority);
}
