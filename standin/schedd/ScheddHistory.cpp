#include "ScheddHistory.h"

#include <fcntl.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qm/ElementKinds.h"
#include "qm/Job.h"
#include "qm/JobQueue.h"
#include "qm/Log.h"
#include "qm/Stream.h"

namespace {

constexpr size_t kMarkSize = 4;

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

// The job of one record's bytes, with one reference, or null when they are not exactly one Job.
Job* decode_record(const unsigned char* bytes, size_t length) {
  datum record;
  record.dptr = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes));
  record.dsize = static_cast<int>(length);
  QmStream stream(&record, XDR_DECODE);
  stream.setRouteFlag(JobQueue::kRouteFlag);
  Element* element = nullptr;
  int ok = Element::route_decode(stream, element);
  Job* job = dynamic_cast<Job*>(element);
  if (ok && job != nullptr && stream.remaining() == 0) {
    job->get_ref("ScheddHistory::read");
    return job;
  }
  if (element != nullptr) release_decoded(element);
  return nullptr;
}

}  // namespace

int ScheddHistory::append(const string& path, Job* job) {
  datum bytes = {nullptr, 0};
  int ok = 0;
  {
    QmStream stream(&bytes, XDR_ENCODE);
    stream.setRouteFlag(JobQueue::kRouteFlag);
    Element* const element = job;
    ok = job != nullptr && stream.route(element);
  }
  if (!ok || bytes.dsize <= 0) {
    std::free(bytes.dptr);
    dprintfx(D_ALWAYS, 0, "Job %s could not be encoded for the history %s\n", job != nullptr ? job->id().chars() : "",
             path.chars());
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
  int synced = written == static_cast<ssize_t>(record.size()) ? fsync(fd) : -1;
  ::close(fd);
  if (written != static_cast<ssize_t>(record.size()) || synced != 0) {
    dprintfx(D_ALWAYS, 0, "Unable to append job %s to the history %s: %s\n", job->id().chars(), path.chars(),
             written < 0 ? strerror(error) : "short write");
    return -1;
  }
  return 0;
}

int ScheddHistory::read(const string& path, const std::function<void(Job*)>& function) {
  std::vector<unsigned char> bytes;
  int fd = ::open(path.chars(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    dprintfx(D_ALWAYS, 0, "Unable to read the history %s: %s\n", path.chars(), strerror(errno));
    return -1;
  }
  unsigned char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      dprintfx(D_ALWAYS, 0, "Unable to read the history %s: %s\n", path.chars(), strerror(error));
      return -1;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  size_t at = 0;
  int handed = 0;
  while (bytes.size() - at >= kMarkSize) {
    unsigned int mark = read_mark(bytes.data() + at);
    size_t length = mark & ~kLastFragment;
    if (!(mark & kLastFragment) || length == 0) {
      // Not a record this file's writer makes: nothing after it can be trusted to start a record.
      dprintfx(D_ALWAYS, 0, "The history %s holds no record at byte %zu; the rest is not read.\n", path.chars(), at);
      return handed;
    }
    if (bytes.size() - at - kMarkSize < length) break;  // a torn last record
    Job* job = decode_record(bytes.data() + at + kMarkSize, length);
    if (job == nullptr) {
      dprintfx(D_ALWAYS, 0, "The history record at byte %zu of %s is not a job; it is skipped.\n", at, path.chars());
    } else {
      function(job);
      job->rel_ref("ScheddHistory::read");
      ++handed;
    }
    at += kMarkSize + length;
  }
  if (at != bytes.size()) {
    dprintfx(D_FULLDEBUG, 0, "The history %s ends in a torn record at byte %zu.\n", path.chars(), at);
  }
  return handed;
}
