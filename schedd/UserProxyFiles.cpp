// QmUserProxy: the file roles (-r send, -w receive, -rw copy, -d delete) on the owner's side.
//
// A destination is written only by renaming a complete temporary file, made with mkstemp in the
// destination's directory, into place; the temporary file gets the final mode with fchmod.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "UserProxy.h"
#include "qm/FileDesc.h"
#include "qm/Log.h"
#include "qm/PipedNetFile.h"
#include "qm/QmError.h"
#include "qm/Stream.h"

namespace {

constexpr int kSet = 56;
constexpr DebugMask kTrace = D_MUSTER;
constexpr int kCopyBlock = 4096;

}  // namespace

int QmUserProxy::make_temporary(const char* destination, string& name) {
  std::string copy = destination;
  std::string pattern = std::string(dirname(copy.data())) + "/XXXXXX";
  int fd = mkstemp(pattern.data());
  name = pattern.c_str();
  return fd;
}

int QmUserProxy::getFileLists(string& message) {
  stream_ok_ = 1;
  int ok = 1;
  if (role_flags_ & ROLE_READ) {
    dprintfx(kTrace, 0, "Reading names of files to read.\n");
    ok = in_->skiprecord() && read_list_.route(*in_);
  }
  if (ok && (role_flags_ & ROLE_WRITE)) {
    dprintfx(kTrace, 0, "%s: Reading names of files to write.\n", "getFileLists");
    ok = in_->skiprecord() && write_list_.route(*in_);
  }
  if (ok && (role_flags_ & ROLE_DELETE)) {
    dprintfx(kTrace, 0, "Reading names of files to delete.\n");
    ok = in_->skiprecord() && delete_list_.route(*in_);
  }
  if (ok) return 1;
  stream_ok_ = 0;
  dprintfToBuf(message, D_ALWAYS | D_NOHEADER, kSet, 38, "%s4076-863 Cannot read vector of filenames from the Schedd.\n",
               (programName() + ": ").chars());
  dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", "getFileLists", message.chars());
  return 0;
}

int QmUserProxy::localFileCopy(string& message) {
  int sources = read_list_.size();
  int destinations = write_list_.size();
  if (sources != destinations) {
    dprintfToBuf(message, D_ALWAYS | D_NOHEADER, kSet, 39,
                 "%s4076-864 The number of source files %d does not match the number of destination files %d.\n", "",
                 sources, destinations);
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", "localFileCopy", message.chars());
    return 0;
  }
  int last_failed = -1;
  for (int i = 0; i < sources; ++i) {
    if (strcmp(read_list_[i].chars(), write_list_[i].chars()) == 0) continue;
    try {
      directCopy(read_list_[i].chars(), write_list_[i].chars());
    } catch (QmError* error) {
      error->explain(message);
      delete error;
      last_failed = i;
    }
  }
  if (last_failed < 0) return 1;
  for (int i = 0; i <= last_failed; ++i) {
    if (strcmp(read_list_[i].chars(), write_list_[i].chars()) != 0) unlink(write_list_[i].chars());
  }
  return 0;
}

void QmUserProxy::directCopy(const char* source, const char* destination) {
  dprintfx(kTrace, 0, "%s: Copying source file, %s, to destination file, %s.\n", "directCopy", source, destination);
  const char* program = programName().chars();
  struct stat status;
  // The copy belongs to the owner, so a setuid bit gives no one more than the owner's rights;
  // the sticky bit is dropped. A source that cannot be examined gives a private copy.
  mode_t mode = stat(source, &status) == 0 ? (status.st_mode & 06777) : 0600;
  std::unique_ptr<FileDesc> input(FileDesc::open(source, O_RDONLY));
  if (!input) {
    int error = errno;
    throw new QmError(error, QmError::ERROR, 0, 0, "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n",
                      program, source, static_cast<long>(error), strerror(error));
  }
  string temporary;
  int fd = make_temporary(destination, temporary);
  if (fd < 0) {
    int error = errno;
    throw new QmError(error, QmError::ERROR, 0, 0,
                      "%1$s is unable to open output file %2$s (temporary for %3$s), errno = %4$ld (%5$s).\n", program,
                      temporary.chars(), destination, static_cast<long>(error), strerror(error));
  }
  std::unique_ptr<FileDesc> output(new FileDesc(fd));
  dprintfx(kTrace, 0, "%s: Created temporary file, %s, for initial output.\n", "directCopy", temporary.chars());
  QmError* failure = nullptr;
  input->lseek(0, SEEK_SET);
  char block[kCopyBlock];
  while (failure == nullptr) {
    int n = input->read(block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      int error = errno;
      failure = new QmError(error, QmError::ERROR, 0, 0,
                            "%1$s encountered an error trying to read file %2$s, rc = %3$d, errno = %4$ld (%5$s).\n",
                            program, source, n, static_cast<long>(error), strerror(error));
      break;
    }
    int written = output->write(block, static_cast<unsigned>(n));
    if (written != n) {
      int error = errno;
      failure = new QmError(error, QmError::ERROR, 0, 0,
                            "%1$s encountered an error trying to write file %2$s (temporary for %3$s), rc = %4$d, errno "
                            "= %5$ld (%6$s).\n",
                            program, temporary.chars(), destination, written, static_cast<long>(error), strerror(error));
    }
  }
  // The mode goes on once the bytes are in: a write by the owner would clear a setuid bit.
  if (failure == nullptr && fchmod(fd, mode) != 0) {
    int error = errno;
    failure = new QmError(error, QmError::ERROR, 0, 0,
                          "%1$s is unable to open output file %2$s (temporary for %3$s), errno = %4$ld (%5$s).\n", program,
                          temporary.chars(), destination, static_cast<long>(error), strerror(error));
  }
  if (failure == nullptr) {
    dprintfx(kTrace, 0, "%s: Renaming temporary file, %s, to destination file, %s.\n", "directCopy", temporary.chars(),
             destination);
    if (rename(temporary.chars(), destination) != 0) {
      int error = errno;
      failure = new QmError(error, QmError::ERROR, 0, 0, "%1$s cannot rename %2$s to %3$s. errno = %4$d.\n", program,
                            temporary.chars(), destination, error);
    }
  }
  if (failure != nullptr) {
    unlink(temporary.chars());
    throw failure;
  }
}

int QmUserProxy::writeFilesToPipe(string& message) {
  int result = 1;
  string program = programName() + ": ";
  for (int i = 0; i < read_list_.size() && result == 1; ++i) {
    const char* name = read_list_[i].chars();
    int ready = 1;
    std::unique_ptr<FileDesc> file(FileDesc::open(name, O_RDONLY));
    if (!file) {
      int error = errno;
      string text;
      dprintfToBuf(text, D_ALWAYS | D_NOHEADER, kSet, 43, "%s4076-868 Cannot open the input file %s, errno = %ld (%s).\n",
                   program.chars(), name, static_cast<long>(error), strerror(error));
      message += text;
      ready = 0;
      result = 0;
    }
    dprintfx(kTrace, 0, "Step 1: Writing ready to send flag to Schedd for file %s.\n", name);
    if (!send_flag(ready)) {
      dprintfx(D_ALWAYS, 0, "%s: Unable to send ready to send flag to Schedd for file %s.\n", "writeFilesToPipe", name);
      result = 0;
    }
    if (result == 1) {
      dprintfx(kTrace, 0, "%s: Step 3: Writing file %s.\n", "writeFilesToPipe", name);
      PipedNetFile piped(file.get(), in_, out_);
      try {
        piped.sendFile();
      } catch (QmError* error) {
        result = error->severity() == QmError::ERROR ? -1 : 0;
        if (error->severity() != QmError::ERROR) stream_ok_ = 0;
        error->explain(message);
        delete error;
      }
    }
  }
  return result;
}

int QmUserProxy::readFilesFromPipe(string& message) {
  atexit(QmUserProxy::atExit);
  int result = 1;
  int acknowledgement = 1;
  string program = programName() + ": ";
  for (int i = 0; i < write_list_.size() && result == 1; ++i) {
    const char* name = write_list_[i].chars();
    int ready = 1;
    int fd = make_temporary(name, tmp_file_path_);
    std::unique_ptr<FileDesc> file;
    if (fd < 0) {
      int error = errno;
      string text;
      dprintfToBuf(text, D_ALWAYS | D_NOHEADER, kSet, 41,
                   "%s4076-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n", program.chars(),
                   tmp_file_path_.chars(), name, static_cast<long>(error), strerror(error));
      message += text;
      tmp_file_path_ = "";
      ready = 0;
      result = 0;
    } else {
      file.reset(new FileDesc(fd));
      dprintfx(kTrace, 0, "%s: Writing file %s.\n", "readFilesFromPipe", name);
    }
    dprintfx(kTrace, 0, "Step2: Writing ready to receive flag to Schedd for file %s.\n", name);
    if (!send_flag(ready)) {
      dprintfx(D_ALWAYS, 0, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", "readFilesFromPipe",
               name);
      result = 0;
    }
    if (result == 1) {
      PipedNetFile piped(file.get(), in_, out_);
      try {
        piped.receiveFile();
        if (fchmod(fd, 0700) != 0 || rename(tmp_file_path_.chars(), name) != 0) {
          int error = errno;
          string text;
          dprintfToBuf(text, D_ALWAYS | D_NOHEADER, "%s cannot rename %s to %s. errno = %d. (%s).\n",
                       programName().chars(), tmp_file_path_.chars(), name, error, strerror(error));
          message += text;
          result = 0;
          acknowledgement = 0;
        } else {
          tmp_file_path_ = "";
        }
      } catch (QmError* error) {
        result = error->severity() == QmError::ERROR ? -1 : 0;
        if (error->severity() != QmError::ERROR) stream_ok_ = 0;
        error->explain(message);
        delete error;
      }
    }
    file.reset();
    removeTmpFile();
    if (stream_ok_) send_acknowledgement(acknowledgement, message);
  }
  return result;
}

int QmUserProxy::deleteFiles(string& message) {
  int result = 1;
  for (int i = 0; i < delete_list_.size(); ++i) {
    const char* name = delete_list_[i].chars();
    if (unlink(name) != 0) {
      int error = errno;
      string text;
      dprintfToBuf(text, D_ALWAYS | D_NOHEADER, kSet, 40, "%s4076-865 The unlink of file %s failed, errno=%d [%s].\n", "",
                   name, error, strerror(error));
      message += text;
      result = 0;
    }
  }
  return result;
}
