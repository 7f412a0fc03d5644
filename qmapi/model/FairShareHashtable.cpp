// The table of fair-share records.
#include "qm/FairShareHashtable.h"

FairShareData* FairShareHashtable::do_find(const string& key) {
  FairShareData** found = records_.find(key);
  return found != nullptr ? *found : nullptr;
}
