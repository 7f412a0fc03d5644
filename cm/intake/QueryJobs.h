// QueryJobs: the job and step query (code 31 from the query tools and the graphical interface,
// code 147 the same query from a schedd).
//
// The request is one QueryParms record. The reply is one Job element per selected job, carrying
// the selected steps, then the ending integer (UserCommand::send_ending_integer) and the end of
// record. A refused request (its user name is not the caller's) gets the ending integer alone; a
// peer that failed validation gets the refusal's ending value (UserCommand::send_refused_ending).
//
// Full reply (flag 0x1): every job of every step in global_steppath, whole, under the route flag
// word 0x31000093 when the request came as 147, else 0x3100001F. Selective reply: the named jobs
// and steps, or, without names, the steps that pass the flag word's filters (host 0x40, user 0x8,
// class 0x20, reservation 0x800, torus steps 0x2000); each job goes out once with only its
// selected steps. A request that lists item codes gets only those and the identifying items.
//
// Before a step goes out check_step refreshes what only the central manager knows: the step's
// preempt wait list (when it is not current), a torus step's status, and with the analysis flag
// the class-limit mark. The query runs without the control lock and without queues_lock; it takes
// global_steppath's read lock for a snapshot, then per step the collection's lock and the step's
// write lock, briefly; each step's read lock is held while its element is written.
//
// Owns the decoded record from the decode to the end of do_command.
#ifndef QM_CM_QUERYJOBS_H
#define QM_CM_QUERYJOBS_H

#include "UserCommand.h"

class Job;
class QueryParms;

class QueryJobs : public UserCommand {
 public:
  // The step flag set while the step's class is at its running limit (analysis mode).
  static constexpr unsigned int kClassLimitMark = 0x4000000;
  // The route flag word of a full reply to a schedd's query (147).
  static constexpr unsigned int kScheddFullRouteFlag = 0x31000093;
  // The second flag word's analysis bit.
  static constexpr int kAnalysisFlag = 0x1;

  QueryJobs(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  ~QueryJobs() override;

  void do_command() override;
  // Refreshes the step (wait list, torus status, class-limit mark) and accepts it: always 1.
  int check_step(cmStep* step) override;
  // 1 when check_step accepts every step of the job, else 0.
  int check_job(Job* job);
  // In a full reply every element goes out; otherwise a step element only when its id is one of
  // routed_step_ids.
  int enableRoute(Element* element) override;
  // The request's wanted item codes (null before the decode or when it lists none).
  Vector<int>* specificationVector() override;
  // The query runs beside the daemon's other work: the control lock is given up.
  void set_thread_control() override;
  // A peer that failed validation: "Validation check failed for Query, returning null step", the
  // refusal's ending value; answers the status.
  int validateFailure() override;
  // A torus step's control-system status; nothing without a torus manager.
  void setOrbisStatus(cmStep* step);

 private:
  // Routes every job of the snapshot whose steps check_job accepts; the route's result.
  int route_all_jobs(Vector<cmStep*>& snapshot);
  // Whether the step meets every filter of request_flags.
  int passes_filters(cmStep* step);
  // The selective reply's selection.
  void select_steps(Vector<cmStep*>* selection);

  QueryParms* parms = nullptr;
  int full_reply = 0;
};

#endif
