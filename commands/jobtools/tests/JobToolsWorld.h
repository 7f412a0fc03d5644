// The scratch world of the job tool tests: the central manager's world (CmRunWorld) with this
// machine as the central manager and root as the one administrator; the tools run as programs, as
// root or as another user (runuser), and what they printed and their exit status come back.
#ifndef QM_JOBTOOLS_TESTS_JOBTOOLSWORLD_H
#define QM_JOBTOOLS_TESTS_JOBTOOLSWORLD_H

#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <string>
#include <vector>

#include "ScheddRunWorld.h"

namespace jobtools_test {

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
  std::string all() const { return "exit " + std::to_string(code) + "\nstdout:\n" + out + "\nstderr:\n" + err; }
};

// The text with each line's log header ("MM/DD HH:MM:SS ") as "<time> ".
inline bool is_time_header(const std::string& text, size_t at) {
  const char shape[] = "dd/dd dd:dd:dd ";
  if (text.size() < at + sizeof shape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof shape; ++i) {
    char c = text[at + i];
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}
inline std::string without_times(const std::string& text) {
  std::string result;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (is_time_header(text, at)) {
      result += "<time> " + text.substr(at + 15, end - at - 15);
    } else {
      result += text.substr(at, end - at);
    }
    at = end;
  }
  return result;
}

// One case of a tool's option table: the program run with the arguments as the user, and what it
// must print on its standard output and end with.
struct ToolCase {
  const char* what;
  const char* program;
  std::vector<std::string> arguments;
  std::string user;  // "" runs as root, the administrator
  std::string out;
  int code;
};

template <class World>
class ToolsWorld : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    if (this->HasFatalFailure()) return;
    // Another user reads the configuration and the central-manager file.
    ASSERT_EQ(chmod(this->dir_.path().c_str(), 0755), 0);
    this->keywords_["CENTRAL_MANAGER_LIST"] = schedd_run::this_host();
    this->keywords_["QMILL_ADMIN"] = "root";
  }

  // Runs the program with the arguments, as the user ("" for the test's own user, root).
  Ran tool(const char* program, const std::vector<std::string>& arguments, const std::string& user = "") {
    std::vector<std::string> argv;
    if (!user.empty()) argv = {"/usr/sbin/runuser", "-u", user, "--"};
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Ran ran;
    std::string why;
    int status = this->run_tool(argv, "tool", why);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = without_times(ScratchDir::read(this->dir_.file("tool.out")));
    ran.err = ScratchDir::read(this->dir_.file("tool.err")) + why;
    return ran;
  }

  // Writes the configuration and runs every case of the table.
  void run_table(const std::vector<ToolCase>& cases) {
    this->write_config();
    for (const ToolCase& c : cases) {
      Ran ran = tool(c.program, c.arguments, c.user);
      EXPECT_EQ(ran.out, c.out) << c.what << "\n" << ran.all();
      EXPECT_EQ(ran.code, c.code) << c.what << "\n" << ran.all();
    }
  }
};

}  // namespace jobtools_test

#endif
