// Logging of the message window to a file, its snapshot, and the automatic refresh of the two
// lists.
#ifndef QM_GUI_MAINACTIONS_H
#define QM_GUI_MAINACTIONS_H

#include <X11/Intrinsic.h>

extern char* Default_Log_File;
extern char* Default_Snapshot_File;
extern int Job_Refresh_Timeout;
extern int Host_Refresh_Timeout;

void Main_Init_Log(const char* log_path, const char* snapshot_path, bool logging);
// Starts logging to the path (relative to the start-up directory); the file is appended to.
void message_logger(const char* path);
// Stops logging, with its message written to the file as the last line.
void MainMessageNoLogging(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
// Writes the whole message window to the path (relative to the start-up directory).
void snapshot_log(const char* path);

void Main_Init_Refresh_Times(int job_seconds, int machine_seconds);
void set_job_refresh(const char* text);
void set_host_refresh(const char* text);

// The list refreshes the timers run.
void JobRefresh();
void HostRefresh();

#endif
