#include "ScheddJobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "ScheddHistory.h"
#include "qm/HistoryFile.h"
#include "qm/Job.h"
#include "qm/JobQueue.h"
#include "qm/Log.h"
#include "qm/QmError.h"
#include "qm/Step.h"
#include "qm/Thread.h"

namespace {

constexpr const char* kTableLabel = "ScheddJobTable";
constexpr mode_t kSpoolDirectoryMode = 0700;
constexpr int kQueueFileMode = 0600;

// The spool directory, made when missing; one of our own is kept private (it holds the jobs'
// environments and credentials).
int prepare_spool_directory(const string& path) {
  if (mkdir(path.chars(), kSpoolDirectoryMode) != 0 && errno != EEXIST) {
    dprintfx(D_ALWAYS, 0, "Unable to make the spool directory %s: %s\n", path.chars(), strerror(errno));
    return -1;
  }
  struct stat st;
  if (stat(path.chars(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    dprintfx(D_ALWAYS, 0, "The spool %s is not a directory\n", path.chars());
    return -1;
  }
  if (st.st_uid == geteuid() && (st.st_mode & 07777) != kSpoolDirectoryMode &&
      chmod(path.chars(), kSpoolDirectoryMode) != 0) {
    dprintfx(D_ALWAYS, 0, "Unable to make the spool directory %s private: %s\n", path.chars(), strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

ScheddJobTable::ScheddJobTable() = default;

ScheddJobTable::~ScheddJobTable() {
  stop_settling();
  close();
}

int ScheddJobTable::open(const string& spool_directory) {
  close();
  if (prepare_spool_directory(spool_directory) != 0) return -1;
  string name = spool_directory + "/job_queue";
  try {
    queue_ = std::make_unique<JobQueue>(name.chars(), O_RDWR | O_CREAT, kQueueFileMode);
  } catch (QmError& error) {
    string text;
    error.explain(text);
    dprintfx(D_ALWAYS, 0, "%s", text.chars());
    return -1;
  }
  last_number_ = queue_->getCluster();
  int scanned = queue_->scan([this](Job* job) {
    job->get_ref(kTableLabel);
    keep(job);
  });
  dprintfx(D_ALWAYS, 0, "The spool %s holds %d job%s; the last job number given out is %d.\n", name.chars(), scanned,
           scanned == 1 ? "" : "s", last_number_);
  return 0;
}

void ScheddJobTable::close() {
  for (auto& entry : jobs_) entry.second->rel_ref(kTableLabel);
  jobs_.clear();
  notes_.clear();
  if (queue_ != nullptr) {
    // What was stored reaches the disk before the spool closes, the retired jobs' records first
    // and then their removals; a flush in progress ends first.
    commit();
    remove_retired();
    commit();
  }
  std::vector<RetiredJob> left;
  {
    std::unique_lock<std::mutex> hold(commit_mutex_);
    flushed_.wait(hold, [this] { return !flushing_; });
    left.swap(unflushed_history_);
    left.insert(left.end(), flushed_history_.begin(), flushed_history_.end());
    flushed_history_.clear();
    queue_.reset();
  }
  // Jobs retired while the spool closed stay in it: the next start retires them again.
  for (RetiredJob& retired : left) retired.job->rel_ref(kTableLabel);
}

// Takes over the caller's reference. A job number above CLUSTER (a crash between the two writes
// of an older edition, or a copied spool) still moves the numbering on, so no number is reused.
void ScheddJobTable::keep(Job* job) {
  auto found = jobs_.find(job->number());
  if (found != jobs_.end()) found->second->rel_ref(kTableLabel);
  jobs_[job->number()] = job;
  // The job's key in the spool is its number.
  job->queue_key = job->number();
  if (job->number() > last_number_) last_number_ = job->number();
}

Job* ScheddJobTable::find_job(int number) {
  auto found = jobs_.find(number);
  return found != jobs_.end() ? found->second : nullptr;
}

// A step id is "<schedd host>.<job number>.<step number>"; the host may hold dots itself.
Step* ScheddJobTable::find_step(const string& id, Job** job) {
  if (job != nullptr) *job = nullptr;
  std::string text(id.chars());
  size_t step_dot = text.rfind('.');
  if (step_dot == std::string::npos || step_dot == 0) return nullptr;
  size_t job_dot = text.rfind('.', step_dot - 1);
  if (job_dot == std::string::npos) return nullptr;
  std::string number_text = text.substr(job_dot + 1, step_dot - job_dot - 1);
  if (number_text.empty() || number_text.size() > 10 ||
      number_text.find_first_not_of("0123456789") != std::string::npos) {
    return nullptr;
  }
  long long number = std::stoll(number_text);
  if (number > 0x7fffffff) return nullptr;
  Job* owner = find_job(static_cast<int>(number));
  if (owner == nullptr) return nullptr;
  UiListCursor cursor = nullptr;
  for (Step* step = owner->steps()->first(cursor); step != nullptr; step = owner->steps()->next(cursor)) {
    if (step->id() == id) {
      if (job != nullptr) *job = owner;
      return step;
    }
  }
  return nullptr;
}

int ScheddJobTable::save(Job* job) {
  if (queue_ == nullptr || job == nullptr) {
    dprintfx(D_ALWAYS, 0, "The spool is not open; job %s is not stored.\n", job != nullptr ? job->id().chars() : "");
    return -1;
  }
  if (queue_->store(job, 1, JobQueue::DEFERRED) != 0) {
    dprintfx(D_ALWAYS, 0, "Job %s could not be stored in the spool: %s\n", job->id().chars(), queue_->error().chars());
    return -1;
  }
  ++stored_;
  return 0;
}

int ScheddJobTable::commit() {
  const unsigned long long wanted = stored_.load();
  BlockingSection waiting;
  std::unique_lock<std::mutex> hold(commit_mutex_);
  for (;;) {
    // A failed flush may have dropped the pages it could not write: a later flush that succeeds
    // does not make the changes it held durable.
    if (wanted > failed_after_ && wanted <= failed_through_) return -1;
    if (durable_ >= wanted) return 0;
    if (flushing_ || queue_ == nullptr) {
      if (queue_ == nullptr) return -1;
      flushed_.wait(hold);
      continue;
    }
    // Every store counted up to here has returned: the flush takes them all. The history records
    // of the jobs retired so far go to the disk first (a retirement counts itself after it has
    // queued its record, so every one counted is taken).
    const unsigned long long through = stored_.load();
    JobQueue* queue = queue_.get();
    std::vector<RetiredJob> records;
    records.swap(unflushed_history_);
    flushing_ = true;
    hold.unlock();
    int error = 0;
    int rc = flush_spool_and_history(*queue, records, error);
    hold.lock();
    flushed_history_.insert(flushed_history_.end(), records.begin(), records.end());
    flushing_ = false;
    if (rc == 0) {
      if (through > durable_) durable_ = through;
    } else {
      failed_after_ = durable_;
      failed_through_ = through;
      dprintfx(D_ALWAYS, 0, "The spool %s could not be flushed to the disk: %s\n", queue->name().chars(),
               strerror(error));
    }
    flushed_.notify_all();
  }
}

void ScheddJobTable::withdraw(Job* job) {
  if (job == nullptr || find_job(job->number()) != job) return;
  if (queue_ != nullptr && queue_->remove(job->number()) != 0) {
    dprintfx(D_ALWAYS, 0, "Job %s could not be taken back out of the spool: %s\n", job->id().chars(),
             queue_->error().chars());
  }
  forget_notes(job);
  jobs_.erase(job->number());
  job->rel_ref(kTableLabel);
}

// CLUSTER is written first: a number it names is never handed out again, whatever happens to the
// job's own write after it.
int ScheddJobTable::add(Job* job) {
  if (queue_ == nullptr || job == nullptr) return -1;
  int number = last_number_ + 1;
  if (queue_->setCluster(number, JobQueue::DEFERRED) != 0) {
    dprintfx(D_ALWAYS, 0, "The spool's job number could not be stored: %s\n", queue_->error().chars());
    return -1;
  }
  last_number_ = number;
  job->setNumber(number);
  job->queue_key = number;
  if (save(job) != 0) return -1;
  job->get_ref(kTableLabel);
  keep(job);
  return number;
}

// The jobs are taken first, each with a reference, so that the function may retire any of them;
// a job retired meanwhile is not handed out.
void ScheddJobTable::for_each(const std::function<void(Job*)>& function) {
  std::vector<Job*> jobs;
  jobs.reserve(jobs_.size());
  for (auto& entry : jobs_) {
    entry.second->get_ref("ScheddJobTable::for_each");
    jobs.push_back(entry.second);
  }
  for (Job* job : jobs) {
    if (find_job(job->number()) == job) function(job);
    job->rel_ref("ScheddJobTable::for_each");
  }
}

StepNotes& ScheddJobTable::step_notes(Step* step) { return notes_[std::string(step->id().chars())]; }

int ScheddJobTable::isFinalState(int state) {
  switch (state) {
    case Step::COMPLETED:
    case Step::REJECTED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOTRUN:
    case Step::TERMINATED:
    case Step::SUBMISSION_ERR:
      return 1;
    default:
      return 0;
  }
}

int ScheddJobTable::all_final(Job* job) {
  if (job == nullptr) return 0;
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    if (!isFinalState(step->state)) return 0;
    auto notes = notes_.find(std::string(step->id().chars()));
    if (notes == notes_.end() || !notes->second.final_acknowledged) return 0;
  }
  return 1;
}

void ScheddJobTable::forget_notes(Job* job) {
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    notes_.erase(std::string(step->id().chars()));
  }
}

int ScheddJobTable::remove_from_spool(Job* job) {
  if (queue_ != nullptr && queue_->remove(job->number(), JobQueue::DEFERRED) == 0) {
    ++stored_;
    return 0;
  }
  dprintfx(D_ALWAYS, 0, "Job %s could not be removed from the spool: %s\n", job->id().chars(),
           queue_ != nullptr ? queue_->error().chars() : "the spool is not open");
  return -1;
}

// The history record goes first and reaches the disk before the spool removal is made: a crash
// in between repeats the record when the job is retired again, and loses nothing.
int ScheddJobTable::retire(Job* job) {
  if (job == nullptr || find_job(job->number()) != job) return -1;
  if (queue_ == nullptr) {
    dprintfx(D_ALWAYS, 0, "Job %s could not be removed from the spool: the spool is not open\n", job->id().chars());
    return -1;
  }
  string history;
  if (accounting_on_ && accounting_on_() && history_file_) history = history_file_();
  if (history.length() == 0) {
    if (remove_from_spool(job) != 0) return -1;
    dprintfx(D_FULLDEBUG, 0, "Job %s retired.\n", job->id().chars());
  } else {
    if (ScheddHistory::append(history, job, HistoryFile::DEFERRED) != 0) return -1;
    // The table's reference goes with the record until the spool removal.
    job->get_ref(kTableLabel);
    {
      std::lock_guard<std::mutex> hold(commit_mutex_);
      unflushed_history_.push_back(RetiredJob{job, history, false});
    }
    ++stored_;
  }
  forget_notes(job);
  jobs_.erase(job->number());
  job->rel_ref(kTableLabel);
  return 0;
}

int ScheddJobTable::flush_spool_and_history(JobQueue& queue, std::vector<RetiredJob>& records, int& error) {
  int rc = 0;
  auto sync_spool = [&queue, &rc, &error] {
    rc = queue.sync();
    error = errno;
  };
  if (records.empty()) {
    sync_spool();
    return rc;
  }
  // The two flushes wait for each other in nothing: a retired job leaves the spool only after the
  // flush that took its record has ended, so no removal this journal holds waits for one of these
  // records. The journal's fdatasync runs beside the histories' fsyncs, and the commit waits for
  // the longer of them instead of their sum.
  std::thread spool;
  try {
    spool = std::thread(sync_spool);
  } catch (const std::system_error&) {
    // No thread to spare: one after the other, as the order does not matter.
  }
  flush_history(records);
  if (spool.joinable()) {
    spool.join();
  } else {
    sync_spool();
  }
  return rc;
}

void ScheddJobTable::flush_history(std::vector<RetiredJob>& records) {
  // Each file once, however many of its records wait.
  std::map<std::string, bool> synced;
  for (RetiredJob& retired : records) {
    auto [file, first] = synced.try_emplace(retired.history.chars(), false);
    if (first) file->second = HistoryFile::sync(retired.history) == 0;
    retired.flushed = file->second;
  }
}

void ScheddJobTable::remove_retired() {
  std::vector<RetiredJob> ready;
  {
    std::lock_guard<std::mutex> hold(commit_mutex_);
    if (flushed_history_.empty()) return;
    ready.swap(flushed_history_);
  }
  for (RetiredJob& retired : ready) {
    // A record that could not be flushed keeps its job in the spool: the next start retires it
    // again.
    if (!retired.flushed) {
      dprintfx(D_ALWAYS, 0, "Job %s stays in the spool: its history record is not on the disk.\n",
               retired.job->id().chars());
    } else if (remove_from_spool(retired.job) == 0) {
      dprintfx(D_FULLDEBUG, 0, "Job %s retired.\n", retired.job->id().chars());
    }
    retired.job->rel_ref(kTableLabel);
  }
}

void ScheddJobTable::settle_retired_later() {
  {
    std::lock_guard<std::mutex> hold(settle_mutex_);
    if (!settling_stopped_) {
      settle_wanted_ = true;
      if (settler_.joinable()) {
        settle_asked_.notify_one();
        return;
      }
      try {
        settler_ = std::thread([this] { settle_loop(); });
        return;
      } catch (const std::system_error&) {
        settle_wanted_ = false;
      }
    }
  }
  settle_retired();
}

void ScheddJobTable::stop_settling() {
  std::thread settler;
  {
    std::lock_guard<std::mutex> hold(settle_mutex_);
    settling_stopped_ = true;
    settle_asked_.notify_one();
    settler.swap(settler_);
  }
  if (settler.joinable()) settler.join();
}

void ScheddJobTable::settle_loop() {
  std::unique_lock<std::mutex> hold(settle_mutex_);
  for (;;) {
    settle_asked_.wait(hold, [this] { return settle_wanted_ || settling_stopped_; });
    if (!settle_wanted_) return;
    settle_wanted_ = false;
    hold.unlock();
    settle_retired();
    hold.lock();
  }
}

void ScheddJobTable::settle_retired() {
  bool waiting = false;
  {
    std::lock_guard<std::mutex> hold(commit_mutex_);
    waiting = !unflushed_history_.empty() || !flushed_history_.empty();
  }
  if (!waiting) return;
  commit();
  Guard hold(*this, "ScheddJobTable::settle_retired");
}
