// qmstatus: the machine status command of the graphical interface's views, over the library's
// machine and cluster queries to the active central manager (the configuration of QMILL_CONFIG).
//
//   qmstatus -l [-h] MACHINE...   one block per machine (docs/design.md, "Machine status command")
//   qmstatus -a [-h] MACHINE...   the machines' adapters
//   qmstatus -R [-h] [MACHINE...] the machines' consumable resources (every machine without names)
//   qmstatus -F                   the cluster's floating resources (nothing when none is configured)
//
// What this edition has no data for (-M the multi-chip modules, -C and -X the multicluster, -b,
// -B and -P the supercomputer) is said in one line on standard error with exit 1 and nothing on
// standard output. A bad command line prints the usage on standard error and exits 1; a query
// that got no answer prints its line on standard error and exits 1. A machine the central manager
// does not know prints nothing.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qm/Adapter.h"
#include "util/ContextList.h"
#include "qm/TransActionHeader.h"
#include "qm/ApiProcess.h"
#include "qm/Cluster.h"
#include "qm/Machine.h"
#include "qm/NetSettings.h"
#include "qm/Query.h"
#include "qm/Resource.h"
#include "qm/Runpolicy.h"

namespace {

const char* const kUsage =
    "Usage: qmstatus -l [-h] machine ...\n"
    "       qmstatus -a [-h] machine ...\n"
    "       qmstatus -R [-h] [machine ...]\n"
    "       qmstatus -F\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

int not_available(const char* what) {
  std::fprintf(stderr, "qmstatus: %s are not available in this edition.\n", what);
  return 1;
}

const char* text(const string& value) { return value.length() > 0 ? value.chars() : "-"; }

const char* schedd_state_text(int code) {
  switch (code) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
    default: return "Unknown";
  }
}

// "name(initiators)" of each run class, "drained" marked; "-" without a policy or a class.
std::string classes_of(Machine& machine) {
  QmRunpolicy* policy = machine.currentRunpolicy();
  if (policy == nullptr) return "-";
  std::string out;
  UiListCursor cursor = nullptr;
  for (QmRunclass* runclass = policy->runclass_list().next(cursor); runclass != nullptr;
       runclass = policy->runclass_list().next(cursor)) {
    if (!out.empty()) out += " ";
    out += std::string(runclass->name().chars()) + "(" + std::to_string(runclass->initiators()) + ")";
    if ((runclass->flags() & QmRunclass::DRAINED) != 0) out += "[drained]";
  }
  return out.empty() ? "-" : out;
}

void print_long(Machine& machine) {
  QmRunpolicy* policy = machine.currentRunpolicy();
  std::printf("=============== Machine %s ===============\n", machine.name().chars());
  std::printf("Name          = %s\n", machine.name().chars());
  std::printf("Arch          = %s\n", text(machine.architecture()));
  std::printf("OpSys         = %s\n", text(machine.opsys()));
  std::printf("Cpus          = %d\n", machine.cpus());
  std::printf("Memory        = %lld mb\n", machine.real_memory());
  std::printf("Disk          = %lld kb\n", machine.disk());
  std::printf("FreeSwap      = %lld kb\n", machine.swap_space());
  std::printf("Startd        = %s\n", text(machine.startd_state()));
  std::printf("Schedd        = %s\n", schedd_state_text(machine.schedd_state()));
  if (policy != nullptr) {
    std::printf("MaxStarters   = %d\n", policy->max_starters());
  } else {
    std::printf("MaxStarters   = -\n");
  }
  std::printf("Classes       = %s\n", classes_of(machine).c_str());
  std::printf("LoadAvg       = %.2f\n", machine.load_average());
  std::printf("KeyboardIdle  = %d\n", machine.keyboard_idle());
  std::printf("\n");
}

void print_adapters(Machine& machine) {
  std::printf("%s:\n", machine.name().chars());
  ContextList<QmAdapter>& adapters = machine.adapter_list();
  UiListCursor cursor = nullptr;
  int shown = 0;
  for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
    std::printf("  %-16s %-12s %-16s %-15s %s\n", text(adapter->adapterName()), text(adapter->networkType()),
                text(adapter->interfaceName()), text(adapter->interfaceAddress()),
                adapter->opState() == QmAdapter::kOpStateUp ? "READY" : "DOWN");
    shown++;
  }
  if (shown == 0) std::printf("  (no adapters)\n");
}

// Total and available of a resource at its current index (none below zero).
void print_resource(QmResource& resource) {
  const unsigned long long total = resource.initial();
  const unsigned long long used = resource.used(resource.mpl_id());
  std::printf("  %-20s total %llu available %llu\n", resource.name().chars(), total, used > total ? 0ULL : total - used);
}

void print_resources(Machine& machine) {
  std::printf("%s:\n", machine.name().chars());
  UiListCursor cursor = nullptr;
  int shown = 0;
  for (QmResource* resource = machine.getFirstResource(cursor); resource != nullptr;
       resource = machine.getNextResource(cursor)) {
    print_resource(*resource);
    shown++;
  }
  if (shown == 0) std::printf("  (no consumable resources)\n");
}

// The machines of the names (every machine without names), each printed by show.
int machines(std::vector<std::string> names, void (*show)(Machine&)) {
  QmQueryMachines query;
  std::vector<char*> list;
  for (std::string& name : names) list.push_back(name.data());
  list.push_back(nullptr);
  int rc = names.empty() ? query.setRequest(QM_QUERY_ALL, nullptr, 0, 0) : query.setRequest(QM_QUERY_HOST, list.data(), 0, 0);
  if (rc != 0) return usage();
  int count = 0, err = 0;
  Machine* machine = query.getObjs(QM_QUERY_CM, nullptr, &count, &err);
  if (err != QM_QUERY_OK && err != QM_QUERY_NO_OBJECTS) {
    std::fprintf(stderr, "qmstatus: the central manager %s did not answer the machine query (%d).\n",
                 query.cmHost(), err);
    return 1;
  }
  for (; machine != nullptr; machine = query.nextObj()) show(*machine);
  query.freeObjs();
  return 0;
}

int floating_resources() {
  QmQueryClusters query;
  if (query.setRequest(QM_QUERY_ALL, nullptr, 0, 0) != 0) return usage();
  int count = 0, err = 0;
  QmCluster* cluster = query.getObjs(QM_QUERY_CM, nullptr, &count, &err);
  if (cluster == nullptr) {
    std::fprintf(stderr, "qmstatus: the central manager %s did not answer the cluster query (%d).\n",
                 query.cmHost(), err);
    return 1;
  }
  UiListCursor cursor = nullptr;
  bool first = true;
  for (QmResource* resource = cluster->getFirstResource(cursor); resource != nullptr;
       resource = cluster->getNextResource(cursor)) {
    if (first) std::printf("Floating resources:\n");
    first = false;
    print_resource(*resource);
  }
  query.freeObjs();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  char mode = 0;
  std::vector<std::string> names;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& word = words[i];
    if (word == "-l" || word == "-a" || word == "-R" || word == "-F") {
      if (mode != 0) return usage();
      mode = word[1];
    } else if (word == "-h") {
      // The host list follows.
    } else if (word == "-M") {
      return not_available("Multi-chip module figures");
    } else if (word == "-C" || word == "-X") {
      return not_available("Multicluster figures");
    } else if (word == "-b" || word == "-B" || word == "-P") {
      return not_available("Orbis supercomputer figures");
    } else if (!word.empty() && word[0] == '-') {
      return usage();
    } else {
      names.push_back(word);
    }
  }
  if (mode == 0) return usage();
  if (mode == 'F' && !names.empty()) return usage();
  if ((mode == 'l' || mode == 'a') && names.empty()) return usage();
  NetSettings::set_process_kind(SENDER_COMMAND);
  ApiProcess::create(1);
  if (ApiProcess::config() == nullptr) {
    std::fprintf(stderr, "qmstatus: could not obtain configuration data.\n");
    return 1;
  }
  int rc = 0;
  switch (mode) {
    case 'l': rc = machines(names, print_long); break;
    case 'a': rc = machines(names, print_adapters); break;
    case 'R': rc = machines(names, print_resources); break;
    default: rc = floating_resources(); break;
  }
  std::fflush(stdout);
  return rc;
}
