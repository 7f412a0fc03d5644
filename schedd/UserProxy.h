// QmUserProxy: the process object of qmuserproxy, through which the schedd does work as the owner
// of a job (reading and parsing the job command file, sending, receiving, copying and deleting
// files), always with the owner's identity and rights.
//
// The schedd starts the program as root with -i and a role, on a pair of record streams on its
// standard input (decoding) and standard output (encoding). The -i run reads the owner's
// credential, becomes the owner and executes the program again with -f and the same role; the -f
// run does the work and ends. A run never serves more than one request. The log goes to standard
// error in every run; only -v prints on standard output.
//
// One thread does the work; SIGTERM is served on the frame's signal thread, which ends the
// process with 15 (the exiting flag makes a second exit return at once).
#ifndef QM_SCHEDD_USERPROXY_H
#define QM_SCHEDD_USERPROXY_H

#include "qm/SingleNetProcess.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class QmError;
class QmStream;

class QmUserProxy : public QmSingleNetProcess {
 public:
  // The role flags.
  enum {
    ROLE_INITIAL = 0x01,     // -i
    ROLE_FINAL = 0x02,       // -f
    ROLE_READ = 0x04,        // -r: copy_file_read
    ROLE_WRITE = 0x08,       // -w: copy_file_write
    ROLE_DELETE = 0x10,      // -d
    ROLE_PARSE = 0x20,       // -p word
  };
  // The buffers of the -p word's texts: a field must be shorter.
  static constexpr int kFieldSize = 1024;
  static constexpr int kVersion = 131;

  static QmUserProxy* theQmUserProxy;

  QmUserProxy();
  ~QmUserProxy() override;

  void startThreads() override;
  void exit(int status) override;
  void initialize(int argc, char** argv) override;
  void config() override;
  void set_sigs() override;
  void usage() override;
  const char* myName() override { return "qmuserproxy"; }

  void sigTerm() override { sigtermSignalHandler(15); }
  void sigtermSignalHandler(int signo);
  static void atExit();
  void removeTmpFile();

  void becomeUser(string& message);
  int parseUsersJCF(string& message);
  int receiveUsersJCF(char* path);

  // The file roles: 1 every file done, 0 failed (the message says why), -1 failed with an error
  // of severity 1 (only logged).
  int getFileLists(string& message);
  int localFileCopy(string& message);
  void directCopy(const char* source, const char* destination);
  int readFilesFromPipe(string& message);
  int writeFilesToPipe(string& message);
  int deleteFiles(string& message);

  int roleFlags() const { return role_flags_; }

 private:
  void initStdIO();
  // The -p word, read with bounds: 0, or -1 (a usage error).
  int read_parse_word(const char* word);
  // Sends int value and ends the record: 1, or 0 (the stream-ok flag cleared).
  int send_flag(int value);
  // The final or per-file acknowledgement: the int, the message when it is 0, the end of record.
  void send_acknowledgement(int value, const string& message);
  // The role word of the -f run.
  string role_word();
  // A temporary file in the destination's directory, made with mkstemp; -1 with errno set.
  static int make_temporary(const char* destination, string& name);

  int stream_ok_ = 1;
  int role_flags_ = 0;
  string tmp_file_path_;
  char* jcf_path_ = nullptr;
  char* jcf_directory_ = nullptr;  // the private directory of the job command file's copy
  char* schedd_host_ = nullptr;
  char* submit_directory_ = nullptr;
  char* executable_name_ = nullptr;
  int job_number_ = 0;
  int step_count_ = 0;
  int exiting_ = 0;
  Vector<string> read_list_;
  Vector<string> write_list_;
  Vector<string> delete_list_;
  QmStream* in_ = nullptr;
  QmStream* out_ = nullptr;
};

#endif
