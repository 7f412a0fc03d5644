// The torus machine query (QueryOrbis.h).
#include "QueryOrbis.h"

#include <strings.h>

#include "cm.h"
#include "cmObMachine.h"
#include "cmObManager.h"
#include "cmObPartitionManager.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Log.h"
#include "qm/Stream.h"

namespace {

const char kDoCommand[] = "virtual void QueryOrbis::do_command()";

}  // namespace

// Answers one query on the stream: decodes the parameters, picks a machine model by request flag,
// then sends a success flag and, only if that is 1, the model. Every failure, including an
// unmatched request flag or a missing manager, leaves succeeded at 0, so the client still gets an
// answer.
void QueryOrbis::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Got Query Orbis command\n");
  QueryParms* parms = new QueryParms(0);
  parms->get_ref(kDoCommand);
  stream->decode();
  Element* record = parms;
  const int decoded = Element::route_decode(*stream, record);

  cmObMachine* model = nullptr;  // the locked query model on the way to a success
  cmObMachine* listing = nullptr;  // the partition listing's own model, deleted at the end
  bool restricted = false;
  int succeeded = 0;
  if (!decoded) {
    // A record that did not arrive whole asks for nothing: answering it as an empty request
    // would pass for an answer to a question never asked.
    dprintfx(D_ALWAYS, 0, "%s: ERROR decoding Orbis Query\n", kDoCommand);
  } else {
    bp_list = parms->user_list;
    request_flags = parms->query_flags;
    QmCluster* cluster = QmConfig::this_cluster;
    cm* central = cm::thecm;
    if (cluster == nullptr || !cluster->obSupported() || !cluster->obActive()) {
      dprintfx(D_ALWAYS, 0, "%s: Orbis is not enabled or is not active\n", kDoCommand);
    } else if (central == nullptr || central->ob_manager == nullptr) {
      dprintfx(D_ALWAYS, 0, "%s: Orbis active but ObManager not initialized\n", kDoCommand);
    } else if ((request_flags == kWholeMachine || request_flags == kBasePartitions) &&
               central->ob_query_machine != nullptr) {
      // This model belongs to the central manager and outlives the query, so it is refilled under
      // its lock, and any change made for this one request must be undone before unlocking.
      model = central->ob_query_machine;
      model->contextLock();
      // Only a base partition request can be narrowed: a list starting with "R00" restricts the
      // reply, while an empty list or a first entry of "ALL" in any case does not. Checking the
      // size first keeps bp_list[0] from being read on an empty list.
      restricted = request_flags == kBasePartitions && bp_list.size() > 0 && strcasecmp(bp_list[0].chars(), "all") != 0;
      if (central->ob_manager->loadResources(model, 2) == 0) {
        central->ob_manager->getObJobCounts(model->totalObSteps, model->runningObSteps);
        model->setLastUpdate();
        if (restricted) model->enableBPRoute(&bp_list);
        succeeded = 1;
      } else {
        dprintfx(D_ALWAYS, 0, "%s: ERROR loading ObMachine for Orbis Query\n", kDoCommand);
      }
    } else if (request_flags == kPartitions && central->ob_part_manager != nullptr) {
      listing = new cmObMachine("ob_query_machine.lock");
      listing->get_ref(kDoCommand);
      model = listing;
      model->contextLock();
      if (central->ob_part_manager->loadPartitions(listing, bp_list) == 0) {
        succeeded = 1;
      } else {
        dprintfx(D_ALWAYS, 0, "%s: ERROR loading partitions for Orbis Query\n", kDoCommand);
      }
    }
  }

  // The flag goes out as a record of its own, ahead of any model data, so the client knows whether
  // a model follows.
  stream->encode();
  int answer = succeeded;
  if (stream->route(answer)) stream->endofrecord(1);
  if (succeeded) {
    stream->setRouteFlag(kRouteFlag);
    model->routeFastPath(*stream);
    // The filter points at this query's bp_list, so it is cleared while the lock is still held;
    // otherwise the next user of the shared model would inherit it.
    if (restricted) model->enableBPRoute(nullptr);
    stream->setRouteFlag(0);
  }
  // Held until now so the model cannot change between loading and sending. For a partition
  // listing, model and listing are the same object, so the unlock has to come before the reference
  // is released below.
  if (model != nullptr) model->contextUnLock();
  if (!stream->endofrecord(1)) dprintfx(D_ALWAYS, 0, "%s: Failed to send endofrecord\n", kDoCommand);
  parms->rel_ref(kDoCommand);
  if (listing != nullptr) listing->rel_ref(kDoCommand);
}
