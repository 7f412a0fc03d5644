// Log lines through the default printer into log files: categories, headers, the early buffer,
// truncation, rotation and concurrent writers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "ChildProcess.h"
#include "ScratchDir.h"
#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/String.h"

namespace {

// Whether the line starts with the header "MM/DD HH:MM:SS ".
bool HasHeader(const std::string& line) {
  // In the pattern a 'd' stands for one digit and any other character for itself. It is 15
  // characters long with its final blank, the length that Body() cuts off.
  const char* form = "dd/dd dd:dd:dd ";
  if (line.size() < strlen(form)) return false;
  for (size_t i = 0; form[i] != '\0'; ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
  }
  return true;
}

// Inside a child: a QmPrinter on a new log, made the default printer.
QmPrinter* OpenDefaultLog(const std::string& file, const char* flags, long long max_size = 0,
                          int truncate_on_open = 0) {
  // The reference is taken before the printer becomes the default, so that it has an owner from
  // the start.
  QmPrinter* printer = new QmPrinter;
  printer->get_ref();
  CHILD_REQUIRE(printer->initialize(1, new DaemonLog(file.c_str(), flags, max_size,
                                                     truncate_on_open)) == 0);
  Printer::setDefPrinter(printer);
  return printer;
}

// The text of a line behind its header (the line itself when it has none).
std::string Body(const std::string& line) {
  // A line logged with D_NOHEADER comes back unchanged, so one list of expected texts can serve
  // lines of both kinds.
  return HasHeader(line) ? line.substr(15) : line;
}

std::vector<std::string> Bodies(const std::string& file) {
  std::vector<std::string> bodies;
  for (const std::string& line : SplitLines(ScratchDir::read(file))) bodies.push_back(Body(line));
  return bodies;
}

// Gives -1 for a file that cannot be examined, so a caller has to establish separately that the
// file exists; the rotation test first requires lines in both files.
long long FileSize(const std::string& file) {
  struct stat status;
  return stat(file.c_str(), &status) == 0 ? status.st_size : -1;
}

}  // namespace

TEST(Log, ConfiguredCategoriesDecideWhichLinesReachTheLog) {
  struct Case {
    DebugMask low;
    DebugMask high;
    const char* text;
    bool printed;
    bool header;
  };
  // A line is printed when at least one of its categories is enabled. D_NOHEADER and D_NLS only
  // modify a line: alone they select nothing, and D_NOHEADER beside a category merely removes the
  // header.
  const Case cases[] = {
      {D_LOCKING, 0, "a locking line", true, true},
      {D_FULLDEBUG, 0, "a full debug line", false, false},
      {D_ALWAYS, 0, "an always line", true, true},
      {D_ALWAYS | D_NOHEADER, 0, "a line without header", true, false},
      {D_LOCKING | D_NOHEADER, 0, "a locking line without header", true, false},
      {D_NOHEADER, 0, "only a modifier", false, false},
      {D_NLS | D_NOHEADER, 0, "only modifiers", false, false},
      {0, 1, "a reservation line in the high word", false, false},
      {D_FULLDEBUG | D_LOCKING, 0, "one of two categories", true, true},
  };
  ScratchDir dir;
  std::string log = dir.file("Log");
  int status = RunInChild([&] {
    // The checks in the child use CHILD_REQUIRE and the parent tests the exit status, because a
    // gtest failure recorded in a child process would not reach the parent.
    OpenDefaultLog(log, "D_ALWAYS D_LOCKING");
    CHILD_REQUIRE(dprintf_flag_is_set(D_LOCKING, 0));
    CHILD_REQUIRE(!dprintf_flag_is_set(D_FULLDEBUG, 0));
    CHILD_REQUIRE(!dprintf_flag_is_set(0, 1));
    for (const Case& c : cases) dprintfx(c.low, c.high, "%s\n", c.text);
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  std::vector<std::string> lines = SplitLines(ScratchDir::read(log));
  // Walks the log in step with the printed cases, which checks their order too; the final
  // comparison with lines.size() rules out extra lines.
  size_t next = 0;
  for (const Case& c : cases) {
    if (!c.printed) {
      for (const std::string& line : lines) EXPECT_EQ(line.find(c.text), std::string::npos) << c.text;
      continue;
    }
    ASSERT_LT(next, lines.size()) << c.text;
    EXPECT_EQ(Body(lines[next]), c.text);
    EXPECT_EQ(HasHeader(lines[next]), c.header) << lines[next];
    ++next;
  }
  EXPECT_EQ(next, lines.size());
}

TEST(Log, HighWordCategoriesAndPositionalArguments) {
  ScratchDir dir;
  std::string log = dir.file("Log");
  int status = RunInChild([&] {
    OpenDefaultLog(log, "D_RESERVATION");
    // The same category can be named in two ways: as bit 0 of the separate high word, or as the
    // whole 64-bit constant in the first argument. Both must find it enabled.
    CHILD_REQUIRE(dprintf_flag_is_set(0, 1));
    CHILD_REQUIRE(dprintf_flag_is_set(D_RESERVATION, 0));
    // Positional arguments swap the order: %2$s takes "word" and %1$d takes 7, which gives "high
    // word 7".
    dprintfx(0, 1, "high %2$s %1$d\n", 7, "word");
    dprintfx(D_RESERVATION, 0, "low\n");
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  EXPECT_EQ(Bodies(log), (std::vector<std::string>{"high word 7", "low"}));
}

TEST(Log, LongLinesAreWrittenWhole) {
  ScratchDir dir;
  std::string log = dir.file("Log");
  std::string text(10000, 'x');
  int status = RunInChild([&] {
    OpenDefaultLog(log, "");
    // The closing bar comes after the 10,000 characters, so a line cut short anywhere would lose
    // it.
    dprintfx(D_ALWAYS, 0, "%s|\n", text.c_str());
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  EXPECT_EQ(Bodies(log), (std::vector<std::string>{text + "|"}));
}

TEST(Log, LinesBeforeTheLogOpensStandAtItsStartInOrder) {
  ScratchDir dir;
  std::string log = dir.file("Log");
  int status = RunInChild([&] {
    dprintfx(D_ALWAYS, 0, "early %d\n", 1);
    // Dropped at the call rather than buffered, since no printer has enabled D_FULLDEBUG at this
    // point.
    dprintfx(D_FULLDEBUG, 0, "not enabled\n");
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "early %d\n", 2);
    // A default printer still waiting for its log keeps its lines in the same buffer.
    QmPrinter* printer = new QmPrinter;
    printer->get_ref();
    Printer::setDefPrinter(printer);
    dprintfx(D_ALWAYS, 0, "early %d\n", 3);
    // Opened with truncation on, so the buffered lines must be written after the file has been
    // emptied, and ahead of the next new line.
    CHILD_REQUIRE(printer->initialize(1, new DaemonLog(log.c_str(), "D_ALWAYS", 0, 1)) == 0);
    dprintfx(D_ALWAYS, 0, "after the open\n");
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  EXPECT_EQ(Bodies(log),
            (std::vector<std::string>{"early 1", "early 2", "early 3", "after the open"}));
}

TEST(Log, EarlyBufferKeepsTheFirst64KiB) {
  ScratchDir dir;
  std::string log = dir.file("Log");
  const int kLines = 2000;  // 2000 lines of 50 bytes: more than 64 KiB
  int status = RunInChild([&] {
    // "%048d" and the newline make 49 bytes, so the 2000 lines come to 98,000 bytes, well over the
    // 65,536 of the buffer.
    for (int i = 0; i < kLines; ++i) dprintfx(D_ALWAYS | D_NOHEADER, 0, "%048d\n", i);
    OpenDefaultLog(log, "");
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  std::vector<std::string> bodies = Bodies(log);
  // Only whole lines are kept: 65,536 / 49 is 1337 with a remainder, so a 1338th line no longer
  // fits.
  ASSERT_EQ(bodies.size(), 64u * 1024 / 49);
  // The numbers must run 0, 1, 2 and so on without a gap: when the buffer is full the newest lines
  // go, not the oldest.
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(std::stoi(bodies[i]), static_cast<int>(i));
}

TEST(Log, EarlyLinesGoToStandardErrorWhenNoLogEverOpens) {
  ScratchDir dir;
  std::string errors = dir.file("stderr");
  int status = RunInChild([&] {
    RedirectStderr(errors);
    dprintfx(D_ALWAYS, 0, "nobody opened a log\n");
    // A printer that is the default but was never initialized must not lose the lines either: they
    // join the one logged before it existed.
    QmPrinter* waiting = new QmPrinter;
    waiting->get_ref();
    Printer::setDefPrinter(waiting);
    dprintfx(D_ALWAYS, 0, "still waiting\n");
    // Ends the child through exit() itself, so that exit handlers get their turn before the
    // process is gone.
    exit(0);
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  EXPECT_EQ(Bodies(errors), (std::vector<std::string>{"nobody opened a log", "still waiting"}));
}

TEST(Log, TruncateOnOpenEmptiesAnOldLog) {
  struct Case {
    int truncate_on_open;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {1, {"new line"}},
      {0, {"old line", "new line"}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string log = dir.write("Log", "old line\n");
    int status = RunInChild([&] {
      OpenDefaultLog(log, "", 0, c.truncate_on_open);
      // Logged without a header, so that the file holds nothing but the two plain texts to
      // compare.
      dprintfx(D_ALWAYS | D_NOHEADER, 0, "new line\n");
    });
    ASSERT_TRUE(ExitedWith(status, 0));
    EXPECT_EQ(Bodies(log), c.expected) << "truncate " << c.truncate_on_open;
  }
}

TEST(Log, MaximumSizeRenamesTheLogToOldAndStartsAFreshOne) {
  ScratchDir dir;
  std::string log = dir.file("Log");
  const long long kMaximum = 200;
  const int kLines = 25;  // 25 lines of 40 bytes: several renames
  int status = RunInChild([&] {
    OpenDefaultLog(log, "", kMaximum);
    // "line ", 34 digits and the newline are 40 bytes, so at most five lines fit into the 200
    // bytes allowed for each file.
    for (int i = 0; i < kLines; ++i) dprintfx(D_ALWAYS | D_NOHEADER, 0, "line %034d\n", i);
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  std::vector<std::string> old_lines = Bodies(log + ".old");
  std::vector<std::string> lines = Bodies(log);
  ASSERT_FALSE(old_lines.empty());
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(FileSize(log), kMaximum);
  EXPECT_LE(FileSize(log + ".old"), kMaximum);
  // The fresh file carries on exactly where the old one ends, and ends with the last line.
  int last_old = std::stoi(old_lines.back().substr(5));
  for (size_t i = 0; i < lines.size(); ++i) {
    // substr(5) drops "line " and leaves the number. If the old file ends with 19, the fresh one
    // must read 20, 21 and so on, so no line is lost or repeated at the rename.
    EXPECT_EQ(std::stoi(lines[i].substr(5)), last_old + 1 + static_cast<int>(i));
  }
  EXPECT_EQ(std::stoi(lines.back().substr(5)), kLines - 1);
}

TEST(Log, LinesOfManyThreadsNeverInterleave) {
  ScratchDir dir;
  std::string log = dir.file("Log");
  const int kThreads = 8;
  const int kLinesEach = 500;
  int status = RunInChild([&] {
    OpenDefaultLog(log, "D_THREAD");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLinesEach; ++i) {
          // Lengths up to 3000 bytes also cross the formatter's stack buffer.
          int width = (i * 97 + t * 13) % 3000;
          dprintfx(D_THREAD, 0, "thread %d line %d width %d %s\n", t, i, width,
                   std::string(static_cast<size_t>(width), static_cast<char>('a' + t)).c_str());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  std::vector<int> next(kThreads, 0);
  for (const std::string& body : Bodies(log)) {
    int t = -1, i = -1, width = -1, used = 0;
    // %n is not counted in the result, hence 3. It stores in used the offset where the filler
    // begins, also when the width is 0 and nothing follows.
    ASSERT_EQ(sscanf(body.c_str(), "thread %d line %d width %d %n", &t, &i, &width, &used), 3)
        << body.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads) << body.substr(0, 80);
    // Lines of different threads may alternate freely, but those of one thread must keep the order
    // in which it logged them.
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(body.substr(static_cast<size_t>(used)),
              std::string(static_cast<size_t>(width), static_cast<char>('a' + t)));
  }
  // The order check alone would accept a log that stops early; the final counts prove that each
  // thread's 500 lines arrived.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesEach);
}

TEST(Log, DcopyAppendsAnotherFileToTheLog) {
  ScratchDir dir;
  std::string log = dir.file("Log");
  std::string part = dir.write("StarterLog.1", "merged one\nmerged two\n");
  int status = RunInChild([&] {
    DaemonLog destination(log.c_str(), "", 0, 0);
    CHILD_REQUIRE(destination.put("own line\n", 9) == 9);
    // The result is the number of bytes copied: two lines of 11 bytes each make 22. A missing
    // source and a destination that is not a log both give -1.
    CHILD_REQUIRE(destination.dcopy(part.c_str()) == 22);
    CHILD_REQUIRE(destination.dcopy(dir.file("missing").c_str()) == -1);
    CHILD_REQUIRE(PrinterToStdout().dcopy(part.c_str()) == -1);
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  EXPECT_EQ(ScratchDir::read(log), "own line\nmerged one\nmerged two\n");
}

TEST(Log, ALogThatCannotOpenIsReportedAndTheOldDestinationKept) {
  ScratchDir dir;
  std::string log = dir.file("Log");
  int status = RunInChild([&] {
    QmPrinter* printer = OpenDefaultLog(log, "D_ALWAYS");
    std::string bad = dir.file("no/such/dir/Log");
    // The directories do not exist, so the open fails. The printer must then keep its old log and
    // its old flags, and D_FULLDEBUG must not become enabled.
    CHILD_REQUIRE(printer->initialize(1, new DaemonLog(bad.c_str(), "D_FULLDEBUG", 0, 0)) == -1);
    CHILD_REQUIRE(!dprintf_flag_is_set(D_FULLDEBUG, 0));
    dprintfx(D_ALWAYS, 0, "still here\n");
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  std::vector<std::string> bodies = Bodies(log);
  ASSERT_EQ(bodies.size(), 2u);
  // The failure is reported in the log that stayed open, with the path that could not be opened,
  // ahead of the next ordinary line.
  EXPECT_NE(bodies[0].find("no/such/dir/Log"), std::string::npos) << bodies[0];
  EXPECT_EQ(bodies[1], "still here");
}

TEST(Log, DprintfToBufFormatsWhateverIsEnabled) {
  string buffer = "old text";
  // D_FULLDEBUG is enabled nowhere here, yet the text is built: the flags shape the result but do
  // not filter it. The old contents are replaced, not extended.
  dprintfToBuf(buffer, D_NOHEADER | D_FULLDEBUG, "%s has %d steps", "job", 3);
  EXPECT_STREQ(buffer.chars(), "job has 3 steps");
  // With D_NLS two integers stand ahead of the format; neither of them appears in the text.
  dprintfToBuf(buffer, D_NLS | D_NOHEADER, 30, 5, "%1$s: 4083-855 %2$s\n", "cm", "reason");
  EXPECT_STREQ(buffer.chars(), "cm: 4083-855 reason\n");
  dprintfToBuf(buffer, 0, "with a header");
  // Without D_NOHEADER the buffer starts with the same 15-character header as a log line.
  EXPECT_TRUE(HasHeader(buffer.chars())) << buffer.chars();
  EXPECT_STREQ(buffer.chars() + 15, "with a header");
}
