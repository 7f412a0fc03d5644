// A start daemon object configured in this process from a scratch configuration (keyword file,
// administration file, execute and communication directories), its execute machine holding a run
// policy of its own, and helpers that make jobs with steps for this machine. STARTER is the
// recording starter of starter_recorder.cpp, whose records land in the scratch directory.
#ifndef QM_STARTD_TESTS_STARTDSTEPWORLD_H
#define QM_STARTD_TESTS_STARTDSTEPWORLD_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScratchDir.h"
#include "Startd.h"
#include "StartdCpuManagers.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "StarterProcess.h"
#include "Waiting.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Job.h"
#include "qm/Process.h"
#include "qm/Runpolicy.h"
#include "qm/Stanzas.h"
#include "qm/Status.h"
#include "qm/Thread.h"

class StartdStepWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ProcessManager::start_reaper(), 0);
    for (const char* sub : {"log", "comm", "execute", "release", "records"}) {
      ASSERT_EQ(mkdir(dir_.file(sub).c_str(), 0755), 0);
    }
    keywords_["RELEASEDIR"] = dir_.file("release");
    keywords_["STARTER"] = QM_STARTER_RECORDER;
    keywords_["LOG"] = dir_.file("log");
    keywords_["STARTD_LOG"] = dir_.file("log/StartLog");
    keywords_["STARTER_LOG"] = dir_.file("log/StarterLog");
    keywords_["COMM"] = dir_.file("comm");
    keywords_["EXECUTE"] = dir_.file("execute");
    keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid";
    keywords_["MAIL"] = "file:" + dir_.file("log");
    admin_ = "[machine default]\nmax_starters = 4\nclass = small small\n";
    setenv("QM_RECORDER_DIR", dir_.file("records").c_str(), 1);
    unsetenv("QM_RECORDER_WAIT");
    Machine::_allocFcn = StartdMachine::createStartdMachine;
    Step::_allocFcn = StartdStep::createStartdStep;
  }

  // The reaper threads of the starters use the daemon object to their end.
  // A step's status to a schedd that cannot be reached is resent as long as the step is listed or
  // its files are there; as in the daemon's own shutdown, shuttingDown ends those resends at their
  // next attempt, so the queues' threads end.
  void TearDown() override {
    if (daemon_) daemon_->shuttingDown = 1;
    EXPECT_TRUE(eventually([] { return Thread::running_thread_count() == 0; }));
    daemon_.reset();
    Step::_allocFcn = nullptr;
  }

  // Makes the daemon object, runs its command line (when given) and reads the configuration as
  // config does, then gives the execute machine a run policy of its own.
  void start_daemon(std::vector<std::string> arguments = {}) {
    std::string text = "ADMIN_FILE = " + dir_.write("Qmill_admin", admin_) + "\n";
    for (const auto& entry : keywords_) text += entry.first + " = " + entry.second + "\n";
    setenv("QMILL_CONFIG", dir_.write("Qmill_config", text).c_str(), 1);
    daemon_ = std::make_unique<Startd>(1);
    if (!arguments.empty()) {
      arguments.insert(arguments.begin(), "Qmill_startd");
      std::vector<char*> argv;
      for (std::string& word : arguments) argv.push_back(word.data());
      argv.push_back(nullptr);
      daemon_->initialize(static_cast<int>(arguments.size()), argv.data());
    }
    SemaphoreConfig::p();
    daemon_->init_params();
    SemaphoreConfig::v();
    daemon_->cpuAffinity = new StartdLinuxCpuAffinity;
    machine_ = daemon_->startdMachine();
    ASSERT_NE(machine_, nullptr);
    QmConfig* found = QmConfig::get_stanza(daemon_->localHostName().chars(), 6);
    auto* stanza = dynamic_cast<QmMachineStanza*>(found);
    ASSERT_NE(stanza, nullptr);
    machine_->setCurrentRunpolicy(stanza->runpolicy().clone());
    found->rel_ref("StartdStepWorld");
  }

  QmRunpolicy& policy() { return *machine_->currentRunpolicy(); }

  // A job host.<number> with one StartdStep (host.<number>.0) that has a status on this machine.
  ContextRef<Job> make_job(int number, int job_key = -1, const char* class_name = "small", int tasks = 1,
                           Status::state_code code = Status::PENDING) {
    ContextRef<Job> job(new Job, "StartdStepWorld");
    job->setNumber(number);
    job->setScheddHost("host");
    job->submit_host = "submithost";
    job->credential()->user_name = "alice";
    auto* step = new StartdStep(0);
    step->job_key = job_key;
    step->className = class_name;
    step->initiatorCount = tasks;
    step->status = step->addMachine(machine_);
    step->status->code = code;
    job->steps()->addStep(step);
    return job;
  }

  static StartdStep* step_of(Job& job) {
    UiListCursor cursor = nullptr;
    return dynamic_cast<StartdStep*>(job.steps()->first(cursor));
  }

  // Starts a recording starter for the step that waits for signals (QM_RECORDER_WAIT) and waits
  // until it has written its record: its process id, also the step's starterPid (0 on failure).
  int start_waiting_starter(StartdStep* step) {
    setenv("QM_RECORDER_WAIT", "1", 1);
    auto* starter = new startd::StarterProcess;
    int pid = starter->exec_starter(step->id());
    if (pid <= 0) {
      delete starter;
      return 0;
    }
    step->starterPid = pid;
    return record_of(pid).empty() ? 0 : pid;
  }

  // The records the recording starter wrote, by process id.
  std::vector<std::string> record_of(int pid) {
    std::string path = dir_.file("records/record." + std::to_string(pid));
    std::vector<std::string> lines;
    if (!eventually([&] { return access(path.c_str(), F_OK) == 0; })) return lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  static std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }

  ScratchDir dir_;
  std::map<std::string, std::string> keywords_;
  std::string admin_;
  std::unique_ptr<Startd> daemon_;
  StartdMachine* machine_ = nullptr;
};

#endif
