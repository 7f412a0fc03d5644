// The machines window's back ends: the selection snapshot of the machine list, the command lines
// of the machine views (qmstatus, qmctl version) and their captured output, the control and purge
// commands (qmctl once a selected machine, the master started by the interface itself), the class
// collection of the class chooser, the supercomputer views and the gang matrix notice.
//
// Every machine name, event name and class word reaches a command line through sh_word. The
// command lines are built by the *_line functions, which run nothing. Everything runs on the
// event loop.
#ifndef QM_GUI_HOSTSENDERS_H
#define QM_GUI_HOSTSENDERS_H

#include <string>
#include <vector>

// The names of the selected machine lines, in list order, as the menu entry saw them.
using MachineSnapshot = std::vector<std::string>;
// Fills the selection table from the machine list and copies the selected lines' names.
MachineSnapshot take_machine_snapshot();

// The control codes of the Admin entries.
enum HostCode {
  HOST_DRAIN_SCHEDD = 16, HOST_DRAIN_STARTD = 17, HOST_RESUME_SCHEDD = 18, HOST_RESUME_STARTD = 19,
  HOST_CAPTURE = 38, HOST_START = 69, HOST_DRAIN = 70, HOST_FLUSH = 72, HOST_RECONFIG = 74,
  HOST_RECYCLE = 75, HOST_STOP = 76, HOST_RESUME = 82, HOST_SUSPEND = 85, HOST_DRAIN_CLASS = 115,
  HOST_RESUME_CLASS = 116, HOST_START_DRAINED = 119
};

// --- View command lines ------------------------------------------------------------------------
// "qmstatus -l " then, with X_option set, X_option and "-h ", then the name: one line a machine.
std::vector<std::string> host_status_long_lines(const MachineSnapshot& names);
// "qmstatus -a " (-M, -R) then, with X_option set, X_option and "-h ", then a blank and each name.
std::string machine_adapters_line(const MachineSnapshot& names);
std::string machine_mcms_line(const MachineSnapshot& names);
std::string host_resources_line(const MachineSnapshot& names);
// "qmstatus -F " and X_option; "qmstatus -X all "; "qmstatus -C " and X_option.
std::string floating_resources_line();
std::string status_x_line();
std::string clusters_line();
// "qmctl -h <name> version 2>&1": one line a machine.
std::vector<std::string> version_lines(const MachineSnapshot& names);
// The prefix of a supercomputer view ("qmstatus -b ", ...) and X_option.
std::string machine_ob_line(const char* prefix);

// The view back ends: the lines above run with their output captured (null when nothing was
// printed), one after the other.
char** cmdHostStatusLong(const MachineSnapshot& names);
char** cmdMachineAdapters(const MachineSnapshot& names);
char** cmdMachineMCMs(const MachineSnapshot& names);
char** cmdHostResources(const MachineSnapshot& names);
char** cmdHostFloatingResources();
char** cmdHostStatusX();
char** cmdHostClusters();
char** cmdHostVersion(const MachineSnapshot& names);
char** cmdMachineOB(const char* prefix);

// --- Control ---------------------------------------------------------------------------------------
// The control command of one machine: "qmctl -h <name>" and the words; with an empty name (the
// reconfiguration of the whole cluster) "qmctl " and the words.
std::string host_control_line(const std::string& name, const std::string& words);
// The start of the master on the machine: the configured master path alone on this machine, else
// "<remote shell> <name> -n <master path>"; empty without a master path.
std::string master_start_line(const std::string& name);
// "qmctl -h <name> purgeschedd ".
std::string purge_line(const std::string& name);
// Runs the code's command for each machine (reconfiguration without machines: once for the
// whole cluster), after the administrator check; re-reads the configuration after start,
// reconfiguration and recycling; refreshes the machine list 5,000 ms later. The exit statuses
// are not looked at.
void cmdHostControl(int code, const std::string& words, const MachineSnapshot& names);
// Purges the schedd of each machine (administrators only).
void cmdHostPurge(const MachineSnapshot& names);
// The number of control refreshes armed and not yet run.
int host_refreshes_armed();

// The classes of the machines for the class chooser (115 the available ones, 116 the drained or
// draining ones), appended to classes; 0, or the last error (each failing machine reported).
int cmdClassSelection(int mode, const MachineSnapshot& names, std::vector<std::string>& classes);

// The gang matrix notice: this edition has no gang scheduler.
void cmdHostGM();

#endif
