// The workload statistics' answer record.
#include "qm/RqvStat.h"

#include "qm/Stream.h"

int RqvStat::route(NetStream& stream) {
  return stream.route(cpu_snapshot) && stream.route(cpu_total) && stream.route(memory_snapshot) &&
         stream.route(memory_high_water);
}
