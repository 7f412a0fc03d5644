// The schedd stand-in's jobs: a job list written as text, made into the library's own Job and
// Step objects and routed as a schedd routes it (Job elements, then one integer element).
//
// Text: jobs separated by ';'. A job is blank-separated words: first "<number>[@<schedd host>]"
// (the host defaults to the sender's), then its steps "<number>:<state>[:<key>=<value>...]" and
// the job words "interactive", "user=<name>" (owner, default "qmtest"), "remote" (the remote
// marker) and "identity=<word>" (the identity word, default 0). Step keys: prev (the
// previous state), dispatch (dispatch time), jobkey (the job key the central manager gave the
// step), flags (hex), completion (completion code), nodes
// (node count, each with one task), tasks (instances of the first node's task), nodetasks (the
// nodes' task instances joined by '+', in node order), geometry (task
// geometry text), adapters (adapter requirement count), usadapter (one user-space adapter
// requirement of that many instances), blocking (blocking kind), options (step option bits, hex),
// wall and softwall (hard and soft wall-clock seconds, the original limits alike), class, group, machines (names joined by '+'; the step's
// machines and the first node's), requirements and preferences (the first node's texts, in
// hexadecimal: to_hex), min and max (the first node's machine counts), start (the start date,
// seconds). States are numbers.
//
// The objects are made without the process's allocation hooks, so a daemon test gets the
// schedd's plain copy. Header-only; the program links the model and stream libraries.
#ifndef QM_CM_TESTS_PEERJOBS_H
#define QM_CM_TESTS_PEERJOBS_H

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "qm/AdapterReq.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/Task.h"

namespace peer_jobs {

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The text of two hexadecimal digits per byte (texts with blanks, colons or any byte); false for
// anything else.
inline bool from_hex(const std::string& hex, std::string& text) {
  if (hex.size() % 2 != 0) return false;
  text.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    std::string pair = hex.substr(i, 2);
    long byte = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    text += static_cast<char>(byte);
  }
  return true;
}

inline std::string to_hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

// Applies one step key; false for an unknown key.
inline bool apply_step_key(Step& step, const std::string& key, const std::string& value) {
  int number = std::atoi(value.c_str());
  if (key == "prev") {
    step.previous_state = static_cast<Step::state_code>(number);
  } else if (key == "dispatch") {
    step.dispatch_time = number;
  } else if (key == "jobkey") {
    step.job_key = number;
  } else if (key == "flags") {
    step.flags = static_cast<unsigned int>(std::strtoul(value.c_str(), nullptr, 16));
  } else if (key == "completion") {
    step.completion_code = number;
  } else if (key == "nodes") {
    for (int i = 1; i < number; ++i) {
      Node* node = new Node;
      node->addTask(new Task);
      step.addNode(node);
    }
  } else if (key == "tasks") {
    UiListCursor nodes = nullptr;
    Node* first = step.nodes().next(nodes);
    UiListCursor tasks = nullptr;
    Task* task = first != nullptr ? first->tasks().next(tasks) : nullptr;
    if (task != nullptr) task->num_tasks = number;
  } else if (key == "nodetasks") {
    std::vector<std::string> counts = split(value, '+');
    size_t i = 0;
    UiListCursor nodes = nullptr;
    for (Node* node = step.nodes().next(nodes); node != nullptr && i < counts.size(); node = step.nodes().next(nodes)) {
      UiListCursor tasks = nullptr;
      if (Task* task = node->tasks().next(tasks)) task->num_tasks = std::atoi(counts[i].c_str());
      ++i;
    }
  } else if (key == "geometry") {
    step.task_geometry = value.c_str();
  } else if (key == "adapters") {
    for (int i = 0; i < number; ++i) step.addAdapterReq(new AdapterReq);
  } else if (key == "usadapter") {
    AdapterReq* requirement = new AdapterReq;
    requirement->subsystem = AdapterReq::US;
    requirement->instances = number;
    step.addAdapterReq(requirement);
  } else if (key == "blocking") {
    step.stepVars()->blocking_kind = number;
  } else if (key == "options") {
    step.stepVars()->flags = static_cast<int>(std::strtoul(value.c_str(), nullptr, 16));
  } else if (key == "wall") {
    step.stepVars()->wall_clock_limit.hard = number;
    step.stepVars()->original_wall_clock_limit.hard = number;
  } else if (key == "softwall") {
    step.stepVars()->wall_clock_limit.soft = number;
    step.stepVars()->original_wall_clock_limit.soft = number;
  } else if (key == "requirements" || key == "preferences") {
    UiListCursor nodes = nullptr;
    Node* first = step.nodes().next(nodes);
    std::string text;
    if (first == nullptr || !from_hex(value, text)) return false;
    (key == "requirements" ? first->requirements : first->preferences) = text.c_str();
  } else if (key == "min" || key == "max") {
    UiListCursor nodes = nullptr;
    Node* first = step.nodes().next(nodes);
    if (first == nullptr) return false;
    (key == "min" ? first->min_instances : first->max_instances) = number;
  } else if (key == "start") {
    step.stepVars()->start_date = number;
  } else if (key == "class") {
    step.stepVars()->job_class = value.c_str();
  } else if (key == "group") {
    step.stepVars()->group = value.c_str();
  } else if (key == "machines") {
    for (const std::string& name : split(value, '+')) {
      Machine* machine = Machine::get_machine(name.c_str());
      if (machine == nullptr) return false;
      step.addMachine(machine);
      UiListCursor nodes = nullptr;
      if (Node* first = step.nodes().next(nodes)) first->addMachine(machine);
      machine->rel_ref("peer_jobs");
    }
  } else {
    return false;
  }
  return true;
}

// A step from "<number>:<state>[:<key>=<value>...]", or null when the text is not one.
inline Step* make_step(const std::string& text) {
  std::vector<std::string> parts = split(text, ':');
  if (parts.size() < 2) return nullptr;
  Step* step = Step::allocate();
  step->get_ref("peer_jobs");
  step->setNumber(std::atoi(parts[0].c_str()));
  step->state = static_cast<Step::state_code>(std::atoi(parts[1].c_str()));
  step->stepVars()->job_class = "batch";
  step->stepVars()->group = "staff";
  Node* node = new Node;
  node->addTask(new Task);
  step->addNode(node);
  for (size_t i = 2; i < parts.size(); ++i) {
    size_t equals = parts[i].find('=');
    if (equals == std::string::npos || !apply_step_key(*step, parts[i].substr(0, equals), parts[i].substr(equals + 1))) {
      step->rel_ref("peer_jobs");
      return nullptr;
    }
  }
  return step;
}

// Makes the jobs of the text (each with one reference for the caller); false on a text that is
// not a job list (jobs made so far are in jobs).
inline bool make_jobs(const std::string& text, const std::string& default_host, std::vector<Job*>& jobs) {
  auto* job_hook = Job::_allocFcn;
  auto* step_hook = Step::_allocFcn;
  Job::_allocFcn = nullptr;
  Step::_allocFcn = nullptr;
  bool ok = true;
  for (const std::string& job_text : split(text, ';')) {
    std::vector<std::string> words = split(job_text, ' ');
    if (words.empty()) continue;
    Job* job = Job::allocate();
    job->get_ref("peer_jobs");
    jobs.push_back(job);
    size_t at = words[0].find('@');
    job->setNumber(std::atoi(words[0].substr(0, at).c_str()));
    job->setScheddHost(at == std::string::npos ? default_host.c_str() : words[0].substr(at + 1).c_str());
    job->queue_date = 1700000000;
    job->credential()->user_name = "qmtest";
    for (size_t i = 1; i < words.size() && ok; ++i) {
      if (words[i] == "interactive") {
        job->job_type = Job::INTERACTIVE;
      } else if (words[i].rfind("user=", 0) == 0) {
        job->credential()->user_name = words[i].substr(5).c_str();
      } else if (words[i] == "remote") {
        job->remote = 1;
      } else if (words[i].rfind("identity=", 0) == 0) {
        job->identity = std::atoi(words[i].substr(9).c_str());
      } else if (Step* step = make_step(words[i])) {
        job->steps()->addStep(step);
        step->rel_ref("peer_jobs");
      } else {
        ok = false;
      }
    }
    if (!ok) break;
  }
  Job::_allocFcn = job_hook;
  Step::_allocFcn = step_hook;
  return ok;
}

inline void release_jobs(std::vector<Job*>& jobs) {
  for (Job* job : jobs) job->rel_ref("peer_jobs");
  jobs.clear();
}

// Routes the jobs of the text and the end element on the encoding stream (the record is not
// ended); false when the text is not a job list or a route failed.
inline bool route_job_list(QmStream& stream, const std::string& text, const std::string& default_host) {
  std::vector<Job*> jobs;
  bool ok = make_jobs(text, default_host, jobs);
  for (size_t i = 0; ok && i < jobs.size(); ++i) {
    Element* element = jobs[i];
    ok = stream.route(element) != 0;
  }
  release_jobs(jobs);
  if (!ok) return false;
  Element* end = Element::allocate_int(1);
  ok = stream.route(end) != 0;
  end->deallocate();
  return ok;
}

}  // namespace peer_jobs

#endif
