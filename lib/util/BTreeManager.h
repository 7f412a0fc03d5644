// BTreeManager<T, K>: an ordered index of objects of type T, searched by keys of type K, guarded
// by its own lock.
//
// The manager wraps the library B-tree (qm/BTree.h) and refuses a second object with an equal key.
// Objects stand in the ascending order of the compare function, which is called as
// compare(object in the tree, searched key) and answers 0 when the object matches the key. An
// object enqueued without a key is its own key, so the compare function of a BTreeManager<T, T>
// compares two objects.
//
// References: a type with get_ref/rel_ref (the Context family) is reference-counted, decided at
// compile time. Holding an object in the tree counts as one reference (taken by enqueue, given back
// by dequeue), and every find hands the caller a reference of its own, which the caller gives back
// with rel_ref. The manager always passes a null label. Other types (class records, machine sets)
// get no reference calls. Destroying a manager does not give back the references of the objects
// still in it: the holders empty their indexes themselves when they must.
//
// Locks: the manager is its own lock (Semaphore(1, 0)). The public forms (enqueue, dequeue, find,
// scan) hold it exclusively for the whole operation, a scan also while fn runs; find with the
// caller's path holds it shared, so such lookups run together, each on its own path. The do_ forms
// take no lock: their callers hold it, exclusively whenever the member path is used (every do_
// form without a path argument), since that path is the manager's shared cursor. fn of a scan must
// not change the manager.
//
// Customisation: do_get and the logging of a scan without a function belong to the object type,
// which lib/ does not know. They come from BTreeManagerPolicy<T, K>, which the daemon specialises
// for its instances from the ready policies below (CreateOnMissGet, ReferencedGet, MachineScanLog,
// ClassScanLog, StepScanLog). Without a specialisation a scan without a function logs nothing and
// do_get does not compile.
#ifndef QM_UTIL_BTREEMANAGER_H
#define QM_UTIL_BTREEMANAGER_H

#include <functional>
#include <new>
#include <type_traits>

#include "qm/BTree.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

namespace btree_manager_detail {

// Whether the manager keeps the type's reference counts.
template <class T>
concept ReferenceCounted = requires(T* object) {
  object->get_ref(nullptr);
  object->rel_ref(nullptr);
};

template <class T>
void take_reference(T* object) {
  if constexpr (ReferenceCounted<T>) object->get_ref(nullptr);
}

template <class T>
void give_back_reference(T* object) {
  if constexpr (ReferenceCounted<T>) object->rel_ref(nullptr);
}

// The text of a key or a name for the messages; null reads as the empty text.
inline const char* text_of(const char* text) { return text != nullptr ? text : ""; }
inline const char* text_of(const string& text) { return text.chars(); }
inline const char* text_of(const string* text) { return text != nullptr ? text->chars() : ""; }

}  // namespace btree_manager_detail

// The per-type parts of a manager. The daemon specialises it for its instances; this default logs
// nothing for a scan without a function and has no do_get.
template <class T, class K>
struct BTreeManagerPolicy {
  static void log(T*) {}
};

template <class T, class K>
class BTreeManager : public Semaphore {
 public:
  typedef int (*Compare)(void* object, void* key);
  typedef void (*ScanFunction)(T* object, void* a, void* b);
  typedef SimpleVector<BT_Path::PList> Path;

  explicit BTreeManager(Compare compare)
      : Semaphore(1, 0), tree_path(&tree), member_path(0, 5), tree(64, -1, 0, 0, 0, 0, 32, 32, compare) {}
  // Members go in reverse order: the tree, the member path, then the lock (the base).
  ~BTreeManager() override = default;
  BTreeManager(const BTreeManager&) = delete;
  BTreeManager& operator=(const BTreeManager&) = delete;

  // The number of objects held; read it under the manager's lock.
  int count() const { return tree.count(); }

  // --- The do_ forms (the caller holds the lock) -----------------------------------------------
  // 1 inserted (a reference taken for the tree), 0 when an object with an equal key is present
  // (nothing changes) or object is null. A null key searches for the object itself; where the
  // objects are not keys themselves (K a name or an id) that would hand the compare function an
  // object for a key, so a null key is refused there (0).
  int do_enqueue(T* object, K* key) { return do_enqueue(member_path, object, key); }
  int do_enqueue(Path& path, T* object, K* key) {
    if (object == nullptr) return 0;
    void* search = key;
    if (key == nullptr) {
      if constexpr (std::is_convertible_v<T*, K*>) {
        search = static_cast<K*>(object);
      } else {
        return 0;
      }
    }
    if (tree_path.locate_value(path, search, nullptr) != nullptr) return 0;
    if (!tree_path.insert_element(path, object)) return 0;
    btree_manager_detail::take_reference(object);
    return 1;
  }

  // 1 removed (the tree's reference given back), 0 when absent.
  int do_dequeue(K* key) { return do_dequeue(member_path, key); }
  int do_dequeue(Path& path, K* key) {
    if (key == nullptr) return 0;
    T* found = static_cast<T*>(tree_path.locate_value(path, key, nullptr));
    if (found == nullptr || !tree_path.delete_element(path)) return 0;
    btree_manager_detail::give_back_reference(found);
    return 1;
  }

  // The matching object with a reference for the caller, or null.
  T* do_find(K* key) { return do_find(member_path, key); }
  T* do_find(Path& path, K* key) {
    if (key == nullptr) return nullptr;
    T* found = static_cast<T*>(tree_path.locate_value(path, key, nullptr));
    if (found != nullptr) btree_manager_detail::take_reference(found);
    return found;
  }

  // Calls fn(object, a, b) for each object in order (no references taken); with fn null each
  // object is logged through the policy instead.
  void do_scan(ScanFunction fn, void* a, void* b) { do_scan(member_path, fn, a, b); }
  void do_scan(Path& path, ScanFunction fn, void* a, void* b) {
    for (void* object = tree_path.locate_first(path); object != nullptr; object = tree_path.locate_next(path)) {
      if (fn != nullptr) {
        fn(static_cast<T*>(object), a, b);
      } else {
        BTreeManagerPolicy<T, K>::log(static_cast<T*>(object));
      }
    }
  }

  // Takes every object out, giving back the tree's references (for holders that empty their
  // indexes when they go).
  void do_clear() {
    Path path(0, 5);
    while (void* object = tree_path.locate_first(path)) {
      if (!tree_path.delete_element(path)) return;
      btree_manager_detail::give_back_reference(static_cast<T*>(object));
    }
  }

  // The object of key, as the policy gets it (found, or created, or the process ends).
  T* do_get(K* key) { return do_get(member_path, key); }
  T* do_get(Path& path, K* key) { return BTreeManagerPolicy<T, K>::get(*this, path, key); }

  // --- The public forms (they take the lock) ---------------------------------------------------
  int enqueue(T* object, K* key) {
    Hold hold(*this, Hold::WRITE);
    return do_enqueue(object, key);
  }
  int dequeue(K* key) {
    Hold hold(*this, Hold::WRITE);
    return do_dequeue(key);
  }
  T* find(K* key) {
    Hold hold(*this, Hold::WRITE);
    return do_find(key);
  }
  // The lookup through the caller's path, under the shared lock.
  T* find(Path& path, K* key) {
    Hold hold(*this, Hold::READ);
    return do_find(path, key);
  }
  void scan(ScanFunction fn, void* a, void* b) {
    Hold hold(*this, Hold::WRITE);
    do_scan(fn, a, b);
  }

  // The path object, the member path (guarded by the manager's exclusive lock) and the tree, in
  // this order.
  BT_Path tree_path;
  Path member_path;
  BTree tree;

 private:
  // The manager's lock for one public operation.
  class Hold {
   public:
    enum Mode { READ, WRITE };
    Hold(Semaphore& lock, Mode mode) : lock_(lock) {
      if (mode == READ) {
        lock_.pr();
      } else {
        lock_.p();
      }
    }
    ~Hold() { lock_.v(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Semaphore& lock_;
  };
};

// --- Ready policies ------------------------------------------------------------------------------

// do_get of the class index: a missing record is created from its name (T(K*)) and entered. Should
// the memory not be there, the process ends through the fatal error.
template <class T, class K>
struct CreateOnMissGet {
  static T* get(BTreeManager<T, K>& manager, SimpleVector<BT_Path::PList>& path, K* key) {
    if (key == nullptr) return nullptr;
    T* found = manager.do_find(path, key);
    if (found != nullptr) return found;
    T* created = new (std::nothrow) T(key);
    if (created == nullptr) {
      QM_EXCEPT("No storage for creation of ClassRec %s", btree_manager_detail::text_of(key));
    }
    manager.do_enqueue(path, created, key);
    return created;
  }
};

// do_get of the job index: the job with a reference for the caller. A job is always entered
// before its steps, so a missing one is an internal inconsistency: logged, then fatal.
template <class T, class K>
struct ReferencedGet {
  static T* get(BTreeManager<T, K>& manager, SimpleVector<BT_Path::PList>& path, K* key) {
    T* found = manager.do_find(path, key);
    if (found != nullptr) return found;
    string text = string("Invalid use of get function for cmJob ") + btree_manager_detail::text_of(key);
    dprintfx(D_ALWAYS, 0, "%s.\n", text.chars());
    QM_EXCEPT("%s", text.chars());
  }
};

// The listing of a machine by a scan without a function: the machine's own lock (Lock, a
// Semaphore) is taken shared around the line, with the lock lines under D_LOCKING. Name, Lock,
// Priority and LoadAverage are anything std::invoke reads from a T* (member pointers, functions).
template <class T, auto Name, auto Lock, auto Priority, auto LoadAverage>
struct MachineScanLog {
  static void log(T* machine) {
    decltype(auto) name_value = std::invoke(Name, machine);
    const char* name = btree_manager_detail::text_of(name_value);
    Semaphore& lock = std::invoke(Lock, machine);
    dprintfx(D_LOCKING, 0, " LOCK: Requested shared lock for cmMachine for machine %s in print_contents\n", name);
    lock.pr();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired shared lock for cmMachine for machine %s in print_contents\n", name);
    dprintfx(D_ALWAYS, 0, "\t\tmachine %s   priority=%f   loadavg=%f\n", name,
             static_cast<double>(std::invoke(Priority, machine)),
             static_cast<double>(std::invoke(LoadAverage, machine)));
    lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released shared lock for cmMachine for machine %s in print_contents\n\n", name);
  }
};

// The listing of a class record by a scan without a function; Name reads the class name.
template <class T, auto Name>
struct ClassScanLog {
  static void log(T* record) {
    decltype(auto) name = std::invoke(Name, record);
    dprintfx(D_ALWAYS, 0, "\t\tClass %s\n", btree_manager_detail::text_of(name));
  }
};

// The listing of a step by a scan without a function; Id reads the step's id.
template <class T, auto Id>
struct StepScanLog {
  static void log(T* step) {
    decltype(auto) id = std::invoke(Id, step);
    dprintfx(D_ALWAYS, 0, "\t\t\tFound step %s\n", btree_manager_detail::text_of(id));
  }
};

#endif
