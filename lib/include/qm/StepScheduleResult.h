// StepScheduleResult: why a scheduling pass could not place a step, per machine and overall.
//
// A pass opens the record (setupScheduleResult), announces each machine it examines
// (setupMachineScheduleResult), and files against the machine announced last the reasons it
// finds (storeMachineResult) and the number of the step's tasks the machine can take
// (storeMachineTasksMet); a reason that concerns the whole step goes to storeGlobalScheduleResult.
// Every entry records the scheduling phase current when it was filed (the pass sets
// _current_schedule_phase). getReport() is the text the query command prints: the global
// reasons, then per machine in the order announced "<machine>: <reason>" for each reason.
//
// A look that plans around a top dog (phase 2) records the top dog's id beside the phase. The
// record keeps at most kMaxMachineResults machines; machines announced beyond them are only
// counted (machinesNotKept), so that a step's record stays small whatever the cluster size.
// transferScheduleResult hands the contents to a new record (the step's) and leaves this one
// empty.
//
// The record is owned by whoever made it and used by one thread at a time; the phase is a plain
// word of the one scheduling thread.
#ifndef QM_STEPSCHEDULERESULT_H
#define QM_STEPSCHEDULERESULT_H

#include <stddef.h>

#include <memory>

#include "qm/String.h"
#include "util/SimpleVector.h"

class StepScheduleResult {
 public:
  static int _current_schedule_phase;
  static constexpr int kMaxMachineResults = 8;

  StepScheduleResult();
  ~StepScheduleResult();
  StepScheduleResult(const StepScheduleResult&) = delete;
  StepScheduleResult& operator=(const StepScheduleResult&) = delete;

  // Empties the record for a new pass.
  void setupScheduleResult();
  // Makes the named machine the one later machine results are filed under (added once).
  void setupMachineScheduleResult(const string& machine);
  // A numbered reason for the machine announced last (nothing without one).
  void storeMachineResult(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void storeMachineTasksMet(int tasks);
  void storeGlobalScheduleResult(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

  struct Entry {
    int code = 0;
    int phase = 0;
    string text;
  };
  struct MachineResult {
    string machine;
    size_t machine_key = 0;  // the hash of the name, compared before the name
    int tasks_met = -1;
    SimpleVector<Entry> reasons{0, 5};
  };
  int machineCount() const { return machines_.size(); }
  const MachineResult& machineResult(int index) const { return *machines_[index]; }
  int globalCount() const { return global_.size(); }
  const Entry& globalResult(int index) const { return global_[index]; }

  // The top dog a phase-2 look planned around ("" when none).
  void setTopDogId(const string& id) { top_dog_id_ = id; }
  const string& topDogId() const { return top_dog_id_; }
  int machinesNotKept() const { return machines_not_kept_; }

  // A new record with this record's contents; this one is left empty.
  std::unique_ptr<StepScheduleResult> transferScheduleResult();

  // The global reasons, then per kept machine "<machine>: <reason>" for each reason, then
  // "<n> more machines not listed" when machines were only counted.
  string getReport() const;
  // A record decoded from a step (the central manager sends the report text alone): getReport()
  // answers that text.
  void setReceivedReport(const string& report) { received_report_ = report; }

 private:
  string received_report_;
  SimpleVector<MachineResult*> machines_;
  SimpleVector<Entry> global_;
  MachineResult* current_ = nullptr;
  string top_dog_id_;
  int machines_not_kept_ = 0;
};

#endif
