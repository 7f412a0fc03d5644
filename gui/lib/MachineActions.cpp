#include "MachineActions.h"

#include <string>
#include <vector>

#include "FindManager.h"
#include "MachineList.h"
#include "MainWindow.h"
#include "Messages.h"

namespace {

// Redraws the machine list from the lines held, keeping the selection by machine name.
void redraw_machine_list() {
  if (machine_status == nullptr) return;
  std::vector<char*> lines, keys;
  for (std::string& line : cmd_StatusStrings) lines.push_back(line.data());
  for (StatusLine* line : cmd_StatusList) keys.push_back(line->name.data());
  lines.push_back(nullptr);
  keys.push_back(nullptr);
  tkListRefresh(machine_status, lines.data(), cmd_Nmachines, keys.data());
}

int last_primary = -1;
int last_secondary = -1;

void sort_changed(int kind, bool primary) {
  int& last = primary ? last_primary : last_secondary;
  if (kind == last) return;
  last = kind;
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, primary ? "HostSort by (%d)\n" : "Secondary HostSort by (%d)\n", kind);
  cmdResortMachineList(last_primary, last_secondary);
  if (primary && kind == 16) cmdStatusList();
  redraw_machine_list();
}

}  // namespace

void HostRefresh(Widget, XtPointer, XtPointer) {
  static bool first = true;
  if (first) HostSelectionParameters = 8;
  first = false;
  cmdStatusList();
  if (machine_status == nullptr) return;
  redraw_machine_list();
  tkHeaderReset(machine_header);
}

void HostSort(int kind) { sort_changed(kind, true); }
void HostSort2(int kind) { sort_changed(kind, false); }

void HostFindCM(Widget, XtPointer, XtPointer) { cmdFindCM(); }
void HostFindSchedd(Widget, XtPointer, XtPointer) { cmdFindSchedd(); }
void HostFindScheduler(Widget, XtPointer, XtPointer) { cmdFindScheduler(); }

void HostLineSelect(Widget, XtPointer deselect, XtPointer) {
  if (deselect != nullptr) {
    tkListDeselectAll(machine_status);
  } else {
    tkListSelectAll(machine_status);
  }
}
