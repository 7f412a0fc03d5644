/*
 * Keeps a process-wide table of machines keyed by canonical host name, and turns names into those
 * keys through the system resolver. Lookups first try the lower-cased name as given and resolve it
 * only on a miss; get_machine then adds an entry where find_machine answers null. MachineSync
 * guards the table and local_host_mutex the remembered names of this host, and name resolution
 * runs with neither of them held. A machine found or made by a lookup comes back with a reference
 * already taken for the caller.
 */
#include "qm/MachineTable.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <mutex>

#include "qm/Machine.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"

Semaphore Machine::MachineSync(1, 0);
MachineNamePath Machine::machineNamePath;
void (*Machine::release_queue)(MachineQueue*) = nullptr;

// Queues reach the release_queue hook from both lists, null slots skipped; while no hook is
// installed they are left untouched.
Machine::~Machine() {
  for (MachineQueue* queue : queues_) {
    if (queue != nullptr && release_queue != nullptr) release_queue(queue);
  }
  for (int i = 0; i < port_queues_.size(); ++i) {
    if (port_queues_[i] != nullptr && release_queue != nullptr) release_queue(port_queues_[i]);
  }
}

namespace {

string lower_case(const char* name) {
  std::string text = name != nullptr ? name : "";
  // tolower is undefined for negative arguments, so a char above 127 has to pass through unsigned
  // char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return string(text.c_str());
}

std::mutex local_host_mutex;
// Built on first call, so it can be used during static initialisation too. It hands out a
// reference, so callers hold local_host_mutex while they use it.
string& local_host_setting() {
  static string name;
  return name;
}

// This machine's own name as gethostname gives it and its canonical name, once resolved (under
// local_host_mutex): a process asks for its own host far more often than for any other, and each
// resolution reads the resolver's files again.
struct ResolvedSelf {
  string given;
  string canonical;
};
ResolvedSelf& resolved_self() {
  static ResolvedSelf self;
  return self;
}

// The remembered canonical name when the name is this machine's given or canonical one.
bool self_canonical(const string& lowered, string& canonical) {
  std::lock_guard<std::mutex> guard(local_host_mutex);
  const ResolvedSelf& self = resolved_self();
  // An empty canonical name means this host has not been resolved yet, so nothing may match.
  if (self.canonical.length() == 0 || (lowered != self.given && lowered != self.canonical)) return false;
  canonical = self.canonical;
  return true;
}

}  // namespace

Machine* MachineNamePath::find(const string& canonical_name) const {
  auto found = machines_.find(canonical_name.chars());
  return found == machines_.end() ? nullptr : found->second;
}

// The key comes from the machine's name, which must therefore be set beforehand. A name already
// present keeps its old entry and answers 0. No reference is taken here; the caller takes the
// table's.
int MachineNamePath::insert(Machine* machine) {
  if (machine == nullptr) return 0;
  return machines_.emplace(machine->name().chars(), machine).second ? 1 : 0;
}

std::vector<Machine*> MachineNamePath::take_all() {
  std::vector<Machine*> taken;
  for (const auto& entry : machines_) taken.push_back(entry.second);
  machines_.clear();
  return taken;
}

// A later get_machine for a forgotten name makes a new object, so two machines of one name can be
// alive at once.
void forget_all_machines() {
  // The table's references move here, never given back: whatever still points at a forgotten
  // machine (a step, a queue thread, a list of the test) keeps a live object.
  static std::vector<Machine*>& forgotten = *new std::vector<Machine*>;
  TracedLock guard(Machine::MachineSync, "MachineSync", "void forget_all_machines()", TracedLock::WRITE);
  std::vector<Machine*> taken = Machine::machineNamePath.take_all();
  forgotten.insert(forgotten.end(), taken.begin(), taken.end());
}

// On failure canonical stays as it was, which lets callers put their own fallback there.
int resolve_host_name(const char* name, string& canonical) {
  if (name == nullptr || *name == '\0') return -1;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* found = nullptr;
  int rc;
  {
    BlockingSection resolving;
    rc = getaddrinfo(name, nullptr, &hints, &found);
  }
  int resolved = rc == 0 && found != nullptr && found->ai_canonname != nullptr && found->ai_canonname[0] != '\0';
  if (resolved) canonical = lower_case(found->ai_canonname);
  // The canonical name lives inside this list, so it is freed only after lower_case has made its
  // copy.
  if (found != nullptr) freeaddrinfo(found);
  return resolved ? 0 : -1;
}

// A name that cannot be resolved still yields a usable key: "Node7" becomes "node7".
string canonical_host_name(const char* name) {
  if (name == nullptr || *name == '\0') return string();
  string canonical;
  if (self_canonical(lower_case(name), canonical)) return canonical;
  if (resolve_host_name(name, canonical) != 0) canonical = lower_case(name);
  return canonical;
}

string local_host_name() {
  {
    std::lock_guard<std::mutex> guard(local_host_mutex);
    if (local_host_setting().length() > 0) return local_host_setting();
  }
  // The buffer starts zeroed and gethostname is told one byte less, so even a truncated name ends
  // in a null.
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  const char* given = host[0] != '\0' ? host : "localhost";
  string canonical;
  bool resolved = resolve_host_name(given, canonical) == 0;
  if (!resolved) canonical = lower_case(given);
  std::lock_guard<std::mutex> guard(local_host_mutex);
  // Only a successful resolution is remembered here; after a failure canonical_host_name goes on
  // asking the resolver.
  if (resolved && resolved_self().canonical.length() == 0) resolved_self() = ResolvedSelf{lower_case(given), canonical};
  // The lock was free during the resolution, so another thread may have stored a name meanwhile;
  // that one stands.
  if (local_host_setting().length() == 0) local_host_setting() = canonical;
  return local_host_setting();
}

// An empty name clears the setting, and the next local_host_name works the name out again.
void set_local_host_name(const string& name) {
  string canonical = canonical_host_name(name.chars());
  std::lock_guard<std::mutex> guard(local_host_mutex);
  local_host_setting() = canonical;
}

// Matches the name exactly as passed, so callers lower-case it first, and they hold MachineSync
// across the call.
Machine* Machine::do_find_machine(const char* name) {
  if (name == nullptr) return nullptr;
  Machine* machine = machineNamePath.find(string(name));
  if (machine != nullptr) machine->get_ref("Machine::do_find_machine");
  return machine;
}

Machine* Machine::find_machine(char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  // The name as given usually is the canonical one; only a miss costs a resolution.
  string quick = lower_case(name);
  {
    TracedLock guard(MachineSync, "MachineSync", "static Machine* Machine::find_machine(char*)", TracedLock::WRITE);
    Machine* machine = do_find_machine(quick.chars());
    if (machine != nullptr) return machine;
  }
  string canonical = canonical_host_name(name);
  // The table was just searched under this very key, so a second search is skipped.
  if (canonical == quick) return nullptr;
  TracedLock guard(MachineSync, "MachineSync", "static Machine* Machine::find_machine(char*)", TracedLock::WRITE);
  return do_find_machine(canonical.chars());
}

Machine* Machine::get_machine(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  string quick = lower_case(name);
  {
    TracedLock guard(MachineSync, "MachineSync", "static Machine* Machine::get_machine(const char*)",
                     TracedLock::WRITE);
    Machine* machine = do_find_machine(quick.chars());
    if (machine != nullptr) return machine;
  }
  // Resolving may wait on the network: not under the table's lock.
  string canonical = canonical_host_name(name);
  TracedLock guard(MachineSync, "MachineSync", "static Machine* Machine::get_machine(const char*)", TracedLock::WRITE);
  // Another thread may have added the machine while the lock was free for resolving; looking again
  // keeps one entry per name.
  Machine* machine = do_find_machine(canonical.chars());
  if (machine != nullptr) return machine;
  machine = Machine::allocate();
  if (machine == nullptr) return nullptr;
  machine->set_name(canonical);
  // Two references are taken, one owned by the table and one by the caller, so the caller dropping
  // its own leaves the table's in place.
  machine->get_ref("Machine::machineNamePath");
  machineNamePath.insert(machine);
  machine->get_ref("Machine::get_machine");
  return machine;
}
