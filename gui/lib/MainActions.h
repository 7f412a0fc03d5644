// Logging of the message window to a file, its snapshot, and the automatic refresh of the two
// lists.
#ifndef QM_GUI_MAINACTIONS_H
#define QM_GUI_MAINACTIONS_H

#include <X11/Intrinsic.h>

#include "MachineActions.h"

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

// The menu actions of the main window; each has the callback form (widget, client data, call
// data), and all but MainDebugSet ignore their arguments.
void MainAutoJob(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void MainAutoHost(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void MainMessageLogging(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void MainMessageScreenSave(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void MainDebugQueryHost(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void MainDebugRemoveHost(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void MainDebugHoldHost(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void MainDebugOverrideHost(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
// A non-empty text becomes the host, an empty one clears it; the query host also refreshes the
// job list.
void set_query_host(const char* text);
void set_remove_host(const char* text);
void set_hold_host(const char* text);
void set_override_host(const char* text);
// Toggles the category bits given as the client data in the message mask.
void MainDebugSet(Widget widget, XtPointer flag_value, XtPointer call = nullptr);
// Ends this process with status 0 after starting "xqmill -debug" in a new process group.
void MainRestart(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
// The question dialogue "exit"; Yes ends the program with status 0.
void MainQuit(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
// Starts the reservations program in the background when a Java command was found.
void MainReserv(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);

// The list refreshes the timers run (the machine list's: MachineActions.h).
void JobRefresh();

#endif
