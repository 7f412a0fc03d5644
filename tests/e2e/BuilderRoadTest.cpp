// The job builder's file on a scratch cluster: a job written by the builder's writer from the
// defaults the builder gives (the standard files, the working directory, the user to notify, the
// local architecture and system) is accepted by qmsubmit as nobody and runs to the end.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <fstream>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "ScratchDir.h"

// After gtest: the X headers' None macro would clash with it.
#include "Builder.h"
#include "Messages.h"

namespace {

using e2e::Ran;

std::vector<std::string> messages;

class BuilderRoad : public e2e::ClusterWorld {};

TEST_F(BuilderRoad, TheSavedFileIsTheDefaultsLinesAndRunsAsNobody) {
  const std::string work = users_directory("builder", "nobody");
  ASSERT_FALSE(work.empty());
  const std::string program = work + "/prog";
  { std::ofstream(program) << "#!/bin/sh\nexit 0\n"; }
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  struct utsname system {};
  ASSERT_EQ(uname(&system), 0);
  const std::string host = "localhost";

  gui_message_routine = [](const char* text) { messages.emplace_back(text); };
  builder_start();
  fresh_procs();
  cmdSetJobType(0);
  cmdSetNotification(1);  // as after Clear
  cmdSetCheckpoint(0);
  cmdSetRestart(0);
  cmdSetExecutable(program.c_str());
  cmdSetStdin("/dev/null");
  cmdSetStdout("/dev/null");
  cmdSetStderr("/dev/null");
  cmdSetWorkdir(work.c_str());
  cmdSetNotifyUser(("nobody@" + host).c_str());
  cmdSetReqArchitecture(system.machine);
  cmdSetReqOpSys(system.sysname);
  const std::string path = program + ".cmd";
  ASSERT_TRUE(cmdSaveJob(path.c_str(), 0));
  gui_message_routine = nullptr;
  EXPECT_EQ(ScratchDir::read(path),
            "#!/bin/ksh\n# @ job_type = serial\n# @ executable = " + program +
                "\n# @ input = /dev/null\n# @ output = /dev/null\n# @ error = /dev/null\n# @ initialdir = " + work +
                "\n# @ notify_user = nobody@" + host +
                "\n# @ notification = complete\n# @ checkpoint = no\n# @ restart = no\n"
                "# @ requirements = (Arch == \"" + system.machine + "\") && (OpSys == \"" + system.sysname +
                "\")\n# @ queue\n\n\n");
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().find("File " + path + " was written.\n"), std::string::npos);

  Ran ran;
  const std::string id = submit(path, ran, "nobody");
  ASSERT_FALSE(id.empty()) << ran.all();
  EXPECT_TRUE(wait_job_gone(id));
}

}  // namespace
