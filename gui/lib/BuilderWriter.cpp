// The job command file writer and the builder's submit path.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Xm/MessageB.h>
#include <Xm/Xm.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Builder.h"
#include "Bridge.h"
#include "GuiState.h"
#include "JobActions.h"
#include "Messages.h"
#include "Prompts.h"
#include "Runner.h"

// Turns the builder's chain of steps into a job command file and hands that file to qmsubmit.
// cmdSaveJob collects the text in one string, walking from First_Proc through step_lines and its
// helpers, and writes it in one go. cmdBuildJob does this into a fresh temporary file, then either
// submits it at once or asks first when found_errors was set on the way. cmdSubmit counts the
// running commands in cmd_Pending_Submits, and their completion routines free the records and
// remove the builder's files. The readers at the end go the other way, from a file on disk to
// script lines held by First_Proc.
int cmd_Pending_Submits = 0;
// A replaceable hook, called when the last pending submit ends. It must not be null, as
// submit_ended calls it without a test.
void (*submit_refresh_routine)() = [] { JobRefresh(); };
// Names separated by blanks. Null, empty or all blanks gives a command without -X.
char* submit_cluster = nullptr;

namespace {
constexpr int kSet = 33;

// An unset text equals no word, so callers need no test of their own before comparing.
bool equal_ignoring_case(const BuilderText& text, const char* word) {
  return text && strcasecmp(text->c_str(), word) == 0;
}

// Without a configured type the answer is QM_DEFAULT, which keeps the task counts and network
// statements out of the file.
const char* scheduler_type() {
  return config_info.scheduler_type != nullptr ? config_info.scheduler_type : "QM_DEFAULT";
}

// Only an unset value drops the line. A value that is set but empty still writes "# @ keyword = "
// with nothing after it.
void line(std::string& out, const char* keyword, const BuilderText& value) {
  if (value) out += std::string("# @ ") + keyword + " = " + *value + "\n";
}

// A negative bound means unset. Bounds 2 and 4 give "node = 2,4", a minimum of 2 alone gives "node
// = 2", a maximum of 4 alone gives "node = ,4", and with neither there is no line.
void node_line(std::string& out, const BuilderProc* step) {
  if (step->min_nodes >= 0 && step->max_nodes >= 0) {
    out += "# @ node = " + std::to_string(step->min_nodes) + "," + std::to_string(step->max_nodes) + "\n";
  } else if (step->min_nodes >= 0) {
    out += "# @ node = " + std::to_string(step->min_nodes) + "\n";
  } else if (step->max_nodes >= 0) {
    out += "# @ node = ," + std::to_string(step->max_nodes) + "\n";
  }
}

// The node model picks which statements may appear, so values left in the step from another model
// are not written. Blocking and task geometry also need a BACKFILL or GANG scheduler.
void node_lines(std::string& out, const BuilderProc* step) {
  bool not_default = strcmp(scheduler_type(), "QM_DEFAULT") != 0;
  bool backfill_or_gang = strcasecmp(scheduler_type(), "BACKFILL") == 0 || strcasecmp(scheduler_type(), "GANG") == 0;
  switch (step->node_model) {
    case 1:
      node_line(out, step);
      if (not_default) line(out, "tasks_per_node", step->tasks_per_node);
      break;
    case 2:
      // This model writes the minimum alone; a maximum held by the step is ignored.
      if (step->min_nodes >= 0) out += "# @ node = " + std::to_string(step->min_nodes) + "\n";
      if (not_default) line(out, "total_tasks", step->total_tasks);
      break;
    case 3:
      if (backfill_or_gang && step->blocking == 2) line(out, "blocking", step->blocking_integer);
      if (backfill_or_gang && step->blocking == 3) out += "# @ blocking = unlimited\n";
      if (not_default) line(out, "total_tasks", step->total_tasks);
      break;
    case 4:
      if (backfill_or_gang) line(out, "task_geometry", step->task_geometry);
      break;
    // A step whose model is none of 1 to 4 still gets its node range, but no task statement.
    default:
      node_line(out, step);
  }
}

void network_line(std::string& out, const char* head, const NetBlock& block) {
  out += std::string("# @ ") + head + " = " + block.network_type.value_or("");
  // The slots are positional: usage, mode, level, instances, rcxtblocks. An unset slot before a
  // used one must still leave its comma, or the later values would move into the wrong place.
  BuilderText slots[5] = {block.usage, block.mode, std::nullopt, std::nullopt, std::nullopt};
  // The level is passed on only for mode US; with another mode its slot stays empty even if the
  // step holds a level.
  if (equal_ignoring_case(block.mode, "US")) slots[2] = block.level;
  if (block.instances) slots[3] = "instances=" + *block.instances;
  if (block.rcxtblocks) slots[4] = "rcxtblocks=" + *block.rcxtblocks;
  // Finding the last used slot avoids trailing commas. With type en0, mode IP and instances 2,
  // last is 3 and the line ends in "en0,,IP,,instances=2"; with no slot used, last stays -1 and
  // the type stands alone.
  int last = -1;
  for (int i = 0; i < 5; i++) {
    if (slots[i]) last = i;
  }
  for (int i = 0; i <= last; i++) out += "," + slots[i].value_or("");
  out += "\n";
}

// ob_request selects one way of asking for a partition: 1 by size, 2 by shape, 3 by name. Another
// value writes nothing.
void partition_lines(std::string& out, BuilderProc* step) {
  if (step->ob_request == 1 && step->ob_size >= 0) {
    out += "# @ ob_size = " + std::to_string(step->ob_size) + "\n";
    // A size of 0 is still written, but it raises the orbis window and sets found_errors, so
    // cmdBuildJob asks before it submits.
    if (step->ob_size == 0) {
      builder_raise("orbis");
      found_errors = 1;
    }
  } else if (step->ob_request == 2 && step->ob_shape_x != 0) {
    out += "# @ ob_shape = " + std::to_string(step->ob_shape_x) + "x" + std::to_string(step->ob_shape_y) + "x" +
           std::to_string(step->ob_shape_z) + "\n";
    if (step->ob_rotate == 1) out += "# @ ob_rotate = true\n";
    if (step->ob_rotate == 2) out += "# @ ob_rotate = false\n";
  } else if (step->ob_request == 3) {
    line(out, "ob_partition", step->ob_partition);
  }
  static const char* const kConnections[] = {nullptr, "torus", "mesh", "prefer_torus"};
  // The connection goes with a size or a shape, not with a named partition. Index 0 has no word in
  // the table, so the range starts at 1.
  if ((step->ob_request == 1 || step->ob_request == 2) && step->ob_connection >= 1 && step->ob_connection <= 3) {
    out += std::string("# @ ob_connection = ") + kConnections[step->ob_connection] + "\n";
  }
}

// The lines of one step; answers whether it wrote the checkpoint file lines.
bool step_lines(std::string& out, BuilderProc* step) {
  // These tables are indexed directly by the step's numbers, so their order must match the values
  // the step holds. Each use below checks the range first; an out-of-range value writes no line.
  static const char* const kNotifications[] = {"always", "complete", "error", "never", "start"};
  static const char* const kCheckpoints[] = {"no", "yes", "interval"};
  static const char* const kLargePages[] = {nullptr, "Y", "M", "N"};
  bool orbis = step->job_type == 2;
  line(out, "job_type", step->job_type_name);
  line(out, "executable", step->executable);
  line(out, "arguments", step->arguments);
  line(out, "input", step->input);
  line(out, "output", step->output);
  line(out, "error", step->error);
  // Both limits are needed: the count says how many entries are in use, while the size keeps the
  // index inside the vector if the two disagree.
  for (int i = 0; i < step->cluster_output_count && i < static_cast<int>(step->cluster_output_files.size()); i++) {
    const BuilderText& entry = step->cluster_output_files[static_cast<size_t>(i)];
    // An entry that is empty or a single blank counts as no file here, whereas the input files
    // below are skipped only when unset.
    if (entry && !entry->empty() && *entry != " ") line(out, "cluster_output_file", entry);
  }
  for (int i = 0; i < step->cluster_input_count && i < static_cast<int>(step->cluster_input_files.size()); i++) {
    line(out, "cluster_input_file", step->cluster_input_files[static_cast<size_t>(i)]);
  }
  line(out, "initialdir", step->initialdir);
  line(out, "notify_user", step->notify_user);
  // Date and time share one statement, and either may stand alone after the equals sign.
  if (step->start_date || step->start_time) {
    out += "# @ startdate =";
    if (step->start_date) out += " " + *step->start_date;
    if (step->start_time) out += " " + *step->start_time;
    out += "\n";
  }
  // Priority 0 is a real value and is written; a negative one means unset. For number below, 0 is
  // the unset value.
  if (step->user_priority >= 0) out += "# @ user_priority = " + std::to_string(step->user_priority) + "\n";
  line(out, "image_size", step->image_size);
  line(out, "class", step->class_name);
  line(out, "hold", step->hold);
  line(out, "account_no", step->account.number);
  line(out, "environment", step->environment);
  line(out, "env_copy", step->env_copy);
  line(out, "shell", step->shell);
  line(out, "group", step->group);
  line(out, "step_name", step->step_name);
  line(out, "dependency", step->dependency);
  if (step->number != 0) out += "# @ number = " + std::to_string(step->number) + "\n";
  if (step->notification >= 0 && step->notification <= 4) {
    out += std::string("# @ notification = ") + kNotifications[step->notification] + "\n";
  }
  if (!orbis && step->checkpoint >= 0 && step->checkpoint <= 2) {
    out += std::string("# @ checkpoint = ") + kCheckpoints[step->checkpoint] + "\n";
  }
  if (!orbis) line(out, "restart_from_ckpt", step->restart_from_ckpt);
  line(out, "restart", step->restart);
  line(out, "restart_on_same_nodes", step->restart_on_same_nodes);
  line(out, "requirements", step->requirements);
  line(out, "preferences", step->preferences);
  line(out, "Cpu_Limit", step->cpu_limit);
  line(out, "Core_Limit", step->core_limit);
  line(out, "Data_Limit", step->data_limit);
  line(out, "File_Limit", step->file_limit);
  line(out, "Stack_Limit", step->stack_limit);
  line(out, "Rss_Limit", step->rss_limit);
  line(out, "job_cpu_limit", step->job_cpu_limit);
  line(out, "wall_clock_limit", step->wall_clock_limit);
  line(out, "node_usage", step->node_usage);
  line(out, "resources", step->resources);
  // Node, task and network statements belong to job type 1 alone; job type 2 gets the partition
  // lines instead.
  if (step->job_type == 1) {
    node_lines(out, step);
    if (strcmp(scheduler_type(), "QM_DEFAULT") != 0) {
      if (equal_ignoring_case(step->net_mpi.protocol, "MPI")) {
        // With mpi_dexi at 1 a single MPI_DEXI statement stands for both protocols, which is why
        // the DEXI line below requires mpi_dexi to be 0.
        network_line(out, step->mpi_dexi == 1 ? "network.MPI_DEXI" : "network.MPI", step->net_mpi);
      }
      if (step->net_dexi.protocol == BuilderText("DEXI") && step->mpi_dexi == 0) {
        network_line(out, "network.DEXI", step->net_dexi);
      }
    }
  }
  if (orbis) partition_lines(out, step);
  // A step with checkpoint 0 ("no") still needs the checkpoint file lines when it restarts from a
  // checkpoint. The answer reports this condition, even if the four values turn out to be unset.
  bool ckpt_lines = !orbis && (step->checkpoint != 0 || equal_ignoring_case(step->restart_from_ckpt, "yes"));
  if (ckpt_lines) {
    line(out, "ckpt_file", step->ckpt_file);
    line(out, "ckpt_dir", step->ckpt_dir);
    line(out, "ckpt_execute_dir", step->ckpt_execute_dir);
    line(out, "ckpt_time_limit", step->ckpt_time_limit);
  }
  if (step->large_page >= 1 && step->large_page <= 3) {
    out += std::string("# @ large_page = ") + kLargePages[step->large_page] + "\n";
  }
  line(out, "bulkxfer", step->bulkxfer);
  line(out, "rset", step->rset);
  // The options are written only for this rset value, and only if at least one of the three is not
  // -1, since the statement would otherwise have no options.
  if (equal_ignoring_case(step->rset, "rset_mcm_affinity") &&
      (step->mcm_mem != -1 || step->mcm_sni != -1 || step->mcm_alloc != -1)) {
    out += "# @ mcm_affinity_options =";
    // One table serves three groups: 0 to 2 for memory, 3 to 5 for sni, 6 and 7 for allocation.
    // The step holds the table index itself, so mcm_mem 1 with mcm_alloc 6 gives "= mcm_mem_pref
    // mcm_distribute".
    static const char* const kMcm[] = {" mcm_mem_req",  " mcm_mem_pref", " mcm_mem_none",  " mcm_sni_req",
                                       " mcm_sni_pref", " mcm_sni_none", " mcm_distribute", " mcm_accumulate"};
    if (step->mcm_mem >= 0 && step->mcm_mem <= 2) out += kMcm[step->mcm_mem];
    if (step->mcm_sni >= 3 && step->mcm_sni <= 5) out += kMcm[step->mcm_sni];
    if (step->mcm_alloc >= 6 && step->mcm_alloc <= 7) out += kMcm[step->mcm_alloc];
    out += "\n";
  }
  return ckpt_lines;
}

// A single write may take only part of the text, so the loop goes on from the bytes already done.
// An interrupted call is repeated; another error, or a write of nothing, fails.
bool write_all(int descriptor, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t written = write(descriptor, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

void cannot_write(const char* path) {
  builder_dialogue("error", "error", builder_format(1, 290, "4076-102 Unable to write to file %1$s.", path));
}
}  // namespace

// Returns at once; the answer arrives later through confirm. An observer, if set, receives the
// question in place of the window. With no parent window, confirm is dropped without being called.
void builder_question(const std::string& message, const std::string& confirm_label, std::function<void()> confirm) {
  BuilderDialogue dialogue{"question", "verify", message, confirm_label, confirm};
  if (builder_dialogue_observer) {
    builder_dialogue_observer(dialogue);
    return;
  }
  Widget parent = job_build_window != nullptr ? job_build_window : toplevel;
  if (parent == nullptr) return;
  // The action must outlive this call, so it moves to the heap. Both buttons get the same pointer
  // and whichever is pressed deletes it, so neither routine may touch it afterwards.
  auto* held = new std::function<void()>(std::move(confirm));
  XtCallbackProc yes = [](Widget, XtPointer data, XtPointer) {
    auto* action = static_cast<std::function<void()>*>(data);
    (*action)();
    delete action;
  };
  XtCallbackProc no = [](Widget, XtPointer data, XtPointer) { delete static_cast<std::function<void()>*>(data); };
  Widget question = tkQuestionDialogue(parent, "verify", xq_catalogue_text(nullptr, 34, 102, "Information"),
                                       message.c_str(), yes, held, no, held);
  XmString label = XmStringCreateLocalized(const_cast<char*>(confirm_label.c_str()));
  XtVaSetValues(question, XmNokLabelString, label, nullptr);
  // The widget keeps its own copy of the label, so ours is released here.
  XmStringFree(label);
}

// Returns true only if the whole text reached the file. A false can also mean that the user is
// still being asked, in which case the save may follow through really_save. First_Proc must exist.
bool cmdSaveJob(const char* path, int temporary) {
  if (temporary == 0 && found_errors) {
    // Cleared before asking, so that the confirmed save comes through here again without asking a
    // second time. When Prompt is off the save simply goes on.
    found_errors = 0;
    if (Prompt) {
      // The caller's buffer may be gone by the time the user answers, so the question keeps its
      // own copy of the path.
      std::string copy = path;
      builder_question(builder_format(34, 38, "Errors occurred during creation of cmd file.  Do you really want to save it?"),
                       xq_catalogue_text(nullptr, 34, 64, "Continue Save"), [copy] { really_save(copy.c_str()); });
      return false;
    }
  }
  // The mask can be read only by setting it, so it is put back at once. It is needed for the chmod
  // at the end.
  mode_t mask = umask(0);
  umask(mask);
  // The temporary file was made by the submit path; it is never reached through a link.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | (temporary != 0 ? O_NOFOLLOW : 0);
  int descriptor = open(path, flags, temporary != 0 ? 0600 : 0666);
  if (descriptor < 0) {
    builder_dialogue("error", "error",
                     builder_format(1, 289, "4076-101 Open failed for file %1$s, errno = %2$d.", path, errno));
    return false;
  }
  BuilderProc* current = BuilderProcs;
  // This does not stop the write. It sets found_errors, which cmdBuildJob tests once the file is
  // complete.
  if (First_Proc->job_type != 2 && equal_ignoring_case(First_Proc->restart_from_ckpt, "yes") && !First_Proc->ckpt_file) {
    builder_raise("ckpt");
    builder_dialogue("error", "error",
                     builder_format(kSet, 262, "4076-182 When %1$s is specified, %2$s must also be specified.",
                                    "Restart From Ckpt", "Ckpt File"));
    found_errors = saw_NO_CKPT_FILE = 1;
  }
  std::string out = "#!/bin/ksh\n";
  line(out, "job_name", First_Proc->job_name);
  line(out, "cluster_list", First_Proc->cluster_list);
  bool executable = false;
  for (BuilderProc* step = First_Proc; step != nullptr; step = step->next) {
    // BuilderProcs follows the loop while set_proc and step_lines work on a step. The saved
    // pointer is restored afterwards, so writing does not change which step the builder shows.
    BuilderProcs = step;
    set_proc(0);
    // step_lines must stand on the left: with the operands swapped, the first true answer would
    // make the later steps' lines disappear from the file.
    executable = step_lines(out, step) || executable;
    out += "# @ queue\n\n";
  }
  BuilderProcs = current;
  out += "\n";
  if (First_Proc->script) {
    // Script lines carry their own line ends, as cmdViewJob supplies them, so they are joined as
    // they are.
    for (const std::string& script_line : *First_Proc->script) out += script_line;
  }
  bool written = write_all(descriptor, out);
  // Some file systems report a failed write only at close, so its result counts as well.
  if (close(descriptor) != 0) written = false;
  if (!written) {
    cannot_write(path);
    return false;
  }
  // A file with checkpoint lines gets execute permission. chmod does not apply the umask by
  // itself, so it is taken off here: with mask 022, 0777 becomes 0755.
  if (executable) chmod(path, 0777 & ~mask);
  if (temporary == 0) xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 102, "File %s was written.\n", path);
  return true;
}

void really_save(const char* path) { cmdSaveJob(path, 0); }

// --- Submitting -----------------------------------------------------------------------------------
std::string builder_temporary_path() {
  for (int n = 0; n < 10000; n++) {
    std::string path = "/tmp/CON" + std::to_string(getpid()) + "." + std::to_string(n) + ".cmd";
    // O_EXCL makes the test for a free name and the creation one step, so an existing file is
    // never taken over. The file is left in place, empty, for the caller to fill and remove.
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (descriptor >= 0) {
      close(descriptor);
      return path;
    }
    // Only a name already in use is worth another try; a different error would most likely meet
    // the next number too.
    if (errno != EEXIST) break;
  }
  return "";
}

namespace {
struct SubmitCompletion {
  CommandCompletion completion;
  std::string path;
};

void submit_ended(XtPointer data, XtIntervalId* /*unused*/) {
  auto* record = reinterpret_cast<SubmitCompletion*>(data);
  // The test sees the count before it is lowered. With three submits pending, the first two
  // completions find 3 and 2 and do nothing, and the third finds 1 and refreshes.
  if (cmd_Pending_Submits-- == 1) submit_refresh_routine();
  delete record;
}

void cmdSubmit_Cleanup(XtPointer data, XtIntervalId* id) {
  auto* record = reinterpret_cast<SubmitCompletion*>(data);
  std::string command = "rm -f " + sh_word(record->path) + "\n";
  tkSystem(command.c_str());
  // Comes last because submit_ended deletes the record, whose path the rm command above still
  // needs.
  submit_ended(data, id);
}
}  // namespace

void cmdSubmit(const char* path, int quiet, int from_builder) {
  if (quiet == 0) xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 99, "Submitting %1$s\n", path);
  std::string command = "qmsubmit ";
  if (from_builder == 0 && submit_cluster != nullptr && *submit_cluster != '\0') {
    // The cluster selection's list is the chosen names, each followed by a blank: one word each
    // on the command line, as qmsubmit's -X takes them.
    std::string words;
    std::istringstream names(submit_cluster);
    for (std::string name; names >> name;) words += sh_word(name) + " ";
    // The words end in a blank, which separates the last name from the path added next.
    if (!words.empty()) command += "-X " + words;
  }
  command += sh_word(path);
  // The record belongs to the completion routine, which deletes it. Only the builder's own submits
  // use the routine that also removes the file; a file submitted from elsewhere stays.
  auto* record = new SubmitCompletion{{from_builder == 1 ? cmdSubmit_Cleanup : submit_ended}, path};
  static_assert(offsetof(SubmitCompletion, completion) == 0, "the runner hands back the completion's address");
  // Counted before the command starts, so that a completion finds its own submit in the count
  // however soon it comes.
  cmd_Pending_Submits++;
  tkSystem(command.c_str(), &record->completion);
}

void bldReallySubmit(const char* path) { cmdSubmit(path, 1, 1); }

void cmdBuildJob() {
  std::string path = builder_temporary_path();
  if (path.empty()) {
    builder_dialogue("error", "error",
                     builder_format(1, 289, "4076-101 Open failed for file %1$s, errno = %2$d.", "/tmp/CON", errno));
    return;
  }
  if (!cmdSaveJob(path.c_str(), 1)) {
    // A cut file would lose steps: nothing is submitted, and the file goes.
    unlink(path.c_str());
    return;
  }
  if (found_errors) {
    // Reset now, so that errors of this attempt are not held against the next save or submit.
    found_errors = 0;
    builder_question(builder_format(34, 37, "Errors occurred during creation of cmd file.  Continue submit with errors?"),
                     xq_catalogue_text(nullptr, 34, 63, "Continue Submit"), [path] { bldReallySubmit(path.c_str()); });
    return;
  }
  cmdSubmit(path.c_str(), 1, 1);
}

// --- Readers --------------------------------------------------------------------------------------
std::optional<std::vector<std::string>> cmdViewJob(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::vector<std::string> lines;
  std::string text;
  while (std::getline(file, text)) lines.push_back(text + "\n");
  return lines;
}

// Answers 0 for an unreadable file and leaves the present script alone; otherwise 1, even if no
// script line was found.
int cmdGetScript(const char* path) {
  std::optional<std::vector<std::string>> lines = cmdViewJob(path);
  if (!lines) return 0;
  std::vector<std::string> script;
  for (const std::string& text : *lines) {
    // Drops empty lines and those starting with '#', which covers the "# @" statements and the
    // shell line. Every text ends in a line end, so text[0] exists.
    if (text != "\n" && text[0] != '#') script.push_back(text);
  }
  if (script.empty()) {
    // No script is held as unset, not as an empty list.
    First_Proc->script.reset();
  } else {
    First_Proc->script = std::move(script);
  }
  return 1;
}

namespace {
// The script temporary file: made by the first save, reused by the later ones, and removed when
// the process that made it exits (a forked child's exit leaves it to its parent).
struct ScriptFile {
  std::string path;
  pid_t owner = 0;
  ~ScriptFile() {
    if (!path.empty() && owner == getpid()) unlink(path.c_str());
  }
};
}  // namespace

// With a null text this only reads the given path. Otherwise path is ignored: the text goes to the
// script temporary file and is read back from there as lines.
std::optional<std::vector<std::string>> cmdReadScriptFile(const char* path, const char* text, size_t length) {
  if (text == nullptr) return cmdViewJob(path);
  static ScriptFile script_file;
  if (script_file.path.empty()) {
    char name[] = "/tmp/xqmill_XXXXXX";
    int descriptor = mkstemp(name);
    if (descriptor < 0) {
      xqmill_dprintf(GUI_D_ALWAYS, 0, "Unable to create a temporary file.\n");
      return std::nullopt;
    }
    // mkstemp is used only to create the file under a unique name; each save, the first included,
    // opens it again below with O_TRUNC so that no older, longer script shows through.
    close(descriptor);
    script_file.path = name;
    // Set together with the path, so the destructor can tell the process that made the file from a
    // forked child.
    script_file.owner = getpid();
  }
  const std::string& script_path = script_file.path;
  int descriptor = open(script_path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW);
  if (descriptor < 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 187, "4076-079 Unable to save Script.  Error in creating tempfile\n");
    return std::nullopt;
  }
  std::string content(text, length);
  if (!content.empty() && content.back() != '\n') content += "\n";
  bool written = write_all(descriptor, content);
  if (close(descriptor) != 0) written = false;
  if (!written) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 186, "4076-078 Entire Script may not have been saved.\n");
    return std::nullopt;
  }
  return cmdViewJob(script_path.c_str());
}
