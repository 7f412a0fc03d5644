/*
 * Answers each CPU, module and affinity request with a fixed value, so no call here reads or
 * changes processor state. The affinity methods pass their signature to affinity_not_available,
 * which writes the log line and supplies the code; methods that return a set, a text or nothing
 * drop that code. Nothing is remembered between calls, so they may come in any order.
 */
#include "StartdCpuManagers.h"

#include "qm/Log.h"

namespace {

// Logs under D_ALWAYS, where the two managers' evaluate methods use D_STARTD.
int affinity_not_available(const char* operation) {
  dprintfx(D_ALWAYS, 0, "%s: Linux CPU Affinity functions are not available on this platform.\n", operation);
  return StartdLinuxCpuAffinity::kNotAvailable;
}

// A local cpu_set_t starts with undefined bits, so it must be zeroed before it is returned.
cpu_set_t empty_cpu_set() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return set;
}

}  // namespace

// --- CPU manager --------------------------------------------------------------------------------

CpuManager* StartdCpuManager::allocCpuMgr() { return new StartdCpuManager; }

int StartdCpuManager::evaluate() {
  dprintfx(D_STARTD, 0, "%s : CPU management is not supported on Linux\n", "Boolean StartdCpuManager::evaluate()");
  return 0;
}

// The CPU number is not looked at: a negative or too large one gets the same empty name.
string StartdCpuManager::getCpuDeviceName(const int&) const {
  dprintfx(D_STARTD, 0, "%s : CPU management is not supported on Linux\n",
           "String StartdCpuManager::getCpuDeviceName(const int&) const");
  return string();
}

// --- Multi-chip-module manager ------------------------------------------------------------------

McmManager* StartdMcmManager::allocMcmMgr() { return new StartdMcmManager; }

int StartdMcmManager::evaluate() {
  dprintfx(D_STARTD, 0, "%s : MCM evaluation is not available on Linux\n", "Boolean StartdMcmManager::evaluate()");
  return 0;
}

int StartdMcmManager::getDeviceMcmId(const string&) const { return -1; }

// The pointer is never read, so null answers -1 too.
int StartdMcmManager::getDevicePhysicalMcmId(const char*) const { return -1; }

// --- CPU affinity -------------------------------------------------------------------------------

int StartdLinuxCpuAffinity::setAffinity(char*, int) {
  return affinity_not_available("int StartdLinuxCpuAffinity::setAffinity(char*, int)");
}

// No reservation is recorded, so releaseCpu needs no earlier call.
int StartdLinuxCpuAffinity::reserveCpu(char*) {
  return affinity_not_available("int StartdLinuxCpuAffinity::reserveCpu(char*)");
}

int StartdLinuxCpuAffinity::releaseCpu(char*) {
  return affinity_not_available("int StartdLinuxCpuAffinity::releaseCpu(char*)");
}

int StartdLinuxCpuAffinity::recoverCpu(char*, int) {
  return affinity_not_available("int StartdLinuxCpuAffinity::recoverCpu(char*, int)");
}

int StartdLinuxCpuAffinity::clearAffinity(char*, int) {
  return affinity_not_available("int StartdLinuxCpuAffinity::clearAffinity(char*, int)");
}

// The output argument is left unwritten; a caller must not read it after this answer.
int StartdLinuxCpuAffinity::getAPIC(int32_t*) {
  return affinity_not_available("int StartdLinuxCpuAffinity::getAPIC(int32_t*)");
}

int StartdLinuxCpuAffinity::discoverPhysicalCpu() {
  return affinity_not_available("int StartdLinuxCpuAffinity::discoverPhysicalCpu()");
}

int StartdLinuxCpuAffinity::initAffinityTable() {
  return affinity_not_available("int StartdLinuxCpuAffinity::initAffinityTable()");
}

void StartdLinuxCpuAffinity::initialize() { affinity_not_available("void StartdLinuxCpuAffinity::initialize()"); }

void StartdLinuxCpuAffinity::showAffinityTable(char*) {
  affinity_not_available("void StartdLinuxCpuAffinity::showAffinityTable(char*)");
}

// The set carries no error code: callers have to test for CPU_COUNT of 0. Linux refuses an empty
// mask in sched_setaffinity.
cpu_set_t StartdLinuxCpuAffinity::findNextAvailableCpu(int) {
  affinity_not_available("cpu_set_t StartdLinuxCpuAffinity::findNextAvailableCpu(int)");
  return empty_cpu_set();
}

// The empty set says nothing about the CPUs the process may really run on.
cpu_set_t StartdLinuxCpuAffinity::getAffinity(char*, int) {
  affinity_not_available("cpu_set_t StartdLinuxCpuAffinity::getAffinity(char*, int)");
  return empty_cpu_set();
}

// The mask is ignored, so one with CPUs 0 and 3 set also gives an empty text.
string StartdLinuxCpuAffinity::printCpuMask(cpu_set_t) {
  affinity_not_available("String StartdLinuxCpuAffinity::printCpuMask(cpu_set_t)");
  return string();
}

void GETCPUID() {}
