// Running commands: tkSystem shows a command's output in the message window as it arrives (and
// collects a submission's error output for a pop-up); tkPopen shows a command's whole output in a
// pop-up of its own once it ends. Both return at once; the pipes are read by input callbacks of
// the event loop. Ended children of tkSystem are reaped from the event loop through a self-pipe
// that the SIGCHLD handler writes to.
#ifndef QM_GUI_RUNNER_H
#define QM_GUI_RUNNER_H

#include <X11/Intrinsic.h>

#include <string>

// The completion record given to tkSystem: its first member is the routine called once, from the
// event loop with the record as its data, when the command's standard output ends, or when the
// command could not be started at all. Callers put their own data after it.
struct CommandCompletion {
  XtTimerCallbackProc routine;
};

// A value as one shell word: unchanged when every character is in [A-Za-z0-9_.,:/@%+=-], else in
// single quotes with each embedded quote written as '\''.
std::string sh_word(const std::string& value);

// Runs the command by "/bin/sh" "sh" "-c" with its output and error output shown in the message
// window; a command beginning "qmsubmit" has its error output also collected for the
// "errdetails" pop-up. Failures are logged; the command's exit status is not looked at.
void tkSystem(const char* command, CommandCompletion* completion = nullptr);
// Runs the command through popen and shows its whole output in a new pop-up when it ends (none
// when it printed nothing).
void tkPopen(const char* command);

// The input callbacks of the two runners.
void tkSystemInputReadCb(XtPointer completion, int* descriptor, XtInputId* input);
void tkSystemSubmitErrorCb(XtPointer data, int* descriptor, XtInputId* input);
void tkPopenOutputCb(XtPointer stream, int* descriptor, XtInputId* input);

// SIGCHLD: the handler only writes a byte to the self-pipe (created on first use); the pipe's
// input callback, registered on the application context by install_child_reaper, reaps the
// ended children of tkSystem and writes one trace line for each.
void sigChldHandler(int signal);
void install_child_reaper(XtAppContext context);
// The children of tkSystem not reaped yet.
int running_child_count();

// The text pop-ups: the details window and the submit error window, built once and popped up
// again on each use, and a new output window per call. Each shows the lines joined; help id below
// 0 means no help. The caller keeps the lines.
void tkStringsPopup(char** lines, int help_id);
void tkErrStringsPopup(char** lines, int help_id);
void tkPopenStringsPopup(char** lines, int help_id);
// A view's captured lines in the details window (then freed), or, when it printed nothing, the
// view's catalogue message (set 33) in the message area.
void tkShowLinesOrSay(char** lines, int help_id, int empty_number, const char* empty_text);
extern Widget details_window;
extern Widget errdetails_window;

#endif
