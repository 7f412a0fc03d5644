// The request records: initial values and the round trip over a record stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "qm/CmdParms.h"
#include "qm/FileDesc.h"
#include "qm/Stream.h"

namespace {

// The words keep their order and duplicates stay, so text(list({"m1", "m1", "m2"})) is "m1,m1,m2".
Vector<string> list(std::initializer_list<const char*> words) {
  Vector<string> v(0, 5);
  for (const char* w : words) v.insert(w);
  return v;
}

// Folds a list into one string so that a single comparison covers count, order and content:
// {"alice", "bob"} gives "alice,bob" and an empty list gives "". A comma inside a word would look
// like a separator, so the sample words have none.
std::string text(const Vector<string>& v) {
  std::string out;
  for (int i = 0; i < v.size(); ++i) out += std::string(i ? "," : "") + v[i].chars();
  return out;
}

// Writes the record on one end of a socket pair and decodes it from the other into target
// (null: the record the allocation hooks make).
Element* round_trip(Element* record, Element* target) {
  // The checks here are EXPECT_ because the ASSERT_ macros return without a value and do not
  // compile in a function that returns one. A failed step is recorded and the helper carries on.
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  QmStream writer(new FileDesc(fds[0]));
  QmStream reader(new FileDesc(fds[1]));
  // Writing ends before reading starts, on one thread, so the encoded record has to fit in the
  // socket's buffer: with nobody reading yet, a larger one would block the writer. endofrecord(1)
  // closes the record that skiprecord() then looks for on the other end.
  EXPECT_EQ(writer.route(record), 1);
  EXPECT_EQ(writer.endofrecord(1), 1);
  reader.decode();
  EXPECT_EQ(reader.skiprecord(), 1);
  // route_decode takes the pointer by reference. A given target is filled where it stands; a null
  // one is replaced by a record allocated during decoding, which the caller then owns and deletes.
  Element* out = target;
  EXPECT_NE(Element::route_decode(reader, out), 0);
  return out;
}

// The uid 1234 differs from the -1 that InitialValues finds in a new record, so a uid that was not
// decoded fails in expect_base. credential_data is left alone, which is why expect_base wants it
// empty.
void fill_base(CmdParms& p) {
  p.command = 31;
  p.origin = 2;
  p.user_name = "alice";
  p.uid = 1234;
}

// type is the constructor argument of the record that was sent, not of the one decoded into. Where
// the two differ, as with QmPreemptParms(2) decoded into QmPreemptParms(0), the check shows that
// cmd_type came over the stream.
void expect_base(CmdParms& p, int type) {
  EXPECT_EQ(p.cmd_type, type);
  EXPECT_EQ(p.command, 31);
  EXPECT_EQ(p.origin, 2);
  EXPECT_STREQ(p.user_name.chars(), "alice");
  EXPECT_EQ(p.uid, 1234);
  EXPECT_EQ(p.credential_data.size(), 0);
}

TEST(CmdParms, InitialValues) {
  QueryParms q(0);
  EXPECT_EQ(q.sub_type(), 71);
  EXPECT_EQ(q.query_flags, 0);
  // Sizes are not negative, so a sum of 0 means that each of these lists is empty.
  EXPECT_EQ(q.user_list.size() + q.host_list.size() + q.group_list.size() + q.class_list.size() +
                q.step_list.size() + q.job_list.size() + q.process_list.size() + q.reservation_list.size() +
                q.bp_list.size() + q.specifications.size(),
            0);
  // The query round trip below leans on this -1: an entry that the sender leaves alone has to
  // arrive as -1.
  for (int v : q.values) EXPECT_EQ(v, -1);
  EXPECT_EQ(q.query_flags2, 0);
  StartParms s(0);
  EXPECT_EQ(s.sub_type(), 72);
  EXPECT_EQ(s.step_id.length(), 0);
  // The constructor argument comes back from request_kind() and does not touch method, which
  // starts at 0.
  QmPreemptParms p(1);
  EXPECT_EQ(p.sub_type(), 73);
  EXPECT_EQ(p.method, 0);
  EXPECT_EQ(p.request_kind(), 1);
  CmdParms c(0);
  EXPECT_EQ(c.sub_type(), 87);
  EXPECT_EQ(c.uid, -1);
}

TEST(CmdParms, AFilledQueryParmsRoutesAndDecodesEqual) {
  QueryParms sent(0);
  fill_base(sent);
  sent.query_flags = QUERY_USER | QUERY_HOST;
  sent.user_list = list({"alice", "bob"});
  sent.host_list = list({"node1.example.org"});
  sent.group_list = list({"staff"});
  sent.class_list = list({"batch", "small"});
  sent.step_list = list({"node1.1.0"});
  sent.job_list = list({"node1.1", "node1.2"});
  sent.process_list = list({"4242"});
  sent.reservation_list = list({"node1.3.r"});
  sent.bp_list = list({"R00-M0"});
  // Entries 0 and 3 are set and the ones between them stay at -1. The checks on entries 0, 1 and 3
  // then show that values keep their positions and that a negative number survives.
  sent.values[0] = 7;
  sent.values[3] = -9;
  sent.query_flags2 = 1;
  sent.specifications.insert(22001);
  sent.specifications.insert(40003);

  // The first pass decodes into a record on the stack. The second hands over null, so the class of
  // the record has to be picked from what the stream carries.
  for (bool into_empty : {true, false}) {
    // The 5 differs from the 0 that sent was built with, so on the first pass expect_base(*q, 0)
    // fails unless decoding overwrites cmd_type.
    QueryParms empty(5);
    Element* got = round_trip(&sent, into_empty ? &empty : nullptr);
    // The cast gives null when the decoded record is of another class, and the ASSERT_ below then
    // leaves the test before q is dereferenced.
    auto* q = dynamic_cast<QueryParms*>(got);
    ASSERT_NE(q, nullptr);
    expect_base(*q, 0);
    EXPECT_EQ(q->query_flags, QUERY_USER | QUERY_HOST);
    EXPECT_EQ(text(q->user_list), "alice,bob");
    EXPECT_EQ(text(q->host_list), "node1.example.org");
    EXPECT_EQ(text(q->group_list), "staff");
    EXPECT_EQ(text(q->class_list), "batch,small");
    EXPECT_EQ(text(q->step_list), "node1.1.0");
    EXPECT_EQ(text(q->job_list), "node1.1,node1.2");
    EXPECT_EQ(text(q->process_list), "4242");
    EXPECT_EQ(text(q->reservation_list), "node1.3.r");
    EXPECT_EQ(text(q->bp_list), "R00-M0");
    EXPECT_EQ(q->values[0], 7);
    EXPECT_EQ(q->values[1], -1);
    EXPECT_EQ(q->values[3], -9);
    EXPECT_EQ(q->query_flags2, 1);
    ASSERT_EQ(q->specifications.size(), 2);
    EXPECT_EQ(q->specifications[1], 40003);
    // On the second pass the record came from the heap and belongs to the test. On the first pass
    // q points at empty, a stack object that must not be deleted.
    if (!into_empty) delete q;
  }
}

TEST(CmdParms, StartAndPreemptRecordsRouteAndDecodeEqual) {
  StartParms start(0);
  fill_base(start);
  start.step_id = "node1.5.0";
  // The repeated "m1" has to arrive twice: the list is a sequence, not a set.
  start.machine_list = list({"m1", "m1", "m2"});
  start.device_list = list({"eth0"});
  start.protocol_list = list({"MPI"});
  start.subsystem_list = list({"IP"});
  start.window_list.insert(3);
  // A 64-bit value with its top bit set, 2^64 - 16. Routing it through 32 bits would lose the
  // upper half and fail the check below.
  start.memory_list.insert(0xFFFFFFFFFFFFFFF0ULL);
  StartParms got_start(0);
  // Equal pointers mean that the decoder filled the object it was handed and did not put another
  // in its place.
  ASSERT_EQ(round_trip(&start, &got_start), &got_start);
  expect_base(got_start, 0);
  EXPECT_STREQ(got_start.step_id.chars(), "node1.5.0");
  EXPECT_EQ(text(got_start.machine_list), "m1,m1,m2");
  EXPECT_EQ(text(got_start.device_list), "eth0");
  EXPECT_EQ(text(got_start.protocol_list), "MPI");
  EXPECT_EQ(text(got_start.subsystem_list), "IP");
  ASSERT_EQ(got_start.window_list.size(), 1);
  EXPECT_EQ(got_start.window_list[0], 3);
  ASSERT_EQ(got_start.memory_list.size(), 1);
  EXPECT_EQ(got_start.memory_list[0], 0xFFFFFFFFFFFFFFF0ULL);

  // The 2 is expected back twice, as cmd_type in expect_base and from request_kind(), while
  // got_preempt starts out with 0.
  QmPreemptParms preempt(2);
  fill_base(preempt);
  preempt.step_name = "node1.6.0";
  preempt.method = 3;
  preempt.user_list = list({"bob"});
  preempt.host_list = list({"node2"});
  preempt.job_list = list({"node1.6"});
  preempt.step_list = list({"node1.6.1"});
  preempt.message = "maintenance";
  QmPreemptParms got_preempt(0);
  ASSERT_EQ(round_trip(&preempt, &got_preempt), &got_preempt);
  expect_base(got_preempt, 2);
  EXPECT_EQ(got_preempt.request_kind(), 2);
  EXPECT_STREQ(got_preempt.step_name.chars(), "node1.6.0");
  EXPECT_EQ(got_preempt.method, 3);
  EXPECT_EQ(text(got_preempt.user_list), "bob");
  EXPECT_EQ(text(got_preempt.host_list), "node2");
  EXPECT_EQ(text(got_preempt.job_list), "node1.6");
  EXPECT_EQ(text(got_preempt.step_list), "node1.6.1");
  EXPECT_STREQ(got_preempt.message.chars(), "maintenance");

  CmdParms plain(0);
  fill_base(plain);
  // The 9 has to give way to the 0 of plain, which expect_base checks last.
  CmdParms got_plain(9);
  ASSERT_EQ(round_trip(&plain, &got_plain), &got_plain);
  expect_base(got_plain, 0);
}

// The step commands' records, each into an empty record and through its allocation hook.
TEST(CmdParms, PriorityCancelAndHoldRecordsRouteAndDecodeEqual) {
  QmPrioParms prio(0);
  fill_base(prio);
  prio.prio_type = 1;
  // A negative value, so that a lost sign shows on the other side.
  prio.prio_value = -30;
  prio.step_list = list({"node1.7.0"});
  prio.job_list = list({"node1.8", "node2.1"});
  QmCancelParms cancel(0);
  fill_base(cancel);
  cancel.user_list = list({"bob"});
  cancel.host_list = list({"node1", "node2"});
  cancel.step_list = list({"node1.7.1"});
  cancel.job_list = list({"node1.9"});
  cancel.message = "not scheduled";
  QmHoldParms hold(0);
  fill_base(hold);
  hold.hold_type = 3;
  hold.user_list = list({"carol"});
  hold.host_list = list({"node3"});
  hold.step_list = list({"node3.1.0"});
  hold.job_list = list({"node3.2"});

  // The three records are built once and sent in both passes, so sending must leave them unchanged
  // for the second pass to match the same values.
  for (bool into_empty : {true, false}) {
    QmPrioParms empty_prio(4);
    auto* p = dynamic_cast<QmPrioParms*>(round_trip(&prio, into_empty ? &empty_prio : nullptr));
    ASSERT_NE(p, nullptr);
    // The sub_type differs per record: 81 here, 75 for the cancel record and 80 for the hold
    // record. It must be the same whether the record was given or allocated.
    EXPECT_EQ(p->sub_type(), 81);
    expect_base(*p, 0);
    EXPECT_EQ(p->prio_type, 1);
    EXPECT_EQ(p->prio_value, -30);
    EXPECT_EQ(text(p->step_list), "node1.7.0");
    EXPECT_EQ(text(p->job_list), "node1.8,node2.1");
    if (!into_empty) delete p;

    QmCancelParms empty_cancel(4);
    auto* c = dynamic_cast<QmCancelParms*>(round_trip(&cancel, into_empty ? &empty_cancel : nullptr));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->sub_type(), 75);
    expect_base(*c, 0);
    EXPECT_EQ(text(c->user_list), "bob");
    EXPECT_EQ(text(c->host_list), "node1,node2");
    EXPECT_EQ(text(c->step_list), "node1.7.1");
    EXPECT_EQ(text(c->job_list), "node1.9");
    EXPECT_STREQ(c->message.chars(), "not scheduled");
    if (!into_empty) delete c;

    QmHoldParms empty_hold(4);
    auto* h = dynamic_cast<QmHoldParms*>(round_trip(&hold, into_empty ? &empty_hold : nullptr));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->sub_type(), 80);
    expect_base(*h, 0);
    EXPECT_EQ(h->hold_type, 3);
    EXPECT_EQ(text(h->user_list), "carol");
    EXPECT_EQ(text(h->host_list), "node3");
    EXPECT_EQ(text(h->step_list), "node3.1.0");
    EXPECT_EQ(text(h->job_list), "node3.2");
    if (!into_empty) delete h;
  }
}

TEST(CmdParms, TheMakeReservationRecordRoutesEveryFieldInOrder) {
  QmMakeReservationParms sent(0);
  fill_base(sent);
  // 2000000000 still fits a signed 32-bit integer, whose limit is 2147483647. The numbers set in
  // this record all differ (2000000000, 3600, 6, 2, 3, 17, 1), so a number decoded into a
  // neighbour's field shows.
  sent.start_time = 2000000000;
  sent.duration = 3600;
  sent.reserve_by = 6;
  sent.number_of_nodes = 2;
  sent.node_list = list({"node1", "node2"});
  sent.job_step = "node1.3.0";
  sent.mode = 3;
  sent.user_list = list({"bob"});
  sent.group_list = list({"staff", "ops"});
  sent.qm_group = "staff";
  sent.submit_host = "node2";
  sent.reservation_number = 17;
  sent.schedd_host = "node1";
  sent.requester_is_admin = 1;
  sent.owner = "bob";
  for (bool into_empty : {true, false}) {
    QmMakeReservationParms empty(0);
    auto* got = dynamic_cast<QmMakeReservationParms*>(round_trip(&sent, into_empty ? &empty : nullptr));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->sub_type(), 77);
    expect_base(*got, 0);
    EXPECT_EQ(got->start_time, 2000000000);
    EXPECT_EQ(got->duration, 3600);
    EXPECT_EQ(got->reserve_by, 6);
    EXPECT_EQ(got->number_of_nodes, 2);
    EXPECT_EQ(text(got->node_list), "node1,node2");
    EXPECT_STREQ(got->job_step.chars(), "node1.3.0");
    EXPECT_EQ(got->mode, 3);
    EXPECT_EQ(text(got->user_list), "bob");
    EXPECT_EQ(text(got->group_list), "staff,ops");
    EXPECT_STREQ(got->qm_group.chars(), "staff");
    EXPECT_STREQ(got->submit_host.chars(), "node2");
    EXPECT_EQ(got->reservation_number, 17);
    EXPECT_STREQ(got->schedd_host.chars(), "node1");
    EXPECT_EQ(got->requester_is_admin, 1);
    EXPECT_STREQ(got->owner.chars(), "bob");
    if (!into_empty) delete got;
  }
}

TEST(CmdParms, TheBindRecordRoutesEveryFieldInOrder) {
  QmBindParms sent(0);
  fill_base(sent);
  // One entry here against two in step_list, so lists that changed places differ in length as well
  // as in text.
  sent.job_list = list({"node1.4"});
  sent.step_list = list({"node1.3.0", "node2.7.1"});
  sent.reservation_id = "node1.2.r";
  sent.unbind = 1;
  for (bool into_empty : {true, false}) {
    QmBindParms empty(0);
    auto* got = dynamic_cast<QmBindParms*>(round_trip(&sent, into_empty ? &empty : nullptr));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->sub_type(), 79);
    expect_base(*got, 0);
    EXPECT_EQ(text(got->job_list), "node1.4");
    EXPECT_EQ(text(got->step_list), "node1.3.0,node2.7.1");
    EXPECT_STREQ(got->reservation_id.chars(), "node1.2.r");
    EXPECT_EQ(got->unbind, 1);
    if (!into_empty) delete got;
  }
}

TEST(CmdParms, TheRemoveReservationRecordRoutesEveryListInOrder) {
  QmRemoveReservationParms sent(0);
  fill_base(sent);
  sent.host_list = list({"node1.example", "node2.example"});
  sent.user_list = list({"alice"});
  sent.group_list = list({"staff", "guests"});
  // "all" is carried like any other word here; the round trip gives it no special meaning.
  sent.reservation_list = list({"all"});
  for (bool into_empty : {true, false}) {
    QmRemoveReservationParms empty(0);
    auto* got = dynamic_cast<QmRemoveReservationParms*>(round_trip(&sent, into_empty ? &empty : nullptr));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->sub_type(), 78);
    expect_base(*got, 0);
    EXPECT_EQ(text(got->host_list), "node1.example,node2.example");
    EXPECT_EQ(text(got->user_list), "alice");
    EXPECT_EQ(text(got->group_list), "staff,guests");
    EXPECT_EQ(text(got->reservation_list), "all");
    if (!into_empty) delete got;
  }
}

// Every field set to a value of its own, so that a swapped item shows; the record decodes only
// into an empty change record (the registry's 77 is the make record).
TEST(CmdParms, TheChangeReservationRecordRoutesEveryFieldInOrder) {
  QmChangeReservationParms sent(0);
  fill_base(sent);
  sent.reservation_id = "node1.example.3.r";
  sent.unused_text = "unused";
  sent.node_list_input = list({"node1.example", "node2.example"});
  sent.user_list = list({"alice", "bob"});
  sent.group_list = list({"staff"});
  sent.start_time = 1800;
  // The duration and the node count are negative here and have to come back with their sign.
  sent.duration = -600;
  sent.number_of_nodes = -2;
  sent.job_step = "node1.example.7.0";
  sent.new_group_owner = "guests";
  sent.new_owner = "carol";
  sent.start_time_op = 1;
  sent.duration_op = 3;
  sent.node_op = 5;
  // 0 is a value of its own, distinct from the -1 of a fresh record, so decoding has to deliver it
  // and not leave the field as it was.
  sent.shared_mode = 0;
  sent.remove_on_idle_mode = 1;
  sent.user_list_op = 12;
  sent.group_list_op = 16;
  sent.group_owner_op = 1;
  sent.owner_op = 2;
  QmChangeReservationParms got(0);
  ASSERT_EQ(round_trip(&sent, &got), &got);
  expect_base(got, 0);
  EXPECT_EQ(got.sub_type(), 77);
  EXPECT_STREQ(got.reservation_id.chars(), "node1.example.3.r");
  EXPECT_STREQ(got.unused_text.chars(), "unused");
  EXPECT_EQ(text(got.node_list_input), "node1.example,node2.example");
  EXPECT_EQ(text(got.user_list), "alice,bob");
  EXPECT_EQ(text(got.group_list), "staff");
  EXPECT_EQ(got.start_time, 1800);
  EXPECT_EQ(got.duration, -600);
  EXPECT_EQ(got.number_of_nodes, -2);
  EXPECT_STREQ(got.job_step.chars(), "node1.example.7.0");
  EXPECT_STREQ(got.new_group_owner.chars(), "guests");
  EXPECT_STREQ(got.new_owner.chars(), "carol");
  // ops and wanted list the fields in the same order, and the index printed on a failure tells
  // which one is off: 5 is user_list_op, expected to be 12. A further field needs an entry in both
  // arrays and a higher loop bound.
  const int ops[] = {got.start_time_op, got.duration_op, got.node_op, got.shared_mode, got.remove_on_idle_mode,
                     got.user_list_op, got.group_list_op, got.group_owner_op, got.owner_op};
  const int wanted[] = {1, 3, 5, 0, 1, 12, 16, 1, 2};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(ops[i], wanted[i]) << i;
  // A fresh record changes nothing.
  QmChangeReservationParms fresh(0);
  for (int op : {fresh.start_time_op, fresh.duration_op, fresh.node_op, fresh.shared_mode, fresh.remove_on_idle_mode,
                 fresh.user_list_op, fresh.group_list_op, fresh.group_owner_op, fresh.owner_op}) {
    EXPECT_EQ(op, -1);
  }
}

TEST(CmdParms, TheMoveRecordRoutesAndDecodesEqual) {
  QmMoveJobParms move(0);
  fill_base(move);
  move.job_name = "node1.6";
  move.target_cluster = "east";
  QmMoveJobParms got(0);
  ASSERT_EQ(round_trip(&move, &got), &got);
  expect_base(got, 0);
  EXPECT_EQ(got.sub_type(), 88);
  EXPECT_STREQ(got.job_name.chars(), "node1.6");
  EXPECT_STREQ(got.target_cluster.chars(), "east");
}

// The return address travels with a relayed record and names a destination only for one: a
// record without the relay's mark never makes a daemon send anywhere.
TEST(CmdParms, TheReturnAddressAndTheReturnDataRouteAndDecodeEqual) {
  QmMoveJobParms move(0);
  fill_base(move);
  // remote_cluster is the mark that return_address() goes by, and remote_return holds the address
  // itself. Both have to travel for the checks below to find the address.
  move.remote_cluster = "west";
  move.remote_return.cluster = "west";
  move.remote_return.host = "relay.west.example";
  move.remote_return.key = 41;
  QmMoveJobParms got(0);
  ASSERT_EQ(round_trip(&move, &got), &got);
  ASSERT_NE(got.return_address(), nullptr);
  EXPECT_STREQ(got.return_address()->cluster.chars(), "west");
  EXPECT_STREQ(got.return_address()->host.chars(), "relay.west.example");
  EXPECT_EQ(got.return_address()->key, 41);
  // Clearing the mark alone hides the address, although remote_return still holds its cluster,
  // host and key.
  got.remote_cluster = "";
  EXPECT_EQ(got.return_address(), nullptr);
  QmMoveJobParms plain(0);
  fill_base(plain);
  QmMoveJobParms plain_got(0);
  ASSERT_EQ(round_trip(&plain, &plain_got), &plain_got);
  EXPECT_EQ(plain_got.return_address(), nullptr);

  QmReturnCmdParms data(0);
  fill_base(data);
  data.remote_cluster = "east";
  data.remote_return = move.remote_return;
  data.code = 143;
  data.result = -2;
  data.text = "qmmovejob: 4071-021 Cannot connect to Qmill_schedd on host a1.\n";
  QmReturnCmdParms data_got(0);
  ASSERT_EQ(round_trip(&data, &data_got), &data_got);
  EXPECT_EQ(data_got.sub_type(), 89);
  // The test sets neither return_type nor data_type, so these two checks pin the values that a
  // return record has without being told.
  EXPECT_EQ(data_got.return_type, RETURN_TO_REQUESTER);
  EXPECT_EQ(data_got.data_type, DATA_RESULT_AND_MESSAGE);
  EXPECT_EQ(data_got.code, 143);
  EXPECT_EQ(data_got.result, -2);
  EXPECT_STREQ(data_got.text.chars(), data.text.chars());
  EXPECT_EQ(data_got.remote_return.key, 41);
}

TEST(CmdParms, PreemptMethodNames) {
  // The table is shifted by one because the loop starts at -1: method -1 reads names[0], method 0
  // reads names[1] ("suspend") and method 5 reads names[6]. Both ends lie just outside the known
  // methods and give "unknown".
  const char* const names[] = {"unknown", "suspend", "vacate", "remove", "system hold", "user hold", "unknown"};
  for (int method = -1; method <= 5; ++method) EXPECT_STREQ(preemptMethodName(method), names[method + 1]) << method;
}

TEST(CmdParms, AWrongRecordKindIsRefused) {
  QmPreemptParms sent(0);
  QueryParms other(0);
  // round_trip() expects decoding to succeed, so its steps are spelled out here for a decode that
  // has to fail.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  QmStream writer(new FileDesc(fds[0]));
  QmStream reader(new FileDesc(fds[1]));
  ASSERT_EQ(writer.route(static_cast<Element*>(&sent)), 1);
  ASSERT_EQ(writer.endofrecord(1), 1);
  reader.decode();
  ASSERT_EQ(reader.skiprecord(), 1);
  // The target is an existing record of another class, sub_type 71 against the 73 that was sent.
  // The decoder is not free to allocate a fitting one and has to answer 0.
  Element* target = &other;
  EXPECT_EQ(Element::route_decode(reader, target), 0);
}

TEST(CmdParms, EnCryptDataAddsNothing) {
  QueryParms q(0);
  fill_base(q);
  // Both buffers start as null with size 0; encoding allocates them, and the test releases them
  // with free() at the end.
  datum before{nullptr, 0}, after{nullptr, 0};
  {
    // The inner block destroys the stream before the buffer is looked at. The second block does
    // the same, so the two encodings differ only by the enCryptData call between them.
    QmStream s(&before, NetStream::ENCODE);
    ASSERT_EQ(s.route(static_cast<Element*>(&q)), 1);
  }
  EXPECT_EQ(enCryptData(&q), 0);
  {
    QmStream s(&after, NetStream::ENCODE);
    ASSERT_EQ(s.route(static_cast<Element*>(&q)), 1);
  }
  // The sizes must agree before memcmp runs, because it reads before.dsize bytes from both
  // buffers.
  ASSERT_EQ(before.dsize, after.dsize);
  EXPECT_EQ(memcmp(before.dptr, after.dptr, before.dsize), 0);
  EXPECT_EQ(q.credential_data.size(), 0);
  free(before.dptr);
  free(after.dptr);
}

}  // namespace

#include "ConfigTestSupport.h"
#include "qm/Cluster.h"

namespace {

TEST(ClusterWire, TheClusterRoutesItsSettings) {
  qm_config_test::ConfigFiles files("SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = NO_ADAPTER\n"
                                    "QMILL_ADMIN = root ops\nNEGOTIATOR_INTERVAL = 45\n",
                                    "[machine cm1]\ncentral_manager = true\nschedd_host = true\n[machine n2]\n");
  ASSERT_TRUE(files.install());
  datum buffer{nullptr, 0};
  {
    QmStream writer(&buffer, NetStream::ENCODE);
    ASSERT_EQ(writer.route(static_cast<Element*>(QmConfig::this_cluster)), 1);
  }
  // One encoded buffer serves both passes, each through a new reader, so it can be freed only
  // after the loop.
  for (bool into_empty : {true, false}) {
    QmCluster empty;
    QmStream reader(&buffer, NetStream::DECODE);
    Element* got = into_empty ? &empty : nullptr;
    ASSERT_NE(Element::route_decode(reader, got), 0);
    auto* c = dynamic_cast<QmCluster*>(got);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->scheduler_type(), BACKFILL);
    EXPECT_EQ(c->preemption_support(), QmCluster::PREEMPT_NO_ADAPTER);
    EXPECT_EQ(c->negotiator_interval(), 45);
    EXPECT_EQ(text(c->admin_list()), "root,ops");
    // n2 sets neither flag, so the central manager and schedd lists hold cm1 alone, while
    // machine_list has both machines in file order.
    EXPECT_EQ(text(c->central_manager_list()), "cm1");
    EXPECT_EQ(text(c->machine_list()), "cm1,n2");
    EXPECT_EQ(text(c->schedd_host_list()), "cm1");
    if (!into_empty) delete c;
  }
  free(buffer.dptr);
}

}  // namespace
