// The inside of a compiled expression: its postfix token list and the evaluator that runs it
// against a name resolver. The public face is qm/Expr.h; the context-based resolver lives in
// Expr.cpp, so the language itself is tested here without any context class.
#ifndef QMAPI_CONFIG_EXPR_EXPRINTERNAL_H
#define QMAPI_CONFIG_EXPR_EXPRINTERNAL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qm_expr {

// Limits of what scan accepts.
constexpr std::size_t kMaxTextBytes = 64 * 1024;
constexpr int kMaxNesting = 256;

// A value during evaluation. Texts and list members are views: into the expression for literals,
// into the resolver's storage for attributes; both outlive one evaluation.
struct Value {
  enum class Kind : std::uint8_t { Int, Float, String, List };
  Kind kind = Kind::Int;
  bool literal_set = false;  // a { … } of the expression, as opposed to a list attribute
  std::int64_t i = 0;
  double f = 0.0;
  std::string_view s;
  const Value* items = nullptr;  // List: count members, each Int, Float or String
  std::size_t count = 0;

  static Value of_int(std::int64_t v) {
    Value out;
    out.i = v;
    return out;
  }
  static Value of_float(double v) {
    Value out;
    out.kind = Kind::Float;
    out.f = v;
    return out;
  }
  static Value of_string(std::string_view v) {
    Value out;
    out.kind = Kind::String;
    out.s = v;
    return out;
  }
  static Value of_list(const Value* items, std::size_t count) {
    Value out;
    out.kind = Kind::List;
    out.items = items;
    out.count = count;
    return out;
  }
};

enum class Op : std::uint8_t {
  Push,  // a literal: number, text or set (value)
  Name,  // an identifier to resolve (name)
  Or, And, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Div,
  Not, Neg,
};

struct Token {
  Op op;
  Value value;             // Push
  const char* name = nullptr;  // Name: zero-terminated, owned by the expression
};

// Answers attribute values by name. resolve gives false when no source knows the name.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual bool resolve(const char* name, Value& out) = 0;
};

}  // namespace qm_expr

class Expr {
 public:
  // Compiles "NAME = expression"; null when the text is not one (see qm/Expr.h for the rules).
  static Expr* compile(const char* text);

  const std::string& name() const { return name_; }
  const std::string& text() const { return text_; }
  const std::vector<qm_expr::Token>& tokens() const { return tokens_; }
  // The deepest the evaluation stack can get, known from scan.
  std::size_t max_depth() const { return max_depth_; }
  // A number no other expression of the process has had: what a cache remembers a value by, as
  // an address may be taken again by a later expression.
  std::uint64_t serial() const { return serial_; }

  // Runs the token list. 0 with the value in out, or -1 when it cannot be evaluated.
  int run(qm_expr::Resolver& resolver, qm_expr::Value& out) const;

 private:
  Expr();
  friend class ExprBuilder;

  std::string name_;
  std::string text_;
  std::vector<qm_expr::Token> tokens_;
  std::size_t max_depth_ = 0;
  std::uint64_t serial_;
  // Storage the tokens' views point into; a deque never moves what it holds.
  std::deque<std::string> texts_;
  std::deque<std::vector<qm_expr::Value>> sets_;
};

#endif
