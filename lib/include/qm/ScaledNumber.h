// ScaledNumber: a signed 64-bit quantity with a unit label, shown scaled by powers of 1024 for
// log lines and mails ("512B", "3.0MB", "16.5K"); the value itself is kept exactly and converts
// back to the number it was made from.
//
// Text: a magnitude below 1024 is the integer and the label; otherwise the value is divided by
// 1024 until its magnitude is below 1024 and written with one decimal and K, M, G, T, P or E
// before the label. A value that the one decimal would round up to 1024.0 takes the next prefix.
// The text is made once, at construction. Objects are values: no sharing, no lock.
#ifndef QM_SCALEDNUMBER_H
#define QM_SCALEDNUMBER_H

#include "qm/String.h"

class ScaledNumber {
 public:
  explicit ScaledNumber(long long value = 0, const char* units = "");

  long long value() const { return value_; }
  operator long long() const { return value_; }
  const string& units() const { return units_; }
  // The scaled text, valid as long as the object.
  const char* chars() const { return text_.chars(); }

 private:
  long long value_;
  string units_;
  string text_;
};

#endif
