#include "Launch.h"

#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <X11/Shell.h>
#include <strings.h>

#include <cstdlib>
#include <string>

#include "Bridge.h"
#include "Dialogs.h"
#include "GuiState.h"
#include "Menus.h"
#include "Messages.h"
#include "Runner.h"

Widget* launch_ckbox = nullptr;

namespace {

Widget launch_shell = nullptr;

void launch_help(Widget widget, XtPointer, XtPointer) { tkHelp(widget, 263); }

bool is_local(const char* cluster) {
  return config_info.local_cluster != nullptr && strcasecmp(cluster, config_info.local_cluster) == 0;
}

}  // namespace

Widget tkLaunchDialog(Widget parent) {
  bool full = CurrentBuild == GuiBuild::Full;
  const char* title = full ? xq_catalogue_text(nullptr, 34, 147, "Start xqmill for remote clusters")
                           : xq_catalogue_text(nullptr, 34, 148, "Start xqmill_so for remote clusters");
  launch_shell = XtVaCreatePopupShell("launch", transientShellWidgetClass, parent, XmNdeleteResponse, XmDO_NOTHING,
                                      XmNtitle, title, nullptr);
  const ActionAreaItem actions[] = {{"Start", 0, cluster_launch_cb, nullptr, 0},
                                    {"Cancel", 0, tkClose, nullptr, 0},
                                    {"Help", 0, launch_help, nullptr, 0}};
  Widget work_area = tkCreate_Custom_Dialogue(launch_shell, "launch", actions, 3, false);
  Widget frame = XtVaCreateManagedWidget("launch_frame", xmFrameWidgetClass, work_area, XmNtopAttachment,
                                         XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment,
                                         XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  const char* label = full ? xq_catalogue_text(nullptr, 34, 149, "Start xqmill for the checked clusters")
                           : xq_catalogue_text(nullptr, 34, 150, "Start xqmill_so for the checked clusters");
  XmString label_string = XmStringCreateLocalized(const_cast<char*>(label));
  XtVaCreateManagedWidget("launch_label", xmLabelWidgetClass, frame, XmNchildType, XmFRAME_TITLE_CHILD,
                          XmNlabelString, label_string, nullptr);
  XmStringFree(label_string);
  Widget box = XtVaCreateManagedWidget("launch_box", xmRowColumnWidgetClass, frame, XmNradioBehavior, False,
                                       XmNchildType, XmFRAME_WORKAREA_CHILD, nullptr);
  free(launch_ckbox);
  launch_ckbox = static_cast<Widget*>(calloc(static_cast<size_t>(config_info.cluster_count) + 1, sizeof(Widget)));
  for (int i = 0; i < config_info.cluster_count; i++) {
    const char* cluster = config_info.clusters[i];
    launch_ckbox[i] = XtVaCreateWidget(cluster, xmToggleButtonWidgetClass, box, nullptr);
    if (!is_local(cluster)) XtManageChild(launch_ckbox[i]);
  }
  tkAddHelp(work_area, 263);
  XtManageChild(work_area);
  XtRealizeWidget(launch_shell);
  center_me(main_window, launch_shell);
  XtPopup(launch_shell, XtGrabExclusive);
  return launch_shell;
}

void cluster_launch_cb(Widget widget, XtPointer, XtPointer) {
  bool full = CurrentBuild == GuiBuild::Full;
  Widget shell = tkTopShell(main_window);
  Position x = 0, y = 0;
  Dimension width = 0, height = 0;
  XtVaGetValues(shell, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, nullptr);
  int next_x = x, next_y = y;
  std::string words;
  for (const std::string& word : launch_words) words += sh_word(word) + " ";
  for (int i = 0; i < config_info.cluster_count; i++) {
    const char* cluster = config_info.clusters[i];
    if (is_local(cluster) || launch_ckbox == nullptr || !XmToggleButtonGetState(launch_ckbox[i])) continue;
    if (full) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 311, "Launching xqmill for cluster %1$s.\n", cluster);
    } else {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 317, "Launching xqmill_so for cluster %1$s.\n", cluster);
    }
    next_x += 100;
    next_y += 25;
    std::string command = std::string(full ? "xqmill" : "xqmill_so") + " -X " + sh_word(cluster) + " " + words +
                          "-geometry " + std::to_string(width) + "x" + std::to_string(height) + "+" +
                          std::to_string(next_x) + "+" + std::to_string(next_y - 24) + " &";
    tkSystem(command.c_str());
  }
  tkClose(widget, launch_shell);
}
