/*
 * Keeps the daemon's own machine record and limits its report to marked attributes. Setters store
 * through QmMachine and mark a bit, and encode later walks the bits and routes the matching
 * specifications. Construction marks the base set, init copies configuration values, reset fills
 * in sampled figures, and initState derives the state text and the time it was entered. Methods
 * that change several values hold the write lock across all of them, because the setters take
 * none.
 */
#include "StartdMachine.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <ctime>

#include "Startd.h"
#include "qm/Log.h"
#include "qm/Runpolicy.h"
#include "qm/Stream.h"
#include "virt_mem.h"

// The order here does not affect the report, since encode goes by bit number. A code outside 25001
// to 25161 would be dropped silently by setChangebit.
const int StartdMachine::kBaseSet[39] = {25003, 25006, 25010, 25012, 25014, 25016, 25029, 25031, 25033, 25034,
                                         25035, 25037, 25041, 25054, 25056, 25059, 25083, 25086, 25088, 25089,
                                         25090, 25091, 25098, 25099, 25116, 25117, 25118, 25119, 25120, 25132,
                                         25134, 25135, 25136, 25137, 25138, 25149, 25150, 25157, 25159};

namespace {

// KB to MB, rounded to nearest with halves up; 0 for nothing or less.
long long megabytes(long long kilobytes) { return kilobytes > 0 ? (kilobytes + 512) / 1024 : 0; }

}  // namespace

Machine* StartdMachine::createStartdMachine() { return new StartdMachine; }

StartdMachine::StartdMachine() {
  // The base set includes 25033, so the release level is reported even if set_level finds it
  // unchanged.
  setChangebits();
  set_level(kReleaseLevel);
}

StartdMachine::~StartdMachine() {
  deleteCpuManager();
  deleteMcmManager();
}

void StartdMachine::init(const string& name) {
  const char* signature = "virtual void StartdMachine::init(const string&)";
  write_lock(signature);
  initDynamicMembers();
  QmMachine::init(name);
  // Without a stanza the three fields keep their values: on a first init, no command, 5 seconds
  // and no hold.
  if (QmMachineStanza* stanza = machine_config()) {
    custom_metric_command = stanza->custom_metric_command();
    polling_frequency = stanza->polling_frequency();
    hold_early_polls = stanza->hold_early_polls();
  }
  release(signature);
}

// Code 25003 gives bit 2 and 25161 gives bit 160, the last one. 25162 would give 161 and is
// ignored.
void StartdMachine::setChangebit(int specification) {
  int bit = specification - kFirstSpecification;
  if (bit >= 0 && bit < kChangeBits) changed_members += bit;
}

void StartdMachine::setChangebits() {
  for (int specification : kBaseSet) setChangebit(specification);
}

// The base set goes as well, so a report after this would carry only what is marked again;
// setChangebits restores the set.
void StartdMachine::resetChangebits() { changed_members.reset(0); }

int StartdMachine::isChanged(int specification) const {
  int bit = specification - kFirstSpecification;
  // The range checks come first so that test is never asked for a bit outside the vector.
  return bit >= 0 && bit < kChangeBits && changed_members.test(bit);
}

void StartdMachine::displayChangebits() {
  dprintfx(D_ALWAYS, 0, "StartdMachine: Changed members: ");
  for (int bit = 0; bit < kChangeBits; ++bit) {
    if (changed_members.test(bit)) {
      dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s ", specification_name(kFirstSpecification + bit));
    }
  }
  dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n");
}

int StartdMachine::encode(QmStream& stream) {
  if (stream.routeFlag() != kReportRouteFlag) return QmMachine::encode(stream);
  for (int bit = 0; bit < kChangeBits; ++bit) {
    if (!changed_members.test(bit)) continue;
    // A failure stops at once, with the attributes before it already routed.
    if (!route_variable(stream, kFirstSpecification + bit)) return 0;
  }
  return 1;
}

// --- Lock ---------------------------------------------------------------------------------------

void StartdMachine::write_lock(const char* signature) {
  dprintfx(D_LOCKING, 0, "%s: Attempting to lock Machine %s for write, value = %d\n", signature, name().chars(),
           machine_lock.internal()->value());
  machine_lock.p();
  dprintfx(D_LOCKING, 0, "%s : Got Machine write lock, value = %d\n", signature, machine_lock.internal()->value());
}

void StartdMachine::read_lock(const char* signature) {
  dprintfx(D_LOCKING, 0, "%s: Attempting to lock Machine %s for read, value = %d\n", signature, name().chars(),
           machine_lock.internal()->value());
  machine_lock.pr();
  dprintfx(D_LOCKING, 0, "%s : Got Machine read lock, value = %d\n", signature, machine_lock.internal()->value());
}

void StartdMachine::release(const char* signature) {
  dprintfx(D_LOCKING, 0, "%s: Releasing lock on Machine %s , value = %d\n", signature, name().chars(),
           machine_lock.internal()->value());
  // The same call ends a read hold and a write hold.
  machine_lock.v();
}

// --- Sampling and state -------------------------------------------------------------------------

void StartdMachine::reset(MemorySnapshots& sampler) {
  const char* signature = "void StartdMachine::reset()";
  write_lock(signature);
  sampler.read_proc_fs();
  long long real = sampler.calc_total_config_real_mem();
  // A total of zero or less is replaced by 16, so the record never gets an empty memory size here.
  set_real_memory(real > 0 ? real : 16);
  activity_device_1 = activityDevice(0);
  activity_device_2 = activityDevice(1);
  struct in_addr address;
  if (get_host_entry(address)) {
    char dotted[INET_ADDRSTRLEN];
    string subnet = inet_ntop(AF_INET, &address, dotted, sizeof dotted) != nullptr ? dotted : "";
    // A four-part address keeps its first three parts. When the host lookup fails, the earlier
    // subnet stays.
    set_subnet(subnet.strtrunc('.'));
  } else {
    dprintfx(D_ALWAYS, 0, "StartdMachine: Couldn't resolve hostname %s.\n", name().chars());
  }
  if (custom_metric() == 0) set_custom_metric(1);
  // Tracking starts from a full day of idleness. The sample time must be set with it, because
  // userIdleTime lets the value grow only by the time since the last sample: 60 seconds later it
  // can be 86460 at most.
  idle_time = 86400;
  idle_sample_time = static_cast<int>(time(nullptr));
  // The sample of step 1 is less than half a second old, so this reads /proc no second time.
  sample_memory(sampler);
  set_large_page_size(sampler.calc_large_page_size());
  set_large_page_count(sampler.calc_large_page_count());
  set_large_page_real_memory(sampler.calc_total_large_page_real_mem());
  long long total = sampler.calc_total_config_real_mem();
  set_total_real_memory(total > 0 ? total : 16);
  release(signature);
}

void StartdMachine::getStateInfo(string& state) {
  QmRunpolicy* policy = currentRunpolicy();
  int maximum = policy != nullptr ? policy->max_starters() : 0;
  int in_use = policy != nullptr ? policy->starters_in_use() : 0;
  // Tested first, so that no policy or a maximum of 0 gives "None" and not "Busy". With a maximum
  // of 4, 0 in use is "Idle", 3 is "Running" and 4 is "Busy".
  if (maximum == 0) {
    state = "None";
  } else if (in_use <= 0) {
    state = "Idle";
  } else if (in_use < maximum) {
    state = "Running";
  } else {
    state = "Busy";
  }
}

void StartdMachine::computeState(string& state) {
  // The base state has to be in place first, since the starter table may override it. Without a
  // daemon object it stands.
  getStateInfo(state);
  if (Startd::theStartd != nullptr) Startd::theStartd->starterTable.getGlobalStateInfo(state);
}

void StartdMachine::initState() {
  const char* signature = "void StartdMachine::initState()";
  write_lock(signature);
  string state;
  computeState(state);
  set_startd_state(state);
  dprintfx(D_FULLDEBUG, 0, "StartdMachine: set state to %s\n", state.chars());
  // Stamped even when the state text did not change.
  set_startd_enteredstate(static_cast<int>(time(nullptr)));
  release(signature);
}

void StartdMachine::timeStamp(int now) {
  const char* signature = "void StartdMachine::timeStamp(int)";
  write_lock(signature);
  set_startd_enteredstate(now);
  release(signature);
}

// --- Setters ------------------------------------------------------------------------------------

// The setters that store and mark only a changed value.
#define QM_ON_CHANGE(attribute, type, specification)  \
  void StartdMachine::set_##attribute(type value) {   \
    if (attribute() == value) return;                 \
    QmMachine::set_##attribute(value);                \
    setChangebit(specification);                      \
  }

// This row generates set_cpus: it returns if cpus() already equals the value, otherwise stores it
// and marks 25010, bit 9. The store must name QmMachine explicitly, or the virtual setter would
// call itself. The type has to match the header's declaration, and the code decides which
// attribute is reported. Doubles are compared exactly, so the smallest difference marks.
QM_ON_CHANGE(cpus, int, 25010)
QM_ON_CHANGE(custom_metric, int, 25012)
QM_ON_CHANGE(master_node_exclusive, int, 25041)
QM_ON_CHANGE(mach_operating_system, int, 25159)
QM_ON_CHANGE(startd_configtime, int, 25083)
QM_ON_CHANGE(startd_microsec_time, int, 25149)
QM_ON_CHANGE(startd_enteredstate, int, 25090)
QM_ON_CHANGE(startd_running, int, 25086)
QM_ON_CHANGE(startd_ckptversion, int, 25089)
QM_ON_CHANGE(keyboard_idle, int, 25029)
QM_ON_CHANGE(disk, long long, 25014)
QM_ON_CHANGE(large_page_size, long long, 25134)
QM_ON_CHANGE(large_page_count, long long, 25135)
QM_ON_CHANGE(large_page_free, long long, 25136)
QM_ON_CHANGE(large_page_real_memory, long long, 25137)
QM_ON_CHANGE(total_real_memory, long long, 25138)
QM_ON_CHANGE(pages_freed, long long, 25118)
QM_ON_CHANGE(pages_paged_in, long long, 25116)
QM_ON_CHANGE(pages_paged_out, long long, 25117)
QM_ON_CHANGE(pages_scanned, long long, 25119)
QM_ON_CHANGE(real_memory, long long, 25059)
QM_ON_CHANGE(swap_space, long long, 25099)
QM_ON_CHANGE(tmp, long long, 25037)
QM_ON_CHANGE(load_average, double, 25031)
QM_ON_CHANGE(machine_speed, double, 25035)
QM_ON_CHANGE(architecture, const string&, 25006)
QM_ON_CHANGE(opsys, const string&, 25054)
QM_ON_CHANGE(subnet, const string&, 25098)
QM_ON_CHANGE(startd_state, const string&, 25091)
QM_ON_CHANGE(startd_qmversion, const string&, 25088)

#undef QM_ON_CHANGE

// The comparison is made with the stored megabytes, so nearly every call marks; the bit is in
// the base set anyway.
void StartdMachine::set_free_real_memory(long long value) {
  if (value == free_real_memory()) return;
  // 1535 KB is stored as 1 MB and 1536 KB as 2.
  QmMachine::set_free_real_memory(megabytes(value));
  setChangebit(25120);
}

void StartdMachine::set_hierarchical_level_delay(double value) {
  double stored = hierarchical_level_delay();
  // A stored 0 counts as no delay yet. From 0, a delay of 4 is stored as 4 and a following 2 gives
  // 3, so each new delay weighs half. A negative average becomes 0, and the next delay starts
  // afresh.
  double average = stored > 0 ? (stored + value) * 0.5 : value;
  QmMachine::set_hierarchical_level_delay(average > 0 ? average : 0);
  setChangebit(25132);
}

void StartdMachine::set_feature_list(Element* list) {
  QmMachine::set_feature_list(list);
  setChangebit(25016);
}

void StartdMachine::append_feature_list(Element* list) {
  QmMachine::append_feature_list(list);
  setChangebit(25016);
}

int StartdMachine::append_feature(const string& name) {
  // The library's answer is passed through, and the bit is marked whatever it is.
  int found = QmMachine::append_feature(name);
  setChangebit(25016);
  return found;
}

void StartdMachine::set_pool_list(Element* list) {
  QmMachine::set_pool_list(list);
  setChangebit(25056);
}

void StartdMachine::append_pool_list(Element* list) {
  QmMachine::append_pool_list(list);
  setChangebit(25056);
}

int StartdMachine::append_pool(int pool) {
  int found = QmMachine::append_pool(pool);
  setChangebit(25056);
  return found;
}

void StartdMachine::setCurrentRunpolicy(QmRunpolicy* policy) {
  QmMachine::setCurrentRunpolicy(policy);
  // Read back after the store, so the trace shows the policy now in force; with none, both numbers
  // are 0.
  QmRunpolicy* current = currentRunpolicy();
  dprintfx(D_STARTD, 0, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
           "virtual void StartdMachine::setCurrentRunpolicy(QmRunpolicy*)", current != nullptr ? current->max_starters() : 0,
           current != nullptr ? current->starters_in_use() : 0);
  setChangebit(25034);
}

void StartdMachine::set_level(const string& value) {
  if (release_level() == value) return;
  // Stores the level; release_level() above is its reading side.
  level(value);
  setChangebit(25033);
}
