// The default negotiation against the real Qmill_negotiator over TCP (CmRunWorld.h) under
// SCHEDULER_TYPE QM_DEFAULT. The order peer's sending side plays the start daemons (--as-startd,
// 20 to the collector port: this host, or named machines) and the schedd "localhost" (22, then its
// jobs in 7); the listening schedd peer records the job start orders (3) and answers them with 1.
// Every check waits for the log line or record it expects.
#include <ctype.h>
#include <time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CmRunWorld.h"
#include "PeerJobs.h"

namespace {

const char kIdle[] = "cpus=1,state=Idle,configtime=100,load=0.0";

class NegotiationRun : public CmRunWorld {
 protected:
  void SetUp() override {
    CmRunWorld::SetUp();
    // The start daemons only report here: no listening start daemon peer.
    peers_ = {"schedd"};
    keywords_["SCHEDULER_TYPE"] = "QM_DEFAULT";
    keywords_["QMILL_ADMIN"] = "root";
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE D_PROC D_MACHINE D_QUEUE";
    keywords_["NEGOTIATOR_INTERVAL"] = "60";
    keywords_["NEGOTIATOR_CYCLE_DELAY"] = "1";
    keywords_["NEGOTIATOR_PARALLEL_HOLD"] = "600";
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    for (char* c = host; *c != '\0'; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    host_ = host;
  }

  // An execute machine of class small with one initiator per starter.
  static std::string machine_stanza(const std::string& name, int starters = 1) {
    std::string classes;
    for (int i = 0; i < starters; ++i) classes += " small";
    return "[machine " + name + "]\nclass =" + classes + "\nmax_starters = " + std::to_string(starters) + "\n";
  }

  // The world up with the administration file, the schedd reset (22) and its job list (25, none)
  // taken.
  ::testing::AssertionResult start(const std::string& admin) {
    admin_ = admin;
    ::testing::AssertionResult up = CmRunWorld::start();
    if (!up) return up;
    std::string reset = schedd_sends({"--code", "22"});
    if (reset != "exit 0 ") return ::testing::AssertionFailure() << "22: " << reset;
    return recorded("schedd", "code 118");
  }

  std::string schedd_sends(const std::vector<std::string>& arguments) {
    return send("NEGOTIATOR_STREAM_PORT", "localhost", arguments);
  }
  // The start daemon of the machine reports it (20) and the machine joins the server path.
  ::testing::AssertionResult machine_up(const std::string& name, const std::string& attributes = kIdle) {
    std::string printed = send("COLLECTOR_STREAM_PORT", name, {"--as-startd", "--code", "20", "--machine", attributes});
    if (printed != "exit 0 ") return ::testing::AssertionFailure() << "20 from " << name << ": " << printed;
    return logged("Adding machine " + name + " to server list with priority ");
  }
  // A job of the schedd "localhost" with the steps' text (cm/tests/PeerJobs.h); its step's id.
  std::string submit(int number, const std::string& steps, const std::string& job_words = "") {
    std::string printed =
        schedd_sends({"--code", "7", "--jobs", std::to_string(number) + " " + job_words + " " + steps});
    EXPECT_EQ(printed, "answer 1") << everything();
    return "localhost." + std::to_string(number) + ".0";
  }
  std::string schedd_record() const { return ScratchDir::read(record("schedd")); }
  // The dispatch time the log gives the step ("" before it was logged).
  std::string dispatch_time(const std::string& id) {
    const std::string text = log(), part = "step " + id + " dispatch time is ";
    size_t at = text.find(part);
    if (at == std::string::npos) return "";
    at += part.size();
    return text.substr(at, text.find_first_not_of("0123456789", at) - at);
  }

  std::string host_;
};

TEST_F(NegotiationRun, APlacedStepIsStartedOnItsSchedd) {
  ASSERT_TRUE(start(machine_stanza(host_)));
  ASSERT_TRUE(machine_up(host_));
  const std::string id = submit(1, "0:0:class=small");
  ASSERT_TRUE(logged("Machine " + host_ + " assigned to step " + id + " as processor 1."));
  // The pass that placed the step has ended (earlier passes log their time too).
  ASSERT_TRUE(eventually([&] {
    const std::string text = log();
    const size_t assignment = text.find("Machine " + host_ + " assigned to step " + id);
    return assignment != std::string::npos && text.find("Do_negotiations time = ", assignment) != std::string::npos;
  })) << everything();
  ASSERT_TRUE(logged("step " + id + " dispatch time is "));
  // The lines of the pass that placed the step.
  std::string text = log();
  const size_t assignment = text.find("Machine " + host_ + " assigned to step " + id);
  text = text.substr(text.rfind("Dispatching.", assignment));
  EXPECT_EQ(first_out_of_order(text, {"Dispatching.", "Count of available servers is 1",
                              "Looking for step to run on machine " + host_ + ", pass=1",
                              "Machine " + host_ + " assigned to step " + id + " as processor 1.", id + " state change ",
                              "(cur)->Pending(new)", "step " + id + " dispatch time is ",
                              "Do_negotiations time = ", " seconds, cumulative = "}),
            -1)
      << text;
  const std::string t = dispatch_time(id);
  ASSERT_NE(t, "");
  // (The peer decodes the step without its job, so the step names itself by its number alone.)
  EXPECT_TRUE(recorded("schedd", "code 3 \"" + id + "\" step \".0\" dispatch " + t + "\n"));

  // The pass that placed the step asks for another, which follows at once (not after the interval
  // of 60 s) and, placing nothing, asks for none.
  ASSERT_TRUE(logged("cm::do_negotiations requests NEGOTIATOR CYCLE"));
  ASSERT_TRUE(logged("Machine " + host_ + " is busy: steps_running(real, virt)=(1, 1), max_starters=1"));
  size_t placed = log().find("cm::do_negotiations requests NEGOTIATOR CYCLE");
  ASSERT_TRUE(eventually([&] { return count_of(log().substr(placed), "Do_negotiations time = ") >= 2; },
                         std::chrono::seconds(30)))
      << everything();
  EXPECT_EQ(count_of(log(), "cm::do_negotiations requests NEGOTIATOR CYCLE"), 1) << everything();

  // A second job while the machine is taken waits.
  const std::string second = submit(2, "0:0:class=small");
  ASSERT_TRUE(logged("Adding new step " + second));
  ASSERT_TRUE(logged("Machine " + host_ + " is busy: steps_running(real, virt)=(1, 1), max_starters=1", 3));
  EXPECT_EQ(count_of(log(), "assigned to step " + second), 0);
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

// With NEGOTIATOR_INTERVAL 0 a pass runs only on request: the administrator's run-the-scheduler
// request starts one, and the pass that placed a step requests the next itself.
TEST_F(NegotiationRun, WithoutAnIntervalThePlacingPassRequestsTheNext) {
  keywords_["NEGOTIATOR_INTERVAL"] = "0";
  ASSERT_TRUE(start(machine_stanza(host_)));
  ASSERT_TRUE(machine_up(host_));
  const std::string id = submit(1, "0:0:class=small");
  ASSERT_TRUE(logged("Adding new step " + id));
  const int before = count_of(log(), "Dispatching.");
  std::string why;
  run_tool({QM_CM_TEST_CLIENT, "--step-command", "runscheduler", "--munge-socket", munge_.socket(), "--port",
            keywords_["NEGOTIATOR_STREAM_PORT"]},
           "client", why);
  ASSERT_EQ(why, "");
  ASSERT_TRUE(logged("Machine " + host_ + " assigned to step " + id + " as processor 1.")) << before;
  ASSERT_TRUE(logged("cm::do_negotiations requests NEGOTIATOR CYCLE"));
  ASSERT_TRUE(logged("Do_negotiations time = ", 2));
  EXPECT_TRUE(logged("Machine " + host_ + " is busy: steps_running(real, virt)=(1, 1), max_starters=1"));
  EXPECT_EQ(count_of(log(), "Dispatching."), before + 2) << everything();
}

// (START is not among the refusals here: a machine whose START is false for the machine alone
// never joins the server path, and steps answer none of the names a machine answers, so a START
// false for a step alone cannot be written; the in-process tests cover that refusal.)
TEST_F(NegotiationRun, RefusedStepsAreLoggedWithTheirReasons) {
  keywords_["NEGOTIATOR_INTERVAL"] = "2";
  keywords_["NEGOTIATOR_RESCAN_QUEUE"] = "3";
  // Two starters on the machine; the user "limited" may run one step at a time.
  ASSERT_TRUE(start(machine_stanza(host_, 2) + "[user limited]\nmaxjobs = 1\n"));
  ASSERT_TRUE(machine_up(host_));
  const std::string first = submit(1, "0:0:class=small", "user=limited");
  ASSERT_TRUE(logged("Machine " + host_ + " assigned to step " + first + " as processor 1."));
  const std::string second = submit(2, "0:0:class=small", "user=limited");
  EXPECT_TRUE(logged("\tUser limited running 1 real steps, 1 virtual steps with maximum of 1; step skipped"));

  const std::string false_requirements =
      submit(3, "0:0:class=small:requirements=" + peer_jobs::to_hex("(Memory < 0)"));
  EXPECT_TRUE(logged("\tRequirements FALSE; step skipped"));
  const std::string unknown = submit(4, "0:0:class=small:requirements=" + peer_jobs::to_hex("(NoSuchThing == 1)"));
  EXPECT_TRUE(logged("\tRequirements cannot yet be determined for step " + unknown));
  // Undetermined is a passing refusal: the class is scanned in full again after the rescan
  // interval.
  EXPECT_TRUE(logged("Machine " + host_ + " class small defer time passed, will rescan all steps"));
  std::string bytes;
  for (int i = 1; i < 256; ++i) bytes += static_cast<char>(i);
  const std::string hostile = submit(5, "0:0:class=small:requirements=" + peer_jobs::to_hex(bytes + bytes));
  EXPECT_TRUE(logged("\tRequirements cannot yet be determined for step " + hostile));
  const std::string big = submit(6, "0:0:class=small:requirements=" + peer_jobs::to_hex(std::string(30000, '(')));
  EXPECT_TRUE(logged("\tRequirements cannot yet be determined for step " + big));

  // The step with the default requirements of this machine's kind takes the second starter.
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  const std::string defaults =
      std::string("(Arch == \"") + names.machine + "\") && (OpSys == \"" + names.sysname + "\")";
  const std::string fitting = submit(7, "0:0:class=small:requirements=" + peer_jobs::to_hex(defaults));
  EXPECT_TRUE(logged("Machine " + host_ + " assigned to step " + fitting + " as processor 1."));
  for (const std::string& refused : {second, false_requirements, unknown, hostile, big}) {
    EXPECT_EQ(count_of(log(), "assigned to step " + refused + " "), 0) << refused;
  }
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

TEST_F(NegotiationRun, ARejectedStepStaysOffTheMachineUntilTheRejectDeferPassed) {
  keywords_["NEGOTIATOR_REJECT_DEFER"] = "4";
  keywords_["NEGOTIATOR_INTERVAL"] = "1";
  ASSERT_TRUE(start(machine_stanza(host_)));
  ASSERT_TRUE(machine_up(host_));
  const std::string id = submit(1, "0:0:class=small");
  ASSERT_TRUE(logged("step " + id + " dispatch time is "));
  const std::string t = dispatch_time(id);
  ASSERT_TRUE(recorded("schedd", "code 3 \"" + id + "\""));
  // The schedd reports the start daemon's rejection.
  ASSERT_EQ(schedd_sends({"--code", "11", "--string", id, "--int", t, "--string", host_}), "answer 1");
  EXPECT_TRUE(logged("\tStep " + id + " was recently rejected by machine " + host_));
  EXPECT_TRUE(logged(" - step skipped"));
  // Once the reject defer has passed the step is placed on the machine again.
  EXPECT_TRUE(logged("Machine " + host_ + " assigned to step " + id + " as processor 1.", 2));
  EXPECT_TRUE(recorded("schedd", "code 3 \"" + id + "\"", 2));
}

TEST_F(NegotiationRun, AParallelStepCollectsMachinesAndStartsWithWhatItHolds) {
  const std::vector<std::string> nodes = {"nodea.invalid", "nodeb.invalid", "nodec.invalid"};
  std::string admin;
  for (const std::string& node : nodes) admin += machine_stanza(node);
  ASSERT_TRUE(start(admin));
  for (const std::string& node : nodes) ASSERT_TRUE(machine_up(node));
  ASSERT_TRUE(logged("Count of available servers is 3"));
  const std::string id = submit(1, "0:0:class=small:min=2:max=4");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(logged("assigned to step " + id + " as processor " + std::to_string(n) + ".")) << n;
  }
  // Three of four: no more machine is free, so the pass that places nothing starts the step.
  ASSERT_TRUE(logged("step " + id + " dispatch time is "));
  ASSERT_TRUE(recorded("schedd", "code 3 \"" + id + "\""));
  const std::string text = log();
  EXPECT_EQ(first_out_of_order(text, {"as processor 3.", "cm::do_negotiations requests NEGOTIATOR CYCLE",
                              "Count of available servers is 3", "(cur)->Pending(new)"}),
            -1)
      << text;
  EXPECT_EQ(count_of(text, "as processor 4."), 0);
  EXPECT_EQ(count_of(schedd_record(), "code 3 "), 1);
}

// A schedd's record whose first node the booking cannot count (no machine, no task per machine,
// a negative count) would end the daemon at its last booking: such a step is refused at intake,
// also when it waits for its start date, with the Not Run order to its schedd, and the daemon
// goes on placing steps.
TEST_F(NegotiationRun, StepsWhoseNodesCannotBeCountedAreNotRunAndTheDaemonLives) {
  const std::vector<std::string> nodes = {"nodea.invalid", "nodeb.invalid"};
  ASSERT_TRUE(start(machine_stanza(nodes[0]) + machine_stanza(nodes[1])));
  for (const std::string& node : nodes) ASSERT_TRUE(machine_up(node));
  ASSERT_TRUE(logged("Count of available servers is 2"));
  const std::string later = std::to_string(static_cast<long long>(time(nullptr)) + 3600);
  const std::vector<std::string> unusable = {"min=0:max=2", "min=-1:max=2", "min=1:max=-2",
                                             "tasks=0:min=2:max=2", "tasks=-3", "min=0:max=2:start=" + later};
  std::vector<std::string> refused;
  int number = 1;
  for (const std::string& keys : unusable) {
    SCOPED_TRACE(keys);
    const std::string id = submit(number++, "0:0:class=small:" + keys);
    refused.push_back(id);
    EXPECT_TRUE(recorded("schedd", "code 65 \"" + id + "\"")) << everything();
    const std::string text = log();
    const size_t reasons = text.find("Step " + id + " cannot be scheduled because of the following reasons: ");
    ASSERT_NE(reasons, std::string::npos) << text;
    const size_t sent = text.find("Sent JobNotRunCommand to schedd on localhost for step " + id + " ", reasons);
    ASSERT_NE(sent, std::string::npos) << text;
    EXPECT_NE(text.substr(reasons, sent - reasons).find("A node of the step asks for fewer than one machine or one "
                                                        "task per machine."),
              std::string::npos)
        << text.substr(reasons, sent - reasons);
    // The step's state changes after the refusal end in Not Run.
    EXPECT_TRUE(eventually([&] {
      const std::string after = log().substr(sent);
      const std::string not_run = id + " state change ";
      for (size_t at = after.find(not_run); at != std::string::npos; at = after.find(not_run, at + 1)) {
        const std::string line = after.substr(at, after.find('\n', at) - at);
        if (line.find("(cur)->Not Run(new)") != std::string::npos) return true;
      }
      return false;
    })) << log().substr(sent);
  }
  // A minimum above the maximum is taken as the maximum: the step is placed on both machines.
  const std::string clamped = submit(number++, "0:0:class=small:min=3:max=2");
  EXPECT_TRUE(logged("assigned to step " + clamped + " as processor 2."));
  ASSERT_TRUE(recorded("schedd", "code 3 \"" + clamped + "\""));
  for (const std::string& id : refused) EXPECT_EQ(count_of(log(), "assigned to step " + id + " "), 0) << id;
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

}  // namespace
