#include "StartdQueries.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Startd.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "StarterOrders.h"
#include "StarterTable.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/StatusFile.h"
#include "qm/Stream.h"

// --- The query record -----------------------------------------------------------------------------

QueryParmsReader::~QueryParmsReader() {
  if (parms_ != nullptr) parms_->rel_ref("QueryParmsReader");
}

int QueryParmsReader::read(QmStream& stream) {
  if (parms_ == nullptr) {
    parms_ = new QueryParms(0);
    parms_->get_ref("QueryParmsReader");
  }
  stream.decode();
  Element* record = parms_;
  return Element::route_decode(stream, record) && record == parms_;
}

// --- A fresh machine report (80) -----------------------------------------------------------------

void RequestUpdateInboundTransaction::do_command() {
  const char* signature = "virtual void RequestUpdateInboundTransaction::do_command()";
  Startd* daemon = Startd::theStartd;
  if (daemon == nullptr) return;
  if (StartdMachine* machine = daemon->startdMachine()) {
    machine->read_lock(signature);
    machine->setChangebits();
    machine->release(signature);
  }
  daemon->requestImmediateReport();
}

// --- An ended step's files (17) ------------------------------------------------------------------

void RmStartdFilesInboundTransaction::do_command() {
  if (!fromDaemonOrAdministrator("REMOVE_FILES: %s is not a Quarrymill administrator; the files are not removed.\n")) {
    return;
  }
  if (!read_step_id("REMOVE_FILES: Cannot read step id\n", "REMOVE_FILES")) return;
  Startd::theStartd->delete_status_files(step_id_);
}

// --- Performance data (82) -----------------------------------------------------------------------

void DaemonInfoCommand::do_command() {
  QueryParmsReader reader;
  if (!reader.read(*stream)) {
    dprintfx(D_ALWAYS, 0, "DaemonInfoCommand: Failure routing QueryParms.\n");
    status = 0;
    return;
  }
  if ((reader.parms()->query_flags & QUERY_PERF) == 0) {
    dprintfx(D_ALWAYS, 0, "DaemonInfoCommand: Query flag was not QUERY_PERF.\n");
    dprintfx(D_ALWAYS, 0, "DaemonInfoCommand: Transaction not performed.\n");
    return;
  }
  Startd::theStartd->performanceDataRequest(*stream);
}

// --- Resource enforcement (97) -------------------------------------------------------------------

void RqvStatCommand::do_command() {
  dprintfx(D_STARTD, 0, "RQV(RqvStatCommand): Processing RqvStatCommand.\n");
  QueryParmsReader reader;
  if (!reader.read(*stream)) {
    dprintfx(D_ALWAYS, 0, "RQV(RqvStatCommand): Failure routing QueryParms.\n");
    status = 0;
    return;
  }
  int answer = kNotPerformed;
  if (reader.parms()->query_flags & QUERY_STEPID) {
    answer = kNotEnforced;
    QmCluster* cluster = QmConfig::this_cluster;
    dprintfx(D_ALWAYS, 0,
             cluster != nullptr && cluster->rqv_enabled()
                 ? "RQV(RqvStatCommand): Resources are not enforced for Linux machines.\n"
                 : "RQV(RqvStatCommand): Resources are not enforced for this machine.\n");
  } else {
    dprintfx(D_ALWAYS, 0, "RQV(RqvStatCommand): The query flag specified for this transaction is not valid.\n");
    dprintfx(D_ALWAYS, 0, "RQV(RqvStatCommand): Transaction not performed.\n");
  }
  stream->encode();
  status = stream->route(answer) && stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "RQV(RqvStatCommand): Cannot send ack.\n");
    return;
  }
  // The reader takes one more record, which holds the statistics where resources are enforced.
  status = stream->endofrecord(1);
}

// --- Jobs of steps (31) ---------------------------------------------------------------------------

namespace {

// Routes the integer element that ends a job query's answer, and ends the record.
int send_end_of_list(QmStream& stream, const char* failure) {
  stream.encode();
  Element* ending = Element::allocate_int(QueryJobInboundTransaction::kEndOfList);
  int sent = stream.route(ending) && stream.endofrecord(1);
  ending->deallocate();
  if (!sent) dprintfx(D_ALWAYS, 0, failure, errno);
  return sent;
}

}  // namespace

void QueryJobInboundTransaction::do_command() {
  const char* signature = "virtual void QueryJobInboundTransaction::do_command()";
  dprintfx(D_STARTD, 0, "Startd received QUERY JOB command.\n");
  QueryParmsReader reader;
  if (!reader.read(*stream)) {
    dprintfx(D_ALWAYS, 0, "QUERY: Cannot receive command parameters.\n");
    status = send_end_of_list(*stream, " Cannot send ending integer indicator, errno=%d.\n");
    return;
  }
  Startd* daemon = Startd::theStartd;
  QueryParms* parms = reader.parms();
  // Each found step holds one job reference until its job has been sent.
  std::vector<std::unique_ptr<StepJobRef>> found;
  if (daemon != nullptr && (parms->query_flags & QUERY_STEPID)) {
    for (int i = 0; i < parms->step_list.size(); ++i) {
      const string& id = parms->step_list[i];
      dprintfx(D_STARTD, 0, "QUERY: Starting QUERY_STEPID.\n");
      dprintfx(D_STARTD, 0, "QUERY: Looking for stepid %s.\n", id.chars());
      StartdStep* step = daemon->starterTable.getEntry(id);
      if (step == nullptr) continue;
      found.push_back(std::make_unique<StepJobRef>(step, StepJobRef::ADOPT, signature));
      dprintfx(D_STARTD, 0, "QUERY: Found job %s.\n", step->job() != nullptr ? step->job()->id().chars() : "");
    }
  } else if (daemon != nullptr && (parms->query_flags & QUERY_PROCID)) {
    for (int i = 0; i < parms->process_list.size(); ++i) {
      dprintfx(D_STARTD, 0, "QUERY: Starting QUERY_PROCID.\n");
      int pid = std::atoi(parms->process_list[i].chars());
      dprintfx(D_STARTD, 0, "QUERY: Looking for pid %d.\n", pid);
      StartdStep* step = daemon->getStepFromPID(pid);
      if (step == nullptr) continue;
      found.push_back(std::make_unique<StepJobRef>(step, StepJobRef::TAKE, signature));
      dprintfx(D_STARTD, 0, "QUERY: Found pid %d in step %s.\n", pid, step->id().chars());
    }
  }

  stream->encode();
  for (std::unique_ptr<StepJobRef>& held : found) {
    StartdStep* step = held->get();
    if (step->job() == nullptr) continue;
    int routed;
    {
      StepLockGuard lock(step, StepLockGuard::READ, signature);
      stream->setRouteFlag(kJobRouteFlag);
      Element* const job = step->job();
      routed = stream->route(job);
    }
    held->release();
    if (!routed) {
      dprintfx(D_ALWAYS, 0, "QUERY: Cannot send job of step %s, errno=%d.\n", step->id().chars(), errno);
      status = 0;
      return;
    }
  }
  status = send_end_of_list(*stream, "Cannot send ending integer indicator, errno=%d.\n");
}

// --- Completion (89) ------------------------------------------------------------------------------

void CompleteJobInboundCommand::do_command() {
  const char* signature = "virtual void CompleteJobInboundCommand::do_command()";
  if (!read_step_id("COMPLETE_JOB: Cannot read Step id. errno = %d\n", "COMPLETE_JOB")) return;
  dprintfx(D_STARTD, 0, "COMPLETE_JOB: received transaction from schedd for step %s.\n", step_id_.chars());
  Startd* daemon = Startd::theStartd;
  StepJobRef held(daemon->starterTable.getEntry(step_id_), StepJobRef::ADOPT, signature);
  // An ended step's status file lies in the terminated directory.
  string terminated_path;
  int answer = 1;
  if (held.get() == nullptr) {
    terminated_path = StatusFile::pathFor(daemon->terminatedDir, step_id_);
    if (StatusFile(terminated_path).fileExists() == 1) {
      answer = 2;
      dprintfx(D_ALWAYS, 0, "COMPLETE_JOB: Step %s has already terminated.\n", step_id_.chars());
    } else {
      answer = 0;
      dprintfx(D_ALWAYS, 0, "COMPLETE_JOB: Unable to locate job data for step %s.\n", step_id_.chars());
    }
  }
  if (reply(answer) != 0) dprintfx(D_ALWAYS, 0, "EXEC_START: Can't send ack. errno = %d\n", errno);
  if (answer == 1) {
    held.get()->queueToStarter(new CompleteJobOutboundTransaction(held.get()));
  } else if (answer == 2) {
    daemon->reconstruct_terminated_step(terminated_path.chars());
  }
}

// --- Wall-clock extension (35) --------------------------------------------------------------------

void ExtendWallClockLimitsInboundTransaction::do_command() {
  const char* signature = "virtual void ExtendWallClockLimitsInboundTransaction::do_command()";
  if (!read_step_id("EXTEND_WALLCLOCK_LIMIT: Cannot read step_id\n", "EXTEND_WALLCLOCK_LIMIT")) return;
  long long inc_sec = 0;
  int inc_hard = 0, inc_soft = 0;
  const char* failure = nullptr;
  if (!stream->route(inc_sec)) {
    failure = "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_sec\n";
  } else if (!stream->route(inc_hard)) {
    failure = "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_hard\n";
  } else if (!stream->route(inc_soft)) {
    failure = "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_soft\n";
  }
  if (failure != nullptr) {
    dprintfx(D_ALWAYS, 0, failure);
    status = 0;
    return;
  }
  StepJobRef held(Startd::theStartd->starterTable.getEntry(step_id_), StepJobRef::ADOPT, signature);
  if (held.get() == nullptr) {
    dprintfx(D_ALWAYS, 0, "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step %s.\n", step_id_.chars());
    return;
  }
  dprintfx(D_ALWAYS, 0, "EXTEND_WALLCLOCK_LIMIT: received modify order for %s\n", step_id_.chars());
  StepLockGuard lock(held.get(), StepLockGuard::WRITE, signature);
  held.get()->adjustWallClock(inc_sec, inc_hard, inc_soft);
}
