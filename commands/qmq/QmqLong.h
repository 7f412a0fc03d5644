// The long listing of qmq (-l, and the block the -s analysis prints ahead of its findings): every
// job step as a block of labelled lines, with the texts it builds for task instances, adapters,
// CPU lists and adapter requirements, the resource-usage detail of -l -x, the negotiator message,
// and the job command file display of -x -d.
//
// Every line is a user message (dprintfx under D_ALWAYS without line header) from catalogue set 14
// by its number, with the built-in text as default. The text builders return std::string values
// of their own, so no call overwrites what an earlier call gave. The command's one thread calls
// them; the only process state read is schedd_query and DCE_is_inuse.
#ifndef QMQ_LONG_H
#define QMQ_LONG_H

#include <string>

#include "QmqRecords.h"

class Job;
class Step;

// Listing modes of DisplayStepLong: -l, -l -x (environment, job queue key and detail section
// shown, priorities without numbers), the -s analysis.
enum : int { QMQ_LONG_LISTING = 1, QMQ_LONG_EXTENDED = 2, QMQ_LONG_ANALYSIS = 4 };

// 1 when the query went to the schedds (-x): the node listing then shows each machine's status.
extern int schedd_query;

// Whether a DCE principal is in use: the principal line is shown only then. Nothing in the
// command sets it.
extern int DCE_is_inuse;

// Prints the block of one step; call is not used (callers pass 4), job is the library job that
// holds the step. Nothing for a missing step or a step without its job record.
void DisplayStepLong(int call, _qmq_step* step, int mode, Job* job);

// "<short machine>:<task id>[:adapter[,adapter...]][,cpu...]": the adapters stop before the text
// reaches 512 characters; the CPU list is never cut. Empty for a missing instance.
std::string FormatTaskInstance(const _qmq_task_inst* instance);
// "name(address,US|IP,window,Shared|Not Shared,memory)" of an adapter's usage, cut to 123
// characters and "...)" beyond 128. Empty for a missing adapter.
std::string FormatAdapterRecord(const _qmq_adapter* adapter);
// Sets out to the adapters' texts joined by ",".
void FormatAdapterList(_qmq_adapter* const* adapters, int count, std::string& out);
// Appends "," and the text of each CPU entry to out.
void FormatCpuList(_qmq_task_cpu* const* cpus, int count, std::string& out);
// The requirements' texts joined by ","; beyond 1018 characters cut to 1019 and "...)".
std::string FormatAdapterReqList(_qmq_adapter_req* const* requirements, int count);

// The resource-usage lines of the starter process and of the step.
void display_rusage_starter(const RusageBlock* usage);
void display_rusage_step(const RusageBlock* usage);

// Why the central manager holds the step back, from its state and flag word, with its line end;
// "\n" when nothing applies or without a step. A malloc'ed text the caller frees.
char* GetNegotiatorMessage(Step* step);

// The job command file display of -x -d: the job's id line and its command file text, or the
// "no job status" line when the job carries no text.
void DisplayUsersJCF(Job* job);

// The step's consumable resource text: the first node's resources, a blank, and the resources of
// the step's first worker task (for a parallel step the first task that is not the master task,
// else the first node's first task) when it has any. Null for a missing step or a step without
// node; otherwise a malloc'ed text the caller frees.
char* step_consumable_resource_requirements(const _qmq_step* step);

#endif
