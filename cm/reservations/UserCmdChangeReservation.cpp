// The change-reservation command (ChangeReservationInboundTransaction, UserCmd.h).
#include <errno.h>
#include <time.h>

#include <climits>
#include <mutex>
#include <new>

#include "GroupRec.h"
#include "NegotiatorCmd.h"
#include "ReservationCommand.h"
#include "ReservationSelection.h"
#include "UserCmd.h"
#include "UserRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmReservation.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"

// How long a change by job step waits for a step that is not yet known: up to step_wait_tries
// looks, each preceded by a sleep of step_wait_ms. With 10 and 1000 a missing step costs about 10
// seconds, and a step that is already there still costs one sleep of a second.
int ChangeReservationInboundTransaction::step_wait_tries = 10;
int ChangeReservationInboundTransaction::step_wait_ms = 1000;

using namespace reservation_command;

namespace {

const char kCheck[] = "RES: ChangeReservationInboundTransaction::checkRequest: ";
const char kCheckState[] = "RES: ChangeReservationInboundTransaction:checkRequest: ";
const char kLimits[] = "RES: ChangeReservationInboundTransaction::checkLimits: ";
const char kSelect[] = "RES: ChangeReservationCmd: selectMachines: ";

// Minutes, as configured in the cluster; callers multiply by 60 before adding the value to a time.
// Without a cluster object there is no advance time to keep.
int min_advance_minutes() { return cluster() != nullptr ? cluster()->reservation_min_advance_time() : 0; }

// Looks a node name up and gives back a reference that the caller must release with rel_ref. A
// machine that exists but is no cmMachine is released here and reported as null, so the caller
// sees one "not found" case and no reference is lost.
cmMachine* find_machine(const string& name) {
  Machine* found = Machine::find_machine(const_cast<char*>(name.chars()));
  cmMachine* machine = dynamic_cast<cmMachine*>(found);
  if (machine == nullptr && found != nullptr) found->rel_ref(nullptr);
  return machine;
}

// One wait for a job step at a time; a second request waits for the first, without the control
// lock.
std::mutex step_wait_mutex;

// Sleeps the full time even when signals arrive: nanosleep writes the unslept rest back into ts,
// and the loop goes on with that rest. The split keeps the nanoseconds below one second, as
// nanosleep demands: 1500 ms becomes 1 s and 500000000 ns.
void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

ChangeReservationInboundTransaction::ChangeReservationInboundTransaction(QmStream& stream, QmMachine* peer)
    : UserCommand(stream, peer) {}

// Releases what the checks and the selection left in the members, whichever step the command
// stopped at. The two machine vectors belong to the transaction, while the reservation and the
// step are counted references. The negotiator thread is tapped on refused requests as well as on
// successful ones.
ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {
  node_list_input.clear();
  user_list.clear();
  group_list.clear();
  delete selected_machines;
  delete added_machines;
  if (reservation != nullptr) reservation->rel_ref(nullptr);
  if (step != nullptr) step->rel_ref(nullptr);
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
  machines_to_remove.clear();
  names_to_remove.clear();
}

// Keeps the outcome of sending in status. changeReservation does not look at it afterwards, so a
// change stays in force even if the answer could not be delivered.
void ChangeReservationInboundTransaction::reply(int value) { status = send_answer(*stream, value); }

// Leaves the sequence to the shared runner and supplies what is particular to this command: how
// the request is read, how the change is applied and what is logged on failure.
void ChangeReservationInboundTransaction::do_command() {
  static const CommandNames kNames = {"ChangeReservationCmd",
                                      "API",
                                      D_RESERVATION,
                                      "receiveRequestfromAPI",
                                      "virtual void ChangeReservationInboundTransaction::do_command()",
                                      "RES: ChangeReservationInboundTransaction::do_command"};
  run_reservation_command(
      *this, kNames, &ChangeReservationInboundTransaction::receiveRequestfromAPI,
      &ChangeReservationInboundTransaction::changeReservation, [this] {
        // The lambda captures this and reads result_code when it runs, so it reports the code set
        // by the step that refused the request, not the value at the time of the call.
        dprintfx(D_ALWAYS, 0, "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = %d(%s).\n",
                 reservation_id.chars(), result_code, reservation_rc(result_code));
        return result_code;
      });
}

// Reads the request record and copies it into the transaction. Answers -1 when no record could be
// received and 0 otherwise. A job step that does not turn up during the wait is no error here;
// selectMachines looks for it again and then answers RESERVATION_JOBSTEP_NOT_EXIST.
int ChangeReservationInboundTransaction::receiveRequestfromAPI() {
  QmChangeReservationParms* record =
      receive_record<QmChangeReservationParms>(*stream, "ChangeReservationInboundTransaction::receiveRequestfromAPI");
  if (record == nullptr) return -1;
  if (record->node_op == RESERVATION_BY_JOBSTEP) {
    // The step of a job file the tool has just submitted may not have reached us yet. The wait
    // gives up the control lock, so that the daemon answers other requests meanwhile.
    std::unique_lock<std::mutex> one_at_a_time(step_wait_mutex, std::defer_lock);
    {
      BlockingSection waiting;
      // The mutex is locked with the control lock given up. The holder of the mutex takes the
      // control lock back after each sleep to look for its step, so a second request that blocked
      // here while keeping the control lock would stop both for good.
      one_at_a_time.lock();
    }
    for (int count = 1; count <= step_wait_tries; ++count) {
      {
        // The inner scope ends the blocking section before find_step is called, so the lookup runs
        // with the control lock held again.
        BlockingSection waiting;
        sleep_ms(step_wait_ms);
      }
      cmStep* found = find_step(record->job_step);
      if (found != nullptr) {
        dprintfx(D_RESERVATION, 0, "RES: %s: Step %s is found at count %d.\n",
                 "int ChangeReservationInboundTransaction::receiveRequestfromAPI()", record->job_step.chars(), count);
        // The wait needs to know only that the step exists. Its reference is dropped at once, and
        // selectMachines obtains its own later.
        found->rel_ref(nullptr);
        break;
      }
    }
  }
  // The record is deleted below, so the later steps work on these copies. They are also rewritten
  // on the way: checkRequest sets an operation such as owner_op or node_op to -1 when the request
  // would change nothing.
  reservation_id = record->reservation_id;
  unused_text = record->unused_text;
  node_list_input = record->node_list_input;
  user_list = record->user_list;
  group_list = record->group_list;
  start_time = record->start_time;
  duration = record->duration;
  number_of_nodes = record->number_of_nodes;
  job_step = record->job_step;
  new_group_owner = record->new_group_owner;
  new_owner = record->new_owner;
  start_time_op = record->start_time_op;
  duration_op = record->duration_op;
  node_op = record->node_op;
  shared_mode = record->shared_mode;
  remove_on_idle_mode = record->remove_on_idle_mode;
  user_list_op = record->user_list_op;
  group_list_op = record->group_list_op;
  group_owner_op = record->group_owner_op;
  owner_op = record->owner_op;
  dprintfx(D_RESERVATION, 0,
           "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: Received request to "
           "change reservation %s\n",
           reservation_id.chars());
  delete record;
  return 0;
}

// Validates the request against the present reservation and derives the values the later steps
// use: the new start and duration, begin_time and end_time, the node counts, host_list and the two
// change flags. It has to run before checkLimits, selectMachines and changeReservation, which use
// the reservation pointer without a null test. The reservation itself is not altered here.
int ChangeReservationInboundTransaction::checkRequest() {
  // The default for the refusals below that return without setting a code of their own. Refusals
  // of another kind overwrite it first, and RESERVATION_OK is stored only at the very end.
  result_code = RESERVATION_REQUEST_DATA_NOT_VALID;
  int changes = 0;
  string id = reservation_id;
  // The pointer stays in the member for the rest of the command and is released by the destructor.
  reservation = cm::thecm->global_reservation_path.find(&id);
  if (reservation == nullptr) {
    result_code = RESERVATION_NOT_EXIST;
    dprintfx(D_ALWAYS, 0, "%sRESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", kCheck, reservation_id.chars());
    return result_code;
  }
  const int state = reservation->state();
  if (state == Reservation::CANCEL || state == Reservation::COMPLETE) {
    result_code = RESERVATION_WRONG_STATE;
    dprintfx(D_ALWAYS, 0, "%s%s: Reservation %s is in the %s state. Reservation can't be changed.\n", kCheckState,
             reservation_rc(result_code), reservation_id.chars(), reservation_state(state));
    return result_code;
  }
  // Once a reservation has left WAITING its start is fixed, and its nodes can change only by named
  // additions, named deletions or a positive count.
  if (state != Reservation::WAITING) {
    if (start_time_op >= 0) {
      result_code = RESERVATION_WRONG_STATE;
      dprintfx(D_ALWAYS, 0, "%s%s: Reservation %s is in the %s state. Can't change start_time.\n", kCheckState,
               reservation_rc(result_code), reservation_id.chars(), reservation_state(state));
      return result_code;
    }
    // A count of zero is refused here with RESERVATION_WRONG_STATE, whereas for a waiting
    // reservation the same request passes and is dropped further down as no change.
    const bool allowed_node_change = node_op < 0 || node_op == RESERVATION_HOSTLIST_ADD ||
                                     node_op == RESERVATION_HOSTLIST_DELETE ||
                                     (node_op == RESERVATION_ADD_NUM_NODE && number_of_nodes > 0);
    if (!allowed_node_change) {
      result_code = RESERVATION_WRONG_STATE;
      dprintfx(D_ALWAYS, 0,
               "%s%s: Reservation %s is in the %s state. Can't change reserved nodes except to add/delete specified "
               "nodes or to add a number of nodes.\n",
               kCheckState, reservation_rc(result_code), reservation_id.chars(), reservation_state(state));
      return result_code;
    }
  }
  dprintfx(D_RESERVATION, 0, "%sFound reservation %s: state=%s, owner=%s, start_time=%s", kCheck,
           reservation_id.chars(), reservation_state(state), reservation->owner().chars(),
           date_text(reservation->start_time()).chars());
  // The requestor's name and the administrator flag come from the connection, not from the request
  // record. Both are kept, because selectMachines needs them for the threshold and for the
  // ownership of a job step.
  is_administrator = stream->isQuarrymillAdministrator() != 0 ? 1 : 0;
  requestor = stream->userName();
  dprintfx(D_RESERVATION, 0, "RES: ChangeReservationCmd: requestor=%s, isQMadmin=%d, securityId=%s\n",
           requestor.chars(), is_administrator, stream->getIdentity().user.chars());
  if (!is_administrator && requestor != reservation->owner()) {
    result_code = RESERVATION_NO_PERMISSION;
    dprintfx(D_ALWAYS, 0, "%sRESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n", kCheck,
             requestor.chars(), reservation_id.chars());
    return result_code;
  }
  if (owner_op > 0) {
    ++changes;
    if (new_owner.length() == 0) {
      dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new owner string is empty.\n", kCheck);
      return result_code;
    }
    // Tested before the administrator rule, so an owner who names himself gets no refusal. Setting
    // owner_op to -1 makes checkLimits and changeReservation treat the request as if no owner had
    // been given, and the count of changes is taken back.
    if (new_owner == reservation->owner()) {
      dprintfx(D_RESERVATION, 0, "%snew owner is the same as the original owner. Owner will not be changed.\n",
               kCheck);
      --changes;
      owner_op = -1;
    } else if (!is_administrator) {
      result_code = RESERVATION_NO_PERMISSION;
      dprintfx(D_ALWAYS, 0,
               "%sRESERVATION_NO_PERMISSION: %s has no permission to change owner of reservation %s. Only a QM admin "
               "is allowed to do that.\n",
               kCheck, requestor.chars(), reservation_id.chars());
      return result_code;
    }
  }
  if (group_owner_op > 0) {
    ++changes;
    if (new_group_owner.length() == 0) {
      dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new group owner string is empty.\n", kCheck);
      return result_code;
    }
    // As with the owner, naming the present group cancels the operation. A different group needs
    // no administrator here; the limits of the new group are tested in checkLimits.
    if (new_group_owner == reservation->group()) {
      dprintfx(D_RESERVATION, 0,
               "%snew group owner is the same as the original group owner. Group owner will not be changed.\n",
               kCheck);
      --changes;
      group_owner_op = -1;
    }
  }
  // A negative mode means leave as it is, 0 turns the mode off and a positive value turns it on.
  // In ACTIVE_SHARED even a request that would keep the mode on is refused.
  if (shared_mode >= 0) {
    if (state == Reservation::ACTIVE_SHARED) {
      result_code = RESERVATION_WRONG_STATE;
      dprintfx(D_ALWAYS, 0, "%s%s: Reservation %s is in the %s state. Can't change shared mode.\n", kCheckState,
               reservation_rc(result_code), reservation_id.chars(), reservation_state(state));
      return result_code;
    }
    ++changes;
  }
  if (remove_on_idle_mode >= 0) ++changes;
  // The operation and its list belong together: an operation without names is refused, and a list
  // sent without an operation is ignored, here and in changeReservation.
  if (user_list_op > 0) {
    ++changes;
    if (user_list.size() == 0) {
      dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: user_list.size() = %d\n", kCheck, user_list.size());
      return result_code;
    }
  }
  if (group_list_op > 0) {
    ++changes;
    if (group_list.size() == 0) {
      dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: group_list.size() = %d\n", kCheck,
               group_list.size());
      return result_code;
    }
  }
  // The new start and duration in 64 bits: a sum outside 0..2147483647 is refused.
  long long start = reservation->start_time();
  long long length = reservation->duration();
  if (start_time_op == RESERVATION_START_SET) {
    start = start_time;
    ++changes;
  } else if (start_time_op == RESERVATION_START_SHIFT) {
    // In a shift the request's start_time is an offset and may be negative: a start of 1000000
    // shifted by -600 becomes 999400.
    start += start_time;
    ++changes;
  }
  if (duration_op == RESERVATION_DURATION_SET) {
    length = duration;
    ++changes;
  } else if (duration_op == RESERVATION_DURATION_SHIFT) {
    // The duration shifts the same way: 3600 with -600 gives 3000, while -3600 gives 0 and is
    // refused by the next test.
    length += duration;
    ++changes;
  }
  // With a start of 2147480000 and a duration of 7200 each value fits by itself, but the end would
  // be 2147487200 and the request is refused. The test also runs when no time change was asked
  // for, on the reservation's present values. After it the casts to int cannot lose anything.
  if (start <= 0 || length <= 0 || outside_time_range(start) || outside_time_range(length) ||
      outside_time_range(start + length)) {
    dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %lld\n", kCheck, start,
             length);
    return result_code;
  }
  new_start_time = static_cast<int>(start);
  new_duration = static_cast<int>(length);
  // Without a start or duration operation the period stays as it is, and if no nodes were asked
  // for either, the machines are untouched too. A change of just the user list therefore clears
  // both flags, skips the advance time test below and makes selectMachines return at once.
  if (start_time_op < 0 && duration_op < 0) {
    change_time_period = 0;
    if (node_op < 0) change_machine_resources = 0;
  }
  dprintfx(D_RESERVATION, 0, "%schange_time_period=%d, change_machine_resources=%d, start_time = %d, duration = %d\n",
           kCheck, change_time_period, change_machine_resources, new_start_time, new_duration);
  const long long setup = setup_seconds();
  // The reserved period begins before the start by the setup time. With a new start of 1000000, a
  // setup of 900 and a duration of 3600, begin is 999100 and end is 1003600, as the duration
  // counts from the start. Without a new start the reservation keeps the setup time it already
  // has.
  const long long begin = start_time_op >= 0 ? start - setup : reservation->setup_time();
  const long long end = start + length;
  const long long now = time(nullptr);
  const long long advance = static_cast<long long>(min_advance_minutes()) * 60;
  // Only a change of the period needs a usable begin and advance limit. For other changes a begin
  // outside the range does not refuse the request; it is stored as 0 on the next step.
  if (change_time_period && (outside_time_range(now + advance) || outside_time_range(begin))) {
    log_advance_out_of_range(kCheck, advance, now, new_start_time);
    return result_code;
  }
  begin_time = outside_time_range(begin) ? 0 : static_cast<int>(begin);
  end_time = static_cast<int>(end);
  // The test uses begin, not start: a start 300 seconds ahead with a setup of 900 seconds would
  // have had to begin 600 seconds ago, so it is refused. This holds for administrators as well.
  if (start_time_op >= 0 && begin < now) {
    result_code = RESERVATION_TOO_CLOSE;
    dprintfx(D_ALWAYS, 0,
             "%sRESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: current_time = %lld, "
             "begin_time = %d\n",
             kCheck, now, begin_time);
    return result_code;
  }
  // Catches a duration cut below the time already elapsed: a reservation started 3000 seconds ago
  // and set to 1800 seconds would have ended 1200 seconds ago. An end equal to the present second
  // still passes.
  if (end < now) {
    result_code = RESERVATION_TOO_CLOSE;
    dprintfx(D_ALWAYS, 0,
             "%sRESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: current_time = %lld, end_time = "
             "%d\n",
             kCheck, now, end_time);
    return result_code;
  }
  // Kept as designed: an owner's change that moves machines must lie the advance time ahead, so
  // an owner cannot lengthen a started reservation; an administrator can.
  if (!is_administrator && change_machine_resources && start < now + advance) {
    result_code = RESERVATION_TOO_CLOSE;
    log_too_close(kCheck, advance, setup, now, new_start_time);
    return result_code;
  }
  if (node_op > 0) {
    ++changes;
    Vector<string>& reserved = reservation->reserved_nodes();
    // The default for the kinds that do not compute a count of their own.
    new_number_of_nodes = reserved.size();
    switch (node_op) {
      case RESERVATION_BY_NODE:
        new_number_of_nodes = number_of_nodes;
        if (number_of_nodes <= 0) {
          dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_NODE: number_of_nodes = %d\n",
                   kCheck, number_of_nodes);
          return result_code;
        }
        break;
      case RESERVATION_ADD_NUM_NODE:
        // With node_op at -1 the request goes on as if no nodes had been named. If the period
        // changes as well, selectMachines still has to prove the present nodes for it, so the
        // machine flag is cleared only when the period stays.
        if (number_of_nodes == 0) {
          dprintfx(D_RESERVATION, 0,
                   "%snumber of nodes to add/delete is 0. Reserved nodes will not be changed.\n", kCheck);
          --changes;
          node_op = -1;
          if (change_time_period == 0) change_machine_resources = 0;
          break;
        }
        // The count is signed: with 8 reserved nodes, -3 gives 5 nodes and a to_delete of 3. For
        // an addition to_delete turns negative, but selectMachines returns from its adding branch
        // before reading it. A result of no nodes at all is refused.
        new_number_of_nodes = reserved.size() + number_of_nodes;
        to_delete = -number_of_nodes;
        if (new_number_of_nodes <= 0) {
          dprintfx(D_ALWAYS, 0,
                   "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_ADD_NUM_NODE: number_of_nodes = %d, number "
                   "changed = %d\n",
                   kCheck, new_number_of_nodes, number_of_nodes);
          return result_code;
        }
        break;
      case RESERVATION_BY_HOSTLIST:
      case RESERVATION_HOSTLIST_ADD:
      case RESERVATION_HOSTLIST_DELETE:
        if (node_list_input.size() == 0) {
          dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d\n", kCheck,
                   node_list_input.size());
          return result_code;
        }
        if (node_op == RESERVATION_HOSTLIST_DELETE) {
          // At least one node must remain, so naming as many nodes as are reserved is refused
          // before the names are compared.
          if (node_list_input.size() >= reserved.size()) {
            dprintfx(D_ALWAYS, 0,
                     "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, number of nodes to be "
                     "deleted is not less than the total number of reserved nodes(%d)\n",
                     kCheck, node_list_input.size(), reserved.size());
            return result_code;
          }
          // host_list starts as a copy of the reserved nodes and loses each named one, which
          // leaves the nodes that stay. selectMachines checks exactly these when the period
          // changes too. As a found name is taken out, naming a node twice fails at the second
          // look once its single entry is gone.
          host_list.clear();
          for (int i = 0; i < reserved.size(); ++i) host_list.insert(reserved[i]);
          for (int i = 0; i < node_list_input.size(); ++i) {
            const int at = host_list.locate(node_list_input[i]);
            if (at < 0) {
              dprintfx(D_ALWAYS, 0,
                       "%sRESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) must be a reserved node of "
                       "reservation %s already.\n",
                       kCheck, node_list_input[i].chars(), reservation_id.chars());
              return result_code;
            }
            host_list.fast_remove(at);
          }
          to_delete = node_list_input.size();
        } else if (node_op == RESERVATION_HOSTLIST_ADD) {
          for (int i = 0; i < node_list_input.size(); ++i) {
            // One name that is already reserved refuses the whole addition; the remaining names
            // are not added without it.
            if (reserved.find(node_list_input[i])) {
              dprintfx(D_ALWAYS, 0,
                       "%sRESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a reserved node already.\n",
                       kCheck);
              return result_code;
            }
          }
          // Here host_list holds the new and the present nodes together and supplies the count
          // to_select. The selection itself takes the new names from node_list_input and checks
          // the present ones separately.
          host_list.clear();
          for (int i = 0; i < node_list_input.size(); ++i) host_list.insert(node_list_input[i]);
          for (int i = 0; i < reserved.size(); ++i) host_list.insert(reserved[i]);
          to_add = node_list_input.size();
        } else {
          // The given list replaces the reserved nodes, so host_list is just that list, and names
          // not yet reserved are counted as additions. This kind does not demand that any present
          // node be kept.
          host_list.clear();
          for (int i = 0; i < node_list_input.size(); ++i) {
            host_list.insert(node_list_input[i]);
            if (!reserved.find(node_list_input[i])) {
              dprintfx(D_RESERVATION, 0,
                       "%sRESERVATION_BY_HOSTLIST: %s is not yet a reserved node of reservation %s.\n", kCheck,
                       node_list_input[i].chars(), reservation_id.chars());
              ++to_add;
            }
          }
          // What is dropped is the reserved nodes less those that appear in the list. With A, B, C
          // reserved and B, C, D, E given, to_add is 2 and to_delete is 3 - 4 + 2 = 1, which is A.
          to_delete = reserved.size() - node_list_input.size() + to_add;
        }
        to_select = host_list.size();
        dprintfx(D_RESERVATION, 0, "%sChange reservation %s: %d to be added; %d to be deleted; %d to be selected.\n",
                 kCheck, reservation_id.chars(), to_add, to_delete, to_select);
        break;
      case RESERVATION_BY_JOBSTEP:
        if (job_step.length() == 0) {
          dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: job_step.length() = %d\n",
                   kCheck, job_step.length());
          return result_code;
        }
        break;
      default:
        // No selection serves another kind; refused, so that no change reaches the machines
        // without a list.
        dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_op = %d\n", kCheck, node_op);
        return result_code;
    }
  }
  // A request without effective changes is not refused. It is logged and answered RESERVATION_OK,
  // and changeReservation would still record who modified the reservation and when.
  if (changes == 0) dprintfx(D_ALWAYS, 0, "%snumber_of_requested_changes == 0\n", kCheck);
  result_code = RESERVATION_OK;
  return result_code;
}

// Finds the user and group records that are to hold the reservation and tests their limits. A
// missing record imposes no limit, and a negative maximum is no limit in the single tests.
// Administrators are not exempt. The records stay in the members, because changeReservation passes
// them on with the new names.
int ChangeReservationInboundTransaction::checkLimits() {
  result_code = RESERVATION_OK;
  const bool owner_change = owner_op > 0;
  const bool group_change = group_owner_op > 0;
  user_rec = owner_change ? cm::thecm->do_get_user(const_cast<char*>(new_owner.chars())) : reservation->user_rec;
  group_rec = group_change ? cm::thecm->do_get_group(const_cast<char*>(new_group_owner.chars()))
                           : reservation->group_rec;
  // Only a new owner gains a reservation, so the count is not tested for the present one. The test
  // is "at or above", as the transferred reservation would come on top: with a maximum of 3 and 3
  // existing the change is refused, and a maximum of 0 refuses every transfer.
  if (owner_change && user_rec != nullptr && user_rec->max_reservations >= 0 &&
      user_rec->cur_total_reservations >= user_rec->max_reservations) {
    result_code = RESERVATION_USER_LIMIT_EXCEEDED;
    dprintfx(D_ALWAYS, 0,
             "%sRESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n",
             kLimits, user_rec->name.chars(), user_rec->max_reservations, user_rec->cur_total_reservations);
    return result_code;
  }
  // A change of owner tests the duration even if it stays the same, because the new owner's limit
  // may be shorter than the old one's. A duration equal to the limit is allowed.
  if ((owner_change || duration_op > 0) && user_rec != nullptr && user_rec->max_reservation_duration >= 0 &&
      user_rec->max_reservation_duration < new_duration) {
    result_code = RESERVATION_TOO_LONG;
    dprintfx(D_ALWAYS, 0,
             "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration (%d "
             "seconds) allowed for user %s\n",
             kLimits, new_duration, user_rec->max_reservation_duration, user_rec->name.chars());
    return result_code;
  }
  if (group_change && group_rec != nullptr && group_rec->max_reservations >= 0 &&
      group_rec->cur_total_reservations >= group_rec->max_reservations) {
    result_code = RESERVATION_GROUP_LIMIT_EXCEEDED;
    dprintfx(D_ALWAYS, 0,
             "%sRESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n",
             kLimits, group_rec->name.chars(), group_rec->max_reservations, group_rec->cur_total_reservations);
    return result_code;
  }
  // Same rule as for the user, and both must be satisfied: a duration the user may have is still
  // refused if the group's limit is shorter.
  if ((group_change || duration_op > 0) && group_rec != nullptr && group_rec->max_reservation_duration >= 0 &&
      group_rec->max_reservation_duration < new_duration) {
    result_code = RESERVATION_TOO_LONG;
    dprintfx(D_ALWAYS, 0,
             "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration (%d "
             "seconds) allowed for group %s\n",
             kLimits, new_duration, group_rec->max_reservation_duration, group_rec->name.chars());
    return result_code;
  }
  // A negative maximum on one side leaves the decision to the other, but with both negative
  // neither grants the right to own a reservation. User -1 with group 5 passes; user -1 with group
  // -1 is refused. When just one of the two changes, it is paired with the record the reservation
  // already has.
  if ((owner_change || group_change) && user_rec != nullptr && group_rec != nullptr &&
      user_rec->max_reservations < 0 && group_rec->max_reservations < 0) {
    result_code = RESERVATION_NO_PERMISSION;
    dprintfx(D_ALWAYS, 0,
             "%sRESERVATION_NO_PERMISSION: The new user/group combination can not own a reservation: UserRec %s, "
             "max_reservations = %d; GroupRec %s, max_reservations = %d\n",
             kLimits, user_rec->name.chars(), user_rec->max_reservations, group_rec->name.chars(),
             group_rec->max_reservations);
    return result_code;
  }
  return result_code;
}

// Works out which machines the change needs without touching the reservation. The result lies in
// selected_machines (nodes to keep or to install), added_machines (new nodes), or
// machines_to_remove and names_to_remove, and changeReservation applies it. Which of them is
// filled depends on node_op and on whether the period changes, so the conditions in both methods
// must be kept in step.
int ChangeReservationInboundTransaction::selectMachines() {
  static const char kFn[] = "int ChangeReservationInboundTransaction::selectMachines()";
  result_code = RESERVATION_OK;
  const RESPrio threshold = is_administrator ? RES_ADMIN_ONLY : RES_FREE;
  const char* id = reservation_id.chars();
  if (!change_machine_resources) {
    dprintfx(D_RESERVATION, 0,
             "%sMachine resources are not requested to be changed for reservation %s: return code = %d(%s).\n",
             kSelect, id, result_code, reservation_rc(result_code));
    return result_code;
  }
  const bool adding = node_op == RESERVATION_HOSTLIST_ADD || (node_op == RESERVATION_ADD_NUM_NODE && number_of_nodes > 0);
  // The present nodes must hold for the new period if they are all to stay, which is so without a
  // node request and when nodes are added. For a pure time change this check is the whole
  // selection; for an addition the branches below follow once it has succeeded.
  if (node_op < 0 || (change_time_period && adding)) {
    dprintfx(D_RESERVATION, 0, "%sCheck existing reserved nodes of reservation %s with time period change.\n", kSelect,
             id);
    selected_machines = selectMachinesForReservation(reservation->reserved_nodes(), result_code, begin_time, end_time,
                                                     reservation, threshold, 0);
    // A missing list without a reason becomes RESERVATION_HOST_UNAVAILABLE, so that RESERVATION_OK
    // implies a list is there. The same is done after the other selections by name.
    if (selected_machines == nullptr && result_code == RESERVATION_OK) result_code = RESERVATION_HOST_UNAVAILABLE;
    if (node_op < 0 || result_code != RESERVATION_OK) {
      if (result_code == RESERVATION_OK) {
        dprintfx(D_RESERVATION, 0, "%sOkay to change time period of reservation %s: return code = %d(%s).\n",
                 kSelect, id, result_code, reservation_rc(result_code));
      } else {
        dprintfx(D_ALWAYS, 0, "%sUnable to change time period of reservation %s: return code = %d(%s).\n", kSelect,
                 id, result_code, reservation_rc(result_code));
      }
      return result_code;
    }
    dprintfx(D_RESERVATION, 0,
             "%sChange time period of reservation %s and adding new nodes: Existing nodes are still good.\n", kSelect,
             id);
  }
  const char* kAddNum = "RES: ChangeReservationCmd: selectMachines: RESERVATION_ADD_NUM_NODE: ";
  if (node_op == RESERVATION_ADD_NUM_NODE && number_of_nodes > 0) {
    const int gathered = gatherMachinesAvailableForReservation(begin_time, end_time, nullptr, threshold);
    dprintfx(D_RESERVATION, 0,
             "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_ADD_NUM_NODE: "
             "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
             gathered, number_of_nodes);
    // The new nodes go into a vector of their own, since selected_machines may already hold the
    // present nodes, checked for the new period.
    added_machines = selectMachinesForReservation(number_of_nodes);
    if (added_machines == nullptr) {
      result_code = RESERVATION_HOST_UNAVAILABLE;
      dprintfx(D_ALWAYS, 0, "%sFailed to select %d new reserved nodes to add to reservation %s: return code = %d(%s).\n",
               kSelect, number_of_nodes, id, result_code, reservation_rc(result_code));
    }
    return result_code;
  }
  if (node_op == RESERVATION_ADD_NUM_NODE) {
    dprintfx(D_RESERVATION, 0, "%sDelete %d nodes from reserved nodes of reservation %s\n", kAddNum, to_delete, id);
    int remaining = 0;
    if (change_time_period) {
      // Passing to_delete lets the result be shorter than the reserved list, as nodes that do not
      // fit the new period can count among those to be deleted.
      selected_machines = selectMachinesForReservation(reservation->reserved_nodes(), result_code, begin_time,
                                                       end_time, reservation, threshold, to_delete);
      if (selected_machines == nullptr) {
        if (result_code == RESERVATION_OK) result_code = RESERVATION_HOST_UNAVAILABLE;
        dprintfx(D_ALWAYS, 0,
                 "%sNot enough existing nodes of reservation %s are available during the requested time period: "
                 "return code = %d(%s).\n",
                 kAddNum, id, result_code, reservation_rc(result_code));
        return result_code;
      }
      // What the period has not already sorted out must still be dropped. With 8 reserved and 3 to
      // delete, 5 nodes are to remain; if 7 came back, 7 - 5 = 2 more have to go, and if 5 came
      // back, none.
      remaining = selected_machines->size() - new_number_of_nodes;
      dprintfx(D_RESERVATION, 0, "%s%d reserved nodes of reservation %s are still available, %d remain to be deleted.\n",
               kAddNum, selected_machines->size(), id, remaining);
      // Walks from the end so that removing an entry does not move one still to be visited. Nodes
      // running steps bound to this reservation are passed over. Dropping a machine from the
      // vector is all that is needed, because changeReservation replaces the nodes with what is
      // left.
      for (int i = selected_machines->size() - 1; i >= 0 && remaining > 0; --i) {
        cmMachine* machine = (*selected_machines)[i];
        if (machine->runningBoundSteps(reservation_id) == 0) {
          --remaining;
          dprintfx(D_RESERVATION, 0, "%sNo bound steps running: %s can be deleted, %d remain to be deleted.\n", kAddNum,
                   machine->name().chars(), remaining);
          selected_machines->remove(i);
        }
      }
    } else {
      // With an unchanged period the other nodes stay in place, so the nodes to take out are
      // collected instead of the ones to keep.
      remaining = to_delete;
      Vector<string>& reserved = reservation->reserved_nodes();
      dprintfx(D_RESERVATION, 0, "%sThere are %d reserved nodes in reservation %s, %d need to be deleted.\n", kAddNum,
               reserved.size(), id, remaining);
      for (int i = reserved.size() - 1; i >= 0 && remaining > 0; --i) {
        cmMachine* machine = find_machine(reserved[i]);
        // A reserved name without a machine object has no bound steps to look at. It counts as a
        // deleted node and is noted by name, as there is no machine to put in the other vector.
        if (machine == nullptr) {
          names_to_remove.insert(reserved[i]);
          --remaining;
          dprintfx(D_RESERVATION, 0, "%sNo cmMachine object: \"%s\" can be deleted, %d remain to be deleted.\n",
                   kAddNum, reserved[i].chars(), remaining);
          continue;
        }
        if (machine->runningBoundSteps(reservation_id) == 0) {
          machines_to_remove.insert(machine);
          --remaining;
          dprintfx(D_RESERVATION, 0, "%sNo bound steps running: %s can be deleted, %d remain to be deleted.\n", kAddNum,
                   machine->name().chars(), remaining);
        }
        machine->rel_ref(nullptr);
      }
    }
    // Too few nodes without running bound steps refuses the request; a smaller number is not
    // accepted in place of the requested one.
    if (remaining > 0) {
      result_code = RESERVATION_NO_PERMISSION;
      dprintfx(D_RESERVATION, 0,
               "%sDelete %d nodes from reserved nodes for reservation %s: Can't find enough nodes with no bound steps "
               "running: return code = %d(%s).\n",
               kAddNum, to_delete, id, result_code, reservation_rc(result_code));
    } else {
      dprintfx(D_RESERVATION, 0, "%sOk to delete %d reserved nodes from reservation %s: return code = %d(%s).\n",
               kAddNum, to_delete, id, result_code, reservation_rc(result_code));
    }
    return result_code;
  }
  if (node_op == RESERVATION_BY_JOBSTEP) {
    // The reference is kept in the member beyond this method: changeReservation binds the step to
    // the reservation afterwards, and the destructor releases it.
    step = find_step(job_step);
    if (step == nullptr) {
      result_code = RESERVATION_JOBSTEP_NOT_EXIST;
    } else {
      // The write lock on the step is held over the ownership test, the idle test and the
      // selection, so the step judged idle is in the same state when machines are chosen for it.
      // It ends with this block, before the result is logged.
      StepLockGuard hold(step, StepLockGuard::WRITE, kFn);
      if (!is_administrator && !step->isOwner(requestor)) {
        result_code = RESERVATION_NO_PERMISSION;
      } else if (!step->isIdleLike()) {
        result_code = RESERVATION_JOBSTEP_NOT_IDLE;
      } else {
        const int gathered = gatherMachinesAvailableForReservation(begin_time, end_time, reservation, threshold);
        dprintfx(D_RESERVATION, 0,
                 "RES: ChangeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation "
                 "returned %d\n",
                 gathered);
        selected_machines = selectMachinesForReservation(step);
        if (selected_machines == nullptr) result_code = RESERVATION_HOST_UNAVAILABLE;
      }
    }
    dprintfx(D_RESERVATION, 0, "%sUse step %s to select new reserved nodes for reservation %s: return code = %d(%s).\n",
             kSelect, job_step.chars(), id, result_code, reservation_rc(result_code));
    return result_code;
  }
  if (node_op == RESERVATION_BY_NODE) {
    const int gathered = gatherMachinesAvailableForReservation(begin_time, end_time, reservation, threshold);
    dprintfx(D_RESERVATION, 0,
             "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_BY_NODE: "
             "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
             gathered, new_number_of_nodes);
    selected_machines = selectMachinesForReservation(new_number_of_nodes);
    if (selected_machines == nullptr) result_code = RESERVATION_HOST_UNAVAILABLE;
    dprintfx(D_RESERVATION, 0, "%sSelect %d new reserved nodes for reservation %s: return code = %d(%s).\n", kSelect,
             new_number_of_nodes, id, result_code, reservation_rc(result_code));
    return result_code;
  }
  // For a deletion with a new period host_list holds the remaining nodes, and these must be good
  // for that period. The deletion then continues to the last branch, where the nodes to go are
  // tested for bound steps; a replacement by list is finished here.
  if (node_op == RESERVATION_BY_HOSTLIST || (node_op == RESERVATION_HOSTLIST_DELETE && change_time_period)) {
    selected_machines =
        selectMachinesForReservation(host_list, result_code, begin_time, end_time, reservation, threshold, 0);
    if (selected_machines == nullptr && result_code == RESERVATION_OK) result_code = RESERVATION_HOST_UNAVAILABLE;
    if (node_op == RESERVATION_BY_HOSTLIST) {
      dprintfx(D_RESERVATION, 0, "%sSelect %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n",
               kSelect, node_list_input.size(), id, result_code, reservation_rc(result_code));
      return result_code;
    }
    dprintfx(D_RESERVATION, 0,
             "%sDelete %d specified hosts from reserved nodes for reservation %s: Check remaining nodes with new time "
             "period: return code = %d(%s).\n",
             kSelect, node_list_input.size(), id, result_code, reservation_rc(result_code));
    if (result_code != RESERVATION_OK) return result_code;
  }
  if (node_op == RESERVATION_HOSTLIST_ADD) {
    // Only the new names are checked. If the period changes, the present nodes have passed the
    // check at the top; if not, they keep the period they already have.
    added_machines =
        selectMachinesForReservation(node_list_input, result_code, begin_time, end_time, nullptr, threshold, 0);
    if (added_machines == nullptr && result_code == RESERVATION_OK) result_code = RESERVATION_HOST_UNAVAILABLE;
    dprintfx(D_RESERVATION, 0, "%sAdd %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n",
             kSelect, node_list_input.size(), id, result_code, reservation_rc(result_code));
    return result_code;
  }
  if (node_op == RESERVATION_HOSTLIST_DELETE) {
    const int count = node_list_input.size();
    for (int i = 0; i < count; ++i) {
      cmMachine* machine = find_machine(node_list_input[i]);
      if (machine == nullptr) {
        names_to_remove.insert(node_list_input[i]);
        dprintfx(D_RESERVATION, 0,
                 "%sDelete %d specified hosts from reserved nodes for reservation %s: %s has no cmMachine object in "
                 "the CM.\n",
                 kSelect, count, id, node_list_input[i].chars());
        continue;
      }
      const int running = machine->runningBoundSteps(reservation_id);
      // The first node with running bound steps ends the loop and refuses the whole deletion. Its
      // reference has to be released before the break, just as on the normal way through the loop.
      if (running != 0) {
        result_code = RESERVATION_NO_PERMISSION;
        dprintfx(D_RESERVATION, 0,
                 "%sDelete %d specified hosts from reserved nodes for reservation %s: %s is running bound steps: "
                 "return code = %d(%s).\n",
                 kSelect, count, id, node_list_input[i].chars(), result_code, reservation_rc(result_code));
        machine->rel_ref(nullptr);
        break;
      }
      // The two removal lists are applied when the period stays. With a new period the loop serves
      // as the test for bound steps, and changeReservation installs selected_machines instead.
      machines_to_remove.insert(machine);
      machine->rel_ref(nullptr);
    }
    dprintfx(D_RESERVATION, 0, "%sDelete %d specified hosts from reserved nodes for reservation %s: return code = %d(%s).\n",
             kSelect, count, id, result_code, reservation_rc(result_code));
  }
  return result_code;
}

// Applies what the earlier steps prepared; it tests nothing again and returns 0, so a refusal must
// have been made before it is called. Times come first, because a new start empties the node list
// that the node changes further down fill again.
int ChangeReservationInboundTransaction::changeReservation() {
  cm* central = cm::thecm;
  // A name goes to the owner change only when its kind survived the checks, so that a name sent
  // without its kind cannot skip the administrator and limit tests.
  const string owner_name = owner_op > 0 ? new_owner : string("");
  const string group_name = group_owner_op > 0 ? new_group_owner : string("");
  // An empty name stands for "unchanged", so changing just the group passes an empty owner name
  // together with the record of the present owner.
  if (owner_name.length() > 0 || group_name.length() > 0) {
    reservation->changeReservationOwnerGroup(owner_name, user_rec, group_name, group_rec);
  }
  if (start_time_op >= 0) {
    // The reservation is out of the setup queue while its start is changed. It goes back
    // unconditionally, since checkRequest admits a new start only for a reservation that is still
    // WAITING.
    central->reservationsetupqueue.dequeue(reservation);
    reservation->removeAllMachines();
    reservation->reserved_nodes().clear();
    reservation->setReservationStartTime(new_start_time);
    // Puts the checked nodes back after the clearing above when no node change was asked for. With
    // a node change they are filled in by the branches below; leaving both out would give a
    // reservation without nodes.
    if (node_op < 0 && selected_machines != nullptr) reservation->addMachines(*selected_machines);
    central->reservationsetupqueue.enqueue(reservation);
  }
  if (duration_op > 0) {
    // Unlike the setup queue, the end queue gets the reservation back only if it was in it. A
    // change of duration must not enter one that was not queued there.
    const bool was_queued = central->reservationendqueue.dequeue(reservation) != 0;
    reservation->setReservationDuration(new_duration);
    if (was_queued) central->reservationendqueue.enqueue(reservation);
  }
  if (user_list_op > 0) reservation->changeUsers(user_list_op, user_list);
  if (group_list_op > 0) reservation->changeGroups(group_list_op, group_list);
  const char* id = reservation_id.chars();
  // Comparing with 0 and with positive values separately matters, because a negative mode means
  // the request did not mention it and must leave the setting alone.
  if (shared_mode == 0) {
    dprintfx(D_RESERVATION, 0, "RES:ChangeReservationInboundTransaction::checkRequest: Turn off shared mode of reservation %s.\n", id);
    reservation->setModeShared(0);
  } else if (shared_mode > 0) {
    dprintfx(D_RESERVATION, 0, "RES:ChangeReservationInboundTransaction::checkRequest: Turn on shared mode of reservation %s.\n", id);
    reservation->setModeShared(1);
  }
  if (remove_on_idle_mode == 0) {
    dprintfx(D_RESERVATION, 0,
             "RES:ChangeReservationInboundTransaction::checkRequest: Turn off remove on idle mode of reservation %s.\n", id);
    reservation->setModeRemoveOnIdle(0);
  } else if (remove_on_idle_mode > 0) {
    dprintfx(D_RESERVATION, 0,
             "RES:ChangeReservationInboundTransaction::checkRequest: Turn on remove on idle mode of reservation %s.\n", id);
    reservation->setModeRemoveOnIdle(1);
  }
  const bool adding = node_op == RESERVATION_HOSTLIST_ADD || (node_op == RESERVATION_ADD_NUM_NODE && number_of_nodes > 0);
  const bool deleting_in_place = !change_time_period && (node_op == RESERVATION_HOSTLIST_DELETE ||
                                                         (node_op == RESERVATION_ADD_NUM_NODE && number_of_nodes < 0));
  // With a new start the reserved nodes were cleared above, so the first call restores the checked
  // ones and the second brings the new ones. Without a time change selected_machines is null here
  // and just the additions are made.
  if (adding) {
    if (selected_machines != nullptr && selected_machines->size() > 0) reservation->addMachines(*selected_machines);
    if (added_machines != nullptr && added_machines->size() > 0) reservation->addMachines(*added_machines);
  } else if (deleting_in_place) {
    if (machines_to_remove.size() > 0) reservation->removeMachines(machines_to_remove);
    if (names_to_remove.size() > 0) reservation->removeReservedNodes(names_to_remove);
  } else if (node_op > 0 && selected_machines != nullptr) {
    reservation->replaceMachines(*selected_machines);
  }
  dprintfx(D_RESERVATION, 0, "RES: reservation %s last modified by %s.\n", id, requestor.chars());
  reservation->reservationLastModifiedBy(requestor);
  reservation->setReservationModificationTime(static_cast<int>(time(nullptr)));
  // The requester is answered once the change is complete in memory, before the reservation data
  // is sent on and the steps are bound. Their outcome therefore does not alter the answer.
  reply(RESERVATION_OK);
  sendReservationData(reservation);
  // Leaves the request for a negotiation in the shared flag; the destructor taps the negotiator
  // thread later, when the flag is already set.
  central->negotiation_requested.store(1);
  // The step is set only for a change by job step. It is bound after the nodes chosen for it have
  // been installed.
  if (step != nullptr) {
    MakeReservationInboundTransaction::bind_steps_to(step, reservation_id, "ChangeReservationCmd");
  }
  string text;
  reservation->to_string(text);
  dprintfx(D_RESERVATION, 0, "%s\n", text.chars());
  return 0;
}
