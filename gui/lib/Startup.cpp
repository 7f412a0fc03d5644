// The program's start-up: version switch, child reaping, the toolkit with its options, resources
// and converters, the configuration (cmd_init, init_params), the cluster choice, the main window,
// logging and refresh timers, and the Java run time look-up.
#include <X11/Shell.h>
#include <X11/Xmu/Editres.h>
#include <Xm/Xm.h>
#include <libgen.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Bridge.h"
#include "GuiState.h"
#include "Launch.h"
#include "MainActions.h"
#include "MainWindow.h"
#include "Messages.h"
#include "Runner.h"

char MyUserName[64] = "";
std::string Startup_Dir;
std::string launch_args;
std::vector<std::string> launch_words;
std::string X_option;
std::string java_loc;
Catalog* catdc = nullptr;
Widget toplevel = nullptr;
XtAppContext AppContext = nullptr;
Widget main_window = nullptr;
Pixmap icon_pixmap = 0;
AppData app_data;
ConfigInfo config_info;
UserAccess this_user;
char* CM_connected = nullptr;
int Is_Marbek_Administrator = 0;
int NameService = 0;
char* Admin_File = nullptr;
unsigned char Prompt = 1;
char* Query_Host = nullptr;
char* Hold_Host = nullptr;
char* Remove_Host = nullptr;
char* Override_Host = nullptr;
int JobSortParametersPrimary = 0, JobSortParametersSecondary = 16;
int MachineSortParametersPrimary = 0, MachineSortParametersSecondary = 16;
char* BuilderSkelFile = nullptr;
unsigned JobColumnLen[kJobColumns];
const char* JobColumnLabel[kJobColumns];
unsigned MachColumnLen[kMachineColumns];
const char* MachColumnLabel[kMachineColumns];
GuiBuild CurrentBuild = GuiBuild::Full;

namespace {

constexpr int kSet = 33;

const GuiBuildNames kFull = {GuiBuild::Full, "xqmill", "Xqmill"};
const GuiBuildNames kReduced = {GuiBuild::Reduced, "xqmill_so", "Xqmill_so"};

const char* const kUsage =
    "Usage: xqmill [options]\n"
    "  where options include any standard X option and:\n"
    "    -prompt\n"
    "    -job_sort job-sort-parm\n"
    "    -job_sort_2nd job-sort-parm\n"
    "    -job_filter job-filter-parm\n"
    "    -job_refresh interval in seconds\n"
    "    -job_select_machine machine name\n"
    "    -job_select_name user name\n"
    "    -job_select_group group name\n"
    "    -machine_sort machine-sort-parm\n"
    "    -machine_sort_2nd machine-sort-parm\n"
    "    -machine_refresh interval in seconds\n"
    "    -logging\n"
    "    -messageWindowMax characters\n"
    "    -logfile file id\n"
    "    -snapfile file id\n"
    "    -skelfile file id\n"
    "    -X or -Xcluster cluster name\n"
    "    -editCommand command\n"
    "    -shellCommand command\n"
    "\n"
    "  Valid job-sort-parms are:\n"
    "    machine name time state priority class group runmach dispatch nosort\n"
    "  Valid job-filter-parms are:\n"
    "    running_by_user idle_by_user all_by_user running_by_host idle_by_host all_by_host\n"
    "    all_running all_idle all_jobs running_by_group idle_by_group all_by_group\n"
    "  For job-filter-parms, idle indicates not in running state.\n"
    "  Valid machine-sort-parms are:\n"
    "    name schedd queued active startd running ldavg idle arch opsys nosort\n";

// The built-in icon: 55 x 75 pixels, a framed stack of blocks.
constexpr int kIconWidth = 55;
constexpr int kIconHeight = 75;
std::string icon_bits() {
  std::string bits(static_cast<size_t>((kIconWidth + 7) / 8 * kIconHeight), '\0');
  auto set = [&bits](int x, int y) {
    bits[static_cast<size_t>(y * ((kIconWidth + 7) / 8) + x / 8)] |= static_cast<char>(1 << (x % 8));
  };
  for (int y = 0; y < kIconHeight; y++) {
    for (int x = 0; x < kIconWidth; x++) {
      bool frame = x < 2 || y < 2 || x >= kIconWidth - 2 || y >= kIconHeight - 2;
      bool block = (y / 12) % 2 == 0 && x > 8 && x < kIconWidth - 8 && y > 6 && y < kIconHeight - 6;
      if (frame || block) set(x, y);
    }
  }
  return bits;
}

void xqmill_XtWarningHandler(String) {}

void install_child_handler() {
  struct sigaction action;
  if (sigaction(SIGCHLD, nullptr, &action) != 0) {
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "%s: sigaction() failed when getting current status for SIGCHLD\n",
                   "startup");
    return;
  }
  sigaddset(&action.sa_mask, SIGCHLD);
  action.sa_flags |= SA_RESTART;
  action.sa_flags &= ~SA_RESETHAND;
  action.sa_handler = sigChldHandler;
  if (sigaction(SIGCHLD, &action, nullptr) != 0) {
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "%s: sigaction() failed when setting handler for SIGCHLD\n", "startup");
  }
}

void close_action(Widget, XtPointer, XtPointer) { reallyquit(); }

// Hands a converter's integer over as Xt asks: into the caller's buffer, or as the address of the
// converter's own storage, which outlives the call.
Boolean give_converted_int(int& storage, XrmValue* to) {
  if (to->addr != nullptr) {
    if (to->size < sizeof(int)) {
      to->size = sizeof(int);
      return False;
    }
    *reinterpret_cast<int*>(to->addr) = storage;
  } else {
    to->addr = reinterpret_cast<XPointer>(&storage);
  }
  to->size = sizeof(int);
  return True;
}

Boolean convert_sort(Display*, XrmValue*, Cardinal*, XrmValue* from, XrmValue* to, XtPointer*) {
  static int value;
  value = sort_kind_of(static_cast<const char*>(static_cast<void*>(from->addr)));
  return give_converted_int(value, to);
}

Boolean convert_filter(Display*, XrmValue*, Cardinal*, XrmValue* from, XrmValue* to, XtPointer*) {
  static int value;
  value = filter_kind_of(static_cast<const char*>(static_cast<void*>(from->addr)));
  return give_converted_int(value, to);
}

char* copy_or_null(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

void width_corrected(const char* resource, long given, long corrected) {
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 151,
                 "%1$s: 4076-038 value of %2$s is not valid, resetting from %3$ld to %4$ld.\n", MyName, resource,
                 given, corrected);
}

// Widths with the corrections: the identifier at least 24, a date column that is shown at least
// 11, the machine name at least 8.
void copy_widths(const AppData& resources) {
  for (int column = 0; column < kJobColumns; column++) {
    long width = resources.job_len[column];
    long corrected = width < 0 ? 0 : width;
    if (column == JOB_ID && width < 24) corrected = 24;
    bool date = column == JOB_STIME || column == JOB_DH || column == JOB_DD || column == JOB_DS || column == JOB_DC;
    if (date && width != 0 && width < 11) corrected = 11;
    if (corrected != width) width_corrected(kJobColumnSpecs[column].len_name, width, corrected);
    JobColumnLen[column] = static_cast<unsigned>(corrected);
  }
  for (int column = 0; column < kMachineColumns; column++) {
    long width = resources.mach_len[column];
    long corrected = width < 0 ? 0 : width;
    if (column == MACH_NAME && width < 8) corrected = 8;
    if (corrected != width) width_corrected(kMachineColumnSpecs[column].len_name, width, corrected);
    MachColumnLen[column] = static_cast<unsigned>(corrected);
  }
}

void label_shortened(const char* label, unsigned width, const char* resource) {
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 98, "%1$s: The length of label %2$s is shortened to %3$ld (%4$s).\n",
                 MyName, label, static_cast<long>(width), resource);
}

void copy_labels(const AppData& resources) {
  for (int column = 0; column < kJobColumns; column++) {
    JobColumnLabel[column] = resources.job_label[column] != nullptr ? resources.job_label[column] : "";
    unsigned width = JobColumnLen[column];
    if (width != 0 && width < strlen(JobColumnLabel[column])) {
      label_shortened(JobColumnLabel[column], width, kJobColumnSpecs[column].len_name);
    }
  }
  for (int column = 0; column < kMachineColumns; column++) {
    MachColumnLabel[column] = resources.mach_label[column] != nullptr ? resources.mach_label[column] : "";
    unsigned width = MachColumnLen[column];
    if (width != 0 && width < strlen(MachColumnLabel[column])) {
      label_shortened(MachColumnLabel[column], width, kMachineColumnSpecs[column].len_name);
    }
  }
}

void choose_cluster() {
  static std::string cluster_entry;
  if (app_data.XCluster != nullptr) {
    bool known = false;
    for (int i = 0; i < config_info.cluster_count; i++) {
      if (strcasecmp(config_info.clusters[i], app_data.XCluster) == 0) known = true;
    }
    if (!known) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 322, "4076-112 %1$s is not a valid cluster name.\n",
                     app_data.XCluster);
      exit(1);
    }
    cluster_entry = std::string("QM_CLUSTER_LIST=") + app_data.XCluster;
    X_option = std::string(" -X ") + app_data.XCluster + " ";
  } else {
    cluster_entry = "QM_CLUSTER_LIST=";
    X_option.clear();
  }
  putenv(cluster_entry.data());
}

void find_java() {
  static const char* const kDirectories[] = {
      "/usr/java14/jre/bin",         "/usr/java14_64/jre/bin",          "/usr/java131/jre/bin",
      "/usr/java13_64/jre/bin",      "/usr/java130/jre/bin",            "/opt/KorvJava2-142/jre/bin",
      "/opt/KorvJava2-ppc64-142/jre/bin", "/opt/KorvJava2-ppc-142/jre/bin", "/usr/lib/java/jre/bin"};
  for (const char* directory : kDirectories) {
    std::string program = std::string(directory) + "/java";
    struct stat info;
    if (stat(program.c_str(), &info) == 0) {
      java_loc += program;
      return;
    }
  }
  if (java_loc.empty() && system("/usr/bin/which java >/dev/null 2>&1") == 0) java_loc = "java";
}

}  // namespace

const GuiBuildNames& gui_build_names(GuiBuild build) { return build == GuiBuild::Full ? kFull : kReduced; }

void usage() {
  xqmill_dprintf(GUI_OUTPUT, 0, nullptr, kSet, 1, kUsage);
  exit(1);
}

void reallyquit() { exit(0); }

void init_params() {
  free(Admin_File);
  Admin_File = xq_param("ADMIN_FILE");
  if (Admin_File == nullptr) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 152,
                   "4076-039 No ADMIN_FILE specified in Qmill_config.  Cannot start xqmill.\n");
    exit(1);
  }
  xq_free_config();
  xq_get_config(MyUserName);
  if (config_info.cm_first == nullptr) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 153,
                   "4076-041 Can not get configuration information.  xqmill cannot continue\n");
    exit(1);
  }
  free(CM_connected);
  CM_connected = xq_read_cm_rec(config_info.log_dir);
  if (CM_connected == nullptr) CM_connected = strdup(config_info.cm_first);
  Is_Marbek_Administrator = config_info.is_admin != 0 ? 1 : 0;
  NameService = config_info.name_service;
  set_user_info();
}

void cmd_init(AppData resources) {
  DebugFlags |= GUI_D_FILES;
  gui_message_routine = xmarbek_dprintf;
  xq_route_library_trace(xmarbek_dprintf, GUI_D_ALWAYS | GUI_D_FILES);
  xq_read_configuration();
  init_params();
  Override_Host = copy_or_null(resources.overridehost);
  Query_Host = copy_or_null(resources.queryhost);
  Remove_Host = copy_or_null(resources.removehost);
  Hold_Host = copy_or_null(resources.holdhost);
  Prompt = resources.prompt;
  JobSortParametersPrimary = resources.job_sort;
  JobSortParametersSecondary = resources.job_sort_2nd;
  MachineSortParametersPrimary = resources.machine_sort;
  MachineSortParametersSecondary = resources.machine_sort_2nd;
  BuilderSkelFile = copy_or_null(resources.skelfile);
  copy_widths(resources);
  copy_labels(resources);
}

void gui_startup(int argc, char** argv, GuiBuild build) {
  CurrentBuild = build;
  const GuiBuildNames& names = gui_build_names(build);
  static std::string program = basename(argv[0]);
  MyName = program.data();
  static char lang[] = "LANG=C";
  putenv(lang);
  xq_open_catalogues(MyName);
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "-v", 2) == 0) xq_print_version(MyName);
  }
  install_child_handler();
  setlocale(LC_ALL, "");
  launch_args.clear();
  launch_words.clear();
  for (int i = 1; i < argc; i++) {
    launch_args += std::string(argv[i]) + " ";
    launch_words.emplace_back(argv[i]);
  }

  Cardinal option_count = 0;
  XrmOptionDescRec* options = gui_option_table(&option_count);
  int remaining = argc;
  toplevel = XtVaAppInitialize(&AppContext, names.class_name, options, option_count, &remaining, argv,
                               gui_fallback_resources(), nullptr);
  if (remaining > 1) usage();
  install_child_reaper(AppContext);
  XtAppSetWarningHandler(AppContext, xqmill_XtWarningHandler);
  tkSetCloseCallback(toplevel, close_action, nullptr);
  XtSetTypeConverter(XtRString, "Sort_type", convert_sort, nullptr, 0, XtCacheNone, nullptr);
  XtSetTypeConverter(XtRString, "Filter_type", convert_filter, nullptr, 0, XtCacheNone, nullptr);

  snprintf(MyUserName, sizeof MyUserName, "%s", xq_user_name().c_str());
  char* directory = getcwd(nullptr, 0);
  Startup_Dir = directory != nullptr ? directory : "";
  free(directory);

  std::string bits = icon_bits();
  Display* display = XtDisplay(toplevel);
  icon_pixmap = XCreateBitmapFromData(display, RootWindowOfScreen(XtScreen(toplevel)), bits.data(), kIconWidth,
                                      kIconHeight);
  XtVaSetValues(toplevel, XtNiconPixmap, icon_pixmap, nullptr);

  Cardinal resource_count = 0;
  XtResource* resources = gui_resource_table(&resource_count);
  XtGetApplicationResources(toplevel, &app_data, resources, resource_count, nullptr, 0);
  cmd_init(app_data);
  choose_cluster();
  main_window = tkBuildMainWindow("main_window", toplevel);
  XtRealizeWidget(toplevel);
  Main_Init_Log(app_data.logfile, app_data.snapfile, app_data.logging);
  Main_Init_Refresh_Times(app_data.job_refresh, app_data.machine_refresh);
  find_java();
  JobRefresh();
  HostRefresh();
  if (config_info.local_cluster != nullptr && app_data.XCluster == nullptr) tkLaunchDialog(main_window);
}

void gui_main_loop() {
  XtAppMainLoop(AppContext);
  exit(0);
}
