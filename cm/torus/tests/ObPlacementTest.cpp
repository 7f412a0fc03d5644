// Torus step placement and the partitions made for steps, in-process against the simulated
// control system: placement by size, shape and name with their reasons, the comparison of
// candidates under partition reuse, the definitions the control system stores, the user test
// and the user hand-over, and the start path's preparation of a step's partition.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "SpacesGuard.h"
#include "TorusModelWorld.h"
#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmObPartition.h"
#include "cmObPartitionManager.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/ObManager.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"

namespace {

// Copies the static reason list into std::string values in their recorded order, so that a test
// can compare the whole list in one EXPECT_EQ. The list outlives a placement; what it shows
// depends on who cleared it last, which is normally place().
std::vector<std::string> reasons() {
  std::vector<std::string> out;
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) out.push_back(SchedulingReasons::reasons[i].chars());
  return out;
}

// A simulated machine (a fixture, then the test's partitions), the scheduling model filled from
// it, the partition table, a central manager object that holds them, and the owner's job.
struct PlacementWorld {
  // The order matters: the simulator commands run first, so the model and then the partition table
  // are read from the changed machine. The table is loaded after a successful model load only, and
  // rc keeps the first failure. Tests check rc before they rely on anything else here.
  explicit PlacementWorld(const std::string& keywords = "", const std::string& machine = "torus-2x2x2",
                          const std::vector<std::vector<std::string>>& changes = {})
      : world(keywords, machine) {
    for (const auto& words : changes) world.obsim(words);
    rc = world.manager.loadResources(&model, 1);
    if (rc == 0) rc = table.loadPartitions();
    // The central manager borrows these three objects. They belong to this struct, and the
    // destructor takes the pointers back before the members are destroyed.
    central = std::make_unique<cm>();
    central->ob_manager = &world.manager;
    central->ob_machine = &model;
    central->ob_part_manager = &table;
    // The list is static and shared by all worlds of the process, so entries from an earlier world
    // would otherwise show up in the first reasons() of this one.
    SchedulingReasons::reasons.clear();
  }
  // Undoes the links in dependency order: a partition's back pointer to its step goes first, then
  // the step's hold on the partition, then the reference taken in step(). The partition may live
  // on in the table, and would otherwise point at a released step.
  ~PlacementWorld() {
    for (cmStep* s : steps_) {
      if (s->partition != nullptr) s->partition->step = nullptr;
      s->obPartition(nullptr);
      s->rel_ref("test");
    }
    for (Job* j : jobs_) j->rel_ref("test");
    // Requirements are reset and the borrowed pointers dropped while model and table still exist;
    // both are destroyed after this body has run.
    model.initializeRequirementsOnResources(nullptr);
    central->ob_manager = nullptr;
    central->ob_machine = nullptr;
    central->ob_part_manager = nullptr;
    SchedulingReasons::reasons.clear();
  }
  // A torus step of the user's job; the request is set by the caller.
  cmStep* step(const std::string& user = "nobody") {
    // Job and step each get one reference tagged "test", which the destructor releases under the
    // same tag. Callers therefore get a borrowed pointer that is good for the life of the world,
    // and must not release it themselves.
    Job* job = new Job();
    job->get_ref("test");
    Credential* credential = new Credential();
    credential->user_name = user.c_str();
    job->setCredential(credential);
    jobs_.push_back(job);
    cmStep* s = new cmStep();
    // The number is the index the step is about to get in steps_, so the steps of one world are
    // numbered 0, 1, 2 and so on.
    s->setNumber(static_cast<int>(steps_.size()));
    // Torus mode is the default here; the pre-scheduling test switches some steps to SERIAL
    // afterwards.
    s->mode = Step::ORBIS;
    s->get_ref("test");
    s->job(job);
    steps_.push_back(s);
    return s;
  }
  // The placement's answer and the partition it holds.
  struct Placed {
    // These defaults are what a refused placement returns, apart from rc, which comes from the
    // scheduler: empty lists, size 0, no id and OB_CONNECTION_NAV.
    int rc = -1;
    std::vector<std::string> bps;
    int size = 0;
    ob_connection_t connection = OB_CONNECTION_NAV;
    std::string id;
    std::vector<std::string> nodecards;
    int small = 0;
  };
  // Runs one full placement and copies out what the accumulator holds, because the accumulator is
  // local and gone on return. Clearing the reasons first means that reasons() afterwards lists
  // this placement alone. Tests that need the partition object itself use candidate(), which takes
  // a reference.
  Placed place(cmStep* s) {
    SchedulingReasons::reasons.clear();
    Accumulator acc(1);
    Placed got;
    got.rc = hard.schedule_orbis(s, &acc);
    if (auto* p = static_cast<cmObPartition*>(acc.partition)) {
      for (int i = 0; i < p->bp_ids.size(); ++i) got.bps.push_back(p->bp_ids[i].chars());
      got.size = p->size;
      got.connection = p->connection;
      got.id = p->partition_id.chars();
      for (int i = 0; i < p->nodecard_ids.size(); ++i) got.nodecards.push_back(p->nodecard_ids[i].chars());
      got.small = p->small;
    }
    return got;
  }
  // The simulator's record of control system calls. It grows over the life of the world, so tests
  // that care about one step note its size first and look at the text after that point.
  std::string journal() const { return world.run({"journal"}).out; }
  std::string dump() const { return world.run({"dump", "partitions"}).out; }

  TorusModelWorld world;
  // Captures from construction to the end of the world, so a count taken from it covers every
  // earlier placement of the test as well. Tests that need a narrower view open a second
  // LogCapture just before the call.
  LogCapture log{D_ALWAYS | D_FULLDEBUG};
  // Declared before the table, which keeps the model's address, and therefore destroyed after it.
  cmObMachine model{"ob_machine.lock"};
  cmObPartitionManager table{&model};
  std::unique_ptr<cm> central;
  Hard hard;
  int rc = -1;

 private:
  std::vector<cmStep*> steps_;
  std::vector<Job*> jobs_;
};

// Overwrites size, shape, rotation, name and connection together, so a second call on the same
// step replaces the earlier request completely. The node mode is left alone; tests that need one
// set ob_node_mode themselves. Size 0 with the default shape and name amounts to no request.
void request(cmStep* s, int size, Size3D shape = {}, bool rotate = false, const char* name = "",
             int connection = OB_MESH) {
  StepVars* v = s->stepVars();
  v->ob_size = size;
  v->ob_shape[0] = shape.x;
  v->ob_shape[1] = shape.y;
  v->ob_shape[2] = shape.z;
  v->ob_rotate = rotate ? 1 : 0;
  v->ob_partition = name;
  v->ob_connection = connection;
}

// --- Placement by size and shape -------------------------------------------------------------------

TEST(ObPlacement, SizesAndShapesGiveTheirBasePartitionsOrTheirReason) {
  struct Case {
    const char* what;
    const char* keywords;
    const char* machine;
    int size;
    Size3D shape;
    bool rotate;
    int rc;
    size_t bps;
    const char* reason;  // the one reason expected, or null
  } cases[] = {
      {"129 c-nodes: one base partition", "", "torus-2x2x2", 129, {}, false, 0, 1, nullptr},
      {"512: one", "", "torus-2x2x2", 512, {}, false, 0, 1, nullptr},
      {"513: two", "", "torus-2x2x2", 513, {}, false, 0, 2, nullptr},
      {"1024: two", "", "torus-2x2x2", 1024, {}, false, 0, 2, nullptr},
      {"minimum 512, 100: one", "ORBIS_MIN_PARTITION_SIZE = 512\n", "torus-2x2x2", 100, {}, false, 0, 1, nullptr},
      {"minimum 1024, 100: still one (the step's size is rounded)", "ORBIS_MIN_PARTITION_SIZE = 1024\n", "torus-2x2x2",
       100, {}, false, 0, 1, nullptr},
      {"8192: more than the machine", "", "torus-2x2x2", 8192, {}, false, -1, 0,
       "request more c-nodes than this machine physically contains (step req 8192, ob has 4096).\n"},
      {"1024 on 4x4x8: two", "", "torus-4x4x8", 1024, {}, false, 0, 2, nullptr},
      {"4096 on 4x4x8: eight", "", "torus-4x4x8", 4096, {}, false, 0, 8, nullptr},
      {"2x2x2 rotation off", "", "torus-2x2x2", 0, {2, 2, 2}, false, 0, 8, nullptr},
      {"2x2x2 rotation on", "", "torus-2x2x2", 0, {2, 2, 2}, true, 0, 8, nullptr},
      {"3x1x1 rotation off", "", "torus-2x2x2", 0, {3, 1, 1}, false, -1, 0, "shape 3x1x1 does not fit machine 2x2x2.\n"},
      {"12x1x1: the side limit", "", "torus-2x2x2", 0, {12, 1, 1}, false, -1, 0,
       "Shape 12x1x1 does not fit maximal supported configuration (side<=11).\n"},
      {"2x0x1: the side limit", "", "torus-2x2x2", 0, {2, 0, 1}, false, -1, 0,
       "Shape 2x0x1 does not fit maximal supported configuration (side<=11).\n"},
      {"12x1x1 on torus-12x1x1: the side limit", "", "torus-12x1x1", 0, {12, 1, 1}, false, -1, 0,
       "Shape 12x1x1 does not fit maximal supported configuration (side<=11).\n"},
      {"11x1x1 on torus-12x1x1: searched", "", "torus-12x1x1", 0, {11, 1, 1}, false, 0, 11, nullptr},
  };
  for (const Case& c : cases) {
    // A new world for each row, because keywords and machine are fixed when it is constructed.
    PlacementWorld w(c.keywords, c.machine);
    ASSERT_EQ(w.rc, 0) << c.what;
    cmStep* s = w.step();
    request(s, c.size, c.shape, c.rotate);
    PlacementWorld::Placed got = w.place(s);
    EXPECT_EQ(got.rc, c.rc) << c.what;
    EXPECT_EQ(got.bps.size(), c.bps) << c.what;
    std::vector<std::string> listed = reasons();
    if (c.reason != nullptr) {
      EXPECT_EQ(listed, std::vector<std::string>{c.reason}) << c.what;
    }
    if (c.rc == 0) {
      // The candidate reports the size of the base partitions it occupies, not the size asked for:
      // a request for 513 comes back as 2 * 512 = 1024.
      EXPECT_EQ(got.size, static_cast<int>(c.bps) * 512) << c.what;
      EXPECT_EQ(got.id, "") << c.what;  // a candidate, not yet defined
    }
    // A set as large as the list proves that no reason was entered twice, even where a search
    // meets the same obstacle more than once.
    std::set<std::string> once(listed.begin(), listed.end());
    EXPECT_EQ(once.size(), listed.size()) << c.what;
  }
}

TEST(ObPlacement, TheStrategyOrderAndPreferTorus) {
  PlacementWorld w;
  ASSERT_EQ(w.rc, 0);
  // Name before size, size before shape.
  cmStep* named = w.step();
  // The size and the shape in this request could both be placed on the empty machine. The refusal
  // over the name shows that a failed name does not fall back to them.
  request(named, 1024, {2, 2, 2}, false, "nosuch");
  EXPECT_EQ(w.place(named).rc, -1);
  EXPECT_EQ(reasons(), std::vector<std::string>{"Requested partition nosuch not in Stordex\n"});
  cmStep* sized = w.step();
  // Size 512 needs one base partition and shape 2x2x2 needs eight, so the count tells which of the
  // two was used.
  request(sized, 512, {2, 2, 2});
  EXPECT_EQ(w.place(sized).bps.size(), 1u);
  cmStep* none = w.step();
  request(none, 0);
  EXPECT_EQ(w.place(none).rc, -1);
  EXPECT_EQ(reasons(), std::vector<std::string>{"Job did not request partition/size/shape\n"});
  // The log covers the two earlier placements too, so a count of one shows that neither of them
  // reached this branch.
  EXPECT_EQ(w.log.count_containing("does not request to be scheduled by partition/size/shape"), 1);
  // PREFER_TORUS: the TORUS pass found a candidate, so no MESH candidate is built.
  cmStep* prefer = w.step();
  request(prefer, 0, {2, 1, 1}, false, "", OB_PREFER_TORUS);
  // Opened here so that the MESH candidates of the earlier placements are not counted.
  LogCapture searched(D_FULLDEBUG);
  PlacementWorld::Placed got = w.place(prefer);
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(got.connection, OB_TORUS);
  EXPECT_EQ(searched.count_containing("conn=MESH)"), 0);
  // At least one, since the number of TORUS candidates tried before one is accepted is not what
  // this test settles.
  EXPECT_GE(searched.count_containing("conn=TORUS)"), 1);
  // Both locks, for writing, the model's first, released in reverse.
  LogCapture locks(D_LOCKING);
  // Placed again for its lock messages; the result is not used.
  w.place(sized);
  std::vector<std::string> order;
  for (const std::string& line : locks.lines()) {
    for (const char* mark : {"Got ob_machine.lock write lock", "Got ob_part_manager.lock write lock",
                             "Releasing lock on ob_part_manager.lock", "Releasing lock on ob_machine.lock"}) {
      // Just these four messages are kept, in log order. Comparing the whole vector below
      // therefore also catches a lock that is taken twice or released too early.
      if (line.find(mark) != std::string::npos) order.push_back(mark);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Got ob_machine.lock write lock", "Got ob_part_manager.lock write lock",
                                             "Releasing lock on ob_part_manager.lock", "Releasing lock on ob_machine.lock"}));
}

// --- Small partitions ---------------------------------------------------------------------------

// One node card of R010's second quarter taken by a running small partition of the site.
const std::vector<std::vector<std::string>> kSmallAtWork = {
    {"partition", "define", "SMALL", "owner", "nobody", "desc", "site", "connection", "mesh", "small", "1", "bps", "R010",
     "nodecards", "R010-N05"},
    {"partition", "boot", "SMALL"},
};

// Small partitions are built from node cards of 32 c-nodes, four to a quarter. 32 takes one card;
// 100 is rounded up to 128 and takes a whole quarter. In kSmallAtWork the card N05 is busy, and it
// lies in the second quarter, N04 to N07: a request for 32 goes next to it to N04, while 128 needs
// four free cards and gets N00 to N03.
TEST(ObPlacement, SmallPartitionsPackIntoBasePartitionsAtWork) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> changes;
    int size;
    int connection;
    int rc;
    std::vector<std::string> nodecards;  // of the base partition bp
    const char* bp;
    std::vector<std::string> listed;  // the reasons
  } cases[] = {
      {"PREFER_TORUS of 32: a MESH node card", {}, 32, OB_PREFER_TORUS, 0, {"R000-N00"}, "R000", {}},
      {"TORUS of 32: refused", {}, 32, OB_TORUS, -1, {}, "", {"ob_connection=TORUS not supported for small partitions.\n"}},
      {"100: the first quarter's four node cards", {}, 100, OB_MESH, 0,
       {"R000-N00", "R000-N01", "R000-N02", "R000-N03"}, "R000", {}},
      {"32 goes to the busier base partition, into its busier quarter", kSmallAtWork, 32, OB_MESH, 0, {"R010-N04"},
       "R010", {}},
      {"128 avoids the quarter at work", kSmallAtWork, 128, OB_MESH, 0, {"R010-N00", "R010-N01", "R010-N02", "R010-N03"},
       "R010", {}},
      {"128: a quarter with a card down is refused", {{"set", "nodecard", "R000-N02", "state", "down"}}, 128, OB_MESH, 0,
       {"R000-N04", "R000-N05", "R000-N06", "R000-N07"}, "R000",
       {"NodeCard \"R000-N02\" of Quarter \"Q1\" of BP \"R000\" is not UP (state = DOWN).\n"}},
      {"32: the quarter's other cards still serve", {{"set", "nodecard", "R000-N00", "state", "down"}}, 32, OB_MESH, 0,
       {"R000-N01"}, "R000", {"NodeCard \"R000-N00\" of Quarter \"Q1\" of BP \"R000\" is not UP (state = DOWN).\n"}},
      {"32: a card without I/O nodes", {{"set", "nodecard", "R000-N00", "io", "0"}}, 32, OB_MESH, 0, {"R000-N01"}, "R000",
       {"NodeCard \"R000-N00\" of Quarter \"Q1\" of BP \"R000\" has no io_nodes.\n"}},
      {"128: a quarter without I/O nodes",
       {{"set", "nodecard", "R000-N00", "io", "0"},
        {"set", "nodecard", "R000-N01", "io", "0"},
        {"set", "nodecard", "R000-N02", "io", "0"},
        {"set", "nodecard", "R000-N03", "io", "0"}},
       128, OB_MESH, 0, {"R000-N04", "R000-N05", "R000-N06", "R000-N07"}, "R000",
       {"Quarter \"Q1\" of BP \"R000\" does not have a nodecard with > 0 io_nodes.\n"}},
      {"a base partition down", {{"set", "bp", "R000", "state", "down"}}, 32, OB_MESH, 0, {"R100-N00"}, "R100",
       {"BP \"R000\" is not UP (state = DOWN).\n"}},
  };
  for (const Case& c : cases) {
    PlacementWorld w("", "torus-2x2x2", c.changes);
    ASSERT_EQ(w.rc, 0) << c.what;
    // Charges the booted partitions to the model. Without this the busy card of kSmallAtWork would
    // look free, and R010 would not be preferred over R000.
    w.world.manager.setupPartitionData(&w.table);
    cmStep* s = w.step();
    request(s, c.size, {}, false, "", c.connection);
    PlacementWorld::Placed got = w.place(s);
    EXPECT_EQ(got.rc, c.rc) << c.what;
    EXPECT_EQ(got.nodecards, c.nodecards) << c.what;
    // Compared on success too: a card, quarter or base partition that was passed over leaves its
    // reason in the list although the step is then placed elsewhere.
    EXPECT_EQ(reasons(), c.listed) << c.what;
    // A refused request holds no partition, so the checks below do not apply to it.
    if (c.rc != 0) continue;
    EXPECT_EQ(got.bps, std::vector<std::string>{c.bp}) << c.what;
    EXPECT_EQ(got.size, 32 * static_cast<int>(c.nodecards.size())) << c.what;
    EXPECT_EQ(got.small, 1) << c.what;
    // Holds for PREFER_TORUS as well: small partitions are mesh, so the preference gives way,
    // whereas a plain TORUS request is refused.
    EXPECT_EQ(got.connection, OB_MESH) << c.what;
    EXPECT_EQ(got.id, "") << c.what;
  }
}

TEST(ObPlacement, SmallPartitionsOfATakenMachineAndAWrongSize) {
  // One base partition, used whole by a busy partition of the site.
  PlacementWorld w("", "torus-1x1x1",
                   {{"partition", "define", "ALL", "owner", "nobody", "desc", "site", "connection", "mesh", "bps", "R000"},
                    {"partition", "boot", "ALL"}});
  ASSERT_EQ(w.rc, 0);
  // Charges ALL to R000, which is what makes the base partition busy for the placement below.
  w.world.manager.setupPartitionData(&w.table);
  cmStep* s = w.step();
  request(s, 32);
  EXPECT_EQ(w.place(s).rc, -1);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"BP \"R000\" is busy.\n", "All BPs are busy and/or drained.\n"}));
  // Drained as well: the drain reason, not the busy one.
  cmObBP* r000 = *w.model.bpTable.find(string("R000"));
  // R000 is now both busy and drained, and one reason is listed for it, so the drain test must
  // come before the busy test. The closing summary line is the same in both cases.
  r000->drained = true;
  EXPECT_EQ(w.place(s).rc, -1);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"BP \"R000\" is on drain list.\n", "All BPs are busy and/or drained.\n"}));
  // Only 32 and 128 can be asked for.
  SchedulingReasons::reasons.clear();
  Accumulator acc(1);
  // Called directly, because a request that goes through schedule_orbis has its size rounded
  // first, as 100 is to 128. The wrong size is logged as an error and leaves the accumulator
  // empty.
  EXPECT_EQ(w.hard.schedule_orbis_by_small(s, 64, &acc), -1);
  EXPECT_EQ(acc.partition, nullptr);
  EXPECT_EQ(w.log.count_containing("OB: ERROR in schedule_orbis_by_small: invoked with size = 64; valid sizes are 32 or 128 only"), 1);
}

// A base partition or a node card booked for the top dog in space 1 only: set aside while the
// pass plans the present with a window that reaches space 1, busy when it plans space 1, free
// when the window is the present alone.
TEST(ObPlacement, SmallPartitionsTellTopDogFromBusy) {
  struct Case {
    const char* what;
    bool card;  // R000-N00 booked, else R000 whole
    int current, last;
    const char* reason;  // or null
    const char* placed;
  } cases[] = {
      {"base partition, window 0 to 1", false, 0, 1, "BP \"R000\" is set aside for top-dog.\n", "R100-N00"},
      {"base partition, planning space 1", false, 1, 1, "BP \"R000\" is busy.\n", "R100-N00"},
      {"base partition, the present alone", false, 0, 0, nullptr, "R000-N00"},
      {"node card, window 0 to 1", true, 0, 1, "NodeCard \"R000-N00\" of Quarter \"Q1\" of BP \"R000\" is set aside for top-dog.\n",
       "R000-N01"},
      {"node card, planning space 1", true, 1, 1, "NodeCard \"R000-N00\" of Quarter \"Q1\" of BP \"R000\" is busy.\n",
       "R000-N01"},
  };
  // These are process-wide statics that later tests read too. They are saved once and restored in
  // each round.
  const int saved[3] = {ResourceAmountTime::numberVirtualSpaces, ResourceAmountTime::currentVirtualSpace,
                        ResourceAmountTime::lastInterferingVirtualSpace};
  for (const Case& c : cases) {
    PlacementWorld w;
    ASSERT_EQ(w.rc, 0) << c.what;
    ResourceAmountTime::numberVirtualSpaces = 2;
    cmObBP* r000 = *w.model.bpTable.find(string("R000"));
    // A reference, so that the same booking line below serves a single card or the whole base
    // partition.
    ResourceAmount<int>& booked = c.card ? r000->quarters[0].nodeCards[0]->exclusive : r000->exclusive;
    // Books one use in space 1 and leaves space 0 free; the arguments are the amount and then the
    // first and last space.
    booked.increaseVirtual(1, 1, 1);
    ResourceAmountTime::currentVirtualSpace = c.current;
    ResourceAmountTime::lastInterferingVirtualSpace = c.last;
    cmStep* s = w.step();
    request(s, 32);
    PlacementWorld::Placed got = w.place(s);
    // Restored straight after the placement, before the checks and before the world is destroyed,
    // so that neither runs with two spaces set.
    ResourceAmountTime::numberVirtualSpaces = saved[0];
    ResourceAmountTime::currentVirtualSpace = saved[1];
    ResourceAmountTime::lastInterferingVirtualSpace = saved[2];
    EXPECT_EQ(got.rc, 0) << c.what;
    EXPECT_EQ(got.nodecards, std::vector<std::string>{c.placed}) << c.what;
    EXPECT_EQ(reasons(), c.reason != nullptr ? std::vector<std::string>{c.reason} : std::vector<std::string>{}) << c.what;
  }
}

// The fixture has 15 cards, so Q4 holds N12 to N14, and 3 * 32 = 96 c-nodes are too few for 128.
// One card down in each of the other quarters makes the search refuse those and go on to Q4, which
// is how the fourth reason comes to be listed.
TEST(ObPlacement, AQuarterOfThreeNodeCardsCannotHold128) {
  // Q1 to Q3 each with a card down; Q4 has three cards only.
  PlacementWorld w("", "torus-1x1x1-15cards",
                   {{"set", "nodecard", "R000-N00", "state", "down"},
                    {"set", "nodecard", "R000-N04", "state", "down"},
                    {"set", "nodecard", "R000-N08", "state", "down"}});
  ASSERT_EQ(w.rc, 0);
  cmStep* s = w.step();
  request(s, 128);
  EXPECT_EQ(w.place(s).rc, -1);
  EXPECT_EQ(reasons(), (std::vector<std::string>{
                           "NodeCard \"R000-N00\" of Quarter \"Q1\" of BP \"R000\" is not UP (state = DOWN).\n",
                           "NodeCard \"R000-N04\" of Quarter \"Q2\" of BP \"R000\" is not UP (state = DOWN).\n",
                           "NodeCard \"R000-N08\" of Quarter \"Q3\" of BP \"R000\" is not UP (state = DOWN).\n",
                           "Quarter \"Q4\" of BP \"R000\" has fewer than 4 nodecards.\n"}));
  // Its cards still serve 32 c-nodes.
  request(s, 32);
  PlacementWorld::Placed got = w.place(s);
  EXPECT_EQ(got.rc, 0);
  // N00 is down, so the next card of the first quarter is taken; a single card does not need its
  // whole quarter to be up.
  EXPECT_EQ(got.nodecards, std::vector<std::string>{"R000-N01"});
}

// --- Reusable partitions -------------------------------------------------------------------------

// Partitions this scheduler made and booted, that no job runs in: reusable.
const std::vector<std::vector<std::string>> kReusable = {
    {"partition", "define", "RX", "owner", "root", "desc", "Quarrymill Partition", "connection", "mesh", "bps", "R000,R100"},
    {"partition", "boot", "RX"},
    {"partition", "define", "RY", "owner", "root", "desc", "Quarrymill Partition", "connection", "mesh", "bps", "R001,R011"},
    {"partition", "boot", "RY"},
    {"partition", "define", "RS", "owner", "root", "desc", "Quarrymill Partition", "connection", "mesh", "small", "1", "bps",
     "R010", "nodecards", "R010-N00"},
    {"partition", "boot", "RS"},
    {"partition", "define", "RM", "owner", "root", "desc", "Quarrymill Partition", "connection", "mesh", "mode", "1", "bps",
     "R110"},
    {"partition", "boot", "RM"},
    {"partition", "define", "OFF", "owner", "root", "desc", "Quarrymill Partition", "connection", "mesh", "bps", "R111"},
};

// Calls the fit test directly, one property at a time. Sizes are compared after rounding: 100
// becomes 128 and does not match the 32 of RS, and 512 does not match the 1024 of RX, because a
// larger partition is no fit either. RX has shape 2x1x1 and RY has 1x2x1, so a step asking for
// 2x1x1 gets RY with rotation only.
TEST(ObPlacement, AReusablePartitionFitsAStepThatAsksForItsSizeShapeConnectionAndMode) {
  struct Case {
    const char* what;
    const char* partition;
    int size;
    Size3D shape;
    bool rotate;
    const char* name;
    int connection;
    int mode;
    int rc;
    const char* line;  // a debug line expected, or null
  } cases[] = {
      {"MESH 1024", "RX", 1024, {}, false, "", OB_MESH, 0, 0, "step can use partition"},
      {"PREFER_TORUS 1024", "RX", 1024, {}, false, "", OB_PREFER_TORUS, 0, 0, nullptr},
      {"TORUS 1024 and a MESH partition", "RX", 1024, {}, false, "", OB_TORUS, 0, -1,
       "partition \"RX\" conn MESH different from req conn TORUS"},
      {"512 against two base partitions", "RX", 512, {}, false, "", OB_MESH, 0, -1, "need 512; \"RX\" has 1024 c-nodes"},
      {"shape 2x1x1", "RX", 0, {2, 1, 1}, false, "", OB_MESH, 0, 0, nullptr},
      {"shape 2x1x1 and 1x2x1, no rotation", "RY", 0, {2, 1, 1}, false, "", OB_MESH, 0, -1,
       "no shape fits partition shape."},
      {"shape 2x1x1 and 1x2x1, rotation", "RY", 0, {2, 1, 1}, true, "", OB_MESH, 0, 0, nullptr},
      {"a step naming a partition", "RX", 0, {}, false, "RX", OB_MESH, 0, -1,
       "can't use reusable: step requests partition \"RX\" explicitly"},
      {"32 and a small partition of 32", "RS", 32, {}, false, "", OB_MESH, 0, 0, nullptr},
      {"100 and a small partition of 32", "RS", 100, {}, false, "", OB_MESH, 0, -1, "need 128; \"RS\" has 32 c-nodes"},
      {"another node mode", "RX", 1024, {}, false, "", OB_MESH, 1, -1, "partition \"RX\" mode"},
      {"its own node mode", "RM", 512, {}, false, "", OB_MESH, 1, 0, nullptr},
      {"a partition not booted", "OFF", 512, {}, false, "", OB_MESH, 0, -1, "partition \"OFF\" is not reusable"},
  };
  for (const Case& c : cases) {
    PlacementWorld w("ORBIS_REUSE_PARTITIONS = true\n", "torus-2x2x2", kReusable);
    ASSERT_EQ(w.rc, 0) << c.what;
    cmObPartition* partition = w.table.getPartition(string(c.partition));
    ASSERT_NE(partition, nullptr) << c.what;
    cmStep* s = w.step();
    request(s, c.size, c.shape, c.rotate, c.name, c.connection);
    // Set after request(), which does not touch the node mode.
    s->stepVars()->ob_node_mode = c.mode;
    // One capture per row, so the count of one below belongs to this call.
    LogCapture debug(D_FULLDEBUG);
    EXPECT_EQ(w.hard.check_orbis_reusable_partition(s, partition), c.rc) << c.what;
    if (c.line != nullptr) {
      std::string text = c.line;
      // This row's line contains the step's id, which is known only once the step exists, so the
      // full text is put together here.
      if (text == "step can use partition") text = "step " + std::string(s->id().chars()) + " can use partition RX.";
      EXPECT_EQ(debug.count_containing("OB: check_orbis_reusable_partition: " + text), 1) << c.what;
    }
  }
  // On the drain list.
  PlacementWorld w("ORBIS_REUSE_PARTITIONS = true\n", "torus-2x2x2", kReusable);
  ASSERT_EQ(w.rc, 0);
  (*w.model.bpTable.find(string("R100")))->drained = true;
  cmStep* s = w.step();
  // The same request fits RX in the first row above. R100, one of the two base partitions of RX,
  // is now drained, and that alone makes the partition unusable.
  request(s, 1024);
  EXPECT_EQ(w.hard.check_orbis_reusable_partition(s, w.table.getPartition(string("RX"))), -1);
}

// One world is carried through several stages, and debug stays open throughout. The counts at the
// end therefore cover every placement made from here on.
TEST(ObPlacement, WithReuseAStepRunsInAReusablePartitionNoStepOfThePassTook) {
  PlacementWorld w("ORBIS_REUSE_PARTITIONS = true\n", "torus-2x2x2", kReusable);
  ASSERT_EQ(w.rc, 0);
  cmStep* s = w.step();
  request(s, 1024);
  LogCapture debug(D_FULLDEBUG);
  PlacementWorld::Placed got = w.place(s);
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(got.id, "RX");  // the partition as it stands, not a new candidate
  EXPECT_EQ(debug.count_containing("OB: schedule_orbis_by_reusable_partition: step " + std::string(s->id().chars()) +
                                   " can use reusable partition \"RX\""),
            1);
  // Its weighted base partitions (pre-scheduling) name RX itself: the step's own partition is
  // not one to take down for it; another weighted partition on them is.
  cmObPartition* rx = w.table.getPartition(string("RX"));
  // A weight above zero marks a base partition as held by a reusable partition, and partId names
  // the holder. R000 keeps the partId it was loaded with, while R100 is made to name another one,
  // so the two outcomes can be told apart in one assignment.
  for (cmObBP* bp : rx->bps) bp->reuseWeight = 3;
  (*w.model.bpTable.find(string("R100")))->partId = "OTHER";
  {
    Accumulator acc(1);
    acc.setPartition(rx);
    w.hard.virtual_assign_step(s, &acc, false);
    EXPECT_EQ(s->ob_partition_id, "RX");
    ASSERT_EQ(s->interfering_partitions().size(), 1);
    EXPECT_EQ(s->interfering_partitions()[0], "OTHER");
    // Takes back the booking of the assignment, and the interfering partitions it noted are
    // cleared by hand, so that the placement below starts from a clean step.
    w.hard.virtual_unassign_step(s);
    s->extras().interfering_partitions.clear();
  }
  // Given to a step earlier in the pass: skipped; the next fitting one is RY.
  rx->exclusive_use.increaseVirtual(1, 0, 0);
  got = w.place(s);
  EXPECT_EQ(got.id, "RY");
  EXPECT_EQ(debug.count_containing("can not use reusable partition \"RX\" (exclusiveVirt=1)"), 1);
  // A step naming a partition never takes a reusable one.
  cmStep* named = w.step();
  request(named, 0, {}, false, "RX");
  EXPECT_EQ(w.place(named).rc, -1);
  // Still one, from the first placement: the named step added none. The refusal logged for RX
  // reads "can not use" and so does not match this text.
  EXPECT_EQ(debug.count_containing("can use reusable partition \"RX\""), 1);
}

// The waiting torus steps claim reusable partitions in queue order; the first claim weighs most.
TEST(ObPlacement, PreSchedulingWeighsTheReusablePartitionsTheWaitingStepsClaim) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> partitions;
    int torus_steps;
    int serial_steps;
    std::vector<int> weights;  // of RX and RY, by their places in the reusable list (first, second)
  } cases[] = {
      {"two steps, two partitions fitting both", kReusable, 2, 0, {4, 3}},
      {"one step: the first fitting one", kReusable, 1, 0, {3, 2}},
      {"no torus step: all 2", kReusable, 0, 1, {2, 2}},
      {"no reusable partition", {}, 2, 0, {}},
  };
  for (const Case& c : cases) {
    PlacementWorld w("ORBIS_REUSE_PARTITIONS = true\n", "torus-2x2x2", c.partitions);
    ASSERT_EQ(w.rc, 0) << c.what;
    std::vector<cmStep*> queued;
    // The torus steps come first in the queue, followed by serial ones with the same request. A
    // serial step must claim nothing, so its row expects the basic weight throughout.
    for (int i = 0; i < c.torus_steps + c.serial_steps; ++i) {
      cmStep* s = w.step();
      request(s, 1024);
      if (i >= c.torus_steps) s->mode = Step::SERIAL;
      s->sequence = i + 1;  // the queue's order
      ASSERT_TRUE(w.central->globalwaitpath.enqueue(s, nullptr)) << c.what;
      queued.push_back(s);
    }
    std::vector<cmObPartition*> reusable;
    // Fetched separately because the log lines number the partitions by their place in this list,
    // and the order of RX and RY in it decides which is claimed first.
    w.table.getReusablePartitions(reusable);
    // D_LOCKING is added for the lock messages checked at the end of the loop.
    LogCapture debug(D_FULLDEBUG | D_LOCKING);
    w.hard.preschedule_orbis_reusable_partitions(w.central->globalwaitpath);
    // The steps leave the queue before any check can end the round, since the world releases them
    // when it is destroyed.
    for (cmStep* s : queued) w.central->globalwaitpath.dequeue(s);
    EXPECT_EQ(debug.count_containing("OB: Reusable partition count = " + std::to_string(reusable.size())), 1) << c.what;
    if (c.weights.empty()) {
      EXPECT_TRUE(reusable.empty()) << c.what;
      EXPECT_EQ(debug.count_containing("reuseWeight of partition"), 0) << c.what;
      continue;
    }
    // RX and RY fit a step of 1024; RS (32) and RM (another mode) fit none and keep 2.
    std::vector<int> fitting;
    for (size_t i = 0; i < reusable.size(); ++i) {
      const std::string name = reusable[i]->partition_id.chars();
      const bool fits = name == "RX" || name == "RY";
      // The number of fitting partitions met so far is the index into weights: the first of RX and
      // RY in list order takes weights[0], the second weights[1], whichever of the two that is.
      const int expected = fits ? c.weights[fitting.size()] : 2;
      if (fits) fitting.push_back(static_cast<int>(i));
      EXPECT_EQ(debug.count_containing("OB: [" + std::to_string(i) + "] reuseWeight of partition " + name + " is " +
                                       std::to_string(expected)),
                1)
          << c.what << " " << name;
      // Copied onto the base partitions, or onto the node cards of a small partition.
      const int copied = reusable[i]->small ? reusable[i]->nodecards.front()->reuseWeight : reusable[i]->bps.front()->reuseWeight;
      EXPECT_EQ(copied, expected) << c.what << " " << name;
    }
    // Shows that both RX and RY were in the list; without them the loop would have compared no
    // claimed weight at all.
    EXPECT_EQ(fitting.size(), 2u) << c.what;
    EXPECT_GE(debug.count_containing("idle_queue.lock"), 1) << c.what;
    EXPECT_GE(debug.count_containing("Got ob_part_manager.lock read lock"), 1) << c.what;
  }
  // The fit tests of pre-scheduling record no reasons (rotations that do not fit the machine).
  PlacementWorld w("ORBIS_REUSE_PARTITIONS = true\n", "torus-2x2x2", kReusable);
  ASSERT_EQ(w.rc, 0);
  cmStep* s = w.step();
  // A side of 4 fits no direction of a 2x2x2 machine, so every rotation fails and each one is a
  // chance to record a reason.
  request(s, 0, {4, 1, 1}, true);
  ASSERT_TRUE(w.central->globalwaitpath.enqueue(s, nullptr));
  SchedulingReasons::reasons.clear();
  w.hard.preschedule_orbis_reusable_partitions(w.central->globalwaitpath);
  w.central->globalwaitpath.dequeue(s);
  EXPECT_EQ(reasons(), std::vector<std::string>{});
  // The placement's own fit test does record them.
  EXPECT_EQ(w.hard.check_orbis_reusable_partition(s, w.table.getPartition(string("RX"))), -1);
  // Three entries, not six: with two equal sides, 4x1x1 has three distinct orientations, and each
  // is listed once.
  EXPECT_EQ(reasons(), (std::vector<std::string>{"shape 4x1x1 does not fit machine 2x2x2.\n",
                                                 "shape 1x1x4 does not fit machine 2x2x2.\n",
                                                 "shape 1x4x1 does not fit machine 2x2x2.\n"}));
}

// --- Booking reusable partitions for a pass -------------------------------------------------------

// The use of every base partition and node card in spaces 0 and 1.
std::map<std::string, std::pair<int, int>> component_use(PlacementWorld& w) {
  // Base partitions and their node cards share one map, keyed by id; the value is the use in space
  // 0 and in space 1. Comparing two whole maps shows whether a booking and its undo balance on
  // every component, not just on those a test thinks to name.
  std::map<std::string, std::pair<int, int>> out;
  for (auto& node : w.model.bpTable) {
    cmObBP* bp = node.value;
    out[bp->id.chars()] = {bp->exclusive.getVirtual(0), bp->exclusive.getVirtual(1)};
    for (auto& card : bp->nodeCardTable) {
      out[card.value->id.chars()] = {card.value->exclusive.getVirtual(0), card.value->exclusive.getVirtual(1)};
    }
  }
  return out;
}

// A booted reusable partition is charged to the model like any busy one. For the length of a pass
// its components are credited back so that steps can be placed on them, and the same amounts are
// taken again afterwards. A partition that the top dog's plan disturbs is credited in space 0
// only, because space 1 is already planned.
TEST(ObPlacement, ReusablePartitionsAreFreeForThePassAndTheTopDogsOnesForThePresentOnly) {
  PlacementWorld w("ORBIS_REUSE_PARTITIONS = true\n", "torus-2x2x2", kReusable);
  ASSERT_EQ(w.rc, 0);
  SpacesGuard spaces(2, 0, 1);  // a top dog planned in space 1
  // The booted partitions in use, as the refresh charges them.
  std::vector<cmObPartition*> reusable;
  w.table.getReusablePartitions(reusable);
  // RX, RY, RS and RM. OFF is defined but not booted, so it is not in the list.
  ASSERT_EQ(reusable.size(), 4u);
  // The charge is made in two stages: requirements are reset and summed over the partitions, then
  // subtracted from the real resources in one go. Skipping the reset would add to whatever had
  // been collected before.
  w.model.initializeRequirementsOnResources(nullptr);
  for (cmObPartition* p : reusable) w.model.increaseRequirementsOnResourcesBy(p);
  w.model.decreaseRealResourcesByRequirements(nullptr, nullptr);
  const auto charged = component_use(w);
  // A real charge is seen in both spaces, which gives the tests below a use of 1 to take away in
  // one space or in both.
  ASSERT_EQ(charged.at("R000"), std::make_pair(1, 1));

  // The top dog's plan disturbs RY; the mark of an earlier top dog goes.
  cmObPartition* rx = w.table.findPartition(string("RX"));
  // Set by hand as a leftover mark. The call below must clear it, since this top dog's plan does
  // not name RX.
  rx->topdog_interference = true;
  cmStep* top_dog = w.step();
  top_dog->extras().interfering_partitions.insert(string("RY"));
  // An id the table does not hold; it must be passed over without disturbing the marks of the
  // others.
  top_dog->extras().interfering_partitions.insert(string("GONE"));
  w.table.setReusablePartitionTopDogInterference(top_dog);
  EXPECT_FALSE(rx->topdog_interference);
  EXPECT_TRUE(w.table.findPartition(string("RY"))->topdog_interference);

  LogCapture debug(D_FULLDEBUG);
  w.table.increaseVirtualByReusablePartitions();
  // The credit works within the window but must not move its end.
  EXPECT_EQ(ResourceAmountTime::lastInterferingVirtualSpace, 1);
  auto freed = component_use(w);
  for (const char* id : {"R000", "R100", "R110", "R010-N00"}) EXPECT_EQ(freed.at(id), std::make_pair(0, 0)) << id;
  for (const char* id : {"R001", "R011"}) EXPECT_EQ(freed.at(id), std::make_pair(0, 1)) << id;  // RY: the present only
  EXPECT_EQ(debug.count_containing("OB: +V(RX) (reusable)"), 1);
  EXPECT_EQ(debug.count_containing("OB: +V(RY) (reusable, interferes with top-dog)"), 1);
  EXPECT_EQ(debug.count_containing("OB: +V(RY) (reusable)\n"), 0);

  // The pass moves the spaces and the marks on; the undo still gives back exactly what it booked.
  w.table.setReusablePartitionTopDogInterference(w.step());
  ResourceAmountTime::lastInterferingVirtualSpace = 0;
  w.table.decreaseVirtualByReusablePartitions();
  // Equal to the map taken before the credit, component by component and space by space.
  EXPECT_EQ(component_use(w), charged);
  EXPECT_EQ(ResourceAmountTime::lastInterferingVirtualSpace, 0);
  EXPECT_EQ(debug.count_containing("OB: -V(RX) (reusable)"), 1);
  EXPECT_EQ(debug.count_containing("OB: -V(RY) (reusable, interferes with top-dog)"), 1);
  // Nothing booked: the undo changes nothing.
  w.table.decreaseVirtualByReusablePartitions();
  EXPECT_EQ(component_use(w), charged);

  // Outside top-dog mode a marked partition is freed over the whole window like the others.
  w.table.setReusablePartitionTopDogInterference(top_dog);
  // The window is now the present alone, so crediting all of it changes space 0 and leaves the use
  // of 1 in space 1. RY ends at the same numbers as before, but by the ordinary route, as the log
  // line without the top-dog note shows.
  ResourceAmountTime::lastInterferingVirtualSpace = 0;
  w.table.increaseVirtualByReusablePartitions();
  EXPECT_EQ(component_use(w).at("R001"), std::make_pair(0, 1));
  EXPECT_EQ(debug.count_containing("OB: +V(RY) (reusable)"), 1);
  w.table.decreaseVirtualByReusablePartitions();
  EXPECT_EQ(component_use(w), charged);
}

// --- Placement by name --------------------------------------------------------------------------

const std::vector<std::vector<std::string>> kSitePartitions = {
    {"partition", "define", "FOR1", "owner", "nobody", "desc", "site", "connection", "mesh", "bps", "R000"},
    {"partition", "boot", "FOR1"},
    {"partition", "define", "IDLE", "owner", "nobody", "desc", "site", "connection", "mesh", "bps", "R010"},
};

// A named partition is used as it stands, so several conditions must hold: it is known, the user
// may use it, its components are usable, and a partition of the site is already booted. IDLE
// belongs to the same user as FOR1 but is in state FREE, and is refused for that.
TEST(ObPlacement, ByNameTheOwnerMayUseAReadyPartitionOfTheSite) {
  struct Case {
    const char* what;
    const char* name;
    const char* user;
    std::vector<std::vector<std::string>> extra;
    int rc;
    const char* reason;
  } cases[] = {
      {"the owner", "FOR1", "nobody", {}, 0, nullptr},
      {"nobody else", "FOR1", "alice", {}, -1, "User not allowed to use requested partition FOR1.\n"},
      {"not in the control system", "nosuch", "nobody", {}, -1, "Requested partition nosuch not in Stordex\n"},
      {"a component down", "FOR1", "nobody", {{"set", "bp", "R000", "state", "down"}}, -1, nullptr},
      {"a site partition that is not ready", "IDLE", "nobody", {}, -1,
       "partition \"IDLE\" is in \"FREE\" state so it can not be used.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> changes = kSitePartitions;
    // Appended after the common commands, so R000 goes down when FOR1 is already booted on it.
    changes.insert(changes.end(), c.extra.begin(), c.extra.end());
    PlacementWorld w("", "torus-2x2x2", changes);
    ASSERT_EQ(w.rc, 0) << c.what;
    cmStep* s = w.step(c.user);
    request(s, 0, {}, false, c.name);
    PlacementWorld::Placed got = w.place(s);
    EXPECT_EQ(got.rc, c.rc) << c.what;
    if (c.reason != nullptr) {
      EXPECT_EQ(reasons(), std::vector<std::string>{c.reason}) << c.what;
    }
    if (c.rc == 0) {
      EXPECT_EQ(got.id, c.name) << c.what;
    }
    // Just one row has extra commands, the one with a component down. It searches the list for its
    // reason instead of comparing the whole, so further entries about the component itself do not
    // matter.
    if (c.extra.size() > 0) {
      std::vector<std::string> listed = reasons();
      EXPECT_NE(std::find(listed.begin(), listed.end(),
                          "Partition \"FOR1\" needs component that is not usable at the moment.\n"),
                listed.end())
          << c.what;
    }
  }
}

TEST(ObPlacement, ByNameASmallPartitionNeedsNodeCardsOfOneBasePartition) {
  PlacementWorld w("", "torus-2x2x2", kSitePartitions);
  ASSERT_EQ(w.rc, 0);
  cmObPartition* named = w.table.findPartition(string("FOR1"));
  ASSERT_NE(named, nullptr);
  // The control system stores no such definition; the table's copy is made to look like one.
  named->small = 1;
  cmStep* s = w.step();
  request(s, 0, {}, false, "FOR1");
  EXPECT_EQ(w.place(s).rc, -1);
  EXPECT_EQ(reasons(), std::vector<std::string>{"Requested small partition FOR1 has no nodecards assigned.\n"});
  // The node card satisfies the first check, and the second base partition id then trips the next
  // one: FOR1 now lists R000 and R001 where a small partition must lie within one.
  named->nodecard_ids.insert(string("R000-N00"));
  named->bp_ids.insert(string("R001"));
  EXPECT_EQ(w.place(s).rc, -1);
  EXPECT_EQ(reasons(), std::vector<std::string>{"Requested small partition FOR1 has 2 BP assigned (must have 1).\n"});
  EXPECT_EQ(w.log.count_containing("Requested small partition"), 0);  // reasons only, not logged
}

// --- Comparing candidates under reuse -------------------------------------------------------------

TEST(ObPlacement, WithReuseTheFirstUndisturbingCandidateWinsElseTheLeastDisturbing) {
  PlacementWorld w("ORBIS_REUSE_PARTITIONS = true\n");
  ASSERT_EQ(w.rc, 0);
  cmStep* s = w.step();
  request(s, 512);
  // Every base partition but R110 carries a reusable partition's weight: the search runs on to R110.
  for (const char* id : {"R000", "R001", "R010", "R011", "R100", "R101"}) {
    cmObBP* bp = *w.model.bpTable.find(string(id));
    bp->reuseWeight = 3;
    bp->partId = "REUSED";
  }
  PlacementWorld::Placed got = w.place(s);
  ASSERT_EQ(got.rc, 0);
  EXPECT_EQ(got.bps, (std::vector<std::string>{"R110"}));
  // All weighted: the lightest one is kept, the others destroyed (LSan sees no leak).
  cmObBP* r111 = *w.model.bpTable.find(string("R111"));
  cmObBP* r110 = *w.model.bpTable.find(string("R110"));
  // R111 was the last base partition without a weight; once it and R110 are weighted, no candidate
  // is free of disturbance.
  r111->reuseWeight = 3;
  r110->reuseWeight = 2;
  r110->partId = "LIGHT";
  got = w.place(s);
  ASSERT_EQ(got.rc, 0);
  EXPECT_EQ(got.bps, (std::vector<std::string>{"R110"}));
  // Candidates found after a better one are compared and dropped; at least one such line must
  // appear.
  EXPECT_GE(w.log.count_containing("not pref. to prev"), 1);
  // Without reuse the first candidate is taken at once.
  PlacementWorld off;
  cmStep* t = off.step();
  request(t, 512);
  // The same weights as before, but this world has reuse off, so they must not delay the search. A
  // request by size is carried out by the shape search, hence the method name in the line below.
  for (auto& node : off.model.bpTable) node.value->reuseWeight = 3;
  got = off.place(t);
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(off.log.count_containing("OB: schedule_orbis_by_shape: solution found!"), 1);
}

// --- Definitions in the control system -----------------------------------------------------------

std::string own_name() {
  // The account the test runs under, looked up at run time because it differs between machines.
  // The entry may be null for an unknown user id, and the name is copied since getpwuid returns
  // storage that it may reuse.
  struct passwd* entry = getpwuid(getuid());
  return entry != nullptr ? entry->pw_name : "";
}

// The candidate of the one placement of the request (a reference the caller releases).
cmObPartition* candidate(PlacementWorld& w, cmStep* s) {
  // The accumulator goes out of scope at the end, so a reference is taken for the caller before
  // that. It is checked with EXPECT, as gtest's ASSERT macros need a void function; on failure
  // null is returned and the callers assert on it.
  Accumulator acc(1);
  EXPECT_EQ(w.hard.schedule_orbis(s, &acc), 0);
  auto* p = static_cast<cmObPartition*>(acc.partition);
  if (p != nullptr) p->get_ref(nullptr);
  return p;
}

// Follows one candidate through definition, failed boot and removal. Two base partitions have to
// be joined by switch settings, and one alone needs none, so the settings word of the journal is
// what differs between the rows.
TEST(ObPartitionLife, TheDefinitionCarriesTheCandidateAndItsNewIdComesBack) {
  struct Case {
    const char* what;
    int size;
    const char* settings;  // the journal's settings word
  } cases[] = {
      {"two base partitions joined through their switches", 1024, "settings=Z_R000/2/0,Z_R001/1/3"},
      {"one base partition: no switch", 512, "settings=\"\""},
  };
  for (const Case& c : cases) {
    PlacementWorld w;
    ASSERT_EQ(w.rc, 0);
    cmStep* s = w.step();
    request(s, c.size);
    s->stepVars()->ob_node_mode = 1;
    cmObPartition* p = candidate(w, s);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->mode, OB_MODE1) << c.what;
    // The definition must carry the account of the running process. The wrong owner set here would
    // show up in the journal line, and the field is corrected to the real owner afterwards.
    p->owner = "alice";  // not what is written
    ASSERT_EQ(p->addPartition(s), 0) << c.what;
    std::string journal = w.journal();
    size_t at = journal.find("partition_define id=QMP1 owner=" + own_name() + " desc=\"Quarrymill Partition\"");
    ASSERT_NE(at, std::string::npos) << journal;
    // Cuts out the single line of the definition, so that the checks below cannot be met by text
    // from another journal entry.
    std::string line = journal.substr(at, journal.find('\n', at) - at);
    EXPECT_NE(line.find("connection=mesh mode=1 small=0"), std::string::npos) << line;
    EXPECT_NE(line.find("nodecards=\"\""), std::string::npos) << line;
    EXPECT_NE(line.find(c.settings), std::string::npos) << line;
    EXPECT_NE(line.find(" rc=0"), std::string::npos) << line;
    EXPECT_EQ(p->partition_id, "QMP1");
    // The control system assigns the id, and the object then records that it is defined there,
    // loaded, and made by this scheduler.
    EXPECT_TRUE(p->defined && p->loaded && p->qm_owned);
    EXPECT_EQ(p->owner, own_name().c_str());
    // A boot that fails removes the definition.
    w.world.obsim({"fail", "pm_create_partition", "count", "1", "rc", "7"});
    EXPECT_EQ(p->createPartition(s), 1);
    EXPECT_EQ(w.log.count_containing("OB: ERROR - pm_create_partition failed for partition QMP1, rc=7"), 1);
    // The blank after the id keeps a longer id that begins the same way from matching.
    EXPECT_EQ(w.dump().find("partition QMP1 "), std::string::npos) << w.dump();
    // The start path's own removal that follows then fails.
    EXPECT_EQ(p->removePartition(), 1);
    p->rel_ref(nullptr);
  }
}

// Who may enter depends on owner, user list, maker and state. The owner and a listed user are let
// in; anyone else is let into a partition this scheduler made as long as it is free. So carol may
// use FREEOURS, but not the booted OURS, nor FREESITE, which is free but belongs to the site.
TEST(ObPartitionLife, UsersOfAPartition) {
  PlacementWorld w("", "torus-2x2x2",
                   {{"partition", "define", "OURS", "owner", "root", "desc", "Quarrymill Partition", "connection", "mesh",
                     "bps", "R000", "users", "bob"},
                    {"partition", "define", "FREEOURS", "owner", "root", "desc", "Quarrymill Partition", "connection",
                     "mesh", "bps", "R001"},
                    {"partition", "define", "FREESITE", "owner", "root", "desc", "site", "connection", "mesh", "bps",
                     "R010"},
                    {"partition", "boot", "OURS"}});
  ASSERT_EQ(w.rc, 0);
  cmObPartition* ours = w.table.findPartition(string("OURS"));
  ASSERT_NE(ours, nullptr);
  // Loaded outside the table straight from the control system; the id must be set first, since
  // loadResources uses it to find the definition.
  cmObPartition free_ours(&w.model), free_site(&w.model);
  free_ours.partition_id = "FREEOURS";
  free_site.partition_id = "FREESITE";
  ASSERT_EQ(free_ours.loadResources(), 0);
  ASSERT_EQ(free_site.loadResources(), 0);
  struct Check {
    cmObPartition* partition;
    const char* user;
    bool allowed;
  } checks[] = {
      {ours, "root", true},      {ours, "bob", true},        {ours, "carol", false},
      {&free_ours, "carol", true}, {&free_site, "carol", false}, {&free_site, "root", true},
  };
  for (const Check& c : checks) {
    EXPECT_EQ(c.partition->checkUser(string(c.user)), c.allowed) << c.partition->partition_id.chars() << " " << c.user;
  }
  // The owner and a listed user change nothing; another user becomes the only one, added first.
  const size_t before = w.journal().size();
  EXPECT_EQ(ours->addUser(string("root")), 0);
  EXPECT_EQ(ours->addUser(string("bob")), 0);
  // An unchanged journal means that no call reached the control system: the existing right is
  // recognised from the partition's own data.
  EXPECT_EQ(w.journal().size(), before);
  EXPECT_EQ(ours->addUser(string("carol")), 0);
  std::string added = w.journal().substr(before);
  size_t add = added.find("partition_user_add id=OURS user=carol rc=0");
  size_t removed = added.find("partition_user_remove id=OURS user=bob rc=0");
  // Adding comes before removing so that a failure in between leaves the old user in place. The
  // refused addition of dave below shows why: carol is still there.
  EXPECT_NE(add, std::string::npos) << added;
  EXPECT_LT(add, removed) << added;
  ASSERT_EQ(ours->users.size(), 1);
  EXPECT_EQ(ours->users[0], "carol");
  // A refused addition removes nobody.
  w.world.obsim({"fail", "rm_add_part_user", "count", "1", "rc", "5"});
  const size_t second = w.journal().size();
  EXPECT_EQ(ours->addUser(string("dave")), 1);
  // Searched from the noted size on, because bob's removal stands earlier in the same journal.
  EXPECT_EQ(w.journal().substr(second).find("partition_user_remove"), std::string::npos) << w.journal();
  EXPECT_EQ(ours->users[0], "carol");
  EXPECT_EQ(w.log.count_containing("OB: ERROR - rm_add_part_user failed for user dave partition OURS, rc=5"), 1);
}

// --- The start path's partition -------------------------------------------------------------------

TEST(ObStartPath, ANewPartitionIsDefinedBootedEnteredAndGivenToTheOwner) {
  PlacementWorld w("", "torus-2x2x2", {{"config", "boot_delay", "1"}});
  ASSERT_EQ(w.rc, 0);
  // The collection is a single instance shared by the whole process. Its scheduler pointer is
  // swapped for this world's Hard and put back at the end, because that object is destroyed with
  // the world.
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  Hard* saved = collection->scheduler;
  collection->scheduler = &w.hard;
  cmStep* s = w.step();
  request(s, 1024);
  cmObPartition* p = candidate(w, s);
  ASSERT_NE(p, nullptr);
  s->obPartition(p);
  // The step now holds the partition, so the reference from candidate() can go and p stays valid
  // as long as the step keeps it.
  p->rel_ref(nullptr);
  ASSERT_TRUE(collection->prepareTorusPartition(s));
  // Id and size are copied to the step once the definition has an id; before that the candidate
  // had none.
  EXPECT_EQ(s->ob_partition_id, "QMP1");
  EXPECT_EQ(s->ob_partition_size, 1024);
  EXPECT_EQ(p->step, s);
  // In the table at once, so that the collector run now keeps it (it is still configuring).
  EXPECT_EQ(w.table.findPartition(string("QMP1")), p);
  w.table.garbageCollector();
  EXPECT_EQ(w.journal().find("partition_remove id=QMP1"), std::string::npos) << w.journal();
  EXPECT_NE(w.journal().find("partition_user_add id=QMP1 user=nobody rc=0"), std::string::npos) << w.journal();
  // Configuring at the last read: not charged by the start path.
  EXPECT_EQ((*w.model.bpTable.find(string("R000")))->exclusive.amount, 0);
  p->step = nullptr;
  collection->scheduler = saved;
}

// Two outcomes of the start path in one world: a site partition that is used without touching the
// control system, and a new one whose definition fails.
TEST(ObStartPath, AReadyPartitionIsChargedAndAFailedDefinitionReturnsTheStep) {
  PlacementWorld w("", "torus-2x2x2", kSitePartitions);
  ASSERT_EQ(w.rc, 0);
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  Hard* saved = collection->scheduler;
  collection->scheduler = &w.hard;
  cmStep* s = w.step();
  request(s, 0, {}, false, "FOR1");
  cmObPartition* p = candidate(w, s);
  ASSERT_NE(p, nullptr);
  s->obPartition(p);
  p->rel_ref(nullptr);
  // The refresh charged the booted partition as busy; the start path takes that charge over for
  // the step (whose real charge follows), so that the partition counts once.
  w.world.manager.setupPartitionData(&w.table);
  cmObBP* r000 = *w.model.bpTable.find(string("R000"));
  // The charge is checked before the start so that the 0 further down is known to come from the
  // hand-over.
  ASSERT_EQ(r000->exclusive.amount, 1);
  const size_t before = w.journal().size();
  ASSERT_TRUE(collection->prepareTorusPartition(s));
  // FOR1 is booted and its owner is the step's user, so there is nothing to define, boot or add.
  EXPECT_EQ(w.journal().size(), before);  // the site's partition as it stands
  EXPECT_EQ(r000->exclusive.amount, 0);
  p->step = nullptr;

  cmStep* t = w.step();
  request(t, 512);
  cmObPartition* q = candidate(w, t);
  ASSERT_NE(q, nullptr);
  t->obPartition(q);
  q->rel_ref(nullptr);
  // Put in by hand, as a placement under reuse would leave it, so that the start path has a
  // definition to remove first.
  t->extras().interfering_partitions.insert(string("IDLE"));
  w.world.obsim({"fail", "rm_add_partition", "count", "1", "rc", "7"});
  EXPECT_FALSE(collection->prepareTorusPartition(t));
  // A failed definition takes the partition away from the step so that it can be placed afresh.
  // The reference from candidate() has been released too, so q must not be used from here on.
  EXPECT_EQ(t->partition, nullptr);
  EXPECT_EQ(t->message, "Error adding partition to DB. Step returned to idle.\n");
  EXPECT_EQ(w.log.count_containing("OB: ERROR adding partition to DB. Step returned back to idle queue"), 1);
  // The interfering definitions went first.
  EXPECT_NE(w.journal().find("partition_remove id=IDLE rc=0"), std::string::npos) << w.journal();
  // The list is emptied although the start failed: IDLE is gone, and the next attempt must not try
  // to remove it again.
  EXPECT_EQ(t->interfering_partitions().size(), 0);
  collection->scheduler = saved;
}

// A starting step may need base partitions that a reusable partition still occupies. Adding the
// step shuts those partitions down, and the step is held in the starting set until the table shows
// them as free.
TEST(ObStartPath, AStartingStepShutsItsInterferingPartitionsDownAndWaitsUntilTheyAreFree) {
  PlacementWorld w("", "torus-2x2x2",
                   {{"partition", "define", "REUSED", "owner", "root", "desc", "Quarrymill Partition", "connection",
                     "mesh", "bps", "R000"},
                    {"partition", "boot", "REUSED"}});
  ASSERT_EQ(w.rc, 0);
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  cmStep* s = w.step();
  request(s, 512);
  cmObPartition* p = candidate(w, s);
  ASSERT_NE(p, nullptr);
  s->obPartition(p);
  p->rel_ref(nullptr);
  s->extras().interfering_partitions.insert(string("REUSED"));
  s->extras().interfering_partitions.insert(string("GONE"));  // not in the table: not listed
  cmObPartition* reused = w.table.findPartition(string("REUSED"));
  ASSERT_NE(reused, nullptr);
  collection->addStartingCMStep(s);
  EXPECT_EQ(s->message, "Step waiting on following partitions to become FREE:\nREUSED\n");
  // The partition is marked and its weight set to 1, on itself and on its base partition, below
  // the basic weight of 2 that a reusable partition gets in pre-scheduling.
  EXPECT_TRUE(reused->destroyed);
  EXPECT_EQ(reused->reuse_weight, 1);
  EXPECT_EQ((*w.model.bpTable.find(string("R000")))->reuseWeight, 1);
  EXPECT_NE(w.journal().find("partition_free id=REUSED rc=0"), std::string::npos) << w.journal();
  StartingPosition position = collection->findStartingStep(s);
  ASSERT_NE(position, collection->StartingSet.end());
  StartingCMStepContainer* record = *position;
  // The table still has it booted: the step waits; once it reads free the step may go.
  EXPECT_FALSE(record->isIndependentDirectly());
  // Does by hand what the next refresh of the table would do.
  reused->state = OB_PARTITION_FREE;
  EXPECT_TRUE(record->isIndependentDirectly());
  collection->removeStartingCMStep(record, position);

  // Without reuse the end of the step shuts its partition down; a partition of the site stays.
  p->partition_id = "REUSED";
  p->qm_owned = true;
  // Set back to ready, because the shutdown at the start of the step has already freed it.
  w.world.obsim({"partition", "state", "REUSED", "ready"});
  collection->terminateSuccessEventHandler(s);
  // One line from the shutdown when the step was added, and one from its end.
  EXPECT_EQ(w.log.count_containing("OB: Partition REUSED has been destroyed."), 2);
  p->qm_owned = false;
  w.world.obsim({"partition", "state", "REUSED", "ready"});
  collection->terminateSuccessEventHandler(s);
  // Still two: with qm_owned off the partition counts as the site's and is left booted.
  EXPECT_EQ(w.log.count_containing("OB: Partition REUSED has been destroyed."), 2);
}

}  // namespace
