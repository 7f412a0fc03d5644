// The mail to the owner of a purged step: that the administrator cancelled it, and its history.
#include <time.h>

#include "PurgeSchedd.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Mailer.h"
#include "qm/Node.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

// With D_NLS in the flags a set number and a message number stand ahead of the format; the text in
// the call is the default wording of that message.
constexpr DebugMask kMailText = D_ALWAYS | D_NOHEADER | D_NLS;
constexpr int kMailSet = 20;

// The step's master task, or null.
Task* master_task(Step* step) {
  UiListCursor node_cursor = nullptr;
  // A null cursor starts at the head of the list. The first master task found ends both walks, and
  // the inner cursor is declared per node so that the next node's tasks are again read from their
  // first.
  while (Node* node = step->nodes().next(node_cursor)) {
    UiListCursor task_cursor = nullptr;
    while (Task* task = node->tasks().next(task_cursor)) {
      if (task->isMaster()) return task;
    }
  }
  return nullptr;
}

// ctime's text (it ends in a newline).
string time_text(int when) {
  // ctime_r takes a pointer to time_t, so the int is widened into a variable of its own first.
  time_t seconds = when;
  char buffer[64];
  // The fallback is a bare newline because the formats that embed this text leave the line end to
  // it.
  if (ctime_r(&seconds, buffer) == nullptr) return string("\n");
  return string(buffer);
}

// Appends the text as it is: never as a format.
void append_text(LocalMailer& mailer, const string& text) { mailer.append_line("%s", text.chars()); }

}  // namespace

// Decides whether there is an owner to write to. A step rebuilt by reconstructJobs has little more
// than its numbers, so it gets no mail.
void PurgeSchedd::notifyUser(PurgeStep* step, int mail_id, int state) {
  Job* job = step->job();
  if (job == nullptr || job->api_flag == 1 || step->reconstructed) return;
  sendMail(step, mail_id, state);
}

void PurgeSchedd::sendMail(PurgeStep* step, int mail_id, int state) {
  dprintfx(D_ALWAYS, 0, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
           step->purgeId().chars(), mail_id, state, step->completion_code);
  StepVars* vars = step->stepVars();
  if (vars == nullptr || vars->notification != StepVars::NOTIFY_ALWAYS) return;
  Job* job = step->job();
  if (job == nullptr) return;
  LocalMailer mailer;
  // An explicit notify_user is used as it stands; otherwise the address is built from the job, so
  // user ann on submit host n1 becomes ann@n1.
  if (vars->notify_user.length() > 0) {
    mailer.initialize(vars->notify_user, string(), job->name());
  } else {
    string owner = job->credential() != nullptr ? job->credential()->user_name : string();
    mailer.initialize(owner + "@" + job->submit_host, string(), job->name());
  }
  if (mail_id == kJobCompletionMail) mailJobCompletion(step, mailer);
  mailer.send();
}

// Each line is formatted first and then appended as plain data, so a percent sign in an
// executable's name or arguments is not read as a format.
void PurgeSchedd::mailJobCompletion(PurgeStep* step, LocalMailer& mailer) {
  string line;
  const char* id = step->purgeId().chars();
  if (Task* task = master_task(step)) {
    TaskVars* vars = task->taskVars();
    dprintfToBuf(line, kMailText, kMailSet, 1, "\nQuarrymill Job Step: %s\n", id);
    append_text(mailer, line);
    dprintfToBuf(line, kMailText, kMailSet, 10, "\tExecutable: %s\n", vars != nullptr ? vars->executable.chars() : "");
    append_text(mailer, line);
    dprintfToBuf(line, kMailText, kMailSet, 11, "\tExecutable arguments: %s\n",
                 vars != nullptr ? vars->exec_args.chars() : "");
    append_text(mailer, line);
  } else {
    dprintfToBuf(line, kMailText, kMailSet, 44, "\nInteractive Quarrymill Job Step: %s\n", id);
    append_text(mailer, line);
  }
  dprintfToBuf(line, kMailText, kMailSet, 30, "This job step was dispatched to run %d time(s).\n", step->dispatch_count);
  append_text(mailer, line);
  Job* job = step->job();
  int submitted = job != nullptr ? job->queue_date : 0;
  dprintfToBuf(line, kMailText, kMailSet, 13, "Submitted at: %s", time_text(submitted).chars());
  append_text(mailer, line);
  // Zero means that no start time is known; jobStatusCommand and forceRemoveThread fill it from a
  // machine's status.
  if (step->start_time != 0) {
    dprintfToBuf(line, kMailText, kMailSet, 14, "Started at: %s", time_text(step->start_time).chars());
    append_text(mailer, line);
  }
  string completed = time_text(step->completion_time);
  dprintfToBuf(line, kMailText, kMailSet, 47, "The job step was canceled by %s at: %s\n", "the Quarrymill administrator",
               completed.chars());
  append_text(mailer, line);
  if (step->completion_time != 0) {
    // removeStep sends the mail before it sets the state to REMOVED, so the state here is still
    // the one the step had when its removal began.
    if (step->state == Step::COMPLETED) {
      dprintfToBuf(line, kMailText, kMailSet, 15, "Completed at: %s", completed.chars());
    } else {
      dprintfToBuf(line, kMailText, kMailSet, 16, "Exited at: %s", completed.chars());
    }
    append_text(mailer, line);
    string label;
    dprintfToBuf(label, kMailText, kMailSet, 17, "Real Time:");
    // The span is counted from submission, not from the start, so time spent waiting in the queue
    // is part of it.
    mailFormatTime(mailer, label.chars(), step->completion_time - submitted);
  }
}

// Splits seconds into days and a clock time: 93784 is 1 day and 7384 seconds, and 7384 gives 2
// hours, 3 minutes and 4 seconds, printed as "1 02:03:04".
void PurgeSchedd::mailFormatTime(LocalMailer& mailer, const char* label, int seconds) {
  int days = seconds / 86400;
  int rest = seconds % 86400;
  mailer.append_line("%25s %3d %02d:%02d:%02d\n", label, days, rest / 3600, (rest % 3600) / 60, rest % 60);
}
