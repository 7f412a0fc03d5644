#include "Runner.h"

#include <Xm/Text.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "Bridge.h"
#include "CmdUtil.h"
#include "Dialogs.h"
#include "GuiState.h"
#include "MainWindow.h"
#include "Menus.h"
#include "MessageWindow.h"
#include "Messages.h"
#include "TextUtilities.h"

Widget details_window = nullptr;
Widget errdetails_window = nullptr;

namespace {

constexpr size_t kPieceSize = 8192;
constexpr int kSubmitPieces = 10;

// The error output pieces of the submissions running now; a null slot ends the list.
char* submit_errors[kSubmitPieces + 1] = {};

// One command of tkPopen whose output is being collected: its input id (0: free) and its pieces.
struct Collection {
  XtInputId input;
  char** pieces;
  int count;
  int capacity;
};
Collection* collections = nullptr;
int collection_count = 0;

std::set<pid_t> running_children;
int child_pipe[2] = {-1, -1};

bool is_plain_word_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || strchr("_.,:/@%+=-", c);
}

// Reads one piece (at most 8192 bytes); answers the number of bytes, 0 at the end or on failure.
ssize_t read_piece(int descriptor, char* buffer) {
  ssize_t got;
  do {
    got = read(descriptor, buffer, kPieceSize);
  } while (got < 0 && errno == EINTR);
  return got > 0 ? got : 0;
}

void show_output(const char* piece, ssize_t length) {
  xqmill_dprintf(GUI_OUTPUT, 0, "%.*s", static_cast<int>(length), piece);
}

void end_input(int descriptor, XtInputId input) {
  XtRemoveInput(input);
  close(descriptor);
}

void not_executed(const char* command) {
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 118, "4076-002 %s was not executed.\n", command);
}

void reap_children(XtPointer, int* descriptor, XtInputId*) {
  char drained[64];
  while (read(*descriptor, drained, sizeof drained) > 0) {
  }
  for (auto it = running_children.begin(); it != running_children.end();) {
    int status = 0;
    pid_t pid = waitpid(*it, &status, WNOHANG);
    if (pid == 0) {
      ++it;
      continue;
    }
    if (pid > 0) {
      xqmill_dprintf(GUI_D_FULLDEBUG, 0, "%s: Child with pid %d exited with status %d\n", "sigChldHandler",
                     static_cast<int>(pid), status);
    }
    it = running_children.erase(it);
  }
}

void create_child_pipe() {
  if (child_pipe[0] >= 0) return;
  if (pipe2(child_pipe, O_CLOEXEC | O_NONBLOCK) != 0) child_pipe[0] = child_pipe[1] = -1;
}

// A window of the details kind: a shell with a custom dialogue of one Close action over a
// read-only scrolled text "text" of 20 rows; answers the text.
Widget build_text_window(Widget shell, const char* name, XtCallbackProc close, XtPointer close_data, int columns) {
  const ActionAreaItem actions[] = {{"Close", 0, close, close_data, 0}};
  Widget work_area = tkCreate_Custom_Dialogue(shell, name, actions, 1, false);
  Arg arguments[6];
  Cardinal count = 0;
  XtSetArg(arguments[count], XmNrows, 20), count++;
  XtSetArg(arguments[count], XmNcolumns, columns), count++;
  XtSetArg(arguments[count], XmNeditable, False), count++;
  XtSetArg(arguments[count], XmNeditMode, XmMULTI_LINE_EDIT), count++;
  XtSetArg(arguments[count], XmNcursorPositionVisible, False), count++;
  Widget text = XmCreateScrolledText(work_area, const_cast<char*>("text"), arguments, count);
  XtVaSetValues(XtParent(text), XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  XtManageChild(text);
  XtManageChild(work_area);
  return text;
}

void popdown_shell(Widget, XtPointer shell, XtPointer) { XtPopdown(static_cast<Widget>(shell)); }
void destroy_shell(Widget, XtPointer shell, XtPointer) { XtDestroyWidget(static_cast<Widget>(shell)); }

void show_lines(Widget shell, Widget text, char** lines, int help_id) {
  XtRemoveAllCallbacks(text, XmNhelpCallback);
  tkAddHelp(text, help_id);
  tkTextRefresh(text, lines);
  XtPopup(shell, XtGrabNone);
}

// The kept pop-up of the name in the holder, built on first use.
void kept_popup(Widget* holder, Widget* text, const char* name, char** lines, int help_id) {
  if (*holder == nullptr) {
    *holder = tkBuildShell(name, popdown_shell);
    *text = build_text_window(*holder, name, popdown_shell, *holder, 80);
  }
  show_lines(*holder, *text, lines, help_id);
}

Widget details_text = nullptr;
Widget errdetails_text = nullptr;

Collection* collection_of(XtInputId input) {
  if (collections == nullptr) {
    collection_count = 2;
    collections = static_cast<Collection*>(calloc(static_cast<size_t>(collection_count), sizeof(Collection)));
  }
  for (int i = 0; i < collection_count; i++) {
    if (collections[i].input == input) return &collections[i];
  }
  for (int i = 0; i < collection_count; i++) {
    if (collections[i].input == 0) {
      collections[i].input = input;
      return &collections[i];
    }
  }
  collections = static_cast<Collection*>(
      realloc(collections, static_cast<size_t>(collection_count + 2) * sizeof(Collection)));
  memset(&collections[collection_count], 0, 2 * sizeof(Collection));
  Collection* entry = &collections[collection_count];
  collection_count += 2;
  entry->input = input;
  return entry;
}

}  // namespace

std::string sh_word(const std::string& value) {
  bool plain = !value.empty();
  for (char c : value) plain = plain && is_plain_word_character(c);
  if (plain) return value;
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

void sigChldHandler(int) {
  if (child_pipe[1] < 0) return;
  int saved = errno;
  char byte = 0;
  ssize_t ignored = write(child_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void install_child_reaper(XtAppContext context) {
  create_child_pipe();
  if (child_pipe[0] >= 0) {
    XtAppAddInput(context, child_pipe[0], reinterpret_cast<XtPointer>(XtInputReadMask), reap_children, nullptr);
  }
}

int running_child_count() { return static_cast<int>(running_children.size()); }

void tkSystem(const char* command, CommandCompletion* completion) {
  // A command that cannot be started has no output to wait for: its completion runs from the
  // event loop all the same, so that its caller's bookkeeping (a pending submission) ends.
  auto not_started = [completion] {
    if (completion != nullptr) XtAppAddTimeOut(AppContext, 0, completion->routine, completion);
  };
  create_child_pipe();
  int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input < 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 117, "4076-001 Could not open input file (/dev/null) for pipe input.\n");
    not_executed(command);
    not_started();
    return;
  }
  int output[2], error[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    int failure = errno;
    close(null_input);
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 119, "4076-003 Could not create stdout pipe from %s, errno = %d\n",
                   command, failure);
    not_executed(command);
    not_started();
    return;
  }
  if (pipe2(error, O_CLOEXEC) != 0) {
    int failure = errno;
    close(null_input);
    close(output[0]);
    close(output[1]);
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 120, "4076-004 Could not create stderr pipe from %s, errno = %d\n",
                   command, failure);
    not_executed(command);
    not_started();
    return;
  }
  // The child's failure text is looked up before the fork.
  std::string exec_failure = xq_catalogue_text(nullptr, 33, 122, "4076-006 Could not execute command %s. errno=%d\n");
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGCHLD);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    dup2(null_input, 0);
    dup2(output[1], 1);
    dup2(error[1], 2);
    close_range(3, ~0U, 0);
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    int failure = errno;
    char text[1024];
    int length = snprintf(text, sizeof text, exec_failure.c_str(), command, failure);
    if (length > 0) {
      ssize_t ignored = write(2, text, static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length)
                                                                                    : sizeof text - 1);
      (void)ignored;
    }
    _exit(127);
  }
  int failure = errno;
  if (pid > 0) running_children.insert(pid);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(null_input);
  close(output[1]);
  close(error[1]);
  if (pid < 0) {
    close(output[0]);
    close(error[0]);
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 121, "4076-005 Could not fork process for %s, errno = %d\n", command,
                   failure);
    not_started();
    return;
  }
  XtAppAddInput(AppContext, output[0], reinterpret_cast<XtPointer>(XtInputReadMask), tkSystemInputReadCb,
                completion);
  if (strncmp(command, "qmsubmit", 8) == 0) {
    XtAppAddInput(AppContext, error[0], reinterpret_cast<XtPointer>(XtInputReadMask), tkSystemSubmitErrorCb,
                  nullptr);
  } else {
    XtAppAddInput(AppContext, error[0], reinterpret_cast<XtPointer>(XtInputReadMask), tkSystemInputReadCb,
                  nullptr);
  }
}

void tkSystemInputReadCb(XtPointer completion, int* descriptor, XtInputId* input) {
  char piece[kPieceSize];
  ssize_t length = read_piece(*descriptor, piece);
  if (length == 0) {
    end_input(*descriptor, *input);
    if (completion != nullptr) {
      auto* record = static_cast<CommandCompletion*>(completion);
      XtAppAddTimeOut(AppContext, 0, record->routine, completion);
    }
    return;
  }
  show_output(piece, length);
}

void tkSystemSubmitErrorCb(XtPointer, int* descriptor, XtInputId* input) {
  char piece[kPieceSize];
  ssize_t length = read_piece(*descriptor, piece);
  if (length > 0) {
    show_output(piece, length);
    for (int i = 0; i < kSubmitPieces; i++) {
      if (submit_errors[i] == nullptr) {
        submit_errors[i] = strndup(piece, static_cast<size_t>(length));
        break;
      }
    }
    return;
  }
  if (submit_errors[0] != nullptr) {
    tkErrStringsPopup(submit_errors, 0);
    for (char*& slot : submit_errors) {
      free(slot);
      slot = nullptr;
    }
  }
  end_input(*descriptor, *input);
}

void tkPopen(const char* command) {
  FILE* stream = popen(command, "re");
  if (stream == nullptr) {
    int failure = errno;
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "tkPopen: popen failed for %s, errno = %d\n", command, failure);
    not_executed(command);
    return;
  }
  XtAppAddInput(AppContext, fileno(stream), reinterpret_cast<XtPointer>(XtInputReadMask), tkPopenOutputCb, stream);
}

void tkPopenOutputCb(XtPointer stream, int* descriptor, XtInputId* input) {
  Collection* entry = collection_of(*input);
  char piece[kPieceSize];
  ssize_t length = read_piece(*descriptor, piece);
  if (length > 0) {
    if (entry->count >= entry->capacity) {
      int increment = entry->pieces == nullptr ? 0 : 10;
      if (entry->pieces == nullptr) entry->capacity = 10;
      entry->pieces = static_cast<char**>(
          gui_list_realloc(entry->pieces, entry->count, &entry->capacity, increment, sizeof(char*)));
    }
    entry->pieces[entry->count++] = strndup(piece, static_cast<size_t>(length));
    return;
  }
  if (entry->count > 0) tkPopenStringsPopup(entry->pieces, 0);
  for (int i = 0; i < entry->count; i++) free(entry->pieces[i]);
  free(entry->pieces);
  *entry = Collection{};
  XtRemoveInput(*input);
  pclose(static_cast<FILE*>(stream));
}

void tkStringsPopup(char** lines, int help_id) {
  kept_popup(&details_window, &details_text, "details", lines, help_id);
}

void tkShowLinesOrSay(char** lines, int help_id, int empty_number, const char* empty_text) {
  if (lines == nullptr) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, empty_number, empty_text);
    return;
  }
  tkStringsPopup(lines, help_id);
  free_strings(lines);
}

void tkErrStringsPopup(char** lines, int help_id) {
  kept_popup(&errdetails_window, &errdetails_text, "errdetails", lines, help_id);
}

void tkPopenStringsPopup(char** lines, int help_id) {
  Widget shell = tkBuildShell("details", destroy_shell);
  Widget text = build_text_window(shell, "details", destroy_shell, shell, 80);
  show_lines(shell, text, lines, help_id);
}
