// cmFairShare, cmFairShareData and cmFairShareHashtable: the central manager's fair-share figures
// and its merged table of the schedds' usage reports.
//
// The merged table, globalCMFairShareHashtable, is made once by the cm object and lives as long
// as the daemon. Each schedd reports its own table of records (153); the merge keeps, for every
// user and group, one cmFairShareData whose cpu is the sum of the last record each schedd sent
// (its scheddContributions, filed under the schedd's machine name) and turns that cpu into used
// shares (cpu / cpu_per_share, truncated).
//
// Ownership: the table holds each merged record by one reference, a merged record owns its
// scheddContributions table, and a contribution is the very record the schedd sent (held by the
// transaction's table and by the contributions table, so it outlives the transaction).
//
// Lock order: the table's lock, then one record's lock. Write lock on the table: receiveNewData
// (for the whole report), get_used_shares, update_ALL, clear. Read lock: both getQueryData and
// the copy of contributing_schedds in checkSchedds. A record is aged under its own write lock,
// also while the table is only read-locked. contributing_schedds is guarded by the table's lock;
// its entries are never removed. number_of_processors and cpu_per_share are written by the
// central manager core under serverpath and read here without a lock.
#ifndef QM_CM_CMFAIRSHARE_H
#define QM_CM_CMFAIRSHARE_H

#include <stdio.h>

#include "qm/FairShareHashtable.h"
#include "qm/String.h"
#include "util/Hashtable.h"
#include "util/SimpleVector.h"

class cmMachine;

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

// A merged record: the sum of every schedd's last contribution for one user or group.
class cmFairShareData : public FairShareData {
 public:
  // A copy of a schedd's record (no contributions yet, 0 used shares).
  explicit cmFairShareData(const FairShareData& received) : FairShareData(received) {}
  ~cmFairShareData() override;

  // Replaces the schedd's contribution by received, unless received is older than it; the
  // caller holds the merged table's lock.
  void updateExistingRecord(const string& schedd, FairShareData* received, const char* label);
  // Ages the record to t (0: now) and recomputes the used shares; answers them.
  int update_shares(long t);
  // cpu / cpu_per_share truncated while cpu_per_share is above 0; else the last value.
  int calculate_used_shares();
  void printData(const char* label) const;

  FairShareHashtable* scheddContributions = nullptr;
  int used_shares = 0;
};

class cmFairShareHashtable : public FairShareHashtable {
 public:
  explicit cmFairShareHashtable(const char* name);

  // Merges a schedd's report (null: nothing) and records the schedd with the time of the merge.
  // The report stays the caller's.
  void receiveNewData(const string& schedd, FairShareHashtable* received, const char* label);
  // Merges one record of a report; the caller holds the table's write lock.
  void updateOneRecord(const string& schedd, FairShareData* received, const char* label);
  // The used shares of the record of key, aged to now; 0 for a key without a record.
  int get_used_shares(const string& key);
  // Ages every merged record and every contribution to now.
  void update_ALL(const char* label);
  // Every record: its name, type, the total shares of its user or group record (made when the
  // central manager has none) and its used shares. Answers the number of names.
  int getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& total_shares, Vector<int>& used_shares);
  // The listed users, then the listed groups, the same way (0 used shares without a record).
  int getQueryData(Vector<string>& users, Vector<string>& groups, Vector<string>& names, Vector<int>& types,
                   Vector<int>& total_shares, Vector<int>& used_shares);
  // The schedds that ever reported: those whose machine's schedd is up into up, the others'
  // names into down; an unknown machine goes into neither. Answers the number of down.
  int checkSchedds(Vector<cmMachine*>& up, Vector<string>& down);

  // The save file (cmFairShareFile.cpp): one scrambled line of the save time, then one scrambled
  // line "<name> <type> <cpu>" per record, each aged to the save time first. Writes the whole
  // text with one fwrite after the table's lock is released and flushes: 0, -1 for a null file,
  // else the errno found (EIO for a short write that left errno 0). The file stays open.
  int saveToFile(FILE* file);
  // Reads such a file into a new table of plain records named name, each stamped with the save
  // time; the table is the caller's. Null for a null or empty file, a save time not in (0, now)
  // or any bad line (the whole file is refused). This table is not touched.
  FairShareHashtable* restoreFromFile(FILE* file, string& name);

  // Schedds that sent records, by machine name, with the time of their last report's merge.
  Hashtable<string, int> contributing_schedds{19, 0.75f};

 private:
  // Appends one entry of a query: its totals from the user or group record of that name.
  void append_query_entry(const string& name, int type, int used, Vector<string>& names, Vector<int>& types,
                          Vector<int>& total_shares, Vector<int>& used_shares);
  // The used shares of a record under its own write lock, aged to now when it is older.
  static int refreshed_used_shares(cmFairShareData* record, const char* label);
};

#endif
