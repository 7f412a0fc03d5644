// The "Submit a Job" window of the File menus: a file selection box over the job command files of
// the working directory, whose OK submits the chosen file, with Edit and Shell buttons and, in a
// multi-cluster configuration, Change_Cluster.
// The library before the X headers, whose macros would clash with it.
#include "qm/ClientText.h"

#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/PushB.h>
#include <Xm/Text.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "BuilderSubmitWindow.h"

#include "Bridge.h"
#include "Builder.h"
#include "BuilderSubWindows.h"
#include "Dialogs.h"
#include "GuiState.h"
#include "Menus.h"
#include "Messages.h"
#include "Runner.h"

Widget job_submit_window = nullptr;
Widget job_submit = nullptr;

namespace {

std::string xm_string_text(XmString value) {
  if (value == nullptr) return "";
  char* text = static_cast<char*>(XmStringUnparse(value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
  std::string copy = text != nullptr ? text : "";
  XtFree(text);
  return copy;
}

// The name in the box's text field.
std::string text_field_name() {
  Widget field = XmFileSelectionBoxGetChild(job_submit, XmDIALOG_TEXT);
  if (field == nullptr) return "";
  char* text = XmTextGetString(field);
  std::string copy = text != nullptr ? text : "";
  XtFree(text);
  return copy;
}

void set_title(const std::string& title) {
  if (job_submit_window != nullptr) XtVaSetValues(job_submit_window, XmNtitle, title.c_str(), nullptr);
}

void popdown_submit(Widget, XtPointer, XtPointer) {
  if (job_submit_window != nullptr) XtPopdown(job_submit_window);
}
void help_cb(Widget widget, XtPointer topic, XtPointer) { tkHelp(widget, static_cast<int>(reinterpret_cast<long>(topic))); }

bool multicluster() { return config_info.local_cluster != nullptr; }

Widget add_button(Widget form, const char* name, XtCallbackProc callback, int help, int left, int right) {
  Widget button = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, form, XmNleftAttachment, XmATTACH_POSITION,
                                          XmNleftPosition, left, XmNrightAttachment, XmATTACH_POSITION,
                                          XmNrightPosition, right, XmNtopAttachment, XmATTACH_FORM,
                                          XmNbottomAttachment, XmATTACH_FORM, nullptr);
  XtAddCallback(button, XmNactivateCallback, callback, nullptr);
  tkAddHelp(button, help);
  return button;
}

}  // namespace

void build_chdir(const char* path) {
  if (path == nullptr) return;
  std::string text = path;
  size_t slash = text.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  if (directory == ".") return;
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, "Changing directories to %s\n", directory.c_str());
  if (chdir(directory.c_str()) != 0) {
    xqmill_dprintf(GUI_D_ALWAYS, 0, "Cannot change directories to %s\n", directory.c_str());
  }
}

void build_submit(Widget, XtPointer, XtPointer call_data) {
  auto* call = static_cast<XmFileSelectionBoxCallbackStruct*>(call_data);
  std::string file = call != nullptr ? xm_string_text(call->value) : text_field_name();
  if (file.empty()) return;
  build_chdir(file.c_str());
  cmdSubmit(file.c_str(), 0, 0);
}

void build_submit_edit(Widget, XtPointer, XtPointer) {
  const char* command = app_data.editCommand != nullptr && *app_data.editCommand != '\0' ? app_data.editCommand
                                                                                        : "xterm -e vi";
  std::string name = text_field_name();
  build_chdir(name.c_str());
  // The name is the user's text: one shell word, never shell syntax.
  std::string line = std::string(command) + " " + sh_word(name) + " &";
  tkSystem(line.c_str());
}

void build_submit_shell(Widget, XtPointer, XtPointer) {
  const char* command = app_data.shellCommand != nullptr && *app_data.shellCommand != '\0' ? app_data.shellCommand
                                                                                          : "xterm";
  std::string name = text_field_name();
  build_chdir(name.c_str());
  std::string line = std::string(command) + " &";
  tkSystem(line.c_str());
}

void cluster_select_cb(const char* list) { bldSubmitCluster(list); }

void build_submit_cluster(Widget, XtPointer, XtPointer) { bldClusterSelect(job_submit_window, cluster_select_cb); }

void bldSubmitCluster(const char* list) {
  free(submit_cluster);
  submit_cluster = nullptr;
  if (list == nullptr) return;
  submit_cluster = strdup(list);
  std::string trimmed = list;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  if (strcasecmp(trimmed.c_str(), "any") == 0) {
    set_title(xq_catalogue_text(nullptr, 34, 152, "Submit a job to any cluster"));
  } else if (trimmed.empty()) {
    set_title(xq_catalogue_text(nullptr, 34, 153, "Submit a job"));
  } else {
    set_title(builder_format(34, 151, "Submit a job to %1$s ", trimmed.c_str()));
  }
  if (job_submit_window != nullptr) {
    XtPopdown(job_submit_window);
    XtPopup(job_submit_window, XtGrabNone);
  }
}

void BuildSubmit(Widget, XtPointer, XtPointer) {
  if (job_submit_window == nullptr) {
    std::string pattern = "*.cmd";
    if (char* directory = get_real_cwd("", MyUserName)) {
      pattern = std::string(directory) + "/" + "*.cmd";
      free(directory);
    }
    job_submit_window = tkBuildShell("submit", tkClose);
    XmString mask = XmStringCreateLocalized(const_cast<char*>(pattern.c_str()));
    job_submit = XmCreateFileSelectionBox(job_submit_window, const_cast<char*>("submit"), nullptr, 0);
    XtVaSetValues(job_submit, XmNdirMask, mask, nullptr);
    XmStringFree(mask);
    XtAddCallback(job_submit, XmNokCallback, build_submit, nullptr);
    XtAddCallback(job_submit, XmNcancelCallback, popdown_submit, nullptr);
    XtAddCallback(job_submit, XmNhelpCallback, help_cb, reinterpret_cast<XtPointer>(7L));
    const struct {
      unsigned char child;
      int help;
    } kHelp[] = {{XmDIALOG_OK_BUTTON, 62}, {XmDIALOG_CANCEL_BUTTON, 48}, {XmDIALOG_APPLY_BUTTON, 63},
                 {XmDIALOG_HELP_BUTTON, 49}};
    for (const auto& entry : kHelp) {
      if (Widget button = XmFileSelectionBoxGetChild(job_submit, entry.child)) tkAddHelp(button, entry.help);
    }
    Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, job_submit, XmNfractionBase, 100, nullptr);
    if (multicluster()) {
      add_button(form, "Edit", build_submit_edit, 64, 0, 32);
      add_button(form, "Shell", build_submit_shell, 81, 34, 65);
      add_button(form, "Change_Cluster", build_submit_cluster, 278, 67, 100);
    } else {
      add_button(form, "Edit", build_submit_edit, 64, 0, 48);
      add_button(form, "Shell", build_submit_shell, 81, 52, 100);
    }
    XtManageChild(job_submit);
    if (app_data.XCluster != nullptr && *app_data.XCluster != '\0') {
      free(submit_cluster);
      submit_cluster = strdup(app_data.XCluster);
      set_title(builder_format(34, 151, "Submit a job to %1$s ", app_data.XCluster));
    }
  }
  XtPopup(job_submit_window, XtGrabNone);
  if (XtIsRealized(job_submit_window)) XRaiseWindow(XtDisplay(job_submit_window), XtWindow(job_submit_window));
}
