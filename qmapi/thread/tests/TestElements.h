// Small element kinds for the thread facility's tests: an integer value that counts its copies
// and frees, and a Context subclass that reports its destruction.
#ifndef QM_QMAPI_THREAD_TESTS_TESTELEMENTS_H
#define QM_QMAPI_THREAD_TESTS_TESTELEMENTS_H

#include <atomic>

#include "qm/Context.h"

class CountedInt : public Element {
 public:
  explicit CountedInt(int value, std::atomic<int>* freed = nullptr) : value_(value), freed_(freed) {}
  ~CountedInt() override {
    if (freed_ != nullptr) ++*freed_;
  }
  int type() override { return 29; }
  int to_int(int& value) override {
    value = value_;
    return 1;
  }
  int route(QmStream&) override { return 1; }
  Element* copy() override { return new CountedInt(value_, freed_); }
  void clear() override { value_ = 0; }

 private:
  int value_;
  std::atomic<int>* freed_;
};

// Sets *destroyed when it goes away.
class WatchedContext : public Context {
 public:
  explicit WatchedContext(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~WatchedContext() override { ++*destroyed_; }
  const char* type_name() const override { return "WatchedContext"; }

 private:
  std::atomic<int>* destroyed_;
};

#endif
