// The compiled statements of the steps and the table through which steps share them.
#include "StepStatements.h"

#include <string.h>

#include <mutex>
#include <new>
#include <unordered_map>

#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Expr.h"
#include "qm/Log.h"

namespace {

[[noreturn]] void out_of_memory() {
  _qmexcept_File = "cm/Scheduler";
  _qmexcept_Line = __LINE__;
  _qmexcept_Exit = 1;
  qmexcept("Out of memory while allocating a buffer for expr evaluation.");
}

// The statements in use, by their whole text. Entries whose statement no step holds any more are
// dropped whenever the table has doubled since the last sweep, so it stays near the number of
// distinct texts in the queue.
class SharedStatements {
 public:
  std::shared_ptr<const CompiledStatement> get(const char* name, const char* text) {
    std::string key;
    try {
      key.reserve(strlen(name) + strlen(text) + 1);
      key += name;
      key += '\n';
      key += text;
    } catch (const std::bad_alloc&) {
      out_of_memory();
    }
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = statements_.find(key);
    if (found != statements_.end()) {
      if (std::shared_ptr<const CompiledStatement> alive = found->second.lock()) return alive;
    }
    std::shared_ptr<const CompiledStatement> made;
    try {
      made = std::make_shared<const CompiledStatement>(name, text);
      statements_[key] = made;
    } catch (const std::bad_alloc&) {
      out_of_memory();
    }
    if (statements_.size() >= 2 * swept_size_) sweep();
    return made;
  }

 private:
  void sweep() {
    for (auto it = statements_.begin(); it != statements_.end();) {
      it = it->second.expired() ? statements_.erase(it) : std::next(it);
    }
    swept_size_ = statements_.size() < 64 ? 64 : statements_.size();
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<const CompiledStatement>> statements_;
  std::size_t swept_size_ = 64;
};

SharedStatements& shared_statements() {
  static SharedStatements* table = new SharedStatements;  // lives to the end of the process
  return *table;
}

}  // namespace

CompiledStatement::CompiledStatement(const char* name, const char* text) {
  try {
    text_ = text;
    statement_ = name;
    statement_ += " = (";
    statement_ += text;
    statement_ += ")";
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  // The scanner refuses hostile texts (too long, nested too deeply, malformed) with null.
  expression_ = scan(statement_.c_str());
}

CompiledStatement::~CompiledStatement() { free_expr(expression_); }

const CompiledStatement& current_statement(std::shared_ptr<const CompiledStatement>& slot, const char* name,
                                           const char* text) {
  if (slot == nullptr || strcmp(slot->text().c_str(), text) != 0) slot = shared_statements().get(name, text);
  return *slot;
}

int evaluate_statement(const CompiledStatement& compiled, int* value, ExprSource s1, ExprSource s2, ExprSource s3,
                       bool logged) {
  return evaluate_statement(compiled, value, s1, s2, s3, logged, nullptr);
}

int evaluate_statement(const CompiledStatement& compiled, int* value, ExprSource s1, ExprSource s2, ExprSource s3,
                       bool logged, ExprReads* reads) {
  if (logged) log_statement(compiled);
  if (compiled.expression() == nullptr) {
    if (reads != nullptr) *reads = ExprReads{};
    return -1;
  }
  return evaluate_bool(compiled.expression(), value, s1, s2, s3, reads);
}

void log_statement(const CompiledStatement& compiled) {
  dprintfx(D_NEGOTIATE, 0, "requirement str %s \n", compiled.statement());
}
