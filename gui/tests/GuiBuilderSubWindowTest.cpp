// The builder's sub-windows in the test process under the private X server: the resources
// window and its checks, the requirements, limits, nodes (with the task geometry editor) and
// Orbis windows, and the class choices read from the class query command; plus the composition
// of the geometry and resources texts, and the class query command itself.
//
// The builder is built once for the process (its widgets belong to the server the test started),
// so the windows are walked through in one test, section by section.
// The library before the X headers, whose macros would clash with it.
#include "qm/ClientText.h"
#include "CmdUtil.h"

#include "InProcess.h"

#include <Xm/ComboBox.h>
#include <Xm/List.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <sys/resource.h>

#include "Bridge.h"
#include "Builder.h"
#include "BuilderSubWindows.h"
#include "BuilderWindow.h"
#include "Runner.h"

namespace {

using gui_test::RecordingInProcess;

// --- Composition of the geometry and resources texts -------------------------------------------------
TEST(GeometryComposition, RowsGiveTheTextOrTheFirstFault) {
  // Each row is the text typed for one node, counted from 1 in the messages.
  struct Case {
    std::vector<std::string> rows;
    // The result is 0 on success. Otherwise it is a number that differs from the one in the
    // message text: 244 goes with 4076-164.
    int number;
    std::string expected;  // the text, or the message
  };
  // Blanks and commas both separate task IDs. The highest ID sets the range that must be filled
  // from 0: with 0 and 3, the IDs 1 and 2 are missing. A row holding only separators counts as
  // empty.
  const Case cases[] = {
      {{"0 1", "2,3"}, 0, "{(0,1)(2,3)}"},
      {{"0 1", "1"}, 244, "4076-164 Task ID 1 on Node 2 is a duplicate."},
      {{"0", "3"}, 245, "4076-165 These task IDs are missing from the specified range: 1 2 "},
      {{"0", "2"}, 245, "4076-165 These task IDs are missing from the specified range: 1 "},
      {{"", "0"}, 243, "4076-163 A task ID is needed for Node 1."},
      {{"0", " , "}, 243, "4076-163 A task ID is needed for Node 2."},
  };
  for (const Case& c : cases) {
    std::string text, message;
    int number = compose_geometry(c.rows, text, message);
    EXPECT_EQ(number, c.number) << c.rows[0] << " / " << c.rows[1];
    // Only one of the two outputs has a meaning for a given result: the text after 0, the message
    // otherwise.
    EXPECT_EQ(number == 0 ? text : message, c.expected);
  }
}

TEST(GeometryComposition, AHugeIdListsAThousandMissingIdsWithoutGrowing) {
  struct rusage before = {}, after = {};
  // ru_maxrss is a peak that never falls, so the difference between the two readings is what the
  // call added to it.
  getrusage(RUSAGE_SELF, &before);
  std::string text, message;
  // The range from 0 to 2000000000 has almost two thousand million gaps. The message has to stop
  // after 1000 of them and end in three dots.
  ASSERT_EQ(compose_geometry({"0", "2000000000"}, text, message), 245);
  getrusage(RUSAGE_SELF, &after);
  std::string expected = "4076-165 These task IDs are missing from the specified range: ";
  for (int id = 1; id <= 1000; id++) expected += std::to_string(id) + " ";
  EXPECT_EQ(message, expected + "...");
  // The limit is 8 MB. Even one bit for each ID in the range would take about 250 MB, so the check
  // must work from the IDs given and not from a table of the whole range.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 8 * 1024);  // kilobytes
}

TEST(ResourcesComposition, TermsAndTheChecksOfMemoryAndCpus) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;
    // This decides whether ConsumableCpus may be 0. The last two cases pass the same 0: with true
    // it is refused, with false it becomes a term.
    bool cpus_positive;
    int number;
    std::string expected;
  };
  // Each term ends in a blank, and a memory value without a unit keeps a blank inside the
  // parentheses. A row of blanks gives no term at all. Units are compared exactly, so 512MB is
  // refused where 100mb is taken.
  const Case cases[] = {
      {{{"ConsumableCpus", "2"}, {"ConsumableMemory", "100mb"}}, false, 0, "ConsumableCpus(2) ConsumableMemory(100mb) "},
      {{{"ConsumableMemory", "512"}}, false, 0, "ConsumableMemory(512 ) "},
      {{{"ConsumableMemory", "  "}, {"Licences", "3"}}, false, 0, "Licences(3) "},
      {{{"ConsumableMemory", "mb"}}, false, 270,
       "4076-190 The value mb in the input field for ConsumableMemory does not start with an integer."},
      {{{"ConsumableMemory", "0mb"}}, false, 266,
       "4076-186 The resource requirement ConsumableMemory must have a value greater than zero."},
      {{{"ConsumableMemory", "512kk"}}, false, 269,
       "4076-189 Unexpected value 512kk is found in input field for ConsumableMemory."},
      {{{"ConsumableMemory", "512MB"}}, false, 269,
       "4076-189 Unexpected value 512MB is found in input field for ConsumableMemory."},
      {{{"ConsumableCpus", "-1"}}, false, 304,
       "4076-121 The resource requirement ConsumableCpus must have a value greater than or equal to zero."},
      {{{"ConsumableCpus", "0"}}, true, 266,
       "4076-186 The resource requirement ConsumableCpus must have a value greater than zero."},
      {{{"ConsumableCpus", "0"}}, false, 0, "ConsumableCpus(0) "},
  };
  for (const Case& c : cases) {
    std::string text, message;
    int number = compose_resources(c.rows, c.cpus_positive, text, message);
    EXPECT_EQ(number, c.number) << c.rows[0].second;
    EXPECT_EQ(number == 0 ? text : message, c.expected);
  }
}

// Cases covered here are a heading with text between its equals signs, a name followed by further
// words, of which only the first counts, and a separator as the last line, after which no name
// line follows.
TEST(ClassNames, TheLineAfterTenEqualsSignsNamesTheClass) {
  std::vector<std::string> lines = {"==================== Class small ====================\n",
                                    "                Name: small\n", "     wall_clock_limit: 1:00\n", "\n",
                                    "==========\n", "                Name: big  extra\n", "==========\n"};
  // The pointers lead into the strings of lines, so that vector must stay unchanged while the list
  // is in use.
  std::vector<char*> list;
  for (std::string& line : lines) list.push_back(line.data());
  // The list has no count; this null is what ends it.
  list.push_back(nullptr);
  EXPECT_EQ(class_names_of(list.data()), (std::vector<std::string>{"small", "big"}));
}

// --- The class query command -----------------------------------------------------------------------
class ClassCommand : public gui_test::GuiTestWorld {};

TEST_F(ClassCommand, ListsTheClassSectionsButDefaultInFileOrder) {
  // The default section comes first in the file, so its absence from the output shows that it was
  // left out on purpose and not merely cut off at the end.
  admin_ += "[class default]\nmax_jobs = 3\n[class small]\nwall_clock_limit = 1:00:00\nmax_jobs = 4\n[class big]\n";
  gui_test::Ran short_form = run(QM_QMCLASS, {});
  EXPECT_EQ(short_form.code, 0) << short_form.all();
  EXPECT_EQ(short_form.out, "Name\nsmall\nbig\n");
  gui_test::Ran one = run(QM_QMCLASS, {"-l", "small"});
  EXPECT_EQ(one.code, 0) << one.all();
  // Labels are set flush right in 20 columns, and only the keywords given in the section are
  // printed. An empty line closes the block.
  EXPECT_EQ(one.out,
            "==================== Class small ====================\n"
            "                Name: small\n"
            "    wall_clock_limit: 1:00:00\n"
            "            max_jobs: 4\n\n");
  gui_test::Ran all = run(QM_QMCLASS, {"-l"});
  EXPECT_NE(all.out.find("Name: small\n"), std::string::npos);
  // The order is that of the configuration file, not of the alphabet, which would put big first.
  EXPECT_LT(all.out.find("Name: small\n"), all.out.find("Name: big\n"));
  EXPECT_EQ(all.out.find("Name: default"), std::string::npos);
  gui_test::Ran unknown = run(QM_QMCLASS, {"-l", "huge"});
  // A class that is not configured is an error for the caller, with the message on the error
  // stream.
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "qmclass: the class huge is not configured.\n");
  EXPECT_EQ(run(QM_QMCLASS, {"-x"}).code, 1);
}

// --- The windows -------------------------------------------------------------------------------------
class SubWindows : public RecordingInProcess {
 protected:
  void SetUp() override {
    RecordingInProcess::SetUp();
    keywords_["SCHEDULER_TYPE"] = "BACKFILL";
    // Everything the windows offer comes from here: the machine's resources give the two resource
    // rows, the feature and pool sections fill the choice boxes, and css0 is the only configured
    // adapter.
    admin_ = "[machine " + gui_test::this_host() +
             "]\ncentral_manager = true\nschedd_host = true\n"
             "resources = ConsumableCpus(4) ConsumableMemory(1024mb)\n"
             "[class small]\nwall_clock_limit = 1:00:00\n[class big]\nmax_jobs = 2\n"
             "[adapter css0]\nnetwork_type = switch\n[feature fast]\n[feature bigmem]\n[pool 7]\n";
    start({});
    // The builder finds the class query command through PATH, so the built program is linked into
    // the scratch bin directory, which the next line puts first.
    ASSERT_EQ(symlink(QM_QMCLASS, dir_.file("bin/qmclass").c_str()), 0);
    setenv("PATH", (dir_.file("bin") + ":" + saved_path_).c_str(), 1);
    // Only the message is kept, since no section below has to confirm a dialogue.
    builder_dialogue_observer = [this](const BuilderDialogue& dialogue) { dialogues_.push_back(dialogue.message); };
  }
  void TearDown() override {
    builder_dialogue_observer = nullptr;
    RecordingInProcess::TearDown();
  }
  static Widget button(const char* name) { return XtNameToWidget(fr3, name); }
  // The parent is asked because the whole row is greyed, not just its input widget. A field that
  // was never built counts as greyed, so an expected true fails without a crash.
  static bool sensitive(BuildField* row) { return row != nullptr && XtIsSensitive(XtParent(row->widget)); }
  // This changes the widget only. The record follows when press_enter() or a window's save routine
  // is called. The cast is needed because the Motif call takes a pointer to non-const characters.
  static void type(Widget field, const char* value) { XmTextSetString(field, const_cast<char*>(value)); }
  static void type(BuildField* row, const char* value) { type(row->widget, value); }
  static std::string text(Widget field) {
    char* value = XmTextGetString(field);
    std::string copy = value;
    XtFree(value);
    return copy;
  }
  static std::vector<std::string> list_items(Widget box) {
    // The item table belongs to the list widget and is not freed; the string that
    // XmStringUnparse() makes from each item is released in the loop.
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
  // Calls the box's callbacks for the given reason, as if the user had chosen the item. Only value
  // is filled in, so a callback that looked at the reason field would see 0.
  static void select_in(Widget box, const char* reason_list, const char* item) {
    XmSelectionBoxCallbackStruct call = {};
    call.value = XmStringCreateLocalized(const_cast<char*>(item));
    XtCallCallbacks(box, reason_list, &call);
    XmStringFree(call.value);
    pump();
  }
  static bool popped_up(Widget shell) {
    // Mapping and unmapping go through the server and the event loop, so pending events are
    // handled before the state is read.
    pump();
    XWindowAttributes attributes = {};
    // The realized test comes first because an unrealized shell has no window to ask about.
    // IsUnviewable counts as popped up, as the window itself is mapped then.
    return XtIsRealized(shell) && XGetWindowAttributes(XtDisplay(shell), XtWindow(shell), &attributes) != 0 &&
           attributes.map_state != IsUnmapped;
  }
  std::string last_dialogue() const { return dialogues_.empty() ? "<none>" : dialogues_.back(); }
  std::vector<std::string> dialogues_;
};

// The sections share one builder and one step record, so they depend on their order. Each that
// changes the job type, a toggle or a field that later ones commit has to put it back.
TEST_F(SubWindows, ResourcesRequirementsLimitsNodesOrbisAndClasses) {
  BuildJob(nullptr, nullptr, nullptr);
  pump();
  ASSERT_NE(job_build_window, nullptr);
  for (const char* name : {"Requirements", "Resources", "Preferences", "Limits"}) {
    EXPECT_TRUE(XtIsSensitive(button(name))) << name;
  }
  // These four buttons depend on the job type: Build_JobType(1) opens Nodes and Network further
  // down, and Build_JobType(2) opens Orbis.
  for (const char* name : {"Nodes", "Network", "Ckpt", "Orbis"}) EXPECT_FALSE(XtIsSensitive(button(name))) << name;

  {
    SCOPED_TRACE("resources");
    ASSERT_NE(resources_window, nullptr);
    EXPECT_EQ(std::string(XtName(resources_window)), "resources");
    // One row for each resource the machine defines. Row 0 is ConsumableCpus and row 1
    // ConsumableMemory, and the section relies on that order.
    ASSERT_EQ(Resources_array.size(), 2u);
    EXPECT_NE(XtNameToWidget(resources_window, "*ConsumableCpus"), nullptr);
    EXPECT_NE(XtNameToWidget(resources_window, "*ConsumableMemory"), nullptr);
    Build_Resource_Requirements(button("Resources"), nullptr, nullptr);
    pump();
    type(Resources_array[0], "2");
    // The value has a unit but no digits. The valid 2 in the other row must not be stored either:
    // one bad row refuses the whole save.
    type(Resources_array[1], "mb");
    Build_Save_Resources();
    EXPECT_EQ(last_dialogue(),
              "4076-190 The value mb in the input field for ConsumableMemory does not start with an integer.");
    EXPECT_EQ(found_errors, 1);
    EXPECT_FALSE(BuilderProcs->resources.has_value());
    type(Resources_array[1], "0mb");
    Build_Save_Resources();
    EXPECT_EQ(last_dialogue(), "4076-186 The resource requirement ConsumableMemory must have a value greater than zero.");
    type(Resources_array[1], "512kk");
    Build_Save_Resources();
    EXPECT_EQ(last_dialogue(), "4076-189 Unexpected value 512kk is found in input field for ConsumableMemory.");
    EXPECT_FALSE(BuilderProcs->resources.has_value());
    type(Resources_array[1], "100mb");
    Build_Save_Resources();
    // Once both rows are valid they are stored as one text, in which each term ends in a blank.
    EXPECT_EQ(BuilderProcs->resources, std::optional<std::string>("ConsumableCpus(2) ConsumableMemory(100mb) "));
    type(Resources_array[0], "3");
    type(Resources_array[1], "");
    // Cancel fills the rows from the stored text again, so the 3 and the emptied memory row are
    // lost.
    Build_Cancel_Resources();
    EXPECT_EQ(text(Resources_array[0]), "2");
    EXPECT_EQ(text(Resources_array[1]), "100mb");

    // The reader's statements: the rows get the values; the first fault ends the reading.
    struct Restore {
      const char* statement;
      // 0 when the statement was read to its end, -1 when a fault stopped it.
      int result;
      const char* cpus;
      const char* memory;
      const char* logged;
    };
    // Terms before a fault keep their effect: in the third case the 1 stays in the row although
    // the result is -1. An undefined resource is only reported, and reading goes on. Blanks within
    // a value are dropped, so " 200 mb " becomes 200mb.
    const Restore cases[] = {
        {"ConsumableCpus(3) ConsumableMemory( 200 mb )", 0, "3", "200mb", nullptr},
        {"ConsumableMemory(64) Licences(2)", 0, "", "64", "4076-188 The consumable resource Licences is not defined."},
        {"ConsumableCpus(1) 9x(1)", -1, "1", "", "4076-191 Syntax error in resource requirement: 9x(1)."},
        {"ConsumableCpus", -1, "", "", "4076-184 The resource requirement ConsumableCpus does not have a value."},
        {"ConsumableCpus(x)", -1, "", "",
         "4076-185 The resource requirement ConsumableCpus does not have a valid value: (x)."},
        {"ConsumableMemory(0)", -1, "", "",
         "4076-186 The resource requirement ConsumableMemory must have a value greater than zero."},
        {"ConsumableCpus(2", -1, "", "",
         "4076-187 The value of the resource requirement ConsumableCpus is not followed by a \")\"."},
    };
    for (const Restore& c : cases) {
      // The reader fills only the rows a statement names, so values of the case before would
      // otherwise remain and spoil the comparison.
      clear_Resources_array();
      EXPECT_EQ(build_restore_resources(c.statement), c.result) << c.statement;
      EXPECT_EQ(text(Resources_array[0]), c.cpus) << c.statement;
      EXPECT_EQ(text(Resources_array[1]), c.memory) << c.statement;
      if (c.logged != nullptr) {
        EXPECT_NE(window_text().find(c.logged), std::string::npos) << c.statement;
      }
    }
    Build_Cancel_Resources();
    // The reader has changed only the rows: Cancel still finds the 100mb saved earlier in the
    // record.
    EXPECT_EQ(text(Resources_array[1]), "100mb");
  }
  {
    SCOPED_TRACE("requirements and limits");
    ASSERT_NE(BuildReqMachine, nullptr);
    EXPECT_EQ(text(BuildReqArchitecture->widget), builder_info.default_arch);
    type(BuildReqMachine, gui_test::this_host().c_str());
    ASSERT_NE(limits_window, nullptr);
    // Index 7 is the row of the wall clock limit, as the value stored in wall_clock_limit below
    // confirms.
    Widget wall = Limits_Fields[7].widget;
    ASSERT_NE(wall, nullptr);
    XmTextSetString(wall, const_cast<char*>("00:10:00"));
    press_enter();
    // press_enter() stores the separate rows; the requirements text is composed from them only by
    // this call.
    set_proc(0);
    EXPECT_EQ(BuilderProcs->wall_clock_limit, std::optional<std::string>("00:10:00"));
    ASSERT_TRUE(BuilderProcs->requirements.has_value());
    EXPECT_NE(BuilderProcs->requirements->find("(Machine == \"" + gui_test::this_host() + "\")"), std::string::npos)
        << *BuilderProcs->requirements;
    type(BuildRequirement, "(Adapter == \"a\") && (Adapter == \"b\")");
    press_enter();
    // Two adapter terms in one requirement are refused. The part is then set to an empty text and
    // not left unset, which is why the comparison is with "".
    EXPECT_EQ(BuilderProcs->req[PART_OTHER], std::optional<std::string>(""));
    type(BuildRequirement, "");
    // A step shown again fills the rows from the record.
    type(BuildReqMachine, "");
    // The machine row was emptied without press_enter(), so the record still holds the name and
    // this call brings it back.
    Set_Fields();
    EXPECT_EQ(text(BuildReqMachine->widget), gui_test::this_host());
    EXPECT_EQ(text(wall), "00:10:00");
  }
  {
    SCOPED_TRACE("nodes and the geometry editor");
    Build_JobType(1);
    EXPECT_TRUE(XtIsSensitive(button("Nodes")));
    ASSERT_NE(BuildNodeModel, nullptr);
    // The flags tell which rows can be used under the given node model.
    struct Row {
      int model;
      bool min, max, tpn, total, geometry, blocking;
    };
    // Model 1 takes minimum, maximum and tasks per node; model 2 the minimum with total tasks;
    // model 3 total tasks with blocking; model 4 the geometry alone. Model 0 comes last, to show
    // that everything is greyed again after the others.
    const Row table[] = {{1, true, true, true, false, false, false},  {2, true, false, false, true, false, false},
                         {3, false, false, false, true, false, true}, {4, false, false, false, false, true, false},
                         {0, false, false, false, false, false, false}};
    for (const Row& row : table) {
      Build_NodeModel(row.model);
      EXPECT_EQ(sensitive(BuildMinNodes), row.min) << row.model;
      EXPECT_EQ(sensitive(BuildMaxNodes), row.max) << row.model;
      EXPECT_EQ(sensitive(BuildTasksPerNode), row.tpn) << row.model;
      EXPECT_EQ(sensitive(BuildTotalTasks), row.total) << row.model;
      EXPECT_EQ(sensitive(BuildTaskGeometry), row.geometry) << row.model;
      EXPECT_EQ(sensitive(BuildBlocking), row.blocking) << row.model;
      EXPECT_EQ(BuilderProcs->node_model, row.model);
    }
    Build_NodeModel(3);
    // Choice 2 is the one that needs a number, so it opens the edit field; choice 3 closes it.
    Build_Blocking(2);
    EXPECT_TRUE(XtIsSensitive(BuildBlockingEdit->widget));
    Build_Blocking(3);
    EXPECT_FALSE(XtIsSensitive(BuildBlockingEdit->widget));

    // Model 4 is the one under which the geometry row is usable, so it is selected before the
    // editor is opened.
    Build_NodeModel(4);
    Widget set_geometry = XtNameToWidget(nodes_window, "*Create_Geometry");
    ASSERT_NE(set_geometry, nullptr);
    Build_Size_Geometry(set_geometry, nullptr, nullptr);
    pump();
    // The editor does not open at once: the builder first asks for the number of nodes, and the
    // answer 2 gives the two rows used below.
    ASSERT_TRUE(gui_drive::answer_prompt(XtNameToWidget(job_build_window, "*prompt"), "2"));
    ASSERT_NE(geometry_window, nullptr);
    EXPECT_TRUE(popped_up(geometry_window));
    ASSERT_EQ(geometry_rows().size(), 2u);
    EXPECT_NE(XtNameToWidget(geometry_window, "*Node 2"), nullptr);
    type(geometry_rows()[0], "0 1");
    type(geometry_rows()[1], "1");
    Build_Save_Geometry();
    EXPECT_EQ(last_dialogue(), "4076-164 Task ID 1 on Node 2 is a duplicate.");
    EXPECT_FALSE(BuilderProcs->task_geometry.has_value());
    type(geometry_rows()[1], "");
    Build_Save_Geometry();
    EXPECT_EQ(last_dialogue(), "4076-163 A task ID is needed for Node 2.");
    // A refused geometry leaves the editor open, so the rows can be corrected; only the successful
    // save below closes it.
    EXPECT_TRUE(popped_up(geometry_window));
    type(geometry_rows()[1], "2,3");
    Build_Save_Geometry();
    EXPECT_EQ(BuilderProcs->task_geometry, std::optional<std::string>("{(0,1)(2,3)}"));
    // The composed text goes into the row of the nodes window as well as into the record, so a
    // later commit of that row does not lose it.
    EXPECT_EQ(text(BuildTaskGeometry->widget), "{(0,1)(2,3)}");
    EXPECT_FALSE(popped_up(geometry_window));

    Build_NodeModel(1);
    type(BuildMinNodes, "1");
    type(BuildTasksPerNode, "2");
    press_enter();
    // The minimum is held as a number and the tasks per node as text, hence the different
    // comparisons.
    EXPECT_EQ(BuilderProcs->min_nodes, 1);
    EXPECT_EQ(BuilderProcs->tasks_per_node, std::optional<std::string>("2"));
  }
  {
    SCOPED_TRACE("orbis");
    Build_JobType(2);
    EXPECT_TRUE(XtIsSensitive(button("Orbis")));
    ASSERT_NE(BuildOBSelect, nullptr);
    struct Row {
      int request;
      bool size, shape, partition, connection, rotate;
    };
    // Request 1 uses the size and request 2 the shape, both with a connection; only the shape can
    // be rotated. Request 3 names a partition and needs nothing else.
    const Row table[] = {{1, true, false, false, true, false},
                         {2, false, true, false, true, true},
                         {3, false, false, true, false, false},
                         {0, false, false, false, false, false}};
    for (const Row& row : table) {
      Build_OB_Select(row.request);
      EXPECT_EQ(sensitive(BuildOBSize), row.size) << row.request;
      EXPECT_EQ(sensitive(BuildOBShape), row.shape) << row.request;
      EXPECT_EQ(sensitive(BuildOBPartition), row.partition) << row.request;
      EXPECT_EQ(sensitive(BuildOBConnection), row.connection) << row.request;
      EXPECT_EQ(sensitive(BuildOBRotate), row.rotate) << row.request;
    }
    // Back to job type 0, so the following sections do not work on an Orbis step.
    Build_JobType(0);
  }
  {
    SCOPED_TRACE("pool and feature choices, the adapter preference");
    ASSERT_NE(requirements_window, nullptr);
    Widget features = XtNameToWidget(requirements_window, "*Req_Feature_Choice");
    ASSERT_NE(features, nullptr);
    EXPECT_EQ(gui_drive::string_resource(features, XmNlabelString), "Choices");
    // The activate callback is called directly; the selection box is created by it or brought up,
    // so it can be looked up only afterwards.
    XtCallCallbacks(features, XmNactivateCallback, nullptr);
    pump();
    Widget box = XtNameToWidget(requirements_window, "*features");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(list_items(box), builder_info.features);
    EXPECT_EQ(builder_info.features.size(), 2u);
    select_in(box, XmNokCallback, "bigmem");
    EXPECT_EQ(text(BuildReqFeature->widget), "bigmem");
    // A text that is not in the list arrives through the no-match callback. It is refused with a
    // dialogue, and the earlier choice stays in the row.
    select_in(box, XmNnoMatchCallback, "slow");
    EXPECT_EQ(last_dialogue(), "4076-007 Not a valid selection.  Field is not set.");
    EXPECT_EQ(text(BuildReqFeature->widget), "bigmem");
    // The row is emptied so that the later calls of press_enter() do not store a feature for the
    // step.
    type(BuildReqFeature, "");
    Widget pools = XtNameToWidget(preferences_window, "*Prf_Pool_Choice");
    ASSERT_NE(pools, nullptr);
    XtCallCallbacks(pools, XmNactivateCallback, nullptr);
    pump();
    Widget pool_box = XtNameToWidget(preferences_window, "*pools");
    ASSERT_NE(pool_box, nullptr);
    EXPECT_EQ(list_items(pool_box), (std::vector<std::string>{"7"}));
    select_in(pool_box, XmNokCallback, "7");
    EXPECT_EQ(text(BuildPrfPool->widget), "7");
    type(BuildPrfPool, "");
    type(BuildPreference, "(Adapter == \"css0\")");
    // The field is checked when it is stored, not while it is typed, so the dialogue comes only
    // with this call.
    press_enter();
    EXPECT_EQ(last_dialogue(), "4076-130 Adapter preference is not supported.  It is ignored.");
    type(BuildPreference, "");
    press_enter();
  }
  {
    SCOPED_TRACE("network");
    Build_JobType(1);
    EXPECT_TRUE(XtIsSensitive(button("Network")));
    ASSERT_NE(mpi, nullptr);
    ASSERT_NE(dexi, nullptr);
    Widget mpi_toggle = XtNameToWidget(mpi, "*MPICK.button_0");
    Widget dexi_toggle = XtNameToWidget(dexi, "*DEXICK.button_0");
    Widget shared = XtNameToWidget(mpi, "*MPICKmpi_dexi.button_0");
    ASSERT_NE(mpi_toggle, nullptr);
    ASSERT_NE(dexi_toggle, nullptr);
    ASSERT_NE(shared, nullptr);
    // The label is padded to the eight characters of MPI_DEXI, the text that takes its place when
    // shared windows are switched on.
    EXPECT_EQ(gui_drive::string_resource(mpi_toggle, XmNlabelString), "MPI     ");
    Widget mpi_radio = XtNameToWidget(mpi, "*MPIradio");
    ASSERT_NE(mpi_radio, nullptr);
    EXPECT_FALSE(XtIsSensitive(mpi_radio));

    // A restored adapter requirement refuses the protocol toggle.
    found_adapter = 1;
    // The last argument makes Motif call the toggle's callbacks. The refusal happens there: the
    // callback switches the toggle off again, so it reads as off right after being set.
    XmToggleButtonSetState(mpi_toggle, True, True);
    pump();
    EXPECT_FALSE(XmToggleButtonGetState(mpi_toggle));
    EXPECT_EQ(last_dialogue(), "4076-154  Cannot set both Adapter Requirement and Network.");
    XmToggleButtonSetState(shared, True, True);
    EXPECT_FALSE(XmToggleButtonGetState(shared));
    // The flag is global and would make the toggle tests below fail as well.
    found_adapter = 0;

    // Shared windows relabel the MPI toggle and grey DEXI; off restores both.
    XmToggleButtonSetState(dexi_toggle, True, True);
    // DEXI is switched on before it is greyed, so the checks below can tell whether its own
    // setting survives the time under shared windows.
    EXPECT_TRUE(XtIsSensitive(XtNameToWidget(dexi, "*DEXIradio")));
    XmToggleButtonSetState(shared, True, True);
    EXPECT_EQ(gui_drive::string_resource(mpi_toggle, XmNlabelString), "MPI_DEXI");
    EXPECT_FALSE(XtIsSensitive(dexi));
    EXPECT_EQ(BuilderProcs->mpi_dexi, 1);
    XmToggleButtonSetState(shared, False, True);
    EXPECT_EQ(gui_drive::string_resource(mpi_toggle, XmNlabelString), "MPI");
    EXPECT_TRUE(XtIsSensitive(dexi));
    EXPECT_TRUE(XtIsSensitive(XtNameToWidget(dexi, "*DEXIradio")));
    XmToggleButtonSetState(dexi_toggle, False, True);

    // MPI on an adapter, shared, US, low, two instances: the statement the writer writes.
    XmToggleButtonSetState(mpi_toggle, True, True);
    EXPECT_TRUE(XtIsSensitive(mpi_radio));
    Widget combo_field = XtNameToWidget(mpi, "*MPICB*Text");
    ASSERT_NE(combo_field, nullptr);
    // A combo box has no setter used here; the text goes straight into its inner field, found by
    // name below the box.
    XmTextFieldSetString(combo_field, const_cast<char*>("css0"));
    for (const char* entry : {"*MPI_Shared", "*MPI_US", "*MPI_Low"}) {
      Widget toggle = XtNameToWidget(mpi, entry);
      ASSERT_NE(toggle, nullptr) << entry;
      XmToggleButtonGadgetSetState(toggle, True, True);
    }
    type(NetMpiInput[0].widget, "2");
    // A parallel step needs valid node values too. These make the result of press_enter() depend
    // on the network fields alone.
    Build_NodeModel(1);
    type(BuildMinNodes, "1");
    type(BuildMaxNodes, "");
    type(BuildTasksPerNode, "2");
    // 0 means that all fields were accepted; the empty adapter below gives 1.
    EXPECT_EQ(press_enter(), 0);
    EXPECT_EQ(BuilderProcs->net_mpi.protocol, std::optional<std::string>("MPI"));
    std::string path = dir_.file("parallel.cmd");
    ASSERT_TRUE(cmdSaveJob(path.c_str(), 1));
    std::string written = ScratchDir::read(path);
    // The options appear in a fixed order: adapter, usage, mode, level, instances. The file holds
    // the minimum alone as node = 1 because the maximum was left empty.
    EXPECT_NE(written.find("# @ network.MPI = css0,shared,US,low,instances=2\n"), std::string::npos) << written;
    EXPECT_NE(written.find("# @ node = 1\n"), std::string::npos) << written;
    EXPECT_NE(written.find("# @ tasks_per_node = 2\n"), std::string::npos) << written;

    // An empty adapter refuses the statement.
    XmTextFieldSetString(combo_field, const_cast<char*>(""));
    EXPECT_EQ(press_enter(), 1);
    EXPECT_EQ(last_dialogue(), "You must select or enter a value for the Adapter/Network Selection Box.");
    // The adapter is put back, as the next check has to fail for the scheduler and not for an
    // empty field.
    XmTextFieldSetString(combo_field, const_cast<char*>("css0"));

    // Both protocols under the default scheduler: message 853 and found_errors, both committed.
    XmToggleButtonSetState(dexi_toggle, True, True);
    XmTextFieldSetString(XtNameToWidget(dexi, "*DEXICB*Text"), const_cast<char*>("css0"));
    // The pointer is only lent out: the local array takes its place for a single call, and the
    // original is put back without anything being freed.
    char* kept_type = config_info.scheduler_type;
    char default_type[] = "QM_DEFAULT";
    config_info.scheduler_type = default_type;
    press_enter();
    config_info.scheduler_type = kept_type;
    // Unlike the empty adapter, this fault does not hold back the values: the error is flagged,
    // and the second protocol is stored all the same.
    EXPECT_EQ(found_errors, 1);
    EXPECT_NE(window_text().find("xqmill: 4083-853 The default scheduler does not support multiple adapter "
                                 "requirements."),
              std::string::npos);
    EXPECT_EQ(BuilderProcs->net_dexi.protocol, std::optional<std::string>("DEXI"));
    XmToggleButtonSetState(dexi_toggle, False, True);
    // Switching the toggle off takes the protocol out of the record at once, without
    // press_enter().
    EXPECT_FALSE(BuilderProcs->net_dexi.protocol.has_value());

    // Reading statements: all five options, none, an unconfigured type; a sixth is not read.
    build_set_network(mpi, 0, "css0,not_shared,ip,high,instances=max", "file", 1);
    // All five options arrive, and the mode given as ip is stored in capitals.
    EXPECT_EQ(BuilderProcs->net_mpi.usage, std::optional<std::string>("not_shared"));
    EXPECT_EQ(BuilderProcs->net_mpi.mode, std::optional<std::string>("IP"));
    EXPECT_EQ(BuilderProcs->net_mpi.instances, std::optional<std::string>("max"));
    EXPECT_TRUE(XmToggleButtonGadgetGetState(XtNameToWidget(mpi, "*MPI_Not_Shared")));
    EXPECT_FALSE(XmToggleButtonGadgetGetState(XtNameToWidget(mpi, "*MPI_Shared")));
    EXPECT_EQ(text(NetMpiInput[0].widget), "max");
    build_set_network(dexi, 1, "sn_all", "file", 1);
    // One word is enough for a statement: it names the network type, and the protocol's toggle is
    // switched on with it.
    EXPECT_EQ(BuilderProcs->net_dexi.network_type, std::optional<std::string>("sn_all"));
    EXPECT_TRUE(XmToggleButtonGetState(dexi_toggle));
    build_set_network(mpi, 0, "nowhere,shared,us,low,instances=2,rcxtblocks=4", "file", 1);
    EXPECT_NE(window_text().find("4076-141 nowhere is not a configured adapter name or network type."),
              std::string::npos);
    // rcxtblocks is the sixth item in the statement. Its input row stays empty, since only five
    // are read.
    EXPECT_EQ(text(NetMpiInput[1].widget), "");
    // DEXI goes off again so that the conversion below has to switch it on by itself.
    XmToggleButtonSetState(dexi_toggle, False, True);

    // The vzt_user conversion: DEXI from "css0,us".
    build_confirm_vzt_user();
    pump();
    ASSERT_NE(vzt_user_box, nullptr);
    EXPECT_EQ(list_items(vzt_user_box),
              (std::vector<std::string>{"network.MPI", "network.DEXI", "Nothing; Ignore it"}));
    // The chosen line decides which protocol receives the converted adapter; MPI, switched on
    // earlier, is not the one changed here.
    select_in(vzt_user_box, XmNokCallback, "network.DEXI");
    EXPECT_TRUE(XmToggleButtonGetState(dexi_toggle));
    EXPECT_EQ(BuilderProcs->net_dexi.network_type, std::optional<std::string>("css0"));
    EXPECT_EQ(BuilderProcs->net_dexi.mode, std::optional<std::string>("US"));
    EXPECT_NE(window_text().find("generated from the Adapter vzt_user in the \"Requirements\" line."),
              std::string::npos);
    XmToggleButtonSetState(dexi_toggle, False, True);

    // A step shown again keeps its instances.
    BuilderProcs->net_mpi.instances = "3";
    // Filling the window from the record switches toggles, and their callbacks can write to the
    // record. The 3 set directly in the record has to come through that unchanged, in the field
    // and in the record.
    Set_Fields();
    EXPECT_TRUE(XmToggleButtonGetState(mpi_toggle));
    EXPECT_EQ(text(NetMpiInput[0].widget), "3");
    EXPECT_EQ(BuilderProcs->net_mpi.instances, std::optional<std::string>("3"));
    Build_JobType(0);
  }
  {
    SCOPED_TRACE("multi-chip-module options, hold and large page");
    ASSERT_NE(bld_mcm_button, nullptr);
    EXPECT_FALSE(XtIsSensitive(bld_mcm_button));
    BuilderProcs->mcm_mem = 1;
    BuilderProcs->mcm_sni = 5;
    BuilderProcs->mcm_alloc = 6;
    // The window takes its toggles from the record when it opens, so the three values are set
    // beforehand: 1 shows as preferred memory, 5 as no SNI and 6 as distribute.
    Build_MCMopts(nullptr, nullptr, nullptr);
    pump();
    ASSERT_NE(mcm_window, nullptr);
    EXPECT_TRUE(XtIsSensitive(bld_mcm_button));
    for (const char* name : {"*MCM_MEM_PREF", "*MCM_SNI_NONE", "*MCM_DISTRIBUTE"}) {
      EXPECT_TRUE(XmToggleButtonGadgetGetState(XtNameToWidget(mcm_window, name))) << name;
    }
    EXPECT_FALSE(XmToggleButtonGadgetGetState(XtNameToWidget(mcm_window, "*MCM_MEM_REQ")));
    set_mcm_mem_toggles(0);
    // Value 0 selects the MCM_MEM_REQ toggle; it is a choice of its own and not the absence of
    // one.
    EXPECT_TRUE(XmToggleButtonGadgetGetState(XtNameToWidget(mcm_window, "*MCM_MEM_REQ")));

    XmComboBoxCallbackStruct choice = {};
    // As with the file selection box, the structure is made by hand. Motif would also fill the
    // event and position fields, which stay zero here.
    choice.reason = XmCR_SELECT;
    choice.item_or_text = XmStringCreateLocalized(const_cast<char*>("user"));
    XtCallCallbacks(BuildHold->widget, XmNselectionCallback, &choice);
    XmStringFree(choice.item_or_text);
    EXPECT_EQ(BuilderProcs->hold, std::optional<std::string>("user"));
    // The list's blank entry stands for no hold. It has to clear the field rather than store a
    // text of one blank.
    choice.item_or_text = XmStringCreateLocalized(const_cast<char*>(" "));
    XtCallCallbacks(BuildHold->widget, XmNselectionCallback, &choice);
    XmStringFree(choice.item_or_text);
    EXPECT_FALSE(BuilderProcs->hold.has_value());
    BuilderProcs->large_page = 2;
    Set_Fields();
    EXPECT_EQ(builder_combo_text(BuildLargePage->widget), "Mandatory");
    // Showing the value in the combo box must not change the record through the box's own
    // callback.
    EXPECT_EQ(BuilderProcs->large_page, 2);
  }
  {
    SCOPED_TRACE("class choices");
    ASSERT_NE(BuildClass, nullptr);
    Widget choices = XtNameToWidget(job_build_window, "*Class_Choice");
    ASSERT_NE(choices, nullptr);
    EXPECT_TRUE(XtIsSensitive(choices));
    // The names come from running the class query command linked in SetUp(), so this also checks
    // that its output and the reading of it fit together.
    Build_Class_Choices(choices, nullptr, nullptr);
    pump();
    ASSERT_NE(class_choices_box, nullptr);
    EXPECT_EQ(list_items(class_choices_box), (std::vector<std::string>{"small", "big"}));
    // Apply opens the details of the class and leaves the choice open; only OK, further down, puts
    // a name into the class row.
    select_in(class_choices_box, XmNapplyCallback, "big");
    ASSERT_NE(details_window, nullptr);
    char* title = nullptr;
    XtVaGetValues(details_window, XmNtitle, &title, nullptr);
    EXPECT_STREQ(title, "Class Details");
    char** details = cmdClassDetails("big");
    ASSERT_NE(details, nullptr);
    std::string block;
    // The array of lines ends with a null and belongs to the caller, who releases it with
    // free_strings().
    for (int i = 0; details[i] != nullptr; i++) block += details[i];
    free_strings(details);
    // The block lists only what the section sets: for big that is max_jobs, with no wall clock
    // line.
    EXPECT_NE(block.find("                Name: big\n            max_jobs: 2\n"), std::string::npos) << block;
    select_in(class_choices_box, XmNokCallback, "small");
    EXPECT_EQ(text(BuildClass->widget), "small");
    // A class name from the list reaches the shell as one word.
    char** lines = cmdClassDetails("big; touch hacked");
    free_strings(lines);
    // If the shell had ended the command at the semicolon, touch would have created this file.
    // Both the scratch directory and the working directory are looked at, as either could have
    // been the place.
    EXPECT_NE(access(dir_.file("hacked").c_str(), F_OK), 0);
    EXPECT_NE(access("hacked", F_OK), 0);
  }
}

}  // namespace
