// The graphical interface's tests on a scratch cluster: e2e::ClusterWorld (or, in the variant
// GuiConfigWorld, only its configuration, with no master started; in GuiTorusWorld the cluster of
// e2e::TorusWorld) plus
//
// - a private X server for the test alone (GuiDisplay, which the interface's other tests use
//   too), with the X resource search paths (XAPPLRESDIR, XUSERFILESEARCHPATH, XENVIRONMENT) at
//   an empty folder, so only the program's fallback resources apply;
// - <scratch>/wrap, first on the PATH of the programs started here, with one recording wrapper
//   per tool the interface runs: it appends a line "<working directory>\t<argv0>\t<argv1>..." to
//   <scratch>/ran.log, then runs the build tree's program of that name (ran() reads the log);
// - start_xqmill, which starts the interface (as root or as a user) and returns once its shell
//   is mapped, found by WM_CLASS; LeakSanitizer gets GuiLeaks.supp (leaks wholly inside the X
//   libraries) for it;
// - screenshot(name): the root window as PNG under
//   <build>/gui-screenshots/<suite>.<test>/NN-name.png, kept for a tester to look at;
// - the widget tree of the running program through the Editres protocol (tests/support's
//   qm_editres_tree: names, classes, windows, root geometry), and click/type/key through xdotool;
// - close_window(id): the window manager's close (WM_DELETE_WINDOW) of a window.
//
// The target defines QM_BUILD_DIR, QM_SOURCE_DIR, QM_EDITRES_TREE and QM_CLOSE_WINDOW.
#ifndef QM_TESTS_GUIWORLD_H
#define QM_TESTS_GUIWORLD_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "HostsWorld.h"
#include "TorusWorld.h"

namespace e2e {

// One widget of the running program, as Editres gives it.
struct GuiWidget {
  std::string path;        // names from the shell down, joined by "."
  std::string class_name;  // "XmCascadeButton", ...
  unsigned long window = 0;
  bool mapped = false;
  int x = 0, y = 0, width = 0, height = 0;  // root coordinates
  std::string name() const { return path.substr(path.rfind('.') + 1); }
};

// One run the interface made of a wrapped tool.
struct RanTool {
  std::string directory;
  std::vector<std::string> argv;  // argv[0] the tool's name
};

// A pixel's colour.
struct Rgb {
  int red = 0, green = 0, blue = 0;
  bool operator==(const Rgb& other) const {
    return red == other.red && green == other.green && blue == other.blue;
  }
};

// What the X server knows of a top-level window.
struct WindowFacts {
  unsigned long window = 0;
  std::string instance, class_name;  // WM_CLASS
  std::string title;                 // WM_NAME
  int width = 0, height = 0;
};

// A private X server for one test: `Xvfb -displayfd <fd> -nolisten tcp -ac -noreset -screen 0
// 1280x1024x24` on the display number it picks (named in DISPLAY), and the X resource search
// paths at an empty folder of the scratch directory, so only a program's fallback resources apply.
// -noreset: a server resets itself when its last client leaves, and a client that connects
// during the reset is refused ("Can't open display"); a test that ends one program and starts the
// next, with only short-lived tools in between, would lose that race now and then.
class GuiDisplay {
 public:
  GuiDisplay() = default;
  ~GuiDisplay();
  GuiDisplay(const GuiDisplay&) = delete;
  GuiDisplay& operator=(const GuiDisplay&) = delete;

  // Starts the server and returns once it took its display; sets the environment.
  ::testing::AssertionResult start(const std::string& scratch);
  void stop();
  const std::string& name() const { return name_; }

 private:
  TestProcess server_;
  std::string name_;
};

// The interface's part of the fixture, shared by both worlds below.
class GuiSession {
 public:
  GuiSession() = default;
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  // The tools the interface runs, which get a recording wrapper.
  static const std::vector<std::string>& wrapped_tools();

  // Starts the server and writes the wrappers; tools_dir holds the programs they run.
  ::testing::AssertionResult set_up(const std::string& scratch, const std::string& tools_dir);
  // Words put before the program's command line by start_xqmill (the test hosts' "exec" on a
  // host, so that the program runs there); none by default.
  void run_through(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  void tear_down();

  const std::string& display() const { return display_.name(); }

  // Starts the build tree's xqmill (or xqmill_so) with the arguments in the scratch folder, as
  // root or as the user; returns once its shell is mapped (its window in window), or a failure
  // with what the program printed.
  ::testing::AssertionResult start_xqmill(const std::vector<std::string>& arguments, const std::string& user = "",
                                          const std::string& program = "xqmill");
  unsigned long window() const { return window_; }
  pid_t pid() const { return process_.pid(); }
  // Waits for the started program to end: its wait status, or -1 when it did not end in time.
  int wait_xqmill(int timeout_ms = 30000);
  // What the program wrote on its standard output and error so far.
  std::string output() const;

  // The runs of wrapped tools so far, in order.
  std::vector<RanTool> ran() const;
  // The argument vectors of the runs of that tool so far, in order.
  std::vector<std::vector<std::string>> runs_of(const std::string& tool) const;

  // The root window as PNG: its path.
  std::string screenshot(const std::string& name);

  // The widget tree of the started program (empty when Editres gave no answer).
  std::vector<GuiWidget> widgets() const;
  // The same through another top-level window of the program (a shell of its own).
  std::vector<GuiWidget> widgets_of(unsigned long window) const;
  // The widget whose path ends with the given one ("job_status.title"); null when none is.
  static const GuiWidget* find(const std::vector<GuiWidget>& widgets, const std::string& path_end);
  // Presses button 1 at the centre of the widget whose path ends with path_end: false when there
  // is no such widget or xdotool failed.
  bool click(const std::string& path_end);
  bool click(const GuiWidget& widget);
  // Types the text, or presses the keys ("Return", "ctrl+c"), at the pointer's window.
  bool type(const std::string& text);
  bool key(const std::string& keys);
  // WM_DELETE_WINDOW to the window: false when the window is gone.
  bool close_window(unsigned long window) const;
  // WM_CLASS, title and size of the started program's shell window.
  WindowFacts window_facts() const;
  // The same of the mapped top-level window of another WM_CLASS class (window 0 when none is).
  WindowFacts window_facts(const std::string& class_name) const { return describe(class_name); }
  // The colour of a pixel of the screen.
  Rgb pixel(int x, int y) const;
  // The program's top-level window whose title matches the regular expression (0 when none is
  // mapped): the builder's and the submit window's shells are windows of their own.
  unsigned long window_titled(const std::string& pattern) const;

 private:
  int run_tool(const std::vector<std::string>& argv, std::string* out = nullptr) const;
  // The mapped top-level window of the WM_CLASS class (window 0 when there is none).
  WindowFacts describe(const std::string& class_name) const;

  std::string scratch_;
  std::string tools_dir_;
  std::vector<std::string> launcher_;
  GuiDisplay display_;
  std::string screenshots_;
  int shots_ = 0;
  TestProcess process_;
  unsigned long window_ = 0;
  std::string class_name_;
};

// The interface on a running scratch cluster.
class GuiWorld : public ClusterWorld {
 protected:
  void SetUp() override;
  void TearDown() override;
  GuiSession gui_;
};

// The interface on a running scratch cluster with the simulated torus machine (TorusWorld's
// configuration, simulator and environment).
class GuiTorusWorld : public TorusWorld {
 protected:
  void SetUp() override;
  void TearDown() override;
  GuiSession gui_;
};

// The interface with the scratch cluster's configuration written and no master started.
class GuiConfigWorld : public ClusterWorld {
 protected:
  void SetUp() override;
  void TearDown() override;
  GuiSession gui_;
};

// The interface on the test hosts' cluster (HostsWorld): the same display, wrappers (running the
// cluster's bin/ programs) and Editres client, with start_xqmill running the program on gui_host_
// (its network namespace reaches the display through the server's socket file).
class GuiHostsWorld : public HostsWorld {
 protected:
  void SetUp() override;
  void TearDown() override;
  GuiSession gui_;
  std::string gui_host_ = "qmh01";
};

// Driving the started program from outside, by the Editres tree and xdotool.
// The widget of the tree whose path holds part and ends with end, a mapped one first (null when
// none does).
const GuiWidget* find_in(const std::vector<GuiWidget>& tree, const std::string& part, const std::string& end);
// The mapped widget whose path ends with end, waited for (null when none maps).
const GuiWidget* wait_mapped(GuiSession& gui, std::vector<GuiWidget>& tree, const std::string& end);
// Opens the pulldown of the cascade and presses its item; items before the last are cascades of
// submenus ("Admin_Preempt", "Admin_Preempt_Vacate"), each opened in turn.
::testing::AssertionResult choose(GuiSession& gui, const std::string& cascade, const std::string& item);
::testing::AssertionResult choose(GuiSession& gui, const std::string& cascade, const std::vector<std::string>& items);
// Selects the whole text of the mapped prompt's field ending with field and types the text
// over it, then presses Return (the prompt's OK); returns once the prompt is gone.
::testing::AssertionResult answer(GuiSession& gui, const std::string& field, const std::string& text);
// Return (Yes, OK) or Escape (No) on the mapped dialogue whose path ends with end; returns once
// it is gone.
::testing::AssertionResult press_on(GuiSession& gui, const std::string& end, const std::string& keys);
// Select -> By Job Id... with the ids (blank-separated), then Actions -> Select All of the jobs
// window: the listed steps of those jobs are selected.
::testing::AssertionResult select_jobs_by_id(GuiSession& gui, const std::string& ids);

}  // namespace e2e

#endif
