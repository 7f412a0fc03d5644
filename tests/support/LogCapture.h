// A default printer for one test that keeps the lines it receives, with the given flags, and puts
// the earlier default printer back when it goes away.
#ifndef QM_TESTS_LOGCAPTURE_H
#define QM_TESTS_LOGCAPTURE_H

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qm/Printer.h"

class LogCapture {
 public:
  explicit LogCapture(DebugMask flags) : lines_(std::make_shared<Lines>()) {
    previous_ = Printer::defPrinter();
    printer_ = new Printer(new Recorder(lines_), static_cast<long long>(flags));
    printer_->get_ref();
    Printer::setDefPrinter(printer_);
  }
  ~LogCapture() {
    Printer::setDefPrinter(previous_);
    printer_->rel_ref();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, without the time header.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(lines_->lock);
    return lines_->text;
  }
  int count_containing(const std::string& part) const {
    int n = 0;
    for (const std::string& line : lines()) n += line.find(part) != std::string::npos;
    return n;
  }
  // Waits up to several seconds for a line holding part.
  bool wait_for(const std::string& part) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count_containing(part) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  struct Lines {
    std::mutex lock;
    std::vector<std::string> text;
  };
  class Recorder : public PrinterObj {
   public:
    explicit Recorder(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
    int put(const char* text, size_t length) override {
      std::string line(text, length);
      if (is_header(line)) line.erase(0, 15);
      std::lock_guard<std::mutex> guard(lines_->lock);
      lines_->text.push_back(line);
      return static_cast<int>(length);
    }

   private:
    // "MM/DD HH:MM:SS "
    static bool is_header(const std::string& line) {
      if (line.size() < 15) return false;
      const char* pattern = "99/99 99:99:99 ";
      for (int i = 0; i < 15; ++i) {
        char c = line[i];
        if (pattern[i] == '9' ? (c < '0' || c > '9') : c != pattern[i]) return false;
      }
      return true;
    }
    std::shared_ptr<Lines> lines_;
  };

  std::shared_ptr<Lines> lines_;
  Printer* previous_;
  Printer* printer_;
};

#endif
