// qmq -w: the workload manager's CPU and real-memory figures of running steps, asked of the start
// daemon of every machine a step runs on (QmQueryRqvStat, transaction 97).
#ifndef QM_COMMANDS_QMQ_QMQWORKLOAD_H
#define QM_COMMANDS_QMQ_QMQWORKLOAD_H

#include <functional>

#include "qm/Query.h"

class Job;

// One machine's block (its name, the CPU and the real-memory figures): -1 for null statistics,
// else 0.
int DisplayRqvStatInfo(const char* host, RqvStat* statistics);
// -w -h: asks the first host about the first step. -1 when the start daemon could not be asked
// (4071-301, exit code 1), else 0 or the block's result.
int ProcessRqvStat(char** hosts, char** step_ids);
// -w without -h: the query (its request set) finds the steps through the central manager; every
// running step gets its banner and a block or line per machine. -1 for a null query (exit code 1);
// a central manager that cannot be asked prints 4071-301 and gives -1 with exit code 1; else 0.
int ProcessJobsForRqvStat(QmQueryJobs* query);

// The asking of one machine's start daemon: getObjs(0, machine, ...) by default; the tests put a
// scripted answer in its place.
using QmqRqvAsk = std::function<RqvStat*(QmQueryRqvStat& query, const char* machine, int* count, int* err)>;
// The display of ProcessJobsForRqvStat over an answer already received (count jobs from first, the
// rest through nextObj): 0.
int DisplayRunningStepsRqvStat(QmQueryJobs& answer, Job* first, int count, const QmqRqvAsk& ask);

#endif
