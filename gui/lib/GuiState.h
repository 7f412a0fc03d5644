// The shared state of the graphical interface: the start-up globals, the application resources
// record, the configuration record and the user's access record, and the start-up entry points.
//
// Everything here is set up by gui_startup before the Xt main loop and read by the windows, the
// list formatters and the actions. The interface has one thread (the Xt loop); the only
// asynchronous code is the SIGCHLD handler, which only writes to a self-pipe (Runner.h).
#ifndef QM_GUI_GUISTATE_H
#define QM_GUI_GUISTATE_H

#include <X11/Intrinsic.h>

#include <cstdint>
#include <string>
#include <vector>

class Catalog;

// Which of the two programs is running: the full menu set or the reduced one.
enum class GuiBuild { Full, Reduced };

// The build's names: the program, its resource class, and the launch texts.
struct GuiBuildNames {
  GuiBuild build;
  const char* program;      // "xqmill" or "xqmill_so"
  const char* class_name;   // "Xqmill" or "Xqmill_so"
};
const GuiBuildNames& gui_build_names(GuiBuild build);

// Column counts of the two lists (each column has a width and a heading resource).
constexpr int kJobColumns = 26;
constexpr int kMachineColumns = 20;
constexpr int kUserOptions = 10;

// Job columns, in line order.
enum JobColumn {
  JOB_ID, JOB_NAME, JOB_OWNER, JOB_STIME, JOB_DH, JOB_DD, JOB_DS, JOB_STAT, JOB_PRIO, JOB_CLASS,
  JOB_GROUP, JOB_JT, JOB_HOST, JOB_NH, JOB_NW, JOB_DC, JOB_CC, JOB_A, JOB_GU, JOB_IS, JOB_RID,
  JOB_SCHEDULING_CLUSTER, JOB_SUBMITTING_CLUSTER, JOB_SENDING_CLUSTER, JOB_REQUESTED_CLUSTER,
  JOB_SUBMITTING_USER
};
// Machine columns, in line order.
enum MachineColumn {
  MACH_NAME, MACH_CPU, MACH_SCHEDSTATE, MACH_SCA, MACH_INQ, MACH_ACT, MACH_STARTDSTATE, MACH_STA,
  MACH_RUN, MACH_LDAVG, MACH_IDLE, MACH_ARCH, MACH_OPSYS, MACH_MT, MACH_NFW, MACH_D, MACH_M, MACH_V,
  MACH_CM, MACH_LOCAL_CLUSTER
};

// One column: its width and heading resource names, their defaults, and whether its heading
// is right-aligned (numeric columns).
struct ColumnSpec {
  const char* len_name;
  int default_len;
  const char* label_name;
  const char* default_label;
  bool right_aligned;
};
extern const ColumnSpec kJobColumnSpecs[kJobColumns];
extern const ColumnSpec kMachineColumnSpecs[kMachineColumns];

// One user-defined menu entry's four resources.
struct UserOption {
  Boolean active;
  String command;
  Boolean parameter;
  String output;
};

// The application resources, in table order of their fields.
struct AppData {
  Boolean prompt;
  Boolean debug;
  int job_sort;
  int job_sort_2nd;
  int job_filter;
  int job_refresh;
  String job_select_machine;
  String job_select_name;
  String job_select_group;
  int machine_sort;
  int machine_sort_2nd;
  int machine_refresh;
  Boolean logging;
  String snapfile;
  String logfile;
  int messageWindowMax;
  String queryhost;
  String removehost;
  String holdhost;
  String overridehost;
  String skelfile;
  String editCommand;
  String shellCommand;
  String XCluster;
  Boolean userJobPulldown;
  UserOption userJob[kUserOptions];
  Boolean userMachinePulldown;
  UserOption userMachine[kUserOptions];
  int job_len[kJobColumns];
  String job_label[kJobColumns];
  int mach_len[kMachineColumns];
  String mach_label[kMachineColumns];
};

// The configuration record, filled by xq_get_config.
struct ConfigInfo {
  char* cm_first;
  int cm_count;
  char** cm_list;
  int cm_port;
  char** machines;
  int machine_count;
  char* log_dir;
  int name_service;
  int is_admin;
  char* master_path;
  int schedd_count;
  char** schedd_hosts;
  char* scheduler_type;
  int dce_enabled;
  char* dce_admin_group;
  int resource_use;
  char* security_mechanism;
  int cpu_mode;
  char* local_cluster;
  int cluster_count;
  char** clusters;
  int ob_enabled;
};

// The user's access record, filled by set_user_info.
struct UserAccess {
  char* name;
  int administrator;
  int class_admin;
  int admin_class_count;
  char** admin_classes;
  int class_count;
  char** classes;
  int group_admin;
  int admin_group_count;
  char** admin_groups;
  int group_count;
  char** groups;
  char* dce_name;
};

// --- Start-up globals ---------------------------------------------------------------------------
extern char* MyName;  // the program's base name (shared with the command helpers)
extern char MyUserName[64];
extern std::string Startup_Dir;
extern std::string launch_args;
// The same arguments one by one, for command lines built from them.
extern std::vector<std::string> launch_words;
extern std::string X_option;
extern std::string java_loc;
extern Catalog* catdc;  // the C locale's catalogue; the user's is the library's catd
extern Widget toplevel;
extern XtAppContext AppContext;
extern Widget main_window;
extern Pixmap icon_pixmap;
extern AppData app_data;
extern ConfigInfo config_info;
extern UserAccess this_user;
extern char* CM_connected;
extern int Is_Marbek_Administrator;
extern int NameService;
extern char* Admin_File;
extern unsigned char Prompt;
extern char* Query_Host;
extern char* Hold_Host;
extern char* Remove_Host;
extern char* Override_Host;
extern int JobSortParametersPrimary, JobSortParametersSecondary;
extern int MachineSortParametersPrimary, MachineSortParametersSecondary;
extern char* BuilderSkelFile;
// Column widths and headings of the two lists, by column.
extern unsigned JobColumnLen[kJobColumns];
extern const char* JobColumnLabel[kJobColumns];
extern unsigned MachColumnLen[kMachineColumns];
extern const char* MachColumnLabel[kMachineColumns];
extern GuiBuild CurrentBuild;

// --- Start-up -----------------------------------------------------------------------------------
// Start-up steps 1 to 18 of the build: returns with the main window realized, or ends the
// process (version switch, usage, configuration errors).
void gui_startup(int argc, char** argv, GuiBuild build);
// Step 19: the Xt main loop; never returns.
[[noreturn]] void gui_main_loop();

[[noreturn]] void usage();
void cmd_init(AppData resources);
void init_params();
void set_user_info();
[[noreturn]] void reallyquit();

// The resource converters' work, for a text: the sort kind (0 with the message for an unknown
// text) and the filter kind (9 with the message).
int sort_kind_of(const char* text);
int filter_kind_of(const char* text);

// The Xt option table (24 entries) and the resource table (198 entries) of the build.
XrmOptionDescRec* gui_option_table(Cardinal* count);
XtResource* gui_resource_table(Cardinal* count);
// The fallback resource lines, null-terminated.
String* gui_fallback_resources();

#endif
