// 202 TransferHistory (ScheddUserCommands.h): the schedd's side of the accounting merge.
#include <fcntl.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Schedd.h"
#include "ScheddUserCommands.h"
#include "qm/AcctMrgCommand.h"
#include "qm/HistoryFile.h"
#include "qm/Log.h"
#include "qm/Stream.h"

namespace {

const char kTransfer[] = "void TransferHistoryCommand::do_command()";
constexpr int kCode = AcctMrgCommand::kTransferHistory;

// The files a transfer is running on; one transfer per file.
std::mutex running_mutex;
std::set<std::string> running_files;

// Claims a path for as long as the object lives. The insert fails when the path is already in the
// set; taken() is then 0 and the first holder's entry stays.
class RunningTransfer {
 public:
  explicit RunningTransfer(const string& path) : path_(path.chars()) {
    std::lock_guard<std::mutex> hold(running_mutex);
    taken_ = running_files.insert(path_).second;
  }
  ~RunningTransfer() {
    // An object that was refused must not erase: the entry belongs to the transfer still running,
    // and removing it would let a third request in.
    if (!taken_) return;
    std::lock_guard<std::mutex> hold(running_mutex);
    running_files.erase(path_);
  }
  int taken() const { return taken_; }

 private:
  std::string path_;
  int taken_ = 0;
};

}  // namespace

// Reads the kind, checks the requester, claims the file and hands over to offer. A refusal goes
// back as a code and leaves status alone; status becomes 0 only when the exchange on the stream
// itself fails.
void TransferHistoryCommand::do_command() {
  const PeerIdentity& requester = stream->getIdentity();
  stream->decode();
  int kind = -1;
  if (!stream->route(kind)) {
    schedd_refused(kCode, peer(), "the request cannot be read");
    status = 0;
    return;
  }
  schedd_received(kCode, "TransferHistory", peer(), "user %s (uid %d), kind %d", requester.user.chars(),
                  static_cast<int>(requester.uid), kind);
  // The histories hold every user's records: only an administrator gets them.
  if (!requester.known || !stream->isQuarrymillAdministrator()) {
    schedd_refused(kCode, peer(), "%s is not a Quarrymill administrator", requester.user.chars());
    answer(AcctMrgCommand::NOT_ADMINISTRATOR);
    return;
  }
  if (kind != AcctMrgCommand::kJobHistory && kind != AcctMrgCommand::kReservationHistory) {
    schedd_refused(kCode, peer(), "no history of kind %d", kind);
    answer(AcctMrgCommand::BUSY_OR_UNREADABLE);
    return;
  }
  Schedd* schedd = Schedd::theSchedd();
  string path = kind == AcctMrgCommand::kJobHistory ? schedd->historyFile() : schedd->reservationHistoryFile();
  // The claim lasts until do_command returns, so it covers the sending, the wait for the
  // requester's 1 and the removal. Two overlapping transfers would deliver the same bytes twice
  // and each remove a prefix.
  RunningTransfer running(path);
  if (!running.taken()) {
    schedd_refused(kCode, peer(), "a transfer of %s is running", path.chars());
    answer(AcctMrgCommand::BUSY_OR_UNREADABLE);
    return;
  }
  offer(path);
}

int TransferHistoryCommand::offer(const string& path) {
  struct stat status_of_file;
  if (stat(path.chars(), &status_of_file) != 0) {
    if (errno == ENOENT) return answer(AcctMrgCommand::NO_FILE);
    dprintfx(D_ALWAYS, 0, "TransferHistory: %s cannot be read: %s\n", path.chars(), strerror(errno));
    return answer(AcctMrgCommand::BUSY_OR_UNREADABLE);
  }
  ScheddJobTable& table = Schedd::theSchedd()->jobs();
  long long length = 0;
  {
    // The length measured here fixes the transfer. The guard is dropped while the bytes travel, so
    // the file may grow meanwhile: with 1000 bytes measured and 300 appended, 1000 are sent and
    // removePrefix is given 1000.
    ScheddJobTable::Guard hold(table, kTransfer);
    length = HistoryFile::completeLength(path);
  }
  if (length < 0) return answer(AcctMrgCommand::BUSY_OR_UNREADABLE);
  if (length == 0) return answer(AcctMrgCommand::EMPTY);
  stream->encode();
  int sending = AcctMrgCommand::SENDING;
  // The code, the length and the chunks form one record, closed by send_bytes. Once SENDING is
  // written no other code can replace it, so a failure here just ends the exchange.
  if (!stream->route(sending) || !stream->route(length) || !send_bytes(path, length)) {
    dprintfx(D_ALWAYS, 0, "TransferHistory: %s went to %s only in part; it stays whole.\n", path.chars(),
             schedd_peer_name(peer()));
    status = 0;
    return sending;
  }
  // Only the requester's 1 says the bytes are stored.
  stream->decode();
  int stored = 0;
  if (!stream->skiprecord() || !stream->route(stored) || stored != 1) {
    dprintfx(D_ALWAYS, 0, "TransferHistory: %s did not store %s; it stays whole.\n", schedd_peer_name(peer()),
             path.chars());
    status = 0;
    return sending;
  }
  int removed = 0;
  {
    ScheddJobTable::Guard hold(table, kTransfer);
    removed = HistoryFile::removePrefix(path, length);
  }
  dprintfx(D_ALWAYS, 0, "TransferHistory: %lld bytes of %s went to %s%s.\n", length, path.chars(),
           schedd_peer_name(peer()), removed == 0 ? "" : "; they could not be removed");
  stream->encode();
  int last = removed == 0 ? 0 : -1;
  if (!stream->route(last) || !stream->endofrecord(1)) status = 0;
  return sending;
}

int TransferHistoryCommand::send_bytes(const string& path, long long length) {
  int fd = ::open(path.chars(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> chunk(AcctMrgCommand::kChunk);
  long long at = 0;
  int ok = 1;
  while (ok && at < length) {
    // The last chunk is cut to what is left: with a kChunk of 100 and a length of 250 the reads
    // ask for 100, 100 and 50. A short read moves at by what came.
    size_t most = static_cast<size_t>(length - at < AcctMrgCommand::kChunk ? length - at : AcctMrgCommand::kChunk);
    ssize_t got = ::pread(fd, chunk.data(), most, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    // An end of file before length is a failure too, since the requester was promised length
    // bytes.
    if (got <= 0) {
      ok = 0;
      break;
    }
    char* bytes = chunk.data();
    u_int length_of_chunk = static_cast<u_int>(got);
    ok = xdr_bytes(stream->xdrs(), &bytes, &length_of_chunk, AcctMrgCommand::kChunk);
    at += got;
  }
  ::close(fd);
  // After a failure the record is left open, so the requester does not get a shortened one as
  // complete.
  return ok && stream->endofrecord(1);
}

int TransferHistoryCommand::answer(int code) {
  stream->encode();
  if (!stream->route(code) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "TransferHistory: the answer to %s could not be sent.\n", schedd_peer_name(peer()));
    status = 0;
  }
  return code;
}
