// The central manager's fair-share table.
#include "cmFairShare.h"

#include <float.h>
#include <limits.h>
#include <time.h>

#include <vector>

#include "GroupRec.h"
#include "UserRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "qm/DebugFlags.h"
#include "qm/FairShare.h"
#include "qm/Log.h"

// Turns the CPU usage reported by the schedds into used shares and answers queries about them.
// Reports enter through receiveNewData, which passes the records one by one to updateOneRecord;
// that either starts a merged record or has the existing one swap the schedd's old contribution
// for the new one. Used shares are derived from a record's cpu and the static cpu_per_share, so
// they are worked out again after a merge and, for queries, once a record's time stamp lies in the
// past. The queries go through refreshed_used_shares, which ages a record under its own lock while
// the table's lock is held.
int cmFairShare::number_of_processors = 0;
// With this starting value an ordinary cpu figure divides to almost nothing and truncates to 0
// used shares.
double cmFairShare::cpu_per_share = DBL_MAX;

void cmFairShare::calculateCpuPerShare(const char* label) {
  if (label == nullptr) label = "static void cmFairShare::calculateCpuPerShare(const char*)";
  double before = cpu_per_share;
  double total_effective = 0.0;
  if (FairShare::fair_share_total_shares == 0) {
    cpu_per_share = DBL_MAX;
  } else {
    // Formed in 64 bits: the supported settings keep the product below 2^31, and no setting makes
    // the arithmetic overflow.
    long long total = 1200LL * FairShare::fair_share_interval * number_of_processors;
    total_effective = static_cast<double>(total);
    cpu_per_share = total_effective / FairShare::fair_share_total_shares;
  }
  if (cpu_per_share != before) {
    dprintfx(D_FAIRSHARE, 0,
             "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; total_effective_cpu = %.9g "
             "seconds.\n",
             label, before, cpu_per_share, total_effective);
  }
}

void cmFairShare::addProcessors(int n, const string& machine, const char* label) {
  static const char kFn[] = "static void cmFairShare::addProcessors(int, const String&, const char*)";
  if (label == nullptr) label = kFn;
  int before = number_of_processors;
  // The count is kept even while fair share is off, so a later calculateCpuPerShare finds the full
  // number of processors.
  number_of_processors += n;
  if (!FairShare::isOn) return;
  dprintfx(D_FAIRSHARE, 0,
           "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n", label,
           before, number_of_processors, machine.chars(), n);
  calculateCpuPerShare(kFn);
}

namespace {

const char kTable[] = "FairShareHashtable";
const char kRecord[] = "FairShareData";

const char* or_signature(const char* label, const char* signature) { return label != nullptr ? label : signature; }

}  // namespace

// --- Merged records ---------------------------------------------------------------------------

cmFairShareData::~cmFairShareData() {
  // A record that never got a contributions table holds null here, and deleting null does nothing.
  // The base part of the object still exists in this destructor, so log_name() can be used below.
  delete scheddContributions;
  scheddContributions = nullptr;
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: scheddContributions deleted.\n", log_name().chars());
}

int cmFairShareData::calculate_used_shares() {
  // Written as a negated test so that a NaN is turned away along with 0 and negative values.
  if (!(cmFairShare::cpu_per_share > 0.0)) return used_shares;
  // A cpu of 1000 at 480 seconds a share gives 2.08, which becomes 2. The bound is tested before
  // the cast because converting a double that does not fit into an int is undefined.
  double shares = cpu() / cmFairShare::cpu_per_share;
  // Truncated toward zero; a quotient beyond the int range is held at its end.
  used_shares = shares >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(shares);
  return used_shares;
}

int cmFairShareData::update_shares(long t) {
  // Ageing comes first, since the shares must be derived from the cpu as it stands at t.
  update(t);
  return calculate_used_shares();
}

void cmFairShareData::printData(const char* label) const {
  // Leaving here also saves building the date text when the flag is off.
  if (!dprintf_flag_is_set(D_FAIRSHARE, 0)) return;  // as FairShareData::printData
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n",
           or_signature(label, "void cmFairShareData::printData(const char*) const"), log_name().chars(), cpu(),
           time_stamp(), date_text(time_stamp()).c_str(), used_shares);
}

void cmFairShareData::updateExistingRecord(const string& schedd, FairShareData* received, const char* label) {
  label = or_signature(label,
                       "void cmFairShareData::updateExistingRecord(const String&, FairShareData*, const char*)");
  FairShareLock hold(lock(), kRecord, log_name(), label, FairShareLock::WRITE);
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n", label, log_name().chars(),
           received->log_name().chars(), schedd.chars());
  printData("Existing Record");
  // Needs scheddContributions to be set; updateOneRecord fills it in before it files a new merged
  // record.
  FairShareData* old = scheddContributions->do_find(schedd);
  if (old != nullptr) {
    string removing = string("Remove Old Contribution From ") + schedd;
    old->printData(removing.chars());
    // Only a strictly older record is dropped: against an old stamp of 100, one of 99 is ignored
    // and one of 100 replaces it. The return comes before any change to the sum or to the
    // contributions.
    if (received->time_stamp() < old->time_stamp()) {
      received->printData("Newly Received Data is Outdated");
      return;
    }
    // Taking the old figure out first keeps the schedd from being counted twice. Ageing aside, a
    // merged cpu of 500 with an old contribution of 200 and a new one of 260 goes to 300 and then
    // to 560.
    minus(old);
  }
  string adding = string("Add New Contribution From ") + schedd;
  received->printData(adding.chars());
  // The old contribution is released only after its cpu was taken away.
  scheddContributions->do_insert(schedd, received, label);
  plus(received);
  update_shares(0);
}

// --- The merged table -------------------------------------------------------------------------

cmFairShareHashtable::cmFairShareHashtable(const char* name) : FairShareHashtable(name) {}

void cmFairShareHashtable::receiveNewData(const string& schedd, FairShareHashtable* received, const char* label) {
  if (received == nullptr) return;
  label = or_signature(label,
                       "void cmFairShareHashtable::receiveNewData(const String&, FairShareHashtable*, const char*)");
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: receiveNewData into %s\n", label, name().chars());
  // One write lock spans the whole report, so a query sees the table either before or after it,
  // not half merged.
  FairShareLock hold(lock(), kTable, name(), label, FairShareLock::WRITE);
  contributing_schedds.insert(schedd, static_cast<int>(time(nullptr)));
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n", label,
           schedd.chars(), static_cast<int>(contributing_schedds.count()));
  for (auto& node : received->records()) updateOneRecord(schedd, node.value, "cmFairShareHashtable::receiveNewData");
}

void cmFairShareHashtable::updateOneRecord(const string& schedd, FairShareData* received, const char* label) {
  static const char kFiled[] = "cmFairShareHashtable::updateOneRecord";
  if (received == nullptr) return;
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Update %s with %s from %s\n", label, name().chars(),
           received->log_name().chars(), schedd.chars());
  const string& key = received->record_key();
  // The cast is unchecked here and in the other methods, so records filed in this table must be
  // cmFairShareData objects.
  auto* merged = static_cast<cmFairShareData*>(do_find(key));
  if (merged == nullptr) {
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Add record for %s into %s for the first time\n", label, key.chars(),
             name().chars());
    // The copy already carries the cpu of this first report, so no plus() follows; adding it would
    // count the report twice.
    merged = new cmFairShareData(*received);
    string contributions = string("CM::HashtableFor") + key;
    merged->scheddContributions = new FairShareHashtable(contributions.chars());
    string filing = string("Insert object ") + received->log_name() + " from " + schedd + " into " + contributions +
                    " of object " + merged->log_name();
    merged->scheddContributions->do_insert(schedd, received, filing.chars());
    // calculate_used_shares leaves the value alone while cpu_per_share is not above 0, so it has
    // to start from a defined 0.
    merged->used_shares = 0;
    merged->calculate_used_shares();
    // Filed last, when the contributions table and the used shares are in place, because later
    // users of the record rely on both.
    do_insert(key, merged, kFiled);
  } else {
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Update existing record %s in %s\n", label, key.chars(), name().chars());
    merged->updateExistingRecord(schedd, received, kFiled);
  }
  merged->printData(kFiled);
}

int cmFairShareHashtable::refreshed_used_shares(cmFairShareData* record, const char* label) {
  FairShareLock hold(record->lock(), kRecord, record->log_name(), label, FairShareLock::WRITE);
  // A record already stamped with the current second, or a later one, has no elapsed time to age
  // by and is left as it is.
  if (record->time_stamp() < time(nullptr)) record->update_shares(0);
  return record->used_shares;
}

int cmFairShareHashtable::get_used_shares(const string& key) {
  static const char kFn[] = "int cmFairShareHashtable::get_used_shares(const String&)";
  FairShareLock hold(lock(), kTable, name(), kFn, FairShareLock::WRITE);
  auto* record = static_cast<cmFairShareData*>(do_find(key));
  // The table's lock is still held while the record is locked and read, which keeps the lock order
  // and keeps the record in the table meanwhile.
  return record != nullptr ? refreshed_used_shares(record, kFn) : 0;
}

void cmFairShareHashtable::update_ALL(const char* label) {
  label = or_signature(label, "void cmFairShareHashtable::update_ALL(const char*)");
  // Read once, so that the merged records and their contributions are all aged to the same moment.
  long now = static_cast<long>(time(nullptr));
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Update all records in %s\n", label, name().chars());
  FairShareLock hold(lock(), kTable, name(), label, FairShareLock::WRITE);
  for (auto& node : records()) {
    auto* record = static_cast<cmFairShareData*>(node.value);
    FairShareLock record_hold(record->lock(), kRecord, record->log_name(), label, FairShareLock::WRITE);
    record->update(now);
    record->printData(label);
    record->scheddContributions->update_all(label, now);
  }
}

void cmFairShareHashtable::append_query_entry(const string& name, int type, int used, Vector<string>& names,
                                              Vector<int>& types, Vector<int>& total_shares,
                                              Vector<int>& used_shares) {
  cm* daemon = cm::thecm;
  int total = 0;
  if (daemon != nullptr) {
    char* text = const_cast<char*>(name.chars());
    // Any type other than USER is looked up as a group. Without a daemon object or a matching
    // record the total stays 0.
    if (type == FairShareData::USER) {
      UserRec* user = daemon->do_get_user(text);
      if (user != nullptr) total = user->fair_shares;
    } else {
      GroupRec* group = daemon->do_get_group(text);
      if (group != nullptr) total = group->fair_shares;
    }
  }
  // The four vectors grow together, so one index describes the same entry in each of them.
  names.insert(name);
  types.insert(type);
  total_shares.insert(total);
  used_shares.insert(used);
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d\n",
           "cmFairShareHashtable::getQueryData", FairShare::formKey(name, type).chars(), total, used);
}

int cmFairShareHashtable::getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& total_shares,
                                       Vector<int>& used_shares) {
  static const char kFn[] = "int cmFairShareHashtable::getQueryData(Vector<String>&, Vector<int>&, Vector<int>&, "
                            "Vector<int>&)";
  FairShareLock hold(lock(), kTable, name(), kFn, FairShareLock::READ);
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s\n", kFn);
  for (auto& node : records()) {
    auto* record = static_cast<cmFairShareData*>(node.value);
    // This changes the record although the table is only read-locked; the record's own write lock
    // keeps concurrent queries apart.
    int used = refreshed_used_shares(record, kFn);
    append_query_entry(record->name(), record->record_type(), used, names, types, total_shares, used_shares);
  }
  // The vectors are not cleared first, so entries the caller left in names count too: 2 already
  // there and 3 records give 5.
  return names.size();
}

int cmFairShareHashtable::getQueryData(Vector<string>& users, Vector<string>& groups, Vector<string>& names,
                                       Vector<int>& types, Vector<int>& total_shares, Vector<int>& used_shares) {
  static const char kFn[] = "int cmFairShareHashtable::getQueryData(Vector<String>&, Vector<String>&, "
                            "Vector<String>&, Vector<int>&, Vector<int>&, Vector<int>&)";
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s\n", kFn);
  FairShareLock hold(lock(), kTable, name(), kFn, FairShareLock::READ);
  struct Listed {
    Vector<string>& list;
    int type;
  };
  // The order of this array puts users before groups in the output. The members are references, so
  // the caller's lists are not copied.
  const Listed listed[] = {{users, FairShareData::USER}, {groups, FairShareData::GROUP}};
  for (const Listed& each : listed) {
    for (int i = 0; i < each.list.size(); ++i) {
      const string& entry = each.list[i];
      // The type is part of the key, which keeps a user and a group of the same name apart.
      auto* record = static_cast<cmFairShareData*>(do_find(FairShare::formKey(entry, each.type)));
      int used = record != nullptr ? refreshed_used_shares(record, kFn) : 0;
      append_query_entry(entry, each.type, used, names, types, total_shares, used_shares);
    }
  }
  return names.size();
}

int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>& up, Vector<string>& down) {
  static const char kFn[] = "int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, Vector<String>&)";
  up.clear();
  down.clear();
  std::vector<std::pair<string, int>> schedds;
  {
    FairShareLock hold(lock(), kTable, name(), kFn, FairShareLock::READ);
    // The entries are copied so that the table's lock is free again before the machine lookups and
    // logging below.
    for (auto& node : contributing_schedds) schedds.emplace_back(node.key, node.value);
  }
  for (const auto& [schedd, when] : schedds) {
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", kFn, schedd.chars(),
             FairShareData::date_text(when).c_str());
    Machine* found = Machine::find_machine(const_cast<char*>(schedd.chars()));
    // The lookup answers a plain Machine, which may be of another kind; the cast then gives null,
    // as it does for a null pointer. In the first case the reference from the lookup must still be
    // given back.
    auto* machine = dynamic_cast<cmMachine*>(found);
    if (machine == nullptr) {
      if (found != nullptr) found->rel_ref(kFn);
      dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", kFn, schedd.chars());
      continue;
    }
    if (machine->schedd_state() <= 0) {
      up.insert(machine);
      dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Schedd Machine %s is up.\n", kFn, schedd.chars());
    } else {
      down.insert(schedd);
      dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Schedd Machine %s is down.\n", kFn, schedd.chars());
    }
    found->rel_ref(kFn);
  }
  // Unknown machines are missing from this count: of 5 schedds with 3 up and 1 unknown, the answer
  // is 1.
  return down.size();
}
