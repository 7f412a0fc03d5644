// The enumerations of the torus machine as the library holds them: the states of its partitions
// and of the jobs its control system runs (as a step placed on the torus carries them,
// Step::ob_partition_state, Step::ob_job_state), of its base partitions, node cards, switches and
// wires, its quarters, switch dimensions, ports, connection types and node modes; each with its
// display name (enum_to_string: the name as written, "NAV" for a value outside the table), and
// the converters from and to the control system's values (qm/ObBridge.h), which are the identity
// over the values of the enumeration and its NAV for any other.
//
// Plain values and constant tables; any thread may use them.
#ifndef QM_OBSTATES_H
#define QM_OBSTATES_H

// A partition's state: 0 is free (not booted), 2 booted and ready, the only state in which a
// partition can take another job.
enum ob_partition_state_t : int {
  OB_PARTITION_FREE = 0,
  OB_PARTITION_CONFIGURING = 1,
  OB_PARTITION_READY = 2,
  OB_PARTITION_BUSY = 3,
  OB_PARTITION_DEALLOCATING = 4,
  OB_PARTITION_ERROR = 5,
  OB_PARTITION_NAV = 6,
};

// The state of a step's job in the torus control system.
enum ob_job_state_t : int {
  OB_JOB_IDLE = 0,
  OB_JOB_STARTING = 1,
  OB_JOB_RUNNING = 2,
  OB_JOB_TERMINATED = 3,
  OB_JOB_KILLED = 4,
  OB_JOB_ERROR = 5,
  OB_JOB_DYING = 6,
  OB_JOB_DEBUG = 7,
  OB_JOB_LOAD = 8,
  OB_JOB_LOADED = 9,
  OB_JOB_BEING_LOADED = 10,
  OB_JOB_NAV = 11,
};

// A base partition's, node card's, switch's or wire's state: 0 is up.
enum ob_bp_state_t : int { OB_BP_UP = 0, OB_BP_DOWN = 1, OB_BP_MISSING = 2, OB_BP_ERROR = 3, OB_BP_NAV = 4 };
enum ob_node_card_state_t : int {
  OB_NODE_CARD_UP = 0,
  OB_NODE_CARD_DOWN = 1,
  OB_NODE_CARD_MISSING = 2,
  OB_NODE_CARD_ERROR = 3,
  OB_NODE_CARD_NAV = 4,
};
enum ob_switch_state_t : int {
  OB_SWITCH_UP = 0,
  OB_SWITCH_DOWN = 1,
  OB_SWITCH_MISSING = 2,
  OB_SWITCH_ERROR = 3,
  OB_SWITCH_NAV = 4,
};
enum ob_wire_state_t : int { OB_WIRE_UP = 0, OB_WIRE_DOWN = 1, OB_WIRE_MISSING = 2, OB_WIRE_ERROR = 3, OB_WIRE_NAV = 4 };

// The quarter of a base partition a node card is in; NAV: in none.
enum ob_quarter_t : int { OB_Q1 = 0, OB_Q2 = 1, OB_Q3 = 2, OB_Q4 = 3, OB_QUARTER_NAV = 4 };

// A switch's dimension; NAV: no dimension.
enum ob_switch_dimension_t : int { OB_DIM_X = 0, OB_DIM_Y = 1, OB_DIM_Z = 2, OB_DIM_NAV = 3 };

// A port of a switch or base partition, at an end of a wire or in a switch setting.
enum ob_port_t : int {
  OB_PORT_BP_IN = 0,
  OB_PORT_BP_OUT = 1,
  OB_PORT_PLUS_OUT = 2,
  OB_PORT_PLUS_IN = 3,
  OB_PORT_SPLIT_OUT = 4,
  OB_PORT_SPLIT_IN = 5,
  OB_PORT_NAV = 6,
};

// How a partition's base partitions are joined (a step may ask for PREFER_TORUS).
enum ob_connection_t : int { OB_MESH = 0, OB_TORUS = 1, OB_PREFER_TORUS = 3, OB_CONNECTION_NAV = 4 };

// A partition's node mode.
enum ob_node_mode_t : int { OB_MODE0 = 0, OB_MODE1 = 1, OB_NODE_MODE_NAV = 2 };

namespace ob_states_detail {

template <int N>
const char* name_of(const char* const (&names)[N], int value) {
  return value >= 0 && value < N && names[value] != nullptr ? names[value] : "NAV";
}

constexpr const char* kComponentStates[] = {"UP", "DOWN", "MISSING", "ERROR", "NAV"};

}  // namespace ob_states_detail

inline const char* enum_to_string(ob_partition_state_t state) {
  static const char* const kNames[] = {"FREE", "CONFIGURING", "READY", "BUSY", "DEALLOCATING", "ERROR", "NAV"};
  return ob_states_detail::name_of(kNames, state);
}

inline const char* enum_to_string(ob_job_state_t state) {
  static const char* const kNames[] = {"IDLE",  "STARTING", "RUNNING", "TERMINATED", "KILLED",       "ERROR",
                                       "DYING", "DEBUG",    "LOAD",    "LOADED",     "BEING_LOADED", "NAV"};
  return ob_states_detail::name_of(kNames, state);
}

inline const char* enum_to_string(ob_bp_state_t state) {
  return ob_states_detail::name_of(ob_states_detail::kComponentStates, state);
}
inline const char* enum_to_string(ob_node_card_state_t state) {
  return ob_states_detail::name_of(ob_states_detail::kComponentStates, state);
}
inline const char* enum_to_string(ob_switch_state_t state) {
  return ob_states_detail::name_of(ob_states_detail::kComponentStates, state);
}
inline const char* enum_to_string(ob_wire_state_t state) {
  return ob_states_detail::name_of(ob_states_detail::kComponentStates, state);
}
inline const char* enum_to_string(ob_quarter_t quarter) {
  static const char* const kNames[] = {"Q1", "Q2", "Q3", "Q4", "NAV"};
  return ob_states_detail::name_of(kNames, quarter);
}
inline const char* enum_to_string(ob_switch_dimension_t dimension) {
  static const char* const kNames[] = {"X", "Y", "Z", "NAV"};
  return ob_states_detail::name_of(kNames, dimension);
}
inline const char* enum_to_string(ob_port_t port) {
  static const char* const kNames[] = {"BP_IN", "BP_OUT", "PLUS_OUT", "PLUS_IN", "SPLIT_OUT", "SPLIT_IN", "NAV"};
  return ob_states_detail::name_of(kNames, port);
}
inline const char* enum_to_string(ob_connection_t connection) {
  static const char* const kNames[] = {"MESH", "TORUS", nullptr, "PREFER_TORUS", "NAV"};
  return ob_states_detail::name_of(kNames, connection);
}
inline const char* enum_to_string(ob_node_mode_t mode) {
  static const char* const kNames[] = {"MODE0", "MODE1", "NAV"};
  return ob_states_detail::name_of(kNames, mode);
}

// --- Converters from and to the control system's values ----------------------------------------

namespace ob_states_detail {

// The value when it is one of the enumeration's below nav (holes excepted), else nav.
template <class Enum>
Enum within(int value, Enum nav, int hole = -1) {
  return value >= 0 && value < static_cast<int>(nav) && value != hole ? static_cast<Enum>(value) : nav;
}

}  // namespace ob_states_detail

inline ob_partition_state_t rm_to_ObPartitionState_t(int value) {
  return ob_states_detail::within(value, OB_PARTITION_NAV);
}
inline ob_job_state_t rm_to_ObJobState_t(int value) { return ob_states_detail::within(value, OB_JOB_NAV); }
inline ob_connection_t rm_to_ObConnection_t(int value) {
  return ob_states_detail::within(value, OB_CONNECTION_NAV, 2);
}
inline ob_port_t rm_to_ObPort_t(int value) { return ob_states_detail::within(value, OB_PORT_NAV); }
inline ob_node_mode_t rm_to_ObNodeMode_t(int value) { return ob_states_detail::within(value, OB_NODE_MODE_NAV); }
inline ob_bp_state_t rm_to_ObBPState_t(int value) { return ob_states_detail::within(value, OB_BP_NAV); }
inline ob_node_card_state_t rm_to_ObNodeCardState_t(int value) {
  return ob_states_detail::within(value, OB_NODE_CARD_NAV);
}
inline ob_switch_state_t rm_to_ObSwitchState_t(int value) { return ob_states_detail::within(value, OB_SWITCH_NAV); }
inline ob_wire_state_t rm_to_ObWireState_t(int value) { return ob_states_detail::within(value, OB_WIRE_NAV); }
inline ob_quarter_t rm_to_ObQuarter_t(int value) { return ob_states_detail::within(value, OB_QUARTER_NAV); }
inline ob_switch_dimension_t rm_to_ObSwitchDimension_t(int value) {
  return ob_states_detail::within(value, OB_DIM_NAV);
}

// The control system's value of a connection type or a port (the enumeration's NAV for any
// value outside it).
inline int ObConnection_t_to_rm(ob_connection_t connection) { return rm_to_ObConnection_t(connection); }
inline int ObPort_t_to_rm(ob_port_t port) { return rm_to_ObPort_t(port); }

#endif
