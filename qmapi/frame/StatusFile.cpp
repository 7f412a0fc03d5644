// StatusFile: the record format (hand-written big-endian XDR, so that the append functions
// allocate nothing), the daemon's typed save and restore, and the Status's own record.
#include "qm/StatusFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qm/Element.h"

namespace {

constexpr size_t kMaxStepIdLength = 255;

// Big-endian writers into a caller's buffer; they answer the next free position.
unsigned char* put32(unsigned char* at, unsigned int value) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
  return at + 4;
}

unsigned char* put64(unsigned char* at, unsigned long long value) {
  at = put32(at, static_cast<unsigned int>(value >> 32));
  return put32(at, static_cast<unsigned int>(value));
}

unsigned char* put_block(unsigned char* at, const RusageBlock& b) {
  at = put32(at, b.utime_sec);
  at = put32(at, b.utime_usec);
  at = put32(at, b.stime_sec);
  at = put32(at, b.stime_usec);
  const long long* counters = &b.maxrss;
  for (int i = 0; i < 14; i++) at = put64(at, counters[i]);
  return at;
}

// Appends XDR items to a growing text (the Status record's value).
struct TextWriter {
  std::string bytes;
  void int32(int value) {
    unsigned char word[4];
    put32(word, static_cast<unsigned int>(value));
    bytes.append(reinterpret_cast<const char*>(word), 4);
  }
  void text(const string& value) {
    int32(value.length());
    bytes.append(value.chars(), static_cast<size_t>(value.length()));
    bytes.append((4 - value.length() % 4) % 4, '\0');
  }
};

struct Reader {
  const unsigned char* at;
  const unsigned char* end;
  int get32(unsigned int& value) {
    if (end - at < 4) return 0;
    value = (unsigned(at[0]) << 24) | (unsigned(at[1]) << 16) | (unsigned(at[2]) << 8) | at[3];
    at += 4;
    return 1;
  }
  int get_int(int& value) {
    unsigned int word = 0;
    if (!get32(word)) return 0;
    value = static_cast<int>(word);
    return 1;
  }
  int get64(unsigned long long& value) {
    unsigned int high = 0, low = 0;
    if (!get32(high) || !get32(low)) return 0;
    value = (static_cast<unsigned long long>(high) << 32) | low;
    return 1;
  }
  int get_block(RusageBlock& b) {
    if (!get_int(b.utime_sec) || !get_int(b.utime_usec) || !get_int(b.stime_sec) || !get_int(b.stime_usec)) return 0;
    long long* counters = &b.maxrss;
    for (int i = 0; i < 14; i++) {
      unsigned long long v = 0;
      if (!get64(v)) return 0;
      counters[i] = static_cast<long long>(v);
    }
    return 1;
  }
  int get_string(std::string& text) {
    unsigned int length = 0;
    if (!get32(length) || length > static_cast<unsigned>(QM_MAX_WIRE_STRING)) return 0;
    size_t padded = (static_cast<size_t>(length) + 3) & ~static_cast<size_t>(3);
    if (static_cast<size_t>(end - at) < padded) return 0;
    text.assign(reinterpret_cast<const char*>(at), length);
    at += padded;
    return 1;
  }
  int get_record(StatusFile::Record& r) {
    if (!get_int(r.code) || !get_int(r.kind)) return 0;
    switch (r.kind) {
      case StatusFile::KIND_INT: {
        int v = 0;
        if (!get_int(v)) return 0;
        r.number = v;
        return 1;
      }
      case StatusFile::KIND_INT64: {
        unsigned long long v = 0;
        if (!get64(v)) return 0;
        r.number = static_cast<long long>(v);
        return 1;
      }
      case StatusFile::KIND_STRING:
        return get_string(r.text);
      case StatusFile::KIND_BLOCK:
        return get_block(r.block);
      default:
        return 0;
    }
  }
};

int all_digits(const char* from, const char* to) {
  if (from == to) return 0;
  for (const char* c = from; c < to; ++c) {
    if (!isdigit(static_cast<unsigned char>(*c))) return 0;
  }
  return 1;
}

// The Status's record: its code, the code before it, the exit status and the messages with their
// levels, as XDR items in one string record.
int save_status(StatusFile* file, Status& status) {
  TextWriter out;
  out.int32(status.code);
  out.int32(status.old_state);
  out.int32(status.exit_status);
  out.int32(status.messages.size());
  for (int i = 0; i < status.messages.size(); ++i) {
    out.text(status.messages[i]);
    out.int32(i < status.message_levels.size() ? status.message_levels[i] : 0);
  }
  return file->append_string(StatusFile::STATUS_RECORD, out.bytes) == 0 ? 0 : StatusFile::SAVE_FAILED;
}

int restore_status(StatusFile* file, Status& status) {
  std::vector<StatusFile::Record> records;
  StatusFile::Record record;
  const std::string& path = file->path();
  if (path.empty() || StatusFile::read_all(path, records) != 0) return StatusFile::FILE_UNREADABLE;
  if (!StatusFile::last(records, StatusFile::STATUS_RECORD, record) || record.kind != StatusFile::KIND_STRING) {
    return StatusFile::RECORD_MISSING;
  }
  Reader in{reinterpret_cast<const unsigned char*>(record.text.data()),
            reinterpret_cast<const unsigned char*>(record.text.data()) + record.text.size()};
  int code = 0, old_code = 0, exit_status = 0, count = 0;
  if (!in.get_int(code) || !in.get_int(old_code) || !in.get_int(exit_status) || !in.get_int(count) || count < 0) {
    return StatusFile::RECORD_MISSING;
  }
  Vector<string> messages(0, 5);
  Vector<int> levels(0, 5);
  for (int i = 0; i < count; ++i) {
    std::string text;
    int level = 0;
    if (!in.get_string(text) || !in.get_int(level)) return StatusFile::RECORD_MISSING;
    messages.insert(string(text.c_str()));
    levels.insert(level);
  }
  status.code = static_cast<Status::state_code>(code);
  status.old_state = static_cast<Status::state_code>(old_code);
  status.exit_status = exit_status;
  status.messages = messages;
  status.message_levels = levels;
  return 0;
}

}  // namespace

// --- Names ------------------------------------------------------------------------------------------

int StatusFile::isSafeStepId(const char* id) {
  if (id == nullptr) return 0;
  size_t length = strlen(id);
  if (length == 0 || length > kMaxStepIdLength) return 0;
  if (strchr(id, '/') != nullptr || strstr(id, "..") != nullptr) return 0;
  for (const char* c = id; *c != '\0'; ++c) {
    unsigned char u = static_cast<unsigned char>(*c);
    if (!isalnum(u) && u != '.' && u != '-' && u != '_') return 0;
  }
  const char* end = id + length;
  const char* last_dot = strrchr(id, '.');
  if (last_dot == nullptr || !all_digits(last_dot + 1, end)) return 0;
  const char* cluster_dot = last_dot;
  while (cluster_dot > id && cluster_dot[-1] != '.') --cluster_dot;
  if (cluster_dot == id) return 0;
  --cluster_dot;  // on the dot before the cluster number
  if (!all_digits(cluster_dot + 1, last_dot)) return 0;
  return cluster_dot > id;  // a host before it
}

string StatusFile::pathFor(const string& directory, const string& step_id) {
  if (!isSafeStepId(step_id.chars())) return string();
  return directory + "/" + kNamePrefix + "." + step_id;
}

StatusFile::StatusFile(const string& directory, const string& step_id) {
  name_ = pathFor(directory, step_id);
  path_ = name_.chars();
}

StatusFile::StatusFile(const string& path) : name_(path), path_(path.chars()) {}

StatusFile::~StatusFile() { close(); }

string StatusFile::stepId() const {
  const char* base = strrchr(path_.c_str(), '/');
  base = base != nullptr ? base + 1 : path_.c_str();
  size_t prefix = strlen(kNamePrefix);
  if (strncmp(base, kNamePrefix, prefix) != 0 || base[prefix] != '.') return string();
  const char* id = base + prefix + 1;
  return isSafeStepId(id) ? string(id) : string();
}

int StatusFile::stepIdParts(string& host, int& cluster, int& step) const {
  string id = stepId();
  if (id.length() == 0) return -1;
  std::string text = id.chars();
  size_t last_dot = text.rfind('.');
  size_t cluster_dot = text.rfind('.', last_dot - 1);
  host = string(text.substr(0, cluster_dot).c_str());
  cluster = atoi(text.c_str() + cluster_dot + 1);
  step = atoi(text.c_str() + last_dot + 1);
  return 0;
}

// --- The daemon's side ------------------------------------------------------------------------------

int StatusFile::create() {
  if (path_.empty()) {
    errno = EINVAL;
    return CREATE_FAILED;
  }
  close();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno == EEXIST ? ALREADY_EXISTS : CREATE_FAILED;
  // The mode does not depend on the umask, and the file is root's even when made by a helper
  // that runs as root with another group.
  if (fchmod(fd, 0644) != 0 || (geteuid() == 0 && fchown(fd, 0, 0) != 0)) {
    int saved = errno;
    ::close(fd);
    unlink(path_.c_str());
    errno = saved;
    return CREATE_FAILED;
  }
  fd_ = fd;
  return CREATED;
}

int StatusFile::fileExists() const {
  struct stat info;
  return !path_.empty() && lstat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int StatusFile::remove() {
  close();
  if (path_.empty()) {
    errno = ENOENT;
    return -1;
  }
  return unlink(path_.c_str());
}

int StatusFile::open_existing() {
  if (fd_ >= 0) return 0;
  if (path_.empty()) {
    errno = EINVAL;
    return -1;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  return fd_ >= 0 ? 0 : -1;
}

int StatusFile::save(int code, int value) {
  return open_existing() == 0 && append_int(code, value) == 0 ? 0 : SAVE_FAILED;
}

int StatusFile::save(int code, long long value) {
  return open_existing() == 0 && append_int64(code, value) == 0 ? 0 : SAVE_FAILED;
}

int StatusFile::save(int code, const string& value) {
  return open_existing() == 0 && append_string(code, std::string(value.chars(), value.length())) == 0 ? 0
                                                                                                      : SAVE_FAILED;
}

int StatusFile::save(int code, const RusageBlock& value) {
  return open_existing() == 0 && append_block(code, value) == 0 ? 0 : SAVE_FAILED;
}

int StatusFile::restore_record(int code, int kind, Record& record) const {
  std::vector<Record> records;
  if (path_.empty() || read_all(path_, records) != 0) return FILE_UNREADABLE;
  if (!last(records, code, record) || record.kind != kind) return RECORD_MISSING;
  return 0;
}

int StatusFile::restore(int code, int& value) const {
  Record record;
  int rc = restore_record(code, KIND_INT, record);
  if (rc == 0) value = static_cast<int>(record.number);
  return rc;
}

int StatusFile::restore(int code, long long& value) const {
  Record record;
  int rc = restore_record(code, KIND_INT64, record);
  if (rc == 0) value = record.number;
  return rc;
}

int StatusFile::restore(int code, string& value) const {
  Record record;
  int rc = restore_record(code, KIND_STRING, record);
  if (rc == 0) value = string(record.text.c_str());
  return rc;
}

int StatusFile::restore(int code, RusageBlock& value) const {
  Record record;
  int rc = restore_record(code, KIND_BLOCK, record);
  if (rc == 0) value = record.block;
  return rc;
}

// --- The starter's side -----------------------------------------------------------------------------

int StatusFile::open(const std::string& path) {
  close();
  path_ = path;
  name_ = string(path.c_str());
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  return fd_ >= 0 ? 0 : -1;
}

void StatusFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int StatusFile::write_record(const unsigned char* bytes, size_t length) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  ssize_t n;
  do {
    n = ::write(fd_, bytes, length);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && n != static_cast<ssize_t>(length)) errno = ENOSPC;
  return n == static_cast<ssize_t>(length) ? 0 : -1;
}

int StatusFile::append_int(int code, int value) {
  unsigned char buffer[12];
  unsigned char* at = put32(buffer, code);
  at = put32(at, KIND_INT);
  at = put32(at, value);
  return write_record(buffer, at - buffer);
}

int StatusFile::append_int64(int code, long long value) {
  unsigned char buffer[16];
  unsigned char* at = put32(buffer, code);
  at = put32(at, KIND_INT64);
  at = put64(at, value);
  return write_record(buffer, at - buffer);
}

int StatusFile::append_block(int code, const RusageBlock& block) {
  unsigned char buffer[8 + 128];
  unsigned char* at = put32(buffer, code);
  at = put32(at, KIND_BLOCK);
  at = put_block(at, block);
  return write_record(buffer, at - buffer);
}

int StatusFile::append_string(int code, const std::string& value) {
  if (value.size() > static_cast<size_t>(QM_MAX_WIRE_STRING)) {
    errno = EMSGSIZE;
    return -1;
  }
  size_t padded = (value.size() + 3) & ~static_cast<size_t>(3);
  std::vector<unsigned char> buffer(12 + padded, 0);
  unsigned char* at = put32(buffer.data(), code);
  at = put32(at, KIND_STRING);
  at = put32(at, static_cast<unsigned int>(value.size()));
  if (!value.empty()) std::memcpy(at, value.data(), value.size());
  return write_record(buffer.data(), buffer.size());
}

int StatusFile::read_all(const std::string& path, std::vector<Record>& records) {
  records.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  std::string bytes;
  char chunk[8192];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (n < 0) return -1;
  Reader reader{reinterpret_cast<const unsigned char*>(bytes.data()),
                reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
  Record record;
  while (reader.get_record(record)) records.push_back(record);
  return 0;
}

int StatusFile::last(const std::vector<Record>& records, int code, Record& record) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->code != code) continue;
    record = *it;
    return 1;
  }
  return 0;
}

void StatusFile::install_status_hooks() {
  Status::save_to_status_file = save_status;
  Status::restore_from_status_file = restore_status;
}
