// The submission call's parts in this process: the 200 exchange and the schedd list (15) against
// a peer that speaks the library's stream on a loopback port, the private copy of standard input,
// and the call's own refusals (no configuration, a cluster list, a file that does not parse).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MungeFixture.h"
#include "ScratchDir.h"
#include "TestSockets.h"
#include "qm/ApiProcess.h"
#include "qm/CmFile.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/FileDesc.h"
#include "qm/Job.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"
#include "qm/QmError.h"
#include "qm/Stream.h"
#include "qm/Submit.h"
#include "qm/TransActionHeader.h"

namespace {

const char kLabel[] = "SubmitTest";

// Connections on a free loopback port (at most `count`), each served in turn by the function on
// a thread of its own; the peer stops waiting for more when it goes.
class OnePeer {
 public:
  explicit OnePeer(std::function<void(QmStream&)> serve, int count = 1)
      : OnePeer([serve](QmStream& stream, int) { serve(stream); }, count) {}
  OnePeer(std::function<void(QmStream&, int)> serve, int count) : port_(test_sockets::free_ports(1)[0]) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 4) == 0;
    thread_ = std::thread([this, serve, count] {
      for (int served = 0; served < count && !stop_.load();) {
        pollfd wanted{listener_, POLLIN, 0};
        if (poll(&wanted, 1, 100) != 1) continue;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        accepted_.store(served + 1);
        QmStream stream(new FileDesc(fd));
        serve(stream, served++);
      }
    });
  }
  ~OnePeer() {
    stop_.store(true);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  bool ok() const { return ok_; }
  // Connections taken so far.
  int accepted() const { return accepted_.load(); }

 private:
  int port_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Reads the header of the first record: its code, or -1.
int read_header(QmStream& stream) {
  stream.decode();
  TransActionHeader header;
  if (!stream.skiprecord() || !header.route(stream)) return -1;
  return header.code();
}

Job* make_job(const char* name) {
  Job* job = Job::allocate();
  job->get_ref(kLabel);
  job->setName(name);
  Step* step = Step::allocate();
  job->steps()->addStep(step);
  return job;
}

// What the schedd answers after it read the job, and what the call makes of it.
struct ExchangeCase {
  const char* what;
  std::vector<int> answer_ints;  // the answer's ints (empty: the peer closes without an answer)
  const char* answer_host;       // a host string after them, or null
  int result;
  int schedd_rc;
  int number;
};

class SubmitExchangeTest : public ::testing::TestWithParam<ExchangeCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    MungeCredential::set_socket(munge_.socket().c_str());
  }
  MungeFixture munge_;
};

TEST_P(SubmitExchangeTest, AnswerGivesTheResult) {
  const ExchangeCase& c = GetParam();
  int code = 0;
  std::string received_name;
  OnePeer peer([&](QmStream& stream) {
    code = read_header(stream);
    Element* element = nullptr;
    if (Element::route_decode(stream, element) && element != nullptr) {
      if (Job* job = dynamic_cast<Job*>(element)) received_name = job->name().chars();
      release_decoded(element);
    }
    if (c.answer_ints.empty()) return;
    stream.encode();
    for (int value : c.answer_ints) {
      int copy = value;
      stream.route(copy);
    }
    if (c.answer_host != nullptr) {
      string host(c.answer_host);
      stream.route(host);
    }
    stream.endofrecord(1);
  });
  ASSERT_TRUE(peer.ok());
  ContextRef<Job> job(kLabel);
  job.adopt(make_job("exchange_job"));
  SubmitAnswer answer = send_job_to_schedd(job.get(), "localhost", peer.port());
  EXPECT_EQ(answer.result, c.result) << c.what;
  EXPECT_EQ(answer.schedd_rc, c.schedd_rc) << c.what;
  EXPECT_EQ(answer.job_number, c.number) << c.what;
  if (c.result == QM_SUBMIT_OK) {
    EXPECT_STREQ(answer.schedd_host.chars(), c.answer_host);
  }
  EXPECT_EQ(code, 200) << c.what;
  EXPECT_EQ(received_name, "exchange_job") << c.what;
}

std::string case_name(const ::testing::TestParamInfo<ExchangeCase>& info) {
  std::string name;
  for (const char* c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SubmitExchangeTest,
    ::testing::Values(ExchangeCase{"accepted", {0, 42}, "schedd.example", QM_SUBMIT_OK, 0, 42},
                      ExchangeCase{"malformed", {-10}, nullptr, QM_SUBMIT_REFUSED, -10, 0},
                      ExchangeCase{"drained", {-11}, nullptr, QM_SUBMIT_REFUSED, -11, 0},
                      ExchangeCase{"spool", {-12}, nullptr, QM_SUBMIT_REFUSED, -12, 0},
                      ExchangeCase{"no answer", {}, nullptr, QM_SUBMIT_RECEIVE_FAILED, 0, 0},
                      ExchangeCase{"answer cut after rc 0", {0}, nullptr, QM_SUBMIT_RECEIVE_FAILED, 0, 0}),
    case_name);

TEST(SubmitExchange, NoListenerIsNoConnection) {
  MungeFixture munge;
  ASSERT_TRUE(munge.ok()) << munge.error();
  MungeCredential::set_socket(munge.socket().c_str());
  int port = test_sockets::free_ports(1)[0];
  ContextRef<Job> job(kLabel);
  job.adopt(make_job("unsent"));
  EXPECT_EQ(send_job_to_schedd(job.get(), "localhost", port).result, QM_SUBMIT_NO_CONNECT);
}

// --- the local schedd's Unix stream socket ---------------------------------------------------

// A Unix stream listener at path; with as_uid it is made by a child that runs as that uid and
// only listens (the connection waits in its backlog), else by a thread of this process that
// serves one connection with the function.
class UnixPeer {
 public:
  UnixPeer(const std::string& path, std::function<void(QmStream&)> serve) : path_(path) {
    listener_ = listen_at(path);
    if (listener_ < 0) return;
    ready_ = true;
    thread_ = std::thread([this, serve] {
      for (;;) {
        pollfd wanted{listener_, POLLIN, 0};
        if (stop_.load()) return;
        if (poll(&wanted, 1, 100) != 1) continue;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        QmStream stream(new FileDesc(fd));
        serve(stream);
        return;
      }
    });
  }
  UnixPeer(const std::string& path, uid_t as_uid) : path_(path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      char ok = setgid(as_uid) == 0 && setuid(as_uid) == 0 && listen_at(path) >= 0 ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ready_ = child_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~UnixPeer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    } else if (listener_ >= 0) {
      close(listener_);
    }
    unlink(path_.c_str());
  }
  bool ok() const { return ready_; }

 private:
  static int listen_at(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 4) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

  std::string path_;
  int listener_ = -1;  // this process's listener (the thread's)
  pid_t child_ = -1;
  bool ready_ = false;  // the listener is listening
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(LocalScheddSocket, TheJobGoesWithoutACredentialAndTheAnswerCounts) {
  ScratchDir dir;
  std::string path = dir.file("schedd_stream");
  int code = 0;
  std::string credential = "unread";
  std::string received_name;
  UnixPeer peer(path, [&](QmStream& stream) {
    stream.decode();
    TransActionHeader header;
    if (!stream.skiprecord() || !header.route(stream)) return;
    code = header.code();
    credential = header.credential.chars();
    Element* element = nullptr;
    if (Element::route_decode(stream, element) && element != nullptr) {
      if (Job* job = dynamic_cast<Job*>(element)) received_name = job->name().chars();
      release_decoded(element);
    }
    stream.encode();
    int rc = 0, number = 7;
    string host("here.example");
    stream.route(rc);
    stream.route(number);
    stream.route(host);
    stream.endofrecord(1);
  });
  ASSERT_TRUE(peer.ok());
  ContextRef<Job> job(kLabel);
  job.adopt(make_job("local_job"));
  // The listener is this process: the check passes for root, or with this user as the product user.
  struct passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  if (geteuid() != 0) NetSettings::set_product_user(string(me->pw_name));
  SubmitAnswer answer = send_job_to_local_schedd(job.get(), path.c_str(), "localhost");
  EXPECT_EQ(answer.result, QM_SUBMIT_OK);
  EXPECT_EQ(answer.job_number, 7);
  EXPECT_STREQ(answer.schedd_host.chars(), "here.example");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(credential, "");  // the kernel names the submitter there: munged is not asked
  EXPECT_EQ(received_name, "local_job");
  if (geteuid() != 0) NetSettings::set_product_user(string());
}

TEST(LocalScheddSocket, NoDaemonListeningThereIsNoConnection) {
  ScratchDir dir;
  ContextRef<Job> job(kLabel);
  job.adopt(make_job("unsent"));
  // Nothing at the path.
  EXPECT_EQ(send_job_to_local_schedd(job.get(), dir.file("schedd_stream").c_str(), "localhost").result,
            QM_SUBMIT_NO_CONNECT);
  // A listener of another user: the connection is dropped before anything is written.
  if (geteuid() != 0) GTEST_SKIP() << "a listener of another uid needs root";
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string path = dir.file("schedd_stream");
  UnixPeer stranger(path, static_cast<uid_t>(65534));
  ASSERT_TRUE(stranger.ok());
  EXPECT_EQ(send_job_to_local_schedd(job.get(), path.c_str(), "localhost").result, QM_SUBMIT_NO_CONNECT);
}

TEST(ScheddList, FifteenAnswerGivesTheNamesAndAnythingElseNone) {
  MungeFixture munge;
  ASSERT_TRUE(munge.ok()) << munge.error();
  MungeCredential::set_socket(munge.socket().c_str());
  for (bool as_array : {true, false}) {
    int code = 0;
    OnePeer peer([&](QmStream& stream) {
      code = read_header(stream);
      stream.encode();
      Vector<string> names(0, 5);
      names.insert(string("s1.example"));
      names.insert(string("s2.example"));
      Element* element = as_array ? Element::allocate_array(55, names) : Element::allocate_int(7);
      stream.route(element);
      element->deallocate();
      stream.endofrecord(1);
    });
    ASSERT_TRUE(peer.ok());
    Vector<string> names(0, 5);
    names.insert(string("left over"));
    int answered = request_schedd_list("localhost", peer.port(), names);
    EXPECT_EQ(code, 15);
    if (as_array) {
      ASSERT_EQ(answered, 1);
      ASSERT_EQ(names.size(), 2);
      EXPECT_STREQ(names[0].chars(), "s1.example");
      EXPECT_STREQ(names[1].chars(), "s2.example");
    } else {
      EXPECT_EQ(answered, 0);
      EXPECT_EQ(names.size(), 0);
    }
  }
  Vector<string> none(0, 5);
  EXPECT_EQ(request_schedd_list("localhost", test_sockets::free_ports(1)[0], none), 0);
}

// --- write_stdin / rm_temp_file ---------------------------------------------------------------

// Standard input replaced by a descriptor for the scope.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) {
    if (fd >= 0) {
      dup2(fd, STDIN_FILENO);
      close(fd);
    } else {
      close(STDIN_FILENO);
    }
  }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

int entries_in(const std::string& directory) {
  int count = 0;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++count;
    }
    closedir(dir);
  }
  return count;
}

TEST(WriteStdin, CopiesStandardInputIntoAPrivateFileThatRmTempFileRemoves) {
  ScratchDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  std::string text = "# @ executable = /bin/true\n# @ queue\n";
  text += std::string(200000, 'x');  // more than one read
  std::string source = tmp.write("source", text);
  char* path = nullptr;
  {
    StdinFrom input(open(source.c_str(), O_RDONLY));
    path = write_stdin();
  }
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path).rfind(tmp.path() + "/", 0), 0u) << path;
  EXPECT_EQ(ScratchDir::read(path), text);
  struct stat file_mode {}, directory_mode{};
  ASSERT_EQ(stat(path, &file_mode), 0);
  std::string directory = std::string(path).substr(0, std::string(path).rfind('/'));
  ASSERT_EQ(stat(directory.c_str(), &directory_mode), 0);
  EXPECT_EQ(file_mode.st_mode & 0777, 0600u);
  EXPECT_EQ(directory_mode.st_mode & 0777, 0700u);
  EXPECT_NE(directory, tmp.path());

  EXPECT_EQ(rm_temp_file(path), 0);
  EXPECT_NE(access(path, F_OK), 0);
  EXPECT_NE(access(directory.c_str(), F_OK), 0);
  EXPECT_EQ(entries_in(tmp.path()), 1);  // the source alone
  std::free(path);
  unsetenv("TMPDIR");
}

TEST(WriteStdin, UnreadableStandardInputGivesNullAndLeavesNothing) {
  ScratchDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  char* path = nullptr;
  for (int fd : {-1, open("/dev/null", O_WRONLY)}) {  // closed, and open for writing only
    StdinFrom unreadable(fd);
    path = write_stdin();
    EXPECT_EQ(path, nullptr) << fd;
    EXPECT_EQ(entries_in(tmp.path()), 0) << fd;
  }
  // A directory nobody may write in: nothing can be made there.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0500), 0);
  if (access(tmp.path().c_str(), W_OK) != 0) {
    StdinFrom input(open("/dev/null", O_RDONLY));
    EXPECT_EQ(write_stdin(), nullptr);
  }
  chmod(tmp.path().c_str(), 0700);
  unsetenv("TMPDIR");
}

// --- the call's own refusals --------------------------------------------------------------------

// The messages of an error object as one text.
std::string messages_of(QmError* error) {
  string text;
  if (error != nullptr) error->explain(text);
  return text.chars();
}

TEST(QmSubmitXtnd, WithoutConfigurationAnswersMinusTwo) {
  ScratchDir dir;
  setenv("QMILL_CONFIG", dir.file("missing_config").c_str(), 1);
  std::string file = dir.write("one.cmd", "# @ executable = /bin/true\n# @ queue\n");
  JobManagement* management = nullptr;
  Job* job = nullptr;
  QmError* error = nullptr;
  EXPECT_EQ(qm_submit_xtnd(file.c_str(), &management, &job, nullptr, nullptr, 10, nullptr, &error, 1),
            QM_SUBMIT_NO_CONFIG);
  EXPECT_EQ(management, nullptr);
  EXPECT_EQ(job, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->severity(), QmError::ERROR);
  EXPECT_NE(messages_of(error).find("4071-391"), std::string::npos) << messages_of(error);
  delete error;
}

// What one call handed out; the error object and the context go with it.
struct Submitted {
  int rc = 0;
  QmError* error = nullptr;
  JobManagement* management = nullptr;
  Job* job = nullptr;
  Submitted() = default;
  Submitted(const Submitted&) = delete;
  Submitted& operator=(const Submitted&) = delete;
  ~Submitted() {
    delete error;
    delete management;
  }
  std::string text() const { return messages_of(error); }
};

// A configuration of this process: its own log directory, munged and the keywords given.
class ConfiguredSubmit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    ASSERT_EQ(mkdir(dir_.file("log").c_str(), 0755), 0);
    unsetenv("QM_CLUSTER_LIST");
  }
  void TearDown() override { unsetenv("QM_CLUSTER_LIST"); }

  void configure(const std::string& keywords) {
    std::string text = "ADMIN_FILE = " + dir_.write("Qmill_admin", "") + "\nMUNGE_SOCKET = " + munge_.socket() +
                       "\nLOG = " + dir_.file("log") + "\nIO_TIMEOUT = 10\n" + keywords;
    setenv("QMILL_CONFIG", dir_.write("Qmill_config", text).c_str(), 1);
  }
  // No schedd on this machine: the master on the port (of the central manager named) hands the
  // schedds out, which listen on the schedd port.
  void configure_without_local_schedd(const char* central_manager, int master_port, int schedd_port) {
    configure(std::string("SCHEDD_RUNS_HERE = false\nCENTRAL_MANAGER_LIST = ") + central_manager +
              "\nMASTER_STREAM_PORT = " + std::to_string(master_port) +
              "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port) + "\n");
  }

  // Submits a file of that name and text.
  void submit(const std::string& name, const std::string& text, Submitted& out) {
    std::string file = dir_.write(name, text);
    out.rc = qm_submit_xtnd(file.c_str(), &out.management, &out.job, nullptr, nullptr, 10, nullptr, &out.error, 1);
  }

  static constexpr const char* kOne = "# @ executable = /bin/true\n# @ queue\n";
  MungeFixture munge_;
  ScratchDir dir_;
};

TEST_F(ConfiguredSubmit, AClusterListIsRefusedNamingItsValue) {
  configure("");
  setenv("QM_CLUSTER_LIST", "c1 c2 ", 1);
  Submitted out;
  submit("one.cmd", kOne, out);
  EXPECT_EQ(out.rc, QM_SUBMIT_INVALID);
  EXPECT_EQ(out.management, nullptr);
  EXPECT_NE(out.text().find("4071-390"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("\"c1 c2 \""), std::string::npos) << out.text();
}

TEST_F(ConfiguredSubmit, NoFileIsRefused) {
  configure("");
  QmError* error = nullptr;
  EXPECT_EQ(qm_submit_xtnd(nullptr, nullptr, nullptr, nullptr, nullptr, 10, nullptr, &error, 1), QM_SUBMIT_INVALID);
  EXPECT_NE(messages_of(error).find("4071-397"), std::string::npos) << messages_of(error);
  delete error;
}

// Answers a 200 the peer read with the ints and, when given, the host.
void answer_submit(QmStream& stream, const std::vector<int>& ints, const char* host, std::string* job_name = nullptr) {
  if (read_header(stream) != 200) return;
  Element* element = nullptr;
  if (!Element::route_decode(stream, element) || element == nullptr) return;
  if (Job* job = dynamic_cast<Job*>(element); job != nullptr && job_name != nullptr) *job_name = job->name().chars();
  release_decoded(element);
  if (ints.empty()) return;
  stream.encode();
  for (int value : ints) {
    int copy = value;
    stream.route(copy);
  }
  if (host != nullptr) {
    string text(host);
    stream.route(text);
  }
  stream.endofrecord(1);
}

// The master's answer to 15: the names as one string array.
void answer_schedd_list(QmStream& stream, const std::vector<std::string>& names, int* code) {
  *code = read_header(stream);
  Vector<string> list(0, 5);
  for (const std::string& name : names) list.insert(string(name.c_str()));
  Element* element = Element::allocate_array(55, list);
  stream.encode();
  stream.route(element);
  element->deallocate();
  stream.endofrecord(1);
}

TEST_F(ConfiguredSubmit, WithoutALocalScheddTheRecordedCentralManagersMasterNamesTheSchedds) {
  std::string job_name;
  OnePeer schedds(
      [&](QmStream& stream, int index) {
        if (index == 0) answer_submit(stream, {SCHEDD_SUBMIT_DRAINED}, nullptr);
        else answer_submit(stream, {0, 5}, "s.example", &job_name);
      },
      2);
  int code = 0;
  OnePeer master([&](QmStream& stream) { answer_schedd_list(stream, {"localhost", "127.0.0.1"}, &code); });
  ASSERT_TRUE(schedds.ok() && master.ok());
  // The central-manager file names the master to ask; the list names another machine.
  configure_without_local_schedd("otherhost.invalid", master.port(), schedds.port());
  ASSERT_EQ(write_cm_rec(dir_.file("log").c_str(), "localhost"), 0);
  Submitted out;
  submit("one.cmd", kOne, out);
  EXPECT_EQ(out.rc, QM_SUBMIT_OK) << out.text();
  EXPECT_EQ(code, 15);
  EXPECT_EQ(schedds.accepted(), 2);
  ASSERT_NE(out.management, nullptr);
  ASSERT_EQ(out.job, out.management->job());
  EXPECT_EQ(out.job->number(), 5);
  EXPECT_STREQ(out.job->scheddHost().chars(), "s.example");
  EXPECT_STREQ(out.management->scheddHost().chars(), "s.example");
  EXPECT_EQ(job_name, "one.cmd");
  // The drained first schedd is named in its own message.
  EXPECT_NE(out.text().find("4071-395 The schedd on \"localhost\" refused the job (-11: the schedd is drained)"),
            std::string::npos)
      << out.text();
}

// Each case: what the master names and what the schedds do, and the call's result.
TEST_F(ConfiguredSubmit, FailuresThatStopTheCall) {
  const struct {
    const char* what;
    std::vector<std::string> schedds;
    const char* file_text;
    int result;
    int connections;
    const char* message;
  } cases[] = {
      // No answer: the job may be stored already, so no other schedd gets it.
      {"no answer", {"localhost", "127.0.0.1"}, kOne, QM_SUBMIT_RECEIVE_FAILED, 1,
       "4071-394 No answer came from the schedd on \"localhost\""},
      {"no schedd named", {}, kOne, QM_SUBMIT_NO_CONNECT, 0, "4071-396 No schedd is available: the master on \"localhost\""},
      {"file does not parse", {"localhost"}, "# @ no_such_keyword = 1\n# @ queue\n", QM_SUBMIT_INVALID, 0,
       "no_such_keyword"},
  };
  for (const auto& c : cases) {
    OnePeer schedds([&](QmStream& stream, int) { answer_submit(stream, {}, nullptr); }, 2);
    OnePeer master([&](QmStream& stream) {
      int code = 0;
      answer_schedd_list(stream, c.schedds, &code);
    });
    ASSERT_TRUE(schedds.ok() && master.ok());
    configure_without_local_schedd("localhost", master.port(), schedds.port());
    Submitted out;
    submit("case.cmd", c.file_text, out);
    EXPECT_EQ(out.rc, c.result) << c.what;
    EXPECT_EQ(schedds.accepted(), c.connections) << c.what;
    EXPECT_NE(out.text().find(c.message), std::string::npos) << c.what << ": " << out.text();
  }
}

}  // namespace
