// The reservation, status-report, accounting and fair-share entries in the test process, over
// prepared central-manager replies and with recording tools on the PATH: the command texts of
// the report, collect, status-report and fair-share back ends (typed values quoted), the report
// window and its choice lists, the fair-share form and history entries, the collect prompts,
// and binding to a reservation by its whole id.
#include <gtest/gtest.h>  // before the X headers, whose None and Status macros would clash

#include "qm/ContextRef.h"
#include "qm/Machine.h"
#include "qm/Query.h"
#include "qm/Reservation.h"

#include "InProcess.h"

#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/ToggleBG.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Accounting.h"
#include "Bridge.h"
#include "JobActions.h"
#include "JobList.h"
#include "JobSenders.h"
#include "MachineActions.h"
#include "MachineList.h"
#include "MainWindow.h"
#include "Menus.h"
#include "Runner.h"

namespace gui_test {
namespace {

using Runs = std::vector<std::vector<std::string>>;
using Words = std::vector<std::string>;

class AccountingTest : public RecordingInProcess {
 protected:
  void SetUp() override {
    RecordingInProcess::SetUp();
    recorder("qmacctmrg");
    recorder("qmsummary", "echo 'summary report of' \"$@\"\n");
    recorder("qmfs", "echo 'fair share listing' \"$@\"\n");
    recorder("qmbind");
    recorder("qmq", "echo \"analysis of $2\"\n");
    setenv("PATH", (dir_.file("bin") + ":" + saved_path_).c_str(), 1);
    Summary_Commands = SummaryCommands();
  }

  // Lists the steps "host.job.step owner" in the jobs window and selects those at the positions.
  void list_steps(const std::vector<std::string>& steps, std::initializer_list<int> selected) {
    cmd_ProcList.clear();
    cmd_ProcStrings.clear();
    for (const std::string& text : steps) {
      auto record = std::make_unique<StepRecord>();
      std::string id = text.substr(0, text.find(' '));
      size_t step_dot = id.rfind('.'), job_dot = id.rfind('.', step_dot - 1);
      record->kind = 10;
      record->host = id.substr(0, job_dot);
      record->job_number = std::stoi(id.substr(job_dot + 1, step_dot - job_dot - 1));
      record->step_number = std::stoi(id.substr(step_dot + 1));
      record->owner = text.substr(text.find(' ') + 1);
      record->class_name = "short";
      record->group = "grp";
      cmd_ProcList.push_back(record.get());
      cmd_ProcStrings.push_back(format_proc_gui(record.get()));
      records_.push_back(std::move(record));
    }
    cmd_Nprocs = static_cast<int>(cmd_ProcList.size());
    std::vector<char*> lines;
    for (std::string& line : cmd_ProcStrings) lines.push_back(line.data());
    lines.push_back(nullptr);
    tkListRefresh(job_status, lines.data(), cmd_Nprocs);
    select_lines(job_status, selected);
  }
  static void select_lines(Widget list, std::initializer_list<int> positions) {
    XmListDeselectAllItems(list);
    XtVaSetValues(list, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
    for (int position : positions) XmListSelectPos(list, position + 1, False);
    XtVaSetValues(list, XmNselectionPolicy, XmEXTENDED_SELECT, nullptr);
  }
  // Lists the machines in the machines window from a prepared reply.
  static void list_machines(const std::vector<std::string>& names) {
    std::vector<ContextRef<Machine>> held;
    std::vector<Machine*> raw;
    for (const std::string& name : names) {
      held.emplace_back(new Machine, "test");
      held.back()->init(string(name.c_str()));
      held.back()->set_startd_state(string("Idle"));
      raw.push_back(held.back().get());
    }
    std::string bytes;
    ASSERT_EQ(encode_machine_reply(raw.data(), static_cast<int>(raw.size()), bytes, 1), 1);
    xq_prepare_reply(bytes);
    HostRefresh();
  }
  // The prepared reply of the reservations (id, state).
  static void prepare_reservations(const std::vector<std::pair<std::string, int>>& reservations) {
    std::vector<ContextRef<Reservation>> held;
    std::vector<Reservation*> raw;
    for (const auto& [id, state] : reservations) {
      held.emplace_back(new Reservation, "test");
      held.back()->set_reservation_id(id.c_str());
      held.back()->set_owner("root");
      held.back()->setReservationStatus(state);
      raw.push_back(held.back().get());
    }
    std::string bytes;
    ASSERT_TRUE(encode_reservation_reply(raw.data(), static_cast<int>(raw.size()), bytes));
    xq_prepare_reply(bytes);
  }
  Runs wait_runs(const std::string& tool, size_t count) {
    pump_until([&] { return runs(tool).size() >= count; });
    return runs(tool);
  }
  static Widget newest(const char* name) { return gui_drive::newest(name); }
  // A click of button 1 at the gadget's centre (a gadget has no window of its own).
  static void press_gadget(Widget gadget) { gui_drive::click(gadget); }
  static std::string field_text(BuildField& field) {
    char* value = XmTextGetString(field.widget);
    std::string copy = value != nullptr ? value : "";
    XtFree(value);
    return copy;
  }
  static void set_field(BuildField& field, const char* text) { XmTextSetString(field.widget, const_cast<char*>(text)); }
  static void choose(Widget box, const char* text, int reason = XmCR_OK) {
    XmString value = XmStringCreateLocalized(const_cast<char*>(text));
    XmSelectionBoxCallbackStruct answer = {};
    answer.reason = reason;
    answer.value = value;
    XtCallCallbacks(box, reason == XmCR_NO_MATCH ? XmNnoMatchCallback : XmNokCallback, &answer);
    XmStringFree(value);
    pump();
  }
  static Words box_items(Widget box) {
    XmStringTable items = nullptr;
    int count = 0;
    XtVaGetValues(box, XmNlistItems, &items, XmNlistItemCount, &count, nullptr);
    Words out;
    for (int i = 0; i < count; i++) {
      char* text = nullptr;
      XmStringGetLtoR(items[i], XmFONTLIST_DEFAULT_TAG, &text);
      out.emplace_back(text != nullptr ? text : "");
      XtFree(text);
    }
    return out;
  }
  static std::string popup_text() {
    Widget text = details_window != nullptr ? XtNameToWidget(details_window, "*text") : nullptr;
    if (text == nullptr) return "<none>";
    char* value = XmTextGetString(text);
    std::string copy = value;
    XtFree(value);
    return copy;
  }

  std::vector<std::unique_ptr<StepRecord>> records_;
};

// The command texts: the report line with its blank runs, the record emptied by each report,
// the collect lines, the status report line, the fair-share lists and the quoting of typed text.
TEST_F(AccountingTest, CommandTexts) {
  cmdSetReportFormat(1);
  cmdSetReportUser("root");
  EXPECT_EQ(cmdReport(), "qmsummary -l" + std::string(5, ' ') + "-u root" + std::string(9, ' '));
  cmdSetReportFormat(0);
  EXPECT_EQ(cmdReport(), "qmsummary" + std::string(17, ' '));
  cmdSetReportFormat(2);
  cmdSetReportStart("01/01/2026");
  cmdSetReportStartTo("01/31/2026");
  cmdSetReportEnd("02/01/2026");
  cmdSetReportEndTo("");
  EXPECT_EQ(cmdReport(), "qmsummary -l -x -s 01/01/2026 to 01/31/2026 -e 02/01/2026" + std::string(11, ' '));
  // Typed values arrive as one word each, whatever they hold.
  cmdSetReportUser("a b'c");
  cmdSetReportInput("hist;rm -rf x");
  cmdSetReportOutput("$(reboot)");
  std::string line = cmdReport();
  EXPECT_NE(line.find(" -u 'a b'\\''c' "), std::string::npos) << line;
  EXPECT_NE(line.find(" 'hist;rm -rf x' > '$(reboot)'"), std::string::npos) << line;
  EXPECT_TRUE(Summary_Commands.user.empty() && Summary_Commands.output.empty());
  EXPECT_EQ(Summary_Commands.format_number, 2);

  EXPECT_EQ(cmdCollectAcctRes("", {"m1", "m2"}), "qmacctmrg -R  -h m1 m2 ");
  EXPECT_EQ(cmdCollectAcctRes(nullptr, {}), "qmacctmrg -R ");
  EXPECT_EQ(cmdCollectAcctMrg("/tmp/a b", {"m1"}), "qmacctmrg -h m1 -d '/tmp/a b'");
  EXPECT_EQ(cmdCollectAcctMrg("", {"m1", "m;2"}), "qmacctmrg -h m1 'm;2' ");

  JobSnapshot two = {{"h1", 11, 0, "nobody", "c", "g"}, {"h1", 12, 0, "nobody", "c", "g"}};
  EXPECT_EQ(job_status_report_line(nullptr, two), "qmq -s  h1.11.0 h1.12.0 2>/dev/null");
  EXPECT_EQ(job_status_report_line("m 1", {two[0]}), "qmq -h 'm 1' -s  h1.11.0 2>/dev/null");

  cmdSetFSSUser("root  o'neil");
  cmdSetFSSGroup("");
  EXPECT_EQ(cmdSetFSS_UG(), "qmfs  -u root 'o'\\''neil'");
  EXPECT_EQ(cmdSetFSS_UG(), "");  // the lists were consumed
  cmdSetFSSUser(nullptr);
  cmdSetFSSGroup("staff wheel");
  EXPECT_EQ(cmdSetFSS_UG(), "qmfs  -g staff wheel");
}

// The report window: built once (fields kept between uses), the Section list's OK and a typed
// value that is in no list, and OK running qmsummary into the message window or into a file.
TEST_F(AccountingTest, ReportWindow) {
  start({});
  HostReportData();
  pump();
  ASSERT_NE(report_window, nullptr);
  EXPECT_TRUE(viewable(report_window));
  for (const char* name : {"*reporter*radioform", "*reporter*options_form", "*reporter*rangeform",
                           "*reporter*rangetoform", "*reporter*fileform"}) {
    EXPECT_NE(widget(name), nullptr) << name;
  }
  Widget short_toggle = widget("*reporter*Short");
  Widget long_toggle = widget("*reporter*Long");
  ASSERT_NE(long_toggle, nullptr);
  EXPECT_TRUE(XmToggleButtonGadgetGetState(short_toggle));
  press_gadget(long_toggle);
  EXPECT_TRUE(XmToggleButtonGadgetGetState(long_toggle));
  EXPECT_EQ(Summary_Commands.format_number, 1);
  set_field(ReportOptions[0], "root");
  XtCallCallbacks(widget("*reporter*Cancel"), XmNactivateCallback, nullptr);
  pump();
  EXPECT_FALSE(viewable(report_window));
  HostReportData();
  pump();
  EXPECT_TRUE(viewable(report_window));
  EXPECT_EQ(field_text(ReportOptions[0]), "root");
  EXPECT_TRUE(XmToggleButtonGadgetGetState(long_toggle));

  // The Section list: OK puts the section into the field; a typed word of no list is refused.
  Widget section_choices = XtNameToWidget(XtParent(ReportOptions[7].widget), "Choices");
  ASSERT_NE(section_choices, nullptr);
  XtCallCallbacks(section_choices, XmNactivateCallback, nullptr);
  pump();
  Widget box = newest("section_type");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box_items(box).size(), 11u);
  EXPECT_EQ(box_items(box)[6], "week");
  choose(box, "week");
  EXPECT_EQ(field_text(ReportOptions[7]), "week");
  XtCallCallbacks(section_choices, XmNactivateCallback, nullptr);
  pump();
  choose(newest("section_type"), "weekly", XmCR_NO_MATCH);
  Widget error = newest("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(gui_drive::message_of(error), "4076-007 Not a valid selection.  Field is not set.");
  EXPECT_EQ(field_text(ReportOptions[7]), "week");
  Widget type_choices = XtNameToWidget(XtParent(ReportOptions[6].widget), "Choices");
  XtCallCallbacks(type_choices, XmNactivateCallback, nullptr);
  pump();
  EXPECT_EQ(box_items(newest("report_type")),
            (Words{"resource", "avgthroughput", "maxthroughput", "minthroughput", "throughput", "numeric"}));

  // OK: the fields through their setters, qmsummary run, the window popped down.
  set_field(FileInfo[0], "/var/hist file");
  XtCallCallbacks(widget("*reporter*OK"), XmNactivateCallback, nullptr);
  Runs ran = wait_runs("qmsummary", 1);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], (Words{"qmsummary", "-l", "-u", "root", "-d", "week", "/var/hist file"}));
  EXPECT_TRUE(pump_until([] { return window_text().find("summary report of -l -u root") != std::string::npos; }));
  EXPECT_FALSE(viewable(report_window));
  EXPECT_TRUE(Summary_Commands.user.empty());

  // With Output set the report lands in that file.
  std::string out = dir_.file("report out.txt");
  set_field(FileInfo[1], out.c_str());
  set_field(ReportOptions[0], "");
  HostReportCb();
  ASSERT_EQ(wait_runs("qmsummary", 2).size(), 2u);
  EXPECT_TRUE(pump_until([&] { return ScratchDir::read(out).find("summary report of -l -d week") == 0; }))
      << ScratchDir::read(out);
}

// Fair share: all shares, the user and group form (lists word by word, empty fields showing all
// shares), save, restore and reset with their messages, and qmfs printing nothing.
TEST_F(AccountingTest, FairShareEntries) {
  start({"-xrm", "*prompt: True"});
  HostFairShareShowALL();
  ASSERT_EQ(wait_runs("qmfs", 1).size(), 1u);
  EXPECT_EQ(runs("qmfs")[0], (Words{"qmfs"}));
  EXPECT_NE(popup_text().find("fair share listing"), std::string::npos) << popup_text();

  tkHostFairShareShowUG();
  pump();
  ASSERT_NE(fss_window, nullptr);
  EXPECT_TRUE(viewable(fss_window));
  EXPECT_NE(widget("*fss*fssfrm.fssform"), nullptr);
  set_field(Basic_FSS_Information[0], "root  nobody");
  set_field(Basic_FSS_Information[1], "wheel");
  XtCallCallbacks(widget("*fss*Ok"), XmNactivateCallback, nullptr);
  ASSERT_EQ(wait_runs("qmfs", 2).size(), 2u);
  EXPECT_EQ(runs("qmfs")[1], (Words{"qmfs", "-u", "root", "nobody", "-g", "wheel"}));
  EXPECT_NE(popup_text().find("fair share listing -u root nobody -g wheel"), std::string::npos);
  EXPECT_FALSE(viewable(fss_window));
  tkHostFairShareShowUG();
  set_field(Basic_FSS_Information[0], "");
  set_field(Basic_FSS_Information[1], "");
  XtCallCallbacks(widget("*fss*Ok"), XmNactivateCallback, nullptr);
  ASSERT_EQ(wait_runs("qmfs", 3).size(), 3u);
  EXPECT_EQ(runs("qmfs")[2], (Words{"qmfs"}));

  // Save: an empty text runs nothing; a directory with a blank is one word.
  HostFairShareSave();
  answer_prompt("");
  EXPECT_NE(window_text().find("4076-129 No directory path was specified when using the Save option for the Fair "
                               "Share Command."),
            std::string::npos);
  std::string directory = dir_.file("fs save");
  HostFairShareSave();
  answer_prompt(directory.c_str());
  ASSERT_EQ(wait_runs("qmfs", 4).size(), 4u);
  EXPECT_EQ(runs("qmfs")[3], (Words{"qmfs", "-s", directory}));
  HostFairShareSave();
  EXPECT_EQ(prompt_value(), directory);  // the last directory saved to
  answer_prompt("");

  // Restore: an empty name runs nothing; a file is logged and restored.
  HostFairShareRestore();
  answer_prompt("");
  EXPECT_NE(window_text().find("No filename was specified when using the Restore option for the Fair Share Command."),
            std::string::npos);
  std::string file = dir_.write("fs save/history", "x");
  HostFairShareRestore();
  answer_prompt(file.c_str());
  ASSERT_EQ(wait_runs("qmfs", 5).size(), 5u);
  EXPECT_EQ(runs("qmfs")[4], (Words{"qmfs", "-r", file}));
  EXPECT_NE(window_text().find("Restoring Fair Share information from " + file + "."), std::string::npos);

  // Reset asks first; Yes runs qmfs -r without a file.
  HostFairShareReset();
  pump();
  Widget verify = newest("verify");
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(gui_drive::message_of(verify), "Resetting Fair Share Historic Data. Are you sure?");
  XtCallCallbacks(verify, XmNokCallback, nullptr);
  ASSERT_EQ(wait_runs("qmfs", 6).size(), 6u);
  EXPECT_EQ(runs("qmfs")[5], (Words{"qmfs", "-r"}));
  EXPECT_NE(window_text().find("Resetting Fair Share Historic Data."), std::string::npos);

  // A qmfs that prints nothing on its standard output.
  recorder("qmfs", "echo 'fair share is off' >&2\n");
  HostFairShareShowALL();
  EXPECT_TRUE(pump_until(
      [] { return window_text().find("4076-119 Cannot get the Fair Share information.") != std::string::npos; }));
}

// Collect: a machine is needed for accounting data; the reservation data may go without one.
TEST_F(AccountingTest, CollectPrompts) {
  start({});
  list_machines({"m1.example.org", "m2.example.org"});
  select_lines(machine_status, {});
  HostCollectData();
  EXPECT_NE(window_text().find("4076-033 No host selected for Collecting data."), std::string::npos);
  EXPECT_EQ(prompt_value(), "<none>");
  select_lines(machine_status, {1});
  std::string directory = dir_.file("acct dir");
  HostCollectData();
  answer_prompt(directory.c_str());
  ASSERT_EQ(wait_runs("qmacctmrg", 1).size(), 1u);
  EXPECT_EQ(runs("qmacctmrg")[0], (Words{"qmacctmrg", "-h", "m2.example.org", "-d", directory}));
  HostCollectResData();
  answer_prompt(directory.c_str());
  ASSERT_EQ(wait_runs("qmacctmrg", 2).size(), 2u);
  EXPECT_EQ(runs("qmacctmrg")[1], (Words{"qmacctmrg", "-R", "-h", "m2.example.org", "-d", directory}));
  select_lines(machine_status, {});
  HostCollectResData();
  answer_prompt("");
  ASSERT_EQ(wait_runs("qmacctmrg", 3).size(), 3u);
  EXPECT_EQ(runs("qmacctmrg")[2], (Words{"qmacctmrg", "-R"}));
}

// Bind: the reservations that are neither cancelled nor complete, a long id shown short and sent
// whole, a typed id of none, no reservation at all, every one cancelled, a failed query; Unbind
// and the status report.
TEST_F(AccountingTest, BindUnbindAndStatusReport) {
  start({});
  list_steps({"h1.11.0 root", "h1.12.0 root"}, {});
  JobBind();
  JobStatusReport();
  EXPECT_NE(window_text().find("4076-009 No jobs are selected."), std::string::npos);
  EXPECT_EQ(newest("Res_ID_selection"), nullptr);

  const std::string long_id = "node7.rack12.cluster-west.example.org.3.r";  // 40 characters and more
  ASSERT_GE(long_id.size(), 40u);
  list_steps({"h1.11.0 root", "h1.12.0 root"}, {0});
  prepare_reservations({{"c1.1.r", Reservation::ACTIVE}, {"c1.2.r", Reservation::CANCEL},
                        {long_id, Reservation::WAITING}, {"c1.4.r", Reservation::COMPLETE}});
  int armed = job_refreshes_armed();
  JobBind();
  pump();
  Widget box = newest("Res_ID_selection");
  ASSERT_NE(box, nullptr);
  Words items = box_items(box);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "c1.1.r");
  EXPECT_EQ(items[1], "node7.3.r");
  choose(box, items[1].c_str());
  ASSERT_EQ(wait_runs("qmbind", 1).size(), 1u);
  EXPECT_EQ(runs("qmbind")[0], (Words{"qmbind", "-R", long_id, "h1.11.0"}));
  EXPECT_EQ(job_refreshes_armed(), armed + 1);

  list_steps({"h1.11.0 root", "h1.12.0 root"}, {0});
  prepare_reservations({{"c1.1.r", Reservation::ACTIVE}});
  JobBind();
  pump();
  choose(newest("Res_ID_selection"), "c1.9.r", XmCR_NO_MATCH);
  EXPECT_NE(window_text().find("4076-122 The value entered does not match an existing reservation ID."),
            std::string::npos);
  EXPECT_EQ(runs("qmbind").size(), 1u);

  list_steps({"h1.11.0 root", "h1.12.0 root"}, {0});
  prepare_reservations({});
  JobBind();
  EXPECT_NE(window_text().find("There are no reservations to bind jobs to."), std::string::npos);
  prepare_reservations({{"c1.2.r", Reservation::CANCEL}});
  JobBind();
  pump();
  Widget empty_box = newest("Res_ID_selection");
  ASSERT_NE(empty_box, nullptr);
  EXPECT_TRUE(box_items(empty_box).empty());
  xq_fail_next_queries(1);
  JobBind();
  EXPECT_NE(window_text().find("4076-124 Error receiving reservation data."), std::string::npos);

  list_steps({"h1.11.0 root", "h1.12.0 root"}, {1});
  JobUnBind();
  ASSERT_EQ(wait_runs("qmbind", 2).size(), 2u);
  EXPECT_EQ(runs("qmbind")[1], (Words{"qmbind", "-r", "h1.12.0"}));
  list_steps({"h1.11.0 root", "h1.12.0 root"}, {1});
  JobStatusReport();
  ASSERT_EQ(runs("qmq").size(), 1u);
  EXPECT_EQ(runs("qmq")[0], (Words{"qmq", "-s", "h1.12.0"}));
  EXPECT_NE(popup_text().find("analysis of h1.12.0"), std::string::npos) << popup_text();
}

// The new rows of both builds' menus and their labels.
TEST_F(AccountingTest, MenuRows) {
  start({});
  for (const char* path : {"*job_status*Actions_Bind", "*job_status*Actions_Unbind", "*job_status*Actions_Status",
                           "*machine_status*Admin_Collect", "*machine_status*Admin_CollectRes",
                           "*machine_status*Admin_Report", "*machine_status*Admin_FairShare_Show_ShowALL",
                           "*machine_status*Admin_FairShare_Show_ShowUG", "*machine_status*Admin_FairShare_Save",
                           "*machine_status*Admin_FairShare_Restore", "*machine_status*Admin_FairShare_Reset"}) {
    EXPECT_NE(widget(path), nullptr) << path;
  }
  EXPECT_EQ(gui_drive::string_resource(widget("*job_status*Actions_Bind"), XmNlabelString), "Bind to Reservation");
  EXPECT_EQ(gui_drive::string_resource(widget("*machine_status*Admin_FairShare_Show_ShowUG"), XmNlabelString),
            "User and Group Shares");
}

TEST_F(AccountingTest, ReducedBuildKeepsTheStatusReportOnly) {
  start({}, GuiBuild::Reduced);
  EXPECT_NE(widget("*job_status*Actions_Status"), nullptr);
  EXPECT_EQ(widget("*job_status*Actions_Bind"), nullptr);
  EXPECT_EQ(widget("*job_status*Actions_Unbind"), nullptr);
  EXPECT_EQ(widget("*machine_status*Admin_Collect"), nullptr);
}

}  // namespace
}  // namespace gui_test
