#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "ScratchDir.h"
#include "qm/Printer.h"

namespace fuzz_support {

namespace {

class Discard : public PrinterObj {
 public:
  int put(const char*, size_t length) override { return static_cast<int>(length); }
};

}  // namespace

void quiet_log() {
  static const bool installed = [] {
    const char* wanted = getenv("QM_FUZZ_LOG");
    PrinterObj* destination = wanted != nullptr && wanted[0] == '1' ? static_cast<PrinterObj*>(new PrinterToStderr)
                                                                    : static_cast<PrinterObj*>(new Discard);
    auto* printer = new Printer(destination, 0);
    printer->get_ref();
    Printer::setDefPrinter(printer);
    return true;
  }();
  (void)installed;
}

const std::string& scratch() {
  static ScratchDir* dir = new ScratchDir;
  static const bool removed_at_exit = [] {
    atexit([] { delete dir; });
    return true;
  }();
  (void)removed_at_exit;
  return dir->path();
}

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == size;
}

uint8_t take_byte(const uint8_t*& data, size_t& size) {
  if (size == 0) return 0;
  uint8_t first = data[0];
  ++data;
  --size;
  return first;
}

}  // namespace fuzz_support
