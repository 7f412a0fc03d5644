// A start daemon object read from a scratch configuration in the benchmark's process (max_starters
// 1024 on this machine), whose starter table the benchmarks fill with listed steps; shared by the
// starter table's lookup and usage benchmarks.
#ifndef QM_BENCH_STARTDTABLEWORLD_H
#define QM_BENCH_STARTDTABLEWORLD_H

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "Startd.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "StarterTable.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Job.h"
#include "qm/Runpolicy.h"
#include "qm/Stanzas.h"
#include "qm/Status.h"

constexpr int kMostSteps = 1024;

// A daemon object read from a scratch configuration (max_starters 1024 on this machine) and its
// machine's run policy, as the daemon's config leaves them.
class TableWorld {
 public:
  explicit TableWorld(const ScratchDir& dir) : dir_(dir) {
    for (const char* sub : {"log", "comm", "execute", "release"}) mkdir(dir_.file(sub).c_str(), 0755);
    std::string text = "ADMIN_FILE = " +
                       dir_.write("Qmill_admin", "[machine default]\nmax_starters = " +
                                                     std::to_string(kMostSteps) + "\nclass = small\n") +
                       "\n";
    text += "RELEASEDIR = " + dir_.file("release") + "\nSTARTER = /bin/true\nLOG = " + dir_.file("log") +
            "\nCOMM = " + dir_.file("comm") + "\nEXECUTE = " + dir_.file("execute") +
            "\nCENTRAL_MANAGER_LIST = otherhost.invalid\n";
    setenv("QMILL_CONFIG", dir_.write("Qmill_config", text).c_str(), 1);
    Machine::_allocFcn = StartdMachine::createStartdMachine;
    Step::_allocFcn = StartdStep::createStartdStep;
    daemon_ = std::make_unique<Startd>(1);
    SemaphoreConfig::p();
    daemon_->init_params();
    SemaphoreConfig::v();
    machine_ = daemon_->startdMachine();
    QmConfig* found = QmConfig::get_stanza(daemon_->localHostName().chars(), 6);
    if (auto* stanza = dynamic_cast<QmMachineStanza*>(found)) {
      machine_->setCurrentRunpolicy(stanza->runpolicy().clone());
    }
    if (found != nullptr) found->rel_ref("StartdTableBench");
  }

  // Lists steps until the table holds count of them: step bench.<n>.0 with starter pid 100000 + n.
  // The table only grows (a step taken off would have its files cleaned up, which is not measured
  // here), so the cases run from the smallest table to the largest.
  void grow_to(int count) {
    while (table().count() < count) {
      int number = static_cast<int>(jobs_.size()) + 1;
      ContextRef<Job> job(new Job, "StartdTableBench");
      job->setNumber(number);
      job->setScheddHost("bench");
      job->credential()->user_name = "nobody";
      auto* step = new StartdStep(0);
      step->className = "small";
      step->initiatorCount = 1;
      step->status = step->addMachine(machine_);
      step->status->code = Status::PENDING;
      step->starterPid = 100000 + number;
      job->steps()->addStep(step);
      if (table().addEntry(step) != 1) return;
      ids_.push_back(step->id());
      pids_.push_back(step->starterPid);
      jobs_.push_back(std::move(job));
    }
  }

  StarterTable& table() { return daemon_->starterTable; }
  const std::vector<string>& ids() const { return ids_; }
  const std::vector<int>& pids() const { return pids_; }

 private:
  const ScratchDir& dir_;
  std::unique_ptr<Startd> daemon_;
  StartdMachine* machine_ = nullptr;
  std::vector<ContextRef<Job>> jobs_;
  std::vector<string> ids_;
  std::vector<int> pids_;
};

// One world for every case (one daemon object per process); each case grows its table.
inline TableWorld& world() {
  // The scratch directory goes at exit; the daemon object with its listed steps is never taken
  // apart (that would clean up each step's files).
  static ScratchDir dir;
  static TableWorld* instance = new TableWorld(dir);
  return *instance;
}

#endif
