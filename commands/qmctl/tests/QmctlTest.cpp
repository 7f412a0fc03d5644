// qmctl as a program against a scratch configuration in which no daemon listens: the option and
// operand table with its exact texts and exit codes, the checks before anything is sent, and the
// programs qmctl starts itself - the master (directly, or through the remote shell for several
// hosts), the master's -V, and the purge program - each replaced by a script that records its
// words, so that what qmctl ran is seen word by word.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "JobToolsWorld.h"

namespace {

using jobtools_test::Ran;

const std::string kUsage = "qmctl: Usage: qmctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";

class Qmctl : public jobtools_test::ToolsWorld<CmRunWorld> {
 protected:
  void SetUp() override {
    ToolsWorld::SetUp();
    if (HasFatalFailure()) return;
    // The recordings are written by scripts that may run as another user.
    ASSERT_EQ(mkdir(dir_.file("rec").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir_.file("rec").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0755), 0);
    keywords_["MASTER"] = recorder("bin/Qmill_master", "master", "");
    keywords_["QM_RSH_COMMAND"] = recorder("bin/rsh", "rsh", "shift 2\nexec \"$@\"\n");
    keywords_["SCHEDD"] = dir_.file("bin/Qmill_schedd");
    host_ = schedd_run::full_host();
  }

  // A script that appends its words, one a line and then "--", to rec/<name>, then runs the tail.
  std::string recorder(const std::string& path, const std::string& name, const std::string& tail) {
    std::string text = "#!/bin/sh\nfor word in \"$@\"; do printf '%s\\n' \"$word\"; done >> " +
                       dir_.file("rec/" + name) + "\necho -- >> " + dir_.file("rec/" + name) + "\n" + tail;
    std::string file = dir_.write(path, text);
    EXPECT_EQ(chmod(file.c_str(), 0755), 0);
    return file;
  }
  std::string recorded_words(const std::string& name) const { return ScratchDir::read(dir_.file("rec/" + name)); }

  Ran qmctl(const std::vector<std::string>& arguments, const std::string& user = "") {
    return tool(QM_QMCTL, arguments, user);
  }

  std::string long_usage() {
    write_config();
    return qmctl({"-H"}).out;
  }

  std::string host_;
};

struct OptionCase {
  const char* what;
  std::vector<std::string> arguments;
  std::string user;  // "" runs as root, the administrator
  std::string out;   // "<long>" stands for the long usage text
  int code;
};

TEST_F(Qmctl, OptionsAndOperands) {
  std::string help = long_usage();
  ASSERT_EQ(help.rfind(kUsage, 0), 0u) << help;
  for (const char* keyword :
       {"\"version\"", "\"start [drained]\"", "\"drain [schedd | startd [<classlist> | allclasses]]\"",
        "\"purge <machinelist>\"", "\"capture <eventname>\"", "\"purgeschedd\"",
        "send command to all machines in the cluster", "display error messages only"}) {
    EXPECT_NE(help.find(keyword), std::string::npos) << keyword << "\n" << help;
  }
  const std::string not_admin =
      "qmctl: 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n";
  const std::vector<OptionCase> cases = {
      {"a word outside ASCII",
       {"st\xc3\xa4rt"},
       "",
       "qmctl: 4071-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n",
       1},
      {"unknown letter, even quiet", {"-q", "-Z"}, "", kUsage, 1},
      {"-h without a value", {"-h"}, "", kUsage, 1},
      {"-H quiet prints nothing", {"-q", "-H"}, "", "", 0},
      {"-?", {"-?"}, "", "<long>", 0},
      {"-? anywhere, before the options are read", {"start", "-?x"}, "", "<long>", 0},
      {"-a is not served", {"-a", "stop"}, "", "<long>", 1},
      {"-s is not served", {"-s", "stop"}, "", "<long>", 1},
      {"a lone dash", {"-"}, "", "<long>", 1},
      {"no operand", {}, "", "<long>", 1},
      {"an operand that begins with a dash", {"drain", "startd", "-classA"}, "", "<long>", 1},
      {"purge without machines",
       {"purge"},
       "",
       "qmctl: 4071-181 No machinelist specified for purge. Command was not sent.\n<long>",
       1},
      {"purge without machines, quiet: no long usage",
       {"-q", "purge"},
       "",
       "qmctl: 4071-181 No machinelist specified for purge. Command was not sent.\n",
       1},
      {"capture without an event",
       {"capture"},
       "",
       "qmctl: 4071-185 No event name specified for capture. Command was not sent.\n<long>",
       1},
      {"unknown keyword", {"frobnicate"}, "", "qmctl: 4071-182 The keyword frobnicate is not valid.\n<long>", 1},
      {"a user outside QMILL_ADMIN", {"stop"}, "nobody", not_admin, 1},
      {"the class check without a central manager refuses", {"drain", "startd", "nosuchclass"}, "", "", 22},
  };
  for (const OptionCase& c : cases) {
    Ran ran = qmctl(c.arguments, c.user);
    std::string wanted = c.out;
    size_t at = wanted.find("<long>");
    if (at != std::string::npos) wanted.replace(at, 6, help);
    if (c.code != 22) {
      EXPECT_EQ(ran.out, wanted) << c.what << "\n" << ran.all();
    }
    EXPECT_EQ(ran.code, c.code) << c.what << "\n" << ran.all();
  }
  EXPECT_EQ(recorded_words("master") + recorded_words("rsh"), "") << "nothing may start";
}

TEST_F(Qmctl, VersionLine) {
  write_config();
  Ran ran = qmctl({"-v"});
  EXPECT_EQ(ran.code, 0) << ran.all();
  EXPECT_EQ(ran.out.rfind("qmctl            ", 0), 0u) << ran.all();
  EXPECT_NE(ran.out.find("  131\n"), std::string::npos) << ran.all();
}

TEST_F(Qmctl, SendFailureIsReportedAndCounted) {
  write_config();
  Ran ran = qmctl({"stop"});
  EXPECT_EQ(ran.code, 1) << ran.all();
  // The tool's own line alone: the library keeps its line about the refused connection to itself.
  EXPECT_EQ(ran.out, "qmctl: 4071-183 Error occurred sending stop command to " + host_ + "\n") << ran.all();
}

TEST_F(Qmctl, MissingRemoteShellStopsEveryKeyword) {
  keywords_["QM_RSH_COMMAND"] = "/nonexistent/rsh";
  write_config();
  Ran ran = qmctl({"stop"});
  EXPECT_EQ(ran.out,
            "qmctl: 4071-629 The configuration keyword QM_RSH_COMMAND is set to \"/nonexistent/rsh\".  However, "
            "\"/nonexistent/rsh\" is not found on the system.  Please verify that the full path name of the "
            "executable is specified.\n")
      << ran.all();
  EXPECT_EQ(ran.code, 1) << ran.all();
}

TEST_F(Qmctl, StartOnThisMachineRunsTheMasterDirectly) {
  write_config();
  Ran ran = qmctl({"start"});
  EXPECT_EQ(ran.out, "qmctl: Attempting to start Quarrymill on host " + host_ + "\n") << ran.all();
  EXPECT_EQ(ran.code, 0) << ran.all();
  ran = qmctl({"-q", "start", "drained"});
  EXPECT_EQ(ran.out, "") << ran.all();
  EXPECT_EQ(ran.code, 0) << ran.all();
  // The master's directory travels unless it is /tmp (the default).
  keywords_["MASTER_COREDIR"] = dir_.file("core");
  write_config();
  EXPECT_EQ(qmctl({"start"}).code, 0);
  ran = qmctl({"version"});
  EXPECT_EQ(ran.code, 0) << ran.all();
  EXPECT_EQ(recorded_words("master"), "--\n-q\n-d\n--\n-C\n" + dir_.file("core") + "\n--\n-V\n--\n");
  EXPECT_EQ(recorded_words("rsh"), "") << "one local host needs no remote shell";
}

TEST_F(Qmctl, MachineAuthenticationSkipsHostsOffTheMachineList) {
  keywords_["MACHINE_AUTHENTICATE"] = "true";
  admin_ = "[machine otherhost.invalid]\n";
  write_config();
  Ran ran = qmctl({"start"});
  EXPECT_EQ(ran.out, "qmctl: Attempting to start Quarrymill on host " + host_ + "\nqmctl: Host name " + host_ +
                         " not in machine list.\nqmctl: Not starting Quarrymill on " + host_ + ".\n")
      << ran.all();
  EXPECT_EQ(ran.code, 0) << "a skipped host is no error\n" << ran.all();
  EXPECT_EQ(recorded_words("master"), "");
}

TEST_F(Qmctl, ANonAdministratorMayStart) {
  write_config();
  Ran ran = qmctl({"start"}, "nobody");
  EXPECT_EQ(ran.out, "qmctl: Attempting to start Quarrymill on host " + host_ + "\n") << ran.all();
  EXPECT_EQ(ran.code, 0) << ran.all();
  EXPECT_EQ(recorded_words("master"), "--\n");
}

TEST_F(Qmctl, SeveralHostsStartThroughTheRemoteShell) {
  const std::string other = "otherhost.invalid";
  admin_ = "[machine " + host_ + "]\n[machine " + other + "]\n";
  write_config();
  Ran ran = qmctl({"-g", "start"});
  EXPECT_EQ(ran.out, "qmctl: Attempting to start Quarrymill on host " + host_ +
                         "\nqmctl: Attempting to start Quarrymill on host " + other + "\n")
      << ran.all();
  EXPECT_EQ(ran.code, 0) << ran.all();
  const std::string master = keywords_["MASTER"];
  EXPECT_EQ(recorded_words("rsh"), host_ + "\n-n\n" + master + "\n--\n" + other + "\n-n\n" + master + "\n--\n");
  EXPECT_EQ(recorded_words("master"), "--\n--\n");

  // Another machine named by -h goes through the remote shell too, with the option words.
  ran = qmctl({"-q", "-h", other, "start", "drained"});
  EXPECT_EQ(ran.code, 0) << ran.all();
  EXPECT_EQ(recorded_words("rsh").substr(recorded_words("rsh").rfind("--\n" + other) + 3),
            other + "\n-n\n" + master + "\n-q\n-d\n--\n");
  ran = qmctl({"-h", other, "version"});
  EXPECT_EQ(ran.code, 0) << ran.all();
  EXPECT_EQ(recorded_words("master").substr(recorded_words("master").size() - 6), "-V\n--\n");
}

TEST_F(Qmctl, PurgeScheddEndsWithThePurgeProgramsStatus) {
  recorder("bin/qmpurgeschedd", "purge", "exit 3\n");
  write_config();
  Ran ran = qmctl({"purgeschedd"});
  EXPECT_EQ(ran.code, 3) << ran.all();
  EXPECT_EQ(recorded_words("purge"), "-h\n" + host_ + "\n--\n");
  // A purge program that a signal ended: 128 + the signal, never a success.
  recorder("bin/qmpurgeschedd", "purge", "kill -TERM $$\n");
  EXPECT_EQ(qmctl({"-h", "otherhost.invalid", "purgeschedd"}).code, 128 + SIGTERM);
  EXPECT_EQ(recorded_words("purge"), "-h\n" + host_ + "\n--\n-h\notherhost.invalid\n--\n");
  // A host name is one word of the purge program, whatever it holds.
  recorder("bin/qmpurgeschedd", "purge", "exit 0\n");
  EXPECT_EQ(qmctl({"-h", "x;touch " + dir_.file("rec/owned"), "purgeschedd"}).code, 0);
  EXPECT_NE(access(dir_.file("rec/owned").c_str(), F_OK), 0) << "the host name ran as a command";
}

TEST_F(Qmctl, PurgeScheddNeverRunsAProgramOfTheCurrentDirectory) {
  // A purge program in the directory qmctl is run from, which a relative directory would reach.
  const std::string here = dir_.file("here");
  ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
  recorder("here/qmpurgeschedd", "planted", "exit 0\n");
  recorder("sbin/qmpurgeschedd", "purge", "exit 0\n");
  auto purge_from_here = [&] { return tool("/usr/bin/env", {"-C", here, QM_QMCTL, "purgeschedd"}); };
  const std::string refused = "qmctl: qmpurgeschedd was not run: neither the schedd program (SCHEDD) nor BIN of " +
                              host_ + " is an absolute path.\n";

  // A relative schedd program: BIN, when absolute, gives the directory.
  keywords_["SCHEDD"] = "Qmill_schedd";
  keywords_["BIN"] = dir_.file("sbin");
  write_config();
  Ran ran = purge_from_here();
  EXPECT_EQ(ran.code, 0) << ran.all();
  EXPECT_EQ(recorded_words("purge"), "-h\n" + host_ + "\n--\n");

  // Neither absolute, or no schedd program at all (SCHEDD unset, and no RELEASEDIR to give its
  // default): one line, and nothing runs.
  keywords_.erase("BIN");
  write_config();
  ran = purge_from_here();
  EXPECT_EQ(ran.out, refused) << ran.all();
  EXPECT_EQ(ran.code, 1) << ran.all();
  keywords_.erase("SCHEDD");
  write_config();
  ran = purge_from_here();
  EXPECT_EQ(ran.out, refused) << ran.all();
  EXPECT_EQ(ran.code, 1) << ran.all();
  EXPECT_EQ(recorded_words("planted"), "") << "the current directory's program ran";
}

TEST_F(Qmctl, InterruptEndsTheStartWait) {
  recorder("bin/Qmill_master", "master", "echo $$ > " + dir_.file("rec/master.pid") + "\nexec sleep 120\n");
  write_config();
  TestProcess command;
  std::string why;
  ASSERT_EQ(command.start({QM_QMCTL, "start"}, dir_.file("start.out"), dir_.file("start.err"), why), 0) << why;
  ASSERT_TRUE(eventually([&] { return !ScratchDir::read(dir_.file("rec/master.pid")).empty(); }));
  // An interrupt that comes before qmctl reaches its wait is caught and lost; the next one ends it.
  int status = -1;
  eventually([&] {
    command.signal(SIGINT);
    status = command.wait(200);
    return status != -1;
  });
  std::string pid = ScratchDir::read(dir_.file("rec/master.pid"));
  if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(WIFEXITED(status)) << "qmctl did not go on after the interrupt: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << ScratchDir::read(dir_.file("start.err"));
}

}  // namespace
