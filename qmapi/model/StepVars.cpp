// StepVars: item coding and the dump's names.
#include "qm/StepVars.h"

#include <climits>

#include "ModelItems.h"
#include "qm/Specifications.h"

using model_items::Field;
using model_items::FieldTable;

namespace {

// The order of the two words is the wire order, and limit_value reads them back by position, so
// both functions have to change together.
Vector<long long> limit_words(const LimitPair& limit) {
  Vector<long long> words(2, 5);
  words.insert(limit.hard);
  words.insert(limit.soft);
  return words;
}

// The words go into a scratch vector first. A value that cannot be read, or that does not hold
// exactly two words, returns 0 and leaves the limit as it was.
int limit_value(Element* value, LimitPair& limit) {
  Vector<long long> words(0, 5);
  if (!model_items::value_of(value, words) || words.size() != 2) return 0;
  limit.hard = words[0];
  limit.soft = words[1];
  return 1;
}

Vector<int> shape_words(const int (&shape)[3]) {
  Vector<int> words(3, 5);
  for (int axis : shape) words.insert(axis);
  return words;
}

// Works like limit_value: the shape is written only once exactly three words have been read, so a
// bad value cannot leave it half changed.
int shape_value(Element* value, int (&shape)[3]) {
  Vector<int> words(0, 5);
  if (!model_items::value_of(value, words) || words.size() != 3) return 0;
  for (int i = 0; i < 3; ++i) shape[i] = words[i];
  return 1;
}

// A limit pair travels as an array of two 64-bit values, hard first.
#define QM_LIMIT_ROW(code, member)                                                                \
  Field<StepVars> {                                                                               \
    code, false, [](StepVars& o) { return model_items::element_of(limit_words(o.member)); },      \
        [](StepVars& o, Element* v) { return limit_value(v, o.member); },                         \
        [](StepVars& o, QmStream& s) { return model_items::put(s, code, limit_words(o.member)); } \
  }

// Ties each specification code to one member, and encode, fetch and do_insert all go through these
// rows. Rows and table are static locals, built on the first call and then shared by all StepVars
// objects, which is why the functions in a row take the object as an argument. A member without a
// row here is not carried, except for the environment, which the three methods handle themselves.
const FieldTable<StepVars>& stepvars_fields() {
  static const Field<StepVars> rows[] = {
      QM_MODEL_FIELD(StepVars, SpecStepVarsImageSize, image_size),
      QM_MODEL_FIELD(StepVars, SpecStepVarsDisk, disk),
      QM_MODEL_FIELD(StepVars, SpecStepVarsClass, job_class),
      QM_MODEL_FIELD(StepVars, SpecStepVarsUserPriority, user_priority),
      QM_MODEL_FIELD(StepVars, SpecStepVarsAccount, account),
      QM_MODEL_FIELD(StepVars, SpecStepVarsComment, comment),
      QM_MODEL_FIELD(StepVars, SpecStepVarsGroup, group),
      QM_MODEL_FIELD(StepVars, SpecStepVarsShell, shell),
      QM_MODEL_FIELD(StepVars, SpecStepVarsInitialDir, initial_dir),
      QM_MODEL_FIELD(StepVars, SpecStepVarsInputFile, input_file),
      QM_MODEL_FIELD(StepVars, SpecStepVarsOutputFile, output_file),
      QM_MODEL_FIELD(StepVars, SpecStepVarsErrorFile, error_file),
      QM_MODEL_FIELD(StepVars, SpecStepVarsStartDate, start_date),
      QM_MODEL_FIELD(StepVars, SpecStepVarsCheckpoint, checkpoint),
      QM_MODEL_FIELD(StepVars, SpecStepVarsCkptDir, ckpt_dir),
      QM_MODEL_FIELD(StepVars, SpecStepVarsCkptExecuteDir, ckpt_execute_dir),
      QM_MODEL_FIELD(StepVars, SpecStepVarsCkptExecDirSource, ckpt_exec_dir_source),
      QM_MODEL_FIELD(StepVars, SpecStepVarsCkptFile, ckpt_file),
      QM_MODEL_FIELD(StepVars, SpecStepVarsFlags, flags),
      QM_MODEL_FIELD(StepVars, SpecStepVarsHold, hold),
      QM_MODEL_FIELD(StepVars, SpecStepVarsNotification, notification),
      QM_MODEL_FIELD(StepVars, SpecStepVarsNotifyUser, notify_user),
      QM_LIMIT_ROW(SpecStepVarsCkptTimeLimit, ckpt_time_limit),
      QM_LIMIT_ROW(SpecStepVarsCoreLimit, core_limit),
      QM_LIMIT_ROW(SpecStepVarsCpuLimit, cpu_limit),
      QM_LIMIT_ROW(SpecStepVarsDataLimit, data_limit),
      QM_LIMIT_ROW(SpecStepVarsFileLimit, file_limit),
      QM_LIMIT_ROW(SpecStepVarsRssLimit, rss_limit),
      QM_LIMIT_ROW(SpecStepVarsStackLimit, stack_limit),
      QM_LIMIT_ROW(SpecStepVarsStepCpuLimit, step_cpu_limit),
      QM_LIMIT_ROW(SpecStepVarsWallClockLimit, wall_clock_limit),
      // 42032, the environment, is written by encode only when the step has one.
      QM_MODEL_FIELD(StepVars, SpecStepVarsObSize, ob_size),
      {SpecStepVarsObShape, false, [](StepVars& o) { return model_items::element_of(shape_words(o.ob_shape)); },
       [](StepVars& o, Element* v) { return shape_value(v, o.ob_shape); },
       [](StepVars& o, QmStream& s) { return model_items::put(s, SpecStepVarsObShape, shape_words(o.ob_shape)); }},
      QM_MODEL_FIELD(StepVars, SpecStepVarsObConnection, ob_connection),
      QM_MODEL_FIELD(StepVars, SpecStepVarsObNodeMode, ob_node_mode),
      QM_MODEL_FIELD(StepVars, SpecStepVarsObPartition, ob_partition),
      QM_MODEL_FIELD(StepVars, SpecStepVarsObRotate, ob_rotate),
      QM_MODEL_FIELD(StepVars, SpecStepVarsRsetKind, rset_kind),
      QM_MODEL_FIELD(StepVars, SpecStepVarsRsetName, rset_name),
      QM_MODEL_FIELD(StepVars, SpecStepVarsMcmMemoryAffinity, mcm_memory_affinity),
      QM_MODEL_FIELD(StepVars, SpecStepVarsMcmAdapterAffinity, mcm_adapter_affinity),
      QM_MODEL_FIELD(StepVars, SpecStepVarsMcmTaskAllocation, mcm_task_allocation),
      QM_LIMIT_ROW(SpecStepVarsOriginalWallClockLimit, original_wall_clock_limit),
      QM_MODEL_FIELD(StepVars, SpecStepVarsBlockingKind, blocking_kind),
      QM_MODEL_FIELD(StepVars, SpecStepVarsBlockingFactor, blocking_factor),
      QM_MODEL_FIELD(StepVars, SpecStepVarsMaxReqTasks, max_req_tasks),
      QM_MODEL_FIELD(StepVars, SpecStepVarsMachineOrder, machine_order),
      QM_MODEL_FIELD(StepVars, SpecStepVarsLargePage, large_page),
  };
  static const FieldTable<StepVars> table(rows, "StepVars");
  return table;
}

}  // namespace

StepVars::StepVars() { (void)model_items::makers_registered(); }

StepVars::~StepVars() = default;

// Writes the table's fields first and the environment last. A step without an environment, or a
// stream that does not want that code, still counts as success; 0 means that a write failed.
int StepVars::encode(QmStream& stream) {
  if (!stepvars_fields().encode(*this, stream)) return 0;
  if (env_ref == nullptr || env_ref->strings == nullptr || !stream.wants(SpecStepVarsEnvironment)) return 1;
  return model_items::put(stream, SpecStepVarsEnvironment, *env_ref->strings);
}

// The table is asked first, so the environment is looked at only when no row gave a value. A null
// result can mean an unknown code or a step that has no environment.
Element* StepVars::fetch(QM_Specification code) {
  if (Element* value = stepvars_fields().fetch(*this, code)) return value;
  if (code == SpecStepVarsEnvironment && env_ref != nullptr && env_ref->strings != nullptr) {
    return model_items::element_of(*env_ref->strings);
  }
  return nullptr;
}

// The table's answer only decides whether the environment is tried next. The method returns 1 for
// an unknown code and for an unreadable environment too, so the result does not tell the caller
// that something was stored.
int StepVars::do_insert(QM_Specification code, Element* value) {
  if (stepvars_fields().insert(*this, code, value)) return 1;
  if (code == SpecStepVarsEnvironment) {
    Vector<string> entries(0, 5);
    // The new entries replace the whole previous environment and are not merged into it. If the
    // value cannot be read as strings, the old environment stays.
    if (model_items::value_of(value, entries)) env_ref = std::make_unique<EnvRef>(entries);
  }
  return 1;
}

// Size, shape and partition are three ways to ask for the same thing, and each request method
// clears the other two. After a shape of 4, 4, 2, asking for size 64 leaves the shape at 0, 0, 0
// and the partition empty. Writing the members directly, as decoding does, skips this rule.
void StepVars::request_ob_size(int size) {
  ob_size = size;
  for (int& axis : ob_shape) axis = 0;
  ob_partition = "";
}

void StepVars::request_ob_shape(const int (&shape)[3]) {
  for (int i = 0; i < 3; ++i) ob_shape[i] = shape[i];
  ob_size = 0;
  ob_partition = "";
}

void StepVars::request_ob_partition(const string& partition) {
  ob_partition = partition;
  ob_size = 0;
  for (int& axis : ob_shape) axis = 0;
}

// Adds seconds to a limit and holds the result at kUnlimited. 3600 plus 600 gives 4200, while
// 2147483000 plus 1000 would be 2147484000 and comes back as 2147483647.
long long StepVars::prolonged_limit(long long limit, long long seconds) {
  constexpr long long kUnlimited = 2147483647LL;
  long long sum = 0;
  // On overflow the builtin stores the wrapped sum. For two large positive numbers that is
  // negative and would slip under the cap below, so LLONG_MAX takes its place and is then cut down
  // to kUnlimited.
  if (__builtin_add_overflow(limit, seconds, &sum)) sum = LLONG_MAX;
  return sum > kUnlimited ? kUnlimited : sum;
}

// name_of gets only the list and the number, so the place of a name in the list is all that ties
// it to a value. A name put in the middle would shift the ones after it. The hold and notification
// names below work the same way.
const char* StepVars::checkpointName(int value) {
  return model_items::name_of({"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO", "CHECKPOINT_YES",
                               "CHECKPOINT_REF", "CHECKPOINT_INTERVAL"},
                              value);
}

const char* StepVars::holdName(int value) {
  return model_items::name_of({"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"}, value);
}

const char* StepVars::notificationName(int value) {
  return model_items::name_of(
      {"NOTIFY_ALWAYS", "NOTIFY_ERROR", "NOTIFY_START", "NOTIFY_NEVER", "NOTIFY_COMPLETE", "NOTIFY_REF"}, value);
}
