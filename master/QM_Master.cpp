// The program entry of Qmill_master: the background start, then the master object's main.
//
// Unless the first argument begins with "-f" the program forks before anything else runs (no
// thread, no printer). The invoking process then only waits: the master writes one byte on a
// pipe once it serves (Master::release_invoker), and the invoking process exits 0; when the
// master ends before that, the pipe closes, and the invoking process exits with the master's
// status, so a start that fails is seen to fail.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Master.h"
#include "qm/Log.h"
#include "qm/String.h"

namespace {

// The invoking process's status for the master's end.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

[[noreturn]] void wait_for_master(pid_t child, int release_fd) {
  char byte = 0;
  ssize_t n;
  do {
    n = read(release_fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) _exit(0);
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) _exit(1);
  }
  _exit(status_of(wait_status));
}

// Forks; only the child (the master) returns.
void start_in_background(const char* command) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    fprintf(stderr, "%s: cannot make the pipe to the background master: %s\n", command, strerror(errno));
    _exit(1);
  }
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 28, 103,
                 "%1$s: 4076-477 Cannot fork child process. errno = %2$d\n", command, error);
    fputs(text.chars(), stderr);
    _exit(1);
  }
  if (child > 0) {
    close(ends[1]);
    wait_for_master(child, ends[0]);
  }
  close(ends[0]);
  Master::invoker_release_fd = ends[1];
}

}  // namespace

int main(int argc, char** argv) {
  quietmode = 0;
  if (argc > 1 && argv[1][0] == '-' && argv[1][1] == 'f') Master::background = 0;
  if (Master::background && getppid() != 0) start_in_background(argc > 0 ? argv[0] : "Qmill_master");
  Master* master = new Master;
  return master->main(argc, argv);
}
