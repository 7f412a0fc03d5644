// QM_Type: the type codes of routable values and the sub_types of shared objects.
//
// One number space serves three uses: the type code that starts every element on the wire (-1
// null, 13 array, 17 context, 18 credential, 25 int64, 26 double, 29 int32, 55 string), the
// sub_type by which a decoded context is made through the allocation hooks, and the stanza types
// of the configuration (0 adapter ... 9 user, 143 class user substanza). A decoded context
// answers type() 17 and its own sub_type(); code that tests what an element is compares
// sub_type().
//
// Each row: code, enumerator, the class name that type_to_string() gives (and type_name() shows),
// the keyword that enum_to_string() gives. New rows keep the codes of the rows that exist.
#ifndef QM_SUBTYPES_H
#define QM_SUBTYPES_H

#define QM_TYPE_TABLE(X)                                                \
  X(-1, QM_TYPE_NULL, "Null", "null")                                   \
  X(0, QM_TYPE_ADAPTER_STANZA, "AdapterStanza", "adapter")              \
  X(2, QM_TYPE_CLASS_STANZA, "ClassStanza", "class")                    \
  X(4, QM_TYPE_FEATURE_STANZA, "FeatureStanza", "feature")              \
  X(5, QM_TYPE_GROUP_STANZA, "GroupStanza", "group")                    \
  X(6, QM_TYPE_MACHINE, "Machine", "machine")                           \
  X(8, QM_TYPE_POOL_STANZA, "PoolStanza", "pool")                       \
  X(9, QM_TYPE_USER_STANZA, "UserStanza", "user")                       \
  X(13, QM_TYPE_ARRAY, "Array", "array")                                \
  X(17, QM_TYPE_CONTEXT, "Context", "context")                          \
  X(18, QM_TYPE_CREDENTIAL, "Credential", "credential")                 \
  X(25, QM_TYPE_INT64, "Int64", "int64")                                \
  X(26, QM_TYPE_FLOAT, "Float", "float")                                \
  X(29, QM_TYPE_INTEGER, "Integer", "integer")                          \
  X(30, QM_TYPE_JOB, "Job", "job")                                      \
  X(31, QM_TYPE_STEPLIST, "StepList", "steplist")                       \
  X(50, QM_TYPE_STEP, "Step", "step")                                   \
  X(51, QM_TYPE_NODE, "Node", "node")                                   \
  X(52, QM_TYPE_TASK, "Task", "task")                                   \
  X(53, QM_TYPE_TASKVARS, "TaskVars", "taskvars")                       \
  X(54, QM_TYPE_TASKINSTANCE, "TaskInstance", "taskinstance")           \
  X(55, QM_TYPE_STRING, "String", "string")                             \
  X(56, QM_TYPE_STEPVARS, "StepVars", "stepvars")                       \
  X(57, QM_TYPE_STATUS, "Status", "status")                             \
  X(58, QM_TYPE_NODEMACHINEUSAGE, "NodeMachineUsage", "nodemachineusage") \
  X(59, QM_TYPE_ADAPTERREQ, "AdapterReq", "adapterreq")                 \
  X(60, QM_TYPE_RESOURCEREQ, "QmResourceReq", "resourcereq")            \
  X(61, QM_TYPE_DISPATCHUSAGE, "DispatchUsage", "dispatchusage")        \
  X(62, QM_TYPE_RUNPOLICY, "QmRunpolicy", "runpolicy")                  \
  X(63, QM_TYPE_RUNCLASS, "QmRunclass", "runclass")                     \
  X(64, QM_TYPE_RESOURCE, "QmResource", "resource")                     \
  X(65, QM_TYPE_CLUSTER, "QmCluster", "cluster")                        \
  X(66, QM_TYPE_ADAPTER, "QmAdapter", "network_adapter")                \
  X(67, QM_TYPE_SWITCH_ADAPTER, "QmSwitchAdapter", "switch_adapter")    \
  X(70, QM_TYPE_LOCAL_SWITCH_ADAPTER, "QmLocalSwitchAdapter", "local_switch_adapter") \
  X(71, QM_TYPE_QUERYPARMS, "QueryParms", "queryparms")                 \
  X(72, QM_TYPE_STARTPARMS, "StartParms", "startparms")                 \
  X(73, QM_TYPE_PREEMPTPARMS, "QmPreemptParms", "preemptparms")         \
  X(74, QM_TYPE_CTLPARMS, "CtlParms", "ctlparms")                       \
  X(75, QM_TYPE_CANCELPARMS, "QmCancelParms", "cancelparms")            \
  X(76, QM_TYPE_MODIFYPARMS, "QmModifyParms", "modifyparms")            \
  X(77, QM_TYPE_RESERVATIONPARMS, "QmReservationParms", "reservationparms") \
  X(78, QM_TYPE_REMOVERESERVATIONPARMS, "QmRemoveReservationParms", "removereservationparms") \
  X(79, QM_TYPE_BINDPARMS, "QmBindParms", "bindparms")                  \
  X(80, QM_TYPE_HOLDPARMS, "QmHoldParms", "holdparms")                  \
  X(81, QM_TYPE_PRIOPARMS, "QmPrioParms", "prioparms")                  \
  X(82, QM_TYPE_STEP_TIMESLICE, "StepTimeSlice", "step_timeslice")      \
  X(84, QM_TYPE_CKPTUPDATEDATA, "CkptUpdateData", "ckptupdatedata")     \
  X(85, QM_TYPE_FAVORJOBPARMS, "QmFavorjobParms", "favorjobparms")      \
  X(86, QM_TYPE_FAVORUSERPARMS, "QmFavoruserParms", "favoruserparms")   \
  X(87, QM_TYPE_CMDPARMS, "CmdParms", "cmdparms")                       \
  X(88, QM_TYPE_MOVEJOBPARMS, "QmMoveJobParms", "movejobparms")         \
  X(89, QM_TYPE_RETURNCMDPARMS, "QmReturnCmdParms", "returncmdparms")   \
  X(93, QM_TYPE_ADAPTER_MANAGER, "QmAdapterManager", "adapter_manager") \
  X(94, QM_TYPE_MEMBER_SWITCH_ADAPTER, "QmMemberSwitchAdapter", "member_switch_adapter") \
  X(95, QM_TYPE_AGGREGATE_ADAPTER, "QmAggregateAdapter", "aggregate_adapter") \
  X(100, QM_TYPE_RESERVATION, "Reservation", "reservation")             \
  X(101, QM_TYPE_FAIRSHAREHASHTABLE, "FairShareHashtable", "fairsharehashtable") \
  X(103, QM_TYPE_GANGSCHEDULINGMATRIX, "GangSchedulingMatrix", "gangschedulingmatrix") \
  X(104, QM_TYPE_NODESCHEDULE, "NodeSchedule", "nodeschedule")          \
  X(105, QM_TYPE_GANGSCHEDULINGMATRIXCANCELLATION, "GangSchedulingMatrixCancellation", "gangschedulingmatrixcancellation") \
  X(106, QM_TYPE_OBPORTCONNECTION, "ObPortConnection", "obportconnection") \
  X(129, QM_TYPE_OBBP, "ObBP", "obbp")                                  \
  X(130, QM_TYPE_OBMACHINE, "ObMachine", "obmachine")                   \
  X(131, QM_TYPE_OBSWITCH, "ObSwitch", "obswitch")                      \
  X(133, QM_TYPE_OBWIRE, "ObWire", "obwire")                            \
  X(135, QM_TYPE_OBPARTITION, "ObPartition", "obpartition")             \
  X(136, QM_TYPE_OBNODECARD, "ObNodeCard", "obnodecard")                \
  X(140, QM_TYPE_FAIRSHAREDATA, "FairShareData", "fairsharedata")       \
  X(143, QM_TYPE_CLASS_USER_SUBSTANZA, "ClassUserSubstanza", "class_user") \
  X(145, QM_TYPE_MEMBER_SWITCH_ADAPTER_WINDOWS, "QmMemberSwitchAdapterWindows", "member_switch_adapter_windows") \
  X(147, QM_TYPE_LIMIT, "QmLimit", "limit")

enum QM_Type : int {
#define QM_TYPE_ENUMERATOR(code, name, class_name, keyword) name = code,
  QM_TYPE_TABLE(QM_TYPE_ENUMERATOR)
#undef QM_TYPE_ENUMERATOR
};

// The class name of a type code ("Context" for 17); "UnknownType" for a code without a row.
const char* type_to_string(int type);
// The keyword of a type code ("machine" for 6, "class" for 2); "unknown" for a code without a row.
const char* enum_to_string(QM_Type type);
// 1 when the code has a row.
int type_is_known(int type);

#endif
