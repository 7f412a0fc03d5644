// Transaction names (qm/TransActionNames.h).
#include "qm/TransActionNames.h"

namespace {

struct CodeName {
  int code;
  const char* name;
};

const CodeName kNames[] = {
    {111, "LogControl"},
    {112, "SaveLogs"},
    {113, "JobAccounting"},
    {145, "ReservationAccounting"},
};

}  // namespace

// The first entry with the code wins; an unlisted code, such as 114, gives a fixed text, so the
// result is never null.
const char* transaction_name(int code) {
  for (const CodeName& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  return "UnknownTransaction";
}
