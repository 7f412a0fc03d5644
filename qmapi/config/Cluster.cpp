/*
 * Holds the cluster-wide configuration values and moves them on and off a stream as coded items.
 * encode writes a fixed sequence of codes; on the way in, decode handles the floating resources
 * itself and leaves the other codes to QmConfig::decode. fetch and do_insert are two sides of one
 * mapping, so a new item needs a case in both and a place in encode. The resource part goes
 * through static hooks that are null until something sets them.
 */
#include "qm/Cluster.h"

#include "ConfigText.h"
#include "qm/ContextAlloc.h"
#include "qm/CText.h"
#include "qm/Specifications.h"
#include "qm/Expr.h"
#include "qm/FairShare.h"
#include "qm/MCluster.h"

int FairShare::isOn = 0;
int FairShare::fair_share_interval = 168;
int FairShare::fair_share_total_shares = 0;

const char* enum_to_string(Sched_Type type) {
  switch (type) {
    case GANG: return "GANG";
    case BACKFILL: return "BACKFILL";
    case API: return "API";
    default: return "QM_DEFAULT";
  }
}

namespace {

// Decoding makes clusters through this.
const bool registered = register_context_alloc(65, []() -> Context* { return new QmCluster(); }) || true;

Element* strings(const Vector<string>& v) { return Element::allocate_array(55, const_cast<Vector<string>&>(v)); }

// Reads into a scratch vector first, so a null or unconvertible element answers 0 and leaves out
// as it was.
int take(Element* value, Vector<string>& out) {
  Vector<string> read(0, 5);
  if (value == nullptr || !value->to_vector(read)) return 0;
  out = read;
  return 1;
}

int take(Element* value, int& out) { return value != nullptr && value->to_int(out); }

// The deleter for the priority expressions: shared_ptr holds them as const, so the const is cast
// away for free_expr.
void free_owned(const Expr* e) { free_expr(const_cast<Expr*>(e)); }

}  // namespace

QmCluster::QmCluster()
    : central_manager_list_(0, 5), admin_list_(0, 5), machine_list_(0, 5), schedd_host_list_(0, 5) {
  stanza_type_ = 65;
  (void)registered;
}

QmCluster::~QmCluster() {
  if (mcluster_ != nullptr) mcluster_->rel_ref("QmCluster");
}

// Takes a reference for the caller before handing out the pointer, so a non-null result must be
// given back with rel_ref. The cluster's own reference is separate and is dropped in the
// destructor.
QmMCluster* QmCluster::getMCluster() const {
  if (mcluster_ != nullptr) mcluster_->get_ref("QmCluster::getMCluster");
  return mcluster_;
}

void (*QmCluster::configure_resources)(QmCluster& next, QmCluster* previous) = nullptr;
int (*QmCluster::route_resources)(QmCluster& cluster, QmStream& stream) = nullptr;

void QmCluster::init_default() {
  munge_socket_ = "/var/run/munge/munge.socket.2";
  mail_ = "/usr/sbin/sendmail -oi";
}


// The cluster takes the expression over: free_owned releases it when the last shared_ptr to it
// goes, so the caller must not free it.
void QmCluster::set_machprio(Expr* expression) { machprio_ = std::shared_ptr<const Expr>(expression, free_owned); }
void QmCluster::set_sysprio(Expr* expression) { sysprio_ = std::shared_ptr<const Expr>(expression, free_owned); }

bool QmCluster::schedules_by(const char* resource) const {
  if (resource == nullptr) return false;
  for (int i = 0; i < schedule_by_resources_.size(); ++i) {
    if (strcmpx(schedule_by_resources_[i].chars(), resource) == 0) return true;
  }
  return false;
}

// The name is upper-cased before the search, so the map must be keyed in upper case: "small" finds
// the entry "SMALL". The result points into the map and lasts only as long as that entry.
const QmPreemptclass* QmCluster::getPreemptclass(const string& class_name) const {
  auto it = preempt_classes_.find(qm_config::upper(class_name.chars()));
  return it == preempt_classes_.end() ? nullptr : &it->second;
}

const QmStartclass* QmCluster::getCMStartclass(const string& class_name) const {
  auto it = start_classes_.find(qm_config::upper(class_name.chars()));
  return it == start_classes_.end() ? nullptr : &it->second;
}

const QmStartclass* QmCluster::getStartclass(const string& class_name) const {
  return getCMStartclass(class_name);
}

int QmCluster::encode(QmStream& stream) {
  for (QM_Specification code : {SpecClusterCentralManagerList, SpecClusterAdminList, SpecClusterMachineList,
                                SpecClusterScheddHostList, SpecClusterNegotiatorInterval, SpecClusterSchedulerType,
                                SpecClusterPreemptionSupport, SpecClusterScheduleByResources}) {
    if (!route_variable(stream, code)) return 0;
  }
  if (route_resources != nullptr) {
    // The code is written by hand because fetch has no element for this item. The hook writes the
    // body after it, and decode hands the body to the same hook.
    int item = SpecClusterFloatingResources;
    if (!stream.route(item) || !route_resources(*this, stream)) return 0;
  }
  return route_variable(stream, SpecClusterSysprioThreshold);
}

int QmCluster::decode(QM_Specification code, QmStream& stream) {
  if (code != SpecClusterFloatingResources || route_resources == nullptr) return QmConfig::decode(code, stream);
  return route_resources(*this, stream);
}

Element* QmCluster::fetch(QM_Specification code) {
  switch (code) {
    case SpecClusterCentralManagerList: return strings(central_manager_list_);
    case SpecClusterAdminList: return strings(admin_list_);
    case SpecClusterMachineList: return strings(machine_list_);
    case SpecClusterScheddHostList: return strings(schedd_host_list_);
    case SpecClusterNegotiatorInterval: return Element::allocate_int(negotiator_interval_);
    case SpecClusterSchedulerType: return Element::allocate_int(scheduler_type_);
    case SpecClusterPreemptionSupport: return Element::allocate_int(preemption_support_);
    case SpecClusterScheduleByResources: return strings(schedule_by_resources_);
    case SpecClusterSysprioThreshold: return Element::allocate_int(sysprio_threshold_to_ignore_step_);
    default: return nullptr;
  }
}

int QmCluster::do_insert(QM_Specification code, Element* value) {
  int number = 0;
  switch (code) {
    case SpecClusterCentralManagerList: return take(value, central_manager_list_);
    case SpecClusterAdminList: return take(value, admin_list_);
    case SpecClusterMachineList: return take(value, machine_list_);
    case SpecClusterScheddHostList: return take(value, schedd_host_list_);
    case SpecClusterNegotiatorInterval: return take(value, negotiator_interval_);
    case SpecClusterSchedulerType:
      if (!take(value, number)) return 0;
      // A number other than the three named schedulers is stored as QM_DEFAULT and still counts as
      // success.
      scheduler_type_ = (number == GANG || number == BACKFILL || number == API) ? static_cast<Sched_Type>(number)
                                                                                 : QM_DEFAULT;
      return 1;
    case SpecClusterPreemptionSupport: return take(value, preemption_support_);
    case SpecClusterScheduleByResources: return take(value, schedule_by_resources_);
    case SpecClusterSysprioThreshold: return take(value, sysprio_threshold_to_ignore_step_);
    // An unknown code answers 1, so an item this class does not know is not reported as a failure.
    default: return 1;
  }
}
