// libhc_mc.so, the stand-in of the cluster-technology layer's client library (qm/Hivecore.h):
// this node's network interfaces come from the scenario file that QM_FAKE_HIVECORE names, and its
// events from datagrams on the Unix socket "<scenario file>.events", which qmhcctl sends.
//
// Scenario file: one line per interface, blank lines and lines from "#" ignored:
//   interface NAME [address=A] [network_type=T] [opstate=N] [handle=40 hex digits]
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
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind) || kind[0] == '#' || kind != "interface") continue;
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
  return 0;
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

}  // namespace

extern "C" {

int mc_start_session_2(void*, void*, int, mc_sess_hndl_t* session) {
  if (session == nullptr || read_scenario() != 0) return 1;
  *session = new Session;
  return 0;
}

int mc_query_p_select_bp_1(mc_sess_hndl_t, mc_query_rsp_t** responses, unsigned* count, const char* resource_class,
                           const char*, const char**, unsigned) {
  if (responses == nullptr || count == nullptr) return 1;
  *responses = nullptr;
  *count = 0;
  if (resource_class == nullptr || std::strcmp(resource_class, Hivecore::kNetworkInterfaceClass) != 0) return 0;
  std::lock_guard<std::mutex> guard(table_mutex);
  if (interfaces.empty()) return 0;
  // One element more than answered, left empty, ends the array for mc_free_response_1.
  auto* made = static_cast<mc_query_rsp_t*>(std::calloc(interfaces.size() + 1, sizeof(mc_query_rsp_t)));
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const Interface& interface = interfaces[i];
    auto* attributes = static_cast<mc_attribute_t*>(std::calloc(5, sizeof(mc_attribute_t)));
    attributes[0] = {"Name", 0, 0, reinterpret_cast<uintptr_t>(copy_text(interface.name)), 0};
    attributes[1] = {"IPAddress", 0, 0, reinterpret_cast<uintptr_t>(copy_text(interface.address)), 0};
    attributes[2] = {"NetworkType", 0, 0, reinterpret_cast<uintptr_t>(copy_text(interface.network_type)), 0};
    attributes[3] = {"OpState", 1, 0, interface.op_state, 0};
    auto* handle = static_cast<unsigned char*>(std::malloc(QmDynamicInterface::kHandleBytes));
    std::memcpy(handle, interface.handle, QmDynamicInterface::kHandleBytes);
    attributes[4] = {"ResourceHandle", 2, 0, reinterpret_cast<uintptr_t>(handle), 0};
    made[i].mc_attrs = attributes;
    made[i].mc_attr_count = 5;
  }
  *responses = made;
  *count = static_cast<unsigned>(interfaces.size());
  return 0;
}

void mc_free_response_1(mc_query_rsp_t* responses) {
  if (responses == nullptr) return;
  for (size_t i = 0; responses[i].mc_attrs != nullptr; ++i) {
    for (uintptr_t a = 0; a < responses[i].mc_attr_count; ++a) {
      if (responses[i].mc_attrs[a].mc_at_dtype != 1) std::free(reinterpret_cast<void*>(responses[i].mc_attrs[a].mc_at_value));
    }
    std::free(responses[i].mc_attrs);
  }
  std::free(responses);
}

int mc_end_session_1(mc_sess_hndl_t handle) {
  auto* session = static_cast<Session*>(handle);
  if (session == nullptr) return 1;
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

}  // extern "C"
