/*
 * Feeds messages into a Motif text widget and holds its size near a limit. The shared state is a
 * MessageArea record. An append goes to the log stream first while logging is on, then old lines
 * are cut, then the text is inserted, and the record's length follows each step so that the limit
 * can be tested without reading the widget. The refresh and read helpers work on a bare widget and
 * leave that record alone.
 */
#include "MessageWindow.h"

#include <Xm/Text.h>

#include <cerrno>
#include <cstring>
#include <string>

MessageArea message_area = {nullptr, 16384, 0, 0, nullptr, nullptr};

void tkAddText(MessageArea* area, const char* text, long position) {
  if (area->logging && area->log_stream != nullptr && text != nullptr) {
    size_t length = strlen(text);
    // Cleared first so that the number printed on failure belongs to this write.
    errno = 0;
    if (fwrite(text, 1, length, area->log_stream) != length || fflush(area->log_stream) != 0) {
      fprintf(stderr, "Cannot write log file! errno = %d\n", errno);
    }
    fflush(area->log_stream);
  }
  long added = text != nullptr ? static_cast<long>(strlen(text)) : 0;
  if (area->max > 0 && area->length + added > area->max) {
    char* current = XmTextGetString(area->text);
    long current_length = static_cast<long>(strlen(current));
    if (added < current_length) {
      // For 100 added characters the search starts at offset 100; a line end found at 130 removes
      // 131 characters, so a whole line stays first. With no line end after that offset nothing is
      // cut.
      const char* line_end = strchr(current + added, '\n');
      if (line_end != nullptr) {
        long removed = line_end - current + 1;
        XmTextReplace(area->text, 0, static_cast<XmTextPosition>(removed), const_cast<char*>(""));
        area->length -= removed;
        if (area->length < 0) area->length = 0;
      }
    }
    XtFree(current);
  }
  if (text != nullptr && position != 0) {
    XmTextPosition at = position == -1 ? XmTextGetLastPosition(area->text) : static_cast<XmTextPosition>(position);
    XmTextInsert(area->text, at, const_cast<char*>(text));
    area->length += added;
  } else {
    XmTextSetString(area->text, const_cast<char*>(""));
    area->length = 0;
  }
  XmTextShowPosition(area->text, static_cast<XmTextPosition>(area->length));
}

void tkClearText(Widget, XtPointer area, XtPointer) {
  MessageArea* record = static_cast<MessageArea*>(area);
  XmTextSetString(record->text, const_cast<char*>(""));
  record->length = 0;
}

void tkTextRefresh(Widget text, char** lines) {
  std::string joined;
  for (char** line = lines; line != nullptr && *line != nullptr; line++) joined += *line;
  XmTextSetString(text, joined.data());
}

char* tkGetText(Widget widget) { return XmTextGetString(widget); }
