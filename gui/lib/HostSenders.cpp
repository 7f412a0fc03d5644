/*
 * Builds and runs the commands behind the machines window. An entry works on a snapshot of the
 * selected names: the views turn it into command lines and return their captured output, while
 * control and purge run one command per machine through tkSystem. cmdHostControl also reads the
 * configuration again after some codes and arms a timer that calls HostRefresh. The class
 * collection uses the query interface instead of a command line. The text of a line is made apart
 * from running it, and X_option, when set, goes into several of the view lines.
 */
#include "HostSenders.h"

#include <cstdlib>
#include <cstring>

#include "Bridge.h"
#include "GuiState.h"
#include "JobSenders.h"
#include "MachineActions.h"
#include "MachineList.h"
#include "MainWindow.h"
#include "Messages.h"
#include "Runner.h"
#include "qm/QueryApi.h"
#include "qm/Version.h"

namespace {

constexpr int kSet = 33;
constexpr unsigned long kControlRefreshMs = 5000;
// Goes up when cmdHostControl arms a timer and down when refresh_fired runs, so two commands
// within 5,000 ms make it 2.
int armed_refreshes = 0;

void trace_command(const std::string& line) {
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
}

// With X_option set: X_option and "-h ".
std::string cluster_words() { return X_option.empty() ? std::string() : X_option + "-h "; }

// The command, the cluster words and a blank and each name.
std::string named_line(const char* command, const MachineSnapshot& names) {
  // Each name brings its own leading blank, so machines n1 and n2 become separate words of one
  // command; a doubled blank after the command means nothing to the shell.
  std::string line = std::string(command) + cluster_words();
  for (const std::string& name : names) line += " " + sh_word(name);
  return line;
}

char** capture_lines(const std::vector<std::string>& lines, int buffer_size) {
  char** list = nullptr;
  // Each run gets the address of the same list pointer, so the output of several commands ends up
  // in a single list.
  for (const std::string& line : lines) capture_output(line, buffer_size, &list);
  return list;
}

void refresh_fired(XtPointer, XtIntervalId*) {
  armed_refreshes--;
  HostRefresh();
}

void not_administrator() {
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 168,
                 "4076-059 Only the Quarrymill administrator may issue Quarrymill control commands\n");
}

}  // namespace

MachineSnapshot take_machine_snapshot() {
  MachineSnapshot names;
  if (machine_status == nullptr) return names;
  std::vector<char*> lines;
  for (std::string& line : cmd_StatusStrings) lines.push_back(line.data());
  lines.push_back(nullptr);
  tkGetSelectedItems(machine_status, lines.data());
  for (int i = 0; i < cmd_N_SelectedItems; i++) {
    int index = cmd_SelectedItems[i];
    // The index counts lines of cmd_StatusStrings but is used on cmd_StatusList, so both must keep
    // the same order; an index outside the list is passed over.
    if (index >= 0 && index < static_cast<int>(cmd_StatusList.size())) {
      names.push_back(cmd_StatusList[static_cast<size_t>(index)]->name);
    }
  }
  return names;
}

std::vector<std::string> host_status_long_lines(const MachineSnapshot& names) {
  std::vector<std::string> lines;
  for (const std::string& name : names) lines.push_back("qmstatus -l " + cluster_words() + sh_word(name));
  return lines;
}

std::string machine_adapters_line(const MachineSnapshot& names) { return named_line("qmstatus -a ", names); }
std::string machine_mcms_line(const MachineSnapshot& names) { return named_line("qmstatus -M ", names); }
std::string host_resources_line(const MachineSnapshot& names) { return named_line("qmstatus -R ", names); }
std::string floating_resources_line() { return "qmstatus -F " + X_option; }
std::string status_x_line() { return "qmstatus -X all "; }
std::string clusters_line() { return "qmstatus -C " + X_option; }

std::vector<std::string> version_lines(const MachineSnapshot& names) {
  std::vector<std::string> lines;
  // Standard error is joined to the output, so that error text of qmctl is captured as well.
  for (const std::string& name : names) lines.push_back("qmctl -h " + sh_word(name) + " " + "version 2>&1");
  return lines;
}

std::string machine_ob_line(const char* prefix) { return std::string(prefix != nullptr ? prefix : "") + X_option; }

char** cmdHostStatusLong(const MachineSnapshot& names) { return capture_lines(host_status_long_lines(names), kNarrowBuffer); }
char** cmdMachineAdapters(const MachineSnapshot& names) { return capture_lines({machine_adapters_line(names)}, kNarrowBuffer); }
char** cmdMachineMCMs(const MachineSnapshot& names) { return capture_lines({machine_mcms_line(names)}, kNarrowBuffer); }
char** cmdHostResources(const MachineSnapshot& names) { return capture_lines({host_resources_line(names)}, kWideBuffer); }
char** cmdHostFloatingResources() { return capture_lines({floating_resources_line()}, kNarrowBuffer); }
char** cmdHostStatusX() { return capture_lines({status_x_line()}, kWideBuffer); }
char** cmdHostClusters() { return capture_lines({clusters_line()}, kWideBuffer); }
char** cmdHostVersion(const MachineSnapshot& names) { return capture_lines(version_lines(names), kNarrowBuffer); }

char** cmdMachineOB(const char* prefix) {
  std::string line = machine_ob_line(prefix);
  trace_command(line);
  return capture_lines({line}, kNarrowBuffer);
}

std::string host_control_line(const std::string& name, const std::string& words) {
  if (name.empty()) return "qmctl " + words;
  // No blank is put between the name and the words, so the words must start with one; the form for
  // the whole cluster above already ends in a blank.
  return "qmctl -h " + sh_word(name) + words;
}

std::string master_start_line(const std::string& name) {
  if (config_info.master_path == nullptr || config_info.master_path[0] == '\0') return "";
  std::string master = sh_word(config_info.master_path);
  // On this machine the master's path is the whole command; for another one the remote shell
  // starts it, and -n keeps that shell from reading standard input.
  if (xq_is_this_machine(name.c_str())) return master;
  return sh_word(xq_remote_shell()) + " " + sh_word(name) + " -n " + master;
}

std::string purge_line(const std::string& name) { return "qmctl -h " + sh_word(name) + " purgeschedd "; }

void cmdHostControl(int code, const std::string& words, const MachineSnapshot& names) {
  // An empty selection has a meaning only for HOST_RECONFIG; the other codes, HOST_START among
  // them, end here.
  if (names.empty() && code != HOST_RECONFIG) return;
  // Reconfiguration without a selection: once, for the whole cluster (the empty name).
  MachineSnapshot targets = names.empty() ? MachineSnapshot{""} : names;
  std::string official = xq_official_host_name();
  for (const std::string& name : targets) {
    // The test stands inside the loop, and the break makes the message appear once instead of once
    // per machine.
    if (!this_user.administrator) {
      not_administrator();
      break;
    }
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "host = %s OfficialHostname = %s\n", name.c_str(), official.c_str());
    if (code == HOST_START) {
      std::string line = master_start_line(name);
      if (line.empty()) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 169,
                       "4076-060 Can not find name of executable for Qmill_master in config file.\n");
        continue;
      }
      trace_command(line);
      tkSystem(line.c_str());
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 97, "Restarting Quarrymill on %s\n", name.c_str());
      continue;
    }
    std::string line = host_control_line(name, words);
    trace_command(line);
    tkSystem(line.c_str());
  }
  if (code == HOST_START || code == HOST_RECONFIG || code == HOST_RECYCLE) {
    xq_read_configuration();
    init_params();
    xq_get_builder_config(MyUserName);
  }
  // Without an Xt context there is no event loop to run a timer. One call arms one timer, however
  // many machines it served.
  if (AppContext != nullptr) {
    armed_refreshes++;
    XtAppAddTimeOut(AppContext, kControlRefreshMs, refresh_fired, nullptr);
  }
}

void cmdHostPurge(const MachineSnapshot& names) {
  // The access test comes before the selection test, so a user who is no administrator gets that
  // message even with nothing selected.
  if (!this_user.administrator) {
    not_administrator();
    return;
  }
  if (names.empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 170, "4076-062 No machines selected.  No machines purged.\n");
    return;
  }
  for (const std::string& name : names) {
    std::string line = purge_line(name);
    trace_command(line);
    tkSystem(line.c_str());
  }
}

int host_refreshes_armed() { return armed_refreshes; }

int cmdClassSelection(int mode, const MachineSnapshot& names, std::vector<std::string>& classes) {
  int result = 0;
  // One query handle serves all the machines. If it cannot be made, each machine is reported with
  // error -1 and the result is -1.
  QmQueryHandle* query = xq_query(QM_KIND_OF_MACHINES);
  for (const std::string& name : names) {
    int error = 0;
    if (query == nullptr) {
      error = -1;
    } else if ((error = xq_request_machine(query, name.c_str())) != 0) {
      xqmill_dprintf(GUI_D_FULLDEBUG, 0, "qm_set_request error is %1$ld.\n", static_cast<long>(error));
    } else {
      int count = 0;
      void* machine = xq_get_objs(query, 2, CM_connected, &count, &error);
      if (error != 0) {
        xqmill_dprintf(GUI_D_FULLDEBUG, 0, "qm_get_objs error is %1$ld.\n", static_cast<long>(error));
      } else {
        // xq_GetClasses fills a heap list of heap strings: the names are copied to classes, then
        // both levels are freed. Names gathered before an error are kept, and nothing here removes
        // duplicates when two machines have the same class.
        char** list = nullptr;
        int used = 0, capacity = 0;
        error = xq_GetClasses(machine, name.c_str(), mode, &list, &used, &capacity);
        for (int i = 0; i < used; i++) {
          classes.emplace_back(list[i]);
          free(list[i]);
        }
        free(list);
      }
      qm_free_objs(query);
    }
    if (error != 0) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 171, "4076-063 Could not get class information for %s.\n",
                     name.c_str());
      // A later success does not clear the result: machines that give 0, -2 and 0 make it -2.
      result = error;
    }
  }
  if (query != nullptr) qm_deallocate(query);
  return result;
}

void cmdHostGM() {
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 1, 72,
                 "%1$s: 4071-048 Version %2$s of Quarrymill for Linux does not support the %3$s scheduler.\n",
                 "xqmill", QM_RELEASE, "GANG");
}
