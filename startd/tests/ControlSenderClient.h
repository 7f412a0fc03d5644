// Runs qm_control_sender (ControlSender.cpp) for a process-level test: one order to the start
// daemon's port, or with --dgram in the arguments to its datagram socket. What it printed, without
// the final newlines. Header-only; the test target defines QM_CONTROL_SENDER.
#ifndef QM_STARTD_TESTS_CONTROLSENDERCLIENT_H
#define QM_STARTD_TESTS_CONTROLSENDERCLIENT_H

#include <unistd.h>

#include <string>
#include <vector>

#include "MungeFixture.h"
#include "ScratchDir.h"

inline std::string run_control_sender(const ScratchDir& dir, const MungeFixture& munge, int port,
                                      const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {QM_CONTROL_SENDER, "--munge-socket", munge.socket()};
  bool dgram = false;
  for (const std::string& word : arguments) dgram = dgram || word == "--dgram";
  if (!dgram) argv.insert(argv.end(), {"--port", std::to_string(port)});
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  TestProcess sender;
  std::string why;
  std::string out = dir.file("sender.out");
  unlink(out.c_str());
  if (sender.start(argv, out, dir.file("sender.err"), why) != 0) return "cannot start: " + why;
  sender.wait(60000);
  std::string printed = ScratchDir::read(out);
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  return printed;
}

#endif
