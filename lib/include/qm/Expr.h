// Expressions: the configuration's and the job command file's small language (START, SUSPEND,
// MACHPRIO, SYSPRIO, REQUIREMENTS, PREFERENCES, DEPENDENCY …).
//
// scan("NAME = expression") compiles the text once into an Expr that keeps the expression as a
// postfix token list; the evaluators then run that list against up to three contexts, as often as
// the caller likes. An Expr is immutable after scan: any number of threads may evaluate it at
// once. The caller owns it and frees it with free_expr.
//
// Language. Tokens: integers (64-bit), floats, "strings" (no escapes), identifiers (letters,
// digits, '_' and '.', not starting with a digit), the operators == != < <= > >= && || ! + - * /
// with parentheses, sets { "a" "b" 3 } (blank- or comma-separated literals), T and F (1 and 0),
// CC_REMOVED (1001) and CC_NOTRUN (1002). Precedence from loosest: ||, &&, == !=, < <= > >=,
// + -, * /, unary ! and -. Truth is a non-zero number.
// An identifier is looked up, without regard to case, through Context::fetch(const char*) of the
// first context, then the second, then the third; one that none of them answers makes the
// expression impossible to evaluate. A list attribute (Feature, Pool, Class …) compared with ==
// to a single value tests membership, compared with a set tests that every member of the set is
// present (!= is the negation of both).
// Arithmetic is 64-bit (float when either side is a float). Overflow, division by zero, a
// comparison of a text with a number and arithmetic on texts or lists make the expression
// impossible to evaluate.
// Bounds: scan refuses (answers null) a text above 64 KiB, parentheses nested deeper than 256,
// an unterminated string, a stray character, and any malformed sequence of tokens; it never
// recurses on the input, so no text can exhaust the stack.
#ifndef QM_EXPR_H
#define QM_EXPR_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class Context;
class Expr;
namespace qm_expr {
class SourceResolver;
}

// The compiled form of "NAME = expression", or null when the text is not one.
Expr* scan(const char* text);
// Frees an expression from scan; null is accepted.
void free_expr(Expr* expression);

// Each evaluator answers 0 when the expression was evaluated and stores the value in *result;
// it answers a negative value when the expression cannot be evaluated, and *result is then left
// exactly as the caller preset it. Null contexts are skipped; a null expression cannot be
// evaluated.
// evaluate_bool: *result is 1 for a non-zero value and 0 otherwise (a text or a list fails).
int evaluate_bool(const Expr* expression, int* result, Context* c1, Context* c2, Context* c3);
// evaluate_int: the value clamped to the int range (a float is truncated toward zero first).
int evaluate_int(const Expr* expression, int* result, Context* c1, Context* c2, Context* c3);
// evaluate_float: the value as a double.
int evaluate_float(const Expr* expression, double* result, Context* c1, Context* c2, Context* c3);

// The answers of one context kept for a run of evaluations (the negotiation pass keeps a machine's
// for one visit of the machine): each name is fetched from the context at most once, later
// evaluations read the kept value in place, without copying or allocating. The kept answers do
// not follow later changes of the context, so the owner keeps the cache only while the context
// cannot change (it holds the context's lock) and makes a new one afterwards.
// Given as the first source, the cache also remembers the value of every expression whose names
// it answered all by itself: while the cache lives such an expression cannot come out otherwise,
// and its next evaluation is a lookup. Used by one thread at a time; the context must outlive it.
class ExprContextCache {
 public:
  explicit ExprContextCache(Context* context);
  ~ExprContextCache();
  ExprContextCache(const ExprContextCache&) = delete;
  ExprContextCache& operator=(const ExprContextCache&) = delete;

  Context* context() const { return context_; }

 private:
  friend class qm_expr::SourceResolver;
  struct Kept;  // the answers and the remembered values (Expr.cpp), made at the first lookup

  Context* context_;
  std::unique_ptr<Kept> kept_;
};

// Where an evaluation looks a name up: a context, a cache of one, or nowhere (skipped).
struct ExprSource {
  ExprSource(std::nullptr_t) {}
  ExprSource(Context* c) : context(c) {}
  ExprSource(ExprContextCache* c) : cache(c) {}
  Context* context = nullptr;
  ExprContextCache* cache = nullptr;
};

// evaluate_bool with sources, of which any may be a cache; the answers are those of the contexts.
int evaluate_bool(const Expr* expression, int* result, ExprSource s1, ExprSource s2, ExprSource s3);

// What one evaluation read of its sources, for a caller that reuses an answer while what it read
// stays the same. Bit k of sources (0 for s1, 1 for s2, 2 for s3) is set when the evaluation asked
// that source for a name, answered or not, or took a value the source (a cache) remembered from
// the names it holds; names counts the names the evaluation looked up. An evaluation with
// sources 0 read nothing: its answer is the expression's alone, whatever the sources.
struct ExprReads {
  unsigned sources = 0;
  int names = 0;

  // Whether the evaluation read the source (1 for s1, 2 for s2, 3 for s3).
  bool read(int source) const { return ((sources >> (source - 1)) & 1u) != 0; }
};

// evaluate_bool with sources, which reports in *reads (when not null) what the evaluation read;
// the answer and every trace are those of the call without it.
int evaluate_bool(const Expr* expression, int* result, ExprSource s1, ExprSource s2, ExprSource s3,
                  ExprReads* reads);

// The name before "=" and the expression text after it, as scanned (for log lines and dumps).
const char* expr_name(const Expr* expression);
const char* expr_text(const Expr* expression);

// A read-only view of a scanned expression's postfix tokens, for readers that take an expression
// apart (the job builder). Each element has its type, its operator (operators only) and its text:
// a name as written, a number through "%g", a string without its quotes, a set with its braces
// and its members separated by blanks ("{ a b }"), an operator's symbol. The list ends with an
// element of type EXPR_ELEM_END.
enum ExprElemType { EXPR_ELEM_NAME, EXPR_ELEM_NUMBER, EXPR_ELEM_STRING, EXPR_ELEM_SET, EXPR_ELEM_OPERATOR, EXPR_ELEM_END };
enum ExprOperator {
  EXPR_OP_NONE, EXPR_OP_OR, EXPR_OP_AND, EXPR_OP_EQ, EXPR_OP_NE, EXPR_OP_LT, EXPR_OP_LE, EXPR_OP_GT, EXPR_OP_GE,
  EXPR_OP_ADD, EXPR_OP_SUB, EXPR_OP_MUL, EXPR_OP_DIV, EXPR_OP_NOT, EXPR_OP_NEG
};
struct ExprElem {
  int type = EXPR_ELEM_END;
  int op = EXPR_OP_NONE;
  std::string text;
};
// The elements of a scanned expression (only the end mark for null).
std::vector<ExprElem> expr_elements(const Expr* expression);
// The element's display text (its text above).
std::string parse_display_elem(const ExprElem& element);
// A stack of elements for replaying a postfix list.
struct ExprElemStack {
  std::vector<ExprElem> items;
};
void parse_Push(ExprElemStack* stack, const ExprElem& element);
// 0 with the top element moved to *element, -1 when the stack is empty.
int parse_Pop(ExprElemStack* stack, ExprElem* element);
void parse_FreeStack(ExprElemStack* stack);

#endif
