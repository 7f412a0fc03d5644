#include "Keywords.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "expr/ExprInternal.h"
#include "qm/DebugFlags.h"
#include "qm/Expr.h"

namespace qm_config {

namespace {

Spec cluster(const char* name, Kind kind, const char* def = nullptr) {
  return Spec{name, kind, Scope::Cluster, def != nullptr, def != nullptr ? def : ""};
}
Spec machine(const char* name, Kind kind, const char* def = nullptr) {
  return Spec{name, kind, Scope::Machine, def != nullptr, def != nullptr ? def : ""};
}

// The daemons whose log settings come in families, with their log file names.
struct DaemonLog {
  const char* keyword;
  const char* program;
  const char* log_file;
};
constexpr DaemonLog kDaemons[] = {
    {"NEGOTIATOR", "Qmill_negotiator", "NegotiatorLog"},
    {"STARTD", "Qmill_startd", "StartLog"},
    {"STARTER", "Qmill_starter", "StarterLog"},
    {"MASTER", "Qmill_master", "MasterLog"},
    {"KBDD", "Qmill_kbdd", "KbdLog"},
    {"SCHEDD", "Qmill_schedd", "SchedLog"},
};

std::vector<Spec> build_keyword_specs() {
  std::vector<Spec> s = {
      cluster("CENTRAL_MANAGER_LIST", Kind::List),
      cluster("QMILL_ADMIN", Kind::List, ""),
      cluster("NEGOTIATOR_STREAM_PORT", Kind::Int, "9614"),
      cluster("COLLECTOR_STREAM_PORT", Kind::Int, "9612"),
      cluster("STARTD_STREAM_PORT", Kind::Int, "9611"),
      cluster("STARTD_DGRAM_PORT", Kind::Int, "9615"),
      cluster("MASTER_STREAM_PORT", Kind::Int, "9616"),
      cluster("MASTER_DGRAM_PORT", Kind::Int, "9617"),
      cluster("SCHEDD_STREAM_PORT", Kind::Int, "9605"),
      cluster("PUBLISH_OBITUARIES", Kind::Bool, "true"),
      cluster("OBITUARY_LOG_LENGTH", Kind::Int, "20"),
      cluster("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", Kind::Int, "300"),
      cluster("CENTRAL_MANAGER_TIMEOUT", Kind::Int, "6"),
      cluster("MACHINE_AUTHENTICATE", Kind::Bool, "false"),
      cluster("SCHEDULER_TYPE", Kind::SchedulerType, "QM_DEFAULT"),
      cluster("PREEMPTION_SUPPORT", Kind::Preemption, "NONE"),
      cluster("PREEMPTABLE_RESOURCES", Kind::List, ""),
      // The consumable resources the scheduler considers, and the cluster's own (floating)
      // resources with their totals.
      cluster("SCHEDULE_BY_RESOURCES", Kind::List, ""),
      cluster("FLOATING_RESOURCES", Kind::Resources, ""),
      cluster("NEGOTIATOR_INTERVAL", Kind::Int, "30"),
      cluster("NEGOTIATOR_CYCLE_DELAY", Kind::Int, "1"),
      cluster("NEGOTIATOR_RESCAN_QUEUE", Kind::Int, "3"),
      cluster("NEGOTIATOR_PARALLEL_HOLD", Kind::Int, "0"),
      cluster("NEGOTIATOR_REMOVE_COMPLETED", Kind::Int, "0"),
      cluster("NEGOTIATOR_REJECT_DEFER", Kind::Int, "120"),
      cluster("NEGOTIATOR_LOADAVG_INCREMENT", Kind::Float, "0.5"),
      cluster("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", Kind::Int, "0"),
      cluster("NEGOTIATOR_CYCLE_TIME_LIMIT", Kind::Int, "0"),
      // The gang scheduler: machines per disjoint set, seconds between matrix broadcasts, passes
      // between reorganisations of the sets and the seconds of one time slice of a gang matrix.
      cluster("GANG_MATRIX_NODE_SUBSET_SIZE", Kind::Int, "64"),
      cluster("GANG_MATRIX_BROADCAST_CYCLE", Kind::Int, "300"),
      cluster("GANG_MATRIX_REORG_CYCLE", Kind::Int, "10"),
      cluster("GANG_MATRIX_TIME_SLICE", Kind::Int, "60"),
      cluster("SYSPRIO_THRESHOLD_TO_IGNORE_STEP", Kind::Int, "-2147483648"),
      cluster("RESERVATION_CAN_BE_EXCEEDED", Kind::Bool, "false"),
      cluster("MAX_RESERVATIONS", Kind::Int, "-1"),
      cluster("RESERVATION_MIN_ADVANCE_TIME", Kind::Int, "0"),
      cluster("RESERVATION_SETUP_TIME", Kind::Int, "60"),
      cluster("RESERVATION_REMOVAL_DELAY", Kind::Int, "300"),
      // Whether a reservation's set-up preempts the unbound steps on its machines, and how.
      cluster("RESERVATION_PREEMPTION", Kind::Bool, "false"),
      cluster("RESERVATION_PREEMPTION_METHOD", Kind::PreemptMethod, "vc"),
      cluster("MACHINE_UPDATE_INTERVAL", Kind::Int, "300"),
      cluster("MACHPRIO", Kind::Expression),
      cluster("SYSPRIO", Kind::Expression),
      cluster("JOB_ACCT_Q_POLICY", Kind::Int, "300"),
      cluster("JOB_LIMIT_POLICY", Kind::Int, "0"),
      cluster("FAIR_SHARE_TOTAL_SHARES", Kind::Int, "0"),
      cluster("FAIR_SHARE_INTERVAL", Kind::Int, "168"),
      cluster("RESERVATION_PRIORITY", Kind::Text),
      // How a machine's memory is set against a step's image size (the default negotiation).
      cluster("VM_IMAGE_ALGORITHM", Kind::Text, ""),
      cluster("RQV_ENABLED", Kind::Bool, "false"),
      // The start daemon after a switch table that cannot be unloaded: drain, and whether the drain
      // waits for adapters known to be bad before it marks the daemon.
      cluster("SWITCH_TABLE_ERROR_DRAIN", Kind::Bool, "false"),
      cluster("SWITCH_TABLE_ERROR_RECOVERY", Kind::Bool, "false"),
      cluster("ORBIS_ENABLED", Kind::Bool, "false"),
      // The torus machine: the control-system library (an absolute path), the machine id and the
      // four default boot images (else the control system's), whether booted idle partitions
      // stay for reuse, and the smallest partition in c-nodes.
      cluster("ORBIS_BRIDGE_LIBRARY", Kind::Text),
      cluster("ORBIS_MACHINE_ID", Kind::Text),
      cluster("ORBIS_BOOT_IMAGES", Kind::FourWords),
      cluster("ORBIS_REUSE_PARTITIONS", Kind::Bool, "false"),
      cluster("ORBIS_MIN_PARTITION_SIZE", Kind::Count, "32"),
      cluster("SECURITY_MECHANISM", Kind::Text, ""),
      // The directory of the cluster-technology layer's client libraries.
      cluster("HIVECORE_LIB_DIR", Kind::Text, "/usr/sbin/hivecore/lib"),
      cluster("DCE_ENABLEMENT", Kind::Bool, "false"),
      // The administrator groups of the DCE and HCSEC security mechanisms.
      cluster("DCE_ADMIN_GROUP", Kind::Text, ""),
      cluster("SEC_ADMIN_GROUP", Kind::Text, ""),
      cluster("ACCT", Kind::Acct, ""),
      cluster("MUNGE_SOCKET", Kind::Text, "/var/run/munge/munge.socket.2"),
      cluster("CONNECT_TIMEOUT", Kind::Int, "10"),
      cluster("IO_TIMEOUT", Kind::Int, "300"),
      // Seconds after which the purge tool forces every step it has not seen removed.
      cluster("PURGE_SCHEDD_TIMEOUT", Kind::Int, "600"),
      cluster("MAIL", Kind::Text, "/usr/sbin/sendmail -oi"),
      cluster("ADMIN_FILE", Kind::Text, "/etc/qmill/Qmill_admin"),
      cluster("PRINT_BTREE_INFO", Kind::Bool, "false"),
      cluster("PRINT_BTREE_INFO_CM", Kind::Bool, "false"),
      cluster("LOCAL_CONFIG", Kind::Text),
      // The master's refusals: features this edition does not offer.
      cluster("DCE_AUTHENTICATION_PAIR", Kind::List, ""),
      cluster("WENDMOOR_ENABLEMENT", Kind::Bool, "false"),
      // The master's file-system monitor: minutes between passes (0: none) and the low and high
      // marks of free space and free inodes; SAVELOGS is the frame's first save-logs switch.
      cluster("FS_MONITOR_INTERVAL", Kind::Int, "0"),
      cluster("FS_SIZE_NOTIFY", Kind::SizeRange, "0,0"),
      cluster("FS_SIZE_SUSPEND", Kind::SizeRange, "0,0"),
      cluster("FS_SIZE_TERMINATE", Kind::SizeRange, "0,0"),
      cluster("FS_INODE_NOTIFY", Kind::CountRange, "0,0"),
      cluster("FS_INODE_SUSPEND", Kind::CountRange, "0,0"),
      cluster("FS_INODE_TERMINATE", Kind::CountRange, "0,0"),
      cluster("SAVELOGS", Kind::Bool, "false"),
      cluster("SAVELOG_DIR", Kind::Text, ""),
      // The directory of the accounting merge's global history files.
      cluster("GLOBAL_HISTORY", Kind::Text, ""),
      machine("RELEASEDIR", Kind::Text),
      machine("BIN", Kind::Text, "$(RELEASEDIR)/bin"),
      machine("COMM", Kind::Text, "/var/qmill/comm"),
      machine("LOG", Kind::Text, "/var/qmill/log"),
      machine("SPOOL", Kind::Text, "/var/qmill/spool"),
      machine("EXECUTE", Kind::Text, "/var/qmill/execute"),
      machine("HISTORY", Kind::Text, "$(SPOOL)/history"),
      machine("RESERVATION_HISTORY", Kind::Text, "$(SPOOL)/reservation_history"),
      machine("ACCOUNT_VALIDATION", Kind::Text, ""),
      machine("SCHEDD_RUNS_HERE", Kind::Bool, "true"),
      machine("STARTD_RUNS_HERE", Kind::Bool, "true"),
      machine("KBDD_RUNS_HERE", Kind::Bool, "false"),
      machine("RESTARTS_PER_HOUR", Kind::Int, "12"),
      machine("POLLING_FREQUENCY", Kind::Int, "5"),
      machine("POLLS_PER_UPDATE", Kind::Int, "24"),
      machine("CKPT_INTERVAL_MIN", Kind::Int, "900"),
      machine("CKPT_INTERVAL_MAX", Kind::Int, "7200"),
      machine("JOB_PROLOG", Kind::Text),
      machine("JOB_EPILOG", Kind::Text),
      machine("START", Kind::Expression, "T"),
      machine("SUSPEND", Kind::Expression, "F"),
      machine("CONTINUE", Kind::Expression, "T"),
      machine("VACATE", Kind::Expression, "F"),
      machine("KILL", Kind::Expression, "F"),
      // The master: whether it starts daemons at all; NQS_DIR and PVM_ROOT, which it refuses.
      machine("START_DAEMONS", Kind::Bool, "true"),
      machine("NQS_DIR", Kind::Text, ""),
      machine("PVM_ROOT", Kind::Text, ""),
      // The master: seconds a stopped daemon has between SIGTERM and SIGKILL; the gang
      // monitor's program, log and -C directory (the master never starts it).
      machine("DAEMON_STOP_TIMEOUT", Kind::Int, "120"),
      machine("GSMONITOR", Kind::Text, ""),
      machine("GSMONITOR_LOG", Kind::Text, ""),
      machine("GSMONITOR_COREDIR", Kind::Text, ""),
      // The start daemon's idle tracking: devices under /dev whose access is user activity.
      machine("ACTIVITY_DEVICE_1", Kind::Text, ""),
      machine("ACTIVITY_DEVICE_2", Kind::Text, ""),
      // The start daemon: PHYSICAL or LOGICAL binds each step to CPUs of its own.
      machine("CPU_AFFINITY", Kind::Text, ""),
      // The start daemon: a command whose exit code is the machine's custom metric (empty: none),
      // and whether step and keyboard changes wait for the regular report.
      machine("CUSTOM_METRIC_COMMAND", Kind::Text, ""),
      machine("HOLD_EARLY_POLLS", Kind::Bool, "false"),
      // The keyboard daemon: the X authority file it names in XAUTHORITY before it opens the
      // display (empty: XAUTHORITY set empty).
      machine("X_AUTHORITY", Kind::Text, ""),
      // The control tool: the remote shell that starts a master on another machine ("default":
      // the system's rsh).
      machine("QM_RSH_COMMAND", Kind::Text, "default"),
      // The user proxy: the debug flags of its root run, handed to its run as the owner in
      // QM_COMMAND_DEBUG.
      machine("USERPROXY_DEBUG", Kind::DebugFlags, ""),
  };
  // Six keywords per daemon follow: the table grows once for them all (every process builds it
  // once, at its first reading).
  s.reserve(s.size() + 6 * (sizeof kDaemons / sizeof kDaemons[0]));
  for (const DaemonLog& d : kDaemons) {
    std::string k = d.keyword;
    std::string program = std::string("$(RELEASEDIR)/bin/") + d.program;
    std::string log = std::string("$(LOG)/") + d.log_file;
    s.push_back(Spec{k, Kind::Text, Scope::Machine, true, program});
    s.push_back(Spec{k + "_COREDIR", Kind::Text, Scope::Machine, true, "/tmp"});
    s.push_back(Spec{k + "_LOG", Kind::Text, Scope::Machine, true, log});
    s.push_back(Spec{"MAX_" + k + "_LOG", Kind::Size, Scope::Machine, true, "64mb"});
    s.push_back(Spec{k + "_DEBUG", Kind::DebugFlags, Scope::Machine, true, ""});
    s.push_back(Spec{"TRUNC_" + k + "_LOG_ON_OPEN", Kind::Bool, Scope::Machine, true, "false"});
  }
  return s;
}

Spec key(const char* name, Kind kind, const char* def = nullptr) {
  return Spec{name, kind, Scope::Machine, def != nullptr, def != nullptr ? def : ""};
}

std::vector<Spec> machine_keys() {
  return {
      key("central_manager", Kind::CentralManager, "false"),
      key("schedd_host", Kind::Bool, "false"),
      key("schedd_fenced", Kind::Bool, "false"),
      key("submit_only", Kind::Bool, "false"),
      key("machine_mode", Kind::Text, "general"),
      key("max_starters", Kind::Int),
      key("prestarted_starters", Kind::Int, "1"),
      key("class", Kind::List, ""),
      key("feature", Kind::List, ""),
      key("pool_list", Kind::IntList, ""),
      key("speed", Kind::Float, "1.0"),
      key("master_node_exclusive", Kind::Bool, "false"),
      key("reservation_permitted", Kind::Bool, "false"),
      key("max_jobs_scheduled", Kind::Int, "-1"),
      key("resources", Kind::Resources, ""),
  };
}

std::vector<Spec> class_keys() {
  return {
      key("priority", Kind::Int, "0"),
      key("max_jobs", Kind::Int, "-1"),
      key("max_total_tasks", Kind::Int, "-1"),
      key("cpu_limit", Kind::TimeLimit, "-1"),
      key("job_cpu_limit", Kind::TimeLimit, "-1"),
      key("wall_clock_limit", Kind::TimeLimit, "-1"),
      key("ckpt_time_limit", Kind::TimeLimit, "-1"),
      key("core_limit", Kind::SizeLimit, "-1"),
      key("data_limit", Kind::SizeLimit, "-1"),
      key("file_limit", Kind::SizeLimit, "-1"),
      key("stack_limit", Kind::SizeLimit, "-1"),
      key("rss_limit", Kind::SizeLimit, "-1"),
      key("ckpt_dir", Kind::Text, ""),
      key("include_users", Kind::List, ""),
      key("exclude_users", Kind::List, ""),
      key("include_groups", Kind::List, ""),
      key("exclude_groups", Kind::List, ""),
      key("admin", Kind::List, ""),
      key("master_node_requirement", Kind::Bool, "false"),
  };
}

std::vector<Spec> user_keys(bool group) {
  std::vector<Spec> k = {
      key("default_class", Kind::List, ""),
      key("default_group", Kind::Text, ""),
      key("maxjobs", Kind::Int, "-1"),
      key("maxqueued", Kind::Int, "-1"),
      key("maxidle", Kind::Int, "-1"),
      key("max_total_tasks", Kind::Int, "-1"),
      key("max_reservations", Kind::Int, "-1"),
      key("max_reservation_duration", Kind::Int, "-1"),
      key("fair_shares", Kind::Int, "0"),
      key("priority", Kind::Int, "0"),
      key("admin", Kind::List, ""),
  };
  if (group) {
    k.push_back(key("include_users", Kind::List, ""));
    k.push_back(key("exclude_users", Kind::List, ""));
  } else {
    k.push_back(key("account", Kind::List, ""));
  }
  return k;
}

std::vector<Spec> substanza_keys() {
  return {
      key("maxjobs", Kind::Int, "-1"),
      key("maxqueued", Kind::Int, "-1"),
      key("maxidle", Kind::Int, "-1"),
      key("max_total_tasks", Kind::Int, "-1"),
  };
}

std::vector<Spec> adapter_keys() {
  std::vector<Spec> k;
  for (const char* name : {"adapter_name", "network_type", "interface_address", "interface_name",
                           "multilink_address", "multilink_list", "logical_id", "adapter_type",
                           "css_type", "device_driver_name", "network_id", "port_number"}) {
    k.push_back(key(name, Kind::Text, ""));
  }
  return k;
}

// An index of a table by name in any case, for the readers' one lookup per line.
class SpecIndex {
 public:
  explicit SpecIndex(const std::vector<Spec>& specs) {
    index_.reserve(specs.size());
    for (const Spec& s : specs) index_.emplace(s.name, &s);
  }
  const Spec* find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  // Keyed by the specs' own names (the tables live as long as the process), in any case.
  std::unordered_map<std::string_view, const Spec*, NoCaseHash, NoCaseEqual> index_;
};

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && equal_no_case(text.substr(0, prefix.size()), prefix);
}

bool parse_int_word(std::string_view text, Typed& out, std::string& error, const char* what) {
  int v;
  if (!parse_int32(text, v)) {
    error = "\"" + std::string(text) + "\" is not " + what;
    return false;
  }
  out.number = v;
  return true;
}

// A word from a table, or a whole number.
bool parse_code(const Typed& in, Typed& out, std::string& error,
                std::initializer_list<std::pair<const char*, int>> words, const char* what) {
  std::string_view t = trim(in.text);
  for (const auto& w : words) {
    if (equal_no_case(t, w.first)) {
      out.number = w.second;
      return true;
    }
  }
  return parse_int_word(t, out, error, what);
}

bool parse_acct(const std::string& text, Typed& out, std::string& error) {
  int flags = 0;
  for (const std::string& w : split_list(text)) {
    if (equal_no_case(w, "A_ON")) flags |= kAcctJob;
    else if (equal_no_case(w, "A_DETAIL")) flags |= kAcctDetail;
    else if (equal_no_case(w, "A_RES")) flags |= kAcctReservation;
    else if (equal_no_case(w, "A_OFF")) continue;
    else {
      error = "unknown accounting word \"" + w + "\"";
      return false;
    }
  }
  out.number = flags;
  return true;
}

bool parse_debug_flags(const std::string& text, Typed& out, std::string& error) {
  out.words = split_list(text);
  for (const std::string& w : out.words) {
    std::string_view name = w;
    if (!name.empty() && (name.front() == '-' || name.front() == '+')) name.remove_prefix(1);
    bool known = false;
    for (int k = 0; k < DebugFlagCount && !known; ++k) known = equal_no_case(name, DebugFlagNames[k]);
    if (!known) {
      error = "unknown debug flag \"" + w + "\"";
      return false;
    }
  }
  return true;
}

// "small<2 allclasses<4"
bool parse_start_class(const std::string& text, Typed& out, std::string& error) {
  for (const std::string& w : split_list(text)) {
    std::size_t lt = w.find('<');
    StartClassEntry e;
    e.name = w.substr(0, lt == std::string::npos ? 0 : lt);
    if (lt == std::string::npos || e.name.empty() || !parse_int32(w.substr(lt + 1), e.limit)) {
      error = "\"" + w + "\" is not of the form class<number";
      return false;
    }
    out.start_class.push_back(e);
  }
  return true;
}

// "all:small enough:medium:vacate": the rule, the class and, optionally, the victims' method
// (suspend 0, the default; vacate 1, remove 2, system_hold 3, user_hold 4).
bool parse_preempt_class(const std::string& text, Typed& out, std::string& error) {
  static const char* const kMethods[] = {"suspend", "vacate", "remove", "system_hold", "user_hold"};
  for (const std::string& w : split_list(text)) {
    std::size_t colon = w.find(':');
    PreemptClassEntry e{"", -1, 0};
    if (colon != std::string::npos) {
      std::string_view how(w.data(), colon);
      if (equal_no_case(how, "all")) e.type = 0;
      else if (equal_no_case(how, "enough")) e.type = 1;
      std::size_t second = w.find(':', colon + 1);
      e.name = w.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
      if (second != std::string::npos) {
        std::string_view method(w.data() + second + 1, w.size() - second - 1);
        e.value = -1;
        for (int m = 0; m < 5; ++m) {
          if (equal_no_case(method, kMethods[m])) e.value = m;
        }
      }
    }
    if (e.type < 0 || e.name.empty() || e.value < 0) {
      error = "\"" + w + "\" is not of the form all:class or enough:class, optionally followed by "
              ":suspend, :vacate, :remove, :system_hold or :user_hold";
      return false;
    }
    out.preempt_class.push_back(e);
  }
  return true;
}

// "hard[,soft]"; soft defaults to hard. -1 (or any negative) means no limit.
bool parse_limit(const std::string& text, bool time, Typed& out, std::string& error) {
  std::string_view t = trim(text);
  std::size_t comma = t.find(',');
  std::string_view hard = trim(t.substr(0, comma));
  std::string_view soft = comma == std::string_view::npos ? hard : trim(t.substr(comma + 1));
  auto one = [time](std::string_view part, std::int64_t& v) {
    return time ? parse_seconds(part, v) : parse_size(part, v);
  };
  if (!one(hard, out.number) || !one(soft, out.soft)) {
    error = "\"" + std::string(t) + "\" is not a limit (hard[,soft])";
    return false;
  }
  return true;
}

// "low,high": both ends required, sizes (with kb/mb/gb) or whole numbers, low not above high.
bool parse_range(const std::string& text, bool sizes, Typed& out, std::string& error) {
  std::string_view t = trim(text);
  std::size_t comma = t.find(',');
  auto one = [sizes](std::string_view part, std::int64_t& v) {
    return sizes ? parse_size(part, v) : parse_int64(trim(part), v);
  };
  if (comma == std::string_view::npos || !one(t.substr(0, comma), out.number) || !one(t.substr(comma + 1), out.soft)) {
    error = "\"" + std::string(t) + "\" is not a range low,high of " + (sizes ? "sizes" : "whole numbers");
    return false;
  }
  if (out.number > out.soft) {
    error = "the low mark " + std::string(trim(t.substr(0, comma))) + " is above the high mark " +
            std::string(trim(t.substr(comma + 1)));
    return false;
  }
  return true;
}

// "ConsumableCpus(4) Licenses(ALL)"
bool parse_resources(const std::string& text, Typed& out, std::string& error) {
  std::string_view t = trim(text);
  std::size_t k = 0;
  while (true) {
    while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == ',')) ++k;
    if (k == t.size()) return true;
    std::size_t open = t.find('(', k);
    std::size_t close = open == std::string_view::npos ? open : t.find(')', open);
    if (close == std::string_view::npos) {
      error = "\"" + std::string(t.substr(k)) + "\" is not of the form Name(amount|ALL)";
      return false;
    }
    ResourceEntry e;
    e.name = std::string(trim(t.substr(k, open - k)));
    std::string_view amount = trim(t.substr(open + 1, close - open - 1));
    e.all = equal_no_case(amount, "ALL");
    e.amount = -1;
    if (!is_keyword_name(e.name) || (!e.all && (!parse_size(amount, e.amount) || e.amount < 0))) {
      error = "\"" + std::string(t.substr(k, close - k + 1)) + "\" is not of the form Name(amount|ALL)";
      return false;
    }
    out.resources.push_back(e);
    k = close + 1;
  }
}

}  // namespace

bool parse_typed(Kind kind, const std::string& name, const std::string& text, Typed& out,
                 std::string& error) {
  out = Typed();
  out.kind = kind;
  out.text = std::string(trim(text));
  switch (kind) {
    case Kind::Text:
      return true;
    case Kind::Int:
      return parse_int_word(out.text, out, error, "a whole number");
    case Kind::Count:
      if (!parse_int_word(out.text, out, error, "a whole number")) return false;
      if (out.number < 0) {
        error = "\"" + out.text + "\" is below 0";
        return false;
      }
      return true;
    case Kind::Bool: {
      bool b;
      if (!parse_bool(out.text, b)) {
        error = "\"" + out.text + "\" is not true or false";
        return false;
      }
      out.number = b;
      return true;
    }
    case Kind::Size:
      if (!parse_size(out.text, out.number)) {
        error = "\"" + out.text + "\" is not a size";
        return false;
      }
      return true;
    case Kind::Float:
      if (!parse_float(out.text, out.real)) {
        error = "\"" + out.text + "\" is not a number";
        return false;
      }
      return true;
    case Kind::List:
      out.words = split_list(out.text);
      return true;
    case Kind::FourWords:
      out.words = split_list(out.text);
      if (out.words.size() != 4) {
        error = "\"" + out.text + "\" is not four words";
        return false;
      }
      return true;
    case Kind::IntList:
      for (const std::string& w : split_list(out.text)) {
        std::int64_t v;
        if (!parse_int64(w, v)) {
          error = "\"" + w + "\" is not a whole number";
          return false;
        }
        out.numbers.push_back(v);
      }
      return true;
    case Kind::Expression: {
      Expr* e = scan((name + " = " + out.text).c_str());
      if (e == nullptr) {
        error = "\"" + out.text + "\" is not a valid expression";
        return false;
      }
      out.expr = std::shared_ptr<const Expr>(e, [](const Expr* x) { free_expr(const_cast<Expr*>(x)); });
      return true;
    }
    case Kind::SchedulerType:
      return parse_code(out, out, error, {{"GANG", 0}, {"BACKFILL", 1}, {"API", 2}, {"QM_DEFAULT", 3}},
                        "a scheduler type");
    case Kind::Preemption:
      return parse_code(out, out, error, {{"NONE", 0}, {"FULL", 1}, {"NO_ADAPTER", 3}},
                        "a preemption support type");
    case Kind::PreemptMethod:
      if (!parse_code(out, out, error, {{"su", 0}, {"vc", 1}, {"rm", 2}, {"sh", 3}, {"uh", 4}}, "a preempt method")) {
        return false;
      }
      if (out.number < 0 || out.number > 4) {
        error = "\"" + out.text + "\" is not a preempt method (su, vc, rm, sh, uh or 0 to 4)";
        return false;
      }
      return true;
    case Kind::Acct:
      return parse_acct(out.text, out, error);
    case Kind::DebugFlags:
      return parse_debug_flags(out.text, out, error);
    case Kind::StartClass:
      return parse_start_class(out.text, out, error);
    case Kind::PreemptClass:
      return parse_preempt_class(out.text, out, error);
    case Kind::TimeLimit:
      return parse_limit(out.text, true, out, error);
    case Kind::SizeLimit:
      return parse_limit(out.text, false, out, error);
    case Kind::SizeRange:
      return parse_range(out.text, true, out, error);
    case Kind::CountRange:
      return parse_range(out.text, false, out, error);
    case Kind::Resources:
      if (!parse_resources(out.text, out, error)) return false;
      // A floating resource has no machine whose figure "ALL" could stand for.
      for (const ResourceEntry& entry : out.resources) {
        if (entry.all && name == "FLOATING_RESOURCES") {
          error = "\"" + entry.name + "(ALL)\": a floating resource needs an amount";
          return false;
        }
      }
      return true;
    case Kind::CentralManager: {
      bool b;
      if (equal_no_case(out.text, "alternate")) out.number = kAlternateCentralManager;
      else if (parse_bool(out.text, b)) out.number = b ? kPrimaryCentralManager : kNotCentralManager;
      else {
        error = "\"" + out.text + "\" is not true, false or alternate";
        return false;
      }
      return true;
    }
  }
  return false;
}

const std::vector<Spec>& keyword_specs() {
  static const std::vector<Spec> specs = build_keyword_specs();
  return specs;
}

const Spec* find_keyword(std::string_view name) {
  static const Spec start_class{"START_CLASS", Kind::StartClass, Scope::Cluster, false, ""};
  static const Spec preempt_class{"PREEMPT_CLASS", Kind::PreemptClass, Scope::Cluster, false, ""};
  if (starts_with_no_case(name, "START_CLASS.")) return &start_class;
  if (starts_with_no_case(name, "PREEMPT_CLASS.")) return &preempt_class;
  static const SpecIndex index(keyword_specs());
  return index.find(name);
}

const std::vector<Spec>& stanza_keys(int type) {
  static const std::vector<Spec> none;
  static const std::vector<Spec> adapter = adapter_keys();
  static const std::vector<Spec> klass = class_keys();
  static const std::vector<Spec> group = user_keys(true);
  static const std::vector<Spec> mach = machine_keys();
  static const std::vector<Spec> user = user_keys(false);
  static const std::vector<Spec> sub = substanza_keys();
  switch (type) {
    case 0: return adapter;
    case 2: return klass;
    case 5: return group;
    case 6: return mach;
    case 9: return user;
    case 143: return sub;
    default: return none;
  }
}

const Spec* find_stanza_key(int type, std::string_view key) {
  static const SpecIndex adapter(stanza_keys(0)), klass(stanza_keys(2)), group(stanza_keys(5)),
      machine(stanza_keys(6)), user(stanza_keys(9)), sub(stanza_keys(143));
  const SpecIndex* index = nullptr;
  switch (type) {
    case 0: index = &adapter; break;
    case 2: index = &klass; break;
    case 5: index = &group; break;
    case 6: index = &machine; break;
    case 9: index = &user; break;
    case 143: index = &sub; break;
    default: return nullptr;
  }
  if (const Spec* s = index->find(key)) return s;
  if (type != 6) return nullptr;
  const Spec* k = find_keyword(key);
  return (k != nullptr && k->scope == Scope::Machine) ? k : nullptr;
}

const Definition* KeywordTable::find(std::string_view name) const {
  auto it = definitions_.find(name);
  return it == definitions_.end() ? nullptr : &it->second;
}

void KeywordTable::define(const std::string& name, const std::string& value, const Origin& origin) {
  definitions_[upper(name)] = Definition{name, value, origin, next_sequence_++};
}

bool BuiltIns::find(const std::string& name, std::string& value) const {
  if (equal_no_case(name, "host")) value = host;
  else if (equal_no_case(name, "hostname")) value = hostname;
  else if (equal_no_case(name, "domain")) value = domain;
  else if (equal_no_case(name, "home")) value = home;
  else if (equal_no_case(name, "user")) value = user;
  else return false;
  return true;
}

namespace {

// Defaults refer to other keywords; a chain longer than this is a loop in the table.
constexpr int kMaxDefaultDepth = 16;

bool effective_at_depth(const KeywordTable& table, const BuiltIns& builtins, const std::string& name,
                        std::string& value, int depth);

// Expands a default. A default that refers to a keyword without a text is empty as a whole, so
// "$(RELEASEDIR)/bin/Qmill_starter" without RELEASEDIR leaves STARTER unset and the daemons
// report the missing setting themselves.
std::string expand_default(const KeywordTable& table, const BuiltIns& builtins, const std::string& text,
                           int depth) {
  // Most defaults name nothing: they are their own expansion.
  if (text.find("$(") == std::string::npos) return text;
  std::string out, error;
  NameLookup lookup = [&](const std::string& n, std::string& v) {
    if (builtins.find(n, v)) return true;
    if (depth < kMaxDefaultDepth && effective_at_depth(table, builtins, n, v, depth + 1) && !v.empty())
      return true;
    return false;
  };
  if (!expand(text, lookup, out, error)) return std::string();
  return out;
}

bool effective_at_depth(const KeywordTable& table, const BuiltIns& builtins, const std::string& name,
                        std::string& value, int depth) {
  if (const Definition* d = table.find(name)) {
    value = d->value;
    return true;
  }
  const Spec* s = find_keyword(name);
  if (s == nullptr || !s->has_default) return false;
  value = expand_default(table, builtins, s->default_text, depth);
  return true;
}

}  // namespace

bool effective_text(const KeywordTable& table, const BuiltIns& builtins, const std::string& name,
                    std::string& value) {
  return effective_at_depth(table, builtins, name, value, 0);
}

NameLookup file_lookup(const KeywordTable& table, const BuiltIns& builtins) {
  return [&table, &builtins](const std::string& n, std::string& v) {
    if (const Definition* d = table.find(n)) {
      v = d->value;
      return true;
    }
    if (builtins.find(n, v)) return true;
    return effective_text(table, builtins, n, v);
  };
}

bool read_keyword_file(const std::string& path, const BuiltIns& builtins, KeywordTable& table,
                       std::string& error) {
  std::vector<ConfigLine> lines;
  if (!read_lines(path, lines, error)) return false;
  NameLookup lookup = file_lookup(table, builtins);
  for (const ConfigLine& line : lines) {
    Origin where{path, line.number};
    std::size_t eq = line.text.find('=');
    if (eq == std::string::npos) {
      error = at(where, "no \"=\" in \"" + line.text + "\"");
      return false;
    }
    std::string name(trim(std::string_view(line.text).substr(0, eq)));
    if (!is_keyword_name(name)) {
      error = at(where, "\"" + name + "\" is not a keyword name");
      return false;
    }
    std::string value, problem;
    if (!expand(trim(std::string_view(line.text).substr(eq + 1)), lookup, value, problem)) {
      error = at(where, problem);
      return false;
    }
    table.define(name, value, where);
  }
  return true;
}

bool resolve_keywords(const KeywordTable& table, const BuiltIns& builtins, ResolvedKeywords& out,
                      std::string& error) {
  out.clear();
  out.reserve(keyword_specs().size() + table.all().size());
  auto resolve = [&](const Spec* spec, const std::string& name, const std::string& text,
                     const Origin& origin, bool defined) {
    ResolvedKeyword r{spec, Typed(), origin, defined};
    std::string problem;
    if (!parse_typed(spec->kind, name, text, r.value, problem)) {
      error = at(origin, name + ": " + problem);
      return false;
    }
    out.emplace(upper(name), std::move(r));
    return true;
  };
  // Definitions first, in the order they were made, so the message names the first bad line.
  std::vector<const Definition*> ordered;
  for (const auto& entry : table.all()) ordered.push_back(&entry.second);
  std::sort(ordered.begin(), ordered.end(),
            [](const Definition* a, const Definition* b) { return a->sequence < b->sequence; });
  for (const Definition* dp : ordered) {
    const Definition& d = *dp;
    const Spec* spec = find_keyword(d.name);
    if (spec == nullptr) continue;
    if (!resolve(spec, d.name, d.value, d.origin, true)) return false;
  }
  const Origin built_in{"built-in default", 0};
  for (const Spec& spec : keyword_specs()) {
    if (!spec.has_default || table.find(spec.name) != nullptr) continue;
    // Not defined in the files: its default, expanded.
    if (!resolve(&spec, spec.name, expand_default(table, builtins, spec.default_text, 0), built_in, false)) {
      return false;
    }
  }
  return true;
}

}  // namespace qm_config
