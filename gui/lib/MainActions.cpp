#include "MainActions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "GuiState.h"
#include "MessageWindow.h"
#include "Messages.h"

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

void HostRefresh() {
  // The machine query and its list are built with the machine list.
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
