// qm_job_command_client: one job tool's request through its command object, as the tools make
// it, for the command objects' process-level tests. It reads the configuration of QMILL_CONFIG
// like every command, then becomes the --as-user user:
//
//   qm_job_command_client [--as-user NAME] --command cancel|hold|prio|favorjob|favoruser|clean
//     [--type N] [--value N] [--users a,b] [--hosts a,b] [--steps a,b] [--jobs a,b]
//
// Prints one line: "verify <v> admin <a> dce <d> life <l> local <x> dcegroup <g> secgroup <g>
// fill <f> sent <s>" (fill is the filler's result, "-" for clean; sent the command's result,
// "-" when the filler refused). Exit 0 after the line, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUser.h"
#include "qm/ApiProcess.h"
#include "qm/Cluster.h"
#include "qm/JobCommands.h"
#include "qm/NetSettings.h"
#include "qm/TransActionHeader.h"

namespace {

// The words of a comma list as a null-terminated array whose texts live in storage; null for
// an empty list (as the tools pass a list they have not got).
char** words(const std::string& text, std::vector<std::string>& storage, std::vector<char*>& pointers) {
  std::istringstream in(text);
  std::string word;
  while (std::getline(in, word, ',')) storage.push_back(word);
  for (std::string& each : storage) pointers.push_back(each.data());
  pointers.push_back(nullptr);
  return storage.empty() ? nullptr : pointers.data();
}

struct Lists {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

}  // namespace

int main(int argc, char** argv) {
  std::string as_user, command, users, hosts, steps, jobs;
  int type = 0, value = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i], next = argv[i + 1];
    if (option == "--as-user") as_user = next;
    else if (option == "--command") command = next;
    else if (option == "--type") type = std::atoi(next.c_str());
    else if (option == "--value") value = std::atoi(next.c_str());
    else if (option == "--users") users = next;
    else if (option == "--hosts") hosts = next;
    else if (option == "--steps") steps = next;
    else if (option == "--jobs") jobs = next;
    else {
      std::fprintf(stderr, "qm_job_command_client: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  // The scratch configuration is private to the test's user: read it before becoming the caller.
  NetSettings::set_process_kind(SENDER_COMMAND);
  ApiProcess::create(1);
  if (!as_user.empty() && become_test_user(as_user) != 0) {
    std::fprintf(stderr, "qm_job_command_client: cannot become user %s\n", as_user.c_str());
    return 2;
  }
  Lists u, h, s, j;
  char** user_words = words(users, u.storage, u.pointers);
  char** host_words = words(hosts, h.storage, h.pointers);
  char** step_words = words(steps, s.storage, s.pointers);
  char** job_words = words(jobs, j.storage, j.pointers);

  std::unique_ptr<JobCommand> object;
  CmdParms* parms = nullptr;
  int fill = 0;
  std::string program = "qm" + command;
  if (command == "cancel" || command == "clean") {
    object = std::make_unique<QmCancelCommand>(string(program.c_str()));
    auto* cancel = new QmCancelParms(0);
    fill = cancel->setQmCancelParms(user_words, host_words, step_words, job_words);
    parms = cancel;
  } else if (command == "hold") {
    object = std::make_unique<QmHoldCommand>(string(program.c_str()));
    auto* hold = new QmHoldParms(0);
    fill = hold->setQmHoldParms(type, user_words, host_words, step_words, job_words);
    parms = hold;
  } else if (command == "prio") {
    object = std::make_unique<QmPrioCommand>(string(program.c_str()));
    auto* prio = new QmPrioParms(0);
    fill = prio->setQmPrioParms(type, value, step_words, job_words);
    parms = prio;
  } else if (command == "favorjob") {
    object = std::make_unique<QmFavorjobCommand>(string(program.c_str()));
    auto* favor = new QmFavorjobParms(0);
    fill = favor->setQmFavorjobParms(type, step_words, job_words);
    parms = favor;
  } else if (command == "favoruser") {
    object = std::make_unique<QmFavoruserCommand>(string(program.c_str()));
    auto* favor = new QmFavoruserParms(0);
    fill = favor->setQmFavoruserParms(type, user_words);
    parms = favor;
  } else {
    std::fprintf(stderr, "qm_job_command_client: unknown command %s\n", command.c_str());
    return 2;
  }
  parms->get_ref(nullptr);

  ApiProcess* process = ApiProcess::theApiProcess;
  char* dce_name = nullptr;
  char* dce_uuid = nullptr;
  int dce = get_my_dce_identity(process, &dce_name, &dce_uuid);
  std::free(dce_name);
  std::free(dce_uuid);
  QmCluster* cluster = QmConfig::this_cluster;
  std::string sent = "-", filled = std::to_string(fill);
  if (command == "clean") {
    filled = "-";
    Vector<string> names(0, 5);
    for (const std::string& name : h.storage) names.insert(string(name.c_str()));
    sent = std::to_string(static_cast<QmCancelCommand*>(object.get())->sendTransaction(names));
  } else if (fill == 0) {
    sent = std::to_string(object->sendTransaction(parms, 2, nullptr));
  }
  std::printf("verify %d admin %d dce %d life %d local %d dcegroup \"%s\" secgroup \"%s\" fill %s sent %s\n",
              object->verifyConfig(), user_is_qm_administrator(process), dce, remaining_dce_cred_life(process),
              isThisMyLocalCluster(string("any")), cluster != nullptr ? cluster->dce_admin_group().chars() : "",
              cluster != nullptr ? cluster->sec_admin_group().chars() : "", filled.c_str(), sent.c_str());
  std::fflush(stdout);
  parms->rel_ref(nullptr);
  return 0;
}
