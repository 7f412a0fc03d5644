// LocalMailer: the recipients' check, the message, and its delivery to files or to the mail
// program (a child with the recipients as separate argument words, never a shell).
#include "qm/Mailer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Process.h"
#include "qm/Thread.h"

namespace {

std::atomic<int> time_limit_ms{LocalMailer::kTimeLimitMs};

// The most of a file's end that append_file_tail reads, whatever the lines' length.
constexpr long long kMaxTailBytes = 8LL * 1024 * 1024;
constexpr size_t kTailChunk = 8192;

int is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A text for a log line: control characters shown as '?'.
std::string shown(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (is_control(static_cast<unsigned char>(c))) c = '?';
  }
  return out;
}

// Why a recipient is refused, or null.
const char* refusal(const std::string& recipient) {
  if (recipient[0] == '-') return "it begins with '-'";
  for (unsigned char c : recipient) {
    if (is_control(c)) return "it holds a control character";
  }
  return nullptr;
}

// A header line's text: a final newline dropped, every other control character a blank.
std::string header_text(const string& text) {
  std::string out = text.chars();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  for (char& c : out) {
    if (is_control(static_cast<unsigned char>(c))) c = ' ';
  }
  return out;
}

std::string mail_setting() {
  if (QmConfig::this_cluster != nullptr && QmConfig::this_cluster->mail().length() > 0) {
    return QmConfig::this_cluster->mail().chars();
  }
  return LocalMailer::kDefaultMail;
}

int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Writes all of the text before the deadline: 0, or -1 (the reader went away, or time ran out).
int write_before(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline) {
  BlockingSection writing;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    struct pollfd wanted = {fd, POLLOUT, 0};
    int left = milliseconds_left(deadline);
    if (left == 0 || poll(&wanted, 1, left) == 0) return -1;
  }
  return 0;
}

int write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Reads length bytes at offset; the count read.
size_t read_at(int fd, char* buffer, size_t length, off_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, buffer + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

LocalMailer::LocalMailer() = default;
LocalMailer::~LocalMailer() = default;

void LocalMailer::set_time_limit_for_tests(int milliseconds) {
  time_limit_ms.store(milliseconds > 0 ? milliseconds : kTimeLimitMs);
}

int LocalMailer::initialize(const string& to, const string& from, const string& subject) {
  recipients_.clear();
  body_.clear();
  from_ = header_text(from);
  subject_ = header_text(subject);
  std::string all = to.chars();
  size_t at = 0;
  while (at < all.size()) {
    size_t blank = all.find(' ', at);
    if (blank == std::string::npos) blank = all.size();
    std::string recipient = all.substr(at, blank - at);
    at = blank + 1;
    if (recipient.empty()) continue;
    if (const char* why = refusal(recipient)) {
      dprintfx(D_ALWAYS, 0, "LocalMailer: the recipient \"%s\" is refused: %s.\n", shown(recipient).c_str(), why);
      continue;
    }
    recipients_.push_back(recipient);
  }
  return recipient_count();
}

void LocalMailer::append_line(const char* format, ...) {
  if (format == nullptr) return;
  char local[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(local, sizeof local, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof local) {
    body_.append(local, static_cast<size_t>(n));
    return;
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, format);
  vsnprintf(text.data(), text.size(), format, ap);
  va_end(ap);
  text.pop_back();
  body_ += text;
}

int LocalMailer::append_file_tail(const char* path, int lines) {
  if (path == nullptr) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  off_t end = st.st_size;
  if (lines <= 0 || end == 0) {
    close(fd);
    return 0;
  }
  // Backwards in chunks until the text holds enough line ends; the file's final newline ends
  // its last line and separates nothing.
  std::string text;
  off_t pos = end;
  long long line_ends = 0;
  int final_newline = -1;
  while (pos > 0 && static_cast<long long>(text.size()) < kMaxTailBytes) {
    size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kTailChunk), pos));
    std::string piece(n, '\0');
    if (read_at(fd, piece.data(), n, pos - static_cast<off_t>(n)) != n) break;
    pos -= static_cast<off_t>(n);
    if (final_newline < 0) final_newline = piece.back() == '\n';
    line_ends += std::count(piece.begin(), piece.end(), '\n');
    text.insert(0, piece);
    if (line_ends - final_newline >= lines) break;
  }
  close(fd);
  if (text.empty()) return 0;
  size_t limit = text.size() - (final_newline > 0 ? 1 : 0);
  size_t start = 0;
  int found = 0;
  for (size_t i = limit; i-- > 0;) {
    if (text[i] == '\n' && ++found == lines) {
      start = i + 1;
      break;
    }
  }
  std::string tail = text.substr(start);
  if (tail.back() != '\n') tail += '\n';
  body_ += tail;
  return static_cast<int>(std::count(tail.begin(), tail.end(), '\n'));
}

std::string LocalMailer::message(const std::string& to, int with_empty_from) const {
  std::string text = "To: " + to + "\n";
  if (with_empty_from || !from_.empty()) text += "From: " + from_ + "\n";
  text += "Subject: " + subject_ + "\n\n";
  text += body_;
  return text;
}

int LocalMailer::send() {
  if (recipients_.empty()) {
    dprintfx(D_ALWAYS, 0, "LocalMailer: the mail \"%s\" has no recipient; it is not sent.\n", shown(subject_).c_str());
    return -1;
  }
  std::string setting = mail_setting();
  if (setting.rfind("file:", 0) == 0) return send_to_files(setting.substr(5));
  return send_to_program(setting);
}

int LocalMailer::send_to_files(const std::string& directory) {
  int rc = 0;
  for (const std::string& recipient : recipients_) {
    std::string path = directory + "/mail.XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      dprintfx(D_ALWAYS, 0, "LocalMailer: cannot make a mail file in %s: %s\n", directory.c_str(), strerror(errno));
      rc = -1;
      continue;
    }
    int written = write_all(fd, message(recipient, 1));
    if (close(fd) != 0 || written != 0) {
      dprintfx(D_ALWAYS, 0, "LocalMailer: cannot write the mail file %s: %s\n", path.c_str(), strerror(errno));
      rc = -1;
    }
  }
  return rc;
}

int LocalMailer::send_to_program(const std::string& setting) {
  ArgList words;
  if (words.make(setting.c_str()) != 0) {
    dprintfx(D_ALWAYS, 0, "LocalMailer: MAIL names no program; the mail is not sent.\n");
    return -1;
  }
  std::string to;
  for (const std::string& recipient : recipients_) {
    words.append(recipient.c_str());
    to += to.empty() ? recipient : ", " + recipient;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    dprintfx(D_ALWAYS, 0, "LocalMailer: cannot make the mail program's input: %s\n", strerror(errno));
    return -1;
  }
  int limit = time_limit_ms.load();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  Process child;
  int fdlist[1] = {pair[1]};
  char* const* argv = words.argv();
  pid_t pid = child.spawnv(nullptr, 1, fdlist, argv[0], argv);
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    dprintfx(D_ALWAYS, 0, "LocalMailer: cannot start the mail program %s: %s\n", argv[0], strerror(errno));
    return -1;
  }
  write_before(pair[0], message(to, 0), deadline);
  shutdown(pair[0], SHUT_WR);
  close(pair[0]);
  if (child.wait(milliseconds_left(deadline)) != 1) {
    dprintfx(D_ALWAYS, 0, "LocalMailer: the mail program %s did not end within %d ms; it is killed.\n", argv[0], limit);
    child.kill(SIGKILL);
    child.wait(-1);
    return -1;
  }
  int status = child.getStatus();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  dprintfx(D_ALWAYS, 0, "LocalMailer: the mail program %s ended with status 0x%x.\n", argv[0],
           static_cast<unsigned>(status));
  return -1;
}
