// The job builder's commands over the whole job: Restore, the job name, View, the step number, a
// new job, the script window, and the moves through the steps (add, add first, delete, next,
// previous, go to, last). Every move away from a step commits its fields first; the reached step
// is shown through Set_Fields or set_toggles.
#include <Xm/Label.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BuilderRestore.h"
#include "BuilderSteps.h"

#include "Bridge.h"
#include "Builder.h"
#include "BuilderWindow.h"
#include "Dialogs.h"
#include "GuiState.h"
#include "Menus.h"
#include "Messages.h"
#include "Prompts.h"
#include "Runner.h"

// The job is a doubly linked chain of steps: First_Proc is its head, BuilderProcs the step on
// display, Step_Num that step's position counted from 1, and Total_Num_Steps the length. The
// callbacks here open prompts or warnings whose handlers do the work, or they relink the chain and
// move BuilderProcs directly. Code that moves BuilderProcs must adjust Step_Num with it, since
// range checks and relative walks rely on the pair agreeing. Job name and script are read from the
// head alone, so a change of head must carry them along. The script window edits its own text,
// which reaches the head only through Ok.
Widget script_window = nullptr;
Widget script_text = nullptr;
std::string last_view_file;

namespace {

constexpr int kSet = 33;

Widget parent_window() { return job_build_window != nullptr ? job_build_window : toplevel; }

// The routine travels through Xt's untyped client data and is cast back here, so it must have
// exactly the type void (*)().
void confirm_cb(Widget, XtPointer routine, XtPointer) { reinterpret_cast<void (*)()>(routine)(); }

// A warning with OK running the routine (the test observer gets it instead when set).
void builder_warning(const char* name, const std::string& message, void (*routine)(), int help) {
  // The observer receives the routine itself instead of having it run, so the confirmed action
  // happens only if the observer calls it.
  if (builder_dialogue_observer) {
    builder_dialogue_observer({"warning", name, message, "OK", routine});
    return;
  }
  tkWarningDialogue(parent_window(), name, xq_catalogue_text(nullptr, 34, 101, "Attention"), message.c_str(),
                    confirm_cb, reinterpret_cast<XtPointer>(routine), nullptr, nullptr, help);
}

// The job-wide fields move from one step to another.
void move_job_fields(BuilderProc* from, BuilderProc* to) {
  // Moving from an optional leaves it engaged with a moved-from value. The resets below are what
  // make the old step really have no job name, cluster list or script, rather than empty ones.
  to->job_name = std::move(from->job_name);
  to->cluster_list = std::move(from->cluster_list);
  to->script = std::move(from->script);
  from->job_name.reset();
  from->cluster_list.reset();
  from->script.reset();
}

void show_step() { Set_Fields(); }

// These four adapt the prompt's callback signature to the functions that do the work; the integer
// argument is ignored.
void step_handler(char* text, int) { check_step_num(text); }
void name_handler(char* text, int) { cmdSetJobName(text); }
void restore_handler(char* text, int) { read_input_file(text); }
void script_file_handler(char* text, int) { read_file(text); }

void close_script(Widget, XtPointer, XtPointer) {
  if (script_window != nullptr) XtPopdown(script_window);
}
// The help topic is a number stored in the client data pointer itself, not an address, so it must
// never be dereferenced.
void help_cb(Widget widget, XtPointer topic, XtPointer) { tkHelp(widget, static_cast<int>(reinterpret_cast<long>(topic))); }

// Replaces the whole text of the window. The lines are joined without a separator, so each has to
// bring its own newline.
void show_script_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  if (script_text != nullptr) XmTextSetString(script_text, const_cast<char*>(text.c_str()));
}

}  // namespace

// --- Restore, job name, view, step number, new job -----------------------------------------------
void read_input_file(const char* path) {
  if (path == nullptr) return;
  // The chain is emptied before the file is tried, so a failed restore does not bring the previous
  // job back.
  fresh_procs();
  if (build_restore(path, 0) != 0) {
    // Only a successful restore updates the remembered path, so the next Restore prompt starts
    // from the last file that was read. The string is owned here through the strdup and free pair.
    free(keep_fileid);
    keep_fileid = strdup(path);
    return;
  }
  builder_dialogue("error", "error", builder_format(34, 25, "Error reading input file, %1$s.", path), 109);
}

void Build_Dialogue_Restore(Widget, XtPointer, XtPointer) {
  tkFsbPrompt(parent_window(), 79, keep_fileid != nullptr ? keep_fileid : "", restore_handler, nullptr, nullptr,
              xq_catalogue_text(nullptr, 34, 47, "Restore from File"), 244);
}

void BuildName(Widget, XtPointer, XtPointer) {
  const char* name = First_Proc != nullptr && First_Proc->job_name ? First_Proc->job_name->c_str() : "";
  tkPrompt(parent_window(), 133, name, name_handler, nullptr, nullptr, xq_catalogue_text(nullptr, 34, 48, "Set Job Name"),
           134);
}

void BuildView(Widget, XtPointer, XtPointer) {
  // A fresh file for every view: a name is never reused, so nothing planted under it is written.
  char name[] = "/tmp/xqmill_XXXXXX";
  // mkstemp fills in the X characters in place, which is why the name is a writable array, and it
  // creates the file. Only the name is needed afterwards, so the descriptor is closed at once.
  int descriptor = mkstemp(name);
  if (descriptor < 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 306, "4076-123 Unable to create a temporary file.\n");
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 226, "4076-147 Cannot View this job.\n");
    return;
  }
  close(descriptor);
  last_view_file = name;
  // Commits what is typed in the current step's fields before the save, otherwise the view would
  // show the step's older values.
  press_enter();
  cmdSaveJob(name, 1);
  std::optional<std::vector<std::string>> lines = cmdViewJob(name);
  // The content is already held in lines, so the file can go before the result is checked; this
  // way the failure path leaves nothing behind either. last_view_file keeps the name of a file
  // that no longer exists.
  unlink(name);
  if (!lines || lines->empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 226, "4076-147 Cannot View this job.\n");
    return;
  }
  const char* title = xq_catalogue_text(nullptr, 34, 93, "View the Entire Job");
  if (builder_dialogue_observer) {
    std::string text;
    for (const std::string& line : *lines) text += line;
    builder_dialogue_observer({"view", title, text, "", nullptr});
    return;
  }
  std::vector<char*> list;
  // The list borrows the storage of the strings in lines and ends with a null pointer. Its entries
  // are valid only until this function returns.
  for (std::string& line : *lines) list.push_back(line.data());
  list.push_back(nullptr);
  tkStringsPopup(list.data(), 139);
  if (details_window != nullptr) XtVaSetValues(details_window, XmNtitle, title, nullptr);
}

void BuildNum(Widget, XtPointer, XtPointer) {
  builder_dialogue("information", "num_step", builder_format(34, 26, "Currently displaying Step # %1$d", Step_Num), 140);
}

void new_job() {
  fresh_procs();
  Build_Dialogue_Clear();
}

void BuildNewJob(Widget, XtPointer, XtPointer) {
  builder_warning("warning", builder_format(34, 32, "The current job will not be automatically saved. Continue?"),
                  new_job, 155);
}

// --- The script window ------------------------------------------------------------------------------
void read_file(const char* path) {
  // Loads the file into the script window only; the job's script stays as it was until
  // Build_Save_Script runs.
  std::optional<std::vector<std::string>> lines = cmdReadScriptFile(path, nullptr, 0);
  if (!lines || lines->empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 227, "4076-148 No input to append from script file %1$s.\n",
                   path != nullptr ? path : "");
    return;
  }
  show_script_lines(*lines);
}

void Build_Get_Script(Widget, XtPointer, XtPointer) {
  tkPrompt(script_window != nullptr ? script_window : parent_window(), 138, "", script_file_handler, nullptr, nullptr,
           xq_catalogue_text(nullptr, 34, 50, "Get Script File"), 0);
}

void Build_Save_Script(Widget, XtPointer, XtPointer) {
  if (script_text == nullptr || First_Proc == nullptr) return;
  char* text = XmTextGetString(script_text);
  // With a null path the lines come from the text buffer instead of a file. XmTextGetString
  // returned a copy, so it is released with XtFree once the lines are made.
  std::optional<std::vector<std::string>> lines = cmdReadScriptFile(nullptr, text, strlen(text));
  XtFree(text);
  if (First_Proc->script) {
    First_Proc->script.reset();
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 111, "Current job script has been changed.\n");
  } else {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 112, "Job script has been created.\n");
  }
  // An empty result stores nothing, so clearing the text and pressing Ok leaves the job without a
  // script.
  if (lines && !lines->empty()) First_Proc->script = std::move(*lines);
}

void BuildScript(Widget, XtPointer, XtPointer) {
  // The window is built on the first call and reused afterwards; Close merely pops it down, so the
  // widget pointers remain valid.
  if (script_window == nullptr) {
    script_window = tkBuildShell("script", tkClose);
    const ActionAreaItem actions[] = {{"Ok", 0, Build_Save_Script, nullptr, 135},
                                      {"Close", 0, close_script, nullptr, 104},
                                      {"Get", 0, Build_Get_Script, nullptr, 136},
                                      {"Help", 0, help_cb, reinterpret_cast<XtPointer>(137L), 137}};
    Widget form = tkCreate_Custom_Dialogue(script_window, "script", actions, 4, false);
    const struct {
      const char* name;
      int help;
    } kButtonHelp[] = {{"*Ok", 135}, {"*Close", 104}, {"*Get", 136}, {"*Help", 137}};
    for (const auto& button : kButtonHelp) {
      if (Widget widget = XtNameToWidget(script_window, button.name)) tkAddHelp(widget, button.help);
    }
    Widget work_area = XtVaCreateManagedWidget("work_area", xmRowColumnWidgetClass, form, XmNtopAttachment,
                                               XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                               XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    XtVaCreateManagedWidget("label", xmLabelWidgetClass, work_area, XmNalignment, XmALIGNMENT_BEGINNING, nullptr);
    Arg arguments[4];
    Cardinal count = 0;
    XtSetArg(arguments[count], XmNrows, 20), count++;
    XtSetArg(arguments[count], XmNcolumns, 80), count++;
    XtSetArg(arguments[count], XmNeditMode, XmMULTI_LINE_EDIT), count++;
    // Returns the text widget, not the scrolled window around it, so script_text can be passed
    // straight to the XmText calls.
    script_text = XmCreateScrolledText(work_area, const_cast<char*>("text_w"), arguments, count);
    tkAddHelp(script_text, 137);
    XtManageChild(script_text);
    XtManageChild(form);
  }
  if (First_Proc != nullptr && First_Proc->script) show_script_lines(*First_Proc->script);
  XtPopup(script_window, XtGrabNone);
  // XtPopup realizes the shell, so XtWindow has a window to give only after it.
  XRaiseWindow(XtDisplay(script_window), XtWindow(script_window));
}

// --- Steps ----------------------------------------------------------------------------------------------
void BuildAdd(Widget, XtPointer, XtPointer) {
  if (BuilderProcs == nullptr) return;
  // The commit must precede Builder_Clear, which would otherwise wipe the typed values before they
  // reach the current step.
  press_enter();
  Builder_Clear();
  BuilderProc* current = BuilderProcs;
  BuilderProc* added = create_next_proc(current);
  added->next = current->next;
  added->prev = current;
  // The old successor is relinked while current->next still points to it. Adding at step 2 of 4
  // makes the new step number 3, and the former step 3 becomes 4 of 5.
  if (current->next != nullptr) current->next->prev = added;
  current->next = added;
  Step_Num++;
  Total_Num_Steps++;
  BuilderProcs = added;
  set_toggles();
}

void BuildAddFirst(Widget, XtPointer, XtPointer) {
  if (First_Proc == nullptr) return;
  press_enter();
  Builder_Clear();
  BuilderProc* old_first = First_Proc;
  BuilderProc* added = create_next_proc(old_first);
  // The new step becomes the head, so the job-wide fields have to leave the old one. This works
  // from whichever step is on display.
  move_job_fields(old_first, added);
  added->prev = nullptr;
  added->next = old_first;
  old_first->prev = added;
  First_Proc = added;
  BuilderProcs = added;
  Step_Num = 1;
  Total_Num_Steps++;
  set_toggles();
}

void really_delete() {
  if (BuilderProcs == nullptr) return;
  Builder_Clear();
  // A sole step is not unlinked; the whole job is reset instead. Past this check the step has at
  // least one neighbour, so a step at the head has a next one to take its place.
  if (Total_Num_Steps <= 1 || (BuilderProcs->next == nullptr && BuilderProcs->prev == nullptr)) {
    fresh_procs();
    Build_Dialogue_Clear();
    return;
  }
  BuilderProc* gone = BuilderProcs;
  if (gone == First_Proc) {
    BuilderProc* next = gone->next;
    move_job_fields(gone, next);
    next->prev = nullptr;
    First_Proc = next;
    BuilderProcs = next;
    Step_Num = 1;
  } else {
    gone->prev->next = gone->next;
    if (gone->next != nullptr) gone->next->prev = gone->prev;
    // The previous step becomes current: deleting step 3 of 5 shows step 2 of 4. Deleting the head
    // shows its successor, which is step 1 again.
    BuilderProcs = gone->prev;
    Step_Num--;
  }
  Total_Num_Steps--;
  // Freed only after its neighbours, First_Proc and BuilderProcs have stopped pointing to it and
  // its job-wide fields have moved on.
  freeProc(gone);
  delete gone;
  show_step();
}

void BuildDelete(Widget, XtPointer, XtPointer) {
  builder_warning("warning", builder_format(34, 27, "Do you really want to delete this step?"), really_delete, 0);
}

void BuildNext(Widget, XtPointer, XtPointer) {
  if (BuilderProcs == nullptr || BuilderProcs->next == nullptr) {
    builder_dialogue("error", "error", builder_format(34, 28, "This is the last step"), 141);
    return;
  }
  // Must run while BuilderProcs still points to the step being left, since the fields belong to
  // that step.
  press_enter();
  Step_Num++;
  BuilderProcs = BuilderProcs->next;
  show_step();
}

void BuildPrevious(Widget, XtPointer, XtPointer) {
  if (BuilderProcs == nullptr || BuilderProcs->prev == nullptr) {
    builder_dialogue("error", "error", builder_format(34, 29, "This is the first step"), 142);
    return;
  }
  press_enter();
  Step_Num--;
  BuilderProcs = BuilderProcs->prev;
  show_step();
}

// Expects n between 1 and Total_Num_Steps, as check_step_num ensures. Going from step 2 to 5 takes
// three hops forward; if n equals Step_Num neither loop moves and the step is just shown again.
void really_get(int n) {
  press_enter();
  if (n == 1) {
    BuilderProcs = First_Proc;
    Step_Num = 1;
  } else if (n > Step_Num) {
    // Step_Num counts actual hops and is not set to n, so it stays true to the reached step even
    // if the chain ends early.
    while (Step_Num < n && BuilderProcs->next != nullptr) {
      BuilderProcs = BuilderProcs->next;
      Step_Num++;
    }
  } else {
    while (Step_Num > n && BuilderProcs->prev != nullptr) {
      BuilderProcs = BuilderProcs->prev;
      Step_Num--;
    }
  }
  show_step();
}

void check_step_num(const char* text) {
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success, so an old value
  // would reject a good number.
  errno = 0;
  long n = text != nullptr ? strtol(text, &end, 10) : 0;
  bool number = text != nullptr && end != text && errno == 0;
  // The range is checked on the long, before the cast to int could cut it down. With 4 steps, 0, 5
  // and text without digits all end here, and the current step stays put.
  if (!number || n < 1 || n > Total_Num_Steps) {
    builder_dialogue("error", "error", builder_format(34, 30, "Step Number is out of range."), 145);
    return;
  }
  really_get(static_cast<int>(n));
}

void BuildGet(Widget, XtPointer, XtPointer) {
  tkPrompt(parent_window(), 143, "", step_handler, nullptr, nullptr, xq_catalogue_text(nullptr, 34, 49, "Get Step"), 144);
}

void BuildLast(Widget, XtPointer, XtPointer) {
  if (BuilderProcs == nullptr || BuilderProcs->next == nullptr) {
    builder_dialogue("information", "last_step", builder_format(34, 31, "This is the last step."), 146);
    return;
  }
  press_enter();
  // Hops are counted along the way: from step 2 of 5 the loop runs three times and leaves Step_Num
  // at 5.
  while (BuilderProcs->next != nullptr) {
    BuilderProcs = BuilderProcs->next;
    Step_Num++;
  }
  show_step();
}
