// The machine list: one line record per machine the central manager reports, a "Down"
// placeholder for every configured machine it did not report, the machine filter, the two-key
// sort and the fixed-column lines of the machines window.
#ifndef QM_GUI_MACHINELIST_H
#define QM_GUI_MACHINELIST_H

#include <string>
#include <vector>

// One machine of the list.
struct StatusLine {
  std::string name;
  int cpus = 0;
  std::string schedd_state;
  int schedd_avail = 0;
  int schedd_running = 0;
  int schedd_queue = 0;
  int startd_running = 0;
  int priority = 0;  // never filled: the priority sort orders nothing
  std::string startd_state;
  int startd_avail = 0;
  double load_avg = 0;
  int kbd_idle = 0;
  std::string arch;
  std::string opsys;
  int max_starters = 0;
  int nw = -1;
  long long free_disk = 0, memory = 0, swap = 0;
  int custom = 0;
  std::string local_cluster;
};

// The lines of the last listing, sorted by name, placeholders appended (owned by the list).
extern std::vector<StatusLine*> cmd_WholeStatusList;
// The lines that pass the machine filter, in display order, and their formatted lines.
extern std::vector<StatusLine*> cmd_StatusList;
extern std::vector<std::string> cmd_StatusStrings;
extern int cmd_Nmachines;
// The names of every line of the whole list, for the job filter's host patterns.
extern std::vector<std::string> all_machine_names;
extern int cmd_NallMachines;
// The machine filter (0 before the first refresh) and the texts of filters 9 and 10.
extern int HostSelectionParameters;
extern std::string HostOpSysSelectionString;
extern std::string HostArchSelectionString;

// The listing: queries the machines, rebuilds every list and the formatted lines.
void cmdStatusList();
// Fills the line from a machine object of a query: 0, or the failing qm_get_data result.
int cmd_get_statusline_from_obj(void* machine, StatusLine& line);
// A "Down" line for a configured machine the central manager did not report (new; the caller
// owns it).
StatusLine* dummy_status_line(const char* name);
// Compares the names of two lines without regard to case (over pointers to line pointers).
int status_compare(const void* a, const void* b);
// The formatted line (at most kMachineLineMax characters), or the header line for null.
constexpr size_t kMachineLineMax = 255;
std::string format_status_gui(const StatusLine* line);
// Sorts the shown lines by the kinds (-1 keeps the kind in force) and rebuilds their lines.
void cmdResortMachineList(int primary, int secondary);
// The short form of a state text ("(???)" for none or an unknown one).
const char* status_shorten(const char* text);

// The comparators of the machine sort kinds (over pointers to line pointers).
int cmdMachineNameCompare(const void* a, const void* b);
int cmdMachinePriorityCompare(const void* a, const void* b);
int cmdMachineRunCompare(const void* a, const void* b);
int cmdMachineActiveCompare(const void* a, const void* b);
int cmdMachineStateCompare(const void* a, const void* b);
int cmdMachineLdavgCompare(const void* a, const void* b);
int cmdMachineKbdIdleCompare(const void* a, const void* b);
int cmdMachineArchCompare(const void* a, const void* b);
int cmdMachineOpsysCompare(const void* a, const void* b);
int cmdMachineQueueCompare(const void* a, const void* b);
int cmdMachineScheddCompare(const void* a, const void* b);

#endif
