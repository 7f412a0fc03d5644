// The control request record's item coding (the CmdParms part first).
#include "qm/CtlParms.h"

#include "qm/ContextAlloc.h"
#include "qm/Element.h"

namespace {

// Decoding makes the record through this.
const bool registered = [] {
  register_context_alloc(74, []() -> Context* { return new CtlParms(0); });
  return true;
}();

}  // namespace

CtlParms::CtlParms(CmdType type) : CmdParms(type), list(0, 5) { (void)registered; }

CtlParms::~CtlParms() = default;

int CtlParms::encode(QmStream& stream) {
  return encode_base(stream) && route_variable(stream, SpecCtlParmsCode) && route_variable(stream, SpecCtlParmsList);
}

Element* CtlParms::fetch(QM_Specification code) {
  switch (code) {
    case SpecCtlParmsCode: return Element::allocate_int(control_code);
    case SpecCtlParmsList: return Element::allocate_array(55, list);
    default: return CmdParms::fetch(code);
  }
}

int CtlParms::do_insert(QM_Specification code, Element* value) {
  switch (code) {
    case SpecCtlParmsCode: return value != nullptr && value->to_int(control_code);
    case SpecCtlParmsList: {
      Vector<string> read(0, 5);
      if (value == nullptr || !value->to_vector(read)) return 0;
      list = read;
      return 1;
    }
    default: return CmdParms::do_insert(code, value);
  }
}
