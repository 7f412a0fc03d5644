// The mails of the file sink (MAIL = file:<dir>): each mail.XXXXXX file's text, in no order.
// Header-only.
#ifndef QM_TESTS_MAILSINK_H
#define QM_TESTS_MAILSINK_H

#include <dirent.h>

#include <string>
#include <vector>

#include "ScratchDir.h"

inline std::vector<std::string> mails_in(const std::string& directory) {
  std::vector<std::string> found;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind("mail.", 0) == 0) found.push_back(ScratchDir::read(directory + "/" + name));
  }
  closedir(dir);
  return found;
}

#endif
