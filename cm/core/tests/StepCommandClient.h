// The test client's step commands: one priority (38), remove (39), hold (40), modify (35),
// run-the-scheduler (134), favour user (41), favour job (42), preempt (95) or move (143) request over one connection, as the tools
// send them (the request's record, then one integer answer). Prints "reply <n>", or "no reply"
// when no answer came within --wait seconds (default 5; the commands answer nothing to some
// requests, and the client cannot tell silence from slowness otherwise). A modify refusal also
// prints the codes and the strings of its second record: "reply -1 codes [-12] strings
// [\"localhost.1.0\"]"; a move answer its string: "reply -32 text \"...\"".
//
//   cm_test_client --step-command prio|remove|hold|modify|runscheduler|favoruser|favorjob|preempt|move|cleanmach|start
//     [--munge-socket PATH] (--port N | --unix PATH) [--as-user NAME] [--name NAME] [--type N]
//     [--value N] [--origin N] [--users a,b] [--hosts a,b] [--jobs a,b] [--steps a,b]
//     [--message TEXT] [--wait S] [--int64 N] [--string TEXT] [--machines a,b] [--devices a,b]
//     [--protocols a,b] [--subsystems a,b] [--windows 1,2] [--memory 1,2]
//
// For modify, --type is the modification type and the value is --value (an integer), --int64 (a
// 64-bit integer) or --string (a text), whichever is given last. For the favour requests --type
// is the flag (0 favour, 1 take the favour back). For preempt, --type is the
// request kind (0 preempt, 1 resume, 2 preempt for the system), --value the method and --string
// the single step name. For move, --jobs names the job and --string the target cluster.
// cleanmach sends the clean-machines request (21) for the machines of --hosts and prints "sent"
// (21 has no answer). start sends the external scheduler's start request (84) for the step of
// --steps on the machines of --machines (one per task), with the optional adapter lists
// --devices, --protocols, --subsystems, --windows and --memory (comma-separated, parallel).
//
// --name is the user name the record carries (default: the user the client runs as). Exit
// status 0 when the request went out (answered or not), 2 for bad options, 3 when it could not
// be sent. Header-only, included by CmTestClient.cpp.
#ifndef QM_CM_TESTS_STEPCOMMANDCLIENT_H
#define QM_CM_TESTS_STEPCOMMANDCLIENT_H

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "TestProgram.h"
#include "qm/CmdParms.h"
#include "qm/Element.h"
#include "qm/ContextRef.h"
#include "qm/FileDesc.h"
#include "qm/NetSettings.h"
#include "qm/Stream.h"

namespace step_command_client {

inline bool wanted(int argc, char** argv) { return argc > 1 && std::strcmp(argv[1], "--step-command") == 0; }

inline Vector<string> names(const std::string& text) {
  Vector<string> list(0, 5);
  std::istringstream in(text);
  std::string name;
  while (std::getline(in, name, ',')) list.insert(string(name.c_str()));
  return list;
}

struct Request {
  std::string command;
  std::string name;
  bool name_given = false;
  int type = 0, value = 0, origin = 0, wait_seconds = 5;
  std::string users, hosts, jobs, steps, message;
  std::string machines, devices, protocols, subsystems, windows, memory;
  // The modify request's value: 'i' --value, 'l' --int64, 's' --string.
  char value_kind = 'i';
  long long value64 = 0;
  std::string text;

  // The record of the command with the options' fields; null for an unknown command.
  CmdParms* record() const {
    CmdParms* parms = nullptr;
    if (command == "prio") {
      auto* prio = new QmPrioParms(0);
      prio->prio_type = type;
      prio->prio_value = value;
      prio->job_list = names(jobs);
      prio->step_list = names(steps);
      parms = prio;
    } else if (command == "remove") {
      auto* cancel = new QmCancelParms(0);
      cancel->user_list = names(users);
      cancel->host_list = names(hosts);
      cancel->job_list = names(jobs);
      cancel->step_list = names(steps);
      cancel->message = message.c_str();
      parms = cancel;
    } else if (command == "hold") {
      auto* hold = new QmHoldParms(0);
      hold->hold_type = type;
      hold->user_list = names(users);
      hold->host_list = names(hosts);
      hold->job_list = names(jobs);
      hold->step_list = names(steps);
      parms = hold;
    } else if (command == "modify") {
      auto* modify = new QmModifyParms(0);
      modify->types.insert(type);
      if (value_kind == 'l') {
        modify->add_value(Element::allocate_int64(value64));
      } else if (value_kind == 's') {
        modify->add_value(Element::allocate_string(string(text.c_str())));
      } else {
        modify->add_value(Element::allocate_int(value));
      }
      modify->step_list = names(steps);
      parms = modify;
    } else if (command == "favoruser") {
      auto* favour = new QmFavoruserParms(0);
      favour->favor_type = type;
      favour->user_list = names(users);
      parms = favour;
    } else if (command == "favorjob") {
      auto* favour = new QmFavorjobParms(0);
      favour->favor_type = type;
      favour->job_list = names(jobs);
      favour->step_list = names(steps);
      parms = favour;
    } else if (command == "preempt") {
      auto* preempt = new QmPreemptParms(type);
      preempt->method = value;
      preempt->step_name = text.c_str();
      preempt->user_list = names(users);
      preempt->host_list = names(hosts);
      preempt->job_list = names(jobs);
      preempt->step_list = names(steps);
      parms = preempt;
    } else if (command == "move") {
      auto* move = new QmMoveJobParms(0);
      move->job_name = jobs.c_str();
      move->target_cluster = text.c_str();
      parms = move;
    } else if (command == "start") {
      auto* start = new StartParms(0);
      start->step_id = steps.c_str();
      start->machine_list = names(machines);
      start->device_list = names(devices);
      start->protocol_list = names(protocols);
      start->subsystem_list = names(subsystems);
      for (int i = 0; i < names(windows).size(); ++i) start->window_list.insert(std::atoi(names(windows)[i].chars()));
      for (int i = 0; i < names(memory).size(); ++i) {
        start->memory_list.insert(std::strtoull(names(memory)[i].chars(), nullptr, 10));
      }
      parms = start;
    } else if (command == "runscheduler") {
      parms = new CmdParms(0);
    } else {
      return nullptr;
    }
    parms->origin = origin;
    parms->user_name = name.c_str();
    return parms;
  }

  int code() const {
    if (command == "prio") return 38;
    if (command == "remove") return 39;
    if (command == "hold") return 40;
    if (command == "modify") return 35;
    if (command == "favoruser") return 41;
    if (command == "favorjob") return 42;
    if (command == "preempt") return 95;
    if (command == "move") return 143;
    if (command == "start") return 84;
    return 134;
  }
};

class StepCommandRequest : public OutboundTransAction {
 public:
  StepCommandRequest(int code, CmdParms* record) : OutboundTransAction(code, SOCKET_STREAM), record_(record, "client") {}

  void do_command() override {
    stream->encode();
    Element* element = record_.get();
    if (!stream->route(element) || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    stream->decode();
    int reply = 0;
    if (stream->skiprecord() && stream->route(reply)) {
      std::string more;
      if (getCode() == 35 && reply == -1) more = refusal_lists();
      if (getCode() == 143) more = move_text();
      std::printf("reply %d%s\n", reply, more.c_str());
    } else {
      std::printf("no reply\n");
    }
    std::fflush(stdout);
    sent = 1;
  }

  int reInit(int) override { return 0; }

  static int sent;

 private:
  // The codes and the strings of a modify refusal's second record.
  std::string refusal_lists() {
    Element* codes = nullptr;
    Element* strings = nullptr;
    std::string text = " unreadable lists";
    if (stream->skiprecord() && Element::route_decode(*stream, codes) && Element::route_decode(*stream, strings)) {
      Vector<int> numbers(0, 5);
      Vector<string> words(0, 5);
      codes->to_vector(numbers);
      strings->to_vector(words);
      text = " codes [";
      for (int i = 0; i < numbers.size(); ++i) text += std::string(i ? "," : "") + std::to_string(numbers[i]);
      text += "] strings [";
      for (int i = 0; i < words.size(); ++i) text += std::string(i ? "," : "") + "\"" + words[i].chars() + "\"";
      text += "]";
    }
    if (codes != nullptr) codes->deallocate();
    if (strings != nullptr) strings->deallocate();
    return text;
  }

  // The string that follows a move answer.
  std::string move_text() {
    string text;
    if (!stream->route(text)) return " no text";
    std::string shown = text.chars();
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    return " text \"" + shown + "\"";
  }

  ContextRef<CmdParms> record_;
};

inline int StepCommandRequest::sent = 0;

// The clean-machines request (21): one element, the list of machine names; nothing is answered.
class CleanMachRequest : public OutboundTransAction {
 public:
  explicit CleanMachRequest(const Vector<string>& machines) : OutboundTransAction(21, SOCKET_STREAM), machines_(machines) {}

  void do_command() override {
    stream->encode();
    Element* names = Element::allocate_array(55, machines_);
    Element* const element = names;
    status = stream->route(element) && stream->endofrecord(1) ? 1 : 0;
    names->deallocate();
    if (status) std::printf("sent\n");
    std::fflush(stdout);
  }

  int reInit(int) override { return 0; }

 private:
  Vector<string> machines_;
};

inline int run(int argc, char** argv) {
  StderrLog stderr_log("cm_test_client");
  TestClientOptions options;
  Request request;
  request.command = argv[2 < argc ? 2 : 1];
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    const char* v = argv[i + 1];
    if (options.take(option, v)) continue;
    if (option == "--name") {
      request.name = v;
      request.name_given = true;
    } else if (option == "--type") {
      request.type = std::atoi(v);
    } else if (option == "--value") {
      request.value = std::atoi(v);
      request.value_kind = 'i';
    } else if (option == "--origin") {
      request.origin = std::atoi(v);
    } else if (option == "--wait") {
      request.wait_seconds = std::atoi(v);
    } else if (option == "--users") {
      request.users = v;
    } else if (option == "--hosts") {
      request.hosts = v;
    } else if (option == "--jobs") {
      request.jobs = v;
    } else if (option == "--steps") {
      request.steps = v;
    } else if (option == "--machines") {
      request.machines = v;
    } else if (option == "--devices") {
      request.devices = v;
    } else if (option == "--protocols") {
      request.protocols = v;
    } else if (option == "--subsystems") {
      request.subsystems = v;
    } else if (option == "--windows") {
      request.windows = v;
    } else if (option == "--memory") {
      request.memory = v;
    } else if (option == "--message") {
      request.message = v;
    } else if (option == "--int64") {
      request.value64 = std::atoll(v);
      request.value_kind = 'l';
    } else if (option == "--string") {
      request.text = v;
      request.value_kind = 's';
    } else {
      std::fprintf(stderr, "cm_test_client: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0 || !options.one_target()) return 2;
  NetSettings::set_process_kind(SENDER_COMMAND);
  if (options.become_user("cm_test_client") != 0) return 2;
  if (!request.name_given) {
    struct passwd* self = getpwuid(geteuid());
    request.name = self != nullptr ? self->pw_name : "";
  }
  FileDesc::set_io_timeout(request.wait_seconds);
  if (request.command == "cleanmach") {
    OutboundTransAction* clean = new CleanMachRequest(names(request.hosts));
    return send_over_one_stream(options.port, options.unix_path, {clean}, 30000) ? 0 : 3;
  }
  CmdParms* record = request.record();
  if (record == nullptr) return 2;
  StepCommandRequest* transaction = new StepCommandRequest(request.code(), record);
  if (!send_over_one_stream(options.port, options.unix_path, {transaction}, (request.wait_seconds + 30) * 1000)) {
    return 3;
  }
  return StepCommandRequest::sent == 1 ? 0 : 3;
}

}  // namespace step_command_client

#endif
