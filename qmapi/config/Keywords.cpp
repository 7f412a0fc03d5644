#include "Keywords.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#include "NameTable.h"
#include "expr/ExprInternal.h"
#include "qm/DebugFlags.h"
#include "qm/Expr.h"

namespace qm_config {

namespace {

// The tables are constant data, written in upper case (administration-file keys too), with hash
// indexes computed at compile time (NameTable.h): a process reads its configuration without
// building any of them.
constexpr Spec cluster(std::string_view name, Kind kind) { return Spec{name, kind, Scope::Cluster, false, {}}; }
constexpr Spec cluster(std::string_view name, Kind kind, std::string_view def) {
  return Spec{name, kind, Scope::Cluster, true, def};
}
constexpr Spec machine(std::string_view name, Kind kind) { return Spec{name, kind, Scope::Machine, false, {}}; }
constexpr Spec machine(std::string_view name, Kind kind, std::string_view def) {
  return Spec{name, kind, Scope::Machine, true, def};
}
// Administration-file keys: machine scope, for the machine sections' sake.
constexpr Spec key(std::string_view name, Kind kind) { return machine(name, kind); }
constexpr Spec key(std::string_view name, Kind kind, std::string_view def) { return machine(name, kind, def); }

// The six keywords of a daemon's program and log settings: its program under RELEASEDIR, its core
// directory, its log under LOG, the log's size limit, its debug flags and whether its log is
// truncated when it opens.
#define QM_DAEMON_KEYWORDS(KEYWORD, PROGRAM, LOG_FILE)             \
  machine(KEYWORD, Kind::Text, "$(RELEASEDIR)/bin/" PROGRAM),      \
      machine(KEYWORD "_COREDIR", Kind::Text, "/tmp"),             \
      machine(KEYWORD "_LOG", Kind::Text, "$(LOG)/" LOG_FILE),     \
      machine("MAX_" KEYWORD "_LOG", Kind::Size, "64mb"),          \
      machine(KEYWORD "_DEBUG", Kind::DebugFlags, ""),             \
      machine("TRUNC_" KEYWORD "_LOG_ON_OPEN", Kind::Bool, "false")

constexpr Spec kKeywordSpecs[] = {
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
    // The multicluster: the installation exit that chooses among candidate clusters for a job
    // (an absolute path and fixed words, run without a shell), and the directory of the cluster
    // authentication keys (qmclusterauth -k writes there; the relays read it).
    cluster("CLUSTER_METRIC", Kind::Text, ""),
    cluster("CLUSTER_KEY_DIR", Kind::Text, "/var/opt/Qmill/ssl"),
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
    QM_DAEMON_KEYWORDS("NEGOTIATOR", "Qmill_negotiator", "NegotiatorLog"),
    QM_DAEMON_KEYWORDS("STARTD", "Qmill_startd", "StartLog"),
    QM_DAEMON_KEYWORDS("STARTER", "Qmill_starter", "StarterLog"),
    QM_DAEMON_KEYWORDS("MASTER", "Qmill_master", "MasterLog"),
    QM_DAEMON_KEYWORDS("KBDD", "Qmill_kbdd", "KbdLog"),
    QM_DAEMON_KEYWORDS("SCHEDD", "Qmill_schedd", "SchedLog"),
};

#undef QM_DAEMON_KEYWORDS

constexpr Spec kMachineKeys[] = {
    key("CENTRAL_MANAGER", Kind::CentralManager, "false"),
    key("SCHEDD_HOST", Kind::Bool, "false"),
    key("SCHEDD_FENCED", Kind::Bool, "false"),
    key("SUBMIT_ONLY", Kind::Bool, "false"),
    key("MACHINE_MODE", Kind::Text, "general"),
    key("MAX_STARTERS", Kind::Int),
    key("PRESTARTED_STARTERS", Kind::Int, "1"),
    key("CLASS", Kind::List, ""),
    key("FEATURE", Kind::List, ""),
    key("POOL_LIST", Kind::IntList, ""),
    key("SPEED", Kind::Float, "1.0"),
    key("MASTER_NODE_EXCLUSIVE", Kind::Bool, "false"),
    key("RESERVATION_PERMITTED", Kind::Bool, "false"),
    key("MAX_JOBS_SCHEDULED", Kind::Int, "-1"),
    key("RESOURCES", Kind::Resources, ""),
};

constexpr Spec kClassKeys[] = {
    key("PRIORITY", Kind::Int, "0"),
    key("MAX_JOBS", Kind::Int, "-1"),
    key("MAX_TOTAL_TASKS", Kind::Int, "-1"),
    key("CPU_LIMIT", Kind::TimeLimit, "-1"),
    key("JOB_CPU_LIMIT", Kind::TimeLimit, "-1"),
    key("WALL_CLOCK_LIMIT", Kind::TimeLimit, "-1"),
    key("CKPT_TIME_LIMIT", Kind::TimeLimit, "-1"),
    key("CORE_LIMIT", Kind::SizeLimit, "-1"),
    key("DATA_LIMIT", Kind::SizeLimit, "-1"),
    key("FILE_LIMIT", Kind::SizeLimit, "-1"),
    key("STACK_LIMIT", Kind::SizeLimit, "-1"),
    key("RSS_LIMIT", Kind::SizeLimit, "-1"),
    key("CKPT_DIR", Kind::Text, ""),
    key("INCLUDE_USERS", Kind::List, ""),
    key("EXCLUDE_USERS", Kind::List, ""),
    key("INCLUDE_GROUPS", Kind::List, ""),
    key("EXCLUDE_GROUPS", Kind::List, ""),
    key("ADMIN", Kind::List, ""),
    key("MASTER_NODE_REQUIREMENT", Kind::Bool, "false"),
};

// The keys users and groups share.
#define QM_PRINCIPAL_KEYS                                                               \
  key("DEFAULT_CLASS", Kind::List, ""), key("DEFAULT_GROUP", Kind::Text, ""),             \
      key("MAXJOBS", Kind::Int, "-1"), key("MAXQUEUED", Kind::Int, "-1"),                 \
      key("MAXIDLE", Kind::Int, "-1"), key("MAX_TOTAL_TASKS", Kind::Int, "-1"),           \
      key("MAX_RESERVATIONS", Kind::Int, "-1"), key("MAX_RESERVATION_DURATION", Kind::Int, "-1"), \
      key("FAIR_SHARES", Kind::Int, "0"), key("PRIORITY", Kind::Int, "0"), key("ADMIN", Kind::List, "")

constexpr Spec kUserKeys[] = {QM_PRINCIPAL_KEYS, key("ACCOUNT", Kind::List, "")};
constexpr Spec kGroupKeys[] = {QM_PRINCIPAL_KEYS, key("INCLUDE_USERS", Kind::List, ""),
                               key("EXCLUDE_USERS", Kind::List, "")};

#undef QM_PRINCIPAL_KEYS

constexpr Spec kSubstanzaKeys[] = {
    key("MAXJOBS", Kind::Int, "-1"),
    key("MAXQUEUED", Kind::Int, "-1"),
    key("MAXIDLE", Kind::Int, "-1"),
    key("MAX_TOTAL_TASKS", Kind::Int, "-1"),
};

constexpr Spec kAdapterKeys[] = {
    key("ADAPTER_NAME", Kind::Text, ""),     key("NETWORK_TYPE", Kind::Text, ""),
    key("INTERFACE_ADDRESS", Kind::Text, ""), key("INTERFACE_NAME", Kind::Text, ""),
    key("MULTILINK_ADDRESS", Kind::Text, ""), key("MULTILINK_LIST", Kind::Text, ""),
    key("LOGICAL_ID", Kind::Text, ""),       key("ADAPTER_TYPE", Kind::Text, ""),
    key("CSS_TYPE", Kind::Text, ""),         key("DEVICE_DRIVER_NAME", Kind::Text, ""),
    key("NETWORK_ID", Kind::Text, ""),       key("PORT_NUMBER", Kind::Text, ""),
};

// A "[cluster NAME]" section: the local cluster is marked; each cluster's two host lists and the
// port its relays listen on (qm/MCluster.h).
constexpr Spec kClusterKeys[] = {
    key("LOCAL", Kind::Bool, "false"),
    key("OUTBOUND_SCHEDDS", Kind::List, ""),
    key("INBOUND_SCHEDDS", Kind::List, ""),
    key("RELAY_PORT", Kind::Int, "9618"),
};

// START_CLASS.<class> and PREEMPT_CLASS.<class>: one spec for every class of each rule.
constexpr Spec kStartClassRule{"START_CLASS", Kind::StartClass, Scope::Cluster, false, {}};
constexpr Spec kPreemptClassRule{"PREEMPT_CLASS", Kind::PreemptClass, Scope::Cluster, false, {}};

constexpr NameTable kKeywords(kKeywordSpecs);
constexpr NameTable kMachineTable(kMachineKeys);
constexpr NameTable kClassTable(kClassKeys);
constexpr NameTable kUserTable(kUserKeys);
constexpr NameTable kGroupTable(kGroupKeys);
constexpr NameTable kSubstanzaTable(kSubstanzaKeys);
constexpr NameTable kAdapterTable(kAdapterKeys);
constexpr NameTable kClusterTable(kClusterKeys);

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

bool parse_typed(Kind kind, std::string_view name, std::string_view text, Typed& out, std::string& error) {
  // Every member back to its initial value, in place: the resolver parses into slots that are
  // fresh already, one per keyword.
  out.kind = kind;
  out.text.assign(trim(text));
  out.number = 0;
  out.soft = -1;
  out.real = 0.0;
  out.words.clear();
  out.numbers.clear();
  out.expr.reset();
  out.start_class.clear();
  out.preempt_class.clear();
  out.resources.clear();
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
      std::string line;
      line.reserve(name.size() + 3 + out.text.size());
      line.append(name).append(" = ").append(out.text);
      Expr* e = scan(line.c_str());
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
        if (entry.all && equal_no_case(name, "FLOATING_RESOURCES")) {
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

std::span<const Spec> keyword_specs() { return kKeywords.entries(); }

const Spec* find_keyword(std::string_view name) {
  if (starts_with_no_case(name, "START_CLASS.")) return &kStartClassRule;
  if (starts_with_no_case(name, "PREEMPT_CLASS.")) return &kPreemptClassRule;
  return kKeywords.find_no_case(name);
}

std::span<const Spec> stanza_keys(int type) {
  switch (type) {
    case 0: return kAdapterTable.entries();
    case 2: return kClassTable.entries();
    case 5: return kGroupTable.entries();
    case 6: return kMachineTable.entries();
    case 9: return kUserTable.entries();
    case 143: return kSubstanzaTable.entries();
    case 65: return kClusterTable.entries();
    default: return {};
  }
}

const Spec* find_stanza_key(int type, std::string_view key) {
  switch (type) {
    case 0: return kAdapterTable.find_no_case(key);
    case 2: return kClassTable.find_no_case(key);
    case 5: return kGroupTable.find_no_case(key);
    case 9: return kUserTable.find_no_case(key);
    case 143: return kSubstanzaTable.find_no_case(key);
    case 65: return kClusterTable.find_no_case(key);
    case 6: break;
    default: return nullptr;
  }
  if (const Spec* s = kMachineTable.find_no_case(key)) return s;
  const Spec* k = find_keyword(key);
  return (k != nullptr && k->scope == Scope::Machine) ? k : nullptr;
}

const Definition* KeywordTable::find(std::string_view name) const {
  auto it = definitions_.find(name);
  return it == definitions_.end() ? nullptr : &it->second;
}

void KeywordTable::define(std::string_view name, std::string value, const Origin& origin) {
  // A keyword defined again keeps its entry: only the first definition of a name makes one, keyed
  // by that spelling (the table hashes and compares without regard to case). A file names some
  // dozens of keywords: the table has room for them from the start.
  if (definitions_.empty()) definitions_.reserve(64);
  Definition& d = definitions_.emplace(std::string(name), Definition()).first->second;
  d.name.assign(name);
  d.value = std::move(value);
  d.origin = origin;
  d.sequence = next_sequence_++;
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
std::string expand_default(const KeywordTable& table, const BuiltIns& builtins, std::string_view text,
                           int depth) {
  // Most defaults name nothing: they are their own expansion.
  if (text.find("$(") == std::string_view::npos) return std::string(text);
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
  Origin where{path, 0};
  for (const ConfigLine& line : lines) {
    where.line = line.number;
    std::size_t eq = line.text.find('=');
    if (eq == std::string::npos) {
      error = at(where, "no \"=\" in \"" + line.text + "\"");
      return false;
    }
    std::string_view name = trim(std::string_view(line.text).substr(0, eq));
    if (!is_keyword_name(name)) {
      error = at(where, "\"" + std::string(name) + "\" is not a keyword name");
      return false;
    }
    std::string value, problem;
    if (!expand(trim(std::string_view(line.text).substr(eq + 1)), lookup, value, problem)) {
      error = at(where, problem);
      return false;
    }
    table.define(name, std::move(value), where);
  }
  return true;
}

const ResolvedKeyword* ResolvedKeywords::find(std::string_view name) const {
  const Spec* spec = find_keyword(name);
  if (spec == nullptr) return nullptr;
  if (spec == &kStartClassRule || spec == &kPreemptClassRule) {
    for (const auto& rule : rules_) {
      if (equal_no_case(rule.first, name)) return &rule.second;
    }
    return nullptr;
  }
  const std::size_t position = static_cast<std::size_t>(spec - keyword_specs().data());
  if (position >= known_.size() || known_[position].spec == nullptr) return nullptr;
  return &known_[position];
}

bool resolve_keywords(const KeywordTable& table, const BuiltIns& builtins, ResolvedKeywords& out,
                      std::string& error) {
  const std::span<const Spec> specs = keyword_specs();
  out.known_.clear();
  out.known_.resize(specs.size());
  out.rules_.clear();
  // Parses one keyword's text into its slot: a known keyword's by its position in the table, a
  // rule's (START_CLASS.x, PREEMPT_CLASS.x) under its upper-case name.
  auto resolve = [&](const Spec* spec, std::string_view name, std::string_view text, bool defined,
                     const Origin* origin) {
    ResolvedKeyword* slot;
    if (spec == &kStartClassRule || spec == &kPreemptClassRule) {
      slot = &out.rules_.emplace_back(upper(name), ResolvedKeyword()).second;
    } else {
      slot = &out.known_[static_cast<std::size_t>(spec - specs.data())];
    }
    slot->spec = spec;
    slot->defined = defined;
    std::string problem;
    if (!parse_typed(spec->kind, name, text, slot->value, problem)) {
      error = at(origin != nullptr ? *origin : Origin{"built-in default", 0}, std::string(name) + ": " + problem);
      return false;
    }
    return true;
  };
  // Definitions first, in the order they were made, so the message names the first bad line.
  std::vector<const Definition*> ordered;
  ordered.reserve(table.all().size());
  for (const auto& entry : table.all()) ordered.push_back(&entry.second);
  std::sort(ordered.begin(), ordered.end(),
            [](const Definition* a, const Definition* b) { return a->sequence < b->sequence; });
  for (const Definition* d : ordered) {
    const Spec* spec = find_keyword(d->name);
    if (spec == nullptr) continue;
    if (!resolve(spec, d->name, d->value, true, &d->origin)) return false;
  }
  // Not defined in the files: the default, expanded (a default that names nothing is parsed as
  // it stands). A keyword whose slot is still empty has no definition, since every definition of
  // a known keyword filled its slot above.
  for (const Spec& spec : specs) {
    if (!spec.has_default || out.known_[static_cast<std::size_t>(&spec - specs.data())].spec != nullptr) continue;
    std::string_view text = spec.default_text;
    std::string expanded;
    if (text.find("$(") != std::string_view::npos) {
      expanded = expand_default(table, builtins, text, 0);
      text = expanded;
    }
    if (!resolve(&spec, spec.name, text, false, nullptr)) return false;
  }
  return true;
}

}  // namespace qm_config
