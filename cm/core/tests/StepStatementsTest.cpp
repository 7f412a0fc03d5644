// The compiled requirements and preferences of the steps: compiled once per text, shared by the
// steps with the same text, compiled again when a step's text changes.
#include <gtest/gtest.h>

#include <memory>

#include "StepStatements.h"
#include "qm/Context.h"
#include "qm/Expr.h"

namespace {

struct Names : Context {
  void set(const char* name, Element* value) { add_attribute(name, value); }
};

int value_of(const CompiledStatement& compiled, Context* machine) {
  int value = -1;
  if (evaluate_bool(compiled.expression(), &value, machine, nullptr, nullptr) < 0) return -1;
  return value;
}

TEST(StepStatements, CompiledOncePerTextAndAgainWhenTheTextChanges) {
  Names machine;
  machine.set("OpSys", Element::allocate_string("Linux"));
  std::shared_ptr<const CompiledStatement> first, second;
  const CompiledStatement& a = current_statement(first, "REQUIREMENTS", "OpSys == \"Linux\"");
  EXPECT_STREQ(a.statement(), "REQUIREMENTS = (OpSys == \"Linux\")");
  EXPECT_EQ(value_of(a, &machine), 1);
  // The same text again, in the same slot and in another step's: the very same statement.
  EXPECT_EQ(&current_statement(first, "REQUIREMENTS", "OpSys == \"Linux\""), &a);
  EXPECT_EQ(&current_statement(second, "REQUIREMENTS", "OpSys == \"Linux\""), &a);
  // A preference of the same text is a statement of its own (its name is part of it).
  std::shared_ptr<const CompiledStatement> preference;
  EXPECT_STREQ(current_statement(preference, "PREFERENCES", "OpSys == \"Linux\"").statement(),
               "PREFERENCES = (OpSys == \"Linux\")");
  // The step's text changes: its slot follows, the other step keeps the old statement.
  const CompiledStatement& changed = current_statement(first, "REQUIREMENTS", "OpSys == \"Tarnix\"");
  EXPECT_EQ(changed.text(), "OpSys == \"Tarnix\"");
  EXPECT_EQ(value_of(changed, &machine), 0);
  EXPECT_EQ(second->text(), "OpSys == \"Linux\"");
  EXPECT_EQ(value_of(*second, &machine), 1);
}

TEST(StepStatements, ARefusedTextKeepsItsStatementForTheLogAndCannotBeEvaluated) {
  std::shared_ptr<const CompiledStatement> slot;
  const CompiledStatement& refused = current_statement(slot, "REQUIREMENTS", "(OpSys == ");
  EXPECT_STREQ(refused.statement(), "REQUIREMENTS = ((OpSys == )");
  EXPECT_EQ(refused.expression(), nullptr);
  EXPECT_EQ(value_of(refused, nullptr), -1);
}

}  // namespace
