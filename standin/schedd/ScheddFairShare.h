// The schedd's fair-share usage: its own table of the CPU time its users and groups have used,
// kept in the spool and reported to the central manager (153).
//
// The table (a library FairShareHashtable named after the schedd's machine) holds one record per
// "USER_<owner>" and "GROUP_<group>". When a step becomes final while fair share is on, the
// step's CPU (user and system seconds of every machine's final job usage, summed) is added to
// its owner's and its group's record, each aged to now first.
//
// The table is kept in $(SPOOL)/fair_share, one line "name type cpu timestamp" per record,
// rewritten whole at every change (a new file, fsync, rename), and read when the spool opens (a
// malformed line is logged and skipped), so a restart does not lower what the central manager
// holds for this schedd.
//
// Reports: 153 on the central manager's negotiator queue, aged to the moment they go: once after
// the start when the table holds records, then whenever it changed since the last acknowledged
// report, at most once per MACHINE_UPDATE_INTERVAL. An acknowledgement of -1 or a failed exchange
// leaves the change unacknowledged, so the next interval sends again; a report is never resent
// by the queue itself, and at most one is in the queue at a time.
//
// Locks: the table's own lock (traced, FairShareLock) guards the records and the file; the
// report state has a mutex of its own, taken last (also inside the table's lock, so that a change
// and its count go together). Callers may hold the job table's lock (it comes first).
#ifndef QM_STANDIN_SCHEDD_SCHEDDFAIRSHARE_H
#define QM_STANDIN_SCHEDD_SCHEDDFAIRSHARE_H

#include "qm/String.h"

class FairShareHashtable;
class Step;

// Makes the table named after the machine and reads <spool>/fair_share into it (once).
void open_fair_share_usage(const string& spool, const string& machine);
// Adds the final step's CPU to its owner's and group's records while fair share is on, and
// rewrites the file.
void charge_fair_share(Step* step);
// Starts the periodic reports (after the central manager link started).
void start_fair_share_reports();
// A new MACHINE_UPDATE_INTERVAL takes effect.
void update_fair_share_report_interval();

// The central manager's order (155): RESET empties the table and its file, RESTORE makes the
// restored records (held by the caller's table) the table's, filed under their keys with their
// time stamps; either is reported with the next 153. 0, or -1 for another order (nothing
// changed).
int apply_fair_share_order(int order, FairShareHashtable* restored);

// --- The table and its file (the caller holds the table's lock) --------------------------------
// Adds cpu seconds to the record of name and type (made when missing), aged to now first.
void add_fair_share_usage(FairShareHashtable& table, const string& name, int type, double cpu, long now);
// Writes the table whole to file (a new file, fsync, rename): 1 when the file holds it.
int save_fair_share_usage(FairShareHashtable& table, const string& file);
// Reads the file's records into the table; a missing file holds none.
void read_fair_share_usage(FairShareHashtable& table, const string& file);

#endif
