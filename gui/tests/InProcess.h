// The interface in the test process: gui_startup under the private X server with the arguments
// the test gives, its standard output and error caught in files, the event loop pumped until
// idle, and widgets found by their names.
#ifndef QM_GUI_TESTS_INPROCESS_H
#define QM_GUI_TESTS_INPROCESS_H

// gtest before the X headers, whose None macro would clash with it.
#include "GuiTestWorld.h"

#include <X11/Intrinsic.h>
#include <X11/extensions/XTest.h>
#include <Xm/Text.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

  // Handles every pending event.
  static void pump() {
    XSync(XtDisplay(toplevel), False);
    while (XtAppPending(AppContext) != 0) XtAppProcessEvent(AppContext, XtIMAll);
  }

  // Pumps the event loop until the condition holds (false when it still does not at the deadline).
  template <class Condition>
  static bool pump_until(Condition condition) {
    return eventually([&] {
      pump();
      return condition();
    });
  }

  static Widget widget(const char* path) { return XtNameToWidget(toplevel, path); }

  // The message window's whole text.
  static std::string window_text() {
    char* text = XmTextGetString(message_area.text);
    std::string copy = text;
    XtFree(text);
    return copy;
  }

  // Presses and releases button 1 at the widget's centre with XTEST events, then handles what
  // they caused.
  static void press(Widget target) {
    Display* display = XtDisplay(target);
    Position x = 0, y = 0;
    Dimension width = 0, height = 0;
    XtVaGetValues(target, XtNwidth, &width, XtNheight, &height, nullptr);
    XtTranslateCoords(target, static_cast<Position>(width / 2), static_cast<Position>(height / 2), &x, &y);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    pump();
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

}  // namespace gui_test

#endif
