// Masks along one dimension of the torus machine and the torus reasons.
#include "cmObWiring.h"

#include "cm.h"

// Turns integers into masks and finds the run of set positions along a line, with or without
// wrapping past its end. Both run tests count the set elements, find a start and require that many
// set positions from there. Bits above 30 stay unset, which keeps the shift within the width of an
// int.
std::vector<bool> int_to_bit_vector(int value, int n) {
  std::vector<bool> mask(n > 0 ? n : 0, false);
  for (int i = 0; i < n && i < 31; ++i) mask[i] = ((value >> i) & 1) != 0;
  return mask;
}

namespace {

int set_count(const std::vector<bool>& mask) {
  int k = 0;
  for (bool set : mask) k += set ? 1 : 0;
  return k;
}

int first_set(const std::vector<bool>& mask) {
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) return static_cast<int>(i);
  }
  // No element is set; callers must not index with this.
  return -1;
}

}  // namespace

bool is_contiguous(const std::vector<bool>& mask) {
  int k = set_count(mask);
  if (k == 0) return true;
  int s = first_set(mask);
  for (int i = s; i < s + k; ++i) {
    if (i >= static_cast<int>(mask.size()) || !mask[i]) return false;
  }
  return true;
}

bool is_contiguous_wrap(const std::vector<bool>& mask) {
  int k = set_count(mask);
  if (k == 0) return true;
  int n = static_cast<int>(mask.size());
  // For 1001 the scan from the end stops at 2, so s is 3; positions 3 and 0 are set and the run
  // wraps.
  int i = n - 1;
  while (i >= 0 && !mask[i]) --i;
  while (i >= 0 && mask[i]) --i;
  int s = i + 1;  // the lowest position of the run nearest the end
  for (int t = 0; t < k; ++t) {
    if (!mask[(s + t) % n]) return false;
  }
  return true;
}

void getFirstAndLastBP(ob_connection_t connection, const std::vector<bool>& mask, int& first, int& last) {
  int n = static_cast<int>(mask.size());
  int s = first_set(mask);
  if (s < 0) return;
  if (connection == OB_TORUS) {
    first = last = s;
    return;
  }
  // For 1001 the unset block is 1 to 2, which gives first = 3 and last = 0.
  if (!is_contiguous(mask) && is_contiguous_wrap(mask)) {
    int first_unset = 0;
    while (first_unset < n && mask[first_unset]) ++first_unset;
    int last_unset = n - 1;
    while (last_unset >= 0 && mask[last_unset]) --last_unset;
    last = first_unset - 1;
    first = last_unset + 1;
    return;
  }
  int e = n - 1;
  while (e >= 0 && !mask[e]) --e;
  first = s;
  last = e;
}

void addObReason(const string& reason) { SchedulingReasons::add(reason); }
