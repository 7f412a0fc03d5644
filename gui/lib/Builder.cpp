// The builder's step chain, its setters and the composition of requirements and preferences.
#include "Builder.h"
#include "BuilderSubWindows.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Bridge.h"
#include "GuiState.h"
#include "Messages.h"
#include "Prompts.h"
#include "qm/ClientText.h"

// First_Proc heads a doubly linked chain of steps and BuilderProcs points to the step being
// edited. The setters write through these pointers without a null test, so builder_start has to
// run before them. The job name and cluster list are kept once, in the head record.
BuilderProc* First_Proc = nullptr;
BuilderProc* BuilderProcs = nullptr;
int Step_Num = 1;
int Total_Num_Steps = 1;
// Raised to 1 by the checks in the setters when an input is refused or conflicts. A later valid
// input does not lower it, and neither does clear_saw_marks.
int found_errors = 0;
// One mark per message: a check that finds its mark set does not open the same dialogue again.
// clear_saw_marks makes the dialogues possible again.
int saw_XEMSG089 = 0, saw_XEMSG103 = 0, saw_XEMSG117 = 0, saw_XEMSG118 = 0, saw_XEMSG181 = 0, saw_XEMSG182 = 0,
    saw_XEMSG192 = 0, saw_XINFO125 = 0, saw_NO_CKPT_FILE = 0;
// Sizes given to a step's cluster file lists when their first entry is edited; set_cluster_file
// writes entry 0, so both must be at least 1.
int cluster_outfile_slots = 10, cluster_infile_slots = 10;
Widget job_build_window = nullptr;
// These buttons may be null while their window is not built, so each use tests them first and the
// step's data is updated either way.
Widget bld_ckpt_button = nullptr;
Widget bld_restart_yes = nullptr;
Widget bld_restart_no = nullptr;
Widget bld_mcm_button = nullptr;
// When set, the dialogue observer replaces the window, whereas the raise observer is only told and
// the window is still raised.
std::function<void(const BuilderDialogue&)> builder_dialogue_observer;
std::function<void(const char*)> builder_raise_observer;

// Limits of the data model: one term, a composed expression, a free-form requirement, the parts of
// the checkpoint path and the whole path. Longer input is cut at them.
constexpr size_t kTermLimit = 1023;
constexpr size_t kExpressionLimit = 26879;
constexpr size_t kRequirementLimit = 24959;
constexpr size_t kCkptPartLimit = 255;
constexpr size_t kCkptPathLimit = 511;

namespace {
// Message set passed to the catalogue for most texts here; a few calls name another set directly.
constexpr int kSet = 33;

}  // namespace

// Looks the format up in the catalogue, with the fallback text as default, and fills it in.
// Translations can reorder arguments through %1$s and the like, so the argument types must fit the
// numbered places. Results longer than 4095 characters are cut by the buffer.
std::string builder_format(int set, int number, const char* fallback, ...) {
  const char* format = xq_catalogue_text(nullptr, set, number, fallback);
  va_list args;
  va_start(args, fallback);
  char buffer[4096];
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

namespace {

std::string cut(std::string text, size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

bool is_orbis(const BuilderProc* step) { return step->job_type == 2; }
}  // namespace

void builder_dialogue(const char* kind, const char* name, const std::string& message) {
  builder_dialogue(kind, name, message, 0);
}

// Delivers a message by the first way open to it: the observer, a dialogue over the job window, a
// dialogue over the top level window, or the log when neither window exists. Any kind other than
// "error" is shown as information.
void builder_dialogue(const char* kind, const char* name, const std::string& message, int help) {
  BuilderDialogue dialogue{kind, name, message, "", nullptr};
  if (builder_dialogue_observer) {
    builder_dialogue_observer(dialogue);
    return;
  }
  Widget parent = job_build_window != nullptr ? job_build_window : toplevel;
  if (parent == nullptr) {
    xqmill_dprintf(GUI_D_ALWAYS, 0, "%s\n", message.c_str());
    return;
  }
  const char* title = strcmp(kind, "error") == 0 ? xq_catalogue_text(nullptr, 34, 103, "Error")
                                                 : xq_catalogue_text(nullptr, 34, 102, "Information");
  if (strcmp(kind, "error") == 0) {
    tkErrorDialogue(parent, name, title, message.c_str(), nullptr, nullptr, nullptr, nullptr, help);
  } else {
    tkInformationDialogue(parent, name, title, message.c_str(), nullptr, nullptr, help);
  }
}

void builder_raise(const char* window) {
  if (builder_raise_observer) builder_raise_observer(window);
  subwindow_raise(window);
}

// --- The chain ------------------------------------------------------------------------------------
void builder_start() {
  // The head record is created and initialised once; later calls keep it with its contents and
  // only make it the current step again.
  if (First_Proc == nullptr) {
    First_Proc = new BuilderProc();
    Init_Proc(First_Proc);
  }
  BuilderProcs = First_Proc;
  Step_Num = 1;
  Total_Num_Steps = 1;
}

// Puts the listed fields into their "not given" state: -1 for numbers where 0 could be a real
// choice, such as the priority and the mcm values, and an unset text for the rest. Fields not
// listed keep their values, so a full reset needs freeProc first, as fresh_procs does.
void Init_Proc(BuilderProc* record) {
  record->account = AccountBlock{};
  record->user_priority = -1;
  record->min_nodes = record->max_nodes = -1;
  record->mcm_alloc = record->mcm_mem = record->mcm_sni = -1;
  record->start_date.reset();
  record->start_time.reset();
  record->hold.reset();
  record->restart.reset();
  record->checkpoint = 0;
  for (BuilderText* limit : {&record->cpu_limit, &record->file_limit, &record->stack_limit, &record->rss_limit,
                             &record->data_limit, &record->core_limit, &record->job_cpu_limit,
                             &record->wall_clock_limit}) {
    limit->reset();
  }
  record->job_type = 0;
  record->job_type_name.reset();
  record->node_usage.reset();
  record->tasks_per_node.reset();
  record->total_tasks.reset();
  record->task_geometry.reset();
  record->blocking = 0;
  record->blocking_integer.reset();
  record->node_model = 0;
  record->ob_request = 0;
  for (int part = 0; part < PART_COUNT; part++) {
    record->req[part].reset();
    record->prf[part].reset();
  }
  record->resources.reset();
  record->script.reset();
  record->mpi_dexi = 0;
  record->net_mpi = NetBlock{};
  record->net_dexi = NetBlock{};
  record->ckpt_time_limit.reset();
  record->bulkxfer.reset();
  for (BuilderText& entry : record->cluster_output_files) entry.reset();
  for (BuilderText& entry : record->cluster_input_files) entry.reset();
  record->cluster_output_count = 0;
  record->cluster_input_count = 0;
}

// Makes the record for a step after the given one, carrying over its notification, checkpoint,
// restart and job type choices. Copying comes after Init_Proc, which would clear several of them.
// Only the back link is set; step->next is left to the caller, and until it is set a walk along
// next does not reach the new step.
BuilderProc* create_next_proc(BuilderProc* step) {
  auto* next = new BuilderProc();
  Init_Proc(next);
  next->notification = step->notification;
  next->checkpoint = step->checkpoint;
  next->job_type = step->job_type;
  next->restart = step->restart;
  next->restart_from_ckpt = step->restart_from_ckpt;
  next->restart_on_same_nodes = step->restart_on_same_nodes;
  next->job_type_name = step->job_type_name;
  next->prev = step;
  return next;
}

// Empties a record in place. The links are saved around the assignment, which would otherwise cut
// the record out of its chain.
void freeProc(BuilderProc* record) {
  BuilderProc* next = record->next;
  BuilderProc* prev = record->prev;
  *record = BuilderProc();
  record->next = next;
  record->prev = prev;
}

// Throws away every step but the first and resets that one, keeping only its job type. The chain
// is walked to its end from the current step and then deleted backwards, so prev links must be
// intact.
void fresh_procs() {
  if (First_Proc == nullptr) builder_start();
  BuilderProc* last = BuilderProcs;
  while (last->next != nullptr) {
    last = last->next;
    Step_Num++;
  }
  while (last != First_Proc) {
    // The back link has to be read before the record holding it is deleted.
    BuilderProc* previous = last->prev;
    delete last;
    last = previous;
  }
  int job_type = First_Proc->job_type;
  First_Proc->next = First_Proc->prev = nullptr;
  freeProc(First_Proc);
  Init_Proc(First_Proc);
  Total_Num_Steps = Step_Num = 1;
  BuilderProcs = First_Proc;
  // cmdSetJobType writes through BuilderProcs, so this has to follow the line that points it at
  // the head. It restores the number saved before the reset and the name that belongs to it.
  cmdSetJobType(job_type);
}

// Stores a text without its line ends, or leaves the field unset when nothing remains: "a\nb"
// becomes "ab" and "\n" alone unsets it. The field is cleared before the text is read, so text
// must not point into the field's own string.
void set_string(BuilderText& field, const char* text) {
  field.reset();
  if (text == nullptr || *text == '\0') return;
  std::string value;
  for (const char* c = text; *c != '\0'; c++) {
    if (*c != '\n' && *c != '\r') value += *c;
  }
  if (!value.empty()) field = std::move(value);
}

void clear_saw_marks() {
  saw_XEMSG089 = saw_XEMSG103 = saw_XEMSG117 = saw_XEMSG118 = saw_XEMSG181 = saw_XEMSG182 = saw_XEMSG192 =
      saw_XINFO125 = 0;
}

// --- Plain setters --------------------------------------------------------------------------------
#define QM_PLAIN_SETTER(name, field) \
  void name(const char* text) { set_string(BuilderProcs->field, text); }
// Each of these replaces one text of the current step through set_string, without checking it, so
// null or an empty text clears the field. The macro's field argument is pasted as written, which
// lets it name a member of a nested block such as account.number.
QM_PLAIN_SETTER(cmdSetExecutable, executable)
QM_PLAIN_SETTER(cmdSetParameters, arguments)
QM_PLAIN_SETTER(cmdSetStdin, input)
QM_PLAIN_SETTER(cmdSetStdout, output)
QM_PLAIN_SETTER(cmdSetStderr, error)
QM_PLAIN_SETTER(cmdSetNotifyUser, notify_user)
QM_PLAIN_SETTER(cmdSetStartDate, start_date)
QM_PLAIN_SETTER(cmdSetStartTime, start_time)
QM_PLAIN_SETTER(cmdSetClass, class_name)
QM_PLAIN_SETTER(cmdSetHold, hold)
QM_PLAIN_SETTER(cmdSetAccountNo, account.number)
QM_PLAIN_SETTER(cmdSetEnvironment, environment)
QM_PLAIN_SETTER(cmdSetShell, shell)
QM_PLAIN_SETTER(cmdSetGroup, group)
QM_PLAIN_SETTER(cmdSetStepName, step_name)
QM_PLAIN_SETTER(cmdSetDependency, dependency)
QM_PLAIN_SETTER(cmdSetComment, comment)
QM_PLAIN_SETTER(cmdSetResources, resources)
QM_PLAIN_SETTER(cmdSetCpuLimit, cpu_limit)
QM_PLAIN_SETTER(cmdSetFileLimit, file_limit)
QM_PLAIN_SETTER(cmdSetCoreLimit, core_limit)
QM_PLAIN_SETTER(cmdSetRssLimit, rss_limit)
QM_PLAIN_SETTER(cmdSetDataLimit, data_limit)
QM_PLAIN_SETTER(cmdSetStackLimit, stack_limit)
QM_PLAIN_SETTER(cmdSetJobCPULimit, job_cpu_limit)
QM_PLAIN_SETTER(cmdSetWallClockLimit, wall_clock_limit)
QM_PLAIN_SETTER(cmdSetCkptExecDir, ckpt_execute_dir)
QM_PLAIN_SETTER(cmdSetCkptLimit, ckpt_time_limit)
QM_PLAIN_SETTER(cmdSetMPINetType, net_mpi.network_type)
QM_PLAIN_SETTER(cmdSetDEXINetType, net_dexi.network_type)
#undef QM_PLAIN_SETTER

// A part keeps an empty text as empty (the composition skips it); line ends are dropped.
namespace {
// Builds the new value before assigning it, so the old one is intact while the text is read.
// Unlike set_string, it leaves the part set even for null.
void set_part(BuilderText& part, const char* text) {
  std::string value;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; c++) {
    if (*c != '\n' && *c != '\r') value += *c;
  }
  part = cut(std::move(value), kRequirementLimit);
}
}  // namespace

// One line per part makes a requirement setter and a preference setter; both arrays share the
// PART_ index, which compose relies on.
#define QM_PART_SETTERS(req_name, prf_name, part)                        \
  void req_name(const char* text) { set_part(BuilderProcs->req[part], text); } \
  void prf_name(const char* text) { set_part(BuilderProcs->prf[part], text); }
QM_PART_SETTERS(cmdSetReqArchitecture, cmdSetPrfArchitecture, PART_ARCH)
QM_PART_SETTERS(cmdSetReqOpSys, cmdSetPrfOpSys, PART_OPSYS)
QM_PART_SETTERS(cmdSetReqDisk, cmdSetPrfDisk, PART_DISK)
QM_PART_SETTERS(cmdSetReqMemory, cmdSetPrfMemory, PART_MEMORY)
QM_PART_SETTERS(cmdSetReqLargeMemory, cmdSetPrfLargeMemory, PART_LARGE_PAGE_MEMORY)
QM_PART_SETTERS(cmdSetReqTotalMemory, cmdSetPrfTotalMemory, PART_TOTAL_MEMORY)
QM_PART_SETTERS(cmdSetReqMachine, cmdSetPrfMachine, PART_MACHINE)
QM_PART_SETTERS(cmdSetReqFeature, cmdSetPrfFeature, PART_FEATURE)
QM_PART_SETTERS(cmdSetReqPool, cmdSetPrfPool, PART_POOL)
QM_PART_SETTERS(cmdSetReqQM_Version, cmdSetPrfQM_Version, PART_VERSION)
QM_PART_SETTERS(cmdSetReqConnectivity, cmdSetPrfConnectivity, PART_CONNECTIVITY)
#undef QM_PART_SETTERS

namespace {
// The lower-cased words of a text split at blanks and parentheses.
std::vector<std::string> expression_words(const char* text) {
  std::vector<std::string> words;
  std::string word;
  std::string lower = cut(text != nullptr ? text : "", kRequirementLimit);
  // The added blank ends the last word, which would otherwise never be pushed.
  for (char c : lower + " ") {
    if (isspace(static_cast<unsigned char>(c)) || c == '(' || c == ')') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
  }
  return words;
}

int is_net_set() { return network_selected(); }
}  // namespace

// Stores the free-form requirement after checking its use of the adapter keyword. The keyword
// counts when it stands alone between blanks or parentheses in any case, so "(Adapter == x) &&
// (adapter == y)" counts two and is refused. A single one is refused only while a network is
// selected. A refused text leaves the part empty and the previous one is gone.
void cmdSetRequirement(const char* text) {
  BuilderProcs->req[PART_OTHER].reset();
  std::vector<std::string> words = expression_words(text);
  long adapters = std::count(words.begin(), words.end(), "adapter");
  if (adapters > 1) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 215,
                   "4076-136  Adapter can only occur once in a valid Requirements line.  The Requirements line is "
                   "ignored.\n");
    BuilderProcs->req[PART_OTHER] = "";
    return;
  }
  if (adapters == 1 && is_net_set()) {
    builder_dialogue("error", "error",
                     builder_format(kSet, 233, "4076-154  Cannot set both Adapter Requirement and Network."));
    BuilderProcs->req[PART_OTHER] = "";
    return;
  }
  set_part(BuilderProcs->req[PART_OTHER], text);
}

// Here a single adapter word is enough for refusal, whatever the network choice; the preferences
// window is raised before the dialogue so that the user sees which field is meant.
void cmdSetPreference(const char* text) {
  BuilderProcs->prf[PART_OTHER].reset();
  std::vector<std::string> words = expression_words(text);
  if (std::find(words.begin(), words.end(), "adapter") != words.end()) {
    builder_raise("preferences");
    builder_dialogue("error", "error",
                     builder_format(34, 209, "4076-130 Adapter preference is not supported.  It is ignored."));
    BuilderProcs->prf[PART_OTHER] = "";
    return;
  }
  set_part(BuilderProcs->prf[PART_OTHER], text);
}

// --- Setters with rules ---------------------------------------------------------------------------
void cmdSetWorkdir(const char* text) {
  const char* given = text != nullptr ? text : "";
  // The result is released with free below, after set_string has copied it. When no real path
  // comes back, the text is stored as typed.
  char* resolved = get_real_cwd(given, MyUserName);
  set_string(BuilderProcs->initialdir, resolved != nullptr ? resolved : given);
  free(resolved);
  // This moves the whole process, so relative paths used later resolve from the new directory. A
  // failure is only logged and the stored directory stays.
  if (*given != '\0' && chdir(given) != 0) {
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "Cannot change to directory %s.\n", given);
  }
}

void cmdSetPriority(const char* text) {
  if (text == nullptr || *text == '\0') return;
  long value = strtol(text, nullptr, 10);
  // strtol gives 0 both for "0" and for text without a number, so a zero counts only if the text
  // consists of blanks, signs and zeros: "00" is accepted, "abc" is refused.
  bool only_zero_characters = strspn(text, " +-0") == strlen(text);
  if (value < 0 || (value == 0 && !only_zero_characters)) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 175, "4076-067 User priority, %1$s, is not valid.  It is ignored.\n",
                   text);
    // With an earlier valid priority in place that value stays in force and no error is raised;
    // -1, the initial value, means there is none to fall back on.
    if (BuilderProcs->user_priority >= 0) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 176, "4076-068 Previously set user priority value, %1$ld, is used.\n",
                     static_cast<long>(BuilderProcs->user_priority));
    } else {
      found_errors = 1;
    }
    return;
  }
  // Too large a value is lowered, not refused: "150" reports the maximum and stores 100.
  if (value > 100) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 177,
                   "4076-069 The maximum value for user priority, 100, is used instead of %1$s\n", text);
    value = 100;
  }
  BuilderProcs->user_priority = static_cast<int>(value);
}

void cmdSetImageSize(const char* text) {
  // An empty text keeps the previous size, unlike in the plain setters; cmdSetNumber below does
  // the same for the count.
  if (text != nullptr && *text != '\0') set_string(BuilderProcs->image_size, text);
}

void cmdSetNumber(const char* text) {
  if (text != nullptr && *text != '\0') BuilderProcs->number = atoi(text);
}

void cmdSetLargePage(int value) { BuilderProcs->large_page = value; }

namespace {
// Lower-cases the text; stores an empty text or an allowed word and answers true, else false.
bool set_word(BuilderText& field, const char* text, std::initializer_list<const char*> allowed) {
  std::string lower;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; c++) {
    lower += static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  }
  bool ok = lower.empty();
  for (const char* word : allowed) ok = ok || lower == word;
  if (ok) set_string(field, lower.c_str());
  return ok;
}
}  // namespace

void cmdSetBulkXfer(const char* text) {
  if (!set_word(BuilderProcs->bulkxfer, text, {"yes", "no"})) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 309,
                   "4076-125 %1$s is not a valid Bulk Transfer option. It is ignored.\n", text);
  }
}

void cmdSetCopyEnv(const char* text) {
  if (!set_word(BuilderProcs->env_copy, text, {"all", "master"})) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 310,
                   "4076-126 %1$s is not a valid Copy Environment option. It is ignored.\n", text);
  }
}

void cmdSetNodeUsage(const char* text) {
  if (!set_word(BuilderProcs->node_usage, text, {"shared", "not_shared", "slice_not_shared"})) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 205, "4076-097 Node Usage, %1$s, is not valid.  It is ignored.\n",
                   text);
    found_errors = 1;
  }
}

void cmdSetRset(const char* text) {
  set_string(BuilderProcs->rset, text);
  bool mcm = text != nullptr && strcasecmp(text, "rset_mcm_affinity") == 0;
  // The button is usable only while the rset is rset_mcm_affinity, compared without regard to
  // case.
  if (bld_mcm_button != nullptr) XtSetSensitive(bld_mcm_button, mcm);
}

// One number range serves three groups of choices: 0 to 2 sets mcm_mem, 3 to 5 mcm_sni, 6 and 7
// mcm_alloc. The number is stored as given, so a choice of 4 is kept as 4 in mcm_sni and not as
// its place within the group.
void cmdSetMcm(int value) {
  if (value < 0 || value > 7) return;
  if (value <= 2) {
    BuilderProcs->mcm_mem = value;
  } else if (value <= 5) {
    BuilderProcs->mcm_sni = value;
  } else {
    BuilderProcs->mcm_alloc = value;
  }
}

// The number indexes the name table and is what the code tests: 2 is the type is_orbis looks for,
// on which the checkpoint rules and the ob_ setters depend.
void cmdSetJobType(int value) {
  static const char* const kNames[] = {"serial", "parallel", "Orbis"};
  if (value >= 0 && value <= 2) BuilderProcs->job_type_name = kNames[value];
  BuilderProcs->job_type = value;
}

void cmdSetNotification(int value) {
  if (value >= 0 && value <= 4) BuilderProcs->notification = value;
}

void cmdSetCheckpoint(int value) {
  BuilderProcs->checkpoint = value;
  // Checkpoint, restart and the buttons depend on each other, so bldManageCkpt has to see the new
  // value at once.
  bldManageCkpt();
}

void cmdSetRestart(int value) { BuilderProcs->restart = value != 0 ? "yes" : "no"; }

namespace {
// Three states: -1 leaves the choice unset, 0 is "no", any other value "yes".
void set_yes_no(BuilderText& field, int value) {
  if (value == -1) {
    field.reset();
  } else {
    field = value != 0 ? "yes" : "no";
  }
}
}  // namespace

void cmdSetRestartCkpt(int value) {
  set_yes_no(BuilderProcs->restart_from_ckpt, value);
  bldManageCkpt();
}
void cmdSetSameNodes(int value) { set_yes_no(BuilderProcs->restart_on_same_nodes, value); }
void cmdSetNodeModel(int value) { BuilderProcs->node_model = value; }

// Choice 1 is stored as 0, the value Init_Proc gives. Choice 2 makes an integer necessary, which
// cmdSetBlockingInteger checks; numbers outside 1 to 3 change nothing.
void cmdSetBlocking(int value) {
  if (value == 1) {
    BuilderProcs->blocking = 0;
  } else if (value == 2 || value == 3) {
    BuilderProcs->blocking = value;
  }
}

// Brings restart and the checkpoint buttons in line with the current step. With checkpointing on,
// for a type other than Orbis, restart cannot be "no": it is turned to "yes" with a notice, and
// the "no" button is disabled. Otherwise "no" is allowed again and the checkpoint button is usable
// only when restarting from a checkpoint.
void bldManageCkpt() {
  BuilderProc* step = BuilderProcs;
  if (step->checkpoint != 0 && !is_orbis(step)) {
    if (bld_ckpt_button != nullptr) XtSetSensitive(bld_ckpt_button, True);
    if (step->restart == std::optional<std::string>("no")) {
      // The last argument, False, keeps Motif from calling the toggles' value-changed callbacks,
      // so the buttons change without another round through the setters.
      if (bld_restart_yes != nullptr) XmToggleButtonSetState(bld_restart_yes, True, False);
      if (bld_restart_no != nullptr) XmToggleButtonSetState(bld_restart_no, False, False);
      step->restart = "yes";
      builder_dialogue("information", "Reset_restart",
                       builder_format(2, 288,
                                        "Because the values yes or interval for Checkpoint and no for Restart "
                                        "conflict, Restart has been reset to yes."));
    }
    if (bld_restart_no != nullptr) XtSetSensitive(bld_restart_no, False);
    return;
  }
  bool restart_from_ckpt = step->restart_from_ckpt == std::optional<std::string>("yes") && !is_orbis(step);
  if (bld_ckpt_button != nullptr) XtSetSensitive(bld_ckpt_button, restart_from_ckpt);
  if (bld_restart_no != nullptr) XtSetSensitive(bld_restart_no, True);
}

// Builds the full checkpoint path and checks its length without storing it. An absolute file name
// stands alone; a relative one gets the directory in front, and a relative or missing directory
// gets the class's checkpoint directory or, failing that, the initial directory. With initial
// directory "/work", directory "ck", file "run" and no class directory, the path is
// "/work/ck/run".
void cmdCheckCkptFileDir(const BuilderText& dir, const BuilderText& file) {
  if (!file || file->empty()) return;
  std::string prefix, directory;
  if ((*file)[0] != '/') {
    if (dir && !dir->empty()) {
      // Cutting to one less than the limit leaves room for the slash added next.
      directory = cut(*dir, kCkptPartLimit - 1);
      if (directory.back() != '/') directory += '/';
    }
    if (directory.empty() || directory[0] != '/') {
      const char* class_name = BuilderProcs->class_name ? BuilderProcs->class_name->c_str() : nullptr;
      char* class_dir = class_name != nullptr ? xq_get_class_ckpt_dir(class_name) : nullptr;
      if (class_dir != nullptr && *class_dir != '\0') {
        prefix = class_dir;
      } else if (BuilderProcs->initialdir) {
        prefix = *BuilderProcs->initialdir;
      }
      free(class_dir);
      prefix = cut(prefix, kCkptPartLimit - 1);
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    }
  }
  std::string path = cut(prefix + directory + *file, kCkptPathLimit);
  // A path holding a "$(" macro can still grow, so it is reported from 246 characters on, while a
  // plain path is reported from 256. At 250 characters the first gets the notice and the second
  // passes. The marks silence repeated dialogues only; found_errors is set each time.
  if (path.find("$(") != std::string::npos && path.size() >= 246) {
    if (!saw_XINFO125) {
      builder_raise("ckpt");
      builder_dialogue("information", "info",
                       builder_format(kSet, 292,
                                        "The length of the ckpt file full path name may exceed 255 characters "
                                        "after macros are expanded: %1$s.",
                                        path.c_str()));
      saw_XINFO125 = 1;
    }
    found_errors = 1;
  } else if (path.size() >= 256) {
    if (!saw_XEMSG103) {
      builder_raise("ckpt");
      builder_dialogue("error", "error",
                       builder_format(kSet, 291,
                                        "4076-103 The length of the ckpt file full path name exceeds 255 "
                                        "characters: %1$s.",
                                        path.c_str()));
      saw_XEMSG103 = 1;
    }
    found_errors = 1;
  }
}

void cmdSetCkptFile(const char* text) {
  set_string(BuilderProcs->ckpt_file, text);
  // The file and directory setters both run the check, since either can make the joined path too
  // long; clearing a field skips it.
  if (text != nullptr && *text != '\0') cmdCheckCkptFileDir(BuilderProcs->ckpt_dir, BuilderProcs->ckpt_file);
}

void cmdSetCkptDir(const char* text) {
  set_string(BuilderProcs->ckpt_dir, text);
  if (text != nullptr && *text != '\0') cmdCheckCkptFileDir(BuilderProcs->ckpt_dir, BuilderProcs->ckpt_file);
}

// --- Nodes and tasks (the Nodes window does not exist yet: its texts count as empty) ----------------
namespace {
std::string nodes_window_text(const char* row) { return nodes_row_text(row); }

// Reads a node count: empty text gives -1 for "not given", and a positive number is stored. Text
// that reads as 0 is reported and kept as 0, which the Min and Max comparison skips; a negative
// number is reported and leaves the old count.
void node_count(const char* text, int& field, int number, const char* message) {
  if (text == nullptr || *text == '\0') {
    field = -1;
    return;
  }
  int value = atoi(text);
  if (value < 1) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, number, message, text);
    if (value == 0) field = 0;
    found_errors = 1;
    return;
  }
  field = value;
}
}  // namespace

void cmdSetMinNode(const char* text) {
  node_count(text, BuilderProcs->min_nodes, 199, "4076-091 Minimum number of nodes, %1$s, is not valid.  It is ignored.\n");
  std::string maximum = nodes_window_text("Max");
  BuilderProc* step = BuilderProcs;
  // The conflict is reported only if both the stored maximum and the text now in the window are
  // below the new minimum, and only under node model 1. With a maximum of 4 in both places, a
  // minimum of 6 opens the dialogue. cmdSetMaxNode makes the mirrored test and shares the mark, so
  // one conflict is not shown twice.
  if (step->min_nodes > 0 && step->node_model == 1 && step->max_nodes != 0 && step->max_nodes < step->min_nodes &&
      !maximum.empty() && atoi(maximum.c_str()) < step->min_nodes && !saw_XEMSG089) {
    builder_raise("nodes");
    builder_dialogue("error", "error",
                     builder_format(kSet, 197, "4076-089 Min # of Nodes must be less than Max # of Nodes."));
    found_errors = saw_XEMSG089 = 1;
  }
}

void cmdSetMaxNode(const char* text) {
  node_count(text, BuilderProcs->max_nodes, 200, "4076-092 Maximum number of nodes, %1$s, is not valid.  It is ignored.\n");
  std::string minimum = nodes_window_text("Min");
  BuilderProc* step = BuilderProcs;
  if (step->max_nodes > 0 && step->node_model == 1 && step->min_nodes != 0 && step->min_nodes > step->max_nodes &&
      !minimum.empty() && atoi(minimum.c_str()) > step->max_nodes && !saw_XEMSG089) {
    builder_raise("nodes");
    builder_dialogue("error", "error",
                     builder_format(kSet, 197, "4076-089 Min # of Nodes must be less than Max # of Nodes."));
    found_errors = saw_XEMSG089 = 1;
  }
}

void cmdSetTasksPerNode(const char* text) {
  if (text == nullptr || *text == '\0') {
    BuilderProcs->tasks_per_node.reset();
    return;
  }
  int value = atoi(text);
  if (value < 1) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 201, "4076-093 Tasks Per Node, %1$s, is not valid.  It is ignored.\n",
                   text);
    if (value == 0) set_string(BuilderProcs->tasks_per_node, text);
    found_errors = 1;
    return;
  }
  set_string(BuilderProcs->tasks_per_node, text);
}

namespace {
// Used from both sides of the rule, when the total is cleared and when a blocking value comes
// without one; the shared mark keeps it to one dialogue.
void blocking_needs_total() {
  if (saw_XEMSG182) return;
  builder_raise("nodes");
  builder_dialogue("error", "error",
                   builder_format(kSet, 262, "4076-182 When %1$s is specified, %2$s must also be specified.",
                                    "Blocking", "Total Tasks"));
  found_errors = saw_XEMSG182 = 1;
}

void blocking_exceeds(int blocking, const char* total) {
  if (saw_XEMSG181) return;
  builder_raise("nodes");
  builder_dialogue("error", "error",
                   builder_format(kSet, 261, "4076-181 The value for blocking (%1$d) exceeds the number of tasks (%2$s).",
                                    blocking, total));
  found_errors = saw_XEMSG181 = 1;
}
}  // namespace

void cmdSetTotalTasks(const char* text) {
  BuilderProc* step = BuilderProcs;
  if (text == nullptr || *text == '\0') {
    step->total_tasks.reset();
    if (step->node_model == 3) blocking_needs_total();
    return;
  }
  int value = atoi(text);
  if (value < 1) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 202, "4076-094 Total Tasks, %1$s, is not valid.  It is ignored.\n",
                   text);
    if (value == 0) set_string(step->total_tasks, text);
    found_errors = 1;
    return;
  }
  set_string(step->total_tasks, text);
  // Under node model 3 the total is measured against the blocking value in the window and the node
  // counts below do not apply. The new total is already stored at this point, so a conflict is
  // reported without undoing the input.
  if (step->node_model == 3) {
    std::string blocking = nodes_window_text("Blocking");
    if (!blocking.empty() && atoi(blocking.c_str()) > value) blocking_exceeds(atoi(blocking.c_str()), text);
    return;
  }
  std::string minimum = nodes_window_text("Min"), maximum = nodes_window_text("Max");
  int nodes = 0;
  // The larger count is taken when Max is given, with a missing Min counting as 1; otherwise Min
  // alone is used, and with neither the count stays 0 and cannot exceed the total. Min 2 and Max 4
  // with 3 tasks gives 4 > 3 and a message.
  if (!maximum.empty()) {
    nodes = std::max(minimum.empty() ? 1 : atoi(minimum.c_str()), atoi(maximum.c_str()));
  } else if (!minimum.empty()) {
    nodes = atoi(minimum.c_str());
  }
  if (nodes > value) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 206, "4076-098 The number of nodes (%1$d) exceeds the number of tasks (",
                   nodes);
    xqmill_dprintf(GUI_OUTPUT, 0, "%s).\n", text);
    found_errors = 1;
  }
}

// Compares the blocking value with the total shown in the window, not with the stored one. The
// checks only report: the text is stored afterwards in every case, and an empty text clears it.
void cmdSetBlockingInteger(const char* text) {
  BuilderProc* step = BuilderProcs;
  std::string total = nodes_window_text("TotalTasks");
  if (text == nullptr || *text == '\0') {
    if (step->blocking == 2 && !saw_XEMSG192) {
      builder_raise("nodes");
      builder_dialogue("error", "error", builder_format(kSet, 272, "4076-192 A value is required for Blocking Integer."));
      found_errors = saw_XEMSG192 = 1;
    }
  } else if (total.empty()) {
    blocking_needs_total();
  } else if (atoi(text) > atoi(total.c_str())) {
    blocking_exceeds(atoi(text), total.c_str());
  }
  set_string(step->blocking_integer, text);
}

void cmdSetJobName(const char* text) {
  // This choice of message must come before the store, which would make every name look like a
  // reset.
  if (First_Proc->job_name) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 100, "Resetting Job Name to %1$s\n", text != nullptr ? text : "");
  } else {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 101, "Setting Job Name to %1$s\n", text != nullptr ? text : "");
  }
  set_string(First_Proc->job_name, text);
}

void cmdSetCluster(const char* text) {
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 312, "Setting cluster list to %1$s\n", text != nullptr ? text : "");
  set_string(First_Proc->cluster_list, text);
  bldJobSubmitCluster(text);
}

namespace {
// Edits entry 0 of a cluster file list; an empty text or a single blank removes it.
void set_cluster_file(std::vector<BuilderText>& files, int& count, int slots, const char* text) {
  if (files.empty()) files.assign(static_cast<size_t>(slots), std::nullopt);
  bool removal = text == nullptr || *text == '\0' || strcmp(text, " ") == 0;
  if (!removal) {
    set_string(files[0], text);
    if (count == 0) count = 1;
    return;
  }
  if (count == 0) return;
  files[0].reset();
  if (count > 1 && files[1]) {
    for (int i = 0; i + 1 < count; i++) files[static_cast<size_t>(i)] = files[static_cast<size_t>(i) + 1];
    files[static_cast<size_t>(count) - 1].reset();
  }
  count--;
}
}  // namespace

void cmdSetClusterOut(const char* text) {
  set_cluster_file(BuilderProcs->cluster_output_files, BuilderProcs->cluster_output_count, cluster_outfile_slots, text);
}
void cmdSetClusterIn(const char* text) {
  set_cluster_file(BuilderProcs->cluster_input_files, BuilderProcs->cluster_input_count, cluster_infile_slots, text);
}

// --- Network statements ---------------------------------------------------------------------------
void cmdSetNet(const char* text) {
  // No text means no network, which clears both protocols. A named protocol is set without
  // touching the other, so both can be on; cmdClearNet switches off one at a time.
  if (text == nullptr || *text == '\0') {
    BuilderProcs->net_mpi.protocol.reset();
    BuilderProcs->net_dexi.protocol.reset();
  } else if (strcmp(text, "MPI") == 0) {
    BuilderProcs->net_mpi.protocol = "MPI";
  } else if (strcmp(text, "DEXI") == 0) {
    BuilderProcs->net_dexi.protocol = "DEXI";
  }
}

void cmdClearNet(const char* text) {
  if (text == nullptr) return;
  if (strcmp(text, "MPI") == 0) BuilderProcs->net_mpi.protocol.reset();
  if (strcmp(text, "DEXI") == 0) BuilderProcs->net_dexi.protocol.reset();
}

void cmdSetNetMPI_DEXI(int value) { BuilderProcs->mpi_dexi = value; }

// The first two numbers address the MPI block and the next two the DEXI block, with the remainder
// picking the value: 3 sets DEXI to not_shared. cmdSetNetMode1 uses the same scheme, and
// cmdSetNetSClass1 has three values per block, so 4 sets DEXI to average.
void cmdSetNetUsage1(int value) {
  if (value < 0 || value > 3) return;
  NetBlock& block = value < 2 ? BuilderProcs->net_mpi : BuilderProcs->net_dexi;
  block.usage = value % 2 == 0 ? "shared" : "not_shared";
}

void cmdSetNetMode1(int value) {
  if (value < 0 || value > 3) return;
  NetBlock& block = value < 2 ? BuilderProcs->net_mpi : BuilderProcs->net_dexi;
  block.mode = value % 2 == 0 ? "IP" : "US";
}

void cmdSetNetSClass1(int value) {
  static const char* const kLevels[] = {"low", "average", "high"};
  if (value < 0 || value > 5) return;
  NetBlock& block = value < 3 ? BuilderProcs->net_mpi : BuilderProcs->net_dexi;
  block.level = kLevels[value % 3];
}

namespace {
// The block a protocol-tagged text addresses ("*MPI_value", "*DEXI_value") and its value.
NetBlock* tagged_block(const char* text, std::string& value) {
  if (text == nullptr) return nullptr;
  const char* underscore = strchr(text, '_');
  if (underscore == nullptr) return nullptr;
  std::string tag(text, static_cast<size_t>(underscore - text));
  value.assign(underscore + 1, strcspn(underscore + 1, " "));
  auto ends_with = [&](const char* suffix) {
    return tag.size() >= strlen(suffix) && tag.compare(tag.size() - strlen(suffix), std::string::npos, suffix) == 0;
  };
  if (ends_with("DEXI")) return &BuilderProcs->net_dexi;
  if (ends_with("MPI")) return &BuilderProcs->net_mpi;
  return nullptr;
}
}  // namespace

void cmdSetNetUsage(const char* text) {
  std::string value;
  if (NetBlock* block = tagged_block(text, value)) set_string(block->usage, value.c_str());
}

void cmdSetNetMode(const char* text) {
  std::string value;
  if (NetBlock* block = tagged_block(text, value)) set_string(block->mode, value.c_str());
}

void cmdSetNetSClass(const char* text) {
  std::string value;
  NetBlock* block = tagged_block(text, value);
  if (block == nullptr) return;
  if (block->mode && strcasecmp(block->mode->c_str(), "US") != 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 277,
                   "4076-195  Cannot set communication level with a communication mode of IP. It is ignored.\n");
  }
  set_string(block->level, value.c_str());
}

namespace {
// Accepts "max" in any case or a positive number. Anything else is reported and the previous value
// stays.
void set_instances(NetBlock& block, const char* text) {
  if (text == nullptr || *text == '\0') {
    block.instances.reset();
  } else if (strcasecmp(text, "max") == 0) {
    set_string(block.instances, text);
  } else if (atoi(text) <= 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 302, "4076-108 Instances, %1$s, is not valid.  It is ignored.\n", text);
    found_errors = 1;
  } else {
    set_string(block.instances, text);
  }
}

void set_rcxtblocks(NetBlock& block, const char* text) {
  if (text == nullptr || *text == '\0') {
    block.rcxtblocks.reset();
  } else if (!block.mode || strcasecmp(block.mode->c_str(), "US") != 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 321,
                   "4076-111 Cannot set rCxt Blocks with a communication mode of IP. It is ignored.\n");
  } else if (atoi(text) <= 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 320, "4076-110 rCxtBlocks, %1$s, is not valid.  It is ignored.\n",
                   text);
    found_errors = 1;
  } else {
    set_string(block.rcxtblocks, text);
  }
}
}  // namespace

void cmdSetMpiInstances(const char* text) { set_instances(BuilderProcs->net_mpi, text); }
void cmdSetDexiInstances(const char* text) { set_instances(BuilderProcs->net_dexi, text); }
void cmdSetMpiRcxtBlocks(const char* text) { set_rcxtblocks(BuilderProcs->net_mpi, text); }
void cmdSetDexiRcxtBlocks(const char* text) { set_rcxtblocks(BuilderProcs->net_dexi, text); }

// --- Supercomputer partition ----------------------------------------------------------------------
void cmdSetOBRequest(int value) { BuilderProcs->ob_request = value; }
void cmdSetOBConnection(int value) { BuilderProcs->ob_connection = value; }
void cmdSetOBRotate(int value) { BuilderProcs->ob_rotate = value; }

// Acts only for an Orbis step whose request is 1; cmdSetOBShape wants 2 and cmdSetOBPartition 3.
// Job type and request must therefore be set before these texts arrive, or they are dropped
// silently.
void cmdSetOBSize(const char* text) {
  BuilderProc* step = BuilderProcs;
  if (text == nullptr || *text == '\0' || !is_orbis(step) || step->ob_request != 1) return;
  // Any character other than a digit, a sign or blank included, turns the size into 0 and so into
  // the invalid case.
  bool digits = strspn(text, "0123456789") == strlen(text);
  step->ob_size = digits ? atoi(text) : 0;
  if (step->ob_size < 1 && !saw_XEMSG118) {
    builder_raise("orbis");
    builder_dialogue("error", "error", builder_format(kSet, 328, "4076-118 The Orbis Size, %1$s, is not valid.", text));
    found_errors = saw_XEMSG118 = 1;
  }
}

void cmdSetOBShape(const char* text) {
  BuilderProc* step = BuilderProcs;
  if (text == nullptr || !is_orbis(step) || step->ob_request != 2) return;
  std::string parts[3];
  int part = 0;
  for (const char* c = text; *c != '\0'; c++) {
    if (*c == 'x' || *c == 'X') {
      // Stops before a fourth part could be written past the array; "4x2x8x9" is read as 4, 2 and
      // 8.
      if (++part == 3) break;
    } else {
      parts[part] += *c;
    }
  }
  step->ob_shape_x = atoi(parts[0].c_str());
  step->ob_shape_y = atoi(parts[1].c_str());
  step->ob_shape_z = atoi(parts[2].c_str());
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, "x=%s y=%s z=%s ; X=%d Y=%d Z=%d.\n", parts[0].c_str(), parts[1].c_str(),
                 parts[2].c_str(), step->ob_shape_x, step->ob_shape_y, step->ob_shape_z);
  // A missing part reads as 0, so "4x2" is refused for its third dimension. The numbers are stored
  // all the same.
  if ((step->ob_shape_x < 1 || step->ob_shape_y < 1 || step->ob_shape_z < 1) && !saw_XEMSG117) {
    builder_raise("orbis");
    builder_dialogue("error", "error", builder_format(kSet, 327, "4076-117 The Orbis Shape, %1$s, is not valid.", text));
    found_errors = saw_XEMSG117 = 1;
  }
}

void cmdSetOBPartition(const char* text) {
  if (is_orbis(BuilderProcs) && BuilderProcs->ob_request == 3) set_string(BuilderProcs->ob_partition, text);
}

// --- Terms and the two expressions ----------------------------------------------------------------
namespace {
std::vector<std::string> blank_words(const char* value) {
  std::vector<std::string> words;
  std::string word;
  for (const char* c = value;; c++) {
    // The terminator is handled like a blank so that the last word is pushed before the loop ends.
    if (*c == '\0' || isspace(static_cast<unsigned char>(*c))) {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  return words;
}

std::string make_term(const char* value, const char* name, bool quoted) {
  if (value == nullptr || *value == '\0') return "";
  std::vector<std::string> words = blank_words(value);
  const char* quote = quoted ? "\"" : "";
  // A single word without blanks takes the short form: "ppc" for Arch gives (Arch == "ppc").
  if (words.size() <= 1 && strpbrk(value, " \t") == nullptr) {
    return cut(std::string("(") + name + " == " + quote + value + quote + ")", kTermLimit);
  }
  std::string term;
  // Quoted Machine names become one set, so "n1 n2" gives (Machine == {"n1" "n2"} ). For other
  // names each word becomes a comparison of its own, joined with &&.
  if (quoted && strcasecmp(name, "Machine") == 0) {
    term = std::string("(") + name + " == {";
    for (size_t i = 0; i < words.size(); i++) term += (i == 0 ? "" : " ") + std::string("\"") + words[i] + "\"";
    term += "} )";
  } else {
    for (size_t i = 0; i < words.size(); i++) {
      term += (i == 0 ? "" : " && ") + std::string("(") + name + " == " + quote + words[i] + quote + ")";
    }
  }
  return cut(term, kTermLimit);
}

const char* part_value(const BuilderText& part) { return part && !part->empty() ? part->c_str() : nullptr; }

// Joins the parts that are set into one expression, in the fixed order below, or gives no value
// when there are none. Requirements with Arch "ppc" and Memory "64" become (Arch == "ppc") &&
// (Memory >= 64), where the second blank before Memory comes from the requirement form of the
// term.
BuilderText compose(const BuilderText* parts, bool preferences) {
  std::vector<std::string> terms;
  auto add = [&](std::string term) {
    if (!term.empty()) terms.push_back(std::move(term));
  };
  const char* blank = preferences ? "" : " ";
  auto compare = [&](int part, const char* keyword) {
    if (const char* value = part_value(parts[part])) add(std::string(blank) + "(" + keyword + " >= " + value + ")");
  };
  if (const char* v = part_value(parts[PART_ARCH])) add(cmdStringToSet(v, "Arch"));
  if (const char* v = part_value(parts[PART_OPSYS])) add(cmdStringToSet(v, "OpSys"));
  compare(PART_DISK, "Disk");
  compare(PART_MEMORY, "Memory");
  compare(PART_LARGE_PAGE_MEMORY, "LargePageMemory");
  compare(PART_TOTAL_MEMORY, "TotalMemory");
  if (const char* v = part_value(parts[PART_MACHINE])) add(cmdStringToSet(v, "Machine"));
  if (const char* v = part_value(parts[PART_FEATURE])) add(cmdStringToSet(v, "Feature"));
  if (const char* v = part_value(parts[PART_POOL])) add(cmdStringToReqPref(v, "Pool"));
  if (const char* v = part_value(parts[PART_VERSION])) {
    // A preferred version has to match exactly, while a required one is a minimum.
    add(std::string(" (QM_Version ") + (preferences ? "==" : ">=") + " \"" + v + "\")");
  }
  if (const char* v = part_value(parts[PART_CONNECTIVITY])) add(std::string(" (Connectivity >= ") + v + ")");
  if (const char* v = part_value(parts[PART_OTHER])) add(std::string(blank) + "(" + v + ")");
  if (terms.empty()) return std::nullopt;
  std::string expression;
  for (size_t i = 0; i < terms.size(); i++) expression += (i == 0 ? "" : " && ") + terms[i];
  return cut(expression, kExpressionLimit);
}
}  // namespace

std::string cmdStringToSet(const char* value, const char* name) { return make_term(value, name, true); }
std::string cmdStringToReqPref(const char* value, const char* name) { return make_term(value, name, false); }

// Composes both expressions for the current step only, so it has to run for a step after its parts
// have changed. It answers 0 and leaves the old expressions in place when the user has no password
// entry, otherwise 1.
int set_proc(int /*unused*/) {
  if (getpwuid(getuid()) == nullptr) {
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "Cannot find your userid in /etc/passwd.\n");
    return 0;
  }
  BuilderProcs->requirements = compose(BuilderProcs->req, false);
  BuilderProcs->preferences = compose(BuilderProcs->prf, true);
  return 1;
}
