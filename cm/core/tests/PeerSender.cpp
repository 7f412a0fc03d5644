// The schedd stand-in's sending side (PeerSender.h).
#include "PeerSender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "PeerJobs.h"
#include "TestUser.h"
#include "qm/Adapter.h"
#include "qm/Element.h"
#include "qm/FileDesc.h"
#include "qm/Machine.h"
#include "qm/Runpolicy.h"
#include "qm/Specifications.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/SubTypes.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/Stream.h"
#include "qm/TransActionHeader.h"

namespace peer_sender {
namespace {

// A TCP connection to the port on the host's first IPv4 address (the loopback address when host
// is empty), or -1.
int connect_to(const std::string& host, int port) {
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!host.empty()) {
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return -1;
    address.sin_addr = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool route_hex(QmStream& stream, const std::string& hex) {
  if (hex.empty()) return true;
  if (hex.size() % 2 != 0) return false;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  datum raw{const_cast<char*>(bytes.data()), static_cast<int>(bytes.size())};
  return stream.route(&raw) != 0;
}

// The reader kind of a start daemon's transaction: the schedd for the step reports, else the
// central manager.
int startd_reader(int code) {
  return code == 63 || code == 60 || code == 115 ? SENDER_SCHEDD : SENDER_CENTRAL_MANAGER;
}

// The header of a record, with a credential when credential is true.
bool route_header(QmStream& stream, const Request& request, int code, bool credential) {
  TransActionHeader header;
  header.version = request.version;
  int kind = request.as_startd ? SENDER_STARTD : SENDER_SCHEDD;
  header.route_flag = compose_route_flag(kind, request.as_startd ? startd_reader(code) : 0, code);
  header.sender = request.sender.empty() ? local_host_name() : string(request.sender.c_str());
  header.sender_kind = kind;
  header.issue_time = static_cast<long long>(time(nullptr));
  if (credential) {
    string error;
    if (MungeCredential::encode(header.signed_fields(), 0, header.credential, error) != 0) {
      fprintf(stderr, "qm_order_peer: no credential: %s\n", error.chars());
      return false;
    }
  }
  stream.encode();
  // The body's encoders may choose by the word, as in the daemon that sends it.
  stream.setRouteFlag(header.route_flag);
  return header.route(stream) != 0;
}

std::string sender_name(const Request& request) {
  return request.sender.empty() ? std::string(local_host_name().chars()) : request.sender;
}

// "key=value,..." into a map; false for an entry without "=".
bool parse_attributes(const std::string& text, std::map<std::string, std::string>& values) {
  std::stringstream in(text);
  std::string entry;
  while (std::getline(in, entry, ',')) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos) return false;
    values[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return true;
}

// "<name>:<windows>[:<key>=<value>/...]+..." as switch adapters of the machine. The keys set what
// the query command reads of an adapter: network (its 64-bit network id), free (free windows),
// exclusive, ready, links (the connected state of each link, joined by '.'), multilink (the
// multilink list), memory (available rCxt blocks), type (the network type) and kind (the adapter
// kind, 66 a plain network adapter, 95 an aggregate adapter that manages the switch adapters named
// in manages, joined by '.', which must come before it in the list).
void add_adapters(Machine& machine, const std::string& list) {
  std::stringstream in(list);
  std::string entry;
  std::map<std::string, QmAdapter*> made;
  while (std::getline(in, entry, '+')) {
    size_t colon = entry.find(':');
    size_t keys = colon == std::string::npos ? colon : entry.find(':', colon + 1);
    std::map<std::string, std::string> values;
    if (keys != std::string::npos) {
      std::stringstream pairs(entry.substr(keys + 1));
      std::string pair;
      while (std::getline(pairs, pair, '/')) {
        size_t equals = pair.find('=');
        if (equals != std::string::npos) values[pair.substr(0, equals)] = pair.substr(equals + 1);
      }
    }
    int kind = values.count("kind") ? atoi(values["kind"].c_str()) : QM_TYPE_SWITCH_ADAPTER;
    auto* adapter = new QmAdapter(kind);
    std::string name = entry.substr(0, colon);
    adapter->set_adapterName(string(name.c_str()));
    if (colon != std::string::npos) adapter->set_windowCount(atoi(entry.substr(colon + 1, keys - colon - 1).c_str()));
    for (const auto& [key, value] : values) {
      if (key == "network") adapter->set_networkId(std::strtoull(value.c_str(), nullptr, 0));
      if (key == "free") adapter->set_freeWindows(atoi(value.c_str()));
      if (key == "exclusive") adapter->set_exclusiveUse(atoi(value.c_str()));
      if (key == "ready") adapter->set_ready(atoi(value.c_str()));
      if (key == "multilink") adapter->set_multilinkList(string(value.c_str()));
      if (key == "memory") adapter->set_availableMemory(std::strtoll(value.c_str(), nullptr, 0));
      if (key == "type") adapter->set_networkType(string(value.c_str()));
      if (key == "links" || key == "manages") {
        std::stringstream parts(value);
        std::string part;
        while (std::getline(parts, part, '.')) {
          if (key == "links") adapter->linkStates().insert(atoi(part.c_str()));
          if (key == "manages" && made.count(part)) adapter->addManagedAdapter(made[part]);
        }
      }
    }
    made[name] = adapter;
    machine.append_adapter(adapter);
  }
}

// The resource-set keys of the whole machine element: rset (the support type), rsetcpus (CPUs 0 …
// n − 1 available) and mcms ("<count>x<cpus>": that many modules of that many CPUs, in CPU order).
bool set_resource_sets(Machine& machine, const std::string& key, const char* text) {
  machine.initDynamicMembers();
  if (key == "rset") {
    machine.setRSetSupportType(atoi(text));
  } else if (key == "rsetcpus") {
    machine.cpuManager()->set_availCpus(BitArray(atoi(text), 1));
  } else {
    int count = 0;
    int per_module = 0;
    if (sscanf(text, "%dx%d", &count, &per_module) != 2 || count < 0 || per_module < 0) return false;
    for (int id = 0; id < count; ++id) {
      QmMcm* mcm = QmMcm::allocate();
      mcm->set_mcmId(id);
      BitArray cpus(id * per_module + per_module);
      for (int cpu = id * per_module; cpu < id * per_module + per_module; ++cpu) cpus += cpu;
      mcm->set_cpus(cpus);
      machine.mcmManager()->append_mcm(mcm);
    }
  }
  return true;
}

// The run policy of "<class>:<initiators>+...": those classes, as many starters as their
// initiators. False for a malformed list.
bool set_run_classes(Machine& machine, const std::string& list) {
  auto* policy = new QmRunpolicy;
  int starters = 0;
  std::stringstream parts(list);
  std::string part;
  while (std::getline(parts, part, '+')) {
    const size_t colon = part.find(':');
    const int initiators = colon == std::string::npos ? -1 : atoi(part.c_str() + colon + 1);
    if (colon == 0 || initiators < 0) {
      delete policy;
      return false;
    }
    policy->append_runclass_list(new QmRunclass(string(part.substr(0, colon).c_str()), initiators));
    starters += initiators;
  }
  policy->set_max_starters(starters);
  machine.setCurrentRunpolicy(policy);
  return true;
}

// Sets the attributes on the machine; the attribute codes they travel under go to codes.
// False for an unknown key.
bool set_attributes(Machine& machine, const std::map<std::string, std::string>& values, std::vector<int>& codes) {
  for (const auto& [key, value] : values) {
    const char* text = value.c_str();
    if (key == "name") {
      codes.push_back(SpecMachineName);
    } else if (key == "cpus") {
      machine.set_cpus(atoi(text));
      codes.push_back(SpecMachineCpus);
    } else if (key == "arch") {
      machine.set_architecture(string(text));
      codes.push_back(SpecMachineArchitecture);
    } else if (key == "opsys") {
      machine.set_opsys(string(text));
      codes.push_back(SpecMachineOpsys);
    } else if (key == "state") {
      machine.set_startd_state(string(text));
      codes.push_back(SpecMachineStartdState);
    } else if (key == "configtime") {
      machine.set_startd_configtime(atoi(text));
      codes.push_back(SpecMachineStartdConfigTime);
    } else if (key == "microsec") {
      machine.set_startd_microsec_time(atoi(text));
      codes.push_back(SpecMachineStartdMicroSecTime);
    } else if (key == "load") {
      machine.set_load_average(atof(text));
      codes.push_back(SpecMachineLoadAverage);
    } else if (key == "swap") {
      machine.set_swap_space(atoll(text));
      codes.push_back(SpecMachineSwapSpace);
    } else if (key == "disk") {
      machine.set_disk(atoll(text));
      codes.push_back(SpecMachineDisk);
    } else if (key == "running") {
      machine.set_startd_running(atoi(text));
      codes.push_back(SpecMachineStartdRunning);
    } else if (key == "schedd_state") {
      machine.set_schedd_state(atoi(text));
      codes.push_back(SpecMachineScheddState);
    } else if (key == "adapters") {
      add_adapters(machine, value);
      codes.push_back(SpecMachineAdapters);
    } else if (key == "classes") {
      if (!set_run_classes(machine, value)) return false;
      codes.push_back(SpecMachineRunpolicy);
    } else if (key == "rset" || key == "rsetcpus" || key == "mcms") {
      if (!set_resource_sets(machine, key, text)) return false;
    } else {
      return false;
    }
  }
  std::sort(codes.begin(), codes.end());
  return true;
}

// The items of the codes, bare: code and element each, as the start daemon's change report and
// adapter report write them.
bool route_bare_items(QmStream& stream, Machine& machine, const std::vector<int>& codes) {
  for (int code : codes) {
    int word = code;
    Element* value = machine.fetch(static_cast<QM_Specification>(code));
    bool ok = stream.route(word) && stream.route(value);
    // The adapter list is the machine's own shared object, which deallocate leaves alone.
    if (value != nullptr) value->deallocate();
    if (!ok) return false;
  }
  return true;
}

// The machine report of the request, if it has one.
bool route_machine_report(QmStream& stream, const Request& request) {
  if (!request.has_machine && !request.has_partial && !request.has_adapters) return true;
  std::map<std::string, std::string> values;
  if (request.has_machine && !parse_attributes(request.machine, values)) return false;
  if (request.has_partial && !parse_attributes(request.partial, values)) return false;
  if (request.has_adapters) values["adapters"] = request.adapters;
  std::string name = values.count("name") ? values["name"] : sender_name(request);
  Machine* machine = new Machine(string(name.c_str()));
  machine->get_ref(nullptr);
  std::vector<int> codes;
  bool ok = set_attributes(*machine, values, codes);
  if (ok && request.has_machine) {
    Element* const element = machine;
    ok = stream.route(element) != 0;
  } else if (ok) {
    ok = route_bare_items(stream, *machine, codes);
  }
  machine->rel_ref(nullptr);
  return ok;
}

// The Status element of a step report, if the request has one.
bool route_status(QmStream& stream, const Request& request) {
  if (!request.has_status) return true;
  Status* status = new Status;
  status->get_ref(nullptr);
  status->code = static_cast<Status::state_code>(request.status_code);
  status->exit_status = request.exit_status;
  if (request.usage_seconds >= 0) {
    DispatchUsage* usage = new DispatchUsage;
    usage->step_usage.usage.utime_sec = request.usage_seconds;
    status->dispatchUsage(usage);
  }
  Element* const element = status;
  bool ok = stream.route(element) != 0;
  status->rel_ref(nullptr);
  return ok;
}

bool route_body(QmStream& stream, const Request& request) {
  if (request.has_jobs) {
    std::string host = request.sender.empty() ? std::string(local_host_name().chars()) : request.sender;
    if (request.end_element) {
      if (!peer_jobs::route_job_list(stream, request.jobs, host)) return false;
    } else {
      std::vector<Job*> jobs;
      bool ok = peer_jobs::make_jobs(request.jobs, host, jobs);
      for (size_t i = 0; ok && i < jobs.size(); ++i) {
        Element* element = jobs[i];
        ok = stream.route(element) != 0;
      }
      peer_jobs::release_jobs(jobs);
      if (!ok) return false;
    }
  }
  if (!route_machine_report(stream, request)) return false;
  for (const Field& field : request.fields) {
    if (field.is_string) {
      string text(field.text.c_str());
      if (!stream.route(text)) return false;
    } else {
      int value = field.value;
      if (!stream.route(value)) return false;
    }
  }
  return route_status(stream, request) && route_hex(stream, request.hex);
}

int usage() {
  fprintf(stderr,
          "usage: qm_order_peer --send --port N [--host NAME] [--munge-socket PATH] [--as-user NAME] [--sender NAME] "
          "[--version V] --code C [--jobs TEXT] [--no-end] [--string S]... [--int N]... [--hex BYTES] "
          "[--no-reply] [--as-startd] [--machine ATTRS] [--partial ATTRS] [--adapters LIST] "
          "[--status CODE] [--exit N] [--usage SECONDS] [--empty-record] [--reply int|list|none|job]\n");
  return 2;
}

// The answer of a list reply: attribute codes, each but the last with an integer element.
bool read_reply_list(QmStream& stream, std::string& printed) {
  printed = "reply";
  for (;;) {
    int code = 0;
    if (!stream.route(code)) return false;
    printed += " " + std::to_string(code);
    if (code == SpecEndOfValueList) return true;
    Element* value = nullptr;
    if (!Element::route_decode(stream, value) || value == nullptr) return false;
    string text;
    value->to_string(text);
    value->deallocate();
    printed += " " + std::string(text.chars());
  }
}

// The schedd's answer to a job request: the integer, then after a 1 the job in the next record,
// which is acknowledged with 1.
bool read_job_reply(QmStream& stream, int& answer, std::string& printed) {
  if (!stream.skiprecord() || !stream.route(answer)) return false;
  printed = "answer " + std::to_string(answer);
  if (answer != 1) return true;
  Element* element = nullptr;
  if (!stream.skiprecord() || !Element::route_decode(stream, element) || element == nullptr) return false;
  bool job = element->type() == QM_TYPE_CONTEXT && static_cast<Context*>(element)->sub_type() == QM_TYPE_JOB;
  if (!job) {
    element->deallocate();
    return false;
  }
  Job* received = static_cast<Job*>(element);
  received->get_ref(nullptr);
  UiListCursor cursor = nullptr;
  if (Step* step = received->steps()->first(cursor)) {
    printed += " step \"" + std::string(step->id().chars()) + "\" dispatch " + std::to_string(step->dispatch_time);
  }
  received->rel_ref(nullptr);
  int acknowledgement = 1;
  stream.encode();
  return stream.route(acknowledgement) && stream.endofrecord(1);
}

// 1 as expected, 0 when an expected answer did not come (or an unexpected one did), -1 when
// nothing could be sent.
int exchange(const Request& request, int& answer, std::string& printed) {
  int fd = connect_to(request.host, request.port);
  if (fd < 0) return -1;
  QmStream stream(new FileDesc(fd));
  if (!route_header(stream, request, request.code, true) || !route_body(stream, request) || !stream.endofrecord(1)) {
    return -1;
  }
  if (request.empty_record && !stream.endofrecord(1)) return -1;
  int result = 1;
  if (request.reply_job) {
    stream.decode();
    result = read_job_reply(stream, answer, printed) ? 1 : 0;
    if (result == 0) printed = "no answer";
  } else if (request.reply_list) {
    stream.decode();
    result = stream.skiprecord() && read_reply_list(stream, printed) ? 1 : 0;
    if (result == 0) printed = "no answer";
  } else if (request.reply) {
    stream.decode();
    result = stream.skiprecord() && stream.route(answer) ? 1 : 0;
    printed = result == 1 ? "answer " + std::to_string(answer) : "no answer";
  }
  // The end of the connection's transactions; the central manager closes once it has run them.
  if (result == 1 && route_header(stream, request, 0, false) && stream.endofrecord(1)) {
    stream.decode();
    // A record that came counts when a word of it could be read (the first skiprecord may
    // answer 1 before anything arrived).
    int records = 0;
    while (stream.skiprecord()) {
      int word = 0;
      if (!stream.route(word)) break;
      ++records;
    }
    if (request.check_silence) {
      printed = records == 0 ? "no answer" : "unexpected answer";
      if (records != 0) result = 0;
    }
  }
  return result;
}

}  // namespace

int send(const Request& request, int& answer) {
  std::string printed;
  return exchange(request, answer, printed);
}

int send(const Request& request, std::string& printed) {
  int answer = 0;
  return exchange(request, answer, printed);
}

bool wanted(int argc, char** argv) { return argc > 1 && strcmp(argv[1], "--send") == 0; }

int run(int argc, char** argv) {
  Request request;
  std::string as_user;
  std::string reply_kind;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--no-end") {
      request.end_element = false;
      continue;
    }
    if (option == "--no-reply") {
      request.reply = false;
      continue;
    }
    if (option == "--as-startd") {
      request.as_startd = true;
      continue;
    }
    if (option == "--empty-record") {
      request.empty_record = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (option == "--port") {
      request.port = atoi(value);
    } else if (option == "--host") {
      request.host = value;
    } else if (option == "--munge-socket") {
      MungeCredential::set_socket(value);
    } else if (option == "--as-user") {
      as_user = value;
    } else if (option == "--sender") {
      request.sender = value;
    } else if (option == "--version") {
      request.version = atoi(value);
    } else if (option == "--code") {
      request.code = atoi(value);
    } else if (option == "--jobs") {
      request.has_jobs = true;
      request.jobs = value;
    } else if (option == "--string") {
      request.fields.push_back(Field{true, value, 0});
    } else if (option == "--int") {
      request.fields.push_back(Field{false, "", atoi(value)});
    } else if (option == "--hex") {
      request.hex = value;
    } else if (option == "--machine") {
      request.has_machine = true;
      request.machine = value;
    } else if (option == "--partial") {
      request.has_partial = true;
      request.partial = value;
    } else if (option == "--adapters") {
      request.has_adapters = true;
      request.adapters = value;
    } else if (option == "--status") {
      request.has_status = true;
      request.status_code = atoi(value);
    } else if (option == "--exit") {
      request.exit_status = atoi(value);
    } else if (option == "--usage") {
      request.usage_seconds = atoi(value);
    } else if (option == "--reply") {
      reply_kind = value;
    } else {
      return usage();
    }
  }
  if (request.port <= 0 || request.code < 0) return usage();
  if (request.code == 20 || request.code == 22 || request.code == 24 || request.code == 27) request.reply = false;
  if (reply_kind == "list") {
    request.reply_list = true;
  } else if (reply_kind == "job") {
    request.reply_job = true;
  } else if (reply_kind == "none") {
    request.reply = false;
    request.check_silence = true;
  } else if (reply_kind == "int") {
    request.reply = true;
  } else if (!reply_kind.empty()) {
    return usage();
  }
  if (!as_user.empty() && become_test_user(as_user) != 0) {
    fprintf(stderr, "qm_order_peer: cannot become user %s\n", as_user.c_str());
    return 2;
  }
  std::string printed;
  int result = send(request, printed);
  if (result < 0) return 3;
  if (!printed.empty()) printf("%s\n", printed.c_str());
  fflush(stdout);
  return result == 1 ? 0 : 1;
}

int answer_send_all_jobs(QmStream& stream) {
  const char* sender = getenv("QM_ORDER_PEER_SENDER");
  std::string host = sender != nullptr ? std::string(sender) : std::string(local_host_name().chars());
  // A transaction to send first, once: the file holds its code and goes when it was read.
  const char* before = getenv("QM_ORDER_PEER_BEFORE_JOBS_FILE");
  const char* cm_port = getenv("QM_ORDER_PEER_CM_PORT");
  if (before != nullptr && cm_port != nullptr) {
    std::ifstream in(before);
    int code = 0;
    if (in >> code) {
      unlink(before);
      Request request;
      request.port = atoi(cm_port);
      request.code = code;
      request.sender = host;
      request.reply = false;
      int ignored = 0;
      send(request, ignored);
    }
  }
  std::string jobs;
  if (const char* file = getenv("QM_ORDER_PEER_JOBS_FILE")) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    jobs = text.str();
    while (!jobs.empty() && (jobs.back() == '\n' || jobs.back() == ' ')) jobs.pop_back();
  }
  stream.encode();
  return peer_jobs::route_job_list(stream, jobs, host) && stream.endofrecord(1) ? 1 : 0;
}

}  // namespace peer_sender
