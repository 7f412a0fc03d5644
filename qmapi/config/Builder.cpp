// Turning what the readers produced into stanzas and the cluster settings.
//
// Precedence of a value, highest first: the stanza's own section, the "default" section of its
// type, (machines only) the machine keywords of the keyword file, the built-in default. For the
// user substanzas of class C: [class C : user U], then [class C : user default], then
// [class default : user default], then the built-in -1.
#include "Builder.h"

#include <climits>
#include <string_view>

#include "NameTable.h"
#include "qm/Cluster.h"
#include "qm/FairShare.h"
#include "qm/MCluster.h"
#include "qm/Stanzas.h"
#include "qm/UserDatabase.h"

using qm_config::AdminFile;
using qm_config::Configuration;
using qm_config::RawSection;
using qm_config::Typed;
using namespace std::string_view_literals;

// These three are process-wide and are filled by publish_settings. MarbekUid is -1 before that,
// and also afterwards when the user is not in the password database.
string MarbekUidName;
int MarbekUid = -1;
string MarbekHome;

namespace {

// Serves both as the section name that supplies defaults and as the name of the stanza built from
// it.
const std::string kDefault = "default";

// The uid of a user of the password database, -1 when unknown.
int uid_of(const std::string& user) {
  UserEntry entry = user_entry_named(user);
  return entry.found ? static_cast<int>(entry.uid) : -1;
}

// Clamps to the range of int instead of letting the cast wrap: 3000000000 becomes 2147483647 where
// int has 32 bits.
int as_int(const Typed& v) {
  if (v.number > INT_MAX) return INT_MAX;
  if (v.number < INT_MIN) return INT_MIN;
  return static_cast<int>(v.number);
}

// Words are passed on one by one in their order, with repeated words kept.
Vector<string> as_vector(const std::vector<std::string>& words) {
  Vector<string> out(0, 5);
  for (const std::string& w : words) out.insert(string(w.c_str()));
  return out;
}

// Any negative number becomes -1 on either side, so a limit of -5 is stored as -1. The hard and
// soft parts are treated separately, and nothing here compares them.
QmStanzaLimit as_limit(const Typed& v) {
  QmStanzaLimit l;
  l.hard = v.number < 0 ? -1 : v.number;
  l.soft = v.soft < 0 ? -1 : v.soft;
  return l;
}

// The section of a type by name, or null.
const RawSection* section(const AdminFile& admin, int type, const std::string& name) {
  // Looks up with find at both levels, so asking for a missing type or name adds nothing to the
  // maps. The pointer returned points into admin and is good only while that section is kept;
  // build erases the sections other than "default" at its end.
  auto of_type = admin.sections.find(type);
  if (of_type == admin.sections.end()) return nullptr;
  auto it = of_type->second.find(name);
  return it == of_type->second.end() ? nullptr : &it->second;
}

// A null owner is accepted so that callers can pass the result of section() straight in.
const RawSection* substanza_section(const RawSection* owner, const std::string& user) {
  if (owner == nullptr) return nullptr;
  auto it = owner->substanzas.find(user);
  return it == owner->substanzas.end() ? nullptr : &it->second;
}

// Precedence comes from the order of calls: callers apply the weakest section first, and each
// later one overwrites just the fields whose keys it holds. Within a section the keys come in hash
// order, so an apply function must not depend on another key having been seen. Anything that
// combines several keys has to wait until all sections are in, as finish_machine does.
template <class S, class F>
void apply_section(S& stanza, const RawSection* sec, F apply) {
  if (sec == nullptr) return;
  for (const auto& entry : sec->keys) apply(stanza, entry.first, entry.second.value);
}

// Where a key of the section was written (the section's header when it is not there).
const qm_config::Origin& value_origin(const RawSection& sec, std::string_view key) {
  auto it = sec.keys.find(key);
  return it == sec.keys.end() ? sec.origin : it->second.origin;
}

// Null means the keyword is not among the resolved ones, which leaves the choice of a fallback to
// the caller. The pointer refers to the value inside config.
const Typed* keyword(const Configuration& config, const char* name) {
  const qm_config::ResolvedKeyword* k = config.sources.resolved.find(name);
  return k == nullptr ? nullptr : &k->value;
}

// The daemon whose family a keyword belongs to, and which member: 0 the program, 1 _LOG,
// 2 MAX_..._LOG, 3 _DEBUG, 4 TRUNC_..._LOG_ON_OPEN, 5 _COREDIR. false for other keywords.
bool daemon_keyword(std::string_view k, int& daemon, int& member) {
  // The position of a name here becomes the index into daemons_ in apply_machine, so the order
  // must agree with the daemon numbering used there.
  static constexpr std::string_view kNames[QM_DAEMON_COUNT] = {"NEGOTIATOR", "STARTD", "STARTER",
                                                              "MASTER",     "KBDD",   "SCHEDD"};
  // What stands before and after the daemon's name in each member's keyword.
  struct Form {
    std::string_view before, after;
  };
  // The position of a form is the member number that apply_machine switches on. With
  // "MAX_STARTD_LOG", form 1 strips "_LOG" and leaves "MAX_STARTD", which is no daemon; form 2
  // strips both ends and leaves "STARTD", giving daemon 1 and member 2.
  static constexpr Form kForms[6] = {{"", ""},     {"", "_LOG"},          {"MAX_", "_LOG"},
                                     {"", "_DEBUG"}, {"TRUNC_", "_LOG_ON_OPEN"}, {"", "_COREDIR"}};
  for (int m = 0; m < 6; ++m) {
    const Form& f = kForms[m];
    // The length test must come first. "MAX_LOG" starts with "MAX_" and ends with "_LOG", but the
    // two share the underscore: 7 characters against 8, and the length computed below would wrap
    // around. Equal lengths are refused as well, since no name would be left.
    if (k.size() <= f.before.size() + f.after.size() || !k.starts_with(f.before) || !k.ends_with(f.after)) continue;
    const std::string_view name = k.substr(f.before.size(), k.size() - f.before.size() - f.after.size());
    // When no daemon matches, the outer loop goes on to the next form, because one keyword can fit
    // several forms.
    for (int d = 0; d < QM_DAEMON_COUNT; ++d) {
      if (name != kNames[d]) continue;
      daemon = d;
      member = m;
      return true;
    }
  }
  return false;
}

}  // namespace

// --- One key ---------------------------------------------------------------------------------

void QmConfigBuilder::apply_principal(QmPrincipalStanza& s, std::string_view k, const Typed& v) {
  // Holds the keys that users and groups have in common; apply_user and apply_group end here after
  // trying their own. A key that matches nothing is ignored. List values replace the field as a
  // whole, so a DEFAULT_CLASS in a user's section takes the place of the list from the default
  // section and does not extend it.
  if (k == "DEFAULT_CLASS"sv) s.default_class_ = as_vector(v.words);
  else if (k == "DEFAULT_GROUP"sv) s.default_group_ = v.text.c_str();
  else if (k == "MAXJOBS"sv) s.max_steps_running_ = as_int(v);
  else if (k == "MAXQUEUED"sv) s.max_steps_queued_ = as_int(v);
  else if (k == "MAXIDLE"sv) s.max_steps_idle_ = as_int(v);
  else if (k == "MAX_TOTAL_TASKS"sv) s.max_total_tasks_ = as_int(v);
  else if (k == "MAX_RESERVATIONS"sv) s.max_reservations_ = as_int(v);
  else if (k == "MAX_RESERVATION_DURATION"sv) s.max_reservation_duration_ = as_int(v);
  else if (k == "FAIR_SHARES"sv) s.fair_shares_ = as_int(v);
  else if (k == "PRIORITY"sv) s.priority_ = as_int(v);
  else if (k == "ADMIN"sv) s.admin_ = as_vector(v.words);
}

// The user's own key is tried first and everything else is left to apply_principal.
void QmConfigBuilder::apply_user(QmUserStanza& s, std::string_view k, const Typed& v) {
  if (k == "ACCOUNT"sv) s.account_ = as_vector(v.words);
  else apply_principal(s, k, v);
}

// Works like apply_user, with the two member lists as the keys peculiar to groups.
void QmConfigBuilder::apply_group(QmGroupStanza& s, std::string_view k, const Typed& v) {
  if (k == "INCLUDE_USERS"sv) s.include_users_ = as_vector(v.words);
  else if (k == "EXCLUDE_USERS"sv) s.exclude_users_ = as_vector(v.words);
  else apply_principal(s, k, v);
}

// Does not go through apply_principal: a user substanza of a class takes just these four limits.
// They are set on the substanza and leave the class's own MAX_TOTAL_TASKS alone.
void QmConfigBuilder::apply_class_user(QmClassUserStanza& s, std::string_view k, const Typed& v) {
  if (k == "MAXJOBS"sv) s.max_steps_running_ = as_int(v);
  else if (k == "MAXQUEUED"sv) s.max_steps_queued_ = as_int(v);
  else if (k == "MAXIDLE"sv) s.max_steps_idle_ = as_int(v);
  else if (k == "MAX_TOTAL_TASKS"sv) s.max_total_tasks_ = as_int(v);
}

// The resource limits carry a hard and a soft part and go through as_limit, while the counts go
// through as_int and are clamped. The user and group lists are replaced whole, so an own
// INCLUDE_USERS hides the one of the default section entirely.
void QmConfigBuilder::apply_class(QmClassStanza& s, std::string_view k, const Typed& v) {
  if (k == "PRIORITY"sv) s.priority_ = as_int(v);
  else if (k == "MAX_JOBS"sv) s.max_jobs_ = as_int(v);
  else if (k == "MAX_TOTAL_TASKS"sv) s.max_total_tasks_ = as_int(v);
  else if (k == "CPU_LIMIT"sv) s.cpu_limit_ = as_limit(v);
  else if (k == "JOB_CPU_LIMIT"sv) s.job_cpu_limit_ = as_limit(v);
  else if (k == "WALL_CLOCK_LIMIT"sv) s.wall_clock_limit_ = as_limit(v);
  else if (k == "CKPT_TIME_LIMIT"sv) s.ckpt_time_limit_ = as_limit(v);
  else if (k == "CORE_LIMIT"sv) s.core_limit_ = as_limit(v);
  else if (k == "DATA_LIMIT"sv) s.data_limit_ = as_limit(v);
  else if (k == "FILE_LIMIT"sv) s.file_limit_ = as_limit(v);
  else if (k == "STACK_LIMIT"sv) s.stack_limit_ = as_limit(v);
  else if (k == "RSS_LIMIT"sv) s.rss_limit_ = as_limit(v);
  else if (k == "CKPT_DIR"sv) s.ckpt_dir_ = v.text.c_str();
  else if (k == "INCLUDE_USERS"sv) s.include_users_ = as_vector(v.words);
  else if (k == "EXCLUDE_USERS"sv) s.exclude_users_ = as_vector(v.words);
  else if (k == "INCLUDE_GROUPS"sv) s.include_groups_ = as_vector(v.words);
  else if (k == "EXCLUDE_GROUPS"sv) s.exclude_groups_ = as_vector(v.words);
  else if (k == "ADMIN"sv) s.admin_ = as_vector(v.words);
  else if (k == "MASTER_NODE_REQUIREMENT"sv) s.master_node_requirement_ = v.number != 0;
}

// Every adapter setting is kept as text, the port number and logical id included, so the chain
// merely picks the field and a single assignment at the end fills it. An unknown key leaves the
// pointer null and changes nothing.
void QmConfigBuilder::apply_adapter(QmAdapterStanza& s, std::string_view k, const Typed& v) {
  string* field = nullptr;
  if (k == "ADAPTER_NAME"sv) field = &s.adapter_name_;
  else if (k == "NETWORK_TYPE"sv) field = &s.network_type_;
  else if (k == "INTERFACE_ADDRESS"sv) field = &s.interface_address_;
  else if (k == "INTERFACE_NAME"sv) field = &s.interface_name_;
  else if (k == "MULTILINK_ADDRESS"sv) field = &s.multilink_address_;
  else if (k == "MULTILINK_LIST"sv) field = &s.multilink_list_;
  else if (k == "LOGICAL_ID"sv) field = &s.logical_id_;
  else if (k == "ADAPTER_TYPE"sv) field = &s.adapter_type_;
  else if (k == "CSS_TYPE"sv) field = &s.css_type_;
  else if (k == "DEVICE_DRIVER_NAME"sv) field = &s.device_driver_name_;
  else if (k == "NETWORK_ID"sv) field = &s.network_id_;
  else if (k == "PORT_NUMBER"sv) field = &s.port_number_;
  if (field != nullptr) *field = v.text.c_str();
}

// Serves three sources in turn: the machine keywords of the keyword file, the default machine
// section and a machine's own section. Because a later source may set the same key again, each
// setter must replace what is there and not add to it. Keys absent from the table are tried as
// daemon keywords, and those that are neither are ignored.
void QmConfigBuilder::apply_machine(QmMachineStanza& s, std::string_view k, const Typed& v) {
  // The setters capture nothing, which is what lets the lambdas convert to plain function pointers
  // and the table be constexpr.
  struct Setter {
    std::string_view name;
    void (*set)(QmMachineStanza&, const Typed&);
  };
  // Machines are many and their keys are looked up once each: one constant table, indexed when
  // the library is compiled.
  static constexpr Setter kSetters[] = {
    {"RELEASEDIR", [](QmMachineStanza& m, const Typed& x) { m.releasedir_ = x.text.c_str(); }},
    {"BIN", [](QmMachineStanza& m, const Typed& x) { m.bin_ = x.text.c_str(); }},
    {"COMM", [](QmMachineStanza& m, const Typed& x) { m.comm_ = x.text.c_str(); }},
    {"LOG", [](QmMachineStanza& m, const Typed& x) { m.log_ = x.text.c_str(); }},
    {"SPOOL", [](QmMachineStanza& m, const Typed& x) { m.spool_ = x.text.c_str(); }},
    {"EXECUTE", [](QmMachineStanza& m, const Typed& x) { m.execute_ = x.text.c_str(); }},
    {"HISTORY", [](QmMachineStanza& m, const Typed& x) { m.history_ = x.text.c_str(); }},
    {"RESERVATION_HISTORY", [](QmMachineStanza& m, const Typed& x) { m.reservation_history_ = x.text.c_str(); }},
    {"JOB_PROLOG", [](QmMachineStanza& m, const Typed& x) { m.job_prolog_ = x.text.c_str(); }},
    {"JOB_EPILOG", [](QmMachineStanza& m, const Typed& x) { m.job_epilog_ = x.text.c_str(); }},
    {"SCHEDD_RUNS_HERE", [](QmMachineStanza& m, const Typed& x) { m.schedd_runs_here_ = x.number != 0; }},
    {"STARTD_RUNS_HERE", [](QmMachineStanza& m, const Typed& x) { m.startd_runs_here_ = x.number != 0; }},
    {"KBDD_RUNS_HERE", [](QmMachineStanza& m, const Typed& x) { m.kbdd_runs_here_ = x.number != 0; }},
    {"RESTARTS_PER_HOUR", [](QmMachineStanza& m, const Typed& x) { m.restarts_per_hour_ = as_int(x); }},
    {"POLLING_FREQUENCY", [](QmMachineStanza& m, const Typed& x) { m.polling_frequency_ = as_int(x); }},
    {"POLLS_PER_UPDATE", [](QmMachineStanza& m, const Typed& x) { m.polls_per_update_ = as_int(x); }},
    {"CKPT_INTERVAL_MIN", [](QmMachineStanza& m, const Typed& x) { m.ckpt_interval_min_ = as_int(x); }},
    {"CKPT_INTERVAL_MAX", [](QmMachineStanza& m, const Typed& x) { m.ckpt_interval_max_ = as_int(x); }},
    {"START_DAEMONS", [](QmMachineStanza& m, const Typed& x) { m.start_daemons_ = x.number != 0; }},
    {"NQS_DIR", [](QmMachineStanza& m, const Typed& x) { m.nqs_dir_ = x.text.c_str(); }},
    {"PVM_ROOT", [](QmMachineStanza& m, const Typed& x) { m.pvm_root_ = x.text.c_str(); }},
    {"ACTIVITY_DEVICE_1", [](QmMachineStanza& m, const Typed& x) { m.activity_devices_[0] = x.text.c_str(); }},
    {"ACTIVITY_DEVICE_2", [](QmMachineStanza& m, const Typed& x) { m.activity_devices_[1] = x.text.c_str(); }},
    {"CPU_AFFINITY", [](QmMachineStanza& m, const Typed& x) { m.cpu_affinity_ = x.text.c_str(); }},
    {"CUSTOM_METRIC_COMMAND", [](QmMachineStanza& m, const Typed& x) { m.custom_metric_command_ = x.text.c_str(); }},
    {"X_AUTHORITY", [](QmMachineStanza& m, const Typed& x) { m.x_authority_ = x.text.c_str(); }},
    {"HOLD_EARLY_POLLS", [](QmMachineStanza& m, const Typed& x) { m.hold_early_polls_ = x.number != 0; }},
    {"START", [](QmMachineStanza& m, const Typed& x) { m.runpolicy_->start_ = x.expr; }},
    {"SUSPEND", [](QmMachineStanza& m, const Typed& x) { m.runpolicy_->suspend_ = x.expr; }},
    {"CONTINUE", [](QmMachineStanza& m, const Typed& x) { m.runpolicy_->continue_ = x.expr; }},
    {"VACATE", [](QmMachineStanza& m, const Typed& x) { m.runpolicy_->vacate_ = x.expr; }},
    {"KILL", [](QmMachineStanza& m, const Typed& x) { m.runpolicy_->kill_ = x.expr; }},
    {"CENTRAL_MANAGER", [](QmMachineStanza& m, const Typed& x) { m.central_manager_ = as_int(x); }},
    {"SCHEDD_HOST", [](QmMachineStanza& m, const Typed& x) { m.schedd_host_ = x.number != 0; }},
    {"SCHEDD_FENCED", [](QmMachineStanza& m, const Typed& x) { m.schedd_fenced_ = x.number != 0; }},
    {"SUBMIT_ONLY", [](QmMachineStanza& m, const Typed& x) { m.submit_only_ = x.number != 0; }},
    {"MACHINE_MODE", [](QmMachineStanza& m, const Typed& x) { m.machine_mode_ = x.text.c_str(); }},
    {"MAX_STARTERS", [](QmMachineStanza& m, const Typed& x) {
      // The flag records that the number was written down, and finish_machine then leaves it
      // alone. Setting the number without the flag would have it overwritten by the count of
      // initiators.
      m.runpolicy_->set_max_starters(as_int(x));
      m.max_starters_set_ = 1;
    }},
    {"PRESTARTED_STARTERS", [](QmMachineStanza& m, const Typed& x) {
      m.runpolicy_->set_prestarted_starters(as_int(x));
    }},
    {"CLASS", [](QmMachineStanza& m, const Typed& x) {
      // A name repeated is one more initiator of that class; classes keep their first position.
      QmRunpolicy& policy = *m.runpolicy_;
      while (QmRunclass* c = policy.runclass_list().delete_first()) delete c;
      // The list was emptied above, so a machine's own CLASS replaces the classes taken from the
      // model. For the words small, small, large the result is small with 2 initiators followed by
      // large with 1.
      for (const std::string& w : x.words) {
        string name(w.c_str());
        QmRunclass* c = policy.get_runclass(name);
        if (c != nullptr) c->set_initiators(c->initiators() + 1);
        else policy.append_runclass_list(new QmRunclass(name, 1));
      }
    }},
    {"FEATURE", [](QmMachineStanza& m, const Typed& x) { m.feature_ = as_vector(x.words); }},
    {"POOL_LIST", [](QmMachineStanza& m, const Typed& x) {
      // Cleared first for the same reason as the classes: otherwise a machine would add its pools
      // to those of the default machine.
      m.pool_list_.clear();
      for (long long n : x.numbers) m.pool_list_.insert(static_cast<int>(n));
    }},
    {"SPEED", [](QmMachineStanza& m, const Typed& x) { m.speed_ = x.real; }},
    {"MASTER_NODE_EXCLUSIVE", [](QmMachineStanza& m, const Typed& x) { m.master_node_exclusive_ = x.number != 0; }},
    {"RESERVATION_PERMITTED", [](QmMachineStanza& m, const Typed& x) { m.reservation_permitted_ = x.number != 0; }},
    {"MAX_JOBS_SCHEDULED", [](QmMachineStanza& m, const Typed& x) { m.max_jobs_scheduled_ = as_int(x); }},
    {"RESOURCES", [](QmMachineStanza& m, const Typed& x) {
      // An own RESOURCES line likewise replaces the whole inherited list, even for resources it
      // does not name.
      m.resources_.clear();
      for (const qm_config::ResourceEntry& r : x.resources) {
        QmResourceSetting setting;
        setting.name = r.name.c_str();
        setting.amount = r.amount;
        setting.all = r.all;
        m.resources_.push_back(setting);
      }
    }},
  };
  static constexpr qm_config::NameTable setters(kSetters);
  if (const Setter* setter = setters.find(k)) {
    setter->set(s, v);
    return;
  }
  // Both are left unset until daemon_keyword returns true, so they may be read only after that
  // test.
  int daemon, member;
  if (!daemon_keyword(k, daemon, member)) return;
  QmDaemonSettings& d = s.daemons_[daemon];
  switch (member) {
    case 0: d.program = v.text.c_str(); break;
    case 1: d.log = v.text.c_str(); break;
    // Taken at full width from the parsed number, without the clamping of as_int.
    case 2: d.max_log = v.number; break;
    case 3: d.debug = v.text.c_str(); break;
    case 4: d.trunc_on_open = v.number != 0; break;
    default: d.coredir = v.text.c_str(); break;
  }
}

// Without max_starters of its own a machine runs as many steps as its classes have initiators.
void QmConfigBuilder::finish_machine(QmMachineStanza& s) {
  // Must run after the last section has been applied, since it counts the final class list. With 2
  // initiators for small and 1 for large the machine gets 3 starters; with no classes it gets 0.
  if (s.max_starters_set_) return;
  int total = 0;
  UiList<QmRunclass>::cursor_t cursor = nullptr;
  while (QmRunclass* c = s.runpolicy_->runclass_list().next(cursor)) total += c->initiators();
  // max_starters_set_ stays as it is, so a computed total can still be told from a written one and
  // may be computed again.
  s.runpolicy_->set_max_starters(total);
}

// Tries the file system marks first, then the table of integer fields, and last the chain for
// texts, lists, expressions and the two families of class rules. Each key is handled by one of
// these at most, and an unknown one changes nothing. A new plain integer setting needs only a row
// in kInts; one that needs checking or conversion belongs in the chain.
void QmConfigBuilder::apply_cluster(QmCluster& c, std::string_view k, const Typed& v) {
  struct IntSetting {
    std::string_view name;
    // A pointer to member, so the table is constant and one assignment below serves every row.
    int QmCluster::*field;
  };
  static constexpr IntSetting kInts[] = {
      {"NEGOTIATOR_STREAM_PORT", &QmCluster::negotiator_stream_port_},
      {"COLLECTOR_STREAM_PORT", &QmCluster::collector_stream_port_},
      {"STARTD_STREAM_PORT", &QmCluster::startd_stream_port_},
      {"STARTD_DGRAM_PORT", &QmCluster::startd_dgram_port_},
      {"MASTER_STREAM_PORT", &QmCluster::master_stream_port_},
      {"MASTER_DGRAM_PORT", &QmCluster::master_dgram_port_},
      {"SCHEDD_STREAM_PORT", &QmCluster::schedd_stream_port_},
      {"PUBLISH_OBITUARIES", &QmCluster::publish_obituaries_},
      {"OBITUARY_LOG_LENGTH", &QmCluster::obituary_log_length_},
      {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", &QmCluster::cm_heartbeat_interval_},
      {"CENTRAL_MANAGER_TIMEOUT", &QmCluster::cm_timeout_},
      {"MACHINE_AUTHENTICATE", &QmCluster::machine_authenticate_},
      {"PREEMPTION_SUPPORT", &QmCluster::preemption_support_},
      {"NEGOTIATOR_INTERVAL", &QmCluster::negotiator_interval_},
      {"NEGOTIATOR_CYCLE_DELAY", &QmCluster::negotiator_cycle_delay_},
      {"NEGOTIATOR_RESCAN_QUEUE", &QmCluster::negotiator_rescan_queue_},
      {"NEGOTIATOR_PARALLEL_HOLD", &QmCluster::negotiator_parallel_hold_},
      {"NEGOTIATOR_REMOVE_COMPLETED", &QmCluster::negotiator_remove_completed_},
      {"NEGOTIATOR_REJECT_DEFER", &QmCluster::negotiator_reject_defer_},
      {"NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", &QmCluster::negotiator_recalculate_sysprio_interval_},
      {"NEGOTIATOR_CYCLE_TIME_LIMIT", &QmCluster::negotiator_cycle_time_limit_},
      {"GANG_MATRIX_NODE_SUBSET_SIZE", &QmCluster::gang_matrix_node_subset_size_},
      {"GANG_MATRIX_BROADCAST_CYCLE", &QmCluster::gang_matrix_broadcast_cycle_},
      {"GANG_MATRIX_REORG_CYCLE", &QmCluster::gang_matrix_reorg_cycle_},
      {"GANG_MATRIX_TIME_SLICE", &QmCluster::gang_matrix_time_slice_},
      {"SYSPRIO_THRESHOLD_TO_IGNORE_STEP", &QmCluster::sysprio_threshold_to_ignore_step_},
      {"RESERVATION_CAN_BE_EXCEEDED", &QmCluster::reservation_can_be_exceeded_},
      {"MAX_RESERVATIONS", &QmCluster::max_reservations_},
      {"RESERVATION_MIN_ADVANCE_TIME", &QmCluster::reservation_min_advance_time_},
      {"RESERVATION_SETUP_TIME", &QmCluster::reservation_setup_time_},
      {"RESERVATION_REMOVAL_DELAY", &QmCluster::reservation_removal_delay_},
      {"RESERVATION_PREEMPTION", &QmCluster::reservation_preemption_},
      {"RESERVATION_PREEMPTION_METHOD", &QmCluster::reservation_preemption_method_},
      {"MACHINE_UPDATE_INTERVAL", &QmCluster::machine_update_interval_},
      {"JOB_ACCT_Q_POLICY", &QmCluster::job_acct_q_policy_},
      {"JOB_LIMIT_POLICY", &QmCluster::job_limit_policy_},
      {"RQV_ENABLED", &QmCluster::rqv_enabled_},
      {"SWITCH_TABLE_ERROR_DRAIN", &QmCluster::switch_table_error_drain_},
      {"SWITCH_TABLE_ERROR_RECOVERY", &QmCluster::switch_table_error_recovery_},
      {"ORBIS_ENABLED", &QmCluster::orbis_enabled_},
      {"ORBIS_REUSE_PARTITIONS", &QmCluster::orbis_reuse_partitions_},
      {"ORBIS_MIN_PARTITION_SIZE", &QmCluster::orbis_min_partition_size_},
      {"DCE_ENABLEMENT", &QmCluster::dce_enablement_},
      {"ACCT", &QmCluster::acct_flags_},
      {"CONNECT_TIMEOUT", &QmCluster::connect_timeout_},
      {"IO_TIMEOUT", &QmCluster::io_timeout_},
      {"PRINT_BTREE_INFO", &QmCluster::print_btree_info_},
      {"PRINT_BTREE_INFO_CM", &QmCluster::print_btree_info_cm_},
      {"FS_MONITOR_INTERVAL", &QmCluster::fs_monitor_interval_},
      {"SAVELOGS", &QmCluster::savelogs_},
  };
  // The position in this list is the first index into fs_marks_, so the names must keep the order
  // of the mark numbers in QmCluster.
  static constexpr std::string_view fs_marks[QmCluster::FS_MARK_COUNT] = {
      "FS_SIZE_NOTIFY", "FS_SIZE_SUSPEND", "FS_SIZE_TERMINATE", "FS_INODE_NOTIFY", "FS_INODE_SUSPEND", "FS_INODE_TERMINATE"};
  for (int mark = 0; mark < QmCluster::FS_MARK_COUNT; ++mark) {
    if (k != fs_marks[mark]) continue;
    // Each mark is a pair that arrives in one value: number goes to slot 0 and soft to slot 1.
    c.fs_marks_[mark][0] = v.number;
    c.fs_marks_[mark][1] = v.soft;
    return;
  }
  // Every cluster keyword of every reading passes here: the integer fields by one lookup in a
  // constant table rather than a comparison with each name.
  static constexpr qm_config::NameTable int_fields(kInts);
  if (const IntSetting* field = int_fields.find(k)) {
    c.*(field->field) = as_int(v);
    return;
  }
  if (k == "QMILL_ADMIN"sv) c.admin_list_ = as_vector(v.words);
  else if (k == "PREEMPTABLE_RESOURCES"sv) c.preemptable_resources_ = as_vector(v.words);
  else if (k == "SCHEDULE_BY_RESOURCES"sv) c.schedule_by_resources_ = as_vector(v.words);
  else if (k == "FLOATING_RESOURCES"sv) {
    // Emptied first, so that applying the keyword again gives the new list and not both. Only the
    // name and amount of each entry are taken over here.
    c.floating_resources_.clear();
    for (const qm_config::ResourceEntry& r : v.resources) {
      QmResourceSetting setting;
      setting.name = r.name.c_str();
      setting.amount = r.amount;
      c.floating_resources_.push_back(setting);
    }
  }
  else if (k == "CENTRAL_MANAGER_LIST"sv) c.central_manager_list_ = as_vector(v.words);
  else if (k == "SCHEDULER_TYPE"sv) {
    // The number is checked before the cast, so the enum receives one of the three named
    // schedulers or QM_DEFAULT and no other value.
    int t = as_int(v);
    c.scheduler_type_ = (t == GANG || t == BACKFILL || t == API) ? static_cast<Sched_Type>(t) : QM_DEFAULT;
  } else if (k == "NEGOTIATOR_LOADAVG_INCREMENT"sv) c.negotiator_loadavg_increment_ = v.real;
  else if (k == "MACHPRIO"sv) c.machprio_ = v.expr;
  else if (k == "SYSPRIO"sv) c.sysprio_ = v.expr;
  else if (k == "RESERVATION_PRIORITY"sv) c.reservation_priority_ = v.text.c_str();
  else if (k == "VM_IMAGE_ALGORITHM"sv) c.vm_image_algorithm_ = v.text.c_str();
  else if (k == "SECURITY_MECHANISM"sv) c.security_mechanism_ = v.text.c_str();
  else if (k == "HIVECORE_LIB_DIR"sv) c.hivecore_lib_dir_ = v.text.c_str();
  else if (k == "ORBIS_BRIDGE_LIBRARY"sv) c.orbis_bridge_library_ = v.text.c_str();
  else if (k == "ORBIS_MACHINE_ID"sv) c.orbis_machine_id_ = v.text.c_str();
  else if (k == "ORBIS_BOOT_IMAGES"sv) c.orbis_boot_images_ = as_vector(v.words);
  else if (k == "DCE_ADMIN_GROUP"sv) c.dce_admin_group_ = v.text.c_str();
  else if (k == "SEC_ADMIN_GROUP"sv) c.sec_admin_group_ = v.text.c_str();
  else if (k == "MUNGE_SOCKET"sv) c.munge_socket_ = v.text.c_str();
  else if (k == "MAIL"sv) c.mail_ = v.text.c_str();
  else if (k == "SAVELOG_DIR"sv) c.savelog_dir_ = v.text.c_str();
  else if (k == "GLOBAL_HISTORY"sv) c.global_history_ = v.text.c_str();
  else if (k == "CLUSTER_METRIC"sv) c.cluster_metric_ = v.text.c_str();
  else if (k == "CLUSTER_KEY_DIR"sv) c.cluster_key_dir_ = v.text.c_str();
  else if (k.starts_with("START_CLASS.") && !v.start_class.empty()) {
    // 12 is the length of "START_CLASS.", so START_CLASS.LARGE is filed under LARGE. The subscript
    // creates the rule on first use.
    QmStartclass& rule = c.start_classes_[std::string(k.substr(12))];
    for (const qm_config::StartClassEntry& e : v.start_class) {
      // Names and limits are filled in step: entry i of one belongs to entry i of the other, so
      // both inserts must stay together.
      rule.class_names.insert(string(e.name.c_str()));
      rule.limits.insert(e.limit);
    }
  } else if (k.starts_with("PREEMPT_CLASS.") && !v.preempt_class.empty()) {
    // Built like the start rules, with 14 for the length of "PREEMPT_CLASS.".
    QmPreemptclass& rule = c.preempt_classes_[std::string(k.substr(14))];
    for (const qm_config::PreemptClassEntry& e : v.preempt_class) {
      // Three parallel lists this time; leaving one of the inserts out for some entry would shift
      // all that follow it.
      rule.class_names.insert(string(e.name.c_str()));
      rule.types.insert(e.type);
      rule.values.insert(e.value);
    }
  }
}

// --- Whole stanzas ---------------------------------------------------------------------------

QmClassStanza* QmConfigBuilder::make_class(const Configuration& config, const std::string& name,
                                          const RawSection* own) {
  // own is null for a class with no section of its own, which then gets the defaults alone. For
  // the default class itself own and all_default are the same section.
  const AdminFile& admin = config.sources.admin;
  const RawSection* all_default = section(admin, qm_config::kClassType, kDefault);
  QmClassStanza* c = new QmClassStanza();
  // The built-in values must go in before any section is applied, or they would wipe out what the
  // sections set.
  c->init_default();
  c->init(name.c_str());
  apply_section(*c, all_default, apply_class);
  // Compares the section pointers so that the default class does not have its section applied
  // twice.
  if (own != all_default) apply_section(*c, own, apply_class);

  const RawSection* user_default_everywhere = substanza_section(all_default, kDefault);
  const RawSection* user_default_here = substanza_section(own, kDefault);
  // Layers a user's limits from the weakest source to the strongest. If [class default : user
  // default] has maxjobs 5, [class C : user default] has maxjobs 3 and [class C : user U] has only
  // maxidle 1, then U in class C ends with maxjobs 3 and maxidle 1.
  auto make_substanza = [&](const std::string& user, const RawSection* sub) {
    QmClassUserStanza* u = new QmClassUserStanza();
    u->init_default();
    u->init(user.c_str());
    apply_section(*u, user_default_everywhere, apply_class_user);
    if (user_default_here != user_default_everywhere) apply_section(*u, user_default_here, apply_class_user);
    // sub is null for the default user, whose values are complete after the two steps above.
    if (sub != nullptr && sub != user_default_here) apply_section(*u, sub, apply_class_user);
    add_substanza(*c, u);
  };
  // Made for every class, even when no section mentions a user, so a class built here has an entry
  // to fall back on for users not listed.
  make_substanza(kDefault, nullptr);
  if (own != nullptr) {
    for (const auto& entry : own->substanzas) {
      // The default user already has its substanza; making it again would only replace that one.
      if (entry.first != kDefault) make_substanza(entry.first, &entry.second);
    }
  }
  return c;
}

// Puts the substanza under its user name and gives the class a reference to it. The new reference
// is taken before the old one is released, so passing the object already in the slot cannot drop
// its last reference in between. A second substanza for the same user replaces the first.
void QmConfigBuilder::add_substanza(QmClassStanza& owner, QmClassUserStanza* substanza) {
  substanza->get_ref("QmClassStanza");
  // The subscript adds a null pointer for a new name, which is why the old occupant is tested
  // before it is released.
  QmClassUserStanza*& slot = owner.substanzas_[substanza->name().chars()];
  if (slot != nullptr) slot->rel_ref("QmClassStanza");
  slot = substanza;
}

// Substanzas hang from their class and are not inserted in the configuration by themselves, so
// their generation is set by walking the class.
void QmConfigBuilder::stamp_substanzas(QmClassStanza& stanza, int generation) {
  for (auto& entry : stanza.substanzas_) set_generation(*entry.second, generation);
}

QmConfig* QmConfigBuilder::make_stanza(const Configuration& config, int type, const std::string& name,
                                       const RawSection* own, QmConfig* machine_template) {
  // Null when the type has no default section; apply_section then does nothing. The lookup works
  // after build as well, because the default sections are kept.
  const RawSection* def = section(config.sources.admin, type, kDefault);
  // The sequence shared by the types without special needs: built-in values, name, default
  // section, own section. It is generic in the stanza type, so the apply function passed must
  // match the stanza.
  auto complete = [&](auto* stanza, auto apply) {
    stanza->init_default();
    stanza->init(name.c_str());
    apply_section(*stanza, def, apply);
    if (own != def) apply_section(*stanza, own, apply);
    return stanza;
  };
  switch (type) {
    case qm_config::kClassType:
      // Classes have their own function because their user substanzas must be built with them.
      return make_class(config, name, own);
    case qm_config::kUserType:
      return complete(new QmUserStanza(), apply_user);
    case qm_config::kGroupType:
      return complete(new QmGroupStanza(), apply_group);
    case qm_config::kAdapterType:
      return complete(new QmAdapterStanza(), apply_adapter);
    case qm_config::kFeatureType: {
      // A feature takes nothing but its name here; neither the default section nor its own is
      // applied.
      QmFeatureStanza* f = new QmFeatureStanza();
      f->init(name.c_str());
      return f;
    }
    case qm_config::kPoolType: {
      // Pools are treated the same way, with the number kept as a name.
      QmPoolStanza* p = new QmPoolStanza();
      p->init(name.c_str());
      return p;
    }
    case qm_config::kMachineType: {
      // The cast yields null both for a missing template and for one of another type, and either
      // way no machine is made.
      auto* model = dynamic_cast<QmMachineStanza*>(machine_template);
      if (model == nullptr) return nullptr;
      QmMachineStanza* m = new QmMachineStanza();
      // The model already contains the built-in values, the machine keywords and the default
      // section, so only the machine's own section remains to be applied. The name is set after
      // the copy.
      m->copy_settings(*model);
      m->init(name.c_str());
      apply_section(*m, own, apply_machine);
      // Needed again although the model was finished: the machine's own section may have brought a
      // different class list.
      finish_machine(*m);
      return m;
    }
    default:
      return nullptr;
  }
}

// Builds the default machine first and then uses it as the template for the others, so the
// keywords and the default section are applied once and not for each machine. The order of the
// steps on the model, built-in values, keywords, default section, is what gives the later ones
// precedence.
void QmConfigBuilder::build_machines(Configuration& config) {
  const AdminFile& admin = config.sources.admin;
  QmMachineStanza* model = new QmMachineStanza();
  model->init_default();
  model->init(kDefault.c_str());
  config.sources.resolved.for_each([model](std::string_view key, const qm_config::ResolvedKeyword& k) {
    // Keywords of other scopes are passed over here; those of cluster scope are picked up by
    // build_cluster.
    if (k.spec->scope == qm_config::Scope::Machine) apply_machine(*model, key, k.value);
  });
  apply_section(*model, section(admin, qm_config::kMachineType, kDefault), apply_machine);
  // The default machine is a stanza in its own right, so it needs its starter total as well.
  finish_machine(*model);
  // The configuration has the model from here on, yet the loop below still reads it as the
  // template, so it must stay alive and unchanged until the loop ends.
  config.insert(qm_config::kMachineType, model);
  auto of_type = admin.sections.find(qm_config::kMachineType);
  if (of_type == admin.sections.end()) return;
  // Walks machine_order and not the map, which would give the machines in alphabetical order.
  for (const std::string& name : admin.machine_order) {
    if (name == kDefault) continue;
    // at() finds the name because the reader adds to machine_order exactly when it creates the
    // section. This holds only until build trims the sections.
    const RawSection& own = of_type->second.at(name);
    config.insert(qm_config::kMachineType, make_stanza(config, qm_config::kMachineType, name, &own, model));
  }
}

// Serves the types that need neither a template nor a file order. The default stanza is inserted
// even when the file has no default section, in which case def is null; the others follow in the
// order of their names.
void QmConfigBuilder::build_simple(Configuration& config, int type) {
  const AdminFile& admin = config.sources.admin;
  const RawSection* def = section(admin, type, kDefault);
  config.insert(type, make_stanza(config, type, kDefault, def, nullptr));
  auto of_type = admin.sections.find(type);
  if (of_type == admin.sections.end()) return;
  for (const auto& entry : of_type->second) {
    // Already inserted above.
    if (entry.first == kDefault) continue;
    config.insert(type, make_stanza(config, type, entry.first, &entry.second, nullptr));
  }
}

// Must run after build_machines, since the lists of machines, schedd hosts and central managers
// are drawn from the finished stanzas and not from the raw sections. A schedd_host set in the
// default machine section therefore counts for each machine that does not override it.
void QmConfigBuilder::build_cluster(Configuration& config) {
  QmCluster* c = new QmCluster();
  c->init_default();
  c->init("cluster");
  c->config_file_ = config.sources.config_file.c_str();
  c->local_config_file_ = config.sources.local_config_file.c_str();
  c->admin_file_ = config.sources.admin_file.c_str();
  c->program_ = config.sources.program.c_str();
  config.sources.resolved.for_each([c](std::string_view key, const qm_config::ResolvedKeyword& k) {
    if (k.spec->scope == qm_config::Scope::Cluster) apply_cluster(*c, key, k.value);
  });
  const AdminFile& admin = config.sources.admin;
  Vector<string> primaries(0, 5), alternates(0, 5);
  for (const std::string& name : admin.machine_order) {
    if (name == kDefault) continue;
    // The find comes with a reference under this tag, which every way out of the loop body has to
    // give back.
    QmConfig* found = config.find(name.c_str(), qm_config::kMachineType, "build_cluster");
    auto* m = dynamic_cast<QmMachineStanza*>(found);
    if (m == nullptr) {
      // A stanza of an unexpected type is skipped, but its reference must still be released.
      if (found != nullptr) found->rel_ref("build_cluster");
      continue;
    }
    c->machine_list_.insert(string(name.c_str()));
    if (m->schedd_host()) c->schedd_host_list_.insert(string(name.c_str()));
    // Collected in two lists because a machine marked as an alternate may come before the primary
    // in the file.
    if (m->central_manager() == QmMachineStanza::CENTRAL_MANAGER) primaries.insert(string(name.c_str()));
    if (m->central_manager() == QmMachineStanza::ALTERNATE_CENTRAL_MANAGER) alternates.insert(string(name.c_str()));
    m->rel_ref("build_cluster");
  }
  // A CENTRAL_MANAGER_LIST keyword takes precedence over the marks on the machines. Without it the
  // primaries come first: if the file has a as alternate and then b as primary, the list is b, a.
  if (c->central_manager_list_.size() == 0) {
    c->central_manager_list_ = primaries;
    c->central_manager_list_.insert(alternates);
  }
  // The reference belongs to the configuration and is taken before the pointer is stored.
  c->get_ref("Configuration");
  config.cluster = c;
}

// The "[cluster]" sections as the cluster's multicluster record: exactly one marked local, each
// with its two host lists and its relay port (1-65535). false with the file-and-line message.
bool QmConfigBuilder::build_multicluster(Configuration& config, std::string& error) {
  const AdminFile& admin = config.sources.admin;
  auto of_type = admin.sections.find(qm_config::kClusterType);
  // Having no cluster sections is not an error: the cluster simply keeps no multicluster record
  // from here.
  if (of_type == admin.sections.end() || admin.cluster_order.empty()) return true;
  auto value = [](const RawSection& sec, std::string_view key) -> const Typed* {
    auto it = sec.keys.find(key);
    return it == sec.keys.end() ? nullptr : &it->second.value;
  };
  // Filled on the side and attached to the cluster only at the end, so a failure never leaves a
  // half-filled record there. Each failing return must release the reference taken on the next
  // line.
  QmMCluster* record = new QmMCluster();
  record->get_ref("Configuration");
  const RawSection* local = nullptr;
  for (const std::string& name : admin.cluster_order) {
    const RawSection& sec = of_type->second.at(name);
    const Typed* is_local = value(sec, "LOCAL");
    const Typed* port = value(sec, "RELAY_PORT");
    const Typed* outbound = value(sec, "OUTBOUND_SCHEDDS");
    const Typed* inbound = value(sec, "INBOUND_SCHEDDS");
    // Checked on the full-width number before as_int narrows it: 0 and 65536 are both refused. The
    // error points at the line of the key itself and not at the header.
    if (port != nullptr && (port->number < 1 || port->number > 65535)) {
      error = qm_config::at(value_origin(sec, "RELAY_PORT"), "relay_port " + port->text + " is not a port (1-65535)");
      record->rel_ref("Configuration");
      return false;
    }
    // Gathered before it is known whether the section is the local cluster or a remote one, since
    // both take the same lists and port. A list that is not given stays as QmMClusterUsage creates
    // it.
    QmMClusterUsage usage;
    if (outbound != nullptr) usage.outbound_schedds = as_vector(outbound->words);
    if (inbound != nullptr) usage.inbound_schedds = as_vector(inbound->words);
    int relay_port = port != nullptr ? as_int(*port) : QM_DEFAULT_RELAY_PORT;
    if (is_local != nullptr && is_local->number != 0) {
      // local doubles as the mark that a local cluster was already seen and as the source of its
      // name for the message.
      if (local != nullptr) {
        error = qm_config::at(sec.origin, "[cluster " + name + "] is marked local, and so is [cluster " + local->name + "]");
        record->rel_ref("Configuration");
        return false;
      }
      local = &sec;
      record->name_ = name.c_str();
      record->relay_port_ = relay_port;
      record->usage_ = usage;
      // The local cluster is described by the record itself and so must not also be added to the
      // remote list.
      continue;
    }
    // Remote clusters are appended in the order of their first headers.
    auto* remote = new QmRemoteCluster();
    remote->name = name.c_str();
    remote->relay_port = relay_port;
    remote->usage = usage;
    record->remote_.insert_last(remote);
  }
  if (local == nullptr) {
    // No single line is at fault here, so the message points at the first cluster section. The
    // list is known not to be empty from the test at the top.
    const RawSection& first = of_type->second.at(admin.cluster_order.front());
    error = qm_config::at(first.origin, "no [cluster] section is marked local = true: which cluster is this one?");
    record->rel_ref("Configuration");
    return false;
  }
  // Relies on build_cluster having set config.cluster.
  config.cluster->mcluster_ = record;
  return true;
}

// The order matters: build_cluster looks up the machines, and build_multicluster attaches its
// record to the cluster. Only the last of these can report an error; when it does, config is left
// partly built and the sections are not trimmed.
bool QmConfigBuilder::build(Configuration& config, std::string& error) {
  build_machines(config);
  build_classes(config);
  // Machines and classes are absent because they have builders of their own, and cluster sections
  // because they become the multicluster record and no stanzas.
  for (int type : {qm_config::kAdapterType, qm_config::kFeatureType, qm_config::kGroupType,
                   qm_config::kPoolType, qm_config::kUserType}) {
    build_simple(config, type);
  }
  build_cluster(config);
  if (!build_multicluster(config, error)) return false;
  // Stanzas made later (add_stanza) need only the default sections; the rest can go.
  for (auto& of_type : config.sources.admin.sections) {
    // erase returns the next iterator, so the loop advances in one way or the other but not both.
    // machine_order and cluster_order keep their names, so using them with at() on the sections
    // works only before this point. A kept default class section retains its user substanzas,
    // which make_class still reads.
    for (auto it = of_type.second.begin(); it != of_type.second.end();) {
      it = it->first == kDefault ? std::next(it) : of_type.second.erase(it);
    }
  }
  return true;
}

// The default class is made even without a section for it, with def null. It is then skipped in
// the loop so that it is not inserted twice.
void QmConfigBuilder::build_classes(Configuration& config) {
  const AdminFile& admin = config.sources.admin;
  const RawSection* def = section(admin, qm_config::kClassType, kDefault);
  config.insert(qm_config::kClassType, make_class(config, kDefault, def));
  auto of_type = admin.sections.find(qm_config::kClassType);
  if (of_type == admin.sections.end()) return;
  for (const auto& entry : of_type->second) {
    if (entry.first != kDefault) config.insert(qm_config::kClassType, make_class(config, entry.first, &entry.second));
  }
}

// Copies settings into process-wide variables, so the configuration published last is the one in
// force for the whole process. Missing keywords fall back to 0 shares and an interval of 168.
void QmConfigBuilder::publish_settings(const Configuration& config) {
  const Typed* total = keyword(config, "FAIR_SHARE_TOTAL_SHARES");
  const Typed* interval = keyword(config, "FAIR_SHARE_INTERVAL");
  FairShare::fair_share_total_shares = total != nullptr ? as_int(*total) : 0;
  FairShare::fair_share_interval = interval != nullptr ? as_int(*interval) : 168;
  // Derived from the total just set, so it must come after it: 0 or a negative total turns fair
  // share off.
  FairShare::isOn = FairShare::fair_share_total_shares > 0;
  MarbekUidName = config.sources.builtins.user.c_str();
  // Looked up in the password database at each publishing and not kept in the configuration.
  MarbekUid = uid_of(config.sources.builtins.user);
  MarbekHome = config.sources.builtins.home.c_str();
}

namespace qm_config {

// Takes over the sources and hands out a configuration only when all of it was built. On failure
// out keeps what it had, so a caller can go on with an earlier configuration, but the sources have
// been moved from in either case.
bool build_configuration(Sources&& sources, std::shared_ptr<Configuration>& out, std::string& error) {
  auto config = std::make_shared<Configuration>();
  // Must precede the build, which reads everything through config.sources.
  config->sources = std::move(sources);
  if (!QmConfigBuilder::build(*config, error)) return false;
  out = std::move(config);
  return true;
}

}  // namespace qm_config
