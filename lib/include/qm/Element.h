// Element: the root of every value that travels between the programs or is evaluated in an
// expression (integers, texts, arrays, shared objects).
//
// Every virtual operation below has the default stated beside it; a class replaces the ones it
// needs. type(), route() and clear() have no default: every class supplies them. The defaults are
// defined here, in the header, so that every program compiles the same code.
//
// Ownership: an element that is not a shared object belongs to whoever holds its pointer and goes
// away through deallocate(), which deletes it by default. Shared objects (Context, qm/Context.h)
// replace deallocate() with nothing and go away through their references instead, so a caller may
// always deallocate() what it was handed.
//
// Which library implements what:
//  - this header: the defaults of the virtual operations;
//  - qmapi/xdr (the stream facility): the element kinds (integers, 64-bit integers, doubles,
//    texts, arrays), type_to_string(), route_decode() and the allocate_* makers, and every body
//    that reads or writes a QmStream.
// An element carries no lock; its holder guards it.
#ifndef QM_ELEMENT_H
#define QM_ELEMENT_H

#include "qm/String.h"

class Context;
class GenericVector;
class QmStream;
template <class T>
class Vector;
// The compiled expression element of the expression evaluator.
struct ELEM;
// The operators of arithmetic() and logical(); the expression evaluator defines the values.
enum Operator : int;

// A specification code: names one item (attribute) of a shared object on the wire and in
// fetch()/insert(). The stream facility's table names the codes.
typedef int QM_Specification;

// The text of a type code ("Context" for 17 …); defined with the table of type codes.
const char* type_to_string(int type);

class Element {
 public:
  Element() = default;
  virtual ~Element() {}

  virtual int type() = 0;
  virtual int sub_type() { return type(); }
  virtual const char* type_name() { return type_to_string(sub_type()); }

  // The conversions answer 0 when the element has no such value (and leave the target alone,
  // except to_string, which empties the text); nonzero when they filled it.
  virtual void to_string(string& text) { text = ""; }
  virtual int to_int(int&) { return 0; }
  virtual int to_int64(long long&) { return 0; }
  virtual int to_float(double&) { return 0; }
  virtual int to_vector(GenericVector&) { return 0; }
  virtual int to_ELEM(ELEM*&) { return 0; }

  virtual void deallocate() { delete this; }
  // Sends or receives the element over the stream in the stream's direction; 1 on success.
  virtual int route(QmStream& stream) = 0;

  // Expression operations: a new element with the result, or null when the operation does not
  // apply (the default).
  virtual Element* arithmetic(Element*, Operator) { return nullptr; }
  virtual Element* logical(Element*, Operator) { return nullptr; }
  virtual Element* unary_plus() { return nullptr; }
  virtual Element* unary_minus() { return nullptr; }
  virtual Element* unary_not() { return nullptr; }
  virtual Element* eval(Vector<Context*>&) { return nullptr; }
  // The value kinds answer a new element that the caller deallocates; the default (and every
  // shared object) answers the element itself.
  virtual Element* copy() { return this; }
  virtual void clear() = 0;
  // The element as a shared object (Context and every kind derived from it), else null: the
  // decoders ask it of every item they read, which a dynamic_cast would answer far slower.
  virtual Context* as_context() { return nullptr; }

  // --- Element kinds and their coding (bodies in qmapi/xdr) ------------------------------------
  // Reads one element from the stream. With element null it makes the element of the kind read
  // (shared objects through Context::allocate_context); otherwise it decodes into element.
  // Nonzero on success.
  static int route_decode(QmStream& stream, Element*& element);
  static Element* allocate_int(int value);
  static Element* allocate_int64(long long value);
  static Element* allocate_float(double value);
  static Element* allocate_string(const string& value);
  // An array element of the given element type (29, 25, 26 or 55) holding a copy of the values.
  static Element* allocate_array(int element_type, GenericVector& values);

 protected:
  Element(const Element&) = default;
  Element& operator=(const Element&) = default;
};

#endif
