// qmq against the real daemons: jobs submitted with qmsubmit to the real schedd stand-in, listed
// from the real central manager; without a start daemon (ScheddRunWorld) every step waits, with
// the real start daemon and starter (ChainRunWorld) a sleeping job runs.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "ChainRunWorld.h"
#include "ControlSenderClient.h"
#include "CmdUtil.h"
#include "LogCapture.h"
#include "QmqAnalysis.h"
#include "QmqDriver.h"
#include "QmqListing.h"
#include "qm/ApiProcess.h"
#include "qm/ClientText.h"
#include "qm/Machine.h"
#include "qm/Step.h"
#include "qm/Query.h"

namespace {

const char kHeader[] = "Id                       Owner      Submitted   ST PRI Class        Running On \n";
const char kDashes[] = "------------------------ ---------- ----------- -- --- ------------ -----------\n";

struct Printed {
  int code = -1;
  std::string out;
  std::string err;
  std::string all() const { return "exit " + std::to_string(code) + "\nstdout:\n" + out + "\nstderr:\n" + err; }
};

// qmq's process object in the test process, over this case's configuration: the object an
// earlier case made keeps that case's ports and munged unless the configuration is read again.
void in_process_qmq() {
  static char name[] = "qmq";
  MyName = name;
  ApiProcess::reconfig(nullptr, 0);
}

std::string short_host() {
  std::string host = schedd_run::full_host();
  return host.substr(0, host.find('.'));
}

// The commands of a world: qmq and qmsubmit as programs (qmsubmit as the given user).
template <class World>
class QmqWorld : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    if (this->HasFatalFailure()) return;
    // The submitting user reads the configuration and the job command files.
    ASSERT_EQ(chmod(this->dir_.path().c_str(), 0755), 0);
    // The jobs' class, which the submitting side checks against the configuration.
    this->admin_ += "[class small]\n";
  }

  Printed run(const std::vector<std::string>& argv, const std::string& name) {
    Printed result;
    std::string why;
    int status = this->run_tool(argv, name, why);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ScratchDir::read(this->dir_.file(name + ".out"));
    result.err = ScratchDir::read(this->dir_.file(name + ".err")) + why;
    return result;
  }

  Printed qmq(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv = {QM_QMQ_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, "qmq");
  }

  // Submits the job command file as the user; the job's number.
  ::testing::AssertionResult submit(const std::string& user, const std::string& file_name, const std::string& text) {
    std::string file = this->dir_.write(file_name, text);
    chmod(file.c_str(), 0644);
    Printed submitted = run({"/usr/sbin/runuser", "-u", user, "--", QM_QMSUBMIT_PROGRAM, file}, "qmsubmit");
    if (submitted.code == 0 && submitted.out.find("has been submitted") != std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << submitted.all();
  }

  // Starts qm_rqv_peer on the port, with the configuration in force (QMILL_CONFIG), answering
  // the value ("" for the start daemon's own answer) and, after 0, the figures; waits until it
  // serves.
  ::testing::AssertionResult start_rqv_peer(int port, const std::string& answer, const std::string& figures = "") {
    if (rqv_peer_.running()) rqv_peer_.stop(SIGTERM, 5000);
    if (answer.empty()) {
      unsetenv("QM_RQV_PEER_ANSWER");
    } else {
      setenv("QM_RQV_PEER_ANSWER", answer.c_str(), 1);
    }
    setenv("QM_RQV_PEER_STATISTICS", figures.c_str(), 1);
    setenv("QM_RQV_PEER_RECORD", this->dir_.file("rqv.requests").c_str(), 1);
    std::string why, err = this->dir_.file("rqv.err");
    if (rqv_peer_.start({QM_RQV_PEER, "-f"}, this->dir_.file("rqv.out"), err, why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    if (eventually([&] { return rqv_peer_.wait(0) != -1 || test_sockets::connects_tcp(port); }) &&
        rqv_peer_.wait(0) == -1) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the statistics peer does not serve: " << ScratchDir::read(err);
  }
  void TearDown() override {
    if (rqv_peer_.running()) rqv_peer_.stop(SIGKILL, 5000);
    World::TearDown();
  }
  std::string rqv_requests() { return ScratchDir::read(this->dir_.file("rqv.requests")); }

  // The central manager answers for a machine of its configuration once a start daemon reported
  // it: this host gets a machine section (before start), and the order peer reports it (with the
  // adapters given, "" for none, and the further attributes).
  void configure_this_machine() { this->admin_ += "[machine " + schedd_run::full_host() + "]\n"; }
  ::testing::AssertionResult report_this_machine(const std::string& adapters = "", const std::string& more = "") {
    std::string attributes = "state=Idle,configtime=100";
    if (!adapters.empty()) attributes += ",adapters=" + adapters;
    if (!more.empty()) attributes += "," + more;
    std::string sent = this->send("COLLECTOR_STREAM_PORT", schedd_run::full_host(),
                                  {"--as-startd", "--code", "20", "--machine", attributes});
    if (sent != "exit 0 ") return ::testing::AssertionFailure() << sent;
    return ::testing::AssertionSuccess();
  }
  TestProcess rqv_peer_;

  // Waits until qmq's summary holds the part; the last listing.
  Printed listing_with(const std::string& part, const std::vector<std::string>& arguments = {}) {
    Printed last;
    eventually([&] {
      last = qmq(arguments);
      return last.out.find(part) != std::string::npos;
    });
    return last;
  }
};

// A job command file of class small, its files in the directory.
std::string command_file(const std::string& directory, const std::string& keywords, int steps, const std::string& body) {
  std::string text = "#!/bin/sh\n# @ class = small\n# @ initialdir = " + directory + "\n# @ output = " + directory +
                     "/job.out\n# @ error = " + directory + "/job.err\n" + keywords;
  for (int i = 0; i < steps; ++i) text += "# @ queue\n";
  return text + body;
}

// The lines of a listing.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Whether the text is one step's line of the standard listing, "%-24s %-10.10s %2d/%-2d %02d:%02d
// %-2s %-3d %-12.12s %-s", of class small (any date and priority).
bool is_step_line(const std::string& line, const std::string& id, const std::string& owner, const std::string& state,
                  const std::string& running_on) {
  char head[64];
  snprintf(head, sizeof head, "%-24s %-10.10s ", id.c_str(), owner.c_str());
  char tail[64];
  snprintf(tail, sizeof tail, " %-12.12s %s", "small", running_on.c_str());
  char state_column[8];
  snprintf(state_column, sizeof state_column, " %-2s ", state.c_str());
  const std::string date = "dd/dd dd:dd";  // d: a digit, or a blank where %2d and %-2d leave one
  const size_t at_date = strlen(head), at_state = at_date + date.size(), at_priority = at_state + 4;
  if (line.size() != at_priority + 3 + strlen(tail) || line.compare(0, at_date, head) != 0) return false;
  for (size_t i = 0; i < date.size(); ++i) {
    char c = line[at_date + i];
    if (date[i] == 'd' ? !(isdigit(c) || c == ' ') : c != date[i]) return false;
  }
  if (line.compare(at_state, 4, state_column) != 0) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (!isdigit(line[at_priority + i]) && line[at_priority + i] != ' ') return false;
  }
  return line.compare(at_priority + 3, std::string::npos, tail) == 0;
}

using QmqQueueRun = QmqWorld<ScheddRunWorld>;
// Without a start daemon the jobs never run: their directory is any that exists.
const char kNoRunDirectory[] = "/tmp";
using QmqChainRun = QmqWorld<ChainRunWorld>;

TEST_F(QmqQueueRun, WaitingStepsAreListedUnderTheStandardHeaderWithTheQueueSummary) {
  ASSERT_TRUE(this->start());
  Printed empty = qmq();
  EXPECT_EQ(empty.out, "qmq: There is currently no job status to report.\n") << empty.all();
  EXPECT_EQ(empty.code, 0);

  ASSERT_TRUE(submit("nobody", "three.cmd", command_file(kNoRunDirectory, "", 3, "/bin/true\n")));
  Printed listed = listing_with("3 job step(s) in queue");
  EXPECT_EQ(listed.code, 0) << listed.all();
  std::vector<std::string> lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 7u) << listed.all();
  EXPECT_EQ(lines[0] + "\n", kHeader);
  EXPECT_EQ(lines[1] + "\n", kDashes);
  for (int i = 0; i < 3; ++i) {
    std::string id = short_host() + ".1." + std::to_string(i);
    EXPECT_TRUE(is_step_line(lines[2 + i], id, "nobody", "I", "")) << lines[2 + i];
  }
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "3 job step(s) in queue, 3 waiting, 0 pending, 0 running, 0 held, 0 preempted");

  // A step held by its user shows H and counts as held; a user's selection says "in query".
  ASSERT_TRUE(submit("nobody", "held.cmd", command_file(kNoRunDirectory, "# @ hold = user\n", 1, "/bin/true\n")));
  Printed held = listing_with("4 job step(s) in queue");
  EXPECT_NE(held.out.find("4 job step(s) in queue, 3 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"),
            std::string::npos)
      << held.all();
  std::vector<std::string> held_lines = lines_of(held.out);
  ASSERT_EQ(held_lines.size(), 8u) << held.all();
  EXPECT_TRUE(is_step_line(held_lines[5], short_host() + ".2.0", "nobody", "H", "")) << held.all();

  Printed selected = qmq({"-u", "nobody"});
  EXPECT_NE(selected.out.find("\n4 job step(s) in query, 3 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"),
            std::string::npos)
      << selected.all();
  Printed nobody_else = qmq({"-u", "root"});
  EXPECT_EQ(nobody_else.out, "qmq: There is currently no job status to report.\n") << nobody_else.all();
}

// The 29 wanted codes carry every item the standard listing reads: the listing of a reply with
// them equals the listing of the full reply.
TEST_F(QmqQueueRun, TheStandardListingIsTheSameWithAndWithoutTheWantedCodes) {
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "two.cmd", command_file(kNoRunDirectory, "", 2, "/bin/true\n")));
  ASSERT_TRUE(submit("nobody", "held.cmd", command_file(kNoRunDirectory, "# @ hold = user\n", 1, "/bin/true\n")));
  ASSERT_NE(listing_with("3 job step(s) in queue").out.find("1 held"), std::string::npos);

  in_process_qmq();
  auto listing = [&](bool wanted) {
    QmQueryJobs query;
    query.setRequest(QM_QUERY_ALL, nullptr, 0, 0);
    if (wanted) query.setWantedCodes(kStandardListingCodes, 29);
    int count = 0;
    int err = 0;
    Job* first = query.getObjs(QM_QUERY_CM, schedd_run::this_host().c_str(), &count, &err);
    EXPECT_NE(first, nullptr) << "err " << err;
    LogCapture capture(D_ALWAYS);
    first_trip = 1;
    if (first != nullptr) DisplayJobInfo(&query, first, count, nullptr, 0, QMQ_SHOW_STANDARD, QMQ_ASK_CENTRAL_MANAGER);
    ClearQueryStatusLines();
    std::string text;
    for (const std::string& line : capture.lines()) text += line;
    return text;
  };
  std::string with_codes = listing(true);
  std::string without_codes = listing(false);
  EXPECT_NE(with_codes.find("3 job step(s) in queue, 2 waiting, 0 pending, 0 running, 1 held"), std::string::npos)
      << with_codes;
  EXPECT_EQ(with_codes, without_codes);
  EXPECT_EQ(with_codes, qmq().out);
}

TEST_F(QmqQueueRun, AnUnreachableCentralManagerIsNamedAndTheExitCodeIsOne) {
  keywords_["CENTRAL_MANAGER_LIST"] = schedd_run::this_host();
  write_config();  // nothing listens on the central manager's port
  Printed run = qmq();
  EXPECT_EQ(run.code, 1) << run.all();
  const std::string expected = "qmq: 4071-301 An error occurred while receiving data from the Qmill_negotiator daemon "
                               "on host " + schedd_run::this_host() + ".\n";
  ASSERT_GE(run.out.size(), expected.size()) << run.all();
  EXPECT_EQ(run.out.substr(run.out.size() - expected.size()), expected) << run.all();
}

// A sleeping job on the real start daemon runs; the machine takes one step at a time, so a later
// job waits, and a held one waits too. The running step comes first, with its machine without the
// domain under Running On, then the idle one, then the held one (submitted first).
TEST_F(QmqChainRun, ARunningStepIsListedFirstWithItsMachine) {
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "held.cmd", command_file(job_dir(), "# @ hold = user\n", 1, "/bin/true\n")));
  ASSERT_TRUE(submit("nobody", "sleep.cmd", command_file(job_dir(), "", 1, "sleep 600\n")));
  ASSERT_TRUE(logged(host_ + ".2.0 state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  ASSERT_TRUE(submit("nobody", "later.cmd", command_file(job_dir(), "", 1, "/bin/true\n")));

  Printed listed = listing_with("3 job step(s) in queue, 1 waiting, 0 pending, 1 running, 1 held, 0 preempted");
  std::vector<std::string> lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 7u) << listed.all() << chain_everything();
  EXPECT_TRUE(is_step_line(lines[2], short_host() + ".2.0", "nobody", "R", short_host())) << listed.all();
  EXPECT_TRUE(is_step_line(lines[3], short_host() + ".3.0", "nobody", "I", "")) << listed.all();
  EXPECT_TRUE(is_step_line(lines[4], short_host() + ".1.0", "nobody", "H", "")) << listed.all();

  Printed selected = qmq({"-u", "nobody"});
  EXPECT_NE(selected.out.find("\n3 job step(s) in query, 1 waiting, 0 pending, 1 running, 1 held, 0 preempted\n"),
            std::string::npos)
      << selected.all();
}

// Whether the listing holds the lines in this order (others may come between).
::testing::AssertionResult holds_in_order(const std::string& text, const std::vector<std::string>& expected) {
  std::vector<std::string> lines = lines_of(text);
  size_t at = 0;
  for (const std::string& line : expected) {
    while (at < lines.size() && lines[at] != line) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "missing in order: \"" << line << "\"\n" << text;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// The value of the first line that begins with the label; "(none)" without one.
std::string value_of(const std::string& text, const std::string& label) {
  for (const std::string& line : lines_of(text)) {
    if (line.rfind(label, 0) == 0) return line.substr(label.size());
  }
  return "(none)";
}

TEST_F(QmqQueueRun, TheLongListingShowsAWaitingSerialStepBlockAndAHeldOne) {
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "one.cmd", command_file(kNoRunDirectory, "# @ job_name = longjob\n", 1, "/bin/true\n")));
  ASSERT_TRUE(submit("nobody", "held.cmd", command_file(kNoRunDirectory, "# @ hold = user\n", 1, "/bin/true\n")));
  const std::string host = schedd_run::full_host();
  Printed listed = listing_with("1 job step(s) in query", {"-l", host + ".1.0"});
  EXPECT_EQ(listed.code, 0) << listed.all();
  EXPECT_TRUE(holds_in_order(listed.out, {
                                             "=============== Job Step " + host + ".1.0 ===============",
                                             "           Job Name: longjob",
                                             "  Structure Version: 10",
                                             "              Owner: nobody",
                                             "             Status: Idle",
                                             "                Cmd: " + this->dir_.file("one.cmd"),
                                             "               Args: ",
                                             "                Env: ",
                                             "          Step Type: Serial",
                                             "     Min Processors: ",
                                             "     Max Processors: ",
                                             "     Allocated Host: ",
                                             "              Class: small",
                                             "     Cpu Hard Limit: unlimited",
                                             "    Data Hard Limit: unlimited",
                                             "Negotiator Messages: ",
                                             "   Step Real Memory: 0 b",
                                             "",
                                             "1 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted",
                                         }))
      << listed.all();
  EXPECT_NE(value_of(listed.out, "       Requirements: "), "(none)") << listed.all();

  Printed held = qmq({"-l", host + ".2.0"});
  EXPECT_EQ(value_of(held.out, "             Status: "), "User Hold") << held.all();
}

// -f prints its columns under a title and a dash line, then the summary; -r prints the raw fields
// and no summary; a repeated or unknown keyword refuses the list.
TEST_F(QmqQueueRun, TheCustomListingsShowTheChosenColumnsAndRawFields) {
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "two.cmd", command_file(kNoRunDirectory, "# @ job_name = custom\n", 2, "/bin/true\n")));
  Printed columns = listing_with("2 job step(s) in queue", {"-f", "%id", "%st"});
  EXPECT_EQ(columns.code, 0) << columns.all();
  std::vector<std::string> lines = lines_of(columns.out);
  ASSERT_EQ(lines.size(), 6u) << columns.all();
  EXPECT_EQ(lines[0], "Step Id" + std::string(17, ' ') + " ST");
  EXPECT_EQ(lines[1], std::string(24, '-') + " --");
  char expected[64];
  snprintf(expected, sizeof expected, "%-24s I ", (short_host() + ".1.0").c_str());
  EXPECT_EQ(lines[2], expected);
  EXPECT_EQ(lines[5], "2 job step(s) in queue, 2 waiting, 0 pending, 0 running, 0 held, 0 preempted");

  Printed raw = qmq({"-r", "%jn", "%sn"});
  EXPECT_EQ(raw.out, "custom!0\ncustom!1\n") << raw.all();
  EXPECT_EQ(raw.code, 0);

  Printed repeated = qmq({"-f", "%jn", "%jn"});
  EXPECT_EQ(repeated.out,
            "qmq: 4071-293 A duplicate category associated with -f or -r option has been specified.\n"
            "qmq: 4071-271 An error was detected while processing the parameters of the -r or -f option.\n");
  EXPECT_EQ(repeated.code, 1);
}

// A parallel step lists its node and tasks instead of the serial lines; once it runs, its node
// names the machine it was given.
TEST_F(QmqChainRun, AParallelStepListsItsNodeAndTasksAndOnceRunningItsMachine) {
  this->admin_ = "[machine " + host_ + "]\nclass = small small\nmax_starters = 2\n[class small]\n";
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "par.cmd",
                     command_file(job_dir(), "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 1\n", 1,
                                  "sleep 600\n")));
  ASSERT_TRUE(logged(host_ + ".1.0 state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  Printed listed = listing_with("1 running", {"-l"});
  EXPECT_TRUE(holds_in_order(listed.out, {
                                             "          Step Type: General Parallel",
                                             std::string(80, '-'),
                                             "Node",
                                             "----",
                                             "",
                                             "   Node minimum    : 1",
                                             "   Node maximum    : 1",
                                             "   Node actual     : 1",
                                             "",
                                             "   Master Task",
                                             "   -----------",
                                             "",
                                             "   Task",
                                             "   ----",
                                         }))
      << listed.all() << chain_everything();
  EXPECT_EQ(value_of(listed.out, "                Cmd: "), "(none)") << listed.all();
  EXPECT_EQ(value_of(listed.out, "     Allocated Host: "), "(none)") << listed.all();
  EXPECT_EQ(value_of(listed.out, "   Allocated Hosts : ").rfind(host_ + "::", 0), 0u) << listed.all();
  EXPECT_NE(value_of(listed.out, "      Num Task Inst: "), "(none)") << listed.all();
}

// A user at the maxjobs of its stanza: the machine could take the second job, the user's limit
// keeps it back, and the long listing says so.
TEST_F(QmqChainRun, AUserAtItsMaxjobsSeesTheLimitAsTheNegotiatorMessage) {
  this->admin_ = "[machine " + host_ + "]\nclass = small small\nmax_starters = 2\n[class small]\n[user nobody]\nmaxjobs = 1\n";
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "first.cmd", command_file(job_dir(), "", 1, "sleep 600\n")));
  ASSERT_TRUE(logged(host_ + ".1.0 state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  ASSERT_TRUE(submit("nobody", "second.cmd", command_file(job_dir(), "", 1, "sleep 600\n")));
  const std::string message = "User = nobody has reached the maximum number jobs allowed running.";
  Printed listed = listing_with(message, {"-l", host_ + ".2.0"});
  EXPECT_EQ(value_of(listed.out, "Negotiator Messages: "), message) << listed.all() << chain_everything();
  EXPECT_EQ(value_of(listed.out, "             Status: "), "Idle") << listed.all();
}

// --- -x: the schedds' own data ---------------------------------------------------------------------

const char kScheddHeader[] = "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      ";
const char kScheddDashes[] = "----------------- --------- ----------- -- --- -------- ---------- -------------";

// -x asks the schedds the central manager knows: the listing of mode 2 with the summary; -d shows
// the job command file as submitted; a job the central manager does not know, or a queue without
// jobs, has "no job status"; a schedd that does not answer is named and the exit code is 1.
TEST_F(QmqQueueRun, TheScheddsListTheirJobsAndAScheddThatDoesNotAnswerIsNamed) {
  const std::string host = schedd_run::full_host();
  // The central manager knows the machines of the administration file.
  this->admin_ += "[machine " + host + "]\n";
  ASSERT_TRUE(this->start());
  Printed empty = qmq({"-x"});
  EXPECT_EQ(empty.out, "qmq: There is currently no job status to report.\n") << empty.all();
  EXPECT_EQ(empty.code, 0);

  const std::string text = command_file(kNoRunDirectory, "# @ job_name = xjob\n", 1, "/bin/true\n");
  ASSERT_TRUE(submit("nobody", "one.cmd", text));
  ASSERT_EQ(listing_with("1 job step(s) in queue").code, 0);
  Printed listed = qmq({"-x"});
  EXPECT_EQ(listed.code, 0) << listed.all();
  std::vector<std::string> lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 5u) << listed.all();
  EXPECT_EQ(lines[0], kScheddHeader);
  EXPECT_EQ(lines[1], kScheddDashes);
  EXPECT_EQ(lines[2].rfind(short_host() + ".1.0", 0), 0u) << listed.all();
  EXPECT_EQ(lines[2].substr(lines[2].size() - strlen("none recorded")), "none recorded") << listed.all();
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "1 job step(s) in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted");

  // Only the -h schedd is asked; a job list is asked of the schedd that holds the job.
  Printed by_host = qmq({"-x", "-h", host});
  const std::string steps = listed.out.substr(0, listed.out.find("\n\n"));
  EXPECT_EQ(by_host.out, steps + "\n\n1 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n")
      << by_host.all();
  Printed by_job = qmq({"-x", host + ".1"});
  EXPECT_NE(by_job.out.find("1 job step(s) in query, 1 waiting"), std::string::npos) << by_job.all();

  Printed file = qmq({"-x", "-d", host + ".1"});
  EXPECT_EQ(file.out, "================== Job " + host + ".1 ==================\n" + text) << file.all();
  EXPECT_EQ(file.code, 0);

  Printed unknown = qmq({"-x", host + ".99"});
  EXPECT_EQ(unknown.out, "qmq: There is currently no job status to report.\n") << unknown.all();
  EXPECT_EQ(unknown.code, 0);

  // The central manager still counts the job up, its schedd is gone.
  kill_schedd();
  Printed gone = qmq({"-x", host + ".1"});
  EXPECT_EQ(gone.code, 1) << gone.all();
  EXPECT_EQ(gone.out.rfind("qmq: 4071-301 An error occurred while receiving data from the Qmill_schedd daemon on host " +
                               host + ".\n",
                           0),
            0u)
      << gone.all();
}

// A completed step shows its CPU time from the schedd, and its long listing the schedd-side detail:
// the environment, the queue key, the machine it ran on and the usage the start daemon reported.
TEST_F(QmqChainRun, TheScheddShowsACompletedStepsUsageAndDetail) {
  ASSERT_TRUE(this->start());
  const std::string text = "#!/bin/sh\n# @ class = small\n# @ initialdir = " + job_dir() + "\n# @ output = " +
                           job_dir() + "/job.out\n# @ error = " + job_dir() +
                           "/job.err\n# @ environment = QMQ_TEST_MARK=seen\n# @ queue\n# @ hold = user\n# @ queue\n"
                           "/bin/true\n";
  ASSERT_TRUE(submit("nobody", "two.cmd", text));
  const std::string id = host_ + ".1";
  ASSERT_TRUE(logged(id + ".0 state change")) << chain_everything();
  Printed listed = listing_with("1 held", {"-x", id});
  std::vector<std::string> lines = lines_of(listed.out);
  ASSERT_GE(lines.size(), 4u) << listed.all() << chain_everything();
  eventually([&] {
    listed = qmq({"-x", id});
    lines = lines_of(listed.out);
    return lines.size() >= 3 && lines[2].find(" C ") != std::string::npos;
  });
  ASSERT_GE(lines.size(), 3u) << listed.all();
  EXPECT_NE(lines[2].find(" C "), std::string::npos) << listed.all() << chain_everything();
  EXPECT_EQ(lines[2].find("none recorded"), std::string::npos) << listed.all();

  Printed detail = qmq({"-l", "-x", id + ".0"});
  EXPECT_EQ(detail.code, 0) << detail.all();
  EXPECT_NE(value_of(detail.out, "                Env: ").find("QMQ_TEST_MARK=seen"), std::string::npos) << detail.all();
  std::string key = value_of(detail.out, "      Job Queue Key: ");
  EXPECT_TRUE(key.size() == 6 && key.find_first_not_of("0123456789") == std::string::npos) << detail.all();
  EXPECT_TRUE(holds_in_order(detail.out, {"--------------- Detail for " + id + ".0 ---------------",
                                          "       Running Host: " + host_}))
      << detail.all();
  EXPECT_NE(value_of(detail.out, "  Starter User Time: "), "(none)") << detail.all();
  EXPECT_NE(value_of(detail.out, "     Step User Time: "), "(none)") << detail.all();
}

// --- -w: the workload statistics ---------------------------------------------------------------------

TEST_F(QmqQueueRun, WorkloadStatisticsAreNotAskedWhenTheClusterDoesNotEnforceThem) {
  ASSERT_TRUE(this->start());
  Printed run = qmq({"-w"});
  EXPECT_EQ(run.out, "qmq: Consumable resources are not being enforced for this cluster.\n") << run.all();
  EXPECT_EQ(run.code, 0);
}

// -w -h asks the one start daemon about the one step: each answer of the start daemon's side, and
// a start daemon that does not listen. (-h takes every word up to the next option, so the step
// comes first.)
TEST_F(QmqQueueRun, WorkloadStatisticsOfOneStepShowTheStartDaemonsAnswer) {
  keywords_["RQV_ENABLED"] = "true";
  peers_ = {};
  ASSERT_TRUE(this->start());
  const std::string host = schedd_run::full_host();
  const std::string step = host + ".5.0";
  const int port = this->port("STARTD_STREAM_PORT");
  struct Case {
    std::string answer;
    std::string printed;
    int code;
  };
  const Case cases[] = {
      {"", host + ":\n\tConsumable Resources are not being enforced.\n", 0},
      {"2", host + ":\n\tStep " + step + " is not currently running.\n", 0},
      {"0",
       "=============== Job Step " + step + " ===============\n" + host +
           ":\n\tResource: CPU\n\t\tsnapshot: 7\n\t\ttotal: 8000000000\n\tResource: Real Memory\n\t\tsnapshot: 9\n"
           "\t\thigh water: 10000000000\n",
       0},
      {"1", "qmq: 4071-301 An error occurred while receiving data from the Qmill_startd daemon on host " + host + ".\n",
       1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(start_rqv_peer(port, c.answer, "7 8000000000 9 10000000000"));
    Printed run = qmq({"-w", step, "-h", host});
    EXPECT_EQ(run.out, c.printed) << "answer " << c.answer << "\n" << run.all();
    EXPECT_EQ(run.code, c.code) << run.all();
  }
  EXPECT_NE(rqv_requests().find("code 97 from root flags 4 steps [\"" + step + "\"]"), std::string::npos)
      << rqv_requests();

  rqv_peer_.stop(SIGTERM, 5000);
  Printed nobody = qmq({"-w", step, "-h", host});
  EXPECT_EQ(nobody.out, "qmq: 4071-301 An error occurred while receiving data from the Qmill_startd daemon on host " +
                            host + ".\n")
      << nobody.all();
  EXPECT_EQ(nobody.code, 1);
}

TEST_F(QmqQueueRun, WorkloadStatisticsNameAnUnreachableCentralManager) {
  keywords_["RQV_ENABLED"] = "true";
  keywords_["CENTRAL_MANAGER_LIST"] = schedd_run::this_host();
  write_config();  // nothing listens on the central manager's port
  Printed run = qmq({"-w"});
  EXPECT_EQ(run.code, 1) << run.all();
  EXPECT_EQ(run.out, "qmq: 4071-301 An error occurred while receiving data from the Qmill_negotiator daemon on host " +
                         schedd_run::this_host() + ".\n")
      << run.all();
}

// -w without -h: the running step of the real start daemon gets its banner and its machine's
// answer, asked of the statistics peer that qmq's configuration names as the start daemon.
TEST_F(QmqChainRun, WorkloadStatisticsOfTheRunningStepsAskEachOfTheirMachines) {
  keywords_["RQV_ENABLED"] = "true";
  ASSERT_TRUE(this->start());
  const int peer_port = test_sockets::free_ports(1)[0];
  const std::string daemons_port = keywords_["STARTD_STREAM_PORT"];
  keywords_["STARTD_STREAM_PORT"] = std::to_string(peer_port);
  write_config();  // for the peer and qmq only: the daemons keep what they read
  keywords_["STARTD_STREAM_PORT"] = daemons_port;
  ASSERT_TRUE(start_rqv_peer(peer_port, ""));

  Printed idle = qmq({"-w"});
  EXPECT_EQ(idle.out, "qmq: There is currently no job status to report.\n") << idle.all();
  EXPECT_EQ(idle.code, 0);

  ASSERT_TRUE(submit("nobody", "sleep.cmd", command_file(job_dir(), "", 1, "sleep 600\n")));
  ASSERT_TRUE(logged(host_ + ".1.0 state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  Printed running;
  eventually([&] {
    running = qmq({"-w"});
    return running.out.find("Job Step") != std::string::npos;
  });
  EXPECT_EQ(running.out, "=============== Job Step " + host_ + ".1.0 ===============\n" + host_ +
                             ":\n\tConsumable Resources are not being enforced.\n")
      << running.all() << chain_everything();
  EXPECT_EQ(running.code, 0);
}

// The same questions put to the real start daemon, which enforces no resources: the running
// step's banner and its machine's "not enforced" line, with and without -h.
TEST_F(QmqChainRun, WorkloadStatisticsFromTheRealStartDaemonSayResourcesAreNotEnforced) {
  keywords_["RQV_ENABLED"] = "true";
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "sleep.cmd", command_file(job_dir(), "", 1, "sleep 600\n")));
  ASSERT_TRUE(logged(host_ + ".1.0 state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  const std::string not_enforced = host_ + ":\n\tConsumable Resources are not being enforced.\n";
  Printed running;
  eventually([&] {
    running = qmq({"-w"});
    return running.out.find("Job Step") != std::string::npos;
  });
  EXPECT_EQ(running.out, "=============== Job Step " + host_ + ".1.0 ===============\n" + not_enforced)
      << running.all() << chain_everything();
  EXPECT_EQ(running.code, 0);
  Printed one = qmq({"-w", host_ + ".1.0", "-h", host_});
  EXPECT_EQ(one.out, not_enforced) << one.all() << chain_everything();
  EXPECT_EQ(one.code, 0);
}

// --- The -s analysis ------------------------------------------------------------------------------

// What -s printed after the step's long listing: from the empty line before the step's banner
// (or the API note); the whole output when there is no banner.
std::string after_listing(const std::string& out) {
  size_t at = out.find("\n\n==================== EVALUATIONS FOR JOB STEP ");
  size_t note = out.find("\n\nThe configuration keyword SCHEDULER_TYPE is set to API.");
  if (note != std::string::npos && (at == std::string::npos || note < at)) at = note;
  return at == std::string::npos ? out : out.substr(at + 1);
}

std::string banner(const std::string& id) {
  return "\n==================== EVALUATIONS FOR JOB STEP " + id + " ====================\n\n";
}

const char kNotWaiting[] =
    "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why this job step "
    "has not been started.\n";
const char kApiNote[] =
    "\nThe configuration keyword SCHEDULER_TYPE is set to API. qmq -s analysis may not be able to provide valid "
    "diagnostic information when an External Scheduler is used.\n\n";

// A running step and a held one are not analysed: the listing, the banner, the state and why.
TEST_F(QmqChainRun, TheAnalysisOfARunningAndAHeldStepStopsAtTheirState) {
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "held.cmd", command_file(job_dir(), "# @ hold = user\n", 1, "/bin/true\n")));
  ASSERT_TRUE(submit("nobody", "sleep.cmd", command_file(job_dir(), "", 1, "sleep 600\n")));
  ASSERT_TRUE(logged(host_ + ".2.0 state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  for (const auto& [id, state] : {std::pair<std::string, std::string>{host_ + ".2.0", "Running"},
                                  std::pair<std::string, std::string>{host_ + ".1.0", "User Hold"}}) {
    Printed run = qmq({"-s", id});
    EXPECT_EQ(run.code, 0) << run.all();
    EXPECT_EQ(run.out.rfind("=============== Job Step " + id + " ===============\n", 0), 0u) << run.all();
    EXPECT_EQ(after_listing(run.out), banner(id) + "The status of job step is : " + state + "\n" + kNotWaiting)
        << run.all() << chain_everything();
  }
}

// A user at the limit of running jobs: the central manager's mark on the waiting step explains it.
TEST_F(QmqChainRun, AStepHeldBackByTheUsersLimitGetsTheCentralManagersMessage) {
  admin_ = "[machine " + host_ + "]\nclass = small small\nmax_starters = 2\n[class small]\n[user nobody]\nmaxjobs = 1\n";
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "sleep.cmd", command_file(job_dir(), "", 1, "sleep 600\n")));
  ASSERT_TRUE(logged(host_ + ".1.0 state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  ASSERT_TRUE(submit("nobody", "later.cmd", command_file(job_dir(), "", 1, "/bin/true\n")));
  const std::string limit = "User = nobody has reached the maximum number jobs allowed running.\n";
  Printed run;
  eventually([&] {
    run = qmq({"-s", host_ + ".2.0"});
    return run.out.find(limit) != std::string::npos;
  });
  EXPECT_EQ(run.code, 0) << run.all();
  std::string analysis = after_listing(run.out);
  EXPECT_EQ(analysis.rfind(banner(host_ + ".2.0") + "The status of job step is : Idle\n" + limit, 0), 0u)
      << run.all() << chain_everything();
}

// A schedd that holds an active step and does not answer ends the analysis, naming it.
TEST_F(QmqChainRun, ASilentScheddHoldingAnActiveStepEndsTheAnalysis) {
  keywords_["IO_TIMEOUT"] = "2";
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "sleep.cmd", command_file(job_dir(), "", 1, "sleep 600\n")));
  ASSERT_TRUE(logged(host_ + ".1.0 state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  schedd_daemon_.signal(SIGSTOP);
  Printed run = qmq({"-s", host_ + ".1.0"});
  schedd_daemon_.signal(SIGCONT);
  EXPECT_EQ(run.code, 1) << run.all();
  EXPECT_EQ(run.out, "qmq: 4071-301 An error occurred while receiving data from the Qmill_schedd daemon on host " +
                         host_ + ".\n")
      << run.all();
}

// A step that waits for its start date; an id that no job has; an unreachable central manager.
TEST_F(QmqQueueRun, TheAnalysisTellsADeferredStepsDateAndEndsOnNoJobOrNoCentralManager) {
  configure_this_machine();
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(report_this_machine());
  const std::string host = schedd_run::full_host();
  time_t later = time(nullptr) + 3600;
  struct tm parts {};
  localtime_r(&later, &parts);
  char date[64];
  strftime(date, sizeof date, "%m/%d/%Y %H:%M", &parts);
  parts.tm_sec = 0;
  const long long start = mktime(&parts);
  ASSERT_TRUE(submit("nobody", "later.cmd",
                     command_file(kNoRunDirectory, std::string("# @ startdate = ") + date + "\n", 1, "/bin/true\n")));
  Printed run;
  eventually([&] {
    run = qmq({"-s", host + ".1.0"});
    return run.out.find("The job is being held until") != std::string::npos;
  });
  EXPECT_EQ(run.code, 0) << run.all();
  EXPECT_EQ(after_listing(run.out), banner(host + ".1.0") + "The status of job step is : Deferred\n" +
                                        "The job is being held until " + NLS_Time_r(start) + "\n")
      << run.all();

  Printed none = qmq({"-s", host + ".9.0"});
  EXPECT_EQ(none.out, "qmq: There is currently no job status to report.\n") << none.all();
  EXPECT_EQ(none.code, 0) << none.all();

  kill_cm();
  Printed no_cm = qmq({"-s", host + ".1.0"});
  EXPECT_EQ(no_cm.out, "qmq: 4071-301 An error occurred while receiving data from the Qmill_negotiator daemon on host " +
                           schedd_run::this_host() + ".\n")
      << no_cm.all();
  EXPECT_EQ(no_cm.code, 1);
}

// The host list: an unknown name is passed over, a list of none that are known ends the command.
TEST_F(QmqQueueRun, TheHostListOfTheAnalysisKeepsOnlyMachinesTheCentralManagerKnows) {
  configure_this_machine();
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(report_this_machine());
  const std::string host = schedd_run::full_host();
  ASSERT_TRUE(submit("nobody", "one.cmd", command_file(kNoRunDirectory, "", 1, "/bin/true\n")));
  ASSERT_NE(listing_with("1 job step(s) in queue").code, -1);
  const std::string unknown =
      "qmq: 4071-425 Machine \"nosuch\" specified in the host list is not known to the Central Manager. Ignored.\n";
  Printed none = qmq({"-s", "-h", "nosuch", "-j", host + ".1.0"});
  EXPECT_EQ(none.out, unknown +
                          "qmq: 4071-426 None of the machines in the specified host list is known to the Central "
                          "Manager.\n"
                          "qmq: 4071-281 This operation did not terminate normally since a severe error had been "
                          "detected.\n")
      << none.all();
  EXPECT_EQ(none.code, 1);

  // The schedd's machine is known to the central manager once the schedd reported.
  Printed one;
  eventually([&] {
    one = qmq({"-s", "-h", "nosuch", host, "-j", host + ".1.0"});
    return one.code == 0;
  });
  EXPECT_EQ(one.out.rfind(unknown + "=============== Job Step " + host + ".1.0 ===============\n", 0), 0u) << one.all();
  EXPECT_EQ(one.out.find("4071-425", unknown.size()), std::string::npos) << one.all();
  // The order peer reports no execute directory space: the checks stop at the executable's size.
  EXPECT_EQ(after_listing(one.out), banner(host + ".1.0") + "The size of the executable of this job step: 1 KB.\n" +
                                        "No machine in the specified host list has enough disk space in the Quarrymill "
                                        "\"execute\" directory to support this job step.\n")
      << one.all();
}

// A switch adapter requirement in a cluster whose machines have no switch adapters.
TEST_F(QmqQueueRun, ASwitchRequirementWithoutSwitchAdaptersIsExplainedUnderTheFullBanner) {
  configure_this_machine();
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(report_this_machine());
  const std::string host = schedd_run::full_host();
  ASSERT_TRUE(submit("nobody", "mpi.cmd",
                     command_file(kNoRunDirectory, "# @ job_type = parallel\n# @ network.MPI = sn_single,shared,US\n", 1, "/bin/true\n")));
  Printed run = listing_with("EVALUATIONS", {"-s", host + ".1.0"});
  EXPECT_EQ(run.code, 0) << run.all();
  std::string analysis = after_listing(run.out);
  EXPECT_TRUE(holds_in_order(analysis, {"==================== EVALUATIONS FOR JOB STEP " + host + ".1.0 ====================",
                                        "SUMMARY", "",
                                        "This Quarrymill cluster does not have sufficient resources at the present "
                                        "time to run this job step.",
                                        "", "ANALYSIS", "", "Basic Requirements :", "", "   Class : small"}))
      << run.all();
  EXPECT_NE(analysis.find("\n   Machine : "), std::string::npos) << run.all();
  EXPECT_NE(analysis.find("\n   Network/Adapter : "), std::string::npos) << run.all();
  const std::string ending =
      "\n\nJob step has switch adapter requirements. However, switch adapters are not defined on any target machines.\n";
  ASSERT_GE(analysis.size(), ending.size());
  EXPECT_EQ(analysis.substr(analysis.size() - ending.size()), ending) << run.all();
}

// Under the external scheduler the note comes first; a q_sysprio below the threshold stops the
// analysis there, one equal to it goes on. A new step's q_sysprio is 0 here (the listing shows it).
class QmqApiRun : public QmqQueueRun {
 protected:
  void SetUp() override {
    QmqQueueRun::SetUp();
    keywords_["SCHEDULER_TYPE"] = "API";
  }
  // The analysis of a new step with the threshold ("" for none): what follows the listing.
  std::string analysis_with_threshold(const std::string& threshold) {
    if (!threshold.empty()) keywords_["SYSPRIO_THRESHOLD_TO_IGNORE_STEP"] = threshold;
    configure_this_machine();
    EXPECT_TRUE(this->start());
    EXPECT_TRUE(report_this_machine());
    EXPECT_TRUE(submit("nobody", "one.cmd", command_file(kNoRunDirectory, "", 1, "/bin/true\n")));
    Printed run = listing_with("EVALUATIONS", {"-s", schedd_run::full_host() + ".1.0"});
    EXPECT_EQ(run.code, 0) << run.all();
    EXPECT_EQ(value_of(run.out, "          q_sysprio: "), "0") << run.all();
    return after_listing(run.out);
  }
};

// The order peer reports no execute directory space: a step that goes on stops at the
// executable's size.
const char kNoExecuteSpace[] =
    "The size of the executable of this job step: 1 KB.\nNo machine in the Quarrymill cluster has enough disk space in "
    "the \"execute\" directory to support this job step.\n";

TEST_F(QmqApiRun, TheExternalSchedulerNotePrecedesTheAnalysis) {
  EXPECT_EQ(analysis_with_threshold(""), std::string(kApiNote) + banner(schedd_run::full_host() + ".1.0") + kNoExecuteSpace);
}

TEST_F(QmqApiRun, AQSysprioBelowTheThresholdStopsTheAnalysis) {
  EXPECT_EQ(analysis_with_threshold("1"),
            std::string(kApiNote) + banner(schedd_run::full_host() + ".1.0") +
                "The job step can not be run because its q_sysprio value is below 1, the threshold specified by the "
                "SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n");
}

TEST_F(QmqApiRun, AQSysprioEqualToTheThresholdGoesOn) {
  EXPECT_EQ(analysis_with_threshold("0"), std::string(kApiNote) + banner(schedd_run::full_host() + ".1.0") + kNoExecuteSpace);
}

// The machine model against the real cluster: set-up A in the test process through the library.
// The running step is taken from the schedd that holds it, and the machine's classes come from
// the run policy the central manager sends; the running step's task instance takes one initiator.
TEST_F(QmqChainRun, TheAnalysisModelTakesTheRunningStepAndTheRoutedRunPolicy) {
  admin_ = "[machine " + host_ + "]\nclass = small small small small\nmax_starters = 4\n[class small]\n";
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "sleep.cmd", command_file(job_dir(), "", 1, "sleep 600\n")));
  ASSERT_TRUE(logged(host_ + ".1.0 state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  in_process_qmq();
  activeCM = strdup(schedd_run::this_host().c_str());
  SetUpAnalysisModel();
  ASSERT_EQ(global_active_jobsteps.size(), 1u) << chain_everything();
  EXPECT_EQ(global_active_jobsteps[0]->step_id, host_ + ".1.0");
  EXPECT_EQ(global_active_jobsteps[0]->owner, "nobody");
  EXPECT_EQ(global_active_jobsteps[0]->step->state, Step::RUNNING);
  ASSERT_EQ(cluster_all_machines.size(), 1u) << chain_everything();
  QMQ_MACH_INFO* record = cluster_all_machines[0];
  ASSERT_EQ(record->classes->size(), 1u);
  EXPECT_EQ((*record->classes)[0]->name, "small");
  EXPECT_EQ(ConfiguredInitiatorsCount("small", record), 4);
  // The running step's task instance names the machine: one initiator of the class is in use.
  ASSERT_EQ(record->class_counts->size(), 1u);
  EXPECT_EQ((*record->class_counts)[0]->name, "small");
  EXPECT_EQ((*record->class_counts)[0]->count, 1);
  EXPECT_EQ(AvailableInitiatorsCount("small", record), 3);
  EXPECT_EQ(record->machine->currentRunpolicy()->max_starters(), 4);
  EndAnalysis();

  // The class drained on the machine (the master's order 85, as qmctl drain startd small has the
  // master send it): its start daemon's next report carries the mark, and the model has no
  // initiator of the class to give.
  EXPECT_EQ(run_control_sender(dir_, munge_, std::stoi(keywords_["STARTD_STREAM_PORT"]),
                               {"--code", "85", "--class", "small"}),
            "");
  ASSERT_TRUE(eventually([&] { return startd_log().find("Got DRAIN_CLASS command.") != std::string::npos; }))
      << chain_everything();
  int available = -1;
  EXPECT_TRUE(eventually([&] {
    SetUpAnalysisModel();
    available = cluster_all_machines.size() == 1 ? AvailableInitiatorsCount("small", cluster_all_machines[0]) : -1;
    EndAnalysis();
    return available == 0;
  })) << available << "; " << chain_everything();
  free(activeCM);
  activeCM = nullptr;
}

// --- The step-wide checks ---------------------------------------------------------------------------

// The cluster of one machine under the external scheduler, so that every step stays idle: the
// class small has one initiator, the machine's START is false, Licenses float (2) and the machine
// has ConsumableMemory(100); SCHEDULE_BY_RESOURCES also names Other, which no machine has.
class QmqChecksRun : public QmqChainRun {
 protected:
  void SetUp() override {
    QmqChainRun::SetUp();
    keywords_["SCHEDULER_TYPE"] = "API";
    keywords_["SCHEDULE_BY_RESOURCES"] = "Licenses ConsumableMemory Other";
    keywords_["FLOATING_RESOURCES"] = "Licenses(2)";
  }
  // qmq -s of the step (with the host list when given), once its last line is the one expected:
  // what follows its listing.
  std::string analysis(const std::string& id, const std::string& last, const std::vector<std::string>& hosts = {}) {
    std::vector<std::string> arguments = {"-s"};
    if (!hosts.empty()) {
      arguments.push_back("-h");
      arguments.insert(arguments.end(), hosts.begin(), hosts.end());
      arguments.push_back("-j");
    }
    arguments.push_back(id);
    Printed run;
    eventually([&] {
      run = qmq(arguments);
      return run.out.size() >= last.size() && run.out.compare(run.out.size() - last.size(), last.size(), last) == 0;
    });
    EXPECT_EQ(run.code, 0) << run.all();
    return after_listing(run.out);
  }
};

// Each check that stops the analysis, with its cluster form and its host-list form.
TEST_F(QmqChecksRun, EachStoppingCheckExplainsTheStepInItsClusterAndHostListForm) {
  admin_ = "[machine " + host_ + "]\nclass = small\nmax_starters = 1\nSTART = F\nresources = ConsumableMemory(100)\n"
           "[class small]\n";
  ASSERT_TRUE(this->start());
  struct Case {
    const char* what;
    std::string keywords;
    bool full_banner;
    std::vector<std::string> cluster_form, host_list_form;
  };
  const std::string kAdequate = "The amount of available resource is not adequate to satisfy the requirement of this job step.\n";
  const Case cases[] = {
      {"an image size above the swap", "# @ image_size = 9000000000000\n", false,
       {"The effective value of \"image_size\" of this job step: 9000000000000 KB.\n",
        "No machine in the Quarrymill cluster can meet the image_size requirement of this job step.\n"},
       {"The effective value of \"image_size\" of this job step: 9000000000000 KB.\n",
        "No machine in the specified host list can meet the image_size requirement of this job step.\n"}},
      {"more floating Licenses than there are", "# @ resources = Licenses(3)\n", false,
       {"This job step has the following floating consumable resource requirement:\n",
        "Resource name = Licenses; Resource requirement per task = 3; Minimum number of tasks = 1\n",
        "Current status of floating consumable resource \"Licenses\": Total = 2; Available = 2\n", kAdequate},
       {}},
      {"more memory than the machine has", "# @ resources = ConsumableMemory(200)\n", false,
       {"This job step has the following machine consumable resource requirement:\n",
        "Resource name = ConsumableMemory; Resource requirement per task = 200; Minimum number of tasks = 1\n",
        "The maximum values of consumable resource \"ConsumableMemory\" on all machines: Total = 100; Available = 100\n",
        kAdequate},
       {"This job step has the following machine consumable resource requirement:\n",
        "Resource name = ConsumableMemory; Resource requirement per task = 200; Minimum number of tasks = 1\n",
        "The maximum values of consumable resource \"ConsumableMemory\" on all machines in host list: Total = 100; "
        "Available = 100\n",
        kAdequate}},
      {"a resource no machine has", "# @ resources = Other(1)\n", false,
       {"This job step has the following machine consumable resource requirement:\n",
        "Resource name = Other; Resource requirement per task = 1; Minimum number of tasks = 1\n",
        "No machine in this Quarrymill cluster is configured to support this consumable resource.\n"},
       {"This job step has the following machine consumable resource requirement:\n",
        "Resource name = Other; Resource requirement per task = 1; Minimum number of tasks = 1\n",
        "No machine in the specified host list is configured to support this consumable resource.\n"}},
      {"an unknown network", "# @ job_type = parallel\n# @ network.MPI = en7,shared,IP\n", false,
       {"The network_type name \"en7\" is not configured for this Quarrymill cluster.\n"}, {}},
      {"two tasks of a class of one initiator", "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 2\n", false,
       {"The class of this job step is \"small\".\n",
        "Total number of configured initiators of this class on all machines in the cluster: 1\n",
        "Minimum number of initiators of this class required by job step: 2\n",
        "The number of configured initiators of this class is not sufficient for this job step.\n"},
       {"The class of this job step is \"small\".\n",
        "Total number of configured initiators of this class on machines in specified host list: 1\n",
        "Minimum number of initiators of this class required by job step: 2\n",
        "The number of configured initiators of this class is not sufficient for this job step.\n"}},
      {"a START that is false", "", true,
       {"\n", "This job step can not be started since the START expressions of all the machines in the cluster "
              "evaluate to FALSE.\n"},
       {"\n", "This job step can not be started since the START expression(s) of all the machine(s) in the host list "
              "evaluate(s) to FALSE.\n"}},
  };
  int job = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(submit("nobody", "step.cmd", command_file(kNoRunDirectory, c.keywords, 1, "/bin/true\n"))) << c.what;
    const std::string id = host_ + "." + std::to_string(++job) + ".0";
    for (int listed = 0; listed < 2; ++listed) {
      const std::vector<std::string>& lines = listed != 0 && !c.host_list_form.empty() ? c.host_list_form : c.cluster_form;
      std::string expected;
      for (const std::string& line : lines) expected += line;
      std::string got = analysis(id, lines.back(), listed != 0 ? std::vector<std::string>{host_} : std::vector<std::string>{});
      ASSERT_EQ(got.rfind(std::string(kApiNote) + banner(id), 0), 0u) << c.what << "\n" << got << chain_everything();
      if (c.full_banner) {
        EXPECT_NE(got.find("\nSUMMARY\n"), std::string::npos) << c.what << "\n" << got;
        EXPECT_NE(got.find("\n   Class : small\n"), std::string::npos) << c.what << "\n" << got;
        EXPECT_EQ(got.substr(got.size() - std::min(got.size(), expected.size())), expected) << c.what << "\n" << got;
      } else {
        EXPECT_EQ(got, std::string(kApiNote) + banner(id) + expected) << c.what << " listed " << listed;
      }
    }
  }
}

// One machine whose class has two initiators: a node of two tasks fits it; two nodes of one task
// each need a second machine, which the non-blocking fail report tells.
TEST_F(QmqChecksRun, TwoTasksFitTheMachineButTwoNodesDoNot) {
  admin_ = "[machine " + host_ + "]\nclass = small small\nmax_starters = 2\n[class small]\n";
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "one.cmd",
                     command_file(kNoRunDirectory, "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 2\n", 1,
                                  "/bin/true\n")));
  ASSERT_TRUE(submit("nobody", "two.cmd",
                     command_file(kNoRunDirectory, "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n", 1,
                                  "/bin/true\n")));
  const std::string sufficient =
      "SUMMARY\n\nThis Quarrymill cluster has sufficient resources to run this job step.\nDynamic constraints and "
      "other scheduling requirements may prevent the job step from running at the present time.\n";
  EXPECT_EQ(analysis(host_ + ".1.0", sufficient), std::string(kApiNote) + banner(host_ + ".1.0") + sufficient);
  const std::string summary =
      "Status of machines in the Quarrymill cluster:\n\nThe machine(s) available for assignment can not meet the "
      "requirements of Node Type 0.\n\nMinimum machine instance(s) required: 2; Number of machine(s) meeting "
      "requirements: 1.\n\n";
  const std::string got = analysis(host_ + ".2.0", summary);
  EXPECT_NE(got.find("This Quarrymill cluster does not have sufficient resources at the present time to run this job "
                     "step.\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("Requirements of Node Type 0 :\n\n   Minimum Instance(s) : 2\n   Number of Initiator(s)/Task(s) : "
                     "1\n\n" + summary),
            std::string::npos)
      << got;
}

// Requirements no machine meets; a step that passes every check (the machine's START is true) is
// placed: the success report, in its cluster form and for a host list of one machine.
TEST_F(QmqChecksRun, RequirementsNoMachineMeetsAndAStepThatPassesEveryCheck) {
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "arch.cmd", command_file(kNoRunDirectory, "# @ requirements = (Arch == \"nosuch\")\n", 1,
                                                        "/bin/true\n")));
  ASSERT_TRUE(submit("nobody", "plain.cmd", command_file(kNoRunDirectory, "", 1, "/bin/true\n")));
  const std::string unmet =
      "The requirements specified in the job command file can not be met by any host in the specified (or defaulted "
      "to) list of Quarrymill hosts.\n";
  EXPECT_EQ(analysis(host_ + ".1.0", unmet), std::string(kApiNote) + banner(host_ + ".1.0") + unmet) << chain_everything();
  const std::string may_not_run =
      "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present "
      "time.\n";
  const std::string sufficient =
      "SUMMARY\n\nThis Quarrymill cluster has sufficient resources to run this job step.\n" + may_not_run;
  EXPECT_EQ(analysis(host_ + ".2.0", sufficient), std::string(kApiNote) + banner(host_ + ".2.0") + sufficient);
  const std::string listed =
      "SUMMARY\n\nThe machine in the specified host list has sufficient resources to run this job step.\n" + may_not_run;
  EXPECT_EQ(analysis(host_ + ".2.0", listed, {host_}), std::string(kApiNote) + banner(host_ + ".2.0") + listed);
}

// The adapter checks against a machine that the order peer reports as a start daemon would, with
// switch adapters on fabric 16 (no start daemon runs, and under the external scheduler nothing is
// placed). What the analysis printed last, once it ends with the line expected.
class QmqAdapterChecksRun : public QmqQueueRun {
 protected:
  void SetUp() override {
    QmqQueueRun::SetUp();
    keywords_["SCHEDULER_TYPE"] = "API";
  }
  std::string analysis_of(const std::string& adapters, const std::string& network, const std::string& last) {
    configure_this_machine();
    EXPECT_TRUE(this->start());
    // Space for the executable and its image.
    EXPECT_TRUE(report_this_machine(adapters, "disk=1000000,swap=1000000"));
    EXPECT_TRUE(submit("nobody", "mpi.cmd",
                       command_file(kNoRunDirectory,
                                    "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 4\n# @ network.MPI = " +
                                        network + "\n",
                                    1, "/bin/true\n")));
    Printed run;
    eventually([&] {
      run = qmq({"-s", schedd_run::full_host() + ".1.0"});
      return run.out.find(last) != std::string::npos;
    });
    EXPECT_EQ(run.code, 0) << run.all();
    std::string analysis = after_listing(run.out);
    EXPECT_EQ(analysis.rfind(std::string(kApiNote) + banner(schedd_run::full_host() + ".1.0") + "SUMMARY\n", 0), 0u)
        << run.all();
    return analysis;
  }
};

const char kSwitchAdapter[] = "sn0:2:network=16/free=2/ready=1/links=1/type=sn_single";

TEST_F(QmqAdapterChecksRun, TooFewFreeWindowsForTheStepsMinimumOfTasks) {
  const std::string ending =
      "\n\nThis job step has a minimum of 4 tasks.\nThe available adapter windows can support 2 tasks of this job step.\n"
      "The available adapter windows of machines in the cluster are insufficient to meet the requirement(s) of this job "
      "step.\n";
  std::string analysis = analysis_of(kSwitchAdapter, "sn_single,not_shared,US", ending);
  EXPECT_EQ(analysis.substr(analysis.size() - std::min(analysis.size(), ending.size())), ending) << analysis;
}

TEST_F(QmqAdapterChecksRun, TooFewRcxtBlocksOfAggregateAdapters) {
  const std::string ending =
      "\n\nThis job step has a minimum of 4 tasks.\nThe available adapter rCxt blocks can support 2 tasks of this job "
      "step.\nThe available adapter rCxt blocks of machines in the cluster is insufficient to meet the requirement of "
      "this job step.\n";
  std::string analysis = analysis_of("sn0:8:network=16/free=8/ready=1/links=1/type=sn_single/memory=8+agg0:0:kind=95/manages=sn0",
                                     "sn_single,shared,US,low,instances=1,rcxtblocks=4", ending);
  EXPECT_EQ(analysis.substr(analysis.size() - std::min(analysis.size(), ending.size())), ending) << analysis;
}

TEST_F(QmqAdapterChecksRun, AMultilinkAdapterAskedInUserSpace) {
  const std::string ending =
      "\n\nThis job step has requested a network type = ml0 and an adapter mode = US.\nThis combination of network type "
      "and adapter mode is not supported by any machine in the cluster.\n";
  std::string analysis = analysis_of(std::string(kSwitchAdapter) + "+ml0:0:kind=66/multilink=en0/type=ethernet",
                                     "ml0,shared,US", ending);
  EXPECT_EQ(analysis.substr(analysis.size() - std::min(analysis.size(), ending.size())), ending) << analysis;
}

// The class's one initiator is busy with a running sleep: a waiting step of the class has no
// available initiator (the default scheduler cannot place it either).
TEST_F(QmqChainRun, TheClassesOnlyInitiatorBusyLeavesNoneAvailable) {
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "sleep.cmd", command_file(job_dir(), "", 1, "sleep 600\n")));
  ASSERT_TRUE(logged(host_ + ".1.0 state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  ASSERT_TRUE(submit("nobody", "later.cmd", command_file(job_dir(), "", 1, "/bin/true\n")));
  const std::string insufficient = "The number of available initiators of this class is not sufficient for this job step.\n";
  Printed run;
  eventually([&] {
    run = qmq({"-s", host_ + ".2.0"});
    return run.out.find(insufficient) != std::string::npos;
  });
  EXPECT_EQ(after_listing(run.out), banner(host_ + ".2.0") + "The class of this job step is \"small\".\n" +
                                        "Total number of available initiators of this class on all machines in the "
                                        "cluster: 0\n" +
                                        "Minimum number of initiators of this class required by job step: 1\n" +
                                        insufficient)
      << run.all() << chain_everything();
}

// Under the backfill scheduler, with the class's two initiators and one running step of it.
class QmqBackfillRun : public QmqChainRun {
 protected:
  void SetUp() override {
    QmqChainRun::SetUp();
    keywords_["SCHEDULER_TYPE"] = "BACKFILL";
  }
  // The running sleep and a waiting step of the class: what qmq -s of the waiting step printed
  // after its listing, once it holds the part.
  std::string waiting_step_analysis(const std::string& part) {
    EXPECT_TRUE(this->start());
    EXPECT_TRUE(submit("nobody", "sleep.cmd", command_file(job_dir(), "# @ wall_clock_limit = 600\n", 1, "sleep 600\n")));
    EXPECT_TRUE(logged(host_ + ".1.0 state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
    EXPECT_TRUE(submit("nobody", "later.cmd", command_file(job_dir(), "# @ wall_clock_limit = 60\n", 1, "/bin/true\n")));
    Printed run;
    eventually([&] {
      run = qmq({"-s", host_ + ".2.0"});
      return run.out.find(part) != std::string::npos;
    });
    EXPECT_EQ(run.code, 0) << run.all();
    return after_listing(run.out);
  }
};

// The pass marks the waiting step with the class limit: the analysis ends at the mark.
TEST_F(QmqBackfillRun, TheClassesMaxTotalTasksMarkEndsTheAnalysis) {
  admin_ = "[machine " + host_ + "]\nclass = small small\nmax_starters = 2\n[class small]\nmax_total_tasks = 1\n";
  const std::string limit = "Class = small has reached the maximum number of total tasks allowed running.\n";
  // The scheduler's own lines on the step may follow.
  const std::string analysis = waiting_step_analysis(limit);
  EXPECT_EQ(analysis.rfind(banner(host_ + ".2.0") + "The status of job step is : Idle\n" + limit, 0), 0u)
      << analysis << chain_everything();
}

// A running three-task step placed on the one machine: one active-step record of count 3, the
// class, owner and group counts raised by 3, and the master task takes no initiator.
TEST_F(QmqBackfillRun, TheAnalysisModelCountsTheTasksOfAStepRunningThreeOnOneMachine) {
  admin_ = "[machine " + host_ + "]\nclass = small small small small\nmax_starters = 4\n[class small]\n";
  ASSERT_TRUE(this->start());
  ASSERT_TRUE(submit("nobody", "three.cmd",
                     command_file(job_dir(),
                                  "# @ job_type = parallel\n# @ total_tasks = 3\n# @ blocking = unlimited\n"
                                  "# @ wall_clock_limit = 600\n",
                                  1, "sleep 600\n")));
  ASSERT_TRUE(logged(host_ + ".1.0 state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  in_process_qmq();
  activeCM = strdup(schedd_run::this_host().c_str());
  SetUpAnalysisModel();
  ASSERT_EQ(cluster_all_machines.size(), 1u) << chain_everything();
  QMQ_MACH_INFO* record = cluster_all_machines[0];
  ASSERT_EQ(record->active_steps->size(), 1u) << chain_everything();
  EXPECT_EQ((*record->active_steps)[0]->step_id, host_ + ".1.0");
  EXPECT_EQ((*record->active_steps)[0]->count, 3);
  for (auto* counts : {record->class_counts, record->user_counts, record->group_counts}) {
    ASSERT_EQ(counts->size(), 1u);
    SCOPED_TRACE((*counts)[0]->name);
    EXPECT_EQ((*counts)[0]->count, 3);
  }
  EXPECT_EQ((*record->class_counts)[0]->name, "small");
  EXPECT_EQ((*record->user_counts)[0]->name, "nobody");
  EXPECT_EQ(AvailableInitiatorsCount("small", record), 1);
  EndAnalysis();
  free(activeCM);
  activeCM = nullptr;
}

// A START_CLASS rule that the running step fills: the analysis of the waiting step ends there.
TEST_F(QmqBackfillRun, TheClassesStartClassRuleFilledByTheRunningStepEndsTheAnalysis) {
  keywords_["START_CLASS.small"] = "small<1";
  admin_ = "[machine " + host_ + "]\nclass = small small\nmax_starters = 2\n[class small]\n";
  const std::string rule =
      "This job step can not be started since the START_CLASS expression for class \"small\" evaluates to FALSE for "
      "all machines in the cluster.\n";
  const std::string analysis = waiting_step_analysis(rule);
  EXPECT_NE(analysis.find(rule), std::string::npos) << analysis << chain_everything();
  EXPECT_EQ(analysis.find("unable to determine the reason"), std::string::npos) << analysis;
}

}  // namespace
