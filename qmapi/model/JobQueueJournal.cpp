// The job queue's redo journal (see JobQueueJournal.h).
#include "JobQueueJournal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

constexpr char kMagic[8] = {'Q', 'M', 'J', 'Q', 'J', 'R', 'N', '1'};
constexpr size_t kHeaderSize = 16;
constexpr size_t kRecordOverhead = 1 + 4 + 4 + 8;
// A record larger than this is taken as damage, not read: no job record comes near it.
constexpr uint32_t kLargestPart = 256u * 1024 * 1024;
// The zeros written ahead of the records (see JobQueueJournal.h), and the piece they are written
// in.
constexpr off_t kReserve = 1024 * 1024;
constexpr size_t kZeroPiece = 64 * 1024;

void put_u32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_u64(std::string& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

uint64_t get_u(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

uint64_t fnv1a(const char* bytes, size_t length) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

int write_all(int fd, const char* bytes, size_t length, off_t at) {
  while (length > 0) {
    ssize_t written = pwrite(fd, bytes, length, at);
    if (written < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (written == 0) {
      errno = EIO;
      return -1;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
    at += written;
  }
  return 0;
}

int data_sync(int fd) {
  int rc;
  do {
    rc = fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Zeros from `from` up to `to` (the file grows to `to`).
int write_zeros(int fd, off_t from, off_t to) {
  static const char zeros[kZeroPiece] = {};
  while (from < to) {
    const size_t piece = static_cast<size_t>(std::min<off_t>(to - from, static_cast<off_t>(kZeroPiece)));
    if (write_all(fd, zeros, piece, from) != 0) return -1;
    from += static_cast<off_t>(piece);
  }
  return 0;
}

// Where the zeros written ahead should end for records up to `end`: a whole reserve past it,
// rounded up to the piece.
off_t reserve_end(off_t end) {
  const off_t wanted = end + kReserve;
  const off_t piece = static_cast<off_t>(kZeroPiece);
  return (wanted + piece - 1) / piece * piece;
}

bool all_zero(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The directory of the path, flushed so that a rename in it is on the disk.
int sync_directory_of(const std::string& path) {
  std::string directory = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  if (directory.empty()) directory = path.rfind('/') == 0 ? "/" : ".";
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int why = errno;
  ::close(fd);
  errno = why;
  return rc;
}

}  // namespace

JobQueueJournal::~JobQueueJournal() { close(); }

std::string JobQueueJournal::header(ino_t data_inode) {
  std::string out(kMagic, sizeof kMagic);
  put_u64(out, static_cast<uint64_t>(data_inode));
  return out;
}

std::string JobQueueJournal::encode(Kind kind, const std::string& key, const std::string& value) {
  std::string out;
  out.reserve(kRecordOverhead + key.size() + value.size());
  out.push_back(static_cast<char>(kind));
  put_u32(out, static_cast<uint32_t>(key.size()));
  put_u32(out, static_cast<uint32_t>(value.size()));
  out += key;
  out += value;
  put_u64(out, fnv1a(out.data(), out.size()));
  return out;
}

void JobQueueJournal::unmap() {
  if (map_ != nullptr) munmap(const_cast<char*>(map_), map_size_);
  map_ = nullptr;
  map_size_ = 0;
}

int JobQueueJournal::open(const std::string& path, int mode, ino_t data_inode, Contents& contents) {
  close();
  contents = Contents();
  path_ = path;
  mode_ = mode;
  data_inode_ = data_inode;
  broken_ = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return -1;
  struct stat st = {};
  if (fstat(fd, &st) != 0) {
    const int why = errno;
    ::close(fd);
    errno = why;
    return -1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (size > 0) {
    // Read in place: a journal can be as large as the queue several times over.
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      const int why = errno;
      ::close(fd);
      errno = why;
      return -1;
    }
    map_ = static_cast<const char*>(mapped);
    map_size_ = size;
  }
  fd_ = fd;
  end_ = static_cast<off_t>(size);
  allocated_ = end_;
  rewritten_size_ = end_;
  const auto* raw = reinterpret_cast<const unsigned char*>(map_);
  if (size < kHeaderSize || std::memcmp(map_, kMagic, sizeof kMagic) != 0 ||
      get_u(raw + sizeof kMagic, 8) != static_cast<uint64_t>(data_inode)) {
    return 0;  // empty, foreign or of another database file: not usable
  }
  contents.usable = true;
  size_t at = kHeaderSize;
  while (at < size) {
    if (size - at < kRecordOverhead) break;
    const char kind = map_[at];
    const uint64_t key_length = get_u(raw + at + 1, 4), value_length = get_u(raw + at + 5, 4);
    if ((kind != STORE && kind != REMOVE && kind != CLOSED) || key_length > kLargestPart ||
        value_length > kLargestPart || size - at < kRecordOverhead + key_length + value_length) {
      break;
    }
    const size_t body = 9 + key_length + value_length;
    if (get_u(raw + at + body, 8) != fnv1a(map_ + at, body)) break;
    if (kind == CLOSED) {
      contents.closed = true;
    } else {
      contents.closed = false;
      contents.records.push_back(Record{static_cast<Kind>(kind), std::string_view(map_ + at + 9, key_length),
                                        std::string_view(map_ + at + 9 + key_length, value_length)});
    }
    at += body + 8;
  }
  end_ = static_cast<off_t>(at);
  rewritten_size_ = end_;
  if (at < size && all_zero(map_ + at, size - at)) return 0;  // the zeros written ahead
  if (at < size) {
    contents.torn = true;
    contents.closed = false;
    // What follows the last good record was never answered for: it goes, so that new records
    // are read after the good ones. (The records read lie before it, in pages that stay.)
    // Zeros are written ahead again by the next append.
    if (ftruncate(fd_, static_cast<off_t>(at)) != 0) broken_ = true;
    allocated_ = end_;
  }
  return 0;
}

int JobQueueJournal::append(Kind kind, const std::string& key, const std::string& value) {
  if (fd_ < 0 || broken_) {
    errno = fd_ < 0 ? EBADF : EIO;
    return -1;
  }
  const std::string record = encode(kind, key, value);
  const off_t after = end_ + static_cast<off_t>(record.size());
  // Past the zeros written ahead, a new reserve is written first: the file grows (and the next
  // flush commits its size) once per reserve, not at every record.
  const off_t reserved = after > allocated_ ? reserve_end(after) : allocated_;
  if ((reserved > allocated_ && write_zeros(fd_, allocated_, reserved) != 0) ||
      write_all(fd_, record.data(), record.size(), end_) != 0) {
    const int why = errno;
    if (ftruncate(fd_, end_) != 0) broken_ = true;
    allocated_ = end_;
    errno = why;
    return -1;
  }
  allocated_ = reserved;
  end_ += static_cast<off_t>(record.size());
  return 0;
}

int JobQueueJournal::sync() {
  int fd;
  {
    std::lock_guard<std::mutex> hold(fd_mutex_);
    if (fd_ < 0) {
      errno = EBADF;
      return -1;
    }
    // A descriptor of its own: a rewrite may close the journal's meanwhile. What this one
    // reaches is in the rewritten journal too, which is on the disk before it takes the place.
    fd = dup(fd_);
  }
  if (fd < 0) return -1;
  int rc = data_sync(fd);
  const int why = errno;
  ::close(fd);
  errno = why;
  return rc;
}

int JobQueueJournal::rewrite(const std::function<int(const Writer&)>& records) {
  if (path_.empty()) {
    errno = EBADF;
    return -1;
  }
  const std::string fresh = path_ + ".new";
  int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode_);
  if (fd < 0) return -1;
  off_t at = 0;
  auto put = [&](const std::string& bytes) {
    if (write_all(fd, bytes.data(), bytes.size(), at) != 0) return -1;
    at += static_cast<off_t>(bytes.size());
    return 0;
  };
  int rc = put(header(data_inode_));
  if (rc == 0) {
    rc = records([&](const std::string& key, const std::string& value) { return put(encode(STORE, key, value)); });
  }
  const off_t reserved = reserve_end(at);
  if (rc == 0) rc = write_zeros(fd, at, reserved);
  if (rc == 0) rc = data_sync(fd);
  if (rc == 0) rc = std::rename(fresh.c_str(), path_.c_str());
  if (rc != 0) {
    const int why = errno;
    ::close(fd);
    unlink(fresh.c_str());
    errno = why;
    return -1;
  }
  unmap();
  {
    std::lock_guard<std::mutex> hold(fd_mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  end_ = at;
  allocated_ = reserved;
  rewritten_size_ = at;
  broken_ = false;
  // In place from here on; only a crash of the machine before the directory reaches the disk
  // could bring the old journal back.
  return sync_directory_of(path_);
}

std::vector<JobQueueJournal::Record> JobQueueJournal::live(const Contents& contents) {
  // Each key's last store; a removal takes the key out.
  std::unordered_map<std::string_view, const Record*> last_store;
  last_store.reserve(contents.records.size());
  for (const Record& record : contents.records) {
    if (record.kind == STORE) {
      last_store[record.key] = &record;
    } else {
      last_store.erase(record.key);
    }
  }
  std::vector<Record> records;
  records.reserve(last_store.size());
  for (const auto& stored : last_store) records.push_back(*stored.second);
  return records;
}

off_t JobQueueJournal::size_of(const std::vector<Record>& records) {
  off_t size = static_cast<off_t>(kHeaderSize);
  for (const Record& record : records) {
    size += static_cast<off_t>(kRecordOverhead + record.key.size() + record.value.size());
  }
  return size;
}

void JobQueueJournal::keep_as_read(off_t live) {
  unmap();
  rewritten_size_ = std::min(live, end_);
}

void JobQueueJournal::close() {
  unmap();
  std::lock_guard<std::mutex> hold(fd_mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}
