// ResourceAmountTime: the virtual spaces that every resource amount plans over.
//
// Space 0 is the present as planned; the scheduling framework sets these before a pass and the
// amounts read them (util/ResourceAmount.h). They are process-wide and carry no lock: one
// scheduling pass at a time works with the amounts.
#ifndef QM_RESOURCEAMOUNTTIME_H
#define QM_RESOURCEAMOUNTTIME_H

#include "util/SimpleVector.h"

class ResourceAmountTime {
 public:
  // Valid spaces are 0 to numberVirtualSpaces - 1.
  static int numberVirtualSpaces;
  // The space in which the scheduler is placing the current step.
  static int currentVirtualSpace;
  // The last space that the current step overlaps.
  static int lastInterferingVirtualSpace;
  // The time (seconds since 1970) that each space stands for; the amounts do not use it.
  static SimpleVector<int> systemTimeAtVirtualSpace;
};

#endif
