// "Build a Job" on the running scratch cluster: the real program as nobody opens the builder from
// its File menu and logs which keywords the scheduler does not support; the interface in the test
// process shows the defaults, and the executable typed with Return and Submit run qmsubmit on the
// builder's temporary file, the job runs to its end, the file is gone and the list refreshed once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "GuiWorld.h"
#include "Waiting.h"
#include "qm/ClientText.h"

// After gtest: the X headers' None macro would clash with it.
#include <Xm/Text.h>

#include "Bridge.h"
#include "Builder.h"
#include "BuilderWindow.h"
#include "GuiDriving.h"
#include "GuiState.h"
#include "JobActions.h"

namespace e2e {
namespace {

using gui_drive::pump;
using gui_drive::window_text;

int refreshes = 0;

class GuiBuilder : public GuiWorld {
 protected:
  std::vector<std::vector<std::string>> runs_of(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    for (const RanTool& run : gui_.ran()) {
      if (run.argv[0] == tool) out.push_back(run.argv);
    }
    return out;
  }
  static std::string text(BuildField* row) {
    char* value = XmTextGetString(row->widget);
    std::string copy = value;
    XtFree(value);
    return copy;
  }
};

const char kKeywords[] =
    "The QM_DEFAULT scheduler is in use, so the following job cmd file keywords are not supported:\n"
    "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry.";

TEST_F(GuiBuilder, TheRealProgramOpensTheBuilderFromTheFileMenu) {
  ASSERT_TRUE(wait_ready());
  const std::string work = users_directory("builder", "nobody");
  ASSERT_FALSE(work.empty());
  const std::string log = work + "/xq.log";
  ASSERT_TRUE(gui_.start_xqmill({"-logging", "-logfile", log}, "nobody"));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "message_area.textSW.text"), nullptr) << gui_.output();
  ASSERT_TRUE(choose(gui_, "job_status.menubar.File", "File_Build_Job"));
  ASSERT_TRUE(eventually([&] { return ScratchDir::read(log).find(kKeywords) != std::string::npos; }))
      << ScratchDir::read(log) << gui_.output();
  ASSERT_TRUE(eventually([&] { return gui_.window_facts("Xqmill").window != 0; }));
  gui_.screenshot("build-a-job");
  ASSERT_TRUE(gui_.close_window(gui_.window()));
  ASSERT_NE(gui_.wait_xqmill(30000), -1) << gui_.output();
}

TEST_F(GuiBuilder, DefaultsThenTheExecutableAndSubmitRunTheJob) {
  ASSERT_TRUE(wait_ready());
  std::vector<std::string> words = {"xqmill"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  setenv("PATH", (path("wrap") + ":" + getenv("PATH")).c_str(), 1);
  gui_startup(static_cast<int>(words.size()), argv.data(), GuiBuild::Full);
  pump();
  submit_refresh_routine = [] {
    refreshes++;
    JobRefresh();
  };

  BuildJob(nullptr, nullptr, nullptr);
  pump();
  ASSERT_NE(job_build_window, nullptr);
  EXPECT_NE(window_text().find(kKeywords), std::string::npos) << window_text();
  EXPECT_EQ(text(BuildStdin), "/dev/null");
  EXPECT_EQ(text(BuildStdout), "/dev/null");
  EXPECT_EQ(text(BuildStderr), "/dev/null");
  char* here = get_real_cwd("", MyUserName);
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(text(BuildWorkdir), here);
  free(here);
  EXPECT_EQ(text(BuildNotifyUser), std::string(MyUserName) + "@" + xq_official_host_name());

  // Typed, then Return: the field's activation stores it.
  XmTextSetString(BuildExecutable->widget, const_cast<char*>("/bin/true"));
  XEvent event = {};
  event.xkey.type = KeyPress;
  event.xkey.display = XtDisplay(BuildExecutable->widget);
  event.xkey.window = XtWindow(BuildExecutable->widget);
  XtCallActionProc(BuildExecutable->widget, "activate", &event, nullptr, 0);
  ASSERT_EQ(BuilderProcs->executable, "/bin/true");

  const std::string temporary = "/tmp/CON" + std::to_string(getpid()) + ".0.cmd";
  Build_Dialogue_Submit();
  ASSERT_TRUE(eventually([&] {
    pump();
    return refreshes == 1 && access(temporary.c_str(), F_OK) != 0;
  }, std::chrono::seconds(60)));
  ASSERT_EQ(runs_of("qmsubmit"), (std::vector<std::vector<std::string>>{{"qmsubmit", temporary}}));
  std::string shown = window_text();
  size_t at = shown.find("The job \"");
  ASSERT_NE(at, std::string::npos) << shown;
  std::string job = shown.substr(at + 9, shown.find('"', at + 9) - at - 9);
  ASSERT_TRUE(wait_job_gone(job)) << shown;
  pump();
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace e2e
