// The execute machine's sampling: memory while idle, disk, idle time, load, the START expression
// for the machine alone, the custom metric and the switch adapters.
#include "MachineSampling.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Startd.h"
#include "StartdCpuManagers.h"
#include "StartdMachine.h"
#include "qm/Adapter.h"
#include "qm/Event.h"
#include "qm/Expr.h"
#include "qm/Log.h"
#include "qm/Process.h"
#include "qm/Runpolicy.h"
#include "qm/SubTypes.h"
#include "util/ContextList.h"
#include "virt_mem.h"

namespace {

constexpr int kLargestInt = 2147483647;
// The system's login record: 384 bytes, a 16-bit type first, the terminal line at byte 8.
constexpr size_t kLoginRecordSize = 384;
constexpr size_t kLoginLineOffset = 8;
constexpr size_t kLoginLineSize = 32;
constexpr short kUserProcess = 7;

const char* truth(int value) { return value ? "TRUE" : "FALSE"; }

// A program the custom metric may run: an existing regular file that may be executed.
bool is_program(const char* path) {
  // The stat comes first because access alone would accept a directory, whose execute bit means
  // permission to search it.
  struct stat status;
  return stat(path, &status) == 0 && S_ISREG(status.st_mode) && access(path, X_OK) == 0;
}

}  // namespace

// --- Sources and the measurements outside the machine object -------------------------------------

MemorySnapshots& SamplingSources::memory_sampler() const {
  // A sampler set in the sources takes precedence over the one shared by the process.
  return memory != nullptr ? *memory : MemorySnapshots::process();
}

SamplingSources& sampling_sources() {
  static SamplingSources* sources = new SamplingSources;  // never destroyed: threads may sample at exit
  return *sources;
}

long long free_fs_blocks(const char* path) {
  struct statvfs status;
  if (path == nullptr || statvfs(path, &status) != 0) return -1;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. 1000 blocks of
  // 4096 bytes give 4000 units of 1024 bytes. The casts make the product a signed 64-bit one,
  // which leaves -1 free to mean failure.
  return static_cast<long long>(status.f_bavail) * static_cast<long long>(status.f_frsize) / 1024;
}

double get_linux_load_avg() {
  FILE* file = fopen(sampling_sources().loadavg.c_str(), "r");
  if (file == nullptr) return -1;
  double one = 0, five = 0, fifteen = 0;
  int fields = fscanf(file, "%lf %lf %lf", &one, &five, &fifteen);
  fclose(file);
  // Only the first figure is used, but all three must be readable; otherwise the line is taken as
  // malformed and the result is -1, like a file that cannot be opened.
  return fields == 3 ? one : -1;
}

double calc_load_avg() { return get_linux_load_avg(); }

int eval_mach_operating_system() {
  struct utsname names;
  // A failed uname gives the same 0 as a system that is not recognised.
  if (uname(&names) != 0) return 0;
  if (strcmp(names.sysname, "Linux") == 0) return 2;
  return strcmp(names.sysname, "Tarnix") == 0 ? 1 : 0;
}

// --- Per-poll sampling -----------------------------------------------------------------------------

void StartdMachine::sample_memory(MemorySnapshots& sampler) {
  // Read once before the values are set, so they all follow the same refresh. The caller holds the
  // machine's write lock, as both callers here do.
  sampler.read_proc_fs();
  set_swap_space(sampler.calc_free_virt_mem());
  set_pages_paged_in(sampler.calc_pages_paged_in());
  set_pages_paged_out(sampler.calc_pages_paged_out());
  set_pages_freed(sampler.calc_pages_freed());
  set_pages_scanned(sampler.calc_pages_scanned());
  set_free_real_memory(sampler.calc_free_real_mem());
  set_large_page_free(sampler.calc_large_page_free());
}

// Refreshes the machine's figures under one write lock, so that readers who take the lock see
// those of a single poll. START comes last because it is evaluated against this machine and should
// see the new values.
void StartdMachine::evaluateLoad() {
  const char* signature = "void StartdMachine::evaluateLoad()";
  write_lock(signature);
  // While steps run, memory is refreshed only before reports and job starts.
  if (first_evaluation || startd_state() == "Idle") sample_memory(sampling_sources().memory_sampler());
  std::string execute = execute_directory();
  set_disk(calcDisk(execute.data()));
  // A local array, because calcDisk takes a pointer to writable characters.
  char tmp[] = "/tmp";
  set_tmp(calcDisk(tmp));
  set_keyboard_idle(userIdleTime());
  set_load_average(calc_load_avg());
  set_mach_operating_system(eval_mach_operating_system());
  // The first poll only gathers figures; START is left until a later one, and also while early
  // polls are held.
  if (!first_evaluation && !hold_early_polls) evaluate_start_for_machine();
  first_evaluation = 0;
  release(signature);
}

std::string StartdMachine::execute_directory() {
  // The running daemon's directory takes precedence; the configuration stanza serves when there is
  // no daemon object.
  if (Startd::theStartd != nullptr) return Startd::theStartd->executeDirectory().chars();
  QmMachineStanza* stanza = machine_config();
  return stanza != nullptr ? stanza->execute().chars() : "";
}

void StartdMachine::evaluate_start_for_machine() {
  QmRunpolicy* policy = currentRunpolicy();
  if (policy == nullptr) return;
  int result = 1;
  // A failed evaluation leaves start_result as it was and asks for a report each time it happens.
  if (evaluate_bool(policy->start_expr(), &result, this, nullptr, nullptr) < 0) {
    dprintfx(D_FULLDEBUG, 0, "Can't evaluate START expression, forcing an update\n");
    ask_for_report();
    return;
  }
  // A report is requested only when the answer changes. Going from 1 to 0 logs TRUE to FALSE and
  // asks once; a further 0 at the next poll does nothing.
  if (result == start_result) return;
  dprintfx(D_FULLDEBUG, 0, "START expression evaluation changes from %s to %s\n", truth(start_result), truth(result));
  start_result = result;
  ask_for_report();
}

void StartdMachine::ask_for_report() {
  if (Startd::theStartd != nullptr) Startd::theStartd->requestImmediateReport();
}

void StartdMachine::memoryRealVirtual() {
  const char* signature = "void StartdMachine::memoryRealVirtual()";
  write_lock(signature);
  // The same memory refresh as in evaluateLoad, but done whatever state the machine is in.
  sample_memory(sampling_sources().memory_sampler());
  release(signature);
}

long long StartdMachine::calcDisk(char* path) {
  const char* signature = "long long StartdMachine::calcDisk(char*)";
  long long free = free_fs_blocks(path);
  // Saved at once, because the library calls that follow may change errno.
  int reason = errno;
  std::string name = path != nullptr ? path : "";
  // A file system that cannot be examined is reported as full, never as free space.
  if (free < 0) {
    // The set remembers which paths are failing, so a failure that lasts is logged once and not at
    // every poll.
    if (disk_failures_.insert(name).second) {
      dprintfx(D_ALWAYS, 0, "%s: Cannot get the free space of \"%s\", errno = %d; reporting 0 until it can.\n", signature,
               name.c_str(), reason);
    }
    return 0;
  }
  // erase returns 1 only for a path that had been failing. Its recovery is logged once, and a
  // later failure will be logged again.
  if (disk_failures_.erase(name) > 0) {
    dprintfx(D_ALWAYS, 0, "%s: The free space of \"%s\" can be read again.\n", signature, name.c_str());
  }
  // A free space of 4000 units is reported as 3488.
  return free - 512;
}

// --- Idle time -------------------------------------------------------------------------------------

int StartdMachine::userIdleTime() {
  const SamplingSources& sources = sampling_sources();
  // The result is the smallest idle time that any source gives, so the search starts from the
  // largest int. Nothing later raises it above that, which is why the cast to int at the end
  // cannot overflow.
  long long best = kLargestInt;
  // Without login records (a machine may keep none) the terminals are not known, but the
  // activity devices and the keyboard daemon's notices still say when the user was last there.
  FILE* logins = fopen(sources.utmp.c_str(), "r");
  if (logins == nullptr) {
    // Logged only at the first of a run of failures; a successful open clears the mark.
    if (!login_records_failed_) {
      dprintfx(D_ALWAYS, 0, "fopen failure of %s\n", sources.utmp.c_str());
      dprintfx(D_ALWAYS, 0, "User idle time is taken from the activity devices and keyboard notices only\n");
    }
    login_records_failed_ = true;
  } else {
    login_records_failed_ = false;
    unsigned char record[kLoginRecordSize];
    // A truncated last record reads as no record.
    while (fread(record, kLoginRecordSize, 1, logins) == 1) {
      short type = 0;
      // Copied out and not read through a cast pointer, since a byte buffer need not be aligned
      // for a short.
      memcpy(&type, record, sizeof type);
      if (type != kUserProcess) continue;
      // A name may fill all 32 bytes with no terminator, so one extra byte is kept for it.
      char line[kLoginLineSize + 1];
      memcpy(line, record + kLoginLineOffset, kLoginLineSize);
      line[kLoginLineSize] = '\0';
      long long idle = ttyIdleTime(string(line));
      if (idle < best) best = idle;
    }
    fclose(logins);
  }
  for (const string* device : {&activity_device_1, &activity_device_2}) {
    // An empty name would make ttyIdleTime examine the device directory itself.
    if (device->length() == 0) continue;
    int idle = ttyIdleTime(*device);
    if (idle < best) best = idle;
    dprintfx(D_FULLDEBUG, 0, "/dev/%s idle %d seconds\n", device->chars(), idle);
  }
  long long now = time(nullptr);
  // A keyboard notice stamped later than now gives a negative value, which the clamp below turns
  // into 0.
  if (now - last_keyboard_event < best) best = now - last_keyboard_event;
  // The idle time grows at most by the time since the last sample.
  long long grown = now - idle_sample_time + idle_time;
  // If the last sample said 100 seconds and 30 have passed, the answer is at most 130, even if
  // every device claims 500. A source that says 5 still wins, as activity may shorten the time at
  // once.
  if (grown < best) best = grown;
  if (best < 0) best = 0;
  idle_time = static_cast<int>(best);
  idle_sample_time = static_cast<int>(now);
  dprintfx(D_FULLDEBUG, 0, "User Idle Time is %d seconds\n", idle_time);
  return idle_time;
}

int StartdMachine::ttyIdleTime(string name) {
  // The name is appended without a separator, so the devices path must bring its own final slash.
  std::string path = sampling_sources().devices + name.chars();
  struct stat status;
  // When stat fails this stays 0, and the terminal counts as idle since 1970. Such a value loses
  // to any source with recent activity, so a missing device does not make the user look present.
  time_t accessed = 0;
  if (stat(path.c_str(), &status) != 0) {
    dprintfx(D_FULLDEBUG, 0, "Error on stat(%s,0x%x), errno = %d\n", path.c_str(),
             static_cast<unsigned int>(reinterpret_cast<uintptr_t>(&status)), errno);
  } else {
    accessed = status.st_atime;
  }
  long long idle = static_cast<long long>(time(nullptr)) - accessed;
  // An access time in the future counts as activity just now.
  if (idle < 0) return 0;
  return idle > kLargestInt ? kLargestInt : static_cast<int>(idle);
}

// --- Custom metric ---------------------------------------------------------------------------------

int StartdMachine::forkCustomMetric(char* command) {
  // Yields the command's exit code, 0 to 255. Every way of failing yields 1: a command line that
  // cannot be split, a program that cannot be run, a timeout or death by a signal.
  const char* signature = "int StartdMachine::forkCustomMetric(char*)";
  ArgList words;
  if (words.make(command) != 0) return 1;
  Event ended;  // outlives the process object, which is destroyed first
  Process process;
  dprintfx(D_FULLDEBUG, 0, "%s:Forking Custom Metric Process Command =%s\n", signature, command);
  const char* program = words[0];
  // The program is checked before spawning, so a path that is missing, not a regular file or not
  // executable is treated like a failed spawn.
  int pid = is_program(program) ? process.spawnv(&ended, 0, nullptr, program, words.argv()) : -1;
  if (pid < 0) {
    dprintfx(D_ALWAYS, 0, "%s:Cannot spawn new CustomMetric Process Command =%s\n", signature, program);
    return 1;
  }
  dprintfx(D_FULLDEBUG, 0, "%s:%s started, pid = %d\n", signature, program, pid);
  // The poll waits at most one polling interval; a command still running then is killed.
  int limit = polling_frequency > 0 ? polling_frequency : 5;
  // The limit is in seconds and the wait in milliseconds: a polling interval of 30 gives 30000,
  // and an interval that is not positive gives 5000.
  if (process.waitOrKill(limit * 1000) != 1) {
    dprintfx(D_ALWAYS, 0, "%s:Custom Metric Process Command =%s still ran after %d seconds and was killed; using 1\n",
             signature, program, limit);
    return 1;
  }
  int status = process.getStatus();
  // The low seven bits of a wait status hold the signal that ended the process, and the next byte
  // holds the exit code. A status of 0x0300 has no signal and gives 3.
  if ((status & 0x7f) != 0) return 1;
  int code = (status >> 8) & 0xff;
  dprintfx(D_FULLDEBUG, 0, "%s:Setting Custom Metric Value to %d \n", signature, code);
  return code;
}

// --- Adapters, CPUs and modules --------------------------------------------------------------------

// This edition's adapters carry no refresh of their own: what the machine compares is what they
// show now against what they showed at the previous evaluation.
void StartdMachine::evaluateSwitch() {
  const char* signature = "void StartdMachine::evaluateSwitch()";
  ContextList<QmAdapter>& adapters = adapter_list();
  ContextList<QmAdapter>::cursor_t cursor = nullptr;
  for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
    if (!adapter->isType(QM_TYPE_SWITCH_ADAPTER)) continue;
    SwitchWindows now{adapter->windowCount(), adapter->windowConnectivity()};
    auto seen = switch_windows_.find(adapter->adapterName().chars());
    // An adapter not seen before counts as changed, so the first evaluation marks every switch
    // adapter. Later ones mark only a different window count or connectivity.
    if (seen == switch_windows_.end() || seen->second.count != now.count ||
        seen->second.connectivity != now.connectivity) {
      setChangebit(25003);
      switch_windows_[adapter->adapterName().chars()] = now;
    }
    dprintfx(D_FULLDEBUG, 0, "%s: (%p) %s\n", signature, static_cast<void*>(adapter), adapter->adapterName().chars());
  }
}

// Brings the adapter list into line with a full report of interfaces: unknown ones are added,
// differing ones updated, and those added here earlier but no longer reported are removed. The
// change bit is set once at the end, and only if something differed.
void StartdMachine::takeDynamicInterfaces(const std::vector<QmDynamicInterface>& interfaces) {
  const char* label = "void StartdMachine::takeDynamicInterfaces(const std::vector<QmDynamicInterface>&)";
  int changed = 0;
  std::set<std::string> reported;
  for (const QmDynamicInterface& interface : interfaces) {
    string name(interface.name.c_str());
    reported.insert(interface.name);
    QmAdapter* adapter = get_adapter_by_ifname(name);
    if (adapter == nullptr) {
      adapter = new QmAdapter(QM_TYPE_ADAPTER);
      adapter->set_adapterName(name);
      adapter->set_interfaceName(name);
      adapter->get_ref(label);
      append_adapter(adapter);
      // The list must end up with exactly one reference. If it takes its own on append, the one
      // taken above is given back; if it does not, that one stays as the list's.
      if (adapter_list().referenceCounting()) adapter->rel_ref(label);
      // Only names recorded here can be removed later. An adapter that was already in the list is
      // updated but never enters this set, so it stays when it is no longer reported.
      dynamic_interfaces_.insert(interface.name);
      changed = 1;
    }
    string address(interface.address.c_str());
    string network_type(interface.network_type.c_str());
    if (adapter->interfaceAddress() != address || adapter->networkType() != network_type ||
        adapter->opState() != interface.op_state) {
      adapter->set_interfaceAddress(address);
      adapter->set_networkType(network_type);
      adapter->setOpState(interface.op_state);
      changed = 1;
    }
  }
  UiList<QmAdapter>& list = adapter_list().getList();
  // The count is fixed before the loop, because adapters that are kept go back in at the end. Each
  // is visited once and the order survives: A, B, C with B gone becomes A, C after three turns.
  const int count = list.count();
  for (int i = 0; i < count; ++i) {
    QmAdapter* adapter = list.delete_first();
    if (adapter == nullptr) continue;
    std::string interface_name = adapter->interfaceName().chars();
    if (dynamic_interfaces_.count(interface_name) == 0 || reported.count(interface_name) != 0) {
      list.insert_last(adapter);
      continue;
    }
    dynamic_interfaces_.erase(interface_name);
    // Gives back the list's reference, since taking the adapter off the plain list does not
    // release it.
    adapter->rel_ref(label);
    changed = 1;
  }
  if (changed) setChangebit(25003);
}

void StartdMachine::evaluateCPU() {
  // With no manager, or one of another kind, the cast gives null and nothing is marked.
  auto* manager = dynamic_cast<StartdCpuManager*>(cpuManager());
  if (manager != nullptr && manager->evaluate()) setChangebit(25155);
}

void StartdMachine::evaluateMCM() {
  auto* manager = dynamic_cast<StartdMcmManager*>(mcmManager());
  // The change bit follows the manager's own verdict, so an evaluation that finds no difference
  // leaves it untouched.
  if (manager != nullptr && manager->evaluate()) setChangebit(25156);
}
