// QmUserProxy: the command line, the streams, becoming the owner and the job command file
// exchange. The file roles are in UserProxyFiles.cpp.
#include "UserProxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/ElementKinds.h"
#include "qm/FileDesc.h"
#include "qm/Job.h"
#include "qm/JobCommandFile.h"
#include "qm/Log.h"
#include "qm/PipedNetFile.h"
#include "qm/Printer.h"
#include "qm/QmError.h"
#include "qm/Stream.h"
#include "qm/UserEnvironment.h"
#include "qm/Version.h"

QmUserProxy* QmUserProxy::theQmUserProxy = nullptr;

namespace {

constexpr int kSet = 56;
constexpr unsigned int kJobRouteHeader = 0x8200008c;
// The debug flags of the lines that the exchange logs.
constexpr DebugMask kTrace = D_MUSTER;

std::string machine_text(const char* keyword) {
  char* value = param(keyword);
  std::string text = value != nullptr ? value : "";
  std::free(value);
  return text;
}

// A whole number of digits that fits an int: 1 with the value, else 0.
int read_number(const std::string& text, int& value) {
  if (text.empty() || text.size() > 9) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  value = std::atoi(text.c_str());
  return 1;
}

char* buffer_copy(const std::string& text) {
  char* buffer = new char[QmUserProxy::kFieldSize];
  std::snprintf(buffer, QmUserProxy::kFieldSize, "%s", text.c_str());
  return buffer;
}

}  // namespace

QmUserProxy::QmUserProxy() : QmSingleNetProcess(1), read_list_(0, 5), write_list_(0, 5), delete_list_(0, 5) {
  theQmUserProxy = this;
}

QmUserProxy::~QmUserProxy() {
  removeTmpFile();
  delete in_;
  delete out_;
  delete[] schedd_host_;
  delete[] submit_directory_;
  delete[] executable_name_;
  std::free(jcf_path_);
  std::free(jcf_directory_);
  if (theQmUserProxy == this) theQmUserProxy = nullptr;
}

// ---- Command line ---------------------------------------------------------------------------

void QmUserProxy::initialize(int argc, char** argv) {
  setProgramPath(argc > 0 && argv[0] != nullptr ? argv[0] : "qmuserproxy");
  // Every line of every run goes to standard error: standard output is the stream to the schedd.
  if (Printer::defPrinter() == nullptr) {
    QmPrinter* printer = new QmPrinter(new PrinterToStderr, D_ALWAYS);
    printer->get_ref();
    Printer::setDefPrinter(printer);
  }
  setsid();
  umask(0);
  if (argc < 2) usage();
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] != '-') continue;
    size_t length = std::strlen(word);
    int flags = role_flags_;
    if (std::strcmp(word, "-i") == 0) {
      if (flags & ROLE_FINAL) usage();
      role_flags_ |= ROLE_INITIAL;
    } else if (std::strcmp(word, "-f") == 0) {
      if (flags & ROLE_INITIAL) usage();
      role_flags_ |= ROLE_FINAL;
    } else if (std::strcmp(word, "-d") == 0) {
      if (flags & (ROLE_WRITE | ROLE_READ)) usage();
      role_flags_ |= ROLE_DELETE;
    } else if (std::strncmp(word, "-r", 2) == 0 && length == 3) {
      if ((flags & ROLE_DELETE) || word[2] != 'w') usage();
      role_flags_ |= ROLE_READ | ROLE_WRITE;
    } else if (std::strncmp(word, "-r", 2) == 0) {
      if (flags & (ROLE_DELETE | ROLE_WRITE)) usage();
      role_flags_ |= ROLE_READ;
    } else if (std::strcmp(word, "-w") == 0) {
      if (flags & (ROLE_DELETE | ROLE_READ)) usage();
      role_flags_ |= ROLE_WRITE;
      dprintfx(kTrace, 0, "setting copy_file_write\n");
    } else if (std::strncmp(word, "-p", 2) == 0 && (word[2] == ' ' || word[2] == '\0')) {
      if ((flags & (ROLE_DELETE | ROLE_READ)) || i != 2) usage();
      role_flags_ |= ROLE_PARSE;
      if (read_parse_word(word) != 0) usage();
    } else if (std::strcmp(word, "-v") == 0) {
      print_version_and_exit(myName());
    } else {
      usage();
    }
  }
}

int QmUserProxy::read_parse_word(const char* word) {
  dprintfx(kTrace, 0, "Received argv[2] %s\n", word);
  std::vector<std::string> fields;
  std::string text = word;
  size_t start = 0;
  for (;;) {
    size_t blank = text.find(' ', start);
    fields.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (fields.size() < 6 || fields.size() > 7) return -1;
  for (const std::string& field : fields) {
    if (field.empty() || field.size() >= static_cast<size_t>(kFieldSize)) return -1;
  }
  if (!read_number(fields[2], job_number_) || !read_number(fields[4], step_count_)) return -1;
  submit_directory_ = buffer_copy(fields[1]);
  schedd_host_ = buffer_copy(fields[3]);
  executable_name_ = buffer_copy(fields[5]);
  std::string option = fields.size() == 7 ? fields[6] : "";
  dprintfx(kTrace, 0, "Received %s %s %d %s %d %s %s\n", fields[0].c_str(), submit_directory_, job_number_,
           schedd_host_, step_count_, executable_name_, option.c_str());
  if (option == "-w") {
    if (role_flags_ & (ROLE_DELETE | ROLE_READ)) return -1;
    role_flags_ |= ROLE_WRITE;
    dprintfx(kTrace, 0, "setting copy_file_write\n");
  } else if (option == "-rw") {
    if (role_flags_ & ROLE_DELETE) return -1;
    role_flags_ |= ROLE_READ | ROLE_WRITE;
    dprintfx(kTrace, 0, "setting copy_file_read and copy_file_write\n");
  } else if (!option.empty()) {
    return -1;
  }
  return 0;
}

void QmUserProxy::usage() {
  dprintfx(3, 0, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", programName().chars());
  dprintfx(3, 0, "This binary should only ever be invoked by the Qmill_schedd daemon.\n");
  exit(2);
}

// ---- Frame ------------------------------------------------------------------------------------

void QmUserProxy::config() {
  initStdIO();
  readConfiguration();
  if (role_flags_ & ROLE_INITIAL) {
    std::string flags = machine_text("USERPROXY_DEBUG");
    auto* printer = dynamic_cast<QmPrinter*>(Printer::defPrinter());
    if (printer != nullptr && !flags.empty()) printer->set_debug_flags(flags.c_str());
  } else if (const char* flags = std::getenv("QM_COMMAND_DEBUG"); flags != nullptr && *flags != '\0') {
    auto* printer = dynamic_cast<QmPrinter*>(Printer::defPrinter());
    if (printer != nullptr) printer->set_debug_flags(flags);
  }
}

void QmUserProxy::initStdIO() {
  in_ = new QmStream(new FileDesc(0));
  in_->decode();
  in_->set_peer_version(kVersion);
  // Every reader moves the input to the next record just before it reads one (skiprecord), so
  // nothing is skipped here: a second move before a read would pass over a whole record.
  out_ = new QmStream(new FileDesc(1));
  out_->encode();
  out_->set_peer_version(kVersion);
}

void QmUserProxy::set_sigs() {
  registerSignal(SIGTERM);
  registerSignal(SIGPIPE);
}

void QmUserProxy::sigtermSignalHandler(int) {
  dprintfx(D_ALWAYS, 0, "Received SIGTERM, exiting...\n");
  exit(15);
}

void QmUserProxy::exit(int status) {
  if (exiting_) return;
  exiting_ = 1;
  // The frame ends the process without the atexit handlers: the temporary files go here.
  removeTmpFile();
  QmSingleNetProcess::exit(status);
}

void QmUserProxy::atExit() {
  if (theQmUserProxy != nullptr) theQmUserProxy->removeTmpFile();
}

void QmUserProxy::removeTmpFile() {
  if (tmp_file_path_.length() > 0) {
    unlink(tmp_file_path_.chars());
    tmp_file_path_ = "";
  }
  if (jcf_path_ != nullptr) unlink(jcf_path_);
  if (jcf_directory_ != nullptr) rmdir(jcf_directory_);
}

int QmUserProxy::send_flag(int value) {
  int ok = out_->route(value) && out_->endofrecord(1);
  stream_ok_ &= ok;
  return ok;
}

// ---- The run ----------------------------------------------------------------------------------

void QmUserProxy::startThreads() {
  string message;
  int rc = 0;
  if (role_flags_ & ROLE_INITIAL) {
    becomeUser(message);
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", "becomeUser", message.chars());
    int not_ready = 0;
    if (!out_->route(not_ready) || !out_->route(message) || !out_->endofrecord(1)) {
      dprintfx(D_ALWAYS, 0, "%s: Unable to send not-ready-to-read flag to Schedd.\n", "startThreads");
    }
    exit(1);
    return;
  }
  dprintfx(kTrace, 0, "(MUSTER) %s: Writing ready flag to Schedd.\n", "startThreads");
  if (!send_flag(1)) {
    dprintfx(D_ALWAYS, 0, "%s: Unable to send ready-to-read flag to Schedd.\n", "startThreads");
    exit(4);
    return;
  }
  if (role_flags_ & ROLE_PARSE) {
    dprintfx(kTrace, 0, "(MUSTER) %s: Calling parseUsersJCF.\n", "startThreads");
    rc = parseUsersJCF(message);
    if (rc != 0) {
      dprintfx(kTrace, 0, "(MUSTER) %s: parseUsersJCF failed, rc = %d.\n", "startThreads", rc);
      exit(rc);
      return;
    }
  }
  if (role_flags_ & (ROLE_READ | ROLE_WRITE | ROLE_DELETE)) {
    dprintfx(kTrace, 0, "Calling getFileLists\n");
    int result = getFileLists(message);
    int failure_code = 8;
    if (result == 1) {
      if ((role_flags_ & ROLE_READ) && (role_flags_ & ROLE_WRITE)) {
        result = localFileCopy(message);
        failure_code = 10;
      } else if (role_flags_ & ROLE_READ) {
        result = writeFilesToPipe(message);
        failure_code = 12;
      } else if (role_flags_ & ROLE_WRITE) {
        result = readFilesFromPipe(message);
        failure_code = 14;
      } else {
        result = deleteFiles(message);
        failure_code = 16;
      }
    }
    send_acknowledgement(result, message);
    if (result < 1) rc = failure_code;
  }
  dprintfx(kTrace, 0, "Calling exit\n");
  exit(rc);
}

void QmUserProxy::send_acknowledgement(int value, const string& message) {
  dprintfx(kTrace, 0, "Sending acknowledgement(%d).\n", value);
  int ok = out_->route(value);
  if (ok && value == 0) {
    dprintfx(kTrace, 0, "Sending acknowledgement message (%s).\n", message.chars());
    string text = message;
    ok = out_->route(text);
  } else if (value != 1) {
    dprintfx(D_ALWAYS, 0, "%s", message.chars());
  }
  if (ok) ok = out_->endofrecord(1);
  stream_ok_ &= ok;
  if (!ok) dprintfx(D_ALWAYS, 0, "%s: Unable to send acknowledgement to Schedd.\n", "startThreads");
}

// ---- Becoming the owner -----------------------------------------------------------------------

string QmUserProxy::role_word() {
  char word[4 * kFieldSize + 64];
  int flags = role_flags_;
  word[0] = '\0';
  auto parse_word = [&](const char* option) {
    std::snprintf(word, sizeof word, "-p %s %d %s %d %s%s", submit_directory_, job_number_, schedd_host_, step_count_,
                  executable_name_, option);
  };
  if ((flags & ROLE_PARSE) && (flags & ROLE_READ) && (flags & ROLE_WRITE)) {
    dprintfx(kTrace, 0, "BecomeUser creating -p and -rw flags.\n");
    parse_word(" -rw");
  } else if ((flags & ROLE_READ) && (flags & ROLE_WRITE)) {
    std::snprintf(word, sizeof word, "-rw");
  } else if ((flags & ROLE_PARSE) && (flags & ROLE_WRITE)) {
    dprintfx(kTrace, 0, "BecomeUser creating -p and -w flags.\n");
    parse_word(" -w");
  } else if (flags & ROLE_READ) {
    std::snprintf(word, sizeof word, "-r");
  } else if (flags & ROLE_WRITE) {
    std::snprintf(word, sizeof word, "-w");
  } else if (flags & ROLE_DELETE) {
    std::snprintf(word, sizeof word, "-d");
  } else if (flags & ROLE_PARSE) {
    dprintfx(kTrace, 0, "BecomeUser creating -p flag.\n");
    parse_word("");
  }
  return string(word);
}

void QmUserProxy::becomeUser(string& message) {
  string program = programName() + ": ";
  dprintfx(kTrace, 0, "Reading user credential from stdin.\n");
  Element* element = nullptr;
  int decoded = in_->skiprecord() && Element::route_decode(*in_, element);
  ContextRef<Credential> credential("QmUserProxy::becomeUser");
  credential.reset(decoded && element != nullptr && element->type() == 18 ? dynamic_cast<Credential*>(element) : nullptr);
  if (!credential) {
    if (element != nullptr) release_decoded(element);
    dprintfToBuf(message, D_ALWAYS | D_NOHEADER, kSet, 45, "%s4076-870 Cannot read the user credentials from the Schedd.\n",
                 program.chars());
    return;
  }
  string machine = localHostName();
  string text;
  // Only root may take on another user's identity: a -i run started by anyone else is refused.
  int rc = getuid() == 0 ? credential->setUserEuid() : Credential::CRED_SWITCH_FAILED;
  if (rc != 0) {
    if (getuid() != 0) {
      text = "The -i run must be started by root.";
    } else {
      credential->errorMsg(rc, programName().chars(), text);
    }
    dprintfToBuf(message, D_ALWAYS | D_NOHEADER, kSet, 46, "%s4076-871 Cannot set the uid for the specified user on %s. %s\n",
                 program.chars(), machine.chars(), text.chars());
    return;
  }
  rc = credential->setCredentials();
  if (rc != 0) {
    credential->errorMsg(rc, programName().chars(), text);
    dprintfToBuf(message, D_ALWAYS | D_NOHEADER, kSet, 47, "%s4076-872 Cannot set the user credentials. %s\n",
                 program.chars(), text.chars());
    return;
  }
  credential->mailMsg(programName().chars(), text);
  if (text.length() > 0) dprintfx(D_ALWAYS, 0, "%s\n", text.chars());
  std::string debug = machine_text("USERPROXY_DEBUG");
  std::string debug_entry = "QM_COMMAND_DEBUG=" + debug;
  std::vector<const char*> environment = {"USRENVIRON:"};
  if (!debug.empty()) environment.push_back(debug_entry.c_str());
  environment.push_back(nullptr);
  setpgid(0, getpid());
  rc = credential->setGroups();
  if (rc != 0) {
    credential->errorMsg(rc, programName().chars(), text);
    dprintfToBuf(message, D_ALWAYS | D_NOHEADER, kSet, 48,
                 "%s4076-873 Cannot set the groups for the specified user on %s. %s\n", program.chars(), machine.chars(),
                 text.chars());
    return;
  }
  rc = credential->setProcessCredentials(Credential::kNoWayBack);
  if (rc != 0) {
    credential->errorMsg(rc, programName().chars(), text);
    dprintfToBuf(message, D_ALWAYS | D_NOHEADER, kSet, 49,
                 "%s4076-874 Cannot set the process credentials for the specified user on %s. %s\n", program.chars(),
                 machine.chars(), text.chars());
    return;
  }
  std::string path = machine_text("BIN") + "/qmuserproxy";
  string role = role_word();
  std::vector<char*> arguments;
  arguments.push_back(path.data());
  char final_option[] = "-f";
  arguments.push_back(final_option);
  if (role.length() > 0) arguments.push_back(const_cast<char*>(role.chars()));
  arguments.push_back(nullptr);
  // The streams' buffers hold nothing unsent: every message ended with a flushed record.
  qmsetpenv(credential->user_name.chars(), 9, environment.data(), arguments.data());
  int error = errno;
  dprintfToBuf(message, D_ALWAYS | D_NOHEADER, kSet, 50, "%s4076-875 The exec of %s failed, errno = %ld (%s).\n",
               program.chars(), path.c_str(), static_cast<long>(error), std::strerror(error));
  dprintfx(D_ALWAYS, 0, "%s: %s\n", "becomeUser", message.chars());
}

// ---- The job command file ---------------------------------------------------------------------

int QmUserProxy::receiveUsersJCF(char* path) {
  stream_ok_ = 1;
  dprintfx(kTrace, 0, "%s: Creating/opening temp file %s.\n", "receiveUsersJCF", path != nullptr ? path : "");
  FileDesc* file = path != nullptr ? FileDesc::open(path, O_RDWR | O_CREAT | O_EXCL, 0600) : nullptr;
  int received = 0;
  if (file != nullptr) {
    dprintfx(kTrace, 0, "%s: Writing ready to receive flag %d to Schedd.\n", "receiveUsersJCF", 1);
    if (send_flag(1)) {
      dprintfx(kTrace, 0, "%s: Calling receiveFile.\n", "receiveUsersJCF");
      PipedNetFile piped(file, in_, out_);
      try {
        piped.receiveFile();
        received = 1;
      } catch (QmError* error) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving file %s. errno = %d\n", "receiveUsersJCF", path, error->code());
        if (error->severity() == QmError::INFORMATIONAL) stream_ok_ = 0;
        delete error;
      }
    } else {
      dprintfx(D_ALWAYS, 0, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", "receiveUsersJCF",
               path);
    }
    delete file;
  } else {
    // Not received: the schedd is told so with the ready flag 0 and sends nothing.
    send_flag(0);
  }
  return received;
}

int QmUserProxy::parseUsersJCF(string& message) {
  (void)message;
  stream_ok_ = 1;
  int rc = 0;
  int job_flag = 1;
  // The copy lives in a private directory of the owner's, under a name mkstemp could not have
  // chosen for anybody else.
  char directory_pattern[] = "/tmp/qmjcfXXXXXX";
  if (mkdtemp(directory_pattern) != nullptr) {
    jcf_directory_ = strdup(directory_pattern);
    jcf_path_ = strdup((std::string(directory_pattern) + "/job.cmd").c_str());
  }
  Job* job = nullptr;
  if (!receiveUsersJCF(jcf_path_)) {
    dprintfx(kTrace, 0, "(MUSTER) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.\n");
    job_flag = 2;
    rc = -2;
  } else {
    dprintfx(kTrace, 0,
             "(MUSTER) parseUsersJCF: Calling qmparseM with submit_cwd %s, jobid %d, schedd_host %s, executable_name %s, "
             "remote_submission %d\n",
             submit_directory_, job_number_, schedd_host_, executable_name_, 1);
    QmError* error = nullptr;
    int parsed = qmparseM(jcf_path_, &job, nullptr, nullptr, 210, nullptr, job_number_, schedd_host_,
                          QmNetProcess::theConfig, &error, 0, submit_directory_, executable_name_, 1);
    if (parsed != 0) {
      dprintfx(kTrace, 0, "(MUSTER) parseUsersJCF: Error occurred during the parsing of the job.\n");
      job_flag = 2;
      rc = parsed;
    } else if (qmparseV(job, QmNetProcess::theConfig, &error, 0) != 0) {
      dprintfx(kTrace, 0, "(MUSTER) parseUsersJCF: Error occurred during the parse verificaion of the job.\n");
      job_flag = 2;
      rc = -1;
    } else if (job->stepCount() != step_count_) {
      dprintfx(kTrace, 0,
               "(MUSTER) parseUsersJCF: The step count %d of the new job object does not match the original step count "
               "%d\n",
               job->stepCount(), step_count_);
      job_flag = 3;
      rc = -1;
    }
    if (error != nullptr) {
      error->explain(D_ALWAYS);
      delete error;
    }
  }
  if (jcf_path_ != nullptr) {
    dprintfx(kTrace, 0, "%s: Removing temporary JCF file %s\n", "parseUsersJCF", jcf_path_);
    if (unlink(jcf_path_) != 0 && errno != ENOENT) {
      dprintfx(D_ALWAYS, 0, "%s: Unlink of temporary JCF file %s failed.  Error is %d (%s)\n", "parseUsersJCF", jcf_path_,
               errno, std::strerror(errno));
    }
  }
  dprintfx(kTrace, 0, "%s: Writing ready to send job flag %d to Schedd.\n", "parseUsersJCF", job_flag);
  if (!send_flag(job_flag)) {
    dprintfx(D_ALWAYS, 0, "%s: Unable to send ready to receive flag to Schedd for job object.\n", "parseUsersJCF");
    rc = -3;
  } else if (job_flag == 1) {
    dprintfx(kTrace, 0, "(MUSTER) Routing job object for job %s back to schedd\n", job->id().chars());
    out_->setRouteFlag(kJobRouteHeader);
    Element* const element = job;
    int ok = out_->route(element);
    if (ok) ok = out_->endofrecord(1);
    stream_ok_ &= ok;
    dprintfx(kTrace, 0, "(MUSTER) Done routing job object for job %s back to schedd\n", job->id().chars());
  }
  if (job != nullptr) job->rel_ref("qmparseM");
  removeTmpFile();
  return rc;
}
