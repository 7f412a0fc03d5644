/*
 * Runs the helper program once per call and talks to it over a socket pair, so that work on an
 * owner's files happens in another process. Each of the five calls that take an Owner builds a
 * Session, then chains the credential, the ready flag and the role's own messages with &&, so the
 * first step that fails skips the rest. The messages carry no tags: both sides know them by their
 * order alone, and a read left out or added shifts the meaning of those after it. Whatever
 * happened, the call ends with finish, which closes the streams, reaps the child and yields the
 * exit code.
 */
#include "UserProxyClient.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "qm/Credential.h"
#include "qm/ElementKinds.h"
#include "qm/FileDesc.h"
#include "qm/Log.h"
#include "qm/PipedNetFile.h"
#include "qm/Process.h"
#include "qm/QmError.h"
#include "qm/Stream.h"
#include "util/SimpleVector.h"

namespace {

constexpr unsigned int kJobRouteHeader = 0x8200008c;
constexpr int kFieldSize = 1024;
constexpr int kKillGraceMs = 5000;

// A file in memory holding the text, positioned at its start; null on failure.
FileDesc* memory_file(const std::string& text) {
  int fd = memfd_create("qmuserproxy", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* file = new FileDesc(fd);
  // An empty text skips the write and gives an empty file, which readFile uses as the place to
  // receive into.
  if (!text.empty() && file->write(text.data(), static_cast<unsigned>(text.size())) != static_cast<int>(text.size())) {
    delete file;
    return nullptr;
  }
  file->lseek(0, SEEK_SET);
  return file;
}

std::string file_text(FileDesc* file) {
  std::string text;
  // Receiving left the position behind the last byte written, so the file is rewound before it is
  // read back.
  file->lseek(0, SEEK_SET);
  char buffer[65536];
  int n;
  while ((n = file->read(buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// The severity of a transfer's failure, -1 when it succeeded.
template <class Call>
int transfer(Call call, std::string& message) {
  try {
    call();
  } catch (QmError* error) {
    string text;
    error->explain(text);
    message += text.chars();
    int severity = error->severity();
    delete error;
    return severity;
  }
  return -1;
}

}  // namespace

UserProxyClient::UserProxyClient(std::string bin, int io_timeout) : bin_(std::move(bin)), io_timeout_(io_timeout) {}

int UserProxyClient::checkParseRequest(const ParseRequest& request, std::string& why) {
  // parseJobCommandFile joins these values with blanks into a single argument, so an empty value
  // or one with a blank inside would shift the fields after it. A value of 1023 bytes passes, one
  // of 1024 does not. The text is not checked because it travels as a file.
  for (const std::string* text : {&request.submit_directory, &request.schedd_host, &request.executable}) {
    if (text->empty() || text->size() >= static_cast<size_t>(kFieldSize) || text->find_first_of(" \t\n") != std::string::npos) {
      why = "\"" + text->substr(0, 64) + "\" cannot be carried to the user proxy (empty, a blank, or 1024 bytes or more)";
      return -1;
    }
  }
  if (request.job_number < 0 || request.step_count < 0) {
    why = "a negative job number or step count";
    return -1;
  }
  return 0;
}

std::string UserProxyClient::exitText(int code) {
  switch (code) {
    case 0: return "done";
    case 1: return "the owner's identity could not be taken on, or the exec failed";
    case 2: return "usage error";
    case 4: return "the ready flag could not be sent";
    case 8: return "the file lists could not be read";
    case 10: return "a local copy failed";
    case 12: return "a file could not be sent";
    case 14: return "a file could not be received";
    case 15: return "ended by SIGTERM";
    case 16: return "a deletion failed";
    case 253: return "the job flag could not be sent";
    case 254: return "the job command file was not received";
    case 255: return "the job was refused by its verification or has another step count";
    default: return "the job command file parser's code " + std::to_string(code);
  }
}

// ---- Session ----------------------------------------------------------------------------------

UserProxyClient::Session::Session(const UserProxyClient& client, const std::vector<std::string>& role_words)
    : client_(client) {
  int pair[2];
  int error_pipe[2];
  // On this and the other early returns pid_ stays -1 and both streams stay null. in() and out()
  // may therefore be used only after started() has returned 1.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  if (pipe2(error_pipe, O_CLOEXEC) != 0) {
    close(pair[0]);
    close(pair[1]);
    return;
  }
  std::string path = client_.bin_ + "/qmuserproxy";
  std::vector<std::string> words = {path, "-i"};
  words.insert(words.end(), role_words.begin(), role_words.end());
  std::vector<char*> argv;
  // The pointers lead into words, which must stay unchanged until the exec. The list is built
  // before the fork so that the child need not allocate memory for it.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    ProcessManager::reset_child_signals();
    // The descriptors were opened close-on-exec; the copies dup2 makes are not, so 0, 1 and 2
    // survive the exec.
    dup2(pair[1], 0);
    dup2(pair[1], 1);
    dup2(error_pipe[1], 2);
    // Nothing else of the schedd's goes to the proxy.
    close_range(3, ~0U, 0);
    execv(path.c_str(), argv.data());
    // Reached only when execv failed. Descriptor 2 is already the error pipe, so the text ends up
    // in the log through the copier thread.
    dprintf(2, "Error: exec of %s failed, errno = %d.\n", path.c_str(), errno);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which are the
    // parent's to run and flush.
    _exit(127);
  }
  // The parent must give up its copies of the child's ends. With the pipe's write end still open
  // here, the copier would never see the end of the pipe and the join in finish would hang.
  close(pair[1]);
  close(error_pipe[1]);
  if (pid < 0) {
    close(pair[0]);
    close(error_pipe[0]);
    return;
  }
  pid_ = pid;
  error_fd_ = error_pipe[0];
  in_ = new QmStream(new FileDesc(pair[0]));
  in_->decode();
  // A second descriptor for the same socket, so that each stream has its own to close.
  out_ = new QmStream(new FileDesc(dup(pair[0])));
  out_->encode();
  int fd = error_fd_;
  pid_t child = pid_;
  // The thread gets the descriptor and the pid by value and appends to error_text_ without a lock,
  // so that text may be read only after finish has joined the thread.
  error_copier_ = std::thread([this, fd, child] {
    char buffer[4096];
    std::string pending;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n <= 0) continue;
      pending.append(buffer, static_cast<size_t>(n));
      error_text_.append(buffer, static_cast<size_t>(n));
      size_t end;
      // Only whole lines are logged. After "ab\ncd" the line "ab" goes out and "cd" waits for its
      // newline or for the end of the pipe.
      while ((end = pending.find('\n')) != std::string::npos) {
        dprintfx(D_ALWAYS, 0, "qmuserproxy[%d]: %s\n", static_cast<int>(child), pending.substr(0, end).c_str());
        pending.erase(0, end + 1);
      }
    }
    if (!pending.empty()) dprintfx(D_ALWAYS, 0, "qmuserproxy[%d]: %s\n", static_cast<int>(child), pending.c_str());
  });
}

UserProxyClient::Session::~Session() {
  // Covers a caller that left without finish: the child is reaped and the copier joined, since
  // destroying a joinable std::thread would terminate the program.
  finish();
  delete in_;
  delete out_;
}

int UserProxyClient::Session::sendCredential(const Owner& owner) {
  ContextRef<Credential> credential(new Credential, "UserProxyClient");
  credential->uid = static_cast<int>(owner.uid);
  credential->gid = static_cast<int>(owner.gid);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the uid has no entry, so both are tested. Without
  // a user name nothing is sent, whereas a missing group name is let pass.
  if (getpwuid_r(owner.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return 0;
  credential->user_name = found->pw_name;
  // The group's name; the supplementary groups are the proxy's to read (Credential::setGroups)
  // once it runs for the owner: they do not travel.
  struct group group_entry;
  struct group* group = nullptr;
  std::vector<char> group_buffer(65536);
  if (getgrgid_r(owner.gid, &group_entry, group_buffer.data(), group_buffer.size(), &group) == 0 && group != nullptr) {
    credential->group_name = group->gr_name;
  }
  Element* const element = credential.get();
  return out_->route(element) && out_->endofrecord(1);
}

int UserProxyClient::Session::readInt(int& value) { return in_->skiprecord() && in_->route(value); }

int UserProxyClient::Session::readReady(Result& result) {
  int ready = -1;
  if (!readInt(ready)) return 0;
  result.ready = ready;
  if (ready == 0) {
    string text;
    // The text follows the flag in the same record, so there is no skiprecord before it.
    if (in_->route(text)) result.message = text.chars();
  }
  return ready == 1;
}

// The return value says whether the message was read, not whether it was good: a flag of 0 with
// its text also returns 1. A 0 replaces message; any other flag leaves it alone.
int UserProxyClient::Session::readAcknowledgement(int& flag, std::string& message) {
  if (!readInt(flag)) return 0;
  if (flag == 0) {
    string text;
    if (!in_->route(text)) return 0;
    message = text.chars();
  }
  return 1;
}

int UserProxyClient::Session::sendList(const std::vector<std::string>& names) {
  Vector<string> list(0, 5);
  for (const std::string& name : names) list.insert(string(name.c_str()));
  return list.route(*out_) && out_->endofrecord(1);
}

int UserProxyClient::Session::finish() {
  // A repeated call returns the stored code, and a session that never started returns -1.
  if (finished_ || pid_ <= 0) return exit_code_;
  finished_ = 1;
  // Our end of the streams closes first: a proxy waiting for more then sees the end.
  delete in_;
  delete out_;
  in_ = nullptr;
  out_ = nullptr;
  // Polls every 5 ms. It returns the raw wait status, which is not negative, or -1 when waitpid
  // fails, or -2 when the time is up.
  auto wait_for = [&](int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    for (;;) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) return status;
      if (done < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() >= until) return -2;
      struct timespec pause{0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  };
  // Each stage waits again in full: with a time-out of 60 seconds the worst case is 60 + 5 + 5 =
  // 70 seconds.
  int status = wait_for(client_.io_timeout_ * 1000);
  if (status == -2) {
    dprintfx(D_ALWAYS, 0, "UserProxyClient: qmuserproxy %d is silent; ending it.\n", static_cast<int>(pid_));
    kill(pid_, SIGTERM);
    status = wait_for(kKillGraceMs);
    if (status == -2) {
      kill(pid_, SIGKILL);
      status = wait_for(kKillGraceMs);
    }
  }
  // The join comes before the close, so the thread never reads a descriptor number that has been
  // closed and perhaps reused.
  if (error_copier_.joinable()) error_copier_.join();
  close(error_fd_);
  error_fd_ = -1;
  // An exit with 12 arrives as the raw status 3072 and gives 12. An end by a signal, a failed wait
  // and a time-out all give -1.
  exit_code_ = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

// ---- Calls ------------------------------------------------------------------------------------

UserProxyClient::Result UserProxyClient::parseJobCommandFile(const Owner& owner, const ParseRequest& request,
                                                             ContextRef<Job>& job) {
  Result result;
  std::string why;
  if (checkParseRequest(request, why) != 0) {
    result.message = why;
    return result;
  }
  std::string word = "-p " + request.submit_directory + " " + std::to_string(request.job_number) + " " +
                     request.schedd_host + " " + std::to_string(request.step_count) + " " + request.executable;
  Session session(*this, {word});
  if (session.started() && session.sendCredential(owner) && session.readReady(result)) {
    int receiving = 0;
    if (session.readInt(receiving) && receiving == 1) {
      std::unique_ptr<FileDesc> file(memory_file(request.text));
      if (file) {
        PipedNetFile piped(file.get(), &session.in(), &session.out());
        // The severity is not used here: the job flag is read next in either case and tells the
        // outcome.
        transfer([&] { piped.sendFile(); }, result.message);
      }
    }
    int flag = -1;
    if (session.readInt(flag)) {
      result.flag = flag;
      if (flag == 1) {
        session.in().setRouteFlag(kJobRouteHeader);
        Element* element = nullptr;
        int decoded = session.in().skiprecord() && Element::route_decode(session.in(), element);
        // An element that is not a Job makes the cast null and leaves job empty; the next line
        // then releases it, as no reference has taken it over. With a flag other than 1, job keeps
        // what the caller passed in.
        job.reset(decoded ? dynamic_cast<Job*>(element) : nullptr);
        if (!job && element != nullptr) release_decoded(element);
      }
    }
  }
  result.exit_code = session.finish();
  return result;
}

UserProxyClient::Result UserProxyClient::readFile(const Owner& owner, const std::string& path, std::string& contents) {
  Result result;
  Session session(*this, {"-r"});
  if (session.started() && session.sendCredential(owner) && session.readReady(result) && session.sendList({path})) {
    int ready = 0;
    if (session.readInt(ready) && ready == 1) {
      std::unique_ptr<FileDesc> file(memory_file(""));
      if (file) {
        PipedNetFile piped(file.get(), &session.in(), &session.out());
        // contents is replaced only after a complete transfer; a failed one leaves the caller's
        // string as it was.
        if (transfer([&] { piped.receiveFile(); }, result.message) < 0) {
          contents = file_text(file.get());
          result.files_done = 1;
        }
      }
    }
    session.readAcknowledgement(result.flag, result.message);
  }
  result.exit_code = session.finish();
  return result;
}

UserProxyClient::Result UserProxyClient::writeFile(const Owner& owner, const std::string& path,
                                                   const std::string& contents) {
  Result result;
  Session session(*this, {"-w"});
  if (session.started() && session.sendCredential(owner) && session.readReady(result) && session.sendList({path})) {
    int ready = 0;
    if (session.readInt(ready)) {
      int sent = 0;
      if (ready == 1) {
        std::unique_ptr<FileDesc> file(memory_file(contents));
        if (file) {
          PipedNetFile piped(file.get(), &session.in(), &session.out());
          sent = transfer([&] { piped.sendFile(); }, result.message) < 0;
        }
      }
      int acknowledgement = 0;
      std::string text;
      // Two acknowledgements follow, first the file's and then the final one. The file counts as
      // done only when our sending succeeded and the proxy confirmed it with 1.
      if (session.readAcknowledgement(acknowledgement, text) && sent && acknowledgement == 1) result.files_done = 1;
      if (!text.empty()) result.message += text;
      session.readAcknowledgement(result.flag, result.message);
    }
  }
  result.exit_code = session.finish();
  return result;
}

UserProxyClient::Result UserProxyClient::copyFiles(const Owner& owner, const std::vector<std::string>& sources,
                                                   const std::vector<std::string>& destinations) {
  Result result;
  Session session(*this, {"-rw"});
  if (session.started() && session.sendCredential(owner) && session.readReady(result) && session.sendList(sources) &&
      session.sendList(destinations)) {
    // Only names travel for this role, not contents. files_done stays 0, so flag and exit_code
    // tell the outcome, as they do in deleteFiles.
    session.readAcknowledgement(result.flag, result.message);
  }
  result.exit_code = session.finish();
  return result;
}

UserProxyClient::Result UserProxyClient::deleteFiles(const Owner& owner, const std::vector<std::string>& names) {
  Result result;
  Session session(*this, {"-d"});
  if (session.started() && session.sendCredential(owner) && session.readReady(result) && session.sendList(names)) {
    session.readAcknowledgement(result.flag, result.message);
  }
  result.exit_code = session.finish();
  return result;
}
