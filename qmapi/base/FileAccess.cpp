#include "qm/FileAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int qm_accessx(const char* path, int mode, int who) {
  if (path == nullptr || who != QM_ACCESS_ALL_USERS || (mode & ~(R_OK | W_OK | X_OK)) != 0) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  // The owner's, the group's and the others' bits: every class must hold every bit asked for.
  mode_t wanted = static_cast<mode_t>(mode) << 6 | static_cast<mode_t>(mode) << 3 | static_cast<mode_t>(mode);
  if ((st.st_mode & wanted) == wanted) return 0;
  errno = EACCES;
  return -1;
}
