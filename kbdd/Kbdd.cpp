// The keyboard daemon object: start-up, settings, signals, the keyboard timer and the datagram to
// the start daemon.
#include "Kbdd.h"

#include <signal.h>

#include <climits>
#include <cstdlib>

#include "StartdNames.h"
#include "XEventCommand.h"
#include "qm/CText.h"
#include "qm/Config.h"
#include "qm/DaemonNames.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/Semaphore.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TransActionHeader.h"

// Checks the keyboard at a regular interval and can queue a datagram for the start daemon on the
// local machine. config() creates the platform probe, reads the settings, which also sets the
// timer, and then opens the datagram queue. SIGHUP repeats only the reading of the settings. The
// timer action has no pointer to the daemon and finds it through this variable, which the
// constructor sets and the destructor clears.
Kbdd* Kbdd::theKbdd = nullptr;

namespace {

constexpr int kDefaultPollingFrequency = 5;

// The configuration's write hold for the one reading at start-up, as SIGHUP takes it: the caller's
// read hold given back first and taken again after.
template <typename Reading>
void with_configuration_write_hold(Reading reading) {
  // The caller must hold the read hold. It is given back first because the write hold would
  // otherwise wait for the caller's own read hold. Other threads can get in between the steps, so
  // stanza data obtained earlier should not be relied on afterwards.
  SemaphoreConfig::v();
  SemaphoreConfig::p();
  reading();
  SemaphoreConfig::v();
  SemaphoreConfig::pr();
}

}  // namespace

// --- The keyboard timer ---------------------------------------------------------------------------

void KeyboardTimer::IntervalAction() {
  Kbdd* daemon = Kbdd::theKbdd;
  if (daemon == nullptr) return;
  daemon->check_orphan();
  // Control is given up during the probe so that a slow check does not hold up the other threads,
  // and is taken back because the caller expects it on return.
  Thread::loseControl();
  if (daemon->platform() != nullptr) daemon->platform()->checkKeyboard();
  Thread::gainControl();
}

// --- The daemon object ----------------------------------------------------------------------------

Kbdd::Kbdd(int daemon) : QmNetProcess(daemon) { theKbdd = this; }

// The order matters: the timer is stopped and a running action awaited before the platform it uses
// is deleted. theKbdd is cleared only if it still names this object, so a newer daemon object
// stays registered.
Kbdd::~Kbdd() {
  keyboard_timer_.update_interval(0);
  keyboard_timer_.wait_till_inactive();
  if (dgram_queue_ != nullptr) dgram_queue_->rel_ref("Kbdd::~Kbdd");
  dgram_queue_ = nullptr;
  delete platform_;
  platform_ = nullptr;
  if (theKbdd == this) theKbdd = nullptr;
}

void Kbdd::initialize(int argc, char** argv) { QmNetProcess::initialize(argc, argv); }

void Kbdd::config() {
  // The platform must exist before the settings are read, because init_params() sets up its X side
  // only when there is one.
  init_platform();
  with_configuration_write_hold([this] { init_params(); });
  string path = commDirectory() + "/" + StartdUnixDgramFileName;
  // A repeated call gives back its reference to the earlier queue before replacing it.
  if (dgram_queue_ != nullptr) dgram_queue_->rel_ref("Kbdd::config");
  dgram_queue_ = new MachineDgramQueue(path.chars());
  dprintfx(D_ALWAYS, 0, "**************************************************\n");
  dprintfx(D_ALWAYS, 0, "***          QMILL_KBDD STARTING UP          ***\n");
  dprintfx(D_ALWAYS, 0, "**************************************************\n");
  dprintfx(D_ALWAYS, 0, "\n");
}

void Kbdd::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGHUP);
  registerSignal(SIGTERM);
  registerSignal(SIGQUIT);
  if (Thread::origin_thread != nullptr) Thread::origin_thread->handle_signal(SIGPIPE);
}

const char* Kbdd::myName() { return kbddName; }
const char* Kbdd::myDCEName() { return kbddName_DCE; }
int Kbdd::transactionOrigin() { return SENDER_KBDD; }

// Runs the function on this host's machine stanza and then gives the stanza's reference back, even
// when it has another type. Without a matching stanza the function is not called, so callers start
// from defaults, and they copy out what they need because the stanza is theirs only during the
// call.
template <typename Use>
void Kbdd::with_local_stanza(Use use) {
  QmConfig* found = QmConfig::get_stanza(localHostName().chars(), 6);
  if (auto* stanza = dynamic_cast<QmMachineStanza*>(found)) use(*stanza);
  if (found != nullptr) found->rel_ref("Kbdd::with_local_stanza");
}

QmDaemonSettings Kbdd::own_settings() {
  QmDaemonSettings settings;
  with_local_stanza([&](QmMachineStanza& stanza) { settings = stanza.daemon(QM_KBDD); });
  return settings;
}

void Kbdd::form_logfilename(string& name) { name = own_settings().log; }

string Kbdd::get_debugflags() {
  string flags = own_settings().debug;
  return flags.length() > 0 ? flags : string("D_ALWAYS");
}

long long Kbdd::get_max_log_size() { return own_settings().max_log; }
int Kbdd::get_trunc_on_open() { return own_settings().trunc_on_open; }

// The base class reads its settings first and its result is the one returned. XAUTHORITY has to be
// set before init_x_kbdd(), and without a local stanza it is set to an empty string, replacing any
// inherited value.
int Kbdd::init_params() {
  int rc = QmNetProcess::init_params();
  // The configured X authority file is the one the X library reads when it opens the display.
  string authority;
  with_local_stanza([&](QmMachineStanza& stanza) { authority = stanza.x_authority(); });
  setenv("XAUTHORITY", authority.chars(), 1);
  if (platform_ != nullptr) platform_->init_x_kbdd();
  init_wakeup_timers();
  return rc;
}

void Kbdd::init_platform() {
  delete platform_;
  platform_ = allocKbddLinux();
}

// A given text takes precedence, even an empty one, and the configuration is then not consulted. A
// missing or empty value yields the fallback silently; an invalid one, such as "abc", yields it
// with a log line.
int kbdd_setting(const char* keyword, const char* logged_name, int fallback, const char* text) {
  char* configured = text == nullptr ? param(keyword) : nullptr;
  const char* value = text != nullptr ? text : configured;
  int setting = fallback;
  if (value != nullptr && *value != '\0') {
    int invalid = 0;
    int parsed = atoi32x(value, &invalid);
    if (!invalid) {
      setting = parsed;
    } else {
      dprintfx(D_ALWAYS, 0, "Invalid \"%s\": %s. Using default.\n", logged_name, value);
    }
  }
  // Only the string from param() is freed. The caller's text is left alone, and configured is null
  // in that case.
  free(configured);
  return setting;
}

// The null text makes the configuration the source of the value.
void Kbdd::init_wakeup_timers() { set_polling_frequency(nullptr); }

void Kbdd::set_polling_frequency(const char* text) {
  polling_frequency_ = kbdd_setting("polling_frequency", "POLLING_FEQUENCY", kDefaultPollingFrequency, text);
  // Not bounded: 0 stops the timer, as the timer takes a period of 0.
  long long interval = static_cast<long long>(polling_frequency_) * 1000;
  // The product is formed in long long and then limited to int: 5 seconds give 5000, while 3000000
  // seconds would give 3000000000 and become 2147483647.
  polling_interval_ = interval > INT_MAX ? INT_MAX : interval < INT_MIN ? INT_MIN : static_cast<int>(interval);
  // Logs the period in effect after the limit, so 3000000 seconds appear as 2147483.
  dprintfx(D_ALWAYS, 0, "Set %s to %d\n", "POLLING_FREQENCY", polling_interval_ / 1000);
  keyboard_timer_.update_interval(polling_interval_);
}

void Kbdd::update_startd() {
  // The timer is set before config() creates the queue, so a call can come while there is none; it
  // is dropped.
  if (dgram_queue_ == nullptr) return;
  dgram_queue_->enQueue(new kbdd::XEventCommand, localMachine());
}

// --- Signals --------------------------------------------------------------------------------------

void Kbdd::exit_on_signal(const char* name) {
  dprintfx(D_ALWAYS, 0, "Received %s. Exiting Keybdd.\n", name);
  exit(0);
}

void Kbdd::handleSigquit() { exit_on_signal("SIGQUIT"); }
void Kbdd::handleSigint() { exit_on_signal("SIGINT"); }
void Kbdd::handleSigterm() { exit_on_signal("SIGTERM"); }

// Runs on the signal thread with the control lock and a configuration read hold; the probe and its
// connection stay.
void Kbdd::handleSighup() {
  dprintfx(D_ALWAYS, 0, "SIGHUP received: rereading config files.\n");
  // Unlike config(), this leaves the platform object and the datagram queue as they are. The timer
  // takes the new period through init_params().
  with_configuration_write_hold([this] { init_params(); });
}

// --- The keyboard activity datagram ---------------------------------------------------------------

namespace kbdd {

// No data is written before the end of the record, so the arrival of the command is itself the
// message. The status is 1 when the record was closed successfully and 0 otherwise.
void XEventCommand::do_command() { status = stream->endofrecord(1) ? 1 : 0; }

}  // namespace kbdd
