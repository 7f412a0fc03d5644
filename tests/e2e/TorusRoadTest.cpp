// The torus machine query on a scratch cluster whose central manager reads the simulated control
// system: the whole machine, base partitions by name, the machine's changes seen by the next
// query (a base partition set down, a wire added and the re-init it brings), a failed machine
// read, a torus step counted while it waits and no longer once it is gone; and the answer of a
// central manager without a torus machine, or without its library.
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "TorusWorld.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

// What qm_e2e_query orbis printed: the answer and the record lines by kind.
struct OrbisAnswer {
  int answer = -1;
  std::vector<std::string> bps, nodecards, switches, wires, partitions;
  std::string counts;
  Ran ran;

  // The ids of the base partitions, in order.
  std::vector<std::string> bp_ids() const {
    std::vector<std::string> ids;
    for (const std::string& line : bps) ids.push_back(e2e::words_of(line)[1]);
    return ids;
  }
  std::string bp_line(const std::string& id) const {
    for (const std::string& line : bps) {
      if (e2e::words_of(line)[1] == id) return line;
    }
    return "";
  }
};

// The torus machine query through qm_e2e_query on a cluster of either fixture.
template <class World>
class OrbisQuery : public World {
 protected:
  OrbisAnswer orbis(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {World::query_program(), "orbis"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    OrbisAnswer got;
    got.ran = World::run(argv);
    std::istringstream lines(got.ran.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> words = e2e::words_of(line);
      if (words.empty()) continue;
      if (words[0] == "orbis" && words.size() == 2) got.answer = std::stoi(words[1]);
      if (words[0] == "bp") got.bps.push_back(line);
      if (words[0] == "nodecard") got.nodecards.push_back(line);
      if (words[0] == "switch") got.switches.push_back(line);
      if (words[0] == "wire") got.wires.push_back(line);
      if (words[0] == "partition") got.partitions.push_back(line);
      if (words[0] == "counts") got.counts = line;
    }
    return got;
  }
  // The query failed as a central manager without a working torus machine answers.
  void expect_not_active(const OrbisAnswer& got) const {
    EXPECT_EQ(got.ran.out, "orbis 0\n") << got.ran.all();
    EXPECT_TRUE(World::wait_log("NegotiatorLog",
                                "virtual void QueryOrbis::do_command(): Orbis is not enabled or is not active"));
  }
};

class TorusRoad : public OrbisQuery<e2e::TorusWorld> {};

TEST_F(TorusRoad, TheQueryAnswersTheMachineAsTheControlSystemHasIt) {
  OrbisAnswer whole = orbis({"flags", "1"});
  ASSERT_EQ(whole.answer, 1) << whole.ran.all();
  EXPECT_EQ(whole.bps.size(), 8u);
  EXPECT_EQ(whole.nodecards.size(), 8u * 16);
  EXPECT_EQ(whole.switches.size(), 24u);
  EXPECT_EQ(whole.wires.size(), 72u);
  EXPECT_EQ(whole.counts, "counts 0 0");
  EXPECT_EQ(whole.bp_line("R000"), "bp R000 UP - FREE");
  // The library's say lines reach the log through the bridge log thread, without a header.
  EXPECT_TRUE(wait_log("NegotiatorLog", "\nobsim: rm_get_OBX"));
  EXPECT_EQ(log("NegotiatorLog").find("cannot load the Orbis bridge library"), std::string::npos);

  OrbisAnswer two = orbis({"flags", "0x4000", "R000", "R011"});
  ASSERT_EQ(two.answer, 1) << two.ran.all();
  EXPECT_EQ(two.bp_ids(), (std::vector<std::string>{"R000", "R011"}));
  EXPECT_EQ(two.switches.size(), 24u);
  EXPECT_EQ(orbis({"flags", "1"}).bps.size(), 8u);  // the restriction ended with the reply
  EXPECT_EQ(orbis({"flags", "0x4000", "All"}).bps.size(), 8u);

  ASSERT_EQ(obsim({"set", "bp", "R001", "state", "down"}).code(), 0);
  EXPECT_EQ(orbis({}).bp_line("R001"), "bp R001 DOWN - FREE");

  ASSERT_EQ(obsim({"wire", "add", "W_EXTRA", "from", "R000:0", "to", "R001:1"}).code(), 0);
  OrbisAnswer rewired = orbis({});
  EXPECT_EQ(rewired.wires.size(), 73u) << rewired.ran.all();
  std::string negotiator = log("NegotiatorLog");
  EXPECT_NE(negotiator.find("OB: orig wire count 72 doesn't match 73 from bridge. Must re-init!"), std::string::npos);
  EXPECT_NE(negotiator.find("OB: cmObManager::loadResources() - resources have changed. Must wipe old info and re-init!"),
            std::string::npos);

  // A kind of query the command does not know: a failure, nothing refreshed.
  EXPECT_EQ(orbis({"flags", "2"}).ran.out, "orbis 0\n");
}

// No scheduling pass runs, so that only the queries read the machine.
class TorusRoadWithoutPasses : public TorusRoad {
 protected:
  void SetUp() override {
    extra_["NEGOTIATOR_INTERVAL"] = "0";
    TorusRoad::SetUp();
  }
};

TEST_F(TorusRoadWithoutPasses, AFailedMachineReadEndsTheTorusMachineUntilItIsLoadedAgain) {
  ASSERT_EQ(orbis({}).answer, 1);
  ASSERT_EQ(obsim({"fail", "rm_get_OBX"}).code(), 0);
  OrbisAnswer failed = orbis({});
  EXPECT_EQ(failed.ran.out, "orbis 0\n") << failed.ran.all();
  EXPECT_TRUE(wait_log("NegotiatorLog",
                       "virtual void QueryOrbis::do_command(): ERROR loading ObMachine for Orbis Query"));
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: ERROR - rm_get_OBX failed"));
  // The failed read cleared the active flag; the query does not load the library again.
  expect_not_active(orbis({}));
}

TEST_F(TorusRoad, ATorusStepCountsWhileItIsInTheQueues) {
  // More c-nodes than torus-2x2x2 holds, so that the step waits.
  std::string file = write_job("torus.cmd",
                               "# @ job_type = orbis\n# @ ob_size = 8192\n# @ wall_clock_limit = 00:10:00\n"
                               "# @ executable = /bin/true\n# @ queue\n");
  Ran submitted;
  std::string job = submit(file, submitted, "nobody");
  ASSERT_FALSE(job.empty()) << submitted.all();
  Ran listing;
  ASSERT_TRUE(eventually([&] {
    listing = tool("qmq", {"-b"});
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> words = e2e::words_of(line);
      // Id, owner, the submission's date and time, then the QM state.
      if (line.rfind(e2e::step_prefix(job), 0) == 0 && words.size() > 4 && words[4] == "I") return true;
    }
    return false;
  })) << listing.all() << "\nSchedLog:\n" << log("SchedLog");
  ASSERT_TRUE(eventually([&] { return orbis({}).counts == "counts 1 0"; })) << orbis({}).ran.all();
  // The job query shows its torus status: no partition given yet, so nothing was read for it.
  Ran steps = run({query_program(), "steps"});
  EXPECT_NE(steps.out.find("\ntorus - size 0 shape 0x0x0 connection -1 partition_state FREE job 0 job_state IDLE\n"),
            std::string::npos)
      << steps.all();
  Ran cancelled = tool("qmcancel", {job}, "nobody");
  ASSERT_EQ(cancelled.code(), 0) << cancelled.all();
  ASSERT_TRUE(wait_job_gone(job));
  EXPECT_EQ(orbis({}).counts, "counts 0 0");
}

// A torus machine whose library is not configured: the central manager starts, says why, and
// answers the query as one without a torus machine.
class TorusRoadWithoutLibrary : public TorusRoad {
 protected:
  void SetUp() override {
    extra_["ORBIS_BRIDGE_LIBRARY"] = "";
    TorusRoad::SetUp();
  }
};

TEST_F(TorusRoadWithoutLibrary, TheQueryFindsNoActiveTorusMachine) {
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: ERROR - cannot load the Orbis bridge library"));
  expect_not_active(orbis({"flags", "1"}));
}

// --- The scheduling model's refresh in every backfill pass ---------------------------------------

// The positions of the texts in the text, each after the one before; npos for the first missing.
size_t in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return at;
    at += part.size();
  }
  return at;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

const char kSetUpEnd[] = "OB: cmObMachine::setupDataStructures() of OB/X machine end";
const char kLoaded[] = "OB: cmObManager::loadResources() - end successfully";

class TorusRoadSplit : public TorusRoad {
 protected:
  void SetUp() override {
    fixture_ = "torus-8x1x1-split";
    TorusRoad::SetUp();
  }
};

TEST_F(TorusRoadSplit, TheFirstPassSetsTheModelUpInTheFoldedOrderAndOnlyAChangeSetsItUpAgain) {
  ASSERT_TRUE(wait_log("NegotiatorLog", kSetUpEnd));
  std::vector<std::string> parts = {"OB: orderBPsRelativeToTopology dim=0 dim_size=8"};
  for (const char* x : {"0", "1", "7", "2", "6", "3", "5", "4"}) {
    parts.push_back(std::string("OB: switch=X_R") + x + "00 bp=R" + x + "00");
  }
  parts.push_back(kSetUpEnd);
  std::string negotiator = log("NegotiatorLog");
  EXPECT_NE(in_order(negotiator, parts), std::string::npos) << negotiator;
  // Later passes refresh the model without setting it up again.
  ASSERT_TRUE(wait_log("NegotiatorLog", kLoaded, 3));
  EXPECT_EQ(occurrences(log("NegotiatorLog"), kSetUpEnd), 1u);
  ASSERT_EQ(obsim({"wire", "add", "W_EXTRA", "from", "X_R000:4", "to", "X_R100:5"}).code(), 0);
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: cmObManager::loadResources() - resources have changed. Must wipe old info and re-init!"));
  EXPECT_TRUE(wait_log("NegotiatorLog", kSetUpEnd, 2));
}

// A drain file named in the central manager's environment.
class TorusRoadDrained : public TorusRoad {
 protected:
  ::testing::AssertionResult before_master_starts() override {
    write_drain_file("# comment\n\n   \nR000\nR000\nR999\nR001 \n");
    environment_["QM_BP_DRAIN_FILE"] = drain_file();
    return TorusRoad::before_master_starts();
  }
  std::string drain_file() const { return path("drain"); }
  void write_drain_file(const std::string& text) const {
    std::string temporary = drain_file() + ".new";
    FILE* out = fopen(temporary.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs(text.c_str(), out);
    fclose(out);
    ASSERT_EQ(rename(temporary.c_str(), drain_file().c_str()), 0);
  }
};

TEST_F(TorusRoadDrained, EveryPassReadsTheDrainFileAgain) {
  const std::string error = "OB: ERROR in int cmObManager::readBPDrainFile(cmObMachine*) const: BP ";
  EXPECT_TRUE(wait_log("NegotiatorLog", error + "\"R999\" listed in drain file " + drain_file() + " is not a valid BP"));
  EXPECT_TRUE(wait_log("NegotiatorLog", error + "\"R001 \" listed in drain file " + drain_file() + " is not a valid BP"));
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: readBPDrainFile: BP \"R000\" added to drain list", 2));
  write_drain_file("R001\n");
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: readBPDrainFile: BP \"R001\" added to drain list"));
  ASSERT_EQ(unlink(drain_file().c_str()), 0);
  EXPECT_TRUE(wait_log("NegotiatorLog", "ERROR in int cmObManager::readBPDrainFile(cmObMachine*) const: Cannot open "
                                        "drain bp file, " + drain_file() + "."));
}

TEST_F(TorusRoad, AFailedMachineReadEndsThePassRefreshAndTheNextPassLoadsTheLibraryAgain) {
  ASSERT_TRUE(wait_log("NegotiatorLog", kLoaded));
  ASSERT_EQ(obsim({"fail", "rm_get_OBX"}).code(), 0);
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: ERROR - rm_get_OBX failed (rc=7)"));
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: ERROR on loading Orbis resources (code=1)"));
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: cmObManager::loadResources() - Orbis is not active"));
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: cmObManager::loadResources() - successfully loaded Orbis libraries"));
  EXPECT_TRUE(eventually([&] { return orbis({}).answer == 1; }));
}

// The control system defines partitions when the cluster starts.
class TorusRoadPartitions : public TorusRoad {
 protected:
  void SetUp() override {
    fixture_ = "torus-2x2x2-partitions";
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
    TorusRoad::SetUp();
  }
};

TEST_F(TorusRoadPartitions, TheQueryListsPartitionsAndEveryPassReadsPartitionsAndJobs) {
  OrbisAnswer all = orbis({"flags", "0x8000", "all"});
  ASSERT_EQ(all.answer, 1) << all.ran.all();
  EXPECT_EQ(all.partitions, (std::vector<std::string>{"partition FOR1 READY R000", "partition QMP7 FREE R100",
                                                      "partition QMP8 ERROR R010", "partition QMP9 READY R110"}));
  EXPECT_TRUE(all.bps.empty());
  EXPECT_EQ(orbis({"flags", "0x8000", "ALL"}).partitions.size(), 4u);
  EXPECT_EQ(orbis({"flags", "0x8000", "FOR1", "nosuch"}).partitions,
            (std::vector<std::string>{"partition FOR1 READY R000"}));
  EXPECT_EQ(orbis({"flags", "0x8000"}).partitions.size(), 0u);
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: ObManager::return_codes cmObPartitionManager::loadPartitions() begin", 2));
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: loadJobs() retrieved 1 jobs total.", 2));
}

// A site's partition and two of ours, one idle, with the inventory dump on.
class TorusRoadInventory : public TorusRoad {
 protected:
  void SetUp() override {
    fixture_ = "torus-2x2x2-inventory";
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
    TorusRoad::SetUp();
  }
  // The partitions of the control system as its dump writes them.
  std::string partitions() const { return obsim({"dump", "partitions"}).out; }
  std::string partition_line(const std::string& id) const {
    std::istringstream lines(partitions());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("partition " + id + " ", 0) == 0) return line;
    }
    return "";
  }
};

TEST_F(TorusRoadInventory, EveryPassChargesBusyPartitionsAndDumpsThem) {
  const std::string partition_line =
      "OB: inventory, Partition excl=(1,1,1) QM's=F reusable=F shape=2x1x1 sz=1024 ST=READY id=\"FOR1\"";
  ASSERT_TRUE(wait_log("NegotiatorLog", partition_line));
  std::string negotiator = log("NegotiatorLog");
  size_t bp = negotiator.find("OB: inventory,   BP::id,state     = \"R000\", \"UP\"");
  ASSERT_NE(bp, std::string::npos);
  // The lines of R000 follow its id line.
  size_t part = negotiator.find("OB: inventory,     ::partId,state = \"FOR1\", \"READY\"", bp);
  size_t excl = negotiator.find("OB: inventory,     ::exclusive    = (1,1,1)", bp);
  size_t next_bp = negotiator.find("OB: inventory,   BP::id", bp + 1);
  EXPECT_LT(part, next_bp);
  EXPECT_LT(excl, next_bp);
  // Freed in the control system: a pass begun after it charges nothing on R000 and lists no FOR1.
  size_t dumps = occurrences(log("NegotiatorLog"), "BF PR: inventory, TIME");
  ASSERT_EQ(obsim({"partition", "free", "FOR1"}).code(), 0);
  ASSERT_TRUE(wait_log("NegotiatorLog", "BF PR: inventory, TIME", static_cast<int>(dumps) + 2));
  negotiator = log("NegotiatorLog");
  size_t last = negotiator.rfind("BF PR: inventory, START");
  size_t dump_end = negotiator.find("BF PR: inventory, TIME", last);
  ASSERT_NE(dump_end, std::string::npos);
  std::string dump = negotiator.substr(last, dump_end - last);
  EXPECT_EQ(dump.find("id=\"FOR1\""), std::string::npos) << dump;
  size_t r000 = dump.find("OB: inventory,   BP::id,state     = \"R000\", \"UP\"");
  ASSERT_NE(r000, std::string::npos);
  size_t r000_excl = dump.find("::exclusive    = ", r000);
  EXPECT_EQ(dump.substr(r000_excl, 24), "::exclusive    = (0,0,0)");
}

TEST_F(TorusRoadInventory, WithoutReuseAPassShutsOurIdlePartitionDown) {
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: Partition QMP8 has been destroyed."));
  EXPECT_TRUE(eventually([&] { return partition_line("QMP8").find("state free") != std::string::npos; }))
      << partitions();
  EXPECT_NE(partition_line("QMP9").find("state ready"), std::string::npos) << partitions();
  EXPECT_NE(partition_line("FOR1").find("state ready"), std::string::npos) << partitions();
  ASSERT_TRUE(wait_log("NegotiatorLog", "BF PR: inventory, TIME", 3));
  EXPECT_EQ(occurrences(log("NegotiatorLog"), "has been destroyed."), 1u);
}

class PlainRoad : public OrbisQuery<e2e::ClusterWorld> {};

TEST_F(PlainRoad, ACentralManagerWithoutATorusMachineAnswersTheQueryWithAFailure) {
  expect_not_active(orbis({"flags", "1"}));
}

}  // namespace
