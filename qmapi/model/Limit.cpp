/*
 * Codes a resource limit as stream items and gives it printable labels. One field table, built at
 * first use, serves encode, fetch and insert, so all three agree on which specification belongs to
 * which member. The labels are not items: they are derived from the resource code each time that
 * item is inserted.
 */
#include "qm/Limit.h"

#include "ModelItems.h"
#include "qm/Specifications.h"
#include "qm/SubTypes.h"

namespace {

struct LimitLabels {
  int resource;
  const char* keyword;
  const char* unit;
};

const LimitLabels kLabels[] = {
    {QmLimit::CPU, "cpu_limit", "seconds"},
    {QmLimit::FILE_SIZE, "file_limit", "bytes"},
    {QmLimit::DATA, "data_limit", "bytes"},
    {QmLimit::STACK, "stack_limit", "bytes"},
    {QmLimit::CORE, "core_limit", "bytes"},
    {QmLimit::RSS, "rss_limit", "bytes"},
    {QmLimit::STEP_CPU, "job_cpu_limit", "seconds"},
    {QmLimit::WALL_CLOCK, "wall_clock_limit", "seconds"},
    {QmLimit::CKPT_TIME, "ckpt_time_limit", "seconds"},
};

const model_items::FieldTable<QmLimit>& limit_fields() {
  static const model_items::Field<QmLimit> rows[] = {
      QM_MODEL_ID_FIELD(QmLimit, SpecLimitResource, resource_code),
      QM_MODEL_FIELD(QmLimit, SpecLimitHard, hard_limit),
      QM_MODEL_FIELD(QmLimit, SpecLimitSoft, soft_limit),
  };
  static const model_items::FieldTable<QmLimit> table(rows, "QmLimit");
  return table;
}

}  // namespace

int QmLimit::sub_type() { return QM_TYPE_LIMIT; }

int QmLimit::encode(QmStream& stream) { return limit_fields().encode(*this, stream); }

Element* QmLimit::fetch(QM_Specification code) { return limit_fields().fetch(*this, code); }

int QmLimit::do_insert(QM_Specification code, Element* value) {
  limit_fields().insert(*this, code, value);
  // The labels depend on the resource alone; without this call an inserted limit would keep the
  // labels of its earlier code.
  if (code == SpecLimitResource) setLabels();
  return 1;
}

void QmLimit::setLabels() {
  for (const LimitLabels& labels : kLabels) {
    if (labels.resource != resource_code) continue;
    keyword_label = labels.keyword;
    unit_label = labels.unit;
    return;
  }
  // A code without a row must not keep the labels of the code before it.
  keyword_label = "unknown";
  unit_label = "";
}
