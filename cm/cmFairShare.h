// cmFairShare and cmFairShareHashtable: the central manager's fair-share figures and its table of
// fair-share records by key ("USER_<name>", "GROUP_<name>").
//
// The table is made once by the cm object and owned by it. Its lock (a Semaphore(1, 0)) guards
// the records and contributing_schedds; every hold is traced with the "FAIRSHARE:" lock lines.
#ifndef QM_CM_CMFAIRSHARE_H
#define QM_CM_CMFAIRSHARE_H

#include "qm/FairShareHashtable.h"
#include "qm/String.h"
#include "util/Hashtable.h"

class cmFairShare {
 public:
  static int number_of_processors;
  // CPU seconds one share stands for; the largest finite double until first computed.
  static double cpu_per_share;

  // Recomputes cpu_per_share from the configured interval and shares and the processor count
  // (the largest finite double while the total of shares is 0); a change is logged.
  static void calculateCpuPerShare(const char* label);
  // Counts n more processors (a machine's first report) and recomputes while fair share is on.
  static void addProcessors(int n, const string& machine, const char* label);
};

class cmFairShareHashtable : public FairShareHashtable {
 public:
  explicit cmFairShareHashtable(const char* name);

  // The used shares of the record of key; 0 for a key without a record. Takes the table's write
  // lock with its traces.
  int get_used_shares(const string& key);

  // Schedds that sent records, by machine name, with the time of their last report's merge.
  Hashtable<string, int> contributing_schedds{19, 0.75f};
};

#endif
