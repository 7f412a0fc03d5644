// Printers: reference counts, the default printer, debug-flag text, disabling, file destinations.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ScratchDir.h"
#include "qm/Log.h"
#include "qm/Printer.h"

namespace {

// A destination that says when it goes away.
class WatchedDestination : public PrinterObj {
 public:
  explicit WatchedDestination(bool* deleted) : deleted_(deleted) {}
  ~WatchedDestination() override { *deleted_ = true; }

 private:
  // Points to a flag of the test, which must outlive the destination because the destructor writes
  // through it.
  bool* deleted_;
};

// A destination that leaves a file behind when it goes away (seen from outside a child).
class MarkingDestination : public PrinterObj {
 public:
  explicit MarkingDestination(std::string marker) : marker_(std::move(marker)) {}
  // A bool set in a child would change only the child's memory; a file can be seen by the parent
  // as well.
  ~MarkingDestination() override {
    FILE* f = fopen(marker_.c_str(), "w");
    if (f != nullptr) fclose(f);
  }

 private:
  std::string marker_;
};

}  // namespace

TEST(Printer, IsDeletedWhenItsLastReferenceGoes) {
  bool deleted = false;
  Printer* printer = new Printer(new WatchedDestination(&deleted), D_ALWAYS);
  // A new printer starts with a count of 0, so its creator has to take the first reference. Both
  // calls return the count after the change.
  EXPECT_EQ(printer->get_ref(), 1);
  EXPECT_EQ(printer->get_ref(), 2);
  EXPECT_EQ(printer->rel_ref(), 1);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(printer->rel_ref(), 0);
  EXPECT_TRUE(deleted);
}

TEST(Printer, ADeletedDefaultPrinterIsNoLongerTheDefault) {
  Printer* printer = new Printer(nullptr, D_ALWAYS);
  printer->get_ref();
  // Making a printer the default adds no reference: the one taken above is still the last, so
  // releasing it deletes the printer. The default must then be cleared, or later log calls would
  // use freed memory.
  Printer::setDefPrinter(printer);
  EXPECT_EQ(Printer::defPrinter(), printer);
  printer->rel_ref();
  EXPECT_EQ(Printer::defPrinter(), nullptr);
}

TEST(Printer, AReleaseBelowZeroAbortsWithoutDeleting) {
  ScratchDir dir;
  std::string marker = dir.file("deleted");
  std::string errors = dir.file("stderr");
  int status = RunInChild([&] {
    RedirectStderr(errors);
    Printer* printer = new Printer(new MarkingDestination(marker), D_ALWAYS);
    // No reference was ever taken, so this release would bring the count to -1.
    printer->rel_ref();
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  // No marker file means that the destination's destructor never ran: the process aborted before
  // anything was deleted.
  EXPECT_EQ(access(marker.c_str(), F_OK), -1);
  EXPECT_NE(ScratchDir::read(errors).find("reference count"), std::string::npos);
}

TEST(Printer, DebugFlagTextSetsTheFlags) {
  struct Case {
    const char* text;
    DebugMask flags;
  };
  // D_ALWAYS is in each result, even for null or empty text, and blanks, tabs, newlines and commas
  // all separate names. D_SDO and D_SCHEDD add no bit beyond those of the name beside them.
  const Case cases[] = {
      {nullptr, D_ALWAYS},
      {"", D_ALWAYS},
      {"D_LOCKING", D_ALWAYS | D_LOCKING},
      {"D_ALWAYS D_LOCKING", D_ALWAYS | D_LOCKING},
      {"D_LOCKING,D_FULLDEBUG", D_ALWAYS | D_LOCKING | D_FULLDEBUG},
      {" \tD_XDR , D_SDO\n", D_ALWAYS | D_XDR},
      {"D_RESERVATION D_SANDBOX", D_ALWAYS | D_RESERVATION | D_SANDBOX},
      {"D_NEGOTIATE D_SCHEDD", D_ALWAYS | D_NEGOTIATE},
  };
  QmPrinter printer(nullptr, D_ALWAYS);
  for (const Case& c : cases) {
    // The same printer serves all cases, so each call must replace the earlier flags: D_LOCKING
    // from one row may not survive into the next.
    printer.set_debug_flags(c.text);
    EXPECT_EQ(printer.flags(), c.flags) << (c.text ? c.text : "(null)");
  }
}

TEST(Printer, UnknownDebugFlagsAreReportedOnceAndIgnored) {
  ScratchDir dir;
  std::string log = dir.file("Log");
  int status = RunInChild([&] {
    QmPrinter* printer = new QmPrinter;
    printer->get_ref();
    Printer::setDefPrinter(printer);
    CHILD_REQUIRE(printer->initialize(1, new DaemonLog(log.c_str(), "D_LOCKING", 0, 0)) == 0);
    // D_BOGUS appears twice but is reported once. Names are matched with their case, so
    // d_fulldebug is unknown as well, while the valid D_LOCKING between them still takes effect.
    printer->set_debug_flags("D_BOGUS,D_LOCKING D_BOGUS d_fulldebug");
    CHILD_REQUIRE(printer->flags() == (D_ALWAYS | D_LOCKING));
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  std::vector<std::string> lines = SplitLines(ScratchDir::read(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("D_BOGUS"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("d_fulldebug"), std::string::npos) << lines[1];
}

TEST(Printer, EnabledMaskIsTheUnionOfEnabledPrinters) {
  int status = RunInChild([] {
    // Runs in a child, where printers left by other tests in this process cannot have widened the
    // mask.
    CHILD_REQUIRE(!dprintf_flag_is_set(D_LOCKING | D_STREAM, 0));
    Printer locking(nullptr, D_LOCKING);
    Printer stream(nullptr, D_STREAM | D_NOHEADER);
    CHILD_REQUIRE(dprintf_flag_is_set(D_LOCKING, 0));
    CHILD_REQUIRE(dprintf_flag_is_set(D_STREAM, 0));
    // D_NOHEADER was given to the stream printer, but as a modifier it never counts as an enabled
    // category.
    CHILD_REQUIRE(!dprintf_flag_is_set(D_NOHEADER, 0));
    CHILD_REQUIRE(dprintf_flag_is_set(D_ALWAYS, 0));
    // Disabling a printer takes its categories out of the union at once, though the object still
    // exists. Changing flags and destroying a printer must recompute the mask in the same way.
    locking.disablePrint();
    CHILD_REQUIRE(!dprintf_flag_is_set(D_LOCKING, 0));
    stream.set_flags(D_FULLDEBUG);
    CHILD_REQUIRE(!dprintf_flag_is_set(D_STREAM, 0));
    CHILD_REQUIRE(dprintf_flag_is_set(D_FULLDEBUG, 0));
    {
      Printer during(nullptr, D_JOB);
      CHILD_REQUIRE(dprintf_flag_is_set(D_JOB, 0));
    }
    CHILD_REQUIRE(!dprintf_flag_is_set(D_JOB, 0));
    CHILD_REQUIRE(dprintf_flag_is_set(D_ALWAYS, 0));
  });
  EXPECT_TRUE(ExitedWith(status, 0));
}

TEST(Printer, DisabledDefaultPrinterPrintsNothingMore) {
  ScratchDir dir;
  std::string out = dir.file("out");
  int status = RunInChild([&] {
    Printer* printer = new Printer(new PrinterToFile(fopen(out.c_str(), "w"), "out", 1), D_ALWAYS);
    printer->get_ref();
    Printer::setDefPrinter(printer);
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "before\n");
    printer->disablePrint();
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "after\n");
    // Drops the only reference, which deletes the printer and its destination, so the file is
    // complete before the parent reads it.
    printer->rel_ref();
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  EXPECT_EQ(ScratchDir::read(out), "before\n");
}

TEST(Printer, SilentPrinterSwallowsLines) {
  ScratchDir dir;
  std::string errors = dir.file("stderr");
  int status = RunInChild([&] {
    RedirectStderr(errors);
    // A printer built with a null destination discards its lines. That differs from a QmPrinter
    // still waiting for its log, whose lines are kept and end up on standard error.
    Printer* silent = new Printer(nullptr, D_ALWAYS);
    silent->get_ref();
    Printer::setDefPrinter(silent);
    dprintfx(D_ALWAYS, 0, "swallowed\n");
    exit(0);
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  EXPECT_EQ(ScratchDir::read(errors), "");
}

TEST(Printer, FileDestinationKeepsTheOrderOfTheProgramsOwnWrites) {
  ScratchDir dir;
  std::string out = dir.file("out");
  int status = RunInChild([&] {
    FILE* file = fopen(out.c_str(), "w");
    Printer* printer = new Printer(new PrinterToFile(file, "out", 1), D_ALWAYS);
    printer->get_ref();
    Printer::setDefPrinter(printer);
    fprintf(file, "first\n");  // still in the FILE's buffer
    // The first line has not left the FILE's buffer yet. A write straight to the descriptor would
    // overtake it, so the destination has to respect what is already buffered.
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "second\n");
    fprintf(file, "third\n");
    printer->rel_ref();  // closes the file
  });
  ASSERT_TRUE(ExitedWith(status, 0));
  EXPECT_EQ(ScratchDir::read(out), "first\nsecond\nthird\n");
}

TEST(Printer, DestinationsAnswerTheirNamesAndFiles) {
  PrinterToStdout out;
  PrinterToStderr err;
  EXPECT_STREQ(out.getName(), "stdout");
  EXPECT_EQ(out.get_fp(), stdout);
  EXPECT_EQ(out.open(), 0);
  EXPECT_STREQ(err.getName(), "stderr");
  EXPECT_EQ(err.get_fp(), stderr);
  EXPECT_EQ(err.open(), 0);
  // Constructing a log only records its settings. The directory is absent, so open() fails, and
  // put() on the unopened log returns -1 instead of a byte count.
  DaemonLog log("/nowhere/Log", "D_ALWAYS", 100, 1);
  EXPECT_STREQ(log.getName(), "/nowhere/Log");
  EXPECT_STREQ(log.debug_flags(), "D_ALWAYS");
  EXPECT_EQ(log.max_size(), 100);
  EXPECT_EQ(log.truncate_on_open(), 1);
  EXPECT_EQ(log.open(), -1);
  EXPECT_EQ(log.put("x\n", 2), -1);
  PrinterObj base;
  EXPECT_EQ(base.get_fp(), nullptr);
}

TEST(Printer, DprintfxOfAStringWritesAndDeletesIt) {
  ScratchDir dir;
  std::string out = dir.file("out");
  {
    PrinterToFile destination(fopen(out.c_str(), "w"), "out", 1);
    // The call takes ownership of the string, which therefore has to come from new. It returns the
    // bytes written, 10 with the newline; the block then ends so that the file is closed before it
    // is read.
    EXPECT_EQ(destination.dprintfx(new string("a message\n")), 10);
  }
  EXPECT_EQ(ScratchDir::read(out), "a message\n");
}

namespace {
// The routine is a plain function pointer without a context argument, so it can find the test's
// vector only through a global.
std::vector<std::string>* routed_lines = nullptr;
void collect_line(const char* text) { routed_lines->push_back(text); }
}  // namespace

TEST(Printer, ExternRoutineReceivesEveryLineItAccepts) {
  std::vector<std::string> lines;
  routed_lines = &lines;
  Printer* printer = new Printer(new ExternDprintfRoutine(collect_line), D_ALWAYS | D_FILES);
  printer->get_ref();
  Printer::setDefPrinter(printer);
  dprintfx(D_ALWAYS | D_NOHEADER, 0, "first %d\n", 1);
  dprintfx(D_FULLDEBUG | D_NOHEADER, 0, "not this one\n");
  dprintfx(D_FILES | D_NOHEADER, 0, "files\n");
  // This test runs in the gtest process itself, so it has to undo its changes: first the default,
  // then the printer, and last the pointer that the routine uses.
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  routed_lines = nullptr;
  EXPECT_EQ(lines, (std::vector<std::string>{"first 1\n", "files\n"}));
}
