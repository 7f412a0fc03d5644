/*
 * Keeps a file of typed records that grows only at its end: a code, a kind and a body, all
 * big-endian. The append methods build a whole record in memory and pass it to write_record, while
 * read_all opens the path on a descriptor of its own and parses until a record does not fit. Later
 * records supersede earlier ones of the same code, which is what last looks up. Two hooks store a
 * complete Status as one string record and bring the newest back; install_status_hooks has to run
 * before Status can use them.
 */
#include "StatusFile.h"

#include <fcntl.h>
#include <rpc/xdr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qm/Element.h"
#include "qm/Stream.h"

namespace {

// Big-endian writers into a caller's buffer; they answer the next free position.
unsigned char* put32(unsigned char* at, unsigned int value) {
  // Highest byte first: 0x01020304 is stored as 01 02 03 04. A negative int arrives converted to
  // unsigned, so -1 becomes four ff bytes, and the reader's cast to int restores it.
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

// Writes 4 * 4 + 14 * 8 = 128 bytes, the size append_block reserves after its code and kind.
unsigned char* put_block(unsigned char* at, const RusageBlock& b) {
  at = put32(at, b.utime_sec);
  at = put32(at, b.utime_usec);
  at = put32(at, b.stime_sec);
  at = put32(at, b.stime_usec);
  // Walks the counters as an array, so RusageBlock must hold 14 long long fields back to back from
  // maxrss on. Reader::get_block walks them the same way, and the two have to change together.
  const long long* counters = &b.maxrss;
  for (int i = 0; i < 14; i++) at = put64(at, counters[i]);
  return at;
}

// A cursor over bytes owned by the caller. The getters return 0 when too little is left, but may
// already have moved past a part, as get64 does when only the high word is there; after a 0,
// reading must stop.
struct Reader {
  const unsigned char* at;
  const unsigned char* end;
  int get32(unsigned int& value) {
    if (end - at < 4) return 0;
    value = (unsigned(at[0]) << 24) | (unsigned(at[1]) << 16) | (unsigned(at[2]) << 8) | at[3];
    at += 4;
    return 1;
  }
  int get64(unsigned long long& value) {
    unsigned int high = 0, low = 0;
    if (!get32(high) || !get32(low)) return 0;
    value = (static_cast<unsigned long long>(high) << 32) | low;
    return 1;
  }
  int get_block(RusageBlock& b) {
    unsigned int words[4];
    for (unsigned int& w : words)
      if (!get32(w)) return 0;
    b.utime_sec = static_cast<int>(words[0]);
    b.utime_usec = static_cast<int>(words[1]);
    b.stime_sec = static_cast<int>(words[2]);
    b.stime_usec = static_cast<int>(words[3]);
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
    // Rounds up to a multiple of four: 5 becomes 8, while 0 and 8 stay as they are. The padding
    // must be present too, though only length bytes reach the text.
    size_t padded = (static_cast<size_t>(length) + 3) & ~static_cast<size_t>(3);
    if (static_cast<size_t>(end - at) < padded) return 0;
    text.assign(reinterpret_cast<const char*>(at), length);
    at += padded;
    return 1;
  }
  // Sets only the field that belongs to the kind; the others keep what the caller's Record held
  // before. An unknown kind ends the reading, since without its length the next record cannot be
  // found.
  int get_record(StatusFile::Record& r) {
    unsigned int code = 0, kind = 0;
    if (!get32(code) || !get32(kind)) return 0;
    r.code = static_cast<int>(code);
    r.kind = static_cast<int>(kind);
    switch (kind) {
      case StatusFile::KIND_INT: {
        unsigned int v = 0;
        if (!get32(v)) return 0;
        r.number = static_cast<int>(v);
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

// Encodes the Status into a memory buffer, copies that into a string and frees it on success and
// failure alike. Returns 2 on failure, unlike the -1 of restore_status.
int save_status(StatusFile* file, Status& status) {
  datum bytes{nullptr, 0};
  int ok = 0;
  {
    QmStream out(&bytes, XDR_ENCODE);
    Element* element = &status;
    ok = out.route(element);
  }
  std::string text;
  if (ok && bytes.dptr != nullptr) text.assign(bytes.dptr, static_cast<size_t>(bytes.dsize));
  std::free(bytes.dptr);
  if (!ok || file->append_string(StatusFile::STATUS_RECORD, text) != 0) return 2;
  return 0;
}

int restore_status(StatusFile* file, Status& status) {
  std::vector<StatusFile::Record> records;
  StatusFile::Record record;
  if (StatusFile::read_all(file->path(), records) != 0) return -1;
  if (!StatusFile::last(records, StatusFile::STATUS_RECORD, record)) return -1;
  datum bytes{record.text.data(), static_cast<int>(record.text.size())};
  QmStream in(&bytes, XDR_DECODE);
  // Decodes into a temporary and assigns only after success, so a damaged record leaves the
  // caller's Status as it was.
  Status decoded;
  decoded.get_ref(nullptr);
  Element* into = &decoded;
  int ok = Element::route_decode(in, into);
  if (ok) status.assign(decoded);
  return ok ? 0 : -1;
}

}  // namespace

StatusFile::~StatusFile() { close(); }

// An earlier file is closed first, even if the new one then fails to open. O_APPEND puts writes at
// the end of what an earlier run left, O_NOFOLLOW refuses a symbolic link as the last path
// component, and 0600 applies only when the file is created.
int StatusFile::open(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return -1;
  path_ = path;
  return 0;
}

void StatusFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, or the destructor after one, do nothing. path_ stays, so the file can
  // still be read back by name.
  fd_ = -1;
}

int StatusFile::write_record(const unsigned char* bytes, size_t length) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  ssize_t n;
  // Retries only an interrupted write, which has written nothing; a short write is reported as a
  // failure.
  do {
    n = ::write(fd_, bytes, length);
  } while (n < 0 && errno == EINTR);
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
  // 4 bytes of code, 4 of kind and the 128 of the block.
  unsigned char buffer[8 + 128];
  unsigned char* at = put32(buffer, code);
  at = put32(at, KIND_BLOCK);
  at = put_block(at, block);
  return write_record(buffer, at - buffer);
}

int StatusFile::append_string(int code, const std::string& value) {
  // The same limit as in Reader::get_string, so a string that is accepted here is not refused for
  // its length on reading.
  if (value.size() > static_cast<size_t>(QM_MAX_WIRE_STRING)) {
    errno = EMSGSIZE;
    return -1;
  }
  size_t padded = (value.size() + 3) & ~static_cast<size_t>(3);
  // Code, kind and length take 12 bytes, and the zero fill supplies the padding: a 5-byte value
  // makes a record of 12 + 8 = 20 bytes.
  std::vector<unsigned char> buffer(12 + padded, 0);
  unsigned char* at = put32(buffer.data(), code);
  at = put32(at, KIND_STRING);
  at = put32(at, static_cast<unsigned int>(value.size()));
  if (!value.empty()) std::memcpy(at, value.data(), value.size());
  return write_record(buffer.data(), buffer.size());
}

// Returns -1 with no records when the file cannot be opened or read. A cut-off or unknown record
// is no error: the result is 0 with the records before it, and an empty file gives 0 and none.
int StatusFile::read_all(const std::string& path, std::vector<Record>& records) {
  records.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  std::string bytes;
  char chunk[8192];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  // n still holds the last read's result: 0 at the end of the file, negative on an error.
  if (n < 0) return -1;
  Reader reader{reinterpret_cast<const unsigned char*>(bytes.data()),
                reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
  Record record;
  while (reader.get_record(record)) records.push_back(record);
  return 0;
}

int StatusFile::last(const std::vector<Record>& records, int code, Record& record) {
  // Searches from the back, so the newest match wins: with codes 5, 7, 5, asking for 5 gives the
  // third. Without a match, record is left untouched.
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
