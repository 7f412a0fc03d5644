// The job builder's step chain: one step record per job step, the setters that check a window's
// value and store it in the current step, the composition of the requirements and preferences
// expressions, the job command file writer and the submit path.
//
// Ownership: the chain owns its records (First_Proc is never freed; the others are released by
// fresh_procs and the step navigation). Every text of a record is its own value; an unset text is
// std::nullopt. Everything runs on the interface's event thread; nothing here has a lock.
#ifndef QM_GUI_BUILDER_H
#define QM_GUI_BUILDER_H

#include <X11/Intrinsic.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using BuilderText = std::optional<std::string>;

// The parts of the requirements and of the preferences, in composition order.
enum BuilderPart {
  PART_ARCH,
  PART_OPSYS,
  PART_DISK,
  PART_MEMORY,
  PART_LARGE_PAGE_MEMORY,
  PART_TOTAL_MEMORY,
  PART_MACHINE,
  PART_FEATURE,
  PART_POOL,
  PART_VERSION,
  PART_CONNECTIVITY,
  PART_ADAPTER,  // no control in the builder: stays unset
  PART_OTHER,    // the free-form text
  PART_COUNT
};

// One network statement (MPI or DEXI).
struct NetBlock {
  BuilderText protocol;      // "MPI" / "DEXI"; unset when the protocol is not selected
  BuilderText network_type;  // adapter name or network type
  BuilderText usage;         // "shared" or "not_shared"
  BuilderText mode;          // "IP" or "US"
  BuilderText level;         // "low", "average" or "high"
  BuilderText instances;     // a positive number or "max"
  BuilderText rcxtblocks;    // a positive number
};

// The account block: the first word is the account number; the second is not used.
struct AccountBlock {
  BuilderText number;
  BuilderText unused;
};

struct BuilderProc {
  int notification = 0;  // 0 always, 1 complete, 2 error, 3 never, 4 start
  int user_priority = -1;
  BuilderText executable, arguments, environment, input, output, error, initialdir;
  BuilderText requirements, preferences;  // composed by set_proc
  BuilderText notify_user, job_name, step_name, dependency, shell, group, class_name, comment;
  int number = 0;
  AccountBlock account;
  BuilderText ckpt_dir, ckpt_file, restart_from_ckpt, restart_on_same_nodes;
  int large_page = 0;  // 0 not set, 1 Y, 2 M, 3 N
  BuilderText rset;
  int mcm_alloc = -1, mcm_mem = -1, mcm_sni = -1;
  BuilderText ckpt_execute_dir;
  int ob_size = 0, ob_shape_x = 0, ob_shape_y = 0, ob_shape_z = 0;
  int ob_connection = 0, ob_rotate = 0;
  BuilderText ob_partition;
  BuilderText req[PART_COUNT];
  BuilderText prf[PART_COUNT];
  BuilderText start_date, start_time, hold, restart;
  int checkpoint = 0;  // 0 no, 1 yes, 2 interval
  BuilderText cpu_limit, file_limit, stack_limit, rss_limit, data_limit, core_limit, job_cpu_limit,
      wall_clock_limit;
  BuilderText job_type_name;
  int job_type = 0;  // 0 serial, 1 parallel, 2 Orbis
  BuilderText node_usage;
  int min_nodes = -1, max_nodes = -1;
  BuilderText tasks_per_node, total_tasks, task_geometry;
  int blocking = 0;  // 0 none, 2 a number, 3 unlimited
  BuilderText blocking_integer;
  int node_model = 0;
  int ob_request = 0;
  NetBlock net_mpi, net_dexi;
  int mpi_dexi = 0;
  BuilderText resources, ckpt_time_limit, image_size, bulkxfer, env_copy, cluster_list;
  int cluster_output_count = 0;
  std::vector<BuilderText> cluster_output_files;  // cluster_outfile_slots entries once used
  int cluster_input_count = 0;
  std::vector<BuilderText> cluster_input_files;
  std::optional<std::vector<std::string>> script;  // each line ends with a newline
  BuilderProc* next = nullptr;
  BuilderProc* prev = nullptr;
};

// --- The chain ----------------------------------------------------------------------------------
extern BuilderProc* First_Proc;
extern BuilderProc* BuilderProcs;
extern int Step_Num;
extern int Total_Num_Steps;
extern int found_errors;
extern int saw_XEMSG089, saw_XEMSG103, saw_XEMSG117, saw_XEMSG118, saw_XEMSG181, saw_XEMSG182, saw_XEMSG192,
    saw_XINFO125, saw_NO_CKPT_FILE;
extern int cluster_outfile_slots, cluster_infile_slots;
extern int cmd_Pending_Submits;
extern char* submit_cluster;
// What the end of the last submit in flight calls: the job list's refresh.
extern void (*submit_refresh_routine)();

// The builder's shell and the controls the setters change; null while not created.
extern Widget job_build_window;
extern Widget bld_ckpt_button;  // "Ckpt"
extern Widget bld_restart_yes;  // "Restart_yes"
extern Widget bld_restart_no;   // "Restart_no"
extern Widget bld_mcm_button;   // the multi-chip-module options button

// Makes First_Proc (once) and the current step the first one.
void builder_start();
void Init_Proc(BuilderProc* record);
BuilderProc* create_next_proc(BuilderProc* step);
void fresh_procs();
// The library's release of a step record's owned texts and blocks.
void freeProc(BuilderProc* record);
// Stores the text without line ends; empty gives unset.
void set_string(BuilderText& field, const char* text);
// Clears every already-shown mark.
void clear_saw_marks();

// --- Terms and preparation ----------------------------------------------------------------------
std::string cmdStringToSet(const char* value, const char* name);
std::string cmdStringToReqPref(const char* value, const char* name);
int set_proc(int unused);
void bldManageCkpt();
void cmdCheckCkptFileDir(const BuilderText& dir, const BuilderText& file);

// --- Setters (the current step; job name and cluster list: the first step) ----------------------
void cmdSetExecutable(const char* text);
void cmdSetParameters(const char* text);
void cmdSetStdin(const char* text);
void cmdSetStdout(const char* text);
void cmdSetStderr(const char* text);
void cmdSetNotifyUser(const char* text);
void cmdSetStartDate(const char* text);
void cmdSetStartTime(const char* text);
void cmdSetClass(const char* text);
void cmdSetHold(const char* text);
void cmdSetAccountNo(const char* text);
void cmdSetEnvironment(const char* text);
void cmdSetShell(const char* text);
void cmdSetGroup(const char* text);
void cmdSetStepName(const char* text);
void cmdSetDependency(const char* text);
void cmdSetComment(const char* text);
void cmdSetResources(const char* text);
void cmdSetCpuLimit(const char* text);
void cmdSetFileLimit(const char* text);
void cmdSetCoreLimit(const char* text);
void cmdSetRssLimit(const char* text);
void cmdSetDataLimit(const char* text);
void cmdSetStackLimit(const char* text);
void cmdSetJobCPULimit(const char* text);
void cmdSetWallClockLimit(const char* text);
void cmdSetCkptExecDir(const char* text);
void cmdSetCkptLimit(const char* text);
void cmdSetMPINetType(const char* text);
void cmdSetDEXINetType(const char* text);

void cmdSetReqArchitecture(const char* text);
void cmdSetReqOpSys(const char* text);
void cmdSetReqDisk(const char* text);
void cmdSetReqMemory(const char* text);
void cmdSetReqLargeMemory(const char* text);
void cmdSetReqTotalMemory(const char* text);
void cmdSetReqMachine(const char* text);
void cmdSetReqFeature(const char* text);
void cmdSetReqPool(const char* text);
void cmdSetReqQM_Version(const char* text);
void cmdSetReqConnectivity(const char* text);
void cmdSetRequirement(const char* text);
void cmdSetPrfArchitecture(const char* text);
void cmdSetPrfOpSys(const char* text);
void cmdSetPrfDisk(const char* text);
void cmdSetPrfMemory(const char* text);
void cmdSetPrfLargeMemory(const char* text);
void cmdSetPrfTotalMemory(const char* text);
void cmdSetPrfMachine(const char* text);
void cmdSetPrfFeature(const char* text);
void cmdSetPrfPool(const char* text);
void cmdSetPrfQM_Version(const char* text);
void cmdSetPrfConnectivity(const char* text);
void cmdSetPreference(const char* text);

void cmdSetWorkdir(const char* text);
void cmdSetPriority(const char* text);
void cmdSetImageSize(const char* text);
void cmdSetNumber(const char* text);
void cmdSetLargePage(int value);
void cmdSetBulkXfer(const char* text);
void cmdSetCopyEnv(const char* text);
void cmdSetNodeUsage(const char* text);
void cmdSetRset(const char* text);
void cmdSetMcm(int value);
void cmdSetJobType(int value);
void cmdSetNotification(int value);
void cmdSetCheckpoint(int value);
void cmdSetRestart(int value);
void cmdSetRestartCkpt(int value);
void cmdSetSameNodes(int value);
void cmdSetNodeModel(int value);
void cmdSetBlocking(int value);
void cmdSetMinNode(const char* text);
void cmdSetMaxNode(const char* text);
void cmdSetTasksPerNode(const char* text);
void cmdSetTotalTasks(const char* text);
void cmdSetBlockingInteger(const char* text);
// Stored only when the geometry check accepts the text.
void cmdSetTaskGeometry(const char* text);
// The task geometry check (the reader's too): 0 when the text is a valid geometry (an empty text
// is), -1 otherwise; unless quiet, the first fault shows in an error dialogue over the Nodes
// window and sets found_errors.
int build_check_geometry(BuilderProc* step, const char* text, int quiet);
void cmdSetJobName(const char* text);
void cmdSetCluster(const char* text);
void cmdSetClusterOut(const char* text);
void cmdSetClusterIn(const char* text);
void cmdSetCkptFile(const char* text);
void cmdSetCkptDir(const char* text);
void cmdSetNet(const char* text);
void cmdClearNet(const char* text);
void cmdSetNetMPI_DEXI(int value);
void cmdSetNetUsage1(int value);
void cmdSetNetMode1(int value);
void cmdSetNetSClass1(int value);
void cmdSetNetUsage(const char* text);
void cmdSetNetMode(const char* text);
void cmdSetNetSClass(const char* text);
void cmdSetMpiInstances(const char* text);
void cmdSetDexiInstances(const char* text);
void cmdSetMpiRcxtBlocks(const char* text);
void cmdSetDexiRcxtBlocks(const char* text);
void cmdSetOBRequest(int value);
void cmdSetOBConnection(int value);
void cmdSetOBRotate(int value);
void cmdSetOBSize(const char* text);
void cmdSetOBShape(const char* text);
void cmdSetOBPartition(const char* text);

// --- Writer and submit ----------------------------------------------------------------------------
// Writes the job to path; temporary 1 for the submit path's file (no question, no message).
// Returns true when the whole file was written (a question asked instead counts as not written).
bool cmdSaveJob(const char* path, int temporary);
void really_save(const char* path);
void cmdBuildJob();
void cmdSubmit(const char* path, int quiet, int from_builder);
void bldReallySubmit(const char* path);
// Creates a fresh temporary job command file "/tmp/CON<pid>.<n>.cmd" for the lowest free n
// (never following a link, never opening an existing file); its path, or empty on failure.
std::string builder_temporary_path();
int cmdGetScript(const char* path);
// Lines of the file (text null), or the text saved to the script temporary file and read back.
std::optional<std::vector<std::string>> cmdReadScriptFile(const char* path, const char* text, size_t length);
std::optional<std::vector<std::string>> cmdViewJob(const char* path);

// --- Dialogues ------------------------------------------------------------------------------------
// What the builder shows: kind "error", "information" or "question", the dialogue's name, its
// message, and for a question the confirm button's label and action.
struct BuilderDialogue {
  std::string kind;
  std::string name;
  std::string message;
  std::string confirm_label;
  std::function<void()> confirm;
};
// A catalogue text (the interface's catalogue, else the default) formatted with its arguments.
std::string builder_format(int set, int number, const char* fallback, ...);
// An error ("error") or information dialogue over the builder.
void builder_dialogue(const char* kind, const char* name, const std::string& message);
// The same with the dialogue's help topic.
void builder_dialogue(const char* kind, const char* name, const std::string& message, int help);
// The question dialogue "verify" over the builder: confirm runs on the confirm button.
void builder_question(const std::string& message, const std::string& confirm_label, std::function<void()> confirm);
// Raises a sub-window of the builder before a dialogue stands over it.
void builder_raise(const char* window);
// Every dialogue the builder shows passes here first; when set (tests), it receives the dialogue
// and the toolkit dialogue is not made.
extern std::function<void(const BuilderDialogue&)> builder_dialogue_observer;
// The windows the setters raise before a dialogue ("ckpt", "nodes", "network", "orbis"); sub-windows
// that do not exist are not raised.
extern std::function<void(const char*)> builder_raise_observer;

#endif
