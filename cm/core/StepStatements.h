// StepStatements: a step's REQUIREMENTS and PREFERENCES statements, compiled once.
//
// The negotiation pass evaluates the first node's requirements and preferences against every
// machine it examines the step for. Each text is compiled into an expression (qm/Expr.h) the
// first time it is needed and the compiled form is kept, shared by every step whose text is the
// same (the steps of one job, the many steps of a user who submits one job command file many
// times): a step holds a reference on the compiled statement of its current text, and is
// compiled again only when its text changes.
//
// Ownership: a CompiledStatement lives as long as a step (or a caller) holds it; the table of
// shared statements keeps no reference of its own. An expression is immutable, so any number of
// threads may evaluate a shared one at once. Locks: the table has its own mutex, taken only when
// a step's text changed or is seen the first time; the slots of a step are guarded by the step's
// write lock, which the pass holds while it examines the step.
#ifndef QM_CM_STEPSTATEMENTS_H
#define QM_CM_STEPSTATEMENTS_H

#include <memory>
#include <string>

#include "qm/Expr.h"

class CompiledStatement {
 public:
  // Compiles "<name> = (<text>)"; running out of memory ends the daemon ("Out of memory while
  // allocating a buffer for expr evaluation.").
  CompiledStatement(const char* name, const char* text);
  ~CompiledStatement();
  CompiledStatement(const CompiledStatement&) = delete;
  CompiledStatement& operator=(const CompiledStatement&) = delete;

  // The node's text it was compiled from.
  const std::string& text() const { return text_; }
  // The whole statement, as the requirement log line shows it.
  const char* statement() const { return statement_.c_str(); }
  // The compiled statement; null when the scanner refused it (too long, nested too deeply,
  // malformed), which makes it impossible to evaluate.
  const Expr* expression() const { return expression_; }

 private:
  std::string text_;
  std::string statement_;
  Expr* expression_ = nullptr;
};

// The slots of one step, one per statement name.
struct StepStatements {
  std::shared_ptr<const CompiledStatement> requirements;
  std::shared_ptr<const CompiledStatement> preferences;
};

// The compiled statement of the text: the slot's when it was compiled from this very text, else
// the one shared by the steps with this text (compiled now when none holds it), which the slot
// then holds. name is "REQUIREMENTS" or "PREFERENCES", and always the same for one slot.
const CompiledStatement& current_statement(std::shared_ptr<const CompiledStatement>& slot, const char* name,
                                           const char* text);

// The compiled statement evaluated with the sources: 0 with *value set, negative when it cannot be
// evaluated (the scanner refused its text, or a name has no value). logged: the statement is
// logged under D_NEGOTIATE as the requirements are.
int evaluate_statement(const CompiledStatement& compiled, int* value, ExprSource s1, ExprSource s2, ExprSource s3,
                       bool logged);
// The same, reporting in *reads what the evaluation read of the sources (qm/Expr.h).
int evaluate_statement(const CompiledStatement& compiled, int* value, ExprSource s1, ExprSource s2, ExprSource s3,
                       bool logged, ExprReads* reads);
// The D_NEGOTIATE line of a logged evaluation, for a caller that reuses an answer.
void log_statement(const CompiledStatement& compiled);

#endif
