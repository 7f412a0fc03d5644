// A scratch directory with a simulated control system's state directory in it, and the qmobsim
// command pointed at that: the world every test of the simulator and its interface starts from.
#ifndef QM_CTLSYS_TESTS_OBSIMWORLD_H
#define QM_CTLSYS_TESTS_OBSIMWORLD_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProgramRun.h"
#include "ScratchDir.h"

// A committed fixture's path.
inline std::string fixture(const std::string& name) { return std::string(QM_OBSIM_FIXTURES) + "/" + name + ".obsim"; }

class ObsimWorld {
 public:
  ObsimWorld() : state_dir_(scratch_.path() + "/state") {}
  const std::string& dir() const { return state_dir_; }
  const ScratchDir& scratch() const { return scratch_; }

  ProgramRun run(const std::vector<std::string>& words) const { return run_in(state_dir_, words); }
  ProgramRun run_in(const std::string& state_dir, const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {QM_OBSIM_PROGRAM, "--state", state_dir};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_program(scratch_, argv);
  }
  std::string dump() const {
    ProgramRun dumped = run({"dump"});
    EXPECT_EQ(dumped.code, 0) << dumped.all();
    return dumped.out;
  }
  void init(const std::string& file) const {
    ProgramRun made = run({"init", file});
    ASSERT_EQ(made.code, 0) << made.all();
  }

 private:
  ScratchDir scratch_;
  std::string state_dir_;
};

#endif
