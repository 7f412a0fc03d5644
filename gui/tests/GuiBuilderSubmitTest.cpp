// The builder's submit path in the test process under the private X server: the temporary job
// command file, the submit command line, its removal when the command ends, the one job list
// refresh after the last submit in flight, and the question when a setter refused a value.
#include "InProcess.h"

#include "Builder.h"

namespace {

using gui_test::RecordingInProcess;

int refreshes = 0;

class BuilderSubmit : public RecordingInProcess {
 protected:
  void SetUp() override {
    RecordingInProcess::SetUp();
    start({});
    refreshes = 0;
    submit_refresh_routine = [] { refreshes++; };
    builder_start();
    fresh_procs();
    found_errors = 0;
    setenv("PATH", (dir_.file("bin") + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    builder_dialogue_observer = nullptr;
    RecordingInProcess::TearDown();
  }
  std::string temporary(int n) const { return "/tmp/CON" + std::to_string(getpid()) + "." + std::to_string(n) + ".cmd"; }
};

TEST_F(BuilderSubmit, SubmitsTheTemporaryFileRemovesItAndRefreshesOnce) {
  // The recorder keeps a copy of what it was given, as the real command would have read it.
  recorder("qmsubmit", "cp \"$1\" '" + dir_.file("submitted.cmd") + "'\n");
  cmdSetExecutable("/bin/true");
  cmdBuildJob();
  ASSERT_TRUE(pump_until([&] { return refreshes == 1 && access(temporary(0).c_str(), F_OK) != 0; }));
  std::vector<std::vector<std::string>> ran = runs("qmsubmit");
  ASSERT_EQ(ran.size(), 1U);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"qmsubmit", temporary(0)}));
  EXPECT_NE(ScratchDir::read(dir_.file("submitted.cmd")).find("# @ executable = /bin/true\n"), std::string::npos);
  EXPECT_EQ(cmd_Pending_Submits, 0);
}

TEST_F(BuilderSubmit, TwoQuickSubmitsRefreshOnceAfterTheSecondEnds) {
  recorder("qmsubmit", "sleep 2\n");
  cmdSetExecutable("/bin/true");
  cmdBuildJob();
  cmdBuildJob();
  EXPECT_EQ(cmd_Pending_Submits, 2);
  ASSERT_TRUE(pump_until([&] { return runs("qmsubmit").size() == 2 && cmd_Pending_Submits == 0; }));
  pump();
  EXPECT_EQ(refreshes, 1);
}

TEST_F(BuilderSubmit, WithErrorsTheQuestionDecidesAndDecliningKeepsTheFile) {
  recorder("qmsubmit");
  std::vector<BuilderDialogue> asked;
  builder_dialogue_observer = [&](const BuilderDialogue& dialogue) { asked.push_back(dialogue); };
  cmdSetExecutable("/bin/true");
  cmdSetPriority("abc");
  cmdBuildJob();
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].message, "Errors occurred during creation of cmd file.  Continue submit with errors?");
  EXPECT_EQ(asked[0].confirm_label, "Continue Submit");
  pump();
  EXPECT_TRUE(runs("qmsubmit").empty());
  EXPECT_EQ(access(temporary(0).c_str(), F_OK), 0);  // declining keeps it
  asked[0].confirm();
  ASSERT_TRUE(pump_until([&] { return runs("qmsubmit").size() == 1 && refreshes == 1; }));
  EXPECT_EQ(runs("qmsubmit")[0], (std::vector<std::string>{"qmsubmit", temporary(0)}));
}

TEST_F(BuilderSubmit, TheMainWindowsSubmitNamesTheChosenCluster) {
  recorder("qmsubmit");
  std::string file = dir_.write("job.cmd", "# @ executable = /bin/true\n# @ queue\n");
  // As the cluster selection leaves them: "any", or the names each followed by a blank.
  for (const char* chosen : {"any", "c2 c3 ", static_cast<const char*>(nullptr)}) {
    free(submit_cluster);
    submit_cluster = chosen != nullptr ? strdup(chosen) : nullptr;
    cmdSubmit(file.c_str(), 0, 0);
  }
  ASSERT_TRUE(pump_until([&] { return runs("qmsubmit").size() == 3 && refreshes == 1; }));
  std::vector<std::vector<std::string>> ran = runs("qmsubmit");
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran[0], (std::vector<std::string>{"qmsubmit", "-X", "any", file}));
  EXPECT_EQ(ran[1], (std::vector<std::string>{"qmsubmit", "-X", "c2", "c3", file}));
  EXPECT_EQ(ran[2], (std::vector<std::string>{"qmsubmit", file}));
  EXPECT_EQ(access(file.c_str(), F_OK), 0);  // the user's file stays
}

}  // namespace
