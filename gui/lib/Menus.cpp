/*
 * Holds the menus of the jobs, machines, messages and debug menu bars as constant tables, and
 * builds Motif widgets from tables of that shape. A bar table points at item tables, which may
 * point at further item tables, and tkBuildMenubar() walks the bar while tkBuildPulldownMenu()
 * calls itself for the nested levels. Flags on an entry decide, from config_info and app_data as
 * they stand when the menu is built, whether its widget is created and whether it is sensitive, so
 * both must be filled in first. The Admin cascades are remembered during building so that
 * tkSensitizeAdmin() can switch them later.
 */
#include "Menus.h"

#include <Xm/CascadeB.h>
#include <Xm/PushB.h>
#include <Xm/SeparatoG.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Accounting.h"
#include "BuilderSubmitWindow.h"
#include "BuilderWindow.h"
#include "Dialogs.h"
#include "GuiState.h"
#include "JobActions.h"
#include "MachineActions.h"
#include "MainActions.h"
#include "MessageWindow.h"

namespace {

// Declared ahead of its body because help() below needs its address while the tables are being set
// up.
void help_callback(Widget widget, XtPointer help_id, XtPointer);
// item() takes only a long as client data, so this wrapper supplies the address of message_area
// itself when Clear is chosen.
void clear_messages(Widget widget, XtPointer, XtPointer call) { tkClearText(widget, &message_area, call); }

// Push button widgets (not gadgets): each item has a window of its own.
WidgetClass* const kPush = &xmPushButtonWidgetClass;
// The tables hold the address of the Motif class variable, not its value. The value is read only
// when a widget is built, so setting up the tables at program start does not depend on it.
WidgetClass* const kSeparator = &xmSeparatorGadgetClass;

// The client number travels inside the pointer-sized client data and is never dereferenced as an
// address. One callback can therefore serve many items and tell them apart by the number: JobHold
// gets 0 from Hold, 1 from Set_SysHold and 2 from Release.
MenuItem item(const char* name, XtCallbackProc callback, unsigned flags = 0, long client = 0) {
  return {flags, name, kPush, 0, nullptr, nullptr, callback, reinterpret_cast<XtPointer>(client), nullptr};
}
// The help number becomes the client data that help_callback() turns back into an int, so help
// items need no callback of their own.
MenuItem help(const char* name, long help_id) { return item(name, help_callback, 0, help_id); }
// A null callback means the builder registers nothing on it. Separators in one menu all get the
// same widget name, such as Admin_Sep.
MenuItem separator() { return {0, "Sep", kSeparator, 0, nullptr, nullptr, nullptr, nullptr, nullptr}; }
// The null name is what stops the builder's loop. A table without this last entry would be read
// past its end.
MenuItem end() { return {0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr}; }


// Shared by the jobs, machines and messages bars of the full build, so a change here shows in all
// three. The widgets are still separate, since each bar builds its own set from the table.
const MenuItem kFileMenu[] = {item("Build_Job", BuildJob, 0, 0), item("Submit_Job", BuildSubmit, 0, 0),
                              item("Reservations", MainReserv, ITEM_JAVA | ITEM_LOCAL_CLUSTER), separator(),
                              item("Exit", MainQuit), end()};
const MenuItem kFileMenuReduced[] = {item("Build_Job", BuildJob, 0, 0), item("Submit_Job", BuildSubmit, 0, 0), separator(), item("Exit", MainQuit), end()};
// The non-null submenu makes the builder recurse instead of creating a widget of kPush class. Only
// the submenu's address is stored, so the table it points at must outlive this entry; here they
// are all namespace-scope arrays, and each must be defined before the table that names it.
MenuItem cascade(const char* name, const MenuItem* submenu, unsigned flags = 0) {
  return {flags, name, kPush, 0, nullptr, nullptr, nullptr, nullptr, submenu};
}

// Widget names grow with each level: Connection here ends up as Actions_Modify_OB_Connection.
// Renaming an entry in any table changes the names of the widgets below it, and with them the X
// resources that apply.
const MenuItem kJobModifyObMenu[] = {item("Connection", JobModObConnection), item("Partition", JobModObPartition),
                                     item("Rotate", JobModObRotate),         item("Shape", JobModObShape),
                                     item("Size", JobModObSize),             end()};
const MenuItem kJobModifyMenu[] = {item("ConsCpus", JobModCpus),   item("ConsMemory", JobModMemory),
                                   item("Class", JobModClass),     item("Account", JobModAccount),
                                   cascade("OB", kJobModifyObMenu, ITEM_ORBIS), end()};
const MenuItem kJobCkptMenu[] = {item("Continue", JobCkpt, 0, 1), item("Terminate", JobCkpt, 0, 2),
                                 item("Hold", JobCkpt, 0, 3), end()};
// The order of entries is the order on screen. Entries with no flags are created and left
// sensitive whatever the configuration.
const MenuItem kJobActions[] = {item("Cancel", JobCancel),
                                item("Priority", JobPriority),
                                item("Hold", JobHold, 0, 0),
                                item("Release", JobHold, 0, 2),
                                cascade("Modify", kJobModifyMenu),
                                cascade("Checkpoint", kJobCkptMenu, ITEM_JAVA),
                                item("Bind", JobBind, ITEM_LOCAL_CLUSTER),
                                item("Unbind", JobUnBind, ITEM_LOCAL_CLUSTER),
                                item("ExStatus", JobExStatus, ITEM_LOCAL_CLUSTER),
                                item("Details", JobDetails),
                                item("ExDetails", JobExDetails, ITEM_LOCAL_CLUSTER),
                                item("Status", JobStatusReport, ITEM_LOCAL_CLUSTER),
                                item("ResUse", JobResUse, ITEM_LOCAL_CLUSTER | ITEM_RESOURCE_USE),
                                item("OBJob", JobStatusOB, ITEM_ORBIS),
                                separator(),
                                item("Select_All", JobLineSelect, 0, 0),
                                item("Deselect_All", JobLineSelect, 0, 1),
                                end()};
// Shorter Actions menu for the reduced build: entries that change a job, such as Priority, Hold
// and Modify, are left out, while Cancel and the reporting entries stay.
const MenuItem kJobActionsReduced[] = {item("Cancel", JobCancel),
                                       item("ExStatus", JobExStatus, ITEM_LOCAL_CLUSTER),
                                       item("Details", JobDetails),
                                       item("ExDetails", JobExDetails, ITEM_LOCAL_CLUSTER),
                                       item("Status", JobStatusReport, ITEM_LOCAL_CLUSTER),
                                       item("ResUse", JobResUse, ITEM_LOCAL_CLUSTER | ITEM_RESOURCE_USE),
                                       item("OBJob", JobStatusOB, ITEM_ORBIS),
                                       separator(),
                                       item("Select_All", JobLineSelect, 0, 0),
                                       item("Deselect_All", JobLineSelect, 0, 1),
                                       end()};
const MenuItem kJobSortMenu[] = {item("Set", JobSetSort), item("Show", JobShowSort), end()};
// JobSelect serves this table and the next ones by number alone: 7 to 9 here, 0 to 2 for User, 3
// to 5 for Machines, 10 to 12 for Group and 6 for Job_Id. The numbers must stay distinct, because
// the same labels, such as Running, recur under different parents.
const MenuItem kJobAllMenu[] = {item("Running", JobSelect, 0, 7), item("Idle", JobSelect, 0, 8),
                                item("Jobs", JobSelect, 0, 9), end()};
const MenuItem kJobUserMenu[] = {item("Running", JobSelect, 0, 0), item("Idle", JobSelect, 0, 1),
                                 item("Jobs", JobSelect, 0, 2), end()};
const MenuItem kJobMachineMenu[] = {item("Running", JobSelect, 0, 3), item("Idle", JobSelect, 0, 4),
                                    item("All", JobSelect, 0, 5), end()};
const MenuItem kJobGroupMenu[] = {item("Running", JobSelect, 0, 10), item("Idle", JobSelect, 0, 11),
                                  item("All", JobSelect, 0, 12), end()};
const MenuItem kJobSelectMenu[] = {cascade("All", kJobAllMenu),          cascade("User", kJobUserMenu),
                                   cascade("Machines", kJobMachineMenu), cascade("Group", kJobGroupMenu),
                                   item("Job_Id", JobSelect, 0, 6),      item("Show", JobShowQueryParms),
                                   end()};
// These use the same JobModify callback as the Preempt, Unpreempt, NoPreempt and AllowPreempt
// entries of the Admin menu, so their numbers 10 to 14 must not collide with the 1 to 6 used
// there.
const MenuItem kJobPreemptMenu[] = {item("Suspend", JobModify, 0, 10), item("Vacate", JobModify, 0, 11),
                                    item("Remove", JobModify, 0, 12),  item("SysHold", JobModify, 0, 13),
                                    item("UserHold", JobModify, 0, 14), end()};
// Preempt, NoPreempt and AllowPreempt are each listed twice with different flags, and the builder
// judges each entry on its own without looking for duplicates. Only the flags can keep two entries
// of the same name from appearing together. Several flags are written as plain numbers, so they
// must be kept in step with the ITEM_ constants if those change.
const MenuItem kJobAdminMenu[] = {item("Favor_User", JobOrderUser, ITEM_LOCAL_CLUSTER, 0),
                                  item("End_Favor_User", JobOrderUser, ITEM_LOCAL_CLUSTER, 1),
                                  item("Favor_Job", JobOrderProc, ITEM_LOCAL_CLUSTER, 0),
                                  item("End_Favor_Job", JobOrderProc, ITEM_LOCAL_CLUSTER, 1),
                                  item("Set_SysHold", JobHold, 0, 1),
                                  item("Release", JobHold, 0, 2),
                                  item("Preempt", JobModify, 0xa400, 1),
                                  cascade("Preempt", kJobPreemptMenu, 0x8800),
                                  item("Unpreempt", JobModify, 0xac00, 2),
                                  item("NoPreempt", JobModify, 0x8400, 3),
                                  item("NoPreempt", JobModify, 0xa800, 5),
                                  item("AllowPreempt", JobModify, 0x8400, 4),
                                  item("AllowPreempt", JobModify, 0xa800, 6),
                                  item("ExtendWall", JobModExtWC, ITEM_LOCAL_CLUSTER),
                                  item("ModifyQSysprio", JobModQSysprio, ITEM_LOCAL_CLUSTER),
                                  item("MoveJob", JobMove, ITEM_LOCAL_CLUSTER | ITEM_MULTICLUSTER),
                                  end()};
// The number in the name and the client number must agree: check_site_active() reads the number
// from the widget name to decide whether the option is active, while the callback receives the
// client number. Entries that are not active are still created, only greyed.
const MenuItem kJobUserOptionMenu[] = {
    item("Option1", UserJobDefined, 0, 1), item("Option2", UserJobDefined, 0, 2),
    item("Option3", UserJobDefined, 0, 3), item("Option4", UserJobDefined, 0, 4),
    item("Option5", UserJobDefined, 0, 5), item("Option6", UserJobDefined, 0, 6),
    item("Option7", UserJobDefined, 0, 7), item("Option8", UserJobDefined, 0, 8),
    item("Option9", UserJobDefined, 0, 9), item("Option10", UserJobDefined, 0, 10), end()};
const MenuItem kHostOBMenu[] = {item("Info", HostOBInfo), item("Details", HostOBDetails),
                                item("Base_Partitions", HostOBBasePartitions), item("Partitions", HostOBPartitions),
                                end()};
// The two ITEM_MULTICLUSTER entries are not created at all when no local cluster is configured,
// whereas ITEM_LOCAL_CLUSTER and ITEM_ORBIS entries always keep their place and are at most
// greyed.
const MenuItem kMachineActions[] = {item("Details", HostDetails),
                                    item("Adapter_Details", HostAdapter),
                                    item("MCMs", HostMCMs),
                                    item("Floating_Resources", HostFloatingResources),
                                    item("Resources", HostResources),
                                    item("Cluster_Status", HostStatusX, ITEM_MULTICLUSTER),
                                    item("Cluster_Config", HostClusters, ITEM_MULTICLUSTER),
                                    item("Find_Central_Manager", HostFindCM, ITEM_LOCAL_CLUSTER),
                                    item("Find_Qmill_Clients", HostFindSchedd, ITEM_LOCAL_CLUSTER),
                                    item("Find_Scheduler", HostFindScheduler, ITEM_LOCAL_CLUSTER),
                                    cascade("OB_Status", kHostOBMenu, ITEM_ORBIS),
                                    separator(),
                                    item("SelectAll", HostLineSelect, 0, 0),
                                    item("DeselectAll", HostLineSelect, 0, 1),
                                    end()};
const MenuItem kMachineSortMenu[] = {item("Set", MachineSetSort), item("Show", MachineShowSort), end()};
// Uses MachineSelect numbers 1 to 7; the parent Select menu continues with 8 to 10 for All, Op_Sys
// and Arch, so a new choice needs a number outside 1 to 10.
const MenuItem kMachineStateMenu[] = {item("Down", MachineSelect, 0, 1),       item("Not_Down", MachineSelect, 0, 2),
                                      item("Flush", MachineSelect, 0, 3),      item("Suspend", MachineSelect, 0, 4),
                                      item("Drain", MachineSelect, 0, 5),      item("Admin_State", MachineSelect, 0, 6),
                                      item("Not_Admin", MachineSelect, 0, 7), end()};
const MenuItem kMachineSelectMenu[] = {item("All", MachineSelect, 0, 8), item("Op_Sys", MachineSelect, 0, 9),
                                       item("Arch", MachineSelect, 0, 10), cascade("State", kMachineStateMenu),
                                       item("Show", MachineShowQueryParms), end()};
// These entries carry no cluster flag because the Drain cascade leading here has
// ITEM_LOCAL_CLUSTER: once that cascade is insensitive, nothing below it can be reached. The
// Resume and FairShare submenus rely on their cascades in the same way.
const MenuItem kMachineDrainMenu[] = {item("Daemons", HostControl, 0, 70), item("Schedd", HostControl, 0, 16),
                                      item("Startd", HostControl, 0, 17),
                                      item("StartdByClass", HostControlClass, 0, 115), end()};
const MenuItem kMachineResumeMenu[] = {item("Daemons", HostControl, 0, 82), item("Schedd", HostControl, 0, 18),
                                       item("Startd", HostControl, 0, 19),
                                       item("StartdByClass", HostControlClass, 0, 116), end()};
const MenuItem kFairShareShowMenu[] = {item("ShowALL", HostFairShareShowALL), item("ShowUG", tkHostFairShareShowUG),
                                       end()};
const MenuItem kFairShareMenu[] = {cascade("Show", kFairShareShowMenu), item("Save", HostFairShareSave),
                                   item("Restore", HostFairShareRestore), item("Reset", HostFairShareReset), end()};
// Most of the daemon operations go through HostControl and differ only in the client number, which
// must match what that routine expects. The name ConfigTasks is also compared literally in
// tkBuildPulldownMenu(), so renaming it here alone would switch off that check.
const MenuItem kMachineAdmin[] = {item("StartAll", HostStartAll, ITEM_LOCAL_CLUSTER),
                                  item("Start", HostControl, ITEM_LOCAL_CLUSTER, 69),
                                  item("StartDrained", HostControl, ITEM_LOCAL_CLUSTER, 119),
                                  item("Stop", HostControl, ITEM_LOCAL_CLUSTER, 76),
                                  item("StopAll", HostStopAll, ITEM_LOCAL_CLUSTER),
                                  separator(),
                                  item("reConfig", HostControl, ITEM_LOCAL_CLUSTER, 74),
                                  item("Recycle", HostControl, ITEM_LOCAL_CLUSTER, 75),
                                  item("ConfigTasks", StartTG, ITEM_JAVA | ITEM_LOCAL_CLUSTER),
                                  separator(),
                                  cascade("Drain", kMachineDrainMenu, ITEM_LOCAL_CLUSTER),
                                  item("Flush", HostControl, ITEM_LOCAL_CLUSTER, 72),
                                  item("Suspend", HostControl, ITEM_LOCAL_CLUSTER, 85),
                                  cascade("Resume", kMachineResumeMenu, ITEM_LOCAL_CLUSTER),
                                  item("PurgeSchedd", HostPurge, ITEM_LOCAL_CLUSTER),
                                  item("Capture", HostCapture, ITEM_LOCAL_CLUSTER, 38),
                                  item("Collect", HostCollectData, ITEM_LOCAL_CLUSTER),
                                  item("CollectRes", HostCollectResData, ITEM_LOCAL_CLUSTER),
                                  item("Report", HostReportData, ITEM_LOCAL_CLUSTER),
                                  item("Version", HostVersion, ITEM_LOCAL_CLUSTER),
                                  separator(),
                                  cascade("FairShare", kFairShareMenu, ITEM_LOCAL_CLUSTER),
                                  end()};
const MenuItem kMachineUserOptionMenu[] = {
    item("Option1", UserMachineDefined, 0, 1), item("Option2", UserMachineDefined, 0, 2),
    item("Option3", UserMachineDefined, 0, 3), item("Option4", UserMachineDefined, 0, 4),
    item("Option5", UserMachineDefined, 0, 5), item("Option6", UserMachineDefined, 0, 6),
    item("Option7", UserMachineDefined, 0, 7), item("Option8", UserMachineDefined, 0, 8),
    item("Option9", UserMachineDefined, 0, 9), item("Option10", UserMachineDefined, 0, 10), end()};
const MenuItem kJobRefreshMenu[] = {item("Jobs", JobRefresh), item("Auto", MainAutoJob), separator(),
                                    item("All", MainRefresh), end()};
const MenuItem kMachineRefreshMenu[] = {item("Machines", HostRefresh), item("Auto", MainAutoHost), separator(),
                                        item("All", MainRefresh), end()};
const MenuItem kJobHelpMenu[] = {help("Overview", 1), help("File", 2),   help("Actions", 3), help("Refresh", 4),
                                 help("Sort", 5),     help("Select", 6), help("Admin", 8),   end()};
// Follows the reduced jobs bar: there is no Admin topic because that bar has no Admin menu, and
// Actions opens a help number of its own because its menu is shorter.
const MenuItem kJobHelpMenuReduced[] = {help("Overview", 1), help("File", 2), help("Actions", 153),
                                        help("Refresh", 4),  help("Sort", 5), help("Select", 6),
                                        end()};
const MenuItem kMachineHelpMenu[] = {help("Overview", 1), help("File", 9),     help("Actions", 10),
                                     help("Refresh", 11), help("Sort", 12),    help("Select", 154),
                                     help("Admin", 13),   end()};
// Has neither an Actions nor an Admin topic, matching the menus absent from the reduced machines
// bar.
const MenuItem kMachineHelpMenuReduced[] = {help("Overview", 1), help("File", 9),      help("Refresh", 11),
                                            help("Sort", 12),    help("Select", 154), end()};
const MenuItem kMessageActions[] = {item("Clear", clear_messages), item("File", MainMessageLogging),
                                    item("End", MainMessageNoLogging), item("Snapshot", MainMessageScreenSave),
                                    end()};
const MenuItem kMessageHelp[] = {help("File", 57), help("Actions", 14), end()};
const MenuItem kDebugMenu1[] = {item("Override_Host", MainDebugOverrideHost),
                                item("Remove_Host", MainDebugRemoveHost),
                                item("Query_Host", MainDebugQueryHost),
                                item("Hold_Host", MainDebugHoldHost),
                                separator(),
                                item("Restart", MainRestart),
                                end()};
// Each client value has exactly one bit set and no two entries share a bit, so MainDebugSet can
// tell from the value alone which flag was chosen. A new entry needs an unused bit.
const MenuItem kDebugMenu2[] = {item("D_ALWAYS", MainDebugSet, 0, 0x1),
                                item("D_TERMLOG", MainDebugSet, 0, 0x4),
                                item("D_XDR", MainDebugSet, 0, 0x400),
                                item("D_MALLOC", MainDebugSet, 0, 0x800),
                                item("D_NOHEADER", MainDebugSet, 0, 0x2),
                                item("D_LOAD", MainDebugSet, 0, 0x1000),
                                item("D_PROC", MainDebugSet, 0, 0x4000),
                                item("D_FULLDEBUG", MainDebugSet, 0, 0x20000),
                                item("D_STANZAS", MainDebugSet, 0, 0x80000),
                                item("D_FILES", MainDebugSet, 0, 0x40000),
                                item("D_GUI_DEBUG", MainDebugSet, 0, 0x100000),
                                end()};

// The names are more than labels. tkBuildPulldownMenu() compares them with userJob, userMachine
// and Admin, and they form the prefix of the item widget names, for example userJob_Option3. The
// entry with a null name ends the table.
const MenuBarEntry kJobMenus[] = {
    {0, "File", 'F', kFileMenu, nullptr},          {0, "Actions", 'A', kJobActions, nullptr},
    {0, "Refresh", 'R', kJobRefreshMenu, nullptr},       {0, "Sort", 'S', kJobSortMenu, nullptr},
    {0, "Select", 'e', kJobSelectMenu, nullptr},        {MENU_ADMIN, "Admin", 'd', kJobAdminMenu, nullptr},
    {MENU_USER_JOB, "userJob", 'U', kJobUserOptionMenu, nullptr}, {MENU_HELP, "Help", 'H', kJobHelpMenu, nullptr},
    {0, nullptr, 0, nullptr, nullptr}};
// Has no MENU_ADMIN entry, so building this bar leaves admin_menu_array untouched.
const MenuBarEntry kJobMenusReduced[] = {
    {0, "File", 'F', kFileMenuReduced, nullptr},          {0, "Actions", 'A', kJobActionsReduced, nullptr},
    {0, "Refresh", 'R', kJobRefreshMenu, nullptr},       {0, "Sort", 'S', kJobSortMenu, nullptr},
    {0, "Select", 'e', kJobSelectMenu, nullptr},        {MENU_USER_JOB, "userJob", 'U', kJobUserOptionMenu, nullptr},
    {MENU_HELP, "Help", 'H', kJobHelpMenuReduced, nullptr},  {0, nullptr, 0, nullptr, nullptr}};
const MenuBarEntry kMachineMenus[] = {
    {0, "File", 'F', kFileMenu, nullptr},
    {0, "Actions", 'A', kMachineActions, nullptr},
    {0, "Refresh", 'R', kMachineRefreshMenu, nullptr},
    {0, "Sort", 'S', kMachineSortMenu, nullptr},
    {0, "Select", 'e', kMachineSelectMenu, nullptr},
    {MENU_ADMIN, "Admin", 'd', kMachineAdmin, nullptr},
    {MENU_USER_MACHINE, "userMachine", 'U', kMachineUserOptionMenu, nullptr},
    {MENU_HELP, "Help", 'H', kMachineHelpMenu, nullptr},
    {0, nullptr, 0, nullptr, nullptr}};
const MenuBarEntry kMachineMenusReduced[] = {
    {0, "File", 'F', kFileMenuReduced, nullptr},          {0, "Refresh", 'R', kMachineRefreshMenu, nullptr},
    {0, "Sort", 'S', kMachineSortMenu, nullptr},
    {0, "Select", 'e', kMachineSelectMenu, nullptr},
    {MENU_USER_MACHINE, "userMachine", 'U', kMachineUserOptionMenu, nullptr},
    {MENU_HELP, "Help", 'H', kMachineHelpMenuReduced, nullptr},
    {0, nullptr, 0, nullptr, nullptr}};
const MenuBarEntry kMessageMenus[] = {{0, "File", 'F', kFileMenu, nullptr},
                                      {0, "Actions", 'A', kMessageActions, nullptr},
                                      {MENU_HELP, "Help", 'H', kMessageHelp, nullptr},
                                      {0, nullptr, 0, nullptr, nullptr}};
// Differs from the full messages bar only in its File menu, which lacks Reservations.
const MenuBarEntry kMessageMenusReduced[] = {{0, "File", 'F', kFileMenuReduced, nullptr},
                                      {0, "Actions", 'A', kMessageActions, nullptr},
                                      {MENU_HELP, "Help", 'H', kMessageHelp, nullptr},
                                      {0, nullptr, 0, nullptr, nullptr}};
const MenuBarEntry kDebugMenus[] = {{0, "Debug1", '1', kDebugMenu1, nullptr},
                                    {0, "Debug2", '2', kDebugMenu2, nullptr},
                                    {0, nullptr, 0, nullptr, nullptr}};

// Admin cascades in the order their bars were built, with null marking a free slot. Two slots
// suffice for the jobs and machines bars of the full build, the only tables here with MENU_ADMIN.
Widget admin_menu_array[2] = {nullptr, nullptr};

// Runs the command through the shell and waits for it, so the interface stands still meanwhile.
// Any result other than zero counts as not installed, including the -1 that system() returns when
// it cannot start a process. The callers redirect the output themselves.
bool package_installed(const char* command) { return system(command) == 0; }

// Whether the scheduler bits let the item be created for the configured scheduler type.
bool scheduler_allows(unsigned flags) {
  // An entry without scheduler bits belongs to every scheduler type. With some of the bits set,
  // the configured type must match one of them, ignoring case: an entry carrying just
  // ITEM_BACKFILL passes for "backfill" and is refused for "GANG".
  unsigned bits = flags & ITEM_SCHEDULER_MASK;
  if (bits == 0) return true;
  // strcasecmp() must not be handed a null pointer, so an unset type is replaced by a string
  // first.
  const char* type = config_info.scheduler_type != nullptr ? config_info.scheduler_type : "";
  // With the whole mask set the test is turned round: anything but QM_DEFAULT passes, including
  // type names not listed below. It has to come before the single-bit tests, which would refuse
  // such names.
  if (bits == ITEM_SCHEDULER_MASK) return strcasecmp(type, "QM_DEFAULT") != 0;
  return ((bits & ITEM_GANG) && strcasecmp(type, "GANG") == 0) ||
         ((bits & ITEM_BACKFILL) && strcasecmp(type, "BACKFILL") == 0) ||
         ((bits & ITEM_API) && strcasecmp(type, "API") == 0);
}

// Serves both the Help menu items, through their activate callback, and the help key on menu bars
// and panes, through tkAddHelp(). The number comes back by way of long, the type it was packed
// from.
void help_callback(Widget widget, XtPointer help_id, XtPointer) {
  tkHelp(widget, static_cast<int>(reinterpret_cast<long>(help_id)));
}

}  // namespace

// The table is picked on each call from CurrentBuild, so that must be set before the bar is built;
// a bar already built does not change. The returned table is static and is not to be freed.
const MenuBarEntry* job_menu_items() { return CurrentBuild == GuiBuild::Full ? kJobMenus : kJobMenusReduced; }
const MenuBarEntry* machine_menu_items() {
  return CurrentBuild == GuiBuild::Full ? kMachineMenus : kMachineMenusReduced;
}
const MenuBarEntry* message_menu_items() {
  return CurrentBuild == GuiBuild::Full ? kMessageMenus : kMessageMenusReduced;
}
// The same debug table is used whatever the build.
const MenuBarEntry* debug_menu_items() { return kDebugMenus; }

// A negative number means no help. Zero is a valid number here and does get a callback.
void tkAddHelp(Widget widget, int help_id) {
  if (help_id < 0) return;
  XtAddCallback(widget, XmNhelpCallback, help_callback, reinterpret_cast<XtPointer>(static_cast<long>(help_id)));
}

// Returns the cascade button, not the pane, so that a caller can grey the whole menu through it;
// the recursive call below depends on this when it applies an entry's flags to a submenu.
Widget tkBuildPulldownMenu(Widget parent, const char* name, char, const MenuItem* items, int help_id) {
  // The first entry alone decides whether the pane acts as a radio group, so a menu of exclusive
  // toggles must start with a toggle and not a separator. The class pointers are dereferenced
  // because the tables hold addresses of class variables.
  bool radio = items != nullptr && items[0].name != nullptr && items[0].widget_class != nullptr &&
               (*items[0].widget_class == xmToggleButtonWidgetClass ||
                *items[0].widget_class == xmToggleButtonGadgetClass);
  Widget pane = XmCreatePulldownMenu(parent, const_cast<char*>("_pulldown"), nullptr, 0);
  if (radio) XtVaSetValues(pane, XmNradioBehavior, True, nullptr);
  Widget cascade = XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, parent, XmNsubMenuId, pane, nullptr);
  tkAddHelp(pane, help_id);
  // A menu without a table is still a cascade with an empty pane.
  if (items == nullptr) return cascade;
  bool in_user_job = strcmp(name, "userJob") == 0;
  bool in_user_machine = strcmp(name, "userMachine") == 0;
  for (const MenuItem* item = items; item->name != nullptr; item++) {
    // Leaves ConfigTasks out entirely when the package is missing. The cheap comparisons come
    // first so that the probe command runs for this one entry and not for every item of every
    // menu.
    if (help_id == 54 && strcmp(name, "Admin") == 0 && strcmp(item->name, "ConfigTasks") == 0 &&
        !package_installed("/usr/bin/pkgprobe -h Qmill.tguides >/dev/null 2>&1")) {
      continue;
    }
    // Both of these tests skip the entry before any widget exists, so a refused item leaves no gap
    // and its submenu is never built.
    if (!scheduler_allows(item->flags)) continue;
    if ((item->flags & ITEM_MULTICLUSTER) && config_info.local_cluster == nullptr) continue;
    // Joins the menu name and the entry name, so Cancel under Actions becomes Actions_Cancel. The
    // string lives for one pass of the loop only, which is enough because Xt keeps its own record
    // of a widget's name.
    std::string widget_name = std::string(name) + "_" + item->name;
    Widget widget;
    if (item->submenu != nullptr) {
      // The submenu hangs off this pane and receives the joined name, so the names keep growing
      // downwards. It is given help number 0 instead of the parent's, and therefore never meets
      // the ConfigTasks test above.
      widget = tkBuildPulldownMenu(pane, widget_name.c_str(), item->mnemonic, item->submenu, 0);
    } else {
      // An entry without a submenu must have a widget class, since the pointer is followed here
      // without a test.
      widget = XtVaCreateManagedWidget(widget_name.c_str(), *item->widget_class, pane, nullptr);
    }
    if (item->flags & ITEM_JAVA) {
      XtSetSensitive(widget, package_installed("/usr/bin/pkgprobe -h Java*.rte.bin >/dev/null 2>&1"));
    }
    if (item->flags & ITEM_RESOURCE_USE) XtSetSensitive(widget, config_info.resource_use != 0);
    if (item->flags & ITEM_LOCAL_CLUSTER) XtSetSensitive(widget, app_data.XCluster == nullptr);
    if (item->flags & ITEM_ORBIS) XtSetSensitive(widget, config_info.ob_enabled != 0);
    // Only reached when the site has switched the user menu on; otherwise tkBuildMenubar() greys
    // the whole cascade and the single options do not matter. This can only make an item
    // insensitive, never sensitive again.
    if ((in_user_job && app_data.userJobPulldown) || (in_user_machine && app_data.userMachinePulldown)) {
      if (!check_site_active(in_user_job, widget_name.c_str())) XtSetSensitive(widget, False);
    }
    if (item->callback != nullptr) {
      // Toggles report through the value-changed callback and push buttons through activate, so
      // the resource name has to follow the widget class.
      bool toggle = item->widget_class != nullptr && (*item->widget_class == xmToggleButtonWidgetClass ||
                                                       *item->widget_class == xmToggleButtonGadgetClass);
      XtAddCallback(widget, toggle ? XmNvalueChangedCallback : XmNactivateCallback, item->callback,
                    item->client_data);
    }
  }
  return cascade;
}

// The help number is attached to the bar and handed on to each of its top-level panes. The entries
// must end with a null name.
Widget tkBuildMenubar(Widget parent, const MenuBarEntry* entries, int help_id) {
  Widget bar = XmCreateMenuBar(parent, const_cast<char*>("menubar"), nullptr, 0);
  tkAddHelp(bar, help_id);
  for (const MenuBarEntry* entry = entries; entry->name != nullptr; entry++) {
    Widget cascade = tkBuildPulldownMenu(bar, entry->name, entry->mnemonic, entry->items, help_id);
    // Motif places the widget named by this resource at the far end of the bar, apart from the
    // other menus.
    if (entry->flags & MENU_HELP) XtVaSetValues(bar, XmNmenuHelpWidget, cascade, nullptr);
    if (entry->flags & MENU_ADMIN) {
      // Takes the first free slot and stops, so the second bar built does not overwrite the
      // cascade of the first. With both slots taken, a further Admin cascade would not be recorded
      // and tkSensitizeAdmin() would not reach it.
      for (Widget& slot : admin_menu_array) {
        if (slot == nullptr) {
          slot = cascade;
          break;
        }
      }
      // Sets the starting state only; a later change of administrator status has to go through
      // tkSensitizeAdmin().
      if (!Is_Marbek_Administrator) XtSetSensitive(cascade, False);
    }
    if ((entry->flags & MENU_USER_JOB) && !app_data.userJobPulldown) XtSetSensitive(cascade, False);
    if ((entry->flags & MENU_USER_MACHINE) && !app_data.userMachinePulldown) XtSetSensitive(cascade, False);
  }
  // Managed last, once all the cascades are in place, so the bar is laid out once and not again
  // for each menu.
  XtManageChild(bar);
  return bar;
}

// Maps a widget name to its site option: userJob_Option10 gives number 10 and so index 9 of
// app_data.userJob. A name without the prefix for the chosen menu counts as not active.
bool check_site_active(bool job_menu, const char* widget_name) {
  const char* prefix = job_menu ? "userJob_Option" : "userMachine_Option";
  const char* at = strstr(widget_name, prefix);
  if (at == nullptr) return false;
  int number = atoi(at + strlen(prefix));
  // Guards the array index. atoi() returns 0 when no digits follow the prefix, so such names are
  // refused here too.
  if (number < 1 || number > kUserOptions) return false;
  return (job_menu ? app_data.userJob : app_data.userMachine)[number - 1].active;
}

// Free slots are skipped, so calling this before the bars are built, or in the reduced build, does
// nothing. Bars built afterwards take their state from Is_Marbek_Administrator, not from this
// call.
void tkSensitizeAdmin(bool on) {
  for (Widget menu : admin_menu_array) {
    if (menu != nullptr) XtSetSensitive(menu, on);
  }
}
