/*
 * Turns a category, a format and its arguments into text and sends it to one sink. Both forms of
 * xqmill_dprintf test the category mask first, so a filtered message costs no formatting, then
 * build the text and pass it to write_message. That delivers the time stamp and the body as two
 * separate calls of the installed routine, or to the standard output while none is installed. The
 * mask and the routine pointer are globals read at each message.
 */
#include "Messages.h"

#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "GuiState.h"
#include "MessageWindow.h"
#include "Bridge.h"

uint64_t DebugFlags = GUI_D_ALWAYS;
void (*gui_message_routine)(const char* text) = nullptr;

namespace {

constexpr const char* kStampFormat = "%m/%d %02H:%02M:%02S";

std::string formatted(const char* format, va_list arguments) {
  va_list copy;
  // The measuring pass uses up the list it is given, so it works on a copy and leaves the caller's
  // list for the second pass.
  va_copy(copy, arguments);
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) return format;
  // One byte more than the text, because vsnprintf also writes a terminating null; the resize
  // below drops it again.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<size_t>(length));
  return text;
}

void deliver(const char* text) {
  if (gui_message_routine != nullptr) {
    gui_message_routine(text);
  } else {
    fputs(text, stdout);
    fflush(stdout);
  }
}

// Writes header and message with every signal but SIGHUP and SIGQUIT blocked.
void write_message(uint64_t low, const std::string& stamp_format, const std::string& message) {
  sigset_t blocked, previous;
  sigfillset(&blocked);
  sigdelset(&blocked, SIGHUP);
  sigdelset(&blocked, SIGQUIT);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  // The bit suppresses the stamp when it is set in the message or in DebugFlags.
  if (((low | DebugFlags) & GUI_D_NOHEADER) == 0) {
    // The default format gives 14 characters, as in "12/31 23:59:59", and the null makes 15. A
    // catalogue format with a longer result makes strftime return 0, and the line after it then
    // leaves an empty stamp.
    char stamp[15];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    size_t length = strftime(stamp, sizeof stamp, stamp_format.c_str(), &local);
    stamp[length] = '\0';
    std::string header = std::string(stamp) + " ";
    deliver(header.c_str());
  }
  deliver(message.c_str());
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void xqmill_dprintf(uint64_t low, uint64_t high, const char* format, ...) {
  // The two halves form one 64-bit category: low fills bits 0 to 31 and high bits 32 to 63. One
  // bit shared with DebugFlags lets the message through.
  if ((((high << 32) | low) & DebugFlags) == 0) return;
  va_list arguments;
  va_start(arguments, format);
  std::string message = formatted(format, arguments);
  va_end(arguments);
  write_message(low, kStampFormat, message);
}

void xqmill_dprintf(uint64_t low, uint64_t high, Catalog* catalogue, int set, int number, const char* format, ...) {
  if ((((high << 32) | low) & DebugFlags) == 0) return;
  const char* text = xq_catalogue_text(catalogue, set, number, format);
  std::string stamp = kStampFormat;
  if ((low & GUI_D_NLS) != 0) stamp = xq_catalogue_text(catalogue, 32, 1, kStampFormat);
  va_list arguments;
  va_start(arguments, format);
  // The catalogue text replaces the default format but reads the same arguments, so a translation
  // must keep their types.
  std::string message = formatted(text, arguments);
  va_end(arguments);
  write_message(low, stamp, message);
}

void xmarbek_dprintf(const char* text) {
  if (message_area.text == nullptr) {
    fputs(text, stderr);
    fflush(stderr);
    return;
  }
  tkAddText(&message_area, text, -1);
}

void show_sort_text(const SortTexts& table, int kind, bool primary) {
  for (int i = 0; i < table.count; i++) {
    const SortText& text = table.texts[i];
    if (text.kind != kind) continue;
    if (primary) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, text.primary_number, text.primary);
    } else {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, text.secondary_number, text.secondary);
    }
    return;
  }
  const SortText& unknown = table.unknown;
  if (primary) {
    // The width passed must match the conversion in the unknown text, so kind goes as a long here
    // and as an int where the table asks for it.
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, unknown.primary_number, unknown.primary, static_cast<long>(kind));
  } else if (table.unknown_secondary_int) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, unknown.secondary_number, unknown.secondary, kind);
  } else {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, unknown.secondary_number, unknown.secondary, static_cast<long>(kind));
  }
}
