// The gang matrix manager: which matrices stay listed (pruning of committed matrices covered by
// newer committed ones), the node-schedule look-up by machine name, the look-up and removal by id,
// the references it holds; and the matrix-list order it builds for one start daemon (105).
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"
#include "Gang.h"
#include "NegotiatorCmd.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Stream.h"

namespace {

// Feeds matrices with chosen ids and commit times to a MatrixManager and reads back its two
// parallel lists, the matrices and their node sets, as plain ids and bit strings. Each matrix made
// here carries one reference of the test and is remembered in made_, so a count above one belongs
// to a manager or to a caller of locate or remove. TearDown drops the Gang's manager and then
// expects exactly one reference on every matrix, so a test has to give back whatever locate and
// remove hand it. The last test builds a list order from the manager and decodes its buffer again.
class GangMatrixManagerTest : public GangTest {
 protected:
  void TearDown() override {
    // The Gang's manager gives its references back first.
    delete gang_->matrix_manager;
    // A fresh manager takes the old one's place, so gang_ holds no dangling pointer while the base
    // TearDown runs.
    gang_->matrix_manager = new MatrixManager;
    for (GangSchedulingMatrix* matrix : made_) {
      EXPECT_EQ(matrix->display_ref(), 1) << "matrix " << matrix->id() << ": only the test's reference is left";
      matrix->rel_ref("test");
    }
    made_.clear();
    GangTest::TearDown();
  }

  // A matrix with the id over the machines (each with its own schedule), committed or not; the
  // test keeps one reference until TearDown.
  GangSchedulingMatrix* matrix(long id, const std::vector<cmMachine*>& nodes, bool committed) {
    auto* m = new GangSchedulingMatrix(30, 1000);
    m->get_ref("test");
    m->set_id(id);
    // A matrix counts as committed once its commit time has passed. The margins of 100 and 1000
    // seconds keep a slow run from changing a matrix's state halfway through a test.
    m->set_commitTime(committed ? time(nullptr) - 100 : time(nullptr) + 1000);
    for (cmMachine* node : nodes) {
      // A local pointer, because addNode replaces the one it is given and the machine must keep
      // its own schedule.
      GangSchedulingMatrix::NodeSchedule* schedule = node->node_schedule;
      m->addNode(node, schedule);
    }
    made_.push_back(m);
    return m;
  }
  // Ids in list order, which is newest first because addMatrix puts the latest matrix at the
  // front.
  static std::vector<long> listed(MatrixManager& manager) {
    std::vector<long> ids;
    UiList<GangSchedulingMatrix>::cursor_t at = nullptr;
    while (GangSchedulingMatrix* m = manager.matrices.next(at)) ids.push_back(m->id());
    return ids;
  }
  // Character i is the bit of the machine registered at index i: "110" names machines 0 and 1 but
  // not 2. The order is that of the matrices, so entry n here belongs to entry n of listed().
  static std::vector<std::string> sets(MatrixManager& manager) {
    std::vector<std::string> out;
    UiList<BitVector>::cursor_t at = nullptr;
    while (BitVector* set = manager.nodeSets.next(at)) {
      std::string bits;
      for (int i = 0; i < set->size(); ++i) bits += set->test(i) ? '1' : '0';
      out.push_back(bits);
    }
    return out;
  }

  std::vector<GangSchedulingMatrix*> made_;
};

TEST_F(GangMatrixManagerTest, CommittedMatricesGoOnceNewerCommittedOnesCoverAllTheirMachines) {
  cmMachine* a = gang_machine("mm-a", 2, 1, {"small"});
  cmMachine* b = gang_machine("mm-b", 2, 1, {"small"});
  cmMachine* ghost = gang_machine("mm-ghost", 2, 1, {"small"});  // never registered
  struct Added {
    long id;
    std::vector<cmMachine*> nodes;
    bool committed;
  };
  struct Case {
    const char* what;
    std::vector<Added> added;  // oldest first
    std::vector<long> stay;    // newest first
  };
  // Coverage adds up over the newer committed matrices. In the third row 3 covers A, so 2 goes,
  // but 1 also names B, which nothing newer covers, and stays. In the fourth row neither 2 nor 3
  // covers A and B alone, yet together they do, and 1 goes.
  const Case cases[] = {
      {"nothing committed: nothing goes", {{1, {a, b}, false}, {2, {a, b}, false}, {3, {a}, false}}, {3, 2, 1}},
      {"two committed over the same machines: the older goes", {{1, {a, b}, true}, {2, {a, b}, true}}, {2}},
      {"newer committed ones cover only A: the older stays", {{1, {a, b}, true}, {2, {a}, true}, {3, {a}, true}}, {3, 1}},
      {"newer committed ones cover A and B together", {{1, {a, b}, true}, {2, {a}, true}, {3, {b}, true}}, {3, 2}},
      {"an uncommitted one stays, and covers nothing",
       {{1, {a, b}, false}, {2, {a, b}, true}, {3, {a, b}, false}},
       {3, 2, 1}},
      {"an uncommitted newer one does not push out a committed older one", {{1, {a}, true}, {2, {a}, false}}, {2, 1}},
  };
  for (const Case& c : cases) {
    LogCapture log(D_ALWAYS);
    {
      // Lives in an inner scope so that its destructor has run before the reference counts are
      // checked for this row.
      MatrixManager manager;
      manager.registerMachine(0, *a);
      manager.registerMachine(1, *b);
      // Nothing here calls processList, so the pruning seen below happens within addMatrix, and
      // the rows depend on being added oldest first.
      for (const Added& added : c.added) manager.addMatrix(matrix(added.id, added.nodes, added.committed));
      EXPECT_EQ(listed(manager), c.stay) << c.what;
      // A set left behind by a pruned matrix would shift all the sets after it onto the wrong
      // matrices.
      EXPECT_EQ(manager.nodeSets.count(), manager.matrices.count()) << c.what;
      // Whatever was added and did not stay must have been logged as removed: in the fourth row 3
      // - 2 = 1.
      const int gone = static_cast<int>(c.added.size() - c.stay.size());
      EXPECT_EQ(log.count_containing("Removing committed Gang Matrix with id = "), gone) << c.what;
    }
    // The destructor gave back every reference it held: TearDown checks the counts.
    for (GangSchedulingMatrix* m : made_) EXPECT_EQ(m->display_ref(), 1) << c.what << " " << m->id();
  }

  // A committed matrix none of whose machines is registered is pruned by the first pass after
  // its commit.
  MatrixManager manager;
  manager.registerMachine(0, *a);
  // Added uncommitted, because a committed one would already be pruned by addMatrix and could not
  // be seen in the list.
  GangSchedulingMatrix* lone = matrix(7, {ghost}, false);
  manager.addMatrix(lone);
  // A null matrix is ignored: the list still holds just id 7.
  manager.addMatrix(nullptr);
  EXPECT_EQ(listed(manager), std::vector<long>{7});
  EXPECT_EQ(sets(manager), std::vector<std::string>{"0"}) << "the set's length is the registered names'";
  // The passing of the commit time alone removes nothing; it takes the next processList. The
  // matrix has no registered machine left to be covered, so it goes although no newer one exists.
  lone->set_commitTime(time(nullptr) - 1);
  manager.processList();
  EXPECT_TRUE(listed(manager).empty());
  EXPECT_EQ(lone->display_ref(), 1);
}

TEST_F(GangMatrixManagerTest, SchedulesAreFoundByNameAndMatricesByLongIds) {
  cmMachine* a = gang_machine("mm-a", 2, 1, {"small"});
  cmMachine* b = gang_machine("mm-b", 2, 1, {"small"});
  cmMachine* c = gang_machine("mm-c", 2, 1, {"small"});
  cmStep* s = running_step(1, {a}, 0, 1);
  // The Gang's own manager, not a local one, since the machine's getExpandedNodeSchedule() finds
  // its schedule through the scheduler.
  MatrixManager& manager = *gang_->matrix_manager;
  manager.registerMachine(0, *a);
  manager.registerMachine(1, *b);
  manager.registerMachine(2, *c);
  const long beyond = 2208988800L;  // the start of 2040: beyond 2^31
  ASSERT_GT(beyond, 2147483647L);
  const long ids[] = {beyond, beyond + 1, beyond + 2};
  GangSchedulingMatrix* oldest = matrix(ids[0], {a, b}, false);
  GangSchedulingMatrix* middle = matrix(ids[1], {b}, false);
  // The one committed matrix names only c, so it covers neither a nor b, and the two older
  // uncommitted ones stay.
  GangSchedulingMatrix* newest = matrix(ids[2], {c}, true);
  for (GangSchedulingMatrix* m : {oldest, middle, newest}) manager.addMatrix(m);
  ASSERT_EQ(listed(manager), (std::vector<long>{ids[2], ids[1], ids[0]}));
  EXPECT_EQ(sets(manager), (std::vector<std::string>{"001", "010", "110"}));

  struct Lookup {
    cmMachine* machine;
    GangSchedulingMatrix* from;  // null: none
  };
  // The machine b is named by both oldest and middle, and the newer of the two must win; a is
  // named by oldest alone.
  for (const Lookup& l : {Lookup{a, oldest}, Lookup{b, middle}, Lookup{c, newest}}) {
    EXPECT_EQ(manager.getExpandedNodeSchedule(l.machine->name()), l.from->getNodeSchedule(l.machine->name()))
        << l.machine->name().chars();
    EXPECT_EQ(l.machine->getExpandedNodeSchedule(), l.from->getNodeSchedule(l.machine->name()));
  }
  NodeSchedule::TimeSlice cell;
  ASSERT_EQ(a->getExpandedNodeSchedule()->getTimeSlice(0, 0, cell), 0);
  EXPECT_EQ(cell.step_id, s->id()) << "the uncommitted matrix's copy of a's schedule";
  EXPECT_EQ(manager.getExpandedNodeSchedule(string("mm-unnamed")), nullptr);

  // Unlisted ids (also one that a 32-bit id would truncate to a listed one) change nothing.
  for (long unlisted : {12L, static_cast<long>(static_cast<int>(ids[1])), ids[2] + 1}) {
    // The second id is 2208988801 cut to 32 bits, which gives 2208988801 - 4294967296 =
    // -2085978495. A comparison in 32 bits would take it for the middle matrix.
    EXPECT_EQ(manager.locate(unlisted), nullptr) << unlisted;
    EXPECT_EQ(manager.remove(unlisted), nullptr) << unlisted;
  }
  EXPECT_EQ(manager.matrices.count(), 3);

  // Started after the look-ups above, so their lock traces don't enter the counts below.
  LogCapture log(D_ALWAYS | D_LOCKING);
  GangSchedulingMatrix* found = manager.locate(ids[0]);
  ASSERT_EQ(found, oldest);
  EXPECT_EQ(found->display_ref(), 3) << "test, manager and the locate's caller";
  // Gives back the reference that locate added; without this, TearDown would find two left.
  found->rel_ref("test");
  // The list's own reference passes to the caller with the matrix, so the count stays at 2 and the
  // caller has to release it.
  GangSchedulingMatrix* removed = manager.remove(ids[1]);
  ASSERT_EQ(removed, middle);
  EXPECT_EQ(removed->display_ref(), 2) << "the manager's reference went to the caller";
  removed->rel_ref("test");
  EXPECT_EQ(log.count_containing("Found Gang Matrix with id = " + std::string(GangSchedulingMatrix::idText(ids[0]).chars())),
            1);
  EXPECT_EQ(listed(manager), (std::vector<long>{ids[2], ids[0]}));
  EXPECT_EQ(sets(manager), (std::vector<std::string>{"001", "110"})) << "every other matrix keeps its own set";
  // The lock traces name the list, or the operation itself for locate and remove.
  EXPECT_EQ(log.count_containing("GangSchedulingMatrix* MatrixManager::locate(long) : Got GangSchedulingMatrix* "
                                 "MatrixManager::locate(long) write lock."),
            1);
  // With middle removed, the look-up for b falls back to oldest. The repeated call below comes
  // after the count of read locks, which therefore stays at 1.
  manager.getExpandedNodeSchedule(b->name());
  EXPECT_EQ(log.count_containing("Got Matrix Manager List read lock."), 1);
  EXPECT_EQ(manager.getExpandedNodeSchedule(b->name()), oldest->getNodeSchedule(b->name()));
}

TEST_F(GangMatrixManagerTest, TheMatrixListOrderCarriesTheMatricesNamingTheMachine) {
  cmMachine* a = gang_machine("mm-a", 2, 1, {"small"});
  cmMachine* b = gang_machine("mm-b", 2, 1, {"small"});
  cmMachine* c = gang_machine("mm-c", 2, 1, {"small"});
  MatrixManager& manager = *gang_->matrix_manager;
  manager.registerMachine(0, *a);
  manager.registerMachine(1, *b);
  manager.registerMachine(2, *c);
  for (auto [id, nodes] : {std::pair<long, std::vector<cmMachine*>>{101, {a, b}}, {102, {b}}, {103, {c, a}}}) {
    // All three are uncommitted, so none is pruned and the order has the full list to choose from.
    manager.addMatrix(matrix(id, nodes, false));
  }
  struct Case {
    cmMachine* machine;
    std::vector<long> carried;  // list order: newest first
  };
  for (const Case& c : {Case{a, {103, 101}}, Case{b, {102, 101}}, Case{gang_machine("mm-none", 1, 1, {}), {}}}) {
    LogCapture log(D_ALWAYS);
    // The order's constructor walks the manager's list, so the list is held for reading until it
    // has been built.
    manager.pr();
    auto* order = new SendGangSchedulingMatrixOut(c.machine, manager.matrices, 3, 4);
    manager.v();
    order->get_ref("test");
    // The low byte 0x69 is 105, the code that getCode() returns.
    EXPECT_EQ(order->routeFlag(), 0x34000069u);
    EXPECT_EQ(order->getCode(), 105);
    ASSERT_EQ(order->matrixCount(), static_cast<int>(c.carried.size())) << c.machine->name().chars();
    EXPECT_EQ(log.count_containing("Routing matricies to buffer"), 1);
    EXPECT_EQ(log.count_containing("GangSchedulingMatrix "), static_cast<int>(c.carried.size()));
    // The stream takes the datum by address, so it needs a named local that lives as long as the
    // reader.
    datum copy = order->buffer();
    QmStream reader(&copy, NetStream::DECODE);
    // Elements come out in the order they were written, newest first. For mm-none the list is
    // empty and nothing is read.
    for (long id : c.carried) {
      Element* element = nullptr;
      ASSERT_TRUE(Element::route_decode(reader, element));
      auto* decoded = dynamic_cast<GangSchedulingMatrix*>(element);
      ASSERT_NE(decoded, nullptr);
      EXPECT_EQ(decoded->id(), id);
      EXPECT_NE(decoded->getNodeSchedule(c.machine->name()), nullptr) << "the node list travels";
      release_decoded(element);
    }
    // Ten more attempts after a failed one, then none.
    for (int attempt = 1; attempt <= 10; ++attempt) EXPECT_EQ(order->reInit(0), 1) << attempt;
    EXPECT_EQ(order->reInit(0), 0);
    EXPECT_EQ(order->reInit(-1), 0);
    order->rel_ref("test");
  }
}

}  // namespace
