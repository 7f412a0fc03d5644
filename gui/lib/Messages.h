// The interface's messages: xqmill_dprintf filters a message by category, looks a catalogue
// message up, puts a time stamp in front and hands header and text to the message window routine
// (xmarbek_dprintf) once start-up has installed it, to the standard output before that.
#ifndef QM_GUI_MESSAGES_H
#define QM_GUI_MESSAGES_H

#include <cstdint>

class Catalog;

// The categories the interface uses (the library's values).
constexpr uint64_t GUI_D_ALWAYS = 0x1;
constexpr uint64_t GUI_D_NOHEADER = 0x2;
constexpr uint64_t GUI_D_NLS = 0x80;
constexpr uint64_t GUI_D_FULLDEBUG = 0x20000;
constexpr uint64_t GUI_D_FILES = 0x40000;
constexpr uint64_t GUI_D_GUI_DEBUG = 0x100000;
// An ordinary message (D_ALWAYS | D_NLS) and command output (D_ALWAYS | D_NOHEADER).
constexpr uint64_t GUI_MESSAGE = GUI_D_ALWAYS | GUI_D_NLS;
constexpr uint64_t GUI_OUTPUT = GUI_D_ALWAYS | GUI_D_NOHEADER;

// The current category mask; starts at D_ALWAYS.
extern uint64_t DebugFlags;

// The message window routine, once installed (cmd_init); null before.
extern void (*gui_message_routine)(const char* text);

// Plain form: a format and its arguments.
void xqmill_dprintf(uint64_t low, uint64_t high, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Catalogue form: the catalogue (null: the interface's), set, number and default format. The
// call site picks the form, so an argument list is never read in the other form's shape.
void xqmill_dprintf(uint64_t low, uint64_t high, Catalog* catalogue, int set, int number, const char* format, ...);

// A sort kind's message (set 33) of a list's Show Sort: its primary and secondary texts by kind,
// and the texts of a kind the table does not hold, which name the kind (as a long, or as an int
// when unknown_secondary_int is set).
struct SortText {
  int kind;
  int primary_number;
  const char* primary;
  int secondary_number;
  const char* secondary;
};
struct SortTexts {
  const SortText* texts;
  int count;
  SortText unknown;  // kind unused
  bool unknown_secondary_int;
};
void show_sort_text(const SortTexts& table, int kind, bool primary);

// The screen end of every message: appended to the message window, or, before the window exists,
// written unchanged to the standard error.
void xmarbek_dprintf(const char* text);

#endif
