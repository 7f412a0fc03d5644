// The schedd's link to the real central manager, process against process: its start (22, the 25
// and 118 that follow, 19), its record not touching what the start daemon reports, the orders of
// the central manager's step commands (remove, hold, priority) stored in the spool, a move given
// back, the
// resynchronisation after either daemon was killed, the master's drain switch and the shutdown
// report; and the frame's refusal of an ordinary user's orders.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "ScheddRunWorld.h"
#include "qm/Job.h"
#include "qm/JobQueue.h"
#include "qm/Step.h"

#include <fcntl.h>

namespace {

using schedd_run::exit_code;
using schedd_run::full_host;

class CentralManagerLinkTest : public ScheddRunWorld {
 protected:
  // The output of one run of a test program, or "exit <status> <stderr>" when it printed nothing.
  std::string run_program(std::vector<std::string> argv, const std::string& name) {
    std::string why;
    int status = run_tool(argv, name, why);
    if (!why.empty()) return "not started: " + why;
    return printed_or_exit(name, status);
  }

  // A one-step job submitted through the library's exchange (200).
  std::string submit() {
    return run_program({QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                        keywords_["SCHEDD_STREAM_PORT"], "--submit"},
                       "submit");
  }

  // The central manager's machine query (32), a line per machine.
  std::string machine_query() {
    return run_program({QM_CM_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                        keywords_["NEGOTIATOR_STREAM_PORT"], "--query", "--code", "32", "--flags", "0x1",
                        "--reply", "machines"},
                       "machines");
  }

  // An order of the local master (no answer) to the schedd.
  std::string master_order(const std::string& code) {
    return send_to_schedd("", {"--code", code, "--no-reply"});
  }

  // The job of the number as the spool holds it (the schedd must not run): its first step's
  // flags and user priority, or a note that it is not there.
  std::string stored_step(int number) {
    JobQueue queue(spool_file("job_queue").c_str(), O_RDONLY, 0600);
    Job* job = queue.fetch(number);
    if (job == nullptr) return "no job";
    UiListCursor cursor = nullptr;
    Step* step = job->steps() != nullptr ? job->steps()->first(cursor) : nullptr;
    std::string text = step == nullptr ? "no step"
                                       : "flags=" + std::to_string(step->flags) +
                                             " priority=" + std::to_string(step->user_priority) +
                                             " state=" + std::to_string(step->state);
    job->rel_ref(nullptr);
    return text;
  }

  std::string host_ = full_host();
  std::string job1_ = host_ + ".1";
  std::string step1_ = host_ + ".1.0";
};

TEST_F(CentralManagerLinkTest, StartsWithAResetAnswersTheResyncAndReportsItsShutdown) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(logged("Got ScheddReset command from " + host_));
  EXPECT_TRUE(schedd_logged("SendAllJobs (25) from"));
  EXPECT_TRUE(schedd_logged("EnableNegotiatorQueue (118) from"));
  EXPECT_TRUE(logged("SCHEDD update for \"" + host_ + "\""));
  EXPECT_TRUE(schedd_logged("The central manager's fair-share interval is"));

  int status = stop_schedd(SIGTERM);
  EXPECT_EQ(exit_code(status), 0) << schedd_everything();
  EXPECT_TRUE(logged("SCHEDD shutdown for \"" + host_ + "\""));
}

TEST_F(CentralManagerLinkTest, TheCentralManagerFileNamesTheCentralManager) {
  keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid " + schedd_run::this_host();
  dir_.write("log/Qmill_CM", schedd_run::this_host());
  ASSERT_TRUE(start());
  EXPECT_TRUE(schedd_logged("The central manager is " + schedd_run::this_host() + " (Qmill_CM)."));
  EXPECT_TRUE(logged("Got ScheddReset command from " + host_));
  EXPECT_TRUE(schedd_logged("EnableNegotiatorQueue (118) from"));
}

TEST_F(CentralManagerLinkTest, ItsRecordLeavesTheStartDaemonsAttributesAlone) {
  // The machine query shows the machines the configuration names.
  admin_ += "[machine " + host_ + "]\n";
  ASSERT_TRUE(start());
  ASSERT_TRUE(logged("SCHEDD update for \"" + host_ + "\""));
  EXPECT_EQ(send("COLLECTOR_STREAM_PORT", host_,
                 {"--as-startd", "--code", "20", "--machine", "cpus=1,state=Idle,configtime=100,disk=500000"}),
            "exit 0 ");
  ASSERT_TRUE(logged("Marking startd available in machine object for " + host_));
  // 45 then 46 from the master: each sends a 19 at once.
  int updates = count("SCHEDD update for \"" + host_ + "\"");
  EXPECT_EQ(master_order("45"), "exit 0 ");
  EXPECT_EQ(master_order("46"), "exit 0 ");
  EXPECT_TRUE(logged("SCHEDD update for \"" + host_ + "\"", updates + 2));
  std::string shown;
  EXPECT_TRUE(eventually([&] {
    shown = machine_query();
    return shown.find("machine " + host_) != std::string::npos && shown.find("state=Idle disk=500000") != std::string::npos;
  })) << shown << everything();
}

TEST_F(CentralManagerLinkTest, DrainedStateTravelsInTheRecordAndFlushUndoesIt) {
  keywords_["MACHINE_UPDATE_INTERVAL"] = "4";
  ASSERT_TRUE(start());
  ASSERT_TRUE(logged("SCHEDD update for \"" + host_ + "\""));
  EXPECT_EQ(master_order("45"), "exit 0 ");
  EXPECT_TRUE(schedd_logged("Sending ScheddInfo (19): state 1"));
  // The central manager takes a nonzero schedd state as its schedd gone.
  EXPECT_TRUE(logged("Schedd on machine " + host_ + " is down"));
  int ups = count("Schedd on machine " + host_ + " is up");
  EXPECT_EQ(master_order("46"), "exit 0 ");
  EXPECT_TRUE(logged("Schedd on machine " + host_ + " is up", ups + 1));
  EXPECT_TRUE(schedd_logged("SendAllJobs (25) from", 2));

  // Only the local machine gives the master's orders.
  EXPECT_EQ(send_to_schedd("otherhost.invalid", {"--code", "45", "--no-reply"}).rfind("exit", 0), 0u);
  EXPECT_TRUE(schedd_logged("Refused transaction 45 from"));
}

TEST_F(CentralManagerLinkTest, RemoveOfAnIdleStepIsReportedAndRetiresTheJob) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(logged("SCHEDD update for \"" + host_ + "\""));
  // The master's switch turns job accounting on (one integer element: type 29, value 1).
  EXPECT_EQ(send_to_schedd("", {"--code", "113", "--hex", "0000001d00000001"}), "answer 1");
  ASSERT_EQ(submit().rfind("submit rc 0 number 1", 0), 0u) << ScratchDir::read(dir_.file("submit.err"));
  ASSERT_TRUE(logged("Job " + job1_ + " is to be put in jobpath Btree"));
  EXPECT_EQ(step_command("remove", {"--steps", step1_}), "reply 0");
  EXPECT_TRUE(schedd_logged("JobTerminate (133) from"));
  EXPECT_TRUE(logged("->Removed(new)"));
  EXPECT_TRUE(logged("Removed(cur)->Canceled(new)"));
  // The central manager answered the 8: the job has ended and leaves the spool.
  EXPECT_TRUE(schedd_logged("Every step of job " + job1_ + " has ended and been acknowledged"));
  EXPECT_TRUE(schedd_logged("Job " + job1_ + " retired."));
  kill_schedd();
  EXPECT_EQ(stored_step(1), "no job");
  EXPECT_FALSE(ScratchDir::read(spool_file("history")).empty()) << "the retired job's history record";
}

TEST_F(CentralManagerLinkTest, HoldAndPriorityOrdersAreStoredInTheSpool) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(logged("SCHEDD update for \"" + host_ + "\""));
  ASSERT_EQ(submit().rfind("submit rc 0 number 1", 0), 0u) << ScratchDir::read(dir_.file("submit.err"));
  ASSERT_TRUE(logged("Job " + job1_ + " is to be put in jobpath Btree"));
  EXPECT_EQ(step_command("hold", {"--type", "0", "--steps", step1_}), "reply 0");
  EXPECT_TRUE(schedd_logged("JobFlags (4) from"));
  EXPECT_EQ(step_command("prio", {"--type", "0", "--value", "42", "--steps", step1_}), "reply 0");
  EXPECT_TRUE(schedd_logged("JobPrio (5) from"));
  EXPECT_TRUE(schedd_logged("priority 42"));
  kill_schedd();
  EXPECT_EQ(stored_step(1), "flags=" + std::to_string(Step::USER_HOLD) + " priority=42 state=0");
}

// A move: no other cluster takes the job here, so the schedd answers the order and gives the job
// back at once; the central manager clears the move mark and the step is Idle again.
// The bind order keeps the central manager's binding in the spool, where the reservation filter
// of the job query finds it; an empty id unbinds. A submitted id is no binding.
TEST_F(CentralManagerLinkTest, TheBindOrderIsStoredAndFoundByTheReservationFilter) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(logged("SCHEDD update for \"" + host_ + "\""));
  const std::string reservation = host_ + ".4.r";
  ASSERT_EQ(run_program({QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                         keywords_["SCHEDD_STREAM_PORT"], "--submit", "--reservation-id", reservation,
                         "--requested-reservation-id", "MAKERES"},
                        "submit")
                .rfind("submit rc 0 number 1", 0),
            0u);
  auto query = [&](std::vector<std::string> filter) {
    std::vector<std::string> argv = {QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                                     keywords_["SCHEDD_STREAM_PORT"], "--query"};
    argv.insert(argv.end(), filter.begin(), filter.end());
    return run_program(argv, "query");
  };
  const std::vector<std::string> by_reservation = {"--flags", "0x800", "--reservation", reservation};
  EXPECT_NE(query({"--flags", "0x1"}).find(" reservation=- requested=MAKERES\n"), std::string::npos);
  EXPECT_EQ(query(by_reservation).find("step "), std::string::npos);

  EXPECT_EQ(send_to_schedd(schedd_run::this_host(), {"--code", "126", "--string", step1_, "--string", reservation}),
            "answer 1");
  EXPECT_TRUE(schedd_logged(": step=" + step1_ + " reservation=" + reservation + "\n"));
  EXPECT_NE(query(by_reservation).find("step " + step1_ + " "), std::string::npos);
  ASSERT_TRUE(restart_schedd());
  std::string bound = query({"--flags", "0x1"});
  EXPECT_NE(bound.find(" reservation=" + reservation + " requested=-\n"), std::string::npos) << bound;

  EXPECT_EQ(send_to_schedd(schedd_run::this_host(), {"--code", "126", "--string", step1_, "--string", ""}),
            "answer 1");
  EXPECT_NE(query({"--flags", "0x1"}).find(" reservation=- requested=-\n"), std::string::npos);
  EXPECT_EQ(query(by_reservation).find("step "), std::string::npos);
}

TEST_F(CentralManagerLinkTest, AMovedJobIsGivenBackAtOnce) {
  keywords_["QMILL_ADMIN"] = "root";
  ASSERT_TRUE(start());
  ASSERT_TRUE(logged("SCHEDD update for \"" + host_ + "\""));
  ASSERT_EQ(submit().rfind("submit rc 0 number 1", 0), 0u) << ScratchDir::read(dir_.file("submit.err"));
  ASSERT_TRUE(logged("Job " + job1_ + " is to be put in jobpath Btree"));
  EXPECT_EQ(step_command("move", {"--jobs", job1_, "--string", "east"}), "reply 0 text \"\"");
  EXPECT_TRUE(logged("User root requested to move job " + job1_ + " to cluster east"));
  EXPECT_TRUE(schedd_logged("MoveJob: job " + job1_ +
                            " cannot be moved to cluster east: this cluster belongs to no multicluster; it is given "
                            "back."));
  EXPECT_TRUE(logged(step1_ + " state change Idle(old)->Idle(cur)->Hold(new)"));
  EXPECT_TRUE(logged("->Hold(cur)->Idle(new)"));
  EXPECT_TRUE(schedd_logged("JobFlags (4) from"));
  // The removal of a duplicate remote job never takes a job of this cluster's own.
  EXPECT_EQ(send_to_schedd(schedd_run::this_host(), {"--code", "148", "--string", job1_}), "answer 1");
  EXPECT_TRUE(schedd_logged("RemoveDuplicateRemoteJob: job " + job1_ + " is no remote job of this schedd"));
  kill_schedd();
  EXPECT_EQ(stored_step(1).rfind("flags=0 ", 0), 0u) << stored_step(1);
}

TEST_F(CentralManagerLinkTest, EitherDaemonKilledTheJobsAreSentAgain) {
  keywords_["MACHINE_UPDATE_INTERVAL"] = "4";
  ASSERT_TRUE(start());
  ASSERT_TRUE(logged("SCHEDD update for \"" + host_ + "\""));
  ASSERT_EQ(submit().rfind("submit rc 0 number 1", 0), 0u) << ScratchDir::read(dir_.file("submit.err"));
  const std::string queued = "Job " + job1_ + " is to be put in jobpath Btree";
  ASSERT_TRUE(logged(queued));

  // A central manager killed and started again knows nothing; the schedd's next report brings
  // its request for every job. A report that failed meanwhile (the 19 that 46 sends) makes the
  // next delivery reset the link.
  kill_cm();
  EXPECT_EQ(master_order("46"), "exit 0 ");
  EXPECT_TRUE(schedd_logged("ScheddInfo (19) did not reach the central manager"));
  int resets = count("Got ScheddReset command from " + host_);
  ASSERT_TRUE(restart_cm());
  EXPECT_TRUE(logged(queued, 2));
  EXPECT_TRUE(schedd_logged("The central manager answers again; the schedd resets its link."));
  EXPECT_TRUE(logged("Got ScheddReset command from " + host_, resets + 1));

  // A schedd killed and started again resets its link; the job it sends again is known.
  ASSERT_TRUE(restart_schedd());
  EXPECT_TRUE(logged("Job " + job1_ + " already in jobpath Btree, duplicate job ignored"));
  EXPECT_EQ(submit().rfind("submit rc 0 number 2", 0), 0u) << ScratchDir::read(dir_.file("submit.err"));
}

TEST_F(CentralManagerLinkTest, TheMasterMovesTheCentralManagerOnlyToOneOnTheList) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(logged("Got ScheddReset command from " + host_));
  EXPECT_EQ(send_to_schedd("", {"--code", "67", "--string", "otherhost.invalid", "--no-reply"}), "exit 0 ");
  EXPECT_TRUE(schedd_logged("otherhost.invalid is not on CENTRAL_MANAGER_LIST"));
  // The central manager of the list again: the schedd resets its link with it.
  int resets = count("Got ScheddReset command from " + host_);
  EXPECT_EQ(send_to_schedd("", {"--code", "67", "--string", schedd_run::this_host(), "--no-reply"}), "exit 0 ");
  EXPECT_TRUE(logged("Got ScheddReset command from " + host_, resets + 1));
}

// The central manager resends an order answered with anything but 1 for ever: every order the
// schedd understands is answered 1, also about a step it does not hold; one it cannot read gets
// no answer and the schedd goes on serving.
TEST_F(CentralManagerLinkTest, OrdersAboutStepsItDoesNotHoldAreAnsweredSoNothingLoops) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(logged("SCHEDD update for \"" + host_ + "\""));
  const std::string unknown = host_ + ".99.0";
  struct Case {
    const char* code;
    std::vector<std::string> body;
  };
  const Case cases[] = {
      {"4", {"--string", unknown, "--int", "16"}},
      {"5", {"--string", unknown, "--int", "7"}},
      {"6", {"--string", unknown, "--string", "root"}},
      {"65", {"--string", unknown, "--string", "not runnable"}},
      {"133", {"--string", unknown, "--string", "root", "--int", "0"}},
      {"133", {"--string", unknown, "--string", "root", "--int", "1"}},
      {"95", {"--string", unknown, "--string", host_ + ".98.0"}},
      {"96", {"--string", unknown}},
      {"148", {"--string", host_ + ".99"}},
      {"131", {}},
      {"126", {"--string", unknown, "--string", host_ + ".1.r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::vector<std::string> arguments = {"--code", c.code};
    arguments.insert(arguments.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(send_to_schedd(schedd_run::this_host(), arguments), "answer 1");
  }
  // The removal of a step it does not hold is reported as done.
  EXPECT_TRUE(logged("Got JobRemoved command for " + unknown));
  // A flags order without its flags.
  EXPECT_EQ(send_to_schedd(schedd_run::this_host(), {"--code", "4", "--string", unknown}), "no answer");
  EXPECT_TRUE(schedd_logged("JobFlags (4): cannot receive the flags of step " + unknown));
  EXPECT_EQ(submit().rfind("submit rc 0 number 1", 0), 0u) << ScratchDir::read(dir_.file("submit.err"));
}

TEST_F(CentralManagerLinkTest, AnOrdinaryUsersOrdersAreRefusedByTheFrame) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(logged("SCHEDD update for \"" + host_ + "\""));
  for (const char* code : {"3", "63", "133", "45"}) {
    SCOPED_TRACE(code);
    std::string sent = send_to_schedd("", {"--as-user", "nobody", "--code", code, "--string", host_ + ".1.0"});
    EXPECT_NE(sent.find("no answer"), std::string::npos) << sent;
    EXPECT_TRUE(schedd_logged(std::string("Refused transaction ") + code + " claimed from"));
  }
  // An order from a machine that is not the central manager changes nothing either.
  EXPECT_EQ(send_to_schedd("otherhost.invalid", {"--code", "131"}), "no answer");
  EXPECT_TRUE(schedd_logged("Refused transaction 131 from"));
  EXPECT_EQ(submit().rfind("submit rc 0 number 1", 0), 0u) << ScratchDir::read(dir_.file("submit.err"));
}

}  // namespace
