// Menu bars and pulldowns built from static tables: one table of menu bar entries per window and
// one table of items per pulldown. Item widgets are named "<menu>_<item>"; labels come from the X
// resources. Flags hide an item for another scheduler or outside a multi-cluster configuration,
// or set its sensitivity (see tkBuildPulldownMenu).
#ifndef QM_GUI_MENUS_H
#define QM_GUI_MENUS_H

#include <X11/Intrinsic.h>

// Menu bar entry flags.
constexpr unsigned MENU_HELP = 0x4;
constexpr unsigned MENU_ADMIN = 0x8;
constexpr unsigned MENU_USER_JOB = 0x10;
constexpr unsigned MENU_USER_MACHINE = 0x20;
// Item flags.
constexpr unsigned ITEM_RESOURCE_USE = 0x0200;
constexpr unsigned ITEM_GANG = 0x0400;
constexpr unsigned ITEM_BACKFILL = 0x0800;
constexpr unsigned ITEM_JAVA = 0x1000;
constexpr unsigned ITEM_API = 0x2000;
constexpr unsigned ITEM_SCHEDULER_MASK = 0x2c00;
constexpr unsigned ITEM_MULTICLUSTER = 0x4000;
constexpr unsigned ITEM_LOCAL_CLUSTER = 0x8000;
constexpr unsigned ITEM_ORBIS = 0x10000;

struct MenuItem {
  unsigned flags;
  const char* name;  // null ends a table
  WidgetClass* widget_class;
  char mnemonic;
  const char* accelerator;
  const char* accelerator_text;
  XtCallbackProc callback;
  XtPointer client_data;
  const MenuItem* submenu;
};

struct MenuBarEntry {
  unsigned flags;
  const char* name;  // null ends a table
  char mnemonic;
  const MenuItem* items;
  XtCallbackProc callback;
};

// The menu bar tables of the running build.
const MenuBarEntry* job_menu_items();
const MenuBarEntry* machine_menu_items();
const MenuBarEntry* message_menu_items();
// The two debug pulldowns of the message window.
const MenuBarEntry* debug_menu_items();

// Adds the help callback of a widget: the help viewer shows the help id (set 35); below 0, none.
void tkAddHelp(Widget widget, int help_id);

Widget tkBuildMenubar(Widget parent, const MenuBarEntry* entries, int help_id);
Widget tkBuildPulldownMenu(Widget parent, const char* name, char mnemonic, const MenuItem* items, int help_id);
// Whether a user-defined entry (widget name "userJob_Option<N>" or "userMachine_Option<N>") is
// active by its resource.
bool check_site_active(bool job_menu, const char* widget_name);
// Sets the sensitivity of the remembered administrators' menus.
void tkSensitizeAdmin(bool on);

#endif
