// The thread layer's own entry points, shared by the files of qmapi/thread and not part of the
// library's interface.
#ifndef QM_QMAPI_THREAD_THREADSTART_H
#define QM_QMAPI_THREAD_THREADSTART_H

#include <condition_variable>
#include <mutex>

#include "qm/Thread.h"

struct ThreadStart {
  // Once per process: blocks the asynchronous signals in the calling thread and starts the
  // signal thread.
  static void initialize_process();
  // Starts a library thread that holds nothing when it begins (no control lock, no configuration
  // hold) and is not in the running thread count; it is named like the others. 0, or minus an
  // errno (logged).
  static int start_plain(void (*function)(void*), void* argument, const char* name);
  // Gives back everything the thread holds: the control lock and its configuration holds.
  static void give_back(Thread* self);
  // A record for a thread (the records' constructor is the thread layer's).
  static Thread* make_record(const char* name, int flags);
};

// Waits on changed (under mutex) until done() holds. When it has to wait, it does so as a blocking
// call: the caller's holds are given up, and the mutex is released before they are taken back.
template <class Done>
void wait_blocking(std::mutex& mutex, std::condition_variable& changed, Done done) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (done()) return;
  }
  BlockingSection section;
  std::unique_lock<std::mutex> guard(mutex);
  changed.wait(guard, done);
}

#endif
