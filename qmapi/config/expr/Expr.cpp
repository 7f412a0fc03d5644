// The evaluators of the expression language, which answer identifiers through
// Context::fetch(const char*) of up to three contexts.
#include "qm/Expr.h"

#include <strings.h>

#include <climits>
#include <cstdio>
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

// Turns fetched elements into values. Texts are viewed in place in the element, which the owner
// of the converter keeps alive as long as the values; what has to be copied (list members, texts
// of unusual elements) goes to storage made only when needed.
class ElementValues {
 public:
  // Kind 13 is an array and becomes a list value; anything else is converted as a single value.
  // False means the kind has no counterpart in the language, and the resolver then treats the name
  // as unknown in that source.
  bool convert(Element& e, Value& out) {
    if (e.type() != 13) return scalar(e, out);
    auto* array = dynamic_cast<ElementArray*>(&e);
    if (array == nullptr) return false;
    std::vector<Value> items;
    bool ok = false;
    switch (array->element_type()) {
      case 55:
        // List members are copied because the vector they are read from is gone when members()
        // returns. Numbers need no such care.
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
    // The items are moved into storage before the value is made, since a list value only points at
    // them; pointing at the local vector would leave it dangling.
    storage().lists.push_back(std::move(items));
    const std::vector<Value>& kept = storage().lists.back();
    out = Value::of_list(kept.data(), kept.size());
    return true;
  }

 private:
  struct Storage {
    // Deques, because adding at the end never moves the elements already there. With a vector, a
    // growing store would invalidate the views handed out earlier.
    std::deque<std::string> texts;
    std::deque<std::vector<Value>> lists;
  };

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
        // A plain string element is viewed in place without a copy. Other elements of this kind
        // produce their text on request, so it has to be kept.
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
    // The whole array has to convert before any item is added.
    Vector<T> values(0, 5);
    if (!array.to_vector(values)) return false;
    for (int k = 0; k < values.size(); ++k) items.push_back(make(values[k]));
    return true;
  }

  std::unique_ptr<Storage> storage_;
};

// The fetched elements of one holder, freed with it: a few inline, more on the heap.
class HeldElements {
 public:
  HeldElements() = default;
  ~HeldElements() {
    for (int i = 0; i < held_; ++i) fetched_[i]->deallocate();
    for (Element* e : more_) e->deallocate();
  }
  // A copy would hold the same elements and deallocate them twice.
  HeldElements(const HeldElements&) = delete;
  HeldElements& operator=(const HeldElements&) = delete;

  void hold(Element* e) {
    // The first 16 elements need no allocation here; the 17th and later ones go to the vector.
    if (held_ < kInline) fetched_[held_++] = e;
    else more_.push_back(e);
  }

 private:
  static constexpr int kInline = 16;
  // Left uninitialised: only the first held_ entries are valid.
  Element* fetched_[kInline];
  int held_ = 0;
  std::vector<Element*> more_;
};

}  // namespace

// What a cache keeps: per name asked, whether the context knew it and its value; per expression
// it answered alone, the value.
struct ExprContextCache::Kept {
  struct Answer {
    std::string name;
    // A name the context did not know is kept as well, with known false, so that it is not asked
    // for again.
    bool known = false;
    Value value;
  };
  struct Remembered {
    // Identifies the expression, so no pointer to it has to be kept.
    std::uint64_t serial;
    Value value;
  };
  std::vector<Answer> answers;
  std::vector<Remembered> remembered;
  HeldElements elements;  // declared before values, so the views go before their elements
  ElementValues values;
};

ExprContextCache::ExprContextCache(Context* context) : context_(context) {}
// Defined here, where Kept is a complete type, as destroying the pointer to it requires.
ExprContextCache::~ExprContextCache() = default;

namespace qm_expr {

// Looks names up in the sources in turn: a context is asked through fetch() and its element is
// held until the evaluation ends; a cache asks its context once per name and keeps the answer.
class SourceResolver : public Resolver {
 public:
  SourceResolver(ExprSource s1, ExprSource s2, ExprSource s3) : sources_{s1, s2, s3} {}

  // The first source that knows the name wins, and later ones are not asked. If a source has both
  // a cache and a context, the cache is used.
  bool resolve(const char* name, Value& out) override {
    ++names_;
    for (int i = 0; i < 3; ++i) {
      const ExprSource& source = sources_[i];
      // A source counts as read even when it did not know the name, since that miss shaped the
      // result too. A miss in the first source and a hit in the second give the mask 3.
      if (source.cache != nullptr || source.context != nullptr) read_ |= 1u << i;
      bool found = source.cache != nullptr ? from_cache(*source.cache, name, out) : from_context(source.context, name, out);
      if (!found) continue;
      // The result may be remembered in the first cache only if it depends on nothing else, so an
      // answer from a later source, or from a plain context, rules that out.
      if (i != 0 || source.cache == nullptr) first_cache_alone_ = false;
      return true;
    }
    // A name that no source knows rules it out as well, because other sources could know it in a
    // later evaluation.
    first_cache_alone_ = false;
    return false;
  }

  // The sources asked for a name (bit k: source k + 1) and the names looked up.
  unsigned sources_read() const { return read_; }
  int names_looked_up() const { return names_; }

  // The cache given first, when every name of the evaluation came from it; else null.
  ExprContextCache* first_cache_alone() const { return first_cache_alone_ ? sources_[0].cache : nullptr; }

  // The value the cache remembers for the expression, when it does.
  static bool remembered(ExprContextCache& cache, const Expr* expression, Value& out) {
    for (const ExprContextCache::Kept::Remembered& r : kept(cache).remembered) {
      if (r.serial != expression->serial()) continue;
      out = r.value;
      return true;
    }
    return false;
  }
  static void remember(ExprContextCache& cache, const Expr* expression, const Value& value) {
    kept(cache).remembered.push_back({expression->serial(), value});
  }

 private:
  bool from_context(Context* context, const char* name, Value& out) {
    if (context == nullptr) return false;
    Element* e = context->fetch(name);
    if (e == nullptr) return false;
    // Held before converting, because the value may view the element's text. An element that fails
    // to convert is freed with the rest.
    held_.hold(e);
    return values_.convert(*e, out);
  }

  static bool from_cache(ExprContextCache& cache, const char* name, Value& out) {
    ExprContextCache::Kept& k = kept(cache);
    for (const ExprContextCache::Kept::Answer& answer : k.answers) {
      // Cached names match in any case. A kept answer, known or not, is final for this cache: a
      // later change in the context is not seen through it.
      if (strcasecmp(answer.name.c_str(), name) != 0) continue;
      if (answer.known) out = answer.value;
      return answer.known;
    }
    ExprContextCache::Kept::Answer answer;
    answer.name = name;
    if (Context* context = cache.context()) {
      if (Element* e = context->fetch(name)) {
        // The cache holds the element itself, since the answer's value may view it and has to
        // outlast this evaluation.
        k.elements.hold(e);
        answer.known = k.values.convert(*e, answer.value);
      }
    }
    // Stored even when the context is null, knew nothing or gave an element that does not convert,
    // so the next lookup ends in the loop above.
    k.answers.push_back(answer);
    if (answer.known) out = answer.value;
    return answer.known;
  }

  static ExprContextCache::Kept& kept(ExprContextCache& cache) {
    // Made on first use, so a cache that is never asked costs no allocation.
    if (!cache.kept_) cache.kept_ = std::make_unique<ExprContextCache::Kept>();
    return *cache.kept_;
  }

  ExprSource sources_[3];
  unsigned read_ = 0;
  int names_ = 0;
  // Starts true, so an expression that looks up no names at all also counts as answered by the
  // first cache and is remembered there.
  bool first_cache_alone_ = true;
  HeldElements held_;  // declared before values_, so the views go before their elements
  ElementValues values_;
};

}  // namespace qm_expr

namespace {

using qm_expr::SourceResolver;

void log_unevaluable(const Expr* expression) {
  if (dprintf_flag_is_set(D_EXPR, 0)) {
    dprintfx(D_EXPR, 0, "Cannot evaluate \"%s = %s\"\n", expression->name().c_str(), expression->text().c_str());
  }
}

// Tries the value remembered in the first cache, then runs the expression over the sources. A
// negative result means failure. What was read is added to reads, not stored over it, so the
// caller clears it beforehand.
int evaluate(const Expr* expression, ExprSource s1, ExprSource s2, ExprSource s3, Value& out,
             ExprReads* reads = nullptr) {
  if (expression == nullptr) return -1;
  if (s1.cache != nullptr && SourceResolver::remembered(*s1.cache, expression, out)) {
    // The value came from the names the cache holds.
    if (reads != nullptr) reads->sources |= 1u;
    return 0;
  }
  // The resolver and the elements it holds end with this call. A text or list left in out may then
  // view freed storage, so callers may use only its kind and its numbers.
  SourceResolver resolver(s1, s2, s3);
  int rc = expression->run(resolver, out);
  // Recorded before the result is checked, so a failed evaluation still reports what it read.
  if (reads != nullptr) {
    reads->sources |= resolver.sources_read();
    reads->names += resolver.names_looked_up();
  }
  if (rc < 0) {
    log_unevaluable(expression);
    return rc;
  }
  // Only numbers are remembered: a text's view may point into the storage of this evaluation.
  ExprContextCache* alone = resolver.first_cache_alone();
  if (alone != nullptr && (out.kind == Value::Kind::Int || out.kind == Value::Kind::Float)) {
    SourceResolver::remember(*alone, expression, out);
  }
  return rc;
}

// Plain contexts bring no cache, so nothing is remembered between calls.
int evaluate(const Expr* expression, Context* c1, Context* c2, Context* c3, Value& out) {
  return evaluate(expression, ExprSource(c1), ExprSource(c2), ExprSource(c3), out);
}

bool is_number(const Value& v) { return v.kind == Value::Kind::Int || v.kind == Value::Kind::Float; }

}  // namespace

int evaluate_bool(const Expr* expression, int* result, Context* c1, Context* c2, Context* c3) {
  Value v;
  // On -1 the result is not written. Texts and lists have no truth value here and count as
  // failures, like an expression that cannot be evaluated.
  if (result == nullptr || evaluate(expression, c1, c2, c3, v) < 0 || !is_number(v)) return -1;
  *result = v.kind == Value::Kind::Int ? (v.i != 0) : (v.f != 0.0);
  return 0;
}

int evaluate_bool(const Expr* expression, int* result, ExprSource s1, ExprSource s2, ExprSource s3) {
  return evaluate_bool(expression, result, s1, s2, s3, nullptr);
}

int evaluate_bool(const Expr* expression, int* result, ExprSource s1, ExprSource s2, ExprSource s3,
                  ExprReads* reads) {
  // Cleared before any check, so that even an early failure does not leave the caller with the
  // reads of a previous call.
  if (reads != nullptr) *reads = ExprReads{};
  Value v;
  if (result == nullptr || evaluate(expression, s1, s2, s3, v, reads) < 0 || !is_number(v)) return -1;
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
    // NaN has no integer value and fails. Other fractions are cut toward zero, so 2.9 gives 2 and
    // -2.9 gives -2.
    if (std::isnan(v.f)) return -1;
    double t = std::trunc(v.f);
    // The limits are tested while the value is still a double, because converting one that is out
    // of range is undefined: 3e10 gives INT_MAX. Integer values, which skip this branch, are
    // clamped below.
    n = t >= static_cast<double>(INT_MAX) ? INT_MAX : t <= static_cast<double>(INT_MIN) ? INT_MIN
                                                                                         : static_cast<long long>(t);
  }
  *result = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
  return 0;
}

int evaluate_float(const Expr* expression, double* result, Context* c1, Context* c2, Context* c3) {
  Value v;
  // An integer beyond 2^53 may be rounded, as a double cannot hold each of them exactly.
  if (result == nullptr || evaluate(expression, c1, c2, c3, v) < 0 || !is_number(v)) return -1;
  *result = v.kind == Value::Kind::Int ? static_cast<double>(v.i) : v.f;
  return 0;
}

// --- The read-only view of the tokens -------------------------------------------------------------
namespace {

std::string number_text(const Value& v) {
  char buffer[64];
  // %g keeps six significant digits, so 1234567 is shown as 1.23457e+06; the text is for display,
  // not for reading the value back.
  snprintf(buffer, sizeof buffer, "%g", v.kind == Value::Kind::Float ? v.f : static_cast<double>(v.i));
  return buffer;
}

std::string value_text(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int:
    case Value::Kind::Float:
      return number_text(v);
    case Value::Kind::String:
      return std::string(v.s);
    case Value::Kind::List: {
      std::string text = "{";
      // Members are written by the same function. The list of 1 and 2 becomes "{ 1 2 }" and an
      // empty one "{ }".
      for (std::size_t k = 0; k < v.count; ++k) text += " " + value_text(v.items[k]);
      return text + " }";
    }
  }
  return "";
}

}  // namespace

// Gives the tokens in the order the expression keeps them, followed by one default element. The
// texts are copies, so the result does not depend on the expression staying alive.
std::vector<ExprElem> expr_elements(const Expr* expression) {
  using qm_expr::Op;
  static const struct {
    Op op;
    int code;
    const char* symbol;
  } kOperators[] = {{Op::Or, EXPR_OP_OR, "||"},   {Op::And, EXPR_OP_AND, "&&"}, {Op::Eq, EXPR_OP_EQ, "=="},
                    {Op::Ne, EXPR_OP_NE, "!="},   {Op::Lt, EXPR_OP_LT, "<"},    {Op::Le, EXPR_OP_LE, "<="},
                    {Op::Gt, EXPR_OP_GT, ">"},    {Op::Ge, EXPR_OP_GE, ">="},   {Op::Add, EXPR_OP_ADD, "+"},
                    {Op::Sub, EXPR_OP_SUB, "-"},  {Op::Mul, EXPR_OP_MUL, "*"},  {Op::Div, EXPR_OP_DIV, "/"},
                    {Op::Not, EXPR_OP_NOT, "!"},  {Op::Neg, EXPR_OP_NEG, "-"}};
  std::vector<ExprElem> elements;
  if (expression != nullptr) {
    for (const qm_expr::Token& token : expression->tokens()) {
      ExprElem element;
      if (token.op == Op::Name) {
        element.type = EXPR_ELEM_NAME;
        element.text = token.name;
      } else if (token.op == Op::Push) {
        const Value& v = token.value;
        element.type = v.kind == Value::Kind::List     ? EXPR_ELEM_SET
                       : v.kind == Value::Kind::String ? EXPR_ELEM_STRING
                                                       : EXPR_ELEM_NUMBER;
        element.text = value_text(v);
      } else {
        element.type = EXPR_ELEM_OPERATOR;
        // Subtraction and negation share the symbol "-", so a reader has to tell them apart by the
        // code in op.
        for (const auto& known : kOperators) {
          if (known.op == token.op) {
            element.op = known.code;
            element.text = known.symbol;
          }
        }
      }
      elements.push_back(std::move(element));
    }
  }
  // The closing element is added for a null expression too, so the result is never empty and a
  // walk can stop at it.
  elements.push_back(ExprElem{});
  return elements;
}

std::string parse_display_elem(const ExprElem& element) { return element.text; }

void parse_Push(ExprElemStack* stack, const ExprElem& element) { stack->items.push_back(element); }

// Takes the element pushed last. On an empty stack it returns -1 and leaves the caller's element
// as it was.
int parse_Pop(ExprElemStack* stack, ExprElem* element) {
  if (stack->items.empty()) return -1;
  *element = std::move(stack->items.back());
  stack->items.pop_back();
  return 0;
}

// Only the items go; the stack object remains the caller's and can be used again.
void parse_FreeStack(ExprElemStack* stack) { stack->items.clear(); }
