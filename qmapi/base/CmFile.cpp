/*
 * Keeps one name in a file of fixed name below a given directory, where it can be written, read
 * back and removed. All three operations build the path with cm_file_path and report failure as -1
 * or null, with the cause in errno. Writing goes through a temporary file and a rename, so a
 * reader finds either the old content or the complete new one.
 */
#include "qm/CmFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The file's path in the buffer: 0, or -1 (EINVAL for no directory, ENAMETOOLONG).
int cm_file_path(const char* directory, char (&path)[QM_CM_FILE_PATH_MAX]) {
  if (directory == nullptr || *directory == '\0') {
    errno = EINVAL;
    return -1;
  }
  int n = snprintf(path, sizeof path, "%s/%s", directory, QM_CM_FILE_NAME);
  if (n < 0 || n >= static_cast<int>(sizeof path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// write may take only part of the text or be interrupted by a signal, so the loop goes on from the
// first unwritten byte. A result of 0 counts as failure, since retrying it could loop forever.
int write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    text += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int write_cm_rec(const char* directory, const char* name) {
  char path[QM_CM_FILE_PATH_MAX];
  if (cm_file_path(directory, path) != 0) return -1;
  if (name == nullptr || *name == '\0') {
    errno = EINVAL;
    return -1;
  }
  char temporary[QM_CM_FILE_PATH_MAX];
  // The temporary file lies beside the target because rename works only within one file system.
  int n = snprintf(temporary, sizeof temporary, "%s.XXXXXX", path);
  if (n < 0 || n >= static_cast<int>(sizeof temporary)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) return -1;
  // mkostemp creates the file with mode 0600; other users can read the record only after the
  // change to 0644.
  int rc = fchmod(fd, 0644) == 0 && write_all(fd, name, strlen(name)) == 0 ? 0 : -1;
  // close and unlink may overwrite errno, so the first failure's cause is kept here and restored
  // at the end.
  int saved = errno;
  if (close(fd) != 0 && rc == 0) {
    rc = -1;
    saved = errno;
  }
  if (rc == 0 && rename(temporary, path) != 0) {
    rc = -1;
    saved = errno;
  }
  if (rc != 0) {
    unlink(temporary);
    errno = saved;
  }
  return rc;
}

int remove_cm_rec(const char* directory) {
  char path[QM_CM_FILE_PATH_MAX];
  if (cm_file_path(directory, path) != 0) return -1;
  // A file that is already absent counts as removed.
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  return -1;
}

// Reads at most QM_CM_FILE_READ_MAX bytes and leaves out the rest of a longer file. An empty file
// gives "", not null. The caller frees the result.
char* read_cm_rec(const char* directory) {
  char path[QM_CM_FILE_PATH_MAX];
  if (cm_file_path(directory, path) != 0) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  char buffer[QM_CM_FILE_READ_MAX];
  size_t have = 0;
  while (have < sizeof buffer) {
    ssize_t n = read(fd, buffer + have, sizeof buffer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return nullptr;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  char* name = static_cast<char*>(malloc(have + 1));
  if (name == nullptr) return nullptr;
  memcpy(name, buffer, have);
  name[have] = '\0';
  return name;
}
