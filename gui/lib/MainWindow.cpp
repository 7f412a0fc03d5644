#include "MainWindow.h"

#include <X11/Xmu/Editres.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PanedW.h>
#include <Xm/Protocols.h>
#include <Xm/ScrollBar.h>
#include <Xm/ScrolledW.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "GuiState.h"
#include "JobActions.h"
#include "MachineActions.h"
#include "ListHeaders.h"
#include "MessageWindow.h"
#include "Messages.h"

Widget job_status = nullptr;
Widget machine_status = nullptr;
Widget job_header = nullptr;
Widget machine_header = nullptr;
int* cmd_SelectedItems = nullptr;
int cmd_N_SelectedItems = 0;

namespace {

int selected_capacity = 0;
std::map<Widget, std::vector<std::string>> list_keys;

std::string first_word(const char* line) {
  const char* start = line;
  while (*start == ' ') start++;
  const char* end = start;
  while (*end != '\0' && *end != ' ') end++;
  return std::string(start, end);
}

// Copies the list's horizontal scroll bar to the heading's on every movement.
void follow_scroll(Widget, XtPointer header, XtPointer call_data) {
  Widget heading_bar = static_cast<Widget>(header);
  XmScrollBarCallbackStruct* moved = static_cast<XmScrollBarCallbackStruct*>(call_data);
  (void)moved;
  Widget list_bar = nullptr;
  XtVaGetValues(XtParent(heading_bar), XmNuserData, &list_bar, nullptr);
  int value = 0, slider = 0, increment = 0, page = 0;
  XtVaGetValues(list_bar, XmNvalue, &value, XmNsliderSize, &slider, XmNincrement, &increment,
                XmNpageIncrement, &page, nullptr);
  int minimum = 0, maximum = 0;
  XtVaGetValues(heading_bar, XmNminimum, &minimum, XmNmaximum, &maximum, nullptr);
  if (slider > maximum - minimum) slider = maximum - minimum;
  if (value > maximum - slider) value = maximum - slider;
  if (value < minimum) value = minimum;
  if (slider < 1) slider = 1;
  XmScrollBarSetValues(heading_bar, value, slider, increment > 0 ? increment : 1, page > 0 ? page : 1, True);
}


}  // namespace

void tkSetCloseCallback(Widget shell, XtCallbackProc routine, XtPointer client_data) {
  Atom delete_window = XmInternAtom(XtDisplay(shell), const_cast<char*>("WM_DELETE_WINDOW"), False);
  XtVaSetValues(shell, XmNdeleteResponse, XmDO_NOTHING, nullptr);
  XmAddWMProtocolCallback(shell, delete_window, routine, client_data);
  XtAddEventHandler(shell, 0, True, _XEditResCheckMessages, nullptr);
}

Widget tkBuildStatusWindow(const char* name, const char* title, const char* heading, Widget parent,
                           const MenuBarEntry* menus, int heading_help, int list_help, int menu_help) {
  Widget form = XtVaCreateWidget(name, xmFormWidgetClass, parent, nullptr);
  Widget label = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                         nullptr);
  (void)title;
  tkAddHelp(label, list_help);
  Widget bar = tkBuildMenubar(form, menus, menu_help);
  XtVaSetValues(bar, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM,
                XmNrightAttachment, XmATTACH_FORM, nullptr);
  Widget scrolled = XtVaCreateManagedWidget(
      "scrheadings", xmScrolledWindowWidgetClass, form, XmNscrollingPolicy, XmAPPLICATION_DEFINED,
      XmNvisualPolicy, XmVARIABLE, XmNscrollBarDisplayPolicy, XmSTATIC, XmNtopAttachment, XmATTACH_WIDGET,
      XmNtopWidget, bar, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  Widget headings = XtVaCreateManagedWidget(
      "headings", xmTextFieldWidgetClass, scrolled, XmNeditable, False, XmNcursorPositionVisible, False,
      XmNcolumns, static_cast<short>(strlen(heading) + 1), XmNvalue, heading, nullptr);
  tkAddHelp(headings, heading_help);
  Widget heading_bar = XtVaCreateWidget("headingbar", xmScrollBarWidgetClass, scrolled, XmNorientation,
                                        XmHORIZONTAL, nullptr);
  XmScrolledWindowSetAreas(scrolled, heading_bar, nullptr, headings);
  XtUnmanageChild(heading_bar);
  if (strncmp(title, "Jobs", 4) == 0) {
    job_header = heading_bar;
  } else {
    machine_header = heading_bar;
  }
  Arg arguments[6];
  int count = 0;
  XtSetArg(arguments[count], XmNselectionPolicy, XmEXTENDED_SELECT), count++;
  XtSetArg(arguments[count], XmNlistSizePolicy, XmCONSTANT), count++;
  XtSetArg(arguments[count], XmNscrollBarDisplayPolicy, XmSTATIC), count++;
  Widget list = XmCreateScrolledList(form, const_cast<char*>("list"), arguments, count);
  XtVaSetValues(XtParent(list), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, scrolled, XmNleftAttachment,
                XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
  tkAddHelp(list, list_help);
  Widget list_bar = nullptr;
  XtVaGetValues(XtParent(list), XmNhorizontalScrollBar, &list_bar, nullptr);
  if (list_bar != nullptr) {
    XtVaSetValues(scrolled, XmNuserData, list_bar, nullptr);
    for (const char* reason : {XmNdecrementCallback, XmNdragCallback, XmNincrementCallback,
                               XmNpageDecrementCallback, XmNpageIncrementCallback, XmNtoBottomCallback,
                               XmNtoTopCallback, XmNvalueChangedCallback}) {
      XtAddCallback(list_bar, reason, follow_scroll, heading_bar);
    }
  }
  XtManageChild(list);
  XtManageChild(form);
  return list;
}

Widget tkBuildMessageArea(const char* name, const char* title, Widget parent, const MenuBarEntry* menus, int help,
                          int menu_help) {
  Widget form = XtVaCreateManagedWidget(name, xmFormWidgetClass, parent, nullptr);
  (void)title;
  Widget label = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                         nullptr);
  tkAddHelp(label, help);
  Widget bar = tkBuildMenubar(form, menus, menu_help);
  if (app_data.debug) {
    for (const MenuBarEntry* entry = debug_menu_items(); entry->name != nullptr; entry++) {
      tkBuildPulldownMenu(bar, entry->name, entry->mnemonic, entry->items, menu_help);
    }
  }
  XtVaSetValues(bar, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM,
                XmNrightAttachment, XmATTACH_FORM, nullptr);
  Arg arguments[8];
  int count = 0;
  XtSetArg(arguments[count], XmNrows, 20), count++;
  XtSetArg(arguments[count], XmNcolumns, 80), count++;
  XtSetArg(arguments[count], XmNeditable, False), count++;
  XtSetArg(arguments[count], XmNeditMode, XmMULTI_LINE_EDIT), count++;
  XtSetArg(arguments[count], XmNcursorPositionVisible, False), count++;
  XtSetArg(arguments[count], XmNscrollBarDisplayPolicy, XmAS_NEEDED), count++;
  Widget text = XmCreateScrolledText(form, const_cast<char*>("text"), arguments, count);
  XtVaSetValues(XtParent(text), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, bar, XmNleftAttachment,
                XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
  XmTextSetString(text, const_cast<char*>(""));
  tkAddHelp(text, help);
  XtManageChild(text);
  return text;
}

Widget tkBuildMainWindow(const char* name, Widget parent) {
  (void)name;
  Widget pane = XtVaCreateWidget("toppane", xmPanedWindowWidgetClass, parent, nullptr);
  std::string job_heading = job_header_line();
  job_status = tkBuildStatusWindow("job_status", "Jobs", job_heading.c_str(), pane, job_menu_items(), 51, 1, 52);
  XtAddCallback(job_status, XmNdefaultActionCallback, JobDetails, nullptr);
  std::string machine_heading = machine_header_line();
  machine_status = tkBuildStatusWindow("machine_status", "Machines", machine_heading.c_str(), pane,
                                       machine_menu_items(), 53, 1, 54);
  XtAddCallback(machine_status, XmNdefaultActionCallback, HostDetails, nullptr);
  Widget text = tkBuildMessageArea("message_area", "Messages", pane, message_menu_items(), 56, 55);
  message_area.max = app_data.messageWindowMax;
  message_area.logging = 0;
  message_area.length = 0;
  message_area.text = text;
  if (config_info.local_cluster != nullptr) {
    Widget shell = parent;
    while (shell != nullptr && !XtIsShell(shell)) shell = XtParent(shell);
    if (shell != nullptr) {
      char* old_title = nullptr;
      XtVaGetValues(shell, XmNtitle, &old_title, nullptr);
      std::string title = config_info.local_cluster;
      if (app_data.XCluster != nullptr) title += std::string("->") + app_data.XCluster;
      title += std::string(": ") + (old_title != nullptr ? old_title : "");
      XtVaSetValues(shell, XmNtitle, title.c_str(), nullptr);
    }
  }
  XtManageChild(pane);
  return pane;
}

void tkListRefresh(Widget list, char** lines, int count, char** keys) {
  int* positions = nullptr;
  int selected = 0;
  if (!XmListGetSelectedPos(list, &positions, &selected)) selected = 0;
  int top = 0, visible = 0;
  XtVaGetValues(list, XmNtopItemPosition, &top, XmNvisibleItemCount, &visible, nullptr);
  std::vector<std::string>& old_keys = list_keys[list];
  std::vector<std::string> new_keys;
  for (int i = 0; i < count; i++) new_keys.push_back(keys != nullptr ? keys[i] : first_word(lines[i]));
  std::vector<bool> taken(static_cast<size_t>(count), false);
  std::vector<int> reselect;
  for (int i = 0; i < selected; i++) {
    size_t old_index = static_cast<size_t>(positions[i] - 1);
    if (old_index >= old_keys.size()) continue;
    for (int j = 0; j < count; j++) {
      if (!taken[static_cast<size_t>(j)] && new_keys[static_cast<size_t>(j)] == old_keys[old_index]) {
        taken[static_cast<size_t>(j)] = true;
        reselect.push_back(j + 1);
        break;
      }
    }
  }
  if (positions != nullptr) XtFree(reinterpret_cast<char*>(positions));
  XmListDeleteAllItems(list);
  std::vector<XmString> items;
  for (int i = 0; i < count; i++) items.push_back(XmStringCreateLocalized(lines[i]));
  if (count > 0) XmListAddItemsUnselected(list, items.data(), count, 0);
  for (XmString item : items) XmStringFree(item);
  unsigned char policy = 0;
  XtVaGetValues(list, XmNselectionPolicy, &policy, nullptr);
  XtVaSetValues(list, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
  for (int position : reselect) XmListSelectPos(list, position, False);
  XtVaSetValues(list, XmNselectionPolicy, policy, nullptr);
  old_keys = new_keys;
  if (count > 0) {
    int new_top = top;
    if (top > count) new_top = count - visible + 1;
    if (new_top < 1) new_top = 1;
    XmListSetPos(list, new_top);
  }
}

void tkHeaderReset(Widget header) {
  if (header != nullptr) XtVaSetValues(header, XmNvalue, 0, nullptr);
}

void tkListSelectAll(Widget list) {
  int count = 0;
  XtVaGetValues(list, XmNitemCount, &count, nullptr);
  unsigned char policy = 0;
  XtVaGetValues(list, XmNselectionPolicy, &policy, nullptr);
  XtVaSetValues(list, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
  XmListDeselectAllItems(list);
  for (int position = 1; position <= count; position++) XmListSelectPos(list, position, False);
  XtVaSetValues(list, XmNselectionPolicy, policy, nullptr);
}

void tkListDeselectAll(Widget list) { XmListDeselectAllItems(list); }

void tkGetSelectedItems(Widget list, char** lines) {
  int* positions = nullptr;
  int selected = 0;
  if (!XmListGetSelectedPos(list, &positions, &selected)) selected = 0;
  if (selected + 1 > selected_capacity) {
    selected_capacity = selected + 1;
    cmd_SelectedItems = static_cast<int*>(realloc(cmd_SelectedItems, sizeof(int) * selected_capacity));
  }
  int line_count = 0;
  while (lines != nullptr && lines[line_count] != nullptr) line_count++;
  cmd_N_SelectedItems = 0;
  for (int i = 0; i < selected; i++) {
    int index = positions[i] - 1;
    if (index >= line_count) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 117, "4076-001 Cannot not find the selected items\n");
      break;
    }
    cmd_SelectedItems[cmd_N_SelectedItems++] = index;
  }
  cmd_SelectedItems[cmd_N_SelectedItems] = 0;
  if (positions != nullptr) XtFree(reinterpret_cast<char*>(positions));
}
