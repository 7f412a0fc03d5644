// The graphical interface's fixture on the scratch cluster (GuiWorld.h).
#include "GuiWorld.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "Waiting.h"

namespace e2e {

namespace {

// Empty fields in the middle are kept, an empty one after the last separator is not: "a\t\tb"
// gives three fields, "a\t" gives one, and an empty line gives none.
std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  return fields;
}

// Names the screenshot folder as "<suite>.<test>". GoogleTest has no current test info outside a
// running test, hence the fallback name.
std::string test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
}

// A recording wrapper: the line into ran.log, then the program of the same name.
std::string wrapper_text(const std::string& log, const std::string& program) {
  // The shell's printf repeats its format for each argument, so '\t%s' writes one tab-led field
  // per word: "qmq -l" run in /tmp logs "/tmp\tqmq\t-l". The line is logged before the check for
  // the program, so a run of a tool that was not built is recorded too and then ends with 127. The
  // exec makes the program's exit status the wrapper's own. Both paths stand in single quotes in
  // the script and so must not contain one.
  return "#!/bin/sh\n"
         "{ printf '%s' \"$PWD\"; printf '\\t%s' \"$(basename \"$0\")\" \"$@\"; printf '\\n'; } >>'" +
         log + "'\n"
         "[ -x '" + program + "' ] || { echo \"$(basename \"$0\"): not built\" >&2; exit 127; }\n"
         "exec '" + program + "' \"$@\"\n";
}

}  // namespace

const std::vector<std::string>& GuiSession::wrapped_tools() {
  static const std::vector<std::string> tools = {
      "qmacctmrg", "qmbind", "qmcancel", "qmclass", "qmctl",     "qmfavorjob", "qmfavoruser", "qmfs",
      "qmhold",    "qmmodify", "qmmovejob", "qmpreempt", "qmprio", "qmq",        "qmres",       "qmstatus",
      "qmsubmit",  "qmsummary", "qmtg", "java", "xqmill"};
  return tools;
}

// The fixtures call tear_down themselves; a second call here does nothing, because each stop is
// guarded by running().
GuiSession::~GuiSession() { tear_down(); }

::testing::AssertionResult GuiSession::set_up(const std::string& scratch, const std::string& tools_dir) {
  scratch_ = scratch;
  tools_dir_ = tools_dir;
  screenshots_ = std::string(QM_BUILD_DIR) + "/gui-screenshots/" + test_name();
  std::string wrap = scratch_ + "/wrap";
  mkdir(wrap.c_str(), 0755);
  // The interface may run as another user, who must be able to pass through the scratch folder to
  // reach the wrappers and the log.
  chmod(scratch_.c_str(), 0755);
  for (const std::string& tool : wrapped_tools()) {
    std::string file = wrap + "/" + tool;
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before chmod adds the execute bits that a newly created file lacks.
    std::ofstream(file) << wrapper_text(scratch_ + "/ran.log", tools_dir_ + "/" + tool);
    chmod(file.c_str(), 0755);
  }
  // Every user the interface runs as may add to the log.
  std::ofstream(scratch_ + "/ran.log").close();
  chmod((scratch_ + "/ran.log").c_str(), 0666);
  return display_.start(scratch_);
}

GuiDisplay::~GuiDisplay() { stop(); }

::testing::AssertionResult GuiDisplay::start(const std::string& scratch) {
  std::string empty = scratch + "/no-resources";
  mkdir(empty.c_str(), 0755);
  // These variables are set in the test process itself and reach the programs it starts by
  // inheritance. Earlier values are overwritten, so a developer's own resource files do not change
  // what the tests see.
  setenv("XAPPLRESDIR", empty.c_str(), 1);
  setenv("XUSERFILESEARCHPATH", (empty + "/%N").c_str(), 1);
  setenv("XENVIRONMENT", (empty + "/none").c_str(), 1);

  // The server writes the display number it took on its standard output.
  std::string number_file = scratch + "/Xvfb.display";
  std::string why;
  if (server_.start({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-ac", "-noreset", "-screen", "0", "1280x1024x24"},
                    number_file, scratch + "/Xvfb.err", why) != 0) {
    return ::testing::AssertionFailure() << "Xvfb: " << why;
  }
  // The file can be read while the server is still writing it. Only the closing newline shows that
  // the number is complete; without that test "1" could be taken from "12\n".
  bool numbered = eventually(
      [&] {
        std::string text = ScratchDir::read(number_file);
        return !text.empty() && text.back() == '\n';
      },
      std::chrono::seconds(60));
  if (!numbered) {
    return ::testing::AssertionFailure() << "Xvfb gave no display: " << ScratchDir::read(scratch + "/Xvfb.err");
  }
  std::string number = ScratchDir::read(number_file);
  // Drops the newline: "7\n" becomes ":7".
  name_ = ":" + number.substr(0, number.size() - 1);
  // xdotool and the Editres and close_window helpers are run without a display argument and find
  // the server through this variable.
  setenv("DISPLAY", name_.c_str(), 1);
  return ::testing::AssertionSuccess();
}

void GuiDisplay::stop() {
  // SIGTERM rather than SIGKILL lets the server remove its socket and lock file as it ends.
  if (server_.running()) server_.stop(SIGTERM, 30000);
}

void GuiSession::tear_down() {
  // The program goes before its display; in the other order it would lose its X connection and end
  // by itself with an I/O error.
  if (process_.running()) process_.stop(SIGKILL, 5000);
  display_.stop();
}

int GuiSession::run_tool(const std::vector<std::string>& argv, std::string* out) const {
  // The counter is shared by all sessions of the process, so no two runs write their captured
  // output under the same name.
  static int runs = 0;
  Ran ran = run_captured(argv, scratch_ + "/gui-tool." + std::to_string(++runs), std::chrono::seconds(60));
  if (out != nullptr) *out = ran.out;
  return ran.code();
}

::testing::AssertionResult GuiSession::start_xqmill(const std::vector<std::string>& arguments,
                                                    const std::string& user, const std::string& program) {
  // The command is built in layers, each starting the next: the launcher words, runuser when a
  // user is given, env with the variables, sh to change folder, then the program with its
  // arguments. Variables set further out could be lost on the way, so env has to come after
  // runuser.
  std::vector<std::string> argv = launcher_;
  if (!user.empty()) argv.insert(argv.end(), {"/usr/sbin/runuser", "-u", user, "--"});
  const char* path = getenv("PATH");
  const char* leak_options = getenv("LSAN_OPTIONS");
  // Options already in the environment are kept and the suppressions are added after a colon. With
  // LSAN_OPTIONS unset or empty the result begins "exitcode=23:print_suppressions=0:".
  std::string leaks = std::string(leak_options != nullptr && *leak_options != '\0' ? leak_options : "exitcode=23") +
                      ":print_suppressions=0:suppressions=" + QM_SOURCE_DIR + "/tests/support/GuiLeaks.supp";
  // In the scratch folder, through env: runuser sets a PATH of its own.
  argv.insert(argv.end(), {"/usr/bin/env", "PATH=" + scratch_ + "/wrap:" + (path != nullptr ? path : "/usr/bin:/bin"),
                           "DISPLAY=" + display_.name(), "LSAN_OPTIONS=" + leaks, "/bin/sh", "-c",
                           "cd \"$0\" && exec \"$@\"", scratch_, tools_dir_ + "/" + program});
  // After sh -c the first operand becomes $0, here the scratch folder, and the rest become "$@".
  // The arguments therefore reach the program unchanged, with no quoting needed for blanks in
  // them.
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string why;
  if (process_.start(argv, scratch_ + "/xqmill.out", scratch_ + "/xqmill.err", why) != 0) {
    return ::testing::AssertionFailure() << program << ": " << why;
  }
  // describe() searches by this WM_CLASS class, so it must be set before the wait below. A program
  // name other than "xqmill" is looked for as Xqmill_so.
  class_name_ = program == "xqmill" ? "Xqmill" : "Xqmill_so";
  bool ended = false;
  bool mapped = eventually(
      [&] {
        // wait(0) only polls, with -1 meaning still running. Noticing an early end here avoids
        // sitting out the full 120 seconds for a window that cannot come. The same condition
        // stores the window's id in window_, which stays 0 until the shell is mapped.
        if (process_.wait(0) != -1) ended = true;
        return ended || (window_ = describe(class_name_).window) != 0;
      },
      std::chrono::seconds(120));
  if (mapped && !ended) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << program << (ended ? " ended" : " mapped no window") << ":\n" << output();
}

int GuiSession::wait_xqmill(int timeout_ms) { return process_.wait(timeout_ms); }

std::string GuiSession::output() const {
  return "stdout:\n" + ScratchDir::read(scratch_ + "/xqmill.out") + "\nstderr:\n" +
         ScratchDir::read(scratch_ + "/xqmill.err");
}

std::vector<RanTool> GuiSession::ran() const {
  std::vector<RanTool> runs;
  std::istringstream lines(ScratchDir::read(scratch_ + "/ran.log"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields = split(line, '\t');
    // Keeps the rule that argv is never empty in a RanTool, which runs_of() relies on when it
    // reads argv[0].
    if (fields.size() < 2) continue;
    RanTool run;
    run.directory = fields[0];
    run.argv.assign(fields.begin() + 1, fields.end());
    runs.push_back(run);
  }
  return runs;
}

std::vector<std::vector<std::string>> GuiSession::runs_of(const std::string& tool) const {
  std::vector<std::vector<std::string>> out;
  for (const RanTool& run : ran()) {
    if (run.argv[0] == tool) out.push_back(run.argv);
  }
  return out;
}

unsigned long GuiSession::window_titled(const std::string& pattern) const {
  std::string out;
  if (run_tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", pattern}, &out) != 0) return 0;
  // xdotool prints one id per line and strtoul stops at the newline, so the first of several
  // matching windows is taken.
  return std::strtoul(out.c_str(), nullptr, 10);
}

std::string GuiSession::screenshot(const std::string& name) {
  // The number goes up even when the capture fails, so a gap in the file names marks a missing
  // picture. Padding keeps the files in order when sorted by name: 3 gives "03", 12 stays "12".
  std::string number = std::to_string(++shots_);
  if (number.size() < 2) number = "0" + number;
  std::string file = screenshots_ + "/" + number + "-" + name + ".png";
  std::string dump = scratch_ + "/screen.xwd";
  std::error_code failed;
  std::filesystem::create_directories(screenshots_, failed);
  // Each failure gives an empty path instead of a test failure; it is up to the caller to look at
  // the result.
  if (failed) return "";
  if (run_tool({"/usr/bin/xwd", "-root", "-silent", "-display", display_.name(), "-out", dump}) != 0) return "";
  if (run_tool({"/usr/bin/convert", "xwd:" + dump, file}) != 0) return "";
  unlink(dump.c_str());
  return file;
}

std::vector<GuiWidget> GuiSession::widgets() const { return widgets_of(window_); }

std::vector<GuiWidget> GuiSession::widgets_of(unsigned long window) const {
  std::vector<GuiWidget> found;
  std::string out;
  // Window 0 means that no shell has been found yet, so the helper is not run for it.
  if (window == 0 || run_tool({QM_EDITRES_TREE, std::to_string(window)}, &out) != 0) return found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields = split(line, '\t');
    // A line has exactly four tab-separated fields, the last one holding six blank-separated
    // numbers: "1 10 20 80 24" after the window would be one short, "1 10 20 80 24" being mapped,
    // x, y, width and height.
    if (fields.size() != 4) continue;
    GuiWidget widget;
    widget.path = fields[0];
    widget.class_name = fields[1];
    widget.window = std::stoul(fields[2]);
    int mapped = 0;
    std::istringstream(fields[3]) >> mapped >> widget.x >> widget.y >> widget.width >> widget.height;
    widget.mapped = mapped != 0;
    found.push_back(widget);
  }
  return found;
}

// Matches whole names only: "Text" finds "prompt.Text" but not "promptText", because the character
// before the match must be a dot. For the same reason path_end should not begin with a dot itself,
// unlike the ends given to find_in(). The first match in tree order wins, mapped or not. The
// pointer leads into widgets and is valid only as long as that vector is.
const GuiWidget* GuiSession::find(const std::vector<GuiWidget>& widgets, const std::string& path_end) {
  for (const GuiWidget& widget : widgets) {
    const std::string& path = widget.path;
    if (path == path_end || (path.size() > path_end.size() && path.compare(path.size() - path_end.size(),
                                                                            path_end.size(), path_end) == 0 &&
                             path[path.size() - path_end.size() - 1] == '.')) {
      return &widget;
    }
  }
  return nullptr;
}

bool GuiSession::click(const std::string& path_end) {
  // The tree is read anew for each click, so the position is the current one, and it is held in a
  // local because widget points into it.
  std::vector<GuiWidget> tree = widgets();
  const GuiWidget* widget = find(tree, path_end);
  return widget != nullptr && click(*widget);
}

bool GuiSession::click(const GuiWidget& widget_found) {
  const GuiWidget* widget = &widget_found;
  // The coordinates are already relative to the root window, as mousemove expects: x 10 and width
  // 81 give 50. A widget without a window has all-zero geometry, so callers need one that is
  // mapped.
  return run_tool({"/usr/bin/xdotool", "mousemove", std::to_string(widget->x + widget->width / 2),
                   std::to_string(widget->y + widget->height / 2), "click", "1"}) == 0;
}

// The "--" keeps a text that begins with a dash from being read as an option.
bool GuiSession::type(const std::string& text) { return run_tool({"/usr/bin/xdotool", "type", "--", text}) == 0; }

bool GuiSession::key(const std::string& keys) { return run_tool({"/usr/bin/xdotool", "key", "--", keys}) == 0; }

bool GuiSession::close_window(unsigned long window) const {
  return run_tool({QM_CLOSE_WINDOW, "--window", std::to_string(window)}) == 0;
}

WindowFacts GuiSession::window_facts() const { return describe(class_name_); }

// "<id> <instance> <class> <width>x<height> <title>" of close_window --describe.
WindowFacts GuiSession::describe(const std::string& class_name) const {
  WindowFacts facts;
  std::string out;
  if (run_tool({QM_CLOSE_WINDOW, "--describe", class_name}, &out) != 0) return facts;
  // Only the first line counts when several windows have the class.
  std::istringstream line(out.substr(0, out.find('\n')));
  std::string size;
  line >> facts.window >> facts.instance >> facts.class_name >> size;
  // The title comes last in the line because it may contain blanks; the rest of the line is taken
  // whole, and stays empty for a window without a title.
  std::getline(line >> std::ws, facts.title);
  sscanf(size.c_str(), "%dx%d", &facts.width, &facts.height);
  return facts;
}

// Opens a connection of its own for each call. The point must lie on the 1280x1024 screen: outside
// it the server answers BadMatch, on which Xlib's default error handler ends the process. Without
// a display or an image the colour stays 0, 0, 0, the same as a black pixel.
Rgb GuiSession::pixel(int x, int y) const {
  Rgb colour;
  Display* display = XOpenDisplay(display_.name().c_str());
  if (display == nullptr) return colour;
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image != nullptr) {
    unsigned long value = XGetPixel(image, 0, 0);
    // The shifts fit the masks of a 24-bit screen with red in the top byte: 0x1a2b3c gives 26, 43
    // and 60.
    colour.red = static_cast<int>((value & image->red_mask) >> 16);
    colour.green = static_cast<int>((value & image->green_mask) >> 8);
    colour.blue = static_cast<int>(value & image->blue_mask);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return colour;
}

const GuiWidget* find_in(const std::vector<GuiWidget>& tree, const std::string& part, const std::string& end) {
  const GuiWidget* any = nullptr;
  for (const GuiWidget& widget : tree) {
    // An empty part matches every path. The end is compared as plain text with no regard to name
    // boundaries, so "Text" would also match "promptText"; a leading dot in end restricts it to a
    // whole name.
    if (widget.path.find(part) != std::string::npos && widget.path.size() >= end.size() &&
        widget.path.compare(widget.path.size() - end.size(), end.size(), end) == 0) {
      if (widget.mapped) return &widget;
      // Remembers the first unmapped match as a fallback while the search for a mapped one goes
      // on. Callers must therefore check mapped on the result.
      if (any == nullptr) any = &widget;
    }
  }
  return any;
}

const GuiWidget* wait_mapped(GuiSession& gui, std::vector<GuiWidget>& tree, const std::string& end) {
  const GuiWidget* found = nullptr;
  eventually([&] {
    // Each poll replaces the caller's tree, and found points into it. The result is valid only
    // until the caller changes or drops that tree.
    tree = gui.widgets();
    found = find_in(tree, "", end);
    return found != nullptr && found->mapped;
  });
  // Checked again because after a timeout found may still point to a widget that exists but is not
  // mapped.
  return found != nullptr && found->mapped ? found : nullptr;
}

namespace {

// Waits until no widget whose path ends with end is mapped.
bool wait_unmapped(GuiSession& gui, const std::string& end) {
  return eventually([&] {
    std::vector<GuiWidget> tree = gui.widgets();
    const GuiWidget* shown = find_in(tree, "", end);
    // find_in() prefers mapped widgets, so an unmapped result proves that no match is mapped. A
    // prompt that was destroyed instead of unmapped counts as gone as well.
    return shown == nullptr || !shown->mapped;
  });
}

}  // namespace

::testing::AssertionResult choose(GuiSession& gui, const std::string& cascade, const std::vector<std::string>& items) {
  if (!gui.click(cascade)) return ::testing::AssertionFailure() << "no cascade " << cascade;
  for (const std::string& item : items) {
    std::vector<GuiWidget> tree;
    // Each item is waited for, since it is mapped only once the click before it has opened its
    // menu. The dot makes the item match as a whole widget name.
    const GuiWidget* entry = wait_mapped(gui, tree, "." + item);
    if (entry == nullptr) return ::testing::AssertionFailure() << "no mapped item " << item;
    // The full path is passed on, so click() looks up this very widget in a fresh tree instead of
    // another with the same ending.
    std::string path = entry->path;
    if (!gui.click(path)) return ::testing::AssertionFailure() << "click " << path;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult choose(GuiSession& gui, const std::string& cascade, const std::string& item) {
  return choose(gui, cascade, std::vector<std::string>{item});
}

::testing::AssertionResult answer(GuiSession& gui, const std::string& field, const std::string& text) {
  std::vector<GuiWidget> tree;
  const GuiWidget* entry = wait_mapped(gui, tree, field);
  if (entry == nullptr) return ::testing::AssertionFailure() << "no mapped field " << field;
  std::string path = entry->path;
  // The click gives the field the keyboard, and ctrl+slash is Motif's key for selecting all, so
  // what follows replaces the old text.
  if (!gui.click(path) || !gui.key("ctrl+slash")) return ::testing::AssertionFailure() << "click " << path;
  if (!text.empty() && !gui.type(text)) return ::testing::AssertionFailure() << "type " << text;
  // With nothing to type, the selected text would remain; BackSpace deletes it.
  if (text.empty() && !gui.key("BackSpace")) return ::testing::AssertionFailure() << "erase " << path;
  if (!gui.key("Return")) return ::testing::AssertionFailure() << "Return";
  return wait_unmapped(gui, field) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "prompt still mapped";
}

::testing::AssertionResult press_on(GuiSession& gui, const std::string& end, const std::string& keys) {
  std::vector<GuiWidget> tree;
  const GuiWidget* dialogue = wait_mapped(gui, tree, end);
  if (dialogue == nullptr) return ::testing::AssertionFailure() << "no mapped " << end;
  // The dialogue's buttons are gadgets (no window to click): a click on it gives it the keys.
  std::string path = dialogue->path;
  if (!gui.click(path) || !gui.key(keys)) return ::testing::AssertionFailure() << keys << " on " << path;
  return wait_unmapped(gui, end) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << end << " still mapped";
}

::testing::AssertionResult select_jobs_by_id(GuiSession& gui, const std::string& ids) {
  ::testing::AssertionResult chosen = choose(gui, "job_status.menubar.Select", "Select_Job_Id");
  if (!chosen) return chosen;
  ::testing::AssertionResult answered = answer(gui, ".prompt.Text", ids);
  // answer() succeeds only after the prompt is gone, so the Actions menu is not clicked while the
  // prompt is still up.
  if (!answered) return answered;
  return choose(gui, "job_status.menubar.Actions", "Actions_Select_All");
}

void GuiWorld::SetUp() {
  ClusterWorld::SetUp();
  // A fatal assertion in the base SetUp only returns from that function, so this one has to check
  // before it builds on a cluster that did not come up.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(gui_.set_up(scratch(), path("bin")));
}

void GuiWorld::TearDown() {
  // The interface and its display end first, while the cluster that the interface talks to is
  // still there.
  gui_.tear_down();
  ClusterWorld::TearDown();
}

void GuiTorusWorld::SetUp() {
  TorusWorld::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(gui_.set_up(scratch(), path("bin")));
}

void GuiTorusWorld::TearDown() {
  gui_.tear_down();
  TorusWorld::TearDown();
}

void GuiHostsWorld::SetUp() {
  HostsWorld::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(gui_.set_up(scratch(), path("", "bin")));
  // The launcher ends with the host's name, and start_xqmill() appends the rest of the command
  // after it. Only the program goes through it; the X server and the xdotool calls stay outside.
  gui_.run_through({scratch_hosts_script(), "exec", "--cluster", cluster(), gui_host_});
}

void GuiHostsWorld::TearDown() {
  gui_.tear_down();
  HostsWorld::TearDown();
}

void GuiConfigWorld::SetUp() {
  // Must come before the base SetUp, which would otherwise start the master.
  start_master_ = false;
  ClusterWorld::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(gui_.set_up(scratch(), path("bin")));
}

void GuiConfigWorld::TearDown() {
  gui_.tear_down();
  ClusterWorld::TearDown();
}

}  // namespace e2e
