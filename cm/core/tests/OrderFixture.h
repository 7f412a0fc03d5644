// The fixture of the central manager's order tests: a cm object, a private munged and the order
// peer playing the schedd and the start daemon of the machine "localhost", each on its own port.
//
// The machine "localhost" and its queues are forgotten when a test ends (CmTest::TearDown empties
// the machine table); every test of the process still uses the same two ports, and a test ends
// only when both queues of the machine are empty, so no order of it reaches the next test's peer.
#ifndef QM_CM_TESTS_ORDERFIXTURE_H
#define QM_CM_TESTS_ORDERFIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "CmFixture.h"
#include "MungeFixture.h"
#include "ScratchDir.h"
#include "TestSockets.h"
#include "Waiting.h"
#include "qm/MachineQueue.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"

class OrderTest : public CmTest {
 protected:
  enum Role { SCHEDD, STARTD };

  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    static const std::vector<int> shared_ports = test_sockets::free_ports(2);
    ports_[SCHEDD] = shared_ports[0];
    ports_[STARTD] = shared_ports[1];
    std::string keywords = "SCHEDD_STREAM_PORT = " + std::to_string(ports_[SCHEDD]) +
                           "\nSTARTD_STREAM_PORT = " + std::to_string(ports_[STARTD]) +
                           "\nMUNGE_SOCKET = " + munge_.socket() + "\nLOG = " + dir_.path() + "\nIO_TIMEOUT = 10\n" +
                           more_keywords();
    ASSERT_TRUE(install(keywords, admin_text()));
    MungeCredential::set_socket(munge_.socket().c_str());
    NetSettings::set_port(NetSettings::SCHEDD_STREAM_PORT, ports_[SCHEDD]);
    NetSettings::set_port(NetSettings::STARTD_STREAM_PORT, ports_[STARTD]);
    setenv("QMILL_CONFIG", files->config_file().c_str(), 1);
    machine_ = static_cast<cmMachine*>(Machine::get_machine("localhost"));
  }

  // The administration file's text of the test (none by default).
  virtual std::string admin_text() const { return ""; }
  // Keyword lines of the test beside the ports (none by default).
  virtual std::string more_keywords() const { return ""; }

  void TearDown() override {
    // A test that failed may leave an order retrying: a peer that answers 1 takes it.
    for (Role role : {SCHEDD, STARTD}) {
      MachineQueue* queue = this->queue(role);
      if (queue->pending() == 0) continue;
      if (!peers_[role].running()) start_peer(role);
      EXPECT_EQ(queue->wait_idle(90000), 1) << "orders left on the queue";
    }
    for (TestProcess& peer : peers_) {
      if (peer.running()) peer.stop(SIGTERM, 5000);
    }
    for (cmStep* step : steps_) step->rel_ref(nullptr);
    steps_.clear();
    if (machine_ != nullptr) machine_->rel_ref(nullptr);
    NetSettings::reset_to_defaults();
    CmTest::TearDown();
  }

  // Starts the peer of the role; script: QM_ORDER_PEER_SCRIPT (empty: the default answer 1).
  void start_peer(Role role, const std::string& script = "") {
    const char* name = role == SCHEDD ? "schedd" : "startd";
    setenv("QM_ORDER_PEER_RECORD", record_file(role).c_str(), 1);
    setenv("QM_ORDER_PEER_ROLE", name, 1);
    if (script.empty()) {
      unsetenv("QM_ORDER_PEER_SCRIPT");
    } else {
      setenv("QM_ORDER_PEER_SCRIPT", script.c_str(), 1);
    }
    std::string out = dir_.file(std::string(name) + ".out");
    std::string err = dir_.file(std::string(name) + ".err");
    std::string why;
    TestProcess& peer = peers_[role];
    ASSERT_EQ(peer.start({QM_ORDER_PEER, "-f"}, out, err, why), 0) << why;
    int port = ports_[role];
    ASSERT_TRUE(eventually([&] { return peer.wait(0) != -1 || test_sockets::tcp_port_taken(port); }));
    ASSERT_EQ(peer.wait(0), -1) << ScratchDir::read(err);
  }
  void stop_peer(Role role) { peers_[role].stop(SIGTERM, 5000); }

  std::string record_file(Role role) const { return dir_.file(role == SCHEDD ? "schedd.record" : "startd.record"); }
  std::string record(Role role = SCHEDD) const { return ScratchDir::read(record_file(role)); }
  // The lines of the peer's record that contain the part.
  int recorded(const std::string& part, Role role = SCHEDD) const {
    std::string text = record(role);
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  MachineQueue* queue(Role role) {
    return machine_->machineQueue(role == SCHEDD ? Machine::SCHEDD_QUEUE : Machine::STARTD_QUEUE);
  }
  // Hands the order to the queue of the role, as the senders do.
  void send(OutboundTransAction* order, Role role = SCHEDD) { queue(role)->enQueue(order, machine_); }
  bool idle(Role role = SCHEDD) { return queue(role)->wait_idle(60000) == 1; }

  // A step that no job owns (id ".<number>") whose schedd is localhost; the fixture releases it.
  cmStep* step(int number) {
    cmStep* s = make_step(number);
    s->get_ref(nullptr);
    s->schedd_machine = machine_;
    machine_->get_ref(nullptr);
    steps_.push_back(s);
    return s;
  }

  MungeFixture munge_;
  ScratchDir dir_;
  TestProcess peers_[2];
  int ports_[2] = {0, 0};
  cmMachine* machine_ = nullptr;
  std::vector<cmStep*> steps_;
};

#endif
