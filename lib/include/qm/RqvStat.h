// RqvStat: one step's workload-manager figures on one machine, as a start daemon answers the
// workload-statistics query (97): the CPU snapshot and total, the real-memory snapshot and
// high-water mark.
#ifndef QM_RQVSTAT_H
#define QM_RQVSTAT_H

class NetStream;

struct RqvStat {
  int cpu_snapshot = 0;
  long long cpu_total = 0;
  int memory_snapshot = 0;
  long long memory_high_water = 0;

  // Reads or writes the four fields in this order, in the stream's direction: 1, or 0 on failure.
  int route(NetStream& stream);
};

#endif
