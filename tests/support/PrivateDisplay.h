// PrivateDisplay: an X server on display ":0" that belongs to one test process alone.
//
// The test program runs under `unshare --mount --net` (its CTest command, set by qm_test's
// NAMESPACE option), so its mounts and network are its own. The constructor makes the namespace's
// ground: loopback up, a tmpfs over /tmp/.X11-unix (the server's socket directory) and a hosts
// file of its own over /etc/hosts that gives this machine's name 127.0.0.1 (the cluster's names
// must resolve inside the namespace). It refuses (ok() false, error() says why) outside a private
// namespace, or without root, and then touches nothing. X clients of the process find the server
// through DISPLAY=:0, which the constructor sets.
//
// start() runs `Xvfb :0 -nolock -nolisten tcp -noreset` (with extra arguments; -noreset: see
// GuiDisplay in GuiWorld.h) as a TestProcess and returns once xdpyinfo answers; stop() ends it,
// pause()/resume() stop and continue it. input() moves the pointer with xdotool, which the server
// takes as input and which resets the screen saver idle time. Used from the test's own thread.
#ifndef QM_TESTS_PRIVATEDISPLAY_H
#define QM_TESTS_PRIVATEDISPLAY_H

#include <string>
#include <vector>

#include "MungeFixture.h"
#include "ScratchDir.h"

class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Starts the server and waits until it answers: true, or false with error() filled.
  bool start(const std::vector<std::string>& extra_arguments = {});
  // SIGTERM, then waits for the server to end.
  void stop();
  // SIGKILL and reaps it, as a crash would end it.
  void kill_server();
  void pause();
  void resume();
  bool running() const { return server_.running(); }
  // Whether xdpyinfo answers on ":0" now.
  bool answers() const;
  // `xdotool mousemove x y`: its exit code (0 when the input reached the server).
  int input(int x, int y) const;

 private:
  int run(const std::vector<std::string>& argv) const;

  ScratchDir dir_;
  TestProcess server_;
  std::string error_;
};

#endif
