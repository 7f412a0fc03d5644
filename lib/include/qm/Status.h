// Status, Rusage and DispatchUsage: what one machine knows of a step that runs there.
//
// A Status is the state of a step on one machine as that machine's starter reports it: the status
// code (1 when made), the code before the last report (old_state), the usage of the job's
// processes and of the starter, messages with their levels, the start time, a spare word, the
// exit status of the job, and links to the step's status file and dispatch usage. A step holds
// one Status per machine in its machine list (qm/Step.h); the list holds a reference on it. The
// start daemon takes a step's Status as the only truth about whether the step is active there.
//
// Rusage is one resource-usage record: a 128-byte block (user and system time as seconds and
// microseconds, two 32-bit words each, then fourteen 64-bit counters in the order of the system's
// struct rusage) and one further int that is added to the seconds when a CPU total is taken. It
// travels inside its holder's item as an array of nineteen 64-bit values: the four time words,
// the fourteen counters, the further int.
//
// DispatchUsage is the usage of one dispatch of a step: the starter's and the step's Rusage, the
// usage events (event number, text, time and the two usages at that moment) and a link to the
// step's usage file. It is reference-counted; a Status holds a reference on the one attached.
//
// The status file and the usage file belong to the start daemon's file facility, which installs
// the two hooks below when it is linked; without them a Status has no file, state() never fails
// and restoreStatus() answers -1.
//
// Locks: none of their own; a Status is guarded by the lock of the step that holds it.
#ifndef QM_STATUS_H
#define QM_STATUS_H

#include "qm/Context.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class QmStream;
class StatusFile;
class UsageFile;
struct rusage;

// The 128-byte usage block.
struct RusageBlock {
  int utime_sec = 0;
  int utime_usec = 0;
  int stime_sec = 0;
  int stime_usec = 0;
  long long maxrss = 0;
  long long ixrss = 0;
  long long idrss = 0;
  long long isrss = 0;
  long long minflt = 0;
  long long majflt = 0;
  long long nswap = 0;
  long long inblock = 0;
  long long oublock = 0;
  long long msgsnd = 0;
  long long msgrcv = 0;
  long long nsignals = 0;
  long long nvcsw = 0;
  long long nivcsw = 0;
};
static_assert(sizeof(RusageBlock) == 128, "the usage block is 128 bytes");

class Rusage : public Context {
 public:
  // The number of 64-bit values of the wire form.
  static constexpr int kWireWords = 19;

  Rusage() = default;
  Rusage(const Rusage& other) : Context(), usage(other.usage), extra(other.extra) {}
  Rusage& operator=(const Rusage& other) {
    usage = other.usage;
    extra = other.extra;
    return *this;
  }
  const char* type_name() const override { return "Rusage"; }

  // Takes the values of the system's record (times truncated to 32-bit words).
  void set(const struct rusage& from);
  bool operator==(const Rusage& other) const;

  // The wire form's values; from_words answers 0 (and changes nothing) for another count.
  Vector<long long> words() const;
  int from_words(const Vector<long long>& values);

  RusageBlock usage;
  int extra = 0;
};

// Adds one usage block into total: the times with the microsecond carry, the fourteen counters
// summed. 0, or -4 (total unchanged) for a null block or microseconds outside 0 to 999999.
int update_rusage(Rusage& total, const RusageBlock* block);

// One usage event of a dispatch.
struct EventUsage {
  int event = 0;
  string text;
  int time = 0;
  RusageBlock starter;
  RusageBlock step;
};

class DispatchUsage : public Context {
 public:
  DispatchUsage();
  ~DispatchUsage() override;

  int sub_type() override { return 61; }
  const char* type_name() const override { return "DispatchUsage"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  // Records an event with the two usages (which also become the dispatch's usages) at the
  // current time; answers that time. Event 0 is a refresh: the usages change, no event is kept.
  int update_usage(int event, const string& text, const Rusage& starter, const Rusage& step);
  // Records an event without usage at the given time.
  void update_event(int event, const string& text, int time);
  // A copy of the usages and events (a new object with no reference; the usage file is not
  // copied).
  DispatchUsage* dup() const;
  // Takes the usages and events of other in place (the usage file stays this object's own).
  void assign(const DispatchUsage& other);

  UsageFile* usageFile() const { return usage_file_; }
  // The usage file is not owned.
  void setUsageFile(UsageFile* file) { usage_file_ = file; }

  Rusage starter_usage;
  Rusage step_usage;
  SimpleVector<EventUsage> events;

 private:
  UsageFile* usage_file_ = nullptr;
};

class Status : public Context {
 public:
  // Codes that the start daemon and the schedd test by name, and ours for the rest. Codes 1 to 5
  // and 18 to 20 mean the step is active on the machine; every other code means it has ended.
  enum state_code : int {
    IDLE = 0,
    PENDING = 1,
    READY = 2,
    STARTED = 3,
    RUNNING = 4,
    SUSPENDED = 5,
    CANCELED = 6,
    NOTRUN = 7,
    FAILED = 8,
    ABORTED = 9,
    SUBMISSION_ERR = 10,
    COMPLETED = 11,
    REJECTED = 12,
    REMOVED = 13,
    TERMINATED = 14,
    VACATED = 15,
    CHECKPOINTED = 16,
    LOST = 17,
    PREEMPTED = 18,
    PREEMPT_PENDING = 19,
    RESUME_PENDING = 20,
  };

  // The file facility's hooks: save writes the status's record into its file (2 on failure);
  // restore reads it back (0 on success).
  static int (*save_to_status_file)(StatusFile* file, Status& status);
  static int (*restore_from_status_file)(StatusFile* file, Status& status);

  Status();
  ~Status() override;

  int sub_type() override { return 57; }
  const char* type_name() const override { return "Status"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  // Stores the code (the code before it becomes old_state) and, with a status file attached,
  // writes the record: 2 when that write fails, else 0.
  int state(state_code new_code);
  // Adds a message of that level.
  void setMessage(const string& text, int level);
  // The display text of the status's code, and of any code ("Unknown" for a code without one).
  const char* stateName() const { return stateName(code); }
  static const char* stateName(int code);
  // Reads the status back from its status file: 0, or non-zero (-1 without a file or hook).
  int restoreStatus();
  // Attaches the dispatch usage (a reference is taken; the earlier one is released); null
  // detaches.
  void dispatchUsage(DispatchUsage* usage);
  DispatchUsage* dispatchUsage() const { return dispatch_usage_; }
  void startTime(int time) { start_time = time; }
  int startTime() const { return start_time; }
  // 0 while the step is active on the machine (codes 1 to 5 and 18 to 20), else 1.
  int isTerminated() const;
  // Whether a preemption can take the step now: it is ready or running there.
  int isPreemptable() const;

  // The status file is not owned.
  StatusFile* statusFile() const { return status_file_; }
  void setStatusFile(StatusFile* file) { status_file_ = file; }

  // Takes every value of other (the links to the status file excepted), so that a record decoded
  // for this machine updates the status its holders point at. The dispatch usage is updated the
  // same way: an attached one takes other's values in place (its holders, the start daemon's step
  // among them, keep pointing at it, with its usage file); other without one leaves it as it is.
  void assign(const Status& other);

  state_code code = PENDING;
  state_code old_state = PENDING;
  Rusage job_usage;
  Rusage starter_usage;
  Vector<string> messages;
  Vector<int> message_levels;
  int start_time = 0;
  int spare = 0;
  int exit_status = 0;

 private:
  StatusFile* status_file_ = nullptr;
  DispatchUsage* dispatch_usage_ = nullptr;
};

#endif
