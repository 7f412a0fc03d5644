// Status, Rusage and DispatchUsage: their operations and item coding.
#include "qm/Status.h"

#include <sys/resource.h>

#include <cstring>
#include <ctime>

#include "ModelItems.h"
#include "qm/Specifications.h"

using model_items::Field;
using model_items::FieldTable;

// Both hooks are null until they are set elsewhere, so state and restoreStatus test them before
// each call.
int (*Status::save_to_status_file)(StatusFile*, Status&) = nullptr;
int (*Status::restore_from_status_file)(StatusFile*, Status&) = nullptr;

namespace {

const char* const kStatusLabel = "Status";

// --- Rusage in its wire form ------------------------------------------------------------------

Element* usage_element(const Rusage& usage) { return model_items::element_of(usage.words()); }

// Returns 0 and leaves usage unchanged when the value is not a list of numbers or has the wrong
// length, because from_words checks the length before it stores.
int usage_value(Element* value, Rusage& usage) {
  Vector<long long> words(0, 5);
  return model_items::value_of(value, words) && usage.from_words(words);
}

int put_usage(QmStream& stream, int code, const Rusage& usage) { return model_items::put(stream, code, usage.words()); }

// --- Usage events as four parallel arrays -------------------------------------------------------

Vector<long long> event_usage_words(const SimpleVector<EventUsage>& events) {
  // Lays the events end to end, starter first and then step. At 19 words a usage, each event takes
  // 38, so event 1 starts at word 38; do_insert relies on this order.
  Vector<long long> words(0, 5);
  // A scratch object that lends its words() to each block. An event stores bare blocks, so the
  // extra word sent with them carries nothing of the event.
  Rusage usage;
  for (int i = 0; i < events.size(); ++i) {
    for (const RusageBlock* block : {&events[i].starter, &events[i].step}) {
      usage.usage = *block;
      Vector<long long> part = usage.words();
      for (int w = 0; w < part.size(); ++w) words.insert(part[w]);
    }
  }
  return words;
}

// Gives one entry per event in event order, so that entry i of each column belongs to event i.
template <class T, class Get>
Vector<T> event_column(const SimpleVector<EventUsage>& events, Get get) {
  Vector<T> column(0, 5);
  for (int i = 0; i < events.size(); ++i) column.insert(get(events[i]));
  return column;
}

}  // namespace

// --- Rusage ---------------------------------------------------------------------------------------

void Rusage::set(const struct rusage& from) {
  // Seconds and microseconds are narrowed to int. The extra member has no counterpart in struct
  // rusage and keeps its value.
  usage.utime_sec = static_cast<int>(from.ru_utime.tv_sec);
  usage.utime_usec = static_cast<int>(from.ru_utime.tv_usec);
  usage.stime_sec = static_cast<int>(from.ru_stime.tv_sec);
  usage.stime_usec = static_cast<int>(from.ru_stime.tv_usec);
  usage.maxrss = from.ru_maxrss;
  usage.ixrss = from.ru_ixrss;
  usage.idrss = from.ru_idrss;
  usage.isrss = from.ru_isrss;
  usage.minflt = from.ru_minflt;
  usage.majflt = from.ru_majflt;
  usage.nswap = from.ru_nswap;
  usage.inblock = from.ru_inblock;
  usage.oublock = from.ru_oublock;
  usage.msgsnd = from.ru_msgsnd;
  usage.msgrcv = from.ru_msgrcv;
  usage.nsignals = from.ru_nsignals;
  usage.nvcsw = from.ru_nvcsw;
  usage.nivcsw = from.ru_nivcsw;
}

// Compares the block byte for byte, so a member added to it must not leave padding, whose bytes
// would take part in the result.
bool Rusage::operator==(const Rusage& other) const {
  return std::memcmp(&usage, &other.usage, sizeof usage) == 0 && extra == other.extra;
}

// The order here is the wire format: four time values, fourteen counters, then extra. from_words
// reads by the same positions, so the two must change together.
Vector<long long> Rusage::words() const {
  Vector<long long> values(kWireWords, 5);
  const long long counters[] = {usage.maxrss, usage.ixrss,    usage.idrss,   usage.isrss,   usage.minflt,
                                usage.majflt, usage.nswap,    usage.inblock, usage.oublock, usage.msgsnd,
                                usage.msgrcv, usage.nsignals, usage.nvcsw,   usage.nivcsw};
  values.insert(usage.utime_sec);
  values.insert(usage.utime_usec);
  values.insert(usage.stime_sec);
  values.insert(usage.stime_usec);
  for (long long counter : counters) values.insert(counter);
  values.insert(extra);
  return values;
}

// Accepts exactly kWireWords values and fills a local block first, so a list of another length
// changes nothing.
int Rusage::from_words(const Vector<long long>& values) {
  if (values.size() != kWireWords) return 0;
  RusageBlock block;
  block.utime_sec = static_cast<int>(values[0]);
  block.utime_usec = static_cast<int>(values[1]);
  block.stime_sec = static_cast<int>(values[2]);
  block.stime_usec = static_cast<int>(values[3]);
  long long* counters[] = {&block.maxrss, &block.ixrss,    &block.idrss,   &block.isrss,   &block.minflt,
                           &block.majflt, &block.nswap,    &block.inblock, &block.oublock, &block.msgsnd,
                           &block.msgrcv, &block.nsignals, &block.nvcsw,   &block.nivcsw};
  // The pointers must stand in the order of the counters in words(): values[4] goes to maxrss and
  // values[17] to nivcsw.
  for (int i = 0; i < 14; ++i) *counters[i] = values[4 + i];
  usage = block;
  extra = static_cast<int>(values[18]);
  return 1;
}

namespace {

// Carries at most one second, which is enough while both microsecond parts are below 1000000. For
// example, 1 s 700000 plus 2 s 600000 gives 3 s 1300000, which becomes 4 s 300000.
void add_time(int& seconds, int& micro, int add_seconds, int add_micro) {
  seconds += add_seconds;
  micro += add_micro;
  if (micro >= 1000000) {
    micro -= 1000000;
    ++seconds;
  }
}

}  // namespace

// Adds a block to the running total and returns 0. A null block or microseconds outside 0 to
// 999999 give -4 before the total is touched; that check also keeps the single carry in add_time
// sufficient. The total's extra is left alone.
int update_rusage(Rusage& total, const RusageBlock* block) {
  if (block == nullptr) return -4;
  if (block->utime_usec < 0 || block->utime_usec > 999999 || block->stime_usec < 0 || block->stime_usec > 999999) {
    return -4;
  }
  RusageBlock& sum = total.usage;
  add_time(sum.utime_sec, sum.utime_usec, block->utime_sec, block->utime_usec);
  add_time(sum.stime_sec, sum.stime_usec, block->stime_sec, block->stime_usec);
  sum.maxrss += block->maxrss;
  sum.ixrss += block->ixrss;
  sum.idrss += block->idrss;
  sum.isrss += block->isrss;
  sum.minflt += block->minflt;
  sum.majflt += block->majflt;
  sum.nswap += block->nswap;
  sum.inblock += block->inblock;
  sum.oublock += block->oublock;
  sum.msgsnd += block->msgsnd;
  sum.msgrcv += block->msgrcv;
  sum.nsignals += block->nsignals;
  sum.nvcsw += block->nvcsw;
  sum.nivcsw += block->nivcsw;
  return 0;
}

// --- DispatchUsage ------------------------------------------------------------------------------

namespace {

// Holds just the two usages. The event columns have no rows because they are not stored as such:
// fetch derives them from events, and do_insert puts them back together.
const FieldTable<DispatchUsage>& dispatch_usage_fields() {
  static const Field<DispatchUsage> rows[] = {
      {SpecDispatchUsageStarterUsage, false, [](DispatchUsage& o) { return usage_element(o.starter_usage); },
       [](DispatchUsage& o, Element* v) { return usage_value(v, o.starter_usage); },
       [](DispatchUsage& o, QmStream& s) { return put_usage(s, SpecDispatchUsageStarterUsage, o.starter_usage); }},
      {SpecDispatchUsageStepUsage, false, [](DispatchUsage& o) { return usage_element(o.step_usage); },
       [](DispatchUsage& o, Element* v) { return usage_value(v, o.step_usage); },
       [](DispatchUsage& o, QmStream& s) { return put_usage(s, SpecDispatchUsageStepUsage, o.step_usage); }},
  };
  static const FieldTable<DispatchUsage> table(rows, "DispatchUsage");
  return table;
}

}  // namespace

DispatchUsage::DispatchUsage() : events(0, 5) { (void)model_items::makers_registered(); }

DispatchUsage::~DispatchUsage() = default;

// Replaces both usages with the given ones instead of adding to them. Event 0 is a plain refresh
// and leaves no record; another code also appends one with the same time that is returned. The
// record takes the blocks without their extra word.
int DispatchUsage::update_usage(int event, const string& text, const Rusage& starter, const Rusage& step) {
  int now = static_cast<int>(time(nullptr));
  starter_usage = starter;
  step_usage = step;
  if (event == 0) return now;
  EventUsage record;
  record.event = event;
  record.text = text;
  record.time = now;
  record.starter = starter.usage;
  record.step = step.usage;
  events.insert(record);
  return now;
}

// Records an event at the caller's time and touches neither of the current usages; the record's
// own usage blocks stay as EventUsage sets them up.
void DispatchUsage::update_event(int event, const string& text, int time) {
  EventUsage record;
  record.event = event;
  record.text = text;
  record.time = time;
  events.insert(record);
}

// No reference is taken on the copy here, so the caller has to take charge of it.
DispatchUsage* DispatchUsage::dup() const {
  auto* copy = new DispatchUsage;
  copy->assign(*this);
  return copy;
}

void DispatchUsage::assign(const DispatchUsage& other) {
  if (&other == this) return;
  starter_usage = other.starter_usage;
  step_usage = other.step_usage;
  events = other.events;
}

int DispatchUsage::encode(QmStream& stream) {
  if (!dispatch_usage_fields().encode(*this, stream)) return 0;
  // Wanting a single column is enough to send all four, and wanting none ends the work with
  // success. The codes go first because do_insert builds the events from them and drops a column
  // whose length does not fit.
  if (!stream.wants(SpecDispatchUsageEventCodes) && !stream.wants(SpecDispatchUsageEventTexts) &&
      !stream.wants(SpecDispatchUsageEventTimes) && !stream.wants(SpecDispatchUsageEventUsages)) {
    return 1;
  }
  // The event columns travel together, so that a receiver never pairs columns of two records.
  for (int code : {SpecDispatchUsageEventCodes, SpecDispatchUsageEventTexts, SpecDispatchUsageEventTimes,
                   SpecDispatchUsageEventUsages}) {
    if (!route_variable(stream, code)) return 0;
  }
  return 1;
}

// Event columns are built anew from events at each call, so changing a fetched column does not
// change the record. A code that is neither a row nor a column gives null.
Element* DispatchUsage::fetch(QM_Specification code) {
  if (Element* value = dispatch_usage_fields().fetch(*this, code)) return value;
  switch (code) {
    case SpecDispatchUsageEventCodes:
      return model_items::element_of(event_column<int>(events, [](const EventUsage& e) { return e.event; }));
    case SpecDispatchUsageEventTexts:
      return model_items::element_of(event_column<string>(events, [](const EventUsage& e) { return e.text; }));
    case SpecDispatchUsageEventTimes:
      return model_items::element_of(event_column<int>(events, [](const EventUsage& e) { return e.time; }));
    case SpecDispatchUsageEventUsages:
      return model_items::element_of(event_usage_words(events));
    default:
      return nullptr;
  }
}

// Returns 1 for every code and value, so an unknown item or a column that does not fit is skipped
// without failing the insert.
int DispatchUsage::do_insert(QM_Specification code, Element* value) {
  if (dispatch_usage_fields().insert(*this, code, value)) return 1;
  // The columns arrive in code order: the codes make the events, the others fill them in.
  switch (code) {
    case SpecDispatchUsageEventCodes: {
      Vector<int> codes(0, 5);
      if (!model_items::value_of(value, codes)) return 1;
      // Starts the events afresh, which also drops the texts, times and usages of the earlier
      // ones. An unreadable list of codes returns before this point and keeps them.
      events.clear();
      for (int i = 0; i < codes.size(); ++i) {
        EventUsage record;
        record.event = codes[i];
        events.insert(record);
      }
      return 1;
    }
    case SpecDispatchUsageEventTexts: {
      Vector<string> texts(0, 5);
      // A column that comes before the codes, or with another count, is ignored as a whole, so no
      // event gets another event's text.
      if (!model_items::value_of(value, texts) || texts.size() != events.size()) return 1;
      for (int i = 0; i < texts.size(); ++i) events[i].text = texts[i];
      return 1;
    }
    case SpecDispatchUsageEventTimes: {
      Vector<int> times(0, 5);
      if (!model_items::value_of(value, times) || times.size() != events.size()) return 1;
      for (int i = 0; i < times.size(); ++i) events[i].time = times[i];
      return 1;
    }
    case SpecDispatchUsageEventUsages: {
      Vector<long long> words(0, 5);
      // Three events need 3 * 2 * 19 = 114 words; with any other count the usages stay as they
      // were.
      if (!model_items::value_of(value, words) || words.size() != events.size() * 2 * Rusage::kWireWords) return 1;
      Rusage usage;
      for (int i = 0; i < events.size(); ++i) {
        for (int half = 0; half < 2; ++half) {
          Vector<long long> part(0, 5);
          // Half 0 is the starter and half 1 the step. For event 1 and half 1 the first word is (2
          // * 1 + 1) * 19 = 57, matching the layout of event_usage_words.
          for (int w = 0; w < Rusage::kWireWords; ++w) part.insert(words[(2 * i + half) * Rusage::kWireWords + w]);
          // The part has exactly kWireWords entries, so from_words accepts it; afterwards just the
          // block is kept and the extra word is dropped.
          usage.from_words(part);
          (half == 0 ? events[i].starter : events[i].step) = usage.usage;
        }
      }
      return 1;
    }
    default:
      return 1;
  }
}

// --- Status -------------------------------------------------------------------------------------

namespace {

// The dispatch usage has no row because it is a shared, counted object: encode, fetch and
// do_insert each handle it after the table.
const FieldTable<Status>& status_fields() {
  static const Field<Status> rows[] = {
      QM_MODEL_FIELD(Status, SpecStatusCode, code),
      QM_MODEL_FIELD(Status, SpecStatusOldState, old_state),
      {SpecStatusJobUsage, false, [](Status& o) { return usage_element(o.job_usage); },
       [](Status& o, Element* v) { return usage_value(v, o.job_usage); },
       [](Status& o, QmStream& s) { return put_usage(s, SpecStatusJobUsage, o.job_usage); }},
      {SpecStatusStarterUsage, false, [](Status& o) { return usage_element(o.starter_usage); },
       [](Status& o, Element* v) { return usage_value(v, o.starter_usage); },
       [](Status& o, QmStream& s) { return put_usage(s, SpecStatusStarterUsage, o.starter_usage); }},
      QM_MODEL_FIELD(Status, SpecStatusMessageTexts, messages),
      QM_MODEL_FIELD(Status, SpecStatusMessageLevels, message_levels),
      QM_MODEL_FIELD(Status, SpecStatusStartTime, start_time),
      QM_MODEL_FIELD(Status, SpecStatusSpare, spare),
      QM_MODEL_FIELD(Status, SpecStatusExitStatus, exit_status),
  };
  static const FieldTable<Status> table(rows, "Status");
  return table;
}

struct StatusName {
  int code;
  const char* name;
};

// stateName searches these rows by code, so their order does not matter, but a state without a row
// is shown as "Unknown".
constexpr StatusName kStatusNames[] = {
    {Status::IDLE, "Idle"},
    {Status::PENDING, "Pending"},
    {Status::READY, "Ready"},
    {Status::STARTED, "Started"},
    {Status::RUNNING, "Running"},
    {Status::SUSPENDED, "Suspended"},
    {Status::CANCELED, "Canceled"},
    {Status::NOTRUN, "Not Run"},
    {Status::FAILED, "Failed"},
    {Status::ABORTED, "Aborted"},
    {Status::SUBMISSION_ERR, "Submission Error"},
    {Status::COMPLETED, "Completed"},
    {Status::REJECTED, "Rejected"},
    {Status::REMOVED, "Removed"},
    {Status::TERMINATED, "Terminated"},
    {Status::VACATED, "Vacated"},
    {Status::CHECKPOINTED, "Checkpointed"},
    {Status::LOST, "Lost"},
    {Status::PREEMPTED, "Preempted"},
    {Status::PREEMPT_PENDING, "Preempt Pending"},
    {Status::RESUME_PENDING, "Resume Pending"},
};

}  // namespace

Status::Status() : messages(0, 5), message_levels(0, 5) { (void)model_items::makers_registered(); }

// Passing null gives back the reference held on the dispatch usage.
Status::~Status() { dispatchUsage(nullptr); }

// Both codes are set before the save hook runs, so the hook sees the new state together with the
// one it replaced. Setting the same state twice makes old_state equal to code. Only a hook result
// of 2 is passed on; other results, like having no file or no hook, come back as 0.
int Status::state(state_code new_code) {
  old_state = code;
  code = new_code;
  if (status_file_ == nullptr || save_to_status_file == nullptr) return 0;
  return save_to_status_file(status_file_, *this) == 2 ? 2 : 0;
}

// Appends and replaces nothing. Both lists must grow together, since a text and its level are
// matched by position.
void Status::setMessage(const string& text, int level) {
  messages.insert(text);
  message_levels.insert(level);
}

const char* Status::stateName(int code) {
  for (const StatusName& row : kStatusNames) {
    if (row.code == code) return row.name;
  }
  return "Unknown";
}

// -1 means that there is no status file or no hook; otherwise the hook's own result is returned.
int Status::restoreStatus() {
  if (status_file_ == nullptr || restore_from_status_file == nullptr) return -1;
  return restore_from_status_file(status_file_, *this);
}

// Shares the object by reference count. Setting the same pointer again returns early and takes no
// second reference. The member is switched before the old reference is released, so it does not
// point at an object which that release may destroy.
void Status::dispatchUsage(DispatchUsage* usage) {
  if (usage == dispatch_usage_) return;
  if (usage != nullptr) usage->get_ref(kStatusLabel);
  DispatchUsage* old = dispatch_usage_;
  dispatch_usage_ = usage;
  if (old != nullptr) old->rel_ref(kStatusLabel);
}

// Relies on the numeric order of the state codes: a code outside both ranges counts as terminated,
// even one without a name. A new state must be placed with these ranges in mind.
int Status::isTerminated() const {
  if (code >= PENDING && code <= SUSPENDED) return 0;
  if (code >= PREEMPTED && code <= RESUME_PENDING) return 0;
  return 1;
}

int Status::isPreemptable() const { return code == READY || code == STARTED || code == RUNNING; }

// Copies the values but not the status file, so this object goes on saving to its own.
void Status::assign(const Status& other) {
  if (&other == this) return;
  code = other.code;
  old_state = other.old_state;
  job_usage = other.job_usage;
  starter_usage = other.starter_usage;
  messages = other.messages;
  message_levels = other.message_levels;
  start_time = other.start_time;
  spare = other.spare;
  exit_status = other.exit_status;
  // Without a dispatch usage in the source, this object keeps the one it has. If it has none, it
  // shares the source's object, and later changes show in both. If both have one, the contents are
  // copied, and others holding this object's usage see the new values.
  if (other.dispatch_usage_ == nullptr) return;
  if (dispatch_usage_ == nullptr) {
    dispatchUsage(other.dispatch_usage_);
    return;
  }
  dispatch_usage_->assign(*other.dispatch_usage_);
}

int Status::encode(QmStream& stream) {
  if (!status_fields().encode(*this, stream)) return 0;
  // Having no dispatch usage, or a stream that wants none of its items, counts as success with
  // nothing more sent.
  if (dispatch_usage_ == nullptr) return 1;
  if (!model_items::wants_any(stream, SpecStatusDispatchUsage, {model_items::kDispatchUsageCodes})) return 1;
  return model_items::put_context(stream, SpecStatusDispatchUsage, dispatch_usage_);
}

Element* Status::fetch(QM_Specification code) {
  if (Element* value = status_fields().fetch(*this, code)) return value;
  // A shared object is handed out as itself, as every shared element is.
  if (code == SpecStatusDispatchUsage) return dispatch_usage_;
  return nullptr;
}

int Status::do_insert(QM_Specification code, Element* value) {
  if (status_fields().insert(*this, code, value)) return 1;
  if (code == SpecStatusDispatchUsage) {
    auto* usage = dynamic_cast<DispatchUsage*>(value);
    // The cast gives null both for a null value and for an element of another type. The test on
    // value tells them apart: a null value drops the current usage, while a wrong type leaves it
    // in place.
    if (usage != nullptr || value == nullptr) dispatchUsage(usage);
  }
  return 1;
}
