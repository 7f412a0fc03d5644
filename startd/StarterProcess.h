// startd::StarterProcess: the start daemon's object for one starter process (the program of
// STARTER), started for a step, as a prestarted starter without a step, or in recovery mode for a
// step whose earlier starter died. The master keeps a class of the same name for the daemons it
// supervises; this one lives in namespace startd and is never linked with it.
//
// Ownership: one object per process, owned by the reaper thread of its process (starterWait),
// which deletes it once the process has ended and the starter table has been told. Lists and
// steps only point to it. An object whose start failed is not watched and stays its creator's.
//
// Locks: the exec forms and assignJobStep take the daemon's shutdown_lock while they test
// Startd::shuttingDown, start the process and count it for the shutdown, so a shutdown that has
// begun sees every counted starter. The registry of live starters (signalIfOwn) has a mutex of
// its own, taken inside no daemon lock's scope but shutdown_lock and the starter table lock.
#ifndef QM_STARTD_STARTERPROCESS_H
#define QM_STARTD_STARTERPROCESS_H

#include <string>
#include <vector>

#include "qm/Event.h"
#include "qm/Process.h"
#include "qm/String.h"

namespace startd {

class StarterProcess : public Process {
 public:
  // The fixed value of the starter's "-p" argument.
  static constexpr const char* kProtocolArgument = "132";
  // argv[0] of every starter.
  static constexpr const char* kProgramName = "Qmill_starter";

  StarterProcess();
  ~StarterProcess() override;

  // Each answers the process id, or -1 when nothing was started (the daemon shuts down, or the
  // program could not be started; the latter is logged with errno). A started starter is watched
  // by its reaper thread from then on.
  int exec_starter(const string& step_id);
  int exec_starter();
  int exec_recover_starter(const string& step_id);
  // Gives the step to this running prestarted starter: its process id, or -1 when the daemon
  // shuts down.
  int assignJobStep(const string& step_id);
  // Starts the reaper thread; when it cannot be started the daemon ends with status 1.
  void starterWait();
  static void reaper(void* object);
  // In the child: effective user 0.
  int initialize() override;
  // In the child: the program, with CHECKPOINT=yes in its environment when the checkpoint flag
  // is 1.
  int execIt() override;
  // Removes the starter's transaction socket (<comm>/.<pid>_startd_sun) when it exists.
  void deleteStarterUnixPath();

  // Sends the signal to the starter of that process id when it is a live starter of this daemon:
  // 1 (rc holds kill's answer), or 0 when no starter of this process runs here.
  static int signalIfOwn(int pid, int signo, int& rc);

  Event exitEvent;
  string stepId;
  int checkpointFlag = 0;

 private:
  enum Form { STEP_STARTER, PRESTARTED_STARTER, RECOVERY_STARTER };
  int start(Form form, const string& step_id);
  // The child's environment, made in the parent (the child allocates nothing).
  void prepare_environment();
  void register_live();
  void unregister_live();

  std::vector<std::string> environment_text_;
  std::vector<char*> environment_;
};

}  // namespace startd

#endif
