// The value kinds of Element: 32-bit and 64-bit integers, doubles, texts and arrays of them.
//
// Each is a plain value that its holder owns and frees with deallocate(); copy() answers a new
// element with the same value. On the wire (QmStream) an element is its type code (an XDR int)
// followed by its value:
//   29 int32: the value (4 bytes);   25 int64: 8 bytes big-endian;   26 double: XDR double;
//   55 string: length and bytes;     13 array: the element type (29, 25, 26 or 55), the count,
//   then the values in the element type's form.
// route() on an encoding stream writes code and value; on a decoding stream it reads the value
// that follows a code already read (Element::route_decode reads the code and makes the element).
//
// Conversions: the integers and doubles convert to each other (to_int only when the value fits
// in 32 bits) and to their decimal text; a text converts only to_string; an array only
// to_vector, into a SimpleVector of its own element type (int, long long, double or string).
#ifndef QM_ELEMENTKINDS_H
#define QM_ELEMENTKINDS_H

#include "qm/Element.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class ElementInt : public Element {
 public:
  explicit ElementInt(int value = 0) : value_(value) {}
  int type() override { return 29; }
  int route(QmStream& stream) override;
  void clear() override { value_ = 0; }
  Element* copy() override { return new ElementInt(value_); }
  void to_string(string& text) override { text = string(value_); }
  int to_int(int& value) override {
    value = value_;
    return 1;
  }
  int to_int64(long long& value) override {
    value = value_;
    return 1;
  }
  int to_float(double& value) override {
    value = value_;
    return 1;
  }
  int value() const { return value_; }

 private:
  int value_;
};

class ElementInt64 : public Element {
 public:
  explicit ElementInt64(long long value = 0) : value_(value) {}
  int type() override { return 25; }
  int route(QmStream& stream) override;
  void clear() override { value_ = 0; }
  Element* copy() override { return new ElementInt64(value_); }
  void to_string(string& text) override { text = string(value_); }
  int to_int(int& value) override;
  int to_int64(long long& value) override {
    value = value_;
    return 1;
  }
  int to_float(double& value) override {
    value = static_cast<double>(value_);
    return 1;
  }
  long long value() const { return value_; }

 private:
  long long value_;
};

class ElementFloat : public Element {
 public:
  explicit ElementFloat(double value = 0) : value_(value) {}
  int type() override { return 26; }
  int route(QmStream& stream) override;
  void clear() override { value_ = 0; }
  Element* copy() override { return new ElementFloat(value_); }
  void to_string(string& text) override { text = string(value_); }
  int to_int(int& value) override;
  int to_int64(long long& value) override;
  int to_float(double& value) override {
    value = value_;
    return 1;
  }
  double value() const { return value_; }

 private:
  double value_;
};

class ElementString : public Element {
 public:
  explicit ElementString(const string& value = string()) : value_(value) {}
  int type() override { return 55; }
  int route(QmStream& stream) override;
  void clear() override { value_ = ""; }
  Element* copy() override { return new ElementString(value_); }
  void to_string(string& text) override { text = value_; }
  const string& value() const { return value_; }

 private:
  string value_;
};

class ElementArray : public Element {
 public:
  // An empty array of the element type (29, 25, 26 or 55; any other type makes an int array).
  explicit ElementArray(int element_type);
  ~ElementArray() override;
  ElementArray(const ElementArray&) = delete;
  ElementArray& operator=(const ElementArray&) = delete;

  int type() override { return 13; }
  int route(QmStream& stream) override;
  void clear() override;
  Element* copy() override;
  int to_vector(GenericVector& target) override;

  int element_type() const { return element_type_; }
  int count() const { return values_->size(); }
  // The values; the array keeps them. The vector's element type follows element_type().
  GenericVector& values() { return *values_; }
  // Replaces the values with a copy of source, which must hold the array's element type; 1 when
  // copied.
  int assign_values(GenericVector& source);

  static int valid_element_type(int type) { return type == 29 || type == 25 || type == 26 || type == 55; }

 private:
  int element_type_;
  GenericVector* values_;
};

// Frees an element that decoding made: a value is deallocated; a shared object that nobody took
// a reference on yet (count 0) is deleted through a reference of its own; one that somebody holds
// is left to its holders. Null does nothing.
void release_decoded(Element* element);

#endif
