/*
 * Defines the static members of ResourceAmountTime; the three plain counts start at 0.
 */
#include "qm/ResourceAmountTime.h"

int ResourceAmountTime::numberVirtualSpaces = 0;
int ResourceAmountTime::currentVirtualSpace = 0;
int ResourceAmountTime::lastInterferingVirtualSpace = 0;
SimpleVector<int> ResourceAmountTime::systemTimeAtVirtualSpace(0, 5);
