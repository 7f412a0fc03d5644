// The fixture of the backfill scheduler's tests: a cm object over real configuration files with
// SCHEDULER_TYPE = BACKFILL (or the test's) and the test's machines and classes, its Hard made by
// cm::create_scheduler, the order peer playing the schedd over TCP (private munged), machines
// reported through cmMachine::startdInfo and jobs entered through the real intake
// (SyntheticCluster.h), and a settable clock for the pass (Hard::now).
//
// Machines and their queues outlive a test (the machine table is never torn down): every test
// uses one schedd port and a schedd name of its own (127.0.0.N), and its machines leave the server
// path when it ends. Every step still in the daemon is terminated then, so nothing a test made
// outlives its daemon object.
#ifndef QM_CM_TESTS_BACKFILLFIXTURE_H
#define QM_CM_TESTS_BACKFILLFIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "MungeFixture.h"
#include "ReportChannel.h"
#include "ScratchDir.h"
#include "SyntheticCluster.h"
#include "TextCount.h"
#include "TestSockets.h"
#include "Waiting.h"
#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "SchedStructs.h"
#include "qm/Cluster.h"
#include "qm/MachineQueue.h"
#include "qm/ResourceAmountTime.h"
#include "qm/TracedLock.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"

class BackfillTest : public CmTest {
 public:
  // The pass's clock: the test's time.
  static long clock_now() { return clock_; }
  static long clock_;

 protected:
  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    clock_ = time(nullptr);
    Hard::now = &BackfillTest::clock_now;
    // A pass that made a top dog leaves two spaces until the next pass; a test starts with one.
    ResourceAmountTime::numberVirtualSpaces = 1;
    ResourceAmountTime::currentVirtualSpace = 0;
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
  }

  void TearDown() override {
    for (cmStep* s : held_steps_) s->rel_ref(nullptr);
    held_steps_.clear();
    clear_collection();
    if (central != nullptr) {
      terminate_all_steps();
      if (!machines_.empty()) synthetic_cluster::leave_server_path(*central, machines_);
    }
    if (schedd_ != nullptr) {
      schedd_->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(30000);
      schedd_->rel_ref(nullptr);
      schedd_ = nullptr;
    }
    if (peer_.running()) peer_.stop(SIGTERM, 5000);
    Hard::now = saved_clock_;
    NetSettings::reset_to_defaults();
    CmTest::TearDown();
  }

  // The daemon: the keywords after the fixture's own, the administration file's machines and
  // classes; the backfill scheduler made as the daemon makes it; the order peer as the schedd.
  // The cluster's SCHEDULER_TYPE may be another (GANG for the checks that read the cluster's type;
  // the backfill scheduler is made all the same).
  void start(const std::string& keywords, const std::string& machines_and_classes,
             const std::string& scheduler_type = "BACKFILL") {
    static const int shared_port = test_sockets::free_ports(1)[0];
    static int next_address = 2;
    port_ = shared_port;
    admin_ = machines_and_classes;
    ASSERT_TRUE(install(settings(scheduler_type, keywords), admin_));
    central->set_queue_delays(0, 3600, 120);
    central->create_scheduler(BACKFILL);
    hard_ = dynamic_cast<Hard*>(central->scheduler);
    ASSERT_NE(hard_, nullptr);
    MungeCredential::set_socket(munge_.socket().c_str());
    NetSettings::set_port(NetSettings::SCHEDD_STREAM_PORT, port_);
    setenv("QMILL_CONFIG", files->config_file().c_str(), 1);
    setenv("QM_ORDER_PEER_RECORD", dir_.file("peer.record").c_str(), 1);
    setenv("QM_ORDER_PEER_ROLE", "schedd", 1);
    unsetenv("QM_ORDER_PEER_SCRIPT");
    std::string why;
    ASSERT_EQ(peer_.start({QM_ORDER_PEER, "-f"}, dir_.file("peer.out"), dir_.file("peer.err"), why), 0) << why;
    ASSERT_TRUE(eventually([&] { return peer_.wait(0) != -1 || test_sockets::tcp_port_taken(port_); }));
    ASSERT_EQ(peer_.wait(0), -1) << ScratchDir::read(dir_.file("peer.err"));
    const std::string host = "127.0.0." + std::to_string(next_address++);
    schedd_ = dynamic_cast<cmMachine*>(Machine::get_machine(host.c_str()));
    ASSERT_NE(schedd_, nullptr);
    host_ = schedd_->name().chars();
  }

  // The fixture's keywords with the scheduler type, then the test's.
  std::string settings(const std::string& scheduler_type, const std::string& keywords) const {
    return "SCHEDD_STREAM_PORT = " + std::to_string(port_) + "\nMUNGE_SOCKET = " + munge_.socket() +
           "\nLOG = " + dir_.path() + "\nIO_TIMEOUT = 10\nSCHEDULER_TYPE = " + scheduler_type + "\n" + keywords;
  }

  // "[machine <name>]" sections of the machines, each running the classes with max_starters.
  static std::string machines(const std::vector<std::string>& names, const std::string& classes, int starters) {
    std::string text;
    for (const std::string& name : names) {
      text += "[machine " + name + "]\nclass = " + classes + "\nmax_starters = " + std::to_string(starters) + "\n";
    }
    return text;
  }

  // The machines reported Idle with the processors; they leave the server path when the test ends.
  void report(const std::vector<std::string>& names, int cpus) {
    for (cmMachine* machine : synthetic_cluster::report_machines(names, cpus)) {
      ASSERT_TRUE(machine->has_flag(cmMachine::ON_SERVERPATH)) << machine->name().chars();
      machines_.push_back(machine);
    }
  }

  // The jobs of the list (PeerJobs.h's text, of this test's schedd), taken in; how many.
  int take_in(const std::string& jobs) { return synthetic_cluster::load_steps(*central, schedd_, jobs); }

  std::string id(const std::string& job_and_step) const { return host_ + "." + job_and_step; }
  // The daemon's step of the id (a reference the caller releases), or null.
  cmStep* step(const std::string& job_and_step) {
    string key(id(job_and_step).c_str());
    return central->global_steppath.find(&key);
  }

  // The daemon's step of the id with a reference the fixture gives back when the test ends.
  cmStep* held_step(const std::string& job_and_step) {
    cmStep* s = step(job_and_step);
    EXPECT_NE(s, nullptr) << job_and_step;
    if (s != nullptr) held_steps_.push_back(s);
    return s;
  }

  void pass() { hard_->do_dispatching(); }

  // The step's bit maps brought up to date as a look does, in space 0.
  void prepare(cmStep* s) {
    ResourceAmountTime::currentVirtualSpace = 0;
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
    UpdateQueuesGuard queues("test");
    central->serverpath.p();
    QmConfig::this_cluster->initResolveResources();
    hard_->create_vector_map(s);
    central->serverpath.v();
  }

  // A placement method called as a look calls it: under "Update Queues" and serverpath.
  template <class Method>
  int place(Method method) {
    UpdateQueuesGuard queues("test");
    central->serverpath.p();
    const int placed = method();
    central->serverpath.v();
    return placed;
  }

  // The step placed by nodes now, as a look places it, and assigned there virtually: whether it
  // was placed.
  bool place_now(cmStep* s) {
    prepare(s);
    Accumulator acc(s->get_maximum_nodes());
    return place([&] {
             if (hard_->schedule_by_nodes(s, &acc, 0, nullptr, nullptr, 0) != 0) return -1;
             hard_->virtual_assign_step(s, &acc, false);
             return 0;
           }) == 0;
  }

  // The placed step handed to the collection with its direct victims, under the locks the scan
  // holds.
  void add_starting(cmStep* s, std::vector<cmStep*> direct) {
    UpdateQueuesGuard queues("test");
    central->serverpath.p();
    {
      JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
      TracedLock held(*collection, JobStartPreemptCollection::kLockName, "test", TracedLock::WRITE);
      StepLockGuard lock(s, StepLockGuard::WRITE, "test");
      std::vector<cmStep*> indirect;
      collection->addStartingCMStep(s, direct, indirect);
    }
    central->serverpath.v();
  }

  // The schedd's report T about the step, as this test's schedd sends it: the step id, then the
  // integers (a dispatch time first for the status reports). Whether it was answered 1.
  template <class T>
  bool report(cmStep* s, std::vector<int> ints) {
    std::string step_id = s->id().chars();
    InboundAnswer answer = run_inbound<T>(
        [&](QmStream& stream) {
          string sid(step_id.c_str());
          bool ok = stream.route(sid) != 0;
          for (int value : ints) ok = ok && stream.route(value) != 0;
          return ok;
        },
        schedd_, 131, daemon_identity());
    return answer.answered && answer.value == 1;
  }

  std::string record() const { return ScratchDir::read(dir_.file("peer.record")); }
  bool peer_got(const std::string& part, int times = 1) const {
    return eventually([&] { return count_of(record(), part) >= times; });
  }

  // The collection is the process's: whatever a test left in it goes before its steps do.
  static void clear_collection() {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
    TracedLock held(*collection, JobStartPreemptCollection::kLockName, "test", TracedLock::WRITE);
    while (!collection->StartingSet.empty()) {
      collection->removeStartingCMStep(collection->StartingSet.front(), collection->StartingSet.begin());
    }
    for (PreemptPendingCMStepContainer* record : collection->PreemptPendingSet) delete record;
    collection->PreemptPendingSet.clear();
    collection->toBePreempted.clear();
  }

  void terminate_all_steps() { EXPECT_EQ(synthetic_cluster::terminate_all_steps(*central), 0); }

  // The steps of the global wait queue, first to last (no references).
  std::vector<cmStep*> queued_order() { return synthetic_cluster::global_wait_order(*central); }

  static inline long (*saved_clock_)() = Hard::now;
  MungeFixture munge_;
  ScratchDir dir_;
  TestProcess peer_;
  int port_ = 0;
  std::string host_;
  std::string admin_;
  cmMachine* schedd_ = nullptr;
  Hard* hard_ = nullptr;
  std::vector<cmMachine*> machines_;
  std::vector<cmStep*> held_steps_;
};

inline long BackfillTest::clock_ = 0;

#endif
