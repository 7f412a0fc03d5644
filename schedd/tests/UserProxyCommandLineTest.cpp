// qmuserproxy's command line: usage, refused words and the version line, before any stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProgramRun.h"
#include "ScratchDir.h"

namespace {

// Looked for anywhere in standard error, so other text may surround it; the blank before the
// newline is part of what must match.
const char* const kUsage = "Usage: qmuserproxy [-v] [-i|-f] [-d|-r|-w|-rw] \n";
const char* const kOnlySchedd = "This binary should only ever be invoked by the Qmill_schedd daemon.\n";

// Puts the program's path in front, so a test passes only the arguments; the words come by value
// because this insertion changes them.
ProgramRun run_proxy(const ScratchDir& dir, std::vector<std::string> words) {
  words.insert(words.begin(), QM_USERPROXY);
  return run_program(dir, words, "", 20000);
}

}  // namespace

TEST(UserProxyCommandLine, AloneItPrintsTheUsageOnStandardErrorAndExits2) {
  ScratchDir dir;
  ProgramRun ran = run_proxy(dir, {});
  EXPECT_EQ(2, ran.code) << ran.all();
  EXPECT_NE(std::string::npos, ran.err.find(kUsage)) << ran.all();
  EXPECT_NE(std::string::npos, ran.err.find(kOnlySchedd)) << ran.all();
  EXPECT_EQ("", ran.out);
}

TEST(UserProxyCommandLine, RefusedWordsAreUsageErrors) {
  const std::string big(1024, 'd');
  // One string is one argument: the whole "-p ..." text is a single word whose fields are parted
  // by blanks, so a blank inside the directory shifts every field after it.
  const std::vector<std::vector<std::string>> refused = {
      {"-i", "-f"},
      {"-f", "-i"},
      {"-r", "-d"},
      {"-w", "-d"},
      {"-r", "-w"},
      {"-d", "-r"},
      {"-d", "-p /home/u 7 hostA 1 a.out"},
      {"-rx"},
      {"-x"},
      {"-i", "-p /home/u 7 hostA 1"},                    // a missing field
      {"-i", "-p /home/u seven hostA 1 a.out"},          // a number that is none
      {"-i", "-p /home/u 7 hostA 1x a.out"},
      {"-i", "-p /" + big + " 7 hostA 1 a.out"},         // a field of 1024 bytes
      {"-i", "-p /home/u  7 hostA 1 a.out"},              // two blanks: an empty field
      {"-i", "-p /home/my dir 7 hostA 1 a.out -w"},      // a blank in the directory
      {"-i", "-p /home/u 7 hostA 1 a.out -x"},
      {"-r", "-p /home/u 7 hostA 1 a.out"},
      {"-i", "-f", "-p /home/u 7 hostA 1 a.out"},
  };
  ScratchDir dir;
  for (const auto& words : refused) {
    ProgramRun ran = run_proxy(dir, words);
    std::string shown;
    // Cut to 40 characters, so that the row with the long directory keeps the failure text
    // readable.
    for (const auto& w : words) shown += "[" + w.substr(0, 40) + "]";
    EXPECT_EQ(2, ran.code) << shown << "\n" << ran.all();
    EXPECT_NE(std::string::npos, ran.err.find(kUsage)) << shown;
    EXPECT_EQ("", ran.out) << shown;
  }
}

TEST(UserProxyCommandLine, VersionLineOnStandardOutputEndsIn131) {
  ScratchDir dir;
  // The second row shows -v answered although other words precede it, and that -rwx is accepted
  // there while -rx is a usage error above.
  for (const auto& words : std::vector<std::vector<std::string>>{{"-v"}, {"-f", "-rwx", "-v"}}) {
    ProgramRun ran = run_proxy(dir, words);
    EXPECT_EQ(0, ran.code) << ran.all();
    ASSERT_FALSE(ran.out.empty()) << ran.all();
    // Together with the next check this means a single line that ends in its only newline.
    EXPECT_EQ(1, std::count(ran.out.begin(), ran.out.end(), '\n')) << ran.out;
    EXPECT_EQ("131\n", ran.out.substr(ran.out.size() - 4)) << ran.out;
  }
}
