// One cm object for one test, over a configuration read from real files in a scratch directory.
#ifndef QM_CM_TESTS_CMFIXTURE_H
#define QM_CM_TESTS_CMFIXTURE_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <initializer_list>
#include <memory>
#include <string>

#include "ConfigTestSupport.h"
#include "cm.h"
#include "cmFairShare.h"
#include "qm/Cluster.h"
#include "qm/Element.h"
#include "qm/MachineTable.h"
#include "qm/Specifications.h"

// What a child that ran fn left: its exit status (-1 when it did not exit) and its standard error.
struct ChildResult {
  int status = -1;
  std::string error;
};

template <class F>
ChildResult run_in_child(F fn) {
  ChildResult result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return result;
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    fn();
    _exit(0);
  }
  close(pipe_fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.error.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

class CmTest : public ::testing::Test {
 public:
  // Moves a step to a state by the queue operations, under "Update Queues" and its write lock.
  static void move_step(cmStep* step, Step::state_code state) {
    UpdateQueuesGuard queues("test");
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    cm::thecm->dequeue_step(step);
    step->change_state(state);
    cm::thecm->enqueue_step(step);
  }

  // A step that no job owns (its id is ".<number>").
  static cmStep* make_step(int number) {
    cmStep* step = new cmStep();
    step->setNumber(number);
    return step;
  }

 protected:
  void SetUp() override { ASSERT_TRUE(install(setup_keywords(), setup_admin())); }
  // Keyword lines of the configuration SetUp installs (none by default).
  virtual std::string setup_keywords() const { return ""; }
  // Stanzas of the administration file SetUp installs (none by default).
  virtual std::string setup_admin() const { return ""; }
  // What the cm object and its configuration passes change for the whole process goes back to a
  // fresh process's, so that each case passes alone, in its program's order and under ctest:
  // the machine table (whose machines belong to this case's cm object, with their indexes and
  // their queues to this case's ports) and the fair-share figures of the configuration pass.
  void TearDown() override {
    forget_all_machines();
    cmFairShare::number_of_processors = 0;
    cmFairShare::cpu_per_share = DBL_MAX;
    central.reset();
  }

  // Reads the keyword file and the administration file, then makes the cm object.
  bool install(const std::string& keywords, const std::string& admin) {
    central.reset();
    files = std::make_unique<qm_config_test::ConfigFiles>(keywords, admin);
    std::string problem;
    bool ok = files->install(&problem);
    EXPECT_TRUE(ok) << problem;
    central = std::make_unique<cm>();
    return ok;
  }

  // Replaces the SCHEDULE_BY_RESOURCES list of the configuration in force.
  static void schedule_by(std::initializer_list<const char*> names) {
    Vector<string> list(0, 5);
    for (const char* name : names) list.insert(string(name));
    ASSERT_EQ(QmConfig::this_cluster->insert(SpecClusterScheduleByResources, Element::allocate_array(55, list)), 1);
  }

  std::unique_ptr<qm_config_test::ConfigFiles> files;
  std::unique_ptr<cm> central;
};

#endif
