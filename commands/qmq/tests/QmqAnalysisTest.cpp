// The model of qmq -s over records and machines the tests build: the active steps on the
// machines, the initiators left per class, the occupation tests, the switch fabrics and adapter
// records, the step state answers, the requirement lists and the host list.
#include "QmqAnalysis.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CmdUtil.h"
#include "ConfigTestSupport.h"
#include "LogCapture.h"
#include "QmqAnalysisFixture.h"
#include "QmqDriver.h"
#include "QmqTestJobs.h"
#include "qm/Adapter.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/ResourceReq.h"
#include "qm/Runpolicy.h"
#include "qm/Specifications.h"
#include "qm/SubTypes.h"
#include "qm/Task.h"

namespace {

using qmq_test::printed;
using qmq_test::kLabel;
using qmq_test::QmqAnalysis;
using qmq_test::TestMachine;
using qmq_test::TestStep;

// --- Machine model ----------------------------------------------------------------------------

TEST_F(QmqAnalysis, AStepsInstancesOnOneMachineMakeOneRecordAndTheMasterTaskTakesNoInitiator) {
  // Both machines are recorded before any step is activated, because
  // AddActiveJobStepsInfoToMachines() hangs the counts on machine records that already exist.
  TestMachine a("nodea"), b("nodeb");
  QMQ_MACH_INFO* ra = add(a);
  QMQ_MACH_INFO* rb = add(b);
  TestStep serial("small");
  // Five instances give a count of 3: three name nodea, "elsewhere" has no machine record, and the
  // null name leaves the instance without a machine at all. The last two must be passed over
  // without an error.
  serial.task({"nodea", "nodea", "nodea", "elsewhere", nullptr});
  activate(serial);
  TestStep parallel("large", 1);
  parallel.task({"nodeb"}, 1);  // the master task
  parallel.task({"nodeb", "nodeb"});
  // Pushed by hand because activate() gives its step the fixed id ending in 4.0; a second step
  // needs an id of its own to stay apart from the first.
  global_active_jobsteps.push_back(new QMQ_ACTIVE_JOBSTEP{"hosta.example.org.5.0", "bob", &parallel.record});
  ASSERT_EQ(AddActiveJobStepsInfoToMachines(), 0);

  ASSERT_EQ(ra->active_steps->size(), 1u);
  EXPECT_EQ((*ra->active_steps)[0]->count, 3);
  // The active record points at the step's own record rather than at a copy, so the step must
  // outlive every use of the machine record.
  EXPECT_EQ((*ra->active_steps)[0]->step, &serial.record);
  EXPECT_EQ(count_of(ra->class_counts, "small"), 3);
  EXPECT_EQ(count_of(ra->group_counts, "staff"), 3);
  EXPECT_EQ(count_of(ra->user_counts, "alice"), 3);
  ASSERT_EQ(rb->active_steps->size(), 1u);
  // Three instances ran on nodeb, but the one of task kind 1 is left out, giving 3 - 1 = 2 here
  // and in the class and user counts.
  EXPECT_EQ((*rb->active_steps)[0]->count, 2);
  EXPECT_EQ(count_of(rb->class_counts, "large"), 2);
  EXPECT_EQ(count_of(rb->user_counts, "bob"), 2);
}

TEST_F(QmqAnalysis, AvailableInitiatorsFollowTheLimitTheDrainAndTheStartDaemonState) {
  struct Case {
    const char* what;
    const char* state;
    // -1 stands for no limit, which is also the default of TestMachine.
    int max_starters;
    bool drained;
    bool gang;
    int available;
  } cases[] = {
      {"no limit, 4 configured, 1 in use", "Idle", -1, false, false, 3},
      {"the class drained", "Idle", -1, true, false, 0},
      {"Busy under the gang scheduler", "Busy", -1, false, true, 3},
      {"Busy under another scheduler", "Busy", -1, false, false, 0},
      {"max_starters 2 with 1 in use", "Idle", 2, false, false, 1},
      {"the start daemon draining", "Drain", -1, false, false, 0},
  };
  for (const Case& c : cases) {
    // SetUp() clears the model once per test, not once per case. Without this call the record of
    // the previous case would stay in the model after its TestMachine had gone out of scope.
    ClearAnalysisModel();
    scheduler_is_gang = c.gang ? 1 : 0;
    cluster_busy_setting = 1;
    TestMachine m("nodea", c.state, c.max_starters);
    // Two classes are configured so that the lookups have to match by name; taking the sum or the
    // last class would not give the 4 expected for "small".
    m.with_class("small", 4, c.drained).with_class("other", 2);
    QMQ_MACH_INFO* record = add(m);
    // One call counts one initiator of "small" as in use. It comes before the computation below,
    // whose result has to take that use into account.
    UpdateActiveRecordVector(record->class_counts, "small");
    ASSERT_EQ(ComputeConfigAvailableInitiators(), 0);
    // Without a limit 4 configured less 1 in use leaves 3. With max_starters 2 the limit is the
    // smaller bound, so 2 - 1 leaves 1. A drained class, a draining start daemon, or Busy without
    // the gang scheduler gives 0.
    EXPECT_EQ(AvailableInitiatorsCount("small", record), c.available) << c.what;
    // The configured number stays 4 in every case: drain, state and limit reduce what is
    // available, not what is configured.
    EXPECT_EQ(ConfiguredInitiatorsCount("small", record), 4) << c.what;
    ASSERT_EQ(record->classes->size(), 2u);
    // A drained class is stored as 2, not as 1, so code that reads this field must not compare it
    // with 1.
    EXPECT_EQ((*record->classes)[0]->drained, c.drained ? 2 : 0) << c.what;
    // A class the machine does not have counts as 0 available initiators, not as an error value.
    EXPECT_EQ(AvailableInitiatorsCount("nosuch", record), 0);
  }
}

TEST_F(QmqAnalysis, UnderGangThePreemptClassRuleDecidesBothOccupationTests) {
  // The rule for "big" names the classes small and medium. No rule is written for "nosuchrule",
  // which the test uses as the contrast.
  qm_config_test::ConfigFiles files("PREEMPT_CLASS.big = all:small enough:medium\n", "");
  std::string problem;
  ASSERT_TRUE(files.install(&problem)) << problem;
  scheduler_is_gang = 1;
  TestMachine m("nodea");
  QMQ_MACH_INFO* record = add(m);
  EXPECT_EQ(MachineHasNotSharedRunningTask("big", record), 0);  // nothing runs
  EXPECT_EQ(MachineHasActiveStepsAfterPreemption("big", record), 0);
  TestStep small("small");
  small.record.flags = QMQ_NODE_NOT_SHARED;
  // The step goes straight into the machine's active list, so neither global_active_jobsteps nor
  // the instance counting takes part. The list keeps a pointer to a local record that ends with
  // the test body, before TearDown() runs, so clearing the model must not reach through it.
  UpdateActiveJobStepVector(record->active_steps, "hosta.example.org.4.0", &small.record);
  // Only a not-shared step of a class the rule preempts.
  EXPECT_EQ(MachineHasNotSharedRunningTask("big", record), 0);
  EXPECT_EQ(MachineHasActiveStepsAfterPreemption("big", record), 0);
  // With no rule for this class nothing would be preempted, so the same not-shared step both
  // occupies the machine and remains on it.
  EXPECT_EQ(MachineHasNotSharedRunningTask("nosuchrule", record), 1);
  EXPECT_EQ(MachineHasActiveStepsAfterPreemption("nosuchrule", record), 1);
  // A shared step of another class remains after preemption, and is not a not-shared one.
  TestStep other("other");
  UpdateActiveJobStepVector(record->active_steps, "hosta.example.org.5.0", &other.record);
  EXPECT_EQ(MachineHasNotSharedRunningTask("big", record), 0);
  // The step of class small would be preempted by the rule, but "other" is not named in it, so one
  // step is left. The two tests now differ: 0 for not-shared steps, 1 for steps that remain.
  EXPECT_EQ(MachineHasActiveStepsAfterPreemption("big", record), 1);
  // Another scheduler: any not-shared step occupies, any step remains.
  scheduler_is_gang = 0;
  // Without the gang scheduler the preempt rule does not help: the not-shared step of class small
  // counts although the rule for "big" names that class.
  EXPECT_EQ(MachineHasNotSharedRunningTask("big", record), 1);
  EXPECT_EQ(MachineHasActiveStepsAfterPreemption("big", record), 1);
  // A null machine record gives -1, so a caller must tell it apart from the plain answers 0 and 1.
  EXPECT_EQ(MachineHasNotSharedRunningTask("big", nullptr), -1);
}

TEST_F(QmqAnalysis, SmallPiecesOfTheModel) {
  // A count of zero gives a null pointer, not an empty set of buffers, so callers have to test for
  // it.
  EXPECT_EQ(CreateVecVecCharPtrs(0), nullptr);
  QmqMessageVectors* buffers = CreateVecVecCharPtrs(3);
  ASSERT_NE(buffers, nullptr);
  EXPECT_EQ(buffers->size(), 3u);
  FreeVecVecCharPtr(buffers, 3);
  // An empty step id is refused and adds no entry for hosta; the size of 2 checked below depends
  // on that.
  EXPECT_EQ(AddStepTo_QMQ_ScheddMachines("", "hosta"), -1);
  EXPECT_EQ(AddStepTo_QMQ_ScheddMachines("hosta.1.0", "hosta"), 0);
  EXPECT_EQ(AddStepTo_QMQ_ScheddMachines("hostb.2.0", "hostb"), 0);
  // A repeated id also returns 0, but it is not stored twice. The return value therefore does not
  // tell whether anything was added.
  EXPECT_EQ(AddStepTo_QMQ_ScheddMachines("hosta.1.0", "hosta"), 0);
  EXPECT_EQ(AddStepTo_QMQ_ScheddMachines("hosta.1.1", "hosta"), 0);
  ASSERT_EQ(qmq_schedd_machines.size(), 2u);
  // Ids are grouped by their schedd machine and keep their order of arrival, with hosta.1.0 once
  // although it was given twice.
  EXPECT_EQ(*qmq_schedd_machines[0]->step_ids, (std::vector<std::string>{"hosta.1.0", "hosta.1.1"}));
  PROC_ID id{12, 3, const_cast<char*>("hostc.example.org")};
  // The host comes first in the text although it is the last field of the struct: host, then 12,
  // then 3, joined by dots.
  EXPECT_EQ(procId_to_procName(&id), "hostc.example.org.12.3");
  EXPECT_EQ(procId_to_procName(nullptr), "");
}

// The name index finds what the search in list order finds: the first record of a name.
TEST_F(QmqAnalysis, TheNameIndexFindsTheFirstRecordOfAName) {
  // The third machine repeats the name of the first, so an index that let a later entry replace an
  // earlier one would return the wrong record.
  TestMachine a("nodea"), b("nodeb"), again("nodea");
  QMQ_MACH_INFO* first = add(a);
  QMQ_MACH_INFO* second = add(b);
  add(again);
  // The same three lookups run with the index and then with the plain search, which must stay
  // interchangeable, including the null answer for an unknown name.
  for (int indexed : {1, 0}) {
    qmq_mach_name_index = indexed;
    EXPECT_EQ(find_qmq_mach_info("nodea", &cluster_all_machines), first) << indexed;
    EXPECT_EQ(find_qmq_mach_info("nodeb", &cluster_all_machines), second) << indexed;
    EXPECT_EQ(find_qmq_mach_info("nodec", &cluster_all_machines), nullptr) << indexed;
  }
  // The loop leaves this global at 0, so the index is switched on again.
  qmq_mach_name_index = 1;
}

// --- Switch fabrics -------------------------------------------------------------------------------

TEST_F(QmqAnalysis, FabricsAreNumberedByFirstAppearanceAndAMachineWithoutAdaptersHidesNothing) {
  // The machine without adapters stands between the other two, so fabrics found after it must
  // still reach the table.
  TestMachine one("one"), bare("bare"), two("two");
  // 0xB is added before 0xA, so numbering by first appearance gives a different order from sorting
  // by network id.
  one.adapter("sn0", QM_TYPE_SWITCH_ADAPTER, 0xB);
  one.adapter("sn1", QM_TYPE_SWITCH_ADAPTER, 0xA);
  one.adapter("en0", QM_TYPE_ADAPTER, 0xF);         // not a fabric adapter
  one.adapter("lo0", QM_TYPE_LOCAL_SWITCH_ADAPTER, 0xE);  // nor a local switch adapter
  // 0xA is already known from the first machine and keeps its number 1; 0xC is new and becomes 2.
  two.adapter("sn0", QM_TYPE_SWITCH_ADAPTER, 0xA);
  two.adapter("sn1", QM_TYPE_SWITCH_ADAPTER, 0xC);
  model({&one, &bare, &two});
  EXPECT_EQ(cluster_virt_to_real_network_id, (std::vector<unsigned long long>{0xB, 0xA, 0xC}));
  EXPECT_EQ(Virtual_NID(0xC), 2);
  // The id 0xF belongs to en0, which is no fabric adapter, so it never entered the table and has
  // no number.
  EXPECT_EQ(Virtual_NID(0xF), -1);
  EXPECT_EQ(Real_NID(1), 0xAULL);
  char text[32];
  snprintf(text, sizeof text, "%llu", Real_NID(5));
  // Index 5 is past the three entries. The answer is -1 held in an unsigned 64-bit value, which
  // prints as 2 to the power 64 less 1.
  EXPECT_STREQ(text, "18446744073709551615");
  // A machine without switch adapters has a null pointer here instead of a vector of empty
  // fabrics.
  EXPECT_EQ(cluster_all_machines[1]->switch_adapters, nullptr);
  ASSERT_NE(cluster_all_machines[2]->switch_adapters, nullptr);
  // The outer vector is indexed by the cluster's fabric number, not by the machine's own adapters.
  // Machine "two" is not on 0xB, so slot 0 is null, while its adapter on 0xC sits in slot 2.
  // Readers must test each slot before using it.
  EXPECT_EQ((*cluster_all_machines[2]->switch_adapters)[0], nullptr);
  ASSERT_NE((*cluster_all_machines[2]->switch_adapters)[2], nullptr);
  EXPECT_EQ((*(*cluster_all_machines[2]->switch_adapters)[2])[0]->name, "sn1");
}

TEST_F(QmqAnalysis, AdapterRecordsKeepANotReadyAdapterWithoutWindowsAndOneNamePerFabric) {
  TestMachine m("nodea");
  m.adapter("sn0", QM_TYPE_SWITCH_ADAPTER, 0x10);
  m.adapter("sn1", QM_TYPE_SWITCH_ADAPTER, 0x10, false);
  m.adapter("sn0", QM_TYPE_SWITCH_ADAPTER, 0x10);  // a second adapter of that name on that fabric
  model({&m});
  // Three adapters share network id 0x10, which makes one fabric.
  ASSERT_EQ(cluster_swf_count, 1);
  SwAdapterFabrics* fabrics = cluster_all_machines[0]->switch_adapters;
  ASSERT_NE(fabrics, nullptr);
  // Three adapters leave two records, because the second sn0 repeats a name already held for this
  // fabric.
  ASSERT_EQ((*fabrics)[0]->size(), 2u);
  const MACH_SW_ADAPTER* ready = (*(*fabrics)[0])[0];
  const MACH_SW_ADAPTER* not_ready = (*(*fabrics)[0])[1];
  EXPECT_EQ(ready->free_windows, 5u);
  EXPECT_EQ(ready->exclusive, 1u);
  EXPECT_EQ(ready->total_windows, 8u);
  EXPECT_EQ(not_ready->name, "sn1");
  // The adapter was set up with 5 free windows and exclusive use 1, as the ready one was. Not
  // being ready turns both to 0, while the total of 8 is kept.
  EXPECT_EQ(not_ready->free_windows, 0u);
  EXPECT_EQ(not_ready->exclusive, 0u);
  EXPECT_EQ(not_ready->total_windows, 8u);
}

TEST_F(QmqAnalysis, AnAdapterOnAFabricNotInTheTableGivesNoSwitchAdapters) {
  TestMachine m("nodea");
  m.adapter("sn0", QM_TYPE_SWITCH_ADAPTER, 0x99);
  // The table is filled by hand, since model() would gather 0x99 from the machine and so put it in
  // the table.
  cluster_virt_to_real_network_id = {0x10};
  cluster_swf_count = 1;
  EXPECT_EQ(GetSwitchAdapterInfo(m.machine.get()), nullptr);
  EXPECT_EQ(GetSwitchAdapterInfo(nullptr), nullptr);
}

TEST_F(QmqAnalysis, AggregateAdaptersGiveTheirManagedAdaptersAndTheNameListsAndConnectivityFollow) {
  TestMachine m("nodea"), other("nodeb");
  auto* aggregate = new QmAdapter(QM_TYPE_AGGREGATE_ADAPTER);
  aggregate->set_adapterName("agg0");
  // This adapter is given to the aggregate and not appended to the machine, so it can be found
  // only by going through the aggregate.
  auto* managed = new QmAdapter(QM_TYPE_SWITCH_ADAPTER);
  managed->set_adapterName("sn7");
  managed->set_networkType("hpsw");
  managed->set_networkId(0x21);
  managed->linkStates().insert(0);
  managed->linkStates().insert(1);
  aggregate->addManagedAdapter(managed);
  m.machine->append_adapter(aggregate);
  // A network id of 0 on a plain adapter adds no fabric, as the count of 1 below shows. The helper
  // also gives it the network type sn_single, which turns up in the multilink names.
  QmAdapter* ml = m.adapter("ml0", QM_TYPE_ADAPTER, 0);
  ml->set_multilinkList("en0,en1");
  // Built without the helper, which would have set its network type to sn_single.
  auto* plain = new QmAdapter(QM_TYPE_ADAPTER);
  plain->set_adapterName("en5");
  plain->set_networkType("ethernet");
  other.machine->append_adapter(plain);
  EXPECT_EQ(MachineHasAggegateAdapter(m.machine.get()), 1);
  EXPECT_EQ(MachineHasAggegateAdapter(other.machine.get()), 0);
  // Set before model(), because that call already collects the fabrics and the adapter records.
  has_aggregate_adapters = 1;
  model({&m, &other});
  ASSERT_EQ(cluster_swf_count, 1);
  // model() fills in the switch adapters alone, so these two lists are added before the
  // requirement names are gathered from the cluster.
  for (QMQ_MACH_INFO* record : cluster_all_machines) {
    record->multilink_adapters = GetMultilinkAdapterInfo(record->machine);
    record->non_switch_adapters = GetNonSwitchAdapterInfo(record->machine);
  }
  // The record carries the name of the managed adapter, not that of the aggregate agg0.
  EXPECT_EQ((*(*cluster_all_machines[0]->switch_adapters)[0])[0]->name, "sn7");
  Vector<string>* switches = GetClusterSwitchReqNames();
  ASSERT_EQ(switches->size(), 5);  // the four fixed names and the network type, not the name
  EXPECT_STREQ((*switches)[4].chars(), "hpsw");
  // The name lists are newly made for the caller, who has to delete them.
  delete switches;
  Vector<string>* multilinks = GetClusterMultilinkReqNames();
  ASSERT_NE(multilinks, nullptr);
  // The multilink adapter gives two names, its network type first and then its own name.
  EXPECT_EQ(multilinks->size(), 2);
  EXPECT_STREQ((*multilinks)[0].chars(), "sn_single");
  EXPECT_STREQ((*multilinks)[1].chars(), "ml0");
  delete multilinks;
  Vector<string>* others = GetClusterNonSwitchReqNames();
  ASSERT_NE(others, nullptr);
  EXPECT_EQ(others->size(), 2);
  // nodea is recorded first, yet the first entry comes from en5 on nodeb: ml0 counts as a
  // multilink adapter and is left out here.
  EXPECT_STREQ((*others)[0].chars(), "ethernet");
  delete others;
  // The managed adapter has link states 0 and 1 together, and that is enough for the machine to
  // count as connected.
  EXPECT_EQ(MachineIsConnectedToFabric(cluster_all_machines[0], 0), 1);
  EXPECT_EQ(MachineIsConnectedToFabric(cluster_all_machines[1], 0), 0);
  // A fabric number below zero is answered with -1, which must not be read as "connected".
  EXPECT_EQ(MachineIsConnectedToFabric(cluster_all_machines[0], -1), -1);
  // The host list is the cluster's own list here, not a copy, so both names lead to the same
  // vector.
  hostlist_machines = &cluster_all_machines;
  GetHostListConnectivityInfo();
  ASSERT_NE(fabricn_hostlist_machines, nullptr);
  ASSERT_EQ(fabricn_hostlist_machines->size(), 2u);
  ASSERT_EQ((*fabricn_hostlist_machines)[0]->size(), 1u);
  EXPECT_EQ((*(*fabricn_hostlist_machines)[0])[0]->machine, m.machine.get());
  EXPECT_EQ((*(*fabricn_hostlist_machines)[0])[0]->index, 0);
  // The table has a second entry although the cluster has one fabric. It is null here, so an entry
  // must be tested before it is used.
  EXPECT_EQ((*fabricn_hostlist_machines)[1], nullptr);
}

TEST_F(QmqAnalysis, RequirementNamesAndTheStepsAdapterTests) {
  cluster_switch_req_names = new Vector<string>(0, 5);
  cluster_switch_req_names->insert(string("sn_single"));
  cluster_switch_req_names->insert(string("sn_all"));
  cluster_multilink_req_names = new Vector<string>(0, 5);
  cluster_multilink_req_names->insert(string("ml0"));
  EXPECT_EQ(IsASwitchRequirement("sn_all"), 1);
  EXPECT_EQ(IsASwitchRequirement(nullptr), 0);
  EXPECT_EQ(IsAMultilinkRequirement("ml0"), 1);
  EXPECT_EQ(IsANonSwitchRequirement("ethernet"), 0);  // no list
  // The striped test answers without a list having been set up, and sn_single is not striped even
  // though it stands in the switch list.
  EXPECT_EQ(IsAStripedRequirement("csss"), 1);
  EXPECT_EQ(IsAStripedRequirement("sn_single"), 0);
  TestStep step("small", 0, 0);
  auto* ip = new _qmq_adapter_req;
  ip->network = "sn_single";
  ip->mode = 0;
  ip->sharing = 2;
  step.record.adapter_reqs.push_back(ip);
  EXPECT_EQ(IsANotSharedAdapterRequirement(ip), 1);
  // The switch requirement holds whatever the mode is, unlike the css0 or sn_single test below,
  // which turns from 0 to 1 when the mode does.
  EXPECT_EQ(StepHasSwitchRequirement(&step.record), 1);
  EXPECT_EQ(StepHasMultilinkRequirement(&step.record), 0);
  EXPECT_EQ(StepHas_css0_or_sn_single_Requirement(&step.record), 0);  // IP mode
  // The step's list holds this same pointer, so the change is seen through step.record.
  ip->mode = 1;
  EXPECT_EQ(StepHas_css0_or_sn_single_Requirement(&step.record), 1);
}

// --- Step state answers -----------------------------------------------------------------------------

class QmqStateAnswers : public QmqAnalysis {
 protected:
  // The base class goes first, as it sets MyName and clears the model before the job is made.
  void SetUp() override {
    QmqAnalysis::SetUp();
    job_.reset(qmq_test::make_job("hosta.example.org", 7, "alice"));
  }
  // Free_QMQ_JOB() releases what the record holds and delete releases the record itself, so both
  // are needed. This happens while job_, from which the record was made, still exists.
  void TearDown() override {
    if (record_ != nullptr) {
      Free_QMQ_JOB(record_);
      delete record_;
    }
    QmqAnalysis::TearDown();
  }
  // Adds a step to the library job, sets its marks and group, and only then makes the record from
  // the job. A test that has to change the library step later asks for it through the last
  // parameter.
  _qmq_step* step(int state, unsigned int flags, Step** library = nullptr) {
    Step* made = qmq_test::add_step(job_.get(), 0, state);
    made->flags = flags;
    made->stepVars()->group = "grpA";
    if (library != nullptr) *library = made;
    return record();
  }
  // Overwrites record_ without releasing the old one, so a caller that already has a record must
  // free it first. The job needs at least one step, because the first is returned.
  _qmq_step* record() {
    record_ = Create_QMQ_JOB(job_.get());
    return record_->steps[0];
  }
  // The three lines that open each answer: an empty one, the banner with its own line end, and the
  // status. The id in the banner is host, job 7 and step 0, matching the job made in SetUp().
  static std::vector<std::string> banner_and_status(const char* state) {
    return {"", "==================== EVALUATIONS FOR JOB STEP hosta.example.org.7.0 ====================\n",
            std::string("The status of job step is : ") + state};
  }
  ContextRef<Job> job_{nullptr, kLabel};
  _qmq_job* record_ = nullptr;
};

TEST_F(QmqStateAnswers, ADeferredStepWhoseTimeHasPassedCannotBeExplained) {
  _qmq_step* s = step(Step::DEFERRED, 0);
  // A hold time long past, so waiting for it can no longer be the reason for the state.
  s->hold_until = 1000;
  LogCapture capture(D_ALWAYS);
  ShowDeferredDiag(s);
  std::vector<std::string> expected = banner_and_status("Deferred");
  expected.push_back("The qmq command is unable to determine the reason why this job step is in this state.");
  EXPECT_EQ(printed(capture), expected);
}

TEST_F(QmqStateAnswers, TheNegotiatorMarksGiveTheirMessage) {
  struct Case {
    const char* what;
    int state;
    unsigned int flags;
    std::string dependency;
    // The lines expected after the three common ones; an empty list means that nothing may follow
    // the status.
    std::vector<std::string> after_status;
  } cases[] = {
      {"the group queue limit alone", Step::NOTQUEUED, 0x40, "",
       {"Group = grpA has reached the maximum number of job steps allowed in the queue."}},
      {"an unresolved dependency with an empty text", Step::NOTQUEUED, 0x40000000, "",
       {"This job step has a dependency which is not yet resolved."}},
      {"an unresolved dependency with its text", Step::NOTQUEUED, 0x40000000, "(step1 == 0)",
       {"This job step has a dependency which is not yet resolved.",
        "The following dependency expression is associated with this job step: (step1 == 0)"}},
      // The queue limit of a group marks the step, and an idle step has no message for it.
      {"a mark without a message", Step::IDLE, 0x40, "", {}},
  };
  for (const Case& c : cases) {
    // Each case needs a new job: add_step() on the old one would append a second step, and
    // record() would still return the step of the case before.
    job_.reset(qmq_test::make_job("hosta.example.org", 7, "alice"));
    Step* library = nullptr;
    _qmq_step* s = step(c.state, c.flags, &library);
    // Set after the record was made, and still expected in the message, so the text has to be read
    // from the library step and not from a copy taken earlier.
    library->dependency = c.dependency.c_str();
    LogCapture capture(D_ALWAYS);
    // The answer is 1 even in the case that has no message: a mark was found, and the banner and
    // status are printed.
    EXPECT_EQ(NegotiatorFlagCheck(s), 1) << c.what;
    std::vector<std::string> expected = banner_and_status(c.state == Step::IDLE ? "Idle" : "Not Queued");
    // The cases use just these two states; a case with another state needs its name added here.
    expected.insert(expected.end(), c.after_status.begin(), c.after_status.end());
    EXPECT_EQ(printed(capture), expected) << c.what;
    Free_QMQ_JOB(record_);
    delete record_;
    // The reset to null keeps TearDown() from freeing the last case's record a second time.
    record_ = nullptr;
  }
}

TEST_F(QmqStateAnswers, TwoStepsToBePreemptedAreListedAndAnUnmarkedStepGoesOn) {
  Step* library = nullptr;
  step(Step::IDLE, 0, &library);
  // The record that step() made is dropped, so that a new one can be made with the wait list in
  // place. record_ points at freed memory until record() sets it again, so no assertion that
  // leaves the test may stand in between.
  Free_QMQ_JOB(record_);
  delete record_;
  library->preempt_wait_list.insert(string("hostb.1.0"));
  library->preempt_wait_list.insert(string("hostb.2.0"));
  _qmq_step* s = record();
  LogCapture capture(D_ALWAYS);
  // The flags are 0, so the wait list alone makes the answer 1.
  EXPECT_EQ(NegotiatorFlagCheck(s), 1);
  std::vector<std::string> expected = banner_and_status("Idle");
  expected.push_back("This job step is scheduled to run but is waiting for the following job steps to be preempted:");
  expected.push_back("\thostb.1.0");
  expected.push_back("\thostb.2.0");
  EXPECT_EQ(printed(capture), expected);

  library->preempt_wait_list.clear();
  Free_QMQ_JOB(record_);
  delete record_;
  s = record();
  // With no marks and an empty wait list the answer is 0, which tells the caller to go on with the
  // analysis.
  EXPECT_EQ(NegotiatorFlagCheck(s), 0);
  EXPECT_EQ(NegotiatorFlagCheck(nullptr), -1);
}

TEST_F(QmqStateAnswers, ARunningStepIsNotAnalysed) {
  _qmq_step* s = step(Step::RUNNING, 0);
  LogCapture capture(D_ALWAYS);
  ShowNonWaitingDiag(s);
  // The whole output is compared, so any line of analysis after the closing sentence would fail
  // the test.
  std::vector<std::string> expected = banner_and_status("Running");
  expected.push_back(
      "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why this job "
      "step has not been started.");
  EXPECT_EQ(printed(capture), expected);
}

// --- Requirements and the host list ----------------------------------------------------------------

TEST_F(QmqAnalysis, RequirementListsTakeScheduledNonZeroAmountsAndTheParallelStepsWorkerTask) {
  // Only names in this list are taken up. "Unscheduled", required by the node below, is missing
  // from it and so appears in none of the results.
  schedule_by_resources_list = new Vector<string>(0, 5);
  for (const char* name : {"ConsumableMemory", "Licenses", "ConsumableCpus"}) schedule_by_resources_list->insert(string(name));
  // Having Licenses here is what sends the task's requirement for it to the floating list instead
  // of the task list.
  cluster_floating_resources = new ConsumResList{new CONSUM_RES{"Licenses", 10, 4}};
  TestStep step("small", 1, 0);
  Node node;
  node.addResourceReq(new QmResourceReq(string("ConsumableMemory"), 64));
  node.addResourceReq(new QmResourceReq(string("ConsumableCpus"), 0));  // a requirement of 0
  node.addResourceReq(new QmResourceReq(string("Unscheduled"), 5));
  // The master task has no library task behind it, so the requirements have to come from the
  // worker; taking the first task of the node would find nothing.
  step.task({}, 1)->task = nullptr;  // the master task comes first
  _qmq_task* worker = step.task({"nodea"});
  Task task;
  task.addResourceReq(new QmResourceReq(string("ConsumableMemory"), 8));  // already the node's
  task.addResourceReq(new QmResourceReq(string("Licenses"), 2));
  // The node asks for 0 of this resource, which is dropped from the node list, so the task's
  // amount of 1 is not hidden by it and is kept.
  task.addResourceReq(new QmResourceReq(string("ConsumableCpus"), 1));
  worker->task = &task;
  step.record.nodes[0]->node = &node;
  RequiredResList* nodes = nullptr;
  RequiredResList* floating = nullptr;
  RequiredResList* tasks = nullptr;
  // The node list has to be made first, because the task function receives it and leaves out the
  // names already in it, as with ConsumableMemory.
  CreateNodeConsResRequirements(&step.record, &nodes);
  CreateTaskConsResRequirements(&step.record, nodes, &floating, &tasks);
  ASSERT_NE(nodes, nullptr);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0]->name, "ConsumableMemory");
  EXPECT_EQ((*nodes)[0]->amount, 64);
  ASSERT_NE(floating, nullptr);
  ASSERT_EQ(floating->size(), 1u);
  EXPECT_EQ((*floating)[0]->name, "Licenses");
  ASSERT_NE(tasks, nullptr);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0]->name, "ConsumableCpus");
  FreeRequiredResList(nodes);
  FreeRequiredResList(floating);
  FreeRequiredResList(tasks);
  // The node and the task are locals that are destroyed before step, so these pointers are cleared
  // to keep the step's destructor from following them.
  step.record.nodes[0]->node = nullptr;
  worker->task = nullptr;
}

TEST_F(QmqAnalysis, TheHostListKeepsTheKnownMachinesOnceInItsOrder) {
  TestMachine a("nodea"), b("nodeb");
  add(a);
  add(b);
  // Host_List takes writable char pointers, so the names are arrays and not literals. The length
  // of 4 leaves out the closing null.
  static char n1[] = "nodeb", n2[] = "nosuch", n3[] = "nodeb", n4[] = "nodea";
  static char* hosts[] = {n1, n2, n3, n4, nullptr};
  Host_List = hosts;
  Host_List_len = 4;
  LogCapture capture(D_ALWAYS);
  // nodeb, nosuch, nodeb, nodea becomes nodeb, nodea. The unknown name gives the one message, and
  // the repeated one is dropped without any.
  BuildHostListMachines();
  EXPECT_EQ(printed(capture), (std::vector<std::string>{
                                  "qmq: 4071-425 Machine \"nosuch\" specified in the host list is not known to the "
                                  "Central Manager. Ignored."}));
  ASSERT_NE(hostlist_machines, &cluster_all_machines);
  ASSERT_EQ(hostlist_machines->size(), 2u);
  EXPECT_EQ((*hostlist_machines)[0]->machine, b.machine.get());
  // The index is the position in the host list: nodeb is 0 here although it stands second among
  // the cluster's machines.
  EXPECT_EQ((*hostlist_machines)[0]->index, 0);
  // The copy is shallow, so the classes belong to both records and must be released only once.
  EXPECT_EQ((*hostlist_machines)[0]->classes, cluster_all_machines[1]->classes);  // a copy shares
  EXPECT_EQ((*hostlist_machines)[1]->index, 1);
}

TEST_F(QmqAnalysis, TheHostListMaximaAndSumsArePerResourceName) {
  TestMachine a("nodea"), b("nodeb");
  // Lic exists on nodea alone, to show that a machine without a resource adds nothing to its sum,
  // which stays 3.
  add(a)->consumables = new ConsumResList{new CONSUM_RES{"ConsumableMemory", 100, 40}, new CONSUM_RES{"Lic", 3, 3}};
  add(b)->consumables = new ConsumResList{new CONSUM_RES{"ConsumableMemory", 80, 60}};
  hostlist_machines = &cluster_all_machines;
  TotalHostListConsumableResources();
  const CONSUM_RES* most = locate_consum_res_rec("ConsumableMemory", hostlist_max_machine_resources);
  const CONSUM_RES* sum = locate_consum_res_rec("ConsumableMemory", hostlist_total_machine_resources);
  ASSERT_NE(most, nullptr);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(most->total, 100);
  // The 100 in total comes from nodea and the 60 available from nodeb, so the pair need not
  // describe any one machine.
  EXPECT_EQ(most->available, 60);  // the two largest taken separately
  EXPECT_EQ(sum->total, 180);
  // The sums add the machines name by name: 100 + 80 is 180 in total, and 40 + 60 is 100
  // available.
  EXPECT_EQ(sum->available, 100);
  EXPECT_EQ(locate_consum_res_rec("Lic", hostlist_total_machine_resources)->total, 3);
}

TEST_F(QmqAnalysis, NodesAreSortedByTheirInitiatorsLargerFirst) {
  Node two, four;
  auto tasks = [](Node& node, int count) {
    auto* task = new Task;
    task->num_tasks = count;
    node.addTask(task);
  };
  tasks(two, 2);
  tasks(four, 4);
  _qmq_node a, b;
  a.node = &two;
  b.node = &four;
  // The smaller node stands first, so the sort has to swap them. The comparator gets pointers to
  // the array's elements, that is, pointers to node pointers, which is why the equality check
  // below passes &nodes[0].
  std::vector<_qmq_node*> nodes = {&a, &b};
  qsort(nodes.data(), nodes.size(), sizeof(_qmq_node*), Comp_QMQ_NODE);
  EXPECT_EQ(nodes[0], &b);
  EXPECT_EQ(Comp_QMQ_NODE(&nodes[0], &nodes[0]), 0);
}

TEST_F(QmqAnalysis, TheMessageBuffersFollowTheBlockingAndTheFabrics) {
  TestStep step("small", 1, 0);
  // With this text as the blocking no block buffers are made; the number "4" further down brings
  // them.
  step.record.blocking = "UNSPECIFIED";
  step.record.nodes.push_back(new _qmq_node);
  cluster_swf_count = 3;
  Set_QMQDS_MessageBuffers(&step.record);
  ASSERT_NE(step.record.summary_msgs, nullptr);
  EXPECT_EQ(step.record.summary_msgs->size(), 3u);
  EXPECT_NE(step.record.basic_fail_msgs, nullptr);
  EXPECT_EQ(step.record.block_msgs, nullptr);
  ASSERT_NE(step.record.nodes[0]->node_fail_msgs, nullptr);
  (*step.record.summary_msgs)[1].push_back("line");
  step.record.blocking = "4";
  // No fabrics still gives one summary buffer, so code that writes to the first one works on a
  // cluster without switches.
  cluster_swf_count = 0;
  Set_QMQDS_MessageBuffers(&step.record);  // made anew, one per fabric, at least one
  EXPECT_EQ(step.record.summary_msgs->size(), 1u);
  EXPECT_TRUE((*step.record.summary_msgs)[0].empty());
  EXPECT_NE(step.record.block_msgs, nullptr);
  EXPECT_NE(step.record.no_task_msgs, nullptr);
  // A null step is handed back as null and no buffers are made.
  EXPECT_EQ(Set_QMQDS_MessageBuffers(nullptr), nullptr);
}

}  // namespace
