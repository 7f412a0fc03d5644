// The step commands (priority 38, remove 39, hold 40, modify 35, run the scheduler 134) and the
// administrators' favour (41, 42), preempt (95) and move (143) commands against the real
// Qmill_negotiator over TCP (CmRunWorld.h: a private munged, free ports, the order peer as the
// schedd recording every order it gets; its sending side brings the jobs in as the machine
// "localhost"). The requests come from the test client, a process of its own with the MUNGE
// credential of the user under test: "nobody" owns the steps, "daemon" is another user, "bin" an
// administrator (QMILL_ADMIN also names root, whose credential is a daemon's).
#include <ctype.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CmRunWorld.h"

namespace {

const unsigned int kSentFlags = 0x01FFD01Fu;
const int kDispatch = 1700000100;

// SCHEDULER_TYPE API and a negotiator interval of 30 s unless a subclass says otherwise.
class StepCommandsWorld : public CmRunWorld {
 protected:
  virtual int negotiator_interval() const { return 30; }
  virtual const char* scheduler() const { return "API"; }
  // The administration file's text.
  virtual std::string admin_text() const { return ""; }

  // The schedd comes up: its reset, then the central manager's resend of all jobs (none).
  void SetUp() override {
    CmRunWorld::SetUp();
    if (HasFatalFailure()) return;
    keywords_["SCHEDULER_TYPE"] = scheduler();
    keywords_["QMILL_ADMIN"] = "bin root";
    keywords_["NEGOTIATOR_INTERVAL"] = std::to_string(negotiator_interval());
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_PROC D_QUEUE D_NEGOTIATE D_MUSTER";
    admin_ = admin_text();
    ASSERT_TRUE(start());
    ASSERT_EQ(schedd_sends({"--code", "22"}), "exit 0 ") << everything();
    ASSERT_TRUE(recorded("schedd", "code 118"));
  }

  std::string orders() const { return ScratchDir::read(record("schedd")); }
  // One transaction of the schedd stand-in as the schedd "localhost".
  std::string schedd_sends(const std::vector<std::string>& arguments) {
    return send("NEGOTIATOR_STREAM_PORT", "localhost", arguments);
  }
  void jobs(const std::string& text) {
    ASSERT_EQ(schedd_sends({"--code", "7", "--jobs", text}), "answer 1");
    ASSERT_TRUE(logged("Adding new step"));
  }
  // The schedd's report of the step (its dispatch time 0).
  std::string report(const std::string& code, const std::string& id) {
    return schedd_sends({"--code", code, "--string", id, "--int", "0"});
  }

  // One step command from the test client as the user (root when empty): what it printed
  // ("reply <n>" or "no reply"), else its exit status.
  std::string command(const std::string& user, const std::string& kind, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {QM_CM_TEST_CLIENT, "--step-command", kind, "--port",
                                     keywords_["NEGOTIATOR_STREAM_PORT"], "--munge-socket", munge_.socket()};
    if (!user.empty()) {
      argv.push_back("--as-user");
      argv.push_back(user);
    }
    argv.insert(argv.end(), options.begin(), options.end());
    std::string why;
    int status = run_tool(argv, "client", why);
    if (!why.empty()) return "not started: " + why;
    std::string printed = ScratchDir::read(dir_.file("client.out"));
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    if (!printed.empty()) return printed;
    return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
           ScratchDir::read(dir_.file("client.err"));
  }

  bool ordered(const std::string& part, int times = 1) {
    return eventually([&] { return count_of(orders(), part) >= times; });
  }
  // Whether a state change of the step into the state was logged.
  bool became(const std::string& id, const std::string& state) {
    return eventually([&] {
      std::string text = log();
      for (size_t at = text.find(id + " state change "); at != std::string::npos;
           at = text.find(id + " state change ", at + 1)) {
        if (text.substr(at, text.find('\n', at) - at).find("->" + state + "(new)") != std::string::npos) return true;
      }
      return false;
    });
  }
  // Whether the step's last state change logged was into the state.
  bool settled_in(const std::string& id, const std::string& state) {
    return eventually([&] { return last_state_change(id).find("->" + state + "(new)") != std::string::npos; });
  }
  std::string last_state_change(const std::string& id) {
    std::string text = log();
    size_t at = text.rfind(id + " state change ");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  }
  // The flag words of the JobFlags orders for the step, in arrival order.
  std::vector<unsigned int> flag_orders(const std::string& id) {
    std::vector<unsigned int> words;
    std::string text = orders(), key = "code 4 \"" + id + "\" ";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      words.push_back(static_cast<unsigned int>(std::strtoul(text.c_str() + at + key.size(), nullptr, 16)));
    }
    return words;
  }
  bool flag_orders_reach(const std::string& id, size_t count) {
    return eventually([&] { return flag_orders(id).size() >= count; });
  }
};

class LongIntervalWorld : public StepCommandsWorld {
  int negotiator_interval() const override { return 3600; }
};

class ZeroIntervalWorld : public StepCommandsWorld {
  int negotiator_interval() const override { return 0; }
};

// The default scheduler with this host as an execute machine of one starter for class "small".
class DefaultSchedulerWorld : public StepCommandsWorld {
 protected:
  DefaultSchedulerWorld() {
    char name[256] = {0};
    gethostname(name, sizeof name - 1);
    host = name;
    for (char& c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  int negotiator_interval() const override { return 60; }
  const char* scheduler() const override { return "QM_DEFAULT"; }
  std::string admin_text() const override { return "[machine " + host + "]\nclass = small\nmax_starters = 1\n"; }

  std::string host;
};

std::string running() { return "3:dispatch=" + std::to_string(kDispatch) + ":machines=localhost"; }

TEST_F(StepCommandsWorld, PriorityIsSetClampedAndSentToTheSchedd) {
  jobs("1 0:0 1:0 2:8 user=nobody;2 0:0 user=daemon");
  ASSERT_TRUE(logged("Adding new step localhost.2.0"));

  EXPECT_EQ(command("nobody", "prio", {"--type", "0", "--value", "150", "--steps", "localhost.1.0"}), "reply 0");
  EXPECT_TRUE(logged("Changed priority of step localhost.1.0 to 100"));
  EXPECT_TRUE(ordered("code 5 \"localhost.1.0\" 100")) << orders();
  // The change is summed in 64 bits: 100 + 2147483647 stays 100.
  EXPECT_EQ(command("nobody", "prio", {"--type", "1", "--value", "2147483647", "--steps", "localhost.1.0"}), "reply 0");
  EXPECT_TRUE(logged("Changed priority of step localhost.1.0 to 100", 2));
  EXPECT_EQ(command("nobody", "prio", {"--type", "0", "--value", "20", "--jobs", "localhost.1"}), "reply 0");
  EXPECT_TRUE(logged("Changed priority of step localhost.1.0 to 20"));
  EXPECT_EQ(command("nobody", "prio", {"--type", "1", "--value", "-30", "--steps", "localhost.1.0"}), "reply 0");
  EXPECT_TRUE(logged("Changed priority of step localhost.1.0 to 0"));
  EXPECT_TRUE(ordered("code 5 \"localhost.1.0\" 0")) << orders();

  for (const char* type : {"2", "-1"}) {
    EXPECT_EQ(command("nobody", "prio", {"--type", type, "--value", "5", "--steps", "localhost.1.0"}), "no reply");
  }
  EXPECT_TRUE(logged("Unknown priority command type", 2));

  // Another user's step is refused and answered -1, in either order beside one of the owner's.
  EXPECT_EQ(command("nobody", "prio", {"--value", "7", "--steps", "localhost.2.0"}), "reply -1");
  EXPECT_TRUE(logged("User nobody cannot change priority of step localhost.2.0"));
  EXPECT_EQ(command("nobody", "prio", {"--value", "7", "--steps", "localhost.2.0,localhost.1.1"}), "reply -1");
  EXPECT_EQ(command("nobody", "prio", {"--value", "8", "--steps", "localhost.1.1,localhost.2.0"}), "reply -1");
  EXPECT_TRUE(logged("Changed priority of step localhost.1.1 to 8"));
  EXPECT_TRUE(logged("Changed priority of step localhost.1.1 to 7"));
  EXPECT_EQ(count_of(log(), "Changed priority of step localhost.2.0"), 0);

  // A Completed step passes the permission test and is left alone; unknown ids are answered -1.
  EXPECT_EQ(command("nobody", "prio", {"--value", "9", "--steps", "localhost.1.2"}), "reply 0");
  EXPECT_TRUE(logged("Step localhost.1.2 is completed or removed"));
  EXPECT_EQ(command("nobody", "prio", {"--value", "9", "--steps", "localhost.7.0", "--jobs", "localhost.8"}),
            "reply -1");
  EXPECT_TRUE(logged("Job localhost.8 does not exist"));

  // A record that names another user than the credential's is refused without an answer.
  EXPECT_EQ(command("daemon", "prio", {"--name", "nobody", "--value", "9", "--steps", "localhost.1.0"}), "no reply");
  EXPECT_TRUE(logged("Error found processing Prio command"));
  EXPECT_EQ(count_of(log(), "Changed priority of step localhost.1.2"), 0);
  EXPECT_EQ(count_of(log(), "to 9\n"), 0);
  EXPECT_EQ(daemon_.wait(0), -1) << "the daemon keeps serving";
}

TEST_F(StepCommandsWorld, RemoveTerminatesTheSelectedSteps) {
  jobs("3 0:0 1:0 user=nobody;4 0:0 user=nobody;5 0:0 user=daemon;6 0:0 interactive user=nobody;7 0:" + running() +
       " interactive user=nobody;8 0:0 1:0 user=daemon;13 0:0 1:0 interactive user=nobody");
  ASSERT_TRUE(logged("Adding new step localhost.13.1"));

  EXPECT_EQ(command("nobody", "remove", {"--steps", "localhost.3.0"}), "reply 0");
  EXPECT_TRUE(became("localhost.3.0", "Remove Pending")) << everything();
  EXPECT_TRUE(logged("Removed step localhost.3.0 by user nobody"));
  EXPECT_TRUE(ordered("code 133 \"localhost.3.0\" \"nobody\" 0")) << orders();
  EXPECT_EQ(command("nobody", "remove", {"--steps", "localhost.3.0"}), "reply 0");
  EXPECT_TRUE(logged("Step localhost.3.0 is completed or removed"));
  // The schedd reports the removal.
  EXPECT_EQ(report("8", "localhost.3.0"), "answer 1");
  EXPECT_TRUE(logged("Remove Pending(cur)->Removed(new)"));
  EXPECT_EQ(report("8", "localhost.3.0"), "answer 1");
  EXPECT_TRUE(logged("Removed(cur)->Canceled(new)"));

  // One refused step answers -1 and the owner's step is still removed.
  EXPECT_EQ(command("nobody", "remove", {"--steps", "localhost.5.0,localhost.3.1"}), "reply -1");
  EXPECT_TRUE(logged("User nobody cannot remove step localhost.5.0"));
  EXPECT_TRUE(became("localhost.3.1", "Remove Pending"));

  // Jobs and hosts: only jobs from the listed hosts; nothing examined answers -1.
  EXPECT_EQ(command("nobody", "remove", {"--jobs", "localhost.4", "--hosts", "nohost.invalid"}), "reply -1");
  EXPECT_EQ(command("nobody", "remove", {"--jobs", "localhost.4", "--hosts", "nohost.invalid,localhost"}), "reply 0");
  EXPECT_TRUE(logged("Removed step localhost.4.0 by user nobody"));
  EXPECT_EQ(count_of(log(), "Removed step localhost.4.0"), 1);

  // Under the external scheduler the idle step of an interactive job is not run; a running one
  // takes the ordinary road.
  EXPECT_EQ(command("nobody", "remove", {"--steps", "localhost.6.0"}), "reply 0");
  EXPECT_TRUE(ordered("code 65 \"localhost.6.0\" \"The job step was canceled by the external scheduler at: "))
      << orders();
  EXPECT_TRUE(became("localhost.6.0", "Not Run")) << everything();
  EXPECT_EQ(command("nobody", "remove", {"--steps", "localhost.7.0"}), "reply 0");
  EXPECT_TRUE(ordered("code 133 \"localhost.7.0\" \"nobody\" 0")) << orders();
  EXPECT_EQ(count_of(orders(), "code 133 \"localhost.6.0\""), 0);
  EXPECT_EQ(count_of(orders(), "code 65 \"localhost.7.0\""), 0);
  // Only the first selected step takes that road; the others are left as they are.
  EXPECT_EQ(command("nobody", "remove", {"--steps", "localhost.13.0,localhost.13.1"}), "reply 0");
  EXPECT_TRUE(ordered("code 65 \"localhost.13.0\"")) << orders();
  EXPECT_TRUE(became("localhost.13.0", "Not Run"));
  EXPECT_EQ(count_of(log(), "localhost.13.1 state change"), 0);
  EXPECT_EQ(command("nobody", "remove", {"--steps", "localhost.13.1"}), "reply 0");
  EXPECT_TRUE(became("localhost.13.1", "Not Run"));

  // No list: no answer. A host list alone selects every step of that schedd (an administrator's).
  EXPECT_EQ(command("nobody", "remove", {}), "no reply");
  EXPECT_TRUE(logged("Unknown remove command type."));
  EXPECT_EQ(command("bin", "remove", {"--hosts", "localhost"}), "reply 0");
  EXPECT_TRUE(logged("Removed step localhost.8.0 by user bin"));
  EXPECT_TRUE(logged("Removed step localhost.8.1 by user bin"));
  EXPECT_TRUE(logged("Removed step localhost.5.0 by user bin"));
  EXPECT_EQ(daemon_.wait(0), -1) << "the daemon keeps serving";
}

TEST_F(StepCommandsWorld, HoldAndReleaseFollowTheFlagTable) {
  jobs("9 0:0 1:0 2:0 3:0 4:" + running() + " 5:0:flags=2 6:0 7:0 user=nobody;10 0:0 user=daemon");
  ASSERT_TRUE(logged("Adding new step localhost.10.0"));
  auto expect_sent_bits = [&](const std::string& id, unsigned int word) {
    EXPECT_EQ(word & ~kSentFlags, 0u) << id;
  };

  // User hold by the owner, then again: nothing is sent the second time.
  EXPECT_EQ(command("nobody", "hold", {"--type", "0", "--steps", "localhost.9.0"}), "reply 0");
  ASSERT_TRUE(flag_orders_reach("localhost.9.0", 1)) << everything();
  EXPECT_NE(flag_orders("localhost.9.0")[0] & 0x10u, 0u);
  expect_sent_bits("localhost.9.0", flag_orders("localhost.9.0")[0]);
  EXPECT_EQ(command("nobody", "hold", {"--type", "0", "--steps", "localhost.9.0"}), "reply 0");
  EXPECT_TRUE(logged("Step localhost.9.0 already on user hold"));
  // Release: the bit goes; the schedd queue is in order, so the second hold sent nothing.
  EXPECT_EQ(command("nobody", "hold", {"--type", "2", "--steps", "localhost.9.0"}), "reply 0");
  ASSERT_TRUE(flag_orders_reach("localhost.9.0", 2)) << everything();
  EXPECT_EQ(flag_orders("localhost.9.0").size(), 2u);
  EXPECT_EQ(flag_orders("localhost.9.0")[1] & 0x10u, 0u);
  EXPECT_TRUE(settled_in("localhost.9.0", "Idle"));

  // A running step gets the bit at once.
  EXPECT_EQ(command("nobody", "hold", {"--type", "0", "--steps", "localhost.9.4"}), "reply 0");
  EXPECT_TRUE(logged("Step localhost.9.4 will be held when next idle"));
  ASSERT_TRUE(flag_orders_reach("localhost.9.4", 1)) << everything();
  EXPECT_NE(flag_orders("localhost.9.4")[0] & 0x10u, 0u);

  // System hold: refused without an answer to a user, set by an administrator.
  EXPECT_EQ(command("nobody", "hold", {"--type", "1", "--steps", "localhost.9.1"}), "no reply");
  EXPECT_TRUE(logged("User nobody cannot place steps in system hold"));
  EXPECT_EQ(command("bin", "hold", {"--type", "1", "--steps", "localhost.9.1"}), "reply 0");
  ASSERT_TRUE(flag_orders_reach("localhost.9.1", 1)) << everything();
  EXPECT_EQ(flag_orders("localhost.9.1")[0] & 0x18u, 0x8u);
  EXPECT_EQ(command("nobody", "hold", {"--type", "2", "--steps", "localhost.9.1"}), "reply 0");
  EXPECT_TRUE(logged("User nobody cannot release step localhost.9.1 from system hold"));

  // An administrator's release clears the system hold first, then the user hold.
  EXPECT_EQ(command("nobody", "hold", {"--type", "0", "--steps", "localhost.9.2"}), "reply 0");
  EXPECT_EQ(command("bin", "hold", {"--type", "1", "--steps", "localhost.9.2"}), "reply 0");
  EXPECT_EQ(command("bin", "hold", {"--type", "2", "--steps", "localhost.9.2"}), "reply 0");
  ASSERT_TRUE(flag_orders_reach("localhost.9.2", 3)) << everything();
  EXPECT_EQ(flag_orders("localhost.9.2")[2] & 0x1Au, 0x10u);
  EXPECT_EQ(command("bin", "hold", {"--type", "2", "--steps", "localhost.9.2"}), "reply 0");
  ASSERT_TRUE(flag_orders_reach("localhost.9.2", 4)) << everything();
  EXPECT_EQ(flag_orders("localhost.9.2")[3] & 0x1Au, 0u);
  EXPECT_TRUE(settled_in("localhost.9.2", "Idle")) << last_state_change("localhost.9.2");

  // A user's release of a step without a hold: both refusals.
  EXPECT_EQ(command("nobody", "hold", {"--type", "2", "--steps", "localhost.9.3"}), "reply 0");
  EXPECT_TRUE(logged("Step localhost.9.3 not on hold"));
  EXPECT_TRUE(logged("User nobody cannot release step localhost.9.3 from system hold"));

  // The move mark: origin 2 counts only under a daemon's credential.
  EXPECT_EQ(command("nobody", "hold", {"--type", "3", "--origin", "2", "--steps", "localhost.9.5"}), "reply 0");
  EXPECT_TRUE(logged("User nobody cannot release step localhost.9.5 from system hold"));
  EXPECT_EQ(command("", "hold", {"--type", "3", "--origin", "2", "--steps", "localhost.9.5"}), "reply 0");
  ASSERT_TRUE(flag_orders_reach("localhost.9.5", 1)) << everything();
  EXPECT_EQ(flag_orders("localhost.9.5").size(), 1u);
  EXPECT_EQ(flag_orders("localhost.9.5")[0] & 0x1Au, 0u);
  // Nor does it waive a user's permission test on another user's step.
  EXPECT_EQ(command("nobody", "hold", {"--type", "0", "--origin", "2", "--steps", "localhost.10.0"}), "reply -1");
  EXPECT_TRUE(logged("User nobody cannot hold or release step localhost.10.0"));

  // Another user's step: refused, answered -1, nothing sent; beside one of the owner's, in
  // either order, the owner's step is still held.
  EXPECT_EQ(command("nobody", "hold", {"--type", "0", "--steps", "localhost.10.0"}), "reply -1");
  EXPECT_TRUE(logged("User nobody cannot hold or release step localhost.10.0", 2));
  EXPECT_EQ(command("nobody", "hold", {"--type", "0", "--steps", "localhost.10.0,localhost.9.6"}), "reply -1");
  EXPECT_EQ(command("nobody", "hold", {"--type", "0", "--steps", "localhost.9.7,localhost.10.0"}), "reply -1");
  ASSERT_TRUE(flag_orders_reach("localhost.9.6", 1)) << everything();
  ASSERT_TRUE(flag_orders_reach("localhost.9.7", 1)) << everything();
  EXPECT_EQ(flag_orders("localhost.10.0").size(), 0u);

  // Unknown type, no list: no answer.
  EXPECT_EQ(command("nobody", "hold", {"--type", "4", "--steps", "localhost.9.0"}), "no reply");
  EXPECT_EQ(command("nobody", "hold", {"--type", "0"}), "no reply");
  EXPECT_TRUE(logged("Unknown hold command type", 2));
  EXPECT_EQ(daemon_.wait(0), -1) << "the daemon keeps serving";
}

// Priority and hold ask for a pass from their destructors: with a long interval the loop wakes
// at once after the command.
TEST_F(LongIntervalWorld, PriorityAndHoldWakeTheNegotiationLoop) {
  jobs("11 0:0 1:0 user=nobody");
  ASSERT_TRUE(logged("Adding new step localhost.11.1"));
  auto woken_after = [&](const std::string& mark) {
    return eventually([&] {
      std::string text = log();
      size_t at = text.rfind(mark);
      if (at == std::string::npos) return false;
      at = text.find("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE", at);
      return at != std::string::npos && text.find("Dispatching.", at) != std::string::npos;
    });
  };
  EXPECT_EQ(command("nobody", "prio", {"--value", "30", "--steps", "localhost.11.0"}), "reply 0");
  EXPECT_TRUE(woken_after("Changed priority of step localhost.11.0 to 30")) << everything();
  EXPECT_EQ(command("nobody", "hold", {"--type", "0", "--steps", "localhost.11.1"}), "reply 0");
  ASSERT_TRUE(flag_orders_reach("localhost.11.1", 1)) << everything();
  EXPECT_TRUE(woken_after("dequeue_step localhost.11.1.")) << everything();
}

// Under the default scheduler a held step is passed over until it is released.
TEST_F(DefaultSchedulerWorld, AHeldStepIsPlacedOnlyAfterItsRelease) {
  jobs("12 0:0:class=small user=nobody");
  ASSERT_TRUE(logged("Adding new step localhost.12.0"));
  EXPECT_EQ(command("nobody", "hold", {"--type", "0", "--steps", "localhost.12.0"}), "reply 0");
  ASSERT_TRUE(flag_orders_reach("localhost.12.0", 1)) << everything();

  // The machine comes up: the pass that looks at it places nothing.
  ASSERT_EQ(send("COLLECTOR_STREAM_PORT", host,
                 {"--as-startd", "--code", "20", "--machine", "cpus=1,state=Idle,configtime=100,load=0.0"}),
            "exit 0 ");
  const std::string looked = "Looking for step to run on machine " + host;
  ASSERT_TRUE(logged(looked));
  ASSERT_TRUE(eventually([&] {
    std::string text = log();
    return text.find("Do_negotiations time = ", text.find(looked)) != std::string::npos;
  })) << everything();
  const std::string assigned = "Machine " + host + " assigned to step localhost.12.0";
  EXPECT_EQ(count_of(log(), assigned), 0);

  EXPECT_EQ(command("nobody", "hold", {"--type", "2", "--steps", "localhost.12.0"}), "reply 0");
  EXPECT_TRUE(logged(assigned));
}

TEST_F(ZeroIntervalWorld, RunSchedulerPostsOnePassForAnAdministrator) {
  const char kFn[] = "virtual void RunSchedulerInboundTransaction::do_command()";
  EXPECT_EQ(count_of(log(), "Dispatching."), 0);
  EXPECT_EQ(command("bin", "runscheduler", {}), "reply 0");
  EXPECT_TRUE(logged(std::string(kFn) + ": Posting event to do negotiation."));
  EXPECT_TRUE(logged("Dispatching."));

  EXPECT_EQ(command("nobody", "runscheduler", {}), "reply -7");
  EXPECT_TRUE(logged(std::string(kFn) + ": nobody has no permissions to issue RunScheduler command"));
  // A record that names another user than the credential's.
  EXPECT_EQ(command("bin", "runscheduler", {"--name", "root"}), "reply -7");
  EXPECT_TRUE(logged(std::string(kFn) + ": Error found processing RunSchedulerCommand."));
  EXPECT_EQ(count_of(log(), "Posting event to do negotiation."), 1);
  EXPECT_EQ(count_of(log(), "Dispatching."), 1) << everything();
}

TEST_F(StepCommandsWorld, RunSchedulerNeedsAZeroInterval) {
  EXPECT_EQ(command("bin", "runscheduler", {}), "reply -4");
  EXPECT_TRUE(logged("virtual void RunSchedulerInboundTransaction::do_command(): Negotiator interval must be zero to "
                     "issue RunScheduler command"));
  EXPECT_EQ(command("nobody", "runscheduler", {}), "reply -7");
  EXPECT_EQ(count_of(log(), "Posting event to do negotiation."), 0);
}

// The owner changes an idle step's account: answered 0 and forwarded to the schedd as the record
// the user sent; a running step, an unknown step and a record naming another user are refused.
TEST_F(StepCommandsWorld, ModifyAnswersAfterTheChangeAndForwardsIt) {
  jobs("1 0:0 user=nobody;2 0:" + running() + ":wall=3600:softwall=3000 user=nobody");
  ASSERT_TRUE(logged("Adding new step localhost.2.0"));

  EXPECT_EQ(command("nobody", "modify", {"--type", "5", "--string", "acct7", "--steps", "localhost.1.0"}), "reply 0");
  EXPECT_TRUE(logged("Modify ACCOUNT_NO to be acct7"));
  EXPECT_TRUE(ordered("flag 32000023 code 35 modify types [0x5] value \"acct7\" steps [\"localhost.1.0\"]"))
      << orders();
  // A class change: the job query by class finds the step in its new class.
  EXPECT_EQ(command("nobody", "modify", {"--type", "4", "--string", "large", "--steps", "localhost.1.0"}), "reply 0");
  std::string why;
  run_tool({QM_CM_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port", keywords_["NEGOTIATOR_STREAM_PORT"],
            "--as-user", "nobody", "--query", "--code", "31", "--flags", "0x20", "--class", "large"},
           "query", why);
  EXPECT_EQ(ScratchDir::read(dir_.file("query.out")), "job localhost.1 localhost.1.0\nend 0\n") << why;
  EXPECT_EQ(command("nobody", "modify", {"--type", "5", "--string", "x", "--steps", "localhost.2.0"}),
            "reply -1 codes [-12] strings [\"localhost.2.0\"]");
  EXPECT_EQ(command("nobody", "modify", {"--type", "5", "--string", "x", "--steps", "localhost.9.0"}),
            "reply -1 codes [-15] strings [\"localhost.9.0\"]");
  EXPECT_TRUE(logged("Step localhost.9.0 does not exist"));
  EXPECT_EQ(command("nobody", "modify", {"--type", "7", "--value", "500", "--steps", "localhost.2.0"}),
            "reply -1 codes [-13] strings [\"localhost.2.0\"]");
  for (const char* type : {"13", "-1"}) {
    EXPECT_EQ(command("nobody", "modify", {"--type", type, "--value", "1", "--steps", "localhost.1.0"}), "no reply");
  }
  EXPECT_TRUE(logged("Unknown modify command type", 2));
  // The requester is the credential's user, never the name the record carries.
  EXPECT_EQ(command("daemon", "modify",
                    {"--name", "nobody", "--type", "5", "--string", "y", "--steps", "localhost.1.0"}),
            "no reply");
  EXPECT_TRUE(logged("Error found processing Modify command"));

  // An administrator prolongs the running step's limits. Its soft limit ran out long ago (the
  // dispatch time lies in the past), so only the hard ones grow; under the external scheduler the
  // word says that no wall-clock queue was touched.
  EXPECT_EQ(command("bin", "modify", {"--type", "3", "--value", "10", "--steps", "localhost.2.0"}), "reply 0");
  EXPECT_TRUE(logged("Current Hard Wall Clock Limit: old:  3600 sec. new: 4200 sec."));
  EXPECT_TRUE(logged("Soft Wall Clock Limit is already expired for step localhost.2.0."));
  EXPECT_TRUE(ordered("flag 32000023 code 35 modify types [0x11003] value 10 steps [\"localhost.2.0\"]"))
      << orders();
  EXPECT_EQ(command("bin", "modify", {"--type", "3", "--value", "0", "--steps", "localhost.2.0"}),
            "reply -1 codes [-27] strings [\"localhost.2.0\"]");
  EXPECT_EQ(count_of(orders(), " code 35 "), 3) << orders();
  EXPECT_EQ(daemon_.wait(0), -1) << "the daemon keeps serving";
}


TEST_F(StepCommandsWorld, FavourUserMarksTheRecordOnceAndNeedsAnAdministrator) {
  jobs("14 0:0 1:0 user=nobody");
  ASSERT_TRUE(logged("Adding new step localhost.14.1"));
  EXPECT_EQ(command("bin", "favoruser", {"--users", "nobody"}), "reply 0");
  EXPECT_TRUE(logged("Ordered user nobody"));
  EXPECT_TRUE(logged("Ordering user nobody; dequeuing step localhost.14.1"));
  EXPECT_EQ(command("bin", "favoruser", {"--users", "nobody"}), "reply 0");
  EXPECT_TRUE(logged("User nobody already ordered"));
  EXPECT_EQ(count_of(log(), "Ordering user nobody; dequeuing step localhost.14.0"), 1);
  EXPECT_EQ(command("bin", "favoruser", {"--type", "1", "--users", "nobody"}), "reply 0");
  EXPECT_TRUE(logged("Unordered user nobody"));
  EXPECT_EQ(command("bin", "favoruser", {"--type", "1", "--users", "nobody"}), "reply 0");
  EXPECT_TRUE(logged("User nobody not ordered"));
  // A user without steps yet gets a record, marked.
  EXPECT_EQ(command("bin", "favoruser", {"--users", "daemon"}), "reply 0");
  EXPECT_TRUE(logged("Ordered user daemon"));

  EXPECT_EQ(command("nobody", "favoruser", {"--users", "nobody"}), "reply -1");
  EXPECT_TRUE(logged("Quarrymill administrator must issue ORDER_USER command"));
  // A request that cannot be carried out is not answered as a success.
  EXPECT_EQ(command("bin", "favoruser", {"--type", "2", "--users", "nobody"}), "no reply");
  EXPECT_TRUE(logged("Unknown order user command flag"));
  EXPECT_EQ(command("bin", "favoruser", {}), "no reply");
  EXPECT_TRUE(logged("No users in the userlist"));
  EXPECT_EQ(count_of(log(), "Ordered user nobody"), 1);
  // Nothing goes to the schedd.
  EXPECT_EQ(flag_orders("localhost.14.0").size(), 0u);
  EXPECT_EQ(daemon_.wait(0), -1) << "the daemon keeps serving";
}

TEST_F(StepCommandsWorld, FavourJobSetsTheBitAndSendsTheFlags) {
  jobs("15 0:0 1:0 2:8 user=nobody;16 0:0 user=daemon");
  ASSERT_TRUE(logged("Adding new step localhost.16.0"));
  EXPECT_EQ(command("bin", "favorjob", {"--steps", "localhost.15.1"}), "reply 0");
  EXPECT_TRUE(logged("Ordered step localhost.15.1"));
  ASSERT_TRUE(flag_orders_reach("localhost.15.1", 1)) << everything();
  EXPECT_NE(flag_orders("localhost.15.1")[0] & 0x4u, 0u);
  EXPECT_EQ(command("bin", "favorjob", {"--steps", "localhost.15.1"}), "reply 0");
  EXPECT_TRUE(logged("Step localhost.15.1 already ordered"));
  EXPECT_EQ(command("bin", "favorjob", {"--type", "1", "--steps", "localhost.15.1"}), "reply 0");
  ASSERT_TRUE(flag_orders_reach("localhost.15.1", 2)) << everything();
  EXPECT_EQ(flag_orders("localhost.15.1").size(), 2u);
  EXPECT_EQ(flag_orders("localhost.15.1")[1] & 0x4u, 0u);
  EXPECT_TRUE(logged("Unordered step localhost.15.1"));
  EXPECT_EQ(command("bin", "favorjob", {"--type", "1", "--steps", "localhost.15.1"}), "reply 0");
  EXPECT_TRUE(logged("Step localhost.15.1 not ordered"));

  // A job and a step of another job: both change; the Completed step is left alone.
  EXPECT_EQ(command("bin", "favorjob", {"--jobs", "localhost.15", "--steps", "localhost.16.0"}), "reply 0");
  EXPECT_TRUE(logged("Ordered step localhost.15.0"));
  EXPECT_TRUE(logged("Ordered step localhost.16.0"));
  EXPECT_TRUE(logged("Step localhost.15.2 is completed or removed"));
  EXPECT_EQ(flag_orders("localhost.15.2").size(), 0u);

  EXPECT_EQ(command("nobody", "favorjob", {"--steps", "localhost.15.1"}), "reply -1");
  EXPECT_TRUE(logged("Quarrymill administrator must issue ORDER_JOB command"));
  EXPECT_EQ(command("bin", "favorjob", {"--type", "5", "--steps", "localhost.15.1"}), "no reply");
  EXPECT_TRUE(logged("Unknown order step command flag"));
  // Neither list: answered, nothing changes.
  EXPECT_EQ(command("bin", "favorjob", {}), "reply 0");
  EXPECT_EQ(count_of(log(), "Ordered step localhost.15.1"), 2);
  EXPECT_EQ(daemon_.wait(0), -1) << "the daemon keeps serving";
}

// Under the default scheduler a favoured step is placed before an older one of the same user.
TEST_F(DefaultSchedulerWorld, AFavouredStepStartsFirst) {
  jobs("17 0:0:class=small user=nobody");
  ASSERT_TRUE(logged("Adding new step localhost.17.0"));
  ASSERT_EQ(send("COLLECTOR_STREAM_PORT", host,
                 {"--as-startd", "--code", "20", "--machine", "cpus=1,state=Idle,configtime=100,load=0.0"}),
            "exit 0 ");
  ASSERT_TRUE(logged("Machine " + host + " assigned to step localhost.17.0")) << everything();
  jobs("18 0:0:class=small 1:0:class=small user=nobody");
  ASSERT_TRUE(logged("Adding new step localhost.18.1"));
  EXPECT_EQ(command("bin", "favorjob", {"--steps", "localhost.18.1"}), "reply 0");
  ASSERT_TRUE(flag_orders_reach("localhost.18.1", 1)) << everything();
  EXPECT_NE(flag_orders("localhost.18.1")[0] & 0x4u, 0u);

  // The initiator frees: the favoured step is the one placed.
  EXPECT_EQ(command("bin", "remove", {"--steps", "localhost.17.0"}), "reply 0");
  EXPECT_EQ(report("8", "localhost.17.0"), "answer 1");
  EXPECT_TRUE(logged("Machine " + host + " assigned to step localhost.18.1")) << everything();
  EXPECT_EQ(count_of(log(), "assigned to step localhost.18.0"), 0);
}

TEST_F(StepCommandsWorld, PreemptSuspendsVacatesRemovesAndHolds) {
  const std::string run = running();
  jobs("19 0:" + run + " 1:" + run + " 2:" + run + " 3:" + run + " 4:" + run + " 5:0 user=nobody;20 0:" + run +
       " interactive user=nobody;21 0:" + run + " user=daemon");
  ASSERT_TRUE(logged("Adding new step localhost.21.0"));

  // Suspend on a user's behalf: the schedd gets 95 with an empty preempting id.
  EXPECT_EQ(command("bin", "preempt", {"--type", "0", "--value", "0", "--steps", "localhost.19.0"}), "reply 0");
  EXPECT_TRUE(ordered("code 95 \"localhost.19.0\" \"\"")) << orders();
  EXPECT_TRUE(became("localhost.19.0", "Preempt Pending"));
  EXPECT_TRUE(logged("Step localhost.19.0 preempted by method suspend by user bin"));
  EXPECT_EQ(report("98", "localhost.19.0"), "answer 1");
  EXPECT_TRUE(became("localhost.19.0", "Preempted"));
  // Resume of a running step: nothing; of the preempted one: it goes to the system-preempted queue.
  EXPECT_EQ(command("bin", "preempt", {"--type", "1", "--steps", "localhost.19.1"}), "reply 0");
  EXPECT_TRUE(logged("Step localhost.19.1 found not preempted by Resume command."));
  EXPECT_EQ(command("bin", "preempt", {"--type", "1", "--steps", "localhost.19.0"}), "reply 0");
  EXPECT_TRUE(logged("Step localhost.19.0 resumed by user bin"));
  EXPECT_TRUE(logged("enqueue_systempreempted:  systempreemptedpath count is"));

  // Vacate, remove, system and user hold: the terminate order with the method's code.
  EXPECT_EQ(command("bin", "preempt", {"--value", "1", "--steps", "localhost.19.1"}), "reply 0");
  EXPECT_TRUE(ordered("code 133 \"localhost.19.1\" \"bin\" 1")) << orders();
  EXPECT_TRUE(became("localhost.19.1", "Vacate Pending"));
  EXPECT_EQ(command("bin", "preempt", {"--value", "2", "--steps", "localhost.19.2"}), "reply 0");
  EXPECT_TRUE(ordered("code 133 \"localhost.19.2\" \"bin\" 0")) << orders();
  EXPECT_TRUE(became("localhost.19.2", "Remove Pending"));
  EXPECT_EQ(command("bin", "preempt", {"--value", "3", "--steps", "localhost.19.3"}), "reply 0");
  EXPECT_TRUE(ordered("code 133 \"localhost.19.3\" \"bin\" 3")) << orders();
  EXPECT_EQ(command("bin", "preempt", {"--value", "4", "--steps", "localhost.19.4"}), "reply 0");
  EXPECT_TRUE(ordered("code 133 \"localhost.19.4\" \"bin\" 2")) << orders();
  EXPECT_TRUE(became("localhost.19.4", "Vacate Pending"));
  // An interactive step is removed instead of vacated.
  EXPECT_EQ(command("bin", "preempt", {"--value", "1", "--jobs", "localhost.20"}), "reply 0");
  EXPECT_TRUE(logged("Interactive step localhost.20.0 can not be preempted by a vacate method, the step will be "
                     "removed."));
  EXPECT_TRUE(ordered("code 133 \"localhost.20.0\" \"bin\" 0")) << orders();
  // An idle step is not preempted.
  EXPECT_EQ(command("bin", "preempt", {"--steps", "localhost.19.5"}), "reply 0");
  EXPECT_TRUE(logged("Step localhost.19.5 found not running, pending, resume pending, system preempted, or starting "
                     "by Preempt command, so cannot preempt this step."));

  // A single step name: the other lists do not count.
  EXPECT_EQ(command("bin", "preempt", {"--string", "localhost.21.0", "--users", "nobody", "--jobs", "localhost.19"}),
            "reply 0");
  EXPECT_TRUE(ordered("code 95 \"localhost.21.0\" \"\"")) << orders();
  EXPECT_EQ(count_of(orders(), "code 95 \"localhost.19.5\""), 0);

  // Not an administrator; no list (no answer).
  EXPECT_EQ(command("nobody", "preempt", {"--steps", "localhost.19.5"}), "reply -1");
  EXPECT_TRUE(logged("Quarrymill administrator must issue PREEMPT command"));
  EXPECT_EQ(command("bin", "preempt", {}), "no reply");
  EXPECT_TRUE(logged("Unknown preempt command type."));
  EXPECT_EQ(daemon_.wait(0), -1) << "the daemon keeps serving";
}

// A preemption on the system's behalf, then one on a user's of the same preempted step: no order,
// only the queue changes.
TEST_F(StepCommandsWorld, AUserPreemptionOfASystemPreemptedStepSendsNothing) {
  jobs("22 0:" + running() + " user=nobody");
  ASSERT_TRUE(logged("Adding new step localhost.22.0"));
  EXPECT_EQ(command("bin", "preempt", {"--type", "2", "--steps", "localhost.22.0"}), "reply 0");
  EXPECT_TRUE(ordered("code 95 \"localhost.22.0\" \"Quarrymill\"")) << orders();
  EXPECT_EQ(report("98", "localhost.22.0"), "answer 1");
  EXPECT_TRUE(became("localhost.22.0", "Preempted"));
  EXPECT_TRUE(logged("enqueue_systempreempted:  systempreemptedpath count is 0."));
  EXPECT_EQ(command("bin", "preempt", {"--type", "0", "--steps", "localhost.22.0"}), "reply 0");
  EXPECT_TRUE(logged("enqueue_userpreempted:  userpreemptedpath count is 0."));
  EXPECT_EQ(count_of(orders(), "code 95 \"localhost.22.0\""), 1) << orders();
}

TEST_F(StepCommandsWorld, MoveMarksIdleJobsAndRefusesTheOthersWithTheirText) {
  jobs("23 0:0 1:0 user=nobody;24 0:0 1:" + running() + " user=nobody;25 0:0 interactive user=nobody");
  ASSERT_TRUE(logged("Adding new step localhost.25.0"));

  EXPECT_EQ(command("bin", "move", {"--jobs", "localhost.23", "--string", "east"}), "reply 0 text \"\"");
  EXPECT_TRUE(logged("User bin requested to move job localhost.23 to cluster east"));
  EXPECT_TRUE(ordered("flag 3200008f code 143 body")) << orders();
  EXPECT_TRUE(settled_in("localhost.23.0", "Hold"));
  EXPECT_TRUE(settled_in("localhost.23.1", "Hold"));
  EXPECT_EQ(command("bin", "move", {"--jobs", "localhost.23", "--string", "east"}),
            "reply -32 text \"qmmovejob: 4071-388 Cannot move job localhost.23 because the job is already in the "
            "process of being moved.\"");
  EXPECT_EQ(command("bin", "move", {"--jobs", "localhost.24", "--string", "east"}),
            "reply -32 text \"qmmovejob: 4071-383 Cannot move job localhost.24 because step localhost.24.1 is not in "
            "an idle state, current state is Running.\"");
  EXPECT_EQ(command("bin", "move", {"--jobs", "localhost.25", "--string", "east"}),
            "reply -1 text \"qmmovejob: 4071-385 Cannot move job localhost.25 because interactive jobs cannot be "
            "moved.\"");
  EXPECT_EQ(command("bin", "move", {"--jobs", "localhost.99", "--string", "east"}), "reply -2 text \"\"");
  EXPECT_TRUE(logged("Job localhost.99 does not exist."));
  EXPECT_EQ(command("nobody", "move", {"--jobs", "localhost.24", "--string", "east"}), "reply -1 text \"\"");
  EXPECT_TRUE(logged("Quarrymill administrator must issue MoveJob command"));
  EXPECT_EQ(count_of(orders(), "code 143 "), 1) << orders();
  EXPECT_EQ(count_of(log(), "localhost.24.0 state change"), 0);

  // The schedd gives the job back (a release of the move mark on the system's behalf).
  EXPECT_EQ(command("", "hold", {"--type", "3", "--origin", "2", "--jobs", "localhost.23"}), "reply 0");
  EXPECT_TRUE(settled_in("localhost.23.0", "Idle"));
  EXPECT_TRUE(settled_in("localhost.23.1", "Idle"));

  // A schedd that cannot be reached while it is marked up: four sends, then the steps come back
  // to their queues without the mark.
  ASSERT_TRUE(flag_orders_reach("localhost.23.1", 1)) << everything();
  schedd_.stop(SIGKILL, 5000);
  EXPECT_EQ(command("bin", "move", {"--jobs", "localhost.23", "--string", "west"}), "reply 0 text \"\"");
  EXPECT_TRUE(logged("Job localhost.23 cannot be moved, cannot connect to the schedd on localhost.")) << everything();
  EXPECT_EQ(count_of(log(), "Failed to send MoveJobCmd to Schedd on localhost, will retry."), 3);
  EXPECT_TRUE(logged("Retry count = 3."));
  EXPECT_TRUE(settled_in("localhost.23.0", "Idle"));
  EXPECT_TRUE(settled_in("localhost.23.1", "Idle"));
  EXPECT_EQ(daemon_.wait(0), -1) << "the daemon keeps serving";
}

// Clean machine: only an administrator's request marks the machine down; the step's schedd gets one
// notice naming the machine once, however often it was named.
TEST_F(DefaultSchedulerWorld, CleanMachineMarksItDownAndTellsTheStepsSchedd) {
  ASSERT_EQ(send("COLLECTOR_STREAM_PORT", host,
                 {"--as-startd", "--code", "20", "--machine", "cpus=1,state=Idle,configtime=100,load=0.0"}),
            "exit 0 ");
  ASSERT_TRUE(logged("Looking for step to run on machine " + host));
  jobs("27 0:3:dispatch=" + std::to_string(kDispatch) + ":machines=" + host + " user=nobody");
  ASSERT_TRUE(logged("Adding new step localhost.27.0"));

  EXPECT_EQ(command("nobody", "cleanmach", {"--hosts", host}), "sent");
  EXPECT_TRUE(logged("CleanMachCommand: user nobody is not a Quarrymill administrator; no machine is marked down"));
  EXPECT_EQ(count_of(log(), "Startd on machine " + host + " is down"), 0);

  EXPECT_EQ(command("bin", "cleanmach", {"--hosts", host + "," + host + ",nohost.invalid"}), "sent");
  EXPECT_TRUE(logged("Got CleanMach command", 2));
  EXPECT_TRUE(logged("Machine nohost.invalid not found"));
  EXPECT_TRUE(logged("Startd on machine " + host + " is down"));
  EXPECT_TRUE(logged("Queued MachineDownCommand for step localhost.27.0 to localhost"));
  EXPECT_TRUE(ordered("code 2 \"localhost.27.0\" [\"" + host + "\"]")) << orders();
  EXPECT_EQ(count_of(orders(), " code 2 "), 1) << orders();
  EXPECT_EQ(daemon_.wait(0), -1) << "the daemon keeps serving";
}

}  // namespace
