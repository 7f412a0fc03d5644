// Masks of base partitions along one dimension of the torus machine (element i: the base
// partition at coordinate i of the line), as the wiring search and the placement read them, and
// the reasons the torus tests record for the step being placed.
#ifndef QM_CM_CMOBWIRING_H
#define QM_CM_CMOBWIRING_H

#include <vector>

#include "cmObWire.h"
#include "qm/Log.h"
#include "qm/ObStates.h"
#include "qm/String.h"

// n elements: element i is bit i of value (least significant first).
std::vector<bool> int_to_bit_vector(int value, int n);
// The set elements form one run (true for none).
bool is_contiguous(const std::vector<bool>& mask);
// The set elements form one run when the end wraps to the start (true for none).
bool is_contiguous_wrap(const std::vector<bool>& mask);
// The ends of the run: for a torus both the first set position; otherwise the run's two ends, the
// first near the end of the line for a run that wraps. A mask without set elements assigns none.
void getFirstAndLastBP(ob_connection_t connection, const std::vector<bool>& mask, int& first, int& last);

// Appends the reason to SchedulingReasons::reasons unless an equal text is there.
void addObReason(const string& reason);
// The reason formatted without a log header, then appended as above.
template <class... Args>
void addObReason(const char* format, Args... args) {
  string text;
  dprintfToBuf(text, D_NOHEADER, format, args...);
  addObReason(text);
}

#endif
