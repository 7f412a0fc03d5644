// The backfill scheduler's placements now, in-process on the backfill fixture: by nodes (the walk's
// order and locks, the master machine, the task limits, the preferences, reservation machine
// selection), by host list (every entry's test and user message, the immediate step's texts in its
// not-run order over TCP), through a pass, and the virtual assignment of a placement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BackfillFixture.h"
#include "SchedStructs.h"
#include "ServerPathWalk.h"
#include "cmReservation.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"
#include "qm/ResourceAmountTime.h"
#include "qm/ResourceReq.h"
#include "qm/Task.h"

namespace {

const DebugMask kPassLog = D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG;
// This text must match the scheduler's signature as the lock log prints it, character for
// character. If schedule_by_nodes changes a parameter, the string has to change too, or the lock
// test below finds no acquire line.
const char kByNodesLock[] =
    "int Hard::schedule_by_nodes(cmStep*, Accumulator*, long long unsigned int, Backfill*, UiList<Backfill>*, int)";

// Returns the nodes in the step's list order. The host list and placement tests rely on that
// order, since position i here is node i.
std::vector<Node*> nodes_of(cmStep* step) {
  std::vector<Node*> nodes;
  UiListCursor cursor = nullptr;
  for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) nodes.push_back(node);
  return nodes;
}

std::vector<std::string> names(UiList<Machine_Allocation>& list) {
  std::vector<std::string> out;
  UiListCursor cursor = nullptr;
  for (Machine_Allocation* a = list.next(cursor); a != nullptr; a = list.next(cursor)) out.push_back(a->machine->name().chars());
  return out;
}

// The machines whose "is looking at Machine" lines the log holds, in order.
std::vector<std::string> looked_at(const LogCapture& log) {
  std::vector<std::string> out;
  const std::string mark = " is looking at Machine ";
  for (const std::string& line : log.lines()) {
    size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + mark.size());
    // The name ends at the first comma or newline. From " is looking at Machine wo2, master 0,
    // workers 1" this keeps "wo2"; with neither character in the rest, find_first_of gives npos
    // and the whole rest is kept.
    out.push_back(rest.substr(0, rest.find_first_of(",\n")));
  }
  return out;
}

}  // namespace

// Drives the two placement entry points directly, next to the fixture's full passes. Whatever a
// test puts on the daemon's reservation tree or reservation path is also noted in a vector here,
// and TearDown uses those vectors to take it out again.
class PlacementTest : public BackfillTest {
 protected:
  // The noted machines and reservations leave the daemon's paths before the base tear-down runs.
  // The last interfering virtual space is static, so it is set back to 0 here; otherwise a value
  // from one test would reach the next.
  void TearDown() override {
    for (cmMachine* m : reserved_tree_) central->RESserverpath.dequeue(m);
    reserved_tree_.clear();
    for (cmReservation* r : reservations_) {
      string key(r->reservation_id());
      central->global_reservation_path.dequeue(&key);
      // Gives back the reference that reservation_of took. The reservation is dequeued first, so
      // the path does not still list it when this reference goes.
      r->rel_ref(nullptr);
    }
    reservations_.clear();
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
    BackfillTest::TearDown();
  }

  // The daemon with the machines (class small, two initiators, four starters each) reported.
  void cluster_of(const std::vector<std::string>& machine_names, const std::string& more = "") {
    start("", machines(machine_names, "small small", 4) + "[class small]\n" + more);
    report(machine_names, 4);
  }

  // Calls the scheduler directly and hands back its result, which the tests read as 0 for placed
  // and -1 for refused. Mode 0 is an ordinary placement and mode 1 selects machines for a
  // reservation.
  int by_nodes(cmStep* s, Accumulator& acc, int mode = 0) {
    return place([&] { return hard_->schedule_by_nodes(s, &acc, 0, nullptr, nullptr, mode); });
  }
  int by_hostlist(cmStep* s, Accumulator& acc, int mode = 0) {
    return place([&] { return hard_->schedule_by_hostlist(s, &acc, 0, nullptr, nullptr, mode); });
  }

  // The machines join the reservation-priority tree until the test ends.
  void reservation_tree(const std::vector<cmMachine*>& members) {
    // Machines are enqueued without a check for duplicates. Call this once per machine in a test,
    // as a second call would enqueue and note them again.
    for (cmMachine* m : members) {
      central->RESserverpath.enqueue(m, nullptr);
      reserved_tree_.push_back(m);
    }
  }

  // A reservation of the machines, in the daemon until the test ends.
  cmReservation* reservation_of(const char* id, const std::vector<cmMachine*>& members) {
    cmReservation* r = new cmReservation();
    r->get_ref(nullptr);
    r->set_reservation_id(string(id));
    // The start lies 60 s before the test's clock, so the reservation has already begun when a
    // step bound to it is placed.
    r->setReservationStartTime(static_cast<int>(clock_) - 60);
    r->setReservationDuration(86400);
    // Membership is held as machine indexes in a bitmap, not as names, so the machines must
    // already have their index, as reported ones do.
    for (cmMachine* m : members) r->reservation_bitmap += m->index;
    string key(id);
    central->global_reservation_path.enqueue(r, &key);
    reservations_.push_back(r);
    return r;
  }

  // The step's host list: node i names entries[i].
  static void host_list(cmStep* s, const std::vector<std::string>& entries) {
    // Clearing first lets a test give the same step a new list for each case. Pass at least one
    // entry per node: the indexes run 0, 1, 2 over the nodes without looking at the length of the
    // list.
    s->host_list.clear();
    for (const std::string& e : entries) s->host_list.insert(string(e.c_str()));
    int i = 0;
    for (Node* node : nodes_of(s)) node->hostlist_index = i++;
  }

  // The index follows the order in which the machines were reported, not the order of the
  // configuration. In the immediate step's test hlb is configured last but reported second, so
  // full(1) is hlb.
  std::string full(int i) const { return machines_[static_cast<size_t>(i)]->name().chars(); }

  std::vector<cmMachine*> reserved_tree_;
  std::vector<cmReservation*> reservations_;
};

// --- By nodes --------------------------------------------------------------------------------------

TEST_F(PlacementTest, ThroughAPassASerialAndATwoMachineStepArePlacedAndStarted) {
  cluster_of({"tp0", "tp1", "tp2"});
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small;2 0:0:wall=600:class=small:min=2:max=2"), 2);
  LogCapture log(kPassLog);
  pass();
  for (const char* s : {"1.0", "2.0"}) {
    EXPECT_EQ(log.count_containing("Step " + id(s) + " can start"), 1) << s;
    EXPECT_EQ(log.count_containing("BF PR: virtual_assign_step(" + id(s) + ")"), 1) << s;
    // A step that was placed and started must keep its assignment through the pass, so an unassign
    // line for it would mean that the start had been given back.
    EXPECT_EQ(log.count_containing("BF PR: virtual_unassign_step(" + id(s) + ")"), 0) << s;
  }
  // Three machines are up, but the walk stops once the two wanted are found, hence two look lines
  // and not three.
  EXPECT_EQ(log.count_containing("schedule_by_nodes:Step " + id("2.0") + " is looking at Machine "), 2);
  EXPECT_EQ(log.count_containing("schedule_by_nodes:Step " + id("1.0") + " is looking at Machine " + full(0) +
                                 ", master 0, workers 1, virt preempt cnt=0"),
            1);
  cmStep* two = held_step("2.0");
  EXPECT_EQ(two->totalMachines(), 2) << "started on the machines it was placed on";
  EXPECT_EQ(two->state, Step::PENDING);
  EXPECT_TRUE(peer_got("code 3 \"" + id("2.0") + "\"")) << record();
}

TEST_F(PlacementTest, MachinesWithVirtuallyPreemptedStepsAreTriedFirstEachUnderItsOwnLock) {
  cluster_of({"wo0", "wo1", "wo2", "wo3"});
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small:min=4:max=4"), 1);
  cmStep* s = held_step("1.0");
  prepare(s);
  std::vector<std::string> expected;
  // The count is set by hand to stand for a virtual preemption. The expected order is therefore
  // wo2 first, then the machines with a count of 0 in server path order, which the block below
  // reads from the path itself instead of assuming the report order.
  machines_[2]->virtuallyPreemptedStepCount = 1;
  expected.push_back(full(2));
  {
    // The path is read under the queues guard and its own lock. Both are given up when the block
    // ends, so the test holds neither of them when by_nodes runs.
    UpdateQueuesGuard queues("test");
    central->serverpath.p();
    for_each_server(central->serverpath, [&](cmMachine* m) {
      if (m->virtuallyPreemptedStepCount == 0) expected.push_back(m->name().chars());
    });
    central->serverpath.v();
  }
  LogCapture log(D_NEGOTIATE | D_LOCKING);
  Accumulator acc(s->get_maximum_nodes());
  EXPECT_EQ(by_nodes(s, acc), 0);
  machines_[2]->virtuallyPreemptedStepCount = 0;
  EXPECT_EQ(looked_at(log), expected);
  EXPECT_EQ(names(acc.run_list[0]), expected);
  EXPECT_EQ(central->current_machine_tree, &central->serverpath);
  // Every lock is given back before the next machine is taken.
  int held = 0;
  // The balance goes up on an acquire line and down on a release line, and is checked after each
  // log line. A second machine locked before the first is released would make it 2, and a lock
  // never given back would leave it above 0 at the end.
  for (const std::string& line : log.lines()) {
    if (line.find(std::string(kByNodesLock) + ": Acquired lock for machine") != std::string::npos) ++held;
    if (line.find(std::string(kByNodesLock) + ": Released lock for machine") != std::string::npos) --held;
    EXPECT_LE(held, 1);
  }
  EXPECT_EQ(held, 0);
}

TEST_F(PlacementTest, TooFewQualifiedMachinesFailAtOnceWithTheSummedMinimumsAsNeeded) {
  cluster_of({"tf0", "tf1"});
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small:min=1:max=3"), 1);
  LogCapture log(kPassLog);
  pass();
  cmStep* s = held_step("1.0");
  ASSERT_NE(s->scheduleResult(), nullptr);
  // The needed figure is the sum of the nodes' minimums, here one node with min=1. That is why a
  // refused step can report 2 available and 1 needed. The missing look lines below show that the
  // refusal came before the walk.
  EXPECT_EQ(std::string(s->scheduleResult()->getReport().chars()),
            "Not enough machines to start step " + id("1.0") + ", available = 2, needed = 1\n");
  EXPECT_EQ(s->scheduleResult()->globalResult(0).code, 709);
  EXPECT_EQ(log.count_containing("is looking at Machine"), 0);
}

// First mz2 is configured but not reported, so two workers are there and the master is not: the
// result is -1 and acc.master stays at 1. Once mz2 is reported and flagged, it goes to the front
// of node 0's list, and both outstanding counts reach 0.
TEST_F(PlacementTest, ARequiredMasterComesOnlyFromAMasterNodeExclusiveMachineAtTheFrontOfTheFirstNode) {
  start("", machines({"ma0", "ma1"}, "small small", 4) +
                "[machine mz2]\nclass = small small\nmax_starters = 4\nmaster_node_exclusive = true\n" +
                "[class small]\nmaster_node_requirement = true\n");
  report({"ma0", "ma1"}, 4);
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small:min=2:max=3"), 1);
  cmStep* s = held_step("1.0");
  prepare(s);
  {
    Accumulator acc(s->get_maximum_nodes());
    EXPECT_EQ(by_nodes(s, acc), -1) << "workers enough, no master";
    EXPECT_EQ(acc.master, 1);
  }
  report({"mz2"}, 4);
  // As the configuration pass marks the machines it sets up.
  machines_[2]->set_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
  prepare(s);
  Accumulator acc(s->get_maximum_nodes());
  EXPECT_EQ(by_nodes(s, acc), 0);
  EXPECT_EQ(names(acc.run_list[0]), (std::vector<std::string>{full(2), full(0), full(1)}));
  // Three machines are in the list but two tasks are counted, one for each worker.
  EXPECT_EQ(acc.taskCount(), 2) << "the master adds no tasks";
  EXPECT_EQ(acc.master, 0);
  EXPECT_EQ(acc.worker, 0);
  machines_[2]->clear_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
}

// With a limit of 1, step 1.0 gets one machine. At the second, 0 in use + 1 assigned + 1
// additional = 2 exceeds 1, so the walk ends after two looks, and the placement still succeeds
// because min=1 is met. Step 2.0 has min equal to max, so it gets its three machines under the
// same limit.
TEST_F(PlacementTest, TheFirstExceededTaskLimitEndsTheWalkAndAFixedMachineCountIsNeverTested) {
  cluster_of({"tl0", "tl1", "tl2"});
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small:min=1:max=3;2 0:0:wall=600:class=small:min=3:max=3"), 2);
  struct Case {
    const char* step;
    int placed, lines;
  };
  for (const Case& c : {Case{"1.0", 1, 1}, Case{"2.0", 3, 0}}) {
    cmStep* s = held_step(c.step);
    prepare(s);
    s->user_rec->max_total_tasks = 1;
    LogCapture log(D_NEGOTIATE);
    Accumulator acc(s->get_maximum_nodes());
    EXPECT_EQ(by_nodes(s, acc), 0) << c.step;
    // The limit is put back to -1 before the checks, so that it does not carry over into the next
    // case or a later use of the user's record.
    s->user_rec->max_total_tasks = -1;
    EXPECT_EQ(acc.run_list[0].count(), c.placed) << c.step;
    EXPECT_EQ(log.count_containing("Hard::schedule_by_nodes: max_total_tasks(1) exceeded for user qmtest. 0 in use, 1 "
                                   "already assigned, 1 additional for this assignment."),
              c.lines)
        << c.step;
    EXPECT_EQ(log.count_containing("is looking at Machine"), c.placed + c.lines) << c.step;
  }
}

TEST_F(PlacementTest, SetAsideMachinesFillTheMinimumsFirstAndLeaveTheLaterNodesLists) {
  cluster_of({"pf0", "pf1", "pf2"});
  // The preference goes in as hex because the plain text holds spaces and quotes, while the job
  // text uses spaces, colons and semicolons as its own separators.
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small:nodes=2:min=2:max=2:preferences=" + peer_jobs::to_hex("Machine == \"" + full(1) + "\"")), 1);
  cmStep* s = held_step("1.0");
  prepare(s);
  LogCapture log(D_NEGOTIATE | D_RESERVATION);
  Accumulator acc(s->get_maximum_nodes());
  EXPECT_EQ(by_nodes(s, acc), 0);
  // Node 0 prefers pf1, so pf0 and pf2 are set aside for it. One preferred machine does not meet
  // the minimum of two, so pf0 is taken from the set-aside list and can no longer serve node 1.
  EXPECT_EQ(names(acc.run_list[0]), (std::vector<std::string>{full(1), full(0)}));
  EXPECT_EQ(names(acc.run_list[1]), (std::vector<std::string>{full(2)})) << "pf0's entry left node 1's list";
  // Being taken by node 1 does not remove pf2 from node 0's set-aside list. It is still there
  // because pf1 and pf0 had already met node 0's minimum.
  EXPECT_EQ(names(acc.non_pref_list[0]), (std::vector<std::string>{full(2)}));
  EXPECT_EQ(acc.taskCount(), 3);
  EXPECT_EQ(log.count_containing("AR: Hard::schedule_by_nodes: step " + id("1.0") + ": whatfor==0: calling preference_nodes"), 1);
  EXPECT_EQ(log.count_containing("Step " + id("1.0") + " has preferences PREFERENCES = (Machine == \"" + full(1) +
                                 "\"), i = 1"),
            1);
}

TEST_F(PlacementTest, PreferencesThatCannotBeEvaluatedOnlySetTheMachineAside) {
  cluster_of({"pe0"});
  const std::string huge(1 << 20, '(');
  // The three texts fail in different ways: a million open parentheses, a text that closes the
  // parenthesis put around it and adds a second statement, and an attribute that does not exist.
  // The outcome must be the same for them: the machine is set aside, not refused, and then used to
  // meet the minimum.
  const std::vector<std::string> texts = {huge, "Machine == \"x\") ; REQUIREMENTS = (1", "NoSuchAttribute == 1"};
  int job = 1;
  for (const std::string& text : texts) {
    ASSERT_EQ(take_in(std::to_string(job) + " 0:0:wall=600:class=small"), 1);
    cmStep* s = held_step(std::to_string(job++) + ".0");
    // Set in-process: the intake refuses a text of that size.
    nodes_of(s)[0]->preferences = string(text.c_str());
    prepare(s);
    LogCapture log(D_NEGOTIATE | D_RESERVATION);
    Accumulator acc(s->get_maximum_nodes());
    EXPECT_EQ(by_nodes(s, acc), 0) << text.substr(0, 40);
    EXPECT_EQ(log.count_containing("Step " + std::string(s->id().chars()) + " has preferences which cannot yet be determined"), 1);
    EXPECT_EQ(log.count_containing(", i = 0"), 1);
    EXPECT_EQ(names(acc.run_list[0]), (std::vector<std::string>{full(0)})) << "taken from the set-aside list";
  }
}

// The first machine brings the assigned tasks to the limit of 1. The second and the third would
// each make it 2 and are passed over with a log line, but the walk still looks at all three. A
// user's task limit in mode 0 ends the walk instead.
TEST_F(PlacementTest, ReservationSelectionSkipsAMachineBeyondTheClusterTasksAndWalksOn) {
  cluster_of({"ar0", "ar1", "ar2"});
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small:min=1:max=3"), 1);
  cmStep* s = held_step("1.0");
  prepare(s);
  s->max_cluster_tasks = 1;
  reservation_tree(machines_);
  LogCapture log(D_NEGOTIATE | D_RESERVATION);
  Accumulator acc(s->get_maximum_nodes());
  EXPECT_EQ(by_nodes(s, acc, 1), 0);
  EXPECT_EQ(acc.run_list[0].count(), 1);
  EXPECT_EQ(log.count_containing("AR: Hard::schedule_by_nodes: assigned_tasks(2) exceeded max_cluster_tasks(1). Break."), 2);
  EXPECT_EQ(log.count_containing("is looking at Machine"), 3);
  // The mode decides which tree is walked, and the daemon still points at that tree afterwards:
  // the reservation tree here, the server path after a mode 0 placement.
  EXPECT_EQ(central->current_machine_tree, &central->RESserverpath);
}

TEST_F(PlacementTest, AMachineOutsideTheStepsReservationIsNotUsed) {
  cluster_of({"rm0", "rm1"});
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small"), 1);
  cmStep* s = held_step("1.0");
  prepare(s);
  reservation_of("rm.res", {machines_[1]});
  s->reservation_id = string("rm.res");
  LogCapture log(D_NEGOTIATE);
  Accumulator acc(s->get_maximum_nodes());
  EXPECT_EQ(by_nodes(s, acc), 0);
  s->reservation_id = string("");
  EXPECT_EQ(names(acc.run_list[0]), (std::vector<std::string>{full(1)}));
  EXPECT_EQ(log.count_containing("RES: Machine " + full(0) + " is not in reservation rm.res."), 1);
}

// --- By host list ----------------------------------------------------------------------------------

TEST_F(PlacementTest, AnImmediateStepsHostListTextsReachItsNotRunOrderInNodeOrder) {
  start("", machines({"hl0", "hl1", "hlx0", "hlx1"}, "small small", 4) +
                "[machine hlb]\nclass = small small\nmax_starters = 4\nmachine_mode = batch\n[class small]\n");
  // Four machines of the class on the server path, so that the class counters let the step through.
  report({"hl0", "hlb", "hlx0", "hlx1"}, 4);
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small:flags=10000:nodes=4 interactive"), 1);
  cmStep* s = held_step("1.0");
  // Configured, never reported: known, but not on the server path.
  cmMachine* off_path = dynamic_cast<cmMachine*>(Machine::get_machine("hl1"));
  ASSERT_NE(off_path, nullptr);
  // The name is copied because the reference from get_machine is released on the next line, and
  // the expected text needs the name later.
  const std::string off_name = off_path->name().chars();
  off_path->rel_ref(nullptr);
  // The first three entries each fail for a different reason and the fourth is a usable machine.
  // So three texts are expected, which also shows that a failed entry does not stop the tests of
  // those after it.
  host_list(s, {"nosuchhost", "hl1", "hlb", "hl0"});
  pass();
  const std::string name = central->myName();
  const std::string step_id = id("1.0");
  const std::vector<std::string> texts = {
      name + ": 4083-860 Machine nosuchhost in hostlist is not in the cluster when Step " + step_id + " is being considered.",
      name + ": 4083-861 Machine " + off_name + " in hostlist is unavailable when Step " + step_id + " is being considered.",
      name + ": 4083-875 Interactive step cannot run on machine " + full(1) + ", machine mode is batch."};
  ASSERT_TRUE(peer_got("code 65 \"" + step_id + "\"")) << record();
  const std::string sent = record();
  size_t at = 0;
  for (const std::string& text : texts) {
    // Each search starts where the previous text was found, so texts that are present but in the
    // wrong order fail as well.
    const size_t found = sent.find(text, at);
    EXPECT_NE(found, std::string::npos) << text << "\n" << sent;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(Machine::find_machine(const_cast<char*>("nosuchhost")), nullptr) << "no machine made for an unknown entry";

  // A machine outside the step's reservation (the step is bound only for this look: a bound step
  // waits on its reservation's queue, not on the global one).
  reservation_of("hl.res", {machines_[1]});
  s->reservation_id = string("hl.res");
  // The pass above left its texts in the message. They are cleared so that the counts below see
  // this placement alone.
  s->message = string("");
  host_list(s, {"hlb", "hl0", "hlx0", "hlx1"});
  LogCapture log(D_NEGOTIATE);
  Accumulator acc(s->get_maximum_nodes());
  EXPECT_EQ(by_hostlist(s, acc), -1);
  s->reservation_id = string("");
  EXPECT_EQ(log.count_containing("RES: Machine " + full(0) + " is not in reservation hl.res."), 1);
  EXPECT_EQ(count_of(s->message.chars(), name + ": 4083-879 Machine hl0 in hostlist is not in reservation hl.res when step " +
                                             step_id + " is being considered."),
            1);
  // Of the four entries only hlb belongs to the reservation, so the other three get this text. The
  // message names the machine as the host list wrote it, while the log line uses the machine's own
  // name.
  EXPECT_EQ(count_of(s->message.chars(), "4083-879"), 3);
}

TEST_F(PlacementTest, HostListEntriesAreEachTestedAsTheirMachineAndModeAllow) {
  start("", machines({"hx0", "hx1"}, "small small", 4) +
                "[machine hxi]\nclass = small small\nmax_starters = 4\nmachine_mode = interactive\n" +
                "[machine hxf]\nclass = big big\nmax_starters = 4\n[class small]\n[class big]\n");
  report({"hx0", "hx1", "hxi", "hxf"}, 4);
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small:nodes=2"), 1);
  cmStep* s = held_step("1.0");
  prepare(s);
  struct Case {
    std::vector<std::string> entries;
    int mode, result;
    const char* line;
  };
  const Case cases[] = {
      {{"hx0", "hx0"}, 0, 0, "schedule_by_hostlist:Step"},  // one machine twice: both placed
      {{"hx0", "hxi"}, 0, -1, "Batch step "},               // a batch step on an interactive machine
      {{"hxf", "hx1"}, 0, -1, "no longer has the runclass"},  // no class: the next entry is still tested
      {{"hxf", "hx1"}, 1, 0, "schedule_by_hostlist:Step"},  // no resource or machine test for a reservation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries[0] + " " + c.entries[1] + " mode " + std::to_string(c.mode));
    host_list(s, c.entries);
    // The table has a single mode 1 case, so the machines join the tree once. A second such case
    // would enqueue them again.
    if (c.mode == 1) reservation_tree(machines_);
    LogCapture log(D_NEGOTIATE);
    Accumulator acc(s->get_maximum_nodes());
    EXPECT_EQ(by_hostlist(s, acc, c.mode), c.result);
    EXPECT_GE(log.count_containing(c.line), 1);
    // Two index lines are expected in the refused cases too, because a failed first entry must not
    // keep the second from being tested.
    EXPECT_EQ(log.count_containing("schedule_by_hostlist:host list index is"), 2);
    EXPECT_EQ(s->message.length(), 0) << "a step that is not immediate gets no message";
    if (c.result == 0) {
      EXPECT_EQ(acc.run_list[0].count() + acc.run_list[1].count(), 2);
      EXPECT_EQ(acc.taskCount(), 2);
    }
  }
}

TEST_F(PlacementTest, ANegativeClusterTotalRefusesAHostListStepBeforeAnyMachine) {
  cluster_of({"hn0"});
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small"), 1);
  cmStep* s = held_step("1.0");
  prepare(s);
  host_list(s, {"hn0"});
  Task* task = nullptr;
  UiListCursor cursor = nullptr;
  task = nodes_of(s)[0]->tasks().next(cursor);
  ASSERT_NE(task, nullptr);
  // The request is put on the task after prepare, for a resource that this test configures
  // nowhere. Naming it in schedule_by makes the scheduler take it into account, and the step is
  // then refused before the first host list entry is read.
  QmResourceReq* licence = new QmResourceReq(string("nolicence"), 1);
  task->addResourceReq(licence);
  schedule_by({"nolicence"});
  LogCapture log(D_NEGOTIATE);
  Accumulator acc(s->get_maximum_nodes());
  EXPECT_EQ(by_hostlist(s, acc), -1);
  EXPECT_EQ(log.count_containing("schedule_by_hostlist:host list index"), 0);
}

// --- Virtual assignment ------------------------------------------------------------------------------

class VirtualAssignTest : public PlacementTest {
 protected:
  // The counters an assignment must leave as they were.
  struct Books {
    int steps, tasks, adapter_use;
    bool operator==(const Books& o) const { return steps == o.steps && tasks == o.tasks && adapter_use == o.adapter_use; }
  };
  // Reads the virtual amounts in space 0, which a placement changes for a time. Tests compare a
  // snapshot from before with one from after; without an adapter its part is 0 on both sides.
  static Books books(cmMachine* m, QmAdapter* adapter) {
    return {m->steps_running.getVirtual(0), m->tasks_running.getVirtual(0),
            adapter != nullptr ? adapter->use_count.getVirtual(0) : 0};
  }
};

TEST_F(VirtualAssignTest, InstancesOfOneAllocationShareOneUsageWithTheirCpusInOrder) {
  cluster_of({"va0"});
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small"), 1);
  cmStep* s = held_step("1.0");
  cmMachine* m = machines_[0];
  const Books before = books(m, nullptr);
  std::vector<CpuUsage*> cpus;
  for (int i = 0; i < 3; ++i) {
    cpus.push_back(new CpuUsage);
    // The test keeps a reference of its own, so the objects outlive the allocation and the step. A
    // count of 1 at the end then shows that the other holders have let go.
    cpus.back()->get_ref(nullptr);
  }
  {
    Accumulator acc(1);
    Machine_Allocation* allocation = new Machine_Allocation;
    allocation->machine = m;
    allocation->num_tasks = 3;
    allocation->addUsages(cpus.data(), cpus.data() + 3, nullptr, nullptr, 3, 0);
    acc.run_list[0].insert_last(allocation);
    acc.incrementTaskCount(3);
    LogCapture log(D_FULLDEBUG | D_LOCKING);
    place([&] {
      hard_->virtual_assign_step(s, &acc, false);
      return 0;
    });
    EXPECT_EQ(log.count_containing("void Hard::virtual_assign_step(cmStep*, Accumulator*, bool): Acquired lock for machine " + full(0)), 1);
  }
  Node* node = nodes_of(s)[0];
  ASSERT_EQ(node->machineCount(), 1);
  NodeMachineUsage* usage = node->machineUsage(m);
  ASSERT_NE(usage, nullptr);
  // Three instances on one machine make one usage with a count of 3, not three usages. It is read
  // after the accumulator has gone, so the usage must hold the CPU entries itself.
  EXPECT_EQ(usage->count, 3);
  std::vector<CpuUsage*> held(usage->cpuUsages().begin(), usage->cpuUsages().end());
  EXPECT_EQ(held, cpus);
  place([&] {
    hard_->virtual_unassign_step(s);
    return 0;
  });
  EXPECT_EQ(node->machineCount(), 0);
  EXPECT_EQ(s->machineCount(), 0);
  EXPECT_TRUE(books(m, nullptr) == before);
  for (CpuUsage* c : cpus) EXPECT_EQ(c->display_ref(), 1);
  for (CpuUsage* c : cpus) c->rel_ref(nullptr);
}

TEST_F(VirtualAssignTest, AdapterUsagesAreComputedForTheInstancesThatFindTheirAllocationEmpty) {
  cluster_of({"vb0"});
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small:adapters=1"), 1);
  cmStep* s = held_step("1.0");
  cmMachine* m = machines_[0];
  UiListCursor reqs = nullptr;
  AdapterReq* requirement = s->adapterReqs().next(reqs);
  // The requirement and the adapter get the same name, so that the machine has an adapter that can
  // serve this step.
  requirement->name = string("vb_en0");
  QmAdapter* adapter = new QmAdapter;
  adapter->set_adapterName(string("vb_en0"));
  m->append_adapter(adapter);
  const Books before = books(m, adapter);
  std::vector<QmAdapterUsage*> carried = {new QmAdapterUsage, new QmAdapterUsage};
  for (QmAdapterUsage* u : carried) u->get_ref(nullptr);
  {
    Accumulator acc(1);
    Machine_Allocation* allocation = new Machine_Allocation;
    allocation->machine = m;
    allocation->num_tasks = 3;
    allocation->addUsages(nullptr, nullptr, carried.data(), carried.data() + 2, 3, 0);
    acc.run_list[0].insert_last(allocation);
    LogCapture log(D_FULLDEBUG | D_NEGOTIATE);
    place([&] {
      hard_->virtual_assign_step(s, &acc, true);
      return 0;
    });
    EXPECT_EQ(log.count_containing("BF PR: virtual_assign_step(" + id("1.0") + ") will re-init adapters by invoking canService()"), 1);
    // Of the three instances two compute their adapters, as they find nothing left in the
    // allocation; the remaining one still found the carried usages there.
    EXPECT_EQ(log.count_containing("BF PR: virtual_assign_adapters(): step " + id("1.0") + " on machine " + full(0)), 2);
    EXPECT_EQ(log.count_containing("Step " + id("1.0") + " has adapter req't; adding adapter, Not Shared 0, US 0"), 2);
  }
  NodeMachineUsage* usage = nodes_of(s)[0]->machineUsage(m);
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->adapterCount(), 2);
  // The comparison comes before the unassign: the assignment itself must already leave the virtual
  // counters as they were, and the unassign below must not lower them a second time.
  EXPECT_TRUE(books(m, adapter) == before) << "the usages' virtual booking was given back";
  place([&] {
    hard_->virtual_unassign_step(s);
    return 0;
  });
  EXPECT_TRUE(books(m, adapter) == before);
  for (QmAdapterUsage* u : carried) u->rel_ref(nullptr);
}

TEST_F(VirtualAssignTest, AParallelStepWithoutRequirementsGetsTheAdapterOfItsInterfaceOnly) {
  cluster_of({"vc0", "vc1"});
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small"), 1);
  cmStep* s = held_step("1.0");
  s->mode = Step::PARALLEL;
  QmAdapter* adapter = new QmAdapter;
  adapter->set_adapterName(string("vc_eth"));
  adapter->set_interfaceName(machines_[1]->name());
  machines_[1]->append_adapter(adapter);
  // The loop index is also the expected count. Machine 0 has no adapter, so nothing is generated;
  // machine 1 has one whose interface name is the machine's own name, so one adapter is added. The
  // unassign at the end of a round empties the node for the next.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Accumulator acc(1);
    Machine_Allocation* allocation = new Machine_Allocation;
    allocation->machine = machines_[static_cast<size_t>(i)];
    acc.run_list[0].insert_last(allocation);
    LogCapture log(D_NEGOTIATE);
    place([&] {
      hard_->virtual_assign_step(s, &acc, false);
      return 0;
    });
    NodeMachineUsage* usage = nodes_of(s)[0]->machineUsage(machines_[static_cast<size_t>(i)]);
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->adapterCount(), i);
    EXPECT_EQ(log.count_containing("Adapter req't generated for step " + id("1.0") +
                                   "; adding adapter, Shared, IP, protocol NOT SPECIFIED, tasks 1"),
              i);
    place([&] {
      hard_->virtual_unassign_step(s);
      return 0;
    });
  }
  EXPECT_EQ(adapter->use_count.getVirtual(0), 0);
}

// An unassign without an earlier assign is logged but must change nothing: the machine counts stay
// at 0 and do not go negative.
TEST_F(VirtualAssignTest, UnassigningAStepNeverAssignedLeavesItWithoutDispatchData) {
  cluster_of({"vd0"});
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small"), 1);
  cmStep* s = held_step("1.0");
  LogCapture log(D_FULLDEBUG);
  place([&] {
    hard_->virtual_unassign_step(s);
    return 0;
  });
  EXPECT_EQ(log.count_containing("BF PR: virtual_unassign_step(" + id("1.0") + ")"), 1);
  EXPECT_EQ(s->totalMachines(), 0);
  EXPECT_EQ(s->machineCount(), 0);
  EXPECT_EQ(s->run_machine_count, 0);
}
