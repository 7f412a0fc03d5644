// The messages from starters and user-side processes (63, 76, 88, 92, 116, 117, 129), sent to a
// daemon object configured in this process over its real Unix stream socket. A sender is this
// test process (the step's starter: its pid is the step's starterPid), a forked child of root
// (another pid) or a forked child that became nobody (another uid). The children only connect,
// write prepared bytes and read the replies, so they take no lock of the parent's threads.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "StartdCommands.h"
#include "StartdStepWorld.h"
#include "StarterTable.h"
#include "TestUser.h"
#include "qm/CommandTable.h"
#include "qm/Config.h"
#include "qm/Element.h"
#include "qm/FileDesc.h"
#include "qm/ListenInfo.h"
#include "qm/MachineTable.h"
#include "qm/NetSettings.h"
#include "qm/Stream.h"
#include "qm/SwitchTable.h"
#include "qm/TransActionHeader.h"

namespace {

// One transaction as the record stream sends it: the fragment header of a last fragment, then the
// header fields and the body.
class Message {
 public:
  explicit Message(int code) {
    QmStream out(&bytes_, NetStream::ENCODE);
    TransActionHeader header;
    header.route_flag = compose_route_flag(SENDER_STARTER, SENDER_STARTD, code);
    header.sender = local_host_name();
    header.sender_kind = SENDER_STARTER;
    header.issue_time = time(nullptr);
    header.route(out);
    body_ = std::string(bytes_.dptr, bytes_.dsize);
    std::free(bytes_.dptr);
  }
  Message& text(const char* value) {
    datum d{nullptr, 0};
    QmStream out(&d, NetStream::ENCODE);
    string s(value);
    out.route(s);
    return take(d);
  }
  Message& number(int value) {
    datum d{nullptr, 0};
    QmStream out(&d, NetStream::ENCODE);
    out.route(value);
    return take(d);
  }
  Message& raw(const std::string& value) {
    body_ += value;
    return *this;
  }
  // The record; claimed, when above 0, is the length its fragment header names instead.
  std::string record(unsigned claimed = 0) const {
    uint32_t word = htonl(0x80000000u | (claimed > 0 ? claimed : static_cast<unsigned>(body_.size())));
    return std::string(reinterpret_cast<const char*>(&word), 4) + body_;
  }

 private:
  Message& take(datum& d) {
    body_ += std::string(d.dptr, d.dsize);
    std::free(d.dptr);
    return *this;
  }
  datum bytes_{nullptr, 0};
  std::string body_;
};

int connect_unix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one reply record (fragment header and one int); 0 at the connection's end or after 60 s.
int read_reply(int fd, int& value) {
  unsigned char bytes[8];
  size_t have = 0;
  while (have < sizeof bytes) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return 0;
    ssize_t n = read(fd, bytes + have, sizeof bytes - have);
    if (n <= 0) return 0;
    have += static_cast<size_t>(n);
  }
  uint32_t word;
  std::memcpy(&word, bytes + 4, 4);
  value = static_cast<int>(ntohl(word));
  return 1;
}

// Sends the records on one connection and reads up to `replies` answers; with close_after the
// sending side is shut first (the daemon sees the end of its input).
std::vector<int> exchange(const std::string& path, const std::string& records, int replies, bool close_after = false) {
  std::vector<int> answers;
  int fd = connect_unix(path);
  if (fd < 0) return answers;
  size_t sent = 0;
  while (sent < records.size()) {
    ssize_t n = send(fd, records.data() + sent, records.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (close_after) shutdown(fd, SHUT_WR);
  int value = 0;
  while (static_cast<int>(answers.size()) < replies && read_reply(fd, value)) answers.push_back(value);
  close(fd);
  return answers;
}

// The same from a forked child: another pid, and another uid when user is given. The answers
// come back through a pipe; the child allocates nothing and takes no lock.
std::vector<int> exchange_from_child(const std::string& path, const std::string& records, int replies,
                                     const char* user = nullptr) {
  int out[2];
  if (pipe(out) != 0) return {};
  struct passwd* pw = user != nullptr ? getpwnam(user) : nullptr;
  uid_t uid = pw != nullptr ? pw->pw_uid : 0;
  gid_t gid = pw != nullptr ? pw->pw_gid : 0;
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (user != nullptr && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(2);
    int fd = connect_unix(path);
    if (fd < 0) _exit(3);
    size_t sent = 0;
    while (sent < records.size()) {
      ssize_t n = send(fd, records.data() + sent, records.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    int value = 0;
    for (int i = 0; i < replies && read_reply(fd, value); ++i) {
      if (write(out[1], &value, sizeof value) != sizeof value) _exit(4);
    }
    _exit(0);
  }
  close(out[1]);
  std::vector<int> answers;
  int value = 0;
  while (read(out[0], &value, sizeof value) == sizeof value) answers.push_back(value);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with wait status " << status;
  return answers;
}

// A status buffer the daemon cannot decode into a step.
std::string undecodable_buffer() { return std::string(64, '\x7f'); }

}  // namespace

class StarterMessagesTest : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    // A switch adapter and an adapter of another network.
    admin_ += "[adapter sw1]\nadapter_name = sw1\nnetwork_type = switch\n[adapter en0]\nadapter_name = en0\nnetwork_type = ethernet\n";
    start_daemon();
    register_startd_commands(table_);
    // Other users reach the socket through the scratch directory.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    path_ = dir_.file("comm/startd_stream");
    listener_ = std::make_unique<UnixListenInfo>(path_.c_str(), SOCKET_STREAM);
    ASSERT_EQ(listener_->start(&table_, nullptr, &startd_unix_stream_root_codes()), 0);
    job_ = make_job(7, -1, "small", 1, Status::RUNNING);
    step_ = step_of(*job_);
    step_->starterPid = getpid();  // this process is the step's starter
    step_->ownerUid = 0;
    ASSERT_EQ(daemon_->starterTable.addEntry(step_), 1);
    id_ = step_->id().chars();
  }
  void TearDown() override {
    listener_->stop();
    listener_.reset();
    if (step_ != nullptr) daemon_->starterTable.removeEntry(step_);
    StartdStepWorld::TearDown();
  }

  // A status message: the step id, then the buffer (the rest of the record).
  static Message status_message(const std::string& id, const std::string& buffer) {
    Message m(63);
    m.text(id.c_str()).raw(buffer);
    return m;
  }
  // A user-tasks message for an unknown step: always answered 1, it marks where the replies of
  // the messages before it end.
  static std::string marker() { return Message(117).text("nohost.1.0").record(); }

  CommandTable table_;
  std::unique_ptr<UnixListenInfo> listener_;
  std::string path_;
  ContextRef<Job> job_{"StarterMessagesTest"};
  StartdStep* step_ = nullptr;
  std::string id_;
};

TEST_F(StarterMessagesTest, StatusForAnUnknownStepIsReadInFullAndAnsweredMinusOne) {
  LogCapture log(D_ALWAYS);
  std::string buffer(70000, 'b');
  std::vector<int> answers = exchange(path_, status_message("nohost.9.0", buffer).record() + marker(), 2);
  EXPECT_EQ(answers, (std::vector<int>{-1, 1}));
  EXPECT_EQ(log.count_containing("Cannot locate step with id=nohost.9.0 for status update."), 1);
}

TEST_F(StarterMessagesTest, StatusThatDoesNotDecodeLeavesTheStatusAsItWasWithoutMessages) {
  Status* status = step_->status;
  status->old_state = Status::STARTED;
  status->setMessage(string("earlier"), 2);
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(exchange(path_, status_message(id_, undecodable_buffer()).record(), 1), (std::vector<int>{1}));
  EXPECT_EQ(log.count_containing("Error routing step " + id_), 1);
  EXPECT_EQ(step_->status, status);
  EXPECT_EQ(status->code, Status::RUNNING);
  EXPECT_EQ(status->old_state, Status::STARTED);
  EXPECT_EQ(status->messages.size(), 0);
}

// 63, 88, 116 and 117 change nothing unless they come from root in the step's starter process;
// a refused one is answered as for an unknown step.
TEST_F(StarterMessagesTest, ForgedSendersChangeNothing) {
  std::string status_report = status_message(id_, undecodable_buffer()).record();
  std::string job_request = Message(88).text(id_.c_str()).record();
  std::string tasks_ended = Message(117).text(id_.c_str()).record();
  std::string master_task = Message(116).text(id_.c_str()).number(1234).record();
  step_->status->setMessage(string("kept"), 2);
  const int state_before = step_->state;
  LogCapture log(D_ALWAYS);

  // Root, another process.
  EXPECT_EQ(exchange_from_child(path_, status_report, 1), (std::vector<int>{-1}));
  EXPECT_EQ(exchange_from_child(path_, job_request + marker(), 2), (std::vector<int>{0, 1}));
  EXPECT_EQ(exchange_from_child(path_, master_task + marker(), 1), (std::vector<int>{1}));
  EXPECT_EQ(exchange_from_child(path_, tasks_ended, 1), (std::vector<int>{1}));
  // 117 is answered before the step is looked up, so its refusal may come after the answer.
  EXPECT_TRUE(eventually([&] { return log.count_containing("it is not the starter of step " + id_) == 4; }));
  // Another uid: the socket takes these codes from root alone, so nothing is answered at all.
  EXPECT_TRUE(exchange_from_child(path_, status_report, 1, "nobody").empty());
  EXPECT_TRUE(exchange_from_child(path_, job_request, 1, "nobody").empty());
  EXPECT_TRUE(exchange_from_child(path_, tasks_ended, 1, "nobody").empty());

  EXPECT_EQ(step_->state, state_before);
  EXPECT_EQ(step_->flags & StartdStep::SF_JOB_SENT, 0);
  EXPECT_EQ(step_->status->code, Status::RUNNING);
  EXPECT_EQ(step_->status->messages.size(), 1);

  // The step's starter itself is heard.
  EXPECT_EQ(exchange(path_, tasks_ended + master_task, 2), (std::vector<int>{1, 0}));
  EXPECT_EQ(step_->state, StartdStep::STEP_TERMINATING);
  EXPECT_TRUE(log.wait_for("Master Task Started received from Starter"));  // logged after its answer
}

TEST_F(StarterMessagesTest, JobGoesToTheStartersOwnRequestAndNotForAnEndedStep) {
  // The starter's own request: 1, the job in a record of its own, then the starter's answer.
  int fd = connect_unix(path_);
  ASSERT_GE(fd, 0);
  {
    QmStream stream(new FileDesc(fd));
    std::string request = Message(88).text(id_.c_str()).record();
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    stream.decode();
    int answer = 0;
    ASSERT_TRUE(stream.skiprecord() && stream.route(answer));
    EXPECT_EQ(answer, 1);
    Element* received = nullptr;
    ASSERT_TRUE(stream.skiprecord() && Element::route_decode(stream, received));
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->sub_type(), 30);  // a Job
    ContextRef<Context> held("test");
    held.reset(dynamic_cast<Context*>(received));
    stream.encode();
    int ack = 1;
    ASSERT_TRUE(stream.route(ack) && stream.endofrecord(1));
    EXPECT_TRUE(eventually([&] { return (step_->flags & StartdStep::SF_JOB_SENT) != 0; }));
  }

  // An ended step: 0 and no job (the marker's answer comes next).
  step_->status->code = Status::COMPLETED;
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(exchange(path_, Message(88).text(id_.c_str()).record() + marker(), 2), (std::vector<int>{0, 1}));
  EXPECT_EQ(log.count_containing("SEND_JOB_STEP: Unable to locate job data for step " + id_), 1);
}

TEST_F(StarterMessagesTest, MessagesForUnknownStepsAndWithoutStanzas) {
  LogCapture log(D_ALWAYS);
  // 116 for an unknown step: no answer (the marker's 1 is the first); 117: 1.
  EXPECT_EQ(exchange(path_, Message(116).text("nohost.3.0").number(99).record() + marker(), 1), (std::vector<int>{1}));
  // 92 from the starter of a listed step, for an adapter without a stanza: 0, logged.
  Vector<int> windows(0, 5);
  windows.insert(3);
  windows.insert(5);
  datum list{nullptr, 0};
  {
    QmStream out(&list, NetStream::ENCODE);
    out.route(windows);
  }
  std::string encoded(list.dptr, list.dsize);
  std::free(list.dptr);
  EXPECT_EQ(exchange(path_, Message(92).text("sw0").raw(encoded).record(), 1), (std::vector<int>{0}));
  EXPECT_EQ(log.count_containing("Received Switch Table error ( adapter sw0, windows 3 5 ) from starter."), 1);
  // From a process that is no starter of a listed step: still 0, only the refusal logged.
  EXPECT_EQ(exchange_from_child(path_, Message(92).text("sw0").raw(encoded).record(), 1), (std::vector<int>{0}));
  EXPECT_EQ(log.count_containing("Received Switch Table error"), 1);
  EXPECT_EQ(log.count_containing("SWITCHTABLEFAILURE: Refused message from process"), 1);
}

// 92 naming a switch adapter's stanza hands the window list to the library's adapter of that
// stanza; a report from another process hands nothing.
TEST_F(StarterMessagesTest, AFailureOnASwitchAdapterStanzaReachesItsAdapter) {
  QmConfig* stanza = QmConfig::find_stanza("sw1", 0);
  ASSERT_NE(stanza, nullptr);
  QmSwitchAdapter* adapter = QmSwitchAdapter::of_stanza(stanza);
  ASSERT_NE(adapter, nullptr);
  QmConfig* other = QmConfig::find_stanza("en0", 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(QmSwitchAdapter::of_stanza(other), nullptr) << "an ethernet stanza has no switch adapter";
  other->rel_ref(nullptr);
  auto bad = [&] { return adapter->withWindowIds([](QmWindowIds& ids) { return ids.badWindows(); }); };
  auto windows_of = [](std::vector<int> numbers) {
    Vector<int> windows(0, 5);
    for (int number : numbers) windows.insert(number);
    datum list{nullptr, 0};
    {
      QmStream out(&list, NetStream::ENCODE);
      out.route(windows);
    }
    std::string encoded(list.dptr, list.dsize);
    std::free(list.dptr);
    return encoded;
  };

  EXPECT_EQ(exchange_from_child(path_, Message(92).text("sw1").raw(windows_of({7})).record(), 1), (std::vector<int>{0}));
  EXPECT_TRUE(bad().empty()) << "not from the starter of a step";
  EXPECT_EQ(exchange(path_, Message(92).text("sw1").raw(windows_of({3, 5})).record(), 1), (std::vector<int>{0}));
  EXPECT_TRUE(eventually([&] { return bad() == std::vector<int>({3, 5}); }));
  EXPECT_EQ(exchange(path_, Message(92).text("en0").raw(windows_of({1})).record(), 1), (std::vector<int>{0}));
  adapter->resetBadWindows();
  adapter->rel_ref(nullptr);
  stanza->rel_ref(nullptr);
}

TEST_F(StarterMessagesTest, AnIdleStarterMustNameItsOwnProcess) {
  LogCapture log(D_ALWAYS);
  std::string claim = Message(129).number(getpid() + 100000).record();
  exchange(path_, claim + marker(), 1);
  EXPECT_EQ(log.count_containing("SEND_STARTER_STATE: Refused message from process " + std::to_string(getpid())), 1);
}

// A user-side process of another user may not hand its connection to the step's starter: it is
// answered as for a step that is not here.
TEST_F(StarterMessagesTest, OpenSocketFromAnotherUserIsAnsweredAsForAnUnknownStep) {
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(exchange_from_child(path_, Message(76).text(id_.c_str()).record(), 2, "nobody"), (std::vector<int>{1, -8}));
  EXPECT_EQ(log.count_containing("it is neither root nor the owner of step " + id_), 1);
  EXPECT_EQ(log.count_containing("PASS_OPEN_SOCKET: Job " + id_ + " cannot find starter process."), 1);
}

// The status buffer is bounded: 17 MiB, or a record whose length is forged and never arrives,
// closes that connection without an answer and changes nothing; the socket serves on.
TEST_F(StarterMessagesTest, OversizedAndForgedStatusBuffersCloseTheConnection) {
  LogCapture log(D_ALWAYS);
  std::string big(17 * 1024 * 1024, 'z');
  EXPECT_TRUE(exchange(path_, status_message(id_, big).record(), 1).empty());
  EXPECT_EQ(log.count_containing("is larger than 16777216 bytes; the connection is closed"), 1);

  std::string forged = status_message(id_, std::string(1000, 'f')).record(0x3FFFFFFF);
  EXPECT_TRUE(exchange(path_, forged, 1, true).empty());
  EXPECT_EQ(log.count_containing("Cannot receive step " + id_ + " status buffer from starter."), 1);

  EXPECT_EQ(step_->status->code, Status::RUNNING);
  EXPECT_EQ(exchange(path_, marker(), 1), (std::vector<int>{1}));
}
