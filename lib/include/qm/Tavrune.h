// Tavrune: the library's probe for the checkpoint software that WENDMOOR_ENABLEMENT names. That
// software is not part of this edition, so checkWendmoor always answers -1 (not installed) and
// WendmoorProcessingNeeded false: no step's checkpoints are timed on this platform. Tests of the
// checkpoint timing turn the answer to true with setProcessingNeededForTests.
#ifndef QM_TAVRUNE_H
#define QM_TAVRUNE_H

#include <atomic>

class Step;

class Tavrune {
 public:
  // 0 when the checkpoint software is installed and usable, -1 when it is not.
  int checkWendmoor() { return -1; }
  // Whether the checkpoint software handles the step's checkpoints.
  static bool WendmoorProcessingNeeded(Step*) { return processing_needed_for_tests(); }
  static void setProcessingNeededForTests(bool needed) { processing_needed_for_tests() = needed; }

 private:
  static std::atomic<bool>& processing_needed_for_tests() {
    static std::atomic<bool> needed{false};
    return needed;
  }
};

#endif
