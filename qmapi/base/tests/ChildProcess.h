// Runs test code in a forked child. The default printer, the early buffer and "the first
// log file of the process" are process-wide, so tests of them run where nothing else has logged;
// the child shares the test's scratch directory, and the test reads what the child wrote there.
#ifndef QMAPI_BASE_TESTS_CHILDPROCESS_H
#define QMAPI_BASE_TESTS_CHILDPROCESS_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Answers the child's wait status. The child ends with _exit(0) after the body (no destructors
// or exit handlers of the test run there), unless the body ends it first.
inline int RunInChild(const std::function<void()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

inline bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Inside a child: ends it with status 70 and the failed condition on standard error.
#define CHILD_REQUIRE(condition)                                                             \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      fprintf(stderr, "child check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      _exit(70);                                                                             \
    }                                                                                        \
  } while (0)

// Inside a child: sends standard error to the file.
inline void RedirectStderr(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) dup2(fd, STDERR_FILENO);
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

#endif
