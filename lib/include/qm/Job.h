// Job and StepList: a job as submitted (its number, name, hosts, dates, owner's credential,
// environments and command file text) and the list of its steps.
//
// A Job's id() is its schedd host, a dot and its number ("hostA.7"), built on first use under the
// job-id lock (traced under D_LOCKING as "const String& Job::id()") and kept; setting the number
// or the schedd host builds it again, for the job and its steps. Its named attributes (Context's)
// carry what a step's dependency expression reads: for a finished step, the step's name with its
// return code; for a step that ran, "machine.<step name>" with its first machine's name.
//
// The StepList holds the steps in order, with a reference on each; its ordering is 1 when the
// steps are independent, 0 when they run in sequence. It tells each step it holds which job it
// belongs to (JobStep::job). It is a ContextList, so its steps travel in the list's wire form and a
// list decoded into a live one updates the steps of the same numbers.
//
// References: a Job is reference-counted; with D_REFCOUNT every get_ref and rel_ref is traced as
// "+REF(JOB): <id>: count incremented to <n>, label <label>." (or "-REF(JOB) ... decremented ...").
// The job holds a reference on its step list and its credential. Going away it detaches its steps
// (their job becomes null), so that a step a daemon still holds never points at a freed job.
//
// The owner's credential is data only: see qm/Credential.h.
//
// Locks: the job-id lock guards the cached id; every other value is set before the job is shared,
// or guarded by the daemon's own lock of the job.
//
// Decoded jobs are made through the allocation hook: a daemon that keeps its own subclass sets
// Job::_allocFcn. Wire (sub_type 30): every field in code order (number and schedd host always),
// then the credential (22006), the environments (22007, 22008) and the step list (22013, sub_type
// 31). A job record decoded into a live job decodes its step list into the job's own list, by the
// list's update mode (mode 1 updates the steps of the same numbers in place, mode 0 replaces them).
#ifndef QM_JOB_H
#define QM_JOB_H

#include <atomic>
#include <memory>

#include "qm/Context.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Semaphore.h"
#include "qm/SparseString.h"
#include "qm/Step.h"
#include "qm/String.h"
#include "util/ContextList.h"
#include "util/SimpleVector.h"

class Job;
class QmStream;

class StepList : public ContextList<Step> {
 public:
  enum { SEQUENTIAL = 0, INDEPENDENT = 1 };

  StepList();
  ~StepList() override;

  int sub_type() override { return 31; }
  const char* type_name() const override { return "StepList"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int insert(QM_Specification code, Element* value) override;

  // Appends the step (a reference is taken) and makes it a member of the list's job.
  void addStep(Step* step);
  // Takes the step off (its reference is dropped); 1, or 0 when it is not in the list.
  int removeStep(Step* step);
  // Makes every step (now and later) a member of the job; null detaches them.
  void job(Job* job);
  Job* job() const { return job_; }

  // The first step (the cursor walks on with next), or null.
  Step* first(UiListCursor& cursor) {
    cursor = nullptr;
    return next(cursor);
  }
  int isIndependent() const { return ordering == INDEPENDENT; }
  int isSequential() const { return ordering == SEQUENTIAL; }

  void actionOnInsert(Step* step) override;

  int ordering = SEQUENTIAL;

 private:
  Job* job_ = nullptr;
};

class Job : public Context {
 public:
  enum { BATCH = 0, INTERACTIVE = 1 };

  // The daemon's maker of decoded jobs, or null for the plain Job.
  static Job* (*_allocFcn)();
  // Makes a job the way decoding does: through _allocFcn when set.
  static Job* allocate();

  Job();
  ~Job() override;

  int sub_type() override { return 30; }
  const char* type_name() const override { return "Job"; }
  int encode(QmStream& stream) override;
  int decode(QM_Specification code, QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;

  // "<schedd host>.<number>", cached (see above).
  const string& id();

  int number() const { return number_; }
  void setNumber(int number);
  const string& scheddHost() const { return schedd_host_; }
  void setScheddHost(const string& host);
  const string& name() const { return name_; }
  void setName(const string& name) { name_ = name; }
  int isBatch() const { return job_type == BATCH; }
  int isInteractive() const { return job_type == INTERACTIVE; }

  // The owner's credential (never null; the job holds a reference). Setting one takes a
  // reference; null is refused.
  Credential* credential() const { return credential_.get(); }
  void setCredential(Credential* credential);

  // The step list (never null; the job holds a reference). Setting one takes a reference, makes
  // its steps the job's and detaches the steps of the list it replaces; null is refused.
  StepList* steps() const { return steps_.get(); }
  void setSteps(StepList* steps);
  int stepCount() const { return steps_->count(); }

  // The dependency attributes of a step (named attributes of the job, see above).
  void addReturnCodeAttribute(const string& step_name, int return_code);
  void addMachineAttribute(const string& step_name, const string& machine);

  int queue_date = 0;  // first: it takes the slot after the base's reference count
  string submit_host;
  int completion_date = 0;
  int job_type = BATCH;
  // One environment (its "NAME=value" entries) per step, in step order.
  SimpleVector<Vector<string>> environments;
  // The job command file's text, where the job was submitted from and the command file's name as
  // the submitter gave it (the schedd's user proxy parses a job from another machine again with
  // the three). Sparse texts, so that the jobs of one file and directory share them.
  SparseString command_file;
  SparseString submit_directory;
  SparseString command_file_name;
  // 1 for a job the user proxy built from a copy of a file submitted on another machine: its
  // paths (initial directory, executables) are that machine's, so qmparseV leaves them
  // unchecked. Not routed.
  int remote_submission = 0;
  int queue_key = 0;    // the job's key in its schedd's queue
  // 1 for a job submitted through the programming interface, whose submitter listens on api_port
  // of the submitting host for the job's events (an "API" queue there); 0 and 0 otherwise.
  int api_flag = 0;
  int api_port = 0;
  // The identity word: a random nonzero word the schedd that first stores the job gives it; a
  // move to another cluster keeps it. Two jobs of one id with different words are different jobs.
  int identity = 0;
  // The remote marker: nonzero for a job another cluster handed to this one (submitted there to
  // run here, or moved here). The central manager's intake tells such a job apart from a known
  // job of the same id by the identity word.
  int remote = 0;
  int isRemote() const { return remote != 0; }
  // Set only for a job that crosses clusters: 8 bytes each while empty (a queue holds jobs by
  // the ten thousand).
  // The id the job had in the cluster it was moved from (empty for a job never moved): with the
  // identity word it lets the receiving schedd know a move it took already.
  SparseString moved_from;
  SparseString submitting_user;
  SparseString scheduling_cluster;
  SparseString submitting_cluster;
  SparseString sending_cluster;
  SparseString requested_cluster;
  Vector<string> schedd_history;
  Vector<string> outbound_schedds;
  // The job's cluster_input_file and cluster_output_file pairs, each "local_file,remote_file" as
  // the job command file gave them (blanks around the two names taken away), in file order.
  Vector<string> cluster_input_files;
  Vector<string> cluster_output_files;

 private:
  void id_changed();
  int insert_environment_sizes(Element* value);
  int insert_environment_entries(Element* value);

  int number_ = 0;
  string schedd_host_;
  string name_;
  CompactSemaphore id_lock_;  // the job-id lock (one word until a thread has to wait for it)
  string id_;
  std::atomic<bool> id_built_{false};
  ContextRef<Credential> credential_{"Job::credential"};
  ContextRef<StepList> steps_{"Job::steps"};
  // The received sizes of the environments, from their element until the entries they cut.
  std::unique_ptr<Vector<int>> received_environment_sizes_;
};

// Prints the job's cluster file lines for a long listing: " Cluster Input File: <local>, <remote>"
// for each input pair, then "Cluster Output File: <local>, <remote>" for each output pair, as user
// messages through the default printer; nothing for a job without pairs.
void DisplayClusterFiles(Job* job);

#endif
