// The builder's main window in the test process under the private X server: its rows, radio
// boxes and buttons, the defaults it shows, a step shown and committed again, Clear, the combo
// boxes' lists and selections, Save with its name and overwrite question, and Submit.
//
// The builder is built once for the process and its widgets belong to the server the test
// started, so the whole window is walked through in one test, section by section.
// The library before the X headers, whose macros would clash with it.
#include "qm/ClientText.h"

#include "InProcess.h"

#include <Xm/ComboBox.h>
#include <Xm/List.h>
#include <Xm/ToggleBG.h>
#include <sys/utsname.h>

#include "Bridge.h"
#include "Builder.h"
#include "BuilderWindow.h"

namespace {

using gui_test::RecordingInProcess;

// Counts calls to submit_refresh_routine. The lambda that raises it captures nothing, so the count
// has to live outside the fixture object.
int refreshes = 0;

class BuilderWindow : public RecordingInProcess {
 protected:
  // The base fixture is set up first, and QM_DEFAULT is put in the keywords before start(),
  // because the window's notice about unsupported keywords depends on that scheduler type. The
  // counter goes back to zero after start(), so the test counts from a known point.
  void SetUp() override {
    RecordingInProcess::SetUp();
    keywords_["SCHEDULER_TYPE"] = "QM_DEFAULT";
    start({});
    refreshes = 0;
    submit_refresh_routine = [] { refreshes++; };
    setenv("PATH", (dir_.file("bin") + ":" + saved_path_).c_str(), 1);
  }
  // The observers installed by the test capture local vectors by reference. A failed ASSERT leaves
  // the test before its own reset is reached, so the observer is dropped here as well, before it
  // could write to a vector that is gone.
  void TearDown() override {
    builder_dialogue_observer = nullptr;
    RecordingInProcess::TearDown();
  }
  // The text a row shows. A row that was not built gives "<no row>", so a comparison fails with a
  // readable message instead of crashing on a null widget. Combo boxes are told apart by the
  // address of their class pointer, which is what the row stores; the other rows are read as Text
  // widgets.
  static std::string text(BuildField* row) {
    if (row == nullptr || row->widget == nullptr) return "<no row>";
    if (row->widget_class == &xmComboBoxWidgetClass) return builder_combo_text(row->widget);
    char* value = XmTextGetString(row->widget);
    std::string copy = value;
    XtFree(value);
    return copy;
  }
  static bool window_text_contains(const std::string& part) {
    return gui_drive::window_text().find(part) != std::string::npos;
  }
  // The builder's file prompt (over the builder's own shell).
  static Widget prompt() { return XtNameToWidget(job_build_window, "*prompt"); }
  static std::string prompt_value() {
    if (prompt() == nullptr) return "<none>";
    char* value = XmTextFieldGetString(XmSelectionBoxGetChild(prompt(), XmDIALOG_TEXT));
    std::string copy = value;
    XtFree(value);
    return copy;
  }
  static bool answer_prompt(const std::string& answer) { return gui_drive::answer_prompt(prompt(), answer); }
  static void type(BuildField* row, const char* value) { XmTextSetString(row->widget, const_cast<char*>(value)); }
  // The leading "*" finds the toggle at any depth. A missing toggle counts as off, so only a true
  // result also shows that the toggle exists.
  static bool on(const char* entry) {
    Widget toggle = XtNameToWidget(job_build_window, (std::string("*") + entry).c_str());
    return toggle != nullptr && XmToggleButtonGadgetGetState(toggle);
  }
  // A user's choice in a combo box: the selection callbacks with the item's text and position.
  static void choose(BuildField* row, const char* item, int position) {
    // The callbacks are called directly, so the widget's own selection is not moved; tests using
    // this check the step in BuilderProcs and not the text shown. Positions count from zero:
    // "system" is 1 in the list user, system, usersys. The callbacks have returned by the time
    // XtCallCallbacks does, so the string can be freed right after.
    XmComboBoxCallbackStruct choice = {};
    choice.reason = XmCR_SELECT;
    choice.item_or_text = XmStringCreateLocalized(const_cast<char*>(item));
    choice.item_position = position;
    XtCallCallbacks(row->widget, XmNselectionCallback, &choice);
    XmStringFree(choice.item_or_text);
  }
  static std::vector<std::string> items(BuildField* row) {
    XmStringTable table = nullptr;
    int count = 0;
    XtVaGetValues(row->widget, XmNitems, &table, XmNitemCount, &count, nullptr);
    std::vector<std::string> texts;
    for (int i = 0; i < count; i++) {
      // XmStringUnparse allocates each string, so each is freed once copied. The table itself is
      // not freed here.
      char* value = static_cast<char*>(
          XmStringUnparse(table[i], nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
      texts.push_back(value);
      XtFree(value);
    }
    return texts;
  }
  // The expected name of the n-th temporary command file. The builder runs inside the test
  // process, so getpid() is its process id too: process 4321 and n = 0 give /tmp/CON4321.0.cmd.
  std::string temporary(int n) const {
    return "/tmp/CON" + std::to_string(getpid()) + "." + std::to_string(n) + ".cmd";
  }
};

// The sections depend on their order, since each starts from the step, the widgets and the counter
// the one before left. A failed ASSERT ends the whole walk, while a failed EXPECT lets it go on;
// the SCOPED_TRACE text tells which section failed.
TEST_F(BuilderWindow, TheMainWindowFromOpeningToSubmit) {
  BuildJob(nullptr, nullptr, nullptr);
  pump();
  ASSERT_NE(job_build_window, nullptr);
  EXPECT_EQ(std::string(XtName(job_build_window)), "builder");
  char* title = nullptr;
  XtVaGetValues(job_build_window, XmNtitle, &title, nullptr);
  EXPECT_STREQ(title, "Build a Job");
  EXPECT_TRUE(window_text_contains("The QM_DEFAULT scheduler is in use, so the following job cmd file keywords are "
                                   "not supported:\n\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry.\n"))
      << gui_drive::window_text();

  {
    SCOPED_TRACE("rows, radio boxes and buttons");
    int rows = 0;
    // The table ends at the entry with a null name. Entries whose widget was not created are
    // passed over, so the sum is the number of rows really built.
    for (BuildField* row = Basic_Job_Information; row->name != nullptr; row++) rows += row->widget != nullptr;
    EXPECT_EQ(rows, 25);  // a single cluster: no cluster file rows
    EXPECT_EQ(BuildClusterInput, nullptr);
    EXPECT_EQ(BuildClusterOutput, nullptr);
    Widget label = XtNameToWidget(job_build_window, "*fr1*Workdir");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(gui_drive::string_resource(label, XmNlabelString), "Initialdir");
    // A serial step without checkpointing: the windows of parallel, checkpointed and Orbis steps
    // wait; the others are live.
    for (const char* name : {"Nodes", "Network", "Requirements", "Resources", "Preferences", "Limits", "Ckpt",
                             "Orbis"}) {
      // With no leading "*", the name must be that of a direct child of fr3.
      Widget button = XtNameToWidget(fr3, name);
      ASSERT_NE(button, nullptr) << name;
      bool live = strcmp(name, "Requirements") == 0 || strcmp(name, "Resources") == 0 ||
                  strcmp(name, "Preferences") == 0 || strcmp(name, "Limits") == 0;
      EXPECT_EQ(XtIsSensitive(button), live) << name;
    }
    EXPECT_NE(XtNameToWidget(job_build_window, "*Edit_Clear"), nullptr);
    EXPECT_NE(XtNameToWidget(job_build_window, "*Edit_Defaults"), nullptr);
    EXPECT_NE(XtNameToWidget(job_build_window, "*Help_Builder"), nullptr);
    EXPECT_TRUE(on("JobType_Serial"));
    EXPECT_TRUE(on("Notify_Complete"));
    EXPECT_TRUE(on("Restart_no"));
    EXPECT_TRUE(on("Checkpoint_no"));
    EXPECT_FALSE(on("SameNodes_no") || on("SameNodes_yes"));
  }

  {
    SCOPED_TRACE("defaults");
    EXPECT_EQ(text(BuildStdin), "/dev/null");
    EXPECT_EQ(text(BuildStdout), "/dev/null");
    EXPECT_EQ(text(BuildStderr), "/dev/null");
    // The expected directory comes from the builder's own helper, which returns memory the caller
    // must free.
    char* here = get_real_cwd("", MyUserName);
    ASSERT_NE(here, nullptr);
    EXPECT_EQ(text(BuildWorkdir), here);
    free(here);
    EXPECT_EQ(text(BuildNotifyUser), std::string(MyUserName) + "@" + xq_official_host_name());
    ASSERT_TRUE(BuilderProcs->req[PART_ARCH].has_value());
    struct utsname machine;
    // The expected architecture and system are asked of the host, so the check holds on whatever
    // machine runs the test.
    uname(&machine);
    EXPECT_EQ(*BuilderProcs->req[PART_ARCH], machine.machine);
    EXPECT_EQ(*BuilderProcs->req[PART_OPSYS], machine.sysname);
    EXPECT_EQ(BuilderProcs->notification, 1);
  }

  {
    SCOPED_TRACE("choice lists and selections");
    // The single blank is the choice that unsets the field. It stands last for Hold and NodeUsage
    // and first in the other fixed lists, so positions cannot be carried over from one list to
    // another.
    EXPECT_EQ(items(BuildHold), (std::vector<std::string>{"user", "system", "usersys", " "}));
    EXPECT_EQ(items(BuildLargePage), (std::vector<std::string>{" ", "Yes", "Mandatory", "No"}));
    EXPECT_EQ(items(BuildNodeUsage), (std::vector<std::string>{"shared", "not_shared", "slice_not_shared", " "}));
    EXPECT_EQ(items(BuildBulkXfer), (std::vector<std::string>{" ", "yes", "no"}));
    EXPECT_EQ(items(BuildCopyEnv), (std::vector<std::string>{" ", "all", "master"}));
    EXPECT_EQ(items(BuildRset), (std::vector<std::string>{" ", "rset_mcm_affinity", "rset_consumable_cpus"}));
    EXPECT_EQ(items(BuildGroup), builder_info.group_choices);
    choose(BuildHold, "system", 1);
    EXPECT_EQ(BuilderProcs->hold, "system");
    // Choosing the blank empties the optional instead of storing a space.
    choose(BuildHold, " ", 3);
    EXPECT_FALSE(BuilderProcs->hold.has_value());
    choose(BuildLargePage, "Mandatory", 2);
    EXPECT_EQ(BuilderProcs->large_page, 2);
    choose(BuildCopyEnv, "master", 2);
    EXPECT_EQ(BuilderProcs->env_copy, "master");
    std::vector<BuilderDialogue> shown;
    builder_dialogue_observer = [&](const BuilderDialogue& dialogue) { shown.push_back(dialogue); };
    // Position 0 is "shared" in this list, yet node_usage stays unset: the item's text decides,
    // not its position.
    choose(BuildNodeUsage, "bogus", 0);
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].message, "4076-007 Not a valid selection.  Field is not set.");
    EXPECT_FALSE(BuilderProcs->node_usage.has_value());
    builder_dialogue_observer = nullptr;
  }

  {
    SCOPED_TRACE("a step shown and committed again");
    // The values go straight into the step, past the widgets, so the rows can show them only if
    // Set_Fields carries them over.
    BuilderProcs->user_priority = 7;
    BuilderProcs->large_page = 2;
    BuilderProcs->hold = "usersys";
    BuilderProcs->env_copy = "all";
    BuilderProcs->rset = "rset_consumable_cpus";
    // Two words are stored, but the row is expected to show only the first, "acct1".
    BuilderProcs->account.number = "acct1 second";
    BuilderProcs->restart = "YES";
    BuilderProcs->notification = 3;
    BuilderProcs->executable = "/bin/echo";
    int calls_before = refreshes;
    Set_Fields();
    EXPECT_EQ(text(BuildPriority), "7");
    EXPECT_EQ(text(BuildLargePage), "Mandatory");
    EXPECT_EQ(text(BuildHold), "usersys");
    EXPECT_EQ(text(BuildAccountNo), "acct1");
    EXPECT_EQ(text(BuildRset), "rset_consumable_cpus");
    EXPECT_TRUE(on("Restart_yes"));
    EXPECT_TRUE(on("Notify_Never"));
    EXPECT_FALSE(on("Notify_Complete"));
    // The commit that ends the showing keeps every value.
    EXPECT_EQ(BuilderProcs->user_priority, 7);
    EXPECT_EQ(BuilderProcs->large_page, 2);
    EXPECT_EQ(BuilderProcs->hold, "usersys");
    EXPECT_EQ(BuilderProcs->env_copy, "all");
    EXPECT_EQ(BuilderProcs->rset, "rset_consumable_cpus");
    EXPECT_EQ(BuilderProcs->executable, "/bin/echo");
    EXPECT_EQ(BuilderProcs->notification, 3);  // set_toggles calls no setter
    EXPECT_EQ(refreshes, calls_before);
  }

  {
    SCOPED_TRACE("clear keeps the job type");
    // Only the step is changed here, not the toggle, so the Parallel button found set below was
    // set by Clear.
    BuilderProcs->job_type = 1;
    Build_Dialogue_Clear();
    EXPECT_EQ(text(BuildExecutable), "");
    EXPECT_EQ(text(BuildHold), " ");
    EXPECT_FALSE(BuilderProcs->executable.has_value());
    // -1 stands for no priority, where the section before left 7.
    EXPECT_EQ(BuilderProcs->user_priority, -1);
    EXPECT_EQ(BuilderProcs->job_type, 1);
    EXPECT_TRUE(on("JobType_Parallel"));
    EXPECT_EQ(BuilderProcs->notification, 1);
    EXPECT_TRUE(on("Notify_Complete"));
    // Back to a serial step with the defaults filled in, which the next section needs: it expects
    // the offered file name and the /dev/null input line in the saved file.
    Build_JobType(0);
    Build_Dialogue_Defaults();
  }

  {
    SCOPED_TRACE("save: the offered name, the question before overwriting");
    std::string program = dir_.file("prog");
    type(BuildExecutable, program.c_str());
    // A parallel step offers no name; closing the prompt writes nothing.
    Build_JobType(1);
    Build_Dialogue_Save();
    pump();
    EXPECT_EQ(prompt_value().find("prog"), std::string::npos);  // the file box's directory only
    // The prompt's parent is destroyed with it, so that nothing of the dialogue stays behind and
    // the next prompt() finds the new one.
    XtDestroyWidget(XtParent(prompt()));  // closed without OK
    pump();
    // No name is kept until a save has gone through; after the first one below, keep_fileid holds
    // the full path.
    EXPECT_EQ(keep_fileid, nullptr);
    EXPECT_NE(access((program + ".cmd").c_str(), F_OK), 0);
    Build_JobType(0);
    Build_Dialogue_Save();
    pump();
    EXPECT_EQ(prompt_value(), program + ".cmd");
    ASSERT_TRUE(answer_prompt(program + ".cmd"));
    std::string saved = ScratchDir::read(program + ".cmd");
    EXPECT_NE(saved.find("# @ executable = " + program + "\n"), std::string::npos);
    EXPECT_NE(saved.find("# @ input = /dev/null\n"), std::string::npos);
    EXPECT_TRUE(window_text_contains("File " + program + ".cmd was written."));
    ASSERT_NE(keep_fileid, nullptr);
    EXPECT_EQ(std::string(keep_fileid), program + ".cmd");

    std::vector<BuilderDialogue> asked;
    builder_dialogue_observer = [&](const BuilderDialogue& dialogue) { asked.push_back(dialogue); };
    // The saved file is replaced with text the builder would not write, so any write before the
    // answer would show.
    dir_.write("prog.cmd", "mine\n");
    Build_Dialogue_Save();
    pump();
    EXPECT_EQ(prompt_value(), program + ".cmd");  // the last name is offered
    ASSERT_TRUE(answer_prompt(program + ".cmd"));
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].name, "attention");
    EXPECT_EQ(asked[0].message, "Attention! File already exists.  Overwrite it?");
    EXPECT_EQ(ScratchDir::read(program + ".cmd"), "mine\n");  // nothing written until OK
    // Stands for pressing OK. The file is read straight afterwards without pumping, so the write
    // has to happen within this call.
    asked[0].confirm();
    EXPECT_NE(ScratchDir::read(program + ".cmd").find("# @ queue\n"), std::string::npos);
    builder_dialogue_observer = nullptr;
  }

  {
    SCOPED_TRACE("submit commits what was typed and submits the temporary file");
    recorder("qmsubmit", "cp \"$1\" '" + dir_.file("submitted.cmd") + "'\n");
    type(BuildExecutable, "/bin/true");  // typed without Return
    Build_Dialogue_Submit();
    // Waits for both signs that the submit has ended: the refresh and the removal of the temporary
    // file. The exact 1 also relies on none of the earlier sections having caused a refresh.
    ASSERT_TRUE(pump_until([&] { return refreshes == 1 && access(temporary(0).c_str(), F_OK) != 0; }));
    ASSERT_EQ(runs("qmsubmit").size(), 1U);
    // The recorded run includes the command's own name, followed by the temporary file as its
    // single argument. Number 0 shows this is the first such file of the process.
    EXPECT_EQ(runs("qmsubmit")[0], (std::vector<std::string>{"qmsubmit", temporary(0)}));
    EXPECT_NE(ScratchDir::read(dir_.file("submitted.cmd")).find("# @ executable = /bin/true\n"), std::string::npos);
  }

  {
    SCOPED_TRACE("close pops the builder down and keeps the job; Build a Job opens it again");
    BuilderCloseAll();
    pump();
    // The window is only hidden, so the pointer to it stays valid and the second BuildJob can show
    // it again.
    EXPECT_FALSE(viewable(job_build_window));
    BuildJob(nullptr, nullptr, nullptr);
    pump();
    // The window is mapped through the X server, so it may take more than one round of events
    // before it can be seen.
    EXPECT_TRUE(pump_until([] { return viewable(job_build_window); }));
    EXPECT_EQ(text(BuildExecutable), "/bin/true");
  }
}

}  // namespace
