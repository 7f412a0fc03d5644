// The job list: one step record per listed step, the job filter's query parameters, the local
// filters, the two-key sort and the fixed-column lines of the jobs window.
#ifndef QM_GUI_JOBLIST_H
#define QM_GUI_JOBLIST_H

#include <ctime>
#include <string>
#include <vector>

// One listed job step. Texts are owned by the record; the optional parts (allocated host) carry
// their own presence flag.
struct StepRecord {
  int kind = 0;  // 10 for a listed step
  int job_number = 0;
  int step_number = 0;
  std::string host;  // the submitting host part of the step id
  std::string owner;
  time_t queue_date = 0;
  time_t dispatch_time = 0;
  time_t start_time = 0;
  time_t completion_date = 0;
  time_t hold_until = 0;
  int state = 0;
  int completion_code = 0;
  int flags = 0;  // 0x10 user hold, 0x08 system hold, 0x04 favoured
  int priority = 0;
  int queue_priority = 0;
  long long image_size = 0;
  std::string job_name;
  std::string step_name;
  std::string group;
  std::string class_name;
  int ckpt_hard_limit = 0;
  int ckpt_soft_limit = 0;
  int checkpointing = 0;
  std::string account_number;
  std::string unix_group;
  int nw = -1;
  int host_count = 0;
  bool has_alloc_host = false;  // set for the states that have allocated machines
  std::string alloc_host;       // the first allocated machine's name (empty without one)
  std::string ckpt_file;
  std::string job_type;
  std::string reservation_id;
  int checkpointable = 0;
  std::string requested_cluster;
  std::string submitting_user;
  std::string scheduling_cluster;
  std::string submitting_cluster;
  std::string sending_cluster;
};

// One parsed step identifier of the step filter; a negative step number means every step.
struct QueryProc {
  int job_number = 0;
  int step_number = -1;
  std::string host;
};

// The query parameters of the filter in force.
struct QueryParameters {
  int flags = 0;  // 1 all jobs, 4 the listed steps, 8 the listed users, 64 the listed hosts
  std::vector<std::string> users;
  std::vector<std::string> hosts;
  std::vector<QueryProc> procs;
};
extern QueryParameters QuParms;
// One identifier per entry of QuParms.procs (host.job.step, or host.job).
extern std::vector<std::string> QuParms_procstring;
// The regular expression of the group filter.
extern std::string JobGroupCompareString;
// The filter in force (0 to 12), the one before the last change, and the selection texts of the
// filters.
extern int JobSelectionParameters, oldJobSelectionParameters;
extern std::string JobUserSelectionString, JobHostSelectionString, JobGroupSelectionString, JobSelectionString;

// The records of the last listing (owned by the list) and their formatted lines, same index.
extern std::vector<StepRecord*> cmd_ProcList;
extern std::vector<std::string> cmd_ProcStrings;
extern int cmd_Nprocs;

// A job line holds at most this many characters, a step name in the identifier at most
// kStepNameMax.
constexpr size_t kJobLineMax = 1023;
constexpr size_t kStepNameMax = 99;

// The state column's abbreviation of a step (by its state code, hold bits and checkpointing).
const char* job_state_text(const StepRecord& record);
// The formatted line of the record, or the header line for null.
std::string format_proc_gui(const StepRecord* record);
// Empties a record (every text and part).
void cmd_free_qproc(StepRecord& record);
// The step identifiers of the text with step names replaced by step numbers (dropped when no
// listed step has the name); one blank after every word, kept or dropped.
std::string convert_stepname(const char* text);
// Shows the filter in force in the message area.
void cmdShowQueryParms();
// Sorts the records by the kinds (-1 keeps the kind in force) and rebuilds the lines.
void cmdResortJobList(int primary, int secondary);

// The comparators of the job sort kinds (over pointers to record pointers).
int cmdJobNameCompare(const void* a, const void* b);
int cmdJobDateCompare(const void* a, const void* b);
int cmdJobUsageCompare(const void* a, const void* b);
int cmdJobClassCompare(const void* a, const void* b);
int cmdJobMachineCompare(const void* a, const void* b);
int cmdJobPriorityCompare(const void* a, const void* b);
int cmdJobStateCompare(const void* a, const void* b);
int cmdJobRunMachineCompare(const void* a, const void* b);
int cmdJobGroupCompare(const void* a, const void* b);
int cmdJobDispatchCompare(const void* a, const void* b);


// Sets QuParms from the text for the filter in force: 1 when set, 0 when the text gave nothing
// to query (the caller then does not list). The text may be null for filters 7, 8 and 9.
int cmdParseQueryParms(const char* text);
// 0 when the text matches the extended regular expression, non-zero when it does not or when the
// pattern does not compile (4076-086 shown with the error number, which is returned).
int regmatch(const char* text, const char* pattern);

// Fills the record from a job object and one of its steps: 0, or the failing qm_get_data result.
int cmd_get_proc_from_obj(void* job, void* step, StepRecord& record);
// The listing: queries the jobs, refills cmd_ProcList and cmd_Nprocs, filters locally, then
// sorts and formats (cmdResortJobList).
void cmdJobList();

#endif
