// Running a postfix token list. The stack never grows beyond the depth scan computed, so it is
// sized once; each operator either produces a value or fails the whole evaluation.
#include <cmath>
#include <cstring>

#include "expr/ExprInternal.h"

using qm_expr::Op;
using qm_expr::Value;

namespace {

using Kind = Value::Kind;

bool is_number(const Value& v) { return v.kind == Kind::Int || v.kind == Kind::Float; }
double as_double(const Value& v) { return v.kind == Kind::Int ? static_cast<double>(v.i) : v.f; }
bool truth(const Value& v) { return v.kind == Kind::Int ? v.i != 0 : v.f != 0.0; }

// -1, 0, 1 for two numbers; exact for two integers.
int compare_numbers(const Value& a, const Value& b) {
  if (a.kind == Kind::Int && b.kind == Kind::Int) return (a.i > b.i) - (a.i < b.i);
  double x = as_double(a), y = as_double(b);
  return (x > y) - (x < y);
}

// Equality of two scalars of any kinds; a number never equals a text.
bool same_scalar(const Value& a, const Value& b) {
  if (is_number(a) && is_number(b)) return compare_numbers(a, b) == 0;
  if (a.kind == Kind::String && b.kind == Kind::String) return a.s == b.s;
  return false;
}

bool contains(const Value& list, const Value& x) {
  for (std::size_t k = 0; k < list.count; ++k) {
    if (same_scalar(list.items[k], x)) return true;
  }
  return false;
}

// == with a list on either side: membership of a single value, or, for two lists, that every
// member of the required one (the literal set when one side is literal) is in the other.
bool list_equal(const Value& a, const Value& b) {
  if (a.kind != Kind::List) return contains(b, a);
  if (b.kind != Kind::List) return contains(a, b);
  const Value& required = (a.literal_set && !b.literal_set) ? a : b;
  const Value& holder = (&required == &a) ? b : a;
  for (std::size_t k = 0; k < required.count; ++k) {
    if (!contains(holder, required.items[k])) return false;
  }
  return true;
}

bool equality(const Value& a, const Value& b, bool& equal) {
  if (a.kind == Kind::List || b.kind == Kind::List) {
    equal = list_equal(a, b);
    return true;
  }
  if (is_number(a) && is_number(b)) {
    equal = compare_numbers(a, b) == 0;
    return true;
  }
  if (a.kind == Kind::String && b.kind == Kind::String) {
    equal = a.s == b.s;
    return true;
  }
  return false;  // a text against a number
}

bool ordering(Op op, const Value& a, const Value& b, Value& out) {
  int c;
  if (is_number(a) && is_number(b)) c = compare_numbers(a, b);
  else if (a.kind == Kind::String && b.kind == Kind::String) c = a.s.compare(b.s);
  else return false;
  bool r = false;
  switch (op) {
    case Op::Lt: r = c < 0; break;
    case Op::Le: r = c <= 0; break;
    case Op::Gt: r = c > 0; break;
    default: r = c >= 0; break;
  }
  out = Value::of_int(r);
  return true;
}

bool integer_arithmetic(Op op, std::int64_t x, std::int64_t y, Value& out) {
  std::int64_t r = 0;
  switch (op) {
    case Op::Add:
      if (__builtin_add_overflow(x, y, &r)) return false;
      break;
    case Op::Sub:
      if (__builtin_sub_overflow(x, y, &r)) return false;
      break;
    case Op::Mul:
      if (__builtin_mul_overflow(x, y, &r)) return false;
      break;
    default:
      if (y == 0) return false;
      if (x == INT64_MIN && y == -1) return false;
      r = x / y;
      break;
  }
  out = Value::of_int(r);
  return true;
}

bool float_arithmetic(Op op, double x, double y, Value& out) {
  double r;
  switch (op) {
    case Op::Add: r = x + y; break;
    case Op::Sub: r = x - y; break;
    case Op::Mul: r = x * y; break;
    default:
      if (y == 0.0) return false;
      r = x / y;
      break;
  }
  if (!std::isfinite(r)) return false;
  out = Value::of_float(r);
  return true;
}

bool binary(Op op, const Value& a, const Value& b, Value& out) {
  switch (op) {
    case Op::Eq:
    case Op::Ne: {
      bool equal;
      if (!equality(a, b, equal)) return false;
      out = Value::of_int(op == Op::Eq ? equal : !equal);
      return true;
    }
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge:
      return ordering(op, a, b, out);
    case Op::And:
    case Op::Or:
      if (!is_number(a) || !is_number(b)) return false;
      out = Value::of_int(op == Op::And ? (truth(a) && truth(b)) : (truth(a) || truth(b)));
      return true;
    default:
      if (!is_number(a) || !is_number(b)) return false;
      if (a.kind == Kind::Int && b.kind == Kind::Int) return integer_arithmetic(op, a.i, b.i, out);
      return float_arithmetic(op, as_double(a), as_double(b), out);
  }
}

bool unary(Op op, const Value& a, Value& out) {
  if (!is_number(a)) return false;
  if (op == Op::Not) {
    out = Value::of_int(!truth(a));
    return true;
  }
  if (a.kind == Kind::Float) {
    out = Value::of_float(-a.f);
    return true;
  }
  if (a.i == INT64_MIN) return false;
  out = Value::of_int(-a.i);
  return true;
}

// Most expressions are short; their stack lives in the frame, sized to what they need.
constexpr std::size_t kSmallStack = 8;
constexpr std::size_t kInlineStack = 32;

int run_tokens(const std::vector<qm_expr::Token>& tokens, qm_expr::Resolver& resolver, Value* stack,
               Value& out) {
  std::size_t top = 0;
  for (const qm_expr::Token& t : tokens) {
    switch (t.op) {
      case Op::Push:
        stack[top++] = t.value;
        break;
      case Op::Name:
        if (!resolver.resolve(t.name, stack[top])) return -1;
        ++top;
        break;
      case Op::Not:
      case Op::Neg:
        if (!unary(t.op, stack[top - 1], stack[top - 1])) return -1;
        break;
      default: {
        Value r;
        if (!binary(t.op, stack[top - 2], stack[top - 1], r)) return -1;
        --top;
        stack[top - 1] = r;
        break;
      }
    }
  }
  if (top != 1) return -1;
  out = stack[0];
  return 0;
}

}  // namespace

int Expr::run(qm_expr::Resolver& resolver, Value& out) const {
  if (max_depth_ <= kSmallStack) {
    Value stack[kSmallStack];
    return run_tokens(tokens_, resolver, stack, out);
  }
  if (max_depth_ <= kInlineStack) {
    Value stack[kInlineStack];
    return run_tokens(tokens_, resolver, stack, out);
  }
  std::vector<Value> stack(max_depth_);
  return run_tokens(tokens_, resolver, stack.data(), out);
}
