// LocalMailer: one mail to local recipients, composed and then sent once.
//
// initialize(to, from, subject) takes the recipients as one text of names separated by blanks
// (the callers write each name followed by one blank). A recipient that begins with '-' (an
// option of the mail program) or holds a control character is refused with one log line and left
// out; the others are kept as they are. The from text and the subject go into the header lines
// with a final newline dropped and every other control character made a blank, so no text of a
// caller adds a header line.
//
// send() delivers by the cluster's MAIL setting (/usr/sbin/sendmail -oi without one):
//  - "file:<dir>": one new file per recipient in the directory (mail.XXXXXX): "To: ", "From: " and
//    "Subject: " lines, an empty line, the body;
//  - otherwise a program with fixed words: MAIL is split at blanks (qm/Process.h ArgList), each
//    recipient is appended as one more argument word, and the program runs as a child (never
//    through a shell) with the message (To, From when given, Subject, an empty line, the body)
//    on its standard input. A child that has not ended after the time limit (60 s) is killed.
//
// A mailer is used by one thread; it holds no lock. send() blocks for the child (giving up the
// control lock) and reads the MAIL setting of the configuration in force, under the caller's
// configuration read hold.
#ifndef QM_MAILER_H
#define QM_MAILER_H

#include <string>
#include <vector>

#include "qm/String.h"

class LocalMailer {
 public:
  // What MAIL names when the configuration does not.
  static constexpr const char* kDefaultMail = "/usr/sbin/sendmail -oi";
  static constexpr int kTimeLimitMs = 60000;

  LocalMailer();
  ~LocalMailer();
  LocalMailer(const LocalMailer&) = delete;
  LocalMailer& operator=(const LocalMailer&) = delete;

  // Starts a new mail (an earlier one is dropped). Answers the number of recipients kept.
  int initialize(const string& to, const string& from, const string& subject);
  // Appends the formatted text to the body as it is (the texts carry their own newlines).
  void append_line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends the last n lines of a file, read here (no shell, no temporary file): the number of
  // lines appended, or -1 when the file cannot be read (nothing is appended).
  int append_file_tail(const char* path, int lines);
  // Delivers the mail: 0 when every kept recipient got it (the program ended with status 0, or
  // every file was written), -1 otherwise (logged). A mail without a recipient is not sent (-1).
  int send();

  int recipient_count() const { return static_cast<int>(recipients_.size()); }
  const std::vector<std::string>& recipients() const { return recipients_; }
  const std::string& body() const { return body_; }

  // Test hook: the time limit of the mail program (kTimeLimitMs when not set; 0 or less puts
  // it back).
  static void set_time_limit_for_tests(int milliseconds);

 private:
  int send_to_files(const std::string& directory);
  int send_to_program(const std::string& setting);
  std::string message(const std::string& to, int with_empty_from) const;

  std::vector<std::string> recipients_;
  std::string from_;
  std::string subject_;
  std::string body_;
};

#endif
