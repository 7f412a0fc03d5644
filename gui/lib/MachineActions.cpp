#include "MachineActions.h"

#include <string>
#include <vector>

#include "FindManager.h"
#include "MachineList.h"
#include "MainWindow.h"

void HostRefresh(Widget, XtPointer, XtPointer) {
  static bool first = true;
  if (first) HostSelectionParameters = 8;
  first = false;
  cmdStatusList();
  if (machine_status == nullptr) return;
  std::vector<char*> lines, keys;
  for (std::string& line : cmd_StatusStrings) lines.push_back(line.data());
  for (StatusLine* line : cmd_StatusList) keys.push_back(line->name.data());
  lines.push_back(nullptr);
  keys.push_back(nullptr);
  tkListRefresh(machine_status, lines.data(), cmd_Nmachines, keys.data());
  tkHeaderReset(machine_header);
}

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
