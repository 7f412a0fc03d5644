// The modify command (35): the request, its checks in order, the answers, the forwarding to the
// schedd and the simple changes (consumables, account, preemptable, the torus request). The wall-
// clock extension, the execution factor and the class and system-priority changes are in
// UserCmdModifyChanges.cpp.
#include "NegotiatorCmd.h"
#include "StepReports.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/CText.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Log.h"
#include "qm/Stream.h"
#include "qm/StepVars.h"

namespace {

// This text also tags the step reference that do_command gets from find_step_for and gives back
// with rel_ref.
const char kDoCommand[] = "virtual void ModifyJobInboundTransaction::do_command()";
const char kQueuesFor[] = "ModifyCommand::do_command";

// Indexed by the modify type in keyword(), so the order must follow the type numbers, and a new
// type needs its entry at its own position.
const char* const kKeywords[] = {"EXECUTION_FACTOR", "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN",
                                 "JOB_CLASS",        "ACCOUNT_NO",      "PREEMPTABLE",       "SYSPRIO",
                                 "OB_SIZE",          "OB_SHAPE",        "OB_CONNECTION",     "OB_PARTITION",
                                 "OB_ROTATE"};

// The two pending states count as terminating although the step has not finished yet. modify_step
// refuses such a step for each modify type, even to an administrator.
bool terminating(int state) {
  switch (state) {
    case Step::COMPLETE_PENDING:
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::TERMINATED:
      return true;
    default:
      return false;
  }
}

// The states in which the wall-clock limits may be prolonged: Pending, Starting, Running and the
// three preemption states.
bool running_like_for_limits(int state) {
  switch (state) {
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING:
    case Step::RESUME_PENDING:
      return true;
    default:
      return false;
  }
}

// For these types being the step's owner is not enough: modify_step asks for permission level 2.
bool administrator_type(int type) {
  return type == ModifyJobInboundTransaction::EXECUTION_FACTOR || type == ModifyJobInboundTransaction::WCLIMIT_ADD_MIN ||
         type == ModifyJobInboundTransaction::PREEMPTABLE || type == ModifyJobInboundTransaction::SYSPRIO;
}

// A range test, which holds only while the OB_ types keep consecutive numbers from OB_SIZE to
// OB_ROTATE.
bool torus_type(int type) {
  return type >= ModifyJobInboundTransaction::OB_SIZE && type <= ModifyJobInboundTransaction::OB_ROTATE;
}

}  // namespace

// Reads a plain int first and falls back to a 64-bit value brought into int range by clamp_to_int.
// A null value gives 0, so the caller has to decide whether 0 is acceptable: OB_SIZE and the added
// minutes refuse it.
int ModifyJobInboundTransaction::int_value(Element* value) {
  int number = 0;
  if (value != nullptr && !value->to_int(number)) {
    long long wide = 0;
    if (value->to_int64(wide)) number = clamp_to_int(wide);
  }
  return number;
}

// The counterpart of int_value: the wide reading is tried first, then the int. A null value gives
// 0, which change_consumable refuses as a memory size.
long long ModifyJobInboundTransaction::int64_value(Element* value) {
  long long number = 0;
  if (value != nullptr && !value->to_int64(number)) {
    int narrow = 0;
    if (value->to_int(narrow)) number = narrow;
  }
  return number;
}

// A null value gives an empty string, the same as an empty text; OB_PARTITION refuses it.
string ModifyJobInboundTransaction::string_value(Element* value) {
  string text;
  if (value != nullptr) value->to_string(text);
  return text;
}

ModifyJobInboundTransaction::~ModifyJobInboundTransaction() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

// An unknown type gives an empty string and not null, so the result can go straight into a %s.
const char* ModifyJobInboundTransaction::keyword(int type) {
  if (type < 0 || type > kLastType) return "";
  return kKeywords[type];
}

// Answers 2 for an administrator, 1 for a user whom check_permission accepts for this step, and 0
// for others. modify_step compares these levels.
int ModifyJobInboundTransaction::permission(cmStep* step) {
  if (user_is_administrator()) return 2;
  return check_permission(user_name, step) == 1 ? 1 : 0;
}

// Handles one change to one step: only the first type, value and step name of the record are used.
// Success is answered with send_reply(0) while the locks are held; a failed change is answered
// through refuse() once they are released. A request that cannot be accepted or has an unknown
// type returns before either of them.
void ModifyJobInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, 0, "Got Modify command\n");
  ContextRef<QmModifyParms> record(new QmModifyParms(0), kDoCommand);
  if (!accept_request(record.get())) {
    dprintfx(D_ALWAYS, 0, "Error found processing Modify command\n");
    return;
  }
  // An empty type list becomes -1, and the unsigned comparison below refuses that together with
  // numbers above kLastType.
  const int type = record->types.size() > 0 ? record->types[0] : -1;
  if (static_cast<unsigned int>(type) > static_cast<unsigned int>(kLastType)) {
    dprintfx(D_ALWAYS, 0, "Unknown modify command type\n");
    return;
  }
  // modify_type stays the requested type and steers the checks. type_word starts equal to it, but
  // change_wall_clock may add bits for the schedd.
  modify_type = type;
  type_word = type;
  step_list = record->step_list;
  const string id = step_list.size() > 0 ? step_list[0] : string();
  // user_name is the authenticated requester the library accepted, whatever else the record says.
  dprintfx(D_ALWAYS, 0, "User %s requested to modify step %s\n", user_name.chars(), id.chars());

  // A step that is found comes with a reference, which is given back below after the lock guards
  // have gone, since the step lock belongs to the step.
  cmStep* step = find_step_for(id, kDoCommand);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, 0, "Step %s does not exist\n", id.chars());
    refuse(MODIFY_NO_STEP, id);
    return;
  }
  Element* value = record->values.size() > 0 ? record->values[0] : nullptr;
  dprintfx(D_FULLDEBUG, 0, "User %s requested to modify %s of step %s\n", user_name.chars(), keyword(type),
           id.chars());

  int code = MODIFY_OK;
  {
    // The queues are taken before the step's lock; code that needs both should keep this order.
    // The changes called from modify_step rely on both being held.
    UpdateQueuesGuard queues(kQueuesFor);
    StepLockGuard lock(step, StepLockGuard::WRITE, kDoCommand);
    code = modify_step(step, value);
    if (code == MODIFY_OK) {
      send_reply(0);
      // The queues are free again before the order is built and queued, while the step's lock
      // still covers the reading of schedd_machine.
      queues.release();
      if (forward && step->schedd_machine != nullptr) {
        // The order is built from the received record, so the type with its added bits has to be
        // written back first.
        record->types[0] = type_word;
        auto* order = new ModifyJobOutboundTransaction(record.get());
        order->setRouteVersion(3);
        order->setRouteType(2);
        step->schedd_machine->queueStreamSchedd(order);
      }
    }
  }
  step->rel_ref(kDoCommand);
  // refused_name is a member filled in by modify_step, so the answer needs neither the step nor
  // its lock any more.
  if (code != MODIFY_OK) refuse(code, refused_name);

  // The class, priority and execution factor changes set this request while the locks are held;
  // the thread is tapped only after they are released.
  if (cm::thecm->negotiation_requested.load() != 0) {
    dprintfx(D_ALWAYS, 0, "Tapping the negotiator thread.\n");
    cm::thecm->tapNegotiatorThread();
  }
}

// The first failing check decides the answer: permission, terminating state, the state the type
// needs, then the step's mode. No change method runs before all of them have passed, so a refusal
// up to there leaves the step untouched.
int ModifyJobInboundTransaction::modify_step(cmStep* step, Element* value) {
  const char* id = step->id().chars();
  // The name sent with a refusal is the step's id unless change_class replaces it with a group or
  // owner.
  refused_name = step->id();
  forward = true;
  const int allowed = permission(step);
  const bool needs_administrator = administrator_type(modify_type);
  // With level 1 a JOB_CLASS change passes and a SYSPRIO change is refused; with level 2 both
  // pass.
  if (needs_administrator ? allowed != 2 : allowed == 0) {
    dprintfx(D_ALWAYS, 0, "User %s cannot change %s of step %s\n", requester_text(false).chars(), keyword(modify_type),
             id);
    if (needs_administrator) {
      dprintfx(D_FULLDEBUG, 0, "User %s is not a QM administrator.\n", user_name.chars());
      return MODIFY_NOT_ADMINISTRATOR;
    }
    dprintfx(D_FULLDEBUG, 0, "User %s is not the step owner.\n", user_name.chars());
    return MODIFY_NOT_OWNER;
  }
  dprintfx(D_FULLDEBUG, 0, "%s: Passed permission check.\n", kDoCommand);
  if (terminating(step->state)) {
    dprintfx(D_FULLDEBUG, 0, "Step %s is in a terminating state.\n", id);
    return MODIFY_TERMINATING;
  }
  switch (modify_type) {
    case WCLIMIT_ADD_MIN:
      if (!running_like_for_limits(step->state)) {
        dprintfx(D_FULLDEBUG, 0, "Step %s is not in a running-like state.\n", id);
        return MODIFY_NOT_RUNNING;
      }
      break;
    // No further state is asked for here; change_execution_factor applies its own state rules,
    // which depend on the old and the new factor.
    case EXECUTION_FACTOR:
    case PREEMPTABLE:
    case SYSPRIO:
      break;
    // The consumables, the class, the account and the torus attributes may be changed only while
    // the step is idle-like.
    default:
      if (!step->isIdleLike()) {
        dprintfx(D_FULLDEBUG, 0, "Step %s is not in an idle-like state.\n", id);
        return MODIFY_NOT_IDLE;
      }
  }
  if (torus_type(modify_type) && step->mode != Step::ORBIS) {
    dprintfx(D_ALWAYS, 0, "Orbis job attributes can not be modified for non orbis step %s\n", id);
    return MODIFY_NOT_TORUS;
  }
  dprintfx(D_FULLDEBUG, 0, "%s: Passed step state check.\n", kDoCommand);

  switch (modify_type) {
    case EXECUTION_FACTOR:
      return change_execution_factor(step, value);
    case CONSUMABLE_CPUS:
    case CONSUMABLE_MEMORY:
      return change_consumable(step, value);
    case WCLIMIT_ADD_MIN:
      return change_wall_clock(step, value);
    case JOB_CLASS:
      return change_class(step, value);
    case ACCOUNT_NO: {
      string account = string_value(value);
      dprintfx(D_FULLDEBUG, 0, "Modify ACCOUNT_NO to be %s\n", account.chars());
      step->stepVars()->account = account;
      return MODIFY_OK;
    }
    case PREEMPTABLE:
      return change_preemptable(step, value);
    case SYSPRIO:
      return change_sysprio(step, value);
    // Only the OB_ types get here, because do_command has already limited the type to the known
    // range.
    default:
      return change_torus(step, value);
  }
}

// The two kinds differ in reading and in lower bound: CPUs are read as an int and may be 0, while
// memory is read as 64 bits and must be at least 1.
int ModifyJobInboundTransaction::change_consumable(cmStep* step, Element* value) {
  const bool cpus = modify_type == CONSUMABLE_CPUS;
  const long long amount = cpus ? static_cast<long long>(int_value(value)) : int64_value(value);
  const char* name = cpus ? "ConsumableCpus" : "ConsumableMemory";
  dprintfx(D_FULLDEBUG, 0, cpus ? "Modify ConsumableCpus to be %lld\n" : "Modify ConsumableMemory to be %lld\n", amount);
  // A negative CPU count or a memory size below 1 would corrupt the resource books.
  if (amount < (cpus ? 0 : 1)) {
    dprintfx(D_ALWAYS, 0, "%s: %lld is not a valid value for %s.  Step %s will not be changed.\n", kDoCommand, amount,
             keyword(modify_type), step->id().chars());
    return MODIFY_INVALID_VALUE;
  }
  step->setTaskResourceReq(name, amount);
  step->recreate_step_vector = 1;
  return MODIFY_OK;
}

// The value 1 makes the step preemptable and 0 takes that away. Other values, and 0 on a step that
// is not preemptable, change nothing and are answered as success.
int ModifyJobInboundTransaction::change_preemptable(cmStep* step, Element* value) {
  const int wanted = int_value(value);
  const char* id = step->id().chars();
  if (wanted == 1) {
    if (step->mode == Step::ORBIS) {
      dprintfx(D_ALWAYS, 0, "Step %s can not be made preemptable because it's job type is orbis.\n", id);
      return MODIFY_NOT_TORUS;
    }
    step->preemptable = 1;
  } else if (wanted == 0 && step->preemptable == 1) {
    // Asked with 0 added seconds, so the step is tested with its present limits; change_wall_clock
    // passes the extension instead.
    if (step->overlapWithReservation(0)) {
      dprintfx(D_ALWAYS, 0,
               "Step %s can not be made non preemptable because overlaps with an existing reservation\n", id);
      return MODIFY_NONPREEMPTABLE_OVERLAP;
    }
    step->preemptable = 0;
  }
  return MODIFY_OK;
}

// Each case checks its value before it writes to the step variables, so a refused value leaves the
// old request in place.
int ModifyJobInboundTransaction::change_torus(cmStep* step, Element* value) {
  StepVars* vars = step->stepVars();
  const char* id = step->id().chars();
  switch (modify_type) {
    case OB_SIZE: {
      const int size = int_value(value);
      if (size < 1) {
        dprintfx(D_ALWAYS, 0,
                 "%s: %d is not a valid value for OB_SIZE.  OB_SIZE value must be be greater than zero.  Step %s "
                 "OB_SIZE will not be changed. \n",
                 kDoCommand, size, id);
        return MODIFY_BAD_SIZE;
      }
      dprintfx(D_FULLDEBUG, 0, "Modify OB_SIZE to be %d\n", size);
      vars->request_ob_size(size);
      return MODIFY_OK;
    }
    case OB_SHAPE: {
      const string text = string_value(value);
      dprintfx(D_FULLDEBUG, 0, "Modify OB_SHAPE to be %s\n", text.chars());
      SimpleVector<int> dims(0, 5);
      // All three sizes must be there before dims[0] to dims[2] are read. The loop then stops at
      // the first size below 1: 4x0x2 is refused at its second number.
      bool valid = parseDimension(text.chars(), dims) == 3;
      for (int i = 0; valid && i < dims.size(); ++i) valid = dims[i] >= 1;
      if (!valid) {
        dprintfx(D_ALWAYS, 0,
                 "%s: %s is not valid for OB_SHAPE.  SHAPE must be specified as XxYxZ where X, Y and Z are integers "
                 "greater than zero.  Step will not be changed. \n",
                 kDoCommand, text.chars());
        return MODIFY_BAD_SHAPE;
      }
      const int shape[3] = {dims[0], dims[1], dims[2]};
      vars->request_ob_shape(shape);
      return MODIFY_OK;
    }
    case OB_CONNECTION: {
      const int connection = int_value(value);
      if (connection != StepVars::OB_MESH && connection != StepVars::OB_TORUS && connection != StepVars::OB_PREFER_TORUS) {
        dprintfx(D_ALWAYS, 0,
                 "%s: %d is not a valid value for OB_CONNECTION.  Valid values are %d (TORUS), %d (MESH) and %d "
                 "(PREFER_TORUS).  Step %s OB_CONNECTION will not be changed. \n",
                 kDoCommand, connection, StepVars::OB_TORUS, StepVars::OB_MESH, StepVars::OB_PREFER_TORUS, id);
        return MODIFY_BAD_CONNECTION;
      }
      dprintfx(D_FULLDEBUG, 0, "Modify OB_CONNECTION to be %d\n", connection);
      vars->ob_connection = connection;
      return MODIFY_OK;
    }
    case OB_PARTITION: {
      const string partition = string_value(value);
      if (partition.length() == 0) {
        dprintfx(D_ALWAYS, 0,
                 "%s: Requested Orbis partition name cannot be set to an empty string.  Step %s OB_PARTITION will "
                 "not be changed. \n",
                 kDoCommand, id);
        return MODIFY_EMPTY_PARTITION;
      }
      dprintfx(D_FULLDEBUG, 0, "Modify OB_PARTITION to be %s\n", partition.chars());
      vars->request_ob_partition(partition);
      return MODIFY_OK;
    }
    default: {
      const int rotate = int_value(value);
      dprintfx(D_FULLDEBUG, 0, "Modify OB_ROTATE to be %s\n", rotate == 0 ? "False" : "True");
      // Stored as exactly 0 or 1, so a request value of 5 becomes 1.
      vars->ob_rotate = rotate == 0 ? 0 : 1;
      return MODIFY_OK;
    }
  }
}

// Code and name are appended together, so entries at the same position in the two vectors belong
// together.
void ModifyJobInboundTransaction::refuse(int code, const string& name) {
  ack_vector.insert(code);
  stepid_vector.insert(name);
  send_ack_vector();
}

// The answer to a refused change is a record with the single word -1, then a second record with
// the vector of codes followed by the vector of names. The order is fixed by what the receiver
// reads, and the first failed send ends the answer.
void ModifyJobInboundTransaction::send_ack_vector() {
  stream->encode();
  int head = -1;
  status = stream->route(head) ? stream->endofrecord(1) : 0;
  if (!status) {
    dprintfx(D_ALWAYS, 0, "ModifyJob: Cannot send ack(-1) to qmmodify command.\n");
    return;
  }
  Element* codes = Element::allocate_array(29, ack_vector);
  status = stream->route(codes);
  // The array element is only a wrapper for sending and is given back before the status is tested,
  // so the early return does not leak it.
  codes->deallocate();
  if (!status) {
    dprintfx(D_ALWAYS, 0, "ModifyJob: Cannot send vector of acks to qmmodify command.\n");
    return;
  }
  Element* ids = Element::allocate_array(55, stepid_vector);
  status = stream->route(ids);
  ids->deallocate();
  if (!status) {
    dprintfx(D_ALWAYS, 0, "ModifyJob: Cannot send vector of stepids to qmmodify command.\n");
    return;
  }
  if (!stream->endofrecord(1)) dprintfx(D_ALWAYS, 0, "ModifyJob: Cannot send end of record\n");
}

// Lets a step through if the requester has at least owner permission and the step is not completed
// or removed.
int ModifyJobInboundTransaction::check_step(cmStep* step) {
  step_found = 1;
  if (permission(step) == 0) {
    dprintfx(D_ALWAYS, 0, "User %s cannot change execution factor of step %s\n", requester_text(false).chars(),
             step->id().chars());
    return 0;
  }
  return completed_or_removed(step) ? 0 : 1;
}

// Empty because do_command changes its one step itself through modify_step and does not go through
// a step list.
void ModifyJobInboundTransaction::process_step(cmStep*) {}
