// The reservation checks of qmq -s: a step that asks for a reservation still being made, unknown
// to the central manager or not open to its owner; a step bound to a reservation that has not
// started; machines whose active or waiting reservations leave no room for the step. The
// cluster's reservations are read once per run (GetAdvanceReservationInfo); every check reads
// the copies kept in global_vec_qmqds_reservation.
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CmdUtil.h"
#include "QmqAnalysis.h"
#include "QmqDriver.h"
#include "QmqListing.h"
#include "qm/Catalog.h"
#include "qm/Cluster.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/QueryApi.h"
#include "qm/Reservation.h"

// Keeps copies of the cluster's reservations and decides from them whether a reservation holds a
// step back. The vector built by GetAdvanceReservationInfo has to be stored here before a check
// runs: lookups go through Find_QMQDS_RESERVATION, and a null vector makes every id unknown. The
// machine tests answer 1 for no conflict, 0 for a conflict with its text, and -1 when it cannot be
// told. BasicReservationCheck looks at the ids the step carries, BasicReservationCheck2 runs the
// tests over hostlist_machines; both print the reason and return 1 when the step is held back, 0
// when not, -1 when undecided.
std::vector<QMQDS_RESERVATION*>* global_vec_qmqds_reservation = nullptr;
// Set by GetAdvanceReservationInfo from the cluster's setting; when it is 1,
// MachinesReservationTest2 passes without looking at any time.
int qmqds_reservation_can_be_exceeded = 0;

namespace {

constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;
constexpr const char* kMakeRes = "MAKERES";

std::string text_of(const string& text) { return text.chars(); }

// The first reservation named in the machine's list that is known and in one of the states; a
// known record without its reservation is handed out too (its state cannot be told), and the
// tests answer -1 for it.
QMQDS_RESERVATION* machine_reservation_in(QmMachine* machine, int state1, int state2) {
  if (machine == nullptr) return nullptr;
  Vector<string>& ids = machine->get_reservation_list();
  for (int i = 0; i < ids.size(); ++i) {
    // The record still belongs to the global vector, so callers must not delete it. Ids that are
    // not found there are skipped, not treated as conflicts.
    QMQDS_RESERVATION* record = Find_QMQDS_RESERVATION(ids[i].chars());
    if (record == nullptr) continue;
    if (record->reservation == nullptr) return record;
    const int state = record->reservation->state();
    if (state == state1 || state == state2) return record;
  }
  return nullptr;
}

// The step's wall-clock hard limit in seconds (-1: none known).
int64_t wall_clock_limit_of(const _qmq_step* step) {
  // The -1 goes into ends_by like any other limit, so such a step passes unless the moment lies
  // more than one second in the past.
  return step->limits != nullptr ? step->limits->wall_clock_hard : -1;
}

// Whether now + limit stays at or before the moment; computed as moment - now >= limit, which
// cannot overflow for 64-bit limits and 32-bit times.
bool ends_by(int64_t moment, int64_t now, int64_t limit) { return moment - now >= limit; }

}  // namespace

void FreeAdvanceReservationInfo(std::vector<QMQDS_RESERVATION*>* records) {
  if (records == nullptr) return;
  for (QMQDS_RESERVATION* record : *records) {
    if (record == nullptr) continue;
    // Each record owns its Reservation copy, so the copy goes first, while the record can still be
    // read. Pointers handed out by the lookups are invalid after this call.
    delete record->reservation;
    delete record;
  }
  delete records;
}

std::vector<QMQDS_RESERVATION*>* GetAdvanceReservationInfo() {
  const QmCluster* cluster = QmConfig::this_cluster;
  // The flag is set before the query, so it is valid even when the function returns null below.
  qmqds_reservation_can_be_exceeded = cluster != nullptr && cluster->reservation_can_be_exceeded() ? 1 : 0;
  QmQueryHandle* query = qm_query(QM_KIND_OF_RESERVATIONS);
  if (query == nullptr) return nullptr;
  if (qm_set_request(query, QM_QUERY_ALL, nullptr, 0) != 0) {
    qm_deallocate(query);
    return nullptr;
  }
  int count = 0, err = 0;
  void* object = qm_get_objs(query, QM_QUERY_CM, nullptr, &count, &err);
  // Having no reservations is a normal answer and not an error: it passes this test, the loop
  // finds nothing and the result is null. Only other negative codes print a message and set the
  // exit code to 1.
  if (err < 0 && err != QM_QUERY_NO_OBJECTS) {
    dprintfx(kMessage, 0, 15, 112, "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, kNegotiatorName, activeCM != nullptr ? activeCM : "");
    set_rc(1);
    qm_free_objs(query);
    qm_deallocate(query);
    return nullptr;
  }
  auto* records = new std::vector<QMQDS_RESERVATION*>;
  // The next object is fetched in the loop header, so the continue for an entry without an id
  // still moves on.
  for (int i = 0; object != nullptr && count > 0 && i < count; ++i, object = qm_next_obj(query)) {
    char* id = nullptr;
    if (qm_get_data(object, QM_DATA_RESERVATION_ID, &id) != 0 || id == nullptr) {
      free(id);
      continue;
    }
    // The reservation is copied because the query's objects are released below, while the records
    // live on until FreeAdvanceReservationInfo. The id buffer is likewise the caller's to free.
    records->push_back(new QMQDS_RESERVATION{id, new Reservation(*static_cast<Reservation*>(object))});
    free(id);
  }
  qm_free_objs(query);
  qm_deallocate(query);
  // An empty vector is turned into null, so the caller sees the same result for no reservations as
  // for a failed query.
  if (records->empty()) {
    delete records;
    return nullptr;
  }
  return records;
}

QMQDS_RESERVATION* Find_QMQDS_RESERVATION(const char* id) {
  if (id == nullptr || global_vec_qmqds_reservation == nullptr) return nullptr;
  for (QMQDS_RESERVATION* record : *global_vec_qmqds_reservation) {
    if (record != nullptr && record->id == id) return record;
  }
  return nullptr;
}

int IsAllowedToUseReservationID(const char* id, const char* user) {
  if (id == nullptr || user == nullptr) return 0;
  QMQDS_RESERVATION* record = Find_QMQDS_RESERVATION(id);
  // An unknown id also answers 0, so a caller that wants to tell "unknown" from "not allowed" has
  // to look the id up first.
  if (record == nullptr || record->reservation == nullptr) return 0;
  return record->reservation->canUse(string(user)) != 0 ? 1 : 0;
}

QMQDS_RESERVATION* MachineHasActiveReservation(QmMachine* machine) {
  return machine_reservation_in(machine, Reservation::ACTIVE, Reservation::ACTIVE_SHARED);
}

// One state is wanted here, so it fills both places of the helper's pair.
QMQDS_RESERVATION* MachineHasWaitingReservation(QmMachine* machine) {
  return machine_reservation_in(machine, Reservation::WAITING, Reservation::WAITING);
}

int MachinesReservationTest1(QmMachine* machine, const _qmq_step* step, std::string* text) {
  if (machine == nullptr || step == nullptr || text == nullptr) return -1;
  QMQDS_RESERVATION* active = MachineHasActiveReservation(machine);
  if (active == nullptr) return 1;
  if (active->reservation == nullptr) return -1;
  // A shared reservation leaves room for other steps, so it passes whether or not the step has a
  // reservation.
  if (active->reservation->state() == Reservation::ACTIVE_SHARED) return 1;
  const char* name = machine->name().chars();
  if (step->reservation_id.empty()) {
    *text = text_of(qmcatgets(catd, 14, 640,
                              "%1$s : Machine has an active not shared reservation (%2$s). Job step has no reservation.\n",
                              name, active->id.c_str()));
    return 0;
  }
  // The step runs inside the very reservation that holds the machine, which is no conflict;
  // whether it fits into the time left is for MachinesReservationTest2.
  if (step->reservation_id == active->id) return 1;
  *text = text_of(qmcatgets(catd, 14, 641,
                            "%1$s : Machine has an active not shared reservation (%2$s). Job step has a different "
                            "reservation (%3$s).\n",
                            name, active->id.c_str(), step->reservation_id.c_str()));
  return 0;
}

int MachinesReservationTest2(QmMachine* machine, const _qmq_step* step, std::string* text) {
  if (machine == nullptr || step == nullptr || text == nullptr) return -1;
  if (qmqds_reservation_can_be_exceeded) return 1;
  QMQDS_RESERVATION* active = MachineHasActiveReservation(machine);
  // Only the step's own reservation is timed here; a different one is left to
  // MachinesReservationTest1. The id is compared first, so a missing Reservation gives -1 only
  // when it is the step's own.
  if (active == nullptr || step->reservation_id != active->id) return 1;
  if (active->reservation == nullptr) return -1;
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return -1;
  // Widening to 64 bits before the addition keeps the end from overflowing. A start of 10000 and a
  // duration of 3600 end at 13600; at 12000 there are 1600 seconds left, so a limit of 1800 fails
  // and one of 1600 passes.
  const int64_t end = static_cast<int64_t>(active->reservation->start_time()) + active->reservation->duration();
  if (ends_by(end, static_cast<int64_t>(now), wall_clock_limit_of(step))) return 1;
  *text = text_of(qmcatgets(catd, 14, 649, "%1$s : Machine has an active reservation (%2$s) that is incompatible with this job step.\n",
                            machine->name().chars(), active->id.c_str()));
  return 0;
}

int MachinesReservationTest3(QmMachine* machine, const _qmq_step* step, std::string* text) {
  if (machine == nullptr || step == nullptr || text == nullptr) return -1;
  QMQDS_RESERVATION* waiting = MachineHasWaitingReservation(machine);
  if (waiting == nullptr) return 1;
  if (waiting->reservation == nullptr) return -1;
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return -1;
  // The step has to be over by the time the waiting reservation starts. With a start at 10000, a
  // limit of 3600 passes at 6400 and fails at 6401.
  if (ends_by(waiting->reservation->start_time(), static_cast<int64_t>(now), wall_clock_limit_of(step))) return 1;
  *text = text_of(qmcatgets(catd, 14, 650, "%1$s : Machine has a waiting reservation (%2$s) that is incompatible with this job step.\n",
                            machine->name().chars(), waiting->id.c_str()));
  return 0;
}

int BasicReservationCheck(_qmq_step* step) {
  if (step == nullptr || hostlist_machines == nullptr || hostlist_machines->empty()) return -1;
  const std::string& requested = step->requested_res_id;
  // This word marks a reservation still to be made, so it is handled before the lookup, which
  // would otherwise report it as an unknown id.
  if (requested == kMakeRes) {
    Print_QMQDS_SimpleBanner(step);
    dprintfx(kMessage, 0, 14, 643,
             "The requested reservation ID of this job step is %1$s. This reservation can not be made at the present time.\n",
             kMakeRes);
    return 1;
  }
  // This has to precede the permission check, which answers 0 for an unknown id too and would
  // blame the owner instead.
  if (!requested.empty() && Find_QMQDS_RESERVATION(requested.c_str()) == nullptr) {
    Print_QMQDS_SimpleBanner(step);
    dprintfx(kMessage, 0, 14, 644,
             "The requested reservation ID of this job step is %1$s. This reservation is not known to the Central Manager "
             "at the present time.\n",
             requested.c_str());
    return 1;
  }
  // Without an owner the answer is -1 even if the step requests no reservation, so the bound id
  // below is not examined either.
  if (step->job == nullptr || step->job->owner.empty()) return -1;
  const char* owner = step->job->owner.c_str();
  if (!requested.empty() && IsAllowedToUseReservationID(requested.c_str(), owner) == 0) {
    Print_QMQDS_SimpleBanner(step);
    dprintfx(kMessage, 0, 14, 645,
             "The requested reservation ID of this job step is %1$s. However, the owner of this job step (%2$s) is not "
             "allowed to use this reservation.\n",
             requested.c_str(), owner);
    return 1;
  }
  const std::string& bound = step->reservation_id;
  if (!bound.empty()) {
    QMQDS_RESERVATION* record = Find_QMQDS_RESERVATION(bound.c_str());
    if (record == nullptr) {
      Print_QMQDS_SimpleBanner(step);
      dprintfx(kMessage, 0, 14, 646,
               "The reservation ID of this job step is %1$s. This reservation is not known to the Central Manager at the "
               "present time.\n",
               bound.c_str());
      return 1;
    }
    if (record->reservation == nullptr) return -1;
    const int state = record->reservation->state();
    // Only these two states hold the step back; a bound reservation in another state falls through
    // to 0.
    if (state == Reservation::WAITING || state == Reservation::SETUP) {
      Print_QMQDS_SimpleBanner(step);
      dprintfx(kMessage, 0, 14, 642,
               "The reservation ID of this job step is %1$s. The job step can not start since the state of this "
               "reservation is: %2$s.\n",
               bound.c_str(), state == Reservation::WAITING ? "WAITING" : "SETUP");
      return 1;
    }
  }
  return 0;
}

int BasicReservationCheck2(_qmq_step* step) {
  if (step == nullptr || hostlist_machines == nullptr || hostlist_machines->empty()) return -1;
  using Test = int (*)(QmMachine*, const _qmq_step*, std::string*);
  // The order of the tests is also the order of a machine's lines in the report.
  const Test tests[] = {MachinesReservationTest1, MachinesReservationTest2, MachinesReservationTest3};
  std::vector<std::string> kept;
  for (QMQ_MACH_INFO* record : *hostlist_machines) {
    // A null record gives a null machine, for which the first test answers -1, and that ends the
    // whole check.
    QmMachine* machine = record != nullptr ? record->machine : nullptr;
    bool failed = false;
    for (Test test : tests) {
      std::string text;
      const int answer = test(machine, step, &text);
      // One undecided test ends the check at once, even if a later machine would have passed.
      if (answer == -1) return -1;
      if (answer == 0) {
        failed = true;
        // The loop goes on after a failure so that each conflict is reported: a machine failing
        // tests 1 and 3 adds two lines.
        kept.push_back(std::move(text));
      }
    }
    // One machine without a conflict is enough for the step, so the lines kept from earlier
    // machines are dropped unprinted.
    if (!failed) return 0;
  }
  Print_QMQDS_SimpleBanner(step);
  if (Host_List != nullptr) {
    dprintfx(kMessage, 0, 14, 647,
             "All machines in the specified host list have one or more job reservations that are incompatible with this "
             "job step.\n");
  } else {
    dprintfx(kMessage, 0, 14, 648,
             "All machines in the Quarrymill cluster have one or more job reservations that are incompatible with this "
             "job step.\n");
  }
  NewLine();
  for (std::string& line : kept) {
    // Each kept line is printed as one line of its own.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    dprintfx(kMessage, 0, 15, 6, "%1$s\n", line.c_str());
  }
  return 1;
}
