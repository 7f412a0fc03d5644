// The message window record and its text operations: appending with trimming from the top,
// logging to a file, clearing and reading the text.
#ifndef QM_GUI_MESSAGEWINDOW_H
#define QM_GUI_MESSAGEWINDOW_H

#include <X11/Intrinsic.h>

#include <cstdio>

struct MessageArea {
  Widget text;          // the text widget; null until the main window is built
  long max;             // characters kept (0: no limit)
  int logging;          // 1 while messages are also written to the log stream
  long length;          // current length of the text
  char* log_path;       // owned, or null
  FILE* log_stream;     // the open log, or null
};
extern MessageArea message_area;

// Appends text at the end (position -1) or inserts it at position; position 0 or a null text
// clears the window. Writes to the log first when logging is on, trims whole lines from the top
// when the maximum would be passed, and scrolls to the end of the text.
void tkAddText(MessageArea* area, const char* text, long position);
// The Clear action: empties the text.
void tkClearText(Widget widget, XtPointer area, XtPointer call_data);
// Sets the text widget's value to the concatenation of the null-terminated lines.
void tkTextRefresh(Widget text, char** lines);
// A copy of the widget's text (free with XtFree).
char* tkGetText(Widget widget);

#endif
