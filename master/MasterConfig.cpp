// The master's configuration: its environment, the checks that refuse what this edition does not
// offer, the settings it copies, the intervals of its timers, the communication directory, the
// administrator's start-up script and the reconfiguration.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Master.h"
#include "qm/CText.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/ErrorLog.h"
#include "qm/FileAccess.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Process.h"
#include "qm/Stanzas.h"
#include "qm/Tavrune.h"
#include "qm/Version.h"

// master_environment reads this pointer and init_environ later replaces it, so getenv and anything
// else that works from environ sees the new list from then on.
extern char** environ;

// A complete environment entry, name included, because master_environment copies it into the list
// as it stands.
const char DefaultPath[] = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

namespace {

constexpr const char* kErrorLogSource = "src/qm/master/Master";
constexpr unsigned int kConfigErrorId = 0x7E329831;
constexpr const char* kTerminated = "Quarrymill will be terminated\n";
constexpr const char* kTerminatedDot = "Quarrymill will be terminated.\n";
constexpr const char* kDcePairUsed = "linux_dce_authentication_pair_used";

// The uid of a user from the password file, or -1.
long user_id(const char* name) {
  // A null or empty name, a failed lookup and a missing entry all give -1. The result is a long
  // rather than a uid_t so that, where long is 64 bits, a negative answer cannot be confused with
  // a large uid.
  if (name == nullptr || *name == '\0') return -1;
  char buffer[4096];
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return -1;
  return static_cast<long>(found->pw_uid);
}

// A boolean keyword of the configuration in force (its form was checked when it was read).
int param_is_true(const char* keyword) {
  // The caller owns the text that param returns, so it is freed here. An undefined keyword gives
  // null, which counts as false and which free accepts. Any spelling other than true, yes (both in
  // any case) or 1 is false as well.
  char* text = param(keyword);
  int yes = text != nullptr && (stricmp(text, "true") == 0 || stricmp(text, "yes") == 0 || strcmp(text, "1") == 0);
  free(text);
  return yes;
}

// The first two words of a list keyword, each empty when absent.
void first_two_words(const char* keyword, string& first, string& second) {
  // Both results are cleared first, so an undefined keyword leaves no earlier value behind.
  // strtok_r writes into the text, and the words it returns point into it, so they must be copied
  // into the strings before the free at the end. Runs of separators count as one: "a, b c" gives
  // "a" and "b".
  first = second = "";
  char* text = param(keyword);
  if (text == nullptr) return;
  char* save = nullptr;
  const char* separators = " \t,";
  if (char* word = strtok_r(text, separators, &save)) {
    first = word;
    if (char* next = strtok_r(nullptr, separators, &save)) second = next;
  }
  free(text);
}

// The configuration lock's traces, in the form of the library's traced locks.
void trace_config(const char* format, const char* signature) {
  // The early return spares the calls for state and count when lock tracing is off. A format
  // passed in must take three strings and then an integer, in this order: signature, lock name,
  // state, number of shared locks.
  if (!dprintf_flag_is_set(D_LOCKING, 0)) return;
  dprintfx(D_LOCKING, 0, format, signature, "Configuration", SemaphoreConfig::state(), SemaphoreConfig::shared_count());
}

}  // namespace

// --- Rules ------------------------------------------------------------------------------------

int Master::capped_restarts_per_hour(int configured) {
  // Limits from above only; a value at or below the maximum is returned as it is, including 0,
  // which restart_interval_ms handles separately.
  return configured > kMaxRestartsPerHour ? kMaxRestartsPerHour : configured;
}

// Takes ownership of the text and frees it, so it must be given a result of param or null, never a
// literal. The whole text has to be a positive decimal number: "45" gives 45000, while "0", "-5"
// and "10s" give the default of 120000.
int Master::daemon_stop_timeout_ms(char* configured) {
  constexpr int kDefaultSeconds = 120;
  long seconds = kDefaultSeconds;
  if (configured != nullptr) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(configured, &end, 10);
    // The end pointer rejects text without digits and text with something after them; errno
    // catches a number too large for long. The upper bound of INT_MAX / 1000, which is 2147483,
    // keeps the multiplication below within an int.
    if (errno == 0 && end != configured && *end == '\0' && value > 0 && value <= INT_MAX / 1000) seconds = value;
    free(configured);
  }
  return static_cast<int>(seconds * 1000);
}

// Spreads the allowed restarts evenly over an hour of 3600000 ms: 12 per hour gives 300000 ms, or
// five minutes. Zero is answered separately because it cannot be divided by.
int Master::restart_interval_ms(int restarts_per_hour) {
  return restarts_per_hour == 0 ? 32767 : 3600000 / restarts_per_hour;
}

// In seconds. 0 and negative values become 300, so the result is at least 1, and
// central_manager_timeout relies on that when it multiplies.
int Master::heartbeat_interval(int configured) { return configured < 1 ? 300 : configured; }

// The configured value counts heartbeats, not seconds, and the result is in seconds. With a
// heartbeat of 300, a setting of 4 gives 1200, and an invalid 0 falls back to 6 heartbeats, or
// 1800. The product is formed in long long and held at INT_MAX, since two large int settings would
// overflow an int.
int Master::central_manager_timeout(int configured, int heartbeat) {
  long long intervals = configured < 1 ? 6 : configured;
  long long seconds = intervals * heartbeat;
  return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

// The primary test comes first, so a machine that is primary gets the heartbeat even if the
// alternate flag is also set. With a heartbeat of 300 and a timeout of 1800, a primary gets 300
// and an alternate 1800; a machine with neither role keeps its previous interval.
int Master::failover_interval(int primary, int roles, int heartbeat, int timeout, int previous) {
  if (primary) return heartbeat;
  if (roles & kAlternateRole) return timeout;
  return previous;
}

// Builds a separately allocated copy of the list and its strings, adding a PATH entry only when
// there is none. A null list is treated as empty. Null comes back when the array cannot be
// allocated, and the input is not altered in either case.
char** Master::master_environment(char* const* env) {
  int count = 0;
  while (env != nullptr && env[count] != nullptr) ++count;
  // Two slots more than the entries: one for a possible PATH and one for the closing null, which
  // calloc supplies. Two entries without a PATH fill slots 0 and 1, the default goes into slot 2,
  // and slot 3 stays null.
  char** made = static_cast<char**>(calloc(static_cast<size_t>(count) + 2, sizeof(char*)));
  if (made == nullptr) return nullptr;
  int has_path = 0;
  for (int i = 0; i < count; ++i) {
    if (strncmp(env[i], "PATH=", 5) == 0) has_path = 1;
    made[i] = strdup(env[i]);
  }
  if (!has_path) made[count] = strdup(DefaultPath);
  return made;
}

// Returns an empty string when the directory may be used, otherwise one log line describing the
// first problem found. Access is tested first, then type, owner and mode. A directory owned by
// root with mode 0755 passes; 0775 and 1777 are both refused, as the sticky bit is not taken into
// account.
string Master::comm_directory_problem(const char* directory) {
  const char* path = directory != nullptr ? directory : "";
  string line;
  // Existence, read and search for every user: the daemons of every user's jobs look there.
  // Write is not asked of every user: a directory that others may write lets them put files where
  // the daemons' sockets are.
  int error = 0;
  for (int mode : {F_OK, R_OK, X_OK}) {
    if (qm_accessx(path, mode, QM_ACCESS_ALL_USERS) != 0) {
      // errno is copied at once because later calls may overwrite it. The first failing mode ends
      // the loop, so the message reports the most basic obstacle.
      error = errno;
      break;
    }
  }
  struct stat st;
  if (error == 0 && stat(path, &st) != 0) error = errno;
  // stat succeeds on an ordinary file too, so ENOTDIR is supplied by hand and goes through the
  // same message as the real errors.
  if (error == 0 && !S_ISDIR(st.st_mode)) error = ENOTDIR;
  if (error != 0) {
    dprintfToBuf(line, D_NOHEADER,
                 "Access is not permitted for all users to the communication directory %s specified by the COMM "
                 "configuration keyword. errno=%d [%s]\n",
                 path, error, strerror(error));
    return line;
  }
  if (st.st_uid != 0) {
    dprintfToBuf(line, D_NOHEADER,
                 "The communication directory %s specified by the COMM configuration keyword is not owned by root.\n",
                 path);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    dprintfToBuf(line, D_NOHEADER,
                 "The communication directory %s specified by the COMM configuration keyword may be written by group "
                 "or others.\n",
                 path);
  }
  return line;
}

// Gives the reason for not running the script, worded to follow "is not run:", or an empty string
// when it may run. The order of the branches matters: st is filled only if stat succeeds, and the
// later tests read it. stat follows symbolic links, so the target's type, owner and mode are what
// count.
string Master::qmillrc_refusal(const char* path, uid_t product_uid, const char* product_user) {
  string why;
  struct stat st;
  if (stat(path, &st) != 0) {
    dprintfToBuf(why, D_NOHEADER, "it cannot be examined (%s)", strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != product_uid) {
    dprintfToBuf(why, D_NOHEADER, "it is owned by uid %d, neither root nor %s", static_cast<int>(st.st_uid),
                 product_user != nullptr ? product_user : "");
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "group or others may write it";
  }
  return why;
}

// --- Configuration ----------------------------------------------------------------------------

void Master::config() {
  // The environment is replaced before the configuration is read, so that init_params, with the
  // checks and the start-up script it reaches, already works with the new list.
  dprintfx(D_FULLDEBUG, 0, "Entering Master::config\n");
  init_environ();
  reread_configuration();
  dprintfx(D_FULLDEBUG, 0, "Leaving Master::config\n");
}

// The caller must hold the configuration lock for reading, and holds it for reading again on
// return. The shared lock is given up before the write lock is requested, because a thread waiting
// for exclusive access while keeping its own shared lock would wait for itself. Between the two,
// another thread can get in and change the configuration, so nothing looked up before this call
// should be relied on afterwards.
void Master::with_configuration_written(const char* signature, void (*work)(Master*, void*), void* argument) {
  trace_config("LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", signature);
  SemaphoreConfig::v();
  trace_config("LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n", signature);
  SemaphoreConfig::p();
  trace_config("%s : Got %s write lock.  state = %s, %d shared locks\n", signature);
  // Runs with the write lock held, so the work must not try to take the configuration lock again.
  work(this, argument);
  trace_config("LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", signature);
  SemaphoreConfig::v();
  trace_config("LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", signature);
  SemaphoreConfig::pr();
  trace_config("%s : Got %s read lock.  state = %s, %d shared locks\n", signature);
}

void Master::reread_configuration() {
  // The lambda captures nothing, which is what lets it be passed as a plain function pointer; the
  // master reaches it as a parameter. The last argument is unused here.
  with_configuration_written("void Master::reread_configuration()", [](Master* master, void*) { master->init_params(); },
                             nullptr);
}

void Master::init_environ() {
  char** made = master_environment(environ);
  // Failure is not fatal: the process carries on with the list it had, which may lack a PATH.
  if (made == nullptr) {
    dprintfx(D_ALWAYS, 0, "Master::init_environ: no memory for the new environment; the old one stays.\n");
    return;
  }
  // The process environment from here on; never freed.
  environ = made;
  dprintfx(D_FULLDEBUG, 0, "New environment\n");
  for (char** entry = environ; *entry != nullptr; ++entry) dprintfx(D_FULLDEBUG, 0, "%s\n", *entry);
}

// Logs the lines given, skipping null ones, and then asks for shutdown with status 1. The checks
// that call it do not return an error to init_params, so their code after a refusal has to cope
// with being reached if sigShutdown returns.
void Master::refuse(const char* first, const char* second, const char* third) {
  for (const char* line : {first, second, third}) {
    // Printed through "%s" because the lines contain configured names and paths, where a percent
    // sign would otherwise be taken as a conversion.
    if (line != nullptr) dprintfx(D_ALWAYS, 0, "%s", line);
  }
  sigShutdown(1);
}

void Master::check_environment() {
  const char* malloctype = getenv("MALLOCTYPE");
  if (malloctype != nullptr && *malloctype != '\0') {
    const char* allowed = getenv("QM_MALLOCTYPE");
    // MALLOCTYPE is tolerated only when QM_MALLOCTYPE repeats exactly the same value, so setting
    // it has to be deliberate. With MALLOCTYPE=debug, QM_MALLOCTYPE=debug passes, while Debug or
    // no value is refused. An empty MALLOCTYPE counts as unset.
    if (allowed == nullptr || strcmp(allowed, malloctype) != 0) {
      dprintfx(D_ALWAYS, 0, "MALLOCTYPE = %s\n", malloctype);
      refuse("Quarrymill daemons cannot be run with environment variable MALLOCTYPE set. Quarrymill has NOT been "
             "started.\n");
    }
  }
  const char* loader = getenv("LDR_CNTRL");
  if (loader != nullptr && *loader != '\0' &&
      (stricmp(loader, "large_page_data=y") == 0 || stricmp(loader, "large_page_data=m") == 0)) {
    dprintfx(D_ALWAYS, 0, "LDR_CNTRL = %s\n", loader);
    refuse("Quarrymill daemons cannot be run with large pages enabled.\n You must disable large pages in your "
           "environment before starting Quarrymill.  Quarrymill has NOT been started.\n");
  }
}

// Goes through the features in turn and refuses each one found in use. The stanza may be null when
// the machine has none; the two tests that need it are then skipped, and the cluster-wide ones
// still run.
void Master::check_features(QmMachineStanza* stanza) {
  QmCluster* cluster = QmConfig::this_cluster;
  // Composes the message and passes it to refuse. With a keyword the lines are message, keyword
  // and termination notice; without one the notice moves up to second place. The two strings must
  // live until refuse returns, since it receives pointers into them.
  auto not_supported = [this](int number, const char* format, const char* what, const char* keyword) {
    string line;
    dprintfToBuf(line, D_NOHEADER | D_NLS, 1, number, format, myName(), QM_RELEASE, what);
    string keyword_line;
    if (keyword != nullptr) {
      dprintfToBuf(keyword_line, D_NOHEADER, "The %s keyword can not be used in this version of Quarrymill.\n",
                   keyword);
    }
    refuse(line.chars(), keyword != nullptr ? keyword_line.chars() : kTerminatedDot,
           keyword != nullptr ? kTerminatedDot : nullptr);
  };
  const char* security = "%1$s: 4071-047 Version %2$s of Quarrymill for Linux does not support %3$s security.\n";
  const string& mechanism = cluster->security_mechanism();
  if (cluster->dce_enablement() == 1 || stricmp(mechanism.chars(), "DCE") == 0) {
    not_supported(71, security, "DCE", nullptr);
  }
  string first, second;
  first_two_words("DCE_AUTHENTICATION_PAIR", first, second);
  // DCE can also be requested through this pair, independently of the security mechanism tested
  // above. It counts only when both words equal the marker; one match, or a missing word, is let
  // through.
  if (strcmp(first.chars(), kDcePairUsed) == 0 && strcmp(second.chars(), kDcePairUsed) == 0) {
    not_supported(71, security, "DCE", nullptr);
  }
  if (stricmp(mechanism.chars(), "HCSEC") == 0) not_supported(71, security, "HCSEC", nullptr);
  if (cluster->scheduler_type() == GANG) {
    not_supported(72, "%1$s: 4071-048 Version %2$s of Quarrymill for Linux does not support the %3$s scheduler.\n",
                  "GANG", nullptr);
  }
  const char* feature = "%1$s: 4071-049 Version %2$s of Quarrymill for Linux does not support %3$s.\n";
  if (stanza != nullptr && stanza->nqs_dir().length() > 0) not_supported(73, feature, "NQS", "nqs_dir");

  // The daemons' user must exist on this machine. run_qmillrc looks up the same name later to
  // decide who may own the start-up script.
  if (user_id(MarbekUidName.chars()) < 0) {
    string line;
    dprintfToBuf(line, D_NOHEADER | D_NLS, 1, 140,
                 "%1$s: 4071-712 Quarrymill daemons cannot be run while QmillUserid \"%2$s\" is not in /etc/passwd "
                 "file.\n",
                 myName(), MarbekUidName.chars());
    refuse(line.chars(), kTerminatedDot);
  }
  if (param_is_true("WENDMOOR_ENABLEMENT")) {
    Tavrune checkpoint;
    // Asked only when the keyword is true, so a machine without the software can start as long as
    // the feature is off.
    if (checkpoint.checkWendmoor() < 0) {
      string line;
      dprintfToBuf(line, D_NOHEADER | D_NLS, 26, 173,
                   "%1$s: 4071-621 The value of the WENDMOOR_ENABLEMENT configuration keyword is TRUE. However, "
                   "Wendmoor software is not installed on this system.\n",
                   myName());
      refuse(line.chars(), kTerminatedDot);
    }
  }
  if (stanza != nullptr && stanza->pvm_root().length() > 0) not_supported(73, feature, "PVM", "pvm_root");
}

// Takes the program and log path from the stanza afresh at each reading. A null stanza yields
// empty strings and so is refused in the same way as a stanza without these values. Both are
// examined even if the first is refused.
void Master::check_master_files(QmMachineStanza* stanza) {
  master_program_ = stanza != nullptr ? stanza->daemon(QM_MASTER).program : string();
  if (master_program_.length() == 0) {
    TarnixErrorLog(kConfigErrorId, kErrorLogSource, "MASTER not specified in config file. Exiting");
    refuse("MASTER not specified in config file.\n", kTerminated);
  } else {
    dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - Master_executable = %s\n", master_program_.chars());
    int rc = access(master_program_.chars(), X_OK);
    if (rc != 0) {
      // Saved before the record is formatted and logged, as those calls may change errno before
      // the line below prints it.
      int error = errno;
      string record, line;
      dprintfToBuf(record, D_NOHEADER, "MASTER=%s: cannot execute. Exiting", master_program_.chars());
      TarnixErrorLog(kConfigErrorId, kErrorLogSource, record.chars());
      dprintfToBuf(line, D_NOHEADER, "MASTER=%s: cannot execute, access rc = %d, errno = %d\n", master_program_.chars(),
                   rc, error);
      refuse(line.chars(), kTerminated);
    }
  }
  master_log_ = stanza != nullptr ? stanza->daemon(QM_MASTER).log : string();
  if (master_log_.length() == 0) {
    TarnixErrorLog(kConfigErrorId, kErrorLogSource, "MASTER_LOG not specified in config file. Exiting.");
    refuse("MASTER_LOG not specified in config file.\n", kTerminated);
  } else {
    dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - Master_log = %s\n", master_log_.chars());
  }
}

// Looks for this host in the cluster's machine list. Being absent matters only when machine
// authentication is on; with it off the master continues without a message.
void Master::check_machine_list() {
  QmCluster* cluster = QmConfig::this_cluster;
  Machine_Authenticate = cluster->machine_authenticate();
  dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", Machine_Authenticate);
  string host = localHostName();
  const Vector<string>& machines = cluster->machine_list();
  for (int i = 0; i < machines.size(); ++i) {
    // A result of 0 means that the names match.
    if (Machine::nameCompare(machines[i], host) != 0) continue;
    dprintfx(D_FULLDEBUG, 0, "%s is on the cluster machine list\n", machines[i].chars());
    return;
  }
  if (!Machine_Authenticate) return;
  TarnixErrorLog(kConfigErrorId, kErrorLogSource, "This machine is not in machine list. Exiting");
  refuse("Quarrymill cannot continue; this host not in machine list\n");
}

void Master::check_administrators() {
  const Vector<string>& admins = QmConfig::this_cluster->admin_list();
  if (admins.size() == 0 || admins[0].length() == 0) {
    TarnixErrorLog(kConfigErrorId, kErrorLogSource, "QMILL_ADMIN not specified in config file. Exiting");
    refuse("QMILL_ADMIN not specified in config file\n", kTerminated);
  }
  // Stops at the first empty name as well as at the end of the list. The condition also covers the
  // list just refused, so no element is read from an empty one.
  for (int i = 0; i < admins.size() && admins[i].length() > 0; ++i) {
    dprintfx(D_FULLDEBUG, 0, "%s is a Quarrymill administrator \n", admins[i].chars());
  }
}

// Copies what the master needs into its own members, because init_params releases the stanza soon
// afterwards. Bad values here lead to a warning and a default, not to a refusal. The order counts
// in the last part: the heartbeat must be settled before the timeout, which is a multiple of it,
// and both before the failover interval.
void Master::copy_settings(QmMachineStanza* stanza) {
  QmCluster* cluster = QmConfig::this_cluster;
  commands_directory_ = stanza != nullptr ? stanza->bin() : string();
  if (commands_directory_.length() > 0) {
    dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - QmillBin = %s\n", commands_directory_.chars());
  } else {
    dprintfx(D_ALWAYS, 0, "BIN not specified in config file; function may be lost.\n");
  }
  cmr_init();

  PublishObituaries = cluster->publish_obituaries();
  obituary_lines_ = cluster->obituary_log_length();
  dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - PublishObituaries = %d\n", PublishObituaries);
  dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - Lines = %d\n", obituary_lines_);

  // Without a stanza, 12 restarts per hour are assumed, which makes the restart timer's interval
  // 300000 ms.
  int restarts = stanza != nullptr ? stanza->restarts_per_hour() : 12;
  dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - RestartsPerHour = %d\n", restarts);
  restarts_per_hour_ = capped_restarts_per_hour(restarts);
  if (restarts_per_hour_ != restarts) {
    dprintfx(D_FULLDEBUG, 0, "Reduced RESTARTS_PER_HOUR to %d\n", restarts_per_hour_);
  }
  restart_interval_ = restart_interval_ms(restarts_per_hour_);
  restart_timer_.update_interval(restart_interval_);
  // The text from param passes to daemon_stop_timeout_ms, which frees it; an undefined keyword
  // arrives as null and gives the default.
  daemon_stop_timeout_ms_ = daemon_stop_timeout_ms(param("DAEMON_STOP_TIMEOUT"));

  // Only tested: the master uses neither policy itself. JOB_LIMIT_POLICY's default (0) stands for
  // the start daemon's own interval, so only a value given is warned about.
  if (param_is_defined("JOB_LIMIT_POLICY") && cluster->job_limit_policy() < 1) {
    dprintfx(D_ALWAYS, 0, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n",
             cluster->job_limit_policy());
    dprintfx(D_ALWAYS, 0, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
    dprintfx(D_ALWAYS, 0, "%8s will be used\n\n", " ");
  }
  if (cluster->job_acct_q_policy() < 1) {
    dprintfx(D_ALWAYS, 0, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n",
             cluster->job_acct_q_policy());
    dprintfx(D_ALWAYS, 0, "%8s Default value (%d) will be used\n\n", " ", 300);
  }

  int heartbeat = cluster->central_manager_heartbeat_interval();
  dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - CM_heartbeat = %d\n", heartbeat);
  cm_heartbeat_interval_ = heartbeat_interval(heartbeat);
  // The raw value is tested for the warning, while the member already holds the replacement that
  // is printed with it.
  if (heartbeat < 1) {
    dprintfx(D_ALWAYS, 0, "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL\n");
    dprintfx(D_ALWAYS, 0, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ", heartbeat,
             cm_heartbeat_interval_);
  }
  int timeout = cluster->central_manager_timeout();
  dprintfx(D_FULLDEBUG, 0, "CONFIG - Master::init_params - CM_timeout = %d\n", timeout);
  // Uses the corrected heartbeat, not the configured one, so an invalid heartbeat of 0 and a
  // timeout of 6 still give 1800 seconds.
  cm_timeout_ = central_manager_timeout(timeout, cm_heartbeat_interval_);
  if (timeout < 1) {
    dprintfx(D_ALWAYS, 0, "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (%d) \n", timeout);
    dprintfx(D_ALWAYS, 0, "%8s is invalid. Default value (%d) will be used.\n\n", " ", cm_timeout_);
  }
  // The present interval is passed in as the fallback, so a machine without a failover role keeps
  // it unchanged.
  cmr_timer_interval_ = failover_interval(primary_, role_flags_, cm_heartbeat_interval_, cm_timeout_,
                                          cmr_timer_interval_);
  // The interval is in seconds and the timer takes milliseconds. The product is formed in long
  // long and held at the largest int, reached from 2147484 seconds on; 1800 seconds becomes
  // 1800000.
  long long failover_ms = static_cast<long long>(cmr_timer_interval_) * 1000;
  cmr_timer_.update_interval(failover_ms > 2147483647LL ? 2147483647 : static_cast<int>(failover_ms));
}

// Runs on each reading of the configuration, with the write lock held by
// with_configuration_written. The base class goes first, and without a cluster nothing further is
// done. The checks come before copy_settings, and the start-up script comes last, after the
// settings are in place.
int Master::init_params() {
  // A master that only reports its version is not held to the environment rules.
  if (!version_report_) check_environment();
  int rc = QmNetProcess::init_params();
  QmConfig::print_MASTER_btree_info();
  if (QmConfig::this_cluster == nullptr) return rc;
  QmMachineStanza* stanza = local_stanza();
  check_features(stanza);
  check_master_files(stanza);
  check_machine_list();
  check_administrators();
  copy_settings(stanza);
  set_up_configured_machines();
  // Ends the use of the reference that local_stanza gave; the stanza must not be touched below
  // this line.
  if (stanza != nullptr) stanza->rel_ref("Master::init_params");
  start_fs_monitor();
  run_qmillrc();
  dprintfx(D_FULLDEBUG, 0, "Leaving Master::init_params\n");
  return rc;
}

// --- The communication directory -----------------------------------------------------------------

// Called holding the control lock, which keeps two first calls from running the check together.
string Master::commDirectory() {
  // Once a directory has passed, the stored one is returned without looking at the stanza or the
  // file system again. The base class is named explicitly so that the call does not come back to
  // this method.
  if (comm_checked_) return NetProcess::commDirectory();
  string directory;
  if (QmMachineStanza* stanza = local_stanza()) {
    // Copied before the reference is dropped, since the stanza may not outlast it.
    directory = stanza->comm();
    stanza->rel_ref("Master::commDirectory");
  }
  string problem = comm_directory_problem(directory.chars());
  if (problem.length() == 0) {
    setCommDirectory(directory);
    comm_checked_ = 1;
    return directory;
  }
  string host = localHostName();
  string subject, second, third;
  dprintfToBuf(subject, D_NOHEADER | D_NLS, 20, 32, "Quarrymill Problem\n");
  dprintfToBuf(second, D_NOHEADER,
               "Quarrymill daemons cannot run on %s with this communication directory access problem.\n",
               host.chars());
  dprintfToBuf(third, D_NOHEADER, "The \"COMM\" keyword in the configuration file must be changed on %s\n",
               host.chars());
  // Logged before the mail is attempted, so the reason is on record even if no mail arrives.
  for (const string* line : {&problem, &second, &third}) dprintfx(D_ALWAYS, 0, "%s", line->chars());
  string body = problem + "\n" + second + "\n" + third;
  dprintfx(D_ALWAYS, 0, "Reporting communication directory access problem to administrators.\n");
  mail_to_admin(subject.chars(), body.chars(), 0);
  // A failed check does not return to the caller: the process ends here. Callers must therefore
  // not hold a lock that exit handling needs, which is why check_comm_directory is called before
  // shutting_down_lock is taken.
  exit(1);
  return directory;
}

// --- The administrator's start-up script ----------------------------------------------------------

void Master::run_qmillrc() {
  string path = MarbekHome + "/.qmrc";
  // The script is optional, so its absence is passed over without a message; a script that exists
  // but is refused is logged below.
  if (access(path.chars(), F_OK) != 0) return;
  long product_uid = user_id(MarbekUidName.chars());
  // An unknown product user becomes uid_t -1, a value that chown reserves for "leave unchanged",
  // so in effect only root is then accepted as owner.
  string why = qmillrc_refusal(path.chars(), product_uid < 0 ? static_cast<uid_t>(-1) : static_cast<uid_t>(product_uid),
                               MarbekUidName.chars());
  if (why.length() > 0) {
    dprintfx(D_ALWAYS, 0, "%s is not run: %s.\n", path.chars(), why.chars());
    return;
  }
  // Run as the shell's script, never through a command line.
  Process script;
  const int descriptors[3] = {0, 1, 2};
  // The path is a single argument to sh, so blanks or special characters in it are not
  // interpreted, and the script needs read but not execute permission.
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>(path.chars()), nullptr};
  if (script.spawnv(nullptr, 3, descriptors, "/bin/sh", argv) < 0) {
    dprintfx(D_ALWAYS, 0, "%s cannot be run: %s\n", path.chars(), strerror(errno));
    return;
  }
  // Waits for the script before init_params returns. As that happens under the configuration write
  // lock, a slow script delays whoever is waiting for the configuration.
  script.wait(-1);
}

// --- Reconfiguration ----------------------------------------------------------------------------------

void Master::reconfigCmd() {
  // The order matters: an active alternate gives up its role under the old settings, then the
  // configuration is read, and only then does moveDaemons compare the daemon table with what the
  // new settings want.
  ++reconfig_count_;
  // An active alternate steps back before the configuration is read again.
  if ((role_flags_ & kAlternateRole) && cm_state_ == CM_ACTIVE) exit_CM_state(0);
  savelog_ = 1;
  reread_configuration();
  moveDaemons();
  // The state is tested again at the end because the step back above may have changed it; a master
  // that is not active gets interval 0.
  schedd_host_timer_.update_interval(cm_state_ == CM_ACTIVE ? ScheddHostTimer::kFirstInterval : 0);
}
