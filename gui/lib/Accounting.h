// The accounting, report and fair-share entries of the machines window: the back ends that build
// the command lines of qmacctmrg, qmsummary and qmfs (and the job status report of qmq -s), the
// accounting report window and the fair-share form, and the Admin menu callbacks that drive them.
//
// Every typed text (a directory, a file name, a report field, a user or group name) and every
// machine name reaches its command line through sh_word behind its prefix; the users and groups
// of the fair-share form are lists, each word quoted on its own. The command lines are built in
// std::string. Everything runs on the event loop.
#ifndef QM_GUI_ACCOUNTING_H
#define QM_GUI_ACCOUNTING_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

#include "BuildFields.h"
#include "HostSenders.h"
#include "JobSenders.h"

// --- Report request ----------------------------------------------------------------------------
// The report record: every text is empty while its field is not set, else its prefix and the
// quoted text; format_number is 0 (short), 1 (long) or 2 (extended).
struct SummaryCommands {
  std::string format, start, start_to, end, end_to, input, output, user, class_name, group, unix_group, host, type,
      section, jobid;
  int format_number = 0;
};
extern SummaryCommands Summary_Commands;

// The setters of the report window's fields: a null or empty text clears the field.
void cmdSetReportFormat(int number);
void cmdSetReportStart(const char* text);
void cmdSetReportStartTo(const char* text);
void cmdSetReportEnd(const char* text);
void cmdSetReportEndTo(const char* text);
void cmdSetReportUser(const char* text);
void cmdSetReportClass(const char* text);
void cmdSetReportQmillGroup(const char* text);
void cmdSetReportUnixGroup(const char* text);
void cmdSetReportHost(const char* text);
void cmdSetReportJobid(const char* text);
void cmdSetReportType(const char* text);
void cmdSetReportSection(const char* text);
void cmdSetReportInput(const char* text);
void cmdSetReportOutput(const char* text);

// The qmsummary line of the record (an unset field leaves its blank run); empties every text
// field of the record (the format number stays).
std::string cmdReport();
// "qmacctmrg -h ", each machine and a blank, then "-d " and the directory when it is not empty.
std::string cmdCollectAcctMrg(const char* directory, const MachineSnapshot& names);
// "qmacctmrg -R ", then " -h " and each machine and a blank when machines are given, then "-d "
// and the directory when it is not empty.
std::string cmdCollectAcctRes(const char* directory, const MachineSnapshot& names);
// "qmq -s " ("qmq -h <host> -s " with a host), a blank and each step id, " 2>/dev/null".
std::string job_status_report_line(const char* host, const JobSnapshot& steps);
// The lines above run with their output captured (null when nothing was printed).
char** cmdJobStatusReport(const char* host, const JobSnapshot& steps);

// --- Fair share --------------------------------------------------------------------------------
char** cmdFairShareShowALL();
// The users and groups of the fair-share form (an empty or null text leaves the list unset).
void cmdSetFSSUser(const char* text);
void cmdSetFSSGroup(const char* text);
// "qmfs ", then " -u " and the users, then " -g " and the groups (each word on its own); empty
// when neither list is set. Both lists are unset afterwards.
std::string cmdSetFSS_UG();
char** cmdFairShareShowUG(const std::string& command);

// --- Windows -----------------------------------------------------------------------------------
// One labelled field from the descriptor in parent (null for a descriptor without name): the
// first of a column (anchor equal to parent) at the top, each later one below the previous one;
// horizontal fields side by side with the label above the input. leave_room ends the input at
// 80 % so that a Choices button fits on its right. Returns the input.
Widget Create_Field(Widget parent, BuildField* descriptor, Widget anchor, bool vertical, bool leave_room);
// Calls the collecting callbacks of the descriptor's input (no call data when value is 0).
int call_callback(BuildField* descriptor, int value);
// The accounting report window "reporter", built on first use and popped up.
void tkCreate_Report_Window();
// Pushes every field of the report window through its setter.
void tkSetReportFields();
// The fair-share form "fss", built on first use and popped up.
void tkHostFairShareShowUG(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);

// The report window's tables (their widgets are set once the window was built).
extern BuildField ReportRadioButtons[];
extern BuildField ReportOptions[];
extern BuildField RangeInfo[];
extern BuildField RangeInfoTo[];
extern BuildField FileInfo[];
extern BuildField Basic_FSS_Information[];
extern Widget report_window;
extern Widget fss_window;

// --- Admin menu callbacks ------------------------------------------------------------------------
void HostCollectData(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostCollectCb(char* text, int);
void HostCollectResData(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostCollectResCb(char* text, int);
void HostReportData(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostReportCb(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostFairShareSave(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void FairShareSaveCb(char* text, int);
void HostFairShareRestore(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void FairShareRestoreCb(char* path, int);
void HostFairShareReset(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void hostReallyFairShareReset(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostFairShareShowALL(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostReallySetFairShareUG(const std::string& options);

#endif
