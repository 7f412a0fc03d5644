// The privilege check on a step's road: the real starter runs the built qmcheckpriv from BIN as
// the step's owner before the job starts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "StarterRunWorld.h"
#include "qm/Status.h"

namespace {

class PrivilegeCheckRun : public StarterRunWorld {
 protected:
  void SetUp() override {
    StarterRunWorld::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(QM_CHECKPRIV_PROGRAM, dir_.file("bin/qmcheckpriv").c_str()), 0);
    keywords_["BIN"] = dir_.file("bin");
    // A directory the jobs' owner may not write.
    ASSERT_EQ(mkdir(dir_.file("closed").c_str(), 0755), 0);
  }

  std::string state() { return "\nschedd received:\n" + record() + "\n" + everything() + all_starter_logs(); }
};

TEST_F(PrivilegeCheckRun, AStepWhoseOutputItsOwnerCannotWriteIsRejectedAndANormalOneRuns) {
  ASSERT_TRUE(start_schedd());
  ASSERT_TRUE(start_daemon()) << everything();

  std::vector<std::string> closed = job_options(1, "echo ran");
  auto output = std::find(closed.begin(), closed.end(), "--output");
  ASSERT_NE(output, closed.end());
  const std::string unwritable = dir_.file("closed/out.1");
  *(output + 1) = unwritable;
  ASSERT_EQ(schedd_order(closed), "answer 1") << state();
  ASSERT_TRUE(received(63, id_of(1), Status::REJECTED)) << state();
  const starter_run::Report rejected = reports_of(63, id_of(1), Status::REJECTED).back();
  EXPECT_NE(rejected.message.find(unwritable), std::string::npos) << rejected.message;
  EXPECT_NE(rejected.message.find("cannot be written by nobody"), std::string::npos) << rejected.message;
  EXPECT_FALSE(starter_run::exists(unwritable));
  EXPECT_TRUE(reports_of(63, id_of(1), Status::RUNNING).empty()) << state();

  ASSERT_EQ(start_step(2, "echo ran"), "answer 1") << state();
  ASSERT_TRUE(received(63, id_of(2), Status::COMPLETED)) << state();
  EXPECT_EQ(ScratchDir::read(job_file("out.2")), "ran\n");
}

}  // namespace
