// qmstatus: the machine status command of the graphical interface's views, over the library's
// machine and cluster queries to the active central manager (the configuration of QMILL_CONFIG).
//
//   qmstatus -l [-h] MACHINE...   one block per machine (docs/design.md, "Machine status command")
//   qmstatus -a [-h] MACHINE...   the machines' adapters
//   qmstatus -R [-h] [MACHINE...] the machines' consumable resources (every machine without names)
//   qmstatus -F                   the cluster's floating resources (nothing when none is configured)
//   qmstatus -b [-l]              the torus machine's block (-l: its base partitions, switches, wires)
//   qmstatus -B all|ID...         the base partitions with their node cards
//   qmstatus -P all|NAME...       the control system's partitions
//
// The torus options send one torus query to the central manager; the names go in its request as
// data only. A failed query or a cluster without a torus machine prints "Orbis is not enabled or
// is not active on <central manager>." on standard error and exits 1 with nothing on standard
// output.
//
// What this edition has no data for (-M the multi-chip modules, -C and -X the multicluster) is said in one line on standard error with exit 1 and nothing on
// standard output. A bad command line prints the usage on standard error and exits 1; a query
// that got no answer, or that the central manager refused, prints its line on standard error and
// exits 1. A machine the central manager does not know prints nothing.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qm/Adapter.h"
#include "util/ContextList.h"
#include "qm/TransActionHeader.h"
#include "qm/ApiProcess.h"
#include "qm/Cluster.h"
#include "qm/Machine.h"
#include "qm/NetSettings.h"
#include "qm/ObModel.h"
#include "qm/Query.h"
#include "qm/Resource.h"
#include "qm/Runpolicy.h"

namespace {

const char* const kUsage =
    "Usage: qmstatus -l [-h] machine ...\n"
    "       qmstatus -a [-h] machine ...\n"
    "       qmstatus -R [-h] [machine ...]\n"
    "       qmstatus -F\n"
    "       qmstatus -b [-l]\n"
    "       qmstatus -B all | base_partition ...\n"
    "       qmstatus -P all | partition ...\n";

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

// A query the central manager refused: its line on standard error, exit 1.
int refused(const QmQuery& query) {
  std::fputs(query_refused_line("qmstatus", "Qmill_negotiator", query.cmHost()).c_str(), stderr);
  return 1;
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
  if (err == QM_QUERY_REFUSED) return refused(query);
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
  if (err == QM_QUERY_REFUSED) return refused(query);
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


// --- The torus machine ---------------------------------------------------------------------------

std::string size_text(const Size3D& size) {
  return std::to_string(size.x) + "x" + std::to_string(size.y) + "x" + std::to_string(size.z);
}

std::string joined(const Vector<string>& names) {
  std::string out;
  for (int i = 0; i < names.size(); i++) {
    if (!out.empty()) out += ",";
    out += names[i].chars();
  }
  return out.empty() ? "-" : out;
}

std::string update_text(int seconds) {
  if (seconds <= 0) return "-";
  time_t when = seconds;
  struct tm parts;
  char buffer[64];
  if (localtime_r(&when, &parts) == nullptr || strftime(buffer, sizeof buffer, "%a %b %d %H:%M:%S %Y", &parts) == 0) {
    return std::to_string(seconds);
  }
  return buffer;
}

void print_block(ObMachine& machine) {
  int by_state[5] = {0, 0, 0, 0, 0};
  UiListCursor cursor = nullptr;
  for (ObBP* bp = machine.bpList.next(cursor); bp != nullptr; bp = machine.bpList.next(cursor)) {
    const int state = bp->state >= 0 && bp->state < 5 ? bp->state : 4;
    by_state[state]++;
  }
  std::string states;
  for (int state = 0; state < 5; state++) {
    if (by_state[state] == 0) continue;
    if (!states.empty()) states += ", ";
    states += std::to_string(by_state[state]) + " " + enum_to_string(static_cast<ob_bp_state_t>(state));
  }
  std::printf("=============== Orbis Machine %s ===============\n", text(machine.machineId));
  std::printf("Machine ID          = %s\n", text(machine.machineId));
  std::printf("Machine Size        = %s base partitions\n", size_text(machine.machineSize).c_str());
  std::printf("Base Partition Size = %s c-nodes\n", size_text(machine.bpSize).c_str());
  std::printf("Base Partitions     = %d (%s)\n", machine.bpList.count(), states.empty() ? "none" : states.c_str());
  std::printf("Torus Steps         = %d queued, %d running\n", machine.totalObSteps - machine.runningObSteps,
              machine.runningObSteps);
  std::printf("Last Update         = %s\n", update_text(machine.lastUpdate).c_str());
}

void print_bp_line(ObBP& bp) {
  int up = 0, all = 0;
  UiListCursor cursor = nullptr;
  for (ObNodeCard* card = bp.nodeCards.next(cursor); card != nullptr; card = bp.nodeCards.next(cursor)) {
    all++;
    if (card->state == OB_NODE_CARD_UP) up++;
  }
  std::printf("BP %s state %s location %s partition %s %s SDB %d SDF %d node cards %d/%d up\n", text(bp.id),
              enum_to_string(bp.state), size_text(bp.loc).c_str(), text(bp.partId), enum_to_string(bp.partState),
              bp.SDB, bp.SDF, up, all);
}

void print_details(ObMachine& machine) {
  print_block(machine);
  UiListCursor cursor = nullptr;
  for (ObBP* bp = machine.bpList.next(cursor); bp != nullptr; bp = machine.bpList.next(cursor)) print_bp_line(*bp);
  cursor = nullptr;
  for (ObSwitch* sw = machine.switchList.next(cursor); sw != nullptr; sw = machine.switchList.next(cursor)) {
    std::string settings;
    UiListCursor at = nullptr;
    for (ObPortConnection* c = sw->connections.next(at); c != nullptr; c = sw->connections.next(at)) {
      if (!settings.empty()) settings += " ";
      settings += std::string(enum_to_string(c->fromPort)) + "->" + enum_to_string(c->toPort) + "(" + text(c->partId) +
                  " " + enum_to_string(c->partState) + ")";
    }
    std::printf("Switch %s state %s dimension %s settings %s\n", text(sw->id), enum_to_string(sw->state),
                enum_to_string(sw->dimension), settings.empty() ? "-" : settings.c_str());
  }
  cursor = nullptr;
  for (ObWire* wire = machine.wireList.next(cursor); wire != nullptr; wire = machine.wireList.next(cursor)) {
    std::printf("Wire %s state %s from %s:%s to %s:%s partition %s %s\n", text(wire->id), enum_to_string(wire->state),
                text(wire->fromComponentId), enum_to_string(wire->fromPort), text(wire->toComponentId),
                enum_to_string(wire->toPort), text(wire->partId), enum_to_string(wire->partState));
  }
}

// Only the base partitions the central manager routed (the asked ones, or all).
void print_base_partitions(ObMachine& machine) {
  UiListCursor cursor = nullptr;
  for (ObBP* bp = machine.bpList.next(cursor); bp != nullptr; bp = machine.bpList.next(cursor)) {
    if (bp->routeEnabled == 0) continue;
    print_bp_line(*bp);
    UiListCursor at = nullptr;
    for (ObNodeCard* card = bp->nodeCards.next(at); card != nullptr; card = bp->nodeCards.next(at)) {
      std::printf("  NodeCard %s state %s quarter %s io nodes %d partition %s %s\n", text(card->id),
                  enum_to_string(card->state), enum_to_string(card->quarter), card->ioNodes, text(card->partId),
                  enum_to_string(card->partState));
    }
  }
}

void print_partitions(ObMachine& machine) {
  UiListCursor cursor = nullptr;
  for (ObPartition* p = machine.partitionList.next(cursor); p != nullptr; p = machine.partitionList.next(cursor)) {
    const bool small = p->small != 0;
    std::printf("Partition %s state %s owner %s users %s connection %s mode %s size %d shape %s small %d %s %s "
                "description \"%s\"\n",
                text(p->partition_id), enum_to_string(p->state), text(p->owner), joined(p->users).c_str(),
                enum_to_string(p->connection), enum_to_string(p->mode), p->size, size_text(p->shape).c_str(),
                p->small, small ? "node cards" : "base partitions",
                small ? joined(p->nodecard_ids).c_str() : joined(p->bp_ids).c_str(), p->description.chars());
  }
}

// One torus query (flags with the names as request data) printed by show.
int torus(int flags, const std::vector<std::string>& names, void (*show)(ObMachine&)) {
  Vector<string> list;
  for (const std::string& name : names) list.insert(string(name.c_str()));
  QmQueryOrbis query;
  int answer = 0, err = 0;
  ObMachine* machine = query.getMachine(flags, list, nullptr, &answer, &err);
  // A partition listing's model holds no base partitions; any other answer without them had no
  // torus machine to read.
  if (machine == nullptr || answer != 1 || (flags != 0x8000 && machine->bpList.count() == 0)) {
    std::fprintf(stderr, "Orbis is not enabled or is not active on %s.\n", query.cmHost());
    query.freeObjs();
    return 1;
  }
  show(*machine);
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
    if (word == "-l" && mode == 'b') {
      mode = 'd';  // -b -l: the details
    } else if (word == "-l" || word == "-a" || word == "-R" || word == "-F" || word == "-b" || word == "-B" ||
               word == "-P") {
      if (mode != 0) return usage();
      mode = word[1];
    } else if (word == "-h") {
      // The host list follows.
    } else if (word == "-M") {
      return not_available("Multi-chip module figures");
    } else if (word == "-C" || word == "-X") {
      return not_available("Multicluster figures");
    } else if (!word.empty() && word[0] == '-') {
      return usage();
    } else {
      names.push_back(word);
    }
  }
  if (mode == 0) return usage();
  if (mode == 'F' && !names.empty()) return usage();
  if ((mode == 'l' || mode == 'a' || mode == 'B' || mode == 'P') && names.empty()) return usage();
  if ((mode == 'b' || mode == 'd') && !names.empty()) return usage();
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
    case 'b': rc = torus(1, names, print_block); break;
    case 'd': rc = torus(1, names, print_details); break;
    case 'B': rc = torus(0x4000, names, print_base_partitions); break;
    case 'P': rc = torus(0x8000, names, print_partitions); break;
    default: rc = floating_resources(); break;
  }
  std::fflush(stdout);
  return rc;
}
