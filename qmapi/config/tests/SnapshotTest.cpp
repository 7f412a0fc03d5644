// The snapshot: generations, stanzas that outlive their configuration, failed re-reads, the
// configuration lock around the swap, and config() itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "ConfigTestSupport.h"
#include "qm/Cluster.h"
#include "qm/Semaphore.h"
#include "qm/Stanzas.h"
#include "qm/Thread.h"

using qm_config_test::ConfigFiles;
using qm_config_test::Held;

namespace {

// Installs two configurations in turn and holds objects of the first across the second.
// find_stanza hands its caller a counted reference, so each stanza found here must be given back
// with rel_ref at the end.
TEST(Snapshot, ReReadRaisesTheGenerationAndKeepsOldStanzasReadable) {
  ConfigFiles files("", "[class batch]\nmax_jobs = 3\n[machine node1]\nclass = a\n");
  ASSERT_TRUE(files.install());
  int first = QmConfig::global_config_count;
  QmConfig* old_class = QmConfig::find_stanza("batch", 2);
  QmConfig* old_machine = QmConfig::find_stanza("node1", 6);
  // this_cluster is a plain pointer that brings no reference with it, unlike the result of
  // find_stanza. Without the get_ref below, the next install could free the cluster while the test
  // still reads it.
  QmCluster* old_cluster = QmConfig::this_cluster;
  old_cluster->get_ref("test");
  ASSERT_NE(old_class, nullptr);
  EXPECT_TRUE(old_class->isCurrent());
  EXPECT_EQ(old_class->generation(), first);

  files.write("", "[class batch]\nmax_jobs = 8\n");
  ASSERT_TRUE(files.install());
  EXPECT_EQ(QmConfig::global_config_count, first + 1);
  // Both ways of going stale are covered: batch has a successor in the new file, node1 has none.
  EXPECT_FALSE(old_class->isCurrent());
  EXPECT_FALSE(old_machine->isCurrent());
  EXPECT_FALSE(old_cluster->isCurrent());
  EXPECT_EQ(old_class->display_ref(), 1);  // only ours is left
  // Still readable: the values it was built with.
  EXPECT_EQ(dynamic_cast<QmClassStanza*>(old_class)->max_jobs(), 3);
  EXPECT_EQ(dynamic_cast<QmMachineStanza*>(old_machine)->runpolicy().runclass_count(), 1);
  Held<QmConfig> fresh(QmConfig::find_stanza("batch", 2));
  EXPECT_TRUE(fresh->isCurrent());
  EXPECT_EQ(dynamic_cast<QmClassStanza*>(fresh.get())->max_jobs(), 8);
  // find_stanza does not fall back to the stanza of an earlier generation. A null result carries
  // no reference, so there is nothing to release.
  EXPECT_EQ(QmConfig::find_stanza("node1", 6), nullptr);
  EXPECT_NE(QmConfig::this_cluster, old_cluster);
  old_class->rel_ref("test");    // the last reference: the stanza goes (the sanitizers watch)
  old_machine->rel_ref("test");
  old_cluster->rel_ref("test");
}

// The new keyword file is valid by itself and only the admin file is bad. The old frequency of 4
// must survive all the same, which shows that the two files take effect together or not at all.
TEST(Snapshot, AFailedReReadReplacesNothing) {
  ConfigFiles files("POLLING_FREQUENCY = 4\n", "[class batch]\nmax_jobs = 3\n");
  ASSERT_TRUE(files.install());
  int count = QmConfig::global_config_count;
  QmCluster* cluster = QmConfig::this_cluster;
  files.write("POLLING_FREQUENCY = 9\n", "[class batch]\nmax_jobs = many\n");
  std::string error;
  EXPECT_FALSE(files.install(&error));
  // The bad value stands on the second line of the admin text, and the message has to point there.
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  EXPECT_EQ(QmConfig::global_config_count, count);
  EXPECT_EQ(QmConfig::this_cluster, cluster);
  Held<QmConfig> batch(QmConfig::find_stanza("batch", 2));
  EXPECT_TRUE(batch->isCurrent());
  EXPECT_EQ(dynamic_cast<QmClassStanza*>(batch.get())->max_jobs(), 3);
  char* value = param("POLLING_FREQUENCY");
  EXPECT_STREQ(value, "4");
  // param returns a copy that belongs to the caller and is released with free.
  free(value);
}

TEST(Snapshot, TheSwapTakesTheWriteLockOnlyWhenTheCallerHasNone) {
  ConfigFiles files("", "");
  // Holding nothing: the swap takes and releases the write lock itself.
  ASSERT_TRUE(files.install());
  EXPECT_STREQ(SemaphoreConfig::state(), "Unlocked");
  // The count belongs to the calling thread. It is back at 0 after a swap that took the lock
  // itself, and stays at 1 below, where the caller took it.
  EXPECT_EQ(Thread::current()->config_write_held(), 0);

  // Holding the write lock: the swap uses it and leaves it held (it never takes it twice).
  SemaphoreConfig::p();
  int before = QmConfig::global_config_count;
  ASSERT_TRUE(files.install());
  EXPECT_EQ(QmConfig::global_config_count, before + 1);
  EXPECT_EQ(Thread::current()->config_write_held(), 1);
  EXPECT_STREQ(SemaphoreConfig::state(), "Locked Exclusive");
  SemaphoreConfig::v();
  EXPECT_STREQ(SemaphoreConfig::state(), "Unlocked");
}

// The error ends the process, so the swap runs in a forked child and the parent judges it by its
// exit status.
TEST(Snapshot, ASwapUnderAReadHoldIsAnInternalError) {
  ConfigFiles files("", "");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SemaphoreConfig::pr();
    files.install();
    // If install did return, status 0 would fail the check for 1 in the parent. _exit also keeps
    // the child from running the test program's own exit handlers.
    _exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // the fatal-error routine's exit
}

TEST(Config, ReadsTheFileNamedByQmillConfig) {
  ConfigFiles files("POLLING_FREQUENCY = 11\n", "[class batch]\n");
  // Both variables must be set before config() runs, since it takes the file's path and the user
  // name from them.
  setenv("QMILL_CONFIG", files.config_file().c_str(), 1);
  setenv("QMILL_USER", "qmilltest", 1);
  int before = QmConfig::global_config_count;
  ASSERT_EQ(config("test", 0), 0);
  EXPECT_EQ(QmConfig::global_config_count, before + 1);
  char* value = param("POLLING_FREQUENCY");
  EXPECT_STREQ(value, "11");
  free(value);
  EXPECT_STREQ(MarbekUidName.chars(), "qmilltest");
  EXPECT_EQ(config("test", 1), -1);  // no flags are defined

  ConfigFiles broken("POLLING_FREQUENCY = eleven\n", "");
  setenv("QMILL_CONFIG", broken.config_file().c_str(), 1);
  EXPECT_EQ(config("test", 0), -1);
  // Neither the refused flag nor the malformed file has raised the generation, so the one
  // successful call still accounts for the whole difference.
  EXPECT_EQ(QmConfig::global_config_count, before + 1);
  // The environment is shared by the whole test process, so the names are removed before other
  // tests run.
  unsetenv("QMILL_CONFIG");
  unsetenv("QMILL_USER");
}

// The small program reads its configuration with config() and exits 1 when that fails.
struct ProgramCase {
  const char* what;
  std::string keywords;
  std::string admin;
  int exit_code;
  const char* message;  // in its standard error; the file and line come first
};

TEST(Config, AProgramExitsNonZeroOnAMalformedFile) {
  const ProgramCase cases[] = {
      {"well formed", "POLLING_FREQUENCY = 3\n", "[class a]\n", 0, ""},
      {"no '='", "POLLING_FREQUENCY 3\n", "", 1, "Qmill_config, line 2: no \"=\""},
      {"bad number", "POLLING_FREQUENCY = x\n", "", 1, "Qmill_config, line 2: POLLING_FREQUENCY"},
      {"unknown name", "LOG = $(WHERE)\n", "", 1, "Qmill_config, line 2: unknown name"},
      {"bad expression", "START = (1\n", "", 1, "Qmill_config, line 2: START"},
      {"unknown key", "", "[class a]\nmaxjobz = 1\n", 1, "Qmill_admin, line 2: \"maxjobz\""},
      {"open header", "", "\n[class a\n", 1, "Qmill_admin, line 2: section header"},
  };
  for (const ProgramCase& c : cases) {
    ConfigFiles files(c.keywords, c.admin);
    std::string err = files.dir().file("stderr");
    // The shell runs this, so the paths are in single quotes. Standard error goes to a file in the
    // case's scratch directory, to be read back below.
    std::string command = "QMILL_CONFIG='" + files.config_file() + "' " + QMAPI_CONFIG_CHECK + " 2>'" + err + "'";
    // system returns a wait status and not the exit code itself, hence the two macros.
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.what;
    std::string text = ScratchDir::read(err);
    // The well formed case has an empty message, which find locates in whatever text there is, so
    // that case rests on its exit code alone.
    EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
    // A failure must be reported as exactly one line, with no follow-up messages.
    if (c.exit_code != 0) {
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.what << ": " << text;
    }
  }
}

}  // namespace
