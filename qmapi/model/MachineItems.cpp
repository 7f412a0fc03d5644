// Machine's item coding: encode, decode of the adapter list, fetch by code and by name, do_insert.
#include <strings.h>

#include "ModelItems.h"
#include "qm/Adapter.h"
#include "qm/CpuManager.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Specifications.h"
#include "util/ContextList.h"

// The plain values of the record. The name, the adapter list and the reservation list are coded
// by the machine itself (Machine::encode).
struct MachineFields {
  // Built at first use and shared by encode_full(), fetch() and do_insert(), so a row added here
  // reaches all three. The hierarchical level delay has a row for encoding and fetching, but
  // do_insert() handles its arrival before the table is asked.
  static const model_items::FieldTable<Machine>& table() {
    static const model_items::Field<Machine> rows[] = {
        QM_MODEL_FIELD(Machine, SpecMachineArchitecture, architecture_),
        QM_MODEL_FIELD(Machine, SpecMachineCpus, cpus_),
        QM_MODEL_FIELD(Machine, SpecMachineCustomMetric, custom_metric_),
        QM_MODEL_FIELD(Machine, SpecMachineDisk, disk_),
        QM_MODEL_FIELD(Machine, SpecMachineFeatureList, features_),
        QM_MODEL_FIELD(Machine, SpecMachineKeyboardIdle, keyboard_idle_),
        QM_MODEL_FIELD(Machine, SpecMachineLoadAverage, load_average_),
        QM_MODEL_FIELD(Machine, SpecMachineReleaseLevel, level_),
        QM_MODEL_FIELD(Machine, SpecMachineSpeed, machine_speed_),
        QM_MODEL_FIELD(Machine, SpecMachineTmp, tmp_),
        QM_MODEL_FIELD(Machine, SpecMachineMasterNodeExclusive, master_node_exclusive_),
        QM_MODEL_FIELD(Machine, SpecMachineOpsys, opsys_),
        QM_MODEL_FIELD(Machine, SpecMachinePoolList, pools_),
        QM_MODEL_FIELD(Machine, SpecMachineRealMemory, real_memory_),
        QM_MODEL_FIELD(Machine, SpecMachineStartdConfigTime, startd_configtime_),
        QM_MODEL_FIELD(Machine, SpecMachineStartdRunning, startd_running_),
        QM_MODEL_FIELD(Machine, SpecMachineStartdVersion, startd_qmversion_),
        QM_MODEL_FIELD(Machine, SpecMachineStartdCkptVersion, startd_ckptversion_),
        QM_MODEL_FIELD(Machine, SpecMachineStartdEnteredState, startd_enteredstate_),
        QM_MODEL_FIELD(Machine, SpecMachineStartdState, startd_state_),
        QM_MODEL_FIELD(Machine, SpecMachineSubnet, subnet_),
        QM_MODEL_FIELD(Machine, SpecMachineSwapSpace, swap_space_),
        QM_MODEL_FIELD(Machine, SpecMachinePagesPagedIn, pages_paged_in_),
        QM_MODEL_FIELD(Machine, SpecMachinePagesPagedOut, pages_paged_out_),
        QM_MODEL_FIELD(Machine, SpecMachinePagesFreed, pages_freed_),
        QM_MODEL_FIELD(Machine, SpecMachinePagesScanned, pages_scanned_),
        QM_MODEL_FIELD(Machine, SpecMachineFreeRealMemory, free_real_memory_),
        QM_MODEL_FIELD(Machine, SpecMachineHierarchicalLevelDelay, hierarchical_level_delay_),
        QM_MODEL_FIELD(Machine, SpecMachineLargePageSize, large_page_size_),
        QM_MODEL_FIELD(Machine, SpecMachineLargePageCount, large_page_count_),
        QM_MODEL_FIELD(Machine, SpecMachineLargePageFree, large_page_free_),
        QM_MODEL_FIELD(Machine, SpecMachineLargePageRealMemory, large_page_real_memory_),
        QM_MODEL_FIELD(Machine, SpecMachineTotalRealMemory, total_real_memory_),
        QM_MODEL_FIELD(Machine, SpecMachineStartdMicroSecTime, startd_microsec_time_),
        QM_MODEL_FIELD(Machine, SpecMachineOperatingSystemKind, mach_operating_system_),
        QM_MODEL_FIELD(Machine, SpecMachineStepList, step_names_),
        QM_MODEL_FIELD(Machine, SpecMachineScheddState, schedd_state_),
        QM_MODEL_FIELD(Machine, SpecMachineScheddFenced, schedd_fenced_),
        QM_MODEL_FIELD(Machine, SpecMachinePublicSchedd, public_schedd_),
        QM_MODEL_FIELD(Machine, SpecMachineReservationPermitted, reservation_permitted_),
        QM_MODEL_FIELD(Machine, SpecMachineStartdConfigured, startd_configured_),
        QM_MODEL_FIELD(Machine, SpecMachineScheddTotalJobs, schedd_total_jobs_),
        QM_MODEL_FIELD(Machine, SpecMachineScheddIdleJobs, schedd_idle_jobs_),
        QM_MODEL_FIELD(Machine, SpecMachineScheddRunningJobs, schedd_running_jobs_),
    };
    static const model_items::FieldTable<Machine> fields(rows, "QmMachine");
    return fields;
  }
};

namespace {

const char* const kDecodeLabel = "virtual int QmMachine::decode(QM_Specification, QmStream&)";

// The names fetch(const char*) answers from a specification code.
struct NamedItem {
  const char* name;
  int code;
};
// "Machine" leads to the name, which fetch(code) answers itself; the other names lead to rows of
// the field table. "Class" is missing here because its value is computed from a run policy and has
// no code of its own.
constexpr NamedItem kNamedItems[] = {
    {"Arch", SpecMachineArchitecture}, {"OpSys", SpecMachineOpsys},        {"Machine", SpecMachineName},
    {"Memory", SpecMachineRealMemory}, {"Disk", SpecMachineDisk},          {"LoadAvg", SpecMachineLoadAverage},
    {"Speed", SpecMachineSpeed},       {"Feature", SpecMachineFeatureList}, {"Pool", SpecMachinePoolList},
};

// Returns the names of the policy's classes, each once and in order of first appearance: small,
// large, small gives small, large. A null policy gives an element with an empty list, not null.
Element* class_names(const QmRunpolicy* policy) {
  Vector<string> names(0, 5);
  if (policy != nullptr) {
    // The cast is needed because the list's accessor is not const; the loop only reads.
    UiList<QmRunclass>& classes = const_cast<QmRunpolicy*>(policy)->runclass_list();
    UiList<QmRunclass>::cursor_t cursor = nullptr;
    for (QmRunclass* runclass = classes.next(cursor); runclass != nullptr; runclass = classes.next(cursor)) {
      if (!names.find(runclass->name())) names.insert(runclass->name());
    }
  }
  return model_items::element_of(names);
}

// A decoded item of the machine's own reading: held until the whole record has arrived when the
// machine is decoded into live, else inserted at once (the value lives through the insertion).
int take_decoded(Machine& machine, QmStream& stream, QM_Specification code, Context* value) {
  if (stream.held_items_target() == &machine) {
    // From here the stream keeps the value, and the machine is unchanged until the held items are
    // inserted. A record that breaks off therefore leaves a live machine as it was.
    stream.hold_item(code, value);
    return 1;
  }
  // The pair of references gives the value an owner during the insertion and lets it go
  // afterwards, so the callers must not touch it once they have passed it on.
  value->get_ref(kDecodeLabel);
  // The item has been read from the stream completely by now, so a value the insertion turns down
  // does not stop the decode.
  machine.insert(code, value);
  value->rel_ref(kDecodeLabel);
  return 1;
}

// Upper bounds for what a report may carry: 1024 modules are accepted, 1025 refuse the item. They
// keep a damaged count from driving the read loop and its memory.
constexpr int kMaxReportedModules = 1024;
constexpr int kMaxReportedCpus = 65536;

// What items 25155 and 25156 carried, held until the whole record has arrived.
class ReportedResourceSets : public Context {
 public:
  const char* type_name() const override { return "ReportedResourceSets"; }
  int support_type = Machine::RSET_NONE;
  BitArray cpus;
  std::vector<BitArray> modules;
};

// The size is known only after the set has been read, so the bound is tested afterwards; a set
// that is too large counts as a failed read.
int route_cpu_set(QmStream& stream, BitArray& cpus) {
  if (!cpus.route(stream)) return 0;
  return cpus.size() <= kMaxReportedCpus;
}

int read_cpu_manager(QmStream& stream, ReportedResourceSets& carried) {
  if (!stream.route(carried.support_type)) return 0;
  // The range test relies on these two being the ends of the enumeration: a new type has to lie
  // between them to be accepted.
  if (carried.support_type < Machine::RSET_MCM_AFFINITY || carried.support_type > Machine::RSET_NONE) return 0;
  return route_cpu_set(stream, carried.cpus);
}

// Reads what encode_resource_sets() writes after the code: the number of modules, then an id and a
// CPU set for each.
int read_mcm_manager(QmStream& stream, ReportedResourceSets& carried) {
  int count = 0;
  if (!stream.route(count) || count < 0 || count > kMaxReportedModules) return 0;
  for (int i = 0; i < count; ++i) {
    int id = -1;
    BitArray cpus;
    // The ids have to be 0, 1, 2 and so on without gaps, because take_reported_modules() uses the
    // position as the id. Ids 0 and 2 fail at the second module.
    if (!stream.route(id) || id != i || !route_cpu_set(stream, cpus)) return 0;
    carried.modules.push_back(cpus);
  }
  return 1;
}

}  // namespace

// Writes the CPU set and the module list, each only when its manager exists and the stream wants
// it. The order of the values is the contract with read_cpu_manager() and read_mcm_manager(); a
// change on one side needs the same on the other.
int Machine::encode_resource_sets(QmStream& stream) {
  // Nothing to send is a success: the receiver sees neither item and keeps what it has.
  if (rset_support_type_ == RSET_NONE) return 1;
  if (cpu_manager_ && stream.wants(SpecMachineCpuManager)) {
    int code = SpecMachineCpuManager;
    // route() works on variables it can also write to, so copies are passed and not the members.
    int type = rset_support_type_;
    BitArray cpus = cpu_manager_->availCpusBArray();
    if (!stream.route(code) || !stream.route(type) || !cpus.route(stream)) return 0;
  }
  if (mcm_manager_ && stream.wants(SpecMachineMcmManager)) {
    int code = SpecMachineMcmManager;
    int count = static_cast<int>(mcm_manager_->mcmList().size());
    if (!stream.route(code) || !stream.route(count)) return 0;
    for (QmMcm* mcm : mcm_manager_->mcmList()) {
      // The receiver refuses a list whose ids are not the positions, so the manager's modules have
      // to be in id order.
      int id = mcm->mcmId();
      BitArray cpus = mcm->cpus();
      if (!stream.route(id) || !cpus.route(stream)) return 0;
    }
  }
  return 1;
}

int Machine::decode_resource_set(QM_Specification code, QmStream& stream) {
  // One carrier type serves both items: a CPU set fills the support type and the CPUs, a module
  // list only the modules, and do_insert() reads just the part that belongs to its code.
  auto* carried = new ReportedResourceSets;
  const int ok =
      code == SpecMachineCpuManager ? read_cpu_manager(stream, *carried) : read_mcm_manager(stream, *carried);
  if (!ok) {
    dprintfx(D_XDR, 0, "%s: the %s of machine %s is refused.\n", kDecodeLabel,
             code == SpecMachineCpuManager ? "CPU set" : "module list", name().chars());
    // Nobody has taken a reference yet, so a plain delete ends it. Values read before the failure
    // are dropped with it, and the machine has not been changed.
    delete carried;
    return 0;
  }
  return take_decoded(*this, stream, code, carried);
}

// The name leads every form of the record. A stream flagged as an adapter report then carries the
// adapter list alone; any other carries the full record.
int Machine::encode(QmStream& stream) {
  if (!model_items::put(stream, SpecMachineName, name())) return 0;
  if (stream.routeFlag() == kAdapterReportFlag) return encode_adapters(stream);
  return encode_full(stream);
}

int Machine::encode_adapters(QmStream& stream) {
  // An item the stream does not want is left out and still counts as success, so encode_full()
  // goes on.
  if (!stream.wants(SpecMachineAdapters)) return 1;
  return model_items::put_context(stream, SpecMachineAdapters, adapters_.list);
}

int Machine::encode_full(QmStream& stream) {
  if (!encode_adapters(stream)) return 0;
  if (!MachineFields::table().encode(*this, stream)) return 0;
  // The run policy the machine works with: the reported one, else the configured one (the null
  // element for a machine without either).
  QmRunpolicy* policy = current_runpolicy_.get();
  // The cast only lets the configured policy pass through the encoding call.
  if (policy == nullptr && machine_config_) policy = const_cast<QmRunpolicy*>(&machine_config_->runpolicy());
  if (stream.wants(SpecMachineRunpolicy) && !model_items::put_context(stream, SpecMachineRunpolicy, policy)) {
    return 0;
  }
  if (!encode_resource_sets(stream)) return 0;
  if (!stream.wants(SpecMachineReservationList)) return 1;
  return route_variable(stream, SpecMachineReservationList);
}

// Reads the adapter list and the resource sets here, because they are gathered in carriers of
// their own first; every other item goes to the base class.
int Machine::decode(QM_Specification code, QmStream& stream) {
  if (code == SpecMachineCpuManager || code == SpecMachineMcmManager) return decode_resource_set(code, stream);
  if (code != SpecMachineAdapters) return QmConfig::decode(code, stream);
  // The list arrives into a list of its own and is merged into the machine's only when the
  // whole record has arrived (do_insert).
  auto* list = new ContextList<QmAdapter>;
  // Decoding gets an existing object to fill through this pointer.
  Element* into = list;
  if (!Element::route_decode(stream, into)) {
    // The list may already hold some adapters; the machine's own list has not been touched.
    release_decoded(list);
    return 0;
  }
  return take_decoded(*this, stream, code, list);
}

// What comes back differs in ownership: the name and the reservation list are made for the caller,
// while the adapter list and the run policy are the machine's own objects. Changing those two
// through the returned pointer changes the machine. The policy is null when none has been
// reported, even if one is configured.
Element* Machine::fetch(QM_Specification code) {
  switch (code) {
    case SpecMachineName: return Element::allocate_string(name());
    // The machine's own list: a shared object, which deallocate() leaves alone.
    case SpecMachineAdapters: return adapters_.list;
    // The policy is shared too (a context's deallocate() leaves it alone).
    case SpecMachineRunpolicy: return current_runpolicy_.get();
    case SpecMachineReservationList: {
      Vector<string>* list = build_reservation_list();
      // The element is made before the vector behind it is deleted.
      Element* element = model_items::element_of(*list);
      delete list;
      return element;
    }
    default: return MachineFields::table().fetch(*this, code);
  }
}

// Looks a value up by its name, in any case of letters: first the names with a code, then "Class",
// then the base class. A null name gives null.
Element* Machine::fetch(const char* name) {
  if (name == nullptr) return nullptr;
  for (const NamedItem& item : kNamedItems) {
    if (strcasecmp(item.name, name) == 0) return fetch(item.code);
  }
  if (strcasecmp(name, "Class") == 0) {
    const QmRunpolicy* policy = current_runpolicy_.get();
    // The same choice as in encode_full(): the reported policy goes before the configured one.
    // With neither, the answer is an empty list of classes.
    if (policy == nullptr && machine_config_) policy = &machine_config_->runpolicy();
    return class_names(policy);
  }
  return QmConfig::fetch(name);
}

// Puts one arrived item into the machine. An adapter list, CPU set or module list of the wrong
// type answers 0 and changes nothing.
int Machine::do_insert(QM_Specification code, Element* value) {
  switch (code) {
    case SpecMachineName: return insert_name(value);
    case SpecMachineAdapters: {
      auto* list = dynamic_cast<ContextList<QmAdapter>*>(value);
      if (list == nullptr) return 0;
      // fetch() hands out the machine's own list, so it can come back here. Merging it with itself
      // would not end: each adapter taken out would no longer be found by name and would be
      // appended again.
      if (list != adapters_.list) merge_adapters(*list);
      return 1;
    }
    case SpecMachineReservationList: return model_items::value_of(value, reservation_list_);
    case SpecMachineRunpolicy: return insert_runpolicy(value);
    case SpecMachineCpuManager: {
      auto* carried = dynamic_cast<ReportedResourceSets*>(value);
      if (carried == nullptr) return 0;
      // The CPU manager may not exist yet on a machine that has only been decoded, and the lines
      // below use it unchecked.
      initDynamicMembers();
      // This type also decides whether the machine passes its sets on: with RSET_NONE
      // encode_resource_sets() sends neither.
      rset_support_type_ = carried->support_type;
      cpu_manager_->set_availCpus(carried->cpus);
      return 1;
    }
    case SpecMachineMcmManager: {
      auto* carried = dynamic_cast<ReportedResourceSets*>(value);
      if (carried == nullptr) return 0;
      initDynamicMembers();
      take_reported_modules(carried->modules);
      return 1;
    }
    case SpecMachineHierarchicalLevelDelay: {
      double delay = 0;
      if (!model_items::value_of(value, delay)) return 0;
      // A negative delay is stored as 0, so -2.5 becomes 0. A value that is not a number fails the
      // comparison and becomes 0 too.
      hierarchical_level_delay_ = delay > 0 ? delay : 0;
      return 1;
    }
    default:
      MachineFields::table().insert(*this, code, value);
      return 1;  // an item of a later edition is skipped
  }
}

int Machine::insert_name(Element* value) {
  string arrived;
  if (!model_items::value_of(value, arrived)) return 0;
  // The table knows a machine by its name: a named machine keeps it.
  if (name().length() == 0) {
    // set_name() also fills in the architecture and system when the arrived name is this host's.
    set_name(arrived);
  } else if (!(arrived == name())) {
    // A different name is only logged. The answer is still 1, so the rest of the record goes into
    // this machine under its old name.
    dprintfx(D_XDR, 0, "%s: the name %s is not taken into machine %s.\n",
             "virtual int QmMachine::do_insert(QM_Specification, Element*)", arrived.chars(), name().chars());
  }
  return 1;
}

int Machine::insert_runpolicy(Element* value) {
  // The null element sent for a machine without a policy fails this cast, and the present policy
  // stays in place.
  auto* arrived = dynamic_cast<QmRunpolicy*>(value);
  if (arrived == nullptr) return 1;  // a machine without a policy sends none
  takeReportedRunpolicy(*arrived);
  return 1;
}

// Works on a clone, so the arrived policy stays as it was and can be released by whoever decoded
// it.
void Machine::takeReportedRunpolicy(const QmRunpolicy& arrived) {
  // The counters and classes are the sender's; the expressions stay the receiver's, from its
  // present policy or else its configuration.
  QmRunpolicy* kept = arrived.clone();
  const QmRunpolicy* own = current_runpolicy_.get();
  if (own == nullptr && machine_config_) own = &machine_config_->runpolicy();
  if (own != nullptr) kept->share_expressions(*own);
  // This has to come last: it replaces the current policy, which the expressions above may just
  // have been taken from. With neither a present nor a configured policy the clone keeps what it
  // arrived with.
  setCurrentRunpolicy(kept);
}

// Answers 1 for a match, where nameCompare() answers 0. A short key matches a machine with a full
// name, and a key of another type matches nothing.
int Machine::matches(Element* key) {
  if (key == nullptr || key->type() != 55) return 0;
  string text;
  key->to_string(text);
  return nameCompare(text, name()) == 0 ? 1 : 0;
}

// Needs an existing module manager, which do_insert() makes sure of before the call.
void Machine::take_reported_modules(const std::vector<BitArray>& modules) {
  // The same modules keep their objects (and the tasks counted on them); another list replaces
  // the manager's.
  auto& list = mcm_manager_->mcmList();
  // Only the number of modules is compared. Two reported for two present updates the CPUs of each
  // by position; three for two builds a new manager. An empty report for a machine with modules
  // leaves an empty manager.
  if (list.size() == modules.size()) {
    size_t i = 0;
    for (QmMcm* mcm : list) mcm->set_cpus(modules[i++]);
    return;
  }
  // The new manager is filled completely before it takes the old one's place.
  std::unique_ptr<McmManager> fresh(McmManager::allocate());
  fresh->set_machine(this);
  for (size_t i = 0; i < modules.size(); ++i) {
    QmMcm* mcm = QmMcm::allocate();
    // The position becomes the id, which the reader has checked and which a later encode has to
    // send again in the same order.
    mcm->set_mcmId(static_cast<int>(i));
    mcm->set_cpus(modules[i]);
    mcm->set_machine(this);
    fresh->append_mcm(mcm);
  }
  // The old manager is destroyed here, so pointers to it must not be kept across a report.
  mcm_manager_ = std::move(fresh);
}
