// The states of a torus machine's partitions and of the jobs its control system runs, as a step
// placed on the torus carries them (Step::ob_partition_state, Step::ob_job_state), with their
// display names.
//
// Plain values and constant tables; any thread may use them.
#ifndef QM_OBSTATES_H
#define QM_OBSTATES_H

// A partition's state: 0 is free (not booted), 2 booted and ready, the only state in which a
// partition can take another job.
enum ob_partition_state_t : int {
  OB_PARTITION_FREE = 0,
  OB_PARTITION_CONFIGURING = 1,
  OB_PARTITION_READY = 2,
  OB_PARTITION_BUSY = 3,
  OB_PARTITION_DEALLOCATING = 4,
  OB_PARTITION_ERROR = 5,
  OB_PARTITION_NAV = 6,
};

// The state of a step's job in the torus control system.
enum ob_job_state_t : int {
  OB_JOB_IDLE = 0,
  OB_JOB_STARTING = 1,
  OB_JOB_RUNNING = 2,
  OB_JOB_TERMINATED = 3,
  OB_JOB_KILLED = 4,
  OB_JOB_ERROR = 5,
  OB_JOB_DYING = 6,
  OB_JOB_DEBUG = 7,
  OB_JOB_LOAD = 8,
  OB_JOB_LOADED = 9,
  OB_JOB_BEING_LOADED = 10,
  OB_JOB_NAV = 11,
};

// The display name of a state ("NAV" for a value outside the table).
inline const char* enum_to_string(ob_partition_state_t state) {
  static const char* const kNames[] = {"FREE", "CONFIGURING", "READY", "BUSY", "DEALLOCATING", "ERROR", "NAV"};
  int index = static_cast<int>(state);
  return index >= 0 && index < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[index] : "NAV";
}

inline const char* enum_to_string(ob_job_state_t state) {
  static const char* const kNames[] = {"IDLE",  "STARTING", "RUNNING", "TERMINATED", "KILLED",       "ERROR",
                                       "DYING", "DEBUG",    "LOAD",    "LOADED",     "BEING_LOADED", "NAV"};
  int index = static_cast<int>(state);
  return index >= 0 && index < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[index] : "NAV";
}

#endif
