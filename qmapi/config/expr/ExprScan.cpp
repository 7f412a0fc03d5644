// Compiling "NAME = expression" into a postfix token list.
//
// One left-to-right pass: a lexer hands tokens to a shunting-yard parser whose operator stack is
// a vector, so nesting costs heap, never call depth. The parser tracks whether it expects an
// operand or an operator, which refuses lone and doubled operators, empty parentheses and
// adjacent operands without any look-back.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "expr/ExprInternal.h"
#include "qm/Expr.h"

using qm_expr::Op;
using qm_expr::Token;
using qm_expr::Value;

namespace {

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool equal_no_case(std::string_view a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (std::toupper(static_cast<unsigned char>(a[k])) != std::toupper(static_cast<unsigned char>(b[k])))
      return false;
  }
  return true;
}

// Operator precedence; a higher value binds tighter. Parentheses are not operators.
int precedence(Op op) {
  switch (op) {
    case Op::Or: return 1;
    case Op::And: return 2;
    case Op::Eq: case Op::Ne: return 3;
    case Op::Lt: case Op::Le: case Op::Gt: case Op::Ge: return 4;
    case Op::Add: case Op::Sub: return 5;
    case Op::Mul: case Op::Div: return 6;
    case Op::Not: case Op::Neg: return 7;
    default: return 0;
  }
}
bool is_unary(Op op) { return op == Op::Not || op == Op::Neg; }

// The words that stand for numbers: truth values and the two completion codes a dependency
// tests (a step removed, a step that was not run).
bool named_constant(std::string_view word, std::int64_t& value) {
  if (word == "T") value = 1;
  else if (word == "F") value = 0;
  else if (equal_no_case(word, "CC_REMOVED")) value = 1001;
  else if (equal_no_case(word, "CC_NOTRUN")) value = 1002;
  else return false;
  return true;
}

}  // namespace

class ExprBuilder {
 public:
  explicit ExprBuilder(Expr& e) : e_(e) {}

  bool build(const char* text) {
    p_ = text;
    end_ = text + std::strlen(text);
    if (!read_header()) return false;
    const char* body = p_;
    while (true) {
      skip_blanks();
      if (p_ == end_) break;
      if (!step()) return false;
    }
    if (expect_operand_) return false;  // empty expression or trailing operator
    while (!ops_.empty()) {
      if (ops_.back().paren) return false;  // unclosed parenthesis
      emit_op(ops_.back().op);
      ops_.pop_back();
    }
    std::string_view t(body, static_cast<std::size_t>(end_ - body));
    while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
    e_.text_.assign(t);
    e_.max_depth_ = max_depth_;
    return true;
  }

 private:
  struct Pending {
    Op op;
    bool paren;
  };

  void skip_blanks() {
    while (p_ < end_ && is_blank(*p_)) ++p_;
  }

  // "NAME =" (a single '=', not "==").
  bool read_header() {
    skip_blanks();
    if (p_ == end_ || !is_name_start(*p_)) return false;
    const char* start = p_;
    while (p_ < end_ && is_name_char(*p_)) ++p_;
    e_.name_.assign(start, static_cast<std::size_t>(p_ - start));
    skip_blanks();
    if (p_ == end_ || *p_ != '=') return false;
    ++p_;
    if (p_ < end_ && *p_ == '=') return false;
    return true;
  }

  bool step() {
    char c = *p_;
    if (c == '(') return open_paren();
    if (c == ')') return close_paren();
    if (c == '{') return read_set();
    if (c == '"') return read_string_operand();
    if (std::isdigit(static_cast<unsigned char>(c))) return read_number_operand();
    if (is_name_start(c)) return read_name_operand();
    return read_operator();
  }

  bool open_paren() {
    if (!expect_operand_) return false;
    if (++nesting_ > qm_expr::kMaxNesting) return false;
    ops_.push_back({Op::Or, true});
    ++p_;
    return true;
  }

  bool close_paren() {
    if (expect_operand_) return false;
    while (!ops_.empty() && !ops_.back().paren) {
      emit_op(ops_.back().op);
      ops_.pop_back();
    }
    if (ops_.empty()) return false;
    ops_.pop_back();
    --nesting_;
    ++p_;
    return true;
  }

  bool read_operator() {
    Op op;
    std::size_t width = 2;
    char c = *p_;
    char n = (p_ + 1 < end_) ? p_[1] : '\0';
    if (c == '=' && n == '=') op = Op::Eq;
    else if (c == '!' && n == '=') op = Op::Ne;
    else if (c == '<' && n == '=') op = Op::Le;
    else if (c == '>' && n == '=') op = Op::Ge;
    else if (c == '&' && n == '&') op = Op::And;
    else if (c == '|' && n == '|') op = Op::Or;
    else {
      width = 1;
      switch (c) {
        case '<': op = Op::Lt; break;
        case '>': op = Op::Gt; break;
        case '+': op = Op::Add; break;
        case '-': op = expect_operand_ ? Op::Neg : Op::Sub; break;
        case '*': op = Op::Mul; break;
        case '/': op = Op::Div; break;
        case '!': op = Op::Not; break;
        default: return false;
      }
    }
    p_ += width;
    if (is_unary(op)) {
      if (!expect_operand_) return false;
      ops_.push_back({op, false});
      return true;
    }
    if (expect_operand_) return false;
    int prec = precedence(op);
    while (!ops_.empty() && !ops_.back().paren && precedence(ops_.back().op) >= prec) {
      emit_op(ops_.back().op);
      ops_.pop_back();
    }
    ops_.push_back({op, false});
    expect_operand_ = true;
    return true;
  }

  bool read_string(std::string_view& out) {
    const char* start = ++p_;
    while (p_ < end_ && *p_ != '"') ++p_;
    if (p_ == end_) return false;  // unterminated
    e_.texts_.emplace_back(start, static_cast<std::size_t>(p_ - start));
    out = e_.texts_.back();
    ++p_;
    return true;
  }

  // A number literal; a leading '-' is taken only inside sets.
  bool read_number(Value& out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !std::isdigit(static_cast<unsigned char>(*p_))) return false;
    while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      const char* q = p_ + 1;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q < end_ && std::isdigit(static_cast<unsigned char>(*q))) {
        is_float = true;
        p_ = q;
        while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
      }
    }
    if (p_ < end_ && is_name_char(*p_)) return false;  // "12abc"
    std::string literal(start, static_cast<std::size_t>(p_ - start));
    errno = 0;
    char* stop = nullptr;
    if (is_float) {
      double v = std::strtod(literal.c_str(), &stop);
      if (errno == ERANGE || *stop != '\0') return false;
      out = Value::of_float(v);
      return true;
    }
    long long v = std::strtoll(literal.c_str(), &stop, 10);
    if (errno == ERANGE || *stop != '\0') return false;
    out = Value::of_int(v);
    return true;
  }

  bool read_string_operand() {
    if (!expect_operand_) return false;
    std::string_view s;
    if (!read_string(s)) return false;
    emit_push(Value::of_string(s));
    return true;
  }

  bool read_number_operand() {
    if (!expect_operand_) return false;
    Value v;
    if (!read_number(v)) return false;
    emit_push(v);
    return true;
  }

  bool read_name_operand() {
    if (!expect_operand_) return false;
    const char* start = p_;
    while (p_ < end_ && is_name_char(*p_)) ++p_;
    std::string_view word(start, static_cast<std::size_t>(p_ - start));
    std::int64_t constant = 0;
    if (named_constant(word, constant)) {
      emit_push(Value::of_int(constant));
      return true;
    }
    e_.texts_.emplace_back(word);
    Token t{Op::Name, Value(), e_.texts_.back().c_str()};
    e_.tokens_.push_back(t);
    grow_depth(1);
    expect_operand_ = false;
    return true;
  }

  // { literal literal … }, blanks or commas between members.
  bool read_set() {
    if (!expect_operand_) return false;
    ++p_;
    std::vector<Value> members;
    while (true) {
      while (p_ < end_ && (is_blank(*p_) || *p_ == ',')) ++p_;
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      Value v;
      if (*p_ == '"') {
        std::string_view s;
        if (!read_string(s)) return false;
        v = Value::of_string(s);
      } else if (!read_number(v)) {
        return false;
      }
      members.push_back(v);
    }
    ++p_;
    e_.sets_.push_back(std::move(members));
    const std::vector<Value>& stored = e_.sets_.back();
    Value set = Value::of_list(stored.data(), stored.size());
    set.literal_set = true;
    emit_push(set);
    return true;
  }

  void emit_push(const Value& v) {
    e_.tokens_.push_back(Token{Op::Push, v, nullptr});
    grow_depth(1);
    expect_operand_ = false;
  }

  void emit_op(Op op) {
    e_.tokens_.push_back(Token{op, Value(), nullptr});
    if (!is_unary(op)) --depth_;
  }

  void grow_depth(std::size_t n) {
    depth_ += n;
    if (depth_ > max_depth_) max_depth_ = depth_;
  }

  Expr& e_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool expect_operand_ = true;
  int nesting_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_ = 0;
  std::vector<Pending> ops_;
};

Expr::Expr() {
  static std::atomic<std::uint64_t> next_serial{1};
  serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
}

Expr* Expr::compile(const char* text) {
  if (text == nullptr) return nullptr;
  if (std::strlen(text) > qm_expr::kMaxTextBytes) return nullptr;
  Expr* e = new Expr();
  ExprBuilder builder(*e);
  if (!builder.build(text)) {
    delete e;
    return nullptr;
  }
  return e;
}

Expr* scan(const char* text) { return Expr::compile(text); }

void free_expr(Expr* expression) { delete expression; }

const char* expr_name(const Expr* expression) { return expression ? expression->name().c_str() : ""; }
const char* expr_text(const Expr* expression) { return expression ? expression->text().c_str() : ""; }
