// The privilege check on a whole cluster: the starter runs qmcheckpriv from the cluster's BIN as
// the job's owner, so a job of nobody whose output lies where nobody may not write is rejected
// each time it is placed and never runs, while a normal one runs. A build tree without qmcheckpriv
// gives no cluster at all.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ClusterWorld.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::ClusterWorld;
using e2e::Ran;

class PrivilegeCheckRoad : public ClusterWorld {
 protected:
  // A job whose output and error go to the directory; when it runs it leaves <marks>/<name>.ran.
  static std::string job_text(const std::string& name, const std::string& directory, const std::string& marks) {
    return "#!/bin/sh\n# @ job_name = " + name + "\n# @ output = " + directory + "/" + name +
           ".out\n# @ error = " + directory + "/" + name + ".err\n# @ initialdir = " + marks +
           "\n# @ queue\necho ran > " + marks + "/" + name + ".ran\n";
  }
};

TEST_F(PrivilegeCheckRoad, AJobWhoseOutputItsOwnerCannotWriteNeverRunsAndANormalOneDoes) {
  const std::string own = users_directory("nobody_dir", "nobody");
  ASSERT_FALSE(own.empty());
  const std::string roots = path("root_only");
  ASSERT_EQ(mkdir(roots.c_str(), 0755), 0);

  Ran refused_run;
  std::string refused = submit(write_job("closed.cmd", job_text("closed", roots, own)), refused_run, "nobody");
  ASSERT_FALSE(refused.empty()) << refused_run.all();
  Ran normal_run;
  std::string normal = submit(write_job("open.cmd", job_text("open", own, own)), normal_run, "nobody");
  ASSERT_FALSE(normal.empty()) << normal_run.all();

  ASSERT_TRUE(wait_job_gone(normal));
  EXPECT_EQ(ScratchDir::read(own + "/open.ran"), "ran\n");
  // The starter rejects the other before it runs; the central manager places a rejected step
  // again only after its reject defer, so the test ends it.
  ASSERT_TRUE(wait_log("StarterLog", roots + "/closed.out cannot be written by nobody"));
  Ran cancelled = tool("qmcancel", {refused}, "nobody");
  EXPECT_EQ(cancelled.code(), 0) << cancelled.all();
  ASSERT_TRUE(wait_job_gone(refused)) << log("StarterLog");
  EXPECT_EQ(ScratchDir::read(own + "/closed.ran"), "") << "the job did not run";
  struct stat status;
  EXPECT_NE(stat((roots + "/closed.out").c_str(), &status), 0);
  EXPECT_GE(count_of(log("StarterLog"), "reporting Rejected (12) for " + refused + ".0: the output file " + roots +
                                            "/closed.out cannot be written by nobody"),
            1);
}

// scripts/scratch-cluster refuses a build tree that lacks one of the cluster's programs, here
// qmcheckpriv (a cluster without it would run its jobs unchecked): a message naming the program,
// a non-zero exit and no cluster directory.
TEST(ScratchClusterBuild, AProgramMissingFromTheBuildTreeIsAnErrorAndNoClusterIsWritten) {
  ScratchDir scratch;
  // The build tree's folders, each a link to the real one, but starter/ without its programs.
  const std::string build = scratch.file("build");
  ASSERT_EQ(mkdir(build.c_str(), 0755), 0);
  DIR* real = opendir(QM_BUILD_DIR);
  ASSERT_NE(real, nullptr);
  while (dirent* entry = readdir(real)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "starter") continue;
    ASSERT_EQ(symlink((std::string(QM_BUILD_DIR) + "/" + name).c_str(), (build + "/" + name).c_str()), 0) << name;
  }
  closedir(real);
  ASSERT_EQ(mkdir((build + "/starter").c_str(), 0755), 0);

  const std::string cluster = scratch.file("cluster");
  Ran written = e2e::run_captured({std::string(QM_SOURCE_DIR) + "/scripts/scratch-cluster", "--dir", cluster, "--build",
                                   build},
                                  scratch.file("run"), std::chrono::seconds(60));
  EXPECT_NE(written.code(), 0) << written.all();
  EXPECT_NE(written.err.find("holds no built starter/qmcheckpriv"), std::string::npos) << written.all();
  struct stat status;
  EXPECT_NE(stat(cluster.c_str(), &status), 0) << "a cluster directory was written";
}

}  // namespace
