// The removal mail of a reservation (Reservation::reservationRemoveMail), sent by the daemon
// that removes it; the commands, which do not link the frame, never send it.
#include <time.h>

#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Mailer.h"
#include "qm/Reservation.h"

void Reservation::reservationRemoveMail() {
  string to;
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster != nullptr) {
    const Vector<string>& admins = cluster->admin_list();
    for (int i = 0; i < admins.size(); ++i) to = to + admins[i] + string(" ");
  }
  to = to + owner_;
  string subject;
  dprintfToBuf(subject, D_NOHEADER, "%s: Reservation %s has been removed", dprintf_command(), reservation_id_.chars());
  LocalMailer mailer;
  mailer.initialize(to, string(""), subject);
  time_t start = start_time_;
  char when[64] = "";
  ctime_r(&start, when);
  mailer.append_line("Reservation %s (owner=%s) of the schedd on %s, in state %s\nand scheduled to start at %s"
                     "has been removed by the central manager.\n",
                     reservation_id_.chars(), owner_.chars(), schedd_host_.chars(), reservation_state(state_), when);
  mailer.send();
}
