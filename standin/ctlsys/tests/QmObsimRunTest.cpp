// The qmobsim command on a real state directory: every fixture's dump loads again; bad
// descriptions leave the state as it was; a partition's life with its codes, each change in the
// journal; the timed states; a loop of changes against a reader in another process; the
// directory's own checks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "ObsimOperations.h"
#include "ObsimWorld.h"
#include "ProgramRun.h"
#include "ScratchDir.h"
#include "Waiting.h"

namespace {

using namespace obsim;

// Text that ends in a newline gives no empty last line, and empty text gives no lines, so the
// journal tests can take the size as the number of entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Searches from the end, so an earlier " rc=" inside a quoted description is passed over. The
// result is the text after those four characters: a line ending in " rc=4" gives "4", and a line
// without a code gives "".
std::string rc_of(const std::string& journal_line) {
  size_t at = journal_line.rfind(" rc=");
  return at == std::string::npos ? "" : journal_line.substr(at + 4);
}

TEST(QmObsimDump, EveryFixtureDumpsAndLoadsAgainAlike) {
  for (const char* name : {"torus-1x1x1", "torus-2x2x2", "torus-4x2x2-order", "torus-8x1x1-split",
                           "torus-8x1x1-nosplit", "torus-12x1x1", "torus-4x4x8", "torus-2x2x2-bpwire",
                           "torus-2x2x2-xdim"}) {
    ObsimWorld world;
    world.init(fixture(name));
    std::string dump = world.dump();
    // The copy goes into a directory of its own, so the world's first state stays untouched for
    // the section dumps below.
    std::string again_dir = world.scratch().path() + "/again";
    std::string copy = world.scratch().write("dump.obsim", dump);
    ProgramRun made = world.run_in(again_dir, {"init", copy});
    // A failed assertion leaves the whole test, so the fixtures after this one are not tried.
    ASSERT_EQ(made.code, 0) << name << made.all();
    ProgramRun second = world.run_in(again_dir, {"dump"});
    // Two dumps are compared byte for byte, not a dump with the fixture's text, so a fixture may
    // be laid out differently from what dump prints.
    EXPECT_EQ(second.out, dump) << name;
    for (const char* section : {"machine", "partitions", "jobs", "faults"}) {
      ProgramRun part = world.run({"dump", section});
      EXPECT_EQ(part.code, 0) << part.all();
      // A section has to appear in the full dump as one unbroken piece. A section that prints
      // nothing passes too, since empty text is found at 0.
      EXPECT_NE(dump.find(part.out), std::string::npos) << name << " " << section;
    }
  }
}

TEST(QmObsimDump, ABadDescriptionExitsTwoWithItsLineAndLeavesTheStateAsItWas) {
  ObsimWorld world;
  world.init(fixture("torus-2x2x2"));
  // One change on top of the fixture makes the state differ from a freshly loaded one, so a
  // refused init that had reset it would show in the comparison.
  ASSERT_EQ(world.run({"set", "bp", "R100", "state", "down"}).code, 0);
  std::string before = world.dump();
  // The error begins after the file's path, with the number of the offending line in the text: in
  // the last case the setting for B is the third line, hence ":3:", and only A is defined above
  // it.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"machine 1 1 1\nswitchboard 4\n", ":2: unknown directive 'switchboard'"},
      {"machine 1 17 1\n", ":1: side 17 is not 1 to 16"},
      {"machine 1 1 1\nbp_size 9 8 8\n", ":2: bp_size 9 is not 1 to 8"},
      {"machine 3 1 1\ncable_order X 2 0 2\n", ":2: cable_order X is not a permutation of 0 to 2"},
      {"machine 1 1 1\npartition A owner a desc d connection mesh state free bps R000\nsetting B X_R000 2 0\n",
       ":3: setting of partition 'B' not defined above"},
  };
  for (const auto& c : cases) {
    std::string file = world.scratch().write("bad.obsim", c.text);
    ProgramRun refused = world.run({"init", file});
    EXPECT_EQ(refused.code, 2) << refused.all();
    // Equality rather than a search: the refusal is exactly one line on the error stream, with
    // nothing before or after it.
    EXPECT_EQ(refused.err, file + c.error + "\n");
    EXPECT_EQ(world.dump(), before) << c.text;
  }
}

// One partition's life, each step with its exit status and the code its journal line shows.
TEST(QmObsimPartitions, ALifeWithItsCodesEachInTheJournal) {
  ObsimWorld world;
  world.init(fixture("torus-2x2x2"));
  // The exit status and the code are separate: a refusal exits 1 whatever its reason, and rc tells
  // the reason in the message and in the journal. The output is compared in full, so "" means the
  // step prints nothing.
  struct Step {
    std::vector<std::string> words;
    int exit;
    const char* rc;
    const char* out;
  };
  // The order matters, as each step builds on the state left by those before. P1 holds R100 once
  // booted, so S1 on the same R100 is refused with 5. Adding bob twice succeeds both times, while
  // removing dave, who was never added, gives 1. The free_delay of 3600 seconds keeps P1 from
  // becoming free during the test, so its removal is refused with 4 until the state is set to free
  // by hand; a second removal then finds no P1 and gives 1.
  const Step steps[] = {
      {{"partition", "define", "P1", "owner", "alice", "desc", "Quarrymill Partition", "connection", "torus", "bps",
        "R000,R100", "settings", "X_R000/2/0,X_R100/1/3"},
       0, "0", ""},
      {{"partition", "boot", "P1"}, 0, "0", ""},
      {{"partition", "boot", "P1"}, 1, "4", ""},
      {{"partition", "define", "S1", "owner", "bob", "desc", "d", "connection", "mesh", "small", "1", "bps", "R100",
        "nodecards", "R100-N00,R100-N01"},
       0, "0", ""},
      {{"partition", "boot", "S1"}, 1, "5", ""},
      {{"partition", "define", "P3", "owner", "carol", "desc", "d", "connection", "torus", "bps", "R010", "settings",
        "X_R010/2/0"},
       0, "0", ""},
      {{"set", "wire", "X_R010:2-X_R110:3", "state", "down"}, 0, "0", ""},
      {{"partition", "boot", "P3"}, 1, "4", ""},
      {{"partition", "user", "add", "P1", "bob"}, 0, "0", ""},
      {{"partition", "user", "add", "P1", "bob"}, 0, "0", ""},
      {{"partition", "user", "remove", "P1", "dave"}, 1, "1", ""},
      {{"job", "start", "--name", "a", "--partition", "P1", "--user", "alice"}, 0, "0", "1\n"},
      {{"job", "start", "--name", "b", "--partition", "P1", "--user", "bob"}, 0, "0", "2\n"},
      {{"job", "start", "--name", "c", "--partition", "P1", "--user", "eve"}, 1, "5", ""},
      {{"job", "start", "--name", "d", "--partition", "P3", "--user", "carol"}, 1, "4", ""},
      {{"job", "end", "1"}, 0, "0", ""},
      {{"config", "free_delay", "3600"}, 0, "0", ""},
      {{"partition", "free", "P1"}, 0, "0", ""},
      {{"partition", "remove", "P1"}, 1, "4", ""},
      {{"partition", "state", "P1", "free"}, 0, "0", ""},
      {{"partition", "remove", "P1"}, 0, "0", ""},
      {{"partition", "remove", "P1"}, 1, "1", ""},
  };
  for (const auto& step : steps) {
    ProgramRun ran = world.run(step.words);
    // The first two words, such as "partition boot", are what a refusal message starts with after
    // the program's name, so a step needs at least two words.
    std::string command = step.words[0] + " " + step.words[1];
    EXPECT_EQ(ran.code, step.exit) << command << "\n" << ran.all();
    EXPECT_EQ(ran.out, step.out) << command;
    if (step.exit == 1) {
      EXPECT_EQ(ran.err.rfind("qmobsim: " + command, 0), 0u) << ran.err;
      EXPECT_NE(ran.err.find(" refused: "), std::string::npos) << ran.err;
      EXPECT_NE(ran.err.find(std::string("(rc=") + step.rc + ")\n"), std::string::npos) << ran.err;
    }
  }
  ProgramRun journal = world.run({"journal"});
  std::vector<std::string> lines = lines_of(journal.out);
  // Refused steps and the repeated user add are journalled too: one line for init and one for each
  // of the 22 steps make 23. It is an assertion because the loop below indexes the lines by step.
  ASSERT_EQ(lines.size(), 1 + sizeof steps / sizeof steps[0]) << journal.out;
  EXPECT_NE(lines[0].find(" init machine=2,2,2 rc=0"), std::string::npos) << lines[0];
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    EXPECT_EQ(rc_of(lines[i + 1]), steps[i].rc) << lines[i + 1];
    // Entries are numbered from 1 and init takes the first, so step 0 is entry 2 and stands at
    // lines[1].
    EXPECT_EQ(lines[i + 1].rfind(std::to_string(i + 2) + " ", 0), 0u) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find(" cmd:"), std::string::npos);
  }
  EXPECT_NE(lines[1].find(" partition_define id=P1 owner=alice desc=\"Quarrymill Partition\" connection=torus"),
            std::string::npos);
  EXPECT_NE(lines[1].find(" settings=X_R000/2/0,X_R100/1/3 rc=0"), std::string::npos);
  // The freed partition's job still running was killed, the ended one kept its state.
  std::string jobs = world.run({"dump", "jobs"}).out;
  // Jobs outlive their partition: P1 has been removed by now, yet both lines still name it.
  EXPECT_NE(jobs.find("job 1 name a partition P1 state terminated user alice\n"), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("job 2 name b partition P1 state killed user bob\n"), std::string::npos) << jobs;
}

// With delays a partition is configuring and deallocating first, and ready and free a second
// later with nothing running in between: the states in effect are worked out at each read.
TEST(QmObsimPartitions, DelaysShowConfiguringAndDeallocatingFirst) {
  ObsimWorld world;
  world.init(fixture("torus-1x1x1"));
  ASSERT_EQ(world.run({"config", "boot_delay", "1"}).code, 0);
  ASSERT_EQ(world.run({"config", "free_delay", "1"}).code, 0);
  ASSERT_EQ(world.run({"partition", "define", "P", "owner", "alice", "desc", "d", "connection", "mesh", "bps", "R000"})
                .code,
            0);
  // Reads through the core instead of the command. The check on the result is an EXPECT because
  // ASSERT cannot be used in a lambda that returns a value; a missing partition makes at() throw,
  // which fails the test.
  auto state_of = [&](const std::string& id) {
    State state;
    std::string reason;
    EXPECT_EQ(read_state(world.dir(), &state, &reason), kDone) << reason;
    return state.partitions.at(id).state;
  };
  for (const auto& [command, first, then] :
       {std::tuple{"boot", kPartitionConfiguring, kPartitionReady},
        std::tuple{"free", kPartitionDeallocating, kPartitionFree}}) {
    // Taken before the command starts, so the time measured below includes the whole delay and can
    // only be longer than it, never shorter.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(world.run({"partition", command, "P"}).code, 0);
    // This read and the dump after it have to fall within the one second delay, or they would
    // already see the final state.
    EXPECT_EQ(state_of("P"), first) << command;
    EXPECT_NE(world.dump().find(std::string(" state ") + partition_state_name(first) + " "), std::string::npos);
    ASSERT_TRUE(eventually([&] { return state_of("P") == then; }, std::chrono::seconds(10))) << command;
    EXPECT_GE(elapsed_ms(start), 1000) << command;
  }
  // The state in effect is what the next change stores.
  ASSERT_EQ(world.run({"partition", "remove", "P"}).code, 0);
}

// A loop of 200 changes in one process while another reads through the core: every read parses,
// shows the state after a whole change and never one older than the read before.
TEST(QmObsimProcesses, ReadsSeeWholeChangesInOrderWhileAnotherProcessChanges) {
  ObsimWorld world;
  world.init(fixture("torus-2x2x2"));
  // Odd changes set R000 down and even ones set it up, so the number of changes alone tells the
  // expected state. The first failing command ends the script with 1, so exit status 0 means that
  // all 200 succeeded.
  std::string script = std::string("i=0; while [ $i -lt 200 ]; do i=$((i + 1)); ") +
                       "if [ $((i % 2)) -eq 1 ]; then s=down; else s=up; fi; " + "\"" + QM_OBSIM_PROGRAM +
                       "\" --state \"" + world.dir() + "\" set bp R000 state $s || exit 1; done";
  TestProcess loop;
  std::string why;
  ASSERT_EQ(loop.start({"/bin/sh", "-c", script}, "", world.scratch().file("loop.err"), why), 0) << why;
  // The init line is not counted, so the result is the number of the last change in the journal.
  auto changes_done = [&] {
    std::string text, reason;
    EXPECT_EQ(read_journal(world.dir(), &text, &reason), kDone) << reason;
    return static_cast<int>(lines_of(text).size()) - 1;
  };
  int reads = 0, determined = 0, last_seen = 0, status = -1;
  while (true) {
    // The state is read between two counts of the journal. If both give 7, no change was recorded
    // in between and the state must be that of change 7, which is odd: down. If they differ, only
    // the checks that hold for any whole state apply.
    int before = changes_done();
    State state;
    std::string reason;
    ASSERT_EQ(read_state(world.dir(), &state, &reason), kDone) << reason;
    int after = changes_done();
    const BasePartition* bp = state.bp_with_id("R000");
    ASSERT_NE(bp, nullptr);
    ASSERT_TRUE(bp->state == kUp || bp->state == kDown);
    ASSERT_EQ(state.bps.size(), 8u);
    reads++;
    // Between two journal readings with the same count the state is that of this change.
    if (before == after) {
      determined++;
      EXPECT_EQ(bp->state, before % 2 == 1 ? kDown : kUp) << "after change " << before;
      EXPECT_GE(before, last_seen);
      last_seen = before;
    }
    // Tested after the checks, so the state following the last change is examined too. No change
    // can follow it, so both counts agree in that round.
    if (before >= 200) break;
    // A wait of 0 only polls, and -1 means that the script is still running. Without this exit, a
    // script that failed early would leave the reader looping for a count of 200 that never comes.
    status = loop.wait(0);
    if (status != -1) break;
  }
  if (status == -1) status = loop.wait(60000);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ScratchDir::read(world.scratch().file("loop.err"));
  EXPECT_GT(reads, 1);
  EXPECT_GT(determined, 0);
  std::string text, reason;
  ASSERT_EQ(read_journal(world.dir(), &text, &reason), kDone);
  std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 201u);
  for (int i = 1; i <= 200; i++)
    EXPECT_NE(lines[i].find(std::string(" set kind=bp id=R000 state=") + (i % 2 == 1 ? "down" : "up") + " rc=0"),
              std::string::npos)
        << lines[i];
}

TEST(QmObsimDirectory, ADirectoryOthersMayWriteIsRefusedAtInit) {
  ObsimWorld world;
  ASSERT_EQ(mkdir(world.dir().c_str(), 0700), 0);
  // A separate chmod is needed because the umask can take bits away from the mode given to mkdir.
  // 0757 opens the directory to others but not to the group.
  ASSERT_EQ(chmod(world.dir().c_str(), 0757), 0);
  ProgramRun refused = world.run({"init", fixture("torus-1x1x1")});
  EXPECT_EQ(refused.code, 1) << refused.all();
  EXPECT_NE(refused.err.find("qmobsim: init refused: state directory " + world.dir() +
                             " is writable by group or others (rc=3)"),
            std::string::npos)
      << refused.err;
  struct stat status;
  // The refusal comes before anything is written: no state file exists in the directory.
  ASSERT_EQ(stat((world.dir() + "/state").c_str(), &status), -1);
  // A fresh directory is made 0755 whatever the umask.
  std::string fresh = world.scratch().path() + "/fresh";
  // The child inherits the umask, and with 0 nothing is masked, so the 0755 found below must come
  // from the program itself. The old value is put back at once because the umask belongs to the
  // whole test process.
  mode_t old = umask(0);
  ProgramRun made = world.run_in(fresh, {"init", fixture("torus-1x1x1")});
  umask(old);
  ASSERT_EQ(made.code, 0) << made.all();
  ASSERT_EQ(stat(fresh.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST(QmObsimDirectory, WithoutAStateDirectoryEveryCommandIsRefused) {
  ObsimWorld world;
  const char* saved = getenv("QM_OBSIM_STATE");
  // The text is copied because the pointer from getenv may not survive the changes to the
  // environment; later on, saved only tells whether the variable was set.
  std::string restore = saved ? saved : "";
  unsetenv("QM_OBSIM_STATE");
  std::vector<ProgramRun> runs;
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"dump"}, {"journal"}, {"partition", "boot", "P"},
                                             {"set", "bp", "R000", "state", "down"},
                                             {"job", "end", "1"},
                                             {"init", fixture("torus-1x1x1")}})
    runs.push_back([&] {
      // The command line is built here without --state, so with the variable unset the program has
      // no directory to work on.
      std::vector<std::string> argv = {QM_OBSIM_PROGRAM};
      argv.insert(argv.end(), words.begin(), words.end());
      return run_program(world.scratch(), argv);
    }());
  if (saved) setenv("QM_OBSIM_STATE", restore.c_str(), 1);
  for (const auto& ran : runs) {
    EXPECT_EQ(ran.code, 1) << ran.all();
    EXPECT_NE(ran.err.find("(rc=3)"), std::string::npos) << ran.err;
  }
  // The variable names the directory when --state does not.
  world.init(fixture("torus-1x1x1"));
  setenv("QM_OBSIM_STATE", world.dir().c_str(), 1);
  ProgramRun dumped = run_program(world.scratch(), {QM_OBSIM_PROGRAM, "dump", "machine"});
  // The environment is put back before the checks, whether the variable had a value or was unset,
  // so later tests in this process find it as it was.
  if (saved) setenv("QM_OBSIM_STATE", restore.c_str(), 1);
  else unsetenv("QM_OBSIM_STATE");
  EXPECT_EQ(dumped.code, 0) << dumped.all();
  EXPECT_EQ(dumped.out.rfind("machine 1 1 1\n", 0), 0u);
}

}  // namespace
