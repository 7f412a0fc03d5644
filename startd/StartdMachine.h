// StartdMachine: the start daemon's view of its own execute machine, the library's machine record
// with a lock, change bits and the idle-tracking state.
//
// Change bit i stands for the attribute of specification 25001 + i (25001 to 25161). The setters
// that replace the library's store a value and mark its bit only when the value changed (the
// list and run-policy setters mark always). The machine report (route flag 0x43000014) encodes
// only the marked attributes, in ascending code; the bits are never cleared by the daemon, so
// every report carries at least the 39 of the base set, which the central manager reads as a
// full report.
//
// Locks: machine_lock guards the whole object. reset, initState, timeStamp, evaluateLoad,
// memoryRealVirtual, evaluateConfig, drain_class, resume_class and installRunpolicy take it for
// write; the setters, the samplers they call and evaluateSwitch take nothing and run inside a
// caller that holds it. forkCustomMetric and jobMatch take no lock.
#ifndef QM_STARTD_STARTDMACHINE_H
#define QM_STARTD_STARTDMACHINE_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "qm/BitArray.h"
#include "qm/DynamicMachine.h"
#include "qm/Machine.h"
#include "qm/Semaphore.h"
#include "qm/Specifications.h"
#include "qm/String.h"

class MemorySnapshots;
class Step;

class StartdMachine : public QmMachine {
 public:
  static constexpr int kChangeBits = 161;
  static constexpr int kFirstSpecification = 25001;
  static constexpr unsigned int kReportRouteFlag = 0x43000014u;
  // The base set of change bits, as specifications.
  static const int kBaseSet[39];
  // The release level the daemon reports.
  static constexpr const char* kReleaseLevel = "1.1.0.0";

  // The allocation hook of the library's machine class.
  static Machine* createStartdMachine();

  StartdMachine();
  // Deletes the CPU and MCM managers before the record goes.
  ~StartdMachine() override;

  // Makes the CPU and MCM managers (through the daemon's makers), then sets the record up from
  // the configuration in force; under the write lock.
  void init(const string& name) override;

  void setChangebit(int specification);
  void setChangebits();
  void resetChangebits();
  int isChanged(int specification) const;
  // Logs the names of the marked attributes.
  void displayChangebits();

  int encode(QmStream& stream) override;

  // Samples /proc (through the sampler) and sets the memory figures, the activity devices, the
  // subnet (the machine's address up to its last ".") and the idle state.
  void reset(MemorySnapshots& sampler);
  // The machine state from the run policy: "None", "Idle", "Running" or "Busy".
  void getStateInfo(string& state);
  // The reported state: the base state, overridden by the daemon's "Suspend", "Flush" or "Drain".
  void computeState(string& state);
  void initState();
  void timeStamp(int now);

  // --- Sampling (MachineSampling.cpp) -----------------------------------------------------------
  // One poll's sample under the write lock: memory while idle (or on the first call), free disk
  // of the execute directory and /tmp, user idle time, load average, operating-system code, and
  // the START expression for the machine alone (after the first call, unless polls are held).
  void evaluateLoad();
  // Memory and paging refreshed under the write lock (before reports and job starts).
  void memoryRealVirtual();
  // Seconds since the user last touched a terminal, a configured device or the keyboard; never
  // grows by more than the time since the previous sample. Login records that cannot be read
  // (many machines keep none) are logged once until they can be read again; the devices and the
  // keyboard notices still count.
  int userIdleTime();
  // Seconds since "/dev/" + name was last accessed; a device that cannot be examined counts as
  // accessed at time 0.
  int ttyIdleTime(string name);
  // Runs the command (split at blanks, no shell) and answers its exit code; 1 when it cannot be
  // split or started, ends by a signal, or runs longer than POLLING_FREQUENCY seconds (it is
  // killed then). Blocks the calling thread; called without the machine lock.
  int forkCustomMetric(char* command);
  // Free space of the file system holding path, less 512; 0 when it cannot be examined (logged
  // once until it recovers).
  long long calcDisk(char* path);
  // Marks the adapters when a switch adapter's windows or amounts changed; the caller holds the
  // write lock.
  void evaluateSwitch();
  // The machine's adapters as the cluster-technology layer reports this node's interfaces: an
  // interface the list does not hold (by interface name) joins it as a network adapter of that
  // name; each adapter of an interface takes its address, network type and operational state; an
  // adapter made here whose interface the layer no longer reports leaves the list. Marks the
  // adapters (25003) when anything changed. The caller holds the write lock.
  void takeDynamicInterfaces(const std::vector<QmDynamicInterface>& interfaces);
  void evaluateCPU();
  void evaluateMCM();

  // --- Configuration and class control (ClassControl.cpp) -----------------------------------------
  // Before each report: release level, checkpoint version, configuration times, processors,
  // speed, state, starters in use, custom metric, adapters and the RDMA count. Runs the custom
  // metric command before it takes the write lock.
  void evaluateConfig();
  // Mark classes of the run policy drained (or clear the mark); "allclasses" as the first name
  // means every class. Both ask for an immediate report; an empty list does nothing.
  void drain_class(Vector<string> classes);
  void resume_class(Vector<string> classes);
  // 1 when the START expression lets the step start here, 0 (logged) when not; no lock.
  int jobMatch(Step* step);
  // Installs a copy of the configured run policy as the current one and attaches the policy in
  // force before as its previous one, for Startd::merge_runpolicy; under the write lock.
  void installRunpolicy(const QmRunpolicy& configured);
  // CUSTOM_METRIC_COMMAND of the configuration in force (empty: none) and its POLLING_FREQUENCY
  // (seconds), copied by init.
  string custom_metric_command;
  int polling_frequency = 5;

  // --- Setters that mark ------------------------------------------------------------------------
  void set_cpus(int value) override;
  void set_custom_metric(int value) override;
  void set_master_node_exclusive(int value) override;
  void set_mach_operating_system(int value) override;
  void set_startd_configtime(int value) override;
  void set_startd_microsec_time(int value) override;
  void set_startd_enteredstate(int value) override;
  void set_startd_running(int value) override;
  void set_startd_ckptversion(int value) override;
  void set_keyboard_idle(int value) override;
  void set_disk(long long value) override;
  // The argument is KB; the stored value MB, rounded to nearest with halves up.
  void set_free_real_memory(long long value) override;
  void set_large_page_size(long long value) override;
  void set_large_page_count(long long value) override;
  void set_large_page_free(long long value) override;
  void set_large_page_real_memory(long long value) override;
  void set_total_real_memory(long long value) override;
  void set_pages_freed(long long value) override;
  void set_pages_paged_in(long long value) override;
  void set_pages_paged_out(long long value) override;
  void set_pages_scanned(long long value) override;
  void set_real_memory(long long value) override;
  void set_swap_space(long long value) override;
  void set_tmp(long long value) override;
  void set_load_average(double value) override;
  void set_machine_speed(double value) override;
  // A running average of the reported delays; never below 0.
  void set_hierarchical_level_delay(double value) override;
  void set_feature_list(Element* list) override;
  void append_feature_list(Element* list) override;
  void set_pool_list(Element* list) override;
  void append_pool_list(Element* list) override;
  int append_pool(int pool) override;
  void setCurrentRunpolicy(QmRunpolicy* policy) override;
  // The start daemon keeps the run policy it works with: a decoded record does not replace it.
  void takeReportedRunpolicy(const QmRunpolicy&) override {}
  void set_architecture(const string& value) override;
  void set_opsys(const string& value) override;
  void set_subnet(const string& value) override;
  void set_startd_state(const string& value) override;
  void set_startd_qmversion(const string& value) override;
  int append_feature(const string& name) override;
  void set_level(const string& value);

  Semaphore machine_lock{1, 0};
  string activity_device_1;
  string activity_device_2;
  int first_evaluation = 1;
  int last_keyboard_event = 0;
  int idle_time = 0;
  int idle_sample_time = 0;
  int start_result = 1;

  // machine_lock for write or read and its release, with the "Machine %s" traces.
  void write_lock(const char* signature);
  void read_lock(const char* signature);
  void release(const char* signature);

  // While nonzero, step and keyboard changes ask for no immediate report.
  int hold_early_polls = 0;

 private:
  struct SwitchWindows {
    int count;
    double connectivity;
  };

  // The seven memory and paging setters from a new sample.
  void sample_memory(MemorySnapshots& sampler);
  // The daemon's execute directory (the machine stanza's without a daemon).
  std::string execute_directory();
  // The START expression for the machine alone; a change or a failure asks for a report.
  void evaluate_start_for_machine();
  void ask_for_report();
  // drain_class (drained 1) and resume_class (0).
  void mark_classes(Vector<string>& classes, int drained);

  BitVector changed_members{kChangeBits, 0};
  // Paths whose free space could not be read at the last try (logged once until they recover).
  std::set<std::string> disk_failures_;
  // Whether the login records could not be read at the last sample (logged once until they can).
  bool login_records_failed_ = false;
  // What each switch adapter showed at the last evaluateSwitch, by adapter name.
  std::map<std::string, SwitchWindows> switch_windows_;
  // The interface names of the adapters takeDynamicInterfaces made.
  std::set<std::string> dynamic_interfaces_;
  // The RDMA count of the last evaluateConfig.
  int rdma_count_ = 0;
};

#endif
