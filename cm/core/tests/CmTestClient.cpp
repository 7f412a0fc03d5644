// The central manager tests' client: one echo request (an int) at a chosen code over one
// connection, answered by the probe's echo row with the int + 1, the user the daemon saw and its
// administrator flag ("answer <n> <user> <admin>" on standard output).
//
//   cm_test_client [--munge-socket PATH] (--port N | --unix PATH) [--as-user NAME] --code C --value V
// Exit status 0 when the answer came, 1 when it did not, 2 for bad options.
//
// With --id64 N it writes the one 64-bit value at --code C and waits for nothing (the report of
// an undelivered gang matrix, 107): 0 once written.
//
// With --query it sends job queries (a QueryParms record) at --code C (31 or 147) instead, each
// as a transaction of its own on the one connection, and reads each reply up to its ending
// integer:
//   cm_test_client ... --query --code C [--flags F] [--flags2 F] [--record-user NAME]
//                  [--job ID]... [--step ID]... [--host H]... [--user U]... [--class C]...
//                  [--spec CODE]... [--repeat N] [--summary] [--destination HOST]
// The record names the user the client runs as unless --record-user says otherwise. Each reply is
// printed as one line per job, "job <id> <step id>,<step id>...", then "end <n>" for the ending
// integer; with --summary only "replies <n> ended <m>" is printed at the end (m: replies that
// ended with their ending integer). The queries go to the central manager on HOST (default
// localhost). Exit status 0 when every reply ended, 1 otherwise.
// For the other queries: --no-parms sends the header alone; --reply classes first reads the class
// query's four vectors ("classes <names>", "maximum <n>...", "free <n>...", "constraints <n>...");
// --reply none reads nothing (the reply counts as ended once the record went out). A string
// element prints as "string <text>", a machine as "machine <name>" (with --reply machines as
// "machine <name> arch=<Arch> opsys=<OpSys> state=<state> disk=<Disk> idle=<keyboard idle s>",
// then " adapters=<name>:<operational state>,..." when the machine has adapters), a
// cluster as "cluster".
// With --matrix it sends the gang matrix query (100): the int --expanded N (default 1) before the
// QueryParms record; the reply's matrix prints as "matrix nodes <n>" and one line per node,
// "node <name> slices <count per CPU, comma separated> cells <the CPUs' cells, comma separated>",
// a CPU's cells its slices' step ids in slice order joined by "/" ("-" an empty cell); then
// "end <n>".
// With --step-command first it sends one step command instead (StepCommandClient.h).
// With --fair-share-user NAME (and --cpu SECONDS) it sends a schedd's usage report instead: a
// table named "test" with that user's one record stamped now, at --code C (153), and prints the
// acknowledgement as "ack <n>".
// With --reservation-schedd NAME it sends a make-reservation request instead, as a schedd would
// forward it: one node, an hour two hours ahead, owner and group "root" and "No_Group", the
// schedd and the submitting machine NAME, at --code C (123) to the central manager on
// --destination HOST (default localhost); it prints the answer as "rc <n>".

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "StepCommandClient.h"
#include "TestProgram.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/ContextAlloc.h"
#include "qm/SubTypes.h"
#include "qm/Adapter.h"
#include "qm/Element.h"
#include "qm/FairShareHashtable.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/NetSettings.h"
#include "qm/Step.h"
#include "qm/Stream.h"
#include "util/ContextList.h"

namespace {

std::atomic<int> answered{0};

class EchoRequest : public OutboundTransAction {
 public:
  EchoRequest(int code, int value) : OutboundTransAction(code, SOCKET_STREAM), value_(value) {}

  void do_command() override {
    stream->encode();
    int value = value_;
    if (!stream->route(value) || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    stream->decode();
    int next = 0;
    int admin = 0;
    string user;
    status = stream->skiprecord() && stream->route(next) && stream->route(user) && stream->route(admin);
    if (!status) return;
    std::printf("answer %d %s %d\n", next, user.chars(), admin);
    std::fflush(stdout);
    answered++;
  }

  int reInit(int) override { return 0; }

 private:
  int value_;
};

struct QueryOptions {
  int flags = 0;
  int flags2 = 0;
  bool record_user_given = false;
  std::string record_user;
  std::vector<std::string> jobs, steps, hosts, users, classes;
  std::vector<int> specs;
  int repeat = 1;
  bool summary = false;
  bool no_parms = false;
  std::string reply = "elements";  // or "machines", "classes", "none"
  bool matrix = false;
  int expanded = 1;

  // Takes the query option with its value when it is one.
  bool take(const std::string& option, const char* value) {
    if (option == "--expanded") {
      expanded = std::atoi(value);
    } else if (option == "--flags") {
      flags = static_cast<int>(std::strtol(value, nullptr, 0));
    } else if (option == "--flags2") {
      flags2 = static_cast<int>(std::strtol(value, nullptr, 0));
    } else if (option == "--record-user") {
      record_user_given = true;
      record_user = value;
    } else if (option == "--job") {
      jobs.push_back(value);
    } else if (option == "--step") {
      steps.push_back(value);
    } else if (option == "--host") {
      hosts.push_back(value);
    } else if (option == "--user") {
      users.push_back(value);
    } else if (option == "--class") {
      classes.push_back(value);
    } else if (option == "--spec") {
      specs.push_back(std::atoi(value));
    } else if (option == "--repeat") {
      repeat = std::atoi(value);
    } else if (option == "--reply") {
      reply = value;
    } else {
      return false;
    }
    return true;
  }
};

std::atomic<int> replies{0};
std::atomic<int> ended_replies{0};

// A decoded element goes: a shared object through its references (deallocate does nothing for
// one), a value directly.
void free_element(Element* element) {
  if (auto* shared = dynamic_cast<Context*>(element)) {
    shared->get_ref(nullptr);
    shared->rel_ref(nullptr);
    return;
  }
  element->deallocate();
}

void fill(Vector<string>& list, const std::vector<std::string>& values) {
  for (const std::string& value : values) list.insert(string(value.c_str()));
}

// The text of a job as the reply carried it: its id, then its steps' ids.
std::string job_line(Job* job) {
  std::string line = std::string("job ") + job->id().chars() + " ";
  UiListCursor cursor = nullptr;
  const char* separator = "";
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    line += separator;
    line += step->id().chars();
    separator = ",";
  }
  return line;
}

class QueryRequest : public OutboundTransAction {
 public:
  QueryRequest(int code, const QueryOptions& options) : OutboundTransAction(code, SOCKET_STREAM), options_(options) {}

  void do_command() override {
    QueryParms* parms = new QueryParms(0);
    parms->get_ref(nullptr);
    parms->query_flags = options_.flags;
    parms->query_flags2 = options_.flags2;
    parms->user_name = options_.record_user.c_str();
    fill(parms->job_list, options_.jobs);
    fill(parms->step_list, options_.steps);
    fill(parms->host_list, options_.hosts);
    fill(parms->user_list, options_.users);
    fill(parms->class_list, options_.classes);
    for (int code : options_.specs) parms->specifications.insert(code);
    stream->encode();
    int expanded = options_.expanded;
    Element* record = parms;
    status = (!options_.matrix || stream->route(expanded)) && (options_.no_parms || stream->route(record)) &&
             stream->endofrecord(1);
    parms->rel_ref(nullptr);
    if (!status) return;
    if (options_.reply == "none") {
      replies++;
      ended_replies++;
      return;
    }
    read_reply();
  }

  int reInit(int) override { return 0; }

 private:
  void read_reply() {
    stream->decode();
    replies++;
    std::string printed;
    status = stream->skiprecord();
    if (status && options_.reply == "classes") status = read_classes(printed);
    while (status) {
      Element* element = nullptr;
      if (!Element::route_decode(*stream, element) || element == nullptr) {
        status = 0;
        break;
      }
      if (element->type() == 29) {
        int ending = 0;
        element->to_int(ending);
        element->deallocate();
        printed += "end " + std::to_string(ending) + "\n";
        ended_replies++;
        break;
      }
      Job* job = element->sub_type() == 30 ? dynamic_cast<Job*>(element) : nullptr;
      printed += job != nullptr ? job_line(job) + "\n" : other_element_line(element, options_.reply == "machines") + "\n";
      free_element(element);
    }
    if (!options_.summary) {
      std::fputs(printed.c_str(), stdout);
      std::fflush(stdout);
    }
  }

  // The class query's four vectors, in their order.
  int read_classes(std::string& printed) {
    Vector<string> names(0, 5);
    Vector<int> maximum(0, 5), free(0, 5), constraints(0, 5);
    if (!stream->route(names) || !stream->route(maximum) || !stream->route(free) || !stream->route(constraints)) {
      return 0;
    }
    std::string line = "classes";
    for (int i = 0; i < names.size(); ++i) line += std::string(" ") + names[i].chars();
    printed += line + "\n" + numbers_line("maximum", maximum) + numbers_line("free", free) +
               numbers_line("constraints", constraints);
    return 1;
  }

  static std::string numbers_line(const char* label, const Vector<int>& values) {
    std::string line = label;
    for (int i = 0; i < values.size(); ++i) line += " " + std::to_string(values[i]);
    return line + "\n";
  }

  static std::string other_element_line(Element* element, bool machine_attributes) {
    if (auto* matrix = dynamic_cast<GangSchedulingMatrix*>(element)) {
      const Vector<string>& nodes = matrix->getNodeList();
      std::string lines = "matrix nodes " + std::to_string(nodes.size());
      for (int n = 0; n < nodes.size(); ++n) {
        const NodeSchedule* schedule = matrix->getNodeSchedule(nodes[n]);
        lines += std::string("\nnode ") + nodes[n].chars() + " slices ";
        std::string cells;
        for (int cpu = 0; cpu < schedule->getStarterSlotCount(); ++cpu) {
          lines += (cpu > 0 ? "," : "") + std::to_string(schedule->getTimeSliceCount(cpu));
          cells += cpu > 0 ? "," : "";
          for (int slice = 0; slice < schedule->getTimeSliceCount(cpu); ++slice) {
            const NodeSchedule::TimeSlice* cell = schedule->cellAt(cpu, slice);
            cells += (slice > 0 ? "/" : "") +
                     (cell == nullptr || cell->step_id.length() == 0 ? std::string("-") : std::string(cell->step_id.chars()));
          }
        }
        lines += " cells " + cells;
      }
      return lines;
    }
    if (element->type() == 55) {
      string text;
      element->to_string(text);
      return std::string("string ") + text.chars();
    }
    if (auto* machine = dynamic_cast<Machine*>(element)) {
      std::string line = std::string("machine ") + machine->name().chars();
      if (machine_attributes) {
        line += std::string(" arch=") + machine->architecture().chars() + " opsys=" + machine->opsys().chars() +
                " state=" + machine->startd_state().chars() + " disk=" + std::to_string(machine->disk()) +
                " idle=" + std::to_string(machine->keyboard_idle());
        // Then each adapter with its operational state, "adapters=<name>:<state>,...", when it has any.
        const char* separator = " adapters=";
        ContextList<QmAdapter>::cursor_t cursor = nullptr;
        for (QmAdapter* adapter = machine->adapter_list().next(cursor); adapter != nullptr;
             adapter = machine->adapter_list().next(cursor)) {
          line += std::string(separator) + adapter->adapterName().chars() + ":" + std::to_string(adapter->opState());
          separator = ",";
        }
      }
      return line;
    }
    if (element->sub_type() == QM_TYPE_CLUSTER) return "cluster";
    return "element " + std::to_string(element->sub_type());
  }

  QueryOptions options_;
};

class FairShareReport : public OutboundTransAction {
 public:
  FairShareReport(int code, const std::string& user, double cpu)
      : OutboundTransAction(code, SOCKET_STREAM), table_("test") {
    auto* record = new FairShareData(string(user.c_str()), cpu, time(nullptr), FairShareData::USER, 0);
    table_.do_insert(record->record_key(), record, "cm_test_client");
  }

  void do_command() override {
    stream->encode();
    string name = table_.name();
    if (!stream->route(name) || !table_.routeFastPath(*stream, "cm_test_client") || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    stream->decode();
    int ack = 0;
    status = stream->skiprecord() && stream->route(ack);
    if (!status) return;
    std::printf("ack %d\n", ack);
    std::fflush(stdout);
    answered++;
  }

  int reInit(int) override { return 0; }

 private:
  FairShareHashtable table_;
};

// One 64-bit value and nothing back (the undelivered-matrix report): counted as answered once
// written.
class IdReport : public OutboundTransAction {
 public:
  IdReport(int code, long long id) : OutboundTransAction(code, SOCKET_STREAM), id_(id) {}
  void do_command() override {
    stream->encode();
    long long id = id_;
    status = stream->route(id) && stream->endofrecord(1) ? 1 : 0;
    if (status) answered++;
  }
  int reInit(int) override { return 0; }

 private:
  long long id_;
};

class MakeReservationRequest : public OutboundTransAction {
 public:
  MakeReservationRequest(int code, const std::string& schedd)
      : OutboundTransAction(code, SOCKET_STREAM), record_(0) {
    record_.start_time = static_cast<int>(time(nullptr)) + 7200;
    record_.duration = 3600;
    record_.reserve_by = 4;
    record_.number_of_nodes = 1;
    record_.owner = "root";
    record_.qm_group = "No_Group";
    record_.schedd_host = schedd.c_str();
    record_.submit_host = schedd.c_str();
    record_.reservation_number = 1;
    record_.requester_is_admin = 1;
  }

  void do_command() override {
    stream->encode();
    Element* const element = &record_;
    if (!stream->route(element) || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    stream->decode();
    int rc = 0;
    status = stream->skiprecord() && stream->route(rc);
    if (!status) return;
    std::printf("rc %d\n", rc);
    std::fflush(stdout);
    answered++;
  }

  int reInit(int) override { return 0; }

 private:
  QmMakeReservationParms record_;
};

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--munge-socket PATH] (--port N | --unix PATH) [--as-user NAME] --code C --value V\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // "--step-command ...": a priority, remove, hold or run-the-scheduler request (StepCommandClient.h).
  if (step_command_client::wanted(argc, argv)) return step_command_client::run(argc, argv);
  StderrLog stderr_log("cm_test_client");
  TestClientOptions options;
  QueryOptions query;
  bool querying = false;
  int code = -1, value = 0;
  std::vector<char*> arguments(argv, argv + argc);
  // The flag options take no value: take them out before the pairs are read.
  for (size_t i = 1; i < arguments.size();) {
    std::string option = arguments[i];
    if (option == "--matrix") {
      querying = query.matrix = true;
      code = 100;
      arguments.erase(arguments.begin() + static_cast<long>(i));
    } else if (option == "--query" || option == "--summary" || option == "--no-parms") {
      (option == "--query" ? querying : option == "--summary" ? query.summary : query.no_parms) = true;
      arguments.erase(arguments.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  argc = static_cast<int>(arguments.size());
  argv = arguments.data();
  std::string fair_share_user, reservation_schedd, destination = "localhost";
  long long id64 = -1;
  double cpu = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    const char* v = argv[i + 1];
    if (options.take(option, v)) continue;
    if (querying && query.take(option, v)) continue;
    if (option == "--code") {
      code = std::atoi(v);
    } else if (option == "--value") {
      value = std::atoi(v);
    } else if (option == "--id64") {
      id64 = std::strtoll(v, nullptr, 10);
    } else if (option == "--fair-share-user") {
      fair_share_user = v;
    } else if (option == "--cpu") {
      cpu = std::atof(v);
    } else if (option == "--reservation-schedd") {
      reservation_schedd = v;
    } else if (option == "--destination") {
      destination = v;
    } else {
      return usage(argv[0]);
    }
  }
  if (argc % 2 == 0 || !options.one_target() || code < 0) return usage(argv[0]);
  NetSettings::set_process_kind(SENDER_COMMAND);
  if (options.become_user("cm_test_client") != 0) return 2;
  // A cluster query's reply carries the cluster object, which needs a maker here.
  register_context_alloc(QM_TYPE_CLUSTER, []() -> Context* { return new QmCluster(); });
  if (querying) {
    if (!query.record_user_given) {
      struct passwd* self = getpwuid(geteuid());
      query.record_user = self != nullptr ? self->pw_name : "";
    }
    std::vector<OutboundTransAction*> requests;
    for (int i = 0; i < query.repeat; ++i) requests.push_back(new QueryRequest(code, query));
    if (!send_over_one_stream(options.port, options.unix_path, requests, 600000, destination)) return 3;
    if (query.summary) std::printf("replies %d ended %d\n", replies.load(), ended_replies.load());
    return ended_replies.load() == query.repeat ? 0 : 1;
  }
  if (id64 >= 0) {
    if (!send_over_one_stream(options.port, options.unix_path, {new IdReport(code, id64)})) return 3;
    return answered.load() == 1 ? 0 : 1;
  }
  if (!fair_share_user.empty()) {
    if (!send_over_one_stream(options.port, options.unix_path, {new FairShareReport(code, fair_share_user, cpu)})) {
      return 3;
    }
    return answered.load() == 1 ? 0 : 1;
  }
  if (!reservation_schedd.empty()) {
    if (!send_over_one_stream(options.port, options.unix_path, {new MakeReservationRequest(code, reservation_schedd)},
                              30000, destination)) {
      return 3;
    }
    return answered.load() == 1 ? 0 : 1;
  }
  if (!send_over_one_stream(options.port, options.unix_path, {new EchoRequest(code, value)})) return 3;
  return answered.load() == 1 ? 0 : 1;
}
