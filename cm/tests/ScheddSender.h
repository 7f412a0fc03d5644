// The e2e tests' call of the schedd stand-in's sending side (qm_order_peer --send, PeerSender.h):
// one transaction to the central manager on the port, as the sender machine, with the MUNGE
// socket; the files of the run go to the scratch directory.
#ifndef QM_CM_TESTS_SCHEDDSENDER_H
#define QM_CM_TESTS_SCHEDDSENDER_H

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MungeFixture.h"
#include "ScratchDir.h"

// What the sender printed ("answer <n>" or "no answer"), else "exit <status> <standard error>"
// ("exit 0 " for a transaction that has no answer).
inline std::string send_as_schedd(const char* program, const std::string& cm_port, const std::string& munge_socket,
                                  const ScratchDir& dir, const std::vector<std::string>& arguments,
                                  const std::string& sender = "localhost") {
  std::vector<std::string> argv = {program, "--send", "--port", cm_port, "--munge-socket", munge_socket, "--sender",
                                   sender};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  TestProcess process;
  std::string why, out = dir.file("sender.out");
  unlink(out.c_str());
  if (process.start(argv, out, dir.file("sender.err"), why) != 0) return "not started: " + why;
  int status = process.wait(60000);
  std::string printed = ScratchDir::read(out);
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  if (!printed.empty()) return printed;
  return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
         ScratchDir::read(dir.file("sender.err"));
}

#endif
