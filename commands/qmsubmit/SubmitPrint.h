// The labelled dump of a submitted job (qmsubmit -P): the job, its credential, its environments,
// its step list and, per step, its adapter requirements, its step variables and its nodes with
// their tasks and task variables, one value per line on standard output.
//
// The functions only read the objects (the caller holds the job) and answer 0; print_job is the
// entry, the others are its sections. print_job(job, stream) writes the whole dump on the stream
// (qmdbconvert's goes to standard error); the sections called by themselves write on standard
// output.
#ifndef QM_COMMANDS_QMSUBMIT_SUBMITPRINT_H
#define QM_COMMANDS_QMSUBMIT_SUBMITPRINT_H

#include <iosfwd>

class AdapterReq;
class Credential;
class Job;
class Node;
class Step;
class StepList;
class StepVars;
class Task;
class TaskVars;

int print_job(Job* job);
int print_job(Job* job, std::ostream& stream);
int print_credential(Credential* credential);
int print_environment(Job* job);
int print_steplist(StepList* steps);
int print_step(Step* step);
int print_stepvars(StepVars* vars);
int print_node(Node* node);
int print_task(Task* task);
int print_taskvars(TaskVars* vars);
int print_adapter_requirements(const AdapterReq* requirement);

#endif
