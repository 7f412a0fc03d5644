// The collector transactions (CollectorCmd.h).
#include "CollectorCmd.h"

#include <time.h>

#include "cm.h"
#include "cmMachine.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"

namespace {

// queues_lock, then the machine's lock, for one collector transaction, with the traces of both;
// queues_lock is released first.
class ScheddReportHold {
 public:
  ScheddReportHold(cmMachine* machine, const char* transaction) : queues_(transaction), machine_(machine, transaction) {}
  // The body runs before the members are destroyed. Without this call they would go in reverse
  // order of declaration, and the machine's lock would be released first.
  ~ScheddReportHold() { queues_.release(); }
  ScheddReportHold(const ScheddReportHold&) = delete;
  ScheddReportHold& operator=(const ScheddReportHold&) = delete;

 private:
  // Members are constructed in the order they are declared, so queues_ has to stay above machine_
  // for queues_lock to be taken first.
  UpdateQueuesGuard queues_;
  CollectorMachineHold machine_;
};

}  // namespace

// The request is traced before the call that can block, so a waiting transaction shows "Requested"
// with no "Acquired" after it. Only the pointer to the transaction name is kept, so the text must
// outlive the hold.
CollectorMachineHold::CollectorMachineHold(cmMachine* machine, const char* transaction)
    : machine_(machine), transaction_(transaction) {
  dprintfx(D_LOCKING, 0, " LOCK: Requested lock for qmmachine for machine %s in %s\n", machine_->name().chars(),
           transaction_);
  machine_->machine_lock.p();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for qmmachine for machine %s in %s\n", machine_->name().chars(),
           transaction_);
}

// Reads the machine's name after giving up the lock, so the machine must outlive the hold.
CollectorMachineHold::~CollectorMachineHold() {
  machine_->machine_lock.v();
  dprintfx(D_LOCKING, 0, " LOCK: Released lock for qmmachine for machine %s in %s\n\n", machine_->name().chars(),
           transaction_);
}

cmMachine* InboundColTransAction::peer_cm_machine() const { return dynamic_cast<cmMachine*>(peer_machine); }

// The do_command methods use the peer without a null check and rely on the one made here.
void InboundColTransAction::log_trans_start() {
  TransAction::log_trans_start();
  cmMachine* machine = peer_cm_machine();
  if (machine == nullptr) QM_EXCEPT("InboundColTransAction created with qmmachine NULL.");
  MachineLockGuard hold(machine, "virtual void InboundColTransAction::log_trans_start()");
  machine->set_flag(cmMachine::SCHEDD_CONTACTED);
}

void ScheddResetCommand::do_command() {
  cmMachine* machine = peer_cm_machine();
  dprintfx(D_FULLDEBUG, 0, "Got ScheddReset command from %s\n", machine->name().chars());
  // Tested before either lock is taken. A fenced schedd's reset changes nothing here, though
  // log_trans_start has already marked the machine as contacted.
  if (machine->schedd_fenced()) {
    dprintfx(D_ALWAYS, 0, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n",
             machine->name().chars());
    return;
  }
  ScheddReportHold hold(machine, "ScheddResetCommand::do_command");
  machine->set_time_stamp(static_cast<int>(time(nullptr)));
  machine->set_schedd_state(0);
  machine->set_connected(1);
  machine->schedd_reset();
}

void ScheddShutdownCommand::do_command() {
  cmMachine* machine = peer_cm_machine();
  dprintfx(D_ALWAYS, 0, "SCHEDD shutdown for \"%s\"\n", machine->name().chars());
  ScheddReportHold hold(machine, "ScheddShutdownCommand::do_command");
  machine->set_time_stamp(static_cast<int>(time(nullptr)));
  machine->set_connected(0);
  // A schedd not marked up is still stamped and disconnected; only the takedown is skipped.
  if (machine->has_flag(cmMachine::SCHEDD_UP)) machine->schedd_down();
}
