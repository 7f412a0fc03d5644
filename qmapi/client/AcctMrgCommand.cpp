// The accounting merge's command object (qm/AcctMrgCommand.h): the history transfer from one
// schedd into the global history file.
#include "qm/AcctMrgCommand.h"

#include <fcntl.h>
#include <rpc/xdr.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "OneExchange.h"
#include "qm/ApiProcess.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace {

constexpr int kSchedd = 1;

enum Status : int {
  NO_CONNECTION = 0,
  TRANSFERRED = 1,
  TRANSMISSION_FAILED = -1,
  NO_SPACE = -2,
  EMPTY_HISTORY = -3,
  NO_HISTORY = -4,
  RECEIVE_ERROR = -5,
  HCSEC_REFUSED = -6,
};

QmCluster* configured_cluster() { return ApiProcess::config() != nullptr ? QmConfig::this_cluster : nullptr; }

int write_all(int fd, const char* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// How one transfer went, shared between the transaction and the command object.
struct Transfer {
  int status = NO_CONNECTION;
  long long bytes = 0;
};

// Its explanations are D_FULLDEBUG lines: the tool's own message says how the transfer went.
class TransferHistoryOutbound : public OutboundTransAction {
 public:
  TransferHistoryOutbound(int kind, string directory, string file, int hcsec, std::shared_ptr<Transfer> transfer)
      : OutboundTransAction(AcctMrgCommand::kTransferHistory, SOCKET_STREAM),
        kind_(kind),
        directory_(directory),
        file_(file),
        hcsec_(hcsec),
        transfer_(transfer) {}

  void do_command() override {
    transfer_->status = TRANSMISSION_FAILED;
    stream->encode();
    int kind = kind_;
    if (!stream->route(kind) || !stream->endofrecord(1)) return fail();
    stream->decode();
    int code = 0;
    if (!stream->skiprecord() || !stream->route(code)) return fail();
    if (code != AcctMrgCommand::SENDING) return refused(code);
    long long length = 0;
    if (!stream->route(length) || length <= 0) return fail();
    if (free_space() < length) {
      dprintfx(D_FULLDEBUG, 0, "%s: %lld bytes do not fit into %s.\n", kName, length, directory_.chars());
      transfer_->status = NO_SPACE;
      status = 0;  // the connection ends here: the schedd keeps its file whole
      return;
    }
    transfer_->status = RECEIVE_ERROR;
    // A file this transfer made and could not fill is taken away again.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(file_.chars(), flags | O_EXCL, 0644);
    int created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(file_.chars(), flags, 0644);
    if (fd < 0) {
      dprintfx(D_FULLDEBUG, 0, "%s: cannot open %s: %s\n", kName, file_.chars(), strerror(errno));
      status = 0;
      return;
    }
    struct stat before;
    if (fstat(fd, &before) != 0) {
      ::close(fd);
      status = 0;
      return;
    }
    int stored = receive(fd, length) && fsync(fd) == 0;
    if (stored) {
      // The schedd removes what it sent only on this 1.
      stream->encode();
      int confirm = 1;
      stored = stream->route(confirm) && stream->endofrecord(1);
    }
    if (!stored) {
      dprintfx(D_FULLDEBUG, 0, "%s: the history of %lld bytes did not arrive whole; %s is as before.\n", kName, length,
               file_.chars());
      if (ftruncate(fd, before.st_size) != 0 || fsync(fd) != 0) {
        dprintfx(D_FULLDEBUG, 0, "%s: %s cannot be truncated back: %s\n", kName, file_.chars(), strerror(errno));
      }
      ::close(fd);
      if (created) ::unlink(file_.chars());
      status = 0;
      return;
    }
    ::close(fd);
    transfer_->status = TRANSFERRED;
    transfer_->bytes = length;
    // The schedd's last word: 0 when it removed the bytes.
    stream->decode();
    int removed = -1;
    if (!stream->skiprecord() || !stream->route(removed) || removed != 0) {
      dprintfx(D_FULLDEBUG, 0, "%s: the schedd did not confirm the removal of its %lld bytes.\n", kName, length);
    }
  }

  int reInit(int rc) override {
    if (rc == -1) transfer_->status = NO_CONNECTION;
    return 0;
  }

 private:
  static constexpr const char* kName = "TransferHistory";

  void fail() {
    transfer_->status = TRANSMISSION_FAILED;
    status = 0;
  }

  void refused(int code) {
    switch (code) {
      case AcctMrgCommand::NOT_ADMINISTRATOR:
        transfer_->status = hcsec_ ? HCSEC_REFUSED : TRANSMISSION_FAILED;
        break;
      case AcctMrgCommand::NO_FILE:
        transfer_->status = NO_HISTORY;
        break;
      case AcctMrgCommand::EMPTY:
        transfer_->status = EMPTY_HISTORY;
        break;
      default:
        transfer_->status = TRANSMISSION_FAILED;
    }
  }

  long long free_space() const {
    struct statvfs space;
    if (statvfs(directory_.chars(), &space) != 0) return -1;
    return static_cast<long long>(space.f_bavail) * static_cast<long long>(space.f_frsize);
  }

  // The length's bytes as opaques of at most kChunk each, onto fd: 1, or 0 for a short or broken
  // stream or a failed write.
  int receive(int fd, long long length) {
    std::vector<char> buffer(AcctMrgCommand::kChunk);
    long long left = length;
    while (left > 0) {
      char* bytes = buffer.data();
      u_int got = 0;
      if (!xdr_bytes(stream->xdrs(), &bytes, &got, AcctMrgCommand::kChunk) || got == 0 ||
          static_cast<long long>(got) > left) {
        return 0;
      }
      if (write_all(fd, buffer.data(), got) != 0) return 0;
      left -= got;
    }
    return 1;
  }

  int kind_;
  string directory_;
  string file_;
  int hcsec_;
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace

AcctMrgCommand::AcctMrgCommand(const string& program_name, int reservation_flag)
    : JobCommand(program_name, kTransferHistory), reservation_flag_(reservation_flag != 0) {
  if (QmCluster* cluster = configured_cluster()) output_directory_ = cluster->global_history();
}

string AcctMrgCommand::buildFileName() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &local);
  string name = string(reservation_flag_ ? "reservation_globalhist." : "globalhist.") + stamp;
  global_file_ = output_directory_ + "/" + name;
  return name;
}

int AcctMrgCommand::sendTransaction(int daemon, const string& host) {
  status_ = NO_CONNECTION;
  bytes_ = 0;
  QmCluster* cluster = configured_cluster();
  if (daemon != kSchedd || cluster == nullptr || host.length() == 0) return status_;
  if (global_file_.length() == 0) buildFileName();
  int hcsec = strcasecmp(cluster->security_mechanism().chars(), "HCSEC") == 0;
  auto transfer = std::make_shared<Transfer>();
  one_exchange::run_on_stream_queue(
      new TransferHistoryOutbound(reservation_flag_ ? kReservationHistory : kJobHistory, output_directory_,
                                  global_file_, hcsec, transfer),
      host, cluster->schedd_stream_port());
  status_ = transfer->status;
  bytes_ = static_cast<long>(transfer->bytes);
  return status_;
}
