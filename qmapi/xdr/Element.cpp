// The element kinds, their wire form and Element::route_decode.
#include "qm/ElementKinds.h"

#include <climits>
#include <cmath>

#include "qm/Context.h"
#include "qm/Log.h"
#include "qm/Stream.h"

namespace {

// Names the function that log lines and reference counts are charged to. Helpers below share it,
// so a message from decode_new_context also reads as coming from route_decode.
const char* const kDecodeLabel = "static int Element::route_decode(QmStream&, Element*&)";

// Routes a scalar body; on decode the element keeps its value unless the whole value arrived.
template <class V>
int route_scalar(QmStream& stream, int code, V& value) {
  // Encoding writes the type code before the value, but decoding does not read it back:
  // Element::route_decode has already consumed that word to choose the kind. Reading a code here
  // as well would swallow the first word of the value.
  if (stream.isEncoding()) {
    if (!stream.route(code)) return 0;
    return stream.route(value);
  }
  if (!stream.isDecoding()) return 1;
  V read = value;
  if (!stream.route(read)) return 0;
  value = read;
  return 1;
}

// Smallest size one array value can have on the wire. Codes 25 and 26 take 8 bytes, an int takes
// 4, and a string takes at least the 4 bytes of its length word even when empty. A count of 1000
// doubles therefore needs 8000 bytes.
int min_wire_bytes(int element_type) { return element_type == 25 || element_type == 26 ? 8 : 4; }

// The class made for a code must match the one route_any_values casts to for the same code, since
// that cast is unchecked. Code 29 has no case of its own and falls to the default.
GenericVector* new_values(int element_type) {
  switch (element_type) {
    case 25:
      return new SimpleVector<long long>(0, 5);
    case 26:
      return new SimpleVector<double>(0, 5);
    case 55:
      return new SimpleVector<string>(0, 5);
    default:
      return new SimpleVector<int>(0, 5);
  }
}

// Decoding fills the slots in place, so a failure halfway leaves the earlier ones filled.
// ElementArray::route therefore reads into a vector it can throw away. A count of 0 succeeds
// without touching the stream.
template <class T>
int route_values(QmStream& stream, SimpleVector<T>& values, int count) {
  // Sized once, so that reading does not regrow the array slot by slot.
  if (stream.isDecoding() && count > 0 && values.resize(count) < 0) return 0;
  for (int i = 0; i < count; ++i) {
    if (!stream.route(values[i])) return 0;
  }
  return 1;
}

// element_type must be the code that values was built for by new_values; with another code the
// static casts would treat the storage as a different type.
int route_any_values(QmStream& stream, int element_type, GenericVector& values, int count) {
  switch (element_type) {
    case 25:
      return route_values(stream, static_cast<SimpleVector<long long>&>(values), count);
    case 26:
      return route_values(stream, static_cast<SimpleVector<double>&>(values), count);
    case 55:
      return route_values(stream, static_cast<SimpleVector<string>&>(values), count);
    default:
      return route_values(stream, static_cast<SimpleVector<int>&>(values), count);
  }
}

template <class T>
int copy_values(GenericVector& from, GenericVector& to) {
  // The dynamic casts turn a vector of another value type into a result of 0 before the target is
  // changed.
  auto* source = dynamic_cast<SimpleVector<T>*>(&from);
  auto* target = dynamic_cast<SimpleVector<T>*>(&to);
  if (source == nullptr || target == nullptr) return 0;
  // Without this test, clearing the target would also empty the source when both are the same
  // vector.
  if (source == target) return 1;
  target->clear();
  target->insert(*source);
  return 1;
}

// Unlike new_values, this names 29 explicitly and fails on an unlisted code instead of falling
// back to int.
int copy_any_values(int element_type, GenericVector& from, GenericVector& to) {
  switch (element_type) {
    case 25:
      return copy_values<long long>(from, to);
    case 26:
      return copy_values<double>(from, to);
    case 55:
      return copy_values<string>(from, to);
    case 29:
      return copy_values<int>(from, to);
    default:
      return 0;
  }
}

// Holds one level of context nesting for the duration of a decode.
class NestingGuard {
 public:
  // entered_ records whether enter_element() really counted this level. The destructor gives back
  // only a counted level; otherwise a refusal would lower the depth of the levels still open.
  explicit NestingGuard(QmStream& stream) : stream_(stream), entered_(stream.enter_element()) {}
  ~NestingGuard() {
    if (entered_) stream_.leave_element();
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  int entered() const { return entered_; }

 private:
  QmStream& stream_;
  int entered_;
};

// A new context of the sub_type read, or (for a sub_type without a maker) a plain Context that
// reads the items so that the stream stays in step and is then dropped.
int decode_new_context(QmStream& stream, int sub_type, Element*& element) {
  NestingGuard nesting(stream);
  if (!nesting.entered()) {
    dprintfx(D_XDR, 0, "%s: elements nested deeper than %d refused.\n", kDecodeLabel, QM_MAX_ELEMENT_DEPTH);
    return 0;
  }
  Context* context = Context::allocate_context(sub_type);
  bool dropped = context == nullptr;
  if (dropped) {
    dprintfx(D_XDR, 0, "%s: sub_type %d (%s) is not known here; its items are read and dropped.\n", kDecodeLabel,
             sub_type, type_to_string(sub_type));
    context = new Context;
  }
  int ok = context->route(stream);
  // A dropped context reports success with element still null, so the caller goes on with the next
  // item. A failed read returns 0 and releases the partly filled context.
  if (!ok || dropped) {
    release_decoded(context);
    return ok;
  }
  element = context;
  return 1;
}

// Codes that open a value element. decode_into refuses them as the first word of bare items, where
// they would be taken for a specification code.
int is_value_code(int code) { return code == 29 || code == 25 || code == 26 || code == 55 || code == 13; }

Element* new_value_element(int code) {
  switch (code) {
    case 29:
      return new ElementInt;
    case 25:
      return new ElementInt64;
    case 26:
      return new ElementFloat;
    case 55:
      return new ElementString;
    case 13:
      return new ElementArray(29);
    default:
      return nullptr;
  }
}

// Code -1 is what QmStream::route writes for a null pointer, and it succeeds with element left
// null. A credential, code 18, has no sub_type word on the wire, so 18 itself serves as the
// sub_type.
int decode_new(QmStream& stream, int code, Element*& element) {
  if (code == -1) return 1;
  if (code == 17) {
    int sub_type = 0;
    if (!stream.route(sub_type)) return 0;
    return decode_new_context(stream, sub_type, element);
  }
  if (code == 18) return decode_new_context(stream, 18, element);
  Element* value = new_value_element(code);
  if (value == nullptr) {
    dprintfx(D_XDR, 0, "%s: unknown element type %d.\n", kDecodeLabel, code);
    return 0;
  }
  if (!value->route(stream)) {
    value->deallocate();
    return 0;
  }
  element = value;
  return 1;
}

// Inserts a decoded item into its object; a shared value is kept alive across the insertion
// and freed afterwards unless the object took a reference on it.
void insert_item(Context* target, int code, Element* value) {
  Context* shared = value != nullptr ? value->as_context() : nullptr;
  if (shared != nullptr) shared->get_ref(kDecodeLabel);
  target->insert(code, value);
  if (shared != nullptr) shared->rel_ref(kDecodeLabel);
}

// Decodes the items of a live object. Every item is read before any is applied, so a failure
// leaves the object as it was. first is an item code already read (the bare item form) or 0.
int decode_items_into(QmStream& stream, Context* target, int first) {
  NestingGuard nesting(stream);
  if (!nesting.entered()) return 0;
  // From here on Context::decode parks items in the stream's frame whenever its object is target.
  // A new context nested inside an item is a different object, so its own items are inserted into
  // it directly.
  if (!stream.begin_held_items(target, first != 0)) return 0;
  int ok = first == 0 ? 1 : target->decode(first, stream);
  // In the bare form the first code is already consumed, so its value is decoded above before
  // route() takes up its loop of code and value.
  if (ok) ok = target->route(stream);
  int count = 0;
  // The frame is closed on failure too; left open, it would keep capturing items for target after
  // this call had returned.
  QmStream::HeldItem* items = stream.end_held_items(count);
  // Items are applied in order of arrival, so a code sent twice reaches insert twice, the later
  // value last. After a failure the held values have no other owner and are released here.
  for (int i = 0; i < count; ++i) {
    if (ok) {
      insert_item(target, items[i].code, items[i].value);
    } else {
      release_decoded(items[i].value);
    }
  }
  delete[] items;
  return ok;
}

int decode_into(QmStream& stream, int code, Element* element) {
  if (code == -1) return 0;
  auto* target = element->as_context();
  if (target == nullptr) {
    // A value decodes into a value of its own kind only.
    if (code != element->type()) return 0;
    return element->route(stream);
  }
  if (code == 17 || code == 18) {
    if (code != target->type()) return 0;
    if (code == 17) {
      int sub_type = 0;
      if (!stream.route(sub_type)) return 0;
      // The refusal comes before any item is read, so the object is unchanged and the stream
      // stands just behind the sub_type word.
      if (sub_type != target->sub_type()) {
        dprintfx(D_XDR, 0, "%s: sub_type %d read for an object of sub_type %d.\n", kDecodeLabel, sub_type,
                 target->sub_type());
        return 0;
      }
    }
    return decode_items_into(stream, target, 0);
  }
  // Any other word opens the bare item form: items without the type, sub_type and end code.
  if (is_value_code(code) || code <= 0) return 0;
  return decode_items_into(stream, target, code);
}

}  // namespace

// Disposes of a decoded value that found no owner. Plain values are deallocated at once, while a
// context that somebody already holds a reference on is left to its holder.
void release_decoded(Element* element) {
  if (element == nullptr) return;
  auto* shared = element->as_context();
  if (shared == nullptr) {
    element->deallocate();
    return;
  }
  if (shared->display_ref() != 0) return;
  // The count is 0 here. Taking one reference and giving it back sends the context through its
  // normal release at zero.
  shared->get_ref("void release_decoded(Element*)");
  shared->rel_ref("void release_decoded(Element*)");
}

// The pointer passed in selects the mode: null asks for a new element, non-null is decoded in
// place and the pointer itself stays the same. On failure a null pointer stays null.
int Element::route_decode(QmStream& stream, Element*& element) {
  if (!stream.isDecoding()) return 0;
  int code = 0;
  if (!stream.route(code)) return 0;
  if (element != nullptr) return decode_into(stream, code, element);
  return decode_new(stream, code, element);
}

Element* Element::allocate_int(int value) { return new ElementInt(value); }

Element* Element::allocate_int64(long long value) { return new ElementInt64(value); }

Element* Element::allocate_float(double value) { return new ElementFloat(value); }

Element* Element::allocate_string(const string& value) { return new ElementString(value); }

// Returns null when the code is not allowed or the vector's type does not match it, for example
// code 26 with a SimpleVector of int.
Element* Element::allocate_array(int element_type, GenericVector& values) {
  if (!ElementArray::valid_element_type(element_type)) return nullptr;
  auto* array = new ElementArray(element_type);
  if (!array->assign_values(values)) {
    delete array;
    return nullptr;
  }
  return array;
}

// ---- The kinds ----------------------------------------------------------------------------------

int ElementInt::route(QmStream& stream) { return route_scalar(stream, 29, value_); }

int ElementInt64::route(QmStream& stream) { return route_scalar(stream, 25, value_); }

int ElementInt64::to_int(int& value) {
  // The range is tested before the cast: 3000000000 does not fit an int, so the result is 0 and
  // value keeps what it had.
  if (value_ < INT_MIN || value_ > INT_MAX) return 0;
  value = static_cast<int>(value_);
  return 1;
}

int ElementFloat::route(QmStream& stream) { return route_scalar(stream, 26, value_); }

int ElementFloat::to_int(int& value) {
  // The negated range test also refuses NaN, for which both comparisons are false. The cast drops
  // the fraction, so 2.9 gives 2 and -2.9 gives -2.
  if (!(value_ >= INT_MIN && value_ <= INT_MAX)) return 0;
  value = static_cast<int>(value_);
  return 1;
}

int ElementFloat::to_int64(long long& value) {
  // The limit stays a little inside the long long range. The largest long long has no exact double
  // and would round up to 2^63, a value the cast cannot represent.
  if (!(value_ >= -9.2e18 && value_ <= 9.2e18)) return 0;
  value = static_cast<long long>(value_);
  return 1;
}

int ElementString::route(QmStream& stream) { return route_scalar(stream, 55, value_); }

// A code that is not allowed becomes 29. values_ is built from the member rather than the
// parameter, so code and vector agree, which needs element_type_ to be initialised first.
ElementArray::ElementArray(int element_type)
    : element_type_(valid_element_type(element_type) ? element_type : 29), values_(new_values(element_type_)) {}

ElementArray::~ElementArray() { delete values_; }

void ElementArray::clear() {
  delete values_;
  values_ = new_values(element_type_);
}

Element* ElementArray::copy() {
  auto* twin = new ElementArray(element_type_);
  twin->assign_values(*values_);
  return twin;
}

int ElementArray::to_vector(GenericVector& target) { return copy_any_values(element_type_, *values_, target); }

int ElementArray::assign_values(GenericVector& source) { return copy_any_values(element_type_, source, *values_); }

int ElementArray::route(QmStream& stream) {
  if (stream.isEncoding()) {
    // The ints 7 and 8 go out as the words 13, 29, 2, 7, 8, which is 20 bytes. Decoding starts at
    // the 29, because route_decode has taken the 13.
    int code = 13;
    int element_type = element_type_;
    int count = values_->size();
    if (!stream.route(code) || !stream.route(element_type) || !stream.route(count)) return 0;
    return route_any_values(stream, element_type_, *values_, count);
  }
  if (!stream.isDecoding()) return 1;
  // Read into new values and keep them only when the whole array arrived.
  int element_type = 0;
  int count = 0;
  if (!stream.route(element_type) || !valid_element_type(element_type)) return 0;
  if (!stream.route(count)) return 0;
  // The count comes from the wire and is checked before route_values resizes the vector to it, so
  // an absurd count costs no memory.
  if (count < 0 || count > QM_MAX_WIRE_COUNT || !stream.can_hold(count, min_wire_bytes(element_type))) {
    dprintfx(D_XDR, 0, "%s: array count %d refused.\n", "virtual int ElementArray::route(QmStream&)", count);
    return 0;
  }
  GenericVector* read = new_values(element_type);
  if (!route_any_values(stream, element_type, *read, count)) {
    delete read;
    return 0;
  }
  // The element type read may differ from the one the array had. Vector and code are replaced
  // together, since the static casts depend on their agreement.
  delete values_;
  values_ = read;
  element_type_ = element_type;
  return 1;
}
