// The fatal-error routine: one line with the text and the source position, then _exit(1).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ChildProcess.h"
#include "ScratchDir.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Printer.h"

namespace {

std::string exit_marker;

// Runs only when the process ends through exit(), never after _exit().
void LeaveExitMarker() {
  FILE* f = fopen(exit_marker.c_str(), "w");
  if (f != nullptr) fclose(f);
}

// Called inside a child only, because the default printer belongs to the whole process and would
// otherwise stay set for the tests that follow.
void OpenDefaultLog(const std::string& file) {
  QmPrinter* printer = new QmPrinter;
  printer->get_ref();
  CHILD_REQUIRE(printer->initialize(1, new DaemonLog(file.c_str(), "D_ALWAYS", 0, 0)) == 0);
  Printer::setDefPrinter(printer);
}

// Both on one line, so that the constant is the line the macro records.
constexpr int kMacroLine = __LINE__; [[noreturn]] void FailThroughTheMacro() { void* none = nullptr; QM_EXCEPT("Invalid entry to insert_context (%p %p %p).", none, none, none); }

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(Except, LogsTheTextWithItsSourcePositionAndEndsWithStatusOne) {
  ScratchDir dir;
  std::string log = dir.file("Log");
  // Set before the child starts, so that the handler there writes the same path that the parent
  // looks for afterwards.
  exit_marker = dir.file("exit-ran");
  int status = RunInChild([&] {
    atexit(LeaveExitMarker);
    OpenDefaultLog(log);
    // qmexcept() takes only the message, so the source position and the exit status reach it
    // through these globals, which must be set before the call.
    _qmexcept_File = "cm/Queues";
    _qmexcept_Line = 2213;
    _qmexcept_Exit = 1;
    qmexcept("Step %s not in hold queue.", "node1.7.0");
  });
  EXPECT_TRUE(ExitedWith(status, 1)) << status;
  std::vector<std::string> lines = SplitLines(ScratchDir::read(log));
  // One line exactly: the message and its position must not be split over two log entries.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Contains(lines[0], "Step node1.7.0 not in hold queue.")) << lines[0];
  EXPECT_TRUE(Contains(lines[0], "cm/Queues")) << lines[0];
  EXPECT_TRUE(Contains(lines[0], "2213")) << lines[0];
  // access() gives -1 when the marker is absent. The handler was registered in the child, so a
  // missing marker means that the process ended without running exit handlers.
  EXPECT_EQ(access(exit_marker.c_str(), F_OK), -1) << "exit handlers ran";
}

TEST(Except, TheMacroRecordsThisFileAndLine) {
  ScratchDir dir;
  std::string log = dir.file("Log");
  int status = RunInChild([&] {
    OpenDefaultLog(log);
    FailThroughTheMacro();
  });
  EXPECT_TRUE(ExitedWith(status, 1)) << status;
  std::string text = ScratchDir::read(log);
  EXPECT_TRUE(Contains(text, "Invalid entry to insert_context")) << text;
  EXPECT_TRUE(Contains(text, "ExceptTest.cpp")) << text;
  EXPECT_TRUE(Contains(text, "line " + std::to_string(kMacroLine))) << text;
}

TEST(Except, ErrnoVariantAddsTheErrorText) {
  ScratchDir dir;
  std::string log = dir.file("Log");
  int status = RunInChild([&] {
    OpenDefaultLog(log);
    // Set directly before the macro, since a library call in between could overwrite errno.
    errno = ENOENT;
    _EXCEPT_("Cannot open %s", "/var/qmill/spool");
  });
  EXPECT_TRUE(ExitedWith(status, 1)) << status;
  std::string text = ScratchDir::read(log);
  EXPECT_TRUE(Contains(text, "Cannot open /var/qmill/spool")) << text;
  EXPECT_TRUE(Contains(text, strerror(ENOENT))) << text;
  EXPECT_TRUE(Contains(text, "ExceptTest.cpp")) << text;
}

TEST(Except, WithoutALogTheEarlyLinesAndTheErrorGoToStandardError) {
  ScratchDir dir;
  std::string errors = dir.file("stderr");
  int status = RunInChild([&] {
    // No printer is ever opened in this child, so both the ordinary line and the fatal one have to
    // come out on standard error, in the order they were logged.
    RedirectStderr(errors);
    dprintfx(D_ALWAYS, 0, "starting up\n");
    _qmexcept_File = "cm/Gang";
    _qmexcept_Line = 12;
    qmexcept("No storage for an Accumulator.");
  });
  EXPECT_TRUE(ExitedWith(status, 1)) << status;
  std::vector<std::string> lines = SplitLines(ScratchDir::read(errors));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Contains(lines[0], "starting up")) << lines[0];
  EXPECT_TRUE(Contains(lines[1], "No storage for an Accumulator.")) << lines[1];
  EXPECT_TRUE(Contains(lines[1], "cm/Gang")) << lines[1];
}

// A process that logged more than the early buffer holds before it ends still says why it ended:
// the later ordinary lines are dropped, the fatal one never is.
TEST(Except, AFullEarlyBufferStillKeepsTheFatalLine) {
  ScratchDir dir;
  std::string errors = dir.file("stderr");
  int status = RunInChild([&] {
    RedirectStderr(errors);
    const std::string filler(200, 'x');
    // 1000 lines of 201 bytes are 201,000 bytes even without their headers, about three times the
    // 64 KiB of the early buffer.
    for (int i = 0; i < 1000; ++i) dprintfx(D_ALWAYS, 0, "%s\n", filler.c_str());
    _qmexcept_File = "cm/cmStep";
    _qmexcept_Line = 312;
    qmexcept("Step %s not in user class queue.", "node1.3.0");
  });
  EXPECT_TRUE(ExitedWith(status, 1)) << status;
  std::vector<std::string> lines = SplitLines(ScratchDir::read(errors));
  // More than two lines proves that early filler was kept, and makes back() valid; fewer than 1000
  // proves that the buffer did fill up and drop some.
  ASSERT_GT(lines.size(), 2u);
  EXPECT_LT(lines.size(), 1000u);
  EXPECT_TRUE(Contains(lines.back(), "Step node1.3.0 not in user class queue. at line 312 in file cm/cmStep"))
      << lines.back();
}
