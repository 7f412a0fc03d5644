// Job intake and the schedd side of the machine, in-process against the real classes: job lists
// routed as a schedd routes them (cm/tests/PeerJobs.h) through memory streams into
// cm::receive_steps and cm::process_received_steps; the orders that go to the schedd (25, 118,
// 131, 65) reach the order peer as the schedd over TCP, which answers 25 with the jobs of its
// jobs file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "MungeFixture.h"
#include "PeerJobs.h"
#include "ScratchDir.h"
#include "SyntheticCluster.h"
#include "TestScheduler.h"
#include "TestSockets.h"
#include "TextCount.h"
#include "Waiting.h"
#include "cm.h"
#include "cmMachine.h"
#include "qm/Credential.h"
#include "qm/DebugFlags.h"
#include "qm/MachineQueue.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"

namespace {

const DebugMask kLogged = D_ALWAYS | D_FULLDEBUG | D_QUEUE;

class IntakeTest : public CmTest {
 protected:
  void SetUp() override { ASSERT_TRUE(munge_.ok()) << munge_.error(); }

  void TearDown() override {
    if (schedd_ != nullptr) {
      schedd_->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(30000);
      schedd_->rel_ref(nullptr);
    }
    if (central != nullptr) terminate_all_steps();
    if (peer_.running()) peer_.stop(SIGTERM, 5000);
    NetSettings::reset_to_defaults();
    CmTest::TearDown();
  }

  // The daemon object over the keywords, the order peer as the schedd, and a schedd machine of
  // its own for the test (a loopback address, so that its orders reach the peer).
  void start(const std::string& keywords, const std::string& admin = "") {
    // Machines and their queues outlive a test: every test of the process uses one port.
    static const int shared_port = test_sockets::free_ports(1)[0];
    static int next_address = 2;
    port_ = shared_port;
    std::string all = "SCHEDD_STREAM_PORT = " + std::to_string(port_) + "\nMUNGE_SOCKET = " + munge_.socket() +
                      "\nLOG = " + dir_.path() + "\nIO_TIMEOUT = 10\n" + keywords;
    ASSERT_TRUE(install(all, admin));
    central->scheduler = new TestScheduler;
    // Finished steps stay in the daemon for the test's length.
    central->set_queue_delays(0, 3600, 120);
    MungeCredential::set_socket(munge_.socket().c_str());
    NetSettings::set_port(NetSettings::SCHEDD_STREAM_PORT, port_);
    setenv("QMILL_CONFIG", files->config_file().c_str(), 1);
    setenv("QM_ORDER_PEER_RECORD", dir_.file("peer.record").c_str(), 1);
    setenv("QM_ORDER_PEER_ROLE", "schedd", 1);
    setenv("QM_ORDER_PEER_JOBS_FILE", dir_.file("peer.jobs").c_str(), 1);
    std::string why;
    ASSERT_EQ(peer_.start({QM_ORDER_PEER, "-f"}, dir_.file("peer.out"), dir_.file("peer.err"), why), 0) << why;
    ASSERT_TRUE(eventually([&] { return peer_.wait(0) != -1 || test_sockets::tcp_port_taken(port_); }));
    ASSERT_EQ(peer_.wait(0), -1) << ScratchDir::read(dir_.file("peer.err"));
    host_ = "127.0.0." + std::to_string(next_address++);
    schedd_ = dynamic_cast<cmMachine*>(Machine::get_machine(host_.c_str()));
    ASSERT_NE(schedd_, nullptr);
    host_ = schedd_->name().chars();
  }

  // Every step of the daemon leaves it as a terminated step does, so that nothing the test made
  // outlives the daemon object.
  void terminate_all_steps() { EXPECT_EQ(synthetic_cluster::terminate_all_steps(*central), 0); }

  std::string record() const { return ScratchDir::read(dir_.file("peer.record")); }
  bool peer_got(const std::string& part, int times = 1) const {
    return eventually([&] { return count_of(record(), part) >= times; });
  }

  // The schedd's job list (and raw bytes after it) as one record in memory.
  datum routed(const std::string& jobs, const std::string& hex = "", bool end = true) {
    datum bytes{nullptr, 0};
    QmStream out(&bytes, NetStream::ENCODE);
    if (end) {
      EXPECT_TRUE(peer_jobs::route_job_list(out, jobs, host_));
    } else {
      std::vector<Job*> made;
      EXPECT_TRUE(peer_jobs::make_jobs(jobs, host_, made));
      for (Job* job : made) {
        Element* element = job;
        EXPECT_TRUE(out.route(element));
      }
      peer_jobs::release_jobs(made);
    }
    std::string raw;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    datum tail{raw.data(), static_cast<int>(raw.size())};
    if (!raw.empty()) {
      EXPECT_TRUE(out.route(&tail));
    }
    return bytes;
  }

  // receive_steps on the record; with 1 the list is taken in under queues_lock, as JobNew does.
  int take_in(datum bytes, Machine* peer = nullptr) {
    Vector<cmJob*> list(0, 5);
    int rc;
    {
      QmStream in(&bytes, NetStream::DECODE);
      rc = central->receive_steps(in, &list, peer != nullptr ? peer : schedd_);
    }
    free(bytes.dptr);
    EXPECT_TRUE(rc == 1 || list.size() == 0) << "a failed reading leaves jobs behind";
    if (rc == 1) {
      UpdateQueuesGuard queues("test");
      central->process_received_steps(&list);
    }
    return rc;
  }
  int take_in(const std::string& jobs) { return take_in(routed(jobs)); }

  std::string id(const std::string& job_and_step) const { return host_ + "." + job_and_step; }

  // The daemon's step of the id (a reference the caller releases), or null.
  cmStep* step(const std::string& job_and_step) {
    string key(id(job_and_step).c_str());
    return central->global_steppath.find(&key);
  }
  int state_of(const std::string& job_and_step) {
    cmStep* found = step(job_and_step);
    if (found == nullptr) return -1;
    int state = found->state;
    found->rel_ref(nullptr);
    return state;
  }

  // The schedd is up and its first exchange (no jobs) is over.
  void schedd_comes_up() {
    {
      UpdateQueuesGuard queues("test");
      MachineLockGuard hold(schedd_, "test");
      schedd_->set_schedd_state(0);
      schedd_->set_connected(1);
      schedd_->schedd_reset();
    }
    ASSERT_TRUE(peer_got("code 118"));
    ASSERT_TRUE(schedd_->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(30000));
  }

  // The schedd is reset once more after schedd_comes_up: the daemon asks for every job again (25)
  // and for the reservations (118), and the peer's answers have been taken in.
  void resync_again() {
    {
      UpdateQueuesGuard queues("test");
      MachineLockGuard hold(schedd_, "test");
      schedd_->schedd_reset();
    }
    ASSERT_TRUE(peer_got("code 118", 2));
    ASSERT_TRUE(schedd_->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(30000));
  }

  MungeFixture munge_;
  ScratchDir dir_;
  TestProcess peer_;
  int port_ = 0;
  std::string host_;
  cmMachine* schedd_ = nullptr;
};

// --- Reading and taking in ----------------------------------------------------------------------

TEST_F(IntakeTest, NewJobEntersItsStepsInIdOrderAndARepeatOnlyReconciles) {
  start("SCHEDULER_TYPE = API\n");
  LogCapture log(kLogged);
  ASSERT_EQ(take_in("1 10:0 2:0 1:0"), 1);
  EXPECT_EQ(log.count_containing("Job " + host_ + ".1 is to be put in jobpath Btree"), 1);
  std::vector<std::string> added;
  for (const std::string& line : log.lines()) {
    if (line.find("Adding new step ") != std::string::npos) added.push_back(line);
  }
  ASSERT_EQ(added.size(), 3u);
  EXPECT_NE(added[0].find(id("1.1 ")), std::string::npos) << added[0];
  EXPECT_NE(added[1].find(id("1.10 ")), std::string::npos) << added[1];
  EXPECT_NE(added[2].find(id("1.2 ")), std::string::npos) << added[2];
  EXPECT_EQ(central->global_steppath.count(), 3);
  EXPECT_EQ(schedd_->schedd_steppath.count(), 3);
  EXPECT_EQ(central->negotiation_requested.load(), 1);

  // The same job again: nothing new, the copy goes.
  ASSERT_EQ(take_in("1 10:0 2:0 1:0"), 1);
  EXPECT_EQ(log.count_containing("Job " + host_ + ".1 already in jobpath Btree, duplicate job ignored"), 1);
  EXPECT_EQ(log.count_containing(" Deleting duplicate job " + host_ + ".1 and its job steps in cm::process_received_steps."), 1);
  EXPECT_EQ(log.count_containing("Adding new step "), 3);
  EXPECT_EQ(central->global_steppath.count(), 3);
  EXPECT_EQ(central->jobpath.count(), 1);
}

// The jobs of one owner that enter hold one credential, another owner's job its own; a repeat of
// a known job is deleted without touching the shared one, and the owners read back as sent.
TEST_F(IntakeTest, NewJobsOfOneOwnerHoldOneCredential) {
  start("SCHEDULER_TYPE = API\n");
  ASSERT_EQ(take_in("21 0:0 user=ann;22 0:0 user=bob;23 0:0 user=ann"), 1);
  ASSERT_EQ(take_in("21 0:0 user=ann"), 1);
  Credential* credential[3] = {};
  const char* owner[3] = {};
  for (int i = 0; i < 3; ++i) {
    string key(id(std::to_string(21 + i)).c_str());
    cmJob* job = central->jobpath.find(&key);
    ASSERT_NE(job, nullptr) << key.chars();
    credential[i] = job->credential();
    owner[i] = job->credential()->user_name.chars();
    job->rel_ref(nullptr);
  }
  EXPECT_EQ(credential[0], credential[2]);
  EXPECT_NE(credential[0], credential[1]);
  EXPECT_STREQ(owner[0], "ann");
  EXPECT_STREQ(owner[1], "bob");
  EXPECT_STREQ(owner[2], "ann");
  cmStep* taken = step("23.0");
  ASSERT_NE(taken, nullptr);
  EXPECT_STREQ(taken->ownerName(), "ann");
  taken->rel_ref(nullptr);
}

// States that only the queues set, or that no queue holds, come in as a state the queues file;
// the daemon goes on.
TEST_F(IntakeTest, ANewStepInAStateNoQueueTakesIsFiledAsIdleOrNotRun) {
  start("SCHEDULER_TYPE = API\n");
  LogCapture log(kLogged);
  ASSERT_EQ(take_in("7 0:17 1:18 2:9 3:11 4:16 5:99 6:17:flags=10"), 1);
  EXPECT_EQ(state_of("7.0"), Step::IDLE);
  EXPECT_EQ(state_of("7.1"), Step::IDLE);
  EXPECT_EQ(state_of("7.2"), Step::IDLE);
  EXPECT_EQ(state_of("7.3"), Step::IDLE);
  EXPECT_EQ(state_of("7.4"), Step::NOTRUN);
  EXPECT_EQ(state_of("7.5"), Step::NOTRUN);
  EXPECT_EQ(log.count_containing("Step " + id("7.5") + " arrived in unknown state 99; taken as Not Run."), 1);
  // A held step's flags bring the hold back.
  EXPECT_EQ(state_of("7.6"), Step::HOLD);
  EXPECT_EQ(central->global_steppath.count(), 7);
}

TEST_F(IntakeTest, TheSameNewJobTwiceInOneListIsADuplicateAfterAll) {
  start("SCHEDULER_TYPE = API\n");
  LogCapture log(kLogged);
  ASSERT_EQ(take_in("3 0:0;3 0:0"), 1);
  EXPECT_EQ(log.count_containing("Job " + host_ + ".3 is to be put in jobpath Btree"), 2);
  EXPECT_EQ(log.count_containing("Job " + host_ + ".3 is a duplicate after all"), 1);
  EXPECT_EQ(central->global_steppath.count(), 1);
}

TEST_F(IntakeTest, AListWithOnlyTheEndIsReadAndTakesNothing) {
  start("SCHEDULER_TYPE = API\n");
  EXPECT_EQ(take_in(""), 1);
  EXPECT_EQ(central->jobpath.count(), 0);
}

// Jobs decoded before a failure are deleted (the leak checker sees any that are not), nothing is
// queued, and the result is 0.
TEST_F(IntakeTest, AListThatCannotBeReadToItsEndLeavesNothing) {
  start("SCHEDULER_TYPE = API\n");
  LogCapture log(kLogged);
  struct Case {
    const char* what;
    const char* hex;
    const char* line;
  } cases[] = {
      // A context of a sub_type nobody makes.
      {"undecodable third element", "0000001100000063", "Cannot receive Job from schedd"},
      // An integer array claiming 2^31 elements: refused before anything is allocated.
      {"array of 2^31", "0000000d0000001d80000000", "Cannot receive Job from schedd"},
      // A string element where a job belongs.
      {"string element", "000000370000000161000000", "Encountered unrecognized element type"},
      // The record ends without the end element.
      {"no end element", "", "Cannot receive Job from schedd"},
  };
  for (const Case& c : cases) {
    int before = log.count_containing(c.line);
    EXPECT_EQ(take_in(routed("5 0:0;6 0:0", c.hex, false)), 0) << c.what;
    EXPECT_EQ(log.count_containing(c.line), before + 1) << c.what;
    EXPECT_EQ(central->jobpath.count(), 0) << c.what;
    EXPECT_EQ(central->global_steppath.count(), 0) << c.what;
  }
}

TEST_F(IntakeTest, AJobOfAnotherScheddEndsTheReading) {
  start("SCHEDULER_TYPE = API\n");
  LogCapture log(kLogged);
  EXPECT_EQ(take_in("7 0:0;8@elsewhere.invalid 0:0"), 0);
  EXPECT_EQ(log.count_containing("Job elsewhere.invalid.8 discarded because its schedd host elsewhere.invalid is "
                                 "not the sending machine " +
                                 host_),
            1);
  EXPECT_EQ(central->jobpath.count(), 0);
  EXPECT_EQ(Machine::find_machine(const_cast<char*>("elsewhere.invalid")), nullptr) << "no machine is made";
}

// A step of global_steppath whose job jobpath lost: the new job's copy of it is dropped, the
// known step stays.
TEST_F(IntakeTest, AStepAlreadyKnownWithoutItsJobIsNotTakenAgain) {
  start("SCHEDULER_TYPE = API\n");
  ASSERT_EQ(take_in("4 0:0"), 1);
  string key(id("4").c_str());
  ASSERT_EQ(central->jobpath.dequeue(&key), 1);
  cmStep* known = step("4.0");
  ASSERT_NE(known, nullptr);
  LogCapture log(kLogged);
  ASSERT_EQ(take_in("4 0:0 1:0"), 1);
  EXPECT_EQ(log.count_containing("Step " + id("4.0") + " already in step queue, but its job object is not found."), 1);
  EXPECT_EQ(log.count_containing("Adding new step " + id("4.1")), 1);
  cmStep* still = step("4.0");
  EXPECT_EQ(still, known);
  if (still != nullptr) still->rel_ref(nullptr);
  EXPECT_EQ(central->global_steppath.count(), 2);
  known->rel_ref(nullptr);
}

TEST_F(IntakeTest, ABacklevelScheddUnderBackfillGetsNonPreemptableStepsAndOneMail) {
  start("SCHEDULER_TYPE = BACKFILL\nMAIL = file:" + dir_.path() + "\n");
  LogCapture log(kLogged);
  schedd_->setLastKnownVersion(89);
  ASSERT_EQ(take_in("1 0:0:wall=60"), 1);
  ASSERT_EQ(take_in("2 0:0:wall=60"), 1);
  EXPECT_EQ(log.count_containing("4083-880 Jobs have been received from machine " + host_ +
                                 " which is using a backlevel protocol (89)"),
            2);
  cmStep* first = step("1.0");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->preemptable, 0);
  first->rel_ref(nullptr);
  EXPECT_EQ(schedd_->backlevel_notice, 1);

  schedd_->setLastKnownVersion(90);
  ASSERT_EQ(take_in("3 0:0:wall=60"), 1);
  EXPECT_EQ(log.count_containing("4083-880"), 2);
}

// --- Reconciling a known step with the schedd's copy --------------------------------------------

// What the central manager's step becomes when the schedd reports another state.
TEST_F(IntakeTest, UpdateStepQueueFollowsTheStateTable) {
  start("SCHEDULER_TYPE = API\n");
  const std::string running = ":machines=" + host_;
  struct Case {
    const char* what;
    std::string known;  // the step as JobNew enters it
    int reported;
    int expected;
    bool difference;
  } cases[] = {
      {"Running, Complete Pending is Running", "0:3" + running, 4, 3, false},
      {"Running, Completed is adopted", "0:3:completion=0" + running, 8, 8, false},
      {"Running, Remove Pending is taken as Removed", "0:3" + running, 6, 10, false},
      {"Running, Idle differs", "0:3" + running, 0, 3, true},
      {"Running, Starting differs", "0:3" + running, 2, 3, true},
      {"Running, Hold has no queue: a difference", "0:3" + running, 17, 3, true},
      {"Running, Vacated has no queue: a difference", "0:3" + running, 11, 3, true},
      {"Starting, Idle differs", "0:2" + running, 0, 2, true},
      {"Starting, Pending is taken as Starting", "0:2" + running, 1, 2, false},
      {"Starting, Running is adopted", "0:2" + running, 3, 3, false},
      {"Idle, Running differs", "0:0", 3, 0, true},
      {"Idle, 15 is taken as Idle", "0:0", 15, 0, false},
      {"Hold, Idle is nothing", "0:0:flags=10", 0, 17, false},
      {"Hold, Running differs", "0:0:flags=10", 3, 17, true},
      {"Completed, Idle differs", "0:8", 0, 8, true},
  };
  int job = 1;
  for (const Case& c : cases) {
    std::string number = std::to_string(job++);
    ASSERT_EQ(take_in(number + " " + c.known), 1) << c.what;
    std::vector<Job*> copies;
    ASSERT_TRUE(peer_jobs::make_jobs(number + " 0:" + std::to_string(c.reported) + ":completion=7", host_, copies));
    UiListCursor cursor = nullptr;
    Step* reported = copies[0]->steps()->first(cursor);
    cmStep* known = step(number + ".0");
    ASSERT_NE(known, nullptr) << c.what;
    known->cm_flags |= cmStep::CM_VERIFY;
    central->negotiation_requested = 0;
    int before = known->state;
    LogCapture log(kLogged);
    {
      UpdateQueuesGuard queues("test");
      central->update_step_queue(known, reported);
    }
    EXPECT_EQ(known->state, c.expected) << c.what;
    EXPECT_EQ(known->cm_flags & cmStep::CM_VERIFY, 0u) << c.what << ": the mark goes";
    EXPECT_EQ(log.count_containing("differs from Schedd status"), c.difference ? 1 : 0) << c.what;
    bool adopted = !c.difference && before != c.expected;
    EXPECT_EQ(central->negotiation_requested.load(), adopted ? 1 : 0) << c.what;
    if (adopted && c.expected == Step::COMPLETED) {
      EXPECT_EQ(known->completion_code, 7) << c.what;
    }
    known->rel_ref(nullptr);
    peer_jobs::release_jobs(copies);
  }
}

TEST_F(IntakeTest, ARemovePendingStepOnlyLosesItsMarks) {
  start("SCHEDULER_TYPE = API\n");
  ASSERT_EQ(take_in("1 0:3:machines=" + host_), 1);
  cmStep* known = step("1.0");
  ASSERT_NE(known, nullptr);
  {
    UpdateQueuesGuard queues("test");
    StepLockGuard hold(known, StepLockGuard::WRITE, "test");
    central->dequeue_step(known);
    known->change_state(Step::REMOVE_PENDING);
    central->enqueue_step(known);
    known->flags |= Step::SCHEDD_DOWN;
    known->cm_flags |= cmStep::CM_VERIFY;
  }
  std::vector<Job*> copies;
  ASSERT_TRUE(peer_jobs::make_jobs("1 0:8", host_, copies));
  UiListCursor cursor = nullptr;
  LogCapture log(kLogged);
  {
    UpdateQueuesGuard queues("test");
    central->update_step_queue(known, copies[0]->steps()->first(cursor));
  }
  EXPECT_EQ(known->state, Step::REMOVE_PENDING);
  EXPECT_EQ(known->flags & Step::SCHEDD_DOWN, 0u);
  EXPECT_EQ(known->cm_flags & cmStep::CM_VERIFY, 0u);
  EXPECT_EQ(log.count_containing("differs from Schedd status"), 0);
  known->rel_ref(nullptr);
  peer_jobs::release_jobs(copies);
}

// --- Limitation checks -------------------------------------------------------------------------

TEST_F(IntakeTest, TheDefaultSchedulerRefusesWhatItCannotRunAndTellsTheSchedd) {
  start("SCHEDULER_TYPE = QM_DEFAULT\n");
  LogCapture log(kLogged);
  ASSERT_EQ(take_in("1 interactive 0:0:nodes=2:geometry={(0)(1)}"), 1);
  std::string step_id = id("1.0");
  EXPECT_EQ(log.count_containing("Step " + step_id + " cannot be scheduled because of the following reasons: "), 1);
  EXPECT_EQ(log.count_containing("Sent JobNotRunCommand to schedd on " + host_ + " for step " + step_id), 1);
  EXPECT_EQ(state_of("1.0"), Step::NOTRUN);
  ASSERT_TRUE(peer_got("code 65 \"" + step_id + "\"")) << record();
  std::string sent = record();
  size_t multiple = sent.find("4083-852 The default scheduler does not support multiple tasks per node.");
  size_t geometry = sent.find("4083-871 The default scheduler does not support task geometry function.");
  size_t interactive = sent.find("4083-854 The default scheduler does not support interactive jobsteps.");
  ASSERT_NE(multiple, std::string::npos) << sent;
  ASSERT_NE(geometry, std::string::npos) << sent;
  ASSERT_NE(interactive, std::string::npos) << sent;
  EXPECT_LT(multiple, geometry);
  EXPECT_LT(geometry, interactive);
}

// Which catalogue texts each scheduler type gives which step (in-process; the notices go out).
TEST_F(IntakeTest, EachSchedulerChecksItsOwnLimitations) {
  struct Case {
    const char* scheduler;
    const char* step;
    std::vector<const char*> numbers;  // empty: the step passes and stays Idle
  } cases[] = {
      {"API", "0:0:nodes=2:geometry=x", {}},
      {"GANG", "0:0:nodes=2", {"4083-851"}},
      {"BACKFILL", "0:0", {"4083-851"}},
      {"BACKFILL", "0:0:wall=600:nodes=2", {}},
      {"QM_DEFAULT", "0:0:tasks=2", {"4083-852"}},
      {"QM_DEFAULT", "0:0:nodes=2:tasks=2", {"4083-852", "4083-852"}},
      {"QM_DEFAULT", "0:0:adapters=2", {"4083-853"}},
      {"QM_DEFAULT", "0:0:blocking=1", {"4083-872"}},
      {"QM_DEFAULT", "0:0:usadapter=2", {"4083-878"}},
      {"QM_DEFAULT", "0:0:usadapter=1", {}},
      {"QM_DEFAULT", "0:0:options=4", {"4083-876"}},
      {"QM_DEFAULT", "0:0:flags=10:nodes=2", {"4083-852"}},
      {"QM_DEFAULT", "0:0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheduler) + " " + c.step);
    if (schedd_ != nullptr) {
      schedd_->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(30000);
      schedd_->rel_ref(nullptr);
      schedd_ = nullptr;
      terminate_all_steps();
      peer_.stop(SIGTERM, 5000);
    }
    start(std::string("SCHEDULER_TYPE = ") + c.scheduler + "\n");
    ASSERT_EQ(take_in(std::string("1 ") + c.step), 1);
    cmStep* checked = step("1.0");
    if (checked == nullptr) {
      ADD_FAILURE() << "the step is not in the daemon";
      continue;
    }
    std::string message = checked->message.chars();
    size_t at = 0;
    for (const char* number : c.numbers) {
      at = message.find(number, at);
      EXPECT_NE(at, std::string::npos) << message;
      if (at == std::string::npos) break;
      at += 1;
    }
    EXPECT_EQ(count_of(message, "4083-"), static_cast<int>(c.numbers.size())) << message;
    EXPECT_EQ(checked->state == Step::NOTRUN, !c.numbers.empty());
    checked->rel_ref(nullptr);
  }
}

TEST_F(IntakeTest, AnImmediateStepIsListedOnce) {
  start("SCHEDULER_TYPE = QM_DEFAULT\n");
  ASSERT_EQ(take_in("1 0:0:flags=10000"), 1);
  EXPECT_EQ(central->immediate_steps_list.size(), 1);
  ASSERT_EQ(take_in("1 0:0:flags=10000"), 1);
  EXPECT_EQ(central->immediate_steps_list.size(), 1);
}

// --- The schedd side of the machine ----------------------------------------------------------------

TEST_F(IntakeTest, ScheddUpConnectsAndResetsOnlyAScheddInStateZero) {
  start("SCHEDULER_TYPE = API\n");
  LogCapture log(kLogged);
  // A new machine: schedd state 7, not connected.
  schedd_->schedd_up();
  EXPECT_TRUE(schedd_->has_flag(cmMachine::CONNECTED));
  EXPECT_TRUE(schedd_->has_flag(cmMachine::SCHEDD_CONTACTED));
  EXPECT_FALSE(schedd_->has_flag(cmMachine::SCHEDD_UP));

  // Connected: only heard from.
  schedd_->set_schedd_state(0);
  schedd_->clear_flag(cmMachine::SCHEDD_CONTACTED);
  schedd_->schedd_up();
  EXPECT_TRUE(schedd_->has_flag(cmMachine::SCHEDD_CONTACTED));
  EXPECT_FALSE(schedd_->has_flag(cmMachine::SCHEDD_UP));

  // Disconnected in state 0: connected and reset.
  schedd_->set_connected(0);
  schedd_->schedd_up();
  EXPECT_TRUE(schedd_->has_flag(cmMachine::SCHEDD_UP));
  EXPECT_EQ(log.count_containing("Schedd on machine " + host_ + " is up"), 1);
  EXPECT_TRUE(peer_got("code 118"));
}

TEST_F(IntakeTest, ASecondResetWhileVerifyingAsksOnlyForReservationsAgain) {
  start("SCHEDULER_TYPE = API\n");
  LogCapture log(kLogged);
  {
    // queues_lock held across both: the first exchange cannot end in between.
    UpdateQueuesGuard queues("test");
    MachineLockGuard hold(schedd_, "test");
    schedd_->schedd_reset();
    schedd_->schedd_reset();
  }
  EXPECT_EQ(log.count_containing("New Send All Command not queued for machine " + host_ +
                                 " because one is already active."),
            1);
  ASSERT_TRUE(peer_got("code 118"));
  ASSERT_TRUE(schedd_->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(30000));
  EXPECT_EQ(count_of(record(), "code 25 "), 1) << record();
  EXPECT_EQ(count_of(record(), "code 131 "), 2) << record();
  EXPECT_FALSE(schedd_->has_flag(cmMachine::VERIFY_SCHEDD_STEPS));

  // A schedd older than version 90 is not asked for reservations.
  schedd_->setLastKnownVersion(89);
  {
    UpdateQueuesGuard queues("test");
    MachineLockGuard hold(schedd_, "test");
    schedd_->schedd_reset();
  }
  EXPECT_EQ(log.count_containing("SendAllReservations will not be sent to backlevel Schedd on " + host_), 1);
  ASSERT_TRUE(peer_got("code 118", 2));
  ASSERT_TRUE(schedd_->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(30000));
  EXPECT_EQ(count_of(record(), "code 131 "), 2);
}

TEST_F(IntakeTest, AResentListTerminatesTheStepsTheScheddNoLongerHas) {
  start("SCHEDULER_TYPE = API\n");
  schedd_comes_up();
  ASSERT_EQ(take_in("1 0:0 1:0"), 1);
  dir_.write("peer.jobs", "1@" + host_ + " 1:0");
  LogCapture log(kLogged);
  ASSERT_NO_FATAL_FAILURE(resync_again());
  EXPECT_EQ(log.count_containing(id("1.0") + " state change Idle(old)->Idle(cur)->Terminated(new)"), 1);
  EXPECT_EQ(state_of("1.0"), -1) << "a terminated step leaves the daemon";
  EXPECT_EQ(state_of("1.1"), Step::IDLE);
  EXPECT_EQ(log.count_containing(id("1.1") + " state change"), 0);
  EXPECT_FALSE(schedd_->has_flag(cmMachine::VERIFY_SCHEDD_STEPS));
}

// A resync while steps run: the schedd's copy of a running step carries the key the daemon's own
// step holds, and deleting the copy leaves the key held; a step that ended since the daemon let
// it go comes back with its old key, which it does not take again (the key may be another
// step's by now, as the start daemons see it), nor does the next key go back to it.
TEST_F(IntakeTest, AResyncWhileStepsRunGivesNoKeyOutTwice) {
  start("SCHEDULER_TYPE = API\n");
  schedd_comes_up();
  const std::string running = "0:3:machines=" + host_ + ":jobkey=300";
  ASSERT_EQ(take_in("1 " + running), 1);
  ASSERT_TRUE(central->job_keys.test(299));
  ASSERT_EQ(central->last_job_key, 300);
  dir_.write("peer.jobs", "1@" + host_ + " " + running + ";2@" + host_ + " 0:8:jobkey=200;3@" + host_ +
                              " 0:0:jobkey=250");
  LogCapture log(kLogged);
  ASSERT_NO_FATAL_FAILURE(resync_again());
  EXPECT_EQ(log.count_containing("Job " + host_ + ".1 already in jobpath Btree, duplicate job ignored"), 1);
  EXPECT_EQ(log.count_containing("Job " + host_ + ".2 is to be put in jobpath Btree"), 1);
  EXPECT_EQ(state_of("1.0"), Step::RUNNING);
  EXPECT_TRUE(central->job_keys.test(299)) << "the running step's key stays taken";
  EXPECT_FALSE(central->job_keys.test(199)) << "an ended step's old key is not taken";
  EXPECT_FALSE(central->job_keys.test(249)) << "a waiting step's old key is not taken";
  EXPECT_EQ(log.count_containing("Job key 200 was previously assigned"), 0);
  EXPECT_EQ(central->last_job_key, 300);
  EXPECT_EQ(central->createJobKey(), 301);
  central->job_keys -= 300;
}

TEST_F(IntakeTest, ScheddDownMovesQueuedStepsAndARepeatBringsThemBack) {
  start("SCHEDULER_TYPE = API\n");
  schedd_comes_up();
  ASSERT_EQ(take_in("1 0:0 1:3:machines=" + host_), 1);
  LogCapture log(kLogged);
  {
    UpdateQueuesGuard queues("test");
    MachineLockGuard hold(schedd_, "test");
    schedd_->schedd_down();
  }
  EXPECT_EQ(log.count_containing("Schedd on machine " + host_ + " is down"), 1);
  EXPECT_EQ(log.count_containing("Moving step " + id("1.0") + " because schedd is down."), 1);
  EXPECT_EQ(log.count_containing("Schedd is down for step " + id("1.1") + ", but no need to requeue step."), 1);
  EXPECT_EQ(state_of("1.1"), Step::RUNNING);
  cmStep* idle = step("1.0");
  ASSERT_NE(idle, nullptr);
  EXPECT_NE(idle->flags & Step::SCHEDD_DOWN, 0u);
  EXPECT_EQ(schedd_->schedd_state(), 7);
  EXPECT_EQ(schedd_->check_schedd(), 0);

  // The schedd repeats the job: the kept-back step is queued again.
  central->negotiation_requested = 0;
  ASSERT_EQ(take_in("1 0:0 1:3"), 1);
  EXPECT_EQ(idle->flags & Step::SCHEDD_DOWN, 0u);
  EXPECT_EQ(central->negotiation_requested.load(), 1);
  idle->rel_ref(nullptr);
}

TEST_F(IntakeTest, TheScanCallbacksRefuseWrongArguments) {
  start("SCHEDULER_TYPE = API\n");
  int dummy = 0;
  ChildResult on = run_in_child([&] { cmMachine::set_verify_on(make_step(1), &dummy, nullptr); });
  EXPECT_NE(on.error.find("Invalid entry to set_verify_on"), std::string::npos) << on.error;
  ChildResult add = run_in_child([&] { cmMachine::add_verify_steps(make_step(1), nullptr, nullptr); });
  EXPECT_NE(add.error.find("Invalid entry to add_verify_steps"), std::string::npos) << add.error;
}

}  // namespace
