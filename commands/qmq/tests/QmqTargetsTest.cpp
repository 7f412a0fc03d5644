// The schedd targets of -x and the workload statistics' display of -w, in the test process: the
// central manager's answers travel as prepared replies, the start daemons' answers are scripted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CmdUtil.h"
#include "LogCapture.h"
#include "QmqDriver.h"
#include "QmqRecords.h"
#include "QmqTargets.h"
#include "QmqTestJobs.h"
#include "QmqWorkload.h"
#include "qm/CmdParms.h"
#include "qm/Query.h"

namespace {

const char kLabel[] = "QmqTargetsTest";

std::vector<std::string> words_of(char** list) {
  std::vector<std::string> words;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) words.push_back(list[i]);
  return words;
}

// A null-terminated list of the words, owned by the vector of copies.
struct WordList {
  // The parameter hides the member of the same name, so the loop has to go through this->texts:
  // the pointers must aim at the copies kept in the struct, not at the caller's strings.
  explicit WordList(const std::vector<std::string>& texts) : texts(texts) {
    for (std::string& text : this->texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
  // The terminator is in pointers from the start, so a size of 1 means no words, and that case is
  // answered as null.
  char** list() { return pointers.size() > 1 ? pointers.data() : nullptr; }
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

class QmqTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so that MyName still points at valid storage after SetUp returns.
    static char name[] = "qmq";
    MyName = name;
    // The exit code outlasts a test: the one in which m3 cannot be asked leaves 1, and the one
    // without a running step expects 0.
    set_rc(0);
  }
  void TearDown() override {
    for (Job* job : jobs_) job->rel_ref(kLabel);
  }
  // Jobs enter the reply in the order of these calls. The fixture keeps a reference on each until
  // TearDown, so a test can go on adding steps through the returned pointer.
  Job* job(const char* schedd, int number) {
    Job* made = qmq_test::make_job(schedd, number);
    made->get_ref(kLabel);
    jobs_.push_back(made);
    return made;
  }
  // Reads the prepared reply of the jobs into the query; the first job.
  Job* answer(QmQueryJobs& query, int& count) {
    std::string bytes;
    // This encodes the jobs as they are now, so steps and machines have to be added before the
    // call.
    EXPECT_EQ(encode_query_reply(jobs_.data(), static_cast<int>(jobs_.size()), bytes), 1);
    int err = 0;
    return query.readReply(bytes.data(), bytes.size(), &count, &err);
  }
  std::vector<Job*> jobs_;
};

TEST_F(QmqTargets, ListHelpersKeepOneCopyOfEachText) {
  EXPECT_EQ(size_of_list(nullptr), 0);
  EXPECT_EQ(create_new_list(nullptr), nullptr);
  char** list = create_new_list("hostA.1");
  ASSERT_NE(list, nullptr);
  // A text that is already in the list is refused with null and the list stays as it was; an added
  // text is answered with the address passed in.
  EXPECT_EQ(add_string_to_list(&list, "hostA.1"), nullptr);
  EXPECT_EQ(words_of(list), std::vector<std::string>({"hostA.1"}));
  EXPECT_EQ(add_string_to_list(&list, nullptr), nullptr);
  EXPECT_EQ(add_string_to_list(nullptr, "x"), nullptr);
  EXPECT_EQ(add_string_to_list(&list, "hostB.2"), &list);
  EXPECT_EQ(words_of(list), std::vector<std::string>({"hostA.1", "hostB.2"}));
  char** copy = copy_list(list);
  EXPECT_EQ(words_of(copy), words_of(list));
  // Different addresses show that the copy has strings of its own, which is why both lists are
  // freed at the end.
  EXPECT_NE(copy[0], list[0]);
  char* empty[] = {nullptr};
  EXPECT_EQ(copy_list(empty), nullptr);
  EXPECT_EQ(copy_list(nullptr), nullptr);
  free_strings(copy);
  free_strings(list);
}

// The host is what remains when parts are cut from the right: one for a job, two for a step. So
// "h.a.12" gives "h.a", and "hostA.12" gives "hostA" as a job but nothing as a step. An empty
// host, as in ".12", counts as none.
TEST_F(QmqTargets, HostNamesComeFromTheJobAndStepIdentifiers) {
  struct Case {
    bool step;
    const char* id;
    const char* host;  // null: none
  };
  const Case cases[] = {
      {false, "hostA.12", "hostA"},   {false, "h.a.12", "h.a"}, {false, ".12", nullptr}, {false, "x", nullptr},
      {false, "hostA", nullptr},      {false, nullptr, nullptr}, {true, "hostA.12.0", "hostA"},
      {true, "h.a.12.0", "h.a"},      {true, ".12.0", nullptr},  {true, "ab", nullptr},  {true, "hostA.12", nullptr},
      {true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    char* host = c.step ? stepname_to_hostname(c.id) : jobname_to_hostname(c.id);
    if (c.host == nullptr) {
      EXPECT_EQ(host, nullptr) << (c.id ? c.id : "(null)");
    } else {
      ASSERT_NE(host, nullptr) << c.id;
      EXPECT_STREQ(host, c.host) << c.id;
    }
    free(host);
  }
}

// Two jobs of one schedd give one target with both; the targets keep the order first met; an
// identifier whose job the central manager did not return is dropped, its step too.
TEST_F(QmqTargets, IdentifiersAreGroupedByTheScheddThatHoldsTheirJob) {
  // hostB comes first in the reply but second in the expected targets, because the order follows
  // the identifiers and not the jobs returned.
  job("hostB", 3);
  job("hostA", 1);
  job("hostA", 2);
  QmQueryJobs query;
  int count = 0;
  Job* first = answer(query, count);
  ASSERT_NE(first, nullptr);
  // "hostA.1" opens the first target, "hostC.9" has no job in the reply, "hostB.3" opens the
  // second target, "hostA.2" joins the first, and the repeated "hostA.1" adds nothing.
  WordList job_ids({"hostA.1", "hostC.9", "hostB.3", "hostA.2", "hostA.1"});
  WordList step_ids({"hostA.2.0", "hostC.9.0", "hostB.3.1"});
  QMQ_SCHEDD_TARGET** targets = GroupScheddTargets(query, first, count, job_ids.list(), step_ids.list());
  ASSERT_NE(targets, nullptr);
  ASSERT_NE(targets[0], nullptr);
  ASSERT_NE(targets[1], nullptr);
  EXPECT_EQ(targets[2], nullptr);
  EXPECT_STREQ(targets[0]->schedd_host, "hostA");
  EXPECT_EQ(words_of(targets[0]->job_ids), std::vector<std::string>({"hostA.1", "hostA.2"}));
  EXPECT_EQ(words_of(targets[0]->step_ids), std::vector<std::string>({"hostA.2.0"}));
  EXPECT_STREQ(targets[1]->schedd_host, "hostB");
  EXPECT_EQ(words_of(targets[1]->job_ids), std::vector<std::string>({"hostB.3"}));
  EXPECT_EQ(words_of(targets[1]->step_ids), std::vector<std::string>({"hostB.3.1"}));
  EXPECT_EQ(targets[0]->reserved, nullptr);
  FreeScheddRecords(targets);

  // Nothing the central manager knows: no target at all.
  WordList unknown({"hostC.9.0"});
  query.freeObjs();
  first = answer(query, count);
  targets = GroupScheddTargets(query, first, count, nullptr, unknown.list());
  ASSERT_NE(targets, nullptr);
  // No match still gives a list, holding only its terminator, and it is freed like a full one.
  EXPECT_EQ(targets[0], nullptr);
  FreeScheddRecords(targets);
}

// Every machine of the central manager's answer but those whose schedd is not active (state 7).
TEST_F(QmqTargets, ActiveScheddsAreTheMachinesWhoseScheddStateIsNotSeven) {
  std::vector<Machine*> machines;
  const std::pair<const char*, int> states[] = {{"m1", 0}, {"m2", 7}, {"m3", 1}};
  for (const auto& [name, state] : states) {
    machines.push_back(new Machine(name));
    machines.back()->get_ref(kLabel);
    machines.back()->set_schedd_state(state);
  }
  std::string bytes;
  ASSERT_EQ(encode_machine_reply(machines.data(), static_cast<int>(machines.size()), bytes), 1);
  // The reply bytes are complete by now, so the machines can be let go before the query reads
  // them.
  for (Machine* machine : machines) machine->rel_ref(kLabel);
  QmQueryMachines query;
  int count = 0, err = 0;
  Machine* first = query.readReply(bytes.data(), bytes.size(), &count, &err);
  ASSERT_NE(first, nullptr) << "err " << err;
  Vector<string> names(0, 5);
  // m1 with state 0 and m3 with state 1 are kept, m2 with 7 is left out, and the result equals the
  // number of names added.
  EXPECT_EQ(ActiveScheddNames(query, first, count, names), 2);
  ASSERT_EQ(names.size(), 2);
  EXPECT_STREQ(names[0].chars(), "m1");
  EXPECT_STREQ(names[1].chars(), "m3");
}

std::string joined(const LogCapture& capture) {
  std::string text;
  for (const std::string& line : capture.lines()) text += line;
  return text;
}

TEST_F(QmqTargets, AMachineBlockShowsTheCpuAndMemoryFigures) {
  RqvStat statistics;
  statistics.cpu_snapshot = 12;
  // This total and the high water below are beyond 32 bits, so a figure narrowed on its way to the
  // output would change the expected text.
  statistics.cpu_total = 5000000000LL;
  statistics.memory_snapshot = 300;
  statistics.memory_high_water = 6000000000LL;
  LogCapture capture(D_ALWAYS);
  EXPECT_EQ(DisplayRqvStatInfo("hostA", &statistics), 0);
  // Null statistics give -1 and print nothing: the text compared below holds a single block.
  EXPECT_EQ(DisplayRqvStatInfo("hostA", nullptr), -1);
  EXPECT_EQ(joined(capture),
            "hostA:\n\tResource: CPU\n\t\tsnapshot: 12\n\t\ttotal: 5000000000\n\tResource: Real Memory\n"
            "\t\tsnapshot: 300\n\t\thigh water: 6000000000\n");
}

// A running step on three machines: one banner, then each machine's answer in order; the idle
// step is passed over. A machine whose start daemon cannot be asked sets the exit code 1.
TEST_F(QmqTargets, ARunningStepGetsOneBannerAndABlockPerMachine) {
  Job* made = job("hostA", 12);
  qmq_test::add_step(made, 0, Step::IDLE);
  Step* running = qmq_test::add_step(made, 1, Step::RUNNING);
  for (const char* machine : {"m1", "m2", "m3"}) qmq_test::add_machine(running, machine);
  QmQueryJobs query;
  int count = 0;
  Job* first = answer(query, count);
  ASSERT_NE(first, nullptr);

  std::vector<std::string> asked;
  RqvStat figures;
  figures.cpu_snapshot = 1;
  figures.cpu_total = 2;
  figures.memory_snapshot = 3;
  figures.memory_high_water = 4;
  // Takes the place of asking a start daemon: it notes the machine, the query flags and the first
  // step of the request, then answers by machine name. The figures it points to live in the test,
  // so they outlast the display call.
  auto scripted = [&](QmQueryRqvStat& statistics, const char* machine, int* found, int* err) -> RqvStat* {
    QueryParms* parms = statistics.makeParms();
    asked.push_back(std::string(machine) + " " + std::to_string(parms->query_flags) + " " +
                    (parms->step_list.size() > 0 ? parms->step_list[0].chars() : ""));
    parms->rel_ref(nullptr);
    // 0 yields figures, 3 leads to the line about resources not being enforced, and -5 leads to
    // the error message and the exit code 1.
    std::map<std::string, int> errors = {{"m1", 0}, {"m2", 3}, {"m3", -5}};
    *err = errors[machine];
    *found = *err == 0 ? 1 : 0;
    return *err == 0 ? &figures : nullptr;
  };
  LogCapture capture(D_ALWAYS);
  // The result is 0 although m3 failed; that failure shows in the printed message and in get_rc.
  EXPECT_EQ(DisplayRunningStepsRqvStat(query, first, count, scripted), 0);
  EXPECT_EQ(joined(capture),
            "=============== Job Step hostA.12.1 ===============\n"
            "m1:\n\tResource: CPU\n\t\tsnapshot: 1\n\t\ttotal: 2\n\tResource: Real Memory\n\t\tsnapshot: 3\n"
            "\t\thigh water: 4\n"
            "m2:\n\tConsumable Resources are not being enforced.\n"
            "qmq: 4071-301 An error occurred while receiving data from the Qmill_startd daemon on host m3.\n");
  // An error does not end the round: m3 is still asked after m2 answered 3, and each request names
  // the running step.
  EXPECT_EQ(asked, std::vector<std::string>({"m1 4 hostA.12.1", "m2 4 hostA.12.1", "m3 4 hostA.12.1"}));
  EXPECT_EQ(get_rc(), 1);
}

TEST_F(QmqTargets, WithoutARunningStepOnlyTheNoStatusLineIsPrinted) {
  qmq_test::add_step(job("hostA", 12), 0, Step::IDLE);
  QmQueryJobs query;
  int count = 0;
  Job* first = answer(query, count);
  LogCapture capture(D_ALWAYS);
  // Fails the test if it is called, since an idle step gives no machine to ask.
  auto never = [](QmQueryRqvStat&, const char*, int*, int*) -> RqvStat* {
    ADD_FAILURE() << "a start daemon was asked";
    return nullptr;
  };
  DisplayRunningStepsRqvStat(query, first, count, never);
  EXPECT_EQ(joined(capture), "qmq: There is currently no job status to report.\n");
  EXPECT_EQ(get_rc(), 0);
}

}  // namespace
