/* The torus machine's control-system interface: the handle types, field codes, records and
 * operations through which the common library reaches the control system. A C header, shared by
 * the library's loader (qm/ObManager.h) and the simulator's shared object (libqmobsim.so), which
 * exports every operation below with C linkage.
 *
 * Every operation answers an int: 0 done, else one of rm_return_code_t. Handles are opaque; a
 * handle handed out by a fetching call (rm_get_OBX, rm_get_partitions, rm_get_partition,
 * rm_get_nodecards, rm_get_jobs, rm_get_job) is a snapshot whose children (the handles its
 * first/next fields answer) live until the snapshot is freed. A text that rm_get_data hands out
 * is the caller's, to be freed with free(); never null (an absent text is empty). The part_id of
 * an rm_connection_t stays the handle's.
 *
 * The operations are thread-safe.
 */
#ifndef QM_OBBRIDGE_H
#define QM_OBBRIDGE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rm_OBX rm_OBX_t;                     /* a machine snapshot */
typedef struct rm_BP rm_BP_t;                       /* a base partition */
typedef struct rm_nodecard rm_nodecard_t;           /* a node card */
typedef struct rm_nodecard_list rm_nodecard_list_t; /* the node cards of a base partition */
typedef struct rm_switch rm_switch_t;               /* a switch */
typedef struct rm_wire rm_wire_t;                   /* a wire */
typedef struct rm_port rm_port_t;                   /* one end of a wire */
typedef struct rm_partition rm_partition_t;         /* a partition, or a new definition */
typedef struct rm_partition_list rm_partition_list_t;
typedef struct rm_job rm_job_t;                     /* a control-system job */
typedef struct rm_job_list rm_job_list_t;

/* The codes every operation answers. */
typedef enum rm_return_code {
  RM_DONE = 0,
  RM_NOT_FOUND = 1,
  RM_INVALID_ARGUMENT = 2,
  RM_NO_STATE = 3,
  RM_INCOMPATIBLE_STATE = 4,
  RM_CONFLICT = 5
} rm_return_code_t;

/* The fields of rm_get_data and rm_set_data, by handle. The value types (get / set) are in the
 * comments; "first/next" fields answer the first or the next child handle, and 1 past the end. */
typedef enum rm_specification {
  /* machine */
  RM_MACHINE_BP_SIZE = 0,      /* rm_location_t: c-nodes per base partition */
  RM_MACHINE_SIZE = 1,         /* rm_location_t: base partitions per dimension */
  RM_MACHINE_BP_COUNT = 2,     /* int */
  RM_MACHINE_FIRST_BP = 3,     /* rm_BP_t* */
  RM_MACHINE_NEXT_BP = 4,
  RM_MACHINE_SWITCH_COUNT = 5, /* int */
  RM_MACHINE_FIRST_SWITCH = 6, /* rm_switch_t* */
  RM_MACHINE_NEXT_SWITCH = 7,
  RM_MACHINE_WIRE_COUNT = 8, /* int */
  RM_MACHINE_FIRST_WIRE = 9, /* rm_wire_t* */
  RM_MACHINE_NEXT_WIRE = 10,
  /* base partition */
  RM_BP_ID = 11,         /* char* / char* */
  RM_BP_STATE = 12,      /* int */
  RM_BP_LOCATION = 13,   /* rm_location_t */
  RM_BP_PART_ID = 14,    /* char*: its current partition, empty when none */
  RM_BP_PART_STATE = 15, /* int */
  RM_BP_SDB = 16,        /* char: one byte, 0 or 1 */
  RM_BP_SDF = 17,        /* char */
  /* node card */
  RM_NODECARD_ID = 18,         /* char* / char* */
  RM_NODECARD_QUARTER = 19,    /* int: 0 to 3, 4 none */
  RM_NODECARD_STATE = 20,      /* int */
  RM_NODECARD_IO_NODES = 21,   /* int */
  RM_NODECARD_PART_ID = 22,    /* char* */
  RM_NODECARD_PART_STATE = 23, /* int */
  /* switch */
  RM_SWITCH_ID = 24,                /* char* / char* */
  RM_SWITCH_BP_ID = 25,             /* char* */
  RM_SWITCH_STATE = 26,             /* int */
  RM_SWITCH_DIMENSION = 27,         /* int: 0 X, 1 Y, 2 Z */
  RM_SWITCH_FIRST_CONNECTION = 28,  /* rm_connection_t / rm_setting_t* */
  RM_SWITCH_NEXT_CONNECTION = 29,
  RM_SWITCH_CONNECTION_COUNT = 30,  /* int / int* */
  /* wire */
  RM_WIRE_ID = 31,         /* char* */
  RM_WIRE_STATE = 32,      /* int */
  RM_WIRE_FROM_PORT = 33,  /* rm_port_t* */
  RM_WIRE_TO_PORT = 34,    /* rm_port_t* */
  RM_WIRE_PART_ID = 35,    /* char* */
  RM_WIRE_PART_STATE = 36, /* int */
  /* port */
  RM_PORT_COMPONENT_ID = 37, /* char* */
  RM_PORT_ID = 38,           /* int: 0 to 5 */
  /* partition */
  RM_PARTITION_ID = 39,              /* char* */
  RM_PARTITION_STATE = 40,           /* int */
  RM_PARTITION_CONNECTION = 41,      /* int / int* */
  RM_PARTITION_OWNER = 42,           /* char* / char* */
  RM_PARTITION_BP_COUNT = 43,        /* int / int* */
  RM_PARTITION_FIRST_BP = 44,        /* rm_BP_t* / rm_BP_t* */
  RM_PARTITION_NEXT_BP = 45,
  RM_PARTITION_SWITCH_COUNT = 46,    /* int / int* */
  RM_PARTITION_FIRST_SWITCH = 47,    /* rm_switch_t* / rm_switch_t* */
  RM_PARTITION_NEXT_SWITCH = 48,
  RM_PARTITION_IMAGE_1 = 49,         /* char* / char*: the four boot images */
  RM_PARTITION_IMAGE_2 = 50,
  RM_PARTITION_IMAGE_3 = 51,
  RM_PARTITION_IMAGE_4 = 52,
  RM_PARTITION_MODE = 54,            /* int / int* */
  RM_PARTITION_DESCRIPTION = 55,     /* char* / char* */
  RM_PARTITION_SMALL = 56,           /* char / char* */
  RM_PARTITION_NODECARD_COUNT = 57,  /* int / int* */
  RM_PARTITION_FIRST_NODECARD = 58,  /* rm_nodecard_t* / rm_nodecard_t* */
  RM_PARTITION_NEXT_NODECARD = 59,
  RM_PARTITION_USER_COUNT = 61,      /* int */
  RM_PARTITION_FIRST_USER = 62,      /* char* */
  RM_PARTITION_NEXT_USER = 63,
  /* job */
  RM_JOB_STATE = 64,        /* int */
  RM_JOB_NAME = 66,         /* char* */
  RM_JOB_PARTITION_ID = 67, /* char* */
  RM_JOB_NUMBER = 69,       /* int */
  /* partition list */
  RM_PARTITION_LIST_COUNT = 80, /* int */
  RM_PARTITION_LIST_FIRST = 81, /* rm_partition_t* */
  RM_PARTITION_LIST_NEXT = 82,
  /* job list */
  RM_JOB_LIST_COUNT = 83, /* int */
  RM_JOB_LIST_FIRST = 84, /* rm_job_t* */
  RM_JOB_LIST_NEXT = 85,
  /* node-card list */
  RM_NODECARD_LIST_COUNT = 86, /* int */
  RM_NODECARD_LIST_FIRST = 87, /* rm_nodecard_t* */
  RM_NODECARD_LIST_NEXT = 88
} rm_specification_t;

typedef struct rm_location {
  int x, y, z;
} rm_location_t;

/* A switch setting as read (fields 28 and 29): the ports it leaves and enters the switch by, and
 * the partition it belongs to (the text stays the handle's) with that partition's state. */
typedef struct rm_connection {
  int out_port;
  int in_port;
  const char* part_id;
  int part_state;
} rm_connection_t;

/* A switch setting as written into a new definition (fields 28 and 29). */
typedef struct rm_setting {
  int to_port;
  int from_port;
} rm_setting_t;

typedef int (*rm_get_OBX_fn)(rm_OBX_t** machine);
typedef int (*rm_free_OBX_fn)(rm_OBX_t* machine);
typedef int (*rm_get_data_fn)(void* handle, rm_specification_t field, void* value);
typedef int (*rm_set_data_fn)(void* handle, rm_specification_t field, void* value);
/* Partitions whose state bit is set in the mask (bit i: state i; 0x3e states 1 to 5, 0xff all). */
typedef int (*rm_get_partitions_fn)(int state_mask, rm_partition_list_t** list);
typedef int (*rm_free_partition_list_fn)(rm_partition_list_t* list);
typedef int (*rm_get_partition_fn)(const char* id, rm_partition_t** partition);
typedef int (*rm_free_partition_fn)(rm_partition_t* partition);
typedef int (*rm_get_nodecards_fn)(const char* bp_id, rm_nodecard_list_t** list);
typedef int (*rm_free_nodecard_list_fn)(rm_nodecard_list_t* list);
/* Jobs whose state bit is set in the mask (0xfff all). */
typedef int (*rm_get_jobs_fn)(int state_mask, rm_job_list_t** list);
typedef int (*rm_free_job_list_fn)(rm_job_list_t* list);
typedef int (*rm_get_job_fn)(int number, rm_job_t** job);
typedef int (*rm_free_job_fn)(rm_job_t* job);
typedef int (*rm_new_partition_fn)(rm_partition_t** partition);
typedef int (*rm_new_BP_fn)(rm_BP_t** bp);
typedef int (*rm_new_nodecard_fn)(rm_nodecard_t** nodecard);
typedef int (*rm_new_switch_fn)(rm_switch_t** a_switch);
typedef int (*rm_free_BP_fn)(rm_BP_t* bp);
typedef int (*rm_free_nodecard_fn)(rm_nodecard_t* nodecard);
typedef int (*rm_free_switch_fn)(rm_switch_t* a_switch);
/* Stores a new definition; its id is then field 39 of the handle. */
typedef int (*rm_add_partition_fn)(rm_partition_t* partition);
typedef int (*pm_create_partition_fn)(const char* id);
typedef int (*pm_destroy_partition_fn)(const char* id);
typedef int (*rm_remove_partition_fn)(const char* id);
typedef int (*rm_add_part_user_fn)(const char* id, const char* user);
typedef int (*rm_remove_part_user_fn)(const char* id, const char* user);
/* The control system's messages: level 3 a line per call, 0 failures only; a null stream none. */
typedef int (*setSayMessageParams_fn)(FILE* stream, int level);
/* Optional: the machine's id and its four boot images, as texts the caller frees. */
typedef int (*qmobsim_machine_info_fn)(char** id, char** images);

/* The 28 operations the loader fills, in this order: X(name) for each. */
#define RM_BRIDGE_OPERATIONS(X)                                                                   \
  X(rm_get_OBX) X(rm_free_OBX) X(rm_get_data) X(rm_set_data) X(rm_get_partitions)                \
  X(rm_free_partition_list) X(rm_get_partition) X(rm_free_partition) X(rm_get_nodecards)         \
  X(rm_free_nodecard_list) X(rm_get_jobs) X(rm_free_job_list) X(rm_get_job) X(rm_free_job)       \
  X(rm_new_partition) X(rm_new_BP) X(rm_new_nodecard) X(rm_new_switch) X(rm_free_BP)              \
  X(rm_free_nodecard) X(rm_free_switch) X(rm_add_partition) X(pm_create_partition)               \
  X(pm_destroy_partition) X(rm_remove_partition) X(rm_add_part_user) X(rm_remove_part_user)      \
  X(setSayMessageParams)

#ifdef __cplusplus
}
#endif

#endif
