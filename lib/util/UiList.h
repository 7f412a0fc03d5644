// Doubly linked lists of element pointers: UiLink<T>, UiList<T>, Set<T> and AttributedList<A,B>.
//
// A list never owns its elements: removing nodes, destroying the list or moving its nodes to
// another list never deletes an element. The list owns its nodes; one node is allocated per
// insertion and freed when it is removed.
//
// Every walk goes through a cursor, either the list's own (get_cur()) or one the caller keeps, so
// that several walks of one list can run at once. A cursor points at a node; a null cursor stands
// before the head. Every list has the same cursor type, UiList<T>::cursor_t, whatever T is, so
// code that takes a UiList<Element>::cursor_t& accepts the cursor of any list. A cursor must only
// be used with the list whose node it points at.
//
// Removing the node under some cursor other than the one passed in leaves that cursor dangling:
// delete_first and delete_last touch no cursor, and after insert_last(other) the other list's own
// cursor points into this list. Whoever removes such a node resets the cursors it knows of.
//
// Lists carry no lock: each is guarded by the lock of the object that holds it, and callers hold
// that lock for the whole walk.
#ifndef QM_UTIL_UILIST_H
#define QM_UTIL_UILIST_H

#include <new>
#include <type_traits>

#include "qm/CText.h"
#include "qm/Except.h"
#include "qm/String.h"

template <class T>
class UiLink;

// The links of a node, shared by the nodes of every list, so that one cursor type serves all.
template <>
class UiLink<void> {
 public:
  UiLink<void>* next = nullptr;
  UiLink<void>* previous = nullptr;
};

template <class T>
class UiLink : public UiLink<void> {
 public:
  T* elem = nullptr;
};

// The cursor of every list.
typedef UiLink<void>* UiListCursor;

template <class T>
class UiList {
 public:
  typedef UiListCursor cursor_t;

  UiList() = default;
  UiList(const UiList&) = delete;
  UiList& operator=(const UiList&) = delete;
  virtual cursor_t& get_cur() { return cursor_; }
  virtual ~UiList() { destroy(); }

  int count() const { return count_; }

  // For a hint to the processor only (a prefetch ahead of a walk that takes the holder's lock
  // later): the head node, and the element of a node, read without the lock by relaxed loads.
  // What they answer may be stale or null by then: an address to prefetch, nothing more.
  const void* peek_head() const { return __atomic_load_n(&head_, __ATOMIC_RELAXED); }
  static T* peek_element(const void* node) {
    return node == nullptr ? nullptr : __atomic_load_n(&static_cast<const UiLink<T>*>(node)->elem, __ATOMIC_RELAXED);
  }

  // The element at the cursor's new position. A null cursor moves to the head; on the tail (or
  // on an empty list) the result is null and the cursor stays.
  T* next(cursor_t& cursor) {
    if (cursor == nullptr) {
      if (head_ == nullptr) return nullptr;
      cursor = head_;
    } else {
      if (cursor->next == nullptr) return nullptr;
      cursor = cursor->next;
    }
    return element(cursor);
  }
  T* next() { return next(get_cur()); }

  // The mirror of next: a null cursor moves to the tail; on the head the result is null and the
  // cursor stays.
  T* prev(cursor_t& cursor) {
    if (head_ == nullptr) return nullptr;
    if (cursor == nullptr) {
      cursor = tail_;
    } else {
      if (cursor->previous == nullptr) return nullptr;
      cursor = cursor->previous;
    }
    return element(cursor);
  }
  T* prev() { return prev(get_cur()); }

  // The insertions put the cursor on the new node. A null element is stored like any other.
  void insert_last(T* elem, cursor_t& cursor) { cursor = link_after(tail_, elem); }
  void insert_last(T* elem) { insert_last(elem, get_cur()); }
  void insert_first(T* elem, cursor_t& cursor) { cursor = link_after(nullptr, elem); }
  void insert_first(T* elem) { insert_first(elem, get_cur()); }
  // Before the cursor's node; a null cursor appends.
  void insert_before(T* elem, cursor_t& cursor) {
    if (cursor == nullptr) {
      insert_last(elem, cursor);
      return;
    }
    cursor = link_after(cursor->previous, elem);
  }
  void insert_before(T* elem) { insert_before(elem, get_cur()); }

  // Unlink the head (tail) node and answer its element, null when the list is empty. No cursor
  // is touched.
  T* delete_first() { return head_ == nullptr ? nullptr : unlink(head_); }
  T* delete_last() { return tail_ == nullptr ? nullptr : unlink(tail_); }

  // Removes the node AT the cursor and moves the cursor to the previous node (null when the head
  // went), so that the next next(cursor) answers the element that followed the removed one.
  void delete_next(cursor_t& cursor) {
    if (cursor == nullptr) return;
    cursor_t previous = cursor->previous;
    unlink(cursor);
    cursor = previous;
  }
  void delete_next() { delete_next(get_cur()); }

  // Removes the first node holding exactly this pointer and answers it; null when absent, the
  // cursor then on the tail (null for an empty list).
  T* delete_elem(T* elem, cursor_t& cursor) {
    cursor = nullptr;
    while (step(cursor)) {
      if (element(cursor) != elem) continue;
      delete_next(cursor);
      return elem;
    }
    return nullptr;
  }
  T* delete_elem(T* elem) { return delete_elem(elem, get_cur()); }

  // Frees every node (no element is deleted). The given cursor and the list's own cursor are
  // reset, since no node remains for either to point at.
  void destroy(cursor_t& cursor) {
    while (count_ > 0) delete_first();
    head_ = tail_ = nullptr;
    count_ = 0;
    cursor = nullptr;
    cursor_ = nullptr;
  }
  void destroy() { destroy(get_cur()); }

  // Drops this list's nodes and takes over the other list's nodes, count and own cursor; the
  // other list is left empty with a null own cursor.
  void transfer(UiList& other) {
    if (&other == this) return;
    destroy();
    head_ = other.head_;
    tail_ = other.tail_;
    count_ = other.count_;
    cursor_ = other.cursor_;
    other.forget_nodes();
  }

  // Moves every node of the other list after this list's tail; neither own cursor changes.
  void insert_last(UiList& other) {
    if (&other == this || other.head_ == nullptr) return;
    if (tail_ == nullptr) {
      head_ = other.head_;
    } else {
      tail_->next = other.head_;
      other.head_->previous = tail_;
    }
    tail_ = other.tail_;
    count_ += other.count_;
    cursor_t keep = other.cursor_;
    other.forget_nodes();
    other.cursor_ = keep;
  }

  // Applies the functor to every element from head to tail, with a cursor of its own. The
  // functor takes the element pointer, or the element itself.
  template <class Functor>
  int traverse(Functor& functor) {
    cursor_t cursor = nullptr;
    while (step(cursor)) {
      if constexpr (std::is_invocable_v<Functor&, T*>) {
        functor(element(cursor));
      } else {
        functor(*element(cursor));
      }
    }
    return 0;
  }

 protected:
  static T* element(cursor_t cursor) { return static_cast<UiLink<T>*>(cursor)->elem; }

  // Moves the cursor one node on; false (cursor unchanged) at the end. Unlike next, it tells the
  // end apart from a null element.
  bool step(cursor_t& cursor) const {
    cursor_t following = cursor == nullptr ? head_ : cursor->next;
    if (following == nullptr) return false;
    cursor = following;
    return true;
  }

  cursor_t head() const { return head_; }
  cursor_t tail() const { return tail_; }

 private:
  // Links a new node after `after` (at the head when null); answers the node.
  cursor_t link_after(cursor_t after, T* elem) {
    auto* node = new (std::nothrow) UiLink<T>;
    if (node == nullptr) QM_EXCEPT("No memory for a list node.");
    node->elem = elem;
    node->previous = after;
    node->next = after == nullptr ? head_ : after->next;
    if (node->next == nullptr) {
      tail_ = node;
    } else {
      node->next->previous = node;
    }
    if (after == nullptr) {
      head_ = node;
    } else {
      after->next = node;
    }
    ++count_;
    return node;
  }

  T* unlink(cursor_t node) {
    if (node->previous == nullptr) {
      head_ = node->next;
    } else {
      node->previous->next = node->next;
    }
    if (node->next == nullptr) {
      tail_ = node->previous;
    } else {
      node->next->previous = node->previous;
    }
    --count_;
    T* elem = element(node);
    delete static_cast<UiLink<T>*>(node);
    return elem;
  }

  void forget_nodes() {
    head_ = tail_ = nullptr;
    count_ = 0;
    cursor_ = nullptr;
  }

  cursor_t head_ = nullptr;
  cursor_t tail_ = nullptr;
  int count_ = 0;
  cursor_t cursor_ = nullptr;
};

namespace list_detail {

// The key of a set member: a text by its characters, an object by its id(), a pointer element by
// what it points at. key_of keeps whatever id() returns alive for the comparison that reads it.
inline const char* key_chars(const string& key) { return key.chars(); }
inline const char* key_chars(const char* key) { return key; }

inline const string& key_of(const string& text) { return text; }
// id() may build and cache the id on first use, so it need not be a const member; the members
// and keys of a set are never const objects.
template <class T>
  requires requires(T& object) { object.id(); }
decltype(auto) key_of(const T& object) {
  return const_cast<T&>(object).id();
}
template <class T>
decltype(auto) key_of(T* const& pointer) {
  return key_of(*pointer);
}

template <class T>
int key_compare(const T& left, const T& right) {
  return strcmpx(key_chars(key_of(left)), key_chars(key_of(right)));
}

// Whether a member whose key equals the sought key is the sought member itself: texts by their
// characters, pointer elements by the address they hold, objects by identity.
inline bool same_member(const string* member, const string& key) {
  return strcmpx(member->chars(), key.chars()) == 0;
}
template <class T>
bool same_member(const T* member, const T& key) {
  if constexpr (std::is_pointer_v<T>) {
    return *member == key;
  } else {
    return member == &key;
  }
}

}  // namespace list_detail

// A list kept in ascending key order: texts by their text, objects by their id() text, compared
// with strcmpx. Members are placed with find followed by insert_before.
template <class T>
class Set : public UiList<T> {
 public:
  using typename UiList<T>::cursor_t;

  ~Set() override { this->destroy(); }

  // Walks from the head to the first member whose key is not less than key's. Answers that member
  // when it is key itself (an equal text; for objects the very same object), otherwise null with
  // the cursor on it; when every member is less, null with a null cursor. insert_before at the
  // cursor then keeps the order.
  T* find(const T& key, cursor_t& cursor) {
    cursor = nullptr;
    while (this->step(cursor)) {
      T* member = this->element(cursor);
      if (list_detail::key_compare(*member, key) < 0) continue;
      return list_detail::same_member(member, key) ? member : nullptr;
    }
    cursor = nullptr;
    return nullptr;
  }
  T* find(const T& key) { return find(key, this->get_cur()); }
  // The same with the sought member given by address; a null one is found nowhere.
  T* find(T* key, cursor_t& cursor) {
    if (key == nullptr) {
      cursor = nullptr;
      return nullptr;
    }
    return find(*key, cursor);
  }
  T* find(T* key) { return find(key, this->get_cur()); }
};

// The member of the set whose id() text equals id, found by walking from the head while the
// members' ids compare below it (strcmpx). Null when the first member that is not below differs
// (the cursor then on it) or when the walk reaches the end (the cursor on the last node; null for
// an empty set).
template <class T, class Key>
T* locate(Set<T>& set, const Key& id, typename Set<T>::cursor_t& cursor) {
  cursor = nullptr;
  while (T* member = set.next(cursor)) {
    int order = strcmpx(list_detail::key_chars(list_detail::key_of(*member)), list_detail::key_chars(id));
    if (order < 0) continue;
    return order == 0 ? member : nullptr;
  }
  return nullptr;
}

namespace list_detail {
template <class A, class B>
struct Association {
  A* object = nullptr;
  B* attribute = nullptr;
};
}  // namespace list_detail

// A list of (object, attribute) pairs that finds the pair of a given object. The list does not
// own the associations, nor what they point at.
template <class A, class B>
class AttributedList : public UiList<list_detail::Association<A, B>> {
 public:
  typedef list_detail::Association<A, B> AttributedAssociation;
  using typename UiList<AttributedAssociation>::cursor_t;

  // Searches circularly for the association of this very object, from the one under the cursor
  // (the head for a null cursor), wrapping once past the tail. 1 with the cursor on it; 0 with
  // the cursor back where the search started (or untouched on an empty list). Walking the list
  // in its own order from the last find costs one step per call.
  int find(A& object, cursor_t& cursor) {
    if (this->head() == nullptr) return 0;
    if (cursor == nullptr) cursor = this->head();
    cursor_t start = cursor;
    do {
      const AttributedAssociation* association = this->element(cursor);
      if (association != nullptr && association->object == &object) return 1;
      if (!this->step(cursor)) cursor = this->head();
    } while (cursor != start);
    return 0;
  }
  int find(A& object) { return find(object, this->get_cur()); }
};

#endif
