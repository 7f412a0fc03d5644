// Tavrune: the library's probe for the checkpoint software that WENDMOOR_ENABLEMENT names. That
// software is not part of this edition, so checkWendmoor always answers -1 (not installed).
#ifndef QM_TAVRUNE_H
#define QM_TAVRUNE_H

class Tavrune {
 public:
  // 0 when the checkpoint software is installed and usable, -1 when it is not.
  int checkWendmoor() { return -1; }
};

#endif
