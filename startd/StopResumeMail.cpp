// The administrators' mail about a step that could not be stopped or resumed for a context
// switch: which step on which machine, why (by the step's stopRC or resumeRC), and the last lines
// of the daemon's log, read in-process.
#include "Startd.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "qm/Log.h"
#include "qm/Mailer.h"

namespace {

// The lines of the daemon's log quoted in the mail, as in the I/O error mail.
constexpr int kLogTailLines = 20;

// The texts of one of the two mails.
struct StopResumeMailTexts {
  const char* logged;
  const char* first_line;
  const char* process_failure;
  const char* adapter_failure;
};

const StopResumeMailTexts kStopMail = {
    "Reporting job suspension failure to administrators.\n",
    "Step %s cannot be swapped out for a context\nswitch on machine %s.\n",
    "The process tracking kernel extension was unable to stop\nthe job step's processes.\n",
    "The job step's adapter windows could not be disabled.\n",
};

const StopResumeMailTexts kResumeMail = {
    "Reporting job resumption failure to administrators.\n",
    "Step %s cannot be swapped in for a context\nswitch on machine %s.\n",
    "The process tracking kernel extension was unable to continue\nthe job step's processes.\n",
    "The job step's adapter windows could not be enabled.\n",
};

void mail_failure(const StopResumeMailTexts& texts, StartdStep& step, int rc) {
  Startd* daemon = Startd::theStartd;
  if (daemon == nullptr) return;
  dprintfx(D_STARTD, 0, "%s", texts.logged);
  string host;
  if (StartdMachine* machine = daemon->startdMachine()) host = machine->name();
  LocalMailer mailer;
  mailer.initialize(Startd::adminRecipients(), "", "Quarrymill Problem\n");
  mailer.append_line(texts.first_line, step.id().chars(), host.chars());
  if (rc == StartdStep::STOP_RESUME_PROCESS_FAILED) {
    mailer.append_line("%s", texts.process_failure);
  } else if (rc == StartdStep::STOP_RESUME_ADAPTER_FAILED) {
    mailer.append_line("%s", texts.adapter_failure);
  }
  daemon->tailLogIntoMail(mailer, kLogTailLines);
  mailer.send();
}

}  // namespace

void StartdStep::stopErrorMail() { mail_failure(kStopMail, *this, stopRC); }

void StartdStep::resumeErrorMail() { mail_failure(kResumeMail, *this, resumeRC); }
