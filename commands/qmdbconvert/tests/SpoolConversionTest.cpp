// The pieces of the spool conversion in-process: the OpSys rewrite, the conversion's job object
// with the previous layout's 64-bit word, and the undoing of a half-done rename.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "LmJob.h"
#include "ScratchDir.h"
#include "SpoolConversion.h"
#include "qm/JobQueue.h"
#include "qm/Node.h"
#include "qm/Step.h"

namespace {

// A rewrite needs the whole name, a comparison operator and a quoted value. A letter or digit
// touching the name, a single = or a bare value leaves the text alone, with a count of 0. Blanks
// and tabs around the operator are kept, and an unterminated value comes out closed.
TEST(SpoolConversion, ConvertOpSysRewritesOnlyQuotedComparisonsOfTheName) {
  const struct {
    const char* text;
    const char* converted;
    int replaced;
  } cases[] = {
      {"(Arch == \"x86_64\") && (OpSys == \"OldOS\")", "(Arch == \"x86_64\") && (OpSys == \"Linux\")", 1},
      {"OpSys != \"OldOS\"", "OpSys != \"Linux\"", 1},
      {"MyOpSys == \"OldOS\"", "MyOpSys == \"OldOS\"", 0},
      {"2OpSys == \"OldOS\"", "2OpSys == \"OldOS\"", 0},
      {"OpSys == OldOS", "OpSys == OldOS", 0},
      {"(Memory > 64) && OpSys", "(Memory > 64) && OpSys", 0},
      {"OpSys = \"OldOS\"", "OpSys = \"OldOS\"", 0},
      {"OpSysName == \"OldOS\"", "OpSysName == \"OldOS\"", 0},
      {"OpSys>=\"A\" || (OpSys\t=<  \"B\") || OpSys<\"C\"", "OpSys>=\"Linux\" || (OpSys\t=<  \"Linux\") || OpSys<\"Linux\"",
       3},
      {"OpSys => \"A\" && OpSys > \"B\" && OpSys <= \"C\"", "OpSys => \"Linux\" && OpSys > \"Linux\" && OpSys <= \"Linux\"",
       3},
      {"OpSys == \"unterminated", "OpSys == \"Linux\"", 1},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // The text is changed in place and the count returned. The new value is passed with its quotes
    // already on, as it goes into the expression as it is.
    EXPECT_EQ(c.replaced, convertOpSys(text, "\"Linux\"")) << c.text;
    EXPECT_EQ(c.converted, text) << c.text;
  }
}

TEST(SpoolConversion, MakeCompatibleConvertsEveryNodesRequirementsAndPreferences) {
  ContextRef<Job> job(allocateLmJob(), "test");
  for (int number = 0; number < 2; ++number) {
    Step* step = new Step;
    step->setNumber(number);
    for (int n = 0; n < 2; ++n) {
      Node* node = new Node;
      node->requirements = "(OpSys == \"OldOS\")";
      node->preferences = "OpSys != \"OldOS\"";
      step->addNode(node);
    }
    job->steps()->addStep(step);
  }
  // Two steps of two nodes with two expressions each: 2 * 2 * 2 = 8 replacements.
  EXPECT_EQ(8, makeCompatible(job.get(), "\"Linux\""));
  UiListCursor steps = nullptr;
  for (Step* step = job->steps()->first(steps); step != nullptr; step = job->steps()->next(steps)) {
    // A fresh null cursor for each step, so that the walk starts at that step's first node.
    UiListCursor nodes = nullptr;
    for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) {
      EXPECT_STREQ("(OpSys == \"Linux\")", node->requirements.chars());
      EXPECT_STREQ("OpSys != \"Linux\"", node->preferences.chars());
    }
  }
}

TEST(SpoolConversion, TheQuotedValueMayHoldNeitherQuoteNorBackslash) {
  EXPECT_FALSE(unquotable("Linux"));
  EXPECT_FALSE(unquotable("Linux 6.1"));
  EXPECT_TRUE(unquotable("Li\"nux"));
  EXPECT_TRUE(unquotable("Linux\\"));
  // A null pointer is refused like a bad character, so a caller need not test for it first.
  EXPECT_TRUE(unquotable(nullptr));
}

// The previous layout's word (a 64-bit 22022) reaches the converted record, beside the current
// layout's submit directory under the same code; the current Job reads that record and keeps its
// own items.
TEST(SpoolConversion, ThePreviousWordTravelsThroughTheSpoolAndTheCurrentJobPassesItOver) {
  ScratchDir dir;
  const std::string name = dir.file("job_queue");
  {
    // The block destroys the writing queue before the same files are opened for reading.
    ContextRef<Job> job(allocateLmJob(), "test");
    job->setNumber(4);
    job->submit_directory = "/home/alice";
    // 2^32 + 1 does not fit in 32 bits, so a narrowed store or read would show as 1.
    static_cast<LmJob*>(job.get())->previous_word = 4294967297LL;
    JobQueue queue(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(0, queue.store(job.get(), 1));
  }
  JobQueue queue(name.c_str(), O_RDONLY, 0600);
  // The hook decides which class fetch() builds, so it must be set before the call and cleared
  // after it. The second fetch of the same record, with the hook null, gives a plain Job.
  Job::_allocFcn = allocateLmJob;
  ContextRef<Job> converted("test");
  converted.adopt(queue.fetch(4));
  Job::_allocFcn = nullptr;
  ASSERT_TRUE(converted);
  auto* lm = dynamic_cast<LmJob*>(converted.get());
  ASSERT_NE(nullptr, lm);
  EXPECT_EQ(4294967297LL, lm->previous_word);
  EXPECT_STREQ("/home/alice", lm->submit_directory.chars());

  ContextRef<Job> current("test");
  current.adopt(queue.fetch(4));
  ASSERT_TRUE(current);
  // The cast fails on the current class, while the submit directory checked next shows that the
  // extra word did not disturb the reading of the item sharing its code.
  EXPECT_EQ(nullptr, dynamic_cast<LmJob*>(current.get()));
  EXPECT_STREQ("/home/alice", current->submit_directory.chars());

  Element* word = lm->fetch(LmJobStructure::kPreviousWord);
  long long value = 0;
  ASSERT_NE(nullptr, word);
  EXPECT_TRUE(word->to_int64(value));
  EXPECT_EQ(4294967297LL, value);
  // The element was handed out to the caller, who gives it back once the value has been copied
  // out.
  word->deallocate();
}

TEST(SpoolConversion, AFailedPagRenameTakesTheDirRenameBack) {
  ScratchDir dir;
  const std::string from = dir.write("queue.dir", "d"), pag = dir.write("queue.pag", "p");
  ASSERT_EQ(0, mkdir(dir.file("moved.pag").c_str(), 0700));
  // A non-empty directory cannot be replaced by the rename, so the .pag step fails after the .dir
  // step has succeeded.
  dir.write("moved.pag/in_the_way", "x");
  EXPECT_EQ(-1, renameFiles(dir.file("queue").c_str(), dir.file("moved").c_str()));
  EXPECT_EQ("d", ScratchDir::read(from));
  EXPECT_EQ("p", ScratchDir::read(pag));
  EXPECT_NE(0, access(dir.file("moved.dir").c_str(), F_OK));

  // The same source pair now moves to a free name, which works only if the failed attempt left
  // both files where they were.
  EXPECT_EQ(0, renameFiles(dir.file("queue").c_str(), dir.file("other").c_str()));
  EXPECT_EQ("d", ScratchDir::read(dir.file("other.dir")));
  EXPECT_EQ("p", ScratchDir::read(dir.file("other.pag")));
}

}  // namespace
