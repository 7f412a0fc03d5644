// The gang matrix query (100): the node schedules of the machines of every disjoint set, as one
// matrix.
#include <cstring>

#include "Gang.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "qm/CmdParms.h"
#include "qm/Cluster.h"
#include "qm/Element.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Log.h"

namespace {

const char kSignature[] = "virtual void QueryMatrixInboundTransaction::do_command()";

// With the host filter: whether the name is one of the hosts, up to the first empty one.
bool requested(const Vector<string>& hosts, const string& name) {
  for (int i = 0; i < hosts.size() && hosts[i].length() > 0; ++i) {
    if (strcmpx(hosts[i].chars(), name.chars()) == 0) return true;
  }
  return false;
}

}  // namespace

QueryMatrixInboundTransaction::~QueryMatrixInboundTransaction() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

void QueryMatrixInboundTransaction::do_command() {
  cm* central = cm::thecm;
  dprintfx(D_ALWAYS, 0, "Got QueryMatrix command.\n");
  stream->decode();
  int expanded = 1;
  if (!stream->route(expanded)) {
    dprintfx(D_ALWAYS, 0, "QueryMatrix: error receiving expanded flag\n");
    expanded = 1;
  }
  dprintfx(D_ALWAYS, 0, expanded == 1 ? "Requesting expanded GANG matrix.\n" : "Requesting UNexpanded GANG matrix.\n");

  QueryParms* parms = new QueryParms(0);
  parms->get_ref(kSignature);
  Element* into = parms;
  if (!Element::route_decode(*stream, into)) {
    // The rest of the stream cannot be read in step any more: no reply.
    dprintfx(D_ALWAYS, 0, "QueryMatrix: Cannot receive query parameters.\n");
    parms->rel_ref(kSignature);
    status = 0;
    return;
  }
  if (!initialize_for_usercommand(parms)) {
    // A record in another user's name than the connection's: the ending integer alone.
    dprintfx(D_ALWAYS, 0, "QueryMatrix: Error found processing QueryMatrix command\n");
    stream->encode();
    send_ending_integer();
    parms->rel_ref(kSignature);
    return;
  }
  host_list = parms->host_list;
  request_flags = parms->query_flags;
  if (request_flags & QUERY_ALL) dprintfx(D_ALWAYS, 0, "QueryMatrix: requesting entire matrix.\n");
  const bool filtered = (request_flags & QUERY_HOST) != 0;
  if (filtered) {
    dprintfx(D_ALWAYS, 0, "QueryMatrix: requesting partial matrix on nodes:\n");
    for (int i = 0; i < host_list.size(); ++i) dprintfx(D_ALWAYS, 0, "\t %s\n", host_list[i].chars());
  }

  // Under another scheduler there are no sets: an empty matrix, timed from the daemon's gang stamp.
  Gang* gang = Gang::current();
  const int slice = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->gang_matrix_time_slice() : 0;
  const long created = gang != nullptr ? static_cast<long>(gang->creation_time)
                                       : central != nullptr ? static_cast<long>(central->gang_timestamp) : 0L;
  auto* reply = new GangSchedulingMatrix(slice, created);
  reply->get_ref(kSignature);

  if (central != nullptr) {
    BTreeManager<Gdisjset, Gdisjset>& sets = central->Gdisjsetpath;
    dprintfx(D_LOCKING, 0, "%s: LOCK: Requesting lock for Gdisjsetpath.\n", kSignature);
    sets.p();
    dprintfx(D_LOCKING, 0, "%s: LOCK: Acquired lock for Gdisjsetpath.\n", kSignature);
    BT_Path::Path path(0, 5);
    for (void* member = sets.tree_path.locate_first(path); member != nullptr; member = sets.tree_path.locate_next(path)) {
      Gdisjset* set = static_cast<Gdisjset*>(member);
      set->lock(kSignature);
      if (set->matrix != nullptr) {
        const Vector<string>& names = set->matrix->getNodeList();
        for (int n = 0; n < names.size(); ++n) {
          string name = names[n];
          Machine* found = Machine::find_machine(const_cast<char*>(name.chars()));
          auto* machine = dynamic_cast<cmMachine*>(found);
          if (machine == nullptr) {
            if (found != nullptr) found->rel_ref(kSignature);
            continue;
          }
          {
            MachineLockGuard hold(machine, kSignature);
            if (!filtered || requested(host_list, machine->name())) {
              // The reply keeps its own copy; the schedule stays with its owner (a listed
              // matrix's is copied under the manager's lock, while it is sure to stay listed).
              // A machine without cells counts as one without a schedule.
              bool added = false;
              if (expanded != 0) {
                added = gang != nullptr && gang->matrix_manager != nullptr &&
                        gang->matrix_manager->copyExpandedNodeSchedule(machine, reply);
              } else if (machine->node_schedule != nullptr && machine->node_schedule->getStarterSlotCount() > 0) {
                NodeSchedule* schedule = machine->node_schedule;
                reply->addNode(machine, schedule);
                added = true;
              }
              if (!added) {
                for (int cpu = 0; cpu < machine->cpus(); ++cpu) reply->setTimeSlice(machine->name(), string(""), -1, 0, cpu);
              }
            }
          }
          machine->rel_ref(kSignature);
        }
      }
      set->unlock(kSignature);
    }
    sets.v();
    dprintfx(D_LOCKING, 0, "%s: LOCK: Released lock for Gdisjsetpath.\n", kSignature);
  }

  string text;
  reply->to_string(text);
  dprintfx(D_ALWAYS, 0, " GSM is %s \n", text.chars());
  stream->encode();
  stream->setRouteFlag(kReplyRouteFlag);
  Element* element = reply;
  if (!stream->route(element)) dprintfx(D_ALWAYS, 0, "Cannot send Gang Scheduling Matrix\n");
  stream->setRouteFlag(0);
  reply->rel_ref(kSignature);
  send_ending_integer();
  parms->rel_ref(kSignature);
}
