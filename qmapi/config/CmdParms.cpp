// The request records' item coding: fetch answers an element for each code, do_insert stores
// one, encode writes every item of the record (the CmdParms part first).
#include "qm/CmdParms.h"

#include <unistd.h>

#include "qm/ContextAlloc.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/UserDatabase.h"

namespace {

// allocate_array takes a mutable vector, hence the cast. The 55 marks the elements as strings, the
// same type number that the string overload of take tests for.
Element* strings(const Vector<string>& v) { return Element::allocate_array(55, const_cast<Vector<string>&>(v)); }
Element* ints(const Vector<int>& v) { return Element::allocate_array(29, const_cast<Vector<int>&>(v)); }

// The stream form is a signed 64-bit array, so each value is cast over one by one. The bits
// survive the trip: 18446744073709551615 goes out as -1, and the matching take below casts it back
// to 18446744073709551615.
Element* unsigned_64(const Vector<unsigned long long>& v) {
  SimpleVector<long long> wire(0, 5);
  for (int i = 0; i < v.size(); ++i) wire.insert(static_cast<long long>(v[i]));
  return Element::allocate_array(25, wire);
}

// The value of an item into its member; 0 when the element is not of the member's kind.
int take(Element* value, int& out) { return value != nullptr && value->to_int(out); }

// The type is tested up front because the answer of to_string is not looked at. An element of
// another type is refused with 0 and the member keeps its old text.
int take(Element* value, string& out) {
  if (value == nullptr || value->type() != 55) return 0;
  value->to_string(out);
  return 1;
}

// Serves the string and int lists. The elements are read into a scratch vector and assigned only
// on success, so a refused element leaves the member's former list whole instead of half replaced.
template <class T>
int take(Element* value, Vector<T>& out) {
  if (value == nullptr) return 0;
  Vector<T> read(0, 5);
  if (!value->to_vector(read)) return 0;
  out = read;
  return 1;
}

// For an unsigned 64-bit list this plain function is chosen over the template above, which matters
// because the stream carries signed values. The member is cleared only after the read has
// succeeded, so a failure costs nothing that was held before.
int take(Element* value, Vector<unsigned long long>& out) {
  SimpleVector<long long> read(0, 5);
  if (value == nullptr || !value->to_vector(read)) return 0;
  out.clear();
  for (int i = 0; i < read.size(); ++i) out.insert(static_cast<unsigned long long>(read[i]));
  return 1;
}

// Writes the items in the order the codes are listed and stops at the first that fails. Items
// before it have already been routed by then, so after a 0 the stream holds part of a record and
// the caller has to treat the whole encode as failed.
int route_all(Context& record, QmStream& stream, std::initializer_list<QM_Specification> codes) {
  for (QM_Specification code : codes) {
    if (!record.route_variable(stream, code)) return 0;
  }
  return 1;
}

// Decoding makes the records through these.
const bool registered = [] {
  // The number is the type code under which a record is made, and the 0 is only a placeholder
  // command type: the real one is stored when do_insert meets SpecCmdParmsType. A code here has to
  // agree with the one the sending side uses for the same record.
  register_context_alloc(87, []() -> Context* { return new CmdParms(0); });
  register_context_alloc(71, []() -> Context* { return new QueryParms(0); });
  register_context_alloc(72, []() -> Context* { return new StartParms(0); });
  register_context_alloc(73, []() -> Context* { return new QmPreemptParms(0); });
  register_context_alloc(81, []() -> Context* { return new QmPrioParms(0); });
  register_context_alloc(75, []() -> Context* { return new QmCancelParms(0); });
  register_context_alloc(80, []() -> Context* { return new QmHoldParms(0); });
  register_context_alloc(85, []() -> Context* { return new QmFavorjobParms(0); });
  register_context_alloc(86, []() -> Context* { return new QmFavoruserParms(0); });
  register_context_alloc(76, []() -> Context* { return new QmModifyParms(0); });
  register_context_alloc(83, []() -> Context* { return new CkptParms(0); });
  register_context_alloc(77, []() -> Context* { return new QmMakeReservationParms(0); });
  register_context_alloc(88, []() -> Context* { return new QmMoveJobParms(0); });
  register_context_alloc(89, []() -> Context* { return new QmReturnCmdParms(0); });
  register_context_alloc(79, []() -> Context* { return new QmBindParms(0); });
  register_context_alloc(78, []() -> Context* { return new QmRemoveReservationParms(0); });
  register_context_alloc(141, []() -> Context* { return new QmFairShareParms(0); });
  // The value itself carries no meaning. It gives the lambda something to initialise, so that the
  // registrations run during the static initialisation of this source; the CmdParms constructor
  // refers to it.
  return true;
}();

// The words of a null-terminated list (null: none) into the vector, replacing what it held;
// answers whether there was at least one.
int fill_list(Vector<string>& into, char** words) {
  // Clearing comes first, so a record that is filled twice does not keep words from the first
  // call, and a null list leaves the vector empty.
  into.clear();
  // The pointer is tested before it is read, which covers both a null list and the closing null.
  // An empty word still counts: {"", nullptr} gives one entry and the answer 1.
  for (char** word = words; word != nullptr && *word != nullptr; ++word) into.insert(string(*word));
  return into.size() > 0;
}

}  // namespace

// Records who is asking, as a number and as a name. getuid gives the real user id, so in a set-uid
// tool this is the user who started it and not the effective user. The set... fillers below call
// this before they store their own values.
void stamp_requester(CmdParms& parms) {
  parms.uid = static_cast<int>(getuid());
  parms.user_name = get_userid();
}

// Looks up the name of the real user id. An id without an entry in the user database gives an
// empty string, so a stamped request can have a valid uid and no user_name.
string get_userid() {
  UserEntry entry = user_entry_of(getuid());
  return entry.found ? string(entry.name.c_str()) : string();
}

int enCryptData(CmdParms*) { return 0; }

// --- CmdParms --------------------------------------------------------------------------------

CmdParms::CmdParms(CmdType type) : cmd_type(type), credential_data(0, 5) { (void)registered; }

CmdParms::~CmdParms() = default;

// The common head of a record. The encode methods of the derived records call this before routing
// their own items, so the command and the requester come ahead of the specific values on the
// stream.
int CmdParms::encode_base(QmStream& stream) {
  if (!route_all(*this, stream,
                 {SpecCmdParmsType, SpecCmdParmsCommand, SpecCmdParmsOrigin, SpecCmdParmsUserName, SpecCmdParmsUid})) {
    return 0;
  }
  // Only a relayed request carries the mark and the return address, so every other record stays
  // as it was.
  if (remote_cluster.length() > 0 && !route_variable(stream, SpecCmdParmsRemoteCluster)) return 0;
  // The return address goes out as three items or not at all, and the cluster name alone decides.
  // With an empty cluster, a host or key that happens to be set is not sent, and the answer is 1
  // because there is nothing to route.
  return remote_return.cluster.length() == 0 ||
         route_all(*this, stream, {SpecCmdParmsReturnCluster, SpecCmdParmsReturnHost, SpecCmdParmsReturnKey});
}

// A plain CmdParms has nothing beyond the head. Derived records use encode_base and not this
// method, but the items written are the same.
int CmdParms::encode(QmStream& stream) { return encode_base(stream); }

// The last stop for the derived fetch methods, which pass on the codes they do not know. A null
// answer therefore means that neither the derived record nor this part has the item.
Element* CmdParms::fetch(QM_Specification code) {
  switch (code) {
    case SpecCmdParmsType: return Element::allocate_int(cmd_type);
    case SpecCmdParmsCommand: return Element::allocate_int(command);
    case SpecCmdParmsOrigin: return Element::allocate_int(origin);
    case SpecCmdParmsUserName: return Element::allocate_string(user_name);
    case SpecCmdParmsUid: return Element::allocate_int(uid);
    case SpecCmdParmsRemoteCluster: return Element::allocate_string(remote_cluster);
    case SpecCmdParmsReturnCluster: return Element::allocate_string(remote_return.cluster);
    case SpecCmdParmsReturnHost: return Element::allocate_string(remote_return.host);
    case SpecCmdParmsReturnKey: return Element::allocate_int(remote_return.key);
    default: return nullptr;
  }
}

// Answers 1 when the item was stored and 0 when its element is of the wrong kind. Derived records
// end up here for codes outside their own, so the head items need no cases there.
int CmdParms::do_insert(QM_Specification code, Element* value) {
  switch (code) {
    case SpecCmdParmsType: return take(value, cmd_type);
    case SpecCmdParmsCommand: return take(value, command);
    case SpecCmdParmsOrigin: return take(value, origin);
    case SpecCmdParmsUserName: return take(value, user_name);
    case SpecCmdParmsUid: return take(value, uid);
    case SpecCmdParmsRemoteCluster: return take(value, remote_cluster);
    case SpecCmdParmsReturnCluster: return take(value, remote_return.cluster);
    case SpecCmdParmsReturnHost: return take(value, remote_return.host);
    case SpecCmdParmsReturnKey: return take(value, remote_return.key);
    default: return 1;  // an item of a later edition: skipped
  }
}

// --- QueryParms ------------------------------------------------------------------------------

QueryParms::QueryParms(CmdType type)
    : CmdParms(type), user_list(0, 5), host_list(0, 5), group_list(0, 5), class_list(0, 5), step_list(0, 5),
      job_list(0, 5), process_list(0, 5), reservation_list(0, 5), bp_list(0, 5), specifications(0, 5) {}

// One table for both directions: fetch reads through the pointer and do_insert writes through it.
// A list added here is covered by both at once, but it is sent only if its code is also named in
// encode. Null means the code is not a string list and the caller goes on looking.
Vector<string>* QueryParms::list_of(QM_Specification code) {
  switch (code) {
    case SpecQueryParmsUserList: return &user_list;
    case SpecQueryParmsHostList: return &host_list;
    case SpecQueryParmsGroupList: return &group_list;
    case SpecQueryParmsClassList: return &class_list;
    case SpecQueryParmsStepList: return &step_list;
    case SpecQueryParmsJobList: return &job_list;
    case SpecQueryParmsProcessList: return &process_list;
    case SpecQueryParmsReservationList: return &reservation_list;
    case SpecQueryParmsBasePartitionList: return &bp_list;
    default: return nullptr;
  }
}

// The && keeps the order and stops early: if the head fails, none of the query's own items is
// attempted. The lists are routed even when empty, since nothing here tests their size.
int QueryParms::encode(QmStream& stream) {
  return encode_base(stream) &&
         route_all(*this, stream,
                   {SpecQueryParmsFlags, SpecQueryParmsUserList, SpecQueryParmsHostList, SpecQueryParmsGroupList,
                    SpecQueryParmsClassList, SpecQueryParmsStepList, SpecQueryParmsJobList, SpecQueryParmsProcessList,
                    SpecQueryParmsReservationList, SpecQueryParmsBasePartitionList, SpecQueryParmsValue1,
                    SpecQueryParmsValue2, SpecQueryParmsValue3, SpecQueryParmsValue4, SpecQueryParmsFlags2,
                    SpecQueryParmsSpecifications});
}

// Tries the string lists first, then the single values, then the common head. The element is built
// from the member at the time of the call, so each call allocates a new one.
Element* QueryParms::fetch(QM_Specification code) {
  if (Vector<string>* list = list_of(code)) return strings(*list);
  switch (code) {
    case SpecQueryParmsFlags: return Element::allocate_int(query_flags);
    // The codes count from 1 and the array from 0, so SpecQueryParmsValue3 stands for values[2].
    // do_insert uses the same shift, and the two must stay in step or values would change places
    // on the way.
    case SpecQueryParmsValue1: return Element::allocate_int(values[0]);
    case SpecQueryParmsValue2: return Element::allocate_int(values[1]);
    case SpecQueryParmsValue3: return Element::allocate_int(values[2]);
    case SpecQueryParmsValue4: return Element::allocate_int(values[3]);
    case SpecQueryParmsFlags2: return Element::allocate_int(query_flags2);
    case SpecQueryParmsSpecifications: return ints(specifications);
    default: return CmdParms::fetch(code);
  }
}

// The mirror of fetch. The overload of take is picked by the member's type, so the lists, the
// numbers and the specification codes each get their own check of the element.
int QueryParms::do_insert(QM_Specification code, Element* value) {
  if (Vector<string>* list = list_of(code)) return take(value, *list);
  switch (code) {
    case SpecQueryParmsFlags: return take(value, query_flags);
    case SpecQueryParmsValue1: return take(value, values[0]);
    case SpecQueryParmsValue2: return take(value, values[1]);
    case SpecQueryParmsValue3: return take(value, values[2]);
    case SpecQueryParmsValue4: return take(value, values[3]);
    case SpecQueryParmsFlags2: return take(value, query_flags2);
    // This list holds ints and not strings, so it is handled here and not in list_of, which can
    // only answer a pointer to a string list.
    case SpecQueryParmsSpecifications: return take(value, specifications);
    default: return CmdParms::do_insert(code, value);
  }
}

// --- StartParms ------------------------------------------------------------------------------

StartParms::StartParms(CmdType type)
    : CmdParms(type), machine_list(0, 5), device_list(0, 5), protocol_list(0, 5), subsystem_list(0, 5),
      window_list(0, 5), memory_list(0, 5) {}

// Covers the four string lists only. window_list and memory_list have other element types and need
// their own cases in fetch and do_insert.
Vector<string>* StartParms::list_of(QM_Specification code) {
  switch (code) {
    case SpecStartParmsMachineList: return &machine_list;
    case SpecStartParmsDeviceList: return &device_list;
    case SpecStartParmsProtocolList: return &protocol_list;
    case SpecStartParmsSubsystemList: return &subsystem_list;
    default: return nullptr;
  }
}

// The step id goes first, then the lists. The lists are sent as separate items with no check here
// that their lengths agree.
int StartParms::encode(QmStream& stream) {
  return encode_base(stream) &&
         route_all(*this, stream,
                   {SpecStartParmsStepId, SpecStartParmsMachineList, SpecStartParmsDeviceList, SpecStartParmsProtocolList,
                    SpecStartParmsSubsystemList, SpecStartParmsWindowList, SpecStartParmsMemoryList});
}

Element* StartParms::fetch(QM_Specification code) {
  if (Vector<string>* list = list_of(code)) return strings(*list);
  switch (code) {
    case SpecStartParmsStepId: return Element::allocate_string(step_id);
    case SpecStartParmsWindowList: return ints(window_list);
    // memory_list has unsigned 64-bit entries, so it goes through the converting helper; ints
    // would not accept it.
    case SpecStartParmsMemoryList: return unsigned_64(memory_list);
    default: return CmdParms::fetch(code);
  }
}

// A refused element answers 0 and leaves the lists and the step id as they were, because take
// assigns only after a successful read or type test.
int StartParms::do_insert(QM_Specification code, Element* value) {
  if (Vector<string>* list = list_of(code)) return take(value, *list);
  switch (code) {
    case SpecStartParmsStepId: return take(value, step_id);
    case SpecStartParmsWindowList: return take(value, window_list);
    case SpecStartParmsMemoryList: return take(value, memory_list);
    default: return CmdParms::do_insert(code, value);
  }
}

// --- QmPreemptParms --------------------------------------------------------------------------

QmPreemptParms::QmPreemptParms(CmdType type)
    : CmdParms(type), user_list(0, 5), host_list(0, 5), job_list(0, 5), step_list(0, 5) {}

// Maps the four selection lists. step_name is deliberately absent from this table: it is one
// string with a code of its own, apart from SpecPreemptParmsStepList.
Vector<string>* QmPreemptParms::list_of(QM_Specification code) {
  switch (code) {
    case SpecPreemptParmsUserList: return &user_list;
    case SpecPreemptParmsHostList: return &host_list;
    case SpecPreemptParmsJobList: return &job_list;
    case SpecPreemptParmsStepList: return &step_list;
    default: return nullptr;
  }
}

// The step name and method come before the selection lists and the message closes the record. The
// message is routed even when it is empty.
int QmPreemptParms::encode(QmStream& stream) {
  return encode_base(stream) &&
         route_all(*this, stream,
                   {SpecPreemptParmsStepName, SpecPreemptParmsMethod, SpecPreemptParmsUserList, SpecPreemptParmsHostList,
                    SpecPreemptParmsJobList, SpecPreemptParmsStepList, SpecPreemptParmsMessage});
}

// method travels as a bare number. preemptMethodName turns such a number into words for display
// and plays no part in the stream form.
Element* QmPreemptParms::fetch(QM_Specification code) {
  if (Vector<string>* list = list_of(code)) return strings(*list);
  switch (code) {
    case SpecPreemptParmsStepName: return Element::allocate_string(step_name);
    case SpecPreemptParmsMethod: return Element::allocate_int(method);
    case SpecPreemptParmsMessage: return Element::allocate_string(message);
    default: return CmdParms::fetch(code);
  }
}

// The method number is stored as it arrives, without a range test, so code that displays it should
// go through preemptMethodName, which copes with a number outside its table.
int QmPreemptParms::do_insert(QM_Specification code, Element* value) {
  if (Vector<string>* list = list_of(code)) return take(value, *list);
  switch (code) {
    case SpecPreemptParmsStepName: return take(value, step_name);
    case SpecPreemptParmsMethod: return take(value, method);
    case SpecPreemptParmsMessage: return take(value, message);
    default: return CmdParms::do_insert(code, value);
  }
}

// The position in the table is the method number, so new names belong at the end: putting one in
// the middle would rename the methods after it. 1 gives "vacate" and 4 gives "user hold". The
// result is a static string that the caller must not free.
const char* preemptMethodName(int method) {
  static const char* const kNames[] = {"suspend", "vacate", "remove", "system hold", "user hold"};
  // The limit comes from the table itself, five entries now, so -1 and 5 both give "unknown" and
  // the test follows when a name is added. The size is cast to int to compare it with the signed
  // method number.
  if (method < 0 || method >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "unknown";
  return kNames[method];
}

// --- QmReturnCmdParms ------------------------------------------------------------------------

int QmReturnCmdParms::encode(QmStream& stream) {
  // Carries the answer to a command: the two type numbers first, then the code, the result and the
  // text. The usual request head still goes in front.
  return encode_base(stream) &&
         route_all(*this, stream,
                   {SpecReturnCmdParmsReturnType, SpecReturnCmdParmsDataType, SpecReturnCmdParmsCode,
                    SpecReturnCmdParmsResult, SpecReturnCmdParmsText});
}

// The parameter is named item here because code is a member of this record. Renaming it to match
// the other records would hide the member, and the SpecReturnCmdParmsCode case would then send the
// item code instead of the stored value.
Element* QmReturnCmdParms::fetch(QM_Specification item) {
  switch (item) {
    case SpecReturnCmdParmsReturnType: return Element::allocate_int(return_type);
    case SpecReturnCmdParmsDataType: return Element::allocate_int(data_type);
    case SpecReturnCmdParmsCode: return Element::allocate_int(code);
    case SpecReturnCmdParmsResult: return Element::allocate_int(result);
    case SpecReturnCmdParmsText: return Element::allocate_string(text);
    default: return CmdParms::fetch(item);
  }
}

// As in fetch, code below is the member being filled and item is what selects the case, so the two
// names must not be exchanged.
int QmReturnCmdParms::do_insert(QM_Specification item, Element* value) {
  switch (item) {
    case SpecReturnCmdParmsReturnType: return take(value, return_type);
    case SpecReturnCmdParmsDataType: return take(value, data_type);
    case SpecReturnCmdParmsCode: return take(value, code);
    case SpecReturnCmdParmsResult: return take(value, result);
    case SpecReturnCmdParmsText: return take(value, text);
    default: return CmdParms::do_insert(item, value);
  }
}

// --- QmMoveJobParms ---------------------------------------------------------------------------

int QmMoveJobParms::encode(QmStream& stream) {
  // Two strings follow the head, the job first and then the target cluster. Both are sent even
  // when empty.
  return encode_base(stream) && route_all(*this, stream, {SpecMoveJobParmsJobName, SpecMoveJobParmsTargetCluster});
}

// Codes other than the two move items fall through to the common head, which is how the relay mark
// and the return address of a move request are found.
Element* QmMoveJobParms::fetch(QM_Specification code) {
  if (code == SpecMoveJobParmsJobName) return Element::allocate_string(job_name);
  if (code == SpecMoveJobParmsTargetCluster) return Element::allocate_string(target_cluster);
  return CmdParms::fetch(code);
}

// Both values must arrive as string elements. Codes that are not move items get the base class's
// answer, which is 1 for one it does not know either.
int QmMoveJobParms::do_insert(QM_Specification code, Element* value) {
  if (code == SpecMoveJobParmsJobName) return take(value, job_name);
  if (code == SpecMoveJobParmsTargetCluster) return take(value, target_cluster);
  return CmdParms::do_insert(code, value);
}

// --- QmFairShareParms -------------------------------------------------------------------------

int QmFairShareParms::encode(QmStream& stream) {
  // The directory and the file name are sent as two separate items and are not joined here; the
  // receiver gets them just as they were set.
  return encode_base(stream) &&
         route_all(*this, stream, {SpecFairShareParmsSavedir, SpecFairShareParmsSavefile, SpecFairShareParmsOperation});
}

// The names become string elements and the operation an int element, matching the overloads of
// take that do_insert will pick for the same members.
Element* QmFairShareParms::fetch(QM_Specification code) {
  if (code == SpecFairShareParmsSavedir) return Element::allocate_string(savedir);
  if (code == SpecFairShareParmsSavefile) return Element::allocate_string(savefile);
  if (code == SpecFairShareParmsOperation) return Element::allocate_int(operation);
  return CmdParms::fetch(code);
}

// Each item is stored by itself, so after a failure partway through a decode the record may hold
// some new values beside old or default ones.
int QmFairShareParms::do_insert(QM_Specification code, Element* value) {
  if (code == SpecFairShareParmsSavedir) return take(value, savedir);
  if (code == SpecFairShareParmsSavefile) return take(value, savefile);
  if (code == SpecFairShareParmsOperation) return take(value, operation);
  return CmdParms::do_insert(code, value);
}

// Writes the values under the fair share debug flag, one line for each. operation is logged as its
// raw number.
void QmFairShareParms::printData() const {
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QmFairShareParms: savedir = %s\n", savedir.chars());
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QmFairShareParms: savefile = %s\n", savefile.chars());
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QmFairShareParms: operation = %d\n", operation);
}

// --- CkptParms --------------------------------------------------------------------------------

namespace {

// The limits are long long, and the int overload cannot bind to them. This one reads with
// to_int64, so a limit such as 5000000000, too big for a 32-bit int, keeps its value.
int take(Element* value, long long& out) { return value != nullptr && value->to_int64(out); }

}  // namespace

// The record carries the step, the error host, the two limits with their unchecked mark, the order
// kind and the gang value. They are routed whatever the order kind is, so the receiver decides
// which of them matter.
int CkptParms::encode(QmStream& stream) {
  return encode_base(stream) &&
         route_all(*this, stream,
                   {SpecCkptParmsStepId, SpecCkptParmsErrorHost, SpecCkptParmsUnchecked, SpecCkptParmsLimitHard,
                    SpecCkptParmsLimitSoft, SpecCkptParmsKind, SpecCkptParmsGang});
}

Element* CkptParms::fetch(QM_Specification code) {
  switch (code) {
    case SpecCkptParmsStepId: return Element::allocate_string(step_id);
    case SpecCkptParmsErrorHost: return Element::allocate_string(error_host);
    case SpecCkptParmsUnchecked: return Element::allocate_int(unchecked_limits);
    // The hard and soft limits need allocate_int64 to match the 64-bit read in do_insert; the
    // other numbers of this record are plain ints.
    case SpecCkptParmsLimitHard: return Element::allocate_int64(limit_hard);
    case SpecCkptParmsLimitSoft: return Element::allocate_int64(limit_soft);
    case SpecCkptParmsKind: return Element::allocate_int(order_kind);
    case SpecCkptParmsGang: return Element::allocate_int(gang);
    default: return CmdParms::fetch(code);
  }
}

// Values are taken as they come: the soft limit is not compared with the hard one, and the
// unchecked mark does not affect what is stored.
int CkptParms::do_insert(QM_Specification code, Element* value) {
  switch (code) {
    case SpecCkptParmsStepId: return take(value, step_id);
    case SpecCkptParmsErrorHost: return take(value, error_host);
    case SpecCkptParmsUnchecked: return take(value, unchecked_limits);
    case SpecCkptParmsLimitHard: return take(value, limit_hard);
    case SpecCkptParmsLimitSoft: return take(value, limit_soft);
    case SpecCkptParmsKind: return take(value, order_kind);
    case SpecCkptParmsGang: return take(value, gang);
    default: return CmdParms::do_insert(code, value);
  }
}

// --- QmPrioParms -----------------------------------------------------------------------------

QmPrioParms::QmPrioParms(CmdType type) : CmdParms(type), step_list(0, 5), job_list(0, 5) {}

// Steps and jobs are kept in separate lists with separate codes, so the receiver can tell a single
// step from a whole job without examining the name.
Vector<string>* QmPrioParms::list_of(QM_Specification code) {
  switch (code) {
    case SpecPrioParmsStepList: return &step_list;
    case SpecPrioParmsJobList: return &job_list;
    default: return nullptr;
  }
}

// The kind of change and its value precede the names they apply to. One type and value pair serves
// the whole request; different values need different records.
int QmPrioParms::encode(QmStream& stream) {
  return encode_base(stream) &&
         route_all(*this, stream, {SpecPrioParmsType, SpecPrioParmsValue, SpecPrioParmsStepList, SpecPrioParmsJobList});
}

// The two list codes are settled by list_of, which leaves only the two numbers for the switch.
Element* QmPrioParms::fetch(QM_Specification code) {
  if (Vector<string>* list = list_of(code)) return strings(*list);
  switch (code) {
    case SpecPrioParmsType: return Element::allocate_int(prio_type);
    case SpecPrioParmsValue: return Element::allocate_int(prio_value);
    default: return CmdParms::fetch(code);
  }
}

// prio_value is stored without a range check, so a limit on priorities has to be applied by
// whoever acts on the request.
int QmPrioParms::do_insert(QM_Specification code, Element* value) {
  if (Vector<string>* list = list_of(code)) return take(value, *list);
  switch (code) {
    case SpecPrioParmsType: return take(value, prio_type);
    case SpecPrioParmsValue: return take(value, prio_value);
    default: return CmdParms::do_insert(code, value);
  }
}

// --- QmCancelParms ---------------------------------------------------------------------------

QmCancelParms::QmCancelParms(CmdType type)
    : CmdParms(type), user_list(0, 5), host_list(0, 5), step_list(0, 5), job_list(0, 5) {}

// Users, hosts, steps and jobs are four independent selections. This record only transports them;
// how they combine is up to the receiver.
Vector<string>* QmCancelParms::list_of(QM_Specification code) {
  switch (code) {
    case SpecCancelParmsUserList: return &user_list;
    case SpecCancelParmsHostList: return &host_list;
    case SpecCancelParmsStepList: return &step_list;
    case SpecCancelParmsJobList: return &job_list;
    default: return nullptr;
  }
}

// Unlike the hold record, this one has no type number. It ends with a message, which is sent even
// when empty.
int QmCancelParms::encode(QmStream& stream) {
  return encode_base(stream) && route_all(*this, stream,
                                          {SpecCancelParmsUserList, SpecCancelParmsHostList, SpecCancelParmsStepList,
                                           SpecCancelParmsJobList, SpecCancelParmsMessage});
}

// With the lists out of the way a single string remains, so a plain test replaces the switch used
// in the larger records.
Element* QmCancelParms::fetch(QM_Specification code) {
  if (Vector<string>* list = list_of(code)) return strings(*list);
  if (code == SpecCancelParmsMessage) return Element::allocate_string(message);
  return CmdParms::fetch(code);
}

// A list that arrives replaces the one held, it is not appended. If a code came twice, the later
// list would stand.
int QmCancelParms::do_insert(QM_Specification code, Element* value) {
  if (Vector<string>* list = list_of(code)) return take(value, *list);
  if (code == SpecCancelParmsMessage) return take(value, message);
  return CmdParms::do_insert(code, value);
}

// --- QmHoldParms -----------------------------------------------------------------------------

QmHoldParms::QmHoldParms(CmdType type)
    : CmdParms(type), user_list(0, 5), host_list(0, 5), step_list(0, 5), job_list(0, 5) {}

// The same four selections as in a cancel request, but under codes of their own. The two sets must
// not be mixed, since a code from the other record would match nothing here and pass on to the
// base class.
Vector<string>* QmHoldParms::list_of(QM_Specification code) {
  switch (code) {
    case SpecHoldParmsUserList: return &user_list;
    case SpecHoldParmsHostList: return &host_list;
    case SpecHoldParmsStepList: return &step_list;
    case SpecHoldParmsJobList: return &job_list;
    default: return nullptr;
  }
}

// The hold type goes first, then the lists it applies to. Neither is interpreted here.
int QmHoldParms::encode(QmStream& stream) {
  return encode_base(stream) && route_all(*this, stream,
                                          {SpecHoldParmsType, SpecHoldParmsUserList, SpecHoldParmsHostList,
                                           SpecHoldParmsStepList, SpecHoldParmsJobList});
}

// hold_type is the only value of this record outside the lists; the head items are answered by the
// base class.
Element* QmHoldParms::fetch(QM_Specification code) {
  if (Vector<string>* list = list_of(code)) return strings(*list);
  if (code == SpecHoldParmsType) return Element::allocate_int(hold_type);
  return CmdParms::fetch(code);
}

// The hold type is stored as a bare number, so a value the receiver does not know has to be caught
// when the hold is carried out.
int QmHoldParms::do_insert(QM_Specification code, Element* value) {
  if (Vector<string>* list = list_of(code)) return take(value, *list);
  if (code == SpecHoldParmsType) return take(value, hold_type);
  return CmdParms::do_insert(code, value);
}

// --- The tools' fillers ----------------------------------------------------------------------

int QmCancelParms::setQmCancelParms(char** users, char** hosts, char** steps, char** jobs) {
  // The requester is stamped before the lists are looked at, so even a call that answers 1 leaves
  // the record changed: stamped, and with the lists replaced by empty ones.
  stamp_requester(*this);
  int any = fill_list(user_list, users);
  // The |= matters: with || the first non-empty list would stop the later fill_list calls, and
  // those lists would keep what an earlier use of the record left in them.
  any |= fill_list(host_list, hosts);
  any |= fill_list(step_list, steps);
  any |= fill_list(job_list, jobs);
  // The answer is 0 for success and 1 when the four lists together name nothing, the reverse of
  // encode and do_insert, where 0 is the failure. {"u1", nullptr} for users and null for the rest
  // gives 0.
  return any ? 0 : 1;
}

int QmHoldParms::setQmHoldParms(int type, char** users, char** hosts, char** steps, char** jobs) {
  stamp_requester(*this);
  hold_type = type;
  // Set explicitly, so a record that is used again does not carry over an origin from before. The
  // cancel and priority fillers leave origin alone.
  origin = 0;
  int any = fill_list(user_list, users);
  any |= fill_list(host_list, hosts);
  any |= fill_list(step_list, steps);
  any |= fill_list(job_list, jobs);
  // A hold that selects nothing answers 1, although the type, the origin and the requester have
  // been stored by then. The caller should check this before sending.
  return any ? 0 : 1;
}

// Takes steps and jobs only; there is no way here to select by user or host. The type and value
// are stored unchecked, and a 1 says that both lists were empty.
int QmPrioParms::setQmPrioParms(int type, int value, char** steps, char** jobs) {
  stamp_requester(*this);
  prio_type = type;
  prio_value = value;
  int any = fill_list(step_list, steps);
  any |= fill_list(job_list, jobs);
  return any ? 0 : 1;
}

// --- QmFavorjobParms -------------------------------------------------------------------------

QmFavorjobParms::QmFavorjobParms(CmdType type) : CmdParms(type), step_list(0, 5), job_list(0, 5) {}

// Same split into steps and jobs as the priority record, again with codes of its own. Null sends
// the caller on to favor_type and then to the head.
Vector<string>* QmFavorjobParms::list_of(QM_Specification code) {
  switch (code) {
    case SpecFavorjobParmsStepList: return &step_list;
    case SpecFavorjobParmsJobList: return &job_list;
    default: return nullptr;
  }
}

// The type precedes the two lists. Both lists are routed, so the receiver sees an empty one and
// does not have to infer it from a missing item.
int QmFavorjobParms::encode(QmStream& stream) {
  return encode_base(stream) &&
         route_all(*this, stream, {SpecFavorjobParmsType, SpecFavorjobParmsStepList, SpecFavorjobParmsJobList});
}

// favor_type is built as an int element because do_insert reads it back through the int overload
// of take.
Element* QmFavorjobParms::fetch(QM_Specification code) {
  if (Vector<string>* list = list_of(code)) return strings(*list);
  if (code == SpecFavorjobParmsType) return Element::allocate_int(favor_type);
  return CmdParms::fetch(code);
}

// The list test has to come first only in the sense that it returns at once; the codes in list_of
// and the type code are different, so no item is caught by both.
int QmFavorjobParms::do_insert(QM_Specification code, Element* value) {
  if (Vector<string>* list = list_of(code)) return take(value, *list);
  if (code == SpecFavorjobParmsType) return take(value, favor_type);
  return CmdParms::do_insert(code, value);
}

// The same bargain as the other fillers: both lists are replaced on each call, and the answer is 1
// if neither names anything, with the type already stored.
int QmFavorjobParms::setQmFavorjobParms(int type, char** steps, char** jobs) {
  stamp_requester(*this);
  favor_type = type;
  int any = fill_list(step_list, steps);
  any |= fill_list(job_list, jobs);
  return any ? 0 : 1;
}

// --- QmFavoruserParms ------------------------------------------------------------------------

QmFavoruserParms::QmFavoruserParms(CmdType type) : CmdParms(type), user_list(0, 5) {}

int QmFavoruserParms::encode(QmStream& stream) {
  return encode_base(stream) && route_all(*this, stream, {SpecFavoruserParmsType, SpecFavoruserParmsUserList});
}

// A single list does not need a list_of table, so its code is tested directly. Adding a second
// list means extending encode, fetch and do_insert one by one.
Element* QmFavoruserParms::fetch(QM_Specification code) {
  if (code == SpecFavoruserParmsUserList) return strings(user_list);
  if (code == SpecFavoruserParmsType) return Element::allocate_int(favor_type);
  return CmdParms::fetch(code);
}

// The list goes through the vector template, which leaves the former users in place if the element
// cannot be read as strings.
int QmFavoruserParms::do_insert(QM_Specification code, Element* value) {
  if (code == SpecFavoruserParmsUserList) return take(value, user_list);
  if (code == SpecFavoruserParmsType) return take(value, favor_type);
  return CmdParms::do_insert(code, value);
}

int QmFavoruserParms::setQmFavoruserParms(int type, char** users) {
  stamp_requester(*this);
  favor_type = type;
  // fill_list answers whether there was a word, and this turns it round to the fillers'
  // convention: one user or more gives 0, a null or empty list gives 1.
  return fill_list(user_list, users) ? 0 : 1;
}

// --- QmMakeReservationParms ------------------------------------------------------------------

QmMakeReservationParms::QmMakeReservationParms(CmdType type)
    : CmdParms(type), node_list(0, 5), user_list(0, 5), group_list(0, 5) {}

// The first of three tables, one for each kind of member: string lists here, single strings in
// text_of, ints in int_of. A new item goes into the table that fits its type and into the list in
// encode.
Vector<string>* QmMakeReservationParms::list_of(QM_Specification code) {
  switch (code) {
    case SpecMakeResParmsNodeList: return &node_list;
    case SpecMakeResParmsUserList: return &user_list;
    case SpecMakeResParmsGroupList: return &group_list;
    default: return nullptr;
  }
}

// qm_group and owner are single names and so belong here, while group_list and user_list are found
// through list_of. Their codes differ by little, so take care which table a group or user item is
// added to.
string* QmMakeReservationParms::text_of(QM_Specification code) {
  switch (code) {
    case SpecMakeResParmsJobStep: return &job_step;
    case SpecMakeResParmsGroup: return &qm_group;
    case SpecMakeResParmsSubmitHost: return &submit_host;
    case SpecMakeResParmsScheddHost: return &schedd_host;
    case SpecMakeResParmsOwner: return &owner;
    default: return nullptr;
  }
}

// The times, the counts and the administrator mark share the int form. requester_is_admin is an
// ordinary item that do_insert fills from the stream like the others, so it says what the sender
// put there.
int* QmMakeReservationParms::int_of(QM_Specification code) {
  switch (code) {
    case SpecMakeResParmsStartTime: return &start_time;
    case SpecMakeResParmsDuration: return &duration;
    case SpecMakeResParmsReserveBy: return &reserve_by;
    case SpecMakeResParmsNumberOfNodes: return &number_of_nodes;
    case SpecMakeResParmsMode: return &mode;
    case SpecMakeResParmsNumber: return &reservation_number;
    case SpecMakeResParmsRequesterIsAdmin: return &requester_is_admin;
    default: return nullptr;
  }
}

// The order is that of this list and not of the three tables, so kinds are mixed. The node count,
// the node list and the job step are sent side by side, with no test here of which one the request
// is meant to use.
int QmMakeReservationParms::encode(QmStream& stream) {
  return encode_base(stream) &&
         route_all(*this, stream,
                   {SpecMakeResParmsStartTime, SpecMakeResParmsDuration, SpecMakeResParmsReserveBy,
                    SpecMakeResParmsNumberOfNodes, SpecMakeResParmsNodeList, SpecMakeResParmsJobStep,
                    SpecMakeResParmsMode, SpecMakeResParmsUserList, SpecMakeResParmsGroupList, SpecMakeResParmsGroup,
                    SpecMakeResParmsSubmitHost, SpecMakeResParmsNumber, SpecMakeResParmsScheddHost,
                    SpecMakeResParmsRequesterIsAdmin, SpecMakeResParmsOwner});
}

// Each table answers null for a code that belongs to another, so the search moves on until one
// matches. The type of the pointer found then decides which kind of element is built.
Element* QmMakeReservationParms::fetch(QM_Specification code) {
  if (Vector<string>* list = list_of(code)) return strings(*list);
  if (string* text = text_of(code)) return Element::allocate_string(*text);
  if (int* value = int_of(code)) return Element::allocate_int(*value);
  return CmdParms::fetch(code);
}

// Follows the same three tables, so an item that can be fetched can also be inserted. The
// pointer's type selects the overload of take, and an element of the wrong kind is refused with 0.
int QmMakeReservationParms::do_insert(QM_Specification code, Element* value) {
  if (Vector<string>* list = list_of(code)) return take(value, *list);
  if (string* text = text_of(code)) return take(value, *text);
  if (int* number = int_of(code)) return take(value, *number);
  return CmdParms::do_insert(code, value);
}

namespace {

// Puts a single space between entries and none at the ends: "n1" and "n2" give "n1 n2", and an
// empty list gives an empty string. The list is a non-const reference, so the printData methods
// that use this cannot be const.
string joined(Vector<string>& list) {
  string text;
  for (int i = 0; i < list.size(); ++i) {
    if (i > 0) text += " ";
    text += list[i];
  }
  return text;
}

}  // namespace

void QmMakeReservationParms::printData() {
  dprintfx(D_RESERVATION, 0, "RES: QmMakeReservationParms: start_time = %d, duration = %d\n", start_time, duration);
  dprintfx(D_RESERVATION, 0, "RES: QmMakeReservationParms: reserve_by = %d, number_of_nodes = %d\n", reserve_by,
           number_of_nodes);
  // The string that joined returns is a temporary. It lives until the end of the whole call, so
  // the pointer from chars is good for this dprintfx but must not be kept for a later line.
  dprintfx(D_RESERVATION, 0, "RES: QmMakeReservationParms: node_list = %s\n", joined(node_list).chars());
  dprintfx(D_RESERVATION, 0, "RES: QmMakeReservationParms: job_step = %s, mode = %d\n", job_step.chars(), mode);
  dprintfx(D_RESERVATION, 0, "RES: QmMakeReservationParms: user_list = %s\n", joined(user_list).chars());
  dprintfx(D_RESERVATION, 0, "RES: QmMakeReservationParms: group_list = %s\n", joined(group_list).chars());
  // Strings are logged through chars and the administrator mark as a number. The arguments must
  // follow the order of the format, which puts owner ahead of requester_is_admin.
  dprintfx(D_RESERVATION, 0,
           "RES: QmMakeReservationParms: qm_group = %s, owner = %s, requester_is_admin = %d\n", qm_group.chars(),
           owner.chars(), requester_is_admin);
  dprintfx(D_RESERVATION, 0,
           "RES: QmMakeReservationParms: schedd_host = %s, submit_host = %s, reservation_number = %d\n",
           schedd_host.chars(), submit_host.chars(), reservation_number);
}

// --- QmChangeReservationParms ----------------------------------------------------------------

QmChangeReservationParms::QmChangeReservationParms(CmdType type)
    : CmdParms(type), node_list_input(0, 5), user_list(0, 5), group_list(0, 5) {}

// Only the names given for the change are held here. What is to be done with them is in the
// separate node_op, user_list_op and group_list_op numbers.
Vector<string>* QmChangeReservationParms::list_of(QM_Specification code) {
  switch (code) {
    case SpecChangeResParmsNodeList: return &node_list_input;
    case SpecChangeResParmsUserList: return &user_list;
    case SpecChangeResParmsGroupList: return &group_list;
    default: return nullptr;
  }
}

// unused_text is kept in the table because encode still routes its code. Taking it out here alone
// would leave fetch with no element for an item that encode asks for.
string* QmChangeReservationParms::text_of(QM_Specification code) {
  switch (code) {
    case SpecChangeResParmsReservationId: return &reservation_id;
    case SpecChangeResParmsUnused: return &unused_text;
    case SpecChangeResParmsJobStep: return &job_step;
    case SpecChangeResParmsNewGroupOwner: return &new_group_owner;
    case SpecChangeResParmsNewOwner: return &new_owner;
    default: return nullptr;
  }
}

// The numbers whose names end in _op sit beside the values they go with, such as start_time_op and
// start_time. Both halves are separate items, so a new pair needs two cases here and two codes in
// encode.
int* QmChangeReservationParms::int_of(QM_Specification code) {
  switch (code) {
    case SpecChangeResParmsStartTime: return &start_time;
    case SpecChangeResParmsDuration: return &duration;
    case SpecChangeResParmsNumberOfNodes: return &number_of_nodes;
    case SpecChangeResParmsStartTimeOp: return &start_time_op;
    case SpecChangeResParmsDurationOp: return &duration_op;
    case SpecChangeResParmsNodeOp: return &node_op;
    case SpecChangeResParmsSharedMode: return &shared_mode;
    case SpecChangeResParmsRemoveOnIdleMode: return &remove_on_idle_mode;
    case SpecChangeResParmsUserListOp: return &user_list_op;
    case SpecChangeResParmsGroupListOp: return &group_list_op;
    case SpecChangeResParmsGroupOwnerOp: return &group_owner_op;
    case SpecChangeResParmsOwnerOp: return &owner_op;
    default: return nullptr;
  }
}

// The items are sent whether or not their _op number is set; the receiver has to read the _op
// before it uses a value. The values come first and the _op numbers last, so a pair is complete
// only after the whole record is read.
int QmChangeReservationParms::encode(QmStream& stream) {
  return encode_base(stream) &&
         route_all(*this, stream,
                   {SpecChangeResParmsReservationId, SpecChangeResParmsUnused, SpecChangeResParmsNodeList,
                    SpecChangeResParmsUserList, SpecChangeResParmsGroupList, SpecChangeResParmsStartTime,
                    SpecChangeResParmsDuration, SpecChangeResParmsNumberOfNodes, SpecChangeResParmsJobStep,
                    SpecChangeResParmsNewGroupOwner, SpecChangeResParmsNewOwner, SpecChangeResParmsStartTimeOp,
                    SpecChangeResParmsDurationOp, SpecChangeResParmsNodeOp, SpecChangeResParmsSharedMode,
                    SpecChangeResParmsRemoveOnIdleMode, SpecChangeResParmsUserListOp, SpecChangeResParmsGroupListOp,
                    SpecChangeResParmsGroupOwnerOp, SpecChangeResParmsOwnerOp});
}

// The same search as in the make request, over this record's own tables. Null comes back only if
// the base class does not know the code either.
Element* QmChangeReservationParms::fetch(QM_Specification code) {
  if (Vector<string>* list = list_of(code)) return strings(*list);
  if (string* text = text_of(code)) return Element::allocate_string(*text);
  if (int* value = int_of(code)) return Element::allocate_int(*value);
  return CmdParms::fetch(code);
}

// Stores one half of a pair without looking at the other. Whether an _op and its value fit
// together can only be judged once decoding has finished.
int QmChangeReservationParms::do_insert(QM_Specification code, Element* value) {
  if (Vector<string>* list = list_of(code)) return take(value, *list);
  if (string* text = text_of(code)) return take(value, *text);
  if (int* number = int_of(code)) return take(value, *number);
  return CmdParms::do_insert(code, value);
}

// Logs each _op number next to its value, which the stream order does not do, so that a pair can
// be read on one line. unused_text is not logged.
void QmChangeReservationParms::printData() {
  dprintfx(D_RESERVATION, 0, "RES: QmChangeReservationParms: reservation_id = %s\n", reservation_id.chars());
  dprintfx(D_RESERVATION, 0, "RES: QmChangeReservationParms: start_time_op = %d, start_time = %d\n", start_time_op,
           start_time);
  dprintfx(D_RESERVATION, 0, "RES: QmChangeReservationParms: duration_op = %d, duration = %d\n", duration_op,
           duration);
  dprintfx(D_RESERVATION, 0, "RES: QmChangeReservationParms: node_op = %d, number_of_nodes = %d\n", node_op,
           number_of_nodes);
  dprintfx(D_RESERVATION, 0, "RES: QmChangeReservationParms: node_list_input = %s\n",
           joined(node_list_input).chars());
  dprintfx(D_RESERVATION, 0, "RES: QmChangeReservationParms: job_step = %s\n", job_step.chars());
  dprintfx(D_RESERVATION, 0, "RES: QmChangeReservationParms: user_list_op = %d, user_list = %s\n", user_list_op,
           joined(user_list).chars());
  dprintfx(D_RESERVATION, 0, "RES: QmChangeReservationParms: group_list_op = %d, group_list = %s\n", group_list_op,
           joined(group_list).chars());
  dprintfx(D_RESERVATION, 0, "RES: QmChangeReservationParms: shared_mode = %d, remove_on_idle_mode = %d\n",
           shared_mode, remove_on_idle_mode);
  dprintfx(D_RESERVATION, 0, "RES: QmChangeReservationParms: owner_op = %d, new_owner = %s\n", owner_op,
           new_owner.chars());
  dprintfx(D_RESERVATION, 0, "RES: QmChangeReservationParms: group_owner_op = %d, new_group_owner = %s\n",
           group_owner_op, new_group_owner.chars());
}

// --- QmBindParms ------------------------------------------------------------------------------

QmBindParms::QmBindParms(CmdType type) : CmdParms(type), job_list(0, 5), step_list(0, 5) {}

// Jobs and steps come first, then the reservation and the unbind mark. The reservation id is
// routed even when unbind is set.
int QmBindParms::encode(QmStream& stream) {
  return encode_base(stream) && route_all(*this, stream,
                                          {SpecBindParmsJobList, SpecBindParmsStepList,
                                           SpecBindParmsReservationId, SpecBindParmsUnbind});
}

// With two lists and two single values, one switch covers the record and no list_of is used.
// encode, fetch and do_insert must therefore be kept in step by hand.
Element* QmBindParms::fetch(QM_Specification code) {
  switch (code) {
    case SpecBindParmsJobList: return strings(job_list);
    case SpecBindParmsStepList: return strings(step_list);
    case SpecBindParmsReservationId: return Element::allocate_string(reservation_id);
    case SpecBindParmsUnbind: return Element::allocate_int(unbind);
    default: return CmdParms::fetch(code);
  }
}

// unbind is stored as the int that arrives and is not reduced to 0 or 1, so readers should test it
// for non-zero.
int QmBindParms::do_insert(QM_Specification code, Element* value) {
  switch (code) {
    case SpecBindParmsJobList: return take(value, job_list);
    case SpecBindParmsStepList: return take(value, step_list);
    case SpecBindParmsReservationId: return take(value, reservation_id);
    case SpecBindParmsUnbind: return take(value, unbind);
    default: return CmdParms::do_insert(code, value);
  }
}

// The lists go through joined, so an empty one shows as nothing after the equals sign.
void QmBindParms::printData() {
  dprintfx(D_RESERVATION, 0, "RES: QmBindParms: job_list = %s\n", joined(job_list).chars());
  dprintfx(D_RESERVATION, 0, "RES: QmBindParms: step_list = %s\n", joined(step_list).chars());
  dprintfx(D_RESERVATION, 0, "RES: QmBindParms: reservation_id = %s, unbind = %d\n", reservation_id.chars(), unbind);
}

// --- QmRemoveReservationParms ---------------------------------------------------------------

QmRemoveReservationParms::QmRemoveReservationParms(CmdType type)
    : CmdParms(type), host_list(0, 5), user_list(0, 5), group_list(0, 5), reservation_list(0, 5) {}

// Four string lists follow the head. The record has no filler among the methods here, so it is up
// to its user to see that at least one list names something.
int QmRemoveReservationParms::encode(QmStream& stream) {
  return encode_base(stream) &&
         route_all(*this, stream,
                   {SpecRemoveReservationParmsHostList, SpecRemoveReservationParmsUserList,
                    SpecRemoveReservationParmsGroupList, SpecRemoveReservationParmsIdList});
}

Element* QmRemoveReservationParms::fetch(QM_Specification code) {
  switch (code) {
    case SpecRemoveReservationParmsHostList: return strings(host_list);
    case SpecRemoveReservationParmsUserList: return strings(user_list);
    case SpecRemoveReservationParmsGroupList: return strings(group_list);
    // The code speaks of an id list while the member is reservation_list; both mean the same item,
    // in do_insert as well.
    case SpecRemoveReservationParmsIdList: return strings(reservation_list);
    default: return CmdParms::fetch(code);
  }
}

// The lists are replaced one at a time, so a failure on a later item does not undo the ones stored
// before it.
int QmRemoveReservationParms::do_insert(QM_Specification code, Element* value) {
  switch (code) {
    case SpecRemoveReservationParmsHostList: return take(value, host_list);
    case SpecRemoveReservationParmsUserList: return take(value, user_list);
    case SpecRemoveReservationParmsGroupList: return take(value, group_list);
    case SpecRemoveReservationParmsIdList: return take(value, reservation_list);
    default: return CmdParms::do_insert(code, value);
  }
}

// Lists are printed on separate lines, which keeps a long host list from running into the
// reservation ids.
void QmRemoveReservationParms::printData() {
  dprintfx(D_RESERVATION, 0, "RES: QmRemoveReservationParms: host_list = %s\n", joined(host_list).chars());
  dprintfx(D_RESERVATION, 0, "RES: QmRemoveReservationParms: user_list = %s\n", joined(user_list).chars());
  dprintfx(D_RESERVATION, 0, "RES: QmRemoveReservationParms: group_list = %s\n", joined(group_list).chars());
  dprintfx(D_RESERVATION, 0, "RES: QmRemoveReservationParms: reservation_list = %s\n",
           joined(reservation_list).chars());
}

// --- QmModifyParms ---------------------------------------------------------------------------

QmModifyParms::QmModifyParms(CmdType type)
    : CmdParms(type), types(0, 5), values(0, 5), step_list(0, 5), second_list(0, 5) {}

// The record owns the elements in values. do_insert puts in copies, so releasing them here does
// not touch the sender's or decoder's elements; anyone who adds to values directly hands the
// element over too.
QmModifyParms::~QmModifyParms() {
  for (int i = 0; i < values.size(); ++i) {
    if (values[i] != nullptr) values[i]->deallocate();
  }
}

// The types go first as one list, then the values as separate items. encode does not compare the
// two counts, so whoever fills the record must keep types and values matched.
int QmModifyParms::encode(QmStream& stream) {
  if (!encode_base(stream) || !route_variable(stream, SpecModifyParmsTypes)) return 0;
  for (int i = 0; i < values.size(); ++i) {
    // The item code is repeated before each value, since the values can be of different kinds and
    // do not fit in one array. Three values give three SpecModifyParmsValue items. route_variable
    // would not do, because fetch answers only the first value.
    int item = SpecModifyParmsValue;
    Element* value = values[i];
    if (!stream.route(item) || !stream.route(value)) return 0;
  }
  return route_all(*this, stream, {SpecModifyParmsStepList, SpecModifyParmsSecondList, SpecModifyParmsText});
}

Element* QmModifyParms::fetch(QM_Specification code) {
  switch (code) {
    case SpecModifyParmsTypes: return ints(types);
    // Gives a copy, so the caller can release its element without taking away the one the record
    // owns. With no values, or a null first one, the answer is null. The later values are not
    // reachable through fetch.
    case SpecModifyParmsValue: return values.size() > 0 && values[0] != nullptr ? values[0]->copy() : nullptr;
    case SpecModifyParmsStepList: return strings(step_list);
    case SpecModifyParmsSecondList: return strings(second_list);
    case SpecModifyParmsText: return Element::allocate_string(text);
    default: return CmdParms::fetch(code);
  }
}

int QmModifyParms::do_insert(QM_Specification code, Element* value) {
  switch (code) {
    // Replaces the whole list of types, whereas values below are added one by one. Decoding into a
    // record that already holds values would leave the old ones in front of the new.
    case SpecModifyParmsTypes: return take(value, types);
    case SpecModifyParmsValue:
      // Only plain values are kept: a shared object would need a reference the record does not take.
      if (value == nullptr) return 0;
      // 29, 25 and 55 are the type numbers used above for int, 64-bit and string arrays. An
      // element of another type answers 0 and nothing is added, so the list does not get a gap.
      switch (value->type()) {
        case 29:
        case 25:
        case 55:
          // The copy belongs to the record and is released in the destructor; the element passed
          // in stays with the caller. Values are appended as they arrive, so they keep the order
          // in which encode wrote them.
          values.insert(value->copy());
          return 1;
        default:
          return 0;
      }
    case SpecModifyParmsStepList: return take(value, step_list);
    case SpecModifyParmsSecondList: return take(value, second_list);
    case SpecModifyParmsText: return take(value, text);
    default: return CmdParms::do_insert(code, value);
  }
}
