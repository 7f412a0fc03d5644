// The operations of the core in-process, as the C interface calls them: definitions refused
// with nothing stored, the names the C path gives, the faults it fires, the state directory's
// own checks, and code 3 from every call when no directory is named.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ObsimDescription.h"
#include "ObsimOperations.h"
#include "ScratchDir.h"

namespace {

using namespace obsim;

// Gives the fixture's text rather than its path, so that a test can append description lines
// before parsing. The appended lines rely on the fixture ending in a newline; otherwise the first
// would run into its last line.
std::string fixture_text(const std::string& name) {
  return ScratchDir::read(std::string(QM_OBSIM_FIXTURES) + "/" + name + ".obsim");
}

// A state directory made from a description, in a scratch directory.
class StateWorld {
 public:
  // Checks with EXPECT because gtest's ASSERT macros return from the function, which a constructor
  // can't do. After a failed parse the test body therefore still runs. Creating the directory also
  // writes the journal's first entry, so a test's own changes are numbered from 2.
  explicit StateWorld(const std::string& text) : dir_(scratch_.path() + "/state") {
    State state;
    std::string error;
    EXPECT_TRUE(parse_description(text, "world", &state, &error)) << error;
    EXPECT_EQ(init_state(dir_, Origin::kApi, state, &error), kDone) << error;
  }
  const std::string& dir() const { return dir_; }
  // Reads the directory again at each call. A State kept from before an operation doesn't show
  // that operation's effect, so call this after the change under test.
  State state() const {
    State state;
    std::string reason;
    EXPECT_EQ(read_state(dir_, &state, &reason), kDone) << reason;
    return state;
  }
  std::string journal() const {
    std::string text, reason;
    EXPECT_EQ(read_journal(dir_, &text, &reason), kDone) << reason;
    return text;
  }

 private:
  // Must stay declared before dir_: members are initialised in declaration order, and dir_ is
  // built from this one's path.
  ScratchDir scratch_;
  std::string dir_;
};

// Fills in what a definition needs besides base partitions and settings, so that a test can spoil
// one field and leave the rest as they are.
Partition large(std::vector<std::string> bps, std::vector<Setting> settings = {}) {
  Partition partition;
  partition.owner = "alice";
  partition.description = "Quarrymill Partition";
  partition.connection = kConnectionTorus;
  partition.images = {"cn.img", "io.img", "rd.img", "ml.img"};
  partition.bps = std::move(bps);
  partition.settings = std::move(settings);
  return partition;
}

// Builds on large() with a single base partition and no settings. A test that wants a small
// partition with settings or a second base partition has to alter the result.
Partition small(const std::string& bp, std::vector<std::string> cards) {
  Partition partition = large({bp});
  partition.small = true;
  partition.nodecards = std::move(cards);
  return partition;
}

TEST(ObsimDefinitions, BadDefinitionsAreRefusedWithTwoAndStoreNothing) {
  StateWorld world(fixture_text("torus-2x2x2"));
  Partition no_owner = large({"R000"});
  no_owner.owner = "";
  Partition quoted_description = large({"R000"});
  quoted_description.description = "say \"hi\"";
  Partition small_with_settings = small("R000", {"R000-N00"});
  small_with_settings.settings = {{"X_R000", 2, 0}};
  Partition large_with_cards = large({"R000"});
  large_with_cards.nodecards = {"R000-N00"};
  // The partitions are copied into the table, so later edits must go through cases[i], not through
  // the variables above. The settings are switch and two ports: X_R000 with 2 and 0 is a setting
  // the naming test below stores.
  struct Case {
    const char* what;
    Partition partition;
  } cases[] = {
      {"no owner", no_owner},
      {"a quote in the description", quoted_description},
      {"no base partition", large({})},
      {"an unknown base partition", large({"R000", "R900"})},
      {"a small one of two base partitions", small("R000", {"R000-N00"})},
      {"a small one without node cards", small("R000", {})},
      {"a node card of another base partition", small("R000", {"R100-N00"})},
      {"a small one with settings", small_with_settings},
      {"a large one with node cards", large_with_cards},
      {"an unknown switch", large({"R000"}, {{"X_R900", 2, 0}})},
      {"a port without a wire", large({"R000"}, {{"X_R000", 4, 0}})},
      {"a port out of range", large({"R000"}, {{"X_R000", 6, 0}})},
  };
  // Index 4 is the small partition of two base partitions; small() takes one, so the second is
  // added here. A case inserted above that entry shifts the index, and this would then spoil a
  // different case.
  cases[4].partition.bps.push_back("R100");
  for (const auto& c : cases) {
    std::string id, reason;
    EXPECT_EQ(define_partition(world.dir(), Origin::kApi, c.partition, true, &id, &reason), kInvalidArgument)
        << c.what;
  }
  State state = world.state();
  EXPECT_TRUE(state.partitions.empty());
  // A refused definition uses up no number either: the counter is where it was before the calls.
  EXPECT_EQ(state.next_partition, 1);
}

TEST(ObsimDefinitions, TheInterfaceNamesPartitionsFromNextPartitionSkippingIdsInUse) {
  // The counter points at 2 while QMP2 is already taken, so the first generated name has to skip
  // to QMP3. That leaves the counter at 4, the next definition gets QMP4, and the counter ends at
  // 5.
  StateWorld world(fixture_text("torus-2x2x2") +
                   "partition QMP2 owner bob desc d connection mesh state free bps R110\n"
                   "next_partition 2\n");
  std::string id, reason;
  ASSERT_EQ(define_partition(world.dir(), Origin::kApi, large({"R000", "R100"}, {{"X_R000", 2, 0}}), true, &id,
                             &reason),
            kDone)
      << reason;
  EXPECT_EQ(id, "QMP3");
  ASSERT_EQ(define_partition(world.dir(), Origin::kApi, small("R010", {"R010-N00", "R010-N01"}), true, &id, &reason),
            kDone);
  EXPECT_EQ(id, "QMP4");
  State state = world.state();
  EXPECT_EQ(state.next_partition, 5);
  EXPECT_EQ(state.partitions.at("QMP3").state, kPartitionFree);
  EXPECT_EQ(state.partitions.at("QMP3").settings.size(), 1u);
  // The command's path takes the id it is given and refuses one in use with 4.
  Partition named = large({"R001"});
  // R001 belongs to none of the partitions defined so far, so the clash is over the id. Passing
  // false makes define_partition use this id instead of generating one.
  named.id = "QMP3";
  EXPECT_EQ(define_partition(world.dir(), Origin::kCommand, named, false, &id, &reason), kIncompatibleState);
  std::string journal = world.journal();
  // The operations run inside the test process, so the journal carries this process's own pid. The
  // search starts at the space before the origin, which leaves the entry's number out of the
  // match. A value with spaces and an empty list are written in quotes.
  EXPECT_NE(journal.find(" api:" + std::to_string(getpid()) +
                         " partition_define id=QMP3 owner=alice desc=\"Quarrymill Partition\" connection=torus mode=0 "
                         "small=0 images=cn.img,io.img,rd.img,ml.img bps=R000,R100 nodecards=\"\" "
                         "settings=X_R000/2/0 rc=0\n"),
            std::string::npos)
      << journal;
  // Refused changes are journalled too, with their code at the end of the entry.
  EXPECT_NE(journal.find(" cmd:" + std::to_string(getpid()) + " partition_define id=QMP3 "), std::string::npos);
  EXPECT_NE(journal.find("rc=4\n"), std::string::npos);
}

TEST(ObsimJobs, AFreedPartitionKillsItsUnfinishedJobsAndKeepsTheEndedOnes) {
  // Job 1 has already ended, job 2 is still loading, and job 3 is started below, taking its number
  // from next_job. Freeing P must leave the first alone and kill the other two.
  StateWorld world(fixture_text("torus-1x1x1") +
                   "partition P owner alice desc d connection mesh state ready bps R000\n"
                   "job 1 name done partition P state terminated\n"
                   "job 2 name loading partition P state being_loaded\n"
                   "next_job 3\n");
  int64_t number = 0;
  ASSERT_EQ(start_job(world.dir(), "step", "P", "alice", &number), kDone);
  EXPECT_EQ(number, 3);
  EXPECT_EQ(start_job(world.dir(), "step", "GONE", "alice", &number), kNotFound);
  EXPECT_EQ(end_job(world.dir(), 99), kNotFound);
  std::string reason;
  ASSERT_EQ(destroy_partition(world.dir(), Origin::kApi, "P", &reason), kDone);
  State state = world.state();
  EXPECT_EQ(state.partitions.at("P").state, kPartitionFree);
  EXPECT_EQ(state.jobs.at(1).state, kJobTerminated);
  EXPECT_EQ(state.jobs.at(2).state, kJobKilled);
  EXPECT_EQ(state.jobs.at(3).state, kJobKilled);
  EXPECT_EQ(state.jobs.at(3).user, "alice");
  // A removed partition's jobs keep its name.
  ASSERT_EQ(remove_partition(world.dir(), Origin::kApi, "P", &reason), kDone);
  EXPECT_EQ(world.state().jobs.at(3).partition, "P");
}

TEST(ObsimFaults, FiredByMatchCountedDownAndJournalled) {
  StateWorld world(fixture_text("torus-1x1x1") +
                   "fail rm_get_data rc 9 field 12 match R000\n"
                   "fail pm_create_partition count 2\n"
                   "fail rm_get_jobs count 0 rc 3\n");
  int rc = 0;
  // These two calls each miss on one condition, first the field and then the match text. Neither
  // uses up the fault, which still fires on the next call.
  EXPECT_EQ(fire_fault(world.dir(), "rm_get_data", 11, "R000", &rc), kNotFound);
  EXPECT_EQ(fire_fault(world.dir(), "rm_get_data", 12, "R100", &rc), kNotFound);
  ASSERT_EQ(fire_fault(world.dir(), "rm_get_data", 12, "R000", &rc), kDone);
  EXPECT_EQ(rc, 9);
  // A fault without a count fires once and is then spent.
  EXPECT_EQ(fire_fault(world.dir(), "rm_get_data", 12, "R000", &rc), kNotFound);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(fire_fault(world.dir(), "pm_create_partition", std::nullopt, "P", &rc), kDone);
    // The fault line gives no rc, so the default 7 is returned; rc still held 9 from the earlier
    // fault before the first of these calls.
    EXPECT_EQ(rc, 7);
  }
  EXPECT_EQ(fire_fault(world.dir(), "pm_create_partition", std::nullopt, "P", &rc), kNotFound);
  // Count 0 means no limit, so this fault isn't used up by firing.
  for (int i = 0; i < 3; i++) ASSERT_EQ(fire_fault(world.dir(), "rm_get_jobs", std::nullopt, "", &rc), kDone);
  // Spent faults are dropped from the state; the one left is the unlimited rm_get_jobs fault.
  EXPECT_EQ(world.state().faults.size(), 1u);
  std::string journal = world.journal();
  EXPECT_NE(journal.find(" fault rm_get_data rc=9\n"), std::string::npos) << journal;
  EXPECT_NE(journal.find(" fault rm_get_jobs rc=3\n"), std::string::npos);
  std::string reason;
  ASSERT_EQ(clear_faults(world.dir(), Origin::kApi, &reason), kDone);
  EXPECT_EQ(fire_fault(world.dir(), "rm_get_jobs", std::nullopt, "", &rc), kNotFound);
}

// Threads of one process share the directory's object: their changes are serialised, none lost,
// the journal numbered without a gap.
TEST(ObsimStateDirectory, ChangesFromSeveralThreadsAreAllStoredAndJournalled) {
  StateWorld world(fixture_text("torus-2x2x2"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&world, t] {
      for (int i = 0; i < 25; i++) {
        std::string reason;
        Wire wire;
        // Thread and loop number together make the id unique, for example w3-24 for the last wire
        // of the last thread. The ends are the same for all the wires, so the id alone tells them
        // apart.
        wire.id = "w" + std::to_string(t) + "-" + std::to_string(i);
        wire.from_id = "R000";
        wire.to_id = "R100";
        EXPECT_EQ(add_wire(world.dir(), Origin::kApi, wire, &reason), kDone) << reason;
        State state;
        // Reads back at once, while other threads are still adding: a change must be visible by
        // the time add_wire returns. State and reason are local to the iteration, so the threads
        // share nothing but the world.
        EXPECT_EQ(read_state(world.dir(), &state, &reason), kDone) << reason;
        EXPECT_NE(state.wire_with_id(wire.id), nullptr);
      }
    });
  for (auto& thread : threads) thread.join();
  // The fixture brings 72 wires and the threads add 4 times 25.
  EXPECT_EQ(world.state().wires.size(), 72u + 100u);
  std::string journal = world.journal();
  // Entry 1 comes from creating the directory and the other 100 from the added wires; the reads in
  // between leave no entry. The newline in front ties the number to the start of a line, and the
  // first line has none before it.
  for (int seq = 1; seq <= 101; seq++)
    EXPECT_NE(journal.find((seq == 1 ? "" : "\n") + std::to_string(seq) + " "), std::string::npos) << seq;
  EXPECT_EQ(journal.find("\n102 "), std::string::npos);
}

TEST(ObsimStateDirectory, NoStateGivesThreeFromEveryCall) {
  const char* saved = getenv("QM_OBSIM_STATE");
  // Copied because changing the environment may invalidate the pointer getenv gave. Afterwards
  // saved serves just to tell whether the variable was set, so that an unset one stays unset.
  std::string restore = saved ? saved : "";
  unsetenv("QM_OBSIM_STATE");
  State state;
  std::string reason, id, text;
  int64_t number = 0;
  int rc = 0;
  Fault fault;
  fault.operation = "rm_get_data";
  // A braced list is evaluated in order, so the index in a failure message is the call's position
  // counted from 0: call 4 is boot_partition. The codes are collected first and checked after the
  // variable has been restored.
  int codes[] = {
      read_state("", &state, &reason),
      init_state("", Origin::kApi, state, &reason),
      read_journal("", &text, &reason),
      define_partition("", Origin::kApi, large({"R000"}), true, &id, &reason),
      boot_partition("", Origin::kApi, "P", &reason),
      destroy_partition("", Origin::kApi, "P", &reason),
      remove_partition("", Origin::kApi, "P", &reason),
      add_partition_user("", Origin::kApi, "P", "u", &reason),
      remove_partition_user("", Origin::kApi, "P", "u", &reason),
      force_partition_state("", Origin::kApi, "P", 2, &reason),
      start_job("", "n", "P", "u", &number),
      end_job("", 1),
      set_component_state("", Origin::kApi, "bp", "R000", kDown, &reason),
      set_bp_flag("", Origin::kApi, "R000", "sdb", true, &reason),
      set_nodecard_io("", Origin::kApi, "R000-N00", 2, &reason),
      add_wire("", Origin::kApi, Wire(), &reason),
      remove_wire("", Origin::kApi, "w", &reason),
      add_nodecard("", Origin::kApi, "n", "R000", 0, &reason),
      add_fault("", Origin::kApi, fault, &reason),
      clear_faults("", Origin::kApi, &reason),
      fire_fault("", "rm_get_data", std::nullopt, "", &rc),
      set_delay("", Origin::kApi, "boot_delay", 1, &reason),
  };
  if (saved) setenv("QM_OBSIM_STATE", restore.c_str(), 1);
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) EXPECT_EQ(codes[i], kNoState) << "call " << i;
}

TEST(ObsimStateDirectory, ADirectoryOthersMayWriteOrALinkIsNoState) {
  StateWorld world(fixture_text("torus-1x1x1"));
  ScratchDir scratch;
  std::string link = scratch.path() + "/link";
  // The link leads to a directory that is itself acceptable, so the refusal is due to the link.
  ASSERT_EQ(symlink(world.dir().c_str(), link.c_str()), 0);
  State state;
  std::string reason;
  EXPECT_EQ(read_state(link, &state, &reason), kNoState);
  EXPECT_NE(reason.find("symbolic link"), std::string::npos);
  ASSERT_EQ(chmod(world.dir().c_str(), 0775), 0);
  EXPECT_EQ(read_state(world.dir(), &state, &reason), kNoState);
  EXPECT_NE(reason.find("writable by group or others"), std::string::npos);
  // An operation that changes the state makes the same directory check as a read.
  EXPECT_EQ(boot_partition(world.dir(), Origin::kApi, "P", &reason), kNoState);
  // With group write taken away the same directory is accepted again: the check is made afresh at
  // each call and an earlier refusal isn't remembered.
  ASSERT_EQ(chmod(world.dir().c_str(), 0755), 0);
  EXPECT_EQ(read_state(world.dir(), &state, &reason), kDone);
}

TEST(ObsimStateDirectory, AStateThatDoesNotParseIsIncompatible) {
  StateWorld world(fixture_text("torus-1x1x1"));
  std::string path = world.dir() + "/state";
  ASSERT_EQ(unlink(path.c_str()), 0);
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs("machine 1 1 1\nbogus\n", file);
  // Closing flushes the text to disk; before that, read_state might find the file empty.
  fclose(file);
  State state;
  std::string reason;
  // The directory itself passes its checks here, so the code differs from the one for a missing or
  // refused directory.
  EXPECT_EQ(read_state(world.dir(), &state, &reason), kIncompatibleState);
  EXPECT_NE(reason.find("state:2: unknown directive 'bogus'"), std::string::npos) << reason;
}

}  // namespace
