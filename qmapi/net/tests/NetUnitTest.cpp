// The transaction layer in one process: route flags, headers, the command table and driver, the
// machine table, queue construction, the local queue and the credential calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MungeFixture.h"
#include "Waiting.h"
#include "qm/CommandTable.h"
#include "qm/FileDesc.h"
#include "qm/ListenInfo.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"
#include "qm/PeerCheck.h"
#include "qm/Printer.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TransAction.h"
#include "qm/TransActionCounter.h"
#include "qm/TransActionHeader.h"

namespace {

// Collects every printed line while it is the default printer.
class CapturedLog : public PrinterObj {
 public:
  // Queue threads print while a test reads, so the text is touched only under the mutex. The full
  // length is returned, so a line counts as written whole.
  int put(const char* text, size_t length) override {
    std::lock_guard<std::mutex> guard(mutex_);
    text_.append(text, length);
    return static_cast<int>(length);
  }
  // Returns a copy made under the lock, so a test can search it while other threads go on
  // printing. A later line needs a new call.
  std::string text() {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

int count_lines(const std::string& text) {
  int n = 0;
  // Each comparison adds 0 or 1, so text after the last newline does not count as a line.
  for (char c : text) n += c == '\n';
  return n;
}

// Captures what is printed during its own scope. The end of the scope sets the default printer to
// null instead of putting back an earlier one, so two captures must not be nested.
class LogCapture {
 public:
  explicit LogCapture(DebugMask flags) : log_(new CapturedLog), printer_(log_, flags) {
    // printer_ is a member and not a heap object. This reference is never given back, which keeps
    // the count above zero whatever references others take and return.
    printer_.get_ref();
    Printer::setDefPrinter(&printer_);
  }
  // The body of a destructor runs before the members go, so the default printer is unset while
  // printer_ still exists.
  ~LogCapture() { Printer::setDefPrinter(nullptr); }
  std::string text() { return log_->text(); }

 private:
  CapturedLog* log_;  // owned by the printer
  Printer printer_;
};

// An outbound transaction without work of its own, for tests that look only at its route fields.
class PlainOutbound : public OutboundTransAction {
 public:
  PlainOutbound(int code, SocketType type) : OutboundTransAction(code, type) {}
  void do_command() override {}
};

// The flag holds the version in the top 4 bits, the type in the next 4 and the code in the low 24.
// In the third case 0x13 keeps 3, 0x25 keeps 5 and 0x1000003 keeps 3, which gives 0x35000003.
TEST(RouteFlag, ComposesAndMasksItsFields) {
  struct Case {
    int version, type, code;
    unsigned int flag;
  } cases[] = {
      {3, 2, 3, 0x32000003u},                // the central manager to a schedd, code 3
      {4, 3, 20, 0x43000014u},               // a start daemon's report to the central manager
      {0x13, 0x25, 0x1000003, 0x35000003u},  // over-wide fields keep only their own bits
      {9, 0, 67, 0x90000043u},
      {0, 0, 0, 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(compose_route_flag(c.version, c.type, c.code), c.flag);
    // The setters of a transaction must lead to the same flag as the free function, so every case
    // is checked by both ways.
    PlainOutbound t(c.code, SOCKET_STREAM);
    t.setRouteVersion(c.version);
    t.setRouteType(c.type);
    EXPECT_EQ(t.routeFlag(), c.flag);
  }
}

// With no version set, the top digit is the kind of this process: 4 for a start daemon, and 0xA
// once the settings are back at their defaults. Code 20 is 0x14 in the low bits, and the type
// stays 0. The kind is set before the transaction is built.
TEST(RouteFlag, DefaultsToThisProcessesKindAndReaderZero) {
  NetSettings::set_process_kind(SENDER_STARTD);
  PlainOutbound t(20, SOCKET_STREAM);
  EXPECT_EQ(t.routeFlag(), 0x40000014u);
  EXPECT_EQ(t.getCode(), 20);
  NetSettings::reset_to_defaults();
  EXPECT_EQ(PlainOutbound(5, SOCKET_DGRAM).routeFlag(), 0xA0000005u);
}

TEST(ListenInfoIdentity, NamesPortOrPath) {
  InetListenInfo inet(9614, "Qmill_negotiator");
  EXPECT_STREQ(inet.identity().chars(), "port 9614");
  UnixListenInfo unix_socket("/tmp/some/socket");
  EXPECT_STREQ(unix_socket.identity().chars(), "path /tmp/some/socket");
  // Built without a port or a path, a listener is idle and has no descriptor.
  InetListenInfo idle;
  UnixListenInfo idle_unix;
  EXPECT_EQ(idle.state(), ListenInfo::IDLE);
  EXPECT_EQ(idle.fd(), -1);
  EXPECT_EQ(idle_unix.state(), ListenInfo::IDLE);
}

// The least an inbound transaction needs, so that admin_match can be called on it without a
// driver.
class Recorded : public InboundTransAction {
 public:
  Recorded(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {}
};

TEST(AdminMatch, OnlyTheConnectionsAuthenticatedUser) {
  datum buffer = {nullptr, 0};
  // No connection is needed here: the stream decodes from an empty buffer and serves only to carry
  // the identity.
  QmStream stream(&buffer, NetStream::DECODE);
  PeerIdentity alice;
  alice.known = 1;
  alice.user = "alice";
  // The identity belongs to the stream. The transaction gets a null machine, so the stream is its
  // one source for who the peer is.
  stream.setIdentity(alice);
  Recorded t(stream, nullptr);
  Vector<string> empty(0, 5);
  Vector<string> others(0, 5);
  others.insert(string("bob"));
  Vector<string> with_alice(0, 5);
  with_alice.insert(string("bob"));
  with_alice.insert(string("alice"));
  struct Case {
    const char* name;
    Vector<string>* list;
    int expected;
  } cases[] = {{"null list", nullptr, 0}, {"empty list", &empty, 0}, {"without", &others, 0}, {"with", &with_alice, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.admin_match(c.list), c.expected);
  }
  // A connection whose peer was never identified matches nobody, not even an empty name.
  QmStream anonymous(&buffer, NetStream::DECODE);
  Recorded unknown(anonymous, nullptr);
  Vector<string> blank(0, 5);
  // The list holds one empty name, so comparing names alone could let a peer without a user name
  // match it.
  blank.insert(string(""));
  EXPECT_EQ(unknown.admin_match(&blank), 0);
}

// Gives the same values at each call, the issue time included. The tests below rely on this when
// they compare the bytes of two separately made headers. The route flag comes to 0x130000C8, as
// 200 is 0xC8.
TransActionHeader sample_header() {
  TransActionHeader h;
  h.route_flag = compose_route_flag(1, 3, 200);
  h.sender = "node1.example";
  h.sender_kind = SENDER_COMMAND;
  h.issue_time = 1700000000123LL;
  h.credential = "MUNGE:abc";
  return h;
}

TEST(TransActionHeader, RoundTripsOverAStream) {
  datum buffer = {nullptr, 0};
  TransActionHeader sent = sample_header();
  {
    // The inner block ends the life of the encoding stream before the test looks at the buffer.
    QmStream out(&buffer, NetStream::ENCODE);
    ASSERT_EQ(sent.route(out), 1);
  }
  // magic, version, flag, sender (4 + 16), kind, hyper, credential (4 + 12)
  EXPECT_EQ(buffer.dsize, 4 + 4 + 4 + 20 + 4 + 8 + 16);
  // Integers travel with the highest byte first, so the first byte on the wire is the top byte of
  // the magic number.
  EXPECT_EQ(static_cast<unsigned char>(buffer.dptr[0]), 0x51);
  TransActionHeader got;
  // Cleared so that the check against kMagic below proves that decoding filled the field, and not
  // the constructor.
  got.magic = 0;
  {
    QmStream in(&buffer, NetStream::DECODE);
    ASSERT_EQ(got.route(in), 1);
  }
  // The encoding stream allocated the bytes and left them to the caller. They can go only after
  // the decoding stream is finished with them.
  std::free(buffer.dptr);
  EXPECT_EQ(got.magic, TransActionHeader::kMagic);
  EXPECT_EQ(got.version, QM_PROTOCOL_VERSION);
  EXPECT_EQ(got.route_flag, sent.route_flag);
  EXPECT_EQ(got.code(), 200);
  EXPECT_STREQ(got.sender.chars(), "node1.example");
  EXPECT_EQ(got.sender_kind, SENDER_COMMAND);
  EXPECT_EQ(got.issue_time, sent.issue_time);
  EXPECT_STREQ(got.credential.chars(), "MUNGE:abc");
}

TEST(TransActionHeader, TruncatedHeaderFailsToDecode) {
  datum buffer = {nullptr, 0};
  {
    QmStream out(&buffer, NetStream::ENCODE);
    TransActionHeader h = sample_header();
    ASSERT_EQ(h.route(out), 1);
  }
  // The first 12 bytes are magic, version and flag, and the next 4 the length of the sender. That
  // leaves 4 of the 16 bytes the padded name takes, so decoding fails in the middle of a string.
  buffer.dsize = 20;
  TransActionHeader got;
  QmStream in(&buffer, NetStream::DECODE);
  EXPECT_EQ(got.route(in), 0);
  std::free(buffer.dptr);
}

// The credential is made from these bytes, as the MungeCredential test does, so it cannot be among
// them. Any other field left out could be altered on the way without the credential showing it.
TEST(TransActionHeader, SignedFieldsCoverEverythingButTheCredential) {
  const MungeCredential::Bytes base = sample_header().signed_fields();
  // This comes to 44 bytes: the 60 of the whole header less the 16 of the credential.
  ASSERT_EQ(base.size(), 4u + 4 + 4 + 20 + 4 + 8);
  struct Change {
    const char* name;
    void (*apply)(TransActionHeader&);
  } changes[] = {
      {"magic", [](TransActionHeader& h) { h.magic = 1; }},
      {"version", [](TransActionHeader& h) { h.version = 99; }},
      {"route flag", [](TransActionHeader& h) { h.route_flag ^= 1; }},
      {"sender", [](TransActionHeader& h) { h.sender = "node2.example"; }},
      {"kind", [](TransActionHeader& h) { h.sender_kind = SENDER_SCHEDD; }},
      {"time", [](TransActionHeader& h) { h.issue_time += 1; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // Each change starts from a fresh header, so exactly one field differs from the base. The
    // changed sender has the same 13 characters in length, so its difference lies in the content
    // and not in the size.
    TransActionHeader h = sample_header();
    c.apply(h);
    EXPECT_NE(h.signed_fields(), base);
  }
  TransActionHeader other_credential = sample_header();
  other_credential.credential = "something else";
  EXPECT_EQ(other_credential.signed_fields(), base);
}

// The loops give each type its own number of counts, type + 1, so a mix-up of two types shows.
// Indexes outside the range are ignored when counting and read as 0.
TEST(TransActionCounter, CountsEachTypeAndSums) {
  TransActionCounter a;
  TransActionCounter b;
  for (int type = 0; type < TransActionCounter::kCounts; ++type) {
    for (int n = 0; n <= type; ++n) a.incrData(type);
  }
  // One count is in b before a is added to it, which shows that accumData adds to what is there
  // and does not replace it.
  b.incrData(TransActionCounter::OUT_TRANSACTIONS);
  a.incrData(6);
  a.incrData(-1);
  b.accumData(a);
  for (int type = 0; type < TransActionCounter::kCounts; ++type) {
    EXPECT_EQ(a.getData(type), type + 1);
    EXPECT_EQ(b.getData(type), type + 1 + (type == TransActionCounter::OUT_TRANSACTIONS));
  }
  EXPECT_EQ(a.getData(6), 0);
}

// Two different runners, so the pointer found in the table tells which registration is in force.
int run_nothing(QmStream&, Machine*, void*) { return 1; }
int run_other(QmStream&, Machine*, void*) { return 0; }

TEST(CommandTable, LaterRegistrationReplacesAndBadCodesAreRefused) {
  CommandTable table;
  CommandTableEntry entry;
  EXPECT_EQ(table.lookup(21, entry), 0);
  EXPECT_EQ(table.register_command(21, "CleanMachCmd", run_other), 1);
  EXPECT_EQ(table.register_command(21, "CleanMachCmd", run_nothing), 1);
  ASSERT_EQ(table.lookup(21, entry), 1);
  EXPECT_STREQ(entry.name.chars(), "CleanMachCmd");
  EXPECT_EQ(entry.run, &run_nothing);
  EXPECT_EQ(table.register_command(155, "FairShareOrder", run_nothing), 1);
  EXPECT_EQ(table.lookup(155, entry), 1);
  // The highest code registered here is 155, so the table needs at least 156 places, 0 to 155.
  EXPECT_GE(CommandTable::kCapacity, 156);
  // One below the range, the first one past its end, and the largest code that fits the 24 bits of
  // a route flag. A header can carry that last one, so lookup has to refuse it without reading
  // outside the table.
  for (int bad : {-1, CommandTable::kCapacity, 0x00FFFFFF}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(table.register_command(bad, "bad", run_nothing), 0);
    EXPECT_EQ(table.lookup(bad, entry), 0);
  }
  // A null runner is refused at registration and leaves no entry behind, so whoever finds an entry
  // can call its runner.
  EXPECT_EQ(table.register_command(30, "null", nullptr), 0);
  EXPECT_EQ(table.lookup(30, entry), 0);
}

// Codes from several add calls build up in one set. A code below 0 or from kCapacity on is refused
// with 0, and contains answers 0 for codes out of range as well.
TEST(DaemonOnlyCodes, AddsAndNeverForgets) {
  DaemonOnlyCodes codes;
  int base[] = {36, 111, 112};
  codes.add(base, 3);
  EXPECT_EQ(codes.add(7), 1);
  EXPECT_EQ(codes.add(-3), 0);
  EXPECT_EQ(codes.add(DaemonOnlyCodes::kCapacity), 0);
  for (int code : {7, 36, 111, 112}) EXPECT_EQ(codes.contains(code), 1) << code;
  for (int code : {0, 8, 110, -1, 100000}) EXPECT_EQ(codes.contains(code), 0) << code;
}

// What a driver test class did, observed from outside.
struct DriverTrace {
  int constructed = 0;
  int executed = 0;
  int validate_failures = 0;
  int destroyed = 0;
  int status_after = 1;
  int filter = 0;
  int close_connection = 0;
  int keep_reference = 0;              // do_command takes a second reference ...
  InboundTransAction* kept = nullptr;  // ... and leaves the transaction here
};
// CommandDriver builds the probe itself, so the test cannot hand it anything. The probe reports
// through this pointer instead, which the fixture sets before each test and clears after it. What
// is noted here also outlives the probe.
DriverTrace* trace = nullptr;

class DriverProbe : public InboundTransAction {
 public:
  DriverProbe(QmStream& s, Machine* peer) : InboundTransAction(s, peer) { trace->constructed++; }
  ~DriverProbe() override { trace->destroyed++; }
  int commandFilter() override { return trace->filter; }
  // Counts the call and then lets the base class do its work, so the real handling of a failed
  // validation still takes place.
  int validateFailure() override {
    trace->validate_failures++;
    return InboundTransAction::validateFailure();
  }
  void do_command() override {
    trace->executed++;
    // The status decides whether the driver takes the run as a success. It is set apart from the
    // closing below, so a test can have a success on a closed connection.
    status = trace->status_after;
    // Deleting the detached descriptor closes the socket but leaves the stream object in place,
    // now with a negative descriptor. The driver and the fixture can still use the stream.
    if (trace->close_connection) delete stream->detachFileDesc();
    if (!trace->keep_reference) return;
    // Whoever sets keep_reference has to give this reference back through kept, or the probe is
    // never freed.
    get_ref("kept");
    trace->kept = this;
  }
};

// Gives each test a stream on one end of a socket pair and a machine that takes the counts. The
// stream owns the first descriptor; the second belongs to the fixture, which closes it by hand.
class CommandDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace = &trace_;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    stream_ = new QmStream(new FileDesc(fds_[0]));
    // The name resolves to nothing and is used by this fixture alone. The reference handed out
    // here is given back in TearDown.
    machine_ = Machine::get_machine("driver-test-peer.invalid");
    ASSERT_NE(machine_, nullptr);
  }
  void TearDown() override {
    delete stream_;
    close(fds_[1]);
    machine_->rel_ref("test");
    trace = nullptr;
  }
  int count(int type) { return machine_->getTransActionCounter()->getData(type); }

  DriverTrace trace_;
  int fds_[2];
  QmStream* stream_;
  Machine* machine_;
};

TEST_F(CommandDriverTest, ValidationMarkRunsNothingAndCountsNothing) {
  // The mark stands in the place of the machine pointer and is no machine, so it has to be
  // recognised by peer_failed_validation before anything uses it. A null machine is a different
  // case and does not count as a failed validation.
  int rc = CommandDriver<DriverProbe>::run(*stream_, validation_failure_mark(), nullptr);
  EXPECT_EQ(rc, 1);  // the connection is still open; the listener closes it
  EXPECT_EQ(trace_.validate_failures, 1);
  EXPECT_EQ(trace_.executed, 0);
  EXPECT_EQ(trace_.destroyed, 1);
  EXPECT_EQ(count(TransActionCounter::IN_TRANSACTIONS), 0);
  EXPECT_TRUE(peer_failed_validation(validation_failure_mark()));
  EXPECT_FALSE(peer_failed_validation(machine_));
  EXPECT_FALSE(peer_failed_validation(nullptr));
}

// The result says whether the connection can serve another transaction, and the counters say how
// this one went. A success that closed the connection therefore returns 0 without counting as
// failed, and a filtered transaction counts as received and returns 1 although it never ran.
TEST_F(CommandDriverTest, OutcomesAndCounts) {
  struct Case {
    const char* name;
    int status_after, close_connection, filter;
    int result, executed, in, failed;
  } cases[] = {
      {"succeeds on an open connection", 1, 0, 0, 1, 1, 1, 0},
      {"fails", 0, 0, 0, 0, 1, 1, 1},
      {"succeeds but closed the connection", 1, 1, 0, 0, 1, 1, 0},
      {"filtered", 1, 0, 1, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third case closes the connection, so the fourth needs a new pair. Only the far end is
    // closed here, because the near one went with its descriptor.
    if (stream_->get_fd() < 0) {
      delete stream_;
      close(fds_[1]);
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
      stream_ = new QmStream(new FileDesc(fds_[0]));
    }
    // Assigned in place, so the global pointer goes on pointing at this object while all its
    // counts start from 0.
    trace_ = DriverTrace();
    trace_.status_after = c.status_after;
    trace_.close_connection = c.close_connection;
    trace_.filter = c.filter;
    // The counters belong to the machine and build up from case to case, so each case is judged by
    // the difference.
    int in_before = count(TransActionCounter::IN_TRANSACTIONS);
    int failed_before = count(TransActionCounter::FAILED_IN_TRANSACTIONS);
    int dummy = 0;
    EXPECT_EQ(CommandDriver<DriverProbe>::run(*stream_, machine_, &dummy), c.result);
    EXPECT_EQ(trace_.executed, c.executed);
    EXPECT_EQ(trace_.destroyed, 1);
    EXPECT_EQ(count(TransActionCounter::IN_TRANSACTIONS) - in_before, c.in);
    EXPECT_EQ(count(TransActionCounter::FAILED_IN_TRANSACTIONS) - failed_before, c.failed);
    // Whatever way a transaction ends, the driver must not keep the control lock, or the next
    // thread to ask for it would wait for ever.
    EXPECT_EQ(Thread::holdsControl(), 0);
  }
}

// The probe adds a second reference in do_command, so the driver's own release takes the count
// from 2 to 1 and nothing is destroyed. The release below takes it to 0, and that destroys the
// probe.
TEST_F(CommandDriverTest, ASecondHolderKeepsTheTransactionAlive) {
  trace_.keep_reference = 1;
  EXPECT_EQ(CommandDriver<DriverProbe>::run(*stream_, machine_, nullptr), 1);
  ASSERT_NE(trace_.kept, nullptr);
  EXPECT_EQ(trace_.destroyed, 0);
  EXPECT_EQ(trace_.kept->display_ref(), 1);
  trace_.kept->rel_ref("kept");
  EXPECT_EQ(trace_.destroyed, 1);
}

TEST_F(CommandDriverTest, TracesNameTheClassAndFilterUsesTheCatalogueLine) {
  LogCapture log(D_ALWAYS | D_LOCKING | D_DAEMON);
  // The filtered path still takes and gives back the driver's reference, so both count lines have
  // to appear around the filter message.
  trace_.filter = 1;
  CommandDriver<DriverProbe>::run(*stream_, machine_, nullptr);
  std::string text = log.text();
  // The traces name the function by its whole signature, template argument included. Renaming
  // DriverProbe or taking it out of the unnamed namespace changes this text.
  const char* name =
      "static int CommandDriver<T>::run(QmStream&, Machine*, void*) [with T = (anonymous namespace)::DriverProbe]";
  EXPECT_NE(text.find(std::string(name) + ": Transaction reference count incremented to 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string(name) + ": Transaction reference count decremented to 0\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string(dprintf_command()) + ": Filter prevented transaction from executing.\n"),
            std::string::npos)
      << text;
}

// Each overridden part adds its word to a string of the caller, which must outlive the probe. The
// order of the words is the order of the calls.
class PartsProbe : public OutboundTransAction {
 public:
  explicit PartsProbe(std::string& calls) : OutboundTransAction(7, SOCKET_STREAM), calls_(calls) {}
  void log_trans_start() override { calls_ += "start "; }
  void set_thread_control() override { calls_ += "control "; }
  void do_command() override { calls_ += "command "; }
  void log_trans_end() override { calls_ += "end"; }

 private:
  std::string& calls_;
};

TEST(TransAction, ReExecuteRunsThePartsInOrder) {
  std::string calls;
  PartsProbe t(calls);
  std::vector<int> answers;
  // Four calls carry the transaction through its parts, and only the last one answers 1, for
  // finished. A caller can thus repeat the call until it gets a value other than 0.
  for (int i = 0; i < 4; ++i) answers.push_back(t.reExecute());
  EXPECT_EQ(calls, "start control command end");
  EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(t.getStatus(), 1);
}

// A new transaction has a count of 0 and no owner. The count goes 1, 2, 1, 0 here, and reaching 0
// deletes the object, so t must not be used after that.
TEST(TransAction, ReferencesFreeAtZeroAndBelowZeroIsFatal) {
  std::string calls;
  PartsProbe* t = new PartsProbe(calls);
  EXPECT_EQ(t->get_ref(nullptr), 1);
  EXPECT_EQ(t->get_ref(nullptr), 2);
  EXPECT_EQ(t->rel_ref(nullptr), 1);
  EXPECT_EQ(t->rel_ref(nullptr), 0);  // deleted; ASan would report a leak otherwise
  // This style starts the test program afresh for the child instead of only forking, which matters
  // in a process that may have other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No reference was ever taken, so the first release would go below 0. The process must end with
  // code 1 and name the error on its standard error output.
  EXPECT_EXIT(
      {
        std::string c;
        PartsProbe* p = new PartsProbe(c);
        p->rel_ref("below");
      },
      ::testing::ExitedWithCode(1), "below 0");
}

TEST(EOTCmd, EndsAnEmptyRecordAndGivesUpControl) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  QmStream stream(new FileDesc(fds[0]));
  EOTCmd eot(SOCKET_STREAM);
  EXPECT_EQ(eot.getCode(), 0);
  // executeCommand is entered with the control lock held and returns without it, so the test has
  // to take the lock first.
  Thread::gainControl();
  EXPECT_EQ(eot.executeCommand(&stream), 1);
  EXPECT_EQ(Thread::holdsControl(), 0);
  // An empty last fragment: the record mark alone.
  unsigned char mark[8] = {};
  // The read asks for 8 bytes so that anything sent beyond the 4 of the mark would show. The mark
  // is 80 00 00 00: the top bit says last fragment, and the rest is a length of 0.
  EXPECT_EQ(read(fds[1], mark, sizeof(mark)), 4);
  EXPECT_EQ(mark[0], 0x80);
  EXPECT_EQ(mark[3], 0x00);
  close(fds[1]);
}

TEST(MachineTable, ShortFullAndCasedNamesFindOneMachine) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  string full = canonical_host_name(host);
  std::string upper = full.chars();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can have.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::string short_name(host);
  // For node1.example this leaves node1. If the host name has no dot, find returns npos and substr
  // keeps the whole name.
  short_name = short_name.substr(0, short_name.find('.'));
  Machine* by_short = Machine::get_machine(short_name.c_str());
  Machine* by_full = Machine::get_machine(full.chars());
  Machine* by_upper = Machine::get_machine(upper.c_str());
  ASSERT_NE(by_short, nullptr);
  EXPECT_EQ(by_short, by_full);
  EXPECT_EQ(by_short, by_upper);
  EXPECT_STREQ(by_short->name().chars(), full.chars());
  EXPECT_STREQ(local_host_name().chars(), full.chars());
  Machine* found;
  {
    // The capture covers the one find_machine call, so the lock lines in the text come from it:
    // the attempt, the lock gained and the release.
    LogCapture log(D_ALWAYS | D_LOCKING);
    found = Machine::find_machine(upper.data());
    std::string text = log.text();
    EXPECT_NE(
        text.find("LOCK: (static Machine* Machine::find_machine(char*)) Attempting to lock MachineSync for write."),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("static Machine* Machine::find_machine(char*) : Got MachineSync write lock."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("LOCK: (static Machine* Machine::find_machine(char*)) Releasing lock on MachineSync."),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(found, by_short);
  // The table's own reference and the four handed out here.
  EXPECT_EQ(by_short->display_ref(), 5);
  for (Machine* m : {by_short, by_full, by_upper, found}) m->rel_ref("test");
}

TEST(MachineTable, LookupsOfUnknownOrEmptyNamesMakeNothing) {
  int before = Machine::machineNamePath.count();
  // An array and not a literal, because find_machine takes a pointer to non-const characters.
  char unknown[] = "never-made.invalid";
  EXPECT_EQ(Machine::find_machine(unknown), nullptr);
  EXPECT_EQ(Machine::find_machine(nullptr), nullptr);
  EXPECT_EQ(Machine::get_machine(nullptr), nullptr);
  EXPECT_EQ(Machine::get_machine(""), nullptr);
  EXPECT_EQ(Machine::machineNamePath.count(), before);
  // get_machine adds a machine for a name it does not know, where find_machine only looks. The
  // name is stored in lower case, so later lookups in any case find this one entry.
  Machine* made = Machine::get_machine("Made-Here.INVALID");
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->name().chars(), "made-here.invalid");
  EXPECT_EQ(Machine::machineNamePath.count(), before + 1);
  // Gives back the caller's reference only. The table keeps its own, so the machine stays listed.
  made->rel_ref("test");
}

// A queue starts with one reference, the maker's, and owns one on its end-of-transaction command.
// The kind follows from the constructor used, path or port, and the command takes the socket type
// of its queue.
TEST(MachineQueue, ConstructionHoldsOneReferenceAndItsEOT) {
  LogCapture log(D_ALWAYS | D_LOCKING);
  MachineQueue* by_path = new MachineStreamQueue("/tmp/some.socket");
  MachineQueue* by_port = new MachineDgramQueue("localhost", 9617);
  EXPECT_EQ(by_path->display_ref(), 1);
  EXPECT_EQ(by_path->eot()->display_ref(), 1);
  EXPECT_EQ(by_path->eot()->getCode(), 0);
  EXPECT_EQ(by_path->kind(), MachineQueue::QUEUE_TO_PATH);
  EXPECT_EQ(by_port->kind(), MachineQueue::QUEUE_TO_PORT);
  EXPECT_EQ(by_port->eot()->getSocketType(), SOCKET_DGRAM);
  std::string text = log.text();
  EXPECT_NE(text.find(": Machine Queue path /tmp/some.socket reference count incremented to 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(": Machine Queue port 9617 reference count incremented to 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": Transaction reference count incremented to 1\n"), std::string::npos) << text;
  // The last release frees the queue, which in turn gives back its reference on the command. That
  // is why the log is read again below: the copy in text was made before this.
  EXPECT_EQ(by_path->rel_ref(nullptr), 0);
  EXPECT_EQ(by_port->rel_ref(nullptr), 0);
  EXPECT_NE(log.text().find(": Transaction reference count decremented to 0\n"), std::string::npos);
}

// A local transaction that records where and in which order it ran.
struct LocalRecord {
  std::mutex mutex;
  std::vector<int> ran;
  std::vector<std::string> events;
  // Overwritten by each run, so after several transactions it names the thread of the last one.
  std::thread::id runner;
};

// Writes its history into a record of the test, down to its own destruction. The record must
// therefore outlive every probe, and a test reads it under the mutex.
class LocalProbe : public OutboundTransAction {
 public:
  LocalProbe(int value, int fails, LocalRecord& record)
      : OutboundTransAction(120, SOCKET_STREAM), value_(value), fails_(fails), record_(record) {}
  ~LocalProbe() override { note("freed"); }
  void do_command() override {
    std::lock_guard<std::mutex> guard(record_.mutex);
    record_.ran.push_back(value_);
    record_.runner = std::this_thread::get_id();
    // A local queue sends nothing, so there must be no stream. If one is set, the status becomes 0
    // and the transaction shows up as purged, which the expected events would not match.
    if (stream != nullptr || fails_) status = 0;
  }
  void purge() override {
    // Noted before the base class acts, so the order of the events is the order of the calls.
    note("purged");
    OutboundTransAction::purge();
  }
  void dequeued() override {
    // The queue's reference can be the last one, so the object may be gone when the base call
    // returns. The note has to come first.
    note("dequeued");
    OutboundTransAction::dequeued();
  }

 private:
  void note(const char* what) {
    // The mutex is not recursive, so do_command, which holds it itself, must not call note.
    std::lock_guard<std::mutex> guard(record_.mutex);
    record_.events.push_back(std::to_string(value_) + " " + what);
  }
  int value_;
  int fails_;
  LocalRecord& record_;
};

// Gives back the maker's reference of a queue that is idle, once its threads have given back
// theirs (a thread ends its run, which wait_idle sees, a moment before it lets go of the queue):
// 0 when the queue is gone.
int release(MachineQueue* queue) {
  // The result of the wait is not looked at. If a thread still holds the queue, the release below
  // returns more than 0 and the check in the caller fails.
  eventually([queue] { return queue->display_ref() == 1; });
  return queue->rel_ref(nullptr);
}

TEST(MachineQueue, LocalQueueRunsInArrivalOrderOnItsThread) {
  Machine* machine = Machine::get_machine("local-queue-test.invalid");
  LocalRecord record;
  // Only the third transaction fails. The queue takes over the new objects and frees them, so the
  // test keeps no pointer to them.
  for (int v = 1; v <= 5; ++v) ASSERT_EQ(machine->queueLocal(new LocalProbe(v, v == 3, record)), 1);
  MachineQueue* queue = machine->machineQueue(Machine::LOCAL_QUEUE);
  ASSERT_EQ(queue->wait_idle(10000), 1);
  std::lock_guard<std::mutex> guard(record.mutex);
  EXPECT_EQ(record.ran, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_NE(record.runner, std::this_thread::get_id());
  // A failed local transaction is dropped, not run again.
  std::vector<std::string> expected = {"1 dequeued", "1 freed",    "2 dequeued", "2 freed",    "3 purged", "3 dequeued",
                                       "3 freed",    "4 dequeued", "4 freed",    "5 dequeued", "5 freed"};
  // The failed one is told of the failure by purge and then leaves by the same dequeued call as
  // the others. Its number stands only once in ran, so there was no second try.
  EXPECT_EQ(record.events, expected);
  EXPECT_EQ(queue->pending(), 0);
  machine->rel_ref("test");
}

// Holds the queue's thread in its do_command until released.
class GateProbe : public OutboundTransAction {
 public:
  // A std::future can only be moved, so each gate serves one probe.
  explicit GateProbe(std::future<void> gate) : OutboundTransAction(120, SOCKET_STREAM), gate_(std::move(gate)) {}
  void do_command() override { gate_.wait(); }

 private:
  std::future<void> gate_;
};

TEST(MachineQueue, APurgedTransactionLeavesUnsentAtItsTurn) {
  Machine* machine = Machine::get_machine("purge-queue-test.invalid");
  LocalRecord record;
  std::promise<void> gate;
  ASSERT_EQ(machine->queueLocal(new GateProbe(gate.get_future())), 1);
  LocalProbe* waiting = new LocalProbe(7, 0, record);
  // The test's own reference keeps the object valid for the purge below, whatever the queue does
  // with it. It is also the reason why no "7 freed" is among the expected events.
  waiting->get_ref(nullptr);
  ASSERT_EQ(machine->queueLocal(waiting), 1);
  ASSERT_EQ(machine->queueLocal(new LocalProbe(8, 0, record)), 1);
  // The gate is still closed, so the thread cannot have got to transaction 7 yet. Opening the gate
  // first would leave it open whether 7 runs before it is purged.
  waiting->purge();
  gate.set_value();
  MachineQueue* queue = machine->machineQueue(Machine::LOCAL_QUEUE);
  ASSERT_EQ(queue->wait_idle(10000), 1);
  {
    std::lock_guard<std::mutex> guard(record.mutex);
    // Only 8 ran. Number 7 kept its place in the queue and was taken out at its turn without being
    // run.
    EXPECT_EQ(record.ran, (std::vector<int>{8}));
    std::vector<std::string> expected = {"7 purged", "7 dequeued", "8 dequeued", "8 freed"};
    EXPECT_EQ(record.events, expected);
  }
  // This frees transaction 7, whose destructor writes to the record under the mutex. The block
  // above must have ended by now, or this thread would wait for a lock it holds itself.
  waiting->rel_ref(nullptr);
  machine->rel_ref("test");
}

// sendHere: with no thread of the queue running, the transactions run on the caller's thread, which
// gets its control lock back; with the queue's thread busy, the caller's transaction waits its turn
// on that thread and the call returns only once the queue is idle.
TEST(MachineQueue, SendHereRunsOnTheCallerUnlessTheQueueThreadRuns) {
  MachineQueue* queue = new MachineLocalQueue();
  LocalRecord record;
  // Taken first because sendHere is called here by a thread with control, and both calls have to
  // give it back to the caller.
  Thread::gainControl();
  ASSERT_EQ(queue->sendHere(new LocalProbe(1, 0, record), nullptr), 1);
  EXPECT_EQ(Thread::holdsControl(), 1);
  {
    std::lock_guard<std::mutex> guard(record.mutex);
    EXPECT_EQ(record.ran, (std::vector<int>{1}));
    EXPECT_EQ(record.runner, std::this_thread::get_id());
    EXPECT_EQ(record.events, (std::vector<std::string>{"1 dequeued", "1 freed"}));
  }
  EXPECT_EQ(queue->pending(), 0);
  // The one reference left is the maker's, so the run on the caller's thread started no thread
  // that holds the queue.
  EXPECT_EQ(queue->display_ref(), 1);

  std::promise<void> gate;
  ASSERT_EQ(queue->enQueue(new GateProbe(gate.get_future()), nullptr), 1);
  // The gate opens from another thread while the caller waits in sendHere.
  std::thread opener([&gate] {
    // The pause lets the caller enter sendHere while the gate still holds the queue's thread. If
    // that thread had already finished, transaction 2 would run on the caller and the check on the
    // runner would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.set_value();
  });
  ASSERT_EQ(queue->sendHere(new LocalProbe(2, 0, record), nullptr), 1);
  opener.join();
  EXPECT_EQ(Thread::holdsControl(), 1);
  {
    std::lock_guard<std::mutex> guard(record.mutex);
    EXPECT_EQ(record.ran, (std::vector<int>{1, 2}));
    EXPECT_NE(record.runner, std::this_thread::get_id());
    // sendHere returned only after the transaction had been run, taken out of the queue and freed.
    EXPECT_EQ(record.events.back(), "2 freed");
  }
  EXPECT_EQ(queue->pending(), 0);
  // Given up before release waits, so the queue's thread can take the lock if it needs it to
  // finish.
  Thread::loseControl();
  EXPECT_EQ(release(queue), 0);
}

// A keyed transaction that notes its start and end, and waits for its gate (when it has one) in
// between.
class KeyedProbe : public OutboundTransAction {
 public:
  // Without a gate argument the shared_future is empty and valid() is false, so the probe notes
  // its start and end without waiting.
  KeyedProbe(const char* name, unsigned long key, LocalRecord& record, std::shared_future<void> gate = {})
      : OutboundTransAction(120, SOCKET_STREAM), name_(name), record_(record), gate_(std::move(gate)) {
    setLaneKey(key);
  }
  void do_command() override {
    note("start");
    if (gate_.valid()) {
      // A transaction gives up the control lock while it waits, as on a socket.
      BlockingSection waiting;
      // The section lasts until the end of the if block, so the wait is over and the section
      // closed before the end is noted.
      gate_.wait();
    }
    note("end");
  }

 private:
  void note(const char* what) {
    std::lock_guard<std::mutex> guard(record_.mutex);
    // The word comes first here, as in "start a1", while LocalProbe puts its number first.
    record_.events.push_back(std::string(what) + " " + name_);
  }
  std::string name_;
  LocalRecord& record_;
  std::shared_future<void> gate_;
};

// With lanes, transactions of other keys pass one that is under way; those of its key wait for it,
// one of key 0 waits for everything queued before it, and everything queued after it waits for it.
TEST(MachineQueue, LanesKeepTheOrderOfAKeyAndOfKeyZero) {
  MachineQueue* queue = new MachineLocalQueue();
  // Set before the first transaction is queued, so the whole sequence is spread by the same rule.
  queue->setLanes(4);
  LocalRecord record;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // a1 holds key 1 at the closed gate. b has key 2 and passes; a2 has key 1 and waits for a1; zero
  // waits for a1, b and a2; d has a key of its own but stands behind zero, so it waits too.
  ASSERT_EQ(queue->enQueue(new KeyedProbe("a1", 1, record, opened), nullptr), 1);
  ASSERT_EQ(queue->enQueue(new KeyedProbe("b", 2, record), nullptr), 1);
  ASSERT_EQ(queue->enQueue(new KeyedProbe("a2", 1, record), nullptr), 1);
  ASSERT_EQ(queue->enQueue(new KeyedProbe("zero", 0, record), nullptr), 1);
  ASSERT_EQ(queue->enQueue(new KeyedProbe("d", 3, record), nullptr), 1);
  // Returns the position of an event or -1 if it has not happened, so comparing two results
  // compares the order in time. It takes the mutex itself and must not be called with the mutex
  // held.
  auto noted = [&record](const std::string& event) {
    std::lock_guard<std::mutex> guard(record.mutex);
    for (size_t i = 0; i < record.events.size(); ++i) {
      if (record.events[i] == event) return static_cast<int>(i);
    }
    return -1;
  };
  // Looks every 10 ms for at most 10 seconds, so a queue that wrongly holds b back ends in a
  // failed check and not in a hang.
  for (int waited = 0; noted("end b") < 0 && waited < 10000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(noted("end b"), 0) << "b waited behind a1 of another key";
  EXPECT_GE(noted("start a1"), 0);
  EXPECT_EQ(noted("start a2"), -1);
  EXPECT_EQ(noted("start zero"), -1);
  EXPECT_EQ(noted("start d"), -1);
  // These are a1, a2, zero and d. A transaction under way still counts as pending until it is
  // done.
  EXPECT_EQ(queue->pending(), 4);
  gate.set_value();
  ASSERT_EQ(queue->wait_idle(10000), 1);
  EXPECT_LT(noted("end a1"), noted("start a2"));
  EXPECT_LT(noted("end a2"), noted("start zero"));
  EXPECT_LT(noted("end zero"), noted("start d"));
  // The comparisons above show only that d started, so its end is checked on its own.
  EXPECT_GE(noted("end d"), 0);
  EXPECT_EQ(release(queue), 0);
}

// sendHere on a queue with lanes returns only when every lane is done: here the caller's run ends
// with its own transaction while one queued meanwhile still goes on another thread.
TEST(MachineQueue, SendHereWithLanesWaitsForEveryLane) {
  MachineQueue* queue = new MachineLocalQueue();
  queue->setLanes(2);
  LocalRecord record;
  std::promise<void> first_gate, second_gate;
  std::shared_future<void> first = first_gate.get_future().share();
  std::shared_future<void> second = second_gate.get_future().share();
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Key 2 differs from the caller's key 1, so this one goes to the second lane at once and does
    // not wait for the caller's. It is queued before the first gate opens, so the queue has work
    // in both lanes when the caller's transaction ends.
    queue->enQueue(new KeyedProbe("queued meanwhile", 2, record, second), nullptr);
    first_gate.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second_gate.set_value();
  });
  ASSERT_EQ(queue->sendHere(new KeyedProbe("caller's", 1, record, first), nullptr), 1);
  // The second gate opens about 100 ms after the first. A call that returned at the end of the
  // caller's own transaction would find 1 pending here.
  EXPECT_EQ(queue->pending(), 0);
  {
    std::lock_guard<std::mutex> guard(record.mutex);
    EXPECT_NE(std::find(record.events.begin(), record.events.end(), "end caller's"), record.events.end());
    EXPECT_NE(std::find(record.events.begin(), record.events.end(), "end queued meanwhile"), record.events.end());
  }
  // The thread uses the queue, the gates and the record by reference, so it has to end before any
  // of them goes.
  other.join();
  EXPECT_EQ(release(queue), 0);
}

// A Unix stream listener that counts the connections it takes and reads each to its end.
class CountingListener {
 public:
  CountingListener() {
    char pattern[] = "/tmp/qmill-linger-XXXXXX";
    // mkdtemp writes the name it chose into its argument, so pattern has to be an array that can
    // be changed. Each listener gets a directory of its own.
    directory_ = mkdtemp(pattern);
    path_ = directory_ + "/stream";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is left free, so the path always ends in a null
    // character.
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, ::listen(fd_, 8));
    acceptor_ = std::thread([this] {
      for (;;) {
        int connection = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the listening socket down, and that is how this
        // loop ends.
        if (connection < 0) return;
        ++connections_;
        // Only this thread adds readers, and the destructor touches the vector after joining it,
        // so no lock is needed. The count is raised before the reader starts.
        readers_.emplace_back([connection] {
          char buffer[4096];
          // Reading to the end keeps the sender from blocking on a full socket. The loop ends when
          // the other side closes or on an error.
          while (::read(connection, buffer, sizeof(buffer)) > 0) {
          }
          ::close(connection);
        });
      }
    });
  }
  ~CountingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The acceptor is joined first, so no reader is added while the others are joined. A reader
    // ends when its sender closes, so the queue must have let go of its connections before the
    // listener goes.
    acceptor_.join();
    for (std::thread& reader : readers_) reader.join();
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
  }
  const std::string& path() const { return path_; }
  int connections() const { return connections_.load(); }

 private:
  std::string directory_;
  std::string path_;
  int fd_ = -1;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> readers_;
};

// A transaction that sends nothing after its header and notes when it has run.
class NotingProbe : public OutboundTransAction {
 public:
  explicit NotingProbe(std::atomic<long long>& ran_at) : OutboundTransAction(120, SOCKET_STREAM), ran_at_(ran_at) {}
  void do_command() override {
    // The tests compare this only with 0, which stands for not yet run.
    ran_at_ = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
  }

 private:
  std::atomic<long long>& ran_at_;
};

// A lane thread of a queue of several lanes keeps its connection a moment after its queue ran
// empty and sends what comes meanwhile on it; a queue of one lane (a command's) closes at once.
// The linger is set longer than any load could delay the second transaction, and ended once that
// has been sent.
TEST(MachineQueue, ALaneKeepsItsConnectionForWhatComesSoonAfter) {
  struct Case {
    int lanes;
    int connections;  // for two transactions, the second queued once the first was sent
  };
  for (const Case& c : {Case{1, 2}, Case{2, 1}}) {
    SCOPED_TRACE(c.lanes);
    CountingListener listener;
    MachineQueue* queue = new MachineStreamQueue(listener.path().c_str());
    queue->setLanes(c.lanes);
    queue->setLinger(600000);
    std::atomic<long long> first_ran{0}, second_ran{0};
    ASSERT_EQ(queue->enQueue(new NotingProbe(first_ran), nullptr), 1);
    // With one lane the queue must become idle in spite of the long linger. With two, a thread
    // stays on with its connection open, so the test waits for an empty queue with one lingering
    // thread instead.
    if (c.lanes == 1) {
      ASSERT_EQ(queue->wait_idle(10000), 1) << "a queue of one lane lingered";
    } else {
      ASSERT_TRUE(eventually([&] { return queue->pending() == 0 && queue->lingering_threads() == 1; }));
    }
    ASSERT_EQ(queue->enQueue(new NotingProbe(second_ran), nullptr), 1);
    ASSERT_TRUE(eventually([&] { return second_ran.load() != 0 && queue->pending() == 0; }));
    // Ends the linger of the thread that still waits, so that wait_idle can succeed within its
    // time.
    queue->setLinger(0);
    ASSERT_EQ(queue->wait_idle(10000), 1);
    // Connections are accepted on another thread, which may lag behind the queue. The test first
    // waits for the expected number and then checks that there are no more than that.
    EXPECT_TRUE(eventually([&] { return listener.connections() >= c.connections; }));
    EXPECT_EQ(c.connections, listener.connections());
    EXPECT_EQ(release(queue), 0);
  }
}

TEST(MachineQueue, PerMachineQueuesUseThePortTable) {
  // Set before the machine's queue is first asked for, because the queue is made with the port
  // that holds at that moment.
  NetSettings::set_port(NetSettings::MASTER_STREAM_PORT, 19616);
  Machine* machine = Machine::get_machine("port-table-test.invalid");
  MachineQueue* master = machine->machineQueue(Machine::MASTER_STREAM_QUEUE);
  ASSERT_NE(master, nullptr);
  // The queue is made at the first request and kept, so a second request gives the same one.
  EXPECT_EQ(master, machine->machineQueue(Machine::MASTER_STREAM_QUEUE));
  EXPECT_STREQ(master->identity().chars(), "port 19616");
  EXPECT_STREQ(master->host().chars(), "port-table-test.invalid");
  EXPECT_EQ(machine->machineQueue(Machine::MASTER_DGRAM_QUEUE)->socketType(), SOCKET_DGRAM);
  EXPECT_EQ(machine->machineQueue(Machine::MASTER_DGRAM_QUEUE)->port(), 9617);
  EXPECT_EQ(machine->machineQueue(Machine::SCHEDD_QUEUE)->port(), 9605);
  EXPECT_EQ(machine->machineQueue(Machine::STARTD_QUEUE)->port(), 9611);
  // The number of slots is itself no slot, so the first index past the end yields null.
  EXPECT_EQ(machine->machineQueue(Machine::QUEUE_SLOTS), nullptr);
  // Ports run from 1 to 65535. A value outside is refused with 0 and the earlier setting stays, as
  // the 9605 below shows.
  EXPECT_EQ(NetSettings::set_port(NetSettings::SCHEDD_STREAM_PORT, 0), 0);
  EXPECT_EQ(NetSettings::set_port(NetSettings::SCHEDD_STREAM_PORT, 70000), 0);
  EXPECT_EQ(NetSettings::port(NetSettings::SCHEDD_STREAM_PORT), 9605);
  EXPECT_EQ(NetSettings::port(NetSettings::CENTRAL_MANAGER_STREAM_PORT), 9614);
  EXPECT_EQ(NetSettings::port(NetSettings::COLLECTOR_STREAM_PORT), 9612);
  EXPECT_EQ(NetSettings::port(NetSettings::STARTD_DGRAM_PORT), 9615);
  // The settings belong to the whole process, so a changed port would reach the tests that follow.
  NetSettings::reset_to_defaults();
  machine->rel_ref("test");
}

uid_t uid_of(const char* name) {
  struct passwd* entry = getpwnam(name);
  // An unknown name gives the largest uid value, so callers check for it before they use the
  // result.
  return entry != nullptr ? entry->pw_uid : static_cast<uid_t>(-1);
}

// A uid that no user has.
uid_t unnamed_uid() {
  uid_t uid = 54321;
  while (getpwuid(uid) != nullptr) ++uid;
  return uid;
}

TEST(CheckPeer, KernelCredentialsAndDaemonOnlyCodes) {
  uid_t nobody = uid_of("nobody");
  ASSERT_NE(nobody, static_cast<uid_t>(-1));
  // Codes added to the process-wide set stay there for the rest of the run, since the class has no
  // way here to remove them. Code 28 below counts as daemon-only just for this listener.
  DaemonOnlyCodes::process().add(111);
  DaemonOnlyCodes listener_codes;
  listener_codes.add(28);
  NetSettings::set_product_user("daemon");  // a system user every Debian has
  uid_t product = uid_of("daemon");
  // Root and the product user may send any of these codes, and another user only the open ones. A
  // uid without a name is refused even for the open code 200, because the identity needs a user
  // name.
  struct Case {
    const char* name;
    int kernel_credentials;
    uid_t uid;
    int code;
    int passes;
    const char* user;
    const char* reason;
  } cases[] = {
      {"root, process daemon-only code", 1, 0, 111, 1, "root", ""},
      {"root, listener daemon-only code", 1, 0, 28, 1, "root", ""},
      {"product user, daemon-only code", 1, product, 28, 1, "daemon", ""},
      {"nobody, an open code", 1, nobody, 200, 1, "nobody", ""},
      {"nobody, process daemon-only code", 1, nobody, 111, 0, "",
       "transaction 111 is for daemons only and user nobody"},
      {"nobody, listener daemon-only code", 1, nobody, 28, 0, "", "transaction 28 is for daemons only and user nobody"},
      {"a uid without a name", 1, unnamed_uid(), 200, 0, "", "has no user name"},
      {"no kernel credentials", 0, 0, 200, 0, "", "the kernel gave no peer credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(D_ALWAYS);
    TransActionHeader header;
    header.route_flag = compose_route_flag(SENDER_COMMAND, 0, c.code);
    header.sender = "claimed.invalid";  // over a Unix socket the kernel names the machine: this one
    ConnectionPeer peer;
    peer.transport = ConnectionPeer::UNIX_STREAM;
    peer.kernel_credentials = c.kernel_credentials;
    peer.uid = c.uid;
    peer.gid = 0;
    peer.pid = 1;
    peer.address = "local process 1";
    PeerIdentity identity;
    // A pointer that is not null and no machine. If check_peer left it alone on a refusal, the
    // check for null below would notice.
    Machine* machine = reinterpret_cast<Machine*>(&peer);  // must be overwritten
    int before = Machine::machineNamePath.count();
    EXPECT_EQ(check_peer(header, peer, &listener_codes, identity, machine), c.passes);
    if (c.passes) {
      ASSERT_NE(machine, nullptr);
      EXPECT_STREQ(machine->name().chars(), local_host_name().chars());
      EXPECT_STREQ(identity.user.chars(), c.user);
      EXPECT_EQ(identity.uid, c.uid);
      EXPECT_EQ(identity.pid, 1);  // the sending process travels with the uid
      EXPECT_EQ(identity.known, 1);
      // A peer that passes comes with a reference on its machine, which the caller gives back. A
      // refused one comes with null, so there is nothing to release.
      machine->rel_ref("test");
    } else {
      EXPECT_EQ(machine, nullptr);
      EXPECT_EQ(identity.known, 0);
      std::string text = log.text();
      EXPECT_NE(text.find("Refused transaction " + std::to_string(c.code) +
                          " claimed from claimed.invalid (local process 1): "),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      // A refusal prints exactly one line, which carries the code, the claimed name, the address
      // and the reason.
      EXPECT_EQ(count_lines(text), 1) << text;
      EXPECT_LE(Machine::machineNamePath.count(), before + 1);  // at most the local machine
    }
  }
  NetSettings::reset_to_defaults();
}

TEST(CheckPeer, SenderAgainstTheCredentialsOrigin) {
  struct in_addr loopback, other, none;
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  inet_pton(AF_INET, "10.1.2.3", &other);
  none.s_addr = 0;
  struct Case {
    // Held as a std::string, so the text stays valid even if the name it was taken from was a
    // temporary.
    std::string sender;
    struct in_addr origin;
    int matches;
  } cases[] = {
      {local_host_name().chars(), loopback, 1},  // a loopback origin stands for every local name
      {"localhost", loopback, 1},
      {"127.0.1.1", loopback, 1},
      {"10.1.2.3", other, 1},
      {"10.1.2.4", other, 0},
      {"localhost", other, 0},
      {"x.invalid", loopback, 0},
      {"", loopback, 0},
      {"localhost", none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    EXPECT_EQ(sender_matches_origin(c.sender.c_str(), c.origin), c.matches);
  }
}

// The address a connection or a datagram came from: IPv4, IPv6 loopback and IPv4-mapped addresses
// are judged as IPv4 origins; other addresses and none never match.
TEST(CheckPeer, SenderAgainstTheAddressItCameFrom) {
  auto v4 = [](const char* text) {
    struct sockaddr_storage a = {};
    auto* in = reinterpret_cast<struct sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    return a;
  };
  auto v6 = [](const char* text) {
    struct sockaddr_storage a = {};
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    return a;
  };
  struct Case {
    std::string sender;
    // Large enough for either address family, so both helpers can return the same type.
    struct sockaddr_storage address;
    socklen_t length;
    int matches;
  } cases[] = {
      {"10.1.2.3", v4("10.1.2.3"), sizeof(struct sockaddr_in), 1},
      {"10.1.2.4", v4("10.1.2.3"), sizeof(struct sockaddr_in), 0},
      {"localhost", v4("127.0.0.1"), sizeof(struct sockaddr_in), 1},
      {"localhost", v6("::1"), sizeof(struct sockaddr_in6), 1},
      {"10.1.2.3", v6("::ffff:10.1.2.3"), sizeof(struct sockaddr_in6), 1},
      {"10.1.2.3", v6("fe80::1"), sizeof(struct sockaddr_in6), 0},
      {"10.1.2.3", v4("10.1.2.3"), 4, 0},  // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    // The length says how much of the address is valid. With 4 bytes the IPv4 address itself is
    // not covered, so the last case fails although the full structure holds the right value.
    EXPECT_EQ(sender_matches_address(c.sender.c_str(), reinterpret_cast<const struct sockaddr*>(&c.address), c.length),
              c.matches);
  }
  EXPECT_EQ(sender_matches_address("localhost", nullptr, 0), 0);
}

TEST(UnixListenInfo, BindsOnlyInItsOwnDirectoryAndRemovesOnlyASocket) {
  ScratchDir dir;
  // Set outright, so the directory passes the rule against directories that others may write to,
  // whatever the mode it was made with.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  struct stat st;
  {
    // A socket file left behind, as after a crash.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = dir.file("stale.sock");
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // bind creates the file, and closing the socket does not remove it. That leaves the stale file
    // this part needs.
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
    ::close(s);
  }
  UnixListenInfo over_stale(dir.file("stale.sock").c_str());
  EXPECT_EQ(over_stale.open(), 0);  // the old socket is replaced
  ASSERT_EQ(lstat(dir.file("stale.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a Unix socket needs write permission on its file, so 0666 lets every local user
  // connect. Who may do what is then decided from the kernel's credentials.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  over_stale.close();
  EXPECT_NE(lstat(dir.file("stale.sock").c_str(), &st), 0);  // closing removes its own socket

  LogCapture log(D_ALWAYS);
  // A file that is not a socket is left alone.
  std::string plain = dir.write("plain", "keep me");
  UnixListenInfo over_file(plain.c_str());
  EXPECT_EQ(over_file.open(), -1);
  EXPECT_EQ(ScratchDir::read(plain), "keep me");
  EXPECT_NE(log.text().find("a file that is not a socket is in the way"), std::string::npos);
  // A directory others may write to, or one that is not ours, is refused.
  std::string open_dir = dir.file("open");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask: with 022, 0777 becomes 0755, and the directory would be
  // accepted. chmod is not affected by the umask.
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  UnixListenInfo in_open((open_dir + "/s").c_str());
  EXPECT_EQ(in_open.open(), -1);
  // A refused open must not leave a socket file behind.
  EXPECT_NE(lstat((open_dir + "/s").c_str(), &st), 0);
  // Only root can give a directory to another user, so this part is left out for anyone else.
  if (geteuid() == 0) {
    std::string theirs = dir.file("theirs");
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), uid_of("nobody"), static_cast<gid_t>(-1)), 0);
    UnixListenInfo in_theirs((theirs + "/s").c_str());
    EXPECT_EQ(in_theirs.open(), -1);
  }
  // The path field of a Unix address holds 108 bytes on Linux, so 200 characters cannot fit.
  // Opening must fail and not cut the path short.
  UnixListenInfo too_long((std::string(200, 'x')).c_str());
  EXPECT_EQ(too_long.open(), -1);
}

TEST(MungeCredential, EncodesDecodesAndRefuses) {
  MungeFixture munge;
  ASSERT_TRUE(munge.ok()) << munge.error();
  // Each fixture has its own key and socket, so the second one can play a host that does not share
  // the key.
  MungeFixture other_key;
  ASSERT_TRUE(other_key.ok()) << other_key.error();
  MungeCredential::set_socket(munge.socket().c_str());
  string error;
  ASSERT_EQ(MungeCredential::check_available(error), 0) << error.chars();
  // The same bytes that a header has signed, so the test covers the form of payload the
  // transactions use.
  MungeCredential::Bytes payload = sample_header().signed_fields();
  string credential;
  ASSERT_EQ(MungeCredential::encode(payload, 0, credential, error), 0) << error.chars();
  MungeCredential::Decoded decoded;
  ASSERT_EQ(MungeCredential::decode(credential, decoded, error), 0) << error.chars();
  EXPECT_EQ(decoded.uid, getuid());
  EXPECT_EQ(decoded.gid, getgid());
  EXPECT_EQ(decoded.payload, payload);
  EXPECT_NE(decoded.origin.s_addr, 0u);
  // A credential decodes once.
  EXPECT_NE(MungeCredential::decode(credential, decoded, error), 0);
  // The first letter is left out so that both spellings, with a capital or a small r, are found.
  EXPECT_NE(std::string(error.chars()).find("eplay"), std::string::npos) << error.chars();
  // Another key cannot read it.
  ASSERT_EQ(MungeCredential::encode(payload, 0, credential, error), 0);
  // The credential decoded here is a new one, made through the first socket. The old one has been
  // used and would be refused as a replay, which would prove nothing about the key.
  MungeCredential::set_socket(other_key.socket().c_str());
  EXPECT_NE(MungeCredential::decode(credential, decoded, error), 0);
  // Without munged: one line naming the socket.
  other_key.stop();
  ASSERT_NE(MungeCredential::check_available(error), 0);
  std::string line = error.chars();
  EXPECT_NE(line.find(other_key.socket()), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  MungeCredential::set_socket("");
  EXPECT_GT(MungeCredential::socket().length(), 0);  // libmunge's own default
}

}  // namespace
