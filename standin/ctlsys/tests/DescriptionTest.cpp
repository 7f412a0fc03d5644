// The description format and the generated machine: the fixtures' counts, ids, ports and wire
// order; the writer's text parses back to the same state; malformed lines name their file and
// line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ObsimDescription.h"
#include "ObsimState.h"
#include "ScratchDir.h"

namespace {

using namespace obsim;

// The fixture directory comes from the build as the macro QM_OBSIM_FIXTURES; `name` is given
// without its .obsim ending.
std::string fixture_text(const std::string& name) {
  return ScratchDir::read(std::string(QM_OBSIM_FIXTURES) + "/" + name + ".obsim");
}

// Parses text that is expected to be good. EXPECT is used because ASSERT does not compile in a
// function that returns a value; after a failure the test goes on with whatever the parser left in
// the state.
State parsed(const std::string& text, const std::string& file = "test") {
  State state;
  std::string error;
  EXPECT_TRUE(parse_description(text, file, &state, &error)) << error;
  return state;
}

// Keeps the order of state.wires, so comparing two of these lists checks the order of the wires as
// well as their presence.
std::vector<std::string> wire_ids(const State& state) {
  std::vector<std::string> ids;
  for (const auto& wire : state.wires) ids.push_back(wire.id);
  return ids;
}

bool has_wire(const State& state, const std::string& id) { return state.wire_with_id(id) != nullptr; }

// One fixture file and what its parsed machine must show. An empty list of wires checks nothing,
// so a case may give the counts alone or just one telling wire.
struct FixtureCase {
  const char* name;
  size_t bps, switches, wires;
  std::vector<std::string> first_wires;  // the wire order's start
  std::vector<std::string> present;      // wires that must be there
  std::vector<std::string> absent;       // wires that must not
};

class ObsimFixtureTable : public ::testing::TestWithParam<FixtureCase> {};

// Checks one fixture against its row, then sends it through the writer and the parser. Writing is
// compared with writing because equal text covers the whole description without a field-by-field
// comparison of two states.
TEST_P(ObsimFixtureTable, CountsIdsPortsAndWireOrder) {
  const FixtureCase& c = GetParam();
  State state = parsed(fixture_text(c.name), c.name);
  EXPECT_EQ(state.bps.size(), c.bps);
  // Three switches for each base partition, one per dimension: 8 base partitions give 24.
  EXPECT_EQ(state.switches.size(), c.switches);
  // A generated machine has two wires between each switch and its base partition, and one cable
  // per switch in a dimension longer than 1. For 2x2x2 that is 8 * 6 + 24 = 72; for 1x1x1 it is 6,
  // with no cables. The split 8x1x1 machine has 4 more, and the bpwire and xdim fixtures have one
  // more than 72.
  EXPECT_EQ(state.wires.size(), c.wires);
  std::vector<std::string> ids = wire_ids(state);
  // Must stop the test on failure: the next line forms begin() + first_wires.size(), which would
  // run past the end of a shorter list.
  ASSERT_GE(ids.size(), c.first_wires.size());
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + c.first_wires.size()), c.first_wires);
  for (const auto& id : c.present) EXPECT_TRUE(has_wire(state, id)) << id;
  for (const auto& id : c.absent) EXPECT_FALSE(has_wire(state, id)) << id;
  // Every generated wire's id names its ends.
  for (const auto& wire : state.wires)
    EXPECT_EQ(wire.id, wire_id(wire.from_id, wire.from_port, wire.to_id, wire.to_port));
  // The text written parses to a state that writes the same text.
  std::string written = write_description(state, Section::kAll, true);
  // Parsed under the default file name "test", so an error in the writer's own text is told apart
  // from one in the fixture, which carries the fixture's name.
  State again = parsed(written);
  EXPECT_EQ(write_description(again, Section::kAll, true), written);
  EXPECT_EQ(wire_ids(again), ids);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ObsimFixtureTable,
    ::testing::Values(
        FixtureCase{"torus-1x1x1", 1, 3, 6,
                    {"R000:0-X_R000:0", "X_R000:1-R000:1", "R000:0-Y_R000:0", "Y_R000:1-R000:1"},
                    {"Z_R000:1-R000:1"},
                    {}},
        FixtureCase{"torus-2x2x2", 8, 24, 72,
                    {"R000:0-X_R000:0", "X_R000:1-R000:1", "X_R000:2-X_R100:3", "R100:0-X_R100:0",
                     "X_R100:1-R100:1", "X_R100:2-X_R000:3", "R010:0-X_R010:0"},
                    {"Y_R000:2-Y_R010:3", "Z_R110:2-Z_R111:3", "Z_R111:2-Z_R110:3"},
                    {}},
        FixtureCase{"torus-4x2x2-order", 16, 48, 16 * 6 + 16 + 16 + 16,
                    {"R000:0-X_R000:0", "X_R000:1-R000:1", "X_R000:2-X_R200:3", "R100:0-X_R100:0",
                     "X_R100:1-R100:1", "X_R100:2-X_R300:3", "R200:0-X_R200:0", "X_R200:1-R200:1",
                     "X_R200:2-X_R100:3", "R300:0-X_R300:0", "X_R300:1-R300:1", "X_R300:2-X_R000:3"},
                    {},
                    {"X_R000:2-X_R100:3"}},
        FixtureCase{"torus-8x1x1-split", 8, 24, 8 * 6 + 8 + 4,
                    {"R000:0-X_R000:0", "X_R000:1-R000:1", "X_R000:2-X_R100:3", "R100:0-X_R100:0",
                     "X_R100:1-R100:1", "X_R100:2-X_R200:3", "R200:0-X_R200:0", "X_R200:1-R200:1",
                     "X_R200:2-X_R300:3", "X_R200:4-X_R700:5"},
                    {"X_R200:4-X_R700:5", "X_R700:4-X_R200:5", "X_R300:4-X_R600:5", "X_R600:4-X_R300:5",
                     "X_R700:2-X_R000:3"},
                    {"X_R400:4-X_R500:5", "X_R100:4-X_R000:5"}},
        FixtureCase{"torus-8x1x1-nosplit", 8, 24, 8 * 6 + 8, {}, {"X_R700:2-X_R000:3"}, {"X_R200:4-X_R700:5"}},
        FixtureCase{"torus-12x1x1", 12, 36, 12 * 6 + 12, {}, {"X_Rb00:2-X_R000:3"}, {}},
        FixtureCase{"torus-4x4x8", 128, 384, 128 * 6 + 32 * 4 + 32 * 4 + 16 * 8,
                    {"R000:0-X_R000:0"},
                    {"Z_R337:2-Z_R330:3", "Y_R037:2-Y_R007:3"},
                    {}},
        FixtureCase{"torus-2x2x2-bpwire", 8, 24, 73, {}, {"R000:2-R100:3"}, {}},
        FixtureCase{"torus-2x2x2-xdim", 8, 24, 73, {}, {"X_R000:4-Y_R000:5"}, {}}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) {
      // GoogleTest allows letters, digits and underscores in the name of a parameterised test, so
      // torus-2x2x2 becomes torus_2x2x2.
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// Fixes the orders that other code and tests index by: x runs fastest among base partitions, and
// switches are grouped by dimension before base partition.
TEST(ObsimGeneratedMachine, BasePartitionsNodeCardsAndSwitchesInControlSystemOrder) {
  // Six node cards instead of a multiple of four leave the second quarter part filled, so the
  // quarter must come from the card's position.
  State state = parsed("machine 2 2 2\nnodecards 6\nio_nodes 2\n");
  std::vector<std::string> bps;
  for (const auto& bp : state.bps) bps.push_back(bp.id);
  EXPECT_EQ(bps, (std::vector<std::string>{"R000", "R100", "R010", "R110", "R001", "R101", "R011", "R111"}));
  const BasePartition& last = state.bps.back();
  EXPECT_EQ(last.location, (std::array<int, 3>{1, 1, 1}));
  // Guards the indexes up to 5 that follow.
  ASSERT_EQ(last.nodecards.size(), 6u);
  EXPECT_EQ(last.nodecards[5].id, "R111-N05");
  // Four cards make a quarter: positions 0 to 3 are quarter 0, and position 4 begins quarter 1.
  EXPECT_EQ(last.nodecards[3].quarter, 0);
  EXPECT_EQ(last.nodecards[4].quarter, 1);
  EXPECT_EQ(last.nodecards[4].io_nodes, 2);
  EXPECT_EQ(state.switches[0].id, "X_R000");
  // With 8 base partitions the X switches take 0 to 7, so 8 is the first Y switch and 23 the last
  // Z switch.
  EXPECT_EQ(state.switches[8].id, "Y_R000");
  EXPECT_EQ(state.switches[23].id, "Z_R111");
  EXPECT_EQ(state.switches[23].bp_id, "R111");
  EXPECT_EQ(state.switches[23].dimension, 2);
  // The text above names neither a machine id nor images, so these two are the defaults.
  EXPECT_EQ(state.header.machine_id, "OBSIM");
  EXPECT_EQ(state.header.boot_images[3], "ml.img");
  // Each coordinate is one hexadecimal digit: 15 becomes f, which fits the largest side of 16.
  EXPECT_EQ(generated_bp_id({1, 15, 0}), "R1f0");
}

// Every override, a partition with settings, a job and a fault: written and read back alike.
TEST(ObsimDescriptionFormat, OverridesPartitionsJobsAndFaultsReadBackAsWritten) {
  // The order of the lines matters. `nodecard R000 8` works because the nodecard_add above it gave
  // R000 a ninth card, and P1 can list BPX because the bp line renamed that base partition first.
  // The text also holds things the parser must let through: two node cards called DUP, a location
  // outside the machine, and a partition naming GONE and ZZ, which do not exist.
  const char* text =
      "machine 2 2 1   # two by two\n"
      "machine_id \"SIM ONE\"\n"
      "bp_size 4 4 8\n"
      "nodecards 8\n"
      "boot_images a.img b.img c.img d.img\n"
      "cabling Z none\n"
      "bp 1 0 0 id BPX location 7 7 7 state down sdb 1\n"
      "bp 0 1 0 sdf 1\n"
      "nodecard BPX 2 id DUP state error io 3 quarter none\n"
      "nodecard_add DUP bp R000 quarter 2 io 4\n"
      "nodecard R000 8 state missing\n"
      "switch Y_R000 state down\n"
      "wire X_R000:2-X_R100:3 state error\n"
      "nowire R010:0-X_R010:0\n"
      "wire_add odd from R000:2 to Y_R110:5 state down\n"
      "nobp 1 1 0\n"
      "noswitch Z_R010\n"
      "partition P1 owner alice desc \"Quarrymill Partition\" connection torus state ready mode 2 users bob,carol "
      "bps R000,BPX since 1000\n"
      "setting P1 X_R000 2 0\n"
      "partition P2 owner \"\" desc \"\" connection mesh state 5 small 1 bps R000,GONE nodecards R000-N01,ZZ\n"
      "job 4 name \"job one\" partition P1 state running user bob\n"
      "job 9 name j partition \"\" state nav\n"
      "boot_delay 3\n"
      "free_delay 2\n"
      "fail rm_get_data count 0 rc 9 field 12 match R000\n"
      "fail pm_create_partition\n"
      "next_partition 7\n"
      "next_job 10\n";
  State state = parsed(text);
  // 2 * 2 * 1 gives four base partitions, less the one taken out by nobp.
  EXPECT_EQ(state.bps.size(), 3u);
  const BasePartition* bpx = state.bp_with_id("BPX");
  // Stops the test before the pointer is used.
  ASSERT_NE(bpx, nullptr);
  EXPECT_EQ(bpx->state, kDown);
  EXPECT_TRUE(bpx->sdb);
  EXPECT_EQ(bpx->location, (std::array<int, 3>{7, 7, 7}));
  EXPECT_EQ(bpx->nodecards[2].id, "DUP");
  EXPECT_EQ(bpx->nodecards[2].quarter, kQuarterNone);
  // Node cards of a base partition keep the generated id; the override renames only the base partition.
  EXPECT_EQ(bpx->nodecards[0].id, "R100-N00");
  // Eight cards from `nodecards 8` and the added one, which sits at index 8.
  EXPECT_EQ(state.bp_with_id("R000")->nodecards.size(), 9u);
  EXPECT_EQ(state.bp_with_id("R000")->nodecards[8].state, kMissing);
  // Twelve generated switches less Z_R010. The nobp line does not take the switches of R110 with
  // it, so Y_R110 is still there for the added wire.
  EXPECT_EQ(state.switches.size(), 11u);
  // An added wire goes after the generated ones, and this place in the order must survive the
  // writing.
  EXPECT_EQ(state.wires.back().id, "odd");
  EXPECT_FALSE(has_wire(state, "R010:0-X_R010:0"));
  EXPECT_EQ(state.partitions.at("P1").settings.size(), 1u);
  // P2 names no images and so gets those of the boot_images line, not the built-in ones.
  EXPECT_EQ(state.partitions.at("P2").images[0], "a.img");
  EXPECT_EQ(state.jobs.at(9).partition, "");
  EXPECT_EQ(state.faults[0].count, 0);
  // A fault given without rc has 7.
  EXPECT_EQ(state.faults[1].rc, 7);
  std::string written = write_description(state, Section::kAll, false);
  State again = parsed(written);
  EXPECT_EQ(write_description(again, Section::kAll, false), written);
  EXPECT_EQ(wire_ids(again), wire_ids(state));
  // The id DUP alone could not show this, since BPX has a card of that name too; the index checks
  // that the added card returned to its own base partition and place.
  EXPECT_EQ(again.bp_with_id("R000")->nodecards[8].id, "DUP");
  // The counters are part of the description, so numbering goes on after a reload instead of
  // starting over.
  EXPECT_EQ(again.next_partition, 7);
  EXPECT_EQ(again.next_job, 10);
}

// A partition that is not free marks the components it holds with "# current" lines. P1 holds
// whole base partitions and so their cards up to N15; S1 is small and holds the one card it lists.
TEST(ObsimDescriptionFormat, CurrentFactsAreCommentsThatReadBack) {
  // The setting joins ports 2 and 0 of X_R000, so the wires at those two ports belong to P1:
  // X_R000:2-X_R100:3 and R000:0-X_R000:0. X_R100 has no setting here, so one end is enough for
  // the cable.
  State state = parsed(fixture_text("torus-2x2x2") +
                       "partition P1 owner alice desc d connection torus state ready bps R000,R100\n"
                       "setting P1 X_R000 2 0\n"
                       "partition S1 owner bob desc d connection mesh state configuring small 1 bps R010 "
                       "nodecards R010-N03\n"
                       "partition F1 owner bob desc d connection mesh state free bps R110\n");
  std::string dump = write_description(state, Section::kAll, true);
  // Each line is searched for with its newline, so a longer state word or id at the end would not
  // pass as a match.
  for (const char* line : {"# current R000 P1 ready", "# current R100-N15 P1 ready", "# current X_R000 P1 ready",
                           "# current X_R000:2-X_R100:3 P1 ready", "# current R000:0-X_R000:0 P1 ready",
                           "# current R010 S1 configuring", "# current R010-N03 S1 configuring"})
    EXPECT_NE(dump.find(std::string(line) + "\n"), std::string::npos) << line;
  // The partition's own directive has its state after the word "state", so "F1 free" could come
  // from a "# current" line alone.
  EXPECT_EQ(dump.find("F1 free"), std::string::npos);
  EXPECT_EQ(dump.find("# current R010-N02"), std::string::npos);
  // The parser skips the "# current" lines and the writer makes them afresh from the partitions;
  // had they been read as facts, the second text would differ.
  EXPECT_EQ(write_description(parsed(dump), Section::kAll, true), dump);
}

struct BadCase {
  const char* text;
  const char* error;
};

TEST(ObsimDescriptionFormat, MalformedLinesNameTheirFileAndLine) {
  // Both ways to spoil a permutation of four are here, a repeated value (0 1 1 3) and a missing
  // one (0 1 2), and they give the same message.
  const BadCase cases[] = {
      {"machine 1 1 1\nfrobnicate 3\n", "bad.obsim:2: unknown directive 'frobnicate'"},
      {"machine 17 1 1\n", "bad.obsim:1: side 17 is not 1 to 16"},
      {"# c\nmachine 1 1 1\nbp_size 8 9 8\n", "bad.obsim:3: bp_size 9 is not 1 to 8"},
      {"machine 4 1 1\ncable_order X 0 1 1 3\n", "bad.obsim:2: cable_order X is not a permutation of 0 to 3"},
      {"machine 4 1 1\ncable_order X 0 1 2\n", "bad.obsim:2: cable_order X is not a permutation of 0 to 3"},
      {"machine 1 1 1\nsetting P1 X_R000 2 3\n", "bad.obsim:2: setting of partition 'P1' not defined above"},
      {"bp_size 1 1 1\n", "bad.obsim:1: the first directive must be machine"},
      {"machine 1 1 1\nbp 0 0 0\nnodecards 3\n",
       "bad.obsim:3: nodecards must come before the components, partitions and jobs"},
      {"machine 2 1 1\nbp 1 0 0 id R000\n", "bad.obsim:2: base partition id 'R000' used twice"},
      {"machine 1 1 1\nmachine_id \"open\n", "bad.obsim:2: no closing double quote"},
      {"machine 1 1 1\ncabling Y split\n", "bad.obsim:2: only X cabling can be split"},
      {"machine 1 1 1\nbp 0 0 0 state sideways\n", "bad.obsim:2: unknown component state 'sideways'"},
      {"machine 1 1 1\npartition P owner a desc d connection mesh state free\n", "bad.obsim:2: partition needs bps"},
      {"machine 1 1 1\njob 0 name j partition P state idle\n", "bad.obsim:2: job number 0 is not 1 to 9223372036854775807"},
      {"", "bad.obsim:1: no machine directive"},
  };
  for (const auto& c : cases) {
    // A fresh state and error for each case, so nothing left by one refused text can reach the
    // next.
    State state;
    std::string error;
    EXPECT_FALSE(parse_description(c.text, "bad.obsim", &state, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
