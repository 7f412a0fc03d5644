// The command runner in the test process: output into the message window, the submit error
// pop-up, the output pop-ups of tkPopen, failures to set a command up, and the reaping of ended
// children through the self-pipe.
#include <gtest/gtest.h>

#include <Xm/Text.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "InProcess.h"
#include "MessageWindow.h"
#include "Messages.h"
#include "Runner.h"

namespace gui_test {
namespace {

class RunnerTest : public InProcess {
 protected:
  static bool window_has(const std::string& text) {
    return pump_until([&] { return window_text().find(text) != std::string::npos; });
  }
  // The children of this process that ended and were not reaped.
  static int zombie_children() {
    int zombies = 0;
    DIR* folder = opendir("/proc");
    while (dirent* entry = readdir(folder)) {
      std::string stat = ScratchDir::read(std::string("/proc/") + entry->d_name + "/stat");
      size_t end = stat.rfind(')');
      if (end == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) == 2 && state == 'Z' && parent == getpid()) {
        zombies++;
      }
    }
    closedir(folder);
    return zombies;
  }
  static int open_descriptors() {
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    while (dirent* entry = readdir(folder)) count += entry->d_name[0] != '.';
    closedir(folder);
    return count;
  }
};

int completions = 0;
void count_completion(XtPointer, XtIntervalId*) { completions++; }

TEST_F(RunnerTest, OutputReachesTheWindowUnchangedAndUnknownCommandsShowTheShellsText) {
  start({});
  tkSystem("printf '%s\\n' 50%");
  EXPECT_TRUE(window_has("50%\n")) << window_text();
  tkSystem("no_such_command_here_4711");
  EXPECT_TRUE(window_has("no_such_command_here_4711: not found")) << window_text();
  EXPECT_TRUE(pump_until([] { return running_child_count() == 0; }));
}

TEST_F(RunnerTest, SubmissionErrorPiecesGoToTheWindowAndTheFirstTenToThePopup) {
  start({});
  std::string log = dir_.file("window.log");
  message_area.log_stream = fopen(log.c_str(), "w");
  message_area.logging = 1;
  // Each piece is written once the previous one has reached the window (and so its log), so
  // every piece is one read.
  std::string command = "qmsubmit() { for i in 01 02 03 04 05 06 07 08 09 10 11; do printf 'piece%s\\n' $i >&2; "
                        "until grep -q piece$i " + log + "; do sleep 0.01; done; done; echo submitted; }; qmsubmit";
  completions = 0;
  static CommandCompletion completion = {count_completion};
  tkSystem(command.c_str(), &completion);
  ASSERT_TRUE(pump_until([] { return errdetails_window != nullptr && viewable(errdetails_window); }));
  std::string window = window_text();
  for (int i = 1; i <= 11; i++) {
    char piece[32];
    snprintf(piece, sizeof piece, "piece%02d\n", i);
    EXPECT_NE(window.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(text_of(errdetails_window),
            "piece01\npiece02\npiece03\npiece04\npiece05\npiece06\npiece07\npiece08\npiece09\npiece10\n");
  EXPECT_TRUE(pump_until([] { return completions == 1; }));
  pump();
  EXPECT_EQ(completions, 1);
  message_area.logging = 0;
  fclose(message_area.log_stream);
  message_area.log_stream = nullptr;

  // A submission without error output opens no pop-up; its completion still runs.
  XtPopdown(errdetails_window);
  completions = 0;
  tkSystem("qmsubmit() { echo quiet; }; qmsubmit", &completion);
  ASSERT_TRUE(pump_until([] { return completions == 1 && running_child_count() == 0; }));
  pump();
  EXPECT_FALSE(viewable(errdetails_window));
}

TEST_F(RunnerTest, PopenCommandsEachGetTheirOwnPopupAndSilentOnesNone) {
  start({});
  std::string gate = dir_.file("gate");
  // The three run at once: none ends before the gate file exists.
  for (const char* name : {"first", "second", "third"}) {
    std::string command = std::string("echo ") + name + "-begin; until test -e " + gate +
                          "; do sleep 0.01; done; echo " + name + "-end";
    tkPopen(command.c_str());
  }
  tkPopen("true");
  pump();
  ASSERT_EQ(system(("touch " + gate).c_str()), 0);
  std::vector<std::string> shown;
  ASSERT_TRUE(pump_until([&] {
    shown = shown_popup_texts();
    return shown.size() >= 3;
  }));
  pump();
  shown = shown_popup_texts();
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"first-begin\nfirst-end\n", "second-begin\nsecond-end\n",
                                            "third-begin\nthird-end\n"}));
}

TEST_F(RunnerTest, TooFewDescriptorsForThePipesReportsRunsTheCompletionAndLeavesNoneOpen) {
  start({});
  int before = open_descriptors();
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  // Every descriptor below the limit taken but one: room for "/dev/null" and nothing more.
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  close(fillers.back());
  fillers.pop_back();
  completions = 0;
  static CommandCompletion completion = {count_completion};
  tkSystem("echo never", &completion);
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  // The completion still runs, once: a pending submission does not stay pending.
  EXPECT_TRUE(pump_until([] { return completions == 1; }));
  pump();
  EXPECT_EQ(completions, 1);
  std::string window = window_text();
  EXPECT_NE(window.find("4076-003 Could not create stdout pipe from echo never, errno = 24\n"), std::string::npos)
      << window;
  EXPECT_NE(window.find("4076-002 echo never was not executed.\n"), std::string::npos) << window;
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(RunnerTest, ManyChildrenEndingTogetherAreAllReapedAndSystemKeepsItsOwn) {
  start({});
  DebugFlags |= GUI_D_FULLDEBUG;
  for (int i = 0; i < 200; i++) tkSystem("sleep 1");
  EXPECT_EQ(running_child_count(), 200);
  // The Java probe (system) runs while the children end: each run gets its own child's status.
  mkdir(dir_.file("bin").c_str(), 0755);
  std::string java = dir_.write("bin/java", "#!/bin/sh\n");
  chmod(java.c_str(), 0755);
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (dir_.file("bin") + ":" + path).c_str(), 1);
  int found = 0;
  for (int i = 0; i < 50; i++) found += system("/usr/bin/which java >/dev/null 2>&1") == 0;
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(found, 50);
  ASSERT_TRUE(pump_until([] { return running_child_count() == 0; }));
  std::string window = window_text();
  size_t traces = 0;
  for (size_t at = window.find("sigChldHandler: Child with pid "); at != std::string::npos;
       at = window.find("sigChldHandler: Child with pid ", at + 1)) {
    traces++;
  }
  EXPECT_EQ(traces, 200u);
  EXPECT_EQ(zombie_children(), 0);
}

TEST(ShellWordTest, PlainWordsStayAndOthersAreQuoted) {
  struct Case {
    const char* value;
    const char* word;
  } cases[] = {{"c2", "c2"},
               {"host.example.com:9605", "host.example.com:9605"},
               {"a-b_c+d=e%f@g,h/i", "a-b_c+d=e%f@g,h/i"},
               {"", "''"},
               {"two words", "'two words'"},
               {"it's", "'it'\\''s'"},
               {"$(rm -rf /)", "'$(rm -rf /)'"},
               {"a;b", "'a;b'"}};
  for (const Case& c : cases) EXPECT_EQ(sh_word(c.value), c.word) << c.value;
}

}  // namespace
}  // namespace gui_test
