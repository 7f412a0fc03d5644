/*
 * Builds command lines for qmacctmrg, qmsummary, qmfs and qmq, and runs them from menu callbacks,
 * prompts and two Motif forms. The forms are described by BuildField tables: Create_Field turns an
 * entry into a labelled input, and call_callback later fires that input's callbacks so that its
 * setter stores the text. Report setters fill Summary_Commands and fair-share setters fill two raw
 * lists; cmdReport and cmdSetFSS_UG turn that state into a line and empty it, so fields have to be
 * collected again before the next run. Lines go to tkSystem, or through capture_output when their
 * output is wanted back.
 */
#include "Accounting.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/ToggleBG.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Bridge.h"
#include "ChoiceDialogs.h"
#include "CmdUtil.h"
#include "Dialogs.h"
#include "GuiState.h"
#include "Menus.h"
#include "Messages.h"
#include "Prompts.h"
#include "Runner.h"

SummaryCommands Summary_Commands;
Widget report_window = nullptr;
Widget fss_window = nullptr;

namespace {

constexpr int kSet = 33;
constexpr const char* kNoFairShare = "4076-119 Cannot get the Fair Share information.\n";

// Labels come from catalogue set 34, while the messages and error texts below use kSet, so the
// same number in the two sets names different texts.
const char* label(int number, const char* fallback) { return xq_catalogue_text(nullptr, 34, number, fallback); }

// The field's stored text: empty for a null or empty text, else the prefix and the quoted text.
void set_field(std::string& field, const char* prefix, const char* text) {
  // Clearing comes first so that an emptied input also removes what an earlier collection stored;
  // the prefix is added outside the quoting and stays a separate shell word.
  field.clear();
  if (text != nullptr && text[0] != '\0') field = std::string(prefix) + sh_word(text);
}

// The words of a typed list, each quoted on its own and joined by blanks.
std::string quoted_words(const std::string& list) {
  std::istringstream words(list);
  std::string joined;
  // Splitting on white space before quoting keeps the names separate arguments; quoting the list
  // as one piece would pass it as a single name. A list of blanks gives an empty result.
  for (std::string word; words >> word;) joined += (joined.empty() ? "" : " ") + sh_word(word);
  return joined;
}

// The blank after the last machine is relied on: the collect lines append "-d " directly behind
// it. Two machines a and b give both quoted names, each followed by a blank.
std::string machine_words(const MachineSnapshot& names) {
  std::string words;
  for (const std::string& name : names) words += sh_word(name) + " ";
  return words;
}

// The typed lists are kept unquoted here, because cmdSetFSS_UG still has to split them into words.
std::string fss_users, fss_groups;

// Takes over the lines and frees them after the popup call, so a caller must not use them again.
// Null means the command printed nothing and is reported as a message instead.
void show_lines(char** lines, int help_id, int empty_number, const char* empty_text) {
  if (lines == nullptr) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, empty_number, empty_text);
    return;
  }
  tkStringsPopup(lines, help_id);
  free_strings(lines);
}

void help_of(Widget widget, XtPointer help_id, XtPointer) {
  tkHelp(widget, static_cast<int>(reinterpret_cast<long>(help_id)));
}
// Packs a small integer into callback client data; help_of reverses it with the same long cast, so
// number(98) arrives there as help id 98.
XtPointer number(long value) { return reinterpret_cast<XtPointer>(value); }

// --- Report window tables ------------------------------------------------------------------------

constexpr BuildField end_of_table() {
  // The null name is what stops the loops over a table, so each table has to end with this entry.
  return {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
}
BuildField format_toggle(const char* name, long value) {
  return {name, nullptr, nullptr, &xmToggleButtonGadgetClass, XmNvalueChangedCallback, Build_Booger,
          reinterpret_cast<XtPointer>(value), nullptr, nullptr, nullptr, 0};
}
// The setter travels as client data to Build_Get_String on the activate callback. Firing that
// callback list from code therefore stores the text just as pressing Enter does.
BuildField text_field(const char* name, TextSetter setter, int help, BuildField* children = nullptr) {
  return {name, nullptr, nullptr, &xmTextWidgetClass, XmNactivateCallback, Build_Get_String,
          reinterpret_cast<XtPointer>(setter), Text_Args, nullptr, children, help};
}

// Declared ahead because the choice tables need these addresses, while the bodies need list_ok and
// the targets defined further down.
void open_sections(Widget, XtPointer, XtPointer);
void open_types(Widget, XtPointer, XtPointer);
// The kind "choices" makes Create_Field put the button beside the input instead of inside it.
BuildField choices_button(XtCallbackProc routine) {
  return {"Choices", "choices", nullptr, &xmPushButtonWidgetClass, XmNactivateCallback, routine, nullptr,
          QM_Button_Args, nullptr, nullptr, 0};
}

// The values 0, 1 and 2 are the format numbers that cmdReport switches on; a new toggle needs a
// matching case there.
BuildField format_toggles[] = {format_toggle("Short", 0), format_toggle("Long", 1), format_toggle("Extended", 2),
                               end_of_table()};
BuildField type_choices[] = {choices_button(open_types), end_of_table()};
BuildField section_choices[] = {choices_button(open_sections), end_of_table()};

const std::vector<std::string> kSections = {"user", "group", "unixgroup", "class",  "account",  "day",
                                            "week", "month", "jobid",     "jobname", "allocated"};
const std::vector<std::string> kReportTypes = {"resource",      "avgthroughput", "maxthroughput",
                                               "minthroughput", "throughput",    "numeric"};

// The field a list box puts its choice into and the help id of its error dialogue.
struct ListTarget {
  BuildField* field;
  int help_id;
};
// The field pointers stay null until tkCreate_Report_Window fills them in, which list_ok allows
// for.
ListTarget section_target{nullptr, 167};
ListTarget type_target{nullptr, 166};

// Serves both callback slots of the choices boxes and tells a valid choice from an unknown entry
// by the reason. It writes the choice into the text input only; the report record changes when the
// field is collected.
void list_ok(Widget, XtPointer client, XtPointer call_data) {
  auto* target = static_cast<ListTarget*>(client);
  auto* answer = static_cast<XmSelectionBoxCallbackStruct*>(call_data);
  char* text = nullptr;
  if (answer != nullptr && answer->value != nullptr) XmStringGetLtoR(answer->value, XmFONTLIST_DEFAULT_TAG, &text);
  std::string chosen = text != nullptr ? text : "";
  // The text was copied into chosen above, so Motif's buffer can go before any of the returns;
  // XtFree accepts null.
  XtFree(text);
  if (answer != nullptr && answer->reason == XmCR_NO_MATCH) {
    // An unmatched entry with no text is not treated as an error: the field keeps its value and no
    // dialogue appears.
    if (chosen.empty()) return;
    tkErrorDialogue(toplevel, "error", label(103, "Error"),
                    xq_catalogue_text(nullptr, kSet, 123, "4076-007 Not a valid selection.  Field is not set."),
                    nullptr, nullptr, nullptr, nullptr, target->help_id);
    return;
  }
  if (target->field != nullptr && target->field->widget != nullptr) {
    XmTextSetString(target->field->widget, const_cast<char*>(chosen.c_str()));
  }
}

void open_sections(Widget, XtPointer, XtPointer) {
  tkCreateChoicesBox(toplevel, label(82, "Category Selections"), "section_type", label(81, "List of Categories"),
                     static_cast<int>(kSections.size()), kSections, list_ok, list_ok, 167, true, nullptr, false,
                     &section_target);
}

void open_types(Widget, XtPointer, XtPointer) {
  tkCreateChoicesBox(toplevel, label(84, "Report Type Selections"), "report_type", label(83, "List of Report Types"),
                     static_cast<int>(kReportTypes.size()), kReportTypes, list_ok, list_ok, 166, true, nullptr, false,
                     &type_target);
}

void number_setter(int value) { cmdSetReportFormat(value); }

// Text inputs are tab groups of their own, so moving to the next group takes Enter on to the next
// field.
void next_group(Widget widget, XtPointer, XtPointer) { XmProcessTraversal(widget, XmTRAVERSE_NEXT_TAB_GROUP); }

// The last form Create_Field made.
Widget last_field_form = nullptr;

// Positions are percentages of the parent. A side at 0 on the left or at 100 on the right or
// bottom is attached to the parent's edge instead: 55, 75, 0, 50 gives top 55 %, bottom 75 %, left
// on the edge and right at 50 %. The form is returned unmanaged, so the caller fills it first and
// then manages it.
Widget positioned_form(Widget parent, const char* name, int top, int bottom, int left, int right) {
  Widget form = XtVaCreateWidget(name, xmFormWidgetClass, parent, XmNfractionBase, 100, nullptr);
  XtVaSetValues(form, XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, top, nullptr);
  if (bottom >= 100) {
    XtVaSetValues(form, XmNbottomAttachment, XmATTACH_FORM, nullptr);
  } else {
    XtVaSetValues(form, XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, bottom, nullptr);
  }
  if (left <= 0) {
    XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, nullptr);
  } else {
    XtVaSetValues(form, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, left, nullptr);
  }
  if (right >= 100) {
    XtVaSetValues(form, XmNrightAttachment, XmATTACH_FORM, nullptr);
  } else {
    XtVaSetValues(form, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, right, nullptr);
  }
  return form;
}

void create_column(Widget parent, BuildField* table, bool leave_room) {
  for (BuildField* field = table; field->name != nullptr; field++) {
    // The first entry passes the parent as anchor, which starts a new column. Later ones pass null
    // and hang below last_field_form; without the first rule a column would attach to a form of
    // the column built before it.
    Create_Field(parent, field, field == table ? parent : nullptr, true, leave_room);
  }
}

// The report field of a setter, for the collecting order.
void collect(BuildField* table, int index) { call_callback(&table[index], 0); }

// --- Prompts of the Admin entries ----------------------------------------------------------------

// The machines a collect prompt was opened for (prompts are modal: one at a time).
MachineSnapshot collect_names;
// Remembered for as long as the program runs and offered as the starting text of the next save or
// restore prompt.
std::string last_save_directory;
std::string last_restore_file;

// The window is only popped down, so its widgets and the typed text are there again at the next
// opening.
void report_close(Widget, XtPointer, XtPointer) {
  if (report_window != nullptr) XtPopdown(report_window);
}

// The two collecting calls must come before cmdSetFSS_UG, which reads the lists and empties them.
// If neither list holds a word, the returned line is empty and the full listing is shown instead.
void fss_ok(Widget, XtPointer, XtPointer) {
  call_callback(&Basic_FSS_Information[0], 0);
  call_callback(&Basic_FSS_Information[1], 0);
  std::string options = cmdSetFSS_UG();
  if (!options.empty()) {
    HostReallySetFairShareUG(options);
  } else {
    HostFairShareShowALL();
  }
  if (fss_window != nullptr) XtPopdown(fss_window);
}

void fss_cancel(Widget, XtPointer, XtPointer) {
  if (fss_window != nullptr) XtPopdown(fss_window);
}

// Answering no leaves the data alone: no command is run.
void reset_no(Widget, XtPointer, XtPointer) {}

}  // namespace

BuildField ReportRadioButtons[] = {{"Format", nullptr, nullptr, &xmRowColumnWidgetClass, XmNentryCallback,
                                    Build_Get_Radio, reinterpret_cast<XtPointer>(number_setter), Radio_Args, nullptr,
                                    format_toggles, 99},
                                   end_of_table()};
// The order is fixed by index elsewhere: tkCreate_Report_Window takes entries 6 and 7 as Type and
// Section for the choices boxes, and tkSetReportFields collects entries 0 to 7. Inserting or
// moving an entry means changing both.
BuildField ReportOptions[] = {text_field("User", cmdSetReportUser, 158),
                              text_field("Class", cmdSetReportClass, 159),
                              text_field("QmillGroup", cmdSetReportQmillGroup, 160),
                              text_field("UnixGroup", cmdSetReportUnixGroup, 161),
                              text_field("Host", cmdSetReportHost, 162),
                              text_field("Jobid", cmdSetReportJobid, 163),
                              text_field("Type", cmdSetReportType, 164, type_choices),
                              text_field("Section", cmdSetReportSection, 165, section_choices),
                              end_of_table()};
BuildField RangeInfo[] = {text_field("Start", cmdSetReportStart, 100), text_field("End", cmdSetReportEnd, 101),
                          end_of_table()};
BuildField RangeInfoTo[] = {text_field("StartTo", cmdSetReportStartTo, 100),
                            text_field("EndTo", cmdSetReportEndTo, 101), end_of_table()};
BuildField FileInfo[] = {text_field("Input", cmdSetReportInput, 102), text_field("Output", cmdSetReportOutput, 103),
                         end_of_table()};
// fss_ok collects these entries by index, users at 0 and groups at 1.
BuildField Basic_FSS_Information[] = {text_field("Users", cmdSetFSSUser, 309),
                                      text_field("Groups", cmdSetFSSGroup, 310), end_of_table()};

// --- Report request ----------------------------------------------------------------------------

void cmdSetReportFormat(int number) { Summary_Commands.format_number = number; }
void cmdSetReportStart(const char* text) { set_field(Summary_Commands.start, "-s ", text); }
// "to " continues the start option, which works because cmdReport writes start_to directly behind
// start; the end pair follows the same rule.
void cmdSetReportStartTo(const char* text) { set_field(Summary_Commands.start_to, "to ", text); }
void cmdSetReportEnd(const char* text) { set_field(Summary_Commands.end, "-e ", text); }
void cmdSetReportEndTo(const char* text) { set_field(Summary_Commands.end_to, "to ", text); }
void cmdSetReportUser(const char* text) { set_field(Summary_Commands.user, "-u ", text); }
void cmdSetReportClass(const char* text) { set_field(Summary_Commands.class_name, "-c ", text); }
void cmdSetReportQmillGroup(const char* text) { set_field(Summary_Commands.group, "-g ", text); }
void cmdSetReportUnixGroup(const char* text) { set_field(Summary_Commands.unix_group, "-G ", text); }
void cmdSetReportHost(const char* text) { set_field(Summary_Commands.host, "-a ", text); }
void cmdSetReportJobid(const char* text) { set_field(Summary_Commands.jobid, "-j ", text); }
void cmdSetReportType(const char* text) { set_field(Summary_Commands.type, "-r ", text); }
void cmdSetReportSection(const char* text) { set_field(Summary_Commands.section, "-d ", text); }
// The input file has no option letter and goes on the line as a plain argument.
void cmdSetReportInput(const char* text) { set_field(Summary_Commands.input, "", text); }
// The ">" stays outside the quoting, so a shell sees a redirection to the quoted file name.
void cmdSetReportOutput(const char* text) { set_field(Summary_Commands.output, "> ", text); }

// Joins the fields in a fixed order, whatever order the setters ran in. With format number 1 and
// only a user set, the line starts "qmsummary -l", then has one blank for each unset field around
// the -u option.
std::string cmdReport() {
  SummaryCommands& r = Summary_Commands;
  switch (r.format_number) {
    // The short format needs no option; two blanks hold its place, and together with the joining
    // blank the line starts with "qmsummary" and three blanks.
    case 0: r.format = "  "; break;
    case 1: r.format = "-l"; break;
    case 2: r.format = "-l -x"; break;
    default: r.format.clear(); break;
  }
  std::string line = "qmsummary";
  // Each "to" part must follow its own start or end, and the output redirection closes the line.
  for (const std::string* field : {&r.format, &r.start, &r.start_to, &r.end, &r.end_to, &r.user, &r.class_name,
                                   &r.group, &r.unix_group, &r.host, &r.jobid, &r.type, &r.section, &r.input,
                                   &r.output}) {
    line += " " + *field;
  }
  // The record is replaced as a whole, so the format number is saved across the reset. The text
  // fields start empty next time, and nothing typed for one report leaks into the following one.
  int format_number = r.format_number;
  r = SummaryCommands();
  r.format_number = format_number;
  return line;
}

// "-h " is written even for an empty list, so the caller has to make sure that there is a machine;
// HostCollectData does this before it prompts.
std::string cmdCollectAcctMrg(const char* directory, const MachineSnapshot& names) {
  std::string line = "qmacctmrg -h " + machine_words(names);
  if (directory != nullptr && directory[0] != '\0') line += "-d " + sh_word(directory);
  return line;
}

std::string cmdCollectAcctRes(const char* directory, const MachineSnapshot& names) {
  std::string line = "qmacctmrg -R ";
  // Without machines the -h option is dropped altogether, so this line can be built from an empty
  // selection. With machines, two blanks stand between -R and -h, which a shell ignores.
  if (!names.empty()) line += " -h " + machine_words(names);
  if (directory != nullptr && directory[0] != '\0') line += "-d " + sh_word(directory);
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
  return line;
}

// Without a host, a step a.7.0 gives "qmq -s ", a second blank, the quoted id and the redirection.
// Error output is thrown away, so the captured lines hold just the report.
std::string job_status_report_line(const char* host, const JobSnapshot& steps) {
  std::string line = host != nullptr && host[0] != '\0' ? "qmq -h " + sh_word(host) + " -s " : "qmq -s ";
  for (const SelectedStep& step : steps) line += " " + sh_word(step_id(step));
  return line + " 2>/dev/null";
}

char** cmdJobStatusReport(const char* host, const JobSnapshot& steps) {
  // Starts as null so that a run without output is told apart from one with lines; the caller gets
  // the lines to free.
  char** lines = nullptr;
  capture_output(job_status_report_line(host, steps), kWideBuffer, &lines);
  return lines;
}

// --- Fair share --------------------------------------------------------------------------------

char** cmdFairShareShowALL() {
  char** lines = nullptr;
  capture_output("qmfs ", kWideBuffer, &lines);
  return lines;
}

// Unlike the report setters this stores the raw text, with no prefix or quoting.
void cmdSetFSSUser(const char* text) { fss_users = text != nullptr ? text : ""; }
void cmdSetFSSGroup(const char* text) { fss_groups = text != nullptr ? text : ""; }

std::string cmdSetFSS_UG() {
  std::string users = quoted_words(fss_users), groups = quoted_words(fss_groups);
  // Emptied before the early return as well, so old names cannot turn up in a later request.
  fss_users.clear();
  fss_groups.clear();
  // Tested after splitting, so lists of blanks count as unset. Users "ann bob" with no groups give
  // "qmfs ", then " -u " and the two names quoted one by one.
  if (users.empty() && groups.empty()) return "";
  std::string line = "qmfs ";
  if (!users.empty()) line += " -u " + users;
  if (!groups.empty()) line += " -g " + groups;
  return line;
}

char** cmdFairShareShowUG(const std::string& command) {
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, "cmdFairShareShowUG() run command=%s \n", command.c_str());
  char** lines = nullptr;
  capture_output(command, kWideBuffer, &lines);
  return lines;
}

// --- Windows -----------------------------------------------------------------------------------

Widget Create_Field(Widget parent, BuildField* descriptor, Widget anchor, bool vertical, bool leave_room) {
  // Also covers the closing entry of a table, whose name is null.
  if (descriptor == nullptr || descriptor->name == nullptr) return nullptr;
  bool first = anchor == parent;
  // The anchor has three meanings: the parent starts a new row or column, another widget is the
  // neighbour to attach to, and null stands for the form made last. If there is no last form
  // either, the field is placed as the first one.
  Widget previous = anchor != nullptr && !first ? anchor : last_field_form;
  Widget form = XtVaCreateWidget("form", xmFormWidgetClass, parent, XmNfractionBase, 100, nullptr);
  tkAddHelp(form, descriptor->help);
  if (vertical) {
    XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    if (first || previous == nullptr) {
      XtVaSetValues(form, XmNtopAttachment, XmATTACH_FORM, nullptr);
    } else {
      XtVaSetValues(form, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, previous, nullptr);
    }
  } else {
    XtVaSetValues(form, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    if (first || previous == nullptr) {
      XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, nullptr);
    } else {
      XtVaSetValues(form, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, previous, nullptr);
    }
  }
  // Recorded for a following call with a null anchor. The variable is shared by the columns of
  // both windows, so fields of one column must be created one after another.
  last_field_form = form;
  Widget label_widget;
  if (vertical) {
    // The label takes the strip from 3 % to 35 % of the row, so labels in a column end at the same
    // place and the inputs line up behind them.
    label_widget = XtVaCreateManagedWidget(
        descriptor->name, xmLabelWidgetClass, form, XmNalignment, XmALIGNMENT_END, XmNleftAttachment,
        XmATTACH_POSITION, XmNleftPosition, 3, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 35,
        XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
  } else {
    label_widget = XtVaCreateManagedWidget(descriptor->name, xmLabelWidgetClass, form, XmNalignment,
                                           XmALIGNMENT_END, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                           XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM, nullptr);
  }
  Widget input = add_widget(form, "input", descriptor);
  bool text = descriptor->widget_class != nullptr && *descriptor->widget_class == xmTextWidgetClass;
  if (text) {
    // Parsed once and shared by the text inputs. The up and down keys then move between fields,
    // which a single-line text has no other need for.
    static XtTranslations moves =
        XtParseTranslationTable("<Key>osfUp: prev-tab-group()\n<Key>osfDown: next-tab-group()\n");
    XtOverrideTranslations(input, moves);
    // Makes each text a tab group of its own; the key bindings above and next_group step from
    // group to group and would otherwise have no such stop here.
    XtVaSetValues(input, XmNnavigationType, XmEXCLUSIVE_TAB_GROUP, nullptr);
    // Added to the same list that call_callback fires, so collecting a text field also runs
    // next_group and can move the keyboard focus.
    XtAddCallback(input, XmNactivateCallback, next_group, nullptr);
  }
  if (vertical) {
    XtVaSetValues(input, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, label_widget, XmNtopAttachment,
                  XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    if (leave_room) {
      XtVaSetValues(input, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 80, nullptr);
    } else {
      XtVaSetValues(input, XmNrightAttachment, XmATTACH_FORM, nullptr);
    }
  } else {
    XtVaSetValues(input, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label_widget, XmNbottomAttachment,
                  XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  }
  for (BuildField* child = descriptor->children; child != nullptr && child->name != nullptr; child++) {
    // A choices button becomes a sibling to the right of the input, in the space kept free by
    // leave_room. Other children, such as the format toggles, are created inside the input itself.
    if (child->kind != nullptr && strcmp(child->kind, "choices") == 0) {
      Widget button = add_widget(form, child->name, child);
      XtVaSetValues(button, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, input, XmNtopAttachment,
                    XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    } else {
      add_widget(input, child->name, child);
    }
  }
  // Managed last, when the children and their attachments are in place, so the form is laid out
  // with its full contents.
  XtManageChild(form);
  return input;
}

int call_callback(BuildField* descriptor, int value) {
  // A descriptor whose window has not been built has no widget, and the call does nothing. The
  // value is returned unchanged in either case, so the result does not tell whether a callback
  // ran.
  if (descriptor != nullptr && descriptor->callback != nullptr && descriptor->widget != nullptr &&
      descriptor->callback_list != nullptr) {
    XtCallCallbacks(descriptor->widget, descriptor->callback_list,
                    value == 0 ? nullptr : reinterpret_cast<XtPointer>(static_cast<long>(value)));
  }
  return value;
}

void tkCreate_Report_Window() {
  // Built once and then reused; later calls go straight to the popup and show the fields as they
  // were left.
  if (report_window == nullptr) {
    ActionAreaItem actions[] = {{"OK", 0, HostReportCb, nullptr, 0},
                                {"Cancel", 0, report_close, nullptr, 0},
                                {"Help", 0, help_of, number(98), 0}};
    Widget work = tkCreate_Custom_Dialogue(toplevel, "reporter", actions, 3, true);
    XtVaSetValues(work, XmNfractionBase, 100, nullptr);
    Widget radio_form = positioned_form(work, "radioform", 0, 40, 0, 12);
    Widget options_form = XtVaCreateWidget("options_form", xmFormWidgetClass, work, XmNfractionBase, 100,
                                           XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_POSITION,
                                           XmNbottomPosition, 55, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget,
                                           radio_form, XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget range_form = positioned_form(work, "rangeform", 55, 75, 0, 50);
    Widget range_to_form = positioned_form(work, "rangetoform", 55, 75, 50, 100);
    Widget file_form = positioned_form(work, "fileform", 75, 100, 0, 100);
    Create_Field(radio_form, &ReportRadioButtons[0], radio_form, true, false);
    create_column(options_form, ReportOptions, true);
    create_column(range_form, RangeInfo, false);
    create_column(range_to_form, RangeInfoTo, false);
    create_column(file_form, FileInfo, false);
    // Set after the columns exist, so that a choice made in a list box finds the input to fill:
    // Section is entry 7, Type entry 6.
    section_target.field = &ReportOptions[7];
    type_target.field = &ReportOptions[6];
    for (Widget form : {radio_form, options_form, range_form, range_to_form, file_form}) XtManageChild(form);
    for (BuildField* toggle = format_toggles; toggle->name != nullptr; toggle++) {
      // Selects Short, the first toggle, and clears the others. False suppresses the value-changed
      // callbacks, so the setup does not run them.
      if (toggle->widget != nullptr) XmToggleButtonGadgetSetState(toggle->widget, toggle == format_toggles, False);
    }
    XtManageChild(work);
    report_window = tkTopShell(work);
    XtManageChild(XtParent(work));
  }
  // No grab: the other windows stay usable while the form is open.
  XtPopup(report_window, XtGrabNone);
}

// Needed before each cmdReport, because that call empties the record and a user may not have
// pressed Enter in a field. The order here does not affect the line, as each setter writes a
// member of its own.
void tkSetReportFields() {
  collect(RangeInfo, 0);
  collect(RangeInfo, 1);
  for (int i = 0; i < 8; i++) collect(ReportOptions, i);
  collect(RangeInfoTo, 0);
  collect(RangeInfoTo, 1);
  collect(FileInfo, 0);
  collect(FileInfo, 1);
  collect(ReportRadioButtons, 0);
}

// Follows the same build-once pattern as the report window; the optional arguments let it be
// called directly as well as from a menu.
void tkHostFairShareShowUG(Widget, XtPointer, XtPointer) {
  if (fss_window == nullptr) {
    ActionAreaItem actions[] = {{"Ok", 0, fss_ok, nullptr, 0},
                                {"Cancel", 0, fss_cancel, nullptr, 0},
                                {"Help", 0, help_of, number(311), 0}};
    Widget work = tkCreate_Custom_Dialogue(toplevel, "fss", actions, 3, true);
    Widget frame = XtVaCreateManagedWidget("fssfrm", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                           XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                           XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget form = XtVaCreateWidget("fssform", xmFormWidgetClass, frame, XmNfractionBase, 100, nullptr);
    create_column(form, Basic_FSS_Information, true);
    XtManageChild(form);
    XtManageChild(work);
    fss_window = tkTopShell(work);
    XtManageChild(XtParent(work));
  }
  XtPopup(fss_window, XtGrabNone);
}

// --- Admin menu callbacks ------------------------------------------------------------------------

void HostCollectData(Widget, XtPointer, XtPointer) {
  // Kept outside the function because the prompt's callback receives only the typed text and has
  // to find the machines itself.
  collect_names = take_machine_snapshot();
  if (collect_names.empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 147, "4076-033 No host selected for Collecting data.\n");
    return;
  }
  tkPrompt(toplevel, 95, "", HostCollectCb, nullptr, nullptr, label(58, "Collect Account Data"), 96);
}

void HostCollectCb(char* text, int) {
  std::string line = cmdCollectAcctMrg(text, collect_names);
  tkSystem(line.c_str());
}

void HostCollectResData(Widget, XtPointer, XtPointer) {
  // No check for an empty selection here: cmdCollectAcctRes then leaves out -h.
  collect_names = take_machine_snapshot();
  tkPrompt(toplevel, 95, "", HostCollectResCb, nullptr, nullptr, label(132, "Collect Reservation Data"), 257);
}

void HostCollectResCb(char* text, int) {
  std::string line = cmdCollectAcctRes(text, collect_names);
  tkSystem(line.c_str());
}

void HostReportData(Widget, XtPointer, XtPointer) { tkCreate_Report_Window(); }

// Collect, build, run, then close. Building before collecting would use a record that the previous
// report emptied.
void HostReportCb(Widget, XtPointer, XtPointer) {
  tkSetReportFields();
  std::string line = cmdReport();
  tkSystem(line.c_str());
  if (report_window != nullptr) XtPopdown(report_window);
}

void HostFairShareSave(Widget, XtPointer, XtPointer) {
  std::string initial = last_save_directory;
  if (initial.empty()) {
    // With a null buffer getcwd allocates the result, so it is copied and freed here. On failure
    // it returns null: the prompt starts empty and free does nothing.
    char* here = getcwd(nullptr, 0);
    if (here != nullptr) initial = here;
    free(here);
  }
  tkPrompt(toplevel, 307, initial.c_str(), FairShareSaveCb, nullptr, nullptr,
           label(171, "Save Fair Share Historic Data"), 313);
}

void FairShareSaveCb(char* text, int) {
  if (text == nullptr || text[0] == '\0') {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 330,
                   "4076-129 No directory path was specified when using the Save option for the Fair Share "
                   "Command.\n");
    return;
  }
  std::string line = "qmfs -s " + sh_word(text);
  tkSystem(line.c_str());
  // Remembered whatever the command did, since its result is not looked at. An empty answer
  // returned earlier and keeps the former directory.
  last_save_directory = text;
}

void HostFairShareRestore(Widget, XtPointer, XtPointer) {
  tkFsbPrompt(toplevel, 308, last_restore_file.c_str(), FairShareRestoreCb, nullptr, nullptr,
              label(172, "Restore Fair Share Historic Data"), 314);
}

void FairShareRestoreCb(char* path, int) {
  // An empty path must stop here, because -r without a file name is the line that
  // hostReallyFairShareReset uses to reset the data.
  if (path == nullptr || path[0] == '\0') {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 331,
                   "No filename was specified when using the Restore option for the Fair Share Command.\n");
    return;
  }
  // The numbered conversion lets a translated message place the path anywhere in its sentence.
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 318, "Restoring Fair Share information from %1$s.\n", path);
  std::string line = "qmfs -r " + sh_word(path);
  tkSystem(line.c_str());
  last_restore_file = path;
}

void HostFairShareReset(Widget, XtPointer, XtPointer) {
  // Confirmation depends on the prompt setting; with it off, the menu entry resets the data at
  // once.
  if (app_data.prompt) {
    tkQuestionDialogue(toplevel, "verify", label(173, "Resetting Fair Share Historic Data"),
                       label(174, "Resetting Fair Share Historic Data. Are you sure?"), hostReallyFairShareReset,
                       nullptr, reset_no, nullptr);
    return;
  }
  hostReallyFairShareReset();
}

void hostReallyFairShareReset(Widget, XtPointer, XtPointer) {
  // The flag is the one used for restoring; leaving out the file name is what makes it a reset.
  tkSystem("qmfs -r ");
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 319, "Resetting Fair Share Historic Data.\n");
}

void HostFairShareShowALL(Widget, XtPointer, XtPointer) { show_lines(cmdFairShareShowALL(), 312, 329, kNoFairShare); }

// Expects the complete command line from cmdSetFSS_UG, not bare options, and shares the help id
// and failure message of the full listing.
void HostReallySetFairShareUG(const std::string& options) {
  show_lines(cmdFairShareShowUG(options), 312, 329, kNoFairShare);
}
