// The builder's sub-windows on the running scratch cluster, whose machine has the consumable
// resources ConsumableCpus(4) ConsumableMemory(1024mb) and the classes small and big.
//
// The real program as nobody opens the builder and its Resources, Requirements and class
// windows (screenshots kept). The interface in the test process fills a job through the windows:
// the resources, a wall-clock limit, the machine requirement, the class from the class list
// (which ran qmclass and qmclass -l, and whose Details shows the class's block), a user hold;
// Submit runs qmsubmit, qmq -l shows the class, the limit and the resources, and released the
// job runs to its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "GuiWorld.h"
#include "Waiting.h"
#include "qm/ClientText.h"

// After gtest: the X headers' None macro would clash with it.
#include <Xm/ComboBox.h>
#include <Xm/List.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>

#include "Bridge.h"
#include "Builder.h"
#include "BuilderSubWindows.h"
#include "BuilderWindow.h"
#include "CmdUtil.h"
#include "GuiDriving.h"
#include "GuiState.h"
#include "JobActions.h"
#include "Runner.h"

namespace e2e {
namespace {

using gui_drive::pump;
using gui_drive::window_text;

// Counts the refreshes that follow a submit. It sits at namespace scope so that the captureless
// lambdas set as submit_refresh_routine can reach it. The first test to use it relies on the
// initial zero.
int refreshes = 0;

// Passes one byte less than the zero-filled buffer holds, so a name cut off at 255 characters
// still ends in a null.
std::string host_name() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

class GuiBuilderWindows : public GuiWorld {
 protected:
  // Both members are filled before GuiWorld::SetUp() runs, so the base set-up already finds them.
  // The machine stanza must carry this host's own name. The amounts leave room for the job below:
  // it asks for 2 of 4 CPUs, 100mb of 1024mb, and ten minutes in a class limited to one hour.
  void SetUp() override {
    admin_extra_ = "[machine " + host_name() +
                   "]\nresources = ConsumableCpus(4) ConsumableMemory(1024mb)\n"
                   "[class small]\nwall_clock_limit = 01:00:00\n[class big]\nmax_jobs = 2\n";
    classes_ = {"small", "big", "small", "big"};
    GuiWorld::SetUp();
  }
  // Keeps the order of gui_.ran(), so back() is the latest run of that tool. Comparing the whole
  // result with an exact list also fails on an extra or repeated run.
  std::vector<std::vector<std::string>> runs_of(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    for (const RanTool& run : gui_.ran()) {
      if (run.argv[0] == tool) out.push_back(run.argv);
    }
    return out;
  }
  // XmTextGetString hands out an allocated string that the caller must release with XtFree, hence
  // the copy before the free.
  static std::string text(Widget field) {
    char* value = XmTextGetString(field);
    std::string copy = value;
    XtFree(value);
    return copy;
  }
  // XmNitems gives the list's own table, so neither the table nor its strings are freed here. The
  // text made by XmStringUnparse is a new allocation and is released after copying.
  static std::vector<std::string> list_items(Widget box) {
    Widget list = XmSelectionBoxGetChild(box, XmDIALOG_LIST);
    XmStringTable table = nullptr;
    int count = 0;
    XtVaGetValues(list, XmNitems, &table, XmNitemCount, &count, nullptr);
    std::vector<std::string> texts;
    for (int i = 0; i < count; i++) {
      char* value = static_cast<char*>(
          XmStringUnparse(table[i], nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
      texts.push_back(value);
      XtFree(value);
    }
    return texts;
  }
  // Calls the box's callbacks directly, as if a button had been pressed with this item chosen:
  // XmNapplyCallback stands for Details, XmNokCallback for OK. Only value is set; the other
  // members of the structure stay zero. The string is freed once the callbacks return, so it is
  // valid only during the call.
  static void select_in(Widget box, const char* callbacks, const char* item) {
    XmSelectionBoxCallbackStruct call = {};
    call.value = XmStringCreateLocalized(const_cast<char*>(item));
    XtCallCallbacks(box, callbacks, &call);
    XmStringFree(call.value);
    pump();
  }
};

TEST_F(GuiBuilderWindows, TheRealProgramShowsTheResourcesRequirementsAndClassWindows) {
  ASSERT_TRUE(wait_ready());
  const std::string work = users_directory("builder", "nobody");
  ASSERT_FALSE(work.empty());
  ASSERT_TRUE(gui_.start_xqmill({}, "nobody"));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "message_area.textSW.text"), nullptr) << gui_.output();
  ASSERT_TRUE(choose(gui_, "job_status.menubar.File", "File_Build_Job"));
  // The builder is a shell of its own: its widget tree comes from its window.
  unsigned long builder = 0;
  // xdotool prints window ids as text and strtoul takes the first. Empty output converts to 0,
  // which keeps the polling going until the window exists.
  ASSERT_TRUE(eventually([&] {
    Ran found = run({"/usr/bin/xdotool", "search", "--name", "^Build a Job$"});
    builder = std::strtoul(found.out.c_str(), nullptr, 10);
    return builder != 0;
  })) << gui_.output();
  // Reads the widget tree anew on every poll, because windows open while it waits. The result of
  // eventually is ignored, and the last widget is tested again on return, so a timeout gives null.
  // The pointer refers to the current tree, which the next call replaces: use it before calling
  // mapped again.
  auto mapped = [&](const std::string& part, const std::string& end) {
    const GuiWidget* widget = nullptr;
    eventually([&] {
      tree = gui_.widgets_of(builder);
      widget = find_in(tree, part, end);
      return widget != nullptr && widget->mapped;
    });
    return widget != nullptr && widget->mapped ? widget : nullptr;
  };
  // Turns a null from mapped into false, so a widget that never appeared fails the assertion
  // instead of being dereferenced.
  auto click = [&](const GuiWidget* widget) { return widget != nullptr && gui_.click(*widget); };
  ASSERT_TRUE(click(mapped("fr3", "Resources"))) << gui_.output();
  ASSERT_NE(mapped("resources", "ConsumableCpus"), nullptr) << gui_.output();
  EXPECT_NE(mapped("resources", "ConsumableMemory"), nullptr);
  gui_.screenshot("resources");
  ASSERT_TRUE(click(mapped("fr3", "Requirements")));
  ASSERT_NE(mapped("requirements", "Machines"), nullptr) << gui_.output();
  gui_.screenshot("requirements");
  ASSERT_TRUE(click(mapped("fr1", "Class_Choice")));
  ASSERT_NE(mapped("class_select", "ItemsList"), nullptr) << gui_.output();
  gui_.screenshot("class-choices");
  EXPECT_EQ(runs_of("qmclass"), (std::vector<std::vector<std::string>>{{"qmclass"}, {"qmclass", "-l"}}));
  ASSERT_TRUE(gui_.close_window(gui_.window()));
  ASSERT_NE(gui_.wait_xqmill(30000), -1) << gui_.output();
}

TEST_F(GuiBuilderWindows, TheWindowsFillAJobThatRunsWithItsClassLimitAndResources) {
  ASSERT_TRUE(wait_ready());
  std::vector<std::string> words = {"xqmill"};
  // The pointers refer to the strings in words, which must therefore stay alive and unchanged
  // while argv is used. The closing null follows the convention of main and is not part of the
  // count passed to gui_startup.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Puts the wrap directory ahead of the rest of PATH, so tools the interface starts by name are
  // looked up there first.
  setenv("PATH", (path("wrap") + ":" + getenv("PATH")).c_str(), 1);
  gui_startup(static_cast<int>(words.size()), argv.data(), GuiBuild::Full);
  pump();
  // Counts the call and still does the real refresh, so the job list is updated as usual.
  submit_refresh_routine = [] {
    refreshes++;
    JobRefresh();
  };
  BuildJob(nullptr, nullptr, nullptr);
  pump();
  ASSERT_NE(job_build_window, nullptr);
  XmTextSetString(BuildExecutable->widget, const_cast<char*>("/bin/true"));

  // Resources: the machine's two, 2 and 100mb.
  Build_Resource_Requirements(XtNameToWidget(fr3, "Resources"), nullptr, nullptr);
  pump();
  ASSERT_NE(resources_window, nullptr);
  EXPECT_EQ(std::string(XtName(resources_window)), "resources");
  ASSERT_EQ(Resources_array.size(), 2u);
  ASSERT_NE(XtNameToWidget(resources_window, "*ConsumableCpus"), nullptr);
  ASSERT_NE(XtNameToWidget(resources_window, "*ConsumableMemory"), nullptr);
  // The fields follow the order of the machine's resources line: index 0 is ConsumableCpus, index
  // 1 ConsumableMemory. Saving joins them as name(value), each followed by a blank, so the
  // expected strings here and in the written file end in a space.
  XmTextSetString(Resources_array[0], const_cast<char*>("2"));
  XmTextSetString(Resources_array[1], const_cast<char*>("100mb"));
  Build_Save_Resources();
  ASSERT_EQ(BuilderProcs->resources, std::optional<std::string>("ConsumableCpus(2) ConsumableMemory(100mb) "));

  // Limits and requirements.
  Build_Limits(XtNameToWidget(fr3, "Limits"), nullptr, nullptr);
  // Entry 7 is the wall-clock limit, as the wall_clock_limit statement checked below shows. Its
  // 00:10:00 comes back from qmq as 0:10:00 (600 seconds).
  XmTextSetString(Limits_Fields[7].widget, const_cast<char*>("00:10:00"));
  Build_Requirements(XtNameToWidget(fr3, "Requirements"), nullptr, nullptr);
  const std::string machine = xq_official_host_name();
  XmTextSetString(BuildReqMachine->widget, const_cast<char*>(machine.c_str()));

  // The class list: qmclass, then qmclass -l; small and big; OK puts small into Class.
  Build_Class_Choices(XtNameToWidget(job_build_window, "*Class_Choice"), nullptr, nullptr);
  pump();
  ASSERT_NE(class_choices_box, nullptr) << window_text();
  EXPECT_EQ(runs_of("qmclass"), (std::vector<std::vector<std::string>>{{"qmclass"}, {"qmclass", "-l"}}));
  EXPECT_EQ(list_items(class_choices_box), (std::vector<std::string>{"small", "big"}));
  select_in(class_choices_box, XmNapplyCallback, "big");
  ASSERT_NE(details_window, nullptr);
  char* title = nullptr;
  XtVaGetValues(details_window, XmNtitle, &title, nullptr);
  EXPECT_STREQ(title, "Class Details");
  EXPECT_EQ(runs_of("qmclass").back(), (std::vector<std::string>{"qmclass", "-l", "big"}));
  // The returned block belongs to the caller and goes back through free_strings. The class name is
  // in its second line, index 1.
  char** block = cmdClassDetails("big");
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block[1], "                Name: big\n");
  free_strings(block);
  select_in(class_choices_box, XmNokCallback, "small");
  EXPECT_EQ(text(BuildClass->widget), "small");

  // A user hold keeps the step in the queue for qmq -l.
  XmComboBoxCallbackStruct hold = {};
  hold.reason = XmCR_SELECT;
  hold.item_or_text = XmStringCreateLocalized(const_cast<char*>("user"));
  // The shown choice and the selection callback are driven separately, so both must name the same
  // item.
  builder_combo_show(BuildHold->widget, "user");
  XtCallCallbacks(BuildHold->widget, XmNselectionCallback, &hold);
  XmStringFree(hold.item_or_text);

  // What Submit writes, written once more to a kept file by the same writer.
  press_enter();
  const std::string kept = path("kept.cmd");
  ASSERT_TRUE(cmdSaveJob(kept.c_str(), 1));
  const std::string written = ScratchDir::read(kept);
  EXPECT_NE(written.find("# @ resources = ConsumableCpus(2) ConsumableMemory(100mb) \n"), std::string::npos) << written;
  EXPECT_NE(written.find("(Machine == \"" + machine + "\")"), std::string::npos) << written;
  EXPECT_NE(written.find("# @ wall_clock_limit = 00:10:00\n"), std::string::npos) << written;
  EXPECT_NE(written.find("# @ class = small\n"), std::string::npos) << written;

  // The interface runs inside the test process, so the file name carries the test's own process
  // id: process 1234 gives /tmp/CON1234.0.cmd.
  const std::string temporary = "/tmp/CON" + std::to_string(getpid()) + ".0.cmd";
  Build_Dialogue_Submit();
  // pump() has to run inside the wait, since no other loop handles the interface's events in this
  // process. Success needs exactly one refresh and the temporary file gone.
  ASSERT_TRUE(eventually([&] {
    pump();
    return refreshes == 1 && access(temporary.c_str(), F_OK) != 0;
  }, std::chrono::seconds(60))) << window_text();
  ASSERT_EQ(runs_of("qmsubmit"), (std::vector<std::vector<std::string>>{{"qmsubmit", temporary}}));
  std::string shown = window_text();
  size_t at = shown.find("The job \"");
  ASSERT_NE(at, std::string::npos) << shown;
  // The searched text is 9 characters long, so the name starts at at + 9 and runs to the next
  // quote. With at = 20 and the quote at 35, the name is the 35 - 20 - 9 = 6 characters from 29.
  std::string job = shown.substr(at + 9, shown.find('"', at + 9) - at - 9);

  Ran long_form = tool("qmq", {"-l", job + ".0"});
  EXPECT_NE(long_form.out.find("              Class: small\n"), std::string::npos) << long_form.all();
  EXPECT_NE(long_form.out.find("Wall Clk Hard Limit: 0:10:00 (600 seconds)"), std::string::npos) << long_form.all();
  EXPECT_NE(long_form.out.find("ConsumableCpus(2)"), std::string::npos) << long_form.all();
  EXPECT_NE(long_form.out.find("ConsumableMemory(100 mb)"), std::string::npos) << long_form.all();
  // The release must come before the wait, because a step under user hold does not start. The
  // suffix .0 names the job's first step.
  Ran released = tool("qmhold", {"-r", job + ".0"});
  EXPECT_EQ(released.code(), 0) << released.all();
  ASSERT_TRUE(wait_job_gone(job)) << shown;
}

// A backfill cluster with an adapter: a parallel step through the Nodes and Network windows.
class GuiBuilderParallel : public GuiBuilderWindows {
 protected:
  // Calls GuiWorld::SetUp() and passes over the parent's SetUp, which would overwrite admin_extra_
  // with its own machine and classes. Only the helper functions are taken from the parent.
  void SetUp() override {
    use_scheduler("BACKFILL");
    admin_extra_ = "[adapter css0]\nnetwork_type = switch\n";
    GuiWorld::SetUp();
  }
};

TEST_F(GuiBuilderParallel, NodesAndNetworkWriteTheParallelStatements) {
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
  // The counter outlives a test run earlier in the same process, and the wait below needs it to
  // reach exactly 1.
  refreshes = 0;
  BuildJob(nullptr, reinterpret_cast<XtPointer>(1), nullptr);
  pump();
  ASSERT_NE(job_build_window, nullptr);
  EXPECT_TRUE(XtIsSensitive(XtNameToWidget(fr3, "Nodes")));
  EXPECT_TRUE(XtIsSensitive(XtNameToWidget(fr3, "Network")));
  XmTextSetString(BuildExecutable->widget, const_cast<char*>("/bin/true"));

  Build_Nodes(XtNameToWidget(fr3, "Nodes"), nullptr, nullptr);
  ASSERT_NE(BuildNodeModel, nullptr);
  EXPECT_TRUE(XtIsSensitive(XtParent(BuildNodeModel->widget)));
  Build_NodeModel(1);
  XmTextSetString(BuildMinNodes->widget, const_cast<char*>("1"));
  XmTextSetString(BuildTasksPerNode->widget, const_cast<char*>("2"));

  Build_Network(XtNameToWidget(fr3, "Network"), nullptr, nullptr);
  ASSERT_NE(mpi, nullptr);
  Widget toggle = XtNameToWidget(mpi, "*MPICK.button_0");
  ASSERT_NE(toggle, nullptr);
  // The last True makes Motif run the value-changed callbacks, so the builder learns of the change
  // as it would from a click. Without it only the button's look would change. The same holds for
  // the gadgets below.
  XmToggleButtonSetState(toggle, True, True);
  // css0 is the adapter defined in SetUp. Together with the three toggles and the instance count
  // it forms the network.MPI statement checked below.
  XmTextFieldSetString(XtNameToWidget(mpi, "*MPICB*Text"), const_cast<char*>("css0"));
  for (const char* entry : {"*MPI_Shared", "*MPI_US", "*MPI_Low"}) {
    XmToggleButtonGadgetSetState(XtNameToWidget(mpi, entry), True, True);
  }
  XmTextSetString(NetMpiInput[0].widget, const_cast<char*>("2"));

  EXPECT_EQ(press_enter(), 0);
  const std::string kept = path("parallel.cmd");
  ASSERT_TRUE(cmdSaveJob(kept.c_str(), 1));
  const std::string written = ScratchDir::read(kept);
  EXPECT_NE(written.find("# @ node = 1\n"), std::string::npos) << written;
  EXPECT_NE(written.find("# @ tasks_per_node = 2\n"), std::string::npos) << written;
  EXPECT_NE(written.find("# @ network.MPI = css0,shared,US,low,instances=2\n"), std::string::npos) << written;

  const std::string temporary = "/tmp/CON" + std::to_string(getpid()) + ".0.cmd";
  Build_Dialogue_Submit();
  ASSERT_TRUE(eventually([&] {
    pump();
    return refreshes == 1 && access(temporary.c_str(), F_OK) != 0;
  }, std::chrono::seconds(60))) << window_text();
  ASSERT_EQ(runs_of("qmsubmit"), (std::vector<std::vector<std::string>>{{"qmsubmit", temporary}}));
  std::string shown = window_text();
  size_t at = shown.find("The job \"");
  ASSERT_NE(at, std::string::npos) << shown;
  std::string job = shown.substr(at + 9, shown.find('"', at + 9) - at - 9);
  // Searching backwards from position 0 can match only at the start, so this checks that the job
  // name begins with the host name.
  EXPECT_EQ(job.rfind(xq_official_host_name(), 0), 0u) << job;
  // The job is cancelled rather than left to finish, so the wait below shows that it left the
  // queue, not that it ran.
  tool("qmcancel", {job});
  ASSERT_TRUE(wait_job_gone(job)) << shown;
}

}  // namespace
}  // namespace e2e
