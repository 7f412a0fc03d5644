// QmResourceReq: a step's requirement of a consumable resource (a name, an amount per task, and
// the requirement's state in each scheduling space).
//
// The scheduling spaces are the points in time a scheduling pass plans over (space 0 is now); a
// requirement keeps one state per space and a saved state per multiprogramming level, which the
// schedulers set back after a trial. A new requirement has one space, in the state REQ_UNRESOLVED.
//
// Owned by its node or task (a reference in their lists), guarded by the step's lock; sub_type 60.
#ifndef QM_RESOURCEREQ_H
#define QM_RESOURCEREQ_H

#include "qm/Context.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class QmStream;

class QmResourceReq : public Context {
 public:
  enum _req_state : int {
    REQ_UNRESOLVED = 0,     // not yet looked at in this pass
    REQ_SATISFIED = 1,      // the machine or cluster has the amount
    REQ_NOT_SATISFIED = 2,  // it has too little
    REQ_UNKNOWN = 3,        // the resource is not known where it was looked for
  };

  QmResourceReq();
  QmResourceReq(const string& name, long long amount);
  ~QmResourceReq() override;

  int sub_type() override { return 60; }
  const char* type_name() const override { return "QmResourceReq"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  // Sets the state in every scheduling space.
  void setStates(_req_state state);
  // Sets the number of scheduling spaces (at least 1); new spaces are REQ_UNRESOLVED.
  void setSpaces(int count);
  int spaces() const { return states.size(); }
  _req_state state(int space) const {
    return space >= 0 && space < states.size() ? static_cast<_req_state>(states[space]) : REQ_UNRESOLVED;
  }
  void set_mpl_id(int mpl) { mpl_id = mpl; }

  string name;
  long long amount = 0;  // per task
  Vector<int> states;
  Vector<int> saved_states;  // per multiprogramming level
  int mpl_id = 0;
};

#endif
