// The control request record's item coding (the CmdParms part first).
#include "qm/CtlParms.h"

#include <unistd.h>

#include <cstring>

#include "qm/ContextAlloc.h"
#include "qm/Element.h"

namespace {

// Decoding makes the record through this.
const bool registered = [] {
  register_context_alloc(74, []() -> Context* { return new CtlParms(0); });
  return true;
}();

// The control tool's keywords: the keyword, the word that may follow it ("" none) and the code.
// A keyword whose variants all name a second word takes any other words as its list; for start,
// drain and resume an unknown second word is no keyword.
struct ControlKeyword {
  const char* first;
  const char* second;
  int code;
};
constexpr ControlKeyword kKeywords[] = {
    {"start", "drained", CtlParms::START_DRAINED},
    {"start", "", CtlParms::START},
    {"stop", "", CtlParms::SHUTDOWN},
    {"recycle", "", CtlParms::RECYCLE},
    {"reconfig", "", CtlParms::RECONFIG},
    {"drain", "startd", CtlParms::DRAIN_STARTD},
    {"drain", "schedd", CtlParms::DRAIN_SCHEDD},
    {"drain", "", CtlParms::DRAIN},
    {"flush", "", CtlParms::FLUSH},
    {"purge", "", CtlParms::PURGE},
    {"suspend", "", CtlParms::SUSPEND},
    {"resume", "startd", CtlParms::RESUME_STARTD},
    {"resume", "schedd", CtlParms::RESUME_SCHEDD},
    {"resume", "", CtlParms::RESUME},
    {"capture", "", CtlParms::CAPTURE},
    {"version", "", CtlParms::VERSION},
    {"purgeschedd", "", CtlParms::PURGE_SCHEDD},
};

// Keywords whose second word chooses the variant: any other second word is refused.
int chooses_variant(const char* first) {
  return std::strcmp(first, "start") == 0 || std::strcmp(first, "drain") == 0 || std::strcmp(first, "resume") == 0;
}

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

int CtlParms::setCtlParms(int argc, char** argv, int index) {
  uid = static_cast<int>(getuid());
  user_name = get_userid();
  list.clear();
  if (argv == nullptr || index < 0 || index >= argc || argv[index] == nullptr) return -2;
  const char* first = argv[index];
  const char* second = index + 1 < argc && argv[index + 1] != nullptr ? argv[index + 1] : "";
  const ControlKeyword* found = nullptr;
  for (const ControlKeyword& keyword : kKeywords) {
    if (std::strcmp(keyword.first, first) != 0) continue;
    if (*keyword.second == '\0' || std::strcmp(keyword.second, second) == 0) {
      found = &keyword;
      break;
    }
  }
  if (found == nullptr) return -2;
  int words_from = index + (*found->second != '\0' ? 2 : 1);
  if (*found->second == '\0' && *second != '\0' && chooses_variant(first)) return -2;
  for (int i = words_from; i < argc && argv[i] != nullptr; ++i) list.insert(string(argv[i]));
  control_code = found->code;
  // A class list makes the drain and resume of the start daemon class orders.
  if (control_code == DRAIN_STARTD && list.size() > 0) control_code = DRAIN_CLASS;
  if (control_code == RESUME_STARTD && list.size() > 0) control_code = RESUME_CLASS;
  if (control_code == PURGE && list.size() == 0) return -1;
  if (control_code == CAPTURE && list.size() == 0) return -3;
  return 0;
}
