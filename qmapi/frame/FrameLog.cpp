// The frame's log (the printer, its log file, logging on and off) and the mail it sends.
#include <unistd.h>

#include "LogDetail.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Mailer.h"
#include "qm/NetProcess.h"
#include "qm/Printer.h"

void NetProcess::init_printer(int) {
  // A command on the frame keeps the printers it made itself: no log printer, no log file.
  if (command_on_frame_) return;
  if (printer_ == nullptr) {
    // Without a destination: its lines wait in the early buffer until init_log opens the log.
    printer_ = new QmPrinter();
    printer_->get_ref();
  }
  std::lock_guard<std::mutex> guard(state_mutex_);
  if (logging_on_) Printer::setDefPrinter(printer_);
}

int NetProcess::init_log() {
  if (command_on_frame_) return 0;
  if (printer_ == nullptr) init_printer(4);
  string file;
  form_logfilename(file);
  string flags = get_debugflags();
  int rc = 0;
  if (file.length() > 0) {
    rc = printer_->initialize(1, new DaemonLog(file.chars(), flags.chars(), get_max_log_size(), get_trunc_on_open()));
    if (rc == 0) {
      std::lock_guard<std::mutex> guard(state_mutex_);
      log_file_ = file;
      return 0;
    }
    dprintfx(D_ALWAYS, 0, "%s: cannot open the log %s; logging to standard error.\n", myName(), file.chars());
  }
  // Standard error: a printer of its own replaces the waiting one, and the lines that waited
  // follow at once.
  QmPrinter* to_stderr = new QmPrinter(new PrinterToStderr, D_ALWAYS);
  to_stderr->get_ref();
  to_stderr->set_debug_flags(flags.chars());
  QmPrinter* waiting = printer_;
  {
    std::lock_guard<std::mutex> guard(state_mutex_);
    printer_ = to_stderr;
    log_file_ = "";
    if (logging_on_) Printer::setDefPrinter(to_stderr);
  }
  waiting->rel_ref();
  qm_log_detail::early_buffer_deliver(STDERR_FILENO);
  return rc;
}

void NetProcess::setLogging(int on) {
  on = on != 0;
  if (!on) dprintfx(D_ALWAYS, 0, "%s: logging is turned off.\n", myName());
  {
    std::lock_guard<std::mutex> guard(state_mutex_);
    logging_on_ = on;
    // Off: no default printer, so lines go nowhere once the log has opened.
    if (printer_ != nullptr) Printer::setDefPrinter(on ? printer_ : nullptr);
  }
  if (on) dprintfx(D_ALWAYS, 0, "%s: logging is turned on.\n", myName());
}

int NetProcess::hasLogPrinter() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return printer_ != nullptr;
}

int QmNetProcess::tailLogIntoMail(LocalMailer& mailer, int lines) {
  string file = logFile();
  if (file.length() == 0) return -1;
  return mailer.append_file_tail(file.chars(), lines);
}

void QmNetProcess::sendMailToAdmin(const string& text) {
  string to;
  if (QmConfig::this_cluster != nullptr) {
    const Vector<string>& admins = QmConfig::this_cluster->admin_list();
    for (int i = 0; i < admins.size(); ++i) {
      if (admins[i].length() == 0) continue;
      to += admins[i];
      to += " ";
    }
  }
  if (to.length() == 0) {
    dprintfx(D_ALWAYS, 0, "%s: no administrator is configured (QMILL_ADMIN); the mail is not sent.\n", myName());
    return;
  }
  string subject;
  dprintfToBuf(subject, D_NOHEADER | D_NLS, 20, 32, "Quarrymill Problem\n");
  LocalMailer mailer;
  mailer.initialize(to, "", subject);
  mailer.append_line("%s", text.chars());
  mailer.send();
}
