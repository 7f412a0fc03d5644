// The choice of the machines of a new or changed reservation for a period [begin_time, end_time)
// (the start less the setup time, the start plus the duration; seconds since the epoch).
//
// Every machine of serverpath is rated with cmMachine::availableForReservation; the ones rated at
// least at the threshold (RES_FREE for a requester, RES_ADMIN_ONLY for an administrator) are the
// candidates, gathered into cm::RESserverpath, whose order (RESmachine_prio_compare) decides which
// are taken first. RESserverpath holds the last gathering's candidates until the next one.
//
// The selections return a new vector (capacity 0, growth 5) that the caller owns and deletes; the
// machines in it are not owned. All lines are written under D_RESERVATION unless stated.
//
// Locks: the caller holds the daemon's control lock and serverpath from the gathering to the end
// of the selection; RESserverpath is emptied under its own write lock and filled and walked
// without it. Each rating takes and releases the machine's lock.
#ifndef QM_CM_RESERVATIONSELECTION_H
#define QM_CM_RESERVATIONSELECTION_H

#include "cmMachine.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class cmReservation;
class cmStep;

// Empties RESserverpath and fills it with the machines of serverpath rated at least
// who_can_reserve (existing_res: the reservation being changed, or null); logs each candidate and
// answers their number.
int gatherMachinesAvailableForReservation(int begin_time, int end_time, cmReservation* existing_res,
                                          RESPrio who_can_reserve);
// The first count candidates of RESserverpath, or null when fewer are gathered (logged).
SimpleVector<cmMachine*>* selectMachinesForReservation(int count);
// The machines the backfill scheduler places the step on in reservation mode (over RESserverpath),
// node by node (a machine of two nodes twice), or null when there is no placement or no backfill
// scheduler. The caller holds the step's lock.
SimpleVector<cmMachine*>* selectMachinesForReservation(cmStep* step);
// The listed machines that qualify, in list order (duplicates included), or null. rc: -11 a name
// is no machine of the cluster (the walk stops unless allowed), -12 a machine does not permit
// reservations, -13 one not available (both stop the walk). allowed: how many listed names may be
// missing. The single name "all" asks for every candidate (null with rc 0 when there is none).
SimpleVector<cmMachine*>* selectMachinesForReservation(SimpleVector<string>& hostlist, int& rc, int begin_time,
                                                       int end_time, cmReservation* existing_res,
                                                       RESPrio who_can_reserve, int allowed);

#endif
