// The builder's sub-windows over a bare configuration: no consumable resources, no classes, and
// a multicluster set up by hand in the interface's configuration record (so the cluster file
// rows, their windows and the cluster selection exist). The builder is built once for the
// process, so the windows are walked through in one test.
// The library before the X headers, whose macros would clash with it.
#include "qm/ClientText.h"

#include "InProcess.h"

#include <Xm/ToggleB.h>

#include "Bridge.h"
#include "Builder.h"
#include "BuilderSubWindows.h"
#include "BuilderWindow.h"

namespace {

using gui_test::RecordingInProcess;

class BareBuilder : public RecordingInProcess {
 protected:
  void SetUp() override {
    RecordingInProcess::SetUp();
    keywords_["SCHEDULER_TYPE"] = "QM_DEFAULT";
    start({});
    ASSERT_EQ(symlink(QM_QMCLASS, dir_.file("bin/qmclass").c_str()), 0);
    setenv("PATH", (dir_.file("bin") + ":" + saved_path_).c_str(), 1);
    builder_dialogue_observer = [this](const BuilderDialogue& dialogue) { dialogues_.push_back(dialogue.message); };
  }
  void TearDown() override {
    builder_dialogue_observer = nullptr;
    config_info.local_cluster = nullptr;
    config_info.clusters = nullptr;
    config_info.cluster_count = 0;
    RecordingInProcess::TearDown();
  }
  static void type(Widget field, const char* value) { XmTextSetString(field, const_cast<char*>(value)); }
  static std::string text(Widget field) {
    char* value = XmTextGetString(field);
    std::string copy = value;
    XtFree(value);
    return copy;
  }
  std::string last_dialogue() const { return dialogues_.empty() ? "<none>" : dialogues_.back(); }
  std::vector<std::string> dialogues_;
};

TEST_F(BareBuilder, NoResourcesNoClassesAndTheClusterWindows) {
  char local[] = "east";
  char west[] = "west";
  char* clusters[] = {local, west, nullptr};
  config_info.local_cluster = local;
  config_info.clusters = clusters;
  config_info.cluster_count = 2;
  BuildJob(nullptr, nullptr, nullptr);
  pump();
  ASSERT_NE(job_build_window, nullptr);

  {
    SCOPED_TRACE("no resources");
    Widget resources = XtNameToWidget(fr3, "Resources");
    ASSERT_NE(resources, nullptr);
    EXPECT_EQ(gui_drive::string_resource(resources, XmNlabelString), "No Resources");
    EXPECT_TRUE(dialogues_.empty());
    Build_Resource_Requirements(resources, nullptr, nullptr);
    EXPECT_EQ(last_dialogue(), "There are no consumable machine or floating resources defined.");
    EXPECT_EQ(resources_window, nullptr);
  }
  {
    SCOPED_TRACE("no pools and no features");
    ASSERT_NE(requirements_window, nullptr);
    for (const char* name : {"*Req_Pool_Choice", "*Req_Feature_Choice"}) {
      Widget choice = XtNameToWidget(requirements_window, name);
      ASSERT_NE(choice, nullptr) << name;
      EXPECT_EQ(gui_drive::string_resource(choice, XmNlabelString), "No Choices") << name;
    }
    Widget prf_pool = XtNameToWidget(preferences_window, "*Prf_Pool_Choice");
    ASSERT_NE(prf_pool, nullptr);
    EXPECT_EQ(gui_drive::string_resource(prf_pool, XmNlabelString), "No Choices");
    XtCallCallbacks(prf_pool, XmNactivateCallback, nullptr);
    EXPECT_EQ(last_dialogue(), "There are no configured Pool choices available.");
    XtCallCallbacks(XtNameToWidget(requirements_window, "*Req_Feature_Choice"), XmNactivateCallback, nullptr);
    EXPECT_EQ(last_dialogue(), "There are no configured Feature choices available.");
  }
  {
    SCOPED_TRACE("no classes");
    Widget choices = XtNameToWidget(job_build_window, "*Class_Choice");
    ASSERT_NE(choices, nullptr);
    Build_Class_Choices(choices, nullptr, nullptr);
    pump();
    EXPECT_NE(window_text().find("4076-146 No Class Choices are available"), std::string::npos) << window_text();
    EXPECT_EQ(class_choices_box, nullptr);
  }
  {
    SCOPED_TRACE("under the default scheduler the node model waits");
    ASSERT_NE(BuildNodeModel, nullptr);
    EXPECT_FALSE(XtIsSensitive(XtParent(BuildNodeModel->widget)));
    EXPECT_TRUE(XtIsSensitive(XtParent(BuildMinNodes->widget)));
    EXPECT_FALSE(XtIsSensitive(XtParent(BuildTotalTasks->widget)));
  }
  {
    SCOPED_TRACE("cluster input files");
    ASSERT_NE(BuildClusterInput, nullptr);
    type(BuildClusterInput->widget, "/a/in,/b/in");
    Build_Cluster_Input(nullptr, nullptr, nullptr);
    pump();
    ASSERT_NE(cluster_in_window, nullptr);
    Widget l1 = XtNameToWidget(cluster_in_window, "*l1");
    Widget r1 = XtNameToWidget(cluster_in_window, "*r1");
    ASSERT_NE(l1, nullptr);
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(text(l1), "/a/in");
    EXPECT_EQ(text(r1), "/b/in");
    Build_Add_ClusterIn(nullptr, nullptr, nullptr);
    Widget l2 = XtNameToWidget(cluster_in_window, "*l2");
    Widget r2 = XtNameToWidget(cluster_in_window, "*r2");
    ASSERT_NE(l2, nullptr);
    type(l2, "/a/only");
    Build_Save_ClusterIn(nullptr, nullptr, nullptr);
    EXPECT_EQ(last_dialogue(),
              "4076-128 Full path names for both local and remote files must be specified for Cluster input file or "
              "Cluster output file.");
    EXPECT_EQ(BuilderProcs->cluster_input_count, 1);
    type(r2, "/b/two");
    type(l1, "");
    type(r1, "");
    Build_Save_ClusterIn(nullptr, nullptr, nullptr);
    EXPECT_EQ(BuilderProcs->cluster_input_count, 1);
    EXPECT_EQ(BuilderProcs->cluster_input_files[0], std::optional<std::string>("/a/only,/b/two"));
    EXPECT_EQ(text(BuildClusterInput->widget), "/a/only,/b/two");
    EXPECT_EQ(text(l2), "");
    Builder_Clear();
    EXPECT_EQ(text(l1), "");

    // The output side: its own window, list and row.
    Build_Cluster_Output(nullptr, nullptr, nullptr);
    pump();
    ASSERT_NE(cluster_out_window, nullptr);
    char* title = nullptr;
    XtVaGetValues(cluster_out_window, XmNtitle, &title, nullptr);
    EXPECT_STREQ(title, "Cluster Output Files");
    Widget out_l1 = XtNameToWidget(cluster_out_window, "*l1");
    Widget out_r1 = XtNameToWidget(cluster_out_window, "*r1");
    ASSERT_NE(out_l1, nullptr);
    type(out_l1, "/a/out");
    type(out_r1, "/b/out");
    Build_Save_ClusterOut(nullptr, nullptr, nullptr);
    EXPECT_EQ(BuilderProcs->cluster_output_count, 1);
    EXPECT_EQ(BuilderProcs->cluster_output_files[0], std::optional<std::string>("/a/out,/b/out"));
    EXPECT_EQ(text(BuildClusterOutput->widget), "/a/out,/b/out");
    EXPECT_EQ(BuilderProcs->cluster_input_files[0], std::optional<std::string>("/a/only,/b/two"));
  }
  {
    SCOPED_TRACE("cluster selection");
    Widget shell = bldClusterSelect(job_build_window, bld_cluster_select_cb);
    pump();
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(std::string(XtName(shell)), "launch");
    Widget any = XtNameToWidget(shell, "*cluster_select_box.any");
    Widget west_toggle = XtNameToWidget(shell, "*cluster_select_box.west");
    ASSERT_NE(any, nullptr);
    ASSERT_NE(west_toggle, nullptr);
    ASSERT_NE(XtNameToWidget(shell, "*cluster_select_box.east"), nullptr);
    // The shell pops up before its frame is filled in; it still takes the room the toggles ask
    // for, so none lies under the buttons.
    Dimension work_height = 0, box_height = 0, toggle_height = 0;
    XtVaGetValues(XtNameToWidget(shell, "*work_area"), XmNheight, &work_height, nullptr);
    XtVaGetValues(XtNameToWidget(shell, "*cluster_select_box"), XmNheight, &box_height, nullptr);
    XtVaGetValues(any, XmNheight, &toggle_height, nullptr);
    EXPECT_GE(box_height, 3 * toggle_height);
    EXPECT_GE(work_height, box_height);
    XmToggleButtonSetState(west_toggle, True, False);
    XmToggleButtonSetState(any, True, False);
    XtCallCallbacks(XtNameToWidget(shell, "*Ok"), XmNactivateCallback, nullptr);
    pump();
    EXPECT_EQ(cluster_select_window, nullptr);
    EXPECT_EQ(First_Proc->cluster_list, std::optional<std::string>("any"));
    Widget submit = XtNameToWidget(job_build_window, "*Submit");
    EXPECT_EQ(gui_drive::string_resource(submit, XmNlabelString), "Submit to any cluster");

    shell = bldClusterSelect(job_build_window, bld_cluster_select_cb);
    pump();
    XmToggleButtonSetState(XtNameToWidget(shell, "*cluster_select_box.west"), True, False);
    XtCallCallbacks(XtNameToWidget(shell, "*Ok"), XmNactivateCallback, nullptr);
    pump();
    EXPECT_EQ(First_Proc->cluster_list, std::optional<std::string>("west "));
  }
}

}  // namespace
