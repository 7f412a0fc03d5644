// The commands' side of the multicluster in-process: which cluster QM_CLUSTER_LIST asks for, the
// installation exit that chooses among candidates, and the step ids the remote analysis takes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "qm/ApiProcess.h"
#include "qm/ClusterRelay.h"

namespace {

// Reads the configuration of an administration file (the keyword file names only it).
void read_configuration(ScratchDir& dir, const std::string& admin) {
  std::string admin_file = dir.write("Qmill_admin", admin);
  setenv("QMILL_CONFIG", dir.write("Qmill_config", "ADMIN_FILE = " + admin_file + "\n").c_str(), 1);
  ApiProcess::create(0);
  // A failed ASSERT in this helper returns only from the helper; the calling test goes on to its
  // next line.
  ASSERT_EQ(ApiProcess::reconfig(ApiProcess::theApiProcess, 0), 0);
  // The environment belongs to the whole process, so the variable is removed once the file is
  // read; later code does not inherit a path into this scratch directory.
  unsetenv("QMILL_CONFIG");
}

TEST(ClusterRelay, TheClusterListNamesOneClusterOrIsRefused) {
  ScratchDir dir;
  // A is marked local, so naming it gives LOCAL, while B gives REMOTE.
  read_configuration(dir, "[cluster A]\nlocal = true\n[cluster B]\ninbound_schedds = b1\noutbound_schedds = b1\n");
  struct Case {
    const char* words;
    ClusterChoice::Kind kind;
    // For LOCAL and REMOTE this is the exact cluster name; for REFUSED it is text that the reason
    // must contain.
    const char* cluster_or_why;
  };
  // A blank list stays local with an empty cluster name, whereas " A " loses its blanks and keeps
  // the name A. The word "all" has no special meaning and is refused like the unknown D.
  const Case cases[] = {
      {"", ClusterChoice::LOCAL, ""},
      {"  ", ClusterChoice::LOCAL, ""},
      {" A ", ClusterChoice::LOCAL, "A"},
      {"B", ClusterChoice::REMOTE, "B"},
      {"D", ClusterChoice::REFUSED, "The cluster \"D\" is not a cluster of the multicluster of cluster A.\n"},
      {"all", ClusterChoice::REFUSED, "The cluster \"all\" is not a cluster"},
      {"A B", ClusterChoice::REFUSED, "The request is for one cluster; QM_CLUSTER_LIST names 2: \"A B\".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    ClusterChoice choice = choose_cluster(c.words);
    EXPECT_EQ(choice.kind, c.kind);
    if (c.kind == ClusterChoice::REFUSED) {
      EXPECT_NE(choice.why.find(c.cluster_or_why), std::string::npos) << choice.why;
    } else {
      EXPECT_STREQ(choice.cluster.chars(), c.cluster_or_why);
    }
  }
  // Reading an empty administration file in the same process replaces the two clusters: B, REMOTE
  // above, is now refused, while an empty list still means local.
  read_configuration(dir, "");
  ClusterChoice alone = choose_cluster("B");
  EXPECT_EQ(alone.kind, ClusterChoice::REFUSED);
  EXPECT_NE(alone.why.find("No multicluster environment found.\n"), std::string::npos) << alone.why;
  EXPECT_EQ(choose_cluster("").kind, ClusterChoice::LOCAL);
}

// The exit runs without a shell: its words, then the candidates; its first line must name one.
TEST(ClusterRelay, TheMetricExitChoosesOneCandidate) {
  ScratchDir dir;
  // The empty loop leaves the last argument in word, so candidates A and B give B; the echoed
  // blanks around it must be stripped.
  std::string last = dir.write("last", "#!/bin/sh\nfor word; do :; done\necho \"  $word  \"\n");
  std::string first = dir.write("first", "#!/bin/sh\necho \"$1\"\necho more\n");
  // It prints a valid candidate before failing, so the row shows that the exit status outweighs
  // the answer.
  std::string failing = dir.write("failing", "#!/bin/sh\necho A\nexit 3\n");
  for (const std::string& script : {last, first, failing}) chmod(script.c_str(), 0755);
  struct Case {
    const char* what;
    std::string exit_program;
    const char* chosen_or_why;
    // The expected return value, 1 when a candidate was chosen and 0 otherwise; it also selects
    // which output string is checked.
    int chosen;
  };
  // In "first B" the fixed word becomes $1, ahead of A and B, so B is answered. With ";rm" a shell
  // would end the command at the semicolon; here it arrives as $1 and is echoed back.
  const Case cases[] = {
      {"the last candidate", last, "B", 1},
      {"a fixed word first", first + " B", "B", 1},
      {"a word that is no candidate", first + " D", "it answered \"D\", which is none of the candidates", 0},
      {"shell words are plain words", first + " ;rm", "it answered \";rm\"", 0},
      {"an exit status other than 0", failing, "it exited with 3", 0},
      {"a path that is not absolute", "first", "\"first\" is not an absolute path", 0},
      {"a program that is not there", dir.file("missing"), "it exited with 127", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string chosen, why;
    EXPECT_EQ(run_cluster_metric(c.exit_program, {"A", "B"}, chosen, why), c.chosen);
    if (c.chosen) {
      EXPECT_EQ(chosen, c.chosen_or_why);
    } else {
      EXPECT_NE(why.find(c.chosen_or_why), std::string::npos) << why;
    }
  }
}

// Only step ids reach qmq's command line: never an option.
TEST(ClusterRelay, TheAnalysisTakesStepIdsOnly) {
  // The second entry starts with a well-formed id, so checking only the beginning of the word
  // would let its option through.
  for (const char* id : {"-w", "host.1.0 -x", "", ".hidden.1.0", "a/b.1.0"}) {
    std::string text, why;
    EXPECT_EQ(run_step_analysis({id}, "", text, why), 0) << id;
    EXPECT_NE(why.find("is not a job step"), std::string::npos) << id << ": " << why;
  }
}

}  // namespace
