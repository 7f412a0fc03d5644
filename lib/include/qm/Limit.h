// QmLimit: one limit of a step, a resource code with a hard and a soft value (-1: no limit), and
// ProcessLimit, a per-process limit that the starter applies with setrlimit.
//
// Resource codes: 0 to 5 are the per-process limits in the numbering of the kernel's resources
// (0 cpu, 1 file, 2 data, 3 stack, 4 core, 5 rss); 11 is the step's CPU limit, 12 its wall-clock
// limit, 13 its checkpoint time limit. setLabels gives the limit the keyword of the job command
// file that sets it and the unit of its values; an unknown code gets "unknown" and "".
//
// A limit is a value held by its owner (a step, a transaction) and has no lock of its own.
#ifndef QM_LIMIT_H
#define QM_LIMIT_H

#include "qm/Context.h"
#include "qm/String.h"

class QmLimit : public Context {
 public:
  enum Resource : int {
    CPU = 0,
    FILE_SIZE = 1,
    DATA = 2,
    STACK = 3,
    CORE = 4,
    RSS = 5,
    STEP_CPU = 11,
    WALL_CLOCK = 12,
    CKPT_TIME = 13,
  };

  explicit QmLimit(int resource) : resource_code(resource) { setLabels(); }
  QmLimit(int resource, long long hard, long long soft) : resource_code(resource), hard_limit(hard), soft_limit(soft) {
    setLabels();
  }
  ~QmLimit() override {}

  using Context::type_name;
  const char* type_name() const override { return "QmLimit"; }
  // On the wire a limit is a context (sub_type 147) of three items: the resource code, the hard
  // and the soft value. The labels are not sent; a decoded limit sets them from its resource.
  int sub_type() override;
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  // Fills keyword_label and unit_label from the resource code.
  void setLabels();

  int resource_code;
  long long hard_limit = -1;
  long long soft_limit = -1;
  string keyword_label;
  string unit_label;
};

class ProcessLimit : public QmLimit {
 public:
  explicit ProcessLimit(int resource) : QmLimit(resource) {}
  ~ProcessLimit() override {}
  using Context::type_name;
  const char* type_name() const override { return "ProcessLimit"; }

  // Two further links of the record, null until a user of the limit sets them; not owned.
  void* first_link = nullptr;
  void* second_link = nullptr;
};

#endif
