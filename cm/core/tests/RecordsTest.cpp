// Class, user and group records over real configuration files.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "CmFixture.h"
#include "LogCapture.h"
#include "ScanSteps.h"

namespace {

using RecordsTest = CmTest;

ClassRec* get_class(cm& central, const char* name) {
  central.classpath.p();
  ClassRec* record = central.classpath.do_get(const_cast<char*>(name));
  central.classpath.v();
  return record;
}

ClassRec* find_class(cm& central, const char* name) {
  central.classpath.p();
  ClassRec* record = central.classpath.do_find(const_cast<char*>(name));
  central.classpath.v();
  return record;
}

TEST_F(RecordsTest, ClassWithoutSectionTakesTheDefaultLimits) {
  ASSERT_TRUE(install("", "[class default]\nmax_jobs = 4\nmax_total_tasks = 40\nmaster_node_requirement = true\n"
                          "[class big]\nmax_jobs = 9\n"));
  ClassRec* plain = get_class(*central, "plain");
  EXPECT_EQ(plain->max_jobs, 4);
  EXPECT_EQ(plain->max_total_tasks, 40);
  EXPECT_TRUE(plain->flags & ClassRec::CLASS_STANZA_FLAG);
  ClassRec* big = get_class(*central, "big");
  EXPECT_EQ(big->max_jobs, 9);
  EXPECT_EQ(get_class(*central, "plain"), plain);  // made once
}

TEST_F(RecordsTest, AdministrationFileWithoutDefaultSectionsStillWorks) {
  ASSERT_TRUE(install("", "[class big]\nmax_jobs = 9\n[user ann]\nmaxjobs = 2\n"));
  ClassRec* other = get_class(*central, "other");
  EXPECT_EQ(other->max_jobs, -1);
  UserRec* user = central->do_get_user(const_cast<char*>("bob"));
  EXPECT_EQ(user->max_steps_running, -1);
  EXPECT_EQ(central->do_get_user(const_cast<char*>("ann"))->max_steps_running, 2);
  GroupRec* group = central->do_get_group(const_cast<char*>("staff"));
  EXPECT_EQ(group->max_steps_queued, -1);
  AuxClassRec* gclass = group->get_gclass(other);
  ASSERT_NE(gclass, nullptr);
  EXPECT_EQ(group->get_gclass(other), gclass);  // made once
  EXPECT_EQ(gclass->owner, nullptr);             // a group's record is never initialised
  EXPECT_EQ(gclass->max_steps_queued, -1);
  EXPECT_NE(user->get_uclass(other), nullptr);
}

TEST_F(RecordsTest, PreemptRuleCreatesNamedClasses) {
  ASSERT_TRUE(install("PREEMPT_CLASS.large = all:small enough:medium\n", ""));
  ClassRec* large = get_class(*central, "large");
  ASSERT_NE(large->preempt_rules, nullptr);
  EXPECT_EQ(large->preempt_rules->class_names.count(), 2);
  EXPECT_NE(find_class(*central, "small"), nullptr);
  EXPECT_NE(find_class(*central, "medium"), nullptr);
  EXPECT_EQ(large->preempt_rules->preemption_priority[1], 1);
  EXPECT_EQ(large->preempt_unresolved, 0);
}

TEST_F(RecordsTest, StartRuleEntries) {
  struct Case {
    const char* rule;
    bool has_rules;
    int unresolved;
    int null_entries;
  };
  const Case cases[] = {
      {"START_CLASS.medium = AllClasses<4\n", true, 0, 1},
      {"START_CLASS.medium = ALLCLASSES<4\n", true, 0, 1},
      {"START_CLASS.medium = unseen<2\n", true, 1, 1},
      {"START_CLASS.medium = known<2\n", true, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(install(c.rule, ""));
    get_class(*central, "known");
    ClassRec* medium = get_class(*central, "medium");
    EXPECT_EQ(medium->start_rules != nullptr, c.has_rules) << c.rule;
    EXPECT_EQ(medium->start_unresolved, c.unresolved) << c.rule;
    if (medium->start_rules == nullptr) continue;
    int nulls = 0;
    UiListCursor cursor = nullptr;
    UiList<ClassRec>& recs = medium->start_rules->startclass_constraint_class;
    for (int i = 0; i < recs.count(); ++i) nulls += recs.next(cursor) == nullptr;
    EXPECT_EQ(nulls, c.null_entries) << c.rule;
    EXPECT_EQ(find_class(*central, "unseen"), nullptr) << c.rule;
  }
}

TEST_F(RecordsTest, ReconfigRescansOnlyWhenTheMasterNodeSettingFlips) {
  ASSERT_TRUE(install("", "[class batch]\nmaster_node_requirement = false\n"));
  ClassRec* batch = get_class(*central, "batch");
  cmStep* step = make_step(1);
  step->get_ref(nullptr);
  ASSERT_EQ(batch->waiting_queue.insert(step, step), 1);

  struct Case {
    const char* admin;
    bool rescanned;
  };
  const Case cases[] = {
      {"[class batch]\nmaster_node_requirement = false\nmax_jobs = 3\n", false},
      {"[class batch]\nmaster_node_requirement = true\n", true},
      {"[class batch]\nmaster_node_requirement = true\nmax_jobs = 5\n", false},
      {"[class batch]\nmaster_node_requirement = false\n", true},
  };
  for (const Case& c : cases) {
    qm_config_test::ConfigFiles next("", c.admin);
    ASSERT_TRUE(next.install());
    batch->flags &= ~ClassRec::RESCAN_ON;
    step->rescan_stamp = 0.0;
    ClassRec::reconfig(batch, nullptr, nullptr);
    EXPECT_EQ((batch->flags & ClassRec::RESCAN_ON) != 0, c.rescanned) << c.admin;
    EXPECT_EQ(step->rescan_stamp != 0.0, c.rescanned) << c.admin;
  }
  batch->waiting_queue.remove(step);
  step->rel_ref(nullptr);
}

TEST_F(RecordsTest, QueuedTestOfAUserInAClass) {
  ClassRec* batch = get_class(*central, "batch");
  UserRec* user = central->do_get_user(const_cast<char*>("ann"));
  AuxClassRec* record = user->get_uclass(batch);
  EXPECT_EQ(user->get_uclass(batch), record);  // made once
  struct Case {
    int max_queued, max_idle, idle;
    int expected;
  };
  const Case cases[] = {{0, -1, 0, 0}, {-1, -1, 1000, 1}, {-1, 2, 1, 1}, {-1, 2, 2, 0}, {1, -1, 0, 1}};
  for (const Case& c : cases) {
    record->at_max = false;
    record->max_steps_queued = c.max_queued;
    record->max_steps_idle = c.max_idle;
    record->steps_idle = c.idle;
    EXPECT_EQ(record->test_maxqueued(), c.expected) << c.max_queued << " " << c.max_idle << " " << c.idle;
    EXPECT_EQ(record->at_max, c.expected == 0);
  }
}

TEST_F(RecordsTest, UserClassLimitsComeFromTheUsersSubstanzaElseTheDefaultOne) {
  ASSERT_TRUE(install("", "[class batch]\nmax_jobs = 10\n[class batch : user default]\nmaxidle = 3\n"
                          "[class batch : user alice]\nmaxjobs = 2\nmax_total_tasks = 16\n"));
  ClassRec* batch = get_class(*central, "batch");
  AuxClassRec* alice = central->do_get_user(const_cast<char*>("alice"))->get_uclass(batch);
  EXPECT_EQ(alice->max_steps_running, 2);
  EXPECT_EQ(alice->max_total_tasks, 16);
  AuxClassRec* bob = central->do_get_user(const_cast<char*>("bob"))->get_uclass(batch);
  EXPECT_EQ(bob->max_steps_idle, 3);
  EXPECT_EQ(bob->max_steps_running, -1);
}

TEST_F(RecordsTest, GroupIdleAndQueuedTest) {
  GroupRec* group = central->do_get_group(const_cast<char*>("staff"));
  EXPECT_EQ(central->do_get_group(const_cast<char*>("staff")), group);
  group->queued_count = 5;
  group->sys_preempted_steps_queued = 1;
  group->user_preempted_steps_queued = 1;
  group->running_count = 2;
  EXPECT_EQ(group->idle(), 1);
  GroupRec* empty = central->do_get_group(const_cast<char*>("empty"));
  empty->max_steps_idle = 0;
  EXPECT_EQ(empty->test_maxqueued(), 0);
  EXPECT_TRUE(empty->flags & GroupRec::AT_MAX_QUEUED);
}

TEST_F(RecordsTest, UserLimitsFromTheSection) {
  ASSERT_TRUE(install("", "[user ann]\nmaxjobs = 2\nmaxqueued = 5\nmaxidle = 3\nmax_total_tasks = 8\n"
                          "fair_shares = 7\npriority = 4\n[user default]\nmaxqueued = 11\n"));
  UserRec* ann = central->do_get_user(const_cast<char*>("ann"));
  EXPECT_EQ(ann->max_steps_running, 2);
  EXPECT_EQ(ann->max_steps_queued, 5);
  EXPECT_EQ(ann->max_steps_idle, 3);
  EXPECT_EQ(ann->max_total_tasks, 8);
  EXPECT_EQ(ann->fair_shares, 7);
  EXPECT_EQ(central->do_get_user(const_cast<char*>("zed"))->max_steps_queued, 11);
  EXPECT_EQ(central->do_get_user(const_cast<char*>("ann")), ann);
}

// A scanner that wants even-numbered steps.
class EvenSteps : public ScanSteps {
 public:
  int check_step(cmStep* step) override { return step->number() % 2 == 0; }
  void process_step(cmStep* step) override { processed.insert(step->number()); }
  Vector<int> processed;
};

TEST_F(RecordsTest, ClassScanCollectsWaitingThenNotQueuedSteps) {
  ClassRec* batch = get_class(*central, "batch");
  cmStep* steps[4];
  for (int i = 0; i < 4; ++i) {
    steps[i] = make_step(i);
    steps[i]->get_ref(nullptr);
    steps[i]->sequence = static_cast<unsigned>(i);
  }
  batch->not_queued_queue.insert(steps[0], steps[0]);
  batch->waiting_queue.insert(steps[2], steps[2]);
  batch->waiting_queue.insert(steps[1], steps[1]);
  batch->not_queued_queue.insert(steps[3], steps[3]);
  EvenSteps scanner;
  Vector<cmStep*> list;
  ClassRec::scan(batch, &list, &scanner);
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0], steps[2]);
  EXPECT_EQ(list[1], steps[0]);
  EXPECT_EQ(steps[2]->display_ref(), 2);
  steps[0]->state = Step::TERMINATED;
  scanner.process_step_list(&list);
  ASSERT_EQ(scanner.processed.size(), 1);
  EXPECT_EQ(scanner.processed[0], 2);
  EXPECT_EQ(steps[0]->display_ref(), 1);
  EXPECT_EQ(steps[2]->display_ref(), 1);
  for (cmStep* s : steps) {
    batch->waiting_queue.remove(s);
    batch->not_queued_queue.remove(s);
    s->rel_ref(nullptr);
  }
}

TEST_F(RecordsTest, ScanCallbacksWithWrongArgumentsEndTheProcess) {
  ClassRec* batch = get_class(*central, "batch");
  EvenSteps scanner;
  Vector<cmStep*> list;
  cmStep* step = make_step(0);
  step->get_ref(nullptr);
  int dummy = 0;
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {"scan without list", [&] { ClassRec::scan(batch, nullptr, &scanner); }, "Invalid entry to ClassRec::scan ("},
      {"scan without record", [&] { ClassRec::scan(nullptr, &list, &scanner); }, "Invalid entry to ClassRec::scan ("},
      {"reconfig with an argument", [&] { ClassRec::reconfig(batch, &dummy, nullptr); },
       "Invalid entry to ClassRec::reconfig ("},
      {"set_scan_off with an argument", [&] { ClassRec::set_scan_off(batch, nullptr, &dummy); },
       "Invalid entry to ClassRec::set_scan_off ("},
      {"update without list", [&] { ScanSteps::update_step_list(step, nullptr, &scanner); },
       "Invalid entry to update_step_list ("},
      {"update without step", [&] { ScanSteps::update_step_list(nullptr, &list, &scanner); },
       "Invalid entry to update_step_list ("},
      {"update without scanner", [&] { ScanSteps::update_step_list(step, &list, nullptr); },
       "Invalid entry to update_step_list ("},
  };
  for (const Case& c : cases) {
    ChildResult result = run_in_child(c.call);
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_NE(result.error.find(c.message), std::string::npos) << c.what << ": " << result.error;
  }
  batch->flags |= ClassRec::RESCAN_ON;
  ClassRec::set_scan_off(batch, nullptr, nullptr);
  EXPECT_FALSE(batch->flags & ClassRec::RESCAN_ON);
  step->rel_ref(nullptr);
}

}  // namespace
