/*
 * Holds the process-wide network settings: daemon ports, the kind of this process, administrators,
 * the product user and a test for configured machine names. They live in one Settings object that
 * the accessors read and write under a single mutex. Slow or outside calls, such as the password
 * lookup and the machine name test, are made without that mutex.
 */
#include "qm/NetSettings.h"


#include <mutex>

#include "qm/TransActionHeader.h"
#include "qm/UserDatabase.h"

namespace {

// Indexed by DaemonPort, so the order must follow that enum.
const int kDefaultPorts[NetSettings::DAEMON_PORT_COUNT] = {9614, 9612, 9611, 9615, 9616, 9617, 9605};

struct Settings {
  int ports[NetSettings::DAEMON_PORT_COUNT];
  int process_kind = SENDER_OTHER_TOOL;
  Vector<string> administrators{0, 5};
  string product_user;
  uid_t product_uid = 0;
  // Needed because a product_uid of 0 is also root's uid and cannot by itself mean unknown.
  int product_uid_known = 0;
  NetSettings::MachineNamedTest machine_named = nullptr;

  Settings() { reset(); }
  // Restores each field, so a field added to Settings needs a line here too.
  void reset() {
    for (int i = 0; i < NetSettings::DAEMON_PORT_COUNT; ++i) ports[i] = kDefaultPorts[i];
    process_kind = SENDER_OTHER_TOOL;
    administrators = Vector<string>(0, 5);
    product_user = "";
    product_uid = 0;
    product_uid_known = 0;
    machine_named = nullptr;
  }
};

std::mutex settings_mutex;
// Callers must hold settings_mutex for as long as they use the reference.
Settings& settings() {
  static Settings s;
  return s;
}

// The uid of a user name from the password database; 0 when there is none.
int uid_of(const string& name, uid_t& uid) {
  UserEntry entry = user_entry_named(name.chars());
  if (!entry.found) return 0;
  uid = entry.uid;
  return 1;
}

}  // namespace

int NetSettings::port(DaemonPort which) {
  if (which < 0 || which >= DAEMON_PORT_COUNT) return 0;
  std::lock_guard<std::mutex> guard(settings_mutex);
  return settings().ports[which];
}

// Accepts 1 to 65535; for 0 or 65536 it returns 0 and keeps the old port. Thus a 0 from port()
// means that the index was out of range.
int NetSettings::set_port(DaemonPort which, int port) {
  if (which < 0 || which >= DAEMON_PORT_COUNT || port < 1 || port > 65535) return 0;
  std::lock_guard<std::mutex> guard(settings_mutex);
  settings().ports[which] = port;
  return 1;
}

int NetSettings::process_kind() {
  std::lock_guard<std::mutex> guard(settings_mutex);
  return settings().process_kind;
}

void NetSettings::set_process_kind(int kind) {
  std::lock_guard<std::mutex> guard(settings_mutex);
  settings().process_kind = kind;
}

void NetSettings::set_administrators(const Vector<string>& names) {
  std::lock_guard<std::mutex> guard(settings_mutex);
  settings().administrators = names;
}

// An empty user name is refused before the search, even if the list holds an empty entry.
int NetSettings::is_administrator(const string& user) {
  if (user.length() == 0) return 0;
  std::lock_guard<std::mutex> guard(settings_mutex);
  return settings().administrators.find(user);
}

void NetSettings::set_product_user(const string& name) {
  // The lookup comes before the lock, so a slow password database does not stall other settings.
  // Name, uid and flag are then stored together, so readers see a matching set.
  uid_t uid = 0;
  int known = uid_of(name, uid);
  std::lock_guard<std::mutex> guard(settings_mutex);
  settings().product_user = name;
  settings().product_uid = uid;
  settings().product_uid_known = known;
}

string NetSettings::product_user() {
  std::lock_guard<std::mutex> guard(settings_mutex);
  return settings().product_user;
}

// Compares with the uid found when set_product_user ran; a later change in the password database
// is not noticed.
int NetSettings::is_daemon_uid(uid_t uid) {
  if (uid == 0) return 1;
  std::lock_guard<std::mutex> guard(settings_mutex);
  return settings().product_uid_known && settings().product_uid == uid;
}

void NetSettings::set_machine_named_test(MachineNamedTest test) {
  std::lock_guard<std::mutex> guard(settings_mutex);
  settings().machine_named = test;
}

int NetSettings::machine_is_named(const string& canonical_name) {
  MachineNamedTest test;
  {
    std::lock_guard<std::mutex> guard(settings_mutex);
    // The pointer is copied out and called after unlocking, so the test may itself use
    // NetSettings; std::mutex is not recursive and would deadlock. With no test set, no machine is
    // named.
    test = settings().machine_named;
  }
  return test != nullptr && test(canonical_name) != 0;
}

void NetSettings::reset_to_defaults() {
  std::lock_guard<std::mutex> guard(settings_mutex);
  settings().reset();
}
