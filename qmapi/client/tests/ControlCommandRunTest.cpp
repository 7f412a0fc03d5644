// The control command object across processes: its control request to the real Qmill_master
// (master/tests/MasterTestSupport.h) and, for a purge, to the real schedd stand-in; the class
// check and the cluster's machine names against the real Qmill_negotiator
// (standin/schedd/tests/ScheddRunWorld.h), whose machines report through the order peer. Each
// use runs in qm_control_command_client, a process of its own, as the control tool would.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "MasterTestSupport.h"
#include "ScheddRunWorld.h"

namespace {

// The printed text without the library's log lines (those with a time header, such as a
// connection that was refused): the user messages and the client's own line remain.
bool is_log_line(const std::string& line) {
  const std::string form = "00/00 00:00:00 ";
  if (line.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (form[i] == '0' ? !digit : line[i] != form[i]) return false;
  }
  return true;
}
std::string without_log_lines(const std::string& text) {
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (!is_log_line(line)) kept += line + "\n";
  }
  return kept;
}

// One run of the client: what it printed (without log lines and the final newline), else its
// exit and standard error.
std::string run_client(ScratchDir& dir, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), QM_CONTROL_COMMAND_CLIENT);
  TestProcess process;
  std::string out = dir.file("client.out"), err = dir.file("client.err");
  unlink(out.c_str());
  std::string why;
  if (process.start(arguments, out, err, why) != 0) return "not started: " + why;
  int status = process.wait(60000);
  if (status == -1) status = process.stop(SIGKILL, 5000);
  std::string printed = without_log_lines(ScratchDir::read(out));
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return printed;
  return "exit " + std::to_string(status) + " " + printed + " " + ScratchDir::read(err);
}

class ControlToMaster : public master_test::MasterWorld {
 protected:
  std::string client(const std::vector<std::string>& arguments) { return run_client(dir_, arguments); }
  std::string send(const std::string& words, const std::string& as_user = "", const std::string& daemon = "3") {
    std::vector<std::string> arguments = {"--send", daemon, "--host", "localhost", "--words", words};
    if (!as_user.empty()) arguments.insert(arguments.begin(), {"--as-user", as_user});
    return client(arguments);
  }
};

TEST_F(ControlToMaster, TheMastersAnswerBecomesTheStatus) {
  write_config();
  // Nothing listens on the master's port yet: nothing went out, no answer came.
  EXPECT_EQ(send("drain,startd"), "fill 0 sent 0 status -1");

  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  EXPECT_EQ(send("drain,startd"), "fill 0 sent 1 status 0");
  EXPECT_TRUE(wait_log("Got DRAINSTARTD command from \"root\" with uid = 0"));

  // The master decides on the connection's identity: nobody is refused, and the refusal is -3.
  EXPECT_EQ(send("drain,startd", "nobody"), "fill 0 sent 1 status -3");
  EXPECT_TRUE(wait_log("Only the Quarrymill administrator is permitted to issue control commands."));
  EXPECT_EQ(count_of(log(), "Got DRAINSTARTD command"), 1) << log();

  // The courtesy test on the caller's side agrees.
  EXPECT_EQ(client({"--verify"}), "verify 0");
  EXPECT_EQ(client({"--as-user", "nobody", "--verify"}), "verify -3");

  // Only the master (3) and the schedd (1) take a control request.
  EXPECT_EQ(send("drain,startd", "", "2"), "fill 0 sent 0 status -1");
  EXPECT_EQ(master_test::exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

class ControlToCluster : public ScheddRunWorld {
 protected:
  void SetUp() override {
    ScheddRunWorld::SetUp();
    if (HasFatalFailure()) return;
    // The client as nobody reaches the directory.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    keywords_["QMILL_ADMIN"] = "root";
    admin_ =
        "[machine localhost]\nclass = a a\n"
        "[machine default]\nclass = c\n"
        "[machine nodeb.invalid]\nclass = b\n";
  }

  std::string client(const std::vector<std::string>& arguments) { return run_client(dir_, arguments); }
  // The class check of the words (a drain or resume with its classes), against the hosts.
  std::string classes(const std::string& flag, const std::string& words, const std::string& hosts = "") {
    std::vector<std::string> arguments = {"--classes", flag, "--words", words};
    if (!hosts.empty()) arguments.insert(arguments.end(), {"--hosts", hosts});
    return client(arguments);
  }
  std::string machines(const std::string& flag) { return client({"--machines", flag}); }
  // The machine's schedd reports to the central manager, which from then on lists it.
  ::testing::AssertionResult reports(const std::string& machine) {
    std::string sent = send("NEGOTIATOR_STREAM_PORT", machine, {"--code", "22"});
    if (sent != "exit 0 ") return ::testing::AssertionFailure() << sent;
    return logged("Schedd on machine " + machine + " is up");
  }
  static std::string not_a_run_class(const std::string& name) {
    return "qmctl: 4071-196 The class " + name + " is not a run class of the machines this command is for.\n";
  }
};

TEST_F(ControlToCluster, ClassCheckAgainstTheMachinesTheCentralManagerKnows) {
  write_config();
  EXPECT_EQ(classes("0", "drain,startd,a"), "classes -2") << "no central manager to ask";
  ASSERT_TRUE(CmRunWorld::start());
  EXPECT_EQ(classes("0", "drain,startd,a"), "classes 0") << "no machine reported yet";
  ASSERT_TRUE(reports("localhost"));
  ASSERT_TRUE(reports("nodeb.invalid"));

  EXPECT_EQ(classes("0", "drain,startd,a,b"), "classes 1") << everything();
  EXPECT_EQ(classes("0", "drain,startd,a,nosuch,other"), not_a_run_class("nosuch") + "classes -1");
  // The default stanza's class is no machine's here: both are named.
  EXPECT_EQ(classes("0", "drain,startd,c"), not_a_run_class("c") + "classes -1");

  // A host list restricts the machines.
  EXPECT_EQ(classes("1", "resume,startd,b", "nodeb.invalid"), "classes 1");
  EXPECT_EQ(classes("1", "resume,startd,a", "nodeb.invalid"), not_a_run_class("a") + "classes -1");
  EXPECT_EQ(classes("1", "resume,startd,b", "unknown.invalid"), "classes 0") << "no target machine";

  kill_cm();
  EXPECT_EQ(classes("1", "resume,startd,b"), "classes -2");
}

TEST_F(ControlToCluster, MachineNamesFromTheAdministrationFileOrTheCentralManager) {
  write_config();
  // The machine sections in file order, full names; the default section is no machine.
  EXPECT_EQ(machines("0"), "machines 0: localhost nodeb.invalid");
  EXPECT_EQ(machines("1"), "machines 0:") << "a central manager that cannot be asked reports none";
  ASSERT_TRUE(CmRunWorld::start());
  ASSERT_TRUE(reports("nodeb.invalid"));
  EXPECT_EQ(machines("1"), "machines 0: nodeb.invalid");

  setenv("QMILL_CONFIG", dir_.file("nosuch_config").c_str(), 1);
  EXPECT_EQ(machines("0"), "machines -1:");
  EXPECT_EQ(machines("1"), "machines -1:");
}

TEST_F(ControlToCluster, PurgeGoesToTheSchedd) {
  ASSERT_TRUE(start_schedd_alone());
  EXPECT_EQ(client({"--send", "1", "--host", "localhost", "--words", "purge,gone.invalid"}),
            "fill 0 sent 1 status 0");
  EXPECT_TRUE(schedd_logged("Purge from root: 0 steps ended on 1 machines."));
  EXPECT_EQ(client({"--as-user", "nobody", "--send", "1", "--host", "localhost", "--words", "purge,gone.invalid"}),
            "fill 0 sent 1 status -3");
  EXPECT_TRUE(schedd_logged("nobody is not a Quarrymill administrator"));
}

}  // namespace
