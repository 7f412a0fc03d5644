// The make-reservation command (MakeReservationInboundTransaction, UserCmd.h).
#include <time.h>

#include <climits>
#include <new>
#include <vector>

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
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Stream.h"
#include "qm/TracedLock.h"

using namespace reservation_command;

namespace {

// Creates a reservation from a request that a schedd passes on. run_reservation_command drives the
// steps, and they build on each other through the members: receiveRequestfromSchedd fills the
// request fields, checkRequest bounds the times, checkLimits finds the user and group records, and
// selectMachines leaves the machines and perhaps a step for makeReservation. The checks and the
// selection put their outcome in result_code. makeReservation then answers, enqueues the
// reservation and binds the step or its job's steps. The destructor frees what the command still
// owns.
const char kCheckRequest[] = "RES: MakeReservationInboundTransaction::checkRequest: ";
const char kCheckLimits[] = "RES: MakeReservationInboundTransaction::checkLimits: ";

// -1 stands for no limit: checkLimits compares the count only with a maximum of 0 or more.
int max_reservations() { return cluster() != nullptr ? cluster()->max_reservations() : -1; }
// The configured value is multiplied by 60, so 5 becomes 300 seconds. Without a cluster no advance
// is demanded.
int min_advance_seconds() { return cluster() != nullptr ? cluster()->reservation_min_advance_time() * 60 : 0; }

// The owner's or the group's count of reservations at its maximum (a negative one is no limit):
// the code, logged; else 0.
template <class Record>
int count_limit(const Record& record, const char* who, const char* kind, int code) {
  // The count must still be below the maximum, since the new reservation is to be added to it:
  // with a maximum of 3, a count of 2 passes and 3 is refused. A maximum of 0 refuses even the
  // first.
  if (record.max_reservations < 0 || record.cur_total_reservations < record.max_reservations) return 0;
  dprintfx(D_ALWAYS, 0, "%sRESERVATION_%s_LIMIT_EXCEEDED: %s %s, max_reservations = %d, cur_total_reservations = %d\n",
           kCheckLimits, who, kind, record.name.chars(), record.max_reservations, record.cur_total_reservations);
  return code;
}

// A duration above the record's maximum (a negative one is no limit): -20, logged; else 0.
template <class Record>
int duration_limit(const Record& record, const char* kind, int duration) {
  // The maximum itself is allowed: with 3600, a duration of 3600 passes and 3601 is refused.
  if (record.max_reservation_duration < 0 || record.max_reservation_duration >= duration) return 0;
  dprintfx(D_ALWAYS, 0,
           "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration (%d "
           "seconds) allowed for %s %s\n",
           kCheckLimits, duration, record.max_reservation_duration, kind, record.name.chars());
  return RESERVATION_TOO_LONG;
}

}  // namespace

MakeReservationInboundTransaction::MakeReservationInboundTransaction(QmStream& stream, QmMachine* peer)
    : UserCommand(stream, peer) {}

// selected_machines belongs to the command even after a success, because makeReservation passes it
// on by reference; deleting a null pointer does nothing. The step's reference comes from find_step
// in selectMachines and is held until here, so that makeReservation can still bind the step.
MakeReservationInboundTransaction::~MakeReservationInboundTransaction() {
  node_list.clear();
  user_list.clear();
  group_list.clear();
  delete selected_machines;
  if (step != nullptr) step->rel_ref(nullptr);
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

// Keeps the result of sending in status, so a reply that could not be sent is noticed there and
// not in result_code.
void MakeReservationInboundTransaction::reply(int value) { status = send_answer(*stream, value); }

void MakeReservationInboundTransaction::do_command() {
  static const CommandNames kNames = {"MakeReservationCmd",
                                      "Schedd",
                                      D_ALWAYS,
                                      "receiveRequestfromSchedd",
                                      "virtual void MakeReservationInboundTransaction::do_command()",
                                      "RES: MakeReservationInboundTransaction::do_command"};
  run_reservation_command(
      *this, kNames, &MakeReservationInboundTransaction::receiveRequestfromSchedd,
      &MakeReservationInboundTransaction::makeReservation, [this] {
        // A request repeated for a reservation that already exists counts as done. checkRequest
        // has left RESERVATION_REQUEST_DATA_NOT_VALID in result_code, and it is turned into 0 here
        // so that the sender does not take the repeat for a failure.
        if (duplicate) {
          result_code = 0;
          dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: reservation %s is already created.\n",
                   reservation_id.chars());
        } else {
          dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
                   reservation_id.chars(), result_code, reservation_rc(result_code));
        }
        return result_code;
      });
}

// Returns -1 if no record arrived, with the members untouched, else 0. The values are copied
// without judging them; that is left to checkRequest.
int MakeReservationInboundTransaction::receiveRequestfromSchedd() {
  QmMakeReservationParms* record =
      receive_record<QmMakeReservationParms>(*stream, "MakeReservationInboundTransaction::receiveRequestfromSchedd");
  if (record == nullptr) return -1;
  start_time = record->start_time;
  duration = record->duration;
  reserve_by = record->reserve_by;
  number_of_nodes = record->number_of_nodes;
  node_list = record->node_list;
  job_step = record->job_step;
  mode = record->mode;
  user_list = record->user_list;
  group_list = record->group_list;
  qm_group = record->qm_group;
  submit_host = record->submit_host;
  reservation_number = record->reservation_number;
  schedd_host = record->schedd_host;
  requester_is_admin = record->requester_is_admin;
  owner = record->owner;
  // Built from the schedd's name and its number, so host "h1" and number 7 give "h1.7.r". Schedds
  // with different names can thus use the same number.
  reservation_id = schedd_host + "." + string(reservation_number) + ".r";
  dprintfx(D_RESERVATION, 0,
           "RES: MakeReservationCmd: MakeReservationInboundTransaction::receiveRequestfromSchedd: Received request to "
           "make reservation %s\n",
           reservation_id.chars());
  // The record was handed over by receive_record and is freed here, after the last field has been
  // copied and logged.
  delete record;
  return 0;
}

// Tells a repeated request from a clash of ids. Owner, start, duration and mode must agree; the
// node, user and group lists are not compared. A cancelled or completed reservation does not
// match, so a request that reuses its id is refused.
bool MakeReservationInboundTransaction::same_request(cmReservation* existing) const {
  return existing->owner() == owner && existing->start_time() == start_time && existing->duration() == duration &&
         existing->mode() == mode && existing->state() != Reservation::CANCEL &&
         existing->state() != Reservation::COMPLETE;
}

int MakeReservationInboundTransaction::checkRequest() {
  // Preset for the returns below, which hand back result_code as it stands. Just the test for a
  // start that is too close and the end of the method replace it.
  result_code = RESERVATION_REQUEST_DATA_NOT_VALID;
  // The record names the owning schedd: only the schedd on the sending machine may name itself.
  Machine* sender = peer();
  if (sender == nullptr || Machine::nameCompare(sender->name(), schedd_host) != 0) {
    dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: schedd_host %s is not the sending machine %s\n",
             kCheckRequest, schedd_host.chars(), sender != nullptr ? sender->name().chars() : "");
    return result_code;
  }
  string id = reservation_id;
  if (cmReservation* existing = cm::thecm->global_reservation_path.find(&id)) {
    dprintfx(D_ALWAYS, 0,
             "%sThe requested reservation ID is duplicate of existing reservation %s: owner=%s, start_time=%s",
             kCheckRequest, existing->reservation_id().chars(), existing->owner().chars(),
             date_text(existing->start_time()).chars());
    // Evaluated before the reference is given back. The return value is an error for a repeat as
    // well; the duplicate flag is what lets do_command answer it with 0.
    duplicate = same_request(existing);
    existing->rel_ref(nullptr);
    return result_code;
  }
  if (start_time <= 0 || duration <= 0) {
    dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d\n", kCheckRequest,
             start_time, duration);
    return result_code;
  }
  // The cast covers both ends with one comparison: -1 becomes 4294967295 and is refused like 4,
  // while 0 to 3 pass.
  if (static_cast<unsigned int>(mode) > 3u) {
    dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: mode = %d\n", kCheckRequest, mode);
    return result_code;
  }
  if (owner.length() == 0 || qm_group.length() == 0 || schedd_host.length() == 0 || submit_host.length() == 0) {
    dprintfx(D_ALWAYS, 0,
             "%sRESERVATION_REQUEST_DATA_NOT_VALID: owner:%s qm_group:%s schedd_host:%s submit_host:%s\n",
             kCheckRequest, owner.chars(), qm_group.chars(), schedd_host.chars(), submit_host.chars());
    return result_code;
  }
  // This test and the next two look just at the field that the chosen reserve_by needs, so an
  // empty node list is no error when a number of nodes is asked for.
  if (reserve_by == RESERVATION_BY_HOSTLIST && node_list.size() == 0) {
    dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list.size() = %d\n", kCheckRequest,
             node_list.size());
    return result_code;
  }
  if (reserve_by == RESERVATION_BY_NODE && number_of_nodes <= 0) {
    dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: number_of_nodes = %d\n", kCheckRequest,
             number_of_nodes);
    return result_code;
  }
  if (reserve_by == RESERVATION_BY_JOBSTEP && job_step.length() == 0) {
    dprintfx(D_ALWAYS, 0, "%sRESERVATION_REQUEST_DATA_NOT_VALID: job_step.length() = %d\n", kCheckRequest,
             job_step.length());
    return result_code;
  }
  // Calculated in 64 bits so that the sums below cannot wrap before they are tested. A start of
  // 2147483000 with a duration of 1000 gives 2147484000, which is above the range of int, instead
  // of a negative end.
  const long long now = time(nullptr);
  const long long advance = min_advance_seconds();
  const long long setup = setup_seconds();
  if (outside_time_range(now + advance)) {
    log_advance_out_of_range(kCheckRequest, advance, now, start_time);
    return result_code;
  }
  // The reservation occupies machines from the start of its setup to its end, so both edges must
  // fit. selectMachines relies on this when it casts them back to int.
  const long long end = static_cast<long long>(start_time) + duration;
  const long long setup_begin = static_cast<long long>(start_time) - setup;
  if (outside_time_range(end) || outside_time_range(setup_begin)) {
    dprintfx(D_ALWAYS, 0,
             "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d, RESERVATION_SETUP_TIME = %lld\n",
             kCheckRequest, start_time, duration, setup);
    return result_code;
  }
  // Two conditions: the start must keep the minimum advance, and the setup must not have begun
  // already. With now = 1000000, advance 300 and setup 600, a start of 1000500 satisfies the
  // first, but its setup would begin at 999900, so it is too close. 1000600 is the earliest start
  // that passes.
  if (start_time < now + advance || setup_begin < now) {
    result_code = RESERVATION_TOO_CLOSE;
    log_too_close(kCheckRequest, advance, setup, now, start_time);
    return result_code;
  }
  result_code = RESERVATION_OK;
  return result_code;
}

// Tests the cluster's maximum first, then counts before durations and the user before the group.
// The first limit hit sets result_code and ends the method, so a request that breaks several
// reports one.
int MakeReservationInboundTransaction::checkLimits() {
  const int cluster_max = max_reservations();
  if (cluster_max >= 0 && cmReservation::cur_total_reservations >= cluster_max) {
    result_code = RESERVATION_LIMIT_EXCEEDED;
    dprintfx(D_ALWAYS, 0, "%sRESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = %d, cur_total_reservations = %d\n",
             kCheckLimits, cluster_max, cmReservation::cur_total_reservations);
    return result_code;
  }
  // Kept in members because makeReservation hands the same two records to initializeCM; this
  // method therefore has to run before it.
  user_rec = cm::thecm->do_get_user(const_cast<char*>(owner.chars()));
  group_rec = cm::thecm->do_get_group(const_cast<char*>(qm_group.chars()));
  UserRec& user = *user_rec;
  GroupRec& group = *group_rec;
  if (int rc = count_limit(user, "USER", "UserRec", RESERVATION_USER_LIMIT_EXCEEDED)) return result_code = rc;
  if (int rc = count_limit(group, "GROUP", "GroupRec", RESERVATION_GROUP_LIMIT_EXCEEDED)) return result_code = rc;
  if (int rc = duration_limit(user, "user", duration)) return result_code = rc;
  if (int rc = duration_limit(group, "group", duration)) return result_code = rc;
  // A negative maximum is no limit taken alone, but at least one of the two records must set a
  // count of 0 or more to grant reservations at all. User -1 with group 5 passes while the group's
  // count is below 5; -1 in both is refused.
  if (user.max_reservations < 0 && group.max_reservations < 0) {
    result_code = RESERVATION_NO_PERMISSION;
    dprintfx(D_ALWAYS, 0,
             "%sRESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec %s, max_reservations = %d\n",
             kCheckLimits, user.name.chars(), user.max_reservations, group.name.chars(), group.max_reservations);
    return result_code;
  }
  result_code = RESERVATION_OK;
  return result_code;
}

// Looks for machines for the window from the start of the setup to the end. With start 1000600,
// setup 600 and duration 3600 that is 1000000 to 1004200. Success means RESERVATION_OK and a
// selected_machines that is not null.
int MakeReservationInboundTransaction::selectMachines() {
  static const char kFn[] = "int MakeReservationInboundTransaction::selectMachines()";
  // checkRequest has kept both within 0..2147483647.
  const int begin = static_cast<int>(static_cast<long long>(start_time) - setup_seconds());
  const int end = static_cast<int>(static_cast<long long>(start_time) + duration);
  const RESPrio threshold = requester_is_admin ? RES_ADMIN_ONLY : RES_FREE;
  result_code = RESERVATION_OK;
  // Called before a selection by number or by step, which do not get the window as arguments. The
  // host list branch passes it directly and does without the gathering. The count returned is
  // merely logged.
  auto gather = [&] {
    int gathered = gatherMachinesAvailableForReservation(begin, end, nullptr, threshold);
    dprintfx(D_RESERVATION, 0,
             "RES: MakeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation returned "
             "%d\n",
             gathered);
  };
  if (reserve_by == RESERVATION_BY_HOSTLIST) {
    selected_machines = selectMachinesForReservation(node_list, result_code, begin, end, nullptr, threshold, 0);
  } else if (reserve_by == RESERVATION_BY_NODE) {
    gather();
    selected_machines = selectMachinesForReservation(number_of_nodes);
  } else if (reserve_by == RESERVATION_BY_JOBSTEP) {
    // Stored in the member with its reference, which the destructor gives back, also if one of the
    // tests below refuses the step.
    step = find_step(job_step);
    if (step == nullptr) {
      result_code = RESERVATION_JOBSTEP_NOT_EXIST;
    } else {
      // Covers the tests and the selection together, so the step found idle stays locked while
      // machines are chosen for it. The lock ends with this block; bind_steps_to takes it anew.
      StepLockGuard hold(step, StepLockGuard::WRITE, kFn);
      if (requester_is_admin == 0 && !step->isOwner(owner)) {
        result_code = RESERVATION_NO_PERMISSION;
      } else if (!step->isIdleLike()) {
        result_code = RESERVATION_JOBSTEP_NOT_IDLE;
      } else {
        gather();
        selected_machines = selectMachinesForReservation(step);
      }
    }
  }
  // Covers a search without a result and a reserve_by that matches none of the branches. A more
  // precise code set above is kept.
  if (selected_machines == nullptr && result_code == RESERVATION_OK) result_code = RESERVATION_HOST_UNAVAILABLE;
  dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", result_code,
           reservation_rc(result_code));
  return result_code;
}

// Turns the results of the checks into a reservation. It returns 0 when storage runs out too; that
// failure is told by result_code alone.
int MakeReservationInboundTransaction::makeReservation() {
  // The nothrow form yields a null pointer instead of an exception, which is what the test below
  // depends on.
  cmReservation* reservation = new (std::nothrow) cmReservation();
  if (reservation == nullptr) {
    result_code = RESERVATION_NO_STORAGE;
    dprintfx(D_ALWAYS, 0,
             "RES: MakeReservationCmd: makeReservation failed to create a cmReservation object: return code = "
             "%d(%s).\n",
             result_code, reservation_rc(result_code));
    return 0;
  }
  // Held while the reservation is handed to its paths and orders.
  reservation->get_ref("int MakeReservationInboundTransaction::makeReservation()");
  reservation->setReservationAttributes(schedd_host, reservation_number, submit_host, owner, qm_group, start_time,
                                        duration, mode, user_list, group_list, Reservation::WAITING);
  reservation->reservationLastModifiedBy(owner);
  // Attributes, machines and records are set before enqueue_reservation, so that the reservation
  // is complete when others can find it there.
  if (selected_machines != nullptr) reservation->addMachines(*selected_machines);
  reservation->initializeCM(user_rec, group_rec);
  reply(RESERVATION_OK);
  sendReservationData(reservation);
  enqueue_reservation(reservation, false);
  // Set once the reservation is enqueued, so a negotiation that this starts can already see it.
  // The tap comes later, from the destructor.
  cm::thecm->negotiation_requested.store(1);
  // Follows the enqueueing, so the id written into the steps belongs to a reservation that has
  // been handed over. step is set just for a request by job step.
  if (step != nullptr) bind_steps(step, reservation_id);
  string text;
  reservation->to_string(text);
  dprintfx(D_RESERVATION, 0, "%s\n", text.chars());
  // Gives back the reference taken above, after the text for the log has been made; the
  // reservation must not be used here afterwards.
  reservation->rel_ref("int MakeReservationInboundTransaction::makeReservation()");
  return 0;
}

// Supplies the command name that bind_steps_to puts in its log lines.
void MakeReservationInboundTransaction::bind_steps(cmStep* named, const string& id) {
  bind_steps_to(named, id, "MakeReservationCmd");
}

// Binds either the named step alone or, if it carries the MAKERES mark, the steps of its job that
// carry the mark. The caller must not hold the step's lock, which is taken in here, and keeps its
// own reference to the step.
void MakeReservationInboundTransaction::bind_steps_to(cmStep* named, const string& id, const char* command) {
  static const char kFn[] = "void MakeReservationInboundTransaction::bind_steps(cmStep*, const string&)";
  static const string kMakeRes("MAKERES");
  cm* central = cm::thecm;
  if (named->requested_reservation_id != kMakeRes) {
    StepLockGuard hold(named, StepLockGuard::WRITE, kFn);
    dprintfx(D_RESERVATION, 0, "RES: %s: Bind step %s only to reservation %s\n", command, named->id().chars(),
             id.chars());
    // The step may already belong to another reservation, so that binding is undone before the new
    // id is written.
    central->refile_binding(named, [&](cmStep* s) {
      unbind_step(s);
      s->reservation_id = id;
    });
    sendJobBindInfo(named);
    return;
  }
  // The ids first: the job's list is not walked while its steps are refiled.
  std::vector<string> ids;
  // Without a job or a step list ids stays empty, and the loop below binds nothing.
  Job* job = named->job();
  if (job != nullptr && job->steps() != nullptr) {
    UiListCursor cursor = nullptr;
    for (Step* member = job->steps()->first(cursor); member != nullptr; member = job->steps()->next(cursor)) {
      ids.push_back(member->id());
    }
  }
  for (const string& member_id : ids) {
    // Looked up afresh by id, because a step may have gone since the list was read; such a step is
    // skipped. The named step is handled in this loop too, as a member of its job.
    cmStep* member = find_step(member_id);
    if (member == nullptr) continue;
    {
      StepLockGuard hold(member, StepLockGuard::WRITE, kFn);
      // Tested for each member under its own lock. If steps 0 and 2 of a job carry the mark and
      // step 1 does not, 0 and 2 are bound and 1 stays as it is.
      if (member->requested_reservation_id == kMakeRes) {
        dprintfx(D_RESERVATION, 0, "RES: %s: Bind step %s to reservation %s\n", command, member->id().chars(),
                 id.chars());
        central->refile_binding(member, [&](cmStep* s) {
          s->reservation_id = id;
          // The mark is used up with the binding, so a later pass over the same job does not move
          // the step to another reservation.
          s->requested_reservation_id = string("");
        });
        sendJobBindInfo(member);
      }
    }
    // Outside the inner block, so the lock guard is gone before the reference from find_step is
    // given back.
    member->rel_ref(kFn);
  }
}
