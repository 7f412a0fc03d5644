// QmCluster: the cluster keywords of the configuration in force, as typed values
// (QmConfig::this_cluster), with the START_CLASS and PREEMPT_CLASS rules of each class.
//
// Made by the configuration reader; read under a read hold of SemaphoreConfig. The only values
// that change after publication are the MACHPRIO and SYSPRIO expressions, which the central
// manager supplies when the configuration has none (set_machprio, set_sysprio), holding the
// configuration lock for writing as its configuration pass does, and the consumable resources
// (resource_list), which the central manager fills and charges under its own locks.
#ifndef QM_CLUSTER_H
#define QM_CLUSTER_H

#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <string>

#include <vector>

#include "qm/Config.h"
#include "qm/Resource.h"
#include "qm/Stanzas.h"

class Expr;
class Machine;
class Node;
class Task;
class Step;
class QmMCluster;

// The scheduler type (SCHEDULER_TYPE): any value but 0, 1 and 2 is the default scheduler.
enum Sched_Type : int { GANG = 0, BACKFILL = 1, API = 2, QM_DEFAULT = 3 };
// "GANG", "BACKFILL", "API" or "QM_DEFAULT".
const char* enum_to_string(Sched_Type type);

// A PREEMPT_CLASS rule (all:small enough:medium): three parallel vectors, one entry per named
// class in the rule's order. Types: 0 all, 1 enough; the second code is 0.
struct QmPreemptclass {
  QmPreemptclass() : class_names(0, 5), types(0, 5), values(0, 5) {}
  Vector<string> class_names;
  Vector<int> types;
  Vector<int> values;
};

// A START_CLASS rule (small<2 allclasses<4): the named classes and their limits.
struct QmStartclass {
  QmStartclass() : class_names(0, 5), limits(0, 5) {}
  Vector<string> class_names;
  Vector<int> limits;
};

class QmCluster : public QmConfig {
 public:
  // Codes of the preemption support type (PREEMPTION_SUPPORT: NONE, FULL, NO_ADAPTER or a number).
  static constexpr int PREEMPT_NONE = 0;
  static constexpr int PREEMPT_FULL = 1;
  static constexpr int PREEMPT_NO_ADAPTER = 3;  // adapters are left out of preemption

  QmCluster();
  ~QmCluster() override;
  int sub_type() override { return 65; }
  void init_default() override;
  using QmConfig::type_name;
  const char* type_name() const override { return "QmCluster"; }

  // The cluster travels to the programs that ask for it with these items: the central-manager,
  // administrator, machine and public-schedd lists, the negotiator interval, the scheduler type
  // (17038), the preemption support type (17080), the scheduling resource list (17100), the
  // floating resources with their totals and amounts in use (17101, a list of QmResource) and
  // SYSPRIO_THRESHOLD_TO_IGNORE_STEP (17102). A decoded cluster holds only those.
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  int decode(QM_Specification code, QmStream& stream) override;
  using QmConfig::fetch;

  // CENTRAL_MANAGER_LIST, the first being the primary; without the keyword the machine sections
  // with central_manager = true, then those with alternate, in file order.
  const Vector<string>& central_manager_list() const { return central_manager_list_; }
  const Vector<string>& admin_list() const { return admin_list_; }  // QMILL_ADMIN
  // The machine sections in file order, and those whose schedd is public (schedd_host).
  const Vector<string>& machine_list() const { return machine_list_; }
  const Vector<string>& schedd_host_list() const { return schedd_host_list_; }

  int negotiator_stream_port() const { return negotiator_stream_port_; }
  int collector_stream_port() const { return collector_stream_port_; }
  int startd_stream_port() const { return startd_stream_port_; }
  int startd_dgram_port() const { return startd_dgram_port_; }
  int master_stream_port() const { return master_stream_port_; }
  int master_dgram_port() const { return master_dgram_port_; }
  int schedd_stream_port() const { return schedd_stream_port_; }

  int publish_obituaries() const { return publish_obituaries_; }
  int obituary_log_length() const { return obituary_log_length_; }
  int central_manager_heartbeat_interval() const { return cm_heartbeat_interval_; }
  int central_manager_timeout() const { return cm_timeout_; }
  int machine_authenticate() const { return machine_authenticate_; }
  Sched_Type scheduler_type() const { return scheduler_type_; }
  int preemption_support() const { return preemption_support_; }
  // PREEMPTABLE_RESOURCES: the consumable resources that a preempted step gives back (none by
  // default); names compare exactly.
  const Vector<string>& preemptable_resources() const { return preemptable_resources_; }
  bool is_preemptable_resource(const string& name) const {
    for (int i = 0; i < preemptable_resources_.size(); ++i) {
      if (preemptable_resources_[i] == name) return true;
    }
    return false;
  }

  int negotiator_interval() const { return negotiator_interval_; }
  int negotiator_cycle_delay() const { return negotiator_cycle_delay_; }
  int negotiator_rescan_queue() const { return negotiator_rescan_queue_; }
  int negotiator_parallel_hold() const { return negotiator_parallel_hold_; }
  int negotiator_remove_completed() const { return negotiator_remove_completed_; }
  int negotiator_reject_defer() const { return negotiator_reject_defer_; }
  double negotiator_loadavg_increment() const { return negotiator_loadavg_increment_; }
  int negotiator_recalculate_sysprio_interval() const { return negotiator_recalculate_sysprio_interval_; }
  // NEGOTIATOR_CYCLE_TIME_LIMIT (seconds; 0 or less: none), SYSPRIO_THRESHOLD_TO_IGNORE_STEP (the
  // lowest SYSPRIO the backfill pass looks at) and RESERVATION_CAN_BE_EXCEEDED (whether a step
  // bound to a reservation may run past its end).
  int negotiator_cycle_time_limit() const { return negotiator_cycle_time_limit_; }
  int sysprio_threshold_to_ignore_step() const { return sysprio_threshold_to_ignore_step_; }
  // The gang scheduler's settings: GANG_MATRIX_NODE_SUBSET_SIZE (machines a disjoint set should
  // hold), GANG_MATRIX_BROADCAST_CYCLE (seconds), GANG_MATRIX_REORG_CYCLE (passes between
  // reorganisations of the sets) and GANG_MATRIX_TIME_SLICE (the gang matrix value: the seconds of
  // one time slice, with which every gang matrix is made).
  int gang_matrix_node_subset_size() const { return gang_matrix_node_subset_size_; }
  int gang_matrix_broadcast_cycle() const { return gang_matrix_broadcast_cycle_; }
  int gang_matrix_reorg_cycle() const { return gang_matrix_reorg_cycle_; }
  int gang_matrix_time_slice() const { return gang_matrix_time_slice_; }
  int reservation_can_be_exceeded() const { return reservation_can_be_exceeded_; }
  // MAX_RESERVATIONS (reservations of the cluster; negative: no limit), RESERVATION_MIN_ADVANCE_TIME
  // (minutes a reservation must be asked for ahead of its start) and RESERVATION_SETUP_TIME
  // (seconds before the start at which the machines are set up).
  int max_reservations() const { return max_reservations_; }
  int reservation_min_advance_time() const { return reservation_min_advance_time_; }
  int reservation_setup_time() const { return reservation_setup_time_; }
  // RESERVATION_REMOVAL_DELAY: seconds an ended or cancelled reservation is kept before the
  // central manager removes it.
  int reservation_removal_delay() const { return reservation_removal_delay_; }
  // RESERVATION_PREEMPTION (nonzero: a reservation's set-up preempts the unbound steps on its
  // machines) and RESERVATION_PREEMPTION_METHOD (0 suspend, 1 vacate, 2 remove, 3 system hold,
  // 4 user hold; default vacate).
  int reservation_preemption() const { return reservation_preemption_; }
  int reservation_preemption_method() const { return reservation_preemption_method_; }
  // The switch fabrics (64-bit fabric numbers) a placement may use: none in this edition, whose
  // adapters model no fabrics; tests fill the list.
  const Vector<unsigned long long>& switch_fabrics() const { return switch_fabrics_; }
  Vector<unsigned long long>& switch_fabrics() { return switch_fabrics_; }
  int machine_update_interval() const { return machine_update_interval_; }
  int job_acct_q_policy() const { return job_acct_q_policy_; }
  int job_limit_policy() const { return job_limit_policy_; }

  // MACHPRIO and SYSPRIO, null when not configured. The setters take the expression over
  // (freeing one held before).
  const Expr* machprio() const { return machprio_.get(); }
  const Expr* sysprio() const { return sysprio_.get(); }
  void set_machprio(Expr* expression);
  void set_sysprio(Expr* expression);

  const string& reservation_priority() const { return reservation_priority_; }
  // VM_IMAGE_ALGORITHM: "free_paging_space_plus_free_real_memory" sets free swap, free real
  // memory and (when the step asks) free large pages against a step's image size; any other text
  // the swap space alone.
  const string& vm_image_algorithm() const { return vm_image_algorithm_; }
  int rqv_enabled() const { return rqv_enabled_; }
  // SWITCH_TABLE_ERROR_DRAIN: a start daemon drains itself after a switch table could not be
  // unloaded. SWITCH_TABLE_ERROR_RECOVERY: that drain marks the daemon only while adapters are
  // known to be bad, and the daemon resumes itself once they have recovered.
  int switch_table_error_drain() const { return switch_table_error_drain_; }
  int switch_table_error_recovery() const { return switch_table_error_recovery_; }
  int orbis_enabled() const { return orbis_enabled_; }
  // The torus machine is supported (ORBIS_ENABLED).
  int obSupported() const { return orbis_enabled_; }
  // The torus machine is active: its control-system library is loaded (set by
  // ObManager::initializeOb, cleared when the machine cannot be read). Never read from a file;
  // any thread may read or set it.
  bool obActive() const { return ob_active_.load(); }
  void setObActive(bool active) { ob_active_.store(active); }
  // ORBIS_BRIDGE_LIBRARY: the control-system library's absolute path; empty when unset.
  const string& orbis_bridge_library() const { return orbis_bridge_library_; }
  // ORBIS_MACHINE_ID: the machine's id as configured; empty when unset.
  const string& orbis_machine_id() const { return orbis_machine_id_; }
  // ORBIS_BOOT_IMAGES: the four default boot images, or none when unset.
  const Vector<string>& orbis_boot_images() const { return orbis_boot_images_; }
  // ORBIS_REUSE_PARTITIONS: booted idle partitions of this scheduler stay booted for reuse.
  int orbis_reuse_partitions() const { return orbis_reuse_partitions_; }
  // ORBIS_MIN_PARTITION_SIZE: the smallest partition in c-nodes (0 or more).
  int orbis_min_partition_size() const { return orbis_min_partition_size_; }
  // HIVECORE_LIB_DIR: the directory of the cluster-technology layer's client libraries
  // (qm/Hivecore.h).
  const string& hivecore_lib_dir() const { return hivecore_lib_dir_; }
  const string& security_mechanism() const { return security_mechanism_; }
  int dce_enablement() const { return dce_enablement_; }
  // DCE_ADMIN_GROUP and SEC_ADMIN_GROUP (HCSEC): the administrator groups, empty when unset.
  const string& dce_admin_group() const { return dce_admin_group_; }
  const string& sec_admin_group() const { return sec_admin_group_; }
  // ACCT as flag bits: 0x1 job accounting (A_ON), 0x2 usage (A_DETAIL), 0x8 reservations (A_RES).
  int acct_flags() const { return acct_flags_; }
  const string& munge_socket() const { return munge_socket_; }
  int connect_timeout() const { return connect_timeout_; }
  int io_timeout() const { return io_timeout_; }
  // MAIL: a program and its arguments (never run through a shell), or "file:<dir>".
  const string& mail() const { return mail_; }
  int print_btree_info() const { return print_btree_info_; }
  // The master's file-system monitor: FS_MONITOR_INTERVAL in minutes (below 1: no monitoring),
  // and the marks (low, high) of FS_SIZE_NOTIFY, FS_SIZE_SUSPEND, FS_SIZE_TERMINATE (bytes) and
  // FS_INODE_NOTIFY, FS_INODE_SUSPEND, FS_INODE_TERMINATE (inodes) by FsMark.
  enum FsMark { FS_SIZE_NOTIFY = 0, FS_SIZE_SUSPEND, FS_SIZE_TERMINATE, FS_INODE_NOTIFY, FS_INODE_SUSPEND,
                FS_INODE_TERMINATE, FS_MARK_COUNT };
  int fs_monitor_interval() const { return fs_monitor_interval_; }
  long long fs_low(int mark) const { return fs_marks_[mark][0]; }
  long long fs_high(int mark) const { return fs_marks_[mark][1]; }
  // SAVELOGS (the first value of the frame's save-logs switch) and SAVELOG_DIR.
  int savelogs() const { return savelogs_; }
  const string& savelog_dir() const { return savelog_dir_; }
  // GLOBAL_HISTORY: the directory of the accounting merge's global history files (empty: none).
  const string& global_history() const { return global_history_; }
  int print_btree_info_cm() const { return print_btree_info_cm_; }

  // The class's PREEMPT_CLASS.<class> rule, or null; owned by the cluster.
  const QmPreemptclass* getPreemptclass(const string& class_name) const;
  // The class's START_CLASS.<class> rule, or null; owned by the cluster. The central manager
  // and the start daemon read the same rules.
  const QmStartclass* getCMStartclass(const string& class_name) const;
  const QmStartclass* getStartclass(const string& class_name) const;
  // The multicluster this cluster belongs to (its "[cluster]" sections, qm/MCluster.h): the local
  // cluster's record with a reference for the caller (rel_ref gives it back), or null when the
  // administration file names no cluster.
  QmMCluster* getMCluster() const;
  // Whether the cluster belongs to a multicluster (getMCluster would answer a record).
  int in_multicluster() const { return mcluster_ != nullptr; }
  // CLUSTER_METRIC: the installation exit that chooses a job's cluster among candidates (an
  // absolute path, then fixed words; empty when not configured).
  const string& cluster_metric() const { return cluster_metric_; }
  // CLUSTER_KEY_DIR: the directory of the cluster authentication keys.
  const string& cluster_key_dir() const { return cluster_key_dir_; }

  // SCHEDULE_BY_RESOURCES: the consumable resources the scheduler considers (none by default).
  const Vector<string>& schedule_by_resources() const { return schedule_by_resources_; }
  // Whether the list names the resource (exactly, strcmpx).
  bool schedules_by(const char* resource) const;
  // FLOATING_RESOURCES: the cluster's resources and their totals as configured ("Name(amount)
  // ...", "ALL" refused).
  const std::vector<QmResourceSetting>& floating_resource_settings() const { return floating_resources_; }
  // Makes the resource list the configured floating resources, taking over the resources of the
  // same names from the previous cluster (with what is in use), as a machine's list is set up
  // again (QmResourceList::configure). Set by the model library, which builds resources; the
  // configuration reader calls it for each new cluster it installs. Null: the list stays empty.
  static void (*configure_resources)(QmCluster& next, QmCluster* previous);
  // Routes the resource list as item 17101's value (a list of QmResource, which share the
  // resources): encoding writes it, decoding makes the list the decoded resources. 1, or 0 when
  // the stream failed. Set by the model library as configure_resources is; without it a cluster
  // travels without its resources.
  static int (*route_resources)(QmCluster& cluster, QmStream& stream);

  // The cluster's consumable (floating) resources, in order; no reference for the caller.
  QmResource* getFirstResource(UiListCursor& cursor) { return resources_.first(cursor); }
  QmResource* getNextResource(UiListCursor& cursor) { return resources_.next(cursor); }
  QmResourceList& resource_list() { return resources_; }

  // --- Consumable resources of a node (bodies in qmapi/model: they read nodes and machines) ------
  // The time frames of a resolution: now (total minus what is in use), as configured (the total
  // alone), or a future start (taken as now in this edition).
  enum _resolve_when { NOW = 0, IDEAL = 1, FUTURE = 2 };
  // Before a placement that looks ahead: each of the cluster's resources notes its real amount in
  // use at its current index as its future use (QmResource::future_used), which the future
  // resolutions start from, and nothing counts as given back by a step (QmResource::given_back).
  // (The cluster's initResolveResources stays the context's: the configuration library, which
  // holds this record, does not reach the resources' model code.)
  void initFuture();
  // Every requirement of the node and of its tasks becomes unresolved. The resource type is
  // unused (one kind of resource in this edition).
  void initializeResourceReqState(Node* node, int type);
  // Whether the node or one of its tasks asks for a consumable resource. A node that asks for none
  // is left as it is by initializeResourceReqState and resolves to "all available" (2147483647).
  static bool asksForResources(Node* node);
  // Resolves the node's requirements for one instance against a context's resources: the
  // cluster's when where is null, else the machine's (a context that is no machine has none). A
  // node-level request counts once per instance, a task's request once per task of the node
  // (Node::initiatorCount(0)); requests of one name add up. Each requirement whose resource the
  // context holds and that was not resolved before becomes satisfied or not satisfied; one whose
  // resource no context holds is not scheduled by and stays unresolved. Against the cluster the
  // answer is 0 when every requirement is satisfied, else -1 (the machine's may still satisfy
  // them); against a machine 0 unless a requirement is not satisfied, then -1.
  int resolveResources(Node* node, int when, Context* where, int mpl, int type);
  // The resolution of every multiprogramming level at once: one level in this edition, so
  // resolveResources(node, when, where, 0, 0).
  int resolveResourcesAllMpls(Node* node, int when, Context* where);
  // How many of the node's tasks the context's resources allow (the cluster's when where is null,
  // else the machine's): per resource the node's requests ask for, the instances its total holds
  // (IDEAL, regardless of use; any other frame counts what is free now) times the tasks per
  // instance, the smallest over the resources; 2147483647 when no resource limits. Requirement
  // states are not changed.
  int resolveHowManyResources(Node* node, int when, Context* where, int mpl, int type);
  // The same once the running step has ended: its holdings on the context's resources count as
  // given back (once per step until the tally is emptied), then how many more tasks of the node
  // the context's free resources allow now.
  int resolveHowManyResources(Node* node, Step* running, Context* where, int mpl, int type);
  // Whether one instance of the node fits once the running step has ended: its holdings on the
  // context's resources are added to the given-back tally (which adds up over calls until the
  // holder's initResolveResources or initFuture empties it): 0 it fits, -1 it does not.
  int resolveResources(Node* node, Step* running, Context* where, int mpl, int type);
  // The count of every multiprogramming level at once: one level in this edition, so
  // resolveHowManyResources(node, when, where, 0, 0).
  int resolveHowManyResourcesAllMpls(Node* node, int when, Context* where);
  // Whether, at a reserved step's start (FUTURE), the context's free resources cover that step's
  // node for tasks tasks (one instance of it when tasks is 0) together with one instance of node:
  // 0 they do, -1 they do not. Nothing counts as given back by the steps running then, so the
  // answer errs on the side of too little. Requirement states are not changed.
  int resolveResources(Node* node, Node* reserved, int tasks, int when, Context* where, int type);
  // The same for every multiprogramming level at once: one level in this edition.
  int resolveResourcesAllMpls(Node* node, Node* reserved, int tasks, int when, Context* where) {
    return resolveResources(node, reserved, tasks, when, where, 0);
  }
  // Whether every requirement of the node on a cluster (floating) resource is satisfied after the
  // cluster's resolution: 0 when it is, or the node asks for none; 1 otherwise.
  int floatingResourceReqSatisfied(Node* node);
  // Whether no requirement of the node is refused after the resolutions made: 0, else -1. One
  // multiprogramming level of consumable resources in this edition; the type is unused.
  int machineResourceReqSatisfied(Node* node, int mpl, int type);
  // Takes back a resolution against the context: the requirements whose resource it holds
  // become unresolved again.
  void undoResolveResources(Node* node, Context* where, int mpl, int type);
  // Charges the node's requests for that many instances, for the step, to the machine's
  // resource of each name, else to the cluster's (QmResource::consume: from the space given on,
  // the real amount in use; released with QmResource::release(step id)). A request whose resource
  // neither holds is not charged. Answers the number of requests charged.
  int useResources(Node* node, int instances, Context* where, int space, const string& step_id);
  // Charges the task's own requests for that many tasks, for the step, to the resources of the
  // context only (the cluster's when where is null, else the machine's; a request whose resource
  // the context does not hold is not charged). Answers the number of requests charged.
  int mustUseResources(Task* task, int tasks, Context* where, int space, const string& step_id);
  // Charges the node's requests for its instances on the machine (its machine usage's count) to
  // the machine's resources, else the cluster's, for the node's step (useResources with that
  // count). 0 when the node does not use the machine or belongs to no step.
  int mustUseResources(Node* node, Machine* machine, int space);

 private:
  friend class QmConfigBuilder;

  Vector<string> central_manager_list_, admin_list_, machine_list_, schedd_host_list_;
  Vector<string> preemptable_resources_{0, 5};
  Vector<string> schedule_by_resources_{0, 5};
  std::vector<QmResourceSetting> floating_resources_;
  int negotiator_stream_port_ = 9614, collector_stream_port_ = 9612, startd_stream_port_ = 9611,
      startd_dgram_port_ = 9615, master_stream_port_ = 9616, master_dgram_port_ = 9617,
      schedd_stream_port_ = 9605;
  int publish_obituaries_ = 1, obituary_log_length_ = 20, cm_heartbeat_interval_ = 300, cm_timeout_ = 6;
  int machine_authenticate_ = 0;
  Sched_Type scheduler_type_ = QM_DEFAULT;
  int preemption_support_ = PREEMPT_NONE;
  int negotiator_interval_ = 30, negotiator_cycle_delay_ = 1, negotiator_rescan_queue_ = 3,
      negotiator_parallel_hold_ = 0, negotiator_remove_completed_ = 0, negotiator_reject_defer_ = 120;
  double negotiator_loadavg_increment_ = 0.5;
  int negotiator_recalculate_sysprio_interval_ = 0, machine_update_interval_ = 300;
  int negotiator_cycle_time_limit_ = 0, sysprio_threshold_to_ignore_step_ = INT_MIN, reservation_can_be_exceeded_ = 0;
  int gang_matrix_node_subset_size_ = 64, gang_matrix_broadcast_cycle_ = 300, gang_matrix_reorg_cycle_ = 10,
      gang_matrix_time_slice_ = 60;
  Vector<unsigned long long> switch_fabrics_{0, 5};
  int job_acct_q_policy_ = 300, job_limit_policy_ = 0;
  std::shared_ptr<const Expr> machprio_, sysprio_;
  string reservation_priority_;
  int max_reservations_ = -1, reservation_min_advance_time_ = 0, reservation_setup_time_ = 60;
  int reservation_removal_delay_ = 300;
  int reservation_preemption_ = 0, reservation_preemption_method_ = 1;
  string vm_image_algorithm_;
  int rqv_enabled_ = 0, orbis_enabled_ = 0;
  std::atomic<bool> ob_active_{false};
  string orbis_bridge_library_, orbis_machine_id_;
  Vector<string> orbis_boot_images_{0, 5};
  int orbis_reuse_partitions_ = 0, orbis_min_partition_size_ = 32;
  int switch_table_error_drain_ = 0, switch_table_error_recovery_ = 0;
  string security_mechanism_, dce_admin_group_, sec_admin_group_;
  string hivecore_lib_dir_{"/usr/sbin/hivecore/lib"};
  int dce_enablement_ = 0, acct_flags_ = 0;
  string munge_socket_;
  int connect_timeout_ = 10, io_timeout_ = 300;
  string mail_;
  int print_btree_info_ = 0, print_btree_info_cm_ = 0;
  int fs_monitor_interval_ = 0;
  long long fs_marks_[FS_MARK_COUNT][2] = {};
  int savelogs_ = 0;
  string savelog_dir_;
  string global_history_;
  string cluster_metric_;
  string cluster_key_dir_{"/var/opt/Qmill/ssl"};
  QmMCluster* mcluster_ = nullptr;  // referenced
  // Rules by class name in upper case (keywords ignore case).
  std::map<std::string, QmPreemptclass> preempt_classes_;
  std::map<std::string, QmStartclass> start_classes_;
  QmResourceList resources_;
};

#endif
