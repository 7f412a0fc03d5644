#include "JobActions.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Bridge.h"
#include "GroupDefault.h"
#include "GuiState.h"
#include "JobList.h"
#include "MainWindow.h"

namespace {

bool first_refresh = true;

// The resource's text, or the value of its placeholder word.
std::string selection_text(const char* resource, const char* placeholder, const std::string& value) {
  if (resource == nullptr) return value;
  return strcmp(resource, placeholder) == 0 ? value : std::string(resource);
}

std::string default_group() {
  char* group = cmdGetGroupDefault(MyUserName);
  std::string copy = group != nullptr ? group : "";
  free(group);
  return copy;
}

// The first call's filter set-up; false when its text gives nothing to query.
bool set_up_filter() {
  first_refresh = false;
  JobUserSelectionString = selection_text(app_data.job_select_name, "yourname", MyUserName);
  JobHostSelectionString = selection_text(app_data.job_select_machine, "yourmachine", xq_official_host_name());
  JobGroupSelectionString =
      app_data.job_select_group != nullptr && strcmp(app_data.job_select_group, "yourgroup") != 0
          ? std::string(app_data.job_select_group)
          : default_group();
  JobSelectionParameters = oldJobSelectionParameters = app_data.job_filter;
  int filter = JobSelectionParameters;
  if (filter >= 0 && filter <= 2) return cmdParseQueryParms(JobUserSelectionString.c_str()) != 0;
  if (filter >= 3 && filter <= 5) return cmdParseQueryParms(JobHostSelectionString.c_str()) != 0;
  if (filter >= 10 && filter <= 12) return cmdParseQueryParms(JobGroupSelectionString.c_str()) != 0;
  if (filter == 6) JobSelectionParameters = 9;  // no step identifiers yet: every job
  cmdParseQueryParms(nullptr);
  return true;
}

}  // namespace

void JobRefresh(Widget, XtPointer, XtPointer) {
  if (first_refresh && !set_up_filter()) return;
  cmdJobList();
  if (job_status == nullptr) return;
  std::vector<char*> lines;
  for (std::string& line : cmd_ProcStrings) lines.push_back(line.data());
  lines.push_back(nullptr);
  tkListRefresh(job_status, lines.data(), static_cast<int>(cmd_ProcStrings.size()));
  tkHeaderReset(job_header);
}

void JobLineSelect(Widget, XtPointer deselect, XtPointer) {
  if (deselect != nullptr) {
    tkListDeselectAll(job_status);
  } else {
    tkListSelectAll(job_status);
  }
}
