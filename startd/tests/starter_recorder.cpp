// A stand-in starter program for the start daemon's tests: it writes its argument vector, its
// effective uid and its environment to <QM_RECORDER_DIR>/record.<pid> (one item a line), then
// waits for a signal when QM_RECORDER_WAIT is set, else ends with status 3.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* dir = getenv("QM_RECORDER_DIR");
  if (dir == nullptr) return 2;
  std::string path = std::string(dir) + "/record." + std::to_string(getpid());
  std::string partial = path + ".partial";
  FILE* out = fopen(partial.c_str(), "w");
  if (out == nullptr) return 2;
  for (int i = 0; i < argc; ++i) fprintf(out, "argv:%s\n", argv[i]);
  fprintf(out, "euid:%d\n", static_cast<int>(geteuid()));
  for (char** entry = environ; *entry != nullptr; ++entry) fprintf(out, "env:%s\n", *entry);
  fclose(out);
  // Whole or not at all: the test reads the file once it has its name.
  if (rename(partial.c_str(), path.c_str()) != 0) return 2;
  if (getenv("QM_RECORDER_WAIT") != nullptr) {
    for (;;) pause();
  }
  return 3;
}
