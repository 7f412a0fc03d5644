// The command table, the daemon-only codes and the command driver.
//
// CommandTable: what a daemon runs for each transaction code, {name, run function} indexed by
// code. The daemon fills it at initialization, before any listener runs; a later registration of
// a code replaces the earlier one. A code without an entry runs nothing: the listener logs one
// line naming the code and the peer and closes the connection. Lookups and registrations are
// guarded by the table's own mutex.
//
// DaemonOnlyCodes: the codes that only uid 0 or the product user may send. Each process has one
// set (DaemonOnlyCodes::process(); the frame puts its base codes in it and each daemon adds its
// own); a listener may carry a further set of its own, whose codes are daemon-only on that
// listener in addition to the process's. A set made root-only restricts its codes further: only
// uid 0 may send them (the product user too is refused), which a listener whose requests act as
// root (the start daemon's Unix stream socket) uses.
//
// CommandDriver<T>::run: the run function of every inbound transaction class T (constructible
// from the stream and the peer). It makes one T, checks the validation-failure mark, counts the
// transaction on the peer machine, runs it to its end and releases it; it answers 1 when the
// transaction succeeded and the stream still holds its connection, else 0.
#ifndef QM_COMMANDTABLE_H
#define QM_COMMANDTABLE_H

#include <cstdint>
#include <mutex>
#include <typeinfo>

#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Stream.h"
#include "qm/String.h"
#include "qm/Thread.h"
#include "qm/TransAction.h"
#include "qm/TransActionCounter.h"
#include "util/SimpleVector.h"

// The peer the frame passes in place of a machine whose validation failed: a value with the sign
// bit set, never a machine's address.
inline Machine* validation_failure_mark() {
  return reinterpret_cast<Machine*>(static_cast<uintptr_t>(1) << (sizeof(uintptr_t) * 8 - 1));
}
inline int peer_failed_validation(const Machine* peer) {
  return static_cast<intptr_t>(reinterpret_cast<uintptr_t>(peer)) < 0;
}

typedef int (*CommandRunFunction)(QmStream&, Machine*, void*);

struct CommandTableEntry {
  string name;
  CommandRunFunction run = nullptr;
};

class CommandTable {
 public:
  // Codes 0 to kCapacity - 1 can have entries (the highest code in use is 155).
  static constexpr int kCapacity = 256;

  CommandTable();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Stores the entry, replacing any earlier one of the code. 1, or 0 for a code outside the table
  // or a null run function (nothing changes).
  int register_command(int code, const string& name, CommandRunFunction run);
  // A copy of the code's entry: 1 when there is one, else 0 (entry unchanged).
  int lookup(int code, CommandTableEntry& entry) const;

 private:
  mutable std::mutex mutex_;
  CommandTableEntry entries_[kCapacity];
};

class DaemonOnlyCodes {
 public:
  static constexpr int kCapacity = CommandTable::kCapacity;

  // root_only nonzero: the set's codes are taken from uid 0 alone.
  explicit DaemonOnlyCodes(int root_only = 0);
  DaemonOnlyCodes(const DaemonOnlyCodes&) = delete;
  DaemonOnlyCodes& operator=(const DaemonOnlyCodes&) = delete;

  // The process's set.
  static DaemonOnlyCodes& process();

  // Adds a code (a code outside 0 to kCapacity - 1 is refused with 0); codes are never removed.
  int add(int code);
  void add(const int* codes, int count);
  int contains(int code) const;
  int rootOnly() const { return root_only_; }

 private:
  const int root_only_;
  mutable std::mutex mutex_;
  unsigned char codes_[kCapacity];
};

namespace command_driver_detail {
// The class name of T as the compiler's run-time type names it, demangled.
string demangled_name(const char* mangled);
}  // namespace command_driver_detail

template <class T>
class CommandDriver {
 public:
  static int run(QmStream& stream, Machine* peer, void* data) {
    T* transaction = new T(stream, peer);
    transaction->get_ref(nullptr);
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count incremented to %d\n", name().chars(),
             transaction->display_ref());
    if (peer_failed_validation(peer)) {
      transaction->validateFailure();
    } else {
      transaction->setDispatchData(data);
      TransActionCounter* counts = peer != nullptr ? peer->getTransActionCounter() : nullptr;
      if (counts != nullptr) counts->incrData(TransActionCounter::IN_TRANSACTIONS);
      execute(*transaction);
      if (transaction->getStatus() == 0 && counts != nullptr) {
        counts->incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
      }
    }
    int result = 0;
    if (transaction->getStatus() != 0) result = connection_open(stream) ? 1 : 0;
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", name().chars(),
             transaction->display_ref() - 1);
    transaction->rel_ref(nullptr);
    return result;
  }

 private:
  static void execute(T& transaction) {
    if (transaction.commandFilter()) {
      dprintfx(D_DAEMON | D_NLS, 0, 28, 1, "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
      return;
    }
    while (!transaction.reExecute()) {
    }
    Thread::loseControl();
  }

  static int connection_open(QmStream& stream) { return stream.get_fd() >= 0 && !stream.failed(); }

  static const string& name() {
    static const string text = string("static int CommandDriver<T>::run(QmStream&, Machine*, void*) [with T = ") +
                               command_driver_detail::demangled_name(typeid(T).name()) + "]";
    return text;
  }
};

#endif
