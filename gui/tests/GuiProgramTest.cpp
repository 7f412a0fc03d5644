// The two programs as programs on a private X server: the version switch, the usage text, the
// configuration errors that stop the start-up, and a run with logging that the window manager's
// close ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cctype>
#include <sstream>
#include <string>

#include "GuiTestWorld.h"

namespace gui_test {
namespace {

// Runs the two built programs as child processes and judges them by exit code, printed text, log
// file and main window. Most tests go through run(), which writes the configuration, starts the
// program in the scratch folder and waits for its end. The last test starts the process itself,
// because it has to look at the window while the program is still running. The configuration comes
// from keywords_, admin_ and extra_lines_, which are read at each write_config(), so a test must
// change them before it starts a program.
class GuiProgramTest : public GuiTestWorld {};

// Whether a line of the text is "MM/DD HH:MM:SS " followed by the message.
bool has_stamped_line(const std::string& text, const std::string& message) {
  std::istringstream lines(text);
  // Each 'd' stands for one digit and the other characters for themselves. The closing space
  // belongs to the shape, so the message starts at offset 15.
  const std::string shape = "dd/dd dd:dd:dd ";
  for (std::string line; std::getline(lines, line);) {
    // The exact length is compared first, which keeps line[i] below in range and refuses lines
    // with text after the message: a message of 10 characters needs a line of 25.
    if (line.size() != shape.size() + message.size() || line.compare(shape.size(), message.size(), message) != 0) {
      continue;
    }
    bool stamped = true;
    for (size_t i = 0; i < shape.size(); i++) {
      // The cast matters because isdigit is undefined for negative char values.
      bool digit = isdigit(static_cast<unsigned char>(line[i])) != 0;
      if (shape[i] == 'd' ? !digit : line[i] != shape[i]) stamped = false;
    }
    if (stamped) return true;
  }
  return false;
}

void expect_version_line(const Ran& ran, const std::string& program) {
  EXPECT_EQ(ran.code, 0) << ran.all();
  // The name fills 16 columns and one more space follows, so "xqmill" is followed by 11 spaces and
  // "xqmill_so" by 8. A name longer than 16 characters would make the subtraction wrap.
  std::string padded = program + std::string(16 - program.size(), ' ') + " ";
  EXPECT_EQ(ran.out.rfind(padded, 0), 0u) << ran.all();
  // The first newline is also the last character, so there is exactly one line. With empty output
  // both sides would be npos; the prefix check above is what fails then.
  EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1) << ran.all();
  EXPECT_NE(ran.out.find("  131\n"), std::string::npos) << ran.all();
}

TEST_F(GuiProgramTest, VersionSwitchPrintsOneLineWithoutDisplayAndAfterXOptions) {
  // Copied into a string because unsetenv may invalidate the pointer getenv returned.
  std::string display = getenv("DISPLAY");
  unsetenv("DISPLAY");
  expect_version_line(run(QM_XQMILL, {"-v"}), "xqmill");
  expect_version_line(run(QM_XQMILL_SO, {"-v"}), "xqmill_so");
  setenv("DISPLAY", display.c_str(), 1);
  // The switch is expected to work behind an X option with its value, and with further letters
  // attached to it.
  expect_version_line(run(QM_XQMILL, {"-geometry", "10x10", "-vfoo"}), "xqmill");
}

TEST_F(GuiProgramTest, UnknownArgumentShowsUsageInBothBuilds) {
  // Both builds must print the same usage text, which says "xqmill" for xqmill_so too.
  for (const char* program : {QM_XQMILL, QM_XQMILL_SO}) {
    Ran ran = run(program, {"-bogus"});
    EXPECT_EQ(ran.code, 1) << ran.all();
    EXPECT_EQ(ran.out.rfind("Usage: xqmill [options]", 0), 0u) << ran.all();
    EXPECT_NE(ran.out.find("machine name time state priority class group runmach dispatch nosort"),
              std::string::npos);
    EXPECT_NE(ran.out.find("running_by_user idle_by_user all_by_user"), std::string::npos);
    EXPECT_NE(ran.out.find("For job-filter-parms, idle indicates not in running state."), std::string::npos);
    EXPECT_NE(ran.out.find("name schedd queued active startd running ldavg idle arch opsys nosort"),
              std::string::npos);
  }
}

// One start-up that must fail: the changes to the fixture's configuration, the arguments, and a
// text that must appear in the output.
struct StopCase {
  const char* name;
  std::map<std::string, std::string> keywords;  // "" removes the keyword
  const char* extra_line;
  bool no_central_manager;
  std::vector<std::string> arguments;
  const char* expected;
};

TEST_F(GuiProgramTest, ConfigurationErrorsEndTheStartUp) {
  const StopCase cases[] = {
      {"empty ADMIN_FILE", {{"ADMIN_FILE", ""}}, "", false, {},
       "4076-039 No ADMIN_FILE specified in Qmill_config.  Cannot start xqmill.\n"},
      {"malformed line", {}, "this line has no equals sign\n", false, {},
       "4076-039 No ADMIN_FILE specified in Qmill_config.  Cannot start xqmill.\n"},
      {"no central manager", {{"CENTRAL_MANAGER_LIST", ""}}, "", true, {},
       "4076-041 Can not get configuration information.  xqmill cannot continue\n"},
      {"HCSEC without admin group", {{"SECURITY_MECHANISM", "HCSEC"}}, "", false, {},
       "xqmill: 4071-191 HCSEC is enabled for this Quarrymill cluster. The SEC_ADMIN_GROUP keyword of the "
       "configuration file must be assigned a value.\n"},
      {"DCE enabled", {{"DCE_ENABLEMENT", "true"}}, "", false, {},
       "xqmill: 4071-190 DCE is enabled for this Quarrymill cluster. However, xqmill is unable to determine your "
       "DCE identity. Your DCE credentials may have expired.\n"},
      {"XCluster", {}, "", false, {"-XCluster", "c2"}, "4076-112 c2 is not a valid cluster name.\n"},
      {"X prefix", {}, "", false, {"-X", "c2"}, "4076-112 c2 is not a valid cluster name.\n"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture object, so the state is copied here and put back after the run;
    // otherwise a case would inherit the keywords of the one before.
    auto saved_keywords = keywords_;
    auto saved_admin = admin_;
    for (const auto& [keyword, value] : c.keywords) {
      // ADMIN_FILE stays in the map with an empty value, because write_config() adds a valid
      // ADMIN_FILE line whenever the key is missing. Erasing it would leave nothing wrong to
      // report.
      if (value.empty() && keyword != "ADMIN_FILE") {
        keywords_.erase(keyword);
      } else {
        keywords_[keyword] = value;
      }
    }
    extra_lines_ = c.extra_line;
    // SetUp() names this host as central manager in the keyword and in the machine stanza, so
    // removing the keyword is not enough: the stanza is replaced as well.
    if (c.no_central_manager) admin_ = "[machine " + this_host() + "]\nschedd_host = true\n";
    Ran ran = run(QM_XQMILL, c.arguments);
    EXPECT_EQ(ran.code, 1) << ran.all();
    // The streams are joined, so a case does not fix which of the two carries the message.
    EXPECT_NE((ran.out + ran.err).find(c.expected), std::string::npos) << ran.all();
    keywords_ = saved_keywords;
    admin_ = saved_admin;
    extra_lines_.clear();
  }
}

TEST_F(GuiProgramTest, LoggingFromTheStartAndCloseByWindowManager) {
  write_config();
  std::string here = getcwd_string();
  // The log file is given by a relative name and the child inherits the working directory, so this
  // puts xq.log into the scratch folder.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  TestProcess gui;
  std::string why;
  int started = gui.start({QM_XQMILL, "-logging", "-logfile", "xq.log", "-job_refresh", "30"}, dir_.file("gui.out"),
                          dir_.file("gui.err"), why);
  // The old directory is restored before the start is checked, so that a failed start does not
  // leave the test process in the scratch folder.
  ASSERT_EQ(chdir(here.c_str()), 0);
  ASSERT_EQ(started, 0) << why;
  std::string log = dir_.file("xq.log");
  // Polls for a line that is checked below, since the program writes its log while this test runs.
  ASSERT_TRUE(eventually([&] { return ScratchDir::read(log).find("Setting Job Status") != std::string::npos; }))
      << ScratchDir::read(dir_.file("gui.err"));
  std::string text = ScratchDir::read(log);
  // The 30 seconds asked for lie below the minimum, so the log must show both the correction and
  // the resulting 60 seconds.
  EXPECT_TRUE(has_stamped_line(text, "Automatic refresh is set to the minimum timeout value, 60 seconds.")) << text;
  EXPECT_TRUE(has_stamped_line(text, "Setting Job Status timeout to 60 seconds")) << text;
  EXPECT_EQ(text.find("Logging started to"), std::string::npos) << text;

  std::string shot = std::string(QM_SCREENSHOTS) + "/GuiProgramTest.LoggingFromTheStartAndCloseByWindowManager";
  ASSERT_EQ(system(("mkdir -p " + shot + " && import -window root " + shot + "/01-main-window.png").c_str()), 0);
  std::string described = dir_.file("describe.out");
  ASSERT_EQ(system((std::string(QM_CLOSE_WINDOW) + " --describe Xqmill >" + described).c_str()), 0);
  std::string description = ScratchDir::read(described);
  EXPECT_EQ(description.substr(description.find(' ') + 1),
            "xqmill Xqmill 740x800 Quarrymill   Copyright (C) The Quarrymill developers. All rights reserved.\n");
  std::string sent = dir_.file("close.out");
  // The helper exits with 1 while no matching window is mapped, so it is retried. The first
  // success ends the loop, so the close message is sent once, and the shell empties the output
  // file at each try.
  ASSERT_TRUE(eventually([&] { return system((std::string(QM_CLOSE_WINDOW) + " Xqmill >" + sent).c_str()) == 0; }));
  EXPECT_EQ(ScratchDir::read(sent), "xqmill Xqmill\n");
  int status = gui.wait(30000);
  // -1 means that the process did not end in time and is no wait status, so it is ruled out before
  // the macros below take it apart.
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ScratchDir::read(dir_.file("gui.err"));
}

}  // namespace
}  // namespace gui_test
