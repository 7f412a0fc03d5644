// QmRunpolicy and QmRunclass: how many steps a machine runs, of which classes, and the five
// expressions that govern them (START, SUSPEND, CONTINUE, VACATE, KILL).
//
// The configured policy lives in the machine's stanza and does not change. A start daemon works
// on a copy of its own (clone()), whose counters and class list it changes under its machine's
// lock; a copy owns its run classes (deleted with it) and its previous policy (previous()).
// The expressions are shared, immutable, between a policy and its copies.
//
// On the wire (a machine's item 25034) a policy is a context of its three counters, the count of
// its run classes and one context per class (name, initiators, flags, starters in use, step ids).
// The expressions do not travel: a receiver keeps its own (Machine::do_insert).
#ifndef QM_RUNPOLICY_H
#define QM_RUNPOLICY_H

#include <memory>

#include "qm/Context.h"
#include "qm/String.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class Expr;
class QmRunpolicy;

class QmRunclass : public Context {
 public:
  // Class flag bits.
  static constexpr int DRAINED = 0x2;  // admits no new steps
  static constexpr int CREATED = 0x4;  // made by the start daemon for a class not configured

  QmRunclass(const string& name, int initiators);
  ~QmRunclass() override = default;

  int sub_type() override { return 63; }
  using Context::type_name;
  const char* type_name() const override { return "QmRunclass"; }

  const string& name() const { return name_; }
  // Initiators configured for the class on the machine (the times the name appears in the
  // machine's class list); 0 for a class the start daemon created.
  int initiators() const { return initiators_; }
  void set_initiators(int count) { initiators_ = count; }
  int flags() const { return flags_; }
  void set_flags(int flags) { flags_ = flags; }
  int starters_in_use() const { return starters_in_use_; }
  void set_starters_in_use(int count) { starters_in_use_ = count; }
  // The ids of the steps that use the class on the machine.
  Vector<string>& step_ids() { return step_ids_; }
  QmRunpolicy* policy() const { return policy_; }
  void set_policy(QmRunpolicy* policy) { policy_ = policy; }

  // Removes step_id from the step ids when present, and lowers the starters in use by count in
  // every case.
  void decr_starter_inuse(int count, const string& step_id);
  // A new class with the same name, counters, flags and step ids, on no policy; the caller owns it.
  QmRunclass* replica() const;

  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  using Context::fetch;
  int do_insert(QM_Specification code, Element* value) override;

 private:
  string name_;
  int initiators_;
  int flags_ = 0;
  int starters_in_use_ = 0;
  Vector<string> step_ids_;
  QmRunpolicy* policy_ = nullptr;
};

class QmRunpolicy : public Context {
 public:
  QmRunpolicy();
  ~QmRunpolicy() override;

  int sub_type() override { return 62; }
  using Context::type_name;
  const char* type_name() const override { return "QmRunpolicy"; }

  // A new copy: the counters, a copy of every run class, the same expressions; no previous
  // policy. The caller owns it.
  QmRunpolicy* clone() const;

  int max_starters() const { return max_starters_; }
  void set_max_starters(int count) { max_starters_ = count; }
  int prestarted_starters() const { return prestarted_starters_; }
  void set_prestarted_starters(int count) { prestarted_starters_ = count; }
  int starters_in_use() const { return starters_in_use_; }
  void set_starters_in_use(int count) { starters_in_use_ = count; }

  // The compiled expressions; never null in a policy built from the configuration (defaults
  // T, F, T, F, F).
  const Expr* start_expr() const { return start_.get(); }
  const Expr* suspend_expr() const { return suspend_.get(); }
  const Expr* continue_expr() const { return continue_.get(); }
  const Expr* vacate_expr() const { return vacate_.get(); }
  const Expr* kill_expr() const { return kill_.get(); }
  void set_expressions(std::shared_ptr<const Expr> start, std::shared_ptr<const Expr> suspend,
                       std::shared_ptr<const Expr> cont, std::shared_ptr<const Expr> vacate,
                       std::shared_ptr<const Expr> kill);

  // The run classes in configuration order. The policy owns them: taking one off the list hands
  // it to the taker.
  UiList<QmRunclass>& runclass_list() { return runclasses_; }
  int runclass_count() const { return runclasses_.count(); }
  // The class of that name (exact), or null.
  QmRunclass* get_runclass(const string& name);
  // Takes the class off the list and deletes it; 0 when it was not on the list.
  int remove_runclass(QmRunclass* runclass);
  // Appends a class (the policy owns it from now on) and points it at this policy.
  void append_runclass_list(QmRunclass* runclass);

  // The policy this one replaced, kept until the start daemon has carried its live state over.
  QmRunpolicy* previous() const { return previous_; }
  // Attaches (and owns) a previous policy, deleting one attached before; null detaches and deletes.
  void set_previous(QmRunpolicy* previous);
  // Shares the five expressions of other (the counters and classes stay).
  void share_expressions(const QmRunpolicy& other);

  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  using Context::fetch;
  int do_insert(QM_Specification code, Element* value) override;

 private:
  friend class QmConfigBuilder;
  int max_starters_ = 0;
  int prestarted_starters_ = 1;
  int starters_in_use_ = 0;
  std::shared_ptr<const Expr> start_, suspend_, continue_, vacate_, kill_;
  UiList<QmRunclass> runclasses_;
  QmRunpolicy* previous_ = nullptr;
};

#endif
