// The Linux probe: the X server on ":0" and its screen saver extension's idle time.
#include "KbddLinux.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Kbdd.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/NetProcess.h"
#include "qm/Semaphore.h"

namespace {

// The display is the console's, whatever DISPLAY says.
constexpr const char* kDisplayName = ":0";
constexpr int kDefaultPollsPerUpdate = 24;

// The configuration's lock traces, in the form of the library's traced locks.
void trace_configuration(const char* format, const char* signature) {
  if (!dprintf_flag_is_set(D_LOCKING, 0)) return;
  dprintfx(D_LOCKING, 0, format, signature, "Configuration", SemaphoreConfig::state(),
           SemaphoreConfig::shared_count());
}

// The poll's configuration read hold given up for one X call and taken back after it.
class ConfigurationGivenUp {
 public:
  explicit ConfigurationGivenUp(const char* signature) : signature_(signature) {
    SemaphoreConfig::v();
    trace_configuration("LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", signature_);
  }
  ~ConfigurationGivenUp() {
    trace_configuration("LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
                        signature_);
    SemaphoreConfig::pr();
    trace_configuration("%s : Got %s read lock.  state = %s, %d shared locks\n", signature_);
  }
  ConfigurationGivenUp(const ConfigurationGivenUp&) = delete;
  ConfigurationGivenUp& operator=(const ConfigurationGivenUp&) = delete;

 private:
  const char* signature_;
};

// A pointer's low 32 bits, for the lines that print it as eight hexadecimal digits.
unsigned int low_bits(const void* pointer) {
  return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The X library's end of the process after an I/O error (the handler has returned): status 1, as
// the X library's own end gives, through the frame's exit, which flushes the log and runs no
// static destructor under the daemon's other threads.
void end_after_io_error(Display*, void*) {
  if (QmNetProcess::theQmNetProcess != nullptr) QmNetProcess::theQmNetProcess->exit(1);
  _exit(1);
}

int polling_interval() { return Kbdd::theKbdd != nullptr ? Kbdd::theKbdd->pollingInterval() : 5000; }

}  // namespace

KbddGeneric* allocKbddLinux() { return new KbddLinux; }

KbddLinux::~KbddLinux() { close_display(); }

void KbddLinux::close_display() {
  if (saver_info != nullptr) XFree(saver_info);
  saver_info = nullptr;
  if (display != nullptr) XCloseDisplay(display);
  display = nullptr;
  connected = 0;
}

void KbddLinux::init_x_kbdd() { set_polls_per_update(nullptr); }

void KbddLinux::set_polls_per_update(const char* text) {
  polls_per_update = kbdd_setting("polls_per_update", "POLLS_PER_UPDATE", kDefaultPollsPerUpdate, text);
  dprintfx(D_ALWAYS, 0, "Set %s to %d\n", "POLLS_PER_UPDATE", polls_per_update);
}

void KbddLinux::checkKeyboard() {
  if (!connected) {
    if (poll_counter == 0) init_x_screen_saver_ext();
    // 0 and 1 alike try at every poll.
    if (++poll_counter >= polls_per_update) poll_counter = 0;
    if (!connected) return;
  }
  if (active()) {
    dprintfx(D_FULLDEBUG, 0, "Not idle\n");
    if (Kbdd::theKbdd != nullptr) Kbdd::theKbdd->update_startd();
  }
}

void KbddLinux::init_x_screen_saver_ext() {
  const char* signature = "void KbddLinux::init_x_screen_saver_ext()";
  // The connection of a failed query goes before a new one is opened.
  if (display != nullptr) {
    ConfigurationGivenUp given_up(signature);
    close_display();
  }
  XSetIOErrorHandler(x_io_error_handler);
  if (!open_display()) {
    dprintfx(D_ALWAYS, 0, "Could not open display\n");
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "Display = %08x\n", low_bits(display));
  int event_base = 0, error_base = 0;
  Bool supported;
  {
    ConfigurationGivenUp given_up(signature);
    supported = XScreenSaverQueryExtension(display, &event_base, &error_base);
  }
  if (supported) {
    dprintfx(D_FULLDEBUG, 0, "Display supports ScreenSaverExtension\n");
  } else {
    dprintfx(D_ALWAYS, 0, "Display DOES NOT supports ScreenSaverExtension\n");
  }
  {
    ConfigurationGivenUp given_up(signature);
    if (saver_info != nullptr) XFree(saver_info);
    saver_info = XScreenSaverAllocInfo();
  }
  if (saver_info == nullptr) {
    dprintfx(D_ALWAYS, 0, "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "saver_info = %08x\n", low_bits(saver_info));
  screen = DefaultScreen(display);
  root_window = RootWindow(display, screen);
  connected = 1;
}

int KbddLinux::open_display() {
  dprintfx(D_ALWAYS, 0, "Attempting to connect to X server on '%s'\n", kDisplayName);
  {
    ConfigurationGivenUp given_up("int KbddLinux::open_display()");
    NetProcess::setEuid(0);
    display = XOpenDisplay(kDisplayName);
    NetProcess::unsetEuid();
  }
  if (display == nullptr) {
    dprintfx(D_ALWAYS, 0, "Connection failed on '%s'\n", kDisplayName);
    return 0;
  }
  XSetIOErrorExitHandler(display, end_after_io_error, nullptr);
  dprintfx(D_ALWAYS, 0, "Connection completed on '%s'\n", kDisplayName);
  return 1;
}

bool KbddLinux::active() {
  idle_time = INT_MAX;
  Status answered;
  {
    ConfigurationGivenUp given_up("bool KbddLinux::active()");
    answered = XScreenSaverQueryInfo(display, root_window, saver_info);
  }
  if (answered) {
    idle_time = saver_info->idle > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(saver_info->idle);
    dprintfx(D_FULLDEBUG, 0, "screen saver idle time = %d seconds\n", idle_time / 1000);
  } else {
    std::printf("Display DOES NOT supports ScreenSaverExtension\n");
    std::fflush(stdout);
    connected = 0;
  }
  return idle_time < polling_interval();
}

// It may run inside open_display's setEuid hold, so it changes the effective uid itself rather than
// through the frame's lock; the process ends right after.
int KbddLinux::x_io_error_handler(Display*) {
  int error = errno;
  uid_t real = getuid();
  int give_up = geteuid() == 0 && real != 0;
  if (give_up && seteuid(real) != 0) give_up = 0;
  dprintfx(D_ALWAYS, 0, "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", error);
  if (give_up && seteuid(0) != 0) dprintfx(D_ALWAYS, 0, "x_io_error_handler: cannot take effective uid 0 back\n");
  return 0;
}
