// StepVars: the variables of one job step as its job command file gave them (the step's class,
// files, limits, checkpoint, hold and notification settings, scheduling knobs and the torus,
// resource-set and multi-chip-module requests).
//
// The enumerations are numbered as the step dump names them (the name tables below give the
// dump's texts). Limits are pairs of 64-bit values, hard and soft, -1 meaning none; the image
// size and the disk requirement are 64-bit kilobytes.
//
// The environment reference holds the step's environment entries ("NAME=value" texts); a step
// without one has none (null), and a reference may hold no list (null) either.
//
// A StepVars is owned by its step (JobStep::stepVars) and guarded by the step's lock; it is a
// Context so that it travels inside the step's record (sub_type 56).
#ifndef QM_STEPVARS_H
#define QM_STEPVARS_H

#include <memory>

#include "qm/Context.h"
#include "qm/SparseString.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class QmStream;

// A hard and a soft limit.
struct LimitPair {
  long long hard = -1;
  long long soft = -1;
  bool operator==(const LimitPair& other) const { return hard == other.hard && soft == other.soft; }
};

// The step's environment entries.
class EnvRef {
 public:
  EnvRef() = default;
  explicit EnvRef(const Vector<string>& entries) : strings(std::make_unique<Vector<string>>(entries)) {}
  std::unique_ptr<Vector<string>> strings;
};

class StepVars : public Context {
 public:
  enum checkpoint_type : int {
    USER_INITIATED = 0,
    SYSTEM_INITIATED = 1,
    CHECKPOINT_NO = 2,
    CHECKPOINT_YES = 3,
    CHECKPOINT_REF = 4,
    CHECKPOINT_INTERVAL = 5,
  };
  enum hold_type : int { NO_HOLD = 0, USER_HOLD = 1, SYSTEM_HOLD = 2, USERSYS_HOLD = 3, REF_HOLD = 4 };
  enum notify_type : int {
    NOTIFY_ALWAYS = 0,
    NOTIFY_ERROR = 1,
    NOTIFY_START = 2,
    NOTIFY_NEVER = 3,
    NOTIFY_COMPLETE = 4,
    NOTIFY_REF = 5,
  };
  // Where the checkpoint execute directory came from.
  enum { CKPT_DIR_NOT_SET = 0, CKPT_DIR_FROM_CONFIG = 1, CKPT_DIR_FROM_JOB = 2 };
  // Bits of flags.
  enum { RESTART = 0x1, RESTART_FROM_CKPT = 0x2, RESTART_ON_SAME_NODES = 0x4 };
  // Task distribution: no blocking, unlimited blocking, or blocking by blocking_factor.
  enum { BLOCKING_UNSPECIFIED = 0, BLOCKING_UNLIMITED = 1, BLOCKING_FACTOR = 2 };
  enum { LARGE_PAGE_N = 0, LARGE_PAGE_Y = 1, LARGE_PAGE_M = 2 };
  // The torus connection asked for.
  enum { OB_MESH = 0, OB_TORUS = 1, OB_PREFER_TORUS = 3 };
  // Multi-chip-module options: memory and adapter affinity, task allocation; 8 when not given.
  enum {
    MCM_MEM_REQ = 0,
    MCM_MEM_PREF = 1,
    MCM_MEM_NONE = 2,
    MCM_SNI_REQ = 3,
    MCM_SNI_PREF = 4,
    MCM_SNI_NONE = 5,
    MCM_ACCUMULATE = 6,
    MCM_DISTRIBUTE = 7,
    MCM_NOT_GIVEN = 8,
  };
  // Resource-set request kinds; 2 names a set, 3 is none.
  enum { RSET_MCM_AFFINITY = 0, RSET_CONSUMABLE_CPUS = 1, RSET_USER_DEFINED = 2, RSET_NONE = 3 };

  StepVars();
  ~StepVars() override;

  int sub_type() override { return 56; }
  const char* type_name() const override { return "StepVars"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  // The three ways of asking for torus nodes exclude each other: setting the size, the shape or the
  // partition clears the other two.
  void request_ob_size(int size);
  void request_ob_shape(const int (&shape)[3]);
  void request_ob_partition(const string& partition);
  // A wall-clock limit prolonged by the seconds: an overflow gives the largest 64-bit value, and a
  // sum above 2147483647 becomes 2147483647 (unlimited).
  static long long prolonged_limit(long long limit, long long seconds);

  // Whether the resource-set request asks for adapter affinity (required or preferred).
  bool needsSniAffinity() const {
    return rset_kind == RSET_MCM_AFFINITY && (mcm_adapter_affinity == MCM_SNI_REQ || mcm_adapter_affinity == MCM_SNI_PREF);
  }
  // Whether memory or adapter affinity is asked as a preference.
  bool affinityPreferred() const { return mcm_memory_affinity == MCM_MEM_PREF || mcm_adapter_affinity == MCM_SNI_PREF; }

  // The dump's names of the enumerations ("?" outside the table).
  static const char* checkpointName(int value);
  static const char* holdName(int value);
  static const char* notificationName(int value);

  // The image size and the large-page choice side by side: the negotiation pass reads both of
  // every step it examines for a machine (the choice first, in the slot after the base's
  // reference count).
  int large_page = LARGE_PAGE_N;
  long long image_size = 0;  // KB
  long long disk = 0;        // KB
  string job_class;
  int user_priority = 0;
  int ckpt_exec_dir_source = CKPT_DIR_NOT_SET;
  SparseString account;
  SparseString comment;
  string group;
  SparseString shell;
  SparseString initial_dir;
  SparseString input_file;
  SparseString output_file;
  SparseString error_file;
  int start_date = 0;
  checkpoint_type checkpoint = CHECKPOINT_NO;
  SparseString ckpt_dir;
  SparseString ckpt_execute_dir;
  SparseString ckpt_file;
  int flags = 0;
  hold_type hold = NO_HOLD;
  notify_type notification = NOTIFY_COMPLETE;
  int machine_order = 0;  // 0 by MACHPRIO, nonzero by CPUs
  SparseString notify_user;
  LimitPair ckpt_time_limit;
  LimitPair core_limit;
  LimitPair cpu_limit;
  LimitPair data_limit;
  LimitPair file_limit;
  LimitPair rss_limit;
  LimitPair stack_limit;
  LimitPair step_cpu_limit;
  LimitPair wall_clock_limit;
  // The wall-clock limits as the job command file gave them; an extension of the limits (the modify
  // command) prolongs both pairs alike.
  LimitPair original_wall_clock_limit;
  std::unique_ptr<EnvRef> env_ref;
  // The torus request.
  int ob_size = 0;
  int ob_shape[3] = {0, 0, 0};
  int ob_connection = OB_MESH;
  int ob_node_mode = 0;
  SparseString ob_partition;
  int ob_rotate = 0;
  // The resource-set and multi-chip-module request.
  int rset_kind = RSET_NONE;
  SparseString rset_name;
  int mcm_memory_affinity = MCM_NOT_GIVEN;
  int mcm_adapter_affinity = MCM_NOT_GIVEN;
  int mcm_task_allocation = MCM_NOT_GIVEN;
  // Scheduling knobs.
  int blocking_kind = BLOCKING_UNSPECIFIED;
  int blocking_factor = 0;
  int max_req_tasks = 0;
};

#endif
