// libhc_mc.so, the stand-in of the cluster-technology layer's client library (qm/Hivecore.h):
// this node's network interfaces come from the scenario file that QM_FAKE_HIVECORE names, and its
// events from datagrams on the Unix socket "<scenario file>.events", which qmhcctl sends.
//
// Scenario file: one line each, blank lines and lines from "#" ignored:
//   interface NAME [address=A] [network_type=T] [opstate=N] [handle=40 hex digits]
//             [node=NODE] [subtype=N] [logical_id=N] [network_id=N] [network_id64=N] [port_id=N]
//             [device=D] [device_path=P]
//   cluster NAME ID                 what cu_get_cluster_info_1 (libhc_cu.so) answers
//   node NAME                       a peer node ("Korv.PeerNode"), in the order given
//   answer CALL [rc=N] [error=N] [node=NODE] [once] [text=TEXT TO THE LINE'S END]
// An interface without node= is this node's (a query without selection answers those); one with
// node= answers the selection "NodeNameList == \"NODE\"". An answer line changes a call (CALL:
// cluster_info, start_session, peer_query, interface_query, end_session): rc, when not 0, is what
// the call returns, with the text as the layer's error (cu_get_error_1); error, when not 0, is
// the error code of the only response element, with the text as its message. node= limits an
// interface_query answer to that node's query; once makes it answer one call only.
// Event datagrams (only those whose sender the kernel names as uid 0 are taken):
//   "ConfigChanged"          an adapter change (the registrations selecting "ConfigChanged")
//   "OpState NAME N"         the interface's operational state is now N (registrations with "OpState")
//   "Error CODE [TEXT]"      an event with an error code and, when given, its text (adapter changes)
//   "Fail N"                 the dispatch answers N
//
// A session starts only when the scenario file can be read; the table is read again only when the
// file's text changed, so an "OpState" event's state stays until then. The first session that dispatches
// binds the event socket (a stale one is removed first); ending that session removes it.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qm/Hivecore.h"

namespace {

struct Interface {
  std::string name;
  std::string address;
  std::string network_type;
  unsigned op_state = 1;
  unsigned char handle[QmDynamicInterface::kHandleBytes] = {};
  std::string node;
  std::string device;
  std::string device_path;
  unsigned long subtype = 0;
  unsigned long logical_id = 0xFFFFFFFFul;
  unsigned long network_id = 0;
  unsigned long long network_id64 = 0;
  unsigned long port_id = 0;
};

struct Answer {
  std::string call;
  int rc = 0;
  int error = 0;
  std::string node;
  bool once = false;
  bool used = false;
  std::string text;
};

struct Registration {
  int handle;
  std::string expression;
  mc_event_cb_t callback;
  void* argument;
};

struct Session {
  std::vector<Registration> registrations;
  int next_handle = 1;
  int socket = -1;
  std::string socket_path;
};

std::mutex table_mutex;
std::vector<Interface> interfaces;
std::vector<std::string> peer_nodes;
std::vector<Answer> answers;
std::string cluster_name, cluster_id;
bool cluster_given = false;

// The error of the last failed call, for cu_get_error_1.
int last_error_code = 0;
std::string last_error_text;

const char* scenario_path() { return std::getenv("QM_FAKE_HIVECORE"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the scenario file into the table: 0, or -1 when it cannot be read. A file whose text is
// the one last read leaves the table as it is, so the states that events changed stay.
int read_scenario() {
  const char* path = scenario_path();
  if (path == nullptr) return -1;
  std::ifstream in(path);
  if (!in) return -1;
  std::ostringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  static std::string last_text;
  static int read_once = 0;
  {
    std::lock_guard<std::mutex> guard(table_mutex);
    if (read_once && text == last_text) return 0;
    read_once = 1;
    last_text = text;
  }
  std::istringstream lines(text);
  std::vector<Interface> read;
  std::vector<std::string> nodes;
  std::vector<Answer> read_answers;
  std::string name, id;
  bool cluster = false;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind) || kind[0] == '#') continue;
    if (kind == "cluster") {
      cluster = static_cast<bool>(words >> name >> id);
      continue;
    }
    if (kind == "node") {
      std::string node;
      if (words >> node) nodes.push_back(node);
      continue;
    }
    if (kind == "answer") {
      Answer answer;
      if (!(words >> answer.call)) continue;
      std::string word;
      while (words >> word) {
        if (word == "once") answer.once = true;
        if (word.rfind("rc=", 0) == 0) answer.rc = std::atoi(word.c_str() + 3);
        if (word.rfind("error=", 0) == 0) answer.error = std::atoi(word.c_str() + 6);
        if (word.rfind("node=", 0) == 0) answer.node = word.substr(5);
        if (word.rfind("text=", 0) == 0) {
          std::string rest;
          std::getline(words, rest);
          answer.text = word.substr(5) + rest;
          break;
        }
      }
      read_answers.push_back(answer);
      continue;
    }
    if (kind != "interface") continue;
    Interface interface;
    if (!(words >> interface.name)) continue;
    std::string word;
    while (words >> word) {
      size_t equals = word.find('=');
      if (equals == std::string::npos) continue;
      std::string key = word.substr(0, equals), value = word.substr(equals + 1);
      if (key == "address") interface.address = value;
      if (key == "network_type") interface.network_type = value;
      if (key == "opstate") interface.op_state = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
      if (key == "node") interface.node = value;
      if (key == "device") interface.device = value;
      if (key == "device_path") interface.device_path = value;
      // Numbers as the layer passes them: 32 bits (a negative logical ID as its two's complement).
      if (key == "subtype") interface.subtype = std::strtoul(value.c_str(), nullptr, 10);
      if (key == "logical_id") interface.logical_id = static_cast<uint32_t>(std::strtol(value.c_str(), nullptr, 10));
      if (key == "network_id") interface.network_id = std::strtoul(value.c_str(), nullptr, 10);
      if (key == "network_id64") interface.network_id64 = std::strtoull(value.c_str(), nullptr, 10);
      if (key == "port_id") interface.port_id = std::strtoul(value.c_str(), nullptr, 10);
      if (key == "handle" && value.size() == 2 * QmDynamicInterface::kHandleBytes) {
        for (int i = 0; i < QmDynamicInterface::kHandleBytes; ++i) {
          int high = hex_value(value[2 * i]), low = hex_value(value[2 * i + 1]);
          interface.handle[i] = static_cast<unsigned char>(high < 0 || low < 0 ? 0 : high * 16 + low);
        }
      }
    }
    read.push_back(interface);
  }
  std::lock_guard<std::mutex> guard(table_mutex);
  interfaces.swap(read);
  peer_nodes.swap(nodes);
  // The answers already given once stay given for the life of the process.
  for (Answer& answer : read_answers) {
    for (const Answer& before : answers) {
      if (before.used && before.once && before.call == answer.call && before.node == answer.node) answer.used = true;
    }
  }
  answers.swap(read_answers);
  cluster_given = cluster;
  cluster_name = name;
  cluster_id = id;
  return 0;
}

// The scenario's answer for the call (for the node's interface query), or null; the caller holds
// table_mutex. A once answer is used up by this call.
const Answer* answer_for(const std::string& call, const std::string& node = "") {
  for (Answer& answer : answers) {
    if (answer.call != call || (answer.once && answer.used)) continue;
    if (!answer.node.empty() && answer.node != node) continue;
    answer.used = true;
    return &answer;
  }
  return nullptr;
}

void set_last_error(int code, const std::string& text) {
  last_error_code = code;
  last_error_text = text;
}

int bind_events(Session& session) {
  const char* path = scenario_path();
  if (path == nullptr) return -1;
  session.socket_path = std::string(path) + ".events";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (session.socket_path.size() >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, session.socket_path.c_str());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  unlink(session.socket_path.c_str());
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  session.socket = fd;
  return 0;
}

// The next datagram from root: its text, or empty with rc set when the socket fails.
std::string receive_from_root(Session& session, int& rc) {
  for (;;) {
    char text[512];
    char control[CMSG_SPACE(sizeof(ucred))];
    iovec part{text, sizeof text - 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(session.socket, &message, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      rc = errno != 0 ? errno : 1;
      return std::string();
    }
    const ucred* sender = nullptr;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
        sender = reinterpret_cast<const ucred*>(CMSG_DATA(header));
      }
    }
    if (sender == nullptr || sender->uid != 0) continue;
    text[got] = '\0';
    return std::string(text, static_cast<size_t>(got));
  }
}

mc_event_2_t* new_event(const char* name) {
  auto* event = static_cast<mc_event_2_t*>(std::calloc(1, sizeof(mc_event_2_t)));
  event->mc_event_name = strdup(name);
  return event;
}

void deliver(Session& session, const char* selecting, mc_event_2_t* (*make)(void*), void* data) {
  std::vector<Registration> chosen;
  for (const Registration& registration : session.registrations) {
    if (registration.expression.find(selecting) != std::string::npos) chosen.push_back(registration);
  }
  for (const Registration& registration : chosen) {
    registration.callback(&session, make(data), registration.argument);
  }
}

char* copy_text(const std::string& text) { return strdup(text.c_str()); }

constexpr const char* kPeerNodeClass = "Korv.PeerNode";
// Attribute types: a string, a 32-bit number, bytes, a 64-bit number (its high half in the fifth
// word).
constexpr uintptr_t kTextType = 0, kNumberType = 1, kBytesType = 2, kNumber64Type = 3;

// The node a selection "NodeNameList == \"NODE\"" names; empty for any other selection.
std::string selected_node(const char* selection) {
  if (selection == nullptr) return std::string();
  std::string text = selection;
  const std::string opening = "NodeNameList == \"";
  if (text.rfind(opening, 0) != 0 || text.size() < opening.size() + 1 || text.back() != '"') return std::string();
  return text.substr(opening.size(), text.size() - opening.size() - 1);
}

mc_attribute_t text_attribute(const char* name, const std::string& value) {
  return {name, kTextType, 0, reinterpret_cast<uintptr_t>(copy_text(value)), 0};
}

mc_attribute_t number_attribute(const char* name, unsigned long long value, uintptr_t type = kNumberType) {
  return {name, type, 0, static_cast<uintptr_t>(value & 0xFFFFFFFFull), static_cast<uintptr_t>(value >> 32)};
}

// This node's interface as the start daemon asks for it.
std::vector<mc_attribute_t> own_attributes(const Interface& interface) {
  auto* handle = static_cast<unsigned char*>(std::malloc(QmDynamicInterface::kHandleBytes));
  std::memcpy(handle, interface.handle, QmDynamicInterface::kHandleBytes);
  return {text_attribute("Name", interface.name), text_attribute("IPAddress", interface.address),
          text_attribute("NetworkType", interface.network_type), number_attribute("OpState", interface.op_state),
          {"ResourceHandle", kBytesType, 0, reinterpret_cast<uintptr_t>(handle), 0}};
}

// A node's interface with the attributes asked for, in the order asked (unknown names left out).
std::vector<mc_attribute_t> asked_attributes(const Interface& interface, const char** names, unsigned count) {
  std::vector<mc_attribute_t> attributes;
  for (unsigned i = 0; names != nullptr && i < count; ++i) {
    const std::string name = names[i] != nullptr ? names[i] : "";
    if (name == "Name") attributes.push_back(text_attribute("Name", interface.name));
    if (name == "IPAddress") attributes.push_back(text_attribute("IPAddress", interface.address));
    if (name == "DeviceName") attributes.push_back(text_attribute("DeviceName", interface.device));
    if (name == "DevicePathName") attributes.push_back(text_attribute("DevicePathName", interface.device_path));
    if (name == "DeviceSubType") attributes.push_back(number_attribute("DeviceSubType", interface.subtype));
    if (name == "LogicalID") attributes.push_back(number_attribute("LogicalID", interface.logical_id));
    if (name == "NetworkID") attributes.push_back(number_attribute("NetworkID", interface.network_id));
    if (name == "NetworkID64") {
      attributes.push_back(number_attribute("NetworkID64", interface.network_id64, kNumber64Type));
    }
    if (name == "PortID") attributes.push_back(number_attribute("PortID", interface.port_id));
  }
  return attributes;
}

// An array of n zeroed response elements; the element before the first holds n, for
// mc_free_response_1.
mc_query_rsp_t* new_responses(size_t n) {
  auto* block = static_cast<mc_query_rsp_t*>(std::calloc(n + 1, sizeof(mc_query_rsp_t)));
  block->mc_reserved1 = n;
  return block + 1;
}

}  // namespace

extern "C" {

int mc_start_session_2(void*, void*, int, mc_sess_hndl_t* session) {
  if (session == nullptr || read_scenario() != 0) return 1;
  std::lock_guard<std::mutex> guard(table_mutex);
  if (const Answer* answer = answer_for("start_session"); answer != nullptr && answer->rc != 0) {
    set_last_error(answer->rc, answer->text);
    return answer->rc;
  }
  *session = new Session;
  return 0;
}

int mc_query_p_select_bp_1(mc_sess_hndl_t, mc_query_rsp_t** responses, unsigned* count, const char* resource_class,
                           const char* selection, const char** names, unsigned name_count) {
  if (responses == nullptr || count == nullptr) return 1;
  *responses = nullptr;
  *count = 0;
  if (resource_class == nullptr) return 0;
  const bool peers = std::strcmp(resource_class, kPeerNodeClass) == 0;
  if (!peers && std::strcmp(resource_class, Hivecore::kNetworkInterfaceClass) != 0) return 0;
  const std::string node = selected_node(selection);
  std::lock_guard<std::mutex> guard(table_mutex);
  if (const Answer* answer = answer_for(peers ? "peer_query" : "interface_query", node)) {
    if (answer->rc != 0) {
      set_last_error(answer->rc, answer->text);
      return answer->rc;
    }
    if (answer->error != 0) {
      mc_query_rsp_t* made = new_responses(1);
      made[0].mc_error = answer->error;
      made[0].mc_error_message = copy_text(answer->text);
      *responses = made;
      *count = 1;
      return 0;
    }
  }
  std::vector<std::vector<mc_attribute_t>> elements;
  if (peers) {
    for (const std::string& peer : peer_nodes) elements.push_back({text_attribute("Name", peer)});
  } else {
    for (const Interface& interface : interfaces) {
      if (interface.node != node) continue;
      elements.push_back(node.empty() ? own_attributes(interface) : asked_attributes(interface, names, name_count));
    }
  }
  if (elements.empty()) return 0;
  mc_query_rsp_t* made = new_responses(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    auto* attributes = static_cast<mc_attribute_t*>(std::calloc(elements[i].size() + 1, sizeof(mc_attribute_t)));
    std::copy(elements[i].begin(), elements[i].end(), attributes);
    made[i].mc_attrs = attributes;
    made[i].mc_attr_count = elements[i].size();
  }
  *responses = made;
  *count = static_cast<unsigned>(elements.size());
  return 0;
}

void mc_free_response_1(mc_query_rsp_t* responses) {
  if (responses == nullptr) return;
  mc_query_rsp_t* block = responses - 1;
  for (uintptr_t i = 0; i < block->mc_reserved1; ++i) {
    for (uintptr_t a = 0; a < responses[i].mc_attr_count; ++a) {
      const mc_attribute_t& attribute = responses[i].mc_attrs[a];
      if (attribute.mc_at_dtype == kTextType || attribute.mc_at_dtype == kBytesType) {
        std::free(reinterpret_cast<void*>(attribute.mc_at_value));
      }
    }
    std::free(responses[i].mc_attrs);
    std::free(const_cast<char*>(responses[i].mc_error_message));
  }
  std::free(block);
}

int mc_end_session_1(mc_sess_hndl_t handle) {
  auto* session = static_cast<Session*>(handle);
  if (session == nullptr) return 1;
  {
    std::lock_guard<std::mutex> guard(table_mutex);
    if (const Answer* answer = answer_for("end_session"); answer != nullptr && answer->rc != 0) {
      set_last_error(answer->rc, answer->text);
      delete session;
      return answer->rc;
    }
  }
  if (session->socket >= 0) {
    close(session->socket);
    unlink(session->socket_path.c_str());
  }
  delete session;
  return 0;
}

int mc_reg_event_select_bp_1(mc_sess_hndl_t handle, const char* resource_class, const char* expression,
                             mc_event_cb_t callback, void* argument, int* registered) {
  auto* session = static_cast<Session*>(handle);
  if (session == nullptr || resource_class == nullptr || expression == nullptr || callback == nullptr ||
      registered == nullptr) {
    return 1;
  }
  *registered = session->next_handle++;
  session->registrations.push_back({*registered, expression, callback, argument});
  return 0;
}

int mc_dispatch_1(mc_sess_hndl_t handle) {
  auto* session = static_cast<Session*>(handle);
  if (session == nullptr) return EINVAL;
  if (session->socket < 0 && bind_events(*session) != 0) return errno != 0 ? errno : 1;
  int rc = 0;
  std::string text = receive_from_root(*session, rc);
  if (rc != 0) return rc;
  std::istringstream words(text);
  std::string kind;
  words >> kind;
  if (kind == "ConfigChanged") {
    deliver(*session, "ConfigChanged", [](void*) { return new_event("ConfigChanged"); }, nullptr);
  } else if (kind == "OpState") {
    std::string name;
    unsigned state = 0;
    words >> name >> state;
    Interface changed;
    int found = 0;
    {
      std::lock_guard<std::mutex> guard(table_mutex);
      for (Interface& interface : interfaces) {
        if (interface.name != name) continue;
        interface.op_state = state;
        changed = interface;
        found = 1;
      }
    }
    if (found) {
      deliver(*session, "OpState",
              [](void* data) {
                auto* interface = static_cast<Interface*>(data);
                mc_event_2_t* event = new_event("OpState");
                event->mc_op_state = interface->op_state;
                std::memcpy(event->mc_rsrc_hndl, interface->handle, QmDynamicInterface::kHandleBytes);
                return event;
              },
              &changed);
    }
  } else if (kind == "Error") {
    struct ErrorText {
      unsigned code = 0;
      std::string text;
    } error;
    words >> error.code;
    std::getline(words >> std::ws, error.text);
    deliver(*session, "ConfigChanged",
            [](void* data) {
              auto* given = static_cast<ErrorText*>(data);
              mc_event_2_t* event = new_event("ConfigChanged");
              event->mc_error = given->code;
              event->mc_error_message = given->text.empty() ? nullptr : strdup(given->text.c_str());
              return event;
            },
            &error);
  } else if (kind == "Fail") {
    int answer = 0;
    words >> answer;
    return answer != 0 ? answer : 1;
  }
  return 0;
}

int mc_unreg_event_bp_1(mc_sess_hndl_t handle, int registered) {
  auto* session = static_cast<Session*>(handle);
  if (session == nullptr) return 1;
  for (size_t i = 0; i < session->registrations.size(); ++i) {
    if (session->registrations[i].handle != registered) continue;
    session->registrations.erase(session->registrations.begin() + static_cast<long>(i));
    return 0;
  }
  return 1;
}

void mc_free_event_1(mc_event_2_t* event) {
  if (event == nullptr) return;
  std::free(const_cast<char*>(event->mc_error_message));
  std::free(const_cast<char*>(event->mc_event_name));
  std::free(event);
}

// For libhc_cu.so, which shares this library's scenario: the cluster's name and ID, 0; else 1
// with the code cu_get_cluster_info_1 answers in rc. And the error of the last failed call.
int hcfake_cluster(std::string* name, std::string* id, int* rc) {
  int read = read_scenario();
  std::lock_guard<std::mutex> guard(table_mutex);
  *rc = 0;
  if (read != 0) {
    *rc = 1;
    set_last_error(1, "the scenario file cannot be read");
    return 1;
  }
  if (const Answer* answer = answer_for("cluster_info"); answer != nullptr && answer->rc != 0) {
    *rc = answer->rc;
    set_last_error(answer->rc, answer->text);
    return 1;
  }
  if (!cluster_given) {
    *rc = 1;
    set_last_error(1, "the scenario names no cluster");
    return 1;
  }
  *name = cluster_name;
  *id = cluster_id;
  return 0;
}

void hcfake_last_error(int* code, std::string* text) {
  std::lock_guard<std::mutex> guard(table_mutex);
  *code = last_error_code;
  *text = last_error_text;
}

}  // extern "C"
