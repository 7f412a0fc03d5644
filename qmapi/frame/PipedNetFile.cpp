#include "qm/PipedNetFile.h"

#include <gdbm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qm/FileDesc.h"
#include "qm/QmError.h"
#include "qm/Stream.h"

PipedNetFile::PipedNetFile(FileDesc* file, NetStream* in, NetStream* out) : file_(file), in_(in), out_(out) {}

QmError* PipedNetFile::stream_error(const char* what) {
  return new QmError(-1, QmError::INFORMATIONAL, 0, 0, "The file transfer failed: %s.\n", what);
}

int PipedNetFile::send_status(int status) { return out_->route(status) && out_->endofrecord(1); }

long long PipedNetFile::sendFile() {
  std::vector<char> buffer(kChunk);
  long long total = 0;
  for (;;) {
    int n = file_->read(buffer.data(), kChunk);
    if (n < 0) {
      int error = errno;
      // End the contents so that the peer's reading stays in step; it keeps what came, but
      // the failure is ours to report.
      int end = 0;
      if (out_->route(end) && out_->endofrecord(1)) {
        int answer = 0;
        if (in_->skiprecord()) (void)in_->route(answer);
      }
      throw new QmError(error, QmError::ERROR, 0, 0, "The file cannot be read, errno = %d (%s).\n", error,
                        std::strerror(error));
    }
    datum bytes{buffer.data(), n};
    if (!out_->route(n) || (n > 0 && !out_->route(&bytes)) || !out_->endofrecord(1)) {
      throw stream_error("cannot send the file's contents");
    }
    if (n == 0) break;
    total += n;
  }
  int answer = 0;
  if (!in_->skiprecord() || !in_->route(answer)) throw stream_error("no answer from the receiver");
  if (answer != 0) {
    throw new QmError(answer, QmError::ERROR, 0, 0, "The receiver could not write the file, errno = %d (%s).\n",
                      answer, std::strerror(answer));
  }
  return total;
}

long long PipedNetFile::receiveFile() {
  long long total = 0;
  int write_error = 0;
  for (;;) {
    int n = -1;
    if (!in_->skiprecord() || !in_->route(n)) throw stream_error("cannot read the size of the next piece");
    if (n < 0 || n > kChunk) throw stream_error("a piece of the file has an impossible size");
    if (n == 0) break;
    datum bytes{nullptr, 0};
    int rc = in_->read_datum(&bytes, n);
    if (rc != 1 || bytes.dsize != n) {
      std::free(bytes.dptr);
      throw stream_error("a piece of the file is not as long as announced");
    }
    if (write_error == 0) {
      if (file_->write(bytes.dptr, static_cast<unsigned>(n)) != n) {
        write_error = errno != 0 ? errno : EIO;
      } else {
        total += n;
      }
    }
    std::free(bytes.dptr);
  }
  if (!send_status(write_error)) throw stream_error("cannot answer the sender");
  if (write_error != 0) {
    throw new QmError(write_error, QmError::ERROR, 0, 0, "The file cannot be written, errno = %d (%s).\n", write_error,
                      std::strerror(write_error));
  }
  return total;
}
