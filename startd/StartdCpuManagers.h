// The start daemon's CPU manager, multi-chip-module manager and CPU-affinity object.
//
// On Linux the daemon manages neither CPUs nor modules nor affinity: these classes give the
// fixed answers that let the machine record, the starter table and the step code call the same
// operations as on platforms that have them, and log that the function is not available. Every
// affinity operation that answers a number answers kNotAvailable (-99), which callers must not
// read as -1 (no CPU free) nor as a CPU count.
//
// Ownership: the machine record owns its managers (the library makes them through the makers
// the daemon registers in config); the daemon owns its one affinity object. The affinity object's
// lock is never taken, since nothing is kept.
#ifndef QM_STARTD_STARTDCPUMANAGERS_H
#define QM_STARTD_STARTDCPUMANAGERS_H

#include <sched.h>

#include <cstdint>

#include "qm/CpuManager.h"
#include "qm/Semaphore.h"
#include "qm/String.h"

class StartdCpuManager : public CpuManager {
 public:
  static CpuManager* allocCpuMgr();

  StartdCpuManager() = default;
  ~StartdCpuManager() override {}

  // 0: nothing changed (logged under D_STARTD).
  int evaluate();
  // An empty name (logged under D_STARTD).
  string getCpuDeviceName(const int& cpu) const;
};

class StartdMcmManager : public McmManager {
 public:
  static McmManager* allocMcmMgr();

  StartdMcmManager() = default;
  ~StartdMcmManager() override {}

  // 0: nothing changed (logged under D_STARTD).
  int evaluate();
  // -1: no device sits on a known module.
  int getDeviceMcmId(const string& device) const override;
  int getDevicePhysicalMcmId(const char* device) const;
};

class StartdLinuxCpuAffinity {
 public:
  static constexpr int kNotAvailable = -99;

  StartdLinuxCpuAffinity() = default;
  StartdLinuxCpuAffinity(const StartdLinuxCpuAffinity&) = delete;
  StartdLinuxCpuAffinity& operator=(const StartdLinuxCpuAffinity&) = delete;

  // Each logs "Linux CPU Affinity functions are not available" with its full name (D_ALWAYS).
  int setAffinity(char* step, int pid);
  int reserveCpu(char* step);
  int releaseCpu(char* step);
  int recoverCpu(char* step, int pid);
  int clearAffinity(char* step, int pid);
  int getAPIC(int32_t* apic);
  int discoverPhysicalCpu();
  int initAffinityTable();
  void initialize();
  void showAffinityTable(char* step);
  // An empty CPU set.
  cpu_set_t findNextAvailableCpu(int start);
  cpu_set_t getAffinity(char* step, int pid);
  // An empty text.
  string printCpuMask(cpu_set_t mask);

 private:
  Semaphore lock_{1, 0};
};

// Reads no CPU id on Linux: does nothing.
void GETCPUID();

#endif
