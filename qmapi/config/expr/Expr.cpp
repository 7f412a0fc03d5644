// The evaluators of the expression language, which answer identifiers through
// Context::fetch(const char*) of up to three contexts.
#include "qm/Expr.h"

#include <climits>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expr/ExprInternal.h"
#include "qm/Context.h"
#include "qm/ElementKinds.h"
#include "qm/Log.h"
#include "util/SimpleVector.h"

using qm_expr::Value;

namespace {

// Looks names up in the contexts in turn. The elements fetch() hands out live until the
// evaluation ends, so texts are viewed in place; what has to be copied (list members, texts of
// unusual elements) goes to storage made only when needed.
class ContextResolver : public qm_expr::Resolver {
 public:
  ContextResolver(Context* c1, Context* c2, Context* c3) : contexts_{c1, c2, c3} {}
  ~ContextResolver() override {
    for (int i = 0; i < held_; ++i) fetched_[i]->deallocate();
    for (Element* e : more_) e->deallocate();
  }
  ContextResolver(const ContextResolver&) = delete;
  ContextResolver& operator=(const ContextResolver&) = delete;

  bool resolve(const char* name, Value& out) override {
    for (Context* c : contexts_) {
      if (c == nullptr) continue;
      Element* e = c->fetch(name);
      if (e == nullptr) continue;
      hold(e);
      return convert(*e, out);
    }
    return false;
  }

 private:
  struct Storage {
    std::deque<std::string> texts;
    std::deque<std::vector<Value>> lists;
  };

  void hold(Element* e) {
    if (held_ < kInline) fetched_[held_++] = e;
    else more_.push_back(e);
  }
  Storage& storage() {
    if (!storage_) storage_ = std::make_unique<Storage>();
    return *storage_;
  }
  std::string_view keep(const string& text) {
    storage().texts.emplace_back(text.chars(), static_cast<std::size_t>(text.length()));
    return storage().texts.back();
  }

  bool scalar(Element& e, Value& out) {
    switch (e.type()) {
      case 29:
      case 25: {
        long long v = 0;
        if (!e.to_int64(v)) return false;
        out = Value::of_int(v);
        return true;
      }
      case 26: {
        double v = 0;
        if (!e.to_float(v)) return false;
        out = Value::of_float(v);
        return true;
      }
      case 55: {
        if (auto* s = dynamic_cast<ElementString*>(&e)) {
          out = Value::of_string(std::string_view(s->value().chars(), static_cast<std::size_t>(s->value().length())));
          return true;
        }
        string text;
        e.to_string(text);
        out = Value::of_string(keep(text));
        return true;
      }
      default:
        return false;
    }
  }

  template <class T, class Make>
  bool members(ElementArray& array, std::vector<Value>& items, Make make) {
    Vector<T> values(0, 5);
    if (!array.to_vector(values)) return false;
    for (int k = 0; k < values.size(); ++k) items.push_back(make(values[k]));
    return true;
  }

  bool convert(Element& e, Value& out) {
    if (e.type() != 13) return scalar(e, out);
    auto* array = dynamic_cast<ElementArray*>(&e);
    if (array == nullptr) return false;
    std::vector<Value> items;
    bool ok = false;
    switch (array->element_type()) {
      case 55:
        ok = members<string>(*array, items, [this](const string& s) { return Value::of_string(keep(s)); });
        break;
      case 29:
        ok = members<int>(*array, items, [](int v) { return Value::of_int(v); });
        break;
      case 25:
        ok = members<long long>(*array, items, [](long long v) { return Value::of_int(v); });
        break;
      case 26:
        ok = members<double>(*array, items, [](double v) { return Value::of_float(v); });
        break;
      default:
        break;
    }
    if (!ok) return false;
    storage().lists.push_back(std::move(items));
    const std::vector<Value>& kept = storage().lists.back();
    out = Value::of_list(kept.data(), kept.size());
    return true;
  }

  static constexpr int kInline = 16;
  Context* contexts_[3];
  Element* fetched_[kInline];
  int held_ = 0;
  std::vector<Element*> more_;
  std::unique_ptr<Storage> storage_;
};

int evaluate(const Expr* expression, Context* c1, Context* c2, Context* c3, Value& out) {
  if (expression == nullptr) return -1;
  ContextResolver resolver(c1, c2, c3);
  int rc = expression->run(resolver, out);
  if (rc < 0 && dprintf_flag_is_set(D_EXPR, 0)) {
    dprintfx(D_EXPR, 0, "Cannot evaluate \"%s = %s\"\n", expression->name().c_str(),
             expression->text().c_str());
  }
  return rc;
}

bool is_number(const Value& v) { return v.kind == Value::Kind::Int || v.kind == Value::Kind::Float; }

}  // namespace

int evaluate_bool(const Expr* expression, int* result, Context* c1, Context* c2, Context* c3) {
  Value v;
  if (result == nullptr || evaluate(expression, c1, c2, c3, v) < 0 || !is_number(v)) return -1;
  *result = v.kind == Value::Kind::Int ? (v.i != 0) : (v.f != 0.0);
  return 0;
}

int evaluate_int(const Expr* expression, int* result, Context* c1, Context* c2, Context* c3) {
  Value v;
  if (result == nullptr || evaluate(expression, c1, c2, c3, v) < 0 || !is_number(v)) return -1;
  long long n;
  if (v.kind == Value::Kind::Int) {
    n = v.i;
  } else {
    if (std::isnan(v.f)) return -1;
    double t = std::trunc(v.f);
    n = t >= static_cast<double>(INT_MAX) ? INT_MAX : t <= static_cast<double>(INT_MIN) ? INT_MIN
                                                                                         : static_cast<long long>(t);
  }
  *result = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
  return 0;
}

int evaluate_float(const Expr* expression, double* result, Context* c1, Context* c2, Context* c3) {
  Value v;
  if (result == nullptr || evaluate(expression, c1, c2, c3, v) < 0 || !is_number(v)) return -1;
  *result = v.kind == Value::Kind::Int ? static_cast<double>(v.i) : v.f;
  return 0;
}
