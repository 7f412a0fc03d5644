// The torus machine's partitions against the simulated control system: reading them, candidates
// from wirings, reuse weights and interference, the partition table and its garbage collector,
// the control-system jobs, and the steps' partition links.
#include <gtest/gtest.h>

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TorusModelWorld.h"
#include "Hard.h"
#include "IntervalTimers.h"
#include "JobStartPreemptCollection.h"
#include "QueryOrbis.h"
#include "cm.h"
#include "cmObPartition.h"
#include "cmObPartitionManager.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/ObManager.h"
#include "qm/TracedLock.h"

namespace {

// The inner quotes are part of the text, so the description stays one word of the control-system
// language despite its space. Partitions carrying it are read as qm_owned, and the collector
// removes no others: FOREIGN, described as site, stays.
const char kMarker[] = "\"Quarrymill Partition\"";

// A control system described by the text, a scheduling model filled from it and a partition
// table on that model.
struct PartitionWorld {
  // The state has to be in place before loadResources, which fills the model from it. The result
  // is kept in rc because a constructor cannot use a fatal assertion, so each test checks rc
  // before it relies on the model.
  explicit PartitionWorld(const std::string& description, const std::string& keywords = "") : world(keywords) {
    world.replace_state(description);
    state = world.scratch().path() + "/other-state";
    rc = world.manager.loadResources(&model, 1);
  }
  // A qmobsim command on the current state.
  void obsim(const std::vector<std::string>& words) const {
    // A fatal assertion returns only from this function, so after a failed command the calling
    // test is marked as failed but runs on.
    ProgramRun ran = world.run_in(state, words);
    ASSERT_EQ(ran.code, 0) << ran.all();
  }
  // The partition of that id read from the control system onto the model (or without one).
  std::unique_ptr<cmObPartition> read(const std::string& id, bool with_model = true, int* result = nullptr) {
    // The object belongs to the caller and is not entered in the table. The control system's
    // handle is freed before the return, so a test sees the partition as it stands without its
    // source. A failing initResources is no test failure here: it reaches the caller through
    // result, if one was given.
    auto partition = std::make_unique<cmObPartition>(with_model ? &model : nullptr);
    rm_partition_t* handle = nullptr;
    EXPECT_EQ(ObManager::rm_get_partition(id.c_str(), &handle), 0) << id;
    int r = partition->initResources(handle);
    ObManager::rm_free_partition(handle);
    if (result != nullptr) *result = r;
    return partition;
  }
  // Reads the table without taking its lock, which is enough while the test is the one thread
  // using it. The set drops the table's order, so comparisons do not depend on it.
  std::set<std::string> table_ids() {
    std::set<std::string> ids;
    for (auto& node : table.table) ids.insert(node.key.chars());
    return ids;
  }

  // The order of these members matters. The log capture exists before the model and the table and
  // outlives them, so their lines are captured throughout. The table is built on the address of
  // the model and is destroyed before it.
  TorusModelWorld world;
  LogCapture log{D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE};
  std::string state;
  cmObMachine model{"ob_machine.lock"};
  cmObPartitionManager table{&model};
  // Stays -1 until loadResources has returned; 0 means the model was filled.
  int rc = -1;
};

std::vector<std::string> names(const Vector<string>& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.size(); ++i) out.push_back(list[i].chars());
  return out;
}

// Gives an empty text when the file cannot be opened. The character is held in an int so that EOF
// stays distinct from a byte of value 255.
std::string fixture_text(const std::string& name) {
  FILE* in = fopen((std::string(QM_OBSIM_FIXTURES) + "/" + name + ".obsim").c_str(), "r");
  std::string text;
  if (in == nullptr) return text;
  for (int c; (c = fgetc(in)) != EOF;) text += static_cast<char>(c);
  fclose(in);
  return text;
}

// Writes one partition of ours, ended by a newline so that calls can be joined into a description.
// Partitions of somebody else are spelled out in the tests, because this helper always adds our
// marker.
std::string partition_line(const std::string& id, const std::string& rest) {
  return "partition " + id + " owner alice desc " + kMarker + " " + rest + "\n";
}

// --- Reading ----------------------------------------------------------------------------------

TEST(ObPartitionRead, DefinitionsTable) {
  PartitionWorld w("machine 2 2 2\n" +
                   partition_line("SMALL", "connection mesh state ready small 1 bps R000 nodecards "
                                           "R000-N00,R000-N01,R000-N02,R000-N03") +
                   partition_line("TWOBP", "connection mesh state ready small 1 bps R000,R100 nodecards "
                                           "R100-N00,R100-N01,R100-N02,R100-N03") +
                   partition_line("ONEGONE", "connection mesh state ready bps R000,GONE") +
                   partition_line("NONEKNOWN", "connection mesh state ready bps GONE") +
                   partition_line("OTHERCARD", "connection mesh state ready small 1 bps R000 nodecards R100-N00") +
                   partition_line("LARGE", "connection torus state ready bps R000,R100,R010,R110"));
  ASSERT_EQ(w.rc, 0);
  struct Case {
    const char* id;
    // 1 when initResources is to return 0 and leave loaded set, 0 when it is to fail. A base
    // partition the model lacks does not fail the read by itself: ONEGONE succeeds with the one
    // that was found, and NONEKNOWN fails because nothing is left.
    int result_zero;
    // A whole base partition counts 512, so LARGE with four gives 2048 and ONEGONE with one known
    // gives 512. SMALL has four node cards and gives 128, that is 32 for each card. A failed read
    // leaves 0.
    int size;
    // Extent in base partitions along x, y and z. A small partition keeps 0x0x0 even when it is
    // read successfully, since it does not fill a base partition.
    const char* shape;
    // Components found in the model, against bp_ids, which counts the names the control system
    // listed. ONEGONE shows the difference: two names, one component.
    size_t bps;
    int bp_ids;
    // Part of a log line the read must add exactly once, or null when no particular line is
    // checked.
    const char* error;
  } cases[] = {
      {"SMALL", 1, 128, "0x0x0", 1, 1, nullptr},
      {"TWOBP", 0, 0, "0x0x0", 2, 2,
       "OB: ERROR in int cmObPartition::initResources(rm_partition_t*): Partition TWOBP has BPNum=2 and NodeCardNum=4"},
      {"ONEGONE", 1, 512, "1x1x1", 1, 2, "bp \"GONE\" not found in internal structs"},
      {"NONEKNOWN", 0, 0, "0x0x0", 0, 1, "Partition NONEKNOWN has BPNum=1 and NodeCardNum=0"},
      {"OTHERCARD", 0, 0, "0x0x0", 1, 1, "nodecard R100-N00 not found in BP R000"},
      {"LARGE", 1, 2048, "2x2x1", 4, 4, nullptr},
  };
  for (const Case& c : cases) {
    // One log serves all the cases and keeps growing, so each case compares the counts before and
    // after its own read. NONEKNOWN, for example, would otherwise also see the failure line of
    // TWOBP.
    int before = w.log.count_containing("failure reading partition data");
    int errors_before = c.error != nullptr ? w.log.count_containing(c.error) : 0;
    // Starts at a value that is not success, so a result that was never stored cannot pass for a
    // good read.
    int result = -1;
    auto p = w.read(c.id, true, &result);
    EXPECT_EQ(result == 0, c.result_zero == 1) << c.id;
    EXPECT_EQ(p->loaded, c.result_zero == 1) << c.id;
    EXPECT_EQ(p->size, c.size) << c.id;
    EXPECT_EQ(std::to_string(p->shape.x) + "x" + std::to_string(p->shape.y) + "x" + std::to_string(p->shape.z),
              c.shape)
        << c.id;
    EXPECT_EQ(p->bps.size(), c.bps) << c.id;
    EXPECT_EQ(p->bp_ids.size(), c.bp_ids) << c.id;
    EXPECT_TRUE(p->qm_owned) << c.id;
    // The general failure line belongs to failed reads only. ONEGONE logs its missing base
    // partition but not this line, because its read succeeds.
    EXPECT_EQ(w.log.count_containing("failure reading partition data") - before, c.result_zero ? 0 : 1) << c.id;
    if (c.error != nullptr) {
      EXPECT_EQ(w.log.count_containing(c.error) - errors_before, 1) << c.id;
    }
  }
  // A copy without a model lists the names and keeps size and shape 0.
  int result = -1;
  // Without a model there is nothing to look the names up in, so bps stays empty and there are no
  // components from which a size or shape could be derived. The names still arrive in the order of
  // the definition.
  auto copy = w.read("LARGE", false, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(names(copy->bp_ids), (std::vector<std::string>{"R000", "R100", "R010", "R110"}));
  EXPECT_EQ(copy->size, 0);
  EXPECT_EQ(copy->shape.x, 0);
  EXPECT_TRUE(copy->bps.empty());
}

TEST(ObPartitionRead, ASwitchTheModelLacksListsNoneOfItsWires) {
  // The model is of a machine of one base partition; the partition's settings lie on the switch
  // of a base partition that machine lacks.
  PartitionWorld w("machine 1 1 1\n");
  ASSERT_EQ(w.rc, 0);
  // The larger machine gets a state directory of its own. The model was already filled from the
  // small one and is not loaded again, which is how the two come to disagree.
  std::string file = w.world.scratch().path() + "/bigger.obsim";
  FILE* out = fopen(file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  fputs(("machine 2 1 1\n" + partition_line("P", "connection mesh state ready bps R000,R100") +
         "setting P X_R100 1 0\nsetting P X_R000 2 0\n")
            .c_str(),
        out);
  fclose(out);
  std::string bigger = w.world.scratch().path() + "/bigger-state";
  ProgramRun made = w.world.run_in(bigger, {"init", file});
  ASSERT_EQ(made.code, 0) << made.all();
  // Points the simulated control system at the larger machine. This has to come after the model is
  // filled and before the partition is read.
  setenv("QM_OBSIM_STATE", bigger.c_str(), 1);
  int result = -1;
  auto p = w.read("P", true, &result);
  EXPECT_EQ(result, 0);
  // Both switches are kept in the partition's own list, also the one the model lacks; only the
  // lookup of wires needs the model's switch.
  EXPECT_EQ(p->switches.count(), 2);
  EXPECT_EQ(w.log.count_containing("OB: ERROR in int cmObPartition::initResources(rm_partition_t*): switch \"X_R100\" of "
                                   "partition \"P\" not found in internal structures!"),
            1);
  EXPECT_EQ(w.log.count_containing("bp \"R100\" not found in internal structs"), 1);
  // Only the wires of the known switch are listed.
  EXPECT_FALSE(p->wires.empty());
  // A cable has a switch at both ends, so it is enough that one end is the known switch. A wire
  // touching X_R000 at neither end would have come from the unknown one.
  for (cmObWire* wire : p->wires) {
    EXPECT_TRUE(wire->fromComponentId == "X_R000" || wire->toComponentId == "X_R000") << wire->id.chars();
  }
}

TEST(ObPartitionRead, FailedReadAndReReadKeepNamesOnce) {
  PartitionWorld w("machine 2 2 2\n" + partition_line("P", "connection mesh state ready bps R000,R100") +
                   "fail rm_get_data field 40 match P\n");
  ASSERT_EQ(w.rc, 0);
  cmObPartition partition(&w.model);
  // loadResources looks the partition up by this id, so it has to be set first on an object made
  // by hand.
  partition.partition_id = "P";
  EXPECT_NE(partition.loadResources(), 0);
  EXPECT_FALSE(partition.loaded);
  // The lookup by id worked and only reading the data failed, yet the partition must not count as
  // defined: both flags are set by a complete read alone.
  EXPECT_FALSE(partition.defined);
  EXPECT_EQ(w.log.count_containing("OB: ERROR in int cmObPartition::initResources(rm_partition_t*): failure reading "
                                   "partition data"),
            1);
  // The fault is spent: two reads in a row list every name once.
  EXPECT_EQ(partition.loadResources(), 0);
  EXPECT_EQ(partition.loadResources(), 0);
  EXPECT_TRUE(partition.defined);
  // Each read starts the lists afresh. If it appended instead, the second read would leave R000,
  // R100, R000, R100 here and four entries in bps.
  EXPECT_EQ(names(partition.bp_ids), (std::vector<std::string>{"R000", "R100"}));
  EXPECT_EQ(partition.bps.size(), 2u);
  // No partition of the id: 1 with its line, nothing changed.
  cmObPartition missing(&w.model);
  missing.partition_id = "NOSUCH";
  EXPECT_EQ(missing.loadResources(), 1);
  EXPECT_EQ(w.log.count_containing("Unable to read partition data from database (rm_get_partition(NOSUCH) rmrc=1)"), 1);
}

// --- Candidates -------------------------------------------------------------------------------

const cmObWiring* find_wiring(cmObMachine& model, ob_connection_t connection, ob_switch_dimension_t dim,
                              const std::vector<bool>& mask) {
  // The lists are indexed by connection, dimension and the number of base partitions less one: the
  // mask {false, true, true, false} has two, so list 1 is searched. The mask must select at least
  // one, or the index would be -1. The result points into the model's own list and is valid only
  // while that list is unchanged; null means no such wiring.
  int k = static_cast<int>(std::count(mask.begin(), mask.end(), true));
  for (const cmObWiring& w : model.sizeToWirings->lists[connection][dim][k - 1]) {
    if (w.bp_mask == mask) return &w;
  }
  return nullptr;
}

TEST(ObPartitionCandidate, SetWiringListsBoxAndItsSettingsDefineTheSameWires) {
  PartitionWorld w("machine 4 1 4\n");
  ASSERT_EQ(w.rc, 0);
  // The masks select positions 1 and 2 along x, the single position along y, and position 3 along
  // z. Their product is a box of two base partitions, at x=1 and x=2 with z=3, which is what
  // setWiring must list in that order.
  const cmObWiring* wx = find_wiring(w.model, OB_MESH, OB_DIM_X, {false, true, true, false});
  const cmObWiring* wy = find_wiring(w.model, OB_MESH, OB_DIM_Y, {true});
  const cmObWiring* wz = find_wiring(w.model, OB_MESH, OB_DIM_Z, {false, false, false, true});
  ASSERT_TRUE(wx != nullptr && wy != nullptr && wz != nullptr);
  // The wirings are copied so that setWiring does not work on the model's own lists. The wires are
  // assigned separately, so the test does not depend on whether copying a wiring brings them
  // along.
  cmObWiring x(*wx), y(*wy), z(*wz);
  x.wires = wx->wires;
  y.wires = wy->wires;
  z.wires = wz->wires;
  cmObPartition candidate(&w.model);
  candidate.setWiring(x, y, z);
  ASSERT_EQ(candidate.bps.size(), 2u);
  EXPECT_EQ(candidate.bps[0]->loc.x, 1);
  EXPECT_EQ(candidate.bps[0]->loc.z, 3);
  EXPECT_EQ(candidate.bps[1]->loc.x, 2);
  EXPECT_EQ(candidate.bps[1]->loc.z, 3);
  // Names and components are filled side by side, so entry i of one list belongs to entry i of the
  // other.
  EXPECT_EQ(names(candidate.bp_ids), (std::vector<std::string>{candidate.bps[0]->id.chars(), candidate.bps[1]->id.chars()}));
  EXPECT_FALSE(candidate.wires.empty());

  // Its settings, defined in the control system, give back the same wires.
  std::string settings;
  UiListCursor cursor = nullptr;
  // A null cursor starts at the head of the list and next moves it on. The inner list needs a
  // cursor of its own, started anew for each switch.
  for (ObSwitch* s = candidate.switches.next(cursor); s != nullptr; s = candidate.switches.next(cursor)) {
    UiListCursor at = nullptr;
    for (ObPortConnection* c = s->connections.next(at); c != nullptr; c = s->connections.next(at)) {
      if (!settings.empty()) settings += ",";
      // The command takes each setting as switch, port led to, port led from. A connection on
      // X_R100 with toPort 1 and fromPort 0 becomes X_R100/1/0, and the settings are joined by
      // commas.
      settings += std::string(s->id.chars()) + "/" + std::to_string(c->toPort) + "/" + std::to_string(c->fromPort);
    }
  }
  ASSERT_FALSE(settings.empty());
  w.obsim({"partition", "define", "CAND", "owner", "root", "desc", "d", "connection", "mesh", "bps",
           std::string(candidate.bps[0]->id.chars()) + "," + candidate.bps[1]->id.chars(), "settings", settings});
  auto back = w.read("CAND");
  // Wires can be compared by address because both partitions take them from the same model. Sets
  // are used since the two ways of building need not list the wires in the same order.
  std::set<cmObWire*> made(candidate.wires.begin(), candidate.wires.end());
  std::set<cmObWire*> read(back->wires.begin(), back->wires.end());
  // The links into the box's first and out of its last base partition carry no setting of a
  // switch of their own line, so only the wires between switches are compared.
  std::set<cmObWire*> made_cables, read_cables;
  for (cmObWire* wire : made) {
    if (!wire->isFromBP() && !wire->isToBP()) made_cables.insert(wire);
  }
  for (cmObWire* wire : read) {
    if (!wire->isFromBP() && !wire->isToBP()) read_cables.insert(wire);
  }
  EXPECT_EQ(made_cables, read_cables);
  // The reverse is not required: the candidate may hold links to base partitions that the settings
  // do not give back, but a wire read back that the candidate lacked would be one never claimed
  // for it.
  for (cmObWire* wire : read) EXPECT_TRUE(made.count(wire)) << wire->id.chars();
}

TEST(ObPartitionCandidate, TwoPairsThroughOneSwitchGiveOneSwitchWithTwoSettings) {
  PartitionWorld w("machine 4 1 1\n");
  ASSERT_EQ(w.rc, 0);
  // A machine of 4 by 1 by 1 has a single line along x, so the indices 0 and 0 reach all of its
  // wires.
  std::vector<cmObWire*>& line = w.model.wireIndexToWire_X[0][0];
  cmObWire* into = nullptr;   // ends at a switch, from that switch's base partition
  cmObWire* cable_in = nullptr;
  cmObWire* cable_out = nullptr;
  cmObWire* out_of = nullptr;
  // The switch of the second base partition has neighbours on the line, so it has links to and
  // from its own base partition as well as cables in and out.
  cmObSwitch* joint = w.model.BPs[1]->getSwitch(OB_DIM_X);
  for (cmObWire* wire : line) {
    if (wire->toComponent == joint && wire->isFromBP()) into = wire;
    if (wire->toComponent == joint && !wire->isFromBP()) cable_in = wire;
    if (wire->fromComponent == joint && !wire->isToBP()) cable_out = wire;
    if (wire->fromComponent == joint && wire->isToBP()) out_of = wire;
  }
  ASSERT_TRUE(into && cable_in && cable_out && out_of);
  cmObPartition candidate(&w.model);
  // A pair of wires meeting at a switch describes one setting: where the first enters and where
  // the second leaves. Both pairs here meet at the same switch, so the second call has to find the
  // entry made by the first and add to it instead of making another.
  candidate.updateSwitches(into, cable_out);
  candidate.updateSwitches(cable_in, out_of);
  candidate.updateSwitches(out_of, cable_out);  // ends at a base partition: nothing
  ASSERT_EQ(candidate.switches.count(), 1);
  UiListCursor cursor = nullptr;
  ObSwitch* only = candidate.switches.next(cursor);
  EXPECT_EQ(only->id, joint->id);
  // Two settings, one for each pair; the third call left no trace.
  EXPECT_EQ(only->connections.count(), 2);
}

// --- Reuse weights ------------------------------------------------------------------------------

TEST(ObPartitionWeights, ComparisonAndTextTable) {
  // The vector is given directly, while w1 and w2 are only the numbers of names to be made up for
  // the two name lists.
  struct Side {
    std::vector<int> weights;
    int w1;
    int w2;
  };
  struct Case {
    Side a, b;
    // True when a is the worse choice for reuse. With equal vectors the number of W2 names decides
    // before that of W1: {1, 2} with one W2 and five W1 names is not worse than {1, 2} with two W2
    // and none in W1. Complete equality is not worse either.
    bool worse;
    const char* text;
  } cases[] = {
      {{{2}, 0, 0}, {{3}, 0, 0}, false, "{2},|W2|=0,|W1|=0"},
      {{{3}, 0, 0}, {{2}, 0, 0}, true, "{3},|W2|=0,|W1|=0"},
      {{{2, 3}, 0, 0}, {{3}, 0, 0}, true, "{2, 3},|W2|=0,|W1|=0"},
      {{{2}, 0, 3}, {{2}, 0, 2}, true, "{2},|W2|=3,|W1|=0"},
      {{{1}, 1, 0}, {{1}, 2, 0}, false, "{1},|W2|=0,|W1|=1"},
      {{{1, 2}, 5, 1}, {{1, 2}, 0, 2}, false, "{1, 2},|W2|=1,|W1|=5"},
      {{{}, 0, 0}, {{}, 0, 0}, false, "{},|W2|=0,|W1|=0"},
  };
  for (const Case& c : cases) {
    // Comparing and printing weights uses no machine component, so the partitions need no model.
    cmObPartition a(nullptr), b(nullptr);
    auto fill = [](cmObPartition& p, const Side& side) {
      p.reuse_weight_vector = side.weights;
      for (int i = 0; i < side.w1; ++i) p.w1_names.push_back(string(("a" + std::to_string(i)).c_str()));
      for (int i = 0; i < side.w2; ++i) p.w2_names.push_back(string(("b" + std::to_string(i)).c_str()));
    };
    fill(a, c.a);
    fill(b, c.b);
    EXPECT_EQ(a.compare_reuse_weight_vector(&b), c.worse) << c.text;
    EXPECT_EQ(std::string(a.reuse_weight_vector_string().chars()), c.text);
  }
  // Insertion keeps the vector ascending without repeats, and the names once each.
  cmObPartition p(nullptr);
  // Weight 0 adds nothing. The vector keeps 1, 2 and 3 once each. The names at weight 1 are A,
  // given twice but counted once, and E, so W1 is 2; the one name at weight 2 is B, so W2 is 1.
  // Weight 3 enters the vector, but C and D are counted in neither list.
  for (auto [weight, name] : std::vector<std::pair<int, const char*>>{{3, "C"}, {1, "A"}, {0, "Z"}, {2, "B"}, {1, "A"},
                                                                       {3, "D"}, {1, "E"}}) {
    p.reuse_weight_vector_insert(weight, name);
  }
  EXPECT_EQ(std::string(p.reuse_weight_vector_string().chars()), "{1, 2, 3},|W2|=1,|W1|=2");
}

TEST(ObPartitionWeights, InterferenceDrainAndSmallWeights) {
  PartitionWorld w("machine 2 2 2\n" + partition_line("L", "connection mesh state ready bps R000,R100") +
                   partition_line("S", "connection mesh state ready small 1 bps R010 nodecards R010-N00,R010-N01"));
  ASSERT_EQ(w.rc, 0);
  auto large = w.read("L");
  auto small = w.read("S");
  ASSERT_TRUE(large->loaded && small->loaded);
  // No weighted component: nothing added, but the entries already there are listed.
  std::vector<string> list{"EARLIER"};
  large->get_interfering_partitions(list);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(w.log.count_containing("OB: interfering_partition[0]=EARLIER"), 1);
  // Weighted components name their partitions once each.
  large->bps[0]->reuseWeight = 2;
  large->bps[0]->partId = "P1";
  large->bps[1]->reuseWeight = 1;
  large->bps[1]->partId = "P1";
  UiListCursor cursor = nullptr;
  auto* card = static_cast<cmObNodeCard*>(large->bps[1]->nodeCards.next(cursor));
  card->reuseWeight = 3;
  card->partId = "P2";
  large->get_interfering_partitions(list);
  EXPECT_EQ(list, (std::vector<string>{"EARLIER", "P1", "P2"}));
  large->compute_reuse_weight_vector();
  // The weights 2 and 1 come from the base partitions and 3 from the node card. P1 is counted once
  // under each of its two weights, while P2 at weight 3 is counted under neither.
  EXPECT_EQ(std::string(large->reuse_weight_vector_string().chars()), "{1, 2, 3},|W2|=1,|W1|=1");

  // The small partition's weight goes onto its node cards, never onto its base partition.
  small->reuse_weight = 2;
  // Cleared first, so that any weight found on the base partition afterwards must have been
  // written by the update.
  small->bps[0]->reuseWeight = 0;
  small->update_reuse_weights();
  EXPECT_EQ(small->bps[0]->reuseWeight, 0);
  for (cmObNodeCard* c : small->nodecards) EXPECT_EQ(c->reuseWeight, 2);
  large->reuse_weight = 1;
  // A partition of whole base partitions marks those and its wires. The weight 2 set above on the
  // first one is replaced by 1, not added to.
  large->update_reuse_weights();
  EXPECT_EQ(large->bps[0]->reuseWeight, 1);
  for (cmObWire* wire : large->wires) EXPECT_EQ(wire->reuseWeight, 1);

  // Drained: only with a model.
  EXPECT_FALSE(large->isOnDrain());
  // One drained component is enough to put the whole partition on drain.
  large->bps[1]->drained = true;
  EXPECT_TRUE(large->isOnDrain());
  // R100 is still marked as drained in the model at this point, but a copy without a model has no
  // components to ask, so it answers false.
  auto copy = w.read("L", false);
  EXPECT_FALSE(copy->isOnDrain());
}

// --- The table -----------------------------------------------------------------------------------

TEST(ObPartitionTable, RebuildLookupsAndReusable) {
  // The long delays, with since set to the present for P1 and P4, keep those two configuring and
  // deallocating while the test runs. The description covers each state the rebuild has to sort.
  PartitionWorld w("machine 2 2 2\nboot_delay 30000000\nfree_delay 30000000\n" + partition_line("FREE", "connection mesh state free bps R000") +
                   partition_line("P1", "connection mesh state configuring bps R100 since " + std::to_string(time(nullptr))) +
                   partition_line("P2", "connection mesh state ready bps R010") +
                   partition_line("P3", "connection torus state ready bps R110") +
                   partition_line("P4", "connection mesh state deallocating bps R001 since " + std::to_string(time(nullptr))) +
                   partition_line("P5", "connection mesh state error bps R101") +
                   "partition FOREIGN owner bob desc site connection torus state ready bps R011\n");
  ASSERT_EQ(w.rc, 0);
  ASSERT_EQ(w.table.loadPartitions(), 0);
  // Free partitions are left out of a rebuild, so FREE is absent. Ownership plays no part here:
  // FOREIGN is in the table, and so is P5 in its error state.
  EXPECT_EQ(w.table_ids(), (std::set<std::string>{"P1", "P2", "P3", "P4", "P5", "FOREIGN"}));
  EXPECT_EQ(w.log.count_containing("OB: ObManager::return_codes cmObPartitionManager::loadPartitions() begin"), 1);

  std::vector<cmObPartition*> reusable;
  // Only partitions of ours that are ready qualify. P1, P4 and P5 fail on their state and FOREIGN,
  // although ready, on its owner. P3 precedes P2 because of its torus connection, not because of
  // its id.
  w.table.getReusablePartitions(reusable);
  ASSERT_EQ(reusable.size(), 2u);
  EXPECT_EQ(reusable[0]->partition_id, "P3");  // TORUS first
  EXPECT_EQ(reusable[1]->partition_id, "P2");
  reusable.clear();
  // Either condition alone rules a partition out: P3 now has a control-system job on it, and P2 is
  // no longer active.
  w.table.findPartition("P3")->db_job = "step.1";
  w.table.findPartition("P2")->active = false;
  w.table.getReusablePartitions(reusable);
  EXPECT_TRUE(reusable.empty());

  // An unknown id enters an empty free partition until the next rebuild.
  EXPECT_EQ(w.table.findPartition("LATER"), nullptr);
  // findPartition only looks, whereas getPartition adds an entry when there is none. Later lookups
  // return that same object, and an id already present, such as P1, gets no second one.
  cmObPartition* later = w.table.getPartition("LATER");
  EXPECT_EQ(w.table.findPartition("LATER"), later);
  EXPECT_EQ(later->state, OB_PARTITION_FREE);
  EXPECT_FALSE(later->defined);
  EXPECT_EQ(w.table.getPartition("P1"), w.table.findPartition("P1"));

  // A fill failing at the third partition keeps the previous table whole.
  cmObPartition* p1 = w.table.findPartition("P1");
  // P1 can already have been read when P2 fails, so a rebuild that altered the table as it went
  // would leave a mixture. Equal pointers for P1 and LATER show that the new entries are put in
  // place only after all were read.
  w.obsim({"fail", "rm_get_data", "field", "40", "match", "P2"});
  EXPECT_EQ(w.table.loadPartitions(), 1);
  EXPECT_EQ(w.log.count_containing("Failed to initialize partition. Stopping partition load."), 1);
  EXPECT_EQ(w.table.findPartition("P1"), p1);
  EXPECT_EQ(w.table.findPartition("LATER"), later);
  // The six partitions of the first rebuild and the entered LATER.
  EXPECT_EQ(w.table.table.count(), 7u);
  // The next rebuild replaces every object and drops the entered one.
  EXPECT_EQ(w.table.loadPartitions(), 0);
  // Only its presence is checked. p1 belonged to the replaced table and must not be used any more,
  // and comparing addresses would prove little, since a new object may be given the old one's
  // address.
  EXPECT_NE(w.table.findPartition("P1"), nullptr);
  EXPECT_EQ(w.table.findPartition("LATER"), nullptr);
  EXPECT_EQ(w.table.table.count(), 6u);
}

// --- The garbage collector -------------------------------------------------------------------------

struct CollectorWorld : PartitionWorld {
  // The table stays a member of the base; the central manager only borrows its address so that the
  // collector can find it.
  explicit CollectorWorld(const std::string& description) : PartitionWorld(description) {
    central = std::make_unique<cm>();
    central->ob_part_manager = &table;
  }
  // The borrowed pointer is withdrawn before the central manager is destroyed. The table is a
  // plain member, released later with the base, and must never be deleted through it.
  ~CollectorWorld() { central->ob_part_manager = nullptr; }
  // Asks the control system and not the table, so it shows what the collector really removed.
  std::set<std::string> defined() {
    std::set<std::string> ids;
    rm_partition_list_t* list = nullptr;
    EXPECT_EQ(ObManager::rm_get_partitions(0xff, &list), 0);
    int count = 0;
    ObManager::rm_get_data(list, RM_PARTITION_LIST_COUNT, &count);
    for (int i = 0; i < count; ++i) {
      rm_partition_t* p = nullptr;
      // The list is walked by asking for the first element once and for the next one after that,
      // exactly count times. The elements go with the list, while each id is a separate string
      // that has to be freed here.
      ObManager::rm_get_data(list, i == 0 ? RM_PARTITION_LIST_FIRST : RM_PARTITION_LIST_NEXT, &p);
      char* id = nullptr;
      ObManager::rm_get_data(p, RM_PARTITION_ID, &id);
      ids.insert(id);
      free(id);
    }
    ObManager::rm_free_partition_list(list);
    return ids;
  }
  std::unique_ptr<cm> central;
};

TEST(ObPartitionCollector, RemovesOnlyOurFreeOrFailedPartitionsTheTableLacks) {
  CollectorWorld w("machine 2 2 2\n" + partition_line("OURFREE", "connection mesh state free bps R000") +
                   partition_line("OURERROR", "connection mesh state error bps R100") +
                   partition_line("INTABLE", "connection mesh state free bps R010") +
                   "partition FOREIGN owner bob desc site connection mesh state free bps R110\n" +
                   partition_line("OURBUSY", "connection mesh state ready bps R001") +
                   partition_line("REFUSED", "connection mesh state free bps R101") +
                   "fail rm_remove_partition rc 4 match REFUSED\n");
  ASSERT_EQ(w.rc, 0);
  ASSERT_TRUE(QmConfig::this_cluster->obActive());
  // Being in the table is all that protects INTABLE: it is ours and free, just as OURFREE is.
  w.table.getPartition("INTABLE");
  CleanObPartitions timer;
  // The action is called directly, so the test does not wait for an interval to pass.
  timer.IntervalAction();
  // FOREIGN stays because it is not ours, OURBUSY because it is ready, and REFUSED because the
  // control system turned its removal down with code 4. That refusal does not stop the collection,
  // and the final line counts only the two that really went.
  EXPECT_EQ(w.defined(), (std::set<std::string>{"INTABLE", "FOREIGN", "OURBUSY", "REFUSED"}));
  EXPECT_EQ(w.log.count_containing("OB: partition OURFREE removed"), 1);
  EXPECT_EQ(w.log.count_containing("OB: partition OURERROR removed"), 1);
  EXPECT_EQ(w.log.count_containing("OB: ERROR - failed to remove partition REFUSED (rc=4)"), 1);
  EXPECT_EQ(w.log.count_containing("OB: Partition cleanup completed, 2 partitions removed."), 1);

  // With the machine not active nothing runs.
  QmConfig::this_cluster->setObActive(false);
  timer.IntervalAction();
  // The cluster configuration is shared, so the flag is put back at once. The start line below
  // still counts 1, which is the earlier run: the inactive one returned before logging it.
  QmConfig::this_cluster->setObActive(true);
  EXPECT_EQ(w.log.count_containing("OB: Starting orbis partition cleanup"), 1);
  EXPECT_EQ(w.defined().size(), 4u);
}

// The collection over the partitions the cluster's fixture starts with, after a rebuild of the
// table: only the free partition of ours goes; the one in error stays, being in the table.
TEST(ObPartitionCollector, OverTheClusterFixtureAfterARebuild) {
  CollectorWorld w(fixture_text("torus-2x2x2-partitions"));
  ASSERT_EQ(w.rc, 0);
  // The rebuild replaces the objects of the table, so it is done under the write lock, which is
  // given back before the timer's action runs.
  TracedLock::lock_write(w.table.table_lock, "ob_part_manager.lock", "test");
  ASSERT_EQ(w.table.loadPartitions(), 0);
  TracedLock::unlock(w.table.table_lock, "ob_part_manager.lock", "test");
  EXPECT_EQ(w.table_ids(), (std::set<std::string>{"FOR1", "QMP8", "QMP9"}));
  w.central->partition_cleanup_timer.IntervalAction();
  EXPECT_EQ(w.defined(), (std::set<std::string>{"FOR1", "QMP8", "QMP9"}));
  EXPECT_EQ(w.log.count_containing("OB: partition QMP7 removed"), 1);
  EXPECT_EQ(w.log.count_containing("OB: Partition cleanup completed, 1 partitions removed."), 1);
}

TEST(ObPartitionCollector, TheTimerIsStoppedUntilTheTorusObjectsAreMade) {
  TorusModelWorld world;
  qm_config_test::ConfigFiles files(
      std::string("ORBIS_ENABLED = true\nSCHEDULER_TYPE = BACKFILL\nORBIS_BRIDGE_LIBRARY = ") + QM_OBSIM_LIBRARY + "\n", "");
  std::string problem;
  ASSERT_TRUE(files.install(&problem)) << problem;
  auto central = std::make_unique<cm>();
  // An interval of 0 means stopped. The collector works on the partition table, which does not
  // exist until init_torus has made it.
  EXPECT_EQ(central->partition_cleanup_timer.interval(), 0);
  central->init_torus(*QmConfig::this_cluster);
  EXPECT_EQ(central->partition_cleanup_timer.interval(), 600000);
  // The timer is stopped before the objects its action uses are deleted. The table goes before the
  // machine it was built on, and the pointers are then cleared so that nothing is left referring
  // to the deleted objects.
  central->partition_cleanup_timer.update_interval(0);
  delete central->ob_part_manager;
  delete central->ob_query_machine;
  delete central->ob_machine;
  delete central->ob_manager;
  central->ob_part_manager = nullptr;
  central->ob_query_machine = nullptr;
  central->ob_machine = nullptr;
  central->ob_manager = nullptr;
}

// The start path boots the partition between the collector's list and its removal.
rm_get_partition_fn real_get_partition = nullptr;
// Stands in for the bridge call through a plain function pointer, which cannot carry state; that
// is why the real function is kept in a global. Booting first means the very read the collector
// makes already shows the partition as no longer free.
int boot_then_get_partition(const char* id, rm_partition_t** partition) {
  ObManager::pm_create_partition(id);
  return real_get_partition(id, partition);
}

TEST(ObPartitionCollector, KeepsAPartitionBootedSinceTheListWasRead) {
  CollectorWorld w("machine 2 2 2\n" + partition_line("RACE", "connection mesh state free bps R000"));
  ASSERT_EQ(w.rc, 0);
  real_get_partition = ObManager::rm_get_partition_p.load();
  ObManager::rm_get_partition_p.store(boot_then_get_partition);
  w.table.garbageCollector();
  ObManager::rm_get_partition_p.store(real_get_partition);
  // The list still said free, so the partition survives only because the collector reads it again
  // by id before removing it. A removal based on the list alone would take away a partition that
  // is starting.
  EXPECT_EQ(w.defined(), (std::set<std::string>{"RACE"}));
  EXPECT_EQ(w.log.count_containing("OB: partition RACE removed"), 0);
  EXPECT_EQ(w.log.count_containing("OB: Partition cleanup completed, 0 partitions removed."), 1);
}

// --- Control-system jobs -----------------------------------------------------------------------------

TEST(ObPartitionJobs, LoadJobsTablesAndAFailedReadKeepsThem) {
  PartitionWorld w("machine 2 2 2\n" + partition_line("P1", "connection mesh state ready bps R000") +
                   partition_line("P2", "connection mesh state ready bps R100") +
                   "job 1 name step.a partition P1 state terminated\n"
                   "job 2 name step.b partition P2 state running\n"
                   "job 3 name step.c partition \"\" state starting\n");
  ASSERT_EQ(w.rc, 0);
  cmObManager& m = w.world.manager;
  ASSERT_EQ(m.loadJobs(), 0);
  ASSERT_NE(m.jobToDbJob("step.a"), nullptr);
  // The name table covers jobs of every state, including the terminated step.a.
  EXPECT_EQ(*m.jobToDbJob("step.a"), 1);
  EXPECT_EQ(*m.jobToDbJob("step.b"), 2);
  EXPECT_EQ(*m.jobToDbJob("step.c"), 3);
  // The partition table is narrower: a terminated job no longer occupies its partition, so P1 has
  // no job although step.a is still found by name.
  EXPECT_EQ(m.partitionToJob("P1"), nullptr);
  ASSERT_NE(m.partitionToJob("P2"), nullptr);
  EXPECT_EQ(*m.partitionToJob("P2"), "step.b");
  EXPECT_EQ(w.log.count_containing("OB: loadJobs() retrieved 3 jobs total."), 1);
  // A read failing at the second job keeps the tables of the previous load.
  w.obsim({"job", "end", "2"});
  w.obsim({"fail", "rm_get_data", "field", "66", "match", "2"});
  EXPECT_EQ(m.loadJobs(), 1);
  EXPECT_EQ(w.log.count_containing("Unable to read job info from queried data (rm_get_data)"), 1);
  ASSERT_NE(m.partitionToJob("P2"), nullptr);
  EXPECT_EQ(*m.partitionToJob("P2"), "step.b");
  EXPECT_NE(m.jobToDbJob("step.c"), nullptr);
  EXPECT_EQ(m.loadJobs(), 0);
  EXPECT_EQ(m.partitionToJob("P2"), nullptr);
}


// A torus step that no job owns (its id is ".<number>"), with a reference the test releases.
cmStep* torus_step(int number, const std::string& partition_id) {
  // The reference taken here keeps the step alive until the test calls rel_ref with the same
  // label. A step number of 7 gives the id .7, which is the name a control-system job must have to
  // belong to it.
  cmStep* step = new cmStep();
  step->setNumber(number);
  step->mode = Step::ORBIS;
  step->ob_partition_id = partition_id.c_str();
  step->get_ref("test");
  return step;
}

TEST(ObPartitionJobs, StatusOfAStep) {
  PartitionWorld w("machine 2 2 2\n" + partition_line("P2", "connection mesh state busy bps R100") +
                   "job 5 name .7 partition P2 state running\n");
  ASSERT_EQ(w.rc, 0);
  cmObManager& m = w.world.manager;
  // The job started after the last load (none yet): found after the second lookup.
  cmStep* runs = torus_step(7, "P2");
  // Nothing has loaded the jobs yet, so the first lookup misses and the call itself has to load
  // them before it looks again. It also reads the partition's state, which is why busy appears on
  // the step.
  m.getObJobStatus(runs);
  EXPECT_EQ(runs->ob_job_number, 5);
  EXPECT_EQ(runs->ob_job_state, OB_JOB_RUNNING);
  EXPECT_EQ(runs->ob_partition_state, OB_PARTITION_BUSY);
  // No job of the step's name: state 12, number unchanged, one debug line.
  cmStep* none = torus_step(9, "P2");
  none->ob_job_number = 0;
  m.getObJobStatus(none);
  EXPECT_EQ(none->ob_job_state, 12);
  EXPECT_EQ(none->ob_job_number, 0);
  EXPECT_EQ(w.log.count_containing("OB: getObJobStatus(): Job .9 not found in database."), 1);
  // No partition id: nothing read or changed.
  cmStep* bare = torus_step(8, "");
  // Any value other than the ones the call could set would do; it is there to show that the step
  // is left untouched.
  bare->ob_job_state = 3;
  m.getObJobStatus(bare);
  EXPECT_EQ(bare->ob_job_state, 3);
  for (cmStep* step : {runs, none, bare}) step->rel_ref("test");
}

// The central manager's objects over the world's model, manager and table (not owned).
struct SteppedWorld : PartitionWorld {
  // All three objects are members of the base, lent to the central manager so that code reaching
  // them through it meets this world.
  explicit SteppedWorld(const std::string& description, const std::string& keywords = "")
      : PartitionWorld(description, keywords) {
    central = std::make_unique<cm>();
    central->ob_manager = &world.manager;
    central->ob_machine = &model;
    central->ob_part_manager = &table;
  }
  ~SteppedWorld() {
    // As the objects are lent, the pointers are cleared before the central manager goes and the
    // base releases the objects.
    central->ob_manager = nullptr;
    central->ob_machine = nullptr;
    central->ob_part_manager = nullptr;
  }
  std::unique_ptr<cm> central;
};

TEST(ObPartitionSteps, PartitionLinksAndInterference) {
  SteppedWorld w("machine 2 2 2\n" + partition_line("BUSY", "connection mesh state busy bps R000") +
                 partition_line("IDLE", "connection mesh state free bps R100"));
  ASSERT_EQ(w.rc, 0);
  TracedLock::lock_write(w.table.table_lock, "ob_part_manager.lock", "test");
  ASSERT_EQ(w.table.loadPartitions(), 0);
  cmObPartition* busy = w.table.findPartition("BUSY");
  // IDLE is free, so the rebuild left it out and getPartition has to enter it. Both pointers are
  // used after the lock is released, which holds because no further rebuild happens in this test.
  cmObPartition* idle = w.table.getPartition("IDLE");
  TracedLock::unlock(w.table.table_lock, "ob_part_manager.lock", "test");
  ASSERT_NE(busy, nullptr);

  struct Case {
    std::vector<std::string> names;
    // Names that are not in the table and free partitions do not hold a step up, and an empty set
    // holds up nothing. One booted partition is enough: with IDLE and BUSY the answer is false.
    bool free_of_use;
  } cases[] = {{{}, true}, {{"NOSUCH", "OTHER"}, true}, {{"IDLE", "NOSUCH"}, true}, {{"IDLE", "BUSY"}, false}};
  for (const Case& c : cases) {
    cmStep* step = torus_step(1, "");
    for (const std::string& name : c.names) step->extras().interfering_partitions.insert(name.c_str());
    EXPECT_EQ(step->interferingPartitionsAreFree(), c.free_of_use) << c.names.size();
    step->rel_ref("test");
  }

  // The reference moves with the partition, and every holder gives back its own.
  const int table_refs = busy->display_ref();
  cmStep* step = torus_step(2, "BUSY");
  step->obPartition(busy);
  EXPECT_EQ(busy->display_ref(), table_refs + 1);
  // Assigning another partition gives back the reference on the old one as well as taking one on
  // the new.
  step->obPartition(idle);
  EXPECT_EQ(busy->display_ref(), table_refs);
  // Giving back the step's counts unlinks its partition both ways.
  idle->step = step;
  step->partition_assigned = 1;
  step->decrement_count();
  EXPECT_EQ(step->partition, nullptr);
  EXPECT_EQ(idle->step, nullptr);
  EXPECT_EQ(step->partition_assigned, 0);
  EXPECT_EQ(idle->display_ref(), table_refs);
  // A step that goes while it holds a partition releases it.
  step->obPartition(busy);
  busy->step = step;
  // This is the last reference, so the step is destroyed and must not be touched afterwards. The
  // partition outlives it, with its count back at the baseline and its link to the step cleared.
  step->rel_ref("test");
  EXPECT_EQ(busy->display_ref(), table_refs);
  EXPECT_EQ(busy->step, nullptr);
}

TEST(ObPartitionSteps, RefreshLinksAssignedStepsToThisPassObjects) {
  SteppedWorld w("machine 2 2 2\n" + partition_line("ASSIGNED", "connection mesh state busy bps R000") +
                 partition_line("LATE", "connection mesh state free bps R100") +
                 "job 4 name .3 partition ASSIGNED state running\n");
  ASSERT_EQ(w.rc, 0);
  cmStep* linked = torus_step(3, "ASSIGNED");
  // This mark makes the pass link a step to its partition; the step numbered 6 names the same
  // partition without the mark and gets none.
  linked->partition_assigned = 1;
  cmStep* free_one = torus_step(4, "LATE");  // a free partition: not in the table, read by name
  free_one->partition_assigned = 1;
  cmStep* unknown = torus_step(5, "NOSUCH");
  unknown->partition_assigned = 1;
  cmStep* unplaced = torus_step(6, "ASSIGNED");  // not virtually assigned: left alone
  for (cmStep* step : {linked, free_one, unknown, unplaced}) {
    string key = step->id();
    ASSERT_TRUE(w.central->global_steppath.enqueue(step, &key));
  }
  Hard hard;
  // The whole pass runs here: machine, partitions and jobs are read, then the assigned steps are
  // linked to the objects just made. A step whose partition does not exist is reported and left
  // without one, and the others are still linked.
  hard.initializeOrbisResources();
  cmObPartition* first = linked->partition;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, w.table.findPartition("ASSIGNED"));
  EXPECT_EQ(first->step, linked);
  EXPECT_EQ(linked->ob_partition_state, OB_PARTITION_BUSY);
  EXPECT_EQ(first->db_job, ".3");  // the control-system job on it
  ASSERT_NE(free_one->partition, nullptr);
  EXPECT_EQ(free_one->partition, w.table.findPartition("LATE"));
  EXPECT_TRUE(free_one->partition->defined);
  EXPECT_EQ(unknown->partition, nullptr);
  EXPECT_EQ(w.log.count_containing("OB: partition NOSUCH was not found in database."), 1);
  EXPECT_EQ(unplaced->partition, nullptr);
  EXPECT_EQ(w.log.count_containing("OB: loadJobs() retrieved 1 jobs total."), 1);
  // The next pass replaces the object by the one it reads.
  first->get_ref("test");
  hard.initializeOrbisResources();
  EXPECT_NE(linked->partition, nullptr);
  EXPECT_NE(linked->partition, first);
  EXPECT_EQ(linked->partition->step, linked);
  EXPECT_EQ(first->display_ref(), 1);
  first->rel_ref("test");
  for (cmStep* step : {linked, free_one, unknown, unplaced}) {
    string key = step->id();
    w.central->global_steppath.dequeue(&key);
    // The partition remains in the table after the step is released, so its link back is cleared
    // first.
    if (step->partition != nullptr) step->partition->step = nullptr;
    step->rel_ref("test");
  }
}

// After the control system reports another machine the model is wiped and filled again, which
// frees every base partition, node card and wire. Whatever fails later in that pass (a partition
// that cannot be read, the partition list, the new machine itself), no partition of the table or
// of a step (one read from the control system, or the candidate of a step waiting to start) may
// still point at the old components; the next passes build everything on the new model.
TEST(ObPartitionSteps, NoPartitionOutlivesTheComponentsOfAWipedModel) {
  struct Case {
    const char* what;
    std::vector<std::string> fault;
    bool filled;  // the new machine was read in the failing pass
    const char* line;
  } cases[] = {
      {"a partition that cannot be read", {"fail", "rm_get_data", "field", "40", "match", "BUSY"}, true,
       "Failed to initialize partition. Stopping partition load."},
      {"the partition list that cannot be read", {"fail", "rm_get_partitions"}, true,
       "OB: ERROR - failed to read partition list (rm_get_partitions) from bridge"},
      {"the new machine that cannot be read", {"fail", "rm_get_data", "field", "13", "match", "R001"}, false,
       "OB: ERROR on loading Orbis resources (code=1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SteppedWorld w("machine 2 2 2\n" + partition_line("BUSY", "connection mesh state busy bps R000") +
                       "job 4 name .3 partition BUSY state running\n",
                   "ORBIS_REUSE_PARTITIONS = true\n");
    ASSERT_EQ(w.rc, 0);
    // A running step on BUSY, and a step waiting to start in a candidate on R100 that a booted
    // partition stands in the way of.
    cmStep* running = torus_step(3, "BUSY");
    running->partition_assigned = 1;
    cmStep* waiting = torus_step(8, "");
    auto* candidate = new cmObPartition(&w.model);
    // The candidate points straight at a component of the current model and is not in the table.
    // Only the waiting step leads to it, so a clean-up that looked through the table alone would
    // miss it.
    candidate->bps.push_back(*w.model.bpTable.find(string("R100")));
    waiting->obPartition(candidate);
    candidate->step = waiting;
    waiting->start_waiting = 1;
    waiting->extras().interfering_partitions.insert(string("BUSY"));
    for (cmStep* step : {running, waiting}) {
      string key = step->id();
      ASSERT_TRUE(w.central->global_steppath.enqueue(step, &key));
    }
    JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
    // The collection is one object shared by the whole program, so this entry has to be taken out
    // again at the end of each case.
    collection->insertStartingCMStepContainer(new StartingCMStepContainer(waiting));
    Hard hard;
    hard.initializeOrbisResources();
    ASSERT_NE(running->partition, nullptr);
    // A pass that finds the machine unchanged leaves the candidate alone. Its loss further down is
    // therefore due to the wipe and not to an ordinary pass.
    ASSERT_EQ(waiting->partition, candidate);

    // Every partition still reachable uses components of the model as it is now.
    auto current = [&w](cmObPartition* p) {
      for (cmObBP* bp : p->bps) {
        cmObBP** now = w.model.bpTable.find(bp->id);
        if (now == nullptr || *now != bp) return false;
      }
      for (cmObWire* wire : p->wires) {
        cmObWire** now = w.model.wireTable.find(wire->id);
        if (now == nullptr || *now != wire) return false;
      }
      return true;
    };
    auto reachable_are_current = [&]() {
      for (auto& node : w.table.table) {
        if (!current(node.value)) return false;
      }
      for (cmStep* step : {running, waiting}) {
        if (step->partition != nullptr && !current(step->partition)) return false;
      }
      return true;
    };

    // The additional wire makes the reported machine differ from the model, so the next pass wipes
    // and refills it. The fault is set before that pass, so that it strikes after the wipe.
    w.obsim({"wire", "add", "W_EXTRA", "from", "X_R000:4", "to", "X_R100:5"});
    w.obsim(c.fault);
    hard.initializeOrbisResources();
    EXPECT_EQ(w.log.count_containing("resources have changed. Must wipe old info and re-init!"), 1);
    EXPECT_EQ(w.log.count_containing(c.line), 1);
    EXPECT_EQ(w.model.resourcesInitialized, c.filled);
    EXPECT_TRUE(reachable_are_current());
    EXPECT_EQ(waiting->partition, nullptr) << "a candidate on the old components is dropped";
    // With no machine read there are no components to build on, so the table must be empty and
    // even the running step loses its partition. In the other cases the step may keep one,
    // provided it uses the new components.
    if (!c.filled) {
      EXPECT_EQ(w.table.table.count(), 0u);
      EXPECT_EQ(running->partition, nullptr);
    }

    // The next pass reads the machine and its partitions whole, on the new model.
    hard.initializeOrbisResources();
    ASSERT_TRUE(w.model.resourcesInitialized);
    EXPECT_TRUE(reachable_are_current());
    cmObPartition* busy = w.table.findPartition("BUSY");
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(running->partition, busy);
    EXPECT_EQ(busy->step, running);
    EXPECT_EQ((*w.model.bpTable.find(string("R000")))->exclusive.getVirtual(0), 1) << "charged on the new model";
    EXPECT_EQ(waiting->partition, nullptr);

    // Dropping the candidate did not take the step out of the set of starting steps, so it must
    // still be found here. The position is checked before it is dereferenced.
    StartingPosition position = collection->findStartingStep(waiting);
    ASSERT_NE(position, collection->StartingSet.end());
    collection->removeStartingCMStep(*position, position);
    for (cmStep* step : {running, waiting}) {
      string key = step->id();
      w.central->global_steppath.dequeue(&key);
      if (step->partition != nullptr) step->partition->step = nullptr;
      step->rel_ref("test");
    }
    w.model.initializeRequirementsOnResources(nullptr);
  }
}

}  // namespace
