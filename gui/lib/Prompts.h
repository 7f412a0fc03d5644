// Prompts, the four message dialogues and the input validators of text fields.
#ifndef QM_GUI_PROMPTS_H
#define QM_GUI_PROMPTS_H

#include <X11/Intrinsic.h>

// What OK of a prompt calls: the entered text and 0.
using PromptHandler = void (*)(char* text, int);

// A prompt dialogue "prompt": its label is the set-35 text prompt_id (default "Enter data:"), its
// field holds the initial value with the cursor at its end, and every insertion is checked by the
// validator (tkAscio when none is given; then a non-null validator data makes Cancel also reset
// the selection, cmdResetSelectionCb). OK calls the handler and destroys the dialogue, Cancel
// destroys it, Help shows help_id (80 for 0). Fully modal; mapped with its top left corner at the
// pointer, kept on the screen. Returns the dialogue.
Widget tkPrompt(Widget parent, int prompt_id, const char* initial, PromptHandler handler, XtCallbackProc validator,
                XtPointer validator_data, const char* title, int help_id);
// The same with a file-selection dialogue (default label "Enter file name:"); a non-empty initial
// path sets the directory filter to its directory and "/*" and the selection to the path. Help id
// -1 means 80; without a validator no check is installed.
Widget tkFsbPrompt(Widget parent, int prompt_id, const char* initial, PromptHandler handler,
                   XtCallbackProc validator, XtPointer validator_data, const char* title, int help_id);

// Cancel of a prompt with validator data: 1 restores the previous job selection, any other value
// the previous machine selection, through the routines the two lists install (null: nothing).
void cmdResetSelectionCb(Widget widget, XtPointer which, XtPointer call_data);
extern void (*job_selection_reset)();
extern void (*host_selection_reset)();

// The message dialogues, managed and popped up at once; a null callback is not installed (the
// button then only closes). Returns the dialogue.
Widget tkQuestionDialogue(Widget parent, const char* name, const char* title, const char* message,
                          XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data);
Widget tkErrorDialogue(Widget parent, const char* name, const char* title, const char* message, XtCallbackProc ok,
                       XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data, int help_id);
Widget tkWarningDialogue(Widget parent, const char* name, const char* title, const char* message,
                         XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data,
                         int help_id);
Widget tkInformationDialogue(Widget parent, const char* name, const char* title, const char* message,
                             XtCallbackProc ok, XtPointer ok_data, int help_id);

// Validators: modify-verify callbacks that refuse an insertion by clearing its permission flag.
void tkDgto(Widget widget, XtPointer sign_allowed, XtPointer call_data);
void tkDgtListo(Widget widget, XtPointer client_data, XtPointer call_data);
void tkDgtUnito(Widget widget, XtPointer client_data, XtPointer call_data);
void tkDgtMaxo(Widget widget, XtPointer client_data, XtPointer call_data);
void tkDgtxo(Widget widget, XtPointer client_data, XtPointer call_data);
void tkAscio(Widget widget, XtPointer client_data, XtPointer call_data);
void tk123(Widget widget, XtPointer client_data, XtPointer call_data);
void tkName(Widget widget, XtPointer letter_first, XtPointer call_data);

#endif
