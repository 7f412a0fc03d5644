/*
 * Tracks how much of a named resource is in use at each mpl index and which step booked it.
 * consume raises the amount at the current index and keeps a matching record in step_usages_;
 * release finds the records by step id and lowers the amounts again. Stream coding goes through
 * ResourceFields, except for values that need a check. The list functions match resources to
 * settings by name, so one that stays configured keeps its object and its amounts. Two hooks set
 * during static initialization let QmCluster configure and route its floating resources here.
 */
#include <climits>
#include "qm/Resource.h"

#include "ModelItems.h"
#include "qm/Cluster.h"
#include "qm/ContextAlloc.h"
#include "qm/ResourceAmountTime.h"
#include "qm/Specifications.h"
#include "qm/Stanzas.h"
#include "qm/SubTypes.h"
#include "util/ContextList.h"

// The resource's item table. The rows of the amounts in use and of the index store nothing:
// do_insert checks those values and stores them itself.
struct ResourceFields {
  static const model_items::FieldTable<QmResource>& table() {
    static const model_items::Field<QmResource> rows[] = {
        QM_MODEL_ID_FIELD(QmResource, SpecResourceName, name_),
        QM_MODEL_FIELD(QmResource, SpecResourceInitial, initial_),
        QM_MODEL_FIELD(QmResource, SpecResourceAll, all_),
        {SpecResourceUsed, false,
         [](QmResource& resource) { return model_items::element_of(resource.used_amounts()); },
         [](QmResource&, Element*) { return 0; },
         [](QmResource& resource, QmStream& stream) {
           return model_items::put(stream, SpecResourceUsed, resource.used_amounts());
         }},
        {SpecResourceMplId, false, [](QmResource& resource) { return model_items::element_of(resource.mpl_id_); },
         [](QmResource&, Element*) { return 0; },
         [](QmResource& resource, QmStream& stream) {
           return model_items::put(stream, SpecResourceMplId, resource.mpl_id_);
         }},
    };
    static const model_items::FieldTable<QmResource> fields(rows, "QmResource");
    return fields;
  }
};

namespace {

Context* make_resource() { return new QmResource; }

// The comma expression runs the registration during static initialization and leaves true as the
// stored value.
const bool resource_maker_registered = (register_context_alloc(QM_TYPE_RESOURCE, make_resource), true);

// A change that lasts to the end: at the last space nothing is undone.
int last_space() { return ResourceAmountTime::numberVirtualSpaces - 1; }

}  // namespace

QmResource::QmResource() : usages_(0, 5) { (void)resource_maker_registered; }

QmResource::QmResource(const string& name, unsigned long long initial, int all) : QmResource() {
  name_ = name;
  initial_ = initial;
  set_all(all);
}

QmResource::~QmResource() = default;

// A negative index returns 0 and leaves the current one as it was. usage(mpl) is called for its
// effect alone, before mpl_id_ moves.
int QmResource::set_mpl_id(int mpl) {
  if (mpl < 0) return 0;
  usage(mpl);
  mpl_id_ = mpl;
  return 1;
}

unsigned long long QmResource::used(int mpl) const {
  if (mpl < 0 || mpl >= usages_.size()) return 0;
  return usages_[mpl].amount;
}

// Keeps one record for each pair of step and index: booking 3 and then 2 for a step at the same
// index leaves a single record of 5. After a change of index a second record is made, because
// release must lower each amount where it was raised.
void QmResource::consume(unsigned long long requirement, const string& step_id) {
  if (requirement == 0) return;
  usage().increaseReal(requirement, last_space());
  for (StepUsage& booked : step_usages_) {
    if (booked.mpl == mpl_id_ && booked.step_id == step_id) {
      booked.amount += requirement;
      return;
    }
  }
  step_usages_.push_back(StepUsage{step_id, mpl_id_, requirement});
}

// Covers the step's records at all indexes, not just the current one. With 5 booked but 3 left in
// the amount, the result grows by 3 and the record still goes.
unsigned long long QmResource::release(const string& step_id) {
  unsigned long long released = 0;
  for (auto booked = step_usages_.begin(); booked != step_usages_.end();) {
    if (booked->step_id != step_id) {
      ++booked;
      continue;
    }
    Amount& amount = usage(booked->mpl);
    // The amount floors at 0 (a decode may have lowered it meanwhile); only what it held comes back.
    released += booked->amount < amount.amount ? booked->amount : amount.amount;
    amount.decreaseReal(booked->amount, last_space());
    // erase returns the iterator to the next record, so this path must not advance again.
    booked = step_usages_.erase(booked);
  }
  return released;
}

unsigned long long QmResource::amountUsedByStep(const string& step_id) const {
  unsigned long long held = 0;
  for (const StepUsage& booked : step_usages_) {
    // Tested by subtraction because the plain sum could wrap; it stops at ULLONG_MAX instead.
    if (booked.step_id == step_id) held = held > ULLONG_MAX - booked.amount ? ULLONG_MAX : held + booked.amount;
  }
  return held;
}

// Counts what a step holds into given_back once; a second call for the same id changes nothing.
// The bookings themselves stay until release.
void QmResource::giveBack(const string& step_id) {
  for (const string& counted : given_back_by_) {
    if (counted == step_id) return;
  }
  given_back_by_.push_back(step_id);
  const unsigned long long held = amountUsedByStep(step_id);
  given_back = given_back > ULLONG_MAX - held ? ULLONG_MAX : given_back + held;
}

// --- Items ---------------------------------------------------------------------------------------------

Vector<long long> QmResource::used_amounts() const {
  Vector<long long> amounts(usages_.size(), 5);
  for (int i = 0; i < usages_.size(); ++i) amounts[i] = static_cast<long long>(usages_[i].amount);
  return amounts;
}

// Reads into a local vector first, so an unreadable value leaves usages_ alone. On success the
// amounts are replaced as a whole but step_usages_ is not, which is how a record can exceed its
// amount in release.
int QmResource::insert_used(Element* value) {
  Vector<long long> amounts(0, 5);
  if (!model_items::value_of(value, amounts)) return 0;
  SimpleVector<Amount> arrived(amounts.size(), 5);
  for (int i = 0; i < amounts.size(); ++i) arrived[i].amount = static_cast<unsigned long long>(amounts[i]);
  usages_ = arrived;
  return 1;
}

int QmResource::insert_mpl_id(Element* value) {
  int mpl = 0;
  if (!model_items::value_of(value, mpl) || mpl < 0) return 0;
  // Index 0 is accepted even with no amounts stored, while index 2 needs at least 3 of them. The
  // amounts must therefore be inserted before a nonzero index.
  if (mpl > 0 && mpl >= usages_.size()) return 0;
  mpl_id_ = mpl;
  return 1;
}

int QmResource::encode(QmStream& stream) { return ResourceFields::table().encode(*this, stream); }

Element* QmResource::fetch(QM_Specification code) { return ResourceFields::table().fetch(*this, code); }

// Returns 0 just for a rejected list of amounts or index; an unreadable value for another item is
// passed over with 1.
int QmResource::do_insert(QM_Specification code, Element* value) {
  if (code == SpecResourceUsed) return insert_used(value);
  if (code == SpecResourceMplId) return insert_mpl_id(value);
  if (code == SpecResourceAll) {
    int all = 0;
    if (model_items::value_of(value, all)) set_all(all);
    return 1;
  }
  ResourceFields::table().insert(*this, code, value);
  return 1;  // an item of a later edition is skipped
}

// --- The list ------------------------------------------------------------------------------------------

void QmResourceList::configure(const QmMachineStanza& stanza) {
  std::vector<QmResourceSetting> settings;
  settings.reserve(static_cast<size_t>(stanza.resource_count()));
  for (int i = 0; i < stanza.resource_count(); ++i) settings.push_back(stanza.resource(i));
  configure(settings);
}

// Builds the new list aside, in the order of the settings. The search in configured comes before
// take, since a repeated name has already left the old list: settings A, B, A give A, B, with A
// set from the third entry.
void QmResourceList::configure(const std::vector<QmResourceSetting>& settings) {
  UiList<QmResource> configured;
  for (const QmResourceSetting& setting : settings) {
    // A name given again keeps its place and takes the later setting.
    QmResource* resource = find_in(configured, setting.name);
    if (resource == nullptr) {
      resource = take(setting.name);
      if (resource == nullptr) {
        resource = new QmResource(setting.name, 0, setting.all);
        resource->get_ref(kLabel);
      }
      configured.insert_last(resource);
    }
    // With all set, the amount in the setting is ignored and the earlier initial value stays, 0
    // for a new resource.
    if (!setting.all) resource->initial(static_cast<unsigned long long>(setting.amount));
    resource->set_all(setting.all);
    const QmCluster* cluster = QmConfig::this_cluster;
    const bool preemptable = cluster != nullptr && cluster->is_preemptable_resource(setting.name);
    resource->set_resource_type(preemptable ? QmResource::PREEMPTABLE : QmResource::PLAIN);
  }
  // What is left is no longer configured.
  clear();
  list_.transfer(configured);
}

namespace {

// The cluster's floating resources, set up at each reading of the configuration: the previous
// cluster's resources move over first, so that what the central manager charged stays in use.
void configure_cluster_resources(QmCluster& next, QmCluster* previous) {
  // Adopting comes before configure, which looks for existing resources by name in this list. The
  // second test keeps a cluster from adopting its own list.
  if (previous != nullptr && previous != &next) next.resource_list().adopt(previous->resource_list());
  next.resource_list().configure(next.floating_resource_settings());
}

const char* const kFloatingLabel = "QmCluster::floating resources";

// The list the cluster's resources travel in: it shares them (releases, never deletes).
int route_cluster_resources(QmCluster& cluster, QmStream& stream) {
  auto* list = new ContextList<QmResource>;
  list->setDeleteOnClear(0);
  list->get_ref(kFloatingLabel);
  int ok = 0;
  if (stream.isEncoding()) {
    UiListCursor cursor = nullptr;
    for (QmResource* resource = cluster.getFirstResource(cursor); resource != nullptr;
         resource = cluster.getNextResource(cursor)) {
      list->insert_last(resource);
    }
    Element* element = list;
    ok = stream.route(element);
  } else {
    Element* into = list;
    ok = Element::route_decode(stream, into);
    // The cluster's list is cleared only after a complete decode, so a failed one leaves its
    // resources in place.
    if (ok) {
      cluster.resource_list().clear();
      ContextList<QmResource>::cursor_t cursor = nullptr;
      for (QmResource* resource = list->next(cursor); resource != nullptr; resource = list->next(cursor)) {
        cluster.resource_list().append(resource);
      }
    }
  }
  list->rel_ref(kFloatingLabel);
  return ok;
}

[[maybe_unused]] const bool cluster_resources_hook = [] {
  QmCluster::configure_resources = configure_cluster_resources;
  QmCluster::route_resources = route_cluster_resources;
  return true;
}();

}  // namespace
