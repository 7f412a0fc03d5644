/*
 * Answers two permission questions about a path, one from the file's mode bits for all user
 * classes, the other for the process's effective ids. The first reports through errno, the second
 * returns the error number itself.
 */
#include "qm/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

int qm_accessx(const char* path, int mode, int who) {
  if (path == nullptr || who != QM_ACCESS_ALL_USERS || (mode & ~(R_OK | W_OK | X_OK)) != 0) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  // The owner's, the group's and the others' bits: every class must hold every bit asked for.
  mode_t wanted = static_cast<mode_t>(mode) << 6 | static_cast<mode_t>(mode) << 3 | static_cast<mode_t>(mode);
  // Mode 6, read and write, becomes 0666, so a file with 0664 fails with EACCES.
  if ((st.st_mode & wanted) == wanted) return 0;
  errno = EACCES;
  return -1;
}

int checkParentDirectory(const char* path, int /*mode: not part of the answer*/) {
  if (path == nullptr || *path == '\0') return path == nullptr ? EINVAL : ENOENT;
  struct stat st;
  // An existing path is judged by itself; the parent matters only when the path is missing.
  if (stat(path, &st) == 0) return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 0 : errno;
  if (errno != ENOENT) return errno;
  std::string parent = path;
  size_t slash = parent.find_last_of('/');
  if (slash == std::string::npos) {
    parent = ".";
  } else {
    // "/a/b" becomes "/a", while "/a" keeps its only slash and becomes "/".
    parent.erase(slash == 0 ? 1 : slash);
  }
  if (stat(parent.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Creating an entry takes both write and search permission on the directory.
  return faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}
