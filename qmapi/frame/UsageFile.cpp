// UsageFile: the DispatchUsage as one XDR record, written through a temporary file and rename.
#include "qm/UsageFile.h"

#include <fcntl.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qm/Element.h"
#include "qm/Log.h"
#include "qm/Status.h"
#include "qm/StatusFile.h"
#include "qm/Stream.h"

namespace {

int write_all(int fd, const char* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

string UsageFile::pathFor(const string& directory, const string& step_id) {
  if (!StatusFile::isSafeStepId(step_id.chars())) return string();
  return directory + "/" + kNamePrefix + "." + step_id;
}

UsageFile::UsageFile(const string& directory, const string& step_id) : name_(pathFor(directory, step_id)) {}

int UsageFile::fileExists() const {
  struct stat info;
  return name_.length() > 0 && lstat(name_.chars(), &info) == 0 && S_ISREG(info.st_mode);
}

int UsageFile::remove() {
  if (name_.length() == 0) {
    errno = ENOENT;
    return -1;
  }
  return unlink(name_.chars());
}

int UsageFile::fileWrite(DispatchUsage& usage) {
  if (name_.length() == 0) return -1;
  datum bytes{nullptr, 0};
  int encoded = 0;
  {
    QmStream out(&bytes, XDR_ENCODE);
    Element* element = &usage;
    encoded = out.route(element);
  }
  std::string text;
  if (encoded && bytes.dptr != nullptr) text.assign(bytes.dptr, static_cast<size_t>(bytes.dsize));
  std::free(bytes.dptr);
  if (!encoded) {
    dprintfx(D_ALWAYS, 0, "UsageFile: the usage of %s cannot be encoded.\n", name_.chars());
    return -1;
  }
  std::string temporary = std::string(name_.chars()) + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    dprintfx(D_ALWAYS, 0, "UsageFile: cannot make a temporary file for %s, errno = %d.\n", name_.chars(), errno);
    return -1;
  }
  int ok = fchmod(fd, 0644) == 0 && write_all(fd, text.data(), text.size()) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = 0;
    saved = errno;
  }
  if (ok && rename(temporary.c_str(), name_.chars()) != 0) {
    ok = 0;
    saved = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    dprintfx(D_ALWAYS, 0, "UsageFile: cannot write %s, errno = %d.\n", name_.chars(), saved);
    errno = saved;
    return -1;
  }
  return 0;
}

int UsageFile::fileRead(DispatchUsage& usage) {
  if (name_.length() == 0) return -1;
  int fd = ::open(name_.chars(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  std::string text;
  char chunk[8192];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (n < 0 || text.empty()) return -1;
  datum bytes{text.data(), static_cast<int>(text.size())};
  QmStream in(&bytes, XDR_DECODE);
  DispatchUsage decoded;
  decoded.get_ref(nullptr);
  Element* into = &decoded;
  if (!Element::route_decode(in, into) || into != &decoded) return -1;
  usage.starter_usage = decoded.starter_usage;
  usage.step_usage = decoded.step_usage;
  usage.events = decoded.events;
  return 0;
}
