// cmReservation: the central manager's view of one advance reservation.
//
// It adds to the library's Reservation (id, state, times, reserved node names, bound step ids) the
// reserved machines that exist as machine objects (resnodespath, from the highest machine index to
// the lowest, and reservation_bitmap by machine index), the bound steps that wait and that run
// (reswaitpath by step priority, resrunningstepspath by step id), the owner's user and group
// records whose reservation counts it keeps, and the machine of the owning schedd. The cluster's
// count of reservations, cur_total_reservations, is a static member.
//
// Reservations are reference-counted (Reservation); the daemon's reservation paths, every
// machine's reservation_path and each path here hold one reference each on their elements, and the
// last release deletes the object.
//
// Invariants, under the reservation lock (Reservation::ReservationLock): a machine is in
// resnodespath exactly when its index bit is set, and then its name is in reserved_nodes and this
// reservation is on the machine's reservation path; reserved_nodes may also name machines the
// central manager does not know yet. Every step on reswaitpath or resrunningstepspath carries this
// reservation's id as its reservation_id and has its id in bound_steps; bound_steps may also name
// steps on neither path (steps in other states). Lock order: the reservation's lock first; a
// machine's or a step's lock is taken only after it is released, so that no thread waits for a
// machine or a step while it holds a reservation.
//
// Log lines are written under D_RESERVATION; the detail lines carry D_RESERVATION with bit 26 of
// the flag set's low word (D_RESERVATION_DETAIL).
#ifndef QM_CM_CMRESERVATION_H
#define QM_CM_CMRESERVATION_H

#include "ReservationAvailability.h"
#include "qm/BitArray.h"
#include "qm/Machine.h"
#include "qm/Reservation.h"
#include "util/BTreeManager.h"
#include "util/SimpleVector.h"

class GroupRec;
class UserRec;
class cmMachine;
class cmStep;

class cmReservation : public Reservation {
 public:
  cmReservation();
  // A reservation received from a schedd: the library's copy of it, and the central manager's
  // own fields as the default constructor sets them.
  explicit cmReservation(const Reservation& received);
  ~cmReservation() override;

  // Attaches one machine: its name joins reserved_nodes when absent (exact match), it is enqueued
  // on resnodespath and its index bit set; after the reservation's lock is released a machine
  // newly enqueued gets the reservation on its own reservation path, one there already has its
  // reservation values reset under its lock. A null machine is logged and ignored.
  void addMachine(cmMachine* machine);
  // addMachine for each, in vector order.
  void addMachines(SimpleVector<cmMachine*>& machines);
  // For each name in order: a machine object's name is attached with addMachine, any other name
  // is appended to reserved_nodes as it stands (without a test for presence).
  void addMachines(Vector<string>& names);
  // Detaches one machine: nothing when its name is not in reserved_nodes (logged; the machine
  // stays attached); else the name goes unless keep_name, the machine leaves resnodespath and
  // the bitmap and, after the lock, the machine's reservation path.
  void removeMachine(cmMachine* machine, int keep_name);
  // removeMachine(m, 0) for each, in vector order.
  void removeMachines(SimpleVector<cmMachine*>& machines);
  // Detaches every machine object named in reserved_nodes (from the last name to the first),
  // keeping the names.
  void removeAllMachines();
  // removeAllMachines, then reserved_nodes is cleared, then addMachines of the new ones.
  void replaceMachines(SimpleVector<cmMachine*>& machines);

  // --- Bound steps --------------------------------------------------------------------------------
  // Records a step bound to this reservation (its reservation_id must be this id, else logged and
  // ignored): its id joins bound_steps, and it is filed on reswaitpath while idle-like, on
  // resrunningstepspath while running-like, on neither otherwise. A TERMINATED step already listed
  // leaves bound_steps instead. A null step is logged and ignored.
  void enqueue_step(cmStep* step);
  // Takes a step of this reservation off the path of its state; its id stays in bound_steps.
  void dequeue_step(cmStep* step);
  // Binds a step: its reservation_id becomes this id, its requested_reservation_id is cleared, it
  // is recorded (enqueue_step) and its schedd is told (sendJobBindInfo).
  void bind_step(cmStep* step);
  // Removes the step's id from bound_steps only; the caller took the step off the paths first.
  void unbind_step(cmStep* step);
  // Releases every bound step (when the reservation goes): bound_steps is cleared; each waiting
  // step is refiled as an ordinary step, each running one keeps running; every one loses its
  // reservation_id and its schedd is told. The step locks are taken one at a time after the
  // reservation's lock is released. The caller holds "Update Queues".
  void unbind_all_steps();

  // Stores the state (the library refuses one outside 0-5, which is logged "unknown state" and
  // runs nothing) and runs its entry actions: SETUP checks every reserved machine name
  // (unknown 1, else the machine's prepareForReservationUse after resetReservationValues, under its
  // lock), preempts the unbound steps on the reserved machines when RESERVATION_PREEMPTION is on
  // (setup_preemption), and, when a machine is not usable, logs it and calls setupErrorMail; the
  // machines stay reserved. ACTIVE and ACTIVE_SHARED recompute every reserved machine's reservation values under
  // its lock. The first entry into CANCEL or COMPLETE counts the reservation out (user, group,
  // cluster); a later one does not. The caller holds "Update Queues".
  void setReservationStatus(int state);
  using Reservation::setupErrorMail;
  // The setup error mail (catalogue set 53): to the QMILL_ADMIN names, each followed by one blank,
  // then the owner; subject 4083-800 naming the reservation, the body head 4083-801 with the start
  // time, then one "   <name>:\t<text>" line for each reserved name whose availability code (one
  // per reserved_nodes entry) is not RES_AVAILABLE. The caller holds the reservation's read
  // lock.
  virtual void setupErrorMail(SimpleVector<RESAvailability>& availability);
  // The mode reset mail (4083-808, body 4083-809) with the mode the reservation had when it was
  // received; its mode field holds the new one. The caller holds the reservation's read lock.
  virtual void modeResetMail(int old_mode);

  // A new owner and owning group (either name may be empty: that one stays). For a name given,
  // under the reservation's write lock: logged, the old record counts one reservation less, the
  // given record (which must not be null) one more and becomes the reservation's record.
  void changeReservationOwnerGroup(const string& owner, UserRec* user, const string& group, GroupRec* grp);

  // Binds the owner's records (fetched with cm::do_get_user / do_get_group when null) and the
  // owning schedd's machine, and counts the reservation in (cluster, user and group); logged
  // "RES: Adding reservation ...". Takes no lock: the object is known to no other thread yet.
  void initializeCM(UserRec* user, GroupRec* group);

  // The library's text, then the bitmap and the three path counts, one "\t RES: " line each.
  void to_string(string& text) override;

  // Reservations counted in by initializeCM and not yet counted out.
  static int cur_total_reservations;

  // Bound steps in an idle-like state, by step_prio_compare (filled by the step binding).
  BTreeManager<cmStep, cmStep> reswaitpath;
  // Bound steps in a running-like state, by step id (filled by the step binding).
  BTreeManager<cmStep, cmStep> resrunningstepspath;
  // The reserved machines that exist as machine objects, highest index first.
  BTreeManager<cmMachine, cmMachine> resnodespath;
  // Bit i is set while the machine of index i is in resnodespath.
  BitArray reservation_bitmap{0, 0};
  // Not owned; null until initializeCM.
  UserRec* user_rec = nullptr;
  GroupRec* group_rec = nullptr;
  // The owning schedd's machine (not owned); set by initializeCM.
  QmMachine* schedd_machine = nullptr;

 private:
  // The SETUP machine check: one code per reserved_nodes entry; whether one is not usable.
  bool setup_machines(SimpleVector<RESAvailability>& availability);
  // The SETUP preemption. With RESERVATION_PREEMPTION on, under global_steppath (write) and the
  // job start preemption collection (read), every Pending or Running step, and every Starting or
  // Resume Pending one that does not wait on the collection's list to be preempted, becomes a
  // victim when it is preemptable, bound to no reservation, suspendable unless the method
  // (RESERVATION_PREEMPTION_METHOD) is a termination, and on one of resnodespath's machines; then,
  // under the collection (write), every step of a starting record that is preemptable, unbound and
  // on a machine named in reserved_nodes, whatever its suspendability. Each victim is logged; the
  // running ones get a victim record with the method and are ordered off with this id as the
  // preemptor, the starting ones give back their booked resources and lose their start (an Idle
  // one is unassigned virtually). The caller holds "Update Queues" and no step, machine or
  // reservation lock.
  void setup_preemption();
  cmReservation(const cmReservation&) = delete;
  cmReservation& operator=(const cmReservation&) = delete;
};

// Routes a newly made or received reservation: enters it into global_reservation_path under its
// id (logged; one already there is logged under D_ALWAYS and the routing goes on), then by state:
// WAITING onto the setup queue, SETUP onto the start queue (no SETUP entry actions run),
// ACTIVE and ACTIVE_SHARED into active_reservation_path and onto the end queue, CANCEL and COMPLETE
// (and any other state) nowhere else. resetModes (true for a reservation received from its
// schedd) clears SHARED and REMOVE_ON_IDLE of a WAITING one past its setup time and of a SETUP
// one, REMOVE_ON_IDLE of an active one and SHARED of an ACTIVE one; a changed mode is mailed
// (modeResetMail). Then the steps waiting on orphanpath for it are bound. Answers whether the mode
// was changed. The caller holds "Update Queues".
bool enqueue_reservation(cmReservation* reservation, bool resetModes);

#endif
