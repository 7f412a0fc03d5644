// KbddGeneric: the keyboard daemon's probe of the machine's console, one virtual pair per platform.
//
// The daemon owns its one probe (Kbdd::init_platform makes it, the daemon's destructor deletes it).
// init_x_kbdd reads the probe's settings; it runs under the configuration's write hold (start-up and
// SIGHUP). checkKeyboard runs one poll on the keyboard timer's thread, entered with a read hold of
// the configuration and without the control lock. Both are empty in the base.
#ifndef QM_KBDD_KBDDGENERIC_H
#define QM_KBDD_KBDDGENERIC_H

class KbddGeneric {
 public:
  KbddGeneric() = default;
  KbddGeneric(const KbddGeneric&) = delete;
  KbddGeneric& operator=(const KbddGeneric&) = delete;
  virtual ~KbddGeneric() {}

  virtual void init_x_kbdd() {}
  virtual void checkKeyboard() {}
};

// The Linux probe (KbddLinux.h), new; the caller owns it.
KbddGeneric* allocKbddLinux();

#endif
