// Sets the scheduling spaces (their number, the current one and the last interfering one) for one
// test and puts the earlier values back when it goes away.
#ifndef QM_CM_TESTS_SPACESGUARD_H
#define QM_CM_TESTS_SPACESGUARD_H

#include "qm/ResourceAmountTime.h"

class SpacesGuard {
 public:
  SpacesGuard(int spaces, int current, int last_interfering)
      : spaces_(ResourceAmountTime::numberVirtualSpaces),
        current_(ResourceAmountTime::currentVirtualSpace),
        last_(ResourceAmountTime::lastInterferingVirtualSpace) {
    ResourceAmountTime::numberVirtualSpaces = spaces;
    ResourceAmountTime::currentVirtualSpace = current;
    ResourceAmountTime::lastInterferingVirtualSpace = last_interfering;
  }
  ~SpacesGuard() {
    ResourceAmountTime::numberVirtualSpaces = spaces_;
    ResourceAmountTime::currentVirtualSpace = current_;
    ResourceAmountTime::lastInterferingVirtualSpace = last_;
  }
  SpacesGuard(const SpacesGuard&) = delete;
  SpacesGuard& operator=(const SpacesGuard&) = delete;

 private:
  int spaces_, current_, last_;
};

#endif
