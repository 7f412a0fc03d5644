// qmcheckpriv: run as a job step's owner before the step starts, it tells by its exit status
// whether that user may read the step's input file and write its output and error files.
//
//   qmcheckpriv <initial directory> <input> <output> <error>
//
// A name that begins with '/' is used as it stands, any other is taken under the initial
// directory. Each file is opened the way the step will need it and closed again: the input for
// reading, the output and the error for writing, created (owned by the user) when missing and
// never truncated. The first file that fails decides: exit -1 for the input, -2 for the output,
// -3 for the error (the caller sees 255, 254, 253), after one line "<path>: <error text> (<n>)".
// An argument "-v..." anywhere prints only the version line. Fewer than four arguments print a
// usage line and exit -1.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qm/FileAccess.h"
#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/Version.h"

namespace {

constexpr const char* kProgram = "qmcheckpriv";
// Attempts per file; only these transient errors are tried again, a second apart.
constexpr int kTries = 30;

bool transient(int error) { return error == EINTR || error == EIO || error == ETIMEDOUT; }

void priv_perror(const char* path, int error) {
  dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s: %s (%d)\n", path, strerror(error), error);
}

// 1 when the file could be opened with the flags (and was closed again), else 0 after one
// priv_perror line.
int open_file(const char* directory, const char* file, int flags, mode_t mode, int tries) {
  char path[PATH_MAX];
  int length = file[0] == '/' ? snprintf(path, sizeof path, "%s", file)
                              : snprintf(path, sizeof path, "%s/%s", directory, file);
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
    // The path as far as it fits names the file in the message.
    priv_perror(path, ENAMETOOLONG);
    return 0;
  }
  int error = 0;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    if ((flags & 1) != 0 && (error = checkParentDirectory(path, static_cast<int>(mode))) != 0) {
      // The parent-directory check's answer is this attempt's error.
    } else {
      int fd = open(path, flags, mode);
      if (fd >= 0) {
        close(fd);
        return 1;
      }
      error = errno;
    }
    if (!transient(error) || attempt == tries) break;
    sleep(1);
  }
  priv_perror(path, error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (print_version_if_asked(argc, argv, kProgram)) return 0;
  if (argc < 5) {
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "usage: %s <initial directory> <input> <output> <error>\n", kProgram);
    exit(-1);
  }
  const char* directory = argv[1];
  if (!open_file(directory, argv[2], O_RDONLY, 0, kTries)) exit(-1);
  if (!open_file(directory, argv[3], O_WRONLY | O_CREAT, 0666, kTries)) exit(-2);
  if (!open_file(directory, argv[4], O_WRONLY | O_CREAT, 0666, kTries)) exit(-3);
  return 0;
}
