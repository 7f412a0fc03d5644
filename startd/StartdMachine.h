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
// Locks: machine_lock guards the whole object. reset, initState and timeStamp take it for write;
// the setters take nothing and run inside a caller that holds it.
#ifndef QM_STARTD_STARTDMACHINE_H
#define QM_STARTD_STARTDMACHINE_H

#include "qm/BitArray.h"
#include "qm/Machine.h"
#include "qm/Semaphore.h"
#include "qm/Specifications.h"
#include "qm/String.h"

class MemorySnapshots;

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

  // machine_lock for write and its release, with the "Machine %s" traces.
  void write_lock(const char* signature);
  void release(const char* signature);

  // While nonzero, step and keyboard changes ask for no immediate report.
  int hold_early_polls = 0;

 private:

  BitVector changed_members{kChangeBits, 0};
};

#endif
