// The commands' shared helpers at their edges: empty against null lists, where the identifier
// parsers stop, which records reach the identifier lists, list growth, cluster words and the
// central-manager file, and the command's fast exit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "CmdUtil.h"
#include "LogCapture.h"
#include "ScratchDir.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/MachineTable.h"
#include "qm/Printer.h"

namespace {

// A null-terminated word array over texts the test keeps.
class Words {
 public:
  Words(std::initializer_list<const char*> words) {
    for (const char* word : words) texts_.emplace_back(word);
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  explicit Words(const std::vector<std::string>& words) : texts_(words) {
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  char** begin() { return pointers_.data(); }
  // The index the cursor stands on.
  int at(char** cursor) { return static_cast<int>(cursor - pointers_.data()); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// A host name the resolver refuses without asking the network (a label above 63 characters), so
// that it stays as it is and no test waits on a name server.
std::string unresolvable(const std::string& name) { return name + std::string(64, 'q'); }

std::vector<std::string> texts_of(char** list) {
  std::vector<std::string> texts;
  for (char** word = list; word != nullptr && *word != nullptr; ++word) texts.emplace_back(*word);
  return texts;
}

class CmdUtil : public ::testing::Test {
 protected:
  void SetUp() override { MyName = const_cast<char*>("qmtool"); }
  LogCapture log_{D_ALWAYS};
};

TEST_F(CmdUtil, WordListsAreEmptyBeforeAnOptionAndNullAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool hosts;
    bool null;
    std::vector<std::string> expected;
    int stop;  // index of the word the cursor stays on
  };
  std::vector<Case> cases = {
      {"-h then -u", {"-u", "x"}, true, false, {}, 0},
      {"-h at the end", {}, true, true, {}, 0},
      {"names up to an option", {"alice", "bob", "-c", "x"}, false, false, {"alice", "bob"}, 2},
      {"names to the end", {"alice"}, false, false, {"alice"}, 1},
      {"host made full", {"localhost"}, true, false, {canonical_host_name("localhost").chars()}, 1},
      {"unresolvable host stays", {unresolvable("No-Such-Host")}, true, false, {unresolvable("No-Such-Host")}, 1},
  };
  for (const Case& c : cases) {
    Words words(c.words);
    char** cursor = words.begin();
    int count = -1;
    char** list = c.hosts ? GetHosts2(&cursor, &count) : GetStrings2(&cursor, &count);
    EXPECT_EQ(list == nullptr, c.null) << c.name;
    EXPECT_EQ(texts_of(list), c.expected) << c.name;
    EXPECT_EQ(count, static_cast<int>(c.expected.size())) << c.name;
    EXPECT_EQ(words.at(cursor), c.stop) << c.name;
    free_strings(list);
  }
}

TEST_F(CmdUtil, GetProcsTakesEveryWordAndGetProcs2StopsAtAnOption) {
  const std::string a = unresolvable("a") + ".1";
  const std::string b = unresolvable("b") + ".2";
  Words words(std::vector<std::string>{a, "-x", b});
  char** cursor = words.begin();
  PROC_ID* ids = reinterpret_cast<PROC_ID*>(1);
  EXPECT_EQ(GetProcs(&cursor, &ids), 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(log_.count_containing(
                "qmtool: 4071-232 The format of character string specified \"-x\" is not valid for a Quarrymill job or "
                "job step."),
            1);

  cursor = words.begin();
  int count = -1;
  ASSERT_EQ(GetProcs2(&cursor, &ids, &count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(words.at(cursor), 1);
  EXPECT_EQ(ids[0].job_number, 1);
  EXPECT_EQ(ids[0].step_number, -1);
  EXPECT_EQ(ids[1].job_number, 0);
  free(ids);

  Words none{};
  cursor = none.begin();
  ASSERT_EQ(GetProcs2(&cursor, &ids, &count), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ids[0].job_number, 0);
  free(ids);
}

TEST_F(CmdUtil, ConvertToProcIdReadsHostJobAndStep) {
  struct Case {
    const char* word;
    bool good;
    const char* host;  // null: this machine
    int job;
    int step;
  };
  const std::string local = local_host_name().chars();
  const std::string odd = unresolvable("No-Such-Host");
  const std::string node = unresolvable("node");
  const std::string full = odd + ".12.3";
  const std::string node_job = node + ".12";
  const std::string local_job = "localhost.7.1";
  const std::string canonical_local = canonical_host_name("localhost").chars();
  for (const Case& c : std::vector<Case>{
           {full.c_str(), true, odd.c_str(), 12, 3},
           {node_job.c_str(), true, node.c_str(), 12, -1},
           {local_job.c_str(), true, canonical_local.c_str(), 7, 1},
           {"12.3", true, nullptr, 12, 3},
           {"12", true, nullptr, 12, -1},
           {"node7.0", false, nullptr, 0, 0},
           {"node7.0.1", false, nullptr, 0, 0},
           {"node7", false, nullptr, 0, 0},
           {"node7.12.x", false, nullptr, 0, 0},
           {"node7..12", false, nullptr, 0, 0},
           {"node7.12.", false, nullptr, 0, 0},
           {"node7.99999999999", false, nullptr, 0, 0},
           {"", false, nullptr, 0, 0},
       }) {
    PROC_ID* id = ConvertToProcId(c.word);
    ASSERT_EQ(id != nullptr, c.good) << c.word;
    if (id == nullptr) continue;
    EXPECT_EQ(id->host_name, c.host != nullptr ? std::string(c.host) : local) << c.word;
    EXPECT_EQ(id->job_number, c.job) << c.word;
    EXPECT_EQ(id->step_number, c.step) << c.word;
  }
  // A copied record keeps its host after the next conversion.
  const std::string first_word = unresolvable("hosta") + ".5";
  const std::string second_word = unresolvable("hostb") + ".6";
  PROC_ID first = *ConvertToProcId(first_word.c_str());
  ConvertToProcId(second_word.c_str());
  EXPECT_EQ(std::string(first.host_name), unresolvable("hosta"));
}

TEST_F(CmdUtil, IdentifierListsSortRecordsByStep) {
  std::string long_host(256, 'h');
  PROC_ID ids[] = {
      {4, -1, const_cast<char*>("a")},          // the whole job: job list
      {4, 0, const_cast<char*>("a")},           // a step: step list
      {5, -2, const_cast<char*>("a")},          // below -1: passed over
      {-3, 0, const_cast<char*>("a")},          // negative job: passed over
      {6, 1, nullptr},                          // no host: passed over
      {7, 1, long_host.data()},                 // 256 characters: passed over
      {8, 2, const_cast<char*>("b")},
      {0, 0, nullptr},
  };
  char** steps = nullptr;
  char** jobs = nullptr;
  int step_count = -1;
  int job_count = -1;
  ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &step_count, &job_count), 1);
  EXPECT_EQ(texts_of(steps), (std::vector<std::string>{"a.4.0", "b.8.2"}));
  EXPECT_EQ(texts_of(jobs), (std::vector<std::string>{"a.4"}));
  EXPECT_EQ(step_count, 2);
  EXPECT_EQ(job_count, 1);
  free_strings(steps);
  free_strings(jobs);

  PROC_ID empty[] = {{0, 0, nullptr}};
  EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, empty), 0);
  EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, nullptr), 0);
  EXPECT_EQ(steps, nullptr);
  EXPECT_EQ(jobs, nullptr);
}

TEST_F(CmdUtil, ListsGrowByThirtyTwoPastTheFirst128) {
  std::vector<std::string> names;
  for (int i = 0; i < 130; ++i) names.push_back(unresolvable("host" + std::to_string(i)));
  Words words(names);
  char** cursor = words.begin();
  int count = 0;
  char** hosts = GetHosts2(&cursor, &count);
  EXPECT_EQ(count, 130);
  EXPECT_EQ(texts_of(hosts), names);
  free_strings(hosts);

  char** list = new_word_list();
  int capacity = 128;
  int stored = 0;
  std::vector<int> capacities;
  for (int i = 0; i < 193; ++i) {
    ASSERT_EQ(append_word(&list, &capacity, &stored, "w"), 0);
    if (capacities.empty() || capacities.back() != capacity) capacities.push_back(capacity);
    EXPECT_EQ(list[stored], nullptr);  // the terminator stays cleared
  }
  EXPECT_EQ(capacities, (std::vector<int>{128, 160, 192, 224}));
  EXPECT_EQ(word_list_size(list), 193);
  free_strings(list);

  std::vector<std::string> many;
  for (int i = 1; i <= 200; ++i) many.push_back(unresolvable("h") + "." + std::to_string(i));
  Words ids(many);
  cursor = ids.begin();
  PROC_ID* procs = nullptr;
  ASSERT_EQ(GetProcs2(&cursor, &procs, &count), 1);
  EXPECT_EQ(count, 200);
  EXPECT_EQ(procs[199].job_number, 200);
  EXPECT_EQ(procs[200].job_number, 0);
  free(procs);
}

TEST_F(CmdUtil, ClusterWordsAreStrippedAndAllAddsNothingHere) {
  Words words{" c1 ", "c2", " all ", "c1", "-x", "c3"};
  char** cursor = words.begin();
  SimpleVector<string> clusters(0, 5);
  clusters.insert(string("c2"));
  GetClusters(&cursor, nullptr, clusters);
  ASSERT_EQ(clusters.size(), 2);
  EXPECT_STREQ(clusters[0].chars(), "c2");
  EXPECT_STREQ(clusters[1].chars(), "c1");
  EXPECT_EQ(words.at(cursor), 4);
}

// "all" is the local cluster, then the remote clusters that can be asked and can answer (both
// host lists), in the file's order; a name given before stays first and nothing is added twice.
TEST_F(CmdUtil, AllNamesTheLocalClusterThenTheUsableRemoteOnes) {
  ScratchDir dir;
  std::string admin = dir.write("Qmill_admin",
                                "[cluster south]\noutbound_schedds = s1\ninbound_schedds = s1\n"
                                "[cluster east]\nlocal = true\n"
                                "[cluster north]\noutbound_schedds = n1\n"
                                "[cluster west]\noutbound_schedds = w1\ninbound_schedds = w2\n");
  setenv("QMILL_CONFIG", dir.write("Qmill_config", "ADMIN_FILE = " + admin + "\n").c_str(), 1);
  ASSERT_EQ(config("qmtool", 0), 0);
  unsetenv("QMILL_CONFIG");
  Words words{"west", " all", "all "};
  char** cursor = words.begin();
  SimpleVector<string> clusters(0, 5);
  GetClusters(&cursor, QmConfig::this_cluster, clusters);
  std::vector<std::string> names;
  for (int i = 0; i < clusters.size(); ++i) names.emplace_back(clusters[i].chars());
  EXPECT_EQ(names, (std::vector<std::string>{"west", "east", "south"}));
}

// The death tests' child prints on standard error, where the test looks for the message.
void print_on_stderr() {
  MyName = const_cast<char*>("qmtool");
  Printer* err = new Printer(new PrinterToStderr(), D_ALWAYS);
  err->get_ref();
  Printer::setDefPrinter(err);
}

void clusters_with_any() {
  print_on_stderr();
  Words words{"c1", " any "};
  char** cursor = words.begin();
  SimpleVector<string> clusters(0, 5);
  GetClusters(&cursor, nullptr, clusters);
}

TEST(CmdUtilDeath, AnyAndTheEndingMessagesEndTheCommand) {
  EXPECT_EXIT(clusters_with_any(), ::testing::ExitedWithCode(1),
              "The reserved word \"any\" is not a valid value for -X for this command.");
  EXPECT_EXIT(
      {
        print_on_stderr();
        InternalErrors();
      },
      ::testing::ExitedWithCode(1), "qmtool: 4071-176 Internal errors detected. Exiting.");
  EXPECT_EXIT(
      {
        print_on_stderr();
        OutOfMemory();
      },
      ::testing::ExitedWithCode(1), "qmtool: 4071-010 Unable to allocate memory.");
}

// Everything a descriptor gives until its end.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// A child whose standard output and error are pipes (so C stdio buffers them fully) writes through
// every buffered stream, then leaves through exit_command: each line still reaches its pipe, in
// order, and the status is the one given.
TEST(CmdUtilExit, ExitCommandWritesEveryBufferedLineToItsPipe) {
  int out[2];
  int err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  std::cout.flush();
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    std::printf("stdio line\n");
    std::cout << "stream line\n";
    std::printf("last line without its end");
    std::clog << "log line\n";
    std::fprintf(stderr, "error line\n");
    exit_command(7);
  }
  close(out[1]);
  close(err[1]);
  std::string standard_output = read_to_end(out[0]);
  std::string standard_error = read_to_end(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // The C++ stream is synchronised with stdio, so the lines keep the order they were written in.
  EXPECT_EQ(standard_output, "stdio line\nstream line\nlast line without its end");
  EXPECT_EQ(standard_error, "log line\nerror line\n");
}

TEST_F(CmdUtil, CentralManagerFileKeepsWhatItReads) {
  ScratchDir dir;
  EXPECT_EQ(ReadCmRec(dir.path().c_str()), nullptr);  // no file: the caller falls back
  EXPECT_EQ(ReadCmRec(nullptr), nullptr);

  struct Case {
    const char* name;
    std::string contents;
    std::string expected;
  };
  std::string long_name(300, 'x');
  long_name.replace(0, 3, "cm.");
  for (const Case& c : std::vector<Case>{
           {"empty file: empty name", "", ""},
           {"bare name", "cm1.example", "cm1.example"},
           {"blanks and line end kept", " cm1\n", " cm1\n"},
           {"300 bytes: the first 256", long_name, long_name.substr(0, 256)},
       }) {
    dir.write("Qmill_CM", c.contents);
    char* name = ReadCmRec(dir.path().c_str());
    ASSERT_NE(name, nullptr) << c.name;
    EXPECT_EQ(std::string(name), c.expected) << c.name;
    free(name);
  }
}

TEST_F(CmdUtil, CentralManagerFileOpensUnderMask022) {
  ScratchDir dir;
  mode_t previous = umask(077);
  FILE* file = OpenCmFile(dir.path().c_str(), "w");
  mode_t during = umask(previous);
  ASSERT_NE(file, nullptr);
  fputs("cm1", file);
  fclose(file);
  EXPECT_EQ(during, 077u);  // the caller's mask is back
  struct stat status = {};
  ASSERT_EQ(stat(dir.file("Qmill_CM").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(OpenCmFile(nullptr, "rb"), nullptr);
  EXPECT_EQ(OpenCmFile(dir.file("missing").c_str(), "rb"), nullptr);
}

TEST_F(CmdUtil, DirectoryLeavingNoRoomForTheFileNameOpensNothing) {
  // The directory is padded so that "<directory>/Qmill_CM" is 4096 characters: one more than the
  // buffer holds with its null. Cut to fit, the path would name "Qmill_C", which exists: the
  // readers must answer null rather than open it.
  ScratchDir dir;
  dir.write("Qmill_C", "wrong");
  std::string directory = dir.path();
  const size_t wanted = 4096 - std::string("/Qmill_CM").size();
  while (directory.size() + 2 <= wanted) directory += "/.";
  if (directory.size() < wanted) directory += "/";
  ASSERT_EQ(directory.size() + 9, 4096u);
  FILE* cut = fopen((directory + "/Qmill_C").c_str(), "rb");  // the cut path does open
  ASSERT_NE(cut, nullptr);
  fclose(cut);
  EXPECT_EQ(OpenCmFile(directory.c_str(), "rb"), nullptr);
  EXPECT_EQ(ReadCmRec(directory.c_str()), nullptr);
}

TEST_F(CmdUtil, CommandLineCheckFindsNonAscii) {
  char program[] = "qmtool";
  char plain[] = "-h";
  char accented[] = "h\xc3\xa9te";
  char* good[] = {program, plain, nullptr};
  char* bad[] = {program, plain, accented, nullptr};
  EXPECT_EQ(NLS_CommandLineCheck(2, good, program), 0);
  EXPECT_NE(NLS_CommandLineCheck(3, bad, program), 0);
}

}  // namespace
