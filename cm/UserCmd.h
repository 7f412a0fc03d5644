// The central manager's step commands from users, administrators and their tools: priority (38),
// remove (39), hold and release (40) and run the scheduler now (134).
//
// Each is a UserCommand made by the command driver for one request: it decodes its parameter
// record, has the library accept it (the record's user name must be the authenticated user),
// selects the steps the request names, answers with one XDR integer and an end of record, and
// then changes the selected steps under queues_lock, each under its own write lock (lock order of
// cm/cm.h: queues_lock, then the step's lock). The objects belong to the thread that runs them.
//
// Replies. A step command answers -1 when any step it examined failed the permission test or when
// it examined none, else 0: a refusal is never reported as a success, whatever the order of the
// names in the request. Priority and remove answer before they change anything; hold selects
// first, answers, then changes. Requests whose type is unknown, that name nothing to remove, or a
// system hold asked for by a user who is not an administrator get no answer (the tools report the
// failed exchange). Run the scheduler answers 0, -4 (interval not 0) or -7 (not an administrator,
// or a request the library did not accept).
//
// The priority and hold commands ask for a negotiation pass from their destructors
// (cm::tapNegotiatorThread), so that one request wakes the negotiation loop at most once.
#ifndef QM_CM_USERCMD_H
#define QM_CM_USERCMD_H

#include "cm/UserCommand.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class CmdParms;
class cmStep;

// Counts the steps a command examined and those that failed its permission test; the answer of
// the request follows from it.
class PermissionTally {
 public:
  void examined() { ++examined_; }
  void refused() { ++refused_; }
  // 0 when at least one step was examined and none was refused, else -1.
  int reply() const { return examined_ > 0 && refused_ == 0 ? 0 : -1; }

 private:
  int examined_ = 0;
  int refused_ = 0;
};

// The base of the three commands that select and change steps: the answer, the requester's text
// in their refusal lines and the selection by users, hosts, jobs and steps.
class StepCommand : public UserCommand {
 public:
  StepCommand(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  ~StepCommand() override {}

 protected:
  // Decodes the request into the record and has the library accept it: nonzero when the command
  // may go on. A record that cannot be decoded also sets the status to 0.
  int accept_request(CmdParms* record);
  // Writes the one-integer answer and ends the record; the status becomes the result of the
  // write, or of the end of record when the integer was written.
  void send_reply(int value);
  // The requester as the refusal lines name it: "with DCE id <name>" when DCE security is
  // enabled, "with HCSEC identity <name>" when the security mechanism is HCSEC and with_hcsec is
  // set, else the user name.
  string requester_text(bool with_hcsec);
  // Whether the requester is on the administrator list (QMILL_ADMIN).
  int requester_is_administrator() const;
  // Whether the schedd host of the step's job is on host_list (up to its first empty entry).
  bool from_listed_host(cmStep* step);
  // Selects by the first row of the users / hosts / jobs and steps table that applies; false
  // when the request names no list at all (nothing selected).
  bool select_named_steps(Vector<cmStep*>* selection);
  // Copies the user, host, step and job lists of a remove or hold record.
  template <class Record>
  void take_lists(const Record& record) {
    user_list = record.user_list;
    host_list = record.host_list;
    step_list = record.step_list;
    job_list = record.job_list;
  }
  // Whether the step is Remove Pending, Completed, Removed, Canceled or Not Run, which no step
  // command changes ("Step %s is completed or removed" logged).
  static bool completed_or_removed(cmStep* step);
  // Under D_QUEUE, the step's queues before a change (after the lines heading and title) and
  // after it (title).
  static void trace_queues_before(cmStep* step, const char* heading, const char* title);
  static void trace_queues_after(cmStep* step, const char* title);

  PermissionTally tally;
};

// Priority (38): sets or changes the user priority of the steps of job_list and step_list.
class PrioCommand : public StepCommand {
 public:
  PrioCommand(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  ~PrioCommand() override;

  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;
  // Type 0: the value; type 1: old + value (summed in 64 bits); then clamped to 0..100.
  int calc_new_prio(int old);

  // 1 after a check_step whose permission test passed, 0 after one whose test failed.
  int permitted = 0;
};

// Remove (39): terminates the selected steps, or, under the external scheduler, marks the idle
// step of an interactive job Not Run.
class RemoveCommand : public StepCommand {
 public:
  RemoveCommand(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  ~RemoveCommand() override {}

  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

  // The permission mark: set for every step that passes the host filter, cleared when that step
  // fails the permission test.
  int permission_mark = 0;

 private:
  // The external scheduler's road for the first selected step; message is the record's text.
  void not_run(cmStep* step, const string& message);
};

// Hold and release (40): hold type 0 user hold, 1 system hold, 2 release, 3 release the move mark.
class HoldCommand : public StepCommand {
 public:
  HoldCommand(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  ~HoldCommand() override;

  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

  // The change of the step flags for the hold type: the flags afterwards.
  static unsigned int changed_flags(unsigned int flags, int hold_type, bool administrator, int origin);

  // The request's origin word; 2 (sent on the system's behalf) counts only from a daemon's
  // credential (uid 0 or the product user), from anyone else it is taken as 0.
  int origin = 0;
};

// Run the scheduler now (134): posts the negotiation event once for an administrator while the
// negotiator interval is 0.
class RunSchedulerInboundTransaction : public UserCommand {
 public:
  RunSchedulerInboundTransaction(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  ~RunSchedulerInboundTransaction() override {}

  void do_command() override;
};

#endif
