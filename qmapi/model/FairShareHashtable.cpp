// The fair-share records, their tables and the traced holds of their locks.
#include "qm/FairShareHashtable.h"

#include <math.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "ModelItems.h"
#include "qm/FairShare.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"

namespace {

// The most records one table may carry on the wire.
constexpr int kMostRecords = 1000000;

const char* or_signature(const char* label, const char* signature) { return label != nullptr ? label : signature; }

}  // namespace

const char* const FairShare::fair_share_orders[2] = {"RESET", "RESTORE"};

string FairShare::formKey(const string& name, int type) {
  return (type == FairShareData::USER ? string("USER_") : string("GROUP_")) + name;
}

// --- Lock holds -------------------------------------------------------------------------------

FairShareLock::FairShareLock(Semaphore& lock, const char* kind, const string& object, const char* label, Mode mode)
    : lock_(lock), kind_(kind), object_(object), label_(label) {
  const char* how = mode == WRITE ? "write" : "read";
  dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Attempting to lock %s %s for %s, value = %d\n", label_, kind_,
           object_.chars(), how, value_of(lock_));
  if (mode == WRITE) {
    lock_.p();
  } else {
    lock_.pr();
  }
  dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Got %s %s lock, value = %d\n", label_, kind_, how, value_of(lock_));
}

FairShareLock::~FairShareLock() {
  dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Releasing lock on %s %s , value = %d\n", label_, kind_, object_.chars(),
           value_of(lock_));
  lock_.v();
}

// --- Records ----------------------------------------------------------------------------------

FairShareData::FairShareData() {
  model_items::makers_registered();
  form_key();
}

FairShareData::FairShareData(const FairShareData& other)
    : Context(),
      name_(other.name_),
      type_(other.type_),
      cpu_(other.cpu_),
      time_stamp_(other.time_stamp_),
      further_(other.further_),
      key_(other.key_),
      log_name_(other.log_name_) {}

FairShareData::FairShareData(const string& name, double cpu, long time_stamp, int type, int further)
    : name_(name), type_(type), cpu_(cpu), time_stamp_(static_cast<int>(time_stamp)), further_(further) {
  form_key();
}

FairShareData::~FairShareData() {
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Destructor called.\n", log_name_.chars());
}

void FairShareData::form_key() {
  key_ = FairShare::formKey(name_, type_);
  log_name_ = key_;
}

const model_items::FieldTable<FairShareData>& FairShareData::fields() {
  static const model_items::Field<FairShareData> rows[] = {
      QM_MODEL_ID_FIELD(FairShareData, SpecFairShareName, name_),
      QM_MODEL_ID_FIELD(FairShareData, SpecFairShareType, type_),
      QM_MODEL_FIELD(FairShareData, SpecFairShareCpu, cpu_),
      QM_MODEL_FIELD(FairShareData, SpecFairShareTimeStamp, time_stamp_),
      QM_MODEL_FIELD(FairShareData, SpecFairShareFurther, further_),
  };
  static const model_items::FieldTable<FairShareData> table(rows, "FairShareData");
  return table;
}

int FairShareData::encode(QmStream& stream) { return fields().encode(*this, stream); }

Element* FairShareData::fetch(QM_Specification code) { return fields().fetch(*this, code); }

int FairShareData::do_insert(QM_Specification code, Element* value) {
  fields().insert(*this, code, value);
  if (code == SpecFairShareName || code == SpecFairShareType) form_key();
  return 1;
}

int FairShareData::routeFastPath(QmStream& stream) {
  if (!stream.route(name_) || !stream.route(type_) || !stream.route(cpu_) || !stream.route(time_stamp_) ||
      !stream.route(further_)) {
    return 0;
  }
  if (stream.isDecoding()) form_key();
  return 1;
}

int FairShareData::get_ref(const char* label) {
  string name = log_name_;
  int count = Context::get_ref(label);
  dprintfx(D_REFCOUNT, 0, "+REF(FAIRSHARE): %s: count incremented to %d, label %s.\n", name.chars(), count,
           label != nullptr ? label : "NULL");
  return count;
}

int FairShareData::rel_ref(const char* label) {
  // The release may delete the record: its name is copied first.
  string name = log_name_;
  int count = Context::rel_ref(label);
  dprintfx(D_REFCOUNT, 0, "-REF(FAIRSHARE): %s: count decremented to %d, label %s.\n", name.chars(), count,
           label != nullptr ? label : "NULL");
  return count;
}

double FairShareData::time_constant() {
  return FairShare::fair_share_interval > 0 ? 1200.0 * FairShare::fair_share_interval : 0.0;
}

void FairShareData::update(long t) {
  if (t == 0) t = static_cast<long>(time(nullptr));
  if (t <= time_stamp_) return;
  double tau = time_constant();
  if (tau > 0.0) cpu_ *= exp(-static_cast<double>(t - time_stamp_) / tau);
  time_stamp_ = static_cast<int>(t);
}

void FairShareData::age_both_to_later(FairShareData* other) {
  int later = time_stamp_ > other->time_stamp_ ? time_stamp_ : other->time_stamp_;
  if (later <= 0) return;
  update(later);
  other->update(later);
}

void FairShareData::plus(FairShareData* other) {
  if (other == nullptr) return;
  age_both_to_later(other);
  cpu_ += other->cpu_;
}

void FairShareData::minus(FairShareData* other) {
  if (other == nullptr) return;
  age_both_to_later(other);
  cpu_ -= other->cpu_;
  if (cpu_ < 0.0) cpu_ = 0.0;
}

std::string FairShareData::date_text(int when) {
  time_t moment = static_cast<time_t>(when);
  char text[64] = "";
  if (when < 1 || ctime_r(&moment, text) == nullptr) return std::string();
  text[strcspn(text, "\n")] = '\0';
  return text;
}

void FairShareData::printData(const char* label) const {
  // The dumps run for every record of every merge: the date is formed only when it is written.
  if (!dprintf_flag_is_set(D_FAIRSHARE, 0)) return;
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s)\n",
           or_signature(label, "void FairShareData::printData(const char*) const"), log_name_.chars(), cpu_,
           time_stamp_, date_text(time_stamp_).c_str());
}

// --- Tables -----------------------------------------------------------------------------------

FairShareHashtable::FairShareHashtable(const char* name)
    : name_(name != nullptr ? name : "NewTable"), records_(19, 0.75f), lock_(1, 0) {
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.chars());
}

FairShareHashtable::~FairShareHashtable() {
  string label = name_ + " Destructor";
  clear(label.chars());
}

FairShareData* FairShareHashtable::do_find(const string& key) {
  FairShareData** found = records_.find(key);
  return found != nullptr ? *found : nullptr;
}

void FairShareHashtable::do_insert(const string& key, FairShareData* record, const char* label) {
  if (record == nullptr) return;
  record->get_ref(label);
  FairShareData** found = records_.find(key);
  if (found == nullptr) {
    records_.insert(key, record);
    return;
  }
  FairShareData* replaced = *found;
  *found = record;
  replaced->rel_ref(label);
}

void FairShareHashtable::do_clear(const char* label) {
  // The records are taken out first: a release may delete a record, never the table's entry.
  std::vector<FairShareData*> released;
  released.reserve(records_.count());
  for (auto& node : records_) released.push_back(node.value);
  records_.clear();
  for (FairShareData* record : released) record->rel_ref(label);
}

void FairShareHashtable::update_all(const char* label, long t) {
  (void)label;
  if (t == 0) t = static_cast<long>(time(nullptr));
  for (auto& node : records_) node.value->update(t);
}

void FairShareHashtable::clear(const char* label) {
  label = or_signature(label, "void FairShareHashtable::clear(const char*)");
  FairShareLock hold(lock_, "FairShareHashtable", name_, label, FairShareLock::WRITE);
  do_clear(label);
}

int FairShareHashtable::routeFastPath(QmStream& stream, const char* label) {
  label = or_signature(label, "int FairShareHashtable::routeFastPath(QmStream&, const char*)");
  if (stream.isEncoding()) {
    int count = static_cast<int>(records_.count());
    if (!stream.route(count)) return 0;
    for (auto& node : records_) {
      if (!node.value->routeFastPath(stream)) return 0;
    }
    return 1;
  }
  // A decode replaces what the table held; whatever goes wrong leaves it empty.
  do_clear(label);
  int count = 0;
  if (!stream.route(count)) return 0;
  if (count < 0 || count > kMostRecords) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: %s announces %d records; at most %d are taken.\n", label,
             name_.chars(), count, kMostRecords);
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    auto* record = new FairShareData();
    record->get_ref(label);
    const char* refused = nullptr;
    if (!record->routeFastPath(stream)) {
      refused = "it was cut short";
    } else if (record->record_type() != FairShareData::USER && record->record_type() != FairShareData::GROUP) {
      refused = "its type is neither 0 (user) nor 1 (group)";
    } else if (!isfinite(record->cpu()) || record->cpu() < 0.0) {
      refused = "its cpu is negative or not a number";
    }
    if (refused != nullptr) {
      dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: record %d of %s is refused: %s.\n", label, i + 1,
               name_.chars(), refused);
      record->rel_ref(label);
      do_clear(label);
      return 0;
    }
    do_insert(record->record_key(), record, label);
    record->rel_ref(label);
  }
  return 1;
}
