#include "qm/HistoryFile.h"

#include <fcntl.h>
#include <libgen.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/JobQueue.h"
#include "qm/Log.h"
#include "qm/Stream.h"

namespace {

constexpr size_t kMarkSize = 4;
constexpr size_t kCopyChunk = 65536;

unsigned int read_mark(const unsigned char* bytes) {
  return (static_cast<unsigned int>(bytes[0]) << 24) | (static_cast<unsigned int>(bytes[1]) << 16) |
         (static_cast<unsigned int>(bytes[2]) << 8) | static_cast<unsigned int>(bytes[3]);
}

void write_mark(unsigned int mark, unsigned char* bytes) {
  bytes[0] = static_cast<unsigned char>(mark >> 24);
  bytes[1] = static_cast<unsigned char>(mark >> 16);
  bytes[2] = static_cast<unsigned char>(mark >> 8);
  bytes[3] = static_cast<unsigned char>(mark);
}

// Reads exactly length bytes at offset: 1, 0 at the file's end (a torn record), -1 on an error.
int read_exactly(int fd, unsigned char* into, size_t length, off_t offset) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, into + got, length - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    got += static_cast<size_t>(n);
  }
  return 1;
}

// Walks the records from the start: for each complete one, visit(offset, length) (length without
// the mark). The offset after the last complete record, or -1 on a read error (errno kept).
long long walk(int fd, const string& path, const std::function<void(off_t, size_t)>& visit) {
  struct stat status;
  if (fstat(fd, &status) != 0) return -1;
  const long long size = status.st_size;
  long long at = 0;
  while (size - at >= static_cast<long long>(kMarkSize)) {
    unsigned char mark_bytes[kMarkSize];
    int read = read_exactly(fd, mark_bytes, kMarkSize, static_cast<off_t>(at));
    if (read < 0) return -1;
    if (read == 0) break;
    unsigned int mark = read_mark(mark_bytes);
    size_t length = mark & ~HistoryFile::kLastFragment;
    if (!(mark & HistoryFile::kLastFragment) || length == 0) {
      // Not a record this file's writer makes: nothing after it can be trusted to start a record.
      dprintfx(D_ALWAYS, 0, "The history %s holds no record at byte %lld; the rest is not read.\n", path.chars(), at);
      return at;
    }
    if (size - at - static_cast<long long>(kMarkSize) < static_cast<long long>(length)) break;  // torn
    if (visit) visit(static_cast<off_t>(at + static_cast<long long>(kMarkSize)), length);
    at += static_cast<long long>(kMarkSize + length);
  }
  if (at != size) dprintfx(D_FULLDEBUG, 0, "The history %s ends in a torn record at byte %lld.\n", path.chars(), at);
  return at;
}

// The element of one record's bytes, or null when they are not exactly one element.
Element* decode_record(unsigned char* bytes, size_t length) {
  datum record;
  record.dptr = reinterpret_cast<char*>(bytes);
  record.dsize = static_cast<int>(length);
  QmStream stream(&record, XDR_DECODE);
  stream.setRouteFlag(JobQueue::kRouteFlag);
  Element* element = nullptr;
  int ok = Element::route_decode(stream, element);
  if (ok && element != nullptr && stream.remaining() == 0) return element;
  if (element != nullptr) release_decoded(element);
  return nullptr;
}

int write_all(int fd, const unsigned char* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int HistoryFile::append(const string& path, Element* element, Durability durability) {
  datum bytes = {nullptr, 0};
  int ok = 0;
  {
    QmStream stream(&bytes, XDR_ENCODE);
    stream.setRouteFlag(JobQueue::kRouteFlag);
    Element* const routed = element;
    ok = element != nullptr && stream.route(routed);
  }
  if (!ok || bytes.dsize <= 0) {
    std::free(bytes.dptr);
    dprintfx(D_ALWAYS, 0, "A record could not be encoded for the history %s\n", path.chars());
    return -1;
  }
  // The mark and the bytes leave in one write, so the record is never split by another's.
  std::vector<unsigned char> record(kMarkSize + static_cast<size_t>(bytes.dsize));
  write_mark(kLastFragment | static_cast<unsigned int>(bytes.dsize), record.data());
  memcpy(record.data() + kMarkSize, bytes.dptr, static_cast<size_t>(bytes.dsize));
  std::free(bytes.dptr);

  int fd = ::open(path.chars(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    dprintfx(D_ALWAYS, 0, "Unable to open the history %s: %s\n", path.chars(), strerror(errno));
    return -1;
  }
  ssize_t written = ::write(fd, record.data(), record.size());
  int error = errno;
  int synced = written != static_cast<ssize_t>(record.size()) ? -1 : durability == FLUSHED ? fsync(fd) : 0;
  ::close(fd);
  if (written != static_cast<ssize_t>(record.size()) || synced != 0) {
    dprintfx(D_ALWAYS, 0, "Unable to append a record to the history %s: %s\n", path.chars(),
             written < 0 ? strerror(error) : "short write");
    return -1;
  }
  return 0;
}

int HistoryFile::sync(const string& path) {
  int fd = ::open(path.chars(), O_RDONLY | O_CLOEXEC);
  int synced = fd >= 0 ? fsync(fd) : -1;
  int error = errno;
  if (fd >= 0) ::close(fd);
  if (synced == 0) return 0;
  dprintfx(D_ALWAYS, 0, "Unable to flush the history %s to the disk: %s\n", path.chars(), strerror(error));
  return -1;
}

int HistoryFile::read(const string& path, const std::function<void(Element*)>& function) {
  int fd = ::open(path.chars(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    dprintfx(D_ALWAYS, 0, "Unable to read the history %s: %s\n", path.chars(), strerror(errno));
    return -1;
  }
  int handed = 0;
  int failed = 0;
  std::vector<unsigned char> bytes;
  long long end = walk(fd, path, [&](off_t offset, size_t length) {
    if (failed) return;
    bytes.resize(length);
    if (read_exactly(fd, bytes.data(), length, offset) != 1) {
      failed = 1;
      return;
    }
    Element* element = decode_record(bytes.data(), length);
    if (element == nullptr) {
      dprintfx(D_ALWAYS, 0, "The history record at byte %lld of %s cannot be read; it is skipped.\n",
               static_cast<long long>(offset) - static_cast<long long>(kMarkSize), path.chars());
      return;
    }
    function(element);
    release_decoded(element);
    ++handed;
  });
  int error = errno;
  ::close(fd);
  if (end < 0 || failed) {
    dprintfx(D_ALWAYS, 0, "Unable to read the history %s: %s\n", path.chars(), strerror(error));
    return -1;
  }
  return handed;
}

long long HistoryFile::completeLength(const string& path) {
  int fd = ::open(path.chars(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    dprintfx(D_ALWAYS, 0, "Unable to read the history %s: %s\n", path.chars(), strerror(errno));
    return -1;
  }
  long long length = walk(fd, path, nullptr);
  ::close(fd);
  return length;
}

int HistoryFile::removePrefix(const string& path, long long length) {
  int in = ::open(path.chars(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    dprintfx(D_ALWAYS, 0, "Unable to open the history %s: %s\n", path.chars(), strerror(errno));
    return -1;
  }
  std::string rest_path = std::string(path.chars()) + ".rest";
  int out = ::open(rest_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (out < 0) {
    dprintfx(D_ALWAYS, 0, "Unable to create %s: %s\n", rest_path.c_str(), strerror(errno));
    ::close(in);
    return -1;
  }
  std::vector<unsigned char> chunk(kCopyChunk);
  off_t at = static_cast<off_t>(length);
  int failed = 0;
  for (;;) {
    ssize_t got = ::pread(in, chunk.data(), chunk.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failed = 1;
      break;
    }
    if (got == 0) break;
    if (write_all(out, chunk.data(), static_cast<size_t>(got)) != 0) {
      failed = 1;
      break;
    }
    at += got;
  }
  int error = errno;
  if (!failed && fsync(out) != 0) failed = 1;
  ::close(out);
  ::close(in);
  if (!failed && ::rename(rest_path.c_str(), path.chars()) != 0) failed = 1;
  if (failed) {
    dprintfx(D_ALWAYS, 0, "Unable to remove the first %lld bytes of the history %s: %s\n", length, path.chars(),
             strerror(error != 0 ? error : errno));
    ::unlink(rest_path.c_str());
    return -1;
  }
  // The rename is on the disk with the directory.
  std::vector<char> directory(path.chars(), path.chars() + path.length() + 1);
  int dir = ::open(dirname(directory.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  return 0;
}
