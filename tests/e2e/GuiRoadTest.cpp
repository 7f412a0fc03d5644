// The graphical interface as a program on the running scratch cluster: its shell as the X server
// sees it, its widget tree as Editres reads it from outside, the colours of its three panes, and
// the window manager's close ending it with status 0.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GuiWorld.h"
#include "Waiting.h"

namespace e2e {
namespace {

class GuiRoad : public GuiWorld {};

TEST_F(GuiRoad, MainWindowOnARunningCluster) {
  ASSERT_TRUE(gui_.start_xqmill({}));
  WindowFacts facts = gui_.window_facts();
  EXPECT_EQ(facts.instance, "xqmill");
  EXPECT_EQ(facts.class_name, "Xqmill");
  EXPECT_EQ(facts.title, "Quarrymill   Copyright (C) The Quarrymill developers. All rights reserved.");
  EXPECT_EQ(facts.width, 740);
  EXPECT_EQ(facts.height, 800);

  std::vector<GuiWidget> tree;
  ASSERT_TRUE(eventually([&] {
    tree = gui_.widgets();
    const GuiWidget* text = GuiSession::find(tree, "message_area.textSW.text");
    return text != nullptr && text->mapped;
  })) << gui_.output();
  const GuiWidget* pane = GuiSession::find(tree, "xqmill.toppane");
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->class_name, "XmPanedWindow");

  struct Pane {
    const char* name;
    const char* view;  // the list or the text below the headings
    std::vector<std::string> cascades;
    Rgb background;
  };
  const Pane panes[] = {
      {"job_status", "listSW.list", {"File", "Actions", "Refresh", "Sort", "Select", "Admin", "userJob", "Help"},
       {70, 130, 180}},
      {"machine_status", "listSW.list",
       {"File", "Actions", "Refresh", "Sort", "Select", "Admin", "userMachine", "Help"}, {95, 158, 160}},
      {"message_area", "textSW.text", {"File", "Actions", "Help"}, {30, 144, 255}},
  };
  for (const Pane& expected : panes) {
    SCOPED_TRACE(expected.name);
    std::string base = std::string("xqmill.toppane.") + expected.name;
    const GuiWidget* title = GuiSession::find(tree, base + ".title");
    const GuiWidget* bar = GuiSession::find(tree, base + ".menubar");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(title->class_name, "XmLabel");
    EXPECT_EQ(bar->class_name, "XmRowColumn");
    EXPECT_NE(GuiSession::find(tree, base + "." + expected.view), nullptr);
    if (std::string(expected.name) != "message_area") {
      EXPECT_NE(GuiSession::find(tree, base + ".scrheadings.headings"), nullptr);
    }
    // The cascades from left to right, Help at the bar's right end.
    std::vector<const GuiWidget*> cascades;
    for (const GuiWidget& widget : tree) {
      if (widget.path.rfind(base + ".menubar.", 0) == 0 && widget.class_name == "XmCascadeButton") {
        cascades.push_back(&widget);
      }
    }
    std::sort(cascades.begin(), cascades.end(), [](const GuiWidget* a, const GuiWidget* b) { return a->x < b->x; });
    std::vector<std::string> names;
    for (const GuiWidget* cascade : cascades) names.push_back(cascade->name());
    EXPECT_EQ(names, expected.cascades);
    ASSERT_FALSE(cascades.empty());
    const GuiWidget* help = cascades.back();
    EXPECT_GT(help->x, cascades[cascades.size() - 2]->x + cascades[cascades.size() - 2]->width + 20);
    EXPECT_LE(bar->x + bar->width - (help->x + help->width), 12);
    // The title's colour, away from its centred text.
    Rgb colour = gui_.pixel(title->x + 3, title->y + title->height / 2);
    EXPECT_EQ(colour, expected.background) << colour.red << "," << colour.green << "," << colour.blue;
  }
  std::string shot = gui_.screenshot("main-window");
  struct stat info;
  ASSERT_EQ(stat(shot.c_str(), &info), 0) << shot;
  EXPECT_GT(info.st_size, 0);

  // A press on a cascade and a key reach the program, which stays up; the start-up ran no tool.
  EXPECT_TRUE(gui_.click("job_status.menubar.File"));
  EXPECT_TRUE(gui_.key("Escape"));
  gui_.screenshot("after-file-menu");
  EXPECT_TRUE(gui_.ran().empty());
  EXPECT_EQ(gui_.wait_xqmill(0), -1) << gui_.output();

  ASSERT_TRUE(gui_.close_window(gui_.window()));
  int status = gui_.wait_xqmill(30000);
  ASSERT_NE(status, -1) << gui_.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << gui_.output();
}

// The recording wrappers: a wrapped tool run from a folder leaves its folder and arguments in the
// log and does the real tool's work on the cluster.
TEST_F(GuiRoad, WrappersRecordAndRunTheRealTools) {
  std::string folder = path("somewhere");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  Ran listed = run({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" -u root", folder, path("wrap/qmq")});
  EXPECT_EQ(listed.code(), 0) << listed.all();
  EXPECT_EQ(listed.out, tool("qmq", {"-u", "root"}).out);
  std::vector<RanTool> runs = gui_.ran();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].directory, folder);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"qmq", "-u", "root"}));
}

class GuiConfigured : public GuiConfigWorld {};

// The reduced build started by a plain user from the configuration alone: its own class, and
// neither Admin cascades nor machine Actions on its menu bars.
TEST_F(GuiConfigured, ReducedBuildAsAUser) {
  ASSERT_TRUE(gui_.start_xqmill({}, "nobody", "xqmill_so"));
  WindowFacts facts = gui_.window_facts();
  EXPECT_EQ(facts.instance, "xqmill_so");
  EXPECT_EQ(facts.class_name, "Xqmill_so");
  std::vector<GuiWidget> tree;
  ASSERT_TRUE(eventually([&] {
    tree = gui_.widgets();
    return GuiSession::find(tree, "message_area.textSW.text") != nullptr;
  })) << gui_.output();
  std::vector<std::string> machine_cascades;
  for (const GuiWidget& widget : tree) {
    if (widget.class_name != "XmCascadeButton") continue;
    EXPECT_NE(widget.name(), "Admin") << widget.path;
    if (widget.path.find(".machine_status.menubar.") != std::string::npos) machine_cascades.push_back(widget.name());
  }
  EXPECT_EQ(machine_cascades, (std::vector<std::string>{"File", "Refresh", "Sort", "Select", "userMachine", "Help"}));
  gui_.screenshot("reduced-build");
  ASSERT_TRUE(gui_.close_window(gui_.window()));
  int status = gui_.wait_xqmill(30000);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << gui_.output();
}

}  // namespace
}  // namespace e2e
