// The job dump of qmsubmit -P on jobs built here: its sections, the name tables, the environment
// lines of a job with fewer environments than steps and the time lines.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SubmitExit.h"
#include "SubmitPrint.h"
#include "TextCount.h"
#include "qm/AdapterReq.h"
#include "qm/ContextRef.h"
#include "qm/Job.h"
#include "qm/Node.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

// The same label goes to get_ref in make_job and to the ContextRef that adopts the job.
const char kLabel[] = "SubmitPrintTest";

// What the call wrote on standard output (descriptor 1, whatever writes to it).
template <class Call>
std::string standard_output_of(Call call) {
  // Text still in the stdio buffer must leave before the switch, or it would end up in the
  // captured output.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  // A file in memory has no name, so nothing has to be removed afterwards and tests can't collide
  // over it.
  const int file = memfd_create("standard-output", MFD_CLOEXEC);
  EXPECT_GE(saved, 0);
  EXPECT_GE(file, 0);
  EXPECT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  call();
  // Flushed again while descriptor 1 still points to the file; later, the rest of the text would
  // go to the real standard output.
  std::fflush(stdout);
  EXPECT_EQ(dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  close(saved);
  std::string text;
  char chunk[4096];
  // Writing through descriptor 1 moved the file offset that both descriptors share to the end.
  // Reading with pread at a position of its own starts at 0 regardless, and stops at the end of
  // the file or on an error.
  for (off_t at = 0;;) {
    ssize_t n = pread(file, chunk, sizeof chunk, at);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  close(file);
  return text;
}

// What print_job wrote on standard output.
std::string dump_of(Job* job) {
  // Starts at -1 so that only a result really returned by print_job can satisfy the check. The
  // check is an EXPECT because a fatal assertion can't be used in a function that returns a value.
  int rc = -1;
  std::string text = standard_output_of([&] { rc = print_job(job); });
  EXPECT_EQ(rc, 0);
  return text;
}

// A job of steps with the given modes; each step has nodes of one task each.
Job* make_job(const std::vector<int>& modes, int nodes_per_step) {
  // The job comes back with one reference already taken, which the caller has to adopt. For
  // example, modes {SERIAL, PARALLEL} with 2 nodes per step give two steps, four nodes and four
  // tasks.
  Job* job = Job::allocate();
  job->get_ref(kLabel);
  job->setName("dumped");
  job->setNumber(7);
  job->setScheddHost(string("schedd.example"));
  // A fixed time, repeated in the test of the time lines, which works out the expected text from
  // it.
  job->queue_date = 1700000000;
  for (size_t i = 0; i < modes.size(); ++i) {
    Step* step = Step::allocate();
    // Numbers count from 0, and the name is the same number as text.
    step->setNumber(static_cast<int>(i));
    step->setName(string(std::to_string(i).c_str()));
    step->mode = modes[i];
    for (int n = 0; n < nodes_per_step; ++n) {
      Node* node = new Node;
      node->addTask(new Task);
      step->addNode(node);
    }
    job->steps()->addStep(step);
  }
  return job;
}

// Empty lines are kept, while the line end that closes the text adds no further empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The dump given a stream goes there whole, and standard output stays empty.
TEST(SubmitPrint, TheDumpGivenAStreamGoesThereWhole) {
  ContextRef<Job> job(kLabel);
  job.adopt(make_job({Step::SERIAL, Step::PARALLEL}, 2));
  // The same job is dumped twice, so the dump on standard output serves as the expected text for
  // the stream.
  const std::string on_standard_output = dump_of(job.get());
  std::ostringstream elsewhere;
  EXPECT_EQ(standard_output_of([&] { EXPECT_EQ(print_job(job.get(), elsewhere), 0); }), "");
  EXPECT_EQ(elsewhere.str(), on_standard_output);
}

// Each section's heading appears at its start and at its end, so the counts are twice the number
// of objects: one job and one step give 2 each, two nodes with one task each give 4 and 4.
TEST(SubmitPrint, OneSerialStepWithoutAdaptersPrintsOneStepAndItsNodes) {
  ContextRef<Job> job(kLabel);
  job.adopt(make_job({Step::SERIAL}, 2));
  std::string dump = dump_of(job.get());
  EXPECT_EQ(count_of(dump, "---------- print_job        ----------\n"), 2) << dump;
  EXPECT_EQ(count_of(dump, "---------- print_step       ----------\n"), 2) << dump;
  EXPECT_EQ(count_of(dump, "---------- print_node       ----------\n"), 4) << dump;
  EXPECT_EQ(count_of(dump, "---------- print_task       ----------\n"), 4) << dump;
  EXPECT_EQ(count_of(dump, "print_adapter"), 0) << dump;
  EXPECT_NE(dump.find("Job::number               :7\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Job::scheddHost           :schedd.example\n"), std::string::npos) << dump;
  // TRUE is followed by a blank, which makes it as wide as FALSE; the blank is part of the
  // expected text.
  EXPECT_NE(dump.find("Job::isBatch              :TRUE \n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Job::isInteractive        :FALSE\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Step::nodeCount           :2\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("StepList::isSequential(F) :TRUE \n"), std::string::npos) << dump;
}

// The names are indexed by the mode's value, so their order must follow the values 0 to 4. The
// mode lines are paired with line_mode instead, entry by entry.
TEST(SubmitPrint, EveryModeNamesItselfAndSetsExactlyOneModeLine) {
  const char* names[] = {"SERIAL", "PARALLEL", "PVM", "NQS", "ORBIS"};
  const char* mode_lines[] = {"Step::isSerial            :", "Step::isParallel          :",
                              "Step::isPVM               :", "Step::isNQS               :",
                              "Step::isOrbis          :"};
  const int line_mode[] = {Step::SERIAL, Step::PARALLEL, Step::PVM, Step::NQS, Step::ORBIS};
  for (int mode = 0; mode <= 4; ++mode) {
    ContextRef<Job> job(kLabel);
    job.adopt(make_job({mode}, 1));
    std::string dump = dump_of(job.get());
    EXPECT_NE(dump.find(std::string("Step::mode                :") + names[mode] + "\n"), std::string::npos)
        << dump;
    int trues = 0;
    for (int i = 0; i < 5; ++i) {
      bool is_true = dump.find(std::string(mode_lines[i]) + "TRUE \n") != std::string::npos;
      EXPECT_EQ(is_true, line_mode[i] == mode) << mode_lines[i] << " for mode " << mode;
      // Counted besides the check of each line, so that a mode for which no line says TRUE is
      // reported as well.
      trues += is_true ? 1 : 0;
    }
    EXPECT_EQ(trues, 1) << "mode " << mode;
  }
}

TEST(SubmitPrint, StepsWithoutAnEnvironmentListPrintANullAddress) {
  ContextRef<Job> job(kLabel);
  job.adopt(make_job({Step::SERIAL, Step::SERIAL, Step::SERIAL}, 1));
  Vector<string> environment(0, 5);
  environment.insert(string("A=1"));
  // Storing at index 0 makes the list one entry long, as the next line confirms, while the job has
  // three steps. Steps 1 and 2 are thus beyond its end.
  job->environments[0] = environment;
  ASSERT_EQ(job->environments.size(), 1);
  std::vector<std::string> lines = lines_of(dump_of(job.get()));
  std::vector<std::string> environment_lines;
  for (const std::string& line : lines) {
    // The heading up to and including its colon is 27 characters long, so what remains is the
    // printed address.
    if (line.rfind("Job::Environment          :", 0) == 0) environment_lines.push_back(line.substr(27));
  }
  ASSERT_EQ(environment_lines.size(), 3u);
  // How a stream writes a null pointer depends on the library, so the expected text is made the
  // same way instead of being spelled out.
  std::ostringstream null_address;
  null_address << static_cast<const void*>(nullptr);
  EXPECT_NE(environment_lines[0], null_address.str());
  EXPECT_EQ(environment_lines[1], null_address.str());
  EXPECT_EQ(environment_lines[2], null_address.str());
}

TEST(SubmitPrint, TimeLinesCarryTheirOwnLineEnd) {
  ContextRef<Job> job(kLabel);
  job.adopt(make_job({Step::SERIAL}, 1));
  std::string dump = dump_of(job.get());
  time_t queued = 1700000000;
  char text[64];
  // The text from ctime_r ends with a line end of its own. The dump must not add another, so the
  // next heading has to follow it directly.
  ASSERT_NE(ctime_r(&queued, text), nullptr);
  EXPECT_NE(dump.find(std::string("Job::queued               :") + text + "Job::completed            :"),
            std::string::npos)
      << dump;
  // A second line end after a time would show up as an empty line before the next Job line.
  EXPECT_EQ(dump.find("\n\nJob::"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nStepVars::checkpoint      :"), std::string::npos) << dump;
}

TEST(SubmitPrint, FlagsAdaptersLimitsAndEnvironmentReference) {
  ContextRef<Job> job(kLabel);
  job.adopt(make_job({Step::PARALLEL}, 1));
  // A null cursor starts the walk at the first step, the only one here.
  UiListCursor cursor = nullptr;
  Step* step = job->steps()->first(cursor);
  // Two flags are set, so the dump has to show two lines, one for each.
  step->flags = Step::USER_HOLD | Step::BULKXFER;
  AdapterReq* adapter = new AdapterReq;
  adapter->name = "sn_all";
  adapter->protocol = "MPI";
  adapter->subsystem = AdapterReq::US;
  adapter->sharing = AdapterReq::NOT_SHARED;
  adapter->comm_level = AdapterReq::HIGH;
  adapter->instances = 2;
  step->addAdapterReq(adapter);
  StepVars* vars = step->stepVars();
  // 0x100000064 loses its high part and leaves 0x64, which is 100, the H value expected below. The
  // soft limit of 50 fits and appears unchanged as S.
  vars->cpu_limit.hard = 0x100000064LL;  // only the low 32 bits are shown
  vars->cpu_limit.soft = 50;
  // With this kind the dump shows the factor itself, here 4.
  vars->blocking_kind = StepVars::BLOCKING_FACTOR;
  vars->blocking_factor = 4;
  Vector<string> entries(0, 5);
  entries.insert(string("HOME=/home/u"));
  vars->env_ref = std::make_unique<EnvRef>(entries);
  std::string dump = dump_of(job.get());
  // The empty lines on both sides are part of the match, so a third flag line next to these two
  // would make it fail.
  EXPECT_NE(dump.find("\n\nStep::flags()             :USER_HOLD\nStep::flags()             :BULKXFER\n\n"),
            std::string::npos)
      << dump;
  EXPECT_EQ(dump.find("SYSTEM_HOLD\n"), std::string::npos) << dump;
  EXPECT_EQ(count_of(dump, "---------- print_adapter    ----------\n"), 2) << dump;
  EXPECT_NE(dump.find("AdapterReq::comm          :MPI\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("AdapterReq::sharing       :NOT_SHARED\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("AdapterReq::isIP          :FALSE\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("AdapterReq::isUS          :TRUE\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("AdapterReq::comm_level    :HIGH\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("StepVars::cpuLimit        : S = 50  H = 100\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("StepVars::blocking        :4\n"), std::string::npos) << dump;
  // This test sets no machine order, so this is the text for a step that was left as created.
  EXPECT_NE(dump.find("StepVars::machine_order   :MACHPRIO\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("EnvRef::HOME=/home/u\n"), std::string::npos) << dump;
  // The adapter sections come before the step variables.
  EXPECT_LT(dump.find("print_adapter"), dump.find("print_stepvars"));
}

}  // namespace

namespace {

// The exit status of a result: the low 8 bits, never 0 for a failure.
TEST(QmsubmitExitStatus, LowEightBitsAndNeverZeroForAFailure) {
  // -1 keeps the low bits 255 and -6 keeps 250. The multiples 256, -256 and 512 have low bits of
  // 0, which a caller would take for success, so they become 1; 257 gives 1 without that rule.
  const struct {
    int result;
    int status;
  } cases[] = {{0, 0}, {-1, 255}, {-6, 250}, {1, 1}, {256, 1}, {-256, 1}, {512, 1}, {257, 1}};
  for (const auto& c : cases) EXPECT_EQ(qmsubmit_exit_status(c.result), c.status) << c.result;
}

}  // namespace
