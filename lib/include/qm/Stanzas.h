// The stanza classes of the administration file, one per QM_Type: adapter (0), class (2),
// feature (4), group (5), machine (6), pool (8), user (9) and the user substanza of a class (143).
//
// A stanza holds the values of its section, completed from the "default" section of its type
// and, for machines, from the machine keywords of the keyword file; each class's init_default()
// gives the built-in values. Limits are 32-bit signed, negative meaning none (-1 by default);
// class resource limits are 64-bit hard and soft values, -1 meaning none.
// Objects are made only by the configuration reader (and add_stanza) and never change after the
// configuration that holds them is published; QmConfig::find_stanza and its kin hand them out
// with a reference (qm/Config.h).
#ifndef QM_STANZAS_H
#define QM_STANZAS_H

#include <map>
#include <string>
#include <vector>

#include "qm/Config.h"
#include "qm/Runpolicy.h"

// --- User, group and class-user limits -------------------------------------------------------

class QmClassUserStanza : public QmConfig {
 public:
  QmClassUserStanza();
  void init_default() override;
  using QmConfig::type_name;
  const char* type_name() const override { return "QmClassUserStanza"; }

  int max_steps_running() const { return max_steps_running_; }  // maxjobs
  int max_steps_queued() const { return max_steps_queued_; }    // maxqueued
  int max_steps_idle() const { return max_steps_idle_; }        // maxidle
  int max_total_tasks() const { return max_total_tasks_; }

 private:
  friend class QmConfigBuilder;
  int max_steps_running_ = -1;
  int max_steps_queued_ = -1;
  int max_steps_idle_ = -1;
  int max_total_tasks_ = -1;
};

// The keys users and groups share.
class QmPrincipalStanza : public QmConfig {
 public:
  void init_default() override;

  const Vector<string>& default_class() const { return default_class_; }
  const string& default_group() const { return default_group_; }
  int max_steps_running() const { return max_steps_running_; }  // maxjobs
  int max_steps_queued() const { return max_steps_queued_; }    // maxqueued
  int max_steps_idle() const { return max_steps_idle_; }        // maxidle
  int max_total_tasks() const { return max_total_tasks_; }
  int max_reservations() const { return max_reservations_; }
  int max_reservation_duration() const { return max_reservation_duration_; }
  int fair_shares() const { return fair_shares_; }
  int priority() const { return priority_; }
  const Vector<string>& admin() const { return admin_; }

 protected:
  QmPrincipalStanza();
  friend class QmConfigBuilder;
  Vector<string> default_class_;
  string default_group_;
  int max_steps_running_ = -1;
  int max_steps_queued_ = -1;
  int max_steps_idle_ = -1;
  int max_total_tasks_ = -1;
  int max_reservations_ = -1;
  int max_reservation_duration_ = -1;
  int fair_shares_ = 0;
  int priority_ = 0;
  Vector<string> admin_;
};

class QmUserStanza : public QmPrincipalStanza {
 public:
  QmUserStanza();
  void init_default() override;
  using QmConfig::type_name;
  const char* type_name() const override { return "QmUserStanza"; }

  // The account numbers the user's jobs may name (key account), for the account validation of a
  // submission.
  const Vector<string>& account() const { return account_; }

 private:
  friend class QmConfigBuilder;
  Vector<string> account_;
};

class QmGroupStanza : public QmPrincipalStanza {
 public:
  QmGroupStanza();
  void init_default() override;
  using QmConfig::type_name;
  const char* type_name() const override { return "QmGroupStanza"; }

  const Vector<string>& include_users() const { return include_users_; }
  const Vector<string>& exclude_users() const { return exclude_users_; }

 private:
  friend class QmConfigBuilder;
  Vector<string> include_users_;
  Vector<string> exclude_users_;
};

// --- Classes ----------------------------------------------------------------------------------

struct QmStanzaLimit {
  long long hard = -1;
  long long soft = -1;
};

class QmClassStanza : public QmConfig {
 public:
  QmClassStanza();
  ~QmClassStanza() override;
  void init_default() override;
  using QmConfig::type_name;
  const char* type_name() const override { return "QmClassStanza"; }

  int priority() const { return priority_; }
  int max_jobs() const { return max_jobs_; }  // the class's maximum of running steps
  int max_total_tasks() const { return max_total_tasks_; }
  // Seconds.
  const QmStanzaLimit& cpu_limit() const { return cpu_limit_; }
  const QmStanzaLimit& job_cpu_limit() const { return job_cpu_limit_; }
  const QmStanzaLimit& wall_clock_limit() const { return wall_clock_limit_; }
  const QmStanzaLimit& ckpt_time_limit() const { return ckpt_time_limit_; }
  // Bytes.
  const QmStanzaLimit& core_limit() const { return core_limit_; }
  const QmStanzaLimit& data_limit() const { return data_limit_; }
  const QmStanzaLimit& file_limit() const { return file_limit_; }
  const QmStanzaLimit& stack_limit() const { return stack_limit_; }
  const QmStanzaLimit& rss_limit() const { return rss_limit_; }
  const string& ckpt_dir() const { return ckpt_dir_; }
  const Vector<string>& include_users() const { return include_users_; }
  const Vector<string>& exclude_users() const { return exclude_users_; }
  const Vector<string>& include_groups() const { return include_groups_; }
  const Vector<string>& exclude_groups() const { return exclude_groups_; }
  const Vector<string>& admin() const { return admin_; }
  // The boolean the central manager mirrors as CLASS_STANZA_FLAG: steps of the class need a
  // machine of their own for their master task.
  int master_node_requirement() const { return master_node_requirement_; }

  // The user substanzas, the "default" one always among them; held by the class stanza.
  QmClassUserStanza* substanza(const char* user) const;

 private:
  friend class QmConfigBuilder;
  int priority_ = 0;
  int max_jobs_ = -1;
  int max_total_tasks_ = -1;
  QmStanzaLimit cpu_limit_, job_cpu_limit_, wall_clock_limit_, ckpt_time_limit_;
  QmStanzaLimit core_limit_, data_limit_, file_limit_, stack_limit_, rss_limit_;
  string ckpt_dir_;
  Vector<string> include_users_, exclude_users_, include_groups_, exclude_groups_, admin_;
  int master_node_requirement_ = 0;
  std::map<std::string, QmClassUserStanza*> substanzas_;  // each referenced
};

// Whether the class admits the user (or the group): nonzero unless the class names include users
// (groups) and the name is not among them, or names it among its exclude users (groups).
// config is the class stanza when the caller has it; null looks up the class by name, falling
// back to the "default" class stanza (a class without a stanza of its own); a class no stanza
// describes at all admits everyone.
int parse_user_in_class(const char* user, const char* class_name, QmConfig* config);
int parse_group_in_class(const char* group, const char* class_name, QmConfig* config);

// --- Features, pools, adapters ----------------------------------------------------------------

class QmFeatureStanza : public QmConfig {
 public:
  QmFeatureStanza();
  using QmConfig::type_name;
  const char* type_name() const override { return "QmFeatureStanza"; }
};

// A pool's name is its number in decimal.
class QmPoolStanza : public QmConfig {
 public:
  QmPoolStanza();
  using QmConfig::type_name;
  const char* type_name() const override { return "QmPoolStanza"; }
  int pool() const { return name().toint(); }
};

class QmAdapterStanza : public QmConfig {
 public:
  QmAdapterStanza();
  void init_default() override;
  using QmConfig::type_name;
  const char* type_name() const override { return "QmAdapterStanza"; }

  const string& adapter_name() const { return adapter_name_; }
  const string& network_type() const { return network_type_; }
  const string& interface_address() const { return interface_address_; }
  const string& interface_name() const { return interface_name_; }
  const string& multilink_address() const { return multilink_address_; }
  const string& multilink_list() const { return multilink_list_; }
  const string& logical_id() const { return logical_id_; }
  const string& adapter_type() const { return adapter_type_; }
  const string& css_type() const { return css_type_; }
  const string& device_driver_name() const { return device_driver_name_; }
  const string& network_id() const { return network_id_; }
  const string& port_number() const { return port_number_; }

 private:
  friend class QmConfigBuilder;
  string adapter_name_, network_type_, interface_address_, interface_name_, multilink_address_,
      multilink_list_, logical_id_, adapter_type_, css_type_, device_driver_name_, network_id_,
      port_number_;
};

// --- Machines ---------------------------------------------------------------------------------

// The daemons whose log settings come in a family of keywords (<D>_LOG, MAX_<D>_LOG, <D>_DEBUG,
// TRUNC_<D>_LOG_ON_OPEN, <D>_COREDIR) and whose program paths are machine keywords.
enum QmDaemon : int {
  QM_NEGOTIATOR = 0,
  QM_STARTD = 1,
  QM_STARTER = 2,
  QM_MASTER = 3,
  QM_KBDD = 4,
  QM_SCHEDD = 5,
  QM_DAEMON_COUNT = 6,
};

struct QmDaemonSettings {
  string program;        // MASTER, NEGOTIATOR … ($(RELEASEDIR)/bin/Qmill_<name>)
  string log;            // <D>_LOG
  long long max_log = 0; // MAX_<D>_LOG, bytes
  string debug;          // <D>_DEBUG, flag names
  int trunc_on_open = 0; // TRUNC_<D>_LOG_ON_OPEN
  string coredir;        // <D>_COREDIR, where the daemon dumps core
};

struct QmResourceSetting {
  string name;
  long long amount = -1;  // -1 with all set
  int all = 0;            // "ALL": whatever the machine has
};

class QmMachineStanza : public QmConfig {
 public:
  // Roles of central_manager.
  static constexpr int NOT_CENTRAL_MANAGER = 0;
  static constexpr int CENTRAL_MANAGER = 1;
  static constexpr int ALTERNATE_CENTRAL_MANAGER = 2;

  QmMachineStanza();
  ~QmMachineStanza() override;
  void init_default() override;
  using QmConfig::type_name;
  const char* type_name() const override { return "QmMachineStanza"; }

  // Paths and directories.
  const string& releasedir() const { return releasedir_; }
  const string& bin() const { return bin_; }
  const string& comm() const { return comm_; }
  const string& log() const { return log_; }
  const string& spool() const { return spool_; }
  const string& execute() const { return execute_; }
  const string& history() const { return history_; }
  const string& reservation_history() const { return reservation_history_; }  // RESERVATION_HISTORY
  const string& job_prolog() const { return job_prolog_; }
  const string& job_epilog() const { return job_epilog_; }
  const QmDaemonSettings& daemon(QmDaemon which) const { return daemons_[which]; }
  int schedd_runs_here() const { return schedd_runs_here_; }
  int startd_runs_here() const { return startd_runs_here_; }
  int kbdd_runs_here() const { return kbdd_runs_here_; }
  int restarts_per_hour() const { return restarts_per_hour_; }
  int start_daemons() const { return start_daemons_; }  // START_DAEMONS
  const string& nqs_dir() const { return nqs_dir_; }    // NQS_DIR
  const string& pvm_root() const { return pvm_root_; }  // PVM_ROOT
  // ACTIVITY_DEVICE_1 and ACTIVITY_DEVICE_2 (which 0 or 1): devices under /dev whose access counts
  // as user activity; empty for none.
  const string& activity_device(int which) const { return activity_devices_[which != 0 ? 1 : 0]; }
  const string& cpu_affinity() const { return cpu_affinity_; }  // CPU_AFFINITY
  const string& custom_metric_command() const { return custom_metric_command_; }  // CUSTOM_METRIC_COMMAND
  int hold_early_polls() const { return hold_early_polls_; }  // HOLD_EARLY_POLLS
  const string& x_authority() const { return x_authority_; }  // X_AUTHORITY
  int polling_frequency() const { return polling_frequency_; }
  int polls_per_update() const { return polls_per_update_; }
  int ckpt_interval_min() const { return ckpt_interval_min_; }  // CKPT_INTERVAL_MIN
  int ckpt_interval_max() const { return ckpt_interval_max_; }  // CKPT_INTERVAL_MAX

  // The machine's section keys.
  int central_manager() const { return central_manager_; }
  int schedd_host() const { return schedd_host_; }  // its schedd is public
  int schedd_fenced() const { return schedd_fenced_; }
  int submit_only() const { return submit_only_; }
  const string& machine_mode() const { return machine_mode_; }
  const Vector<string>& feature() const { return feature_; }
  const Vector<int>& pool_list() const { return pool_list_; }
  double speed() const { return speed_; }
  int master_node_exclusive() const { return master_node_exclusive_; }
  int reservation_permitted() const { return reservation_permitted_; }
  // The limit on the steps whose schedd the machine is (max_jobs_scheduled); negative: none.
  int max_jobs_scheduled() const { return max_jobs_scheduled_; }
  int resource_count() const { return static_cast<int>(resources_.size()); }
  const QmResourceSetting& resource(int i) const { return resources_[i]; }
  // max_starters (the sum of the class initiators when not set), prestarted_starters, the
  // classes with their initiators, and the five expressions.
  const QmRunpolicy& runpolicy() const { return *runpolicy_; }

 private:
  friend class QmConfigBuilder;
  // Copies every setting of another machine stanza (the run policy as a new copy).
  void copy_settings(const QmMachineStanza& from);

  string releasedir_, bin_, comm_, log_, spool_, execute_, history_, job_prolog_, job_epilog_;
  string reservation_history_;
  QmDaemonSettings daemons_[QM_DAEMON_COUNT];
  int schedd_runs_here_ = 1, startd_runs_here_ = 1, kbdd_runs_here_ = 0;
  int restarts_per_hour_ = 12, polling_frequency_ = 5, polls_per_update_ = 24;
  int ckpt_interval_min_ = 900, ckpt_interval_max_ = 7200;
  int start_daemons_ = 1;
  string nqs_dir_, pvm_root_;
  string activity_devices_[2];
  string cpu_affinity_;
  string custom_metric_command_;
  string x_authority_;
  int hold_early_polls_ = 0;
  int central_manager_ = NOT_CENTRAL_MANAGER;
  int schedd_host_ = 0, schedd_fenced_ = 0, submit_only_ = 0;
  string machine_mode_;
  Vector<string> feature_;
  Vector<int> pool_list_;
  double speed_ = 1.0;
  int master_node_exclusive_ = 0, reservation_permitted_ = 0, max_jobs_scheduled_ = -1;
  std::vector<QmResourceSetting> resources_;
  QmRunpolicy* runpolicy_;  // owned
  int max_starters_set_ = 0;
};

#endif
