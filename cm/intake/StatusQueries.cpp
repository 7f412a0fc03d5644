// The status queries and the daemon information request (StatusQueries.h).
#include "StatusQueries.h"

#include <climits>

#include "JobStartPreemptCollection.h"
#include "PreemptResourcesTracker.h"
#include "cm.h"
#include "cmMachine.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Log.h"
#include "qm/MachineTable.h"
#include "qm/Runpolicy.h"
#include "qm/Stanzas.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"

namespace {

// Answers status requests about machines, clusters, classes and active schedds, and lets
// administrators trigger scheduler dumps. The machine, cluster and class queries share one frame:
// QueryReply reads the parameters and turns the stream round, the command routes its elements, and
// the frame's destructor closes the reply on every return path. Machine, cluster and schedd data
// go out through static callbacks that get the command as a void pointer, which is why request
// values are first copied into the command's members. The class query instead sums over all
// contacted machines under nested locks and sends its totals once the locks are released.
const char kQueryParmsLabel[] = "status query parameters";

// Decodes the request's QueryParms record into parms; nonzero when it arrived whole.
int decode_query_parms(QmStream& stream, QueryParms* parms) {
  stream.decode();
  Element* into = parms;
  return Element::route_decode(stream, into);
}

// The frame of a query's reply: the request's record read, and the stream turned round under the
// reply's route flag word; when the frame goes, the ending integer and the word's reset. A record
// that does not arrive whole is logged and answered with the ending integer alone.
class QueryReply {
 public:
  // Decoding comes before encode() because both directions use the same stream. The route flag is
  // set only for a whole record, so a failed request gets no elements, just the ending that the
  // destructor sends.
  QueryReply(UserCommand& command, QmStream& stream, const char* query, unsigned int route_flag)
      : command_(command), stream_(stream), parms_(new QueryParms(0), kQueryParmsLabel) {
    received_ = decode_query_parms(stream, parms_.get());
    if (!received_) dprintfx(D_ALWAYS, 0, "Cannot receive %s parameters\n", query);
    stream.encode();
    if (received_) stream.setRouteFlag(route_flag);
  }
  ~QueryReply() {
    // The ending integer goes out while the reply's route flag is still in force. The reset
    // follows, so the flag does not carry over to the next use of the stream.
    command_.send_ending_integer();
    stream_.setRouteFlag(0);
  }
  QueryReply(const QueryReply&) = delete;
  QueryReply& operator=(const QueryReply&) = delete;

  bool received() const { return received_; }
  QueryParms* operator->() const { return parms_.get(); }

 private:
  UserCommand& command_;
  QmStream& stream_;
  ContextRef<QueryParms> parms_;
  bool received_;
};

// validateFailure of a status query: the log line and the refusal's ending value alone.
int refuse_unvalidated(UserCommand& command, const char* query) {
  // Used where no QueryReply exists: the request's record is not read and no route flag is set.
  dprintfx(D_ALWAYS, 0, "Validation check failed for %s, answered with the refusal\n", query);
  command.send_refused_ending();
  return command.getStatus();
}

// Routes one element the sender made and frees it; nonzero when it went out.
int route_and_free(QmStream& stream, Element* element) {
  // The element is freed whether or not it was sent, so the caller must not touch it afterwards.
  // The result is saved first for that reason.
  int sent = stream.route(element);
  element->deallocate();
  return sent;
}

bool listed(const Vector<string>& names, const string& name) {
  for (int i = 0; i < names.size(); ++i) {
    if (names[i] == name) return true;
  }
  return false;
}

// Hosts are matched through Machine::nameCompare, whereas listed() wants class names to be exactly
// equal.
bool listed_host(const Vector<string>& hosts, const string& machine) {
  for (int i = 0; i < hosts.size(); ++i) {
    if (Machine::nameCompare(machine, hosts[i]) == 0) return true;
  }
  return false;
}

}  // namespace

// --- QueryMachines -------------------------------------------------------------------------------

void QueryMachines::set_thread_control() { Thread::loseControl(); }

void QueryMachines::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Got Query machines command\n");
  QueryReply reply(*this, *stream, "Query machines", kRouteFlag);
  if (!reply.received()) return;
  host_list = reply->host_list;
  request_flags = reply->query_flags;
  // At least one of the two bits must be set. A request with neither gets only the ending integer,
  // sent as reply goes out of scope.
  if ((request_flags & (QUERY_ALL | QUERY_HOST)) == 0) {
    dprintfx(D_ALWAYS, 0, "Unknown query machines command type\n");
    return;
  }
  cm::thecm->send_status(send_status_all, this);
}

int QueryMachines::validateFailure() { return refuse_unvalidated(*this, "Query machines"); }

int QueryMachines::send_status_all(cmMachine* machine, void* command) {
  auto* query = static_cast<QueryMachines*>(command);
  // QUERY_HOST filters even when QUERY_ALL is set too. A machine left out returns 1, the same as
  // one that was sent, so that only a failed send yields 0.
  if ((query->request_flags & QUERY_HOST) != 0 && !listed_host(query->host_list, machine->name())) return 1;
  Element* const element = machine;
  if (query->stream->route(element)) return 1;
  dprintfx(D_ALWAYS, 0, "Cannot send machine %s\n", machine->name().chars());
  return 0;
}

// --- QueryClusters -------------------------------------------------------------------------------

void QueryClusters::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Got Query clusters command\n");
  QueryReply reply(*this, *stream, "Query clusters", kRouteFlag);
  if (!reply.received()) return;
  request_flags = reply->query_flags;
  if ((request_flags & QUERY_ALL) == 0) {
    dprintfx(D_ALWAYS, 0, "Unknown query clusters command type\n");
    return;
  }
  cm::thecm->send_cluster_status(send_status_all, this);
}

int QueryClusters::validateFailure() { return refuse_unvalidated(*this, "Query clusters"); }

// The machine argument is ignored, since what is sent is the one cluster object of the
// configuration. A null cluster is handled like a failed send.
int QueryClusters::send_status_all(cmMachine*, void* command) {
  auto* query = static_cast<QueryClusters*>(command);
  Element* const cluster = QmConfig::this_cluster;
  if (cluster != nullptr && query->stream->route(cluster)) return 1;
  dprintfx(D_ALWAYS, 0, "Cannot send cluster\n");
  return 0;
}

// --- QueryClassesInboundTransaction --------------------------------------------------------------

int QueryClassesInboundTransaction::validateFailure() { return refuse_unvalidated(*this, "Query classes"); }

void QueryClassesInboundTransaction::do_command() {
  static const char kFn[] = "QueryClassesInboundTransaction::do_command";
  dprintfx(D_FULLDEBUG, 0, "Got Query classes command\n");
  QueryReply reply(*this, *stream, "Query classes", kRouteFlag);
  if (!reply.received()) return;
  class_list = reply->class_list;
  request_flags = reply->query_flags;
  {
    // Locks nest in the order machine table, single machine, then classpath inside
    // AddMachineClasses. Code that takes several of them should keep this order to avoid a
    // deadlock. The block ends before the first route, so a slow requester does not hold up the
    // machine table.
    TracedLock table(Machine::MachineSync, "MachineSync", kFn, TracedLock::READ);
    Machine::machineNamePath.scan([&](Machine* known) {
      cmMachine* machine = dynamic_cast<cmMachine*>(known);
      if (machine == nullptr || !machine->has_flag(cmMachine::SCHEDD_CONTACTED)) return;
      MachinePassLock hold(machine, kFn, MachinePassLock::SHARED, "\n");
      AddMachineClasses(machine);
    });
  }
  // The four lists are parallel: entry i of each describes the same class. They go out in this
  // fixed order, and a failed send is logged without skipping those after it.
  if (!stream->route(class_names)) dprintfx(D_ALWAYS, 0, "QueryClasses: failed to send class_names\n");
  if (!stream->route(maximum_slots)) dprintfx(D_ALWAYS, 0, "QueryClasses: failed to send maximum_slots\n");
  if (!stream->route(free_slots)) dprintfx(D_ALWAYS, 0, "QueryClasses: failed to send free_slots\n");
  if (!stream->route(constraints)) dprintfx(D_ALWAYS, 0, "QueryClasses: failed to send constraints\n");
}

// Finds a class by a linear search, or adds it with zeros to all four lists at once, which keeps
// their indexes aligned. Any further per-class list must be extended here as well.
int QueryClassesInboundTransaction::class_index(const string& name) {
  for (int i = 0; i < class_names.size(); ++i) {
    if (class_names[i] == name) return i;
  }
  class_names.insert(name);
  free_slots.insert(0);
  maximum_slots.insert(0);
  constraints.insert(0);
  dprintfx(D_ALWAYS, 0, "QueryClasses: %s added to class_names\n", name.chars());
  return class_names.size() - 1;
}

// Adds one machine's share to the class totals. Expects the caller to hold the machine's lock; a
// machine without configuration or in state "Down" adds nothing, not even its class names.
void QueryClassesInboundTransaction::AddMachineClasses(QmMachine* reported) {
  static const char kFn[] = "void QueryClassesInboundTransaction::AddMachineClasses(QmMachine*)";
  cmMachine* machine = dynamic_cast<cmMachine*>(reported);
  if (machine == nullptr || machine->machine_config() == nullptr) return;
  const string& state = machine->startd_state();
  if (state == "Down") return;
  const bool drained = state == "Drain" || state == "Suspend" || state == "Flush";
  const int configured_starters = machine->machine_config()->runpolicy().max_starters();
  // A negative setting means no machine limit. INT_MAX lets the comparisons below work without a
  // special case, and it stays out of the sums because maximum is capped by the class's own slots.
  const int starters = configured_starters < 0 ? INT_MAX : configured_starters;
  const int tasks = machine->tasks_running.amount;
  // The classes as the start daemon reported them (with their drained marks), else as configured.
  QmRunpolicy* policy = machine->currentRunpolicy();
  if (policy == nullptr) policy = const_cast<QmRunpolicy*>(&machine->machine_config()->runpolicy());
  UiListCursor cursor = nullptr;
  auto& runclasses = policy->runclass_list();
  for (QmRunclass* runclass = runclasses.next(cursor); runclass != nullptr; runclass = runclasses.next(cursor)) {
    const string& name = runclass->name();
    // With bit 0x20 set only the classes named in class_list count; without it the list is
    // ignored.
    if ((request_flags & 0x20) != 0 && !listed(class_list, name)) continue;
    const int slots = runclass->initiators();
    BT_Path::Path record_cursor(0, 5);
    // The lookup does not create a record, so a class without one on this machine counts as having
    // nothing in use.
    auto* record = static_cast<RunClassRec*>(
        machine->runclasspath.path_object.locate_value(record_cursor, const_cast<char*>(name.chars()), nullptr));
    const int in_use = record != nullptr ? record->count.amount : 0;

    // With 8 slots and 6 starters, maximum is 6 and both bits are set; with 4 slots, maximum is 4
    // and neither is.
    int bits = slots > starters ? LIMITED_BY_MACHINE | MORE_SLOTS_THAN_STARTERS : 0;
    const int maximum = slots < starters ? slots : starters;
    int free = 0;
    // A drained machine or class, or one whose starters are all busy, offers nothing free but
    // still counts towards the maximum. Only busy starters set the machine bit here.
    if (drained || (runclass->flags() & QmRunclass::DRAINED) != 0 || tasks >= starters) {
      if (tasks >= starters) bits |= LIMITED_BY_MACHINE;
    } else {
      const int class_free = slots - in_use > 0 ? slots - in_use : 0;
      const int machine_free = starters - tasks > 0 ? starters - tasks : 0;
      if (class_free > machine_free || machine_free == 0) bits |= LIMITED_BY_MACHINE;
      // The scarcer resource decides. With 8 slots, 2 in use, 6 starters and 3 tasks, the class
      // has 6 free and the machine 3, so free is 3 and the machine is marked as the limit.
      free = machine_free < class_free ? machine_free : class_free;
    }
    {
      // do_get makes a missing record, which changes the tree: the write lock, not a read lock.
      TracedLock classes(cm::thecm->classpath, "classpath", kFn, TracedLock::WRITE);
      ClassRec* class_rec = cm::thecm->classpath.do_get(const_cast<char*>(name.chars()));
      const int limit = class_rec->max_jobs;
      const int running = class_rec->steps_running.amount;
      // A limit of 0 always blocks the class and a negative one never does. A limit of 3 blocks it
      // once 3 steps run, whatever this machine has free.
      if (limit == 0 || (limit > 0 && limit <= running)) {
        free = 0;
        bits |= CLASS_AT_RUNNING_LIMIT;
        dprintfx(D_ALWAYS, 0, "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n", name.chars(),
                 running, limit);
      }
    }
    const int i = class_index(name);
    // Slots are summed across machines while the constraint bits are merged, so a bit set by a
    // single machine stays set for the whole class.
    free_slots[i] += free;
    maximum_slots[i] += maximum;
    constraints[i] |= bits;
  }
}

// --- GetActiveScheddsInboundTransaction ----------------------------------------------------------

void GetActiveScheddsInboundTransaction::do_command() {
  stream->encode();
  cm::thecm->send_status(send_schedd_list, this);
  send_ending_integer();
}

int GetActiveScheddsInboundTransaction::send_schedd_list(cmMachine* machine, void* command) {
  // Only a schedd state of 0 is listed. Other machines return 1, so that being skipped is not
  // taken for a failed send.
  if (machine->schedd_state() != 0) return 1;
  auto* query = static_cast<GetActiveScheddsInboundTransaction*>(command);
  if (route_and_free(*query->stream, Element::allocate_string(machine->name()))) return 1;
  dprintfx(D_ALWAYS, 0, "Cannot send schedd name %s\n", machine->name().chars());
  return 0;
}

// --- DaemonInfoInboundTransaction ----------------------------------------------------------------

void DaemonInfoInboundTransaction::do_command() {
  // The dumps show every step, user and machine of the cluster: for its administrators only.
  if (!stream->isQuarrymillAdministrator()) {
    dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Request from %s refused: not an administrator.\n",
             stream->userName().chars());
    return;
  }
  ContextRef<QueryParms> parms(new QueryParms(0), kQueryParmsLabel);
  // Decoded without QueryReply, so this command sets no route flag and sends no ending integer.
  // Nothing is dumped unless the record arrived whole and asks for kSchedulerDumps.
  status = decode_query_parms(*stream, parms.get());
  if (!status) {
    dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Cannot receive command parameters.\n");
    return;
  }
  if ((parms->query_flags & kSchedulerDumps) == 0) {
    dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Request for unknown data type.\n");
    return;
  }
  dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Got request for daemon info.\n");
  PreemptResourcesTracker::printAnalysis();
  JobStartPreemptCollection::instance()->print();
  PreemptResourcesTracker::printGlobalStepPath();
  PreemptResourcesTracker::printInventory();
}
