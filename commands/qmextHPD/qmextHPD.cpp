// qmextHPD: prints, for the administration file, the machine and adapter stanzas of the machines
// of the active peer domain of the cluster-technology layer (or of this machine alone on an
// Independent Workstation), from the layer's two client libraries, loaded at run time from the
// directory HIVECORE_LIB_DIR ("/usr/sbin/hivecore/lib" when no configuration can be read).
//
//   qmextHPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]
//
// Unlike the other tools it opens the catalogue itself (set 40) and prints with fprintf: the
// usage of -? and -H, the version line and the stanzas on standard output, every other message
// on standard error. Exit status: the last code set (0 none): 1 a bad option or a failed end of
// the session, 5 or 6 a machine's interface query failed, 10 an Independent Workstation, 16 to
// 19 no cluster information, session or peer nodes, 20 a library missing, 21 a symbol missing.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <getopt.h>
#include <netdb.h>
#include <nl_types.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Hivecore.h"
#include "qm/HivecoreUtilities.h"
#include "qm/Printer.h"
#include "qm/Version.h"

namespace {

// Names the program in its messages and when it asks for the configuration.
const char kProgram[] = "qmextHPD";
constexpr int kSet = 40;
constexpr int kPeerDomainScope = 256;
// The scope passed when the session starts: this one on an Independent Workstation,
// kPeerDomainScope otherwise.
constexpr int kLocalScope = 1;
// An interface query whose first response carries this code is sent once more with the shorter
// attribute list.
constexpr int kOldLayerError = 196645;

// The numbered arguments let a translated message use them in another order. This text and the
// other built-in ones serve when the catalogue has no entry.
const char kUsage[] = "%1$s: Usage: qmextHPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]\n";
const char kHelp[] =
    "%1$s: Usage: qmextHPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]\n"
    "  -H : display long help information.\n"
    "  -? : display usage.\n"
    "  -v : display version number.\n"
    "  -m : generate only machine stanzas.\n"
    "  -a : the adapter name to use for the machine stanza\n"
    "This command extracts information for the machine and adapter stanzas from the\n"
    "currently active Hivecore Peer Domain.\n";

// The first members, up to port_id, are filled from the query by store_attribute(); those from
// stanza_name on are worked out by derive_adapter(). A derived text left empty means that its line
// is not printed. Each adapter owns the next one.
struct myAdapter {
  std::string name;
  std::string ip_address;
  std::string device_name;
  std::string device_path_name;
  int device_subtype = 0;
  // -1 stands for a value that was not reported, because 0 is a valid id and gets printed.
  int logical_id = -1;
  unsigned network_id = 0;
  unsigned long long network_id64 = 0;
  unsigned port_id = 0;
  std::string stanza_name;
  std::string adapter_name;
  std::string network_type;
  std::string interface_address;
  std::string interface_name;
  std::string logical_id_text;
  std::string adapter_type;
  std::string css_type;
  std::string device_driver_name;
  std::string network_id_text;
  std::string port_number;
  std::unique_ptr<myAdapter> next;
};

// The name is the one the interfaces are selected by and stays fixed. The stanza_name begins as a
// copy of it and may become an adapter's interface name under -a. The multilink members gather
// data from several adapters, so they are complete only when all of them have been derived.
struct myMachine {
  std::string name;
  std::string stanza_name;
  std::string adapter_stanzas;
  std::string alias;
  std::string multilink_address;
  std::string multilink_list;
  std::unique_ptr<myMachine> next;
  std::unique_ptr<myAdapter> adapters;
  int adapter_matched = 0;
};

// The two libraries' entry points, in the order they are looked up.
struct Layer {
  // Null only until load_layer() has run: a symbol that cannot be found ends the program, so later
  // code calls these without testing them.
  int (*start_session)(void*, void*, int, mc_sess_hndl_t*) = nullptr;
  int (*query)(mc_sess_hndl_t, mc_query_rsp_t**, unsigned*, const char*, const char*, const char**, unsigned) = nullptr;
  void (*free_response)(mc_query_rsp_t*) = nullptr;
  int (*end_session)(mc_sess_hndl_t) = nullptr;
  int (*get_cluster_info)(cu_cluster_info_t*) = nullptr;
  int (*get_error)(cu_error_t**) = nullptr;
  void (*rel_error)(cu_error_t*) = nullptr;
  int (*get_errmsg)(cu_error_t*, char**) = nullptr;
  void (*rel_errmsg)(char*) = nullptr;
};

// The value catopen() gives on failure. With it, catgets() hands back the fallback text, so
// messages work without a catalogue.
nl_catd catalogue = reinterpret_cast<nl_catd>(-1);
const char* program_name = kProgram;
// The last code set wins: a failed interface query puts 5 or 6 over the 10 of a workstation, while
// a failed end of the session sets 1 only when nothing else was set.
int exit_code = 0;

// The result is used as a printf format, so the fallback and the catalogue entry must take the
// same arguments by number.
const char* text(int number, const char* fallback) { return catgets(catalogue, kSet, number, fallback); }

// Searching backwards from position 0 can match only at the start, so the rest of the value is not
// scanned.
bool begins_with(const std::string& value, const char* prefix) { return value.rfind(prefix, 0) == 0; }

// A string of the layer, at most limit bytes of it (it need not end within them).
std::string layer_text(const char* value, size_t limit = 4096) {
  // A null pointer becomes an empty string, which line() later leaves out of the output.
  if (value == nullptr) return std::string();
  return std::string(value, strnlen(value, limit));
}

// The directory of the layer's libraries: HIVECORE_LIB_DIR of the configuration, else the default.
// The reader's own log line for a configuration it cannot read goes to a printer that prints
// nothing: the tool's messages are its own.
std::string library_directory() {
  std::string directory = "/usr/sbin/hivecore/lib";
  auto* silent = new Printer(nullptr, 0);
  // This reference keeps the printer alive until the end of the function. It is given back only
  // after the default printer has been reset, so the default does not point at an object already
  // released.
  silent->get_ref();
  Printer::setDefPrinter(silent);
  // Both conditions count: the cluster object is read only when the configuration was read without
  // error and has left one behind.
  if (config(kProgram, 0) == 0 && QmConfig::this_cluster != nullptr) {
    directory = QmConfig::this_cluster->hivecore_lib_dir().chars();
  }
  Printer::setDefPrinter(nullptr);
  silent->rel_ref();
  return directory;
}

// The function type is deduced from the Layer member passed in, so the address is cast to just the
// signature it will be called with.
template <class Function>
void look_up(void* library, const std::string& path, const char* symbol, Function& function) {
  // Clears an older error, so that the text read after a failed dlsym() belongs to this lookup.
  dlerror();
  function = reinterpret_cast<Function>(dlsym(library, symbol));
  if (function != nullptr) return;
  const char* why = dlerror();
  fprintf(stderr,
          text(17, "%1$s: 4071-691 Unable to obtain address of \"%2$s\" symbol in Hivecore library %3$s: %4$s.\n"),
          program_name, symbol, path.c_str(), why != nullptr ? why : "undefined symbol");
  exit(21);
}

void* open_library(const std::string& path) {
  // With lazy binding, the library's own unresolved functions do not fail the load. The handle is
  // never closed, because the addresses kept in Layer are used until the program ends.
  void* library = dlopen(path.c_str(), RTLD_LAZY);
  if (library != nullptr) return library;
  const char* why = dlerror();
  fprintf(stderr,
          text(16, "%1$s: 4071-690 Unable to open the file %2$s for processing: %3$s. Verify that Hivecore is "
                   "installed.\n"),
          program_name, path.c_str(), why != nullptr ? why : "");
  exit(20);
}

Layer load_layer() {
  const std::string directory = library_directory();
  const std::string mc_path = directory + "/libhc_mc.so", cu_path = directory + "/libhc_cu.so";
  Layer layer;
  // Both libraries are opened before the first symbol is looked up, so a missing library (exit 20)
  // is reported ahead of a missing symbol (exit 21).
  void* mc = open_library(mc_path);
  void* cu = open_library(cu_path);
  look_up(mc, mc_path, "mc_start_session_2", layer.start_session);
  look_up(mc, mc_path, "mc_query_p_select_bp_1", layer.query);
  look_up(mc, mc_path, "mc_free_response_1", layer.free_response);
  look_up(mc, mc_path, "mc_end_session_1", layer.end_session);
  look_up(cu, cu_path, "cu_get_cluster_info_1", layer.get_cluster_info);
  look_up(cu, cu_path, "cu_get_error_1", layer.get_error);
  look_up(cu, cu_path, "cu_rel_error_1", layer.rel_error);
  look_up(cu, cu_path, "cu_get_errmsg_1", layer.get_errmsg);
  look_up(cu, cu_path, "cu_rel_errmsg_1", layer.rel_errmsg);
  return layer;
}

// The layer's text for its last failed call.
std::string last_error(const Layer& layer) {
  cu_error_t* error = nullptr;
  std::string message;
  // Callers ask right after the failed call, as another call into the layer could replace its last
  // error. If there is none, the message stays empty and is printed so.
  if (layer.get_error(&error) != 0 || error == nullptr) return message;
  char* got = nullptr;
  if (layer.get_errmsg(error, &got) == 0 && got != nullptr) {
    // Copied before the release, since the text belongs to the layer.
    message = layer_text(got);
    layer.rel_errmsg(got);
  }
  layer.rel_error(error);
  return message;
}

// The text of an element's message.
std::string element_message(const mc_query_rsp_t& element) { return layer_text(element.mc_error_message); }

// An attribute's name compared by length and text.
bool named(const mc_attribute_t& attribute, const char* name) {
  if (attribute.mc_at_name == nullptr) return false;
  size_t length = std::strlen(name);
  // Looking one byte past the wanted length is what tells a longer name apart: for "NetworkID" (9)
  // the attribute "NetworkID64" measures 10 and is refused. The bound also avoids reading far into
  // a name that does not end.
  return strnlen(attribute.mc_at_name, length + 1) == length && std::memcmp(attribute.mc_at_name, name, length) == 0;
}

// For a text attribute the value word holds a pointer. Calling this for a numeric attribute would
// follow a number as an address, so the name must be checked first.
std::string text_value(const mc_attribute_t& attribute) {
  return layer_text(reinterpret_cast<const char*>(attribute.mc_at_value));
}
// Keeps the lower 32 bits; the upper half of a 64-bit value comes in a separate member.
uint32_t low_word(const mc_attribute_t& attribute) { return static_cast<uint32_t>(attribute.mc_at_value); }

// The names are compared whole, so at most one of these tests holds for an attribute. One that is
// missing from the response leaves the member's default, which later code reads as not reported.
void store_attribute(myAdapter& adapter, const mc_attribute_t& attribute) {
  if (named(attribute, "IPAddress")) adapter.ip_address = text_value(attribute);
  if (named(attribute, "Name")) adapter.name = text_value(attribute);
  if (named(attribute, "DeviceName")) adapter.device_name = text_value(attribute);
  if (named(attribute, "DevicePathName")) adapter.device_path_name = text_value(attribute);
  if (named(attribute, "DeviceSubType")) adapter.device_subtype = static_cast<int>(low_word(attribute));
  if (named(attribute, "LogicalID")) adapter.logical_id = static_cast<int>(low_word(attribute));
  if (named(attribute, "NetworkID")) adapter.network_id = low_word(attribute);
  if (named(attribute, "NetworkID64")) {
    // The upper word is masked to 32 bits before the shift, so stray higher bits are dropped. A
    // high word of 1 and a low word of 5 give 4294967301.
    adapter.network_id64 = (static_cast<unsigned long long>(attribute.mc_at_value_high & 0xFFFFFFFFu) << 32) |
                           low_word(attribute);
  }
  if (named(attribute, "PortID")) adapter.port_id = low_word(attribute);
}

// The peer nodes as machines; false (the code set, the message printed) when the query failed.
bool query_machines(const Layer& layer, mc_sess_hndl_t session, std::unique_ptr<myMachine>& machines) {
  static const char* names[] = {"Name"};
  mc_query_rsp_t* responses = nullptr;
  unsigned count = 0;
  int rc = layer.query(session, &responses, &count, "Korv.PeerNode", nullptr, names, 1);
  // Without an array the count is forced to 0, which keeps responses[0] and the loop below from
  // touching a null pointer.
  if (responses == nullptr) count = 0;
  if (rc != 0) {
    fprintf(stderr,
            text(6, "%1$s: 4071-680 Unable to query the active cluster for Korv.PeerNode data. mc_query_p_select_bp "
                    "returned error code = %2$d and error message:\n%3$s\n"),
            program_name, rc, last_error(layer).c_str());
    exit_code = 18;
    return false;
  }
  // The call can succeed and still deliver an error inside the data; it is looked for in the first
  // response.
  if (count > 0 && responses[0].mc_error != 0) {
    fprintf(stderr,
            text(7, "%1$s: 4071-681 Unable to query the active cluster for Korv.PeerNode data. mc_query_p_select_bp "
                    "returned successfully but retrieved data contains error code = %2$d and error message:\n%3$s\n"),
            program_name, static_cast<int>(responses[0].mc_error), element_message(responses[0]).c_str());
    // Released only after the message was printed, since its text comes from the response.
    layer.free_response(responses);
    exit_code = 19;
    return false;
  }
  // Points at the link to fill next, so machines are appended in the order of the responses
  // without walking the list.
  std::unique_ptr<myMachine>* tail = &machines;
  for (unsigned i = 0; i < count; ++i) {
    auto machine = std::make_unique<myMachine>();
    for (uintptr_t a = 0; responses[i].mc_attrs != nullptr && a < responses[i].mc_attr_count; ++a) {
      if (named(responses[i].mc_attrs[a], "Name")) machine->name = text_value(responses[i].mc_attrs[a]);
    }
    *tail = std::move(machine);
    tail = &(*tail)->next;
  }
  // Names have been copied into the machines by now, so nothing refers to the responses any more.
  if (responses != nullptr) layer.free_response(responses);
  return true;
}

// The machine's interfaces as its adapters (the code set and the message printed on failure).
void query_adapters(const Layer& layer, mc_sess_hndl_t session, myMachine& machine) {
  static const char* nine[] = {"IPAddress", "Name",      "DeviceName",  "DevicePathName", "DeviceSubType",
                               "LogicalID", "NetworkID", "NetworkID64", "PortID"};
  static const char* six[] = {"IPAddress", "Name", "DeviceName", "DeviceSubType", "LogicalID", "NetworkID"};
  // For a machine named n1 this selects NodeNameList == "n1".
  const std::string selection = "NodeNameList == \"" + machine.name + "\"";
  mc_query_rsp_t* responses = nullptr;
  unsigned count = 0;
  bool repeated = false;
  // At most two rounds. The first asks for nine attributes; if its first response carries
  // kOldLayerError, the responses are released and the second asks for six, leaving out
  // DevicePathName, NetworkID64 and PortID, whose members then keep their defaults. A second error
  // of the same kind falls through to the message below.
  for (;;) {
    responses = nullptr;
    count = 0;
    int rc = repeated ? layer.query(session, &responses, &count, "Korv.NetworkInterface", selection.c_str(), six, 6)
                      : layer.query(session, &responses, &count, "Korv.NetworkInterface", selection.c_str(), nine, 9);
    if (responses == nullptr) count = 0;
    if (rc != 0) {
      fprintf(stderr,
              text(8, "%1$s: 4071-682 Unable to query OSI \"%2$s\" for Korv.NetworkInterface data. "
                      "mc_query_p_select_bp returned error code = %3$d and error message:\n%4$s\n"),
              program_name, machine.name.c_str(), rc, last_error(layer).c_str());
      // The machine is left without adapters, and main() goes on to the next one, so its machine
      // stanza is still printed.
      exit_code = 5;
      return;
    }
    if (repeated || count == 0 || responses[0].mc_error != kOldLayerError) break;
    layer.free_response(responses);
    repeated = true;
  }
  if (count > 0 && responses[0].mc_error != 0) {
    fprintf(stderr,
            text(9, "%1$s: 4071-683 Unable to query OSI \"%2$s\" for Korv.NetworkInterface data. mc_query_p_select_bp "
                    "returned successfully but retrieved data contains error code = %3$d and error message:\n%4$s\n"),
            program_name, machine.name.c_str(), static_cast<int>(responses[0].mc_error),
            element_message(responses[0]).c_str());
    layer.free_response(responses);
    exit_code = 6;
    return;
  }
  std::unique_ptr<myAdapter>* tail = &machine.adapters;
  for (unsigned i = 0; i < count; ++i) {
    auto adapter = std::make_unique<myAdapter>();
    for (uintptr_t a = 0; responses[i].mc_attrs != nullptr && a < responses[i].mc_attr_count; ++a) {
      store_attribute(*adapter, responses[i].mc_attrs[a]);
    }
    *tail = std::move(adapter);
    tail = &(*tail)->next;
  }
  if (responses != nullptr) layer.free_response(responses);
}

void join(std::string& list, const std::string& word, const char* separator) {
  // The separator goes only between words: "sn0" and then "sn1" give "sn0,sn1", with nothing at
  // either end.
  if (!list.empty()) list += separator;
  list += word;
}

// The host name of the IPv4 address, else the address after 4071-685.
std::string name_of_address(const std::string& address, const myMachine& machine) {
  // inet_addr() gives the address in network byte order, which is what gethostbyaddr() expects, so
  // it is passed on unswapped.
  in_addr_t value = inet_addr(address.c_str());
  if (hostent* host = gethostbyaddr(&value, sizeof value, AF_INET); host != nullptr && host->h_name != nullptr) {
    return layer_text(host->h_name, NI_MAXHOST);
  }
  fprintf(stderr,
          text(11, "%1$s: 4071-685 Unable to convert interface address \"%2$s\" to name in OSI \"%3$s\". Using "
                   "unconverted interface address as the name.\n"),
          program_name, address.c_str(), machine.name.c_str());
  // Using the address as the name keeps the stanza; the message is a warning and leaves the exit
  // code alone.
  return address;
}

void derive_adapter(myMachine& machine, myAdapter& adapter, const char* wanted_adapter) {
  adapter.interface_address = adapter.ip_address;
  adapter.interface_name = name_of_address(adapter.ip_address, machine);
  adapter.stanza_name = adapter.interface_name;
  adapter.adapter_name = adapter.name;
  // The whole name must match. If several adapters of a machine match, the last one names the
  // machine stanza.
  if (wanted_adapter != nullptr && adapter.adapter_name == wanted_adapter) {
    machine.stanza_name = adapter.interface_name;
    machine.adapter_matched = 1;
  }
  const int subtype = adapter.device_subtype;
  // These three subtypes get a port number, and their logical id is cut to 16 bits.
  const bool torus_like = subtype == 9314 || subtype == 9315 || subtype == 32;
  // A known subtype decides the network type, whatever the adapter is called. The name's prefix is
  // consulted only for the subtypes not listed, so an "en" adapter of subtype 32 is InfiniBand.
  switch (subtype) {
    case 1: adapter.network_type = "ethernet"; break;
    case 32: adapter.network_type = adapter.adapter_type = "InfiniBand"; break;
    case 774: adapter.network_type = "fddi"; break;
    case 800: adapter.network_type = "token_ring"; break;
    case 9314: adapter.network_type = adapter.adapter_type = "KMUX"; break;
    case 9315: adapter.network_type = adapter.adapter_type = "HPCEthernet"; break;
    case 9696:
    case 9697:
    case 9698:
    case 9699:
      adapter.network_type = adapter.adapter_type = "Switch_Network_Interface_For_VZT";
      // Collected for the whole machine and printed with its multilink adapter, which may come
      // earlier or later in the list.
      join(machine.multilink_list, adapter.name, ",");
      break;
    default:
      if (begins_with(adapter.name, "css") || begins_with(adapter.name, "sn")) {
        adapter.network_type = "switch";
      } else if (begins_with(adapter.name, "ml")) {
        adapter.network_type = "multilink";
        // With several "ml" adapters the last address stays. The "sn" adapters print it as theirs.
        machine.multilink_address = adapter.interface_address;
      } else if (begins_with(adapter.name, "en")) {
        adapter.network_type = "ethernet";
      } else {
        adapter.network_type = "unknown";
      }
      if (adapter.network_type == "switch") join(machine.multilink_list, adapter.name, ",");
  }
  if (adapter.logical_id != -1) {
    // A logical id of 65541 becomes 5 for subtype 32, since 65541 & 0xFFFF is 5, and stays 65541
    // for an ethernet adapter.
    adapter.logical_id_text = std::to_string(torus_like ? adapter.logical_id & 0xFFFF : adapter.logical_id);
  }
  if (begins_with(adapter.name, "css")) {
    adapter.css_type = "unknown_css_type";
    fprintf(stderr,
            text(13, "%1$s: 4071-687 Unable to process adapters of type \"%2$s\". The adapter stanza for adapter "
                     "\"%3$s\" in OSI \"%4$s\" will be generated with css_type=%5$s.\n"),
            program_name, "CSS", adapter.name.c_str(), machine.stanza_name.c_str(), "unknown_css_type");
  }
  // Two subtypes are known by their device path, the others by the device name. The warning that
  // follows tests this choice and not the raw DeviceName.
  adapter.device_driver_name = subtype == 9314 || subtype == 9315 ? adapter.device_path_name : adapter.device_name;
  if (adapter.device_driver_name.empty() && begins_with(adapter.name, "sn")) {
    fprintf(stderr,
            text(15, "%1$s: 4071-689 The DeviceName is missing from the returned QRT data from the "
                     "Korv.NetworkInterface for adapter \"%2$s\" with address \"%3$s\" for the OSI (machine) "
                     "\"%4$s\". This may cause errors when attempting to use the adapter or load the switch table.\n"),
            program_name, adapter.interface_name.c_str(), adapter.interface_address.c_str(), machine.name.c_str());
  }
  // The 64-bit id goes first when both are there. Zero in both counts as not reported and leaves
  // the text empty, so no network_id line is printed.
  if (adapter.network_id64 != 0) {
    adapter.network_id_text = std::to_string(adapter.network_id64);
  } else if (adapter.network_id != 0) {
    adapter.network_id_text = std::to_string(adapter.network_id);
  }
  // Made without a test for 0, so a port 0 is printed for these subtypes.
  if (torus_like) adapter.port_number = std::to_string(adapter.port_id);
}

void derive(myMachine* machines, const char* wanted_adapter) {
  for (myMachine* machine = machines; machine != nullptr; machine = machine->next.get()) {
    // Must come before the adapters are derived, because a match with -a overwrites it.
    machine->stanza_name = machine->name;
    for (myAdapter* adapter = machine->adapters.get(); adapter != nullptr; adapter = adapter->next.get()) {
      derive_adapter(*machine, *adapter, wanted_adapter);
    }
    // A second pass, because the aliases are compared with the stanza name, and that is settled
    // only after the last adapter has been derived.
    for (myAdapter* adapter = machine->adapters.get(); adapter != nullptr; adapter = adapter->next.get()) {
      join(machine->adapter_stanzas, adapter->stanza_name, " ");
      // The machine's own name is no alias of itself. With interfaces n1 and n1-ib, a machine n1
      // gets the alias n1-ib; if -a picked the second one, the stanza is n1-ib and the alias n1.
      if (adapter->interface_name != machine->stanza_name && !begins_with(adapter->name, "sn")) {
        join(machine->alias, adapter->interface_name, " ");
      }
    }
  }
}

// The format must hold exactly one %s. Skipping empty values is how an attribute that was not
// reported stays out of the stanza.
void line(const char* format, const std::string& value) {
  if (!value.empty()) printf(format, value.c_str());
}

void print_adapter(const myMachine& machine, const myAdapter& adapter) {
  printf("\n%s: type = adapter\n", adapter.stanza_name.c_str());
  line("\tadapter_name = %s\n", adapter.adapter_name);
  line("\tnetwork_type = %s\n", adapter.network_type);
  line("\tinterface_address = %s\n", adapter.interface_address);
  line("\tinterface_name = %s\n", adapter.interface_name);
  if (begins_with(adapter.name, "sn")) line("\tmultilink_address = %s\n", machine.multilink_address);
  // The list goes to the multilink adapter alone, and only when the machine has a multilink
  // address.
  if (!machine.multilink_address.empty() && adapter.network_type == "multilink") {
    line("\tmultilink_list = %s\n", machine.multilink_list);
  }
  line("\tlogical_id = %s\n", adapter.logical_id_text);
  line("\tadapter_type = %s\n", adapter.adapter_type);
  line("\tcss_type = %s\n", adapter.css_type);
  line("\tdevice_driver_name = %s\n", adapter.device_driver_name);
  line("\tnetwork_id = %s\n", adapter.network_id_text);
  line("\tport_number = %s\n", adapter.port_number);
}

void print_stanzas(const myMachine* machines, const cu_cluster_info_t& info, const char* run_time, bool machines_only,
                   const char* wanted_adapter) {
  // No newline at the end of the format: run_time comes from ctime() and brings its own.
  printf("\n#%s: Cluster = \"%s\" ID = \"%s\" on %s", program_name,
         layer_text(info.cu_cluster_name, kClusterInfoTextBytes).c_str(),
         layer_text(info.cu_cluster_id, kClusterInfoTextBytes).c_str(), run_time);
  for (const myMachine* machine = machines; machine != nullptr; machine = machine->next.get()) {
    line("\n%s: type = machine\n", machine->stanza_name);
    if (wanted_adapter != nullptr && !machine->adapter_matched) {
      // Standard output is buffered and standard error is not, so the flush keeps the message
      // after this machine's heading when both go to the same place.
      fflush(stdout);
      fprintf(stderr,
              text(14, "%1$s: 4071-688 The \"-a\" parameter was specified but no adapters of type \"%2$s\" could be "
                       "found for the OSI (machine) \"%3$s\". The Korv.PeerNode name is used for this machine stanza "
                       "name.\n"),
              program_name, wanted_adapter, machine->stanza_name.c_str());
    }
    if (!machines_only) line("\tadapter_stanzas = %s\n", machine->adapter_stanzas);
    line("\talias = %s\n", machine->alias);
    // With -m the adapters were still queried and derived, since the alias line and the -a name
    // come from them; only their stanzas and the adapter_stanzas line are left out.
    if (machines_only) continue;
    for (const myAdapter* adapter = machine->adapters.get(); adapter != nullptr; adapter = adapter->next.get()) {
      print_adapter(*machine, *adapter);
    }
  }
}

[[noreturn]] void usage_to(FILE* stream, int status) {
  fprintf(stream, text(1, kUsage), program_name);
  exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  const time_t now = time(nullptr);
  // Copied at once, because ctime() returns a static buffer that a later call may overwrite.
  const std::string run_time = ctime(&now);
  char host[257] = {0};
  // One byte less than the array, so the last zero stays in place and a cut-off name still ends.
  gethostname(host, sizeof host - 1);
  // Must come before catopen(), which with NL_CAT_LOCALE picks the catalogue's language from the
  // locale set here.
  setlocale(LC_ALL, "");
  catalogue = catopen("qmill.cat", NL_CAT_LOCALE);

  // A look ahead of getopt(), so that -? wins wherever it stands: "-x -?" prints the usage on
  // standard output with status 0 instead of failing on -x. Only the first two characters are
  // compared.
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && strncmp(argv[i], "-?", 2) == 0) usage_to(stdout, 0);
  }
  bool machines_only = false;
  const char* wanted_adapter = nullptr;
  int option;
  opterr = 0;  // a bad option gets the usage line alone
  // getopt() also returns '?' for an unknown option or a missing -a value; it has no case of its
  // own and ends in the default with status 1.
  while ((option = getopt(argc, argv, "va:H?m")) != -1) {
    switch (option) {
      case 'v':
        printf(catgets(catalogue, QM_VERSION_SET, QM_VERSION_NUMBER, QM_VERSION_FORMAT), program_name, QM_RELEASE,
               QM_SERVICE_LEVEL, QM_RELEASE_DATE, QM_BUILD_PLATFORM, QM_PROTOCOL_VERSION);
        return 0;
      case 'H':
        printf(text(2, kHelp), program_name);
        return 0;
      case 'm': machines_only = true; break;
      case 'a': wanted_adapter = optarg; break;
      default: usage_to(stderr, 1);
    }
  }
  if (optind < argc) usage_to(stderr, 1);

  // Loaded only after the options are done, so -v, -H and the usage work on a machine without the
  // libraries.
  const Layer layer = load_layer();
  cu_cluster_info_t info{};
  if (int rc = layer.get_cluster_info(&info); rc != 0) {
    fprintf(stderr,
            text(3, "%1$s: 4071-677 Unable to obtain machine and adapter information for the current Hivecore Peer "
                    "Domain.\ncu_get_cluster_info utility returned an error code of %2$d when trying to determine the "
                    "active cluster.\n"),
            program_name, rc);
    return 16;
  }
  // The name IW marks a machine outside any cluster. This choice sets the session's scope and
  // where the machine list comes from.
  const bool workstation = layer_text(info.cu_cluster_name, kClusterInfoTextBytes) == "IW";
  if (workstation) {
    fprintf(stderr,
            text(4, "%1$s: 4071-678 Unable to obtain machine and adapter information for the current Hivecore Peer "
                    "Domain.\ncu_get_cluster_info utility returned a cluster name of %2$s indicating that this is an "
                    "Independent Workstation and that no cluster has been started.\nExtracted data will contain "
                    "information only for the local machine \"%3$s\".\n"),
            program_name, layer_text(info.cu_cluster_name, kClusterInfoTextBytes).c_str(), host);
    exit_code = 10;
  }
  mc_sess_hndl_t session = nullptr;
  if (int rc = layer.start_session(nullptr, nullptr, workstation ? kLocalScope : kPeerDomainScope, &session); rc != 0) {
    fprintf(stderr,
            text(5, "%1$s: 4071-679 Unable to start qrt session. mc_start_session returned error code = %2$d and "
                    "error message:\n%3$s\n"),
            program_name, rc, last_error(layer).c_str());
    return 17;
  }
  std::unique_ptr<myMachine> machines;
  if (workstation) {
    machines = std::make_unique<myMachine>();
    // No peer nodes are queried here; the one machine gets the local host name, which then selects
    // its interfaces.
    machines->name = host;
  } else if (!query_machines(layer, session, machines)) {
    // The session is ended on this path too. Its result is ignored, so the 18 or 19 set by the
    // query is what the program returns.
    layer.end_session(session);
    return exit_code;
  }
  for (myMachine* machine = machines.get(); machine != nullptr; machine = machine->next.get()) {
    query_adapters(layer, session, *machine);
  }
  // The adapters hold copies of all they need, so the session can end before anything is derived.
  // A failure here does not stop the stanzas from being printed.
  if (int rc = layer.end_session(session); rc != 0) {
    fprintf(stderr,
            text(10, "%1$s: 4071-684 Unable to end qrt session. mc_end_session returned error code = %2$d and error "
                     "message:\n%3$s\n"),
            program_name, rc, last_error(layer).c_str());
    if (exit_code == 0) exit_code = 1;
  }
  // Has to run before printing, which reads the derived texts and works out none itself.
  derive(machines.get(), wanted_adapter);
  print_stanzas(machines.get(), info, run_time.c_str(), machines_only, wanted_adapter);
  fflush(stdout);
  return exit_code;
}
