// UserProxyClient: the schedd's side of qmuserproxy, the helper that works as the owner of a job.
//
// Each call starts "<BIN>/qmuserproxy -i <role>" as root on a connected socket pair given to the
// proxy as its descriptors 0 and 1 (the proxy makes its own session), copies the proxy's standard
// error into the schedd's log, sends the owner's credential (element 18: the uid and gid the
// schedd authenticated, the name from the password entry and the group's name; the proxy reads
// the supplementary groups itself), drives the role's messages
// and waits for the proxy's end. A proxy that stays silent beyond IO_TIMEOUT is ended with
// SIGTERM (then SIGKILL after a grace period).
//
// Wire: every message is one record; the reader moves to the next record before each it reads.
// The role's messages are those of the proxy (schedd/UserProxy.h): the ready flag (int 1, or int 0
// with a text from a root run that could not become the owner), then for a parse the
// ready-to-receive flag, the job command file (PipedNetFile), the job flag and on 1 the Job; for
// the file roles the lists (each its own record), the per-file flags and contents and the final
// acknowledgement (int, and the text when it is 0).
//
// The results carry the proxy's exit code (exitText names it) and what the proxy said. The object
// keeps no state between calls; calls may run on several threads at once.
#ifndef QM_STANDIN_SCHEDD_USERPROXYCLIENT_H
#define QM_STANDIN_SCHEDD_USERPROXYCLIENT_H

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

#include "qm/ContextRef.h"
#include "qm/Job.h"

class QmStream;

class UserProxyClient {
 public:
  // The owner, as the schedd authenticated it.
  struct Owner {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
  };
  struct Result {
    int exit_code = -1;  // the proxy's exit status (0 to 255); -1 when it ended by a signal
    int ready = -1;      // the first flag: 1 ready, 0 the root run failed (message), -1 none read
    int flag = -1;       // the job flag of a parse (1, 2, 3), else the final acknowledgement
    std::string message; // the proxy's text (ready 0, or a final acknowledgement of 0)
    int files_done = 0;  // files sent or received completely
  };
  // The -p word's values.
  struct ParseRequest {
    std::string text;  // the job command file's contents
    std::string submit_directory;
    int job_number = 0;
    std::string schedd_host;
    int step_count = 0;
    std::string executable;
  };

  // bin: the directory that holds qmuserproxy; io_timeout: seconds.
  UserProxyClient(std::string bin, int io_timeout);

  // 0 when the values can be carried in the -p word (no blank, none empty, each below 1024
  // bytes), else -1 with the reason.
  static int checkParseRequest(const ParseRequest& request, std::string& why);

  Result parseJobCommandFile(const Owner& owner, const ParseRequest& request, ContextRef<Job>& job);
  // Reads the owner's file into contents.
  Result readFile(const Owner& owner, const std::string& path, std::string& contents);
  // Writes contents into the owner's file.
  Result writeFile(const Owner& owner, const std::string& path, const std::string& contents);
  // Copies sources[i] to destinations[i] as the owner.
  Result copyFiles(const Owner& owner, const std::vector<std::string>& sources,
                   const std::vector<std::string>& destinations);
  Result deleteFiles(const Owner& owner, const std::vector<std::string>& names);

  // A text for a proxy exit code: 0, 1, 2, 4, 8, 10, 12, 14, 15, 16, 253 (-3), 254 (-2), 255 (-1),
  // else the parser's own code.
  static std::string exitText(int code);

  // One run of the proxy, for the calls above and for tests that speak the messages themselves.
  class Session {
   public:
    Session(const UserProxyClient& client, const std::vector<std::string>& role_words);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // 1 when the proxy was started.
    int started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The decoding stream from the proxy and the encoding stream to it.
    QmStream& in() { return *in_; }
    QmStream& out() { return *out_; }
    // Sends the owner's credential: 1, or 0.
    int sendCredential(const Owner& owner);
    // Reads the ready flag (and the text of a 0) into the result: 1 when it is 1.
    int readReady(Result& result);
    // Reads an int record: 1, or 0.
    int readInt(int& value);
    // Reads an acknowledgement (int, and the text when it is 0) into flag and message.
    int readAcknowledgement(int& flag, std::string& message);
    // Sends a list of names as one record.
    int sendList(const std::vector<std::string>& names);
    // Waits for the end of the proxy (SIGTERM after the I/O time-out, then SIGKILL): the exit code,
    // or -1 when a signal ended it.
    int finish();
    // What the proxy wrote on its standard error (complete once finish returned).
    const std::string& errorText() const { return error_text_; }

   private:
    const UserProxyClient& client_;
    pid_t pid_ = -1;
    int error_fd_ = -1;
    QmStream* in_ = nullptr;
    QmStream* out_ = nullptr;
    std::string error_text_;
    std::thread error_copier_;
    int exit_code_ = -1;
    int finished_ = 0;
  };

 private:
  std::string bin_;
  int io_timeout_;
};

#endif
