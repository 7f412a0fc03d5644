// The configuration bridge: the only layer of the interface that touches the common library's
// classes. It reads the cluster configuration into config_info, checks the security settings the
// interface depends on, computes the user's class and group rights into this_user, and copies a
// few values out of library objects. Every text it hands out is a heap copy the caller owns.
#ifndef QM_GUI_BRIDGE_H
#define QM_GUI_BRIDGE_H

#include <cstddef>
#include <string>
#include <vector>

class Catalog;

// A zero-filled block; size 0 gives null (with a debug trace); no memory ends the program
// (4076-043).
void* xq_malloc(size_t size);

// Fills config_info from the configuration in force: 0, or -1 when the library's process object
// could not be created. Ends the program (status 1) on a security configuration error.
int xq_get_config(const char* user);

// 1 when both lists are empty, when the user is in the include list, or when the user is not in
// the exclude list; names compare exactly.
int xq_userInList(const char* user, const std::vector<std::string>& include, const std::vector<std::string>& exclude);
// xq_userInList, or, when the lists let the word "Unix_Group" in, membership of the Unix group
// named as the stanza.
int xq_userInGroup(const char* user, const char* group, const std::vector<std::string>& include,
                   const std::vector<std::string>& exclude);

// The class, group and DCE parts of this_user.
int xq_set_user_class(const char* user);
int xq_set_user_group(const char* user);
void xq_set_user_dce_name();

// The configured operating system and architecture of a machine (heap copies; empty when the
// machine is unknown).
char* xq_get_opsys(const char* host);
char* xq_get_arch(const char* host);
// The default group of the user's section of the administration file (the "default" user
// section's when the user has none), as a heap copy; null when it names none.
char* xq_get_user_group(const char* user);
// Seconds left on the user's DCE credentials.
int xq_get_dce_cred_life();

// --- The library services the start-up needs ---------------------------------------------------
// Makes the routine, under the categories, the library's default printer: every line the library
// prints reaches the routine.
void xq_route_library_trace(void (*routine)(const char* text), unsigned long long categories);
// Lets the library read the cluster configuration.
void xq_read_configuration();
// The text of a configuration keyword (heap copy, free with free()), or null.
char* xq_param(const char* keyword);
// The central manager named in the central-manager file of the directory (heap copy), or null.
char* xq_read_cm_rec(const char* directory);
// This machine's official host name (the library's).
std::string xq_official_host_name();
// The invoking user's name.
std::string xq_user_name();
// Prints the version line of the program on the standard output and ends with status 0.
[[noreturn]] void xq_print_version(const char* program);
// Opens the interface's message catalogues for the program: the user's locale (the library's
// catd) and the C locale (catdc).
void xq_open_catalogues(const char* program);
// The format of a catalogue message: the catalogue's text (null: the user's catalogue) when it
// has the default's conversions, else the default.
const char* xq_catalogue_text(Catalog* catalogue, int set, int number, const char* default_format);

// The builder's configuration, refilled by xq_get_builder_config.
struct BuilderInfo {
  std::string default_arch;   // uname's machine, as the parser and the start daemon use it
  std::string default_opsys;  // uname's system name
  std::string default_class;  // the first class of the user's (else the "default") user section
  bool has_default_class = false;
  std::vector<std::string> features;  // the [feature] sections but "default"
  std::vector<std::string> pools;     // the [pool] sections but "default"
  std::vector<std::string> networks;  // adapter names (no "sn<digit>..."), network types, "sn_all", "sn_single"
  std::vector<std::string> resources;  // machine resources (kind 1), then floating ones (kind 0); no RDMA
  std::vector<int> resource_kinds;
  std::vector<std::string> group_choices;  // the groups but "default", the user's default group, " "
};
extern BuilderInfo builder_info;
// Refills builder_info from the configuration in force; 0.
int xq_get_builder_config(const char* user);
// The configured checkpoint directory of the class (heap copy), or null when it gives none.
char* xq_get_class_ckpt_dir(const char* class_name);

// Frees every text and array of config_info and zeroes it.
void xq_free_config();

// --- The lists' queries ---------------------------------------------------------------------------
struct QmQueryHandle;
struct StatusLine;

// qm_query(kind); null instead while failures set by xq_fail_next_queries are left (one used per
// call).
QmQueryHandle* xq_query(int kind);
// Test entry: the next count query creations fail.
void xq_fail_next_queries(int count);
// qm_get_objs; once a test gave a prepared reply (xq_prepare_reply), the next call reads that
// reply instead of asking a daemon.
void* xq_get_objs(QmQueryHandle* query, int target, const char* host, int* count, int* err);
// Test entry: the reply the next xq_get_objs reads (as a daemon would send it).
void xq_prepare_reply(const std::string& bytes);
// The administrator flag of the query's last reply (its ending integer).
char xq_get_administrator(QmQueryHandle* query);
// The text of a schedd state code (heap copy): 0 "Avail", 1 "Drained", 2 "Draining",
// 3 "Flushed", 4 "Flushing", 7 "Down", else "Unknown".
char* xq_ScheddStateToChar(int code);
// Copies the machine object's free disk, memory, swap, custom metric and the run policy's
// maximum of starters (-1 without one) into the line; #W becomes -1.
void xq_get_machine(void* machine, StatusLine& line);
struct StepRecord;
// Copies the step object's hold-until, dispatch, start and completion times, group, job type
// ("Serial", "Parallel" or "Orbis"), host count, completion code, account number, image size,
// flags and queue priority into the record; #W becomes -1.
void xq_get_stepfields(void* step, StepRecord& record);
// Shortens the reservation identifier to the width (the library's rule) when the width is above 0.
void xq_trunc_reservation_id(std::string& id, int width);
// The library's machine-name comparison: 0 when the names name the same machine.
int xq_machine_name_compare(const char* machine, const char* name);

// --- Host control ---------------------------------------------------------------------------------
// Appends heap copies of the machine object's run class names to the list (count used, capacity
// room; grown by 10 when full): mode 116 the drained classes (class flag 0x2), mode 115 the
// others, any other mode none. 0, or 4 when the machine carries no run policy (with a trace).
int xq_GetClasses(void* machine, const char* name, int mode, char*** list, int* count, int* capacity);
// A machine query's request for the one machine alone (host flag 64, the name and a null), in
// place of the request made before: qm_set_request's result.
int xq_request_machine(QmQueryHandle* query, const char* name);
// The remote shell that starts a master on another machine, as the control command chooses it:
// QM_RSH_COMMAND of this machine, "/usr/bin/rsh" when it is unset, empty or "default".
std::string xq_remote_shell();
// Whether the name names this machine (the library's machine-name comparison with the official
// host name: a short name matches its full name).
bool xq_is_this_machine(const char* name);

#endif
