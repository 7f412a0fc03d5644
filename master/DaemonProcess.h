// DaemonProcess: one daemon the master runs on its machine, held in the master's daemon table
// (Master::daemon_table_, by Master::daemon_index), and the kinds of daemon.
//
// Each object is the library's Process that runs the daemon's program, plus its settings (name,
// program, log, the -C and -c directories, the restart limit) and one supervising thread
// (startDaemonThread): the thread spawns the program, waits for its end, mails the obituary,
// restarts it while the restart count stays within the limit and otherwise ends the loop with a
// DaemonTermRC, which endDaemon turns into the master's shutdown.
//
// Ownership: reference counted (get_ref/rel_ref; the object deletes itself at 0). The daemon
// table holds one reference, the supervising thread another.
//
// Locks: daemon_lock guards the use of the process id, the wanted flag and the restart count; it
// is held while the child is spawned and while its death is judged, never while waiting for the
// child. The termination event is posted by the library when the child has ended and by the
// loop when it ends; it is posted at construction, so waiting on a daemon that never ran returns
// at once. Other threads wait on it (after terminateDaemon) holding no list lock.
#ifndef QM_MASTER_DAEMONPROCESS_H
#define QM_MASTER_DAEMONPROCESS_H

#include "Master.h"
#include "StartdNames.h"
#include "qm/DaemonNames.h"
#include "qm/Event.h"
#include "qm/Process.h"
#include "qm/Semaphore.h"
#include "qm/String.h"

// The result of a supervision loop.
enum DaemonTermRC { DAEMON_STOPPED = 0, DAEMON_SPAWN_FAILED = 1, DAEMON_RESTARTS_EXCEEDED = 2 };

class DaemonProcess : public Process {
 public:
  DaemonProcess();
  ~DaemonProcess() override;

  // A new object of the kind (reference count 0), or null outside 0 to 4.
  static DaemonProcess* allocateDaemonProcess(Master::daemon_index index);

  // --- Virtual operations after the library's -----------------------------------------------
  void exec_failure() override;
  // 1 when the daemon can run, -1 when its configuration is unusable (logged and recorded).
  virtual int validate();
  // Starts the child (the caller is root): its process id, or a negative value.
  virtual int spawn();
  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();
  // The settings from the master and the local machine's configuration.
  virtual void configParms();
  virtual void endDaemon(DaemonTermRC rc);

  void startDaemonThread();
  DaemonTermRC runDaemon();
  void reconfigDaemon();
  void terminateDaemon();
  void decrementRestartCount();

  // Waits for the end after terminateDaemon: after grace_ms (negative: no limit) a daemon still
  // running gets SIGKILL (logged), then the wait goes on until the termination event. The end is
  // logged: "<name>, pid = <pid>, ended with status <n> after the stop" (or "ended by signal <n>").
  void awaitTermination(int grace_ms);

  const string& daemonName() const { return name; }
  const string& programPath() const { return program; }
  const string& logPath() const { return log; }
  const string& coreDirectory() const { return directory; }
  int restartCount();
  int wanted();
  Event& terminationEvent() { return termination; }

 protected:
  // The kind's name and its program, log and directory settings.
  virtual void kindParms() = 0;
  // The program, log and directory of the local machine's daemon family (a QmDaemon).
  void machine_settings(int which);
  // The common part of validate: the program and the log.
  int validate_settings();
  // The arguments after argument 0.
  virtual void arguments(ArgList& words);

  string name;
  string program;
  string log;
  string directory = "/tmp";
  Semaphore ref_lock;
  int ref_count = 0;
  Semaphore daemon_lock;
  Event termination;
  string comm_directory;
  int restart_limit = 0;
  int wanted_flag = 1;
  int restart_count = 0;

 private:
  static void thread_body(void* self);
  // Posts the termination event (0) unless it is posted.
  void post_termination();
};

class CMProcess : public DaemonProcess {
 protected:
  void kindParms() override;
};

class ScheddProcess : public DaemonProcess {
 protected:
  void kindParms() override;
};

class StartdProcess : public DaemonProcess {
 public:
  int validate() override;
  void configParms() override;
  int drainFlag() const { return drain; }

 protected:
  void kindParms() override;
  void arguments(ArgList& words) override;

 private:
  int drain = 0;
};

class KbddProcess : public DaemonProcess {
 protected:
  void kindParms() override;
};

// Never wanted; validated and ended so that a monitor gives up without shutting the master down.
class GSmonitorProcess : public DaemonProcess {
 public:
  int validate() override;
  void endDaemon(DaemonTermRC rc) override;

 protected:
  void kindParms() override;
};

namespace master {

// The starter program as the start daemon will run it: only validated, never spawned.
class StarterProcess : public DaemonProcess {
 protected:
  void kindParms() override;
};

}  // namespace master

#endif
