// libqmobsim.so loaded through the library's loader and called through its table, against a
// state directory made and changed by qmobsim: the fields of every handle kind, a partition's
// life through the C calls alone, faults, the say lines, and readers on four threads while
// another process changes the state. Every text handed out is freed (the sanitizer's leak check
// holds the tests to it).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "MungeFixture.h"
#include "ObsimWorld.h"
#include "qm/ObManager.h"

namespace {

using OB = ObManager;

// A world on torus-2x2x2 with the library loaded and QM_OBSIM_STATE naming its directory.
class BridgeWorld : public ObsimWorld {
 public:
  // The directory is made first, then named in the environment, then the library is loaded. setenv
  // overwrites, so each test's library calls go to its own world. EXPECT is used because ASSERT
  // cannot be used in a constructor.
  BridgeWorld() {
    init(fixture("torus-2x2x2"));
    setenv("QM_OBSIM_STATE", dir().c_str(), 1);
    EXPECT_EQ(OB::loadLibrary(QM_OBSIM_LIBRARY), 0);
  }
  // The environment and the say stream belong to the whole process and would outlast this world,
  // so both are reset before the base class is destroyed.
  ~BridgeWorld() {
    OB::setSayMessageParams(nullptr, 0);
    unsetenv("QM_OBSIM_STATE");
  }
  // Read by a separate qmobsim process, so a line found here was written to the directory by the
  // library and not just kept in memory.
  std::string journal() const { return run({"journal"}).out; }
};

// A text field, freed after the read; "<rc N>" when the read fails.
std::string text_of(void* handle, int field) {
  // The library hands out text allocated with malloc and the caller owns it, hence free() after
  // the copy. On a failed read there is nothing to free.
  char* text = nullptr;
  // The code is returned as text so that an expected failure is compared like a value, as in "<rc
  // 2>" for a freed handle.
  int rc = OB::rm_get_data(handle, static_cast<rm_specification_t>(field), &text);
  if (rc != 0) return "<rc " + std::to_string(rc) + ">";
  std::string value = text;
  free(text);
  return value;
}

// For reads that must succeed. A failure is reported with its field number, and -99 then makes the
// caller's comparison fail too, where an unset int could match by chance.
int int_of(void* handle, int field) {
  int value = -99;
  EXPECT_EQ(OB::rm_get_data(handle, static_cast<rm_specification_t>(field), &value), 0) << field;
  return value;
}

// The type of handle is the caller's claim; the library receives just an address and a field
// number. The result is null when the read fails.
template <class Handle>
Handle* handle_of(void* parent, int field) {
  Handle* child = nullptr;
  EXPECT_EQ(OB::rm_get_data(parent, static_cast<rm_specification_t>(field), &child), 0) << field;
  return child;
}

// The handles of a first/next pair, walked until the end.
std::vector<void*> walk(void* parent, int first) {
  std::vector<void*> children;
  void* child = nullptr;
  // Relies on each next field having the number after its first field. The library keeps the
  // position of the walk, so two walks of the same children on one parent must not overlap. Any
  // code but 0 ends the loop, so a first read that fails gives an empty list.
  for (int field = first; OB::rm_get_data(parent, static_cast<rm_specification_t>(field), &child) == 0;
       field = first + 1)
    children.push_back(child);
  return children;
}

// Reads one handle of each kind through a table of fields, then checks walking and freeing. The
// handles from the fetch of the machine stay usable until rm_free_OBX, so that part comes last.
TEST(ObSimBridgeFields, EveryKindAnswersItsFieldsAndRefusesOthers) {
  BridgeWorld world;
  rm_OBX_t* machine = nullptr;
  // Without a machine handle nothing below has a meaning, so the test stops here.
  ASSERT_EQ(OB::rm_get_OBX(&machine), 0);
  rm_BP_t* bp = handle_of<rm_BP_t>(machine, RM_MACHINE_FIRST_BP);
  rm_switch_t* sw = handle_of<rm_switch_t>(machine, RM_MACHINE_FIRST_SWITCH);
  rm_wire_t* wire = handle_of<rm_wire_t>(machine, RM_MACHINE_FIRST_WIRE);
  rm_port_t* port = handle_of<rm_port_t>(wire, RM_WIRE_FROM_PORT);
  rm_nodecard_list_t* cards = nullptr;
  ASSERT_EQ(OB::rm_get_nodecards("R000", &cards), 0);
  rm_nodecard_t* card = handle_of<rm_nodecard_t>(cards, RM_NODECARD_LIST_FIRST);

  // Tells how a row is read and compared: the out value must have the type the field writes, an
  // int, a text, a location or a single byte. kCode rows expect a refusal.
  enum Form { kInt, kText, kLocation, kByte, kCode };
  // `number`, `text` and `location` are alternatives chosen by `form`; the ones a row does not use
  // are filled with neutral values and not looked at.
  struct Row {
    const char* what;
    void* handle;
    int field;
    Form form;
    int number;  // an int or byte, or the code of kCode
    const char* text;
    rm_location_t location;
  } rows[] = {
      {"machine bp size", machine, RM_MACHINE_BP_SIZE, kLocation, 0, "", {8, 8, 8}},
      {"machine size", machine, RM_MACHINE_SIZE, kLocation, 0, "", {2, 2, 2}},
      {"machine bp count", machine, RM_MACHINE_BP_COUNT, kInt, 8, "", {}},
      {"machine switch count", machine, RM_MACHINE_SWITCH_COUNT, kInt, 24, "", {}},
      {"machine wire count", machine, RM_MACHINE_WIRE_COUNT, kInt, 72, "", {}},
      {"bp id", bp, RM_BP_ID, kText, 0, "R000", {}},
      {"bp location", bp, RM_BP_LOCATION, kLocation, 0, "", {0, 0, 0}},
      {"bp sdb", bp, RM_BP_SDB, kByte, 0, "", {}},
      {"bp partition", bp, RM_BP_PART_ID, kText, 0, "", {}},
      {"node card id", card, RM_NODECARD_ID, kText, 0, "R000-N00", {}},
      {"node card quarter", card, RM_NODECARD_QUARTER, kInt, 0, "", {}},
      {"node card io nodes", card, RM_NODECARD_IO_NODES, kInt, 1, "", {}},
      {"switch id", sw, RM_SWITCH_ID, kText, 0, "X_R000", {}},
      {"switch bp", sw, RM_SWITCH_BP_ID, kText, 0, "R000", {}},
      {"switch dimension", sw, RM_SWITCH_DIMENSION, kInt, 0, "", {}},
      {"switch connections", sw, RM_SWITCH_CONNECTION_COUNT, kInt, 0, "", {}},
      {"wire id", wire, RM_WIRE_ID, kText, 0, "R000:0-X_R000:0", {}},
      {"port component", port, RM_PORT_COMPONENT_ID, kText, 0, "R000", {}},
      {"port id", port, RM_PORT_ID, kInt, 0, "", {}},
      {"a base partition's field on the machine", machine, RM_BP_ID, kCode, 2, "", {}},
      {"a switch's field on a base partition", bp, RM_SWITCH_ID, kCode, 2, "", {}},
      {"a field no handle has", wire, 99, kCode, 2, "", {}},
      {"a null handle", nullptr, RM_BP_ID, kCode, 2, "", {}},
      {"a pointer that is no handle", &rows, RM_BP_ID, kCode, 2, "", {}},
      {"setting a snapshot", bp, RM_BP_ID, kCode, 2, "", {}},
  };
  // One table over handles of several kinds; SCOPED_TRACE adds the row's words to a failure, since
  // the line number is the same for every row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    switch (row.form) {
      case kInt: EXPECT_EQ(int_of(row.handle, row.field), row.number); break;
      case kText: EXPECT_EQ(text_of(row.handle, row.field), row.text); break;
      case kByte: {
        // Starts at a value no row expects, so a read that returned 0 without writing would be
        // noticed. The byte fields need a char, as an int would leave the other bytes unset.
        char byte = 9;
        ASSERT_EQ(OB::rm_get_data(row.handle, static_cast<rm_specification_t>(row.field), &byte), 0);
        EXPECT_EQ(byte, row.number);
        break;
      }
      case kLocation: {
        // Starts at -1 because {0, 0, 0} is an expected location and must come from the library.
        rm_location_t got{-1, -1, -1};
        ASSERT_EQ(OB::rm_get_data(row.handle, static_cast<rm_specification_t>(row.field), &got), 0);
        EXPECT_EQ(got.x, row.location.x);
        EXPECT_EQ(got.y, row.location.y);
        EXPECT_EQ(got.z, row.location.z);
        break;
      }
      case kCode: {
        int out = -7;
        // The row's own words choose rm_set_data, so the text in the table and the one compared
        // here must stay alike. This row checks that a snapshot cannot be written.
        int rc = std::string(row.what) == "setting a snapshot"
                     ? OB::rm_set_data(row.handle, static_cast<rm_specification_t>(row.field), (void*)"R999")
                     : OB::rm_get_data(row.handle, static_cast<rm_specification_t>(row.field), &out);
        EXPECT_EQ(rc, row.number);
        // A refused read must leave the out value alone; -7 is neither a code nor a value in the
        // table.
        EXPECT_EQ(out, -7);
        break;
      }
    }
  }

  // First/next over the base partitions: each once in control-system order, then 1 with the out
  // value untouched; first starts over.
  std::vector<std::string> ids;
  // walk() has gone to the end before the ids are read, which is the position that the NEXT read
  // below needs in order to answer 1.
  for (void* each : walk(machine, RM_MACHINE_FIRST_BP)) ids.push_back(text_of(each, RM_BP_ID));
  EXPECT_EQ(ids, (std::vector<std::string>{"R000", "R100", "R010", "R110", "R001", "R101", "R011", "R111"}));
  // Given a known handle first, so that an overwrite at the end of the list would show.
  rm_BP_t* untouched = bp;
  EXPECT_EQ(OB::rm_get_data(machine, RM_MACHINE_NEXT_BP, &untouched), 1);
  EXPECT_EQ(untouched, bp);
  // The same address comes back, so a handle taken earlier stays good when the walk starts over.
  EXPECT_EQ(handle_of<rm_BP_t>(machine, RM_MACHINE_FIRST_BP), bp);
  EXPECT_EQ(walk(machine, RM_MACHINE_FIRST_SWITCH).size(), 24u);
  EXPECT_EQ(walk(machine, RM_MACHINE_FIRST_WIRE).size(), 72u);
  // The fixture's base partitions have 16 node cards, R000-N00 to R000-N15.
  EXPECT_EQ(walk(cards, RM_NODECARD_LIST_FIRST).size(), 16u);

  // A child is no top-level handle; after the free neither the snapshot nor its children answer.
  EXPECT_EQ(OB::rm_free_OBX(reinterpret_cast<rm_OBX_t*>(bp)), 2);
  // rm_free_BP is for handles from rm_new_BP; one inside a snapshot goes with its snapshot.
  EXPECT_EQ(OB::rm_free_BP(bp), 2);
  EXPECT_EQ(OB::rm_free_nodecard_list(cards), 0);
  EXPECT_EQ(OB::rm_free_OBX(machine), 0);
  // Uses the handle after its snapshot was freed on purpose: the answer must be code 2, and a
  // second free of the machine gets the same.
  EXPECT_EQ(text_of(bp, RM_BP_ID), "<rc 2>");
  EXPECT_EQ(OB::rm_free_OBX(machine), 2);
  // An unknown base partition answers 1, not found, in contrast to 2 for a handle or field that
  // does not fit.
  EXPECT_EQ(OB::rm_get_nodecards("R999", &cards), 1);
}

TEST(ObSimBridgeFields, WithoutAStateEveryFetchOrChangeAnswersThree) {
  BridgeWorld world;
  // Taken away after the library was loaded, so the 3 below also shows that the variable is looked
  // at by the call and not once at loading.
  unsetenv("QM_OBSIM_STATE");
  rm_OBX_t* machine = nullptr;
  EXPECT_EQ(OB::rm_get_OBX(&machine), 3);
  EXPECT_EQ(machine, nullptr);
  EXPECT_EQ(OB::pm_create_partition("QMP1"), 3);
  // A name that leads nowhere gives the same code as no name at all.
  setenv("QM_OBSIM_STATE", (world.dir() + "/missing").c_str(), 1);
  rm_partition_list_t* list = nullptr;
  EXPECT_EQ(OB::rm_get_partitions(0xff, &list), 3);
}

// Takes the address of the value for numbers and handles to texts as they are: rm_set_data has one
// untyped parameter for all of them. The cast drops const because that parameter is a plain void
// pointer.
void set(void* handle, int field, const void* value) {
  EXPECT_EQ(OB::rm_set_data(handle, static_cast<rm_specification_t>(field), const_cast<void*>(value)), 0) << field;
}

// Defines, through the C calls alone, a torus partition of R000 and R100 with its two switch
// settings along X; every builder freed as soon as it was set. bp_count is what field 43 says.
int define_partition(std::string* id, int bp_count = 2) {
  // The builder lives in this function alone; it is freed at the end whether or not the partition
  // was accepted.
  rm_partition_t* partition = nullptr;
  EXPECT_EQ(OB::rm_new_partition(&partition), 0);
  int torus = 1;
  set(partition, RM_PARTITION_OWNER, "qmill");
  set(partition, RM_PARTITION_CONNECTION, &torus);
  const char* images[] = {"cn2.img", "io2.img", "rd2.img", "ml2.img"};
  // Uses the four image fields as consecutive numbers from RM_PARTITION_IMAGE_1.
  for (int i = 0; i < 4; ++i) set(partition, RM_PARTITION_IMAGE_1 + i, images[i]);
  set(partition, RM_PARTITION_DESCRIPTION, "Quarrymill Partition");
  set(partition, RM_PARTITION_BP_COUNT, &bp_count);
  const char* bps[] = {"R000", "R100"};
  // The first element goes in through the FIRST field and later ones through NEXT, the same pair
  // that walk() reads with.
  for (int i = 0; i < 2; ++i) {
    rm_BP_t* bp = nullptr;
    EXPECT_EQ(OB::rm_new_BP(&bp), 0);
    set(bp, RM_BP_ID, bps[i]);
    set(partition, i == 0 ? RM_PARTITION_FIRST_BP : RM_PARTITION_NEXT_BP, bp);
    // Freed before rm_add_partition runs, so the partition must hold its own copy of the id by
    // now.
    EXPECT_EQ(OB::rm_free_BP(bp), 0);
  }
  int switch_count = 2, one = 1;
  set(partition, RM_PARTITION_SWITCH_COUNT, &switch_count);
  // The two settings close the way along X: from R000 into port 0 of X_R000, out at port 2, over
  // the cable X_R000:2-X_R100:3 into port 3 of X_R100 and out at port 1 to R100. Each pair gives
  // the out port first, as the journal's X_R000/2/0 and X_R100/1/3 show.
  struct {
    const char* id;
    rm_setting_t setting;
  } switches[] = {{"X_R000", {2, 0}}, {"X_R100", {1, 3}}};
  for (int i = 0; i < 2; ++i) {
    rm_switch_t* sw = nullptr;
    EXPECT_EQ(OB::rm_new_switch(&sw), 0);
    set(sw, RM_SWITCH_ID, switches[i].id);
    set(sw, RM_SWITCH_CONNECTION_COUNT, &one);
    set(sw, RM_SWITCH_FIRST_CONNECTION, &switches[i].setting);
    set(partition, i == 0 ? RM_PARTITION_FIRST_SWITCH : RM_PARTITION_NEXT_SWITCH, sw);
    EXPECT_EQ(OB::rm_free_switch(sw), 0);
  }
  // The code is kept while the id is read from the builder, where the library puts the one it
  // gave. After a refusal the id is still empty, which a caller below checks.
  int rc = OB::rm_add_partition(partition);
  *id = text_of(partition, RM_PARTITION_ID);
  EXPECT_EQ(OB::rm_free_partition(partition), 0);
  return rc;
}

// Follows one partition from definition through boot, user and job, and reads it back from its own
// handle, the machine, the job calls and the journal, which must agree.
TEST(ObSimBridgePartitions, ALifeThroughTheCallsAloneWithEachCallInTheJournal) {
  BridgeWorld world;
  std::string id;
  ASSERT_EQ(define_partition(&id), 0);
  EXPECT_EQ(id, "QMP1");
  EXPECT_EQ(OB::pm_create_partition("QMP1"), 0);
  EXPECT_EQ(OB::rm_add_part_user("QMP1", "bob"), 0);

  rm_partition_t* partition = nullptr;
  ASSERT_EQ(OB::rm_get_partition("QMP1", &partition), 0);
  // The state is 2 on the first read after the boot call; this test sets no boot delay.
  EXPECT_EQ(int_of(partition, RM_PARTITION_STATE), 2);
  EXPECT_EQ(int_of(partition, RM_PARTITION_CONNECTION), 1);
  EXPECT_EQ(text_of(partition, RM_PARTITION_OWNER), "qmill");
  EXPECT_EQ(text_of(partition, RM_PARTITION_DESCRIPTION), "Quarrymill Partition");
  EXPECT_EQ(text_of(partition, RM_PARTITION_IMAGE_3), "rd2.img");
  EXPECT_EQ(int_of(partition, RM_PARTITION_USER_COUNT), 1);
  EXPECT_EQ(text_of(partition, RM_PARTITION_FIRST_USER), "bob");
  // One user was added, so the read after the first ends the list with 1.
  EXPECT_EQ(text_of(partition, RM_PARTITION_NEXT_USER), "<rc 1>");
  std::vector<std::string> bps;
  for (void* bp : walk(partition, RM_PARTITION_FIRST_BP)) {
    bps.push_back(text_of(bp, RM_BP_ID));
    EXPECT_EQ(int_of(bp, RM_BP_STATE), 0);
    EXPECT_EQ(text_of(bp, RM_BP_PART_ID), "<rc 2>");  // a partition's view of its base partitions
  }
  EXPECT_EQ(bps, (std::vector<std::string>{"R000", "R100"}));
  std::vector<void*> switches = walk(partition, RM_PARTITION_FIRST_SWITCH);
  // Guards the index 1 used from here on.
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(text_of(switches[1], RM_SWITCH_ID), "X_R100");
  EXPECT_EQ(int_of(switches[1], RM_SWITCH_CONNECTION_COUNT), 1);
  rm_connection_t connection{};
  ASSERT_EQ(OB::rm_get_data(switches[1], RM_SWITCH_FIRST_CONNECTION, &connection), 0);
  // X_R100 was set with {1, 3}: the out port comes back as 1 and the in port as 3.
  EXPECT_EQ(connection.out_port, 1);
  EXPECT_EQ(connection.in_port, 3);
  EXPECT_STREQ(connection.part_id, "QMP1");
  EXPECT_EQ(connection.part_state, 2);
  EXPECT_EQ(OB::rm_free_partition(partition), 0);

  // The machine's view: the base partitions carry the partition, the switch its setting.
  rm_OBX_t* machine = nullptr;
  ASSERT_EQ(OB::rm_get_OBX(&machine), 0);
  // The first base partition and first switch of the machine are R000 and X_R000, both held by
  // QMP1.
  void* r000 = handle_of<rm_BP_t>(machine, RM_MACHINE_FIRST_BP);
  EXPECT_EQ(text_of(r000, RM_BP_PART_ID), "QMP1");
  EXPECT_EQ(int_of(r000, RM_BP_PART_STATE), 2);
  void* x_r000 = handle_of<rm_switch_t>(machine, RM_MACHINE_FIRST_SWITCH);
  EXPECT_EQ(int_of(x_r000, RM_SWITCH_CONNECTION_COUNT), 1);
  EXPECT_EQ(OB::rm_free_OBX(machine), 0);

  // A job on the partition, as the job list and the job by its number show it.
  ProgramRun started = world.run({"job", "start", "--name", "node7.1.0", "--partition", "QMP1", "--user", "bob"});
  // Must stop the test on failure, since std::stoi throws when the command printed no number.
  ASSERT_EQ(started.code, 0) << started.all();
  int number = std::stoi(started.out);
  rm_job_list_t* jobs = nullptr;
  // The mask has one bit per job state. The job is in state 2, so 0xfff finds it and 1 << 3 does
  // not.
  ASSERT_EQ(OB::rm_get_jobs(0xfff, &jobs), 0);
  EXPECT_EQ(int_of(jobs, RM_JOB_LIST_COUNT), 1);
  void* listed = handle_of<rm_job_t>(jobs, RM_JOB_LIST_FIRST);
  EXPECT_EQ(text_of(listed, RM_JOB_NAME), "node7.1.0");
  EXPECT_EQ(text_of(listed, RM_JOB_PARTITION_ID), "QMP1");
  EXPECT_EQ(int_of(listed, RM_JOB_NUMBER), number);
  EXPECT_EQ(OB::rm_free_job_list(jobs), 0);
  ASSERT_EQ(OB::rm_get_jobs(1 << 3, &jobs), 0);  // terminated ones only: none
  EXPECT_EQ(int_of(jobs, RM_JOB_LIST_COUNT), 0);
  EXPECT_EQ(OB::rm_free_job_list(jobs), 0);
  rm_job_t* job = nullptr;
  ASSERT_EQ(OB::rm_get_job(number, &job), 0);
  EXPECT_EQ(int_of(job, RM_JOB_STATE), 2);
  EXPECT_EQ(OB::rm_free_job(job), 0);
  // One past the only job's number, hence not found.
  EXPECT_EQ(OB::rm_get_job(number + 1, &job), 1);

  // Read after all the calls. The lines are looked for in part, without what stands before the
  // operation's name; the "api:" entry separately asks for a line that came through the C
  // interface.
  std::string journal = world.journal();
  for (const char* line :
       {"api:", "partition_define id=QMP1 owner=qmill desc=\"Quarrymill Partition\" connection=torus mode=0 small=0 "
                "images=cn2.img,io2.img,rd2.img,ml2.img bps=R000,R100 nodecards=\"\" "
                "settings=X_R000/2/0,X_R100/1/3 rc=0",
        "partition_boot id=QMP1 rc=0", "partition_user_add id=QMP1 user=bob rc=0"})
    EXPECT_NE(journal.find(line), std::string::npos) << line << "\n" << journal;

  // A count that disagrees with the base partitions set stores nothing.
  std::string second;
  // Two base partitions are set but the count says 3. The refusal is 2, the builder gets no id,
  // and the list still holds the first partition alone.
  EXPECT_EQ(define_partition(&second, 3), 2);
  EXPECT_EQ(second, "");
  rm_partition_list_t* all = nullptr;
  ASSERT_EQ(OB::rm_get_partitions(0xff, &all), 0);
  EXPECT_EQ(int_of(all, RM_PARTITION_LIST_COUNT), 1);
  EXPECT_EQ(OB::rm_free_partition_list(all), 0);
  // Bit 0 stands for state 0, free; QMP1 is in state 2 and is left out.
  ASSERT_EQ(OB::rm_get_partitions(0x01, &all), 0);  // free ones only: none
  EXPECT_EQ(int_of(all, RM_PARTITION_LIST_COUNT), 0);
  EXPECT_EQ(OB::rm_free_partition_list(all), 0);
}

// Half a quarter of R010 as a partition: two of its 16 cards. Neither images nor settings are
// given, so the reads below also show what the library fills in and what it leaves empty.
TEST(ObSimBridgePartitions, ASmallPartitionCarriesItsNodeCardsAndNoSwitches) {
  BridgeWorld world;
  rm_partition_t* partition = nullptr;
  ASSERT_EQ(OB::rm_new_partition(&partition), 0);
  int one = 1, two = 2;
  // The small field is a single byte, so the value set and the one read back are chars; the counts
  // beside it are ints.
  char small = 1;
  set(partition, RM_PARTITION_OWNER, "qmill");
  set(partition, RM_PARTITION_DESCRIPTION, "Quarrymill Partition");
  set(partition, RM_PARTITION_BP_COUNT, &one);
  rm_BP_t* bp = nullptr;
  ASSERT_EQ(OB::rm_new_BP(&bp), 0);
  set(bp, RM_BP_ID, "R010");
  set(partition, RM_PARTITION_FIRST_BP, bp);
  EXPECT_EQ(OB::rm_free_BP(bp), 0);
  set(partition, RM_PARTITION_SMALL, &small);
  set(partition, RM_PARTITION_NODECARD_COUNT, &two);
  const char* cards[] = {"R010-N04", "R010-N05"};
  // The order of setting is the order in which the cards are walked later.
  for (int i = 0; i < 2; ++i) {
    rm_nodecard_t* card = nullptr;
    ASSERT_EQ(OB::rm_new_nodecard(&card), 0);
    set(card, RM_NODECARD_ID, cards[i]);
    set(partition, i == 0 ? RM_PARTITION_FIRST_NODECARD : RM_PARTITION_NEXT_NODECARD, card);
    EXPECT_EQ(OB::rm_free_nodecard(card), 0);
  }
  ASSERT_EQ(OB::rm_add_partition(partition), 0);
  // Read from the builder before it is freed; the id is needed for the boot and the fetch.
  std::string id = text_of(partition, RM_PARTITION_ID);
  EXPECT_EQ(OB::rm_free_partition(partition), 0);
  ASSERT_EQ(OB::pm_create_partition(id.c_str()), 0);

  ASSERT_EQ(OB::rm_get_partition(id.c_str(), &partition), 0);
  // Starts at 0 because 1 is expected.
  char got = 0;
  ASSERT_EQ(OB::rm_get_data(partition, RM_PARTITION_SMALL, &got), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(int_of(partition, RM_PARTITION_SWITCH_COUNT), 0);
  EXPECT_EQ(text_of(partition, RM_PARTITION_IMAGE_1), "cn.img");  // the machine's, none being set
  std::vector<std::string> ids;
  for (void* card : walk(partition, RM_PARTITION_FIRST_NODECARD)) ids.push_back(text_of(card, RM_NODECARD_ID));
  EXPECT_EQ(ids, (std::vector<std::string>{"R010-N04", "R010-N05"}));
  EXPECT_EQ(OB::rm_free_partition(partition), 0);

  // The node cards list it as theirs; the others of the base partition carry nothing.
  rm_nodecard_list_t* list = nullptr;
  ASSERT_EQ(OB::rm_get_nodecards("R010", &list), 0);
  std::vector<void*> all = walk(list, RM_NODECARD_LIST_FIRST);
  // Guards the index 4. A list has all the cards of the base partition, including those outside
  // the small partition.
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(text_of(all[4], RM_NODECARD_PART_ID), id);
  EXPECT_EQ(int_of(all[4], RM_NODECARD_PART_STATE), 2);
  // R010-N04 is the fifth card and so the first of quarter 1.
  EXPECT_EQ(int_of(all[4], RM_NODECARD_QUARTER), 1);
  EXPECT_EQ(text_of(all[0], RM_NODECARD_PART_ID), "");
  EXPECT_EQ(OB::rm_free_nodecard_list(list), 0);
}

// A fault is chosen by operation and, when given, by field and id. The test surrounds each fault
// with calls that resemble it but must pass, then finds the fired ones in the journal.
TEST(ObSimBridgeFaults, AFaultFiresOnItsCallAloneForItsCountAndIsJournalled) {
  BridgeWorld world;
  std::string id;
  ASSERT_EQ(define_partition(&id), 0);
  ASSERT_EQ(world.run({"fail", "pm_create_partition", "rc", "7"}).code, 0);
  // The fault has no count and fires once: this call answers 7, and the same call after it boots
  // the partition.
  EXPECT_EQ(OB::pm_create_partition("QMP1"), 7);
  EXPECT_EQ(OB::pm_create_partition("QMP1"), 0);

  ASSERT_EQ(world.run({"fail", "rm_get_data", "field", "12", "match", "R100"}).code, 0) << world.journal();
  rm_OBX_t* machine = nullptr;
  ASSERT_EQ(OB::rm_get_OBX(&machine), 0);
  // These reads are rm_get_data too, but on the machine and with other fields, so they do not use
  // up the fault waiting for R100.
  std::vector<void*> bps = walk(machine, RM_MACHINE_FIRST_BP);
  int state = -1;
  // The right field on R000; the id does not match, so the fault stays.
  EXPECT_EQ(OB::rm_get_data(bps[0], RM_BP_STATE, &state), 0);
  EXPECT_EQ(text_of(bps[1], RM_BP_ID), "R100");                  // another field of R100
  EXPECT_EQ(OB::rm_get_data(bps[1], RM_BP_STATE, &state), 7);    // the fault
  EXPECT_EQ(OB::rm_get_data(bps[1], RM_BP_STATE, &state), 0);    // consumed
  EXPECT_EQ(OB::rm_free_OBX(machine), 0);

  // A fetching call's fault leaves its out handle as it was; the machine is matched by its id.
  ASSERT_EQ(world.run({"fail", "rm_get_OBX", "match", "OBSIM", "rc", "4"}).code, 0);
  // Set back to null because the old address is still in it after the free; otherwise the check
  // below could not tell whether the failed call wrote to it.
  machine = nullptr;
  EXPECT_EQ(OB::rm_get_OBX(&machine), 4);
  EXPECT_EQ(machine, nullptr);
  // The fault on the fetch is used up as well, so the same call now succeeds.
  ASSERT_EQ(OB::rm_get_OBX(&machine), 0);
  EXPECT_EQ(OB::rm_free_OBX(machine), 0);

  std::string journal = world.journal();
  EXPECT_NE(journal.find("fault rm_get_OBX rc=4"), std::string::npos) << journal;
  EXPECT_NE(journal.find("fault pm_create_partition rc=7"), std::string::npos) << journal;
  EXPECT_NE(journal.find("fault rm_get_data rc=7"), std::string::npos) << journal;
  // The call that was made to fail and the one that booted the partition both leave a line.
  EXPECT_NE(journal.find("partition_boot id=QMP1 rc=0"), std::string::npos) << journal;
}

// Runs `calls` with the library's messages going to a memory stream and returns what was written.
// An ASSERT that fails inside `calls` leaves just the callable, so the stream is still detached
// and closed.
std::string said_during(int level, const std::function<void()>& calls) {
  char* text = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&text, &length);
  OB::setSayMessageParams(stream, level);
  calls();
  // The library must let go of the stream before fclose, or a later message would go to a closed
  // one.
  OB::setSayMessageParams(nullptr, 0);
  // open_memstream promises a settled text and length only after a flush or close, so the string
  // is made after this line. The buffer then belongs to the caller and is freed by hand.
  fclose(stream);
  std::string said(text, length);
  free(text);
  return said;
}

TEST(ObSimBridgeSay, LevelThreeSaysEveryCallButReadsLevelZeroOnlyFailures) {
  BridgeWorld world;
  // Three calls that succeed and one that fails, so the two levels give different texts for the
  // same work. The lambda returns nothing, which ASSERT_EQ needs.
  auto calls = [] {
    rm_OBX_t* machine = nullptr;
    ASSERT_EQ(OB::rm_get_OBX(&machine), 0);
    int count = 0;
    EXPECT_EQ(OB::rm_get_data(machine, RM_MACHINE_BP_COUNT, &count), 0);
    EXPECT_EQ(OB::rm_free_OBX(machine), 0);
    rm_partition_t* partition = nullptr;
    EXPECT_EQ(OB::rm_get_partition("NOSUCH", &partition), 1);
  };
  std::string all = said_during(3, calls);
  // Neither the rm_get_data nor the successful rm_free_OBX appears at level 3; the two fetches do,
  // with the id where the call has one.
  EXPECT_EQ(all, "obsim: rm_get_OBX rc=0\nobsim: rm_get_partition id=NOSUCH rc=1\n");
  EXPECT_EQ(said_during(0, calls), "obsim: rm_get_partition id=NOSUCH rc=1\n");
  EXPECT_EQ(said_during(3, [] { OB::pm_destroy_partition("NOSUCH"); }), "obsim: pm_destroy_partition id=NOSUCH rc=1\n");
}

// Four threads take snapshots in a loop while a qmobsim process flips a base partition and boots
// and frees a partition: every snapshot holds together (counts as walked, states known, a
// partition's base partitions carrying it only while it holds them).
TEST(ObSimBridgeThreads, FourReadersSeeWholeSnapshotsWhileAnotherProcessChanges) {
  BridgeWorld world;
  std::string id;
  ASSERT_EQ(define_partition(&id), 0);
  // The program and directory are in double quotes for the shell, so a path with a space stays one
  // word.
  std::string program = std::string("\"") + QM_OBSIM_PROGRAM + "\" --state \"" + world.dir() + "\" ";
  // Sixty rounds of four commands. They are joined with &&, so the first refusal ends the script
  // with 1 and the test fails below instead of running on against a state that no longer changes.
  std::string script = "i=0; while [ $i -lt 60 ]; do i=$((i + 1)); " + program + "set bp R111 state down && " +
                       program + "partition boot QMP1 && " + program + "set bp R111 state up && " + program +
                       "partition state QMP1 free || exit 1; done";
  TestProcess loop;
  std::string why;
  // Still before any reader exists, so leaving the test here leaves no thread behind.
  ASSERT_EQ(loop.start({"/bin/sh", "-c", script}, "", world.scratch().file("loop.err"), why), 0) << why;
  // Written by this thread and read by the four readers, hence atomic, like the two counters.
  std::atomic<bool> done{false};
  std::atomic<int> snapshots{0}, broken{0};
  // The readers count what is wrong instead of stopping at it; the one expectation on the count is
  // made after they have joined.
  auto reader = [&] {
    while (!done) {
      rm_OBX_t* machine = nullptr;
      if (OB::rm_get_OBX(&machine) != 0) {
        broken++;
        // Goes straight to the next round, since there is no handle to walk or free.
        continue;
      }
      std::vector<void*> bps = walk(machine, RM_MACHINE_FIRST_BP);
      int count = -1;
      OB::rm_get_data(machine, RM_MACHINE_BP_COUNT, &count);
      // The count and the walk come from one snapshot and must agree, however far the other
      // process has got in between.
      if (count != 8 || bps.size() != 8u) broken++;
      for (void* bp : bps) {
        int state = -1, part_state = -1;
        OB::rm_get_data(bp, RM_BP_STATE, &state);
        OB::rm_get_data(bp, RM_BP_PART_STATE, &part_state);
        std::string part = text_of(bp, RM_BP_PART_ID);
        // The partition's id and state must fit together: no id goes with state 0, an id with a
        // state from 1 to 5. An id beside state 0 would be a mixture of the times before and after
        // a change.
        if ((state != 0 && state != 1) || (part.empty() ? part_state != 0 : part_state < 1 || part_state > 5))
          broken++;
      }
      if (walk(machine, RM_MACHINE_FIRST_WIRE).size() != 72u) broken++;
      OB::rm_free_OBX(machine);
      rm_partition_t* partition = nullptr;
      // The walk is made only after a successful fetch. The partition is booted and freed by the
      // script but not removed, so it can be fetched in every round and has its two base
      // partitions.
      if (OB::rm_get_partition("QMP1", &partition) != 0 || walk(partition, RM_PARTITION_FIRST_BP).size() != 2u)
        broken++;
      OB::rm_free_partition(partition);
      snapshots++;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
  int status = loop.wait(100000);
  // Set once the script has ended, so the readers run for its whole length. The join comes before
  // the ASSERT below: leaving the function with a thread still joinable would end the whole
  // process.
  done = true;
  for (std::thread& t : readers) t.join();
  // Shows what the script wrote to standard error, which names the command that was refused.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ScratchDir::read(world.scratch().file("loop.err"));
  // With four readers, more than four snapshots means that at least one of them went round more
  // than once.
  EXPECT_GT(snapshots.load(), 4);
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
