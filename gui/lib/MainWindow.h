// The main window (a vertical paned window with the jobs list, the machines list and the message
// window), the two status windows with their heading line and scrolled list, and the list
// utilities: refresh keeping the user's view and selection, select and deselect all, and the
// selection table the actions read.
#ifndef QM_GUI_MAINWINDOW_H
#define QM_GUI_MAINWINDOW_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

#include "Menus.h"

extern Widget job_status;
extern Widget machine_status;
extern Widget job_header;
extern Widget machine_header;

// The selection table: line indices of the selected items (one spare zeroed slot at the end).
extern int* cmd_SelectedItems;
extern int cmd_N_SelectedItems;

Widget tkBuildMainWindow(const char* name, Widget parent);
Widget tkBuildStatusWindow(const char* name, const char* title, const char* heading, Widget parent,
                           const MenuBarEntry* menus, int heading_help, int list_help, int menu_help);
Widget tkBuildMessageArea(const char* name, const char* title, Widget parent, const MenuBarEntry* menus, int help,
                          int menu_help);

// Replaces the list's items by the lines and keeps the user's view. keys holds one key per line
// (the full step identifier or machine name): a line selected before stays selected when a new
// line has its key, each new line taken at most once. Without keys, the first blank-delimited
// word of a line is its key.
void tkListRefresh(Widget list, char** lines, int count, char** keys = nullptr);
void tkHeaderReset(Widget header);
void tkListSelectAll(Widget list);
void tkListDeselectAll(Widget list);
// Fills the selection table with the list positions (0-based line indices) of the selected
// items; a position past the lines logs 4076-001 and ends the table there.
void tkGetSelectedItems(Widget list, char** lines);

// Makes the routine the window manager's close action of the shell.
void tkSetCloseCallback(Widget shell, XtCallbackProc routine, XtPointer client_data);

#endif
