// The start command's placement in-process (cm/StartCommand.h): real cm objects, machines and
// adapters the test builds (the machines of this edition report no switch adapters): the
// validation table, the bookings node by node and their undo, the adapter lists, and the restart
// of a system-preempted step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "Waiting.h"
#include "StepCommandFixture.h"
#include "ClassRec.h"
#include "StartCommand.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/Node.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"
#include "qm/Task.h"
#include "util/ContextList.h"

namespace {

// One node's request: k tasks in each instance, and the least and greatest number of instances.
// {2, 1, 3} therefore takes between 2 * 1 = 2 and 2 * 3 = 6 machine list entries.
struct NodeShape {
  int k, min, max;
};

// The five adapter lists of a request.
struct Lists {
  // The lists run in parallel: index i in each of the five describes the same adapter usage. Left
  // empty, they mean that the request names no adapters.
  Vector<string> devices{0, 5}, protocols{0, 5}, subsystems{0, 5};
  Vector<int> windows{0, 5};
  Vector<unsigned long long> memory{0, 5};
  // count entries of the device, protocol and subsystem (windows 1, 2, ..., memory 100 each).
  void add(int count, const char* device, const char* protocol, const char* subsystem) {
    for (int i = 0; i < count; ++i) {
      devices.insert(string(device));
      protocols.insert(string(protocol));
      subsystems.insert(string(subsystem));
      // The number comes from the list's size before the insertion, so it keeps counting over
      // several add() calls: eight calls with count 1 give windows 1 to 8, whatever devices they
      // name.
      windows.insert(windows.size() + 1);
      memory.insert(100);
    }
  }
};

// Adds four machines, A to D, to the base fixture and calls StartCommand directly. A test shapes a
// step with step_of(), writes the machine list as a string such as "AABB", and hands both to
// verify() for the checks alone or to start() for the whole placement.
class StartCommandTest : public StepCommandTest {
 protected:
  void SetUp() override {
    StepCommandTest::SetUp();
    // A fatal failure in the base SetUp() only returns from that function, so without this test
    // the lines below would go on with a half-built central.
    if (HasFatalFailure()) return;
    central->external_scheduler = 1;
    for (const char* name : {"A", "B", "C", "D"}) {
      auto* machine = new cmMachine();
      // This reference belongs to the fixture and keeps the pointer in machines_ usable for the
      // whole test; TearDown() gives it back.
      machine->get_ref(nullptr);
      machine->init(string(name));
      machine->max_starters = 16;
      // Without this flag check_mach answers API_MACHINE_NOT_AVAILABLE, as the test that clears it
      // on B shows.
      machine->set_flag(cmMachine::ON_SERVERPATH);
      // The machine's IP adapter: its interface carries the machine's name.
      add_adapter(machine, "en0", QM_TYPE_ADAPTER)->set_interfaceName(string(name));
      // The two switch adapters can carry user-space entries; en0 above is a plain adapter, for
      // which a US entry is refused.
      add_adapter(machine, "sw0", QM_TYPE_SWITCH_ADAPTER);
      add_adapter(machine, "sw1", QM_TYPE_SWITCH_ADAPTER);
      machines_.push_back(machine);
    }
  }
  void TearDown() override {
    // The intake goes before the machines its steps were placed on. The base TearDown() resets it
    // again, which does nothing on an empty unique_ptr.
    intake_.reset();
    for (cmMachine* machine : machines_) machine->rel_ref(nullptr);
    StepCommandTest::TearDown();
  }

  // Adapter name and network type get the same text, so a test can use one word, such as "sw9",
  // both in a device list and in an AdapterReq. The adapter is returned for further settings.
  static QmAdapter* add_adapter(cmMachine* machine, const char* name, int kind) {
    auto* adapter = new QmAdapter(kind);
    adapter->set_adapterName(string(name));
    adapter->set_networkType(string(name));
    machine->adapter_list().insert_last(adapter);
    return adapter;
  }
  // The name is turned into an index, 'A' being 0 and 'D' 3. There is no range check, so layouts
  // may hold only these four letters.
  cmMachine* machine(char name) { return machines_[name - 'A']; }

  // An Idle step of ann with the nodes; blocking kind and factor as given (nodes mode by default).
  cmStep* step_of(std::initializer_list<NodeShape> shapes, int blocking_kind = StepVars::BLOCKING_UNSPECIFIED,
                  int factor = 0, int mode = Step::PARALLEL) {
    // Each call takes a new job number, so several steps can live in one test although they are
    // all named "first".
    cmStep* s = intake_->new_step(intake_->new_job(++jobs_, "localhost"), "first", Step::IDLE);
    s->mode = mode;
    s->stepVars()->blocking_kind = blocking_kind;
    s->stepVars()->blocking_factor = factor;
    UiListCursor cursor = nullptr;
    // A new step already has one node with a task. The first shape is written into that node and
    // only later shapes add nodes; otherwise the step would have one node too many.
    Node* first = s->nodes().next(cursor);
    bool reuse = true;
    for (const NodeShape& shape : shapes) {
      Node* node = first;
      if (!reuse) {
        node = new Node;
        node->addTask(new Task);
        s->addNode(node);
      }
      reuse = false;
      UiListCursor task_cursor = nullptr;
      node->tasks().next(task_cursor)->num_tasks = shape.k;
      node->min_instances = shape.min;
      node->max_instances = shape.max;
    }
    // The step is entered only when its mode, blocking and nodes are complete.
    intake_->enter(s);
    for (cmMachine* m : machines_) {
      // Sixteen initiators leave room for what the tests book. The value is written anew on all
      // four machines at each call, so a test that wants a full class must lower it after its last
      // step_of().
      RunClassRec* record = m->get_runclass(s->class_rec);
      record->max = 16;
    }
    return s;
  }

  // One entry per character, repeats kept, because the start reads one entry per task: "AAB" gives
  // A, A, B. An empty string gives the empty list the restart test passes.
  Vector<cmMachine*> entries(const std::string& layout) {
    Vector<cmMachine*> list(0, 5);
    for (char c : layout) list.insert(machine(c));
    return list;
  }
  static Vector<string> texts(std::initializer_list<const char*> values) {
    Vector<string> list(0, 5);
    for (const char* v : values) list.insert(string(v));
    return list;
  }


  // The command's start under the locks do_command holds.
  int start(cmStep* s, const std::string& layout, Lists lists = Lists()) {
    // The stream has no data behind it. The request's values reach the command as arguments below,
    // not by decoding.
    datum buffer{nullptr, 0};
    QmStream stream(&buffer, NetStream::ENCODE);
    StartCommand command(stream, nullptr);
    Vector<cmMachine*> list = entries(layout);
    // The queues are locked before the step, and the guards let go in reverse order on return, so
    // the caller's assertions and its next start() run without these locks.
    UpdateQueuesGuard queues("test");
    StepLockGuard lock(s, StepLockGuard::WRITE, "test");
    return command.start_step_ext(s, &list, lists.devices, lists.protocols, lists.subsystems, lists.windows,
                                  lists.memory);
  }
  // Runs only the validation. It takes no locks and passes neither windows nor memory, so no row
  // of the table can be refused because of those two lists.
  int verify(cmStep* s, const std::string& layout, Lists lists = Lists()) {
    datum buffer{nullptr, 0};
    QmStream stream(&buffer, NetStream::ENCODE);
    StartCommand command(stream, nullptr);
    Vector<cmMachine*> list = entries(layout);
    return command.verifyUsage(s, &list, lists.devices, lists.protocols, lists.subsystems);
  }
  // The initiators of the step's class in use on the machine. The step matters only for its class,
  // so bookings of other steps of that class are counted too.
  int count_of_class(cmStep* s, char name) { return machine(name)->get_runclass(s->class_rec)->count.amount; }

  // Kept in the order A to D, which machine() relies on for its index; one reference is held for
  // each.
  std::vector<cmMachine*> machines_;
};

TEST_F(StartCommandTest, ValidationTable) {
  using SC = StartCommand;
  // Shorter names for the three distributions: by nodes, packing, and blocks of a fixed factor.
  const int kNodes = StepVars::BLOCKING_UNSPECIFIED, kPack = StepVars::BLOCKING_UNLIMITED,
            kBlock = StepVars::BLOCKING_FACTOR;
  // The device, protocol and subsystem lists of a case.
  auto lists_of = [](std::initializer_list<const char*> devices, std::initializer_list<const char*> protocols,
                     std::initializer_list<const char*> subsystems) {
    // Windows and memory stay empty here, since verify() does not pass them on.
    Lists lists;
    lists.devices = texts(devices);
    lists.protocols = texts(protocols);
    lists.subsystems = texts(subsystems);
    return lists;
  };
  // Four entries over the two tasks of "AB" make two windows per task. Task 0 has MPI and DEXI,
  // task 1 has MPI and MPI: window 0 agrees and window 1 does not.
  Lists windows_differ = lists_of({"sw0", "sw1", "sw0", "sw1"}, {"MPI", "DEXI", "MPI", "MPI"}, {"US", "US", "US", "US"});
  // One entry per task, the same protocol in both, but US for the first task and IP for the
  // second.
  Lists both_subsystems = lists_of({"sw0", "sw0"}, {"MPI", "MPI"}, {"US", "IP"});
  // Both tasks have MPI_DEXI in window 0 and PVM in window 1, so the window comparison finds no
  // difference and the refusal must come from the combination.
  Lists dexi_and_pvm =
      lists_of({"sw0", "sw1", "sw0", "sw1"}, {"MPI_DEXI", "PVM", "MPI_DEXI", "PVM"}, {"US", "US", "US", "US"});
  // The subsystem is a valid one, which leaves the protocol as the only reason to refuse; the next
  // list turns this round.
  Lists unknown_protocol = lists_of({"sw0", "sw0"}, {"QMILL_NET", "QMILL_NET"}, {"US", "US"});
  Lists bad_subsystem = lists_of({"sw0", "sw0"}, {"MPI", "MPI"}, {"XX", "XX"});
  Lists no_devices = lists_of({}, {"MPI", "MPI"}, {"US", "US"});
  // SetUp() gives the machines en0, sw0 and sw1 only, so sw7 is found on none of them.
  Lists missing_device = lists_of({"sw7", "sw7"}, {"MPI", "MPI"}, {"US", "US"});

  // A row is a one-node step, a layout and the answer. With {2, 1, 3}, "A" is below 2 tasks and
  // "AABBCCD" above 6, while "AABBAA" has a good length but returns to A after B. With {2, 2, 2},
  // "AAAA" has its 4 tasks but one machine for two instances. With blocks of 4, "AAAABB" is a full
  // block and a remainder of 2, but "AAABBB" changes machine inside the first block.
  struct Case {
    const char* name;
    NodeShape shape;
    int blocking_kind, factor;
    const char* layout;
    Lists* lists;
    int expected;
    // Text that must be logged exactly once; nullptr means that only the return code is compared.
    const char* line;
  } cases[] = {
      {"too few", {2, 1, 3}, kNodes, 0, "A", nullptr, SC::API_BAD_MACHINE_LIST,
       "Min tasks=2, Machine List Size=1, Max tasks=6"},
      {"too many", {2, 1, 3}, kNodes, 0, "AABBCCD", nullptr, SC::API_BAD_MACHINE_LIST, "Machine List Size=7"},
      {"out of order", {2, 1, 3}, kNodes, 0, "AABBAA", nullptr, SC::API_OUT_OF_ORDER, "Out of order node A (follows B)"},
      {"one machine for two instances", {2, 2, 2}, kNodes, 0, "AAAA", nullptr, SC::API_BAD_MACHINE_LIST,
       "Min node instances=2, Node list size=1, Max node instances=2"},
      {"second instance on the same machine", {2, 1, 2}, kNodes, 0, "AAAA", nullptr, SC::API_BAD_MACHINE_LIST,
       "Machine A assigned to node after  A"},
      {"instance split", {2, 1, 2}, kNodes, 0, "AB", nullptr, SC::API_BAD_MACHINE_LIST,
       "Found Machine B instead of 2 occurances of A"},
      {"list ends inside an instance", {2, 1, 2}, kNodes, 0, "AAB", nullptr, SC::API_BAD_MACHINE_LIST, nullptr},
      {"short last block", {2, 1, 3}, kBlock, 4, "AAAABB", nullptr, SC::API_OK, "Returning API_OK"},
      {"block split", {2, 1, 3}, kBlock, 4, "AAABBB", nullptr, SC::API_BAD_MACHINE_LIST,
       "Found Machine B instead of 4 occurances of A"},
      {"packing takes any layout", {1, 1, 4}, kPack, 0, "ABAB", nullptr, SC::API_OK, "Returning API_OK"},
      {"window protocols differ", {1, 1, 2}, kPack, 0, "AB", &windows_differ, SC::API_WINDOW_PROTOCOL,
       "Window 1 on task 1 has protocol MPI but previous tasks had protocol DEXI."},
      {"US and IP", {1, 1, 2}, kPack, 0, "AB", &both_subsystems, SC::API_PROTOCOL_SUBSYSTEMS,
       "The protocol for MPI communication is specified as both IP and User"},
      {"MPI_DEXI with PVM", {1, 1, 2}, kPack, 0, "AB", &dexi_and_pvm, SC::API_PROTOCOL_COMBINATION,
       "MPI_DEXI cannot be specified with any other protocol"},
      {"unknown protocol", {1, 1, 2}, kPack, 0, "AB", &unknown_protocol, SC::API_BAD_PROTOCOL, nullptr},
      {"subsystem XX", {1, 1, 2}, kPack, 0, "AB", &bad_subsystem, SC::API_BAD_SUBSYSTEM, "XX is an unrecognized protocol"},
      {"protocols without devices", {1, 1, 2}, kPack, 0, "AB", &no_devices, SC::API_BAD_ADAPTER_COUNT, nullptr},
      {"device not on the machine", {1, 1, 2}, kNodes, 0, "AB", &missing_device, SC::API_BAD_ADAPTER,
       "Adapter sw7 could not be found for machine A"},
  };
  for (const Case& c : cases) {
    cmStep* s = step_of({c.shape}, c.blocking_kind, c.factor);
    // A new capture for each row, so the count below is not raised by an earlier row that logs the
    // same text.
    LogCapture capture(D_ALWAYS | D_FULLDEBUG);
    EXPECT_EQ(verify(s, c.layout, c.lists != nullptr ? *c.lists : Lists()), c.expected) << c.name;
    if (c.line != nullptr) {
      EXPECT_EQ(capture.count_containing(c.line), 1) << c.name;
    }
  }
}

// check_mach: a node requirement false on the machine refuses it unless the step names hosts;
// an unavailable machine and a full run class refuse it too. mach_compare_qsort sorts by name.
TEST_F(StartCommandTest, TheMachineTestAndTheNameOrder) {
  cmStep* s = step_of({{1, 1, 1}});
  UiListCursor cursor = nullptr;
  s->nodes().next(cursor)->requirements = "(Memory > 999999999)";
  datum buffer{nullptr, 0};
  QmStream stream(&buffer, NetStream::ENCODE);
  StartCommand command(stream, nullptr);
  // check_mach appends a machine here only when it accepts it, so the size tells refusals from
  // acceptances.
  Vector<cmMachine*> tested(0, 5);
  auto check = [&](char name) {
    // The locks are taken in the order queues, step, machine, and are released when the lambda
    // returns.
    UpdateQueuesGuard queues("test");
    StepLockGuard lock(s, StepLockGuard::WRITE, "test");
    MachineLockGuard machine_lock(machine(name), "test");
    return command.check_mach(s, machine(name), &tested);
  };
  LogCapture capture(D_ALWAYS);
  EXPECT_EQ(check('A'), StartCommand::API_REQ_NOT_MET);
  EXPECT_EQ(capture.count_containing("Requirements not met on machine A."), 1);
  EXPECT_EQ(tested.size(), 0);
  // The requirement stays false; only the host list has changed. It remains filled for B and C
  // below, so their refusals come from the flag and the run class instead.
  s->host_list.insert(string("A"));
  EXPECT_EQ(check('A'), StartCommand::API_OK);
  ASSERT_EQ(tested.size(), 1);
  EXPECT_EQ(tested[0], machine('A'));

  machine('B')->clear_flag(cmMachine::ON_SERVERPATH);
  EXPECT_EQ(check('B'), StartCommand::API_MACHINE_NOT_AVAILABLE);
  EXPECT_EQ(capture.count_containing("Machine B not available."), 1);
  machine('C')->get_runclass(s->class_rec)->max = 0;
  EXPECT_EQ(check('C'), StartCommand::API_NO_INITIATOR);
  EXPECT_EQ(capture.count_containing("Initiator for class small not available on machine C."), 1);
  // Still only A: the refusals of B and C added nothing.
  EXPECT_EQ(tested.size(), 1);

  cmMachine* order[] = {machine('D'), machine('B'), machine('C'), machine('A')};
  // The array holds pointers, so qsort moves these and not the machines, and the comparator
  // receives the addresses of two array elements.
  qsort(order, 4, sizeof order[0], StartCommand::mach_compare_qsort);
  EXPECT_EQ(std::string(order[0]->name().chars()) + order[1]->name().chars() + order[2]->name().chars() +
                order[3]->name().chars(),
            "ABCD");
}

// Two nodes of two instances of two tasks over eight entries: each instance's first entry is
// booked with k = 2; the machines run the step's tasks and the step is started.
TEST_F(StartCommandTest, EachInstanceIsBookedOnceWithItsTasks) {
  // Two nodes of at most 2 * 2 = 4 tasks fill the eight entries exactly, so the first node must
  // take A and B and the second C and D.
  cmStep* s = step_of({{2, 1, 2}, {2, 1, 2}});
  LogCapture capture(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
  ASSERT_EQ(start(s, "AABBCCDD"), StartCommand::API_OK);
  // The indexes where an instance begins, two entries apart because k is 2.
  for (int m : {0, 2, 4, 6}) {
    EXPECT_EQ(capture.count_containing("mach_list[" + std::to_string(m) + "] = "), 1) << m;
  }
  // Entry 1 is the second task of A's instance. Booking it as well would count A's tasks twice, 4
  // instead of 2.
  EXPECT_EQ(capture.count_containing("mach_list[1] = "), 0);
  for (char name : {'A', 'B', 'C', 'D'}) {
    EXPECT_EQ(count_of_class(s, name), 2) << name;
    EXPECT_EQ(machine(name)->tasks_running.amount, 2) << name;
    EXPECT_EQ(machine(name)->steps_running.amount, 1) << name;
  }
  EXPECT_EQ(s->state, Step::PENDING);
  EXPECT_EQ(s->run_machine_count, 4);
  EXPECT_EQ(s->first_machine, machine('A'));
  // A parallel step without adapter requirements gets an IP usage on each machine.
  UiListCursor cursor = nullptr;
  Node* first = s->nodes().next(cursor);
  // Asked of the first node, which holds A; C and D would be found on the second.
  EXPECT_EQ(first->machineUsage(machine('A'))->adapterCount(), 1);
  EXPECT_EQ(capture.count_containing("Started step " + id(s)), 1);
}

// The second node's adapter check fails: both nodes' bookings are taken back, and nothing this
// request recorded stays on the step, so a later start finds no stale machines.
TEST_F(StartCommandTest, AFailingNodeUndoesEveryBookingAndRecord) {
  cmStep* s = step_of({{2, 1, 2}, {2, 1, 2}});
  // Only A and B have the adapter the step asks for.
  s->addAdapterReq(new AdapterReq(string("sw9"), string("MPI"), AdapterReq::IP, AdapterReq::SHARED, 1, 0));
  // With sw9 on A and B the first node passes its adapter check and is booked, so the failure on
  // the second node leaves real bookings to undo.
  add_adapter(machine('A'), "sw9", QM_TYPE_SWITCH_ADAPTER);
  add_adapter(machine('B'), "sw9", QM_TYPE_SWITCH_ADAPTER);
  LogCapture capture(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
  EXPECT_EQ(start(s, "AABBCCDD"), StartCommand::API_REQ_NOT_MET);
  EXPECT_EQ(capture.count_containing("Adapter check returns API_REQ_NOT_MET"), 1);
  EXPECT_EQ(capture.count_containing("Cannot start step " + id(s) + ".  rc = -12"), 1);
  // A and B show that the first node's bookings were undone, C and D that the failing node left
  // none of its own.
  for (char name : {'A', 'B', 'C', 'D'}) {
    EXPECT_EQ(count_of_class(s, name), 0) << name;
    EXPECT_EQ(machine(name)->tasks_running.amount, 0) << name;
    EXPECT_EQ(machine(name)->steps_running.amount, 0) << name;
    // The assignment mark must go too, not only the counters.
    EXPECT_FALSE(machine(name)->has_flag(cmMachine::STEP_ASSIGNED)) << name;
  }
  UiListCursor cursor = nullptr;
  // next() returns null after the last node, which ends the walk. The nodes and the step keep
  // separate machine lists, so both are looked at.
  for (Node* node = s->nodes().next(cursor); node != nullptr; node = s->nodes().next(cursor)) {
    EXPECT_EQ(node->machineCount(), 0);
  }
  EXPECT_EQ(s->machineCount(), 0);
  EXPECT_EQ(s->run_machine_count, 0);
  EXPECT_EQ(s->state, Step::IDLE);
}

// A user-space requirement of service class High is Average while the machines are assigned and
// High again afterwards.
TEST_F(StartCommandTest, AHighUserSpaceRequirementIsAverageDuringTheAssignment) {
  cmStep* s = step_of({{1, 1, 1}});
  // The pointer is kept after the step receives the requirement, so that its level can be read
  // again once the start is over.
  auto* requirement = new AdapterReq(string("sw0"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 0);
  requirement->comm_level = AdapterReq::HIGH;
  s->addAdapterReq(requirement);
  LogCapture capture(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
  ASSERT_EQ(start(s, "A"), StartCommand::API_OK);
  EXPECT_EQ(capture.count_containing("Service Class = High"), 1);
  EXPECT_EQ(capture.count_containing("One or more network statements was changed to AVERAGE"), 1);
  EXPECT_EQ(capture.count_containing("COMM_LEVEL of network statements in " + id(s) +
                                     " was forced to AVERAGE because external scheduler is active"),
            1);
  // The change to Average is visible only in the log lines above; the requirement itself must show
  // its old level again.
  EXPECT_EQ(requirement->comm_level, AdapterReq::HIGH);
  UiListCursor cursor = nullptr;
  Node* node = s->nodes().next(cursor);
  EXPECT_EQ(node->machineUsage(machine('A'))->adapterCount(), 1);
}

// Adapter lists with two usages per task and two tasks per instance: four entries per machine,
// instance numbers 0, 1, 0, 1; the adapter refusals of the lists.
TEST_F(StartCommandTest, AdapterListsAreRecordedAsNamed) {
  cmStep* s = step_of({{2, 1, 2}});
  Lists lists;
  // Four tasks with two usages each need eight entries: sw0 then sw1 for each task. Entries 0 to 3
  // belong to A's two tasks and 4 to 7 to B's.
  for (int i = 0; i < 4; ++i) {
    lists.add(1, "sw0", "MPI", "US");
    lists.add(1, "sw1", "MPI", "US");
  }
  ASSERT_EQ(start(s, "AABB", lists), StartCommand::API_OK);
  UiListCursor cursor = nullptr;
  Node* node = s->nodes().next(cursor);
  for (char name : {'A', 'B'}) {
    NodeMachineUsage* usage = node->machineUsage(machine(name));
    ASSERT_NE(usage, nullptr);
    std::vector<int> numbers;
    UiListCursor used_cursor = nullptr;
    for (auto* used = usage->adapters().next(used_cursor); used != nullptr; used = usage->adapters().next(used_cursor)) {
      // The number counts usages within a task and starts again with the next one, hence 0, 1 and
      // again 0, 1 for a machine with two tasks.
      numbers.push_back(used->attribute->instance_number);
      EXPECT_EQ(used->attribute->ip, 0);
      // The entry's window number is recorded in both fields.
      EXPECT_EQ(used->attribute->window, used->attribute->window2);
      EXPECT_EQ(used->attribute->memory, 100);
    }
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 0, 1})) << name;
  }

  // A user-space entry on a plain adapter; an adapter manager; lists of unequal length.
  add_adapter(machine('C'), "mgr0", QM_TYPE_AGGREGATE_ADAPTER);
  struct Case {
    const char* device;
    const char* subsystem;
    bool shorter;
    int expected;
    const char* line;
  } cases[] = {
      {"en0", "US", false, StartCommand::API_BAD_SUBSYSTEM, "Non-switch adapter requested"},
      {"mgr0", "IP", false, StartCommand::API_BAD_ADAPTER, "Adapter mgr0 on machine C is not a physical adapter."},
      {"sw0", "US", true, StartCommand::API_BAD_ADAPTER_COUNT, "adapter lists of unequal length"},
  };
  for (const Case& c : cases) {
    // A new step for each row, all of them on C, the only machine with mgr0.
    cmStep* other = step_of({{1, 1, 1}});
    Lists one;
    one.add(1, c.device, "MPI", c.subsystem);
    // Emptying one list leaves 0 windows beside 1 device, which is enough to make the lengths
    // differ.
    if (c.shorter) one.windows = Vector<int>(0, 5);
    LogCapture capture(D_ALWAYS | D_FULLDEBUG);
    EXPECT_EQ(start(other, "C", one), c.expected) << c.device;
    EXPECT_EQ(capture.count_containing(c.line), 1) << c.device;
    // The refusal must leave no initiator booked; the checks after it ask the same of the step's
    // state and its node.
    EXPECT_EQ(count_of_class(other, 'C'), 0) << c.device;
    EXPECT_EQ(other->state, Step::IDLE);
    UiListCursor node_cursor = nullptr;
    EXPECT_EQ(other->nodes().next(node_cursor)->machineCount(), 0) << c.device;
  }
}

// A system-preempted step goes back to its machines with p initiators each: k under distribution
// by nodes, the machine's instance count under packing. A refused restart leaves it Preempted on
// its queue.
TEST_F(StartCommandTest, ARestartBooksTheProcessorsOfItsDistribution) {
  // The first row expects p = k = 4 from one instance of four tasks; the second expects 3 from
  // three instances of one task each, all on the same machine.
  struct Case {
    int blocking_kind, k, instances, expected;
  } cases[] = {
      {StepVars::BLOCKING_UNSPECIFIED, 4, 1, 4},
      {StepVars::BLOCKING_UNLIMITED, 1, 3, 3},
  };
  for (const Case& c : cases) {
    cmStep* s = intake_->new_step(intake_->new_job(++jobs_, "localhost"), "first", Step::PREEMPTED, c.k);
    s->stepVars()->blocking_kind = c.blocking_kind;
    // A preempting step's id makes this a system-preempted step. The last step of this test has
    // none and is not found on that queue.
    s->preempting_step_id = "other.1.0";
    UiListCursor cursor = nullptr;
    Node* node = s->nodes().next(cursor);
    node->max_instances = c.instances;
    // The node lists D once per instance, the step lists it once in all. Under packing the
    // instance count comes from the node's entries.
    for (int i = 0; i < c.instances; ++i) node->addMachine(machine('D'));
    s->addMachine(machine('D'));
    StepIntake::dispatched_now(s);
    intake_->enter(s);
    machine('D')->get_runclass(s->class_rec)->max = 16;
    // The first row's step keeps its initiators after its restart, so the second row does not
    // start from zero and only differences can be compared.
    const int before = count_of_class(s, 'D');
    const int tasks_before = machine('D')->tasks_running.amount;
    // 4 * 1 = 4 in the first row and 1 * 3 = 3 in the second. No earlier value is subtracted
    // because a restart brings this counter back to 0.
    EXPECT_EQ(machine('D')->preempted_initiators, c.k * c.instances);
    LogCapture capture(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
    // A restart goes to the machines already recorded on the step, so the machine list is empty.
    ASSERT_EQ(start(s, ""), StartCommand::API_OK);
    EXPECT_EQ(capture.count_containing("No adapter resources need to be assigned."), 1);
    EXPECT_EQ(capture.count_containing("Preempted(cur)->Resume Pending(new)"), 1);
    EXPECT_EQ(count_of_class(s, 'D') - before, c.expected);
    EXPECT_EQ(machine('D')->tasks_running.amount - tasks_before, c.expected);
    EXPECT_EQ(machine('D')->preempted_initiators, 0);
    EXPECT_EQ(s->state, Step::RESUME_PENDING);
    EXPECT_EQ(s->preempting_step_id, string(""));
    // The recorded orders add up over the rows, so row 0 waits for one code 96 and row 1 for two.
    // The index comes from the distance between c and the start of the array, which works because
    // c is a reference.
    const int resumes = static_cast<int>(&c - cases) + 1;
    // The order reaches the peer some time after start() has returned, so it is polled for.
    EXPECT_TRUE(eventually([&] { return recorded("code 96") >= resumes; }));
  }

  // The machine's adapters no longer serve the step: -12 before anything changed.
  cmStep* refused = intake_->new_step(intake_->new_job(++jobs_, "localhost"), "first", Step::PREEMPTED, 2);
  refused->preempting_step_id = "other.1.0";
  // No machine has sw9 in this test, so the adapter check on B must fail.
  refused->addAdapterReq(new AdapterReq(string("sw9"), string("MPI"), AdapterReq::IP, AdapterReq::SHARED, 1, 0));
  StepIntake::place_on(refused, machine('B'));
  StepIntake::dispatched_now(refused);
  intake_->enter(refused);
  machine('B')->get_runclass(refused->class_rec)->max = 16;
  EXPECT_EQ(machine('B')->preempted_initiators, 2);
  EXPECT_EQ(start(refused, ""), StartCommand::API_REQ_NOT_MET);
  // The two initiators still count as preempted, so the refusal came before the counters were
  // moved.
  EXPECT_EQ(machine('B')->preempted_initiators, 2);
  EXPECT_EQ(refused->state, Step::PREEMPTED);
  {
    // The block ends both locks before the next start() takes its own.
    UpdateQueuesGuard queues("test");
    StepLockGuard lock(refused, StepLockGuard::WRITE, "test");
    // A return of 1 shows that the step was on the queue. This takes it off, so it is put back on
    // the next line.
    EXPECT_EQ(central->dequeue_systempreempted(refused), 1) << "still on the system-preempted queue";
    central->enqueue_systempreempted(refused);
  }

  // A user-preempted step: -5, nothing changed.
  cmStep* s = intake_->new_step(intake_->new_job(++jobs_, "localhost"), "first", Step::PREEMPTED, 2);
  StepIntake::place_on(s, machine('C'));
  StepIntake::dispatched_now(s);
  intake_->enter(s);
  // Read after the step was entered, so the comparison below covers only what the start did.
  const int preempted = machine('C')->preempted_initiators;
  LogCapture capture(D_ALWAYS);
  EXPECT_EQ(start(s, ""), StartCommand::API_STEP_NOT_FOUND);
  EXPECT_EQ(capture.count_containing(" could not find step " + id(s) + " on system preempted steps queue."), 1);
  EXPECT_EQ(machine('C')->preempted_initiators, preempted);
  EXPECT_EQ(s->state, Step::PREEMPTED);
}

}  // namespace
