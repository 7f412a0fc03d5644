// Jobs and steps on the wire: a job routed over a socket arrives as the receiver's own classes
// with every value the submitted-job dump shows, a wanted-codes list limits what travels, and a
// step record decoded into a live step updates the step's statuses in place, all or nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "JobRecords.h"
#include "MachineRecords.h"
#include "RouteOverSocketpair.h"
#include "qm/Machine.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"

using job_test::dump_job;
using job_test::make_job;
using job_test::make_step;
using machine_test::Record;

namespace {

// The receiver's classes: they record every item code handed to them.
struct ReceivedJob : Job {
  // Holds the codes in order of arrival, repeats included.
  std::vector<int> codes;
  int do_insert(QM_Specification code, Element* value) override {
    // The code is noted before the base class sees the item, so an item that Job refuses is still
    // listed. The base's result goes back unchanged, which keeps decoding as it is for a plain
    // Job.
    codes.push_back(code);
    return Job::do_insert(code, value);
  }
};

// Steps inside a routed job become this class too, because the step hook is separate from the job
// hook and both are set together.
struct ReceivedStep : Step {
  std::vector<int> codes;
  int do_insert(QM_Specification code, Element* value) override {
    codes.push_back(code);
    return Step::do_insert(code, value);
  }
};

// Sets the daemon hooks for one test.
struct ReceiverHooks {
  // The hooks are static members and so hold for the whole process: while this object lives,
  // decoding makes the recording classes. Jobs built by make_job are not affected, since it uses
  // new directly.
  ReceiverHooks() {
    Job::_allocFcn = []() -> Job* { return new ReceivedJob; };
    Step::_allocFcn = []() -> Step* { return new ReceivedStep; };
  }
  // Runs also when a failed ASSERT leaves the test early, so the next test does not inherit the
  // recording classes.
  ~ReceiverHooks() {
    Job::_allocFcn = nullptr;
    Step::_allocFcn = nullptr;
  }
};

// Returns null when the job has fewer steps than index + 1. Most callers use the result unchecked,
// so they must ask only for steps they know to exist.
Step* step_at(Job& job, int index) {
  UiListCursor cursor = nullptr;
  Step* step = job.steps()->first(cursor);
  for (int i = 0; step != nullptr && i < index; ++i) step = job.steps()->next(cursor);
  return step;
}

// Null when the step has no machine. Otherwise this is the step's own status and not a copy, which
// lets tests compare the pointer before and after a decode.
Status* first_status(Step& step) {
  UiListCursor cursor = nullptr;
  QmMachine* machine = step.getFirstMachine(cursor);
  return machine == nullptr ? nullptr : step.machineStatus(machine);
}

TEST(JobWire, TwoStepJobArrivesAsTheReceiversClassesWithEveryDumpedValue) {
  ContextRef<Job> sent(make_job({"wire-m1.example.org", "wire-m2"}), "test");
  ReceiverHooks hooks;
  ContextRef<Context> received = route_over_socketpair(sent.get());
  // The cast fails if the receiver built a plain Job and did not ask the hook.
  auto* job = dynamic_cast<ReceivedJob*>(received.get());
  ASSERT_NE(job, nullptr);
  EXPECT_STREQ("hostA.7", job->id().chars());
  ASSERT_EQ(2, job->stepCount());
  for (int i = 0; i < 2; ++i) {
    Step* step = step_at(*job, i);
    ASSERT_NE(dynamic_cast<ReceivedStep*>(step), nullptr) << i;
    // Each step must point back to the received job, and its id is expected to be built from that
    // job's name.
    EXPECT_EQ(job, step->job());
    EXPECT_EQ(std::string("hostA.7.") + std::to_string(i), step->id().chars());
  }
  // The job and step dumps cover the nested credential, environments, adapter requests, nodes and
  // tasks, so one comparison stands for all of them.
  EXPECT_EQ(dump_job(*sent.get()), dump_job(*job));
}

TEST(JobWire, StepValuesOutsideTheDumpSurviveToo) {
  ContextRef<Job> sent(make_job({"wire-m1.example.org", "wire-m2"}), "test");
  ContextRef<Context> received = route_over_socketpair(sent.get());
  auto* job = dynamic_cast<Job*>(received.get());
  ASSERT_NE(job, nullptr);
  // The second step is used because its seed is 1, so its seeded values differ from the unseeded
  // bases.
  Step& want = *step_at(*sent.get(), 1);
  Step& got = *step_at(*job, 1);
  // The bytes of the two steps are the same, so every routed field and sub-object agrees.
  EXPECT_EQ(machine_test::snapshot(&want), machine_test::snapshot(&got));
  // These fields are also part of the byte comparison; checking them by value shows that they hold
  // what make_step set, and not merely that both sides encode alike.
  EXPECT_EQ(Step::RUNNING, got.state);
  EXPECT_EQ(Step::STARTING, got.previous_state);
  EXPECT_EQ(0x8000000000000001ULL, got.accounting_key);
  EXPECT_EQ(3, got.mplID());
  EXPECT_STREQ("hostB.9.0", got.preempting_step_id.chars());
  ASSERT_EQ(2, got.machineCount());
  Status* status = first_status(got);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Status::RUNNING, status->code);
  EXPECT_EQ(11, status->job_usage.usage.utime_sec);
  EXPECT_EQ(22, status->starter_usage.usage.stime_sec);
  // The text and its level sit in two lists, and the same index in both belongs to one message.
  EXPECT_STREQ("started", status->messages[0].chars());
  EXPECT_EQ(2, status->message_levels[0]);
  EXPECT_EQ(job->command_file, sent->command_file);
  EXPECT_EQ(77, job->identity);
  EXPECT_EQ(123, job->queue_key);
}

// A step's host list and each node's entry in it travel with the step; a node without an entry
// arrives without one.
TEST(JobWire, TheHostListAndTheNodesEntriesTravelWithTheStep) {
  ContextRef<Job> sent(make_job({"wire-m1.example.org", "wire-m2"}), "test");
  Step& step = *step_at(*sent.get(), 0);
  step.host_list.insert(string("wire-m2"));
  // No machine of the step has this name, so the list has to travel as plain names and cannot be
  // rebuilt from the machines.
  step.host_list.insert(string("nosuchhost"));
  Node* second = new Node;
  step.addNode(second);
  UiListCursor cursor = nullptr;
  // The first call with a null cursor returns the node that make_step added. Only that node gets
  // an entry; the second node keeps the value it was constructed with.
  step.nodes().next(cursor)->hostlist_index = 1;
  ContextRef<Context> received = route_over_socketpair(sent.get());
  auto* job = dynamic_cast<Job*>(received.get());
  ASSERT_NE(job, nullptr);
  Step& got = *step_at(*job, 0);
  ASSERT_EQ(2, got.host_list.size());
  EXPECT_STREQ("wire-m2", got.host_list[0].chars());
  EXPECT_STREQ("nosuchhost", got.host_list[1].chars());
  std::vector<int> indexes;
  cursor = nullptr;
  for (Node* node = got.nodes().next(cursor); node != nullptr; node = got.nodes().next(cursor)) {
    indexes.push_back(node->hostlist_index);
  }
  // At least two nodes are needed, or front and back would be the same node and the two checks
  // below could not both hold.
  ASSERT_GE(indexes.size(), 2u);
  EXPECT_EQ(1, indexes.front());
  // -1 marks a node without an entry; 0 would not do, as it is the index of the first host.
  EXPECT_EQ(-1, indexes.back());
  // The other step was given no hosts, so the list must not spill over from step 0.
  EXPECT_EQ(0, step_at(*job, 1)->host_list.size());
}

// The codes the standard query listing asks for.
const int kListingCodes[] = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006, 40012, 23004,
                             42003, 40051, 40052, 40010, 40002, 40048, 40082, 40084, 40085, 40086,
                             40087, 40088, 40089, 40090, 42061, 42062, 42063, 42064, 42065};

TEST(JobWire, WantedCodesBringOnlyThoseItemsAndTheIdentifyingOnes) {
  // The list is handed to the route by pointer; the other tests leave that argument out and get
  // everything.
  Vector<int> wanted(0, 5);
  for (int code : kListingCodes) wanted.insert(code);
  ContextRef<Job> sent(make_job({"wire-m1.example.org"}), "test");
  ReceiverHooks hooks;
  ContextRef<Context> received = route_over_socketpair(sent.get(), &wanted);
  auto* job = dynamic_cast<ReceivedJob*>(received.get());
  ASSERT_NE(job, nullptr);

  // The recorded codes are checked against this set to find items that should not have come.
  // Wanted items that are absent would pass that check, so the value checks further down look for
  // them.
  std::set<int> allowed(std::begin(kListingCodes), std::end(kListingCodes));
  // The sub-objects that lead to wanted items travel too: the credential (6001), the step
  // variables (42003 ...) and, with the machine list, the statuses.
  allowed.insert({SpecJobCredential, SpecStepVariables, SpecStepMachineStatus});
  for (int code : job->codes) EXPECT_TRUE(allowed.count(code)) << specification_name(code);
  auto* step = dynamic_cast<ReceivedStep*>(step_at(*job, 0));
  ASSERT_NE(step, nullptr);
  for (int code : step->codes) EXPECT_TRUE(allowed.count(code)) << specification_name(code);

  // What was asked for arrived ...
  EXPECT_STREQ("hostA.7", job->id().chars());
  EXPECT_STREQ("hostS", job->submit_host.chars());
  EXPECT_EQ(1699999000, job->queue_date);
  EXPECT_STREQ("alice", job->credential()->user_name.chars());
  EXPECT_EQ(Step::RUNNING, step->state);
  EXPECT_EQ(sent->steps()->count(), job->steps()->count());
  EXPECT_EQ(step_at(*sent.get(), 0)->flags, step->flags);
  // 900 is the base that make_step uses plus step number 0.
  EXPECT_EQ(900, step->q_sysprio);
  EXPECT_EQ(1700000100, step->dispatch_time);
  EXPECT_STREQ("hostB.9.0", step->preempting_step_id.chars());
  EXPECT_STREQ("class0", step->stepVars()->job_class.chars());
  EXPECT_EQ(4, step->stepVars()->blocking_factor);
  EXPECT_EQ(1, step->machineCount());
  // ... and nothing else.
  EXPECT_EQ(-1, job->credential()->uid);
  // make_job and make_step give each of these a value or an entry, so an empty text or a zero
  // count here means that the item did not travel.
  EXPECT_EQ(0, job->command_file.length());
  EXPECT_EQ(0, job->environments.size());
  EXPECT_EQ(0, step->name().length());
  EXPECT_EQ(0, step->nodeCount());
  EXPECT_EQ(0, step->adapterReqCount());
  EXPECT_EQ(0, step->stepVars()->account.length());
  // The machine list brings each machine's status code and usage, and nothing else of it.
  EXPECT_EQ(Status::RUNNING, first_status(*step)->code);
  EXPECT_EQ(11, first_status(*step)->job_usage.usage.utime_sec);
  // The sender's status had one message, "started"; it stays behind although the status itself
  // came.
  EXPECT_EQ(0, first_status(*step)->messages.size());
}

// A step as the machine's starter reports it: the same step and machine, new status values.
Step* reported_step(const char* machine, Status::state_code code) {
  // Number 0 matches the live steps of the tests below. All else equals a fresh make_step, so only
  // the values changed here can differ after a decode.
  Step* step = make_step(0, {machine});
  Status* status = first_status(*step);
  status->code = code;
  status->old_state = Status::RUNNING;
  // The new numbers differ from the 11 and 22 of make_step, and the job's and the starter's differ
  // from each other, so both a missed update and a swap are noticed.
  status->job_usage.usage.utime_sec = 101;
  status->job_usage.usage.nvcsw = 7;
  status->starter_usage.usage.utime_sec = 202;
  status->starter_usage.usage.maxrss = 9;
  step->state = Step::COMPLETE_PENDING;
  return step;
}

TEST(JobWire, StepRecordDecodedIntoALiveStepUpdatesItsStatusInPlace) {
  ContextRef<Step> live(make_step(0, {"live-m1"}), "test");
  Status* status = first_status(*live.get());
  ASSERT_NE(status, nullptr);
  // The report spells the machine's name in capitals. It must still match "live-m1"; otherwise the
  // decode would replace the machine and its status.
  ContextRef<Step> report(reported_step("LIVE-M1", Status::COMPLETED), "test");
  Record record;
  ASSERT_TRUE(machine_test::encode(report.get(), record));

  // A pointer that is already set makes decode fill that object; a null one, as in the tests that
  // start from made, makes it create a new one.
  Element* into = live.get();
  ASSERT_TRUE(machine_test::decode(record.bytes, into));
  EXPECT_EQ(Step::COMPLETE_PENDING, live->state);
  ASSERT_EQ(1, live->machineCount());
  // The same address as before: code that holds a pointer to the status keeps seeing current
  // values.
  EXPECT_EQ(status, first_status(*live.get()));
  EXPECT_EQ(Status::COMPLETED, status->code);
  // old_state was READY in the live step, so this value too came from the record.
  EXPECT_EQ(Status::RUNNING, status->old_state);
  EXPECT_TRUE(status->job_usage == first_status(*report.get())->job_usage);
  EXPECT_TRUE(status->starter_usage == first_status(*report.get())->starter_usage);
}

// The start daemon's step holds its dispatch usage (with the usage file hung on it) beside the
// Status; a report from the starter carries a copy of it back. Both holders keep one object.
TEST(JobWire, StepRecordDecodedIntoALiveStepUpdatesItsDispatchUsageInPlace) {
  ContextRef<Step> live(make_step(0, {"usage-m1"}), "test");
  Status* status = first_status(*live.get());
  // The test and the status both hold this object, like the two holders in the start daemon.
  ContextRef<DispatchUsage> held(new DispatchUsage, "test");
  status->dispatchUsage(held.get());
  held->update_event(1, string("started"), 1700000000);

  ContextRef<Step> report(reported_step("usage-m1", Status::RUNNING), "test");
  // The copy starts with the "started" event and gets a second one. It is separate from held, so
  // held can change only through the decode.
  ContextRef<DispatchUsage> echoed(held->dup(), "test");
  echoed->step_usage.usage.utime_sec = 33;
  echoed->update_event(2, string("checkpointed"), 1700000100);
  first_status(*report.get())->dispatchUsage(echoed.get());
  Record record;
  ASSERT_TRUE(machine_test::encode(report.get(), record));
  Element* into = live.get();
  ASSERT_TRUE(machine_test::decode(record.bytes, into));
  // Attaching a new object would leave the other holder with outdated values, so the address must
  // stay the same.
  EXPECT_EQ(held.get(), status->dispatchUsage());
  EXPECT_EQ(33, held->step_usage.usage.utime_sec);
  // Two events, not three: the record's list takes the place of the old one and is not added to
  // it.
  ASSERT_EQ(2, held->events.size());
  EXPECT_STREQ("checkpointed", held->events[1].text.chars());

  // A report without a dispatch usage leaves the attached one as it is.
  ContextRef<Step> bare(reported_step("usage-m1", Status::COMPLETED), "test");
  Record bare_record;
  ASSERT_TRUE(machine_test::encode(bare.get(), bare_record));
  // decode takes the pointer by reference, so it is set again before each use.
  into = live.get();
  ASSERT_TRUE(machine_test::decode(bare_record.bytes, into));
  EXPECT_EQ(Status::COMPLETED, status->code);
  EXPECT_EQ(held.get(), status->dispatchUsage());
  EXPECT_EQ(2, held->events.size());
}

TEST(JobWire, TruncatedStepRecordLeavesTheLiveStepAsItWas) {
  ContextRef<Step> live(make_step(0, {"live-m2"}), "test");
  Status* status = first_status(*live.get());
  // Taken before any decode; each cut is compared with this one text, so a change made by an
  // earlier cut could not hide behind a later one.
  std::string before = machine_test::snapshot(live.get());
  // The state, code and usages all differ from the live step's, so even a partly applied record
  // would change the snapshot.
  ContextRef<Step> report(reported_step("live-m2", Status::REMOVED), "test");
  Record record;
  ASSERT_TRUE(machine_test::encode(report.get(), record));
  // The record is cut near its start, in the middle and four bytes before its end. At the last cut
  // almost every item can be read, so values must not reach the live step before the whole record
  // has been read.
  for (int cut : {8, record.bytes.dsize / 2, record.bytes.dsize - 4}) {
    Element* into = live.get();
    EXPECT_FALSE(machine_test::decode(record.prefix(cut), into)) << cut;
    EXPECT_EQ(before, machine_test::snapshot(live.get())) << cut;
    // The snapshot compares values only; the address shows that the status was not replaced by an
    // equal one.
    EXPECT_EQ(status, first_status(*live.get()));
    EXPECT_EQ(Status::RUNNING, status->code);
  }
}

TEST(JobWire, DecodedMachineListFollowsTheNamesAndKeepsStatusesOfKnownMachines) {
  ContextRef<Step> live(make_step(0, {"follow-a", "follow-b"}), "test");
  ContextRef<Machine> b("test");
  b.adopt(Machine::get_machine("follow-b"));
  // The status of the one machine that is in both lists; it is looked up now so that its address
  // can be compared afterwards.
  Status* kept = live->machineStatus(b.get());
  ASSERT_NE(kept, nullptr);
  // Against the live list of a and b, this one drops follow-a, keeps follow-b and adds follow-c.
  ContextRef<Step> report(make_step(0, {"follow-b", "follow-c"}), "test");
  Record record;
  ASSERT_TRUE(machine_test::encode(report.get(), record));
  Element* into = live.get();
  ASSERT_TRUE(machine_test::decode(record.bytes, into));

  std::vector<std::string> names;
  UiListCursor cursor = nullptr;
  for (QmMachine* m = live->getFirstMachine(cursor); m != nullptr; m = live->getNextMachine(cursor)) {
    names.push_back(m->name().chars());
  }
  // The order is that of the record: follow-b moves from second place to first.
  EXPECT_EQ((std::vector<std::string>{"follow-b", "follow-c"}), names);
  EXPECT_EQ(kept, live->machineStatus(b.get()));
}

TEST(JobWire, JobRecordInUpdateModeUpdatesTheStepsOfALiveJob) {
  ContextRef<Job> live(make_job(), "test");
  Step* first = step_at(*live.get(), 0);
  Step* second = step_at(*live.get(), 1);
  ContextRef<Job> report(make_job(), "test");
  // One change in each step and one in the job itself, so an update that reaches only one level or
  // only the first step is noticed.
  step_at(*report.get(), 0)->state = Step::COMPLETED;
  step_at(*report.get(), 1)->completion_code = 9;
  report->queue_date = 5;

  Record record;
  {
    // The stream is set up by hand and not through machine_test::encode because the update mode
    // must be on before the job is routed. The inner block ends the stream before its bytes are
    // decoded.
    QmStream out(&record.bytes, 0);
    out.set_update_mode(1);
    Element* const sent = report.get();
    ASSERT_TRUE(out.route(sent));
  }
  Element* into = live.get();
  ASSERT_TRUE(machine_test::decode(record.bytes, into));
  EXPECT_EQ(5, live->queue_date);
  ASSERT_EQ(2, live->stepCount());
  // Both steps must be the objects from before the decode, and the count of 2 above shows that the
  // record's steps were not added as new ones.
  EXPECT_EQ(first, step_at(*live.get(), 0));
  EXPECT_EQ(second, step_at(*live.get(), 1));
  EXPECT_EQ(Step::COMPLETED, first->state);
  EXPECT_EQ(9, second->completion_code);
  // The updated step still belongs to the live job and not to some job made while decoding.
  EXPECT_EQ(live.get(), first->job());
}

TEST(JobWire, EnvironmentEntriesThatDoNotFitTheSizesAreRefused) {
  ContextRef<Job> job(make_job(), "test");
  std::string before = dump_job(*job.get());
  Vector<int> sizes(0, 5);
  // Two sets of two call for four entries, but only three follow, so the environments must stay as
  // they are.
  sizes.insert(2);
  sizes.insert(2);
  job->insert(SpecJobEnvironmentSizes, Element::allocate_array(29, sizes));
  Vector<string> entries = job_test::words({"X=1", "Y=2", "Z=3"});
  // The sizes go in before the entries, because the entries are divided up by the sizes received
  // last.
  job->insert(SpecJobEnvironmentEntries, Element::allocate_array(55, entries));
  EXPECT_EQ(before, dump_job(*job.get()));
  // Now the sizes 2, 2 and -1 add up to 3, which is exactly the number of entries. A check of the
  // sum alone would accept them, so the negative size has to be refused for itself.
  sizes.insert(-1);
  job->insert(SpecJobEnvironmentSizes, Element::allocate_array(29, sizes));
  job->insert(SpecJobEnvironmentEntries, Element::allocate_array(55, entries));
  EXPECT_EQ(before, dump_job(*job.get()));
}

// The step's rarely set texts (its own and its variables') hold a block only while set: a step
// decoded from a record is given texts of its own, and a record with them empty decoded into it
// empties them and leaves nothing held.
TEST(JobWire, RarelySetTextsOfADecodedStepAreItsOwnAndEmptyOnesHoldNothing) {
  // Lists the texts in a fixed order, so index i means the same text in both steps and the index
  // printed on a failure tells which one it was.
  auto sparse_texts = [](Step& step) {
    StepVars& v = *step.stepVars();
    return std::vector<SparseString*>{&step.dependency, &step.reservation_id, &step.requested_reservation_id,
                                      &step.preempting_step_id, &step.message, &step.task_geometry,
                                      &step.tracker, &step.tracker_args, &step.umask, &step.ob_partition_id,
                                      &v.account, &v.comment, &v.shell, &v.initial_dir, &v.input_file,
                                      &v.output_file, &v.error_file, &v.ckpt_dir, &v.ckpt_execute_dir,
                                      &v.ckpt_file, &v.notify_user, &v.ob_partition, &v.rset_name};
  };
  ContextRef<Step> sent(make_step(0), "test");
  // make_step does not set this text, and the loop below demands that each of the sender's texts
  // holds a block.
  sent->ob_partition_id = "partition-of-the-step";
  sent->stepVars()->notify_user = "user@hostA";
  Record full;
  ASSERT_TRUE(machine_test::encode(sent.get(), full));
  Element* made = nullptr;
  ASSERT_TRUE(machine_test::decode(full.bytes, made));
  ContextRef<Step> copy("test");
  // From here the ContextRef holds the decoded step; a null result of the cast is caught on the
  // next line.
  copy.reset(dynamic_cast<Step*>(made));
  ASSERT_NE(copy.get(), nullptr);
  std::vector<SparseString*> sent_texts = sparse_texts(*sent.get());
  std::vector<SparseString*> copy_texts = sparse_texts(*copy.get());
  for (size_t i = 0; i < sent_texts.size(); ++i) {
    ASSERT_TRUE(sent_texts[i]->holds_block()) << i;  // make_step sets every text
    EXPECT_EQ(sent_texts[i]->text(), copy_texts[i]->text()) << i;
    *copy_texts[i] += "!";
    // After the "!" is appended to the copy, the sender's text must be unchanged; if the two
    // shared their characters, they would still be equal.
    EXPECT_NE(sent_texts[i]->text(), copy_texts[i]->text()) << i;
  }
  EXPECT_STREQ("waiting", sent->message.chars());

  // In a newly made step none of the listed texts is set, so its record carries them all as empty.
  ContextRef<Step> bare(new Step, "test");
  Record empty;
  ASSERT_TRUE(machine_test::encode(bare.get(), empty));
  Element* into = copy.get();
  ASSERT_TRUE(machine_test::decode(empty.bytes, into));
  copy_texts = sparse_texts(*copy.get());  // the record brings the step variables anew
  for (size_t i = 0; i < copy_texts.size(); ++i) {
    // An empty value alone is not enough: the block that held the earlier text must be gone as
    // well.
    EXPECT_FALSE(copy_texts[i]->holds_block()) << i;
    EXPECT_STREQ("", copy_texts[i]->chars()) << i;
    EXPECT_EQ(0, copy_texts[i]->length()) << i;
  }
  EXPECT_STREQ("waiting", sent->message.chars());
}

// A daemon's step that keeps the last dispatch time the library's step does not have.
struct DaemonStep : Step {
  int last_dispatch_time = 0;
  // Answers the one extra code and leaves the others to Step, so the encoder finds the item only
  // in a step of this class.
  Element* fetch(QM_Specification code) override {
    if (code == SpecStepLastDispatchTime) return Element::allocate_int(last_dispatch_time);
    return Step::fetch(code);
  }
};

TEST(JobWire, ItemsOfASubclassTravelOnlyFromASubclassThatAnswersThem) {
  ReceiverHooks hooks;
  // The codes are returned by value because the decoded step goes away with held when the lambda
  // ends. If the step is not of the recording class the list is empty, and the first check on the
  // plain step fails.
  auto received_codes = [](Step* sent) {
    Record record;
    EXPECT_TRUE(machine_test::encode(sent, record));
    Element* made = nullptr;
    EXPECT_TRUE(machine_test::decode(record.bytes, made));
    ContextRef<Context> held("test");
    held.reset(dynamic_cast<Context*>(made));
    auto* step = dynamic_cast<ReceivedStep*>(held.get());
    return step == nullptr ? std::vector<int>{} : step->codes;
  };
  auto has = [](const std::vector<int>& codes, int code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  ContextRef<Step> plain(make_step(0), "test");
  std::vector<int> codes = received_codes(plain.get());
  // An item known to travel, which shows that the recording works before the absence of other
  // codes is taken to mean anything.
  EXPECT_TRUE(has(codes, SpecStepDispatchTime));
  EXPECT_FALSE(has(codes, SpecStepLastDispatchTime));
  EXPECT_FALSE(has(codes, SpecStepPreemptWaitList));
  ContextRef<DaemonStep> daemon(new DaemonStep, "test");
  daemon->last_dispatch_time = 1700000300;
  codes = received_codes(daemon.get());
  EXPECT_TRUE(has(codes, SpecStepLastDispatchTime));
  // DaemonStep does not answer this code either, so being a subclass is not enough; each item
  // needs its own answer.
  EXPECT_FALSE(has(codes, SpecStepPreemptWaitList));
}

TEST(JobWire, ItemsOfTheWrongKindChangeNothing) {
  ContextRef<Step> step(make_step(1), "test");
  std::string before = machine_test::snapshot(step.get());
  // Even a text that names a state is not converted; the item must be of the kind the field takes.
  step->insert(SpecStepState, Element::allocate_string("Running"));
  step->insert(SpecStepName, Element::allocate_int(4));
  // The next three aim at the node, the machine names and the machine status, where an accepted
  // item would change the step's structure and not just one value.
  step->insert(SpecStepNode, Element::allocate_int(4));
  step->insert(SpecStepMachineNames, Element::allocate_int(4));
  step->insert(SpecStepMachineStatus, Element::allocate_string("x"));
  EXPECT_EQ(before, machine_test::snapshot(step.get()));
}

}  // namespace

// A step's last scheduling result travels as its report text, and only when the step holds one.
TEST(JobWireScheduleReport, TheReportTextArrivesAsTheDecodedStepsReport) {
  ContextRef<Job> sent(make_job({"wire-m1.example.org"}), "test");
  Step* with = step_at(*sent.get(), 0);
  auto result = std::make_unique<StepScheduleResult>();
  result->storeGlobalScheduleResult(1, "Not enough initiators");
  // storeMachineResult takes no machine name, so the machine must be set up first for the reason
  // to be filed under it.
  result->setupMachineScheduleResult(string("wire-m1.example.org"));
  result->storeMachineResult(2, "class small is drained");
  // The text is copied out now because the step takes over the result on the next line and the
  // local pointer is then null.
  const std::string report = result->getReport().chars();
  with->setScheduleResult(std::move(result));
  ContextRef<Context> received = route_over_socketpair(sent.get());
  auto* job = dynamic_cast<Job*>(received.get());
  ASSERT_NE(job, nullptr);
  ASSERT_NE(step_at(*job, 0)->scheduleResult(), nullptr);
  EXPECT_EQ(std::string(step_at(*job, 0)->scheduleResult()->getReport().chars()), report);
  // Two empty reports would also be equal, so the text is searched for the machine's reason.
  EXPECT_NE(report.find("class small is drained"), std::string::npos) << report;
  // The second step was given no result; it must arrive with none and not with an empty one.
  EXPECT_EQ(step_at(*job, 1)->scheduleResult(), nullptr);
}

// A torus step's placement travels whole: the partition, its shape and connection, and the
// control-system job's number and state.
TEST(JobWireTorus, ThePlacementAndTheTorusJobArriveWithTheStep) {
  ContextRef<Job> sent(make_job({"wire-m1.example.org"}), "test");
  // Only step 0 is given a placement; step 1 stays as make_step built it and serves as the
  // contrast at the end.
  Step* with = step_at(*sent.get(), 0);
  with->mode = Step::ORBIS;
  with->ob_partition_id = "QMP3";
  with->ob_partition_size = 1024;
  with->ob_partition_state = 3;
  with->ob_job_state = 2;
  with->ob_job_number = 41;
  // The first side differs from the others, so its position in the received shape can be checked.
  for (int side : {2, 1, 1}) with->ob_partition_shape.insert(side);
  with->ob_partition_connection = 1;
  ContextRef<Context> received = route_over_socketpair(sent.get());
  auto* job = dynamic_cast<Job*>(received.get());
  ASSERT_NE(job, nullptr);
  Step* got = step_at(*job, 0);
  EXPECT_STREQ(got->ob_partition_id.chars(), "QMP3");
  EXPECT_EQ(got->ob_partition_size, 1024);
  EXPECT_EQ(got->ob_job_number, 41);
  EXPECT_EQ(got->ob_job_state, 2);
  // The size is asserted first because the next line reads an element.
  ASSERT_EQ(got->ob_partition_shape.size(), 3);
  EXPECT_EQ(got->ob_partition_shape[0], 2);
  EXPECT_EQ(got->ob_partition_connection, 1);
  // A step never placed keeps the marks of no placement.
  Step* other = step_at(*job, 1);
  // The marks differ by field: 0 for the job number, no sides for the shape, and -1 for the
  // connection, which sets it apart from a connection of 0.
  EXPECT_EQ(other->ob_job_number, 0);
  EXPECT_EQ(other->ob_partition_shape.size(), 0);
  EXPECT_EQ(other->ob_partition_connection, -1);
}
