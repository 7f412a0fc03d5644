// The scratch world of the interface's start-up and in-process tests: a private X server with the
// resource search paths at an empty folder (e2e::GuiDisplay, so only the fallback resources
// apply), and a scratch folder holding the keyword file and the administration file the test
// writes (named by QMILL_CONFIG). The programs run as children with their standard output and
// error kept.
#ifndef QM_GUI_TESTS_GUITESTWORLD_H
#define QM_GUI_TESTS_GUITESTWORLD_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "GuiWorld.h"
#include "MungeFixture.h"
#include "ScratchDir.h"
#include "Waiting.h"

namespace gui_test {

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
  std::string all() const { return "exit " + std::to_string(code) + "\nstdout:\n" + out + "\nstderr:\n" + err; }
};

inline std::string this_host() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

class GuiTestWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.start(dir_.path()));
    keywords_["CENTRAL_MANAGER_LIST"] = this_host();
    keywords_["LOG"] = dir_.file("log");
    keywords_["QMILL_ADMIN"] = "root";
    admin_ = "[machine " + this_host() + "]\ncentral_manager = true\nschedd_host = true\n";
    ASSERT_EQ(system(("mkdir -p " + dir_.file("log")).c_str()), 0);
  }
  void TearDown() override { display_.stop(); }

  // Writes the keyword file (ADMIN_FILE first, unless the test set it) and names it.
  void write_config() {
    std::string text;
    if (keywords_.count("ADMIN_FILE") == 0) text = "ADMIN_FILE = " + dir_.write("Qmill_admin", admin_) + "\n";
    for (const auto& entry : keywords_) text += entry.first + " = " + entry.second + "\n";
    text += extra_lines_;
    setenv("QMILL_CONFIG", dir_.write("Qmill_config", text).c_str(), 1);
  }

  // Runs the program to its end (at most the time-out), in the scratch folder.
  Ran run(const std::string& program, const std::vector<std::string>& arguments, int timeout_ms = 60000) {
    write_config();
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string out = dir_.file("run.out"), err = dir_.file("run.err");
    unlink(out.c_str());
    unlink(err.c_str());
    TestProcess child;
    std::string why;
    Ran ran;
    std::string here = getcwd_string();
    chdir(dir_.path().c_str());
    int started = child.start(argv, out, err, why);
    chdir(here.c_str());
    if (started != 0) {
      ran.err = why;
      return ran;
    }
    int status = child.wait(timeout_ms);
    if (status == -1) status = child.stop(SIGKILL, 5000);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = ScratchDir::read(out);
    ran.err = ScratchDir::read(err);
    return ran;
  }

  static std::string getcwd_string() {
    char* here = getcwd(nullptr, 0);
    std::string text = here != nullptr ? here : "/";
    free(here);
    return text;
  }

  e2e::GuiDisplay display_;
  ScratchDir dir_;
  std::map<std::string, std::string> keywords_;
  std::string admin_;
  std::string extra_lines_;
};

}  // namespace gui_test

#endif
