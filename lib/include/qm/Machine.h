// Machine (QmMachine): the shared object that stands for one host of the cluster.
//
// One class under two names: Machine is the name the table, the streams and the transactions use,
// QmMachine the name of the record the daemons extend (the central manager's cmMachine, the start
// daemon's StartdMachine). Its sub_type is 6; it is a configuration object (QmConfig) whose
// isCurrent() tells whether the configuration in force names the machine.
//
// What it holds:
//  - the name (canonical, set once before the machine is shared) and the last known protocol
//    version of the programs on it, which context lists consult before they send a word that old
//    peers do not read; the transaction layer sets the version from every header it receives;
//  - what the start daemon and the schedd report: architecture and operating system, memory, disk,
//    swap, paging and large-page figures, load, speed, processors, the start daemon's state text,
//    counts and time stamps, its features, pools and classes, the adapters; the schedd state and
//    the fenced flag; the names of the steps and reservations that involve the machine;
//  - what the configuration says of it (machine_config: the machine's stanza, or the "default"
//    machine stanza for a machine the configuration does not name) and what follows from it: the
//    public-schedd flag (the stanza's schedd_host), whether a start daemon is configured there,
//    whether it may be reserved, and its consumable resources (the stanza's resources);
//  - its CPU and multi-chip-module managers, its transaction counts and its outbound queues.
//
// Setters store their argument and do nothing else; subclasses replace the virtual ones to mark
// what changed. The machine table (qm/MachineTable.h) holds a reference on every machine it knows;
// get_machine and find_machine hand out machines with a reference for the caller.
//
// Wire form (item encoding, codes 25001-25499): the name (25162) always, then every attribute of
// the record, each only when the stream wants it. Under the route flag 0x43000078 (a start daemon's
// adapter report to the central manager) only the name and the adapter list (25003) travel. A
// decoded adapter list updates the machine's adapters of the same names in place and appends the
// others. A decoded name never renames a machine that has one. A machine whose resource-set
// support is not none also carries its CPU manager (25155: the support type, then the available
// CPU set as a bit array) and its MCM manager (25156: a count, then per module its id and CPU set,
// ids 0 … n − 1 in list order); a report of more than 1,024 modules, of a set above 65,536 CPUs,
// of a support type outside 0 … 3 or of ids out of order is refused whole. The start daemon of this
// edition keeps support none, so it never sends them.
//
// Locks: the protocol lock ("protocol lock") guards the last known version (read for
// getLastKnownVersion, write for the setter) and is taken with the lock traces; queues_mutex_
// guards the queue slots. Every other value is guarded by the lock of the daemon's subclass (its
// machine_lock), or is set before the machine is shared. The reference traces "+REF(MACHINE)" and
// "-REF(MACHINE)" are written (under D_ALWAYS) only when both D_REFCOUNT and D_MACHINE are on.
//
// Decoded and looked-up machines are made through the allocation hook for sub_type 6: a daemon
// that keeps its own subclass sets Machine::_allocFcn, and the plain Machine is made otherwise.
#ifndef QM_MACHINE_H
#define QM_MACHINE_H

#include <memory>
#include <mutex>
#include <vector>

#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/CpuManager.h"
#include "qm/Resource.h"
#include "qm/Runpolicy.h"
#include "qm/Semaphore.h"
#include "qm/Stanzas.h"
#include "qm/String.h"
#include "qm/TransActionCounter.h"
#include "qm/Version.h"
#include "util/SimpleVector.h"

class MachineNamePath;
class MachineQueue;
struct in_addr;
class OutboundTransAction;
class AdapterReq;
class QmAdapter;
template <class Object>
class ContextList;

class Machine : public QmConfig {
 public:
  // The daemon's maker of decoded machines, or null for the plain Machine.
  static Machine* (*_allocFcn)();
  // The route flag under which encode sends the adapters only.
  static constexpr unsigned int kAdapterReportFlag = 0x43000078;

  Machine();
  explicit Machine(const string& name);
  ~Machine() override;

  int sub_type() override { return 6; }
  using QmConfig::type_name;
  const char* type_name() const override { return "QmMachine"; }

  // The name. set_name stores it; a machine named as this host (the kernel's host name compared
  // by nameCompare) also gets its architecture and operating system from uname(2) then, so the
  // local machine that the table builds carries them.
  using ConfigContext::name;
  void set_name(const string& name);

  // 0 when the two names name the same machine: full names (with a dot) equal without regard to
  // case, or a short name (without a dot) equal to the other name's first label without regard
  // to case (two short names: equal without regard to case). Otherwise below or above 0 like a
  // case-insensitive comparison of the compared forms, so that the result also sorts. Null is
  // the empty name.
  static int nameCompare(const char* machine, const char* name);
  static int nameCompare(const string& machine, const string& name) {
    return nameCompare(machine.chars(), name.chars());
  }
  // 1 when CENTRAL_MANAGER_LIST of the configuration in force names the machine (nameCompare),
  // else 0 (also without a configuration).
  static int onCentralManagerList(const string& name);

  // The last known protocol version of the peer on this machine. Until a header says otherwise
  // the machine is taken to speak this edition's version, so that both ends of a first exchange
  // agree on the words that depend on it (a context list's fast path).
  int getLastKnownVersion();
  void setLastKnownVersion(int version);

  // Reference counting with the machine traces (see above).
  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;

  // Makes a machine the way decoding does: through _allocFcn when set.
  static Machine* allocate();

  // --- Set-up from the configuration -----------------------------------------------------------
  // Sets the name and takes the machine's values from the configuration in force: machine_config,
  // features, pools, speed, master_node_exclusive, reservation_permitted, schedd_fenced, the
  // checkpoint interval bounds, the public-schedd flag, whether a start daemon runs there and the consumable resources
  // (QmResourceList::configure: what is in use survives a new set-up); the local machine (the
  // name of this host) also gets its architecture and operating system from uname(2). Before the
  // first read of the configuration only the name and the uname values are set (machine_config()
  // stays null).
  void init(const string& name) override;
  // Makes the CPU and MCM managers through their hooks when the machine has none yet.
  void initDynamicMembers();
  // The first IPv4 address of the machine's name (one resolver call): 1, or 0 when the name does
  // not resolve to one.
  int get_host_entry(struct in_addr& address) const;
  // A machine whose type the configuration calls hybrid keeps its values (1); otherwise without
  // a default machine stanza 0, and with one the machine is set up again from its name (1).
  int reInit() override;
  int default_is_initialized() override;
  // The "default" machine stanza of the configuration in force with a reference for the caller,
  // or null before the first read.
  static QmMachineStanza* default_values();
  // The machine's stanza (the "default" one when the configuration does not name it), or null
  // before init found a configuration. No reference for the caller: the machine keeps one.
  QmMachineStanza* machine_config() const { return machine_config_.get(); }
  // Nonzero when the stanza's schedd_host says the machine's schedd is public.
  int isPublicSchedd() const { return public_schedd_; }
  int startd_configured() const { return startd_configured_; }
  int reservation_permitted() const { return reservation_permitted_; }
  void set_reservation_permitted(int value) { reservation_permitted_ = value; }

  // --- Reported values and their plain setters -------------------------------------------------
  const string& architecture() const { return architecture_; }
  const string& opsys() const { return opsys_; }
  const string& subnet() const { return subnet_; }
  const string& startd_state() const { return startd_state_; }
  const string& startd_qmversion() const { return startd_qmversion_; }
  const string& release_level() const { return level_; }
  // The devices (names under /dev, which 0 or 1) whose access counts as user activity on the
  // machine, from its stanza's ACTIVITY_DEVICE_1 and ACTIVITY_DEVICE_2; empty for none.
  const string& activityDevice(int which) const { return activity_devices_[which != 0 ? 1 : 0]; }
  virtual void set_architecture(const string& value) { architecture_ = value; }
  virtual void set_opsys(const string& value) { opsys_ = value; }
  virtual void set_subnet(const string& value) { subnet_ = value; }
  virtual void set_startd_state(const string& value) { startd_state_ = value; }
  virtual void set_startd_qmversion(const string& value) { startd_qmversion_ = value; }
  // Stores the release level of the programs on the machine.
  void level(const string& value) { level_ = value; }

  int cpus() const { return cpus_; }
  int custom_metric() const { return custom_metric_; }
  int master_node_exclusive() const { return master_node_exclusive_; }
  // The bounds of a step's periodic checkpoint interval, seconds (CKPT_INTERVAL_MIN, _MAX).
  int min_ckpt_interval() const { return min_ckpt_interval_; }
  int max_ckpt_interval() const { return max_ckpt_interval_; }
  int mach_operating_system() const { return mach_operating_system_; }
  int startd_configtime() const { return startd_configtime_; }
  int startd_microsec_time() const { return startd_microsec_time_; }
  int startd_enteredstate() const { return startd_enteredstate_; }
  int startd_running() const { return startd_running_; }
  int startd_ckptversion() const { return startd_ckptversion_; }
  int keyboard_idle() const { return keyboard_idle_; }
  // The starter slots of the machine's gang node schedule, as the central manager set them once
  // under the gang scheduler (0 until then).
  int smp_tasks() const { return smp_tasks_; }
  void set_smp_tasks(int value) { smp_tasks_ = value; }
  virtual void set_cpus(int value) { cpus_ = value; }
  virtual void set_custom_metric(int value) { custom_metric_ = value; }
  virtual void set_master_node_exclusive(int value) { master_node_exclusive_ = value; }
  virtual void set_mach_operating_system(int value) { mach_operating_system_ = value; }
  virtual void set_startd_configtime(int value) { startd_configtime_ = value; }
  virtual void set_startd_microsec_time(int value) { startd_microsec_time_ = value; }
  virtual void set_startd_enteredstate(int value) { startd_enteredstate_ = value; }
  virtual void set_startd_running(int value) { startd_running_ = value; }
  virtual void set_startd_ckptversion(int value) { startd_ckptversion_ = value; }
  virtual void set_keyboard_idle(int value) { keyboard_idle_ = value; }

  // Memory figures: real and total real memory in MB, free real memory in MB, swap in KB, free
  // disk and /tmp in KB, paging rates in pages per second.
  long long disk() const { return disk_; }
  long long free_real_memory() const { return free_real_memory_; }
  long long large_page_size() const { return large_page_size_; }
  long long large_page_count() const { return large_page_count_; }
  long long large_page_free() const { return large_page_free_; }
  long long large_page_real_memory() const { return large_page_real_memory_; }
  long long total_real_memory() const { return total_real_memory_; }
  long long pages_freed() const { return pages_freed_; }
  long long pages_paged_in() const { return pages_paged_in_; }
  long long pages_paged_out() const { return pages_paged_out_; }
  long long pages_scanned() const { return pages_scanned_; }
  long long real_memory() const { return real_memory_; }
  long long swap_space() const { return swap_space_; }
  long long tmp() const { return tmp_; }
  virtual void set_disk(long long value) { disk_ = value; }
  virtual void set_free_real_memory(long long value) { free_real_memory_ = value; }
  virtual void set_large_page_size(long long value) { large_page_size_ = value; }
  virtual void set_large_page_count(long long value) { large_page_count_ = value; }
  virtual void set_large_page_free(long long value) { large_page_free_ = value; }
  virtual void set_large_page_real_memory(long long value) { large_page_real_memory_ = value; }
  virtual void set_total_real_memory(long long value) { total_real_memory_ = value; }
  virtual void set_pages_freed(long long value) { pages_freed_ = value; }
  virtual void set_pages_paged_in(long long value) { pages_paged_in_ = value; }
  virtual void set_pages_paged_out(long long value) { pages_paged_out_ = value; }
  virtual void set_pages_scanned(long long value) { pages_scanned_ = value; }
  virtual void set_real_memory(long long value) { real_memory_ = value; }
  virtual void set_swap_space(long long value) { swap_space_ = value; }
  virtual void set_tmp(long long value) { tmp_ = value; }

  double load_average() const { return load_average_; }
  double machine_speed() const { return machine_speed_; }
  double hierarchical_level_delay() const { return hierarchical_level_delay_; }
  virtual void set_load_average(double value) { load_average_ = value; }
  virtual void set_machine_speed(double value) { machine_speed_ = value; }
  // Stores the value when it is greater than 0, otherwise 0 (also for a value that is not a
  // number).
  virtual void set_hierarchical_level_delay(double value) { hierarchical_level_delay_ = value > 0 ? value : 0; }

  // The schedd as the schedd reports it: 0 up, nonzero down; the fenced flag discards its updates.
  int schedd_state() const { return schedd_state_; }
  void set_schedd_state(int value) { schedd_state_ = value; }
  int schedd_fenced() const { return schedd_fenced_; }
  void set_schedd_fenced(int value) { schedd_fenced_ = value; }
  // The schedd's step counts as it reports them: every step it holds, the idle-like ones and the
  // running-like ones.
  int schedd_total_jobs() const { return schedd_total_jobs_; }
  int schedd_idle_jobs() const { return schedd_idle_jobs_; }
  int schedd_running_jobs() const { return schedd_running_jobs_; }
  void set_schedd_job_counts(int total, int idle, int running) {
    schedd_total_jobs_ = total;
    schedd_idle_jobs_ = idle;
    schedd_running_jobs_ = running;
  }
  // The central manager's flag word and the time of the last update (seconds); not routed.
  unsigned int machine_flags() const { return machine_flags_; }
  void set_machine_flags(unsigned int value) { machine_flags_ = value; }
  int time_stamp() const { return time_stamp_; }
  void set_time_stamp(int value) { time_stamp_ = value; }

  // The run policy the start daemon works with (its copy of the configured one), owned by the
  // machine; null until set. Setting one deletes the one held before.
  QmRunpolicy* currentRunpolicy() const { return current_runpolicy_.get(); }
  virtual void setCurrentRunpolicy(QmRunpolicy* policy) { current_runpolicy_.reset(policy); }
  // A decoded machine record's run policy (25034): its counters and classes replace the current
  // ones as a whole, the expressions stay the receiver's (its present policy's, else its
  // configuration's). A daemon whose machine keeps its own policy overrides it.
  virtual void takeReportedRunpolicy(const QmRunpolicy& policy);

  // --- Features (stanza type 4), pools (stanza type 8), step names -----------------------------
  const Vector<string>& feature_list() const { return features_; }
  const Vector<int>& pool_list() const { return pools_; }
  const Vector<string>& step_list() const { return step_names_; }
  // set_ empties the list first; every form registers each name (number) as a feature (pool)
  // stanza and copies the list's values in. A null list adds nothing.
  virtual void set_feature_list(Element* list);
  virtual void append_feature_list(Element* list);
  virtual void set_pool_list(Element* list);
  virtual void append_pool_list(Element* list);
  void set_step_list(Element* list);
  void append_step_list(Element* list);
  void append_step(const string& name) { step_names_.insert(name); }
  // When entries equal to name (exactly) are there already, answers their number and changes
  // nothing; otherwise appends name, creates its feature stanza and answers 0.
  virtual int append_feature(const string& name);
  // The same for a pool number, whose stanza is named by the number in decimal.
  virtual int append_pool(int pool);

  // --- Reservations ------------------------------------------------------------------------------
  // The ids of the reservations that involve the machine (25154).
  Vector<string>& get_reservation_list() { return reservation_list_; }
  // A new vector with those ids, which the caller owns; subclasses build it from their own
  // bookkeeping.
  virtual Vector<string>* build_reservation_list();

  // --- Adapters ------------------------------------------------------------------------------------
  // The machine's adapters in list order; the list holds a reference on each.
  ContextList<QmAdapter>& adapter_list() { return *adapters_.list; }
  int adapterCount() const;
  // Appends an adapter (the list takes a reference).
  void append_adapter(QmAdapter* adapter);
  // The adapter of that name, or null; no reference for the caller (the machine keeps it).
  QmAdapter* get_adapter(const string& name);
  // The first adapter, in list order, that serves the requirement (QmAdapter::serves), or null;
  // no reference for the caller.
  QmAdapter* get_adapter(AdapterReq& requirement);
  // The adapter whose interface name is that name, or null; no reference for the caller.
  QmAdapter* get_adapter_by_ifname(const string& name);
  // Before the adapters' service tests of one step: every adapter forgets the requirements it
  // took on (QmAdapter::clearReqs).
  void initCanService();

  // --- Resource sets --------------------------------------------------------------------------------
  // The resource-set support of a machine, numbered as a step's resource-set request
  // (StepVars::rset_kind): 0 multi-chip-module affinity, 1 consumable CPUs, 2 user defined, 3
  // none. No start daemon of this edition reports a support: every machine's is none.
  enum RSetSupportType { RSET_MCM_AFFINITY = 0, RSET_CONSUMABLE_CPUS = 1, RSET_USER_DEFINED = 2, RSET_NONE = 3 };
  // The text of a support or request type ("RSET_NONE"; "RSET_UNKNOWN" outside the enumeration).
  static const char* rsetTypeName(int type);
  // Makes the machine's adapters current; the daemons that track adapters replace it.
  virtual void initAdapters() {}
  // After a decoded adapter list: the adapters it did not name leave the machine's list (their
  // references released). Without a decoded list since the last call nothing changes. The number
  // removed.
  int scrubAdapterList();

  // --- Consumable resources (the stanza's resources key; init makes the list current) ----------
  // The walk over the machine's resources, null at the end; no reference for the caller.
  QmResource* getFirstResource(UiListCursor& cursor) { return resources_.first(cursor); }
  QmResource* getNextResource(UiListCursor& cursor) { return resources_.next(cursor); }
  QmResourceList& resource_list() { return resources_; }
  // A new resolution, or a look ahead from the current use: nothing counts as given back by a step
  // (QmResource::given_back); initFuture also notes each resource's use as its future use.
  void initResolveResources() override;
  void initFuture();

  // --- CPU and MCM managers (made by initDynamicMembers, owned by the machine) ------------------
  CpuManager* cpuManager() const { return cpu_manager_.get(); }
  McmManager* mcmManager() const { return mcm_manager_.get(); }
  // The machine's resource-set support (RSetSupportType above). No start daemon of this edition
  // reports one, so it stays RSET_NONE unless set.
  int rsetSupportType() const { return rset_support_type_; }
  void setRSetSupportType(int type) { rset_support_type_ = type; }
  // Whether the machine hands out CPUs one by one: it has a "ConsumableCpus" resource and the
  // cluster schedules by "ConsumableCpus" (QmCluster::schedule_by_resources).
  bool isConsumableCpusEnabled();
  // Deletes the managers (the daemons' destructors do this before their own members go).
  void deleteCpuManager() { cpu_manager_.reset(); }
  void deleteMcmManager() { mcm_manager_.reset(); }

  // --- Items ---------------------------------------------------------------------------------------
  int encode(QmStream& stream) override;
  int decode(QM_Specification code, QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  // Case-insensitive: Arch, OpSys, Machine (the name), Memory (real memory, MB), Disk (free disk,
  // KB), LoadAvg, Speed, Feature (list), Pool (list), Class (the class names, from the current
  // run policy or else the machine's stanza); any other name is a named attribute.
  Element* fetch(const char* name) override;
  int do_insert(QM_Specification code, Element* value) override;
  // A string element holding the name, by which a list of machines knows its members.
  Element* key() override { return Element::allocate_string(name()); }
  int matches(Element* key) override;

  // --- The machine table (qm/MachineTable.h; bodies in MachineTable.cpp) ----------------------
  // The table's lock ("MachineSync") and the table, every machine by canonical name.
  static Semaphore MachineSync;
  static MachineNamePath machineNamePath;
  // The machine of that name, made (through allocate()) and entered when there is none; the
  // caller gets a reference. Null for a null or empty name.
  static Machine* get_machine(const char* name);
  // The machine of that name with a reference for the caller, or null; takes MachineSync for
  // writing (traced "static Machine* Machine::find_machine(char*)").
  static Machine* find_machine(char* name);
  // The lookup itself, by canonical name, with a reference for the caller; the caller holds
  // MachineSync.
  static Machine* do_find_machine(const char* name);

  // The machine's transaction counts (atomic; no lock needed).
  TransActionCounter* getTransActionCounter() { return &transaction_counter; }

  // --- Outbound queues to the daemons on this machine (bodies in qmapi/net) --------------------
  // Each is made on first use and kept by the machine; the queue owns a transaction once it is
  // handed over (qm/MachineQueue.h). The local queue runs transactions in this process.
  enum QueueSlot { SCHEDD_QUEUE = 0, STARTD_QUEUE, MASTER_STREAM_QUEUE, MASTER_DGRAM_QUEUE, LOCAL_QUEUE, QUEUE_SLOTS };
  // The queue of a slot (no reference for the caller: the machine keeps it), null for a slot
  // outside the enumeration.
  MachineQueue* machineQueue(QueueSlot slot);
  // The lanes (MachineQueue::setLanes) of the slot's queues this process makes from now on, on
  // every machine; 1 until set. Set at start-up, before the first queue of the slot is made.
  static void setSlotLanes(QueueSlot slot, int lanes);
  int queueStreamSchedd(OutboundTransAction* transaction);
  int queueStreamStartd(OutboundTransAction* transaction);
  int queueStreamMaster(OutboundTransAction* transaction);
  int queueDgramMaster(OutboundTransAction* transaction);
  int queueLocal(OutboundTransAction* transaction);
  // A stream or datagram queue to a port of this machine that no slot names (a daemon's port given
  // at run time, such as a purge command's reply port); one queue per port and socket type, made
  // on first use and kept by the machine (socket_type: SOCKET_STREAM or SOCKET_DGRAM of
  // qm/TransAction.h). The service name only names the destination in the log.
  int queueTransaction(const char* service, int port, OutboundTransAction* transaction, int socket_type);
  // Lets go of the queue that queueTransaction made for the port and socket type (it finishes
  // what it holds, then goes away): 1, or 0 when there is none. The name only names it in the log.
  int deleteQueue(const char* service, int port, int socket_type);
  // How the machine lets go of its queues when it goes away; set by the queue code when it makes
  // the first queue.
  static void (*release_queue)(MachineQueue* queue);

 private:
  friend struct MachineFields;
  // Owns the adapter list; made and deleted in Machine.cpp, where the list's class is complete.
  struct AdapterListHolder {
    AdapterListHolder();
    ~AdapterListHolder();
    AdapterListHolder(const AdapterListHolder&) = delete;
    AdapterListHolder& operator=(const AdapterListHolder&) = delete;
    ContextList<QmAdapter>* list;
  };

  // The items after the name: the adapters only, or the whole record.
  int encode_adapters(QmStream& stream);
  int encode_full(QmStream& stream);
  // Items 25155 and 25156 (see above).
  int encode_resource_sets(QmStream& stream);
  int decode_resource_set(QM_Specification code, QmStream& stream);
  // The reported modules (ids 0 … n − 1 in order) become the MCM manager's.
  void take_reported_modules(const std::vector<BitArray>& modules);
  int insert_name(Element* value);
  // Takes a decoded run policy as the current one (item 25034).
  int insert_runpolicy(Element* value);
  // Updates the adapters from a decoded list (see above).
  void merge_adapters(ContextList<QmAdapter>& decoded);
  // Fills architecture and operating system from uname(2).
  void fill_local_identity();

  Semaphore protocol_lock;
  int last_known_version_ = QM_PROTOCOL_VERSION;

  string architecture_, opsys_, subnet_, startd_state_, startd_qmversion_, level_;
  string activity_devices_[2];
  int smp_tasks_ = 0;
  int cpus_ = 0, custom_metric_ = 0, master_node_exclusive_ = 0, mach_operating_system_ = 0;
  int min_ckpt_interval_ = 900, max_ckpt_interval_ = 7200;
  int startd_configtime_ = 0, startd_microsec_time_ = 0, startd_enteredstate_ = 0, startd_running_ = 0;
  int startd_ckptversion_ = 0, keyboard_idle_ = 0;
  long long disk_ = 0, free_real_memory_ = 0, large_page_size_ = 0, large_page_count_ = 0, large_page_free_ = 0;
  long long large_page_real_memory_ = 0, total_real_memory_ = 0, pages_freed_ = 0, pages_paged_in_ = 0;
  long long pages_paged_out_ = 0, pages_scanned_ = 0, real_memory_ = 0, swap_space_ = 0, tmp_ = 0;
  double load_average_ = 0, machine_speed_ = 1.0, hierarchical_level_delay_ = 0;
  int schedd_state_ = 0, schedd_fenced_ = 0, public_schedd_ = 0, startd_configured_ = 0;
  int reservation_permitted_ = 0;
  int schedd_total_jobs_ = 0, schedd_idle_jobs_ = 0, schedd_running_jobs_ = 0;
  unsigned int machine_flags_ = 0;
  int time_stamp_ = 0;

  Vector<string> features_;
  Vector<int> pools_;
  Vector<string> step_names_;
  Vector<string> reservation_list_;
  AdapterListHolder adapters_;
  int adapter_list_arrived_ = 0;  // a decoded adapter list was merged since the last scrub
  QmResourceList resources_;
  ContextRef<QmMachineStanza> machine_config_{"QmMachine::machine_config"};
  std::unique_ptr<QmRunpolicy> current_runpolicy_;
  std::unique_ptr<CpuManager> cpu_manager_;
  int rset_support_type_ = 3;
  std::unique_ptr<McmManager> mcm_manager_;

  TransActionCounter transaction_counter;
  std::mutex queues_mutex_;  // guards queues_
  MachineQueue* queues_[QUEUE_SLOTS] = {};
  SimpleVector<MachineQueue*> port_queues_{0, 2};  // guarded by queues_mutex_
};

// The record's name in the daemons' code.
typedef Machine QmMachine;

#endif
