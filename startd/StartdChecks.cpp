/*
 * Judges a configured starter count and a directory's state, and hands back the verdict with log
 * text ready to print. The two checks are independent and keep no state between calls. The first
 * corrects a bad count and carries on, while the second changes nothing and reports just the first
 * problem it meets.
 */
#include "StartdChecks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "qm/Log.h"

int bound_prestarted_starters(int count, int max_starters, std::vector<string>& lines) {
  if (count < 0) {
    string line;
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER, "Prestarted_starters value can't be negative( %d). The default(1) is used.\n", count);
    lines.push_back(line);
    count = 1;
  }
  // Tests the already corrected count, so -1 with a maximum of 0 becomes 1, then 0, and leaves two
  // lines.
  if (count > max_starters) {
    string line;
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER,
                 "Prestarted_starters value( %d) can't be more the Max_starters( %d). Prestarted_starters are set to "
                 "Max_starters( %d).\n",
                 count, max_starters, max_starters);
    lines.push_back(line);
    count = max_starters;
  }
  return count;
}

string comm_directory_problem(const char* directory, uid_t owner) {
  string line;
  if (directory == nullptr || *directory == '\0') {
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER, "The communication directory is not set; the start daemon cannot make its sockets.\n");
    return line;
  }
  struct stat status;
  // lstat does not follow a final symbolic link, so a link to a directory fails the S_ISDIR test
  // below.
  if (lstat(directory, &status) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int error = errno;
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER, "The communication directory %s cannot be used: %s.\n", directory, strerror(error));
    return line;
  }
  if (!S_ISDIR(status.st_mode)) {
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER, "The communication directory %s is not a directory.\n", directory);
  } else if (status.st_uid != owner) {
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER, "The communication directory %s is owned by uid %d, not by uid %d; refused.\n",
                 directory, static_cast<int>(status.st_uid), static_cast<int>(owner));
  } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Mode 0755 passes; 0775 is refused, and so is 1777, as the sticky bit is not considered.
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER, "The communication directory %s is writable by group or others (mode %o); refused.\n",
                 directory, static_cast<unsigned>(status.st_mode & 07777));
  }
  return line;
}
