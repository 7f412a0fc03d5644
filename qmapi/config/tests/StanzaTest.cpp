// Stanzas, their defaults and lookups, the cluster settings and param().
#include <gtest/gtest.h>

#include <climits>

#include <cstdlib>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "qm/Cluster.h"
#include "qm/ElementKinds.h"
#include "qm/Expr.h"
#include "qm/FairShare.h"
#include "qm/MCluster.h"
#include "qm/Printer.h"
#include "qm/Stanzas.h"

using qm_config_test::ConfigFiles;
using qm_config_test::Held;

namespace {

// Casts a stanza to its concrete type without taking a reference, so the result is good only while
// the caller's Held keeps the stanza. Null passes through as null. A stanza of another type
// records a test failure and also gives null.
template <class T>
T* as(QmConfig* stanza) {
  T* typed = dynamic_cast<T*>(stanza);
  EXPECT_TRUE(stanza == nullptr || typed != nullptr);
  return typed;
}

// Joins a list with single blanks so that content and order are checked in one comparison. An
// empty list gives an empty string.
std::string words(const Vector<string>& v) {
  std::string out;
  for (int i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::string(v[i].chars());
  return out;
}

TEST(Stanzas, DefaultStanzasExistWithoutSections) {
  ConfigFiles files("", "");
  ASSERT_TRUE(files.install());
  for (int type : {0, 2, 4, 5, 6, 8, 9}) {
    // find_stanza is used here and not get_stanza, because get_stanza falls back to the default
    // and would hide which stanza was really there.
    Held<QmConfig> d(QmConfig::find_stanza("default", type));
    ASSERT_NE(d.get(), nullptr) << type;
    EXPECT_EQ(d->sub_type(), type);
    EXPECT_STREQ(d->name().chars(), "default");
    EXPECT_TRUE(d->isCurrent());
  }
  Held<QmConfig> klass(QmConfig::get_stanza("default", 2));
  // The default class has a default user substanza of its own even with no section written for it.
  // It is where the search for a user's limits in a class ends, and -1 is the value of a limit
  // nobody set.
  Held<QmConfig> sub(QmConfig::find_substanza(klass.get(), "default", 143));
  ASSERT_NE(sub.get(), nullptr);
  EXPECT_EQ(sub->sub_type(), 143);
  EXPECT_EQ(as<QmClassUserStanza>(sub.get())->max_steps_queued(), -1);
}

// Shows the difference between the two lookups: find_stanza answers null for an unknown name,
// while get_stanza answers the default stanza of that type.
TEST(Stanzas, AUserWithoutAStanzaGetsTheDefault) {
  ConfigFiles files("", "[class short]\nmax_jobs = 3\n");
  ASSERT_TRUE(files.install());
  EXPECT_EQ(QmConfig::find_stanza("bob", 9), nullptr);
  Held<QmConfig> user(QmConfig::get_stanza("default", 9));
  ASSERT_NE(user.get(), nullptr);
  auto* u = as<QmUserStanza>(user.get());
  EXPECT_EQ(u->max_steps_queued(), -1);
  EXPECT_EQ(u->max_steps_running(), -1);
  EXPECT_EQ(u->max_steps_idle(), -1);
  EXPECT_EQ(u->max_total_tasks(), -1);
  Held<QmConfig> bob(QmConfig::get_stanza("bob", 9));
  // The fallback is the shared default object itself and not a copy made for bob, so whatever is
  // read through one pointer holds for both.
  EXPECT_EQ(bob.get(), user.get());

  Held<QmConfig> klass(QmConfig::find_stanza("short", 2));
  ASSERT_NE(klass.get(), nullptr);
  EXPECT_EQ(as<QmClassStanza>(klass.get())->max_jobs(), 3);
  Held<QmConfig> sub(QmConfig::get_substanza(klass.get(), "bob", 143));
  ASSERT_NE(sub.get(), nullptr);
  // The substanza lookup falls back in the same way, and the name tells the caller that bob has no
  // entry of his own.
  EXPECT_STREQ(sub->name().chars(), "default");
  EXPECT_EQ(QmConfig::find_stanza("short", 9), nullptr);  // types are separate
}

// A limit is looked for in four places in turn: the class's section for the user, the class's
// default user, the default class's default user, and finally -1. For alice in batch, running 2
// and tasks 16 are her own, idle 3 comes from batch's default user and queued 7 from the default
// class.
TEST(Stanzas, SubstanzasAndTheirDefaults) {
  ConfigFiles files("", "[class default : user default]\nmaxqueued = 7\n"
                        "[class batch]\nmax_jobs = 10\n"
                        "[class batch : user default]\nmaxidle = 3\n"
                        "[class batch : user alice]\nmaxjobs = 2\nmax_total_tasks = 16\n"
                        "[class other]\n");
  ASSERT_TRUE(files.install());
  Held<QmConfig> batch(QmConfig::find_stanza("batch", 2));
  ASSERT_NE(batch.get(), nullptr);
  struct Case {
    const char* klass;
    const char* user;
    // True when the class has a section for exactly this user, so that find_substanza succeeds
    // without a fallback.
    bool own;
    // The values expected for maxjobs, maxqueued, maxidle and max_total_tasks, in that order.
    int running, queued, idle, tasks;
  } cases[] = {
      {"batch", "alice", true, 2, 7, 3, 16},
      {"batch", "bob", false, -1, 7, 3, -1},
      {"other", "alice", false, -1, 7, -1, -1},
      {"default", "alice", false, -1, 7, -1, -1},
  };
  for (const Case& c : cases) {
    Held<QmConfig> klass(QmConfig::get_stanza(c.klass, 2));
    // Asked first without the fallback, then with it: the limits must come out right whether or
    // not the user has a section.
    Held<QmConfig> found(QmConfig::find_substanza(klass.get(), c.user, 143));
    EXPECT_EQ(found.get() != nullptr, c.own) << c.klass << "/" << c.user;
    Held<QmConfig> sub(QmConfig::get_substanza(klass.get(), c.user, 143));
    auto* s = as<QmClassUserStanza>(sub.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->max_steps_running(), c.running) << c.klass << "/" << c.user;
    EXPECT_EQ(s->max_steps_queued(), c.queued) << c.klass << "/" << c.user;
    EXPECT_EQ(s->max_steps_idle(), c.idle) << c.klass << "/" << c.user;
    EXPECT_EQ(s->max_total_tasks(), c.tasks) << c.klass << "/" << c.user;
  }
  EXPECT_EQ(QmConfig::find_substanza(batch.get(), "alice", 9), nullptr);  // only type 143
  Held<QmConfig> user(QmConfig::get_stanza("default", 9));
  EXPECT_EQ(QmConfig::find_substanza(user.get(), "alice", 143), nullptr);  // only in classes
}

TEST(Stanzas, TheDefaultSectionSuppliesWhatNamedSectionsOmit) {
  // The default sections come after the named ones: they are resolved once the file is read.
  ConfigFiles files("", "[class batch]\npriority = 1\nexclude_users = eve mallory\n"
                        "[user bob]\nmaxjobs = 1\ndefault_class = batch small\n"
                        "[group staff]\ninclude_users = alice bob\nfair_shares = 50\n"
                        "[class default]\nmax_jobs = 4\npriority = 9\nwall_clock_limit = 1:00:00, 30:00\n"
                        "core_limit = 10mb\n"
                        "[user default]\nmaxqueued = 5\nmax_reservations = 2\n"
                        "[group default]\nmaxidle = 8\n");
  ASSERT_TRUE(files.install());
  Held<QmConfig> batch(QmConfig::find_stanza("batch", 2));
  auto* c = as<QmClassStanza>(batch.get());
  ASSERT_NE(c, nullptr);
  // The named section has no max_jobs and takes 4 from the default section, but its own priority
  // of 1 stands against the default's 9.
  EXPECT_EQ(c->max_jobs(), 4);
  EXPECT_EQ(c->priority(), 1);
  // A limit is written as hard, then soft: "1:00:00, 30:00" is 3600 and 1800 seconds.
  EXPECT_EQ(c->wall_clock_limit().hard, 3600);
  EXPECT_EQ(c->wall_clock_limit().soft, 1800);
  // A single value sets both the hard and the soft limit, so 10mb gives 10485760 for each.
  EXPECT_EQ(c->core_limit().hard, 10 * 1024 * 1024);
  EXPECT_EQ(c->core_limit().soft, 10 * 1024 * 1024);
  // Neither the named nor the default section sets a CPU limit, which leaves -1.
  EXPECT_EQ(c->cpu_limit().hard, -1);
  EXPECT_EQ(words(c->exclude_users()), "eve mallory");

  Held<QmConfig> bob(QmConfig::find_stanza("bob", 9));
  auto* u = as<QmUserStanza>(bob.get());
  ASSERT_NE(u, nullptr);
  // The section's maxjobs is read back as max_steps_running, and the default's maxqueued as
  // max_steps_queued.
  EXPECT_EQ(u->max_steps_running(), 1);
  EXPECT_EQ(u->max_steps_queued(), 5);
  EXPECT_EQ(u->max_reservations(), 2);
  EXPECT_EQ(words(u->default_class()), "batch small");

  Held<QmConfig> staff(QmConfig::find_stanza("staff", 5));
  auto* g = as<QmGroupStanza>(staff.get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->max_steps_idle(), 8);
  EXPECT_EQ(g->fair_shares(), 50);
  EXPECT_EQ(words(g->include_users()), "alice bob");
}

TEST(Stanzas, MachineStanzas) {
  ConfigFiles files("RELEASEDIR = /opt/qmill\nSTART = LoadAvg < 3\nMAX_STARTD_LOG = 1mb\n"
                    "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n",
                    "[machine node1]\ncentral_manager = true\nclass = small small medium\nSTART = T\n"
                    "feature = gpu fast\npool_list = 1 3\nresources = ConsumableCpus(4) Licenses(ALL)\n"
                    "schedd_host = true\nmax_jobs_scheduled = 20\nmaster_node_exclusive = true\n"
                    "prestarted_starters = 2\nspeed = 2.5\nSTARTD_LOG = /special/StartLog\n"
                    "[machine node2]\ncentral_manager = alternate\nmax_starters = 5\n"
                    "[machine node3]\n"
                    "[machine default]\nclass = small\nmachine_mode = batch\n");
  ASSERT_TRUE(files.install());
  // Machine names are matched without regard to case, while the stanza keeps the spelling of the
  // file.
  Held<QmConfig> one(QmConfig::find_stanza("NODE1", 6));
  auto* m = as<QmMachineStanza>(one.get());
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->name().chars(), "node1");
  EXPECT_EQ(m->central_manager(), QmMachineStanza::CENTRAL_MANAGER);
  EXPECT_EQ(m->schedd_host(), 1);
  EXPECT_EQ(m->max_jobs_scheduled(), 20);
  EXPECT_EQ(m->master_node_exclusive(), 1);
  EXPECT_DOUBLE_EQ(m->speed(), 2.5);
  // machine_mode is written only in the default section, which is the last one in the file.
  EXPECT_STREQ(m->machine_mode().chars(), "batch");
  EXPECT_EQ(words(m->feature()), "gpu fast");
  ASSERT_EQ(m->pool_list().size(), 2);
  EXPECT_EQ(m->pool_list()[1], 3);
  // An entry in resources carries either a number or the word ALL. ALL sets a flag of its own, so
  // amount should not be read without looking at that flag.
  ASSERT_EQ(m->resource_count(), 2);
  EXPECT_STREQ(m->resource(0).name.chars(), "ConsumableCpus");
  EXPECT_EQ(m->resource(0).amount, 4);
  EXPECT_EQ(m->resource(1).all, 1);
  // The program directory is derived from RELEASEDIR, and each daemon's program path is built on
  // it in turn.
  EXPECT_STREQ(m->bin().chars(), "/opt/qmill/bin");
  EXPECT_STREQ(m->daemon(QM_STARTER).program.chars(), "/opt/qmill/bin/Qmill_starter");
  // A log path in the machine's own section wins. The master has none here and gets its file name
  // under the default log directory.
  EXPECT_STREQ(m->daemon(QM_STARTD).log.chars(), "/special/StartLog");
  EXPECT_STREQ(m->daemon(QM_MASTER).log.chars(), "/var/qmill/log/MasterLog");
  // The size limit comes from the keyword file, which applies to machines whose section does not
  // set one: 1mb is 1048576.
  EXPECT_EQ(m->daemon(QM_STARTD).max_log, 1024 * 1024);
  EXPECT_STREQ(m->daemon(QM_NEGOTIATOR).debug.chars(), "D_FULLDEBUG D_NEGOTIATE");

  // runpolicy() gives a const reference. The cast serves the lookups below, and the test changes
  // nothing through it.
  QmRunpolicy& p = const_cast<QmRunpolicy&>(m->runpolicy());
  EXPECT_EQ(p.max_starters(), 3);  // the initiators of its classes
  EXPECT_EQ(p.prestarted_starters(), 2);
  // A name repeated in the class list adds an initiator and not a second entry. "small small
  // medium" gives two run classes, small with 2 initiators and medium with 1, which add up to the
  // 3 starters above.
  ASSERT_EQ(p.runclass_count(), 2);
  EXPECT_EQ(p.get_runclass("small")->initiators(), 2);
  EXPECT_EQ(p.get_runclass("medium")->initiators(), 1);
  EXPECT_EQ(p.get_runclass("large"), nullptr);
  // node1 has its own START, so the START of the keyword file, which node2 shows below, does not
  // apply to it.
  EXPECT_STREQ(expr_text(p.start_expr()), "T");

  // A full host name finds the stanza written under the short name.
  Held<QmConfig> two(QmConfig::find_stanza("node2.example.org", 6));
  auto* m2 = as<QmMachineStanza>(two.get());
  ASSERT_NE(m2, nullptr);
  // A max_starters in the section wins over the sum of initiators, which would be 1 for the single
  // class small.
  EXPECT_EQ(m2->runpolicy().max_starters(), 5);
  EXPECT_STREQ(expr_text(m2->runpolicy().start_expr()), "LoadAvg < 3");
  EXPECT_EQ(m2->runpolicy().runclass_count(), 1);  // the default section's class

  Held<QmConfig> other(QmConfig::get_stanza("elsewhere", 6));
  ASSERT_NE(other.get(), nullptr);
  EXPECT_STREQ(other->name().chars(), "default");

  // The five expressions' defaults.
  Held<QmConfig> three(QmConfig::find_stanza("node3", 6));
  const QmRunpolicy& p3 = as<QmMachineStanza>(three.get())->runpolicy();
  struct {
    // The expression under test, borrowed from node3's policy, which must therefore stay held
    // until the loop has ended.
    const Expr* e;
    int value;
  } defaults[] = {{p3.suspend_expr(), 0}, {p3.continue_expr(), 1}, {p3.vacate_expr(), 0}, {p3.kill_expr(), 0}};
  for (const auto& d : defaults) {
    // Starts at a value that is neither true nor false, so an evaluation that leaves the result
    // unset cannot pass.
    int r = -1;
    // A return of 0 means that the evaluation worked; the truth value itself comes back through r.
    // The defaults need none of the three further arguments.
    ASSERT_EQ(evaluate_bool(d.e, &r, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(r, d.value);
  }

  ASSERT_NE(QmConfig::this_cluster, nullptr);
  // The list is built from the sections, since no keyword names the managers: node1 with "true",
  // then node2 with "alternate". The default section is a template and appears in none of these
  // lists.
  EXPECT_EQ(words(QmConfig::this_cluster->central_manager_list()), "node1 node2");
  EXPECT_EQ(words(QmConfig::this_cluster->machine_list()), "node1 node2 node3");
  EXPECT_EQ(words(QmConfig::this_cluster->schedd_host_list()), "node1");
}

// A configured policy is cloned to get one that can change at run time. Edits to the clone must
// not reach the stanza, which other holders may still be reading.
TEST(Stanzas, RunPolicyCopiesAreIndependent) {
  ConfigFiles files("", "[machine node1]\nclass = a a b\n");
  ASSERT_TRUE(files.install());
  Held<QmConfig> one(QmConfig::find_stanza("node1", 6));
  const QmRunpolicy& configured = as<QmMachineStanza>(one.get())->runpolicy();
  QmRunpolicy* live = configured.clone();
  live->get_runclass("a")->set_flags(QmRunclass::DRAINED);
  // Two ids and a count of 2 are set by hand to give decr_starter_inuse something to take away.
  live->get_runclass("a")->step_ids().insert("host.1.0");
  live->get_runclass("a")->step_ids().insert("host.2.0");
  live->get_runclass("a")->set_starters_in_use(2);
  // The class of the same name in the configured policy has kept its flags, so the clone copied
  // its run classes and does not share them.
  EXPECT_EQ(const_cast<QmRunpolicy&>(configured).get_runclass("a")->flags(), 0);
  QmRunclass* a = live->get_runclass("a");
  // Drops the listed id and lowers the count from 2 to 1. The other id must stay.
  a->decr_starter_inuse(1, "host.1.0");
  EXPECT_EQ(a->starters_in_use(), 1);
  ASSERT_EQ(a->step_ids().size(), 1);
  EXPECT_STREQ(a->step_ids()[0].chars(), "host.2.0");
  a->decr_starter_inuse(1, "host.9.0");  // not listed: only the count goes down
  EXPECT_EQ(a->starters_in_use(), 0);
  EXPECT_EQ(live->remove_runclass(live->get_runclass("b")), 1);
  // The class is already gone, so the lookup yields null. remove_runclass accepts that and answers
  // 0 for nothing removed.
  EXPECT_EQ(live->remove_runclass(live->get_runclass("b")), 0);
  EXPECT_EQ(live->runclass_count(), 1);
  // The policy takes over the clone passed in and frees it along with itself, so the stanza's own
  // policy must not be passed here.
  live->set_previous(configured.clone());
  QmRunclass* created = new QmRunclass("c", 0);
  created->set_flags(QmRunclass::CREATED);
  // Appending also sets the class's pointer back to its policy and hands over ownership: created
  // must not be deleted separately.
  live->append_runclass_list(created);
  EXPECT_EQ(created->policy(), live);
  delete live;  // owns its classes and its previous policy; clean under the sanitizers
}

// One spelling of SCHEDULER_TYPE, the value it is read as, and the name that value is printed as.
struct SchedCase {
  const char* text;
  Sched_Type expected;
  const char* name;
};

// A type may be given by number or by name, and names ignore case. Numbers outside 0 to 2, such as
// 7 and -1, do not make the file malformed: the install succeeds and the type becomes QM_DEFAULT.
TEST(Cluster, SchedulerTypes) {
  const SchedCase cases[] = {
      {"1", BACKFILL, "BACKFILL"}, {"BACKFILL", BACKFILL, "BACKFILL"}, {"backfill", BACKFILL, "BACKFILL"},
      {"0", GANG, "GANG"},         {"GANG", GANG, "GANG"},             {"2", API, "API"},
      {"API", API, "API"},         {"7", QM_DEFAULT, "QM_DEFAULT"},    {"-1", QM_DEFAULT, "QM_DEFAULT"},
      {"QM_DEFAULT", QM_DEFAULT, "QM_DEFAULT"},
  };
  for (const SchedCase& c : cases) {
    ConfigFiles files(std::string("SCHEDULER_TYPE = ") + c.text + "\n", "");
    ASSERT_TRUE(files.install()) << c.text;
    EXPECT_EQ(QmConfig::this_cluster->scheduler_type(), c.expected) << c.text;
    EXPECT_STREQ(enum_to_string(QmConfig::this_cluster->scheduler_type()), c.name) << c.text;
  }
  ConfigFiles none("", "");
  ASSERT_TRUE(none.install());
  // A missing keyword ends in the same value as an unknown number.
  EXPECT_EQ(QmConfig::this_cluster->scheduler_type(), QM_DEFAULT);
}

TEST(Cluster, PreemptAndStartClassRules) {
  ConfigFiles files("PREEMPT_CLASS.large = all:small enough:medium ALL:allclasses\n"
                    "START_CLASS.medium = small<2 allclasses<4\n"
                    "START_CLASS.empty =\n",
                    "");
  ASSERT_TRUE(files.install());
  const QmCluster* c = QmConfig::this_cluster;
  const QmPreemptclass* p = c->getPreemptclass("large");
  ASSERT_NE(p, nullptr);
  // The rule is kept as three parallel lists, where entry i of each describes the same class. They
  // must always have equal lengths.
  ASSERT_EQ(p->class_names.size(), 3);
  ASSERT_EQ(p->types.size(), 3);
  ASSERT_EQ(p->values.size(), 3);
  EXPECT_STREQ(p->class_names[0].chars(), "small");
  // The word before the colon becomes the type: "all" is 0 and "enough" is 1. The third entry,
  // written "ALL", shows that the word ignores case.
  EXPECT_EQ(p->types[0], 0);
  EXPECT_STREQ(p->class_names[1].chars(), "medium");
  EXPECT_EQ(p->types[1], 1);
  EXPECT_STREQ(p->class_names[2].chars(), "allclasses");
  EXPECT_EQ(p->types[2], 0);
  // None of the three entries has a third part such as ":vacate", so each value stays 0.
  EXPECT_EQ(p->values[0] + p->values[1] + p->values[2], 0);
  EXPECT_EQ(c->getPreemptclass("LARGE"), p);  // keywords ignore case
  EXPECT_EQ(c->getPreemptclass("medium"), nullptr);

  const QmStartclass* s = c->getCMStartclass("medium");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->class_names.size(), 2);
  ASSERT_EQ(s->limits.size(), 2);
  EXPECT_STREQ(s->class_names[1].chars(), "allclasses");
  // "small<2" is split at the sign into the class name and its limit, with both lists in the order
  // written.
  EXPECT_EQ(s->limits[0], 2);
  EXPECT_EQ(s->limits[1], 4);
  EXPECT_EQ(c->getStartclass("medium"), s);
  // A rule with an empty value is accepted when the file is read but creates no entry, so it looks
  // the same as a class without a rule.
  EXPECT_EQ(c->getCMStartclass("empty"), nullptr);
  // large has a preempt rule only. The two kinds of rule are kept apart even when they name the
  // same class.
  EXPECT_EQ(c->getCMStartclass("large"), nullptr);
  // Without a [cluster] section there is no multicluster record.
  EXPECT_EQ(c->getMCluster(), nullptr);
}

// The [cluster] sections make the local cluster's multicluster record: its own lists and port,
// the other clusters in the file's order, and a reference for each caller of getMCluster.
TEST(Multicluster, RecordOfTheClusterSections) {
  ConfigFiles files("CLUSTER_METRIC = /usr/local/bin/pick --fast\n",
                    "[cluster west]\n"
                    "outbound_schedds = w1\n"
                    "inbound_schedds = w1 w2\n"
                    "[cluster east]\n"
                    "local = true\n"
                    "outbound_schedds = e1\n"
                    "inbound_schedds = e2\n"
                    "relay_port = 4711\n"
                    "[cluster north]\n"
                    "inbound_schedds = n1\n");
  ASSERT_TRUE(files.install());
  const QmCluster* c = QmConfig::this_cluster;
  EXPECT_STREQ(c->cluster_metric().chars(), "/usr/local/bin/pick --fast");
  // The key directory is not set in the files, so this is its default.
  EXPECT_STREQ(c->cluster_key_dir().chars(), "/var/opt/Qmill/ssl");
  ASSERT_TRUE(c->in_multicluster());
  // This call takes a reference, which the rel_ref further down gives back.
  QmMCluster* m = c->getMCluster();
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->name().chars(), "east");
  EXPECT_EQ(m->relay_port(), 4711);
  ASSERT_EQ(m->usage().inbound_schedds.size(), 1);
  EXPECT_STREQ(m->usage().inbound_schedds[0].chars(), "e2");
  std::vector<std::string> remotes;
  // A null cursor starts the walk at the first element, next moves it on, and a null result ends
  // the loop.
  UiList<QmRemoteCluster>::cursor_t cursor = nullptr;
  while (QmRemoteCluster* r = m->remote_clusters().next(cursor)) {
    remotes.push_back(std::string(r->name.chars()) + ":" + std::to_string(r->relay_port) + ":" +
                      std::to_string(r->usage.usable()));
  }
  // Neither remote section gives a port, so both show the default 9618. west lists inbound and
  // outbound schedds and is usable, while north lists only inbound ones and is not. The local
  // cluster east is absent.
  EXPECT_EQ(remotes, (std::vector<std::string>{"west:9618:1", "north:9618:0"}));
  ASSERT_NE(m->find(string("north")), nullptr);
  EXPECT_STREQ(m->find(string("north"))->name.chars(), "north");
  // find searches the remote clusters only, so the local name gives null and has to be tested with
  // isLocal.
  EXPECT_EQ(m->find(string("east")), nullptr);
  EXPECT_TRUE(m->isLocal(string("east")));
  m->rel_ref("test");

  ConfigFiles alone("", "");
  ASSERT_TRUE(alone.install());
  EXPECT_FALSE(QmConfig::this_cluster->in_multicluster());
  // A null answer brings no reference, so no rel_ref follows.
  EXPECT_EQ(QmConfig::this_cluster->getMCluster(), nullptr);
}

// Sections that make no multicluster are one message naming the file and the line.
TEST(Multicluster, RefusedSections) {
  const struct {
    const char* what;
    std::string admin;
    int line;
    const char* fragment;
  } cases[] = {
      {"no local cluster", "[machine m]\n[cluster a]\ninbound_schedds = h\n[cluster b]\n", 2, "no [cluster] section is marked local"},
      {"two local clusters", "[cluster a]\nlocal = true\n[cluster b]\nlocal = true\n", 3, "marked local, and so is [cluster a]"},
      {"a port out of range", "[cluster a]\nlocal = true\nrelay_port = 70000\n", 3, "is not a port"},
  };
  for (const auto& c : cases) {
    ConfigFiles files("", c.admin);
    std::string error;
    // A port must fit in 16 bits, so 70000 is refused as it is above 65535. The whole install
    // fails then, not just the section.
    EXPECT_FALSE(files.install(&error)) << c.what;
    std::string where = files.dir().file("Qmill_admin") + ", line " + std::to_string(c.line) + ": ";
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the path and line.
    EXPECT_EQ(error.rfind(where, 0), 0u) << c.what << ": " << error;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << c.what << ": " << error;
  }
}

// The rules' keywords ignore case, as every keyword does: each reaches the cluster under its class.
TEST(Cluster, RulesWrittenInAnyCase) {
  ConfigFiles files("start_class.Medium = small<2\npreempt_class.Large = enough:small:vacate\n", "");
  ASSERT_TRUE(files.install());
  const QmCluster* c = QmConfig::this_cluster;
  // The part after the dot names the class. It was written "Medium" and is found as "medium".
  const QmStartclass* s = c->getCMStartclass("medium");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->limits.size(), 1);
  EXPECT_STREQ(s->class_names[0].chars(), "small");
  EXPECT_EQ(s->limits[0], 2);
  const QmPreemptclass* p = c->getPreemptclass("large");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->types.size(), 1);
  EXPECT_EQ(p->types[0], 1);
  // The third part, "vacate", turns the value to 1, where a rule without it has 0.
  EXPECT_EQ(p->values[0], 1);
}

// The first install sets some keywords and leaves the others to their defaults, so it checks both.
// The second sets nothing and shows that values from the first do not linger.
TEST(Cluster, KeywordValuesAndFairShare) {
  ConfigFiles files("CENTRAL_MANAGER_LIST = cm1 cm2\nQMILL_ADMIN = root, ops\nNEGOTIATOR_INTERVAL = 0\n"
                    "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\nACCT = A_ON A_RES\n"
                    "MAIL = file:/tmp/mail\nMACHPRIO = 0 - (LoadAvg)\n",
                    "[machine cmx]\ncentral_manager = true\n");
  ASSERT_TRUE(files.install());
  const QmCluster* c = QmConfig::this_cluster;
  EXPECT_EQ(words(c->central_manager_list()), "cm1 cm2");  // the keyword wins over the sections
  // Names in a list may be separated by commas as well as by blanks.
  EXPECT_EQ(words(c->admin_list()), "root ops");
  // An explicit 0 is kept and not taken for a missing value.
  EXPECT_EQ(c->negotiator_interval(), 0);
  // From here to the timeouts, apart from the accounting flags, the files say nothing and the
  // values are the defaults.
  EXPECT_EQ(c->negotiator_stream_port(), 9614);
  EXPECT_EQ(c->collector_stream_port(), 9612);
  EXPECT_EQ(c->startd_stream_port(), 9611);
  EXPECT_EQ(c->startd_dgram_port(), 9615);
  EXPECT_EQ(c->master_stream_port(), 9616);
  EXPECT_EQ(c->master_dgram_port(), 9617);
  EXPECT_EQ(c->schedd_stream_port(), 9605);
  EXPECT_EQ(c->negotiator_rescan_queue(), 3);
  EXPECT_EQ(c->negotiator_reject_defer(), 120);
  EXPECT_EQ(c->negotiator_cycle_time_limit(), 0);
  // The lowest int lets no priority fall below the threshold, so by default no step is ignored on
  // its account.
  EXPECT_EQ(c->sysprio_threshold_to_ignore_step(), INT_MIN);
  EXPECT_EQ(c->reservation_can_be_exceeded(), 0);
  EXPECT_DOUBLE_EQ(c->negotiator_loadavg_increment(), 0.5);
  EXPECT_EQ(c->machine_update_interval(), 300);
  EXPECT_EQ(c->central_manager_heartbeat_interval(), 300);
  EXPECT_EQ(c->central_manager_timeout(), 6);
  // The two words of ACCT are combined into one set of bits.
  EXPECT_EQ(c->acct_flags(), 0x9);
  EXPECT_EQ(c->connect_timeout(), 10);
  EXPECT_EQ(c->io_timeout(), 300);
  EXPECT_STREQ(c->mail().chars(), "file:/tmp/mail");
  EXPECT_STREQ(c->munge_socket().chars(), "/var/run/munge/munge.socket.2");
  // The text comes back as it was written, including its brackets.
  EXPECT_STREQ(expr_text(c->machprio()), "0 - (LoadAvg)");
  // A missing expression stays null and is not replaced by a constant, so a reader has to check
  // for it.
  EXPECT_EQ(c->sysprio(), nullptr);
  // Fair share is on here, where total shares are configured, and off after the install below,
  // which has none. These are static members outside the cluster object, so each install has to
  // set them again.
  EXPECT_EQ(FairShare::isOn, 1);
  EXPECT_EQ(FairShare::fair_share_total_shares, 100);
  EXPECT_EQ(FairShare::fair_share_interval, 24);
  EXPECT_STREQ(c->config_file().chars(), files.config_file().c_str());

  ConfigFiles off("", "");
  ASSERT_TRUE(off.install());
  EXPECT_EQ(FairShare::isOn, 0);
  // The interval returns to its default of 168 and does not keep the 24 of the configuration
  // before.
  EXPECT_EQ(FairShare::fair_share_interval, 168);
  EXPECT_EQ(words(QmConfig::this_cluster->central_manager_list()), "");
  // The central manager supplies the expressions the configuration lacks.
  QmConfig::this_cluster->set_sysprio(scan("SYSPRIO = 0"));
  EXPECT_STREQ(expr_text(QmConfig::this_cluster->sysprio()), "0");
}

// Covers the ways param answers null: a null or unknown keyword, an empty value, and a value that
// depends on something unset. A keyword outside the known ones, such as MY_SETTING, is still
// returned if the file has it.
TEST(Param, KeywordTexts) {
  ConfigFiles files("polling_frequency = 7\nMY_SETTING = some text\nPRINT_BTREE_INFO = True\nEMPTY =\n", "");
  ASSERT_TRUE(files.install());
  struct Case {
    const char* keyword;
    const char* expected;  // null: param answers null
  } cases[] = {
      {"POLLING_FREQUENCY", "7"}, {"polling_frequency", "7"}, {"MY_SETTING", "some text"},
      {"POLLS_PER_UPDATE", "24"},  // a default
      {"LOG", "/var/qmill/log"},   {"STARTER", nullptr},    // RELEASEDIR unset
      {"RELEASEDIR", nullptr},     {"EMPTY", nullptr},      {"NOT_A_KEYWORD", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    char* value = param(c.keyword);
    if (c.expected == nullptr) {
      // Writing a null char pointer to a stream is undefined, so the message substitutes a text
      // for it.
      EXPECT_EQ(value, nullptr) << (c.keyword ? c.keyword : "(null)");
    } else {
      ASSERT_NE(value, nullptr) << c.keyword;
      EXPECT_STREQ(value, c.expected);
    }
    // Reached for null answers too, which free accepts.
    free(value);
  }
  // The comparison ignores case in both keyword and value: the file has "True". A keyword without
  // a value gives 0 whatever it is compared with.
  EXPECT_EQ(param_has_value_ic("print_btree_info", "TRUE"), 1);
  EXPECT_EQ(param_has_value_ic("print_btree_info_cm", "true"), 0);
  EXPECT_EQ(param_has_value_ic("NOT_A_KEYWORD", "x"), 0);
}

TEST(Stanzas, AddStanzaAndLists) {
  ConfigFiles files("", "[feature gpu]\n[pool 3]\n[user default]\nmaxjobs = 4\n");
  ASSERT_TRUE(files.install());
  // The file already has gpu, so add_stanza returns that stanza with a new reference and makes no
  // second one.
  Held<QmConfig> gpu(QmConfig::add_stanza("gpu", 4));
  Held<QmConfig> found(QmConfig::find_stanza("gpu", 4));
  EXPECT_EQ(gpu.get(), found.get());
  EXPECT_EQ(QmConfig::find_stanza("ssd", 4), nullptr);
  Held<QmConfig> ssd(QmConfig::add_stanza("ssd", 4));
  ASSERT_NE(ssd.get(), nullptr);
  // A stanza added after the install joins the current generation and is found like one read from
  // the file.
  EXPECT_TRUE(ssd->isCurrent());
  Held<QmConfig> again(QmConfig::find_stanza("ssd", 4));
  EXPECT_EQ(again.get(), ssd.get());
  Held<QmConfig> carol(QmConfig::add_stanza("carol", 9));
  // A new stanza is filled from the default of its type, as a section of the file would be: carol
  // gets maxjobs 4.
  EXPECT_EQ(as<QmUserStanza>(carol.get())->max_steps_running(), 4);  // from the default
  // Substanzas belong to a class and cannot be added at the top level, and an empty name is
  // refused. Both give null and add nothing.
  EXPECT_EQ(QmConfig::add_stanza("x", 143), nullptr);
  EXPECT_EQ(QmConfig::add_stanza("", 4), nullptr);

  Vector<string> names(0, 5);
  names.insert("fast");
  names.insert("gpu");
  // The list is built from a copy of the names and has to be released with deallocate, which is
  // done once both calls have used it.
  Element* list = Element::allocate_array(55, names);
  // Adds a stanza for each name that has none: gpu exists already, so only fast is new.
  QmConfig::add_stringlist(list, 4);
  Vector<string> copied(0, 5);
  copied.insert("first");
  // Appends to the vector and keeps what it held, so "first" stays in front.
  QmConfig::insert_stringlist(list, copied);
  list->deallocate();
  EXPECT_EQ(words(copied), "first fast gpu");
  Held<QmConfig> fast(QmConfig::find_stanza("fast", 4));
  EXPECT_NE(fast.get(), nullptr);

  Vector<int> pools(0, 5);
  pools.insert(3);
  pools.insert(12);
  Element* pool_list = Element::allocate_array(29, pools);
  // Pools are numbers in the list but stanzas are stored by name, so 12 is found under "12". Pool
  // 3 comes from the file and is not added again.
  QmConfig::add_intlist(pool_list, 8);
  Vector<int> pool_copy(0, 5);
  QmConfig::insert_intlist(pool_list, pool_copy);
  pool_list->deallocate();
  EXPECT_EQ(pool_copy.size(), 2);
  Held<QmConfig> twelve(QmConfig::find_stanza("12", 8));
  ASSERT_NE(twelve.get(), nullptr);
  EXPECT_EQ(as<QmPoolStanza>(twelve.get())->pool(), 12);

  // The list holds a reference to each of its stanzas for as long as it lives, which is why it
  // counts in the check of display_ref below.
  QmStanzaList features = QmConfig::select_tree(4);
  ASSERT_EQ(features.count(), 4);  // default fast gpu ssd, in name order
  EXPECT_STREQ(features[0]->name().chars(), "default");
  EXPECT_STREQ(features[1]->name().chars(), "fast");
  EXPECT_STREQ(features[3]->name().chars(), "ssd");
  EXPECT_EQ(gpu->display_ref(), 4);  // the table, gpu, found, the list
}

}  // namespace

namespace {

// Keeps every line the default printer writes.
struct CapturedLines : PrinterObj {
  std::string text;
  // Appends without a separator, so line ends are present only where the printer sends them. The
  // full length is returned to report that everything was written.
  int put(const char* line, size_t length) override {
    text.append(line, length);
    return static_cast<int>(length);
  }
};

// The output is caught by making a printer of the test's own the default one, and what appears
// depends on that printer's flags.
TEST(Stanzas, TreesGoToTheLogUnderDStanzas) {
  ConfigFiles files("", "[class batch]\nmax_jobs = 3\n[user bob]\nmaxjobs = 2\n[machine node1]\nclass = a a\n");
  ASSERT_TRUE(files.install());
  auto* lines = new CapturedLines();
  Printer printer(lines, D_ALWAYS);
  printer.get_ref();
  // Kept so that the earlier printer can be put back at the end.
  Printer* before = Printer::defPrinter();
  Printer::setDefPrinter(&printer);

  QmConfig::print_CM_btree_info();
  EXPECT_EQ(lines->text, "");  // D_STANZAS is off
  printer.set_flags(D_ALWAYS | D_STANZAS);
  QmConfig::print_MASTER_btree_info();
  EXPECT_NE(lines->text.find("machine node1:"), std::string::npos) << lines->text;
  // The master's listing has the machines but leaves out the classes, which only the central
  // manager's listing shows below.
  EXPECT_EQ(lines->text.find("class batch"), std::string::npos) << lines->text;
  // Emptied so that the next checks cannot be met by lines of the listing before.
  lines->text.clear();
  QmConfig::print_CM_btree_info();
  // The class list "a a" shows up as a(2) and, through the initiators, as max_starters=2. Default
  // stanzas are listed too, with -1 for a limit not set.
  for (const char* expected : {"machine node1: central_manager=0 schedd_host=0 max_starters=2 classes= a(2)",
                               "class batch: priority=0 max_jobs=3", "user bob: maxjobs=2", "user default: maxjobs=-1"}) {
    EXPECT_NE(lines->text.find(expected), std::string::npos) << expected << "\n" << lines->text;
  }
  // The printer is a local variable, so it must stop being the default before the test returns.
  Printer::setDefPrinter(before);
}

// Takes an id from the front, the middle and the end of the list, and the others must keep their
// order. An id that is not listed removes nothing, but the count still falls: 5 less 2 leaves 3.
TEST(Stanzas, DecrStarterInuseDropsTheIdAndAlwaysTheCount) {
  struct Case {
    const char* id;
    // How far the count goes down. It is independent of the ids, of which one call removes at most
    // one here.
    int count;
    const char* left;  // the ids left, joined by blanks
    int in_use;
  };
  const Case cases[] = {
      {"h.2.0", 1, "h.1.0 h.3.0", 4}, {"h.1.0", 1, "h.2.0 h.3.0", 4}, {"h.3.0", 1, "h.1.0 h.2.0", 4},
      {"h.9.0", 2, "h.1.0 h.2.0 h.3.0", 3},
  };
  for (const Case& c : cases) {
    // A fresh run class for each case, so that ids removed by one do not affect the next.
    QmRunclass runclass("a", 5);
    for (const char* id : {"h.1.0", "h.2.0", "h.3.0"}) runclass.step_ids().insert(id);
    runclass.set_starters_in_use(5);
    runclass.decr_starter_inuse(c.count, c.id);
    std::string left;
    for (int i = 0; i < runclass.step_ids().size(); ++i) {
      left += (i > 0 ? " " : "") + std::string(runclass.step_ids()[i].chars());
    }
    EXPECT_EQ(left, c.left) << c.id;
    EXPECT_EQ(runclass.starters_in_use(), c.in_use) << c.id;
  }
}

}  // namespace
