// AdapterReq and QmResourceReq: item coding and texts.
#include "qm/AdapterReq.h"

#include "ModelItems.h"
#include "qm/ResourceReq.h"
#include "qm/Specifications.h"

using model_items::Field;
using model_items::FieldTable;

namespace {

// Encoding, fetching and inserting share this table, so a member becomes an item in all three by
// gaining one row. It is built on first use.
const FieldTable<AdapterReq>& adapter_req_fields() {
  static const Field<AdapterReq> rows[] = {
      QM_MODEL_FIELD(AdapterReq, SpecAdapterReqName, name),
      QM_MODEL_FIELD(AdapterReq, SpecAdapterReqProtocol, protocol),
      QM_MODEL_FIELD(AdapterReq, SpecAdapterReqSharing, sharing),
      QM_MODEL_FIELD(AdapterReq, SpecAdapterReqSubsystem, subsystem),
      QM_MODEL_FIELD(AdapterReq, SpecAdapterReqCommLevel, comm_level),
      QM_MODEL_FIELD(AdapterReq, SpecAdapterReqInstances, instances),
      QM_MODEL_FIELD(AdapterReq, SpecAdapterReqRcxtBlocks, rcxt_blocks),
      QM_MODEL_FIELD(AdapterReq, SpecAdapterReqServiceClass, _service_class),
  };
  static const FieldTable<AdapterReq> table(rows, "AdapterReq");
  return table;
}

const FieldTable<QmResourceReq>& resource_req_fields() {
  static const Field<QmResourceReq> rows[] = {
      QM_MODEL_FIELD(QmResourceReq, SpecResourceReqName, name),
      QM_MODEL_FIELD(QmResourceReq, SpecResourceReqAmount, amount),
      QM_MODEL_FIELD(QmResourceReq, SpecResourceReqStates, states),
  };
  static const FieldTable<QmResourceReq> table(rows, "QmResourceReq");
  return table;
}

}  // namespace

// --- AdapterReq ----------------------------------------------------------------------------------

AdapterReq::AdapterReq() { (void)model_items::makers_registered(); }

// Delegates to the default constructor, so the makers are referred to here too. The communication
// level and the service class are not parameters and keep their defaults. The parameters hide the
// members of the same name, hence this-> in the body.
AdapterReq::AdapterReq(const string& name, const string& protocol, int subsystem, int sharing, int instances,
                       int rcxt_blocks)
    : AdapterReq() {
  this->name = name;
  this->protocol = protocol;
  this->subsystem = subsystem;
  this->sharing = sharing;
  this->instances = instances;
  this->rcxt_blocks = rcxt_blocks;
}

AdapterReq::~AdapterReq() = default;

int AdapterReq::encode(QmStream& stream) { return adapter_req_fields().encode(*this, stream); }

Element* AdapterReq::fetch(QM_Specification code) { return adapter_req_fields().fetch(*this, code); }

int AdapterReq::do_insert(QM_Specification code, Element* value) {
  // The table's result is dropped, so an item it cannot place does not count as a failure.
  adapter_req_fields().insert(*this, code, value);
  return 1;
}

// Gives texts of the form name(protocol,US,NOT_SHARED,HIGH,4), where the last part is the number
// of instances.
string AdapterReq::format() const {
  return name + "(" + protocol + "," + subsystemName(subsystem) + "," + sharingName(sharing) + "," +
         commLevelName(comm_level) + "," + string(instances) + ")";
}

const char* AdapterReq::sharingName(int value) {
  // The value picks the name by its place, so this order must follow the values of the sharing
  // constants.
  return model_items::name_of({"SHARED", "STEP_SHARED", "NOT_SHARED"}, value);
}

const char* AdapterReq::subsystemName(int value) { return model_items::name_of({"IP", "US"}, value); }

const char* AdapterReq::commLevelName(int value) { return model_items::name_of({"LOW", "AVERAGE", "HIGH"}, value); }

// --- QmResourceReq ---------------------------------------------------------------------------------

QmResourceReq::QmResourceReq() : states(0, 5), saved_states(0, 5) {
  (void)model_items::makers_registered();
  // A requirement starts with one unresolved space, so state 0 can be read at once.
  states.insert(REQ_UNRESOLVED);
}

QmResourceReq::QmResourceReq(const string& req_name, long long req_amount) : QmResourceReq() {
  name = req_name;
  amount = req_amount;
}

QmResourceReq::~QmResourceReq() = default;

// Overwrites the spaces there are and adds none; their number is changed by setSpaces().
void QmResourceReq::setStates(_req_state state) {
  for (int i = 0; i < states.size(); ++i) states[i] = state;
}

// Spaces that remain keep their state, new ones start unresolved and surplus ones go from the end.
// Growing from 1 to 3 adds two unresolved spaces; a count of 0 or less is raised to 1, so state 0
// stays readable.
void QmResourceReq::setSpaces(int count) {
  if (count < 1) count = 1;
  while (states.size() < count) states.insert(REQ_UNRESOLVED);
  while (states.size() > count) states.remove(states.size() - 1);
}

int QmResourceReq::encode(QmStream& stream) { return resource_req_fields().encode(*this, stream); }

Element* QmResourceReq::fetch(QM_Specification code) { return resource_req_fields().fetch(*this, code); }

int QmResourceReq::do_insert(QM_Specification code, Element* value) {
  resource_req_fields().insert(*this, code, value);
  return 1;
}
