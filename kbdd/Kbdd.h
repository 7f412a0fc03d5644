// Kbdd: the keyboard daemon Qmill_kbdd. It listens on nothing and serves no request: its keyboard
// timer polls the X display's idle time, and each poll that sees input within the last polling
// interval sends the start daemon one keyboard activity datagram (28) on the start daemon's Unix
// datagram socket in the communication directory.
//
// Kbdd::theKbdd points to the one daemon object from its construction on. The daemon owns its
// probe (KbddGeneric), its keyboard timer and one reference on its datagram queue.
//
// Locks, in the order they may be taken: the control lock, the configuration (SemaphoreConfig),
// the frame's effective user lock. The settings (polling frequency and interval, the probe's
// settings) are written under the configuration's write hold (config and SIGHUP) and read under a
// read hold. A poll runs on the timer's thread: it gives up the control lock around the probe's
// checkKeyboard, which gives up the configuration's read hold around each X call, so a SIGHUP
// proceeds while a poll waits for the X server, and the timer's update_interval never waits for a
// poll.
#ifndef QM_KBDD_KBDD_H
#define QM_KBDD_KBDD_H

#include "KbddGeneric.h"
#include "qm/IntervalTimer.h"
#include "qm/NetProcess.h"
#include "qm/Stanzas.h"

class MachineQueue;

// A whole-number setting: the text when one is given, else the keyword's configured value (looked up
// with param in lower case); the fallback when that is absent or empty, and also, with the line
// "Invalid "<logged name>": <text>. Using default.", when it is not a whole number.
int kbdd_setting(const char* keyword, const char* logged_name, int fallback, const char* text);

// The polling timer: every polling interval one poll, holding the control lock when it starts. Its
// action uses the daemon, whose destructor stops it first.
class KeyboardTimer : public IntervalTimer {
 public:
  int lock_needed() override { return 1; }
  // The orphan check, then the probe's checkKeyboard without the control lock.
  void IntervalAction() override;
};

class Kbdd : public QmNetProcess {
 public:
  static Kbdd* theKbdd;

  // daemon: the frame argument (main passes 1).
  explicit Kbdd(int daemon);
  // Releases the datagram queue and stops the timer.
  ~Kbdd() override;

  // --- The frame's operations, in slot order ---------------------------------------------------
  void initialize(int argc, char** argv) override;
  // The probe, the one reading of the configuration, the datagram queue and the banner.
  void config() override;
  void set_sigs() override;
  const char* netprocessService() override { return nullptr; }
  int netprocessStreamPort() override { return -1; }
  int netprocessDgramPort() override { return -1; }
  const char* myName() override;
  const char* myDebugName() override { return "kbdd_debug"; }
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  long long get_max_log_size() override;
  int get_trunc_on_open() override;
  // The frame's reading (the caller holds the configuration for writing), XAUTHORITY, the probe's
  // settings and the polling frequency.
  int init_params() override;
  void init_queues() override {}
  const char* myDCEName() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;

  // --- Frame operations beyond the slots -------------------------------------------------------
  // No listener: nothing starts beside the timer.
  void startThreads() override {}
  // Only Unix datagrams leave this daemon, and the start daemon takes their sender from the
  // kernel: no MUNGE check.
  void do_sec_setup() override {}
  int transactionOrigin() override;

  // --- The daemon's own ------------------------------------------------------------------------
  // Deletes any earlier probe and makes the Linux one.
  void init_platform();
  // polling frequency = 5, then POLLING_FREQUENCY when it is a whole number; the timer follows.
  void init_wakeup_timers();
  // The frequency from the text (null: POLLING_FREQUENCY; 5 when absent or not a whole number),
  // then the interval and the timer's period, with their lines.
  void set_polling_frequency(const char* text);
  // Queues one keyboard activity datagram to the start daemon.
  void update_startd();

  KbddGeneric* platform() { return platform_; }
  KeyboardTimer& keyboardTimer() { return keyboard_timer_; }
  MachineQueue* dgramQueue() { return dgram_queue_; }
  int pollingFrequency() const { return polling_frequency_; }
  // Milliseconds: the timer's period and the idle threshold.
  int pollingInterval() const { return polling_interval_; }

 private:
  // Runs use on this machine's stanza (nothing without one).
  template <typename Use>
  void with_local_stanza(Use use);
  // The machine stanza's settings of this daemon (the defaults without a stanza).
  QmDaemonSettings own_settings();
  void exit_on_signal(const char* name);

  MachineQueue* dgram_queue_ = nullptr;
  KbddGeneric* platform_ = nullptr;
  KeyboardTimer keyboard_timer_;
  int polling_frequency_ = 5;
  int polling_interval_ = 5000;
};

#endif
