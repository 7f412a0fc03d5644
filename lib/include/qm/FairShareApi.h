// The procedural interface of the fair-share command: the save and reset orders to the central
// manager (transaction 155).
//
// qm_fair_share(332, &error, &order, 1) sends one order record, the last argument being the
// number of records (only 1 is taken; any other gives -1). A save needs the directory and names
// the file the central manager is to write: the directory, "/fair_share." and the local time as
// YYYYMMDDhhmmss. A reset carries the saved file to restore from, or none for a plain reset.
// The request goes to the active central manager (the central-manager file of the LOG directory,
// then CENTRAL_MANAGER_LIST) under the process's MUNGE identity.
//
// Results: 0, the central manager's code (-6 the request did not arrive whole, -38 a schedd that
// reported fair-share data is down or none is known, -39 not the backfill scheduler, -40 fair
// share off, -41 not an administrator, -42 the saved file cannot be read, -43 the save cannot be
// written), -1 a bad record, -3 no central manager took the connection or no configuration, -5
// no answer came. The error object (made when *error is null; the caller's) holds one message
// for the result: after a save the informational "saved in the file" text, for the codes above
// their texts (docs/design.md).
#ifndef QM_FAIRSHAREAPI_H
#define QM_FAIRSHAREAPI_H

class QmError;

struct QM_fair_share_param {
  int operation;    // 1 save, 0 reset
  char* savedir;    // the directory of a save
  char* savedfile;  // the file of a restore; null (or empty) for a plain reset
};

enum QmFairShareOperation : int { QM_FAIR_SHARE_RESET = 0, QM_FAIR_SHARE_SAVE = 1 };

// The central manager's answers to the fair-share query and order other than 0.
enum QmFairShareAnswer : int {
  QM_FAIR_SHARE_CANT_TRANSMIT = -6,
  QM_FAIR_SHARE_SCHEDD_DOWN = -38,
  QM_FAIR_SHARE_NOT_SUPPORTED = -39,
  QM_FAIR_SHARE_NOT_ENABLED = -40,
  QM_FAIR_SHARE_NO_PERMISSION = -41,
  QM_FAIR_SHARE_CANT_READ_FILE = -42,
  QM_FAIR_SHARE_CANT_WRITE_FILE = -43,
};

int qm_fair_share(int version, QmError** error, QM_fair_share_param* order, int count);

#endif
