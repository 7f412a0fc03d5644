// The command-line options, the application resources with their converters and the fallback
// resource lines of both builds.
#include <X11/StringDefs.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "GuiState.h"
#include "Messages.h"

// Each row gives the resource name and default of a column's length, then those of its heading.
// The row number matters: add_columns stores row i in element i of job_len and job_label, so
// moving a row moves its values to another array element. The table must fill kJobColumns
// completely, because a missing row would hold null names, and those cannot be made into the
// strings that add takes. Extra rows do not compile.
const ColumnSpec kJobColumnSpecs[kJobColumns] = {
    {"jobid_len", 24, "jobid_label", "Id | Name", false},
    {"job_name_len", 0, "job_name_label", "Job Name", false},
    {"job_owner_len", 10, "job_owner_label", "Owner", false},
    {"job_stime_len", 11, "job_stime_label", "Submitted", false},
    {"job_dh_len", 0, "job_dh_label", "Hold Until", false},
    {"job_dd_len", 0, "job_dd_label", "Dispatched", false},
    {"job_ds_len", 0, "job_ds_label", "Started", false},
    {"job_stat_len", 2, "job_stat_label", "ST", false},
    {"job_prio_len", 3, "job_prio_label", "PRI", false},
    {"job_class_len", 12, "job_class_label", "Class", false},
    {"job_group_len", 0, "job_group_label", "Group", false},
    {"job_jt_len", 0, "job_jt_label", "Type", false},
    {"job_host_len", 11, "job_host_label", "Running On", false},
    {"job_nh_len", 0, "job_nh_label", "#H", true},
    {"job_nw_len", 0, "job_nw_label", "#W", true},
    {"job_dc_len", 0, "job_dc_label", "Completed", false},
    {"job_cc_len", 0, "job_cc_label", "RC", true},
    {"job_a_len", 0, "job_a_label", "Acct#", false},
    {"job_gu_len", 0, "job_gu_label", "UnixGrp", false},
    {"job_is_len", 0, "job_is_label", "SZ", true},
    {"job_rid_len", 0, "job_rid_label", "Reservation ID", false},
    {"job_scheduling_cluster_len", 0, "job_scheduling_cluster_label", "Scheduling Cluster", false},
    {"job_submitting_cluster_len", 0, "job_submitting_cluster_label", "Submitting Cluster", false},
    {"job_sending_cluster_len", 0, "job_sending_cluster_label", "Sending Cluster", false},
    {"job_requested_cluster_len", 0, "job_requested_cluster_label", "Requested Cluster", false},
    {"job_submitting_user_len", 0, "job_submitting_user_label", "Submitting User", false},
};

// Follows the same layout and the same index rule as the job columns, with mach_len and mach_label
// as targets. The "mach_" prefix is needed because both sets of columns share one resource table
// with the other settings, where a name must be unique to reach its own field.
const ColumnSpec kMachineColumnSpecs[kMachineColumns] = {
    {"mach_name_len", 25, "mach_name_label", "Name", false},
    {"mach_cpu_len", 0, "mach_cpu_label", "CPUs", true},
    {"mach_schedstate_len", 6, "mach_schedstate_label", "Schedd", false},
    {"mach_sca_len", 0, "mach_sca_label", "ScA", true},
    {"mach_inq_len", 4, "mach_inq_label", "InQ", true},
    {"mach_act_len", 3, "mach_act_label", "Act", false},
    {"mach_startdstate_len", 6, "mach_startdstate_label", "Startd", false},
    {"mach_sta_len", 0, "mach_sta_label", "StA", true},
    {"mach_run_len", 3, "mach_run_label", "Run", true},
    {"mach_ldavg_len", 5, "mach_ldavg_label", "LdAvg", false},
    {"mach_idle_len", 4, "mach_idle_label", "Idle", false},
    {"mach_arch_len", 9, "mach_arch_label", "Arch", false},
    {"mach_opsys_len", 9, "mach_opsys_label", "OpSys", false},
    {"mach_mt_len", 0, "mach_mt_label", "Max", true},
    {"mach_nfw_len", 0, "mach_nfw_label", "#W", true},
    {"mach_d_len", 0, "mach_d_label", "FreeDisk", true},
    {"mach_m_len", 0, "mach_m_label", "Memory", true},
    {"mach_v_len", 0, "mach_v_label", "Swap", true},
    {"mach_cm_len", 0, "mach_cm_label", "Custom", true},
    {"mach_local_cluster_len", 0, "mach_local_cluster_label", "Local Cluster", false},
};

namespace {

// Target type of the sort resources. Xt finds a converter by the pair of source and target type
// names, so a converter from XtRString registered under this exact name has to exist before the
// resources are read; otherwise a setting such as "time" cannot become a number. The defaults in
// the table are immediate values and need no converter.
constexpr const char* kSortType = "Sort_type";
// A type of its own, because filter words are looked up in another table than sort words:
// "all_jobs" is a filter and no sort.
constexpr const char* kFilterType = "Filter_type";

// A resource word and the number stored for it. Words are compared in full and with their case, so
// "Time" does not match "time".
struct Named {
  const char* text;
  int value;
};
// One list serves the job sorts and the machine sorts, so a word meant for one window is also
// accepted for the other. "startd" and "state" share the number 8, which means that a number
// cannot be turned back into a single word. The numbers end up in the job_sort and machine_sort
// fields, and 0 and 16 are also used as defaults in the resource table; a change here has to be
// made there too.
const Named kSortNames[] = {{"name", 0},     {"time", 1},      {"usage", 2},     {"class", 3},    {"machine", 4},
                            {"priority", 5}, {"running", 6},   {"active", 7},    {"startd", 8},   {"state", 8},
                            {"ldavg", 9},    {"idle", 10},     {"arch", 11},     {"opsys", 12},   {"runmach", 13},
                            {"queued", 14},  {"schedd", 15},   {"nosort", 16},   {"group", 17},   {"dispatch", 18}};
// The words come in groups of three, in the order running, idle, all: 0 to 2 by user, 3 to 5 by
// host, 7 to 9 without a restriction, 10 to 12 by group. No word gives 6. The 9 of "all_jobs" is
// also the resource default and the answer of filter_kind_of for an unknown word.
const Named kFilterNames[] = {{"running_by_user", 0},  {"idle_by_user", 1},  {"all_by_user", 2},
                              {"running_by_host", 3},  {"idle_by_host", 4},  {"all_by_host", 5},
                              {"all_running", 7},      {"all_idle", 8},      {"all_jobs", 9},
                              {"running_by_group", 10}, {"idle_by_group", 11}, {"all_by_group", 12}};

// Each option writes a line into the resource database, where it outranks the resource files.
// "-job_sort time" acts like "*job_sort: time", and the string after the star must equal a name in
// gui_resource_table or the value is never read. The leading star makes the line match whatever
// name the program runs under. Options without an argument store "True", so they can switch a
// setting on but not off: "-prompt" is useful where a resource file has set prompt to False. The
// other options take the next word of the command line as their value.
XrmOptionDescRec kOptions[] = {
    {const_cast<char*>("-debug"), const_cast<char*>("*debug"), XrmoptionNoArg, const_cast<char*>("True")},
    {const_cast<char*>("-prompt"), const_cast<char*>("*prompt"), XrmoptionNoArg, const_cast<char*>("True")},
    {const_cast<char*>("-queryhost"), const_cast<char*>("*queryhost"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-holdhost"), const_cast<char*>("*holdhost"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-removehost"), const_cast<char*>("*removehost"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-overridehost"), const_cast<char*>("*overridehost"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_sort"), const_cast<char*>("*job_sort"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_sort_2nd"), const_cast<char*>("*job_sort_2nd"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_filter"), const_cast<char*>("*job_filter"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_refresh"), const_cast<char*>("*job_refresh"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_select_machine"), const_cast<char*>("*job_select_machine"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_select_name"), const_cast<char*>("*job_select_name"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_select_group"), const_cast<char*>("*job_select_group"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-machine_sort"), const_cast<char*>("*machine_sort"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-machine_sort_2nd"), const_cast<char*>("*machine_sort_2nd"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-machine_refresh"), const_cast<char*>("*machine_refresh"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-logging"), const_cast<char*>("*logging"), XrmoptionNoArg, const_cast<char*>("True")},
    {const_cast<char*>("-messageWindowMax"), const_cast<char*>("*messageWindowMax"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-logfile"), const_cast<char*>("*logfile"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-snapfile"), const_cast<char*>("*snapfile"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-skelfile"), const_cast<char*>("*skelfile"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-editCommand"), const_cast<char*>("*editCommand"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-shellCommand"), const_cast<char*>("*shellCommand"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-XCluster"), const_cast<char*>("*XCluster"), XrmoptionSepArg, nullptr},
};

// Resource names and classes live as long as the table (a deque keeps them in place).
std::deque<std::string>& names() {
  // Created at the first use and added to, but not erased from, so a pointer handed out by kept
  // stays good for the rest of the run. A vector would not do here: its growth moves the string
  // objects, and short strings keep their characters inside the object.
  static std::deque<std::string> storage;
  return storage;
}

// Stores a copy and returns its characters. The callers build names as temporaries, for instance
// prefix + "Pulldown", which are gone at the end of the statement, while an XtResource keeps the
// bare pointer.
const char* kept(const std::string& text) {
  names().push_back(text);
  return names().back().c_str();
}

// Derives the class by raising the first letter: "job_sort" gives "Job_sort". A name that already
// starts with a capital, such as "XCluster", has the same name and class. A resource file can use
// either one, and a line with the name takes precedence over one with the class.
std::string class_of(const std::string& name) {
  std::string result = name;
  // The inner cast keeps toupper's argument in the range of an unsigned char, as the C library
  // requires.
  result[0] = static_cast<char>(toupper(static_cast<unsigned char>(result[0])));
  return result;
}

// Appends one entry that tells Xt where in AppData a value goes and what it is by default. Xt
// writes size bytes at offset without knowing the structure, so both must describe the real
// member; a size that is too large overwrites the neighbouring field. The name and class are
// copied through kept, but the two type strings and the default address are stored as pointers and
// must outlive the table. The callers pass string constants for the types.
void add(std::vector<XtResource>& table, const std::string& name, const char* type, Cardinal size, Cardinal offset,
         const char* default_type, XtPointer default_address) {
  XtResource entry;
  entry.resource_name = const_cast<char*>(kept(name));
  entry.resource_class = const_cast<char*>(kept(class_of(name)));
  entry.resource_type = const_cast<char*>(type);
  entry.resource_size = size;
  entry.resource_offset = offset;
  entry.default_type = const_cast<char*>(default_type);
  // Read according to default_type: for XtRImmediate the pointer bits are the value itself, for
  // XtRString the pointer leads to the text.
  entry.default_addr = default_address;
  table.push_back(entry);
}

// The offset of a member within AppData in the type Xt expects. For an array member it is the
// offset of element 0, which the helpers below advance by whole elements.
#define FIELD(field) static_cast<Cardinal>(offsetof(AppData, field))

// For fields declared as Xt's Boolean, which is smaller than an int, hence the sizeof. A setting
// from a file or the command line passes through Xt's string converter, which takes words such as
// "True" or "off"; the default is stored directly as 1 or 0.
void add_boolean(std::vector<XtResource>& table, const std::string& name, Cardinal offset, bool value) {
  add(table, name, XtRBoolean, sizeof(Boolean), offset, XtRImmediate, reinterpret_cast<XtPointer>(value ? 1L : 0L));
}
// Serves plain numbers and the sort and filter kinds alike, since those are also stored as int;
// just the type name differs and with it the converter that Xt looks for. The default is a long so
// that it has the width of a pointer. It is the final number, not text to convert: 16 here means
// the kind itself.
void add_int(std::vector<XtResource>& table, const std::string& name, const char* type, Cardinal offset, long value) {
  add(table, name, type, sizeof(int), offset, XtRImmediate, reinterpret_cast<XtPointer>(value));
}
// The field receives a pointer, not a copy of the characters: either the default passed here or
// text held by the resource database. Code that uses AppData must therefore not free these
// strings. A null default leaves the field null, which differs from an empty text set by the user.
void add_string(std::vector<XtResource>& table, const std::string& name, Cardinal offset, const char* value) {
  add(table, name, XtRString, sizeof(String), offset, XtRString, const_cast<char*>(value));
}

// Adds the switch of a user pulldown and four resources for each of its kUserOptions entries.
// pulldown is the offset of the switch and options that of the first UserOption; the prefix keeps
// the job and machine sets apart. The names have to agree with the widget names described for
// check_site_active.
void add_user_options(std::vector<XtResource>& table, const std::string& prefix, Cardinal pulldown,
                      Cardinal options) {
  add_boolean(table, prefix + "Pulldown", pulldown, false);
  for (int i = 0; i < kUserOptions; i++) {
    // Resource names count from 1 and the array from 0, so i = 2 gives "userJob_Option3" and fills
    // userJob[2].
    std::string base = prefix + "_Option" + std::to_string(i + 1);
    // The start of element i. The member offsets added below lead from there to the single fields,
    // so a reordered UserOption needs no change here.
    Cardinal at = options + static_cast<Cardinal>(i * sizeof(UserOption));
    // The bare name is the switch of the entry. It defaults to off, so giving a command alone does
    // not activate it: "*userJob_Option1: True" is needed besides "*userJob_Option1_command".
    add_boolean(table, base, at + static_cast<Cardinal>(offsetof(UserOption, active)), false);
    // Null means that no command was configured; the same holds for the output below.
    add_string(table, base + "_command", at + static_cast<Cardinal>(offsetof(UserOption, command)), nullptr);
    add_boolean(table, base + "_parameter", at + static_cast<Cardinal>(offsetof(UserOption, parameter)), false);
    add_string(table, base + "_output", at + static_cast<Cardinal>(offsetof(UserOption, output)), nullptr);
  }
}

// Adds two resources per column, a length and a heading, which land in two parallel arrays of
// AppData. lens and labels are the offsets of their first elements. The count must not exceed the
// size of those arrays or of specs, which is why the callers pass the constant that sizes the
// table.
void add_columns(std::vector<XtResource>& table, const ColumnSpec* specs, int count, Cardinal lens, Cardinal labels) {
  for (int i = 0; i < count; i++) {
    // With 4-byte ints, row 3 of the job columns, "job_stime_len", is written 12 bytes after the
    // start of job_len and has the default 11.
    add_int(table, specs[i].len_name, XtRInt, lens + static_cast<Cardinal>(i * sizeof(int)), specs[i].default_len);
    // Steps by the size of a pointer, because the array holds pointers to the headings and not
    // their characters.
    add_string(table, specs[i].label_name, labels + static_cast<Cardinal>(i * sizeof(String)), specs[i].default_label);
  }
}

}  // namespace

// Looks a sort word up and returns its number. An unknown word is reported and gives 0, the kind
// "name", whichever resource it came from, so a mistyped secondary sort also becomes 0, while one
// that is not set stays at its table default of 16. The text must not be null, since it goes
// straight to strcmp.
int sort_kind_of(const char* text) {
  for (const Named& entry : kSortNames) {
    if (strcmp(entry.text, text) == 0) return entry.value;
  }
  // The numbered conversions let a translation name the two arguments in another order. The
  // message has the D_ALWAYS bit, which the initial mask lets through, and it goes to the standard
  // output if the message window routine is not yet installed when the resources are read.
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 2,
                 "%1$s: The sort specification %2$s is not valid so the default, name, is used.\n", MyName, text);
  return 0;
}

// Works like sort_kind_of with the filter words, but falls back to 9, "all_jobs". An invalid
// filter thus shows the full list instead of hiding jobs.
int filter_kind_of(const char* text) {
  for (const Named& entry : kFilterNames) {
    if (strcmp(entry.text, text) == 0) return entry.value;
  }
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 3,
                 "%1$s: The job filter %2$s is not valid so the default, all jobs, is used.\n", MyName, text);
  return 9;
}

// Hands out the static table for Xt's start-up call, with the number of entries taken from the
// array itself, so a new option needs no count to be adjusted. The caller gets the table and not a
// copy, and must not free it.
XrmOptionDescRec* gui_option_table(Cardinal* count) {
  *count = XtNumber(kOptions);
  return kOptions;
}

// Builds the description of AppData at the first call and returns the same table afterwards. Each
// line below ties a resource name to a field, so a new setting needs a field in AppData and a line
// here, plus an entry in kOptions if it is to be set on the command line. The first call must come
// after MyUserName has been set, because its pointer is taken while the table is built.
XtResource* gui_resource_table(Cardinal* count) {
  static std::vector<XtResource> table;
  // Without this test a second call would append all entries again, and the growth could move the
  // array that an earlier caller still points to.
  if (table.empty()) {
    add_boolean(table, "prompt", FIELD(prompt), true);
    add_boolean(table, "debug", FIELD(debug), false);
    // The 0 is the kind of "name" in kSortNames.
    add_int(table, "job_sort", kSortType, FIELD(job_sort), 0);
    // The 16 is the kind of "nosort", so without a setting there is no secondary order.
    add_int(table, "job_sort_2nd", kSortType, FIELD(job_sort_2nd), 16);
    // The 9 is the kind of "all_jobs" in kFilterNames.
    add_int(table, "job_filter", kFilterType, FIELD(job_filter), 9);
    add_int(table, "job_refresh", XtRInt, FIELD(job_refresh), 0);
    add_string(table, "job_select_machine", FIELD(job_select_machine), "yourmachine");
    // The current user is the default name for selecting jobs. The table stores the pointer and
    // not the characters, so the string behind it must stay in place.
    add_string(table, "job_select_name", FIELD(job_select_name), MyUserName);
    add_string(table, "job_select_group", FIELD(job_select_group), "yourgroup");
    add_int(table, "machine_sort", kSortType, FIELD(machine_sort), 0);
    add_int(table, "machine_sort_2nd", kSortType, FIELD(machine_sort_2nd), 16);
    add_int(table, "machine_refresh", XtRInt, FIELD(machine_refresh), 0);
    // The "-logging" option stores the text "True", which Xt converts to this Boolean.
    add_boolean(table, "logging", FIELD(logging), false);
    add_string(table, "snapfile", FIELD(snapfile), "xqmill.snapshot");
    add_string(table, "logfile", FIELD(logfile), "xqmill.log");
    // Equal to the limit that message_area starts with in MessageWindow.cpp; a change of the
    // default concerns both places.
    add_int(table, "messageWindowMax", XtRInt, FIELD(messageWindowMax), 16384);
    // The four host settings and the ones after them default to null, so code can tell a setting
    // that was not given from one given as an empty text.
    add_string(table, "queryhost", FIELD(queryhost), nullptr);
    add_string(table, "removehost", FIELD(removehost), nullptr);
    add_string(table, "holdhost", FIELD(holdhost), nullptr);
    add_string(table, "overridehost", FIELD(overridehost), nullptr);
    add_string(table, "skelfile", FIELD(skelfile), nullptr);
    add_string(table, "editCommand", FIELD(editCommand), nullptr);
    add_string(table, "shellCommand", FIELD(shellCommand), nullptr);
    add_string(table, "XCluster", FIELD(XCluster), nullptr);
    // The prefixes become part of the public resource names: "userJobPulldown", "userJob_Option1"
    // and so on. Changing one would disconnect existing resource files.
    add_user_options(table, "userJob", FIELD(userJobPulldown), FIELD(userJob));
    add_user_options(table, "userMachine", FIELD(userMachinePulldown), FIELD(userMachine));
    // One constant sizes the table and bounds the loop, so a column added to kJobColumnSpecs gets
    // its two resources without a change here.
    add_columns(table, kJobColumnSpecs, kJobColumns, FIELD(job_len), FIELD(job_label));
    add_columns(table, kMachineColumnSpecs, kMachineColumns, FIELD(mach_len), FIELD(mach_label));
  }
  *count = static_cast<Cardinal>(table.size());
  // Taken after the last entry was added. Nothing is appended on later calls, so the pointer and
  // the count stay right for the whole run.
  return table.data();
}

// Gives Xt the lines it falls back on when it finds no application defaults file. They are an
// alternative to such a file and not a base for it: if a file is found, none of these lines is
// read, and the file has to supply the labels, colours and sizes itself. The list is static, so
// the returned pointer remains good after the call.
String* gui_fallback_resources() {
  // A star matches any depth of widgets and a dot one direct step, and the more specific line
  // wins: "*builder*work_area*background" beats "*builder*background" inside the work area. Menu
  // lines use the widget names "<menu>_<item>". Where two windows share a name, as with
  // Actions_Details, the window name in front keeps the labels separate. A label widget without a
  // line here shows its own name, so renaming a menu item means renaming its line too. Blanks
  // after the colon are dropped, but blanks at the end of a value are part of it.
  static const char* lines[] = {
      "*keyboardFocusPolicy: pointer",
      "*.geometry: 740x800",
      "*title: Quarrymill   Copyright (C) The Quarrymill developers. All rights reserved.",
      "*job_status*title*labelString: Jobs",
      "*machine_status*title*labelString: Machines",
      "*message_area*title*labelString: Messages",
      "*job_status*background: steelblue",
      "*job_status*foreground: white",
      "*job_status.height: 250",
      "*job_status.scrheadings.height: 28",
      "*machine_status*background: cadetblue",
      "*machine_status*foreground: white",
      "*machine_status.height: 250",
      "*machine_status.scrheadings.height: 28",
      "*message_area*background: dodgerblue",
      "*message_area*foreground: white",
      "*submit.title: Submit a Job",
      "*submit.geometry: +50+300",
      "*submit*defaultPosition: False",
      "*errdetails.geometry: +50+350",
      "*errdetails*work_area.width: 713",
      "*errdetails*work_area.height: 173",
      "*errdetails*work_area*foreground: MidnightBlue",
      "*errdetails*work_area*background: Grey",
      "*help.geometry: +190+200",
      "*help*work_area.width: 775",
      "*help*work_area.height: 475",
      "*help*work_area*foreground: white",
      "*help*work_area*background: DarkOrchid",
      "*help*work_area*wordWrap: true",
      "*help*work_area*scrollHorizontal: false",
      "*details*work_area.width: 713",
      "*details*work_area.height: 533",
      "*details*work_area*foreground: white",
      "*details*work_area*background: DarkSlateBlue",
      "*details.title: Information",
      "*builder.geometry: 620x835+500+24",
      "*builder*background: navyblue",
      "*builder*work_area*background: SlateBlue",
      "*builder*XmTextField.background: lightsteelblue",
      "*builder.title: Build a Job",
      "*builder*work_area.width: 620",
      "*builder*work_area*frm2.width: 125",
      "*builder*foreground: white",
      "*builder*XmComboBox*background: lightsteelblue",
      "*builder*XmText.background: lightsteelblue",
      "*builder*XmText.foreground: black",
      "*builder*XmComboBox*foreground: black",
      "*builder*ClusterInput.labelString: Cluster Input File",
      "*builder*ClusterOutput.labelString: Cluster Output File",
      "*builder*Workdir.labelString: Initialdir",
      "*builder*NotifyUser.labelString: Notify User",
      "*builder*StartDate.labelString: Start Date mm/dd/yyyy",
      "*builder*StartTime.labelString: Start Time hh:mm:ss",
      "*builder*ImageSize.labelString: Image Size",
      "*builder*AccountNo.labelString: Account Number",
      "*builder*CopyEnvironment.labelString: Copy Environment",
      "*builder*StepName.labelString: Step Name",
      "*builder*NodeUsage.labelString: Node Usage",
      "*builder*Depend.labelString: Dependency",
      "*builder*LargePage.labelString: Large Page",
      "*builder*BulkXfer.labelString: Bulk Transfer",
      "*builder*Comment.labelString: Comments",
      "*nodes.geometry: +70+50",
      "*network.geometry: +105+125",
      "*requirements.geometry: +140+238",
      "*resources.geometry: +175+340",
      "*preferences.geometry: +205+340",
      "*limits.geometry: +240+450",
      "*ckpt.geometry: +275+560",
      "*clinfile.geometry: +500+24",
      "*cloutfile.geometry: +500+24",
      "*requirements.title: Requirements",
      "*preferences.title: Preferences",
      "*limits.title: Job Limits",
      "*ckpt.title: Checkpoint Fields",
      "*nodes.title: Nodes",
      "*network.title: Network",
      "*ob.title: Orbis",
      "*resources.title: Resources",
      "*mcmopts.title: MCM options",
      "*clinfile.title: Cluster Input Files",
      "*cloutfile.title: Cluster Output Files",
      "*OpSys.labelString: Operating System",
      "*LargePageMemory.labelString: Large Page Memory",
      "*TotalMemory.labelString: Total Memory",
      "*QM_Version.labelString: QM Version",
      "*Req_Feature_Choice.labelString: Choices",
      "*Prf_Feature_Choice.labelString: Choices",
      "*Req_Pool_Choice.labelString: Choices",
      "*Prf_Pool_Choice.labelString: Choices",
      "*cpu_limit.labelString: Cpu Limit",
      "*data_limit.labelString: Data Limit",
      "*core_limit.labelString: Core Limit",
      "*rss_limit.labelString: Rss Limit",
      "*file_limit.labelString: File Limit",
      "*stack_limit.labelString: Stack Limit",
      "*job_cpu_limit.labelString: Job CPU Limit",
      "*wall_clock_limit.labelString: Wall Clock Limit",
      "*ckpt_file.labelString: Ckpt File",
      "*ckpt_dir.labelString: Ckpt Directory",
      "*ckpt_exec_dir.labelString: Ckpt Execute Directory",
      "*ckpt_time_limit.labelString: Ckpt Time Limits",
      "*node_model.labelString: Select Parallel Model",
      "*NodeModel_TPN.labelString: Tasks Per Node",
      "*NodeModel_TT.labelString: Tasks With Uniform Blocking",
      "*NodeModel_Block.labelString: Custom Blocking ",
      "*NodeModel_TaskGeom.labelString: Custom Geometry",
      "*min_nodes.labelString: Min # of Nodes",
      "*max_nodes.labelString: Max # of Nodes",
      "*tasks_per_node.labelString: Tasks Per Node ",
      "*total_tasks.labelString: Total Tasks",
      "*nodes*Blocking.labelString: Blocking ",
      "*task_geometry.labelString: Task Geometry",
      "*Create_Geometry.labelString: Set Geometry",
      "*MPI_Usage.labelString: Adapter Usage",
      "*DEXI_Usage.labelString: Adapter Usage",
      "*MPI_Shared.labelString: Shared",
      "*DEXI_Shared.labelString: Shared",
      "*MPI_Not_Shared.labelString: Not Shared",
      "*DEXI_Not_Shared.labelString: Not Shared",
      "*MPI_Mode.labelString: Mode",
      "*DEXI_Mode.labelString: Mode",
      "*MPI_IP.labelString: IP",
      "*DEXI_IP.labelString: IP",
      "*MPI_US.labelString: US ",
      "*DEXI_US.labelString: US ",
      "*MPI_Level.labelString: Communication Level",
      "*DEXI_Level.labelString: Communication Level",
      "*MPI_Low.labelString: Low ",
      "*DEXI_Low.labelString: Low ",
      "*MPI_Average.labelString: Average",
      "*DEXI_Average.labelString: Average",
      "*MPI_High.labelString: High",
      "*DEXI_High.labelString: High",
      "*MPI_Instances.labelString: Instances ",
      "*DEXI_Instances.labelString: Instances ",
      "*MPI_RcxtBlocks.labelString: rCxt Blocks ",
      "*DEXI_RcxtBlocks.labelString: rCxt Blocks ",
      "*MCM_MEM.labelString: Memory Affinity",
      "*MCM_SNI.labelString: Adapter Affinity",
      "*MCM_ALLOC.labelString: Allocation",
      "*MCM_MEM_REQ.labelString: Required",
      "*MCM_MEM_PREF.labelString: Preferred",
      "*MCM_MEM_NONE.labelString: None",
      "*MCM_SNI_REQ.labelString: Required",
      "*MCM_SNI_PREF.labelString: Preferred",
      "*MCM_SNI_NONE.labelString: None",
      "*MCM_DISTRIBUTE.labelString: Distribute",
      "*MCM_ACCUMULATE.labelString: Accumulate",
      "*ob_select.labelString: Request by",
      "*OB_BySize.labelString: Size",
      "*OB_ByShape.labelString: Shape",
      "*OB_ByPartition.labelString: Existing Partition",
      "*ob*size.labelString: # of compute nodes",
      "*ob*shape.labelString: Shape (XxYxZ)",
      "*ob*partition.labelString: Partition Name",
      "*ob*connection.labelString: Connection type",
      "*Prefer_Torus.labelString: Prefer Torus",
      "*ob*rotate.labelString: Rotate dimensions",
      "*ob*True.labelString: Yes",
      "*ob*False.labelString: No",
      "*class_select*Apply.labelString: Details",
      "*builder*Tools.labelString: Tools",
      "*Tools_Set_Name.labelString: Set Job Name",
      "*Tools_Set_Cluster.labelString: Set Cluster",
      "*Tools_Script.labelString: Append Script",
      "*Tools_Restore.labelString: Restore from File",
      "*Tools_View_Job.labelString: View Entire Job",
      "*Tools_What_Num.labelString: What is Step # ",
      "*Tools_Start_New.labelString: Start a New Job",
      "*builder*Edit_Add.labelString: Add a Step",
      "*builder*Edit_AddFirst.labelString: Add a First Step",
      "*builder*Edit_Delete.labelString: Delete a Step",
      "*builder*Edit_Next.labelString: Go to Next Step",
      "*builder*Edit_Previous.labelString: Go to Previous Step",
      "*builder*Edit_Get.labelString: Go to Step ...",
      "*builder*Edit_Last.labelString: Go to Last Step",
      "*script*label.labelString: Job Script Contents",
      "*builder*Class_Choice.labelString: Choices",
      "*builder*Cluster_Input.labelString: More",
      "*builder*Cluster_Output.labelString: More",
      "*builder*MCMopts_Choice.labelString: MCM options",
      "*builder*JobType.labelString: Job Type",
      "*builder*JobType_Serial.labelString: Serial",
      "*builder*JobType_Parallel.labelString: Parallel",
      "*builder*JobType_Orbis.labelString: Orbis",
      "*builder*Notify_Always.labelString: Always",
      "*builder*Notify_Complete.labelString: Complete",
      "*builder*Notify_Error.labelString: Error",
      "*builder*Notify_Never.labelString: Never",
      "*builder*Notify_Start.labelString: Start",
      "*builder*Restart_no.labelString: No",
      "*builder*Restart_yes.labelString: Yes",
      "*builder*SameNodes.labelString: Same Nodes",
      "*builder*SameNodes_no.labelString: No ",
      "*builder*SameNodes_yes.labelString: Yes ",
      "*builder*Checkpoint_no.labelString: No",
      "*builder*Checkpoint_yes.labelString: Yes",
      "*builder*Checkpoint_interval.labelString: Interval",
      "*builder*RestartCkpt.labelString: Start From Ckpt",
      "*builder*RestartCkpt_no.labelString: No ",
      "*builder*RestartCkpt_yes.labelString: Yes ",
      "*builder*Ckpt.labelString: Checkpoint Fields",
      "*builder*Edit_Clear.labelString: Clear Fields",
      "*builder*Edit_Defaults.labelString: Set Field Defaults",
      "*builder*Help_Builder.labelString: Window",
      "*builder*Help_Tools.labelString:  Tools ",
      "*builder*Help_Edit.labelString: Edit ",
      "*builder*Edit.labelString: Edit",
      "*builder*Help.labelString: Help",
      "*script.geometry: 680x432+485+190",
      "*reporter.geometry: 745x460+103+150",
      "*jobsort*title: Set Job Sort Parameters",
      "*hostsort*title: Set Machine Sort Parameters",
      "*menubar*File.labelString: File",
      "*menubar*Actions.labelString: Actions",
      "*menubar*Refresh.labelString: Refresh",
      "*menubar*Sort.labelString: Sort",
      "*menubar*Select.labelString: Select",
      "*menubar*Admin.labelString: Admin",
      "*menubar*userJob.labelString: User",
      "*menubar*userMachine.labelString: User",
      "*menubar*Help.labelString: Help",
      "*menubar*Debug1.labelString: Debug1",
      "*menubar*Debug2.labelString: Debug2",
      "*File_Build_Job.labelString: Build a Job",
      "*File_Submit_Job.labelString: Submit a Job...",
      "*File_Reservations.labelString: Reservations",
      "*File_Exit.labelString: Exit",
      "*Refresh_Auto.labelString: Set Auto Refresh...",
      "*machine_status*Refresh_Machines.labelString: Refresh Machines",
      "*job_status*Actions_Select_All.labelString: Select All",
      "*job_status*Actions_Deselect_All.labelString: Deselect All",
      "*machine_status*Actions_Find_Central_Manager.labelString: Find Central Manager",
      "*machine_status*Actions_Find_Qmill_Clients.labelString: Find Public Scheduler",
      "*machine_status*Actions_Find_Scheduler.labelString: Find Scheduler Type",
      "*machine_status*Actions_SelectAll.labelString: Select All",
      "*machine_status*Actions_DeselectAll.labelString: Deselect All",
      "*message_area*Actions_Clear.labelString: Clear Window",
      "*message_area*Actions_File.labelString: Start Logging to File...",
      "*message_area*Actions_End.labelString: End Logging to File",
      "*message_area*Actions_Snapshot.labelString: Snapshot Log...",
      "*Help_Overview.labelString: Overview",
      "*Help_File.labelString: File",
      "*Help_Actions.labelString: Actions",
      "*Help_Refresh.labelString: Refresh",
      "*Help_Sort.labelString: Sort",
      "*Help_Select.labelString: Select",
      "*Help_Admin.labelString: Admin",
      "*errdetails.title: Submit Error",
      "*job_status*Actions_Cancel.labelString: Cancel",
      "*job_status*Actions_Priority.labelString: Priority",
      "*job_status*Actions_Hold.labelString: Hold",
      "*job_status*Actions_Release.labelString: Release From Hold",
      "*job_status*Actions_Modify.labelString: Modify ...",
      "*job_status*Actions_Modify_ConsCpus.labelString: Consumable Cpus",
      "*job_status*Actions_Modify_ConsMemory.labelString: Consumable Memory",
      "*job_status*Actions_Modify_Class.labelString: Class",
      "*job_status*Actions_Modify_Account.labelString: Account Number",
      "*job_status*Actions_Modify_OB.labelString: Orbis ...",
      "*job_status*Actions_Modify_OB_Connection.labelString: Connection",
      "*job_status*Actions_Modify_OB_Partition.labelString: Partition",
      "*job_status*Actions_Modify_OB_Rotate.labelString: Rotate",
      "*job_status*Actions_Modify_OB_Shape.labelString: Shape",
      "*job_status*Actions_Modify_OB_Size.labelString: Size",
      "*job_status*Actions_Checkpoint.labelString: Take Ckpt",
      "*job_status*Actions_Checkpoint_Continue.labelString: Continue",
      "*job_status*Actions_Checkpoint_Terminate.labelString: Terminate",
      "*job_status*Actions_Checkpoint_Hold.labelString: Hold",
      "*job_status*Actions_ExStatus.labelString: Extended Status",
      "*job_status*Actions_Details.labelString: Details",
      "*job_status*Actions_ExDetails.labelString: Extended Details",
      "*job_status*Actions_ResUse.labelString: Resource Use",
      "*job_status*Actions_OBJob.labelString: Orbis Job Status",
      "*job_status*Sort_Set.labelString: Set Sort Parameters",
      "*job_status*Sort_Show.labelString: Show Sort Parameters",
      "*job_status*Select_All.labelString: All",
      "*job_status*Select_User.labelString: By User",
      "*job_status*Select_Machines.labelString: By Machine",
      "*job_status*Select_Group.labelString: By Group",
      "*job_status*Select_Job_Id.labelString: By Job Id...",
      "*job_status*Select_Show.labelString: Show Selection",
      "*job_status*Select_All_Running.labelString: Running",
      "*job_status*Select_All_Idle.labelString: Idle",
      "*job_status*Select_All_Jobs.labelString: Jobs",
      "*job_status*Select_User_Running.labelString: Running",
      "*job_status*Select_User_Idle.labelString: Idle",
      "*job_status*Select_User_Jobs.labelString: Jobs",
      "*job_status*Select_Machines_Running.labelString: Running",
      "*job_status*Select_Machines_Idle.labelString: Idle",
      "*job_status*Select_Machines_All.labelString: All",
      "*job_status*Select_Group_Running.labelString: Running",
      "*job_status*Select_Group_Idle.labelString: Idle",
      "*job_status*Select_Group_All.labelString: All",
      "*job_status*Admin_Favor_User.labelString: Favor User...",
      "*job_status*Admin_End_Favor_User.labelString: UnFavor User...",
      "*job_status*Admin_Favor_Job.labelString: Favor Job",
      "*job_status*Admin_End_Favor_Job.labelString: UnFavor Job",
      "*job_status*Admin_Set_SysHold.labelString: Syshold",
      "*job_status*Admin_Release.labelString: Release From Hold",
      "*job_status*Admin_Preempt.labelString: Preempt",
      "*job_status*Admin_Preempt_Suspend.labelString: Suspend",
      "*job_status*Admin_Preempt_Vacate.labelString: Vacate",
      "*job_status*Admin_Preempt_Remove.labelString: Remove",
      "*job_status*Admin_Preempt_SysHold.labelString: System Hold",
      "*job_status*Admin_Preempt_UserHold.labelString: User Hold",
      "*job_status*Admin_Unpreempt.labelString: Resume Preempted Job",
      "*job_status*Admin_NoPreempt.labelString: Prevent Preempt",
      "*job_status*Admin_AllowPreempt.labelString: Allow Preempt",
      "*job_status*Admin_ExtendWall.labelString: Extend Wall Clock limit ...",
      "*job_status*Admin_ModifyQSysprio.labelString: Modify Job Priority ...",
      "*job_status*Admin_MoveJob.labelString: Move to another cluster ...",
      "*jobsort*JobSortPrimary.labelString: Primary Sort",
      "*jobsort*JobSortSecondary.labelString: Secondary Sort",
      "*jobsort*by_Machine.labelString: Sort by Submitting Machine",
      "*jobsort*by_Name.labelString: Sort by Owner",
      "*jobsort*by_Submission_Time.labelString: Sort by Submission Time",
      "*jobsort*by_State.labelString: Sort by State",
      "*jobsort*by_Priority.labelString: Sort by Priority",
      "*jobsort*by_Class.labelString: Sort by Class",
      "*jobsort*by_Group.labelString: Sort by Group",
      "*jobsort*by_Run_Mach.labelString: Sort by Running Machine",
      "*jobsort*by_Dispatch.labelString: Sort by Dispatch Order",
      "*jobsort*NoSort.labelString: No Sort",
      "*machine_status*Actions_Details.labelString: Details",
      "*machine_status*Actions_Adapter_Details.labelString: Adapter Details",
      "*machine_status*Actions_MCMs.labelString: MCMs",
      "*machine_status*Actions_Floating_Resources.labelString: Floating Resources",
      "*machine_status*Actions_Resources.labelString: Machine Resources",
      "*machine_status*Actions_Cluster_Status.labelString: Cluster Status",
      "*machine_status*Actions_Cluster_Config.labelString: Cluster Config",
      "*machine_status*Actions_OB_Status.labelString: Orbis ...",
      "*machine_status*Actions_OB_Status_Info.labelString: Status",
      "*machine_status*Actions_OB_Status_Details.labelString: Details",
      "*machine_status*Actions_OB_Status_Base_Partitions.labelString: Base Partitions",
      "*machine_status*Actions_OB_Status_Partitions.labelString: Partitions",
      "*machine_status*Sort_Set.labelString: Set Sort Parameters",
      "*machine_status*Sort_Show.labelString: Show Sort Parameters",
      "*machine_status*Select_All.labelString: All",
      "*machine_status*Select_Op_Sys.labelString: By Op Sys",
      "*machine_status*Select_Arch.labelString: By Arch",
      "*machine_status*Select_State.labelString: By State",
      "*machine_status*Select_State_Down.labelString: Down",
      "*machine_status*Select_State_Not_Down.labelString: Not Down",
      "*machine_status*Select_State_Flush.labelString: Flush",
      "*machine_status*Select_State_Suspend.labelString: Suspend",
      "*machine_status*Select_State_Drain.labelString: Drain",
      "*machine_status*Select_State_Admin_State.labelString: Admin State",
      "*machine_status*Select_State_Not_Admin.labelString: Not Admin State",
      "*machine_status*Select_Show.labelString: Show Selection",
      "*machine_status*Admin_StartAll.labelString: Start All",
      "*machine_status*Admin_Start.labelString: Start Quarrymill",
      "*machine_status*Admin_StartDrained.labelString: Start Drained",
      "*machine_status*Admin_Stop.labelString: Stop Quarrymill",
      "*machine_status*Admin_StopAll.labelString: Stop All",
      "*machine_status*Admin_reConfig.labelString: reConfig",
      "*machine_status*Admin_Recycle.labelString: Recycle",
      "*machine_status*Admin_ConfigTasks.labelString: Config Tasks",
      "*machine_status*Admin_Drain.labelString: Drain",
      "*machine_status*Admin_Drain_Daemons.labelString: Daemons",
      "*machine_status*Admin_Drain_Schedd.labelString: Schedd",
      "*machine_status*Admin_Drain_Startd.labelString: Startd",
      "*machine_status*Admin_Drain_StartdByClass.labelString: Startd By Class",
      "*machine_status*Admin_Flush.labelString: Flush",
      "*machine_status*Admin_Suspend.labelString: Suspend",
      "*machine_status*Admin_Resume.labelString: Resume",
      "*machine_status*Admin_Resume_Daemons.labelString: Daemons",
      "*machine_status*Admin_Resume_Schedd.labelString: Schedd",
      "*machine_status*Admin_Resume_Startd.labelString: Startd",
      "*machine_status*Admin_Resume_StartdByClass.labelString: Startd By Class",
      "*machine_status*Admin_PurgeSchedd.labelString: Purge Schedd",
      "*machine_status*Admin_Capture.labelString: Capture Data",
      "*machine_status*Admin_Version.labelString: Version",
      "*job_status*Actions_Bind.labelString: Bind to Reservation",
      "*job_status*Actions_Unbind.labelString: Unbind from Reservation",
      "*job_status*Actions_Status.labelString: Job Status Report",
      "*machine_status*Admin_Collect.labelString: Collect Account Data ...",
      "*machine_status*Admin_CollectRes.labelString: Collect Reservation Data ...",
      "*machine_status*Admin_Report.labelString: Create Account Report ...",
      "*machine_status*Admin_FairShare.labelString: Fair Share Scheduling",
      "*machine_status*Admin_FairShare_Show.labelString: Show ...",
      "*machine_status*Admin_FairShare_Show_ShowALL.labelString: All Shares",
      "*machine_status*Admin_FairShare_Show_ShowUG.labelString: User and Group Shares",
      "*machine_status*Admin_FairShare_Save.labelString: Save historic data ...",
      "*machine_status*Admin_FairShare_Restore.labelString: Restore historic data ...",
      "*machine_status*Admin_FairShare_Reset.labelString: Reset historic data",
      "*fss*title: Fair Share Information",
      "*fss*Users.labelString: For these Users",
      "*fss*Groups.labelString: For these Groups",
      "*reporter*title: Create Account Report",
      "*reporter*Format.labelString: Format",
      "*reporter*Short.labelString: Short",
      "*reporter*Long.labelString: Long",
      "*reporter*Extended.labelString: Extended",
      "*reporter*User.labelString: User ID",
      "*reporter*Class.labelString: Class",
      "*reporter*QmillGroup.labelString: Qmill Group",
      "*reporter*UnixGroup.labelString: UNIX Group",
      "*reporter*Host.labelString: Allocated Host",
      "*reporter*Jobid.labelString: Job ID",
      "*reporter*Type.labelString: Report Type",
      "*reporter*Section.labelString: Section",
      "*reporter*Choices.labelString: Choices",
      "*reporter*Start.labelString: Start Date - From",
      "*reporter*End.labelString: End Date - From",
      "*reporter*StartTo.labelString: To",
      "*reporter*EndTo.labelString: To",
      "*reporter*Input.labelString: Input data file",
      "*reporter*Output.labelString: Output to file ...",
      "*class_drain*all_classes.labelString: All",
      "*hostsort*HostSortPrimary.labelString: Primary Sort",
      "*hostsort*HostSortSecondary.labelString: Secondary Sort",
      "*hostsort*by_Name.labelString: Sort by Name",
      "*hostsort*by_Schedd.labelString: Sort by Schedd",
      "*hostsort*by_Queue.labelString: Sort by InQ",
      "*hostsort*by_Active.labelString: Sort by Act",
      "*hostsort*by_Startd.labelString: Sort by Startd",
      "*hostsort*by_Run.labelString: Sort by Run",
      "*hostsort*by_LdAvg.labelString: Sort by LdAvg",
      "*hostsort*by_Idle.labelString: Sort by Idle",
      "*hostsort*by_Arch.labelString: Sort by Arch",
      "*hostsort*by_OpSys.labelString: Sort by OpSys",
      "*hostsort*NoSort.labelString: No Sort",
      nullptr,
  };
  // Xt declares the list with non-const strings, hence the cast. The lines are string literals and
  // must not be written to. The null at the end of the list is what stops Xt's reading, since no
  // count is returned, so new lines belong above it.
  return const_cast<String*>(lines);
}
