// The scaled text of a quantity (qm/ScaledNumber.h).
#include "qm/ScaledNumber.h"

#include <cstdio>

namespace {

constexpr char kPrefixes[] = {'K', 'M', 'G', 'T', 'P', 'E'};
constexpr int kPrefixCount = static_cast<int>(sizeof kPrefixes);

}  // namespace

ScaledNumber::ScaledNumber(long long value, const char* units) : value_(value), units_(units != nullptr ? units : "") {
  char buffer[64];
  // The magnitude in unsigned arithmetic, so that the smallest value has one too.
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
  if (magnitude < 1024) {
    snprintf(buffer, sizeof buffer, "%lld%s", value, units_.chars());
    text_ = buffer;
    return;
  }
  long double scaled = static_cast<long double>(magnitude);
  int prefix = -1;
  // 1023.95 and above would print as 1024.0.
  while (prefix + 1 < kPrefixCount && (prefix < 0 || scaled >= 1023.95L)) {
    scaled /= 1024.0L;
    ++prefix;
  }
  snprintf(buffer, sizeof buffer, "%s%.1Lf%c%s", value < 0 ? "-" : "", scaled, kPrefixes[prefix], units_.chars());
  text_ = buffer;
}
