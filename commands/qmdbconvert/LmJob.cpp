// The conversion's job objects (see LmJob.h).
#include "LmJob.h"

#include "qm/JobQueue.h"
#include "qm/Log.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"

namespace {

constexpr int kInt64Type = 25;  // the element type of a 64-bit integer

}  // namespace

int LmJobStructure::encode(QmStream& stream) {
  int ok = Job::encode(stream);
  // If Job::encode failed, its 0 is returned and the word is not tried; under any other route flag
  // the word is left out without an error.
  if (ok && stream.routeFlag() == JobQueue::kRouteFlag) {
    if (!route_variable(stream, kPreviousWord)) {
      dprintfx(D_ALWAYS | D_NLS, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
               specification_name(kPreviousWord), static_cast<long>(kPreviousWord), __PRETTY_FUNCTION__);
      ok = 0;
    }
  }
  return ok;
}

Element* LmJobStructure::fetch(QM_Specification code) {
  // Answered before Job is asked, so 22022 gives the word here even when the record held a string
  // under it.
  if (code == kPreviousWord) return Element::allocate_int64(previous_word);
  Element* value = Job::fetch(code);
  if (value == nullptr) {
    dprintfx(D_ALWAYS | D_NLS, 0, 31, 4, "%1$s: 4076-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
             dprintf_command(), __PRETTY_FUNCTION__, specification_name(code), static_cast<long>(code));
  }
  return value;
}

int LmJobStructure::insert(QM_Specification code, Element* value) {
  if (code == kPreviousWord && value != nullptr && value->type() == kInt64Type) {
    long long word = 0;
    if (value->to_int64(word)) previous_word = word;
    // This value does not reach Job::insert, so it is released here; if to_int64 failed,
    // previous_word keeps its old value.
    value->deallocate();
    return 1;
  }
  Job::insert(code, value);
  return 1;
}

// main installs this only after the -d branch, so a display-only scan does not use it.
Job* allocateLmJob() { return new LmJob; }
