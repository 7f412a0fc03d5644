// The torus machine model read from the simulated control system (libqmobsim.so through the
// loader): the first fill, its refresh, the re-init on each kind of change, the failures of the
// machine read and release, a fill that fails part way; the model's tables and the component
// operations on their own; the torus step counts over a step's life.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "LogCapture.h"
#include "TorusModelWorld.h"
#include "QueryOrbis.h"
#include "cm.h"
#include "cmObMachine.h"
#include "cmObManager.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/CommandTable.h"
#include "qm/FileDesc.h"
#include "qm/ObManager.h"
#include "qm/TransActionHeader.h"
#include <sys/socket.h>

namespace {

// The lines of the log holding each part, in this order.
void expect_in_order(const LogCapture& log, const std::vector<std::string>& parts) {
  // The search is greedy and moves forward only. A line can satisfy just one part, the one
  // currently awaited, and unrelated lines in between are skipped. Two parts found on one log line
  // would therefore need two lines to match, and a part logged before its predecessor counts as
  // missing. On failure the message names the first part that was not reached.
  size_t next = 0;
  for (const std::string& line : log.lines()) {
    if (next < parts.size() && line.find(parts[next]) != std::string::npos) ++next;
  }
  EXPECT_EQ(next, parts.size()) << "missing: " << (next < parts.size() ? parts[next] : "");
}

// The counts follow from the machine size: 2 x 2 x 2 gives 8 base partitions, with 16 node cards
// each (128), 3 switches each (24) and 3 wires per switch (72). List and table are checked
// separately because each object has to be in both. A failing ASSERT here leaves only this helper,
// so the calling test carries on.
void expect_full_2x2x2(cmObMachine& model, TorusModelWorld& world) {
  EXPECT_TRUE(model.resourcesInitialized);
  EXPECT_EQ(model.machineSize.x * 100 + model.machineSize.y * 10 + model.machineSize.z, 222);
  EXPECT_EQ(model.bpSize.x, 8);
  EXPECT_EQ(model.bpScale.x + model.bpScale.y + model.bpScale.z, 3);
  EXPECT_EQ(model.nominalBpSize.z, 8);
  EXPECT_EQ(model.bpList.count(), 8);
  EXPECT_EQ(model.bpTable.count(), 8u);
  EXPECT_EQ(world.node_cards(model), 8 * 16);
  EXPECT_EQ(model.switchList.count(), 24);
  EXPECT_EQ(model.switchTable.count(), 24u);
  EXPECT_EQ(model.wireList.count(), 72);
  EXPECT_EQ(model.wireTable.count(), 72u);
  for (int i = 0; i < 8; ++i) ASSERT_NE(model.BPs[i], nullptr);
}

// World and model are shared by both loads, so the second one meets a filled model and takes the
// refresh path.
TEST(ObMachineLoad, FirstLoadFillsThenRefreshes) {
  TorusModelWorld world;
  LogCapture log(D_ALWAYS);
  ASSERT_EQ(world.manager.loadResources(&world.model, 2), 0);
  expect_in_order(log, {"OB: cmObManager::initResources() - starting initialization of OB resources",
                        "OB: Mach size from bridge  = 2x2x2 BPs", "OB: BP size from bridge    = 8x8x8 c-nodes",
                        "OB: BP count from bridge   = 8 BPs",
                        "OB: cmObManager::initResources() - initialization of OB resources completed successfully"});
  expect_full_2x2x2(world.model, world);
  cmObBP* first = world.model.BPs[0];
  // The quarters and the node card table are two views of the same 16 cards, so the sizes of the
  // quarters have to add up to the count of the table.
  int in_quarters = 0;
  for (cmObQuarter& quarter : first->quarters) in_quarters += static_cast<int>(quarter.nodeCards.size());
  EXPECT_EQ(in_quarters, 16);
  EXPECT_EQ(first->nodeCardTable.count(), 16u);
  // A later load refreshes in place: the same objects, a state change seen.
  world.obsim({"set", "bp", first->id.chars(), "state", "down"});
  ASSERT_EQ(world.manager.loadResources(&world.model, 2), 0);
  EXPECT_EQ(world.model.BPs[0], first);
  EXPECT_EQ(first->availability, cmObBP::DOWN);
  EXPECT_NE(first->state, OB_BP_UP);
}

// Each change of the machine between two loads: the refresh says why, the model is wiped and
// filled again in the same call.
TEST(ObMachineLoad, ReinitsInTheSameCallOnEachChange) {
  // A row changes the machine either by a simulator command or by a whole new description, and
  // lists the log parts expected in order from the second load. Where `rc` is 1, the change was
  // noticed but the refill failed as well, because the new machine contradicts itself: a 2x2x2
  // size asks for 8 base partitions and only 7 are reported.
  struct Case {
    const char* what;
    std::vector<std::string> change;  // qmobsim words; empty: a new state from `description`
    std::string description;
    int rc;
    std::vector<std::string> lines;
  } cases[] = {
      {"machine size", {}, "machine 4 2 2\n", 0,
       {"OB: orig mach size 2x2x2 BPs doesn't match 4x2x2 from bridge. Will re-init!",
        "resources have changed. Must wipe old info and re-init!", "OB: Mach size from bridge  = 4x2x2 BPs"}},
      {"base-partition size", {}, "machine 2 2 2\nbp_size 4 4 4\n", 0,
       {"OB: orig BP size 8x8x8 c-nodes doesn't match 4x4x4 from bridge. Must re-init!",
        "resources have changed. Must wipe old info and re-init!", "OB: BP size from bridge    = 4x4x4 c-nodes",
        "initialization of OB resources completed successfully"}},
      {"base-partition count", {}, "machine 2 2 2\nnobp 1 1 1\n", 1,
       {"OB: orig BP count 8 doesn't match 7 from bridge. Must re-init!",
        "resources have changed. Must wipe old info and re-init!",
        "OB: ERROR - machine size mismatch (BPs_in_OB=8 rmbpnum=7)"}},
      {"switch count", {}, "machine 2 2 2\nnoswitch X_R000\n", 0,
       {"OB: orig switch count 24 doesn't match 23 from bridge. Must re-init!",
        "resources have changed. Must wipe old info and re-init!", "OB: SW count from bridge   = 23 Switches",
        "initialization of OB resources completed successfully"}},
      {"wire count", {"wire", "add", "W_EXTRA", "from", "R000:0", "to", "R001:1"}, "", 0,
       {"OB: orig wire count 72 doesn't match 73 from bridge. Must re-init!",
        "OB: cmObManager::loadResources() - resources have changed. Must wipe old info and re-init!",
        "OB: Wire count from bridge = 73 Wires"}},
      {"a base partition outside the machine", {}, "machine 2 2 2\nbp 1 0 0 location 5 0 0\n", 1,
       {"OB: ERROR - Failed to locate BP at 5x0x0. Must re-init!",
        "resources have changed. Must wipe old info and re-init!",
        "OB: ERROR - inconsistent rm locations. Missing BP at 1x0x0."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each row keeps one row's change from reaching the next.
    TorusModelWorld world;
    ASSERT_EQ(world.manager.loadResources(&world.model, 2), 0);
    if (c.change.empty()) {
      world.replace_state(c.description);
    } else {
      world.obsim(c.change);
    }
    // The capture starts after the first load. That load logs the same kind of "from bridge"
    // lines, which could otherwise satisfy the expected parts.
    LogCapture log(D_ALWAYS);
    // A count is compared with the previous fill, not with the machine size alone: one switch
    // fewer (23 against 24) or one wire more (73 against 72) forces a re-init, yet the refill
    // succeeds. The row that moves a base partition to 5x0x0 keeps the count at 8, so only the
    // lookup by location notices it, and the refill then fails over the empty place at 1x0x0.
    EXPECT_EQ(world.manager.loadResources(&world.model, 2), c.rc);
    expect_in_order(log, c.lines);
    if (c.rc != 0) {
      // The failed fill left nothing behind: the next load of a sound machine fills it whole.
      EXPECT_FALSE(world.model.resourcesInitialized);
      EXPECT_EQ(world.model.bpList.count(), 0);
      EXPECT_EQ(world.model.BPs, nullptr);
    }
  }
}

TEST(ObMachineLoad, NewNodeCardOnAnSdbBasePartitionReinitsOnlyInQueryMode) {
  TorusModelWorld world;
  ASSERT_EQ(world.manager.loadResources(&world.model, 2), 0);
  // The name is copied because the re-init wipes the base partitions, and a pointer into the old
  // object would not outlive it. The copy is used again after that load.
  std::string bp = world.model.BPs[0]->id.chars();
  // The sdb flag has to be set first: a refresh in mode 2 reads the node cards of a base partition
  // only when this flag is on, so without it the added card would not be looked at.
  world.obsim({"set", "bp", bp, "sdb", "1"});
  world.obsim({"nodecard", "add", "NC_EXTRA", "bp", bp});
  LogCapture log(D_ALWAYS);
  ASSERT_EQ(world.manager.loadResources(&world.model, 2), 0);
  expect_in_order(log, {"ERROR in cmObBP::updateResources: failed to locate nodecard NC_EXTRA! Must re-init.",
                        "OB: ERROR - Failed to update BP", "resources have changed. Must wipe old info and re-init!",
                        "initialization of OB resources completed successfully"});
  // 16 cards from the first fill plus NC_EXTRA. The base partition is fetched from the model
  // again, since the re-init has replaced the earlier objects.
  EXPECT_EQ(world.model.BPs[0]->nodeCards.count(), 17);
  EXPECT_EQ(world.model.BPs[0]->availability, cmObBP::SDB);

  // Mode 1 never reads node cards after the fill, so a new one goes unnoticed.
  cmObMachine scheduling;
  // This first load in mode 1 is a fill and already takes in NC_EXTRA. Only NC_LATER, added after
  // it, could be missed by the refresh that follows.
  ASSERT_EQ(world.manager.loadResources(&scheduling, 1), 0);
  world.obsim({"nodecard", "add", "NC_LATER", "bp", bp});
  LogCapture later(D_ALWAYS);
  ASSERT_EQ(world.manager.loadResources(&scheduling, 1), 0);
  EXPECT_EQ(later.count_containing("failed to locate nodecard"), 0);
}

// The bridge entry points are plain function pointers, so a replacement cannot capture anything.
// The original function and the last snapshot are kept at namespace scope instead.
rm_free_OBX_fn real_free_OBX = nullptr;
rm_OBX_t* last_freed = nullptr;
// Notes the snapshot before passing the call on, so that the pointer is known even when the real
// function refuses to free it.
int recording_free_OBX(rm_OBX_t* machine) {
  last_freed = machine;
  return real_free_OBX(machine);
}

TEST(ObMachineLoad, MachineReadAndReleaseFailures) {
  {
    TorusModelWorld world;
    // The fault is used up by one call, which is why the second load below succeeds without the
    // simulator being reset.
    world.obsim({"fail", "rm_get_OBX", "rc", "4"});
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(world.manager.loadResources(&world.model, 2), 1);
    EXPECT_EQ(log.count_containing("OB: ERROR - rm_get_OBX failed (rc=4)"), 1);
    // A failed machine read also takes the cluster out of the active state. The next successful
    // load has to set it again.
    EXPECT_FALSE(QmConfig::this_cluster->obActive());
    // The next load loads the library again and fills the model.
    ASSERT_EQ(world.manager.loadResources(&world.model, 2), 0);
    EXPECT_TRUE(QmConfig::this_cluster->obActive());
  }
  {
    TorusModelWorld world;
    ASSERT_EQ(world.manager.loadResources(&world.model, 2), 0);
    // Armed only after a complete load, so the failure hits the release at the end of a refresh
    // and not the first fill.
    world.obsim({"fail", "rm_free_OBX"});
    // The simulated failure keeps the snapshot: the test releases it once the fault is spent.
    real_free_OBX = ObManager::rm_free_OBX_p.exchange(recording_free_OBX);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(world.manager.loadResources(&world.model, 2), 1);
    EXPECT_EQ(log.count_containing("OB: ERROR - rm_free_OBX failed"), 1);
    // The real function goes back in place before the snapshot is freed and before the world is
    // torn down, so nothing later runs through the recorder.
    ObManager::rm_free_OBX_p.store(real_free_OBX);
    EXPECT_EQ(real_free_OBX(last_freed), 0);
  }
}

// A fill failing part way is wiped, so that the next load fills the model whole.
TEST(ObMachineLoad, FillFailingAtTheFifthBasePartitionIsFollowedByACompleteOne) {
  TorusModelWorld world;
  // Limiting the fault to one base partition lets the fill begin normally, so there is partly
  // built state that the wipe has to remove.
  world.obsim({"fail", "rm_get_data", "field", "13", "match", "R001"});
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(world.manager.loadResources(&world.model, 2), 1);
  EXPECT_EQ(log.count_containing("OB: ERROR - Failed to initialize BP"), 1);
  EXPECT_FALSE(world.model.resourcesInitialized);
  EXPECT_EQ(world.model.BPs, nullptr);
  ASSERT_EQ(world.manager.loadResources(&world.model, 2), 0);
  // The capture spans both loads, so a count of 0 shows that the second fill found no tables left
  // over from the failed one.
  EXPECT_EQ(log.count_containing("Perhaps wipeResources() not invoked?"), 0);
  expect_full_2x2x2(world.model, world);
}

// --- The model's tables and the components on their own ----------------------------------------

TEST(ObMachineTables, AllocationWipeAndClearing) {
  LogCapture log(D_ALWAYS);
  cmObMachine fresh;
  EXPECT_EQ(fresh.bpScale.x + fresh.bpScale.y + fresh.bpScale.z, 3);
  EXPECT_EQ(fresh.machineSize.x + fresh.bpSize.x + fresh.scaledSize.x + fresh.nominalBpSize.x, 0);
  Element* key = fresh.key();
  // Preset to a text that is not empty, so that the check sees whether to_string really wrote the
  // key.
  string key_text = "unset";
  key->to_string(key_text);
  EXPECT_STREQ(key_text.chars(), "");
  key->deallocate();
  EXPECT_EQ(fresh.matches(nullptr), 0);
  EXPECT_EQ(fresh.enableRoute(), 1);

  cmObMachine query;
  // The tables are sized from machineSize, so it must be set before the allocation: 2 x 2 x 2
  // gives 8 entries. BPs start out null, and rmToQMloc starts as the identity, entry i holding i.
  query.machineSize = Size3D{2, 2, 2};
  ASSERT_EQ(query.allocDataStructures(2), 0);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(query.BPs[i], nullptr);
    EXPECT_EQ(query.rmToQMloc[i], i);
  }
  // Mode 2 only answers queries, so the shape, wiring and wire index tables that mode 1 gets stay
  // null.
  EXPECT_EQ(query.sizeToShapes, nullptr);
  EXPECT_EQ(query.sizeToWirings, nullptr);
  EXPECT_EQ(query.wireIndexToWire_X, nullptr);
  size_t before = log.lines().size();
  EXPECT_EQ(query.setupDataStructures(2), 0);
  EXPECT_EQ(log.lines().size(), before);
  int* tables = query.rmToQMloc;
  // A second allocation without a wipe in between is refused, and the existing tables stay as they
  // are. Replacing them would lose the only pointers to the first set.
  EXPECT_EQ(query.allocDataStructures(2), 1);
  EXPECT_EQ(log.count_containing("OB: ERROR - BPs or rmToQMloc or sizeToShapes not NULL."), 1);
  EXPECT_EQ(query.rmToQMloc, tables);

  cmObMachine scheduling;
  // 4 x 2 x 2 makes 16 base partitions. sizeToShapes is indexed by size from 0 to 16, hence 17
  // lists. Each wire index table spans the two dimensions other than its own: Y by Z for X, X by Z
  // for Y, X by Y for Z.
  scheduling.machineSize = Size3D{4, 2, 2};
  ASSERT_EQ(scheduling.allocDataStructures(1), 0);
  ASSERT_NE(scheduling.sizeToShapes, nullptr);
  ASSERT_NE(scheduling.sizeToWirings, nullptr);
  for (auto& connection : scheduling.sizeToWirings->lists) {
    for (auto* lists : connection) EXPECT_NE(lists, nullptr);
  }
  // These writes go to the last entry of each table, where one allocated too small would be
  // overrun and a memory checker could report it.
  scheduling.sizeToShapes[16].push_back(Size3D{4, 2, 2});  // the last of 17 lists
  scheduling.wireIndexToWire_X[1][1].push_back(nullptr);    // 2 x 2
  scheduling.wireIndexToWire_Y[3][1].push_back(nullptr);    // 4 x 2
  scheduling.wireIndexToWire_Z[3][1].push_back(nullptr);    // 4 x 2
  // A wipe frees every table and leaves the drain table and the required partitions.
  ObPartition* required = new ObPartition();
  // The reference taken here belongs to the model once the partition is in requiredPartitions. The
  // test must not release it itself.
  required->get_ref("test");
  scheduling.requiredPartitions.push_back(required);
  cmObBP drained_bp;
  scheduling.drainTable.insert("R000", &drained_bp);
  EXPECT_EQ(scheduling.wipeResources(), 0);
  EXPECT_EQ(scheduling.sizeToShapes, nullptr);
  EXPECT_EQ(scheduling.wireIndexToWire_Z, nullptr);
  EXPECT_EQ(scheduling.drainTable.count(), 1u);
  EXPECT_EQ(scheduling.requiredPartitions.size(), 1u);
  // Succeeds where the second allocation on `query` failed, because the wipe has set the table
  // pointers back to null.
  EXPECT_EQ(scheduling.allocDataStructures(1), 0);
  EXPECT_EQ(scheduling.cleanPartitionData(), 0);
  // The destructor releases the required partition (LSan reports it otherwise).
}

TEST(ObMachineComponents, AvailabilityTexts) {
  // The last two rows lie just outside the named codes 0 to 5, one on each side, and must give a
  // text instead of reading past the known names.
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "FREE"}, {1, "ALLOC"}, {2, "SDB"}, {3, "DOWN"}, {4, "DRAINED"}, {5, "MARKED"}, {6, "(unknown)"},
               {-1, "(unknown)"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(cmObBP::availability_to_string(static_cast<cmObBP::availability_codes>(c.code)), c.text);
  }
}

// The refresh of one base partition against a control system made of a table of field values.
struct FakeBP {
  int state = 0;
  const char* part_id = "";
  int part_state = 0;
  char sdb = 0;
  int fail = 0;  // the code every read answers
};
FakeBP* fake_bp = nullptr;
int nodecard_lists = 0;

// The value arrives as an untyped pointer, so each case has to write exactly the type the reader
// passes: int for the states and the count, char for the flags, char* for the partition id. A
// field not listed answers 2, so an unexpected read shows up in the result of the refresh.
int fake_get_data(void*, rm_specification_t field, void* value) {
  if (fake_bp->fail != 0) return fake_bp->fail;
  switch (field) {
    case RM_BP_STATE: *static_cast<int*>(value) = fake_bp->state; return 0;
    // A heap copy for each read, since the literal in the table could neither be changed nor freed
    // by whoever receives it.
    case RM_BP_PART_ID: *static_cast<char**>(value) = strdup(fake_bp->part_id); return 0;
    case RM_BP_PART_STATE: *static_cast<int*>(value) = fake_bp->part_state; return 0;
    case RM_BP_SDB: *static_cast<char*>(value) = fake_bp->sdb; return 0;
    case RM_BP_SDF: *static_cast<char*>(value) = 0; return 0;
    case RM_NODECARD_LIST_COUNT: *static_cast<int*>(value) = 0; return 0;
    default: return 2;
  }
}
// Only counts the call. The null list does no harm because the fake also reports a node card count
// of 0, so there is no element to visit.
int fake_get_nodecards(const char*, rm_nodecard_list_t** list) {
  ++nodecard_lists;
  *list = nullptr;
  return 0;
}
int fake_free_nodecard_list(rm_nodecard_list_t*) { return 0; }

class FakeBridge {
 public:
  // Swaps in the three fakes and keeps the previous pointers. The destructor puts them back
  // however the test ends, so later tests reach the simulated library again. While this object
  // lives, fake_bp must point to a valid FakeBP before any read.
  FakeBridge()
      : get_data_(ObManager::rm_get_data_p.exchange(fake_get_data)),
        get_nodecards_(ObManager::rm_get_nodecards_p.exchange(fake_get_nodecards)),
        free_list_(ObManager::rm_free_nodecard_list_p.exchange(fake_free_nodecard_list)) {}
  ~FakeBridge() {
    ObManager::rm_get_data_p.store(get_data_);
    ObManager::rm_get_nodecards_p.store(get_nodecards_);
    ObManager::rm_free_nodecard_list_p.store(free_list_);
  }

 private:
  rm_get_data_fn get_data_;
  rm_get_nodecards_fn get_nodecards_;
  rm_free_nodecard_list_fn free_list_;
};

TEST(ObMachineComponents, BasePartitionAvailabilityAndNodeCardReads) {
  struct Case {
    FakeBP bp;
    int mode;
    // The rows fix the precedence. DOWN wins over everything: state 1 with sdb set and an
    // allocated partition is still DOWN. SDB comes next. ALLOC needs both a partition id and a
    // partition state other than 0, so "P1" with state 0 and an empty id with state 3 are both
    // FREE.
    cmObBP::availability_codes availability;
    // One read exactly when the mode is 2 and sdb is set, even for a base partition that is DOWN.
    // In mode 1 the same flag causes no read.
    int nodecard_reads;
  } cases[] = {
      {{0, "", 0, 0, 0}, 2, cmObBP::FREE, 0},     {{0, "P1", 2, 0, 0}, 2, cmObBP::ALLOC, 0},
      {{0, "", 3, 0, 0}, 2, cmObBP::FREE, 0},     {{0, "P1", 0, 0, 0}, 2, cmObBP::FREE, 0},
      {{0, "P1", 0, 1, 0}, 2, cmObBP::SDB, 1},    {{0, "", 3, 1, 0}, 1, cmObBP::SDB, 0},
      {{1, "P1", 2, 1, 0}, 2, cmObBP::DOWN, 1},   {{0, "P1", 2, 0, 3}, 2, cmObBP::MARKED, 0},
  };
  FakeBridge bridge;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bp.state << " '" << c.bp.part_id << "' " << c.bp.part_state << " "
                                    << int(c.bp.sdb) << " fail " << c.bp.fail);
    FakeBP values = c.bp;
    fake_bp = &values;
    nodecard_lists = 0;
    cmObBP bp;
    // The starting values match no successful row, so the checks can tell a field that was written
    // from one left alone.
    bp.availability = cmObBP::MARKED;  // what a failed refresh must leave
    bp.partId = "OLD";
    int rc = bp.updateResources(nullptr, c.mode);
    // With fail at 3 the result is 15, which fits the codes of five failing reads added up, one
    // for each RM_BP_ field the fake serves. Without a failure it is 0.
    EXPECT_EQ(rc, c.bp.fail * 5);
    EXPECT_EQ(bp.availability, c.availability);
    EXPECT_EQ(nodecard_lists, c.nodecard_reads);
    EXPECT_STREQ(bp.partId.chars(), c.bp.fail != 0 ? "OLD" : c.bp.part_id);
  }
}

TEST(ObMachineComponents, WireOrderDimensionAndWirings) {
  cmObBP bp_a;
  cmObBP bp_b;
  bp_b.loc = Size3D{1, 0, 0};
  cmObSwitch x_a, x_b, y_a;
  x_a.dimension = OB_DIM_X;
  x_a.bp = &bp_a;
  x_b.dimension = OB_DIM_X;
  x_b.bp = &bp_b;
  y_a.dimension = OB_DIM_Y;
  y_a.bp = &bp_b;
  cmObWire from_bp, switches, later_port, y_wire, no_switch;
  from_bp.fromComponent = &bp_a;
  from_bp.toComponent = &y_a;
  switches.fromComponent = &x_b;
  switches.toComponent = &y_a;
  later_port.fromComponent = &x_b;
  later_port.toComponent = &x_a;
  switches.fromPort = OB_PORT_BP_IN;
  later_port.fromPort = static_cast<ob_port_t>(3);
  y_wire.fromComponent = &y_a;
  y_wire.toComponent = &y_a;
  no_switch.fromComponent = &bp_a;
  no_switch.toComponent = &bp_b;
  // The dimension comes from a switch at either end, the from end first. `from_bp` starts at a
  // base partition, so its Y comes from the to end, while `switches` joins an X and a Y switch and
  // counts as X.
  EXPECT_EQ(from_bp.obDimension(), OB_DIM_Y);
  EXPECT_EQ(switches.obDimension(), OB_DIM_X);
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(no_switch.obDimension(), OB_DIM_NAV);
  EXPECT_EQ(log.count_containing("doesn't have a switch in at least one of its two ends"), 1);
  // Both wires start at x_b, so dimension and coordinate tie and the port decides.
  EXPECT_TRUE(switches < later_port);   // same dimension and coordinate: by from port
  EXPECT_FALSE(later_port < switches);
  EXPECT_TRUE(later_port < y_wire);     // X before Y whatever the coordinates
  // A wire without a switch has no usable dimension and sorts behind the real ones, so the order
  // stays defined for it too.
  EXPECT_TRUE(y_wire < no_switch);
  EXPECT_EQ(bp_a.getSwitch(OB_DIM_Z), nullptr);
  bp_a.inWires.push_back(&from_bp);
  EXPECT_EQ(bp_a.fromSwitchWire(OB_DIM_Y), nullptr);  // its from end is a base partition

  cmObWiring wiring;
  wiring.bp_mask = {true, false, true};
  wiring.wire_mask = {false, false};
  std::vector<cmObWire*> none;
  wiring.setWires(none);
  EXPECT_STREQ(wiring.toString().chars(), "bp_mask: 101 wire_mask: 00");
  // wireIndex picks the flag to set: index 1 turns the mask 00 into 01. Setting the same wire
  // twice leaves the mask alone but adds a second entry to the printed tail, so setWires appends
  // and does not replace.
  later_port.wireIndex = 1;
  std::vector<cmObWire*> one = {&later_port};
  wiring.setWires(one);
  wiring.setWires(one);
  EXPECT_STREQ(wiring.toString().chars(), "bp_mask: 101 wire_mask: 01 1 1");
  // The copy takes over both masks but not the wires, so its text ends after the wire mask.
  cmObWiring copy(wiring);
  EXPECT_STREQ(copy.toString().chars(), "bp_mask: 101 wire_mask: 01");
}

// --- The torus machine query in-process ---------------------------------------------------------

// What the query's reply held: the answer, whether a second record followed and, after 1, the
// model decoded from it.
struct OrbisReply {
  // The -1 defaults are values no reply produces, so a reply that never arrived differs from an
  // answer of 0 and from a model with no base partitions.
  int answer = -1;
  bool second_record = false;
  int bps = -1;
};

// The request (a word that is no record when `garbage` is set) to QueryOrbis over a socketpair.
OrbisReply ask_orbis(int flags, const std::vector<const char*>& names, bool garbage = false) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  QmStream client(new FileDesc(fds[0]));
  auto* daemon = new QmStream(new FileDesc(fds[1]));
  client.encode();
  if (garbage) {
    int word = 0x7fffffff;  // no element's code, and nothing after it
    EXPECT_TRUE(client.route(word) && client.endofrecord(1));
  } else {
    QueryParms* parms = new QueryParms(0);
    // Parms are reference counted. This reference keeps the object alive while it is routed, and
    // the matching rel_ref gives it up.
    parms->get_ref("test");
    parms->query_flags = flags;
    for (const char* name : names) parms->user_list.insert(string(name));
    Element* const record = parms;
    EXPECT_TRUE(client.route(record) && client.endofrecord(1));
    parms->rel_ref("test");
  }
  daemon->setRouteFlag(compose_route_flag(1, 3, 150));
  // The command expects a stream already decoding and placed on the request's record, so the test
  // does here what would come before the dispatch.
  daemon->decode();
  EXPECT_TRUE(daemon->skiprecord());
  Machine* peer = Machine::get_machine("orbis-client");
  OrbisReply reply;
  // The reply is read in a second thread while the command writes it. A machine model may exceed
  // what the socket buffers, and a single thread would then block in the write with nobody
  // reading.
  std::thread reader([&] {
    client.decode();
    if (!client.skiprecord() || !client.route(reply.answer)) return;
    reply.second_record = client.skiprecord() != 0;
    if (reply.answer != 1 || !reply.second_record) return;
    ObMachine model;
    if (model.routeFastPath(client)) reply.bps = model.bpList.count();
  });
  CommandDriver<QueryOrbis>::run(*daemon, peer, nullptr);
  // The daemon's stream goes before the join: with its end closed, a reader still waiting for a
  // record gets an end of stream instead of blocking the join. The join in turn must come before
  // the return, because the thread writes into `reply`.
  delete daemon;
  reader.join();
  peer->rel_ref(nullptr);
  return reply;
}

TEST(QueryOrbisCommand, AnswersOnlyAWellFormedQueryOfAKindItKnows) {
  TorusModelWorld world;
  cm central;
  central.ob_query_machine = new cmObMachine("ob_query_machine.lock");
  {
    // A torus machine not active yet: the query does not load the library.
    LogCapture log(D_ALWAYS);
    OrbisReply reply = ask_orbis(1, {});
    EXPECT_EQ(reply.answer, 0);
    EXPECT_TRUE(reply.second_record);
    EXPECT_EQ(log.count_containing("virtual void QueryOrbis::do_command(): Orbis is not enabled or is not active"), 1);
  }
  // The query passes through two gates before its kind matters: the cluster must be active, which
  // this call brings about, and the central manager must have its ob_manager, which is set further
  // down. Until both hold, the answer is 0.
  ASSERT_EQ(world.manager.initializeOb(central.ob_query_machine), 0);
  {
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(ask_orbis(1, {}).answer, 0);
    EXPECT_EQ(log.count_containing("virtual void QueryOrbis::do_command(): Orbis active but ObManager not initialized"),
              1);
  }
  central.ob_manager = new cmObManager();
  struct Case {
    const char* what;
    // The flag selects the kind of query, and names narrow it only for 0x4000: "R000" and "R100"
    // give 2 base partitions, an empty list gives all 8.
    int flags;
    std::vector<const char*> names;
    bool garbage;
    int answer;
    int bps;  // -1: no model
    const char* line;  // the error line, or null for none
  } cases[] = {
      {"the whole machine", 1, {}, false, 1, 8, nullptr},
      {"two base partitions", 0x4000, {"R000", "R100"}, false, 1, 2, nullptr},
      {"base partitions without a name", 0x4000, {}, false, 1, 8, nullptr},
      {"the partition listing, not served yet", 0x8000, {"all"}, false, 0, -1, nullptr},
      {"an unknown kind", 2, {}, false, 0, -1, nullptr},
      {"a request that does not decode", 1, {}, true, 0, -1,
       "virtual void QueryOrbis::do_command(): ERROR decoding Orbis Query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(D_ALWAYS);
    OrbisReply reply = ask_orbis(c.flags, c.names, c.garbage);
    EXPECT_EQ(reply.answer, c.answer);
    EXPECT_TRUE(reply.second_record);
    EXPECT_EQ(reply.bps, c.bps);
    // Counts every line the command logs, so a refused kind must stay silent and a decoding error
    // must log its own line and no other.
    EXPECT_EQ(log.count_containing("QueryOrbis::do_command()"), c.line != nullptr ? 1 : 0);
    if (c.line != nullptr) {
      EXPECT_EQ(log.count_containing(c.line), 1);
    }
  }
  delete central.ob_manager;
  // Cleared after the delete so that `central`, destroyed at the end of the test, holds no
  // dangling pointer.
  central.ob_manager = nullptr;
  delete central.ob_query_machine;
  central.ob_query_machine = nullptr;
}

// --- Counts ----------------------------------------------------------------------------------

TEST(ObJobCounts, EveryLifeEndsWhereItBegan) {
  struct Case {
    const char* what;
    // The two vectors run in parallel: the step enters in enqueued[i] and leaves in dequeued[i],
    // so both need the same length. Leaving in another state is the point. A step that entered
    // RUNNING and left COMPLETED must still come off the running count, and one that left RUNNING
    // without having entered so must not push it below 0.
    std::vector<int> enqueued;  // the state at each enqueue, each followed by a dequeue ...
    std::vector<int> dequeued;  // ... in this state
  } cases[] = {
      {"a whole life", {Step::IDLE, Step::PENDING, Step::RUNNING, Step::COMPLETED},
       {Step::PENDING, Step::RUNNING, Step::COMPLETED, Step::TERMINATED}},
      {"entered running, left completed", {Step::RUNNING}, {Step::COMPLETED}},
      {"entered terminated, left running", {Step::TERMINATED}, {Step::RUNNING}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmObManager manager;
    cmStep step;
    for (size_t i = 0; i < c.enqueued.size(); ++i) {
      // The counts are taken from the state the step has at the moment of the call, so it is set
      // before each increment and decrement.
      step.state = static_cast<Step::state_code>(c.enqueued[i]);
      manager.incrementObJobCounts(&step);
      int total = 0, running = 0;
      manager.getObJobCounts(total, running);
      EXPECT_EQ(total, c.enqueued[i] == 14 ? 0 : 1);
      EXPECT_EQ(running, c.enqueued[i] == Step::RUNNING ? 1 : 0);
      step.state = static_cast<Step::state_code>(c.dequeued[i]);
      manager.decrementObJobCounts(&step);
    }
    // Preset to -1 so that the zeros checked below must have been written by the call.
    int total = -1, running = -1;
    manager.getObJobCounts(total, running);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(running, 0);
  }
}

}  // namespace

// --- The bridge log ----------------------------------------------------------------------------

namespace {

// The library's lines through the pipe: each line logged without header, a line longer than the
// buffer in pieces of 4095 bytes, a last line without newline dropped when the pipe ends.
TEST(ObBridgeLog, CopiesEachLineOfThePipe) {
  FileDesc* ends[2] = {nullptr, nullptr};
  ASSERT_EQ(FileDesc::pipe(ends), 0);
  LogCapture log(D_FULLDEBUG);
  // Longer than one buffer: 5000 characters come out as a piece of 4095 and one of 905, each
  // logged as a line of its own.
  std::string long_line(5000, 'x');
  std::string text = "obsim: first\nobsim: second\n" + long_line + "\n";
  // The copy loop runs until the pipe ends, so it needs its own thread while the test writes.
  std::thread reader([&] { cm::startObBridgeLog(ends[0]); });
  ASSERT_EQ(write(ends[1]->fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Closing the write end is what ends the reader's loop; without it the join would wait forever.
  // The read end is deleted only after the join, since the thread is using it until then.
  delete ends[1];
  reader.join();
  delete ends[0];
  std::vector<std::string> lines = log.lines();
  // At least four, because the message about the end of the pipe is captured as well. It is an
  // ASSERT since the checks below index the vector.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "obsim: first\n");
  EXPECT_EQ(lines[1], "obsim: second\n");
  EXPECT_EQ(lines[2], std::string(4095, 'x') + "\n");
  EXPECT_EQ(lines[3], std::string(5000 - 4095, 'x') + "\n");
  EXPECT_EQ(log.count_containing("read of bridge API messages failed"), 1);
}

}  // namespace
