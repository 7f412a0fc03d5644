#include "MainActions.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "GuiState.h"
#include "MessageWindow.h"
#include "Messages.h"
#include "Prompts.h"
#include "Runner.h"
#include "Bridge.h"
#include "Dialogs.h"

char* Default_Log_File = nullptr;
char* Default_Snapshot_File = nullptr;
int Job_Refresh_Timeout = 0;
int Host_Refresh_Timeout = 0;

namespace {

XtIntervalId job_timer = 0;
XtIntervalId host_timer = 0;

char* copy_or_null(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

std::string full_path(const char* path) {
  if (path[0] == '/') return path;
  return Startup_Dir + "/" + path;
}

void job_timeout(XtPointer, XtIntervalId*) {
  JobRefresh();
  job_timer = XtAppAddTimeOut(AppContext, static_cast<unsigned long>(Job_Refresh_Timeout) * 1000, job_timeout,
                              nullptr);
}

void host_timeout(XtPointer, XtIntervalId*) {
  HostRefresh();
  host_timer = XtAppAddTimeOut(AppContext, static_cast<unsigned long>(Host_Refresh_Timeout) * 1000, host_timeout,
                               nullptr);
}

// The shared steps of both setters: the interval from the text (0 cancels), at least 60 seconds
// unless D_GUI_DEBUG is on; answers the interval to arm, 0 for none.
int refresh_interval(const char* text, XtIntervalId* timer, int cancel_number, const char* cancel_text) {
  int seconds = text != nullptr ? atoi(text) : 0;
  if (*timer != 0) {
    XtRemoveTimeOut(*timer);
    *timer = 0;
  }
  if (seconds <= 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, cancel_number, cancel_text);
    return 0;
  }
  if (seconds < 60 && (DebugFlags & GUI_D_GUI_DEBUG) == 0) {
    seconds = 60;
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 5,
                   "Automatic refresh is set to the minimum timeout value, 60 seconds.\n");
  }
  return seconds;
}

}  // namespace

void JobRefresh() {
  // The job query and its list are built with the job list.
}


void set_job_refresh(const char* text) {
  Job_Refresh_Timeout = refresh_interval(text, &job_timer, 4, "Cancelling Automatic Job Status Refresh\n");
  if (Job_Refresh_Timeout == 0) return;
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 6, "Setting Job Status timeout to %d seconds\n", Job_Refresh_Timeout);
  job_timer = XtAppAddTimeOut(AppContext, static_cast<unsigned long>(Job_Refresh_Timeout) * 1000, job_timeout,
                              nullptr);
}

void set_host_refresh(const char* text) {
  Host_Refresh_Timeout = refresh_interval(text, &host_timer, 7, "Cancelling Automatic Host Status Refresh\n");
  if (Host_Refresh_Timeout == 0) return;
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 8, "Setting Host Status timeout to %d seconds\n",
                 Host_Refresh_Timeout);
  host_timer = XtAppAddTimeOut(AppContext, static_cast<unsigned long>(Host_Refresh_Timeout) * 1000, host_timeout,
                               nullptr);
  if (config_info.dce_enabled && !Is_Marbek_Administrator) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 278,
                   "DCE principal %1$s is not a member of DCE group %2$s. Administrative options will be "
                   "disabled.\n",
                   this_user.dce_name != nullptr ? this_user.dce_name : "",
                   config_info.dce_admin_group != nullptr ? config_info.dce_admin_group : "");
  }
}

void Main_Init_Refresh_Times(int job_seconds, int machine_seconds) {
  if (job_seconds > 0) set_job_refresh(std::to_string(job_seconds).c_str());
  if (machine_seconds > 0) set_host_refresh(std::to_string(machine_seconds).c_str());
}

void Main_Init_Log(const char* log_path, const char* snapshot_path, bool logging) {
  free(Default_Log_File);
  free(Default_Snapshot_File);
  Default_Log_File = copy_or_null(log_path);
  Default_Snapshot_File = copy_or_null(snapshot_path);
  if (logging && Default_Log_File != nullptr) message_logger(Default_Log_File);
}

void message_logger(const char* path) {
  std::string full = full_path(path);
  free(Default_Log_File);
  Default_Log_File = strdup(full.c_str());
  free(message_area.log_path);
  message_area.log_path = strdup(full.c_str());
  FILE* stream = fopen(full.c_str(), "a+");
  if (stream == nullptr) {
    long error = errno;
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 1, 6, "%1$s: 4071-005 Open failed for file %2$s, errno = %3$ld\n",
                   "xqmill", full.c_str(), error);
    return;
  }
  message_area.log_stream = stream;
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 9, "Logging started to %s\n", full.c_str());
  message_area.logging = 1;
}

void MainMessageNoLogging(Widget, XtPointer, XtPointer) {
  if (message_area.log_path != nullptr) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 11, "Message logging to %s has stopped.\n", message_area.log_path);
  } else {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 10, "Message logging has stopped.\n");
  }
  if (message_area.log_stream != nullptr) fclose(message_area.log_stream);
  message_area.log_stream = nullptr;
  free(message_area.log_path);
  message_area.log_path = nullptr;
  message_area.logging = 0;
}

void snapshot_log(const char* path) {
  std::string full = full_path(path);
  FILE* stream = fopen(full.c_str(), "w+");
  if (stream == nullptr) {
    int error = errno;
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 1, 6, "%1$s: 4071-005 Open failed for file %2$s, errno = %3$d\n",
                   "xqmill", full.c_str(), error);
    return;
  }
  free(Default_Snapshot_File);
  Default_Snapshot_File = strdup(path);
  char* text = message_area.text != nullptr ? tkGetText(message_area.text) : nullptr;
  size_t length = text != nullptr ? strlen(text) : 0;
  if (length > 0 && fwrite(text, 1, length, stream) != length) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 1, 11, "%1$s: 4071-016 Unable to write file %2$s\n", "xqmill",
                   full.c_str());
  }
  if (text != nullptr) XtFree(text);
  fclose(stream);
}

namespace {

void apply_job_refresh(char* text, int) { set_job_refresh(text); }
void apply_host_refresh(char* text, int) { set_host_refresh(text); }
void start_logging(char* text, int) { message_logger(text); }
void take_snapshot(char* text, int) { snapshot_log(text); }
void apply_query_host(char* text, int) { set_query_host(text); }
void apply_remove_host(char* text, int) { set_remove_host(text); }
void apply_hold_host(char* text, int) { set_hold_host(text); }
void apply_override_host(char* text, int) { set_override_host(text); }

const char* label_text(int number, const char* default_text) {
  return xq_catalogue_text(nullptr, 34, number, default_text);
}

void set_host(char*& host, const char* text) {
  free(host);
  host = text != nullptr && text[0] != '\0' ? strdup(text) : nullptr;
}

void host_prompt(int prompt_id, const char* current, PromptHandler handler) {
  tkPrompt(toplevel, prompt_id, current != nullptr ? current : "", handler, nullptr, nullptr, nullptr, 80);
}

void quit_now(Widget, XtPointer, XtPointer) { reallyquit(); }

}  // namespace

void MainAutoJob(Widget, XtPointer, XtPointer) {
  tkPrompt(toplevel, 65, std::to_string(Job_Refresh_Timeout).c_str(), apply_job_refresh, tkDgto, nullptr,
           label_text(41, "Set Auto Refresh: Jobs"), 83);
}

void MainAutoHost(Widget, XtPointer, XtPointer) {
  tkPrompt(toplevel, 66, std::to_string(Host_Refresh_Timeout).c_str(), apply_host_refresh, tkDgto, nullptr,
           label_text(42, "Set Auto Refresh: Machines"), 84);
}

void MainMessageLogging(Widget, XtPointer, XtPointer) {
  if (message_area.logging) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 124, "4076-008 Logging has already been started to file %s.\n",
                   message_area.log_path != nullptr ? message_area.log_path : "");
    return;
  }
  tkFsbPrompt(toplevel, 67, Default_Log_File != nullptr ? Default_Log_File : "", start_logging, nullptr, nullptr,
              label_text(43, "Start Logging to File"), 107);
}

void MainMessageScreenSave(Widget, XtPointer, XtPointer) {
  tkFsbPrompt(toplevel, 72, Default_Snapshot_File != nullptr ? Default_Snapshot_File : "", take_snapshot, nullptr,
              nullptr, label_text(44, "Create Snapshot of Messages"), 106);
}

void MainDebugOverrideHost(Widget, XtPointer, XtPointer) { host_prompt(71, Override_Host, apply_override_host); }
void MainDebugRemoveHost(Widget, XtPointer, XtPointer) { host_prompt(69, Remove_Host, apply_remove_host); }
void MainDebugQueryHost(Widget, XtPointer, XtPointer) { host_prompt(68, Query_Host, apply_query_host); }
void MainDebugHoldHost(Widget, XtPointer, XtPointer) { host_prompt(70, Hold_Host, apply_hold_host); }

void set_query_host(const char* text) {
  set_host(Query_Host, text);
  JobRefresh();
}
void set_remove_host(const char* text) { set_host(Remove_Host, text); }
void set_hold_host(const char* text) { set_host(Hold_Host, text); }
void set_override_host(const char* text) { set_host(Override_Host, text); }

void MainDebugSet(Widget, XtPointer flag_value, XtPointer) {
  uint64_t bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(flag_value));
  if ((DebugFlags & bits) != 0) {
    xqmill_dprintf(GUI_D_ALWAYS, 0, "Unsetting debug flag\n");
    DebugFlags &= ~bits;
  } else {
    xqmill_dprintf(GUI_D_ALWAYS, 0, "Setting debug flag\n");
    DebugFlags |= bits;
  }
}

void MainRestart(Widget, XtPointer, XtPointer) {
  pid_t pid = fork();
  if (pid > 0) exit(0);
  if (pid < 0) return;
  setpgid(0, 0);
  close_range(3, ~0U, 0);
  execl("/bin/sh", "sh", "-c", "xqmill -debug", static_cast<char*>(nullptr));
  _exit(1);
}

void MainQuit(Widget, XtPointer, XtPointer) {
  tkQuestionDialogue(toplevel, "exit", label_text(62, "Exit"),
                     xq_catalogue_text(nullptr, 34, 3, "Exit xqmill.  Are you sure?"), quit_now, nullptr, nullptr,
                     nullptr);
}

void MainReserv(Widget, XtPointer, XtPointer) {
  if (java_loc.empty()) {
    xqmill_dprintf(GUI_D_ALWAYS, 0, "Cannot start Reservations window because java was not found.\n");
    return;
  }
  // The program's output and error output both go to /dev/null.
  std::string command = "export CLASSPATH=/opt/korvqm/Qmill/full/lib/qmres.jar:$CLASSPATH ; " + sh_word(java_loc) +
                        " qmres.QMRes >/dev/null 2>&1 &";
  int ignored = system(command.c_str());
  (void)ignored;
  xqmill_dprintf(GUI_D_ALWAYS, 0, "Starting Reservations Window.\n");
}
