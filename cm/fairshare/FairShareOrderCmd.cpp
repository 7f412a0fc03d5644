// The administrators' fair-share query (154) and order (155), and the orders to the schedds
// (FairShareCmd.h).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "FairShareCmd.h"
#include "NegotiatorCmd.h"
#include "cm.h"
#include "cmFairShare.h"
#include "cmMachine.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/FairShare.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/Specifications.h"
#include "qm/FairShareApi.h"
#include "qm/Stream.h"

namespace {

const char kOrderFn[] = "virtual void FairShareOrderInboundTransaction::do_command()";
const char kOutboundFn[] = "virtual void FairShareOrderOutboundTransaction::do_command()";
// Put before the path of the save file to name a restored table. That name later travels to the
// schedd with the RESTORE order.
const char kRestoredPrefix[] = "FairShareHashtableWithDataRestoredFrom";

// Falls back to QM_DEFAULT when no cluster is configured, so the callers can compare the result
// without a null check of their own.
Sched_Type cluster_scheduler() {
  return QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->scheduler_type() : QM_DEFAULT;
}

// The security identity of the connection as the requester lines print it.
std::string identity_text(const PeerIdentity& identity) {
  // The other fields are used only for a known identity. A known one reads like "root(uid
  // 0)@nodeA".
  if (!identity.known) return "unknown";
  return std::string(identity.user.chars()) + "(uid " + std::to_string(static_cast<long long>(identity.uid)) + ")@" +
         identity.machine.chars();
}

// Returns null while there is no central manager object or it has no table. The inbound commands
// turn that into an error reply, and the outbound order skips its merge.
cmFairShareHashtable* merged_table() { return cm::thecm != nullptr ? cm::thecm->fair_share_table : nullptr; }

// A path without its trailing slashes (the root stays "/").
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Why a save may not write savefile for savedir, or null when it may: the directory is absolute,
// an existing directory and its path holds no symbolic link (it is its own canonical path), and
// the file is a plain name directly in it.
const char* save_path_refusal(const string& savedir, const string& savefile) {
  // Trailing slashes go first because the comparison with the canonical path is by text:
  // "/data/save/" would otherwise differ from "/data/save".
  std::string dir = without_trailing_slashes(savedir.chars());
  std::string file = savefile.chars();
  // The empty test must come first, since the next one looks at the first character.
  if (dir.empty() || dir[0] != '/') return "the directory is not an absolute path";
  char canonical[PATH_MAX];
  if (realpath(dir.c_str(), canonical) == nullptr) return "the directory does not exist";
  // realpath resolves links, dots and doubled slashes, so any difference means that the path used
  // one of them. For example "/data/../tmp" resolves to "/tmp" and is refused.
  if (dir != canonical) return "the directory's path holds a symbolic link or a relative step";
  struct stat info;
  // realpath also succeeds on an ordinary file, so the type still has to be checked.
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "it is not a directory";
  std::string::size_type slash = file.rfind('/');
  if (slash == std::string::npos) return "the file is not in the directory";
  // The file path is split at its last slash. "/data/save/fs.1" has it at position 10, which gives
  // the directory "/data/save" and the name "fs.1". A file in a subdirectory such as
  // "/data/save/x/fs.1" gives "/data/save/x" and fails the next comparison.
  std::string file_dir = without_trailing_slashes(file.substr(0, slash));
  std::string base = file.substr(slash + 1);
  if (file_dir != dir) return "the file is not directly in the directory";
  // The name is empty when the file path ends in a slash.
  if (base.empty() || base == "." || base == "..") return "the file name is not a plain name";
  return nullptr;
}

}  // namespace

// --- The query (154) ---------------------------------------------------------------------------

QueryFairShareInboundTransaction::QueryFairShareInboundTransaction(QmStream& stream, QmMachine* peer)
    : UserCommand(stream, peer),
      current_time(static_cast<int>(time(nullptr))),
      fair_share_total_shares(FairShare::fair_share_total_shares),
      fair_share_interval(FairShare::fair_share_interval) {}

QueryFairShareInboundTransaction::~QueryFairShareInboundTransaction() {
  entry_names.clear();
  entry_types.clear();
  allocated_shares.clear();
  used_shares.clear();
}

void QueryFairShareInboundTransaction::do_command() {
  Machine* from = peer();
  dprintfx(D_FAIRSHARE | D_FULLDEBUG, 0, "FAIRSHARE: Got QueryFairShareCmd from %s\n",
           from != nullptr ? from->name().chars() : "");
  auto* request = new QueryParms(0);
  // The request is held by a reference while it is decoded and read. The flags and lists are taken
  // from it before the reference is given back, as the object may be gone after that.
  request->get_ref("QueryFairShareInboundTransaction");
  stream->decode();
  Element* target = request;
  // The result is only noted here and judged further down, so that a failed decode is logged with
  // its requester and answered on the same path as the other refusals.
  int decoded = Element::route_decode(*stream, target);
  request_flags = request->query_flags;
  user_list = request->user_list;
  group_list = request->group_list;
  request->rel_ref("QueryFairShareInboundTransaction");

  stream->encode();
  // Set before the first field goes out, so the count, the entries and the ending integer all
  // travel under the same flag.
  stream->setRouteFlag(kRouteFlag);
  // The requester is the connection's authenticated user, never a name from the record.
  user_name = stream->userName();
  int administrator = stream->isQuarrymillAdministrator();
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QueryFairShareCmd: requestor=%s, isQMadmin=%s, securityId=%s\n",
           user_name.chars(), administrator ? "true" : "false", identity_text(stream->getIdentity()).c_str());

  // The first reason that applies decides the code. Someone who is not an administrator is told
  // only that, even if the scheduler is wrong or fair share is off as well. The error codes are
  // negative, which is what keeps the entries from being sent below.
  if (!decoded) {
    // A request that did not arrive whole is not answered with entries.
    number_of_entries = QM_FAIR_SHARE_CANT_TRANSMIT;
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: API_CANT_TRANSMIT: Cannot receive the query.\n");
  } else if (!administrator) {
    number_of_entries = QM_FAIR_SHARE_NO_PERMISSION;
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a Quarrymill administrator.\n",
             user_name.chars());
  } else if (strcasecmp(enum_to_string(cluster_scheduler()), "BACKFILL") != 0) {
    number_of_entries = QM_FAIR_SHARE_NOT_SUPPORTED;
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
  } else if (!FairShare::isOn) {
    number_of_entries = QM_FAIR_SHARE_NOT_ENABLED;
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
  } else if (cmFairShareHashtable* table = merged_table(); table == nullptr) {
    number_of_entries = QM_FAIR_SHARE_CANT_TRANSMIT;
  } else if (request_flags & QUERY_ALL) {
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
    // The call fills the four vectors and its return value becomes the count sent ahead of them.
    number_of_entries = table->getQueryData(entry_names, entry_types, allocated_shares, used_shares);
  } else {
    // The two flags decide only what is logged here. Both lists are passed to the table whichever
    // of them is set.
    if (request_flags & QUERY_USER) {
      dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n",
               user_list.size());
    }
    if (request_flags & QUERY_GROUP) {
      dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n",
               group_list.size());
    }
    number_of_entries =
        table->getQueryData(user_list, group_list, entry_names, entry_types, allocated_shares, used_shares);
  }

  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n", number_of_entries);
  // The count goes first because the reader needs it to know whether entries follow.
  if (!stream->route(number_of_entries)) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send number_of_entries\n");
    status = 0;
    return;
  }
  // Zero is not an error: the time, the settings and the empty vectors are still sent.
  if (number_of_entries >= 0) {
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QueryFairShareCmd: number_of_entries = %d\n", number_of_entries);
    if (!send_entries()) {
      status = 0;
      return;
    }
  }
  // Refusals get the ending integer too, right after their negative count.
  send_ending_integer();
  stream->setRouteFlag(0);
}

// Answers in place of do_command, so the request is not decoded and no table is consulted. The
// result is status as it stands after the refusal was sent.
int QueryFairShareInboundTransaction::validateFailure() {
  dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: validation check failed, answered with the refusal\n");
  send_refused_count();
  return status;
}

bool QueryFairShareInboundTransaction::send_entries() {
  // Pairs each vector's name with the call that sends it, so one loop can send them all and name
  // the one that failed.
  struct Field {
    const char* name;
    std::function<int()> send;
  };
  // The order of the sends in this method is the order on the wire: three integers, then four
  // vectors. The peer must read them in the same order, so a field can't be moved or added on this
  // side alone. The time is the one taken when the transaction was constructed.
  if (!stream->route(current_time)) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send current_time\n");
    return false;
  }
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QueryFairShareCmd: current_time = %d(%s)\n", current_time,
           FairShareData::date_text(current_time).c_str());
  if (!stream->route(fair_share_total_shares)) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send fair_share_total_shares\n");
    return false;
  }
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QueryFairShareCmd: fair_share_total_shares = %d\n", fair_share_total_shares);
  if (!stream->route(fair_share_interval)) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send fair_share_interval\n");
    return false;
  }
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QueryFairShareCmd: fair_share_interval = %d\n", fair_share_interval);
  const Field vectors[] = {
      {"entry_names", [this] { return entry_names.route(*stream); }},
      {"entry_types", [this] { return entry_types.route(*stream); }},
      {"allocated_shares", [this] { return allocated_shares.route(*stream); }},
      {"used_shares", [this] { return used_shares.route(*stream); }},
  };
  for (const Field& field : vectors) {
    // Stops at the first failure, since the peer could not make sense of later fields after a gap.
    if (!field.send()) {
      dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send %s\n", field.name);
      return false;
    }
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: QueryFairShareCmd: %s has been sent\n", field.name);
  }
  return true;
}

// --- The order (155) ---------------------------------------------------------------------------

FairShareOrderInboundTransaction::~FairShareOrderInboundTransaction() {
  // The negotiator is woken for refused orders as well, because this runs whenever the transaction
  // ends.
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
  // The request is null when the order was refused before it was read.
  if (fair_share_request != nullptr) fair_share_request->rel_ref("FairShareOrderInboundTransaction");
  fair_share_request = nullptr;
}

// Turns the stream to sending itself, because the callers reach it both before and after the
// request was decoded. A failed send leaves status at 0 and the record is not ended.
void FairShareOrderInboundTransaction::reply(int code) {
  stream->encode();
  int value = code;
  status = stream->route(value);
  if (status) status = stream->endofrecord(1);
}

uid_t FairShareOrderInboundTransaction::requester_uid() const {
  const PeerIdentity& identity = stream->getIdentity();
  if (identity.known) return identity.uid;
  // An unknown requester gets a uid that no file normally belongs to, so the owner check of a
  // restore is left with root and the central manager's own user.
  return static_cast<uid_t>(-1);
}

void FairShareOrderInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, 0, "FAIRSHARE: Got FairShareOrderCmd from API\n");
  user_name = stream->userName();
  int administrator = stream->isQuarrymillAdministrator();
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: FairShareOrderCmd: requestor=%s, isQMadmin=%s, securityId=%s\n",
           user_name.chars(), administrator ? "true" : "false", identity_text(stream->getIdentity()).c_str());
  // These three checks come before any decoding, so a refused order is answered without its
  // request being read.
  if (!administrator) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Quarrymill administrator.\n",
             user_name.chars());
    reply(QM_FAIR_SHARE_NO_PERMISSION);
    return;
  }
  Sched_Type scheduler = cluster_scheduler();
  if (scheduler != BACKFILL) {
    dprintfx(D_ALWAYS, 0,
             "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share Scheduling does not support the %s "
             "scheduler.\n",
             enum_to_string(scheduler));
    reply(QM_FAIR_SHARE_NOT_SUPPORTED);
    return;
  }
  if (!FairShare::isOn) {
    dprintfx(D_ALWAYS, 0,
             "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share Scheduling is not turned on.\n");
    reply(QM_FAIR_SHARE_NOT_ENABLED);
    return;
  }
  // Kept in a member because save and reset_or_restore read the paths from it. The destructor
  // gives the reference back.
  fair_share_request = new QmFairShareParms(0);
  fair_share_request->get_ref("FairShareOrderInboundTransaction");
  stream->decode();
  Element* target = fair_share_request;
  // A missing merged table is caught here together with a failed decode. That is why save and
  // reset_or_restore may use merged_table() without testing it.
  if (!Element::route_decode(*stream, target) || merged_table() == nullptr) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Cannot receive fair_share_request.\n");
    reply(QM_FAIR_SHARE_CANT_TRANSMIT);
    return;
  }
  fair_share_request->printData();
  switch (fair_share_request->operation) {
    // The argument is worked out first, so the administrator hears 0 only once the file is written
    // and closed.
    case QmFairShareParms::SAVE: reply(save()); return;
    // This covers both reset and restore; the save file's name tells them apart. A 0 means that
    // the orders are queued, not that the schedds have carried them out.
    case QmFairShareParms::RESET: reply(reset_or_restore()); return;
    default:
      // An order the command does not know is refused, not taken for done.
      dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: operation %d is not known.\n",
               fair_share_request->operation);
      reply(QM_FAIR_SHARE_CANT_TRANSMIT);
      return;
  }
}

int FairShareOrderInboundTransaction::save() {
  const string& savedir = fair_share_request->savedir;
  const string& savefile = fair_share_request->savefile;
  if (savedir.length() == 0) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not specified.\n");
    return QM_FAIR_SHARE_CANT_WRITE_FILE;
  }
  if (savefile.length() == 0) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not generated.\n");
    return QM_FAIR_SHARE_CANT_WRITE_FILE;
  }
  if (const char* why = save_path_refusal(savedir, savefile)) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: %s is refused for %s: %s.\n",
             savefile.chars(), savedir.chars(), why);
    return QM_FAIR_SHARE_CANT_WRITE_FILE;
  }
  // With O_EXCL an existing file makes the open fail instead of being overwritten. The mode
  // applies at creation, so the file has its narrow permissions before any data is in it.
  int fd = open(savefile.chars(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (file == nullptr) {
    // Saved at once, because close and unlink below may change errno before it is logged.
    int error = errno;
    // A valid descriptor here means that the file was created but fdopen failed. The descriptor is
    // then still ours to close, and the empty file ours to remove.
    if (fd >= 0) {
      close(fd);
      unlink(savefile.chars());
    }
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to open %s for write, errno=%d\n",
             savefile.chars(), error);
    return QM_FAIR_SHARE_CANT_WRITE_FILE;
  }
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n",
           savefile.chars());
  int result = merged_table()->saveToFile(file);
  // Cleared so that the error read after fclose comes from fclose. If that fails without setting
  // errno, EIO is reported. An earlier error from saveToFile is kept, but the file is closed in
  // either case.
  errno = 0;
  // The close writes what is still buffered: its failure is a failed save too.
  if (fclose(file) != 0 && result == 0) result = errno != 0 ? errno : EIO;
  if (result != 0) {
    // Removes the partial file, which this call created. Left in place, it would also make a
    // second try under the same name fail at the exclusive open.
    unlink(savefile.chars());
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data to %s, errno=%d\n",
             savefile.chars(), result);
    return QM_FAIR_SHARE_CANT_WRITE_FILE;
  }
  return 0;
}

// Every check and the reading of the file come before the merged table is cleared, so an order
// that is refused changes nothing. Keep that sequence when adding a step that can fail.
int FairShareOrderInboundTransaction::reset_or_restore() {
  cmFairShareHashtable* table = merged_table();
  Vector<cmMachine*> up(0, 5);
  Vector<string> down(0, 5);
  int down_count = table->checkSchedds(up, down);
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n", kOrderFn, up.size(),
           down_count);
  // One schedd that is down blocks the whole order: with three up and one down, no schedd is sent
  // anything.
  if (down_count > 0) {
    dprintfx(D_ALWAYS, 0,
             "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is down. The request can't be "
             "processed.\n",
             down_count);
    return QM_FAIR_SHARE_SCHEDD_DOWN;
  }
  // Without a schedd there would be nobody to carry out the order, and nobody to take over a
  // restored table.
  if (up.size() == 0) {
    dprintfx(D_ALWAYS, 0,
             "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right now. The request can't "
             "be processed.\n");
    return QM_FAIR_SHARE_SCHEDD_DOWN;
  }
  const string& savefile = fair_share_request->savefile;
  // Stays null for a reset. Once loaded, the table passes to the first order queued below, which
  // deletes it.
  FairShareHashtable* restored = nullptr;
  if (savefile.length() != 0) {
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer. The pipe is then
    // turned away by the file type check.
    int fd = open(savefile.chars(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open %s for read, errno=%d\n",
               savefile.chars(), errno);
      return QM_FAIR_SHARE_CANT_READ_FILE;
    }
    struct stat info;
    uid_t requester = requester_uid();
    // fstat looks at the open descriptor and not at the path, so the file that is checked is the
    // one that is read, even if the path is replaced in between. The fields of info are used only
    // after fstat succeeded.
    bool allowed = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                   (info.st_uid == 0 || info.st_uid == geteuid() || info.st_uid == requester);
    FILE* file = allowed ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
      // No FILE took the descriptor over, so it has to be closed directly. In the good case fclose
      // below closes both.
      close(fd);
      dprintfx(D_ALWAYS, 0,
               "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: %s is not a regular file of root, of the "
               "central manager's user or of %s.\n",
               savefile.chars(), user_name.chars());
      return QM_FAIR_SHARE_CANT_READ_FILE;
    }
    string name = string(kRestoredPrefix) + savefile;
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n", savefile.chars());
    restored = table->restoreFromFile(file, name);
    fclose(file);
    // A file that can't be parsed ends the order here, with the merged table still intact.
    if (restored == nullptr) {
      dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read data from %s\n",
               savefile.chars());
      return QM_FAIR_SHARE_CANT_READ_FILE;
    }
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESTORE.\n");
  } else {
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESET.\n");
  }
  // Must come before the orders are queued: a schedd's acknowledgement merges the restored table
  // into this one, and clearing later could wipe that out.
  table->clear(kOrderFn);
  for (int i = 0; i < up.size(); ++i) {
    cmMachine* schedd = up[i];
    // Only the first schedd gets the restored table and the others are reset. With three schedds
    // up that makes one RESTORE and two RESET orders. Each order deletes its table, so the same
    // table must not go to two of them.
    bool restore = i == 0 && restored != nullptr;
    auto* order = new FairShareOrderOutboundTransaction(restore ? FairShare::RESTORE : FairShare::RESET,
                                                        restore ? restored : nullptr, schedd->name());
    schedd->machineQueue(Machine::SCHEDD_QUEUE)->enQueue(order, schedd);
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: %s order has been sent to Schedd %s\n", kOrderFn,
             restore ? "RESTORE" : "RESET", schedd->name().chars());
  }
  up.clear();
  down.clear();
  return 0;
}

// --- The order to one schedd (155) --------------------------------------------------------------

FairShareOrderOutboundTransaction::~FairShareOrderOutboundTransaction() {
  // The table's destructor clears it with "<name> Destructor".
  delete table_;
  table_ = nullptr;
}

void FairShareOrderOutboundTransaction::do_command() {
  // Anything other than RESTORE is given the name of the reset order.
  const char* order_name = FairShare::fair_share_orders[order_ == FairShare::RESTORE ? 1 : 0];
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Send Fair Share order %s to Schedd %s.\n", kOutboundFn, order_name,
           schedd_.chars());
  stream->encode();
  int order = order_;
  status = stream->route(order);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send fair_share_order %s to Schedd %s.\n", kOutboundFn,
             order_name, schedd_.chars());
    return;
  }
  // A reset consists of the order number alone, while a restore adds the table's name and then its
  // records, the same layout as in the schedds' own reports.
  if (order_ == FairShare::RESTORE) {
    string name = table_ != nullptr ? table_->name() : string("");
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Sending %s to Schedd %s.\n", kOutboundFn, name.chars(), schedd_.chars());
    int sent = stream->route(name);
    if (sent) {
      dprintfx(D_XDR, 0, "%s: Routed %s (%ld) in %s\n ", dprintf_command(), specification_name(Spectable_name),
               static_cast<long>(Spectable_name), kOutboundFn);
    } else {
      dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n ",
               dprintf_command(), specification_name(Spectable_name), static_cast<long>(Spectable_name), kOutboundFn);
    }
    // The tests run from left to right: records are sent only after the name went out and only if
    // there is a table.
    if (!sent || table_ == nullptr || !table_->routeFastPath(*stream, nullptr)) {
      dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send objects in %s to Schedd %s.\n", kOutboundFn,
               name.chars(), schedd_.chars());
      return;
    }
  }
  status = stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Error routing endofrecord to %s.\n", kOutboundFn, schedd_.chars());
    return;
  }
  // The schedd's record begins with its acknowledgement; the rest of it is skipped.
  int ack = -1;
  // The ack starts at -1, so it can't be mistaken for an acceptance before an answer has been
  // read.
  status = read_order_answer(*stream, ack);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Error receiving ack from Schedd %s.\n", kOutboundFn,
             schedd_.chars());
    return;
  }
  // Any other ack means that the schedd did not accept the order. The exchange itself worked, so
  // status stays nonzero, but nothing is merged.
  if (ack != 0) return;
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: %s order received by Schedd %s.\n", kOutboundFn, order_name,
           schedd_.chars());
  // The merge waits for the acknowledgement, so the central table gains the restored shares only
  // once the schedd has accepted them. The merged table is looked up again because this runs later
  // than the order that queued it. This object still owns table_ afterwards and deletes it in its
  // destructor.
  if (order_ == FairShare::RESTORE && merged_table() != nullptr) {
    merged_table()->receiveNewData(schedd_, table_, "FairShareOrderOutboundTransaction");
  }
}
