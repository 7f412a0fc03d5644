/*
 * Models a network adapter that matches requirements, hands out usages and books its own use. Item
 * coding runs through one static table, except for the list of managed adapters, which the coding
 * methods handle themselves. A matching pass marks the requirements it takes and remembers them in
 * served_ until clearReqs(). Booking rests on two counts, one of all users and one of exclusive
 * users: real amounts change as usages are serviced or given back, virtual ones through
 * requirement marks that are zeroed, gathered and then applied.
 */
#include "qm/Adapter.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "ModelItems.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/ContextAlloc.h"
#include "qm/ContextRef.h"
#include "qm/Node.h"
#include "qm/QmError.h"
#include "qm/ResourceAmountTime.h"
#include "qm/Specifications.h"
#include "util/ContextList.h"
#include "util/UiList.h"

// The adapter's item table.
struct AdapterFields {
  // The rows and the table are function statics, built on the first call, so a call made during
  // static initialization still finds them ready. The managed adapters have no row: their list
  // goes through take_managed(), which keeps its references.
  static const model_items::FieldTable<QmAdapter>& table() {
    static const model_items::Field<QmAdapter> rows[] = {
        QM_MODEL_ID_FIELD(QmAdapter, SpecAdapterName, name_),
        QM_MODEL_FIELD(QmAdapter, SpecAdapterNetworkType, network_type_),
        QM_MODEL_FIELD(QmAdapter, SpecAdapterInterfaceName, interface_name_),
        QM_MODEL_FIELD(QmAdapter, SpecAdapterInterfaceAddress, interface_address_),
        QM_MODEL_FIELD(QmAdapter, SpecAdapterWindowCount, window_count_),
        QM_MODEL_FIELD(QmAdapter, SpecAdapterWindowConnectivity, window_connectivity_),
        QM_MODEL_FIELD(QmAdapter, SpecAdapterNetworkId, network_id_),
        QM_MODEL_FIELD(QmAdapter, SpecAdapterFreeWindows, free_windows_),
        QM_MODEL_FIELD(QmAdapter, SpecAdapterExclusiveUse, exclusive_use_),
        QM_MODEL_FIELD(QmAdapter, SpecAdapterReady, ready_),
        QM_MODEL_FIELD(QmAdapter, SpecAdapterLinkStates, link_states_),
        QM_MODEL_FIELD(QmAdapter, SpecAdapterMultilinkList, multilink_list_),
        QM_MODEL_FIELD(QmAdapter, SpecAdapterAvailableMemory, available_memory_),
        // The state is atomic: read and written through its accessors.
        model_items::Field<QmAdapter>{
            SpecAdapterOpState, false,
            [](QmAdapter& adapter) -> Element* {
              return model_items::element_of(static_cast<int>(adapter.opState()));
            },
            [](QmAdapter& adapter, Element* value) {
              int state = 0;
              // A value that does not convert to an int is refused here, before the atomic state
              // is touched.
              if (!model_items::value_of(value, state)) return 0;
              adapter.setOpState(static_cast<unsigned>(state));
              return 1;
            },
            [](QmAdapter& adapter, QmStream& stream) {
              return model_items::put(stream, SpecAdapterOpState, static_cast<int>(adapter.opState()));
            }},
    };
    static const model_items::FieldTable<QmAdapter> fields(rows, "QmAdapter");
    return fields;
  }
};

namespace {

// The kind each kind is a special case of; 0 at the top.
int parent_kind(int kind) {
  // Climbing from QM_TYPE_MEMBER_SWITCH_ADAPTER_WINDOWS gives the member switch adapter, the
  // switch adapter, QM_TYPE_ADAPTER and then 0. The aggregate kind hangs under
  // QM_TYPE_ADAPTER_MANAGER, so it does not count as a QM_TYPE_ADAPTER. The chain must stay free
  // of cycles, because isType() climbs until it meets 0.
  switch (kind) {
    case QM_TYPE_SWITCH_ADAPTER: return QM_TYPE_ADAPTER;
    case QM_TYPE_LOCAL_SWITCH_ADAPTER: return QM_TYPE_SWITCH_ADAPTER;
    case QM_TYPE_MEMBER_SWITCH_ADAPTER: return QM_TYPE_SWITCH_ADAPTER;
    case QM_TYPE_MEMBER_SWITCH_ADAPTER_WINDOWS: return QM_TYPE_MEMBER_SWITCH_ADAPTER;
    case QM_TYPE_AGGREGATE_ADAPTER: return QM_TYPE_ADAPTER_MANAGER;
    default: return 0;
  }
}

template <int Kind>
Context* make_adapter() {
  return new QmAdapter(Kind);
}

// Decoded adapters of every kind are made here.
const bool adapter_makers_registered = [] {
  // Runs once, during static initialization. A new kind needs a line here as well as a case in
  // parent_kind(), or the constructor turns it into a plain adapter.
  register_context_alloc(QM_TYPE_ADAPTER, make_adapter<QM_TYPE_ADAPTER>);
  register_context_alloc(QM_TYPE_SWITCH_ADAPTER, make_adapter<QM_TYPE_SWITCH_ADAPTER>);
  register_context_alloc(QM_TYPE_LOCAL_SWITCH_ADAPTER, make_adapter<QM_TYPE_LOCAL_SWITCH_ADAPTER>);
  register_context_alloc(QM_TYPE_MEMBER_SWITCH_ADAPTER, make_adapter<QM_TYPE_MEMBER_SWITCH_ADAPTER>);
  register_context_alloc(QM_TYPE_MEMBER_SWITCH_ADAPTER_WINDOWS, make_adapter<QM_TYPE_MEMBER_SWITCH_ADAPTER_WINDOWS>);
  register_context_alloc(QM_TYPE_AGGREGATE_ADAPTER, make_adapter<QM_TYPE_AGGREGATE_ADAPTER>);
  return true;
}();

}  // namespace

QmAdapter::QmAdapter(int kind) : kind_(is_adapter_kind(kind) ? kind : QM_TYPE_ADAPTER) {
  (void)adapter_makers_registered;
}

// References to a managed list are taken and released under this one label, so each release names
// the same holder as its take.
const char* const kManagedLabel = "QmAdapter::managedAdapters";

QmAdapter::~QmAdapter() {
  if (managed_ != nullptr) managed_->rel_ref(kManagedLabel);
}

int QmAdapter::is_adapter_kind(int kind) {
  // The two top kinds are named outright because parent_kind() gives 0 for them, just as it does
  // for an unknown kind.
  return kind == QM_TYPE_ADAPTER || kind == QM_TYPE_ADAPTER_MANAGER || parent_kind(kind) != 0;
}

// Only state 1 counts as connected, and an index outside the list answers 0 instead of reading
// past it.
int QmAdapter::linkConnected(int i) const { return i >= 0 && i < link_states_.size() && link_states_[i] == 1 ? 1 : 0; }

// Only an aggregate manages others; the list is made with the first adapter added. After
// update_from() the list may be shared with another QmAdapter, and an adapter added through one
// then shows in both.
int QmAdapter::addManagedAdapter(QmAdapter* adapter) {
  if (kind_ != QM_TYPE_AGGREGATE_ADAPTER || adapter == nullptr) return 0;
  if (managed_ == nullptr) {
    managed_ = new ContextList<QmAdapter>;
    managed_->setDeleteOnClear(0);
    managed_->get_ref(kManagedLabel);
  }
  managed_->insert_last(adapter);  // the list takes its reference
  return 1;
}

int QmAdapter::take_managed(ContextList<QmAdapter>* list) {
  if (kind_ != QM_TYPE_AGGREGATE_ADAPTER || list == nullptr) return 0;
  // Taking the list already held succeeds without touching its references.
  if (list == managed_) return 1;
  list->setDeleteOnClear(0);  // the adapters are shared: released, never deleted
  list->get_ref(kManagedLabel);
  if (managed_ != nullptr) managed_->rel_ref(kManagedLabel);
  managed_ = list;
  return 1;
}

int QmAdapter::isType(int type) const {
  // A local switch adapter answers 1 for its own kind, for the switch adapter and for
  // QM_TYPE_ADAPTER, but 0 for a member switch adapter, which is on another branch.
  for (int kind = kind_; kind != 0; kind = parent_kind(kind)) {
    if (kind == type) return 1;
  }
  return 0;
}

// Copies the description only: the use counts, the served requirements and the preempt marks stay
// this adapter's own. A new described field needs a line here besides its row in the table.
void QmAdapter::update_from(const QmAdapter& other) {
  if (&other == this) return;
  // The kind goes first because take_managed() tests it: a plain adapter updated from an aggregate
  // would otherwise refuse the list.
  kind_ = other.kind_;
  name_ = other.name_;
  network_type_ = other.network_type_;
  interface_name_ = other.interface_name_;
  interface_address_ = other.interface_address_;
  window_count_ = other.window_count_;
  window_connectivity_ = other.window_connectivity_;
  setOpState(other.opState());
  ready_ = other.ready_;
  network_id_ = other.network_id_;
  free_windows_ = other.free_windows_;
  exclusive_use_ = other.exclusive_use_;
  link_states_ = other.link_states_;
  multilink_list_ = other.multilink_list_;
  available_memory_ = other.available_memory_;
  if (other.managed_ != nullptr) {
    // The list is shared by reference, not copied.
    take_managed(other.managed_);
  } else if (managed_ != nullptr) {
    managed_->rel_ref(kManagedLabel);
    managed_ = nullptr;
  }
}

int QmAdapter::matches(Element* key) {
  // A missing key or one of another element type is no match; only then is its text read and
  // compared with the whole name.
  if (key == nullptr || key->type() != 55) return 0;
  string text;
  key->to_string(text);
  return text == name_ ? 1 : 0;
}

// A requirement may name this adapter or just its network type, so several adapters can fit the
// same one. The mark set in markServed() decides which of them gets it.
int QmAdapter::serves(const AdapterReq& requirement) const {
  return requirement.name == name_ || requirement.name == network_type_ ? 1 : 0;
}

// The answer is all or nothing: one newly marked requirement gives INT_MAX, none gives 0.
// Requirements marked earlier do not count, so a second call on the same list gives 0 unless the
// marks were reset. served_ is added to, not replaced, and holds bare pointers, so the
// requirements must live until clearReqs().
int QmAdapter::canService(Node&, UiList<AdapterReq>& requirements, _can_service_when, QmError** error, int) {
  if (error != nullptr) *error = nullptr;
  return markServed(requirements, &served_) > 0 ? INT_MAX : 0;
}

void QmAdapter::prepareFutureUsage(Node*) { future_released = 0; }

int QmAdapter::releaseFutureUsage(Step*) { return 1; }

int QmAdapter::futureSatisfiedRequirements(UiList<AdapterReq>& requirements) {
  // Without a list to fill, served_ stays as it is, but the requirements are still marked as
  // taken.
  return markServed(requirements, nullptr);
}

int QmAdapter::markServed(UiList<AdapterReq>& requirements, std::vector<AdapterReq*>* taken) const {
  int marked = 0;
  UiListCursor cursor = nullptr;
  for (AdapterReq* requirement = requirements.next(cursor); requirement != nullptr;
       requirement = requirements.next(cursor)) {
    // Of three requirements, one marked before, one naming another adapter and one naming this
    // adapter's network type, only the last is marked and the result is 1.
    if (requirement->service_mark != 0 || !serves(*requirement)) continue;
    requirement->service_mark = 1;
    if (taken != nullptr) taken->push_back(requirement);
    ++marked;
  }
  return marked;
}

int QmAdapter::canServiceStartedJob(Node&, QmAdapterUsage* usage, _can_service_when, int) {
  return usage != nullptr ? INT_MAX : 0;
}

// The position is kept in the adapter itself, so only one walk over served_ can be under way at a
// time. Null ends it.
AdapterReq* QmAdapter::getFirstAdapterReq(int) {
  next_served_ = 0;
  return getNextAdapterReq(0);
}

AdapterReq* QmAdapter::getNextAdapterReq(int) {
  return next_served_ < served_.size() ? served_[next_served_++] : nullptr;
}

void QmAdapter::clearReqs() {
  served_.clear();
  next_served_ = 0;
}

// The counts hold users, not free room, so giving resources back lowers them. This must mirror
// decreaseRealResources() exactly: an exclusive usage was counted in both and has to leave both.
QmError* QmAdapter::increaseRealResources(QmAdapterUsage* usage, int) {
  if (usage == nullptr) return nullptr;
  const int last = ResourceAmountTime::lastInterferingVirtualSpace;
  use_count.decreaseReal(1, last);
  if (usage->exclusive != 0) exclusive_count.decreaseReal(1, last);
  return nullptr;
}

// Starting from zero, a shared usage brings the use count to 1 and leaves the exclusive count at
// 0, while an exclusive usage brings both to 1.
QmError* QmAdapter::decreaseRealResources(QmAdapterUsage* usage, int) {
  if (usage == nullptr) return nullptr;
  const int last = ResourceAmountTime::lastInterferingVirtualSpace;
  use_count.increaseReal(1, last);
  if (usage->exclusive != 0) exclusive_count.increaseReal(1, last);
  return nullptr;
}

// With one shared user booked, the counts are 1 and 0: another shared usage passes, an exclusive
// one is refused. With one exclusive user they are 1 and 1, and both are refused. Marks not yet
// applied weigh as much as booked use.
int QmAdapter::test_schedule_with_requirements(QmAdapterUsage* usage) {
  if (usage == nullptr) return 1;
  // Someone holds or is to keep the adapter to itself; or the usage wants it alone while it is in
  // use or to be kept in use.
  if (exclusive_count.getVirtual() + exclusive_count.requirement > 0) return 0;
  if (usage->exclusive != 0 && use_count.getVirtual() + use_count.requirement > 0) return 0;
  return 1;
}

void QmAdapter::setUsagePreempted(QmAdapterUsage* usage, int preempted) {
  if (usage != nullptr) usage->preempted = preempted != 0;
}

void QmAdapter::markPreemptable(QmAdapterUsage usage, int mpl) {
  if (mpl < 0) return;
  // The outer vector is indexed by mpl and grows on demand: a first mark for mpl 2 makes three
  // lists, the first two empty.
  if (preempt_marks_.size() <= static_cast<size_t>(mpl)) preempt_marks_.resize(static_cast<size_t>(mpl) + 1);
  preempt_marks_[static_cast<size_t>(mpl)].push_back({usage.window, usage.instances});
}

void QmAdapter::clearPreempt(int mpl) {
  // Empties the list of this mpl but keeps its slot, so the indexes of the others do not move.
  if (mpl >= 0 && static_cast<size_t>(mpl) < preempt_marks_.size()) preempt_marks_[static_cast<size_t>(mpl)].clear();
}

int QmAdapter::preemptMarks(int mpl) const {
  if (mpl < 0 || static_cast<size_t>(mpl) >= preempt_marks_.size()) return 0;
  return static_cast<int>(preempt_marks_[static_cast<size_t>(mpl)].size());
}

// Comes before a round of increaseRequirementsOnResourcesBy() calls, so that marks left from an
// earlier round are not applied again.
void QmAdapter::initializeRequirementsOnResources() {
  use_count.requirement = 0;
  exclusive_count.requirement = 0;
}

void QmAdapter::increaseRequirementsOnResourcesBy(QmAdapterUsage* usage) {
  if (usage == nullptr) return;
  use_count.requirement += 1;
  if (usage->exclusive != 0) exclusive_count.requirement += 1;
}

void QmAdapter::decreaseRequirementsOnResourcesBy(QmAdapterUsage* usage) {
  if (usage == nullptr) return;
  use_count.requirement -= 1;
  if (usage->exclusive != 0) exclusive_count.requirement -= 1;
}

// Applies the gathered marks to both counts. The marks themselves are not reset here; the caller
// does that with initializeRequirementsOnResources().
void QmAdapter::increaseVirtualResourcesByRequirements() {
  use_count.increaseVirtualResourcesByRequirements();
  exclusive_count.increaseVirtualResourcesByRequirements();
}

void QmAdapter::decreaseVirtualResourcesByRequirements() {
  use_count.decreaseVirtualResourcesByRequirements();
  exclusive_count.decreaseVirtualResourcesByRequirements();
}

void QmAdapter::initializeVirtualResources(int space) {
  use_count.resetVirtual(space);
  exclusive_count.resetVirtual(space);
}

int QmAdapter::encode(QmStream& stream) {
  if (!AdapterFields::table().encode(*this, stream)) return 0;
  // The managed list follows the table's items, and only if there is one and the stream asks for
  // it; leaving it out is not an error.
  if (managed_ == nullptr || !stream.wants(SpecAdapterManagedAdapters)) return 1;
  return model_items::put_context(stream, SpecAdapterManagedAdapters, managed_);
}

Element* QmAdapter::fetch(QM_Specification code) {
  // The adapter's own list: a shared object, which deallocate() leaves alone.
  if (code == SpecAdapterManagedAdapters) return managed_;
  return AdapterFields::table().fetch(*this, code);
}

int QmAdapter::decode(QM_Specification code, QmStream& stream) {
  if (code != SpecAdapterManagedAdapters) return Context::decode(code, stream);
  auto* list = new ContextList<QmAdapter>;
  Element* into = list;
  if (!Element::route_decode(stream, into)) {
    // A list that failed to decode is dropped before take_managed() sees it, so the adapter keeps
    // the list it had.
    release_decoded(list);
    return 0;
  }
  // This temporary reference holds the list across take_managed(), which adds its own on success.
  // If the adapter is no aggregate and refuses the list, the release below gives up the last
  // reference this method has.
  list->get_ref(kManagedLabel);
  take_managed(list);
  list->rel_ref(kManagedLabel);
  return 1;
}

int QmAdapter::do_insert(QM_Specification code, Element* value) {
  // A value of another type becomes null in the cast, and take_managed() answers 0 for it.
  if (code == SpecAdapterManagedAdapters) return take_managed(dynamic_cast<ContextList<QmAdapter>*>(value));
  AdapterFields::table().insert(*this, code, value);
  return 1;  // an item of a later edition is skipped
}

// Builds the usage, hands it to the machine usage and charges the real counts, whereas
// assignUsage() works on the virtual ones. The task count is stored as instances, but the adapter
// is charged for one user whatever that count is.
QmError* QmAdapter::serviceRequirement(NodeMachineUsage* usage, AdapterReq& requirement, int tasks, int mpl) {
  if (usage == nullptr || !serves(requirement)) {
    return new QmError(-1, QmError::ERROR, 0, 0, "Adapter %s cannot serve the requirement %s.\n", name_.chars(),
                       requirement.name.chars());
  }
  auto* made = new QmAdapterUsage;
  made->adapter_name = name_;
  made->interface_address = interface_address_;
  made->protocol = requirement.protocol;
  made->user_space = requirement.subsystem == AdapterReq::US ? 1 : 0;
  made->ip = made->user_space ? 0 : 1;
  made->exclusive = requirement.sharing == AdapterReq::NOT_SHARED ? 1 : 0;
  made->rcxt_blocks = requirement.rcxt_blocks;
  made->instances = tasks;
  fillUsageIds(made);
  usage->addAdapter(this, made);
  return decreaseRealResources(made, mpl);
}

// Compares names only and changes nothing. takeBack() does not repeat this check, so the caller
// has to ask here first.
QmError* QmAdapter::canTakeBack(QmAdapterUsage* usage) {
  if (usage == nullptr) return new QmError(-1, QmError::ERROR, 0, 0, "Adapter %s: no usage to take back.\n", name_.chars());
  if (strcmpx(usage->adapter_name.chars(), name_.chars()) != 0) {
    return new QmError(-1, QmError::ERROR, 0, 0, "Adapter %s cannot take back a usage of adapter %s.\n", name_.chars(),
                       usage->adapter_name.chars());
  }
  return nullptr;
}

void QmAdapter::takeBack(QmAdapterUsage* usage, int mpl, int rebook) {
  if (usage == nullptr) return;
  // With rebook set, the usage is counted as a real user again; otherwise only its preempted flag
  // is cleared.
  if (rebook) {
    if (QmError* error = decreaseRealResources(usage, mpl)) delete error;
  }
  setUsagePreempted(usage, 0);
}

void QmAdapter::fillUsageIds(QmAdapterUsage* usage) const {
  if (usage == nullptr) return;
  usage->network_id = network_id_;
  // Counts all links, connected or not; the state below is a snapshot that does not follow later
  // changes.
  usage->link_count = link_states_.size();
  usage->op_state = static_cast<int>(op_state_.load());
}

// The base is default constructed rather than copied, so the copy starts with Context state of its
// own. A new member must be added to this list, or copies such as the argument of
// markPreemptable() lose it.
QmAdapterUsage::QmAdapterUsage(const QmAdapterUsage& other)
    : Context(),
      adapter_name(other.adapter_name),
      interface_address(other.interface_address),
      protocol(other.protocol),
      user_space(other.user_space),
      window(other.window),
      exclusive(other.exclusive),
      memory(other.memory),
      rcxt_blocks(other.rcxt_blocks),
      instances(other.instances),
      preempted(other.preempted),
      instance_number(other.instance_number),
      ip(other.ip),
      window2(other.window2),
      amount32(other.amount32),
      network_id(other.network_id),
      link_count(other.link_count),
      op_state(other.op_state) {}

string QmAdapterUsage::text() const {
  char line[512];
  // snprintf cuts an overlong line at 511 characters and still terminates it.
  snprintf(line, sizeof line, "adapter %s protocol %s subsystem %s window %d memory %lld instance %d",
           adapter_name.chars(), protocol.chars(), user_space ? "US" : "IP", window, memory, instance_number);
  return string(line);
}

// Does not ask serves(), so the requirement must have been matched beforehand. A missing machine
// usage is reported before anything is booked.
QmError* QmAdapter::assignUsage(NodeMachineUsage* usage, const AdapterReq& requirement, int tasks) {
  if (usage == nullptr) {
    return new QmError(-1, QmError::ERROR, 0, 0, "Adapter %s: no machine usage to take the usage for %s.\n",
                       name_.chars(), requirement.name.chars());
  }
  ContextRef<QmAdapterUsage> made(new QmAdapterUsage, "QmAdapter::assignUsage");
  made->adapter_name = name_;
  made->interface_address = interface_address_;
  made->protocol = requirement.protocol;
  made->user_space = requirement.subsystem == AdapterReq::US ? 1 : 0;
  made->exclusive = requirement.sharing == AdapterReq::NOT_SHARED ? 1 : 0;
  made->rcxt_blocks = requirement.rcxt_blocks;
  made->instances = tasks;
  // Only this usage's share: the marks are scratch between two phases of one caller.
  initializeRequirementsOnResources();
  increaseRequirementsOnResourcesBy(made.get());
  decreaseVirtualResourcesByRequirements();
  // Zeroed again because test_schedule_with_requirements() adds the marks to the virtual amount
  // and would otherwise weigh this usage through both.
  initializeRequirementsOnResources();
  usage->addAdapter(this, made.get());
  return nullptr;
}
