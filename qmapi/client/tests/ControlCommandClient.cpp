// qm_control_command_client: one use of the control command object, as the control tool makes
// it, for the command object's process-level tests. It reads the configuration of QMILL_CONFIG
// like every command, then becomes the --as-user user:
//
//   qm_control_command_client [--as-user NAME] --verify
//   qm_control_command_client [--as-user NAME] --send DAEMON --host H --words KEYWORD,WORD,...
//   qm_control_command_client --classes FLAG --words KEYWORD,WORD,... [--hosts a,b]
//   qm_control_command_client --machines FLAG
//
// Prints one line: "verify <v>", "fill <f> sent <r> status <s>", "classes <r>" (after what the
// library printed) or "machines <rc>:" and a blank and a name for each machine. Exit 0 after the
// line, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "TestUser.h"
#include "qm/ApiProcess.h"
#include "qm/ControlRequest.h"
#include "qm/NetSettings.h"
#include "qm/Printer.h"
#include "qm/TransActionHeader.h"

namespace {

// The words of a comma list, and a null-terminated array over them (null for an empty list).
struct Words {
  explicit Words(const std::string& text) {
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, ',');) storage.push_back(word);
    for (std::string& each : storage) pointers.push_back(each.data());
    pointers.push_back(nullptr);
  }
  char** list() { return storage.empty() ? nullptr : pointers.data(); }
  int count() const { return static_cast<int>(storage.size()); }
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

}  // namespace

int main(int argc, char** argv) {
  std::string as_user, action, value, host, words, hosts;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--verify") {
      action = "verify";
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "qm_control_command_client: %s needs a value\n", option.c_str());
      return 2;
    }
    std::string next = argv[++i];
    if (option == "--as-user") as_user = next;
    else if (option == "--send" || option == "--classes" || option == "--machines") action = option.substr(2), value = next;
    else if (option == "--host") host = next;
    else if (option == "--words") words = next;
    else if (option == "--hosts") hosts = next;
    else {
      std::fprintf(stderr, "qm_control_command_client: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  auto* standard = new Printer(new PrinterToStdout(), 1);
  standard->get_ref();
  Printer::setDefPrinter(standard);
  // The scratch configuration is private to the test's user: read it before becoming the caller.
  NetSettings::set_process_kind(SENDER_COMMAND);
  ControlCommand command("qmctl");
  if (!as_user.empty() && become_test_user(as_user) != 0) {
    std::fprintf(stderr, "qm_control_command_client: cannot become user %s\n", as_user.c_str());
    return 2;
  }
  Words keyword_words(words), host_words(hosts);
  CtlParms* parms = new CtlParms(0);
  parms->get_ref(nullptr);
  int fill = keyword_words.count() > 0 ? parms->setCtlParms(keyword_words.count(), keyword_words.list(), 0) : 0;
  int rc = 2;
  if (action == "verify") {
    std::printf("verify %d\n", command.verifyConfig());
    rc = 0;
  } else if (action == "send") {
    int sent = command.sendTransaction(parms, std::atoi(value.c_str()), string(host.c_str()));
    std::printf("fill %d sent %d status %d\n", fill, sent, command.status());
    rc = 0;
  } else if (action == "classes") {
    std::fflush(stdout);
    int result = command.verifyClasses(parms, std::atoi(value.c_str()), host_words.list());
    std::fflush(stdout);
    std::printf("classes %d\n", result);
    rc = 0;
  } else if (action == "machines") {
    Vector<string> names(0, 5), second(0, 5), third(0, 5);
    int result = getClusterMachineNames(names, second, third, std::atoi(value.c_str()));
    std::string line = "machines " + std::to_string(result) + ":";
    for (int i = 0; i < names.size(); ++i) line += " " + std::string(names[i].chars());
    std::printf("%s\n", line.c_str());
    rc = 0;
  } else {
    std::fprintf(stderr, "qm_control_command_client: no action\n");
  }
  std::fflush(stdout);
  parms->rel_ref(nullptr);
  Printer::setDefPrinter(nullptr);
  standard->rel_ref();
  return rc;
}
