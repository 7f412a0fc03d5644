// The graphical interface as a program on the running scratch cluster: its shell as the X server
// sees it, its widget tree as Editres reads it from outside, the colours of its three panes, and
// the window manager's close ending it with status 0.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GuiWorld.h"
#include "ScratchDir.h"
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
      // The menu bar's own cascades, not those of the submenus in its pulldowns.
      std::string bar_prefix = base + ".menubar.";
      if (widget.path.rfind(bar_prefix, 0) == 0 && widget.path.find('.', bar_prefix.size()) == std::string::npos &&
          widget.class_name == "XmCascadeButton") {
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

// File -> Exit of the message window asks its question, whatever the prompt resource says; No
// keeps the program, Yes ends it with status 0.
TEST_F(GuiRoad, ExitAsksAndYesEnds) {
  ASSERT_TRUE(gui_.start_xqmill({"-xrm", "*prompt: False"}));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "message_area.textSW.text"), nullptr) << gui_.output();
  ASSERT_TRUE(choose(gui_, "message_area.menubar.File", "File_Exit"));
  const GuiWidget* question = wait_mapped(gui_, tree, ".exit");
  ASSERT_NE(question, nullptr) << gui_.output();
  gui_.screenshot("exit-question");
  // The dialogue's buttons are gadgets (no window to click): Escape is No, Return is Yes.
  ASSERT_TRUE(gui_.click(question->path));
  ASSERT_TRUE(gui_.key("Escape"));
  EXPECT_TRUE(eventually([&] {
    tree = gui_.widgets();
    const GuiWidget* shown = find_in(tree, "", ".exit");
    return shown == nullptr || !shown->mapped;
  }));
  EXPECT_EQ(gui_.wait_xqmill(0), -1) << gui_.output();
  ASSERT_TRUE(choose(gui_, "message_area.menubar.File", "File_Exit"));
  question = wait_mapped(gui_, tree, ".exit");
  ASSERT_NE(question, nullptr);
  ASSERT_TRUE(gui_.click(question->path));
  ASSERT_TRUE(gui_.key("Return"));
  int status = gui_.wait_xqmill(30000);
  ASSERT_NE(status, -1) << gui_.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << gui_.output();
}

// Debug1 -> Restart: the program ends with status 0, the runs-th recorded run is "xqmill -debug",
// and a full interface's window other than first maps (screenshot shot); the window manager's
// close ends it.
::testing::AssertionResult restarts_full_interface(GuiSession& gui, size_t runs, unsigned long first,
                                                   const std::string& shot) {
  if (!choose(gui, "message_area.menubar.Debug1", "Debug1_Restart")) return ::testing::AssertionFailure() << "no Restart";
  int status = gui.wait_xqmill(30000);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "status " << status << "\n" << gui.output();
  }
  if (!eventually([&] { return gui.ran().size() == runs; })) return ::testing::AssertionFailure() << "no run";
  std::vector<std::string> argv = gui.ran()[runs - 1].argv;
  if (argv != std::vector<std::string>{"xqmill", "-debug"}) return ::testing::AssertionFailure() << "ran " << argv[0];
  WindowFacts facts;
  if (!eventually([&] {
        facts = gui.window_facts("Xqmill");
        return facts.window != 0 && facts.window != first;
      })) {
    return ::testing::AssertionFailure() << "no new window";
  }
  gui.screenshot(shot);
  if (!gui.close_window(facts.window) || !eventually([&] { return gui.window_facts("Xqmill").window == 0; })) {
    return ::testing::AssertionFailure() << "the new interface did not close";
  }
  return ::testing::AssertionSuccess();
}

// Debug1 -> Restart ends the program with status 0 after starting "xqmill -debug", whose window
// maps; File -> Reservations runs the recording java.
TEST_F(GuiRoad, ReservationsAndRestart) {
  ASSERT_TRUE(gui_.start_xqmill({"-debug"}));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "message_area.textSW.text"), nullptr) << gui_.output();
  ASSERT_TRUE(choose(gui_, "job_status.menubar.File", "File_Reservations"));
  ASSERT_TRUE(eventually([&] { return !gui_.ran().empty(); }));
  std::vector<RanTool> runs = gui_.ran();
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"java", "qmres.QMRes"}));
  EXPECT_TRUE(restarts_full_interface(gui_, 2, gui_.window(), "restarted"));
}

// How often the text holds the piece.
int occurrences(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) count++;
  return count;
}

// The last line of the text (without its newline).
std::string last_line(const std::string& text) {
  std::string body = !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
  return body.substr(body.rfind('\n') == std::string::npos ? 0 : body.rfind('\n') + 1);
}

// Messages -> Start Logging to File..., Snapshot Log... and End Logging by clicks on the program:
// the log file gets the later messages but not its own start, a second start is refused, the end
// is the file's last line; a snapshot holds the window's whole text, one into a missing folder
// fails with the open error.
TEST_F(GuiRoad, MessageLoggingAndSnapshotByClicks) {
  ASSERT_TRUE(gui_.start_xqmill({}));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "message_area.textSW.text"), nullptr) << gui_.output();
  std::string log = path("messages.log");
  ASSERT_TRUE(choose(gui_, "message_area.menubar.Actions", "Actions_File"));
  ASSERT_NE(wait_mapped(gui_, tree, ".prompt.Text"), nullptr) << gui_.output();
  gui_.screenshot("start-logging-prompt");
  ASSERT_TRUE(answer(gui_, ".prompt.Text", "messages.log"));
  ASSERT_TRUE(eventually([&] { return access(log.c_str(), F_OK) == 0; })) << gui_.output();

  ASSERT_TRUE(choose(gui_, "message_area.menubar.Actions", "Actions_File"));
  std::string refused = "4076-008 Logging has already been started to file " + log + ".\n";
  ASSERT_TRUE(eventually([&] { return ScratchDir::read(log).find(refused) != std::string::npos; })) << ScratchDir::read(log);
  ASSERT_TRUE(choose(gui_, "message_area.menubar.Actions", "Actions_End"));
  std::string stopped = "Message logging to " + log + " has stopped.";
  ASSERT_TRUE(eventually([&] { return ScratchDir::read(log).find(stopped) != std::string::npos; })) << ScratchDir::read(log);
  std::string logged = ScratchDir::read(log);
  EXPECT_EQ(logged.find("Logging started to"), std::string::npos) << logged;
  EXPECT_EQ(last_line(logged).substr(last_line(logged).find(' ', 6) + 1), stopped) << logged;

  // A snapshot into a missing folder fails; the next one, to a new file, holds the window's
  // whole text, that failure and the logging's start among it.
  ASSERT_TRUE(choose(gui_, "message_area.menubar.Actions", "Actions_Snapshot"));
  ASSERT_TRUE(answer(gui_, ".prompt.Text", "missing/snap.txt"));
  ASSERT_TRUE(choose(gui_, "message_area.menubar.Actions", "Actions_Snapshot"));
  gui_.screenshot("snapshot-prompt");
  ASSERT_TRUE(answer(gui_, ".prompt.Text", "snap.txt"));
  std::string snapshot = path("snap.txt");
  ASSERT_TRUE(eventually([&] { return ScratchDir::read(snapshot).find(stopped) != std::string::npos; }))
      << ScratchDir::read(snapshot) << gui_.output();
  std::string whole = ScratchDir::read(snapshot);
  EXPECT_EQ(occurrences(whole, "Logging started to " + log + "\n"), 1) << whole;
  EXPECT_EQ(occurrences(whole, refused), 1) << whole;
  EXPECT_EQ(occurrences(whole, "xqmill: 4071-005 Open failed for file " + path("missing/snap.txt") + ", errno = 2\n"),
            1)
      << whole;
  EXPECT_EQ(ScratchDir::read(log), logged);
}

// Jobs -> Refresh -> Set Auto Refresh... refuses typed letters and raises a short interval to the
// minimum; with -debug, Debug2 -> D_GUI_DEBUG lifts the minimum, Debug2 -> D_ALWAYS silences the
// ordinary messages until chosen again. The program logs from the start, so the log file shows
// every message.
TEST_F(GuiRoad, AutoRefreshPromptAndDebugFlagsByMenu) {
  ASSERT_TRUE(gui_.start_xqmill({"-debug", "-logging", "-logfile", "xq.log"}));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "message_area.textSW.text"), nullptr) << gui_.output();
  std::string log = path("xq.log");
  auto logged = [&](const std::string& piece) { return occurrences(ScratchDir::read(log), piece); };
  auto wait_logged = [&](const std::string& piece, int count) {
    return eventually([&] { return logged(piece) == count; });
  };

  // The prompt holds 0; the letters typed between the digits do not enter the field: 045.
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Refresh", "Refresh_Auto"));
  std::vector<GuiWidget> shown;
  const GuiWidget* field = wait_mapped(gui_, shown, ".prompt.Text");
  ASSERT_NE(field, nullptr) << gui_.output();
  std::string field_path = field->path;
  ASSERT_TRUE(gui_.click(field_path));
  ASSERT_TRUE(gui_.key("End"));
  ASSERT_TRUE(gui_.type("ab4x5"));
  gui_.screenshot("auto-refresh-prompt");
  ASSERT_TRUE(gui_.key("Return"));
  ASSERT_TRUE(wait_logged("Setting Job Status timeout to 60 seconds\n", 1)) << ScratchDir::read(log);
  EXPECT_EQ(logged("Automatic refresh is set to the minimum timeout value, 60 seconds.\n"), 1) << ScratchDir::read(log);
  EXPECT_EQ(logged("Cancelling Automatic Job Status Refresh\n"), 0) << ScratchDir::read(log);

  ASSERT_TRUE(choose(gui_, "message_area.menubar.Debug2", "Debug2_D_GUI_DEBUG"));
  ASSERT_TRUE(wait_logged("Setting debug flag\n", 1)) << ScratchDir::read(log);
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Refresh", "Refresh_Auto"));
  ASSERT_TRUE(answer(gui_, ".prompt.Text", "30"));
  ASSERT_TRUE(wait_logged("Setting Job Status timeout to 30 seconds\n", 1)) << ScratchDir::read(log);
  EXPECT_EQ(logged("Automatic refresh is set to the minimum timeout value"), 1) << ScratchDir::read(log);

  // D_ALWAYS off: cancelling the refresh writes nothing; on again, the next cancel is written.
  ASSERT_TRUE(choose(gui_, "message_area.menubar.Debug2", "Debug2_D_ALWAYS"));
  ASSERT_TRUE(wait_logged("Unsetting debug flag\n", 1)) << ScratchDir::read(log);
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Refresh", "Refresh_Auto"));
  ASSERT_TRUE(answer(gui_, ".prompt.Text", "0"));
  // Its own "Setting debug flag" is written before the flag is back, so it stays out too.
  ASSERT_TRUE(choose(gui_, "message_area.menubar.Debug2", "Debug2_D_ALWAYS"));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Refresh", "Refresh_Auto"));
  ASSERT_TRUE(answer(gui_, ".prompt.Text", "0"));
  ASSERT_TRUE(wait_logged("Cancelling Automatic Job Status Refresh\n", 1)) << ScratchDir::read(log);
  EXPECT_EQ(logged("Setting debug flag\n"), 1) << ScratchDir::read(log);
  EXPECT_EQ(gui_.wait_xqmill(0), -1) << gui_.output();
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
    // The menu bar's own cascades, not those of submenus.
    size_t bar = widget.path.find(".machine_status.menubar.");
    if (bar != std::string::npos && widget.path.find('.', bar + 24) == std::string::npos) {
      machine_cascades.push_back(widget.name());
    }
  }
  EXPECT_EQ(machine_cascades, (std::vector<std::string>{"File", "Refresh", "Sort", "Select", "userMachine", "Help"}));
  gui_.screenshot("reduced-build");
  ASSERT_TRUE(gui_.close_window(gui_.window()));
  int status = gui_.wait_xqmill(30000);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << gui_.output();
}

// A cluster of no multicluster: no launch dialogue, none of the multicluster entries in the
// menus, a builder without its cluster rows and Set Cluster, a submit window without Change
// Cluster.
TEST_F(GuiConfigured, OneClusterOffersNoClusterEntries) {
  ASSERT_TRUE(gui_.start_xqmill({}));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "message_area.textSW.text"), nullptr) << gui_.output();
  ASSERT_NE(find_in(tree, "", ".Actions_Details"), nullptr);
  for (const char* entry : {".launch_box", ".Actions_Cluster_Status", ".Actions_Cluster_Config", ".Admin_MoveJob"}) {
    EXPECT_EQ(find_in(tree, "", entry), nullptr) << entry;
  }
  struct Window {
    const char* item;
    const char* title;
    const char* present;  // a widget every such window has
    std::vector<std::string> absent;
  };
  const Window windows[] = {
      {"File_Submit_Job", "^Submit a Job$", "form.Shell", {"form.Change_Cluster"}},
      {"File_Build_Job", "^Build a Job$", ".form.Executable", {".form.ClusterInput", ".form.ClusterOutput", ".Tools_Set_Cluster"}},
  };
  for (const Window& expected : windows) {
    SCOPED_TRACE(expected.item);
    ASSERT_TRUE(choose(gui_, "job_status.menubar.File", expected.item));
    unsigned long window = 0;
    ASSERT_TRUE(eventually([&] { return (window = gui_.window_titled(expected.title)) != 0; })) << gui_.output();
    ASSERT_TRUE(eventually([&] {
      tree = gui_.widgets_of(window);
      return find_in(tree, "", expected.present) != nullptr;
    })) << gui_.output();
    for (const std::string& end : expected.absent) EXPECT_EQ(find_in(tree, "", end), nullptr) << end;
    gui_.screenshot(expected.item);
    ASSERT_TRUE(gui_.close_window(window));
    ASSERT_TRUE(eventually([&] { return gui_.window_titled(expected.title) == 0; }));
  }
  EXPECT_TRUE(gui_.ran().empty());
  ASSERT_TRUE(gui_.close_window(gui_.window()));
  ASSERT_NE(gui_.wait_xqmill(30000), -1) << gui_.output();
}

// The reduced build's Debug1 -> Restart starts the full interface with "xqmill -debug", as the
// full build does, and ends with status 0.
TEST_F(GuiConfigured, ReducedBuildRestartsTheFullInterface) {
  ASSERT_TRUE(gui_.start_xqmill({"-debug"}, "", "xqmill_so"));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "message_area.textSW.text"), nullptr) << gui_.output();
  EXPECT_TRUE(restarts_full_interface(gui_, 1, 0, "restarted-full"));
}

}  // namespace
}  // namespace e2e
