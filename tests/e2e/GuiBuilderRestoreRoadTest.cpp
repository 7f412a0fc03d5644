// Job command files read back into the builder and submitted from the Submit a Job window, on the
// running scratch cluster with the classes small and big.
//
// The interface in the test process builds a two-step job, saves it, starts a new job, restores
// the file and saves it again to a byte-identical file, which qmsubmit runs to its end (both
// steps write their output). The real program as nobody opens File -> "Submit a Job...", whose
// OK on a job command file runs qmsubmit from that file's directory; the job runs (screenshots
// kept). The real program as nobody also restores a two-step file through Tools -> "Restore from
// File", shows the second step after Edit -> "Go to Next Step", and saves it again; restoring and
// saving that file once more gives the same bytes (screenshots of both steps kept).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "GuiWorld.h"
#include "Waiting.h"
#include "qm/ClientText.h"

// After gtest: the X headers' None macro would clash with it.
#include <Xm/Text.h>

#include "Bridge.h"
#include "Builder.h"
#include "BuilderRestore.h"
#include "BuilderSteps.h"
#include "BuilderWindow.h"
#include "GuiDriving.h"
#include "GuiState.h"
#include "JobActions.h"

namespace e2e {
namespace {

using gui_drive::pump;
using gui_drive::window_text;

class GuiBuilderRestore : public GuiWorld {
 protected:
  void SetUp() override {
    admin_extra_ = "[class small]\n[class big]\n";
    classes_ = {"small", "big", "small", "big"};
    GuiWorld::SetUp();
  }
  std::vector<RanTool> runs_of(const std::string& tool) const {
    std::vector<RanTool> out;
    for (const RanTool& run : gui_.ran()) {
      if (run.argv[0] == tool) out.push_back(run);
    }
    return out;
  }
  static std::string text(Widget field) {
    char* value = XmTextGetString(field);
    std::string copy = value;
    XtFree(value);
    return copy;
  }
};

TEST_F(GuiBuilderRestore, ASavedTwoStepJobRestoresSavesIdenticallyAndRuns) {
  ASSERT_TRUE(wait_ready());
  std::vector<std::string> words = {"xqmill"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  gui_startup(static_cast<int>(words.size()), argv.data(), GuiBuild::Full);
  pump();
  std::vector<BuilderDialogue> dialogues;
  builder_dialogue_observer = [&](const BuilderDialogue& dialogue) { dialogues.push_back(dialogue); };
  BuildJob(nullptr, nullptr, nullptr);
  pump();
  ASSERT_NE(job_build_window, nullptr);
  const std::string first_out = path("first.out"), second_out = path("second.out");
  XmTextSetString(BuildExecutable->widget, const_cast<char*>("/bin/echo"));
  XmTextSetString(BuildArguments->widget, const_cast<char*>("first"));
  XmTextSetString(BuildStdout->widget, const_cast<char*>(first_out.c_str()));
  XmTextSetString(BuildClass->widget, const_cast<char*>("small"));
  BuildAdd();
  XmTextSetString(BuildExecutable->widget, const_cast<char*>("/bin/echo"));
  XmTextSetString(BuildArguments->widget, const_cast<char*>("second"));
  XmTextSetString(BuildStdout->widget, const_cast<char*>(second_out.c_str()));
  XmTextSetString(BuildClass->widget, const_cast<char*>("big"));
  press_enter();
  const std::string j = path("j.cmd"), k = path("k.cmd");
  ASSERT_TRUE(cmdSaveJob(j.c_str(), 0));

  BuildNewJob();
  ASSERT_FALSE(dialogues.empty());
  EXPECT_EQ(dialogues.back().message, "The current job will not be automatically saved. Continue?");
  dialogues.back().confirm();
  EXPECT_EQ(text(BuildExecutable->widget), "");
  read_input_file(j.c_str());
  EXPECT_NE(window_text().find("Setting Job Builder fields from " + j + "."), std::string::npos) << window_text();
  BuildNum();
  EXPECT_EQ(dialogues.back().message, "Currently displaying Step # 1");
  EXPECT_EQ(text(BuildArguments->widget), "first");
  BuildNext();
  EXPECT_EQ(text(BuildArguments->widget), "second");
  EXPECT_EQ(text(BuildClass->widget), "big");
  ASSERT_TRUE(cmdSaveJob(k.c_str(), 0));
  const std::string written = ScratchDir::read(j);
  EXPECT_EQ(ScratchDir::read(k), written);
  EXPECT_NE(written.find("# @ class = big\n"), std::string::npos) << written;
  builder_dialogue_observer = nullptr;

  Ran ran;
  std::string job = submit(k, ran);
  ASSERT_FALSE(job.empty()) << ran.all();
  ASSERT_TRUE(wait_job_gone(job));
  EXPECT_TRUE(eventually([&] { return ScratchDir::read(first_out) == "first\n" && ScratchDir::read(second_out) == "second\n"; }))
      << ScratchDir::read(first_out) << "|" << ScratchDir::read(second_out);
}

TEST_F(GuiBuilderRestore, TheRealProgramSubmitsAFileFromTheSubmitAJobWindow) {
  ASSERT_TRUE(wait_ready());
  const std::string work = users_directory("jobs", "nobody");
  ASSERT_FALSE(work.empty());
  const std::string job_file = work + "/j.cmd";
  {
    FILE* file = fopen(job_file.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fprintf(file, "# @ executable = /bin/echo\n# @ arguments = submitted\n# @ output = %s/out\n# @ class = small\n"
                  "# @ queue\n", work.c_str());
    fclose(file);
    ASSERT_EQ(chmod(job_file.c_str(), 0644), 0);
  }
  ASSERT_TRUE(gui_.start_xqmill({}, "nobody"));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "message_area.textSW.text"), nullptr) << gui_.output();
  ASSERT_TRUE(choose(gui_, "job_status.menubar.File", "File_Submit_Job"));
  unsigned long window = 0;
  ASSERT_TRUE(eventually([&] {
    Ran found = run({"/usr/bin/xdotool", "search", "--name", "^Submit a Job$"});
    window = std::strtoul(found.out.c_str(), nullptr, 10);
    return window != 0;
  })) << gui_.output();
  const GuiWidget* field = nullptr;
  ASSERT_TRUE(eventually([&] {
    tree = gui_.widgets_of(window);
    field = find_in(tree, "submit", "Text");
    return field != nullptr && field->mapped && find_in(tree, "submit", "Edit") != nullptr &&
           find_in(tree, "submit", "Shell") != nullptr;
  })) << gui_.output();
  gui_.screenshot("submit-a-job");
  // The field shows the working directory (the scratch folder, which holds jobs/): a click past
  // its end puts the cursor there, and the rest of the name is typed.
  ASSERT_EQ(work, path("jobs"));
  GuiWidget end = *field;
  end.x = field->x + field->width - 14;
  end.width = 4;
  ASSERT_TRUE(gui_.click(end));
  ASSERT_TRUE(gui_.type("jobs/j.cmd"));
  ASSERT_TRUE(gui_.key("Return"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmsubmit").size() == 1; })) << gui_.output();
  RanTool submitted = runs_of("qmsubmit")[0];
  EXPECT_EQ(submitted.argv, (std::vector<std::string>{"qmsubmit", job_file}));
  EXPECT_EQ(submitted.directory, work);
  EXPECT_TRUE(eventually([&] { return ScratchDir::read(work + "/out") == "submitted\n"; },
                         std::chrono::seconds(120)))
      << gui_.output();
  gui_.screenshot("submitted");
  ASSERT_TRUE(gui_.close_window(gui_.window()));
  ASSERT_NE(gui_.wait_xqmill(30000), -1) << gui_.output();
}

TEST_F(GuiBuilderRestore, TheRealProgramRestoresAFileAndSavesItAgain) {
  ASSERT_TRUE(wait_ready());
  const std::string work = users_directory("restore", "nobody");
  ASSERT_FALSE(work.empty());
  const std::string j = work + "/j.cmd", k = work + "/k.cmd", l = work + "/l.cmd";
  {
    FILE* file = fopen(j.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fprintf(file, "# @ job_name = pair\n# @ executable = /bin/echo\n# @ arguments = first\n# @ class = small\n"
                  "# @ queue\n# @ executable = /bin/true\n# @ class = big\n# @ queue\n");
    fclose(file);
    ASSERT_EQ(chmod(j.c_str(), 0644), 0);
  }
  ASSERT_TRUE(gui_.start_xqmill({}, "nobody"));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "message_area.textSW.text"), nullptr) << gui_.output();
  ASSERT_TRUE(choose(gui_, "job_status.menubar.File", "File_Build_Job"));
  unsigned long builder = 0;
  ASSERT_TRUE(eventually([&] {
    Ran found = run({"/usr/bin/xdotool", "search", "--name", "^Build a Job$"});
    builder = std::strtoul(found.out.c_str(), nullptr, 10);
    return builder != 0;
  })) << gui_.output();
  auto mapped = [&](const std::string& part, const std::string& end) {
    const GuiWidget* widget = nullptr;
    eventually([&] {
      tree = gui_.widgets_of(builder);
      widget = find_in(tree, part, end);
      return widget != nullptr && widget->mapped;
    });
    return widget != nullptr && widget->mapped ? *widget : GuiWidget{};
  };
  // A builder menu item, then the file prompt answered with the path.
  auto through_prompt = [&](const std::string& menu, const std::string& item, const std::string& file) {
    if (!menu.empty()) {
      GuiWidget cascade = mapped("menubar", menu);
      if (cascade.path.empty() || !gui_.click(cascade)) return false;
      GuiWidget entry = mapped("", item);
      if (entry.path.empty() || !gui_.click(entry)) return false;
    } else {
      GuiWidget button = mapped("", item);
      if (button.path.empty() || !gui_.click(button)) return false;
    }
    GuiWidget field = mapped("prompt", "Text");
    if (field.path.empty() || !gui_.click(field) || !gui_.key("ctrl+slash")) return false;
    return gui_.type(file) && gui_.key("Return");
  };
  ASSERT_TRUE(through_prompt("Tools", "Tools_Restore", j)) << gui_.output();
  GuiWidget executable = mapped("fr1", "Executable");
  ASSERT_FALSE(executable.path.empty()) << gui_.output();
  gui_.screenshot("restored-step-1");
  ASSERT_TRUE(through_prompt("", "Save", k)) << gui_.output();
  ASSERT_TRUE(eventually([&] { return !ScratchDir::read(k).empty(); })) << gui_.output();
  GuiWidget edit = mapped("menubar", "Edit");
  ASSERT_TRUE(gui_.click(edit));
  GuiWidget next = mapped("", "Edit_Next");
  ASSERT_TRUE(gui_.click(next));
  gui_.screenshot("restored-step-2");
  ASSERT_TRUE(through_prompt("Tools", "Tools_Restore", k)) << gui_.output();
  ASSERT_TRUE(through_prompt("", "Save", l)) << gui_.output();
  ASSERT_TRUE(eventually([&] { return !ScratchDir::read(l).empty(); })) << gui_.output();
  const std::string saved = ScratchDir::read(k);
  EXPECT_EQ(ScratchDir::read(l), saved);
  EXPECT_NE(saved.find("# @ job_name = pair\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("# @ executable = /bin/true\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("# @ class = big\n"), std::string::npos) << saved;
  ASSERT_TRUE(gui_.close_window(gui_.window()));
  ASSERT_NE(gui_.wait_xqmill(30000), -1) << gui_.output();
}

}  // namespace
}  // namespace e2e
