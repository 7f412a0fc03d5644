#include "Menus.h"

#include <Xm/CascadeB.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Dialogs.h"
#include "GuiState.h"

namespace {

// Every pulldown is empty until its actions are built; each table holds only its end.
const MenuItem kEmpty[] = {{0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr}};

const MenuBarEntry kJobMenus[] = {
    {0, "File", 'F', kEmpty, nullptr},          {0, "Actions", 'A', kEmpty, nullptr},
    {0, "Refresh", 'R', kEmpty, nullptr},       {0, "Sort", 'S', kEmpty, nullptr},
    {0, "Select", 'e', kEmpty, nullptr},        {MENU_ADMIN, "Admin", 'd', kEmpty, nullptr},
    {MENU_USER_JOB, "userJob", 'U', kEmpty, nullptr}, {MENU_HELP, "Help", 'H', kEmpty, nullptr},
    {0, nullptr, 0, nullptr, nullptr}};
const MenuBarEntry kJobMenusReduced[] = {
    {0, "File", 'F', kEmpty, nullptr},          {0, "Actions", 'A', kEmpty, nullptr},
    {0, "Refresh", 'R', kEmpty, nullptr},       {0, "Sort", 'S', kEmpty, nullptr},
    {0, "Select", 'e', kEmpty, nullptr},        {MENU_USER_JOB, "userJob", 'U', kEmpty, nullptr},
    {MENU_HELP, "Help", 'H', kEmpty, nullptr},  {0, nullptr, 0, nullptr, nullptr}};
const MenuBarEntry kMachineMenus[] = {
    {0, "File", 'F', kEmpty, nullptr},          {0, "Actions", 'A', kEmpty, nullptr},
    {0, "Refresh", 'R', kEmpty, nullptr},       {0, "Sort", 'S', kEmpty, nullptr},
    {0, "Select", 'e', kEmpty, nullptr},        {MENU_ADMIN, "Admin", 'd', kEmpty, nullptr},
    {MENU_USER_MACHINE, "userMachine", 'U', kEmpty, nullptr}, {MENU_HELP, "Help", 'H', kEmpty, nullptr},
    {0, nullptr, 0, nullptr, nullptr}};
const MenuBarEntry kMachineMenusReduced[] = {
    {0, "File", 'F', kEmpty, nullptr},          {0, "Refresh", 'R', kEmpty, nullptr},
    {0, "Sort", 'S', kEmpty, nullptr},          {0, "Select", 'e', kEmpty, nullptr},
    {MENU_USER_MACHINE, "userMachine", 'U', kEmpty, nullptr}, {MENU_HELP, "Help", 'H', kEmpty, nullptr},
    {0, nullptr, 0, nullptr, nullptr}};
const MenuBarEntry kMessageMenus[] = {{0, "File", 'F', kEmpty, nullptr},
                                      {0, "Actions", 'A', kEmpty, nullptr},
                                      {MENU_HELP, "Help", 'H', kEmpty, nullptr},
                                      {0, nullptr, 0, nullptr, nullptr}};
const MenuBarEntry kDebugMenus[] = {{0, "Debug1", '1', kEmpty, nullptr},
                                    {0, "Debug2", '2', kEmpty, nullptr},
                                    {0, nullptr, 0, nullptr, nullptr}};

Widget admin_menu_array[2] = {nullptr, nullptr};

bool package_installed(const char* command) { return system(command) == 0; }

// Whether the scheduler bits let the item be created for the configured scheduler type.
bool scheduler_allows(unsigned flags) {
  unsigned bits = flags & ITEM_SCHEDULER_MASK;
  if (bits == 0) return true;
  const char* type = config_info.scheduler_type != nullptr ? config_info.scheduler_type : "";
  if (bits == ITEM_SCHEDULER_MASK) return strcasecmp(type, "QM_DEFAULT") != 0;
  return ((bits & ITEM_GANG) && strcasecmp(type, "GANG") == 0) ||
         ((bits & ITEM_BACKFILL) && strcasecmp(type, "BACKFILL") == 0) ||
         ((bits & ITEM_API) && strcasecmp(type, "API") == 0);
}

void help_callback(Widget widget, XtPointer help_id, XtPointer) {
  tkHelp(widget, static_cast<int>(reinterpret_cast<long>(help_id)));
}

}  // namespace

const MenuBarEntry* job_menu_items() { return CurrentBuild == GuiBuild::Full ? kJobMenus : kJobMenusReduced; }
const MenuBarEntry* machine_menu_items() {
  return CurrentBuild == GuiBuild::Full ? kMachineMenus : kMachineMenusReduced;
}
const MenuBarEntry* message_menu_items() { return kMessageMenus; }
const MenuBarEntry* debug_menu_items() { return kDebugMenus; }

void tkAddHelp(Widget widget, int help_id) {
  if (help_id < 0) return;
  XtAddCallback(widget, XmNhelpCallback, help_callback, reinterpret_cast<XtPointer>(static_cast<long>(help_id)));
}

Widget tkBuildPulldownMenu(Widget parent, const char* name, char, const MenuItem* items, int help_id) {
  bool radio = items != nullptr && items[0].name != nullptr && items[0].widget_class != nullptr &&
               (*items[0].widget_class == xmToggleButtonWidgetClass ||
                *items[0].widget_class == xmToggleButtonGadgetClass);
  Widget pane = XmCreatePulldownMenu(parent, const_cast<char*>("_pulldown"), nullptr, 0);
  if (radio) XtVaSetValues(pane, XmNradioBehavior, True, nullptr);
  Widget cascade = XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, parent, XmNsubMenuId, pane, nullptr);
  tkAddHelp(pane, help_id);
  if (items == nullptr) return cascade;
  bool in_user_job = strcmp(name, "userJob") == 0;
  bool in_user_machine = strcmp(name, "userMachine") == 0;
  for (const MenuItem* item = items; item->name != nullptr; item++) {
    if (help_id == 54 && strcmp(name, "Admin") == 0 && strcmp(item->name, "ConfigTasks") == 0 &&
        !package_installed("/usr/bin/pkgprobe -h Qmill.tguides >/dev/null 2>&1")) {
      continue;
    }
    if (!scheduler_allows(item->flags)) continue;
    if ((item->flags & ITEM_MULTICLUSTER) && config_info.local_cluster == nullptr) continue;
    std::string widget_name = std::string(name) + "_" + item->name;
    Widget widget;
    if (item->submenu != nullptr) {
      widget = tkBuildPulldownMenu(pane, widget_name.c_str(), item->mnemonic, item->submenu, 0);
    } else {
      widget = XtVaCreateManagedWidget(widget_name.c_str(), *item->widget_class, pane, nullptr);
    }
    if (item->flags & ITEM_JAVA) {
      XtSetSensitive(widget, package_installed("/usr/bin/pkgprobe -h Java*.rte.bin >/dev/null 2>&1"));
    }
    if (item->flags & ITEM_RESOURCE_USE) XtSetSensitive(widget, config_info.resource_use != 0);
    if (item->flags & ITEM_LOCAL_CLUSTER) XtSetSensitive(widget, app_data.XCluster == nullptr);
    if (item->flags & ITEM_ORBIS) XtSetSensitive(widget, config_info.ob_enabled != 0);
    if ((in_user_job && app_data.userJobPulldown) || (in_user_machine && app_data.userMachinePulldown)) {
      if (!check_site_active(in_user_job, widget_name.c_str())) XtSetSensitive(widget, False);
    }
    if (item->callback != nullptr) {
      bool toggle = item->widget_class != nullptr && (*item->widget_class == xmToggleButtonWidgetClass ||
                                                       *item->widget_class == xmToggleButtonGadgetClass);
      XtAddCallback(widget, toggle ? XmNvalueChangedCallback : XmNactivateCallback, item->callback,
                    item->client_data);
    }
  }
  return cascade;
}

Widget tkBuildMenubar(Widget parent, const MenuBarEntry* entries, int help_id) {
  Widget bar = XmCreateMenuBar(parent, const_cast<char*>("menubar"), nullptr, 0);
  tkAddHelp(bar, help_id);
  for (const MenuBarEntry* entry = entries; entry->name != nullptr; entry++) {
    Widget cascade = tkBuildPulldownMenu(bar, entry->name, entry->mnemonic, entry->items, help_id);
    if (entry->flags & MENU_HELP) XtVaSetValues(bar, XmNmenuHelpWidget, cascade, nullptr);
    if (entry->flags & MENU_ADMIN) {
      for (Widget& slot : admin_menu_array) {
        if (slot == nullptr) {
          slot = cascade;
          break;
        }
      }
      if (!Is_Marbek_Administrator) XtSetSensitive(cascade, False);
    }
    if ((entry->flags & MENU_USER_JOB) && !app_data.userJobPulldown) XtSetSensitive(cascade, False);
    if ((entry->flags & MENU_USER_MACHINE) && !app_data.userMachinePulldown) XtSetSensitive(cascade, False);
  }
  XtManageChild(bar);
  return bar;
}

bool check_site_active(bool job_menu, const char* widget_name) {
  const char* prefix = job_menu ? "userJob_Option" : "userMachine_Option";
  const char* at = strstr(widget_name, prefix);
  if (at == nullptr) return false;
  int number = atoi(at + strlen(prefix));
  if (number < 1 || number > kUserOptions) return false;
  return (job_menu ? app_data.userJob : app_data.userMachine)[number - 1].active;
}

void tkSensitizeAdmin(bool on) {
  for (Widget menu : admin_menu_array) {
    if (menu != nullptr) XtSetSensitive(menu, on);
  }
}
