/*
 * Turns the library's cluster configuration and query objects into plain C strings, arrays and
 * structs that the interface can keep. xq_get_config comes first: it creates the library's process
 * object, runs the security checks and fills config_info. set_user_info then fills this_user and
 * relies on config_info.dce_enabled already being set. Stanzas found by name carry a reference, so
 * values are copied out first and rel_ref comes last. The arrays in config_info and this_user are
 * filled through counters that must start at zero, so a refill has to be preceded by a reset.
 * Fatal security and memory errors print a catalogue message and end the process with status 1.
 */
#include "Bridge.h"

// The step headers come before the X headers, whose Status macro would clash with them.
#include "qm/Step.h"
#include "qm/StepVars.h"

#include <grp.h>
#include <spawn.h>
#include <strings.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "CmdUtil.h"
#include "GuiState.h"
#include "JobList.h"
#include "MachineList.h"
#include "Messages.h"
#include "TextUtilities.h"
#include "qm/ApiProcess.h"
#include "qm/Catalog.h"
#include "qm/ClientText.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/Config.h"
#include "qm/JobCommands.h"
#include "qm/MCluster.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Printer.h"
#include "qm/QueryHandle.h"
#include "qm/Runpolicy.h"
#include "qm/QmError.h"
#include "qm/Stanzas.h"
#include "qm/Version.h"

extern char** environ;

namespace {

// Message catalogue sets: 33 holds the out-of-memory text of xq_malloc, 8 the texts of the
// security checks.
constexpr int kMessageSet = 33;
constexpr int kSecuritySet = 8;

// Null stays null, so an unset keyword is stored as a null pointer and not as an empty text.
char* copy_of(const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = strlen(text);
  char* copy = static_cast<char*>(xq_malloc(length + 1));
  // The terminator is not copied: xq_malloc returns zeroed memory, so the extra byte is already
  // the end of the text. For "abc", four bytes are allocated and three copied.
  memcpy(copy, text, length);
  return copy;
}

char* copy_of(const string& text) { return copy_of(text.chars()); }

std::vector<std::string> names_of(const Vector<string>& list) {
  std::vector<std::string> names;
  for (int i = 0; i < list.size(); i++) names.push_back(list[i].chars());
  return names;
}

bool listed(const std::vector<std::string>& list, const char* name) {
  for (const std::string& entry : list) {
    if (entry == name) return true;
  }
  return false;
}

// Folds an unset keyword and an empty one into the same empty result, which lets the callers test
// for a missing value with empty() alone. The library's text is freed here once it has been
// copied.
std::string keyword_text(const char* keyword) {
  char* text = param(keyword);
  std::string value = text != nullptr ? text : "";
  free(text);
  return value;
}

// Does not return. The callers depend on that: they go on to use the value without a further test.
[[noreturn]] void keyword_missing(const char* mechanism, const char* keyword) {
  // The numbered conversions (%1$s and so on) let a translated text place the arguments in another
  // order, so the order of the arguments must match the numbers and not the wording.
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSecuritySet, 35,
                 "%1$s: 4071-191 %2$s is enabled for this Quarrymill cluster. The %3$s keyword of the "
                 "configuration file must be assigned a value.\n",
                 MyName, mechanism, keyword);
  exit(1);
}

// "dcecp -c group show <group>" with its standard output dropped, run from an argument vector.
bool dce_group_exists(const std::string& group) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is the child's standard output. Its error output is left alone, so messages of
  // dcecp still reach the user.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The group name travels as one argument with no shell in between, so blanks or special
  // characters in it are not interpreted. The list must end with a null.
  const char* words[] = {"dcecp", "-c", "group", "show", group.c_str(), nullptr};
  pid_t pid = -1;
  int started = posix_spawnp(&pid, "dcecp", &actions, nullptr, const_cast<char* const*>(words), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number and not -1, so any nonzero value means that no child was
  // started and there is nothing to wait for.
  if (started != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // Only a normal exit with status 0 counts as "the group exists"; a child ended by a signal
  // counts as a failure, as does a dcecp that could not be started.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void no_dce_group(const std::string& group, const char* keyword) {
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSecuritySet, 33,
                 "%1$s: 4071-195 Unable to determine the existence of the DCE group %2$s associated with "
                 "the %3$s keyword.\n",
                 MyName, group.c_str(), keyword);
  exit(1);
}

// Does nothing unless the mechanism is HCSEC, compared without regard to case. It reads
// config_info.security_mechanism, which must therefore be stored before the call. Both group
// keywords must have a value, or the program ends.
void hcsec_check(const QmCluster& cluster) {
  if (strcasecmp(config_info.security_mechanism, "HCSEC") != 0) return;
  if (cluster.sec_admin_group().length() == 0) keyword_missing("HCSEC", "SEC_ADMIN_GROUP");
  if (keyword_text("SEC_SERVICES_GROUP").empty()) keyword_missing("HCSEC", "SEC_SERVICES_GROUP");
}

// Checks the DCE set-up in steps, each of which ends the program on failure: the user's identity,
// the administrators' group, the remaining credential life, and last the services group. The
// dce_enabled flag it sets is read later by is_administrator and xq_set_user_dce_name, so it has
// to run before them.
void dce_check(const QmCluster& cluster) {
  config_info.dce_enabled = cluster.dce_enablement() == 1 ? 1 : 0;
  if (!config_info.dce_enabled) return;
  // With the mechanism exactly "DCE", the groups come from the DCE_ keywords; with any other
  // mechanism they come from the SEC_ keywords. The admin keyword is used only in messages here,
  // while the services keyword is also the one looked up.
  bool dce_mechanism = strcmp(config_info.security_mechanism, "DCE") == 0;
  const char* admin_keyword = dce_mechanism ? "DCE_ADMIN_GROUP" : "SEC_ADMIN_GROUP";
  const char* services_keyword = dce_mechanism ? "DCE_SERVICES_GROUP" : "SEC_SERVICES_GROUP";
  char* name = nullptr;
  char* uuid = nullptr;
  int unknown = get_my_dce_identity(ApiProcess::theApiProcess, &name, &uuid);
  // Only the status matters here, so both texts are released before it is tested; free accepts the
  // null they start with.
  free(name);
  free(uuid);
  if (unknown != 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSecuritySet, 28,
                   "%1$s: 4071-190 DCE is enabled for this Quarrymill cluster. However, %2$s is unable to "
                   "determine your DCE identity. Your DCE credentials may have expired.\n",
                   MyName, MyName);
    exit(1);
  }
  std::string admin_group = cluster.dce_admin_group().chars();
  if (admin_group.empty()) keyword_missing("DCE", admin_keyword);
  config_info.dce_admin_group = copy_of(admin_group.c_str());
  if (!dce_group_exists(admin_group)) no_dce_group(admin_group, admin_keyword);
  // The life is in seconds and 300 is the five minutes of the message: 299 ends the program, 300
  // passes.
  if (remaining_dce_cred_life(ApiProcess::theApiProcess) < 300) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSecuritySet, 32,
                   "%1$s: 4071-194 The requested operation did not complete since the remaining lifetimes "
                   "of your DCE credentials are less than 5 minutes.\n",
                   MyName);
    exit(1);
  }
  std::string services_group = keyword_text(services_keyword);
  if (services_group.empty()) keyword_missing("DCE", services_keyword);
  if (!dce_group_exists(services_group)) no_dce_group(services_group, services_keyword);
}

// The schedd candidates and the listed machines of the machine list, in its order.
void read_machines(const QmCluster& cluster, std::vector<std::string>& schedd_candidates) {
  const Vector<string>& names = cluster.machine_list();
  // Room for the case where all the machines qualify, plus one slot. As the block is zeroed, the
  // slot after the last entry stays null, and the size is above 0 even for an empty machine list,
  // so xq_malloc does not return null.
  config_info.machines = static_cast<char**>(xq_malloc(sizeof(char*) * (names.size() + 1)));
  for (int i = 0; i < names.size(); i++) {
    QmConfig* found = QmConfig::find_stanza(names[i].chars(), 6);
    // The cast gives null both for a name without a stanza and for a stanza of another type; such
    // names are skipped.
    QmMachineStanza* machine = dynamic_cast<QmMachineStanza*>(found);
    if (machine != nullptr) {
      // The two tests are independent. A machine that runs only a startd goes into
      // config_info.machines but is no schedd candidate; one that runs a schedd without being a
      // schedd host is listed but is no candidate either.
      if (machine->schedd_host() && machine->schedd_runs_here()) schedd_candidates.push_back(names[i].chars());
      if (machine->schedd_runs_here() || machine->startd_runs_here()) {
        config_info.machines[config_info.machine_count++] = copy_of(names[i]);
      }
    }
    // Released through the base pointer, so that a stanza that failed the cast gives its reference
    // back too.
    if (found != nullptr) found->rel_ref("xq_get_config");
  }
}

// Picks the source of the answer in a fixed order: the library's own check under DCE, then 1 for
// HCSEC, and otherwise an exact match of the name in the cluster's administrator list. It needs
// both the mechanism and dce_enabled to be set.
int is_administrator(const QmCluster& cluster, const char* user) {
  if (config_info.dce_enabled) return user_is_qm_administrator(ApiProcess::theApiProcess) != 0;
  if (strcasecmp(config_info.security_mechanism, "HCSEC") == 0) return 1;
  return listed(names_of(cluster.admin_list()), user) ? 1 : 0;
}

void free_list(char** list, int count) {
  // A null list is skipped whatever the count says, which covers structures that were never
  // filled.
  if (list == nullptr) return;
  for (int i = 0; i < count; i++) free(list[i]);
  free(list);
}

// Appends a copy of the name to the list (room for capacity entries and a spare slot).
void append_name(char** list, int* count, const string& name) { list[(*count)++] = copy_of(name); }

}  // namespace

void* xq_malloc(size_t size) {
  if (size == 0) {
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "Calling xq_malloc with size=0.\n");
    return nullptr;
  }
  // The zero fill is part of the contract: copy_of takes its terminator from it, and the pointer
  // arrays take their closing null. Replacing calloc by malloc would break both.
  void* block = calloc(1, size);
  if (block == nullptr) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kMessageSet, 154, "4076-043 Unable to malloc() %d bytes of memory.\n",
                   static_cast<int>(size));
    exit(1);
  }
  return block;
}

int xq_get_config(const char* user) {
  // The library's messages are silenced while the process object is created and configured. The
  // silent printer is made once and holds its own reference, so it outlives being replaced as the
  // default.
  static Printer* silent = nullptr;
  if (silent == nullptr) {
    silent = new Printer(nullptr, 0);
    silent->get_ref();
  }
  Printer* previous = Printer::defPrinter();
  // The extra reference keeps the previous printer alive while it is not the default; both ways
  // out of the try block restore the printer and then drop it.
  if (previous != nullptr) previous->get_ref();
  Printer::setDefPrinter(silent);
  try {
    ApiProcess* process = ApiProcess::create(1);
    ApiProcess::reconfig(process, 0);
  } catch (QmError& error) {
    // The printer is restored before the error is reported, as the report would otherwise go to
    // the silent one.
    Printer::setDefPrinter(previous);
    if (previous != nullptr) previous->rel_ref();
    qm_error(&error, 1);
    return -1;
  }
  Printer::setDefPrinter(previous);
  if (previous != nullptr) previous->rel_ref();

  QmCluster* cluster = QmConfig::this_cluster;
  // Without a cluster the result is still 0, and config_info is left as it was.
  if (cluster == nullptr) return 0;
  // Must come before the two checks and is_administrator, which all compare this field.
  config_info.security_mechanism = copy_of(cluster->security_mechanism());
  hcsec_check(*cluster);
  dce_check(*cluster);

  std::vector<std::string> schedd_candidates;
  read_machines(*cluster, schedd_candidates);

  const Vector<string>& managers = cluster->central_manager_list();
  // A separate copy from cm_list[0], so xq_free_config can free both. With no manager configured
  // it is not set.
  if (managers.size() > 0) config_info.cm_first = copy_of(managers[0]);
  config_info.cm_count = managers.size();
  config_info.cm_list = static_cast<char**>(xq_malloc(sizeof(char*) * (managers.size() + 1)));
  for (int i = 0; i < managers.size(); i++) config_info.cm_list[i] = copy_of(managers[i]);
  config_info.cm_port = cluster->negotiator_stream_port();

  char* log_dir = param("LOG");
  config_info.log_dir = copy_of(log_dir);
  free(log_dir);
  config_info.name_service = 0;
  // Has to follow dce_check, whose dce_enabled decides which rule applies.
  config_info.is_admin = is_administrator(*cluster, user);
  char* master = param("MASTER");
  config_info.master_path = copy_of(master);
  free(master);

  const Vector<string>& schedd_hosts = cluster->schedd_host_list();
  config_info.schedd_hosts = static_cast<char**>(xq_malloc(sizeof(char*) * (schedd_hosts.size() + 1)));
  for (int i = 0; i < schedd_hosts.size(); i++) {
    // A host is kept only if the machine list also made it a candidate, and the order is that of
    // the schedd host list. With hosts a, b, c and candidates c, a the result is a, c.
    if (listed(schedd_candidates, schedd_hosts[i].chars())) {
      config_info.schedd_hosts[config_info.schedd_count++] = copy_of(schedd_hosts[i]);
    }
  }
  config_info.scheduler_type = copy_of(enum_to_string(cluster->scheduler_type()));
  config_info.resource_use = 1;
  config_info.cpu_mode = 0;
  // The multicluster: the local cluster's name and every cluster's, the local one first, in the
  // configuration's order.
  if (QmMCluster* multicluster = cluster->getMCluster()) {
    config_info.local_cluster = copy_of(multicluster->name());
    int count = 1 + multicluster->remote_clusters().count();
    // The array has at least 11 slots, and otherwise one more than the number of clusters. Three
    // remote clusters give a count of 4 and 11 slots; twelve give a count of 13 and 14 slots. The
    // last slot leaves room for the closing null.
    config_info.clusters = static_cast<char**>(xq_malloc(sizeof(char*) * ((count > 10 ? count : 10) + 1)));
    config_info.clusters[config_info.cluster_count++] = copy_of(multicluster->name());
    UiList<QmRemoteCluster>::cursor_t remotes = nullptr;
    while (QmRemoteCluster* remote = multicluster->remote_clusters().next(remotes)) {
      config_info.clusters[config_info.cluster_count++] = copy_of(remote->name);
    }
    config_info.clusters[config_info.cluster_count] = nullptr;
    // The names have been copied by now, so the reference from getMCluster can go.
    multicluster->rel_ref("xq_get_config");
  }
  config_info.ob_enabled = cluster->orbis_enabled() == 1 ? 1 : 0;
  return 0;
}

// The lists are freed by their counts, so the counts must still match the arrays here. The final
// reset puts the counters back to zero, which the appending loops of xq_get_config need before the
// next fill.
void xq_free_config() {
  free(config_info.cm_first);
  free_list(config_info.cm_list, config_info.cm_count);
  free_list(config_info.machines, config_info.machine_count);
  free(config_info.log_dir);
  free(config_info.master_path);
  free_list(config_info.schedd_hosts, config_info.schedd_count);
  free(config_info.scheduler_type);
  free(config_info.dce_admin_group);
  free(config_info.security_mechanism);
  free(config_info.local_cluster);
  free_list(config_info.clusters, config_info.cluster_count);
  config_info = ConfigInfo{};
}

// The include list is looked at first and wins over the exclude list. With include {ann} and
// exclude {bob}, ann gives 1, bob 0 and an unlisted cal 1.
int xq_userInList(const char* user, const std::vector<std::string>& include, const std::vector<std::string>& exclude) {
  if (include.empty() && exclude.empty()) return 1;
  if (listed(include, user)) return 1;
  return listed(exclude, user) ? 0 : 1;
}

int xq_userInGroup(const char* user, const char* group, const std::vector<std::string>& include,
                   const std::vector<std::string>& exclude) {
  if (xq_userInList(user, include, exclude)) return 1;
  // Reached only by a user who is on the exclude list and not on the include list. The word
  // "Unix_Group" is put through the same list rule as if it were a user; if it is refused too, the
  // Unix group is not consulted.
  if (!xq_userInList("Unix_Group", include, exclude)) return 0;
  struct group* entry = getgrnam(group);
  if (entry == nullptr) return 0;
  // Only the names in the group's member list count; a user who has the group merely as primary
  // group in the password file, and is not listed, is not found.
  for (char** member = entry->gr_mem; *member != nullptr; member++) {
    if (strcmp(*member, user) == 0) return 1;
  }
  return 0;
}

// Builds two lists in one pass: the classes the user administers and the classes the user may use.
// The tests are separate, so a class can land in both or in neither. The counters in this_user
// must be zero on entry, as set_user_info makes them.
int xq_set_user_class(const char* user) {
  QmStanzaList classes = QmConfig::select_tree(2);
  // Each stanza adds at most one name to each list, so this room cannot be exceeded, and the spare
  // slot keeps a null at the end even when there are no classes.
  int room = classes.count() + 1;
  this_user.admin_classes = static_cast<char**>(xq_malloc(sizeof(char*) * room));
  this_user.classes = static_cast<char**>(xq_malloc(sizeof(char*) * room));
  for (int i = 0; i < classes.count(); i++) {
    QmClassStanza* stanza = dynamic_cast<QmClassStanza*>(classes[i]);
    if (stanza == nullptr) continue;
    if (listed(names_of(stanza->admin()), user)) {
      this_user.class_admin = 1;
      append_name(this_user.admin_classes, &this_user.admin_class_count, stanza->name());
    }
    if (xq_userInList(user, names_of(stanza->include_users()), names_of(stanza->exclude_users()))) {
      append_name(this_user.classes, &this_user.class_count, stanza->name());
    }
  }
  return 0;
}

// Works like xq_set_user_class, except that use is decided by xq_userInGroup, which also takes the
// stanza's name as the name of a Unix group.
int xq_set_user_group(const char* user) {
  QmStanzaList groups = QmConfig::select_tree(5);
  int room = groups.count() + 1;
  this_user.admin_groups = static_cast<char**>(xq_malloc(sizeof(char*) * room));
  this_user.groups = static_cast<char**>(xq_malloc(sizeof(char*) * room));
  for (int i = 0; i < groups.count(); i++) {
    QmGroupStanza* stanza = dynamic_cast<QmGroupStanza*>(groups[i]);
    if (stanza == nullptr) continue;
    if (listed(names_of(stanza->admin()), user)) {
      this_user.group_admin = 1;
      append_name(this_user.admin_groups, &this_user.admin_group_count, stanza->name());
    }
    if (xq_userInGroup(user, stanza->name().chars(), names_of(stanza->include_users()),
                       names_of(stanza->exclude_users()))) {
      append_name(this_user.groups, &this_user.group_count, stanza->name());
    }
  }
  return 0;
}

void xq_set_user_dce_name() {
  this_user.dce_name = nullptr;
  if (!config_info.dce_enabled) return;
  char* name = nullptr;
  char* uuid = nullptr;
  // The result is tested together with the name, as success alone does not prove that a name was
  // given. Without a DCE identity dce_name stays null.
  if (get_my_dce_identity(ApiProcess::theApiProcess, &name, &uuid) == 0 && name != nullptr) {
    this_user.dce_name = copy_of(name);
  }
  free(name);
  free(uuid);
}

void set_user_info() {
  // On the first call nothing in this_user belongs to this function yet, so freeing starts with
  // the second.
  static bool filled = false;
  if (filled) {
    free(this_user.name);
    free_list(this_user.admin_classes, this_user.admin_class_count);
    free_list(this_user.classes, this_user.class_count);
    free_list(this_user.admin_groups, this_user.admin_group_count);
    free_list(this_user.groups, this_user.group_count);
    free(this_user.dce_name);
  }
  filled = true;
  // Clears the freed pointers and zeroes the counters; without it the two list functions would
  // append after the old counts, beyond their new arrays.
  this_user = UserAccess{};
  this_user.name = copy_of(MyUserName);
  this_user.administrator = Is_Marbek_Administrator;
  xq_set_user_class(MyUserName);
  xq_set_user_group(MyUserName);
  xq_set_user_dce_name();
}

namespace {
// The machine of the table, or, for a machine of the configuration not met yet, a new entry made
// from the configuration (the local machine takes its values from uname).
char* machine_value(const char* host, bool architecture) {
  Machine* machine = Machine::find_machine(const_cast<char*>(host));
  if (machine == nullptr) {
    QmConfig* stanza = QmConfig::find_stanza(host, 6);
    // A host found neither in the table nor in the configuration gets no table entry. The stanza
    // only proves that the host is configured, so its reference is dropped at once.
    if (stanza != nullptr) {
      stanza->rel_ref("xq_get_machine_value");
      machine = Machine::get_machine(host);
    }
  }
  if (machine == nullptr) return copy_of("");
  // Copied before the machine's reference is released, since the text belongs to the machine.
  char* value = copy_of(architecture ? machine->architecture() : machine->opsys());
  machine->rel_ref("xq_get_machine_value");
  return value;
}
}  // namespace

char* xq_get_opsys(const char* host) { return machine_value(host, false); }
char* xq_get_arch(const char* host) { return machine_value(host, true); }
int xq_get_dce_cred_life() { return remaining_dce_cred_life(ApiProcess::theApiProcess); }

void xq_route_library_trace(void (*routine)(const char* text), unsigned long long categories) {
  // Built on the first call and kept for good. A later call puts this same printer back as the
  // default, still with the routine and categories of the first call.
  static Printer* printer = nullptr;
  if (printer == nullptr) {
    printer = new Printer(new ExternDprintfRoutine(routine), categories);
    printer->get_ref();
  }
  Printer::setDefPrinter(printer);
}

void xq_read_configuration() { config("", 0); }
char* xq_param(const char* keyword) { return param(keyword); }
char* xq_read_cm_rec(const char* directory) { return ReadCmRec(directory); }
std::string xq_user_name() { return get_userid().chars(); }

void xq_print_version(const char* program) { print_version_and_exit(program); }

void xq_open_catalogues(const char* program) {
  catd = nls_init("qmill.cat", program, 0);
  // Static, so that catdc stays valid after the return; it is constructed on the first call only.
  static Catalog c_catalogue("/usr/share/locale/C/LC_MESSAGES/qmill.cat");
  catdc = &c_catalogue;
}

const char* xq_catalogue_text(Catalog* catalogue, int set, int number, const char* default_format) {
  // A null catalogue means the user's. If that has not been opened yet, the default format is
  // returned, so messages can be printed before xq_open_catalogues has run.
  if (catalogue == nullptr) catalogue = catd;
  return catalogue != nullptr ? catalogue->text(set, number, default_format) : default_format;
}

namespace {

// State of the test entries: the number of queries still to fail, and one reply waiting to be
// read. After xq_fail_next_queries(2), two calls of xq_query return null and the third asks the
// library.
int failing_queries = 0;
std::string prepared_reply;
bool reply_prepared = false;

}  // namespace

QmQueryHandle* xq_query(int kind) {
  if (failing_queries > 0) {
    failing_queries--;
    return nullptr;
  }
  return qm_query(kind);
}

void xq_fail_next_queries(int count) { failing_queries = count; }

void* xq_get_objs(QmQueryHandle* query, int target, const char* host, int* count, int* err) {
  // A null query does not use up the prepared reply; it goes on to the library and the reply waits
  // for the next real query. The flag is cleared before reading, so the reply serves one call,
  // whose target and host are not used.
  if (query != nullptr && reply_prepared) {
    reply_prepared = false;
    return query->query->readReplyElement(prepared_reply.data(), prepared_reply.size(), count, err);
  }
  return qm_get_objs(query, target, host, count, err);
}

void xq_prepare_reply(const std::string& bytes) {
  prepared_reply = bytes;
  reply_prepared = true;
}

char xq_get_administrator(QmQueryHandle* query) {
  // A null query counts as "not an administrator".
  return query != nullptr && query->query->isAdministrator() != 0 ? 1 : 0;
}

// Even the fixed words are heap copies, so that the caller can free the result in the same way
// whatever the code was.
char* xq_ScheddStateToChar(int code) {
  switch (code) {
    case 0: return strdup("Avail");
    case 1: return strdup("Drained");
    case 2: return strdup("Draining");
    case 3: return strdup("Flushed");
    case 4: return strdup("Flushing");
    case 7: return strdup("Down");
    default: return strdup("Unknown");
  }
}

void xq_get_machine(void* object, StatusLine& line) {
  // The untyped pointer must have been an Element pointer, as the first cast takes it back to
  // exactly that; the dynamic cast then checks the real type. An object that is no Machine leaves
  // the line untouched.
  auto* machine = dynamic_cast<Machine*>(static_cast<Element*>(object));
  if (machine == nullptr) return;
  line.free_disk = machine->disk();
  line.memory = machine->real_memory();
  line.swap = machine->swap_space();
  line.custom = machine->custom_metric();
  QmRunpolicy* policy = machine->currentRunpolicy();
  line.max_starters = policy != nullptr ? policy->max_starters() : -1;
  line.nw = -1;
}

void xq_get_stepfields(void* object, StepRecord& record) {
  // The same rule as in xq_get_machine: the pointer must come from an Element, and any object but
  // a Step leaves the record as it was.
  auto* step = dynamic_cast<Step*>(static_cast<Element*>(object));
  if (step == nullptr) return;
  StepVars* vars = step->stepVars();
  record.hold_until = vars->start_date;
  record.dispatch_time = step->dispatch_time;
  record.start_time = step->start_time;
  record.group = vars->group.chars();
  // Modes other than parallel and Orbis are shown as "Serial".
  record.job_type = step->mode == Step::PARALLEL ? "Parallel" : (step->mode == Step::ORBIS ? "Orbis" : "Serial");
  record.host_count = step->machineCount();
  record.nw = -1;
  record.completion_date = step->completion_time;
  record.completion_code = step->completion_code;
  record.account_number = vars->account.chars();
  record.image_size = vars->image_size;
  record.flags = static_cast<int>(step->flags);
  record.queue_priority = step->q_sysprio;
}

std::string xq_official_host_name() {
  // Empty as long as there is no process object, so callers must be ready for an empty name.
  return ApiProcess::theApiProcess != nullptr ? ApiProcess::theApiProcess->officialHostName().chars() : "";
}

void xq_trunc_reservation_id(std::string& id, int width) {
  if (width > 0) id = trunc_reservation_id(id.c_str(), width);
}

int xq_machine_name_compare(const char* machine, const char* name) { return Machine::nameCompare(machine, name); }

int xq_GetClasses(void* object, const char* name, int mode, char*** list, int* count, int* capacity) {
  auto* machine = dynamic_cast<Machine*>(static_cast<Element*>(object));
  QmRunpolicy* policy = machine != nullptr ? machine->currentRunpolicy() : nullptr;
  // Tested before the mode, so an object without a run policy gives 4 even for a mode that would
  // list nothing.
  if (policy == nullptr) {
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "QmMachine object associated with %s does not contain QmRunpolicy object.\n",
                   name != nullptr ? name : "");
    return 4;
  }
  if (mode != 115 && mode != 116) return 0;
  UiListCursor cursor = nullptr;
  for (QmRunclass* runclass = policy->runclass_list().next(cursor); runclass != nullptr;
       runclass = policy->runclass_list().next(cursor)) {
    bool drained = (runclass->flags() & QmRunclass::DRAINED) != 0;
    // Keeps a class when its drained state agrees with the mode. In mode 115 a drained class
    // compares true with false and is skipped; in mode 116 it compares true with true and is kept.
    if (drained != (mode == 116)) continue;
    // A null list is allocated whatever the count and capacity say; the capacity goes by pointer
    // so that it can follow the growth.
    if (*list == nullptr || *count >= *capacity) {
      *list = static_cast<char**>(gui_list_realloc(*list, *count, capacity, 10, sizeof(char*)));
    }
    (*list)[(*count)++] = copy_of(runclass->name());
  }
  return 0;
}

int xq_request_machine(QmQueryHandle* query, const char* name) {
  if (query == nullptr || name == nullptr) return -1;
  // Drops the earlier request first, so that the query asks for this machine alone.
  query->query->clearRequest();
  // The request takes writable texts, hence a local copy rather than the caller's constant name.
  std::string copy = name;
  char* list[] = {copy.data(), nullptr};
  return qm_set_request(query, 64, list, 0);
}

std::string xq_remote_shell() {
  char* configured = param("QM_RSH_COMMAND");
  std::string shell = configured != nullptr ? configured : "";
  free(configured);
  if (shell.empty() || shell == "default") return "/usr/bin/rsh";
  return shell;
}

bool xq_is_this_machine(const char* name) {
  std::string official = xq_official_host_name();
  // An unknown official name matches nothing, so the answer is no until the process object exists.
  return name != nullptr && !official.empty() && Machine::nameCompare(name, official.c_str()) == 0;
}

char* xq_get_user_group(const char* user) {
  if (user == nullptr) return nullptr;
  QmConfig* stanza = QmConfig::get_stanza(user, 9);
  if (stanza == nullptr) return nullptr;
  auto* principal = dynamic_cast<QmPrincipalStanza*>(stanza);
  // An empty default group is turned into null, so callers have one case to test for "none".
  char* group = principal != nullptr && principal->default_group().length() > 0 ? copy_of(principal->default_group())
                                                                                 : nullptr;
  stanza->rel_ref("xq_get_user_group");
  return group;
}

// --- The builder's configuration ------------------------------------------------------------------
BuilderInfo builder_info;

namespace {
// The names of a section kind of the administration file, in the library's order, less "default".
std::vector<std::string> section_names(int type) {
  std::vector<std::string> names;
  QmStanzaList tree = QmConfig::select_tree(type);
  for (int i = 0; i < tree.count(); i++) {
    if (tree[i] != nullptr && strcmp(tree[i]->name().chars(), "default") != 0) names.push_back(tree[i]->name().chars());
  }
  return names;
}

bool listed_ignoring_case(const std::vector<std::string>& list, const char* name) {
  for (const std::string& entry : list) {
    if (strcasecmp(entry.c_str(), name) == 0) return true;
  }
  return false;
}
}  // namespace

int xq_get_builder_config(const char* user) {
  // Starts from an empty structure, so that a second call does not append to the lists of the
  // first.
  builder_info = BuilderInfo{};
  struct utsname system {};
  if (uname(&system) == 0) {
    builder_info.default_arch = system.machine;
    builder_info.default_opsys = system.sysname;
  }
  QmConfig* found = QmConfig::find_stanza(user, 9);
  // The "default" section stands in only when the user has no section at all; a user section
  // without a class or group is not completed from it.
  if (found == nullptr) found = QmConfig::find_stanza("default", 9);
  std::string default_group;
  if (auto* stanza = dynamic_cast<QmPrincipalStanza*>(found)) {
    if (stanza->default_class().size() > 0) {
      builder_info.default_class = stanza->default_class()[0].chars();
      builder_info.has_default_class = true;
    }
    // Copied into a string of its own because it is used near the end, long after the stanza's
    // reference is released.
    default_group = stanza->default_group().chars();
  }
  if (found != nullptr) found->rel_ref("xq_get_builder_config");

  builder_info.features = section_names(4);
  builder_info.pools = section_names(8);
  QmStanzaList adapters = QmConfig::select_tree(0);
  // Collected apart so that the types follow all the adapter names. Adapters en0 and en1 of type
  // ethernet and sn0 of type switch give en0, en1, ethernet, switch, sn_all, sn_single.
  std::vector<std::string> network_types;
  for (int i = 0; i < adapters.count(); i++) {
    auto* adapter = dynamic_cast<QmAdapterStanza*>(adapters[i]);
    if (adapter == nullptr) continue;
    const char* name = adapter->name().chars();
    if (strcmp(name, "default") == 0) continue;
    // Matches "sn0" but not "sn_x". Reading the third character is within bounds, as the first two
    // have matched and it is at worst the terminator. Such an adapter is left out by name, yet its
    // network type still counts.
    bool switch_name = strncmp(name, "sn", 2) == 0 && isdigit(static_cast<unsigned char>(name[2]));
    if (!switch_name) builder_info.networks.push_back(name);
    const char* type = adapter->network_type().chars();
    if (*type != '\0' && strcmp(type, "default") != 0 && !listed(network_types, type)) network_types.push_back(type);
  }
  builder_info.networks.insert(builder_info.networks.end(), network_types.begin(), network_types.end());
  builder_info.networks.push_back("sn_all");
  builder_info.networks.push_back("sn_single");

  // Machine resources in file order of the machine sections, then the cluster's floating ones.
  QmStanzaList machines = QmConfig::select_tree(6);
  for (int i = 0; i < machines.count(); i++) {
    auto* machine = dynamic_cast<QmMachineStanza*>(machines[i]);
    if (machine == nullptr) continue;
    for (int r = 0; r < machine->resource_count(); r++) {
      const char* name = machine->resource(r).name.chars();
      // The first spelling met stays and later ones that differ only in case are dropped. Each
      // name added here or below gets its kind at the same index, so the two vectors must grow
      // together.
      if (strcasecmp(name, "RDMA") == 0 || listed_ignoring_case(builder_info.resources, name)) continue;
      builder_info.resources.push_back(name);
      builder_info.resource_kinds.push_back(1);
    }
  }
  if (QmConfig::this_cluster != nullptr) {
    for (const QmResourceSetting& setting : QmConfig::this_cluster->floating_resource_settings()) {
      const char* name = setting.name.chars();
      // The check covers the machine resources as well, so a floating resource of the same name is
      // dropped and the entry keeps kind 1.
      if (strcasecmp(name, "RDMA") == 0 || listed_ignoring_case(builder_info.resources, name)) continue;
      builder_info.resources.push_back(name);
      builder_info.resource_kinds.push_back(0);
    }
  }

  QmStanzaList groups = QmConfig::select_tree(5);
  // With no group sections the choices stay empty, without even the blank entry or the user's
  // default group.
  if (groups.count() > 0) {
    builder_info.group_choices = section_names(5);
    // Adds the user's default group when it has no section of its own, so that it can still be
    // chosen, and avoids a duplicate when it has one.
    if (!default_group.empty() && !listed(builder_info.group_choices, default_group.c_str())) {
      builder_info.group_choices.push_back(default_group);
    }
    builder_info.group_choices.push_back(" ");
  }
  return 0;
}

char* xq_get_class_ckpt_dir(const char* class_name) {
  // The result is copied while the stanza is still held. An unknown class and a class with an
  // empty directory both give null.
  QmConfig* found = QmConfig::find_stanza(class_name, 2);
  char* directory = nullptr;
  if (auto* stanza = dynamic_cast<QmClassStanza*>(found)) {
    if (stanza->ckpt_dir().length() > 0) directory = copy_of(stanza->ckpt_dir());
  }
  if (found != nullptr) found->rel_ref("xq_get_class_ckpt_dir");
  return directory;
}
