// The job command file: reading its directives, building a Job from them and verifying the Job
// against the configuration. One parser serves every caller (the submission call, the user proxy).
//
// A directive line is '#', optional blanks, '@', optional blanks, then "keyword = value" (or the
// bare keyword "queue", which closes a step). Keywords ignore case; the value runs to the end of
// the line and is trimmed; a final '\' continues the value on the next directive line. Every
// other line is script. The rules of the values and of the Job built are in docs/design.md
// ("Job command file").
//
// Bounds: a file of at most kJcfMaxFileBytes, a directive of at most kJcfMaxDirectiveBytes with
// its continuations, at most kJcfMaxSteps steps. Nothing a file says ever reaches a shell.
//
// Ownership: read_marbek_file's list belongs to the caller (free_marbek_list). qmparseM gives the
// caller a new Job with one reference (rel_ref when done). An error object reached through
// `error` is made by the parser when *error is null (the caller deletes it), else the parser adds
// its messages to it. The functions keep no state between calls and may run on any thread that
// holds no lock of the configuration; they read the configuration in force.
#ifndef QM_JOBCOMMANDFILE_H
#define QM_JOBCOMMANDFILE_H

#include <cstddef>

class Job;
class QmConfig;
class QmError;

// Forms of a job command file (type_of_input_file, read_marbek_file's form).
enum { JCF_FORM_UNREADABLE = -1, JCF_FORM_NATIVE = 1, JCF_FORM_NQS = 2 };

constexpr std::size_t kJcfMaxFileBytes = 1000000;
constexpr std::size_t kJcfMaxDirectiveBytes = 64 * 1024;
constexpr int kJcfMaxSteps = 10000;

// Keyword codes of keytab.
enum JcfKeyword : int {
  JCF_JOB_NAME = 1,
  JCF_CLUSTER_LIST,
  JCF_CLUSTER_INPUT_FILE,
  JCF_CLUSTER_OUTPUT_FILE,
  JCF_JOB_TYPE,
  JCF_EXECUTABLE,
  JCF_ARGUMENTS,
  JCF_INPUT,
  JCF_OUTPUT,
  JCF_ERROR,
  JCF_INITIALDIR,
  JCF_SHELL,
  JCF_ENVIRONMENT,
  JCF_ENV_COPY,
  JCF_CLASS,
  JCF_GROUP,
  JCF_ACCOUNT_NO,
  JCF_COMMENT,
  JCF_NOTIFY_USER,
  JCF_NOTIFICATION,
  JCF_HOLD,
  JCF_STARTDATE,
  JCF_USER_PRIORITY,
  JCF_STEP_NAME,
  JCF_DEPENDENCY,
  JCF_REQUIREMENTS,
  JCF_PREFERENCES,
  JCF_CPU_LIMIT,
  JCF_CORE_LIMIT,
  JCF_DATA_LIMIT,
  JCF_FILE_LIMIT,
  JCF_STACK_LIMIT,
  JCF_RSS_LIMIT,
  JCF_JOB_CPU_LIMIT,
  JCF_WALL_CLOCK_LIMIT,
  JCF_CKPT_TIME_LIMIT,
  JCF_IMAGE_SIZE,
  JCF_CHECKPOINT,
  JCF_RESTART,
  JCF_RESTART_FROM_CKPT,
  JCF_RESTART_ON_SAME_NODES,
  JCF_CKPT_FILE,
  JCF_CKPT_DIR,
  JCF_CKPT_EXECUTE_DIR,
  JCF_NODE_USAGE,
  JCF_RESOURCES,
  JCF_NODE,
  JCF_TASKS_PER_NODE,
  JCF_TOTAL_TASKS,
  JCF_BLOCKING,
  JCF_TASK_GEOMETRY,
  JCF_NETWORK_MPI,
  JCF_NETWORK_DEXI,
  JCF_NETWORK_MPI_DEXI,
  JCF_LARGE_PAGE,
  JCF_BULKXFER,
  JCF_RSET,
  JCF_MCM_AFFINITY_OPTIONS,
  JCF_OB_SIZE,
  JCF_OB_SHAPE,
  JCF_OB_ROTATE,
  JCF_OB_PARTITION,
  JCF_OB_CONNECTION,
  JCF_NUMBER,
  JCF_QUEUE,
  // Read by the job builder only; the job command file parser refuses them as unknown keywords.
  JCF_MIN_PROCESSORS,
  JCF_MAX_PROCESSORS,
  JCF_PARALLEL_PATH,
  JCF_PVM_PATH,
  JCF_TASK_PER_NODE,  // the builder reads it as tasks_per_node
  JCF_QUEUE_PRIORITY,
  JCF_PARTITION,
};

// Non-zero for a keyword code of the table that the job command file parser does not accept.
int jcf_builder_only_keyword(int code);

// One keyword of the table: its NQS name (null: none in this edition), its native name as a
// directive writes it (lower case), its code.
struct KeyTabEntry {
  const char* nqs_name;
  const char* native_name;
  int code;
};

extern const KeyTabEntry keytab[];
extern const int MARBEK_KEYTAB_SIZE;

// The entry of a native keyword (case ignored), or null.
const KeyTabEntry* find_marbek_keyword(const char* keyword);

// Non-zero for a comment line: '#' not followed (after blanks) by '@'. Directives and script lines
// answer 0.
int ckcommentln(const char* line);

// Non-zero when the name may name a consumable resource: letters, digits and '_', starting with a
// letter, at most 64 characters.
int IsAValidConsumableResourceName(const char* name);

// JCF_FORM_NQS for a file with an NQS directive ("#@$"), JCF_FORM_NATIVE for any other readable
// file, JCF_FORM_UNREADABLE when it cannot be read.
int type_of_input_file(const char* file);

// One directive of a file: keyword as written (case kept), value (null for "queue"), the line
// number of the directive's first line.
struct MarbekEntry {
  char* keyword;
  char* value;
  int line;
};

// The directives of a native file (form JCF_FORM_NATIVE; flags 0) in file order, ended by an entry
// whose keyword is null; null when the file cannot be read or parsed (above the bounds, a
// continuation without a next directive line, a directive without '=' other than "queue").
MarbekEntry* read_marbek_file(const char* file, int form, int flags);
void free_marbek_list(MarbekEntry* list);
// The directives of an NQS script: the keyword table has no NQS names in this edition, so none
// (null).
MarbekEntry* read_nqs_file(const char* file);

// Reads the file at path and builds a new Job into *job (number 0 and empty schedd host unless a
// job number above 0 and a schedd host are given; then both are set and "$(jobid)" and
// "$(stepid)" are expanded at once). reserved_a, reserved_b and reserved_c are kept for the
// callers' argument order and must be null; caller_version is the caller's interface word (210).
// configuration may be null (the configuration in force is used). flags must be 0.
// submit_directory is the directory relative names start from (null: the current directory);
// executable_name names the job command file as the submitter called it (null: path); remote is
// nonzero when the file was brought from the submitting machine (the user proxy), so the file's
// own path is not the job's executable there; the job then carries the mark
// (Job::remote_submission).
// Answers 0, or -1 with one message (severity 1) in *error naming the file, the line and the
// keyword; *job is then null.
int qmparseM(const char* path, Job** job, void* reserved_a, void* reserved_b, int caller_version, void* reserved_c,
             int job_number, const char* schedd_host, QmConfig* configuration, QmError** error, int flags,
             const char* submit_directory, const char* executable_name, int remote);

// Verifies a job qmparseM built against the configuration in force (class, group, limits, files,
// account validation). A job with the remote-submission mark keeps its paths unchecked: they are
// the submitting machine's. 0 when the job may be sent, else -1 with one message in *error.
int qmparseV(Job* job, QmConfig* configuration, QmError** error, int flags);

#endif
