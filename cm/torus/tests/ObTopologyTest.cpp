// The torus machine's set-up in the scheduling model, read from the simulated control system:
// the shapes by size with their rotations and preference, the order of the base partitions along
// the cables, the links and their refusals, the wire index, the masks, the candidate wirings and
// the box test; and the drain file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TorusModelWorld.h"
#include "cm.h"
#include "cmObWiring.h"
#include "qm/ObManager.h"
#include "qm/ResourceAmountTime.h"

namespace {

// Loads small simulated torus machines into a scheduling model and compares the tables it builds
// and the answers it gives with fixed expectations. Tests that need a machine build a ModelSetUp,
// which swaps the simulator's state, loads the model and keeps the return code; they assert that
// code before reading the model. A wiring holds indexes into a line of wires, not the wires
// themselves, so the wiring tests resolve them through the line at the origin. The scheduling
// reasons, the virtual-space numbers and the environment are shared by the whole process, so tests
// that work with them reset them.
std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(QM_OBSIM_FIXTURES) + "/" + name + ".obsim");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A world whose control system describes the machine, and a scheduling model set up from it.
struct ModelSetUp {
  // The state has to be replaced before the load, because the manager reads whichever state the
  // environment names at that moment. A failed load is only kept in rc, so a test can still
  // examine the log.
  explicit ModelSetUp(const std::string& description) {
    world.replace_state(description);
    rc = world.manager.loadResources(&model, 1);
  }
  // Writes a blank after each shape, the last included, which is why the expected strings end in
  // one. The size is used directly as the index, so 0 has an entry of its own.
  std::string shapes(int size) const {
    std::string text;
    for (const Size3D& s : model.sizeToShapes[size]) text += shape_text(s) + " ";
    return text;
  }
  static std::string shape_text(const Size3D& s) {
    return std::to_string(s.x) + "x" + std::to_string(s.y) + "x" + std::to_string(s.z);
  }
  // The base partitions' ids along X of the origin line, in scheduler order.
  std::string x_order() const {
    // X varies fastest in the linear index, so the first machineSize.x entries of BPs are the line
    // with y = 0 and z = 0.
    std::string text;
    for (int x = 0; x < model.machineSize.x; ++x) text += std::string(model.BPs[x]->id.chars()) + " ";
    return text;
  }
  // Lists are stored from size 1 at index 0, so size must be at least 1. The reference is to the
  // model's own list.
  std::vector<cmObWiring>& wirings(ob_connection_t connection, ob_switch_dimension_t dim, int size) {
    return model.sizeToWirings->lists[connection][dim][size - 1];
  }
  // Counts the set positions to choose the list, then looks for the exact mask: "1010" has two, so
  // the list for size 2 is searched. The mask needs at least one set position. Null means that the
  // model holds no candidate for it.
  const cmObWiring* wiring(ob_connection_t connection, ob_switch_dimension_t dim, const std::vector<bool>& mask) {
    int k = 0;
    for (bool set : mask) k += set ? 1 : 0;
    for (const cmObWiring& w : wirings(connection, dim, k)) {
      if (w.bp_mask == mask) return &w;
    }
    return nullptr;
  }

  // Declared first so that it is destroyed last: the simulated state and its environment variable
  // outlast the model loaded from them.
  TorusModelWorld world;
  // Opened before the constructor's body runs, so the lines written during the load are captured.
  LogCapture log{D_ALWAYS};
  // The world has a model of its own as well; the load fills this one, and the tests look here.
  cmObMachine model;
  int rc = -1;
};

// The leftmost digit is position 0, so "0100" selects position 1.
std::vector<bool> mask_of(const std::string& digits) {
  std::vector<bool> mask;
  for (char c : digits) mask.push_back(c == '1');
  return mask;
}

// --- Shapes ---------------------------------------------------------------------------------------

TEST(ObTopologyShapes, SizeToShapesTable) {
  // A size that no box matches exactly takes the next larger one that fits. On 2x2x2, size 3 would
  // need a side of 3, so it gets 1x2x2 with four base partitions, and 5, 6 and 7 get the full
  // eight. Size 0 is treated like size 1.
  struct Case {
    const char* machine;
    int size;
    const char* shapes;
  } cases[] = {
      {"machine 4 4 8\n", 8, "1x1x8 1x2x4 2x2x2 "}, {"machine 2 2 2\n", 3, "1x2x2 "}, {"machine 2 2 2\n", 5, "2x2x2 "},
      {"machine 2 2 2\n", 6, "2x2x2 "},         {"machine 2 2 2\n", 7, "2x2x2 "}, {"machine 2 2 2\n", 0, "1x1x1 "},
      {"machine 2 2 2\n", 1, "1x1x1 "},         {"machine 1 1 1\n", 0, "1x1x1 "}, {"machine 1 1 1\n", 1, "1x1x1 "},
  };
  for (const Case& c : cases) {
    ModelSetUp set(c.machine);
    ASSERT_EQ(set.rc, 0) << c.machine;
    EXPECT_EQ(set.shapes(c.size), c.shapes) << c.machine << " size " << c.size;
  }
}

TEST(ObTopologyShapes, RotationsAndPreference) {
  ModelSetUp set("machine 4 4 8\n");
  ASSERT_EQ(set.rc, 0);
  // The list is static, so reasons left by earlier work have to go before they are counted here.
  SchedulingReasons::reasons.clear();
  std::vector<Size3D> candidates;
  for (const Size3D& shape : set.model.sizeToShapes[8]) set.model.addValidRotationsOf(shape, candidates);
  set.model.sortShapesByRotationPreference(candidates);
  std::vector<std::string> sorted;
  for (const Size3D& s : candidates) sorted.push_back(ModelSetUp::shape_text(s));
  // On 4x4x8 the shape 1x1x8 fits one way, 1x2x4 in all six and 2x2x2 in its single one: 1 + 6 + 1
  // = 8.
  ASSERT_EQ(sorted.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(sorted.begin(), sorted.begin() + 4),
            (std::vector<std::string>{"1x1x8", "2x4x1", "1x4x2", "2x1x4"}));
  // These two rotations may come in either order, so the test fixes their places in the list but
  // not which is first.
  EXPECT_TRUE((sorted[4] == "4x1x2" && sorted[5] == "4x2x1") || (sorted[4] == "4x2x1" && sorted[5] == "4x1x2"));
  EXPECT_EQ(sorted[6], "1x2x4");
  EXPECT_EQ(sorted[7], "2x2x2");
  // 1x1x8 fits only one way: the two others each add their reason once, however often they recur.
  int reasons = SchedulingReasons::reasons.size();
  std::vector<Size3D> again;
  set.model.addValidRotationsOf(Size3D{1, 1, 8}, again);
  set.model.addValidRotationsOf(Size3D{1, 1, 8}, again);
  EXPECT_EQ(SchedulingReasons::reasons.size(), reasons);
  bool listed = false;
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) {
    listed |= std::string(SchedulingReasons::reasons[i].chars()) == "shape 1x8x1 does not fit machine 4x4x8.\n";
  }
  EXPECT_TRUE(listed);
  // Two equal sides give at most three candidates, a cube one.
  ModelSetUp cube("machine 8 8 8\n");
  std::vector<Size3D> two_equal;
  // Here a side of 8 fits along every axis, so all three distinct rotations survive, where the
  // 4x4x8 machine kept only one.
  cube.model.addValidRotationsOf(Size3D{1, 1, 8}, two_equal);
  EXPECT_EQ(two_equal.size(), 3u);
  std::vector<Size3D> one;
  cube.model.addValidRotationsOf(Size3D{2, 2, 2}, one);
  EXPECT_EQ(one.size(), 1u);
  SchedulingReasons::reasons.clear();
}

// --- Order ----------------------------------------------------------------------------------------

TEST(ObTopologyOrder, FoldedXOrderBySide) {
  // The expected order takes the ring from both ends in turn. With eight positions that is 0, then
  // 1 and 7, 2 and 6, 3 and 5, and last 4; with five it is 0, 1, 4, 2, 3.
  struct Case {
    std::string machine;
    const char* order;
  } cases[] = {
      {"machine 2 1 1\n", "R000 R100 "},
      {"machine 4 1 1\n", "R000 R100 R300 R200 "},
      {"machine 5 1 1\n", "R000 R100 R400 R200 R300 "},
      {fixture_text("torus-8x1x1-split"), "R000 R100 R700 R200 R600 R300 R500 R400 "},
  };
  for (const Case& c : cases) {
    ModelSetUp set(c.machine);
    ASSERT_EQ(set.rc, 0) << c.machine;
    EXPECT_EQ(set.x_order(), c.order) << c.machine;
    // The order alone would not prove the fold: with two positions the folded order and the plain
    // cycle are the same, so the absence of the error line tells them apart.
    EXPECT_EQ(set.log.count_containing("OB: ERROR - computeBPOrderXOrder()"), 0) << c.machine;
  }
}

// Unusable split cables are reported but do not fail the set-up: rc stays 0 and X keeps the
// unfolded cycle.
TEST(ObTopologyOrder, MissingSplitCablesFallBackToTheCycle) {
  ModelSetUp set(fixture_text("torus-8x1x1-nosplit"));
  ASSERT_EQ(set.rc, 0);
  EXPECT_EQ(set.log.count_containing("OB: ERROR - computeBPOrderXOrder() OB split wires incorrectly configured."), 1);
  EXPECT_EQ(set.x_order(), "R000 R100 R200 R300 R400 R500 R600 R700 ");
}

TEST(ObTopologyOrder, CableOrderRenumbersEveryLineAndTheLocationMap) {
  // The X ring runs 0, 2, 1, 3: its cycle from R000 is R0, R2, R1, R3, folded to R0, R2, R3, R1.
  ModelSetUp set(fixture_text("torus-4x2x2-order"));
  ASSERT_EQ(set.rc, 0);
  // Indexed by the control system's x, giving the scheduler's. In the order R0, R2, R3, R1, R1
  // stands last, so entry 1 is 3, while R2 and R3 move to 1 and 2.
  const int new_x_of_rm_x[4] = {0, 3, 1, 2};
  UiListCursor cursor = nullptr;
  int seen = 0;
  for (ObBP* item = set.model.bpList.next(cursor); item != nullptr; item = set.model.bpList.next(cursor)) {
    cmObBP* bp = static_cast<cmObBP*>(item);
    EXPECT_EQ(bp->loc.x, new_x_of_rm_x[bp->rm_loc.x]) << bp->id.chars();
    EXPECT_EQ(bp->loc.y, bp->rm_loc.y);
    EXPECT_EQ(bp->loc.z, bp->rm_loc.z);
    // The factors 4 and 8 come from the sides 4 and 2. For R100 the control system's index is 1
    // and its new x is 3, so rmToQMloc[1] must be 3 and BPs[3] must be R100.
    int rm_index = bp->rm_loc.x + 4 * bp->rm_loc.y + 8 * bp->rm_loc.z;
    int index = bp->loc.x + 4 * bp->loc.y + 8 * bp->loc.z;
    EXPECT_EQ(set.model.rmToQMloc[rm_index], index);
    EXPECT_EQ(set.model.BPs[index], bp);
    ++seen;
  }
  // All 4 * 2 * 2 base partitions must have been visited; otherwise an empty list would pass the
  // loop without a single check.
  EXPECT_EQ(seen, 16);
}

TEST(ObTopologyOrder, OneBasePartitionNeedsNoCable) {
  ModelSetUp set("machine 1 1 1\n");
  ASSERT_EQ(set.rc, 0);
  EXPECT_EQ(set.log.count_containing("OB: orderBPsRelativeToTopology dim="), 3);
  EXPECT_EQ(set.log.count_containing("OB: cmObMachine::setupDataStructures() of OB/X machine end"), 1);
}

// --- Linking --------------------------------------------------------------------------------------

TEST(ObTopologyLinking, RefusedCablingFailsTheSetUp) {
  struct Case {
    std::string description;
    int rc;
    const char* line;
  } cases[] = {
      {fixture_text("torus-2x2x2-bpwire"), 4,
       "OB: ERROR - Inconsistent data. Wire R000:2-R100:3 connects BP R000 to BP R100. Illegal to connect two BPs."},
      {fixture_text("torus-2x2x2-xdim"), 4,
       "OB: ERROR - Inconsistent data. Wire X_R000:4-Y_R000:5 connects switch=X_R000 dim=0 to switch=Y_R000 dim=1 of "
       "different dimensions."},
      {"machine 2 2 2\nnoswitch X_R110\n", 1, "X_R110 is not found in bp/switch hash."},
  };
  for (const Case& c : cases) {
    ModelSetUp set(c.description);  // loadResources fails and wipes; the fill itself is checked below
    // A second model is filled directly from a handle, because the one in set has been wiped. The
    // set object must stay alive meanwhile, since its world provides the state behind the handle.
    cmObMachine model;
    rm_OBX_t* handle = nullptr;
    ASSERT_EQ(ObManager::rm_get_OBX(&handle), 0);
    // Opened after the first failed load, so the counts of one below belong to this fill alone.
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(model.initResources(handle, 1), 1) << c.line;
    EXPECT_EQ(log.count_containing("OB: ERROR - Failed to setup OB data structures in cmObMachine"), 1);
    EXPECT_EQ(log.count_containing(c.line), 1) << c.line;
    EXPECT_FALSE(model.resourcesInitialized);
    // The links made before the failure stay.
    int linked = 0;
    // A switch with a base partition shows that linking had begun. After a refusal, therefore,
    // links in the model do not mean that it is usable; resourcesInitialized does.
    UiListCursor cursor = nullptr;
    for (ObSwitch* s = model.switchList.next(cursor); s != nullptr; s = model.switchList.next(cursor)) {
      linked += static_cast<cmObSwitch*>(s)->bp != nullptr ? 1 : 0;
    }
    EXPECT_GT(linked, 0);
    // The checks after the handle is obtained are EXPECTs, which do not leave the test, so the
    // handle is freed even when one of them fails.
    set.world.manager.free_OB(handle);
  }
}

// --- Wire index -----------------------------------------------------------------------------------

TEST(ObTopologyWireIndex, LinesSortedAndNumbered) {
  ModelSetUp set(fixture_text("torus-4x2x2-order"));
  ASSERT_EQ(set.rc, 0);
  cmObMachine& m = set.model;
  // An ASSERT inside the lambda leaves only the lambda, so the other tables are still checked
  // after a failure. X lines are found by (y, z), Y lines by (x, z) and Z lines by (x, y), which
  // gives the bounds below for a 4x2x2 machine.
  auto check = [](std::vector<cmObWire*>** table, int outer, int inner) {
    for (int a = 0; a < outer; ++a) {
      for (int b = 0; b < inner; ++b) {
        const std::vector<cmObWire*>& line = table[a][b];
        ASSERT_FALSE(line.empty());
        for (size_t i = 0; i < line.size(); ++i) {
          EXPECT_EQ(line[i]->wireIndex, static_cast<int>(i));
          if (i > 0) {
            // Only a descending pair is refused, because neighbours may be equal under the order.
            EXPECT_FALSE(*line[i] < *line[i - 1]) << line[i]->id.chars();
          }
        }
      }
    }
  };
  check(m.wireIndexToWire_X, 2, 2);
  check(m.wireIndexToWire_Y, 4, 2);
  check(m.wireIndexToWire_Z, 4, 2);
  // Two wires equal under the order: the later-inserted comes first.
  cmObWire* model_wire = m.wireIndexToWire_X[0][0][0];
  cmObWire twin;
  twin.fromComponent = model_wire->fromComponent;
  twin.toComponent = model_wire->toComponent;
  twin.fromPort = model_wire->fromPort;
  // A local line holding the same pointer takes the insertion, so the model's own table does not
  // gain a pointer to a wire on the stack.
  std::vector<cmObWire*> line = {model_wire};
  cmObMachine::insertWireToWireIndex(&twin, line);
  EXPECT_EQ(line.front(), &twin);
}

// --- Masks ----------------------------------------------------------------------------------------

TEST(ObTopologyMasks, BitVectorFunctions) {
  // The lowest bit becomes position 0: 19 is 16 + 2 + 1, so positions 0, 1 and 4 are set.
  EXPECT_EQ(int_to_bit_vector(19, 5), mask_of("11001"));
  // In "11001" the run starts at 4 and passes over the end to 1, so a mesh has first 4 and last 1
  // although first is the larger. "10101" has no single run even with wrapping and falls back to
  // its lowest and highest positions. The empty mask counts as contiguous and has no position,
  // shown as -1.
  struct Case {
    const char* mask;
    bool contiguous, wrap;
    int mesh_first, mesh_last, torus_first;
  } cases[] = {
      {"10101", false, false, 0, 4, 0},
      {"11001", false, true, 4, 1, 0},
      {"01100", true, true, 1, 2, 1},
      {"00000", true, true, -1, -1, -1},
  };
  for (const Case& c : cases) {
    std::vector<bool> mask = mask_of(c.mask);
    EXPECT_EQ(is_contiguous(mask), c.contiguous) << c.mask;
    EXPECT_EQ(is_contiguous_wrap(mask), c.wrap) << c.mask;
    int first = -1;
    int last = -1;
    getFirstAndLastBP(OB_MESH, mask, first, last);
    EXPECT_EQ(first, c.mesh_first) << c.mask;
    EXPECT_EQ(last, c.mesh_last) << c.mask;
    // Reset so that a value left by the mesh call cannot satisfy the torus check.
    first = last = -1;
    getFirstAndLastBP(OB_TORUS, mask, first, last);
    EXPECT_EQ(first, c.torus_first) << c.mask;
    // A torus returns to where it started, so first and last are the same position.
    EXPECT_EQ(last, c.torus_first) << c.mask;
  }
}

// --- Wirings --------------------------------------------------------------------------------------

// The wires of a wiring on the origin line of the dimension.
std::vector<cmObWire*> wires_of(cmObMachine& m, const cmObWiring& w, ob_switch_dimension_t dim) {
  // The same index names the corresponding wire on each parallel line; the origin line stands for
  // them all here.
  std::vector<cmObWire*>& line = dim == OB_DIM_X ? m.wireIndexToWire_X[0][0]
                                 : dim == OB_DIM_Y ? m.wireIndexToWire_Y[0][0]
                                                   : m.wireIndexToWire_Z[0][0];
  std::vector<cmObWire*> wires;
  for (int index : w.wires) wires.push_back(line[index]);
  return wires;
}

int position(cmObWire* wire, bool from) {
  // An end is either a base partition or a switch, and a switch takes the position of the base
  // partition it is linked to, so the set-up must have succeeded. The result is the y coordinate,
  // which makes this useful for Y wires only.
  Context* end = from ? wire->fromComponent : wire->toComponent;
  cmObBP* bp = end->sub_type() == 129 ? static_cast<cmObBP*>(end) : static_cast<cmObSwitch*>(end)->bp;
  return bp->loc.y;
}

TEST(ObTopologyWirings, TorusAndMeshOnARing) {
  ModelSetUp set("machine 1 4 1\n");
  ASSERT_EQ(set.rc, 0);
  const cmObWiring* torus = set.wiring(OB_TORUS, OB_DIM_Y, mask_of("1010"));
  ASSERT_NE(torus, nullptr);
  int cables = 0;
  std::vector<int> linked;
  for (cmObWire* wire : wires_of(set.model, *torus, OB_DIM_Y)) {
    // A wire with a switch at both ends is a cable; the others link a base partition to its
    // switch.
    if (!wire->isFromBP() && !wire->isToBP()) {
      ++cables;
    } else {
      linked.push_back(position(wire, wire->isFromBP()));
    }
  }
  // The torus over positions 0 and 2 still needs all four cables to close the ring. Positions 1
  // and 3 are only passed through, so their base partitions get no links, while 0 and 2 get two
  // each.
  EXPECT_EQ(cables, 4);
  std::sort(linked.begin(), linked.end());
  EXPECT_EQ(linked, (std::vector<int>{0, 0, 2, 2}));
  // One position: a mesh needs no wire, a torus the base partition's two links.
  const cmObWiring* mesh_one = set.wiring(OB_MESH, OB_DIM_Y, mask_of("0100"));
  ASSERT_NE(mesh_one, nullptr);
  EXPECT_TRUE(mesh_one->wires.empty());
  const cmObWiring* torus_one = set.wiring(OB_TORUS, OB_DIM_Y, mask_of("0100"));
  ASSERT_NE(torus_one, nullptr);
  std::vector<cmObWire*> links = wires_of(set.model, *torus_one, OB_DIM_Y);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_TRUE(links[0]->isFromBP());
  EXPECT_TRUE(links[1]->isToBP());
  EXPECT_EQ(position(links[0], true), 1);
}

TEST(ObTopologyWirings, MeshAcrossTheClosingCable) {
  ModelSetUp set("machine 1 5 1\n");
  ASSERT_EQ(set.rc, 0);
  const cmObWiring* mesh = set.wiring(OB_MESH, OB_DIM_Y, mask_of("11001"));
  ASSERT_NE(mesh, nullptr);
  std::vector<std::string> kinds;
  for (cmObWire* wire : wires_of(set.model, *mesh, OB_DIM_Y)) {
    // "in" leads from a base partition into its switch and "out" leads back. The number is the
    // base partition's own position for a link and the position a cable leaves from.
    std::string kind = wire->isFromBP() ? "in" : wire->isToBP() ? "out" : "cable";
    kinds.push_back(kind + std::to_string(position(wire, !wire->isToBP())));
  }
  // The run is 4, 0, 1. Its ends stay open: position 4 has no "out" and position 1 no "in", while
  // position 0 in the middle has both.
  EXPECT_EQ(kinds, (std::vector<std::string>{"in4", "cable4", "out0", "in0", "cable0", "out1"}));
  ModelSetUp line("machine 5 1 1\n");
  // The mask accepted along Y has no candidate along X, where the mesh over the closing cable is
  // not offered; the unbroken run of three is.
  EXPECT_EQ(line.wiring(OB_MESH, OB_DIM_X, mask_of("11001")), nullptr);
  EXPECT_NE(line.wiring(OB_MESH, OB_DIM_X, mask_of("11100")), nullptr);
}

TEST(ObTopologyWirings, LongSideAndMissingCable) {
  ModelSetUp set(fixture_text("torus-12x1x1"));
  ASSERT_EQ(set.rc, 0);
  for (ob_connection_t c : {OB_MESH, OB_TORUS}) {
    for (int size = 1; size <= 12; ++size) {
      // Position 11 is never used on a side of 12. A wiring of size 12 would have to include it,
      // so the lists for that size must be empty.
      for (const cmObWiring& w : set.wirings(c, OB_DIM_X, size)) EXPECT_FALSE(w.bp_mask[11]);
    }
  }
  // With position 11 left out, only one mask has eleven positions: 0 to 10.
  EXPECT_EQ(set.wirings(OB_MESH, OB_DIM_X, 11).size(), 1u);
  // Without the cable from position 1 to 2 of a Y ring of 4, a mesh over 1 and 2 has no solution.
  ModelSetUp cut("machine 1 4 1\nnowire Y_R010:2-Y_R020:3\n");
  ASSERT_EQ(cut.rc, 0);
  EXPECT_EQ(cut.log.count_containing("OB: findWiring() - no solution for \"0110\""), 2);  // mesh and torus
  EXPECT_EQ(cut.wiring(OB_MESH, OB_DIM_Y, mask_of("0110")), nullptr);
}

// --- Box test -------------------------------------------------------------------------------------

class BoxTest : public ::testing::Test {
 protected:
  BoxTest() : set("machine 2 2 2\n") {}
  // The virtual-space numbers and the reasons are static and would otherwise carry over into later
  // tests, even when an ASSERT has ended this one early.
  ~BoxTest() override {
    ResourceAmountTime::currentVirtualSpace = 0;
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
    SchedulingReasons::reasons.clear();
  }
  // Returns 0 when the box can be used and 1 when something stands in the way. On sides of 2 a
  // wiring of size 2 covers the whole side, so the box is the entire machine and every base
  // partition counts. Clearing the reasons first ties first_reason to this call.
  int box() {
    SchedulingReasons::reasons.clear();
    cmObWiring& x = set.wirings(OB_TORUS, OB_DIM_X, 2)[0];
    cmObWiring& y = set.wirings(OB_TORUS, OB_DIM_Y, 2)[0];
    cmObWiring& z = set.wirings(OB_TORUS, OB_DIM_Z, 2)[0];
    return set.model.check_solution(x, y, z);
  }
  // Skips empty entries; an empty result means that no reason was given.
  std::string first_reason() const {
    for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) {
      if (SchedulingReasons::reasons[i].length() > 0) return SchedulingReasons::reasons[i].chars();
    }
    return "";
  }
  ModelSetUp set;
};

TEST_F(BoxTest, FirstObstacleGivesTheReason) {
  ASSERT_EQ(set.rc, 0);
  cmObMachine& m = set.model;
  cmObBP* bp = m.BPs[5];
  const std::string id = bp->id.chars();
  // List index 1 is size 2, and the wiring is the first candidate, the same one box() uses, so
  // blocking this wire must affect the box.
  cmObWire* z_wire = m.wireIndexToWire_Z[0][0][m.sizeToWirings->lists[OB_TORUS][OB_DIM_Z][1][0].wires[0]];
  cmObWire* y_wire = m.wireIndexToWire_Y[0][0][m.sizeToWirings->lists[OB_TORUS][OB_DIM_Y][1][0].wires[0]];
  cmObWire* x_cable = nullptr;
  // A cable is needed rather than a link because its to end is then a switch, which the cast below
  // relies on.
  for (int index : m.sizeToWirings->lists[OB_TORUS][OB_DIM_X][1][0].wires) {
    cmObWire* w = m.wireIndexToWire_X[0][0][index];
    if (!w->isFromBP() && !w->isToBP()) x_cable = w;
  }
  ASSERT_NE(x_cable, nullptr);
  cmObSwitch* to_end = static_cast<cmObSwitch*>(x_cable->toComponent);
  // Cases with several obstacles fix the order of the checks: the drain list is reported before
  // use, and Z wires before Y before X. The functions run only in the loop, one case at a time.
  struct Case {
    const char* what;
    std::function<void()> set;
    std::string reason;
  } cases[] = {
      {"not up", [&] { bp->state = OB_BP_DOWN; }, "BP \"" + id + "\" is not UP (state=\"DOWN\").\n"},
      {"drained and busy", [&] { bp->drained = true; bp->exclusive.amount = 1; }, "BP \"" + id + "\" is on drain list.\n"},
      {"exclusive now", [&] { bp->exclusive.amount = 1; }, "BP \"" + id + "\" is busy.\n"},
      {"exclusive later", [&] {
         // The use is entered in a virtual space instead of as a present amount, and the expected
         // reason changes from busy to set aside.
         ResourceAmountTime::lastInterferingVirtualSpace = 1;
         bp->exclusive.increaseVirtual(1, 1, 1);
       },
       "BP \"" + id + "\" is set aside for top-dog.\n"},
      {"steps running", [&] { bp->stepsRunning.amount = 1; }, "BP \"" + id + "\" is busy.\n"},
      {"z before y before x", [&] { z_wire->exclusive.amount = 1; y_wire->exclusive.amount = 1; x_cable->exclusive.amount = 1; },
       "Wire \"" + std::string(z_wire->id.chars()) + "\" is busy.\n"},
      {"y before x", [&] { y_wire->exclusive.amount = 1; x_cable->exclusive.amount = 1; },
       "Wire \"" + std::string(y_wire->id.chars()) + "\" is busy.\n"},
      {"wire down", [&] { x_cable->state = OB_WIRE_DOWN; },
       "Wire \"" + std::string(x_cable->id.chars()) + "\" is not UP (state=\"DOWN\").\n"},
      {"switch down at the to end", [&] { to_end->state = OB_SWITCH_DOWN; },
       "Switch \"" + std::string(to_end->id.chars()) + "\" is not UP (state=\"DOWN\").\n"},
  };
  // The box must be usable at the start, so that each later refusal comes from the obstacle of its
  // own case.
  EXPECT_EQ(box(), 0);
  for (Case& c : cases) {
    c.set();
    EXPECT_EQ(box(), 1) << c.what;
    EXPECT_EQ(first_reason(), c.reason) << c.what;
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
    // This clears the amounts the cases set; states and the drain mark are put back by hand. The
    // ASSERT that follows stops the test if anything remains, since a leftover would be blamed on
    // the next case.
    m.cleanPartitionData();
    bp->state = OB_BP_UP;
    bp->drained = false;
    x_cable->state = OB_WIRE_UP;
    to_end->state = OB_SWITCH_UP;
    ASSERT_EQ(box(), 0) << c.what;
  }
}

TEST(ObTopologyBox, LineWithoutTheWireMakesTheBoxUnusable) {
  // A wire dropped on the X line through (1, 0) (not the origin line): a wiring that names its
  // index cannot close the box there.
  ModelSetUp set(fixture_text("torus-4x2x2-order") + "nowire X_R310:1-R310:1\n");
  ASSERT_EQ(set.rc, 0);
  cmObMachine& m = set.model;
  // The dropped wire leaves this line one shorter than the origin line, so indexes valid there can
  // run past its end.
  ASSERT_EQ(m.wireIndexToWire_X[1][0].size() + 1, m.wireIndexToWire_X[0][0].size());
  cmObWiring& x = set.wirings(OB_TORUS, OB_DIM_X, 4)[0];
  // Both Y positions are taken, which brings the X line at y = 1 into the box.
  cmObWiring& y = set.wirings(OB_TORUS, OB_DIM_Y, 2)[0];
  cmObWiring& z = set.wirings(OB_TORUS, OB_DIM_Z, 1)[0];
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(m.check_solution(x, y, z), 1);
  // The repeated call is refused again, yet the log count stays at one: the message is not written
  // for every attempt.
  EXPECT_EQ(m.check_solution(x, y, z), 1);
  EXPECT_EQ(log.count_containing("on the X line through (1,0)"), 1);
  SchedulingReasons::reasons.clear();
}

// --- Drain file -----------------------------------------------------------------------------------

TEST(ObDrainFile, MarksOnlyTheListedBasePartitions) {
  ModelSetUp set("machine 2 1 1\n");
  ASSERT_EQ(set.rc, 0);
  std::string path = set.world.scratch().path() + "/drain";
  auto write = [&](const std::string& text) {
    FILE* out = fopen(path.c_str(), "w");
    fputs(text.c_str(), out);
    fclose(out);
  };
  // Covers a comment, an empty line, a line of blanks, a duplicate, an unknown name and a name
  // with a trailing blank. None of them makes the reading fail.
  write("# comment\n\n   \nR000\nR000\nR999\nR100 \n");
  setenv("QM_BP_DRAIN_FILE", path.c_str(), 1);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  EXPECT_EQ(set.world.manager.readBPDrainFile(&set.model), 0);
  cmObBP* r000 = *set.model.bpTable.find(string("R000"));
  cmObBP* r100 = *set.model.bpTable.find(string("R100"));
  EXPECT_TRUE(r000->drained);
  EXPECT_FALSE(r100->drained);
  // The duplicate is logged twice but held once in the table.
  EXPECT_EQ(set.model.drainTable.count(), 1u);
  EXPECT_EQ(log.count_containing("OB: readBPDrainFile: BP \"R000\" added to drain list"), 2);
  EXPECT_EQ(log.count_containing("OB: ERROR in int cmObManager::readBPDrainFile(cmObMachine*) const: BP \"R999\" listed "
                                 "in drain file " + path + " is not a valid BP"),
            1);
  // The trailing blank is kept as part of the name, so "R100 " matches no base partition and R100
  // stays undrained.
  EXPECT_EQ(log.count_containing("BP \"R100 \" listed in drain file"), 1);
  // A line over 254 characters ends the reading; the marks before it stay.
  write("R100\n" + std::string(255, 'R') + "\nR000\n");
  EXPECT_EQ(set.world.manager.readBPDrainFile(&set.model), 0);
  // Each reading starts afresh: R000, marked by the first file, is cleared, and its line here
  // comes after the overlong one and is not reached.
  EXPECT_FALSE(r000->drained);
  EXPECT_TRUE(r100->drained);
  // A missing file and an unset variable drain nothing.
  unlink(path.c_str());
  EXPECT_EQ(set.world.manager.readBPDrainFile(&set.model), -1);
  EXPECT_EQ(log.count_containing("ERROR in int cmObManager::readBPDrainFile(cmObMachine*) const: Cannot open drain bp file"),
            1);
  // The old marks go even though the reading returned -1, so a failed reading leaves no base
  // partition drained.
  EXPECT_FALSE(r100->drained);
  unsetenv("QM_BP_DRAIN_FILE");
  EXPECT_EQ(set.world.manager.readBPDrainFile(&set.model), -1);
  EXPECT_EQ(log.count_containing("QM_OB_DRAIN_FILE=<NULL>"), 1);
  EXPECT_EQ(set.model.drainTable.count(), 0u);
}

}  // namespace
