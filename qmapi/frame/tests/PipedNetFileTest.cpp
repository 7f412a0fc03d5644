// The piped file transfer between two record streams over a socket pair.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "ScratchDir.h"
#include "qm/FileDesc.h"
#include "qm/PipedNetFile.h"
#include "qm/QmError.h"
#include "qm/Stream.h"

namespace {

// Two peers, each with a decoding and an encoding stream on its end of one socket pair.
struct StreamPair {
  std::unique_ptr<QmStream> a_in, a_out, b_in, b_out;
  StreamPair() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    a_in = std::make_unique<QmStream>(new FileDesc(fds[0]));
    a_out = std::make_unique<QmStream>(new FileDesc(dup(fds[0])));
    b_in = std::make_unique<QmStream>(new FileDesc(fds[1]));
    b_out = std::make_unique<QmStream>(new FileDesc(dup(fds[1])));
    a_in->decode();
    b_in->decode();
  }
};

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

// The severity of what the call threw, -1 when it threw nothing.
template <class Call>
int thrown_severity(Call call, std::string* text = nullptr) {
  try {
    call();
  } catch (QmError* error) {
    int severity = error->severity();
    if (text != nullptr) {
      string explained;
      error->explain(explained);
      *text = explained.chars();
    }
    delete error;
    return severity;
  }
  return -1;
}

}  // namespace

TEST(PipedNetFile, ContentsArriveByteForByte) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{200003}}) {
    ScratchDir dir;
    std::string sent = pattern(size);
    std::string source = dir.write("source", sent);
    StreamPair pair;
    long long sent_bytes = -1;
    std::thread sender([&] {
      FileDesc* file = FileDesc::open(source.c_str(), O_RDONLY);
      ASSERT_NE(nullptr, file);
      PipedNetFile piped(file, pair.a_in.get(), pair.a_out.get());
      EXPECT_EQ(-1, thrown_severity([&] { sent_bytes = piped.sendFile(); }));
      delete file;
    });
    std::unique_ptr<FileDesc> target(FileDesc::open(dir.file("target").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_NE(nullptr, target);
    PipedNetFile piped(target.get(), pair.b_in.get(), pair.b_out.get());
    long long received = -1;
    EXPECT_EQ(-1, thrown_severity([&] { received = piped.receiveFile(); }));
    sender.join();
    EXPECT_EQ(static_cast<long long>(size), received);
    EXPECT_EQ(static_cast<long long>(size), sent_bytes);
    EXPECT_EQ(sent, ScratchDir::read(dir.file("target"))) << size;
  }
}

// A receiver that cannot write reads the rest and answers the errno: both sides throw a file
// error, and the next record still arrives where both expect it.
TEST(PipedNetFile, FailedWriteKeepsTheStreamsInStep) {
  ScratchDir dir;
  std::string source = dir.write("source", pattern(150000));
  dir.write("readonly", "");
  StreamPair pair;
  int sender_severity = -2;
  std::string sender_text;
  std::thread sender([&] {
    std::unique_ptr<FileDesc> file(FileDesc::open(source.c_str(), O_RDONLY));
    PipedNetFile piped(file.get(), pair.a_in.get(), pair.a_out.get());
    sender_severity = thrown_severity([&] { piped.sendFile(); }, &sender_text);
    int marker = 4711;
    EXPECT_TRUE(pair.a_out->route(marker) && pair.a_out->endofrecord(1));
  });
  std::unique_ptr<FileDesc> target(FileDesc::open(dir.file("readonly").c_str(), O_RDONLY));
  PipedNetFile piped(target.get(), pair.b_in.get(), pair.b_out.get());
  EXPECT_EQ(QmError::ERROR, thrown_severity([&] { piped.receiveFile(); }));
  int marker = 0;
  EXPECT_TRUE(pair.b_in->skiprecord() && pair.b_in->route(marker));
  sender.join();
  EXPECT_EQ(4711, marker);
  EXPECT_EQ(QmError::ERROR, sender_severity);
  EXPECT_NE(std::string::npos, sender_text.find("errno = 9")) << sender_text;
}

// What the stream brings that is not a file's contents: a stream error (severity 0).
TEST(PipedNetFile, BrokenStreamsAreStreamErrors) {
  struct Case {
    const char* name;
    int size;          // the piece size announced
    int bytes;         // the bytes that follow it
    bool close_after;  // the peer goes away after the record
  };
  const Case cases[] = {
      {"size above the limit", PipedNetFile::kChunk + 1, 0, false},
      {"negative size", -5, 0, false},
      {"piece shorter than announced", 100, 10, false},
      {"peer gone mid-file", 100, 100, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    StreamPair pair;
    std::string bytes = pattern(static_cast<size_t>(c.bytes));
    int size = c.size;
    datum piece{bytes.data(), c.bytes};
    EXPECT_TRUE(pair.a_out->route(size) && (c.bytes == 0 || pair.a_out->route(&piece)) && pair.a_out->endofrecord(1));
    if (c.close_after) {
      pair.a_out.reset();
      pair.a_in.reset();
    }
    std::unique_ptr<FileDesc> target(FileDesc::open(dir.file("target").c_str(), O_RDWR | O_CREAT, 0600));
    PipedNetFile piped(target.get(), pair.b_in.get(), pair.b_out.get());
    EXPECT_EQ(QmError::INFORMATIONAL, thrown_severity([&] { piped.receiveFile(); })) << c.name;
  }
}
