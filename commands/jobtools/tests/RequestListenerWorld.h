// The job tools' world with a test listener (the request peer) in the central manager's place:
// it answers every request with the value it is given and records each one in the file
// "requests", so a test sees a tool's request as it arrives and the tool's report of the answer.
// The test target names the peer's program in QM_REQUEST_PEER.
#ifndef QM_JOBTOOLS_TESTS_REQUESTLISTENERWORLD_H
#define QM_JOBTOOLS_TESTS_REQUESTLISTENERWORLD_H

#include <signal.h>

#include <string>

#include "JobToolsWorld.h"

namespace jobtools_test {

class RequestListenerWorld : public ToolsWorld<CmRunWorld> {
 protected:
  void SetUp() override {
    ToolsWorld<CmRunWorld>::SetUp();
    if (HasFatalFailure()) return;
    write_config();
  }
  void TearDown() override {
    if (listener_.running()) listener_.stop(SIGKILL, 5000);
    CmRunWorld::TearDown();
  }

  // (Re)starts the listener with the answer and waits until it serves.
  ::testing::AssertionResult listen(const std::string& answer) {
    if (listener_.running()) listener_.stop(SIGTERM, 5000);
    setenv("QM_REQUEST_PEER_RECORD", dir_.file("requests").c_str(), 1);
    setenv("QM_REQUEST_PEER_ANSWER", answer.c_str(), 1);
    std::string why;
    if (listener_.start({QM_REQUEST_PEER, "-f"}, dir_.file("listener.out"), dir_.file("listener.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    int wanted = port("NEGOTIATOR_STREAM_PORT");
    if (eventually([&] { return listener_.wait(0) != -1 || test_sockets::connects_tcp(wanted); }) &&
        listener_.wait(0) == -1) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the listener does not serve: "
                                         << ScratchDir::read(dir_.file("listener.err"));
  }
  std::string requests() const { return ScratchDir::read(dir_.file("requests")); }
  ::testing::AssertionResult received(const std::string& part) {
    if (eventually([&] { return count_of(requests(), part) >= 1; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << part << "\" not received; requests:\n" << requests();
  }

  TestProcess listener_;
};

}  // namespace jobtools_test

#endif
