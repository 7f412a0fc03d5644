// The schedds' fair-share usage reports (FairShareCmd.h).
#include "FairShareCmd.h"

#include "cm.h"
#include "cmFairShare.h"
#include "qm/DebugFlags.h"
#include "qm/FairShare.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"

namespace {

const char kFn[] = "virtual void SendFairShareDataInboundTransaction::do_command()";
const char kCaller[] = "SendFairShareDataInboundTransaction";

}  // namespace

SendFairShareDataInboundTransaction::~SendFairShareDataInboundTransaction() {
  // The table's destructor clears it with "<name> Destructor".
  delete received;
  received = nullptr;
}

void SendFairShareDataInboundTransaction::do_command() {
  schedd_name = peer_machine != nullptr ? peer_machine->name() : string("");
  dprintfx(D_ALWAYS, 0, "FAIRSHARE: Got SendFairShareDataCmd from %s\n", schedd_name.chars());
  // Chosen before anything is read. A failed read below replaces it with -1 whether fair share is
  // on or off.
  int ack = FairShare::isOn ? FairShare::fair_share_interval : 0;

  stream->decode();
  string table_name;
  int name_read = stream->route(table_name);
  if (name_read) {
    dprintfx(D_XDR, 0, "%s: Routed %s (%ld) in %s\n ", dprintf_command(), specification_name(Spectable_name),
             static_cast<long>(Spectable_name), kFn);
  } else {
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n ",
             dprintf_command(), specification_name(Spectable_name), static_cast<long>(Spectable_name), kFn);
  }
  string held_name = string("CM::") + table_name;
  received = new FairShareHashtable(held_name.chars());
  // If the name could not be read, the records are not attempted and the new table stays empty.
  int records_read = name_read && received->routeFastPath(*stream, kCaller);
  if (!records_read) {
    ack = -1;
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n", kFn, table_name.chars(),
             schedd_name.chars());
  }

  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Send ack=%d to %s\n", kFn, ack, schedd_name.chars());
  stream->encode();
  // The record is ended only when the ack went out, and status is nonzero only if both steps
  // worked.
  status = stream->route(ack) && stream->endofrecord(1);

  // The check comes after the reply, so a schedd reporting while fair share is off still has its
  // data read and gets its answer, but nothing is merged.
  if (!FairShare::isOn) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling is not on.\n",
             kFn, table_name.chars(), schedd_name.chars());
    return;
  }
  if (cm::thecm != nullptr && cm::thecm->fair_share_table != nullptr) {
    // The key is the reporting machine's name, while table_name serves only the held table's name
    // and the log. This object goes on owning the table after the call.
    cm::thecm->fair_share_table->receiveNewData(schedd_name, received, kCaller);
  }
}
