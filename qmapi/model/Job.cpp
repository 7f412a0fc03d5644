// Job and StepList: ids, references, the step list and item coding.
#include "qm/Job.h"

#include "ModelItems.h"
#include "qm/ElementKinds.h"
#include "qm/Log.h"
#include "qm/Specifications.h"

#include <string>

using model_items::Field;
using model_items::FieldTable;

namespace {

const char* const kJobLabel = "Job";
const char* const kStepListLabel = "StepList";
const char* const kIdSignature = "const String& Job::id()";

const char* label_text(const char* label) { return label != nullptr ? label : "NULL"; }

const FieldTable<Job>& job_fields() {
  static const Field<Job> rows[] = {
      {SpecJobNumber, true, [](Job& o) { return model_items::element_of(o.number()); },
       [](Job& o, Element* v) {
         int number = 0;
         if (!model_items::value_of(v, number)) return 0;
         o.setNumber(number);
         return 1;
       },
       [](Job& o, QmStream& s) { return model_items::put(s, SpecJobNumber, o.number()); }},
      {SpecJobScheddHost, true, [](Job& o) { return model_items::element_of(o.scheddHost()); },
       [](Job& o, Element* v) {
         string host;
         if (!model_items::value_of(v, host)) return 0;
         o.setScheddHost(host);
         return 1;
       },
       [](Job& o, QmStream& s) { return model_items::put(s, SpecJobScheddHost, o.scheddHost()); }},
      QM_MODEL_FIELD(Job, SpecJobSubmitHost, submit_host),
      QM_MODEL_FIELD(Job, SpecJobCompletionDate, completion_date),
      QM_MODEL_FIELD(Job, SpecJobType, job_type),
      QM_MODEL_FIELD(Job, SpecJobQueueDate, queue_date),
      {SpecJobName, false, [](Job& o) { return model_items::element_of(o.name()); },
       [](Job& o, Element* v) {
         string text;
         if (!model_items::value_of(v, text)) return 0;
         o.setName(text);
         return 1;
       },
       [](Job& o, QmStream& s) { return model_items::put(s, SpecJobName, o.name()); }},
      QM_MODEL_FIELD(Job, SpecJobCommandFile, command_file),
      QM_MODEL_FIELD(Job, SpecJobQueueKey, queue_key),
      QM_MODEL_FIELD(Job, SpecJobIdentity, identity),
      QM_MODEL_FIELD(Job, SpecJobSubmittingUser, submitting_user),
      QM_MODEL_FIELD(Job, SpecJobSchedulingCluster, scheduling_cluster),
      QM_MODEL_FIELD(Job, SpecJobSubmittingCluster, submitting_cluster),
      QM_MODEL_FIELD(Job, SpecJobSendingCluster, sending_cluster),
      QM_MODEL_FIELD(Job, SpecJobRequestedCluster, requested_cluster),
      QM_MODEL_FIELD(Job, SpecJobScheddHistory, schedd_history),
      QM_MODEL_FIELD(Job, SpecJobOutboundSchedds, outbound_schedds),
      QM_MODEL_FIELD(Job, SpecJobSubmitDirectory, submit_directory),
      QM_MODEL_FIELD(Job, SpecJobCommandFileName, command_file_name),
      QM_MODEL_FIELD(Job, SpecJobApiFlag, api_flag),
      QM_MODEL_FIELD(Job, SpecJobApiPort, api_port),
      QM_MODEL_FIELD(Job, SpecJobClusterInputFiles, cluster_input_files),
      QM_MODEL_FIELD(Job, SpecJobClusterOutputFiles, cluster_output_files),
      QM_MODEL_FIELD(Job, SpecJobRemote, remote),
      QM_MODEL_FIELD(Job, SpecJobMovedFrom, moved_from),
  };
  static const FieldTable<Job> table(rows, "Job");
  return table;
}

// The environments as two arrays: the number of entries of each, and all entries in order.
Vector<int> environment_sizes(const SimpleVector<Vector<string>>& environments) {
  Vector<int> sizes(0, 5);
  for (int i = 0; i < environments.size(); ++i) sizes.insert(environments[i].size());
  return sizes;
}

Vector<string> environment_entries(const SimpleVector<Vector<string>>& environments) {
  Vector<string> entries(0, 5);
  for (int i = 0; i < environments.size(); ++i) {
    for (int k = 0; k < environments[i].size(); ++k) entries.insert(environments[i][k]);
  }
  return entries;
}

}  // namespace

Job* (*Job::_allocFcn)() = nullptr;

// --- StepList ---------------------------------------------------------------------------------------

StepList::StepList() {
  (void)model_items::makers_registered();
  // Steps are shared: clearing the list drops its references, it never deletes a step.
  setDeleteOnClear(0);
}

StepList::~StepList() {
  job(nullptr);
  clearList();
}

void StepList::actionOnInsert(Step* step) {
  if (job_ != nullptr) step->job(job_);
}

void StepList::addStep(Step* step) {
  if (step != nullptr) insert_last(step);
}

int StepList::removeStep(Step* step) {
  if (step == nullptr) return 0;
  UiListCursor cursor = nullptr;
  if (getList().delete_elem(step, cursor) == nullptr) return 0;
  if (step->job() == job_) step->job(nullptr);
  step->rel_ref(kStepListLabel);
  return 1;
}

void StepList::job(Job* job) {
  job_ = job;
  UiListCursor cursor = nullptr;
  for (Step* step = next(cursor); step != nullptr; step = next(cursor)) step->job(job);
}

int StepList::encode(QmStream& stream) {
  using namespace model_items;
  if (stream.wants(SpecStepListOrdering) && !put(stream, SpecStepListOrdering, ordering)) return 0;
  if (!wants_any(stream, SpecStepListSteps, {kStepTree})) return 1;
  return ContextList<Step>::encode(stream);
}

Element* StepList::fetch(QM_Specification code) {
  if (code == SpecStepListOrdering) return model_items::element_of(ordering);
  return ContextList<Step>::fetch(code);
}

int StepList::insert(QM_Specification code, Element* value) {
  if (code != SpecStepListOrdering) return ContextList<Step>::insert(code, value);
  model_items::value_of(value, ordering);
  if (value != nullptr) value->deallocate();
  return 1;
}

// --- Job: references and id --------------------------------------------------------------------------

Job* Job::allocate() {
  if (_allocFcn != nullptr) return _allocFcn();
  return new Job;
}

Job::Job()
    : environments(0, 5),
      schedd_history(0, 5),
      outbound_schedds(0, 5),
      cluster_input_files(0, 5),
      cluster_output_files(0, 5) {
  (void)model_items::makers_registered();
  credential_.reset(new Credential);
  ContextRef<StepList> steps(new StepList, kJobLabel);
  setSteps(steps.get());
}

Job::~Job() { steps_->job(nullptr); }

const string& Job::id() {
  if (id_built_.load(std::memory_order_acquire)) return id_;
  bool traced = dprintf_flag_is_set(D_LOCKING, 0);
  if (traced) {
    dprintfx(D_LOCKING, 0, "%s: Attempting to get jobid lock, value = %d\n", kIdSignature,
             id_lock_.value());
  }
  id_lock_.p();
  if (traced) dprintfx(D_LOCKING, 0, "%s: Got jobid lock, value = %d\n", kIdSignature, id_lock_.value());
  if (!id_built_.load(std::memory_order_relaxed)) {
    id_ = schedd_host_ + "." + string(number_);
    id_built_.store(true, std::memory_order_release);
  }
  if (traced) {
    dprintfx(D_LOCKING, 0, "%s: Releasing jobid lock, value = %d\n", kIdSignature, id_lock_.value());
  }
  id_lock_.v();
  return id_;
}

void Job::id_changed() {
  id_lock_.p();
  id_built_.store(false, std::memory_order_release);
  id_lock_.v();
  // The steps' ids are built from the job's.
  UiListCursor cursor = nullptr;
  for (Step* step = steps_->next(cursor); step != nullptr; step = steps_->next(cursor)) step->resetId();
}

void Job::setNumber(int number) {
  number_ = number;
  id_changed();
}

void Job::setScheddHost(const string& host) {
  schedd_host_ = host;
  id_changed();
}

int Job::get_ref(const char* label) {
  if (!dprintf_flag_is_set(D_REFCOUNT, 0)) return Context::get_ref(label);
  string name = id();
  int count = Context::get_ref(label);
  dprintfx(D_REFCOUNT, 0, "+REF(JOB): %s: count incremented to %d, label %s.\n", name.chars(), count,
           label_text(label));
  return count;
}

int Job::rel_ref(const char* label) {
  if (!dprintf_flag_is_set(D_REFCOUNT, 0)) return Context::rel_ref(label);
  // Copied first: the release may delete the job.
  string name = id();
  int count = Context::rel_ref(label);
  dprintfx(D_REFCOUNT, 0, "-REF(JOB): %s: count decremented to %d, label %s.\n", name.chars(), count,
           label_text(label));
  return count;
}

// --- Job: members --------------------------------------------------------------------------------------

void Job::setCredential(Credential* credential) {
  if (credential != nullptr) credential_.reset(credential);
}

void Job::setSteps(StepList* steps) {
  if (steps == nullptr || steps == steps_.get()) return;
  if (steps_) steps_->job(nullptr);
  steps_.reset(steps);
  steps_->job(this);
}

void Job::addReturnCodeAttribute(const string& step_name, int return_code) {
  add_attribute(step_name.chars(), Element::allocate_int(return_code));
}

void Job::addMachineAttribute(const string& step_name, const string& machine) {
  string name = string("machine.") + step_name;
  add_attribute(name.chars(), Element::allocate_string(machine));
}

// --- Job: items ----------------------------------------------------------------------------------------

int Job::encode(QmStream& stream) {
  using namespace model_items;
  if (!job_fields().encode(*this, stream)) return 0;
  if (wants_any(stream, SpecJobCredential, {kCredentialCodes}) &&
      !put_context(stream, SpecJobCredential, credential_.get())) {
    return 0;
  }
  if (stream.wants(SpecJobEnvironmentSizes) || stream.wants(SpecJobEnvironmentEntries)) {
    if (!put(stream, SpecJobEnvironmentSizes, environment_sizes(environments)) ||
        !put(stream, SpecJobEnvironmentEntries, environment_entries(environments))) {
      return 0;
    }
  }
  if (wants_any(stream, SpecJobStepList, {kStepListCodes, kStepTree}) &&
      !put_context(stream, SpecJobStepList, steps_.get())) {
    return 0;
  }
  return 1;
}

int Job::decode(QM_Specification code, QmStream& stream) {
  // A record decoded into this job updates the job's own step list (by the list's rules), so that
  // the steps others hold stay the job's.
  if (code == SpecJobStepList && stream.held_items_target() == this) {
    Element* into = steps_.get();
    return Element::route_decode(stream, into);
  }
  return Context::decode(code, stream);
}

Element* Job::fetch(QM_Specification code) {
  if (Element* value = job_fields().fetch(*this, code)) return value;
  switch (code) {
    case SpecJobCredential:
      return credential_.get();
    case SpecJobEnvironmentSizes:
      return model_items::element_of(environment_sizes(environments));
    case SpecJobEnvironmentEntries:
      return model_items::element_of(environment_entries(environments));
    case SpecJobStepList:
      return steps_.get();
    default:
      return nullptr;
  }
}

int Job::do_insert(QM_Specification code, Element* value) {
  if (job_fields().insert(*this, code, value)) return 1;
  switch (code) {
    case SpecJobCredential:
      if (auto* credential = dynamic_cast<Credential*>(value)) setCredential(credential);
      return 1;
    case SpecJobEnvironmentSizes:
      return insert_environment_sizes(value);
    case SpecJobEnvironmentEntries:
      return insert_environment_entries(value);
    case SpecJobStepList:
      if (auto* steps = dynamic_cast<StepList*>(value)) setSteps(steps);
      return 1;
    default:
      return 1;
  }
}

int Job::insert_environment_sizes(Element* value) {
  Vector<int> sizes(0, 5);
  if (!model_items::value_of(value, sizes)) return 1;
  received_environment_sizes_.reset();
  if (sizes.size() > 0) received_environment_sizes_ = std::make_unique<Vector<int>>(sizes);
  return 1;
}

int Job::insert_environment_entries(Element* value) {
  Vector<string> entries(0, 5);
  if (!model_items::value_of(value, entries)) return 1;
  // The entries are cut by the sizes that came first; entries that do not add up to them are
  // refused and the environments stay as they were.
  static const Vector<int> no_sizes(0, 5);
  const Vector<int>& sizes = received_environment_sizes_ ? *received_environment_sizes_ : no_sizes;
  long long total = 0;
  for (int i = 0; i < sizes.size(); ++i) {
    if (sizes[i] < 0) return 1;
    total += sizes[i];
  }
  if (total != entries.size()) return 1;
  environments.clear();
  int next = 0;
  for (int i = 0; i < sizes.size(); ++i) {
    Vector<string> environment(0, 5);
    for (int k = 0; k < sizes[i]; ++k) environment.insert(entries[next++]);
    environments.insert(environment);
  }
  // The sizes have served: a queued job does not keep them.
  received_environment_sizes_.reset();
  return 1;
}

void DisplayClusterFiles(Job* job) {
  if (job == nullptr) return;
  struct Pairs {
    const Vector<string>& list;
    const char* label;
  };
  for (const Pairs& pairs : {Pairs{job->cluster_input_files, " Cluster Input File"},
                             Pairs{job->cluster_output_files, "Cluster Output File"}}) {
    for (int i = 0; i < pairs.list.size(); ++i) {
      std::string pair = pairs.list[i].chars();
      size_t comma = pair.find(',');
      std::string local = pair.substr(0, comma);
      std::string remote = comma == std::string::npos ? std::string() : pair.substr(comma + 1);
      dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s: %s, %s\n", pairs.label, local.c_str(), remote.c_str());
    }
  }
}
