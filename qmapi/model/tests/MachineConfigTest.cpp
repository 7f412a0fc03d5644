// The machine record and the configuration: set-up from the machine's stanza, reInit, and the
// feature, pool and step lists with the stanzas they register.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "MachineRecords.h"
#include "ScratchDir.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Machine.h"
#include "qm/Specifications.h"
#include "qm/Stanzas.h"
#include "qm/SubTypes.h"

namespace {

// Stanza text that the Configured tests load and whose values they expect back, so an edit here
// must be matched there. Two entries are shaped for a purpose: "small" is listed twice to show
// that duplicate classes collapse, and ACTIVITY_DEVICE_1 counts from one while activityDevice()
// counts from zero.
const char* const kAdmin =
    "[machine nodea]\n"
    "schedd_host = true\n"
    "feature = gpu\n"
    "pool_list = 3 4\n"
    "speed = 2.5\n"
    "reservation_permitted = true\n"
    "class = small small big\n"
    "STARTD_RUNS_HERE = false\n"
    "ACTIVITY_DEVICE_1 = console\n";

// Reads a configuration from scratch files and puts it in force for the rest of the process.
class Configured : public testing::Test {
 protected:
  // Two files are chained: QMILL_CONFIG names the keyword file, whose ADMIN_FILE entry names the
  // stanza file. Both files and both variables must be in place before config() runs.
  void SetUp() override {
    std::string admin = dir_.write("Qmill_admin", kAdmin);
    std::string keywords = dir_.write("Qmill_config", "ADMIN_FILE = " + admin + "\n");
    setenv("QMILL_CONFIG", keywords.c_str(), 1);
    // getpwuid returns null when the user id has no password entry, as can happen in a container,
    // so a fixed name stands in.
    struct passwd* me = getpwuid(getuid());
    setenv("QMILL_USER", me != nullptr ? me->pw_name : "qmilltest", 1);
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a
    // configuration that failed to load.
    ASSERT_EQ(config("machine_test", 0), 0);
  }
  // Only the environment is restored. Stanzas that a test registers may outlive it, so the tests
  // below use feature and pool names of their own.
  void TearDown() override {
    unsetenv("QMILL_CONFIG");
    unsetenv("QMILL_USER");
  }

  ScratchDir dir_;
};

// Holds a new Machine through a ContextRef, so the tests have no release call to make and reach
// the machine with the arrow operator.
struct HeldMachine : ContextRef<Machine> {
  explicit HeldMachine(const char* name) : ContextRef<Machine>(new Machine(name), "test") {}
};

// The lookup result is adopted by a ContextRef instead of being tested as a bare pointer, which
// leaves the ref to deal with it on return. A name without a stanza of that type gives an empty
// ref, hence false.
bool stanza_exists(const char* name, int type) {
  ContextRef<QmConfig> stanza("test");
  stanza.adopt(QmConfig::find_stanza(name, type));
  return static_cast<bool>(stanza);
}

TEST(MachineWithoutConfiguration, ReInitNeedsADefaultMachine) {
  // The count is process-wide, so a shuffled run or an earlier test that read a configuration
  // removes the condition tested here.
  if (QmConfig::global_config_count != 0) GTEST_SKIP() << "a configuration was read earlier in this process";
  HeldMachine m("nodea");
  EXPECT_EQ(m->default_is_initialized(), 0);
  EXPECT_EQ(m->reInit(), 0);
  // Without a default, reInit answers 0, yet init still sets the name and leaves the configuration
  // pointer null.
  m->init("nodea");
  EXPECT_EQ(m->machine_config(), nullptr);
  EXPECT_STREQ(m->name().chars(), "nodea");
}

TEST_F(Configured, InitTakesTheMachinesStanza) {
  // The machine starts with an empty name, so the name and settings checked below can only come
  // from init.
  HeldMachine m("");
  m->init("nodea");
  ASSERT_NE(m->machine_config(), nullptr);
  EXPECT_STREQ(m->machine_config()->name().chars(), "nodea");
  EXPECT_TRUE(m->isCurrent());
  EXPECT_EQ(m->isPublicSchedd(), 1);
  EXPECT_EQ(m->reservation_permitted(), 1);
  EXPECT_EQ(m->startd_configured(), 0);
  EXPECT_DOUBLE_EQ(m->machine_speed(), 2.5);
  EXPECT_EQ(machine_test::joined(m->feature_list()), "gpu");
  EXPECT_EQ(machine_test::joined(m->pool_list()), "3 4");
  EXPECT_STREQ(m->activityDevice(0).chars(), "console");
  EXPECT_STREQ(m->activityDevice(1).chars(), "");
  Element* classes = m->fetch("Class");
  // "small small big" comes back as "small big": one entry per class, in order of first
  // appearance.
  EXPECT_EQ(machine_test::joined(machine_test::values_of<string>(classes)), "small big");
  classes->deallocate();
}

// An unmatched name falls back to the default stanza and isCurrent() is false. The default also
// differs from nodea in its answers: startd_configured() is 1 here and 0 there.
TEST_F(Configured, AMachineTheConfigurationDoesNotNameLivesOnTheDefault) {
  HeldMachine m("");
  m->init("nodez.example.org");
  ASSERT_NE(m->machine_config(), nullptr);
  EXPECT_STREQ(m->machine_config()->name().chars(), "default");
  EXPECT_FALSE(m->isCurrent());
  EXPECT_EQ(m->isPublicSchedd(), 0);
  EXPECT_EQ(m->startd_configured(), 1);
  EXPECT_STREQ(m->activityDevice(0).chars(), "");
  // A full name finds the section of its first label.
  HeldMachine full("");
  full->init("nodea.example.org");
  EXPECT_STREQ(full->machine_config()->name().chars(), "nodea");
}

TEST_F(Configured, ReInitSetsTheMachineUpAgainFromItsName) {
  HeldMachine m("");
  m->init("nodea");
  // Speed and features are moved away from the stanza's values first, so finding 2.5 and "gpu"
  // again proves that reInit reapplied them.
  m->set_machine_speed(9);
  m->insert(SpecMachineFeatureList, machine_test::string_array({"other"}));
  EXPECT_EQ(m->default_is_initialized(), 1);
  EXPECT_EQ(m->reInit(), 1);
  EXPECT_DOUBLE_EQ(m->machine_speed(), 2.5);
  EXPECT_EQ(machine_test::joined(m->feature_list()), "gpu");
  EXPECT_STREQ(m->name().chars(), "nodea");
}

TEST_F(Configured, AppendFeatureOfANamePresentTwiceAnswersTwoAndCreatesNothing) {
  HeldMachine m("nodeq");
  m->insert(SpecMachineFeatureList, machine_test::string_array({"dup", "dup"}));
  // Guards the later check: insert put "dup" in the list without registering a stanza, so one
  // found afterwards would have to come from append_feature.
  ASSERT_FALSE(stanza_exists("dup", QM_TYPE_FEATURE_STANZA));
  // The answer is the number of matches already in the list. Only an answer of 0 means the name
  // was added and its stanza registered.
  EXPECT_EQ(m->append_feature("dup"), 2);
  EXPECT_EQ(m->feature_list().size(), 2);
  EXPECT_FALSE(stanza_exists("dup", QM_TYPE_FEATURE_STANZA));
  // Names compare exactly.
  EXPECT_EQ(m->append_feature("DUP"), 0);
  EXPECT_EQ(machine_test::joined(m->feature_list()), "dup dup DUP");
  EXPECT_TRUE(stanza_exists("DUP", QM_TYPE_FEATURE_STANZA));
}

TEST_F(Configured, AppendPoolRegistersANewPoolOnce) {
  HeldMachine m("nodeq");
  ASSERT_FALSE(stanza_exists("17", QM_TYPE_POOL_STANZA));
  EXPECT_EQ(m->append_pool(17), 0);
  EXPECT_TRUE(stanza_exists("17", QM_TYPE_POOL_STANZA));
  // The second call finds one match, answers 1 and leaves the list at a single 17. The stanza is
  // registered under the number's decimal text.
  EXPECT_EQ(m->append_pool(17), 1);
  EXPECT_EQ(machine_test::joined(m->pool_list()), "17");
}

// The setters replace and the appenders extend. The source arrays are deallocated by the test
// before the lists are read, so the lists must not depend on them.
TEST_F(Configured, ListSettersReplaceOrAppendAndRegisterTheirStanzas) {
  HeldMachine m("nodeq");
  Element* first = machine_test::string_array({"fa", "fb"});
  m->set_feature_list(first);
  first->deallocate();
  Element* more = machine_test::string_array({"fc"});
  m->append_feature_list(more);
  more->deallocate();
  EXPECT_EQ(machine_test::joined(m->feature_list()), "fa fb fc");
  for (const char* name : {"fa", "fb", "fc"}) EXPECT_TRUE(stanza_exists(name, QM_TYPE_FEATURE_STANZA)) << name;
  // Null means different things: appending it changes nothing, while setting it empties the list.
  m->append_feature_list(nullptr);
  EXPECT_EQ(m->feature_list().size(), 3);
  m->set_feature_list(nullptr);
  EXPECT_EQ(m->feature_list().size(), 0);

  Element* pools = machine_test::int_array({21, 22});
  m->set_pool_list(pools);
  // Unlike append_pool, the list form does not look for duplicates, so passing the same array
  // again yields 21 22 21 22.
  m->append_pool_list(pools);
  pools->deallocate();
  EXPECT_EQ(machine_test::joined(m->pool_list()), "21 22 21 22");
  EXPECT_TRUE(stanza_exists("22", QM_TYPE_POOL_STANZA));

  Element* steps = machine_test::string_array({"hostA.1.0"});
  m->set_step_list(steps);
  m->append_step("hostA.2.0");
  // Step lists keep repeats too: hostA.1.0 is set first and then appended again after hostA.2.0.
  m->append_step_list(steps);
  steps->deallocate();
  EXPECT_EQ(machine_test::joined(m->step_list()), "hostA.1.0 hostA.2.0 hostA.1.0");
  m->set_step_list(nullptr);
  EXPECT_EQ(m->step_list().size(), 0);
}

}  // namespace
