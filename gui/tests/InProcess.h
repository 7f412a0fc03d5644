// The interface in the test process: gui_startup under the private X server with the arguments
// the test gives, its standard output and error caught in files, the event loop pumped until
// idle, and widgets found by their names.
#ifndef QM_GUI_TESTS_INPROCESS_H
#define QM_GUI_TESTS_INPROCESS_H

// gtest before the X headers, whose None macro would clash with it.
#include "GuiTestWorld.h"

#include <X11/Intrinsic.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "GuiDriving.h"
#include "GuiState.h"
#include "MessageWindow.h"

namespace gui_test {

class InProcess : public GuiTestWorld {
 protected:
  // Starts the interface of the build with the arguments; what it wrote before returning is in
  // started_out and started_err.
  void start(const std::vector<std::string>& arguments, GuiBuild build = GuiBuild::Full) {
    write_config();
    words_ = {build == GuiBuild::Full ? "xqmill" : "xqmill_so"};
    words_.insert(words_.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words_) argv.push_back(word.data());
    argv.push_back(nullptr);
    catch_output();
    gui_startup(static_cast<int>(words_.size()), argv.data(), build);
    release_output();
    pump();
  }

  static void pump() { gui_drive::pump(); }

  // Pumps the event loop until the condition holds (false when it still does not at the deadline).
  template <class Condition>
  static bool pump_until(Condition condition) {
    return eventually([&] {
      pump();
      return condition();
    });
  }

  static Widget widget(const char* path) { return XtNameToWidget(toplevel, path); }

  static std::string window_text() { return gui_drive::window_text(); }

  // Presses and releases button 1 at the widget's centre with XTEST events, then handles what
  // they caused.
  static void press(Widget target) { gui_drive::click(target); }

  // Types the text into the open prompt and presses Return there.
  static void answer_prompt(const char* text) { ASSERT_TRUE(gui_drive::answer_prompt(text)); }
  static std::string prompt_value() { return gui_drive::prompt_value(); }
  static std::string text_of(Widget shell) {
    Widget text = XtNameToWidget(shell, "*text");
    if (text == nullptr) return "";
    char* value = XmTextGetString(text);
    std::string copy = value;
    XtFree(value);
    return copy;
  }
  // The texts of the mapped output pop-ups: top-level windows of the interface whose shell is
  // named "details".
  static std::vector<std::string> shown_popup_texts() {
    std::vector<std::string> texts;
    Display* display = XtDisplay(toplevel);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; i++) {
      Widget shell = XtWindowToWidget(display, children[i]);
      if (shell != nullptr && strcmp(XtName(shell), "details") == 0 && viewable(shell)) {
        texts.push_back(text_of(shell));
      }
    }
    if (children != nullptr) XFree(children);
    return texts;
  }
  // Whether the shell's window is mapped on the screen.
  static bool viewable(Widget shell) {
    if (!XtIsRealized(shell)) return false;
    XWindowAttributes attributes;
    return XGetWindowAttributes(XtDisplay(shell), XtWindow(shell), &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }

  // Standard output and error into files while the code under test writes to them.
  void catch_output() {
    fflush(stdout);
    fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    int out = open(dir_.file("caught.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(dir_.file("caught.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
  }
  void release_output() {
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    started_out = ScratchDir::read(dir_.file("caught.out"));
    started_err = ScratchDir::read(dir_.file("caught.err"));
  }

  std::string started_out;
  std::string started_err;

 private:
  std::vector<std::string> words_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// The interface in the test process with recording programs: <scratch>/bin holds the programs
// recorder() writes; saved_path_ is the PATH before the test, put back at its end.
class RecordingInProcess : public InProcess {
 protected:
  void SetUp() override {
    InProcess::SetUp();
    saved_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
    ASSERT_EQ(system(("mkdir -p " + dir_.file("bin")).c_str()), 0);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    InProcess::TearDown();
  }
  // A program in the test's bin folder that appends its arguments (tab-separated, one run a
  // line, written at once so that runs at the same time do not mix) to <name>.ran, then runs the
  // extra shell text.
  void recorder(const std::string& name, const std::string& extra = "") {
    std::string file = dir_.write("bin/" + name,
                                  "#!/bin/sh\nline=\"$(basename \"$0\")$(printf '\\t%s' \"$@\")\"\n"
                                  "printf '%s\\n' \"$line\" >>'" + dir_.file(name + ".ran") + "'\n" + extra);
    chmod(file.c_str(), 0755);
  }
  std::vector<std::vector<std::string>> runs(const std::string& name) {
    std::vector<std::vector<std::string>> all;
    std::istringstream lines(ScratchDir::read(dir_.file(name + ".ran")));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> words;
      std::istringstream fields(line);
      for (std::string word; std::getline(fields, word, '\t');) words.push_back(word);
      all.push_back(words);
    }
    return all;
  }
  std::string saved_path_;
};

}  // namespace gui_test

#endif
