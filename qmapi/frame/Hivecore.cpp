#include "qm/Hivecore.h"

Hivecore* Hivecore::get() { return nullptr; }
