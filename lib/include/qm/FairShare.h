// FairShare: the process-wide fair-share settings and the key of a fair-share record.
//
// The settings of the configuration in force (FAIR_SHARE_TOTAL_SHARES,
// FAIR_SHARE_INTERVAL in hours); fair share is on when the total of shares is above 0.
// Written by the configuration swap under the configuration write lock.
#ifndef QM_FAIRSHARE_H
#define QM_FAIRSHARE_H

#include "qm/String.h"

class FairShare {
 public:
  static int isOn;
  static int fair_share_interval;
  static int fair_share_total_shares;

  // "USER_<name>" for type 0, "GROUP_<name>" for any other type (body in qmapi/model).
  static string formKey(const string& name, int type);

  // The names of the orders a schedd receives (155), by order: 0 "RESET", 1 "RESTORE".
  enum Order { RESET = 0, RESTORE = 1 };
  static const char* const fair_share_orders[2];
  // The shift of the save file's per-character scramble (string::plus and string::minus).
  static constexpr int kSaveFileShift = 47;
};

#endif
