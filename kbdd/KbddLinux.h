// KbddLinux: the probe that asks the X server on ":0" how long its keyboard and mouse have been idle
// (the screen saver extension's idle time) and tells the daemon of recent input.
//
// Owned by the daemon (Kbdd). Every X call is made on the keyboard timer's thread, the only thread
// that polls; the configuration's read hold is given up around each one, so a reconfiguration is
// never kept waiting by a slow X server. The settings (polls per update) are written by
// init_x_kbdd under the configuration's write hold and read by the poll under its read hold; the
// connection state belongs to the polling thread alone.
//
// A connection whose screen saver query failed stays open until the next attempt, which closes it
// before it opens a new one; the destructor closes the one left.
#ifndef QM_KBDD_KBDDLINUX_H
#define QM_KBDD_KBDDLINUX_H

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <climits>

#include "KbddGeneric.h"

class KbddLinux : public KbddGeneric {
 public:
  KbddLinux() = default;
  ~KbddLinux() override;

  // polls per update = 24, then POLLS_PER_UPDATE when it is a whole number.
  void init_x_kbdd() override;
  // One poll (see the class comment): a connection attempt at the first poll and every polls per
  // update-th poll while not connected; once connected, active() and, on input, the daemon's
  // update_startd.
  void checkKeyboard() override;

  // The setting from the text (null: POLLS_PER_UPDATE; 24 when absent, empty or not a whole
  // number), with its lines.
  void set_polls_per_update(const char* text);
  // Opens ":0", checks the screen saver extension and allocates the query's storage: connected
  // becomes 1 on success.
  void init_x_screen_saver_ext();
  // XOpenDisplay(":0") with effective uid 0; 1 when the display opened.
  int open_display();
  // Reads the idle time; true when it is below the daemon's polling interval. A failed query leaves
  // the idle time at INT_MAX and the probe not connected.
  bool active();

  // The X library's I/O error handler: the X library ends the process when it returns.
  static int x_io_error_handler(Display* display);

  // For the tests: the state the poll keeps.
  int isConnected() const { return connected; }
  int pollCounter() const { return poll_counter; }
  int pollsPerUpdate() const { return polls_per_update; }
  int idleTime() const { return idle_time; }

 private:
  void close_display();

  Display* display = nullptr;
  int screen = 0;
  Window root_window = 0;
  int connected = 0;
  int idle_time = INT_MAX;
  int poll_counter = 0;
  int polls_per_update = 24;
  XScreenSaverInfo* saver_info = nullptr;
};

#endif
