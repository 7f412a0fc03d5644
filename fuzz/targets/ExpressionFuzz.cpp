// The expression scanner and evaluator: "NAME = expression" texts scanned and then evaluated in
// the three ways against a context with attributes of every kind (a number, a float, a text and
// a list, as a machine's START and a step's requirements read them).
#include <string>

#include "FuzzSupport.h"
#include "qm/Context.h"
#include "qm/Element.h"
#include "qm/Expr.h"
#include "util/SimpleVector.h"

namespace {

Context& attributes() {
  static Context* context = [] {
    auto* made = new Context;
    made->get_ref("fuzz");
    made->add_attribute("Memory", Element::allocate_int(2048));
    made->add_attribute("Disk", Element::allocate_int64(1LL << 40));
    made->add_attribute("LoadAvg", Element::allocate_float(0.25));
    made->add_attribute("Arch", Element::allocate_string("x86_64"));
    SimpleVector<string> features(0, 5);
    features.insert("fast");
    features.insert("gpu");
    made->add_attribute("Feature", Element::allocate_array(55, features));
    return made;
  }();
  return *context;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  attributes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Expr* expression = scan(text.c_str());
  if (expression == nullptr) return 0;
  Context& context = attributes();
  int truth = 0, number = 0;
  double real = 0;
  evaluate_bool(expression, &truth, &context, nullptr, nullptr);
  evaluate_int(expression, &number, &context, &context, nullptr);
  evaluate_float(expression, &real, nullptr, nullptr, &context);
  free_expr(expression);
  return 0;
}
