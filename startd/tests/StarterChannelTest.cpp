// The starter channel against a daemon object in this process: the endpoint names, the
// descriptor hand-over as a starter receives it (a listener of this test stands in for the
// starter, so its process id is the step's starter pid), the listener check of both endpoints,
// the resend rules of the orders and the preemption of one step.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "StartdStepWorld.h"
#include "StarterOrderSocket.h"
#include "StarterOrders.h"
#include "qm/FileDesc.h"
#include "qm/MachineQueue.h"
#include "qm/Stream.h"
#include "qm/TransActionHeader.h"

namespace {

int open_descriptor_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// What a starter receives on its descriptor endpoint: the 4-byte command, then the 2-byte
// message and the descriptor it carries.
struct HandOver {
  int command = -1;
  ssize_t command_bytes = -1;
  ssize_t message_bytes = -1;
  int passed = -1;
};

HandOver receive_hand_over(int listener) {
  HandOver got;
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return got;
  got.command_bytes = recv(fd, &got.command, sizeof got.command, MSG_WAITALL);
  char bytes[2];
  struct iovec block = {bytes, sizeof bytes};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr message = {};
  message.msg_iov = &block;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  got.message_bytes = recvmsg(fd, &message, MSG_WAITALL | MSG_CMSG_CLOEXEC);
  struct cmsghdr* header = got.message_bytes > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
    std::memcpy(&got.passed, CMSG_DATA(header), sizeof got.passed);
  }
  close(fd);
  return got;
}

}  // namespace

class StarterChannel : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    admin_ += "prestarted_starters = 0\n";
  }
  std::string comm() { return dir_.file("comm"); }
};

TEST_F(StarterChannel, EndpointsAreNamedByTheStarterPidAndKeptUntilTheStarterIsReplaced) {
  start_daemon();
  ContextRef<Job> job = make_job(30);
  StartdStep* step = step_of(*job);
  step->starterPid = 4711;
  EXPECT_EQ(std::string(step->starterUnixPath()), comm() + "/.4711_startd_sun");
  MachineStreamQueue* queue = step->unixStreamQueue();
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(std::string(queue->path().chars()), comm() + "/.4711_startd_sun");
  step->starterPid = 4712;
  EXPECT_EQ(std::string(step->starterUnixPath()), comm() + "/.4711_startd_sun");
  EXPECT_EQ(step->unixStreamQueue(), queue);
  // A recovery starter replaces the channel: the next order goes to the new process.
  step->dropStarterChannel();
  EXPECT_EQ(std::string(step->starterUnixPath()), comm() + "/.4712_startd_sun");
  EXPECT_EQ(std::string(step->unixStreamQueue()->path().chars()), comm() + "/.4712_startd_sun");
}

TEST_F(StarterChannel, HandOverSendsTheCommandThenTheDescriptorAndClosesTheDaemonsCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "the listener check wants the starter to run as root";
  start_daemon();
  ContextRef<Job> job = make_job(31);
  StartdStep* step = step_of(*job);
  step->starterPid = getpid();
  int before = open_descriptor_count();
  int listener = listen_at(comm() + "/." + std::to_string(getpid()) + "_pos_sun");
  ASSERT_GE(listener, 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  HandOver got;
  std::thread starter([&] { got = receive_hand_over(listener); });
  {
    QmStream connection(new FileDesc(pair[0]));
    step->pass_open_socket(connection, 76);
  }
  starter.join();
  EXPECT_EQ(got.command_bytes, 4);
  EXPECT_EQ(got.command, 76);
  EXPECT_EQ(got.message_bytes, 2);
  ASSERT_GE(got.passed, 0);
  // The passed descriptor is the user's connection.
  ASSERT_EQ(write(got.passed, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(pair[1], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  close(got.passed);
  close(listener);
  // Only the user's end is left open: the daemon kept no copy, so the user sees the end.
  EXPECT_EQ(open_descriptor_count(), before + 1);
  EXPECT_EQ(read(pair[1], &byte, 1), 0);
  close(pair[1]);
}

// Without a starter on the endpoint, and with a listener that is not the step's starter, the
// connection is given up and closed; the daemon keeps no descriptor of it.
TEST_F(StarterChannel, HandOverThatCannotReachTheStarterClosesTheConnection) {
  start_daemon();
  ContextRef<Job> job = make_job(32);
  StartdStep* step = step_of(*job);
  // Another process's id: a listener of this test on that name is not the step's starter.
  step->starterPid = getppid();
  struct Attempt {
    const char* what;
    int listen;
    const char* logged;
  };
  for (Attempt attempt : {Attempt{"no listener", 0, "PASS_OPEN_SOCKET: Job host.32.0 Cannot contact starter."},
                          Attempt{"another listener", 1, "is not the step's starter"}}) {
    SCOPED_TRACE(attempt.what);
    int before = open_descriptor_count();
    int listener = attempt.listen ? listen_at(comm() + "/." + std::to_string(getppid()) + "_pos_sun") : -1;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    LogCapture log(D_ALWAYS);
    {
      QmStream connection(new FileDesc(pair[0]));
      step->pass_open_socket(connection, 130);
    }
    EXPECT_EQ(log.count_containing(attempt.logged), 1);
    char byte = 0;
    EXPECT_EQ(read(pair[1], &byte, 1), 0);
    close(pair[1]);
    if (listener >= 0) {
      // The refused connection waits in the backlog; a real starter would see it closed.
      close(listener);
    }
    EXPECT_EQ(open_descriptor_count(), before);
  }
}

TEST_F(StarterChannel, HandOverForAStepNotListedIsAnsweredMinusEight) {
  start_daemon();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  QmStream user(new FileDesc(pair[1]));
  string id("host.99.0"), trailing("rest of the record");
  user.encode();
  ASSERT_TRUE(user.route(id) && user.route(trailing) && user.endofrecord(1));
  QmStream daemon_side(new FileDesc(pair[0]));
  daemon_side.decode();
  string read_id;
  ASSERT_TRUE(daemon_side.skiprecord() && daemon_side.route(read_id));
  LogCapture log(D_ALWAYS);
  daemon_->starterTable.pass_open_socket(daemon_side, read_id, 76);
  EXPECT_EQ(log.count_containing("PASS_OPEN_SOCKET: Job host.99.0 cannot find starter process."), 1);
  user.decode();
  int answer = 0;
  ASSERT_TRUE(user.skiprecord() && user.route(answer));
  EXPECT_EQ(answer, -8);
}

// --- Resend rules ----------------------------------------------------------------------------------

struct ResendCase {
  const char* name;
  int code;
  int shutting_down;
  std::vector<int> answers;  // reInit's answers after each failed attempt
};

std::ostream& operator<<(std::ostream& out, const ResendCase& given) { return out << given.name; }

class OrderResends : public StarterChannel, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(OrderResends, FailedAttemptsAreResentByTheOrdersRule) {
  const ResendCase& given = GetParam();
  start_daemon();
  ContextRef<Job> job = make_job(33);
  StartdStep* step = step_of(*job);
  daemon_->shuttingDown = given.shutting_down;
  OutboundTransAction* order = nullptr;
  QmLimit limit(QmLimit::STEP_CPU, 100, 50);
  switch (given.code) {
    case 128:
      order = new JobStepOutboundTransaction(step);
      break;
    case 78:
      order = new JobLimitOutboundTransaction(step, limit, 0);
      break;
    case 95:
      order = new PreemptOutboundTransaction;
      break;
    default:
      order = new UnpreemptOutboundTransaction;
      break;
  }
  order->get_ref(nullptr);
  std::vector<int> answers;
  for (size_t i = 0; i < given.answers.size(); ++i) answers.push_back(order->reInit(0) != 0 ? 1 : 0);
  EXPECT_EQ(answers, given.answers);
  EXPECT_EQ(order->getCode(), given.code);
  order->rel_ref(nullptr);
  daemon_->shuttingDown = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, OrderResends,
    ::testing::Values(ResendCase{"JobStepThreeResends", 128, 0, {1, 1, 1, 0}},
                      ResendCase{"JobLimitThreeResends", 78, 0, {1, 1, 1, 0}},
                      ResendCase{"JobStepNoneWhileShuttingDown", 128, 1, {0}},
                      ResendCase{"JobLimitNoneWhileShuttingDown", 78, 1, {0}},
                      ResendCase{"PreemptFourAttemptsAlsoWhileShuttingDown", 95, 1, {1, 1, 1, 0}},
                      ResendCase{"UnpreemptFourAttempts", 96, 0, {1, 1, 1, 0}}),
    [](const ::testing::TestParamInfo<ResendCase>& info) { return std::string(info.param.name); });

TEST_F(StarterChannel, JobLimitCarriesTheStepsLimitValues) {
  start_daemon();
  ContextRef<Job> job = make_job(34);
  QmLimit limit(QmLimit::STEP_CPU, 100, 50);
  auto* order = new JobLimitOutboundTransaction(step_of(*job), limit, 1);
  order->get_ref(nullptr);
  EXPECT_EQ(order->limitType, 1);
  EXPECT_EQ(order->limit->resource_code, QmLimit::STEP_CPU);
  EXPECT_EQ(order->limit->hard_limit, 100);
  EXPECT_EQ(order->limit->soft_limit, 50);
  order->rel_ref(nullptr);
}

// A liveness check the starter did not answer: a terminated step's status is processed, a step
// whose recovery is under way gets no second one, any other step a recovery starter, to which
// its later orders go.
TEST_F(StarterChannel, UnansweredPingRecoversTheStarterOnlyWhenNoRecoveryRuns) {
  start_daemon();
  ContextRef<Job> job = make_job(35, -1, "small", 1, Status::RUNNING);
  StartdStep* step = step_of(*job);
  ASSERT_EQ(step->initialize(), 0);
  ASSERT_EQ(step->accept_start_job_request(), 1);
  step->starterPid = 4711;
  std::string old_path = step->starterUnixPath();
  Semaphore wait(0, 0);
  auto* ping = new PingOutboundTransaction(step, &wait);
  ping->get_ref(nullptr);

  step->flags = StartdStep::SF_RECOVERY_STARTED;
  {
    LogCapture log(D_ALWAYS | D_STARTD);
    EXPECT_EQ(ping->reInit(0), 0);
    EXPECT_EQ(log.count_containing("Starting Qmill_starter in recovery mode"), 0);
  }
  EXPECT_EQ(std::string(step->starterUnixPath()), old_path);

  step->flags = 0;
  {
    LogCapture log(D_ALWAYS | D_STARTD);
    EXPECT_EQ(ping->reInit(0), 0);
    EXPECT_EQ(log.count_containing("Step host.35.0: Starting Qmill_starter in recovery mode"), 1);
  }
  ASSERT_GT(step->starterPid, 0);
  EXPECT_NE(step->starterPid, 4711);
  EXPECT_EQ(std::string(step->starterUnixPath()), comm() + "/." + std::to_string(step->starterPid) + "_startd_sun");
  std::vector<std::string> record = record_of(step->starterPid);
  std::vector<std::string> argv = with_prefix(record, "argv:");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-r"), argv.end());

  ping->rel_ref(nullptr);
  // The destructor hands the caller's wait lock back.
  EXPECT_TRUE(eventually([&] { return wait.internal()->value() == 1; }));
}

TEST_F(StarterChannel, UnansweredPingOfATerminatedStepProcessesItsStatus) {
  start_daemon();
  ContextRef<Job> job = make_job(36, -1, "small", 1, Status::COMPLETED);
  StartdStep* step = step_of(*job);
  step->starterPid = 4711;
  ASSERT_EQ(daemon_->starterTable.addEntry(step), 1);
  // No schedd to reach: the status is processed and the ended step leaves the table.
  step->purgePort = 1;
  auto* ping = new PingOutboundTransaction(step, nullptr);
  ping->get_ref(nullptr);
  LogCapture log(D_ALWAYS | D_STARTD);
  EXPECT_EQ(ping->reInit(0), 0);
  EXPECT_EQ(log.count_containing("JOB_STATUS: Job host.36.0 Status = "), 1);
  EXPECT_EQ(log.count_containing("Starting Qmill_starter in recovery mode"), 0);
  EXPECT_EQ(step->starterPid, 4711);
  EXPECT_EQ(daemon_->starterTable.count(), 0);
  ping->rel_ref(nullptr);
}

// --- Preemption -------------------------------------------------------------------------------------

class Preemption : public StarterChannel {
 protected:
  // A step whose starter pid is this process, so that the order socket of the test passes the
  // listener check, as a root starter would.
  StartdStep* step_with_order_socket(ContextRef<Job>& job, Status::state_code code) {
    job = make_job(40, -1, "small", 1, code);
    StartdStep* step = step_of(*job);
    step->starterPid = getpid();
    return step;
  }
};

TEST_F(Preemption, PreemptionBeforeReadyWaitsAndAnUnpreemptionCancelsIt) {
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = step_with_order_socket(job, Status::PENDING);
  LogCapture log(D_ALWAYS | D_STARTD);
  EXPECT_EQ(step->preempt(), 0);
  EXPECT_EQ(log.count_containing(
                "JOB_PREEMPT: step host.40.0 has not reached READY state, setting a pending preempt request."),
            1);
  EXPECT_EQ(step->pendingPreempt, 1);
  EXPECT_EQ(step->unpreempt(), 0);
  EXPECT_EQ(step->pendingPreempt, 0);
  // Nothing was sent: the step never made its order queue.
  EXPECT_EQ(step->starterQueue, nullptr);
  EXPECT_EQ(log.count_containing("Sending"), 0);
}

TEST_F(Preemption, OrdersOfARunningStepReachTheStartersSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "the listener check wants the starter to run as root";
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = step_with_order_socket(job, Status::RUNNING);
  OrderSocket starter(step->starterUnixPath());
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(step->preempt(), 0);
  EXPECT_EQ(log.count_containing("Sending preempt trans to starter"), 1);
  // The starter's report: a preempted step can be unpreempted.
  step->status->code = Status::PREEMPTED;
  step->update_stop();
  EXPECT_EQ(step->unpreempt(), 0);
  EXPECT_EQ(log.count_containing("resume: Resumed Starter"), 1);
  EXPECT_EQ(step->stopped, 0);
  EXPECT_EQ(step->unixStreamQueue()->wait_idle(60000), 1);
  // Each connection ends with the queue's end of transmission (0).
  std::vector<int> codes;
  EXPECT_TRUE(eventually([&] {
    codes = starter.codes();
    codes.erase(std::remove(codes.begin(), codes.end(), 0), codes.end());
    return codes.size() >= 2;
  }));
  EXPECT_EQ(codes, (std::vector<int>{95, 96}));
}

TEST_F(Preemption, OrdersToAListenerThatIsNotTheStarterAreNotDelivered) {
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = step_with_order_socket(job, Status::RUNNING);
  step->starterPid = getppid();
  OrderSocket impostor(step->starterUnixPath());
  LogCapture log(D_ALWAYS);
  auto* order = new PreemptOutboundTransaction;
  order->resendBudget = 0;  // one attempt
  EXPECT_EQ(step->queueToStarter(order), 1);
  EXPECT_EQ(step->unixStreamQueue()->wait_idle(60000), 1);
  EXPECT_EQ(log.count_containing("the connection is dropped"), 1);
  EXPECT_TRUE(impostor.codes().empty());
}

TEST_F(Preemption, StepsBeingTerminatedAreSkippedOrStoppedAsTerminating) {
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = step_with_order_socket(job, Status::COMPLETED);
  {
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(step->preempt(), 1);
    EXPECT_EQ(step->unpreempt(), 1);
    EXPECT_EQ(log.count_containing("is either terminated or in the process of termination. Skipping preemption."), 1);
    EXPECT_EQ(log.count_containing("is either terminated or in the process of termination. Skipping unpreemption"), 1);
  }
  // A vacating step is stopped as terminating and counts as stopped.
  step->status->code = Status::RUNNING;
  step->state = StartdStep::STEP_VACATING;
  EXPECT_EQ(step->stop(18), StartdStep::STOP_RESUME_TERMINATING);
  EXPECT_EQ(step->stopped, 1);
  EXPECT_EQ(step->wasStopped, 1);
  EXPECT_EQ(step->stopRC, StartdStep::STOP_RESUME_TERMINATING);
  EXPECT_EQ(step->stop(18), StartdStep::STOP_RESUME_OK);
  step->status->code = Status::COMPLETED;
  EXPECT_EQ(step->resume(), StartdStep::STOP_RESUME_TERMINATING);
  EXPECT_EQ(step->resumeRC, StartdStep::STOP_RESUME_TERMINATING);
}

// Under the backfill scheduler a preempted step's starters are free for others; under any other
// scheduler the counts stay.
TEST_F(Preemption, PreemptedStepFreesItsStartersOnlyUnderBackfill) {
  for (const char* scheduler : {"BACKFILL", "QM_DEFAULT"}) {
    SCOPED_TRACE(scheduler);
    keywords_["SCHEDULER_TYPE"] = scheduler;
    start_daemon();
    ContextRef<Job> job = make_job(41, -1, "small", 2, Status::RUNNING);
    StartdStep* step = step_of(*job);
    ASSERT_EQ(daemon_->starterTable.addEntry(step), 1);
    QmRunclass* runclass = policy().get_runclass(string("small"));
    ASSERT_NE(runclass, nullptr);
    ASSERT_EQ(policy().starters_in_use(), 2);
    ASSERT_EQ(runclass->starters_in_use(), 2);
    int freed = std::string(scheduler) == "BACKFILL" ? 2 : 0;
    daemon_->starterTable.preemptEntry(step);
    EXPECT_EQ(policy().starters_in_use(), 2 - freed);
    EXPECT_EQ(runclass->starters_in_use(), 2 - freed);
    daemon_->starterTable.unpreemptEntry(step);
    EXPECT_EQ(policy().starters_in_use(), 2);
    EXPECT_EQ(runclass->starters_in_use(), 2);
    daemon_->starterTable.removeEntry(step);
  }
}
