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
//   qmstatus -X all|CLUSTER...    the machines of each cluster of the multicluster, one line each,
//                                 under the cluster's banner
//   qmstatus -C [-X CLUSTER...]   each cluster's name, relay port and relay hosts, as this
//                                 cluster's configuration describes them
//
// -X with any other option asks that option's query of each named cluster in turn (QM_CLUSTER_LIST
// names the cluster for the library, which routes it through this cluster's relay); the names
// end at the next option ("qmstatus -l -X B -h m1"). Without -X a QM_CLUSTER_LIST of the
// environment routes the query as for every command. With several clusters, and always for the
// bare listing, each cluster's part opens with its banner. A name the multicluster does not know
// and a query of another cluster that the library or that cluster refused print the library's
// line on standard error and the other clusters are still asked; the exit status is then 1.
// Without a multicluster -X and -C print "qmstatus: No multicluster environment found." on
// standard error, nothing on standard output, and exit 1.
//
// The torus options send one torus query to the central manager; the names go in its request as
// data only. A failed query or a cluster without a torus machine prints "Orbis is not enabled or
// is not active on <central manager>." on standard error and exits 1 with nothing on standard
// output.
//
// What this edition has no data for (-M the multi-chip modules) is said in one line on standard
// error with exit 1 and nothing on standard output. A bad command line prints the usage on
// standard error and exits 1; a query that got no answer, or that the central manager refused,
// prints its line on standard error and exits 1. A machine the central manager does not know
// prints nothing.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CmdUtil.h"
#include "qm/Adapter.h"
#include "qm/ClusterRelay.h"
#include "qm/MCluster.h"
#include "qm/QmError.h"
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
    "       qmstatus -P all | partition ...\n"
    "       qmstatus -X all | cluster ...\n"
    "       qmstatus -C [-X cluster ...]\n"
    "       qmstatus -l | -a | -R | -F -X cluster ... [-h machine ...]\n";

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

// --- The multicluster ----------------------------------------------------------------------------

// Whether the cluster's first machine line is still to come (its heading goes before it).
bool heading_due = true;

void print_line(Machine& machine) {
  if (heading_due) {
    std::printf("%-24s %-9s %-10s %-10s %s\n", "Name", "Schedd", "Startd", "Arch", "OpSys");
    heading_due = false;
  }
  std::printf("%-24s %-9s %-10s %-10s %s\n", machine.name().chars(), schedd_state_text(machine.schedd_state()),
              text(machine.startd_state()), text(machine.architecture()), text(machine.opsys()));
}

void print_banner(const string& cluster) {
  std::printf("=================== Cluster %s ====================================\n\n", cluster.chars());
}

std::string host_list(const Vector<string>& hosts) {
  std::string out;
  for (int i = 0; i < hosts.size(); i++) {
    if (!out.empty()) out += " ";
    out += hosts[i].chars();
  }
  return out.empty() ? "-" : out;
}

void print_cluster_config(const string& name, bool local, int relay_port, const QmMClusterUsage& usage) {
  std::printf("=============== Cluster %s ===============\n", name.chars());
  std::printf("Name             = %s\n", name.chars());
  std::printf("Local            = %s\n", local ? "yes" : "no");
  std::printf("Outbound Schedds = %s\n", host_list(usage.outbound_schedds).c_str());
  std::printf("Inbound Schedds  = %s\n", host_list(usage.inbound_schedds).c_str());
  std::printf("Relay Port       = %d\n", relay_port);
  std::printf("\n");
}

// The configuration's clusters, the local one first then the others in the file's order; only
// the named ones (in the order named) when names are given.
int cluster_config(QmMCluster& multicluster, const SimpleVector<string>& names) {
  int rc = 0;
  auto show = [&multicluster](const string& name) {
    if (multicluster.isLocal(name)) {
      print_cluster_config(name, true, multicluster.relay_port(), multicluster.usage());
      return true;
    }
    QmRemoteCluster* remote = multicluster.find(name);
    if (remote == nullptr) return false;
    print_cluster_config(remote->name, false, remote->relay_port, remote->usage);
    return true;
  };
  if (names.size() == 0) {
    show(multicluster.name());
    UiList<QmRemoteCluster>::cursor_t cursor = nullptr;
    while (QmRemoteCluster* remote = multicluster.remote_clusters().next(cursor)) show(remote->name);
    return 0;
  }
  for (int i = 0; i < names.size(); i++) {
    if (show(names[i])) continue;
    std::fputs(choose_cluster(names[i].chars()).why.c_str(), stderr);  // the library's line
    rc = 1;
  }
  return rc;
}

// The library's lines about the last request for another cluster, on standard error.
void print_cluster_messages() {
  QmError& pending = pending_cluster_messages();
  static int printed = 0;
  for (; printed < pending.count(); printed++) std::fputs(pending.text(printed).chars(), stderr);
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

// One mode's query and listing of the cluster that QM_CLUSTER_LIST names (this one when empty).
int run_mode(char mode, const std::vector<std::string>& names) {
  switch (mode) {
    case 'l': return machines(names, print_long);
    case 'a': return machines(names, print_adapters);
    case 'R': return machines(names, print_resources);
    case 'X': return machines(names, print_line);
    case 'b': return torus(1, names, print_block);
    case 'd': return torus(1, names, print_details);
    case 'B': return torus(0x4000, names, print_base_partitions);
    case 'P': return torus(0x8000, names, print_partitions);
    default: return floating_resources();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  char mode = 0;
  std::vector<std::string> names;
  // The words after -X, up to the next option.
  std::vector<std::string> cluster_words;
  bool cluster_option = false;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& word = words[i];
    if (word == "-l" && mode == 'b') {
      mode = 'd';  // -b -l: the details
    } else if (word == "-l" || word == "-a" || word == "-R" || word == "-F" || word == "-b" || word == "-B" ||
               word == "-P" || word == "-C") {
      if (mode != 0) return usage();
      mode = word[1];
    } else if (word == "-h") {
      // The host list follows.
    } else if (word == "-X") {
      if (cluster_option) return usage();
      cluster_option = true;
      while (i + 1 < words.size() && !(words[i + 1].size() > 1 && words[i + 1][0] == '-')) {
        cluster_words.push_back(words[++i]);
      }
      if (cluster_words.empty()) return usage();
    } else if (word == "-M") {
      return not_available("Multi-chip module figures");
    } else if (!word.empty() && word[0] == '-') {
      return usage();
    } else {
      names.push_back(word);
    }
  }
  if (mode == 0 && cluster_option) mode = 'X';
  if (mode == 0) return usage();
  if ((mode == 'F' || mode == 'C' || mode == 'X') && !names.empty()) return usage();
  if ((mode == 'l' || mode == 'a' || mode == 'B' || mode == 'P') && names.empty()) return usage();
  if ((mode == 'b' || mode == 'd') && !names.empty()) return usage();
  NetSettings::set_process_kind(SENDER_COMMAND);
  ApiProcess::create(1);
  QmCluster* local = dynamic_cast<QmCluster*>(ApiProcess::config());
  if (local == nullptr) {
    std::fprintf(stderr, "qmstatus: could not obtain configuration data.\n");
    return 1;
  }
  if (!cluster_option && mode != 'C') {
    int rc = run_mode(mode, names);
    print_cluster_messages();
    std::fflush(stdout);
    return rc;
  }
  QmMCluster* multicluster = local->in_multicluster() ? local->getMCluster() : nullptr;
  if (multicluster == nullptr) {
    std::fprintf(stderr, "qmstatus: No multicluster environment found.\n");
    return 1;
  }
  // "all" is this cluster and every other that can be asked; a name is taken once.
  std::vector<char*> given;
  for (std::string& word : cluster_words) given.push_back(word.data());
  given.push_back(nullptr);
  char** cursor = given.data();
  SimpleVector<string> clusters(0, 5);
  GetClusters(&cursor, local, clusters);
  int rc = 0;
  if (mode == 'C') {
    rc = cluster_config(*multicluster, clusters);
  } else {
    const bool banners = mode == 'X' || clusters.size() > 1;
    for (int i = 0; i < clusters.size(); i++) {
      ClusterChoice choice = choose_cluster(clusters[i].chars());
      if (choice.kind == ClusterChoice::REFUSED) {
        std::fputs(choice.why.c_str(), stderr);
        rc = 1;
        continue;
      }
      setenv("QM_CLUSTER_LIST", choice.kind == ClusterChoice::REMOTE ? clusters[i].chars() : "", 1);
      if (banners) print_banner(clusters[i]);
      heading_due = true;
      if (run_mode(mode, names) != 0) rc = 1;
      print_cluster_messages();
      std::fflush(stdout);
    }
  }
  multicluster->rel_ref("qmstatus");
  std::fflush(stdout);
  return rc;
}
